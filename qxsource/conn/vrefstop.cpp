// The VI Server's start and stop: the entries that look in the jars and the
// lists (and fail once the stop has begun), the stop's waits for the calls
// under way on other threads, and the starts a stop keeps for calls that
// outlast it, until they retire. The rules are at the top of vref.cpp.
#include "qxsource/conn/vref.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxsource/conn/vrefcore.h"

using namespace vrefcore;

namespace vrefcore {

// ---- Kept starts ----

// The serial of the last jar made.
uInt32 gLastJarSerial = 0;
// Set by the VI Server's stop once no call is under way, before it frees
// what the calls use; cleared by the start ("The stop").
bool gStopFreeing = false;
// Set by the VI Server's stop while it waits for the calls under way: the
// finish of a native call may still enter then ("The stop").
bool gStopAwaitsCalls = false;
// The native calls under way through the references of the jar: the sum of
// the native-call counts of the records whose cookie is live, so a call that
// began and did not finish, and not those of records destroyed meanwhile
// (their late finish finds no record). gVIRefMutex held; the stop waits
// until it is 0.
int32 gNativeCallsUnderWay = 0;

// Refnums of one start and of another. A refnum of an earlier start may
// still come late (the finish of a native call, a destroy posted, a proxy
// caller's start, the completions of a run through a reference); it must
// find no record of a later start, which another client holds. The jar makes
// its refnums of a slot and a generation that each refnum made takes in
// turn; so the generations of a start's jar go on from where those of the
// jar before it stopped (gNextJarGeneration), and a refnum comes again no
// sooner after a restart than it would have in one start (after the
// generations have gone round). The jar of a stop that a call outlasted is
// kept with its records (gKeptJars): no later start hands out a refnum live
// in it, which the calls still under way may name. What the late work
// carries besides its refnum (a posted destroy, a proxy caller, a run's
// completions and the release they post) names its start by the jar serial
// and finds nothing in another (ResolveVIRefOf and its kin).
// A hold that outlasted the stop names its record, which names the jar it
// was made in (VIRef::jar): its end takes that jar's lock, never a later
// start's, and sends no destroy once that start no longer uses the jar
// (OfJarInUse): the release asked stays undone, as the stop leaves the
// jar's other records, and nothing of a later start's lists is touched.
// A destroy begun before the stop ends the same way: on the record's jar,
// its lock and the lists kept with it (KeptJar), leaving the VI's marks and
// its close to the start that runs (DestroyMarked). An entry of the core
// that outlasted the stop finds nothing of a later start (ServerCall's
// SameStart, under the lock it looks in the jar with).
int32 gNextJarGeneration = 0; // 0 before the first stop
// The same for the application references' jar: a client may keep an
// application refnum over a restart.
int32 gNextAppJarGeneration = 0;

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
std::atomic<KeptJar*> gKeptJars{nullptr};
std::mutex gKeptLock;
// Kept starts taken off gKeptJars whose memory a call that read the list
// before may still use: freed by a later retirement that finds no call
// under way. gKeptLock.
KeptJar* gRetiredKept = nullptr;

// The per-VI lists a stop kept with jar; null when none were kept.
std::unordered_map<VIRec*, VIServerVIState>* KeptListsOf(MCCookieJar jar) {
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        if (k->jar == jar) return k->perVI;
    return nullptr;
}

bool KeptStartHasNativeCalls(const KeptJar* k);
void RetireIdleKeptStartsAtCallEnd();

// The late finish of a native call counted on a record of a kept start
// (begun before that start's stop, whose wait it outlasted): the count
// goes, and a start left with no counted call retires if nothing else can
// reach it (RetireIdleKeptStartsAtCallEnd). Nothing else is done: the stop
// left the record as it was, release asked or not. A refnum is live in one
// jar at most (NewCookiePassingKeptHeld).
void EndKeptNativeCall(int32 refnum) {
    if (!refnum) return;
    // A stop that is deciding whether to keep its jar notes it before it
    // lets such finishes by (gStopAwaitsCalls); its waits are bounded.
    for (int32 round = 0; __atomic_load_n(&gStopAwaitsCalls, __ATOMIC_ACQUIRE) && round < 20000; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gKeptJars.load(std::memory_order_acquire)) return;
    bool idle = false;
    {
        std::lock_guard<std::mutex> kept(gKeptLock);
        for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next) {
            {
                ThMutexFastLock hold(MCJarMutex(k->jar));
                void* record = MCLiveRecord(k->jar, MCCookie(refnum));
                VIRef* ref = record ? __atomic_load_n(static_cast<VIRef**>(record), __ATOMIC_ACQUIRE) : nullptr;
                if (!ref) continue;
                if (ref->nativeCalls > 0) --ref->nativeCalls;
            }
            idle = !KeptStartHasNativeCalls(k);
            break;
        }
    }
    if (idle) RetireIdleKeptStartsAtCallEnd();
}

// Whether a native call is still counted on a record of the kept start k.
// gKeptLock held.
bool KeptStartHasNativeCalls(const KeptJar* k) {
    UHandle list = nullptr;
    if (MCGetCookieList(k->jar, &list) != kMgErrNone || !list) return true; // unknown: kept on
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    bool calls = false;
    {
        ThMutexFastLock hold(MCJarMutex(k->jar));
        for (int32 i = 0; i < n && !calls; ++i) {
            MCCookie c = 0;
            std::memcpy(&c, *list + 4 + 4 * i, 4);
            void* record = MCLiveRecord(k->jar, c);
            const VIRef* ref = record ? __atomic_load_n(static_cast<VIRef**>(record), __ATOMIC_ACQUIRE) : nullptr;
            calls = ref && ref->nativeCalls > 0;
        }
    }
    AZDisposeHandle(list);
    return calls;
}

// Takes the kept starts without a counted native call off gKeptJars, each
// by the link to it (a walk of the list meanwhile goes on past it), and
// hands them over as a chain through retiredNext. gKeptLock held.
KeptJar* UnlistIdleKeptStarts() {
    KeptJar* idle = nullptr;
    std::atomic<KeptJar*>* link = &gKeptJars;
    for (KeptJar* k = link->load(std::memory_order_acquire); k; k = link->load(std::memory_order_acquire)) {
        if (KeptStartHasNativeCalls(k)) {
            link = &k->next;
            continue;
        }
        link->store(k->next.load(std::memory_order_acquire), std::memory_order_release);
        k->retiredNext = idle;
        idle = k;
    }
    return idle;
}

void FreeKeptStarts(KeptJar* chain) {
    while (KeptJar* k = chain) {
        chain = k->retiredNext;
        MCDisposeJar(k->jar);
        if (k->appJar) MCDisposeJar(k->appJar);
        ObjRefJarFree(k->objStart);
        delete k->perVI;
        delete k;
    }
}

// Frees the kept starts that nothing can use any more: called by a stop
// once no call is under way on any thread (no entry, hold or destroy of an
// earlier start either), so only the late finish of a native call may
// still name a kept start's refnum; a start with such a call stays. The
// records left open in a retired jar stay allocated, unreachable, as those
// of a jar its own stop freed.
void RetireKeptStarts() {
    KeptJar* retired = nullptr;
    {
        std::lock_guard<std::mutex> kept(gKeptLock);
        retired = std::exchange(gRetiredKept, nullptr);
        if (gKeptJars.load(std::memory_order_acquire)) {
            KeptJar* idle = UnlistIdleKeptStarts();
            while (KeptJar* k = idle) {
                idle = k->retiredNext;
                k->retiredNext = retired;
                retired = k;
            }
        }
    }
    FreeKeptStarts(retired);
}

// The kept starts that have not retired.
int32 KeptStartCount() {
    std::lock_guard<std::mutex> kept(gKeptLock);
    int32 n = 0;
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        ++n;
    return n;
}

bool LiveInKeptJar(MCCookie cookie) {
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        if (MCLiveRecord(k->jar, cookie)) return true;
    return false;
}

// MCNewCookieHeld of the VI jar for ref once a stop has kept a jar: a
// refnum live in a kept jar is passed over (disposed, and its slot taken
// again under the next generation; a slot is live under one generation in
// each jar, so this ends). The refnums passed over are made with no record,
// so that a reader without the lock finds none under them. The jar's lock
// held.
[[gnu::noinline]] MCCookie NewCookiePassingKeptHeld(MCCookieJar jar, VIRef* ref) {
    for (;;) {
        const MCCookie cookie = MCNewCookieHeld(jar, nullptr);
        if (!cookie) return 0;
        if (!LiveInKeptJar(cookie)) {
            __atomic_store_n(static_cast<VIRef**>(MCLiveRecord(jar, cookie)), ref, __ATOMIC_RELEASE);
            return cookie;
        }
        MCDisposeCookieHeld(jar, cookie, nullptr);
    }
}

// ---- The stop ----
//
// The VI Server's stop (VIServerInit) frees the jars, their lock and the
// per-VI lists once no other thread is inside a call through a reference.
// A call that began after the stop had looked at its thread's slot would
// use them as they go, so every entry that looks in them enters first
// (EnterCall): a mark in the thread's slot, then a read of the jar serial,
// which the stop clears before it waits. The two sides order their store
// and load as the fast holds do (H5), without a locked instruction on the
// entry's side: the stop has every thread pass a full barrier after it
// clears the serial (where the barrier does not work, each side makes a
// full fence of its own). Take an entry's barrier point P:
//  - its mark came before P: the stop's look at the slots after the
//    barrier sees it, and waits for the call;
//  - its mark came after P: so did its read of the serial, which shows 0,
//    and the entry fails as it does while the VI Server is stopped.
// A fast hold reads the serial after its slot's store for the same reason.
// An entry reads the serial before its mark too: after the barrier none
// leaves a mark, and the stop's wait is not kept by entries that fail.
// Only a thread's outermost entry is checked: one inside a call already
// under way (a destroy that a hold's end sends, the list a destroy reads)
// is one the stop waits for, and runs on as it would have.
//
// A fast hold that was turned into a counted one (H5) ends after its slot
// was cleared: the slot's note of it (converted) and then a mark stand for
// it, and the stop reads both under gVIRefMutex, which the note is set and
// cleared under. The end of a fast hold that found fast holds ended but its
// slot not noted marks itself after the slot was cleared, when the stop
// may have looked already: so once no call is under way the stop says it
// is about to free (gStopFreeing), passes the barrier again and waits
// again. Such an end that reads gStopFreeing set and finds no note in its
// slot leaves the lock alone (no hold to drop); one that reads it clear
// made its mark before the second barrier, and the second wait sees it.
// A note can meet gStopFreeing set only in the slot of the stop's own
// thread, which the waits leave out: a stop run inside a fast hold of its
// thread that another thread's release turned into a counted one. That
// stop keeps the jar, its lock and the lists (OwnHoldOutlastsStop), and the
// hold's end, whenever it comes, drops its note and its hold under that
// lock: no note outlives its hold, for a later stop to wait for.
//
// A native call (VIRefBeginNativeCall to VIRefFinishNativeCall, and a
// remote client's call through a proxy caller) carries no mark between its
// begin and its finish: the clone it runs makes calls of its own on the
// thread in between, and the finish of a remote client's call may come on
// another thread. The stop waits for them by their count
// (gNativeCallsUnderWay), read with the marks under gVIRefMutex and bounded
// as the marks' wait. A begin is an entry: one after the serial was cleared
// fails, one before it is waited for and has counted its call when its mark
// goes. The finish of a counted call enters although the serial shows the
// stop, while the stop waits (gStopAwaitsCalls) and has not said it is about
// to free (gStopFreeing): marked first, then reading both, ordered with the
// stop's second barrier as the end of a converted hold is. Such a finish
// sends no destroy: the stop leaves the jar's records behind, and a destroy
// posted now would run against the next start's jar, which may hand out the
// same refnum to another record.

// The thread's first entry (it has no slot yet): EnterCallInline's steps,
// with the slot taken on the way.
[[gnu::noinline]] bool EnterCallFirst(uintptr_t mark) {
    return ServerRunning() && PushMark(mark) && RunningAfterMark(FastHoldsWork());
}

// FastHoldsWork's answer, read where an entry passed ServerRunning: the
// start sets it before it publishes its serial. Read false, an entry makes
// a full fence of its own, which orders as the barrier does.
bool gBarrierWorks = false;

bool EnterCall(uintptr_t mark) {
    return EnterCallInline(mark);
}

// The entry of a native call's finish while the VI Server's stop waits for
// the calls under way ("The stop"); false, with no mark left, otherwise.
[[gnu::noinline]] bool EnterFinishWhileStopping() {
    if (!__atomic_load_n(&gStopAwaitsCalls, __ATOMIC_ACQUIRE) || !PushMark(0)) return false;
    if (FastHoldsWork())
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stop's barrier orders the two
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
    if (__atomic_load_n(&gStopAwaitsCalls, __ATOMIC_ACQUIRE) && !__atomic_load_n(&gStopFreeing, __ATOMIC_ACQUIRE))
        return true;
    UnmarkCall();
    return false;
}

// The jar in use when the thread's outermost entry of this kind entered,
// and the depth of those entries: the rest of an entry, its nested entries
// too, belongs to the start it entered.
__thread MCCookieJar tEntryJar = nullptr;
__thread int32 tEntryDepth = 0;

// The address of the thread's own mutex token (&tThMutexSelf), set by the
// thread that starts the VI Server, whom the jar's lock favours; 1 (no
// token's address, nor null) on every other thread.
__thread uintptr_t tJarLockSelf = 1;

// Whether a thread other than this one is inside a call through a
// reference (a hold, fast or counted, or one turned from fast to counted, a
// destroy, an open, a call through an object reference, an entry). Slots
// of threads that have ended are left out. gVIRefMutex held ("The stop").
// Native calls under way are counted apart (gNativeCallsUnderWay).
bool OtherThreadCalls() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
        if (slot == gVIRefThreadHoldSlot || !slot->owned) continue;
        if (slot->converted || slot->ref.load(std::memory_order_acquire) ||
            slot->callDepth.load(std::memory_order_acquire) > 0)
            return true;
    }
    return false;
}

// Whether this thread's slot notes a fast hold turned into a counted one:
// a hold this thread ends after the VI Server's stop (the stop runs inside
// it), under the lock of the hold's start. The waits leave this thread out.
bool OwnHoldOutlastsStop() {
    const FastHoldSlot* own = gVIRefThreadHoldSlot;
    if (!own) return false;
    ThMutexFastLock hold(gState.viRefMutex);
    return own->converted != nullptr;
}

// Whether any thread, this one too, is inside a call through a reference
// (as OtherThreadCalls). Slots of threads that have ended are left out.
bool AnyThreadCalls() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
        if (!slot->owned) continue;
        if (slot->converted || slot->ref.load(std::memory_order_acquire) ||
            slot->callDepth.load(std::memory_order_acquire) > 0)
            return true;
    }
    return false;
}

// At the end of the last counted call of a kept start (on the thread that
// ends it, outside any call): the kept starts left without a counted call
// go, once nothing else can reach them. All other work of a kept start
// under way (a hold that outlasted its stop, the end of a converted one, a
// destroy, an entry of that start) carries a mark on its thread, and so
// does every reader of gKeptJars but those under gKeptLock. So while any
// thread is inside a call nothing retires here (the start stays kept, for
// a later stop, RetireKeptStarts); else the idle starts leave the list, and
// a call that read it before it changed has marked its thread first: after
// the barrier the look at the slots sees it, and the starts wait for a
// later retirement that finds no call (gRetiredKept). A call that reads the
// list later does not find them.
void RetireIdleKeptStartsAtCallEnd() {
    if (AnyThreadCalls()) return;
    KeptJar* freed = nullptr;
    {
        std::lock_guard<std::mutex> kept(gKeptLock);
        KeptJar* idle = gKeptJars.load(std::memory_order_acquire) ? UnlistIdleKeptStarts() : nullptr;
        if (!idle && !gRetiredKept) return;
        if (FastHoldsWork() && !pl::BarrierOnAllThreads()) DWarn("VIServer: the barrier failed");
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool calls = AnyThreadCalls();
        KeptJar** tail = calls ? &gRetiredKept : &freed;
        if (!calls) freed = std::exchange(gRetiredKept, nullptr);
        while (*tail)
            tail = &(*tail)->retiredNext;
        *tail = idle;
    }
    FreeKeptStarts(freed);
}

// Whether a thread other than this one is inside a call, or a native call
// is under way, looked at under gVIRefMutex.
bool OtherThreadCallsLocked() {
    ThMutexFastLock hold(gState.viRefMutex);
    return gNativeCallsUnderWay > 0 || OtherThreadCalls();
}

// Waits, VIServerStopWaitMs at most, until no other thread is inside a call
// through a reference and no native call is under way; false when one still
// is (a call that outlasts it keeps the locks and lists it may still take). The
// jar serial is cleared: no call enters any more, but a native call's
// finish ("The stop").
bool AwaitCallsOnOtherThreads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(VIServerStopWaitMs());
    auto await = [&] {
        if (FastHoldsWork() && !pl::BarrierOnAllThreads()) DWarn("VIServerInit: the barrier failed");
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (uInt32 round = 0; OtherThreadCallsLocked(); ++round) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (round < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!await()) return false;
    // The end of a fast hold turned into a counted one marks itself after
    // its slot was cleared (EndConvertedHold): one whose mark came before
    // this store's barrier is waited for; a later one reads the store and
    // leaves the lock alone.
    __atomic_store_n(&gStopFreeing, true, __ATOMIC_SEQ_CST);
    return await();
}

} // namespace vrefcore

// ---- Start and stop ----

MgErr VIServerInit(bool start) {
    if (start) {
        if (gState.inited) return kMgErrNone;
        // The note the stop keeps this start with when a call outlasts it,
        // made first: a stop without it could neither free the jars a call
        // still uses nor find them again. Nothing else is made without it.
        if (!gState.keptNote) {
            gState.keptNote = std::exchange(gFailKeptNote, false) ? nullptr : new (std::nothrow) KeptJar{};
            if (!gState.keptNote) return kMgErrMemFull;
        }
        // Read under a kept jar's lock by the end of a hold of an earlier start (OfJarInUse).
        __atomic_store_n(&gState.viJar, MCNewJar(), __ATOMIC_RELAXED);
        gState.appJar = MCNewJar();
        MgErr err = (gState.viJar && gState.appJar) ? kMgErrNone : kMgErrMemFull;
        // Not yet shared: no lock ("Refnums of one start and of another").
        if (!err && gNextJarGeneration) (*gState.viJar)->genCounter = gNextJarGeneration;
        if (!err && gNextAppJarGeneration) (*gState.appJar)->genCounter = gNextAppJarGeneration;
        if (!err) err = ObjRefJarInit();
        // gVIRefMutex and the list lock are both the jar's lock (locking notes 1, 2).
        if (!err) gState.listLock = gState.viRefMutex = MCJarMutex(gState.viJar);
        // The thread that starts the VI Server runs the open and close nodes
        // (the user-interface thread): the lock favours it, so that its rounds
        // take no locked instruction while no other thread wants the lock.
        // Where the bias is not to be had it stays an ordinary lock.
        if (!err) ThMutexFavour(gState.viRefMutex);
        // The lock of this application's asynchronous calls is made once and
        // kept: their completions and kills on execution threads take it
        // without entering the VI Server, so no stop may free it under them.
        if (!err && !gThisApp.mAsyncLock) err = ThMutexCreate(&gThisApp.mAsyncLock, "ThisAppAsyncRefList");
        if (!err) {
            gState.perVI = new (std::nothrow) std::unordered_map<VIRec*, VIServerVIState>();
            if (!gState.perVI) err = kMgErrMemFull;
        }
        gState.settings.viCalls = ReadBoolToken(183);
        gState.settings.viPropsMethods = ReadBoolToken(184);
        gState.settings.appPropsMethods = ReadBoolToken(185);
        gState.settings.objPropsMethods = false;
        gState.inited = true;
        gState.thisAppEnabled = err == kMgErrNone;
        if (!err) gAnswersVIObjects.store(true);
        if (!err) {
            // A slot's last hold names a refnum of an earlier jar: the new
            // jar may hand the same number to another record.
            do
                ++gLastJarSerial;
            while (gLastJarSerial == 0 || gLastJarSerial == kVIRefNoJar);
            __atomic_store_n(&gStopFreeing, false, __ATOMIC_RELAXED);
            gNativeCallsUnderWay = 0; // those of an earlier jar are no longer waited for
            __atomic_store_n(&gBarrierWorks, FastHoldsWork(), __ATOMIC_RELAXED);
            // The jar lock's rounds on this thread go by the bias (JarRound).
            tJarLockSelf = reinterpret_cast<uintptr_t>(&tThMutexSelf);
            // Published last: an entry that reads it finds all of the above.
            __atomic_store_n(&gVIRefJarSerial, gLastJarSerial, __ATOMIC_RELEASE);
        }
        if (err) VIServerInit(false);
        return err;
    }
    gState.thisAppEnabled = false;
    gAnswersVIObjects.store(false);
    // From here on no call enters, but the finish of a native call while the
    // stop waits ("The stop").
    __atomic_store_n(&gStopAwaitsCalls, true, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gVIRefJarSerial, 0, __ATOMIC_SEQ_CST);
    // Calls through references under way on other threads end before the
    // locks they end with go (a hold's end takes the reference lock or the
    // object-reference lock, a release asked meanwhile the list lock). One
    // that does not end in time keeps them: the jars, their locks and the
    // per-VI lists stay allocated (and the locks named) for it, while the
    // jars are no longer looked in.
    bool callsEnded = AwaitCallsOnOtherThreads();
    if (!callsEnded)
        DWarn("VIServerInit: a call through a reference on another thread outlasts the VI Server's stop; its locks "
              "and lists stay allocated");
    else if (OwnHoldOutlastsStop())
        callsEnded = false; // the hold's end takes the lock of its start (EndConvertedHold)
    // The object references left open go; one a call still holds, on this
    // thread too, keeps its start's jar for the call's end, as the jar of a
    // call that outlasted the stop is kept.
    bool objRefsHeld = false;
    QXObjRefStart* objStart = ObjRefJarDispose(&objRefsHeld);
    if (objRefsHeld) callsEnded = false;
    MCCookieJar viJar = gState.viJar;
    MCCookieJar appJar = gState.appJar;
    std::unordered_map<VIRec*, VIServerVIState>* perVI = nullptr;
    // The note of a jar kept for the calls still under way, with its lists
    // ("Refnums of one start and of another"), made by the start before its
    // jars: every start with a jar has one.
    KeptJar* const note = std::exchange(gState.keptNote, nullptr);
    KeptJar* kept = !callsEnded && viJar ? note : nullptr;
    if (kept) kept->jar = viJar;
    if (note && !kept) delete note;
    {
        ThMutexFastLock hold(gState.listLock);
        // A jar is kept, or its use ends, in one round of gKeptLock too
        // (JarAllocated).
        std::lock_guard<std::mutex> keptHold(gKeptLock);
        // Read in the round that ends the jar's use: no cookie is made in it
        // after this one.
        if (viJar) gNextJarGeneration = (*viJar)->genCounter;
        __atomic_store_n(&gState.viJar, nullptr, __ATOMIC_RELAXED);
        gState.appJar = nullptr;
        if (appJar) {
            ThMutexLock jarHold(MCJarMutex(appJar));
            gNextAppJarGeneration = (*appJar)->genCounter;
        }
        perVI = gState.perVI;
        gState.perVI = nullptr;
        gLastStateVI = kNoStateVI;
        gLastState = nullptr;
        // In the round that ends the jar's use: a late destroy that finds the
        // jar no longer in use under its lock finds the lists here.
        if (kept) {
            kept->perVI = perVI;
            kept->appJar = appJar;
            kept->objStart = objStart;
            kept->next.store(gKeptJars.load(std::memory_order_relaxed), std::memory_order_relaxed);
            gKeptJars.store(kept, std::memory_order_release);
        }
    }
    // Cleared once a kept jar is noted: a native call's finish that no
    // longer enters finds its record there (EndKeptNativeCall).
    __atomic_store_n(&gStopAwaitsCalls, false, __ATOMIC_RELEASE);
    if (callsEnded) {
        gState.listLock = gState.viRefMutex = nullptr; // go with the jar
        MCDisposeJar(viJar);
        MCDisposeJar(appJar);
        ObjRefJarFree(objStart);
        delete perVI;
        // No call of any start is under way on another thread, and none
        // begins: the kept starts that no native call names go too. Not
        // from inside a call of this thread's own.
        const FastHoldSlot* own = gVIRefThreadHoldSlot;
        if (!own || own->callDepth.load(std::memory_order_relaxed) == 0) RetireKeptStarts();
    }
    if (gThisApp.mAsyncLock) {
        ThMutexLock hold(gThisApp.mAsyncLock);
        gThisApp.mAsyncHead = nullptr;
    } else {
        gThisApp.mAsyncHead = nullptr;
    }
    gThisApp.mFlags = 0;
    QXSSpecifyViAccess(&gState.viAccess, nullptr);
    gState.viAccess = nullptr;
    gState.inited = false;
    return kMgErrNone;
}
