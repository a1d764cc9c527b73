/* Code of a VI that tells whether an HTTP request is for a path under
   "/cgi/": called for a caller from outside (a proxy caller enters it with
   the caller's data space, its own, the caller's parameter table and the
   context on the stack), it reads the request text from terminal 0 (a
   string) and writes the answer to the Boolean of terminal 1: true when the
   first space of the text is followed by "/cgi/". At top level there is no
   table and it only ends. Its execution tables are its only data. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES QX_DS_HEADER_SIZE
#include "vicode.inc"

#define ARG_PARAMS 12
#define SAVED 12                    /* bytes the entry routine pushes */
#define ENTRY_SIZE 8                /* a parameter-table entry: value pointer, word */
#define CGI_PREFIX 0x6967632f       /* "/cgi" in memory order */

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine: data space in %ebp, element in %eax (kept for the end). */
entry:
    push %esi
    push %edi
    push %eax
    mov (ARG_PARAMS + SAVED)(%esp), %ecx  /* the caller's parameter table, or 0 */
    test %ecx, %ecx
    jz done
    cmpl $QX_PT_SIGNATURE, QX_PT_SIG(%ecx)
    jne done
    cmpl $2, QX_PT_COUNT(%ecx)
    jl done
    mov (QX_PT_ENTRIES + ENTRY_SIZE)(%ecx), %edi  /* terminal 1's value: the answer */
    test %edi, %edi
    jz done
    movb $0, (%edi)
    mov QX_PT_ENTRIES(%ecx), %esi   /* terminal 0's value: a string handle */
    test %esi, %esi
    jz done
    mov (%esi), %esi                /* the handle */
    test %esi, %esi
    jz done
    mov (%esi), %esi                /* the string: count, then bytes */
    test %esi, %esi
    jz done
    mov (%esi), %ecx
    add $4, %esi
1:  test %ecx, %ecx                 /* on to the first space */
    jle done
    dec %ecx
    movb (%esi), %al
    inc %esi
    cmpb $' ', %al
    jne 1b
    cmp $5, %ecx                    /* "/cgi/" after it */
    jl done
    cmpl $CGI_PREFIX, (%esi)
    jne done
    cmpb $'/', 4(%esi)
    jne done
    movb $1, (%edi)
done:
    pop %eax
    pop %edi
    pop %esi
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): nothing to answer. */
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
