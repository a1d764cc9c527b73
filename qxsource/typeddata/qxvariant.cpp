// The variant object: contents (a private type copy and data block), the
// sorted attribute list, comparison, copies, the flattened variant record,
// and the routines through which the data operations, copy with conversion,
// data comparison and the flattened form reach variants (dataopsint.h).
//
// Calls the data operations (dataops.h), copy with conversion (copyconv.h),
// descriptor comparison and copies, the flattened form and the memory
// manager. No lock: a variant is used by one thread at a time; only the
// interface's reference count is atomic (qxvariantiface.cpp).
//
// Invariants: data is never present without a type; an attribute handle is
// never present without its block; a type whose effective code is void is
// never stored. Attribute lists read from outside are validated (names
// non-empty and unique) and sorted before any binary search sees them.
#include "qxsource/typeddata/qxvariant.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/qxvariantint.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

using namespace qxtd;

// Holds one typed value plus named attributes whose values are variants themselves, so destroying,
// assigning, comparing and flattening all recurse through nested variants. SetContents does the
// storing for Clear, Assign, SetAttribute and DOVariantFromData, while Unflatten puts a freshly
// read type and block in place itself. Attribute lookups go through the binary search in
// GetAttributeIndex, which relies on SetAttribute inserting in order and on Unflatten sorting what
// it reads. A slot holding null stands for an empty variant, so the slot routines load the
// pointer, work on it and store back the normalised result. WriteBody and Unflatten must agree on
// the order of type, data and attribute list.
constexpr auto kAttrList = TDImg(TDArrayOf(TDClusterOf(TDStringOf(), TDScalar(kTDVariant))));
constexpr int32 kEntrySize = 2 * int32(sizeof(void*));

// ---- The attribute list ----------------------------------------------------------------

int32 ListCount(UHandle h) {
    // A null handle and a handle with a null block both count as zero entries, so callers may loop
    // over a missing list without testing it first.
    return h && *h ? TDGetI32(*h) : 0;
}
uChar* EntryAt(UHandle h, int32 i) {
    // The 4-byte count comes first, then pairs of name handle and value pointer. With 4-byte
    // pointers an entry takes 8 bytes, so entry 2 starts at 4 + 2 * 8 = 20.
    return *h + 4 + int64(i) * kEntrySize;
}
LStrHandle EntryName(UHandle h, int32 i) {
    return reinterpret_cast<LStrHandle>(QxLoadHandle(EntryAt(h, i)));
}
QxVariant* EntryValue(UHandle h, int32 i) {
    QxVariant* v;
    // The pair begins after a 4-byte count and so need not be aligned for a pointer; memcpy reads
    // it without assuming alignment.
    std::memcpy(&v, EntryAt(h, i) + sizeof(void*), sizeof v);
    return v;
}
void SetEntryValue(UHandle h, int32 i, QxVariant* v) {
    std::memcpy(EntryAt(h, i) + sizeof(void*), &v, sizeof v);
}

void FreeAttrList(UHandle list) {
    if (!list) return;
    const int32 n = ListCount(list);
    for (int32 i = 0; i < n; ++i) {
        // A null name is skipped and QxVariantDestroy accepts a null value, so a list that was
        // only partly filled by a failed read or copy can be released here too.
        if (LStrHandle s = EntryName(list, i)) DSDisposeHandle(reinterpret_cast<UHandle>(s));
        QxVariantDestroy(EntryValue(list, i));
    }
    DSDisposeHandle(list);
}

// Names non-empty and unique; the entries sorted. 74 otherwise.
MgErr CheckAndSortList(UHandle list) {
    const int32 n = ListCount(list);
    struct Entry {
        uChar bytes[kEntrySize];
    };
    // Sorting works on a copy of the raw entries, each name moving together with its value. The
    // list is written back only after every check has passed, so on failure it still owns each
    // handle exactly once and the caller can free it.
    std::vector<Entry> entries(size_t(n > 0 ? n : 0));
    for (int32 i = 0; i < n; ++i) {
        const uChar* p;
        int32 len;
        QxLStrBytes(EntryName(list, i), &p, &len);
        if (len <= 0) return kMgErrCorrupt;
        std::memcpy(entries[size_t(i)].bytes, EntryAt(list, i), kEntrySize);
    }
    auto name = [](const Entry& e, const uChar** p, int32* len) {
        LStrHandle s;
        std::memcpy(&s, e.bytes, sizeof s);
        QxLStrBytes(s, p, len);
    };
    auto less = [&](const Entry& a, const Entry& b) {
        const uChar *pa, *pb;
        int32 la, lb;
        name(a, &pa, &la);
        name(b, &pb, &lb);
        return QxCompareNames(pa, la, pb, lb) < 0;
    };
    std::sort(entries.begin(), entries.end(), less);
    // Equal names are neighbours after the sort, so one pass finds duplicates: for a, b, b the
    // second pair is not strictly less and the list is refused.
    for (int32 i = 1; i < n; ++i)
        if (!less(entries[size_t(i - 1)], entries[size_t(i)])) return kMgErrCorrupt;
    for (int32 i = 0; i < n; ++i)
        std::memcpy(EntryAt(list, i), entries[size_t(i)].bytes, kEntrySize);
    return kMgErrNone;
}

// Frees the data block with its handles and the type copy.
void FreeContents(QxVariant* v) {
    if (v->data) {
        // The type describes which handles lie inside the block, so the data must be emptied and
        // freed before the type goes.
        DeflateValue(v->type, v->data);
        DSDisposePtr(v->data);
        v->data = nullptr;
    }
    if (v->type) DSDisposePtr(reinterpret_cast<UPtr>(v->type));
    v->type = nullptr;
}

// A stored type holds no views and no bounds: substring becomes String,
// subarray Array, every bound -1. True when the type was changed.
bool UnboundType(TD* td) {
    TD* t = const_cast<TD*>(TDSkipWrapper(td));
    bool changed = false;
    if (TDCode(t) == kTDSubString || TDCode(t) == kTDSubArray) {
        // The code is patched in place, two bytes into the descriptor under any wrapper, so the
        // descriptor keeps its size. This is allowed because the caller passes a private copy.
        TDPutU16(TDBytes(t) + 2, TDCode(t) == kTDSubString ? kTDString : kTDArray);
        changed = true;
    }
    if (TDClearBounds(td, true)) changed = true;
    // A true result tells SetContents that the source no longer has the stored type's layout, so
    // it has to convert instead of copying directly.
    return changed;
}

// The record's body: the type, the contents, the attribute list.
void WriteBody(QXDataWriter* w, const QxVariant* v) {
    const TD* t = v && v->type ? v->type : BuiltinTD(kBTDVoid);
    w->WriteTD(t);
    // A type whose data size is zero has no block, and then nothing is written between the type
    // and the attribute list. The list is always written, even when null, because Unflatten always
    // reads one.
    if (v && v->type && v->data) w->WriteData(t, v->data, 1);
    UHandle list = v ? v->attrs : nullptr;
    w->WriteData(&kAttrList.head, &list, 1);
}

} // namespace

// ---- The data operations' side (dataopsint.h) ---------------------------------------------

int32 DOVariantRelease(void* slot) {
    QxVariant* v = QxLoadVariant(slot);
    int32 n = 0;
    if (v) {
        // The size must be taken before the variant is destroyed, as Footprint walks its type,
        // data and attributes.
        n = v->Footprint();
        QxVariantDestroy(v);
    }
    QxStoreVariant(slot, nullptr);
    return n;
}
bool DOVariantIsEmpty(const void* variant) {
    return QxVariantIsDefault(static_cast<const QxVariant*>(variant));
}
MgErr DOVariantSetFromPtr(const void* srcSlot, void* dstSlot) {
    QxVariant* v = QxLoadVariant(dstSlot);
    MgErr err = QxVariantSetFromPtr(QxLoadVariant(srcSlot), &v);
    // The pointer is passed by address and stored back whether or not the copy succeeded, so the
    // slot follows whatever pointer the call leaves in v.
    QxStoreVariant(dstSlot, v);
    return err;
}
MgErr DOVariantFromData(const TD* td, const void* data, void* dstSlot) {
    QxVariant* v = QxLoadVariant(dstSlot);
    if (!v && !(v = NewQxVariant())) return kMgErrMemFull;
    MgErr err = v->SetContents(data, td, false);
    // Storing the normalised pointer on both paths means that void data, or a failure on a newly
    // made variant, leaves null in the slot instead of an empty object.
    QxStoreVariant(dstSlot, QxVariantNormalised(v));
    return err;
}
MgErr DOVariantToData(const void* variant, const TD* td, void* data) {
    return QxVariantGetContentsOf(static_cast<const QxVariant*>(variant), data, td);
}
int32 DOVariantFlatten(QXDataWriter* w, const void* variant) {
    return QxVariantFlattenRecord(w, static_cast<const QxVariant*>(variant));
}
void QxVariantUnflatten(QXDataReader* r, void* slot) {
    // A null slot means read and discard: a temporary variant takes the record, so the reader
    // still moves past it, and is then destroyed.
    QxVariant* v = slot ? QxLoadVariant(slot) : nullptr;
    const bool made = !v;
    if (!v && !(v = NewQxVariant())) {
        r->Fail(kMgErrMemFull);
        return;
    }
    v->Unflatten(r);
    if (!slot) {
        QxVariantDestroy(v);
        return;
    }
    // An existing variant that still has something in it is already in the slot. A new one must be
    // stored, and one left empty, for instance by a failed read, is destroyed and replaced by
    // null.
    if (made || v->IsEmpty()) QxStoreVariant(slot, QxVariantNormalised(v));
}
int32 DOVariantCompare(const void* a, const void* b) {
    return QxVariant::Compare(static_cast<const QxVariant*>(a), static_cast<const QxVariant*>(b));
}

// ---- Shared with the routines for compiled code and the interface -------------------------

int32 QxCompareNames(const uChar* a, int32 la, const uChar* b, int32 lb) {
    const int32 n = la < lb ? la : lb;
    // Byte order decides first, then length, so a prefix sorts ahead of the longer name: "ab"
    // against "abc" ties on two bytes and gives 0 - 1 = -1. The test for n > 0 keeps memcmp away
    // from the pointers of empty names.
    if (n > 0) {
        const int c = std::memcmp(a, b, size_t(n));
        if (c) return c < 0 ? -1 : 1;
    }
    return (la > lb) - (la < lb);
}

QxVariant* QxVariantNormalised(QxVariant* v) {
    // Destroys an empty variant, so the caller must use the returned pointer from here on and drop
    // the one it passed in.
    if (v && v->IsEmpty()) {
        QxVariantDestroy(v);
        return nullptr;
    }
    return v;
}

void QxVariantConstruct(QxVariant* v) {
    // The values are matched to the members by position, so a change in member order has to be
    // repeated here.
    new (v) QxVariant{QxVariantIfaceTable(), nullptr, nullptr, nullptr, {1}, 0};
}

MgErr QxVariantGetContentsOf(const QxVariant* v, void* dst, const TD* td) {
    if (v) return v->GetContents(dst, td);
    // A null variant is read as an empty one through a temporary on the stack. It owns no type,
    // data or attributes, so it needs no QxVariantDestroy, which would also try to free its
    // memory.
    QxVariant empty;
    QxVariantConstruct(&empty);
    return empty.GetContents(dst, td);
}

int32 QxVariantFlattenRecord(QXDataWriter* w, const QxVariant* v) {
    if (w->GetError()) return 0;
    if (w->Counting()) {
        // A sizing pass: the length word's value changes no size, so the body
        // is counted once here rather than once more per level of nesting.
        const int32 before = w->OutputSize();
        w->WriteU32(0);
        WriteBody(w, v);
        return w->GetError() ? 0 : w->OutputSize() - before;
    }
    // The length word precedes the body, so the body is first run through a counting writer and
    // then written for real. The same flat version is used for both, since otherwise the announced
    // size could differ from what follows.
    OutputBuf counter;
    QXDataWriter count(&counter, w->GetFlatVersion(), BigEndianizer());
    WriteBody(&count, v);
    if (MgErr err = count.GetError()) {
        w->Fail(err);
        return 0;
    }
    // The length includes its own four bytes: a 20-byte body is announced as 24. This is why
    // Unflatten refuses any length below 4.
    const int32 len = counter.GetSize() + 4;
    w->WriteU32(uInt32(len));
    WriteBody(w, v);
    return w->GetError() ? 0 : len;
}

const TD* QxVariantAttrListTD() {
    return &kAttrList.head;
}

QxVariant* NewQxVariant() {
    void* p = DSNewPClr(int32(sizeof(QxVariant)));
    if (!p) return nullptr;
    QxVariant* v = static_cast<QxVariant*>(p);
    QxVariantConstruct(v);
    return v;
}

bool QxVariantIsDefault(const QxVariant* v) {
    return !v || v->IsEmpty();
}

MgErr InitQxVariants() {
    // The data operations call the variant module directly: nothing to set up.
    return kMgErrNone;
}

void UninitQxVariants() {}

// ---- The object ---------------------------------------------------------------------------

int32 QxVariant::IsSane(const QxVariant* v, bool abort) {
    // Data needs a type to be freed or read, and an attribute handle needs its block. A type
    // without data is fine, as zero-size types have no block.
    const bool sane = v && (v->type || !v->data) && (!v->attrs || *v->attrs);
    if (sane) return 1;
    if (abort)
        DAbort("Insane QxVariant_ must abort");
    else
        DWarn("Insane QxVariant");
    return 0;
}

const TD* QxVariant::GetTD() const {
    return type ? type : BuiltinTD(kBTDVoid);
}

MgErr QxVariant::Clear() {
    return SetContents(nullptr, BuiltinTD(kBTDVoid), false);
}

MgErr QxVariant::SetContents(const void* src, const TD* td, bool keepAttributes) {
    if (!IsSane(this, false)) return kMgErrArg;
    if (!td) {
        DWarn("QxVariant::SetContents - no tdp");
        return kMgErrArg;
    }
    // Attributes go before the new contents are built, so if a later step fails they are already
    // lost, even where the old contents survive.
    if (!keepAttributes) ClearAttributes();
    // Void is stored as no type at all, also when it sits inside a wrapper. GetTD then supplies
    // the built-in void descriptor.
    if (TDCode(TDSkipWrapper(td)) == kTDVoid) {
        FreeContents(this);
        return kMgErrNone;
    }
    const bool sameType = type && TDSize(type) == TDSize(td) && std::memcmp(type, td, size_t(TDSize(td))) == 0;
    bool sameShape = false;
    // A view or bounded type is always stored rewritten (below), never
    // copied over the stored block as it stands.
    if (type && data && !TDIsSubView(td) && !TDHasSizeLimits(td)) {
        // Results 0 and 1 are taken as the same memory layout, which lets the existing block be
        // overwritten in place instead of being reallocated.
        const int32 c = CompareTDConvertible(td, type, 0);
        sameShape = c == 0 || c == 1;
    }
    if (sameType && !sameShape && data) DWarnInternal("Error: Types are same yet the Data Shape is not same");
    // An identical descriptor is reused; otherwise a copy is made before anything stored is
    // touched. Every later cleanup therefore tests newType != type, so that the type still in use
    // is not freed.
    TD* newType = sameType ? type : TDDup(td);
    if (!newType) return kMgErrMemFull;
    MgErr err = kMgErrNone;
    if (sameShape) {
        err = copydata2(td, src, data, 0);
        if (err) {
            if (newType != type) DSDisposePtr(reinterpret_cast<UPtr>(newType));
            return err;
        }
        if (newType != type) {
            DSDisposePtr(reinterpret_cast<UPtr>(type));
            type = newType;
        }
        return kMgErrNone;
    }
    // The pointer test comes first so that a reused stored type is never patched; only a fresh
    // copy may be rewritten.
    const bool convert = newType != type && UnboundType(newType);
    const int32 size = DataSize(newType);
    UPtr block = size > 0 ? DSNewPClr(size) : nullptr;
    if (size > 0 && !block) err = kMgErrMemFull;
    if (!err && block) {
        // The converting copy gets a block holding the new type's default value, while
        // CopyDataToZeroed gets the zero-filled block as allocated.
        if (convert) {
            err = InflateDefData(newType, block);
            if (!err) err = CopyDataConvert(td, newType, src, block, 0);
        } else {
            err = CopyDataToZeroed(newType, src, block);
        }
    }
    if (err) {
        if (block) {
            DeflateValue(newType, block);
            DSDisposePtr(block);
        }
        if (newType != type) DSDisposePtr(reinterpret_cast<UPtr>(newType));
        return err;
    }
    // The old block is released only now that the new one is complete, so a failure above leaves
    // the previous type and data in place. The old data is emptied with its own type before that
    // type is freed.
    if (data) {
        DeflateValue(type, data);
        DSDisposePtr(data);
    }
    if (type != newType && type) DSDisposePtr(reinterpret_cast<UPtr>(type));
    type = newType;
    data = block;
    return kMgErrNone;
}

MgErr QxVariant::GetContents(void* dst, const TD* dstType) const {
    if (!IsSane(this, false)) return kMgErrArg;
    if (!dstType) {
        DWarn("QxVariant::GetContents - no tdp");
        return kMgErrArg;
    }
    const TD* mine = GetTD();
    const int32 r = CompareTDConvertible(dstType, mine, 1);
    if (r == 0 || r == 1) {
        // With no destination this is purely a check that the types fit. With no stored block
        // there is nothing to copy, and the destination stays untouched.
        if (!dst || !data) return kMgErrNone;
        return copydata2(dstType, data, dst, 0);
    }
    // Any bit of the mask 0x7FC0 rules out conversion: a result of 2 has none of them and
    // converts, while 0x40 does not.
    if (!(r & 0x7FC0)) return dst ? CopyDataConvert(mine, dstType, data, dst, 0) : kMgErrNone;
    // When the stored value is itself a variant, the request is passed to that inner variant,
    // repeating inwards until a type fits or the innermost one refuses.
    if (type && data && QxIsVariantType(type)) return QxVariantGetContentsOf(QxLoadVariant(data), dst, dstType);
    return kMgErrVariantNoConvert;
}

MgErr QxVariant::Assign(const QxVariant* src) {
    if (src == this) return kMgErrNone;
    if (!src) return Clear();
    MgErr err = SetContents(src->data, src->GetTD(), false);
    if (!err && src->attrs) {
        UHandle list = nullptr;
        err = CopyDataToZeroed(&kAttrList.head, &src->attrs, &list);
        if (err)
            FreeAttrList(list);
        else
            attrs = list;
    }
    // A failed copy leaves the target empty, not with new contents and missing attributes.
    if (err) Clear();
    return err;
}

int32 QxVariant::Compare(const QxVariant* a, const QxVariant* b) {
    const TD* ta = a ? a->type : nullptr;
    const TD* tb = b ? b->type : nullptr;
    int32 r = 0;
    if (ta && tb) {
        if (CompareTD(ta, tb) == 0) {
            // Data is compared only under equal types. Different types are ordered by their
            // descriptor bytes, the shorter first on a tie, which gives a consistent order but not
            // one based on the values.
            r = a->data && b->data ? CompareData(ta, a->data, b->data) : 0;
        } else {
            const int32 sa = TDSize(ta), sb = TDSize(tb);
            const int c = std::memcmp(ta, tb, size_t(sa < sb ? sa : sb));
            r = c ? (c < 0 ? -1 : 1) : (sa > sb) - (sa < sb);
        }
    } else if (ta) {
        // A variant with a type sorts before one without.
        r = -1;
    } else if (tb) {
        r = 1;
    }
    if (r) return r;
    UHandle la = a ? a->attrs : nullptr, lb = b ? b->attrs : nullptr;
    if (!la && !lb) return 0;
    // Attributes matter only when the contents tie. Both lists are kept in name order, so the
    // order in which attributes were set does not affect the result.
    return CompareData(&kAttrList.head, &la, &lb);
}

int32 QxVariant::AttributeCount() const {
    return ListCount(attrs);
}

int32 QxVariant::GetAttributeIndex(const uChar* name, int32 len) const {
    if (!attrs) return -1;
    if (!*attrs) {
        DWarn("QxVariant::GetAttributeIndex - NULL attribute pointer");
        return -1;
    }
    int32 lo = 0, hi = ListCount(attrs) - 1;
    while (lo <= hi) {
        const int32 mid = lo + (hi - lo) / 2;
        const uChar* p;
        int32 n;
        QxLStrBytes(EntryName(attrs, mid), &p, &n);
        const int32 c = QxCompareNames(p, n, name, len);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    // A miss encodes the insertion point as -lo - 1, so position 0 gives -1 and cannot be mistaken
    // for a hit. Looking for "b" among "a" and "c" ends with lo = 1 and returns -2, which
    // SetAttribute turns back into 1.
    return -lo - 1;
}

MgErr QxVariant::SetAttribute(const uChar* name, int32 len, const TD* td, const void* value, bool* existed) {
    if (!td || !value) {
        DWarn("QxVariant::SetAttribute - invalid data pointer");
        return kMgErrArg;
    }
    if (!IsSane(this, false)) return kMgErrArg;
    if (!name || len <= 0) return kMgErrArg;
    QxVariant* nv = NewQxVariant();
    if (!nv) return kMgErrMemFull;
    // A variant value is copied as such, contents and attributes, instead of being wrapped in
    // another variant. The new value is complete before the list is touched, so a failure here
    // keeps the old attribute.
    MgErr err = QxIsVariantType(td) ? nv->Assign(QxLoadVariant(value)) : nv->SetContents(value, td, false);
    if (err) {
        QxVariantDestroy(nv);
        return err;
    }
    const int32 idx = GetAttributeIndex(name, len);
    if (idx >= 0) {
        QxVariantDestroy(EntryValue(attrs, idx));
        SetEntryValue(attrs, idx, nv);
    } else {
        const int32 p = -1 - idx;
        const int32 n = ListCount(attrs);
        UHandle nameH = DSNewHandle(4 + len);
        if (!nameH) {
            QxVariantDestroy(nv);
            return kMgErrMemFull;
        }
        TDPutI32(*nameH, len);
        std::memcpy(*nameH + 4, name, size_t(len));
        if (!attrs) {
            attrs = DSNewHClr(4 + kEntrySize);
            if (!attrs) err = kMgErrMemFull;
        } else {
            // Resizing may move the block, so entry addresses are worked out again afterwards and
            // none is kept across this call.
            err = DSSetHandleSize(attrs, 4 + (n + 1) * kEntrySize);
        }
        if (err) {
            DSDisposeHandle(nameH);
            QxVariantDestroy(nv);
            return err;
        }
        // Opens a gap at p by moving the later entries up one place: with n = 3 and p = 1, two
        // entries move. The count is raised last, once the new entry is filled in.
        std::memmove(EntryAt(attrs, p + 1), EntryAt(attrs, p), size_t(n - p) * kEntrySize);
        QxStoreHandle(EntryAt(attrs, p), nameH);
        SetEntryValue(attrs, p, nv);
        TDPutI32(*attrs, n + 1);
    }
    if (existed) *existed = idx >= 0;
    return kMgErrNone;
}

MgErr QxVariant::GetAttribute(const uChar* name, int32 len, const TD* dstType, void* dst) const {
    if (!dstType) {
        DWarn("QxVariant::GetAttribute - no tdp");
        return kMgErrArg;
    }
    if (!IsSane(this, false)) return kMgErrArg;
    const int32 idx = GetAttributeIndex(name, len);
    if (idx < 0) return kMgErrVariantNoAttr;
    const QxVariant* val = EntryValue(attrs, idx);
    if (dst) {
        if (QxIsVariantType(dstType)) {
            QxVariant* d = QxLoadVariant(dst);
            // For a variant destination the slot must already hold a variant; none is created
            // here.
            if (!d) return kMgErrArg;
            return d->Assign(val);
        }
        return val->GetContents(dst, dstType);
    }
    // Without a destination only the types are compared, and a difference that conversion can
    // bridge is accepted.
    return (CompareTDConvertible(dstType, val->GetTD(), 0) & ~kTDDiffConvert) ? kMgErrVariantNoConvert : kMgErrNone;
}

MgErr QxVariant::DeleteAttribute(const uChar* name, int32 len) {
    if (!IsSane(this, false)) return kMgErrArg;
    if (!name || len <= 0) return kMgErrArg;
    const int32 idx = GetAttributeIndex(name, len);
    if (idx < 0) return kMgErrVariantNoAttr;
    const int32 n = ListCount(attrs);
    if (LStrHandle s = EntryName(attrs, idx)) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    QxVariantDestroy(EntryValue(attrs, idx));
    std::memmove(EntryAt(attrs, idx), EntryAt(attrs, idx + 1), size_t(n - idx - 1) * kEntrySize);
    TDPutI32(*attrs, n - 1);
    // Removing the last attribute drops the handle too, so an emptied list is represented the same
    // way as one that never existed.
    if (n - 1 == 0) {
        DSDisposeHandle(attrs);
        attrs = nullptr;
    } else {
        DSSetHandleSize(attrs, 4 + (n - 1) * kEntrySize);
    }
    return kMgErrNone;
}

MgErr QxVariant::ClearAttributes() {
    FreeAttrList(attrs);
    attrs = nullptr;
    return kMgErrNone;
}

MgErr QxVariant::GetAttributeList(UHandle* names, UHandle* values) const {
    const int32 n = ListCount(attrs);
    MgErr err = kMgErrNone;
    // Both arrays are sized before any copying, so a later failure leaves them with valid slots,
    // some of them not yet updated. Names and values share an index and come out in name order.
    if (names && (err = QxResizeHandleArray(names, n, false))) return err;
    if (values && (err = QxResizeHandleArray(values, n, true))) return err;
    for (int32 i = 0; i < n; ++i) {
        if (names) {
            if ((err = CopyLStrHandle(EntryName(attrs, i), *(*names) + 4 + 4 * int64(i)))) return err;
        }
        if (values) {
            uChar* slot = *(*values) + 4 + 4 * int64(i);
            // Variants already in the caller's array are reused and overwritten; only null slots
            // get a new one.
            QxVariant* v = QxLoadVariant(slot);
            if (!v) {
                if (!(v = NewQxVariant())) return kMgErrMemFull;
                QxStoreVariant(slot, v);
            }
            if ((err = v->Assign(EntryValue(attrs, i)))) return err;
        }
    }
    return kMgErrNone;
}

int32 QxVariant::Flatten(QXDataWriter* w) const {
    return QxVariantFlattenRecord(w, this);
}

MgErr QxVariant::Unflatten(QXDataReader* r) {
    if (!IsSane(this, false)) {
        r->Fail(kMgErrArg);
        return kMgErrArg;
    }
    const uInt32 length = r->ReadU32();
    if (MgErr err = r->GetError()) return err;
    if (length < 4) {
        r->Fail(kMgErrArg);
        return kMgErrArg;
    }
    // From here on a failure leaves the variant empty; the earlier returns leave it as it was.
    Clear();
    TD* td = r->ReadTD();
    if (!td) {
        if (!r->GetError()) r->Fail(kMgErrCorrupt);
        return r->GetError();
    }
    const bool isVoid = TDCode(TDSkipWrapper(td)) == kTDVoid;
    UPtr block = nullptr;
    if (!isVoid) {
        // The contents are read into a zero-filled block, not one holding the
        // type's defaults: every value the writer can make reads back into it
        // (a null path, for one), and a bounded or fixed array, which has no
        // room there, is refused by the reader. The reader sizes the block
        // against the input and its allowance.
        block = r->NewValueBlock(td);
        if (block) r->ReadData(td, block, 1);
    }
    UHandle list = nullptr;
    // Type, block and list belong to this function until every read and check has passed. Errors
    // from the list check are put into the reader so that the single cleanup below handles them
    // all.
    if (!r->GetError()) r->ReadData(&kAttrList.head, &list, 1);
    if (!r->GetError() && list) {
        if (ListCount(list) == 0) {
            DSDisposeHandle(list);
            list = nullptr;
        } else if (MgErr err = CheckAndSortList(list)) {
            r->Fail(err);
        }
    }
    if (MgErr err = r->GetError()) {
        if (block) {
            DeflateValue(td, block);
            DSDisposePtr(block);
        }
        DSDisposePtr(reinterpret_cast<UPtr>(td));
        FreeAttrList(list);
        return err;
    }
    if (isVoid) {
        DSDisposePtr(reinterpret_cast<UPtr>(td));
    } else {
        type = td;
        data = block;
    }
    attrs = list;
    return kMgErrNone;
}

int32 QxVariant::Footprint() const {
    int32 n = 24;
    if (type) {
        n += TDSize(type);
        if (data) n += FlatSizeEx(type, data, 0);
    }
    // A local copy supplies the address of a handle that FlatSizeEx needs, and a null list is
    // measured the same way.
    UHandle list = attrs;
    n += FlatSizeEx(&kAttrList.head, &list, 0);
    return n;
}

// ---- Destruction and array helpers --------------------------------------------------------

MgErr QxVariantDestroy(QxVariant* v) noexcept {
    if (!v) return kMgErrNone;
    // Attribute values are variants, so this calls back into QxVariantDestroy for each of them.
    FreeAttrList(v->attrs);
    v->attrs = nullptr;
    FreeContents(v);
    // The object was built by placement new in memory from DSNewPClr, so its destructor is called
    // explicitly and the block is returned with DSDisposePtr, not delete.
    v->~QxVariant();
    DSDisposePtr(reinterpret_cast<UPtr>(v));
    return kMgErrNone;
}

MgErr QxResizeHandleArray(UHandle* arr, int32 n, bool variants) {
    UHandle h = *arr;
    const int32 m = ListCount(h);
    // Elements beyond the new length are released first, since shrinking the handle would lose
    // their pointers. Going from 5 to 3 frees elements 3 and 4.
    for (int32 i = n; i < m; ++i) {
        uChar* slot = *h + 4 + 4 * int64(i);
        if (variants)
            QxVariantDestroy(QxLoadVariant(slot));
        else if (UHandle s = QxLoadHandle(slot))
            DSDisposeHandle(s);
        QxStoreHandle(slot, nullptr);
    }
    if (n <= 0) {
        if (h) DSDisposeHandle(h);
        *arr = nullptr;
        return kMgErrNone;
    }
    if (!h) {
        h = DSNewHClr(4 + 4 * n);
        if (!h) return kMgErrMemFull;
        *arr = h;
    } else if (MgErr err = DSSetHandleSize(h, 4 + 4 * n)) {
        // If resizing fails, the count is set to the elements that remain, so released slots are
        // not counted.
        TDPutI32(*h, m < n ? m : n);
        return err;
    }
    // New slots must be null because callers take a non-null slot as owned. Growing from 3 to 5
    // clears 8 bytes from offset 16.
    if (n > m) std::memset(*h + 4 + 4 * int64(m), 0, size_t(n - m) * 4);
    TDPutI32(*h, n);
    return kMgErrNone;
}
