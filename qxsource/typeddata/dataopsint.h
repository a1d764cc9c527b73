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
// Sums of reserved bytes are held at 2^40 at most: past every allowance.
constexpr int64 kDOReserveCeiling = int64(1) << 40;
inline int64 DOCeiled(int64 n) {
    return n > kDOReserveCeiling ? kDOReserveCeiling : n;
}
// a x b for a, b >= 0, no larger than the ceiling.
inline int64 DOMulCeiled(int64 a, int64 b) {
    if (a <= 0 || b <= 0) return 0;
    return a > kDOReserveCeiling / b ? kDOReserveCeiling : DOCeiled(a * b);
}
// The bytes InflateDefData reserves for one value of td beyond the value's
// own DataSize: the capacity of every bounded or fixed string and array in
// it, their elements' own in turn (2^40 at most, for any larger sum).
int64 DODefaultsReserve(const TD* td);
// The allowance InflateDefData weighs that reserve against (dataops.h).
int32 DODefaultsAllowance();

// The layout of a cluster element type compiled once for a run of elements:
// flat byte ranges (adjacent ones merged), unbounded strings and variable
// arrays of flat elements, and any other field by its TD. Walks over arrays
// of clusters use it instead of walking the TD for every element.
struct DOFieldPlan {
    enum Kind : uInt8 { kFlat, kString, kFlatArray, kOther };
    int32 offset;
    int32 size;
    Kind kind;
    int32 hdr; // kFlatArray: header bytes
    int32 ndims;
    int32 esz;
    const TD* td;
};
struct DOPlan {
    static constexpr int32 kMaxFields = 16;
    DOFieldPlan fields[kMaxFields];
    int32 count;
};
// False when the element type is not a cluster or has too many fields.
bool DOMakePlan(const TD* elt, DOPlan* plan);
// Deep copy of one element by its plan (flags 0).
MgErr DOCopyByPlan(const DOPlan& plan, const uChar* src, uChar* dst);
// Frees the handles of one element by its plan; the bytes released.
int32 DODeflateByPlan(const DOPlan& plan, uChar* data);

// ---- Variants (qxvariant.cpp) -------------------------------------------------------------
// A variant slot is 4 bytes holding a QxVariant pointer; null is the empty
// variant.
class QXDataReader;
class QXDataWriter;
// Frees the variant the slot holds and clears the slot; the bytes released.
int32 DOVariantRelease(void* slot);
// True when the variant holds no value.
bool DOVariantIsEmpty(const void* variant);
// The variant in dstSlot becomes a copy of the one in srcSlot.
MgErr DOVariantSetFromPtr(const void* srcSlot, void* dstSlot);
// The variant in dstSlot is set to hold a copy of (td, data).
MgErr DOVariantFromData(const TD* td, const void* data, void* dstSlot);
// The variant's contents converted into (td, data).
MgErr DOVariantToData(const void* variant, const TD* td, void* data);
// Writes the record of the variant (null: the empty variant); its length.
int32 DOVariantFlatten(QXDataWriter* w, const void* variant);
// Reads one record into the datum at slot (null slot: read and drop). Errors
// go to the reader.
void QxVariantUnflatten(QXDataReader* r, void* slot);
// Equality of two variants (null is empty): 0 when equal.
int32 DOVariantCompare(const void* a, const void* b);
