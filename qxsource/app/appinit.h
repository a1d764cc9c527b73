// The application's side of the manager's start-up: its globals record and
// the run-time globals hook. The gate through which other threads reach the
// main thread while the application lives (quit requests from signal
// handling, internal messages) is vi/appgate.h.
//
// MGMain calls AppInitGlobals(launch name) before MGInit; the start event
// (-143) reaches AppEventHandler (apphandler.h), which runs the start-up
// (appstart.h) and ends with MGQuit(result). A quit request (-19, posted by
// AppRequestQuit from any thread) runs the quit sequence (appquit.h); the
// stop event (-144) runs the shutdown.
#pragma once

#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/threads/thread.h"
#include "qxsource/app/apphandler.h"
#include "qxsource/app/appstart.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appgate.h"
#include "qxsource/vi/appresfile.h"
#include "qxtypes.h"
#include "qxversion.h"

// The globals record the application hands to the manager layer.
struct AppGlobalsRec {
    WEventHandler eventHandler;
    WEventFilterProc eventFilter;
    const char* appName;
    const char* versionText;
};

// Records the globals for the manager layer and installs the event filter;
// from then on the main loop runs the application's background routine
// (AppGlobalsRecorded). A null or empty application file name is a caller
// error ("Empty appFileName sent to MGInitAppGlobals.", DAbort).
void MGInitAppGlobals(const AppGlobalsRec* globals, const char* appFileName);
// True once MGInitAppGlobals has recorded a globals record: the main loop's
// background seam (lowseams.cpp) runs WBackground only from then on.
bool AppGlobalsRecorded();
// The built-files flag MGInitAppGlobals read from the program's
// application-files trailer (bit 2 of its flags word; false when the trailer
// is not read: the setting of token 243 is off or not yet known, or the
// trailer is missing or bad).
bool AppBuiltFilesFlag();
// Reads the flag (again): MGInitAppGlobals reads it first, the start-up
// once the setting of token 243 is known.
void AppReadBuiltFilesFlag();
// MGInitAppGlobals with the application's own record; notes the calling
// thread as the main thread.
void AppInitGlobals(const char* appFileName);

// Run-time globals hook: 1 at the memory manager's start, 0 at manager exit.
void AppRTGlobalsInit(int32 start);

// The error-text lock InitApp creates (null outside the application's life).
ThMutex AppErrorTextLock();

// The start event's end: on success, the check of AppStartSeams
// (appstartseams.h; its result replaces a good start's 0).
MgErr AppRunStartHook(MgErr err);
