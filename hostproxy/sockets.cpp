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
#include "hostproxy/sockets.h"

#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/prctl.h>
#include <thread>

#include "hostproxy/errmap.h"
#include "hostproxy/trace.h"
#include "qxdoorbell.h"

namespace hostproxy {

namespace {

using Clock = std::chrono::steady_clock;

// The Linux backlog of a listener. The engine asks for the backlog of the
// controller's stack (the NC layer's 5), whose listener turns a newcomer
// beyond it away with a refused SYN that the newcomer sends again. Linux,
// with SYN cookies on, instead completes such handshakes and then drops the
// newcomer's ACK while the accept queue is full: the newcomer believes it is
// connected and waits for an answer that may never come (or comes only when
// its own retransmissions, backing off, get through). A crowd of newcomers
// must instead wait in the queue until the engine takes them, in order.
int LinuxBacklog(int32_t requested) {
    return requested > SOMAXCONN ? int(requested) : SOMAXCONN;
}

// A stream receive reads at most this much at once (a stream may return
// less than asked); a datagram never exceeds 65535 bytes.
constexpr int32_t kMaxStreamRead = 256 * 1024;
constexpr int32_t kMaxDatagram = 65536;
constexpr int32_t kMaxOptionLength = 4096;
constexpr int32_t kAddrLen = 16;
// A send flag of the engine's own (beside WinSock's): the send completes
// whole, or fails, even on a non-blocking socket; it waits behind the
// socket's earlier sends as a blocking one does. The engine's rtproxysock.h
// carries the same value.
constexpr int32_t kQXSendWhole = 0x40000000;

enum class Phase : uint8_t { kIdle, kListening, kConnecting, kConnected, kFailed, kDatagram };

enum class OpKind : uint8_t { kAccept, kRecv, kRecvFrom, kSend, kSendTo, kConnect };

struct Parked {
    uint32_t type = 0, id = 0;
    uint64_t gen = 0;
    OpKind kind = OpKind::kRecv;
    int32_t len = 0, flags = 0, fromAsked = 0;
    std::vector<uint8_t> data;
    // A send's bytes while it is first tried: the request's own (data stays
    // empty); copied into data only when the call has to wait.
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    size_t sent = 0;
    // A send that completes whole (or fails) even on a non-blocking socket.
    bool whole = false;
    bool hasTo = false;
    sockaddr_in to{};
    // A broadcast's further destinations, sent after the first succeeded.
    std::vector<in_addr_t> copies;
    bool hasDeadline = false;
    Clock::time_point deadline;

    const uint8_t* Data() const { return bytes ? bytes : data.data(); }
    size_t Size() const { return bytes ? length : data.size(); }
    // Before the call outlives its request: its bytes become its own.
    void Keep() {
        if (!bytes) return;
        data.assign(bytes, bytes + length);
        bytes = nullptr;
        length = 0;
    }
};

// The calls parked on a socket, oldest first. Most sockets never park one
// and the others seldom more than one or two: a vector, which unlike a
// deque allocates nothing for a socket that parks none.
class ParkedQueue {
public:
    using iterator = std::vector<Parked>::iterator;
    using const_iterator = std::vector<Parked>::const_iterator;
    iterator begin() { return mCalls.begin(); }
    iterator end() { return mCalls.end(); }
    const_iterator begin() const { return mCalls.begin(); }
    const_iterator end() const { return mCalls.end(); }
    bool empty() const { return mCalls.empty(); }
    size_t size() const { return mCalls.size(); }
    Parked& front() { return mCalls.front(); }
    void push_back(Parked&& p) { mCalls.push_back(std::move(p)); }
    void pop_front() { mCalls.erase(mCalls.begin()); }
    iterator erase(iterator it) { return mCalls.erase(it); }
    void clear() { mCalls.clear(); }

private:
    std::vector<Parked> mCalls;
};

struct HostSocket {
    int fd = -1;
    uint64_t serial = 0;
    int32_t type = kWsaSockStream;
    int32_t protocol = 0;
    Phase phase = Phase::kIdle;
    bool nonblocking = false;
    bool bound = false;
    bool shutSend = false;
    uint32_t rcvTimeoutMs = 0, sndTimeoutMs = 0;
    uint16_t lingerOn = 0, lingerTime = 0;
    int connectError = 0;
    // The WinSock error of a bind or listen the engine's replay asked for
    // and that failed (0: none). Such a socket stays, in the failed phase
    // (exceptional), so that its number is not handed out again while the
    // engine holds it, and every call on it but closesocket fails with this
    // error: it must not go on from an address the host chose instead.
    int32_t replayError = 0;
    bool r = false, w = false, e = false;
    bool quiet = false;
    // Its number in the table, and what the I/O thread watches on it (poll
    // bits; 0: not watched). Arm keeps the latter equal to Interest.
    int32_t number = -1;
    short armed = 0;
    // The I/O thread's wait (Impl::mWaitSeq) under way or last begun when
    // r, w, e were last looked at with poll (Refresh): what an epoll wait
    // begun after it reports is no older than that look.
    uint64_t lookedAt = 0;
    ParkedQueue readers, writers;
};

struct Done {
    uint64_t gen;
    uint32_t type, id;
    Reply reply;
};

// A set of socket numbers, walked in order of number.
class NumberSet {
public:
    void Add(int32_t n) {
        if (n >= 0 && n < int32_t(kMaxSockets)) mWords[size_t(n) / 32] |= 1u << (uint32_t(n) % 32);
    }
    void Remove(int32_t n) {
        if (n >= 0 && n < int32_t(kMaxSockets)) mWords[size_t(n) / 32] &= ~(1u << (uint32_t(n) % 32));
    }
    // Calls f(n) for every member; f may remove n.
    template <typename F> void ForEach(F f) const {
        for (size_t w = 0; w < mWords.size(); ++w)
            for (uint32_t bits = mWords[w]; bits != 0; bits &= bits - 1)
                f(int32_t(w * 32 + uint32_t(__builtin_ctz(bits))));
    }

private:
    std::array<uint32_t, kMaxSockets / 32> mWords{};
};

// The receives and sends the request thread parked since its last look,
// that its spin watches (SpinForParked): for POLLIN, POLLOUT or both.
struct Watch {
    int32_t number;
    uint64_t serial;
    int fd;
    short events;
};
constexpr size_t kMaxSpinWatch = 8;

bool IsReader(OpKind k) {
    return k == OpKind::kAccept || k == OpKind::kRecv || k == OpKind::kRecvFrom;
}

uint32_t LE32(const std::vector<uint8_t>& b, size_t at = 0) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < b.size(); ++i)
        v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

Reply ResultError(int32_t result, int32_t error) {
    Reply r;
    r.Word(uint32_t(result)).Word(uint32_t(error));
    return r;
}

Reply Fail(int32_t error) {
    return ResultError(-1, error);
}

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace

struct SocketService::Impl {
    Session& mSession;
    SocketSettings mSettings;
    std::mutex mRequestLock;
    mutable std::mutex mLock;
    std::array<std::unique_ptr<HostSocket>, kMaxSockets> mSocks;
    // Each number's readiness as StateLists reports it (kReadyR, kReadyW,
    // kReadyE; 0 for a free number), written under mLock whenever a socket's
    // r, w, e or its slot change (Publish), read without it: the reply
    // batches' state lists need not wait for a call that holds mLock across
    // its system call.
    std::array<std::atomic<uint8_t>, kMaxSockets> mReady{};
    static constexpr uint8_t kReadyR = 1, kReadyW = 2, kReadyE = 4;
    // Bit n % 32 of word n / 32 set while mReady[n] is not 0, written with
    // it: StateLists, run for every reply batch, looks only at the numbers
    // with some readiness. Set after mReady[n] becomes non-zero and cleared
    // after it becomes 0, so that a number found here is never ready with
    // its bit clear for longer than a look at mReady itself would miss it.
    static constexpr size_t kReadyWords = (kMaxSockets + 31) / 32;
    std::array<std::atomic<uint32_t>, kReadyWords> mReadyAny{};

    // Under mLock, after number n's socket or its readiness changed.
    void Publish(int32_t n) {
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
    // Where a receive lands before its bytes are copied into the reply
    // (under mLock): made once, never cleared, so that a receive asking for
    // much and getting little costs what it got.
    std::unique_ptr<uint8_t[]> mRecvBuf{new uint8_t[size_t(std::max(kMaxStreamRead, kMaxDatagram))]};
    // The same for a request's first try, outside mLock (under mRequestLock).
    std::unique_ptr<uint8_t[]> mCallBuf{new uint8_t[size_t(std::max(kMaxStreamRead, kMaxDatagram))]};
    uint64_t mSerial = 0;
    std::atomic<uint64_t> mGen{1};
    std::mutex mDeliverLock;
    ReplySink* mSink = nullptr;
    int mWake = -1;
    // The I/O thread's epoll set: the wake event and every socket with
    // something to watch. A call on the request thread changes what its
    // socket is watched for there (Arm) without waking the I/O thread.
    // Without it (epoll refused) the I/O thread polls the armed sockets,
    // woken by every change, as before.
    int mEp = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    // Counts the I/O thread's epoll waits (under mLock): the number of the
    // wait under way, or of the last one.
    uint64_t mWaitSeq = 0;
    // Without epoll only: whether the I/O thread's poll may hold descriptors
    // that a close let go (set under mLock as it builds its list), and its
    // count of polls.
    // Linux frees a socket, and its port, only when the last poll holding it
    // returns: a closesocket answered before that would let an immediate
    // bind of the same port fail, which WinSock never does.
    // A close waits only for a poll whose list was built before it: one built
    // after it (the I/O thread builds its list under mLock, as DoClose runs)
    // cannot hold the closed descriptor, and such a poll may wait for ever
    // for the next event. mCloses counts the closes (guarded by mLock);
    // mPollBuiltAt is its value when the list of the poll under way was built.
    bool mInPoll = false;
    uint64_t mPolls = 0;
    uint64_t mCloses = 0;
    uint64_t mPollBuiltAt = 0;
    std::mutex mPollLock;
    std::condition_variable mPollDone;
    // The tests' UDP fault hooks with their state; guarded by mFaultLock,
    // which is taken last and held only around one send.
    struct FaultState {
        UdpFault fault;
        uint32_t sent = 0;
        uint32_t random = 1;
        bool holding = false;
        std::vector<uint8_t> held;
        sockaddr_in heldTo{};
    };
    std::mutex mFaultLock;
    std::vector<FaultState> mFaults;
    std::atomic<uint64_t> mFaultSeen{0};
    // The sockets the I/O thread's pass looks at (under mLock): those that
    // may hold a parked call with a deadline and, without epoll, those that
    // may be armed. Numbers join as that starts (Park, Arm) and leave when
    // the pass finds them without it, so a pass costs what is parked or
    // watched, not the table's size.
    NumberSet mTimed, mArmed;
    // Receives parked by the request thread since its last SpinForParked
    // (under mLock), the copy its spin works on (that thread's only), and
    // what its spins answered.
    std::vector<Watch> mFresh;
    std::vector<Watch> mWatching;
    std::atomic<uint64_t> mSpinAnswered{0};

    Impl(Session& session, const SocketSettings& settings) : mSession(session), mSettings(settings) {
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

    ~Impl() {
        mStop.store(true);
        Wake();
        mThread.join();
        std::lock_guard<std::mutex> hold(mLock);
        for (auto& s : mSocks)
            if (s) CloseFd(*s);
        if (mWake >= 0) close(mWake);
        if (mEp >= 0) close(mEp);
    }

    // The epoll datum of the wake event; a socket's is its number and the
    // low half of its serial.
    static constexpr uint64_t kWakeTag = ~uint64_t(0);
    static uint64_t Tag(const HostSocket& s) { return uint64_t(uint32_t(s.serial)) << 32 | uint32_t(s.number); }

    static uint32_t EpollEvents(short ev) {
        uint32_t e = 0;
        if (ev & POLLIN) e |= EPOLLIN;
        if (ev & POLLOUT) e |= EPOLLOUT;
        if (ev & POLLPRI) e |= EPOLLPRI;
        if (ev & POLLRDHUP) e |= EPOLLRDHUP;
        return e;
    }

    // Every condition a look (Refresh) asks about.
    static constexpr short kLookEvents = POLLIN | POLLOUT | POLLPRI | POLLRDHUP;

    // Makes what the I/O thread watches on s follow Interest: call under
    // mLock after anything Interest looks at changed.
    // With epoll a socket joins the set once, as it first has something to
    // watch, for every condition and edge-triggered, and stays until it is
    // closed: the kernel reports each arrival, departure of sent bytes,
    // connection, hang-up or error as it happens, whether the socket was
    // already reported ready or not, and what the socket's own calls change
    // is looked at after them (Refresh). So a change of interest costs no
    // system call, and a condition that lasts (a hang-up) is reported once,
    // not at every wait.
    // The poll fallback waits for just the conditions not yet reported, as
    // Interest says (nothing while quiet), and is woken to rebuild its list.
    void Arm(HostSocket& s) {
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

    void Wake() {
        if (mWake < 0) return;
        uint64_t one = 1;
        ssize_t n = write(mWake, &one, sizeof one);
        (void)n; // a full counter still wakes the poll
    }

    // Hands the answers over and, when changed, reports a readiness change;
    // both go out from this thread when the reply ring is free (ReplySink's
    // Hold and Flush), else the writer thread is woken.
    void Deliver(std::vector<Done>& done, bool changed = false) {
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

    HostSocket* Find(int32_t number) {
        if (number < 0 || number >= int32_t(kMaxSockets)) return nullptr;
        return mSocks[size_t(number)].get();
    }

    int32_t LowestFree() const {
        for (int32_t n = 0; n < int32_t(kMaxSockets); ++n)
            if (!mSocks[size_t(n)]) return n;
        return -1;
    }

    void CloseFd(HostSocket& s) {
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

    // ---- readiness (invariant 4) ------------------------------------------

    // Ends a connect in progress once the kernel has decided it.
    void FinishConnect(HostSocket& s, std::vector<Done>& done) {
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

    // Recomputes r, w, e with a look (poll) at s; true when they changed.
    // *seen (when given): what the look reported.
    bool Refresh(HostSocket& s, std::vector<Done>& done, short* seen = nullptr) {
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

    // The poll bits of what an epoll wait reported.
    static short PollEvents(uint32_t e) {
        short ev = 0;
        if (e & EPOLLIN) ev |= POLLIN;
        if (e & EPOLLOUT) ev |= POLLOUT;
        if (e & EPOLLPRI) ev |= POLLPRI;
        if (e & EPOLLRDHUP) ev |= POLLRDHUP;
        if (e & EPOLLERR) ev |= POLLERR;
        if (e & EPOLLHUP) ev |= POLLHUP;
        return ev;
    }

    // Recomputes r, w, e from what a look at s reported (rev); true when
    // they changed.
    bool Apply(HostSocket& s, short rev, std::vector<Done>& done) {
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

    // Whether a look that reported seen (Refresh) reported something a poll
    // for events would: one of them, or a hang-up or error, which are
    // reported whether asked for or not.
    static bool Reports(short seen, short events) { return (seen & (events | POLLHUP | POLLERR | POLLNVAL)) != 0; }

    // What the I/O thread waits for on s (invariant 2).
    static short Interest(const HostSocket& s) {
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

    // ---- one attempt of a call (never waits) --------------------------------

    enum class Outcome { kDone, kWouldBlock };

    static int LinuxFlags(int32_t flags) {
        int f = 0;
        if (flags & kWsaMsgOob) f |= MSG_OOB;
        if (flags & kWsaMsgPeek) f |= MSG_PEEK;
        if (flags & kWsaMsgDontRoute) f |= MSG_DONTROUTE;
        return f;
    }

    Outcome Attempt(HostSocket& s, Parked& op, Reply& reply) {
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

    // An accept's system call (no lock needed) and what it took.
    struct Accepted {
        int fd = -1;
        int err = 0;
        sockaddr_in peer{};
        socklen_t plen = sizeof(sockaddr_in);
    };
    static Accepted AcceptCall(int listenerFd) {
        Accepted a;
        a.fd = accept4(listenerFd, reinterpret_cast<sockaddr*>(&a.peer), &a.plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        a.err = a.fd < 0 ? errno : 0;
        return a;
    }

    Outcome AttemptAccept(HostSocket& s, Reply& reply) { return TakeAccepted(s, AcceptCall(s.fd), reply); }

    // The accepted connection into the table (under mLock).
    Outcome TakeAccepted(HostSocket& s, const Accepted& a, Reply& reply) {
        uint8_t addr[kAddrLen] = {};
        const int fd = a.fd;
        const sockaddr_in& peer = a.peer;
        const socklen_t plen = a.plen;
        if (fd < 0) {
            int err = a.err;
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
        std::vector<Done> none;
        // Looked at now, so that the accept's answer goes out with what the
        // new socket already has (bytes that came with the connection).
        Refresh(*ns, none);
        Arm(*ns);
        mSocks[size_t(n)] = std::move(ns);
        Publish(n);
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

    // buf: mRecvBuf under mLock, mCallBuf for a request's first try.
    Outcome AttemptRecv(HostSocket& s, Parked& op, Reply& reply, uint8_t* buf) {
        bool from = op.kind == OpKind::kRecvFrom;
        bool dgram = s.type == kWsaSockDgram;
        int32_t cap = dgram ? kMaxDatagram : kMaxStreamRead;
        size_t want = size_t(std::min(op.len, cap));
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        // MSG_TRUNC: a datagram longer than the buffer reports its real
        // length, which answers 10040 as WinSock does.
        int flags = LinuxFlags(op.flags) | (dgram ? MSG_TRUNC : 0);
        ssize_t got = recvfrom(s.fd, buf, want, flags, from ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                               from ? &plen : nullptr);
        int err = got < 0 ? errno : 0;
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Outcome::kWouldBlock;
        int32_t result = -1, error = 0;
        if (got < 0)
            error = WsaFromErrno(err);
        else if (dgram && size_t(got) > want)
            error = kWsaEMsgSize;
        else
            result = int32_t(got);
        reply.Word(uint32_t(result));
        if (result > 0) reply.Bytes(buf, size_t(result));
        if (from) {
            // Copy at most the asked address length (never more than 16).
            uint8_t addr[kAddrLen] = {};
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

    // Sends one datagram under the socket's fault hook; false when the
    // socket has none.
    bool SendWithFault(HostSocket& s, const Parked& op, int flags) {
        sockaddr_in local{};
        socklen_t llen = sizeof local;
        std::lock_guard<std::mutex> hold(mFaultLock);
        if (mFaults.empty() || getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return false;
        FaultState* f = nullptr;
        for (FaultState& st : mFaults)
            if (st.fault.port == ntohs(local.sin_port)) f = &st;
        if (f == nullptr) return false;
        sockaddr_in to{};
        if (op.hasTo) {
            to = op.to;
        } else {
            socklen_t plen = sizeof to;
            getpeername(s.fd, reinterpret_cast<sockaddr*>(&to), &plen);
        }
        uint32_t n = f->sent++;
        ++mFaultSeen;
        bool drop = false;
        if (!f->fault.dropPattern.empty()) {
            drop = f->fault.dropPattern[n % f->fault.dropPattern.size()];
        } else if (f->fault.dropPerMille > 0) {
            f->random = f->random * 1103515245u + 12345u; // the seed's own sequence
            drop = (f->random >> 16) % 1000u < f->fault.dropPerMille;
        }
        if (drop) return true;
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

    Outcome AttemptSend(HostSocket& s, Parked& op, Reply& reply) {
        bool dgram = s.type == kWsaSockDgram;
        const sockaddr* to = (op.hasTo && dgram) ? reinterpret_cast<const sockaddr*>(&op.to) : nullptr;
        socklen_t tolen = to ? sizeof op.to : 0;
        int flags = LinuxFlags(op.flags & ~kWsaMsgPeek) | MSG_NOSIGNAL;
        if (dgram && SendWithFault(s, op, flags)) {
            reply.Word(uint32_t(op.Size())).Word(0);
            return Outcome::kDone;
        }
        const uint8_t* data = op.Data();
        const size_t size = op.Size();
        while (op.sent < size || (size == 0 && op.sent == 0 && dgram)) {
            ssize_t n = sendto(s.fd, data + op.sent, size - op.sent, flags, to, tolen);
            if (n < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    // A non-blocking send answers what went; a blocking one
                    // goes on until everything went.
                    if (s.nonblocking && !op.whole && op.sent > 0) break;
                    return Outcome::kWouldBlock;
                }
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

    // ---- parking -----------------------------------------------------------

    void Park(HostSocket& s, Parked op, uint32_t timeoutMs) {
        if (timeoutMs > 0) {
            op.hasDeadline = true;
            op.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        op.gen = mGen.load();
        bool deadline = op.hasDeadline;
        if (deadline) mTimed.Add(s.number);
        (IsReader(op.kind) ? s.readers : s.writers).push_back(std::move(op));
        s.quiet = false;
        // What to watch follows through Arm; only a deadline changes the
        // I/O thread's time-out, which it computes before it waits.
        if (deadline) Wake();
    }

    // A request's first try of a call (hold: mLock, held on entry and on
    // return). The system call runs without mLock: under mRequestLock
    // nothing closes the socket or changes its settings meanwhile, and with
    // nothing parked in its direction neither the I/O thread nor the spin
    // makes a call of that direction on it.
    Outcome FirstTry(HostSocket& s, Parked& op, Reply& reply, std::unique_lock<std::mutex>& hold) {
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
            if (o == Outcome::kWouldBlock && !s.nonblocking && mSettings.afterFirstTry)
                mSettings.afterFirstTry(s.number);
            hold.lock();
            return o;
        }
        case OpKind::kConnect:
            break;
        }
        return Attempt(s, op, reply);
    }

    // Runs a call now; parks it (false) when a blocking socket must wait.
    bool RunOrPark(HostSocket& s, Parked op, Reply& reply, std::unique_lock<std::mutex>& hold) {
        // Calls already waiting on this socket go first.
        bool queued = IsReader(op.kind) ? !s.readers.empty() : !s.writers.empty();
        if (!queued && FirstTry(s, op, reply, hold) == Outcome::kDone) return true;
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
        auto known = std::find_if(mFresh.begin(), mFresh.end(), [&](const Watch& w) { return w.number == s.number; });
        if (events != 0 && known != mFresh.end())
            known->events |= events;
        else if (events != 0 && mFresh.size() < kMaxSpinWatch)
            mFresh.push_back({s.number, s.serial, s.fd, events});
        return false;
    }

    // Answers every call parked on s with error (closesocket: 10004).
    static void AnswerParked(HostSocket& s, int32_t error, std::vector<Done>& done) {
        for (auto* q : {&s.readers, &s.writers}) {
            for (Parked& p : *q)
                done.push_back({p.gen, p.type, p.id, FailFor(p, error)});
            q->clear();
        }
    }

    static Reply FailFor(const Parked& p, int32_t error) {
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

    // Moves the parked calls of s on as far as they go.
    // Moves the parked calls on; true when bytes of a parked send went
    // without ending it (a send that completes whole takes several turns).
    bool Progress(HostSocket& s, std::vector<Done>& done) {
        bool moved = false;
        for (auto* q : {&s.readers, &s.writers}) {
            while (!q->empty() && q->front().kind != OpKind::kConnect) {
                Reply reply;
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

    void Expire(HostSocket& s, Clock::time_point now, std::vector<Done>& done) {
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

    // ---- the I/O thread ----------------------------------------------------

    void IoLoop() {
        std::vector<epoll_event> events(kMaxSockets + 1);
        std::vector<pollfd> fds;     // without epoll
        std::vector<uint64_t> ready; // tags (Tag) of the sockets reported
        std::vector<short> reported; // with epoll: what it reported on each
        while (!mStop.load()) {
            int timeout = -1;
            bool deadlines = false;
            uint64_t wait = 0;
            fds.clear();
            ready.clear();
            reported.clear();
            if (mEp < 0 && mWake >= 0) fds.push_back({mWake, POLLIN, 0});
            {
                std::lock_guard<std::mutex> hold(mLock);
                auto now = Clock::now();
                mTimed.ForEach([&](int32_t n) {
                    HostSocket* s = mSocks[size_t(n)].get();
                    bool timed = false;
                    if (s && s->fd >= 0)
                        for (auto* q : {&s->readers, &s->writers})
                            for (const Parked& p : *q) {
                                if (!p.hasDeadline) continue;
                                auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
                                int t = int(std::clamp<int64_t>(ms, 0, 60000));
                                timeout = timeout < 0 ? t : std::min(timeout, t);
                                deadlines = timed = true;
                            }
                    if (!timed) mTimed.Remove(n);
                });
                if (mEp < 0)
                    mArmed.ForEach([&](int32_t n) {
                        HostSocket* s = mSocks[size_t(n)].get();
                        if (!s || s->fd < 0 || s->armed == 0) {
                            mArmed.Remove(n);
                            return;
                        }
                        fds.push_back({s->fd, s->armed, 0});
                        ready.push_back(Tag(*s));
                    });
                if (mEp < 0) {
                    std::lock_guard<std::mutex> polling(mPollLock);
                    mInPoll = true;
                    mPollBuiltAt = mCloses;
                } else {
                    wait = ++mWaitSeq;
                }
            }
            // Without a wake event, wait in short turns so that new sockets
            // and parked calls are picked up.
            if (mWake < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
            int rc = 0;
            if (mEp >= 0) {
                rc = epoll_wait(mEp, events.data(), int(events.size()), timeout);
                const int waitErrno = errno;
                for (int i = 0; i < rc; ++i) {
                    if (events[size_t(i)].data.u64 != kWakeTag) {
                        ready.push_back(events[size_t(i)].data.u64);
                        reported.push_back(PollEvents(events[size_t(i)].events));
                        continue;
                    }
                    uint64_t v;
                    ssize_t n = read(mWake, &v, sizeof v);
                    (void)n;
                }
                errno = waitErrno;
            } else {
                rc = poll(fds.data(), nfds_t(fds.size()), timeout);
                const int pollErrno = errno;
                {
                    std::lock_guard<std::mutex> polling(mPollLock);
                    mInPoll = false;
                    ++mPolls;
                }
                mPollDone.notify_all();
                size_t base = mWake >= 0 ? 1 : 0;
                if (mWake >= 0 && (fds[0].revents & POLLIN)) {
                    uint64_t v;
                    ssize_t n = read(mWake, &v, sizeof v);
                    (void)n;
                }
                // Keep the tags of the sockets reported only.
                size_t kept = 0;
                for (size_t i = base; rc > 0 && i < fds.size(); ++i)
                    if (fds[i].revents) ready[kept++] = ready[i - base];
                ready.resize(rc > 0 ? kept : 0);
                errno = pollErrno;
            }
            if (rc < 0 && errno != EINTR) {
                Trace(0, "sockets: %s failed (errno %d)\n", mEp >= 0 ? "epoll_wait" : "poll", errno);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (mSettings.ioLagMs > 0 && !ready.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(mSettings.ioLagMs));
            std::vector<Done> done;
            bool changed = false;
            {
                std::lock_guard<std::mutex> hold(mLock);
                auto now = Clock::now();
                for (size_t i = 0; i < ready.size(); ++i) {
                    const uint64_t tag = ready[i];
                    uint32_t n = uint32_t(tag);
                    HostSocket* s = n < kMaxSockets ? mSocks[n].get() : nullptr;
                    if (!s || uint32_t(s->serial) != uint32_t(tag >> 32)) continue; // closed meanwhile
                    const short watched = s->armed;
                    size_t doneBefore = done.size();
                    size_t parkedBefore = s->readers.size() + s->writers.size();
                    short seen = 0;
                    bool c = false;
                    // What epoll reported is the kernel's look at the socket
                    // during this wait, at every condition (Arm): it stands
                    // unless a call on another thread changed the socket
                    // since this wait began (its look after that call is as
                    // new as the wait, or newer), then a look of our own
                    // replaces the report, which may tell of bytes or a
                    // connection that call has taken.
                    if (mEp >= 0 && s->lookedAt < wait)
                        c = Apply(*s, reported[i], done);
                    else
                        c = Refresh(*s, done, &seen);
                    bool moved = Progress(*s, done);
                    bool progressed =
                        moved || done.size() != doneBefore || s->readers.size() + s->writers.size() != parkedBefore;
                    // Looked at again only when a call here changed the
                    // socket (what it took no event reports; a listener may
                    // hold more connections, a stream more bytes): otherwise
                    // the look above stands, and a condition newer than it is
                    // not lost, since the next wait reports it.
                    if (progressed) c = Refresh(*s, done) || c;
                    // Poll fallback only: a report that changed nothing is
                    // either stale (a call on the request thread took the data
                    // between the wait and this look: watching goes on, or the
                    // next data would never be seen) or a condition that lasts
                    // (an error or a hang-up, reported whether asked or not):
                    // the look above still reported what was watched. Only a
                    // lasting one stops the watching until the next call on
                    // this socket, or the loop would spin. Edge-triggered
                    // epoll reports a lasting condition once.
                    if (mEp < 0 && !c && !progressed && Reports(seen, watched)) s->quiet = true;
                    Arm(*s);
                    changed = changed || c;
                }
                if (deadlines)
                    mTimed.ForEach([&](int32_t n) {
                        if (HostSocket* s = mSocks[size_t(n)].get()) {
                            Expire(*s, now, done);
                            Arm(*s);
                        }
                    });
            }
            Deliver(done, changed);
        }
    }

    // ---- the request thread's spin (SpinForParked) ---------------------------

    // Moves the calls parked on the watched socket w on (as the I/O
    // thread's pass would) when it is still the socket watched; true when
    // none of the kinds watched is left parked on it.
    bool AnswerWatched(const Watch& w, std::vector<Done>& done, bool& changed) {
        HostSocket* s = Find(w.number);
        if (!s || s->serial != w.serial || s->fd < 0) return true;
        const size_t parked = s->readers.size() + s->writers.size();
        const size_t doneBefore = done.size();
        bool c = Refresh(*s, done);
        const bool moved = Progress(*s, done);
        // Looked at again only when a call here changed the socket (as the
        // I/O thread's pass does).
        if (moved || done.size() != doneBefore || s->readers.size() + s->writers.size() != parked)
            c = Refresh(*s, done) || c;
        Arm(*s);
        changed = changed || c;
        mSpinAnswered += parked - (s->readers.size() + s->writers.size());
        return ((w.events & POLLIN) == 0 || s->readers.empty()) && ((w.events & POLLOUT) == 0 || s->writers.empty());
    }

    void SpinForParked(const std::function<bool()>& nextBatch) {
        mWatching.clear();
        {
            std::lock_guard<std::mutex> hold(mLock);
            mWatching.swap(mFresh);
        }
        if (mWatching.empty() || !qxdoorbell::SpinPossible()) return;
        // One learnt wait site of this thread for all its receives.
        qxdoorbell::SpinSite& site = qxdoorbell::SiteFor(&mWatching);
        const uint64_t budget = qxdoorbell::SpinBudget(site, false);
        if (budget == 0) return;
        std::array<pollfd, kMaxSpinWatch> fds{};
        const size_t n = mWatching.size();
        for (size_t i = 0; i < n; ++i)
            fds[i] = {mWatching[i].fd, mWatching[i].events, 0};
        const uint64_t start = qxdoorbell::NowNs();
        uint64_t nextYield = kQxDoorbellSpinYieldNs;
        size_t left = n;
        for (uint32_t turn = 1;; ++turn) {
            // The next batch goes first; a spin cut short teaches nothing.
            if (nextBatch()) return;
            // A descriptor closed meanwhile (or taken again) only makes poll
            // report it: AnswerWatched checks the socket under mLock.
            int rc = poll(fds.data(), nfds_t(n), 0);
            // Now and then also whether the I/O thread answered them.
            if (rc > 0 || turn % 16 == 0) {
                std::vector<Done> done;
                bool changed = false;
                {
                    std::lock_guard<std::mutex> hold(mLock);
                    for (size_t i = 0; i < n; ++i)
                        if (fds[i].fd >= 0 && (fds[i].revents != 0 || rc <= 0) &&
                            AnswerWatched(mWatching[i], done, changed)) {
                            fds[i].fd = -1; // poll skips it
                            --left;
                        }
                }
                Deliver(done, changed);
            }
            const uint64_t spun = qxdoorbell::NowNs() - start;
            if (left == 0) {
                qxdoorbell::LearnCaught(site, spun);
                QxTrace(kQxTraceSpinCaught, uint32_t(spun));
                return;
            }
            if (spun >= budget) {
                // Longer than the spin: the I/O thread answers it.
                qxdoorbell::LearnSlept(site, qxdoorbell::kSleptCapNs);
                return;
            }
            // Now and then the processor goes to whoever waits for it here.
            if (spun >= nextYield) {
                sched_yield();
                nextYield = spun + kQxDoorbellSpinYieldNs;
            }
        }
    }

    // ---- requests ----------------------------------------------------------

    bool Handle(const Request& req, Reply& reply);
    Reply DoSocket(int32_t af, int32_t type, int32_t protocol);
    // The reply of a call on a socket that cannot serve it: result -1 and
    // error, in the reply's layout for req's type.
    static Reply FailCall(const Request& req, int32_t error);
    Reply DoBind(HostSocket& s, int32_t number, const std::vector<uint8_t>& addr16, int32_t namelen);
    Reply DoClose(int32_t number, std::vector<Done>& done);
    void AwaitPollAfterClose(uint64_t closeSeq);
    bool DoConnect(HostSocket& s, const Request& req, Reply& reply);
    Reply DoName(HostSocket& s, int32_t asked, bool peer);
    Reply DoGetOpt(HostSocket& s, int32_t level, int32_t name, int32_t optlen);
    int32_t SetOption(HostSocket& s, int32_t level, int32_t name, const std::vector<uint8_t>& data);
    Reply DoIoctl(HostSocket& s, uint32_t cmd, uint32_t value);
    int32_t ApplyIoctl(HostSocket& s, uint32_t cmd, uint32_t& value);
    bool TranslateTarget(const std::vector<uint8_t>& addr16, int32_t namelen, sockaddr_in& out, int32_t& error,
                         bool forBind);
    std::unique_ptr<HostSocket> NewSocket(int32_t af, int32_t type, int32_t protocol, int32_t& error);
    bool RecordFromReplay(const ReplaySocket& r, HostSocket& s, bool fresh);
    // The replay's bind(2) of s at in, with the option DoBind sets first
    // (a listener comes back while its port's connections linger); errno
    // on failure.
    static int BindAsTheEngineDid(HostSocket& s, const sockaddr_in& in);
};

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

// ---- options ---------------------------------------------------------------

Reply SocketService::Impl::DoGetOpt(HostSocket& s, int32_t level, int32_t name, int32_t optlen) {
    Reply r;
    const OptionMap* o = FindOption(level, name);
    if (!o || o->kind == OptKind::kMreq) return r.Word(uint32_t(-1)).Word(0).Word(kWsaENoProtoOpt);
    if (optlen < 0 || optlen > kMaxOptionLength) return r.Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
    auto answerInt = [&](int32_t v) -> Reply {
        if (optlen < 4) return Reply().Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
        return Reply().Word(0).Word(4).Word(uint32_t(v)).Word(0);
    };
    auto linuxInt = [&](int32_t& v) -> int32_t {
        int x = 0;
        socklen_t len = sizeof x;
        if (getsockopt(s.fd, o->linuxLevel, o->linuxName, &x, &len) != 0) return WsaFromErrno(errno);
        v = x;
        return 0;
    };
    int32_t v = 0, err = 0;
    switch (o->kind) {
    case OptKind::kInt:
    case OptKind::kReadOnlyInt:
        err = linuxInt(v);
        break;
    case OptKind::kBool:
        err = linuxInt(v);
        v = v != 0;
        break;
    case OptKind::kDontFrag:
        err = linuxInt(v);
        v = v == IP_PMTUDISC_DO;
        break;
    case OptKind::kTimeout:
        v = int32_t(o->linuxName == SO_RCVTIMEO ? s.rcvTimeoutMs : s.sndTimeoutMs);
        break;
    case OptKind::kError: {
        err = linuxInt(v);
        if (err == 0 && v == 0 && s.connectError != 0) v = s.connectError;
        if (err == 0) s.connectError = 0; // reading the error clears it, as on both systems
        v = WsaFromErrno(v);
        break;
    }
    case OptKind::kLinger:
    case OptKind::kDontLinger: {
        if (optlen < 4) return r.Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
        if (o->kind == OptKind::kDontLinger) return answerInt(s.lingerOn == 0);
        uint8_t b[4];
        PutU16(b, s.lingerOn);
        PutU16(b + 2, s.lingerTime);
        return r.Word(0).Word(4).Bytes(b, 4).Word(0);
    }
    case OptKind::kInAddr: {
        if (optlen < 4) return r.Word(uint32_t(-1)).Word(0).Word(kWsaEFault);
        in_addr a{};
        socklen_t len = sizeof a;
        if (getsockopt(s.fd, o->linuxLevel, o->linuxName, &a, &len) != 0)
            return r.Word(uint32_t(-1)).Word(0).Word(uint32_t(WsaFromErrno(errno)));
        return r.Word(0).Word(4).Bytes(&a, 4).Word(0);
    }
    case OptKind::kBytes: {
        std::vector<uint8_t> b(size_t(std::max(optlen, 1)));
        socklen_t len = socklen_t(optlen);
        if (getsockopt(s.fd, o->linuxLevel, o->linuxName, b.data(), &len) != 0)
            return r.Word(uint32_t(-1)).Word(0).Word(uint32_t(WsaFromErrno(errno)));
        len = std::min(len, socklen_t(optlen));
        r.Word(0).Word(uint32_t(len));
        if (len > 0) r.Bytes(b.data(), len);
        return r.Word(0);
    }
    case OptKind::kMreq:
        break;
    }
    if (err != 0) return r.Word(uint32_t(-1)).Word(0).Word(uint32_t(err));
    return answerInt(v);
}

int32_t SocketService::Impl::SetOption(HostSocket& s, int32_t level, int32_t name, const std::vector<uint8_t>& data) {
    const OptionMap* o = FindOption(level, name);
    if (!o || o->kind == OptKind::kReadOnlyInt || o->kind == OptKind::kError) return kWsaENoProtoOpt;
    size_t n = data.size();
    auto setInt = [&](int v) -> int32_t {
        return setsockopt(s.fd, o->linuxLevel, o->linuxName, &v, sizeof v) == 0 ? 0 : WsaFromErrno(errno);
    };
    // Integer values may come shorter than 4 bytes (a BOOL as one char).
    int32_t iv = int32_t(LE32(data));
    if (n < 4 && n > 0 && (data[n - 1] & 0x80) && o->kind == OptKind::kInt) iv |= int32_t(~0u << (8 * n));
    switch (o->kind) {
    case OptKind::kInt:
        return n < 1 ? kWsaEFault : setInt(iv);
    case OptKind::kBool:
        // A datagram socket never shares its address: two machines on one
        // host each bind their own, and a second bind of one must fail, not
        // split the datagrams between the two.
        if (s.type == kWsaSockDgram && o->linuxLevel == SOL_SOCKET && o->linuxName == SO_REUSEADDR)
            return n < 1 ? kWsaEFault : 0;
        return n < 1 ? kWsaEFault : setInt(iv != 0);
    case OptKind::kDontFrag:
        return n < 1 ? kWsaEFault : setInt(iv != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
    case OptKind::kTimeout:
        if (n < 4) return kWsaEFault;
        (o->linuxName == SO_RCVTIMEO ? s.rcvTimeoutMs : s.sndTimeoutMs) = uint32_t(iv);
        return 0;
    case OptKind::kLinger:
    case OptKind::kDontLinger: {
        if (o->kind == OptKind::kLinger) {
            if (n < 4) return kWsaEFault;
            s.lingerOn = uint16_t(data[0] | data[1] << 8);
            s.lingerTime = uint16_t(data[2] | data[3] << 8);
        } else {
            if (n < 1) return kWsaEFault;
            s.lingerOn = iv == 0;
        }
        // Only an abortive close (on, 0 s) reaches Linux: a lingering close
        // would make close() wait, and nothing here may wait. Otherwise the
        // kernel finishes sending in the background, as a WinSock close does
        // by default.
        linger l{};
        l.l_onoff = s.lingerOn != 0 && s.lingerTime == 0;
        l.l_linger = 0;
        return setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : WsaFromErrno(errno);
    }
    case OptKind::kInAddr:
    case OptKind::kMreq:
    case OptKind::kBytes: {
        size_t need = o->kind == OptKind::kInAddr ? 4 : o->kind == OptKind::kMreq ? 8 : 0;
        if (n < need) return kWsaEFault;
        size_t len = need ? need : n;
        return setsockopt(s.fd, o->linuxLevel, o->linuxName, len ? data.data() : nullptr, socklen_t(len)) == 0
                   ? 0
                   : WsaFromErrno(errno);
    }
    case OptKind::kReadOnlyInt:
    case OptKind::kError:
        break;
    }
    return kWsaENoProtoOpt;
}

int32_t SocketService::Impl::ApplyIoctl(HostSocket& s, uint32_t cmd, uint32_t& value) {
    switch (cmd) {
    case kWsaFionbio:
        s.nonblocking = value != 0; // the fd itself always is
        return 0;
    case kWsaFionread: {
        int n = 0;
        if (ioctl(s.fd, FIONREAD, &n) != 0) return WsaFromErrno(errno);
        value = uint32_t(std::max(n, 0));
        return 0;
    }
    case kWsaSiocatmark: {
        // WinSock answers TRUE while no urgent data waits.
        pollfd p{s.fd, POLLPRI, 0};
        if (poll(&p, 1, 0) < 0) return WsaFromErrno(errno);
        value = (p.revents & POLLPRI) ? 0 : 1;
        return 0;
    }
    default:
        return kWsaENoProtoOpt;
    }
}

Reply SocketService::Impl::DoIoctl(HostSocket& s, uint32_t cmd, uint32_t value) {
    int32_t err = ApplyIoctl(s, cmd, value);
    return Reply().Word(err ? uint32_t(-1) : 0).Word(value).Word(uint32_t(err));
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
            if (req.type == kReqConnect) mSession.SetConnected(number); // no longer replayed
            HostSocket* s = Find(number);
            if (!s || s->replayError != 0) {
                reply = FailCall(req, s ? s->replayError : kWsaENotSock);
                return true;
            }
            s->quiet = false;
            // How the call leaves the socket's readiness: looked at (a poll)
            // after it, as the kernel now has it; known without a look (a
            // shutdown); or untouched (the calls that only read settings
            // and names, or failed shutdowns).
            enum class After { kLook, kKnown, kSame } after = After::kLook;
            // The session's record, for the calls that change what a replay
            // restores.
            SessionSocket rec;
            bool tracked = false;
            if (req.type == kReqListen || req.type == kReqSetSockOpt || req.type == kReqIoctlSocket) {
                rec = mSession.Get(number);
                tracked = rec.state == SocketState::kCreated;
            }
            switch (req.type) {
            case kReqBind:
                reply = DoBind(*s, number, req.Bytes(1), req.Int(2));
                break;
            case kReqConnect:
                now = DoConnect(*s, req, reply);
                break;
            case kReqListen:
                if (tracked) {
                    rec.listening = true;
                    rec.backlog = req.Int(1);
                    mSession.Record(number, rec);
                }
                if (listen(s->fd, LinuxBacklog(req.Int(1))) != 0) {
                    reply = Fail(WsaFromErrno(errno));
                } else {
                    if (s->type == kWsaSockStream) s->phase = Phase::kListening;
                    reply = ResultError(0, 0);
                }
                break;
            case kReqAccept: {
                Parked op;
                op.type = req.type;
                op.id = req.id;
                op.kind = OpKind::kAccept;
                now = RunOrPark(*s, std::move(op), reply, hold);
                break;
            }
            case kReqRecv:
            case kReqRecvFrom: {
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
                } else if (op.flags & ~(kWsaMsgOob | kWsaMsgPeek)) {
                    reply.Word(uint32_t(-1));
                    if (from) reply.Bytes(zero, kAddrLen).Word(uint32_t(std::max(op.fromAsked, 0)));
                    reply.Word(kWsaEOpNotSupp);
                } else {
                    now = RunOrPark(*s, std::move(op), reply, hold);
                }
                break;
            }
            case kReqSend:
            case kReqSendTo: {
                Parked op;
                op.type = req.type;
                op.id = req.id;
                op.kind = req.type == kReqSend ? OpKind::kSend : OpKind::kSendTo;
                op.flags = req.Int(1);
                // The engine's own send thread asks a stream send to
                // complete whole: it keeps several sends of a connection in
                // flight, so none may leave a gap for a later one.
                op.whole = op.kind == OpKind::kSend && s->type == kWsaSockStream && (op.flags & kQXSendWhole) != 0;
                if (op.whole) op.flags &= ~kQXSendWhole;
                const std::vector<uint8_t>& bytes = req.Bytes(3);
                op.bytes = bytes.data();
                op.length = bytes.size();
                int32_t len = req.Int(2);
                if (len < 0 || op.length != size_t(std::max(len, 0))) {
                    reply = Fail(kWsaEFault);
                    break;
                }
                if (op.flags & ~(kWsaMsgOob | kWsaMsgDontRoute)) {
                    reply = Fail(kWsaEOpNotSupp);
                    break;
                }
                if (op.kind == OpKind::kSendTo && s->type == kWsaSockDgram) {
                    int32_t error = 0;
                    std::vector<uint8_t> target = req.Bytes(4);
                    if (!TranslateTarget(target, req.Int(5), op.to, error, false)) {
                        reply = Fail(error);
                        break;
                    }
                    op.hasTo = true;
                    if (ToSockaddr(DecodeAddress(target.data())).sin_addr.s_addr == htonl(INADDR_BROADCAST) &&
                        mSettings.broadcastAddresses.size() > 1)
                        op.copies.assign(mSettings.broadcastAddresses.begin() + 1, mSettings.broadcastAddresses.end());
                }
                now = RunOrPark(*s, std::move(op), reply, hold);
                break;
            }
            case kReqShutdown: {
                int how = req.Int(1);
                if (how < 0 || how > 2) {
                    reply = Fail(kWsaEInval);
                } else if (shutdown(s->fd, how) != 0) {
                    reply = Fail(WsaFromErrno(errno));
                    after = After::kSame;
                } else {
                    if (how >= 1) s->shutSend = true;
                    reply = ResultError(0, 0);
                    // A connected stream shut for receiving reads as its
                    // end (readable), one shut for sending has room to send
                    // for ever (writable, the send failing at once); nothing
                    // else of it changes. Other sockets are looked at.
                    if (s->phase == Phase::kConnected) {
                        after = After::kKnown;
                        s->r = s->r || how != 1;
                        s->w = s->w || how != 0;
                    }
                }
                break;
            }
            case kReqGetSockName:
            case kReqGetPeerName:
                reply = DoName(*s, req.Int(1), req.type == kReqGetPeerName);
                after = After::kSame;
                break;
            case kReqGetSockOpt:
                reply = DoGetOpt(*s, req.Int(1), req.Int(2), req.Int(3));
                after = After::kSame;
                break;
            case kReqSetSockOpt: {
                const std::vector<uint8_t>& data = req.Bytes(4);
                int32_t optlen = req.Int(3);
                if (tracked) {
                    auto it = std::find_if(rec.options.begin(), rec.options.end(), [&](const ReplayOption& o) {
                        return o.level == req.Int(1) && o.name == req.Int(2);
                    });
                    std::vector<uint8_t> kept = optlen > 0 ? data : std::vector<uint8_t>{};
                    if (it != rec.options.end())
                        it->data = kept;
                    else
                        rec.options.push_back({req.Int(1), req.Int(2), kept});
                    mSession.Record(number, rec);
                }
                int32_t err = (optlen < 0 || optlen > kMaxOptionLength || data.size() != size_t(std::max(optlen, 0)))
                                  ? kWsaEFault
                                  : SetOption(*s, req.Int(1), req.Int(2), data);
                reply = err ? Fail(err) : ResultError(0, 0);
                break;
            }
            case kReqIoctlSocket: {
                if (tracked) {
                    auto it = std::find_if(rec.ioctls.begin(), rec.ioctls.end(),
                                           [&](const ReplayIoctl& c) { return c.command == req.Int(1); });
                    if (it != rec.ioctls.end())
                        it->value = req.Word(2);
                    else
                        rec.ioctls.push_back({req.Int(1), req.Word(2)});
                    mSession.Record(number, rec);
                }
                reply = DoIoctl(*s, req.Word(1), req.Word(2));
                break;
            }
            default:
                reply = Reply::NoPayload();
                break;
            }
            if (after == After::kLook) {
                // The call changed what the kernel holds (bytes or a
                // connection taken, room used): no event reports that, and
                // what it left (more bytes, a hang-up that came meanwhile)
                // its result does not tell.
                changed = Refresh(*s, done);
            } else if (after == After::kKnown) {
                // What an earlier report of the I/O thread's wait under way
                // says is older than this: it looks for itself.
                s->lookedAt = mWaitSeq;
                changed = mReady[size_t(number)].load(std::memory_order_relaxed) !=
                          uint8_t((s->r ? kReadyR : 0) | (s->w ? kReadyW : 0) | (s->e ? kReadyE : 0));
                if (changed) Publish(number);
            }
            // An answer may free room for a parked call; and a call parked
            // just now may go on at once: what it waits for may have come
            // while its first try ran outside mLock, and the I/O thread,
            // whose report of that found nothing parked, has taken that
            // edge, so no later wait reports it again. The look above tells.
            const bool parkedMayGo = !now && ((!s->readers.empty() && (s->r || s->e)) || (!s->writers.empty() && s->w));
            if (now || parkedMayGo) {
                const size_t parked = s->readers.size() + s->writers.size();
                const size_t doneBefore = done.size();
                const bool moved = Progress(*s, done);
                // What it took no event reports: looked at again, as the I/O
                // thread's pass does.
                if (moved || done.size() != doneBefore || s->readers.size() + s->writers.size() != parked)
                    changed = Refresh(*s, done) || changed;
            }
            // The I/O thread watches what Interest says (an accepted socket
            // was armed as it was made).
            Arm(*s);
        }
    }
    if (closed) AwaitPollAfterClose(closeSeq);
    Deliver(done, changed);
    return now;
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
