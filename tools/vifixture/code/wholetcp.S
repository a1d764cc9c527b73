/* Code of the whole system's TCP part: it opens a connection to a peer
   (host and port from its data), sends its message, reads the peer's
   4-byte answer into reply and closes the connection, each step through the
   TCP covers of the callback table. A cover that answers 55 has taken the
   step over: the element gives up its thread (code 0) and is scheduled
   again, at the continuation stored in it, when the step has finished and
   its status is in the step's parameter block. The first error stops the
   run and is left in status; an open connection is then closed.

   It runs as a subVI (its own entry element carries the steps) or at top
   level with its data space's own element, whose end-of-run continuation
   is kept meanwhile; run for a caller from outside it answers 1 at once.

   Data, after the header, in this order (the fixture fixes it):
     String host         I32 port            String message
     I32 reply           I32 status          I32 connection
     I32 count           String answer       I32 local port
     I32 at top level    U32 the kept continuation
     Block(16) open, write and read parameter blocks
   then the execution tables. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define HOST (QX_DS_HEADER_SIZE + 0)
#define PORT (QX_DS_HEADER_SIZE + 4)
#define MESSAGE (QX_DS_HEADER_SIZE + 8)
#define REPLY (QX_DS_HEADER_SIZE + 12)
#define STATUS (QX_DS_HEADER_SIZE + 16)
#define CONN (QX_DS_HEADER_SIZE + 20)
#define COUNT (QX_DS_HEADER_SIZE + 24)
#define ANSWER (QX_DS_HEADER_SIZE + 28)
#define LOCAL_PORT (QX_DS_HEADER_SIZE + 32)
#define TOP (QX_DS_HEADER_SIZE + 36)
#define KEPT (QX_DS_HEADER_SIZE + 40)
#define OPEN_PB (QX_DS_HEADER_SIZE + 44)
#define WRITE_PB (QX_DS_HEADER_SIZE + 60)
#define READ_PB (QX_DS_HEADER_SIZE + 76)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 92)
#include "vicode.inc"

/* Parameter block fields: element, status, connection, then the step's own. */
#define PB_QE 0
#define PB_STATUS 4
#define PB_CONN 8
#define PB_MORE 12

#define PENDING 55
#define TIMEOUT_MS 10000
#define ANSWER_BYTES 4

#define QX_SLOT_TCP_CLOSE 374
#define QX_SLOT_TCP_WRITE 375
#define QX_SLOT_TCP_OPEN 376
#define QX_SLOT_TCP_READ 377

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    cmp %ebp, QX_QE_DS(%eax)
    je 1f
    movl $1, STATUS(%ebp)           /* a caller from outside: not this way */
    QX_END_TOP_LEVEL
1:  movl $1, TOP(%ebp)
    mov QX_QE_CODE(%eax), %ecx
    mov %ecx, KEPT(%ebp)
    jmp begin

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    movl $0, TOP(%ebp)

/* The steps; the element in %esi from here on. */
begin:
    mov %eax, %esi
    movl $0, STATUS(%ebp)
    movl $0, CONN(%ebp)
    movl $0, REPLY(%ebp)
    movl $0, LOCAL_PORT(%ebp)
    /* TCPOpenConnCover(&open block, timeout, &local port, &port,
       &connection, &host) */
    mov %esi, (OPEN_PB + PB_QE)(%ebp)
    movl $0, (OPEN_PB + PB_STATUS)(%ebp)
    movl $0, (OPEN_PB + PB_CONN)(%ebp)
    movl $(after_open - qx_code_block), QX_QE_CODE(%esi)
reloc_open:
    lea HOST(%ebp), %eax
    push %eax
    lea CONN(%ebp), %eax
    push %eax
    lea PORT(%ebp), %eax
    push %eax
    lea LOCAL_PORT(%ebp), %eax
    push %eax
    pushl $TIMEOUT_MS
    lea OPEN_PB(%ebp), %eax
    push %eax
    QX_CALL site_open
    add $24, %esp
    cmp $PENDING, %eax
    je pend
    mov %eax, (OPEN_PB + PB_STATUS)(%ebp)
    mov %esi, %eax

/* Connected (or not): send the message. Element in %eax. */
after_open:
    mov %eax, %esi
    mov (OPEN_PB + PB_STATUS)(%ebp), %eax
    test %eax, %eax
    jnz fail
    mov (OPEN_PB + PB_CONN)(%ebp), %eax
    test %eax, %eax
    jz 1f
    mov %eax, CONN(%ebp)
    /* TCPWriteCover(connection, message, timeout, &write block, 0) */
1:  mov %esi, (WRITE_PB + PB_QE)(%ebp)
    movl $0, (WRITE_PB + PB_STATUS)(%ebp)
    lea COUNT(%ebp), %eax
    mov %eax, (WRITE_PB + PB_MORE)(%ebp)
    movl $(after_write - qx_code_block), QX_QE_CODE(%esi)
reloc_write:
    pushl $0
    lea WRITE_PB(%ebp), %eax
    push %eax
    pushl $TIMEOUT_MS
    pushl MESSAGE(%ebp)
    pushl CONN(%ebp)
    QX_CALL site_write
    add $20, %esp
    cmp $PENDING, %eax
    je pend
    mov %eax, (WRITE_PB + PB_STATUS)(%ebp)
    mov %esi, %eax

/* Sent: read the answer. */
after_write:
    mov %eax, %esi
    mov (WRITE_PB + PB_STATUS)(%ebp), %eax
    test %eax, %eax
    jnz fail
    /* TCPReadCover(connection, 4, timeout, &read block, 0) */
    mov %esi, (READ_PB + PB_QE)(%ebp)
    movl $0, (READ_PB + PB_STATUS)(%ebp)
    lea ANSWER(%ebp), %eax
    mov %eax, (READ_PB + PB_MORE)(%ebp)
    movl $(after_read - qx_code_block), QX_QE_CODE(%esi)
reloc_read:
    pushl $0
    lea READ_PB(%ebp), %eax
    push %eax
    pushl $TIMEOUT_MS
    pushl $ANSWER_BYTES
    pushl CONN(%ebp)
    QX_CALL site_read
    add $20, %esp
    cmp $PENDING, %eax
    je pend
    mov %eax, (READ_PB + PB_STATUS)(%ebp)
    mov %esi, %eax

/* Read: the answer's first four bytes are the reply. */
after_read:
    mov %eax, %esi
    mov (READ_PB + PB_STATUS)(%ebp), %eax
    test %eax, %eax
    jnz fail
    mov $4, %eax                    /* too short an answer: end of file */
    mov ANSWER(%ebp), %ecx
    test %ecx, %ecx
    jz fail
    mov (%ecx), %ecx
    cmpl $ANSWER_BYTES, (%ecx)
    jl fail
    mov 4(%ecx), %eax
    mov %eax, REPLY(%ebp)
    jmp finish

fail:
    mov %eax, STATUS(%ebp)

/* Close what is open and end; the element in %esi. */
finish:
    cmpl $0, CONN(%ebp)
    je 1f
    pushl CONN(%ebp)
    QX_CALL site_close
    add $4, %esp
    movl $0, CONN(%ebp)
1:  mov %esi, %eax
    cmpl $0, TOP(%ebp)
    je 2f
    mov KEPT(%ebp), %ecx
    mov %ecx, QX_QE_CODE(%eax)
    QX_END_TOP_LEVEL
2:  QX_EXIT_TO_CALLER site_exit

/* A step pends: the thread is given up until the element is scheduled. */
pend:
    xor %eax, %eax
    ret

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_open, QX_SLOT_TCP_OPEN
    QX_CALL_SITE site_write, QX_SLOT_TCP_WRITE
    QX_CALL_SITE site_read, QX_SLOT_TCP_READ
    QX_CALL_SITE site_close, QX_SLOT_TCP_CLOSE
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 5
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_open-4)
    QX_RELOC (reloc_write-4)
    QX_RELOC (reloc_read-4)
    QX_RELOC_END
    QX_PATCH_END
