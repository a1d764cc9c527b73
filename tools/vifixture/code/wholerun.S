/* Code of the whole system's sequence: called as a subVI, it calls its
   parts one after the other (each a subVI whose data-space handle the linker
   stores in this data space) and after each part copies the part's status
   and value into the data space of the top VI, whose address the top VI
   leaves in the first data word before it calls. The top VI's first status
   word ends up 0 when every part answered 0, else the first part's error.

   Each call is made by this data space's entry element: its continuation
   is set to the copy that follows, the part's VIEntry is entered with
   VIEntrance, and the part's exit brings the element back here.

   Data, after the header, in this order (the fixture fixes it):
     U32 the top VI's data space       I32 the part being run
     U32 the parts' data-space handles, one a part, in the order of PARTS
   then the execution tables. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define PART_COUNT 5

#define WHOLE (QX_DS_HEADER_SIZE + 0)
#define STEP (QX_DS_HEADER_SIZE + 4)
#define SUBS (QX_DS_HEADER_SIZE + 8)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (SUBS + 4 * PART_COUNT)
#include "vicode.inc"

#define CALL_RECORD (QX_TABLES + QX_T_CALL)

/* In the top VI's data space: the status of the whole run. */
#define WHOLE_STATUS (QX_DS_HEADER_SIZE + 4)

/* One part: where its status and value lie in its data space, where they
   go in the top VI's, and the value's size (4 or 8 bytes). */
#define P_STATUS_FROM 0
#define P_STATUS_TO 4
#define P_VALUE_FROM 8
#define P_VALUE_TO 12
#define P_VALUE_SIZE 16
#define P_SIZE 20
.macro PART status_from, status_to, value_from, value_to, value_size
    .long QX_DS_HEADER_SIZE + \status_from, QX_DS_HEADER_SIZE + \status_to
    .long QX_DS_HEADER_SIZE + \value_from, QX_DS_HEADER_SIZE + \value_to, \value_size
.endm

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* The parts, in call order (offsets after the header). */
parts:
    PART 20, 24, 16, 28, 4          /* wholefile.vi: status, the record read */
    PART 16, 32, 12, 36, 4          /* wholetcp.vi: status, the peer's reply */
    PART 12, 40, 8, 44, 4           /* wholetltp.vi: status, the value read back */
    PART 12, 48, 0, 8, 8            /* wholepoint.vi: status, the point's value */
    PART 24, 52, 8, 16, 8           /* wholeaxis.vi: status, the position reached */

/* Entry routine (top-level run): without a top VI there is nothing to run. */
entry:
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    movl $0, STEP(%ebp)
    mov WHOLE(%ebp), %ecx
    test %ecx, %ecx
    jz next_part
    movl $0, WHOLE_STATUS(%ecx)

/* Calls the part STEP names, or leaves when all have run. */
next_part:
    lea QX_DS_ENTRY_QE(%ebp), %esi
    mov STEP(%ebp), %edx
    cmp $PART_COUNT, %edx
    jae all_done
    movl $(after_part - qx_code_block), QX_QE_CODE(%esi)
reloc_after_part:
    mov SUBS(%ebp,%edx,4), %edi     /* the part's data-space handle */
    test %edi, %edi
    jz 2f                           /* not linked: nothing to call */
    mov (%edi), %edi
    lea CALL_RECORD(%ebp), %eax
    mov %eax, QX_QE_CALL_RECORD(%esi)
    orl $QX_CALL_IN_PROGRESS, (CALL_RECORD + QX_CR_FLAGS)(%ebp)
    lea QX_DS_ENTRY(%edi), %ebx
    push %ebx
    push %esi
    QX_CALL site_enter              /* VIEntrance(callerQE, entry) */
    add $8, %esp
    test %eax, %eax
    jz 1f
    mov QX_DS_START_CODE(%edi), %eax /* the part runs here: its start code */
    ret
1:  xor %eax, %eax                  /* it runs elsewhere or later */
    ret
2:  mov QX_QE_CODE(%esi), %eax
    ret

/* Back from a part (element in %eax): its results into the top VI. */
after_part:
    mov STEP(%ebp), %edx
    mov SUBS(%ebp,%edx,4), %edi
    test %edi, %edi
    jz 3f
    mov (%edi), %edi                /* the part's data space */
    mov WHOLE(%ebp), %ecx
    test %ecx, %ecx
    jz 3f
    imul $P_SIZE, %edx
    mov QX_DS_CODE_BASE(%ebp), %ebx
    lea (parts - qx_code_block)(%ebx,%edx), %ebx
    mov P_STATUS_FROM(%ebx), %edx
    mov (%edi,%edx), %eax
    mov P_STATUS_TO(%ebx), %edx
    mov %eax, (%ecx,%edx)
    test %eax, %eax
    jz 1f
    cmpl $0, WHOLE_STATUS(%ecx)
    jne 1f
    mov %eax, WHOLE_STATUS(%ecx)
1:  mov P_VALUE_FROM(%ebx), %edx
    add %edx, %edi
    mov P_VALUE_TO(%ebx), %edx
    add %edx, %ecx
    mov (%edi), %eax
    mov %eax, (%ecx)
    cmpl $8, P_VALUE_SIZE(%ebx)
    jne 3f
    mov 4(%edi), %eax
    mov %eax, 4(%ecx)
3:  incl STEP(%ebp)
    jmp next_part

/* Every part has run: the top VI's data changed; leave the VIEntry. */
all_done:
    mov WHOLE(%ebp), %ecx
    test %ecx, %ecx
    jz 1f
    push %ecx
    QX_CALL site_mark               /* MarkDataSpaceChanged(top data space) */
    add $4, %esp
1:  QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_enter, QX_SLOT_VI_ENTRANCE
    QX_CALL_SITE site_mark, QX_SLOT_MARK_DATA_SPACE_CHANGED
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 3
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_after_part-4)
    QX_RELOC_END
    QX_PATCH_END
