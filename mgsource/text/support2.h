// Generic algorithms and small helpers of the manager layer: quicksort over
// fixed-size elements, binary search, handle-based object lists, the
// pseudo-random generator, byte-order swaps, clamping, hexadecimal digits,
// version texts, and the integer geometry of rectangles and points.
#pragma once

#include "qxapi/support.h"
#include "qxexport.h"
#include "qxtypes.h"

// Generator start and end, called by the support start-up: seeds from the
// millisecond clock reading (s1 = ms & 0x3FFF, 1234 when 0; s2 and s3 follow
// by * 8191 & 0x3FFF), then creates the generator's lock. Idempotent.
MgErr RandomGenInit(uInt32 milliSecs);
void RandomGenFinish();
// The three seeds, for tests and for the support module's own state.
void RandomGenSetSeeds(int32 s1, int32 s2, int32 s3);
void RandomGenGetSeeds(int32* s1, int32* s2, int32* s3);
