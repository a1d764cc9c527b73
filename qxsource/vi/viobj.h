// VI objects and their data spaces: the VIRec record, the list of VIs in
// memory (the test set), the header fields of main and parallel data spaces,
// the purge-protection count, purging and disposal.
//
// Everything here runs on the main thread except SetPurgeability and
// IsPurgeable, which change or read the protection count with locked atomic
// operations only and may be called from any thread, and the parallel data
// spaces (clones), which the VI Server makes and disposes on any thread
// under the clone lock (QXCloneLock below). A VI's flag words are changed
// on any thread through the flag-word helpers (QXFlagWordSet and its kin).
#pragma once

#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "qxapi/cookie.h"
#include "qxapi/lists.h"
#include "qxapi/paths.h"
#include "qxdata/dataspace.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/vi/vitags.h"
#include "qxtypes.h"

struct LinkerName;
struct FPTLBindingTable;

// VI types.
enum VIType : int16 {
    kVITypeProbe = 1,
    kVITypeVI = 2,
    kVITypeLinked4 = 4,
    kVITypeCustomControl = 6,
    kVITypeLinked7 = 7,
    kVITypeProxyCaller = 8,
    kVITypeProxyCallee = 9,
};

// Execution states (low 4 bits of eState).
enum VIEState : uInt32 {
    kVIStateBad = 0,
    kVIStateIdle = 1,
    kVIStateRunning = 2,
    kVIStateRunningReserved = 6,
    kVIStateSuspended = 7,
    kVIStateRetrying = 9,
    kVIStateResuming = 12,
    kVIStateRunningSuspendOnCall = 14,
};
// Bits beside the state's value: the VI is reserved for a run (4) and
// suspends when called (8). Running with them is 6 and 14 above; idle with
// them is 5 and 13; alone (a bad VI with the bit) 4 and 8.
constexpr uInt32 kVIStateBitReserved = 4;
constexpr uInt32 kVIStateBitSuspendOnCall = 8;
constexpr uInt32 kVIStateIdleReserved = kVIStateIdle | kVIStateBitReserved;
constexpr uInt32 kVIStateIdleSuspendOnCall = kVIStateIdleReserved | kVIStateBitSuspendOnCall;

// Flag bits this subsystem reads or writes.
constexpr uInt32 kVIFlagReentrant = 0x20;
constexpr uInt32 kVIFlagPanel40 = 0x40;
constexpr uInt32 kVIFlagCopied1000 = 0x1000;
constexpr uInt32 kVIFlagRunWhenOpened = 0x4000;
constexpr uInt32 kVIFlagPanel8000 = 0x8000;
constexpr uInt32 kVIFlagBrokenCode = 0x10000;
constexpr uInt32 kVIFlagSubroutinePriority = 0x20000;
constexpr uInt32 kVIFlagAlwaysUpdates = 0x40000;
constexpr uInt32 kVIFlagAutoPreallocate = 0x4000000;
constexpr uInt32 kVIFlagsKeepNotPending = 0x80410007;
constexpr uInt32 kVIFlag2Template = 0x20; // saved or opened as a template
constexpr uInt32 kVIFlag2Excluded = 0x80000;
constexpr uInt32 kVIFlag2Panel = 0x1000000;
constexpr uInt32 kVIFlag2LinkedTop = 0x10000000;
constexpr uInt32 kVIFlag2Token350 = 0x20000000;
constexpr uInt32 kVIFlag2RemotePanelClient = 0x40000000;
constexpr uInt32 kVIFlag3WantsUpdates = 0x1;
constexpr uInt32 kVIFlag3PublicRemoved = 0x100;
constexpr uInt32 kVIFlag3NeverPurge = 0x2000;
constexpr uInt32 kExecFlagDebug20 = 0x20;
constexpr uInt32 kExecFlagInitial = 0x200;
constexpr uInt32 kExecFlagDebug8000 = 0x8000;
constexpr uInt32 kExecFlagPendingDisposal = 0x800000;
constexpr uInt32 kExecFlagVisited = 0x40000000;
constexpr uInt32 kExecFlagMember = 0x80000000;

// A number for a new VI record that no other record made in this run
// carries (0 is never one; the count wraps only after 2^32 records). Work
// that waits for a VI across turns of the main loop names it by its serial:
// the VI may be disposed meanwhile and another made at its address. Any
// thread.
uInt32 QXNewVISerial();

// One VI in memory. Fields the loader and later subsystems carry are kept as
// owned resources so that disposal frees them; their layout is ours.
class VIRec {
public:
    VIRec() = default;
    virtual ~VIRec() = default;
    VIRec(const VIRec&) = delete;
    VIRec& operator=(const VIRec&) = delete;

    LinkerName* linkerName = nullptr; // one reference held
    Path path = nullptr;
    uInt32 viFlags = 0;
    uInt32 viFlags2 = 0;
    uInt32 viFlags3 = 0;
    uInt16 styleWord = 0;
    uInt16 kindFlags = 0;
    uInt32 execFlags = 0;
    uInt32 eState = 0;
    uInt16 priority = 0;
    int16 viType = 0;
    uInt32 execSystem = 0;
    uInt32 stamps[3] = {0, 0, 0};
    uChar id[16] = {};
    UHandle fpHeap = nullptr;
    UHandle codeHandle = nullptr;
    UHandle mainDS = nullptr;
    UHandle connPane = nullptr; // not owned by a proxy caller
    UHandle typeMap = nullptr;  // DS zone
    UHandle defaultBlock = nullptr;
    int32 resourceId = 0;
    GnrcListHandle callers = nullptr; // VIRec* elements
    GnrcListHandle subVIs = nullptr;  // VIRec* elements
    VIRec* nextVI = nullptr;
    VIRec* prevVI = nullptr;
    GnrcListHandle proxyCallers = nullptr;
    UHandle title = nullptr; // AZ handle holding a short string
    int32 purgeProtect = 0;  // changed only through SetPurgeability
    Path paths[3] = {nullptr, nullptr, nullptr};
    uInt32 lastWords[5] = {0, 0, 0, 0, 0};
    uInt16 stateWord = 0xFFFF;
    int32 reservation = 0; // reservation count (execution system; changed on the main thread)
    uInt16 lastWord = 0;
    uInt16 busyMark = 0; // flag word B's busy bit, held by a property or method call (QXTakeBusyMark below)
    // Carried from the stored instrument state by the loader.
    uInt32 version = 0; // of the engine that saved the VI (FlatVersion encoding)
    uInt16 windowFlags = 0;
    int16 contentBits = 0;
    uInt32 refListWord = 0;  // the word before the VI reference list
    int32 curRef = 0;        // the reference whose property or method call is in progress (vref.cpp)
    uInt32 fileDate = 0;     // modification date of the VI's file
    MCCookie resFile = 0;    // the VI's open resource file, closed at disposal
    VITagWords taggedData{}; // its tag groups and own tags (vitags.h)
    // Documentation, read on demand (LoadVIDocResources).
    LStrHandle description = nullptr; // DS
    Path helpPath = nullptr;
    LStrHandle helpTag = nullptr; // DS
    UHandle docPane = nullptr;    // AZ, native form
    bool iconRead = false;
    // Front-panel observers, newest first (guarded by the observer-list lock).
    class FPObserver* fpObservers = nullptr;
    // Front-panel publishing bindings (vibindingseams.h): a DS handle, null
    // when the VI has none.
    FPTLBindingTable** fptlBindings = nullptr;
    // The run-time menu (progmenu.h): its word comes from the stored
    // instrument state (4 for a new VI), its path from the VI property; the
    // record is set up when the VI's state is broadcast or it is registered,
    // released at disposal.
    RTMenuVI rtMenu{0, nullptr, nullptr, 0, nullptr, this};
    // This record's serial (QXNewVISerial): set when it is made, never
    // changed, so any thread may read it while the record exists.
    const uInt32 serial = QXNewVISerial();
    // Walks that act on the VI after the list's hold keep it meanwhile
    // (QXVIWalkPins): the count of their keeps, and whether its disposal has
    // begun (set under the list lock; no keep is taken after it).
    std::atomic<int32> walkKeeps{0};
    std::atomic<bool> leaving{false};
};

// Flag words A, B and C (viFlags, viFlags2, viFlags3) and the execution
// flags (execFlags) are changed on several threads at once: a property or
// method call lifts and restores the lock bit of A, marks the VI changed in
// B, sets bit properties of A, B and the execution flags, marks C and sets
// the free-run and paused bits, on the thread that serves it (a TCP VI
// Server thread, an execution thread, the main thread); a reference's
// release clears bits of B and C on any thread; code checks mark A broken
// on the threads that run them; the host's commands set execution flags;
// and the main thread sets and clears bits of all of them while linking,
// loading, renaming and walking hierarchies. Every change of such a word once the VI
// can be seen by another thread goes through these, each one locked
// instruction on the word itself (its place and layout do not change), so
// that no change loses another's bit. Set, Clear and Change answer the word
// as it was before the change; Change clears the bits of clear, then sets
// those of set, as one change.
// The same helpers serve the 16-bit window words and the data space's
// 8-bit panel flags (QXFlagWord on a uInt16 or uInt8).
// A change that would change nothing (the bits already as asked) makes no
// locked instruction: it takes its place just before whatever change another
// thread makes next, as if it had been made then.
template <typename W> inline W QXFlagWord(const W* w) {
    static_assert(std::is_unsigned_v<W>);
    return __atomic_load_n(w, __ATOMIC_RELAXED);
}
template <typename W> inline W QXFlagWordSet(W* w, std::type_identity_t<W> bits) {
    const W old = QXFlagWord(w);
    if ((old & bits) == bits) return old;
    return __atomic_fetch_or(w, bits, __ATOMIC_RELAXED);
}
template <typename W> inline W QXFlagWordClear(W* w, std::type_identity_t<W> bits) {
    const W old = QXFlagWord(w);
    if ((old & bits) == 0) return old;
    return __atomic_fetch_and(w, W(~bits), __ATOMIC_RELAXED);
}
template <typename W> inline W QXFlagWordChange(W* w, std::type_identity_t<W> clear, std::type_identity_t<W> set) {
    W old = QXFlagWord(w);
    for (;;) {
        const W next = W((old & W(~clear)) | set);
        if (next == old || __atomic_compare_exchange_n(w, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return old;
    }
}

// The execution state, the low 4 bits of eState, is changed by the
// execution system on its threads and by VI methods, linking and loading on
// theirs: each change replaces those bits in one locked instruction (the
// bits above stay as they are). QXEStateSet answers the state before it;
// QXEStateTake sets state unless the state is the refused one, checked and
// changed in one step, and answers whether it did.
inline uInt32 QXEState(const VIRec* vi) {
    return QXFlagWord(&vi->eState) & 0xFu;
}
inline uInt32 QXEStateSet(VIRec* vi, uInt32 state) {
    return QXFlagWordChange(&vi->eState, 0xFu, state & 0xFu) & 0xFu;
}
inline bool QXEStateTake(VIRec* vi, uInt32 refused, uInt32 state) {
    uInt32 old = QXFlagWord(&vi->eState);
    do {
        if ((old & 0xFu) == refused) return false;
    } while (!__atomic_compare_exchange_n(&vi->eState, &old, (old & ~0xFu) | (state & 0xFu), true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return true;
}

// Flag word B, the one most often changed off the main thread: its reads
// are relaxed atomic loads too.
inline uInt32 QXFlagsB(const VIRec* vi) {
    return QXFlagWord(&vi->viFlags2);
}
inline uInt32 QXFlagsBSet(VIRec* vi, uInt32 bits) {
    return QXFlagWordSet(&vi->viFlags2, bits);
}
inline uInt32 QXFlagsBClear(VIRec* vi, uInt32 bits) {
    return QXFlagWordClear(&vi->viFlags2, bits);
}
inline uInt32 QXFlagsBChange(VIRec* vi, uInt32 clear, uInt32 set) {
    return QXFlagWordChange(&vi->viFlags2, clear, set);
}

// The busy bit of flag word B, which a property or method call holds for
// its length, is kept beside the word in busyMark: a call that finds neither
// the bit nor the mark set takes the mark with a store and gives it back
// with another, so the word's most frequent change costs no locked
// instruction and never meets its other changes. Two calls that take the
// mark at once both give it back; as with the bit, the mark then ends with
// the first of them. What the word reports to its readers (the flag group,
// the VI's description record) is the word with the mark.
constexpr uInt32 kQXFlagBBusy = 0x800;
inline uInt32 QXFlagsBReported(const VIRec* vi) {
    return QXFlagsB(vi) | (__atomic_load_n(&vi->busyMark, __ATOMIC_RELAXED) ? kQXFlagBBusy : 0);
}
// True when the call took the mark (and must give it back).
inline bool QXTakeBusyMark(VIRec* vi) {
    if ((QXFlagsB(vi) & kQXFlagBBusy) || __atomic_load_n(&vi->busyMark, __ATOMIC_RELAXED)) return false;
    __atomic_store_n(&vi->busyMark, uInt16(1), __ATOMIC_RELAXED);
    return true;
}
inline void QXGiveBusyMark(VIRec* vi) {
    __atomic_store_n(&vi->busyMark, uInt16(0), __ATOMIC_RELAXED);
}

bool VIIsRunning(const VIRec* vi);

// Creation of proxy VIs (types 8 and 9 only); null on failure.
VIRec* NewVICore(int16 type, ConstPStr name, int32 ignored, bool flag);

// Data spaces.
// Allocates a data space of the VI: 328 header bytes and dataSize bytes of
// data, aligned; typeMap (DS handle, may be null) is stored in the header.
// As main data space (mainDS) when parallel is false, else pushed onto the
// clone chain. InitDataSpace is called. Null when memory is short.
UHandle NewVIDataSpace(VIRec* vi, UHandle typeMap, int32 dataSize, bool parallel);
MgErr CreateProxyDataSpace(VIRec* vi, UHandle* dsh);
void InitDataSpace(UHandle dsh);
void DisposeDataSpace(UHandle dsh, bool removePublic);
bool VIOwnsDataSpace(const VIRec* vi, UHandle dsh);
QXDataSpaceHeader* DSHeader(UHandle dsh);
// The data space that called ds (null for a top-level one). The link holds
// the caller's data-space header when the execution system made the call and
// the caller's handle when the linker set it; both are understood.
QXDataSpaceHeader* CallerHeaderOf(QXDataSpaceHeader* ds);
int32 VIParallelDataSpaceCount(const VIRec* vi);

// The clone lock. References opened for reentrant calls make and dispose
// parallel data spaces on execution threads, the TCP VI Server's and the
// user-interface thread at once, while the linker makes and disposes them
// on the main thread. The lock guards every VI's clone chain (nextClone),
// the clone list of every data-space public and, while a clone is made,
// disposed or patched, that public's owner (which stands for the clone for
// the time being). A thread may take it again while it holds it. A clone
// taken off its chain under the lock is freed when the thread's outermost
// hold ends (DisposeLater), after the lock is released: freeing waits
// until no execution thread runs the data space, and no lock is held across
// that wait. Lock order: it may be taken with the proxy callers' lock or the
// VI Server's locks held; while it is held, only the leaf locks of the
// memory manager, object heaps, aligned blocks, occurrences, code blocks and
// debug reports are taken.
class QXCloneLock {
public:
    QXCloneLock();
    ~QXCloneLock();
    QXCloneLock(const QXCloneLock&) = delete;
    QXCloneLock& operator=(const QXCloneLock&) = delete;
    // Takes a parallel data space off its VI's chain and disposes it
    // (DisposeDataSpace, no publics removed) once the outermost hold ends.
    void DisposeLater(UHandle dsh);
};
// For asserts only.
bool QXCloneLockHeldByMe();
// The first parallel data space of the VI, null when it has none.
UHandle VIFirstParallelDataSpace(const VIRec* vi);

// Disposal and purging.
void DisposeVI(VIRec* vi, bool removePublic);
// Disposals that the VI's references made wait for calls on other threads,
// finished on threads of their own (DisposeVI): how many are under way.
int32 VILateDisposalsUnderWay();
int32 TryDisposeVI(VIRec* vi, int32 ignored, bool force);
bool VICanBeDisposed(VIRec* vi);
void PurgeUnusedVIs(bool force);
int32 CleanUpTestSet(int32 arg);
// The VIs on the list that the purge's and the clean-up's walks have visited
// under the list's hold, counted from the start (wrapping): a measure of
// their work for tests.
uInt32 QXVIListWalkSteps();

// Purge protection (any thread).
int32 SetPurgeability(VIRec* vi, bool purgeable);
bool IsPurgeable(VIRec* vi);

// The list of VIs in memory.
bool IsVIInMemory(const void* p);
// True when dsh is one of vi's data spaces (its main one or a clone on the
// chain) and still a data space. Handles are compared before any is read.
bool VIHasDataSpace(VIRec* vi, UHandle dsh);
void InsertVIInList(VIRec* vi);
bool RemoveVIFromList(VIRec* vi);
// Places caller and callee again after a call between them was linked or
// unlinked (every VI stands after its subVIs): each one on the list leaves
// it and joins it again, callee first, all in one hold of the list lock, so
// that a walk under QXVIListHold never finds either of them off the list.
// A VI off the list stays off.
void VIListPlaceLinked(VIRec* caller, VIRec* callee);
// Whether any proxy callee is on the list (any thread; a snapshot).
bool QXAnyProxyCalleeListed();
// Keeps the list's index by name after vi's linkerName was changed from old
// (nothing for a VI off the list).
void VIListNameChanged(VIRec* vi, const LinkerName* old);
VIRec* VIListHead();
VIRec* VIListTail();
// A hold of the list lock for a walk from outside along the links (from
// VIListHead or VIListTail): while it is held no VI joins or leaves the list
// and none on it is freed. A thread may hold it more than once. Lock order:
// it may be taken with the clone lock held; while it is held, only leaf
// locks (the linker's names and publics, the memory manager, debug reports)
// are taken and nothing is waited for (the main thread, a clump, the VI
// Server's or the proxy callers' locks): a walk that must call out gathers
// what it needs under the hold and acts after it.
class QXVIListHold {
public:
    QXVIListHold();
    ~QXVIListHold();
    QXVIListHold(const QXVIListHold&) = delete;
    QXVIListHold& operator=(const QXVIListHold&) = delete;
};
// The VIs that a walk gathered under the list's hold and acts on after it
// (reads, state changes, notices to the host): each one kept here stays in
// memory until the set ends, for DisposeVI waits for its keeps before it
// frees anything. A VI whose disposal has begun is not kept, and the walk
// passes it over. A set is its thread's; the disposing thread's own sets
// drop their keeps of the VI instead of being waited for. While a set keeps VIs its thread neither waits for
// the main thread nor takes a lock held around a disposal (the proxy
// modules' locks), nor disposes of a VI that another thread's set keeps.
class QXVIWalkPins {
public:
    QXVIWalkPins();
    ~QXVIWalkPins();
    QXVIWalkPins(const QXVIWalkPins&) = delete;
    QXVIWalkPins& operator=(const QXVIWalkPins&) = delete;
    // The list's hold held. True when vi is kept (a null VI or one being
    // disposed of is not). A VI may be kept more than once.
    bool Keep(VIRec* vi);
    // For the disposal of vi on this thread: this thread's sets keep it no
    // longer (they pass over it when they end).
    static void DropOwnKeeps(VIRec* vi);

private:
    std::vector<VIRec*> mKept;
    QXVIWalkPins* mOuter;
};
// The disposals that waited for a walk's keeps, counted from the start
// (wrapping): a measure for tests.
uInt32 QXVIWalkWaits();
int32 MarkTreeMembers(VIRec* vi, int32 arg, bool skipExcluded);

// Caller/subVI bookkeeping (the linker records calls through these).
MgErr VIAddSubVI(VIRec* caller, VIRec* sub);
void VIRemoveSubVI(VIRec* caller, VIRec* sub);
int32 VIListCount(GnrcListHandle list);
VIRec* VIListAt(GnrcListHandle list, int32 index);

MgErr SetVITitle(VIRec* vi, ConstPStr title, int32* changed, bool notify);

// Dialog tools that this target does not have.
extern "C" {
int32 DumpDialogsToDirectory();
MgErr RecompileDialogs();
MgErr SaveDialogAsVIExternal();
MgErr SaveRunTimeDialogVIs();
}

// Module state: init clears the list and counters; uninit disposes every VI.
// Whether new VI objects preallocate their data: both the "autoPreallocate"
// setting and the setting of configuration token 251 are on.
bool AutoPreallocateEnabled();
void VIObjInit();
void VIObjUninit();

// A name no VI in memory bears: "[n] <name or base>" for kind 1, "<base> n"
// otherwise, the base being text `kind` of the new-VI names (string list 301
// of the application resource file, built in). name is in/out; returns the counter used (never 0), or 0
// for a kind outside 0..15.
int32 NewUntitledName(PStr name, int32 kind);
// A VI on the list whose name equals name ignoring case; null when none.
VIRec* FindVIOnList(ConstPStr name);
// The VI found last by name when it bears this name (ignoring case), looked
// up without the list lock; never a proxy VI. Null when it does not answer
// (FindVIOnList then does).
VIRec* FindVIOnListRemembered(ConstPStr name);
// The first VI of the given type on the list whose name equals name ignoring
// case; null when none.
VIRec* FindVIOnListOfType(ConstPStr name, int16 type);

// The VI found last by name, the only one of its name, with a copy of that
// name: asked again for the same name (a loop opening one VI), a look-up on
// any thread answers from it after one comparison of names, without the list
// lock and without reading the VI or the linker's name. Written only under
// the list lock, and every change of the list's index forgets it, so while it
// names a VI that VI is on the list under that name. The sequence word is odd
// while it is written: a reader that sees it odd, or changed after its reads,
// does not answer. Kept by vilist.cpp; read here so that the open node's
// look-up runs in line.
struct QXLastFoundVI {
    std::atomic<uInt32> seq{0};
    std::atomic<VIRec*> vi{nullptr};
    // The name laid out as a long string is: its count word, then its bytes
    // four a word, the last word's bytes past the name 0, so that a look-up
    // compares the count and then whole words.
    std::atomic<uInt32> name[1 + 64]{};
};
[[gnu::visibility("hidden")]] extern QXLastFoundVI gQXLastFoundVI;

// FindVIOnListRemembered for the name a long string holds: answers only the
// same spelling, without a copy of the name; null when it does not answer
// (the look-up of its short copy, its first 255 bytes, then does: a count
// past 255 is never the one kept).
inline VIRec* FindVIOnListRememberedLStr(const LStr* name) {
    QXLastFoundVI& last = gQXLastFoundVI;
    if (!name) return nullptr;
    const uInt32 s = last.seq.load(std::memory_order_acquire);
    VIRec* vi = last.vi.load(std::memory_order_relaxed);
    const uInt32 count = last.name[0].load(std::memory_order_relaxed);
    if ((s & 1) || !vi || count != uInt32(name->cnt)) return nullptr;
    const uChar* text = name->str;
    const std::atomic<uInt32>* kept = last.name + 1;
    const uInt32 words = count / 4;
    bool same = true;
    for (uInt32 w = 0; same && w < words; ++w) {
        uInt32 word;
        std::memcpy(&word, text + 4 * w, 4);
        same = kept[w].load(std::memory_order_relaxed) == word;
    }
    if (const uInt32 rest = count % 4; same && rest) {
        // The word that ends with the name (from the count's bytes for a
        // name shorter than a word), its bytes compared already shifted out:
        // the name's bytes come first in a word.
        static_assert(std::endian::native == std::endian::little);
        uInt32 word;
        std::memcpy(&word, reinterpret_cast<const uChar*>(name) + count, 4);
        word >>= 8 * (4 - rest);
        same = kept[words].load(std::memory_order_relaxed) == word;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return same && last.seq.load(std::memory_order_relaxed) == s ? vi : nullptr;
}
