/* Code of a VI that adds two numbers: I32 x at the first data byte of its data
   space, I32 y after it, the I32 sum after that; marks the data space changed.
   Its execution tables follow the three numbers. Run at top level (entry
   routine) or as a subVI (start code, left through its VIEntry). */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 12)
#include "vicode.inc"

#define X (QX_DS_HEADER_SIZE + 0)
#define Y (QX_DS_HEADER_SIZE + 4)
#define SUM (QX_DS_HEADER_SIZE + 8)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

#include "addbody.inc"
