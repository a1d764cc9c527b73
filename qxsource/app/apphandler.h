// The application's event handler: the start and stop events, launch
// documents, quit requests, menus, timers and the built-in table of
// internal messages (kind -1000 by sub-kind; a running part's routine runs
// in place of the built-in one), and the background routine of the main
// loop.
//
// Layout of an internal message in WEventRec.data: [0] sub-kind, [1..5]
// p1..p5, [6..7] p6, p7 (the host-protocol sub-kinds); the record's tail
// holds the call-instrument nesting level (-1 any).
#pragma once

#include "mgsource/main/eventq.h"
#include "qxsource/vi/appevent.h"
#include "qxtypes.h"

class VIRec;
struct QE;

// Main event procedure of the application window (-2); always 0.
int32 AppEventHandler(WEventRec* ev, void* userData);
// Background routine of each main-loop pass and its status (2: more work).
void WBackground(int32 mode);
int32 WBackgroundStatus();
int32 UIExecState();

// Messages 1, 2 and 46 open and close the panels of clumps waiting at a
// VI's entry or exit: the element must still wait in that state and its
// data space bear the serial of the request, else the message is stale and
// ignored. For the sub-kinds no module serves (3, 6, 17, 29), and those
// whose module has not registered its handler (15, 16, 19, 34-36), the
// message is reported as served by no module.
// True for the sub-kinds the built-in table knows.
bool AppInternalSubKindKnown(int32 subKind);

// The parts whose internal messages and timers the handler serves while they
// run: each part's start-up step switches it on and its shutdown step off.
//   kRemotePanels    34-36, the remote-panel server (on from its start-up)
//   kControlTimer    timer 19, the remote panels' control timer
//   kHostConnection  15, 16 and 19, the host connection
//   kPostedErrors    42, errors posted by the diagram primitives' support
//                    (PrimSupportPostedError), and the error dialog
//   kPanelUpdates    timer 18, the front-panel update queues
// A message of a part that is off goes to the built-in routine; a timer of a
// part that is off runs nothing.
enum class AppHandlerPart : int32 {
    kRemotePanels,
    kControlTimer,
    kHostConnection,
    kPostedErrors,
    kPanelUpdates,
    kCount
};
void AppHandlerPartOn(AppHandlerPart part, bool on);
// The routine the handler runs for a sub-kind (0..63; null: none) and for a
// timer (null: none) as the parts stand: gAppHandlerSeams' least table
// (apphandlerseams.h).
AppInternalProc AppHandlerFor(int32 subKind);
AppTimerProc AppTimerFor(int32 timerId);
// The panel of a VI's waiting clump closes (messages 2 and 46): the
// panel-open mark of the element's data space (or of the VI's main data
// space without an element) is cleared; with notify the remote panel
// clients that show it and the host are told. 1 when the caller must
// schedule the element again, 0 when the host or a client resumes it (or
// there is none). Main thread.
int32 CloseFPRequest(VIRec* vi, QE* qe, bool notify);
// The panel and request messages put an element back to work through
// gAppScheduleSeams (appscheduleseams.h).
