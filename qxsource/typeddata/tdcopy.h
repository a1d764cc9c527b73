// Descriptor copies (whole or without names), in-place rewrites (Boolean
// codes, name fill bytes, wrapper fields) and the recognition of the oldest
// stored format (16-bit Booleans, strings without limits).
#pragma once

#include "qxdata/td.h"

// A byte copy in a new DS pointer; null when memory is short.
TD* TDDup(const TD* td);
// Copies src into dst (may be src itself for an in-place rewrite, or null to
// only measure) element by element; answers the copy's size. With dropName
// the copy has no name of its own; with untypeVIRefs the connector pane of a
// strictly typed VI reference becomes void.
int32 TDCopyWithNames(const TD* src, TD* dst, int32 dropName, int32 untypeVIRefs);
bool SetPadBytesToNULL(TD* td);
void TDClearWrapperFields(TD* td);
void PStrCpyPadded(uChar* dst, ConstPStr src);
bool TDSetBooleanCode(TD* td, uInt8 code);

// Stored format of a descriptor given the bytes available for it.
enum : int32 {
    kTDFormatUnknown = 0,
    kTDFormatOld = 1,
    kTDFormatCurrent = 2,
    kTDFormatUndecided = 3,
    kTDFormatInvalid = 4,
};
int32 TDFormatOf(const TD* td, int32 available);
// Removes (remove = 1) or inserts (-1) the int32 limit of every string, path,
// string kind and channel tag of the descriptor at the start of h.
MgErr TDStringLimits(UHandle h, int32 remove);
// Converts a descriptor and the flattened data it describes to the old format
// (toOld 1) or to the current one. Descriptors travel as an int32 word count
// then the word-array form. A descriptor already in the wanted format is
// copied unchanged. newTD and newData (each optional) receive new handles;
// the inputs are never changed. 1 for an unsound descriptor or for none;
// on any failure nothing is returned.
MgErr ConvertOldFlatData(UHandle* td, UHandle* newTD, LStrHandle* data, LStrHandle* newData, int32 toOld);
bool TDHasActiveXRefnum(const TD* td, int32 standardOrder);
// Capacity of a chart's history: the first dimension (bit 31 cleared) of the
// array that is the fourth element of the cluster's first element.
int32 ChartHistoryCapacity(const TD* cluster);
// Offset in the type map of the element descriptor of that history array,
// for the chart cluster descriptor at tdOffset (no data-object table).
MgErr ChartHistoryEltTDOffset(int32* out, UHandle typeMap, int32 tdOffset);
