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

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

namespace {

// Datagrams given back (QXNCUnreadDatagram) wait in the record's buffer,
// which a datagram connection has no other use for; the next read takes
// the first. A read pends only while none waits there.
bool TakeKeptDatagram(NCRec* r, UPtr buffer, int32 want, int32* len, NCAddr* from);
// Keeps a datagram behind those waiting there; false when the buffer cannot
// grow.
bool KeepDatagramLast(NCRec* r, const uChar* bytes, int32 n, const NCAddr& from);

// Cuts the record's kept bytes to their first size. A DS handle keeps its
// size when it is made smaller while the memory manager's high-water
// checking is on, and the kept bytes are counted by the handle's size: the
// bytes then move to a handle of their own size, so that none is read
// twice. When neither can be had, the bytes past the kept ones were handed
// out already: the record is marked (kNCStKeptGap) and its connection
// closes where the read's step ends.
void CutKept(NCRec* r, int32 size) {
    if (DSSetHandleSize(r->buffer, size) == kMgErrNone && DSGetHandleSize(r->buffer) == size) return;
    UHandle cut = DSNewHandle(size);
    if (!cut) {
        DWarn("NCReadLow: kept bytes cannot be cut back: connection closed");
        r->state = int16(r->state | kNCStKeptGap);
        return;
    }
    if (size > 0) std::memcpy(*cut, *r->buffer, size_t(size));
    DSDisposeHandle(r->buffer);
    r->buffer = cut;
}

// Calls op until it stops failing with "interrupted" (10004), at most 25
// retries; returns its last result.
template <typename Op> int32 RetryInterrupted(const NCRec* r, Op op) {
    int32 rc = op();
    for (int32 i = 0; i < kNCInterruptRetries && rc < 0 && LastError(r) == kQXWSAEINTR; ++i)
        rc = op();
    return rc;
}

// Maps a would-block result by the block's time-out: 0 does not wait.
MgErr PendingOrTimeout(const NCParamBlock* pb) {
    return pb->timeout == 0 ? kNCErrTimeout : kNCErrPending;
}

// The IrDA socket address: {af 26, device id, 25-byte service name}, 32 bytes.
struct IrdaSockAddr {
    uInt16 family;
    uChar deviceId[4];
    char service[25];
    char pad;
};
static_assert(sizeof(IrdaSockAddr) == 32);

IrdaSockAddr MakeIrdaAddr(const NCAddr* a, bool withDevice) {
    IrdaSockAddr sa{};
    sa.family = 26;
    if (withDevice) std::memcpy(sa.deviceId, &a->addr, 4);
    std::memcpy(sa.service, a->service, sizeof(sa.service));
    sa.service[24] = 0;
    return sa;
}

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

} // namespace

// ---- Reads answered later ----------------------------------------------------------
//
// On the WinSock seam a recv costs its caller a round trip to the host side.
// A read of such a connection (not a direct one) asks the seam for the bytes
// without waiting (recvAhead) and goes on as a read that waits for data; the
// answer arrives on a proxy thread, is queued here and gPoll fired; the poll
// handler then takes it in (TakeAheadAnswers): bytes join the record's kept
// bytes, the end of the stream or an error is kept for the record's next
// read, and the record is marked readable, so the read completes as if the
// select thread had reported it. At most one read ahead per record. Bytes
// that the record's buffer has no room for (memory is full) wait in the
// record's state instead, behind the buffer's, and the next reads take them
// from there before anything new is asked of the socket: a reader gets every
// byte in order, never a stream with a hole.
namespace {

// A listener's accepts on their way at once, at most.
constexpr int32 kAcceptsAhead = 4;

struct AheadState {
    uInt32 ticket = 0;     // of the read in flight or last answered
    bool inFlight = false; // an answer is still to come
    int32 accepts = 0;     // a listener's accepts on their way (each its own ticket)
    int32 depth = 1;       // how many it keeps on their way (1..kAcceptsAhead)
    bool eager = false;    // its reads (accepts) go ahead while others are busy (QXNCAskAhead)
    bool outcome = false;  // result and error below wait for the next read
    int32 result = 0;      // 0: the peer's end (kept for every later read); -1: error
    int32 error = 0;
    // An answer's bytes the record's buffer could not take, from waitingAt
    // on (they follow the buffer's bytes in the stream).
    std::vector<uChar> waiting;
    size_t waitingAt = 0;
    bool HasWaiting() const { return waitingAt < waiting.size(); }
};

struct AheadAnswer {
    uInt32 ticket;
    int32 result;
    int32 error;
    std::vector<uChar> bytes;
    bool accept = false;     // an accept's: result is the new socket
    QXSockAddr peer[2] = {}; // and this the peer's address
};

// gConnLock: the state of each record by cookie, and the record of each
// ticket in flight.
std::unordered_map<uInt32, AheadState>* gAhead = nullptr;
std::unordered_map<uInt32, uInt32>* gAheadTickets = nullptr;
uInt32 gAheadTicket = 0;
// Answers still to find the record's buffer unable to grow (tests).
std::atomic<int32> gKeepFailures{0};
// gConnLock: the connections open that asked for reads ahead (QXNCAskAhead),
// and the listeners that did.
int32 gEagerOpen = 0;
std::vector<uInt32>* gEagerListeners = nullptr;

// Whether a read or accept of a record that asked for it goes ahead with
// nothing else on its way: while another such connection is open, or a
// client waits at such a listener, in the host's backlog or already taken
// from it into the listener's accept queue (the poll handler takes a ready
// listener's clients whether or not its owner waits for one yet). One
// client served after another is read at once: the thread has nothing else
// to do meanwhile.
bool EagerBusy(const NCRec* r) {
    if (gEagerOpen >= ((r->state & kNCStListener) ? 1 : 2)) return true;
    if (!gEagerListeners) return false;
    for (uInt32 cookie : *gEagerListeners) {
        const NCRec* l = Lookup(cookie);
        if (!l || l == r || l->closing || l->socket == -1) continue;
        if (l->pbRead && l->pbRead->acceptQueue) return true;
        if (!l->funcs.select) continue;
        QXFdSet waiting{};
        waiting.fd_count = 1;
        waiting.fd_array[0] = QXSocket(l->socket);
        const QXTimeVal now{0, 0};
        if (l->funcs.select(1, &waiting, nullptr, nullptr, &now) > 0) return true;
    }
    return false;
}

// The record's state leaves: it no longer counts.
void EagerGone(uInt32 cookie, const AheadState& state) {
    if (!state.eager) return;
    if (gEagerListeners) {
        auto it = std::find(gEagerListeners->begin(), gEagerListeners->end(), cookie);
        if (it != gEagerListeners->end()) {
            gEagerListeners->erase(it);
            return;
        }
    }
    if (gEagerOpen > 0) --gEagerOpen;
}

bool KeepFails() {
    int32 n = gKeepFailures.load(std::memory_order_relaxed);
    while (n > 0 && !gKeepFailures.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n > 0;
}

// The answers not yet taken in, under their own lock (taken alone: the
// proxy thread that answers holds nothing of the layer). Made in place on
// first use, not on the heap (the first host may come when it is full),
// and never destroyed: a proxy thread may answer during the process's end.
std::mutex& AnswerLock() {
    alignas(std::mutex) static unsigned char place[sizeof(std::mutex)];
    static std::mutex* m = new (place) std::mutex;
    return *m;
}
std::vector<AheadAnswer>& Answers() {
    alignas(std::vector<AheadAnswer>) static unsigned char place[sizeof(std::vector<AheadAnswer>)];
    static std::vector<AheadAnswer>* v = new (place) std::vector<AheadAnswer>;
    return *v;
}

void AheadDone(void* context, int32 result, int32 error, const uInt8* bytes) {
    AheadAnswer a{uInt32(reinterpret_cast<uintptr_t>(context)), result, error, {}};
    if (result > 0 && bytes) a.bytes.assign(bytes, bytes + result);
    {
        std::lock_guard<std::mutex> hold(AnswerLock());
        Answers().push_back(std::move(a));
    }
    nc::FirePoll();
}

void AcceptAheadDone(void* context, int32 result, int32 error, const QXSockAddr* peer, int32 peerLen) {
    AheadAnswer a{uInt32(reinterpret_cast<uintptr_t>(context)), result, error, {}};
    a.accept = true;
    if (result >= 0 && peer && peerLen > 0) std::memcpy(a.peer, peer, std::min(size_t(peerLen), sizeof(a.peer)));
    {
        std::lock_guard<std::mutex> hold(AnswerLock());
        Answers().push_back(std::move(a));
    }
    nc::FirePoll();
}

// An accepted socket whose listener is gone: nobody takes it.
void DropAccepted(const AheadAnswer& a) {
    if (!a.accept || a.result < 0) return;
    const NCWinSockSeams& seam = gNCWinSockSeams.Now();
    if (!seam.closesocketNoWait || seam.closesocketNoWait(QXSocket(a.result)) != 0)
        LeaveClose(seam.ip.funcs.closesocket, QXSocket(a.result));
}

} // namespace

namespace nc {

bool ReadsAhead(const NCRec* r) {
    if (r->family != kNCFamilyIP || r->kind != kNCKindStream || r->direct || !IPSetIsSeam()) return false;
    const NCWinSockSeams& seam = gNCWinSockSeams.Now();
    return seam.recvAhead && r->funcs.recv == seam.ip.funcs.recv;
}

void TakeAheadAnswers() {
    std::vector<AheadAnswer> answers;
    {
        std::lock_guard<std::mutex> hold(AnswerLock());
        answers.swap(Answers());
    }
    for (AheadAnswer& a : answers) {
        if (!gAheadTickets || !gAhead) {
            DropAccepted(a);
            continue;
        }
        auto t = gAheadTickets->find(a.ticket);
        if (t == gAheadTickets->end()) { // its record is gone
            DropAccepted(a);
            continue;
        }
        const uInt32 cookie = t->second;
        gAheadTickets->erase(t);
        auto st = gAhead->find(cookie);
        // A listener has several accepts on their way, each known by its
        // ticket alone; a record's read has one, its state's.
        if (st == gAhead->end() || (!a.accept && st->second.ticket != a.ticket)) {
            DropAccepted(a);
            continue;
        }
        AheadState& state = st->second;
        if (a.accept) {
            state.accepts = std::max(state.accepts - 1, 0);
            // Clients queue at the listener: one more on the way next time;
            // none was left: back towards one (an accept that finds nothing
            // still costs the host side a call).
            state.depth = a.result >= 0 ? std::min(state.depth + 1, kAcceptsAhead) : std::max(state.depth / 2, 1);
        } else
            state.inFlight = false;
        NCRec* r = Lookup(cookie);
        if (!r) {
            EagerGone(cookie, st->second);
            gAhead->erase(st);
            DropAccepted(a);
            continue;
        }
        if (a.accept) {
            // r is the listener: the connection joins its accept queue, and
            // the handler completes a waiting accept. More may wait behind
            // it: the handler looks again (a local look when none waits).
            AdoptAccepted(r, a.result, a.error, a.peer);
            if (a.result >= 0 || r->pbRead->acceptQueue) {
                r->events = int16(r->events | kNCEvAcceptable);
                LookAtNext(r);
            }
            // The last answer: the select thread watches the listener again.
            if (state.accepts == 0) SelectListNoteDrained(r->socket, r->family);
            continue;
        }
        if (a.result > 0) {
            const int32 kept = DSGetHandleSize(r->buffer);
            const int32 n = int32(a.bytes.size());
            if (state.HasWaiting()) {
                // No read asks the socket while bytes wait here; should an
                // answer come all the same, it goes behind them.
                state.waiting.insert(state.waiting.end(), a.bytes.begin(), a.bytes.end());
            } else if (kept >= 0 && !KeepFails() && DSSetHandleSize(r->buffer, kept + n) == kMgErrNone) {
                std::memcpy(*r->buffer + kept, a.bytes.data(), size_t(n));
            } else {
                // No room in the buffer: the bytes wait here for the next
                // reads (RecvAhead hands them out before asking again).
                state.waiting = std::move(a.bytes);
                state.waitingAt = 0;
            }
        } else {
            state.outcome = true;
            state.result = a.result == 0 ? 0 : -1;
            state.error = a.result == 0 ? 0 : (a.error ? a.error : kQXWSAENETDOWN);
        }
        r->events = int16(r->events | kNCEvReadable);
        LookAtNext(r);
    }
}

void SetAheadKeepFailures(int32 count) {
    gKeepFailures.store(count, std::memory_order_relaxed);
}

int32 AheadKeepFailuresLeft() {
    return gKeepFailures.load(std::memory_order_relaxed);
}

void ForgetAllAhead() {
    gEagerOpen = 0;
    delete gEagerListeners;
    gEagerListeners = nullptr;
    delete gAhead;
    gAhead = nullptr;
    delete gAheadTickets;
    gAheadTickets = nullptr;
    std::lock_guard<std::mutex> hold(AnswerLock());
    Answers().clear();
}

void ForgetAhead(const NCRec* r) {
    if (!gAhead) return;
    auto st = gAhead->find(r->cookie);
    if (st == gAhead->end()) return;
    if (gAheadTickets) {
        gAheadTickets->erase(st->second.ticket);
        // A listener's accepts on their way: their answers find no record
        // and close what they accepted.
        if (st->second.accepts > 0) {
            for (auto t = gAheadTickets->begin(); t != gAheadTickets->end();)
                t = t->second == r->cookie ? gAheadTickets->erase(t) : std::next(t);
        }
    }
    EagerGone(r->cookie, st->second);
    gAhead->erase(st);
}

namespace {

// Whether the read should go ahead: while another read is on its way (the
// main loop would otherwise wait a round trip while that one's answer is
// there); never behind the record's own answer still to come or kept. A
// lone read is made at once, whether it waits for its bytes or takes only
// what has come (immediate mode): its caller, the only work there is, reads
// the answer itself, hand-offs sooner than an answer that goes through the
// proxy's service thread and the poll handler; it asks for as much as a read
// ahead would (see GatherRoom). A connection whose owner asked for it
// (QXNCAskAhead) goes ahead with nothing on its way too while its owner has
// other clients to serve meanwhile (EagerBusy). (A socket the host side has not reported
// readable is answered "would block" without a round trip.)
bool GoAhead(const NCRec* r) {
    if (!ReadsAhead(r)) return false;
    if (gAhead) {
        auto st = gAhead->find(r->cookie);
        if (st != gAhead->end() && (st->second.inFlight || st->second.outcome || st->second.HasWaiting())) return true;
        if (st != gAhead->end() && st->second.eager && EagerBusy(r)) return true;
    }
    return gAheadTickets && !gAheadTickets->empty();
}

enum class AheadStep { kResult, kWaiting };

// The socket step of a read that goes ahead: the answer kept for this read,
// or a recv asked for without waiting. kWaiting: an answer is on its way
// (the select thread is not asked to watch meanwhile).
AheadStep RecvAhead(NCRec* r, char* buf, int32 len, int32* n, int32* error) {
    if (!gAhead) gAhead = new std::unordered_map<uInt32, AheadState>();
    if (!gAheadTickets) gAheadTickets = new std::unordered_map<uInt32, uInt32>();
    AheadState& state = (*gAhead)[r->cookie];
    if (state.inFlight) return AheadStep::kWaiting;
    if (state.HasWaiting() && len > 0) {
        const int32 k = int32(std::min(size_t(len), state.waiting.size() - state.waitingAt));
        std::memcpy(buf, state.waiting.data() + state.waitingAt, size_t(k));
        state.waitingAt += size_t(k);
        if (!state.HasWaiting()) {
            std::vector<uChar>().swap(state.waiting);
            state.waitingAt = 0;
        }
        *n = k;
        *error = 0;
        return AheadStep::kResult;
    }
    if (state.outcome) {
        *n = state.result;
        *error = state.error;
        if (state.result != 0) state.outcome = false; // the end stays for every later read
        return AheadStep::kResult;
    }
    state.ticket = ++gAheadTicket;
    if (state.ticket == 0) state.ticket = ++gAheadTicket;
    (*gAheadTickets)[state.ticket] = r->cookie;
    const int32 rc = gNCWinSockSeams.Now().recvAhead(QXSocket(r->socket), buf, len, &AheadDone,
                                                     reinterpret_cast<void*>(uintptr_t(state.ticket)));
    if (rc == kNCRecvAheadPending) {
        state.inFlight = true;
        return AheadStep::kWaiting;
    }
    gAheadTickets->erase(state.ticket);
    *n = rc;
    *error = rc < 0 ? LastError(r) : 0;
    return AheadStep::kResult;
}

// A lone read of a connection whose reads go ahead (each recv a round trip
// to the host side) asks for as much as a read ahead would, into this, and
// keeps what its caller did not ask for in the record's buffer: a message
// read in pieces (a header, then its body) costs one round trip, not one a
// piece. Per thread, and taken while in use by a recv that runs a nested
// read (that one then asks for its own length only).
struct GatherRoom {
    std::vector<uChar> bytes;
    bool busy = false;
};
thread_local GatherRoom tGather;

// The parking place of kept bytes: a handle of a read ahead's size that a
// read keeping bytes (a gathering recv, a line read) takes before it asks
// the socket and gives back when its step ends. When the record's buffer
// cannot grow to hold what the read took beyond its caller's part, the
// bytes move there and the handle becomes the record's buffer; the next
// such read makes a new one. One waits here between reads; a read may run
// with the connections lock let go (on a copy of its record), so it is
// taken and given back by exchange. Freed by NCExit (DisposeKeptPark).
std::atomic<UHandle> gKeptPark{nullptr};

UHandle TakeKeptPark() {
    UHandle h = gKeptPark.exchange(nullptr, std::memory_order_acquire);
    return h ? h : DSNewHandle(kNCReadAheadSize);
}

void GiveKeptParkBack(UHandle h) {
    if (!h) return;
    // Another read's, given back meanwhile, stays: one waits at a time.
    if (UHandle other = gKeptPark.exchange(h, std::memory_order_acq_rel)) DSDisposeHandle(other);
}

// Room in the record's buffer for bytes a read takes from the socket beyond
// what it hands its caller, sure before the read asks for them, so that no
// byte taken from the socket is lost for want of memory. Two ways:
//   - parked (the record keeping nothing yet, as after ReadKept): the bytes
//     stay where the recv and the line scan left them (the thread's gather
//     room, the caller's buffer) until the read's step ends, and then move
//     to the record's buffer grown to their exact size, or, when the heap
//     refuses that, to the parking place (gKeptPark), which the room holds
//     before the socket is asked. One allocation for what is kept, none
//     when nothing is (before: the buffer grew by size and was cut back).
//   - reserved (otherwise): the buffer is grown by size at once (Reserved()
//     false when it cannot be, or size is 0), the bytes kept go behind or
//     in front of those it held, and the buffer is cut to what it keeps
//     when the read's step ends.
// The kept bytes never exceed size. Connections lock held throughout, or
// the record is a copy of the read's own (lock let go).
class KeptRoom {
public:
    KeptRoom(NCRec* r, int32 size) : mRec(r), mKept(DSGetHandleSize(r->buffer)) {
        if (size > 0 && mKept == 0 && (mPark = TakeKeptPark()) != nullptr) {
            mParked = true;
            mReserved = true;
            mLimit = size;
            return;
        }
        mReserved = size > 0 && mKept >= 0 && mKept <= std::numeric_limits<int32>::max() - size &&
                    DSSetHandleSize(r->buffer, mKept + size) == kMgErrNone;
        mLimit = mReserved ? mKept + size : 0;
    }
    ~KeptRoom() { End(); }
    // The buffer holds what was kept, and no more room.
    void End() {
        if (mParked && mReserved) {
            if (mKept > 0) Settle(mKept);
            mParked = false;
        } else if (mReserved) {
            CutKept(mRec, mKept);
        }
        mReserved = false;
        GiveKeptParkBack(mPark);
        mPark = nullptr;
    }
    KeptRoom(const KeptRoom&) = delete;
    KeptRoom& operator=(const KeptRoom&) = delete;
    bool Reserved() const { return mReserved; }
    // After what the buffer holds (they come later in the stream). Parked,
    // the bytes must stay where they are until End.
    void Append(const uChar* bytes, int32 n) {
        if (!Fits(n) || Park(mBack, mBackLen, bytes, n)) return;
        std::memcpy(*mRec->buffer + mKept, bytes, size_t(n));
        mKept += n;
    }
    // In front of what the buffer holds (they come earlier in the stream).
    void Prepend(const uChar* bytes, int32 n) {
        if (!Fits(n) || Park(mFront, mFrontLen, bytes, n)) return;
        std::memmove(*mRec->buffer + n, *mRec->buffer, size_t(mKept));
        std::memcpy(*mRec->buffer, bytes, size_t(n));
        mKept += n;
    }

private:
    bool Fits(int32 n) const { return n > 0 && mReserved && n <= mLimit - mKept; }
    // Parked, notes the piece where it lies (at, len: the front's or the
    // back's) and counts it: true. A second piece on the same side settles
    // what is parked first (ReadSocket's steps make none), and the piece
    // goes into the buffer as into a reservation: false.
    bool Park(const uChar*& at, int32& len, const uChar* bytes, int32 n) {
        if (!mParked) return false;
        if (len > 0) Settle(mLimit);
        if (!mParked) return false;
        at = bytes;
        len = n;
        mKept += n;
        return true;
    }
    // Parked: moves the pieces into the record's buffer, made size bytes
    // (the kept bytes alone at the end; the whole room when a second piece
    // comes, which then goes on as a reservation).
    void Settle(int32 size) {
        mParked = false;
        UHandle into = mRec->buffer;
        const bool grown = DSSetHandleSize(into, size) == kMgErrNone;
        if (!grown) {
            // The parking place holds a read ahead's size: the room's at most.
            into = mPark;
            mPark = nullptr;
        }
        if (mFrontLen > 0) std::memcpy(*into, mFront, size_t(mFrontLen));
        if (mBackLen > 0) std::memcpy(*into + mFrontLen, mBack, size_t(mBackLen));
        mFrontLen = mBackLen = 0;
        if (grown) return;
        DSDisposeHandle(mRec->buffer); // it kept nothing
        mRec->buffer = into;
        if (size == mKept) CutKept(mRec, mKept);
    }
    NCRec* mRec;
    int32 mKept;
    int32 mLimit = 0;
    bool mReserved = false;
    bool mParked = false;
    UHandle mPark = nullptr;
    const uChar* mFront = nullptr;
    int32 mFrontLen = 0;
    const uChar* mBack = nullptr;
    int32 mBackLen = 0;
};

} // namespace

namespace {

// A listener's accept made at once is made by the entry's thread after it
// has let the lock go (RunLeftCalls), not under it: it waits for the host
// side, and every other thread's entry would wait as long. Meanwhile the
// listener's socket number stays taken (BeginOutside): a close of the
// listener leaves it to the accept, which closes what it took.
struct LeftAccept {
    uInt32 listener;
    QXSocket socket;
    int32 family;
    NCSockFuncs funcs;
};
// Puts a call behind those this thread left (see RunLeftCalls); false when
// out of memory.
bool PushLeft(LeftAccept&& call);

// True: the accept is left for after the lock; false: it is to be made now
// (out of memory).
bool LeaveAccept(NCRec* r) {
    if (!BeginOutside(r)) return false;
    if (!PushLeft(LeftAccept{r->cookie, QXSocket(r->socket), r->family, r->funcs})) {
        EndOutside(r->cookie);
        return false;
    }
    return true;
}

// Whether the listener's accept goes ahead (its answer taken in later, see
// "Reads answered later"): on the seam when it offers it, and only while
// other work could use the main loop's round trip: an accept or read of
// another record on its way, or another record waiting for its socket. A
// lone accept is made at once, a hand-off sooner.
bool GoAheadAccept(const NCRec* r) {
    if (r->family != kNCFamilyIP || r->direct || !IPSetIsSeam()) return false;
    const NCWinSockSeams& seam = gNCWinSockSeams.Now();
    if (!seam.acceptAhead || r->funcs.accept != seam.ip.funcs.accept) return false;
    if (gAhead) {
        auto st = gAhead->find(r->cookie);
        if (st != gAhead->end() && (st->second.accepts > 0 || (st->second.eager && EagerBusy(r)))) return true;
    }
    return (gAheadTickets && !gAheadTickets->empty()) || OthersWaiting(r);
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

// Accepts one connection of the listener into its accept queue, at once or
// ahead, unless its share is full. Ahead, several accepts are on their way
// at once while the host side reports the listener ready: one at a time,
// the listener took connections no faster than one round trip each,
// however many clients were waiting. One that finds nothing left answers
// "would block" and is dropped; one the seam answers at once (the listener
// no longer reported ready, or no room for another call on its way) is the
// last one tried. True: an answer is on its way (TakeAheadAnswers takes it
// in and marks the listener acceptable).
bool AcceptStep(NCRec* r) {
    const int32 room = ShareRoom(r);
    if (!GoAheadAccept(r)) {
        if (room != 0) {
            if (LeaveAccept(r)) return true;
            AcceptConn(r);
        }
        return false;
    }
    if (!gAhead) gAhead = new std::unordered_map<uInt32, AheadState>();
    if (!gAheadTickets) gAheadTickets = new std::unordered_map<uInt32, uInt32>();
    // A listener with a share takes no more at once than the share has room
    // for (accepts on their way count): a connection beyond it would be
    // accepted only to be refused, where it can wait in the host's queue for
    // a place.
    int32 limit = (*gAhead)[r->cookie].depth;
    if (room >= 0) limit = std::min(limit, room);
    if ((*gAhead)[r->cookie].accepts >= limit) return (*gAhead)[r->cookie].accepts > 0;
    while (true) {
        AheadState& state = (*gAhead)[r->cookie];
        if (state.accepts >= limit) return true;
        uInt32 ticket = ++gAheadTicket;
        if (ticket == 0) ticket = ++gAheadTicket;
        (*gAheadTickets)[ticket] = r->cookie;
        QXSockAddr sa[2]{};
        int32 len = 16;
        const int32 rc = gNCWinSockSeams.Now().acceptAhead(QXSocket(r->socket), sa, &len, &AcceptAheadDone,
                                                           reinterpret_cast<void*>(uintptr_t(ticket)));
        if (rc == kNCAcceptAheadPending) {
            state.accepts++;
            continue;
        }
        gAheadTickets->erase(ticket);
        const bool ahead = state.accepts > 0;
        AdoptAccepted(r, rc, rc < 0 ? LastError(r) : 0, sa);
        return ahead;
    }
}

} // namespace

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

} // namespace nc

namespace {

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

} // namespace

namespace {

// The question a connect's finish asks of the socket (whether it has a
// peer; why it failed) is asked by the thread after it has let the lock go
// (RunLeftCalls), not under it: it waits for the host side. Meanwhile
// the record is marked as writing (its steps leave the connect alone) and
// its socket number stays taken; a close meanwhile completes the connect
// with 66 and the answer then finds no record.
struct LeftConnect {
    uInt32 conn;
    QXSocket socket;
    bool peer; // getpeername; else getsockopt(SO_ERROR)
    NCSockFuncs funcs;
    NCIPSocketSet ip;
};
bool PushLeft(LeftConnect&& call);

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

namespace {

// A left connect's question, asked with the lock let go; the connect
// finished with its answer under it.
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

} // namespace

namespace nc {

bool ReadGoesAhead(const NCRec* r) {
    return GoAhead(r);
}

void DisposeKeptPark() {
    if (UHandle h = gKeptPark.exchange(nullptr)) DSDisposeHandle(h);
}

bool ReadKept(NCRec* r, NCParamBlock* pb) {
    const bool line = pb->mode == kNCReadLine;
    // 1. Bytes kept from earlier reads come first.
    const int32 have = DSGetHandleSize(r->buffer);
    if (have > 0 && pb->done < pb->reqLen) {
        int32 n = pb->reqLen - pb->done;
        if (n > have) n = have;
        bool eol = false;
        if (line) {
            const uChar* b = *r->buffer;
            for (int32 i = 0; i + 1 < n; ++i)
                if (b[i] == '\r' && b[i + 1] == '\n') {
                    n = i + 2;
                    eol = true;
                    break;
                }
        }
        std::memcpy(pb->buffer + pb->done, *r->buffer, size_t(n));
        std::memmove(*r->buffer, *r->buffer + n, size_t(have - n));
        CutKept(r, have - n);
        pb->done += n;
        if (eol || pb->done == pb->reqLen) return true;
    }
    return pb->done >= pb->reqLen;
}

MgErr ReadSocket(NCRec* r, NCParamBlock* pb, bool ahead) {
    const bool line = pb->mode == kNCReadLine;
    // 2. Then the socket.
    MgErr err = kMgErrNone;
    // A lone read made at once that is shorter than a read ahead gathers as
    // much as one would (see GatherRoom).
    bool gather = !ahead && pb->reqLen - pb->done < kNCReadAheadSize && ReadsAhead(r) && !tGather.busy;
    // Bytes the socket gives beyond what the caller asked for (a gathering
    // recv) or after the end of a line stay in the record's buffer: room
    // for them is sure before asking (KeptRoom), so that no byte taken from
    // the socket is lost for want of memory. Without it a read asks only for
    // what its caller wants, a line read a byte at a time (never past its
    // end). A line read asks for at most a read ahead's size at a time, so
    // that its room stays that small.
    const int32 lineChunk = std::min(pb->reqLen - pb->done, kNCReadAheadSize);
    KeptRoom keep(r, gather ? kNCReadAheadSize : line ? lineChunk : 0);
    if (!keep.Reserved()) gather = false;
    const bool byteWise = line && !keep.Reserved();
    bool waiting = false;
    while (pb->done < pb->reqLen) {
        int32 n = 0;
        int32 aheadError = 0;
        const int32 ask = byteWise ? 1 : line ? std::min(pb->reqLen - pb->done, lineChunk) : pb->reqLen - pb->done;
        if (ahead) {
            if (RecvAhead(r, reinterpret_cast<char*>(pb->buffer + pb->done), ask, &n, &aheadError) ==
                AheadStep::kWaiting) {
                waiting = true;
                err = PendingOrTimeout(pb);
                break;
            }
        } else if (gather) {
            // Up to a read ahead's size; the caller's part is copied out and
            // the rest kept for the next read, which takes it locally.
            GatherRoom& room = tGather;
            if (room.bytes.size() < size_t(kNCReadAheadSize)) room.bytes.resize(size_t(kNCReadAheadSize));
            room.busy = true;
            n = RetryInterrupted(r, [&] {
                return r->funcs.recv(QXSocket(r->socket), reinterpret_cast<char*>(room.bytes.data()), kNCReadAheadSize,
                                     0);
            });
            room.busy = false;
            if (n > kNCReadAheadSize) { // a table that overruns the request: refuse its data
                err = kMgErrCorrupt;
                break;
            }
            const int32 want = pb->reqLen - pb->done;
            if (n > want) {
                keep.Append(room.bytes.data() + want, n - want);
                n = want;
            }
            if (n > 0) std::memcpy(pb->buffer + pb->done, room.bytes.data(), size_t(n));
        } else {
            n = RetryInterrupted(r, [&] {
                return r->funcs.recv(QXSocket(r->socket), reinterpret_cast<char*>(pb->buffer + pb->done), ask, 0);
            });
        }
        if (n == 0) {
            err = kNCErrClosed; // the peer closed
            break;
        }
        if (n < 0) {
            const int32 wsa = ahead ? aheadError : LastError(r);
            err = SockToMgErr(wsa);
            if (err == kNCErrNoBuffers) {
                DPrintf("NCReadLow socket (%ld) returned err=%ld", long(r->socket), long(err));
                err = kNCErrClosed;
            } else if (err == kNCErrPending) {
                err = PendingOrTimeout(pb);
            } else {
                DPrintf("NCReadLow socket (%ld) returned err=%ld", long(r->socket), long(wsa));
            }
            break;
        }
        if (n > ask) { // a table that overruns the request: refuse its data
            err = kMgErrCorrupt;
            break;
        }
        const int32 before = pb->done;
        pb->done += n;
        if (line) {
            // A CR may have ended the previous chunk (or the kept bytes).
            const int32 from = before > 0 ? before - 1 : 0;
            for (int32 i = from; i + 1 < pb->done; ++i)
                if (pb->buffer[i] == '\r' && pb->buffer[i + 1] == '\n') {
                    const int32 end = i + 2;
                    // The bytes after the line come before any a gathering
                    // recv kept.
                    keep.Prepend(pb->buffer + end, pb->done - end);
                    pb->done = end;
                    return kMgErrNone;
                }
        }
    }
    keep.End();
    // Nothing more to take: the select thread watches the socket again
    // (not while an answer is on its way: it marks the record itself).
    if (err != kMgErrNone && !waiting) SelectListNoteDrained(r->socket, r->family);
    if (pb->done == pb->reqLen && err != kNCErrClosed) return kMgErrNone;
    // 3. A read that must not wait and did not complete.
    if (err == kNCErrTimeout && pb->done > 0 && (pb->mode == kNCReadBuffered || line)) {
        if (ParkReadBytes(r, pb) != kMgErrNone) return kMgErrMemFull;
    }
    // 4. Immediate mode completes with whatever has come.
    if ((err == kNCErrPending || err == kNCErrTimeout) && pb->mode == kNCReadImmediate && pb->done > 0)
        err = kMgErrNone;
    return err;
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

MgErr SendChunks(NCRec* r, NCParamBlock* pb) {
    int32 nSends = 0;
    while (pb->done < pb->reqLen) {
        int32 chunk = pb->reqLen - pb->done;
        if (chunk > kNCMaxSendChunk) chunk = kNCMaxSendChunk;
        const int32 flags = r->family == kNCFamilyIrda ? pb->flags : 0;
        const int32 n = RetryInterrupted(r, [&] {
            return r->funcs.send(QXSocket(r->socket), reinterpret_cast<const char*>(pb->buffer + pb->done), chunk,
                                 flags);
        });
        pb->flags = int16(pb->flags & ~kNCPbIrdaWriteReady);
        ++nSends;
        if (n < 0) {
            const int32 wsa = LastError(r);
            MgErr err = SockToMgErr(wsa);
            if (err == kNCErrNoBuffers) return kNCErrClosed;
            if (err == kNCErrPending) return PendingOrTimeout(pb);
            DPrintf("NCWriteLow socket (%ld) returned err=%ld [syserr = %d]", long(r->socket), long(err), int(wsa));
            DPrintf("... nSends=%ld; done=%ld; req=%ld", long(nSends), long(pb->done), long(pb->reqLen));
            return err;
        }
        pb->done += n > chunk ? chunk : n;
    }
    return kMgErrNone;
}

} // namespace nc

// ---- Reads and writes made at once with the lock let go ---------------------------

namespace {

// A read's socket step made at once with the lock let go (the record marked
// as reading): on a copy of the record whose buffer is its own, so that a
// close meanwhile frees nothing the read uses. What the step keeps for the
// next read (a gathering recv's rest, the bytes after a line, what a read
// that must not wait took) joins the record's buffer afterwards: the read
// started with that buffer empty (ReadKept took it all). Connections lock
// held on entry and on return; the record may be gone then.
MgErr ReadAtOnce(NCRec* r, NCParamBlock* pb) {
    const uInt32 cookie = r->cookie;
    NCRec o = *r;
    o.buffer = DSNewHandle(0);
    if (!o.buffer || !BeginIo(r, kNCIoRead)) {
        // Out of memory: made under the lock.
        if (o.buffer) DSDisposeHandle(o.buffer);
        return ReadSocket(r, pb, false);
    }
    // The read asks the socket itself: a readiness reported from now on is
    // news (see NCRead2).
    r->events = int16(r->events & ~kNCEvReadable);
    MgErr err;
    {
        IoUnlocked unlocked;
        err = ReadSocket(&o, pb, false);
    }
    NCRec* now = EndIo(cookie, kNCIoRead);
    const int32 kept = DSGetHandleSize(o.buffer);
    if (now && (o.state & kNCStKeptGap)) {
        // The copy's kept bytes end in bytes handed out (CutKept): none
        // joins the record, which the read's entry closes.
        now->state = int16(now->state | kNCStKeptGap);
    } else if (now && kept > 0) {
        const int32 have = DSGetHandleSize(now->buffer);
        if (have == 0) {
            DSDisposeHandle(now->buffer);
            now->buffer = o.buffer;
            o.buffer = nullptr;
        } else if (have > 0 && have <= std::numeric_limits<int32>::max() - kept &&
                   DSSetHandleSize(now->buffer, have + kept) == kMgErrNone) {
            // Bytes given back meanwhile (QXNCUnread) stay in front.
            std::memcpy(*now->buffer + have, *o.buffer, size_t(kept));
        } else {
            // Bytes the stream no longer holds and nobody can take: the
            // next reader must not get what came after them.
            DWarn("NCRead2: no room to keep the bytes read past the request: connection closed");
            now->state = int16(now->state | kNCStKeptGap);
        }
    }
    if (o.buffer) DSDisposeHandle(o.buffer);
    return err;
}

// A write's sends made at once with the lock let go (the record marked as
// writing), on a copy of the record. Connections lock held on entry and on
// return; the record may be gone then.
MgErr WriteAtOnce(NCRec* r, NCParamBlock* pb) {
    const uInt32 cookie = r->cookie;
    if (!BeginIo(r, kNCIoWrite)) return SendChunks(r, pb); // out of memory: under the lock
    NCRec o = *r;
    o.buffer = nullptr;
    // A writability reported from now on is news (see NCWrite2).
    r->events = int16(r->events & ~kNCEvWritable);
    MgErr err;
    {
        IoUnlocked unlocked;
        err = SendChunks(&o, pb);
    }
    EndIo(cookie, kNCIoWrite);
    return err;
}

} // namespace

// ---- Pending reads and writes stepped with the lock let go ------------------------
//
// CheckNC steps a pending read or write under the connections lock (the
// poll handler, a time-out, a direct connection's report). The step's recv,
// recvfrom or send waits for the host side on the WinSock seam: made there,
// it would hold every other connection's work as long. So the step takes
// what needs no socket call under the lock (kept bytes, a given-back
// datagram, a read that goes ahead, a write the send thread queues) and
// leaves the call for after the lock (RunLeftCalls, from CloseLeftSockets),
// the record marked for the direction as a call made at once marks it: the
// record's entries of that direction wait behind it (WaitIo), CheckNC
// leaves the direction alone, and a close meanwhile takes the record away
// at once and leaves the socket to the call's end. The call works on copies
// only: of the record (a buffer of its own), of the block, and of at most a
// window of the bytes (a write's copied in, a read's copied out), because a
// close or a cancel may complete or take back the block meanwhile, and its
// caller's buffer may be gone once that completion has been delivered. The
// result is taken in under the lock again: into the block when it is still
// the record's pending one and nothing else changed the record's bytes;
// otherwise a read's bytes join the record's kept bytes (a datagram, its
// kept datagrams) for its next read, and a write's belong to the write that
// ended.
namespace {

// What one step moves at most: a longer read or write takes several steps,
// one after the other.
constexpr int32 kLeftWindow = kNCReadAheadSize;
// Room for the largest datagram.
constexpr int32 kLeftDatagramRoom = 65536;

struct LeftIo {
    uInt32 conn = 0;
    int32 dir = 0;                    // kNCIoRead or kNCIoWrite
    const NCParamBlock* pb = nullptr; // the pending block: compared, never used
    uInt32 pbCookie = 0;
    int32 doneBefore = 0; // its done bytes when the step was left
    int32 lead = 0;       // a line read's last byte so far, first in bytes
    NCRec rec{};          // the copy the call is made on
    NCParamBlock work{};  // the block's copy, over bytes
    std::unique_ptr<uChar[]> bytes;
};
bool PushLeft(LeftIo&& call);

// Connections lock held. False, nothing changed: out of memory, the step is
// to be made under the lock.
bool LeaveIo(NCRec* r, NCParamBlock* pb, int32 dir) {
    LeftIo io;
    io.conn = r->cookie;
    io.dir = dir;
    io.pb = pb;
    io.pbCookie = pb->cookie;
    io.doneBefore = pb->done;
    io.rec = *r;
    io.rec.buffer = nullptr;
    io.work = *pb;
    io.work.next = nullptr;
    io.work.conn = nullptr;
    io.work.buffer = nullptr;
    const int32 window = std::min(pb->reqLen - pb->done, kLeftWindow);
    try {
        if (dir == kNCIoWrite) {
            io.bytes.reset(new uChar[size_t(window)]);
            std::memcpy(io.bytes.get(), pb->buffer + pb->done, size_t(window));
            io.work.done = 0;
            io.work.reqLen = window;
        } else if (r->kind == kNCKindDatagram) {
            const int32 room = std::min(pb->reqLen, kLeftDatagramRoom);
            io.bytes.reset(new uChar[size_t(std::max(room, 1))]);
            io.work.done = 0;
            io.work.reqLen = room;
        } else {
            // A CR that ended the bytes so far may begin the line's end.
            io.lead = pb->mode == kNCReadLine && pb->done > 0 ? 1 : 0;
            io.bytes.reset(new uChar[size_t(io.lead + std::max(window, 1))]);
            if (io.lead) io.bytes[0] = pb->buffer[pb->done - 1];
            io.work.done = io.lead;
            io.work.reqLen = io.lead + window;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // What a stream read's call keeps past its bytes (see ReadSocket).
    if (dir == kNCIoRead && r->kind == kNCKindStream && !(io.rec.buffer = DSNewHandle(0))) return false;
    const UHandle kept = io.rec.buffer;
    if (!BeginIo(r, dir)) {
        if (kept) DSDisposeHandle(kept);
        return false;
    }
    if (!PushLeft(std::move(io))) {
        EndIo(r->cookie, dir);
        if (kept) DSDisposeHandle(kept);
        return false;
    }
    // The call asks the socket itself: a readiness reported from now on is
    // news (see EndLeftRead). An IrDA write's readiness goes with the copy
    // to its first send.
    if (dir == kNCIoWrite) {
        r->events = int16(r->events & ~kNCEvWritable);
        pb->flags = int16(pb->flags & ~kNCPbIrdaWriteReady);
    } else {
        r->events = int16(r->events & ~kNCEvReadable);
    }
    return true;
}

// Appends n bytes to the record's kept bytes; false when the buffer cannot
// grow.
bool JoinKept(NCRec* r, const uChar* bytes, int32 n) {
    if (n <= 0) return true;
    const int32 have = DSGetHandleSize(r->buffer);
    if (have < 0 || have > std::numeric_limits<int32>::max() - n || DSSetHandleSize(r->buffer, have + n) != kMgErrNone)
        return false;
    std::memcpy(*r->buffer + have, bytes, size_t(n));
    return true;
}

// A pending read's step is back: it ends, or waits for the next readiness,
// or, when one was reported while the call was with the host side, waits
// for the poll handler to step it again (its time-out, once due, goes
// first).
void EndPendingRead(NCRec* r, MgErr err) {
    if (err == kNCErrPending && !(r->events & kNCEvReadTmo) && (r->events & kNCEvReadable) &&
        !(r->state & kNCStKeptGap)) {
        // A direct connection's is stepped on the select thread, by its
        // next report.
        if (!r->direct) {
            LookAtNext(r);
            FirePoll();
        }
        return;
    }
    ReadStepEnd(r, err);
}

// A read's call is back (connections lock held); r: its record, null when
// closed meanwhile (the close ended the read).
void EndLeftRead(NCRec* r, LeftIo* io, MgErr err) {
    if (!r) return;
    NCParamBlock* pb = (r->state & kNCStReadPending) ? r->pbRead : nullptr;
    const bool same = pb && pb == io->pb && pb->cookie == io->pbCookie;
    const uChar* got = io->bytes.get() + io->lead;
    const int32 n = io->work.done - io->lead;
    if (r->kind == kNCKindDatagram) {
        if (same) {
            if (err == kMgErrNone) {
                pb->done = std::min(io->work.done, pb->reqLen);
                if (pb->done > 0) std::memcpy(pb->buffer, got, size_t(pb->done));
                pb->addrA = io->work.addrA;
            }
            EndPendingRead(r, err);
        } else if (err == kMgErrNone) {
            // Its read was taken back, or completed by a datagram given
            // back: this one waits for the next read.
            if (!KeepDatagramLast(r, got, n, io->work.addrA))
                DWarn("NCReadFrom: no room to keep a datagram whose read had ended");
            if (r->state & kNCStReadPending) {
                r->events = int16(r->events | kNCEvReadable);
                CheckNC(r);
            }
        }
        return;
    }
    // The copy's kept bytes end in bytes handed out (CutKept): the record
    // takes none of them, and the read's end closes the connection.
    const bool gap = (io->rec.state & kNCStKeptGap) != 0;
    const int32 kept = io->rec.buffer && !gap ? DSGetHandleSize(io->rec.buffer) : 0;
    if (gap && same) r->state = int16(r->state | kNCStKeptGap);
    if (same && DSGetHandleSize(r->buffer) == 0 && pb->done == io->doneBefore) {
        if (n > 0) std::memcpy(pb->buffer + pb->done, got, size_t(n));
        pb->done += n;
        if (kept > 0) {
            DSDisposeHandle(r->buffer);
            r->buffer = io->rec.buffer;
            io->rec.buffer = nullptr;
        }
        const bool lineEnded = pb->mode == kNCReadLine && pb->done >= 2 && pb->buffer[pb->done - 2] == '\r' &&
                               pb->buffer[pb->done - 1] == '\n';
        if (err == kMgErrNone && pb->done < pb->reqLen && !lineEnded && io->work.done == io->work.reqLen && !gap) {
            // The window is full: the socket may hold more.
            r->events = int16(r->events | kNCEvReadable);
            CheckNC(r);
            return;
        }
        // Immediate mode completes with whatever has come.
        if (err == kNCErrPending && pb->mode == kNCReadImmediate && pb->done > 0) err = kMgErrNone;
        // Past a gap the read cannot go on to the rest it asked for.
        if (gap && err == kMgErrNone && pb->done < pb->reqLen && !lineEnded && pb->mode != kNCReadImmediate)
            err = kMgErrMemFull;
        EndPendingRead(r, err);
        return;
    }
    // Its read was taken back, or bytes were given back meanwhile: the
    // bytes come after what the record keeps, and a pending read takes them
    // from there. (An end or error the call met, the next call meets again.)
    if (gap || !JoinKept(r, got, n) || (kept > 0 && !JoinKept(r, *io->rec.buffer, kept))) {
        // Bytes the stream no longer holds and nobody could take: the
        // connection cannot go on.
        DWarn("NCRead2: no room to keep the bytes of a read that had ended: connection closed");
        if (pb) ReadStepEnd(r, kMgErrMemFull);
        if (NCRec* still = Lookup(io->conn)) CloseConnLocked(still);
        return;
    }
    if (pb) {
        r->events = int16(r->events | kNCEvReadable);
        CheckNC(r);
    }
}

// A write's call is back (connections lock held); r as for a read.
void EndLeftWrite(NCRec* r, const LeftIo& io, MgErr err) {
    if (!r) return;
    NCParamBlock* pb = (r->state & kNCStWritePending) ? r->pbWrite : nullptr;
    if (!pb || pb != io.pb || pb->cookie != io.pbCookie) return; // ended meanwhile
    pb->done += io.work.done;
    // The window went out: the socket may take more at once.
    if (err == kMgErrNone && pb->done < pb->reqLen) {
        r->events = int16(r->events | kNCEvWritable);
        CheckNC(r);
        return;
    }
    // A writability reported while the call was with the host side: the
    // poll handler steps it again (its time-out, once due, goes first).
    if (err == kNCErrPending && !(r->events & kNCEvWriteTmo) && (r->events & kNCEvWritable)) {
        if (!r->direct) {
            LookAtNext(r);
            FirePoll();
        }
        return;
    }
    WriteStepEnd(r, err);
}

} // namespace

namespace nc {

bool ReadPendingStep(NCRec* r, NCParamBlock* pb, MgErr* err) {
    if (r->kind == kNCKindDatagram) {
        if (TakeKeptDatagram(r, pb->buffer, pb->reqLen, &pb->done, &pb->addrA)) {
            *err = kMgErrNone;
            return false;
        }
        if (LeaveIo(r, pb, kNCIoRead)) return true;
        *err = ReadFromLow(r, pb);
        return false;
    }
    if (ReadKept(r, pb)) {
        *err = kMgErrNone;
        return false;
    }
    if (r->state & kNCStKeptGap) {
        *err = kMgErrMemFull; // ReadStepEnd closes the connection
        return false;
    }
    const bool ahead = GoAhead(r);
    if (!ahead && LeaveIo(r, pb, kNCIoRead)) return true;
    *err = ReadSocket(r, pb, ahead);
    return false;
}

bool WritePendingStep(NCRec* r, NCParamBlock* pb, MgErr* err) {
    if (SendQueued(r) && !SendsItself(r, pb->reqLen - pb->done)) {
        *err = QueueWrite(r, pb);
        return false;
    }
    if (LeaveIo(r, pb, kNCIoWrite)) return true;
    *err = SendChunks(r, pb);
    return false;
}

} // namespace nc

// ---- What an entry left for after the lock ------------------------------------------
//
// The calls a thread's entry left for after the lock (accepts, connects'
// questions, pending steps) and the completions it queued behind them are
// kept in the order they came, and made (queued) in that order once the
// lock is let go: completions reach the queue in the order they had when
// every call was made under the lock. What a call's end leaves in its turn
// comes before the rest.
namespace {

// A completion queued behind a left call.
struct LeftCompletion {
    NCParamBlock* pb;
};

using LeftCall = std::variant<LeftAccept, LeftConnect, LeftIo, LeftCompletion>;
thread_local std::vector<LeftCall> tLeftCalls;

template <typename Call> bool PushLeftCall(Call&& call) {
    try {
        tLeftCalls.emplace_back(std::move(call));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool PushLeft(LeftConnect&& call) {
    return PushLeftCall(std::move(call));
}

bool PushLeft(LeftIo&& call) {
    return PushLeftCall(std::move(call));
}

// A left step's call, made with the lock let go on its copies; its result
// taken in under it.
void RunLeft(LeftIo& io) {
    io.work.buffer = io.bytes.get();
    MgErr err;
    if (io.dir == kNCIoWrite)
        err = SendChunks(&io.rec, &io.work);
    else if (io.rec.kind == kNCKindDatagram)
        err = ReadFromLow(&io.rec, &io.work);
    else
        err = ReadSocket(&io.rec, &io.work, false);
    {
        ThMutexLock lock(gConnLock);
        NCRec* r = EndIo(io.conn, io.dir);
        if (io.dir == kNCIoWrite)
            EndLeftWrite(r, io, err);
        else
            EndLeftRead(r, &io, err);
    }
    if (io.rec.buffer) DSDisposeHandle(io.rec.buffer);
    io.rec.buffer = nullptr;
}

void RunLeft(const LeftCompletion& c) {
    QueueNow(c.pb);
}

} // namespace

namespace nc {
namespace {

bool PushLeft(LeftAccept&& call) {
    return PushLeftCall(std::move(call));
}

} // namespace
} // namespace nc

namespace nc {

bool LeaveCompletion(NCParamBlock* pb) {
    return !tLeftCalls.empty() && PushLeftCall(LeftCompletion{pb});
}

bool RunLeftCalls() {
    if (tLeftCalls.empty()) return false;
    std::vector<LeftCall> todo;
    todo.swap(tLeftCalls);
    for (size_t i = 0; i < todo.size(); ++i) {
        std::visit([](auto& call) { RunLeft(call); }, todo[i]);
        if (tLeftCalls.empty()) continue;
        // What this one left comes next (when there is no room for that,
        // after the rest: the next round).
        try {
            todo.insert(todo.begin() + ptrdiff_t(i + 1), std::make_move_iterator(tLeftCalls.begin()),
                        std::make_move_iterator(tLeftCalls.end()));
            tLeftCalls.clear();
        } catch (const std::bad_alloc&) {
        }
    }
    return true;
}

} // namespace nc

// ---- Opens with the lock let go ---------------------------------------------------

namespace {

// An open whose socket calls (socket, bind, listen, connect: each waits for
// the host side on the WinSock seam) are made with the connections lock let
// go, so that no other thread's entry waits behind them: the record and its
// block are made under the lock, then the calls go to a copy of the record
// (its table, family and kind), and the socket joins the record once the
// lock is taken again. Meanwhile the record has no socket and no state,
// and its block is apart from it: no report names it, no step finds work on
// it, and its refnum is handed out only at the end.
struct Reserved {
    uInt32 cookie = 0;
    NCParamBlock* pb = nullptr;
    NCRec outside{};
};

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

// A stream read or write that went to the host side at once, its record
// closed meanwhile: the call's result is its own; what it would have waited
// for, the close ended.
inline MgErr EndClosedMidway(NCParamBlock* pb, int32* len, MgErr err) {
    if (err == kNCErrPending) err = kNCErrClosed;
    *len = pb->done;
    ReleaseBlock(pb);
    return err;
}

// The end of a stream read or write: one that waits is parked on its record
// (slot and pending bit) with its timer armed, and readiness reported while
// it was with the host side found nothing pending (an idle record wakes
// nobody), so the poll handler takes it; one that is done hands its count
// back and lets its block go.
inline MgErr ParkOrFinish(NCRec* r, NCParamBlock* NCRec::*slot, int16 pendingBit, int16 readyEvent, NCParamBlock* pb,
                          int32* len, MgErr err) {
    r->*slot = pb;
    r->state = int16(r->state | pendingBit);
    if (err == kNCErrPending) {
        ArmTimer(pb);
        if (r->events & readyEvent) {
            LookAtNext(r);
            FirePoll();
        }
        return kNCErrPending;
    }
    *len = pb->done;
    r->*slot = nullptr;
    r->state = int16(r->state & ~pendingBit);
    ReleaseBlock(pb);
    return err;
}

} // namespace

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

QX_EXPORT MgErr NCRead2(uInt32 conn, UPtr buffer, int32* len, int32 timeout, NCCallback callback, int32 userData,
                        int32 mode) {
    if (!len) return kMgErrArg;
    const int32 want = *len;
    *len = 0;
    if (mode < kNCReadStandard || mode > kNCReadImmediate || !ValidTimeout(timeout) || want < 0 ||
        (want > 0 && !buffer) || (timeout != 0 && !callback))
        return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    // Behind a read of the record made at once that is with the host side.
    NCRec* r = WaitIo(conn, kNCIoRead);
    if (!r || r->kind != kNCKindStream) return kMgErrArg;
    if (r->closing || r->socket == -1) return kNCErrClosed;
    if (r->state & kNCStListener) return kMgErrArg;
    if (r->state & (kNCStConnecting | kNCStReadPending)) return kNCErrBusy;
    NCParamBlock* pb = NewBlock(r, callback, userData, timeout, int16(kNCEvReadTmo));
    if (!pb) return kMgErrMemFull;
    pb->buffer = buffer;
    pb->reqLen = want;
    pb->mode = mode;
    // Behind a read completion on its way (it may give its bytes back): a
    // read that must not wait finds nothing yet, another waits for it.
    MgErr err;
    if (!ReadMayGo(r)) {
        err = PendingOrTimeout(pb);
    } else if (ReadKept(r, pb)) {
        err = kMgErrNone;
    } else if (r->state & kNCStKeptGap) {
        err = kMgErrMemFull;
    } else if (ReadGoesAhead(r)) {
        r->pbRead = pb;
        r->state = int16(r->state | kNCStReadPending);
        err = ReadSocket(r, pb, true);
        r->pbRead = nullptr;
        r->state = int16(r->state & ~kNCStReadPending);
    } else {
        err = ReadAtOnce(r, pb);
        r = Lookup(conn);
        if (!r || r->closing) return EndClosedMidway(pb, len, err);
    }
    if (r->state & kNCStKeptGap) {
        // The bytes kept after this read's cannot be told from bytes
        // handed out (see kNCStKeptGap): it ends with its own, and the
        // connection closes.
        if (err == kNCErrPending || err == kNCErrTimeout) err = kMgErrMemFull;
        *len = pb->done;
        ReleaseBlock(pb);
        CloseConnLocked(r);
        return err;
    }
    // A read waiting on: readiness reported while it was with the host side
    // (its note put the socket back in the wait) goes to the poll handler.
    return ParkOrFinish(r, &NCRec::pbRead, int16(kNCStReadPending), int16(kNCEvReadable), pb, len, err);
}

QX_EXPORT MgErr NCWrite2(uInt32 conn, UPtr buffer, int32* len, int32 timeout, NCCallback callback, int32 userData) {
    if (!len) return kMgErrArg;
    const int32 want = *len;
    *len = 0;
    if (!ValidTimeout(timeout) || want < 0 || (want > 0 && !buffer) || (timeout != 0 && !callback)) return kMgErrArg;
    if (MgErr err = NCInit()) return err;
    EntryLock lock;
    // Behind a write of the record made at once that is with the host side.
    NCRec* r = WaitIo(conn, kNCIoWrite);
    if (!r || r->kind != kNCKindStream) return kMgErrArg;
    if (r->closing || r->socket == -1) return kNCErrClosed;
    if (r->state & kNCStListener) return kMgErrArg;
    if (r->state & (kNCStConnecting | kNCStWritePending)) return kNCErrBusy;
    if (want == 0) return kMgErrNone;
    NCParamBlock* pb = NewBlock(r, callback, userData, timeout, int16(kNCEvWriteTmo));
    if (!pb) return kMgErrMemFull;
    pb->buffer = buffer;
    pb->reqLen = want;
    MgErr err;
    if (SendQueued(r) && !SendsItself(r, want)) {
        r->pbWrite = pb;
        r->state = int16(r->state | kNCStWritePending);
        err = QueueWrite(r, pb);
        r->pbWrite = nullptr;
        r->state = int16(r->state & ~kNCStWritePending);
    } else {
        err = WriteAtOnce(r, pb);
        r = Lookup(conn);
        if (!r || r->closing) return EndClosedMidway(pb, len, err);
    }
    // A write waiting on: writability reported while the sends were with the
    // host side goes to the poll handler.
    return ParkOrFinish(r, &NCRec::pbWrite, int16(kNCStWritePending), int16(kNCEvWritable), pb, len, err);
}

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

bool QXNCAskAhead(uInt32 conn) {
    if (!gConnLock) return false;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r || r->closing || r->socket == -1) return false;
    if (r->state & kNCStListener) {
        const NCWinSockSeams& seam = gNCWinSockSeams.Now();
        if (r->family != kNCFamilyIP || r->direct || !IPSetIsSeam() || !seam.acceptAhead ||
            r->funcs.accept != seam.ip.funcs.accept)
            return false;
    } else if (!ReadsAhead(r)) {
        return false;
    }
    if (!gAhead) gAhead = new (std::nothrow) std::unordered_map<uInt32, AheadState>();
    if (!gAheadTickets) gAheadTickets = new (std::nothrow) std::unordered_map<uInt32, uInt32>();
    if (!gAhead || !gAheadTickets) return false;
    AheadState& state = (*gAhead)[r->cookie];
    if (state.eager) return true;
    if (r->state & kNCStListener) {
        if (!gEagerListeners) gEagerListeners = new (std::nothrow) std::vector<uInt32>();
        if (!gEagerListeners) return false;
        gEagerListeners->push_back(r->cookie);
    } else {
        ++gEagerOpen;
    }
    state.eager = true;
    return true;
}

bool QXNCInputWaiting(uInt32 conn) {
    if (!gConnLock) return true;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r || r->closing || r->kind != kNCKindStream || (r->state & kNCStListener) || r->socket == -1) return true;
    // Bytes kept, a read under way, or an answer kept for the next one.
    if ((r->buffer && DSGetHandleSize(r->buffer) > 0) || (r->state & kNCStReadPending) || IoUnderWay(r, kNCIoRead))
        return true;
    // A failure the select thread reported. (Its readiness is no proof: it
    // stays noted after a read has taken the bytes; the look below is.)
    if (r->sockErr || (r->events & (kNCEvExcept | kNCEvError))) return true;
    if (gAhead) {
        const auto st = gAhead->find(r->cookie);
        if (st != gAhead->end() && (st->second.inFlight || st->second.outcome || st->second.HasWaiting())) return true;
    }
    // What the socket holds and has not handed over: a look that does not
    // wait (on the WinSock seam, what the host side last reported).
    if (!r->funcs.select) return true;
    QXFdSet readable{};
    readable.fd_count = 1;
    readable.fd_array[0] = QXSocket(r->socket);
    QXFdSet failed = readable;
    const QXTimeVal now{0, 0};
    return r->funcs.select(1, &readable, nullptr, &failed, &now) != 0;
}

bool QXNCCancelRead(uInt32 conn, int32 userData) {
    if (!gConnLock) return false;
    EntryLock lock;
    NCRec* r = Lookup(conn);
    if (!r || r->closing || (r->state & kNCStListener) || !(r->state & kNCStReadPending)) return false;
    NCParamBlock* pb = r->pbRead;
    // A finished read has left the record: its completion is queued.
    if (!pb || pb->userData != userData) return false;
    if (r->kind == kNCKindStream && ParkReadBytes(r, pb) != kMgErrNone) return false;
    r->pbRead = nullptr;
    r->state = int16(r->state & ~kNCStReadPending);
    r->events = int16(r->events & ~kNCEvReadTmo);
    ReleaseBlock(pb);
    return true;
}

// ---- Taking back and giving back ----------------------------------------------------

namespace {

// A given-back datagram in the record's buffer: this head, then its bytes.
struct KeptDatagram {
    int32 count;
    NCAddr from;
};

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

// The live record of a cookie, unless it is closing.
NCRec* LookupOpen(uInt32 cookie) {
    NCRec* r = Lookup(cookie);
    return r && !r->closing ? r : nullptr;
}

} // namespace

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

bool QXNCUnread(uInt32 conn, const void* bytes, int32 n) {
    if (n < 0 || (n > 0 && !bytes) || !gConnLock) return false;
    EntryLock lock;
    NCRec* r = LookupOpen(conn);
    if (!r || r->kind != kNCKindStream || (r->state & kNCStListener)) return false;
    if (n == 0) return true;
    // A read pending meanwhile came after these bytes: what it has taken
    // goes behind them, and it runs again over the kept bytes.
    NCParamBlock* pending = (r->state & kNCStReadPending) ? r->pbRead : nullptr;
    bool ok = !pending || ParkReadBytes(r, pending) == kMgErrNone;
    const int32 have = DSGetHandleSize(r->buffer);
    ok = ok && have >= 0 && have <= std::numeric_limits<int32>::max() - n &&
         DSSetHandleSize(r->buffer, have + n) == kMgErrNone;
    if (!ok) {
        // Bytes the stream no longer holds and nobody can take: a reader
        // must not get what came after them as if it followed on. The
        // connection cannot go on: a read pending meanwhile ends with the
        // memory error and without what it had taken, and the next reader
        // finds the connection closed.
        DWarn("QXNCUnread: no room to give %ld bytes back: connection closed", long(n));
        if (pending) {
            pending->done = 0;
            if (ReadStepEnd(r, kMgErrMemFull)) return false; // closed
        }
        CloseConnLocked(r);
        return false;
    }
    std::memmove(*r->buffer + n, *r->buffer, size_t(have));
    std::memcpy(*r->buffer, bytes, size_t(n));
    if (pending) {
        r->events = int16(r->events | kNCEvReadable);
        CheckNC(r);
    }
    return true;
}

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
