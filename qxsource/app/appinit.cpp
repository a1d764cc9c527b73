// The application's globals record, the run-time globals hook and the gate
// between other threads and the main thread.
//
// Owns the application state seen from other threads (not running ->
// running -> stopped), the kept quit request, the count of dropped internal
// messages and the test hook of the start.
//
// Calls the manager layer: MGRecordAppGlobals, the event queue's filter and
// posts, the main loop's background hook and WQuit, the debug reports'
// version text.
//
// Locking: gGateLock guards the state. AppRequestQuit and AppPostInternal
// post while holding it, and the stop event flips the state and purges the
// queued internal messages while holding it, so after the stop event no
// internal message and no quit request can reach the queue or run against
// the modules that shutdown takes down. Lock order: gGateLock, then the
// event queue's lock.
//
//     not running --start event done--> running --stop event--> stopped
//       (quit kept; messages held        (quit posted as -19;    (quit ignored;
//        by the filter)                   messages posted)        messages dropped)
#include "qxsource/app/appinit.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/dbgtools.h"
#include "mgsource/mginit.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/scriptnode.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/vi/compattable.h"
#include "qxsource/vi/viopen.h"
#include "rtproxy/rtproxy.h"

namespace {

enum class AppState { kNotRunning, kRunning, kStopped };

std::mutex gGateLock;
AppState gState = AppState::kNotRunning;
bool gQuitPending = false;
int32 gDropped = 0;
AppStartHook gStartHook = nullptr;
bool gBuiltFiles = false;

const AppGlobalsRec kAppGlobals = {
    &AppEventHandler, &WBackground, &WBackgroundStatus, &AppEventFilter, kAppName, kAppVersionText,
};

Bool32 IsInternal(const WEventRec* ev, void*) {
    return ev && (ev->kind == kAppEvInternal || ev->kind == kAppEvInternalAlt);
}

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
    WSetBackground(globals->background, globals->backgroundStatus);
    WEventQueueSetFilter(globals->eventFilter);
    std::lock_guard hold(gGateLock);
    // A new run; a quit request that came before it still counts.
    if (gState == AppState::kStopped) {
        gState = AppState::kNotRunning;
        gQuitPending = false;
    }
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

// ---- The gate -----------------------------------------------------------------------

MgErr AppRunStartHook(MgErr err) {
    if (err == kMgErrNone && gStartHook) err = gStartHook();
    return err;
}

void AppNoteStarted() {
    std::lock_guard hold(gGateLock);
    gState = AppState::kRunning;
    if (gQuitPending) {
        gQuitPending = false;
        WQuit();
    }
}

void AppNoteStopping() {
    std::lock_guard hold(gGateLock);
    gState = AppState::kStopped;
    const int32 n = WEventQueuePurge(&IsInternal, nullptr);
    if (n > 0) {
        gDropped += n;
        DPrintf("%ld internal messages dropped: the application is stopping", long(n));
    }
}

bool AppAcceptingMessages() {
    std::lock_guard hold(gGateLock);
    return gState != AppState::kStopped;
}

MgErr AppPostInternal(WEventRec* e, int32 a, int32 b, int32 nesting) {
    std::lock_guard hold(gGateLock);
    if (gState == AppState::kStopped) {
        ++gDropped;
        DPrintf("internal message %ld dropped: the application is stopping", long(e ? e->data[0] : 0));
        return kMgErrGeneric;
    }
    return WPostEventCI(e, a, b, nesting);
}

void AppNoteDroppedMessage(int32 subKind) {
    std::lock_guard hold(gGateLock);
    ++gDropped;
    DPrintf("internal message %ld dropped: the application is stopping", long(subKind));
}

int32 AppDroppedMessages() {
    std::lock_guard hold(gGateLock);
    return gDropped;
}

void AppRequestQuit() {
    // Whoever asks for the quit, no wait on a host side that never answers
    // may hold the shutdown up: the RT proxy answers such waits itself.
    RTProxyQuit();
    std::lock_guard hold(gGateLock);
    switch (gState) {
    case AppState::kRunning:
        WPostQuitRequest();
        break;
    case AppState::kNotRunning:
        gQuitPending = true;
        break;
    case AppState::kStopped:
        break;
    }
}

void AppSetStartHook(AppStartHook hook) {
    gStartHook = hook;
}
