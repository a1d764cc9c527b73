// Copy with conversion: a value of one type descriptor copied into a value
// of another, converting on the way (numbers between numeric types, enums by
// item name, strings into bounded strings and string views, arrays into
// arrays of another element type or shape and into subarray views, clusters
// element by element or into a 1-D array, refnums into their names or
// session numbers and back, values into and out of variants and measurement
// data).
//
// The destination must already hold a valid value of its own type (the
// default will do); its handles are reused, resized or replaced. A refused
// pair is reported (DWarn) and answered with 1, changing nothing; bounded or
// fixed destinations whose preallocated room is not the type's capacity are
// answered with 2 before anything is written. Numbers convert by ConvertNum:
// integers wrap, floating values saturate (NaN gives the minimum of a signed
// integer and 0 of an unsigned one).
#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

// Flags of CopyDataConvert.
enum : int32 {
    // At the top level of a cluster-to-cluster conversion, source elements
    // that are arrays or subarrays are skipped.
    kCvtSkipArrays = 2,
};

MgErr CopyDataConvert(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags);
// The view is a substring value {pointer, length, stride}.
MgErr CopySubStringToLStr(const void* view, void* dstVar);
MgErr CopySubStringToBoundedLStr(const void* view, void* dstVar, int32 bound);
MgErr CopyClusterToArray(const TD* clusterTD, const TD* arrayTD, const void* cluster, void* dstVar);
MgErr CopyArrayConvert(const TD* srcTD, const TD* dstTD, UHandle src, void* dstVar);
MgErr CopyArrayToSubArray(const TD* arrayTD, const TD* viewTD, UHandle array, void* view);
MgErr CopySubArrayToSubArray(const TD* srcTD, const TD* dstTD, const void* srcView, void* dstView);
MgErr CopySubArrayConvert(const TD* viewTD, const TD* arrayTD, const void* view, void* dstVar);
