/* Code of a VI that adds two numbers: I32 x at the first data byte of its data
   space, I32 y after it, the I32 sum after that; marks the data space changed. */
#include "qxdata/dataspace_offsets.inc"
#include "vicode.inc"

#define X (QX_DS_HEADER_SIZE + 0)
#define Y (QX_DS_HEADER_SIZE + 4)
#define SUM (QX_DS_HEADER_SIZE + 8)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_INIT_CODE_PTRS entry, site_install, reloc_entry

/* Entry routine: data space in %ebp, element in %eax. */
entry:
    mov X(%ebp), %eax
    add Y(%ebp), %eax
    mov %eax, SUM(%ebp)
    push %ebp
    QX_CALL site_mark               /* MarkDataSpaceChanged(ds) */
    add $4, %esp
    xor %eax, %eax
    ret

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_mark, QX_SLOT_MARK_DATA_SPACE_CHANGED
    QX_RELOC_BEGIN 1
    QX_RELOC (reloc_entry-4)
    QX_RELOC_END
    QX_PATCH_END
