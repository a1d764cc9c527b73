// Host-side sockets: one attempt of a call (accept, receive, send, connect),
// which never waits, and the parking of a call on a blocking socket that
// cannot finish now, moved on later by the I/O thread or the spin.
#include "hostproxy/socketsint.h"

namespace hostproxy {

// Translates just these three flags; any other bit the engine sets is dropped.
int SocketService::Impl::LinuxFlags(int32_t flags) {
    int f = 0;
    if (flags & kWsaMsgOob) f |= MSG_OOB;
    if (flags & kWsaMsgPeek) f |= MSG_PEEK;
    if (flags & kWsaMsgDontRoute) f |= MSG_DONTROUTE;
    return f;
}

// Used by Progress to retry parked calls. It reads into mRecvBuf, while FirstTry uses mCallBuf
// because it receives with the lock released, so the two never share a buffer.
SocketService::Impl::Outcome SocketService::Impl::Attempt(HostSocket& s, Parked& op, Reply& reply) {
    switch (op.kind) {
    case OpKind::kAccept:
        return AttemptAccept(s, reply);
    case OpKind::kRecv:
    case OpKind::kRecvFrom:
        return AttemptRecv(s, op, reply, mRecvBuf.get());
    case OpKind::kSend:
    case OpKind::kSendTo:
        return AttemptSend(s, op, reply);
    case OpKind::kConnect:
        break;
    }
    return Outcome::kWouldBlock; // a connect ends through FinishConnect
}

// Touches no socket table or other shared state, which lets FirstTry call it with the lock
// released. The error is saved at once, before another call can overwrite errno.
SocketService::Impl::Accepted SocketService::Impl::AcceptCall(int listenerFd) {
    Accepted a;
    a.fd = accept4(listenerFd, reinterpret_cast<sockaddr*>(&a.peer), &a.plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    a.err = a.fd < 0 ? errno : 0;
    return a;
}

// Turns the result of AcceptCall into a table entry and a reply, so it needs the lock. The reply
// has the same layout on success and failure: number or -1, 16 address bytes, address length,
// error.
SocketService::Impl::Outcome SocketService::Impl::TakeAccepted(HostSocket& s, const Accepted& a, Reply& reply) {
    uint8_t addr[kAddrLen] = {};
    const int fd = a.fd;
    const sockaddr_in& peer = a.peer;
    const socklen_t plen = a.plen;
    if (fd < 0) {
        int err = a.err;
        // Nothing has been written to the reply yet, so the call can be parked and tried again.
        if (err == EAGAIN || err == EWOULDBLOCK) return Outcome::kWouldBlock;
        reply.Word(uint32_t(-1)).Bytes(addr, kAddrLen).Word(0).Word(uint32_t(WsaFromErrno(err)));
        return Outcome::kDone;
    }
    int32_t n = LowestFree();
    if (n < 0) {
        close(fd); // the peer sees a reset; the engine has no number left for it
        reply.Word(uint32_t(-1)).Bytes(addr, kAddrLen).Word(0).Word(uint32_t(kWsaEMFile));
        return Outcome::kDone;
    }
    auto ns = std::make_unique<HostSocket>();
    ns->fd = fd;
    ns->serial = ++mSerial;
    ns->type = kWsaSockStream;
    ns->protocol = s.protocol;
    ns->phase = Phase::kConnected;
    // An accepted socket takes the listener's properties, as on WinSock.
    ns->nonblocking = s.nonblocking;
    ns->rcvTimeoutMs = s.rcvTimeoutMs;
    ns->sndTimeoutMs = s.sndTimeoutMs;
    ns->lingerOn = s.lingerOn;
    ns->lingerTime = s.lingerTime;
    ns->bound = true;
    ns->number = n;
    // The new socket has no parked calls yet, so Refresh has none to answer and this list is
    // thrown away.
    std::vector<Done> none;
    // Looked at now, so that the accept's answer goes out with what the
    // new socket already has (bytes that came with the connection).
    Refresh(*ns, none);
    Arm(*ns);
    mSocks[size_t(n)] = std::move(ns);
    Publish(n);
    // Recorded as connected because the engine doesn't replay such sockets: after a reconnect,
    // Plan would close a kCreated entry that is missing from the replay.
    SessionSocket rec;
    rec.state = SocketState::kConnected;
    rec.family = kWsaAfInet;
    rec.type = kWsaSockStream;
    rec.protocol = s.protocol;
    mSession.Record(n, rec);
    if (plen >= sizeof(sockaddr_in)) EncodeAddress(peer, addr);
    reply.Word(uint32_t(n)).Bytes(addr, kAddrLen).Word(kAddrLen).Word(0);
    return Outcome::kDone;
}

SocketService::Impl::Outcome SocketService::Impl::AttemptRecv(HostSocket& s, Parked& op, Reply& reply, uint8_t* buf) {
    bool from = op.kind == OpKind::kRecvFrom;
    bool dgram = s.type == kWsaSockDgram;
    // Keeps one read within the limit for its socket type. A stream read may return less than the
    // engine asked for, and the rest stays in the socket for its next call.
    int32_t cap = dgram ? kMaxDatagram : kMaxStreamRead;
    size_t want = size_t(std::min(op.len, cap));
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // MSG_TRUNC: a datagram longer than the buffer reports its real
    // length, which answers 10040 as WinSock does.
    int flags = LinuxFlags(op.flags) | (dgram ? MSG_TRUNC : 0);
    ssize_t got =
        recvfrom(s.fd, buf, want, flags, from ? reinterpret_cast<sockaddr*>(&peer) : nullptr, from ? &plen : nullptr);
    int err = got < 0 ? errno : 0;
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Outcome::kWouldBlock;
    int32_t result = -1, error = 0;
    // With 100 bytes asked and a datagram of 150, got is 150, so the result is -1 with
    // kWsaEMsgSize and no bytes are sent back.
    if (got < 0)
        error = WsaFromErrno(err);
    else if (dgram && size_t(got) > want)
        error = kWsaEMsgSize;
    else
        result = int32_t(got);
    reply.Word(uint32_t(result));
    // A result of 0, from an orderly end of stream or an empty datagram, carries no bytes but is
    // still a success.
    if (result > 0) reply.Bytes(buf, size_t(result));
    if (from) {
        // Copy at most the asked address length (never more than 16).
        uint8_t addr[kAddrLen] = {};
        // The asked length goes back unchanged unless a case below applies. For a received
        // datagram, 32 asked gives the address and 16; 8 asked gives zeros and 8; a negative
        // length gives 0.
        int32_t length = op.fromAsked;
        if (s.type == kWsaSockDgram && result >= 0 && op.fromAsked >= kAddrLen && plen >= sizeof(sockaddr_in)) {
            EncodeAddress(peer, addr);
            length = kAddrLen;
        } else if (op.fromAsked <= 0) {
            length = 0;
        }
        reply.Bytes(addr, kAddrLen).Word(uint32_t(length));
    }
    reply.Word(uint32_t(error));
    return Outcome::kDone;
}

// Returns false when no fault is set for the socket's local port, and AttemptSend then sends
// normally. True means the datagram was dealt with, even if dropped, and the engine is told that
// all of it went. It has its own lock because FirstTry gets here without the main one.
bool SocketService::Impl::SendWithFault(HostSocket& s, const Parked& op, int flags) {
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    std::lock_guard<std::mutex> hold(mFaultLock);
    if (mFaults.empty() || getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return false;
    FaultState* f = nullptr;
    // The loop doesn't stop at a match, so if two entries name the same port the later one counts.
    for (FaultState& st : mFaults)
        if (st.fault.port == ntohs(local.sin_port)) f = &st;
    if (f == nullptr) return false;
    sockaddr_in to{};
    if (op.hasTo) {
        to = op.to;
    } else {
        // A connected datagram socket names no destination in the call, so it is asked from the
        // socket; the sends below always pass an address.
        socklen_t plen = sizeof to;
        getpeername(s.fd, reinterpret_cast<sockaddr*>(&to), &plen);
    }
    // Datagrams are numbered from 0 for each fault entry, and dropped ones count too, which keeps
    // the pattern in step.
    uint32_t n = f->sent++;
    ++mFaultSeen;
    bool drop = false;
    // A pattern takes precedence over the random rate. With the pattern drop, keep, keep,
    // datagrams 0, 3 and 6 are lost.
    if (!f->fault.dropPattern.empty()) {
        drop = f->fault.dropPattern[n % f->fault.dropPattern.size()];
    } else if (f->fault.dropPerMille > 0) {
        // The same seed always drops the same datagrams. The upper bits are used because the low
        // bits of such a generator repeat quickly. At 250 per mille, draws 0 to 249 of 1000 are
        // dropped.
        f->random = f->random * 1103515245u + 12345u; // the seed's own sequence
        drop = (f->random >> 16) % 1000u < f->fault.dropPerMille;
    }
    if (drop) return true;
    // Each round sends to the main destination and to every copy address, so duplication with two
    // copy addresses puts six datagrams on the wire.
    auto sendOne = [&](const uint8_t* data, size_t size, const sockaddr_in& dest) {
        for (int i = 0; i < (f->fault.duplicate ? 2 : 1); ++i) {
            sendto(s.fd, data, size, flags, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
            for (in_addr_t a : op.copies) {
                sockaddr_in copy = dest;
                copy.sin_addr.s_addr = a;
                sendto(s.fd, data, size, flags, reinterpret_cast<const sockaddr*>(&copy), sizeof copy);
            }
        }
    };
    // Swaps neighbours: datagrams 1, 2, 3, 4 leave as 2, 1, 4, 3. The bytes are copied because
    // they must outlive this call, and a held datagram waits until the next one that isn't
    // dropped.
    if (f->fault.reorder && !f->holding) {
        f->held.assign(op.Data(), op.Data() + op.Size());
        f->heldTo = to;
        f->holding = true;
        return true;
    }
    sendOne(op.Data(), op.Size(), to);
    if (f->holding) {
        sendOne(f->held.data(), f->held.size(), f->heldTo);
        f->holding = false;
    }
    return true;
}

// op.sent keeps the progress between attempts, so a parked send goes on where the last attempt
// stopped.
SocketService::Impl::Outcome SocketService::Impl::AttemptSend(HostSocket& s, Parked& op, Reply& reply) {
    bool dgram = s.type == kWsaSockDgram;
    const sockaddr* to = (op.hasTo && dgram) ? reinterpret_cast<const sockaddr*>(&op.to) : nullptr;
    socklen_t tolen = to ? sizeof op.to : 0;
    // Peeking means nothing for a send and is masked out. Without MSG_NOSIGNAL, writing to a
    // stream whose peer has gone would raise SIGPIPE, which by default ends the process.
    int flags = LinuxFlags(op.flags & ~kWsaMsgPeek) | MSG_NOSIGNAL;
    if (dgram && SendWithFault(s, op, flags)) {
        reply.Word(uint32_t(op.Size())).Word(0);
        return Outcome::kDone;
    }
    const uint8_t* data = op.Data();
    const size_t size = op.Size();
    // The second condition lets an empty datagram go out once; the break after the send ends the
    // loop, since op.sent stays 0. An empty stream send skips the loop and answers 0.
    while (op.sent < size || (size == 0 && op.sent == 0 && dgram)) {
        ssize_t n = sendto(s.fd, data + op.sent, size - op.sent, flags, to, tolen);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // A non-blocking send answers what went; a blocking one
                // goes on until everything went.
                if (s.nonblocking && !op.whole && op.sent > 0) break;
                // If 6000 of 10000 bytes went, op.sent stays at 6000 and the next attempt sends
                // the other 4000.
                return Outcome::kWouldBlock;
            }
            // EPIPE has two causes: after the engine's own shutdown of sending it gets the
            // shutdown error, otherwise the usual translation.
            int32_t wsa = (err == EPIPE && s.shutSend) ? kWsaEShutdown : WsaFromErrno(err);
            reply.Word(uint32_t(-1)).Word(uint32_t(wsa));
            return Outcome::kDone;
        }
        op.sent += size_t(n);
        if (dgram) {
            // One datagram, all or nothing; a broadcast's further copies
            // are best effort, as the wire's are.
            for (in_addr_t a : op.copies) {
                sockaddr_in copy = op.to;
                copy.sin_addr.s_addr = a;
                sendto(s.fd, data, size, flags, reinterpret_cast<const sockaddr*>(&copy), sizeof copy);
            }
            break;
        }
    }
    reply.Word(uint32_t(op.sent)).Word(0);
    return Outcome::kDone;
}

// Queues the call behind those of the same direction. A time-out of 0 adds no deadline, so the
// call may wait indefinitely.
void SocketService::Impl::Park(HostSocket& s, Parked op, uint32_t timeoutMs) {
    if (timeoutMs > 0) {
        op.hasDeadline = true;
        op.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    op.gen = mGen.load();
    // Read before op is moved into the queue, since it is still needed afterwards.
    bool deadline = op.hasDeadline;
    if (deadline) mTimed.Add(s.number);
    (IsReader(op.kind) ? s.readers : s.writers).push_back(std::move(op));
    s.quiet = false;
    // What to watch follows through Arm; only a deadline changes the
    // I/O thread's time-out, which it computes before it waits.
    if (deadline) Wake();
}

// Expects the lock held and returns with it held, but releases it during the system call so that
// other threads aren't kept out. Other threads can change the shared state in that gap.
SocketService::Impl::Outcome SocketService::Impl::FirstTry(HostSocket& s, Parked& op, Reply& reply,
                                                           std::unique_lock<std::mutex>& hold) {
    switch (op.kind) {
    case OpKind::kAccept: {
        const int fd = s.fd;
        hold.unlock();
        const Accepted a = AcceptCall(fd);
        hold.lock();
        return TakeAccepted(s, a, reply);
    }
    case OpKind::kRecv:
    case OpKind::kRecvFrom:
    case OpKind::kSend:
    case OpKind::kSendTo: {
        hold.unlock();
        const bool reader = IsReader(op.kind);
        const Outcome o = reader ? AttemptRecv(s, op, reply, mCallBuf.get()) : AttemptSend(s, op, reply);
        // Runs in the gap between the failed attempt and the parking, still without the lock.
        if (o == Outcome::kWouldBlock && !s.nonblocking && mSettings.afterFirstTry) mSettings.afterFirstTry(s.number);
        hold.lock();
        return o;
    }
    case OpKind::kConnect:
        break;
    }
    return Attempt(s, op, reply);
}

// Returns true when the reply is ready and false when the call was parked and will be answered
// later through a Done entry. If a new send overtook a parked one, the bytes of a stream would get
// out of order.
bool SocketService::Impl::RunOrPark(HostSocket& s, Parked op, Reply& reply, std::unique_lock<std::mutex>& hold) {
    // Calls already waiting on this socket go first.
    bool queued = IsReader(op.kind) ? !s.readers.empty() : !s.writers.empty();
    if (!queued && FirstTry(s, op, reply, hold) == Outcome::kDone) return true;
    // A call marked whole is parked even on a non-blocking socket, because it may not be answered
    // with a part.
    if (s.nonblocking && !op.whole) {
        reply = Reply();
        if (op.kind == OpKind::kAccept) {
            uint8_t zero[kAddrLen] = {};
            reply.Word(uint32_t(-1)).Bytes(zero, kAddrLen).Word(0).Word(kWsaEWouldBlock);
        } else if (op.kind == OpKind::kRecvFrom) {
            uint8_t zero[kAddrLen] = {};
            reply.Word(uint32_t(-1)).Bytes(zero, kAddrLen).Word(uint32_t(std::max(op.fromAsked, 0)));
            reply.Word(kWsaEWouldBlock);
        } else {
            reply.Word(uint32_t(-1)).Word(kWsaEWouldBlock);
        }
        return true;
    }
    uint32_t timeoutMs = IsReader(op.kind) ? s.rcvTimeoutMs : s.sndTimeoutMs;
    // A receive or a send, on the request thread: its spin after the
    // batch watches the socket (out-of-band bytes, accepts and connects
    // take their time).
    short events = 0;
    if ((op.kind == OpKind::kRecv || op.kind == OpKind::kRecvFrom) && !(op.flags & kWsaMsgOob)) events = POLLIN;
    if (op.kind == OpKind::kSend || op.kind == OpKind::kSendTo) events = POLLOUT;
    op.Keep();
    Park(s, std::move(op), timeoutMs);
    // One entry per socket: a receive and a send parked on the same socket share it, with POLLIN
    // and POLLOUT combined. When the list is full the call stays parked all the same, only without
    // the spin watching it.
    auto known = std::find_if(mFresh.begin(), mFresh.end(), [&](const Watch& w) { return w.number == s.number; });
    if (events != 0 && known != mFresh.end())
        known->events |= events;
    else if (events != 0 && mFresh.size() < kMaxSpinWatch)
        mFresh.push_back({s.number, s.serial, s.fd, events});
    return false;
}

// Fails every parked call with the same error, connects included, and leaves both queues empty.
void SocketService::Impl::AnswerParked(HostSocket& s, int32_t error, std::vector<Done>& done) {
    for (auto* q : {&s.readers, &s.writers}) {
        for (Parked& p : *q)
            done.push_back({p.gen, p.type, p.id, FailFor(p, error)});
        q->clear();
    }
}

// Each kind must fail in the layout of its normal answer: accept and receive-from carry the 16
// address bytes and a length, the others just the result and the error.
Reply SocketService::Impl::FailFor(const Parked& p, int32_t error) {
    Reply r;
    uint8_t zero[kAddrLen] = {};
    if (p.kind == OpKind::kAccept) return r.Word(uint32_t(-1)).Bytes(zero, kAddrLen).Word(0).Word(uint32_t(error));
    if (p.kind == OpKind::kRecvFrom)
        return r.Word(uint32_t(-1))
            .Bytes(zero, kAddrLen)
            .Word(uint32_t(std::max(p.fromAsked, 0)))
            .Word(uint32_t(error));
    return r.Word(uint32_t(-1)).Word(uint32_t(error));
}

// Finishes parked calls from the front of each queue and stops at the first that would still
// block, so answers keep the order of the calls. The return value reports only partial progress;
// finished calls show up in done.
bool SocketService::Impl::Progress(HostSocket& s, std::vector<Done>& done) {
    bool moved = false;
    for (auto* q : {&s.readers, &s.writers}) {
        // A connect at the front holds up its queue, since Attempt never finishes one.
        while (!q->empty() && q->front().kind != OpKind::kConnect) {
            Reply reply;
            // Remembered to notice a send that moved but didn't finish, say from 4096 to 8192
            // bytes of 10000, which sets moved.
            const size_t sent = q->front().sent;
            if (Attempt(s, q->front(), reply) != Outcome::kDone) {
                moved = moved || q->front().sent != sent;
                break;
            }
            done.push_back({q->front().gen, q->front().type, q->front().id, std::move(reply)});
            q->pop_front();
        }
    }
    return moved;
}

// Looks at every position, not only the front, because calls behind it can have earlier deadlines.
// A deadline equal to now has expired, and a send that went out in part still answers -1.
void SocketService::Impl::Expire(HostSocket& s, Clock::time_point now, std::vector<Done>& done) {
    for (auto* q : {&s.readers, &s.writers})
        for (auto it = q->begin(); it != q->end();) {
            if (it->hasDeadline && it->deadline <= now) {
                done.push_back({it->gen, it->type, it->id, FailFor(*it, kWsaETimedOut)});
                it = q->erase(it);
            } else {
                ++it;
            }
        }
}

} // namespace hostproxy
