// Target services of the board: prefetching host files into the RAM disk,
// into libraries loaded from memory and into memory files; the two user
// LEDs and the switch queries; the processor reset; the program path the
// kernel's start-up code takes as the program's own file name.
#pragma once

#include "qxapi/board.h"
#include "qxexport.h"
#include "qxtypes.h"

// Asks the host for the prefetch list and the data-acquisition list and
// runs each (called once by the target preparation once the proxy is up).
void PrefetchLoad();
// Runs one prefetch list, a text file on the host (see prefetch.cpp).
void PrefetchLoadList(const char* hostFileName);
// Frees the memory-file table (manager exit; tests start again empty).
void PrefetchExit();

// Most memory files kept.
constexpr int32 kMaxMemoryFiles = 128;
// Longest memory-file name kept (its field is 256 bytes with the NUL).
constexpr int32 kMemoryFileNameMax = 255;
