// The program: takes the options that belong to the Linux side (the target
// root, help; an unknown option is refused with the usage and exit code 2),
// passes the paths to open and the application's arguments on, makes sure drive C of the target root exists, starts the
// host side of the RT proxy in this process (unless QXRT_PROXY=external) and
// runs the engine (AppMain) until the application quits.
//
// Ctrl-C and SIGTERM are blocked in every thread and taken by one signal
// thread (sigwait), which asks the application to quit through the event
// queue, so that shutdown runs in order on the main thread (the request
// also tells the RT proxy, so that no wait of start-up or shutdown outlasts a
// missing host side). The program's exit code is AppMain's, 1 when the RT proxy's window
// cannot be made or attached (nothing runs) or the in-process host side
// does not start (the engine then quits at once, in order).

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostproxy/hostproxy.h"
#include "platform/addrspace.h"
#include "platform/drives.h"
#include "platform/physmem.h"
#include "platform/threads.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/appmain.h"

namespace {

void Usage(std::FILE* out) {
    std::fputs("usage: qxengine [--root DIR] [-n] [VI or archive ...] [-- application arguments]\n"
               "       qxengine --help\n"
               "Runs the run-time engine on a target root until Ctrl-C or SIGTERM.\n"
               "  --root DIR     target root folder; drive X: is DIR/X (default: $QXRT_ROOT, else var/target)\n"
               "  VI or archive  a path on the target (C:\\vis\\top.vi, or relative to C:\\) opened once the engine\n"
               "                 has started: a VI is loaded with its subVIs and runs when it is saved to run when\n"
               "                 opened; a VI library archive (.qlb) opens its top-level VIs the same way\n"
               "  -n PATH        open PATH as a new instance when it is a template\n"
               "  --             what follows is kept for the application, not opened\n"
               "  --help, -h     print this and exit\n"
               "Environment:\n"
               "  QXRT_ROOT=DIR         the target root when --root is not given\n"
               "  QXRT_PROXY=external   serve the RT proxy window with a qxhostproxy started separately\n"
               "                        (the window's name is printed at start)\n"
               "  QXRT_WINDOW=NAME      attach this window (qxhostproxy --create) instead of making one\n"
               "  QXRT_BIND=ADDR        where a listener on 0.0.0.0 is bound on this machine (default 127.0.0.1)\n"
               "  QXRT_DOORBELL=off     the RT proxy polls only, without waking the other side (also\n"
               "                        engine-off or host-off: one side of this process only)\n"
               "Settings: DIR/C/kq-rt.ini, section [qxrt]. Debug log: DIR/C/temp/qxengine_7.0b61__cur.txt.\n"
               "Exit code 0 after an orderly stop, 1 when the engine could not start, 2 for a bad command line.\n",
               out);
}

// A bad command line: what was wrong, then the usage, on standard error.
int BadCommandLine(const char* what, const char* arg) {
    std::fprintf(stderr, "qxengine: %s %s\n", what, arg);
    Usage(stderr);
    return 2;
}

sigset_t gQuitSignals;
std::atomic<bool> gEngineDone{false};

// Waits for SIGINT or SIGTERM and asks the application to quit; ends when
// main says the engine is done (it sends SIGTERM to this thread to wake it).
void* SignalThread(void*) {
    for (;;) {
        int sig = 0;
        if (sigwait(&gQuitSignals, &sig) != 0) continue;
        if (gEngineDone.load()) return nullptr;
        std::fprintf(stderr, "qxengine: %s received, shutting down\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
        AppRequestQuit();
    }
}

// The target root must be a writable folder holding drive C (made on first
// use). False, with a message, when it cannot be used.
bool PrepareTargetRoot() {
    const std::string root = pl::GetTargetRoot();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 && ::mkdir(root.c_str(), 0755) != 0) {
        std::fprintf(stderr, "qxengine: cannot make target root %s: %s\n", root.c_str(), std::strerror(errno));
        return false;
    }
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(root.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "qxengine: target root %s is not a writable folder\n", root.c_str());
        return false;
    }
    if (!(pl::GetLogicalDrives() & (1u << ('C' - 'A')))) {
        const std::string drive = root + "/C";
        if (::mkdir(drive.c_str(), 0755) != 0) {
            std::fprintf(stderr, "qxengine: cannot make drive C in %s: %s\n", root.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

std::atomic<bool> gHostSideFailed{false};

// QXRT_DOORBELL: "off" switches the RT proxy's doorbells off on both sides of
// this process, "engine-off" and "host-off" on one side; anything else
// leaves them on.
bool DoorbellOn(const char* side) {
    const char* v = std::getenv("QXRT_DOORBELL");
    if (!v) return true;
    return std::strcmp(v, "off") != 0 && std::strcmp(v, (std::string(side) + "-off").c_str()) != 0;
}

// The window is this instance's from here on (made, or attached through
// QXRT_WINDOW); false, with a message, when it cannot be.
bool PrepareWindow(bool external) {
    const char* attach = std::getenv(pl::kPhysWindowEnv);
    const char* name = pl::PhysWindowName();
    if (!name) {
        if (attach && *attach)
            std::fprintf(stderr, "qxengine: cannot attach the RT proxy window %s (error %lu)\n", attach,
                         static_cast<unsigned long>(pl::GetLastError()));
        else
            std::fprintf(stderr, "qxengine: cannot make the RT proxy window in /dev/shm (error %lu)\n",
                         static_cast<unsigned long>(pl::GetLastError()));
        return false;
    }
    // Its name cannot be guessed: tell whoever starts the host side.
    if (external) std::printf("qxengine: RT proxy window %s (serve it with: qxhostproxy %s)\n", name, name);
    return true;
}

// A host side that does not start would leave start-up waiting for it: the
// engine quits at once instead (and exits with 1).
MgErr StartHostSide(const char* windowName) {
    hostproxy::Options opts;
    opts.doorbell = DoorbellOn("host");
    MgErr err = hostproxy::Start(windowName, opts);
    if (err != kMgErrNone) {
        std::fprintf(stderr,
                     "qxengine: the host side of the RT proxy did not start on window %s (error %ld); quitting\n",
                     windowName, long(err));
        gHostSideFailed.store(true);
        AppRequestQuit();
    }
    return err;
}

} // namespace

int main(int argc, char** argv) {
    // First of all, before any thread or heap arena exists: what compiled code
    // is handed lies below 2 GB, as on the controller.
    pl::ReserveUpperAddressSpace();
    // The options of the Linux side are taken out; what the engine's start-up
    // reads stays: the paths to open (with "-n" or "/n" before one), and
    // "--" with the application's arguments after it.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            for (; i < argc; ++i)
                rest.push_back(argv[i]);
            break;
        }
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(a, "--root") == 0) {
            if (i + 1 >= argc || !argv[i + 1][0]) return BadCommandLine("--root needs a folder", "");
            pl::SetTargetRoot(argv[++i]);
            continue;
        }
        if (std::strcmp(a, "-n") == 0 || std::strcmp(a, "/n") == 0) {
            if (i + 1 >= argc) return BadCommandLine("a path must follow", a);
            rest.push_back(argv[i]);
            rest.push_back(argv[++i]);
            continue;
        }
        // A path never starts with "-" here: anything else so spelled is an
        // option this program does not know.
        if (a[0] == '-') return BadCommandLine("unknown option", a);
        rest.push_back(argv[i]);
    }
    if (!PrepareTargetRoot()) return 1;
    const char* proxy = std::getenv("QXRT_PROXY");
    const bool external = proxy && std::strcmp(proxy, "external") == 0;
    if (!PrepareWindow(external)) return 1;

    // Blocked before any thread exists, so every thread inherits the mask and
    // only the signal thread takes them.
    sigemptyset(&gQuitSignals);
    sigaddset(&gQuitSignals, SIGINT);
    sigaddset(&gQuitSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &gQuitSignals, nullptr);
    pthread_t signals;
    if (pthread_create(&signals, nullptr, &SignalThread, nullptr) != 0) {
        std::fprintf(stderr, "qxengine: cannot start the signal thread\n");
        return 1;
    }

    static constexpr TargetHostSeams kHostSideHere = {&StartHostSide};
    AppSetProxyDoorbell(DoorbellOn("engine"));

    std::printf("qxengine: running on target root %s\n", pl::GetTargetRoot().c_str());
    std::fflush(stdout);
    rest.push_back(nullptr);
    int result = AppMain(int(rest.size() - 1), rest.data(), external ? nullptr : &kHostSideHere);
    if (result == 0 && gHostSideFailed.load()) result = 1;

    // The RT proxy's threads run until the process ends on the controller;
    // here they are stopped so that the window's name does not outlive us.
    AppStopProxy();
    if (!external) hostproxy::Stop();
    pl::PhysWindowRelease();

    gEngineDone.store(true);
    pthread_kill(signals, SIGTERM);
    pthread_join(signals, nullptr);
    std::printf("qxengine: stopped (exit code %d)\n", result);
    std::fflush(stdout);
    return result;
}
