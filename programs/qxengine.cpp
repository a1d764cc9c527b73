// The program: parses the options that belong to the Linux side (the target
// root), then runs the engine until Ctrl-C or SIGTERM asks it to quit.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/dbgtools.h"
#include "mgsource/memory.h"
#include "mgsource/thread.h"
#include "platform/drives.h"

namespace {

void Usage(std::FILE* out) {
    std::fputs("usage: qxengine [--root DIR] [--help] [VI or application paths] [-- application arguments]\n"
               "  --root DIR   target root folder; drive X: is DIR/X (default: $QXRT_ROOT or var/target)\n",
               out);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            for (; i < argc; ++i) rest.push_back(argv[i]);
            break;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--root") == 0) {
            if (i + 1 >= argc) {
                Usage(stderr);
                return 2;
            }
            pl::SetTargetRoot(argv[++i]);
            continue;
        }
        rest.push_back(argv[i]);
    }

    // Ctrl-C and SIGTERM are taken synchronously so that shutdown runs in
    // order on the main thread.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

    MgErr err = MemInit();
    if (err == kMgErrNone) err = ThInit();
    if (err != kMgErrNone) {
        std::fprintf(stderr, "qxengine: start-up failed with error %d\n", int(err));
        ThExit();
        MemExit();
        return 1;
    }

    std::printf("qxengine: running on target root %s\n", pl::GetTargetRoot().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&quitSignals, &sig);
    std::printf("qxengine: %s received, shutting down\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);

    ThExit();
    MemExit();
    return 0;
}
