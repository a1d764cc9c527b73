// The remote-panel message set's cost against baselines of the same run:
//  - BM_IndicatorToClients: an indicator's new value delivered to a remote
//    client as opcode 20 (FPPSendDCOUpdate: the observer walk, queueing, the
//    write event on the engine's main thread, the NC write through the RT
//    proxy, the client's read), against an echo of the same 56 bytes over a
//    raw TCP stream through the same proxy ("ratio_vs_proxied_echo"); and
//    the same update fanned out to 16 clients against one client
//    ("fanout16_vs_one").

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/fp_engine.h"
#include "bench/support/one_indicator_ds.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "tests/support/rpclient.h"

namespace {

// The type map of the panels: the indicator's descriptor is the second
// int32 of the cluster (an element at data offset 0 does not count as one).
constexpr auto kPanelTypes = qxtd::TDClusterOf(qxtd::TDScalar(kTDI32), qxtd::TDScalar(kTDI32));
constexpr int32 kIndicatorTD = 10;

// A VI in memory whose main data space has one int32 indicator with its
// descriptor in the data space's type map (the value travels flattened; a
// DCO without a type goes as the header alone). It stays on the VI list
// until the process ends.
struct BenchVI {
    VIRec* vi = new VIRec;
    qxbench::OneIndicatorDS one{vi};
    QXDataSpaceHeader* ds = one.ds;
    explicit BenchVI(const char* name) {
        if (UHandle tm = DSNewHandle(int32(kPanelTypes.size()))) {
            std::memcpy(*tm, kPanelTypes.data(), kPanelTypes.size());
            ds->typeMap = uInt32(uintptr_t(tm));
            DCOEntryAt(ds, 0)->tdOffset = kIndicatorTD;
        }
        uChar p[64];
        p[0] = uChar(std::strlen(name));
        std::memcpy(p + 1, name, p[0]);
        LinkerNameFindOrCreate(p, &vi->linkerName);
        LinkerNameAddRef(vi->linkerName);
        vi->viType = kVITypeVI;
        vi->eState = kVIStateIdle;
        InsertVIInList(vi);
    }
    void Show(int32 v) { std::memcpy(DCODisplayed(ds, DCOEntryAt(ds, 0)), &v, 4); }
};

std::unique_ptr<BenchVI> gOne, gMany;

bool SetUpEngine() {
    if (LinkerNamesInit() != kMgErrNone) return false;
    VIObjInit();
    ExecParams p;
    p.countdown = false;
    ExecSetParams(p);
    if (InitExec() != kMgErrNone || VIServerInit(true) != kMgErrNone || FPMessageSetInit() != kMgErrNone) return false;
    gOne = std::make_unique<BenchVI>("one.vi");
    gMany = std::make_unique<BenchVI>("many.vi");
    return true;
}

void TearDownEngine() {
    FPMessageSetShutdown();
    for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
        DisposeVIRefList(vi);
    VIServerInit(false);
}

std::vector<uint8_t> PStr(const std::string& s) {
    std::vector<uint8_t> b(1 + s.size());
    b[0] = uint8_t(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

// Connects, shakes hands, opens and attaches the panel of vi.
bool OpenPanel(qxtest::RPClient& c, uint16_t port, const char* vi) {
    qxtest::RPPacket p;
    if (!c.Connect(0x7F000001, port) || !c.RequestFPP() ||
        !c.Handshake(kFPServerVersion, kFPServerVersion, 9, "bench", &p) || p.Word(5) != 0)
        return false;
    c.Send(2, 0, {}, PStr(vi));
    if (!c.WaitFor(17, &p)) return false;
    c.Send(3, p.Word(0));
    return c.WaitFor(22, &p);
}

bool ReadValue(qxtest::RPClient& c, int32 want) {
    qxtest::RPPacket p;
    for (int guard = 0; guard < 1000; ++guard) {
        if (!c.WaitFor(20, &p)) return false;
        // The value in flattened standard form: a big-endian int32.
        qxtest::RPDCOData d;
        if (!qxtest::RPDecodeDCOData(p, &d) || d.value.size() != 4) continue;
        const int32 v = int32(uint32_t(d.value[0]) << 24 | uint32_t(d.value[1]) << 16 | uint32_t(d.value[2]) << 8 |
                              uint32_t(d.value[3]));
        if (v == want) return true;
    }
    return false;
}

void BM_IndicatorToClients(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    qxbench::FPBenchRoot root("qxfpmsgbench", "FPUpdateRate=0\n");
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    qxbench::FPBenchRoot::StartManagers();
    qxbench::FPEngine engine;
    bool ok = engine.Start(SetUpEngine, TearDownEngine);
    qxbench::EchoServer echo(1);
    QXSocket s = ok ? qxbench::ConnectProxied(echo.Port()) : kQXInvalidSocket;
    ok = ok && s != kQXInvalidSocket;
    constexpr int kFan = 16;
    std::vector<std::unique_ptr<qxtest::RPClient>> many;
    qxtest::RPClient one;
    ok = ok && OpenPanel(one, engine.Port(), "one.vi");
    for (int i = 0; ok && i < kFan; ++i) {
        many.push_back(std::make_unique<qxtest::RPClient>());
        ok = OpenPanel(*many.back(), engine.Port(), "many.vi");
    }
    if (!ok) state.SkipWithError("no connection");
    std::vector<char> bytes(56, 'x'), echoed(56);
    int32 value = 0;
    double oneTime = 0, manyTime = 0, echoTime = 0;
    for (auto _ : state) {
        if (!ok) break;
        ++value;
        oneTime += qxbench::Seconds([&] {
            gOne->Show(value);
            ok = FPPSendDCOUpdate(gOne->vi, 0) == kMgErrNone && ReadValue(one, value);
        });
        manyTime += qxbench::Seconds([&] {
            gMany->Show(value);
            ok = ok && FPPSendDCOUpdate(gMany->vi, 0) == kMgErrNone;
            for (auto& c : many)
                ok = ok && ReadValue(*c, value);
        });
        echoTime += qxbench::Seconds([&] {
            ok = ok && QXWS_send(s, bytes.data(), int32(bytes.size()), 0) == int32(bytes.size()) &&
                 qxbench::ProxiedRecvAll(s, echoed.data(), int(echoed.size()));
        });
        if (!ok) state.SkipWithError("delivery failed");
    }
    one.Close();
    for (auto& c : many)
        c->Close();
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    engine.Stop();
    proxy.Stop();
    const double n = state.iterations() ? double(state.iterations()) : 1;
    state.counters["update_us"] = oneTime * 1e6 / n;
    state.counters["fanout16_us"] = manyTime * 1e6 / n;
    state.counters["ratio_vs_proxied_echo"] = qxbench::Ratio(oneTime, echoTime);
    state.counters["fanout16_vs_one"] = qxbench::Ratio(manyTime, oneTime);
}
BENCHMARK(BM_IndicatorToClients)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
