// The NC layer's listeners and accepts: a listener's open, its accept queue
// (accepted connections waiting for a wait, bounded), the accept made at
// once or left for after the lock, the wait on a listener and its
// completion, taking a wait back and giving a connection back.

#include <cstring>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/connectopsint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

namespace {

// Hands the listener's armed wait its completion: an accepted connection
// (entry) or an error; the wait can be armed again afterwards. One with a
// connection is on its way until delivered: it may be given back. The
// completion is the block the wait took when it was armed: it comes
// whether or not memory can be had now, and so the connection it carries
// always has its taker.
void CompleteAccept(NCRec* listener, NCParamBlock* pb, MgErr err, const NCAcceptEntry* entry) {
    DisarmTimer(pb);
    listener->events = int16(listener->events & ~kNCEvAcceptTmo);
    NCParamBlock* made = pb->reserve;
    pb->reserve = nullptr;
    if (!made) DWarnInternal("CompleteAccept: a wait armed without its completion's block");
    QueueCopy(pb, listener, kNCAcceptDone, err, entry, "CompleteAccept", entry && entry->cookie != 0, made);
    pb->callback = nullptr;
    pb->userData = 0;
}

NCAcceptEntry* PopAccepted(NCParamBlock* pb) {
    NCAcceptEntry* e = pb->acceptQueue;
    if (e) pb->acceptQueue = e->next;
    return e;
}

// Connections a listener without a share of the watched sockets holds at
// most for waits to come (accepted, not yet collected): clients that keep
// arriving while nobody waits cannot take the whole list (or memory). One
// that arrives while they are all there is accepted and closed at once, as
// a full backlog refuses it. A listener with a share is bounded by it.
constexpr int32 kAcceptQueueMax = 16;

int32 AcceptQueueLength(const NCRec* listener) {
    int32 n = 0;
    for (const NCAcceptEntry* e = listener->pbRead->acceptQueue; e; e = e->next)
        ++n;
    return n;
}

// Whether the listener's accept queue has room for one more; reports a full
// one at most once a second (connections lock held).
bool AcceptQueueRoom(const NCRec* listener, const void* sa, const char* who) {
    int32 size = 0, used = 0;
    if (SelectListShareOf(listener->socket, listener->family, &size, &used)) return true;
    if (AcceptQueueLength(listener) < kAcceptQueueMax) return true;
    static uInt32 lastReport = 0;
    static int32 unreported = 0;
    const uInt32 now = MilliSecs();
    if (lastReport != 0 && now - lastReport < 1000) {
        ++unreported;
        return false;
    }
    NCAddr peer;
    PeerFromSockAddr(sa, listener->family, &peer);
    const uInt32 a = listener->family == kNCFamilyIP ? peer.addr : 0;
    DPrintf("%s: %ld connections wait for the listener already; connection from %ld.%ld.%ld.%ld closed"
            " (%ld more closed since the last report)",
            who, long(kAcceptQueueMax), long(a >> 24), long((a >> 16) & 255), long((a >> 8) & 255), long(a & 255),
            long(unreported));
    lastReport = now ? now : 1;
    unreported = 0;
    return false;
}

// Takes the accepted socket s (peer address sa) of a listener into its
// accept queue as the new record r; closes r (and s) when that fails or the
// queue is full.
void TakeAccepted(NCRec* listener, NCRec* r, QXSocket s, const void* sa, const char* who) {
    r->socket = int32(s);
    if (!AcceptQueueRoom(listener, sa, who)) {
        CloseConnLocked(r); // not registered: closing removes nothing from the list
        return;
    }
    NCAcceptEntry* entry = reinterpret_cast<NCAcceptEntry*>(AZNewPClr(sizeof(NCAcceptEntry)));
    MgErr err = entry ? kMgErrNone : kMgErrMemFull;
    if (!err) {
        PeerFromSockAddr(sa, listener->family, &entry->peer);
        // A WinSock socket accepted from a (non-blocking) listener is
        // non-blocking already: asking again costs a round trip to the host.
        if (!AcceptedNonBlocking(listener)) {
            err = SetNonBlock(r, s);
            if (err) DPrintf("%s: SetNonBlock failed: err=%ld", who, long(err));
        }
    }
    if (!err) {
        // Charged to the listener's share when it has one: a full share
        // refuses the connection here, whatever room the list has left, so
        // that no server's clients can take what is kept for the others.
        SelectShareRefusal refusal;
        err = RegisterSocket(r, listener->socket, &refusal);
        if (err && refusal.full) {
            if (refusal.report) {
                const uInt32 a = entry->peer.addr;
                DPrintf("%s: socket share of the %s full (%ld connections); connection from %ld.%ld.%ld.%ld closed"
                        " (%ld more closed since the last report)",
                        who, refusal.name, long(refusal.size), long(a >> 24), long((a >> 16) & 255),
                        long((a >> 8) & 255), long(a & 255), long(refusal.unreported));
            }
        } else if (err == kMgErrTooManyFiles) {
            // A listener without a share, and no room left that its
            // connections may take: said in words, at most once a second.
            static uInt32 lastReport = 0;
            static int32 unreported = 0;
            const uInt32 now = MilliSecs();
            if (lastReport != 0 && now - lastReport < 1000) {
                ++unreported;
            } else {
                const uInt32 a = entry->peer.addr;
                DPrintf("%s: no watched socket left for it (the engine watches at most %ld, and the servers' shares "
                        "keep theirs); connection from %ld.%ld.%ld.%ld closed (%ld more closed since the last "
                        "report)",
                        who, long(kSelectListSize), long(a >> 24), long((a >> 16) & 255), long((a >> 8) & 255),
                        long(a & 255), long(unreported));
                lastReport = now ? now : 1;
                unreported = 0;
            }
        } else if (err) {
            DPrintf("%s: Notify failed: err=%ld", who, long(err));
        }
    }
    if (err) {
        if (entry) AZDisposePtr(reinterpret_cast<UPtr>(entry));
        // The socket is not registered when registration failed: closing it
        // removes nothing from the list.
        CloseConnLocked(r);
        return;
    }
    entry->cookie = r->cookie;
    NCAcceptEntry** tail = &listener->pbRead->acceptQueue;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
}

const char* AcceptName(const NCRec* listener) {
    return listener->family == kNCFamilyIrda ? "NCIrdaAcceptConn" : "NCAcceptConn";
}

// A failed accept, reported at most once a second (a listener whose accepts
// keep failing, every socket of the process taken, would otherwise fill the
// log with one line per try); the next report counts those left out.
void ReportAcceptFailed(const char* who, int32 err) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    static uInt32 last = 0;
    static bool any = false;
    static int32 unreported = 0;
    const uInt32 now = MilliSecs();
    if (any && MillisecCmp(now, last) < 1000) {
        unreported++;
        return;
    }
    DPrintf("%s: accept failed, err=%d (%ld more failed since the last report)", who, int(err), long(unreported));
    any = true;
    last = now;
    unreported = 0;
}

} // namespace

namespace nc {

// Accepts one connection of a listener into its accept queue.
void AcceptConn(NCRec* listener) {
    const bool irda = listener->family == kNCFamilyIrda;
    const char* who = AcceptName(listener);
    NCRec* r = nullptr;
    if (NewConn(kNCKindStream, listener->family, listener->direct, &r) != kMgErrNone) return;
    QXSockAddr sa[2]{}; // room for the 32-byte IrDA address
    int32 len = irda ? 32 : 16;
    const QXSocket s = QXSocket(RetryInterrupted(
        listener, [&] { return int32(listener->funcs.accept(QXSocket(listener->socket), sa, &len)); }));
    if (s == kQXInvalidSocket || int32(s) < 0) {
        const int32 e = LastError(listener);
        // Nothing waiting (a stale report) is no failure worth reporting.
        if (SockToMgErr(e) != kNCErrPending) ReportAcceptFailed(who, e);
        CloseConnLocked(r);
        return;
    }
    TakeAccepted(listener, r, s, sa, who);
}

// An accept's answer that came without a record made for it (an accept
// answered later, or at once by the seam's acceptAhead): the socket, if
// any, becomes a new record in the listener's accept queue.
void AdoptAccepted(NCRec* listener, int32 result, int32 error, const void* sa) {
    const char* who = AcceptName(listener);
    if (result < 0) {
        if (SockToMgErr(error) != kNCErrPending) ReportAcceptFailed(who, error);
        return;
    }
    NCRec* r = nullptr;
    if (NewConn(kNCKindStream, listener->family, listener->direct, &r) != kMgErrNone) {
        DPrintf("%s: no room for an accepted connection: closed", who);
        LeaveClose(listener->funcs.closesocket, QXSocket(result));
        return;
    }
    TakeAccepted(listener, r, QXSocket(result), sa, who);
}

bool LeaveAccept(NCRec* r) {
    if (!BeginOutside(r)) return false;
    if (!PushLeft(LeftAccept{r->cookie, QXSocket(r->socket), r->family, r->funcs})) {
        EndOutside(r->cookie);
        return false;
    }
    return true;
}

// The entries left in the listener's share of the watched sockets (-1: it
// has none). A full share accepts nothing: a connection accepted now could
// only be closed unread, where in the backlog it waits for a place, and the
// listener is told when one frees (the poll handler marks it acceptable).
int32 ShareRoom(const NCRec* r) {
    SelectShareRefusal full;
    const int32 room = SelectListShareRoom(r->socket, r->family, &full);
    if (room == 0 && full.report)
        DPrintf("%s: socket share of the %s full (%ld connections); new clients wait in the listener's backlog",
                AcceptName(r), full.name, long(full.size));
    return room;
}

void HandleAccept(NCRec* r) {
    NCParamBlock* pb = r->pbRead;
    const int32 ev = r->events;
    r->events = int16(r->events & ~(kNCEvAcceptable | kNCEvAcceptTmo));
    if (!pb) return;
    if ((ev & (kNCEvAcceptable | kNCEvAcceptTmo)) == kNCEvAcceptTmo) {
        if (pb->callback) CompleteAccept(r, pb, kNCErrTimeout, nullptr);
        return;
    }
    // Taken (or found nothing): the select thread watches the listener
    // again, so the next client wakes it. With accepts on their way, their
    // answers note it (TakeAheadAnswers).
    if (!AcceptStep(r)) SelectListNoteDrained(r->socket, r->family);
    if (!pb->callback) return;
    // Behind an accept completion on its way (it may give its connection
    // back), the wait takes nothing from the queue yet.
    NCAcceptEntry* e = ReadMayGo(r) ? PopAccepted(pb) : nullptr;
    if (e) {
        CompleteAccept(r, pb, kMgErrNone, e);
        AZDisposePtr(reinterpret_cast<UPtr>(e));
    } else if (ev & kNCEvAcceptTmo) {
        CompleteAccept(r, pb, kNCErrTimeout, nullptr);
    } else if (pb->err) {
        CompleteAccept(r, pb, pb->err, nullptr);
    }
}

void ServeWaitingAccept(NCRec* r) {
    NCParamBlock* pb = r->pbRead;
    if (!pb || !pb->callback || r->closing) return;
    if (NCAcceptEntry* e = PopAccepted(pb)) {
        CompleteAccept(r, pb, kMgErrNone, e);
        AZDisposePtr(reinterpret_cast<UPtr>(e));
    }
}

// A left accept, made with the lock let go; its answer taken in under it.
void RunLeft(const LeftAccept& a) {
    NCRec calls{};
    calls.funcs = a.funcs;
    QXSockAddr sa[2]{}; // room for the 32-byte IrDA address
    int32 len = a.family == kNCFamilyIrda ? 32 : 16;
    const int32 rc =
        a.funcs.accept ? RetryInterrupted(&calls, [&] { return int32(a.funcs.accept(a.socket, sa, &len)); }) : -1;
    const int32 error = rc < 0 ? LastError(&calls) : 0;
    ThMutexLock lock(gConnLock);
    NCRec* r = EndOutside(a.listener) ? Lookup(a.listener) : nullptr;
    if (!r || r->closing || !(r->state & kNCStListener) || !r->pbRead) {
        // The listener was closed meanwhile: nobody takes the connection.
        if (rc >= 0) LeaveClose(a.funcs.closesocket, QXSocket(rc));
        return;
    }
    AdoptAccepted(r, rc, error, sa);
    // Taken (or found nothing): the select thread watches the listener
    // again, so the next client wakes it; a wait armed meanwhile takes
    // the connection (delivered by the caller's next pass).
    SelectListNoteDrained(r->socket, r->family);
    if (ReadMayGo(r)) ServeWaitingAccept(r);
}

} // namespace nc

extern "C" {

QX_EXPORT MgErr NCCreateListener2(NCAddr* local, uInt32* listenerOut, int32 direct, uInt16* portOut) {
    if (!listenerOut) return kMgErrArg;
    *listenerOut = 0;
    if (portOut) *portOut = 0;
    if (!local) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    // The record is made under the lock; its socket is made, bound and set
    // listening with the lock let go (see Reserve).
    Reserved res;
    if (MgErr err = Reserve(kNCKindStream, local->family, direct, nullptr, 0, -1, 0, &res)) return err;
    NCRec& o = res.outside;
    MgErr err = NewNetObject(&o);
    const bool irda = local->family == kNCFamilyIrda;
    if (!err) {
        int32 rc;
        if (irda) {
            IrdaSockAddr sa = MakeIrdaAddr(local, false);
            rc = o.funcs.bind(QXSocket(o.socket), reinterpret_cast<const QXSockAddr*>(&sa), sizeof(sa));
        } else {
            QXSockAddrIn sa = MakeSockAddrIn(local->addr, NCAddrGetPort(local));
            rc = o.funcs.bind(QXSocket(o.socket), reinterpret_cast<const QXSockAddr*>(&sa), sizeof(sa));
        }
        if (rc != 0) err = SockToMgErr(LastError(&o));
    }
    uInt16 port = 0;
    if (!err && portOut) {
        if (irda || !o.funcs.getsockname) {
            DWarnInternal("port out should not be used in irda...GetSockName might call a NULL function");
        } else {
            QXSockAddrIn sa{};
            int32 len = sizeof(sa);
            if (o.funcs.getsockname(QXSocket(o.socket), reinterpret_cast<QXSockAddr*>(&sa), &len) != 0)
                err = SockToMgErr(LastError(&o));
            else
                port = Swap16(sa.sin_port);
        }
    }
    if (!err) {
        int32 rc = -1;
        for (int32 i = 0; i <= kNCInterruptRetries; ++i) {
            rc = o.funcs.listen(QXSocket(o.socket), 5);
            if (rc == 0 || LastError(&o) != kQXWSAEINTR) break;
        }
        if (rc != 0) err = SockToMgErr(LastError(&o));
    }
    EntryLock lock;
    NCRec* r = TakeReserved(&res);
    if (!r) return err ? err : kNCErrClosed;
    NCParamBlock* pb = res.pb;
    r->pbRead = pb;
    // Watched only now, as the listener it is: a poll of the socket before
    // listen() finds it readable (an unconnected stream reports hang-up),
    // and reports what is no client.
    if (!err && r->family != kNCFamilyIP && r->family != kNCFamilyIrda) err = kMgErrArg;
    if (!err) {
        err = SelectListAdd(r->socket, kSelInterestNC | kSelListener, &r->funcs, r->family, kSelChargeListener);
        if (err) {
            // The list is full: the socket cannot be watched, so it is not
            // kept (closed once the lock is let go).
            LeaveClose(r->funcs.closesocket, QXSocket(r->socket));
            r->socket = -1;
        }
    }
    if (err) {
        CloseConnLocked(r);
        return err;
    }
    if (portOut) *portOut = port;
    pb->addrA = *local;
    r->state = kNCStListener;
    *listenerOut = r->cookie;
    return kMgErrNone;
}

QX_EXPORT MgErr NCWaitOnListen(uInt32 listener, int32 timeout, NCCallback callback, int32 userData, uInt32* newConn,
                               NCAddr* peer) {
    if (newConn) *newConn = 0;
    if (!ValidTimeout(timeout) || !callback) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    NCRec* r = nullptr;
    if (LookupKind(listener, kNCKindStream, &r) || !(r->state & kNCStListener)) return kMgErrArg;
    NCParamBlock* pb = r->pbRead;
    if (!pb) {
        DWarn("no ncp->pbRead in NCWaitOnListen");
        return kMgErrArg;
    }
    if (pb->callback) return kNCErrInUse;
    // Behind an accept completion on its way (it may give its connection
    // back): a wait that must not wait finds nothing yet, another waits.
    if (NCAcceptEntry* e = ReadMayGo(r) ? PopAccepted(pb) : nullptr) {
        if (newConn) *newConn = e->cookie;
        if (peer) *peer = e->peer;
        AZDisposePtr(reinterpret_cast<UPtr>(e));
        return kMgErrNone;
    }
    if (r->events & kNCEvError) {
        if (pb->err) return pb->err;
        if (r->sockErr) return SockToMgErr(r->sockErr);
        DWarnInternal("error indicator on but unknown error");
    }
    if (timeout == 0) return kNCErrTimeout;
    // The block the wait's completion will be: taken now, while the caller
    // can still be told that there is no memory for it.
    if (!pb->reserve) pb->reserve = NewBlock(r, nullptr, 0, 0, 0);
    if (!pb->reserve) return kMgErrMemFull;
    pb->callback = callback;
    pb->userData = userData;
    pb->timeout = timeout;
    pb->timeoutBit = timeout == -1 ? 0 : int16(kNCEvAcceptTmo);
    ArmTimer(pb);
    return kNCErrPending;
}

} // extern "C"

bool QXNCCancelWait(uInt32 listener, int32 userData) {
    if (!gConnLock) return false;
    EntryLock lock;
    NCRec* r = LookupOpen(listener);
    if (!r || !(r->state & kNCStListener)) return false;
    NCParamBlock* pb = r->pbRead;
    // A finished wait's completion is queued: the block has no callback.
    if (!pb || !pb->callback || pb->userData != userData) return false;
    DisarmTimer(pb);
    r->events = int16(r->events & ~kNCEvAcceptTmo);
    pb->callback = nullptr;
    pb->userData = 0;
    return true;
}

bool QXNCUnaccept(uInt32 listener, uInt32 conn, const NCAddr* peer) {
    if (!peer || !gConnLock) return false;
    EntryLock lock;
    NCRec* l = LookupOpen(listener);
    if (!l || !(l->state & kNCStListener) || !l->pbRead || !LookupOpen(conn)) return false;
    NCParamBlock* pb = l->pbRead;
    if (pb->callback) {
        // The armed wait takes it at once: nothing to keep.
        NCAcceptEntry now{};
        now.cookie = conn;
        now.peer = *peer;
        CompleteAccept(l, pb, kMgErrNone, &now);
        return true;
    }
    auto* e = reinterpret_cast<NCAcceptEntry*>(AZNewPClr(sizeof(NCAcceptEntry)));
    if (!e) return false;
    e->cookie = conn;
    e->peer = *peer;
    e->next = pb->acceptQueue;
    pb->acceptQueue = e;
    return true;
}
