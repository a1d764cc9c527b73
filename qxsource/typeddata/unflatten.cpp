// The reader of the flattened standard form: QXDataReader, the unflatten
// entry points (slot 503 among them) and the least readers of variant
// records and generic-refnum session data.
//
// Every byte comes from outside. Invariants:
//  1. Every count read from the input is checked against what the input still
//     holds before anything is allocated or copied: string bytes (74),
//     array elements times their least stored size (116), descriptor sizes
//     (74), attribute counts (74), a variant's contents (74).
//  2. Dimension products that are negative or need more than 30 bits are 116.
//  3. Raw images of handles and pointers (0x31, 0x34, 0x35, 0x41, raw blocks
//     over types with handles) never become live pointers: the destination
//     gets null, and the reader notes it. A raw image cut short frees what
//     the destination held.
//  4. The destination stays a valid value at every step: a failed read of
//     numbers zero-fills them, a handle is resized only after its bytes were
//     taken, and every handle in it is either ours or null.
//  5. A descriptor read from the input passes TDValidate before any walk, and
//     once in the current layout again, exactly (nothing after its contents).
//  6. What the input's descriptors alone can make a reader do is bounded by
//     its allowances (flatten.h): memory reserved beyond the input's bytes
//     (bounded and fixed capacities, element defaults, a variant's block)
//     and array elements that store no bytes. Elements that take no bytes at
//     all, stored or in memory, are never walked one by one.
//
// Decisions where the format leaves room, kept as the engine has them:
//  - An array's elements times their least stored size must be in the input
//    for every array (116), not only for those of more than 131072 elements;
//    a fixed string's least size is its full size, even though a shorter
//    stored count is read.
//  - Bytes after a descriptor's contents are accepted by the walkers, but a
//    descriptor read from the input is refused (74) when any follow its
//    contents once it is in the current layout (old layouts carry some that
//    the mutation removes): no walker is ever shown bytes a peer put there.
//    Refnums are the one exception (TDValidate's exact check exempts them):
//    their kind data is the object manager's to size, and the validator
//    walks only the part it knows (carried descriptors, class names; the
//    rest of an identifier not at all), so it cannot tell where their
//    contents end. Such bytes are kept as they come; they lie inside the
//    refnum's size, every walker steps over a refnum by that size, and only
//    the object manager reads them, as identifier bytes and within it.
//  - Fill bytes (after a name, after enum item names) are kept as they come,
//    zero or not.
//  - Code 0x20, the 16-bit Boolean of old data, is refused in a descriptor of
//    the current version; data of older versions may carry it.
//  - A variant's contents are read into a zero-filled block, not one holding
//    the type's defaults, so that a fixed array in a variant is refused (74).
// Calls the binary reader, the input buffers, the descriptor walkers and
// validator, the array sizing, the data operations (defaults, deflate) and
// the variant module and the refnum seams. No state but the two allowances (atomic, read when a reader is
// made); no locks: a reader lives on its caller's stack.

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/time/KQTime.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatint.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/genrefnumseams.h"
#include "qxsource/typeddata/refnumseams.h"
#include "qxsource/typeddata/tdvalidate.h"

namespace {

constexpr int32 kMaxFlatDims = 64;

// The allowances (flatten.h): written by tests and tuning, read when a reader
// is made.
std::atomic<int32> gReserveAllowance{kFlatReserveAllowance};
std::atomic<int32> gEmptyEltAllowance{kFlatEmptyEltAllowance};

uChar* At(void* p, int64 off) {
    return p ? static_cast<uChar*>(p) + off : nullptr;
}

} // namespace

void FlatSetReadAllowances(int32 reserveBytes, int32 emptyElts) {
    gReserveAllowance.store(reserveBytes < 0 ? 0 : reserveBytes);
    gEmptyEltAllowance.store(emptyElts < 0 ? 0 : emptyElts);
}

int32 FlatReadReserveAllowance() {
    return gReserveAllowance.load();
}

QXDataReader::QXDataReader(InputBuf* in, FlatVersion version, int32 flags, const Endianizer& order)
    : BinDataReader(in, order), mVersion(version), mFlags(flags & (kFlatFlagIgnoreBounds | kFlatFlagFromPeer)),
      mReserveAllowance(gReserveAllowance.load()), mEmptyEltAllowance(gEmptyEltAllowance.load()) {}

QXDataReader::~QXDataReader() {
    if (mError) DPrintf("QXDataReader finished with %d error", int(mError));
    // The base would report the same error again.
    mError = kMgErrNone;
}

Bool8 QXDataReader::ReadBool() {
    if (mVersion < kFlatVerBoolean8) return (ReadU16() & 0x8000) ? 1 : 0;
    return ReadU8();
}

int64 QXDataReader::Remaining() {
    if (!mIn || mError) return 0;
    const int32 size = mIn->GetSize();
    if (size < 0) return 0;
    const int64 left = int64(size) - mIn->Tell();
    return left < 0 ? 0 : left;
}

// ---- Allowances ------------------------------------------------------------------------------

int64 QXDataReader::LeastSize(const TD* td) {
    OutputBuf counter;
    QXDataWriter measure(&counter, mVersion, *mOrder);
    const int32 n = measure.FlatSize(td, nullptr);
    return measure.GetError() ? -1 : n;
}

bool QXDataReader::Reserve(int64 bytes, MgErr refusal) {
    if (bytes <= 0) return true;
    mReserved = DOCeiled(mReserved + DOCeiled(bytes));
    if (mReserved > mReserveAllowance) {
        DWarn("flattened data: more than %ld bytes asked for beyond the input", long(mReserveAllowance));
        SetError(refusal);
        return false;
    }
    if (OverCallerAllowance()) {
        SetError(refusal);
        return false;
    }
    return true;
}

UPtr QXDataReader::NewValueBlock(const TD* td) {
    if (mError) return nullptr;
    if (!mIn || mIn->GetSize() < 0) {
        // An input with an error pending (one over no memory among them):
        // that error, which any read would answer.
        MgErr pending = kMgErrArg;
        if (mIn) mIn->Read(1, &pending, nullptr);
        SetError(pending ? pending : kMgErrArg);
        return nullptr;
    }
    const int32 size = DataSize(td);
    const int64 least = LeastSize(td);
    if (least < 0 || least > Remaining()) {
        SetError(kMgErrCorrupt);
        return nullptr;
    }
    if (size <= 0 || !Reserve(int64(size) - least, kMgErrMemFull)) return nullptr;
    UPtr block = DSNewPClr(size);
    if (!block) SetError(kMgErrMemFull);
    return block;
}

// ---- Descriptors -----------------------------------------------------------------------------

TD* QXDataReader::ReadTD() {
    if (mError) return nullptr;
    const int32 size = ReadU16();
    if (mError) return nullptr;
    if (size < 4 || size - 2 > Remaining()) {
        SetError(kMgErrCorrupt);
        return nullptr;
    }
    if (mOrder != &BigEndianizer()) {
        DWarn("we can only load TDs from standard form");
        SetError(kMgErrNotSupported);
        return nullptr;
    }
    UPtr p = DSNewPtr(size);
    if (!p) {
        SetError(kMgErrMemFull);
        return nullptr;
    }
    PutBE16(p, uInt16(size));
    ReadBytes(p + 2, size - 2);
    TDValidateOpts opts;
    opts.version = mVersion;
    opts.flags = kTDValStandardOrder;
    if (!mError && TDValidate(p, size, opts) != kMgErrNone) SetError(kMgErrCorrupt);
    if (!mError) {
        if (MgErr err = TDStandardizeCore(TDAt(p), 0, mVersion)) SetError(err);
    }
    if (!mError && mVersion < TDCurrentVersion()) {
        // Old layouts are mutated to the current one: measure, copy into a
        // block with the room the mutation needs, apply.
        uChar* end = p + size;
        int32 changed = 0, growth = 0, room = 0;
        MgErr err = TypeMutationCore(TDAt(p), &end, 0, 0, 0, mVersion, &changed, &growth, &room);
        if (!err && changed) {
            const int32 grown = size + (room > growth ? room : growth);
            UPtr q = grown > size ? DSNewPClr(grown) : nullptr;
            if (grown > size && !q) {
                err = kMgErrMemFull;
            } else {
                if (q) {
                    std::memcpy(q, p, size_t(size));
                    DSDisposePtr(p);
                    p = q;
                }
                end = p + size;
                int32 again = 0;
                err = TypeMutationCore(TDAt(p), &end, 0, 1, 0, mVersion, &again, &growth, &room);
            }
        }
        if (err) SetError(err);
    }
    if (!mError) {
        // Once in the current layout, nothing may follow the contents: no
        // walker ever reads bytes that a peer put there.
        TDValidateOpts exact;
        exact.flags = kTDValExact;
        if (TDValidate(p, TDSize(TDAt(p)), exact) != kMgErrNone) SetError(kMgErrCorrupt);
    }
    if (mError) {
        DSDisposePtr(p);
        return nullptr;
    }
    return TDAt(p);
}

// ---- Values ----------------------------------------------------------------------------------

int32 QXDataReader::ReadData(const TD* tdIn, void* dstIn, int32 count) {
    if (mError || !tdIn || !mIn) {
        if (!mError) SetError(kMgErrArg);
        return 0;
    }
    const int32 start = mIn->Tell();
    if (count <= 0) return 0;
    const TD* td = TDSkipWrapper(tdIn);
    const int32 code = TDCode(td);
    uChar* dst = static_cast<uChar*>(dstIn);
    const int32 size = DataSize(td);

    if ((TDCodeIsNumeric(code) && NumBaseType(code)) || TDCodeIsEnum(code)) {
        const int64 stored = int64(count) * FlatNumStoredSize(code);
        const uChar* p = stored <= Remaining() ? Take(int32(stored)) : nullptr;
        if (!p) {
            SetError(kMgErrCorrupt);
            if (dst) std::memset(dst, 0, size_t(int64(count) * size));
        } else if (dst) {
            FlatConvertNumbers(mOrder, code, p, dst, count);
            if (TDCodeIsEnum(code)) {
                const uInt32 items = uInt32(int32(TDGetI16(TDBytes(td) + 4)));
                for (int32 i = 0; i < count; ++i) {
                    uChar* v = dst + int64(i) * size;
                    uInt32 x = 0;
                    std::memcpy(&x, v, size_t(size));
                    if (x >= items) {
                        x = items - 1;
                        std::memcpy(v, &x, size_t(size));
                    }
                }
            }
        }
        return mIn->Tell() - start;
    }
    switch (code) {
    case kTDBoolean:
        if (mVersion < kFlatVerBoolean8) {
            if (count != 1) DWarn("should not be doing multiple old bools");
            const Bool8 b = ReadBool();
            if (dst) dst[0] = b;
        } else {
            ReadRaw(td, dst, count);
        }
        break;
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        ReadStrings(td, dst, count);
        break;
    case kTDPath:
        for (int32 i = 0; i < count && !mError; ++i) {
            if (!dst) {
                ReadPath(nullptr);
                continue;
            }
            Path p = reinterpret_cast<Path>(QxLoadHandle(dst + int64(i) * size));
            ReadPath(&p);
            QxStoreHandle(dst + int64(i) * size, reinterpret_cast<UHandle>(p));
        }
        break;
    case kTDArray:
        for (int32 i = 0; i < count && !mError; ++i)
            ReadArray(td, At(dst, int64(i) * size));
        break;
    case kTDCluster: {
        const int32 n = TDEltCount(td);
        const TD* first = TDClusterFirstElt(td);
        if (n == 1 && DataSize(first) == size) {
            ReadData(first, dst, count);
            break;
        }
        if (FlatStoresNothing(td)) break; // however many: nothing to read
        for (int32 v = 0; v < count && !mError; ++v) {
            uChar* base = At(dst, int64(v) * size);
            int32 off = 0;
            const TD* e = first;
            for (int32 k = 0; k < n && !mError; ++k, e = TDNextElt(e)) {
                off = AlignDatum(e, off);
                ReadData(e, At(base, off), 1);
                off += DataSize(e);
            }
        }
        break;
    }
    case kTDRepeat: {
        const int64 total = int64(TDEltCount(td)) * count;
        if (total == 0 || FlatStoresNothing(td)) break;
        if (total > 0x7FFFFFFF) {
            SetError(kMgErrCorrupt);
            break;
        }
        ReadData(TDAt(TDBytes(td) + 6), dst, int32(total));
        break;
    }
    case kTDVariant:
        ReadVariants(dst, count);
        break;
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) != kExtDataActiveXVariant) {
            DWarn("Unknown ExtDataTypeKind(%d) in QXDataReader::ReadData", int(TDGetI16(TDBytes(td) + 4)));
            SetError(kMgErrCorrupt);
            break;
        }
        // No ActiveX value can be built on this target: the 16 bytes of each
        // are skipped and the value stays the empty one.
        for (int32 i = 0; i < count && !mError; ++i) {
            Take(16);
            if (dst) {
                DeflateValue(td, dst + int64(i) * size);
                std::memset(dst + int64(i) * size, 0, size_t(size));
            }
        }
        break;
    case kTDRefnum:
        ReadRefnums(td, dst, count);
        break;
    case kTDMeasure:
        ReadMeasure(td, dst, count);
        break;
    case kTDSubString:
    case kTDSubArray:
    case kTDTagged:
    case functionCode:
    case polyVICode:
        DWarn("Unsupported type (0x%x) in QXDataReader::ReadData", unsigned(code));
        SetError(kMgErrArg);
        break;
    default:
        ReadRaw(td, dst, count);
        break;
    }
    return mIn->Tell() - start;
}

void QXDataReader::ReadRaw(const TD* td, uChar* dst, int32 count) {
    if (TDCode(td) == boolU16Code) DWarn("can't flatten old-style boolean");
    const int32 size = DataSize(td);
    const int64 bytes = int64(size) * count;
    if (bytes <= 0) return;
    const uChar* p = bytes <= Remaining() ? Take(int32(bytes)) : nullptr;
    if (!p) SetError(kMgErrCorrupt);
    if (!dst) return;
    if (FlatRawHoldsPointer(td)) {
        // A memory reference from another process is never made live, and a
        // short input leaves no value: either way what the destination held
        // is freed and the value becomes null.
        if (p) DWarn("flattened data: raw handle image of type 0x%x read as null", unsigned(TDCode(td)));
        DeflateValues(td, dst, count);
        p = nullptr;
    }
    if (p)
        std::memcpy(dst, p, size_t(bytes));
    else
        std::memset(dst, 0, size_t(bytes));
}

void QXDataReader::ReadStrings(const TD* td, uChar* dst, int32 count) {
    const int32 bound = TDStringLimit(td);
    for (int32 i = 0; i < count && !mError; ++i) {
        const int32 len = ReadI32();
        if (mError) return;
        if (len < 0 || len > Remaining()) {
            SetError(kMgErrCorrupt);
            return;
        }
        if (!dst) {
            Take(len);
            continue;
        }
        uChar* var = dst + 4 * int64(i);
        UHandle h = QxLoadHandle(var);
        const int32 cap = bound == -1 ? len : TDLimitCount(bound);
        if (cap == 0 && !h) {
            Take(len);
            continue;
        }
        if (bound != -1 && (!h || DSGetHandleSize(h) != cap + 4))
            DWarn("fixed/bounded str was prealloc'd or prealloc'd to wrong size?");
        // The bytes are taken before the handle changes, so a short input
        // leaves the old string as it was.
        const uChar* p = Take(len);
        if (!p && len > 0) return;
        if (cap > 0x7FFFFFFF - 4) {
            SetError(kMgErrNoStringMemory);
            return;
        }
        // Room beyond the stored bytes comes from the descriptor's limit.
        if ((!h || DSGetHandleSize(h) != cap + 4) && !Reserve(int64(cap) - len, kMgErrNoStringMemory)) return;
        if (!h) {
            h = DSNewHandle(cap + 4);
            if (!h) {
                SetError(kMgErrNoStringMemory);
                return;
            }
            QxStoreHandle(var, h);
        } else if (DSGetHandleSize(h) != cap + 4 && DSSetHandleSize(h, cap + 4) != kMgErrNone) {
            // The old handle is kept whole; its string becomes empty.
            if (DSGetHandleSize(h) >= 4) TDPutI32(*h, 0);
            SetError(kMgErrNoStringMemory);
            return;
        }
        const int32 n = len < cap ? len : cap;
        if (n > 0) std::memcpy(*h + 4, p, size_t(n));
        if (cap > n) std::memset(*h + 4 + n, 0, size_t(cap - n));
        TDPutI32(*h, bound == -1 ? len : TDLimitIsFixed(bound) ? cap : n);
    }
}

void QXDataReader::ReadRefnums(const TD* td, uChar* dst, int32 count) {
    const int32 kind = TDRefnumKind(td);
    if (mVersion < kFlatVerRefnumKinds) {
        const int64 bytes = 4 * int64(count);
        if (bytes > Remaining() || !Take(int32(bytes))) SetError(kMgErrCorrupt);
        if (dst) std::memset(dst, 0, size_t(bytes));
        return;
    }
    if (FlatIsNameRefnum(kind)) {
        for (int32 i = 0; i < count && !mError; ++i) {
            uChar* r = At(dst, 4 * int64(i));
            LStrHandle name = ReadLStr();
            if (!mError && r) {
                if (MgErr err = gRefnumSeams.Now().objFind(name, r, td)) SetError(err);
            }
            if (!mError && FlatHasSessionData(kind, mVersion)) gGenRefnumFlatSeams.Now().registerData(td, r, this);
            if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
        }
        return;
    }
    const int64 bytes = 4 * int64(count);
    const uChar* p = bytes <= Remaining() ? Take(int32(bytes)) : nullptr;
    if (!p) {
        SetError(kMgErrCorrupt);
        if (dst) std::memset(dst, 0, size_t(bytes));
        return;
    }
    if (dst) FlatConvertNumbers(mOrder, kTDU32, p, dst, count);
}

void QXDataReader::ReadMeasure(const TD* td, uChar* dst, int32 count) {
    const int32 size = DataSize(td);
    if (mVersion < kFlatVerNewWaveform && FlatIsTimestampWaveform(td)) {
        for (int32 i = 0; i < count && !mError; ++i)
            ReadOldWaveform(td, At(dst, int64(i) * size));
        return;
    }
    if (TDGetMDTFlavor(td) == kMDTTimestamp) {
        for (int32 i = 0; i < count && !mError; ++i) {
            const uChar* p = Take(16);
            if (!dst) continue;
            if (p)
                mOrder->Read16(p, dst + int64(i) * size);
            else
                std::memset(dst + int64(i) * size, 0, 16);
        }
        return;
    }
    ReadData(TDEffective(td), dst, count);
}

void QXDataReader::ReadOldWaveform(const TD* td, uChar* dst) {
    // The old layout: t0 as a DBL, dt, Y, error, "hi res t0" (two DBLs,
    // dropped), attributes. The value's own layout: t0 as a timestamp, dt,
    // Y, error, attributes.
    const TD* wf = TDEffective(td);
    if (TDEltCount(wf) != 5) {
        DWarn("old waveform layout for a waveform of %d elements", int(TDEltCount(wf)));
        SetError(kMgErrArg);
        return;
    }
    const TD* e = TDClusterFirstElt(wf);
    int32 off = AlignDatum(e, 0);
    const float64 t0 = ReadF64();
    if (dst && !mError) {
        AbsTime t;
        AbsTimeFromDouble(t0, &t);
        std::memcpy(dst + off, &t, sizeof t);
    }
    off += DataSize(e);
    e = TDNextElt(e);
    for (int32 k = 1; k < 4 && !mError; ++k, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        ReadData(e, At(dst, off), 1);
        off += DataSize(e);
    }
    if (!mError) Take(16);
    if (!mError) ReadData(e, At(dst, AlignDatum(e, off)), 1);
}

void QXDataReader::ReadVariants(uChar* dst, int32 count) {
    for (int32 i = 0; i < count && !mError; ++i) {
        uChar* slot = At(dst, 4 * int64(i));
        if (mVersion < kFlatVerVariant) {
            // Sixteen bytes of an old variant: no value can be made of them.
            if (16 > Remaining() || !Take(16)) SetError(kMgErrCorrupt);
            if (slot && QxLoadHandle(slot)) DOVariantRelease(slot);
            if (slot) QxStoreHandle(slot, nullptr);
            continue;
        }
        if (mVariantDepth >= kVariantMaxNesting) {
            SetError(kMgErrCorrupt);
            return;
        }
        ++mVariantDepth;
        QxVariantUnflatten(this, slot);
        --mVariantDepth;
    }
}

// ---- Arrays ----------------------------------------------------------------------------------

void QXDataReader::ReadPackedBools(uChar* elts, int32 ndims, const int32* dims, bool store) {
    const int32 rowLen = ndims > 0 ? dims[ndims - 1] : 1;
    const int32 rows = ndims > 1 ? ComputeNumElts(ndims - 1, dims) : 1;
    for (int32 r = 0; r < rows && !mError; ++r) {
        for (int32 j = 0; j < rowLen && !mError; j += 16) {
            const uInt16 word = ReadU16();
            if (!store || mError) continue;
            for (int32 b = 0; b < 16 && j + b < rowLen; ++b)
                elts[int64(r) * rowLen + j + b] = (word & (0x8000u >> b)) ? 1 : 0;
        }
    }
}

void QXDataReader::ReadSubArray(const TD* elt, uChar* dst, int32 level, int32 ndims, const int32* stored,
                                const int32* counts, const int32* strides, bool withReader) {
    if (mError) return;
    if (level == ndims) {
        if (withReader)
            ReadData(elt, dst, 1);
        else if (dst)
            ResetToDefaultData(elt, dst);
        return;
    }
    // Without a destination (stored elements beyond the handle) every
    // position stays without one.
    for (int32 i = 0; i < counts[level] && !mError; ++i)
        ReadSubArray(elt, At(dst, int64(i) * strides[level]), level + 1, ndims, stored, counts, strides,
                     withReader && i < stored[level]);
    if (withReader)
        for (int32 i = counts[level]; i < stored[level] && !mError; ++i)
            ReadSubArray(elt, nullptr, level + 1, ndims, stored, counts, strides, true);
}

void QXDataReader::ReadArray(const TD* arrayTD, void* dstVar) {
    if (mError) return;
    const TD* td = TDSkipWrapper(arrayTD);
    const TD* elt = TDArrayElt(td);
    const int32 ndims = TDArrayDims(td);
    if (ndims > kMaxFlatDims) {
        DWarn("flattened array of %d dimensions", int(ndims));
        SetError(kMgErrCorrupt);
        return;
    }
    int32 dims[kMaxFlatDims];
    for (int32 i = 0; i < ndims; ++i)
        dims[i] = ReadI32();
    if (mError) return;
    const int32 n = ComputeNumElts(ndims, dims);
    if (n < 0 || BitLength(uInt32(n)) > 30) {
        SetError(kMgErrFlatDims);
        return;
    }
    bool zeroButNot = false;
    for (int32 i = 0; i < ndims && n == 0; ++i)
        if (dims[i] != 0) zeroButNot = true;
    const bool oldBools = TDCode(TDSkipWrapper(elt)) == kTDBoolean && mVersion < kFlatVerBoolean8;
    // Elements whose run reduces to old Booleans are one word together.
    const bool oneWord = !oldBools && FlatOldBoolRun(elt, mVersion);

    // What the elements take at the least must still be in the input: a
    // corrupt count never becomes an allocation. An element whose least size
    // cannot be told (one past 2 GB) is refused like one too large for it.
    int64 least;
    const int64 eltLeast = oldBools ? 0 : LeastSize(elt);
    if (oldBools)
        least = 2 * int64(ComputeNumEltsPackedBool(ndims, dims));
    else if (oneWord)
        least = n > 0 ? 2 : 0;
    else
        least = eltLeast < 0 ? Remaining() + 1 : int64(n) * eltLeast;
    if (least > Remaining()) {
        SetError(kMgErrFlatDims);
        return;
    }
    // Elements that store no bytes take no input, so the input cannot bound
    // them: the reader's allowance does (so do those after the first of a
    // run of old Booleans). Those that take no memory either are not walked
    // one by one.
    if (!oldBools && (eltLeast == 0 || oneWord) && n > 0) {
        mEmptyElts += n;
        if (mEmptyElts > mEmptyEltAllowance) {
            DWarn("flattened data: more than %ld array elements that store nothing", long(mEmptyEltAllowance));
            SetError(kMgErrFlatDims);
            return;
        }
    }
    const bool walk = n > 0 && (oldBools || !FlatStoresNothing(elt));
    if (!dstVar) {
        if (oldBools)
            ReadPackedBools(nullptr, ndims, dims, false);
        else if (walk)
            ReadData(elt, nullptr, n);
        return;
    }

    const int32 esz = DataSize(elt);
    const int32 hdr = DOArrayHdr(td);
    const int32 cap = (mFlags & kFlatFlagIgnoreBounds) ? -1 : TDEltCapacity(td);
    UHandle h = QxLoadHandle(dstVar);
    if (cap != -1) {
        if (cap == int32(0x80000000u)) {
            SetError(kMgErrCorrupt);
            return;
        }
        const int64 room = h ? int64(DSGetHandleSize(h)) - hdr : 0;
        if ((room < 0 ? 0 : room) != int64(TDLimitCount(cap)) * esz) {
            SetError(kMgErrCorrupt);
            return;
        }
        if (!h) {
            // Room for no element: the stored ones are read and dropped.
            if (oldBools)
                ReadPackedBools(nullptr, ndims, dims, false);
            else if (walk)
                ReadData(elt, nullptr, n);
            return;
        }
        int32 shape[kMaxFlatDims];
        bool differs = false;
        for (int32 i = 0; i < ndims; ++i) {
            const int32 d = TDArrayDim(td, i);
            int32 hd = TDGetI32(*h + 4 * i);
            if (TDLimitIsFixed(d)) {
                if (hd != TDLimitCount(d)) DWarn("fixed size array prealloc'd wrong?");
            } else {
                hd = TDLimitCount(d) < dims[i] ? TDLimitCount(d) : dims[i];
                TDPutI32(*h + 4 * i, hd);
            }
            shape[i] = hd;
            if (hd != dims[i]) differs = true;
        }
        const int32 held = ComputeNumElts(ndims, shape);
        if (held < 0 || int64(held) * esz > room) {
            SetError(kMgErrCorrupt);
            return;
        }
        if (differs) {
            int32 strides[kMaxFlatDims];
            int32 stride = esz;
            for (int32 i = ndims - 1; i >= 0; --i) {
                strides[i] = stride;
                stride *= shape[i];
            }
            ReadSubArray(elt, *h + hdr, 0, ndims, dims, shape, strides, true);
            return;
        }
    } else {
        // The memory the elements take beyond their stored bytes, and the
        // defaults of their bounded and fixed parts, come from the
        // descriptor: charged before the handle is sized.
        int64 unbacked = int64(n) * esz - least;
        if (TDHasSizeLimits(elt)) unbacked = DOCeiled(unbacked + DOMulCeiled(n, DODefaultsReserve(elt)));
        if (!Reserve(unbacked, kMgErrCorrupt)) return;
        const int32 held = DOHeldCount(td, h);
        if (MgErr err = SetArraySizeFromTDPtr(elt, ndims, &h, zeroButNot ? -1 : n)) {
            (void)err;
            // The handle may have been made or grown and its new elements
            // given defaults in part: those are freed and the handle stays in
            // the variable, which keeps the value it had.
            if (h) {
                const int32 room = DORoom(td, h);
                const int32 upto = n < room ? n : room;
                if (upto > held && TDHasHandles(elt)) DeflateValues(elt, *h + hdr + int64(held) * esz, upto - held);
                QxStoreHandle(dstVar, h);
            }
            SetError(kMgErrCorrupt);
            return;
        }
        QxStoreHandle(dstVar, h);
    }
    if (!h) {
        if (n != 0) {
            DWarn("flattened array of %d elements without a handle", int(n));
            SetError(kMgErrArg);
        }
        return;
    }
    for (int32 i = 0; i < ndims; ++i)
        TDPutI32(*h + 4 * i, dims[i]);
    if (oldBools)
        ReadPackedBools(*h + hdr, ndims, dims, true);
    else if (walk)
        ReadData(elt, *h + hdr, n);
}

// ---- The least reader of session records --------------------------------------------------------

void FlatSkipSessionRecord(QXDataReader* r) {
    for (int32 i = 0; i < 2; ++i)
        if (LStrHandle s = r->ReadLStr()) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    r->ReadI32();
    const int32 n = r->ReadI32();
    if (r->GetError()) return;
    if (n < 0 || n > r->Remaining()) {
        r->Fail(kMgErrCorrupt);
        return;
    }
    r->ReadBytes(nullptr, n);
}

// ---- Entry points ----------------------------------------------------------------------------

int32 UnflattenFromBuffer(const uInt8* base, int32 offset, const TD* td, void* dst, int32 size, int32 flags) {
    if (!base || !td || size <= 0 || offset < 0) return size + 1;
    MemInputBuf in(base + offset, size);
    QXDataReader r(&in, FlatVersionForFlags(flags), flags, BigEndianizer());
    const int32 n = r.ReadData(td, dst, 1);
    return r.GetError() ? size + 1 : n;
}

int32 UnflattenFromBufferOrFree(const uInt8* base, int32 offset, const TD* td, void* dst, int32 size, int32 flags) {
    const int32 n = UnflattenFromBuffer(base, offset, td, dst, size, flags);
    if (n > size && dst && td) DeflateSubData(td, dst, static_cast<uChar*>(dst) + DataSize(td));
    return n;
}

int32 UnflattenFromBufferWithin(const uInt8* base, int32 offset, const TD* td, void* dst, int32 size, int32 flags,
                                int64* allowance, bool* over, MgErr* readErr) {
    if (over) *over = false;
    if (readErr) *readErr = kMgErrNone;
    if (!base || !td || size <= 0 || offset < 0) {
        if (readErr) *readErr = kMgErrArg;
        return size + 1;
    }
    int32 n = size + 1;
    {
        MemInputBuf in(base + offset, size);
        QXDataReader r(&in, FlatVersionForFlags(flags), flags, BigEndianizer());
        if (allowance) r.SetCallerAllowance(*allowance < 0 ? 0 : *allowance);
        const int32 read = r.ReadData(td, dst, 1);
        if (!r.GetError()) n = read;
        if (over) *over = r.GetError() && r.OverCallerAllowance();
        if (!r.GetError() && allowance) *allowance -= r.Reserved();
        if (readErr) *readErr = r.GetError();
    }
    if (n > size && dst) DeflateSubData(td, dst, static_cast<uChar*>(dst) + DataSize(td));
    return n;
}

Bool32 UnflattenFromLStr(LStrHandle s, const TD* td, void* dst, int32 flags) {
    int32 count = 0;
    const uInt8* bytes = nullptr;
    if (s && *s) {
        count = (*s)->cnt;
        const int32 held = DSGetHandleSize(reinterpret_cast<UHandle>(s)) - 4;
        if (count < 0 || count > held) count = 0;
        bytes = (*s)->str;
    }
    return UnflattenFromBufferOrFree(bytes, 0, td, dst, count, flags) > count;
}

Bool32 UnflattenFromLStrOpts(LStrHandle s, const TD* td, void* dst, uInt32 options) {
    return UnflattenFromLStr(s, td, dst, (options & (1u << 22)) ? kFlatFlag4502003 : 0);
}

extern "C" Bool32 UnflattenFromLStrCode(LStrHandle s, UHandle types, int32 offset, void* dst, uInt32 options) noexcept {
    if (!types || !*types || offset < 0) return 1;
    return UnflattenFromLStrOpts(s, TDAt(*types + offset), dst, options);
}
