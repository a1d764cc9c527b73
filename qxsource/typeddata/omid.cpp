// Object-manager identifiers inside refnum descriptors: their layout, their
// byte-order conversion and their comparison, with the object manager's class
// knowledge reached through its seam (omseams.h).
//
// Calls the type comparison (identifiers carry descriptors) and the
// descriptor standardiser. No state but the seam; no lock.
#include "qxsource/typeddata/omid.h"

#include <cstring>

#include "mgsource/text/support.h"
#include "mgsource/text/support2.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/typeddata/automgr.h"
#include "qxsource/typeddata/omseams.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdreport.h"
#include "qxsource/typeddata/tdstandard.h"

namespace {

// ---- The least class knowledge (omseams.h) ----

bool NoClassCheck(const void*) {
    return false;
}
bool NoCOMClass(const TD*, const TD*) {
    return false;
}
bool NoRelation(const void*, const void*) {
    return false;
}
int32 UnknownGenClassKind(const void*) {
    return 0;
}
bool AnyClassKnown(int16) {
    return true;
}
// Must agree with OMIdPartSize and OMIdStandardize, which look for a descriptor after the class
// word of every object class but 1. A table that answers true for class 1 would have callers read
// a descriptor that is not there.
bool TypePartUnlessClass1(int16 objectClass) {
    return objectClass != 1;
}
// The entries are positional and must follow the field order of OMClassSeams. NoRelation stands in
// twice, for isAncestor and areRelated, which share a signature, so the compiler would not notice
// those two being swapped.
constexpr OMClassSeams kLeastOMClassSeams = {&NoClassCheck, &NoCOMClass,    &NoRelation,          &UnknownGenClassKind,
                                             &NoRelation,   &AnyClassKnown, &TypePartUnlessClass1};

// Length byte plus text, rounded up to even: a 5-byte name takes (5 + 2) & ~1 = 6, a 4-byte name
// also 6 with one pad byte, and an empty name 2.
inline int32 PaddedPStrSize(const uChar* p) {
    return (int32(p[0]) + 2) & ~1;
}

bool ClassNamesEqualNoCase(ConstPStr a, ConstPStr b) {
    return PStrCaseCmp(a, b) == 0;
}

void Swap16(uChar* p) {
    SwapBW(p);
}
void Swap32(uChar* p) {
    RevBL(p);
}

// Gives the native value of a word whichever order it is stored in, so a kind, count or size can
// be used while its bytes are being converted. With swapped set, a word that reads as 0x0800 is
// answered as 8.
uInt16 ReadU16(const uChar* p, bool swapped) {
    uInt16 v = TDGetU16(p);
    return swapped ? uInt16(v >> 8 | v << 8) : v;
}

} // namespace

QXSeam<OMClassSeams> gOMClassSeams{&kLeastOMClassSeams};

// Skips the descriptor's size word and type word. The result points into the descriptor itself, so
// it lives only as long as td and must not go to OMIdDispose.
const void* TDGetOMId(const TD* td) {
    return TDBytes(TDSkipWrapper(td)) + 4;
}

bool IsGenericClassOMIdKind(int32 kind) {
    return kind == kRefGeneric || kind == kRefGenericTag || kind == kRefGenericDeepCopy ||
           kind == kRefGenericByRefFlatten || kind == kRefGenericTagByRefFlatten;
}

int32 OMIdPartSize(const void* id) {
    const uChar* p = static_cast<const uChar*>(id);
    int32 kind = OMIdKind(id);
    switch (kind) {
    case kRefQXObject:
        // The part starts at the class word. Class 1 has a fixed 4-byte part; for other classes
        // the 2 bytes of the class word are added to the size the descriptor states for itself.
        return TDGetU16(p + 2) == 1 ? 4 : 2 + TDSize(TDAt(p + 4));
    case kRefTessline:
        return 0;
    case kRefDataLog:
    case kRefNotifier:
    case kRefQueue:
    case kRefUserEvent:
    case kRefEventReg:
        // The first word of these parts is their own size and counts itself, so it is the answer
        // as it stands.
        return TDGetU16(p + 2);
    case kRefDotNet:
        return AutoNetPartSize(id);
    default:
        if (IsGenericClassOMIdKind(kind)) {
            int32 cls = PaddedPStrSize(p + 2);
            return cls + PaddedPStrSize(p + 2 + cls);
        }
        // A class name here is not padded, unlike the generic kinds: a 5-byte name gives 6, a
        // 4-byte name 5.
        return p[2] + 1;
    }
}

int32 OMIdSize(const void* id) {
    // Only a report: OMIdPartSize handles generic kinds too, so the size returned is still right.
    // OMIdAnySize gives the same answer without the report.
    if (IsGenericClassOMIdKind(OMIdKind(id))) DWarnInternal("Call OMIdGenSize instead for generic class refnums.");
    return 2 + OMIdPartSize(id);
}

int32 OMIdAnySize(const void* id) {
    return 2 + OMIdPartSize(id);
}

int16 OMIdObjClass(const void* id) {
    if (OMIdKind(id) != kRefQXObject) DWarnInternal("Not a QXObjRefnumKind");
    return TDGetI16(static_cast<const uChar*>(id) + 2);
}

namespace {

bool HasNoClassName(int32 kind) {
    return kind == kRefQXObject || kind == kRefTessline || kind == kRefNotifier || kind == kRefQueue ||
           kind == kRefEventReg || kind == kRefUserEvent;
}

} // namespace

ConstPStr OMIdPStrClass(const void* id) {
    if (HasNoClassName(OMIdKind(id))) DWarnInternal("Should be used only with a PStr OMID Class");
    return static_cast<const uChar*>(id) + 2;
}

int32 OMIdClassLen(const void* id) {
    int32 kind = OMIdKind(id);
    if (kind == kRefQXObject || kind == kRefDotNet) DWarnInternal("Cannot Use OMIdClassLen here");
    return static_cast<const uChar*>(id)[2];
}

// Changes the length byte and moves no text. In a generic identifier the data-type name is found
// from this length, so a new padded size makes OMIdGenType look elsewhere.
void OMIdSetClassLen(void* id, int32 len) {
    int32 kind = OMIdKind(id);
    if (kind == kRefQXObject || kind == kRefDotNet) DWarnInternal("Cannot Use OMIdClassLen here");
    static_cast<uChar*>(id)[2] = uChar(len);
}

int32 OMIdGenClassSize(const void* id) {
    return PaddedPStrSize(static_cast<const uChar*>(id) + 2);
}

int32 OMIdGenTypeSize(const void* id) {
    return PaddedPStrSize(OMIdGenType(id));
}

int32 OMIdGenSize(const void* id) {
    return 2 + OMIdGenClassSize(id) + OMIdGenTypeSize(id);
}

ConstPStr OMIdGenClass(const void* id) {
    return static_cast<const uChar*>(id) + 2;
}

// Found by stepping over the class name, so the class length must be valid first. After a 5-byte
// class name the data-type name's length byte is at offset 2 + 6 = 8.
ConstPStr OMIdGenType(const void* id) {
    return static_cast<const uChar*>(id) + 2 + OMIdGenClassSize(id);
}

bool IsQXObjOMId(const void* id) {
    return id && OMIdKind(id) == kRefQXObject;
}

bool IsIVIOMId(const void* id) {
    return id && OMIdKind(id) == kRefIVI;
}

bool OMIdIsDAQClass(const void* id) {
    static constexpr uChar kDAQ[] = {5, 'K', 'Q', 'D', 'A', 'Q'};
    return id && IsGenericClassOMIdKind(OMIdKind(id)) && PStrCmp(OMIdGenClass(id), kDAQ) == 0;
}

void* OMIdMake(const void* part, int32 partSize, int32 kind) {
    // A null part is accepted with size 0, which makes a bare two-byte identifier. Bad arguments
    // give null, which the caller cannot tell from running out of memory.
    if (partSize < 0 || (partSize > 0 && !part)) return nullptr;
    auto* p = reinterpret_cast<uChar*>(DSNewPtr(partSize + 2));
    if (!p) return nullptr;
    TDPutU16(p, uInt16(kind));
    if (partSize) std::memcpy(p + 2, part, size_t(partSize));
    return p;
}

void* OMIdMakeGeneric(const void* typeName, int32 typeSize, const void* className, int32 classSize, int32 kind) {
    // A null name or negative size becomes an empty name. The cut to 255 keeps the size within its
    // length byte: 300 becomes 255, which pads to 256.
    typeSize = typeSize < 0 || !typeName ? 0 : typeSize > 255 ? 255 : typeSize;
    classSize = classSize < 0 || !className ? 0 : classSize > 255 ? 255 : classSize;
    int32 cls = (classSize + 2) & ~1, typ = (typeSize + 2) & ~1;
    // An even-length name leaves a pad byte that nothing below writes, so the block is allocated
    // cleared to give that byte a fixed value.
    auto* p = reinterpret_cast<uChar*>(DSNewPClr(2 + cls + typ));
    if (!p) return nullptr;
    TDPutU16(p, uInt16(kind));
    p[2] = uChar(classSize);
    if (classSize) std::memcpy(p + 3, className, size_t(classSize));
    p[2 + cls] = uChar(typeSize);
    if (typeSize) std::memcpy(p + 3 + cls, typeName, size_t(typeSize));
    return p;
}

void* OMIdDup(const void* id, bool withType) {
    if (!id) return nullptr;
    if (!IsGenericClassOMIdKind(OMIdKind(id))) return OMIdDupAny(id);
    ConstPStr cls = OMIdGenClass(id);
    ConstPStr typ = OMIdGenType(id);
    // The names are passed past their length bytes, which OMIdMakeGeneric writes anew. With a
    // 5-byte class and a 3-byte type the copy is 2 + 6 + 4 = 12 bytes, or 10 without the type.
    return OMIdMakeGeneric(typ + 1, withType ? typ[0] : 0, cls + 1, cls[0], OMIdKind(id));
}

void* OMIdDupAny(const void* id) {
    if (!id) return nullptr;
    int32 size = OMIdAnySize(id);
    auto* p = reinterpret_cast<uChar*>(DSNewPtr(size));
    if (p) std::memcpy(p, id, size_t(size));
    return p;
}

void OMIdDispose(void* id) {
    if (id) DSDisposePtr(static_cast<UPtr>(id));
}

bool OMIdHasCOMClass(const void* id, const void* end) {
    const uChar* p = static_cast<const uChar*>(id);
    const uChar* e = static_cast<const uChar*>(end);
    // The kind word and the length byte must lie before end, or the next line would read the
    // length out of bounds.
    if (OMIdKind(id) != kRefIVI || p + 3 > e) return false;
    p += 3 + p[2]; // past the kind word and the class name
    if (p >= e) return false;
    int32 n = *p++;
    for (int32 i = 0; i < n; ++i) {
        // An entry needs at least its own word and the nested kind word. Word 1 then answers true
        // at once, before the nested name or later entries are checked.
        if (p + 4 > e) return false;
        if (TDGetU16(p) == 1) return true;
        // A nested identifier: kind word and a class name.
        const uChar* nested = p + 2;
        if (nested + 3 > e) return false;
        // Nested names are unpadded: an entry with a 5-byte name takes 2 + 3 + 5 = 10 bytes. A
        // name that runs past end is caught by the check at the top of the next round, or ends the
        // loop as false.
        p = nested + 3 + nested[2];
    }
    return false;
}

bool OMIdClassCheck(const void* id) {
    if (!IsGenericClassOMIdKind(OMIdKind(id))) return false;
    return gOMClassSeams.Now().classCheck(id);
}

bool OMIdIsCOMClass(const TD* x, const TD* y) {
    return gOMClassSeams.Now().isCOMClass(x, y);
}

bool ObjClassHasTypePart(int16 objectClass) {
    return gOMClassSeams.Now().classHasTypePart(objectClass);
}

namespace {

bool IsAncestor(const void* a, const void* b) {
    return gOMClassSeams.Now().isAncestor(a, b);
}

int32 CmpQXObject(const uChar* a, const uChar* b, int32 mode) {
    int32 ca = TDGetI16(a + 2), cb = TDGetI16(b + 2);
    // Ancestry is asked only when both low mode bits are set, so modes 0, 1 and 4 report different
    // classes as a plain difference.
    if (OMIdKind(b) != kRefQXObject || ca != cb)
        return ((mode & 3) == 3 && IsAncestor(a, b)) ? kTDDiffConvert : kTDDiffRefClass;
    if (ca == 1) return 0;
    const TD* ta = TDAt(a + 4);
    const TD* tb = TDAt(b + 4);
    // Class 2 is asymmetric: an untyped a accepts a typed b as a conversion, but a typed a refuses
    // an untyped b.
    if (ca == 2) {
        bool paneA = TDCode(ta) == functionCode, paneB = TDCode(tb) == functionCode;
        if (paneA) {
            if (!paneB) return kTDDiffRefClass;
            return CompareTDCompatible(ta, tb) ? kTDDiffFuncFlags : 0;
        }
        return paneB ? kTDDiffConvert : 0;
    }
    if (!gOMClassSeams.Now().classKnown(int16(ca))) {
        DPrintf("OMIdCmp: unrecognized OMIdQXClass 0x%lx", static_cast<unsigned long>(ca));
        return kTDDiffRefClass;
    }
    bool hasPart = ObjClassHasTypePart(int16(ca));
    // Testing hasPart first keeps the descriptor unread for classes without one. Type code 0
    // counts as untyped.
    bool typedA = hasPart && TDCode(ta) != 0;
    bool typedB = hasPart && TDCode(tb) != 0;
    if (!typedA) return typedB ? kTDDiffConvert : 0;
    if (!typedB) return kTDDiffRefClass;
    // Descriptors that differ even with names ignored are different types. Those that pass here
    // but fail the comparison below are still convertible.
    if (CompareTDIgnoreNames(ta, tb)) return kTDDiffRefClass;
    return CompareTDCore(ta, tb, 0x0A) ? kTDDiffConvert : 0;
}

int32 CmpGeneric(const uChar* a, const uChar* b, int32 mode) {
    if (!ClassNamesEqualNoCase(a + 2, b + 2)) return kTDDiffRefClass;
    int32 genKind = gOMClassSeams.Now().genClassKind(a);
    // With generic kind 1 the class name alone decides, and with kind 2 related classes also
    // match. Identity mode 4 skips both, so there the type names must be equal as well.
    if (mode != 4 && genKind == 1) return 0;
    ConstPStr ta = a + 2 + PaddedPStrSize(a + 2);
    ConstPStr tb = b + 2 + PaddedPStrSize(b + 2);
    if (ClassNamesEqualNoCase(ta, tb)) return 0;
    if (mode != 4 && genKind == 2 && gOMClassSeams.Now().areRelated(a, b)) return 0;
    return kTDDiffRefClass;
}

// Events are compared by position, so the same events in another order count as different.
int32 CmpEventReg(const uChar* a, const uChar* b) {
    int32 n = TDGetU16(a + 4);
    if (n != TDGetU16(b + 4)) return kTDDiffRefClass;
    const uChar* pa = a + 6;
    const uChar* pb = b + 6;
    for (int32 i = 0; i < n; ++i) {
        // Each event: an 8-byte record {two words, int32 event code}, then the
        // event data's descriptor.
        if (TDGetI32(pa + 4) != TDGetI32(pb + 4)) return kTDDiffRefClass;
        // The record's first word is used as its length. This walk reaches the descriptor that
        // OMIdStandardize converts only when that word is 8, the fixed step used there.
        pa += TDGetU16(pa);
        pb += TDGetU16(pb);
        if (CompareTDIgnoreNames(TDAt(pa), TDAt(pb))) return kTDDiffRefClass;
        pa += TDGetU16(pa);
        pb += TDGetU16(pb);
    }
    return 0;
}

int32 CmpDotNet(const uChar* a, const uChar* b, int32 mode) {
    int32 diff = AutoNetIdCmp(a, b);
    // The mode bit adds a question only after a difference was found; without an ancestor the
    // original difference bits are kept.
    if (diff && (mode & 2)) return IsAncestor(a, b) ? kTDDiffConvert : diff;
    return diff;
}

} // namespace

int32 OMIdCmp(const void* ida, const void* idb, int32 mode) {
    const uChar* a = static_cast<const uChar*>(ida);
    const uChar* b = static_cast<const uChar*>(idb);
    int32 ka = OMIdKind(a), kb = OMIdKind(b);
    // Two different generic kinds pass on to the name comparison. Other unequal kinds reach the
    // switch, which goes by a's kind, so the result can depend on argument order: kRefTCP against
    // kRefVISA gives kTDDiffRefKind, the reverse kTDDiffRefClass.
    if (ka != kb && IsGenericClassOMIdKind(ka) != IsGenericClassOMIdKind(kb)) return kTDDiffRefKind;
    switch (ka) {
    case kRefDataLog:
    case kRefNotifier:
    case kRefQueue:
    case kRefUserEvent:
        if (ka != kb) return kTDDiffRefKind;
        return CompareTDIgnoreNames(TDAt(a + 2), TDAt(b + 2)) ? kTDDiffRefKind : 0;
    case kRefTCP:
    case kRefTessline:
    case kRefUDP:
    case kRefIrda:
        return ka == kb ? 0 : kTDDiffRefKind;
    case kRefActiveX:
        return AutoIdCmp(a, b) ? kTDDiffRefClass : 0;
    case kRefQXObject:
        return CmpQXObject(a, b, mode);
    case kRefVidra:
    case kRefVISA:
    case kRefIVI:
    case kRefEventCallback:
        return (ka == kb && a[2] == b[2] && ClassNamesEqualNoCase(a + 2, b + 2)) ? 0 : kTDDiffRefClass;
    case kRefEventReg:
        return kb == kRefEventReg ? CmpEventReg(a, b) : kTDDiffRefClass;
    case kRefDotNet:
        return CmpDotNet(a, b, mode);
    default:
        if (IsGenericClassOMIdKind(ka)) return CmpGeneric(a, b, mode);
        DWarn("OMIdCmp: unrecognized OMIdType 0x%lx", static_cast<unsigned long>(ka));
        return kTDDiffRefClass;
    }
}

void OMIdStandardize(void* idp, int32 toStandard, uInt32 version) {
    uChar* p = static_cast<uChar*>(idp);
    bool fromStd = !toStandard;
    // The kind must be read before its bytes are swapped, since the switch needs the native value.
    // The swap itself is the same both ways, so converting twice toward the standard form does not
    // leave standard bytes.
    int32 kind = ReadU16(p, fromStd);
    Swap16(p);
    switch (kind) {
    case kRefQXObject: {
        int32 cls = ReadU16(p + 2, fromStd);
        Swap16(p + 2);
        // Class 1 has no descriptor, so only its class word is converted.
        if (cls != 1) TDStandardizeCore(TDAt(p + 4), toStandard, version);
        break;
    }
    case kRefEventReg: {
        int32 count = ReadU16(p + 4, fromStd);
        Swap16(p + 2);
        Swap16(p + 4);
        uChar* e = p + 6;
        for (int32 i = 0; i < count; ++i) {
            Swap16(e);
            Swap16(e + 2);
            Swap32(e + 4);
            e += 8;
            // Read before the call below, which converts the descriptor in place, size word
            // included; reading it afterwards would give a wrong step to the next event.
            int32 size = ReadU16(e, fromStd);
            TDStandardizeCore(TDAt(e), toStandard, version);
            e += size;
        }
        break;
    }
    case kRefDotNet:
        // The kind word is already swapped at this point, and the callee is not told the
        // direction.
        AutoNetStandardize(p);
        break;
    default:
        break;
    }
}

void ActiveXRefnumStandardize(TD* td, int32 toStandard, int32 /*oldStd*/) {
    // The automation type is bytes; toward the standard form the three
    // leading words are this converter's to swap.
    if (!toStandard) return;
    // Anything that needs the size or kind in native order must read it before this call. In an
    // unwrapped descriptor the third word is the identifier's kind, four bytes in as in TDGetOMId.
    uChar* b = TDBytes(td);
    Swap16(b);
    Swap16(b + 2);
    Swap16(b + 4);
}
