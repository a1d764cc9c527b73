// The work handed to the main thread: the event filter, the registrations
// of the handlers of internal messages (kind -1000 by sub-kind) and timers,
// the posting operations that any thread may call (PostInternalAppEvent,
// WPostEventCI, WPostEvent, WPostEventProc, PostQuitMessage), the purge
// matchers of a disposed VI or data space, and the status log. The
// application's event handler, with its built-in table of internal
// messages, and the background routine of the main loop are
// qxsource/app/apphandler.h.
//
// Layout of an internal message in WEventRec.data: [0] sub-kind, [1..5]
// p1..p5, [6..7] p6, p7 (the host-protocol sub-kinds); the record's tail
// holds the call-instrument nesting level (-1 any).
#pragma once

#include "mgsource/main/eventq.h"
#include "qxapi/events.h"
#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kAppEvInternal = -1000;
constexpr int32 kAppEvInternalAlt = 1000;
// Sub-kinds 0..63.
constexpr int32 kAppSubKindLimit = 64;

// Queue filter: true holds the record back for now.
Bool32 AppEventFilter(const WEventQueueRec* rec);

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
// The routine of a sub-kind (0..63): the application's event handler
// chooses it (qxsource/app/apphandler.h, AppHandlerFor).
using AppInternalProc = void (*)(const AppInternalMsg& msg);
// The application properties the error dialog of a VI that stopped with an
// error consults (set through the VI Server): the error dialog VI (a copy
// is kept; null: none) and the no-dialog switch.
void AppSetErrorDialogVI(Path path);
Path AppErrorDialogVI(); // not copied; null: none
void AppSetNoDialogs(bool on);
bool AppNoDialogs();
constexpr int32 kAppSubKindDeferredClose = 46;
// The routine of window timer 18 or 19 (front-panel update queues, remote-
// panel timer), also chosen by the application's event handler.
using AppTimerProc = void (*)(int32 timerId);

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
