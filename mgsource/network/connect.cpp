// The NC layer's core: connection records and their sockets, parameter
// blocks and their time-outs, the completion queue and its delivery,
// CheckNC, the poll handler and close. Beside it (connectcore.h): start-up
// and exit (connectstart.cpp), NCNotify (connectnotify.cpp) and the sockets
// and calls left for after the lock (connectoutside.cpp).
//
// It calls the socket function table of each record (the engine's proxied
// WinSock for IP, the IrDA wrappers of wsocswch.cpp for IrDA), the select
// thread's list (wsocswch.h), the occurrence manager for gPoll and the
// time-outs, and the cookie jars.
//
// Locking. Three ThMutex locks, always taken in this order:
//   1. gConnLock  - the jars, every NCRec, the free list, the live list;
//                   held by every public operation, NCNotify (the select
//                   thread's reports: once for all those of a poll), the
//                   poll handler and the time-out handler;
//   2. gPoolLock  - the pool of parameter blocks;
//   3. gQueueLock - the completion queue.
// Locks 2 and 3 may also be taken alone (returning delivered blocks, taking
// the queue). A fourth, gResolveLock, serialises the name look-ups and is
// only taken alone: a look-up that waits for a name server holds up nothing
// else of the layer. Callbacks run with no NC lock held: every entry leaves through
// EntryLock, which releases gConnLock before Deliver. A close takes the
// record's socket out of the select list under gConnLock, but makes its
// shutdown and closesocket (proxied calls, which wait for the host side)
// only once it has released the lock (CloseLeftSockets). So do the opens'
// calls (a reserved record, connectops.cpp), a listener's accept made at
// once, the recv, send, recvfrom and sendto of reads and writes made at
// once, a shutdown the send thread does not make, the nodelay option, a
// connect's finish (its getpeername or getsockopt) and the recv, recvfrom
// or send of a pending read's or write's step (CheckNC, on copies of the
// record, the block and the bytes: see connectleft.cpp): each is made with
// the lock let go, the record marked for the call's direction (BeginIo), its
// result applied under the lock again (EndIo). A record's reads (writes)
// stay in order and never run together: an entry of the same direction that
// finds the mark waits for it to come off with the lock let go (WaitIo),
// and CheckNC leaves a connect, or a direction, alone while its call is
// out. A close meanwhile takes the record away at once and leaves the
// socket's close to the call's end (EndOutside); the call's result goes to
// its caller only (a pending step's, to the block only while it is still
// the record's).
//
// Invariants:
//   1. A block is in exactly one place: the pool, a record's pbRead/pbWrite
//      (then its cookie is live and its timer may be armed), or the
//      completion queue (then its cookie is freed and its timer disarmed, so
//      a late time-out finds nothing).
//   2. A record in the live list has a live cookie; a freed record is cleared
//      and on the free list.
//   3. A record's socket is registered with the select thread while it is
//      not -1.
//   4. A call made with the lock let go uses no block that is on a record
//      and no record's buffer: its block is the entry's own until the lock
//      is taken again (a pending step's, a copy over bytes of its own), its
//      buffer a copy's; its socket number stays taken until it is back.
//   5. The poll handler looks at the records marked since its last run
//      (LookAtNext) and at those it left with something to do: whatever
//      gives a record news for CheckNC marks it before it fires gPoll.

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectcore.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/occurmgr.h"
#include "qxdoorbell.h"

namespace nc {

ThMutex gConnLock = nullptr;
ThMutex gPoolLock = nullptr;
ThMutex gQueueLock = nullptr;
ThMutex gResolveLock = nullptr;
MCCookieJar gConnJar = nullptr;
MCCookieJar gParamJar = nullptr;
Bool32 gDNSLookupEnabled = 1;
Bool32 gSocketSetReuseAddr = 0;

} // namespace nc

using namespace nc;

namespace {

// The least WinSock: every call fails as a stack that is down does.
constexpr int32 kAbsentError = kQXWSAENETDOWN;
template <class F> struct Absent;
template <class R, class... A> struct Absent<R(NC_SOCKAPI*)(A...)> {
    static R NC_SOCKAPI Call(A...) {
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else
            return R(-1);
    }
};
int32 NC_SOCKAPI AbsentLastError() {
    return kAbsentError;
}
#define QX_ABSENT(table, field) &Absent<decltype(table::field)>::Call
constexpr NCWinSockSeams kNCWinSockLeast{
    {
        {
            QX_ABSENT(NCSockFuncs, connect),
            QX_ABSENT(NCSockFuncs, listen),
            QX_ABSENT(NCSockFuncs, accept),
            QX_ABSENT(NCSockFuncs, recv),
            QX_ABSENT(NCSockFuncs, recvfrom),
            QX_ABSENT(NCSockFuncs, send),
            QX_ABSENT(NCSockFuncs, sendto),
            QX_ABSENT(NCSockFuncs, closesocket),
            QX_ABSENT(NCSockFuncs, bind),
            QX_ABSENT(NCSockFuncs, socket),
            QX_ABSENT(NCSockFuncs, setsockopt),
            QX_ABSENT(NCSockFuncs, ioctlsocket),
            QX_ABSENT(NCSockFuncs, select),
            &AbsentLastError,
            nullptr, // start-up and clean-up are the layer's own calls
            nullptr,
            nullptr,
            nullptr,
            QX_ABSENT(NCSockFuncs, getsockname),
        },
        QX_ABSENT(NCIPSocketSet, shutdown),
        QX_ABSENT(NCIPSocketSet, getsockopt),
        QX_ABSENT(NCIPSocketSet, getpeername),
    },
    QX_ABSENT(NCWinSockSeams, startup),
    QX_ABSENT(NCWinSockSeams, cleanup),
    QX_ABSENT(NCWinSockSeams, gethostname),
    QX_ABSENT(NCWinSockSeams, gethostbyname),
    QX_ABSENT(NCWinSockSeams, gethostbyaddr),
    QX_ABSENT(NCWinSockSeams, deviceHandle),
    QX_ABSENT(NCWinSockSeams, deviceCfg),
    nullptr, // the waiting calls of ip
    nullptr,
    nullptr,
};
#undef QX_ABSENT

} // namespace

QXSeam<NCWinSockSeams> gNCWinSockSeams{&kNCWinSockLeast};

namespace nc {

Occurrence gPoll = 0;
OccurHdlr gPollHdlr = 0;
int32 gStartState = 0;
MgErr gStartErr = kMgErrNone;
bool gWinSockStarted = false;

NCRec* gFreeRecs = nullptr;
NCParamBlock* gPool = nullptr;
std::vector<NCRec*>* gLive = nullptr;
std::unordered_map<uInt32, uInt64>* gLiveOrder = nullptr;
std::unordered_map<uInt32, int32>* gOnTheirWay = nullptr;
std::unordered_map<uInt32, uInt32>* gHolds = nullptr;
const NCIPSocketSet* gIPSet = nullptr;
std::vector<uInt32>* gToLook = nullptr;
std::unordered_set<uInt32>* gToLookSet = nullptr;
bool gLookAtAll = false;

const NCIPSocketSet* IPSet() {
    return gIPSet ? gIPSet : &gNCWinSockSeams.Now().ip;
}

} // namespace nc

namespace {

NCParamBlock* gQueueHead = nullptr;
NCParamBlock* gQueueTail = nullptr;
// The count of records made: the next one's place in the creation order.
uInt64 gLiveMade = 0;
// The last hold handed out (QXNCHoldGiveBack).
uInt32 gHoldSeq = 0;
// The record whose such completion this thread's callback is running (0:
// none).
thread_local uInt32 tDeliveringRead = 0;

// The poll handler's runs and the records it looked at (gConnLock).
uInt32 gPollRuns = 0;
uInt32 gPollLooked = 0;

void NCTimeoutHandler(void* arg);

void LiveAdd(NCRec* r) {
    if (!gLive) gLive = new std::vector<NCRec*>();
    gLive->push_back(r);
    try {
        if (!gLiveOrder) gLiveOrder = new std::unordered_map<uInt32, uInt64>();
        (*gLiveOrder)[r->cookie] = ++gLiveMade;
    } catch (const std::bad_alloc&) {
        // Without its place it is looked at first.
    }
}

// Makes the record's entry of completions on their way (see gOnTheirWay);
// false when out of memory.
bool NoteOnTheirWayEntry(const NCRec* r) {
    try {
        if (!gOnTheirWay) gOnTheirWay = new std::unordered_map<uInt32, int32>();
        (*gOnTheirWay)[r->cookie] = 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void LiveRemove(NCRec* r) {
    if (gLiveOrder) gLiveOrder->erase(r->cookie);
    if (!gLive) return;
    for (size_t i = 0; i < gLive->size(); ++i)
        if ((*gLive)[i] == r) {
            gLive->erase(gLive->begin() + ptrdiff_t(i));
            return;
        }
}

// Frees the record's cookie, buffer and socket registration and puts it on
// the free list. Its socket must already be closed.
void FreeRecord(NCRec* r) {
    ForgetAhead(r);
    if (gToLookSet) gToLookSet->erase(r->cookie);
    if (gOnTheirWay) gOnTheirWay->erase(r->cookie);
    if (gHolds && !gHolds->empty())
        for (auto h = gHolds->begin(); h != gHolds->end();)
            h = h->second == r->cookie ? gHolds->erase(h) : std::next(h);
    if (r->cookie) MCDisposeCookie(gConnJar, r->cookie, nullptr);
    if (r->buffer) DSDisposeHandle(r->buffer);
    LiveRemove(r);
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    r->socket = -1;
    r->next = gFreeRecs;
    gFreeRecs = r;
}

void ReturnToPool(NCParamBlock* pb) {
    Occurrence occ = pb->occurrence;
    OccurHdlr h = pb->occurHdlr;
    std::memset(static_cast<void*>(pb), 0, sizeof(*pb));
    pb->occurrence = occ;
    pb->occurHdlr = h;
    ThMutexLock lock(gPoolLock);
    pb->next = gPool;
    gPool = pb;
}

void AppendQueue(NCParamBlock* pb) {
    // Behind a call this thread left for after the lock: queued after it.
    if (LeaveCompletion(pb)) return;
    QueueNow(pb);
}

} // namespace

void nc::QueueNow(NCParamBlock* pb) {
    pb->next = nullptr;
    ThMutexLock lock(gQueueLock);
    if (gQueueTail)
        gQueueTail->next = pb;
    else
        gQueueHead = pb;
    gQueueTail = pb;
}

namespace {

// Completes the pending operations of a record being closed with 66.
void AbortPending(NCRec* r) {
    r->closing = 1;
    CloseSocket(r);
    if (NCParamBlock* pb = r->pbRead) {
        r->pbRead = nullptr;
        int32 what = r->kind == kNCKindDatagram ? kNCDatagramDone : kNCReadDone;
        // A listener's block kept for its wait's completion: the block
        // itself completes the wait now.
        if (pb->reserve) ReleaseBlock(pb->reserve);
        pb->reserve = nullptr;
        if (r->state & kNCStListener) {
            what = kNCAcceptDone;
            NCAcceptEntry* e = pb->acceptQueue;
            pb->acceptQueue = nullptr;
            while (e) {
                NCAcceptEntry* next = e->next;
                if (NCRec* child = Lookup(e->cookie)) CloseConnLocked(child);
                AZDisposePtr(reinterpret_cast<UPtr>(e));
                e = next;
            }
        }
        if (pb->callback) {
            pb->newConn = 0;
            if (what == kNCAcceptDone) std::memset(&pb->addrA, 0, sizeof(pb->addrA));
            Queue(pb, r, what, kNCErrClosed, "NCAbortPending");
        } else {
            ReleaseBlock(pb);
        }
    }
    if (NCParamBlock* pb = r->pbWrite) {
        r->pbWrite = nullptr;
        const int32 what = (r->state & kNCStWritePending) ? kNCWriteDone : kNCConnectDone;
        if (pb->callback)
            Queue(pb, r, what, kNCErrClosed, "NCAbortPending");
        else
            ReleaseBlock(pb);
    }
    r->state = 0;
}

void FillEvt(const NCParamBlock* pb, NCEvt* evt) {
    std::memset(evt, 0, sizeof(*evt));
    evt->what = pb->mode;
    evt->err = pb->err;
    evt->userData = pb->userData;
    switch (pb->mode) {
    case kNCAcceptDone:
        evt->u.accept.peer = pb->addrA;
        evt->u.accept.newConn = pb->newConn;
        break;
    case kNCReadDone:
    case kNCWriteDone:
        evt->u.io.reqLen = pb->reqLen;
        evt->u.io.done = pb->done;
        evt->u.io.buffer = pb->buffer;
        break;
    case kNCDatagramDone:
        evt->u.dgram.from = pb->addrA;
        evt->u.dgram.count = pb->done;
        break;
    default:
        break;
    }
}

} // namespace

namespace nc {

bool HasWork(const NCRec* r) {
    const int32 ev = r->events;
    if (ev & kNCEvExcept) return true;
    // A listener's plain readiness means nothing (CheckNC clears it).
    if (r->state & kNCStListener) return (ev & ~(kNCEvReadable | kNCEvWritable)) != 0;
    if (!(r->state & kNCStReadPending) && (ev & kNCEvReadable) && r->notifyProc) return true;
    if (r->state & kNCStConnecting) return (ev & (kNCEvConnected | kNCEvConnectTmo | kNCEvError)) != 0;
    if ((r->state & kNCStReadPending) && (ev & (kNCEvReadable | kNCEvReadTmo))) return true;
    return (r->state & kNCStWritePending) && (ev & (kNCEvWritable | kNCEvWriteTmo));
}

void LookAgainIfBusy(uInt32 cookie) {
    const NCRec* r = Lookup(cookie);
    if (r && !r->closing && HasWork(r)) LookAtNext(r);
}

void NCPollHandler(void*) {
    QxTrace(kQxTracePollRun);
    OnOccurrence(gPollHdlr, 1);
    EntryLock lock;
    TakeAheadAnswers();
    if (!gLive) return;
    // A listener whose share was full accepts again as soon as a place is
    // free (the select thread's next report would come only after its
    // interval).
    if (SelectListTakeRoomFreed())
        for (NCRec* r : *gLive)
            if ((r->state & kNCStListener) && !r->closing && SelectListShareRoom(r->socket, r->family) > 0) {
                r->events = int16(r->events | kNCEvAcceptable);
                LookAtNext(r);
            }
    ++gPollRuns;
    // Only the records marked since the last run: with many idle
    // connections, a run for one busy one looks at that one. CheckNC may
    // close records and mark others (for the next run): the marks are taken
    // first.
    std::vector<uInt32> cookies;
    std::unordered_set<uInt32> marked;
    if (gToLook) cookies.swap(*gToLook);
    if (gToLookSet) marked.swap(*gToLookSet);
    if (gLookAtAll) {
        gLookAtAll = false;
        cookies.clear();
        for (NCRec* r : *gLive)
            cookies.push_back(r->cookie);
    } else if (marked.size() < cookies.size()) {
        // Records freed since their mark have left the set: skipped.
        cookies.erase(std::remove_if(cookies.begin(), cookies.end(), [&](uInt32 c) { return !marked.count(c); }),
                      cookies.end());
    }
    // In creation order, as when every run walked every record: the
    // completions of one run keep their order.
    if (cookies.size() > 1 && gLiveOrder) {
        const auto place = [](uInt32 c) {
            const auto it = gLiveOrder->find(c);
            return it == gLiveOrder->end() ? uInt64(0) : it->second;
        };
        std::sort(cookies.begin(), cookies.end(), [&](uInt32 x, uInt32 y) { return place(x) < place(y); });
    }
    for (uInt32 c : cookies) {
        NCRec* r = Lookup(c);
        if (!r) continue;
        ++gPollLooked;
        CheckNC(r);
        LookAgainIfBusy(c);
    }
    // The list's room serves the next run's marks when none came meanwhile.
    if (gToLook && gToLook->empty() && gToLook->capacity() < cookies.capacity()) {
        cookies.clear();
        cookies.swap(*gToLook);
    }
}

} // namespace nc

namespace {

void NCTimeoutHandler(void* arg) {
    const uInt32 cookie = uInt32(reinterpret_cast<uintptr_t>(arg));
    EntryLock lock;
    if (!gParamJar) return;
    NCParamBlock* pb = nullptr;
    if (MCGetCookieInfo(gParamJar, cookie, &pb) != kMgErrNone || !pb) return; // completed meanwhile
    NCRec* r = pb->conn;
    if (!r || (r->pbRead != pb && r->pbWrite != pb) || !pb->timerArmed) return;
    // A disarmed time-out that had already fired still runs its handler
    // once; by then the block may be armed again (a listener's next wait, a
    // pooled block's next operation), and that run must not end the new
    // wait early. Not due yet: it is the earlier arming's; the handler is
    // armed again for this one's time.
    if (int32(MilliSecs() - pb->deadline) < 0) {
        OnOccurrence(pb->occurHdlr, 1);
        OccurAtTime(pb->occurrence, pb->deadline);
        return;
    }
    pb->timerArmed = 0;
    r->events = int16(r->events | pb->timeoutBit);
    CheckNC(r);
}

} // namespace

namespace nc {

EntryLock::EntryLock(bool directOnly) : mDirectOnly(directOnly) {
    ThMutexAcquire(gConnLock);
}

EntryLock::~EntryLock() {
    ThMutexRelease(gConnLock);
    CloseLeftSockets();
    // A close under the lock gave a place back to a share its listener
    // found full: the poll handler lets the listener accept again.
    if (SelectListRoomFreed()) FirePoll();
    Deliver(mDirectOnly);
}

int32 LastError(const NCRec* r) {
    return r->funcs.lastError ? r->funcs.lastError() : 0;
}

QXSockAddrIn MakeSockAddrIn(uInt32 hostAddr, uInt16 hostPort) {
    QXSockAddrIn sa{};
    sa.sin_family = int16(kQXAfInet);
    sa.sin_port = Swap16(hostPort);
    sa.sin_addr.s_addr = Swap32(hostAddr);
    return sa;
}

MgErr NewConn(int16 kind, int32 family, int32 direct, NCRec** out) {
    *out = nullptr;
    if (family != kNCFamilyIP && family != kNCFamilyIrda) {
        DWarn("unknown family");
        return kMgErrArg;
    }
    NCSockFuncs funcs{};
    if (family == kNCFamilyIP) {
        funcs = IPSet()->funcs;
    } else if (NCIrdaTable(&funcs) != kMgErrNone) {
        return kMgErrArg; // IrDA is not available
    }
    NCRec* r = gFreeRecs;
    if (r) {
        gFreeRecs = r->next;
    } else {
        r = reinterpret_cast<NCRec*>(AZNewPClr(sizeof(NCRec)));
        if (!r) return kMgErrMemFull;
    }
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    r->socket = -1;
    r->cookie = MCNewCookie(gConnJar, &r);
    if (!r->cookie) {
        r->next = gFreeRecs;
        gFreeRecs = r;
        return kMgErrMemFull;
    }
    r->kind = kind;
    r->family = family;
    r->direct = direct ? 1 : 0;
    r->funcs = funcs;
    r->buffer = DSNewHandle(0);
    if (!r->buffer) {
        MCDisposeCookie(gConnJar, r->cookie, nullptr);
        r->cookie = 0;
        r->next = gFreeRecs;
        gFreeRecs = r;
        return kMgErrMemFull;
    }
    if (!NoteOnTheirWayEntry(r)) {
        DSDisposeHandle(r->buffer);
        r->buffer = nullptr;
        MCDisposeCookie(gConnJar, r->cookie, nullptr);
        r->cookie = 0;
        r->next = gFreeRecs;
        gFreeRecs = r;
        return kMgErrMemFull;
    }
    LiveAdd(r);
    *out = r;
    return kMgErrNone;
}

NCRec* Lookup(uInt32 cookie) {
    if (!gConnJar || !cookie) return nullptr;
    NCRec* r = nullptr;
    if (MCGetCookieInfo(gConnJar, cookie, &r) != kMgErrNone) return nullptr;
    return r;
}

MgErr LookupKind(uInt32 cookie, int16 kind, NCRec** out) {
    *out = Lookup(cookie);
    if (!*out || (kind && (*out)->kind != kind)) return kMgErrArg;
    return kMgErrNone;
}

MgErr SetNonBlock(NCRec* r, QXSocket s) {
    if (r->family != kNCFamilyIP) return kMgErrNone;
    uInt32 on = 1;
    if (!r->funcs.ioctlsocket || r->funcs.ioctlsocket(s, kQXFionbio, &on) != 0) return SockToMgErr(LastError(r));
    return kMgErrNone;
}

bool AcceptedNonBlocking(const NCRec* listener) {
    return listener->family == kNCFamilyIP && !gIPSet;
}

MgErr RegisterSocket(NCRec* r, int32 charge, SelectShareRefusal* refusal) {
    if (r->family != kNCFamilyIP && r->family != kNCFamilyIrda) return kMgErrArg;
    return SelectListAdd(r->socket, kSelInterestNC, &r->funcs, r->family, charge, refusal);
}

MgErr NewNetObject(NCRec* r) {
    if (r->dgMode != 0) return kMgErrNotSupported;
    int32 af;
    if (r->family == kNCFamilyIP) {
        af = kQXAfInet;
    } else if (r->family == kNCFamilyIrda) {
        af = 26;
    } else {
        DWarn("unkown protocol family");
        return kMgErrArg;
    }
    if (!r->funcs.socket) return kMgErrArg;
    const QXSocket s = r->funcs.socket(af, r->kind == kNCKindDatagram ? kQXSockDgram : kQXSockStream, 0);
    if (s == kQXInvalidSocket || int32(s) < 0) return SockToMgErr(LastError(r));
    if (gSocketSetReuseAddr && af == kQXAfInet && r->funcs.setsockopt) {
        int32 one = 1;
        if (r->funcs.setsockopt(s, kQXSolSocket, kQXSoReuseAddr, reinterpret_cast<const char*>(&one), 4) != 0)
            DPrintf("SetSockOpt(SOL_SOCKET, SO_REUSEADDR) failed with %d", int(LastError(r)));
    }
    MgErr err = SetNonBlock(r, s);
    if (err) {
        DPrintf("NewNetObject: SetNonBlock failed: err=%ld", long(err));
        LeaveClose(r->funcs.closesocket, s);
        return err;
    }
    r->socket = int32(s);
    return kMgErrNone;
}

void CloseConnLocked(NCRec* r) {
    QX_ASSERT_HELD(gConnLock);
    r->closeRequested = 1;
    if (r->closing) return;
    AbortPending(r);
    FreeRecord(r);
}

NCParamBlock* NewBlock(NCRec* r, NCCallback cb, int32 userData, int32 timeout, int16 timeoutBit) {
    NCParamBlock* pb = nullptr;
    {
        ThMutexLock lock(gPoolLock);
        pb = gPool;
        if (pb) gPool = pb->next;
    }
    if (!pb) {
        pb = reinterpret_cast<NCParamBlock*>(AZNewPClr(sizeof(NCParamBlock)));
        if (!pb) return nullptr;
    }
    if (!pb->occurrence) pb->occurrence = AllocOccur();
    if (pb->occurrence && !pb->occurHdlr)
        pb->occurHdlr = AllocOccurHdlr(pb->occurrence, NCTimeoutHandler, nullptr, nullptr);
    pb->cookie = pb->occurHdlr ? MCNewCookie(gParamJar, &pb) : 0;
    if (!pb->cookie) {
        ReturnToPool(pb);
        return nullptr;
    }
    BindOccurHdlr(pb->occurHdlr, pb->occurrence, NCTimeoutHandler, reinterpret_cast<void*>(uintptr_t(pb->cookie)));
    pb->next = nullptr;
    pb->conn = r;
    pb->callback = cb;
    pb->userData = userData;
    pb->timeout = timeout;
    pb->timeoutBit = timeoutBit;
    pb->connCookie = r ? r->cookie : 0;
    pb->direct = r ? r->direct : 0;
    return pb;
}

void ArmTimer(NCParamBlock* pb) {
    if (pb->timeout == 0 || pb->timeout == -1) return;
    pb->flags = int16(pb->flags | kNCPbTimeoutSet);
    pb->deadline = MilliSecs() + uInt32(pb->timeout);
    if (pb->deadline == 0) pb->deadline = 1; // as the occurrence keeps it
    OnOccurrence(pb->occurHdlr, 1);
    OccurAtTime(pb->occurrence, pb->deadline);
    pb->timerArmed = 1;
}

void DisarmTimer(NCParamBlock* pb) {
    if (!pb->timerArmed) return;
    CancelOnOccur(pb->occurHdlr);
    OccurCancelTimed(pb->occurrence);
    pb->timerArmed = 0;
}

void ReleaseBlock(NCParamBlock* pb) {
    DisarmTimer(pb);
    if (pb->cookie) MCDisposeCookie(gParamJar, pb->cookie, nullptr);
    pb->cookie = 0;
    ReturnToPool(pb);
}

void Queue(NCParamBlock* pb, NCRec* r, int32 what, MgErr err, const char* tag) {
    if (what < kNCConnectDone || what > kNCDatagramDone) DWarn("unknown event types found in the NCEvt::what field");
    DisarmTimer(pb);
    if (pb->cookie) MCDisposeCookie(gParamJar, pb->cookie, nullptr);
    pb->cookie = 0;
    pb->conn = nullptr;
    pb->mode = what;
    pb->err = err;
    pb->connCookie = r->cookie;
    pb->direct = r->direct;
    pb->tag = tag;
    AppendQueue(pb);
}

namespace {

// Notes a completion of the record as on its way (see QueueRead); takes no
// memory.
bool NoteOnItsWay(const NCRec* r) {
    if (gOnTheirWay) {
        const auto it = gOnTheirWay->find(r->cookie);
        if (it != gOnTheirWay->end()) {
            ++it->second;
            return true;
        }
    }
    // A live record always has its entry: without one the completion goes
    // unnoted (what it brings is still delivered, only not waited behind).
    DWarn("a completion of a record without its entry goes unnoted");
    return false;
}

} // namespace

bool QueueCopy(NCParamBlock* src, NCRec* r, int32 what, MgErr err, const NCAcceptEntry* entry, const char* tag,
               bool mayGiveBack, NCParamBlock* made) {
    if (!src && what != kNCNotification) {
        DWarn("QueueCallback");
        if (made) ReleaseBlock(made);
        return false;
    }
    NCCallback cb = src ? src->callback : r->notifyProc;
    const int32 userData = src ? src->userData : r->notifyData;
    NCParamBlock* pb = made;
    if (pb) {
        pb->callback = cb;
        pb->userData = userData;
    } else {
        pb = NewBlock(r, cb, userData, 0, 0);
    }
    if (!pb) {
        DWarn("unable to allock newpb in QueueCallback");
        return false;
    }
    if (entry) {
        pb->newConn = entry->cookie;
        pb->addrA = entry->peer;
    } else if (src && what == kNCDatagramDone) {
        pb->addrA = src->addrA;
        pb->done = src->done;
    }
    // Flagged before another thread can take it.
    if (mayGiveBack && NoteOnItsWay(r)) pb->flags = int16(pb->flags | kNCPbAcceptOnItsWay);
    Queue(pb, r, what, err, tag);
    return true;
}

void QueueRead(NCParamBlock* pb, NCRec* r, int32 what, MgErr err, const char* tag) {
    // Flagged before another thread can take it.
    if (NoteOnItsWay(r)) pb->flags = int16(pb->flags | kNCPbReadOnItsWay);
    Queue(pb, r, what, err, tag);
}

bool ReadMayGo(const NCRec* r) {
    if (!gOnTheirWay) return true;
    const auto it = gOnTheirWay->find(r->cookie);
    return it == gOnTheirWay->end() || it->second == 0 || (it->second == 1 && tDeliveringRead == r->cookie);
}

namespace {

// A completion of the record noted as on its way has been delivered (or
// its hold ended): after the last one, a read or wait that waited for it
// goes on (what it completes is delivered by the caller's next pass).
// Connections lock held.
void OnItsWayEnded(uInt32 cookie) {
    if (!gOnTheirWay) return;
    const auto it = gOnTheirWay->find(cookie);
    if (it == gOnTheirWay->end() || it->second <= 0) return; // the record is gone, or none was noted
    if (--it->second > 0) return;
    NCRec* r = Lookup(cookie);
    if (!r || r->closing) return;
    if (r->state & kNCStReadPending) {
        r->events = int16(r->events | kNCEvReadable);
        CheckNC(r);
    } else if (r->state & kNCStListener) {
        ServeWaitingAccept(r);
    }
}

void ReadDelivered(uInt32 cookie) {
    {
        ThMutexLock lock(gConnLock);
        OnItsWayEnded(cookie);
    }
    CloseLeftSockets();
}

} // namespace

void Deliver(bool directOnly) {
    // Bounded: each pass takes what is queued now; callbacks that queue more
    // are served by the next pass.
    for (int32 pass = 0; pass < 1000; ++pass) {
        NCParamBlock* taken = nullptr;
        NCParamBlock** tail = &taken;
        {
            ThMutexLock lock(gQueueLock);
            NCParamBlock* prev = nullptr;
            for (NCParamBlock* pb = gQueueHead; pb;) {
                NCParamBlock* next = pb->next;
                if (!directOnly || pb->direct) {
                    if (prev)
                        prev->next = next;
                    else
                        gQueueHead = next;
                    if (gQueueTail == pb) gQueueTail = prev;
                    pb->next = nullptr;
                    *tail = pb;
                    tail = &pb->next;
                } else {
                    prev = pb;
                }
                pb = next;
            }
        }
        if (!taken) return;
        while (taken) {
            NCParamBlock* pb = taken;
            taken = pb->next;
            const bool read = (pb->flags & (kNCPbReadOnItsWay | kNCPbAcceptOnItsWay)) != 0;
            if (pb->callback) {
                NCEvt evt;
                FillEvt(pb, &evt);
                const uInt32 outer = tDeliveringRead;
                if (read) tDeliveringRead = pb->connCookie;
                pb->callback(&evt, pb->connCookie);
                tDeliveringRead = outer;
            }
            if (read) ReadDelivered(pb->connCookie);
            ReturnToPool(pb);
        }
    }
}

MgErr ParkReadBytes(NCRec* r, NCParamBlock* pb) {
    if (pb->done <= 0) return kMgErrNone;
    // The buffer is empty whenever a read has bytes of its own (the read
    // drained it first), so appending keeps the stream's order.
    const int32 have = DSGetHandleSize(r->buffer);
    if (have < 0 || DSSetHandleSize(r->buffer, have + pb->done) != kMgErrNone) return kMgErrMemFull;
    std::memmove(*r->buffer + pb->done, *r->buffer, size_t(have));
    std::memcpy(*r->buffer, pb->buffer, size_t(pb->done));
    pb->done = 0;
    return kMgErrNone;
}

namespace {

void FinishRead(NCRec* r, MgErr err) {
    r->state = int16(r->state & ~kNCStReadPending);
    r->events = int16(r->events & ~(kNCEvReadable | kNCEvReadTmo));
    NCParamBlock* pb = r->pbRead;
    r->pbRead = nullptr;
    QueueRead(pb, r, r->kind == kNCKindDatagram ? kNCDatagramDone : kNCReadDone, err, "FinishRead");
}

void FinishWrite(NCRec* r, MgErr err) {
    r->state = int16(r->state & ~kNCStWritePending);
    r->events = int16(r->events & ~(kNCEvWritable | kNCEvWriteTmo));
    NCParamBlock* pb = r->pbWrite;
    r->pbWrite = nullptr;
    Queue(pb, r, kNCWriteDone, err, "FinishWrite");
}

} // namespace

bool ReadStepEnd(NCRec* r, MgErr err) {
    NCParamBlock* pb = r->pbRead;
    if (r->state & kNCStKeptGap) {
        // The bytes kept after the read's cannot be told from bytes handed
        // out (see kNCStKeptGap): the read ends with its own, and the
        // connection closes.
        FinishRead(r, err == kNCErrPending || err == kNCErrTimeout ? kMgErrMemFull : err);
        CloseConnLocked(r);
        return true;
    }
    if (err == kNCErrPending && (r->events & kNCEvReadTmo)) {
        err = kNCErrTimeout;
        if (r->kind == kNCKindStream && pb->done > 0 &&
            (pb->mode == kNCReadLine || (pb->mode == kNCReadBuffered && pb->done < pb->reqLen))) {
            if (ParkReadBytes(r, pb) != kMgErrNone) {
                FinishRead(r, kMgErrMemFull);
                CloseConnLocked(r);
                return true;
            }
        }
    }
    if (err == kNCErrPending) {
        // Wait for the next readiness report.
        r->events = int16(r->events & ~kNCEvReadable);
        return false;
    }
    FinishRead(r, err);
    return false;
}

void WriteStepEnd(NCRec* r, MgErr err) {
    if (err == kNCErrPending && (r->events & kNCEvWriteTmo)) err = kNCErrTimeout;
    if (err == kNCErrPending) {
        r->events = int16(r->events & ~kNCEvWritable);
        return;
    }
    FinishWrite(r, err);
}

namespace {

// Returns true when the record was closed. A step whose socket call waits
// for the host side is left for after the lock (ReadPendingStep): its end
// comes later.
bool ReadStep(NCRec* r) {
    MgErr err = kMgErrNone;
    if (ReadPendingStep(r, r->pbRead, &err)) return false;
    return ReadStepEnd(r, err);
}

void WriteStep(NCRec* r) {
    MgErr err = kMgErrNone;
    if (WritePendingStep(r, r->pbWrite, &err)) return;
    WriteStepEnd(r, err);
}

} // namespace

void CheckNC(NCRec* r) {
    if (r->events & kNCEvExcept) {
        r->events = int16(r->events & ~kNCEvExcept);
        DPrintf("CheckNC: exceptional event on ncp=0x%x !!!", unsigned(reinterpret_cast<uintptr_t>(r)));
    }
    if (!(r->state & kNCStReadPending) && (r->events & kNCEvReadable) && r->notifyProc) {
        r->events = int16(r->events & ~kNCEvReadable);
        QueueCopy(nullptr, r, kNCNotification, kMgErrNone, nullptr, "CheckNC");
        return;
    }
    if (r->state & kNCStConnecting) {
        // A refused or failed connect shows only as an error (WinSock puts the
        // socket in the exception set, never in the write set): it finishes
        // the connect too, instead of leaving it to the time-out or for ever.
        // Not while the connect's own question is with the host side: its
        // answer finishes it (RunLeftCalls).
        if ((r->events & (kNCEvConnected | kNCEvConnectTmo | kNCEvError)) && !IoUnderWay(r, kNCIoWrite))
            FinishConnect(r);
        return;
    }
    if (r->state & kNCStListener) {
        if (r->events & (kNCEvAcceptable | kNCEvAcceptTmo)) {
            HandleAccept(r);
        } else if (r->events & ~(kNCEvReadable | kNCEvWritable)) {
            DPrintf("CheckNC: Unexpected net event indicator on a Listener");
            r->events = 0;
            r->sockErr = 0;
        } else {
            r->events = 0; // plain readiness of a listening socket means nothing
        }
        return;
    }
    // Not while the direction's step is with the host side: its end looks
    // at the events again (RunLeftCalls).
    if ((r->state & kNCStReadPending) && (r->events & (kNCEvReadable | kNCEvReadTmo)) && ReadMayGo(r) &&
        !IoUnderWay(r, kNCIoRead)) {
        if (ReadStep(r)) return;
    }
    if ((r->state & kNCStWritePending) && (r->events & (kNCEvWritable | kNCEvWriteTmo)) && !IoUnderWay(r, kNCIoWrite))
        WriteStep(r);
}

void LookAtNext(const NCRec* r) {
    QX_ASSERT_HELD(gConnLock);
    if (gLookAtAll) return;
    try {
        if (!gToLookSet) gToLookSet = new std::unordered_set<uInt32>();
        if (!gToLook) gToLook = new std::vector<uInt32>();
        if (gToLookSet->count(r->cookie)) return;
        // Room first, so that the push below cannot fail after the insert;
        // grown by half again (a room of exactly one more would move the
        // list at every mark).
        if (gToLook->size() == gToLook->capacity()) gToLook->reserve(gToLook->size() + gToLook->size() / 2 + 8);
        gToLookSet->insert(r->cookie);
        gToLook->push_back(r->cookie);
    } catch (const std::bad_alloc&) {
        gLookAtAll = true; // the next run looks at every record
    }
}

void PollLooks(uInt32* runs, uInt32* looked) {
    ThMutexLock lock(gConnLock);
    *runs = gPollRuns;
    *looked = gPollLooked;
}

} // namespace nc

// ---- Core entries: the sending side, listener shares, holds -------------------------

MgErr NCShutdownSend(uInt32 conn) {
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    // After a write made at once that is still with the host side.
    NCRec* r = WaitIo(conn, kNCIoWrite);
    if (!r || r->kind != kNCKindStream || (r->state & kNCStListener)) return kMgErrArg;
    if (r->socket == -1) return kNCErrClosed;
    if (r->pbWrite) return kNCErrBusy;
    if (SendQueued(r) && QueueShutdown(r)) return kMgErrNone; // after the queued bytes
    const NCIPSocketSet* ip = IPSet();
    if (r->family != kNCFamilyIP || !ip->shutdown) return kMgErrNotSupported;
    const auto shutdown = ip->shutdown;
    const QXSocket s = QXSocket(r->socket);
    if (!BeginIo(r, kNCIoWrite)) {
        if (shutdown(s, kQXSdSend) != 0) return SockToMgErr(LastError(r));
        return kMgErrNone;
    }
    // Made with the lock let go; the record's writes wait for it.
    NCRec calls{};
    calls.funcs = r->funcs;
    MgErr err = kMgErrNone;
    {
        IoUnlocked unlocked;
        if (shutdown(s, kQXSdSend) != 0) err = SockToMgErr(LastError(&calls));
    }
    EndIo(conn, kNCIoWrite);
    return err;
}

MgErr QXNCQueueWrites(uInt32 conn) {
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r || r->kind != kNCKindStream || (r->state & kNCStListener)) return kMgErrArg;
    if (r->socket == -1) return kNCErrClosed;
    if (!SendQueued(r)) return kMgErrNotSupported;
    return QueueEveryWrite(r) ? kMgErrNone : kMgErrMemFull;
}

MgErr QXNCStepWrite(uInt32 conn) {
    if (!gConnLock) return kMgErrArg;
    EntryLock lock;
    if (gStartState != 1) return kMgErrArg;
    NCRec* r = Lookup(conn);
    if (!r || r->closing) return kMgErrArg;
    if (!r->direct && (r->state & kNCStWritePending) && (r->events & (kNCEvWritable | kNCEvWriteTmo)) &&
        !IoUnderWay(r, kNCIoWrite))
        WriteStep(r);
    return kMgErrNone;
}

int32 NCSetListenerShare(uInt32 listener, int32 size, const char* name) {
    if (NCInit() != kMgErrNone) return 0;
    int32 granted = 0;
    {
        EntryLock lock;
        NCRec* r = Lookup(listener);
        if (!r || !(r->state & kNCStListener) || r->socket == -1) return 0;
        granted = SelectListSetShare(r->socket, r->family, size, name);
    }
    // A server that serves fewer clients than its settings say is told
    // whoever runs the engine, not only the debug log.
    if (size > 0 && granted < size)
        DNotice("NCSetListenerShare: the %s asked for %ld watched sockets and was granted %ld: the engine watches "
                "at most %ld sockets, and the other servers' shares and the engine's own connections keep the "
                "rest; lower the servers' SocketShare and MaxConnections settings in the preference file",
                name ? name : "listener", long(size), long(granted), long(kSelectListSize));
    return granted;
}

int32 NCReserveListenerShare(const char* name, int32 size) {
    return SelectListReserveShare(name, size);
}

bool NCListenerShare(uInt32 listener, int32* size, int32* used) {
    if (NCInit() != kMgErrNone) return false;
    EntryLock lock;
    NCRec* r = Lookup(listener);
    if (!r || !(r->state & kNCStListener) || r->socket == -1) return false;
    return SelectListShareOf(r->socket, r->family, size, used);
}

uInt32 QXNCHoldGiveBack() {
    const uInt32 cookie = tDeliveringRead;
    if (!cookie || !gConnLock) return 0;
    ThMutexLock lock(gConnLock);
    if (!gOnTheirWay) return 0;
    const auto it = gOnTheirWay->find(cookie);
    if (it == gOnTheirWay->end() || it->second <= 0) return 0; // the record is gone, or its completion unnoted
    uInt32 hold = ++gHoldSeq;
    if (hold == 0) hold = ++gHoldSeq;
    try {
        if (!gHolds) gHolds = new std::unordered_map<uInt32, uInt32>();
        (*gHolds)[hold] = cookie;
    } catch (const std::bad_alloc&) {
        // No hold: the callback gives back what it will before it returns,
        // or not at all.
        DWarn("QXNCHoldGiveBack: no memory for a hold");
        return 0;
    }
    ++it->second;
    return hold;
}

void QXNCEndGiveBack(uInt32 hold) {
    if (!hold || !gConnLock) return;
    EntryLock lock;
    if (!gHolds) return;
    const auto it = gHolds->find(hold);
    if (it == gHolds->end()) return; // its record is gone
    const uInt32 cookie = it->second;
    gHolds->erase(it);
    OnItsWayEnded(cookie);
}

namespace nc {

void FirePoll() {
    if (gPoll) Occur(gPoll);
}

bool IPSetIsSeam() {
    return !gIPSet;
}

bool OthersWaiting(const NCRec* r) {
    if (!gLive) return false;
    for (const NCRec* o : *gLive)
        if (o != r && (o->state & (kNCStReadPending | kNCStWritePending | kNCStConnecting))) return true;
    return false;
}

void NoteRoom(int32 socket) {
    if (!gConnLock || socket == -1) return;
    bool fire = false;
    {
        ThMutexLock lock(gConnLock);
        if (gLive)
            for (NCRec* r : *gLive)
                if (r->socket == socket && !r->closing) {
                    // A direct connection's writability comes with the
                    // select thread's next poll, on its own thread.
                    if ((r->state & kNCStWritePending) && !r->direct) {
                        r->events = int16(r->events | kNCEvWritable);
                        LookAtNext(r);
                        fire = true;
                    }
                    break;
                }
    }
    if (fire && gPoll) Occur(gPoll);
}

} // namespace nc

// ---- Exported core entries ---------------------------------------------------------

extern "C" {

QX_EXPORT MgErr NCClose(uInt32 conn) {
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r) return kMgErrArg;
    CloseConnLocked(r);
    return kMgErrNone;
}

QX_EXPORT MgErr NCCloseConn(uInt32 conn) {
    return NCClose(conn);
}

QX_EXPORT Bool32 NCIsConn(uInt32 value) {
    if (!gConnLock) return 0;
    ThMutexLock lock(gConnLock);
    return gConnJar && MCIsACookie(gConnJar, value) ? 1 : 0;
}

QX_EXPORT NCRec* NConnInfo(uInt32 cookie) {
    if (!gConnLock) return nullptr;
    ThMutexLock lock(gConnLock);
    NCRec* r = nullptr;
    const MgErr err = gConnJar ? MCGetCookieInfo(gConnJar, cookie, &r) : kMgErrArg;
    if (err) {
        DPrintf("NConnInfo: MCGetCookieInfo returned error %ld.", long(err));
        return nullptr;
    }
    return r;
}

} // extern "C"
