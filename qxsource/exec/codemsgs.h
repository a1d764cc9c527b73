// The engine's code messages that prepare a new data space for its compiled
// code: the code-proc table filled by the code's own InitCodePtrs, the
// data space's execution settings (with the layout set-up of slot 5), the
// data-space initialisation and finish-load messages.
//
//     QXPrepareCodeDataSpace(ds, true);   // a VI's main data space after load
//     QXPrepareCodeDataSpace(clone, false); // a clone of a reentrant VI
//
// Every new data space of a VI with bound code goes through this once: at
// load (the code binder, after the code block is prepared) and when a
// parallel data space is made. Main thread (the loader's thread).
#pragma once

#include "qxapi/occur.h"
#include "qxexport.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// Fills the data space's code-proc table: a compile-bad VI gets its table
// cleared; a proxy caller the static table; a VI (kinds 1, 2, 4, 6, 7) a
// table of its own when it has none, filled by the code's InitCodePtrs.
// 2 compile-bad, 1 no table or no InitCodePtrs, else the routine's result.
uInt32 CodeInitCodePtrsMsg(QXDataSpaceHeader* ds);
// Priority and execution-system choice from the VI, then slot 5 (for the
// default procedures the layout set-up); the slot's non-zero result.
MgErr SetupDSExec(QXDataSpaceHeader* ds);
uInt32 CodeInitDSMsg(QXDataSpaceHeader* ds);
uInt32 CodeFinishLoadMsg(QXDataSpaceHeader* ds);
// CodeDisposeDSMsg: slot 4 when the data space's code was initialised.
uInt32 CodeDisposeDSMsg(QXDataSpaceHeader* ds);

// All of the above in order (for a main data space the VI's front-panel
// heap is then attached and the finish-load message sent). kMgErrNone when
// the data space can run; a VI whose code or layout is refused is left
// compile-bad and the error returned.
MgErr QXPrepareCodeDataSpace(QXDataSpaceHeader* ds, bool mainDS);

// Frees the code-proc table made for the data space (called when its
// execution fields are disposed); a shared or static table is left alone.
void QXReleaseCodeProcTable(QXDataSpaceHeader* ds);

// The messages into the code-proc table for one front-panel object n:
// the auxiliary procedure (slot 11, with a and b), the panel object's value
// into the data space (slot 14) and the data space's value into the panel
// object (slot 15). 2 for a compile-bad VI, 1 when the slot is empty, else
// the procedure's result.
uInt32 CodeAuxMsg(QXDataSpaceHeader* ds, int32 a, int32 b);
uInt32 CodeDCOToDSMsg(QXDataSpaceHeader* ds, int32 n, void* value);
uInt32 CodeDSToDCOMsg(QXDataSpaceHeader* ds, int32 n, void* value);
// Copies a value of front-panel object n with the copy procedure the object
// carries: its MgErr; 1 for an object or index out of range (reported).
MgErr CopyDCOValue(QXDataSpaceHeader* ds, int32 n, void* from, void* to);

extern "C" {
// Compiled code's note that it changed its data space (callback slot 745):
// bit 0 of both change bytes.
QX_CALLBACK void MarkDataSpaceChanged(QXDataSpaceHeader* ds) noexcept;
// Compiled code found itself in a state it cannot leave (slot 450): a fatal
// report with the VI's name and the code's line. Does not return.
[[noreturn]] QX_CALLBACK void ReportGeneratedCodeFailure(QXDataSpaceHeader* ds, int32 line) noexcept;
// A call of a subVI hook (slot 456): nothing is hooked on this target, and
// a reentrant VI is not even asked.
QX_CALLBACK void NoteVIHookCall(VIRec* vi) noexcept;
// Wait nodes put their element to sleep on an occurrence handler (slots 483
// and 484): the element is logged as scheduled and stopped, then the handler
// is armed, with a time-out (ms) or plainly; the plain form also times the
// occurrence, when one is given, to fire at the MilliSecs time `when`.
QX_CALLBACK MgErr WaitOnOccurrenceTimeout(OccurHdlr handler, int32 ignorePrevious, int32 timeoutMs, QE* qe) noexcept;
QX_CALLBACK MgErr WaitOnOccurrence(OccurHdlr handler, int32 ignorePrevious, Occurrence occ, uInt32 when,
                                   QE* qe) noexcept;
// Advice that external code may give before a pause; nothing to do here.
QX_EXPORT int32 JustInTimeAdvice(int32 a, int32 b, int32 c);
}
