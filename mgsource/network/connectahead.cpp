// The NC layer's reads and accepts answered later: on the WinSock seam a
// connection's read (a listener's accept) may ask the host side without
// waiting and take the answer in once it has come (TakeAheadAnswers); the
// answers, the state kept per record, and the entries that ask for it or
// look at what waits unread.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/connectopsint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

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

namespace {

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

} // namespace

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

bool ReadGoesAhead(const NCRec* r) {
    return GoAhead(r);
}

} // namespace nc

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
