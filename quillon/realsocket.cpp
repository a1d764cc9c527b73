// The datagram transport.
//
// A RealSocket owns one UDP socket and three threads:
//   receive   reads each datagram into one buffer on its stack and
//             dispatches it by command: probes are answered at once,
//             messages and acknowledgements go to the sender's channel,
//             connection requests are queued for the deliver thread, and
//             what the transport does not know goes to the owner;
//   deliver   hands queued resets of connection ends, in-order messages of
//             the channels (round robin, one each) and queued connection
//             requests on, and at the close waits for the other two;
//   transmit  lets each channel with datagrams waiting send one per turn,
//             and runs the channels' retry timers every 250 to 2000 ms.
//
// Locks (all recursive, so a channel may remove itself while the table lock
// is held by its caller):
//   send lock      each sendto;
//   table lock     the channel table, the transmit list and the channels'
//                  reference counts; held while the transmit thread runs a
//                  channel's transmit and retry;
//   queue lock     the processing list, the socket-event queue, the packet
//                  queue;
//   receiver lock  calls into the owner for datagrams and queued requests,
//                  and the broadcast end.
// Calls that may reach an owner (ConnectionLost, SockConnLost, an end's
// Reset) are made after the table and queue locks are left, on snapshots
// that hold references.
//
// Lifetime: the owner holds the first reference; each running thread holds
// one, dropped as its last act. Close (once) gives every channel up and
// wakes the receive loop, which closes the socket on its way out; the
// transmit thread ends at its next pass and the deliver thread after both.
// The wakes go from a fourth thread, started by the close, and the
// datagrams sent from the close on (the disconnect notices to each
// channel's peer among them) from a fifth, in the order they were sent;
// each holds a reference while it runs. A send waits as long as the socket
// layer keeps it (a proxied sendto until the host side answers), so the
// closing thread sends nothing itself, and the two threads go side by side:
// a notice the host side holds keeps neither the wake nor the close back.
//
// The socket's number is given back only when the receive loop can no longer
// use it: a number closed while the loop is between its look at the close
// and its recvfrom may already name the next socket opened (the next
// transport's on the same port, any other), one of whose datagrams that
// recvfrom would take. Close therefore does not close the socket while the
// loop runs: it has the socket sent a one-byte datagram of its own (a wake,
// ignored as too short by every receiver of this protocol) and waits,
// bounded, until the loop, back from its recvfrom, has seen the close and
// left. Nor is the number given back while a send is on its way with it, or
// a datagram sent before the close has yet to go: the socket is closed by
// whichever of them comes last (the loop, the last send, the close's
// queue), and the loop's end waits for none of them. Close made on the
// receive thread itself returns at once; the loop lets the socket close as
// soon as it is back.
//
// What the wire may send is bounded before it is read: datagrams under 4
// bytes are ignored, QUILLON_CONNECT under 15 bytes is answered with
// 0x8ABC0001, QUILLON_DIST_DISCONNECT under 8 and QUILLON_MSG_ACK under 6
// bytes are ignored, and a queued request keeps only its own bytes. No
// datagram, however long or short, ends the receive loop: only the close
// does, or the socket layer telling that the number is no longer a socket
// of ours.
//
// The socket layer gone (the RT proxy stopped: every call fails with 10050
// until a new one starts), cleaned up (10093) or no longer knowing the
// number (10038) takes the number with it: the next socket layer hands the
// same small numbers out again, so a recvfrom, sendto or closesocket made
// with it later would reach another socket. The receive loop ends at the
// first such error, and the number is given up without a closesocket: from
// then on nothing is sent or closed through it.
//
// The number belongs to the run of the socket layer that handed it out
// (QnSocketSeams::run): every call made with it (the loop's recvfrom, each
// sendto, the closesocket) is made for that run alone, so that a loop busy
// with a datagram while the RT proxy stops and the next one starts finds its
// next recvfrom refused (10050) instead of reading the next run's socket of
// the same number; the loop then ends as above.
//
// A transport whose socket the socket layer has lost is no use to its owner
// any more, and the owner hears so at once rather than from its channels'
// time-outs: the loop gives every channel up with the socket layer's error
// as an HRESULT (0x80070000 | code; 0x80072742 for 10050) through
// IRealSocketReceiver::ConnectionLost, no channel is made or found from then
// on, and ErrorState answers that code. The owner closes the transport as
// usual; once LossReported, it may put a new transport in its place
// (QnReplaceLostTransport: the client manager does so at its next attempt to
// connect an end, an ads manager at its next placement or joining
// advertisement).

#include "quillon/realsocket.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/broadcastsocket.h"
#include "quillon/distributor.h"
#include "quillon/mainsocket.h"
#include "quillon/qnbase.h"
#include "quillon/qnsocket.h"
#include "quillon/qnsockseams.h"
#include "quillon/qnsystem.h"
#include "quillon/quillonsocket.h"
#include "quillon/uniqueid.h"

namespace {

// A receive error that names no single datagram (the socket layer itself
// failing) is retried after this pause, so that the loop does not spin
// until the close comes.
constexpr uint32_t kReceiveErrorPauseMs = 20;

// Receive errors after which the number names no socket of ours.
bool NumberGone(int32 error) {
    return error == kQXWSAENETDOWN || error == kQXWSANOTINITIALISED || error == kQXWSAENOTSOCK;
}

// Test hook: runs on the receive loop after each datagram it received,
// before the loop's next call.
std::mutex gAfterReceiveLock;
std::function<void(RealSocket*)> gAfterReceive;
std::atomic<bool> gAfterReceiveSet{false};

// Receive loops running in the process, and transports started and not yet
// closed (for tests).
std::atomic<int> gReceiveLoops{0};
std::atomic<int> gOpenTransports{0};

// Close's wait for the receive loop to leave: the wake is sent again at
// this interval (a datagram may be lost), and the wait ends after the bound
// (a loop held up, for instance, by a lock Close's caller holds); the loop
// then closes the socket when it leaves.
constexpr uint32_t kCloseWakeIntervalMs = 100;
constexpr uint32_t kCloseWaitMs = 5000;
// Once the loop has left, how long Close waits for a send still on its way
// (the wake that ended the loop, as a rule) to come back and the socket to
// close: a send the host side holds keeps the socket open past the close,
// not the close itself.
constexpr uint32_t kCloseSendGraceMs = 250;
// Datagrams the close's queue holds at most (the notices of every channel
// and end, and what the threads still send meanwhile); beyond, sends are
// dropped as after the close.
constexpr size_t kCloseQueueMax = 4096;
// How often the close's send thread looks for more while the loop runs.
constexpr uint32_t kCloseQueueLookMs = 20;
// 127.0.0.1 as it stands in a socket address (network order, x86).
constexpr uint32_t kLoopbackAddress = 0x0100007Fu;

std::atomic<int> gThreadStartFault{-1};
std::mutex gThreadStartFaultLock;
std::function<void(RealSocket*)> gBeforeThreadStartFault;

uint32_t ReadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool SameSender(const QXSockAddrIn& a, const QXSockAddrIn& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

uint64_t NanosecondsPerTick() {
    static const uint64_t ns = [] {
        pl::LARGE_INTEGER f{};
        if (!pl::QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return uint64_t(0);
        return uint64_t(1000000000LL / f.QuadPart);
    }();
    return ns;
}

} // namespace

uint32_t QnMilliseconds() {
    pl::LARGE_INTEGER c{};
    if (!pl::QueryPerformanceCounter(&c)) return 0;
    return uint32_t(uint64_t(c.QuadPart) * NanosecondsPerTick() / 1000000u);
}

// ---- threads ------------------------------------------------------------

class RealSocket::ReceiveThread final : public QnThread {
public:
    explicit ReceiveThread(RealSocket* owner) : mOwner(owner) {}
    void Run() override { mOwner->ReceiveLoop(); }

private:
    RealSocket* mOwner;
};

class RealSocket::DeliverThread final : public QnThread {
public:
    explicit DeliverThread(RealSocket* owner) : mOwner(owner) {}
    void Run() override {
        while (mOwner->ProcessPacketsPass()) {
        }
        mOwner->Release();
    }

private:
    RealSocket* mOwner;
};

class RealSocket::TransmitThread final : public QnThread {
public:
    explicit TransmitThread(RealSocket* owner) : mOwner(owner) {}
    void Run() override {
        while (mOwner->SendORetryPass()) {
        }
        mOwner->Release();
    }

private:
    RealSocket* mOwner;
};

// Sends Close's wakes (see AwaitReceiveLoop) and drops its reference.
class RealSocket::WakeThread final : public QnThread {
public:
    explicit WakeThread(RealSocket* owner) : mOwner(owner) {}
    void Run() override {
        mOwner->WakeReceiveLoop();
        mOwner->Release();
    }

private:
    RealSocket* mOwner;
};

// Sends what was sent from the close on (see SendPacketTo) and drops its
// reference.
class RealSocket::CloseSendThread final : public QnThread {
public:
    explicit CloseSendThread(RealSocket* owner) : mOwner(owner) {}
    void Run() override {
        mOwner->SendCloseQueue(true);
        mOwner->Release();
    }

private:
    RealSocket* mOwner;
};

// ---- construction and lifetime -----------------------------------------------

RealSocket::RealSocket(bool server) {
    QnHoldSocketLayer();
    pl::InitializeCriticalSection(&mSendLock);
    pl::InitializeCriticalSection(&mTableLock);
    pl::InitializeCriticalSection(&mReceiverLock);
    pl::InitializeCriticalSection(&mQueueLock);
    mProcessingEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mTransmitEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mReceiveEnded = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mSocketDone = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mLastRetryPass = QnMilliseconds();
    mLocalPort = server ? uint16_t(kQuillonPort >> 8 | (kQuillonPort & 0xFF) << 8) : 0;
}

RealSocket* RealSocket::OnPort(uint16_t port) {
    auto* socket = new (std::nothrow) RealSocket(false);
    if (socket != nullptr) socket->mLocalPort = port;
    return socket;
}

RealSocket::~RealSocket() {
    if (mReceiver != nullptr) mReceiver->Release();
    delete mReceiveThread;
    delete mDeliverThread;
    delete mTransmitThread;
    delete mWakeThread;
    delete mCloseSendThread;
    if (mBroadcast != nullptr) mBroadcast->Release();
    pl::DeleteCriticalSection(&mQueueLock);
    pl::DeleteCriticalSection(&mReceiverLock);
    pl::DeleteCriticalSection(&mTableLock);
    if (mProcessingEvent != nullptr) pl::CloseHandle(mProcessingEvent);
    if (mTransmitEvent != nullptr) pl::CloseHandle(mTransmitEvent);
    if (mReceiveEnded != nullptr) pl::CloseHandle(mReceiveEnded);
    if (mSocketDone != nullptr) pl::CloseHandle(mSocketDone);
    pl::DeleteCriticalSection(&mSendLock);
    QnDropSocketLayer();
}

int32_t RealSocket::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t RealSocket::Release() {
    int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

void RealSocket::SetThreadStartFaultForTests(int which, std::function<void(RealSocket*)> beforeFailure) {
    std::lock_guard<std::mutex> hold(gThreadStartFaultLock);
    gBeforeThreadStartFault = std::move(beforeFailure);
    gThreadStartFault.store(which);
}

int32_t RealSocket::Initialize(IRealSocketReceiver* receiver, bool broadcast) {
    if (mReceiver == nullptr && receiver != nullptr) {
        mReceiver = receiver;
        mReceiver->AddRef();
    }
    if (mProcessingEvent == nullptr || mTransmitEvent == nullptr || mReceiveEnded == nullptr || mSocketDone == nullptr)
        return kQnEFail;
    if (mSocket != kQXInvalidSocket) return kQnEFail; // initialised once
    const QnSocketSeams& s = QnSock();
    // The number is the run's in place now; without a run there is no
    // socket layer to ask.
    mRun = s.run();
    if (mRun == 0) return kQnEFail;
    QnSocketRunScope runScope(mRun);
    mSocket = s.socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    if (mSocket == kQXInvalidSocket) return kQnEFail;
    // A failure before the threads run closes the socket and lets go of the
    // broadcast end (which holds a reference on this object) at once: the
    // owner releases a socket that failed without closing it.
    auto fail = [&](int32_t code) {
        s.closesocket(mSocket);
        mSocket = kQXInvalidSocket;
        if (mBroadcast != nullptr) mBroadcast->Release();
        mBroadcast = nullptr;
        return code;
    };
    QXSockAddrIn local{};
    local.sin_family = int16(kQXAfInet);
    local.sin_port = mLocalPort;
    local.sin_addr.s_addr = kQXInaddrAny;
    if (s.bind(mSocket, reinterpret_cast<const QXSockAddr*>(&local), sizeof local) != 0) return fail(kQnErrBind);
    if (broadcast) {
        int32 on = 1;
        s.setsockopt(mSocket, kQXSolSocket, kQXSoBroadcast, reinterpret_cast<const char*>(&on), sizeof on);
        mBroadcast = new (std::nothrow) BroadcastSocket(this);
        if (mBroadcast == nullptr) return fail(kQnEFail);
    }
    int32 len = sizeof local;
    if (s.getsockname(mSocket, reinterpret_cast<QXSockAddr*>(&local), &len) != 0) return fail(kQnEFail);
    // A bind the socket layer answered without making it (the RT proxy does
    // so while its connection to the host side is down) leaves no port: the
    // host side then binds the socket only at its first send, to an address
    // of its own choosing (the peer sees another address than this
    // machine's and another port than the one this transport would name).
    // Such a start fails; the owner starts another one later.
    if (local.sin_port == 0) return fail(kQnErrBind);
    mLocalPort = local.sin_port;
    // Where Close's wake goes: this socket's own address (the loopback
    // address when bound to every address).
    mWakeTo = local;
    if (mWakeTo.sin_addr.s_addr == kQXInaddrAny) mWakeTo.sin_addr.s_addr = kLoopbackAddress;

    // Each thread that starts holds a reference; it is taken before the
    // start so that the thread may drop it at any time.
    int fault = gThreadStartFault.load();
    std::function<void(RealSocket*)> beforeFault;
    if (fault >= 0) {
        std::lock_guard<std::mutex> hold(gThreadStartFaultLock);
        beforeFault = gBeforeThreadStartFault;
    }
    auto start = [&](QnThread* t, int which, uint32_t stack) {
        if (t == nullptr) return false;
        if (fault == which) {
            if (beforeFault) beforeFault(this);
            return false;
        }
        AddRef();
        if (t->Start(stack)) return true;
        // The thread's reference back; never the last one, as the caller
        // holds its own (a Release here would read to the compiler as one
        // that may free the socket under the stores that follow).
        QnLockedDecrement(&mRefs);
        return false;
    };
    mReceiveThread = new (std::nothrow) ReceiveThread(this);
    mDeliverThread = new (std::nothrow) DeliverThread(this);
    mTransmitThread = new (std::nothrow) TransmitThread(this);
    bool ok = start(mReceiveThread, 0, 8192);
    // From here on the receive loop closes the socket.
    mReceiveRuns.store(ok);
    ok = ok && start(mDeliverThread, 1, 0);
    ok = ok && start(mTransmitThread, 2, 8192);
    if (!ok) {
        StopAfterFailedStart();
        return kQnEFail;
    }
    mCountedOpen = true;
    ++gOpenTransports;
    return kQnOk;
}

// A thread could not start: the ones that did are stopped (they drop their
// references as they end), the socket is closed, and the receiver is let
// go here, once; the destructor finds none. The threads that did start may
// have carried traffic meanwhile: what was handed to a thread that never
// ran (channels on the transmit, acknowledgement and processing lists,
// ends waiting for their reset) is given back here, as that thread would
// have done at the close.
void RealSocket::StopAfterFailedStart() {
    Close();
    // The deliver thread waits for the other two itself; when it never
    // started, they are waited for here.
    for (QnThread* t : {static_cast<QnThread*>(mDeliverThread), static_cast<QnThread*>(mReceiveThread),
                        static_cast<QnThread*>(mTransmitThread)})
        if (t != nullptr) t->Join();
    // No thread runs now, and nothing is added from the close on: whatever
    // the lists still hold is this call's to drop (a thread that ran
    // emptied its own).
    std::deque<Distributor*> processing;
    {
        QnGlobalLock hold(&mQueueLock);
        processing.swap(mProcessing);
        mDeliveryFinished = true;
    }
    DeliverSocketEvents();
    {
        QnGlobalLock hold(&mTableLock);
        for (Distributor* ch : processing)
            ch->Release();
        DropTransmitLists();
    }
    IRealSocketReceiver* r = nullptr;
    {
        QnGlobalLock hold(&mReceiverLock);
        r = mReceiver;
        mReceiver = nullptr;
    }
    if (r != nullptr) r->Release();
}

bool RealSocket::Closing() const {
    return mClosing.load();
}

int32_t RealSocket::ErrorState() const {
    const int32_t lost = mLost.load();
    if (lost != kQnOk) return lost;
    return mClosing.load() ? kQnEAbort : kQnOk;
}

int32_t QnSocketLayerError(int32 wsaError) {
    return int32_t(0x80070000u | (uint32_t(wsaError) & 0xFFFFu));
}

uint32_t RealSocket::RetryWait() const {
    return mRetryWait;
}

// ---- sending --------------------------------------------------------------

void RealSocket::SendPacketTo(const QXSockAddrIn& to, const void* bytes, uint32_t length) {
    {
        std::lock_guard<std::mutex> state(mStateLock);
        // After the close the number may already name another socket.
        if (mSocketClosed) return;
        if (mQueueSends) {
            // From the close on, the close's own thread sends (see the top
            // of this file); once it has, nothing more goes.
            if (mQueueDone || mCloseQueue.size() >= kCloseQueueMax) return;
            try {
                const uint8_t* b = static_cast<const uint8_t*>(bytes);
                mCloseQueue.emplace_back(to, std::vector<uint8_t>(b, b + length));
            } catch (const std::bad_alloc&) {
            }
            return;
        }
    }
    QnGlobalLock hold(&mSendLock);
    SendNow(to, bytes, length);
}

void RealSocket::SendNow(const QXSockAddrIn& to, const void* bytes, uint32_t length) {
    {
        std::lock_guard<std::mutex> state(mStateLock);
        if (mSocketClosed) return;
        ++mSendsOnTheirWay;
    }
    {
        QnSocketRunScope run(mRun);
        QnSock().sendto(mSocket, static_cast<const char*>(bytes), int32(length), 0,
                        reinterpret_cast<const QXSockAddr*>(&to), sizeof to);
    }
    {
        std::lock_guard<std::mutex> state(mStateLock);
        --mSendsOnTheirWay;
    }
    CloseSocketWhenIdle();
}

void RealSocket::CloseSocketWhenIdle() {
    {
        std::lock_guard<std::mutex> state(mStateLock);
        if (mSocketClosed || !mLoopDone || mSendsOnTheirWay > 0 || (mQueueSends && !mQueueDone)) return;
        mSocketClosed = true;
    }
    // Through the table installed now, as every call of the loop is made,
    // and for the socket's own run only.
    if (mSocket != kQXInvalidSocket) {
        QnSocketRunScope run(mRun);
        QnSock().closesocket(mSocket);
    }
    pl::SetEvent(mSocketDone);
}

void RealSocket::SendCloseQueue(bool whileLoopRuns) {
    // On its own thread, what the threads send while the loop still runs
    // goes too; once it has left (or past the close's bound), nothing more.
    const uint32_t start = QnMilliseconds();
    for (;;) {
        std::pair<QXSockAddrIn, std::vector<uint8_t>> d;
        bool taken = false;
        {
            std::lock_guard<std::mutex> state(mStateLock);
            if (mCloseQueue.empty() || mSocketClosed) {
                if (mSocketClosed || mLoopDone || !whileLoopRuns || QnMilliseconds() - start >= kCloseWaitMs) {
                    mCloseQueue.clear();
                    mQueueDone = true;
                    break;
                }
            } else {
                d = std::move(mCloseQueue.front());
                mCloseQueue.pop_front();
                taken = true;
            }
        }
        if (!taken) {
            pl::WaitForSingleObject(mReceiveEnded, kCloseQueueLookMs);
            continue;
        }
        QnGlobalLock hold(&mSendLock);
        SendNow(d.first, d.second.data(), uint32_t(d.second.size()));
    }
    CloseSocketWhenIdle();
}

void RealSocket::ErrorReply(const QXSockAddrIn& to, const uint8_t* datagram, int32_t code) {
    uint8_t reply[8] = {QUILLON_ERROR, datagram[1], datagram[2], datagram[3]};
    WriteLE32(reply + 4, uint32_t(code));
    SendPacketTo(to, reply, sizeof reply);
}

void RealSocket::SendDistDisconnect(const QXSockAddrIn& to, uint32_t channelId) {
    uint8_t d[kQuillonDistDisconnectSize] = {QUILLON_DIST_DISCONNECT};
    WriteLE32(d + 4, channelId);
    SendPacketTo(to, d, sizeof d);
}

// ---- receiving ------------------------------------------------------------

void RealSocket::ReceiveLoop() {
    mReceiveThreadId.store(pl::GetCurrentThreadId());
    ++gReceiveLoops;
    uint8_t buf[kQuillonDatagramMax];
    bool numberGone = false;
    int32 goneWith = 0;
    // Every call of this thread is made for the socket's run (see the top of
    // this file).
    QnSocketRunScope runScope(mRun);
    while (!mClosing.load()) {
        QXSockAddrIn from{};
        int32 fromLen = sizeof from;
        // Each call through the table installed at the time: the loop may
        // outlive the table installed when it started.
        int32 n = QnSock().recvfrom(mSocket, reinterpret_cast<char*>(buf), sizeof buf, 0,
                                    reinterpret_cast<QXSockAddr*>(&from), &fromLen);
        const int32 e = n == kQXSocketError ? QnSock().lastError() : 0;
        // Looked at before the close: a closed transport must not close a
        // number that is no longer its own either.
        if (NumberGone(e)) {
            numberGone = true;
            goneWith = e;
            break;
        }
        if (mClosing.load()) break;
        if (n == kQXSocketError) {
            // A peer's reset or refusal and a datagram too long for the
            // buffer concern one datagram: go on at once.
            if (e != kQXWSAECONNRESET && e != kQXWSAECONNREFUSED && e != kQXWSAEMSGSIZE)
                pl::Sleep(kReceiveErrorPauseMs);
            continue;
        }
        if (n < int32(kQuillonDatagramMin) || n > int32(sizeof buf)) continue;
        Dispatch(from, buf, uint32_t(n));
        if (gAfterReceiveSet.load()) {
            std::function<void(RealSocket*)> hook;
            {
                std::lock_guard<std::mutex> hold(gAfterReceiveLock);
                hook = gAfterReceive;
            }
            if (hook) hook(this);
        }
    }
    // No recvfrom follows: the number may be given back, now unless a send
    // still uses it or the close's queue has yet to go (then the last of
    // them does).
    bool givenUp = false;
    {
        std::lock_guard<std::mutex> state(mStateLock);
        mLoopDone = true;
        if (numberGone && !mSocketClosed) {
            // Not closed: the number is no longer ours to close.
            mSocketClosed = true;
            mCloseQueue.clear();
            givenUp = true;
        }
    }
    if (givenUp) {
        QnTrace("RealSocket: socket %d is gone from the socket layer (%d); the transport no longer receives\n",
                int(mSocket), int(goneWith));
        pl::SetEvent(mSocketDone);
    }
    CloseSocketWhenIdle();
    pl::SetEvent(mReceiveEnded);
    // An owner that has not closed the transport hears that it is lost (after
    // the loop's end is signalled: a close made meanwhile does not wait for
    // the owner's handling).
    if (numberGone) Lose(QnSocketLayerError(goneWith));
    --gReceiveLoops;
    Release();
}

void RealSocket::Lose(int32_t code) {
    {
        QnGlobalLock hold(&mTableLock);
        if (mClosing.load() || mLost.load() != kQnOk) return;
        // No channel is made from here on (GetDistributor looks under this
        // lock), so the snapshot below holds every one.
        mLost.store(code);
    }
    GiveUpChannels(code);
    mLossReported.store(true);
}

void RealSocket::SetAfterReceiveForTests(std::function<void(RealSocket*)> hook) {
    std::lock_guard<std::mutex> hold(gAfterReceiveLock);
    gAfterReceive = std::move(hook);
    gAfterReceiveSet.store(bool(gAfterReceive));
}

int RealSocket::ReceiveLoopsForTests() {
    return gReceiveLoops.load();
}

int RealSocket::OpenTransportsForTests() {
    return gOpenTransports.load();
}

void RealSocket::Dispatch(const QXSockAddrIn& sender, const uint8_t* bytes, uint32_t length) {
    switch (bytes[0]) {
    case QUILLON_CONNECT:
        if (length < kQuillonConnectMin)
            ErrorReply(sender, bytes, kQnErrMalformed);
        else
            QueuePacket(ReadLE32(bytes + 4), sender, bytes, length);
        return;
    case QUILLON_DISCONNECT:
        DisconnectMsg(sender, bytes, length);
        return;
    case QUILLON_DIST_DISCONNECT: {
        if (length < kQuillonDistDisconnectSize) return;
        Distributor* ch = FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
        if (ch == nullptr) return;
        if (ch->Id() == ReadLE32(bytes + 4)) {
            ch->SetPeerId(0);
            ConnectionLost(ch, kQnErrPeerGone);
        }
        ch->Release();
        return;
    }
    case QUILLON_BROADCAST: {
        BroadcastSocket* b = nullptr;
        {
            QnGlobalLock hold(&mReceiverLock);
            if (mBroadcast == nullptr || mClosing.load()) return;
            b = mBroadcast;
            b->AddRef();
        }
        if (sender.sin_addr.s_addr != GetHostMachineAddress()) b->ReceivePacket(bytes, length, sender);
        b->Release();
        return;
    }
    case QUILLON_MESSAGE:
    case QUILLON_MSG_ACK: {
        if (bytes[0] == QUILLON_MSG_ACK && length < kQuillonAckMin) return;
        Distributor* ch = FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
        if (ch == nullptr) {
            ErrorReply(sender, bytes, kQnEFail);
            return;
        }
        ch->ReceivePacket(bytes, length);
        ch->Release();
        return;
    }
    case QUILLON_PROBE: {
        const uint8_t reply[6] = {QUILLON_PROBE_REPLY,
                                  0,
                                  bytes[2],
                                  bytes[3],
                                  uint8_t(kQuillonVersionBase & 0xFF),
                                  uint8_t(kQuillonVersionBase >> 8)};
        SendPacketTo(sender, reply, sizeof reply);
        return;
    }
    default: {
        QnGlobalLock hold(&mReceiverLock);
        if (!mClosing.load() && mReceiver != nullptr) mReceiver->ReceivePacket(sender, bytes, length);
        return;
    }
    }
}

void RealSocket::DisconnectMsg(const QXSockAddrIn& sender, const uint8_t* datagram, uint32_t length) {
    if (length != kQuillonDisconnectSize) {
        ErrorReply(sender, datagram, kQnErrMalformed);
        return;
    }
    Distributor* ch = FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
    if (ch == nullptr) return;
    QuillonSocket* end = ch->FindSocket(ReadLE32(datagram + 4));
    ch->Release();
    if (end == nullptr) return;
    if (end->PeerSocketId() == ReadLE32(datagram + 8))
        QueueSocketEvent(end, kQnErrPeerGone);
    else
        ErrorReply(sender, datagram, kQnErrPeerId);
    end->DropUse();
}

void RealSocket::QueuePacket(uint32_t key, const QXSockAddrIn& sender, const uint8_t* bytes, uint32_t length) {
    {
        QnGlobalLock hold(&mQueueLock);
        if (mClosing.load()) return;
        for (QuillonPacket& p : mPackets) {
            if (p.key == key && SameSender(p.sender, sender) && p.bytes[0] == bytes[0]) {
                // The newest retransmission wins; the queue position stays.
                p.bytes.assign(bytes, bytes + length);
                return;
            }
        }
        try {
            mPackets.push_back(QuillonPacket{key, sender, std::vector<uint8_t>(bytes, bytes + length)});
        } catch (const std::bad_alloc&) {
            return; // the client sends it again
        }
    }
    pl::SetEvent(mProcessingEvent);
}

// ---- the channel table --------------------------------------------------------

size_t RealSocket::LowerBound(uint32_t address, uint16_t port) const {
    // Descending by (address, port) as raw unsigned values.
    auto it = std::lower_bound(mChannels.begin(), mChannels.end(), std::make_pair(address, port),
                               [](const Entry& e, const std::pair<uint32_t, uint16_t>& k) {
                                   return e.address != k.first ? e.address > k.first : e.port > k.second;
                               });
    return size_t(it - mChannels.begin());
}

Distributor* RealSocket::FindDistributor(uint32_t address, uint16_t port) {
    QnGlobalLock hold(&mTableLock);
    if (mClosing.load() || mLost.load() != kQnOk) return nullptr;
    size_t i = LowerBound(address, port);
    if (i == mChannels.size() || mChannels[i].address != address || mChannels[i].port != port) return nullptr;
    mChannels[i].channel->AddRef();
    return mChannels[i].channel;
}

Distributor* RealSocket::GetDistributor(uint32_t address, uint16_t port) {
    QnGlobalLock hold(&mTableLock);
    if (mClosing.load() || mLost.load() != kQnOk) return nullptr;
    size_t i = LowerBound(address, port);
    if (i < mChannels.size() && mChannels[i].address == address && mChannels[i].port == port) {
        mChannels[i].channel->AddRef();
        return mChannels[i].channel;
    }
    Distributor* ch = new (std::nothrow) Distributor(address, port, this, 10, 10);
    if (ch == nullptr) return nullptr;
    try {
        mChannels.insert(mChannels.begin() + ptrdiff_t(i), Entry{address, port, ch});
    } catch (const std::bad_alloc&) {
        ch->Release();
        return nullptr;
    }
    return ch;
}

bool RealSocket::RemoveDistributor(Distributor* channel) {
    QnGlobalLock hold(&mTableLock);
    auto it = std::find_if(mChannels.begin(), mChannels.end(), [&](const Entry& e) { return e.channel == channel; });
    if (it == mChannels.end()) return false;
    mChannels.erase(it);
    return true;
}

std::vector<std::pair<uint32_t, uint16_t>> RealSocket::ChannelKeys() {
    QnGlobalLock hold(&mTableLock);
    std::vector<std::pair<uint32_t, uint16_t>> keys;
    for (const Entry& e : mChannels)
        keys.emplace_back(e.address, e.port);
    return keys;
}

void RealSocket::ScheduleProcessing(Distributor* channel) {
    // The reference is taken under the table lock alone: the transmit
    // thread holds that lock while a channel may schedule itself here, so the
    // queue lock is never taken around it.
    {
        QnGlobalLock table(&mTableLock);
        if (mClosing.load()) return;
        channel->AddRef();
    }
    bool queued = false;
    {
        QnGlobalLock hold(&mQueueLock);
        if (!mClosing.load()) {
            mProcessing.push_back(channel);
            queued = true;
        }
    }
    if (!queued) {
        QnGlobalLock table(&mTableLock);
        channel->Release();
        return;
    }
    pl::SetEvent(mProcessingEvent);
}

void RealSocket::ScheduleTransmit(Distributor* channel) {
    {
        QnGlobalLock hold(&mTableLock);
        if (mClosing.load()) return;
        mTransmit.push_back(channel);
        channel->AddRef();
    }
    pl::SetEvent(mTransmitEvent);
}

void RealSocket::ScheduleAck(Distributor* channel) {
    bool wake = false;
    {
        QnGlobalLock hold(&mTableLock);
        if (mClosing.load()) return;
        if (std::find(mAcks.begin(), mAcks.end(), channel) != mAcks.end()) return;
        // The transmit thread's wait already ends by the time of any entry
        // in the list; a first entry needs it to look again.
        wake = mAcks.empty();
        mAcks.push_back(channel);
        channel->AddRef();
    }
    if (wake) pl::SetEvent(mTransmitEvent);
}

void RealSocket::QueueSocketEvent(QuillonSocket* end, int32_t code) {
    {
        QnGlobalLock hold(&mQueueLock);
        if (mDeliveryFinished) {
            end->Reset(code);
            return;
        }
        end->AddUse();
        end->MarkDisconnected();
        mSocketEvents.emplace_back(end, code);
    }
    pl::SetEvent(mProcessingEvent);
}

void RealSocket::ConnectionLost(Distributor* channel, int32_t code) {
    channel->Disconnect();
    IRealSocketReceiver* r = nullptr;
    {
        QnGlobalLock hold(&mReceiverLock);
        r = mReceiver;
        if (r != nullptr) r->AddRef();
    }
    if (r != nullptr) {
        r->ConnectionLost(channel, code);
        r->Release();
    }
}

void RealSocket::CloseService(const char16_t* service, int32_t code) {
    std::vector<Distributor*> snapshot;
    {
        QnGlobalLock hold(&mTableLock);
        for (const Entry& e : mChannels) {
            e.channel->AddRef();
            snapshot.push_back(e.channel);
        }
    }
    IRealSocketReceiver* r = nullptr;
    {
        QnGlobalLock hold(&mReceiverLock);
        r = mReceiver;
        if (r != nullptr) r->AddRef();
    }
    for (Distributor* ch : snapshot) {
        if (r != nullptr) r->SockConnLost(ch, service, code);
        QnGlobalLock hold(&mTableLock);
        ch->Release();
    }
    if (r != nullptr) r->Release();
}

int32_t RealSocket::GetBroadcastSocket(BroadcastSocket** out, IQuillonSocketReceiver* receiver) {
    if (out == nullptr) return kQnEPointer;
    QnGlobalLock hold(&mReceiverLock);
    if (mClosing.load() || mBroadcast == nullptr || receiver == nullptr) return kQnEFail;
    int32_t hr = mBroadcast->SetReceiver(receiver);
    if (hr < 0) return hr;
    mBroadcast->AddRef();
    *out = mBroadcast;
    return hr;
}

template <class Fn> int32_t RealSocket::ForEachChannel(Fn fn) {
    QnGlobalLock hold(&mTableLock);
    if (mClosing.load()) return kQnOk;
    for (const Entry& e : mChannels)
        fn(e.channel);
    return kQnOk;
}

int32_t RealSocket::SetDisconnectTimeout(uint32_t ms) {
    return ForEachChannel([&](Distributor* ch) { ch->SetDisconnectTimeout(ms); });
}

int32_t RealSocket::SetPingTimeout(uint32_t ms) {
    return ForEachChannel([&](Distributor* ch) { ch->SetPingTimeout(ms * 1000u); });
}

int32_t RealSocket::SetTransmitWindow(uint32_t n) {
    uint32_t w = std::clamp<uint32_t>(n, 1, 100);
    return ForEachChannel([&](Distributor* ch) { ch->SetTransmitWindow(w); });
}

int32_t RealSocket::SetReceiveWindow(uint32_t n) {
    uint32_t w = std::clamp<uint32_t>(n, 1, 100);
    return ForEachChannel([&](Distributor* ch) { ch->SetReceiveWindow(w); });
}

int32_t RealSocket::SetCoalescing(bool on) {
    return ForEachChannel([&](Distributor* ch) { ch->SetCoalescing(on); });
}

// ---- the deliver thread ---------------------------------------------------

void RealSocket::DeliverSocketEvents() {
    for (;;) {
        std::pair<QuillonSocket*, int32_t> ev;
        {
            QnGlobalLock hold(&mQueueLock);
            if (mSocketEvents.empty()) return;
            ev = mSocketEvents.front();
            mSocketEvents.pop_front();
        }
        ev.first->Reset(ev.second);
        ev.first->DropUse();
    }
}

bool RealSocket::ProcessPacketsPass() {
    pl::WaitForSingleObject(mProcessingEvent, pl::INFINITE);
    bool closing = mClosing.load();
    DeliverSocketEvents();
    if (closing) {
        std::deque<Distributor*> drop;
        {
            QnGlobalLock hold(&mQueueLock);
            drop.swap(mProcessing);
        }
        for (Distributor* ch : drop) {
            QnGlobalLock hold(&mTableLock);
            ch->Release();
        }
        if (mReceiveThread != nullptr) mReceiveThread->Wait();
        if (mTransmitThread != nullptr) mTransmitThread->Wait();
        {
            QnGlobalLock hold(&mQueueLock);
            mDeliveryFinished = true;
        }
        DeliverSocketEvents();
        return false;
    }
    for (;;) {
        Distributor* ch = nullptr;
        {
            QnGlobalLock hold(&mQueueLock);
            if (mProcessing.empty()) break;
            ch = mProcessing.front();
            mProcessing.pop_front();
        }
        if (ch->ProcessNextPacket()) {
            QnGlobalLock hold(&mQueueLock);
            mProcessing.push_back(ch);
        } else {
            QnGlobalLock hold(&mTableLock);
            ch->Release();
        }
    }
    std::vector<QuillonPacket> packets;
    {
        QnGlobalLock hold(&mQueueLock);
        packets.swap(mPackets);
    }
    if (!packets.empty()) {
        QnGlobalLock hold(&mReceiverLock);
        if (!mClosing.load() && mReceiver != nullptr)
            for (const QuillonPacket& p : packets)
                mReceiver->ProcessPacket(p.sender, p.bytes.data(), uint32_t(p.bytes.size()));
    }
    {
        QnGlobalLock hold(&mQueueLock);
        if (mSocketEvents.empty() && mProcessing.empty() && mPackets.empty() && !mClosing.load())
            pl::ResetEvent(mProcessingEvent);
    }
    return true;
}

// ---- the transmit thread -------------------------------------------------------

// Drops the references of the channels waiting to transmit or to
// acknowledge, at the close. Table lock held.
void RealSocket::DropTransmitLists() {
    for (Distributor* ch : mTransmit)
        ch->Release();
    mTransmit.clear();
    for (Distributor* ch : mAcks)
        ch->Release();
    mAcks.clear();
}

bool RealSocket::SendORetryPass() {
    pl::WaitForSingleObject(mTransmitEvent, std::min(mRetryWait.load(), mAckWait));
    if (mClosing.load()) {
        QnGlobalLock hold(&mTableLock);
        DropTransmitLists();
        return false;
    }
    {
        QnGlobalLock hold(&mTableLock);
        for (size_t i = 0; i < mTransmit.size();) {
            Distributor* ch = mTransmit[i];
            if (ch->TransmitPacket()) {
                ++i;
            } else {
                mTransmit.erase(mTransmit.begin() + ptrdiff_t(i));
                ch->Release();
            }
        }
        if (mTransmit.empty()) pl::ResetEvent(mTransmitEvent);
        mAckWait = 0xFFFFFFFFu;
        for (size_t i = 0; i < mAcks.size();) {
            Distributor* ch = mAcks[i];
            uint32_t wait = 0;
            if (ch->SendOwedAck(&wait)) {
                mAckWait = std::min(mAckWait, wait);
                ++i;
            } else {
                mAcks.erase(mAcks.begin() + ptrdiff_t(i));
                ch->Release();
            }
        }
    }
    uint32_t now = QnMilliseconds();
    uint32_t elapsed = now - mLastRetryPass;
    if (elapsed < mRetryWait.load()) return true;
    mLastRetryPass = now;
    std::vector<Distributor*> timedOut;
    {
        QnGlobalLock hold(&mTableLock);
        if (mChannels.empty()) {
            mRetryWait = 250;
            return true;
        }
        uint32_t wait = 2000;
        for (const Entry& e : mChannels) {
            uint32_t mine = elapsed;
            if (e.channel->RetryFunc(&mine)) {
                wait = std::min(wait, mine);
            } else {
                e.channel->AddRef();
                timedOut.push_back(e.channel);
            }
        }
        mRetryWait = wait;
    }
    for (Distributor* ch : timedOut) {
        ConnectionLost(ch, kQnErrTimeout);
        QnGlobalLock hold(&mTableLock);
        ch->Release();
    }
    return true;
}

// ---- closing --------------------------------------------------------------

void RealSocket::Shutdown(int32_t code) {
    mClosing.store(true);
    { QnGlobalLock hold(&mQueueLock); }
    pl::SetEvent(mProcessingEvent);
    { QnGlobalLock hold(&mTableLock); }
    pl::SetEvent(mTransmitEvent);
    GiveUpChannels(code);
}

void RealSocket::GiveUpChannels(int32_t code) {
    std::vector<Distributor*> snapshot;
    {
        QnGlobalLock hold(&mTableLock);
        for (const Entry& e : mChannels) {
            e.channel->AddRef();
            snapshot.push_back(e.channel);
        }
    }
    for (Distributor* ch : snapshot) {
        ConnectionLost(ch, code);
        QnGlobalLock hold(&mTableLock);
        ch->Release();
    }
}

void RealSocket::Close() {
    if (mClosing.exchange(true)) return;
    if (mCountedOpen) --gOpenTransports;
    {
        std::lock_guard<std::mutex> state(mStateLock);
        mQueueSends = true;
        // Without a loop nothing reads the socket: it closes once the queue
        // has gone.
        if (!mReceiveRuns.load()) mLoopDone = true;
    }
    { QnGlobalLock hold(&mTableLock); }
    BroadcastSocket* b = nullptr;
    {
        QnGlobalLock hold(&mReceiverLock);
        b = mBroadcast;
        mBroadcast = nullptr;
    }
    if (b != nullptr) b->Release();
    // The notices to the channels' peers are queued here and go from the
    // close's send thread.
    Shutdown(kQnEAbort);
    mCloseSendThread = new (std::nothrow) CloseSendThread(this);
    AddRef();
    if (mCloseSendThread == nullptr || !mCloseSendThread->Start(8192)) {
        Release();
        SendCloseQueue(false);
    }
    if (mReceiveRuns.load()) {
        // The receive loop leaves first (see the top of this file).
        if (mReceiveThreadId.load() != pl::GetCurrentThreadId()) AwaitReceiveLoop();
        return;
    }
    pl::WaitForSingleObject(mSocketDone, kCloseWaitMs);
}

// Waits, within kCloseWaitMs, until the receive loop has left, and then a
// little for the socket to close. A thread of its own wakes the loop
// meanwhile: a send waits as long as the socket layer keeps it (a proxied
// sendto until the host side answers, which a host side that is slow or
// gone never does in time), and the close waits no longer than its bound.
// Without that thread the wakes are sent here.
void RealSocket::AwaitReceiveLoop() {
    mWakeThread = new (std::nothrow) WakeThread(this);
    AddRef();
    if (mWakeThread == nullptr || !mWakeThread->Start(8192)) {
        Release();
        WakeReceiveLoop();
    } else {
        pl::WaitForSingleObject(mReceiveEnded, kCloseWaitMs);
    }
    if (pl::WaitForSingleObject(mReceiveEnded, 0) != pl::WAIT_OBJECT_0)
        QnTrace("RealSocket: the receive loop of socket %d has not left within %u ms; it closes the socket as it "
                "leaves\n",
                int(mSocket), unsigned(kCloseWaitMs));
    pl::WaitForSingleObject(mSocketDone, kCloseSendGraceMs);
}

// Wakes the receive loop with a datagram to the socket's own address until
// the loop has left, within kCloseWaitMs. The wakes go past the send lock
// and the close's queue (their order matters to nobody, and a send another
// thread holds up must not hold them up), but none is sent once the socket
// is closed.
void RealSocket::WakeReceiveLoop() {
    const uint8_t wake = 0;
    for (uint32_t waited = 0; waited < kCloseWaitMs; waited += kCloseWakeIntervalMs) {
        SendNow(mWakeTo, &wake, sizeof wake);
        if (pl::WaitForSingleObject(mReceiveEnded, kCloseWakeIntervalMs) == pl::WAIT_OBJECT_0) return;
    }
}
