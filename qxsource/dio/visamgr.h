// The VISA session manager: binds the outside VISA library ("VISA32.DLL") on
// first use, keeps a session record per VISA or IVI refnum object, opens,
// attaches and closes sessions, serialises I/O per resource (per board on
// GPIB) and converts between refnum objects, sessions and names.
//
// Locks: the refnum-object lock (RefObjLock) guards the records, duplicate
// lists, event lists and window fields; it is not recursive, and nothing
// here that may find or create a refnum object runs with it held. The VISA
// mutex guards only the binding.
#pragma once

#include "qxapi/thread.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/server/refobj.h"
#include "qxtypes.h"

// Statuses of the manager (VISA's own numbering).
constexpr int32 kVisaErrInvObject = int32(0xBFFF000E);
constexpr int32 kVisaErrRsrcName = int32(0xBFFF0012);
constexpr int32 kVisaErrLibrary = int32(0xBFFF009E);
constexpr int32 kVisaWarnConfigNotLoaded = int32(0x3FFF0077);
constexpr int32 kVisaMissingEntry = 15;

// The library's entry points, in resolving order.
enum VisaEntry : int32 {
    kViAssertTrigger,
    kViClose,
    kViClear,
    kViDisableEvent,
    kViDiscardEvents,
    kViEnableEvent,
    kViFindNext,
    kViFindRsrc,
    kViGetAttribute,
    kViMapAddress,
    kViOpen,
    kViOpenDefaultRM,
    kViIn8,
    kViIn16,
    kViIn32,
    kViOut8,
    kViOut16,
    kViOut32,
    kViPeek8,
    kViPeek16,
    kViPeek32,
    kViPoke8,
    kViPoke16,
    kViPoke32,
    kViRead,
    kViReadAsync,
    kViReadSTB,
    kViSetAttribute,
    kViStatusDesc,
    kViUnmapAddress,
    kViWaitOnEvent,
    kViWrite,
    kViWriteAsync,
    kViMoveIn8,
    kViMoveIn16,
    kViMoveIn32,
    kViMoveOut8,
    kViMoveOut16,
    kViMoveOut32,
    kViLock,
    kViUnlock,
    kViMemAlloc,
    kViMemFree,
    kViTerminate,
    kViSetBuf,
    kViFlush,
    kViMove,
    kViGpibControlREN,
    kViVxiCommandQuery,
    kViAssertIntrSignal,
    kViAssertUtilSignal,
    kViMapTrigger,
    kViUnmapTrigger,
    kViReadToFile,
    kViWriteFromFile,
    kViGpibCommand,
    kViGpibControlATN,
    kViGpibPassControl,
    kViGpibSendIFC,
    kViParseRsrc,
    kViUsbControlIn,
    kViUsbControlOut,
    kVisaEntryCount
};
static_assert(kVisaEntryCount == 62);

struct VisaEntryRow {
    const char* name;
    void* proc; // null until resolved, and when the library lacks it
};
// The table (the rows are resolved when the library is bound).
const VisaEntryRow* VisaEntryTable();

// Session record flags; bits 24-31 hold the GPIB board with kVisaFlagGpib.
enum : uInt32 { kVisaFlagDirect = 1, kVisaFlagGpib = 2, kVisaFlagEvent = 4, kVisaFlagMapped = 8 };

// A session record (allocated cleared), hung on RefObj::session.
struct VisaSession {
    LStrHandle name;     // the name the session was attached under
    void* classId;       // copy of the refnum's class identifier
    int32 cleanupWord;   // set by the automation refnum manager only
    uInt32 session;      // VISA session, or event handle of an event refnum
    uInt32 second;       // answered instead of session while secondFlag is set
    void* windowAddress; // mapped window
    int32 windowSize;
    uInt32 jobId; // asynchronous transfer in progress (0: none)
    uInt32 flags;
    void* access;       // exclusive-access record (UnitAccessRec); never set for GPIB resources
    int32 ioCompletion; // I/O-completion event enabled
    UHandle events;     // {int32 count, int32 types[count]}, null when empty
    void* iviGet;
    void* iviSet;
    void* iviGetString;
    int32 secondFlag;
    void* iviErrorQuery;
    void* iviErrorInfo;
    void* iviErrorMessage;
    void* iviClearError;
    void* iviBinding;
    // Which attachment of a session the record holds: a fresh value from a
    // counter of the manager at every attach, so that a record freed and
    // made again at the same address, even for the same session value, is
    // told from the one a routine resolved before.
    uInt32 serial;
    // The asynchronous transfers started on this record and not yet polled
    // to their end, {int32 count, VisaTransfer entries[count]}, null when
    // none: as many as are started, one per control block. A later step of a
    // transfer acts only on the record that lists its control block, never
    // on one attached to the refnum after a close. Changed only under the
    // refnum-object lock.
    UHandle transfers;
};

// One asynchronous transfer of a session record: the caller's control block
// and its job. The completion events of a session come in one queue, in
// whatever order the jobs end; an event that another transfer's poll takes
// is kept here (ended, with its count and status) until its own poll.
struct VisaTransfer {
    const void* ctl;
    uInt32 job;
    int32 ended;
    uInt32 count;
    int32 status;
};

MgErr VisaMgrInit();
MgErr VisaMgrUninit();
// Frees a session record attached to a refnum being disposed of, from
// VisaMgrInit to VisaMgrUninit (before and after, the record is left alone):
// the refnum objects' table (qxsource/server/refobjseams.h).
void VisaDisposeAttachedSession(void* session);
// Binds the library and opens the default session; 0 or a status.
int32 VisaLoadLibrary();
// The default resource-manager session (0 while unbound).
uInt32 VisaDefaultRM();

int32 VisaRefnumToSession(RefObj** ref, const TD* td, VisaSession** out, bool lock);
int32 VisaOpenSession(RefObj* obj, uInt32 mode, uInt32 timeout, const TD* td, RefObj** out, uInt8 duplicate);
// name: length-counted bytes (not NUL-terminated).
int32 VisaAttachSessionBytes(const uChar* name, int32 length, const void* classId, uInt32 session, RefObj** out,
                             const TD* td);
int32 VisaFreeSessionRec(RefObj* obj, bool lock);
bool VisaRefnumIsValid(RefObj* obj);
// Operation 0 clear, 1 set, 2 read; kind 14 (VISA) or 15 (IVI). Answers the flag read before.
int32 VisaSessionsChanged(int32 operation, int32 kind);
int32 VisaNextDuplicateIndex(RefObj* primary);
// The GPIB board of an open session (flag bits 24-31), -1 when it is not on
// GPIB; false when the object holds no open session.
bool VisaSessionGpibBoard(RefObj* obj, int32* board);

// A new refnum object (of descriptor td) for an event caught on a session of
// the resource named rsrc: named after the resource followed by "Event" and
// a rising number, its record holding the event under the resource's name,
// flagged as an event so that VisaClose closes the event and disposes it.
int32 VisaNewEventRefnum(const uChar* rsrc, int32 length, uInt32 event, const TD* td, RefObj** out);
// Adds type to the enabled-event list of the record held (in the attachment
// serial) unless present (takes the refnum-object lock); kVisaErrInvObject
// when the object no longer holds that record, 2 without memory.
int32 VisaRecordEnabledEvent(RefObj* obj, const VisaSession* held, uInt32 serial, uInt32 type);

// Resource browsing.
int32 VisaGetDefaultRM(uInt32* session);
int32 VisaCallFindRsrc(uInt32 rm, const char* expr, uInt32* list, uInt32* count, char* desc);
int32 VisaCallFindNext(uInt32 list, char* desc);
int32 VisaCallClose(uInt32 object);
int32 VisaCallSetAttribute(uInt32 object, uInt32 attribute, uInt32 value);
int32 VisaCallGetAttribute(uInt32 object, uInt32 attribute, void* value);

extern "C" {
QX_CALLBACK int32 VisaAttachSession(LStrHandle name, const void* classId, uInt32 session, RefObj** out,
                                    const TD* td) noexcept;                                      // 304
QX_CALLBACK int32 VisaDisposeSessionRec(RefObj* obj) noexcept;                                   // 305
QX_EXPORT QX_CALLBACK int32 VCookieToSesn(RefObj* obj, uInt32* session) noexcept;                // 306
QX_EXPORT QX_CALLBACK int32 SesnToCookie(uInt32 session, const TD* td, RefObj** out) noexcept;   // 307
QX_EXPORT QX_CALLBACK int32 VisaClose(RefObj* obj) noexcept;                                     // 309
QX_CALLBACK int32 VisaUnitAccess(RefObj** ref, int32* answer, QE* qe, int32 operation) noexcept; // 328
QX_CALLBACK int32 VisaResourceGpibBoard(RefObj* obj, RefObj** out, LStrHandle* name, int32* board,
                                        const TD* td) noexcept; // 351
QX_CALLBACK int32 VisaOpenSessionRT(RefObj* obj, uInt32 mode, uInt32 timeout, const TD* td, RefObj** out,
                                    uInt8 duplicate) noexcept; // 340
QX_EXPORT QX_CALLBACK int32 VGetAllOpenSessions(UHandle h) noexcept;
QX_EXPORT QX_CALLBACK int32 TSCookieToSesn(RefObj** ref, uInt32* session, const TD* td) noexcept;
QX_EXPORT QX_CALLBACK int32 TSCookieToName(LStrHandle* name, RefObj** ref) noexcept;
QX_EXPORT QX_CALLBACK int32 TSNameToCookie(LStrHandle name, const TD* td, RefObj** out) noexcept;
QX_EXPORT QX_CALLBACK int32 TSSesnToCookie(uInt32 session, const TD* td, RefObj** out) noexcept;
}
