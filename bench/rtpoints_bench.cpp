// Real-time points against hand-written counterparts: reading a
// 1,000-entry point update message of numeric deltas through a connection
// (lookup, master, one client's filter and callback per entry) against a
// loop that decodes the same bytes and adds up the deltas, and one update
// fanned out by a master to 100 points against a plain loop of 100
// callbacks. Each benchmark times both in the same iteration and reports
// "ratio" (ours over the baseline).
//
// Over real sockets, against qnpeer at 127.0.x.3 (its own ads server, process
// manager, point server and an echo service): a new value from the point
// server until the session's client has it (p50, p99), against a 64-byte
// round trip on a channel to the echo service; and a write bracketed by a
// write block (returning once it was sent) against a plain write.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "bench/support/subnet_host.h"
#include "commlibs/kqcom/kqtlqn/qnmgrbridge.h"
#include "quillon/mainsocket.h"
#include "quillon/qnbase.h"
#include "quillon/rtclient.h"
#include "quillon/rtpoints/quillonrealtime.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtpoint.h"
#include "tests/support/qnpeer.h"

namespace {

// A connection without a connection end.
class LocalConn : public RealTimeConn {
public:
    using RealTimeConn::RealTimeConn;
    // Reports success without opening anything, so Setup itself marks the connection connected and
    // feeds it messages through Receive.
    int32_t Connect() override { return 0; }
};

// Counts the callbacks it gets and adds up the numbers in those that carry a value. No lock guards
// the two fields, and reading them at the end keeps the callbacks' work from being optimized away.
class CountingSink : public PointSink {
public:
    void OnDataChange(int32_t, uint32_t flags, const VarData& value, int32_t, int64_t) override {
        ++calls;
        // An update without the kPuValue bit still counts as a call but leaves the sum alone.
        if (flags & kPuValue) sum += value.ToDouble();
    }
    void OnStatusChange(int32_t, int32_t, int32_t, int32_t) override {}
    void OnAttributeChange(int32_t, const PointAttributesClient&) override {}
    uint64_t calls = 0;
    double sum = 0;
};

// Keeps no table of masters: lookups and locking do nothing, and dropping a master just gives back
// one reference.
class Locator : public PointLocator {
public:
    void Locate(const std::u16string&) override {}
    void Drop(PointMaster* m) override { m->Release(); }
    void Lock() override {}
    void Unlock() override {}
};

class Owner : public PointOwner {
public:
    bool CountingWrites() override { return false; }
    void CountWrites(int32_t) override {}
    // Hands out one connection whatever names are asked for: the names of the first call build it,
    // and later calls get the same object. The caller receives a raw pointer while conn keeps
    // ownership, so conn has to outlive the masters and points that use it.
    int32_t OpenConnection(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                           RealTimeConn** out, bool* created) override {
        *created = conn == nullptr;
        // The created flag is worked out before this test, because afterwards conn is set and a
        // new connection could no longer be told from an old one.
        if (!conn) {
            conn = std::make_unique<LocalConn>(computer, process, service);
            conn->Lock(); // as a table holds it
            // LocalConn::Connect changes no state, so the connected state has to be set by hand.
            conn->SetConnected(true);
        }
        *out = conn.get();
        return 0;
    }
    std::unique_ptr<RealTimeConn> conn;
};

// A subscribed master (hPM 1, hMP 1) with clients points of the sink.
struct Setup {
    // The order matters. The master needs its owner and locator before EditConn, and EditConn has
    // to lead to Owner::OpenConnection, since nothing else here creates the connection that
    // Receive is then called on. The points join last, when the master is already subscribed.
    Setup(int clients, CountingSink* sink) {
        QnBaseInit();
        QnRealTimeInit();
        qxbench::LeaveSingleThreaded();
        master = new PointMaster(u"\\\\plc\\engine\\Tank");
        master->AddRef();
        master->Attach(&owner, &locator);
        master->EditConn(u"plc", u"engine", u"svc", u"Tank");
        const uint8_t subscribed[] = {RTMSG_SUBSCRIBED, 0, 1, 0, 2, 0x04, 0x04};
        owner.conn->Receive(subscribed, sizeof subscribed);
        PointOptions opts;
        opts.mask = kOptWants;
        opts.wants = kWantValue;
        // The loop index becomes the point's cookie, so 100 clients get cookies 0 to 99, the same
        // numbers the plain loop in BM_RtFanOut100 passes.
        for (int i = 0; i < clients; ++i) {
            QRTPoint* p = new QRTPoint(sink, i, opts);
            p->Join(master);
            points.push_back(p);
        }
    }
    // Tears down in reverse: the points leave before the master they joined, and the connection
    // goes last because Owner handed it out as a raw pointer. The owner and locator are members,
    // so they are still alive while this body runs.
    ~Setup() {
        for (QRTPoint* p : points)
            p->Release();
        master->Release();
        owner.conn.reset();
    }
    Locator locator;
    Owner owner;
    PointMaster* master = nullptr;
    std::vector<QRTPoint*> points;
};

// Builds one message up front and gives the same bytes to both sides. The baseline does no lookup,
// locking or callback, so the ratio shows what those cost on top of bare decoding.
void BM_RtReadDeltaUpdates(benchmark::State& state) {
    CountingSink sink;
    Setup setup(1, &sink);
    // 1,000 entries: length 4 bytes, hPM 1 (04), flags A 0x1A, a delta of 1
    // (one byte 0x82); the first entry sets the value step with flags B.
    Buffer msg;
    // The count is little-endian in the last two bytes: 0xE8 + 0x03 * 256 = 1000. It has to match
    // the entries appended below, one here and 999 in the loop.
    const uint8_t header[] = {RTMSG_UPDATE_POINT, 0, 0xE8, 0x03};
    msg.Append(header, 4);
    // The length 8 covers the bytes after itself. 0x1B is 0x1A with bit 0 set, which says that
    // flags B (0x40) follows the delta byte; the last four bytes are the little-endian float 2.0,
    // the step. The whole message is 4 + 12 + 999 * 7 = 7009 bytes.
    const uint8_t first[] = {8, 0, 0, 0, 0x04, 0x1B, 0x82, 0x40, 0, 0, 0, 0x40};
    msg.Append(first, sizeof first);
    for (int i = 1; i < 1000; ++i) {
        const uint8_t entry[] = {3, 0, 0, 0, 0x04, 0x1A, 0x82};
        msg.Append(entry, sizeof entry);
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { setup.owner.conn->Receive(msg); });
        base += qxbench::Seconds([&] {
            const uint8_t* p = msg.Data() + 4;
            const uint8_t* end = msg.Data() + msg.Size();
            const uint32_t count = uint32_t(msg.Data()[2]) | (uint32_t(msg.Data()[3]) << 8);
            // Both start from zero in each iteration, which works because the first entry of the
            // message supplies the step again.
            double value = 0, step = 0;
            uint64_t calls = 0;
            // Two bounds are checked per entry: four bytes must remain for the length, and the
            // length must fit in what is left after it.
            for (uint32_t i = 0; i < count && end - p >= 4; ++i) {
                const uint32_t length =
                    uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                p += 4;
                if (length > uint32_t(end - p)) break;
                const uint8_t* e = p;
                const uint8_t flags = e[1];
                // The delta sits in the upper seven bits, biased by 64: 0x82 >> 1 is 65, and 65 -
                // 64 = 1.
                const int32_t delta = int32_t(e[2] >> 1) - 64;
                if (flags & 0x01) {
                    float f;
                    // The float starts at offset 4, after the handle, flags A, delta and flags B.
                    // It is copied out with memcpy because that address need not be aligned for a
                    // float.
                    std::memcpy(&f, e + 4, 4);
                    step = f;
                }
                // With delta 1 and step 2.0 each entry adds 1 * 2.0 / 2.0 = 1, so the 1,000
                // entries end at 1000.
                value += delta * step / 2.0;
                ++calls;
                p += length;
            }
            // Without these two uses the compiler could drop the whole decoding loop, as nothing
            // else reads its results.
            benchmark::DoNotOptimize(value);
            benchmark::DoNotOptimize(calls);
        });
    }
    benchmark::DoNotOptimize(sink.sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_RtReadDeltaUpdates)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RtFanOut100(benchmark::State& state) {
    CountingSink sink;
    Setup setup(100, &sink);
    // All 100 entries point to the same sink, called through the base class pointer, so the
    // baseline pays for callback dispatch but for no filtering. The sink's call count therefore
    // mixes both sides.
    std::vector<PointSink*> plain(100, &sink);
    double ours = 0, base = 0;
    double v = 0;
    for (auto _ : state) {
        // A new number for each iteration, so the master is always given a changed value. It is
        // built outside both timed parts.
        v += 1;
        VarData value;
        value.SetDouble(v);
        ours += qxbench::Seconds([&] {
            // The lock is taken inside the timed part, so its cost counts as part of the fan-out.
            QnGlobalLock lock(&QnRealTimeLock);
            setup.master->UpdatePoint(kUpdNumeric, 0, 0, 0, 0, value, 0, 0, 0);
        });
        base += qxbench::Seconds([&] {
            int32_t cookie = 0;
            for (PointSink* s : plain)
                s->OnDataChange(cookie++, kPuValue, value, 0, 0);
        });
    }
    benchmark::DoNotOptimize(sink.calls);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_RtFanOut100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The session's client: the last value of cookie 1.
class ValueClient final : public CQuillonRTClient {
public:
    // The constructor is private, so clients are made on the heap here and given up through
    // Release, not by leaving a scope.
    static ValueClient* Make() { return new ValueClient; }
    void OnDataChange(int32_t, uint32_t flags, const VarData& value, int32_t, uint32_t, uint32_t) override {
        // An update without a value must not overwrite last, or a waiter could be woken to compare
        // a meaningless number.
        if (!(flags & kPuValue)) return;
        std::lock_guard<std::mutex> l(lock);
        last = value.ToDouble();
        changed.notify_all();
    }
    // Compares for exact equality, which suits the whole numbers pushed here. It sees just the
    // latest value, so the caller must push one value and wait for it before pushing the next.
    bool WaitValue(double v, int ms) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return last == v; });
    }

private:
    ValueClient() = default;
    std::mutex lock;
    std::condition_variable changed;
    double last = 0;
};

// Receives on behalf of the echo channel. AddRef and Release return constants and free nothing, so
// the object's scope decides its lifetime and it must outlast the socket that calls it.
class EchoWaiter final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return 2; }
    int32_t Release() override { return 1; }
    void Receive(Buffer& m) override {
        std::lock_guard<std::mutex> l(lock);
        // Counts replies of the request's size, 64 bytes; other messages wake the waiter but leave
        // the total unchanged.
        if (m.Size() == 64) ++messages;
        changed.notify_all();
    }
    void Status(int32_t state, int32_t, int32_t) override {
        std::lock_guard<std::mutex> l(lock);
        // Set once and never cleared, so WaitConnected tells that the channel has been connected,
        // not that it still is.
        if (state == CS_CONNECTED) connected = true;
        changed.notify_all();
    }
    bool WaitConnected(int ms) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return connected; });
    }
    // The total is never reset, so n is the number of replies since the start, not the number
    // still to come.
    bool WaitMessages(int n, int ms) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return messages >= n; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    int messages = 0;
};

// Takes the vector by value because sorting reorders it. With 200 samples, p 0.5 picks index 100
// and p 0.99 index 198; the clamp keeps p 1.0 at index 199 instead of one past the end. No samples
// give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

constexpr int kSamples = 100;

void BM_RtPeerValueAndWriteBlock(benchmark::State& state) {
    qxbench::SubnetHost subnet;
    if (const char* e = subnet.Start()) {
        state.SkipWithError(e);
        return;
    }
    const int x = subnet.x;
    QnRealTimeInit();
    const std::u16string computer = subnet.FarMachine();
    std::vector<double> values, trips;
    double blocked = 0, plain = 0;
    // Carries the first failure through the whole run: the && chains and loop conditions skip what
    // follows, while the cleanup still runs and the error is reported at the end.
    bool ok = true;
    {
        qnpeer::Machine far(qnraw::Address(x, 3), computer, u"engine", u"svc");
        ValueClient* client = ValueClient::Make();
        IQuillonRealTime* session = nullptr;
        IQuillonRealTimePoint* point = nullptr;
        // NewQuillonRealTime is tested for a true result, whereas CreatePoint, Send and the write
        // calls signal success with 0.
        ok = far.Ok() && NewQuillonRealTime(nullptr, client, &session);
        const std::u16string name = u"\\\\" + computer + u"\\engine\\Tank";
        // Waiting for 10.0 proves the subscription delivers before any timing starts; last begins
        // at 0, so the wait cannot succeed on its own.
        ok = ok && session->CreatePoint(name.c_str(), 1, PointOptions{}, &point) == 0 && client->WaitValue(10.0, 30000);
        EchoWaiter echoRx;
        IQuillonSocket* echo = nullptr;
        ok = ok && NewQuillonClientSocket(nullptr, computer.c_str(), u"Echo", u"PROCESS", &echoRx, &echo) == 0 &&
             echoRx.WaitConnected(30000);
        std::vector<uint8_t> request(64, 0x42);
        int replies = 0;
        // Runs on across iterations, 100 to 299 in two of them, and stays clear of the initial 10.
        // A repeated number would already be in last, and WaitValue would return at once without
        // measuring anything.
        double next = 100;
        VarData v;
        v.SetDouble(1);
        for (auto _ : state) {
            for (int i = 0; i < kSamples && ok; ++i) {
                const double want = next++;
                values.push_back(qxbench::Seconds([&] {
                    far.PushValue(want);
                    ok = client->WaitValue(want, 10000);
                }));
            }
            for (int i = 0; i < kSamples && ok; ++i)
                trips.push_back(qxbench::Seconds([&] {
                    // One request is outstanding at a time, so each sample is a single round trip.
                    // The reply target rises only when Send succeeded, as && skips the wait
                    // otherwise.
                    ok = echo->Send(request.data(), uint32_t(request.size()), 10000) == 0 &&
                         echoRx.WaitMessages(++replies, 10000);
                }));
            // Both loops write the same value kSamples times, so the two sums can be divided
            // directly.
            blocked += qxbench::Seconds([&] {
                for (int i = 0; i < kSamples && ok; ++i)
                    ok = session->BeginWriteBlock() == 0 && point->Write(v) == 0 && session->EndWriteBlock() == 0;
            });
            plain += qxbench::Seconds([&] {
                for (int i = 0; i < kSamples && ok; ++i)
                    ok = point->Write(v) == 0;
            });
        }
        // The pointers are still null for steps that were skipped. The client is released after
        // the session that calls into it.
        if (echo != nullptr) echo->Release();
        if (point != nullptr) point->Release();
        if (session != nullptr) session->Release();
        client->Release();
        // Runs before the scope closes, so echoRx and the peer machine are still alive while the
        // sockets shut down.
        MainSocket::Shutdown();
    }
    if (!ok) state.SkipWithError("the session or the echo failed");
    state.counters["value_p50_ms"] = Percentile(values, 0.5) * 1000;
    state.counters["value_p99_ms"] = Percentile(values, 0.99) * 1000;
    state.counters["ratio_p50_round_trip"] = qxbench::Ratio(Percentile(values, 0.5), Percentile(trips, 0.5));
    state.counters["ratio_p99_round_trip"] = qxbench::Ratio(Percentile(values, 0.99), Percentile(trips, 0.99));
    state.counters["ratio_block_and_flush"] = qxbench::Ratio(blocked, plain);
}
// The iteration count is fixed, which gives 200 samples for each percentile. Real time is used
// because the work is mostly waiting for other threads.
BENCHMARK(BM_RtPeerValueAndWriteBlock)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A publishing connection of the bridge: the last value it was given.
class BridgeConnection final : public ITesslineProtocolClient {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnNewData(CZPFlex* v) override {
        double d = 0;
        // Read before the lock is taken, so the mutex covers just the shared field.
        v->GetDouble(&d);
        std::lock_guard<std::mutex> l(lock);
        last = d;
        changed.notify_all();
        return 0;
    }
    KQResult ProtocolSetStatus(int32, KQResult, IKQStr* text, int32) override {
        std::lock_guard<std::mutex> l(lock);
        // Readiness is recognized by the status text. The flag stays set afterwards, whatever
        // status follows.
        if (std::strcmp(text->GetBuffer(), kQnTextSubscribed) == 0) subscribed = true;
        changed.notify_all();
        return 0;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_NOTIMPL; }
    KQResult SetContentType(IKQStr*) override { return kE_NOTIMPL; }
    KQResult ParseStream(ISequentialStream*, int32, int32) override { return kE_NOTIMPL; }
    KQResult WriteStream(ISequentialStream*, CZPFlex*) override { return kE_NOTIMPL; }
    int32 GetState() override { return 0; }
    bool WaitValue(double v, int ms) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return last == v; });
    }
    bool WaitSubscribed(int ms) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return subscribed; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    double last = 0;
    bool subscribed = false;
};

class BridgeUser final : public IUnknown {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
};

// A value from qnpeer's point server through the bridge to a publishing
// connection against a channel round trip to qnpeer's echo service, and a
// write of a blockAndFlushOnWrite connection against a plain one.
void BM_BridgeValueAndBlockAndFlush(benchmark::State& state) {
    qxbench::SubnetHost subnet;
    if (const char* e = subnet.Start()) {
        state.SkipWithError(e);
        return;
    }
    const int x = subnet.x;
    QnRealTimeInit();
    const std::string dotted = qnraw::Dotted(x, 3);
    const std::u16string computer = subnet.FarMachine();
    std::vector<double> values, trips;
    double blocked = 0, plain = 0;
    bool ok = true;
    {
        qnpeer::Machine far(qnraw::Address(x, 3), computer, u"engine", u"svc");
        // QnMgrInit gets this mutex by address, so it is declared outside the subscriptions'
        // lifetime and outlasts QnMgrTerminate.
        CKQMutex publishing;
        QnMgrInit(&publishing);
        BridgeUser user;
        IUnknown* userSlot = &user;
        CZPFlex* empty = new CZPFlex;
        BridgeConnection reader, flushing, writer;
        IUnknown* slots[3] = {nullptr, nullptr, nullptr};
        // The reader is ready once the initial 10.0 arrives; the two write connections are ready
        // when their subscribed status has come. The first failing step leaves the later slots
        // null.
        ok = far.Ok() &&
             QnMgrSubscribe(dotted.c_str(), "/engine/Tank", &reader, &userSlot, &slots[0], empty, kQnModeRead) &&
             QnMgrSubscribe(dotted.c_str(), "/engine/Pump?blockAndFlushOnWrite=true", &flushing, &userSlot, &slots[1],
                            empty, kQnModeWrite) &&
             QnMgrSubscribe(dotted.c_str(), "/engine/Valve", &writer, &userSlot, &slots[2], empty, kQnModeWrite) &&
             reader.WaitValue(10.0, 30000) && flushing.WaitSubscribed(30000) && writer.WaitSubscribed(30000);
        EchoWaiter echoRx;
        IQuillonSocket* echo = nullptr;
        ok = ok && NewQuillonClientSocket(nullptr, computer.c_str(), u"Echo", u"PROCESS", &echoRx, &echo) == 0 &&
             echoRx.WaitConnected(30000);
        std::vector<uint8_t> request(64, 0x42);
        int replies = 0;
        double next = 100;
        CZPFlex* v = new CZPFlex;
        v->SetDouble(1);
        for (auto _ : state) {
            for (int i = 0; i < kSamples && ok; ++i) {
                const double want = next++;
                values.push_back(qxbench::Seconds([&] {
                    far.PushValue(want);
                    ok = reader.WaitValue(want, 10000);
                }));
            }
            for (int i = 0; i < kSamples && ok; ++i)
                trips.push_back(qxbench::Seconds([&] {
                    ok = echo->Send(request.data(), uint32_t(request.size()), 10000) == 0 &&
                         echoRx.WaitMessages(++replies, 10000);
                }));
            // The two loops write the same v and differ in the target point and in the
            // blockAndFlushOnWrite option of its path.
            blocked += qxbench::Seconds([&] {
                for (int i = 0; i < kSamples && ok; ++i)
                    QnMgrWrite(&flushing, slots[1], v);
            });
            plain += qxbench::Seconds([&] {
                for (int i = 0; i < kSamples && ok; ++i)
                    QnMgrWrite(&writer, slots[2], v);
            });
        }
        v->Release();
        if (echo != nullptr) echo->Release();
        // The connections live on the stack and do not count references, so the bridge must let go
        // of them before this scope ends. The slots and the shared empty value are released after
        // that, then the bridge and the sockets are shut down.
        QnMgrUnsubscribe(&reader, &user, slots[0]);
        QnMgrUnsubscribe(&flushing, &user, slots[1]);
        QnMgrUnsubscribe(&writer, &user, slots[2]);
        for (IUnknown* s : slots)
            if (s != nullptr) s->Release();
        empty->Release();
        QnMgrTerminate();
        MainSocket::Shutdown();
    }
    if (!ok) state.SkipWithError("the bridge or the echo failed");
    state.counters["value_p50_ms"] = Percentile(values, 0.5) * 1000;
    state.counters["value_p99_ms"] = Percentile(values, 0.99) * 1000;
    state.counters["ratio_p50_round_trip"] = qxbench::Ratio(Percentile(values, 0.5), Percentile(trips, 0.5));
    state.counters["ratio_p99_round_trip"] = qxbench::Ratio(Percentile(values, 0.99), Percentile(trips, 0.99));
    state.counters["ratio_block_and_flush"] = qxbench::Ratio(blocked, plain);
}
BENCHMARK(BM_BridgeValueAndBlockAndFlush)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
