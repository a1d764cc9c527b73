// The application's globals, main event handler, event filter, background
// routine and least start-up and shutdown. Owns the application's globals
// record, the error-text lock, the quit-request state and the test hook of
// the start.
//
// Calls the manager layer: MGRecordAppGlobals and MGQuit (mginit.h), the
// event queue's filter, the main loop's background hook and WQuit, and the
// debug reports' version text and switches, and the unit table's start-up
// and shutdown, and the execution system (start, stop, background step).
//
// Locking: the event handler, background routine and start-up run on the
// main thread. AppRequestQuit may come from any thread; it and the start and
// stop of the application meet under gQuitLock, so a quit request never
// reaches the event queue after the stop event (when the queue may already
// be gone).
//
// Quit requests:
//
//     not running --start event done--> running --stop event--> stopped
//       (request kept)                  (request posted as -19)  (ignored)
#include "qxsource/appinit.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/dbgtools.h"
#include "mgsource/mginit.h"
#include "mgsource/pathmgr.h"
#include "qxdata/units.h"
#include "qxsource/OrbMgr.h"
#include "qxsource/examplefinder.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/hostproto/rtconn.h"
#include "qxsource/qxerrors.h"
#include "qxsource/rtproxy.h"
#include "qxsource/server/accesstables.h"
#include "qxsource/server/webserver.h"
#include "qxsource/vi/compattable.h"

namespace {

enum class AppState { kNotRunning, kRunning, kStopped };

std::mutex gQuitLock;
AppState gState = AppState::kNotRunning;
bool gQuitPending = false;

ThMutex gErrorTextLock = nullptr;
AppStartHook gStartHook = nullptr;
// What the last background step left (2: more work).
int32 gBackgroundWork = 0;

// Event kinds that pass the filter before the initialisation has called
// MGQuit: the start event, window destructions and kind 40.
constexpr int32 kEvPassEarly = 40;

const AppGlobalsRec kAppGlobals = {
    &AppEventHandler, &WBackground, &WBackgroundStatus, &AppEventFilter, kAppName, kAppVersionText,
};

// The application's initialisation for the start event.
MgErr StartApplication() {
    MgErr err = InitApp();
    if (err == kMgErrNone && gStartHook) err = gStartHook();
    return err;
}

} // namespace

// ---- Globals --------------------------------------------------------------------

void MGInitAppGlobals(const AppGlobalsRec* globals, const char* appFileName) {
    if (!appFileName || !*appFileName) {
        DAbort("Empty appFileName sent to MGInitAppGlobals.");
        return;
    }
    if (!globals) return;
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
    std::lock_guard hold(gQuitLock);
    // A new run; a quit request that came before it still counts.
    if (gState == AppState::kStopped) {
        gState = AppState::kNotRunning;
        gQuitPending = false;
    }
}

void AppInitGlobals(const char* appFileName) {
    MGInitAppGlobals(&kAppGlobals, appFileName);
}

// ---- Event handler and filter -------------------------------------------------------

int32 AppEventHandler(WEventRec* ev, void*) {
    if (!ev) return 0;
    switch (ev->kind) {
    case kWEvStart: {
        MgErr err = StartApplication();
        MGQuit(err);
        std::lock_guard hold(gQuitLock);
        gState = AppState::kRunning;
        if (gQuitPending) {
            gQuitPending = false;
            WQuit();
        }
        break;
    }
    case kWEvStop: {
        {
            std::lock_guard hold(gQuitLock);
            gState = AppState::kStopped;
        }
        ShutdownApp();
        break;
    }
    case kWEvQuitReq:
        WQuit();
        break;
    case kWEvOpenDoc:
        // The loader that opens VIs and built applications is not part of
        // this engine yet: the document is noted and its path freed.
        if (Path p = reinterpret_cast<Path>(intptr_t(ev->data[kMGOpenDocPath]))) {
            DPrintf("open document (modifiers %ld) not loaded: no loader", long(ev->data[kMGOpenDocModifiers]));
            FDestroyPath(&p);
            ev->data[kMGOpenDocPath] = 0;
        }
        break;
    default:
        // The host connection's own events (read again, acknowledgements,
        // remote VI events).
        if (RQXHandleAppEvent(ev)) break;
        // End of the launch documents (-2), timers (32) and the events of the
        // application's own windows need nothing until those windows exist.
        break;
    }
    return 0;
}

Bool32 AppEventFilter(const WEventQueueRec* rec) {
    if (!rec) return 1;
    // A record posted for an outer loop waits until the loop is that shallow.
    // (Keys with bit 15 set would also wait for modal sections and native
    // dialogs, which this target without a display never enters.)
    if (rec->key < WGetLoopDepth()) return 1;
    if (!MGIsInitialised()) {
        int32 kind = rec->ev.kind;
        return kind == kEvPassEarly || kind == kWEvStart || kind == kWEvDestroyed ? 0 : 1;
    }
    return 0;
}

void WBackground(int32) {
    // Run requests posted by execution threads and the user-interface
    // execution system's clumps; window timers and remote-panel I/O join
    // here once those subsystems exist.
    gBackgroundWork = ExecWBackground();
}

int32 WBackgroundStatus() {
    return gBackgroundWork;
}

void AppRTGlobalsInit(int32 start) {
    // The transaction buffer (start) and the application's globals (exit)
    // arrive with the execution system. At exit the compatibility table
    // stops being handed to external code.
    if (!start) UnpublishCompatTable();
}

// ---- Start-up and shutdown --------------------------------------------------------

MgErr InitApp() {
    if (!gErrorTextLock) {
        if (MgErr err = ThMutexCreate(&gErrorTextLock, "ErrorTextRights")) return err;
    }
    // The version text of the debug settings; the application resource file
    // (version resource, "EXTL" tables) lands with the loader.
    DbgSetAppVersion(MGGetAppGlobals().appVersion);
    InitDebugReportSettings();
    // The unit table's failures are reported by itself and end nothing.
    InitUnitTable();
    // The compiled-code callback table's end marker; then external code may
    // receive the compatibility table.
    CheckCallbackTable();
    // VIs loaded from now on get their code bound.
    QXInstallCodeBinder();
    // The execution system: its systems, run queues and the main thread's
    // context (threads start when a VI runs).
    if (MgErr err = ExecAppInit()) return err;
    // The engine's TCP/IP is the host side's: without one reached, network
    // services would wait for it, so they are not started. Otherwise the
    // access tables go before the host-protocol listener that asks them.
    RTProxyClient* proxy = RTProxyGetClient();
    if (!proxy || proxy->Connections() == 0) {
        DPrintf("InitApp: no host side reached: the host protocol and the HTTP server are not started");
        return kMgErrNone;
    }
    if (MgErr err = QxAccessTablesInit()) DWarn("InitApp: access tables: error %ld", long(err));
    if (MgErr err = InitFPProtoServer()) return err;
    // The HTTP server reports its own failures; they end nothing.
    WebServerInit();
    return kMgErrNone;
}

void ShutdownApp() {
    // The host connection first: its close still reads the VIs' state.
    RQXShutdown();
    WebServerStop();
    WebServerUninit();
    // Cleanup procedures still registered run, then the execution threads stop.
    ExecAppShutdown();
    QxAccessTablesUninit();
    // Example libraries still loaded and the configuration table are the
    // application's; they go before the managers stop.
    ExampleLibsCloseAll();
    OrbDisposeConfig();
    DisposeUnitTable();
    // The error texts go before the lock that guards them.
    FreeErrorTexts();
    ThMutex m = gErrorTextLock;
    gErrorTextLock = nullptr;
    ThMutexDestroy(m);
}

ThMutex AppErrorTextLock() {
    return gErrorTextLock;
}

void AppRequestQuit() {
    // Whoever asks for the quit, no wait on a host side that never answers
    // may hold the shutdown up: the RT proxy answers such waits itself.
    RTProxyQuit();
    std::lock_guard hold(gQuitLock);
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
