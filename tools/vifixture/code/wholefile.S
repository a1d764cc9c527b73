/* Code of the whole system's datalog part: it writes a datalog of I32
   records through a file refnum and reads one back through another.
   RTDatalogCreate makes (or replaces) the file at the path, three records
   (first, first + 1, first + 2) are appended with RTFileWrite, and the file
   is closed; RTDatalogOpen opens it again for reading, RTFileReadBlock reads
   record 1 (first + 1 when all went well) and the file is closed. The first
   error stops the run and is left in status; a refnum still open then is
   closed.

   Data, after the header, in this order (the fixture fixes it):
     Refnum(1, I32) log       the datalog refnum (its descriptor names the
                              record type), at descriptor offset TD_LOG
     I32 record               the record written, at descriptor offset TD_RECORD
     Path log path            I32 first           I32 read
     I32 status               I32 position        Block(32) read block
   then the execution tables. The descriptor offsets are those of the type
   map the fixture builder writes for that data list (the test checks them). */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define LOG (QX_DS_HEADER_SIZE + 0)
#define RECORD (QX_DS_HEADER_SIZE + 4)
#define PATH (QX_DS_HEADER_SIZE + 8)
#define FIRST (QX_DS_HEADER_SIZE + 12)
#define READ (QX_DS_HEADER_SIZE + 16)
#define STATUS (QX_DS_HEADER_SIZE + 20)
#define POSITION (QX_DS_HEADER_SIZE + 24)
#define BLOCK (QX_DS_HEADER_SIZE + 28)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 60)
#include "vicode.inc"

/* The data space's type-map handle variable (header word 1). */
#define TYPE_MAP 4
#define TD_LOG 16
#define TD_RECORD 30
#define RECORDS 3

/* The read primitive's parameter block (packed). */
#define RB_REFNUM 0
#define RB_REF_TABLE 4
#define RB_REF_OFFSET 8
#define RB_MODE 12
#define RB_OFFSET 14
#define RB_DATA_TABLE 18
#define RB_DATA_OFFSET 22
#define RB_EOL 26

#define QX_SLOT_FILE_CLOSE 388
#define QX_SLOT_DATALOG_CREATE 398
#define QX_SLOT_DATALOG_OPEN 400
#define QX_SLOT_FILE_WRITE 409
#define QX_SLOT_FILE_READ_BLOCK 415

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* The whole part; data space in %ebp, the element in %eax (kept). */
run_log:
    push %esi
    push %ebx
    mov %eax, %esi
    movl $0, STATUS(%ebp)
    movl $0, READ(%ebp)
    movl $0, LOG(%ebp)
    /* RTDatalogCreate(path, deny, group, permissions, &type map, TD_LOG,
       &refnum, replace) */
    pushl $1
    lea LOG(%ebp), %eax
    push %eax
    pushl $TD_LOG
    lea TYPE_MAP(%ebp), %eax
    push %eax
    pushl $0
    pushl $0
    pushl $0
    pushl PATH(%ebp)
    QX_CALL site_create
    add $32, %esp
    test %eax, %eax
    jnz 8f
    /* RECORDS appends of RTFileWrite(refnum, &type map, TD_LOG, 0, 0,
       &type map, TD_RECORD, &record, &position, 0) */
    mov FIRST(%ebp), %eax
    mov %eax, RECORD(%ebp)
    mov $RECORDS, %ebx
1:  pushl $0
    lea POSITION(%ebp), %eax
    push %eax
    lea RECORD(%ebp), %eax
    push %eax
    pushl $TD_RECORD
    lea TYPE_MAP(%ebp), %eax
    push %eax
    pushl $0
    pushl $0
    pushl $TD_LOG
    lea TYPE_MAP(%ebp), %eax
    push %eax
    pushl LOG(%ebp)
    QX_CALL site_write
    add $40, %esp
    test %eax, %eax
    jnz 8f
    incl RECORD(%ebp)
    dec %ebx
    jnz 1b
    call close_log
    test %eax, %eax
    jnz 8f
    /* RTDatalogOpen(path, read access, deny, &type map, TD_LOG, &refnum, 0) */
    pushl $0
    lea LOG(%ebp), %eax
    push %eax
    pushl $TD_LOG
    lea TYPE_MAP(%ebp), %eax
    push %eax
    pushl $0
    pushl $0
    pushl PATH(%ebp)
    QX_CALL site_open
    add $28, %esp
    test %eax, %eax
    jnz 8f
    /* Record 1 from the start: RTFileReadBlock(&block, 0, 0, &position,
       &read, 0, 0, 0) */
    mov LOG(%ebp), %eax
    mov %eax, (BLOCK + RB_REFNUM)(%ebp)
    lea TYPE_MAP(%ebp), %eax
    mov %eax, (BLOCK + RB_REF_TABLE)(%ebp)
    mov %eax, (BLOCK + RB_DATA_TABLE)(%ebp)
    movl $TD_LOG, (BLOCK + RB_REF_OFFSET)(%ebp)
    movw $0, (BLOCK + RB_MODE)(%ebp)
    movl $1, (BLOCK + RB_OFFSET)(%ebp)
    movl $TD_RECORD, (BLOCK + RB_DATA_OFFSET)(%ebp)
    movl $0, (BLOCK + RB_EOL)(%ebp)
    pushl $0
    pushl $0
    pushl $0
    lea READ(%ebp), %eax
    push %eax
    lea POSITION(%ebp), %eax
    push %eax
    pushl $0
    pushl $0
    lea BLOCK(%ebp), %eax
    push %eax
    QX_CALL site_read
    add $32, %esp
    test %eax, %eax
    jnz 8f
    call close_log
    test %eax, %eax
    jnz 8f
    jmp 9f
8:  mov %eax, STATUS(%ebp)
    call close_log
9:  mov %esi, %eax
    pop %ebx
    pop %esi
    ret

/* RTFileClose(refnum) when one is open; its answer in %eax. */
close_log:
    xor %eax, %eax
    cmpl $0, LOG(%ebp)
    je 1f
    pushl LOG(%ebp)
    QX_CALL site_close
    add $4, %esp
    movl $0, LOG(%ebp)
1:  ret

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    call run_log
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    call run_log
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_create, QX_SLOT_DATALOG_CREATE
    QX_CALL_SITE site_write, QX_SLOT_FILE_WRITE
    QX_CALL_SITE site_open, QX_SLOT_DATALOG_OPEN
    QX_CALL_SITE site_read, QX_SLOT_FILE_READ_BLOCK
    QX_CALL_SITE site_close, QX_SLOT_FILE_CLOSE
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 2
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC_END
    QX_PATCH_END
