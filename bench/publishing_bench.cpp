// The publishing client's "tcpip" scheme and the waveform conversions.
//
// BM_TcpipFlexpackets: 10,000 flexpackets sent by a scripted Linux peer on
// 127.0.0.1 arrive as values of a "tcpip" connection (the engine's socket,
// the NC layer, the engine's WinSock, the RT proxy and the in-process host
// side), against a plain recv loop of the same bytes through the same
// proxied WinSock. Each side connects once per iteration.
// BM_WaveformToObject: BldDllConvertQXDataToKQCOM of one DBL waveform of
// 100,000 samples into an object of the engine's own and into an outside
// object, against memcpy of the samples.
// "ratio" is our time over the baseline's.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/nc_up.h"
#include "bench/support/proxied_echo.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "kqcom/wdtwaveform.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxapi/abstime.h"
#include "qxapi/window.h"
#include "qxsource/app/appseams.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "qxsource/publishing/qxwaveformobj.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/measuredata.h"
#include "rtproxy/rtproxysock.h"
#include "tests/support/tessline_user.h"

namespace {

// The number of values the peer sends and the exact number a connection must deliver;
// us_per_packet divides by it too.
constexpr int kPackets = 10000;

// The flattened bytes of the values 0..n-1.
std::string Packets(int n) {
    // A stream that only collects what Save writes. It lives on the stack, so its reference counts
    // are fixed and Release never deletes it.
    struct Out final : ISequentialStream {
        KQResult QueryInterface(const KQGUID&, void** out) override {
            *out = nullptr;
            return kE_NOINTERFACE;
        }
        uInt32 AddRef() override { return 1; }
        uInt32 Release() override { return 1; }
        KQResult Read(void*, uInt32, uInt32*) override { return kE_FAIL; }
        // Takes the whole block each time and reports it as written; the caller may pass null for
        // the count.
        KQResult Write(const void* buf, uInt32 k, uInt32* written) override {
            bytes.append(static_cast<const char*>(buf), k);
            if (written) *written = k;
            return kS_OK;
        }
        std::string bytes;
    } out;
    // One value object is reused for the whole run: each Save appends its current number, so the
    // bytes hold 0 to n-1 in order. It is given up with Release, not delete.
    CZPFlex* v = new CZPFlex(0);
    for (int i = 0; i < n; ++i) {
        v->SetLong(i);
        v->Save(&out);
    }
    v->Release();
    return out.bytes;
}

// A peer on 127.0.0.1 that sends its bytes to each connection it accepts
// and keeps it open until the other side closes.
class Peer {
public:
    // The port is left at zero, so bind has the kernel pick a free one; getsockname then reads it
    // back for Port(). The socket is already listening when the constructor ends, so a client may
    // connect before ServeOne's thread reaches accept.
    explicit Peer(std::string bytes) : mBytes(std::move(bytes)) {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001);
        bind(mListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(mListener, 4);
        socklen_t len = sizeof sa;
        getsockname(mListener, reinterpret_cast<sockaddr*>(&sa), &len);
        mPort = ntohs(sa.sin_port);
    }
    ~Peer() { close(mListener); }
    uInt16 Port() const { return mPort; }
    // Serves one connection on a thread of its own.
    std::thread ServeOne() {
        // The thread uses mListener and mBytes through this, so the Peer must outlive it.
        return std::thread([this] {
            const int fd = accept(mListener, nullptr, nullptr);
            if (fd < 0) return;
            size_t at = 0;
            while (at < mBytes.size()) {
                // send may take only part of what it is offered, so the loop goes on from where
                // the last call stopped.
                const ssize_t n = send(fd, mBytes.data() + at, mBytes.size() - at, 0);
                if (n <= 0) break;
                at += size_t(n);
            }
            // Waits for the other side to close: recv gives 0 then, or a negative value on an
            // error. A reader must therefore close its connection before it joins this thread, or
            // the join would not return.
            char c;
            while (recv(fd, &c, 1, 0) > 0) {
            }
            close(fd);
        });
    }
    size_t Size() const { return mBytes.size(); }

private:
    std::string mBytes;
    int mListener = -1;
    uInt16 mPort = 0;
};

// Counts the arriving values without looking at them. An error status only sets a flag, which ends
// the wait in ReceiveThroughConnection before its deadline.
class Counter final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex*) override {
        ++mValues;
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult, IKQStr*) override {
        if (state == kKQTLStateError) mFailed = true;
        return kS_OK;
    }
    int mValues = 0;
    bool mFailed = false;
};

// One connection's 10,000 values; false when they did not all come.
bool ReceiveThroughConnection(Peer& peer) {
    std::thread serve = peer.ServeOne();
    Counter counter;
    ITessline* t = nullptr;
    {
        // The socket lock covers creating and opening the connection and, later, closing it. It is
        // released in between, so the wait loop below runs without it.
        CKQMutexLock hold(TLTPThreadSocketLock());
        if (KQFailed(KQTLCreateInstance(&counter, 1, &t, 0))) {
            serve.detach();
            return false;
        }
        CKQStr url(("tcpip://127.0.0.1:" + std::to_string(peer.Port()) + "/1/[flexpacket]").c_str());
        t->Open(&url, kKQTLModeRead, 0);
    }
    // A steady clock, so a change of the system time can neither shorten nor stretch the 60
    // seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends on the full count, on an error status or at the deadline; the count is checked again at
    // the end to tell these apart.
    while (counter.mValues < kPackets && !counter.mFailed && std::chrono::steady_clock::now() < end) {
        // No main loop runs in this benchmark, so this thread runs pending occurrences and events
        // itself. It does not sleep between passes, which would add to the measured time.
        OccurRunPendingHere();
        WDispatchPendingEvents();
    }
    {
        // Must come before the join, since the peer's thread waits for this side to close. It also
        // comes before counter, which the connection reports to, goes out of scope.
        CKQMutexLock hold(TLTPThreadSocketLock());
        t->Disconnect();
        t->Release();
    }
    serve.join();
    // Equality, so surplus values fail the run as missing ones do.
    return counter.mValues == kPackets;
}

// The baseline: reads the same bytes without looking at the values in them. The buffer must hold
// at least peer.Size() bytes.
bool ReceiveRaw(Peer& peer, std::vector<char>& buffer) {
    std::thread serve = peer.ServeOne();
    QXSocket s = qxbench::ConnectProxied(peer.Port());
    const bool ok = s != kQXInvalidSocket && qxbench::ProxiedRecvAll(s, buffer.data(), int(peer.Size()));
    // Closing first lets the peer's thread leave its recv loop, so the join can finish.
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    serve.join();
    return ok;
}

void BM_TcpipFlexpackets(benchmark::State& state) {
    qxbench::ProxiedHost proxy;
    // Returns null on success, otherwise the text of what failed, which becomes the skip message.
    if (const char* failed = qxbench::StartProxiedNC(proxy)) {
        state.SkipWithError(failed);
        return;
    }
    // The chain stops at the first step that fails. The order matters: the steps are taken down in
    // reverse below, from KQTLUninit to NCExit.
    bool ok = NCInit() == kMgErrNone && QXAsyncSocketInit() == kMgErrNone && KQComInit() == kMgErrNone &&
              KQTLInit() == kMgErrNone;
    QXHostClassesInstall();
    // The packets are flattened and the receive buffer allocated once, outside the timings.
    Peer peer(Packets(kPackets));
    std::vector<char> buffer(peer.Size());
    double ours = 0, raw = 0;
    if (!ok) state.SkipWithError("start-up failed");
    for (auto _ : state) {
        if (!ok) break;
        ours += qxbench::Seconds([&] { ok = ReceiveThroughConnection(peer); });
        // The raw read is left out when the connection has already failed, and ok then stays
        // false.
        raw += qxbench::Seconds([&] { ok = ok && ReceiveRaw(peer, buffer); });
        if (!ok) state.SkipWithError("values were lost");
    }
    KQTLUninit();
    KQComUninit();
    QXHostClassesUninstall();
    QXAsyncSocketUninit();
    NCExit();
    EndOccurrences();
    WEventQueueInit(0);
    proxy.Stop();
    state.counters["ratio"] = qxbench::Ratio(ours, raw);
    // Guards against dividing by zero when no iteration ran. For example, 0.3 s over 3 iterations
    // is 300,000 / 30,000 = 10 microseconds a packet.
    state.counters["us_per_packet"] = state.iterations() ? ours * 1e6 / (double(state.iterations()) * kPackets) : 0;
}
// Wall time, because much of the work happens on other threads, whose CPU time the benchmark
// thread's own clock would miss.
BENCHMARK(BM_TcpipFlexpackets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An outside object holding its samples in a vector.
class OutsideWave final : public IWDTWaveform {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    // The object is a local of the benchmark, so the counts are fixed and releasing it frees
    // nothing.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult Resize(int32 n) override {
        mY.resize(size_t(n));
        return kS_OK;
    }
    // Hands out a pointer into mY rather than a copy, so info->data holds only until the next
    // Resize. The flags are echoed back and not acted on: asking for a resize here changes
    // nothing.
    KQResult GetInfo(uInt32 flags, WDTInfo* info) override {
        *info = WDTInfo{};
        info->dt = mDt;
        info->t0 = mT0;
        info->flags = flags;
        info->count = int32(mY.size());
        info->kind = kWDTKindDBL;
        info->data = mY.data();
        // Bytes from one sample to the next, the size of a float64.
        info->sampleStride = 8;
        info->owner = this;
        info->format = 3;
        return kS_OK;
    }
    // Takes only the start time and the interval; samples are written through the pointer from
    // GetInfo, and the count is set by Resize.
    KQResult SetInfo(const WDTInfo* info) override {
        mT0 = info->t0;
        mDt = info->dt;
        return kS_OK;
    }
    KQResult SetError(int32, int32) override { return kS_OK; }
    KQResult GetInfoFormat(int32* f) override {
        *f = 3;
        return kS_OK;
    }
    // This object keeps no attributes or tables, so these calls fail and leave their outputs
    // untouched.
    KQResult HasAttribute(const char*) override { return kE_FAIL; }
    KQResult SetStringAttribute(const char*, const char*) override { return kE_FAIL; }
    KQResult GetStringAttribute(const char*, char*, int32) override { return kE_FAIL; }
    KQResult SetI32Attribute(const char*, int32) override { return kE_FAIL; }
    KQResult GetI32Attribute(const char*, int32*) override { return kE_FAIL; }
    KQResult SetDoubleAttribute(const char*, float64) override { return kE_FAIL; }
    KQResult GetDoubleAttribute(const char*, float64*) override { return kE_FAIL; }
    KQResult SetBooleanAttribute(const char*, int32) override { return kE_FAIL; }
    KQResult GetBooleanAttribute(const char*, int32*) override { return kE_FAIL; }
    KQResult ResizeTable(int32, int32, int32) override { return kE_FAIL; }
    KQResult GetDataInfo(int32, WDTDataInfo*) override { return kE_FAIL; }
    KQResult SetDataInfo(const WDTDataInfo*) override { return kE_FAIL; }
    KQResult SetNumericArrayAttribute(const char*, int32, const void*, int32) override { return kE_FAIL; }
    KQResult GetNumericArrayAttribute(const char*, int32, void*, int32, int32*) override { return kE_FAIL; }

    std::vector<float64> mY;
    float64 mT0 = 0, mDt = 1;
};

void BM_WaveformToObject(benchmark::State& state) {
    constexpr int32 kSamples = 100000;
    MemInit();
    const TD* td = MDTForFlavor(kMDTDBLWaveform)->valueTD;
    // Room for the flat part of the value, zeroed before InflateDefData gives it its default;
    // DeflateValue undoes that at the end.
    std::vector<uChar> engine(size_t(DataSize(td)), 0);
    InflateDefData(td, engine.data());
    // Fill the engine waveform through a view of it.
    auto* view = static_cast<IWDTWaveform*>(WDTNewView(td, engine.data(), 0));
    WDTInfo info{};
    // The count goes in with the resize flag; on return info.data points at room for that many
    // samples.
    info.count = kSamples;
    view->GetInfo(kWDTInfoResize, &info);
    // A ramp: sample 3 is 1.5 and the last is 49999.5.
    for (int32 i = 0; i < kSamples; ++i)
        static_cast<float64*>(info.data)[i] = i * 0.5;
    // info.data is still read by the memcpy below, after the view is gone, so the engine waveform
    // must not be resized or deflated until the loop ends.
    view->Release();
    void* made = nullptr;
    WDTCreateWaveformObject(&made, kMDTDBLWaveform, 0);
    auto* own = static_cast<IWDTWaveform*>(made);
    OutsideWave outside;
    std::vector<float64> copy(kSamples);
    // Argument 0 converts into the engine's own object, 1 into OutsideWave.
    const bool toOwn = state.range(0) == 0;
    double ours = 0, base = 0;
    bool ok = true;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            // The cast gives both arms of the choice a common pointer type, IUnknown*.
            ok = BldDllConvertQXDataToKQCOM(engine.data(), td, toOwn ? static_cast<IUnknown*>(own) : &outside, 0) ==
                 kMgErrNone;
        });
        // Copies 800,000 bytes into memory allocated beforehand, the least any conversion that
        // copies the samples must do.
        base += qxbench::Seconds([&] { std::memcpy(copy.data(), info.data, sizeof(float64) * kSamples); });
        benchmark::DoNotOptimize(copy.data());
        if (!ok) state.SkipWithError("conversion failed");
    }
    own->Release();
    // Comes after the last use of info.data, which points into this value.
    DeflateValue(td, engine.data());
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_WaveformToObject)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
