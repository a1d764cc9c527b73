// The host's VI work against baselines of the same run:
//  - BM_DownloadVsLoad: the host downloads a fixture VI (kOpDownLoad with the
//    image, acknowledged by 1112) and closes it again (kOpCloseInstrument,
//    synchronised by a ping), against loading the same file from disk with
//    the VI loader and disposing it on the engine thread. Reports
//    "ratio_vs_disk_load".
//  - BM_IndicatorVsPing: the host runs the indicator fixture (kOpDoRunCommand)
//    and waits for the 1114 that its indicator write produces, against a
//    ping round trip. Reports "ratio_vs_ping".
// Both through the RT proxy and its in-process host side, on 127.0.0.91.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxapi/resource.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/vistate.h"
#include "tests/qxsource/hostproto/engine_loop.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/support/hostclient.h"
#include "tools/resfixture/resfixture.h"

namespace {

constexpr uint32_t kBenchHost = 0x7F000001; // 127.0.0.1

// The engine with its VI side, a logged-in host, and a way to run calls on
// the engine thread.
class Rig {
public:
    const char* Start() {
        mRoot = std::filesystem::temp_directory_path() / ("qxhostvibench." + std::to_string(getpid()));
        for (const char* d : {"/C/kq-rt/startup", "/C/kq-rt/lib", "/C/temp"})
            std::filesystem::create_directories(mRoot + d);
        std::ofstream(mRoot + "/C/kq-rt.ini") << "[qxrt]\nRT_FPProtocol.BindAddress=127.0.0.1\nRT_FPProtocol.Port=0\n"
                                                 "server.tcp.enabled=False\nFPUpdateRate=0\n";
        pl::SetTargetRoot(mRoot.c_str());
        if (const char* failed = mProxy.Start()) return failed;
        MemInit();
        ThInit();
        CfgInit();
        if (mEngine.Start(0, 30000) != kMgErrNone) return "engine did not start";
        MgErr err = 1;
        if (!Call([&] { err = qxtest::QxHostVIStart(); }) || err) return "VI side did not start";
        if (!mHost.Connect(kBenchHost, mEngine.Port())) return "no connection";
        qxtest::TargetRecord r;
        if (!mHost.Login("", &r) || r.status != 0) return "login refused";
        return nullptr;
    }
    void Stop() {
        mHost.Close();
        Call([] { qxtest::QxHostVIStop(); });
        mEngine.Stop();
        mProxy.Stop();
        pl::SetTargetRoot(nullptr);
        std::filesystem::remove_all(mRoot);
    }
    // Runs fn on the engine thread and waits (bounded).
    bool Call(std::function<void()> fn) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        mEngine.Post([fn, done] {
            fn();
            done->store(true);
        });
        for (int i = 0; i < 300000 && !done->load(); ++i)
            usleep(10);
        return done->load();
    }
    std::string Host(const std::string& rel) const { return mRoot + "/" + rel; }
    qxtest::HostClient& H() { return mHost; }

private:
    std::string mRoot;
    qxbench::ProxiedHost mProxy;
    qxtest::QxEngineLoop mEngine;
    qxtest::HostClient mHost;
};

std::vector<uint8_t> Fixture(const std::string& name) {
    return resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/" + name).value_or(std::vector<uint8_t>{});
}

void BM_DownloadVsLoad(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Rig rig;
    if (const char* failed = rig.Start()) {
        state.SkipWithError(failed);
        rig.Stop();
        return;
    }
    qxtest::QxDownloadPlan plan;
    plan.blocks[0] = Fixture("leaf.vi");
    const std::vector<uint8_t> record = qxtest::QxEncodeDownload(plan);
    std::ofstream(rig.Host("C/kq-rt/lib/leaf.vi"), std::ios::binary)
        .write(reinterpret_cast<const char*>(plan.blocks[0].data()), std::streamsize(plan.blocks[0].size()));
    double hostTime = 0, diskTime = 0;
    bool ok = !plan.blocks[0].empty();
    for (auto _ : state) {
        if (!ok) break;
        hostTime += qxbench::Seconds([&] {
            qxtest::HostPacket ack;
            ok = rig.H().Download(5, record, &ack) && ack.Word(5) == 0;
            if (ok) rig.H().Send(kOpCloseInstrument, 5, uint32_t(ack.Word(3)));
            ok = ok && rig.H().Ping();
        });
        diskTime += qxbench::Seconds([&] {
            MgErr err = 1;
            rig.Call([&] {
                static const char kPath[] = "C:\\kq-rt\\lib\\leaf.vi";
                Path path = nullptr;
                FTextToPath(reinterpret_cast<const uChar*>(kPath), int32(sizeof kPath - 1), &path);
                MCCookie rf = 0;
                err = ROpenFile(path, kFMOpenRead, &rf, nullptr, nullptr);
                if (err) {
                    FDestroyPath(&path);
                    return;
                }
                VIRec* vi = nullptr;
                const uChar name[] = "\x07leaf.vi";
                LoadInstrument(path, 0, name, rf, &vi, 0, &err);
                if (vi) TryDisposeVI(vi, 0, true);
            });
            ok = ok && err == kMgErrNone;
        });
        if (!ok) state.SkipWithError("download or load failed");
    }
    rig.Stop();
    state.counters["ratio_vs_disk_load"] = qxbench::Ratio(hostTime, diskTime);
}
BENCHMARK(BM_DownloadVsLoad)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_IndicatorVsPing(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Rig rig;
    if (const char* failed = rig.Start()) {
        state.SkipWithError(failed);
        rig.Stop();
        return;
    }
    qxtest::QxDownloadPlan plan;
    plan.name = "indicator.vi";
    plan.blocks[0] = Fixture("indicator.vi");
    qxtest::HostPacket ack;
    bool ok = rig.H().Download(6, qxtest::QxEncodeDownload(plan), &ack) && ack.Word(5) == 0;
    const uint32_t channel = uint32_t(ack.Word(3));
    std::vector<uint32_t> w(15, 0);
    w[0] = 1; // panel target
    w[4] = 1; // host updates
    ok = ok && rig.H().Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &ack, 6, channel, w);
    double runTime = 0, pingTime = 0;
    for (auto _ : state) {
        if (!ok) break;
        runTime += qxbench::Seconds([&] {
            qxtest::HostPacket p;
            rig.H().Inbox().clear();
            ok = rig.H().Run(6, channel, "indicator.vi", &p) && p.Word(5) == 0 &&
                 rig.H().WaitFor(kOpScheduleUpdateDCODisplay, &p);
        });
        pingTime += qxbench::Seconds([&] { ok = ok && rig.H().Ping(); });
        if (!ok) state.SkipWithError("run or ping failed");
        // The run ends before the next one starts (a run of a running VI is
        // refused); bounded.
        bool idle = false;
        for (int i = 0; i < 100000 && ok && !idle; ++i)
            rig.Call([&] {
                VIRec* vi = FindVIOnList(reinterpret_cast<const uChar*>("\x0Cindicator.vi"));
                idle = vi && GetVIEState(vi) == kVIStateIdle;
            });
    }
    rig.Stop();
    state.counters["ratio_vs_ping"] = qxbench::Ratio(runTime, pingTime);
}
BENCHMARK(BM_IndicatorVsPing)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
