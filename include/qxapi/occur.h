// Occurrences, as external code calls them.
//
// Occurrences and timed handlers.
//
// An Occurrence is a signal that remembers how often it has fired; an
// OccurHdlr is a one-shot callback bound to one occurrence and armed again
// by its owner each time it is wanted. Firing queues every armed handler to
// the thread that armed it; each thread runs its queued handlers from its
// own dispatch step (OccurRunPendingHere). Occurrences can also fire at a
// time of the MilliSecs clock, handlers can time out, and an occurrence can
// be fired from interrupt level through a lock-free table.
//
//     Occurrence occ = AllocOccur();
//     OccurHdlr h = AllocOccurHdlr(occ, Done, &state, nullptr);
//     OnOccurrenceWithTimeout(h, 0, 100);    // arm: Done runs once, on this
//     ...                                    // thread, when occ fires or
//     OccurRunPendingHere();                 // after 100 ms (HandlerTimedOut)
//
// Handler procedures never run with a lock of this module held, so they may
// arm, fire and time occurrences themselves.
#pragma once

#include <cstddef>

#include "qxapi/cookie.h"
#include "qxexport.h"
#include "qxtypes.h"

// Occurrences and handlers are cookies in the module's two jars.
using Occurrence = MCCookie;

using OccurHdlr = MCCookie;

// A handler procedure and a thread's notify procedure, each called with its
// argument.
using OccurHdlrProc = void (*)(void* arg);

using OccurNotifyProc = void (*)(void* arg);

extern "C" {

QX_EXPORT Occurrence AllocOccur(void);
QX_EXPORT MgErr DeallocOccur(Occurrence occ);
QX_EXPORT OccurHdlr AllocOccurHdlr(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out);
QX_EXPORT OccurHdlr AllocOccurHdlrImmediate(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out);
QX_EXPORT OccurHdlr AllocCountingOccurHdlr(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out);
QX_EXPORT MgErr BindOccurHdlr(OccurHdlr h, Occurrence occ, OccurHdlrProc proc, void* arg);
QX_EXPORT MgErr DeallocOccurHdlr(OccurHdlr h);

QX_EXPORT MgErr Occur(Occurrence occ);
QX_EXPORT MgErr OnOccurrence(OccurHdlr h, Bool32 ignorePrevious);
QX_EXPORT MgErr OnOccurrenceWithTimeout(OccurHdlr h, Bool32 ignorePrevious, int32 timeoutMs);
QX_EXPORT MgErr CancelOnOccur(OccurHdlr h);
QX_EXPORT MgErr OccurAtTime(Occurrence occ, uInt32 ms);
QX_EXPORT void OccurCancelTimed(Occurrence occ);
QX_EXPORT Bool32 HandlerTimedOut(OccurHdlr h);
QX_EXPORT Bool32 HandlerFiredOnArm(OccurHdlr h);
QX_EXPORT MgErr OccurHdlrFireNow(OccurHdlr h);

// Interrupt-safe firing: no lock, no allocation. The firing is recorded in
// the interrupt table and made at the next dispatch step of any thread.
QX_EXPORT MgErr InterruptSafeOccur(Occurrence occ);
QX_EXPORT MgErr OccurIfValid(Occurrence occ);
QX_EXPORT Bool32 IsOccurrence(Occurrence x);

QX_EXPORT MgErr OccurAliasThread(int32 index, int32 target);
QX_EXPORT MgErr OccurSetThreadNotifyProc(int32 index, OccurNotifyProc proc, void* arg);
QX_EXPORT Bool32 OccurThreadHasPending(int32 index);
QX_EXPORT void OccurRunPending(int32 index);
QX_EXPORT void OccurRunPendingHere(void);

} // extern "C"
