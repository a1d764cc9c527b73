// User events and the event-structure routines of compiled code; the
// user-event and registration jars; the slot list of the event routines; the
// object manager's generic-event dispatcher.
//
// Calls the event oracle (queues, registrations, dispatch), the cookie jars,
// the typed-data copies and comparisons, the cleanup-procedure table and the
// run queues (EventCaseDone). The registration refnums live in dynreg.cpp.
//
// Locks: gUserEventLock covers reading a user event's holder out of its
// cookie together with taking a reference of it, and the disposal of the
// cookie; so a concurrent destroy never frees a holder that a generate is
// about to use. It is held alone (the oracle's locks are taken after it is
// released).
#include "qxsource/exec/eventrt.h"

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxdata/dataspace.h"
#include "qxdata/omgeneric.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdcompare.h"

// Connects compiled diagrams to the event oracle. A user event is a type holder kept in a jar,
// with the cookie as its refnum; generating one looks up the holder, builds a record owning a copy
// of the value and dispatches it. On the receiving side, EventSelectQueue picks the queue whose
// front event is oldest, GetEventRTData matches a queue's front event against the structure's case
// table, and EventCaseDone finishes the case and reschedules the diagram. The jars exist from
// EventRTInit to EventRTUninit, and the user-event routines fail or do nothing outside that span.
MCCookieJar gUserEventJar = nullptr; // shared with dynreg.cpp
MCCookieJar gRegJar = nullptr;

namespace {

ThMutex gUserEventLock = nullptr;

// The holder of a live user event with one reference taken for the caller.
MgErr RetainHolder(int32 refnum, EventTypeHolder** out) {
    *out = nullptr;
    ThMutexAcquire(gUserEventLock);
    EventTypeHolder* h = nullptr;
    MgErr err = MCGetCookieInfo(gUserEventJar, MCCookie(refnum), &h);
    if (!err && h) EventTypeHolderRetain(h);
    ThMutexRelease(gUserEventLock);
    if (err) return err;
    // A cookie that stores no holder is an error too, so success guarantees the caller a non-null
    // holder.
    if (!h) return 2;
    *out = h;
    return 0;
}

// Builds a data event for the holder (one more reference handed to the
// record) and dispatches it from the first handler.
MgErr SendDataEventOf(int32 source, int32 type, int32 refnum, EventTypeHolder* h, const void* data) {
    // With no handler registered the event is dropped and counts as sent, which also saves copying
    // the value.
    if (!EventOracle::IsEventRegistered(0, source, type, 0, 0)) return 0;
    int32 size = DataSize(h->type);
    void* block = DSNewPClr(size > 0 ? size : 1);
    if (!block) return 2;
    if (data && size > 0) {
        if (MgErr err = CopyData(h->type, data, block)) {
            // The copy may have stopped halfway, so whatever it already allocated inside the block
            // is freed before the block.
            DeflateValue(h->type, block);
            DSDisposePtr(reinterpret_cast<UPtr>(block));
            return err;
        }
    }
    // The caller keeps its own reference; this one is for the record, whose destructor drops it.
    EventTypeHolderRetain(h);
    auto* ev = new (std::nothrow) QXDataEvent(MilliSecs(), source, type, 0, refnum, h, block);
    auto* holder = ev ? new (std::nothrow) RefCountedPtr(ev) : nullptr;
    if (!holder) {
        // Once the record exists it owns both the block and the reference, so deleting it frees
        // them. Without a record they are still loose and are freed one by one.
        if (ev)
            delete ev;
        else {
            DSDisposePtr(reinterpret_cast<UPtr>(block));
            EventTypeHolderRelease(h);
        }
        return 2;
    }
    EventOracle::DispatchEvent(holder, 0, -1);
    // Drops the reference the holder was born with. From here the record lives as long as a queue
    // still holds it, or ends at once if none does.
    RefCountedRelease(holder);
    return 0;
}

MgErr SendUserEvent(int32 refnum, EventTypeHolder* h, const void* data) {
    return SendDataEventOf(kEvSourceUser, kEvTypeUser, refnum, h, data);
}

const TD* TypeAt(UHandle table, int32 offset) {
    if (!table || !*table || offset < 0) return nullptr;
    int32 size = DSGetHandleSize(table);
    // The first four bytes at the offset must lie inside the table: in a 20-byte table offset 16
    // passes and 17 is refused. The pointer returned points into the handle's block, so it is good
    // only while that block stays where it is.
    if (offset + 4 > size) return nullptr;
    return TDAt(reinterpret_cast<uChar*>(*table) + offset);
}

QueueObject* QueueFor(int32 id) {
    return TheEventOracle().Queue(id);
}

// Whether the object manager's generic events are dispatched: from the end
// of EventRTInit to the start of EventRTUninit.
std::atomic<bool> gGenEventsOn{false};

// The object manager's generic events: a typed event carrying the caller's
// value (the record owns a copy), dispatched from the first handler.
int32 DispatchGenEvent(int32 source, int32 type, int32 refnum, const TD* eventTD, void* data) {
    // Result 1 means that no handler got the event, 0 that DispatchEvent reported a nonzero
    // result, and 2 that the record could not be made.
    if (!EventOracle::IsEventRegistered(0, source, type, 0, 0)) return 1;
    void* block = nullptr;
    if (eventTD && data) {
        int32 size = DataSize(eventTD);
        block = DSNewPClr(size > 0 ? size : 1);
        if (!block) return 2;
        if (size > 0 && CopyData(eventTD, data, block)) {
            DSDisposePtr(reinterpret_cast<UPtr>(block));
            return 2;
        }
    }
    auto* ev = new (std::nothrow) QXTypedEvent(MilliSecs(), source, type, block, refnum, eventTD);
    auto* holder = ev ? new (std::nothrow) RefCountedPtr(ev) : nullptr;
    if (!holder) {
        delete ev;
        return 2;
    }
    int32 r = EventOracle::DispatchEvent(holder, 0, -1);
    RefCountedRelease(holder);
    return r ? 0 : 1;
}

// EventIndexMap checks its index against 32, the last position here, so the length and that bound
// must change together.
constexpr int32 kEventIndexTable[33] = {0,  1,  32, 21, 3,  13, 12, 15, 19, 18, 5,  7,  8,  9,  17, 16, 31,
                                        29, 14, 22, 27, 25, 23, 4,  6,  20, 2,  11, 26, 24, 30, 28, 10};

extern "C" QX_CALLBACK void EventEmptyRoutine() noexcept {}

} // namespace

int32 EventRTDispatchGenEvent(int32 source, int32 type, int32 refnum, const TD* eventTD, void* data) {
    // While the switch is off the caller gets 1, the same answer as for an event without handlers.
    // The acquire load pairs with the release store in EventRTInit, so a thread that sees true
    // also sees the finished setup.
    if (!gGenEventsOn.load(std::memory_order_acquire)) return 1;
    return DispatchGenEvent(source, type, refnum, eventTD, data);
}

bool EventInVICode() {
    ExecContext* c = CurExecContext();
    return c && c->current && c->current->ds;
}

// ---- Life ------------------------------------------------------------------------------

MgErr EventRTInit() {
    // The user-event jar doubles as the mark that setup was done, so a repeated call changes
    // nothing. The failure path below ends in EventRTUninit, which nulls the jars again and lets a
    // later call start over.
    if (gUserEventJar) return 0;
    if (ThMutexCreate(&gUserEventLock, "UserEvents")) return 2;
    gUserEventJar = MCNewJar();
    gRegJar = MCNewJar();
    if (!gUserEventJar || !gRegJar) {
        EventRTUninit();
        return 2;
    }
    gGenEventsOn.store(true, std::memory_order_release);
    return 0;
}

MgErr EventRTUninit() {
    // Switched off first, so that generic events arriving from now on are turned away before the
    // teardown starts.
    gGenEventsOn.store(false, std::memory_order_release);
    UHandle list = nullptr;
    if (gRegJar && !MCGetCookieList(gRegJar, &list) && list) {
        // The list holds its count in word 0 and the cookies after it: a count of 2 puts them in
        // words 1 and 2. The handle is dereferenced anew on each pass, so no raw pointer is kept
        // across the dispose call.
        int32 n = *reinterpret_cast<int32*>(*list);
        for (int32 i = 0; i < n; ++i)
            RegRefnumDispose(reinterpret_cast<int32*>(*list)[1 + i], 1);
    }
    if (gUserEventJar && !MCGetCookieList(gUserEventJar, &list) && list) {
        int32 n = *reinterpret_cast<int32*>(*list);
        for (int32 i = 0; i < n; ++i)
            UserEventDestroy(reinterpret_cast<int32*>(*list)[1 + i]);
    }
    if (list) AZDisposeHandle(list);
    // The jars and then the lock go last, because UserEventDestroy in the loop above still needs
    // both.
    MCDisposeJar(gUserEventJar);
    MCDisposeJar(gRegJar);
    gUserEventJar = gRegJar = nullptr;
    ThMutexDestroy(gUserEventLock);
    gUserEventLock = nullptr;
    return 0;
}

bool IsUserEventRefnum(int32 refnum) {
    return gUserEventJar && MCIsACookie(gUserEventJar, MCCookie(refnum));
}

// Adapts UserEventDestroy, which returns nothing, to the signature RTSetCleanupProc expects.
int32 UserEventCleanupProc(int32 refnum) {
    UserEventDestroy(refnum);
    return 0;
}

// ---- User events -----------------------------------------------------------------------

extern "C" {

QX_CALLBACK int32 UserEventCreate(UHandle typeTable, int32 typeOffset) noexcept {
    const TD* td = TypeAt(typeTable, typeOffset);
    if (!td || !gUserEventJar) return 0;
    EventTypeHolder* h = EventTypeHolderNew(td);
    if (!h) return 0;
    // The jar stores the pointer itself, and the cookie takes over the holder's first reference.
    // UserEventDestroy gives it back, or the release below does if no cookie could be made.
    MCCookie c = MCNewCookie(gUserEventJar, &h);
    if (!c) {
        EventTypeHolderRelease(h);
        return 0;
    }
    // An event made by a running VI is tied to a cleanup procedure. One made elsewhere stays until
    // UserEventDestroy is called on it or EventRTUninit sweeps the jar.
    if (EventInVICode()) RTSetCleanupProc(&UserEventCleanupProc, int32(c), kCleanTopEnd);
    return int32(c);
}

QX_CALLBACK void UserEventDestroy(int32 refnum) noexcept {
    if (!gUserEventJar) return;
    EventTypeHolder* h = nullptr;
    ThMutexAcquire(gUserEventLock);
    // Disposal hands the stored holder back through h. If the jar refuses the refnum nothing is
    // released, so one reference is not dropped twice. Events still queued hold references of
    // their own and keep the type alive.
    MgErr err = MCDisposeCookie(gUserEventJar, MCCookie(refnum), &h);
    ThMutexRelease(gUserEventLock);
    if (!err) EventTypeHolderRelease(h);
}

QX_CALLBACK MgErr UserEventGenerate(int32 refnum, UHandle typeTable, int32 typeOffset, void* data) noexcept {
    if (!gUserEventJar) return 1;
    EventTypeHolder* h;
    if (MgErr err = RetainHolder(refnum, &h)) return err;
    const TD* td = TypeAt(typeTable, typeOffset);
    // The value will be copied by the holder's type, so a caller whose type differs would have its
    // data read with the wrong layout; it gets 1 instead. A missing type fails before CompareTD is
    // reached.
    MgErr err = (!td || CompareTD(td, h->type) != 0) ? 1 : SendUserEvent(refnum, h, data);
    EventTypeHolderRelease(h);
    return err;
}

// There is no type to compare here, so the caller must pass data laid out as the event's own type.
// Null data sends the cleared block, that is, a value of zero bytes.
QX_EXPORT MgErr PostQXUserEvent(int32 refnum, void* data) {
    if (!gUserEventJar) return 1;
    EventTypeHolder* h;
    if (MgErr err = RetainHolder(refnum, &h)) return err;
    MgErr err = SendUserEvent(refnum, h, data);
    EventTypeHolderRelease(h);
    return err;
}

// ---- Event structures ------------------------------------------------------------------

QX_CALLBACK MgErr EventQueueSetup(QXDataSpaceHeader* owner, QXEventStructInfo* info, int32* queueId,
                                  int32 create) noexcept {
    // These checks guard the destroy path too, so the info and the owner must still be intact when
    // the queue is given up.
    if (!queueId || !info || !info->caseTable || DSCheckHandle(info->caseTable) || !owner || !owner->fpHeap ||
        !info->occurrence)
        return 1;
    if (create) return TheEventOracle().CreateQueueObject(queueId, info->occurrence, 0);
    TheEventOracle().DestroyQueueObject(*queueId, true);
    *queueId = 0;
    return 0;
}

QX_CALLBACK int32 GetEventRTData(QXDataSpaceHeader* owner, QXEventStructInfo* info, int32 queueId, void** recordOut,
                                 int32 registration) noexcept {
    if (!recordOut) return -1;
    QueueObject* q = QueueFor(queueId);
    if (!q) return -kEvErrBadRegistration; // a queue that is not live
    int32 source, flags, ref;
    uInt32 time;
    int32 type = q->PeekInfo(&source, &flags, &time, &ref);
    QXEvent* rec = nullptr;
    // Source and type both 0 mean that nothing is queued, which is handled as a timeout and leaves
    // rec null.
    if (source == 0 && type == 0) {
        type = kEvTypeTimeout;
    } else if (q->TakeEvent()) {
        rec = q->FrontRecord(&ref);
    }
    if (!info || !info->caseTable || !*info->caseTable) return -1;
    void* heap = owner ? reinterpret_cast<void*>(uintptr_t(owner->fpHeap)) : nullptr;
    // Panel events are matched by heap and object further down, which is impossible when the owner
    // has no heap.
    if (source == 0 && !(flags & 1) && type != kEvTypeTimeout && !heap) return -26;
    int32 count = *reinterpret_cast<int32*>(*info->caseTable);
    // The count in the table is capped by what the handle can hold after its 4-byte count word: a
    // count of 5 with room for 3 walks 3 cases.
    int32 room = (DSGetHandleSize(info->caseTable) - 4) / int32(sizeof(QXEventCase));
    if (count > room) count = room;
    auto* cases = reinterpret_cast<QXEventCase*>(reinterpret_cast<uChar*>(*info->caseTable) + 4);
    for (int32 i = 0; i < count; ++i) {
        const QXEventCase& c = cases[i];
        if (c.type != type || c.source != source || c.flags != flags || c.registration != registration) continue;
        // A timeout has no record, so it must return before the rec test below, and recordOut is
        // left untouched.
        if (source == 0 && type == kEvTypeTimeout) return c.result;
        if (!rec) continue;
        // For a dynamic registration the four keys above are enough. A case of the structure
        // itself must also name the same heap and panel object, since several objects can raise
        // the same event type.
        if (registration != 0 || (heap == rec->Heap() && reinterpret_cast<void*>(uintptr_t(c.ddo)) == rec->Ddo())) {
            *recordOut = rec;
            rec->mHdr.m_ref = ref;
            return c.result;
        }
    }
    DPrintf("GetEventRTData: qID %d event %x, flags %d, ref %x: no handling diag!", int(queueId), unsigned(type),
            int(flags), unsigned(ref));
    // Even without a matching case the caller gets the record, along with -43.
    if (rec) *recordOut = rec;
    return -43;
}

QX_CALLBACK int32 EventCaseDone(int32 queueId, QXEventStructInfo* info, int32, int32, void* qe, int32) noexcept {
    if (!info) return 0;
    QueueObject* q = QueueFor(queueId);
    if (!q) return kEvErrBadRegistration;
    if (info->done) info->done(info->doneArg);
    q->DecrementHandlers(nullptr, 0);
    if (qe) {
        auto* words = static_cast<uInt32*>(qe);
        QE* element = static_cast<QE*>(qe);
        // qe is either a queue element or a marked pair of words whose second word holds the
        // element's address. Zeroing that word makes the pair good for one use: a second call
        // finds null and schedules nothing.
        if (words[0] == kEventQEMark) {
            element = reinterpret_cast<QE*>(uintptr_t(words[1]));
            words[1] = 0;
        }
        // Scheduling comes last because the element may start running at once, and the queue has
        // to be updated by then.
        if (element) ScheduleQE(element);
    }
    return 0;
}

QX_CALLBACK int32 EventSelectQueue(int32* queueId, int32 count, const int32* registrations, void** recordOut,
                                   int32* typeOut, int32* sourceOut, int32* flagsOut, int32* refOut) noexcept {
    if (recordOut) *recordOut = nullptr;
    if (!queueId) return 0;
    int32 winner = -1; // 0 the structure's own queue, n registration n
    int32 bestType = 0, bestSource = 0, bestFlags = 0, bestRef = 0, bestQueue = *queueId;
    uInt32 bestTime = 0;
    UHandle bestRecord = nullptr;
    if (QueueObject* q = QueueFor(*queueId)) {
        int32 s, f, r;
        uInt32 t;
        int32 ty = q->PeekInfo(&s, &f, &t, &r);
        // An empty queue reports 0 for both, so the structure's own queue competes only when it
        // has an event.
        if (s != 0 || ty != 0) {
            winner = 0;
            bestType = ty, bestSource = s, bestFlags = f, bestRef = r, bestTime = t;
        }
    }
    for (int32 i = 0; registrations && i < count; ++i) {
        UHandle h = RegRecordOf(registrations[i]);
        if (!h) continue;
        int32 qid = RegRec(h)->queue;
        QueueObject* q = QueueFor(qid);
        if (!q) continue;
        int32 s, f, r;
        uInt32 t;
        int32 ty = q->PeekInfo(&s, &f, &t, &r);
        if (s == 0 && ty == 0) continue;
        // The comparison is strict, so on equal times the earlier candidate wins, the structure's
        // own queue first. With own time 100 and registrations at 100 and 90, the second
        // registration wins and the result is 2. MillisecCmp is used because a 32-bit millisecond
        // count wraps, where a plain less-than would misorder.
        if (winner < 0 || MillisecCmp(t, bestTime) < 0) {
            winner = i + 1;
            bestType = ty, bestSource = s, bestFlags = f, bestRef = r, bestTime = t, bestQueue = qid, bestRecord = h;
        }
    }
    // Zero is returned both here and when the structure's own queue wins, and queueId keeps its
    // value either way; here the type, source, flags and ref outputs stay unwritten.
    if (winner < 0) return 0;
    *queueId = bestQueue;
    if (recordOut) *recordOut = bestRecord;
    if (typeOut) *typeOut = bestType;
    if (sourceOut) *sourceOut = bestSource;
    if (flagsOut) *flagsOut = bestFlags;
    if (refOut) *refOut = bestRef;
    return winner;
}

QX_CALLBACK void EventIndexMap(int32 index, int32* valueOut) noexcept {
    // The mask drops the top two bits, so 0x80000003 becomes 3 and maps to 21. An index above 32
    // is logged and yields 0.
    int32 i = index & 0x3FFFFFFF;
    int32 v = 0;
    if (i >= 0 && i <= 32)
        v = kEventIndexTable[i];
    else
        DWarn("Event out of range %x", unsigned(index));
    if (valueOut) *valueOut = v;
}

} // extern "C"

const GenCodeEntry* EventGenCodeList(int32* count) {
    // Static storage keeps the returned pointer valid after the call.
    static const GenCodeEntry kEntries[] = {
        {695, GenCodeProcOf(&EventQueueSetup)},   {696, GenCodeProcOf(&GetEventRTData)},
        {697, GenCodeProcOf(&EventCaseDone)},     {735, GenCodeProcOf(&EventSelectQueue)},
        {736, GenCodeProcOf(&RegRefnumObtain)},   {737, GenCodeProcOf(&RegRefnumObserve)},
        {738, GenCodeProcOf(&RegRefnumDispose)},  {739, GenCodeProcOf(&RegRefnumUpdate)},
        {740, GenCodeProcOf(&UserEventCreate)},   {741, GenCodeProcOf(&UserEventDestroy)},
        {742, GenCodeProcOf(&UserEventGenerate)}, {765, GenCodeProcOf(&EventEmptyRoutine)},
        {766, GenCodeProcOf(&EventIndexMap)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}

MgErr SendNotifierEvent(int32 refnum, const TD* type, const void* value) {
    // Checked here as well as in SendDataEventOf, so that the type is not copied when nobody
    // listens.
    if (!type || !EventOracle::IsEventRegistered(0, kEvSourceNotifier, kEvTypeUser, 0, 0)) return kMgErrNone;
    // The record's type is held by a shared holder with a private copy.
    EventTypeHolder* h = EventTypeHolderNew(type);
    if (!h) return kMgErrMemFull;
    const MgErr err = SendDataEventOf(kEvSourceNotifier, kEvTypeUser, refnum, h, value);
    // Gives up the reference from creation; a record still queued holds its own, so the private
    // type copy lasts as long as it is needed.
    EventTypeHolderRelease(h);
    return err;
}
