// The application's side of the manager's start-up: its globals, main event
// handler, event filter, background routine, run-time globals hook and the
// least start-up the engine needs before the loader, execution system and
// protocols exist.
//
// MGMain calls AppInitGlobals(launch name) before MGInit; the start event
// (-143) reaches AppEventHandler, which runs InitApp and ends with
// MGQuit(result). A quit request (-19, posted by AppRequestQuit from any
// thread) ends the main loop; the stop event (-144) runs the shutdown.
#pragma once

#include "mgsource/eventq.h"
#include "mgsource/thread.h"
#include "mgsource/window.h"
#include "qxtypes.h"

// The application's name (its preference section) and version text.
constexpr const char kAppName[] = "qxrt";
constexpr const char kAppVersionText[] = "1.0";

// The globals record the application hands to the manager layer.
struct AppGlobalsRec {
    WEventHandler eventHandler;
    WBackgroundProc background;
    WBackgroundStatusProc backgroundStatus;
    WEventFilterProc eventFilter;
    const char* appName;
    const char* versionText;
};

// Records the globals for the manager layer and installs the event filter
// and background routine. A null or empty application file name is a caller
// error ("Empty appFileName sent to MGInitAppGlobals.", DAbort).
void MGInitAppGlobals(const AppGlobalsRec* globals, const char* appFileName);
// MGInitAppGlobals with the application's own record.
void AppInitGlobals(const char* appFileName);

// Main event procedure of the application window (-2).
int32 AppEventHandler(WEventRec* ev, void* userData);
// Queue filter: true holds the record back for now.
Bool32 AppEventFilter(const WEventQueueRec* rec);
// Background routine of each main-loop pass and its status (2: more work).
void WBackground(int32 arg);
int32 WBackgroundStatus();
// Run-time globals hook: 1 at the memory manager's start, 0 at manager exit.
void AppRTGlobalsInit(int32 start);

// Application start-up and shutdown, as far as the engine has them.
MgErr InitApp();
void ShutdownApp();
// The error-text lock InitApp creates (null outside the application's life).
ThMutex AppErrorTextLock();

// Asks the application to quit, from any thread (signal handling): posts the
// quit request while the application runs; before its initialisation ends
// the request is kept and honoured then; after its shutdown it is ignored.
void AppRequestQuit();

// Runs after InitApp succeeds, its result ending the initialisation (tests
// make the start fail or quit with a code); null: none.
using AppStartHook = MgErr (*)();
void AppSetStartHook(AppStartHook hook);
