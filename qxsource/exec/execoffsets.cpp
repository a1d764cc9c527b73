// Source of the generated assembler offsets of the execution records
// (qxexec/exec_offsets.inc): compiled to assembly only, never linked. Each
// "@@NAME VALUE@@" becomes "#define NAME VALUE".

#include <cstddef>

#include "qxsource/exec/execrecords.h"

#define QX_EMIT(sym, value) asm volatile("\n.ascii \"@@" #sym " %c0@@\"" : : "i"(value))
#define QX_OFF(sym, type, field) QX_EMIT(sym, offsetof(type, field))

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
    QX_OFF(QX_VE_ENTRY_QE, VIEntry, entryQE);
    QX_OFF(QX_VE_SIG, VIEntry, sig);
    QX_OFF(QX_CR_CALLEE, QXCallRecord, callee);
    QX_OFF(QX_CR_FLAGS, QXCallRecord, callFlags);
    QX_OFF(QX_PT_FLAGS, ParamTable, flags);
    QX_OFF(QX_PT_ENTRIES, ParamTable, entries);
    QX_EMIT(QX_DS_ENTRY, offsetof(QXDataSpaceHeader, viEntry) + offsetof(DSExecA, entry));
    QX_EMIT(QX_DS_ELEMENT1, offsetof(QXDataSpaceHeader, viEntry) + offsetof(DSExecA, element1));
    QX_EMIT(QX_DS_ENTRY_QE, offsetof(QXDataSpaceHeader, viEntry) + offsetof(VIEntry, entryQE));
    QX_EMIT(QX_DS_ELEM_TABLE, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, elemTable));
    QX_EMIT(QX_DS_START_CODE, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, startCode));
    QX_EMIT(QX_DS_CODE_BASE, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, codeBase));
    QX_EMIT(QX_DS_PARAMS, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, params));
    QX_EMIT(QX_DS_CODE_SIZE, offsetof(QXDataSpaceHeader, execArea3) + offsetof(DSExecC, codeSize));
    QX_EMIT(QX_DS_LAYOUT_OFFSET, offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, layoutOffset));
    QX_EMIT(QX_LAYOUT_SIZE, sizeof(DSLayout));
    QX_EMIT(QX_LAY_PARAM_COUNT, kLayParamCount * 4);
    QX_EMIT(QX_LAY_PARAM_TD, kLayParamTD * 4);
    QX_EMIT(QX_LAY_START, kLayStart * 4);
    QX_EMIT(QX_LAY_RESUME, kLayResume * 4);
    QX_EMIT(QX_LAY_RETRY, kLayRetry * 4);
    QX_EMIT(QX_CR_SIZE, sizeof(QXCallRecord));
    QX_EMIT(QX_CALL_IN_PROGRESS, kCallInProgress);
    QX_EMIT(QX_CP_ENTRY, kCPEntry * 4);
    QX_EMIT(QX_CP_RUN, kCPRun * 4);
}
