// The host side's socket table inside: the sockets, the calls parked on
// them and the state SocketService's files share (sockets.cpp,
// sockcalls.cpp, sockio.cpp, sockrequests.cpp, sockoptions.cpp). How it
// works (invariants, locking) is told at the top of sockets.cpp. Not part
// of any exported contract.
#pragma once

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
#include "hostproxy/sockets.h"
#include "hostproxy/trace.h"
#include "qxdoorbell.h"

namespace hostproxy {

namespace sockint {

using Clock = std::chrono::steady_clock;

// The Linux backlog of a listener. The engine asks for the backlog of the
// controller's stack (the NC layer's 5), whose listener turns a newcomer
// beyond it away with a refused SYN that the newcomer sends again. Linux,
// with SYN cookies on, instead completes such handshakes and then drops the
// newcomer's ACK while the accept queue is full: the newcomer believes it is
// connected and waits for an answer that may never come (or comes only when
// its own retransmissions, backing off, get through). A crowd of newcomers
// must instead wait in the queue until the engine takes them, in order.
inline int LinuxBacklog(int32_t requested) {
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

inline bool IsReader(OpKind k) {
    return k == OpKind::kAccept || k == OpKind::kRecv || k == OpKind::kRecvFrom;
}

inline uint32_t LE32(const std::vector<uint8_t>& b, size_t at = 0) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < b.size(); ++i)
        v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

inline Reply ResultError(int32_t result, int32_t error) {
    Reply r;
    r.Word(uint32_t(result)).Word(uint32_t(error));
    return r;
}

inline Reply Fail(int32_t error) {
    return ResultError(-1, error);
}

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace sockint

using sockint::Clock;
using sockint::Done;
using sockint::Fail;
using sockint::HostSocket;
using sockint::IsReader;
using sockint::kAddrLen;
using sockint::kMaxDatagram;
using sockint::kMaxOptionLength;
using sockint::kMaxSpinWatch;
using sockint::kMaxStreamRead;
using sockint::kQXSendWhole;
using sockint::LE32;
using sockint::LinuxBacklog;
using sockint::NumberSet;
using sockint::OpKind;
using sockint::Parked;
using sockint::ParkedQueue;
using sockint::Phase;
using sockint::PutU16;
using sockint::ResultError;
using sockint::Watch;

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
    void Publish(int32_t n);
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

    Impl(Session& session, const SocketSettings& settings);

    ~Impl();

    // The epoll datum of the wake event; a socket's is its number and the
    // low half of its serial.
    static constexpr uint64_t kWakeTag = ~uint64_t(0);
    static uint64_t Tag(const HostSocket& s) { return uint64_t(uint32_t(s.serial)) << 32 | uint32_t(s.number); }

    static uint32_t EpollEvents(short ev);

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
    void Arm(HostSocket& s);

    void Wake();

    // Hands the answers over and, when changed, reports a readiness change;
    // both go out from this thread when the reply ring is free (ReplySink's
    // Hold and Flush), else the writer thread is woken.
    void Deliver(std::vector<Done>& done, bool changed = false);

    HostSocket* Find(int32_t number);

    int32_t LowestFree() const;

    void CloseFd(HostSocket& s);

    // ---- readiness (invariant 4) ------------------------------------------

    // Ends a connect in progress once the kernel has decided it.
    void FinishConnect(HostSocket& s, std::vector<Done>& done);

    // Recomputes r, w, e with a look (poll) at s; true when they changed.
    // *seen (when given): what the look reported.
    bool Refresh(HostSocket& s, std::vector<Done>& done, short* seen = nullptr);

    // The poll bits of what an epoll wait reported.
    static short PollEvents(uint32_t e);

    // Recomputes r, w, e from what a look at s reported (rev); true when
    // they changed.
    bool Apply(HostSocket& s, short rev, std::vector<Done>& done);

    // Whether a look that reported seen (Refresh) reported something a poll
    // for events would: one of them, or a hang-up or error, which are
    // reported whether asked for or not.
    static bool Reports(short seen, short events) { return (seen & (events | POLLHUP | POLLERR | POLLNVAL)) != 0; }

    // What the I/O thread waits for on s (invariant 2).
    static short Interest(const HostSocket& s);

    // ---- one attempt of a call (never waits) --------------------------------

    enum class Outcome { kDone, kWouldBlock };

    static int LinuxFlags(int32_t flags);

    Outcome Attempt(HostSocket& s, Parked& op, Reply& reply);

    // An accept's system call (no lock needed) and what it took.
    struct Accepted {
        int fd = -1;
        int err = 0;
        sockaddr_in peer{};
        socklen_t plen = sizeof(sockaddr_in);
    };
    static Accepted AcceptCall(int listenerFd);

    Outcome AttemptAccept(HostSocket& s, Reply& reply) { return TakeAccepted(s, AcceptCall(s.fd), reply); }

    // The accepted connection into the table (under mLock).
    Outcome TakeAccepted(HostSocket& s, const Accepted& a, Reply& reply);

    // buf: mRecvBuf under mLock, mCallBuf for a request's first try.
    Outcome AttemptRecv(HostSocket& s, Parked& op, Reply& reply, uint8_t* buf);

    // Sends one datagram under the socket's fault hook; false when the
    // socket has none.
    bool SendWithFault(HostSocket& s, const Parked& op, int flags);

    Outcome AttemptSend(HostSocket& s, Parked& op, Reply& reply);

    // ---- parking -----------------------------------------------------------

    void Park(HostSocket& s, Parked op, uint32_t timeoutMs);

    // A request's first try of a call (hold: mLock, held on entry and on
    // return). The system call runs without mLock: under mRequestLock
    // nothing closes the socket or changes its settings meanwhile, and with
    // nothing parked in its direction neither the I/O thread nor the spin
    // makes a call of that direction on it.
    Outcome FirstTry(HostSocket& s, Parked& op, Reply& reply, std::unique_lock<std::mutex>& hold);

    // Runs a call now; parks it (false) when a blocking socket must wait.
    bool RunOrPark(HostSocket& s, Parked op, Reply& reply, std::unique_lock<std::mutex>& hold);

    // Answers every call parked on s with error (closesocket: 10004).
    static void AnswerParked(HostSocket& s, int32_t error, std::vector<Done>& done);

    static Reply FailFor(const Parked& p, int32_t error);

    // Moves the parked calls of s on as far as they go.
    // Moves the parked calls on; true when bytes of a parked send went
    // without ending it (a send that completes whole takes several turns).
    bool Progress(HostSocket& s, std::vector<Done>& done);

    void Expire(HostSocket& s, Clock::time_point now, std::vector<Done>& done);

    // ---- the I/O thread ----------------------------------------------------

    void IoLoop();
    // One pass of the I/O thread: what it waits for, and what the wait
    // reported.
    struct IoPass {
        std::vector<epoll_event> events;
        std::vector<pollfd> fds;     // without epoll
        std::vector<uint64_t> ready; // tags (Tag) of the sockets reported
        std::vector<short> reported; // with epoll: what it reported on each
        int timeout = -1;
        bool deadlines = false;
        uint64_t wait = 0;
    };
    // Under mLock: the wait's timeout from the parked calls' deadlines,
    // and (without epoll) the list of sockets to poll.
    void PrepareWait(IoPass& pass);
    // The wait itself (epoll or poll), outside mLock.
    void WaitForEvents(IoPass& pass);
    // Under mLock: every socket reported looked at and its parked calls
    // moved on, expired calls answered; then the answers delivered.
    void AnswerReported(IoPass& pass);
    // The look at one socket the wait reported (pass.ready[i]); true when
    // its readiness changed.
    bool LookAtReported(const IoPass& pass, size_t i, HostSocket& s, std::vector<Done>& done);

    // ---- the request thread's spin (SpinForParked) ---------------------------

    // Moves the calls parked on the watched socket w on (as the I/O
    // thread's pass would) when it is still the socket watched; true when
    // none of the kinds watched is left parked on it.
    bool AnswerWatched(const Watch& w, std::vector<Done>& done, bool& changed);

    void SpinForParked(const std::function<bool()>& nextBatch);

    // ---- requests ----------------------------------------------------------

    bool Handle(const Request& req, Reply& reply);
    // How a call leaves its socket's readiness: looked at (a poll) after
    // it, as the kernel now has it; known without a look (a shutdown); or
    // untouched (the calls that only read settings and names, or failed
    // shutdowns).
    enum class After { kLook, kKnown, kSame };
    // A request on an existing socket (all but socket and closesocket),
    // under mLock (hold): the call, what it left looked at, the calls
    // parked on the socket moved on. False when the call was parked;
    // changed: whether the socket's readiness changed.
    bool HandleOnSocket(const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold, std::vector<Done>& done,
                        bool& changed);
    // The call itself, by request type (after: how it leaves readiness).
    bool CallOnSocket(HostSocket& s, const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold,
                      After& after);
    // After the call: its readiness looked at as after says, and the calls
    // parked on s moved on; true when its readiness changed.
    bool AfterCall(HostSocket& s, int32_t number, After after, bool now, std::vector<Done>& done);
    // The calls that change what a replay restores record it in the
    // session first, while the socket is one the session tracks.
    Reply DoListen(HostSocket& s, int32_t number, int32_t backlog);
    Reply DoSetOpt(HostSocket& s, int32_t number, const Request& req);
    Reply DoIoctlRequest(HostSocket& s, int32_t number, const Request& req);
    // A receive or send checked and run or parked (false when parked).
    bool DoRecv(HostSocket& s, const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold);
    bool DoSend(HostSocket& s, const Request& req, Reply& reply, std::unique_lock<std::mutex>& hold);
    Reply DoShutdown(HostSocket& s, int how, After& after);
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

} // namespace hostproxy
