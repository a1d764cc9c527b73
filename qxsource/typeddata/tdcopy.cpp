// Descriptor copies, name fill bytes, Boolean codes, wrapper fields and the
// old stored format (strings without limits, 16-bit Booleans).
//
// One rebuilding walker serves the copies with and without names and the
// insertion and removal of string limits: it copies a descriptor element by
// element so that inner sizes may change, never writing ahead of what it has
// read (so a copy onto itself is safe when it only shrinks). Works on
// descriptors and handles the caller owns; no state, no lock.
#include "qxsource/typeddata/tdcopy.h"

#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdreport.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"

namespace {

inline int32 PaddedPStrSize(const uChar* p) {
    return (int32(p[0]) + 2) & ~1;
}

struct RebuildOpts {
    bool dropName;
    bool untypeVIRefs;
    int32 limits; // 0 keep, 1 remove, -1 insert
};

class Rebuild {
public:
    Rebuild(const RebuildOpts& o) : mOpts(o) {}
    // Copies src to dst (null: measure); answers the bytes written.
    int32 Run(const uChar* src, uChar* dst, bool dropName);

private:
    const RebuildOpts& mOpts;
};

int32 Rebuild::Run(const uChar* src, uChar* dst, bool dropName) {
    const TD* td = TDAt(src);
    int32 size = TDSize(td);
    int32 end = size;
    bool named = TDHasName(td);
    if (dropName && named) {
        int32 pos = TDNameOffset(td);
        if (pos >= 0 && pos <= size) end = pos;
    }
    int32 pos = 0, out = 0;
    auto copy = [&](int32 n) {
        if (n <= 0) return;
        if (dst) MoveBlock(src + pos, dst + out, n);
        pos += n;
        out += n;
    };
    auto nested = [&](bool dropInner) {
        int32 inner = TDSize(TDAt(src + pos));
        out += Run(src + pos, dst ? dst + out : nullptr, dropInner);
        pos += inner;
    };
    int32 code = TDCode(td);
    switch (code) {
    case kTDArray:
    case kTDArrayHandle:
    case kTDSubArray:
        copy(6 + 4 * TDArrayDims(td));
        nested(false);
        break;
    case kTDCluster:
    case kTDTagged: {
        int32 n = TDEltCount(td);
        copy(6);
        for (int32 i = 0; i < n; ++i)
            nested(false);
        if (dropName && pos < end) DWarn("what is this if no name is to be copied??");
        break;
    }
    case kTDMeasure:
        copy(6);
        nested(false);
        break;
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        copy(4);
        nested(false);
        break;
    case kTDRepeat:
        copy(6);
        if (TDEltCount(td)) nested(false);
        break;
    case functionCode: {
        int32 n = TDGetU16(src + 4);
        copy(8 + 2 * n);
        for (int32 i = 0; i < n; ++i)
            nested(false);
        break;
    }
    case kTDRefnum: {
        int32 kind = TDRefnumKind(td);
        if ((kind == kRefDataLog && DefinedType(TDAt(src + 6))) || kind == kRefNotifier || kind == kRefQueue ||
            kind == kRefUserEvent) {
            copy(6);
            nested(false);
        } else if (kind == kRefQXObject) {
            int32 cls = TDGetI16(src + 6);
            bool carries = cls == 2 || (cls != 1 && ObjClassHasTypePart(int16(cls)));
            if (carries) {
                copy(8);
                if (mOpts.untypeVIRefs && cls == 2) {
                    const TD* v = BuiltinTD(kBTDVoid);
                    if (dst) MoveBlock(TDBytes(v), dst + out, TDSize(v));
                    out += TDSize(v);
                    pos += TDSize(TDAt(src + pos));
                } else {
                    nested(false);
                }
            }
        }
        break;
    }
    case NamedTypeWrapper:
        copy(8 + PaddedPStrSize(src + 8));
        nested(true);
        if (pos < end) {
            copy(end - pos);
            if (dst) dst[3] = uChar(dst[3] | kTDFlagName);
        }
        break;
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDChannelTag:
        if (mOpts.limits == 1 && end >= 8) {
            copy(4);
            pos += 4; // the limit is dropped
        } else if (mOpts.limits == -1) {
            copy(4);
            if (dst) TDPutI32(dst + out, -1);
            out += 4;
        }
        break;
    default:
        break;
    }
    if (pos < end) copy(end - pos);
    if (dst) {
        TDPutU16(dst, uInt16(out));
        if (dropName) dst[3] = uChar(dst[3] & ~kTDFlagName);
    }
    return out;
}

bool PadBytes(TD* td) {
    uChar* b = TDBytes(td);
    bool changed = false;
    if (TDHasName(td)) {
        int32 size = TDSize(td);
        int32 start = TDNameOffset(td);
        if (start >= 0 && start < size) {
            int32 strSize = PaddedPStrSize(b + start);
            if (start + strSize != size) {
                DPrintf("SetPadBytesToNULL: tdSize = %d, strStart = %d, strSize = %d", int(size), int(start),
                        int(strSize));
            } else if (((b[start] + 1) & 1) && b[start + 1 + b[start]] != 0) {
                b[start + 1 + b[start]] = 0;
                changed = true;
            }
        }
    }
    switch (TDCode(td)) {
    case kTDArray:
    case kTDSubArray:
        changed |= PadBytes(const_cast<TD*>(TDArrayElt(td)));
        break;
    case kTDCluster:
    case kTDTagged: {
        TDEachOf(TDAt(b + 6), TDEltCount(td), [&](TD* e) { changed |= PadBytes(e); });
        break;
    }
    case kTDRepeat:
        if (TDEltCount(td)) changed |= PadBytes(TDAt(b + 6));
        break;
    case kTDMeasure:
        if (TDGetI16(b + 4) == kMDTOldWaveform) changed |= PadBytes(TDAt(b + 6));
        break;
    case kTDRawWrapper:
    case kTDZeroWrapper:
        changed |= PadBytes(TDAt(b + 4));
        break;
    case functionCode: {
        TDEachOf(TDAt(b + 8 + 2 * TDGetU16(b + 4)), TDGetU16(b + 4), [&](TD* e) { changed |= PadBytes(e); });
        break;
    }
    case NamedTypeWrapper:
        changed |= PadBytes(const_cast<TD*>(TDWrapperInner(td)));
        break;
    default:
        break;
    }
    return changed;
}

int32 FormatOf(const uChar* b, int32 available, int32 depth);

// Elements in turn: the first 1, 2 or 4 answers; a 3 answers when nothing
// else does; otherwise the last element's answer.
int32 ElementsFormat(const uChar* e, int32 n, int32 left, int32 depth) {
    bool undecided = false;
    int32 last = kTDFormatUnknown;
    for (int32 i = 0; i < n; ++i) {
        if (left < 4) return kTDFormatInvalid;
        int32 f = FormatOf(e, left, depth + 1);
        if (f == kTDFormatOld || f == kTDFormatCurrent || f == kTDFormatInvalid) return f;
        if (f == kTDFormatUndecided) undecided = true;
        last = f;
        int32 size = TDGetU16(e);
        if (size < 4) return kTDFormatInvalid;
        e += size;
        left -= size;
    }
    return undecided ? kTDFormatUndecided : last;
}

bool NameEndsAt(const uChar* b, int32 start, int32 size) {
    return start < size && start + PaddedPStrSize(b + start) == size;
}

int32 FormatOf(const uChar* b, int32 available, int32 depth) {
    if (available < 4) return kTDFormatInvalid;
    int32 size = TDGetU16(b);
    if (available < size || size < 4 || depth > kTDMaxDepth) return kTDFormatInvalid;
    int32 code = b[2];
    bool named = b[3] & kTDFlagName;
    switch (code) {
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDChannelTag: {
        int32 current = code == kTDChannelTag ? 10 : 8;
        // A channel tag converted to the old format keeps its kind word
        // after the header (the conversion removes the limit only).
        const bool tag = code == kTDChannelTag;
        if (named) {
            if (size < 10) return kTDFormatOld;
            bool old = NameEndsAt(b, 4, size) || (tag && NameEndsAt(b, 6, size));
            bool cur = NameEndsAt(b, current, size);
            if (old && cur) return kTDFormatInvalid;
            if (old) return kTDFormatOld;
            if (cur) return kTDFormatCurrent;
            return kTDFormatUndecided;
        }
        if (size == 4 || (tag && size == 6)) return kTDFormatOld;
        if (size == 8 || size == current) return kTDFormatCurrent;
        return kTDFormatInvalid;
    }
    case boolU16Code:
        return kTDFormatOld;
    case kTDBoolean:
        return kTDFormatCurrent;
    case NamedTypeWrapper: {
        // The conversion to the old format keeps named wrappers around the
        // converted types, so a wrapper tells nothing of the format: what it
        // wraps decides (one that cannot be found, as before: current).
        if (size < 9) return kTDFormatCurrent;
        const int32 off = 8 + PaddedPStrSize(b + 8);
        if (off + 4 > size) return kTDFormatCurrent;
        return FormatOf(b + off, size - off, depth + 1);
    }
    case kTDRefnum: {
        if (size < 6) return kTDFormatInvalid;
        int32 kind = TDGetU16(b + 4);
        if (kind == 7 || kind == 8 || kind == 9 || kind == 13 || kind == 15 || kind == 24) return kTDFormatCurrent;
        if (kind == kRefDataLog) return size >= 10 ? FormatOf(b + 6, size - 6, depth + 1) : kTDFormatInvalid;
        return kTDFormatUnknown;
    }
    case kTDArray: {
        if (size < 6) return kTDFormatInvalid;
        int32 off = 6 + 4 * TDGetU16(b + 4);
        return off + 4 <= size ? FormatOf(b + off, size - off, depth + 1) : kTDFormatInvalid;
    }
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return size >= 8 ? FormatOf(b + 4, size - 4, depth + 1) : kTDFormatInvalid;
    case kTDCluster:
    case kTDTagged:
        if (size < 6) return kTDFormatInvalid;
        return ElementsFormat(b + 6, TDGetU16(b + 4), size - 6, depth);
    case functionCode: {
        if (size < 8) return kTDFormatInvalid;
        int32 n = TDGetU16(b + 4);
        int32 off = 8 + 2 * n;
        if (off > size) return kTDFormatInvalid;
        return ElementsFormat(b + off, n, size - off, depth);
    }
    default:
        return kTDFormatUnknown;
    }
}

bool HasActiveX(const uChar* b, bool swapped, int32 depth) {
    if (depth > kTDMaxDepth) return false;
    auto rd = [swapped](const uChar* p) -> int32 {
        uInt16 v = TDGetU16(p);
        return swapped ? uInt16(v >> 8 | v << 8) : v;
    };
    int32 code = swapped ? b[3] : b[2];
    auto each = [&](const uChar* e, int32 n) {
        for (int32 i = 0; i < n; ++i, e += rd(e))
            if (HasActiveX(e, swapped, depth + 1)) return true;
        return false;
    };
    switch (code) {
    case kTDArray:
    case kTDSubArray:
        return HasActiveX(b + 6 + 4 * rd(b + 4), swapped, depth + 1);
    case kTDCluster:
    case kTDTagged:
        return each(b + 6, rd(b + 4));
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        return HasActiveX(b + 4, swapped, depth + 1);
    case functionCode:
        return each(b + 8 + 2 * rd(b + 4), rd(b + 4));
    case NamedTypeWrapper:
        return HasActiveX(b + 8 + PaddedPStrSize(b + 8), swapped, depth + 1);
    case kTDRefnum: {
        int32 kind = rd(b + 4);
        if (kind == kRefDataLog) return HasActiveX(b + 6, swapped, depth + 1);
        if (kind != kRefActiveX) return false;
        int32 classLen = b[6];
        return (b[7] & 0xF0) && classLen != 49 && classLen != 69;
    }
    default:
        return false;
    }
}

} // namespace

TD* TDDup(const TD* td) {
    if (!td) return nullptr;
    int32 size = TDSize(td);
    UPtr p = DSNewPtr(size);
    if (!p) return nullptr;
    MoveBlock(TDBytes(td), p, size);
    return TDAt(p);
}

int32 TDCopyWithNames(const TD* src, TD* dst, int32 dropName, int32 untypeVIRefs) {
    if (!src) return 0;
    RebuildOpts o{dropName != 0, untypeVIRefs != 0, 0};
    return Rebuild(o).Run(TDBytes(src), dst ? TDBytes(dst) : nullptr, dropName != 0);
}

bool SetPadBytesToNULL(TD* td) {
    return td ? PadBytes(td) : false;
}

void TDClearWrapperFields(TD* td) {
    uChar* b = TDBytes(td);
    switch (TDCode(td)) {
    case kTDArray:
    case kTDSubArray:
        TDClearWrapperFields(const_cast<TD*>(TDArrayElt(td)));
        break;
    case kTDCluster:
    case kTDTagged: {
        TDEachOf(TDAt(b + 6), TDEltCount(td), [&](TD* e) { TDClearWrapperFields(e); });
        break;
    }
    case kTDMeasure:
        TDClearWrapperFields(TDAt(b + 6));
        break;
    case kTDRepeat:
        if (TDEltCount(td)) TDClearWrapperFields(TDAt(b + 6));
        break;
    case functionCode: {
        TDEachOf(TDAt(b + 8 + 2 * TDGetU16(b + 4)), TDGetU16(b + 4), [&](TD* e) { TDClearWrapperFields(e); });
        break;
    }
    case NamedTypeWrapper:
        TDPutI32(b + 4, 0);
        TDClearWrapperFields(const_cast<TD*>(TDWrapperInner(td)));
        break;
    case kTDRefnum: {
        int32 kind = TDRefnumKind(td);
        if (kind == kRefDataLog || kind == kRefNotifier || kind == kRefQueue || kind == kRefUserEvent)
            TDClearWrapperFields(TDAt(b + 6));
        else if (kind == kRefQXObject && TDGetI16(b + 6) == 2 && TDCode(TDAt(b + 8)) == functionCode)
            TDClearWrapperFields(TDAt(b + 8));
        break;
    }
    default:
        break;
    }
}

void PStrCpyPadded(uChar* dst, ConstPStr src) {
    int32 n = 1 + src[0];
    MoveBlock(src, dst, n);
    if (n & 1) dst[n] = 0;
}

bool TDSetBooleanCode(TD* td, uInt8 code) {
    uChar* b = TDBytes(td);
    bool found = false;
    switch (TDCode(td)) {
    case boolU16Code:
    case kTDBoolean:
        b[2] = code;
        return true;
    case kTDArray:
    case kTDSubArray:
        return TDSetBooleanCode(const_cast<TD*>(TDArrayElt(td)), code);
    case kTDCluster:
    case kTDTagged: {
        TDEachOf(TDAt(b + 6), TDEltCount(td), [&](TD* e) { found |= TDSetBooleanCode(e, code); });
        return found;
    }
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return TDSetBooleanCode(TDAt(b + 4), code);
    case kTDRefnum:
        return TDRefnumKind(td) == kRefDataLog && TDSetBooleanCode(TDAt(b + 6), code);
    case functionCode: {
        TDEachOf(TDAt(b + 8 + 2 * TDGetU16(b + 4)), TDGetU16(b + 4),
                 [&](TD* e) { found |= TDSetBooleanCode(e, code); });
        return found;
    }
    case NamedTypeWrapper:
        return TDSetBooleanCode(const_cast<TD*>(TDWrapperInner(td)), code);
    default:
        return false;
    }
}

int32 TDFormatOf(const TD* td, int32 available) {
    if (!td) return kTDFormatInvalid;
    return FormatOf(TDBytes(td), available, 0);
}

MgErr TDStringLimits(UHandle h, int32 remove) {
    if (!h || !*h) return kMgErrArg;
    RebuildOpts o{false, false, remove ? 1 : -1};
    Rebuild walk(o);
    int32 newSize = walk.Run(*h, nullptr, false);
    if (newSize > 0xFFFF) return kMgErrArg;
    UPtr tmp = DSNewPtr(newSize);
    if (!tmp) return kMgErrMemFull;
    walk.Run(*h, tmp, false);
    MgErr err = DSSetHandleSize(h, newSize);
    if (err) {
        DSDisposePtr(tmp);
        return err;
    }
    MoveBlock(tmp, *h, newSize);
    DSDisposePtr(tmp);
    return kMgErrNone;
}

bool TDHasActiveXRefnum(const TD* td, int32 standardOrder) {
    return td && HasActiveX(TDBytes(td), standardOrder != 0, 0);
}

int32 ChartHistoryCapacity(const TD* cluster) {
    const TD* first = TDSkipWrapper(TDClusterFirstElt(TDSkipWrapper(cluster)));
    const TD* arr = TDSkipWrapper(TDNthElt(first, 3));
    return TDLimitCount(TDArrayDim(arr, 0));
}

MgErr ChartHistoryEltTDOffset(int32* out, UHandle typeMap, int32 tdOffset) {
    if (!out) {
        TDCallerFault("");
        return kMgErrArg;
    }
    if (!typeMap || !*typeMap) return kMgErrArg;
    const uChar* base = *typeMap;
    const TD* chart = TDSkipWrapper(TDAt(base + tdOffset));
    const TD* first = TDSkipWrapper(TDClusterFirstElt(chart));
    const TD* arr = TDSkipWrapper(TDNthElt(first, 3));
    *out = int32(TDBytes(TDArrayElt(arr)) - base);
    return kMgErrNone;
}

// ---- Descriptors and flattened data between the old and the current format ----

namespace {

constexpr FlatVersion kOldFormatVersion = 0x4002000;

// A descriptor handed over as an int32 word count then the word-array form.
// Its standard bytes, or false when the count does not fit the handle or the
// descriptor is not sound for the given version.
bool WordArrayToStandard(UHandle h, FlatVersion version, std::vector<uChar>* standard) {
    if (!h || !*h) return false;
    const int32 handleSize = DSGetHandleSize(h);
    if (handleSize < 8) return false;
    const int32 count = TDGetI32(*h);
    if (count < 2 || count > (handleSize - 4) / 2) return false;
    const int32 bytes = 2 * count;
    // The size word is read as a native word; it must lie within the count
    // (no 0xFFFF "measure me" sizes here).
    const int32 sizeWord = TDGetU16(*h + 4);
    if (sizeWord < 4 || sizeWord > bytes) return false;
    standard->assign(size_t(bytes), 0);
    for (int32 i = 0; i < bytes; i += 2) {
        const uInt16 w = TDGetU16(*h + 4 + i);
        (*standard)[size_t(i)] = uChar(w >> 8);
        (*standard)[size_t(i) + 1] = uChar(w);
    }
    TDValidateOpts opts;
    opts.version = version;
    opts.flags = kTDValStandardOrder;
    int32 size = 0;
    if (TDValidate(standard->data(), bytes, opts, &size) || size != sizeWord) return false;
    return true;
}

// The native descriptor of a sound word-array handle, in a new DS handle of
// its size, converted for the version; null when memory is short.
UHandle NativeFromWordArray(UHandle h, FlatVersion version) {
    const int32 size = TDGetU16(*h + 4);
    UHandle n = nullptr;
    if (DSNewHandleFromBytes(*h + 4, &n, size)) return nullptr;
    const FlatVersion saved = SetMutationVersion(version);
    BastardizeMutate(TDAt(*n), 0, IsVersionOldStd(version));
    SetMutationVersion(saved);
    return n;
}

// A native descriptor in the word-array form, count first, in a new handle.
UHandle WordArrayFromNative(const TD* td, FlatVersion version) {
    const int32 size = TDSize(td);
    UHandle h = DSNewHClr(4 + size);
    if (!h) return nullptr;
    TDPutI32(*h, size / 2);
    MoveBlock(TDBytes(td), *h + 4, size);
    const FlatVersion saved = SetMutationVersion(version);
    BastardizeMutate(TDAt(*h + 4), 1, IsVersionOldStd(version));
    SetMutationVersion(saved);
    return h;
}

UHandle CopyHandle(UHandle h) {
    UHandle c = nullptr;
    return DSNewHandleFromBytes(*h, &c, DSGetHandleSize(h)) ? nullptr : c;
}

// The format of a word-array descriptor; 4 when it is not sound. The old
// version's conversion leaves the bytes after a string's header as they
// are, so names read the same whichever format the descriptor is in.
int32 WordArrayFormat(UHandle h) {
    std::vector<uChar> standard;
    if (!WordArrayToStandard(h, kOldFormatVersion, &standard)) {
        if (!WordArrayToStandard(h, TDCurrentVersion(), &standard)) return kTDFormatInvalid;
        UHandle n = NativeFromWordArray(h, TDCurrentVersion());
        if (!n) return kTDFormatInvalid;
        const int32 f = TDFormatOf(TDAt(*n), TDSize(TDAt(*n)));
        DSDisposeHandle(n);
        return f;
    }
    UHandle n = NativeFromWordArray(h, kOldFormatVersion);
    if (!n) return kTDFormatInvalid;
    const int32 f = TDFormatOf(TDAt(*n), TDSize(TDAt(*n)));
    DSDisposeHandle(n);
    return f;
}

// Unflattens data (16-bit Booleans when fromOld) into a value of td and
// flattens it again (16-bit Booleans when toOld) into a new string. td is the
// current-format descriptor of the two: the value is read and written with
// one layout, since a 16-bit Boolean descriptor would lay the value out
// differently from a one-byte one.
MgErr ConvertFlat(LStrHandle data, const TD* td, bool fromOld, bool toOld, LStrHandle* out) {
    const int32 n = data && *data ? (*data)->cnt : 0;
    const int32 size = DataSize(td);
    if (size < 0) return kMgErrArg;
    // The scratch value takes no more beyond the data's bytes than the
    // flattened reader would reserve: the descriptor is the caller's input.
    if (int64(size) - n > FlatReadReserveAllowance()) {
        DWarn("old flattened data: its descriptor asks for more than %ld bytes beyond the data",
              long(FlatReadReserveAllowance()));
        return kMgErrMemFull;
    }
    void* scratch = DSNewPClr(size > 0 ? size : 1);
    if (!scratch) return kMgErrMemFull;
    const int32 used =
        n > 0 ? UnflattenFromBufferOrFree((*data)->str, 0, td, scratch, n, fromOld ? kFlatFlag4502003 : 0) : n + 1;
    MgErr err = used < 0 || used > n ? kMgErrCorrupt : kMgErrNone;
    if (!err) err = FlattenToLStr(out, td, scratch, toOld ? kFlatFlag4502003 : 0);
    DeflateValue(td, scratch);
    DSDisposePtr(static_cast<UPtr>(scratch));
    return err;
}

} // namespace

MgErr ConvertOldFlatData(UHandle* td, UHandle* newTD, LStrHandle* data, LStrHandle* newData, int32 toOld) {
    if (!td || !*td) return kMgErrArg;
    const int32 wanted = toOld ? kTDFormatOld : kTDFormatCurrent;
    const int32 format = WordArrayFormat(*td);
    if (format == kTDFormatInvalid) return kMgErrArg;
    LStrHandle flat = data ? *data : nullptr;
    UHandle outTD = nullptr;
    LStrHandle outData = nullptr;
    if (format == wanted) {
        if (newTD && !(outTD = CopyHandle(*td))) return kMgErrMemFull;
        if (newData && flat) {
            UHandle c = CopyHandle(reinterpret_cast<UHandle>(flat));
            if (!c) {
                if (outTD) DSDisposeHandle(outTD);
                return kMgErrMemFull;
            }
            outData = reinterpret_cast<LStrHandle>(c);
        }
    } else {
        // The source is in the other format than the one asked for.
        const FlatVersion fromVersion = toOld ? TDCurrentVersion() : kOldFormatVersion;
        const FlatVersion toVersion = toOld ? kOldFormatVersion : TDCurrentVersion();
        std::vector<uChar> standard;
        if (!WordArrayToStandard(*td, fromVersion, &standard)) return kMgErrArg;
        UHandle from = NativeFromWordArray(*td, fromVersion);
        if (!from) return kMgErrMemFull;
        UHandle to = CopyHandle(from);
        MgErr err = to ? kMgErrNone : kMgErrMemFull;
        if (!err) {
            TDSetBooleanCode(TDAt(*to), toOld ? boolU16Code : kTDBoolean);
            err = TDStringLimits(to, toOld ? 1 : 0);
        }
        // The rewritten descriptor must be sound in the target's layout (an
        // old channel tag, say, lacks the kind word the current one has)
        // before it is converted or lays out a value.
        if (!err) {
            TDValidateOpts opts;
            opts.version = toVersion;
            if (TDValidate(*to, DSGetHandleSize(to), opts)) err = kMgErrArg;
        }
        if (!err && newTD && !(outTD = WordArrayFromNative(TDAt(*to), toVersion))) err = kMgErrMemFull;
        if (!err && newData && flat) err = ConvertFlat(flat, TDAt(*(toOld ? from : to)), !toOld, toOld != 0, &outData);
        DSDisposeHandle(from);
        if (to) DSDisposeHandle(to);
        if (err) {
            if (outTD) DSDisposeHandle(outTD);
            if (outData) DSDisposeHandle(reinterpret_cast<UHandle>(outData));
            return err;
        }
    }
    if (newTD) *newTD = outTD;
    if (newData) *newData = outData;
    return kMgErrNone;
}
