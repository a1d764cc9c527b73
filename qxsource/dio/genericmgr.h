// The sessions of generic refnums, whose classes outside libraries define
// and whose sessions those libraries open, close, copy and save through
// callbacks; and the registry of image-acquisition sessions.
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/gensession.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/server/refobj.h"
#include "qxtypes.h"

class QXDataReader;
class QXDataWriter;
class OMRCGenClassMgr;
struct GenCodeEntry;
struct QxGenRefnumFlatSeams;

// Callbacks of a generic class, by index.
enum GenCallbackIndex : int32 {
    kGenCbOpen = 0,
    kGenCbClose = 1,
    kGenCbFlatten = 2,
    kGenCbUnflatten = 3,
    kGenCbCopy = 4,
    kGenCbDescribe = 5,
    kGenCbEvents = 6,
};
// Callback version 1: the caller-cleanup convention; any other value the
// callee-cleanup one.
constexpr int32 kGenCallbackCdecl = 1;

// ---- Sessions ----------------------------------------------------------------------

// The close callback's status (0 for an unregistered object).
int32 GenRefnumCloseSession(RefObj* obj);
// Called when refnum data is disposed: closes the session.
void GenRefnumDisposeData(RefObj* obj);
// A registered object holding a session.
bool GenRefnumIsValid(RefObj* obj);
// A generic refnum descriptor (code 0x70, kind 20, both names padded to
// even) in a new DS pointer; null for names over 255 bytes or no memory.
TD* GenRefnumTypeFromNames(const char* className, const char* typeName);
// The identifier of (class name, type name) with the given kind, in a new DS
// pointer (OMIdDispose).
void* GenClassIdFromNames(const char* className, const char* typeName, int32 kind);
// Adds the class manager of id when none exists (library, open and close
// names, cleanup mode, callback version) and describes the class; 2 when out
// of memory.
MgErr GenClassDefine(const void* id, const char* library, const char* openName, const char* closeName,
                     int32 cleanupMode, int32 version);
// Defines the class from a library and its describe callback, which is asked
// for the names of the further callbacks (indexes 0 to 8).
MgErr GenClassFromLibrary(const void* id, const char* library, const char* describeName, int32 version);

// ---- Saved form --------------------------------------------------------------------

// Writes the saved form of the object's session and answers its size. The
// counting pass (write clear) asks the library for its data's size and
// caches it, writing zeros in its place; the writing pass (write set) asks
// for the bytes of the cached size. A library that fails or faults there
// leaves that many zeros, its error in the writer and a report.
int32 GenRefnumSaveData(const TD* td, RefObj* obj, bool write, QXDataWriter* w);
// Reads one saved form and registers it for *ref (made nameless when it holds
// no registered object). Errors go to the reader.
void GenRefnumRegisterData(const TD* td, RefObj** ref, QXDataReader* r);
// The flattened form's seam table (install on gGenRefnumFlatSeams).
const QxGenRefnumFlatSeams* GenMgrFlatSeamsTable();

// ---- The data operations' refnum seam ------------------------------------------------------

// The generic parts of the typed-data layer's refnum seam (QxRefnumSeams:
// genCopyData, genDisposeData, genFromSession, genToSession), over the
// 4-byte refnum data (the object's address, packed). The table itself also
// needs the named-object parts of the refnum-object owner.
MgErr GenMgrSeamCopyData(const TD* td, const void* src, void* dst);
void GenMgrSeamDisposeData(void* refnum);
// A new nameless object holding session (no clean-up).
MgErr GenRefnumFromSession(uInt32 session, void* refnum, const TD* td);
// The session of the refnum's object (0 without one); second is 0.
MgErr GenRefnumToSession(const void* refnum, uInt32* session, uInt32* second);

// ---- Events and wake-up ----------------------------------------------------------------

// Registers (or unregisters) events of the refnum through its class's event
// callback; the callback's status, 0 when none is called.
int32 GenRefnumEventReg(RefObj** ref, const void* classId, void* eventData);
// Wakes the user-interface loop (an internal application event).
void PostUIWakeup();

// The object manager's generic hooks (omgeneric.h): a request about a
// generic refnum (OMGenRefnumQuery, made when an event registration of a
// generic source goes) is the class's event unregistration
// (GenRefnumEventReg with no refnum object, the identifier and the request's
// data); the check on a generic class manager holds while its description
// names a library. Installed at start-up after the object manager's
// registry is made, removed at shutdown before it goes.
MgErr GenMgrRefnumQuery(OMRCGenClassMgr* mgr, const void* id, void* out);
bool GenMgrCheck(OMRCGenClassMgr* mgr);
void GenMgrInstallOMHooks();
void GenMgrRemoveOMHooks();

// Frees the image-acquisition registry (shutdown).
void VidraUninit();

// An element of a method's argument cluster (GenClassAddMethod): a built-in
// descriptor by index, or (builtin -1) the class's own 4-byte refnum;
// wrapped in an opaque 0x83 element when wrap is set; named when name is
// not null.
struct GenMethodElement {
    int32 builtin;
    int32 wrap;
    const char* name;
};
// The argument cluster of a method in a new DS pointer; null for a bad
// element, a cluster over 0xFFFF bytes or no memory.
TD* GenRefnumBuildClusterTD(const TD* refnumTD, int32 count, const GenMethodElement* elements);

// The compiled-code routines of this module (slots 368-370, 715-717, 720-722).
const GenCodeEntry* GenMgrGenCodeList(int32* count);

extern "C" {
QX_CALLBACK MgErr GenRefnumCopyData(const TD* td, RefObj** src, RefObj** dst) noexcept; // 368
QX_CALLBACK MgErr VidraGetAttribute(MCCookie cookie, const char* desc, int32 attr, void* value,
                                    int32 type) noexcept; // 369
QX_CALLBACK MgErr VidraSetAttribute(MCCookie cookie, const char* desc, int32 attr, void* value,
                                    int32 type) noexcept;                                 // 370
QX_CALLBACK int32 GenCookieToSession(RefObj* obj, int32* session, int32* found) noexcept; // 715
QX_CALLBACK MgErr GenRefnumAttachSession(LStrHandle name, int32 session, RefObj* obj, RefObj** out, const TD* td,
                                         int32 cleanupMode) noexcept; // 716
QX_CALLBACK MgErr GenRefnumReleaseSession(RefObj* obj) noexcept;      // 717
QX_CALLBACK MgErr GenClassDefineByNames(const char* className, const char* typeName, const char* library,
                                        const char* openName, const char* closeName, int32 cleanupMode,
                                        int32 version) noexcept; // 720
QX_CALLBACK MgErr GenRefnumOpenSession(const char* className, const char* typeName, int32 typeWord, RefObj** ref,
                                       const TD* td) noexcept; // 721
// The member is named by its identifier in decimal.
QX_CALLBACK MgErr GenClassAddMethod(int32 typeWord, const char* className, const char* typeName, int32 count,
                                    const GenMethodElement* elements, int32 methodId) noexcept; // 722
}
