// The validator of type descriptors from outside.
//
// Walks the bytes once, top-down, in either byte order, for the layout of a
// saved version; every read is checked against the bounds of the descriptor
// being read, and those against its parent's, so nothing outside the input is
// ever touched. Recursion is bounded by the depth limit. Along the way it
// computes an upper bound of the value's data size (data descriptors only).
// No state, no lock.
#include "qxsource/typeddata/tdvalidate.h"

#include "mgsource/text/numtypes.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdstandard.h"

namespace {

constexpr int64 kNoSize = -1;
constexpr int64 kDataSizeLimit = 0x7FFFFFFF;
constexpr int64 kMaxAlign = 16; // slack per element for alignments up to this

class Validator {
public:
    explicit Validator(const TDValidateOpts& o)
        : mStd(o.flags & kTDValStandardOrder), mFunctions(o.flags & kTDValAllowFunctions),
          mExact(o.flags & kTDValExact), mVersion(o.version ? o.version : TDCurrentVersion()), mMaxDepth(o.maxDepth) {}

    // Validates the descriptor at p with avail bytes; its size, or -1.
    // data receives a bound of the value's size.
    int32 Desc(const uChar* p, int32 avail, int32 depth, bool data, int64* dataSize, bool typeMap = false);

private:
    uInt16 U16(const uChar* p) const {
        uInt16 v = TDGetU16(p);
        return mStd ? uInt16(v >> 8 | v << 8) : v;
    }
    int32 I32(const uChar* p) const {
        uInt32 v = TDGetU32(p);
        return mStd ? int32(__builtin_bswap32(v)) : int32(v);
    }
    uChar Code(const uChar* p) const { return mStd ? p[3] : p[2]; }
    uChar Flags(const uChar* p) const { return mStd ? p[2] : p[3]; }

    // A short string at off inside [0, end): its padded size, or -1.
    static int32 PStrAt(const uChar* p, int32 off, int32 end) {
        if (off >= end) return -1;
        int32 padded = (int32(p[off]) + 2) & ~1;
        return off + padded <= end ? padded : -1;
    }

    int32 Body(const uChar* p, int32 size, int32 depth, bool data, int64* dataSize);
    int32 Refnum(const uChar* p, int32 size, int32 depth);
    static bool IVIEntriesInside(const uChar* p, int32 size);
    bool DynamicDataShape(const uChar* inner) const;
    bool FlavorShape(int32 flavor, const uChar* inner) const;
    // The n elements of a validated cluster into out (at most max); n, or
    // -1 when c is no cluster or has another count than n.
    int32 Elements(const uChar* c, const uChar** out, int32 max) const;
    const uChar* SkipWrappers(const uChar* p) const;

    bool mStd;
    bool mFunctions;
    bool mExact;
    FlatVersion mVersion;
    int32 mMaxDepth;
};

const uChar* Validator::SkipWrappers(const uChar* p) const {
    // Only called on validated descriptors, whose wrappers are sound.
    while (Code(p) == NamedTypeWrapper)
        p += 8 + ((int32(p[8]) + 2) & ~1);
    return p;
}

bool Validator::DynamicDataShape(const uChar* inner) const {
    inner = SkipWrappers(inner);
    if (Code(inner) != kTDCluster || U16(inner + 4) < 1) return false;
    const uChar* arr = SkipWrappers(inner + 6);
    if (!TDCodeIsArray(Code(arr))) return false;
    const uChar* elt = SkipWrappers(arr + 6 + 4 * U16(arr + 4));
    return Code(elt) == kTDMeasure && MDTFlavorIsWaveform(int16(U16(elt + 4)));
}

int32 Validator::Elements(const uChar* c, const uChar** out, int32 max) const {
    c = SkipWrappers(c);
    if (Code(c) != kTDCluster) return -1;
    const int32 n = U16(c + 4);
    const uChar* e = c + 6;
    for (int32 i = 0; i < n && i < max; ++i, e += U16(e))
        out[i] = SkipWrappers(e);
    return n;
}

// The inner layout each flavour has, as far as the walkers of measurement
// data rely on it: a timestamp is four I32 (its 16 bytes are written whole);
// a waveform is {t0, dt, Y, error, attributes} with t0 a timestamp, or the
// old {t0, dt, Y, error, hi res t0, attributes} with t0 a DBL, and dt a DBL
// (defaults and layout conversions write both); digital data is two arrays;
// dynamic data holds an array of waveforms first.
bool Validator::FlavorShape(int32 flavor, const uChar* inner) const {
    const uChar* e[6];
    if (flavor == kMDTTimestamp) {
        if (Elements(inner, e, 4) != 4) return false;
        for (int32 i = 0; i < 4; ++i)
            if (Code(e[i]) != kTDI32) return false;
        return true;
    }
    if (MDTFlavorIsWaveform(flavor) || flavor == kMDTDigitalWaveform) {
        const int32 n = Elements(inner, e, 6);
        if (n != 5 && n != 6) return false;
        const bool stamp = Code(e[0]) == kTDMeasure && int16(U16(e[0] + 4)) == kMDTTimestamp;
        if (n == 5 ? !stamp : Code(e[0]) != kTDDBL) return false;
        return Code(e[1]) == kTDDBL;
    }
    if (flavor == kMDTDigitalData)
        return Elements(inner, e, 2) == 2 && TDCodeIsArray(Code(e[0])) && TDCodeIsArray(Code(e[1]));
    if (flavor == kMDTDynamicData) return DynamicDataShape(inner);
    return false;
}

int32 Validator::Desc(const uChar* p, int32 avail, int32 depth, bool data, int64* dataSize, bool typeMap) {
    if (depth > mMaxDepth || avail < 4) return -1;
    int32 size = U16(p);
    if (typeMap && size == 0xFFFF) {
        if (Code(p) != kTDCluster) return -1;
        size = avail; // bounded by the elements below
    }
    if (size < 4 || (size & 1) || size > avail) return -1;
    int32 end = Body(p, size, depth, data, dataSize);
    if (end < 0 || end > size) return -1;
    const bool mapTop = typeMap && U16(p) == 0xFFFF;
    // Exact: the contents end where the size says, nothing lies after the
    // body and the name but the name's one fill byte. Refnums are the
    // exception: the object manager sizes their kind data, of which this
    // walk may see less.
    int32 contentsEnd = end;
    if (Flags(p) & kTDFlagName) {
        int32 code = Code(p);
        if (code == kTDOpaque71 || code == kTDOpaque72 || code == kTDOpaque81 || code == polyVICode) return -1;
        int32 name = PStrAt(p, end, size);
        if (name < 0 && !(end < size && end + 1 + p[end] <= size)) return -1;
        contentsEnd = name < 0 ? end + 1 + p[end] : end + name;
        if (mapTop) end = contentsEnd;
    }
    if (mExact && !mapTop && Code(p) != kTDRefnum && contentsEnd != size) return -1;
    return mapTop ? end : size;
}

// The end of the body (where a name would begin), or -1.
int32 Validator::Body(const uChar* p, int32 size, int32 depth, bool data, int64* dataSize) {
    int32 code = Code(p);
    int64 ds = 0;
    int32 end = -1;
    auto nested = [&](int32 off, bool nestedData, int64* nestedSize) -> int32 {
        int32 s = Desc(p + off, size - off, depth + 1, nestedData, nestedSize);
        return s < 0 ? -1 : off + s;
    };
    if (code == boolU16Code && mVersion >= kVerBoolean8) return -1;
    switch (code) {
    case kTDVoid:
    case kTDHandle34:
    case kTDHandle35:
    case kTDVariant:
    case kTDOpaque71:
    case kTDOpaque72:
    case kTDOpaque80:
    case kTDOpaque81:
    case boolU16Code:
    case kTDBoolean:
        end = 4;
        ds = code == kTDVoid ? 0 : code == kTDBoolean ? 1 : code == boolU16Code ? 2 : 4;
        break;
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32: {
        if (size < 6) return -1;
        int32 n = U16(p + 4);
        int32 q = 6;
        for (int32 i = 0; i < n; ++i) {
            if (q >= size) return -1;
            q += 1 + p[q];
        }
        if ((q - 6) & 1) ++q;
        if (q > size) return -1;
        end = q;
        ds = NumTypeSize(code);
        break;
    }
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDSubString:
        end = mVersion >= kVerStringLimits ? 8 : 4;
        ds = code == kTDSubString ? 12 : 4;
        break;
    case kTDChannelTag:
        end = 4 + (mVersion >= kVerStringLimits ? 4 : 0) + (mVersion >= kVerTagKind ? 2 : 0);
        ds = 4;
        break;
    case handleCode:
        end = 6;
        ds = 4;
        break;
    case kTDExtData: {
        if (size < 6) return -1;
        int32 kind = int16(U16(p + 4));
        if (kind < 1 || kind > 3) return -1;
        if (data && !mFunctions && kind != kExtDataActiveXVariant) return -1;
        end = 6;
        ds = 4;
        break;
    }
    case kTDRawBlock:
    case kTDAlignedBlock: {
        end = code == kTDRawBlock ? 8 : 10;
        if (size < end) return -1;
        ds = uInt32(I32(p + 4));
        break;
    }
    case polyVICode:
        if (data && !mFunctions) return -1;
        end = 8;
        ds = 4;
        break;
    case kTDArray:
    case kTDArrayHandle:
    case kTDSubArray: {
        if (size < 6) return -1;
        int32 dims = U16(p + 4);
        int32 off = 6 + 4 * dims;
        if (off + 4 > size) return -1;
        int64 eltSize = 0;
        end = nested(off, data, &eltSize);
        ds = code == kTDSubArray ? 4 + 8 * dims : 4;
        break;
    }
    case kTDCluster:
    case kTDTagged: {
        if (size < 6) return -1;
        int32 n = U16(p + 4);
        int32 off = 6;
        for (int32 i = 0; i < n; ++i) {
            int64 es = 0;
            off = nested(off, data, &es);
            if (off < 0) return -1;
            ds = code == kTDCluster ? ds + es + kMaxAlign : (es > ds ? es : ds);
            if (ds > kDataSizeLimit) ds = kDataSizeLimit + 1;
        }
        end = off;
        break;
    }
    case kTDMeasure: {
        if (size < 10) return -1;
        int32 flavor = int16(U16(p + 4));
        if (flavor < 1 || flavor > kMDTCXTWaveform || flavor == 4) return -1;
        end = nested(6, data, &ds);
        if (end >= 0 && !FlavorShape(flavor, p + 6)) return -1;
        break;
    }
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        if (size < 8) return -1;
        end = nested(4, data, &ds);
        if (code != kTDRawWrapper) ds = code == kTDZeroWrapper ? 0 : 4;
        break;
    case kTDRepeat: {
        if (size < 6) return -1;
        int32 count = U16(p + 4);
        if (count == 0) {
            end = 6;
            break;
        }
        int64 es = 0;
        end = nested(6, data, &es);
        ds = int64(count) * (es + kMaxAlign);
        break;
    }
    case kTDRefnum:
        end = Refnum(p, size, depth);
        ds = 4;
        break;
    case functionCode: {
        if (data && !mFunctions) return -1;
        if (size < 8) return -1;
        int32 n = U16(p + 4);
        int32 off = 8 + 2 * n;
        if (off > size) return -1;
        for (int32 i = 0; i < n && off >= 0; ++i) {
            int64 ts = 0;
            off = nested(off, true, &ts);
        }
        end = off;
        ds = 4;
        break;
    }
    case NamedTypeWrapper: {
        int32 name = PStrAt(p, 8, size);
        if (name < 0) return -1;
        end = nested(8 + name, data, &ds);
        break;
    }
    default:
        if (code >= 0x01 && code <= 0x0E) {
            end = 4;
            ds = NumTypeSize(code);
        } else if (TDCodeHasUnit(code)) {
            if (size < 6) return -1;
            int32 n = int16(U16(p + 4));
            if (n < 0) return -1;
            end = 6 + 4 * n;
            ds = NumTypeSize(code);
        } else {
            return -1;
        }
        break;
    }
    if (end < 0 || end > size) return -1;
    if (data && !mFunctions && ds > kDataSizeLimit) return -1;
    if (dataSize) *dataSize = ds;
    return end;
}

// An IVI identifier may go on after its class name with a count byte n and n
// entries {16-bit word, nested identifier: kind word and class name}; the
// readers of those entries walk them up to the descriptor's end, so every
// entry must lie inside it. (A named descriptor's name begins right after
// the padded class name, where a count byte would be: there the readers'
// own bound, the descriptor's end, holds.)
bool Validator::IVIEntriesInside(const uChar* p, int32 size) {
    int32 off = 7 + p[6]; // past the kind word's class name
    if (off >= size) return true;
    int32 n = p[off++];
    for (int32 i = 0; i < n; ++i) {
        if (off + 5 > size) return false; // word, nested kind, class-name length
        int32 len = p[off + 4];
        off += 5 + len;
        if (off > size) return false;
    }
    return true;
}

int32 Validator::Refnum(const uChar* p, int32 size, int32 depth) {
    if (size < 6) return -1;
    int32 kind = U16(p + 4);
    if (kind >= kRefKindCount) return -1;
    switch (kind) {
    case kRefDataLog:
    case kRefNotifier:
    case kRefQueue:
    case kRefUserEvent: {
        int32 s = Desc(p + 6, size - 6, depth + 1, true, nullptr);
        return s < 0 ? -1 : 6 + s;
    }
    case kRefEventReg: {
        if (size < 10) return -1;
        int32 block = U16(p + 6);
        int32 blockEnd = 6 + block;
        if (block < 4 || blockEnd > size) return -1;
        int32 n = U16(p + 8);
        int32 off = 10;
        for (int32 i = 0; i < n; ++i) {
            // {two words, int32 event code} as an 8-byte record, then the
            // event data's descriptor.
            if (off + 8 > blockEnd || U16(p + off) != 8) return -1;
            off += 8;
            int32 s = Desc(p + off, blockEnd - off, depth + 1, true, nullptr);
            if (s < 0) return -1;
            off += s;
        }
        return blockEnd;
    }
    case kRefActiveX: {
        int32 s = PStrAt(p, 6, size);
        if (s < 0 || p[6] == 0) return -1;
        return 6 + s;
    }
    case kRefOldVisa:
    case kRefOldIVI:
    case kRefVidra:
    case kRefVISA:
    case kRefIVI:
    case kRefEventCallback: {
        int32 s = PStrAt(p, 6, size);
        if (s < 0) return -1;
        if (kind == kRefIVI && !(Flags(p) & kTDFlagName) && !IVIEntriesInside(p, size)) return -1;
        return 6 + s;
    }
    case kRefQXObject: {
        if (size < 8) return -1;
        int32 cls = U16(p + 6);
        if (cls == 1) return size >= 10 ? 10 : -1;
        Validator inner = *this;
        inner.mFunctions = true;
        int32 s = inner.Desc(p + 8, size - 8, depth + 1, true, nullptr);
        return s < 0 ? -1 : 8 + s;
    }
    case kRefDotNet: {
        if (size < 8) return -1;
        // The flag byte is the low byte of the flag word.
        int32 flagByte = U16(p + 6) & 0xFF;
        if (flagByte == 0) return -1;
        if (flagByte < 16) return 8;
        int32 a = PStrAt(p, 8, size);
        if (a < 0) return -1;
        int32 b = PStrAt(p, 8 + a, size);
        return b < 0 ? -1 : 8 + a + b;
    }
    default:
        if (IsGenericClassOMIdKind(kind)) {
            int32 a = PStrAt(p, 6, size);
            if (a < 0) return -1;
            if (Flags(p) & kTDFlagOneClass) return 6 + a;
            int32 b = PStrAt(p, 6 + a, size);
            return b < 0 ? -1 : 6 + a + b;
        }
        return 6;
    }
}

} // namespace

MgErr TDValidate(const void* bytes, int32 n, const TDValidateOpts& opts, int32* size) {
    if (size) *size = 0;
    if (!bytes || n < 4 || opts.maxDepth < 0) return kMgErrCorrupt;
    const uChar* p = static_cast<const uChar*>(bytes);
    Validator v(opts);
    bool data = !(opts.flags & kTDValAllowFunctions);
    int64 ds = 0;
    int32 s = v.Desc(p, n, 0, data, &ds, (opts.flags & kTDValTypeMap) != 0);
    if (s < 0) return kMgErrCorrupt;
    if (size) *size = s;
    return kMgErrNone;
}
