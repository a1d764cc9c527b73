// Equality of digital table data (compressed sample tables of digital
// waveforms) with another table or with a Boolean, for compiled code.
#pragma once

#include "qxtypes.h"

// A digital table value: two DS handles, either may be null.
//  transitions: int32 count, then count ascending int32 start samples;
//  data: int32 rows, int32 width, then rows * width state bytes.
struct QXDigitalTable {
    UHandle transitions;
    UHandle data;
};

constexpr int32 kDigitalKindTable = 'T';
constexpr int32 kDigitalKindBoolean = '!';

extern "C" {
// 0 when equal, 1 when different. value points at a QXDigitalTable for kind
// 'T' and at one byte (non-zero for true) for kind '!'.
__attribute__((force_align_arg_pointer)) int32 CmpDigitalTableData(int32 kind1, const void* value1, int32 kind2,
                                                                   const void* value2) noexcept;
}
