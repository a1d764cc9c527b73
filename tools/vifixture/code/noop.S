/* Code of a VI that does nothing: its entry routine returns 0 at once. */
#include "qxdata/dataspace_offsets.inc"
#include "vicode.inc"

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_INIT_CODE_PTRS entry, site_install, reloc_entry

/* Entry routine, entered like clump code: data space in %ebp, element in %eax. */
entry:
    xor %eax, %eax
    ret

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_RELOC_BEGIN 1
    QX_RELOC (reloc_entry-4)
    QX_RELOC_END
    QX_PATCH_END
