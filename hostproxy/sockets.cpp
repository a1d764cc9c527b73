// Sockets of the host side: a table of 256 virtual socket numbers over real
// Linux sockets, every one non-blocking, and one I/O thread that finishes the
// calls of blocking sockets and watches readiness.
//
// Invariants:
//  1. Every fd is O_NONBLOCK: no syscall made here waits. A call on a
//     blocking socket that cannot finish now is parked on its socket (readers:
//     accept, recv, recvfrom; writers: send, sendto, connect) and answered by
//     the I/O thread later; on a non-blocking socket it is answered 10035.
//  2. A socket's readiness (r, w, e) is recomputed after every operation on
//     it, so StateLists never polls. Only the I/O thread notices changes the
//     peer makes. With epoll a socket joins the set once, edge-triggered for
//     every condition, and stays there until it is closed (it leaves the set
//     before its fd is closed): the kernel reports each change the peer makes
//     as it happens, with the socket's state at the I/O thread's wait, which
//     stands for the socket unless a call on another thread changed it since
//     that wait began; a ready socket does not keep the I/O thread spinning,
//     and a call never re-arms anything. Without epoll the I/O thread polls
//     for just the conditions not yet reported (plus what parked calls wait
//     for); whoever changes a socket re-arms its watch (Arm) under mLock.
//  3. An answer leaves only through Deliver, which drops answers of an older
//     generation: after DropAll nothing of the old session is answered.
//  4. Readiness rules: a listener is readable when a connection waits and is
//     never writable; an unconnected stream socket is neither; a connect in
//     progress is neither until it ends, a failed connect is an exception; a
//     connected stream is readable on data, end of stream or error, writable
//     when send has room, exceptional on urgent data; a datagram socket is
//     readable on a datagram or a pending error and writable when send has room.
//
// The request thread may answer a receive it parked itself (SpinForParked):
// after its batch it watches that socket for a short learnt spin, and
// answers under mLock exactly as the I/O thread would, through Deliver.
// Whichever of the two comes first answers; the other finds nothing parked.
//
// Locking: mRequestLock orders everything that changes the table or a
// socket's own settings (requests, the replay hooks Recreate, Update and
// Close, DropAll): one at a time, as they came. A request's own call (accept,
// recv, send and their kin, tried first) runs under it alone, outside mLock:
// the socket's fd, number and settings cannot change meanwhile, so the
// number is not reused and the fd not closed until the call has ended, and
// the I/O thread and the spin, which only move parked calls on and never
// close a socket, need not wait for it. mLock guards the table and the
// parked calls; the I/O thread's and the spin's calls on parked sockets run
// under it. Each number's readiness is also kept in an atomic (mReady),
// written under mLock and read without it by StateLists. mDeliverLock guards
// the sink and orders answers against DropAll; it is taken after mLock is
// released, never with it, and ReplySink::Complete runs under it only.
// Order: mRequestLock, then mDeliverLock or mLock.
#include "hostproxy/socketsint.h"

namespace hostproxy {

// ---- the table, the I/O thread's watch, answers --------------------------

void SocketService::Impl::Publish(int32_t n) {
    if (n < 0 || n >= int32_t(kMaxSockets)) return;
    const HostSocket* s = mSocks[size_t(n)].get();
    const uint8_t bits = s ? uint8_t((s->r ? kReadyR : 0) | (s->w ? kReadyW : 0) | (s->e ? kReadyE : 0)) : 0;
    mReady[size_t(n)].store(bits, std::memory_order_release);
    const uint32_t bit = 1u << (uint32_t(n) % 32);
    std::atomic<uint32_t>& word = mReadyAny[size_t(n) / 32];
    if (bits != 0) {
        if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_release);
    } else if (word.load(std::memory_order_relaxed) & bit) {
        word.fetch_and(~bit, std::memory_order_release);
    }
}

SocketService::Impl::Impl(Session& session, const SocketSettings& settings) : mSession(session), mSettings(settings) {
    mWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mWake < 0) Trace(0, "sockets: no wake event (errno %d): blocking calls wait for their deadline\n", errno);
    mEp = settings.epoll ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (mEp < 0 && settings.epoll)
        Trace(0, "sockets: no epoll set (errno %d): the I/O thread polls every socket\n", errno);
    if (mEp >= 0 && mWake >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (epoll_ctl(mEp, EPOLL_CTL_ADD, mWake, &ev) != 0) {
            Trace(0, "sockets: the wake event cannot be watched (errno %d): the I/O thread polls\n", errno);
            close(mEp);
            mEp = -1;
        }
    }
    mThread = std::thread([this] {
        prctl(PR_SET_NAME, "hpIo");
        IoLoop();
    });
}

SocketService::Impl::~Impl() {
    mStop.store(true);
    Wake();
    mThread.join();
    std::lock_guard<std::mutex> hold(mLock);
    for (auto& s : mSocks)
        if (s) CloseFd(*s);
    if (mWake >= 0) close(mWake);
    if (mEp >= 0) close(mEp);
}

uint32_t SocketService::Impl::EpollEvents(short ev) {
    uint32_t e = 0;
    if (ev & POLLIN) e |= EPOLLIN;
    if (ev & POLLOUT) e |= EPOLLOUT;
    if (ev & POLLPRI) e |= EPOLLPRI;
    if (ev & POLLRDHUP) e |= EPOLLRDHUP;
    return e;
}

void SocketService::Impl::Arm(HostSocket& s) {
    if (mEp >= 0) {
        if (s.armed != 0 || s.fd < 0 || Interest(s) == 0) return;
        epoll_event ev{};
        ev.events = EpollEvents(kLookEvents) | EPOLLET;
        ev.data.u64 = Tag(s);
        if (epoll_ctl(mEp, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
            Trace(0, "sockets: socket %d cannot be watched (errno %d)\n", s.number, errno);
            return; // tried again at its next change
        }
        s.armed = kLookEvents;
        // Arm follows the socket's last change and the look after it:
        // whatever this registration reports is the kernel's look after
        // both, so it stands (until the socket's next look).
        s.lookedAt = 0;
        return;
    }
    short want = (s.fd < 0 || s.quiet) ? 0 : Interest(s);
    if (want == s.armed) return;
    if (want != 0) mArmed.Add(s.number);
    Wake();
    s.armed = want;
}

void SocketService::Impl::Wake() {
    if (mWake < 0) return;
    uint64_t one = 1;
    ssize_t n = write(mWake, &one, sizeof one);
    (void)n; // a full counter still wakes the poll
}

void SocketService::Impl::Deliver(std::vector<Done>& done, bool changed) {
    if (done.empty() && !changed) return;
    std::lock_guard<std::mutex> hold(mDeliverLock);
    if (mSink) {
        mSink->Hold();
        for (Done& d : done)
            if (d.gen == mGen.load()) mSink->Complete(d.type, d.id, std::move(d.reply));
        if (changed) mSink->NotifyStateChange();
        mSink->Flush();
    }
    done.clear();
}

HostSocket* SocketService::Impl::Find(int32_t number) {
    if (number < 0 || number >= int32_t(kMaxSockets)) return nullptr;
    return mSocks[size_t(number)].get();
}

int32_t SocketService::Impl::LowestFree() const {
    for (int32_t n = 0; n < int32_t(kMaxSockets); ++n)
        if (!mSocks[size_t(n)]) return n;
    return -1;
}

void SocketService::Impl::CloseFd(HostSocket& s) {
    if (s.fd < 0) return;
    // Out of the epoll set first: once this returns the I/O thread holds
    // no reference to the socket (epoll_ctl waits for a delivery of its
    // events under way), so the close below frees it, and its port, at
    // once.
    if (s.armed != 0 && mEp >= 0) epoll_ctl(mEp, EPOLL_CTL_DEL, s.fd, nullptr);
    s.armed = 0;
    // Shut down first: the peer learns at once, and nothing else still
    // holding the descriptor can go on using the connection. Nothing
    // else holds it once it has left the epoll set, so where the engine
    // has already shut the sending half (a graceful close: the peer has
    // its end of the stream) there is nothing left for the shutdown to
    // do; the poll fallback's wait may still hold the descriptor.
    if (!(s.shutSend && mEp >= 0)) shutdown(s.fd, SHUT_RDWR);
    close(s.fd);
    s.fd = -1;
}

void SocketService::Impl::FinishConnect(HostSocket& s, std::vector<Done>& done) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    s.phase = err == 0 ? Phase::kConnected : Phase::kFailed;
    s.connectError = err;
    for (auto it = s.writers.begin(); it != s.writers.end();) {
        if (it->kind != OpKind::kConnect) {
            ++it;
            continue;
        }
        done.push_back({it->gen, it->type, it->id, err == 0 ? ResultError(0, 0) : Fail(WsaFromErrno(err))});
        if (err != 0) s.connectError = 0; // reported to the caller
        it = s.writers.erase(it);
    }
}

bool SocketService::Impl::Refresh(HostSocket& s, std::vector<Done>& done, short* seen) {
    short rev = 0;
    if (s.fd >= 0) {
        pollfd p{s.fd, kLookEvents, 0};
        if (poll(&p, 1, 0) < 0) p.revents = 0;
        rev = p.revents;
    }
    if (seen) *seen = rev;
    s.lookedAt = mWaitSeq;
    return Apply(s, rev, done);
}

short SocketService::Impl::PollEvents(uint32_t e) {
    short ev = 0;
    if (e & EPOLLIN) ev |= POLLIN;
    if (e & EPOLLOUT) ev |= POLLOUT;
    if (e & EPOLLPRI) ev |= POLLPRI;
    if (e & EPOLLRDHUP) ev |= POLLRDHUP;
    if (e & EPOLLERR) ev |= POLLERR;
    if (e & EPOLLHUP) ev |= POLLHUP;
    return ev;
}

bool SocketService::Impl::Apply(HostSocket& s, short rev, std::vector<Done>& done) {
    bool r = false, w = false, e = false;
    if (s.fd >= 0) {
        if (s.phase == Phase::kConnecting && (rev & (POLLOUT | POLLERR | POLLHUP))) FinishConnect(s, done);
        switch (s.phase) {
        case Phase::kIdle:
        case Phase::kConnecting:
            break;
        case Phase::kListening:
            r = rev & POLLIN;
            break;
        case Phase::kConnected:
            r = rev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP);
            w = rev & POLLOUT;
            e = rev & POLLPRI;
            break;
        case Phase::kFailed:
            e = true;
            break;
        case Phase::kDatagram:
            r = rev & (POLLIN | POLLERR);
            w = rev & POLLOUT;
            break;
        }
    }
    bool changed = r != s.r || w != s.w || e != s.e;
    s.r = r;
    s.w = w;
    s.e = e;
    // A socket not (yet) in the table is published as it joins it.
    if (changed && s.number >= 0 && s.number < int32_t(kMaxSockets) && mSocks[size_t(s.number)].get() == &s)
        Publish(s.number);
    return changed;
}

short SocketService::Impl::Interest(const HostSocket& s) {
    short ev = 0;
    switch (s.phase) {
    case Phase::kIdle:
    case Phase::kFailed:
        break;
    case Phase::kListening:
        if (!s.r) ev |= POLLIN;
        break;
    case Phase::kConnecting:
        ev |= POLLOUT;
        break;
    case Phase::kConnected:
        if (!s.r) ev |= POLLIN | POLLRDHUP;
        if (!s.w) ev |= POLLOUT;
        if (!s.e) ev |= POLLPRI;
        break;
    case Phase::kDatagram:
        if (!s.r) ev |= POLLIN;
        if (!s.w) ev |= POLLOUT;
        break;
    }
    for (const Parked& p : s.readers)
        ev |= (p.flags & kWsaMsgOob) ? POLLPRI : POLLIN;
    if (!s.writers.empty()) ev |= POLLOUT;
    return ev;
}

// ---- replay --------------------------------------------------------------

bool SocketService::Impl::RecordFromReplay(const ReplaySocket& r, HostSocket& s, bool fresh) {
    bool ok = true;
    for (const ReplayOption& o : r.options)
        if (SetOption(s, o.level, o.name, o.data) != 0)
            Trace(1, "replay: socket %d option %d/%d not restored\n", r.number, o.level, o.name);
    for (const ReplayIoctl& c : r.ioctls) {
        uint32_t v = c.value;
        ApplyIoctl(s, uint32_t(c.command), v);
    }
    if (r.bound && (fresh || !s.bound)) {
        std::vector<uint8_t> addr(r.address, r.address + kAddrLen);
        sockaddr_in in{};
        int32_t error = 0;
        if (!TranslateTarget(addr, kAddrLen, in, error, true)) {
            Trace(0, "replay: socket %d cannot be bound again (WinSock error %d)\n", r.number, error);
            ok = false;
            s.replayError = error;
        } else if (BindAsTheEngineDid(s, in) != 0) {
            const int err = errno;
            Trace(0, "replay: socket %d cannot be bound again (errno %d)\n", r.number, err);
            ok = false;
            s.replayError = WsaFromErrno(err);
        } else {
            s.bound = true;
        }
    }
    if (ok && r.listening && s.phase != Phase::kListening) {
        if (listen(s.fd, LinuxBacklog(r.backlog)) != 0) {
            const int err = errno;
            Trace(0, "replay: socket %d cannot listen again (errno %d)\n", r.number, err);
            ok = false;
            s.replayError = WsaFromErrno(err);
        } else if (s.type == kWsaSockStream) {
            s.phase = Phase::kListening;
        }
    }
    if (!ok) {
        if (s.replayError == 0) s.replayError = kWsaEInval; // cannot happen: every failure above sets it
        s.phase = Phase::kFailed;
    }
    return ok;
}

// ---- SocketService ---------------------------------------------------------

SocketService::SocketService(Session& session, const SocketSettings& settings)
    : mImpl(std::make_unique<Impl>(session, settings)) {}

SocketService::~SocketService() = default;

void SocketService::SetSink(ReplySink* sink) {
    std::lock_guard<std::mutex> hold(mImpl->mDeliverLock);
    mImpl->mSink = sink;
}

bool SocketService::Serves(uint32_t type) {
    switch (type) {
    case kReqAccept:
    case kReqBind:
    case kReqCloseSocket:
    case kReqConnect:
    case kReqGetSockName:
    case kReqGetSockOpt:
    case kReqIoctlSocket:
    case kReqListen:
    case kReqRecv:
    case kReqRecvFrom:
    case kReqSend:
    case kReqSendTo:
    case kReqSetSockOpt:
    case kReqShutdown:
    case kReqSocket:
    case kReqGetPeerName:
        return true;
    default:
        return false;
    }
}

void SocketService::SetUdpFaults(const std::vector<UdpFault>& faults) {
    std::lock_guard<std::mutex> hold(mImpl->mFaultLock);
    mImpl->mFaults.clear();
    for (const UdpFault& f : faults) {
        Impl::FaultState st;
        st.fault = f;
        st.random = f.seed;
        mImpl->mFaults.push_back(st);
    }
}

uint64_t SocketService::UdpFaultSeen() const {
    return mImpl->mFaultSeen.load();
}

bool SocketService::Handle(const Request& req, Reply& reply) {
    std::lock_guard<std::mutex> order(mImpl->mRequestLock);
    return mImpl->Handle(req, reply);
}

void SocketService::StateLists(std::vector<int32_t>& readable, std::vector<int32_t>& writable,
                               std::vector<int32_t>& exception) {
    readable.clear();
    writable.clear();
    exception.clear();
    // Without mLock (see mReady): each number as it stands at its look.
    for (size_t w = 0; w < Impl::kReadyWords; ++w) {
        for (uint32_t any = mImpl->mReadyAny[w].load(std::memory_order_acquire); any != 0; any &= any - 1) {
            const int32_t n = int32_t(w * 32 + size_t(__builtin_ctz(any)));
            const uint8_t bits = mImpl->mReady[size_t(n)].load(std::memory_order_acquire);
            if (bits == 0) continue;
            if (bits & Impl::kReadyR) readable.push_back(n);
            if (bits & Impl::kReadyW) writable.push_back(n);
            if (bits & Impl::kReadyE) exception.push_back(n);
        }
    }
}

bool SocketService::Recreate(const ReplaySocket& record) {
    std::lock_guard<std::mutex> order(mImpl->mRequestLock);
    std::vector<Done> done;
    bool ok = false;
    {
        std::lock_guard<std::mutex> hold(mImpl->mLock);
        if (record.number < 0 || record.number >= int32_t(kMaxSockets)) return false;
        if (HostSocket* old = mImpl->Find(record.number)) {
            Impl::AnswerParked(*old, kWsaEIntr, done);
            mImpl->CloseFd(*old);
            mImpl->mSocks[size_t(record.number)].reset();
            mImpl->Publish(record.number);
        }
        int32_t error = 0;
        std::unique_ptr<HostSocket> s = mImpl->NewSocket(record.family, record.type, record.protocol, error);
        if (s) {
            s->number = record.number;
            // A failed bind or listen keeps the socket, failed (see
            // replayError): the number stays the engine's, in the session
            // too, until the engine closes it.
            mImpl->RecordFromReplay(record, *s, true);
            mImpl->Refresh(*s, done);
            mImpl->Arm(*s);
            mImpl->mSocks[size_t(record.number)] = std::move(s);
            mImpl->Publish(record.number);
            ok = true;
        } else {
            // The others are made all the same; the engine's calls on this
            // number answer that it is no socket.
            Trace(0, "replay: socket %d cannot be made again (WinSock error %d)\n", record.number, error);
        }
        if (mImpl->mEp < 0) mImpl->Wake(); // the poll may hold the old one
    }
    mImpl->Deliver(done);
    return ok;
}

bool SocketService::Update(const ReplaySocket& record) {
    std::lock_guard<std::mutex> order(mImpl->mRequestLock);
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    HostSocket* s = mImpl->Find(record.number);
    if (!s) return false;
    // As in Recreate, a failed bind or listen leaves the socket failed, not
    // unbound: kept.
    mImpl->RecordFromReplay(record, *s, false);
    std::vector<Done> none;
    mImpl->Refresh(*s, none);
    mImpl->Arm(*s);
    return true;
}

void SocketService::Close(int32_t number) {
    std::lock_guard<std::mutex> order(mImpl->mRequestLock);
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> hold(mImpl->mLock);
        HostSocket* s = mImpl->Find(number);
        if (!s) return;
        Impl::AnswerParked(*s, kWsaEIntr, done);
        mImpl->CloseFd(*s);
        mImpl->mSocks[size_t(number)].reset();
        mImpl->Publish(number);
        if (mImpl->mEp < 0) mImpl->Wake();
    }
    mImpl->Deliver(done);
}

void SocketService::DropAll() {
    // Under the delivery lock: an answer being delivered finishes first, none
    // of the old generation starts afterwards (invariant 3). A request's
    // call finishes before its socket is closed.
    std::lock_guard<std::mutex> order(mImpl->mRequestLock);
    std::lock_guard<std::mutex> deliver(mImpl->mDeliverLock);
    ++mImpl->mGen;
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    for (auto& s : mImpl->mSocks)
        if (s) {
            mImpl->CloseFd(*s);
            s.reset();
        }
    for (auto& ready : mImpl->mReady)
        ready.store(0, std::memory_order_release);
    for (auto& any : mImpl->mReadyAny)
        any.store(0, std::memory_order_release);
    if (mImpl->mEp < 0) mImpl->Wake();
}

int32_t SocketService::OpenCount() const {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    int32_t n = 0;
    for (auto& s : mImpl->mSocks)
        n += s ? 1 : 0;
    return n;
}

void SocketService::SpinForParked(const std::function<bool()>& nextBatch) {
    mImpl->SpinForParked(nextBatch);
}

uint64_t SocketService::SpinAnswered() const {
    return mImpl->mSpinAnswered.load();
}

int32_t SocketService::ParkedCount() const {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    int32_t n = 0;
    for (auto& s : mImpl->mSocks)
        if (s) n += int32_t(s->readers.size() + s->writers.size());
    return n;
}

} // namespace hostproxy
