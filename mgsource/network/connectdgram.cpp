// The NC layer's datagrams: a receive (at once with the lock let go, or
// pending), a send to an address, and datagrams given back, which wait in
// the record's buffer for the next read.

#include <cstring>
#include <limits>
#include <optional>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/connectopsint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

namespace {

// A given-back datagram in the record's buffer: this head, then its bytes.
struct KeptDatagram {
    int32 count;
    NCAddr from;
};

} // namespace

namespace nc {

bool TakeKeptDatagram(NCRec* r, UPtr buffer, int32 want, int32* len, NCAddr* from) {
    const int32 have = r->buffer ? DSGetHandleSize(r->buffer) : 0;
    if (have < int32(sizeof(KeptDatagram))) return false;
    KeptDatagram head;
    std::memcpy(&head, *r->buffer, sizeof head);
    int32 size = int32(sizeof head);
    if (head.count < 0 || head.count > have - size) {
        // Never made so: drop what cannot be read.
        CutKept(r, 0);
        return false;
    }
    size += head.count;
    const int32 n = head.count < want ? head.count : want;
    if (n > 0) std::memcpy(buffer, *r->buffer + sizeof head, size_t(n));
    *len = n;
    if (from) *from = head.from;
    std::memmove(*r->buffer, *r->buffer + size, size_t(have - size));
    CutKept(r, have - size);
    return true;
}

bool KeepDatagramLast(NCRec* r, const uChar* bytes, int32 n, const NCAddr& from) {
    const int32 have = r->buffer ? DSGetHandleSize(r->buffer) : -1;
    const int32 size = int32(sizeof(KeptDatagram));
    if (have < 0 || n < 0 || n > std::numeric_limits<int32>::max() - size - have ||
        DSSetHandleSize(r->buffer, have + size + n) != kMgErrNone)
        return false;
    KeptDatagram head{n, from};
    std::memcpy(*r->buffer + have, &head, sizeof head);
    if (n > 0) std::memcpy(*r->buffer + have + size, bytes, size_t(n));
    return true;
}

MgErr ReadFromLow(NCRec* r, NCParamBlock* pb) {
    // A datagram given back while this read waited comes first.
    if (TakeKeptDatagram(r, pb->buffer, pb->reqLen, &pb->done, &pb->addrA)) return kMgErrNone;
    QXSockAddr from{};
    int32 fromLen = sizeof(from);
    if (!r->funcs.recvfrom) return kMgErrArg;
    const int32 n = RetryInterrupted(r, [&] {
        return r->funcs.recvfrom(QXSocket(r->socket), reinterpret_cast<char*>(pb->buffer), pb->reqLen, 0, &from,
                                 &fromLen);
    });
    if (n >= 0) {
        pb->done = n > pb->reqLen ? pb->reqLen : n;
        PeerFromSockAddr(&from, kNCFamilyIP, &pb->addrA);
        return kMgErrNone;
    }
    const int32 wsa = LastError(r);
    SelectListNoteDrained(r->socket, r->family); // nothing more to take
    MgErr err = SockToMgErr(wsa);
    pb->done = 0;
    if (err == kNCErrNoBuffers) err = kNCErrClosed;
    if (err == kNCErrPending) return PendingOrTimeout(pb);
    DPrintf("NCReadFromLow: err = %d, syserr = %d", int(err), int(wsa));
    return err;
}

} // namespace nc

extern "C" {

QX_EXPORT MgErr NCReadFrom(uInt32 conn, UPtr buffer, int32* len, int32 timeout, NCCallback callback, int32 userData,
                           NCAddr* from) {
    if (!len) return kMgErrArg;
    const int32 want = *len;
    *len = 0;
    if (!ValidTimeout(timeout) || want < 0 || (want > 0 && !buffer) || (timeout != 0 && !callback)) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    // Behind a receive of the record made at once that is with the host side.
    NCRec* r = WaitIo(conn, kNCIoRead);
    if (!r || r->kind != kNCKindDatagram) return kMgErrArg;
    if (r->dgMode != 0 && !(r->dgMode & 0x1)) return kNCErrDgModeRead;
    if (r->closing || r->socket == -1) return kNCErrClosed;
    if (r->state & kNCStReadPending) return kNCErrBusy;
    // Behind a read completion on its way (it may give its datagram back):
    // a read that must not wait finds nothing yet, another waits for it.
    const bool mayGo = ReadMayGo(r);
    if (!mayGo && timeout == 0) return kNCErrTimeout;
    if (mayGo) {
        const bool took = TakeKeptDatagram(r, buffer, want, len, from);
        if (r->state & kNCStKeptGap) {
            // The datagrams kept after this one cannot be told from bytes
            // handed out (see kNCStKeptGap).
            CloseConnLocked(r);
            return took ? kMgErrNone : kMgErrMemFull;
        }
        if (took) return kMgErrNone;
    }
    NCParamBlock* pb = NewBlock(r, callback, userData, timeout, int16(kNCEvReadTmo));
    if (!pb) return kMgErrMemFull;
    pb->buffer = buffer;
    pb->reqLen = want;
    MgErr err;
    if (mayGo) {
        QXSockAddr sa{};
        int32 saLen = sizeof(sa);
        // Made with the lock let go (on a copy of the record): a close
        // meanwhile leaves the socket to the call's end.
        NCRec o = *r;
        const bool outside = BeginIo(r, kNCIoRead);
        // A readiness reported from now on is news (see below).
        if (outside) r->events = int16(r->events & ~kNCEvReadable);
        int32 n;
        {
            std::optional<IoUnlocked> unlocked;
            if (outside) unlocked.emplace();
            n = RetryInterrupted(&o, [&] {
                return o.funcs.recvfrom(QXSocket(o.socket), reinterpret_cast<char*>(buffer), want, 0, &sa, &saLen);
            });
        }
        const int32 wsa = n < 0 ? LastError(&o) : 0;
        if (outside) r = EndIo(conn, kNCIoRead);
        if (n >= 0) {
            *len = n > want ? want : n;
            if (from) PeerFromSockAddr(&sa, kNCFamilyIP, from);
            ReleaseBlock(pb);
            return kMgErrNone;
        }
        err = SockToMgErr(wsa);
        if (err == kNCErrNoBuffers) err = kNCErrClosed;
        if (err != kNCErrPending) {
            DPrintf("NCReadFrom: err = %d, syserr = %d", int(err), int(wsa));
            ReleaseBlock(pb);
            return err;
        }
        if (!r) {
            // Closed while the receive was with the host side.
            ReleaseBlock(pb);
            return kNCErrClosed;
        }
    }
    if (timeout == 0) {
        ReleaseBlock(pb);
        return kNCErrTimeout;
    }
    r->pbRead = pb;
    r->state = int16(r->state | kNCStReadPending);
    ArmTimer(pb);
    // Readiness reported while the receive was with the host side found no
    // read pending (an idle record wakes nobody): the poll handler takes it.
    if (r->events & kNCEvReadable) {
        LookAtNext(r);
        FirePoll();
    }
    return kNCErrPending;
}

QX_EXPORT MgErr NCWriteTo(uInt32 conn, UPtr buffer, int32 len, int32 timeout, int32 ignored1, int32 ignored2,
                          NCAddr* to) {
    (void)ignored1;
    (void)ignored2;
    if (!to || len < 0 || (len > 0 && !buffer) || !ValidTimeout(timeout)) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    // Behind a send of the record made at once that is with the host side.
    NCRec* r = WaitIo(conn, kNCIoWrite);
    if (!r || r->kind != kNCKindDatagram) return kMgErrArg;
    const bool multicastDest = (to->addr & 0xF0000000u) == 0xE0000000u;
    if (r->dgMode == 0) {
        if (multicastDest) return kNCErrMulticast;
    } else if (r->dgMode & 0x2) {
        if (!multicastDest) return kNCErrNotMulticast;
    } else {
        return kNCErrDgModeWrite;
    }
    if (r->closing || r->socket == -1) return kNCErrClosed;
    if (!r->funcs.sendto) return kMgErrArg;
    QXSockAddrIn sa = MakeSockAddrIn(to->addr, NCAddrGetPort(to));
    // Made with the lock let go (on a copy of the record): a close meanwhile
    // leaves the socket to the call's end, and the send's result is its own.
    NCRec o = *r;
    const bool outside = BeginIo(r, kNCIoWrite);
    int32 rc;
    {
        std::optional<IoUnlocked> unlocked;
        if (outside) unlocked.emplace();
        rc = RetryInterrupted(&o, [&] {
            return o.funcs.sendto(QXSocket(o.socket), reinterpret_cast<const char*>(buffer), len, 0,
                                  reinterpret_cast<const QXSockAddr*>(&sa), sizeof(sa));
        });
    }
    const int32 wsa = rc < 0 ? LastError(&o) : 0;
    if (outside) EndIo(conn, kNCIoWrite);
    if (rc < 0) {
        MgErr err = SockToMgErr(wsa);
        if (err == kNCErrNoBuffers) err = kNCErrClosed;
        DPrintf("NCWriteTo: err = %d, syserr = %d", int(err), int(wsa));
        return err;
    }
    return kMgErrNone;
}

} // extern "C"

bool QXNCUnreadDatagram(uInt32 conn, const void* bytes, int32 n, const NCAddr* from) {
    if (n < 0 || (n > 0 && !bytes) || !from || !gConnLock) return false;
    EntryLock lock;
    NCRec* r = LookupOpen(conn);
    if (!r || r->kind != kNCKindDatagram) return false;
    if (NCParamBlock* pb = (r->state & kNCStReadPending) ? r->pbRead : nullptr) {
        // A read pending meanwhile gets it now (cut to its size, as the
        // socket would).
        const int32 k = n < pb->reqLen ? n : pb->reqLen;
        if (k > 0) std::memcpy(pb->buffer, bytes, size_t(k));
        pb->done = k;
        pb->addrA = *from;
        r->pbRead = nullptr;
        r->state = int16(r->state & ~kNCStReadPending);
        r->events = int16(r->events & ~kNCEvReadTmo);
        QueueRead(pb, r, kNCDatagramDone, kMgErrNone, "QXNCUnreadDatagram");
        return true;
    }
    const int32 have = DSGetHandleSize(r->buffer);
    const int32 size = int32(sizeof(KeptDatagram));
    if (have < 0 || n > std::numeric_limits<int32>::max() - size - have ||
        DSSetHandleSize(r->buffer, have + size + n) != kMgErrNone)
        return false;
    KeptDatagram head{n, *from};
    std::memmove(*r->buffer + size + n, *r->buffer, size_t(have));
    std::memcpy(*r->buffer, &head, sizeof head);
    if (n > 0) std::memcpy(*r->buffer + size, bytes, size_t(n));
    return true;
}
