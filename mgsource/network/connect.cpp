// The NC layer's core: start-up and exit, connection records and their
// sockets, parameter blocks and their time-outs, the completion queue and
// its delivery, CheckNC, NCNotify, the poll handler and close.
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
// record, the block and the bytes: see connectops.cpp): each is made with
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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "platform/files.h"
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

namespace {

Occurrence gPoll = 0;
OccurHdlr gPollHdlr = 0;
int32 gStartState = 0; // 0 not started, 1 running, -1 failed
MgErr gStartErr = kMgErrNone;
bool gWinSockStarted = false;

NCRec* gFreeRecs = nullptr;
NCParamBlock* gPool = nullptr;
NCParamBlock* gQueueHead = nullptr;
NCParamBlock* gQueueTail = nullptr;
// Live records in creation order (guarded by gConnLock).
std::vector<NCRec*>* gLive = nullptr;
// The creation order of the live records, by cookie (gConnLock): the poll
// handler looks at the records it looks at in that order.
std::unordered_map<uInt32, uInt64>* gLiveOrder = nullptr;
uInt64 gLiveMade = 0;
// Completions that may give back what they brought (read completions,
// accept completions with a connection) queued, being delivered or held by
// their callback (QXNCHoldGiveBack), per record cookie (guarded by
// gConnLock; see QueueRead). Every live record has its entry from its
// making to its freeing (0: none on its way), so that noting a completion
// takes no memory: it comes when the read or accept has already taken its
// bytes or connection, and could not fail without losing them.
std::unordered_map<uInt32, int32>* gOnTheirWay = nullptr;
// The holds callbacks keep on such completions after returning: hold ->
// record cookie (gConnLock).
std::unordered_map<uInt32, uInt32>* gHolds = nullptr;
uInt32 gHoldSeq = 0;
// The record whose such completion this thread's callback is running (0:
// none).
thread_local uInt32 tDeliveringRead = 0;

// A substituted socket set (NCSetIPSocketSet); null: the WinSock seam's.
const NCIPSocketSet* gIPSet = nullptr;

// The records the poll handler looks at on its next run (see LookAtNext),
// by cookie in the order marked, and the same as a set (gConnLock; a freed
// record leaves the set, its place in the order is skipped). All live
// records instead when a mark found no memory.
std::vector<uInt32>* gToLook = nullptr;
std::unordered_set<uInt32>* gToLookSet = nullptr;
bool gLookAtAll = false;
// The poll handler's runs and the records it looked at (gConnLock).
uInt32 gPollRuns = 0;
uInt32 gPollLooked = 0;

const NCIPSocketSet* IPSet() {
    return gIPSet ? gIPSet : &gNCWinSockSeams.Now().ip;
}

void NCPollHandler(void* arg);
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

// A socket taken from its record by a close, whose shutdown and closesocket
// are still to be made.
struct LeftSocket {
    QXSocket socket;
    int32(NC_SOCKAPI* shutdown)(QXSocket s, int32 how); // null: none (IrDA)
    int32(NC_SOCKAPI* closesocket)(QXSocket s);
};

// The sockets this thread's closes took from their records while it held
// the connections lock. Their calls may wait long (a proxied call waits
// for the host side), and every other thread's entry would wait as long
// behind the lock: they are made by this thread once it has let the lock
// go (CloseLeftSockets), before it delivers what the closes completed. The
// socket's number stays taken until its closesocket, so no socket opened
// meanwhile gets it; the record is gone by then, so its refnum answers as
// closed at once.
thread_local std::vector<LeftSocket> tLeftSockets;

// Records whose socket a call made with the lock let go still uses (a
// listener's accept, see AcceptStep; a read, write, option or shutdown made
// at once, see BeginIo), by cookie (gConnLock): how many such calls, the
// directions under way, and the socket a close took from the record
// meanwhile, closed only once the last of them is back: its number stays
// taken until then, so that no socket opened meanwhile gets it and the
// call's answer. A stream whose send queue the close would have handed to
// the send thread is handed over then (a copy of the record: the record
// itself is gone).
struct OutsideUse {
    int32 calls = 0;
    int32 io = 0; // kNCIoRead | kNCIoWrite
    bool closed = false;
    bool handOver = false;
    LeftSocket left{};
    NCRec rec{};
};
std::unordered_map<uInt32, OutsideUse>* gOutside = nullptr;

// Rung each time a direction's mark is taken off a record (the waiters of
// WaitIo look again). Taken inside gConnLock, never the other way round.
std::mutex gIoDoneLock;
std::condition_variable gIoDone;
uInt64 gIoDoneSeq = 0;

void LeaveSocket(const LeftSocket& left) {
    try {
        tLeftSockets.push_back(left);
    } catch (const std::bad_alloc&) {
        // No room to leave it for later: closed now, under the lock.
        if (left.shutdown) left.shutdown(left.socket, kQXSdSend);
        if (left.closesocket) left.closesocket(left.socket);
    }
}

// Closes the record's socket: out of the select list now; the shutdown (IP
// only) and the closesocket through the table are left to this thread's
// next CloseLeftSockets.
void CloseSocket(NCRec* r) {
    if (r->socket == -1) return;
    const QXSocket s = QXSocket(r->socket);
    SelectListUpdate(r->socket, 0, nullptr, r->family, 0);
    if (gOutside) {
        const auto it = gOutside->find(r->cookie);
        if (it != gOutside->end()) {
            // A call outside the lock still uses the number: the last one
            // back closes it (EndOutside), or hands it to the send thread
            // when bytes may be queued for the peer.
            it->second.closed = true;
            it->second.left = {s, r->family == kNCFamilyIP ? IPSet()->shutdown : nullptr, r->funcs.closesocket};
            it->second.handOver = SendQueued(r) && !(r->state & kNCStListener);
            it->second.rec = *r;
            r->socket = -1;
            return;
        }
    }
    // Bytes still queued for the peer go out before the socket closes: the
    // send thread takes the socket over (and makes the calls off the
    // caller's thread).
    if (SendQueued(r) && !(r->state & kNCStListener) && HandOver(r)) {
        r->socket = -1;
        return;
    }
    // shutdown is a WinSock call: an IrDA socket number means nothing to the
    // proxy and would shut an unrelated proxied socket.
    LeaveSocket({s, r->family == kNCFamilyIP ? IPSet()->shutdown : nullptr, r->funcs.closesocket});
    r->socket = -1;
}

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

// Whether CheckNC may still find something to do on the record without
// news: events it has not acted on (a read behind a completion on its way,
// a step whose call is with the host side, the notification that went
// first).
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

// After CheckNC: a record (by cookie) that still has something to do is
// looked at again on the next run, as when every run looked at every
// record.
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

void LeaveClose(int32(NC_SOCKAPI* closesocket)(QXSocket s), QXSocket s) {
    if (closesocket) LeaveSocket({s, nullptr, closesocket});
}

bool BeginOutside(const NCRec* r) {
    try {
        if (!gOutside) gOutside = new std::unordered_map<uInt32, OutsideUse>();
        ++(*gOutside)[r->cookie].calls;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool EndOutside(uInt32 cookie) {
    if (!gOutside) return false;
    const auto it = gOutside->find(cookie);
    if (it == gOutside->end()) return false;
    if (--it->second.calls > 0) return !it->second.closed;
    const OutsideUse use = it->second;
    gOutside->erase(it);
    if (!use.closed) return true;
    // The send thread sends what is queued, then shuts and closes it.
    if (use.handOver && SendQueued(&use.rec) && HandOver(&use.rec)) return false;
    LeaveSocket(use.left);
    return false;
}

bool IoUnderWay(const NCRec* r, int32 dir) {
    if (!gOutside || gOutside->empty()) return false;
    const auto it = gOutside->find(r->cookie);
    return it != gOutside->end() && (it->second.io & dir) != 0;
}

bool BeginIo(const NCRec* r, int32 dir) {
    QX_ASSERT_HELD(gConnLock);
    if (!BeginOutside(r)) return false;
    (*gOutside)[r->cookie].io |= dir;
    return true;
}

NCRec* EndIo(uInt32 cookie, int32 dir) {
    QX_ASSERT_HELD(gConnLock);
    if (gOutside && dir) {
        const auto it = gOutside->find(cookie);
        if (it != gOutside->end()) it->second.io &= ~dir;
    }
    const bool held = EndOutside(cookie);
    if (dir) {
        {
            std::lock_guard<std::mutex> hold(gIoDoneLock);
            ++gIoDoneSeq;
        }
        gIoDone.notify_all();
    }
    if (!held) return nullptr;
    NCRec* r = Lookup(cookie);
    return r && !r->closing ? r : nullptr;
}

NCRec* WaitIo(uInt32 cookie, int32 dir) {
    QX_ASSERT_HELD(gConnLock);
    NCRec* r = Lookup(cookie);
    while (r && IoUnderWay(r, dir)) {
        // The sequence is read with the connections lock held: the mark
        // comes off only under it, so no ring is missed.
        std::unique_lock<std::mutex> hold(gIoDoneLock);
        const uInt64 seen = gIoDoneSeq;
        ThMutexRelease(gConnLock);
        gIoDone.wait(hold, [&] { return gIoDoneSeq != seen; });
        hold.unlock();
        ThMutexAcquire(gConnLock);
        r = Lookup(cookie);
    }
    return r;
}

IoUnlocked::IoUnlocked() {
    ThMutexRelease(gConnLock);
}

IoUnlocked::~IoUnlocked() {
    ThMutexAcquire(gConnLock);
}

void CloseLeftSockets() {
    // An accept left for now may close sockets again, and a close may leave
    // nothing more: bounded all the same.
    for (int32 round = 0; round < 1000; ++round) {
        if (!tLeftSockets.empty()) {
            std::vector<LeftSocket> left;
            left.swap(tLeftSockets);
            for (const LeftSocket& l : left) {
                if (l.shutdown) l.shutdown(l.socket, kQXSdSend);
                if (l.closesocket) l.closesocket(l.socket);
            }
        }
        if (!RunLeftCalls() && tLeftSockets.empty()) return;
    }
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

// ---- Start-up and exit --------------------------------------------------------------

MgErr NCPollInit() {
    if (!gConnLock && ThMutexCreate(&gConnLock, "NCConnections") != kMgErrNone) return kMgErrMemFull;
    if (!gPoolLock && ThMutexCreate(&gPoolLock, "NCParamPool") != kMgErrNone) return kMgErrMemFull;
    if (!gQueueLock && ThMutexCreate(&gQueueLock, "NCCallbackQueue") != kMgErrNone) return kMgErrMemFull;
    if (!gResolveLock && ThMutexCreate(&gResolveLock, "NCResolve") != kMgErrNone) return kMgErrMemFull;
    if (!gPoll) {
        gPoll = AllocOccur();
        if (!gPoll) {
            DPrintf("NCInit: Couldn't alloc gPoll occurrence");
            return kMgErrMemFull;
        }
    }
    if (!gPollHdlr) {
        gPollHdlr = AllocOccurHdlr(gPoll, NCPollHandler, nullptr, nullptr);
        if (!gPollHdlr) {
            DPrintf("NCInit: Couldn't alloc gPoll oHdlr");
            return kMgErrMemFull;
        }
        OnOccurrence(gPollHdlr, 1);
    }
    return kMgErrNone;
}

MgErr NCInit() {
    ThMutexLock lock(gConnLock);
    if (gStartState == 1) return kMgErrNone;
    if (gStartState == -1) return gStartErr;
    // Without the poll occurrence (before NCPollInit, or after NCExit: a
    // late caller such as a name look-up still on its way) the layer is not
    // started, and no failure is kept: the next NCPollInit and NCInit start
    // it.
    if (!gPoll || !gPollHdlr) return kMgErrMemFull;
    MgErr err = kMgErrNone;
    {
        int32 v = 1;
        if (CfgRead(kCfgBool, "DNSLookupEnabled", &v) == kMgErrNone) gDNSLookupEnabled = v;
        v = 0;
        if (CfgRead(kCfgBool, "SocketSetReuseAddr", &v) == kMgErrNone) gSocketSetReuseAddr = v;
        gConnJar = MCNewJar();
        if (!gConnJar) {
            DPrintf("NCInit: Couldn't alloc new cookie jar");
            err = kMgErrMemFull;
        }
    }
    if (!err) {
        gParamJar = MCNewJar();
        if (!gParamJar) {
            DPrintf("NCInit: Couldn't alloc new param cookie jar");
            err = kMgErrMemFull;
        }
    }
    if (!err) {
        int32 netconn = 1;
        if (CfgRead(kCfgBool, "netconn", &netconn) == kMgErrNone && !netconn) err = kMgErrNotSupported;
    }
    if (!err) {
        // WinSock start-up only when the IP table is the engine's WinSock:
        // a substituted set brings its own stack.
        if (!gIPSet) {
            const pl::UINT oldMode = pl::SetErrorMode(0x8000);
            QXWSAData data{};
            const int32 rc = gNCWinSockSeams.Now().startup(kQXWinSockVersion, &data);
            pl::SetErrorMode(oldMode);
            if (rc == 0 && data.wVersion == kQXWinSockVersion) {
                gWinSockStarted = true;
                DPrintf("vers=0x%x, highVers=0x%x", unsigned(data.wVersion), unsigned(data.wHighVersion));
                data.szDescription[kQXWSADescriptionLen] = 0;
                data.szSystemStatus[kQXWSASysStatusLen] = 0;
                DPrintf("desc=%s\nstat=%s", data.szDescription, data.szSystemStatus);
                DPrintf("maxSock=%d, maxUdp=%d", int(data.iMaxSockets), int(data.iMaxUdpDg));
            } else {
                if (rc == 0) gNCWinSockSeams.Now().cleanup(); // a version we cannot use
                DPrintf("WSAStartup failed. err=%d, vers=%d", int(rc), int(data.wVersion));
                err = kMgErrNotSupported;
            }
        }
        if (EQXStartup() != kMgErrNone) DPrintf("EQXStartup Failed");
        // Without it writes are sent by their callers (SendQueued).
        if (SendThreadStart() != kMgErrNone) DPrintf("NC send thread failed to start");
        if (IrdaStart() != kMgErrNone) DPrintf("Failed to Start IrdaOnPharLap Support");
    }
    gStartErr = err;
    gStartState = err ? -1 : 1;
    return err;
}

void NCExit() {
    if (!gConnLock) {
        // Start-up failed before the locks existed (no NCPollInit).
        gStartState = 0;
        gStartErr = kMgErrNone;
        return;
    }
    {
        EntryLock lock;
        if (gLive) {
            // Close newest first: a listener's accepted connections close with it.
            for (int32 guard = 0; !gLive->empty() && guard < 100000; ++guard)
                CloseConnLocked(gLive->back());
        }
    }
    // The bytes of closed connections reach their peers before WinSock ends.
    SendThreadStop(kNCExitDrainMs);
    ThMutexAcquire(gConnLock);
    const bool wasStarted = gStartState != 0;
    if (gStartState == 1 || gStartState == -1) {
        if (gWinSockStarted) gNCWinSockSeams.Now().cleanup();
        gWinSockStarted = false;
    }
    ThMutexRelease(gConnLock);
    if (wasStarted) {
        EQXCleanup();
        IrdaStop();
    }
    ThMutexAcquire(gConnLock);
    MCDisposeJar(gConnJar);
    gConnJar = nullptr;
    MCDisposeJar(gParamJar);
    gParamJar = nullptr;
    while (gFreeRecs) {
        NCRec* r = gFreeRecs;
        gFreeRecs = r->next;
        AZDisposePtr(reinterpret_cast<UPtr>(r));
    }
    DisposeKeptPark();
    delete gLive;
    gLive = nullptr;
    delete gLiveOrder;
    gLiveOrder = nullptr;
    delete gToLook;
    gToLook = nullptr;
    delete gToLookSet;
    gToLookSet = nullptr;
    gLookAtAll = false;
    delete gOnTheirWay;
    gOnTheirWay = nullptr;
    delete gHolds;
    gHolds = nullptr;
    ForgetAllAhead();
    {
        ThMutexLock pool(gPoolLock);
        while (gPool) {
            NCParamBlock* pb = gPool;
            gPool = pb->next;
            if (pb->occurHdlr) DeallocOccurHdlr(pb->occurHdlr);
            if (pb->occurrence) DeallocOccur(pb->occurrence);
            AZDisposePtr(reinterpret_cast<UPtr>(pb));
        }
    }
    if (gPollHdlr) DeallocOccurHdlr(gPollHdlr);
    gPollHdlr = 0;
    if (gPoll) DeallocOccur(gPoll);
    gPoll = 0;
    gStartState = 0;
    gStartErr = kMgErrNone;
    ThMutexRelease(gConnLock);
    // The locks stay for the process (NCPollInit makes them once): a name
    // look-up may still wait for its name server on another thread, holding
    // or about to take the look-up lock, and any late entry takes the
    // connections lock first; destroying either here would pull it from
    // under them. Each finds the layer ended instead.
}

int32 NCStartState() {
    return gStartState;
}

void NCSetIPSocketSet(const NCIPSocketSet* set) {
    gIPSet = set;
}

const NCIPSocketSet* NCGetIPSocketSet() {
    return IPSet();
}

int32 NCConnectionCount() {
    ThMutexLock lock(gConnLock);
    return gLive ? int32(gLive->size()) : 0;
}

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

QX_EXPORT void NCNotify(int32 socket, uInt32 code) {
    NCNotifyListed(socket, code, 0);
}

} // extern "C"

namespace {

// Takes one report in (connections lock held): marks the record's events
// and, for a direct connection, runs CheckNC on this thread. Returns whether
// the report reached a record that has something for CheckNC to do; *direct
// tells that the record is a direct connection (its completions are to be
// delivered on this thread).
bool NotifyLocked(int32 socket, uInt32 code, uInt32 serial, int32 family, bool* direct) {
    *direct = false;
    // A report of the select thread is about the listing its poll saw:
    // when the socket has been closed since and its number taken by a
    // new socket, the report is not the new one's (a stale "not
    // connected" would fail its connect, a stale readability wake a read
    // with nothing to take), and the listing also tells an IP socket
    // from an IrDA one of the same number. Every removal from the list
    // holds the connections lock, so the listing stays current until the
    // report has been taken in. A report without a serial is taken as
    // current. IP and IrDA sockets are numbered apart: a report that
    // names its family (an IrDA indication) goes to a record of that
    // family only; one that does not, to an IP record first.
    NCRec* found = nullptr;
    if (gLive)
        for (NCRec* r : *gLive)
            if (r->socket == socket && !r->closing &&
                (serial == 0 || SelectListSerial(r->socket, r->family) == serial) &&
                (family < 0 || r->family == family)) {
                if (!found || (found->family != kNCFamilyIP && r->family == kNCFamilyIP)) found = r;
                if (found->family == kNCFamilyIP || family >= 0) break;
            }
    if (!found) return false;
    NCRec* r = found;
    const int32 err = int32(code >> 16);
    if (err) {
        // The select thread marks a socket of its exception set "not
        // connected" without asking why; a report that read the
        // socket's pending error (which reading clears) names the
        // cause, and only this one still knows it.
        if (!r->sockErr || (r->sockErr == kQXWSAENOTCONN && err != kQXWSAENOTCONN)) r->sockErr = err;
        r->events = int16(r->events | kNCEvError);
    }
    int32 ev = r->events;
    if (code & 0x1) ev |= kNCEvReadable;
    if (code & 0x2) {
        ev |= kNCEvWritable;
        if (r->family == kNCFamilyIrda && r->pbWrite)
            r->pbWrite->flags = int16(r->pbWrite->flags | kNCPbIrdaWriteReady);
    }
    if (code & 0x8) ev |= kNCEvAcceptable;
    if (code & 0x10) ev |= kNCEvConnected;
    if ((code & 0x20) && (r->state & kNCStReadPending)) ev |= kNCEvReadable;
    r->events = int16(ev);
    if (r->direct) {
        *direct = true;
        const uInt32 cookie = r->cookie;
        CheckNC(r);
        LookAgainIfBusy(cookie);
        return true;
    }
    // News that gives CheckNC nothing to do need not wake gPoll: an idle
    // record's steady writability, and that of a record whose only step is
    // a read waiting for its bytes (a connection between its requests). The
    // select thread reports such a condition once per interval for as long
    // as it lasts, and each wake cost the main thread a pass for nothing.
    // The events stay marked for the step that may come to need them.
    if (!HasWork(r)) return false;
    LookAtNext(r);
    return true;
}

} // namespace

void NCNotifyListed(int32 socket, uInt32 code, uInt32 serial, int32 family) {
    const SelectReport report{socket, code, serial};
    NCNotifyReports(&report, 1, family);
}

void NCNotifyReports(const SelectReport* reports, int32 count, int32 family) {
    if (!gConnLock) return;
    // The reports of one poll are taken in under one hold of the lock and
    // wake the poll handler once: a hold per report met the main thread at
    // the lock again and again, each meeting a hand-over and a wake-up. A
    // direct connection's completions are delivered here, after its report
    // and before the next, as when each report came alone.
    int32 i = 0;
    while (i < count) {
        bool fire = false;
        bool direct = false;
        ThMutexAcquire(gConnLock);
        for (; i < count && !direct; ++i) {
            if (reports[i].socket == -1) continue;
            bool isDirect = false;
            const bool reached = NotifyLocked(reports[i].socket, reports[i].code, reports[i].serial, family, &isDirect);
            if (isDirect)
                direct = true;
            else if (reached)
                fire = true;
        }
        ThMutexRelease(gConnLock);
        CloseLeftSockets();
        if (fire && gPoll) Occur(gPoll);
        if (direct) Deliver(true);
    }
}

void NC_SOCKAPI NCIrdaNotify(int32 socket, uInt32 code) {
    // Indications arrive on the library's own thread: hand them to the main
    // thread, which runs NCNotify like a readiness report.
    uInt32 err = code >> 16;
    err = err == 0xFFFF ? uInt32(IrdaLastError()) & 0xFFFF : 0;
    const uInt32 full = (code & 0xFFFF) | (err << 16);
    WPostedProc proc = [](int32 a, int32 b, int32, int32) { NCNotifyListed(a, uInt32(b), 0, kNCFamilyIrda); };
    WPostProcEvent(proc, 0, 0, socket, int32(full), 0, 0);
}
