// Helpers shared by the variant object (qxvariant.cpp), the routines for
// compiled code and the COM-style interface (qxvariantcode.cpp).
#pragma once

#include "qxdata/qxvariant.h"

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
