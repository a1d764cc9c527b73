// The application's globals record and the run-time globals hook.
//
// Owns the check at the end of the start (AppStartSeams) and the built-files flag. Calls the
// manager layer: MGRecordAppGlobals, the event queue's filter, the debug
// reports' version text; and the gate
// (vi/appgate.h) at a new run.
//
// Main thread only (start-up and shutdown).
#include "qxsource/app/appinit.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/mginit.h"
#include "qxsource/app/appstartseams.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/scriptnode.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/vi/compattable.h"
#include "qxsource/vi/viopen.h"

namespace {

MgErr NoStartCheck() {
    return kMgErrNone;
}
bool gBuiltFiles = false;
std::atomic<bool> gGlobalsRecorded{false};

const AppGlobalsRec kAppGlobals = {
    &AppEventHandler,
    &AppEventFilter,
    kAppName,
    kAppVersionText,
};

} // namespace

// ---- Globals --------------------------------------------------------------------

void MGInitAppGlobals(const AppGlobalsRec* globals, const char* appFileName) {
    if (!appFileName || !*appFileName) {
        DAbort("Empty appFileName sent to MGInitAppGlobals.");
        return;
    }
    if (!globals) return;
    AppReadBuiltFilesFlag();
    MGAppGlobals g;
    g.eventHandler = globals->eventHandler;
    std::snprintf(g.appName, sizeof g.appName, "%s", globals->appName ? globals->appName : "");
    size_t n = globals->versionText ? std::strlen(globals->versionText) : 0;
    if (n > 255) n = 255;
    g.appVersion[0] = uChar(n);
    if (n) std::memcpy(g.appVersion + 1, globals->versionText, n);
    MGRecordAppGlobals(g);
    DbgSetAppVersion(g.appVersion);
    WEventQueueSetFilter(globals->eventFilter);
    gGlobalsRecorded.store(true, std::memory_order_release);
    // A new run; a quit request that came before it still counts.
    AppGateNewRun();
}

void AppReadBuiltFilesFlag() {
    // Bit 2 of the application-files trailer's flags: the program carries
    // the files of a built application. The trailer is read only while the
    // setting of token 243 is on, which the start-up knows after reading the
    // settings: it reads the flag again then.
    uChar trailer[16] = {};
    uInt32 flags = 0;
    const MgErr terr = ReadAppFilesTrailer(trailer);
    std::memcpy(&flags, trailer + 8, 4);
    gBuiltFiles = terr == kMgErrNone && (flags & 4) != 0;
}

bool AppBuiltFilesFlag() {
    return gBuiltFiles;
}

bool AppGlobalsRecorded() {
    return gGlobalsRecorded.load(std::memory_order_acquire);
}

void AppInitGlobals(const char* appFileName) {
    AppNoteUIThread();
    MGInitAppGlobals(&kAppGlobals, appFileName);
}

void AppRTGlobalsInit(int32 start) {
    // The library-call transaction buffer lives from the memory manager's
    // start to its exit; at exit the target execution behaviours and the
    // timed-loop libraries go, and the compatibility table stops being handed
    // to external code.
    TransactBufferInit(start != 0);
    if (start) return;
    TargetExecExit();
    TimedLoopUnload();
    UnpublishCompatTable();
}

// ---- The start hook ------------------------------------------------------------------

const AppStartSeams kAppStartSeamsLeast = {&NoStartCheck};
constinit QXSeam<AppStartSeams> gAppStartSeams{&kAppStartSeamsLeast};

MgErr AppRunStartHook(MgErr err) {
    if (err == kMgErrNone) err = gAppStartSeams.Now().start();
    return err;
}
