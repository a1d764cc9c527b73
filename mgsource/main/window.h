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

#include "mgsource/main/eventq.h"
#include "qxapi/window.h"
#include "qxexport.h"
#include "qxtypes.h"

// The window record: a zero-filled AZ handle of 208 bytes.
struct WindowRec {
    int32 tag;             // kWindowTag while the record is live
    WEventHandler handler; // null: events are dropped
    void* userData;
    int32 style;
    int32 id;        // running counter
    int32 destroyed; // set by WDestroy; the record is freed with its -134 event
    int16 busy;      // non-zero while the record may not be freed
    int16 pad;
    WindowRef nextInList; // window list, newest first (not style 0x4000)
    WindowRef nextFront;  // front-to-back order
    WindowRef owner;
    UHandle extra1; // two handles released when the record is freed
    UHandle extra2;
    int32 value;       // given at creation
    int32 rootReady;   // a root window whose events above 0 go straight to its handler
    WindowRef nextAll; // every record not yet freed (liveness checks)
    uChar reserved[148];
};
static_assert(sizeof(WindowRec) == 208);
constexpr int32 kWindowTag = int32(FourCC("WRec"));

// The application's background routine and its status query go through
// gWBackgroundSeams (wbackgroundseams.h).

// The loop-mode message of WSetLoopMode goes through gWLoopModeSeams
// (wloopseams.h); it counts as outstanding until WLoopModeMessageDone.
void WLoopModeMessageDone();

// The main loop's mode as WSetLoopMode last left it: a caller about to set
// the mode it already has can leave the call out.
extern int32 gWLoopMode;
inline int32 WLoopMode() {
    return gWLoopMode;
}
// A pass of WMainLoop while the windows are started (WInitWindows to
// WEndWindows), else nothing (0): the main-loop pump of the thread manager.
int32 WMainLoopPassWhileStarted(Bool32 loopForever, Bool32 wait);

// The main loop's pause before each pass of WMainLoop(1, 1) is 1 ms; it ends
// early when another thread notes work (WNoteEventPending) meanwhile. Off:
// the pause is a plain sleep. The pause's length is for tests (at least 1).
void WSetLoopDoorbell(bool on);
void WSetLoopPause(int32 ms);
// The pause for a loop of its own that stands in for WMainLoop(1, 1) (test
// and benchmark harnesses): take the ticket before a pass looks at its work
// (it also makes the calling thread the one that others ring), then wait
// with it for at most ms.
uInt32 WLoopTicket();
void WLoopWait(uInt32 ticket, int32 ms);

// The thread index whose occurrence queue the main loop runs (the execution
// system registers the user-interface thread; 0 until then).
void WSetUIThreadIndex(int32 index);
int32 WGetUIThreadIndex();

// The manager's active window: WDestroy of the active window defers the
// freeing of its record until it is no longer active.
void WSetActiveWindow(WindowRef w);
WindowRef WGetActiveWindow();

// The two windows made at start-up (null before WInitWindows).
WindowRef WGetCurrentWindow();
WindowRef WGetAppWindow();

// Start and end. WInitTimers: the timer table, its occurrence, mutex and
// handler (2 when out of memory; a second start is reported). WInitWindows:
// the current and application windows, the loop state, and the main-loop
// pass of ThPumpMainLoop. WEndWindows destroys every window of the list
// (except those kept at exit), finishes the queued destructions and forgets
// both windows; WEndTimers frees the table. All idempotent.
MgErr WInitTimers();
void WEndTimers();
MgErr WInitWindows();
void WEndWindows();

// Number of timers in the table (for checks and tests).
int32 WTimerCount();
// Milliseconds until timer id of window is due (0: due now or overdue), or
// -1 when that timer is not pending.
int32 WTimerRemaining(WindowRef window, int32 id);
// True for a window record that has not been freed.
bool WIsLiveWindow(WindowRef w);
