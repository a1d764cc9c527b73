// The registration lists of the compiled-code callback slots that modules
// above typed data fill (execution, events, the mechanism code, the VI
// Server, reference objects, automation, front-panel update queues).
// InitGenCode (1) registers typed data's own lists, then these, in the
// order the table gives.
#pragma once

#include "qxseams.h"
#include "qxsource/typeddata/gencode.h"

// A registration list: its entries and their count.
using GenCodeListProc = const GenCodeEntry* (*)(int32* count);

struct GenCodeSeams {
    // The lists of the higher floors and their count (0: none).
    const GenCodeListProc* (*upperLists)(int32* count);
};
// Least table: no lists; those slots keep their empty routines.
extern QXSeam<GenCodeSeams> gGenCodeSeams;
