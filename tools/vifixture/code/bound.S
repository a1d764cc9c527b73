/* Code of a VI with one published indicator: it adds I32 x and I32 y into
   I32 sum and writes sum to its front-panel object (DCO 0, marked published:
   flags 0x81, as a control bound to a publishing URL is) through the
   compiled-code callback table, as an indicator terminal does. Its DCO table (one entry,
   its transfer-state record and transfer slot) lies in the data block after
   the three numbers (with room after them for a chart table and record that
   tests add); InitCodePtrs fills the entry and the layout words that name
   the table. The descriptor of sum lies TD_SUM bytes into the VI's type
   map (the fixture's data list fixes it; the test checks it). */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define X (QX_DS_HEADER_SIZE + 0)
#define Y (QX_DS_HEADER_SIZE + 4)
#define SUM (QX_DS_HEADER_SIZE + 8)
#define DCO (QX_DS_HEADER_SIZE + 12)
#define STATE (DCO + 60)
#define SLOT (STATE + 24)
#define PANEL_SIZE 144
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 12 + PANEL_SIZE)
#include "vicode.inc"

#define TD_SUM 28
#define LAY_DCO_COUNT 160
#define LAY_DCO_TABLE 164

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

/* InitCodePtrs(ds): as QX_VI_INIT_CODE_PTRS, and the DCO table. */
init_code_ptrs:
    QX_VI_INIT_CODE_PTRS_BEGIN entry, start, code_end, site_install, reloc_entry, reloc_base
    /* DCO 0: an I32 indicator. */
    movw $0, (DCO + 0)(%eax)
    movl $STATE, (DCO + 8)(%eax)
    movl $TD_SUM, (DCO + 12)(%eax)
    movl $4, (DCO + 16)(%eax)
    movl $SUM, (DCO + 24)(%eax)
    movl $SLOT, (DCO + 28)(%eax)
    movb $3, (DCO + 44)(%eax)
    movb $0x81, (DCO + 47)(%eax)
    movl $1, QX_LAY(LAY_DCO_COUNT)(%eax)
    movl $DCO, QX_LAY(LAY_DCO_TABLE)(%eax)
    QX_VI_INIT_CODE_PTRS_END

/* sum = x + y, written to the indicator; data space in %ebp, element in %esi. */
add_and_show:
    mov X(%ebp), %eax
    add Y(%ebp), %eax
    mov %eax, SUM(%ebp)
    pushl $0
    pushl %esi
    pushl $2
    lea SUM(%ebp), %ecx
    pushl %ecx
    pushl $0
    pushl %ebp
    QX_CALL site_write
    add $24, %esp
    push %ebp
    QX_CALL site_mark
    add $4, %esp
    ret

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    push %esi
    mov %eax, %esi
    call add_and_show
    mov %esi, %eax
    pop %esi
    QX_END_TOP_LEVEL

/* Start code (called as a subVI). */
start:
    push %esi
    mov %eax, %esi
    call add_and_show
    mov %esi, %eax
    pop %esi
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_write, QX_SLOT_WRITE_DCO_FROM_DATA_SPACE
    QX_CALL_SITE site_mark, QX_SLOT_MARK_DATA_SPACE_CHANGED
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 2
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC_END
    QX_PATCH_END
