// The variant routines that compiled code calls by slot (528-538, 685-687,
// 698) and the COM-style interface table of every variant (57 operations).
//
// A variable is the address of a variant datum; a type base is a handle to
// a block of descriptors, which with an offset names a descriptor. Empty
// variants left in variables are destroyed and null stored (normalised).
//
// Calls the variant object (qxvariant.cpp), the flattened form and the data
// operations. No lock; the interface's reference count is atomic so that
// holders may hand a variant between threads.
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/bitflatten.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/ikqstr.h"
#include "qxsource/typeddata/qxvariantint.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdvalidate.h"

namespace {

// The offset is counted in bytes from the start of the block, and base must be a non-null, filled
// handle. The result points into the handle's block, so it holds only while that block is neither
// resized nor moved.
const TD* TypeAt(UHandle base, int32 offset) {
    return TDAt(*base + offset);
}

// The variant in a variable, created when null (null answered when memory is short).
QxVariant* Ensure(QxVariant** var) {
    // The new variant belongs to the variable at once, so a caller that then fails to fill it has
    // to run Normalise, or an empty object stays where null is expected.
    if (!*var) *var = NewQxVariant();
    return *var;
}

// This may destroy the variant the variable held, so a pointer taken from *var beforehand must not
// be used afterwards. var itself must not be null.
void Normalise(QxVariant** var) {
    *var = QxVariantNormalised(*var);
}

} // namespace

extern "C" {

int32 QxVariantCompare(const QxVariant* a, const QxVariant* b) noexcept {
    return QxVariant::Compare(a, b);
}

MgErr QxVariantSetFromPtr(const QxVariant* src, QxVariant** var) noexcept {
    if (!var) return kMgErrArg;
    // A null source is the empty variant, so assigning it drops what the variable held instead of
    // creating an empty object.
    if (!src) {
        QxVariantDestroy(*var);
        *var = nullptr;
        return kMgErrNone;
    }
    // Assigning a variable to itself has to stop here, since Assign would otherwise be asked to
    // replace a variant with its own contents.
    if (src == *var) return kMgErrNone;
    if (!Ensure(var)) return kMgErrMemFull;
    return (*var)->Assign(src);
}

MgErr QxVariantRelease(QxVariant** var) noexcept {
    if (!var) return kMgErrNone;
    QxVariantDestroy(*var);
    *var = nullptr;
    return kMgErrNone;
}

// Rebuilds a variant from flattened bytes and a type array in three stages: parse the type, read
// the bytes into a temporary block, then hand that block to SetContents. If the type does not
// parse, the variable is left untouched. If a later stage fails, the variable is cleared and
// normalised, so no half-read value stays in it.
MgErr QxVariantFromFlatData(LStrHandle dataString, UHandle typeArray, QxVariant** var) noexcept {
    DPrintf("QxVar 0x%06lx, pData 0x%06lx, tdp 0x%06lx", static_cast<unsigned long>(uintptr_t(var)),
            static_cast<unsigned long>(uintptr_t(dataString)), static_cast<unsigned long>(uintptr_t(typeArray)));
    TD* td = nullptr;
    if (const MgErr bad = QxTDFromWordArray(typeArray, &td)) return bad;
    MgErr err = kMgErrNone;
    // A void type carries no value, so the result is the empty variant: an existing one is
    // cleared, a null variable stays null, and the data string is not read at all.
    if (TDCode(TDSkipWrapper(td)) == kTDVoid) {
        if (var && *var) err = (*var)->Clear();
    } else {
        // A zero-filled block, as a variant record's contents are read: the
        // reader sizes it against the data and its allowance.
        UPtr block = nullptr;
        // A type of size 0 needs no block. It skips the reader, and SetContents then gets a null
        // source along with the type.
        if (DataSize(td) > 0) {
            // A null data string is read as zero bytes, which leaves it to the reader to report
            // that a type with a size has run out of data.
            const int32 n = dataString && *dataString ? (*dataString)->cnt : 0;
            MemInputBuf in(n > 0 ? (*dataString)->str : nullptr, n);
            QXDataReader r(&in, TDCurrentVersion(), 0, BigEndianizer());
            block = r.NewValueBlock(td);
            if (block) r.ReadData(td, block, 1);
            err = r.GetError();
        }
        if (!err) {
            if (!var)
                err = kMgErrArg;
            else if (!Ensure(var))
                err = kMgErrMemFull;
            else {
                (*var)->ClearAttributes();
                // The old attributes have just been cleared, so the true flag has none of them
                // left to keep.
                err = (*var)->SetContents(block, td, true);
            }
        }
        // The temporary block is still owned here whether or not SetContents succeeded. What its
        // value holds is released first, because the handles inside could no longer be reached
        // once the block is gone.
        if (block) {
            DeflateValue(td, block);
            DSDisposePtr(block);
        }
    }
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    // This runs on success and failure alike, which also turns a variant just made by Ensure back
    // into null when it ended up empty.
    if (var && *var) {
        if (err) (*var)->Clear();
        Normalise(var);
    }
    return err;
}

MgErr QxVariantToFlatYData(const QxVariant* v, LStrHandle* dataOut, UHandle* typeOut) noexcept {
    DPrintf("QxVariantToFlatYData: fdt 0x%06lx, pData 0x%06lx, pTd 0x%06lx", static_cast<unsigned long>(uintptr_t(v)),
            static_cast<unsigned long>(uintptr_t(dataOut)), static_cast<unsigned long>(uintptr_t(typeOut)));
    // A null variant is flattened as void with no data, the counterpart of the void case in
    // QxVariantFromFlatData.
    const TD* td = v ? v->GetTD() : BuiltinTD(kBTDVoid);
    const void* data = v ? v->data : nullptr;
    // Each output is optional and a null pointer skips it. The data is written first, so if the
    // type half then fails, the new data string stays in place.
    if (dataOut) {
        if (MgErr err = FlattenToLStr(dataOut, td, data, 0)) return err;
    }
    if (typeOut) {
        // The first call has no destination and only measures; the second one writes into the
        // handle sized from that answer. The layout is an int32 count followed by the descriptor,
        // and the count is in 16-bit words: a 12-byte descriptor gives a 16-byte handle with a
        // count of 6.
        const int32 size = TDCopyWithNames(td, nullptr, 1, 0);
        UHandle h = *typeOut;
        if (!h) {
            if (!(h = DSNewHClr(4 + size))) return kMgErrMemFull;
            *typeOut = h;
        } else if (MgErr err = DSSetHandleSize(h, 4 + size)) {
            return err;
        }
        TDCopyWithNames(td, TDAt(*h + 4), 1, 0);
        TDPutI32(*h, size / 2);
        BastardizeMutate(TDAt(*h + 4), 1, 0);
    }
    return kMgErrNone;
}

MgErr QxVariantFromData(const void* data, UHandle typeBase, int32 offset, QxVariant** var) noexcept {
    if (!var) return kMgErrArg;
    if (!typeBase || !*typeBase) return kMgErrArg;
    if (!Ensure(var)) return kMgErrMemFull;
    // The false flag asks for existing attributes to be dropped, so the variable ends up with the
    // new value alone.
    const MgErr err = (*var)->SetContents(data, TypeAt(typeBase, offset), false);
    // Also needed after a failure, because Ensure may have put a fresh empty variant into a
    // variable that was null.
    Normalise(var);
    return err;
}

MgErr QxVariantToData(const QxVariant* v, void* dst, UHandle typeBase, int32 offset) noexcept {
    if (!typeBase || !*typeBase) return kMgErrArg;
    const TD* td = TypeAt(typeBase, offset);
    MgErr err = QxVariantGetContentsOf(v, dst, td);
    // When the target is itself a variant, an empty result is stored as null, the form that
    // variant data uses for empty.
    if (dst && QxIsVariantType(td) && !err) QxStoreVariant(dst, QxVariantNormalised(QxLoadVariant(dst)));
    // After a failed conversion the destination gets the default value of its type, so the caller
    // never goes on with a partly converted one.
    if (err && dst) ResetToDefaultData(td, dst);
    return err;
}

MgErr QxVariantSetAttr(QxVariant** var, LStrHandle name, void* value, UHandle typeBase, int32 offset,
                       Bool8* replaced) noexcept {
    if (!var) return kMgErrArg;
    if (!Ensure(var)) return kMgErrMemFull;
    // Without a type base the value is taken to be a variant datum.
    const TD* td = typeBase && *typeBase ? TypeAt(typeBase, offset) : BuiltinTD(kBTDVariant);
    const bool variantValue = QxIsVariantType(td);
    // A null variant value is lent an empty object for the duration of the call, so SetAttribute
    // has a real variant to work from. The normalising step after the call destroys the loan and
    // puts null back, leaving the caller's value as it was.
    if (variantValue && value && !QxLoadVariant(value)) {
        QxVariant* nv = NewQxVariant();
        if (!nv) return kMgErrMemFull;
        QxStoreVariant(value, nv);
    }
    const uChar* p;
    int32 n;
    QxLStrBytes(name, &p, &n);
    bool existed = false;
    const MgErr err = (*var)->SetAttribute(p, n, td, value, &existed);
    if (replaced) *replaced = existed ? 1 : 0;
    if (variantValue && value) QxStoreVariant(value, QxVariantNormalised(QxLoadVariant(value)));
    // Only a failure can leave the variable empty, as when Ensure has just created it. After a
    // success it has at least the new attribute.
    if (err) Normalise(var);
    return err;
}

MgErr QxVariantGetAttr(QxVariant** var, LStrHandle name, void* dst, UHandle typeBase, int32 offset,
                       Bool8* found) noexcept {
    MgErr err;
    const uChar* p;
    int32 n;
    QxLStrBytes(name, &p, &n);
    if (!var || !*var) {
        // A null variable has no attributes, so this gives the same error as a name that is not in
        // the list.
        err = kMgErrVariantNoAttr;
    } else if (!dst) {
        // With no destination the call is a pure existence test; no value is read or converted.
        err = (*var)->HasAttribute(p, n) ? kMgErrNone : kMgErrVariantNoAttr;
    } else {
        const TD* td = typeBase && *typeBase ? TypeAt(typeBase, offset) : BuiltinTD(kBTDVariant);
        if (QxIsVariantType(td)) {
            // GetAttribute needs a variant object to write into, so a null destination gets one
            // first. If it is still empty afterwards, it is destroyed and null is stored again.
            if (!QxLoadVariant(dst)) {
                QxVariant* nv = NewQxVariant();
                if (!nv) return kMgErrMemFull;
                QxStoreVariant(dst, nv);
            }
            err = (*var)->GetAttribute(p, n, td, dst);
            QxStoreVariant(dst, QxVariantNormalised(QxLoadVariant(dst)));
        } else {
            err = (*var)->GetAttribute(p, n, td, dst);
        }
    }
    // Found is 0 for any error, so an attribute that exists but cannot be converted to the
    // requested type also counts as not found. The return value tells the two apart.
    if (found) *found = err ? 0 : 1;
    return err;
}

MgErr QxVariantDeleteAttr(QxVariant** var, LStrHandle name, Bool8* found) noexcept {
    MgErr err;
    if (!var || !*var) {
        err = kMgErrVariantNoAttr;
    } else {
        const uChar* p;
        int32 n;
        QxLStrBytes(name, &p, &n);
        // An empty name means every attribute, not an attribute without a name, since names in the
        // list are never empty.
        err = n <= 0 ? (*var)->ClearAttributes() : (*var)->DeleteAttribute(p, n);
        // Removing the last attribute of a variant without contents leaves it empty, and the
        // variable then becomes null.
        Normalise(var);
    }
    if (found) *found = err ? 0 : 1;
    return err;
}

MgErr QxVariantGetAttrList(const QxVariant* v, UHandle* names, UHandle* values) noexcept {
    // A null variant is not an error here: both lists are set to length 0 and the call succeeds.
    if (!v) {
        if (names) QxResizeHandleArray(names, 0, false);
        if (values) QxResizeHandleArray(values, 0, true);
        return kMgErrNone;
    }
    const MgErr err = v->GetAttributeList(names, values);
    // Values that are empty variants are turned into null one by one, so the returned array
    // follows the same rule as any other variant data.
    if (values && *values) {
        const int32 n = TDGetI32(**values);
        for (int32 i = 0; i < n; ++i) {
            uChar* slot = **values + 4 + 4 * int64(i);
            QxStoreVariant(slot, QxVariantNormalised(QxLoadVariant(slot)));
        }
    }
    return err;
}

// The old bits are overwritten and nothing is destroyed, so this is for storage that does not yet
// own a variant. A variable that does own one goes through QxVariantRelease.
MgErr QxVariantInitDefault(QxVariant** var) noexcept {
    if (var) *var = nullptr;
    return kMgErrNone;
}

// Gathers n variants, stored side by side as objects rather than pointers, into one 1-D array. The
// first variant's type becomes the element type and the others are converted to it by GetContents.
// An array handle passed in must already hold elements of that type, because they are released as
// such.
MgErr QxVariantArrayToArray(const QxVariant* variants, int32 n, UHandle* array) noexcept {
    if (n <= 0) return kMgErrNone;
    if (!array) {
        DevAssertSite(__FILE__, __LINE__, "", 0).Printf("garray is null");
        return kMgErrArg;
    }
    if (!variants) return kMgErrArg;
    const TD* etd = variants[0].GetTD();
    const int32 esize = DataSize(etd);
    // Elements start at the first offset past the 4-byte count that suits their alignment. With
    // 8-byte elements aligned to 8, that is offset 8, and three of them need 8 + 3 * 8 = 32 bytes.
    const int32 first = AlignDatum(etd, 4);
    // The size is worked out in 64 bits because handle sizes are int32: 300,000,000 elements of 8
    // bytes come to about 2.4 billion, which is refused rather than wrapped to a negative size.
    const int64 total = int64(first) + int64(n) * esize;
    if (total > 0x7FFFFFFF) return kMgErrMemFull;
    UHandle h = *array;
    if (h) {
        // Old elements of the same type are released before the resize.
        const int32 m = TDGetI32(*h);
        // The release loop is bounded by the room in the handle as well as by the stored count. A
        // 40-byte handle with elements of 8 bytes from offset 8 has room for 4, so a count of 6
        // still releases only 4.
        const int32 room = esize > 0 ? (DSGetHandleSize(h) - first) / esize : 0;
        for (int32 i = 0; i < m && i < room; ++i)
            DeflateValue(etd, *h + first + int64(i) * esize);
        if (MgErr err = DSSetHandleSize(h, int32(total))) {
            // The old elements are already released, so the count must drop to 0, or the next
            // owner would release them a second time.
            TDPutI32(*h, 0);
            return err;
        }
    } else {
        if (!(h = DSNewHClr(int32(total)))) return kMgErrMemFull;
        *array = h;
    }
    // Zeroing removes the stale handles of the released elements, so GetContents does not find
    // them in its destinations. It also lets the count be set before the fill: if an element
    // fails, those after it are zero and the array can still be disposed of.
    std::memset(*h + 4, 0, size_t(total - 4));
    TDPutI32(*h, n);
    for (int32 i = 0; i < n; ++i) {
        // Elements without a size have no bytes to fill, so the count alone describes the array.
        if (esize == 0) break;
        if (MgErr err = variants[i].GetContents(*h + first + int64(i) * esize, etd)) return err;
    }
    return kMgErrNone;
}

MgErr QxVariantUnsupported() noexcept {
    return kMgErrNotSupported;
}

} // extern "C"

// ---- The COM-style interface -------------------------------------------------------------------

namespace {

using Proc = QxVariantIfaceProc;
// The cast erases the signature so that unlike functions fit in one table. Whoever calls a slot
// must cast it back to the signature that slot really has.
template <class F> Proc P(F* f) {
    return reinterpret_cast<Proc>(f);
}

constexpr int32 kIfaceBadType = kMgErrVariantBadAccess;

// The contents' effective type code (0 when empty).
int32 ContentsCode(const QxVariant* v) {
    // Only the contents count: a variant that has attributes but no value also gives 0, and the
    // typed accessors then refuse it.
    return v->type ? TDCode(TDSkipWrapper(v->type)) : 0;
}

// A typed value written into numeric contents, or into an inner variant.
int32 SetTyped(QxVariant* v, int32 builtin, const void* value) {
    const int32 code = ContentsCode(v);
    // The stored type stays as it is and the value is converted to it. Writing the int32 7 into
    // DBL contents stores 7.0, and the variant remains a DBL.
    if (TDCodeIsNumeric(code)) return CopyDataConvert(BuiltinTD(builtin), v->type, value, v->data, 0);
    if (code == kTDVariant && v->data) {
        QxVariant* inner = QxLoadVariant(v->data);
        if (!inner) {
            if (!(inner = NewQxVariant())) return kMgErrMemFull;
            QxStoreVariant(v->data, inner);
        }
        // An inner variant, unlike numeric contents, takes on the type of the value written. Its
        // attributes are kept.
        return inner->SetContents(value, BuiltinTD(builtin), true);
    }
    return kIfaceBadType;
}
int32 GetTyped(const QxVariant* v, int32 builtin, void* out) {
    const int32 code = ContentsCode(v);
    if (TDCodeIsNumeric(code)) return CopyDataConvert(v->type, BuiltinTD(builtin), v->data, out, 0);
    if (code == kTDVariant && v->data) return QxVariantGetContentsOf(QxLoadVariant(v->data), out, BuiltinTD(builtin));
    return kIfaceBadType;
}

int32 QueryInterface(QxVariant*, const void*, void** out) {
    if (out) *out = nullptr;
    return kQxEFail;
}
int32 BeginTransaction(QxVariant* v, int32) {
    ++v->transCount;
    return 0;
}
int32 EndTransaction(QxVariant* v) {
    // An unmatched call takes the count from 0 to -1, which is logged and set back to 0, so a
    // later Begin and End pair still balances. The caller gets success either way.
    if (--v->transCount < 0) {
        DWarn("Too many calls to KQQxVariantImp::EndTransaction()");
        v->transCount = 0;
    }
    return 0;
}
int32 SetBool(QxVariant* v, uInt8 b) {
    const int32 code = ContentsCode(v);
    if (code == kTDBoolean && v->data) {
        v->data[0] = b;
        return 0;
    }
    // Numeric contents are refused here although SetTyped could convert them; only an inner
    // variant is passed on.
    if (code == kTDVariant) return SetTyped(v, kBTDBoolean, &b);
    return kIfaceBadType;
}
int32 GetBool(QxVariant* v, int32* out) {
    const int32 code = ContentsCode(v);
    uInt8 b = 0;
    int32 err = kIfaceBadType;
    if (code == kTDBoolean && v->data) {
        b = v->data[0];
        err = 0;
    } else if (code == kTDVariant) {
        err = GetTyped(v, kBTDBoolean, &b);
    }
    // The output is written even on failure, as 0, and any nonzero stored byte is reported as 1.
    if (out) *out = b ? 1 : 0;
    return err;
}
int32 SetI32(QxVariant* v, int32 x) {
    return SetTyped(v, kTDI32, &x);
}
int32 GetI32(QxVariant* v, int32* out) {
    return GetTyped(v, kTDI32, out);
}
int32 SetU32(QxVariant* v, uInt32 x) {
    return SetTyped(v, kTDU32, &x);
}
int32 GetU32(QxVariant* v, uInt32* out) {
    return GetTyped(v, kTDU32, out);
}
int32 SetDBL(QxVariant* v, double x) {
    return SetTyped(v, kTDDBL, &x);
}
int32 GetDBL(QxVariant* v, double* out) {
    return GetTyped(v, kTDDBL, out);
}
int32 SetCSG(QxVariant* v, float re, float im) {
    // The two parts are packed side by side, real first, to form one complex value in memory for
    // SetTyped.
    const float x[2] = {re, im};
    return SetTyped(v, kTDCSG, x);
}
int32 GetCSG(QxVariant* v, float* out) {
    return GetTyped(v, kTDCSG, out);
}
int32 SetCDB(QxVariant* v, double re, double im) {
    const double x[2] = {re, im};
    return SetTyped(v, kTDCDB, x);
}
int32 GetCDB(QxVariant* v, double* out) {
    return GetTyped(v, kTDCDB, out);
}
int32 IfBadType() {
    return kIfaceBadType;
}
// Answers whether the contents are a string and does nothing more: the slots that use it report
// success without reading or changing the text.
int32 IfStringStub(QxVariant* v) {
    const int32 code = ContentsCode(v);
    return code == kTDString || code == kTDSubString ? 0 : kIfaceBadType;
}
bool StringContents(const QxVariant* v) {
    const int32 code = ContentsCode(v);
    return (code == kTDString || code == kTDSubString) && v->data;
}
int32 SetString(QxVariant* v, IKQStr* src) {
    if (!StringContents(v) || !src) return kIfaceBadType;
    const int32 n = src->GetLength();
    // An empty string is passed on as size 0 instead of being stored as a handle with a count of
    // 0. GetString reads a null handle as length 0.
    if (n <= 0) return DSSetHandleSizeOrFree(v->data, 0);
    if (MgErr err = DSSetHandleSizeOrFree(v->data, 4 + n)) return err;
    // The handle is loaded only after the resize, which is given the slot itself and may put a
    // different handle there. The layout is an int32 count and then the bytes, so 5 characters
    // take 9 bytes.
    UHandle h = QxLoadHandle(v->data);
    TDPutI32(*h, n);
    std::memcpy(*h + 4, src->GetBuffer(), size_t(n));
    return 0;
}
int32 GetString(QxVariant* v, IKQStr* dst) {
    if (!StringContents(v) || !dst) return kIfaceBadType;
    UHandle h = QxLoadHandle(v->data);
    const int32 n = h && *h ? TDGetI32(*h) : 0;
    if (MgErr err = dst->SetLength(n, 0)) return err;
    if (n > 0) std::memcpy(dst->GetWriteBuffer(), *h + 4, size_t(n));
    return 0;
}
int32 CopyTo(QxVariant* v, QxVariant* other) {
    // Between two variants of this implementation the copy is made directly
    // rather than bounced back through the other's CopyFrom.
    if (v == other) return 0;
    return other ? other->Assign(v) : kMgErrArg;
}
int32 CopyFrom(QxVariant* v, QxVariant* other) {
    if (v == other) return 0;
    return other ? v->Assign(other) : kMgErrArg;
}
int32 IfOne() {
    return 1;
}
int32 IfZero() {
    return 0;
}
int32 IfFail() {
    return kQxEFail;
}
int32 IfNotImpl() {
    return kQxENotImpl;
}
int32 IfNullOut1(QxVariant*, void** out) {
    if (out) *out = nullptr;
    return kQxEFail;
}
int32 IfNullOut2(QxVariant*, const void*, void** out) {
    if (out) *out = nullptr;
    return kQxEFail;
}
// Gives the unwrapped array descriptor, or null when the contents are not an array or have no
// data, so its callers test the type just once.
const TD* ArrayContents(const QxVariant* v) {
    const int32 code = ContentsCode(v);
    return TDCodeIsArray(code) && v->data ? TDSkipWrapper(v->type) : nullptr;
}
int32 GetNumDims(QxVariant* v) {
    const TD* a = ArrayContents(v);
    return a ? TDArrayDims(a) : 0;
}
int32 DimSize(const QxVariant* v, const TD* a, int32 i) {
    // A subarray keeps its dimension sizes in the datum itself, starting at offset 4, while a
    // plain array keeps them at the start of its handle. Dimension 2 is thus at offset 12 in the
    // one and at offset 8 in the other.
    if (TDCode(a) == kTDSubArray) return TDGetI32(v->data + 4 + 4 * i);
    UHandle h = QxLoadHandle(v->data);
    return h && *h ? TDGetI32(*h + 4 * i) : 0;
}
int32 GetNumElements(QxVariant* v) {
    const TD* a = ArrayContents(v);
    if (!a) return 0;
    if (TDCode(a) == kTDArray && !QxLoadHandle(v->data)) return 0;
    int64 n = 1;
    for (int32 i = 0; i < TDArrayDims(a); ++i)
        n *= DimSize(v, a, i);
    // The product is capped rather than cut to 32 bits: 65536 by 65536 elements would become 0 if
    // truncated, but are reported as 2147483647.
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : int32(n);
}
int32 GetDimSize(QxVariant* v, int32 i) {
    const TD* a = ArrayContents(v);
    // -1 marks a bad index or contents that are not an array, which sets it apart from the 0 of an
    // empty dimension.
    if (!a || i < 0 || i >= TDArrayDims(a)) return -1;
    return DimSize(v, a, i);
}
int32 GetPath(QxVariant* v, Path* out) {
    const int32 code = ContentsCode(v);
    if (code == kTDPath && v->data && out) {
        *out = nullptr;
        return CopyPathHandle(reinterpret_cast<Path>(QxLoadHandle(v->data)), out);
    }
    if (code == kTDVariant && v->data) return GetTyped(v, kBTDPath, out);
    return kIfaceBadType;
}
int32 IfDestructor(QxVariant* v, int32) {
    // Variants of this implementation always live in their own block.
    QxVariantDestroy(v);
    return 0;
}

// The array is wrapped in a struct so that MakeTable can return it by value.
struct IfaceTable {
    Proc procs[kQxVariantIfaceSlots];
};

IfaceTable MakeTable() {
    IfaceTable t{};
    // Every slot gets a harmless default first, so none is null. Slots 31 to 33, 35 to 38, 42, 43
    // and 45 are not set below and go on answering 1. The index is the contract with callers, so
    // entries must not be moved.
    for (auto& p : t.procs)
        p = P(&IfOne);
    t.procs[0] = P(&QueryInterface);
    t.procs[1] = P(&QxVariantIfaceAddRef);
    t.procs[2] = P(&QxVariantIfaceRelease);
    t.procs[3] = P(&BeginTransaction);
    t.procs[4] = P(&EndTransaction);
    t.procs[5] = P(&SetBool);
    t.procs[6] = P(&GetBool);
    t.procs[7] = P(&SetI32);
    t.procs[8] = P(&GetI32);
    t.procs[9] = P(&SetU32);
    t.procs[10] = P(&GetU32);
    for (int32 i = 11; i <= 14; ++i)
        t.procs[i] = P(&IfBadType);
    t.procs[15] = P(&SetDBL);
    t.procs[16] = P(&GetDBL);
    t.procs[17] = P(&SetCSG);
    t.procs[18] = P(&GetCSG);
    t.procs[19] = P(&SetCDB);
    t.procs[20] = P(&GetCDB);
    t.procs[21] = P(&SetString);
    t.procs[22] = P(&GetString);
    for (int32 i = 23; i <= 26; ++i)
        t.procs[i] = P(&IfStringStub);
    t.procs[27] = P(&CopyTo);
    t.procs[28] = P(&CopyFrom);
    t.procs[29] = P(&SetFromFlex);
    t.procs[30] = P(&FlattenToFlex);
    t.procs[34] = P(&GetFlexType);
    t.procs[39] = P(&GetNumDims);
    t.procs[40] = P(&GetNumElements);
    t.procs[41] = P(&GetDimSize);
    t.procs[44] = P(&IfFail);
    t.procs[46] = P(&IfZero);
    t.procs[47] = P(&IfZero);
    t.procs[48] = P(&IfNullOut2);
    t.procs[49] = P(&IfNullOut2);
    t.procs[50] = P(&IfNullOut1);
    t.procs[51] = P(&GetPath);
    for (int32 i = 52; i <= 55; ++i)
        t.procs[i] = P(&IfNotImpl);
    t.procs[56] = P(&IfDestructor);
    return t;
}

} // namespace

extern "C" {

int32 QxVariantIfaceAddRef(QxVariant* v) noexcept {
    // Relaxed order is enough because the caller already holds a reference, so the variant cannot
    // go away during the increment.
    v->refCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32 QxVariantIfaceRelease(QxVariant* v) noexcept {
    // fetch_sub gives the count before the decrement, so 1 means that this was the last reference.
    // The acquire-release order makes the writes of other holders visible before the variant is
    // destroyed. The answer is 0, not the remaining count.
    if (v->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) IfDestructor(v, 1);
    return 0;
}

} // extern "C"

const QxVariantIfaceProc* QxVariantIfaceTable() {
    // Built once on first use, which the language makes safe between threads, and then shared by
    // all variants for the life of the program.
    static const IfaceTable kIface = MakeTable();
    return kIface.procs;
}

const GenCodeEntry* VariantGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {528, GenCodeProcOf(&QxVariantCompare)},     {529, GenCodeProcOf(&QxVariantSetFromPtr)},
        {530, GenCodeProcOf(&QxVariantRelease)},     {531, GenCodeProcOf(&QxVariantFromFlatData)},
        {532, GenCodeProcOf(&QxVariantToFlatYData)}, {533, GenCodeProcOf(&QxVariantFromData)},
        {534, GenCodeProcOf(&QxVariantToData)},      {535, GenCodeProcOf(&QxVariantSetAttr)},
        {536, GenCodeProcOf(&QxVariantGetAttr)},     {537, GenCodeProcOf(&QxVariantDeleteAttr)},
        {538, GenCodeProcOf(&QxVariantGetAttrList)}, {685, GenCodeProcOf(&QxVariantInitDefault)},
        {686, GenCodeProcOf(&QxVariantDestroy)},     {687, GenCodeProcOf(&QxVariantArrayToArray)},
        {698, GenCodeProcOf(&QxVariantUnsupported)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
