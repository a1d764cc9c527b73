// Type descriptors: walking, sizes and alignment in memory, size limits, the
// tests every data operation asks, appended names and measurement flavours.
//
// Works in place on descriptors the caller keeps alive; allocates nothing,
// caches nothing, and recurses only as deep as the type is nested (the
// validator bounds that for descriptors from outside). Reads the code-
// generator options record for the alignment setting. No state, no lock.
#include "qxdata/td.h"

#include <array>

#include "mgsource/text/numtypes.h"
#include "qxsource/ole/olevariant.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdreport.h"

namespace {

// Padded size of a short string at p: the length byte and the bytes, made even.
inline int32 PaddedPStrSize(const uChar* p) {
    // The sum rounds the length byte plus the text up to even: a length of 3 gives 4 bytes, a
    // length of 4 gives 6, and an empty string still takes 2.
    return (int32(p[0]) + 2) & ~1;
}

// 32-bit wrapping arithmetic, as the target computes it (no signed overflow).
inline int32 WrapAdd(int32 a, int32 b) {
    return int32(uInt32(a) + uInt32(b));
}
inline int32 WrapMul(int32 a, int32 b) {
    return int32(uInt32(a) * uInt32(b));
}

// Offset (from td) of the end of a refnum's kind data.
int32 RefnumKindDataEnd(const TD* td) {
    // Each kind stores different data after the kind word at offset 4, so the end is found by
    // reading that data. TDNameOffset uses the result as the place of an appended name, so a wrong
    // case here shifts the name as well.
    const uChar* b = TDBytes(td);
    int32 kind = TDRefnumKind(td);
    switch (kind) {
    case kRefDataLog:
    case kRefNotifier:
    case kRefQueue:
    case kRefUserEvent:
        // These four kinds carry a complete nested descriptor at offset 6, whose own size gives
        // the end.
        return 6 + TDSize(TDAt(b + 6));
    case kRefEventReg:
        // The word at offset 6 is itself the byte count of the data and is counted from offset 6,
        // so it includes its own two bytes.
        return 6 + TDGetU16(b + 6);
    case kRefActiveX:
        if (b[6] == 0) TDCallerFault("Invalid AutoType");
        return 6 + PaddedPStrSize(b + 6);
    case kRefOldVisa:
    case kRefOldIVI:
    case kRefVidra:
    case kRefVISA:
    case kRefIVI:
    case kRefEventCallback:
        return 6 + PaddedPStrSize(b + 6);
    case kRefQXObject:
        // The identifier is measured from offset 4, the kind word itself, and not from offset 6 as
        // in the string cases.
        return 4 + OMIdSize(b + 4);
    case kRefDotNet:
        if (b[6] == 0) TDCallerFault("Invalid DotNetAutoType");
        return 4 + OMIdSize(b + 4);
    default:
        if (IsGenericClassOMIdKind(kind)) {
            int32 end = 6 + PaddedPStrSize(b + 6);
            // The second padded string is there only when the one-class flag is clear; its
            // position depends on the padded size of the first.
            if (!(TDFlags(td) & kTDFlagOneClass)) end += PaddedPStrSize(b + end);
            return end;
        }
        return 6;
    }
}

// Declared ahead because CompositeAlign and TypeAlign call each other, one level of nesting at a
// time.
int32 TypeAlign(const TD* td, int32 s, int32 layout);

// Offset after aligning and adding each element of a cluster or tagged form
// while finding the largest alignment: stops once s is reached.
int32 CompositeAlign(const TD* td, int32 s, int32 layout) {
    // Only the alignment is worked out here, no offset. The loop may stop at s because
    // AlignDatumCore caps the answer at s anyway; with no elements the answer stays 1.
    int32 a = 1;
    int32 n = TDEltCount(td);
    const TD* e = TDClusterFirstElt(td);
    for (int32 i = 0; i < n && a < s; ++i, e = TDNextElt(e)) {
        int32 ea = TypeAlign(e, s, layout);
        if (ea > a) a = ea;
    }
    return a;
}

int32 NumericAlign(int32 code) {
    // A number aligns by its component type and not by its whole size, so a value made of two
    // 8-byte parts asks for 8 and not 16.
    int32 base = NumComponentType(code);
    int32 size = NumTypeSize(base);
    if (size <= 0) return 1;
    // Isolates the lowest set bit: 8 gives 8, 12 gives 4 and 10 gives 2.
    return size & -size; // largest power of two dividing the size
}

// The alignment a type asks for under setting s >= 2, before capping.
int32 TypeAlign(const TD* td, int32 s, int32 layout) {
    // The result can exceed s, for instance 8 for a double under a setting of 4. AlignDatumCore
    // applies the cap, so call this through it when a usable alignment is wanted.
    td = TDEffective(td);
    int32 code = TDCode(td);
    switch (code) {
    case kTDVoid:
    case kTDBoolean:
    case kTDRawBlock:
    case kTDZeroWrapper:
        return 1;
    case boolU16Code:
        return 2;
    case kTDString:
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDHandle34:
    case kTDHandle35:
    case kTDChannelTag:
    case kTDSubString:
    case kTDArray:
    case kTDArrayHandle:
    case kTDSubArray:
    case kTDVariant:
    case kTDRefnum:
    case kTDOpaque71:
    case kTDOpaque72:
    case kTDOpaque80:
    case kTDOpaque81:
    case kTDOpaqueWrapper:
        return 4;
    case kTDRawWrapper:
        return TypeAlign(TDAt(TDBytes(td) + 4), s, layout);
    case kTDRepeat:
        // A repeat with a zero count does not have its element descriptor read; it aligns to 1.
        return TDEltCount(td) ? TypeAlign(TDAt(TDBytes(td) + 6), s, layout) : 1;
    case kTDAlignedBlock: {
        // The block states its own alignment at offset 8; zero and negative values are taken as 1.
        int32 a = TDGetI16(TDBytes(td) + 8);
        return a < 1 ? 1 : a;
    }
    case kTDExtData:
        return s;
    case kTDCluster:
        // In layout mode 1 or above a cluster asks for the full setting whatever it holds; in mode
        // 0 it asks for the largest alignment among its elements. A tagged form uses the element
        // rule in both cases.
        return layout >= 1 ? s : CompositeAlign(td, s, layout);
    case kTDTagged:
        return CompositeAlign(td, s, layout);
    case functionCode:
    case polyVICode:
        TDCallerFault("what's caller doing?");
        return 4;
    default:
        if (TDCodeIsNumeric(code)) return NumericAlign(code);
        return 1;
    }
}

int32 AlignTo(int32 offset, int32 a) {
    if (a <= 1) return offset;
    // Uses a remainder rather than a mask, so the alignment need not be a power of two. Offset 5
    // with alignment 4 gives 8 - 8 % 4 = 8, and offset 8 gives 11 - 11 % 4 = 8, unchanged.
    uInt32 u = uInt32(offset) + uInt32(a) - 1;
    return int32(u - u % uInt32(a));
}

int32 SettingS() {
    // Read from the record on each call, so sizes computed before and after a change of the
    // setting do not agree with each other.
    return GenCodeOptionsRec().alignment;
}

int32 LayoutMode(int32 mode) {
    // Mode 0 means the caller has no preference and takes the layout mode of the options record.
    return mode ? mode : GenCodeOptionsRec().layoutMode;
}

bool IsDoubleLike(const TD* td) {
    int32 c = TDCode(TDEffective(td));
    return c == kTDDBL || c == kTDEXT || c == kTDCDB || c == kTDCXT;
}

// The bits of one type in the bit-compacted form.
int32 DataBitsOf(const TD* td);

int32 HandleTest(const TD* td, bool flatView);

bool FixedFlat(const TD* td);

} // namespace

// ---------------------------------------------------------------------------
// Walking.

const TD* TDWrapperInner(const TD* w) {
    const uChar* b = TDBytes(w);
    // The wrapper's padded short string starts at offset 8 and the inner descriptor follows it.
    // With a length byte of 5 the string takes 6 bytes and the inner descriptor is at offset 14.
    return TDAt(b + 8 + ((int32(b[8]) + 2) & ~1));
}

const TD* TDSkipWrapper(const TD* td) {
    // Wrappers can be nested, so this loops until another code appears. The result points into the
    // same descriptor and lives as long as it does.
    while (TDCode(td) == NamedTypeWrapper)
        td = TDWrapperInner(td);
    return td;
}

const TD* TDEffective(const TD* td) {
    td = TDSkipWrapper(td);
    // One measurement layer is removed and nothing inside it is stripped again. Code that can meet
    // measurement data directly inside measurement data has to handle that code itself, as
    // HandleTest does.
    if (TDCode(td) == kTDMeasure) td = TDAt(TDBytes(td) + 6);
    return td;
}

const TD* TDNthElt(const TD* td, int32 n) {
    td = TDSkipWrapper(td);
    // Only a negative index is checked. The caller must keep n below the element count, since the
    // walk steps from descriptor to descriptor by size and has no end test.
    if (n < 0) {
        TDCallerFault("index out of range");
        return td;
    }
    const uChar* b = TDBytes(td);
    const TD* e;
    switch (TDCode(td)) {
    case kTDCluster:
    case kTDTagged:
    case kTDRepeat:
        e = TDAt(b + 6);
        break;
    case functionCode:
        // A function descriptor holds its count at offset 4 and two bytes per element from offset
        // 8, then the element descriptors. With 3 elements the first descriptor is at 8 + 2 * 3 =
        // 14.
        e = TDAt(b + 8 + 2 * TDGetU16(b + 4));
        break;
    default:
        TDCallerFault("bad type code");
        return td;
    }
    for (int32 i = 0; i < n; ++i)
        e = TDNextElt(e);
    return e;
}

TD* NthTDPtr(TD* td, int32 n) {
    // Null passes through here, while TDNthElt reads its argument at once.
    if (!td) return nullptr;
    return const_cast<TD*>(TDNthElt(td, n));
}

int32 TDNthEltOffset(UHandle h, int32 offset, int32 n) {
    const TD* td = TDAt(*h + offset);
    // The answer is an offset from the start of the handle's data, not a pointer, so it stays
    // usable if the handle's block moves. Wrappers are not skipped: offset must lead to the
    // cluster itself. An n equal to the element count gives the offset just past the last element.
    int32 off = offset + 6;
    const TD* e = TDClusterFirstElt(td);
    for (int32 i = 0; i < n; ++i) {
        off += TDSize(e);
        e = TDNextElt(e);
    }
    return off;
}

// ---------------------------------------------------------------------------
// Sizes and alignment.

int32 AlignDatumCore(const TD* td, int32 offset, int32 mode) {
    int32 s = SettingS();
    // A setting of 1 or less means packed data: the offset comes back untouched and the descriptor
    // is not examined.
    if (s <= 1) return offset;
    int32 a = TypeAlign(td, s, LayoutMode(mode));
    // The cap is what makes the setting an upper limit: under a setting of 4 a double asks for 8
    // but gets 4, so offset 5 becomes 8; under a setting of 8 offset 9 becomes 16.
    if (a > s) a = s;
    return AlignTo(offset, a);
}

int32 AlignDatum(const TD* td, int32 offset) noexcept {
    return AlignDatumCore(td, offset, 0);
}

int32 TDAlignedOffset(const TD* td, int32 offset) {
    return AlignDatumCore(td, offset, 0);
}

void* TDAlignedPtr(const TD* td, void* p) {
    // Only the low 32 bits of the address go through the alignment arithmetic. The difference is
    // then added to the original pointer, so the upper bits are kept.
    uInt32 addr = uInt32(reinterpret_cast<uintptr_t>(p));
    uInt32 aligned = uInt32(AlignDatumCore(td, int32(addr), 0));
    return static_cast<uChar*>(p) + (aligned - addr);
}

namespace {

// The size of a value of a code whose size needs no walk of its descriptor
// (DataSizeCore and the packed-cluster walk read them from the table
// below); -1 for the others.
constexpr int32 ConstDataSize(int32 code) {
    switch (code) {
    case kTDVoid:
    case kTDZeroWrapper:
        return 0;
    case kTDI8:
    case kTDU8:
    case kTDBoolean:
        return 1;
    case kTDI16:
    case kTDU16:
    case boolU16Code:
        return 2;
    case kTDI32:
    case kTDU32:
    case kTDSGL:
    case kTDString:
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDHandle34:
    case kTDHandle35:
    case kTDChannelTag:
    case kTDArray:
    case kTDArrayHandle:
    case kTDVariant:
    case kTDRefnum:
    case kTDOpaque71:
    case kTDOpaque72:
    case kTDOpaque80:
    case kTDOpaque81:
    case kTDOpaqueWrapper:
        return 4;
    case kTDDBL:
        return 8;
    case kTDSubString:
        return 12;
    case NamedTypeWrapper:
    case kTDMeasure:
        // The size depends on the inner descriptor, so -1 sends these to DataSizeCore, which
        // strips the layer first.
        return -1;
    default:
        return code >= 0x01 && code <= 0x1E ? NumTypeSize(code) : -1;
    }
}

constexpr std::array<int8, 256> MakeConstDataSizes() {
    // Entries are int8, so a constant size must not exceed 127, and -1 has to stay the mark for a
    // size that needs a walk. Type codes index the table directly and so must lie in 0 to 255.
    std::array<int8, 256> r{};
    for (int32 c = 0; c < 256; ++c)
        r[size_t(c)] = int8(ConstDataSize(c));
    return r;
}
constexpr auto kConstDataSizes = MakeConstDataSizes();

// The size of a cluster in the packed layout (no element aligned): elements
// of a constant size by the table, clusters by this walk, others by
// DataSizeCore.
int32 PackedClusterSize(const TD* td, int32 mode) {
    // Adds the sizes with no gaps: an I32, a Boolean and a DBL give 4 + 1 + 8 = 13. Valid only
    // while the alignment setting is 1 or less, which DataSizeCore checks before calling.
    const int32 n = TDEltCount(td);
    int32 off = 0;
    const TD* e = TDClusterFirstElt(td);
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        const int32 code = TDCode(e);
        const int32 c = kConstDataSizes[code];
        // The table is tried first, then a bare cluster recurses directly. A cluster behind a
        // wrapper has the wrapper's code, goes through DataSizeCore and comes back to this walk
        // from there.
        off = WrapAdd(off, c >= 0 ? c : code == kTDCluster ? PackedClusterSize(e, mode) : DataSizeCore(e, mode));
    }
    return off;
}

} // namespace

int32 DataSizeCore(const TD* td, int32 mode) {
    // Stripping has to come before the table lookup, because wrappers and measurement data have no
    // constant size of their own.
    td = TDEffective(td);
    const uChar* b = TDBytes(td);
    int32 code = TDCode(td);
    if (const int32 c = kConstDataSizes[size_t(code)]; c >= 0) return c; // a size needing no walk
    switch (code) {
    case kTDSubArray:
        // Four bytes plus eight per dimension, so a two-dimensional subarray takes 20.
        return 4 + 8 * TDArrayDims(td);
    case kTDCluster: {
        int32 n = TDEltCount(td);
        int32 off = 0;
        const TD* e = TDClusterFirstElt(td);
        if (SettingS() <= 1) return PackedClusterSize(td, mode); // packed (this target)
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
            // The element is aligned before its size is added. Under a setting of 4 an I8 followed
            // by an I32 goes 0, 1, 4, 8.
            off = AlignDatumCore(e, off, mode);
            off = WrapAdd(off, DataSizeCore(e, mode));
        }
        // Trailing padding brings the size to a multiple of the cluster's own alignment, so that
        // consecutive values stay aligned. In layout mode 0 under a setting of 4, an I32 followed
        // by an I8 ends at 5 and is rounded to 8.
        off = AlignDatumCore(td, off, mode);
        // Layout mode 2 adds a rule of its own: a cluster whose first element is a double or
        // extended number, real or complex, is rounded to 8 even under a smaller setting. A DBL
        // and an I32 under a setting of 4 take 12, then 16.
        if (LayoutMode(mode) == 2 && SettingS() > 1 && n > 0 && IsDoubleLike(TDClusterFirstElt(td)))
            off = AlignTo(off, 8);
        return off;
    }
    case kTDTagged: {
        int32 n = TDEltCount(td);
        // The elements share the same storage, so the size is the largest one and not the sum. No
        // trailing padding is added here.
        int32 largest = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
            int32 sz = DataSizeCore(e, mode);
            if (sz > largest) largest = sz;
        }
        return largest;
    }
    case kTDRawBlock:
    case kTDAlignedBlock:
        return TDGetI32(b + 4);
    case kTDRawWrapper:
        return DataSizeCore(TDAt(b + 4), mode);
    case kTDRepeat: {
        int32 count = TDEltCount(td);
        if (count == 0) return 0;
        const TD* e = TDAt(b + 6);
        int32 size = DataSizeCore(e, mode);
        // Element k starts at k aligned strides (offset 0 is aligned for any
        // type), so the walk has a closed form and stays bounded for any count.
        int32 stride = AlignDatumCore(e, size, mode);
        // The last element takes its size and not a full stride. For a block of 5 bytes aligned to
        // 4, repeated 3 times under a setting of 4, the stride is 8 and this gives 5 + 2 * 8 = 21;
        // the final alignment makes it 24.
        int32 off = WrapAdd(size, WrapMul(count - 1, stride));
        return AlignDatumCore(td, off, mode);
    }
    case kTDExtData:
        if (TDGetI16(b + 4) == kExtDataActiveXVariant) return kOleVariantDataSize;
        TDCallerFault("");
        return 0;
    case functionCode:
    case polyVICode:
        TDCallerFault("what's caller doing?");
        return 4;
    default:
        if (TDCodeIsNumeric(code)) return NumTypeSize(code);
        TDCallerFault("datasize unknown type");
        // After the report a size is still returned; the mask keeps the index within 0 to 15 for
        // an unknown code.
        return kNumTypeSize[code & 15];
    }
}

int32 DataSize(const TD* td) {
    if (!td) return 0;
    return DataSizeCore(td, 0);
}

int32 BitLength(uInt32 v) {
    // Zero is tested first because the built-in count of leading zeros is undefined for it. The
    // value 8 gives 4.
    return v ? 32 - __builtin_clz(v) : 0;
}

int32 TDFixedEltCount(const TD* td) {
    td = TDSkipWrapper(td);
    if (!TDCodeIsArray(TDCode(td))) {
        TDCallerFault("");
        return 0;
    }
    int32 dims = TDArrayDims(td);
    int32 product = 1;
    for (int32 i = 0; i < dims; ++i) {
        int32 d = TDArrayDim(td, i);
        // A dimension is fixed only when its value is below -1: -1 means no limit, and a value of
        // 0 or more is an upper bound. One dimension that is not fixed makes the whole answer 0.
        if (d >= -1) return 0;
        int32 c = TDLimitCount(d);
        // The test runs before the multiplication so that the product cannot overflow. It is
        // conservative: 2^15 by 2^14 has bit lengths 16 + 15 = 31 and gives -1, although 2^29
        // would fit. Callers must treat -1 as too large and not as a count.
        if (BitLength(uInt32(c)) + BitLength(uInt32(product)) >= 31) return -1;
        product *= c;
    }
    // A count of zero also gives 0 here, so this answer alone does not tell an empty fixed array
    // from one that is not fixed.
    return product;
}

int32 TDEltCapacity(const TD* td) {
    td = TDSkipWrapper(td);
    if (!TDCodeIsArray(TDCode(td))) {
        TDCallerFault("");
        return 0;
    }
    int32 dims = TDArrayDims(td);
    // Bit 31 survives only if it is set in every dimension. Fixed 3 by fixed 4 gives 12 with bit
    // 31 set; bounded 3 by fixed 4 gives plain 12, since the total can then vary.
    uInt32 flag = 0x80000000u;
    int32 product = 1;
    for (int32 i = 0; i < dims; ++i) {
        int32 d = TDArrayDim(td, i);
        if (d == -1) return -1;
        flag &= uInt32(d);
        int32 c = TDLimitCount(d);
        // A product that may be too large is answered with bit 31 alone. The limit is one bit
        // tighter than in TDFixedEltCount, so the two can differ for large arrays.
        if (BitLength(uInt32(c)) + BitLength(uInt32(product)) >= 30) return int32(0x80000000u);
        product *= c;
    }
    // Zero returns before the flag is added; otherwise an empty fixed array would look the same as
    // the too-large answer.
    if (product == 0) return 0;
    return int32(uInt32(product) | flag);
}

namespace {

int32 DataBitsOf(const TD* td) {
    // Follows the structure of DataSizeCore but counts bits and adds no alignment: a Boolean is 1
    // bit here and 1 byte there, so the one result is not simply eight times the other.
    td = TDEffective(td);
    const uChar* b = TDBytes(td);
    int32 code = TDCode(td);
    switch (code) {
    case kTDBoolean:
        return 1;
    case kTDI8:
    case kTDU8:
    case kTDEnumU8:
        return 8;
    case kTDI16:
    case kTDU16:
    case kTDEnumU16:
    case boolU16Code:
        return 16;
    case kTDI32:
    case kTDU32:
    case kTDSGL:
    case kTDEnumU32:
    case kTDString:
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDHandle34:
    case kTDHandle35:
    case kTDChannelTag:
    case kTDArrayHandle:
    case kTDRefnum:
    case kTDOpaque80:
    case kTDOpaque81:
    case kTDOpaqueWrapper:
        return 32;
    case kTDDBL:
        return 64;
    case kTDSubString:
        return 96;
    case kTDArray:
    case kTDSubArray: {
        int32 cap = TDEltCapacity(td);
        if (cap == -1) return -1;
        // The fixed-size flag has to be removed from the capacity before it is multiplied. A fixed
        // array of 10 Booleans comes to 10 * 1 = 10 bits.
        return WrapMul(TDLimitCount(cap), DataBitsOf(TDArrayElt(td)));
    }
    case kTDCluster: {
        int32 n = TDEltCount(td);
        int32 sum = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e))
            sum = WrapAdd(sum, DataBitsOf(e));
        return sum;
    }
    case kTDTagged: {
        int32 n = TDEltCount(td);
        int32 largest = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
            int32 v = DataBitsOf(e);
            if (v > largest) largest = v;
        }
        return largest;
    }
    case kTDVariant:
        return 4;
    case kTDRawBlock:
    case kTDAlignedBlock:
        return WrapMul(8, TDGetI32(b + 4));
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return DataBitsOf(TDAt(b + 4));
    case kTDRepeat:
        return TDEltCount(td) ? WrapMul(TDEltCount(td), DataBitsOf(TDAt(b + 6))) : 0;
    case kTDExtData:
        return 8 * DataSizeCore(td, 0);
    case functionCode:
    case polyVICode:
        TDCallerFault("what's caller doing?");
        return 32;
    default:
        // Numbers count in bits, as the bit-compacted form packs them (EXT
        // parts in their 16-byte stored form): a byte count here would make
        // word counts disagree with the packer.
        if (TDCodeIsNumeric(code)) {
            const int32 base = NumBaseType(code);
            // The two substituted sizes give 128 and 256 bits, whatever size NumTypeSize reports
            // for these types in memory.
            const int32 bytes = base == 0x0B ? 16 : base == 0x0E ? 32 : NumTypeSize(code);
            return 8 * bytes;
        }
        return NumTypeSize(code);
    }
}

} // namespace

int32 TDDataBits(const TD* td) {
    return DataBitsOf(td);
}

namespace {

bool FixedFlat(const TD* td) {
    // Only name wrappers are stripped, not measurement data, which is why that code has its own
    // case below.
    td = TDSkipWrapper(td);
    const uChar* b = TDBytes(td);
    int32 code = TDCode(td);
    switch (code) {
    case kTDVoid:
    case kTDBoolean:
    case boolU16Code:
        return true;
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDSubString:
        // An upper bound is not enough: a bounded string may still be shorter, so only a fixed
        // limit makes the flattened size constant.
        return TDLimitIsFixed(TDStringLimit(td));
    case handleCode:
    case kTDHandle34:
    case kTDHandle35:
    case kTDVariant:
        return false;
    case kTDArray:
    case kTDSubArray:
        // The test is against 0, so the too-large answer of -1 still counts as fixed. The elements
        // must be of fixed size as well.
        return TDFixedEltCount(td) != 0 && FixedFlat(TDArrayElt(td));
    case kTDCluster:
    case kTDTagged: {
        // One element of varying size decides the answer; a cluster with no elements counts as
        // fixed.
        return !TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [&](const TD* e) { return !FixedFlat(e); });
    }
    case kTDRepeat:
        return TDEltCount(td) == 0 || FixedFlat(TDAt(b + 6));
    case kTDRefnum: {
        int32 k = TDRefnumKind(td);
        // Values of these six kinds do not count as having a constant flattened size; refnums of
        // the other kinds do.
        return !(k == kRefVISA || k == kRefIVI || k == kRefGenericTag || k == kRefGenericDeepCopy ||
                 k == kRefGenericByRefFlatten || k == kRefGenericTagByRefFlatten);
    }
    case kTDExtData:
        return TDGetI16(b + 4) == kExtDataActiveXVariant;
    case kTDMeasure:
        // Measurement data flattens as its inner descriptor.
        return FixedFlat(TDAt(b + 6));
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        return FixedFlat(TDAt(b + 4));
    case kTDRawBlock:
    case kTDAlignedBlock:
    case kTDArrayHandle:
    case kTDOpaque71:
    case kTDOpaque72:
    case kTDOpaque80:
    case kTDOpaque81:
        return true;
    default:
        if (TDCodeIsNumeric(code)) return true;
        TDCallerFault("");
        return true;
    }
}

} // namespace

bool TDHasFixedFlatSize(const TD* td) {
    return FixedFlat(td);
}

bool TDHasSizeLimits(const TD* td) {
    // Asks whether a limit exists, either a bound or a fixed size, whereas FixedFlat accepts fixed
    // sizes only.
    td = TDSkipWrapper(td);
    const uChar* b = TDBytes(td);
    switch (TDCode(td)) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDSubString:
        return TDStringLimit(td) != -1;
    case kTDArray:
    case kTDSubArray:
        // The dimensions alone decide; limits inside the element type do not enter.
        return TDEltCapacity(td) != -1;
    case kTDCluster:
    case kTDTagged: {
        return TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [&](const TD* e) { return TDHasSizeLimits(e); });
    }
    case kTDRepeat:
        return TDEltCount(td) != 0 && TDHasSizeLimits(TDAt(b + 6));
    default:
        return false;
    }
}

bool TDClearBounds(TD* td, bool clear) {
    // With clear false this only reports whether a limit exists; with clear true it also writes
    // into the caller's descriptor, so the descriptor must then be writable and not shared with
    // code that relies on the limits.
    td = const_cast<TD*>(TDSkipWrapper(td));
    uChar* b = TDBytes(td);
    bool found = false;
    switch (TDCode(td)) {
    case kTDString:
    case kTDChannelTag:
    case kTDSubString:
        if (TDStringLimit(td) != -1) {
            found = true;
            // The limit is overwritten in place with -1, so the descriptor keeps its size and
            // enclosing descriptors and offsets stay valid.
            if (clear) TDPutI32(b + 4, -1);
        }
        return found;
    case kTDArray:
    case kTDSubArray: {
        int32 dims = TDArrayDims(td);
        for (int32 i = 0; i < dims; ++i) {
            if (TDArrayDim(td, i) != -1) {
                found = true;
                if (clear) TDPutI32(b + 6 + 4 * i, -1);
            }
        }
        // The element type is visited even if a dimension already had a limit; stopping at the
        // first find would leave inner limits uncleared.
        if (TDClearBounds(const_cast<TD*>(TDArrayElt(td)), clear)) found = true;
        return found;
    }
    case kTDCluster:
    case kTDTagged: {
        int32 n = TDEltCount(td);
        TD* e = TDAt(b + 6);
        // The loop goes on after a find for the same reason. Stepping by TDSize after the call is
        // valid because clearing does not change the element's length.
        for (int32 i = 0; i < n; ++i, e = TDAt(TDBytes(e) + TDSize(e)))
            if (TDClearBounds(e, clear)) found = true;
        return found;
    }
    case kTDRepeat:
        return TDEltCount(td) != 0 && TDClearBounds(TDAt(b + 6), clear);
    case kTDMeasure:
        return TDClearBounds(TDAt(b + 6), clear);
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return TDClearBounds(TDAt(b + 4), clear);
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Tests.

bool DefinedType(const TD* td) {
    // A type counts as defined only if its parts are: void fails, and so does an array of void or
    // a cluster with a void anywhere inside.
    td = TDSkipWrapper(td);
    const uChar* b = TDBytes(td);
    int32 code = TDCode(td);
    switch (code) {
    case kTDVoid:
        return false;
    case kTDBoolean:
    case kTDString:
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDSubString:
    case kTDVariant:
    case kTDMeasure:
    case kTDRawBlock:
    case kTDAlignedBlock:
        return true;
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return DefinedType(TDAt(b + 4));
    case kTDCluster:
    case kTDTagged: {
        int32 n = TDEltCount(td);
        // Without elements there is nothing to define the type, so an empty cluster is undefined;
        // a repeat with a zero count is treated the same way below.
        if (n < 1) return false;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e))
            if (!DefinedType(e)) return false;
        return true;
    }
    case kTDRepeat:
        return TDEltCount(td) > 0 && DefinedType(TDAt(b + 6));
    case kTDArray:
    case kTDSubArray:
        return DefinedType(TDArrayElt(td));
    case functionCode: {
        // Unlike a cluster, a function with no elements passes, because the search then finds no
        // undefined one.
        return !TDAnyOf(TDNthElt(td, 0), TDGetU16(b + 4), [&](const TD* e) { return !DefinedType(e); });
    }
    case kTDExtData:
        if (TDGetI16(b + 4) == kExtDataActiveXVariant) return true;
        TDCallerFault("");
        return false;
    case kTDRefnum: {
        int32 kind = TDRefnumKind(td);
        if (kind >= kRefUnusedNRefnumKind) return false;
        // These kinds carry a nested descriptor at offset 6, and the refnum is as defined as that
        // type. Other kinds below the limit need no further check.
        if (kind == kRefDataLog || kind == kRefNotifier || kind == kRefQueue || kind == kRefUserEvent)
            return DefinedType(TDAt(b + 6));
        return true;
    }
    default:
        if (TDCodeIsNumeric(code)) return true;
        TDDataFault("bad type to DefinedType");
        return true;
    }
}

namespace {

int32 HandleTest(const TD* td, bool flatView) {
    // The answer has three values: 2 for strings, paths, the plain handle types and certain
    // refnums, 1 for arrays, variants and containers that hold one of these, and 0 for none.
    // Callers that need only yes or no can test against 0.
    td = TDEffective(td);
    const uChar* b = TDBytes(td);
    int32 code = TDCode(td);
    switch (code) {
    case kTDString:
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDHandle34:
    case kTDHandle35:
    case kTDChannelTag:
    case kTDSubString:
        return 2;
    case kTDArray:
    case kTDSubArray:
    case kTDVariant:
        return 1;
    case kTDCluster:
    case kTDTagged: {
        // A 2 from an element becomes 1 here: a cluster of an I32 and a string answers 1, while
        // the string alone answers 2.
        return TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [&](const TD* e) { return HandleTest(e, flatView) != 0; })
                   ? 1
                   : 0;
    }
    case kTDMeasure:
        // Measurement data inside measurement data: the inner flavour's
        // descriptor answers, which is its inner descriptor.
        return HandleTest(TDAt(b + 6), flatView);
    case kTDRepeat:
        return TDEltCount(td) > 0 && HandleTest(TDAt(b + 6), flatView) ? 1 : 0;
    case kTDExtData:
        return TDGetI16(b + 4) == kExtDataActiveXVariant ? 1 : 0;
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return HandleTest(TDAt(b + 4), flatView);
    case kTDRefnum: {
        int32 k = TDRefnumKind(td);
        // This is the only place where the two views part. The memory view counts just the
        // deep-copy kind; the flat view leaves that kind out and counts the four listed below.
        if (!flatView) return k == kRefGenericDeepCopy ? 2 : 0;
        return (k == kRefVISA || k == kRefIVI || k == kRefGenericTag || k == kRefGenericTagByRefFlatten) ? 2 : 0;
    }
    default:
        return 0;
    }
}

} // namespace

int32 TDHasHandles(const TD* td) {
    return HandleTest(td, false);
}

int32 TDHasHandlesFlat(const TD* td) {
    return HandleTest(td, true);
}

bool TDHasBoolean(const TD* td) {
    // Looks for the one-byte Boolean code only; boolU16Code falls to the default and answers
    // false.
    td = TDSkipWrapper(td);
    const uChar* b = TDBytes(td);
    switch (TDCode(td)) {
    case kTDBoolean:
        return true;
    case kTDArray:
    case kTDSubArray:
        return TDHasBoolean(TDArrayElt(td));
    case kTDCluster:
    case kTDTagged: {
        return TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [&](const TD* e) { return TDHasBoolean(e); });
    }
    case kTDRepeat:
        return TDEltCount(td) > 0 && TDHasBoolean(TDAt(b + 6));
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return TDHasBoolean(TDAt(b + 4));
    case kTDRefnum:
        // Of the refnum kinds only the data log one is searched, through the descriptor it carries
        // at offset 6.
        return TDRefnumKind(td) == kRefDataLog && TDHasBoolean(TDAt(b + 6));
    case functionCode: {
        return TDAnyOf(TDNthElt(td, 0), TDGetU16(b + 4), [&](const TD* e) { return TDHasBoolean(e); });
    }
    default:
        return false;
    }
}

bool TDIsSubView(const TD* td) {
    int32 c = TDCode(TDSkipWrapper(td));
    return c == kTDSubString || c == kTDSubArray;
}

ConstPStr TDEnumItem(const TD* en, int32 i) {
    // Item names are short strings packed one after another from offset 6, without padding. If the
    // first name has 3 characters, the second starts at 6 + 1 + 3 = 10. The descriptor must not be
    // wrapped and i must be below the item count; neither is checked.
    const uChar* p = TDBytes(en) + 6;
    for (int32 k = 0; k < i; ++k)
        p += 1 + p[0];
    return p;
}

bool TDEnumNamesDiffer(const TD* a, const TD* b) {
    a = TDSkipWrapper(a);
    b = TDSkipWrapper(b);
    // Only the items both types have are compared, so lists of 2 and 3 names that agree on the
    // first 2 do not differ. A caller that cares about the count must compare it separately.
    int32 n = TDEltCount(a) < TDEltCount(b) ? TDEltCount(a) : TDEltCount(b);
    const uChar* pa = TDBytes(a) + 6;
    const uChar* pb = TDBytes(b) + 6;
    for (int32 i = 0; i < n; ++i) {
        if (pa[0] != pb[0] || std::memcmp(pa + 1, pb + 1, pa[0]) != 0) return true;
        pa += 1 + pa[0];
        pb += 1 + pb[0];
    }
    return false;
}

int16 TDEnumItemIndex(const TD* en, ConstPStr name) {
    en = TDSkipWrapper(en);
    int32 n = TDEltCount(en);
    const uChar* p = TDBytes(en) + 6;
    for (int32 i = 0; i < n; ++i) {
        // The length is compared first, so memcmp runs only over names of equal length. The match
        // is exact in case, and the first of several equal names wins; -1 means no match.
        if (p[0] == name[0] && std::memcmp(p + 1, name + 1, p[0]) == 0) return int16(i);
        p += 1 + p[0];
    }
    return -1;
}

bool TDIsExtVariant(const TD* td) {
    td = TDSkipWrapper(td);
    return TDCode(td) == kTDExtData && TDGetI16(TDBytes(td) + 4) == kExtDataActiveXVariant;
}

bool TDIsQXObjectRefnum(const TD* td) {
    td = TDSkipWrapper(td);
    return TDCode(td) == kTDRefnum && TDRefnumKind(td) == kRefQXObject;
}

bool TDIsActiveXRefnum(const TD* td) {
    td = TDSkipWrapper(td);
    return TDCode(td) == kTDRefnum && TDRefnumKind(td) == kRefActiveX;
}

bool TDIsIVICOMRefNum(const TD* td) {
    td = TDSkipWrapper(td);
    if (TDCode(td) != kTDRefnum || TDRefnumKind(td) != kRefIVI) return false;
    // The search gets the start of the identifier at offset 4 and the end of the descriptor as its
    // bounds.
    return OMIdHasCOMClass(TDBytes(td) + 4, TDBytes(td) + TDSize(td));
}

// ---------------------------------------------------------------------------
// Names.

int32 TDNameOffset(const TD* td) {
    // Finds where the type's own data ends, which is where an appended name begins. Wrappers are
    // not skipped, since a wrapper can carry a name of its own after its inner descriptor. The
    // offset is computed whether or not a name is present; TDName checks the flag first.
    const uChar* b = TDBytes(td);
    int32 code = TDCode(td);
    switch (code) {
    case kTDVoid:
    case boolU16Code:
    case kTDBoolean:
    case kTDHandle34:
    case kTDHandle35:
    case kTDVariant:
    case kTDOpaque80:
        return 4;
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32: {
        int32 n = TDEltCount(td);
        int32 p = 6;
        for (int32 i = 0; i < n; ++i)
            p += 1 + b[p];
        // The names as a whole are padded to an even length. Names of 3 and 2 characters end at 6
        // + 4 + 3 = 13, so the offset becomes 14.
        if ((p - 6) & 1) ++p;
        return p;
    }
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDSubString:
    case kTDRawBlock:
        return 8;
    case handleCode:
        return 6;
    case kTDExtData: {
        int32 kind = TDGetI16(b + 4);
        if (kind < 1 || kind > 3) TDCallerFault("");
        return 6;
    }
    case kTDChannelTag:
    case kTDAlignedBlock:
        return 10;
    case kTDArray:
    case kTDArrayHandle:
    case kTDSubArray: {
        // The element descriptor follows one 4-byte limit per dimension: with 2 dimensions it
        // starts at 14, and the name comes after it.
        int32 p = 6 + 4 * TDArrayDims(td);
        return p + TDSize(TDAt(b + p));
    }
    case kTDCluster:
    case kTDTagged: {
        int32 n = TDEltCount(td);
        int32 p = 6;
        for (int32 i = 0; i < n; ++i)
            p += TDSize(TDAt(b + p));
        return p;
    }
    case kTDMeasure:
        return 6 + TDSize(TDAt(b + 6));
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        return 4 + TDSize(TDAt(b + 4));
    case kTDRepeat:
        return TDEltCount(td) ? 6 + TDSize(TDAt(b + 6)) : 6;
    case kTDRefnum:
        return RefnumKindDataEnd(td);
    case functionCode: {
        int32 n = TDGetU16(b + 4);
        int32 p = 8 + 2 * n;
        for (int32 i = 0; i < n; ++i)
            p += TDSize(TDAt(b + p));
        return p;
    }
    case NamedTypeWrapper: {
        const TD* inner = TDWrapperInner(td);
        // The distance to the inner descriptor already includes the padded string in the wrapper,
        // so only the inner size is added.
        return int32(TDBytes(inner) - b) + TDSize(inner);
    }
    default:
        if (code >= 0x01 && code <= 0x0E) return 4;
        // Codes with a unit store a count at offset 4 and 4 bytes per entry after it, so 2 entries
        // put the name at 14.
        if (TDCodeHasUnit(code)) return 6 + 4 * TDGetI16(b + 4);
        return -1;
    }
}

ConstPStr TDName(const TD* td) {
    if (!TDHasName(td)) return nullptr;
    int32 pos = TDNameOffset(td);
    if (pos < 0) {
        TDCallerFault("unknown type");
        return nullptr;
    }
    const uChar* b = TDBytes(td);
    // The flag alone is not enough: an offset at or past the end, or an empty name, is reported
    // and answered with null. Callers thus get either null or a non-empty short string inside the
    // descriptor, valid as long as the descriptor is.
    if (pos >= TDSize(td) || b[pos] == 0) {
        TDDevReport("tdnameappended but no tdname");
        return nullptr;
    }
    return b + pos;
}

// ---------------------------------------------------------------------------
// Measurement data.

bool MDTFlavorIsWaveform(int32 f) {
    // The last test is a range, so it depends on the order of the flavour constants: a value
    // placed between these two would count as a waveform.
    return f == kMDTOldWaveform || f == kMDTI16Waveform || f == kMDTDBLWaveform || f == kMDTSGLWaveform ||
           (f >= kMDTEXTWaveform && f <= kMDTCXTWaveform);
}

int16 TDGetMDTFlavor(const TD* td) {
    td = TDSkipWrapper(td);
    // Anything that is not measurement data answers 0, so the flavour tests below accept any type
    // and need no check beforehand.
    if (TDCode(td) != kTDMeasure) return 0;
    return TDGetI16(TDBytes(td) + 4);
}

void SetMDTFlavor(TD* td, int16 flavor) {
    td = const_cast<TD*>(TDSkipWrapper(td));
    if (TDCode(td) != kTDMeasure) {
        TDDevReport("Can't SetMDTFlavor of non-MDT");
        return;
    }
    // Only the flavour word changes. The inner descriptor stays as it is, so the caller must make
    // sure that it suits the new flavour.
    TDPutU16(TDBytes(td) + 4, uInt16(flavor));
}

bool TDIsWaveform(const TD* td) {
    return MDTFlavorIsWaveform(TDGetMDTFlavor(td));
}
bool TDIsDynamicData(const TD* td) {
    return TDGetMDTFlavor(td) == kMDTDynamicData;
}
bool TDIsDigitalWaveform(const TD* td) {
    return TDGetMDTFlavor(td) == kMDTDigitalWaveform;
}
bool TDIsDigital(const TD* td) {
    int32 f = TDGetMDTFlavor(td);
    return f == kMDTDigitalData || f == kMDTDigitalWaveform;
}
bool TDIsWaveformOrDigital(const TD* td) {
    return TDIsWaveform(td) || TDIsDigital(td);
}
bool TDIsTimeStamp(const TD* td) {
    return TDGetMDTFlavor(td) == kMDTTimestamp;
}
bool TDIsDBLWaveformArray(const TD* td) {
    td = TDSkipWrapper(td);
    // Only one-dimensional arrays qualify, and the element must have exactly the DBL flavour;
    // other waveform flavours answer false.
    if (!TDCodeIsArray(TDCode(td)) || TDArrayDims(td) != 1) return false;
    return TDGetMDTFlavor(TDArrayElt(td)) == kMDTDBLWaveform;
}

const TD* TDDynamicDataWaveforms(const TD* td) {
    if (!TDIsDynamicData(td)) {
        TDCallerFault("");
        // On a mismatch the input comes back and not null, so the caller can go on reading a valid
        // descriptor but cannot detect the failure from a null result.
        return td;
    }
    const TD* inner = TDEffective(td);
    if (TDCode(inner) != kTDCluster || TDEltCount(inner) < 1) {
        TDCallerFault("");
        return td;
    }
    // The first element of the inner cluster stands for the waveforms; this function does not
    // check its type, TDDynamicDataWaveformTD does.
    return TDClusterFirstElt(inner);
}

const TD* TDDynamicDataWaveformTD(const TD* td) {
    const TD* arr = TDSkipWrapper(TDDynamicDataWaveforms(td));
    // If the step above failed, its unchanged input is tested here too, so one wrong argument can
    // lead to two fault reports.
    if (!TDCodeIsArray(TDCode(arr)) || !TDIsWaveform(TDArrayElt(arr))) {
        TDCallerFault("");
        return td;
    }
    return TDArrayElt(arr);
}

const TD* TDDynamicDataOrSelf(const TD* td) {
    // Other types pass through unchanged and without a fault report, so this can be called on any
    // descriptor.
    return TDIsDynamicData(td) ? TDDynamicDataWaveforms(td) : td;
}
