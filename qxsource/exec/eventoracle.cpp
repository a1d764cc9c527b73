// The event oracle (see eventoracle.h).
//
// Owns the queue objects, registration table 0 (events without a panel
// object: the only ones this target registers) and the locks around them.
// Calls the occurrence manager (observers), the callback VIs (eventcb.cpp)
// and the application's quit sequence (QuitRequestProc).
//
// Locks, in order:
//   1. registrationsLock: the registration tables and every queue's free flag
//      and observer list changes made by destroy. A thread that holds it for
//      a walk (dynamic re-registration) makes nested calls without taking it
//      again; other threads still wait for it.
//   2. a queue's lock: its events, numHandlers and observers; occurrences are
//      fired with it held.
//   queuesLock: only around the queue array and each queue's free flag and
//   generation (taking a slot, looking one up); a queue's lock may be taken
//   inside it, never the reverse.
//   A queue's callbackLock: only around its callback depth and the disposal
//   of callback entry-point records.
// Callback VIs run with none of them held.
//
// Invariants:
//   I1. A queue object never moves and is never freed before uninit; its id
//       indexes mQueues. Ids that are negative, past the end or of a free slot
//       are refused.
//   I2. Every handler in table 0 names a queue that is not free (destroy
//       removes a queue's handlers under registrationsLock).
//   I3. Each queued event holds one reference of its holder.
//   I4. A record that another holder may be reading (queues posted in this
//       walk, the queue an event is passed on from) is never written: the
//       callbacks of a dispatch, whose filter outputs are copied back into
//       their record, then run on a copy of their own.
#include "qxsource/exec/eventoracle.h"

#include <algorithm>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/occur.h"
#include "qxsource/vi/appquit.h"

namespace {

EventOracle gOracle;
thread_local int32 tRegHeld = 0; // this thread holds registrationsLock

using Locked = ThMutexLock;

// registrationsLock unless this thread already holds it.
class RegGuard {
public:
    RegGuard() : mTake(tRegHeld == 0) {
        if (mTake) gOracle.LockRegistrations();
    }
    ~RegGuard() {
        if (mTake) gOracle.UnlockRegistrations();
    }
    RegGuard(const RegGuard&) = delete;
    RegGuard& operator=(const RegGuard&) = delete;

private:
    bool mTake;
};

EventReg* FindReg(EventRegTable& t, int32 source, int32 type, int32 flags) {
    for (auto& r : t.registrations)
        if (r.source == source && r.type == type && r.flags == flags) return &r;
    return nullptr;
}

EventRegTable* Table(int32 tableIndex) {
    size_t i = size_t(tableIndex & 0xFFFF);
    return i < gOracle.mTables.size() ? &gOracle.mTables[i] : nullptr;
}

} // namespace

EventCallbackEntry::~EventCallbackEntry() {
    if (!entry) return;
    ThMutex m = queue ? queue->mCallbackLock : nullptr;
    ThMutexAcquire(m);
    EventCallbackDispose(entry);
    ThMutexRelease(m);
}

EventOracle& TheEventOracle() {
    return gOracle;
}

// ---- Queue objects ----------------------------------------------------------------------

QueueObject::QueueObject() {
    if (ThMutexCreate(&mLock, "EventQueue") || ThMutexCreate(&mCallbackLock, "EventQueueCallback")) {
        ThMutexDestroy(mLock);
        mLock = nullptr;
    }
}

QueueObject::~QueueObject() {
    for (auto& e : mEvents)
        RefCountedRelease(e.event);
    ThMutexDestroy(mLock);
    ThMutexDestroy(mCallbackLock);
}

int32 QueueObject::Post(RefCountedPtr* holder, int32 ref, int32 tag, const EventCallbackRef& callback, int32 cbArg1,
                        int32 cbArg2) {
    RefCountedPointee(holder);
    {
        Locked l(mLock);
        holder->Retain();
        mEvents.push_back({ref, holder, tag});
        if (!callback) {
            for (Occurrence o : mObservers)
                Occur(o);
            return 0;
        }
    }
    bool taken = false;
    int32 err = CallEventCallbackVI(callback, cbArg1, cbArg2, &taken);
    if (!taken) {
        // A refused call leaves no event behind for the next callback to
        // take in place of its own.
        RefCountedPtr* drop = nullptr;
        {
            Locked l(mLock);
            for (auto it = mEvents.rbegin(); it != mEvents.rend(); ++it)
                if (it->event == holder && it->ref == ref && it->tag == tag) {
                    drop = it->event;
                    mEvents.erase(std::next(it).base());
                    break;
                }
        }
        RefCountedRelease(drop);
    }
    bool observed;
    {
        Locked l(mLock);
        observed = !mObservers.empty();
    }
    if (observed) DWarn("Occurrances present for callback event handler");
    return err;
}

int32 QueueObject::PeekInfo(int32* sourceOut, int32* flagsOut, uInt32* timeOut, int32* refOut) {
    Locked l(mLock);
    if (mEvents.empty()) {
        if (sourceOut) *sourceOut = 0;
        if (flagsOut) *flagsOut = 1;
        if (timeOut) *timeOut = 0;
        if (refOut) *refOut = -1;
        return 0;
    }
    const QueuedEvent& f = mEvents.front();
    QXEvent* ev = RefCountedPointee(f.event);
    if (sourceOut) *sourceOut = ev->Source();
    if (flagsOut) *flagsOut = ev->Flags();
    if (timeOut) *timeOut = ev->mHdr.time;
    if (refOut) *refOut = f.ref;
    return ev->Type();
}

QXEventHeader* QueueObject::TakeEvent() {
    Locked l(mLock);
    if (mEvents.empty()) {
        DWarnInternal("No Event Data To Return");
        return nullptr;
    }
    ++mNumHandlers;
    return RefCountedPointee(mEvents.front().event)->Header();
}

QXEvent* QueueObject::FrontRecord(int32* refOut) {
    Locked l(mLock);
    if (mEvents.empty()) return nullptr;
    if (refOut) *refOut = mEvents.front().ref;
    return RefCountedPointee(mEvents.front().event);
}

int32 QueueObject::DecrementHandlers(void* heap, int32 count) {
    if (!heap && count != 0) DWarnInternal("Incorrect parameters for DecrementHandlers");
    RefCountedPtr* drop = nullptr;
    int32 n;
    {
        Locked l(mLock);
        if (mNumHandlers == 1 && !mEvents.empty()) {
            drop = mEvents.front().event;
            mEvents.pop_front();
            mNumHandlers = 0;
        } else if (mNumHandlers > 0) {
            --mNumHandlers;
        }
        n = mNumHandlers;
    }
    RefCountedRelease(drop);
    return n;
}

void QueueObject::FlushEvents(void* heap, bool force) {
    std::vector<RefCountedPtr*> drop;
    {
        Locked l(mLock);
        size_t keep = 0;
        if (mNumHandlers > 0) {
            if (force)
                mNumHandlers = 0;
            else
                keep = 1;
        }
        std::deque<QueuedEvent> left;
        for (size_t i = 0; i < mEvents.size(); ++i) {
            QueuedEvent& e = mEvents[i];
            if (i < keep || (heap && RefCountedPointee(e.event)->Heap() != heap))
                left.push_back(e);
            else
                drop.push_back(e.event);
        }
        mEvents.swap(left);
    }
    for (RefCountedPtr* p : drop)
        RefCountedRelease(p);
}

int32 QueueObject::Count() {
    Locked l(mLock);
    return int32(mEvents.size());
}

int32 QueueObject::NumHandlers() {
    Locked l(mLock);
    return mNumHandlers;
}

int32 QueueObject::CallEventCallbackVI(const EventCallbackRef& callback, int32 cbArg1, int32 cbArg2, bool* takenOut) {
    if (takenOut) *takenOut = false;
    void* clone = nullptr;
    int32 depth;
    {
        Locked l(mCallbackLock);
        if (mCallbackDepth >= kEventCallbackDepthMax) return 2;
        depth = ++mCallbackDepth;
    }
    // Reserved without the lock: a reservation may wait for a clone (and on
    // the main thread serve posted work meanwhile, which may dispatch to
    // this queue again).
    if (MgErr err = EventCallbackReserve(callback->entry, &clone)) {
        Locked l(mCallbackLock);
        --mCallbackDepth;
        return err;
    }
    QueuedEvent taken{0, nullptr, 0};
    {
        Locked l(mLock);
        if (mEvents.empty()) {
            DWarn("CallEventCallbackVI: No Event Data");
        } else {
            taken = mEvents.front();
            mEvents.pop_front();
        }
    }
    if (takenOut) *takenOut = true;
    MgErr err = 0;
    if (taken.event) {
        EventCallbackCall call{cbArg1, cbArg2, RefCountedPointee(taken.event), taken.ref};
        DPrintf("Firing event callback, vepp=%x, depth=%d", unsigned(uintptr_t(callback->entry)), int(depth));
        err = EventCallbackRun(clone, call);
        DPrintf("Finished event callback, vepp=%x, depth=%d, err=%d", unsigned(uintptr_t(callback->entry)), int(depth),
                int(err));
        RefCountedRelease(taken.event);
    }
    EventCallbackRelease(callback->entry, clone);
    {
        Locked l(mCallbackLock);
        if (--mCallbackDepth < 0) DAbort("event callback insanity");
    }
    return err;
}

// ---- The oracle ------------------------------------------------------------------------

QueueObject* EventOracle::Queue(int32 id) {
    Locked l(mQueuesLock);
    if (id < 0 || size_t(id) >= mQueues.size()) return nullptr;
    QueueObject* q = mQueues[size_t(id)].get();
    return q->mFree ? nullptr : q;
}

int32 EventOracle::QueueCount() {
    Locked l(mQueuesLock);
    return int32(mQueues.size());
}

void EventOracle::LockRegistrations() {
    ThMutexAcquire(mRegistrationsLock);
    ++tRegHeld;
}

void EventOracle::UnlockRegistrations() {
    --tRegHeld;
    ThMutexRelease(mRegistrationsLock);
}

bool EventOracle::RegistrationsHeldByMe() const {
    return tRegHeld > 0;
}

MgErr EventOracle::CreateQueueObject(int32* idOut, Occurrence occ, int32 owner) {
    if (!idOut || !mInit) return 1;
    int32 id = -1;
    {
        Locked l(mQueuesLock);
        for (size_t i = 0; i < mQueues.size(); ++i)
            if (mQueues[i]->mFree) {
                id = int32(i);
                break;
            }
        if (id < 0) {
            auto q = std::unique_ptr<QueueObject>(new (std::nothrow) QueueObject);
            if (!q || !q->Ok()) {
                DWarn("Unable to allocate necessary resource");
                return 2;
            }
            mQueues.push_back(std::move(q));
            id = int32(mQueues.size() - 1);
        }
        QueueObject* q = mQueues[size_t(id)].get();
        Locked ql(q->mLock);
        for (auto& e : q->mEvents) // posted after the slot's last destroy
            RefCountedRelease(e.event);
        q->mEvents.clear();
        q->mObservers.clear();
        q->mFree = false;
        q->mOwner = owner;
        q->mCallbackDepth = 0;
        q->mNumHandlers = 0;
        ++q->mGeneration;
    }
    *idOut = id;
    return occ ? Observe(id, occ) : 0;
}

MgErr EventOracle::DestroyQueueObject(int32 id, bool force) {
    DPrintf("EventOracle::DestroyQueueObject %d", int(id));
    QueueObject* q = Queue(id);
    if (!q) return 1;
    int32 n = q->NumHandlers();
    if (n > 0) DPrintf("WARNING: destroying QueueObject with numHandlers==%d (> 0), force=%d", int(n), int(force));
    q->FlushEvents(nullptr, force);
    std::vector<EventCallbackRef> dropped; // disposed after the lock
    {
        RegGuard g;
        {
            Locked ql(q->mLock);
            q->mObservers.clear();
        }
        {
            Locked l(mQueuesLock);
            q->mFree = true;
        }
        // Handlers of the queue in every table, table 0 included (I2).
        for (auto& t : mTables) {
            for (auto& r : t.registrations) {
                auto& hs = r.handlers;
                for (auto& h : hs)
                    if (h.queue == id && h.callback) dropped.push_back(std::move(h.callback));
                hs.erase(std::remove_if(hs.begin(), hs.end(), [id](const EventHandler& h) { return h.queue == id; }),
                         hs.end());
            }
            auto& rs = t.registrations;
            rs.erase(std::remove_if(rs.begin(), rs.end(), [](const EventReg& r) { return r.handlers.empty(); }),
                     rs.end());
        }
    }
    // Events queued after the flush and before the queue went free.
    q->FlushEvents(nullptr, true);
    return 0;
}

MgErr EventOracle::Register(int32 queue, int32 source, int32 type, int32 flags, int32 tag, void* heap, void* ddo,
                            int32 ref, void* callbackVI, int32 cbArg1, int32 cbArg2) {
    QueueObject* q = Queue(queue);
    if (!q) {
        DWarnInternal("Registering an event with an invalid queue");
        return 1;
    }
    if (heap || ddo) return 53;
    EventCallbackRef cb;
    if (callbackVI) {
        auto e = std::make_shared<EventCallbackEntry>();
        e->queue = q;
        if (MgErr err = EventCallbackCreate(callbackVI, &e->entry)) {
            e->entry = nullptr;
            return err;
        }
        cb = std::move(e);
    }
    RegGuard g;
    {
        // The queue may have gone free since the look-up; destroy marks it
        // under this lock, so the check here is final (I2).
        Locked l(mQueuesLock);
        if (q->mFree) return 1;
    }
    EventRegTable& t = mTables[0];
    EventReg* r = FindReg(t, source, type, flags);
    EventHandler h{queue, ref, tag, cbArg1, cbArg2, std::move(cb)};
    if (!r) {
        t.registrations.push_back({source, type, flags, {}});
        t.registrations.back().handlers.push_back(std::move(h));
        return 0;
    }
    for (auto& x : r->handlers)
        if (x.queue == queue && (source == 0 || x.ref == ref)) return 0;
    r->handlers.push_back(std::move(h));
    return 0;
}

MgErr EventOracle::Unregister(int32 queue, int32 source, int32 type, int32 flags, void* heap, void* ddo, int32 ref) {
    (void)ref;
    if (!Queue(queue)) {
        DWarnInternal("Unregistering an event with an invalid queue");
        return 1;
    }
    if (heap || ddo) return 53;
    EventCallbackRef dropped; // disposed once no dispatch uses it any more
    RegGuard g;
    EventRegTable& t = mTables[0];
    EventReg* r = FindReg(t, source, type, flags);
    if (!r) return 0;
    auto it = std::find_if(r->handlers.begin(), r->handlers.end(),
                           [queue](const EventHandler& h) { return h.queue == queue; });
    if (it == r->handlers.end()) return 0;
    dropped = std::move(it->callback);
    r->handlers.erase(it);
    if (r->handlers.empty()) t.registrations.erase(t.registrations.begin() + (r - t.registrations.data()));
    return 0;
}

MgErr EventOracle::Observe(int32 queue, Occurrence occ) {
    QueueObject* q = Queue(queue);
    if (!q) {
        DWarnInternal("Trying to observe invalid queue");
        return 1;
    }
    Locked l(q->mLock);
    if (std::find(q->mObservers.begin(), q->mObservers.end(), occ) != q->mObservers.end()) return 1;
    q->mObservers.push_back(occ);
    for (size_t i = 0; i < q->mEvents.size(); ++i)
        Occur(occ);
    return 0;
}

MgErr EventOracle::Unobserve(int32 queue, Occurrence occ) {
    QueueObject* q = Queue(queue);
    if (!q) {
        DWarnInternal("Trying to unobserve invalid queue");
        return 1;
    }
    Locked l(q->mLock);
    auto& o = q->mObservers;
    o.erase(std::remove(o.begin(), o.end(), occ), o.end());
    return 0;
}

bool EventOracle::IsEventRegistered(int32 tableIndex, int32 source, int32 type, int32 flags, int32 ref) {
    if (!gOracle.mInit) return false;
    RegGuard g;
    EventRegTable* t = Table(tableIndex);
    EventReg* r = t ? FindReg(*t, source, type, flags) : nullptr;
    if (!r) return false;
    if (ref == 0) return true;
    for (auto& h : r->handlers)
        if (h.ref == ref) return true;
    return false;
}

int32 EventOracle::DispatchEvent(RefCountedPtr* holder, int32 tableIndex, int32 afterQueue) {
    if (!gOracle.mInit) return 0;
    QXEvent* ev = RefCountedPointee(holder);
    struct Pending {
        QueueObject* queue;
        uInt32 generation;
        int32 ref;
        int32 tag;
        int32 cbArg1;
        int32 cbArg2;
        EventCallbackRef callback; // keeps the entry alive until used
    };
    std::vector<Pending> callbacks;
    int32 result = 0;
    {
        RegGuard g;
        EventRegTable* t = Table(tableIndex);
        if (!t || t->heap != ev->Heap() || t->ddo != ev->Ddo()) {
            DWarnInternal("Sanity Failure: Incorrect event dispatching");
            return 0;
        }
        EventReg* r = FindReg(*t, ev->Source(), ev->Type(), ev->Flags());
        if (!r) return 0;
        ev->SetViRefC(0);
        size_t start = 0;
        if (afterQueue != -1) {
            start = r->handlers.size();
            for (size_t i = 0; i < r->handlers.size(); ++i)
                if (r->handlers[i].queue == afterQueue) {
                    start = i + 1;
                    break;
                }
        }
        const bool filter = (uInt32(ev->Type()) & 0x80000000u) != 0;
        for (size_t i = start; i < r->handlers.size(); ++i) {
            EventHandler& h = r->handlers[i];
            if (!(ev->Heap() || ev->Ref() == 0 || h.ref == ev->Ref())) continue;
            QueueObject* q = gOracle.Queue(h.queue);
            if (!q) continue;
            if (!h.callback) {
                q->Post(holder, h.ref, h.tag, nullptr, 0, 0);
                result = 1;
                if (filter) break;
            } else {
                uInt32 gen;
                {
                    Locked l(gOracle.mQueuesLock);
                    gen = q->mGeneration;
                }
                callbacks.push_back({q, gen, h.ref, h.tag, h.cbArg1, h.cbArg2, h.callback});
            }
        }
    }
    // The producer's reference is the only one when nobody else can read
    // the record (I4).
    RefCountedPtr* forCallbacks = holder;
    if (!callbacks.empty() && holder->Refs() > 1) {
        QXEvent* copy = ev->Clone();
        forCallbacks = copy ? new (std::nothrow) RefCountedPtr(copy) : nullptr;
        if (!forCallbacks) {
            delete copy;
            DWarn("EventOracle::DispatchEvent: no memory for the callbacks' copy of the event");
            callbacks.clear();
        }
    }
    for (auto& p : callbacks) {
        bool live;
        {
            Locked l(gOracle.mQueuesLock);
            live = !p.queue->mFree && p.queue->mGeneration == p.generation;
        }
        // A queue destroyed (and perhaps reused) since the walk gets nothing.
        if (live) p.queue->Post(forCallbacks, p.ref, p.tag, p.callback, p.cbArg1, p.cbArg2);
    }
    if (forCallbacks && forCallbacks != holder) RefCountedRelease(forCallbacks);
    return result;
}

int32 EventOracle::HandlerCount(int32 source, int32 type, int32 flags) {
    RegGuard g;
    EventReg* r = mTables.empty() ? nullptr : FindReg(mTables[0], source, type, flags);
    return r ? int32(r->handlers.size()) : 0;
}

// ---- Life ------------------------------------------------------------------------------

MgErr EventOracleInit() {
    EventOracle& o = gOracle;
    if (o.mInit) return 0;
    bool ok = !ThMutexCreate(&o.mQueuesLock, "EventOracleQueues") &&
              !ThMutexCreate(&o.mRegistrationsLock, "EventOracleRegistrations");
    for (auto& m : o.mExtraLocks)
        ok = ok && !ThMutexCreate(&m, "EventOracleTable");
    if (!ok) {
        EventOracleUninit();
        return 2;
    }
    o.mQueues.reserve(10);
    o.mTables.reserve(10);
    o.mTables.clear();
    o.mTables.emplace_back();
    o.mInit = true;
    return 0;
}

MgErr EventOracleUninit() {
    EventOracle& o = gOracle;
    for (size_t i = 0; i < o.mQueues.size(); ++i)
        if (!o.mQueues[i]->mFree) o.DestroyQueueObject(int32(i), true);
    o.mInit = false;
    o.mTables.clear(); // handlers' callback entries go before their queues
    o.mQueues.clear();
    ThMutexDestroy(o.mQueuesLock);
    ThMutexDestroy(o.mRegistrationsLock);
    o.mQueuesLock = o.mRegistrationsLock = nullptr;
    for (auto& m : o.mExtraLocks) {
        ThMutexDestroy(m);
        m = nullptr;
    }
    return 0;
}

bool EventOracleReady() {
    return gOracle.mInit;
}

void QuitRequestProc() {
    QuitApplication(false, false);
}
