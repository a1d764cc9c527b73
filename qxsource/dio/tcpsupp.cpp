// The TCP, UDP and IrDA covers of compiled code over the NC layer. No state
// of its own but the lock of the pending operations and the thread of the
// peers' name look-ups (see tcpsupp.h); completion routines run on whichever
// thread the NC layer delivers on and touch only their block and its
// strings, and only while its VI waits for it.
#include "qxsource/dio/tcpsupp.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/thread.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

#define TCP_SITE(sev) DbgPrintfSite(__FILE__, __LINE__, "tcpsupp", (sev))

// IrDA device names fill 22 bytes of the address record's data field.
constexpr int32 kIrdaDeviceNameMax = 22;

// The element of the IrDA device list: {U32 "Device ID", string "Device Name"}.
constexpr auto kDeviceElt = qxtd::TDImg(qxtd::TDClusterOf(qxtd::TDNamed(qxtd::TDScalar(kTDU32), "Device ID"),
                                                          qxtd::TDNamed(qxtd::TDStringOf(), "Device Name")));

struct DeviceEntry {
    uInt32 id;
    LStrHandle name;
};

UPtr Bytes(LStrHandle h) {
    return h ? reinterpret_cast<UPtr>((*h)->str) : nullptr;
}

int32 Count(LStrHandle h) {
    return h ? (*h)->cnt : 0;
}

void SetCount(LStrHandle h, int32 n) {
    if (h) (*h)->cnt = n;
}

// Empties an existing string (its handle kept).
void Empty(LStrHandle* ph) {
    if (ph && *ph) (**ph)->cnt = 0;
}

void DisposeString(LStrHandle* ph) {
    if (!ph) return;
    if (*ph) DSDisposeHandle(reinterpret_cast<UHandle>(*ph));
    *ph = nullptr;
}

// Sizes *ph for n bytes (creating it when null) and sets its count; 2 when
// the size cannot be had, which leaves the string alone. The count plus the
// 4-byte length must not wrap.
MgErr SizeString(LStrHandle* ph, int32 n) {
    if (!ph || n < 0) return kMgErrArg;
    if (n > std::numeric_limits<int32>::max() - int32(sizeof(int32))) return kMgErrMemFull;
    UHandle h = reinterpret_cast<UHandle>(*ph);
    if (DSSetHandleSizeOrNew(&h, n + int32(sizeof(int32))) != kMgErrNone) return kMgErrMemFull;
    *ph = reinterpret_cast<LStrHandle>(h);
    (**ph)->cnt = n;
    return kMgErrNone;
}

// A short string from a long one, cut to max characters (empty when absent).
void ShortFrom(const LStrHandle* ph, int32 max, uChar* out) {
    int32 n = ph ? Count(*ph) : 0;
    if (n > max) n = max;
    if (n < 0) n = 0;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, (**ph)->str, size_t(n));
}

void RegisterCleanup(uInt32 conn) {
    RTSetCleanupProc(&TCPCloseCleanupProc, int32(conn), kCleanTopEnd);
}

// Stores a completion's status after its other outputs, so that a reader
// that sees the status sees them too.
void Publish(MgErr* status, MgErr err) {
    std::atomic_ref<MgErr>(*status).store(err, std::memory_order_release);
}

// The address text of a finished wait: the IrDA service name, or the IP
// address as text, turned into a host name when resolve is on (which may
// wait for a name server).
struct PeerText {
    uChar text[256];
    bool have;
};
void PeerTextOf(const NCAddr* peer, MgErr status, int32 resolve, PeerText* out);
void FillListenOutputs(TCPWaitListenParams* pb, const NCAddr* peer, MgErr status, const PeerText& text);

// Ends a completion: the element field is cleared, so that the element is
// scheduled once, the status stored, and the element handed back to its run
// queue. Nothing of the block is read after the status: a caller without an
// element may be looking at it.
void Complete(MgErr* status, MgErr err, QE** field) {
    QE* qe = *field;
    if (qe) *field = nullptr;
    Publish(status, err);
    if (qe) ScheduleQE(qe);
}

// The frame of the connection-oriented covers around one NC call: trace and
// profiler see the element leave and, unless the call pends, come back.
// After 55 nothing of the block is touched: it belongs to the NC layer.
template <class Call> MgErr Frame(QE** field, Call call) {
    QE* qe = *field;
    const uInt32 flags = qe && qe->ctx ? qe->ctx->traceFlags : 0;
    if (flags & 2u) TraceToolLogQEScheduled(qe);
    if (flags & 1u) ProfTimeSwitch(qe, nullptr);
    const MgErr err = call();
    if (err == kNCErrPending) return err;
    if (flags & 1u) ProfTimeSwitch(nullptr, qe);
    if (flags & 2u) TraceToolLogQERun(qe);
    *field = nullptr;
    return err;
}

template <class T> T* BlockOf(NCEvt* evt) {
    return reinterpret_cast<T*>(uintptr_t(uInt32(evt->userData)));
}

// Pending operations of a VI that stops. A cover whose NC call may pend
// hands the NC layer a ticket naming the block instead of the block, and
// lists the ticket as an abort cleanup procedure of the calling VI. An
// aborted VI runs those before the cleanup procedures of its end, so it
// marks its tickets stopped before its connections close (their closes
// complete the operations). A VI cannot end otherwise while one of its
// clumps waits.
// The completion, under the ticket lock, forwards to the block only while
// the ticket is live, and then takes the cleanup entry out; a stopped VI's
// completion writes nothing into the block and schedules nothing: its data
// space may be gone. A ticket made outside any VI has no entry and always
// forwards.
// The bytes of a read or write are the ticket's own: the NC layer reads and
// writes them, not the VI's string, until the operation ends; a read's are
// copied into the string by the completion, while the VI still waits, and a
// write's are a copy made by the cover. A stopped VI's string is then never
// touched, whenever the peer sends or takes the bytes.
// A read's ticket also names its connection, a wait's its listener: the
// stop takes the operation back from the NC layer (QXNCCancelRead,
// QXNCCancelWait), so that bytes the read had taken go back to the
// connection for its next reader and the peer's later bytes, datagrams and
// connections wait for the next reader or wait; no completion comes then,
// and the stop frees the ticket. An operation whose completion the NC layer
// has already queued cannot be taken back: that completion, finding the
// ticket stopped, gives what it brought back to the NC layer instead, ahead
// of what came after it (the read's bytes or datagram, QXNCUnread and
// QXNCUnreadDatagram; the accepted connection, QXNCUnaccept, or its close
// when the listener is gone). Writes are not taken back: a stopped VI's
// pending write still sends all it was given.
// The ticket lock is never held over a call into the NC layer (which
// delivers completions, taking the ticket lock, after releasing its own);
// while the stop cancels, the ticket is kept alive (a completion arriving
// meanwhile leaves it to the stop), so that its user data names no other
// read.
// Nothing slow runs under the ticket lock: a completion that turns the
// peer's address into a host name looks it up before taking the lock, on a
// thread of its own (see Resolve below), so that the thread that delivers
// completions goes on with the others.
enum : int32 { kTicketPending, kTicketStopped, kTicketOrphan };

struct PendingTicket {
    int32 block;
    int32 state;      // under the ticket lock
    int32 guarded;    // listed as a cleanup procedure
    UPtr bytes;       // the operation's own buffer (AZ), or null
    int32 size;       // its size
    int32 resolve;    // a wait on a listener: the block's resolve flag
    uInt32 conn;      // a read's connection or a wait's listener, which a stop takes it back from; 0 otherwise
    int32 wait;       // conn is a listener
    int32 cancelling; // under the ticket lock: the stop is taking the operation back
    int32 completed;  // under the ticket lock: its completion came meanwhile
};

std::atomic<ThMutex> gTicketLock{nullptr};
std::atomic<int32> gStaleCompletions{0};
std::atomic<int32> gTicketsInUse{0};

// The ticket lock, made on first use.
ThMutex TicketLock() {
    ThMutex m = gTicketLock.load(std::memory_order_acquire);
    if (m) return m;
    ThMutex made = nullptr;
    if (ThMutexCreate(&made, "TCPPending") != kMgErrNone) return nullptr;
    if (!gTicketLock.compare_exchange_strong(m, made, std::memory_order_acq_rel)) {
        ThMutexDestroy(made);
        return m;
    }
    return made;
}

PendingTicket* TicketOf(int32 datum) {
    return reinterpret_cast<PendingTicket*>(uintptr_t(uInt32(datum)));
}

void DisposeTicket(PendingTicket* t) {
    --gTicketsInUse;
    if (t->bytes) AZDisposePtr(t->bytes);
    AZDisposePtr(reinterpret_cast<UPtr>(t));
}

// The cleanup procedure of a ticket: its VI stopped while it was pending.
int32 TicketStopped(int32 datum) {
    PendingTicket* t = TicketOf(datum);
    ThMutex m = TicketLock();
    if (!t || !m) return 0;
    ThMutexAcquire(m);
    const bool orphan = t->state == kTicketOrphan;
    t->state = kTicketStopped;
    const uInt32 conn = orphan ? 0 : t->conn;
    t->cancelling = conn != 0;
    ThMutexRelease(m);
    if (orphan) {
        DisposeTicket(t); // its completion has come and gone
        return 0;
    }
    if (!conn) return 0; // the completion frees it
    // No lock of ours is held: the NC layer may deliver completions (this
    // operation's too) before it returns.
    const bool cancelled = t->wait ? QXNCCancelWait(conn, datum) : QXNCCancelRead(conn, datum);
    ThMutexAcquire(m);
    t->cancelling = 0;
    // Taken back: no completion will come. Not taken back: it came
    // meanwhile (and left the ticket here), or it will come and free it.
    const bool dispose = cancelled || t->completed;
    ThMutexRelease(m);
    if (dispose) DisposeTicket(t);
    return 0;
}

// The NC layer's user data for a call on the block, with a buffer of its
// own of size bytes (a copy of from when given), for a read on takeBack (a
// wait on it when wait is set) when given; 0 without memory.
int32 NewTicket(void* block, int32 size = 0, const void* from = nullptr, uInt32 takeBack = 0, bool wait = false) {
    auto* t = reinterpret_cast<PendingTicket*>(AZNewPClr(sizeof(PendingTicket)));
    if (!t) return 0;
    if (size > 0) {
        t->bytes = AZNewPtr(size);
        if (!t->bytes) {
            AZDisposePtr(reinterpret_cast<UPtr>(t));
            return 0;
        }
        t->size = size;
        if (from) std::memcpy(t->bytes, from, size_t(size));
    }
    ++gTicketsInUse;
    t->block = int32(uintptr_t(block));
    t->state = kTicketPending;
    t->conn = takeBack;
    t->wait = wait ? 1 : 0;
    const int32 datum = int32(uintptr_t(t));
    t->guarded = TicketLock() && RTSetCleanupProc(&TicketStopped, datum, kCleanTopAbort) ? 1 : 0;
    return datum;
}

// After the NC call: a call that did not pend never completes, so its
// ticket goes here.
void EndTicket(int32 datum, MgErr err) {
    if (err == kNCErrPending || !datum) return;
    PendingTicket* t = TicketOf(datum);
    if (t->guarded) RTSetCleanupProc(&TicketStopped, datum, kCleanRemove);
    DisposeTicket(t);
}

UPtr TicketBytes(int32 datum) {
    return datum ? TicketOf(datum)->bytes : nullptr;
}

// Copies n bytes of a read into the string, at most as many as it holds.
void CopyIn(LStrHandle* ph, const UPtr bytes, int32 n) {
    if (!ph || !*ph || !bytes) return;
    if (n > Count(*ph)) n = Count(*ph);
    if (n > 0) std::memcpy((**ph)->str, bytes, size_t(n));
}

// Runs deliver(ticket) on the ticket's block while the VI that waits for
// it still does; false when the VI has stopped: nothing is delivered, and
// giveBack(ticket) hands what the operation brought back to the NC layer.
template <class Deliver, class GiveBack> bool Forward(int32 datum, Deliver deliver, GiveBack giveBack) {
    PendingTicket* t = TicketOf(datum);
    if (!t) return false;
    if (!t->guarded) {
        deliver(t);
        DisposeTicket(t);
        return true;
    }
    ThMutex m = TicketLock();
    ThMutexAcquire(m);
    // Still waited for: the block is written and the element scheduled
    // before a stop can mark the ticket.
    if (t->state == kTicketPending &&
        RTCleanupTableOp(nullptr, nullptr, &TicketStopped, datum, kCleanRemove, nullptr)) {
        deliver(t);
        ThMutexRelease(m);
        DisposeTicket(t);
        return true;
    }
    ++gStaleCompletions;
    ThMutexRelease(m);
    // No lock of ours over the NC call. The ticket stays meanwhile: the
    // stop frees it only once this completion has been marked below (or
    // when it took the operation back, which no completion follows).
    giveBack(t);
    ThMutexAcquire(m);
    bool dispose = true;
    if (t->state == kTicketPending) {
        // The stop has taken the entry and is about to run it: it frees
        // the ticket.
        t->state = kTicketOrphan;
        dispose = false;
    } else if (t->cancelling) {
        // The stop is taking the operation back and frees the ticket after.
        t->completed = 1;
        dispose = false;
    }
    ThMutexRelease(m);
    if (dispose) DisposeTicket(t);
    return false;
}
template <class Deliver> bool Forward(int32 datum, Deliver deliver) {
    return Forward(datum, deliver, [](PendingTicket*) {});
}

// The completion routine on the ticket's block.
void Forward(NCEvt* evt, uInt32 conn, MgErr (*done)(NCEvt*, uInt32)) {
    Forward(evt->userData, [&](PendingTicket* t) {
        evt->userData = t->block;
        done(evt, conn);
    });
}

void OpenDone(NCEvt* evt, uInt32 conn) {
    Forward(evt, conn, &TCPOpenCallback);
}
void ReadDone(NCEvt* evt, uInt32 conn) {
    Forward(
        evt->userData,
        [&](PendingTicket* t) {
            auto* pb = reinterpret_cast<TCPReadParams*>(uintptr_t(uInt32(t->block)));
            if (evt->what == kNCReadDone && pb->data && *pb->data) {
                CopyIn(pb->data, t->bytes, evt->u.io.done);
                evt->u.io.buffer = Bytes(*pb->data);
            }
            evt->userData = t->block;
            TCPReadCallback(evt, conn);
        },
        [&](PendingTicket* t) {
            // The bytes go back to the front of the connection's, for its
            // next reader (nowhere when it is closed or closing). Bytes it
            // has no room for close the connection: its next reader finds
            // it closed, never the later bytes in their place.
            const int32 n = evt->u.io.done;
            if (evt->what == kNCReadDone && t->bytes && n > 0 && n <= t->size) QXNCUnread(conn, t->bytes, n);
        });
}
// The end of a wait on a listener, its address text made: outputs,
// status, element. A connection accepted for a VI that stopped meanwhile
// goes back to the listener (conn) for its next wait; it is closed when the
// listener is gone.
void FinishWait(NCEvt* evt, uInt32 conn, const PeerText& text) {
    const uInt32 accepted = evt->what == kNCAcceptDone && evt->err == kMgErrNone ? evt->u.accept.newConn : 0;
    Forward(
        evt->userData,
        [&](PendingTicket* t) {
            evt->userData = t->block;
            if (evt->what != kNCAcceptDone) {
                TCPWaitListenCallback(evt, conn); // refuses it
                return;
            }
            auto* pb = reinterpret_cast<TCPWaitListenParams*>(uintptr_t(uInt32(t->block)));
            pb->conn = evt->u.accept.newConn;
            FillListenOutputs(pb, &evt->u.accept.peer, evt->err, text);
            Complete(&pb->status, evt->err, &pb->qe);
        },
        [&](PendingTicket*) {
            if (accepted && !QXNCUnaccept(conn, accepted, &evt->u.accept.peer)) NCClose(accepted);
        });
}

// Name look-ups of finished waits run on a thread of their own: the thread
// that delivers completions (the select thread for the covers' direct
// connections) must not wait for a name server, and no lock is held while
// one answers. Jobs are queued under the ticket lock; the thread is made on
// first use and ended by TCPSuppUninit. A job keeps the listener's other
// waits behind its completion (QXNCHoldGiveBack) until it has given the
// connection back or delivered it, so that connections still come out of
// the listener in order.
struct LookUpJob {
    LookUpJob* next;
    NCEvt evt;
    uInt32 conn;
    uInt32 hold;
};

// What one look-up thread uses besides the queue and the ticket lock: its
// wake-up event and its stop. The end of the module waits for the thread
// only as long as the thread manager does; a thread inside a look-up whose
// name server does not answer outlives that wait. So the record is shared:
// the thread and the module each let go of it once, and the last one frees
// it. A thread given up on stops after the look-up under way (its wait is
// finished as usual) and never takes a job of a later thread.
struct LookUpRun {
    ThEvent wake;
    std::atomic<bool> stop;
    std::atomic<int32> holders; // the thread and the module
};

ThThread gLookUpThread = nullptr; // under the ticket lock
LookUpRun* gLookUpRun = nullptr;  // under the ticket lock
LookUpJob* gLookUpJobs = nullptr; // oldest first
// Look-up threads made and not yet past their last use of the ticket lock
// (a thread the end gave up on keeps the lock alive).
std::atomic<int32> gLookUpThreads{0};

// Lets go of the run; true when it was the last holder (and freed it).
bool LetGoOf(LookUpRun* run) {
    if (run->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    if (run->wake) ThEventDestroy(run->wake);
    AZDisposePtr(reinterpret_cast<UPtr>(run));
    return true;
}

LookUpJob* TakeLookUp() {
    ThMutex m = TicketLock();
    ThMutexAcquire(m);
    LookUpJob* j = gLookUpJobs;
    if (j) gLookUpJobs = j->next;
    ThMutexRelease(m);
    return j;
}

int32 LookUpThread(void* arg) {
    auto* run = static_cast<LookUpRun*>(arg);
    while (!run->stop.load()) {
        LookUpJob* j = TakeLookUp();
        if (!j) {
            ThEventWaitTimeout(run->wake, 500);
            continue;
        }
        PendingTicket* t = TicketOf(j->evt.userData);
        PeerText text;
        PeerTextOf(&j->evt.u.accept.peer, j->evt.err, t->resolve, &text);
        FinishWait(&j->evt, j->conn, text);
        QXNCEndGiveBack(j->hold);
        AZDisposePtr(reinterpret_cast<UPtr>(j));
    }
    --gLookUpThreads;
    LetGoOf(run);
    return 0;
}

// Makes the look-up thread and its run; false when either cannot be had.
// Under the ticket lock.
bool StartLookUpThreadLocked() {
    auto* run = reinterpret_cast<LookUpRun*>(AZNewPClr(sizeof(LookUpRun)));
    if (!run) return false;
    if (ThEventCreate(&run->wake, nullptr, 0) != kMgErrNone) {
        AZDisposePtr(reinterpret_cast<UPtr>(run));
        return false;
    }
    run->holders.store(2);
    ++gLookUpThreads;
    ThThread thread = nullptr;
    if (ThThreadCreate(&thread, &LookUpThread, run) != kMgErrNone || !thread) {
        --gLookUpThreads;
        ThEventDestroy(run->wake);
        AZDisposePtr(reinterpret_cast<UPtr>(run));
        return false;
    }
    gLookUpThread = thread;
    gLookUpRun = run;
    return true;
}

// Hands the wait's completion to the look-up thread; false when that cannot
// be had (the caller then looks the name up itself).
bool QueueLookUp(const NCEvt* evt, uInt32 conn) {
    ThMutex m = TicketLock();
    if (!m) return false;
    auto* j = reinterpret_cast<LookUpJob*>(AZNewPClr(sizeof(LookUpJob)));
    if (!j) return false;
    j->evt = *evt;
    j->conn = conn;
    // A hold refused (no memory for it, or the listener gone) still hands
    // the job over: the connection reaches its VI, or goes back to the
    // listener, all the same; only a wait armed meanwhile may take a later
    // connection before it. Looking the name up here instead would keep
    // the delivering thread (the select thread, for the covers' direct
    // listeners) waiting for a name server.
    j->hold = QXNCHoldGiveBack();
    ThMutexAcquire(m);
    const bool ok = gLookUpThread || StartLookUpThreadLocked();
    if (ok) {
        LookUpJob** tail = &gLookUpJobs;
        while (*tail)
            tail = &(*tail)->next;
        *tail = j;
        // Under the lock: the end takes the run out under it.
        ThEventSignal(gLookUpRun->wake);
    }
    ThMutexRelease(m);
    if (!ok) {
        QXNCEndGiveBack(j->hold);
        AZDisposePtr(reinterpret_cast<UPtr>(j));
        return false;
    }
    return true;
}

// A look-up the thread never began, when the module ends: no VI is served
// any more. The ticket is ended as a completion's would be (a waiting VI's
// cleanup entry taken out, a stopped one's left to its stop when that is
// still taking the wait back), and the accepted connection closed, so that
// its peer sees the end. The listener's later waits stay held until the
// caller ends the job's hold.
void DropLookUp(const LookUpJob* j) {
    const NCEvt& evt = j->evt;
    const uInt32 accepted = evt.what == kNCAcceptDone && evt.err == kMgErrNone ? evt.u.accept.newConn : 0;
    Forward(
        evt.userData, [](PendingTicket*) {}, [](PendingTicket*) {});
    if (accepted) NCClose(accepted);
}

void WaitDone(NCEvt* evt, uInt32 conn) {
    PendingTicket* t = TicketOf(evt->userData);
    if (!t) return;
    // The ticket lives until it is forwarded; its resolve flag is fixed.
    const bool lookUp =
        evt->what == kNCAcceptDone && evt->err == kMgErrNone && evt->u.accept.peer.family == kNCFamilyIP && t->resolve;
    if (lookUp && QueueLookUp(evt, conn)) return;
    PeerText text;
    PeerTextOf(&evt->u.accept.peer, evt->err, t->resolve, &text);
    FinishWait(evt, conn, text);
}
void WriteDone(NCEvt* evt, uInt32 conn) {
    Forward(evt, conn, &TCPWriteCallback);
}
void DatagramDone(NCEvt* evt, uInt32 conn) {
    Forward(
        evt->userData,
        [&](PendingTicket* t) {
            auto* pb = reinterpret_cast<UDPReadParams*>(uintptr_t(uInt32(t->block)));
            if (evt->what == kNCDatagramDone && evt->err == kMgErrNone && evt->u.dgram.count >= 0)
                CopyIn(pb->data, t->bytes, evt->u.dgram.count);
            evt->userData = t->block;
            UDPReadCallback(evt, conn);
        },
        [&](PendingTicket* t) {
            // The datagram goes back to the front of the connection's, for
            // its next reader.
            const int32 n = evt->u.dgram.count;
            if (evt->what == kNCDatagramDone && evt->err == kMgErrNone && n >= 0 && n <= t->size)
                QXNCUnreadDatagram(conn, t->bytes, n, &evt->u.dgram.from);
        });
}

// Cuts the string of a read to the bytes that arrived.
void CutRead(LStrHandle* ph, int32 done) {
    if (!ph || !*ph) return;
    UHandle h = reinterpret_cast<UHandle>(*ph);
    if (MgErr err = DSSetHandleSize(h, done + int32(sizeof(int32))))
        TCP_SITE(kDbgPrintf).Printf("TCPReadCover:error (%d) on resizing handle!!!", int(err));
    if (done <= DSGetHandleSize(h) - int32(sizeof(int32))) SetCount(*ph, done);
}

MgErr OpenWith(TCPOpenParams* pb, int32 timeout, NCAddr* local, NCAddr* remote, int32* connOut) {
    uInt32 conn = 0;
    uInt32* out = connOut ? reinterpret_cast<uInt32*>(connOut) : &conn;
    const MgErr err = Frame(&pb->qe, [&] {
        const int32 ticket = NewTicket(pb);
        if (!ticket) return MgErr(kMgErrMemFull);
        const MgErr e = NCConnect2(local, remote, &OpenDone, ticket, timeout, out, 1);
        // The connection is known as soon as its record exists, pending or
        // not; a pending open's completion stores the same value, maybe
        // first (the clump it relaunches reads it).
        EndTicket(ticket, e);
        std::atomic_ref<uInt32>(pb->conn).store(*out, std::memory_order_relaxed);
        return e;
    });
    if (err == kMgErrNone) RegisterCleanup(*out);
    return err;
}

} // namespace

int32 TCPSuppStaleCompletions() {
    return gStaleCompletions.load();
}

int32 TCPSuppTicketsInUse() {
    return gTicketsInUse.load();
}

int32 TCPSuppLookUpThreads() {
    return gLookUpThreads.load();
}

int32 TCPSuppLookUpsQueued() {
    ThMutex m = gTicketLock.load();
    if (!m) return 0;
    ThMutexAcquire(m);
    int32 n = 0;
    for (const LookUpJob* j = gLookUpJobs; j; j = j->next)
        ++n;
    ThMutexRelease(m);
    return n;
}

void TCPSuppUninit() {
    // The thread is told to stop and its queue taken in one step, so that it
    // begins no look-up after; one it has begun ends first (its wait is
    // finished as usual). What is queued while it ends is taken after it.
    // A thread that outlasts the thread manager's wait is given up on: it
    // frees its run itself as it leaves, and the ticket lock stays for it
    // (and for the module's next use).
    ThMutex m = gTicketLock.load();
    LookUpJob* dropped = nullptr;
    if (m) {
        ThMutexAcquire(m);
        LookUpRun* const run = gLookUpRun;
        if (run) run->stop = true;
        dropped = gLookUpJobs;
        gLookUpJobs = nullptr;
        const ThThread thread = gLookUpThread;
        ThMutexRelease(m);
        if (thread) {
            ThEventSignal(run->wake);
            ThThreadDestroy(thread);
        }
        ThMutexAcquire(m);
        gLookUpThread = nullptr;
        gLookUpRun = nullptr;
        if (run) LetGoOf(run); // after the last signal a completion may give it
        LookUpJob** tail = &dropped;
        while (*tail)
            tail = &(*tail)->next;
        *tail = gLookUpJobs;
        gLookUpJobs = nullptr;
        ThMutexRelease(m);
    }
    for (const LookUpJob* j = dropped; j; j = j->next)
        DropLookUp(j);
    if (gLookUpThreads.load() == 0) {
        if (ThMutex lock = gTicketLock.exchange(nullptr)) ThMutexDestroy(lock);
    }
    // The dropped look-ups' listeners no longer hold their waits once this
    // module has ended: what that completes (a wait of ours among them)
    // meets it as at a first use.
    while (LookUpJob* j = dropped) {
        dropped = j->next;
        QXNCEndGiveBack(j->hold);
        AZDisposePtr(reinterpret_cast<UPtr>(j));
    }
}

int32 TCPCloseCleanupProc(int32 conn) {
    return NCClose(uInt32(conn));
}

MgErr TCPOpenCallback(NCEvt* evt, uInt32 conn) {
    if (evt->what != kNCConnectDone) {
        TCP_SITE(kDbgWarn).Printf("wrong event for TCPOpenCallback");
        return kMgErrGeneric;
    }
    auto* pb = BlockOf<TCPOpenParams>(evt);
    // The cover stores the connection after its call returns, which may be
    // after the relaunched clump has read the block: the completion stores
    // it first.
    if (conn) std::atomic_ref<uInt32>(pb->conn).store(conn, std::memory_order_relaxed);
    Complete(&pb->status, evt->err, &pb->qe);
    return kMgErrNone;
}

MgErr TCPWaitListenCallback(NCEvt* evt, uInt32) {
    if (evt->what != kNCAcceptDone) {
        TCP_SITE(kDbgWarn).Printf("wrong event for TCPWaitListenCallback");
        return kMgErrGeneric;
    }
    auto* pb = BlockOf<TCPWaitListenParams>(evt);
    pb->conn = evt->u.accept.newConn;
    PeerText text;
    PeerTextOf(&evt->u.accept.peer, evt->err, pb->resolve, &text);
    FillListenOutputs(pb, &evt->u.accept.peer, evt->err, text);
    Complete(&pb->status, evt->err, &pb->qe);
    return kMgErrNone;
}

MgErr TCPReadCallback(NCEvt* evt, uInt32) {
    if (evt->what != kNCReadDone) {
        TCP_SITE(kDbgWarn).Printf("wrong event for TCPReadCallback");
        return kMgErrGeneric;
    }
    auto* pb = BlockOf<TCPReadParams>(evt);
    if (pb->data && evt->u.io.done != Count(*pb->data)) CutRead(pb->data, evt->u.io.done);
    Complete(&pb->status, evt->err, &pb->qe);
    return kMgErrNone;
}

MgErr TCPWriteCallback(NCEvt* evt, uInt32) {
    if (evt->what != kNCWriteDone) {
        TCP_SITE(kDbgWarn).Printf("wrong event for TCPWriteCallback");
        return kMgErrGeneric;
    }
    auto* pb = BlockOf<TCPWriteParams>(evt);
    if (pb->count) *pb->count = evt->u.io.done;
    Complete(&pb->status, evt->err, &pb->qe);
    return kMgErrNone;
}

MgErr UDPReadCallback(NCEvt* evt, uInt32) {
    if (evt->what != kNCDatagramDone) {
        TCP_SITE(kDbgWarn).Printf("wrong event for UDPReadCallback");
        return kMgErrGeneric;
    }
    auto* pb = BlockOf<UDPReadParams>(evt);
    if (evt->err == kMgErrNone) {
        if (pb->addrOut) *pb->addrOut = int32(evt->u.dgram.from.addr);
        if (pb->portOut) *pb->portOut = int16(NCAddrGetPort(&evt->u.dgram.from));
        if (pb->data && *pb->data && evt->u.dgram.count >= 0 && evt->u.dgram.count <= Count(*pb->data))
            SetCount(*pb->data, evt->u.dgram.count);
    } else {
        if (pb->addrOut) *pb->addrOut = 0;
        if (pb->portOut) *pb->portOut = 0;
        Empty(pb->data);
    }
    Complete(&pb->status, evt->err, &pb->qe);
    return kMgErrNone;
}

void TCPFillListenOutputs(TCPWaitListenParams* pb, const NCAddr* peer) {
    PeerText text;
    PeerTextOf(peer, pb->status, pb->resolve, &text);
    FillListenOutputs(pb, peer, pb->status, text);
}

namespace {

void PeerTextOf(const NCAddr* peer, MgErr status, int32 resolve, PeerText* out) {
    out->text[0] = 0;
    out->have = false;
    if (peer->family == kNCFamilyIrda) {
        const size_t n = strnlen(peer->service, size_t(kTCPIrdaServiceMax));
        out->text[0] = uChar(n);
        std::memcpy(out->text + 1, peer->service, n);
        out->have = true;
    } else if (status == kMgErrNone) {
        out->have = NCIPToStr2(peer->addr, out->text, resolve ? 0 : 1) == kMgErrNone;
    }
}

void FillListenOutputs(TCPWaitListenParams* pb, const NCAddr* peer, MgErr status, const PeerText& text) {
    if (pb->connOut) *pb->connOut = int32(pb->conn);
    const bool ok = status == kMgErrNone;
    if (peer->family == kNCFamilyIrda) {
        if (pb->remotePort) *static_cast<int32*>(pb->remotePort) = ok ? int32(peer->addr) : 0;
    } else {
        if (pb->remotePort) *static_cast<int16*>(pb->remotePort) = ok ? int16(NCAddrGetPort(peer)) : int16(0);
    }
    if (!pb->remoteAddr) return;
    if (!ok || !text.have) {
        DisposeString(pb->remoteAddr);
        return;
    }
    if (LStrFromPtr(pb->remoteAddr, text.text[0], text.text + 1) != kMgErrNone) DisposeString(pb->remoteAddr);
}

} // namespace

extern "C" {

MgErr TCPWaitListenCover(TCPWaitListenParams* pb) noexcept {
    if (!pb) return kMgErrArg;
    const int32 timeout = pb->timeout ? *pb->timeout : -1;
    NCAddr peer{};
    const MgErr err = Frame(&pb->qe, [&] {
        const int32 ticket = NewTicket(pb, 0, nullptr, pb->listener, true);
        if (!ticket) return MgErr(kMgErrMemFull);
        TicketOf(ticket)->resolve = pb->resolve;
        const MgErr e = NCWaitOnListen(pb->listener, timeout, &WaitDone, ticket, &pb->conn, &peer);
        EndTicket(ticket, e);
        return e;
    });
    if (err == kNCErrPending) return err;
    pb->status = err;
    TCPFillListenOutputs(pb, &peer);
    if (err == kMgErrNone) RegisterCleanup(pb->conn);
    return err;
}

MgErr TCPCloseCover(uInt32 conn) noexcept {
    RTSetCleanupProc(&TCPCloseCleanupProc, int32(conn), kCleanRemove);
    return NCClose(conn);
}

MgErr TCPWriteCover(uInt32 conn, LStrHandle data, int32 timeout, TCPWriteParams* pb, int32 mode) noexcept {
    if (!pb || !pb->count) return kMgErrArg;
    // A null string sent with its count is a count of zero.
    static const int32 kZeroCount = 0;
    UPtr bytes;
    int32 n;
    if (mode == 1) {
        bytes = data ? reinterpret_cast<UPtr>(*data) : reinterpret_cast<UPtr>(const_cast<int32*>(&kZeroCount));
        n = Count(data) + int32(sizeof(int32));
    } else {
        bytes = Bytes(data);
        n = Count(data);
    }
    *pb->count = n;
    pb->conn = conn;
    return Frame(&pb->qe, [&] {
        // The bytes go out of the ticket's copy: a write that pends may go
        // on after the VI has stopped and given its string up.
        const int32 ticket = NewTicket(pb, n, bytes);
        if (!ticket) return MgErr(kMgErrMemFull);
        const MgErr e = NCWrite2(conn, TicketBytes(ticket), pb->count, timeout, &WriteDone, ticket);
        EndTicket(ticket, e);
        return e;
    });
}

MgErr TCPOpenConnCover(TCPOpenParams* pb, int32 timeout, int16* localPort, int16* remotePort, int32* connOut,
                       LStrHandle* host) noexcept {
    if (!pb) return kMgErrArg;
    NCAddr local{};
    local.family = kNCFamilyIP;
    NCAddrSetPort(&local, localPort ? uInt16(*localPort) : 0);
    uChar name[256];
    ShortFrom(host, 255, name);
    NCAddr remote{};
    if (MgErr err = NCHostToAddr(name, &remote)) {
        pb->conn = 0;
        pb->qe = nullptr;
        return err;
    }
    NCAddrSetPort(&remote, remotePort ? uInt16(*remotePort) : 0);
    return OpenWith(pb, timeout, &local, &remote, connOut);
}

MgErr IrdaOpenConnCover(TCPOpenParams* pb, int32 timeout, int32* deviceId, int32* connOut,
                        LStrHandle* service) noexcept {
    if (!pb) return kMgErrArg;
    uChar name[kTCPIrdaServiceMax + 1];
    ShortFrom(service, kTCPIrdaServiceMax, name);
    NCAddr remote{};
    if (MgErr err = NCIrdaNameToAddr(name, &remote)) {
        pb->conn = 0;
        pb->qe = nullptr;
        return err;
    }
    remote.addr = deviceId ? uInt32(*deviceId) : 0;
    NCAddr local{};
    local.family = kNCFamilyIrda;
    return OpenWith(pb, timeout, &local, &remote, connOut);
}

MgErr TCPReadCover(uInt32 conn, int32 size, int32 timeout, TCPReadParams* pb, int32 mode) noexcept {
    if (!pb || !pb->data) return kMgErrArg;
    if (size <= 0) {
        DisposeString(pb->data);
        pb->qe = nullptr;
        return size < 0 ? kMgErrArg : kMgErrNone;
    }
    if (MgErr err = SizeString(pb->data, size)) return err;
    pb->conn = conn;
    int32 done = size;
    LStrHandle* data = pb->data;
    const MgErr err = Frame(&pb->qe, [&] {
        // The bytes arrive in the ticket's buffer: a read that pends may
        // end after the VI has stopped and given its string up. A read that
        // ends here copies them at once.
        const int32 ticket = NewTicket(pb, size, nullptr, conn);
        if (!ticket) return MgErr(kMgErrMemFull);
        const MgErr e = NCRead2(conn, TicketBytes(ticket), &done, timeout, &ReadDone, ticket, mode);
        if (e != kNCErrPending) CopyIn(data, TicketBytes(ticket), done);
        EndTicket(ticket, e);
        return e;
    });
    if (err == kNCErrPending) return err;
    if (done != size) CutRead(data, done);
    return err;
}

MgErr TCPCreateListenCover(int16* port, int32* localIP, int32* listenerOut, int16* boundPort) noexcept {
    if (!listenerOut) {
        TCP_SITE(kDbgWarn).Printf("listenerID was NULL in TCPCreateListenCover");
        return kMgErrNone;
    }
    NCAddr local{};
    local.family = kNCFamilyIP;
    local.addr = localIP ? uInt32(*localIP) : 0;
    NCAddrSetPort(&local, port ? uInt16(*port) : 0);
    *listenerOut = 0;
    uInt16 bound = 0;
    const MgErr err =
        NCCreateListener2(&local, reinterpret_cast<uInt32*>(listenerOut), 1, boundPort ? &bound : nullptr);
    if (boundPort) *boundPort = int16(bound);
    if (err == kMgErrNone) RegisterCleanup(uInt32(*listenerOut));
    return err;
}

void TCPRegisterConnCleanup(void* block) noexcept {
    // Both block kinds begin with the element, the status and the connection.
    auto* pb = static_cast<TCPOpenParams*>(block);
    if (pb && pb->status == kMgErrNone && pb->conn) RegisterCleanup(pb->conn);
}

MgErr UDPReadCover(UDPReadParams* pb, uInt32 conn, int32 size, int32 timeout) noexcept {
    if (!pb || !pb->data) return kMgErrArg;
    MgErr err = size < 0 ? kMgErrArg : SizeString(pb->data, size);
    if (err) {
        Empty(pb->data);
        pb->qe = nullptr;
        pb->status = err;
        return err;
    }
    pb->status = kNCErrPending;
    int32 got = size;
    NCAddr from{};
    // As a stream read: the datagram arrives in the ticket's buffer.
    const int32 ticket = NewTicket(pb, size, nullptr, conn);
    err = ticket ? NCReadFrom(conn, TicketBytes(ticket), &got, timeout, &DatagramDone, ticket, &from)
                 : MgErr(kMgErrMemFull);
    if (err == kNCErrPending) return err;
    if (err == kMgErrNone) CopyIn(pb->data, TicketBytes(ticket), got);
    EndTicket(ticket, err);
    pb->qe = nullptr;
    pb->status = err;
    if (err == kMgErrNone) {
        if (pb->addrOut) *pb->addrOut = int32(from.addr);
        if (pb->portOut) *pb->portOut = int16(NCAddrGetPort(&from));
        SetCount(*pb->data, got);
    } else {
        if (pb->addrOut) *pb->addrOut = 0;
        if (pb->portOut) *pb->portOut = 0;
        Empty(pb->data);
    }
    return err;
}

MgErr UDPWriteCover(NCAddr* dest, uInt32 conn, LStrHandle data) noexcept {
    return NCWriteTo(conn, Bytes(data), Count(data), -1, 0, 0, dest);
}

MgErr UDPOpenCover(NCAddr* local, int32* connOut) noexcept {
    if (!connOut) return kMgErrArg;
    const MgErr err = NCConnect2(local, nullptr, nullptr, 0, -1, reinterpret_cast<uInt32*>(connOut), 1);
    if (err == kMgErrNone) RegisterCleanup(uInt32(*connOut));
    return err;
}

MgErr UDPOpenMulticastCover(NCAddr*, int32, int32, int32*) noexcept {
    return NCOpenMulticast();
}

MgErr IrdaCreateListener(LStrHandle* service, int32* listenerOut) noexcept {
    if (!listenerOut) {
        TCP_SITE(kDbgWarn).Printf("listenerID was NULL in IrdaCreateListener");
        return kMgErrNone;
    }
    NCAddr local{};
    local.family = kNCFamilyIrda;
    uChar name[kTCPIrdaServiceMax + 1];
    ShortFrom(service, kTCPIrdaServiceMax, name);
    std::memcpy(local.service, name + 1, name[0]);
    *listenerOut = 0;
    const MgErr err = NCCreateListener2(&local, reinterpret_cast<uInt32*>(listenerOut), 1, nullptr);
    if (err == kMgErrNone) RegisterCleanup(uInt32(*listenerOut));
    return err;
}

MgErr IrdaEnumDevicesCover(int16* countOut, UHandle* list) noexcept {
    UHandle found = nullptr;
    MgErr err = NCIrdaEnumDevices(&found);
    if (err || !found) {
        if (found) DSDisposeHandle(found);
        if (!err && countOut) *countOut = 0;
        return err;
    }
    int32 count = 0;
    std::memcpy(&count, *found, sizeof count);
    if (count < 0 || DSGetHandleSize(found) < int32(sizeof count) + count * int32(sizeof(NCAddr))) count = 0;
    if (countOut) *countOut = int16(count);
    if (list && count > 0) {
        err = SetArraySize1DFromTDPtr(&kDeviceElt.head, list, count);
        for (int32 i = 0; !err && i < count; ++i) {
            NCAddr a;
            std::memcpy(&a, *found + sizeof count + size_t(i) * sizeof(NCAddr), sizeof a);
            auto* e = reinterpret_cast<DeviceEntry*>(**list + sizeof(int32)) + i;
            e->id = a.addr;
            const size_t n = strnlen(reinterpret_cast<const char*>(a.data), size_t(kIrdaDeviceNameMax));
            err = LStrFromPtr(&e->name, int32(n), a.data);
        }
    }
    DSDisposeHandle(found);
    return err;
}

} // extern "C"

const GenCodeEntry* TCPSuppGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {373, GenCodeProcOf(&TCPWaitListenCover)},     {374, GenCodeProcOf(&TCPCloseCover)},
        {375, GenCodeProcOf(&TCPWriteCover)},          {376, GenCodeProcOf(&TCPOpenConnCover)},
        {377, GenCodeProcOf(&TCPReadCover)},           {378, GenCodeProcOf(&TCPCreateListenCover)},
        {379, GenCodeProcOf(&TCPRegisterConnCleanup)}, {380, GenCodeProcOf(&UDPReadCover)},
        {381, GenCodeProcOf(&UDPWriteCover)},          {382, GenCodeProcOf(&UDPOpenCover)},
        {383, GenCodeProcOf(&UDPOpenMulticastCover)},  {692, GenCodeProcOf(&IrdaCreateListener)},
        {693, GenCodeProcOf(&IrdaEnumDevicesCover)},   {694, GenCodeProcOf(&IrdaOpenConnCover)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
