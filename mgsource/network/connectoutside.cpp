// Calls of the NC layer made with the connections lock let go: the sockets
// a close leaves to its thread (their shutdown and closesocket made once
// the lock is let go), the records whose socket such a call still uses,
// and the direction marks that keep a record's reads (writes) in order.

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "mgsource/network/connectcore.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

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

} // namespace

namespace nc {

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

} // namespace nc
