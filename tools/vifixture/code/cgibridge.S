/* Code of the HTTP server's CGI bridge VI: called for a caller from outside
   (a proxy caller enters it with the caller's data space, its own, the
   caller's parameter table and the context on the stack, and its element in
   %eax), it answers the request on the connection it is given (terminal 1,
   "NC") with the reply text of its data space, through the TCP covers of
   the callback table. A request for a path under "/cgi/hold" (terminal 3,
   "Request": the first space of the text followed by "/cgi/hold") is
   answered only once its client has sent one more byte on the connection:
   a bridge that waits for its peer. The byte is read into the caller's
   "Body" string (terminal 4), which the caller frees after the call.

   A step that answers 55 has been taken over: the element gives up its
   thread (code 0) and is scheduled again, at the continuation stored in
   it, when the step has finished. A continuation runs with the caller's
   data space, not this one: the state of the call lives in the caller's
   slot of terminal 5, a block no caller gives. The first failing step ends
   the call.
   At top level (no caller's table) it only ends.

   Data, after the header: String reply, then the execution tables. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define REPLY_TEXT (QX_DS_HEADER_SIZE + 0)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 4)
#include "vicode.inc"

#define ARG_PARAMS 12               /* the caller's parameter table */
#define ENTRY_SIZE 8                /* a parameter-table entry: value pointer, word */
#define TERM_NC 1
#define TERM_REQUEST 3
#define TERM_BODY 4
#define TERM_STATE 5
#define TERMS 6

/* The call's state (terminal 5's slot, Block(48)). */
#define KEPT 0                      /* the element's code address at entry */
#define CONN 4
#define READ_PB 8                   /* element, status, connection, string */
#define WRITE_PB 24                 /* element, status, connection, count */
#define COUNT 40
#define REPLY 44

#define PB_QE 0
#define PB_STATUS 4
#define PB_MORE 12

#define PENDING 55
#define TIMEOUT_MS 120000
#define CGI_PREFIX 0x6967632f       /* "/cgi" in memory order */
#define HOLD_PREFIX 0x6c6f682f      /* "/hol" in memory order */

#define QX_SLOT_TCP_WRITE 375
#define QX_SLOT_TCP_READ 377

/* The call's state of the element in %esi into %edi: the caller's data
   space, its parameter table, the slot of terminal 5. */
.macro STATE_OF_ELEMENT
    mov QX_QE_DS(%esi), %edi
    mov QX_DS_PARAMS(%edi), %edi
    mov (QX_PT_ENTRIES + TERM_STATE * ENTRY_SIZE)(%edi), %edi
.endm

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine: data space in %ebp, element in %eax. */
entry:
    mov %eax, %esi
    mov ARG_PARAMS(%esp), %ecx      /* the caller's parameter table, or 0 */
    test %ecx, %ecx
    jz top_level
    cmpl $QX_PT_SIGNATURE, QX_PT_SIG(%ecx)
    jne top_level
    cmpl $TERMS, QX_PT_COUNT(%ecx)
    jl top_level
    mov (QX_PT_ENTRIES + TERM_STATE * ENTRY_SIZE)(%ecx), %edi
    test %edi, %edi
    jz top_level
    mov QX_QE_CODE(%esi), %eax
    mov %eax, KEPT(%edi)
    mov (QX_PT_ENTRIES + TERM_NC * ENTRY_SIZE)(%ecx), %eax
    mov (%eax), %eax
    mov %eax, CONN(%edi)
    mov REPLY_TEXT(%ebp), %eax
    mov %eax, REPLY(%edi)
    mov (QX_PT_ENTRIES + TERM_BODY * ENTRY_SIZE)(%ecx), %eax
    mov %eax, (READ_PB + PB_MORE)(%edi)
    /* "/cgi/hold" after the first space of the request: wait for a byte. */
    mov (QX_PT_ENTRIES + TERM_REQUEST * ENTRY_SIZE)(%ecx), %ebx
    test %ebx, %ebx
    jz write_step
    mov (%ebx), %ebx                /* the handle */
    test %ebx, %ebx
    jz write_step
    mov (%ebx), %ebx                /* the string: count, then bytes */
    test %ebx, %ebx
    jz write_step
    mov (%ebx), %ecx
    add $4, %ebx
1:  test %ecx, %ecx
    jle write_step
    dec %ecx
    movb (%ebx), %al
    inc %ebx
    cmpb $' ', %al
    jne 1b
    cmp $9, %ecx
    jl write_step
    cmpl $CGI_PREFIX, (%ebx)
    jne write_step
    cmpl $HOLD_PREFIX, 4(%ebx)
    jne write_step
    cmpb $'d', 8(%ebx)
    jne write_step

/* Waits for one byte from the client: TCPReadCover(connection, 1,
   timeout, &read block, 0). Element in %esi, state in %edi. */
    mov %esi, (READ_PB + PB_QE)(%edi)
    movl $0, (READ_PB + PB_STATUS)(%edi)
    movl $(after_read - qx_code_block), QX_QE_CODE(%esi)
reloc_read:
    pushl $0
    lea READ_PB(%edi), %eax
    push %eax
    pushl $TIMEOUT_MS
    pushl $1
    pushl CONN(%edi)
    QX_CALL site_read
    add $20, %esp
    cmp $PENDING, %eax
    je pend
    mov %eax, (READ_PB + PB_STATUS)(%edi)
    mov %esi, %eax

/* Read (or not): element in %eax. */
after_read:
    mov %eax, %esi
    STATE_OF_ELEMENT
    cmpl $0, (READ_PB + PB_STATUS)(%edi)
    jne finish

/* Answers: TCPWriteCover(connection, reply, timeout, &write block, 0). */
write_step:
    mov %esi, (WRITE_PB + PB_QE)(%edi)
    movl $0, (WRITE_PB + PB_STATUS)(%edi)
    lea COUNT(%edi), %eax
    mov %eax, (WRITE_PB + PB_MORE)(%edi)
    movl $(after_write - qx_code_block), QX_QE_CODE(%esi)
reloc_write:
    pushl $0
    lea WRITE_PB(%edi), %eax
    push %eax
    pushl $TIMEOUT_MS
    pushl REPLY(%edi)
    pushl CONN(%edi)
    QX_CALL site_write
    add $20, %esp
    cmp $PENDING, %eax
    je pend
    mov %esi, %eax

after_write:
    mov %eax, %esi
    STATE_OF_ELEMENT

/* The end of the call: on to the code the element had at entry. */
finish:
    mov KEPT(%edi), %ecx
    mov %ecx, QX_QE_CODE(%esi)
    mov %esi, %eax
    QX_END_TOP_LEVEL

top_level:
    mov %esi, %eax
    QX_END_TOP_LEVEL

/* A step pends: the thread is given up until the element is scheduled. */
pend:
    xor %eax, %eax
    ret

/* Start code (called as a subVI): nothing to answer. */
start:
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_read, QX_SLOT_TCP_READ
    QX_CALL_SITE site_write, QX_SLOT_TCP_WRITE
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 4
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_read-4)
    QX_RELOC (reloc_write-4)
    QX_RELOC_END
    QX_PATCH_END
