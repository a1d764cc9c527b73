// Internals of the NC layer shared by its source files (connect.cpp: records,
// blocks, completions, CheckNC, close, with its siblings in connectcore.h;
// connectops.cpp: the operations, with theirs in connectopsint.h;
// connectaddr.cpp: addresses, names and error mapping). Not for other modules.
//
// Lock order: gConnLock, then gPoolLock, then gQueueLock; the last two may be
// taken alone. gResolveLock (name look-ups) is only ever taken alone. No NC
// lock is held while a callback runs.
#pragma once

#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/thread.h"

namespace nc {

extern ThMutex gConnLock;
extern ThMutex gPoolLock;
extern ThMutex gQueueLock;
// Serialises the name look-ups, whose answers live in the resolver's own
// storage until copied; never held with another NC lock, so that a look-up
// waiting for a name server holds up no connection.
extern ThMutex gResolveLock;
extern MCCookieJar gConnJar;
extern MCCookieJar gParamJar;
extern Bool32 gDNSLookupEnabled;
extern Bool32 gSocketSetReuseAddr;

// Holds the connections lock for a public entry; on leaving, releases it and
// then delivers the queued completions (all, or those of direct connections).
class EntryLock {
public:
    explicit EntryLock(bool directOnly = false);
    ~EntryLock();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

private:
    bool mDirectOnly;
};

// ---- Records (connections lock held) ----------------------------------------------
// A record state bit of the layer's own, beside the four of connect.h: the
// record's kept bytes could not be cut back to what they keep (no memory
// for the shrink nor for a handle of their size), so bytes already handed
// out follow them in its buffer and no reader may take them. The stream
// cannot go on: the read under way ends with what it has (those bytes came
// before), with the memory error when it is not complete, and the
// connection is closed. Set on the record the read runs on (a copy of its
// own, lock let go, passes it to the live record when it is back); acted on
// where the read's step ends (ReadStepEnd, the read entries).
constexpr int16 kNCStKeptGap = 0x4000;
// A new record of the kind and family with a cookie and an empty buffer
// handle; 1 for an unknown family, 2 when out of memory (nothing left behind).
MgErr NewConn(int16 kind, int32 family, int32 direct, NCRec** out);
// The live record of a cookie, null when none.
NCRec* Lookup(uInt32 cookie);
// The live record of a cookie that is a connection of the kind (0: any).
MgErr LookupKind(uInt32 cookie, int16 kind, NCRec** out);
// Creates and configures the record's socket (r->socket), which its caller
// registers: a connection's once its connect is under way, a listener's
// once it listens (it may take the room the watched-socket budget keeps for
// listeners). Needs no lock: the open calls it on a copy of a reserved
// record (see Reserve in connectops.cpp) with the lock let go, as each call
// waits for the host side.
MgErr NewNetObject(NCRec* r);
// ioctlsocket FIONBIO for IP sockets (IrDA sockets need nothing).
MgErr SetNonBlock(NCRec* r, QXSocket s);
// Whether the sockets the listener accepts are non-blocking without asking:
// an IP listener on the WinSock seam (accept gives the listening socket's
// mode, and every listener is made non-blocking).
bool AcceptedNonBlocking(const NCRec* listener);
// Registers the record's socket with the select thread (interest 0x3B),
// charged as SelectListAdd says (wsocswch.h).
MgErr RegisterSocket(NCRec* r, int32 charge = kSelChargeConnection, SelectShareRefusal* refusal = nullptr);
// Closes the record: pending operations complete with 66, the record is
// freed. Its socket leaves the select list now; its shutdown and closesocket
// wait for the calling thread's CloseLeftSockets.
void CloseConnLocked(NCRec* r);
// Makes the shutdown and closesocket of the sockets the calling thread's
// closes left, and the accepts its entries left (connections lock NOT
// held: a proxied call waits for the host side, and no other entry may wait
// behind it). Every release of the lock after which a close or a listener's
// step may have run calls it, on the thread that closed, so a failed
// close's WinSock error is still that thread's last error.
void CloseLeftSockets();
// A call on the record's socket is to be made with the lock let go (a
// listener's accept): until EndOutside, a close of the record leaves the
// socket to that call. False when out of memory (the call is then made
// under the lock). Connections lock held.
bool BeginOutside(const NCRec* r);
// That call is back (connections lock held): whether the record (by
// cookie) still holds the socket; when it was closed meanwhile and this was
// the last such call, its socket is left to this thread's CloseLeftSockets.
bool EndOutside(uInt32 cookie);
// Makes the calls this thread's entry left for after the lock (a listener's
// accept, see AcceptStep; a connect's finish, see FinishConnect; a pending
// step's, see ReadPendingStep; see connectopsint.h), each with the lock
// let go and its answer taken in under it again, and queues the completions
// queued behind them, all in the order left; whether there was any.
// Connections lock NOT held.
bool RunLeftCalls();
// A completion queued while this thread has left a call: kept behind it
// (true), so that completions keep their order; false: none was left.
bool LeaveCompletion(NCParamBlock* pb);
// Puts the block on the completion queue.
void QueueNow(NCParamBlock* pb);

// ---- Calls made at once with the lock let go (connections lock held) -------------
// A read, write, shutdown or socket option made at once is made with the
// lock let go: each waits for the host side on the WinSock seam, and every
// other thread's entry would wait as long. The record is marked for the
// call's direction meanwhile (a read; a write, shutdown or connect's finish;
// 0: neither, an option), so that its reads (writes) stay in order and
// never run at the same time as another of the same direction: an entry
// that finds the mark set waits for it to come off (WaitIo), the steps of
// CheckNC leave a connect alone while its question is out, and a pending
// read's (write's) step while its own call is out (RunLeftCalls). A close
// meanwhile leaves the socket to the call's end (BeginOutside); the call's
// result is still its caller's, reported once.
constexpr int32 kNCIoRead = 1;
constexpr int32 kNCIoWrite = 2;
// Whether a call of the direction is under way on the record.
bool IoUnderWay(const NCRec* r, int32 dir);
// Marks the record for a call of the direction; false when out of memory
// (the call is then made under the lock, as before).
bool BeginIo(const NCRec* r, int32 dir);
// The call is back: the mark comes off and the waiters look again. The
// record, null when it was closed meanwhile (its socket is then left to this
// thread's CloseLeftSockets).
NCRec* EndIo(uInt32 cookie, int32 dir);
// Waits, with the lock let go, until no call of the direction is under way
// on the record of the cookie; its record then (null: none).
NCRec* WaitIo(uInt32 cookie, int32 dir);
// Lets the connections lock go for its scope.
class IoUnlocked {
public:
    IoUnlocked();
    ~IoUnlocked();
    IoUnlocked(const IoUnlocked&) = delete;
    IoUnlocked& operator=(const IoUnlocked&) = delete;
};
// A socket no record holds (never registered, or out of the select list
// already) is closed by the calling thread's next CloseLeftSockets, with
// the close given (nothing when null); until then its number stays taken.
void LeaveClose(int32(NC_SOCKAPI* closesocket)(QXSocket s), QXSocket s);
// The last error of the record's family, for messages.
int32 LastError(const NCRec* r);

// ---- Parameter blocks (connections lock held) -------------------------------------
// A block from the pool with a fresh cookie; null when out of memory.
NCParamBlock* NewBlock(NCRec* r, NCCallback cb, int32 userData, int32 timeout, int16 timeoutBit);
// Disarms the block, frees its cookie and returns it to the pool.
void ReleaseBlock(NCParamBlock* pb);
// Arms the block's time-out (timeout neither 0 nor -1).
void ArmTimer(NCParamBlock* pb);
void DisarmTimer(NCParamBlock* pb);

// ---- Completions (connections lock held) ------------------------------------------
// Queues pb itself as the completion what/err of r (pb leaves the record).
void Queue(NCParamBlock* pb, NCRec* r, int32 what, MgErr err, const char* tag);
// Queues a fresh block carrying src's callback and user data (for a
// listener's block, which stays); entry gives an accept's cookie and peer.
// mayGiveBack: an accept completion that carries a connection, noted as on
// its way until delivered (see below). made: the block to queue, taken
// earlier (null: one is taken now). False when no block could be had:
// nothing is queued.
bool QueueCopy(NCParamBlock* src, NCRec* r, int32 what, MgErr err, const NCAcceptEntry* entry, const char* tag,
               bool mayGiveBack = false, NCParamBlock* made = nullptr);
// Runs the callbacks of the queued completions (no NC lock held).
void Deliver(bool directOnly);

// ---- Reads whose completion is on its way (connections lock held) ----------------
// A read's completion carries bytes (or a datagram) the record no longer
// holds, and a caller that no longer wants them gives them back to the
// front of the record (QXNCUnread, QXNCUnreadDatagram) from the callback.
// Until that callback has returned, no other thread may take the record's
// later bytes ahead of them: its reads wait (a read that must not wait
// finds nothing yet), and go on when the last such completion has been
// delivered. The thread running that callback reads on, as its caller
// would.
// Queues pb itself as the completion what/err of the record's read, noted
// as on its way until delivered.
void QueueRead(NCParamBlock* pb, NCRec* r, int32 what, MgErr err, const char* tag);
// Whether the calling thread may take bytes or datagrams of the record now
// (for a listener: the connections of its accept queue).
bool ReadMayGo(const NCRec* r);
// A block flag: the completion is a read noted by QueueRead.
constexpr int16 kNCPbReadOnItsWay = 0x100;
// An accept's completion carries a connection the listener no longer
// holds, and a caller that no longer wants it gives it back to the front of
// the accept queue (QXNCUnaccept), from the callback or from a hold the
// callback keeps (QXNCHoldGiveBack). Until then the listener's waits wait
// behind it the same way: a wait pends (one that must not wait answers 56),
// and the oldest connection goes to it once the last such completion has
// been delivered. A block flag: the completion is such an accept.
constexpr int16 kNCPbAcceptOnItsWay = 0x200;
// Hands the listener's armed wait the oldest connection of its accept
// queue, if both are there (connectlisten.cpp).
void ServeWaitingAccept(NCRec* r);

// ---- Readiness (connections lock held) --------------------------------------------
void CheckNC(NCRec* r);
// The poll handler looks only at the records marked since its last run (and
// those it left with something still to do): whatever gives a record news
// for CheckNC (a report, an answer taken in, room in a send queue, a
// readiness an entry met) marks it and fires gPoll. Time-outs run CheckNC
// themselves.
void LookAtNext(const NCRec* r);
// The poll handler's runs and the records it looked at, since the start
// (tests).
void PollLooks(uInt32* runs, uInt32* looked);
// The end of a pending read's or write's step (CheckNC), made under the
// lock: its time-out, a wait for the next readiness, or its completion.
// ReadStepEnd: true when the record was closed.
bool ReadStepEnd(NCRec* r, MgErr err);
void WriteStepEnd(NCRec* r, MgErr err);
// A pending read's or write's step: the kept bytes (datagrams) and a write
// the send thread queues are taken under the lock; a call on the socket is
// left for after it (RunLeftCalls), the record marked for the direction
// meanwhile. True: left, its end comes from RunLeftCalls; false: *err is the
// step's result, made now.
bool ReadPendingStep(NCRec* r, NCParamBlock* pb, MgErr* err);
bool WritePendingStep(NCRec* r, NCParamBlock* pb, MgErr* err);
// Operation steps (the operations' files, see connectopsint.h).
// A stream read in two steps: the kept bytes (true: the read is complete),
// then the socket (ahead: the answer comes later, see GoAhead). A step that
// does not go ahead touches nothing of the layer but the record given: it
// may run on a copy of the record whose buffer is its own, lock let go.
bool ReadKept(NCRec* r, NCParamBlock* pb);
bool ReadGoesAhead(const NCRec* r);
MgErr ReadSocket(NCRec* r, NCParamBlock* pb, bool ahead);
// Frees the parking place of kept bytes (NCExit, no read under way).
void DisposeKeptPark();
// A datagram read's receive (a datagram kept first): on a copy of the
// record without a buffer it touches nothing else, lock let go.
MgErr ReadFromLow(NCRec* r, NCParamBlock* pb);
// A write's sends, for a caller that sends its bytes itself: touches
// nothing of the layer but the record given (it may be a copy, lock let go).
MgErr SendChunks(NCRec* r, NCParamBlock* pb);
void FinishConnect(NCRec* r);
void HandleAccept(NCRec* r);
// What a read of a connection whose reads go ahead asks the host side for
// at once (a read ahead's size): a shorter read keeps the rest in the
// record's buffer for the next.
constexpr int32 kNCReadAheadSize = 64 * 1024;
// Moves the done bytes of a buffered or line read into the record's buffer
// (they come back first on the next read); 2 when the buffer cannot grow.
MgErr ParkReadBytes(NCRec* r, NCParamBlock* pb);

// ---- The send thread (connectsend.cpp) --------------------------------------------
// Bytes a connection's send queue holds at most by default: room for the
// send thread's four 32 KiB chunks on their way at once (chunks on their way
// count against the limit until answered; with 64 KiB never more than two
// were, and a lone 1 MiB reply went about a quarter slower).
constexpr int32 kNCSendQueueDefault = 128 * 1024;
// How long NCExit lets queued bytes go out before it closes their sockets.
constexpr int32 kNCExitDrainMs = 2000;
// Starts the thread (NCInit); 0 when running. Stops it (NCExit): the bytes
// still queued, of closed connections too, go out first, for at most
// drainMs; sockets still held are then closed.
MgErr SendThreadStart();
void SendThreadStop(int32 drainMs);
// Whether the record's writes go through its send queue (IP streams while
// the thread runs and the limit is not 0).
bool SendQueued(const NCRec* r);
// Writes of at most this many bytes on a connection with nothing queued are
// sent by their caller.
constexpr int32 kNCInlineSend = 2048;
// Whether the caller sends the remaining bytes itself: few, and nothing is
// queued, in flight or shut for the socket. Connections lock held.
bool SendsItself(const NCRec* r, int32 remaining);
// Queues what fits of pb's remaining bytes (pb->done grows): 0 when all are
// queued, 55 (56 for time-out 0) when some wait for room, or the error of a
// failed earlier send (61 as 66). Connections lock held.
MgErr QueueWrite(NCRec* r, NCParamBlock* pb);
// For a record whose writes are queued (SendQueued): the thread shuts the
// sending side after the queued bytes; later writes fail. False when out of
// memory (the caller shuts it now).
bool QueueShutdown(const NCRec* r);
// At close of such a record: the socket is handed to the thread, which
// sends the queued bytes, then shuts and closes it (true: the caller leaves
// the socket alone); false when the thread does not run.
bool HandOver(const NCRec* r);
// How long a handed-over socket's queued bytes may go without any of them
// leaving (the peer reads nothing): then they are dropped and the socket is
// closed with a reset. As long as a write of the HTTP server may wait.
constexpr int32 kNCOrphanLifeMs = 10000;
// The record's socket is to be closed with a reset: what is queued for it is
// dropped when it is handed over (at its close). False without a queue.
bool MarkAbort(const NCRec* r);
// Every later write of the record is queued, however small (QXNCQueueWrites);
// false when out of memory.
bool QueueEveryWrite(const NCRec* r);
// A queue made room for a pending write of the socket's connection: marks
// it writable and fires gPoll (connect.cpp; no NC lock held by the caller).
void NoteRoom(int32 socket);
// The queue limit (0: writes are sent by the caller, as before); tests.
void SetSendQueueLimit(int32 bytes);
int32 SendQueuesInUse();
// Whether the socket's queue holds no bytes and has no send on its way (or
// there is none); tests.
bool SendQueueIdle(int32 socket);
// How often the send thread found work that no ring had announced after a
// wait that ended at its bound (a lost wake-up): 0 unless a change that
// gives it work forgot to ring.
int32 SendRingsMissed();
// Send threads that have not left yet, one given up on at a stop included
// (for checks).
int32 SendThreadsLeft();

// ---- Reads answered later (connectahead.cpp) -------------------------------------
// Whether the record's reads ask the WinSock seam for bytes without waiting
// (IP streams on the seam, not direct, when the seam offers it).
bool ReadsAhead(const NCRec* r);
// Takes in the answers that have arrived (connections lock held; the poll
// handler): bytes join the record's kept bytes (when its buffer cannot grow,
// they wait behind them for its next reads), an end or error waits for its
// next read, and the record is marked readable.
void TakeAheadAnswers();
// The next count answers taken in find the record's buffer unable to grow,
// as when memory is full; the answers of that count not yet met (tests).
void SetAheadKeepFailures(int32 count);
int32 AheadKeepFailuresLeft();
// The record is being freed: an answer still on its way finds nothing.
void ForgetAhead(const NCRec* r);
// The layer ends (connections lock held, WinSock already cleaned up): every
// read or accept ahead is forgotten and answers not yet taken in are dropped,
// so that a later start, whose cookies begin again, inherits none of them.
void ForgetAllAhead();
// Fires gPoll (any thread, no NC lock needed).
void FirePoll();
// Whether a live record other than r waits for its socket (a read, a write
// or a connect pending). Connections lock held.
bool OthersWaiting(const NCRec* r);
// Whether the IP socket set is the WinSock seam's (no substitute set).
bool IPSetIsSeam();

// Byte order helpers (the target is little-endian; the wire is big-endian).
inline uInt16 Swap16(uInt16 v) {
    return __builtin_bswap16(v);
}
inline uInt32 Swap32(uInt32 v) {
    return __builtin_bswap32(v);
}
// A WinSock address {af 2, port and address in network order}.
QXSockAddrIn MakeSockAddrIn(uInt32 hostAddr, uInt16 hostPort);

// Time-out argument check: -1 or >= 0.
inline bool ValidTimeout(int32 t) {
    return t >= -1;
}

} // namespace nc
