// Type comparison: the difference bits between a source and a destination
// descriptor under a set of options, and the fixed option sets the rest of
// the engine uses.
//
// Walks both descriptors once, recursively, without allocating; composites
// stop at the first element pair that makes the types incompatible. Refnum
// identifiers are compared by the object-manager identifier code (omid),
// which calls back here for the descriptors they carry. Read-only; no state;
// no lock.
#include "qxsource/typeddata/tdcompare.h"

#include <cstring>

#include "mgsource/text/numtypes.h"
#include "mgsource/text/support.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdreport.h"

namespace {

// A generic identifier: the kind word, the class string padded to even
// length, the type string likewise.
constexpr int32 kOneClassIdSize = 2 + 256 + 2;

// The one-class identifier at id copied into buf with an empty type string.
const uChar* WithEmptyTypeName(const uChar* id, uChar* buf) {
    // The class string is its length byte plus that many characters, padded to even. A length of 5
    // gives (5 + 2) & ~1 = 6 bytes, a length of 4 also gives 6 (one pad byte), and the longest,
    // 255, gives 256, which is what kOneClassIdSize leaves room for.
    const int32 cls = (int32(id[2]) + 2) & ~1;
    std::memcpy(buf, id, size_t(2 + cls));
    // A zero length byte and its pad byte make the empty type string, so the copy has the same
    // layout as a full generic identifier.
    buf[2 + cls] = 0;
    buf[3 + cls] = 0;
    return buf;
}

// Once one of these bits is set, walking on pairwise is pointless. Softer differences such as
// names, limits or conversions keep accumulating instead.
constexpr int32 kStopBits = kTDDiffIncompatible | kTDDiffDimCount | kTDDiffEltCount;

// Refnum kinds that may be converted to or from strings. CompareRefnums also reports a kind
// mismatch involving one of them as kTDDiffRefKind, even against an untyped refnum.
bool IsStringRefKind(int32 kind) {
    return kind == kRefVISA || kind == kRefIVI || kind == kRefGenericTag || kind == kRefGenericTagByRefFlatten;
}

bool IsStringRefnum(const TD* td) {
    return TDCode(td) == kTDRefnum && IsStringRefKind(TDRefnumKind(td));
}

// Looks through wrappers first, so a named Boolean or number counts as well. CompareArrays uses
// this to refuse some pairings with dynamic data.
bool IsNonComplexNumericOrBoolean(const TD* td) {
    int32 c = TDCode(TDSkipWrapper(td));
    if (c == kTDBoolean) return true;
    return TDCodeIsNumeric(c) && !NumIsComplex(c);
}

// Limits of strings and substrings.
int32 StringLimitDiff(int32 la, int32 lb, int32 flags) {
    if (la == lb) return 0;
    // Two different fixed limits remain a difference even under kTDCmpIgnoreLimits; the option
    // excuses a mismatch only when at least one side is not fixed.
    if (TDLimitIsFixed(la) && TDLimitIsFixed(lb)) return kTDDiffLimits;
    return (flags & kTDCmpIgnoreLimits) ? 0 : kTDDiffLimits;
}

// For the types whose limit must match exactly: it takes no flags, so kTDCmpIgnoreLimits has no
// effect on paths and channel tags.
int32 StrictLimitDiff(int32 la, int32 lb) {
    return la == lb ? 0 : kTDDiffLimits;
}

// Elements of two composites pairwise, stopping once incompatible.
int32 ComparePairs(const TD* ea, const TD* eb, int32 n, int32 flags, int32 result) {
    // One n serves both lists, so callers must have checked that the element counts agree. The
    // test also covers the incoming result, and bits that later pairs would have added are absent
    // after an early stop.
    for (int32 i = 0; i < n && !(result & kStopBits); ++i, ea = TDNextElt(ea), eb = TDNextElt(eb))
        result |= CompareTDCore(ea, eb, flags);
    return result;
}

// ca and cb are the codes as compared (a Boolean taken as U8 by option).
int32 CompareNumerics(const TD* a, const TD* b, int32 ca, int32 cb, int32 flags) {
    const uChar* pa = TDBytes(a);
    const uChar* pb = TDBytes(b);
    int32 r = 0;
    bool ua = TDCodeHasUnit(ca), ub = TDCodeHasUnit(cb);
    if (ua && ub) {
        int32 na = TDGetI16(pa + 4), nb = TDGetI16(pb + 4);
        if (na != nb) r |= kTDDiffUnits;
        // Only the entries both sides have are read, which keeps the loop inside the shorter unit
        // list. Entries are compared by position, so the same entries in another order count as
        // different units.
        int32 n = na < nb ? na : nb;
        for (int32 i = 0; i < n; ++i)
            if (TDGetI32(pa + 6 + 4 * i) != TDGetI32(pb + 6 + 4 * i)) {
                r |= kTDDiffUnits;
                break;
            }
    } else if (ua || ub) {
        const uChar* p = ua ? pa : pb;
        // A type that could carry a unit but has zero unit entries matches a plain number. A real
        // unit on one side only is a difference unless arrays may go into clusters.
        if (TDGetI16(p + 4) != 0 && !(flags & kTDCmpArraysIntoClusters)) r |= kTDDiffUnits;
    }
    bool ea = TDCodeIsEnum(ca), eb = TDCodeIsEnum(cb);
    if (ea && eb) {
        if (TDEnumNamesDiffer(a, b))
            r |= kTDDiffEnumNames;
        else if (TDEltCount(a) != TDEltCount(b))
            r |= kTDDiffConvert;
        // Checked apart from the names, so an enum stored in another width needs a conversion even
        // when its names are the same.
        if (NumTypeSize(ca) != NumTypeSize(cb)) r |= kTDDiffConvert;
    } else if (ea || eb) {
        // An enum against a plain number is marked as a conversion even when both have the same
        // size.
        r |= kTDDiffConvert;
        if (NumTypeSize(ca) != NumTypeSize(cb)) r |= kTDDiffConvert;
    }
    // Codes that differ only in bit 0x10 stand for the same number representation here, so the
    // unit and enum bits gathered above are then the whole answer.
    int32 pca = ca & ~0x10, pcb = cb & ~0x10;
    if (pca == pcb) return r;
    int32 cla = NumTypeClass(pca), clb = NumTypeClass(pcb);
    if (cla >= kNumClassFloat || clb >= kNumClassFloat) return r | kTDDiffConvert;
    // Between integers only the width matters: I32 against U32, both 4 bytes, gives
    // kTDDiffNoConversion, while I16 against I32 gives kTDDiffConvert. Floating classes were
    // already answered with a conversion above.
    return r | (NumTypeSize(pca) == NumTypeSize(pcb) ? kTDDiffNoConversion : kTDDiffConvert);
}

// Compares array a with b, which may be an array or, by option, a cluster whose elements each
// receive one array element. Dimension differences and element differences are combined in one
// result.
int32 CompareArrays(const TD* a, const TD* b, int32 flags, int32 nested) {
    int32 cb = TDCode(b);
    if ((flags & kTDCmpArraysIntoClusters) && cb == kTDCluster) {
        // Only a one-dimensional array of variable size (-1) can be spread over a cluster; fixed,
        // bounded or multi-dimensional arrays are refused.
        if (TDArrayDims(a) != 1 || TDArrayDim(a, 0) != -1) return kTDDiffIncompatible;
        int32 r = kTDDiffConvert;
        const TD* elt = TDArrayElt(a);
        int32 n = TDEltCount(b);
        const TD* e = TDClusterFirstElt(b);
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
            // Dynamic data would otherwise reach MeasureRule, which lets it convert to numbers and
            // Booleans. Inside this array-to-cluster conversion it has to face dynamic data on
            // both sides.
            if (TDIsDynamicData(elt) != TDIsDynamicData(e))
                r |= kTDDiffIncompatible;
            else
                r |= CompareTDCore(elt, e, nested);
        }
        return r;
    }
    if (!TDCodeIsArray(cb)) return kTDDiffIncompatible;
    int32 r = 0;
    // An array against a subarray differs only in form, so it is reported as a limit difference
    // and the option that ignores limits hides it.
    if (TDCode(a) != cb && !(flags & kTDCmpIgnoreLimits)) r |= kTDDiffLimits;
    int32 da = TDArrayDims(a), db = TDArrayDims(b);
    if (da != db) r |= kTDDiffDimCount;
    // With unequal ranks the dimensions both have are still compared, and so are the elements, so
    // the caller gets those bits along with kTDDiffDimCount.
    int32 n = da < db ? da : db;
    for (int32 i = 0; i < n; ++i) {
        int32 x = TDArrayDim(a, i), y = TDArrayDim(b, i);
        if (x == y || (flags & kTDCmpIgnoreLimits)) continue;
        // The direction matters. A fixed source size is always the tighter kind, and a variable
        // one (-1) never is. A bounded source is tighter when its limit is below the destination's
        // count: 10 against 20 gives kTDDiffLimitsTighter, 20 against 10 gives kTDDiffLimits.
        if (TDLimitIsFixed(x))
            r |= kTDDiffLimitsTighter;
        else if (x == -1)
            r |= kTDDiffLimits;
        else
            r |= (x < TDLimitCount(y)) ? kTDDiffLimitsTighter : kTDDiffLimits;
    }
    const TD* ea = TDArrayElt(a);
    const TD* eb = TDArrayElt(b);
    bool dynA = TDIsDynamicData(ea), dynB = TDIsDynamicData(eb);
    // Refused before the elements are compared, because MeasureRule would answer that dynamic data
    // converts to and from a real number or a Boolean, which does not hold for whole arrays of
    // them.
    if (dynA != dynB && (dynA ? IsNonComplexNumericOrBoolean(eb) : IsNonComplexNumericOrBoolean(ea)))
        return r | kTDDiffIncompatible;
    return r | CompareTDCore(ea, eb, nested);
}

// Settles pairs with a non-refnum b first, then different kinds, and only then compares what two
// refnums of the same kind carry.
int32 CompareRefnums(const TD* a, const TD* b, int32 flags, int32 nested) {
    int32 cb = TDCode(b);
    int32 ka = TDRefnumKind(a);
    if (cb == kTDU32 && (flags & kTDCmpU32IsRefnum)) return 0;
    if (cb == kTDString || cb == kTDSubString) {
        if (IsStringRefKind(ka)) return kTDDiffConvert;
        if ((flags & kTDCmpU32IsRefnum) && (ka == kRefNotifier || ka == kRefQueue)) return 0;
        return kTDDiffIncompatible;
    }
    if (cb != kTDRefnum) return kTDDiffIncompatible;
    int32 kb = TDRefnumKind(b);
    const uChar* pa = TDBytes(a);
    const uChar* pb = TDBytes(b);
    if (ka != kb) {
        if (IsStringRefKind(ka) || IsStringRefKind(kb)) return kTDDiffRefKind;
        if (ka == kRefUntyped || kb == kRefUntyped) {
            // An untyped refnum matches a typed one without conversion, whichever side it is on.
            // The exception is a data log refnum whose carried descriptor is not a defined type.
            const TD* typed = ka == kRefUntyped ? b : a;
            if (TDRefnumKind(typed) == kRefDataLog && !DefinedType(TDAt(TDBytes(typed) + 6))) return kTDDiffRefKind;
            return kTDDiffNoConversion;
        }
        return kTDDiffRefKind;
    }
    int32 r = 0;
    int32 omMode = 1 | ((flags & kTDCmpConvertible) ? 2 : 0);
    switch (ka) {
    case kRefDataLog:
    case kRefNotifier:
    case kRefQueue:
    case kRefUserEvent: {
        // kTDCmpWrapperIncompatible has to be cleared, not merely joined by kTDCmpWrapperIgnore,
        // since CompareTDCore tests it first. Whatever difference the carried types show is
        // reduced to kTDDiffRefKind.
        int32 f = (flags & ~kTDCmpWrapperIncompatible) | kTDCmpWrapperIgnore;
        return CompareTDCore(TDAt(pa + 6), TDAt(pb + 6), f) ? kTDDiffRefKind : 0;
    }
    case kRefActiveX:
        if (OMIdCmp(pa + 4, pb + 4, 0)) r = ((pa[7] & 0x0F) || (pb[7] & 0x0F)) ? kTDDiffStringTag : kTDDiffRefClass;
        break;
    case kRefEventReg:
        r = OMIdCmp(pa + 4, pb + 4, 0);
        // The carried descriptors are compared only when element names matter and the identifiers
        // already agree. The count is taken from a and used for both sides, so this step depends
        // on that agreement.
        if (r == 0 && (flags & kTDCmpEltNames)) {
            int32 n = TDGetU16(pa + 8);
            const uChar* ea = pa + 10;
            const uChar* eb = pb + 10;
            for (int32 i = 0; i < n; ++i) {
                // An entry is two blocks, each led by a 16-bit length covering the whole block.
                // This skips the first block to reach the descriptor, and the second pair of
                // additions skips the descriptor itself.
                ea += TDGetU16(ea);
                eb += TDGetU16(eb);
                int32 d = CompareTDCore(TDAt(ea), TDAt(eb), nested);
                if (d) return d;
                ea += TDGetU16(ea);
                eb += TDGetU16(eb);
            }
        }
        break;
    case kRefDotNet:
        r = OMIdCmp(pa + 4, pb + 4, omMode);
        break;
    case kRefQXObject:
    case kRefVidra:
    case kRefVISA:
    case kRefIVI:
    case kRefEventCallback:
        r = OMIdCmp(pa + 4, pb + 4, omMode);
        // Equal identifiers are not enough: if the class check answers nonzero, the refnums still
        // count as different in kind.
        if (r == 0 && OMIdClassCheck(pa + 4)) r = kTDDiffRefKind;
        break;
    default:
        if (IsGenericClassOMIdKind(ka)) {
            const bool oneA = TDFlags(a) & kTDFlagOneClass, oneB = TDFlags(b) & kTDFlagOneClass;
            // Two one-class refnums of the same kind match here without their class strings being
            // compared.
            if (oneA && oneB) return 0;
            // A one-class refnum carries no type string: it is compared as an
            // identifier whose type string is empty, never read past its end.
            uChar bufA[kOneClassIdSize], bufB[kOneClassIdSize];
            const uChar* ida = oneA ? WithEmptyTypeName(pa + 4, bufA) : pa + 4;
            const uChar* idb = oneB ? WithEmptyTypeName(pb + 4, bufB) : pb + 4;
            r = OMIdCmp(ida, idb, omMode);
            if (r == 0 && OMIdClassCheck(ida)) r = kTDDiffRefKind;
        }
        break;
    }
    // An IVI class mismatch becomes a mere conversion when either refnum is a COM class of the
    // other; both directions are tried.
    if (ka == kRefIVI && (r & kTDDiffRefClass) && (OMIdIsCOMClass(b, a) || OMIdIsCOMClass(a, b)))
        r = (r & ~kTDDiffRefClass) | kTDDiffConvert;
    return r;
}

// Measurement-data conversion rules for the measurement side m and the other
// side x; -1 when no rule applies.
int32 MeasureRule(const TD* m, const TD* x, int32 flags, bool swapped) {
    // Difference bits are never negative, which leaves -1 free to mean that the caller must try
    // its own rules. swapped is true when the measurement side is the source.
    int32 fm = TDGetMDTFlavor(m);
    const TD* xs = TDSkipWrapper(x);
    int32 cx = TDCode(xs);
    if (fm == kMDTDynamicData) {
        // Real numbers and Booleans convert under every option set, complex numbers only in the
        // plain comparison with no flags.
        if (cx == kTDBoolean || (TDCodeIsNumeric(cx) && (!NumIsComplex(cx) || flags == 0))) return kTDDiffConvert;
        if ((flags & kTDCmpConvertible) && TDIsDBLWaveformArray(xs)) return kTDDiffNoConversion;
        if (TDGetMDTFlavor(xs) == kMDTDBLWaveform) return kTDDiffConvert;
        return -1;
    }
    if (!MDTFlavorIsWaveform(fm)) return -1;
    if (TDIsWaveform(xs)) return kTDDiffConvert;
    if (fm == kMDTDBLWaveform && TDIsDynamicData(xs)) return kTDDiffConvert;
    const TD* elt = MDTDataArrayEltTD(fm);
    if (!elt) return -1;
    // The waveform's sample type is compared with the array's element type. A DBL waveform against
    // an array of DBL gives just kTDDiffConvert; incompatible elements add their own bit to it.
    // Arrays of measurement data do not take this path.
    if (TDCodeIsArray(cx) && TDCode(TDSkipWrapper(TDArrayElt(xs))) != kTDMeasure)
        return CompareTDCore(elt, TDArrayElt(xs), flags) | kTDDiffConvert;
    // A single value is compared with the sample type. With options set, this needs
    // kTDCmpConvertible and the waveform as destination, so a number can become a waveform but a
    // waveform cannot become a number.
    if (flags == 0 || ((flags & kTDCmpConvertible) && !swapped)) return CompareTDCore(elt, x, flags) | kTDDiffConvert;
    return kTDDiffIncompatible;
}

// At least one side must be measurement data. CompareTDCore comes here directly when b is, and
// through CompareByCode when only a is.
int32 CompareMeasure(const TD* a, const TD* b, int32 flags, int32 nested) {
    int32 fa = TDGetMDTFlavor(a), fb = TDGetMDTFlavor(b);
    bool ma = TDCode(a) == kTDMeasure, mb = TDCode(b) == kTDMeasure;
    // The test for nonzero keeps two types without a flavor from passing as equal.
    if (fb != 0 && fb == fa) return 0;
    if (flags & kTDCmpMeasureInner) return CompareTDCore(TDEffective(a), TDEffective(b), nested);
    // Any option set other than a convertible one pairs measurement data only with measurement
    // data. Flags of 0 skip this test and leave the decision to the rules below.
    if (flags != 0 && !(flags & kTDCmpConvertible) && ma != mb) return kTDDiffIncompatible;
    if (mb) {
        if (TDCode(a) == kTDVariant && (flags & kTDCmpConvertible)) return kTDDiffConvert;
        int32 r = MeasureRule(b, a, flags, false);
        if (r >= 0) return r;
        // Digital waveform to digital data can be forbidden by option, while the opposite
        // direction is always a conversion.
        if (fa == kMDTDigitalWaveform && fb == kMDTDigitalData)
            return (flags & kTDCmpNoDigitalWaveToData) ? kTDDiffIncompatible : kTDDiffConvert;
        if (fa == kMDTDigitalData && fb == kMDTDigitalWaveform) return kTDDiffConvert;
        return kTDDiffIncompatible;
    }
    if (ma) {
        int32 r = MeasureRule(a, b, flags, true);
        return r >= 0 ? r : kTDDiffIncompatible;
    }
    TDCallerFault("At least one of the types must be MeasurementData!");
    return kTDDiffIncompatible;
}

int32 CompareChannelTag(const TD* a, const TD* b) {
    int32 cb = TDCode(b);
    const uChar* pa = TDBytes(a);
    const uChar* pb = TDBytes(b);
    int32 la = TDStringLimit(a);
    if (cb == kTDChannelTag) {
        int32 ta = TDGetI16(pa + 8), tb = TDGetI16(pb + 8);
        int32 r = 0;
        if (ta != tb) {
            // Channel tags of types 1 and 2 convert into each other; any other mismatch of the
            // type word is incompatible.
            bool pair = (ta == 1 || ta == 2) && (tb == 1 || tb == 2);
            if (!pair) return kTDDiffIncompatible;
            r = kTDDiffConvert;
        }
        return r | StrictLimitDiff(la, TDStringLimit(b));
    }
    if (cb == kTDString) return kTDDiffStringTag | StrictLimitDiff(la, TDStringLimit(b));
    // Unlike a full string, a substring destination is reported through kTDDiffLimitsTighter
    // rather than kTDDiffStringTag.
    if (cb == kTDSubString) return kTDDiffLimitsTighter | StrictLimitDiff(la, TDStringLimit(b));
    if (IsStringRefnum(b)) {
        // A Pascal string: the leading 5 is its length. Only a tag of type 15 pairs with a string
        // refnum, and only when the refnum's type string equals this name, ignoring case.
        static constexpr uChar kDAQ[] = {5, 'K', 'Q', 'D', 'A', 'Q'};
        if (TDGetI16(pa + 8) == 15 && PStrCaseCmp(pb + 6, kDAQ) == 0)
            return kTDDiffConvert | StrictLimitDiff(la, TDGetI32(pb + 4));
        return kTDDiffIncompatible;
    }
    return kTDDiffIncompatible;
}

// The code of a chooses the rule. Pairs that depend on b alone, or on both sides, are settled
// after the switch, so a new case that returns early also bypasses those checks.
int32 CompareByCode(const TD* a, const TD* b, int32 flags, int32 nested) {
    int32 ca = TDCode(a), cb = TDCode(b);
    if (flags & kTDCmpBooleanAsU8) {
        // Only the local codes change, not the descriptors. A Boolean then skips its own case and
        // reaches CompareNumerics as U8, so Boolean against U8 gives 0 and Boolean against I32 a
        // conversion instead of an incompatibility.
        if (ca == kTDBoolean) ca = kTDU8;
        if (cb == kTDBoolean) cb = kTDU8;
    }
    const uChar* pa = TDBytes(a);
    const uChar* pb = TDBytes(b);
    switch (ca) {
    case boolU16Code:
        TDDataFault("boolU16Code is obsolete");
        [[fallthrough]];
    case kTDVoid:
    case kTDBoolean:
        return cb == ca ? 0 : kTDDiffIncompatible;
    case kTDString:
    case kTDSubString: {
        int32 la = TDStringLimit(a);
        if (cb == kTDString || cb == kTDSubString) {
            int32 r = (ca != cb && !(flags & kTDCmpIgnoreLimits)) ? kTDDiffLimits : 0;
            return r | StringLimitDiff(la, TDStringLimit(b), flags);
        }
        if (cb == kTDChannelTag) return kTDDiffStringTag | StringLimitDiff(la, TDStringLimit(b), flags);
        // A string refnum keeps its limit at offset 4 of the descriptor, so it is read directly
        // instead of through TDStringLimit.
        if (IsStringRefnum(b)) return kTDDiffConvert | StringLimitDiff(la, TDGetI32(pb + 4), flags);
        return kTDDiffIncompatible;
    }
    case kTDChannelTag:
        return CompareChannelTag(a, b);
    case kTDPath:
    case kTDStringKind:
        if (cb != ca) return kTDDiffIncompatible;
        return StrictLimitDiff(TDStringLimit(a), TDStringLimit(b));
    case handleCode:
        return (cb == ca && TDGetI16(pa + 4) == TDGetI16(pb + 4)) ? 0 : kTDDiffIncompatible;
    case kTDExtData:
        if (cb != ca || TDGetI16(pa + 4) != TDGetI16(pb + 4)) return kTDDiffIncompatible;
        if (TDGetI16(pa + 4) != kExtDataActiveXVariant) TDCallerFault("");
        return 0;
    case kTDArray:
    case kTDSubArray:
        return CompareArrays(a, b, flags, nested);
    case kTDCluster:
    case kTDTagged:
        if (cb != ca) return kTDDiffIncompatible;
        // The counts must agree before ComparePairs walks both lists with a single count.
        if (TDEltCount(a) != TDEltCount(b)) return kTDDiffEltCount;
        return ComparePairs(TDClusterFirstElt(a), TDClusterFirstElt(b), TDEltCount(a), nested, 0);
    case kTDMeasure:
        return CompareMeasure(a, b, flags, nested);
    case kTDRawBlock:
        return (cb == ca && TDGetI32(pa + 4) == TDGetI32(pb + 4)) ? 0 : kTDDiffIncompatible;
    case kTDAlignedBlock:
        return (cb == ca && TDGetI32(pa + 4) == TDGetI32(pb + 4) && TDGetI16(pa + 8) == TDGetI16(pb + 8))
                   ? 0
                   : kTDDiffIncompatible;
    case kTDRawWrapper:
    case kTDZeroWrapper:
        if (cb != ca) return kTDDiffIncompatible;
        return CompareTDCore(TDAt(pa + 4), TDAt(pb + 4), nested);
    case kTDRepeat:
        if (cb != ca) return kTDDiffIncompatible;
        if (TDEltCount(a) != TDEltCount(b)) return kTDDiffEltCount;
        // With a count of zero there is no element to compare, so two empty repeats match whatever
        // they would repeat.
        return TDEltCount(a) ? CompareTDCore(TDAt(pa + 6), TDAt(pb + 6), nested) : 0;
    case kTDRefnum:
        return CompareRefnums(a, b, flags, nested);
    case functionCode: {
        if (cb != ca) return kTDDiffIncompatible;
        int32 n = TDGetU16(pa + 4);
        if (n != TDGetU16(pb + 4)) return kTDDiffEltCount;
        int32 r = 0;
        if (!(flags & kTDCmpLooseFunctions) && TDTypeWord(a) != TDTypeWord(b)) r |= kTDDiffFuncFlags;
        if (TDGetU16(pa + 6) != TDGetU16(pb + 6)) r |= kTDDiffFuncFlags;
        // Loose comparison keeps only bits 0x1000 and 0x0100 of each parameter's flag word: 0x0101
        // and 0x0100 both mask to 0x0100 and match, while the full mask tells them apart.
        uInt16 mask = (flags & kTDCmpLooseFunctions) ? 0x1100 : 0xFFFF;
        for (int32 i = 0; i < n; ++i)
            if ((TDGetU16(pa + 8 + 2 * i) & mask) != (TDGetU16(pb + 8 + 2 * i) & mask)) r |= kTDDiffFuncFlags;
        // kTDDiffFuncFlags is not a stop bit, so the parameter types are still compared after a
        // flag mismatch and their bits join r.
        return ComparePairs(TDNthElt(a, 0), TDNthElt(b, 0), n, nested, r);
    }
    case polyVICode:
        if (cb != ca) return kTDDiffIncompatible;
        return TDGetI32(pa + 4) != TDGetI32(pb + 4) ? kTDDiffNoConversion : 0;
    case NamedTypeWrapper:
        // CompareTDCore removes named wrappers from both sides before it calls this function, so
        // one arriving here is a caller's mistake.
        TDCallerFault("");
        return kTDDiffIncompatible;
    default:
        break;
    }
    if (TDCodeIsNumeric(ca) && TDCodeIsNumeric(cb)) return CompareNumerics(a, b, ca, cb, flags);
    if (ca == kTDVariant || cb == kTDVariant) {
        if (ca == cb) return 0;
        // The incompatible bit stays set even when conversion is allowed. Callers that accept
        // variants must look for kTDDiffConvert beside it.
        return kTDDiffIncompatible | ((flags & kTDCmpConvertible) ? kTDDiffConvert : 0);
    }
    if (ca == cb) return 0;
    // The mirror of the U32 test in CompareRefnums, so the option works in both directions.
    if ((flags & kTDCmpU32IsRefnum) && ca == kTDU32 && cb == kTDRefnum) return 0;
    return kTDDiffIncompatible;
}

} // namespace

// Answers 0 when both names are equal or missing, 1 when only one side has a name and 2 when both
// have names that differ. CompareTDCore tests only for nonzero.
int32 TDNamesDiffer(const TD* a, const TD* b) {
    ConstPStr na = TDName(a), nb = TDName(b);
    if (!na && !nb) return 0;
    if (!na || !nb) return 1;
    return PStrCmp(na, nb) ? 2 : 0;
}

// The recursive heart of the comparison: it handles names and wrappers, picks the rule set by
// destination, then looks for an array of the other type. Both descriptors must be non-null unless
// they are the same pointer.
int32 CompareTDCore(const TD* a, const TD* b, int32 flags) {
    if (a == b) return 0;
    int32 result = 0;
    if ((flags & kTDCmpNames) && TDNamesDiffer(a, b)) result = kTDDiffNames;
    // kTDCmpEltNames turns on name comparison from the next level down, so without kTDCmpNames the
    // outermost names may differ freely.
    int32 nested = (flags & kTDCmpEltNames) ? (flags | kTDCmpNames) : flags;
    // What a wrapper mismatch costs. kTDCmpWrapperIncompatible wins over kTDCmpWrapperIgnore when
    // both are set; with neither, it is kTDDiffNoConversion.
    int32 w = (flags & kTDCmpWrapperIncompatible) ? kTDDiffIncompatible
              : (flags & kTDCmpWrapperIgnore)     ? 0
                                                  : kTDDiffNoConversion;

    bool wa = TDCode(a) == NamedTypeWrapper, wb = TDCode(b) == NamedTypeWrapper;
    if (wa && wb) {
        const uChar* pa = TDBytes(a);
        const uChar* pb = TDBytes(b);
        if (PStrCmp(pa + 8, pb + 8) != 0) result |= w;
        if (!(flags & kTDCmpWrapperByName) && TDGetI32(pa + 4) != TDGetI32(pb + 4)) result |= w;
        return result | CompareTDCore(TDWrapperInner(a), TDWrapperInner(b), nested);
    }
    // A wrapper on one side only costs the same as two different wrappers. Each recursion removes
    // a layer, so nested wrappers are peeled until plain types meet.
    if (wa || wb) {
        result |= w;
        return result | CompareTDCore(wa ? TDWrapperInner(a) : a, wb ? TDWrapperInner(b) : b, nested);
    }

    int32 r;
    // Measurement and variant destinations are decided before the code of a picks a rule. An array
    // source, for instance, would otherwise answer plain incompatible and lose the kTDDiffConvert
    // bit a variant destination may add.
    if (TDCode(b) == kTDMeasure) {
        r = CompareMeasure(a, b, flags, nested);
    } else if (TDIsExtVariant(b) || ((flags & kTDCmpArraysIntoClusters) && TDCode(b) == kTDVariant)) {
        bool same = TDCode(b) == kTDVariant ? TDCode(a) == kTDVariant : TDIsExtVariant(a);
        r = same ? 0 : kTDDiffIncompatible | ((flags & kTDCmpConvertible) ? kTDDiffConvert : 0);
    } else {
        r = CompareByCode(a, b, flags, nested);
    }

    if (r & kTDDiffIncompatible) {
        const TD* ea = nullptr;
        const TD* eb = nullptr;
        // When the types do not fit, this checks whether one is an array of something close to the
        // other. Array a is tried first, so for two arrays the element of a meets the whole of b.
        if (TDCodeIsArray(TDCode(a))) {
            ea = TDArrayElt(a);
            eb = b;
        } else if (TDCodeIsArray(TDCode(b))) {
            ea = a;
            eb = TDArrayElt(b);
        }
        if (ea) {
            int32 e = CompareTDCore(ea, eb, flags);
            // Array of I32 against I16: the pair is incompatible, but I32 against I16 gives only
            // kTDDiffConvert, so kTDDiffArrayOfOther is added beside kTDDiffIncompatible. An array
            // two levels deep does not qualify, because its inner comparison is itself
            // incompatible.
            if ((e & ~(kTDDiffNoConversion | kTDDiffLimits | kTDDiffConvert)) == 0) r |= kTDDiffArrayOfOther;
        }
    }
    return result | r;
}

int32 CompareTD(const TD* a, const TD* b) {
    // Two null descriptors are equal; one null against a real type is incompatible.
    if (!a || !b) return a == b ? 0 : kTDDiffIncompatible;
    return CompareTDCore(a, b, 0);
}

int32 CompareTDForCopy(const TD* a, const TD* b) {
    if (!a || !b) return a == b ? 0 : kTDDiffIncompatible;
    // Strips single-element clusters at any depth, so a cluster holding a cluster holding one I32
    // compares equal to a bare I32. Returning td rather than s keeps a wrapper around the final
    // type, which then still counts in the comparison.
    auto unwrap = [](const TD* td) {
        for (;;) {
            const TD* s = TDSkipWrapper(td);
            if (TDCode(s) != kTDCluster || TDEltCount(s) != 1) return td;
            td = TDClusterFirstElt(s);
        }
    };
    return CompareTDCore(unwrap(a), unwrap(b), 0);
}

int32 CompareTDIgnoreNames(const TD* a, const TD* b) {
    return CompareTDCore(a, b, kTDCmpWrapperIgnore);
}

// Besides ignoring wrappers, accepts functions whose type words differ or whose parameter flags
// differ outside the loose mask.
int32 CompareTDCompatible(const TD* a, const TD* b) {
    return CompareTDCore(a, b, kTDCmpWrapperIgnore | kTDCmpLooseFunctions);
}

int32 CompareTDElementNames(const TD* a, const TD* b) {
    return CompareTDCore(a, b, kTDCmpEltNames | kTDCmpWrapperIgnore);
}

int32 CompareTDConvertible(const TD* a, const TD* b, int32 arraysIntoClusters) {
    // Allowing arrays into clusters also excuses a unit present on one side only, since
    // CompareNumerics tests the same flag.
    return CompareTDCore(a, b, arraysIntoClusters ? kTDCmpConvertible | kTDCmpArraysIntoClusters : kTDCmpConvertible);
}

int32 CompareTDMeasureInner(const TD* a, const TD* b) {
    return CompareTDCore(a, b, kTDCmpMeasureInner);
}

// Gives the sample type of a waveform flavor; the old waveform shares DBL with the current one. A
// null answer makes MeasureRule report that no rule applies, so a new numeric flavor needs a case
// here to be comparable with arrays and numbers.
const TD* MDTDataArrayEltTD(int32 flavor) {
    switch (flavor) {
    case kMDTOldWaveform:
    case kMDTDBLWaveform:
        return BuiltinTD(kTDDBL);
    case kMDTI16Waveform:
        return BuiltinTD(kTDI16);
    case kMDTSGLWaveform:
        return BuiltinTD(kTDSGL);
    case kMDTEXTWaveform:
        return BuiltinTD(kTDEXT);
    case kMDTU8Waveform:
        return BuiltinTD(kTDU8);
    case kMDTU16Waveform:
        return BuiltinTD(kTDU16);
    case kMDTU32Waveform:
        return BuiltinTD(kTDU32);
    case kMDTI8Waveform:
        return BuiltinTD(kTDI8);
    case kMDTI32Waveform:
        return BuiltinTD(kTDI32);
    case kMDTCSGWaveform:
        return BuiltinTD(kTDCSG);
    case kMDTCDBWaveform:
        return BuiltinTD(kTDCDB);
    case kMDTCXTWaveform:
        return BuiltinTD(kTDCXT);
    default:
        return nullptr;
    }
}
