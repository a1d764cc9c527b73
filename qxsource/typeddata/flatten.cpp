// The writer of the flattened standard form: QXDataWriter (write and
// measure), the procedural flatten entry points, FlattenArrayGather, the
// word-array form of descriptors; variants write their records directly,
// refnum objects and generic refnums through their seams. The reader is
// unflatten.cpp.
//
// Invariants:
//  1. FlatSize answers exactly the bytes WriteData writes for the same value
//     and version: FlattenData writes into a block sized by it without
//     capacity checks.
//  2. A walk reads no handle beyond what it holds: array element counts come
//     from the dimension words and must fit the handle's room (else error 1).
//  3. Runs of numbers are reserved in one piece and converted in place.
//  4. A run of cluster elements written or measured by a plan yields the
//     bytes and sizes of the walk over each element; the plan is made per
//     run from the descriptor in hand, so nothing outlives the call.
// Calls the binary writer, the output buffers, the descriptor walkers, the
// standard form of descriptors, the variant module and the refnum seams. No
// state but the session seam; no locks: a writer lives on its caller's stack.

#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/flatstream.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatint.h"
#include "qxsource/typeddata/genrefnumseams.h"
#include "qxsource/typeddata/refnumseams.h"

// ---- The session seam's least table (genrefnumseams.h) ---------------------------------

namespace {

void LeastGenSave(const TD*, const void*, QXDataWriter* w) {
    // The record of no session: two empty strings, version 0, empty block.
    for (int32 i = 0; i < 4; ++i)
        w->WriteI32(0);
}

void LeastGenRegister(const TD*, void*, QXDataReader* r) {
    FlatSkipSessionRecord(r);
}

constexpr QxGenRefnumFlatSeams kLeastGenRefnumFlatSeams = {&LeastGenSave, &LeastGenRegister};

} // namespace

QXSeam<QxGenRefnumFlatSeams> gGenRefnumFlatSeams{&kLeastGenRefnumFlatSeams};

// ---- Shared helpers (flatint.h) -------------------------------------------------------

FlatVersion FlatVersionForFlags(int32 flags) {
    if (flags & kFlatFlag4502003) return 0x4502003;
    if (flags & kFlatFlag6108003) return 0x6108003;
    if (flags & kFlatFlag6001FFF) return 0x6001FFF;
    if (flags & kFlatFlag6002054) return 0x6002054;
    if (flags & kFlatFlag7004033) return 0x7004033;
    return TDCurrentVersion();
}

bool FlatIsNameRefnum(int32 kind) {
    return kind == kRefVISA || kind == kRefIVI || kind == kRefGenericTag || kind == kRefGenericDeepCopy ||
           kind == kRefGenericByRefFlatten || kind == kRefGenericTagByRefFlatten;
}

bool FlatHasSessionData(int32 kind, FlatVersion v) {
    return (kind == kRefGenericDeepCopy && v >= kFlatVerSessionData) || kind == kRefGenericByRefFlatten ||
           kind == kRefGenericTagByRefFlatten;
}

bool FlatIsTimestampWaveform(const TD* mdt) {
    mdt = TDSkipWrapper(mdt);
    if (!TDIsWaveformOrDigital(mdt)) return false;
    const TD* inner = TDEffective(mdt);
    if (TDCode(inner) != kTDCluster || TDEltCount(inner) < 1) return false;
    return TDIsTimeStamp(TDClusterFirstElt(inner));
}

bool FlatStoresNothing(const TD* td) {
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDVoid:
    case kTDZeroWrapper:
        return true;
    case kTDRawBlock:
    case kTDAlignedBlock:
        return TDGetI32(TDBytes(td) + 4) == 0;
    case kTDCluster:
        return !TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [](const TD* e) { return !FlatStoresNothing(e); });
    case kTDRepeat:
        return TDEltCount(td) == 0 || FlatStoresNothing(TDAt(TDBytes(td) + 6));
    default:
        return false;
    }
}

bool FlatOldBoolRun(const TD* td, FlatVersion v) {
    if (v >= kFlatVerBoolean8) return false;
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDBoolean:
        return true;
    case kTDRepeat:
        return TDEltCount(td) > 0 && FlatOldBoolRun(TDAt(TDBytes(td) + 6), v);
    case kTDCluster: {
        const TD* first = TDClusterFirstElt(td);
        return TDEltCount(td) == 1 && DataSize(first) == DataSize(td) && FlatOldBoolRun(first, v);
    }
    case kTDMeasure:
        return TDGetMDTFlavor(td) != kMDTTimestamp && FlatOldBoolRun(TDEffective(td), v);
    default:
        return false;
    }
}

bool FlatRawHoldsPointer(const TD* td) {
    const int32 code = TDCode(td);
    return code == handleCode || code == kTDHandle34 || code == kTDHandle35 || code == kTDArrayHandle ||
           TDHasHandles(td) != 0;
}

namespace {

bool IsBigEndian(const Endianizer* order) {
    return order == &BigEndianizer();
}

// Stored bytes of one value of a numeric or enum code (EXT parts 16).
int32 NumStoredSize(int32 code) {
    const int32 base = NumBaseType(code);
    if (base == kNumEXT) return 16;
    if (base == kNumCXT) return 32;
    return kNumTypeSize[base];
}

// Byte-reverses a run of values of one width (one tight loop, no call per value).
template <class U, class F> void SwapRun(const uChar* from, uChar* to, int64 n, F swap) {
    for (int64 i = 0; i < n; ++i) {
        U v;
        std::memcpy(&v, from + sizeof(U) * i, sizeof(U));
        v = swap(v);
        std::memcpy(to + sizeof(U) * i, &v, sizeof(U));
    }
}

// Converts n values of a numeric code between memory (mem) and the stored
// form (st) through the byte-order object; toStored selects the direction.
void ConvertNumbers(const Endianizer* order, int32 code, const uChar* from, uChar* to, int32 n, bool toStored) {
    const int32 base = NumBaseType(code);
    const bool complex = NumIsComplex(base);
    const int32 part = kNumTypeSize[NumComponentType(base)];
    const int64 parts = int64(n) * (complex ? 2 : 1);
    if (part == 1) {
        std::memcpy(to, from, size_t(parts));
        return;
    }
    if (part == 10) {
        for (int64 i = 0; i < parts; ++i) {
            if (toStored)
                order->WriteExt(from + 10 * i, to + 16 * i);
            else
                order->ReadExt(from + 16 * i, to + 10 * i);
        }
        return;
    }
    if (IsBigEndian(order)) {
        switch (part) {
        case 2:
            SwapRun<uInt16>(from, to, parts, [](uInt16 v) { return __builtin_bswap16(v); });
            return;
        case 4:
            SwapRun<uInt32>(from, to, parts, [](uInt32 v) { return __builtin_bswap32(v); });
            return;
        default:
            SwapRun<uInt64>(from, to, parts, [](uInt64 v) { return __builtin_bswap64(v); });
            return;
        }
    }
    for (int64 i = 0; i < parts; ++i) {
        const uChar* s = from + part * i;
        uChar* d = to + part * i;
        if (part == 2)
            toStored ? order->Write2(s, d) : order->Read2(s, d);
        else if (part == 4)
            toStored ? order->Write4(s, d) : order->Read4(s, d);
        else
            toStored ? order->Write8(s, d) : order->Read8(s, d);
    }
}

// A size of 64 bits answered as an int32: no larger than it holds.
int32 Saturated(int64 n) {
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : int32(n);
}

// An output buffer over a block the caller sized (FlattenData): no capacity
// checks, as the caller measured with FlatSize.
class UncheckedOutputBuf final : public OutputBuf {
public:
    explicit UncheckedOutputBuf(uChar* at) : mAt(at) {}
    uChar* Reserve(int32 n, MgErr* error) override {
        if (error) *error = kMgErrNone;
        if (n <= 0) return nullptr;
        uChar* p = mAt + mUsed;
        mUsed += n;
        return p;
    }
    int32 GetSize() override { return mUsed; }
    bool CountsOnly() const override { return false; }

private:
    uChar* mAt;
    int32 mUsed = 0;
};

// ---- Plans for runs of cluster elements ----
//
// A run of cluster elements whose fields are numbers, Booleans, enums,
// strings and clusters of these is written by a plan made once per run: the
// fields' offsets and conversions in written order, adjacent byte copies
// merged. Each element then takes one reservation and one pass over the
// plan, with the bytes that walking the descriptor for it would write.

struct FlatField {
    enum Kind : uInt8 { kCopy, kSwap2, kSwap4, kSwap8, kString };
    Kind kind;
    int32 offset; // in the element's memory
    int32 count;  // kCopy: bytes; else unused
};

struct FlatPlan {
    static constexpr int32 kMaxFields = 32;
    static constexpr int32 kMaxDepth = 8;
    FlatField fields[kMaxFields];
    int32 count = 0;
    int32 fixedBytes = 0;      // written by every element, strings' contents aside
    int32 strings[kMaxFields]; // offsets of the string fields
    int32 stringCount = 0;
};

bool PlanAdd(FlatPlan* plan, FlatField f, int32 stored) {
    plan->fixedBytes += stored;
    FlatField* last = plan->count ? &plan->fields[plan->count - 1] : nullptr;
    if (f.kind == FlatField::kCopy && last && last->kind == FlatField::kCopy &&
        last->offset + last->count == f.offset) {
        last->count += f.count;
        return true;
    }
    if (plan->count == FlatPlan::kMaxFields) return false;
    plan->fields[plan->count++] = f;
    if (f.kind == FlatField::kString) plan->strings[plan->stringCount++] = f.offset;
    return true;
}

bool PlanCluster(const TD* td, int32 base, FlatVersion version, FlatPlan* plan, int32 depth);

bool PlanField(const TD* e, int32 at, FlatVersion version, FlatPlan* plan, int32 depth) {
    const TD* t = TDSkipWrapper(e);
    const int32 code = TDCode(t);
    const int32 size = DataSize(t);
    if (code == kTDEnumU8) return PlanAdd(plan, {FlatField::kCopy, at, size}, size);
    if (TDCodeIsNumeric(code) && NumBaseType(code)) {
        const int32 base = NumBaseType(code);
        const int32 part = kNumTypeSize[NumComponentType(base)];
        const int32 parts = NumIsComplex(base) ? 2 : 1;
        if (part == 10 || part * parts != size) return false;
        if (part == 1) return PlanAdd(plan, {FlatField::kCopy, at, parts}, parts);
        const FlatField::Kind kind = part == 2 ? FlatField::kSwap2 : part == 4 ? FlatField::kSwap4 : FlatField::kSwap8;
        // One field per part: a complex number is its two parts in order.
        for (int32 i = 0; i < parts; ++i)
            if (!PlanAdd(plan, {kind, at + i * part, 1}, part)) return false;
        return true;
    }
    switch (code) {
    case kTDBoolean:
        return version >= kFlatVerBoolean8 && size == 1 && PlanAdd(plan, {FlatField::kCopy, at, 1}, 1);
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        return PlanAdd(plan, {FlatField::kString, at, 0}, 4);
    case kTDCluster:
        return PlanCluster(t, at, version, plan, depth + 1);
    default:
        return false;
    }
}

bool PlanCluster(const TD* td, int32 base, FlatVersion version, FlatPlan* plan, int32 depth) {
    td = TDSkipWrapper(td);
    if (TDCode(td) != kTDCluster || depth > FlatPlan::kMaxDepth) return false;
    const int32 n = TDEltCount(td);
    const TD* e = TDClusterFirstElt(td);
    int32 off = 0;
    for (int32 k = 0; k < n; ++k, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        if (!PlanField(e, base + off, version, plan, depth)) return false;
        off += DataSize(e);
    }
    return true;
}

// The plan of a cluster element; false when some field needs the walk.
bool MakeFlatPlan(const TD* elt, FlatVersion version, FlatPlan* plan) {
    plan->count = 0;
    plan->fixedBytes = 0;
    plan->stringCount = 0;
    return PlanCluster(elt, 0, version, plan, 0);
}

// The stored size of one element by its plan; -1 when a string's count is
// negative or the size passes what an int32 holds (the walk then reports).
int64 PlanElementSize(const FlatPlan& plan, const uChar* elt) {
    int64 bytes = plan.fixedBytes;
    for (int32 i = 0; i < plan.stringCount; ++i) {
        const UHandle h = QxLoadHandle(elt + plan.strings[i]);
        const int32 n = h && *h ? TDGetI32(*h) : 0;
        if (n < 0) return -1;
        bytes += n;
    }
    return bytes > 0x7FFFFFFF - 4 ? -1 : bytes;
}

// Writes one element by its plan in big-endian order at p; the end.
uChar* PlanWriteElement(const FlatPlan& plan, const uChar* elt, uChar* p) {
    // Conditional branches rather than a jump table: the fields of a plan
    // repeat for every element, so each test is well predicted.
    for (const FlatField *f = plan.fields, *end = plan.fields + plan.count; f != end; ++f) {
        const uChar* s = elt + f->offset;
        if (f->kind == FlatField::kSwap4) {
            uInt32 v;
            std::memcpy(&v, s, 4);
            v = __builtin_bswap32(v);
            std::memcpy(p, &v, 4);
            p += 4;
        } else if (f->kind == FlatField::kSwap8) {
            uInt64 v;
            std::memcpy(&v, s, 8);
            v = __builtin_bswap64(v);
            std::memcpy(p, &v, 8);
            p += 8;
        } else if (f->kind == FlatField::kString) {
            const UHandle h = QxLoadHandle(s);
            const int32 n = h && *h ? TDGetI32(*h) : 0;
            PutBE32(p, uInt32(n));
            if (n) std::memcpy(p + 4, *h + 4, size_t(n));
            p += 4 + n;
        } else if (f->kind == FlatField::kSwap2) {
            uInt16 v;
            std::memcpy(&v, s, 2);
            v = __builtin_bswap16(v);
            std::memcpy(p, &v, 2);
            p += 2;
        } else {
            std::memcpy(p, s, size_t(f->count));
            p += f->count;
        }
    }
    return p;
}

} // namespace

void FlatConvertNumbers(const Endianizer* order, int32 code, const uChar* stored, uChar* mem, int32 n) {
    ConvertNumbers(order, code, stored, mem, n, false);
}
int32 FlatNumStoredSize(int32 code) {
    return NumStoredSize(code);
}

// ---- QXDataWriter ----------------------------------------------------------------------

QXDataWriter::QXDataWriter(OutputBuf* out, FlatVersion version, const Endianizer& order)
    : BinDataWriter(out, order), mVersion(version) {}

QXDataWriter::~QXDataWriter() {
    if (mError) DPrintf("QXDataWriter finished with %d error", int(mError));
    // The base would report the same error again.
    mError = kMgErrNone;
}

int32 QXDataWriter::WriteBool(Bool8 v) {
    if (mVersion < kFlatVerBoolean8) return WriteU16(v ? 0x8000 : 0);
    return WriteU8(v);
}

int32 QXDataWriter::WriteTD(const TD* td) {
    if (mError || !td) return 0;
    const int32 size = TDSize(td);
    if (size < 4) {
        SetError(kMgErrArg);
        return 0;
    }
    UPtr copy = DSNewPtr(size);
    if (!copy) {
        SetError(kMgErrMemFull);
        return 0;
    }
    std::memcpy(copy, TDBytes(td), size_t(size));
    MgErr err = TDStandardizeCore(TDAt(copy), 1, TDCurrentVersion());
    int32 n = 0;
    if (err)
        SetError(err);
    else
        n = WriteBytes(copy, size);
    DSDisposePtr(copy);
    return mError ? 0 : n;
}

void QXDataWriter::WriteRefnums(const TD* td, const uChar* src, int32 count) {
    const int32 kind = TDRefnumKind(td);
    if (kind == kRefOldVisa || kind == kRefOldIVI || (mVersion < kFlatVerRefnumKinds && FlatIsNameRefnum(kind))) {
        if (mVersion >= kFlatVerRefnumKinds && (kind == kRefOldVisa || kind == kRefOldIVI))
            DWarn("Flattening for a version(%lx) that should not have this type!",
                  static_cast<unsigned long>(mVersion));
        // Names cannot travel in the 4-byte form of old versions: the reader
        // of those versions takes 4 bytes and yields refnum 0.
        for (int32 i = 0; i < count && !mError; ++i)
            WriteI32(0);
        return;
    }
    if (FlatIsNameRefnum(kind)) {
        for (int32 i = 0; i < count && !mError; ++i) {
            const uChar* r = src + 4 * i;
            LStrHandle name = nullptr;
            MgErr err = gRefnumSeams.Now().objGetName(r, &name, -1);
            if (err) {
                SetError(err);
            } else {
                WriteLStr(name);
                if (FlatHasSessionData(kind, mVersion)) gGenRefnumFlatSeams.Now().save(td, r, this);
            }
            if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
        }
        return;
    }
    uChar* p;
    if (!Put(4 * count, &p) || !p) return;
    ConvertNumbers(mOrder, kTDU32, src, p, count, true);
}

int32 QXDataWriter::WriteData(const TD* tdIn, const void* srcIn, int32 count) {
    if (!tdIn) {
        SetError(kMgErrArg);
        return 0;
    }
    const TD* td = TDSkipWrapper(tdIn);
    const int32 code = TDCode(td);
    if (!srcIn && code != kTDVoid) {
        DWarn("invalid call to QXDataWriter::WriteData");
        SetError(kMgErrArg);
        return 0;
    }
    if (mError || count <= 0) return 0;
    const uChar* src = static_cast<const uChar*>(srcIn);
    if ((TDCodeIsNumeric(code) && code != kTDEnumU8) && NumBaseType(code)) {
        const int64 bytes = int64(count) * NumStoredSize(code);
        if (bytes > 0x7FFFFFFF) {
            SetError(kMgErrArg);
            return 0;
        }
        uChar* p;
        if (!Put(int32(bytes), &p) || !p) return 0;
        ConvertNumbers(mOrder, code, src, p, count, true);
        return 0;
    }
    const int32 size = DataSize(td);
    switch (code) {
    case kTDBoolean:
        if (mVersion < kFlatVerBoolean8) {
            if (count != 1) DWarn("Packed bool arrays should not come here");
            WriteBool(src[0]);
            return 0;
        }
        WriteBytes(src, count);
        return 0;
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        for (int32 i = 0; i < count && !mError; ++i)
            WriteLStr(reinterpret_cast<LStrHandle>(QxLoadHandle(src + int64(i) * size)));
        return 0;
    case kTDRefnum:
        WriteRefnums(td, src, count);
        return 0;
    case kTDPath:
        for (int32 i = 0; i < count && !mError; ++i)
            WritePath(reinterpret_cast<Path>(QxLoadHandle(src + int64(i) * size)));
        return 0;
    case kTDSubString:
        for (int32 i = 0; i < count && !mError; ++i) {
            const uChar* v = src + int64(i) * size;
            const uChar* text = reinterpret_cast<const uChar*>(QxLoadHandle(v));
            const int32 len = TDGetI32(v + 4), stride = TDGetI32(v + 8);
            if (stride != 1) DWarn("substring stride == %ld?", long(stride));
            if (len < 0 || (len > 0 && !text)) {
                SetError(kMgErrArg);
                return 0;
            }
            WriteI32(len);
            WriteBytes(text, len);
        }
        return 0;
    case kTDArray:
    case kTDSubArray:
        for (int32 i = 0; i < count && !mError; ++i)
            _WriteArray(td, src + int64(i) * size);
        return 0;
    case kTDCluster: {
        const int32 n = TDEltCount(td);
        const TD* first = TDClusterFirstElt(td);
        if (n == 1 && DataSize(first) == size) return WriteData(first, src, count);
        if (FlatStoresNothing(td)) return 0; // however many: nothing to write
        FlatPlan plan;
        if (count > 1 && IsBigEndian(mOrder) && MakeFlatPlan(td, mVersion, &plan)) {
            // Batches of elements share one reservation; an element the plan
            // cannot size goes through the walk, which reports what is wrong.
            constexpr int32 kBatch = 64;
            for (int32 v = 0; v < count && !mError;) {
                int64 total = 0;
                int32 k = 0;
                int64 bytes = 0;
                for (; k < kBatch && v + k < count; ++k) {
                    bytes = PlanElementSize(plan, src + int64(v + k) * size);
                    if (bytes < 0 || total + bytes > 0x7FFFFFFF - 4) break;
                    total += bytes;
                }
                uChar* p = nullptr;
                if (k && !Put(int32(total), &p)) return 0;
                for (int32 j = 0; j < k && p; ++j)
                    p = PlanWriteElement(plan, src + int64(v + j) * size, p);
                v += k;
                if (k < kBatch && v < count && bytes < 0) WriteData(td, src + int64(v++) * size, 1);
            }
            return 0;
        }
        for (int32 v = 0; v < count && !mError; ++v) {
            const uChar* base = src + int64(v) * size;
            int32 off = 0;
            const TD* e = first;
            for (int32 k = 0; k < n && !mError; ++k, e = TDNextElt(e)) {
                off = AlignDatum(e, off);
                WriteData(e, base + off, 1);
                off += DataSize(e);
            }
        }
        return 0;
    }
    case kTDRepeat: {
        // A repeat of count 0 has no element descriptor.
        const int64 total = int64(TDEltCount(td)) * count;
        if (total == 0 || FlatStoresNothing(td)) return 0;
        if (total > 0x7FFFFFFF) {
            SetError(kMgErrArg);
            return 0;
        }
        return WriteData(TDAt(TDBytes(td) + 6), src, int32(total));
    }
    case kTDTagged:
    case functionCode:
    case polyVICode:
        DWarn("Unsupported type (0x%x) in QXDataWriter::WriteData", unsigned(code));
        SetError(kMgErrArg);
        return 0;
    case kTDVariant:
        for (int32 i = 0; i < count && !mError; ++i) {
            if (mVersion < kFlatVerVariant)
                WriteBytes(nullptr, 16);
            else
                DOVariantFlatten(this, QxLoadHandle(src + int64(i) * size));
        }
        return 0;
    case kTDMeasure: {
        if (mVersion < kFlatVerNewWaveform && FlatIsTimestampWaveform(td)) {
            DWarn("Case not implemented yet");
            SetError(kMgErrCorrupt);
            return 0;
        }
        if (TDGetMDTFlavor(td) == kMDTTimestamp) {
            for (int32 i = 0; i < count && !mError; ++i) {
                uChar* p;
                if (!Put(16, &p)) return 0;
                if (p) mOrder->Write16(src + int64(i) * size, p);
            }
            return 0;
        }
        return WriteData(TDEffective(td), src, count);
    }
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) != kExtDataActiveXVariant) {
            DWarn("Unknown ExtDataTypeKind(%d) in QXDataWriter::WriteData", int(TDGetI16(TDBytes(td) + 4)));
            SetError(kMgErrCorrupt);
            return 0;
        }
        // No ActiveX value exists on this target: 16 zero bytes each.
        for (int32 i = 0; i < count && !mError; ++i)
            WriteBytes(nullptr, 16);
        return 0;
    default: {
        if (code == boolU16Code) DWarn("can't flatten old-style boolean");
        const int64 bytes = int64(size) * count;
        if (bytes > 0x7FFFFFFF) {
            SetError(kMgErrArg);
            return 0;
        }
        WriteBytes(src, int32(bytes));
        return 0;
    }
    }
}

namespace {

// Packs count Booleans of rows of rowLen into 16-bit words (bit 15 first,
// every row starting a new word) through the writer.
void WritePackedBools(QXDataWriter* w, const uChar* elts, int32 rows, int32 rowLen) {
    for (int32 r = 0; r < rows; ++r) {
        uInt16 word = 0;
        int32 used = 0;
        for (int32 j = 0; j < rowLen; ++j) {
            if (elts[int64(r) * rowLen + j]) word = uInt16(word | (0x8000u >> used));
            if (++used == 16) {
                w->WriteU16(word);
                word = 0;
                used = 0;
            }
        }
        if (used) w->WriteU16(word);
    }
}

// The subarray view: {data pointer; per dimension {int32 count, int32 stride}}.
struct SubView {
    const uChar* data;
    int32 ndims;
    const uChar* pairs;
    int32 Count(int32 i) const { return TDGetI32(pairs + 8 * i); }
    int32 Stride(int32 i) const { return TDGetI32(pairs + 8 * i + 4); }
};
SubView ViewOf(const TD* td, const void* src) {
    const uChar* p = static_cast<const uChar*>(src);
    return SubView{reinterpret_cast<const uChar*>(QxLoadHandle(p)), TDArrayDims(td), p + 4};
}

// Visits the elements of a view in row-major order.
template <class F> void EachViewElt(const SubView& v, int32 level, const uChar* at, F& f) {
    if (level == v.ndims) {
        f(at);
        return;
    }
    for (int32 i = 0; i < v.Count(level); ++i)
        EachViewElt(v, level + 1, at + int64(i) * v.Stride(level), f);
}

// The dimension words of a view; -1 on a negative count or an overflow.
int32 ViewCount(const SubView& v) {
    int32 dims[64];
    if (v.ndims > 64) return -1;
    for (int32 i = 0; i < v.ndims; ++i)
        dims[i] = v.Count(i);
    return ComputeNumElts(v.ndims, dims);
}

} // namespace

void QXDataWriter::_WriteArray(const TD* td, const void* src) {
    td = TDSkipWrapper(td);
    const TD* elt = TDArrayElt(td);
    const int32 ndims = TDArrayDims(td);
    if (TDCode(td) == kTDSubArray) {
        DWarn("Why are we flattening a subarray");
        const SubView v = ViewOf(td, src);
        for (int32 i = 0; i < ndims; ++i)
            WriteI32(v.Count(i));
        const int32 n = ViewCount(v);
        if (n < 0) {
            // The views never make such counts; refuse rather than walk them.
            DWarn("subarray element count overflowed");
            SetError(kMgErrArg);
            return;
        }
        if (n == 0 || !v.data) return;
        auto put = [&](const uChar* e) {
            if (!mError) WriteData(elt, e, 1);
        };
        EachViewElt(v, 0, v.data, put);
        return;
    }
    if (TDCode(td) != kTDArray) {
        DWarn("got into QXDataWriter::_WriteArray with a type of 0x%x", unsigned(TDCode(td)));
        SetError(kMgErrArg);
        return;
    }
    UHandle h = QxLoadHandle(src);
    if (!h) {
        for (int32 i = 0; i < ndims; ++i)
            WriteI32(0);
        return;
    }
    const int32* dims = reinterpret_cast<const int32*>(*h);
    for (int32 i = 0; i < ndims; ++i)
        WriteI32(TDGetI32(dims + i));
    const int32 n = ComputeNumElts(ndims, dims);
    if (n < 0) {
        DWarn("Array number of elements overflowed");
        return;
    }
    if (n > DORoom(td, h) && DataSize(elt) > 0) {
        DWarn("array dimensions exceed its handle");
        SetError(kMgErrArg);
        return;
    }
    const uChar* first = *h + DOArrayHdr(td);
    if (TDCode(TDSkipWrapper(elt)) == kTDBoolean && mVersion < kFlatVerBoolean8) {
        const int32 rowLen = ndims > 0 ? dims[ndims - 1] : 1;
        const int32 rows = ndims > 1 ? ComputeNumElts(ndims - 1, dims) : 1;
        WritePackedBools(this, first, rows, rowLen);
        return;
    }
    if (n > 0) WriteData(elt, first, n);
}

// ---- FlatSize ------------------------------------------------------------------------------

namespace {

// Whether every value of td is written in FlatSize (td, no value) bytes, so
// that n of them are sized by one multiplication. Narrower than
// TDHasFixedFlatSize: a string, path or array with a fixed limit is still
// written by its value (the count its handle holds, the path it names), so
// it is sized by its value too.
bool SizeIsConstant(const TD* td) {
    td = TDSkipWrapper(td);
    const uChar* b = TDBytes(td);
    switch (TDCode(td)) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDSubString:
    case kTDPath:
    case kTDArray:
    case kTDSubArray:
    case kTDVariant:
    case kTDTagged:
    case functionCode:
    case polyVICode:
        return false;
    case kTDCluster:
        return !TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [](const TD* e) { return !SizeIsConstant(e); });
    case kTDRepeat:
        return TDEltCount(td) == 0 || SizeIsConstant(TDAt(b + 6));
    case kTDRefnum:
        return !FlatIsNameRefnum(TDRefnumKind(td));
    case kTDMeasure:
        return TDGetMDTFlavor(td) == kMDTTimestamp || SizeIsConstant(TDAt(b + 6));
    default:
        return true;
    }
}

} // namespace

int32 QXDataWriter::ArrayFlatSize(const TD* td, const void* src) {
    const TD* elt = TDArrayElt(td);
    const int32 ndims = TDArrayDims(td);
    int64 total = 4 * int64(ndims);
    const bool fixedElt = SizeIsConstant(elt);
    // Below the one-byte Boolean an array of Booleans is packed, and the
    // elements of any other array whose run reduces to Booleans are one
    // word together (the writer keeps the first).
    const bool packedBools = TDCode(TDSkipWrapper(elt)) == kTDBoolean && mVersion < kFlatVerBoolean8;
    const bool oneWord = TDCode(td) == kTDArray && !packedBools && FlatOldBoolRun(elt, mVersion);
    if (!src) {
        const int32 fixedCount = TDFixedEltCount(td);
        if (fixedCount > 0 && packedBools && ndims <= 64) {
            int32 dims[64];
            for (int32 i = 0; i < ndims; ++i)
                dims[i] = TDArrayDim(td, i) & 0x7FFFFFFF;
            const int32 words = ComputeNumEltsPackedBool(ndims, dims);
            total += words < 0 ? 0 : 2 * int64(words);
        } else if (fixedCount > 0 && oneWord) {
            total += 2;
        } else if (fixedCount > 0) {
            total += int64(fixedCount) * FlatSize(elt, nullptr);
        }
    } else if (TDCode(td) == kTDSubArray) {
        const SubView v = ViewOf(td, src);
        const int32 n = ViewCount(v);
        if (n < 0) {
            total = -1;
        } else if (n > 0 && v.data) {
            if (fixedElt) {
                total += int64(n) * FlatSize(elt, nullptr);
            } else {
                auto add = [&](const uChar* e) { total += FlatSize(elt, e); };
                EachViewElt(v, 0, v.data, add);
            }
        }
    } else if (UHandle h = QxLoadHandle(src)) {
        const int32* dims = reinterpret_cast<const int32*>(*h);
        const int32 n = ComputeNumElts(ndims, dims);
        if (n > 0 && n > DORoom(td, h) && DataSize(elt) > 0) {
            DWarn("array dimensions exceed its handle");
            SetError(kMgErrArg);
            return 0;
        }
        if (n < 0) {
            // Written with its dimensions and no elements.
        } else if (packedBools) {
            const int32 words = ComputeNumEltsPackedBool(ndims, dims);
            total += words < 0 ? 0 : 2 * int64(words);
        } else if (oneWord) {
            if (n > 0) total += 2;
        } else if (fixedElt) {
            total += int64(n) * FlatSize(elt, nullptr);
        } else {
            const uChar* first = *h + DOArrayHdr(td);
            const int32 esz = DataSize(elt);
            FlatPlan plan;
            const bool planned = n > 1 && MakeFlatPlan(elt, mVersion, &plan);
            for (int32 i = 0; i < n && total <= 0x7FFFFFFF; ++i) {
                const uChar* e = first + int64(i) * esz;
                const int64 bytes = planned ? PlanElementSize(plan, e) : -1;
                total += bytes >= 0 ? bytes : FlatSize(elt, e);
            }
        }
    }
    if (total < 0 || total > 0x7FFFFFFF) {
        DWarn("FlatSize for array is negative");
        SetError(kMgErrCorrupt);
        return 0;
    }
    return int32(total);
}

int32 QXDataWriter::FlatSize(const TD* tdIn, const void* srcIn) {
    if (!tdIn) return 0;
    const TD* td = TDSkipWrapper(tdIn);
    const uChar* src = static_cast<const uChar*>(srcIn);
    if (TDCode(td) == kTDMeasure) {
        if (TDGetMDTFlavor(td) == kMDTTimestamp) return 16;
        td = TDSkipWrapper(TDEffective(td));
    }
    const int32 code = TDCode(td);
    if (TDCodeIsNumeric(code) && NumBaseType(code)) return NumStoredSize(code);
    switch (code) {
    case kTDBoolean:
        return mVersion < kFlatVerBoolean8 ? 2 : 1;
    case kTDRefnum: {
        const int32 kind = TDRefnumKind(td);
        if (!FlatIsNameRefnum(kind) || mVersion < kFlatVerRefnumKinds) return 4;
        int64 n = 4 + (src ? gRefnumSeams.Now().objNameLen(src) : 0);
        if (FlatHasSessionData(kind, mVersion)) {
            OutputBuf counter;
            QXDataWriter w(&counter, mVersion, *mOrder);
            gGenRefnumFlatSeams.Now().save(td, src, &w);
            n += counter.GetSize();
        }
        return int32(n);
    }
    case kTDPath:
        return src ? FFlattenPathToBuf(reinterpret_cast<Path>(QxLoadHandle(src)), nullptr, nullptr) : 12;
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDSubString: {
        // Counts up to 0x7FFFFFFF: the sum is taken in 64 bits and answered
        // no larger than an int32 holds, never wrapped to a small or negative
        // size that a buffer or a size check would then trust.
        if (src) {
            if (code == kTDSubString) return Saturated(4 + int64(TDGetI32(src + 4)));
            UHandle h = QxLoadHandle(src);
            return Saturated(4 + (h ? int64(TDGetI32(*h)) : 0));
        }
        const int32 limit = TDStringLimit(td);
        return TDLimitIsFixed(limit) ? Saturated(4 + int64(TDLimitCount(limit))) : 4;
    }
    case kTDArray:
    case kTDSubArray:
        return ArrayFlatSize(td, src);
    case kTDCluster: {
        int64 sum = 0;
        int32 off = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            sum += FlatSize(e, src ? src + off : nullptr);
            off += DataSize(e);
        }
        return sum > 0x7FFFFFFF ? 0x7FFFFFFF : int32(sum);
    }
    case kTDRepeat: {
        const int32 n = TDEltCount(td);
        if (n == 0) return 0; // no element descriptor follows the count
        if (FlatOldBoolRun(td, mVersion)) return 2;
        const TD* e = TDAt(TDBytes(td) + 6);
        if (!src || SizeIsConstant(e)) return Saturated(int64(n) * FlatSize(e, nullptr));
        int64 sum = 0;
        const int32 esz = DataSize(e);
        for (int32 i = 0; i < n; ++i)
            sum += FlatSize(e, src + int64(i) * esz);
        return sum > 0x7FFFFFFF ? 0x7FFFFFFF : int32(sum);
    }
    case kTDVariant: {
        if (mVersion < kFlatVerVariant) return 16;
        if (!src) return 8;
        OutputBuf counter;
        QXDataWriter w(&counter, mVersion, *mOrder);
        DOVariantFlatten(&w, QxLoadHandle(src));
        return counter.GetSize();
    }
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) == kExtDataActiveXVariant) return 16;
        DWarn("Unknown ExtDataTypeKind(%d)", int(TDGetI16(TDBytes(td) + 4)));
        SetError(kMgErrCorrupt);
        return 0;
    case kTDTagged:
    case functionCode:
    case polyVICode:
        DWarn("why are we flattening a %x?", unsigned(code));
        SetError(kMgErrArg);
        return 0;
    default:
        return DataSize(td);
    }
}

// ---- Entry points -------------------------------------------------------------------------

int32 FlatSizeEx(const TD* td, const void* data, int32 flags) {
    OutputBuf counter;
    QXDataWriter w(&counter, FlatVersionForFlags(flags), BigEndianizer());
    return w.FlatSize(td, data);
}

extern "C" int32 FlatSize(const TD* td, const void* data) noexcept {
    return FlatSizeEx(td, data, 0);
}

uInt8* FlattenDataEx(uInt8* dst, const TD* td, const void* data, int32 flags) {
    if (!dst) return dst;
    UncheckedOutputBuf out(dst);
    QXDataWriter w(&out, FlatVersionForFlags(flags), BigEndianizer());
    w.WriteData(td, data, 1);
    return dst + out.GetSize();
}

extern "C" uInt8* FlattenData(uInt8* dst, const TD* td, const void* data) noexcept {
    return FlattenDataEx(dst, td, data, 0);
}

MgErr FlattenToLStr(LStrHandle* str, const TD* td, const void* data, int32 flags) {
    if (!str) return kMgErrNone;
    const FlatVersion version = FlatVersionForFlags(flags);
    OutputBuf counter;
    QXDataWriter measure(&counter, version, BigEndianizer());
    const int32 size = measure.FlatSize(td, data);
    if (MgErr err = measure.GetError()) return err;
    if (size > 0x7FFFFFFF - 4) return kMgErrMemFull;
    UHandle h = reinterpret_cast<UHandle>(*str);
    if (!h) {
        h = DSNewHandle(size + 4);
        if (!h) return kMgErrMemFull;
        *str = reinterpret_cast<LStrHandle>(h);
    } else if (MgErr err = DSSetHandleSize(h, size + 4)) {
        return err;
    }
    TDPutI32(*h, size);
    StaticOutputBuf out(*h + 4, size);
    QXDataWriter w(&out, version, BigEndianizer());
    w.WriteData(td, data, 1);
    return w.GetError();
}

UHandle FlattenDataToHandle(UHandle h, const TD* td, const void* data, int32 flags) {
    const FlatVersion version = FlatVersionForFlags(flags);
    OutputBuf counter;
    QXDataWriter measure(&counter, version, BigEndianizer());
    const int32 size = measure.FlatSize(td, data);
    if (measure.GetError()) return nullptr;
    if (!h) {
        h = AZNewHClr(size);
        if (!h) return nullptr;
    } else if (AZSetHandleSize(h, size)) {
        return nullptr;
    }
    StaticOutputBuf out(*h, size);
    QXDataWriter w(&out, version, BigEndianizer());
    w.WriteData(td, data, 1);
    return h;
}

uInt8* FlattenArrayGather(uInt8* dst, const TD* eltTD, int32 ndims, const int32* dims, int32 nruns,
                          const QxGatherRun* runs) {
    if (ndims <= 0 || !dst) return dst;
    int32 product = 1;
    bool tooBig = false;
    for (int32 i = 0; i < ndims; ++i) {
        if (dims[i] < 0 || BitLength(uInt32(dims[i])) + BitLength(uInt32(product)) >= 31) {
            tooBig = true;
            break;
        }
        product *= dims[i];
    }
    uInt8* p = dst;
    if (tooBig) {
        DWarn("FlattenArrayGather array to big?");
        for (int32 i = 0; i < ndims; ++i) {
            PutBE32(p, 0);
            p += 4;
        }
        return p;
    }
    for (int32 i = 0; i < ndims; ++i) {
        PutBE32(p, uInt32(dims[i]));
        p += 4;
    }
    int64 wrote = 0;
    for (int32 r = 0; r < nruns; ++r)
        wrote += runs[r].count > 0 ? runs[r].count : 0;
    if (wrote > product) {
        DAbort("FlattenArrayGather expected %d but wrote %d", int(product), int(wrote));
        return p;
    }
    if (wrote < product) DWarn("FlattenArrayGather expected %d but wrote %d", int(product), int(wrote));
    // Each run in one piece: the same bytes as flattening its elements one by one.
    for (int32 r = 0; r < nruns; ++r) {
        if (runs[r].count <= 0) continue;
        UncheckedOutputBuf out(p);
        QXDataWriter w(&out, TDCurrentVersion(), BigEndianizer());
        w.WriteData(eltTD, runs[r].first, runs[r].count);
        p += out.GetSize();
    }
    return p;
}

// ---- Word-array form of descriptors -----------------------------------------------------

namespace {

// Substrings and subarrays become strings and arrays, through every composite.
void UnviewTD(uChar* b) {
    const int32 code = b[2];
    switch (code) {
    case kTDSubString:
        b[2] = kTDString;
        return;
    case kTDSubArray:
        b[2] = kTDArray;
        [[fallthrough]];
    case kTDArray:
        UnviewTD(const_cast<uChar*>(TDBytes(TDArrayElt(TDAt(b)))));
        return;
    case kTDCluster:
    case kTDTagged:
    case kTDRepeat: {
        // A repeat has one element descriptor, none when its count is 0.
        const int32 n = code == kTDRepeat ? (TDGetU16(b + 4) ? 1 : 0) : TDGetU16(b + 4);
        uChar* e = b + 6;
        for (int32 i = 0; i < n; ++i, e += TDGetU16(e))
            UnviewTD(e);
        return;
    }
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        UnviewTD(b + 4);
        return;
    case NamedTypeWrapper:
        UnviewTD(const_cast<uChar*>(TDBytes(TDWrapperInner(TDAt(b)))));
        return;
    default:
        return;
    }
}

void SwapWords(uChar* b, int32 size) {
    for (int32 i = 0; i + 1 < size; i += 2) {
        const uChar t = b[i];
        b[i] = b[i + 1];
        b[i + 1] = t;
    }
}

} // namespace

void BastardizeMutate(TD* td, int32 toWordArray, int32 oldFlag) {
    if (!td) return;
    FlatVersion v = GetMutationVersion();
    if (!v) v = TDCurrentVersion();
    if (IsVersionOldStd(v) != (oldFlag != 0)) DWarn("Error calculating mutation in BastardizeMutate.");
    uChar* b = TDBytes(td);
    if (toWordArray) {
        UnviewTD(b);
        const int32 size = TDSize(td);
        TDStandardizeCore(td, 1, v);
        SwapWords(b, size);
    } else {
        const int32 size = TDGetU16(b); // the first word holds the size as a native number
        SwapWords(b, size);
        TDStandardizeCore(td, 0, v);
    }
}

void BastardizeMutateTD(TD* td, int32 toWordArray) {
    BastardizeMutate(td, toWordArray, 0);
}
