// The application event handler and the work handed to the main thread:
// the event filter, AppEventHandler with its table of internal messages
// (kind -1000 by sub-kind), the posting operations that any thread may call
// (PostInternalAppEvent, WPostEventCI, WPostEvent, WPostEventProc,
// PostQuitMessage), the background routine of the main loop, the purge
// matchers of a disposed VI or data space, and the status log.
//
// Layout of an internal message in WEventRec.data: [0] sub-kind, [1..5]
// p1..p5, [6..7] p6, p7 (the host-protocol sub-kinds); the record's tail
// holds the call-instrument nesting level (-1 any).
#pragma once

#include "mgsource/eventq.h"
#include "qxapi/events.h"
#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

class VIRec;
struct QE;

constexpr int32 kAppEvInternal = -1000;
constexpr int32 kAppEvInternalAlt = 1000;

// Main event procedure of the application window (-2); always 0.
int32 AppEventHandler(WEventRec* ev, void* userData);
// Queue filter: true holds the record back for now.
Bool32 AppEventFilter(const WEventQueueRec* rec);
// Background routine of each main-loop pass and its status (2: more work).
void WBackground(int32 mode);
int32 WBackgroundStatus();
int32 UIExecState();

// The application record's call-instrument nesting level (raised and
// lowered by the execution system around nested loops; 0 here).
int32 AppNestingLevel();
void AppSetNestingLevel(int32 level);
// The thread that runs the main loop (noted by AppInitGlobals).
void AppNoteUIThread();
bool AppIsUIThread();

// One internal message as its handler sees it.
struct AppInternalMsg {
    int32 subKind;
    int32 p[8]; // p[1]..p[7]; p[0] unused
};
using AppInternalProc = void (*)(const AppInternalMsg& msg);
// The handler of a sub-kind (0..63); null restores the built-in one.
// The host connection (15, 16, 19) and the remote-panel server (34-36)
// install theirs here at start-up; until then, and for the sub-kinds no
// module serves (3, 6, 17, 29), the message is reported as served by no
// module. Messages 1, 2 and 46 open and close the panels of clumps waiting
// at a VI's entry or exit: the element must still wait in that state and
// its data space bear the serial of the request, else the message is stale
// and ignored.
void AppSetInternalHandler(int32 subKind, AppInternalProc proc);
// The error of a VI that stopped with an error (internal message 42):
// element is its waiting queue element (looked up among the live data
// spaces first), error the error code. The configured error dialog VI is
// called with the error and the call chain and answers 0 go on, 1 abort,
// 2 pause; unless dialogs are off, the standard dialog of the dialog folder
// is asked when the VI wants it (or none is configured); the element is
// scheduled again. Main thread.
void VIErrorDialog(int32 element, int32 error, int32 p3, int32 p4, int32 p5);
// The application properties the error dialog of a VI that stopped with an
// error consults (set through the VI Server): the error dialog VI (a copy
// is kept; null: none) and the no-dialog switch.
void AppSetErrorDialogVI(Path path);
void AppSetNoDialogs(bool on);
bool AppNoDialogs();
// The panel of a VI's waiting clump closes (messages 2 and 46): the
// panel-open mark of the element's data space (or of the VI's main data
// space without an element) is cleared; with notify the remote panel
// clients that show it and the host are told. 1 when the caller must
// schedule the element again, 0 when the host or a client resumes it (or
// there is none). Main thread.
int32 CloseFPRequest(VIRec* vi, QE* qe, bool notify);
constexpr int32 kAppSubKindDeferredClose = 46;
// How the panel and request messages put an element back to work
// (ScheduleQE; tests observe it here). Null restores ScheduleQE.
using AppScheduleProc = void (*)(QE* qe);
void AppSetScheduleProc(AppScheduleProc proc);
// True for the sub-kinds the table knows.
bool AppInternalSubKindKnown(int32 subKind);
// Handlers of the other event kinds that belong to later subsystems:
// timers 18 and 19 (front-panel update queues, remote-panel timer).
using AppTimerProc = void (*)(int32 timerId);
void AppSetTimerHandler(int32 timerId, AppTimerProc proc);

// Posting, from any thread. Nesting: -1 and 0 as given; 1 the current
// level on the main thread, else -1; other values are reported and the
// record keeps its own.
MgErr PostInternalAppEvent(int32 window, int32 subKind, int32 p1, int32 p2, int32 p3, int32 p4, int32 p5, int32 a,
                           int32 b, int32 nesting);
MgErr WPostEventCI(WEventRec* e, int32 a, int32 b, int32 nesting);
// A procedure call (kind -145) with merge and ordering mode as the queue's
// post takes them; nesting as above (checked, not stored: the queue builds
// the record).
MgErr WPostEventProc(WPostedProc proc, int32 merge, int32 keyMode, int32 a1, int32 a2, int32 a3, int32 a4,
                     int32 nesting);
void PostQuitMessage();
// Internal messages dropped because they came while the application
// stopped (for reports and tests).
int32 AppDroppedMessages();

extern "C" {
// WPostEventCI with nesting 1.
QX_EXPORT MgErr WPostEvent(WEventRec* e, int32 a, int32 b);
}

// Purge matchers of a disposed VI and data space.
Bool32 PurgeVIEvents(const WEventRec* e, void* vi);
Bool32 PurgeDSHeaderEvents(const WEventRec* e, void* dsh);

// The status log ("statusLogPath"): the first use in a run renames the
// previous log to "<name>.bk" and starts a new one; lines are appended.
void StatusLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StatusLogReset(); // a new run (tests)
