// The small services the component objects share: the component lock and
// its guard, kernel events, threads started through the engine's thread
// object, the queue-or-run operation of request lists, the trace, the
// registry of code-to-text tables and the pointer spy.
#pragma once

#include <cstdarg>

#include "commlibs/kqcom/kqcore/kqstr.h"
#include "kqcom/kqcom.h"

// ---- The component lock ----

// A lock that records its owner. Lock is not re-entrant: taking it twice on
// one thread is a programming error (asserted). Code that may already hold
// it nests through CKQMutexLock, which takes it only when the calling thread
// does not hold it.
struct KQMutexBlock;
class CKQMutex {
public:
    CKQMutex();
    virtual ~CKQMutex();
    CKQMutex(const CKQMutex&) = delete;
    CKQMutex& operator=(const CKQMutex&) = delete;

    void Lock();
    void Unlock();
    // For asserts and for the guard: the flag is set and the owner is the
    // calling thread.
    bool IsLockedByMe() const;

private:
    KQMutexBlock* mBlock;
};

class CKQMutexLock {
public:
    explicit CKQMutexLock(CKQMutex* mutex);
    ~CKQMutexLock();
    CKQMutexLock(const CKQMutexLock&) = delete;
    CKQMutexLock& operator=(const CKQMutexLock&) = delete;
    bool TookLock() const { return mTook; }

private:
    CKQMutex* mMutex;
    bool mTook;
};

// ---- Events and threads ----

// Kernel handles (events, threads).
using KQHandle = void*;

// An auto-reset event, not signalled; null when none can be made.
KQHandle KQEventCreate();
void KQEventSet(KQHandle event);
// True when the event was signalled within ms milliseconds (0: a poll).
bool KQEventWait(KQHandle event, uInt32 ms);
void KQHandleClose(KQHandle handle);
// Ends the calling thread with exit code 0.
[[noreturn]] void KQThreadExit();

using KQThreadProc = uInt32 (*)(void* arg);
using KQThreadNotifyFn = void (*)(void* arg);

// The engine's thread object (class 8): threads that also run the engine's
// occurrence handlers aimed at them.
struct IKQHostThread : IUnknown {
    virtual KQResult Start(KQThreadProc proc, void* arg, KQThreadNotifyFn notify, void* notifyArg) = 0;
    virtual KQResult StartWithoutNotify(KQThreadProc proc, void* arg) = 0;
    virtual KQResult Service() = 0;
    virtual KQResult GetThread(void** out) = 0;
    virtual KQResult End(void* thread) = 0;

protected:
    ~IKQHostThread() = default;
};

// Modes of KQCreateHostThread.
enum : int32 {
    kKQHostThreadPreferred = 0, // a kernel thread when the engine has none
    kKQHostThreadRequired = 1,  // the engine's thread or the failure
};

// Starts proc(arg) on a thread of the engine's thread object (made on first
// use and kept until KQHostThreadDetach or KQComUninit) with the notify
// function; when that fails
// and mode is not kKQHostThreadRequired, on a kernel thread whose id goes to
// *threadId (cleared first). S_OK, E_FAIL or the engine's failure.
KQResult KQCreateHostThread(KQThreadProc proc, void* arg, int32 mode, uInt32* threadId, KQThreadNotifyFn notify,
                            void* notifyArg);
// Forward to the thread object's Service and End; nothing without one.
void KQHostThreadService();
void KQHostThreadEnd(void* thread);
// Takes the thread object away with the reference the services held (the
// caller ends its threads and releases it); null when there is none. The
// next KQCreateHostThread makes a new one.
IKQHostThread* KQHostThreadDetach();

// ---- Request lists ----

// A request of a request list: its link follows the table pointer. The
// destructor is its destroy operation, Run its run operation.
class KQTLThreadQueueRequest {
public:
    KQTLThreadQueueRequest() = default;
    virtual ~KQTLThreadQueueRequest() = default;
    virtual void Run() = 0;
    KQTLThreadQueueRequest(const KQTLThreadQueueRequest&) = delete;
    KQTLThreadQueueRequest& operator=(const KQTLThreadQueueRequest&) = delete;

    KQTLThreadQueueRequest* mNext = nullptr;
    int32 mValue = 0;
};

// queued: appends request (made with new) at the tail of *head under the
// mutex (through a guard, so the caller may hold it) and signals event.
// Otherwise runs it at once and deletes it.
void KQRequestQueueAppend(KQTLThreadQueueRequest** head, CKQMutex* mutex, KQHandle event,
                          KQTLThreadQueueRequest* request, bool queued);

// ---- Trace ----

// The core's diagnostic trace. Silent unless the Boolean preference
// "KQComTrace" is on when KQComInit runs; then each text goes to the debug
// console. Callers are serialised.
void KQTrace(const char* format, ...);
// Texts traced so far (also while silent) and whether they are shown: for
// checks.
int32 KQTraceCount();
bool KQTraceIsOn();

// ---- Code-to-text tables ----

// A table's rows, ended by a row whose text is null.
struct KQErrorTextRow {
    int32 code;
    int32 code2;
    const char* text;
};
struct KQErrorTextNode {
    KQErrorTextNode* next;
    const KQErrorTextRow* table;
    int32 reserved;
};
// Links the node (static storage, owned by the caller's module, registered
// from its init function) at the head of the registry; a node already there
// stays where it is. Safe beside concurrent lookups.
void KQErrorTextRegister(KQErrorTextNode* node, const KQErrorTextRow* table, int32 reserved);
// The text of the first row whose code (second code) matches, searching the
// most recently registered table first; empty when none matches.
CKQStr KQErrorTextLookup(int32 code);
CKQStr KQErrorTextLookupSecond(int32 code2);

// ---- The pointer spy ----

// Lets a method learn that its object was destroyed while it called out:
//
//     KQTLPtrSpy spy(&mSpies);          // before the call-out
//     mClient->OnData(...);             // may destroy this
//     if (!spy.IsAlive()) return;       // this is gone: touch nothing
//
// The object's destructor begins with KQTLPtrSpyKill(&mSpies). Spies nest
// last in, first out; a spy list is touched only by the thread that holds
// its object's lock or owns the object.
class KQTLPtrSpy {
public:
    explicit KQTLPtrSpy(KQTLPtrSpy** list);
    ~KQTLPtrSpy();
    KQTLPtrSpy(const KQTLPtrSpy&) = delete;
    KQTLPtrSpy& operator=(const KQTLPtrSpy&) = delete;
    bool IsAlive() const { return mAlive; }

private:
    friend void KQTLPtrSpyKill(KQTLPtrSpy** list);
    bool mAlive;
    KQTLPtrSpy* mNext;
    KQTLPtrSpy** mList;
};
void KQTLPtrSpyKill(KQTLPtrSpy** list);
