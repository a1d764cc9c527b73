// Real-time points against hand-written counterparts: reading a
// 1,000-entry point update message of numeric deltas through a connection
// (lookup, master, one client's filter and callback per entry) against a
// loop that decodes the same bytes and adds up the deltas, and one update
// fanned out by a master to 100 points against a plain loop of 100
// callbacks. Each benchmark times both in the same iteration and reports
// "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/bench_util.h"
#include "quillon/qnbase.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtpoint.h"

namespace {

// A connection without a connection end.
class LocalConn : public RealTimeConn {
public:
    using RealTimeConn::RealTimeConn;
    int32_t Connect() override { return 0; }
};

class CountingSink : public PointSink {
public:
    void OnDataChange(int32_t, uint32_t flags, const VarData& value, int32_t, int64_t) override {
        ++calls;
        if (flags & kPuValue) sum += value.ToDouble();
    }
    void OnStatusChange(int32_t, int32_t, int32_t, int32_t) override {}
    void OnAttributeChange(int32_t, const PointAttributesClient&) override {}
    uint64_t calls = 0;
    double sum = 0;
};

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
    int32_t OpenConnection(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                           RealTimeConn** out, bool* created) override {
        *created = conn == nullptr;
        if (!conn) {
            conn = std::make_unique<LocalConn>(computer, process, service);
            conn->Lock(); // as a table holds it
            conn->SetConnected(true);
        }
        *out = conn.get();
        return 0;
    }
    std::unique_ptr<RealTimeConn> conn;
};

// A subscribed master (hPM 1, hMP 1) with clients points of the sink.
struct Setup {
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
        for (int i = 0; i < clients; ++i) {
            QRTPoint* p = new QRTPoint(sink, i, opts);
            p->Join(master);
            points.push_back(p);
        }
    }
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

void BM_RtReadDeltaUpdates(benchmark::State& state) {
    CountingSink sink;
    Setup setup(1, &sink);
    // 1,000 entries: length 4 bytes, hPM 1 (04), flags A 0x1A, a delta of 1
    // (one byte 0x82); the first entry sets the value step with flags B.
    Buffer msg;
    const uint8_t header[] = {RTMSG_UPDATE_POINT, 0, 0xE8, 0x03};
    msg.Append(header, 4);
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
            double value = 0, step = 0;
            uint64_t calls = 0;
            for (uint32_t i = 0; i < count && end - p >= 4; ++i) {
                const uint32_t length =
                    uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                p += 4;
                if (length > uint32_t(end - p)) break;
                const uint8_t* e = p;
                const uint8_t flags = e[1];
                const int32_t delta = int32_t(e[2] >> 1) - 64;
                if (flags & 0x01) {
                    float f;
                    std::memcpy(&f, e + 4, 4);
                    step = f;
                }
                value += delta * step / 2.0;
                ++calls;
                p += length;
            }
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
    std::vector<PointSink*> plain(100, &sink);
    double ours = 0, base = 0;
    double v = 0;
    for (auto _ : state) {
        v += 1;
        VarData value;
        value.SetDouble(v);
        ours += qxbench::Seconds([&] {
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

} // namespace

BENCHMARK_MAIN();
