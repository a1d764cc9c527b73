// Internals shared by the files of the NC layer's operations: connectops.cpp
// (opens, connects and the socket options), connectlisten.cpp (listeners
// and accepts), connectahead.cpp (reads and accepts answered later),
// connectstream.cpp (stream reads and writes), connectdgram.cpp (datagrams)
// and connectleft.cpp (the calls an entry leaves for after the lock). Not
// for other modules.
#pragma once

#include <cstring>

#include "mgsource/network/connectint.h"

namespace nc {

// ---- Steps every family uses ------------------------------------------------------
// Datagrams given back (QXNCUnreadDatagram) wait in the record's buffer,
// which a datagram connection has no other use for; the next read takes
// the first. A read pends only while none waits there.
bool TakeKeptDatagram(NCRec* r, UPtr buffer, int32 want, int32* len, NCAddr* from);
// Keeps a datagram behind those waiting there; false when the buffer cannot
// grow.
bool KeepDatagramLast(NCRec* r, const uChar* bytes, int32 n, const NCAddr& from);
// Cuts the record's kept bytes to their first size (connectstream.cpp).
void CutKept(NCRec* r, int32 size);

// Calls op until it stops failing with "interrupted" (10004), at most 25
// retries; returns its last result.
template <typename Op> int32 RetryInterrupted(const NCRec* r, Op op) {
    int32 rc = op();
    for (int32 i = 0; i < kNCInterruptRetries && rc < 0 && LastError(r) == kQXWSAEINTR; ++i)
        rc = op();
    return rc;
}

// Maps a would-block result by the block's time-out: 0 does not wait.
inline MgErr PendingOrTimeout(const NCParamBlock* pb) {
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

inline IrdaSockAddr MakeIrdaAddr(const NCAddr* a, bool withDevice) {
    IrdaSockAddr sa{};
    sa.family = 26;
    if (withDevice) std::memcpy(sa.deviceId, &a->addr, 4);
    std::memcpy(sa.service, a->service, sizeof(sa.service));
    sa.service[24] = 0;
    return sa;
}

// The NCAddr of a socket address: IP {address, port} to host order; IrDA
// (32 bytes) {device id, service name}.
void PeerFromSockAddr(const void* raw, int32 family, NCAddr* out);

// The live record of a cookie, unless it is closing.
inline NCRec* LookupOpen(uInt32 cookie) {
    NCRec* r = Lookup(cookie);
    return r && !r->closing ? r : nullptr;
}

// ---- Listeners and accepts (connectlisten.cpp) --------------------------------------
// Accepts one connection of a listener into its accept queue.
void AcceptConn(NCRec* listener);
// Takes an accept's answer that came without a record made for it into the
// listener's accept queue.
void AdoptAccepted(NCRec* listener, int32 result, int32 error, const void* sa);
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
bool LeaveAccept(NCRec* r);
// The entries left in the listener's share of the watched sockets (-1: it
// has none).
int32 ShareRoom(const NCRec* r);
// A left accept, made with the lock let go; its answer taken in under it.
void RunLeft(const LeftAccept& a);

// ---- Reads and accepts answered later (connectahead.cpp) ------------------------------
// Accepts one connection of the listener into its accept queue, at once or
// ahead, unless its share is full; true: an answer is on its way.
bool AcceptStep(NCRec* r);
// Whether the record's read should go ahead (its answer taken in later).
bool GoAhead(const NCRec* r);
enum class AheadStep { kResult, kWaiting };

// The socket step of a read that goes ahead: the answer kept for this read,
// or a recv asked for without waiting. kWaiting: an answer is on its way
// (the select thread is not asked to watch meanwhile).
AheadStep RecvAhead(NCRec* r, char* buf, int32 len, int32* n, int32* error);

// ---- Connects (connectops.cpp) --------------------------------------------------------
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
// A left connect's question, asked with the lock let go; the connect
// finished with its answer under it.
void RunLeft(const LeftConnect& c);

// ---- Opens with the lock let go (connectops.cpp) ------------------------------------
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
// Makes the record and its block under the lock (see Reserved).
MgErr Reserve(int16 kind, int32 family, int32 direct, NCCallback cb, int32 userData, int32 timeout, int16 timeoutBit,
              Reserved* out);
// Connections lock held: the reserved record, its socket the one made
// outside; null when it was closed meanwhile (the layer ended): the socket
// is then closed once the lock is let go and the block is let go.
NCRec* TakeReserved(Reserved* res);

} // namespace nc
