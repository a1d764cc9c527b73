// The remote-panel transport's cost against a baseline of the same run:
//  - BM_FiveAndAck: a client (plain Linux TCP, taken over from the HTTP
//    server after "FPP") sends five header-only packets and reads the
//    server's acknowledgement (opcode 31): NC reads on the engine's main
//    thread through the RT proxy, the read events, the acknowledgement step,
//    the write; against a raw echo of the same 260 bytes through the same
//    proxy (the engine's WinSock to a Linux echo server). Reports
//    "ratio_vs_proxied_echo".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/config.h"
#include "mgsource/connect.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/occurmgr.h"
#include "mgsource/thread.h"
#include "platform/drives.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/server/webserver.h"
#include "tests/support/rpclient.h"

namespace {

// The engine's main thread: event queue, occurrences, NC layer, HTTP server
// and remote-panel server, passes until stopped.
class FPEngine {
public:
    bool Start() {
        mThread = std::thread([this] { Main(); });
        for (int i = 0; i < 30000 && !mReady.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mReady.load() && mPort.load() != 0;
    }
    void Stop() {
        if (!mThread.joinable()) return;
        mStop = true;
        mThread.join();
    }
    uint16_t Port() const { return mPort.load(); }

private:
    static bool NoSettings(const char*, int32*) { return false; }
    void Main() {
        ThThread self = nullptr;
        MgErr err = ThPseudoThreadCreate(&self);
        if (!err) err = WEventQueueInit(1);
        OccurSetSettingReader(NoSettings);
        if (!err) err = InitOccurrences();
        if (!err) err = NCPollInit();
        if (!err) err = NCInit();
        if (!err) err = WebServerInit();
        if (!err) err = InitFPServer();
        if (!err) FPServerInstallWebHook();
        mPort = err ? 0 : QxWebListenerPort();
        mReady = true;
        while (!mStop.load()) {
            OccurRunPendingHere();
            WEventRec ev;
            bool any = false;
            while (WEventQueueGet(&ev)) {
                any = true;
                if (ev.kind == kWEvProc) {
                    int32 d[5];
                    std::memcpy(d, ev.data, sizeof d);
                    reinterpret_cast<WPostedProc>(intptr_t(d[0]))(d[1], d[2], d[3], d[4]);
                } else {
                    FPHandleAppEvent(&ev);
                }
            }
            FPPWriteAllPendingMsges();
            if (!any) std::this_thread::yield();
        }
        CleanUPFPPConnections();
        FPServerUninit();
        WebServerStop();
        WebServerUninit();
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        if (self) ThThreadDestroy(self);
    }
    std::thread mThread;
    std::atomic<bool> mStop{false}, mReady{false};
    std::atomic<uint16_t> mPort{0};
};

void BM_FiveAndAck(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    const std::string root = std::filesystem::temp_directory_path() / ("qxfpbench." + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/C/www");
    std::ofstream(root + "/C/kq-rt.ini") << "[qxrt]\nWebServer.Enabled=True\nWebServer.Port=0\n"
                                         << "WebServer.RootPath=C:\\www\nserver.tcp.enabled=False\n"
                                         << "SelectCallInterval=0\n";
    pl::SetTargetRoot(root.c_str());
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    MemInit();
    ThInit();
    CfgInit();
    FPEngine engine;
    bool ok = engine.Start();
    qxbench::EchoServer echo(1);
    QXSocket s = ok ? qxbench::ConnectProxied(echo.Port()) : kQXInvalidSocket;
    qxtest::RPClient c;
    c.SetAutoAck(false);
    qxtest::RPPacket reply;
    ok = ok && s != kQXInvalidSocket && c.Connect(0x7F000001, engine.Port()) && c.RequestFPP() &&
         c.Handshake(kFPServerVersion, kFPServerVersion, 9, "bench", &reply) && reply.Word(5) == 0;
    if (!ok) state.SkipWithError("no connection");
    std::vector<uint8_t> five;
    for (int i = 0; i < 5; i++) {
        qxtest::RPPacket p;
        p.w[2] = 2;
        const std::vector<uint8_t> b = qxtest::RPEncode(p);
        five.insert(five.end(), b.begin(), b.end());
    }
    std::vector<char> echoed(five.size());
    uint32_t seq = 1;
    double fpTime = 0, echoTime = 0;
    for (auto _ : state) {
        if (!ok) break;
        for (int i = 0; i < 5; i++) {
            const uint32_t v = seq++;
            const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::memcpy(&five[size_t(52 * i + 4)], be, 4);
        }
        fpTime += qxbench::Seconds([&] {
            qxtest::RPPacket ack;
            ok = c.SendBytes(five.data(), five.size()) && c.Read(&ack) && ack.Op() == 31;
        });
        echoTime += qxbench::Seconds([&] {
            ok =
                ok &&
                QXWS_send(s, reinterpret_cast<const char*>(five.data()), int32(five.size()), 0) == int32(five.size()) &&
                qxbench::ProxiedRecvAll(s, echoed.data(), int(echoed.size()));
        });
        if (!ok) state.SkipWithError("round trip failed");
    }
    c.Close();
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    engine.Stop();
    proxy.Stop();
    pl::SetTargetRoot(nullptr);
    std::filesystem::remove_all(root);
    state.counters["ratio_vs_proxied_echo"] = qxbench::Ratio(fpTime, echoTime);
    state.counters["five_and_ack_us"] = state.iterations() ? fpTime * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_FiveAndAck)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
