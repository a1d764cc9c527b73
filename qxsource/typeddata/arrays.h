// Array sizing and array operations.
//
// Arrays and strings live in DS handles. An array handle holds one int32 per
// dimension, then the elements (the first at TDAlignedOffset (element TD,
// 4 x ndims), directly after the dimensions on this packed target); a null
// handle is the empty array. A flat array handle (external code, no TD) has
// `hdr` header bytes followed by elements of a given size.
//
// Element counts are products of dimensions that must be formed without
// overflow, and the elements of a sized handle stay below 2^30 bytes: a
// larger request answers 2, never a short block. Results are MgErr: 0, 1 bad
// argument, 2 memory or size limit.
//
// Handle variables (UHandle*, LStrHandle*) may lie at any address inside a
// data space: the routines read and write them through memcpy.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

// The limit of a sized handle's element bytes.
constexpr int32 kArrayByteLimit = 0x40000000;

// A one-dimensional strided view: element i at data + i * stride.
struct QxSubArray1D {
    void* data;
    int32 count;
    int32 stride;
};
static_assert(sizeof(QxSubArray1D) == 12);
// A subarray view of n dimensions is {void* data; {int32 count, int32
// stride} per dimension}: 4 + 8 x n bytes.

// ---- Element counts and growth --------------------------------------------------

extern "C" {
// The product of ndims dimensions; -1 when one is negative or the product
// would need 31 bits or more (BitLength (d) + BitLength (p) >= 31).
QX_CALLBACK int32 ComputeNumElts(int32 ndims, const int32* dims) noexcept;
// The same over {count, stride} pairs.
QX_CALLBACK int32 ComputeNumEltsStrided(int32 ndims, const int32* pairs) noexcept;
}
// 16-bit words of an old packed Boolean array: all but the last dimension
// times (last + 15) / 16; -1 on a negative dimension or overflow.
int32 ComputeNumEltsPackedBool(int32 ndims, const int32* dims);
// n rounded up to the growth step of the element size (32 up to 8 bytes, 8
// up to 128, 4 up to 4096, else 1).
int32 RoundUpArrayEltNum(int32 n, int32 eltSize);

// ---- The resize family -------------------------------------------------------------

// Sizes an array of ndims dimensions of elt to n elements (-1: none, but the
// header kept); dimension words untouched (cleared for n = 0).
MgErr SetArraySizeFromTDPtr(const TD* elt, int32 ndims, UHandle* h, int32 n);
// The same with dims[0] = n.
MgErr SetArraySize1DFromTDPtr(const TD* elt, UHandle* h, int32 n);
// Sizes to n elements like SetArraySizeFromTDPtr and fills the elements
// added with the default value; eltSize must be the element's data size (1
// otherwise). A failed fill undoes the growth.
MgErr SetArraySzAndInflateNewEltTD(const TD* elt, int32 eltSize, int32 ndims, UHandle* h, int32 n);
// The element count of an array handle of arrayTD (0 for null); negative
// when the dimensions are negative, overflow or do not fit the handle.
int32 ComputeNumElts(const TD* arrayTD, UHandle h);
// Count = the product of *dims (0 for null), which are copied in.
QX_CALLBACK MgErr SetArraySizeFromDims(const TD* elt, int32 ndims, UHandle* h, int32** dims) noexcept;
// Resizes a long string to n bytes (count written; growth rounded).
MgErr LStrResizeBytes(UHandle* h, int32 n);

extern "C" {
QX_EXPORT QX_CALLBACK MgErr SetArraySize(UHandle types, int32 tdOffset, int32 ndims, UHandle* h, int32 n) noexcept;
QX_EXPORT QX_CALLBACK MgErr SetArraySzAndInflateNewElt(UHandle types, int32 tdOffset, int32 ndims, UHandle* h,
                                                       int32 n) noexcept;
QX_EXPORT QX_CALLBACK MgErr VectorResize(const TD* elt, UHandle* h, UHandle countSource) noexcept;
QX_EXPORT QX_CALLBACK MgErr NumericArrayResize(int32 typeCode, int32 ndims, UHandle* h, int32 n) noexcept;
QX_EXPORT QX_CALLBACK MgErr FlatArrayResize(int32 eltSize, int32 hdr, int32 ndims, UHandle* h, int32** dims) noexcept;
QX_EXPORT QX_CALLBACK MgErr FlatArrayResize2(int32 eltSize, int32 hdr, int32 ndims, UHandle* h, int32** dimsA,
                                             int32** dimsB) noexcept;
QX_EXPORT QX_CALLBACK MgErr FlatVectorResize(int32 eltSize, int32 hdr, UHandle* h, int32** count) noexcept;
QX_EXPORT QX_CALLBACK MgErr FlatVectorResize2(int32 eltSize, int32 hdr, UHandle* h, int32** countA,
                                              int32** countB) noexcept;
QX_EXPORT QX_CALLBACK MgErr FlatHandleResize(int32 eltSize, int32 hdr, UHandle* h, int32 n) noexcept;
// Sizes parameter elmtNum of an external-code parameter cluster whose data
// is the block of h: an array parameter by its own TD, a string parameter to
// a handle of n + 4 bytes.
QX_EXPORT QX_CALLBACK MgErr CINSetArraySize(UHandle h, const TD* paramCluster, int32 elmtNum, int32 n) noexcept;

// ---- Array primitives of compiled code ---------------------------------------------

QX_CALLBACK MgErr TransposeArray2D(UHandle* h, int32 eltSize) noexcept;
QX_CALLBACK void RotateArray(int32 shift, int32 n, void* data, int32 eltSize) noexcept;
QX_CALLBACK void RotateSubArray(int32 shift, const QxSubArray1D* view, int32 eltSize) noexcept;
QX_CALLBACK void ReverseArray(int32 n, void* data, int32 eltSize) noexcept;
QX_CALLBACK MgErr ReshapeArray(UHandle types, int32 tdOffset, UHandle* src, UHandle* dst, int32 srcNdims,
                               int32 dstNdims, int32* newDims) noexcept;
QX_CALLBACK MgErr ReshapeSubArray(UHandle types, int32 tdOffset, const void* view, UHandle* dst, int32 srcNdims,
                                  int32 dstNdims, int32* newDims) noexcept;
QX_CALLBACK MgErr InitializeArray(UHandle types, int32 tdOffset, const void* value, UHandle* dst, int32 ndims,
                                  const int32* dims) noexcept;
QX_CALLBACK MgErr InsertIntoArray(UHandle* h, int32 ndims, int32 eltSize, int32 hdr, int32 dim, int32 index,
                                  int32 count) noexcept;
QX_CALLBACK MgErr ADelete(UHandle* h, int32 ndimsPacked, int32 eltSize, int32 hdr, int32 dim, int32 index, int32 count,
                          int32 outHdr, UHandle* deleted, UHandle types, int32 tdOffset) noexcept;
QX_CALLBACK void SwapArrayElement(void* base, int32 eltSize, int32 size, int32 n, int32* index, void* buffer) noexcept;
QX_CALLBACK MgErr ReplaceSubstring(LStrHandle* s, const uChar* with, int32 withLen, int32 offset, int32 length,
                                   LStrHandle* replaced) noexcept;
QX_CALLBACK MgErr SearchReplaceString(LStrHandle* s, const uChar* search, int32 searchLen, const uChar* repl,
                                      int32 replLen, int32 offset, int32 all, int32* offsetPast) noexcept;
}

struct GenCodeEntry;
// The registration list of the array routines.
const GenCodeEntry* ArraysGenCodeList(int32* count);
