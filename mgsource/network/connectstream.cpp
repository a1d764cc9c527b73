// The NC layer's stream reads and writes: a read in four modes takes the
// record's kept bytes first, then the socket (at once with the lock let go,
// gathering what a read ahead would, or answered later); bytes taken past
// the request stay in the record's buffer, with room for them sure before
// the socket is asked. A write sends in chunks, itself or through the send
// thread's queue. Bytes a completion brought can be given back, a pending
// read taken back.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/connectopsint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"

using namespace nc;

namespace nc {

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

namespace {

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

namespace {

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

extern "C" {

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

} // extern "C"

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
