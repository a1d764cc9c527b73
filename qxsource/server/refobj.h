// Refnum objects: the shared record behind a named VISA, IVI or generic
// refnum. Every refnum opened with the same name (and, for generic refnums,
// the same class) refers to one record, which holds the session and the use
// counts. Records live in two sorted lists (generic; VISA and IVI) under one
// lock.
//
// Who frees a record. The registry is the one place every record lives:
//  - VISA and IVI records go with their session (the session code's close).
//  - A generic record's session goes when it is released or closed
//    (GenRefnumReleaseSession, GenRefnumCloseSession, the close-on-stop
//    cleanup, UDUnregisterSesn); a nameless record goes with it, a named
//    one stays for its name.
//  - A value holding a deep-copy generic refnum (kind 26) is its record's
//    holder: freeing the value closes it (DeflateData). Values of the
//    by-reference kinds (28, 29) only refer to their record, so a record
//    that reading flattened data made for one (a nameless refnum, or a
//    name not yet registered) is the registry's until whoever holds the
//    refnum closes it, as for a refnum a VI opened.
//  - RefObjDisposeAll frees whatever is left at shutdown.
//
// Lock order: the refnum-object lock, then a count's own mutex.
#pragma once

#include "qxapi/thread.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

enum : int32 { kRefObjIVI = 3, kRefObjVISA = 4, kRefObjGeneric = 5 };

// A count with its own mutex; a decrement never goes below 0.
struct LockedCount {
    int32 count;
    ThMutex mutex;
};
MgErr LockedCountInit(LockedCount* c);
int32 LockedCountInc(LockedCount* c);
int32 LockedCountDec(LockedCount* c);
int32 LockedCountGet(LockedCount* c);
void LockedCountDispose(LockedCount* c);

// A refnum object (a zero-filled DS pointer block).
struct RefObj {
    LStrHandle name; // may be of length 0
    int32 kind;      // kRefObjIVI, kRefObjVISA, kRefObjGeneric
    // IVI and VISA:
    void* session; // attached by the session code, null until then
    LockedCount useCount;
    LockedCount second;
    RefObj* next; // a further record (RefObjChainGeneric)
    UHandle owned;
    // Generic:
    UHandle data;
    LStrHandle className;
    UPtr ownedBlock;
    void* ownedPtr;
    int32 savedSize; // generic: bytes of the library's data in the saved form, 4 + length (0: not yet asked)
    // VISA: a mapped window that may be accessed directly (null and 0 otherwise).
    void* window;
    int32 windowSize;
};

// Find-or-create for a non-empty name; an empty or null name gives null and 0.
// 1 for a descriptor that is not a VISA, IVI or generic refnum; 2 when out of
// memory. VISA and IVI records come back with their use count raised by one
// (a new one has 2).
MgErr RefObjFind(ConstPStr name, RefObj** out, const TD* refnumTD);
// The same, also for an empty name (which always makes a new record).
MgErr RefObjFindOrCreate(ConstPStr name, RefObj** out, const TD* refnumTD);
// Frees a registered record and takes it out of its list; an unregistered one
// is left alone (0). Takes no lock: callers sharing records hold
// RefObjLock around it.
MgErr RefObjDispose(RefObj* obj);
bool RefObjIsRegistered(RefObj* obj, bool takeLock, int32* index);
RefObj* RefObjListGet(int32 index, bool visaList);
int32 RefObjListCount(bool visaList);
LStrHandle RefObjNameHandle(RefObj* obj);
int32 RefObjNameLength(RefObj* obj);
// Copies the name into *str, at most capacity bytes (negative: no bound).
MgErr RefObjGetName(RefObj* obj, LStrHandle* str, int32 capacity);
// From a record along its links to the first generic record, else the last.
RefObj* RefObjChainGeneric(RefObj* obj);
void RefObjDisposeAll();
// The refnum-object lock (made on first use).
ThMutex RefObjLock();

bool IsVISARefnumTD(const TD* td);
bool IsIVIRefnumTD(const TD* td);
bool IsGenericRefnumTD(const TD* td);

// An attached session is disposed of through gRefObjSessionSeams
// (qxsource/server/refobjseams.h).

// Registration of the compiled-code routines (slots 362 to 367).
struct GenCodeEntry;
const GenCodeEntry* RefObjGenCodeList(int32* count);

extern "C" {
QX_CALLBACK MgErr RefObjResizeStrArray(UHandle* h, int32 n) noexcept;                                     // 362
QX_CALLBACK MgErr RefObjResizeU32Array(UHandle* h, int32 n) noexcept;                                     // 363
QX_CALLBACK MgErr RefObjStrArrayToData(const UHandle* src, const TD* td, void* dst) noexcept;             // 364
QX_CALLBACK MgErr RefObjDataToStrArray(const TD* td, const void* src, UHandle* dst, int32 step) noexcept; // 365
QX_CALLBACK MgErr RefObjU32ArrayToData(const UHandle* src, const TD* td, void* dst) noexcept;             // 366
QX_CALLBACK MgErr RefObjDataToU32Array(const TD* td, const void* src, UHandle* dst) noexcept;             // 367
}
