// User events, dynamic event registration and the event-structure routines
// of compiled code: the user-event and registration jars, the records that
// compiled code shares with these routines, and their entries in the
// compiled-code callback table.
#pragma once

#include <cstddef>

#include "qxapi/cookie.h"
#include "qxapi/occur.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/typeddata/gencode.h"
#include "qxtypes.h"

struct QXDataSpaceHeader;
struct QE;

// Registration record (DS handle): three words, then count entries of 12.
struct QXRegEntry {
    int32 eventType;  //  0
    int32 source;     //  4
    int32 kind;       //  8 1 application, 2 VI, 4 panel object, 0 user events
    int32 options;    // 12 bit 0 handler tag, bit 1 callback VI required
    int32 refType;    // 16 TD* of the refnum input
    int32 value;      // 20 registered value
    int32 pending;    // 24 pending value
    int32 callbackVI; // 28
    int32 upType;     // 32 TD* of the user parameter
    int32 upValue;    // 36
    int32 upNoCopy;   // 40 not 0: the user parameter needs no private copy
    int32 extra;      // 44 freed with the entry
};
struct QXRegRecord {
    int32 queue; // 0
    int32 owner; // 4
    int32 count; // 8
    QXRegEntry entries[1];
};
static_assert(sizeof(QXRegEntry) == 48 && offsetof(QXRegRecord, entries) == 12);
static_assert(offsetof(QXRegEntry, refType) == 16 && offsetof(QXRegEntry, pending) == 24);
static_assert(offsetof(QXRegEntry, upNoCopy) == 40 && offsetof(QXRegEntry, extra) == 44);
constexpr int32 kRegHeaderBytes = 12;
constexpr int32 kRegEntryBytes = 48;

// Event-structure information (the words these routines read).
using EventCaseDoneProc = void (*)(int32 arg);
struct QXEventStructInfo {
    Occurrence occurrence;  //  0
    UHandle caseTable;      //  4
    int32 word2;            //  8
    int32 word3;            // 12
    EventCaseDoneProc done; // 16
    int32 doneArg;          // 20
};
static_assert(offsetof(QXEventStructInfo, caseTable) == 4 && offsetof(QXEventStructInfo, done) == 16);

// Case table entry (after an int32 count).
struct QXEventCase {
    int32 result;       //  0
    int32 word1, word2; //  4
    int32 source;       // 12
    int32 type;         // 16
    int32 flags;        // 20
    int32 ddo;          // 24 panel object
    int32 word7;        // 28
    int32 registration; // 32 0 for a static case
};
static_assert(sizeof(QXEventCase) == 36 && offsetof(QXEventCase, registration) == 32);

// Record whose first word marks a queue element kept in its second.
constexpr uInt32 kEventQEMark = 0x0B00B00F;

constexpr MgErr kEvErrBadRegistration = 1055;

// A notifier's value sent as an event (source 17, type 1000) when the oracle
// has a registration for it: 0 (also when none), 2 when out of memory.
MgErr SendNotifierEvent(int32 refnum, const TD* type, const void* value);

MgErr EventRTInit();
MgErr EventRTUninit();

// The object manager's generic events (GenMemberFire, qxdata/omgeneric.h):
// hands an event to every registration waiting for (source, type); 1 when
// none waits or the event runtime is not started, 2 when memory runs out.
int32 EventRTDispatchGenEvent(int32 source, int32 type, int32 refnum, const TD* eventTD, void* data);
bool IsUserEventRefnum(int32 refnum);
bool IsRegRefnum(int32 refnum);
int32 UserEventCleanupProc(int32 refnum);
// Whether this thread runs a clump (cleanup procedures belong to its VI).
bool EventInVICode();
int32 RegRefnumCleanupProc(int32 refnum);

// The front-panel switch of panel-side registrations: off on this target,
// where VI and panel-object events are refused (1001, 53 or 1027).
void DynRegSetFrontPanelSwitch(bool on);
bool DynRegFrontPanelSwitch();

int32 DynEventRegister(int32 queue, int32 source, int32 type, int32 kind, int32 options, const TD* valueType,
                       int32 value, bool reg, int32 callbackVI, int32 cbArg1, int32 cbArg2, int32 extra);

extern "C" {
QX_EXPORT MgErr PostQXUserEvent(int32 refnum, void* data);

QX_CALLBACK MgErr EventQueueSetup(QXDataSpaceHeader* owner, QXEventStructInfo* info, int32* queueId,
                                  int32 create) noexcept;
QX_CALLBACK int32 GetEventRTData(QXDataSpaceHeader* owner, QXEventStructInfo* info, int32 queueId, void** recordOut,
                                 int32 registration) noexcept;
QX_CALLBACK int32 EventCaseDone(int32 queueId, QXEventStructInfo* info, int32 unused1, int32 unused2, void* qe,
                                int32 unused3) noexcept;
QX_CALLBACK int32 EventSelectQueue(int32* queueId, int32 count, const int32* registrations, void** recordOut,
                                   int32* typeOut, int32* sourceOut, int32* flagsOut, int32* refOut) noexcept;
QX_CALLBACK UHandle RegRefnumObtain(int32 count, int32 owner, int32* refnum) noexcept;
QX_CALLBACK void RegRefnumObserve(int32 count, const int32* newRefnums, int32* currentRefnums,
                                  Occurrence occurrence) noexcept;
QX_CALLBACK void RegRefnumDispose(int32 refnum, int32 force) noexcept;
QX_CALLBACK MgErr RegRefnumUpdate(UHandle record, int32 reg) noexcept;
QX_CALLBACK int32 UserEventCreate(UHandle typeTable, int32 typeOffset) noexcept;
QX_CALLBACK void UserEventDestroy(int32 refnum) noexcept;
QX_CALLBACK MgErr UserEventGenerate(int32 refnum, UHandle typeTable, int32 typeOffset, void* data) noexcept;
QX_CALLBACK void EventIndexMap(int32 index, int32* valueOut) noexcept;
}

// The registration record handle of a live registration refnum (null otherwise).
UHandle RegRecordOf(int32 refnum);
inline QXRegRecord* RegRec(UHandle h) {
    return h ? reinterpret_cast<QXRegRecord*>(*h) : nullptr;
}

const GenCodeEntry* EventGenCodeList(int32* count);
