/* Code of a VI that reaches run-time routines in the three ways compiled code
   does: a patched relative call, a routine address loaded by a patched move
   into a register, and the callback table whose address the engine stores in
   the CodeEnd trailer, read through an absolute address that the relocation
   block fixes. Each routine gets the data space and answers a number; the
   entry routine stores their sum as the I32 after the data-space header. */
#include "qxdata/dataspace_offsets.inc"
#include "vicode.inc"

#define QX_SLOT_BIND_CALL 466   /* reached by a relative call */
#define QX_SLOT_BIND_MOVE 467   /* reached through a patched move */
#define QX_SLOT_BIND_TABLE 468  /* reached through the table in CodeEnd */
#define SUM (QX_DS_HEADER_SIZE + 0)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_INIT_CODE_PTRS entry, site_install, reloc_entry

/* Entry routine: data space in %ebp, element in %eax. */
entry:
    push %ebx
    push %ebp
    QX_CALL site_call               /* routine 466 (ds) */
    add $4, %esp
    mov %eax, %ebx
    push %ebp
    .byte 0xB9                      /* mov $routine 467, %ecx */
site_move:
    .long 0
    call *%ecx
    add $4, %esp
    add %eax, %ebx
    .byte 0xA1                      /* mov table_word, %eax: the table's address */
reloc_table:
    .long table_word - qx_code_block
    push %ebp
    call *(QX_SLOT_BIND_TABLE * 4)(%eax)
    add $4, %esp
    add %eax, %ebx
    mov %ebx, SUM(%ebp)
    pop %ebx
    xor %eax, %eax
    ret

    QX_CODE_END code_end
    .set table_word, code_end + 8   /* the trailer's callback-table word */
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_call, QX_SLOT_BIND_CALL
    QX_CALL_SITE site_move, QX_SLOT_BIND_MOVE
    QX_RELOC_BEGIN 2
    QX_RELOC (reloc_entry-4)
    QX_RELOC reloc_table
    QX_RELOC_END
    QX_PATCH_END
