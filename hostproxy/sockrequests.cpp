// Host-side sockets: the engine's socket requests, dispatched by type, and
// the calls that make, bind, connect, name and close a socket (with the
// translation of the engine's addresses).
#include "hostproxy/socketsint.h"

namespace hostproxy {

// ---- address translation ------------------------------------------------

bool SocketService::Impl::TranslateTarget(const std::vector<uint8_t>& addr16, int32_t namelen, sockaddr_in& out,
                                          int32_t& error, bool forBind) {
    if (addr16.size() < size_t(kAddrLen) || namelen < kAddrLen) {
        error = kWsaEFault;
        return false;
    }
    WireAddress a = DecodeAddress(addr16.data());
    if (a.family != kWsaAfInet) {
        error = kWsaEAfNoSupport;
        return false;
    }
    out = ToSockaddr(a);
    if (forBind && out.sin_addr.s_addr == htonl(INADDR_ANY)) out.sin_addr.s_addr = mSettings.bindAddress;
    if (!forBind && out.sin_addr.s_addr == htonl(INADDR_BROADCAST) && !mSettings.broadcastAddresses.empty())
        out.sin_addr.s_addr = mSettings.broadcastAddresses.front();
    return true;
}

std::unique_ptr<HostSocket> SocketService::Impl::NewSocket(int32_t af, int32_t type, int32_t protocol, int32_t& error) {
    if (af != kWsaAfInet) {
        error = kWsaEAfNoSupport;
        return nullptr;
    }
    if (type != kWsaSockStream && type != kWsaSockDgram) {
        error = kWsaESockTNoSupport;
        return nullptr;
    }
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        error = WsaFromErrno(errno);
        return nullptr;
    }
    auto s = std::make_unique<HostSocket>();
    s->fd = fd;
    s->serial = ++mSerial;
    s->type = type;
    s->protocol = protocol;
    s->phase = type == kWsaSockDgram ? Phase::kDatagram : Phase::kIdle;
    error = 0;
    return s;
}

Reply SocketService::Impl::DoSocket(int32_t af, int32_t type, int32_t protocol) {
    int32_t n = LowestFree();
    if (n < 0) return Fail(kWsaEMFile);
    int32_t error = 0;
    std::unique_ptr<HostSocket> s = NewSocket(af, type, protocol, error);
    if (!s) return Fail(error);
    std::vector<Done> none;
    s->number = n;
    Refresh(*s, none);
    Arm(*s); // a datagram socket is watched at once
    mSocks[size_t(n)] = std::move(s);
    Publish(n);
    SessionSocket rec;
    rec.state = SocketState::kCreated;
    rec.family = af;
    rec.type = type;
    rec.protocol = protocol;
    mSession.Record(n, rec);
    return ResultError(n, 0);
}

int SocketService::Impl::BindAsTheEngineDid(HostSocket& s, const sockaddr_in& in) {
    if (s.type == kWsaSockStream) {
        int on = 1;
        setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return bind(s.fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

Reply SocketService::Impl::DoBind(HostSocket& s, int32_t number, const std::vector<uint8_t>& addr16, int32_t namelen) {
    // The engine records the address it sent before asking; so does the session.
    SessionSocket rec = mSession.Get(number);
    if (rec.state == SocketState::kCreated && addr16.size() == size_t(kAddrLen)) {
        rec.bound = true;
        memcpy(rec.address, addr16.data(), kAddrLen);
        mSession.Record(number, rec);
    }
    sockaddr_in in{};
    int32_t error = 0;
    if (!TranslateTarget(addr16, namelen, in, error, true)) return Fail(error);
    // A stream socket may bind an address whose earlier connections linger
    // in TIME_WAIT (a restarted server on its fixed port); Linux still
    // refuses a second listener on it.
    if (s.type == kWsaSockStream) {
        int on = 1;
        setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (bind(s.fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return Fail(WsaFromErrno(errno));
    s.bound = true;
    return ResultError(0, 0);
}

Reply SocketService::Impl::DoClose(int32_t number, std::vector<Done>& done) {
    HostSocket* s = Find(number);
    if (!s) return Fail(kWsaENotSock);
    AnswerParked(*s, kWsaEIntr, done);
    CloseFd(*s);
    ++mCloses;
    mSocks[size_t(number)].reset();
    Publish(number);
    mSession.Free(number);
    if (mEp < 0) Wake(); // the poll may hold it (AwaitPollAfterClose)
    return ResultError(0, 0);
}

bool SocketService::Impl::DoConnect(HostSocket& s, const Request& req, Reply& reply) {
    sockaddr_in in{};
    int32_t error = 0;
    if (!TranslateTarget(req.Bytes(1), req.Int(2), in, error, false)) {
        reply = Fail(error);
        return true;
    }
    if (s.phase == Phase::kConnecting) {
        reply = Fail(kWsaEAlready);
        return true;
    }
    int rc = connect(s.fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    int err = rc == 0 ? 0 : errno;
    if (s.type == kWsaSockDgram) {
        reply = rc == 0 ? ResultError(0, 0) : Fail(WsaFromErrno(err));
        return true;
    }
    if (rc == 0) {
        s.phase = Phase::kConnected;
        reply = ResultError(0, 0);
        return true;
    }
    if (err != EINPROGRESS) {
        // EISCONN and kin leave the socket as it was; a refused or
        // unreachable peer fails the connection.
        if (err != EISCONN && err != EALREADY && err != EINVAL && err != EAFNOSUPPORT) s.phase = Phase::kFailed;
        reply = Fail(WsaFromErrno(err));
        return true;
    }
    s.phase = Phase::kConnecting;
    if (s.nonblocking) {
        reply = Fail(kWsaEWouldBlock);
        return true;
    }
    Parked op;
    op.type = req.type;
    op.id = req.id;
    op.kind = OpKind::kConnect;
    Park(s, std::move(op), 0);
    return false;
}

Reply SocketService::Impl::DoName(HostSocket& s, int32_t asked, bool peer) {
    uint8_t addr[kAddrLen] = {};
    Reply r;
    if (asked > 0 && asked < kAddrLen)
        return r.Word(uint32_t(-1)).Bytes(addr, kAddrLen).Word(uint32_t(asked)).Word(kWsaEFault);
    sockaddr_in in{};
    socklen_t len = sizeof in;
    int rc = peer ? getpeername(s.fd, reinterpret_cast<sockaddr*>(&in), &len)
                  : getsockname(s.fd, reinterpret_cast<sockaddr*>(&in), &len);
    if (rc != 0)
        return r.Word(uint32_t(-1))
            .Bytes(addr, kAddrLen)
            .Word(uint32_t(std::max(asked, 0)))
            .Word(uint32_t(WsaFromErrno(errno)));
    int32_t length = 0;
    if (asked >= kAddrLen && len >= sizeof(sockaddr_in)) {
        EncodeAddress(in, addr);
        length = kAddrLen;
    }
    return r.Word(0).Bytes(addr, kAddrLen).Word(uint32_t(length)).Word(0);
}

// ---- dispatch ----------------------------------------------------------------

Reply SocketService::Impl::FailCall(const Request& req, int32_t error) {
    Reply reply;
    uint8_t zero[kAddrLen] = {};
    switch (req.type) {
    case kReqAccept:
        reply.Word(uint32_t(-1)).Bytes(zero, kAddrLen).Word(0).Word(uint32_t(error));
        break;
    case kReqRecvFrom:
        reply.Word(uint32_t(-1)).Bytes(zero, kAddrLen).Word(uint32_t(std::max(req.Int(3), 0)));
        reply.Word(uint32_t(error));
        break;
    case kReqGetSockName:
    case kReqGetPeerName:
        reply.Word(uint32_t(-1)).Bytes(zero, kAddrLen).Word(uint32_t(std::max(req.Int(1), 0)));
        reply.Word(uint32_t(error));
        break;
    case kReqGetSockOpt:
        reply.Word(uint32_t(-1)).Word(0).Word(uint32_t(error));
        break;
    case kReqIoctlSocket:
        reply.Word(uint32_t(-1)).Word(req.Word(2)).Word(uint32_t(error));
        break;
    default:
        reply = Fail(error);
    }
    return reply;
}

bool SocketService::Impl::Handle(const Request& req, Reply& reply) {
    std::vector<Done> done;
    bool changed = false;
    bool now = true;
    bool closed = false;
    uint64_t closeSeq = 0;
    {
        std::unique_lock<std::mutex> hold(mLock);
        int32_t number = req.Int(0);
        if (req.type == kReqSocket) {
            reply = DoSocket(req.Int(0), req.Int(1), req.Int(2));
        } else if (req.type == kReqCloseSocket) {
            closed = Find(number) != nullptr;
            reply = DoClose(number, done);
            closeSeq = mCloses;
        } else {
            now = HandleOnSocket(req, reply, hold, done, changed);
        }
    }
    if (closed) AwaitPollAfterClose(closeSeq);
    Deliver(done, changed);
    return now;
}

bool SocketService::Impl::HandleOnSocket(const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold,
                                         std::vector<Done>& done, bool& changed) {
    int32_t number = req.Int(0);
    if (req.type == kReqConnect) mSession.SetConnected(number); // no longer replayed
    HostSocket* s = Find(number);
    if (!s || s->replayError != 0) {
        reply = FailCall(req, s ? s->replayError : kWsaENotSock);
        return true; // nothing done, nothing changed
    }
    s->quiet = false;
    After after = After::kLook;
    const bool now = CallOnSocket(*s, req, reply, hold, after);
    changed = AfterCall(*s, number, after, now, done);
    // The I/O thread watches what Interest says (an accepted socket
    // was armed as it was made).
    Arm(*s);
    return now;
}

bool SocketService::Impl::CallOnSocket(HostSocket& s, const Request& req, Reply& reply,
                                       std::unique_lock<std::mutex>& hold, After& after) {
    int32_t number = req.Int(0);
    bool now = true;
    switch (req.type) {
    case kReqBind:
        reply = DoBind(s, number, req.Bytes(1), req.Int(2));
        break;
    case kReqConnect:
        now = DoConnect(s, req, reply);
        break;
    case kReqListen:
        reply = DoListen(s, number, req.Int(1));
        break;
    case kReqAccept: {
        Parked op;
        op.type = req.type;
        op.id = req.id;
        op.kind = OpKind::kAccept;
        now = RunOrPark(s, std::move(op), reply, hold);
        break;
    }
    case kReqRecv:
    case kReqRecvFrom:
        now = DoRecv(s, req, reply, hold);
        break;
    case kReqSend:
    case kReqSendTo:
        now = DoSend(s, req, reply, hold);
        break;
    case kReqShutdown:
        reply = DoShutdown(s, req.Int(1), after);
        break;
    case kReqGetSockName:
    case kReqGetPeerName:
        reply = DoName(s, req.Int(1), req.type == kReqGetPeerName);
        after = After::kSame;
        break;
    case kReqGetSockOpt:
        reply = DoGetOpt(s, req.Int(1), req.Int(2), req.Int(3));
        after = After::kSame;
        break;
    case kReqSetSockOpt:
        reply = DoSetOpt(s, number, req);
        break;
    case kReqIoctlSocket:
        reply = DoIoctlRequest(s, number, req);
        break;
    default:
        reply = Reply::NoPayload();
        break;
    }
    return now;
}

bool SocketService::Impl::AfterCall(HostSocket& s, int32_t number, After after, bool now, std::vector<Done>& done) {
    bool changed = false;
    if (after == After::kLook) {
        // The call changed what the kernel holds (bytes or a
        // connection taken, room used): no event reports that, and
        // what it left (more bytes, a hang-up that came meanwhile)
        // its result does not tell.
        changed = Refresh(s, done);
    } else if (after == After::kKnown) {
        // What an earlier report of the I/O thread's wait under way
        // says is older than this: it looks for itself.
        s.lookedAt = mWaitSeq;
        changed = mReady[size_t(number)].load(std::memory_order_relaxed) !=
                  uint8_t((s.r ? kReadyR : 0) | (s.w ? kReadyW : 0) | (s.e ? kReadyE : 0));
        if (changed) Publish(number);
    }
    // An answer may free room for a parked call; and a call parked
    // just now may go on at once: what it waits for may have come
    // while its first try ran outside mLock, and the I/O thread,
    // whose report of that found nothing parked, has taken that
    // edge, so no later wait reports it again. The look above tells.
    const bool parkedMayGo = !now && ((!s.readers.empty() && (s.r || s.e)) || (!s.writers.empty() && s.w));
    if (now || parkedMayGo) {
        const size_t parked = s.readers.size() + s.writers.size();
        const size_t doneBefore = done.size();
        const bool moved = Progress(s, done);
        // What it took no event reports: looked at again, as the I/O
        // thread's pass does.
        if (moved || done.size() != doneBefore || s.readers.size() + s.writers.size() != parked)
            changed = Refresh(s, done) || changed;
    }
    return changed;
}

Reply SocketService::Impl::DoListen(HostSocket& s, int32_t number, int32_t backlog) {
    SessionSocket rec = mSession.Get(number);
    if (rec.state == SocketState::kCreated) {
        rec.listening = true;
        rec.backlog = backlog;
        mSession.Record(number, rec);
    }
    if (listen(s.fd, LinuxBacklog(backlog)) != 0) return Fail(WsaFromErrno(errno));
    if (s.type == kWsaSockStream) s.phase = Phase::kListening;
    return ResultError(0, 0);
}

bool SocketService::Impl::DoRecv(HostSocket& s, const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold) {
    Parked op;
    op.type = req.type;
    op.id = req.id;
    op.kind = req.type == kReqRecv ? OpKind::kRecv : OpKind::kRecvFrom;
    op.len = req.Int(1);
    op.flags = req.Int(2);
    op.fromAsked = req.type == kReqRecvFrom ? req.Int(3) : 0;
    bool from = op.kind == OpKind::kRecvFrom;
    uint8_t zero[kAddrLen] = {};
    if (op.len < 0 || (from && op.fromAsked > 0 && op.fromAsked < kAddrLen)) {
        reply.Word(uint32_t(-1));
        if (from) reply.Bytes(zero, kAddrLen).Word(uint32_t(std::max(op.fromAsked, 0)));
        reply.Word(kWsaEFault);
        return true;
    }
    if (op.flags & ~(kWsaMsgOob | kWsaMsgPeek)) {
        reply.Word(uint32_t(-1));
        if (from) reply.Bytes(zero, kAddrLen).Word(uint32_t(std::max(op.fromAsked, 0)));
        reply.Word(kWsaEOpNotSupp);
        return true;
    }
    return RunOrPark(s, std::move(op), reply, hold);
}

bool SocketService::Impl::DoSend(HostSocket& s, const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold) {
    Parked op;
    op.type = req.type;
    op.id = req.id;
    op.kind = req.type == kReqSend ? OpKind::kSend : OpKind::kSendTo;
    op.flags = req.Int(1);
    // The engine's own send thread asks a stream send to
    // complete whole: it keeps several sends of a connection in
    // flight, so none may leave a gap for a later one.
    op.whole = op.kind == OpKind::kSend && s.type == kWsaSockStream && (op.flags & kQXSendWhole) != 0;
    if (op.whole) op.flags &= ~kQXSendWhole;
    const std::vector<uint8_t>& bytes = req.Bytes(3);
    op.bytes = bytes.data();
    op.length = bytes.size();
    int32_t len = req.Int(2);
    if (len < 0 || op.length != size_t(std::max(len, 0))) {
        reply = Fail(kWsaEFault);
        return true;
    }
    if (op.flags & ~(kWsaMsgOob | kWsaMsgDontRoute)) {
        reply = Fail(kWsaEOpNotSupp);
        return true;
    }
    if (op.kind == OpKind::kSendTo && s.type == kWsaSockDgram) {
        int32_t error = 0;
        std::vector<uint8_t> target = req.Bytes(4);
        if (!TranslateTarget(target, req.Int(5), op.to, error, false)) {
            reply = Fail(error);
            return true;
        }
        op.hasTo = true;
        if (ToSockaddr(DecodeAddress(target.data())).sin_addr.s_addr == htonl(INADDR_BROADCAST) &&
            mSettings.broadcastAddresses.size() > 1)
            op.copies.assign(mSettings.broadcastAddresses.begin() + 1, mSettings.broadcastAddresses.end());
    }
    return RunOrPark(s, std::move(op), reply, hold);
}

Reply SocketService::Impl::DoShutdown(HostSocket& s, int how, After& after) {
    if (how < 0 || how > 2) return Fail(kWsaEInval);
    if (shutdown(s.fd, how) != 0) {
        after = After::kSame;
        return Fail(WsaFromErrno(errno));
    }
    if (how >= 1) s.shutSend = true;
    // A connected stream shut for receiving reads as its
    // end (readable), one shut for sending has room to send
    // for ever (writable, the send failing at once); nothing
    // else of it changes. Other sockets are looked at.
    if (s.phase == Phase::kConnected) {
        after = After::kKnown;
        s.r = s.r || how != 1;
        s.w = s.w || how != 0;
    }
    return ResultError(0, 0);
}

Reply SocketService::Impl::DoSetOpt(HostSocket& s, int32_t number, const Request& req) {
    SessionSocket rec = mSession.Get(number);
    const std::vector<uint8_t>& data = req.Bytes(4);
    int32_t optlen = req.Int(3);
    if (rec.state == SocketState::kCreated) {
        auto it = std::find_if(rec.options.begin(), rec.options.end(),
                               [&](const ReplayOption& o) { return o.level == req.Int(1) && o.name == req.Int(2); });
        std::vector<uint8_t> kept = optlen > 0 ? data : std::vector<uint8_t>{};
        if (it != rec.options.end())
            it->data = kept;
        else
            rec.options.push_back({req.Int(1), req.Int(2), kept});
        mSession.Record(number, rec);
    }
    int32_t err = (optlen < 0 || optlen > kMaxOptionLength || data.size() != size_t(std::max(optlen, 0)))
                      ? kWsaEFault
                      : SetOption(s, req.Int(1), req.Int(2), data);
    return err ? Fail(err) : ResultError(0, 0);
}

Reply SocketService::Impl::DoIoctlRequest(HostSocket& s, int32_t number, const Request& req) {
    SessionSocket rec = mSession.Get(number);
    if (rec.state == SocketState::kCreated) {
        auto it = std::find_if(rec.ioctls.begin(), rec.ioctls.end(),
                               [&](const ReplayIoctl& c) { return c.command == req.Int(1); });
        if (it != rec.ioctls.end())
            it->value = req.Word(2);
        else
            rec.ioctls.push_back({req.Int(1), req.Word(2)});
        mSession.Record(number, rec);
    }
    return DoIoctl(s, req.Word(1), req.Word(2));
}

// A poll under way when a socket was closed may still hold it (DoClose has
// woken it): the answer waits until that poll has returned, bounded so that
// a stuck I/O thread cannot hold the caller. A poll whose list was built
// after the close (closeSeq, mCloses after it) does not hold the socket and
// is not waited for: the wake-up was taken by the poll before it, and this
// one may wait for the next event.
void SocketService::Impl::AwaitPollAfterClose(uint64_t closeSeq) {
    std::unique_lock<std::mutex> polling(mPollLock);
    if (!mInPoll || mPollBuiltAt >= closeSeq) return;
    const uint64_t pass = mPolls;
    mPollDone.wait_for(polling, std::chrono::milliseconds(200), [&] { return mPolls != pass; });
}

} // namespace hostproxy
