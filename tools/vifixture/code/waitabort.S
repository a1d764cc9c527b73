/* Code of a VI whose run waits until it is aborted: its entry routine marks
   its element waiting and gives up the thread, as a clump that waits for an
   occurrence does, so the run goes on without holding a thread. A reset
   requeues an element that waits while its abort mark is set; the run
   procedure, to which the element goes back, then ends the run as aborted.
   An element already marked when the routine is entered does not wait.
   Its execution tables are its only data. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES QX_DS_HEADER_SIZE
#include "vicode.inc"

/* The element state of a clump that waits (marked waiting). */
#define QX_QE_STATE_WAITING 2

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine: data space in %ebp, element in %eax. */
entry:
    cmpb $0, QX_QE_ABORT(%eax)
    jne 1f
    movb $QX_QE_STATE_WAITING, QX_QE_STATE(%eax)
    xor %eax, %eax
    ret
1:  QX_END_TOP_LEVEL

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
