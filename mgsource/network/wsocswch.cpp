// The socket select thread and the IrDA switch.
//
// gSocketList is five parallel arrays of kSelectListSize entries and a count,
// guarded by its own ThMutex ("gSocketList"), with, beside them, the share
// each entry is charged to and the table of shares (see wsocswch.h). The
// list's invariants, kept by every add, remove and share change:
//   1. gCount = entries charged to the free room + the entries of shares.
//   2. An open share keeps its size while its listener is listed, and
//      afterwards only the entries its connections hold (it closes with
//      the last of them); its connections never hold more than its size
//      while the listener is listed.
//   3. Free-room entries + what the shares keep <= kSelectListSize, so a
//      connection admitted to a share always finds an entry.
// The NC layer registers and
// removes sockets from any thread (with its connections lock held); the
// select thread takes the list lock for one whole poll of a family and
// delivers its reports only after releasing it, so the NC connections lock
// is never taken inside the list lock (lock order: NC connections, then the
// list). Each listing carries a serial, and each report the serial its poll
// saw: between the poll and the delivery the socket may have closed and its
// number gone to a new connection, which must not take the old socket's
// readiness or error for its own (the delivery drops such a report).
//
// The select thread:
//
//     not started --EQXStartup--> running --EQXCleanup--> stop requested --> stopped
//
// waits at most "SelectCallInterval" ms, polls family 0 (IP) and then family
// 1 (IrDA) with a zero time-out select through the family's socket function
// table, and reports readiness in list order. The wait is a select on the IP
// sockets bounded by the interval, over only the conditions the last poll
// did not find (a socket last seen readable is left out of the read set, and
// so on): it ends the moment something new happens (for the proxied WinSock,
// when a reply batch changes the readiness flags), while a condition that
// persists is still reported once per interval, as the sleep did, and never
// makes the thread spin. A socket that joins the list while that select
// waits ends it at once when the IP set offers a wakeable select
// (NCIPSocketSet's waitSelect and selectWake: the engine's proxied WinSock
// and the tests' Linux set do), so that the next pass watches it instead of
// the end of the interval; so does the stop request. Without IP sockets, or
// when that select fails, the wait lasts the interval unless a socket joins
// the list meanwhile (then the next pass watches it at once). A socket the last poll newly found readable
// would stay left out of that select after its reader had taken the data, so
// the next data on a connection would wait for the end of the interval: the
// pass after such a poll therefore first waits (at most the interval, which
// then stands for the pass's wait) for the NC layer's note that the reader of
// each such socket found it empty (SelectListNoteDrained), and the select
// that follows watches those sockets again. A listener is read by its accept,
// which notes once the accept made on the report has its answer: the next
// client then ends the wait at once (without the note a client that came
// after an accept, with nothing else moving, was seen only at the end of the
// interval, one connection per interval). A listener whose share is full
// stays out of the wait (a client taken then would only be refused) until a
// place of its share frees. An interval of 0 waits (or sleeps) 1 ms: the wait
// still ends at the first new condition, and an idle layer costs a wake-up
// per millisecond instead of a processor. A failing select never ends the
// thread: the broken sockets are found, reported with their error and left
// out of the repeated select of the same round.
//
// IrDA: "irda.dll" is loaded through the external-code loader; its thirteen
// Ir_* entry points sit behind a 19-entry wrapper table of the NC layer's
// shape. Without the library (or with "irdaOnPharLapType" left at its
// default) IrDA is simply unavailable.

#include "mgsource/network/wsocswch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxapi/timemgr.h"
#include "qxdoorbell.h"

namespace {

// ---- The socket list -------------------------------------------------------------------

ThMutex gListLock = nullptr;
int32 gCount = 0;
int32 gSockets[kSelectListSize];
uInt32 gInterest[kSelectListSize];
uInt32 gReported[kSelectListSize];
int32 gFamily[kSelectListSize];
const NCSockFuncs* gTables[kSelectListSize];
// What the last poll found for the entry (kSeen* bits; IP only).
uInt32 gSeen[kSelectListSize];
// The share the entry is charged to, -1 for the free room.
int32 gCharge[kSelectListSize];
// The entry's listing serial (SelectListSerial); gLastSerial is the last one
// given out (skipping 0).
uInt32 gSerial[kSelectListSize];
uInt32 gLastSerial = 0;
// Tests: the hold between a poll and its delivery.
std::atomic<SelectReportHoldProc> gReportHold{nullptr};
std::atomic<void*> gReportHoldArg{nullptr};

// One share: the listener it serves (-1 once that listener has left the
// list), its size and the entries its connections hold.
struct Share {
    bool open = false;
    int32 owner = -1;
    int32 family = -1;
    int32 size = 0;
    int32 used = 0;
    uInt32 lastReportMs = 0;
    int32 unreported = 0;
    bool reported = false;
    // Found full by its listener (SelectListShareRoom): the next entry it
    // gives back is announced (gRoomFreed).
    bool starved = false;
    char name[40] = {};
};
Share gShares[kSelectMaxShares];
// A share found full has had an entry given back since (any thread).
std::atomic<bool> gRoomFreed{false};

// Shares kept for listeners that have not asked yet (SelectListReserveShare),
// by the name their listener's share will have. Guarded by their own lock:
// they are made before the network starts (and gListLock exists); read
// under gListLock (lock order: gListLock, then gReserveLock).
struct Reservation {
    int32 size = 0;
    char name[40] = {};
};
std::mutex gReserveLock;
Reservation gReserved[kSelectMaxShares];

// The open share that a listener holds under the name, -1 when none.
int32 HeldShareNamed(const char* name) {
    for (int32 k = 0; k < kSelectMaxShares; ++k)
        if (gShares[k].open && gShares[k].owner >= 0 && std::strncmp(gShares[k].name, name, sizeof(Share::name)) == 0)
            return k;
    return -1;
}

// Entries kept for reservations beyond what their listeners' shares hold
// already, leaving out the reservation named except (may be null). A
// reservation whose listener has not taken its share yet keeps an entry
// for that listener too: the listeners' room is not counted on for it.
int32 ReservedBeyondShares(const char* except) {
    std::lock_guard<std::mutex> hold(gReserveLock);
    int32 kept = 0;
    for (const Reservation& r : gReserved) {
        if (r.size <= 0 || (except && std::strncmp(r.name, except, sizeof(r.name)) == 0)) continue;
        const int32 k = HeldShareNamed(r.name);
        kept += k >= 0 ? std::max(r.size - std::max(gShares[k].size, gShares[k].used), 0) : r.size + 1;
    }
    return kept;
}

// The size reserved under the name, 0 when none.
int32 Reserved(const char* name) {
    std::lock_guard<std::mutex> hold(gReserveLock);
    for (const Reservation& r : gReserved)
        if (r.size > 0 && std::strncmp(r.name, name, sizeof(r.name)) == 0) return r.size;
    return 0;
}

// Entries the shares keep (invariant 2).
int32 KeptByShares() {
    int32 kept = 0;
    for (const Share& sh : gShares)
        if (sh.open) kept += sh.owner >= 0 ? std::max(sh.size, sh.used) : sh.used;
    return kept;
}

// Entries charged to the free room.
int32 FreeRoomUsed() {
    int32 n = gCount;
    for (const Share& sh : gShares)
        if (sh.open) n -= sh.used;
    return n;
}

bool AnyShareKept() {
    for (const Share& sh : gShares)
        if (sh.open && sh.owner >= 0) return true;
    return false;
}

// Free-room entries a new entry of the kind may still take.
int32 FreeRoom(bool listener) {
    const int32 room = kSelectListSize - FreeRoomUsed() - KeptByShares() - ReservedBeyondShares(nullptr);
    return listener || !AnyShareKept() ? room : room - kSelectListenerRoom;
}

int32 ShareOf(int32 listenerSocket, int32 family) {
    for (int32 k = 0; k < kSelectMaxShares; ++k)
        if (gShares[k].open && gShares[k].owner == listenerSocket && gShares[k].family == family) return k;
    return -1;
}

// An entry leaves its share; a share without listener and entries closes.
void Uncharge(int32 i) {
    const int32 k = gCharge[i];
    gCharge[i] = -1;
    if (k >= 0) {
        Share& sh = gShares[k];
        sh.used--;
        if (sh.starved && sh.owner >= 0 && sh.owner != gSockets[i] && sh.used < sh.size) {
            sh.starved = false;
            gRoomFreed.store(true, std::memory_order_release);
        }
    }
    for (Share& sh : gShares)
        if (sh.open && sh.owner == gSockets[i] && sh.family == gFamily[i]) sh.owner = -1;
    for (Share& sh : gShares)
        if (sh.open && sh.owner < 0 && sh.used <= 0) sh = Share{};
}

// kSeenAwaitDrain: newly seen readable by the last poll, its reader not yet
// found empty; the thread's next wait is for that (DrainBell).
enum : uInt32 { kSeenRead = 1, kSeenWrite = 2, kSeenExcept = 4, kSeenAwaitDrain = 8 };
// Entries with kSeenAwaitDrain; the last note that clears one rings DrainBell
// (under the list lock).
int32 gAwaitingDrain = 0;
// The thread's two waits, on doorbells: a ring while nobody waits costs no
// system call (the notes come once per read of every connection). Plain
// words, constant-initialised.
uint32_t gDrainBellWords[2] = {};
// Rung when a socket joins or leaves the list: the thread's wait over an
// empty list, or after a failed select (a socket of its sets closed under
// it), ends for it instead of at the interval.
uint32_t gListBellWords[2] = {};
// The wake of the select the thread waits in now (the IP set's selectWake),
// null while it waits in none or in one that cannot be woken; guarded by
// the list lock. A socket that joins the list meanwhile ends that select at
// once, so that it is watched from the next wait on instead of from the end
// of the interval.
void(NC_SOCKAPI* gWaitWake)() = nullptr;

QxDoorbell DrainBell() {
    return QxDoorbell(gDrainBellWords, false, true);
}

QxDoorbell ListBell() {
    return QxDoorbell(gListBellWords, false, true);
}

void ClearEntry(int32 i) {
    gSockets[i] = -1;
    gInterest[i] = 0;
    gReported[i] = 0;
    gSeen[i] = 0;
    gFamily[i] = -1;
    gTables[i] = nullptr;
    gCharge[i] = -1;
    gSerial[i] = 0;
}

int32 FindEntry(int32 socket, int32 family) {
    for (int32 i = 0; i < gCount; ++i)
        if (gSockets[i] == socket && gFamily[i] == family) return i;
    return -1;
}

bool InSet(const QXFdSet& set, int32 socket) {
    for (uInt32 i = 0; i < set.fd_count && i < kQXFdSetSize; ++i)
        if (set.fd_array[i] == QXSocket(socket)) return true;
    return false;
}

// Each list entry is unique to its socket and family (SelectListAdd), so a
// set built from one family's entries takes each socket once without a
// search of it.
void AppendToSet(QXFdSet& set, int32 socket) {
    if (set.fd_count < kQXFdSetSize) set.fd_array[set.fd_count++] = QXSocket(socket);
}

// Copies the members only: a set of a few sockets is not 260 bytes of work.
void CopySet(QXFdSet& to, const QXFdSet& from) {
    to.fd_count = std::min(from.fd_count, kQXFdSetSize);
    std::memcpy(to.fd_array, from.fd_array, to.fd_count * sizeof(QXSocket));
}

// The members of a set (one built here, or one a select answered), for a
// look-up by socket that does not walk the set: the proxy's socket numbers
// lie below 256, and any larger number (another family's) is looked up in
// the set itself.
class SetMembers {
public:
    explicit SetMembers(const QXFdSet& set) : mSet(set) {
        for (uInt32 i = 0; i < set.fd_count && i < kQXFdSetSize; ++i) {
            const QXSocket s = set.fd_array[i];
            if (s < kMarked)
                mBits[s / 32] |= 1u << (s % 32);
            else
                mOthers = true;
        }
    }
    bool Has(int32 socket) const {
        const QXSocket s = QXSocket(socket);
        if (s < kMarked) return (mBits[s / 32] >> (s % 32)) & 1u;
        return mOthers && InSet(mSet, socket);
    }

private:
    static constexpr QXSocket kMarked = 256;
    const QXFdSet& mSet;
    uInt32 mBits[kMarked / 32] = {};
    bool mOthers = false;
};

void RemoveFromSet(QXFdSet& set, int32 socket) {
    for (uInt32 i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == QXSocket(socket)) {
            set.fd_array[i] = set.fd_array[--set.fd_count];
            return;
        }
}

// Called with the list lock held: the entry's reader has noted (or the
// entry leaves the list); the last one wakes the thread.
void EndAwaitLocked(int32 i) {
    gSeen[i] &= ~kSeenAwaitDrain;
    if (gAwaitingDrain > 0 && --gAwaitingDrain == 0) DrainBell().Ring();
}

// ---- The thread ------------------------------------------------------------------------

ThThread gThread = nullptr;
std::atomic<int32> gPasses{0};
volatile int32 gRunning = 0;
volatile int32 gStopRequested = 0;
volatile int32 gStopped = 0;

int32 SelectThreadProc(void* arg) {
    const int32 interval = int32(reinterpret_cast<intptr_t>(arg));
    int32 pri = 3, veryHigh = 0, timeCritical = 1;
    CfgRead(kCfgInt32, "SelectThreadPriority", &pri);
    CfgRead(kCfgBool, "HardWaitVeryHigh", &veryHigh);
    CfgRead(kCfgBool, "HardWaitTimeCritical", &timeCritical);
    if (pri > 4) pri = 4;
    if (veryHigh) {
        if (pri > 2) pri = 2;
    } else if (timeCritical) {
        if (pri > 3) pri = 3;
    }
    if (pri < 0) pri = 0;
    ThThreadSetPriority(gThread ? gThread : ThThreadSelf(), pri);
    SelectReport reports[kSelectListSize];
    // An interval of 0 asks for the shortest wait, not for none: the wait
    // ends as soon as a watched condition changes, and a thread that never
    // waited would take a processor for itself while the layer is idle.
    const int32 wait = interval > 0 ? interval : 1;
    while (!__atomic_load_n(&gStopRequested, __ATOMIC_ACQUIRE)) {
        gPasses.fetch_add(1, std::memory_order_relaxed);
        // After a poll that found readable streams: first the wait for their
        // readers, bounded by the interval (which then stands for this pass's
        // wait), then the select, which watches them again.
        bool waited = false;
        if (SelectTakeAwaitingDrain()) waited = !SelectWaitDrained(wait);
        bool changed = false;
        if (!waited) {
            // Taken before the select looks at the list: a socket that joins
            // it afterwards ends the wait below at once.
            const QxDoorbell listed = ListBell();
            const uint32_t ticket = listed.Ticket();
            changed = SelectWaitForChange(wait);
            // Nothing to select on (or the select failed): a socket that
            // joins or leaves the list ends the wait, the interval bounds it.
            if (!changed && !listed.Wait(ticket, wait)) WSleep(wait);
        }
        QxTrace(kQxTraceSelectWoke, changed ? 1u : 0u);
        SelectEndAwaitingDrain();
        for (int32 family = kNCFamilyIP; family <= kNCFamilyIrda; ++family) {
            int32 count = 0;
            SelectPollFamily(family, reports, &count);
            if (count > 0)
                if (const SelectReportHoldProc hold = gReportHold.load(std::memory_order_acquire))
                    hold(reports, count, gReportHoldArg.load(std::memory_order_acquire));
            for (int32 i = 0; i < count; ++i)
                QxTrace(kQxTraceSelectReport, uInt32(reports[i].socket) << 8 | (reports[i].code & 0xFF));
            NCNotifyReports(reports, count);
        }
        // Callbacks of direct connections run here and may start operations
        // with time-outs, whose handlers are queued to this thread: run them,
        // or those time-outs would never fire.
        OccurRunPendingHere();
    }
    __atomic_store_n(&gStopped, 1, __ATOMIC_RELEASE);
    return 0;
}

// ---- IrDA ------------------------------------------------------------------------------

using IrConnectFn = int32(NC_SOCKAPI*)(int32 s, const void* addr);
using IrListenFn = int32(NC_SOCKAPI*)(int32 s);
using IrAcceptFn = int32(NC_SOCKAPI*)(int32 s, void* addr, int32* len);
using IrReceiveFn = int32(NC_SOCKAPI*)(int32 s, char* buf, int32 len);
using IrSendFn = int32(NC_SOCKAPI*)(int32 s, const char* buf, int32 len);
using IrCloseSocketFn = int32(NC_SOCKAPI*)(int32 s);
using IrBindFn = int32(NC_SOCKAPI*)(int32 s, const void* addr);
using IrSocketFn = int32(NC_SOCKAPI*)();
using IrGetLastErrorFn = int32(NC_SOCKAPI*)();
using IrNotifyFn = void(NC_SOCKAPI*)(int32 socket, uInt32 code);
using IrStartupFn = int32(NC_SOCKAPI*)(int32 port, int32 type, IrNotifyFn notify);
using IrCleanupFn = int32(NC_SOCKAPI*)();
using IrSelectFn = int32(NC_SOCKAPI*)(int32 n, QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, const QXTimeVal* t);
using IrEnumDeviceFn = int32(NC_SOCKAPI*)(void* buffer);

struct IrdaEntries {
    IrConnectFn connect;
    IrListenFn listen;
    IrAcceptFn accept;
    IrReceiveFn receive;
    IrSendFn send;
    IrCloseSocketFn closeSocket;
    IrBindFn bind;
    IrSocketFn socket;
    IrGetLastErrorFn getLastError;
    IrStartupFn startup;
    IrCleanupFn cleanup;
    IrSelectFn select;
    IrEnumDeviceFn enumDevice;
};

constexpr const char* kIrdaEntryNames[13] = {
    "Ir_Connect", "Ir_Listen",       "Ir_Accept",  "Ir_Receive", "Ir_Send",   "Ir_CloseSocket", "Ir_Bind",
    "Ir_Socket",  "Ir_GetLastError", "Ir_Startup", "Ir_Cleanup", "Ir_Select", "Ir_Enum_Device",
};
static_assert(sizeof(IrdaEntries) == sizeof(kIrdaEntryNames));

constexpr char kIrdaDefaultLib[] = "irda.dll";
const char* gIrdaLibName = kIrdaDefaultLib;
pl::HMODULE gIrdaLib = nullptr;
IrdaEntries gIr{};
NCSockFuncs gIrdaTable{};
volatile int32 gIrdaAvailable = 0;

int32 NC_SOCKAPI IrWConnect(QXSocket s, const QXSockAddr* name, int32) {
    return gIr.connect(int32(s), name);
}
int32 NC_SOCKAPI IrWListen(QXSocket s, int32) {
    return gIr.listen(int32(s));
}
QXSocket NC_SOCKAPI IrWAccept(QXSocket s, QXSockAddr* addr, int32* len) {
    return QXSocket(int32(int8(gIr.accept(int32(s), addr, len))));
}
int32 NC_SOCKAPI IrWRecv(QXSocket s, char* buf, int32 len, int32) {
    return gIr.receive(int32(s), buf, len);
}
int32 NC_SOCKAPI IrWSend(QXSocket s, const char* buf, int32 len, int32 flags) {
    if (flags & kNCPbIrdaWriteReady) return gIr.send(int32(s), nullptr, 0);
    return gIr.send(int32(s), buf, len);
}
int32 NC_SOCKAPI IrWCloseSocket(QXSocket s) {
    return gIr.closeSocket(int32(s));
}
int32 NC_SOCKAPI IrWBind(QXSocket s, const QXSockAddr* name, int32) {
    return gIr.bind(int32(s), name);
}
QXSocket NC_SOCKAPI IrWSocket(int32, int32, int32) {
    return QXSocket(int32(int8(gIr.socket())));
}
int32 NC_SOCKAPI IrWSelect(int32 n, QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, const QXTimeVal* t) {
    // IrDA sockets are polled for readability only.
    if (wr) wr->fd_count = 0;
    if (ex) ex->fd_count = 0;
    return gIr.select(n, rd, nullptr, nullptr, t);
}
int32 NC_SOCKAPI IrWLastError() {
    return __atomic_load_n(&gIrdaAvailable, __ATOMIC_ACQUIRE) ? gIr.getLastError() : -1;
}
int32 NC_SOCKAPI IrWStartup(uInt16, QXWSAData*) {
    int32 port = 2, type = -1;
    CfgRead(kCfgInt32, "irdaOnPharLapCommPort", &port);
    CfgRead(kCfgInt32, "irdaOnPharLapType", &type);
    if (type != 0 && type != 1) return -1;
    return gIr.startup(port, type, NCIrdaNotify);
}
int32 NC_SOCKAPI IrWCleanup() {
    gIr.cleanup();
    return 1;
}

void ClearIrda() {
    gIr = IrdaEntries{};
    gIrdaTable = NCSockFuncs{};
    if (gIrdaLib) UnloadExternalLib(gIrdaLib);
    gIrdaLib = nullptr;
}

} // namespace

// ---- The list ---------------------------------------------------------------------------

MgErr SelectListUpdate(int32 socket, uInt32 interest, const NCSockFuncs* table, int32 family, int32 add) {
    if (add) return SelectListAdd(socket, interest, table, family, kSelChargeConnection);
    if ((family != kNCFamilyIP && family != kNCFamilyIrda) || socket == -1) return kMgErrNone;
    ThMutexLock lock(gListLock);
    const int32 i = FindEntry(socket, family);
    if (i < 0) return kMgErrNone;
    if (gSeen[i] & kSeenAwaitDrain) EndAwaitLocked(i);
    const int32 share = gCharge[i];
    Uncharge(i);
    for (int32 j = i; j + 1 < gCount; ++j) {
        gSockets[j] = gSockets[j + 1];
        gInterest[j] = gInterest[j + 1];
        gReported[j] = gReported[j + 1];
        gSeen[j] = gSeen[j + 1];
        gFamily[j] = gFamily[j + 1];
        gTables[j] = gTables[j + 1];
        gCharge[j] = gCharge[j + 1];
        gSerial[j] = gSerial[j + 1];
    }
    ClearEntry(--gCount);
    // A select that failed on the socket just closed waits for this.
    ListBell().Ring();
    // A place of a full share freed: its listener, left out of the wait
    // while clients waiting there could only be refused, is watched again.
    if (share >= 0 && gShares[share].open && gShares[share].owner >= 0 && gShares[share].used < gShares[share].size) {
        const int32 l = FindEntry(gShares[share].owner, gShares[share].family);
        if (l >= 0) gSeen[l] &= ~kSeenRead;
    }
    return kMgErrNone;
}

void SelectListNoteDrained(int32 socket, int32 family) {
    if (family != kNCFamilyIP) return;
    ThMutexLock lock(gListLock);
    const int32 i = FindEntry(socket, family);
    if (i < 0) return;
    // A listener whose share is full stays out of the wait (a client taken
    // now would only be refused) until a place frees.
    const int32 k = (gInterest[i] & kSelListener) ? ShareOf(socket, family) : -1;
    if (k < 0 || gShares[k].used < gShares[k].size) gSeen[i] &= ~kSeenRead;
    if (gSeen[i] & kSeenAwaitDrain) EndAwaitLocked(i);
}

bool SelectTakeAwaitingDrain() {
    ThMutexLock lock(gListLock);
    return gAwaitingDrain > 0;
}

bool SelectWaitDrained(int32 ms) {
    const QxDoorbell bell = DrainBell();
    uint32_t ticket = 0;
    {
        // The ticket is taken while the notes are still awaited: the last
        // one rings after it. A note of an earlier pass rang before it and
        // cannot end this wait.
        ThMutexLock lock(gListLock);
        if (gAwaitingDrain == 0) return true;
        ticket = bell.Ticket();
    }
    if (ms > 0 && !bell.Wait(ticket, ms)) WSleep(ms);
    ThMutexLock lock(gListLock);
    return gAwaitingDrain == 0;
}

void SelectEndAwaitingDrain() {
    {
        ThMutexLock lock(gListLock);
        if (gAwaitingDrain > 0)
            for (int32 i = 0; i < gCount; ++i)
                gSeen[i] &= ~kSeenAwaitDrain;
        gAwaitingDrain = 0;
    }
    // A note that comes after this rings for nobody: the next pass's wait
    // takes its ticket later, so it does not end on it.
}

MgErr SelectListAdd(int32 socket, uInt32 interest, const NCSockFuncs* table, int32 family, int32 charge,
                    SelectShareRefusal* refusal) {
    if (refusal) *refusal = SelectShareRefusal{};
    if ((family != kNCFamilyIP && family != kNCFamilyIrda) || socket == -1) return kMgErrNone;
    ThMutexLock lock(gListLock);
    const int32 i = FindEntry(socket, family);
    if (i >= 0) {
        gInterest[i] |= interest;
        gFamily[i] = family;
        gTables[i] = table;
        return kMgErrNone;
    }
    const int32 k = charge >= 0 ? ShareOf(charge, family) : -1;
    if (k >= 0) {
        Share& sh = gShares[k];
        if (sh.used >= sh.size) {
            const uInt32 now = MilliSecs();
            const bool report = !sh.reported || now - sh.lastReportMs >= 1000;
            if (refusal) {
                refusal->full = true;
                refusal->report = report;
                refusal->size = sh.size;
                refusal->unreported = report ? sh.unreported : 0;
                std::memcpy(refusal->name, sh.name, sizeof(refusal->name));
            }
            if (report) {
                sh.reported = true;
                sh.lastReportMs = now;
                sh.unreported = 0;
            } else {
                sh.unreported++;
            }
            return kMgErrTooManyFiles;
        }
    } else if (FreeRoom(charge == kSelChargeListener) <= 0) {
        // No room left that this socket may take: refuse it rather than take
        // what is kept for others (or write past the arrays).
        return kMgErrTooManyFiles;
    }
    if (gCount >= kSelectListSize) {
        // Invariant 3 broken: never write past the arrays.
        DWarnInternal("gSocketList: no entry left for an admitted socket");
        return kMgErrTooManyFiles;
    }
    const int32 n = gCount++;
    gSockets[n] = socket;
    gInterest[n] = interest;
    gReported[n] = 0;
    gSeen[n] = 0;
    gFamily[n] = family;
    gTables[n] = table;
    gCharge[n] = k;
    if (++gLastSerial == 0) ++gLastSerial;
    gSerial[n] = gLastSerial;
    if (k >= 0) gShares[k].used++;
    ListBell().Ring();
    if (family == kNCFamilyIP && gWaitWake) gWaitWake();
    return kMgErrNone;
}

int32 SelectListSetShare(int32 listenerSocket, int32 family, int32 size, const char* name) {
    if ((family != kNCFamilyIP && family != kNCFamilyIrda) || listenerSocket == -1) return 0;
    ThMutexLock lock(gListLock);
    if (FindEntry(listenerSocket, family) < 0) return 0;
    int32 k = ShareOf(listenerSocket, family);
    if (size <= 0) {
        // Given back: its connections keep their entries until they close.
        if (k >= 0) {
            gShares[k].owner = -1;
            if (gShares[k].used <= 0) gShares[k] = Share{};
        }
        return 0;
    }
    if (k < 0) {
        for (int32 j = 0; j < kSelectMaxShares && k < 0; ++j)
            if (!gShares[j].open) k = j;
        if (k < 0) return 0;
        gShares[k] = Share{};
        gShares[k].open = true;
        gShares[k].owner = listenerSocket;
        gShares[k].family = family;
    }
    Share& sh = gShares[k];
    if (name) {
        std::strncpy(sh.name, name, sizeof(sh.name) - 1);
        sh.name[sizeof(sh.name) - 1] = 0;
    }
    // What the others keep (their reservations too), and the free room less
    // the listeners' room.
    const int32 keptByOthers = KeptByShares() - std::max(sh.size, sh.used) + ReservedBeyondShares(sh.name);
    int32 avail = kSelectListSize - FreeRoomUsed() - keptByOthers - kSelectListenerRoom;
    // A share reserved under this name kept an entry for its listener, which
    // is listed now (whichever free entry it took): that entry is the share's.
    if (Reserved(sh.name) > 0) avail++;
    // A share granted nothing stays, empty: its listener's clients wait for
    // it (and are reported as its) rather than take what the free room keeps
    // for the engine's own connections.
    sh.size = std::max(std::min(size, avail), 0);
    return sh.size;
}

int32 SelectListReserveShare(const char* name, int32 size) {
    if (!name || !name[0]) return 0;
    size = std::clamp<int32>(size, 0, kSelectListSize - kSelectListenerRoom);
    std::lock_guard<std::mutex> hold(gReserveLock);
    Reservation* slot = nullptr;
    for (Reservation& r : gReserved)
        if (r.size > 0 && std::strncmp(r.name, name, sizeof(r.name)) == 0) slot = &r;
    for (Reservation& r : gReserved)
        if (!slot && r.size <= 0) slot = &r;
    if (!slot) return 0;
    if (size == 0) {
        *slot = Reservation{};
        return 0;
    }
    std::strncpy(slot->name, name, sizeof(slot->name) - 1);
    slot->name[sizeof(slot->name) - 1] = 0;
    slot->size = size;
    return size;
}

bool SelectListShareOf(int32 listenerSocket, int32 family, int32* size, int32* used) {
    ThMutexLock lock(gListLock);
    const int32 k = ShareOf(listenerSocket, family);
    if (k < 0) return false;
    if (size) *size = gShares[k].size;
    if (used) *used = gShares[k].used;
    return true;
}

int32 SelectListShareRoom(int32 listenerSocket, int32 family, SelectShareRefusal* full) {
    if (full) *full = SelectShareRefusal{};
    ThMutexLock lock(gListLock);
    const int32 k = ShareOf(listenerSocket, family);
    if (k < 0) return -1;
    Share& sh = gShares[k];
    const int32 room = std::max(sh.size - sh.used, 0);
    if (room > 0) return room;
    sh.starved = true;
    if (full) {
        const uInt32 now = MilliSecs();
        full->full = true;
        full->report = !sh.reported || now - sh.lastReportMs >= 1000;
        full->size = sh.size;
        std::memcpy(full->name, sh.name, sizeof(full->name));
        if (full->report) {
            sh.reported = true;
            sh.lastReportMs = now;
        }
    }
    return 0;
}

bool SelectListRoomFreed() {
    return gRoomFreed.load(std::memory_order_acquire);
}

bool SelectListTakeRoomFreed() {
    return gRoomFreed.load(std::memory_order_acquire) && gRoomFreed.exchange(false, std::memory_order_acq_rel);
}

int32 SelectListRoomForConnections() {
    ThMutexLock lock(gListLock);
    return std::max(FreeRoom(false), 0);
}

void SelectListResetReported(int32 socket, int32 family) {
    ThMutexLock lock(gListLock);
    const int32 i = FindEntry(socket, family);
    if (i >= 0) gReported[i] &= ~0x10u;
}

MgErr SelectListMarkListener(int32 socket, int32 family) {
    if ((family != kNCFamilyIP && family != kNCFamilyIrda) || socket == -1) return kMgErrArg;
    ThMutexLock lock(gListLock);
    const int32 i = FindEntry(socket, family);
    if (i < 0) {
        DWarn("Socket is missing in gSocketList");
        return kMgErrArg;
    }
    gInterest[i] |= kSelListener;
    // What a poll found before the socket became a listener means nothing
    // now: it is watched afresh, and a wait for its reader ends.
    if (gSeen[i] & kSeenAwaitDrain) EndAwaitLocked(i);
    gSeen[i] = 0;
    return kMgErrNone;
}

uInt32 SelectListSerial(int32 socket, int32 family) {
    ThMutexLock lock(gListLock);
    const int32 i = FindEntry(socket, family);
    return i >= 0 ? gSerial[i] : 0;
}

void SelectSetReportHold(SelectReportHoldProc proc, void* arg) {
    gReportHoldArg.store(arg, std::memory_order_release);
    gReportHold.store(proc, std::memory_order_release);
}

int32 SelectListCount() {
    ThMutexLock lock(gListLock);
    return gCount;
}

uInt32 SelectListInterest(int32 socket) {
    ThMutexLock lock(gListLock);
    for (int32 i = 0; i < gCount; ++i)
        if (gSockets[i] == socket) return gInterest[i];
    return 0;
}

MgErr SelectPollFamily(int32 family, SelectReport* reports, int32* count) {
    *count = 0;
    // Only the members are ever read: the sets start empty rather than
    // zeroed through.
    QXFdSet rd, wr, ex;
    rd.fd_count = wr.fd_count = ex.fd_count = 0;
    ThMutexLock lock(gListLock);
    int32 n = 0;
    const NCSockFuncs* table = nullptr;
    for (int32 i = 0; i < gCount; ++i) {
        if (gFamily[i] != family) continue;
        ++n;
        if (!table) table = gTables[i];
        if (gInterest[i] & kSelInterestRead) AppendToSet(rd, gSockets[i]);
        if (gInterest[i] & kSelInterestWrite) AppendToSet(wr, gSockets[i]);
        if (gInterest[i]) AppendToSet(ex, gSockets[i]);
    }
    if (n == 0) return kMgErrNone;
    if (!table || !table->select) return kMgErrArg;
    MgErr result = kMgErrNone;
    QXFdSet rdw, wrw, exw;
    // Each round either succeeds or takes at least one socket out; the list
    // holds at most kSelectListSize, so this ends.
    for (int32 round = 0; round <= kSelectListSize; ++round) {
        int32 rc = -1;
        for (int32 retry = 0; retry <= kNCInterruptRetries; ++retry) {
            CopySet(rdw, rd);
            CopySet(wrw, wr);
            CopySet(exw, ex);
            const QXTimeVal zero{0, 0};
            rc = table->select(n, &rdw, &wrw, &exw, &zero);
            if (rc >= 0 || !table->lastError || table->lastError() != kQXWSAEINTR) break;
        }
        if (rc >= 0) {
            const SetMembers rdm(rdw), wrm(wrw), exm(exw);
            for (int32 i = 0; i < gCount && family == kNCFamilyIP; ++i)
                if (gFamily[i] == family) {
                    const uInt32 before = gSeen[i];
                    if (before & kSeenAwaitDrain) --gAwaitingDrain;
                    gSeen[i] = (rc > 0 && rdm.Has(gSockets[i]) ? kSeenRead : 0u) |
                               (rc > 0 && wrm.Has(gSockets[i]) ? kSeenWrite : 0u) |
                               (rc > 0 && exm.Has(gSockets[i]) ? kSeenExcept : 0u);
                    // Newly readable (or still awaited): its reader's note
                    // ends the thread's next wait (a listener's reader is
                    // its accept, which notes once it has taken what the
                    // report offered).
                    if ((gSeen[i] & kSeenRead) && (!(before & kSeenRead) || (before & kSeenAwaitDrain))) {
                        gSeen[i] |= kSeenAwaitDrain;
                        ++gAwaitingDrain;
                    }
                }
            if (rc == 0) return result;
            for (int32 i = 0; i < gCount && *count < kSelectListSize; ++i) {
                if (gFamily[i] != family) continue;
                const int32 s = gSockets[i];
                uInt32 ev = 0, err = 0;
                const bool listener = (gInterest[i] & kSelListener) != 0;
                if (family == kNCFamilyIrda) {
                    if (rdm.Has(s) && listener) ev = 8;
                } else {
                    if (rdm.Has(s)) ev |= listener ? 8 : 1;
                    if (wrm.Has(s)) {
                        if (!(gReported[i] & 0x10)) {
                            ev |= 0x10;
                            gReported[i] |= 0x10;
                        } else {
                            ev |= 2;
                        }
                    }
                    if (exm.Has(s)) err = uInt32(kQXWSAENOTCONN);
                }
                if (ev || err) reports[(*count)++] = SelectReport{s, (err << 16) | ev, gSerial[i]};
            }
            return result;
        }
        const int32 wsa = table->lastError ? table->lastError() : 0;
        result = SockToMgErr(wsa);
        DPrintf("select returned err=%ld (mgerr=%ld)", long(wsa), long(result));
        // Find the broken sockets: their pending error names them.
        int32 removed = 0;
        for (int32 i = 0; i < gCount; ++i) {
            if (gFamily[i] != family || !InSet(ex, gSockets[i])) continue;
            const int32 s = gSockets[i];
            int32 sockErr = 0;
            if (!(gInterest[i] & kSelListener)) {
                const NCIPSocketSet* ip = NCGetIPSocketSet();
                int32 len = 4;
                // getsockopt is a WinSock call; IrDA sockets answer through
                // their own last error.
                if (family != kNCFamilyIP || !ip->getsockopt ||
                    ip->getsockopt(QXSocket(s), kQXSolSocket, kQXSoError, reinterpret_cast<char*>(&sockErr), &len) != 0)
                    sockErr = table->lastError ? table->lastError() : 0;
                if (sockErr == 0) continue; // healthy: stays in the sets
                DPrintf("select() reveals socket error on socket %d (err: %d)", int(s), int(sockErr));
                if (*count < kSelectListSize) reports[(*count)++] = SelectReport{s, uInt32(sockErr) << 16, gSerial[i]};
            }
            RemoveFromSet(rd, s);
            RemoveFromSet(wr, s);
            RemoveFromSet(ex, s);
            --n;
            ++removed;
        }
        if (n <= 0 || removed == 0) return result;
    }
    return result;
}

namespace {

// SelectWaitSets with the list lock held.
int32 WaitSetsLocked(QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, SelectFn* select) {
    rd->fd_count = wr->fd_count = ex->fd_count = 0;
    *select = nullptr;
    int32 n = 0;
    for (int32 i = 0; i < gCount; ++i) {
        if (gFamily[i] != kNCFamilyIP) continue;
        // The first entry's select serves the family (as in the poll); the
        // pointer is copied here, under the lock, because the table belongs
        // to a record that may be closed while the thread waits.
        if (!*select && gTables[i]) *select = gTables[i]->select;
        ++n;
        if ((gInterest[i] & kSelInterestRead) && !(gSeen[i] & kSeenRead)) AppendToSet(*rd, gSockets[i]);
        if ((gInterest[i] & kSelInterestWrite) && !(gSeen[i] & kSeenWrite)) AppendToSet(*wr, gSockets[i]);
        if (gInterest[i] && !(gSeen[i] & kSeenExcept)) AppendToSet(*ex, gSockets[i]);
    }
    return n;
}

} // namespace

int32 SelectWaitSets(QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, SelectFn* select) {
    ThMutexLock lock(gListLock);
    return WaitSetsLocked(rd, wr, ex, select);
}

bool SelectWaitForChange(int32 ms) {
    if (ms <= 0) return false;
    QXFdSet rd, wr, ex;
    SelectFn select = nullptr;
    int32 n = 0;
    {
        ThMutexLock lock(gListLock);
        n = WaitSetsLocked(&rd, &wr, &ex, &select);
        if (n == 0 || !select) return false;
        // The set's wakeable select, when it offers one for this family's
        // select: from here on a socket that joins the list ends the wait
        // (a wake before the select begins ends it at once).
        const NCIPSocketSet* ip = NCGetIPSocketSet();
        if (ip && ip->waitSelect && ip->selectWake && ip->funcs.select == select) {
            select = ip->waitSelect;
            gWaitWake = ip->selectWake;
        }
    }
    const QXTimeVal limit{ms / 1000, (ms % 1000) * 1000};
    const int32 rc = select(n, &rd, &wr, &ex, &limit);
    ThMutexLock lock(gListLock);
    gWaitWake = nullptr;
    return rc >= 0;
}

// ---- The thread -------------------------------------------------------------------------

MgErr EQXStartup() {
    if (!gListLock) {
        if (ThMutexCreate(&gListLock, "gSocketList") != kMgErrNone) return kMgErrMemFull;
        gCount = 0;
        gAwaitingDrain = 0;
        for (int32 i = 0; i < kSelectListSize; ++i)
            ClearEntry(i);
    }
    if (gRunning) return kMgErrNone;
    int32 interval = 2;
    CfgRead(kCfgInt32, "SelectCallInterval", &interval);
    if (interval < 0) interval = 0;
    gStopRequested = 0;
    gStopped = 0;
    const MgErr err = ThThreadCreate(&gThread, SelectThreadProc, reinterpret_cast<void*>(intptr_t(interval)));
    if (err) return err;
    gRunning = 1;
    return kMgErrNone;
}

void EQXCleanup() {
    if (gRunning && !__atomic_load_n(&gStopped, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&gStopRequested, 1, __ATOMIC_RELEASE);
        // A wait for a note or for a socket to join ends now, not at the
        // interval.
        DrainBell().Ring();
        ListBell().Ring();
        {
            // And so does the select it may wait in.
            ThMutexLock lock(gListLock);
            if (gWaitWake) gWaitWake();
        }
        while (!__atomic_load_n(&gStopped, __ATOMIC_ACQUIRE))
            WSleep(55);
    }
    if (gThread) ThThreadDestroy(gThread);
    gThread = nullptr;
    gRunning = 0;
    ThMutexDestroy(gListLock);
    gListLock = nullptr;
    gCount = 0;
    gAwaitingDrain = 0;
    for (int32 i = 0; i < kSelectListSize; ++i)
        ClearEntry(i);
    for (Share& sh : gShares)
        sh = Share{};
    gRoomFreed.store(false);
}

int32 SelectThreadPasses() {
    return gPasses.load(std::memory_order_relaxed);
}

bool SelectThreadRunning() {
    return gRunning && !__atomic_load_n(&gStopped, __ATOMIC_ACQUIRE);
}

// ---- IrDA -----------------------------------------------------------------------------------

MgErr IrdaStart() {
    if (gIrdaAvailable) return kMgErrNone;
    // IrDA starts only with "irdaOnPharLapType" 0 or 1: otherwise the
    // library could not be started anyway, and looking for it (here, then
    // from the host) would only report a failure on every healthy start.
    int32 type = -1;
    CfgRead(kCfgInt32, "irdaOnPharLapType", &type);
    if (type != 0 && type != 1) return kMgErrNone;
    char errText[512] = {};
    pl::HMODULE lib = nullptr;
    MgErr err = LoadExternalLib(gIrdaLibName, &lib, errText);
    if (err || !lib) {
        DPrintf("Failed to load irda on PharLap dll");
        return err ? err : kMgErrNoCodeEntry;
    }
    gIrdaLib = lib;
    void* procs[13] = {};
    for (int32 i = 0; i < 13; ++i) {
        if (LoadExternalFunc(kIrdaEntryNames[i], lib, &procs[i]) != kMgErrNone || !procs[i]) {
            ClearIrda();
            return kMgErrArg;
        }
    }
    std::memcpy(&gIr, procs, sizeof(gIr));
    gIrdaTable = NCSockFuncs{};
    gIrdaTable.connect = IrWConnect;
    gIrdaTable.listen = IrWListen;
    gIrdaTable.accept = IrWAccept;
    gIrdaTable.recv = IrWRecv;
    gIrdaTable.send = IrWSend;
    gIrdaTable.closesocket = IrWCloseSocket;
    gIrdaTable.bind = IrWBind;
    gIrdaTable.socket = IrWSocket;
    gIrdaTable.select = IrWSelect;
    gIrdaTable.lastError = IrWLastError;
    gIrdaTable.startup = IrWStartup;
    gIrdaTable.cleanup = IrWCleanup;
    if (IrWStartup(kQXWinSockVersion, nullptr) == -1) {
        ClearIrda();
        return kMgErrNotSupported;
    }
    DPrintf("Successfully loaded IrDA on PharLap DLL");
    __atomic_store_n(&gIrdaAvailable, 1, __ATOMIC_RELEASE);
    return kMgErrNone;
}

void IrdaStop() {
    if (!gIrdaAvailable) return;
    IrWCleanup();
    __atomic_store_n(&gIrdaAvailable, 0, __ATOMIC_RELEASE);
    ClearIrda();
}

bool IrdaAvailable() {
    return __atomic_load_n(&gIrdaAvailable, __ATOMIC_ACQUIRE) != 0;
}

MgErr NCIrdaTable(NCSockFuncs* table) {
    if (!IrdaAvailable()) {
        *table = NCSockFuncs{};
        return kMgErrArg;
    }
    *table = gIrdaTable;
    return kMgErrNone;
}

int32 IrdaEnumDevices(void* buffer) {
    if (!IrdaAvailable()) return -1;
    return gIr.enumDevice(buffer);
}

int32 IrdaLastError() {
    return IrWLastError();
}

void IrdaSetLibraryName(const char* name) {
    gIrdaLibName = name ? name : kIrdaDefaultLib;
}
