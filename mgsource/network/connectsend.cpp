// The NC layer's send thread: stream writes of IP connections leave the
// caller at once and go out behind it, in order.
//
// Every proxied send is a round trip to the host side. A caller that writes
// a file in pieces (the HTTP server's 4096-byte pieces) would otherwise wait
// for one round trip per piece on the main thread. Instead, NCWrite2 copies
// the bytes into the connection's send queue and completes as soon as they
// are all queued, as a stack's send completes once its buffer holds the
// bytes; the send thread hands the queue to send() in chunks of at most
// 32768 bytes, one send in flight per socket, so the stream keeps its order.
// What the peer receives is the same bytes in the same order.
//
// A small write on a connection with nothing queued is still sent by its
// caller: a request's answer then reaches the host side without waking the
// thread, one hand-over fewer on the road of every round trip. A server that
// shuts the sending side right after its answer asks for every write to be
// queued (QXNCQueueWrites): its thread then goes on to the next connection
// while the send thread sends the answer and shuts the side behind it.
//
//   NCWrite2 --QueueWrite--> queue (at most the limit; a write that does not
//   fit waits for room as a pending write, completed by CheckNC)
//   send thread: send(head chunk) --n--> drop n bytes; room -> NoteRoom
//                --would block--> wait for writability (select) and retry
//                --error--> kept: the next write reports it, the queue drops
//   close: a socket with bytes still queued is handed over: the thread
//          sends them, then shuts the sending side and closes the socket.
//
// Sends ahead: where the socket is the WinSock seam's and it offers sendAhead
// (a send whose answer comes later, completed whole or failed by the host
// side), the thread does not wait for each chunk's answer: up to kAhead
// chunks of a connection are on their way at once, so one chunk travels to
// the host side while the host sends the one before. Their bytes leave the
// queue when submitted but still count against its limit until answered. A
// failed one is kept as a failed send is; the shutdown and the close wait
// until every chunk ahead is answered. Answers arrive on proxy threads:
// they only update the queue and leave the room notice to the thread.
//
// Locking: gSendLock guards the queue list and every queue; it is taken
// inside the connections lock or alone, and never held across a socket call,
// a ring of the thread's doorbell (rung once it is let go: RingAfter) or
// while the connections lock is taken (NoteRoom runs after releasing it).
//
// Invariants:
//   1. A socket has at most one live queue; a queue whose socket was handed
//      over (orphan) is out of the lookups, so a later socket with the same
//      number gets a queue of its own.
//   2. inFlight is set only by the send thread and only while it is inside a
//      send() of that queue's head; the bytes it sends stay at the head.
//   3. ahead counts the queue's chunks submitted ahead and not yet answered;
//      aheadBytes their bytes. A queue is deleted only with ahead == 0, or
//      by the layer's exit, after which late answers find no queue.
//   4. A chunk being submitted is counted in aheadBytes and is still at the
//      head of bytes (submitting holds its length until Submitted): the
//      room left counts it once (Held).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxdoorbell.h"

namespace {

struct SendQueue {
    int32 socket = -1;
    // The calls the thread makes, copied from the record: the record may be
    // closed and reused while the queue still sends.
    int32(NC_SOCKAPI* send)(QXSocket, const char*, int32, int32) = nullptr;
    int32(NC_SOCKAPI* lastError)() = nullptr;
    int32(NC_SOCKAPI* select)(int32, QXFdSet*, QXFdSet*, QXFdSet*, const QXTimeVal*) = nullptr;
    int32(NC_SOCKAPI* closesocket)(QXSocket) = nullptr;
    int32(NC_SOCKAPI* setsockopt)(QXSocket, int32, int32, const char*, int32) = nullptr;
    int32(NC_SOCKAPI* shutdown)(QXSocket, int32) = nullptr;
    // The same two calls without waiting for their answers (the thread
    // uses neither), when the socket is the WinSock seam's and it offers
    // them; else the two above.
    int32(NC_SOCKAPI* shutdownNoWait)(QXSocket, int32) = nullptr;
    int32(NC_SOCKAPI* closesocketNoWait)(QXSocket) = nullptr;
    // The seam's send whose answer comes later; null: every send waits.
    decltype(NCWinSockSeams::sendAhead) sendAhead = nullptr;
    uInt32 id = 0;            // names the queue to late answers
    int32 ahead = 0;          // chunks submitted ahead, not yet answered
    size_t aheadBytes = 0;    // their bytes
    size_t submitting = 0;    // of those, the chunk being submitted: still in bytes too
    bool roomDue = false;     // an answer made room a pending write waits for
    std::vector<uChar> bytes; // pending bytes from head on
    size_t head = 0;
    bool inFlight = false;
    bool blocked = false;    // the last send would block: wait for writability
    bool wantRoom = false;   // a pending write waits for room
    bool shut = false;       // the sending side is shut (or will be): no more writes
    bool shutAfter = false;  // shut the sending side once the queue is empty
    bool shutSent = false;   // that shutdown was made (by the socket's work in flight)
    bool closeAfter = false; // then close the socket (orphan: the record is gone)
    // An orphan's bytes have a bounded life: when none of them has left for
    // kNCOrphanLifeMs (closeBy, MilliSecs, moved on by every byte that
    // leaves), the rest is dropped and the socket is closed with a reset, so
    // that a peer that never reads cannot hold a socket (and its buffers)
    // for good. abort: closed that way at once (QXNCAbortClose).
    uInt32 closeBy = 0;
    bool abort = false;
    bool queueAll = false; // small writes are queued too (QXNCQueueWrites)
    int32 error = 0;       // the first failed send's WinSock error

    size_t Pending() const { return bytes.size() - head; }
    // The bytes counted against the limit: those queued and those on their
    // way, the chunk being submitted (in both) once.
    size_t Held() const { return Pending() - std::min(submitting, Pending()) + aheadBytes; }
    bool Idle() const { return Pending() == 0 && !inFlight && ahead == 0; }
    // No call of the socket's is on its way: the shutdown and close may go.
    bool Settled() const { return !inFlight && ahead == 0; }
};

// Chunks of one connection on their way at once: two keep the host side's
// socket busy while the next chunk travels; the default queue limit
// (kNCSendQueueDefault) holds four.
constexpr int32 kAhead = 4;

ThMutex gSendLock = nullptr;
std::vector<SendQueue*>* gQueues = nullptr;
// The send threads: each would take a different socket's head chunk (one
// socket never has two sends in flight). One: the proxy's channel is a
// single pipe, and more threads measured no faster.
constexpr int32 kSenders = 1;
ThThread gSenders[kSenders] = {};
ThThread gSender = nullptr; // the first: the threads run
// Rung when there may be work for the threads. A ring while they run costs
// one atomic add (no system call, nobody woken); a thread asleep wakes at
// once. Plain words, constant-initialised.
uint32_t gSendBellWords[2] = {};
// Every change that gives the threads work rings once gSendLock is let go
// (a ring under it woke the thread into the lock its ringer still held: a
// hand-over through the platform event and a second wake-up nearly every
// time), and is owed from the change, made under the lock, until the ring:
// a thread whose wait ended unrung finds no such work, with no ring owed,
// unless a ring was lost. Counted for the tests: it stays 0.
std::atomic<int32> gRingsMissed{0};
std::atomic<int32> gRingsOwed{0};
// Some queue's roomDue is set (set under gSendLock with it; cleared by the
// thread before it looks): the thread takes the lock to tell of the room
// only then.
std::atomic<bool> gRoomDue{false};
int32 gStop = 0;
// The threads' run: each thread leaves once it is not the current one (a
// thread given up on at a stop must not go on after a new start cleared
// gStop), and the lock and the list stay while a thread is left.
uInt32 gRun = 0;
std::atomic<int32> gSendersLeft{0};
int32 gLimit = nc::kNCSendQueueDefault;
size_t gNext = 0; // round-robin position of the thread
uInt32 gNextId = 0;
// Taken by late answers before gSendLock, and by the layer's exit around the
// end of the queues and of gSendLock: an answer never finds them half gone.
std::mutex gAnswerLock;
// The queues a thread given up on at the layer's end was still sending
// (gAnswerLock): out of the list, freed (an orphan's socket closed) by that
// thread as it leaves. Made on demand.
std::vector<SendQueue*>* gLeftQueues = nullptr;

template <typename T> T Ld(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T> void St(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// The live (not handed over) queue of a socket, or null.
SendQueue* Find(int32 socket) {
    if (!gQueues) return nullptr;
    for (SendQueue* q : *gQueues)
        if (q->socket == socket && !q->closeAfter) return q;
    return nullptr;
}

void Remove(SendQueue* q) {
    if (!gQueues) return;
    auto it = std::find(gQueues->begin(), gQueues->end(), q);
    if (it != gQueues->end()) gQueues->erase(it);
}

// Drops the bytes already sent once they are the larger part of the block.
void Compact(SendQueue* q) {
    if (q->head == q->bytes.size()) {
        q->bytes.clear();
        q->head = 0;
    } else if (q->head > 4096 && q->head * 2 > q->bytes.size()) {
        q->bytes.erase(q->bytes.begin(), q->bytes.begin() + ptrdiff_t(q->head));
        q->head = 0;
    }
}

QxDoorbell SendBell() {
    return QxDoorbell(gSendBellWords, false, true);
}

void Wake() {
    SendBell().Ring();
}

// The ring of a change made under gSendLock, made when this goes out of
// scope: declared before the lock's holder, it rings after the lock is let
// go. Due() is called under the lock, with the change.
class RingAfter {
public:
    RingAfter() = default;
    ~RingAfter() {
        if (!mDue) return;
        Wake();
        gRingsOwed.fetch_sub(1, std::memory_order_seq_cst);
    }
    RingAfter(const RingAfter&) = delete;
    RingAfter& operator=(const RingAfter&) = delete;
    void Due() {
        if (mDue) return;
        mDue = true;
        gRingsOwed.fetch_add(1, std::memory_order_seq_cst);
    }

private:
    bool mDue = false;
};

int32 Retry(SendQueue* q, const std::vector<uChar>& chunk) {
    int32 n = q->send(QXSocket(q->socket), reinterpret_cast<const char*>(chunk.data()), int32(chunk.size()), 0);
    for (int32 i = 0; i < kNCInterruptRetries && n < 0 && q->lastError && q->lastError() == kQXWSAEINTR; ++i)
        n = q->send(QXSocket(q->socket), reinterpret_cast<const char*>(chunk.data()), int32(chunk.size()), 0);
    return n;
}

// One unit of work the thread found under the lock.
struct Work {
    enum Kind { kNone, kSend, kSendAhead, kShut, kClose, kWaitWritable } kind = kNone;
    SendQueue* q = nullptr;
    std::vector<uChar> chunk;
    QXFdSet writable{};
    int32 waitCount = 0;
    decltype(SendQueue::select) select = nullptr;
};

Work Pick(std::vector<uChar>& scratch) {
    Work w;
    w.chunk.swap(scratch);
    ThMutexLock lock(gSendLock);
    if (!gQueues || gQueues->empty()) return w;
    const size_t n = gQueues->size();
    const uInt32 now = MilliSecs();
    for (size_t k = 0; k < n; ++k) {
        SendQueue* q = (*gQueues)[(gNext + k) % n];
        if (q->inFlight) continue;
        // An orphan past its life (or one to be reset): what is left of it
        // goes; chunks still on their way ahead are failed by the close,
        // their answers find no queue.
        if (q->closeAfter && (q->abort || (q->Pending() + q->aheadBytes > 0 && MillisecCmp(now, q->closeBy) >= 0))) {
            q->abort = true;
            q->bytes.clear();
            q->head = 0;
            Remove(q);
            w.kind = Work::kClose;
        } else if (q->Pending() > 0 && !q->blocked && !q->error && q->ahead < kAhead) {
            const size_t len = std::min<size_t>(q->Pending(), kNCMaxSendChunk);
            w.chunk.assign(q->bytes.begin() + ptrdiff_t(q->head), q->bytes.begin() + ptrdiff_t(q->head + len));
            q->inFlight = true;
            w.kind = Work::kSend;
            if (q->sendAhead) {
                // Counted before it is submitted: its answer may come first.
                w.kind = Work::kSendAhead;
                ++q->ahead;
                q->aheadBytes += len;
                q->submitting = len;
            }
        } else if ((q->Pending() == 0 || q->error) && q->closeAfter && q->ahead == 0) {
            Remove(q);
            w.kind = Work::kClose;
        } else if (q->Pending() == 0 && q->shutAfter && q->ahead == 0) {
            q->shutAfter = false;
            q->inFlight = true; // the shutdown is this socket's call in flight
            w.kind = Work::kShut;
        } else {
            continue;
        }
        w.q = q;
        gNext = (gNext + k + 1) % n;
        // More work waiting: another thread takes it meanwhile.
        for (size_t j = k + 1; j < n; ++j) {
            const SendQueue* o = (*gQueues)[(gNext + j - k - 1) % n];
            if (!o->inFlight && o->ahead < kAhead &&
                ((o->Pending() > 0 && !o->blocked && !o->error) || o->closeAfter || o->shutAfter)) {
                Wake();
                break;
            }
        }
        return w;
    }
    for (SendQueue* q : *gQueues)
        if (q->blocked && !q->inFlight && w.waitCount < int32(kQXFdSetSize)) {
            w.writable.fd_array[w.writable.fd_count++] = QXSocket(q->socket);
            ++w.waitCount;
            if (!w.select) w.select = q->select;
        }
    if (w.waitCount > 0) w.kind = Work::kWaitWritable;
    return w;
}

void Finish(SendQueue* q, int32 n, int32 wsa) {
    bool room = false;
    int32 socket = -1;
    {
        ThMutexLock lock(gSendLock);
        q->inFlight = false;
        if (n > 0) {
            q->head += size_t(std::min<int32>(n, int32(q->Pending())));
            Compact(q);
            room = true;
            if (q->closeAfter) q->closeBy = MilliSecs() + uInt32(nc::kNCOrphanLifeMs);
        } else if (n < 0) {
            if (wsa == kQXWSAEWOULDBLOCK) {
                q->blocked = true;
            } else {
                // A broken stream: what is queued cannot go; the next write
                // on the connection (or its pending one) reports the error.
                q->error = wsa ? wsa : kQXWSAENETDOWN;
                q->bytes.clear();
                q->head = 0;
                room = true;
            }
        }
        if (room && q->wantRoom && !q->closeAfter) {
            q->wantRoom = false;
            socket = q->socket;
        }
    }
    if (socket != -1) nc::NoteRoom(socket);
}

// A chunk ahead was submitted (its bytes leave the queue) or not (it no
// longer counts as ahead; the thread sends it the ordinary way).
void Submitted(SendQueue* q, size_t len, bool taken) {
    ThMutexLock lock(gSendLock);
    q->submitting = 0;
    if (taken) {
        q->inFlight = false;
        q->head += std::min(len, q->Pending());
        Compact(q);
        if (q->closeAfter) q->closeBy = MilliSecs() + uInt32(nc::kNCOrphanLifeMs);
    } else if (q->ahead > 0) {
        --q->ahead;
        q->aheadBytes -= std::min(len, q->aheadBytes);
    }
}

// The answer of a chunk sent ahead, on a proxy thread (or inside a proxied
// call that read it): it must not block, so it only updates the queue.
void AheadDone(void* context, int32 result, int32 error) {
    const uInt32 id = uInt32(reinterpret_cast<uintptr_t>(context));
    std::lock_guard<std::mutex> answers(gAnswerLock);
    if (!gQueues || !gSendLock) return;
    bool wake = false;
    RingAfter ring;
    {
        ThMutexLock lock(gSendLock);
        SendQueue* q = nullptr;
        for (SendQueue* c : *gQueues)
            if (c->id == id) q = c;
        if (!q || q->ahead <= 0) return;
        --q->ahead;
        if (result >= 0) {
            q->aheadBytes -= std::min(size_t(result), q->aheadBytes);
            if (q->closeAfter && result > 0) q->closeBy = MilliSecs() + uInt32(nc::kNCOrphanLifeMs);
        } else if (!q->error) {
            // A broken stream, as a failed send: nothing more goes; the
            // next write reports it.
            q->error = error ? error : kQXWSAENETDOWN;
            q->bytes.clear();
            q->head = 0;
        }
        if (q->ahead == 0) q->aheadBytes = 0;
        if (q->wantRoom && !q->closeAfter) {
            q->roomDue = true;
            gRoomDue.store(true, std::memory_order_release);
        }
        // The thread is woken only for what this answer lets it do: tell of
        // room, send more of the queue (it may have stopped at kAhead), or
        // shut or close the socket once nothing is on its way.
        wake = q->roomDue || (q->Pending() > 0 && !q->error) || (q->ahead == 0 && (q->shutAfter || q->closeAfter));
        // Owed under the lock, rung after it, as every ring that gives the
        // thread work.
        if (wake) ring.Due();
    }
}

// Tells the layer of the room answers made (outside the send lock).
void NoteRoomDue() {
    // Nothing due (nearly every turn of the thread): no need to take the
    // lock the writers and the answers take. Set under the lock with the
    // queue's roomDue, and before the ring that follows: a mark made after
    // this look ends the thread's next wait at once.
    if (!gRoomDue.exchange(false, std::memory_order_acq_rel)) return;
    int32 sockets[16];
    int32 count = 0;
    {
        ThMutexLock lock(gSendLock);
        for (SendQueue* q : *gQueues)
            if (q->roomDue) {
                if (count == 16) {
                    // More than one turn can tell: the rest on the next.
                    gRoomDue.store(true, std::memory_order_release);
                    Wake();
                    break;
                }
                q->roomDue = false;
                q->wantRoom = false;
                sockets[count++] = q->socket;
            }
    }
    for (int32 i = 0; i < count; ++i)
        nc::NoteRoom(sockets[i]);
}

// A thread given up on leaves: the queues it was sending when the layer
// ended are freed now that it is out of their sends.
void FreeLeftQueues() {
    std::vector<SendQueue*> freed;
    {
        std::lock_guard<std::mutex> answers(gAnswerLock);
        if (!gLeftQueues) return;
        // gSendLock stays while this thread counts as left.
        ThMutexLock lock(gSendLock);
        for (size_t i = gLeftQueues->size(); i-- > 0;) {
            SendQueue* q = (*gLeftQueues)[i];
            if (q->inFlight) continue; // another thread's, given up on too
            freed.push_back(q);
            gLeftQueues->erase(gLeftQueues->begin() + ptrdiff_t(i));
        }
        if (gLeftQueues->empty()) {
            delete gLeftQueues;
            gLeftQueues = nullptr;
        }
    }
    for (SendQueue* q : freed) {
        if (q->closeAfter && q->closesocket) q->closesocket(QXSocket(q->socket));
        delete q;
    }
}

int32 SendThreadProc(void* arg) {
    const uInt32 run = uInt32(reinterpret_cast<uintptr_t>(arg));
    std::vector<uChar> scratch;
    const QxDoorbell bell = SendBell();
    bool unrung = false; // the last wait ended at its bound, with no ring since its ticket
    uint32_t waited = 0; // that wait's ticket
    while (!Ld(&gStop) && Ld(&gRun) == run) {
        // Taken before looking for work: a ring after it ends the wait below
        // at once.
        const uint32_t ticket = bell.Ticket();
        NoteRoomDue();
        Work w = Pick(scratch);
        // Read after Pick took the lock, the debt first: work that Pick saw
        // had its ring owed under the lock; once nothing is owed, that ring
        // has moved the counter.
        if (unrung && w.kind != Work::kNone && w.kind != Work::kWaitWritable &&
            gRingsOwed.load(std::memory_order_seq_cst) == 0 && bell.Ticket() == waited)
            gRingsMissed.fetch_add(1, std::memory_order_relaxed);
        unrung = false;
        switch (w.kind) {
        case Work::kSendAhead: {
            const int32 len = int32(w.chunk.size());
            QxTrace(kQxTraceSendOut, uInt32(len));
            const uInt32 id = w.q->id;
            const int32 rc = w.q->sendAhead(QXSocket(w.q->socket), reinterpret_cast<const char*>(w.chunk.data()), len,
                                            &AheadDone, reinterpret_cast<void*>(uintptr_t(id)));
            Submitted(w.q, size_t(len), rc == kNCSendAheadPending);
            if (rc == kNCSendAheadPending) break;
            // Not taken: sent and waited for as usual.
            const int32 n = Retry(w.q, w.chunk);
            const int32 wsa = n < 0 && w.q->lastError ? w.q->lastError() : 0;
            if (n < 0 && wsa != kQXWSAEWOULDBLOCK)
                DPrintf("NCWriteLow socket (%ld) returned err=%ld [syserr = %d]", long(w.q->socket),
                        long(SockToMgErr(wsa)), int(wsa));
            Finish(w.q, n, wsa);
            break;
        }
        case Work::kSend: {
            QxTrace(kQxTraceSendOut, uInt32(w.chunk.size()));
            const int32 n = Retry(w.q, w.chunk);
            const int32 wsa = n < 0 && w.q->lastError ? w.q->lastError() : 0;
            if (n < 0 && wsa != kQXWSAEWOULDBLOCK)
                DPrintf("NCWriteLow socket (%ld) returned err=%ld [syserr = %d]", long(w.q->socket),
                        long(SockToMgErr(wsa)), int(wsa));
            Finish(w.q, n, wsa);
            break;
        }
        case Work::kShut:
            if (w.q->shutdownNoWait)
                w.q->shutdownNoWait(QXSocket(w.q->socket), kQXSdSend);
            else if (w.q->shutdown)
                w.q->shutdown(QXSocket(w.q->socket), kQXSdSend);
            // Read by the socket's later work, which Finish hands over under
            // the send lock.
            w.q->shutSent = true;
            Finish(w.q, 0, 0);
            break;
        case Work::kClose:
            // Out of the list already: the socket number may be reused as
            // soon as it is closed. A sending side shut before needs no
            // second shutdown: it would change nothing and cost a call.
            // Neither answer is used: without waiting where the socket
            // offers it (each still reaches the host in this order).
            if (w.q->abort && w.q->setsockopt) {
                // Linger on, for no time: the close resets the connection
                // and the system drops what it still held for the peer.
                const uChar off[4] = {1, 0, 0, 0};
                w.q->setsockopt(QXSocket(w.q->socket), kQXSolSocket, kQXSoLinger, reinterpret_cast<const char*>(off),
                                4);
            } else if (!w.q->shutSent) {
                if (w.q->shutdownNoWait)
                    w.q->shutdownNoWait(QXSocket(w.q->socket), kQXSdSend);
                else if (w.q->shutdown)
                    w.q->shutdown(QXSocket(w.q->socket), kQXSdSend);
            }
            if (w.q->closesocketNoWait)
                w.q->closesocketNoWait(QXSocket(w.q->socket));
            else if (w.q->closesocket)
                w.q->closesocket(QXSocket(w.q->socket));
            delete w.q;
            break;
        case Work::kWaitWritable: {
            // Wait for one of the blocked sockets to take bytes again, bounded
            // so that new work is not held up for long.
            QXFdSet wr = w.writable;
            const QXTimeVal limit{0, 2000};
            const int32 rc = w.select ? w.select(w.waitCount, nullptr, &wr, nullptr, &limit) : -1;
            {
                ThMutexLock lock(gSendLock);
                for (SendQueue* q : *gQueues) {
                    if (!q->blocked) continue;
                    bool ready = rc < 0; // a failed select: try the sends again
                    for (uInt32 i = 0; i < wr.fd_count && rc > 0; ++i)
                        if (wr.fd_array[i] == QXSocket(q->socket)) ready = true;
                    if (ready) q->blocked = false;
                }
            }
            if (rc < 0) WSleep(2); // no spin on a select that keeps failing
            break;
        }
        case Work::kNone:
            // Bounded, as a poll at heart: work whose ring was missed is
            // still found within the interval.
            if (!bell.Wait(ticket, 50)) WSleep(1);
            unrung = bell.Ticket() == ticket;
            waited = ticket;
            break;
        }
        scratch.swap(w.chunk);
    }
    FreeLeftQueues();
    gSendersLeft.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

} // namespace

namespace nc {

MgErr SendThreadStart() {
    {
        std::lock_guard<std::mutex> answers(gAnswerLock);
        if (!gSendLock && ThMutexCreate(&gSendLock, "NCSendQueues") != kMgErrNone) return kMgErrMemFull;
        if (gSender) return kMgErrNone;
        if (!gQueues) gQueues = new std::vector<SendQueue*>();
    }
    St(&gStop, 0);
    void* const run = reinterpret_cast<void*>(uintptr_t(Ld(&gRun)));
    for (ThThread& t : gSenders) {
        if (t) continue;
        gSendersLeft.fetch_add(1, std::memory_order_acq_rel);
        if (ThThreadCreate(&t, SendThreadProc, run) != kMgErrNone) {
            gSendersLeft.fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
    }
    gSender = gSenders[0];
    return gSender ? kMgErrNone : kMgErrMemFull;
}

void SendThreadStop(int32 drainMs) {
    if (gSender) {
        // Let the queued bytes (of closed connections too) go first, bounded.
        const uInt32 start = MilliSecs();
        for (;;) {
            bool busy = false;
            {
                ThMutexLock lock(gSendLock);
                for (SendQueue* q : *gQueues)
                    if ((!q->error && (q->Pending() > 0 || q->closeAfter || q->shutAfter)) || !q->Settled())
                        busy = true;
            }
            if (!busy || MilliSecs() - start >= uInt32(drainMs)) break;
            Wake();
            WSleep(5);
        }
        St(&gStop, 1);
        St(&gRun, Ld(&gRun) + 1);
        for (ThThread& t : gSenders) {
            Wake();
            if (t) ThThreadDestroy(t);
            t = nullptr;
        }
        gSender = nullptr;
    }
    // The sockets still to close are closed after the answer lock is let go:
    // a proxied call may read (and run) a late answer, which takes it.
    std::vector<std::pair<int32(NC_SOCKAPI*)(QXSocket), int32>> closes;
    {
        std::lock_guard<std::mutex> answers(gAnswerLock);
        if (gQueues) {
            for (SendQueue* q : *gQueues) {
                // A thread that did not end in time is still inside a send of
                // this queue and touches it when the send returns: left to it,
                // which frees it as it leaves.
                bool inFlight;
                {
                    ThMutexLock lock(gSendLock);
                    inFlight = q->inFlight;
                }
                if (inFlight) {
                    if (!gLeftQueues) gLeftQueues = new (std::nothrow) std::vector<SendQueue*>();
                    try {
                        if (gLeftQueues) gLeftQueues->push_back(q);
                    } catch (const std::bad_alloc&) {
                        // Left unfreed, as before: the thread still uses it.
                    }
                    continue;
                }
                if (q->closeAfter && q->closesocket) closes.emplace_back(q->closesocket, q->socket);
                delete q;
            }
            // Such a thread takes the lock when its send returns, and may
            // look at the list before it sees that it is to leave: both stay
            // (empty) for it, and for the next start.
            if (gSendersLeft.load() == 0) {
                delete gQueues;
                gQueues = nullptr;
            } else {
                gQueues->clear();
            }
        }
        if (gSendersLeft.load() == 0) {
            ThMutexDestroy(gSendLock);
            gSendLock = nullptr;
        }
    }
    for (const auto& c : closes)
        c.first(QXSocket(c.second));
}

bool SendQueued(const NCRec* r) {
    return Ld(&gLimit) > 0 && gSender && r->family == kNCFamilyIP && r->kind == kNCKindStream;
}

namespace {

// The live queue of the record's socket, made when there is none (null when
// out of memory). gSendLock held.
SendQueue* QueueOf(const NCRec* r) {
    if (SendQueue* q = Find(r->socket)) return q;
    if (!gQueues) return nullptr;
    SendQueue* q = new (std::nothrow) SendQueue;
    if (!q) return nullptr;
    q->socket = r->socket;
    q->send = r->funcs.send;
    q->lastError = r->funcs.lastError;
    q->select = r->funcs.select;
    q->closesocket = r->funcs.closesocket;
    q->setsockopt = r->funcs.setsockopt;
    q->shutdown = NCGetIPSocketSet()->shutdown;
    const NCWinSockSeams& seam = gNCWinSockSeams.Now();
    if (q->closesocket == seam.ip.funcs.closesocket && q->shutdown == seam.ip.shutdown) {
        q->shutdownNoWait = seam.shutdownNoWait;
        q->closesocketNoWait = seam.closesocketNoWait;
        if (q->send == seam.ip.funcs.send) q->sendAhead = seam.sendAhead;
    }
    q->id = ++gNextId;
    gQueues->push_back(q);
    return q;
}

} // namespace

bool SendsItself(const NCRec* r, int32 remaining) {
    if (remaining > kNCInlineSend) return false;
    ThMutexLock lock(gSendLock);
    const SendQueue* q = Find(r->socket);
    return !q || (q->Idle() && !q->shut && !q->error && !q->queueAll);
}

MgErr QueueWrite(NCRec* r, NCParamBlock* pb) {
    RingAfter ring;
    ThMutexLock lock(gSendLock);
    SendQueue* q = QueueOf(r);
    if (!q) return kMgErrMemFull;
    if (q->error) {
        MgErr err = SockToMgErr(q->error);
        return err == kNCErrNoBuffers ? kNCErrClosed : err;
    }
    // Nothing may follow the end of the stream: the answer a send gets after
    // a shutdown (WSAESHUTDOWN, which the layer maps to 42).
    if (q->shut) return kMgErrGeneric;
    const int32 limit = Ld(&gLimit);
    const int32 room = limit - int32(q->Held());
    int32 n = pb->reqLen - pb->done;
    if (n > room) n = room > 0 ? room : 0;
    if (n > 0) {
        q->bytes.insert(q->bytes.end(), pb->buffer + pb->done, pb->buffer + pb->done + n);
        pb->done += n;
        ring.Due();
    }
    if (pb->done >= pb->reqLen) return kMgErrNone;
    q->wantRoom = true;
    return pb->timeout == 0 ? kNCErrTimeout : kNCErrPending;
}

bool QueueShutdown(const NCRec* r) {
    RingAfter ring;
    ThMutexLock lock(gSendLock);
    SendQueue* q = QueueOf(r);
    if (!q) return false;
    // Always the thread's: behind the queued bytes, and off the caller's
    // round trip.
    q->shut = true;
    q->shutAfter = true;
    ring.Due();
    return true;
}

bool HandOver(const NCRec* r) {
    RingAfter ring;
    ThMutexLock lock(gSendLock);
    if (!gSender || !gQueues) return false;
    SendQueue* q = QueueOf(r);
    if (!q) return false;
    // The thread shuts and closes the socket after its queued bytes (at once
    // when there are none), so the caller never waits for those calls.
    q->closeAfter = true;
    q->wantRoom = false;
    q->closeBy = MilliSecs() + uInt32(kNCOrphanLifeMs);
    ring.Due();
    return true;
}

bool MarkAbort(const NCRec* r) {
    ThMutexLock lock(gSendLock);
    if (!gSender || !gQueues) return false;
    SendQueue* q = QueueOf(r);
    if (!q) return false;
    q->abort = true;
    return true;
}

bool QueueEveryWrite(const NCRec* r) {
    ThMutexLock lock(gSendLock);
    SendQueue* q = QueueOf(r);
    if (!q) return false;
    q->queueAll = true;
    return true;
}

void SetSendQueueLimit(int32 bytes) {
    St(&gLimit, bytes < 0 ? 0 : bytes);
}

int32 SendQueuesInUse() {
    ThMutexLock lock(gSendLock);
    return gQueues ? int32(gQueues->size()) : 0;
}

int32 SendThreadsLeft() {
    return gSendersLeft.load();
}

int32 SendRingsMissed() {
    return gRingsMissed.load(std::memory_order_relaxed);
}

bool SendQueueIdle(int32 socket) {
    ThMutexLock lock(gSendLock);
    const SendQueue* q = Find(socket);
    return !q || q->Idle();
}

} // namespace nc
