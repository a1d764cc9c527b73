// IVI attributes: compiled diagram code reads and writes the attributes of
// an IVI instrument driver through an IVI refnum, and switches the refnum
// between the class driver's session and the specific driver's session.
//
// A refnum's session record (VisaSession, visamgr.h) is bound lazily to the
// driver library named by the caller's driver description: consecutive
// NUL-terminated strings {prefix, library, engine get entry, engine set
// entry}, the last two only for the IVI engine library "ivi.dll" (compared
// exactly). A driver binding calls the driver's typed entries (prefix +
// "_SetAttributeViInt32" ...); an engine binding calls the engine's two
// generic entries with option flags 1.
//
// Locks: the refnum-object lock is held only while the refnum is resolved;
// binding and the driver calls run without it, on a copy of the record's
// session and entries taken under it: a close may free the record at any
// time meanwhile. What they store (a new binding, the specific driver's
// session) goes into the record under the lock, and only while the refnum
// still holds it.
#pragma once

#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/server/refobj.h"
#include "qxtypes.h"

// Value type codes the routines accept.
enum : int32 { kIviTypeInt32 = 3, kIviTypeReal64 = 10, kIviTypeBoolean = 33, kIviTypeString = 48 };
// The inherent attribute holding the specific driver's prefix.
constexpr int32 kIviAttrSpecificPrefix = 1050302;
// Answers of the specific/class driver switch.
constexpr int32 kIviErrWrongDriver = 102;
constexpr int32 kIviErrNoSession = 103;
// Node name (application resource strings) of the error clusters' source.
constexpr int32 kIviNodeName = 1920;
// Message and elaboration buffers handed to the driver.
constexpr int32 kIviTextBuffer = 1024;
// Room for an entry name (prefix + suffix) or a class's driver description.
constexpr int32 kIviNameBuffer = 256;

// The binding record (allocated cleared, freed with the session record).
struct IviBinding {
    void* getInt32;
    void* getReal64;
    void* getString;
    void* getBoolean;
    void* setInt32;
    void* setReal64;
    void* setString;
    void* setBoolean;
    void* specificDriver; // optional
    uInt16 engine;        // 1: engine binding
};

// Binds the record to the described library: 0, 2 (out of memory), 1 (a
// name that does not fit kIviNameBuffer) or the loader's/resolver's error.
int32 IviBindDriver(const char* description, VisaSession* rec);
// The two-call string protocol on a record the caller keeps alive; binds
// first when unbound and a description is given. *value is resized,
// created, emptied or freed as the size asks.
int32 IviGetStringAttribute(VisaSession* rec, const char* channel, int32 attr, LStrHandle* value,
                            const char* description);
int32 IviEngineGetAttribute(RefObj* refnum, const char* channel, int32 attr, void* value, int32 type);
int32 IviEngineSetAttribute(RefObj* refnum, const char* channel, int32 attr, const void* value, int32 type);
// Fills the cluster (code status, the node name with " (arg n)") and appends
// the driver's texts to its source (rec: a record the caller keeps alive).
int32 IviAppendErrorText(VisaSession* rec, void* cluster, int32 status, int32 item, UHandle context);

// Libraries bound stay loaded until this is called (shut-down, after the
// session records are freed).
void IviUnloadDrivers();
// Libraries loaded so far (the tests' check that binding loads once).
int32 IviLoadedDriverCount();

extern "C" {
QX_CALLBACK int32 IVIGetAttribute(RefObj* refnum, LStrHandle channel, const char* description, int32 attr, void* value,
                                  int32 type, void* cluster, int32 item, UHandle context,
                                  int32 noReport) noexcept; // 354
QX_CALLBACK int32 IVISetAttribute(RefObj* refnum, LStrHandle channel, const char* description, int32 attr, void* value,
                                  int32 type, void* cluster, int32 item, UHandle context,
                                  int32 noReport) noexcept;                                             // 355
QX_CALLBACK int32 IviUseSpecificDriver(RefObj* refnum, const TD* specificTD, const TD* ownTD) noexcept; // 356
QX_CALLBACK int32 IviUseClassDriver(RefObj* refnum) noexcept;                                           // 357
}

// The routine-table entries of slots 354 to 357.
struct GenCodeEntry;
const GenCodeEntry* IviGenCodeList(int32* count);
