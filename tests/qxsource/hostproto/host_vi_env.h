// The VI side of a host-protocol engine for tests and benchmarks: the file
// and resource managers, the loader and linker, the execution system with
// its code binder, the front-panel update queue and the host's VI handlers,
// started and stopped on the engine's main-loop thread (engine_loop.h),
// which then also serves the execution system's background step. Downloads
// land in C:\kq-rt\startup. Header-only.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/main/wbackgroundseams.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/text/supportinit.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"

namespace qxtest {

// The main loop's background while the host's VIs run: the execution
// system's posted work; the table it replaced comes back at the stop.
inline constexpr WBackgroundSeams kQxHostVIBackground{[](int32) { ExecWBackground(); },
                                                      [] { return ExecWBackground(); }};
inline const WBackgroundSeams* gQxHostVISavedBackground = nullptr;

// Engine thread; 0 or the first failure.
inline MgErr QxHostVIStart() {
    if (MgErr e = InitSupport()) return e;
    if (MgErr e = FMInit()) return e;
    RSetResMemMapping(false);
    if (MgErr e = RInitResourceMgr()) return e;
    struct Ext {
        uInt32 type;
        char text[4];
    };
    const Ext exts[] = {{FourCC("QXAR"), "qlb"}, {FourCC("QXIN"), "vi"}, {FourCC("QXCC"), "ctl"}};
    const int32 n = 3;
    UHandle table = AZNewHandle(4 + 8 * n);
    if (!table) return kMgErrMemFull;
    std::memcpy(*table, &n, 4);
    std::memcpy(*table + 4, exts, sizeof exts);
    FSetRezExtTables(table, nullptr);
    InitQxVariants();
    VIObjInit();
    if (InitLinker() != 0) return kMgErrGeneric;
    LinkLoadInit();
    VILoadSetVersions(0, 0);
    VISearchSetPath(nullptr, 0, -1, false);
    ExecParams p;
    p.countdown = false;
    p.threadStartWaitMs = 20000;
    p.finishWaitMs = 5000;
    p.idleWaitMs = 2000;
    p.resetWaitMs = 20000;
    ExecSetParams(p);
    if (MgErr e = InitGenCode(1)) return e;
    if (MgErr e = InitExec()) return e;
    QXInstallCodeBinder();
    FPUpdateInit();
    if (MgErr e = FPHostInit()) return e;
    gQxHostVISavedBackground = gWBackgroundSeams.Current();
    gWBackgroundSeams.Install(&kQxHostVIBackground);
    RQXVIHostInit();
    return kMgErrNone;
}

// Engine thread: everything above stopped, the VIs disposed.
inline void QxHostVIStop() {
    RQXVIHostShutdown();
    FPHostShutdown();
    gWBackgroundSeams.Restore(gQxHostVISavedBackground);
    FinishExec();
    VIRunPostedProcs();
    CleanUpTestSet(0);
    VIRunPostedProcs();
    QXRemoveCodeBinder();
    InitGenCode(0);
    LinkLoadUninit();
    LinkerUninit();
    RunLinkerNameSweep();
    LinkerNamesUninit();
    UninitQxVariants();
    FSetRezExtTables(nullptr, nullptr);
    RFiniResourceMgr();
}

// The download record as a host writes it (the target's byte order): the
// fixed 336 bytes, then six length-prefixed blocks (block 1 the VI image).
struct QxDownloadPlan {
    std::string name = "leaf.vi";
    uint32_t flags = 0;
    uint32_t idA = 0x11111111, idB = 0x22222222;
    uint32_t loadAnyway = 0;
    uint8_t hostUpdate = 1;
    uint32_t panelTarget = 1;
    std::vector<std::vector<uint8_t>> blocks = std::vector<std::vector<uint8_t>>(6);
};
inline void QxPut32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
inline std::vector<uint8_t> QxEncodeDownload(const QxDownloadPlan& s) {
    std::vector<uint8_t> b(336, 0);
    QxPut32(b, 8, s.flags);
    b[16] = uint8_t(s.name.size());
    std::memcpy(b.data() + 17, s.name.data(), s.name.size());
    QxPut32(b, 272, s.idA);
    QxPut32(b, 276, s.idB);
    QxPut32(b, 280, s.loadAnyway);
    b[292] = s.hostUpdate;
    QxPut32(b, 296, s.panelTarget);
    for (const auto& blk : s.blocks) {
        const size_t at = b.size();
        b.resize(at + 4);
        QxPut32(b, at, uint32_t(blk.size()));
        b.insert(b.end(), blk.begin(), blk.end());
    }
    return b;
}

} // namespace qxtest
