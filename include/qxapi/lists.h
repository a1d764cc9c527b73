// Generic lists, as external code calls them.
//
// Handle-based lists of fixed-size elements (GnrcList) and the same block
// used through a plain pointer (FixedGenericList, which never grows).
//
// Every call passes the element size, which must equal the block's; a wrong
// size, a null list or a null key is reported as an internal warning naming
// the function and answered with the failure value, without touching memory.
// The lists have no locks: each belongs to one owner.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// The block: capacity (elements it holds), element count, element size, then
// capacity elements. In a DS handle for GnrcList.
struct GnrcListRec {
    int32 capacity;
    int32 nElts;
    int32 eltSize;
    uChar elts[1];
};

using GnrcListPtr = GnrcListRec*;

using GnrcListHandle = GnrcListRec**;

static_assert(__builtin_offsetof(GnrcListRec, elts) == 12);

// Search callback: (element, key) -> 0 when they match.
using GnrcListCompareProc = int32 (*)(const void* element, const void* key);

extern "C" {

// A zero-filled handle of capacity * eltSize + 12 bytes; null on failure.
QX_EXPORT GnrcListHandle GenericListNew(int32 capacity, int32 eltSize);
QX_EXPORT void GenericListDispose(GnrcListHandle h);
// Inserts a copy of *elt at index (pinned to [0, nElts]); a full list first
// grows by growBy elements. 0, 1 for a bad list, 2 when full, or the resize
// error.
QX_EXPORT MgErr GenericListInsert(GnrcListHandle h, const void* elt, int32 eltSize, int32 growBy, int32 index);
QX_EXPORT MgErr FixedGenericListInsert(GnrcListPtr p, const void* elt, int32 eltSize, int32 index);
// 1 when an element was removed (index pinned to [0, nElts-1]) and copied to
// out (may be null); 0 for an empty list (out zero-filled) or a bad list.
QX_EXPORT int32 GenericListDelete(GnrcListHandle h, void* out, int32 eltSize, int32 index);
QX_EXPORT int32 FixedGenericListDelete(GnrcListPtr p, void* out, int32 eltSize, int32 index);
QX_EXPORT int32 GenericListNElts(GnrcListHandle h, int32 eltSize);
// 1 and the element copied when 0 <= index < nElts; else 0, out zero-filled.
QX_EXPORT int32 GenericListRetrieveElt(GnrcListHandle h, void* out, int32 eltSize, int32 index);
QX_EXPORT int32 FixedGenericListRetrieveElt(GnrcListPtr p, void* out, int32 eltSize, int32 index);
// Pointer to element index inside the block (valid until the handle moves);
// null when out of range.
QX_EXPORT void* GenericListEltPtr(GnrcListHandle h, int32 eltSize, int32 index);
QX_EXPORT void* FixedGenericListEltPtr(GnrcListPtr p, int32 eltSize, int32 index);
// Index of the last element byte-equal to *key; -1 when none.
QX_EXPORT int32 GenericListSearch(GnrcListHandle h, const void* key, int32 eltSize);
QX_EXPORT int32 FixedGenericListSearch(GnrcListPtr p, const void* key, int32 eltSize);
// Index of the last element for which compare(element, key) is 0; -1 when none.
QX_EXPORT int32 GenericListSearchEx(GnrcListHandle h, const void* key, int32 eltSize, GnrcListCompareProc compare);
QX_EXPORT int32 FixedGenericListSearchEx(GnrcListPtr p, const void* key, int32 eltSize, GnrcListCompareProc compare);
// 1 when the last byte-equal element was found and removed, else 0.
QX_EXPORT int32 GenericListSearchDelete(GnrcListHandle h, const void* key, int32 eltSize);
QX_EXPORT int32 FixedGenericListSearchDelete(GnrcListPtr p, const void* key, int32 eltSize);

} // extern "C"
