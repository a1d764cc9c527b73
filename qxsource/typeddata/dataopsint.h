// Helpers shared by the data-operation modules (dataops, datacopy, copyconv,
// typedviews). No state.
#pragma once

#include "qxdata/td.h"

// Byte offset of the first element in the handle of an array TD.
int32 DOArrayHdr(const TD* arrayTD);
// Elements the dimension words of h count, capped by what h holds; 0 for a
// null handle or a count that cannot be formed.
int32 DOHeldCount(const TD* arrayTD, UHandle h);
// Elements h has room for after its header (0 for null).
int32 DORoom(const TD* arrayTD, UHandle h);
bool DOIsStringCode(int32 code);
// Whether h is a live AZ handle; reports when it is not.
bool DOLiveAZ(UHandle h, const char* op);
// The element capacity n of an array TD (0 for a variable shape); false when
// the capacity overflows or n elements reach 2^30 bytes.
bool DOCapacity(const TD* arrayTD, int32* n);
