// Inside the VI Server's references: what the files of the reference core
// share. vref.cpp keeps the module state, the per-VI lists, resolution and
// the settings; vrefholds.cpp the record pool, holds (counted and fast) and
// the marks of calls in progress; vrefstop.cpp the entries, the start and
// the stop, and the starts kept for calls that outlast a stop; vrefopen.cpp
// opening, the front doors, the release and the destroy; vrefcall.cpp call
// by reference (reservations, proxy callers, native calls). The locking and
// hold rules (H1-H6) are at the top of vref.cpp. Not for other modules: the
// rest of the VI Server shares vrefint.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "mgsource/memory/cookie.h"
#include "mgsource/threads/thlockfast.h"
#include "mgsource/threads/thread.h"
#include "platform/threads.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/vi/viobj.h"

namespace vrefcore {

// Flag word B and the word after it (VI object fields).
constexpr uInt32 kFlagBChanged = 0x400;
constexpr uInt32 kFlagB20000 = 0x20000;
constexpr uInt32 kFlagCPanelAttached = 0x1;
constexpr uInt32 kExecFlagsNoCall = 0x400800;

struct ModuleState {
    bool inited = false;
    MCCookieJar viJar = nullptr;
    MCCookieJar appJar = nullptr;
    ThMutex viRefMutex = nullptr; // gVIRefMutex
    ThMutex listLock = nullptr;
    bool thisAppEnabled = false;
    VIServerSettings settings = {false, false, false, false};
    ViAccessTable viAccess = nullptr;
    std::unordered_map<VIRec*, VIServerVIState>* perVI = nullptr;
    // The note a stop outlasted by a call keeps this start with, made by
    // the start (KeptJar).
    struct KeptJar* keptNote = nullptr;
};
extern ModuleState gState;
// A test's fault of an open's step (VIRefFailNextOpenStep) and of the note a
// start keeps itself with (VIServerFailNextKeptNote); the stop's bound.
extern int32 gFailStep;
extern bool gFailKeptNote;
extern std::atomic<int32> gStopWaitMs;
// The serial of the last jar made.
extern uInt32 gLastJarSerial;
// Set by the VI Server's stop once no call is under way, before it frees
// what the calls use; cleared by the start ("The stop").
extern bool gStopFreeing;
// Set by the VI Server's stop while it waits for the calls under way: the
// finish of a native call may still enter then ("The stop").
extern bool gStopAwaitsCalls;
// The native calls under way through the references of the jar: the sum of
// the native-call counts of the records whose cookie is live, so a call that
// began and did not finish, and not those of records destroyed meanwhile
// (their late finish finds no record). gVIRefMutex held; the stop waits
// until it is 0.
extern int32 gNativeCallsUnderWay;
// The generations the next start's jars go on from ("Refnums of one start
// and of another", vrefstop.cpp).
extern int32 gNextJarGeneration;
extern int32 gNextAppJarGeneration;

// A start that a call outlasted: its jar and its per-VI lists, which the
// work of that start still under way (a destroy begun before the stop)
// finishes on, under the jar's lock, its application-reference jar and its
// object-reference jar.
struct KeptJar {
    MCCookieJar jar;
    std::unordered_map<VIRec*, VIServerVIState>* perVI;
    // The next kept start: a start taken off the list keeps its link, so
    // that a walk of the list standing on it goes on to the rest.
    std::atomic<KeptJar*> next;
    MCCookieJar appJar = nullptr;
    KeptJar* retiredNext = nullptr; // the chain of starts taken off the list
    QXObjRefStart* objStart = nullptr;
};
// Pushed by the stop, in the round of the jar's lock that ends the jar's
// use (and under gKeptLock); read without a lock by work inside a call (a
// mark on its thread). A kept start retires once no native call counted on
// one of its records is left and nothing else can reach it: at the end of
// its last counted call (the late finish of a native call, the end of a
// proxy call), when no other thread is inside a call then, else at a later
// stop that finds no call under way on any thread (RetireKeptStarts). Its
// jar, lock and lists are freed then. Retiring needs gKeptLock, and so does
// the late finish of a native call, which carries no mark
// (EndKeptNativeCall), and the end of a converted fast hold that may find
// its start retired (EndConvertedHold).
extern std::atomic<KeptJar*> gKeptJars;
extern std::mutex gKeptLock;
// Kept starts taken off gKeptJars whose memory a call that read the list
// before may still use: freed by a later retirement that finds no call
// under way. gKeptLock.
extern KeptJar* gRetiredKept;

// Starts kept for calls that outlast a stop (vrefstop.cpp).
std::unordered_map<VIRec*, VIServerVIState>* KeptListsOf(MCCookieJar jar);
void EndKeptNativeCall(int32 refnum);
void RetireKeptStarts();
int32 KeptStartCount();
void RetireIdleKeptStartsAtCallEnd();
// MCNewCookieHeld of the VI jar for ref once a stop has kept a jar: a
// refnum live in a kept jar is passed over. The jar's lock held.
MCCookie NewCookiePassingKeptHeld(MCCookieJar jar, VIRef* ref);

bool FailAt(int32 step);
const uChar* VIName(const VIRec* vi);

// The VI whose state was asked last and that state (the map's entries stay
// where they are until erased): a loop opening and closing references of one
// VI asks the map once. Guarded by the list lock; forgotten when the entry
// goes.
// kNoStateVI: none (no VI's address, nor null, so that the one compare
// tells).
extern VIRec* const kNoStateVI;
extern VIRec* gLastStateVI;
extern VIServerVIState* gLastState;

// The per-VI state of a VI other than the one asked last.
VIServerVIState* StateOfLookUp(VIRec* vi, bool create);

// The per-VI state; created on first use. Call with the list lock held.
[[gnu::always_inline]] inline VIServerVIState* StateOf(VIRec* vi, bool create) {
    if (vi == gLastStateVI) return gLastState;
    return StateOfLookUp(vi, create);
}

// The VI's state goes. List lock held.
void EraseStateOf(VIRec* vi);
inline bool IsReferenceableType(int16 t) {
    return t == kVITypeVI || t == kVITypeLinked4 || t == kVITypeCustomControl || t == kVITypeLinked7;
}
inline bool IsReentrant(const VIRec* vi) {
    return vi->viFlags & kVIFlagReentrant;
}
uInt32 ExecState(const VIRec* vi);

// The VI objects' questions (how many references keep a VI, their disposal
// before it) are answered while the VI Server runs.
extern std::atomic<bool> gAnswersVIObjects;

// ThisApp: the local application object.
class ThisAppObject final : public AppRefObj {
public:
    MgErr OpenVIRefByName(ConstPStr name, const void* typeTD, uInt32 options, ConstPStr, VIRef** out, PStr,
                          AsyncRef**) override;
    MgErr OpenVIRefByPath(Path path, const void* typeTD, uInt32 options, ConstPStr, VIRef** out, PStr,
                          AsyncRef**) override;
    MgErr DestroyVIRef(VIRef* ref) override { return ThisApp_DestroyVIRef(ref); }
    void Nop(int32) override {}
    MgErr VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                       PStr errText, int32 classId, AsyncRef** pending) override {
        return gVIServerMemberSeams.Now().viAttrVector(ref, count, vec, options, err, failIndex, errText, classId,
                                                       pending);
    }
    MgErr AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText,
                        int32* failIndex) override {
        return gVIServerMemberSeams.Now().appAttrVector(count, vec, options, err, pending, errText, failIndex);
    }
    MgErr VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                     AsyncRef** pending) override {
        return gVIServerMemberSeams.Now().viDoMethod(ref, methodId, count, vec, errText, pending);
    }
    MgErr ReleaseApp() override { return kMgErrNone; }
    MgErr AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) override {
        return gVIServerMemberSeams.Now().appDoMethod(methodId, count, vec, errText, pending);
    }
    MgErr OpenObjRef(void*) override { return kVIRefErrNotSupported; }
    MgErr ReleaseObjRefUnlessOwned(void* objRef) override { return ThisApp_ReleaseObjRefUnlessOwned(objRef); }
    MgErr ReleaseObjRef(void* objRef) override { return ThisApp_ReleaseObjRef(objRef); }
    MgErr ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                        PStr errText, AsyncRef** pending) override {
        return ThisApp_ObjAttrVector(objRef, count, vec, options, err, failIndex, errText, pending);
    }
    MgErr ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                      AsyncRef** pending) override {
        return ThisApp_ObjDoMethod(objRef, methodId, count, vec, errText, pending);
    }
    MgErr TypeCastObjRef(void* objRef, const void* srcTD, const void* dstTD, uInt32 options, int32* out, PStr errText,
                         AsyncRef** pending) override {
        if (pending) *pending = nullptr;
        return ThisApp_TypeCastObjRef(objRef, srcTD, dstTD, options, out, errText);
    }
    MgErr NewVI(void*) override { return kVIRefErrNotSupported; }
    MgErr NewVIObject(void*) override { return kVIRefErrNotSupported; }
    void SetFlags(uInt32 flags) override { mFlags = flags; }
    uInt32 GetFlags() override { return mFlags; }

    const char* mName = "\x07ThisApp"; // short string
    uInt32 mZero = 0;
    uInt32 mFlags = 0;
};
extern ThisAppObject gThisApp;

inline bool IsRemote(uInt32 options, const AppRefObj* app) {
    return !(options & kVIRefOptLocal) && app == &gThisApp;
}

// The record's flags and count, read under gVIRefMutex.
struct RefSnapshot {
    uInt32 flags;
    int32 calls;
};

// The destroy message for refnum; jar: the start it was sent in, 0 for the
// one running (vrefopen.cpp).
MgErr DestroyMessage(int32 refnum, uInt32 jar);
void PostedDestroy(int32 refnum, int32 jar, int32, int32);
// Whether this thread is an engine thread other than the main thread (an
// execution thread). A thread the thread manager does not know, before it
// starts, is the main loop's.
inline bool OffTheMainThread() {
    return ThThreadSelf() && !ThIsMainThread();
}

// The record of a live refnum, null for any other value, without a report:
// one look-up in the jar where IsAVIRef and ResolveVIRef would make two.
// gVIRefMutex held. Every cookie of the VI jar is disposed under that lock
// (NewVIRef's undo, the destroy), so a slot found live stays live, with its
// record, for as long as the lock is held: one check of the cookie is enough
// where a reader without the lock must check again after its read (TryHold).
// slot: where the jar keeps the record's address (for the dispose of the
// cookie in the same round).
inline VIRef* LiveVIRef(int32 refnum, void** slot = nullptr) {
    void* record = refnum && gState.viJar ? MCLiveRecord(gState.viJar, MCCookie(refnum)) : nullptr;
    if (slot) *slot = record;
    return record ? __atomic_load_n(static_cast<VIRef**>(record), __ATOMIC_ACQUIRE) : nullptr;
}

// The lock of the start that made the record (gVIRefMutex while that start
// runs): a hold's end takes it, also when the hold outlasted its start's
// stop ("Refnums of one start and of another"). The lock of a jar the stop
// kept stays; one the stop freed no holder can want (the stop waited for
// every hold).
inline ThMutex StartLockOf(const VIRef* ref) {
    return ref->jar ? MCJarMutex(ref->jar) : gState.viRefMutex;
}
// Whether the start that made the record still uses its jar: false once its
// stop has ended the jar's use, which it does under the same lock. That
// lock held (StartLockOf).
inline bool OfJarInUse(const VIRef* ref) {
    return ref->jar && __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED) == ref->jar;
}

// What a release's round did of the destroy already: the cookie went and the
// list entry with it (found: the list held it; left, keepVI: as
// RemoveFromStateHeld).
struct Unlisted {
    bool found = false;
    int32 left = 0;
    bool keepVI = false;
};

// The destroy of a record marked dead under the lock of its start
// (gVIRefMutex while that start runs) by its caller, who passes one hold on
// it, or the record itself (owned: it was marked dead with no holder, so
// none can come); either ends once the cookie has gone (H1). unlisted: the
// caller dropped the cookie and the list entry in the round that marked it.
MgErr DestroyMarked(VIRef* ref, bool owned = false, const Unlisted* unlisted = nullptr);

// The hold word: holders in the low bits, the closing and dead marks, and
// the marks of fast holds allowed and of fast holds ended (H5).
constexpr uInt32 kHoldCount = kVIRefHoldCount;
constexpr uInt32 kHoldFast = kVIRefHoldFast;
constexpr uInt32 kHoldNoFast = kVIRefHoldNoFast;
constexpr uInt32 kHoldClosing = kVIRefHoldClosing;
constexpr uInt32 kHoldDead = kVIRefHoldDead;

inline uInt32 HoldsOf(const VIRef* ref) {
    return ref->holdWord.load(std::memory_order_acquire) & kHoldCount;
}

// The record pool (H4, vrefholds.cpp): the thread's list of free records,
// its refill and the arming of its owner.
extern __thread VIRef* tPoolHead;
void PushList(VIRef** head, VIRef* first, VIRef* last);
void ArmPoolOwner();
bool RefillPool();

// A record for a new reference: fields as init gives them, no holders and
// no marks.
[[gnu::always_inline]] inline VIRef* PoolTake(const VIRefFields& init) {
    if (!tPoolHead && !RefillPool()) return nullptr;
    VIRef* ref = tPoolHead;
    tPoolHead = ref->poolNext;
    ref->poolNext = nullptr;
    static_cast<VIRefFields&>(*ref) = init;
    // Published with the cookie (a release store in the jar); released here
    // too, for a holder of the record's earlier life whose hold passes this
    // word and then reads the cleared cookie (TryHold).
    ref->holdWord.store(0, std::memory_order_release);
    ref->holdHint.store(0, std::memory_order_relaxed);
    return ref;
}

// A record whose last holder has gone: it keeps its dead mark.
inline void PoolGive(VIRef* ref) {
    if (!tPoolHead) [[unlikely]]
        ArmPoolOwner();
    PushList(&tPoolHead, ref, ref);
}

// Holds (vrefholds.cpp).
void UnholdRef(VIRef* ref, bool mayDestroy);
bool MarkCall(VIRef* ref);
bool EnterCall(uintptr_t mark);
void NameMark(VIRef* ref);
VIRef* TryHold(int32 refnum, bool evenClosing);
VIRef* LiveVIRefEntered(int32 refnum);
void EndHold(VIRef* ref);

// VIRefHold(refnum, true) for the core's walks and look-ups, by calls: a
// hold that takes closing records too is never a fast one.
class ClosingHold {
public:
    explicit ClosingHold(int32 refnum) { Take(refnum); }
    ~ClosingHold() { End(); }
    ClosingHold(const ClosingHold&) = delete;
    ClosingHold& operator=(const ClosingHold&) = delete;
    VIRef* get() const { return mRef; }
    VIRef* operator->() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    [[gnu::noinline]] void Take(int32 refnum) { mRef = TryHold(refnum, true); }
    [[gnu::noinline]] void End() {
        if (mRef) EndHold(mRef);
    }
    VIRef* mRef = nullptr;
};

// Fast holds (H5, vrefholds.cpp).
using FastHoldSlot = VIRefHoldSlot; // vref.h

struct FastHoldSlots {
    std::mutex lock;
    FastHoldSlot* head = nullptr;
};

FastHoldSlots& HoldSlots();

[[gnu::always_inline]] inline bool FastHoldsWork() {
    static const bool works = pl::BarrierOnAllThreads();
    return works;
}

void TakeNewHoldSlot();

inline void TakeHoldSlot() {
    if (!gVIRefThreadHoldSlot) [[unlikely]]
        TakeNewHoldSlot();
}

void EndFastHolds(VIRef* ref);
bool JarAllocated(MCCookieJar jar);
void EndConvertedHold(FastHoldSlot* slot, VIRef* ref);
void EndFastHold(FastHoldSlot* slot, VIRef* ref);
VIRef* TryFastHold(int32 refnum);
void CountHold(VIRef* ref);
// The front doors take their holds by a call: the hold's steps in line
// (vref.h) would crowd out their own, which the compiler then leaves out of
// line.
VIRefHold FrontDoorHold(int32 refnum);

// Calls in progress (H6, vrefholds.cpp).

// The low bit of a mark that names a VI, not a VI reference's record.
constexpr uintptr_t kMarkNamesVI = 1;

// Puts a mark on this thread's stack of marks; false when the thread has
// no slot (no memory for one).
[[gnu::always_inline]] inline bool PushMark(uintptr_t mark) {
    TakeHoldSlot();
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    if (!slot) return false;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed);
    if (depth < kVIRefCallMarks) slot->calls[depth].store(mark, std::memory_order_relaxed);
    slot->callDepth.store(depth + 1, std::memory_order_release);
    return true;
}

// Ends the thread's innermost mark.
[[gnu::always_inline]] inline void UnmarkCall() {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed) - 1;
    if (depth < kVIRefCallMarks) slot->calls[depth].store(0, std::memory_order_release);
    slot->callDepth.store(depth, std::memory_order_release);
}

// Entries ("The stop", vrefstop.cpp).

inline bool ServerRunning() {
    return __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != 0;
}

// An outermost entry's look at the serial after its mark (barrierWorks:
// FastHoldsWork's answer, or false for a full fence of its own): false,
// with the mark taken off, once the stop has begun.
[[gnu::always_inline]] inline bool RunningAfterMark(bool barrierWorks) {
    if (barrierWorks)
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stop's barrier orders the two
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ServerRunning()) return true;
    UnmarkCall();
    return false;
}

bool EnterCallFirst(uintptr_t mark);

// FastHoldsWork's answer, read where an entry passed ServerRunning: the
// start sets it before it publishes its serial. Read false, an entry makes
// a full fence of its own, which orders as the barrier does.
extern bool gBarrierWorks;

// Marks an entry into the VI Server on this thread (mark as PushMark's);
// false, with no mark left, once the VI Server stops (or when the thread
// has no slot).
[[gnu::always_inline]] inline bool EnterCallInline(uintptr_t mark) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    if (!slot) [[unlikely]]
        return EnterCallFirst(mark);
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed);
    const bool outermost = depth == 0 && !slot->ref.load(std::memory_order_relaxed);
    if (outermost && !ServerRunning()) return false;
    // PushMark's steps on the slot at hand.
    if (depth < kVIRefCallMarks) slot->calls[depth].store(mark, std::memory_order_relaxed);
    slot->callDepth.store(depth + 1, std::memory_order_release);
    return !outermost || RunningAfterMark(__atomic_load_n(&gBarrierWorks, __ATOMIC_RELAXED));
}

bool EnterFinishWhileStopping();

// The jar in use when the thread's outermost entry of this kind entered,
// and the depth of those entries: the rest of an entry, its nested entries
// too, belongs to the start it entered.
extern __thread MCCookieJar tEntryJar;
extern __thread int32 tEntryDepth;

// An entry of the core that looks in the jars, the lists or their lock
// without holding a reference, for its length: false once the VI Server
// stops, and the entry answers as it does while it is stopped.
class ServerCall {
public:
    // kOnEntry: the caller's mark, made by an entry of its own and on for
    // the whole length of this one, is the entry (no mark of its own).
    enum Entry { kEnter, kOnEntry };
    [[gnu::always_inline]] explicit ServerCall(Entry entry = kEnter)
        : mOn(entry == kOnEntry || EnterCallInline(0)), mMarked(entry == kEnter) {
        if (!mOn) return;
        const int32 depth = tEntryDepth;
        tEntryDepth = depth + 1;
        if (depth == 0)
            tEntryJar = mJar = __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED);
        else
            mJar = tEntryJar;
    }
    [[gnu::always_inline]] ~ServerCall() {
        if (!mOn) return;
        --tEntryDepth;
        if (mMarked) UnmarkCall();
    }
    ServerCall(const ServerCall&) = delete;
    ServerCall& operator=(const ServerCall&) = delete;
    explicit operator bool() const { return mOn; }
    // Whether the entry made a mark of its own.
    bool Marked() const { return mMarked; }
    // Read under Lock(): whether the jar in use is still the one the entry
    // found, so that the jar and the lists are the entered start's. False
    // once the stop of that start, outlasted by the entry, has ended the
    // jar's use: the entry then answers as for a released reference, or as
    // the stopped VI Server does. The jar of the entered start is not freed
    // while the entry is under way (the stop waits for it, or keeps it).
    bool SameStart() const { return __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED) == mJar; }
    // The lock of the entered start (gVIRefMutex, the list lock, while it
    // runs): never a later start's.
    ThMutex Lock() const { return mJar ? MCJarMutex(mJar) : gState.viRefMutex; }
    // The jar of the entered start (null when it had none).
    MCCookieJar Jar() const { return mJar; }

private:
    bool mOn;
    bool mMarked;
    MCCookieJar mJar = nullptr;
};

// The address of the thread's own mutex token (&tThMutexSelf), set by the
// thread that starts the VI Server, whom the jar's lock favours; 1 (no
// token's address, nor null) on every other thread.
extern __thread uintptr_t tJarLockSelf;

// A round of the jar's lock on the hot paths (an open's listing, a
// release's look-up): as ThMutexFastLock, and the round remembers that the
// favoured thread took it through the bias, so that its end goes straight
// to the biased exit without asking again.
class JarRound {
public:
    [[gnu::always_inline]] explicit JarRound(ThMutex m) : mMutex(m) {
#ifdef NDEBUG
        // The token read in one step: a thread other than the one that
        // started the VI Server asks ThMutexEnter, which tells the same.
        if (m && reinterpret_cast<uintptr_t>(m->favoured) == tJarLockSelf && ThMutexEnterBiased(m)) {
            mBiased = true;
            return;
        }
#endif
        ThMutexEnter(m);
    }
    [[gnu::always_inline]] ~JarRound() {
        if (mBiased)
            ThMutexLeaveBiased(mMutex);
        else
            ThMutexLeave(mMutex);
    }
    JarRound(const JarRound&) = delete;
    JarRound& operator=(const JarRound&) = delete;

private:
    ThMutex mMutex;
    bool mBiased = false;
};

// The entry of a native call's finish, for its length: as ServerCall while
// the VI Server runs, and also while its stop waits for the calls under way.
class FinishCall {
public:
    FinishCall() : mOn(EnterCall(0)), mRunning(mOn && ServerRunning()) {
        if (!mOn) mOn = EnterFinishWhileStopping();
    }
    ~FinishCall() {
        if (mOn) UnmarkCall();
    }
    FinishCall(const FinishCall&) = delete;
    FinishCall& operator=(const FinishCall&) = delete;
    explicit operator bool() const { return mOn; }
    // Entered while the VI Server runs, not while it stops (an entry nested
    // in a call under way enters unchecked).
    bool Running() const { return mRunning; }

private:
    bool mOn;
    bool mRunning;
};

// A mark of a destroy (or of a call) for the length of a scope; Set names
// the record once it is known.
class CallMark {
public:
    CallMark() = default;
    explicit CallMark(VIRef* ref) { Set(ref); }
    ~CallMark() {
        if (mOn) UnmarkCall();
    }
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;
    void Set(VIRef* ref) {
        if (!mOn) mOn = MarkCall(ref);
    }

private:
    bool mOn = false;
};

// An open of a VI in memory, from before its look-up of the VI by name to
// the listing of its reference, carries a mark that names no VI. A VI's
// disposal takes the VI off the VI list and then waits for the opens under
// way on other threads (AwaitOpensOnOtherThreads) before it takes the VI's
// references: an open that found the VI has listed its reference by then,
// and one that looks later does not find it. The seq_cst fences on both
// sides order the mark with the look-up, and the VI's leaving the list with
// the disposal's reading of the marks.
constexpr uintptr_t kMarkOpening = 2;

class OpeningMark {
public:
    [[gnu::always_inline]] OpeningMark() {
        mOn = EnterCallInline(kMarkOpening);
        if (mOn) mDepth = gVIRefThreadHoldSlot->callDepth.load(std::memory_order_relaxed) - 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (mOn) mStart = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    }
    [[gnu::always_inline]] ~OpeningMark() { End(); }
    OpeningMark(const OpeningMark&) = delete;
    OpeningMark& operator=(const OpeningMark&) = delete;
    explicit operator bool() const { return mOn; }
    // What an open answers without its mark: no memory for the thread's
    // slot, else the VI Server's stop.
    static MgErr Refusal() { return gVIRefThreadHoldSlot ? kVIRefErrBadAppRef : kMgErrMemFull; }
    // The start the open began in (its jar serial), kept when the mark
    // ends: the open lists its reference in that start or fails as the
    // stopped VI Server does (kVIRefErrBadAppRef), never in a later one.
    uInt32 Start() const { return mStart; }
    // The mark goes; under the mark of an entry the open made since (its
    // reference's steps, GetVIRefWith), it names nothing from here on, and
    // goes when the open's mark is the innermost again (the destructor).
    // Whether the mark is on and the thread's innermost: an entry made now
    // may stand on it (ServerCall::kOnEntry), Settle then ending its part.
    bool Entered() const {
        return mOn && gVIRefThreadHoldSlot->callDepth.load(std::memory_order_relaxed) == mDepth + 1;
    }
    // The open's part ends, the mark staying as the entry's that stands on
    // it: it names nothing from here on, and goes with the open.
    [[gnu::always_inline]] void Settle() {
        if (mOn && mDepth < kVIRefCallMarks) gVIRefThreadHoldSlot->calls[mDepth].store(0, std::memory_order_release);
    }
    [[gnu::always_inline]] void End() {
        if (!mOn) return;
        FastHoldSlot* slot = gVIRefThreadHoldSlot;
        if (slot->callDepth.load(std::memory_order_relaxed) == mDepth + 1) {
            UnmarkCall();
            mOn = false;
        } else if (mDepth < kVIRefCallMarks) {
            slot->calls[mDepth].store(0, std::memory_order_release);
        }
    }

private:
    bool mOn = false;
    int32 mDepth = 0; // the mark's place on the thread's stack of marks
    uInt32 mStart = 0;
};

// The waits on other threads' calls (vrefholds.cpp).
void AwaitOpensOnOtherThreads();
bool AwaitOtherThreadsOnVI(const VIRec* vi, bool mayGiveWay = false);
void RefuseNewHolds(int32 refnum);
void MarkDeadAndHold(VIRef* ref);
bool DropDeadHold(VIRef* ref);
bool ReleaseDue(const VIRef* ref);

bool ReadBoolToken(int32 token);

// Removes a cookie (of a record with flags refFlags) from the VI's list and
// clears the this-VI reference when it is that one; false when the list did
// not hold it. *left is the count VIRefListCount would give just after;
// *keepVI: the last reference went and the VI stays as it is (a reference
// that found the VI in memory went last, and no other release left the VI's
// close to it).
// st: the VI's state in the lists of the reference's start (null: none).
[[gnu::always_inline]] inline bool RemoveFromStateHeld(VIServerVIState* st, int32 cookie, uInt32 refFlags, int32* left,
                                                       bool* keepVI) {
    *left = 0;
    *keepVI = false;
    if (!st) return false;
    if (st->thisVIRef == cookie) st->thisVIRef = 0;
    // From the end: the reference opened last is usually the one closed.
    bool found = !st->refs.empty() && st->refs.back() == cookie;
    if (found) {
        st->refs.pop_back();
    } else {
        auto rit = std::find(st->refs.rbegin(), st->refs.rend(), cookie);
        found = rit != st->refs.rend();
        if (found) st->refs.erase(std::next(rit).base());
    }
    *left = int32(st->refs.size()) - (st->thisVIRef ? 1 : 0);
    const bool leaving = found && (refFlags & kVIRefFlagLeavesVI);
    if (leaving && st->leavingRefs > 0) --st->leavingRefs;
    if (*left > 0) {
        // Only references that found the VI in memory hold it now: this
        // release's close waits for them.
        if (found && !leaving && *left <= st->leavingRefs) st->closeOwed = true;
    } else {
        *keepVI = leaving && !st->closeOwed;
        st->closeOwed = false;
    }
    return found;
}

// The same in the running start's lists.
[[gnu::always_inline]] inline bool RemoveFromVIListHeld(VIRec* vi, int32 cookie, uInt32 refFlags, int32* left,
                                                        bool* keepVI) {
    QX_ASSERT_HELD(gState.listLock);
    return RemoveFromStateHeld(StateOf(vi, false), cookie, refFlags, left, keepVI);
}

VIServerVIState* StateOfStartHeld(MCCookieJar jar, VIRec* vi, bool* running);
int32 ListSnapshotOfStart(MCCookieJar jar, VIRec* vi, int32* out, int32 max, bool* running);
int32 ListCountOfStart(MCCookieJar jar, VIRec* vi, bool* running);

// The local application while the VI Server runs; null while it is stopped.
inline AppRefObj* ThisAppWhileEnabled() {
    return gState.thisAppEnabled ? &gThisApp : nullptr;
}

} // namespace vrefcore
