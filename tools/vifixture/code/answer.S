/* Code of a VI that answers the Boolean held in the first data byte of its
   data space: called for a caller from outside (a proxy caller enters it
   with the caller's data space, its own, the caller's parameter table and
   the context on the stack) it writes that byte to the value of terminal 0
   of the parameter table; at top level there is no table and it only ends.
   Its execution tables follow the Boolean and three bytes of padding. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 4)
#include "vicode.inc"

#define ANSWER (QX_DS_HEADER_SIZE + 0)
#define ARG_PARAMS 12

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine: data space in %ebp, element in %eax. */
entry:
    mov ARG_PARAMS(%esp), %ecx      /* the caller's parameter table, or 0 */
    test %ecx, %ecx
    jz 1f
    cmpl $QX_PT_SIGNATURE, QX_PT_SIG(%ecx)
    jne 1f
    cmpl $0, QX_PT_COUNT(%ecx)
    jle 1f
    mov QX_PT_ENTRIES(%ecx), %edx   /* terminal 0's value */
    test %edx, %edx
    jz 1f
    movzbl ANSWER(%ebp), %ecx
    movb %cl, (%edx)
1:  QX_END_TOP_LEVEL

/* Start code (called as a subVI): nothing to answer. */
start:
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 2
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC_END
    QX_PATCH_END
