// The gate through which other threads reach the main thread while the
// application lives: quit requests (signal handling) and internal messages.
//
//     not running --start event done--> running --stop event--> stopped
//       (quit kept; messages held        (quit posted as -19;    (quit ignored;
//        by the filter)                   messages posted)        messages dropped)
//
// The start-up and shutdown (qxsource/app/) move the gate along; the
// posting operations (appevent.h) pass through it.
#pragma once

#include "mgsource/main/eventq.h"
#include "qxtypes.h"

// A new run of the application (the globals are recorded again): a gate
// that stopped is not running again; a quit request that came before the
// new run still counts.
void AppGateNewRun();
// After MGQuit of the start event: the application runs (a kept quit
// request is honoured now).
void AppNoteStarted();
// At the stop event: internal messages are refused from now on and those
// still queued are dropped, each with a report.
void AppNoteStopping();
// True while internal messages may be posted and run.
bool AppAcceptingMessages();
// Posts an internal message unless the application stopped (reported and
// answered 42 then).
MgErr AppPostInternal(WEventRec* e, int32 a, int32 b, int32 nesting);
void AppNoteDroppedMessage(int32 subKind);

// Asks the application to quit, from any thread (signal handling): posts the
// quit request while the application runs; before its initialisation ends
// the request is kept and honoured then; after its stop event it is ignored.
void AppRequestQuit();
