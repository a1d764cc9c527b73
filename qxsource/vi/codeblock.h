// The record behind a code handle, for the code preparation of the execution
// system (exec/codeprep.cpp): the blocks themselves are made, looked up and
// freed here (codeblock.cpp; the public routines are in qxdata/codeiface.h).
#pragma once

#include <cstddef>

#include "qxtypes.h"

// The record behind a code handle: its first word is the block, so the
// handle dereferences like any other.
struct CodeBlockRec {
    uChar* code;
    int32 size;
    bool runnable;
};
static_assert(offsetof(CodeBlockRec, code) == 0);

// The record of a live code block; null for anything else.
CodeBlockRec* CodeBlockRecordOf(UHandle h);
