// The calls an entry of the NC layer leaves for after the lock: a pending
// read's or write's step made with the lock let go on copies, and the
// queue of left calls (accepts, connects' questions, steps) and of the
// completions behind them, made in order once the lock is let go.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/connectopsint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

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
namespace nc {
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

bool PushLeft(LeftConnect&& call) {
    return PushLeftCall(std::move(call));
}

bool PushLeft(LeftAccept&& call) {
    return PushLeftCall(std::move(call));
}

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
