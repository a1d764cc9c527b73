// The VI Server of a benchmark's engine thread: up with every VI open to
// remote callers ("+*"), and down again with the references still open and
// the seams the benchmark installed; the target root of the TCP VI Server's
// benchmarks (kernel-chosen port, loopback clients) with the host side of
// the RT proxy.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxapi/memory.h"
#include "qxsource/app/appseams.h"
#include "qxsource/app/vrefseams_app.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace qxbench {

inline MgErr VIServerUpForBench() {
    VIObjInit();
    AppInstallSeams();
    const MgErr err = VIServerInit(true);
    VIServerSetSettings({true, true, true, false});
    CPStrHandle list = QxNewAccessList({"+*"});
    VIServerSpecifyViAccess(list);
    AZDisposeHandle(reinterpret_cast<UHandle>(list));
    return err;
}

// A VI in memory under a name, with a small data space.
inline VIRec* MakeBenchVI(const char* name) {
    auto* vi = new VIRec;
    uChar p[256];
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    LinkerNameFindOrCreate(p, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->priority = 1;
    vi->eState = kVIStateIdle;
    NewVIDataSpace(vi, nullptr, 16, false);
    InsertVIInList(vi);
    return vi;
}

inline void VIServerDownForBench() {
    for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
        DisposeVIRefList(vi);
    // The application's tables again, over whatever the benchmark installed.
    gVIServerMemberSeams.Install(nullptr);
    AppInstallVIServerMemberSeams();
    gVIServerSeams.Install(nullptr);
    AppInstallVIServerSeams();
    VIServerInit(false);
    VIObjUninit();
}

// Declare first in a benchmark's set-up: it outlives the engine thread.
struct TSBenchRoot {
    std::string root;
    ProxiedHost proxy;
    const char* failed = nullptr;

    explicit TSBenchRoot(const char* tag) {
        LeaveSingleThreaded();
        root = std::filesystem::temp_directory_path() / (std::string(tag) + "." + std::to_string(getpid()));
        std::filesystem::create_directories(root + "/C");
        std::ofstream(root + "/C/kq-rt.ini") << "[qxrt]\nserver.tcp.port=0\nserver.tcp.access=\"+127.0.0.1\"\n"
                                             << "SelectCallInterval=0\n";
        pl::SetTargetRoot(root.c_str());
        if ((failed = proxy.Start()) != nullptr) return;
        MemInit();
        ThInit();
        CfgInit();
    }
    ~TSBenchRoot() {
        proxy.Stop();
        pl::SetTargetRoot(nullptr);
        std::filesystem::remove_all(root);
    }
};

} // namespace qxbench
