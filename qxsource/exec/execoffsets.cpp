// Source of the generated assembler offsets of the execution records
// (qxexec/exec_offsets.inc): compiled to assembly only, never linked. Each
// "@@NAME VALUE@@" becomes "#define NAME VALUE".

#include <cstddef>

#include "qxsource/base/errcluster.h"
#include "qxsource/exec/eventrec.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/relaunch.h"

// Turns record layouts into text markers in the assembler output, so that assembler code can use
// the same numbers as the C++ structs. One macro writes a marker for a constant, the other feeds
// it a field offset, and the function lists the symbols record by record, from queue elements and
// contexts to events and profiling. Nothing is computed at run time: the compiler settles each
// value, so the numbers hold for the target and flags it is run with. Renaming a listed field
// stops the build here.
#define QX_EMIT(sym, value) asm volatile("\n.ascii \"@@" #sym " %c0@@\"" : : "i"(value))
// The i constraint accepts only constants, and %c0 prints them bare, 12 instead of $12. This macro
// expands sym before QX_EMIT turns it into a string, so a symbol already defined as a macro, as
// after including the generated file, would appear as its number and lose its name.
#define QX_OFF(sym, type, field) QX_EMIT(sym, offsetof(type, field))

// Asm statements with operands belong inside a function. External linkage makes the compiler emit
// the body; an unused static function could be dropped, and the markers with it.
void QXEmitExecOffsets() {
    QX_OFF(QX_QE_NEXT, QE, next);
    QX_OFF(QX_QE_CALL_RECORD, QE, callRecord);
    QX_OFF(QX_QE_DS, QE, ds);
    QX_OFF(QX_QE_CODE, QE, codeAddr);
    QX_OFF(QX_QE_CTX, QE, ctx);
    QX_OFF(QX_QE_FIRE_COUNT, QE, fireCount);
    QX_OFF(QX_QE_STATE, QE, state);
    QX_OFF(QX_QE_ABORT, QE, abortMark);
    QX_OFF(QX_QE_STAGE, QE, stage);
    QX_OFF(QX_QE_INDEX, QE, index);
    QX_OFF(QX_QE_WORD, QE, codeWord);
    QX_EMIT(QX_QE_SIZE, sizeof(QE));
    QX_OFF(QX_CTX_CURRENT, ExecContext, current);
    QX_OFF(QX_CTX_INLINE_CALLER, ExecContext, inlineCaller);
    QX_OFF(QX_CTX_TIME_SLICE, ExecContext, timeSlice);
    QX_OFF(QX_CTX_ES_INDEX, ExecContext, esIndex);
    QX_OFF(QX_CTX_PRIORITY, ExecContext, priority);
    QX_OFF(QX_VE_OWNER, VIEntry, owner);
    // Relative to the VIEntry, so 16; QX_DS_ENTRY_QE gives the same element from the start of the
    // data space.
    QX_OFF(QX_VE_ENTRY_QE, VIEntry, entryQE);
    QX_OFF(QX_VE_SIG, VIEntry, sig);
    QX_OFF(QX_CR_CALLEE, QXCallRecord, callee);
    QX_OFF(QX_CR_FLAGS, QXCallRecord, callFlags);
    QX_OFF(QX_PT_FLAGS, ParamTable, flags);
    QX_OFF(QX_PT_COUNT, ParamTable, count);
    QX_OFF(QX_PT_SIG, ParamTable, sig);
    QX_OFF(QX_PT_CALL, ParamTable, call);
    // Entry n starts at 28 + 8 * n, so entry 3 is at 52. The 8-byte stride gets no symbol here.
    QX_OFF(QX_PT_ENTRIES, ParamTable, entries);
    // Printed in decimal, as 1111577680.
    QX_EMIT(QX_PT_SIGNATURE, kParamTableSig);
    QX_OFF(QX_PCR_REFNUM, ParamCallRecord, refnum);
    QX_OFF(QX_PCR_RESULT, ParamCallRecord, result);
    // The header holds only reserved bytes here, so each offset is the area's start plus the
    // field's place in the overlaid struct.
    QX_EMIT(QX_DS_ENTRY, offsetof(QXDataSpaceHeader, viEntry) + offsetof(DSExecA, entry));
    // With viEntry at 80 this is 80 + 72 = 152. That lies beyond the 32 bytes of viEntry, in
    // execArea, and is right only while the two areas stay adjacent, as execrecords.h asserts.
    QX_EMIT(QX_DS_ELEMENT1, offsetof(QXDataSpaceHeader, viEntry) + offsetof(DSExecA, element1));
    QX_EMIT(QX_DS_ENTRY_QE, offsetof(QXDataSpaceHeader, viEntry) + offsetof(VIEntry, entryQE));
    QX_EMIT(QX_DS_ELEM_TABLE, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, elemTable));
    QX_EMIT(QX_DS_START_CODE, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, startCode));
    QX_EMIT(QX_DS_CODE_BASE, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, codeBase));
    QX_EMIT(QX_DS_PARAMS, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, params));
    QX_EMIT(QX_DS_CODE_SIZE, offsetof(QXDataSpaceHeader, execArea3) + offsetof(DSExecC, codeSize));
    QX_EMIT(QX_DS_LAYOUT_OFFSET, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, layoutOffset));
    QX_EMIT(QX_LAYOUT_SIZE, sizeof(DSLayout));
    // The kLay constants are word indexes; times 4 they become byte offsets, here 12 * 4 = 48.
    QX_EMIT(QX_LAY_PARAM_COUNT, kLayParamCount * 4);
    QX_EMIT(QX_LAY_PARAM_TD, kLayParamTD * 4);
    QX_EMIT(QX_LAY_START, kLayStart * 4);
    QX_EMIT(QX_LAY_RESUME, kLayResume * 4);
    QX_EMIT(QX_LAY_RETRY, kLayRetry * 4);
    QX_EMIT(QX_CR_SIZE, sizeof(QXCallRecord));
    QX_EMIT(QX_CALL_IN_PROGRESS, kCallInProgress);
    // Also a slot index made into bytes: slot 16 is at 64.
    QX_EMIT(QX_CP_ENTRY, kCPEntry * 4);
    QX_EMIT(QX_CP_RUN, kCPRun * 4);
    QX_OFF(QX_NR_NODE, QXNodeRecord, node);
    QX_OFF(QX_NR_RESUME, QXNodeRecord, resumeOff);
    QX_OFF(QX_NR_ERROR, QXNodeRecord, error);
    QX_OFF(QX_NR_ABORT, QXNodeRecord, abortOff);
    QX_OFF(QX_NR_FIRST_SIGNAL, QXNodeRecord, firstSignal);
    QX_OFF(QX_NR_SIGNAL_COUNT, QXNodeRecord, signalCount);
    QX_OFF(QX_NR_WIRE_FLAGS, QXNodeRecord, wireFlags);
    QX_EMIT(QX_NR_SIZE, sizeof(QXNodeRecord));
    // Event records: the header after the record's first word (its virtual
    // table), the registration record and its entries, the case-table entry
    // and the event-structure words the routines read.
    QX_EMIT(QX_EV_HEADER, kQXEventHeaderOffset);
    // Counted from the start of the event record, not from its header, so code must not add
    // QX_EV_HEADER again.
    QX_EMIT(QX_EV_SOURCE, kQXEventHeaderOffset + offsetof(QXEventHeader, m_eSource));
    QX_EMIT(QX_EV_TYPE, kQXEventHeaderOffset + offsetof(QXEventHeader, m_eType));
    QX_EMIT(QX_EV_TIME, kQXEventHeaderOffset + offsetof(QXEventHeader, time));
    QX_EMIT(QX_EV_REF, kQXEventHeaderOffset + offsetof(QXEventHeader, m_ref));
    QX_EMIT(QX_EV_FLAGS, kQXEventHeaderOffset + offsetof(QXEventHeader, m_flags));
    QX_OFF(QX_REG_QUEUE, QXRegRecord, queue);
    QX_OFF(QX_REG_OWNER, QXRegRecord, owner);
    QX_OFF(QX_REG_COUNT, QXRegRecord, count);
    QX_OFF(QX_REG_ENTRIES, QXRegRecord, entries);
    // Entry i starts at 12 + 48 * i; the callback word of entry 2 is at 12 + 96 + 28 = 136.
    QX_EMIT(QX_REG_ENTRY_SIZE, sizeof(QXRegEntry));
    QX_OFF(QX_RE_TYPE, QXRegEntry, eventType);
    QX_OFF(QX_RE_SOURCE, QXRegEntry, source);
    QX_OFF(QX_RE_KIND, QXRegEntry, kind);
    QX_OFF(QX_RE_OPTIONS, QXRegEntry, options);
    QX_OFF(QX_RE_REFTYPE, QXRegEntry, refType);
    QX_OFF(QX_RE_VALUE, QXRegEntry, value);
    QX_OFF(QX_RE_PENDING, QXRegEntry, pending);
    QX_OFF(QX_RE_CALLBACK, QXRegEntry, callbackVI);
    QX_OFF(QX_RE_UPTYPE, QXRegEntry, upType);
    QX_OFF(QX_RE_UPVALUE, QXRegEntry, upValue);
    // Case offsets count from the entry, and the table's int32 count comes first: the source of
    // entry 1 is at 4 + 36 + 12 = 52.
    QX_EMIT(QX_CASE_SIZE, sizeof(QXEventCase));
    QX_OFF(QX_CASE_RESULT, QXEventCase, result);
    QX_OFF(QX_CASE_SOURCE, QXEventCase, source);
    QX_OFF(QX_CASE_TYPE, QXEventCase, type);
    QX_OFF(QX_CASE_FLAGS, QXEventCase, flags);
    QX_OFF(QX_CASE_DDO, QXEventCase, ddo);
    QX_OFF(QX_CASE_REG, QXEventCase, registration);
    QX_OFF(QX_ESI_OCCUR, QXEventStructInfo, occurrence);
    QX_OFF(QX_ESI_CASES, QXEventStructInfo, caseTable);
    QX_OFF(QX_ESI_DONE, QXEventStructInfo, done);
    QX_OFF(QX_ESI_DONE_ARG, QXEventStructInfo, doneArg);
    QX_OFF(QX_RD_DONE, RelaunchData, done);
    QX_OFF(QX_RD_OCCURRENCE, RelaunchData, occurrence);
    QX_OFF(QX_RD_HANDLER, RelaunchData, handler);
    QX_OFF(QX_RD_QE, RelaunchData, qe);
    QX_OFF(QX_RD_NO_DATA, RelaunchData, noData);
    QX_OFF(QX_RD_GONE, RelaunchData, gone);
    QX_OFF(QX_RD_REFNUM_LIST, RelaunchData, refnumList);
    QX_OFF(QX_RD_REFNUM, RelaunchData, refnum);
    QX_OFF(QX_RD_BUFFER, RelaunchData, buffer);
    QX_OFF(QX_RD_COPY, RelaunchData, copy);
    QX_OFF(QX_RD_PENDING, RelaunchData, pending);
    QX_OFF(QX_RD_MUTEX, RelaunchData, mutex);
    QX_OFF(QX_RD_SEQUENCE, RelaunchData, sequence);
    QX_EMIT(QX_RD_SIZE, sizeof(RelaunchData));
    // The records of the watching tools and the diagram primitives.
    QX_EMIT(QX_EC_STATUS, kErrClusterStatus);
    // The error cluster is described by constants, not a struct, so these lines follow changes to
    // the constants alone.
    QX_EMIT(QX_EC_CODE, kErrClusterCode);
    QX_EMIT(QX_EC_SOURCE, kErrClusterSource);
    QX_EMIT(QX_EC_SIZE, kErrClusterSize);
    QX_OFF(QX_PSB_COUNT, ProfStatsBlock, count);
    QX_EMIT(QX_PSB_SIZE, sizeof(ProfStatsBlock));
    QX_OFF(QX_PN_BLOCK, ProfNode, block);
    QX_OFF(QX_PN_CALLEE, ProfNode, callee);
    QX_OFF(QX_PN_NEXT, ProfNode, next);
    QX_OFF(QX_PN_WORD, ProfNode, nodeWord);
    QX_OFF(QX_PN_BYREF, ProfNode, byRef);
    QX_EMIT(QX_PN_SIZE, sizeof(ProfNode));
    QX_OFF(QX_PTI_TIMER, ProfTransferItem, timer);
    QX_OFF(QX_PTI_TOTAL, ProfTransferItem, total);
    QX_OFF(QX_PTI_CALLS, ProfTransferItem, calls);
    QX_OFF(QX_PTI_SIZES, ProfTransferItem, sizes);
    QX_OFF(QX_PTI_NEXT, ProfTransferItem, next);
    QX_EMIT(QX_PTI_SIZE, sizeof(ProfTransferItem));
}
