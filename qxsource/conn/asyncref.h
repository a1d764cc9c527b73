// Asynchronous references of the VI Server: operations that answer 55
// (pending) and complete later. The base AsyncRef, MethAsyncRef, the run
// method's ThisAppVIMethAsyncRef, the call by reference's
// ProxyCallerAsyncRef and the panel property request's PropAsyncRef; the
// owners' pending lists and the run method's completions.
#pragma once

#include <atomic>
#include <mutex>

#include "qxsource/conn/vref.h"
#include "qxtypes.h"

using AsyncRefCallback = void (*)(AsyncRef* ref, uInt32 uDat);

class AsyncRef {
public:
    explicit AsyncRef(AppRefObj* owner);
    virtual ~AsyncRef() = default;                                        // 0
    virtual void UserCancel() = 0;                                        // 1
    virtual void Finish(MgErr code, ConstPStr errText, void* source) = 0; // 2
    virtual const char* ClassName() const = 0;                            // 3
    virtual void Dump(const char* prefix) const;                          // 4
    // The completion callback of the kinds that have one.
    virtual void SetCallback(AsyncRefCallback) {}

    AsyncRef* next = nullptr;
    AppRefObj* apro = nullptr;
    uInt32 uDat = 0;
    MgErr err = 0;
    PStr eStr = nullptr;
    uInt32 startTime = 0;
    // Holders: the operation itself, plus a canceller while it cancels; the
    // last AsyncRefRelease deletes (asyncref.cpp).
    std::atomic<int32> holds{1};
    // Set while the waiter of the operation holds one of the holds.
    std::atomic<bool> waiterHold{false};
    // Set by whoever ends the operation (its completion, or the start that
    // failed): the operation's own hold is released exactly once.
    std::atomic<bool> completed{false};
    // Whether the reference is on its owner's pending list. Linking and
    // unlinking set it under attachLock, and an attach reads it under the
    // same lock: the attach never needs the owner, which a completion may
    // free (a failed open closes its application object).
    std::mutex attachLock;
    bool listed = false;
    // What the waiter gave (its callback, the variables its result goes to)
    // is read and the callback called by the completion (the main thread, or
    // the thread that ends a run) under callLock, and a cancel (compiled code
    // on an execution thread) takes it back under the same lock: once the
    // cancel has returned, no completion is inside the callback or calls it,
    // or writes a result, later, so the waiter may let go of what uDat and
    // its variables name. A cancel holds the lock for its clear only, never
    // while it aborts the operation (whose completion may run at once, on
    // the cancelling thread or on one the abort waits for); a completion may
    // take other locks under it, and takes it again when nested.
    std::recursive_mutex callLock;
    bool cancelled = false; // under callLock: the waiter has given up

protected:
    // Calls cb with uDat when it is set.
    void CallBack(const AsyncRefCallback& cb);
    // callLock for a cancel, after a completion under way has returned; marks
    // the operation cancelled. The kind clears what the waiter gave under it.
    std::unique_lock<std::recursive_mutex> HoldForCancel();
    // A cancel that takes back cb alone.
    void TakeBackCallback(AsyncRefCallback& cb);
};
// The cancels that waited for a callback under way, counted from the start
// (wrapping): a measure for tests.
uInt32 AsyncRefCancelWaits();

class MethAsyncRef : public AsyncRef {
public:
    MethAsyncRef(AppRefObj* owner, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec);
    void Dump(const char* prefix) const override;
    void SetCallback(AsyncRefCallback cb) override { cbak = cb; }

    AsyncRefCallback cbak = nullptr;
    int32 clas = 0;
    int32 msel = 0;
    int32 nPar = 0;
    QXAttrEntry* pVec = nullptr;
};

class ThisAppVIMethAsyncRef : public MethAsyncRef {
public:
    // jar: the serial of the VI Server's start vRef is of.
    ThisAppVIMethAsyncRef(int32 vRef, int32 count, QXAttrEntry* vec, uInt32 jar = 0);
    void UserCancel() override;
    void Finish(MgErr code, ConstPStr errText, void* source) override;
    const char* ClassName() const override { return "ThisAppVIMethAsyncRef"; }
    void Dump(const char* prefix) const override;
    // Marks the reference for release at the end of the run.
    void RemoveMainVIRefReleaseCleanupProc();

    int32 vRef = 0;
    int32 m_disposeVIRef = 0;
    // The start of the VI Server vRef is of (gVIRefJarSerial when the run
    // began): the completions of a run that outlasts that start find no
    // record of another start, whatever vRef names there (vref.h,
    // ResolveVIRefOf). 0: none.
    uInt32 jar = 0;
};

// The stage of a call by reference through a proxy caller: idle, running,
// or ended (finished or aborted; 3 ends a call as 2 does). StartCall with
// kPxCallIdle puts the caller's parameters back after an ended call.
enum PxCallStage : int32 {
    kPxCallIdle = 0,
    kPxCallRunning = 1,
    kPxCallFinished = 2,
    kPxCallEnded = 3,
    kPxCallAborted = 4,
};

class ProxyCallerAsyncRef : public AsyncRef {
public:
    // jar: the serial of the VI Server's start the reference is of.
    ProxyCallerAsyncRef(AppRefObj* owner, int32 vRef, uInt32 jar, UHandle pxDS);
    ~ProxyCallerAsyncRef() override;
    void UserCancel() override;
    void Finish(MgErr code, ConstPStr errText, void* source) override;
    const char* ClassName() const override { return "ProxyCallerAsyncRef"; }
    void Dump(const char* prefix) const override;
    MgErr StartCall(PxCallStage stage, MgErr code, PStr errText);
    void SetCallback(AsyncRefCallback cb) override { cbak = cb; }

    int32 vRef = 0;
    // The start of the VI Server vRef is of (gVIRefJarSerial): in another
    // start the caller finds no record, whatever the refnum names there.
    uInt32 jar = 0;
    AsyncRefCallback cbak = nullptr;
    void* pTab = nullptr;
    uChar* virg = nullptr;
    int32 virgSize = 0;
    // Written on the execution thread that runs the call, read by the
    // servers' threads.
    std::atomic<int32> stag{kPxCallIdle}; // PxCallStage
    // The call in progress counts as a native call of the reference.
    bool counted = false;
    // The data space the call under way runs in, and the next call under
    // way (ProxyCallEndedIn finds the call by its data space).
    UHandle runDS = nullptr;
    ProxyCallerAsyncRef* nextUnderWay = nullptr;
};

// The end of the proxy call under way in the data space pxDS, from the end
// of its run: stage 4 when aborted, else 2, then back to 0. The call is
// found by the data space noted at its start, whatever start of the VI
// Server it was made in: once that start has stopped no look-up finds its
// reference any more, yet the call must still end, answer its waiter and
// leave the count. False when no call is under way there.
bool ProxyCallEndedIn(UHandle pxDS, bool aborted);
// The cancel of the proxy call under way in the data space pxDS, found as
// its end finds it (whatever start of the VI Server it was made in): its
// run is reset. False when no call is under way there.
bool ProxyCallCancelIn(UHandle pxDS);

// A panel object's property vector forwarded to the peer that shows the
// panel. Finish(0, text, conn): conn is the ProtocolConnection whose
// current message carries the answer; its values are read into the vector
// (get entries) and the peer's object references in them become local ones
// (connvisit.h). A read failure is the result (1: wrong count, 42: an entry
// that does not match).
class PropAsyncRef : public AsyncRef {
public:
    PropAsyncRef(AppRefObj* owner, int32 classId, int32 count, QXAttrEntry* vec, void* panelObject);
    void UserCancel() override;
    void Finish(MgErr code, ConstPStr errText, void* source) override;
    const char* ClassName() const override { return "PropAsyncRef"; }
    void Dump(const char* prefix) const override;
    void SetCallback(AsyncRefCallback cb) override { cbak = cb; }

    AsyncRefCallback cbak = nullptr;
    int32 classId = 0;
    int32 erri = 0;
    MgErr ierr = 0;
    int32 nEnt = 0;
    QXAttrEntry* pVec = nullptr;
    void* panelObject = nullptr;
    // The VI of the panel; owns the local references an answer brings.
    VIRec* ownerVI = nullptr;
};

// The owner's list: each call takes the owner's list lock alone, never
// across a callback.
void LinkAsyncRef(AppRefObj* app, AsyncRef* ref);
MgErr UnlinkAsyncRef(AppRefObj* app, AsyncRef* ref);
// Unlinks every pending reference of the owner at once and hands them over
// as a chain through next (the caller completes each, reading next first);
// a reference linked afterwards is not part of it.
AsyncRef* UnlinkAllAsyncRefs(AppRefObj* app);
bool AsyncRefIsLinked(AppRefObj* app, AsyncRef* ref);
// Attaches the waiter's callback and user data while the reference is still
// pending; false when it has already completed (err and eStr are final: a
// completion that runs on another thread puts them in place before it
// unlinks).
// The caller holds the reference (the waiter's hold that came with 55), so
// a completion racing the attach cannot free it meanwhile.
bool AsyncRefAttach(AsyncRef* ref, AsyncRefCallback cbak, uInt32 uDat);
// Gives the waiter of a reference about to be handed out with 55 a hold of
// its own; the waiter drops it with AsyncRefDropWaiter. Called before the
// reference is linked, so before anything can complete it.
void AsyncRefHoldForWaiter(AsyncRef* ref);
// Drops one hold; the last deletes.
void AsyncRefRelease(AsyncRef* ref);
// The waiter of a run (55 from the run method) holds the reference too and
// drops its hold here once it no longer needs it (KillQXObjAsyncRef drops it
// for a waiter that abandons the operation). A second drop does nothing.
void AsyncRefDropWaiter(AsyncRef* ref);
int32 AsyncRefListCount(AppRefObj* app);

// The run method (1003) of ThisApp: wait for the end and/or release the
// reference at the end; 55 with *pending when waiting (the caller then holds
// *pending: AsyncRefAttach to be called back, AsyncRefRelease when done).
MgErr ThisAppRunVI(VIRef* ref, bool wait, bool release, AsyncRef** pending);
// The abort method (1004).
MgErr ThisAppAbortVI(VIRef* ref);
// The release at the end of a run, of refnum in the start jar (ReleaseVIRefOf).
void AutoReleaseVIRef(int32 refnum, uInt32 jar);

extern "C" {
MgErr KillQXObjAsyncRef(AsyncRef* ref) noexcept; // 629
}
