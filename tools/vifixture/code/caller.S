/* Code of a VI that calls one subVI: the linker stores the subVI's data space
   in the first data word of this data space; the code enters the subVI's
   VIEntry by a patched relative call and leaves it through a routine address
   loaded with a patched move (the two forms of call site). */
#include "qxdata/dataspace_offsets.inc"
#include "vicode.inc"

#define SUB_DS (QX_DS_HEADER_SIZE + 0)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_INIT_CODE_PTRS entry, site_install, reloc_entry

/* Entry routine: data space in %ebp, element in %eax. */
entry:
    push %ebx
    push %esi
    mov %eax, %ebx                  /* the calling element */
    mov SUB_DS(%ebp), %esi          /* the subVI's data space */
    lea QX_DS_VI_ENTRY(%esi), %esi  /* its VIEntry */
    push %esi
    push %ebx
    QX_CALL site_enter              /* SubroutineEntrance(callerQE, entry) */
    add $8, %esp
    push %esi
    .byte 0xBA                      /* mov $SubroutineExit, %edx */
site_exit:
    .long 0
    call *%edx                      /* SubroutineExit(entry) */
    add $4, %esp
    pop %esi
    pop %ebx
    xor %eax, %eax
    ret

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_enter, QX_SLOT_SUBROUTINE_ENTRANCE
    QX_CALL_SITE site_exit, QX_SLOT_SUBROUTINE_EXIT
    QX_RELOC_BEGIN 1
    QX_RELOC (reloc_entry-4)
    QX_RELOC_END
    QX_PATCH_END
