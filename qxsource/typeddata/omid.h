// Object-manager identifiers as the typed-data layer meets them inside refnum
// descriptors.
//
// An identifier is a 16-bit refnum kind followed by a kind-specific class
// part, in the byte order of the descriptor that holds it. Its layout (sizes,
// byte order) is fixed data and is answered here. What an identifier means
// (whether a class is known, descends from another, is a COM class) is the
// object manager's knowledge, reached through the class seam
// (qxsource/typeddata/omseams.h). Until it is installed, the answers are
// those of an object manager that knows no classes: no class check holds, no
// IVI class is a COM class, no class descends from another, and references
// of every object class other than 1 carry a data-type part.
#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

// The identifier inside a refnum descriptor (past named wrappers): the kind word.
const void* TDGetOMId(const TD* td);
inline int32 OMIdKind(const void* id) {
    return TDGetU16(id);
}
bool IsGenericClassOMIdKind(int32 kind);
// Class-part size of a non-generic identifier in native order (kind 8: 4 for
// class 1, else 2 + the descriptor's size; kinds 13, 17, 18, 23, 24, 25 as
// their layouts say; class-name kinds: length + 1).
int32 OMIdPartSize(const void* id);
// 2 + the part size (generic kinds: 2 + both padded names).
int32 OMIdSize(const void* id);
// Object class of a kind-8 identifier (the word after the kind); other kinds
// are reported and the word is answered all the same.
int16 OMIdObjClass(const void* id);
// Class name of a class-name identifier (the short string after the kind);
// kinds without one (8, 13, 17, 18, 23, 25) are reported first.
ConstPStr OMIdPStrClass(const void* id);
// Class-name length byte (kinds 8 and 24 are reported first).
int32 OMIdClassLen(const void* id);
void OMIdSetClassLen(void* id, int32 len);

// Generic identifiers: kind, class name padded to even, data-type name padded
// to even. A name's size is its length rounded down to even, plus 2.
int32 OMIdGenClassSize(const void* id);
int32 OMIdGenTypeSize(const void* id);
int32 OMIdGenSize(const void* id); // 2 + both names
ConstPStr OMIdGenClass(const void* id);
ConstPStr OMIdGenType(const void* id);

// Kind tests.
bool IsQXObjOMId(const void* id);
bool IsIVIOMId(const void* id);
bool OMIdIsDAQClass(const void* id); // a generic identifier of class "KQDAQ"

// New identifiers in DS pointer blocks (null when out of memory); free them
// with OMIdDispose.
// kind + a copy of the class part.
void* OMIdMake(const void* part, int32 partSize, int32 kind);
// kind, the class name and the data-type name (bytes without a length byte;
// longer than 255 bytes is cut to 255), each padded to even.
void* OMIdMakeGeneric(const void* typeName, int32 typeSize, const void* className, int32 classSize, int32 kind);
// A generic identifier's kind and class name, and its data-type name when
// withType is set (else an empty one, so that the copy stays a well-formed
// generic identifier); any other identifier whole.
void* OMIdDup(const void* id, bool withType);
// A copy of the whole identifier.
void* OMIdDupAny(const void* id);
void OMIdDispose(void* id);
// Bytes the identifier occupies, for generic and other kinds alike.
int32 OMIdAnySize(const void* id);
// Whether an IVI identifier that ends before end lists a COM class: its class
// name is followed by a count byte n > 0 and one of the n entries {uint16
// word; nested identifier} has word 1. False when the entries do not fit.
bool OMIdHasCOMClass(const void* id, const void* end);
inline bool OMIdIVIHasUnitEntry(const void* id, const void* end) {
    return OMIdHasCOMClass(id, end);
}

// Comparison of two identifiers (result bits of the type comparison): 0x4000
// other refnum families, 0x2000 typed VI references with different panes,
// 0x40 other classes or types, 0x10 the second is acceptable where the first
// is expected. Modes: 0 compatible, 1 and 3 (with interfaces: bit 2 lets a
// descendant class convert), 4 identity.
int32 OMIdCmp(const void* a, const void* b, int32 mode);
inline int32 OMIdCmpCompatible(const void* a, const void* b) {
    return OMIdCmp(a, b, 0);
}
inline int32 OMIdCmpSame(const void* a, const void* b) {
    return OMIdCmp(a, b, 4);
}
inline int32 OMIdCmpWithInterfaces(const void* a, const void* b, bool flag) {
    return OMIdCmp(a, b, flag ? 3 : 1);
}
bool OMIdClassCheck(const void* id);
bool OMIdIsCOMClass(const TD* x, const TD* y);
bool ObjClassHasTypePart(int16 objectClass);

// Byte-order conversion of identifiers of kinds 8, 23 and 24 (the kind word
// included) and of an ActiveX refnum descriptor (kind 7; toward the standard
// form also its size, type word and kind). Counts are read before swapping
// toward the standard form, after swapping from it.
void OMIdStandardize(void* id, int32 toStandard, uInt32 version);
void ActiveXRefnumStandardize(TD* td, int32 toStandard, int32 oldStd);
