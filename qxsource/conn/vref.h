// VI references and application references of the VI Server: the VIRef
// record, the VI- and application-reference jars, gVIRefMutex, the local
// application ThisApp (refnum -1), the front-door operations with the
// admission of remote callers, reservations for calling, native calls and
// the two-phase close. See vref.cpp for the locking rules.
#pragma once

#include <atomic>

#include "qxapi/paths.h"
#include "qxtypes.h"

class VIRec;
class AsyncRef;
class AppRefObj;
struct MCJarRec;

// Open options and flags of a VIRef (the low 16 bits are the open options).
constexpr uInt32 kVIRefOptNoBusy = 0x1;
constexpr uInt32 kVIRefOptSkipFlagB = 0x2;
constexpr uInt32 kVIRefOptPurgeOnClose = 0x4;
constexpr uInt32 kVIRefOptReentrant = 0x8;
constexpr uInt32 kVIRefOptNoSilentLoad = 0x10;
constexpr uInt32 kVIRefFlagClone = 0x100;
constexpr uInt32 kVIRefOptLocal = 0x200;
constexpr uInt32 kVIRefOptThisVI = 0x400;
constexpr uInt32 kVIRefOptReserve = 0x800;
constexpr uInt32 kVIRefOptContinue = 0x1000;
constexpr uInt32 kVIRefOptOwned = 0x2000;
constexpr uInt32 kVIRefFlagClosing = 0x10000;
constexpr uInt32 kVIRefFlagTyped = 0x20000;
constexpr uInt32 kVIRefFlagChangedVI = 0x80000;
constexpr uInt32 kVIRefFlagIsThisVI = 0x100000;
constexpr uInt32 kVIRefFlagFPAttached = 0x200000;
// A reference that found its VI in memory (GetVIRefLeavingVI, an open by name
// or of a VI in memory by path): its release leaves the VI as it found it.
constexpr uInt32 kVIRefFlagLeavesVI = 0x400000;
constexpr uInt32 kVIRefFlagRunActive = 0x1000000;
constexpr uInt32 kVIRefFlagDestroying = 0x2000000;
constexpr uInt32 kVIRefFlagAutoDispose = 0x4000000;
constexpr uInt32 kVIRefFlagOwnedByVI = 0x8000000;
constexpr uInt32 kVIRefKeptWithVI = kVIRefFlagOwnedByVI | kVIRefFlagIsThisVI;

// Reservation states.
constexpr int32 kVIRefResNone = 0;
constexpr int32 kVIRefResEdit = 1;
constexpr int32 kVIRefResCall = 2;

// Application refnums.
constexpr int32 kNoAppRefnum = 0;
constexpr int32 kThisAppRefnum = -1;

// Errors of this module.
constexpr MgErr kVIRefErrPending = 55;
constexpr MgErr kVIRefErrNotSupported = 53;
constexpr MgErr kVIRefErrBusy = 1000;
constexpr MgErr kVIRefErrNotRunnable = 1003;
constexpr MgErr kVIRefErrNotInMemory = 1004;
constexpr MgErr kVIRefErrBadAppRef = 1025;
constexpr MgErr kVIRefErrBadVIRef = 1026;
constexpr MgErr kVIRefErrReservation = 1027;
constexpr MgErr kVIRefErrReservedElsewhere = 1030;
constexpr MgErr kVIRefErrTypeMismatch = 1031;
constexpr MgErr kVIRefErrRemoteRefused = 1032;
constexpr MgErr kVIRefErrBadVIType = 1035;
constexpr MgErr kVIRefErrBadSelector = 1036;
constexpr MgErr kVIRefErrUnsupported = 1043;
constexpr MgErr kVIRefErrNotAVI = 1059;
constexpr MgErr kVIRefErrNotReentrant = 1096;
constexpr MgErr kVIRefErrTemplate = 1127;

// One entry of an attribute vector or method parameter vector (20 bytes).
struct QXAttrEntry {
    uInt32 flags; // 0x1 value flows out; 0x2 id is a property path; 0x4 propFlags used
    int32 id;     // property or method id, or a pointer to a property path
    void* td;
    uInt32 propFlags;
    void* data; // null: skipped, or the parameter's default
};
static_assert(sizeof(QXAttrEntry) == 20);

// A VI reference (one per open reference, owned by its jar entry). The
// plain fields are reset together when a record is used again (vrefholds.cpp).
struct VIRefFields {
    AppRefObj* app = nullptr;
    int32 appRefnum = kThisAppRefnum;
    int32 cookie = 0;
    // Changed by threads using the reference at the same time (a run's
    // start and end, a property set marking the VI changed, a release):
    // every change once the reference is listed goes through the flag-word
    // helpers (QXFlagWordSet and its kin, viobj.h).
    uInt32 flags = 0;
    int32 reservation = kVIRefResNone;
    int32 nativeCalls = 0; // guarded by gVIRefMutex
    UHandle dsOverride = nullptr;
    VIRec* vi = nullptr;
    UHandle cloneDS = nullptr;
    void* pxClient = nullptr;
    UHandle pxDS = nullptr;
    // The call's ProxyCallerAsyncRef; kept here with the proxy caller's data space.
    AsyncRef* pxAsync = nullptr;
    // The jar of the VI Server's start that made the record: its lock is the
    // one the record's holds end under, also once a later start runs
    // (vrefstop.cpp, "Refnums of one start and of another").
    MCJarRec** jar = nullptr;
};

struct VIRef : VIRefFields {
    // Holders (front-door calls in progress, code that looked the record up
    // for a moment) in the low bits, with the marks of a release asked and
    // of the destroy begun: the record stays allocated while any holder is
    // left. Changed by atomic operations only (vref.cpp).
    std::atomic<uInt32> holdWord{0};
    // Counted holds taken so far, up to the number after which the record
    // takes holds without a locked instruction (vrefholds.cpp); a hint, read and
    // written without a locked instruction.
    std::atomic<uInt8> holdHint{0};
    VIRef* poolNext = nullptr; // the next free record (vrefholds.cpp)
};

// The hold word of a VIRef: holders in the low bits, the marks of fast
// holds allowed and of fast holds ended, of a release asked (closing) and of
// the destroy begun (dead). vref.cpp gives the rules.
constexpr uInt32 kVIRefHoldCount = 0x0FFFFFFF;
constexpr uInt32 kVIRefHoldFast = 0x10000000;
constexpr uInt32 kVIRefHoldNoFast = 0x20000000;
constexpr uInt32 kVIRefHoldClosing = 0x40000000;
constexpr uInt32 kVIRefHoldDead = 0x80000000;

// The jar serial of a slot without a last hold (no jar has it).
constexpr uInt32 kVIRefNoJar = 0xFFFFFFFF;

// The calls through references a thread can be inside of at once, one in
// another, that its slot names (vrefholds.cpp, "Calls in progress").
constexpr int32 kVIRefCallMarks = 8;

// A thread's hold slot for fast holds (vrefholds.cpp, "Fast holds"), and the
// marks of the calls it is inside of (vrefholds.cpp, "Calls in progress").
struct VIRefHoldSlot {
    std::atomic<VIRef*> ref{nullptr}; // the record held, written by the owner only
    VIRef* converted = nullptr;       // the record whose counted hold the slot became; gVIRefMutex
    // The owner's last fast hold, with the reference jar it was taken in:
    // the look-up in the jar is left out when the same refnum comes again in
    // the same jar (the checks after the slot's store tell).
    int32 lastRefnum = 0;
    uInt32 lastJar = kVIRefNoJar;
    VIRef* lastRef = nullptr;
    bool owned = false; // guarded by the slot list's lock
    VIRefHoldSlot* next = nullptr;
    // The marks of the counted holds, destroys and object-reference calls
    // under way on the owner, innermost last; the depth counts those beyond
    // the marks too. Written by the owner only. After the fields the fast
    // hold reads.
    std::atomic<uintptr_t> calls[kVIRefCallMarks] = {};
    std::atomic<int32> callDepth{0};
    // The VI whose disposal the owner waits in for other threads' calls
    // (null when none), and whether that disposal may give way to another
    // that waits for the owner's calls (vrefholds.cpp); written by the owner only.
    std::atomic<const VIRec*> awaiting{nullptr};
    std::atomic<bool> awaitMayGiveWay{false};
};
// The thread's slot (null until its first counted hold or release).
// Declared hidden and of the program itself, as all of the engine is: the
// in-line hold reads it at its fixed offset from the thread pointer, with
// no look-up.
[[gnu::visibility("hidden"), gnu::tls_model("local-exec")]] extern __thread VIRefHoldSlot* gVIRefThreadHoldSlot;
// The reference jar in use: a serial of its own for each start of the VI
// Server (never 0 nor kVIRefNoJar), 0 while it is stopped and from the
// first step of its stop on. Written by the start and the stop; read
// without a lock (vrefstop.cpp, "The stop"). Hidden: read in line by its own
// address, not through the global offset table.
[[gnu::visibility("hidden")]] extern uInt32 gVIRefJarSerial;

// A VI reference held for the length of a call: looked up without a lock
// and null when the refnum is not live, the reference is being destroyed,
// or (unless evenClosing) its release was asked. While held, the record
// stays allocated; a release asked meanwhile completes when the last holder
// lets go, and a destroy from elsewhere (its VI going) frees the record only
// then. The hold also keeps the VI: its thread's slot names the record for
// the length of the hold, and a VI's disposal waits until no other thread
// names a reference of it (vrefholds.cpp, "Calls in progress"). A hold that
// refuses closing records is taken, where it can be, by plain stores and
// loads (a fast hold, vrefholds.cpp); it holds as any other.
// The fast hold of the refnum the thread held last, and its end, run in
// line; everything else is out of line in vrefholds.cpp.
class VIRefHold {
public:
    explicit VIRefHold(int32 refnum, bool evenClosing = false) {
        VIRefHoldSlot* slot = gVIRefThreadHoldSlot;
        if (!evenClosing && slot && slot->lastRefnum == refnum &&
            slot->lastJar == __atomic_load_n(&gVIRefJarSerial, __ATOMIC_RELAXED) &&
            !slot->ref.load(std::memory_order_relaxed)) {
            if (VIRef* ref = TakeLast(slot, refnum)) {
                mRef = ref;
                mSlot = slot;
                return;
            }
            TakeCounted(refnum, evenClosing);
            return;
        }
        Take(refnum, evenClosing);
    }
    // A hold taken after TakeFast found none (its own steps are not made
    // again): by the jar's look-up where TakeFast had no last hold to take,
    // else a counted one (the last hold's record refused a fast one).
    enum class After { NoLast, Refused };
    VIRefHold(int32 refnum, After after) {
        if (after == After::NoLast)
            Take(refnum, false);
        else
            TakeCounted(refnum, false);
    }
    ~VIRefHold() {
        if (mSlot) {
            if (!mRef) __builtin_unreachable(); // a fast hold has its record
            EndFastOn(mSlot, mRef);
        } else if (mRef) {
            Drop(mRef);
        }
    }

    // The in-line fast hold alone, for a path that keeps the record in its
    // own registers rather than in a hold object: the record, held by a
    // fast hold that EndFast ends, when refnum is the one the thread held
    // last and its record takes a fast hold now; else null, nothing held,
    // and *after says which hold to take instead (VIRefHold(refnum, after)).
    // Closing records are refused, as by VIRefHold(refnum).
    static VIRef* TakeFast(int32 refnum, After* after) {
        VIRefHoldSlot* slot = gVIRefThreadHoldSlot;
        if (slot && slot->lastRefnum == refnum &&
            slot->lastJar == __atomic_load_n(&gVIRefJarSerial, __ATOMIC_RELAXED) &&
            !slot->ref.load(std::memory_order_relaxed)) [[likely]] {
            if (VIRef* ref = TakeLast(slot, refnum)) [[likely]]
                return ref;
            *after = After::Refused;
            return nullptr;
        }
        *after = After::NoLast;
        return nullptr;
    }
    // The end of a hold TakeFast took, on the thread that took it.
    static void EndFast(VIRef* ref) { EndFastOn(gVIRefThreadHoldSlot, ref); }
    VIRefHold(const VIRefHold&) = delete;
    VIRefHold& operator=(const VIRefHold&) = delete;
    VIRef* get() const { return mRef; }
    VIRef* operator->() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    // The fast hold of slot's last record, of refnum in the jar in use
    // (the slot free): the record, or null when it refuses one (the
    // attempt ended).
    static VIRef* TakeLast(VIRefHoldSlot* slot, int32 refnum) {
        // The order of the slot's store, the word's load and the cookie's
        // load is the one the barrier hand-over relies on (vrefholds.cpp).
        VIRef* ref = slot->lastRef;
        slot->ref.store(ref, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst); // the other side's barrier orders the two
        const uInt32 w = ref->holdWord.load(std::memory_order_acquire);
        // The jar still the one of the last hold: a stop of the VI Server
        // begun before the slot's store shows here (vrefstop.cpp, "The stop").
        if ((w & (kVIRefHoldFast | kVIRefHoldNoFast | kVIRefHoldClosing | kVIRefHoldDead)) == kVIRefHoldFast &&
            __atomic_load_n(&ref->cookie, __ATOMIC_ACQUIRE) == refnum &&
            __atomic_load_n(&gVIRefJarSerial, __ATOMIC_RELAXED) == slot->lastJar) [[likely]] {
            if (!ref) __builtin_unreachable(); // read from above
            return ref;
        }
        EndFastHold(slot, ref);
        return nullptr;
    }
    static void EndFastOn(VIRefHoldSlot* slot, VIRef* ref) {
        slot->ref.store(nullptr, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst); // the other side's barrier orders the two
        if (ref->holdWord.load(std::memory_order_acquire) & kVIRefHoldNoFast) EndConverted(slot, ref);
    }

    // Out of line (vrefholds.cpp): a hold by the jar's look-up (a fast hold where
    // the record takes them, else a counted one), a counted hold (marked in
    // the thread's slot), the end of a fast hold's attempt, the end of a
    // fast hold its slot shows turned into a counted one, and the end of a
    // counted hold (and of its mark).
    void Take(int32 refnum, bool evenClosing);
    void TakeCounted(int32 refnum, bool evenClosing);
    static void EndFastHold(VIRefHoldSlot* slot, VIRef* ref);
    static void EndConverted(VIRefHoldSlot* slot, VIRef* ref);
    static void Drop(VIRef* ref);

    VIRef* mRef = nullptr;
    VIRefHoldSlot* mSlot = nullptr; // set for a fast hold
};

// The 19-operation interface of application objects.
class AppRefObj {
public:
    virtual MgErr OpenVIRefByName(ConstPStr name, const void* typeTD, uInt32 options, ConstPStr password, VIRef** out,
                                  PStr errText, AsyncRef** pending) = 0; // 0
    virtual MgErr OpenVIRefByPath(Path path, const void* typeTD, uInt32 options, ConstPStr password, VIRef** out,
                                  PStr errText, AsyncRef** pending) = 0; // 1
    virtual MgErr DestroyVIRef(VIRef* ref) = 0;                          // 2
    virtual void Nop(int32 arg) = 0;                                     // 3
    virtual MgErr VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                               PStr errText, int32 classId, AsyncRef** pending) = 0; // 4
    virtual MgErr AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                                PStr errText, int32* failIndex) = 0; // 5
    virtual MgErr VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                             AsyncRef** pending) = 0; // 6
    virtual MgErr ReleaseApp() = 0;                   // 7
    virtual MgErr AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                              AsyncRef** pending) = 0;        // 8
    virtual MgErr OpenObjRef(void* arg) = 0;                  // 9
    virtual MgErr ReleaseObjRefUnlessOwned(void* objRef) = 0; // 10
    virtual MgErr ReleaseObjRef(void* objRef) = 0;            // 11
    virtual MgErr ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err,
                                int32* failIndex, PStr errText, AsyncRef** pending) = 0; // 12
    virtual MgErr ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                              AsyncRef** pending) = 0; // 13
    // 55: the cast completes through *pending (remote applications).
    virtual MgErr TypeCastObjRef(void* objRef, const void* srcTD, const void* dstTD, uInt32 options, int32* out,
                                 PStr errText, AsyncRef** pending) = 0; // 14
    virtual MgErr NewVI(void* arg) = 0;                                 // 15
    virtual MgErr NewVIObject(void* arg) = 0;                           // 16
    virtual void SetFlags(uInt32 flags) = 0;                            // 17
    virtual uInt32 GetFlags() = 0;                                      // 18
    // Closing one application reference (refnum) of this object; objects
    // that do not count their references close the object (slot 7).
    virtual MgErr ReleaseAppRefnum(int32 refnum) {
        (void)refnum;
        return ReleaseApp();
    }

    // The pending asynchronous references of this application (asyncref.cpp).
    // Every application object creates mAsyncLock (ThMutexCreate) before it
    // hands out references; ThisApp's is made by VIServerInit.
    AsyncRef* mAsyncHead = nullptr;
    struct ThMutexRec* mAsyncLock = nullptr; // guards mAsyncHead and the links, taken alone

protected:
    ~AppRefObj() = default;
};

// The local application (refnum -1).
AppRefObj* ThisAppObj();

// Settings of the VI Server (configuration tokens 183-185).
struct VIServerSettings {
    bool viCalls;         // 183
    bool viPropsMethods;  // 184
    bool appPropsMethods; // 185
    bool objPropsMethods; // never set
};
VIServerSettings VIServerGetSettings();
void VIServerSetSettings(const VIServerSettings& s);
// Replaces the exported-VI access list (entries as the access module parses
// them); without one no remote caller may open a VI.
MgErr VIServerSpecifyViAccess(CPStrHandle list);

// Start (true) and stop (false). The stop waits, VIServerStopWaitMs at
// most, for the calls through references under way on other threads; one
// that outlasts the wait keeps the locks and lists its end takes (warned).
// A start makes beforehand the note its stop keeps them with: the stop
// needs no memory to keep them.
MgErr VIServerInit(bool start);
// The stop's bound on that wait (default kVIServerStopWaitMs); tests
// shorten it. A value below 0 is taken as 0.
constexpr int32 kVIServerStopWaitMs = 5000;
void VIServerSetStopWaitMs(int32 ms);
int32 VIServerStopWaitMs();

// Resolution. The record ResolveVIRef answers is not held: a release on
// another thread may free it at once. Code that uses the record while other
// threads may release it holds it (VIRefHold).
VIRef* ResolveVIRef(int32 refnum);
AppRefObj* ResolveQXAppRef(int32 refnum);
bool IsAVIRef(int32 refnum);
bool IsAQXAppRef(int32 refnum);
bool VIRefIsLocal(int32 refnum);
UHandle VIRefDataSpace(const VIRef* ref);
VIRef* FindVIRefForDS(UHandle ds);
// The run mark of the reference whose clone data space ds is: -1 for none,
// 1 when its run is active, else 0 (claim: marked run-active at once, under
// the reference list's lock).
int32 VIRefRunOfDS(UHandle ds, bool claim);
bool VIRefRunActive(const VIRef* ref);
void VIRefSetRunActive(VIRef* ref);
void VIRefClearRunActive(VIRef* ref);
// Work that names a reference by its refnum and the start of the VI Server
// it was made in (jar: gVIRefJarSerial then, 0 when a stop had begun), and
// may come after that start's stop and a later start (the completions of a
// run through the reference): in any start but its own it finds nothing,
// whatever the refnum names there, and answers as for a released reference.
// ResolveVIRefOf: as ResolveVIRef (the record is not held). ReleaseVIRefOf:
// as ReleaseVIRef. VIRefClearRunActiveOf clears the run-active flag of a
// refnum that may be closing on another thread.
VIRef* ResolveVIRefOf(int32 refnum, uInt32 jar);
MgErr ReleaseVIRefOf(int32 refnum, uInt32 jar);
void VIRefClearRunActiveOf(int32 refnum, uInt32 jar);
// A call through the reference's proxy caller counts as a native call from
// its start to its end (VIRefFinishNativeCall): a release meanwhile resets
// the run and the record, and so the reference that keeps the VI in memory,
// goes once the run has ended. The start answers the record it counted the
// call on; null when refnum names no record in the start of the VI Server
// whose jar serial is jar (gVIRefJarSerial when the caller was made).
// NotStarted undoes a start that failed.
VIRef* VIRefProxyCallStarting(int32 refnum, uInt32 jar);
void VIRefProxyCallNotStarted(int32 refnum, uInt32 jar);
VIRef* VIRefClearAutoDispose(int32 refnum);
// Application references of remote applications: registered in the jar.
// 0 when none is made, with *err (when given) 1025 if the VI Server is
// stopped, else 2.
int32 NewQXAppRef(AppRefObj* app, MgErr* err = nullptr);
MgErr DisposeQXAppRef(int32 refnum);
// The first refnum of the application-reference jar that designates app; 0
// when none does.
int32 FindQXAppRefnum(const AppRefObj* app, int32* jarCount = nullptr); // jarCount: references in the jar

// Front doors.
MgErr OpenVIRefByName(int32 appRefnum, ConstPStr name, const void* typeTD, uInt32 options, ConstPStr password,
                      int32* refnum, PStr errText, AsyncRef** pending);
// OpenVIRefByName for a name held in a long string (its first 255 bytes).
// The open node's: called directly, without the position-independent call's
// set-up.
[[gnu::visibility("hidden")]] MgErr OpenVIRefByLStr(int32 appRefnum, LStrHandle name, const void* typeTD,
                                                    uInt32 options, ConstPStr password, int32* refnum, PStr errText,
                                                    AsyncRef** pending);
MgErr OpenVIRefByPath(int32 appRefnum, Path path, const void* typeTD, uInt32 options, ConstPStr password, int32* refnum,
                      PStr errText, AsyncRef** pending);
MgErr ReleaseVIRef(int32 refnum);
// The close node's release: the reference is no longer disposed of with its
// owner (VIRefClearAutoDispose) and released, with one look-up. Called
// directly, as OpenVIRefByLStr.
[[gnu::visibility("hidden")]] MgErr ReleaseVIRefClearingAutoDispose(int32 refnum);
MgErr VIRefSetProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText);
MgErr VIRefGetProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText);
MgErr VIRefAttrVector(int32 refnum, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                      PStr errText, int32* failIndex, int32 classId);
MgErr AppRefAttrVector(int32 appRefnum, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                       PStr errText, int32* failIndex);
MgErr VIRefDoMethod(int32 refnum, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options, PStr errText,
                    AsyncRef** pending);
MgErr AppRefDoMethod(int32 appRefnum, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options, PStr errText,
                     AsyncRef** pending);
MgErr ReleaseAppRef(int32 appRefnum);

// The common part of opening (ThisApp): checks, record, flags, reservation.
// The VI closes at the last release as the open that loaded it would.
MgErr GetVIRefCommon(VIRec* vi, const void* typeTD, uInt32 options, VIRef** out);
// A bare record for a VI (no checks, no reservation): the hidden references.
MgErr NewVIRef(VIRec* vi, VIRef** out);
// A viewer's reference (a remote panel's) to a VI in memory (as
// GetVIRefCommon with no type and no options): releasing it leaves the VI as
// it was before the reference was opened. The VI closes at its release only
// when another reference's release would have closed it meanwhile, had this
// one not held it.
MgErr GetVIRefLeavingVI(VIRec* vi, VIRef** out);

// Reservations and native calls.
MgErr SetVIRefReservation(VIRef* ref, int32 state);
MgErr VIRefReserveForCall(VIRef* ref);
// The call reservation of a reference whose data space its owner has set up
// (a remote VI's local stand-in): the same one-step check and claim as
// VIRefReserveForCall, 1030 while another reference of the VI holds it.
MgErr VIRefClaimCall(VIRef* ref);
MgErr VIRefDisposeParallelDS(VIRef* ref);
MgErr VIRefGetVIParamTable(int32 refnum, void** paramTable, UHandle* pxDS, bool noStart);
MgErr VIRefStartProxyCall(int32 refnum, AsyncRef** out);
// Once per reference: marks the VI's panel attached and attaches the VI's
// front-panel data to the reference's data space (open option 0x8 choosing
// the mode), unless that data space shows a panel already.
MgErr VIRefAttachFPData(VIRef* ref);
UHandle VIRefFPHeap(int32 refnum);
bool VIServerBusy();
MgErr VIServerStopTCP();
void VIServerTraceHook(int32 a, int32 b);

// Per-VI lists.
bool VIRefListCount(VIRec* vi, int32* count);
// With mayGiveWay, a disposal that waits for a call on another thread which
// itself waits in a VI's disposal for a call on this thread may give way:
// false then, and the VI must stay (its references refuse new holds, and
// are destroyed by their last holders); the caller disposes of it again
// once this thread's calls have ended. True when the references are gone.
bool DisposeVIRefList(VIRec* vi, bool mayGiveWay = false);
// The VI objects' seam, answered while the VI Server runs (0 and nothing
// otherwise): the references keeping a VI, and their disposal before it
// (false: it gave way, as DisposeVIRefList's).
int32 VIServerRefsKeepingVI(VIRec* vi);
bool VIServerDisposeRefsOfVI(VIRec* vi);
int32 VIThisVIRef(VIRec* vi);
int32 VICurrentRef(VIRec* vi);
void VISetCurrentRef(VIRec* vi, int32 refnum);
// Sets the VI's current reference and returns the one it had, in one step.
int32 VIExchangeCurrentRef(VIRec* vi, int32 refnum);
// The VI's reference cookies, in list order.
int32 VIRefListSnapshot(VIRec* vi, int32* out, int32 max);

// Destroy (ThisApp slot 2).
MgErr ThisApp_DestroyVIRef(VIRef* ref);

// The VI-member operations ThisApp dispatches to (VI and application
// properties and methods) go through gVIServerMemberSeams (vimemberseams.h).

// Test fault: the next open fails at step (1 record, 2 cookie, 3 list entry).
void VIRefFailNextOpenStep(int32 step);
// Test fault: the next start finds no memory for the note its stop keeps
// its jars with.
void VIServerFailNextKeptNote();

// The VI Server's entries of the compiled-code callback table (slots 622,
// 623-629, 688, 763, 764), registered by InitGenCode.
struct GenCodeEntry;
const GenCodeEntry* VIServerGenCodeList(int32* count);

// Routines of the compiled-code callback table.
extern "C" {
MgErr VIRefBeginNativeCall(int32 refnum, UHandle* ds) noexcept; // 623
MgErr VIRefFinishNativeCall(int32 refnum) noexcept;             // 625
MgErr OpenThisVIRef(VIRec* vi, int32* refnum) noexcept;         // 763
MgErr VIRefDestroyMessage(int32 refnum) noexcept;               // 764
int32 VIRefGetVIOrDS(int32 refnum, int32 wantDS) noexcept;      // 688
}
