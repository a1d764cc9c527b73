// Waiter records (RelaunchData) that compiled code keeps in its data space
// for queue and notifier waits, and the synchronisation records (SynchRec)
// that list the waiters of one side of a queue or notifier.
#pragma once

#include <cstddef>
#include <deque>
#include <map>

#include "mgsource/threads/thread.h"
#include "qxapi/occur.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// The waiter record. Compiled code reads and writes it directly: 52 bytes,
// little-endian, every field 4 bytes. The assembler include carries the
// offsets (QX_RD_*).
struct RelaunchData {
    int32 done;            //  0 1 once relaunched or completed
    Occurrence occurrence; //  4 time-out occurrence; also the waiter's identity
    OccurHdlr handler;     //  8 runs the caller's procedure with this record
    QE* qe;                // 12 element to put back on its run queue
    int32 noData;          // 16 1: woken without data or space
    int32 gone;            // 20 1: the mechanism went away under the waiter
    UHandle* refnumList;   // 24 refnums of a multiple wait, or null
    int32 refnum;          // 28 refnum waited on / woken through
    void* buffer;          // 32 where an element goes (or comes from)
    int32 copy;            // 36 1: receive a copy
    int32 pending;         // 40 1: the last operation listed this record
    ThMutex mutex;         // 44 "relaunch data"; null: no locking
    int32 sequence;        // 48 sequence number of the delivered notification
};
static_assert(sizeof(RelaunchData) == 52);
static_assert(offsetof(RelaunchData, done) == 0 && offsetof(RelaunchData, occurrence) == 4);
static_assert(offsetof(RelaunchData, handler) == 8 && offsetof(RelaunchData, qe) == 12);
static_assert(offsetof(RelaunchData, noData) == 16 && offsetof(RelaunchData, gone) == 20);
static_assert(offsetof(RelaunchData, refnumList) == 24 && offsetof(RelaunchData, refnum) == 28);
static_assert(offsetof(RelaunchData, buffer) == 32 && offsetof(RelaunchData, copy) == 36);
static_assert(offsetof(RelaunchData, pending) == 40 && offsetof(RelaunchData, mutex) == 44);
static_assert(offsetof(RelaunchData, sequence) == 48);

extern "C" {
QX_CALLBACK MgErr RelaunchDataInit(RelaunchData* rd, QE* qe, int32 refnum, int32 copy, OccurHdlrProc proc,
                                   void* buffer) noexcept;
QX_CALLBACK MgErr RelaunchDataLock(RelaunchData* rd) noexcept;
QX_CALLBACK MgErr RelaunchDataUnlock(RelaunchData* rd) noexcept;
QX_CALLBACK MgErr RelaunchDataDispose(RelaunchData* rd) noexcept;
}
void SynchRecInitWaiter(RelaunchData* rd, QE* qe, int32 refnum, int32 copy, void* buffer, UHandle* refnumList);
// What drops a record's listings on the queues and notifiers it may still be
// listed on (a wait that timed out or was reset leaves it listed); set by
// the mechanisms while they run, null otherwise. RelaunchDataDispose calls it
// first, so no later delivery reaches a disposed record.
using RelaunchUnlistProc = void (*)(RelaunchData* rd);
void RelaunchSetUnlister(RelaunchUnlistProc proc);

// What a waiting routine notes of its element when it is called, before it
// locks its record: the data space's generation and whether compiled code
// marked the element waiting (state 2, 3 or 4), in which case a reset
// requeues the element itself.
struct RelaunchWaitMark {
    uInt32 generation;
    bool waiting;
};
// A mark that the reset took from an element that compiled code marked
// waiting while it still runs it counts as the routine's mark too: compiled
// code may be on its way to the routine (between its mark and the call),
// and the reset has requeued the element already.
RelaunchWaitMark RelaunchMarkOf(QE* qe);
// The reset took the waiting mark of qe (and requeued it) while qe was
// current on an execution thread, under qe's dsRights: the next waiting
// routine that qe calls in this reset finds the reset owning its wait
// (RelaunchMarkOf), so the element is not also run from its record.
void RelaunchNoteMarkTaken(QE* qe);
// The reset of ds ended, or ds goes: its elements' taken marks are forgotten.
void RelaunchForgetMarksTaken(QXDataSpaceHeader* ds);
// The arming of a pending wait, with the record locked. True when the reset
// owns the element: it is marked waiting and its data space is being reset
// or was since the mark was taken, so the reset requeues it (or already did);
// the wait then ends here, done without data, and nothing is armed.
// Otherwise the mark is kept for the record's time-out handler and
// *abortMark is the element's abort mark, for MechWaitArm.
bool RelaunchDataArm(RelaunchData* rd, const RelaunchWaitMark& mark, uInt8* abortMark);
// Whether refnum is in the record's refnum list (an int32-counted list of
// int32 refnums), or, without a list, equals its refnum.
bool RelaunchDataWaitsOn(const RelaunchData* rd, int32 refnum);

struct TD;

// Tests: the next n listings fail as when memory is short.
void SynchRecFailNextAdds(int32 n);

// One side of a queue or notifier: its waiters in order of arrival. Every
// operation holds the record's mutex throughout.
class SynchRec;

// The operations of a synchronisation record (each holds its mutex
// throughout).
void SynchRecCreate(SynchRec* rec);  // throws QXExcept
void SynchRecDispose(SynchRec* rec); // wakes every waiter (noData 1, gone 1, the dispose status)
void SynchRecSetDisposeStatus(SynchRec* rec, int32 refnum);
// Lists the waiter (once). 2 when it could not be listed.
MgErr SynchRecAddWaiter(SynchRec* rec, RelaunchData* rd);
int32 SynchRecDeliver(SynchRec* rec, const TD* td, void* element, int32 sequence, int32 refnum);
int32 SynchRecWakeNext(SynchRec* rec, int32 refnum);
int32 SynchRecWakeWaiter(SynchRec* rec, int32 identity, int32 refnum);
void SynchRecWakeAll(SynchRec* rec, int32 flag, int32 refnum, bool filter);
int32 SynchRecWaiterCount(SynchRec* rec);

class SynchRec {
public:
    SynchRec() = default;
    SynchRec(const SynchRec&) = delete;
    SynchRec& operator=(const SynchRec&) = delete;

    // Takes the identity off the list without touching its record (a stale
    // registration dropped by its owner before it waits again).
    void DropWaiter(int32 identity);

private:
    friend void SynchRecCreate(SynchRec*);
    friend void SynchRecDispose(SynchRec*);
    friend void SynchRecSetDisposeStatus(SynchRec*, int32);
    friend MgErr SynchRecAddWaiter(SynchRec*, RelaunchData*);
    friend int32 SynchRecDeliver(SynchRec*, const TD*, void*, int32, int32);
    friend int32 SynchRecWakeNext(SynchRec*, int32);
    friend int32 SynchRecWakeWaiter(SynchRec*, int32, int32);
    friend void SynchRecWakeAll(SynchRec*, int32, int32, bool);
    friend int32 SynchRecWaiterCount(SynchRec*);
    void Create();
    void Dispose();
    void SetDisposeStatus(int32 refnum);
    MgErr AddWaiter(RelaunchData* rd);
    int32 Deliver(const TD* td, void* element, int32 sequence, int32 refnum);
    int32 WakeNext(int32 refnum);
    int32 WakeWaiter(int32 identity, int32 refnum);
    void WakeAll(int32 flag, int32 refnum, bool filter);
    int32 WaiterCount();

private:
    struct Entry {
        RelaunchData* rd;
        uInt32 generation; // the waiter's data-space generation when listed
    };
    RelaunchData* TakeNextLocked(uInt32* generation);
    int32 RelaunchNext(const TD* td, void* element, const int32* sequence, int32 refnum);
    std::deque<int32> mList;
    std::map<int32, Entry> mMap;
    ThMutex mMutex = nullptr;
    int32 mDisposeStatus = 0;
    bool mCreated = false;
};
