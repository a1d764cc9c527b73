// Object-manager identifiers as the typed-data layer meets them inside refnum
// descriptors.
//
// An identifier is a 16-bit refnum kind followed by a kind-specific class
// part, in the byte order of the descriptor that holds it. Its layout (sizes,
// byte order) is fixed data and is answered here. What an identifier means
// (whether a class is known, descends from another, is a COM class) is the
// object manager's knowledge: it installs its answers through
// OMSetClassServices at start-up. Until it does, the answers are those of an
// object manager that knows no classes: no class check holds, no IVI class is
// a COM class, no class descends from another, and references of every object
// class other than 1 carry a data-type part.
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
// Object class of a kind-8 identifier (the word after the kind).
int16 OMIdObjClass(const void* id);
// Class name of a class-name identifier (the short string after the kind).
ConstPStr OMIdPStrClass(const void* id);
int32 OMIdClassLen(const void* id);
// .NET (kind 24) part: the flag word, then two padded short strings when the
// flag byte is 16 or more.
int32 OMIdDotNetPartSize(const void* id);
// Whether an IVI identifier that ends before end lists a COM class: its class
// name is followed by a count byte n > 0 and one of the n entries {uint16
// word; nested identifier} has word 1. False when the entries do not fit.
bool OMIdHasCOMClass(const void* id, const void* end);

// Comparison of two identifiers (result bits of the type comparison).
int32 OMIdCmp(const void* a, const void* b, int32 mode);
bool OMIdClassCheck(const void* id);
bool OMIdIsCOMClass(const TD* x, const TD* y);
bool ObjClassHasTypePart(int16 objectClass);

// Byte-order conversion of identifiers of kinds 8, 23 and 24 (the kind word
// included) and of an ActiveX refnum descriptor (kind 7; toward the standard
// form also its size, type word and kind). Counts are read before swapping
// toward the standard form, after swapping from it.
void OMIdStandardize(void* id, int32 toStandard, uInt32 version);
void ActiveXRefnumStandardize(TD* td, int32 toStandard, int32 oldStd);

// The object manager's class knowledge. Null members keep the default answer.
struct OMClassServices {
    bool (*classCheck)(const void* id);               // OMIdClassCheck
    bool (*isCOMClass)(const TD* x, const TD* y);     // OMIdIsCOMClass
    bool (*isAncestor)(const void* a, const void* b); // a's class is an ancestor of b's
    int32 (*genClassKind)(const void* id);            // generic kind of a generic class (0 unknown)
    bool (*areRelated)(const void* a, const void* b); // generic classes related through parents
    bool (*classKnown)(int16 objectClass);            // kind-8 object class table
    bool (*classHasTypePart)(int16 objectClass);      // ObjClassHasTypePart
};
void OMSetClassServices(const OMClassServices* services);
