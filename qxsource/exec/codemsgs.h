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

// All of the above in order (the finish-load message only for a main data
// space). kMgErrNone when the data space can run; a VI whose code or layout
// is refused is left compile-bad and the error returned.
MgErr QXPrepareCodeDataSpace(QXDataSpaceHeader* ds, bool mainDS);

// Frees the code-proc table made for the data space (called when its
// execution fields are disposed); a shared or static table is left alone.
void QXReleaseCodeProcTable(QXDataSpaceHeader* ds);

extern "C" {
// Compiled code's note that it changed its data space (callback slot 745):
// bit 0 of both change bytes.
QX_CALLBACK void MarkDataSpaceChanged(QXDataSpaceHeader* ds) noexcept;
}
