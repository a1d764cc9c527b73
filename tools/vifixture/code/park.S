/* Code of a VI whose run does not end: its entry routine gives up the thread
   without going on to the element's continuation, so the VI stays running
   (a server VI waiting for work) until it is aborted or the engine stops.
   Its execution tables are its only data. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES QX_DS_HEADER_SIZE
#include "vicode.inc"

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine: data space in %ebp, element in %eax; nothing follows. */
entry:
    xor %eax, %eax
    ret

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
