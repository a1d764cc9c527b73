// Helpers shared by the variant object (qxvariant.cpp), the routines for
// compiled code and the COM-style interface (qxvariantcode.cpp).
#pragma once

#include <cstring>

#include "qxsource/typeddata/qxvariant.h"

// A variant datum (a pointer at any address).
inline QxVariant* QxLoadVariant(const void* slot) {
    QxVariant* v;
    std::memcpy(&v, slot, sizeof v);
    return v;
}
inline void QxStoreVariant(void* slot, QxVariant* v) {
    std::memcpy(slot, &v, sizeof v);
}
inline bool QxIsVariantType(const TD* td) {
    return TDCode(TDSkipWrapper(td)) == kTDVariant;
}
// The bytes and length of a long string (null: none).
inline void QxLStrBytes(LStrHandle s, const uChar** p, int32* n) {
    *p = s && *s ? (*s)->str : nullptr;
    *n = s && *s ? (*s)->cnt : 0;
}

// Text-view order of names: bytes as unsigned values, a shorter name before
// a longer one that starts with it.
int32 QxCompareNames(const uChar* a, int32 la, const uChar* b, int32 lb);
// Constructs an empty variant in place (reference count 1).
void QxVariantConstruct(QxVariant* v);
// An empty variant is destroyed and null answered; otherwise v.
QxVariant* QxVariantNormalised(QxVariant* v);
// GetContents of v, a null v standing for the empty variant.
MgErr QxVariantGetContentsOf(const QxVariant* v, void* dst, const TD* td);
// The flattened variant record (null: the empty variant); its length.
int32 QxVariantFlattenRecord(QXDataWriter* w, const QxVariant* v);
// Resizes a 1-D array of handles (strings) or variants to n elements:
// surplus elements released, growth zeroed, n 0 frees the array.
MgErr QxResizeHandleArray(UHandle* arr, int32 n, bool variants);
// The interface table of every variant.
const QxVariantIfaceProc* QxVariantIfaceTable();
