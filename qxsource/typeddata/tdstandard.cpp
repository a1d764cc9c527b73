// The standard form of type descriptors: every multi-byte field big-endian,
// so that the size comes first, then the flags byte, then the code byte.
// Also holds the current and the mutation version.
//
// Converts in place, recursively through nested descriptors; a count or size
// is read in native order (before swapping toward the standard form, after
// swapping from it). Identifiers of refnum kinds 7, 8, 23 and 24 are handed
// to the object-manager identifier converter. The two versions are single
// words written at start-up and around VI loading; no lock (the loader sets
// and restores the mutation version on the main thread).
#include "qxsource/typeddata/tdstandard.h"

#include "mgsource/text/support2.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdreport.h"

namespace {

FlatVersion gCurrentVersion = kFlatVersionApp;
FlatVersion gMutationVersion = 0;

class StdWalk {
public:
    StdWalk(bool toStd, FlatVersion v) : mToStd(toStd), mVersion(v) {}

    // Swaps a 16-bit word and answers its native value.
    int32 Word(uChar* p) const {
        if (mToStd) {
            int32 v = TDGetU16(p);
            SwapBW(p);
            return v;
        }
        SwapBW(p);
        return TDGetU16(p);
    }
    void Long(uChar* p) const { RevBL(p); }
    // Converts a nested descriptor; its native size, or -1 on failure.
    int32 Nested(uChar* p) const {
        int32 size = mToStd ? TDGetU16(p) : -1;
        if (Convert(p) != kMgErrNone) return -1;
        return mToStd ? size : TDGetU16(p);
    }

    MgErr Convert(uChar* b) const;

private:
    MgErr Body(uChar* b, int32 code, int32 flags) const;

    bool mToStd;
    FlatVersion mVersion;
};

MgErr StdWalk::Convert(uChar* b) const {
    int32 code, flags;
    if (mToStd) {
        code = b[2];
        flags = b[3];
        // The ActiveX converter swaps the leading words itself, and the
        // object-manager converter owns the kind word of kinds 8, 23, 24.
        if (code == kTDRefnum) {
            int32 kind = TDGetU16(b + 4);
            if (kind == kRefActiveX) {
                ActiveXRefnumStandardize(TDAt(b), 1, IsVersionOldStd(mVersion));
                return kMgErrNone;
            }
        }
        MgErr err = Body(b, code, flags);
        if (err) return err;
        SwapBW(b);
        SwapBW(b + 2);
        return kMgErrNone;
    }
    uInt16 size = uInt16(b[0] << 8 | b[1]);
    if ((size & 1) && size != 0xFFFF) {
        SwapBW(b);
        return kMgErrFlatDims;
    }
    SwapBW(b);
    SwapBW(b + 2);
    code = b[2];
    flags = b[3];
    return Body(b, code, flags);
}

MgErr StdWalk::Body(uChar* b, int32 code, int32 flags) const {
    switch (code) {
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32:
    case handleCode:
        Word(b + 4);
        return kMgErrNone;
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDSubString:
        if (mVersion >= kVerStringLimits) Long(b + 4);
        return kMgErrNone;
    case kTDChannelTag: {
        int32 p = 4;
        if (mVersion >= kVerStringLimits) {
            Long(b + 4);
            p = 8;
        }
        if (mVersion >= kVerTagKindOrder) Word(b + p);
        return kMgErrNone;
    }
    case kTDArray:
    case kTDArrayHandle:
    case kTDSubArray: {
        int32 dims = Word(b + 4);
        for (int32 i = 0; i < dims; ++i)
            Long(b + 6 + 4 * i);
        return Nested(b + 6 + 4 * dims) < 0 ? kMgErrFlatDims : kMgErrNone;
    }
    case kTDCluster:
    case kTDTagged: {
        int32 n = Word(b + 4);
        uChar* e = b + 6;
        for (int32 i = 0; i < n; ++i) {
            int32 size = Nested(e);
            if (size < 0) return kMgErrFlatDims;
            e += size;
        }
        return kMgErrNone;
    }
    case kTDMeasure:
        Word(b + 4);
        return Nested(b + 6) < 0 ? kMgErrFlatDims : kMgErrNone;
    case kTDRawBlock:
    case polyVICode:
        Long(b + 4);
        return kMgErrNone;
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        return Nested(b + 4) < 0 ? kMgErrFlatDims : kMgErrNone;
    case kTDAlignedBlock:
        Long(b + 4);
        Word(b + 8);
        return kMgErrNone;
    case kTDRepeat: {
        int32 count = Word(b + 4);
        if (count && Nested(b + 6) < 0) return kMgErrFlatDims;
        return kMgErrNone;
    }
    case kTDRefnum: {
        int32 kind = mToStd ? TDGetU16(b + 4) : int32(b[4] << 8 | b[5]);
        switch (kind) {
        case kRefDataLog:
        case kRefNotifier:
        case kRefQueue:
        case kRefUserEvent:
            Word(b + 4);
            return Nested(b + 6) < 0 ? kMgErrFlatDims : kMgErrNone;
        case kRefActiveX:
            SwapBW(b + 4);
            ActiveXRefnumStandardize(TDAt(b), 0, IsVersionOldStd(mVersion));
            return kMgErrNone;
        case kRefQXObject:
        case kRefEventReg:
        case kRefDotNet:
            OMIdStandardize(b + 4, mToStd, mVersion);
            return kMgErrNone;
        default:
            Word(b + 4);
            return kMgErrNone;
        }
    }
    case kTDExtData: {
        int32 kind = mToStd ? TDGetI16(b + 4) : int16(b[4] << 8 | b[5]);
        if (kind < 1 || kind > 3) {
            QX_DBG_SITE(kDbgAbort).Printf("Invalid ExtDataTypeKind(%d)", int(kind));
            return kMgErrNone;
        }
        Word(b + 4);
        return kMgErrNone;
    }
    case functionCode: {
        int32 n = Word(b + 4);
        Word(b + 6);
        for (int32 i = 0; i < n; ++i)
            Word(b + 8 + 2 * i);
        uChar* e = b + 8 + 2 * n;
        for (int32 i = 0; i < n; ++i) {
            int32 size = Nested(e);
            if (size < 0) return kMgErrFlatDims;
            e += size;
        }
        return kMgErrNone;
    }
    case NamedTypeWrapper:
        Long(b + 4);
        return Nested(b + 8 + ((int32(b[8]) + 2) & ~1)) < 0 ? kMgErrFlatDims : kMgErrNone;
    default:
        if (TDCodeHasUnit(code)) {
            int32 n = Word(b + 4);
            for (int32 i = 0; i < n; ++i) {
                Word(b + 6 + 4 * i);
                Word(b + 8 + 4 * i);
            }
        }
        (void)flags;
        return kMgErrNone;
    }
}

} // namespace

FlatVersion TDCurrentVersion() {
    return gCurrentVersion;
}

void TDSetCurrentVersion(FlatVersion v) {
    gCurrentVersion = v;
}

FlatVersion GetMutationVersion() {
    return gMutationVersion;
}

FlatVersion SetMutationVersion(FlatVersion v) {
    FlatVersion old = gMutationVersion;
    gMutationVersion = v;
    return old;
}

bool IsVersionOldStd(FlatVersion v) {
    return v < 0x5106016 || (v > 0x6002000 && v < 0x6002022);
}

MgErr TDStandardizeCore(TD* td, int32 toStandard, FlatVersion version) {
    if (!td) return kMgErrArg;
    return StdWalk(toStandard != 0, version).Convert(TDBytes(td));
}

MgErr TDStandardize(TD* td, int32 toStandard) {
    return TDStandardizeCore(td, toStandard, gCurrentVersion);
}

MgErr TDStandardizeMutate(TD* td, int32 toStandard, int32 expectBelow4502005, int32 expectOldStd) {
    FlatVersion v = gMutationVersion ? gMutationVersion : gCurrentVersion;
    if (IsVersionOldStd(v) != (expectOldStd != 0) || (v < kVerStringLimits) != (expectBelow4502005 != 0))
        DPrintf("error calculating mutation in TDStandardizeMutate");
    return TDStandardizeCore(td, toStandard, v);
}
