// The HTTP server against nginx (Debian's nginx-light) serving the same
// files (a small page, 1 KiB, 64 KiB, 1 MiB) from the same folder, each
// loaded by wrk with "Connection: close" for a few seconds with the same
// threads and connections (16, or 8 for the goals' 1 KiB and 1 MiB runs). Reports both servers' requests per second and
// "ratio", as every benchmark here: the engine's time per request over nginx's (nginx's rate over the engine's; below
// 1: the engine is faster).
//
// The engine serves on a thread of its own that runs the engine's main loop
// (WMainLoop(1, 1), as the engine's main thread does): the NC layer's
// completions are queued to it and ring its doorbell, so a pass starts the
// moment work arrives and the row times the path a user's program runs; its
// sockets go through the RT proxy to the in-process host side, as on a
// controller. nginx runs one worker with logging off. Without wrk or nginx
// the benchmark is skipped with a message.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/app/appseams.h"
#include "qxsource/server/webserver.h"

namespace {

constexpr const char* kWrkArgs = "-t2 -d3s";
constexpr uInt16 kNginxPort = 18089;

// wrk's "Requests/sec:" figure; 0 when it did not run.
double RequestsPerSecond(uInt16 port, const char* file, int connections) {
    const std::string out = qxbench::RunCommand(std::string("wrk ") + kWrkArgs + " -c" + std::to_string(connections) +
                                                " -H 'Connection: close' http://127.0.0.1:" + std::to_string(port) +
                                                "/" + file + " 2>/dev/null");
    const size_t at = out.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

// The document folder, the engine's preference file and nginx's
// configuration in one temporary target root, removed at exit.
struct Site {
    std::string root;
    Site() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxwebbench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        chmod(root.c_str(), 0755);
        std::filesystem::create_directories(root + "/C/www");
        std::filesystem::create_directories(root + "/nginx");
        std::ofstream(root + "/C/www/small.html") << std::string(512, 's');
        std::ofstream(root + "/C/www/f1k.html") << std::string(1024, 'o');
        std::ofstream(root + "/C/www/f64k.bin") << std::string(64 * 1024, 'k');
        std::ofstream(root + "/C/www/f1m.bin") << std::string(1024 * 1024, 'm');
        std::ofstream(root + "/C/kq-rt.ini") << "[qxrt]\r\nWebServer.Enabled=True\r\nWebServer.Port=0\r\n"
                                                "WebServer.RootPath=C:\\www\r\n";
        std::ofstream(root + "/nginx/nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << root
            << "/nginx/pid;\nerror_log " << root << "/nginx/error.log;\nevents { worker_connections 256; }\n"
            << "http {\n access_log off;\n keepalive_timeout 0;\n client_body_temp_path " << root
            << "/nginx;\n proxy_temp_path " << root << "/nginx;\n fastcgi_temp_path " << root
            << "/nginx;\n uwsgi_temp_path " << root << "/nginx;\n scgi_temp_path " << root
            << "/nginx;\n server {\n  listen 127.0.0.1:" << kNginxPort << ";\n  root " << root << "/C/www;\n }\n}\n";
        pl::SetTargetRoot(root.c_str());
    }
    ~Site() { std::filesystem::remove_all(root); }
};

// The engine's server on its own thread, serving until stopped.
class EngineServer {
public:
    const char* Start(const std::string&) {
        if (const char* err = mHost.Start()) return err;
        mThread = std::thread([this] { Serve(); });
        while (mState.load() == 0)
            std::this_thread::yield();
        return mState.load() == 1 ? nullptr : "the engine's web server did not start";
    }
    void Stop() {
        // The loop ends at the quit it is sent (posting rings its doorbell).
        if (mState.load() == 1) WPostProcEvent([](int32, int32, int32, int32) { WQuit(); }, false, 0, 0, 0, 0, 0);
        if (mThread.joinable()) mThread.join();
        mHost.Stop();
    }
    uInt16 Port() const { return mPort; }

private:
    void Serve() {
        MemInit();
        ThInit();
        WEventQueueInit(1);
        InitOccurrences();
        // Handlers queued to this thread (the NC layer's completions) are
        // the main loop's work and end its pause, as on the engine's main
        // thread.
        WSetUIThreadIndex(OccurCallerIndex());
        OccurSetThreadNotifyProc(
            OccurCallerIndex(), [](void*) { WNoteEventPending(); }, nullptr);
        WInitTimers();
        WInitWindows();
        AppInstallSeams(); // the WinSock of the network-connection layer
        NCPollInit();
        CfgInit();
        if (NCInit() || WebServerInit() || !QxWebListenerPort()) {
            mState = 2;
            return;
        }
        mPort = QxWebListenerPort();
        mState = 1;
        WMainLoop(1, 1);
        WebServerStop();
        WebServerUninit();
        NCExit();
        WEndWindows();
        OccurSetThreadNotifyProc(OccurCallerIndex(), nullptr, nullptr);
        EndOccurrences();
        WEndTimers();
        WEventQueueInit(0);
        ThExit();
    }

    qxbench::ProxiedHost mHost;
    std::thread mThread;
    std::atomic<int> mState{0};
    uInt16 mPort = 0;
};

class Nginx {
public:
    bool Start(const std::string& root) {
        mPid = fork();
        if (mPid == 0) {
            execlp("nginx", "nginx", "-c", (root + "/nginx/nginx.conf").c_str(), "-p", (root + "/nginx").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready when it answers.
        for (int i = 0; i < 200; i++) {
            if (qxbench::RunCommand("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                    std::to_string(kNginxPort) + "/small.html 2>/dev/null") == "200")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    ~Nginx() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }

private:
    pid_t mPid = -1;
};

void BM_ServeFile(benchmark::State& state, const char* file, int connections) {
    if (!qxbench::HaveTool("wrk") || !qxbench::HaveTool("nginx") || !qxbench::HaveTool("curl")) {
        state.SkipWithError("wrk, nginx or curl missing (scripts/setup-deps installs them)");
        return;
    }
    qxbench::LeaveSingleThreaded();
    Site site;
    EngineServer engine;
    if (const char* err = engine.Start(site.root)) {
        state.SkipWithError(err);
        engine.Stop();
        return;
    }
    Nginx nginx;
    if (!nginx.Start(site.root)) {
        state.SkipWithError("nginx did not start");
        engine.Stop();
        return;
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours = RequestsPerSecond(engine.Port(), file, connections);
        base = RequestsPerSecond(kNginxPort, file, connections);
    }
    engine.Stop();
    state.counters["engine_rps"] = ours;
    state.counters["nginx_rps"] = base;
    state.counters["ratio"] = ours > 0 ? base / ours : 0;
    state.SetLabel(std::string("wrk ") + kWrkArgs + " -c" + std::to_string(connections) +
                   ", Connection: close; engine through the RT proxy");
}

BENCHMARK_CAPTURE(BM_ServeFile, small, "small.html", 16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServeFile, 64KiB, "f64k.bin", 16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServeFile, 1MiB, "f1m.bin", 16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServeFile, 1KiB_c8, "f1k.html", 8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServeFile, 1MiB_c8, "f1m.bin", 8)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
