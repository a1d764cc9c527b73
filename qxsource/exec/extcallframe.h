// The words the library call frame's usual path (extcallframe.S) reads, for
// the assembler and for the C++ side that checks them against the records
// (extcall.cpp) and serves the frame's other ways.
#pragma once

// Thread record: user data word, user value word.
#define QX_XC_TH_DATA 12
#define QX_XC_TH_VALUE 16
// Execution context: "ECTX", execution-system index, current element,
// parked element.
#define QX_XC_CTX_SIG 0x45435458
#define QX_XC_CTX_ES 8
#define QX_XC_CTX_CURRENT 16
#define QX_XC_CTX_PARKED 76
// Element: its data space, its stage.
#define QX_XC_QE_DS 8
#define QX_XC_QE_STAGE 39
// Data space: the abort-callback table.
#define QX_XC_DS_ABORT_CALLBACKS 256
// The unit's reset control word.
#define QX_XC_FP_RESET 0x37F

#ifndef __ASSEMBLER__
#include "qxsource/exec/extcall.h"

extern "C" {
// Whether calls run under the fault guard ("extFuncCatching").
extern bool gQXExtCallCatching;
// The whole frame, for every call the usual path does not take (arguments
// refused, no context, an element the context does not run, the loop's mode
// to switch, catching off).
QX_CALLBACK int32 QXExtCallFrameAll(ExtFuncProc proc, QXDataSpaceHeader* ds, int32 qeOffset) noexcept;
// The usual path's rare steps after the call: the element's abort callback
// cleared; the unit reset; the result when the call ended by a fault or an
// exception (end, else 0) or the context no longer runs the element.
__attribute__((regparm(1))) void QXExtCallClearAbort(QE* qe) noexcept;
void QXExtCallResetUnit() noexcept;
__attribute__((regparm(3))) int32 QXExtCallResult(ExecContext* c, QE* qe, int end) noexcept;
}
#endif
