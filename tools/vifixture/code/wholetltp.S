/* Code of wholetltp.vi: publishes a number over a publishing refnum and reads
   it back from the server: open the URL for reading and writing, write the
   value (acknowledged by the server), read with "wait for updated data" so
   that only a value the server sent counts, close. 'status' is 0 or the
   first error (56: an operation timed out); the refnum is closed whenever it
   was made.

   Connector pane: String url, I32 value (controls), I32 value read, I32
   status (indicators). Data, after the header, in this order: */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define URL (QX_DS_HEADER_SIZE + 0)
#define VALUE (QX_DS_HEADER_SIZE + 4)
#define VALUE_READ (QX_DS_HEADER_SIZE + 8)
#define STATUS (QX_DS_HEADER_SIZE + 12)
#define REF (QX_DS_HEADER_SIZE + 16)
/* + 20 .. + 92: the words of tlref.inc, then the panel. */
#define FP_TABLE (QX_DS_HEADER_SIZE + 92)
#define FP_COUNT 4
/* The panel, then the execution tables (vicode.inc). */
#include "wholepanel.inc"
/* The access flags of the open mode below, in every call's block. */
#define TL_IO_FLAGS 0x07
#include "tlref.inc"

/* Open mode 2: read and write. */
#define OPEN_READ_WRITE 2

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS_BEGIN entry, start, code_end, site_install, reloc_entry, reloc_base
    FP_OBJECT 0, URL, 4, COPY_STRING, 1
    FP_OBJECT 1, VALUE, 4, COPY_I32, 1
    FP_OBJECT 2, VALUE_READ, 4, COPY_I32, 0
    FP_OBJECT 3, STATUS, 4, COPY_I32, 0
    FP_LAYOUT
    QX_VI_INIT_CODE_PTRS_END

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    TL_TOP_ENTRY start, reloc_hand, site_schedule
    TL_BEGIN 0
    movl $0, VALUE_READ(%ebp)
    jmp do_open

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    TL_BEGIN 1
    movl $0, VALUE_READ(%ebp)

do_open:
    TL_OPEN OPEN_READ_WRITE, after_open, reloc_open, site_open
after_open:
    TL_NOTE_OUTCOME
    cmpl $0, STATUS(%ebp)
    jne do_close

    lea VALUE(%ebp), %edx
    TL_WRITE after_write, reloc_write, site_write
after_write:
    TL_NOTE_OUTCOME
    cmpl $0, STATUS(%ebp)
    jne do_close

    lea VALUE_READ(%ebp), %edx
    TL_READ 1, after_read, reloc_read, site_read
after_read:
    TL_NOTE_OUTCOME

do_close:
    cmpl $0, REF(%ebp)
    je done
    TL_CLOSE after_close, reloc_close, site_close
after_close:
    TL_NOTE_OUTCOME

done:
    TL_END site_mark, site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_schedule, QX_SLOT_SCHEDULE_QE
    QX_CALL_SITE site_open, QX_SLOT_TL_OPEN
    QX_CALL_SITE site_write, QX_SLOT_TL_WRITE
    QX_CALL_SITE site_read, QX_SLOT_TL_READ
    QX_CALL_SITE site_close, QX_SLOT_TL_CLOSE
    QX_CALL_SITE site_mark, QX_SLOT_MARK_DATA_SPACE_CHANGED
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 7
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_open-4)
    QX_RELOC (reloc_write-4)
    QX_RELOC (reloc_read-4)
    QX_RELOC (reloc_close-4)
    QX_RELOC (reloc_hand-4)
    QX_RELOC_END
    QX_PATCH_END
