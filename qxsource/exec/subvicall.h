// The words the subVI entrance's and exit's usual paths (subvicall.S) read,
// for the assembler and for the C++ side that checks them against the
// records (subvicall.cpp) and takes every other case.
#pragma once

// Element: call record, data space, context, caller's context, state, abort
// mark.
#define QX_SV_QE_CALL 4
#define QX_SV_QE_DS 8
#define QX_SV_QE_CTX 24
#define QX_SV_QE_CALLER_CTX 28
#define QX_SV_QE_STATE 37
#define QX_SV_QE_ABORT 38
// Entry record: waiting callers, owner, entry element, run queue of the call,
// signature "VENT".
#define QX_SV_VE_WAITING 8
#define QX_SV_VE_OWNER 12
#define QX_SV_VE_QE 16
#define QX_SV_VE_RUN_QUEUE 64
#define QX_SV_VE_SIG 68
#define QX_SV_VE_SIG_VALUE 0x56454E54
// Queue of waiting callers: signature "EXEQ", count.
#define QX_SV_WQ_SIG 0
#define QX_SV_WQ_SIG_VALUE 0x45584551
#define QX_SV_WQ_COUNT 8
// Execution context: run queue, execution-system index, current element,
// tool flags, priority.
#define QX_SV_CTX_PREQ 4
#define QX_SV_CTX_ES 8
#define QX_SV_CTX_CURRENT 16
#define QX_SV_CTX_TRACE 40
#define QX_SV_CTX_PRIORITY 44
// Call record: callee, flags; the in-progress mark.
#define QX_SV_CR_CALLEE 0
#define QX_SV_CR_FLAGS 4
#define QX_SV_CALL_IN_PROGRESS 0x800000
// Data space: the VI, its priority, the caller's data space, the cached
// execution system, the generation, the execution-system choice, the entered
// byte, the call's flags byte, the inside-call byte (the node-debugging
// option beside it), the debug bits, the entry's bias and busy bytes.
#define QX_SV_DS_VI 12
#define QX_SV_DS_PRIORITY 35
#define QX_SV_DS_CALLER_DS 56
#define QX_SV_DS_CACHED_ES 200
#define QX_SV_DS_GENERATION 204
#define QX_SV_DS_ES_CHOICE 212
#define QX_SV_DS_ENTERED 214
#define QX_SV_DS_CALL_HAS_FLAGS 215
#define QX_SV_DS_INSIDE_CALL 227
#define QX_SV_DS_NODE_DEBUG 228
#define QX_SV_DS_DEBUG_BITS 231
#define QX_SV_DS_BIAS 322
#define QX_SV_DS_BUSY 323
// Bias byte values: revoking, revoked.
#define QX_SV_BIAS_REVOKING 254
#define QX_SV_BIAS_REVOKED 255
// The element state of an idle entry element.
#define QX_SV_QE_IDLE 0

#ifndef __ASSEMBLER__
#include "qxexport.h"
#include "qxsource/exec/execrecords.h"

extern "C" {
// The element a subVI's entrance or exit just made this thread's current
// element (the clump loop's hand-back mark), and the thread's bias token.
extern __thread QE* tQXHandedBack;
extern __thread uInt8 tQXBiasToken;

// The entrance's other ways, each entered with the entrance's own stack (the
// caller's arguments and return address as they came), each realigning for
// itself:
//   QXVIEntranceAll     every case, from the start (a bad entry, no
//                       context, tracing, an abort);
//   QXVIEntranceSlow    the checks passed, the entry not taken by the
//                       biased or the shared claim;
//   QXVIEntranceBackOff the biased claim found the bias revoked after it set
//                       the busy byte (it backs off, then claims again);
//   QXVIEntrancePlace   the entry claimed and marked, the callee placed
//                       elsewhere or the debugger to hear of the call.
QX_CALLBACK int32 QXVIEntranceAll(QE* callerQE, VIEntry* entry) noexcept;
QX_CALLBACK int32 QXVIEntranceSlow(QE* callerQE, VIEntry* entry) noexcept;
QX_CALLBACK int32 QXVIEntranceBackOff(QE* callerQE, VIEntry* entry) noexcept;
QX_CALLBACK int32 QXVIEntrancePlace(QE* callerQE, VIEntry* entry) noexcept;
// The exit's other ways, likewise; those with three arguments take them in
// registers (the entry, the entry element's context, the caller):
//   QXVIExitAll            every case, from the start (a bad entry, no
//                          context, tracing, no caller, callers waiting);
//   QXVIExitNotedBiased    the entry of a biased call settled, a note of the
//                          call's end to make before it is freed;
//   QXVIExitNotedShared    the same for a call of the shared protocol;
//   QXVIExitRevoked        a biased call freed the entry and found the bias
//                          being revoked;
//   QXVIExitContinue       the entry freed (shared protocol), the caller's
//                          mark cleared, the caller not the context's own;
//   QXVIExitContinueBiased the same for a biased call;
//   QXVIExitServe          the entry freed (shared protocol), the caller
//                          continued here, callers queued meanwhile.
QX_CALLBACK uInt32 QXVIExitAll(VIEntry* entry) noexcept;
QX_CALLBACK __attribute__((regparm(3))) uInt32 QXVIExitNotedBiased(VIEntry* e, ExecContext* c, QE* caller) noexcept;
QX_CALLBACK __attribute__((regparm(3))) uInt32 QXVIExitNotedShared(VIEntry* e, ExecContext* c, QE* caller) noexcept;
QX_CALLBACK __attribute__((regparm(3))) uInt32 QXVIExitRevoked(VIEntry* e, ExecContext* c, QE* caller) noexcept;
QX_CALLBACK __attribute__((regparm(3))) uInt32 QXVIExitContinue(VIEntry* e, ExecContext* c, QE* caller) noexcept;
QX_CALLBACK __attribute__((regparm(3))) uInt32 QXVIExitContinueBiased(VIEntry* e, ExecContext* c, QE* caller) noexcept;
QX_CALLBACK __attribute__((regparm(3))) uInt32 QXVIExitServe(VIEntry* e, ExecContext* c, QE* caller) noexcept;
}
#endif
