// The NC layer's operations: listeners and accept waits, connects, stream
// reads in four modes, writes in chunks, datagrams and the one socket
// option. Each public entry checks its arguments, runs under the connections
// lock (EntryLock) and tries the operation at once on the non-blocking
// socket; what cannot finish is left on the record (pbRead or pbWrite), its
// time-out armed, and finished by CheckNC when readiness or the time-out
// arrives (connect.cpp), or taken back by its caller (QXNCCancelRead,
// QXNCCancelWait). What a completion brought to a caller that no longer
// wants it can be given back (QXNCUnread, QXNCUnreadDatagram, QXNCUnaccept).
// Completions queued meanwhile are delivered when the entry leaves, after
// the lock is released.
//
// A would-block answer never reaches a caller as an error: it becomes 55
// (pending) or, for an operation that must not wait (time-out 0), 56.
//
// This file holds the opens made with the lock let go, the connects and
// the socket options; each other family has its own file (see
// connectopsint.h: listeners, reads and accepts answered later, stream
// reads and writes, datagrams, the calls left for after the lock).

#include <optional>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/connectopsint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

namespace nc {

// The NCAddr of a socket address: IP {address, port} to host order; IrDA
// (32 bytes) {device id, service name}.
void PeerFromSockAddr(const void* raw, int32 family, NCAddr* out) {
    std::memset(out, 0, sizeof(*out));
    out->family = family;
    if (family == kNCFamilyIP) {
        QXSockAddrIn in;
        std::memcpy(&in, raw, sizeof(in));
        out->addr = Swap32(in.sin_addr.s_addr);
        NCAddrSetPort(out, Swap16(in.sin_port));
    } else {
        IrdaSockAddr ir;
        std::memcpy(&ir, raw, sizeof(ir));
        std::memcpy(&out->addr, ir.deviceId, 4);
        std::memcpy(out->service, ir.service, sizeof(out->service) - 1);
    }
}

} // namespace nc

// ---- Connects -------------------------------------------------------------------------
//
// A connect's finish asks the socket whether it has a peer (or why it
// failed) with the lock let go (LeftConnect, connectopsint.h), and ends
// the connect with the answer under the lock again.

namespace {

struct ConnectAnswer {
    bool peerAsked = false;
    int32 peerRc = 0;
    int32 peerError = 0;
    bool optAsked = false;
    int32 optRc = -1;
    int32 pending = 0;
};

// True: the question is left for after the lock.
bool LeaveConnectQuestion(NCRec* r, bool peer) {
    if (!BeginIo(r, kNCIoWrite)) return false;
    if (!PushLeft(LeftConnect{r->cookie, QXSocket(r->socket), peer, r->funcs, *NCGetIPSocketSet()})) {
        EndIo(r->cookie, kNCIoWrite);
        return false;
    }
    return true;
}

void FinishConnectWith(NCRec* r, const ConnectAnswer* answer) {
    const int32 ev = r->events;
    MgErr res;
    if (ev & (kNCEvConnected | kNCEvExcept | kNCEvError))
        res = kMgErrNone;
    else if (ev & kNCEvConnectTmo)
        res = kNCErrTimeout;
    else
        return;
    if (res == kMgErrNone && !(ev & (kNCEvExcept | kNCEvError)) && r->family == kNCFamilyIP) {
        // The socket is registered before connect is called, so a poll in
        // between may have reported the fresh socket's writability as the
        // connect's. Only a peer proves the connection; without one keep
        // waiting for the next first writability.
        const NCIPSocketSet* ip = NCGetIPSocketSet();
        bool notConnected = false;
        if (answer && answer->peerAsked) {
            notConnected = answer->peerRc != 0 && answer->peerError == kQXWSAENOTCONN;
        } else if (ip->getpeername) {
            if (!answer && LeaveConnectQuestion(r, true)) return;
            QXSockAddrIn peer{};
            int32 len = sizeof(peer);
            notConnected = ip->getpeername(QXSocket(r->socket), reinterpret_cast<QXSockAddr*>(&peer), &len) != 0 &&
                           LastError(r) == kQXWSAENOTCONN;
        }
        if (notConnected) {
            r->events = int16(r->events & ~kNCEvConnected);
            SelectListResetReported(r->socket, r->family);
            if (!(ev & kNCEvConnectTmo)) return;
            res = kNCErrTimeout;
        }
    }
    if (res == kMgErrNone && (ev & (kNCEvExcept | kNCEvError))) {
        // The select thread marks every socket of its exception set "not
        // connected"; for a connect that failed the socket's own pending
        // error says why (refused, unreachable, ...), so that one is reported.
        if (r->family == kNCFamilyIP && r->sockErr == kQXWSAENOTCONN) {
            const NCIPSocketSet* ip = NCGetIPSocketSet();
            int32 pending = 0;
            bool asked = false;
            if (answer && answer->optAsked) {
                asked = answer->optRc == 0;
                pending = answer->pending;
            } else if (ip->getsockopt) {
                if (!answer && LeaveConnectQuestion(r, false)) return;
                int32 len = sizeof(pending);
                asked = ip->getsockopt(QXSocket(r->socket), kQXSolSocket, kQXSoError, reinterpret_cast<char*>(&pending),
                                       &len) == 0;
            }
            if (asked && pending != 0) r->sockErr = pending;
        }
        DPrintf("FinishConnect: error on connect, wsaerr = %ld", long(r->sockErr));
        res = SockToMgErr(r->sockErr);
    }
    r->events = int16(r->events & ~(kNCEvConnected | kNCEvExcept | kNCEvError | kNCEvConnectTmo));
    r->state = int16(r->state & ~kNCStConnecting);
    NCParamBlock* pb = r->pbWrite;
    r->pbWrite = nullptr;
    if (pb) Queue(pb, r, kNCConnectDone, res, "FinishConnect");
    if (res) CloseConnLocked(r);
}

} // namespace

namespace nc {

void FinishConnect(NCRec* r) {
    FinishConnectWith(r, nullptr);
}

} // namespace nc

namespace nc {

void RunLeft(const LeftConnect& c) {
    NCRec calls{};
    calls.funcs = c.funcs;
    ConnectAnswer a;
    if (c.peer) {
        a.peerAsked = true;
        QXSockAddrIn peer{};
        int32 len = sizeof(peer);
        a.peerRc = c.ip.getpeername(c.socket, reinterpret_cast<QXSockAddr*>(&peer), &len);
        a.peerError = a.peerRc != 0 ? LastError(&calls) : 0;
    } else {
        a.optAsked = true;
        int32 len = sizeof(a.pending);
        a.optRc = c.ip.getsockopt(c.socket, kQXSolSocket, kQXSoError, reinterpret_cast<char*>(&a.pending), &len);
    }
    ThMutexLock lock(gConnLock);
    NCRec* r = EndIo(c.conn, kNCIoWrite);
    // Closed meanwhile: the close completed the connect.
    if (!r || !(r->state & kNCStConnecting)) return;
    FinishConnectWith(r, &a);
}

} // namespace nc

// ---- Opens with the lock let go ---------------------------------------------------

namespace nc {

MgErr Reserve(int16 kind, int32 family, int32 direct, NCCallback cb, int32 userData, int32 timeout, int16 timeoutBit,
              Reserved* out) {
    EntryLock lock;
    NCRec* r = nullptr;
    if (MgErr err = NewConn(kind, family, direct, &r)) return err;
    NCParamBlock* pb = NewBlock(r, cb, userData, timeout, timeoutBit);
    if (!pb) {
        CloseConnLocked(r);
        return kMgErrMemFull;
    }
    out->cookie = r->cookie;
    out->pb = pb;
    out->outside = *r;
    return kMgErrNone;
}

// Connections lock held: the reserved record, its socket the one made
// outside; null when it was closed meanwhile (the layer ended): the socket
// is then closed once the lock is let go and the block is let go.
NCRec* TakeReserved(Reserved* res) {
    NCRec* r = Lookup(res->cookie);
    if (!r || r->closing) {
        if (res->outside.socket != -1) LeaveClose(res->outside.funcs.closesocket, QXSocket(res->outside.socket));
        ReleaseBlock(res->pb);
        res->pb = nullptr;
        return nullptr;
    }
    r->socket = res->outside.socket;
    return r;
}

} // namespace nc

MgErr QXNCLocalAddress(uInt32 conn, uInt32* addr, uInt16* port) {
    if (addr) *addr = 0;
    if (port) *port = 0;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r || r->family != kNCFamilyIP || !r->funcs.getsockname) return kMgErrArg;
    if (r->socket == -1) return kNCErrClosed;
    // Asked with the lock let go, as NCSetOption asks.
    NCRec o = *r;
    const bool outside = BeginIo(r, 0);
    QXSockAddrIn sa{};
    int32 len = sizeof(sa);
    int32 rc;
    {
        std::optional<IoUnlocked> unlocked;
        if (outside) unlocked.emplace();
        rc = o.funcs.getsockname(QXSocket(o.socket), reinterpret_cast<QXSockAddr*>(&sa), &len);
    }
    const int32 wsa = rc != 0 ? LastError(&o) : 0;
    if (outside) EndIo(conn, 0);
    if (rc != 0) return SockToMgErr(wsa);
    if (addr) *addr = Swap32(sa.sin_addr.s_addr);
    if (port) *port = Swap16(sa.sin_port);
    return kMgErrNone;
}

// ---- Exported operations ------------------------------------------------------------

namespace {

// Sets a 4-byte option of a record's socket (the entry lock held, the socket
// open). Made with the lock let go, on a copy of the record: a close
// meanwhile leaves the socket to the call's end. It orders nothing: no mark.
MgErr SetIntOption(uInt32 conn, NCRec* r, int32 level, int32 option, int32 value) {
    NCRec o = *r;
    const bool outside = BeginIo(r, 0);
    int32 rc;
    {
        std::optional<IoUnlocked> unlocked;
        if (outside) unlocked.emplace();
        rc = o.funcs.setsockopt(QXSocket(o.socket), level, option, reinterpret_cast<const char*>(&value), 4);
    }
    const int32 wsa = rc != 0 ? LastError(&o) : 0;
    if (outside) EndIo(conn, 0);
    if (rc != 0) return SockToMgErr(wsa);
    return kMgErrNone;
}

} // namespace

extern "C" {

QX_EXPORT MgErr NCConnect2(NCAddr* local, NCAddr* remote, NCCallback callback, int32 userData, int32 timeout,
                           uInt32* connOut, int32 direct) {
    if (!connOut) return kMgErrArg;
    *connOut = 0;
    if (!ValidTimeout(timeout) || (!local && !remote)) return kMgErrArg;
    if (remote && timeout != 0 && !callback) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    const int16 kind = remote ? kNCKindStream : kNCKindDatagram;
    const int32 family = remote ? remote->family : local->family;
    // No room in the select list: refused before a socket is made, and
    // before any connect reaches the peer. (Should another open take the
    // last place meanwhile, the registration below refuses it.)
    if ((family == kNCFamilyIP || family == kNCFamilyIrda) && SelectListRoomForConnections() <= 0)
        return kMgErrTooManyFiles;
    // The record is made under the lock; its socket is made, bound and
    // connected with the lock let go (see Reserve).
    Reserved res;
    if (MgErr err = Reserve(kind, family, direct, callback, userData, timeout, int16(kNCEvConnectTmo), &res))
        return err;
    NCRec& o = res.outside;
    NCParamBlock* pb = res.pb;
    if (remote) pb->addrA = *remote;
    if (local) pb->addrB = *local;
    MgErr err = NewNetObject(&o);
    if (!err && family == kNCFamilyIP) {
        const uInt16 localPort = local ? NCAddrGetPort(local) : 0;
        if (localPort != 0 || kind == kNCKindDatagram) {
            const uInt32 localAddr = (kind == kNCKindDatagram && local) ? local->addr : 0;
            QXSockAddrIn sa = MakeSockAddrIn(localAddr, localPort);
            if (o.funcs.bind(QXSocket(o.socket), reinterpret_cast<const QXSockAddr*>(&sa), sizeof(sa)) != 0)
                err = SockToMgErr(LastError(&o));
        }
        if (!err && kind == kNCKindStream) {
            QXSockAddrIn sa = MakeSockAddrIn(remote->addr, NCAddrGetPort(remote));
            const int32 rc = RetryInterrupted(&o, [&] {
                return o.funcs.connect(QXSocket(o.socket), reinterpret_cast<const QXSockAddr*>(&sa), sizeof(sa));
            });
            if (rc != 0) {
                err = SockToMgErr(LastError(&o));
                if (err == kNCErrPending)
                    err = PendingOrTimeout(pb);
                else
                    DPrintf("NCConnectLow: connect returned err =%ld", long(LastError(&o)));
            }
        }
    } else if (!err && family == kNCFamilyIrda && remote && remote->family == kNCFamilyIrda) {
        IrdaSockAddr sa = MakeIrdaAddr(remote, true);
        const int32 rc = RetryInterrupted(&o, [&] {
            return o.funcs.connect(QXSocket(o.socket), reinterpret_cast<const QXSockAddr*>(&sa), sizeof(sa));
        });
        if (rc != 0) {
            err = SockToMgErr(LastError(&o));
            if (err == kNCErrPending)
                err = PendingOrTimeout(pb);
            else
                DPrintf("NCIrdaConnectLow: connect returned err =%ld", long(LastError(&o)));
        }
    }
    EntryLock lock;
    NCRec* r = TakeReserved(&res);
    if (!r) return err && err != kNCErrPending ? err : kNCErrClosed;
    r->pbWrite = pb;
    r->state = kNCStConnecting;
    // Watched from now on: a connect still under way is reported once it
    // has completed or failed.
    if (r->socket != -1 && (err == kMgErrNone || err == kNCErrPending)) {
        const MgErr listed = RegisterSocket(r, kSelChargeConnection);
        if (listed) {
            // The list is full (or the family is bad): the socket cannot be
            // watched, so it is not kept.
            LeaveClose(r->funcs.closesocket, QXSocket(r->socket));
            r->socket = -1;
            err = listed;
        }
    }
    if (err != kNCErrPending || kind == kNCKindDatagram) {
        r->pbWrite = nullptr;
        r->state = int16(r->state & ~kNCStConnecting);
        ReleaseBlock(pb);
        if (err) {
            CloseConnLocked(r);
            return err;
        }
        *connOut = r->cookie;
        return kMgErrNone;
    }
    ArmTimer(pb);
    *connOut = r->cookie;
    return kNCErrPending;
}

QX_EXPORT MgErr NCSetOption(uInt32 conn, int32 option, int32* value) {
    if (option != 0 || !value) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r) return kMgErrArg;
    if (r->socket == -1) return kNCErrClosed;
    if (!r->funcs.setsockopt) return kMgErrArg;
    return SetIntOption(conn, r, kQXIpProtoTcp, kQXTcpNoDelay, *value ? 1 : 0);
}

} // extern "C"

MgErr QXNCAbortClose(uInt32 conn) {
    if (MgErr err = NCInit()) return err;
    {
        EntryLock lock;
        NCRec* r = Lookup(conn);
        if (!r) return kMgErrArg;
        // The send thread closes it: at once, with the reset and without
        // what is queued. Without the thread the close is the usual one.
        if (r->socket != -1 && !(r->state & kNCStListener) && SendQueued(r)) MarkAbort(r);
    }
    return NCClose(conn);
}

MgErr QXNCSetSendBuffer(uInt32 conn, int32 bytes) {
    if (bytes <= 0) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r) return kMgErrArg;
    if (r->socket == -1) return kNCErrClosed;
    if (!r->funcs.setsockopt || r->family != kNCFamilyIP || r->kind != kNCKindStream) return kMgErrArg;
    return SetIntOption(conn, r, kQXSolSocket, kQXSoSndBuf, bytes);
}
