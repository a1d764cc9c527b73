// The event oracle: the one object through which events reach the event
// structures and callback VIs of running VIs. It owns the event queues (one
// per event structure or dynamic registration) and the registrations that say
// which queue wants which event. See eventoracle.cpp for the lock order.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "mgsource/threads/thread.h"
#include "qxapi/occur.h"
#include "qxsource/exec/eventrec.h"
#include "qxtypes.h"

// Deepest nesting of callback VIs for one queue.
constexpr int32 kEventCallbackDepthMax = 20;

// How a callback VI is prepared and run (eventcb.cpp): the entry-point
// records of calls from outside (create, dispose, reserve a clone, release
// it) and the run of one clone with the event (filling its connector pane,
// running it to completion on this thread, copying a filter output back).
// Until EventInstallCallbackVIs(true), and after (false), create and
// reserve answer 53 (calling VIs from outside is not available) and dispose
// does nothing; run and release take a clone that reserve gave.
struct EventCallbackCall {
    int32 cbArg1;
    int32 cbArg2; // address of the registration's user parameter
    QXEvent* event;
    int32 ref; // the queued ref
};
MgErr EventCallbackCreate(void* callbackVI, void** entryOut);
void EventCallbackDispose(void* entry);
MgErr EventCallbackReserve(void* entry, void** cloneOut);
void EventCallbackRelease(void* entry, void* clone);
MgErr EventCallbackRun(void* clone, const EventCallbackCall& call);
// Switches the callback calls above on (true) or off (false). The
// application calls it when it starts and ends the oracle.
void EventInstallCallbackVIs(bool install);
// Callback VIs running on the user-interface thread right now.
int32 EventCallbackUINesting();

// The entry-point record of a registration's callback VI, shared by the
// handler and by a dispatch that is about to run it, so that an Unregister
// meanwhile does not free it under the dispatch.
struct EventCallbackEntry {
    void* entry = nullptr;
    class QueueObject* queue = nullptr;
    ~EventCallbackEntry();
};
using EventCallbackRef = std::shared_ptr<EventCallbackEntry>;

struct QueuedEvent {
    int32 ref;
    RefCountedPtr* event;
    int32 tag;
};

class QueueObject {
public:
    QueueObject();
    ~QueueObject();
    bool Ok() const { return mLock && mCallbackLock; }
    int32 Post(RefCountedPtr* holder, int32 ref, int32 tag, const EventCallbackRef& callback, int32 cbArg1,
               int32 cbArg2);
    int32 PeekInfo(int32* sourceOut, int32* flagsOut, uInt32* timeOut, int32* refOut);
    QXEventHeader* TakeEvent();
    // The front event's record (null when none); for the event-structure code.
    QXEvent* FrontRecord(int32* refOut);
    int32 DecrementHandlers(void* heap, int32 count);
    void FlushEvents(void* heap, bool force);
    // *taken: whether the front event was taken (false when the call was
    // refused before: nesting too deep, no clone).
    int32 CallEventCallbackVI(const EventCallbackRef& callback, int32 cbArg1, int32 cbArg2, bool* taken = nullptr);
    int32 Count();
    int32 NumHandlers();

    ThMutex mLock = nullptr;
    int32 mNumHandlers = 0;
    std::deque<QueuedEvent> mEvents;
    std::vector<Occurrence> mObservers;
    bool mFree = true;
    ThMutex mCallbackLock = nullptr;
    int32 mOwner = 0;
    int32 mCallbackDepth = 0;
    uInt32 mGeneration = 0; // raised each time the slot is taken
};

struct EventHandler {
    int32 queue;
    int32 ref;
    int32 tag;
    int32 cbArg1;
    int32 cbArg2;
    EventCallbackRef callback;
};
struct EventReg {
    int32 source;
    int32 type;
    int32 flags;
    std::vector<EventHandler> handlers;
};
struct EventRegTable {
    void* heap = nullptr;
    void* ddo = nullptr;
    int32 annex = 0;
    std::vector<EventReg> registrations;
};

class EventOracle {
public:
    MgErr CreateQueueObject(int32* idOut, Occurrence occ, int32 owner);
    MgErr DestroyQueueObject(int32 id, bool force);
    MgErr Register(int32 queue, int32 source, int32 type, int32 flags, int32 tag, void* heap, void* ddo, int32 ref,
                   void* callbackVI, int32 cbArg1, int32 cbArg2);
    MgErr Unregister(int32 queue, int32 source, int32 type, int32 flags, void* heap, void* ddo, int32 ref);
    MgErr Observe(int32 queue, Occurrence occ);
    MgErr Unobserve(int32 queue, Occurrence occ);
    static bool IsEventRegistered(int32 tableIndex, int32 source, int32 type, int32 flags, int32 ref);
    static int32 DispatchEvent(RefCountedPtr* holder, int32 tableIndex, int32 afterQueue);

    // The live queue with this id, or null for a negative, free or
    // out-of-range id. Queue objects never move and live until uninit.
    QueueObject* Queue(int32 id);
    int32 QueueCount();
    // The registration lock held by this thread for a whole walk of nested
    // Register/Unregister calls (only this thread skips taking it again).
    void LockRegistrations();
    void UnlockRegistrations();
    bool RegistrationsHeldByMe() const;
    // Handlers in table 0 for (source, type, flags) (for checks).
    int32 HandlerCount(int32 source, int32 type, int32 flags);

    ThMutex mQueuesLock = nullptr;
    ThMutex mRegistrationsLock = nullptr;
    std::vector<std::unique_ptr<QueueObject>> mQueues;
    std::vector<EventRegTable> mTables;
    ThMutex mExtraLocks[5] = {};
    bool mInit = false;
};

EventOracle& TheEventOracle();

MgErr EventOracleInit();
MgErr EventOracleUninit();
bool EventOracleReady();

// Posted to the main thread by the application's quit-request handlers: runs
// the application's quit sequence.
void QuitRequestProc();
