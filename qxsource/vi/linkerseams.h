// What the linker tells the modules above it when it patches references
// (linker.h): the profiler forgets a callee that its caller unlinks.
#pragma once

#include "qxseams.h"

class VIRec;

struct LinkerSeams {
    // callerVI no longer calls callee: the profiler's subVI entries go.
    void (*unlinked)(VIRec* callerVI, VIRec* callee);
};
// Least table: no profiler; nothing to forget.
extern QXSeam<LinkerSeams> gLinkerSeams;
