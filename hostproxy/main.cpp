// qxhostproxy: the host side of the RT proxy as a program of its own, for an
// engine started with QXRT_PROXY=external.
//
//     qxhostproxy [options] [WINDOW]
//
// WINDOW names the engine's shared-memory window (as shm_open names it, the
// leading "/" optional); without it the environment variable QXRT_WINDOW is
// used. Options:
//     --window NAME           the window, as the positional argument
//     --create                make the window (for an engine started later
//                             with QXRT_WINDOW=NAME); removed at exit
//     --attach-wait MS        keep trying to attach this long (default 10000)
//     --connect-timeout MS    one connect attempt (default 5000)
//     --heartbeat MS          idle reply batch period (default 3000)
//     --silence MS            reset a connection whose engine sent nothing for
//                             this long, then stop if the window is gone
//                             (default 15000; 0: never)
//     --trace N               trace level on stderr (default 0)
//     --no-doorbell           do not ring the engine through the window's
//                             doorbells nor wait for its rings: poll only
//     --fault NAME            arm a fault hook once the server runs (tests;
//                             repeatable): drop-reply, corrupt-crc,
//                             wrong-sequence, unknown-id, version3, restart
// It serves sockets, host files, printing and configuration (handlers.h),
// set from the environment: QXRT_BIND (where a bind to 0.0.0.0 goes, default
// 127.0.0.1), QXRT_BROADCAST (where 255.255.255.255 goes: a comma-separated
// list, default 127.255.255.255), QXRT_HOST_ROOT (host files, default var/host),
// QXRT_PREFETCH_CONFIG and QXRT_DAQ_CONFIG (the configuration answers).
// Runs until SIGINT or SIGTERM (exit 0) or until the window's name is gone
// (the engine ended; exit 0). SIGHUP restarts the host side (session and
// reply cache forgotten, the engine reconnects). Exit 2 for a bad command line, 1 when the
// window cannot be attached.
//
// Signals: SIGINT, SIGTERM and SIGHUP are blocked before any thread exists,
// so every thread inherits the mask, and one signal thread takes them with
// sigwait and tells the main thread through a condition variable. No signal
// handler ever runs, so the shutdown (joining the server's threads, removing
// a window we made) always happens on the main thread, in order.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "hostproxy/trace.h"

namespace {

sigset_t gSignals;
std::mutex gSignalLock;
std::condition_variable gSignalCv;
bool gQuit = false;    // guarded by gSignalLock
bool gRestart = false; // guarded by gSignalLock
std::atomic<bool> gDone{false};

void* SignalThread(void*) {
    for (;;) {
        int sig = 0;
        if (sigwait(&gSignals, &sig) != 0) continue;
        if (gDone.load()) return nullptr;
        std::lock_guard<std::mutex> hold(gSignalLock);
        if (sig == SIGHUP)
            gRestart = true;
        else
            gQuit = true;
        gSignalCv.notify_all();
    }
}

bool QuitRequested() {
    std::lock_guard<std::mutex> hold(gSignalLock);
    return gQuit;
}

bool ParseFault(const char* text, hostproxy::Fault& out) {
    static const struct {
        const char* name;
        hostproxy::Fault fault;
    } kFaults[] = {
        {"drop-reply", hostproxy::Fault::kDropReply},
        {"corrupt-crc", hostproxy::Fault::kCorruptCrc},
        {"wrong-sequence", hostproxy::Fault::kWrongSequence},
        {"unknown-id", hostproxy::Fault::kUnknownId},
        {"version3", hostproxy::Fault::kVersion3},
        {"restart", hostproxy::Fault::kRestart},
    };
    for (const auto& f : kFaults)
        if (text && !strcmp(text, f.name)) {
            out = f.fault;
            return true;
        }
    return false;
}

bool ParseInt(const char* text, int32_t& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end || v < -1 || v > 86400000) return false;
    out = int32_t(v);
    return true;
}

// The usage with every option: on standard output for --help (exit 0), on
// standard error for a bad command line (exit 2).
void PrintUsage(FILE* out) {
    std::fputs("usage: qxhostproxy [options] [WINDOW]\n"
               "Serves the RT proxy window of a qxengine started with QXRT_PROXY=external: its sockets,\n"
               "host files, printing and configuration questions. WINDOW is the window's name (the engine\n"
               "prints it at start); without it, QXRT_WINDOW names it.\n"
               "  --window NAME          the window, as the positional argument\n"
               "  --create               make the window (for an engine started later with QXRT_WINDOW=NAME);\n"
               "                         removed at exit\n"
               "  --attach-wait MS       keep trying to attach this long (default 10000)\n"
               "  --connect-timeout MS   one connect attempt (default 5000)\n"
               "  --heartbeat MS         idle reply batch period (default 3000)\n"
               "  --silence MS           reset a connection whose engine sent nothing for this long, then stop\n"
               "                         if the window is gone (default 15000; 0: never)\n"
               "  --trace N              trace level on standard error (default 0)\n"
               "  --no-doorbell          poll only: neither ring the engine nor wait for its rings\n"
               "  --fault NAME           arm a fault hook once serving (tests; repeatable): drop-reply,\n"
               "                         corrupt-crc, wrong-sequence, unknown-id, version3, restart\n"
               "  --help, -h             print this and exit\n"
               "Environment: QXRT_BIND (where a bind to 0.0.0.0 goes, default 127.0.0.1), QXRT_BROADCAST\n"
               "(where 255.255.255.255 goes, a comma-separated list, default 127.255.255.255), QXRT_HOST_ROOT\n"
               "(the folder host files are confined to, default var/host).\n"
               "Runs until Ctrl-C or SIGTERM, or until the engine's window is gone (exit 0); SIGHUP restarts\n"
               "the host side. Exit 1 when the window cannot be attached, 2 for a bad command line.\n",
               out);
}

int Usage() {
    PrintUsage(stderr);
    return 2;
}

// Attaches (or makes) the window and serves it until a quit signal or the
// window's end. Runs on the main thread.
int Serve(const std::string& window, hostproxy::Options opts, const std::vector<hostproxy::Fault>& faults,
          int32_t attachWait) {
    // The engine may still be making its window: retry attaching for a while.
    opts.handler = std::make_shared<hostproxy::HostHandler>();
    hostproxy::Server server;
    // Armed before the threads start, so that the first connection sees them.
    for (hostproxy::Fault f : faults)
        server.InjectFault(f);
    auto start = std::chrono::steady_clock::now();
    MgErr err;
    for (;;) {
        err = server.Start(window, opts);
        if (err != kMgErrNotFound || opts.createWindow || QuitRequested()) break;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() >= attachWait) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (err != kMgErrNone) {
        hostproxy::Trace(0, "cannot attach window %s (error %d)\n", window.c_str(), int(err));
        return 1;
    }
    hostproxy::Trace(1, "serving window %s\n", window.c_str());
    std::unique_lock<std::mutex> hold(gSignalLock);
    while (!gQuit && !server.Finished()) {
        if (gRestart) {
            gRestart = false;
            hold.unlock();
            server.InjectFault(hostproxy::Fault::kRestart);
            hold.lock();
            continue;
        }
        // The server's own end (window gone) is polled.
        gSignalCv.wait_for(hold, std::chrono::milliseconds(20));
    }
    hold.unlock();
    server.Stop(); // joins the server's threads and removes a window we made
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string window;
    int32_t attachWait = 10000;
    hostproxy::Options opts;
    std::vector<hostproxy::Fault> faults;
    opts.stopWhenWindowGone = true;
    opts.clientSilenceMs = 15000;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        int32_t* target = nullptr;
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            PrintUsage(stdout);
            return 0;
        }
        if (!strcmp(a, "--create")) {
            opts.createWindow = true;
            opts.stopWhenWindowGone = false;
            continue;
        }
        if (!strcmp(a, "--no-doorbell")) {
            opts.doorbell = false;
            continue;
        }
        if (!strcmp(a, "--fault")) {
            hostproxy::Fault f;
            if (!ParseFault(next, f)) return Usage();
            faults.push_back(f);
            ++i;
            continue;
        }
        if (!strcmp(a, "--window")) {
            if (!next) return Usage();
            window = next;
            ++i;
            continue;
        }
        if (!strcmp(a, "--attach-wait"))
            target = &attachWait;
        else if (!strcmp(a, "--connect-timeout"))
            target = &opts.connectTimeoutMs;
        else if (!strcmp(a, "--heartbeat"))
            target = &opts.heartbeatMs;
        else if (!strcmp(a, "--silence"))
            target = &opts.clientSilenceMs;
        else if (!strcmp(a, "--trace"))
            target = &opts.traceLevel;
        if (target) {
            if (!ParseInt(next, *target)) return Usage();
            ++i;
            continue;
        }
        if (a[0] == '-' || !window.empty()) return Usage();
        window = a;
    }
    if (window.empty()) {
        const char* env = getenv("QXRT_WINDOW");
        if (env) window = env;
    }
    if (window.empty() || opts.heartbeatMs <= 0 || opts.connectTimeoutMs < 0 || opts.clientSilenceMs < 0)
        return Usage();

    sigemptyset(&gSignals);
    sigaddset(&gSignals, SIGINT);
    sigaddset(&gSignals, SIGTERM);
    sigaddset(&gSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &gSignals, nullptr);
    pthread_t signals;
    if (pthread_create(&signals, nullptr, &SignalThread, nullptr) != 0) {
        hostproxy::Trace(0, "cannot start the signal thread\n");
        return 1;
    }
    int rc = Serve(window, opts, faults, attachWait);
    gDone.store(true);
    pthread_kill(signals, SIGTERM);
    pthread_join(signals, nullptr);
    return rc;
}
