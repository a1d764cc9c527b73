/* Code of a VI that adds the two numbers of its connector pane: I32 x
   (connector 0) and I32 y (connector 1) are controls, their I32 sum
   (connector 2) an indicator, at the first three data words of its data
   space. Its front-panel object table (three entries) and the connector list
   that names them (the layout's second connector list) follow the numbers,
   then its execution tables; InitCodePtrs fills both. Run at top level
   (entry routine) or as a subVI (start code, left through its VIEntry). */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define X (QX_DS_HEADER_SIZE + 0)
#define Y (QX_DS_HEADER_SIZE + 4)
#define SUM (QX_DS_HEADER_SIZE + 8)
#define FP_TABLE (QX_DS_HEADER_SIZE + 12)
#define FP_SIZE 60
#define CONN_LIST (FP_TABLE + 3 * FP_SIZE)
#define PANEL_SIZE (3 * FP_SIZE + 12)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 12 + PANEL_SIZE)
#include "vicode.inc"

/* Layout words (byte offsets): the front-panel object table's count and
   place, the block of object-number lists and the second connector list's
   count. */
#define LAY_FP_COUNT 24
#define LAY_FP_TD 32
#define LAY_LIST_TD 80
#define LAY_CONN_COUNT 112

/* Front-panel object entry fields (byte offsets). */
#define FPE_DATA 4
#define FPE_SIZE 8
#define FPE_CONN 12
#define FPE_FLAGS 16
#define FPE_COPY 20
#define FPE_CONTROL 21
#define FP_OUTPUT 2
#define COPY_4_BYTES 3

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

/* One front-panel object entry: index, data offset, connector, control. */
.macro FP_OBJECT index, data, conn, control
    lea (FP_TABLE + \index * FP_SIZE)(%eax), %ecx
    movl $\data, FPE_DATA(%ecx)
    movl $4, FPE_SIZE(%ecx)
    movl $\conn, FPE_CONN(%ecx)
    movl $(FP_OUTPUT * (1 - \control)), FPE_FLAGS(%ecx)
    movb $COPY_4_BYTES, FPE_COPY(%ecx)
    movb $\control, FPE_CONTROL(%ecx)
    movl $\index, (CONN_LIST + 4 * \index)(%eax)
.endm

/* InitCodePtrs(ds): as QX_VI_INIT_CODE_PTRS, and the panel tables. */
init_code_ptrs:
    QX_VI_INIT_CODE_PTRS_BEGIN entry, start, code_end, site_install, reloc_entry, reloc_base
    FP_OBJECT 0, X, 0, 1
    FP_OBJECT 1, Y, 1, 1
    FP_OBJECT 2, SUM, 2, 0
    movl $3, QX_LAY(LAY_FP_COUNT)(%eax)
    movl $FP_TABLE, QX_LAY(LAY_FP_TD)(%eax)
    movl $CONN_LIST, QX_LAY(LAY_LIST_TD)(%eax)
    movl $3, QX_LAY(LAY_CONN_COUNT)(%eax)
    QX_VI_INIT_CODE_PTRS_END

#include "addbody.inc"
