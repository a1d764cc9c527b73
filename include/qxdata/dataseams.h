// The seams through which the data operations reach modules that own parts
// of a value but are built later: variants, measurement-data descriptors,
// refnum objects, the generic (external-library) refnum manager and the
// execution system's event-code table.
//
// Each seam is a table of routines that its module installs at start-up
// (QxSet...Ops) and removes at shutdown (null puts the least forms back).
// The least forms describe a system in which the module has made no value
// yet: a null variant is the only variant, no refnum object or session is
// registered, measurement data is its inner descriptor's data. They never
// dereference a pointer they do not own; a value they cannot handle is
// reported (DWarn) and refused with 1.
//
// The tables are written during start-up and shutdown only (main thread,
// before and after compiled code runs); readers take no lock.
#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

// ---- Variants (a 4-byte slot holding a pointer; null is the empty variant) ----
struct QxVariantOps {
    // Frees the variant the slot holds and clears the slot; the bytes released.
    int32 (*release)(void* slot);
    // True when the variant holds no value.
    bool (*isEmpty)(const void* variant);
    // The variant in dstSlot becomes a copy of the one in srcSlot.
    MgErr (*setFromPtr)(const void* srcSlot, void* dstSlot);
    // The variant in dstSlot is set to hold a copy of (td, data).
    MgErr (*fromData)(const TD* td, const void* data, void* dstSlot);
    // The variant's contents converted into (td, data).
    MgErr (*toData)(const void* variant, const TD* td, void* data);
};
void QxSetVariantOps(const QxVariantOps* ops);
const QxVariantOps& QxVariantOpsNow();

// ---- Measurement data (the descriptor objects of each flavour) ---------------------
struct QxMeasureOps {
    // Default value of the flavour's data (fill-missing as for InflateDefDataHelp).
    MgErr (*inflate)(const TD* mdt, void* data, int32 fillMissing);
    bool (*isDefault)(const TD* mdt, const void* data);
    // Copy with conversion between two measurement-data descriptors.
    MgErr (*copyConvert)(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags);
    // Dynamic data to and from other types; a kind is a flavour (9) or minus a
    // type code.
    MgErr (*convertDynamic)(int32 srcKind, const TD* srcTD, const void* src, int32 dstKind, const TD* dstTD, void* dst);
};
void QxSetMeasureOps(const QxMeasureOps* ops);
const QxMeasureOps& QxMeasureOpsNow();

// ---- Refnum objects and generic refnums ----------------------------------------------
struct QxRefnumOps {
    // Length of the name of the refnum object the cookie designates (0: none).
    int32 (*objNameLen)(const void* refnum);
    // Finds a registered object by name and the TD's class; stores its cookie.
    MgErr (*objFind)(LStrHandle name, void* refnum, const TD* refTD);
    // The object's name into a long-string variable, respecting the bound word.
    MgErr (*objGetName)(const void* refnum, void* strVar, int32 bound);
    // Generic refnums of external libraries: deep copy, dispose, from and to
    // the library's session number.
    MgErr (*genCopyData)(const TD* refTD, const void* src, void* dst);
    void (*genDisposeData)(void* refnum);
    MgErr (*genFromSession)(uInt32 session, void* refnum, const TD* refTD);
    MgErr (*genToSession)(const void* refnum, uInt32* session, uInt32* second);
};
void QxSetRefnumOps(const QxRefnumOps* ops);
const QxRefnumOps& QxRefnumOpsNow();

// ---- Event codes -----------------------------------------------------------------------
// The current event-type value of an old one (up to 32); reports and gives 0
// beyond. The least form is the identity until the execution system installs
// its table.
using QxEventCodeTranslateProc = int32 (*)(int32 oldValue, int32* out);
void QxSetEventCodeTranslate(QxEventCodeTranslateProc proc);
int32 EventCodeTranslate(int32 oldValue, int32* out);
