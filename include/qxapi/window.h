// Windows, the main loop and timers, as external code calls them.
//
// The main loop, window records and window timers.
//
// The target has no display, but the engine keeps the shape of a desktop
// application: the main thread runs WMainLoop, which takes events from the
// application event queue (eventq.h) and sends them to the handlers of
// window records, runs the occurrence handlers queued for the user-interface
// thread, advances the host protocol's writes and calls the application's
// background routine.
//
//     WInitTimers(); WInitWindows();                 // manager start-up
//     WSetEventHandler(WWindowFromValue(kWAppWindow), AppEventHandler);
//     WMainLoop(1, 1);                               // until WQuit
//
// Window records are bookkeeping objects with an event handler; two always
// exist (the current window, the manager's own, and the application window).
// Window timers post kind-32 events after a delay; one occurrence of the
// occurrence manager serves them all.
//
// WMainLoop, WSendEvent, window creation and destruction and the loop
// counters belong to the main thread. Timers of window -2 may be started
// and killed from any thread.
#pragma once

#include <cstddef>

#include "qxapi/events.h"
#include "qxexport.h"
#include "qxtypes.h"

// A window's event procedure: (event, user data) -> result.
using WEventHandler = int32 (*)(WEventRec* ev, void* userData);

// Window styles.
enum : int32 {
    kWStyleManager = 0x2000,   // a window of the manager layer
    kWStyleUnlisted = 0x4000,  // kept out of the window list
    kWStyleKeepAtExit = 0x8000 // not destroyed at exit
};

extern "C" {

QX_EXPORT int32 WMainLoop(Bool32 loopForever, Bool32 wait);
QX_EXPORT int32 WSendEvent(WEventRec* ev);
QX_EXPORT void WDispatchPendingEvents(void);
QX_EXPORT Bool32 WEventAvail(void);
QX_EXPORT void WNoteEventPending(void);
QX_EXPORT Bool32 WEventsPending(void);
QX_EXPORT int32 WGetLoopDepth(void);
QX_EXPORT Bool32 WIsAtRootLevel(void);
QX_EXPORT void WModalEnterLeave(Bool32 enter, int32* savedDepth, int32* savedModal, WindowRef window);
QX_EXPORT void WQuit(void);
QX_EXPORT Bool32 WQuitting(void);
QX_EXPORT MgErr WPostQuitRequest(void);

QX_EXPORT WindowRef WCreate(int32 style, WEventHandler handler, void* userData, int32 value);
QX_EXPORT void WDestroy(WindowRef window);
QX_EXPORT void WSetEventHandler(WindowRef window, WEventHandler handler);
QX_EXPORT int32 WGetStyle(WindowRef window);
QX_EXPORT Bool32 WHasOwner(WindowRef window);
QX_EXPORT void WSetOwner(WindowRef window, WindowRef owner);

QX_EXPORT Bool32 WStartTimer(WindowRef window, int32 ms, int32 id);
QX_EXPORT Bool32 WKillTimer(WindowRef window, int32 id);
QX_EXPORT int32 WCheckTimers(void);

QX_EXPORT int32 WSetLoopMode(int32 mode);

QX_EXPORT void WNativeDialogEnter(void);
QX_EXPORT void WNativeDialogRestore(void);
QX_EXPORT void WNativeNonUIDialogSetup(void);
QX_EXPORT void WNativeNonUIDialogRestore(void);

QX_EXPORT PStr GetOSName(PStr buf);
QX_EXPORT PStr GetOSVersionString(PStr buf);
QX_EXPORT MgErr GetNthNamedItemStub(int32 n);
QX_EXPORT void WRunStateStub(void);

} // extern "C"
