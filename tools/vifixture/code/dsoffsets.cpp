// Source of the generated assembler offsets (dataspace_offsets.inc): compiled
// to assembly only, never linked. Each line "@@NAME VALUE@@" in the output
// becomes "#define NAME VALUE" (cmake/gen_offsets.cmake), so that .S files take
// the data-space header layout from the one struct the engine uses.

#include <cstddef>

#include "qxdata/dataspace.h"

#define QX_EMIT(sym, value) asm volatile("\n.ascii \"@@" #sym " %c0@@\"" : : "i"(value))
#define QX_FIELD(sym, field) QX_EMIT(sym, offsetof(QXDataSpaceHeader, field))

void QXEmitDataSpaceOffsets() {
    QX_FIELD(QX_DS_PROC_TABLE, procTable);
    QX_FIELD(QX_DS_TYPE_MAP, typeMap);
    QX_FIELD(QX_DS_HANDLE, dsHandle);
    QX_FIELD(QX_DS_VI, vi);
    QX_FIELD(QX_DS_NEXT_CLONE, nextClone);
    QX_FIELD(QX_DS_SIGNATURE, signature);
    QX_FIELD(QX_DS_CALLER_DS, callerDS);
    QX_FIELD(QX_DS_CODE_BLOCK, codeBlock);
    QX_FIELD(QX_DS_VI_ENTRY, viEntry);
    QX_FIELD(QX_DS_LINKED_DS, linkedDS);
    QX_FIELD(QX_DS_OLD_VERSION_WORD, oldVersionWord);
    QX_EMIT(QX_DS_HEADER_SIZE, sizeof(QXDataSpaceHeader));
    QX_EMIT(QX_CODE_PROC_SLOTS, kQXCodeProcSlots);
    QX_EMIT(QX_CODE_PROC_RUN, kQXCodeProcRun);
    QX_EMIT(QX_CODE_PROC_ENTRY, kQXCodeProcEntry);
    QX_EMIT(QX_CODE_PROC_INIT_CODE_PTRS, kQXCodeProcInitCodePtrs);
}
