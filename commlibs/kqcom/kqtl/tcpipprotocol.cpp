// The protocol of the "tcpip" scheme: a connection over a plain TCP byte
// stream to the URL's host and port, with no framing of its own. Received
// bytes go to the connection's parser as a stream; written values are
// serialised by the parser straight into the socket.
//
// Socket reports arrive on the threads that run socket completions and on
// the main thread. They never call the connection directly: each becomes a
// request (a status or a block of received bytes) run at once through the
// request entry point, under the socket lock, and only when the registry
// of live protocol objects still holds its object.
//
// The client (the connection) is kept without a count, as every protocol
// keeps it, and is cleared by Disconnect under the socket lock; its users
// release it under that lock (see tltpthread.h), so a request that finds
// the client set finds it alive.
//
// A peer that sends without pause cannot hold one report for ever: one
// report takes at most KQTLGetTCPReceiveBlockBound() blocks, and the socket
// reports the rest as its next wait for data finds it.
//
// Received blocks are parsed on a thread of the object's own, in order, not
// on the thread of the socket's report: the main thread, which runs the
// reports of every socket, only copies the bytes out. A status report that
// follows data still waiting there waits behind it; with nothing waiting it
// runs at once, as before. The parser may let the locks go while it checks a
// large value (KQTLReceiveScope), so one connection's value holds neither
// the others nor the client's end. Disconnect moves the object's generation
// on: what waits is dropped, and a value in progress is abandoned. The
// thread holds a reference to the object and ends once it has been idle for
// the linger time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/tlparserint.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "platform/threads.h"

namespace {

constexpr KQResult kInProgress = int32(0x800A4687u);   // engine error 55
constexpr KQResult kTimedOut = int32(0x800A4688u);     // engine error 56
constexpr KQResult kNotConnected = int32(0x800A4690u); // engine error 64
constexpr KQResult kClosedByPeer = int32(0x800A4692u); // engine error 66
constexpr int32 kBlockSize = 10240;
constexpr int32 kFirstBlockFlags = 0x11;
constexpr int32 kLaterBlockFlags = 0x10;

std::atomic<int32> gBlockBound{16};
std::atomic<uInt32> gLingerMs{500};
std::atomic<int32> gAbandons{0};
constexpr pl::DWORD kReceiveStack = 1024 * 1024;

// The receiving threads running: counted before a thread starts and after
// its last touch of any object, so the client's end can wait for them.
struct Receivers {
    std::mutex lock;
    std::condition_variable ended;
    int32 running = 0;
};
Receivers& ReceiversOf() {
    static Receivers* r = new Receivers; // threads may end while the process ends
    return *r;
}

class CTL_TCPIPProtocol;

// The registry of live protocol objects.
struct Registry {
    std::mutex lock;
    std::set<CTL_TCPIPProtocol*> live;
};
Registry& Live() {
    static Registry* registry = new Registry; // completions may outlive static destruction
    return *registry;
}

// A received block as a stream; the block is the request's own.
class TCPReadFromSocketRequest;

class CTL_TCPIPProtocol final : public ITesslineProtocol, public ISequentialStream, public IKQAsyncSocketCallback {
public:
    CTL_TCPIPProtocol() {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().live.insert(this);
    }

    // The object with a reference, when it is still registered and not
    // ending.
    static CTL_TCPIPProtocol* Find(void* object) {
        Registry& r = Live();
        std::lock_guard<std::mutex> hold(r.lock);
        auto* p = static_cast<CTL_TCPIPProtocol*>(object);
        if (!r.live.count(p)) return nullptr;
        int32 n = p->mRefs.load();
        while (n > 0)
            if (p->mRefs.compare_exchange_weak(n, n + 1)) return p;
        return nullptr;
    }

    // ---- IUnknown ----

    KQResult QueryInterface(const KQGUID& iid, void** out) override {
        if (!out) return kE_POINTER;
        *out = nullptr;
        if (iid == kIIDUnknown || iid == kIIDTesslineProtocol)
            *out = static_cast<ITesslineProtocol*>(this);
        else if (iid == kIIDSequentialStream)
            *out = static_cast<ISequentialStream*>(this);
        else if (iid == kIIDKQAsyncSocketCallback)
            *out = static_cast<IKQAsyncSocketCallback*>(this);
        else
            return kE_NOINTERFACE;
        AddRef();
        return kS_OK;
    }
    uInt32 AddRef() override { return uInt32(mRefs.fetch_add(1) + 1); }
    uInt32 Release() override {
        const int32 n = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return uInt32(n < 0 ? 0 : n);
    }

    // ---- ITesslineProtocol ----

    KQResult Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32) override {
        CKQMutexLock hold(TLTPThreadSocketLock());
        if (client) mClient = client;
        if (url) mUrl = *url;
        std::string host = mUrl.mHost.Str();
        const size_t q = host.find('?');
        if (q != std::string::npos) host.erase(q);
        mMode = int32(mode);
        mDataSeen = 0;
        CKQStr address;
        address.Format("%s:%ld", host.c_str(), long(mUrl.mPort));
        KQResult hr = kS_OK;
        if (!mSocket) {
            void* made = nullptr;
            hr = KQComCreateInstance(kKQClassAsyncSocket, kIIDKQAsyncSocket, &made);
            mSocket = KQSucceeded(hr) ? static_cast<IKQAsyncSocket*>(made) : nullptr;
            if (KQSucceeded(hr) && !mSocket) hr = kE_FAIL;
        }
        if (mSocket) hr = mSocket->Connect(static_cast<IKQAsyncSocketCallback*>(this), 0, address.c_str(), -1);
        KQTrace("CTL_TCPIPProtocol::ConnectTo hr = %d\n", int(hr));
        if (hr == kInProgress) {
            KQTrace("CTL_TCPIPProtocol::Connect: Ignoring E_QXINPROGRESS\n");
        } else if (KQFailed(hr)) {
            KQTrace("CTL_TCPIPProtocol::Connect: Invoking ProtocolSetStatus for hr = %d\n", int(hr));
            SetStatusText(kKQTLStateError, hr, "TCP/IP Socket Connect Failed");
        }
        return hr;
    }

    KQResult Disconnect() override {
        CKQMutexLock hold(TLTPThreadSocketLock());
        Abandon();
        // The close reports OnDisconnect while the mode is still set.
        if (mSocket) mSocket->Close();
        mMode = 0;
        mDataSeen = 0;
        mClient = nullptr;
        return kS_OK;
    }

    KQResult SyncRead() override { return kS_OK; }

    KQResult SyncWrite(CZPFlex* value) override {
        CKQMutexLock hold(TLTPThreadSocketLock());
        if (!mClient) return kE_FAIL;
        return mClient->WriteStream(static_cast<ISequentialStream*>(this), value);
    }

    // Slot 7: a received block to the connection's parser, on the object's
    // receiving thread (see above) with the generation the block came in.
    virtual KQResult HandleReceivedData(ISequentialStream* block) {
        ITesslineProtocolClient* client = mClient;
        if (!client) return kE_FAIL;
        const int32 flags = mDataSeen.exchange(1) ? kLaterBlockFlags : kFirstBlockFlags;
        AddRef();
        {
            KQTLReceiveScope scope(&mGeneration, mRunGeneration);
            client->ParseStream(block, -1, flags);
        }
        Release();
        return kS_OK;
    }

    // ---- The receiving thread ----

    // Hands a request to the receiving thread (data, or a status behind
    // data); the queue owns it from here.
    void Enqueue(TLTPThreadQueueRequest* request, uInt32 generation);
    // A status: at once when no data waits or is in hand, else behind it.
    void RequestOrdered(TLTPThreadQueueRequest* request);
    // Moves the generation on: what waits is dropped, a value in progress
    // is given up.
    void Abandon();
    uInt32 Generation() const { return mGeneration.load(std::memory_order_acquire); }
    static uInt32 ReceiveProc(void* arg);
    // Runs the queue; with linger, waits that long for more before it ends.
    void ReceiveLoop(bool linger);

    // Slot 8.
    virtual KQResult SetStatus(int32 state, KQResult hr, IKQStr* text) {
        if (!mClient) return kE_FAIL;
        return mClient->ProtocolSetStatus(state, hr, text, 0);
    }

    // ---- ISequentialStream over the socket ----

    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        if (got) *got = 0;
        if (!mSocket) return kE_FAIL;
        int32 count = 0;
        const KQResult hr = mSocket->Read(buf, int32(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n), &count);
        if (got) *got = uInt32(count < 0 ? 0 : count);
        return hr;
    }

    KQResult Write(const void* data, uInt32 n, uInt32* written) override {
        if (written) *written = n;
        if (!mSocket) return kE_FAIL;
        return mSocket->Write(data, int32(n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n), -1);
    }

    // ---- IKQAsyncSocketCallback ----

    KQResult OnConnect(KQResult hr) override {
        KQTrace("CTL_TCPIPProtocol::OnConnect err = %d\n", int(hr));
        if (hr == kS_OK)
            RequestStatus(kKQTLStateActive, kS_OK, "Connected");
        else
            RequestStatus(kKQTLStateError, hr, "Not Connected");
        return kS_OK;
    }
    KQResult OnReserved4(KQResult) override { return kS_OK; }
    KQResult OnReceive(KQResult hr) override;
    KQResult OnWrite(KQResult hr) override {
        KQTrace("CTL_TCPIPProtocol::OnWrite err = %d\n", int(hr));
        if (hr == kNotConnected || hr == kClosedByPeer) RequestStatus(kKQTLStateError, hr, "Write failed");
        return kS_OK;
    }
    KQResult OnDisconnect(KQResult hr) override {
        KQTrace("CTL_TCPIPProtocol::OnDisconnect err = %d\n", int(hr));
        // Our writes wait without end, so a time-out here is the socket
        // giving up a peer that stopped reading: the connection is gone.
        if ((mDataSeen == 0 && (mMode < 1 || hr != kS_OK)) || hr == kTimedOut)
            RequestStatus(kKQTLStateError, hr, "Write failed");
        // A peer that closes after its data leaves the connection with no
        // one at the other end: it hears so now, not at its next write.
        else if (hr == kClosedByPeer)
            RequestStatus(kKQTLStateError, hr, "Not Connected");
        return kS_OK;
    }

    void SetStatusText(int32 state, KQResult hr, const char* text) {
        CKQStr t(text);
        SetStatus(state, hr, &t);
    }

private:
    ~CTL_TCPIPProtocol() {
        {
            std::lock_guard<std::mutex> hold(Live().lock);
            Live().live.erase(this);
        }
        for (auto& queued : mQueue)
            delete queued.request;
        if (mSocket) mSocket->Release();
    }

    struct Queued {
        TLTPThreadQueueRequest* request;
        uInt32 generation;
    };

    void RequestStatus(int32 state, KQResult hr, const char* text);

    std::atomic<int32> mRefs{1};
    ITesslineProtocolClient* mClient = nullptr; // not counted (see above)
    IKQAsyncSocket* mSocket = nullptr;
    CTLURL mUrl;
    int32 mMode = 0;
    // Set on the receiving thread, read by the socket's reports.
    std::atomic<int32> mDataSeen{0};
    // The receiving thread's queue and state, under mQueueLock.
    std::mutex mQueueLock;
    std::condition_variable mQueueWake;
    std::deque<Queued> mQueue;
    bool mReceiving = false; // a thread runs (or is being started)
    bool mInHand = false;    // it runs a request now
    std::atomic<uInt32> mGeneration{1};
    uInt32 mRunGeneration = 0; // of the request in hand (receiving thread only)
};

// Runs under the socket lock, on the registered object only. The
// publishing lock comes first: the connection's client may take it, and
// requests run at once take the socket lock inside it.
template <class Body> void RunOnProtocol(void* object, Body body) {
    CKQMutexLock publishing(KQTLPublishingLock());
    CKQMutexLock hold(TLTPThreadSocketLock());
    if (CTL_TCPIPProtocol* p = CTL_TCPIPProtocol::Find(object)) {
        body(p);
        p->Release();
    }
}

class TCPProtocolSetStatus final : public TLTPThreadQueueRequest {
public:
    TCPProtocolSetStatus(CTL_TCPIPProtocol* p, int32 state, KQResult hr, const char* text)
        : TLTPThreadQueueRequest(p), mState(state), mHr(hr), mText(text) {}
    int32 Kind() const override { return kTLTPRequestTCPSetStatus; }
    const char* Name() const override { return "TCPProtocolSetStatus"; }
    void Run() override {
        RunOnProtocol(mProtocol, [this](CTL_TCPIPProtocol* p) { p->SetStatus(mState, mHr, &mText); });
    }

private:
    int32 mState;
    KQResult mHr;
    CKQStr mText;
};

class TCPReadFromSocketRequest final : public TLTPThreadQueueRequest, public ISequentialStream {
public:
    TCPReadFromSocketRequest(CTL_TCPIPProtocol* p, std::unique_ptr<uChar[]> block, uInt32 size)
        : TLTPThreadQueueRequest(p), mBlock(std::move(block)), mSize(size) {}
    int32 Kind() const override { return kTLTPRequestTCPRead; }
    const char* Name() const override { return "TCPReadFromSocketRequest"; }
    void Run() override {
        RunOnProtocol(mProtocol, [this](CTL_TCPIPProtocol* p) { p->HandleReceivedData(this); });
    }

    // The request owns itself: counts do nothing.
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_FAIL;
    }
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        const uInt32 k = n < mSize - mPos ? n : mSize - mPos;
        if (k && buf) std::memcpy(buf, mBlock.get() + mPos, k);
        mPos += k;
        if (got) *got = k;
        return kS_OK;
    }
    KQResult Write(const void*, uInt32, uInt32*) override { return kE_FAIL; }

private:
    std::unique_ptr<uChar[]> mBlock;
    uInt32 mSize;
    uInt32 mPos = 0;
};

void CTL_TCPIPProtocol::RequestStatus(int32 state, KQResult hr, const char* text) {
    RequestOrdered(new TCPProtocolSetStatus(this, state, hr, text));
}

void CTL_TCPIPProtocol::RequestOrdered(TLTPThreadQueueRequest* request) {
    {
        std::lock_guard<std::mutex> hold(mQueueLock);
        if (mInHand || !mQueue.empty()) {
            mQueue.push_back({request, Generation()});
            mQueueWake.notify_one();
            return;
        }
    }
    TLTPThreadAddQueueRequest(request, false);
}

void CTL_TCPIPProtocol::Enqueue(TLTPThreadQueueRequest* request, uInt32 generation) {
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(mQueueLock);
        mQueue.push_back({request, generation});
        if (!mReceiving) {
            mReceiving = true;
            start = true;
        } else {
            mQueueWake.notify_one();
        }
    }
    if (!start) return;
    AddRef();
    Receivers& r = ReceiversOf();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        ++r.running;
    }
    pl::DWORD id = 0;
    pl::HANDLE thread = pl::CreateThread(nullptr, kReceiveStack, &ReceiveProc, this, 0, &id);
    if (thread) {
        pl::CloseHandle(thread);
        return;
    }
    // No thread: the requests run here, as on the report's thread, and
    // nothing waits for more.
    ReceiveLoop(false);
}

void CTL_TCPIPProtocol::Abandon() {
    std::deque<Queued> dropped;
    {
        std::lock_guard<std::mutex> hold(mQueueLock);
        mGeneration.fetch_add(1, std::memory_order_acq_rel);
        if (mInHand) gAbandons++;
        dropped.swap(mQueue);
        mQueueWake.notify_one();
    }
    for (auto& queued : dropped)
        delete queued.request;
}

uInt32 CTL_TCPIPProtocol::ReceiveProc(void* arg) {
    static_cast<CTL_TCPIPProtocol*>(arg)->ReceiveLoop(true);
    return 0;
}

void CTL_TCPIPProtocol::ReceiveLoop(bool linger) {
    CTL_TCPIPProtocol* self = this;
    for (;;) {
        Queued next{};
        {
            std::unique_lock<std::mutex> hold(self->mQueueLock);
            self->mInHand = false;
            const auto wait = std::chrono::milliseconds(linger ? gLingerMs.load() : 0);
            if (!self->mQueueWake.wait_for(hold, wait, [&] { return !self->mQueue.empty(); })) {
                self->mReceiving = false;
                break;
            }
            next = self->mQueue.front();
            self->mQueue.pop_front();
            self->mInHand = true;
        }
        self->mRunGeneration = next.generation;
        if (next.generation == self->Generation()) next.request->Run();
        delete next.request;
    }
    // The reference the start took; the object may end here.
    self->Release();
    Receivers& r = ReceiversOf();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        --r.running;
    }
    r.ended.notify_all();
}

KQResult CTL_TCPIPProtocol::OnReceive(KQResult hr) {
    KQTrace("CTL_TCPIPProtocol::OnReceive err = %d\n", int(hr));
    if (!mSocket) return kE_FAIL;
    AddRef();
    if (hr != kS_OK) {
        RequestStatus(kKQTLStateError, hr, "Receive failed");
    } else {
        const int32 bound = gBlockBound.load();
        auto buffer = std::make_unique<uChar[]>(kBlockSize);
        for (int32 blocks = 0; mSocket && blocks < bound; ++blocks) {
            int32 count = 0;
            mSocket->Read(buffer.get(), kBlockSize, &count);
            if (count <= 0) break;
            if (count > kBlockSize) count = kBlockSize;
            auto block = std::make_unique<uChar[]>(size_t(count));
            std::memcpy(block.get(), buffer.get(), size_t(count));
            Enqueue(new TCPReadFromSocketRequest(this, std::move(block), uInt32(count)), Generation());
        }
    }
    Release();
    return kS_OK;
}

} // namespace

void KQTLSetTCPReceiveBlockBound(int32 blocks) {
    gBlockBound.store(blocks < 1 ? 1 : blocks);
}

int32 KQTLGetTCPReceiveBlockBound() {
    return gBlockBound.load();
}

uInt32 KQTLSetTCPReceiveLinger(uInt32 ms) {
    return gLingerMs.exchange(ms);
}

int32 KQTLTCPReceiveThreads() {
    Receivers& r = ReceiversOf();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.running;
}

int32 KQTLTCPReceiveAbandons() {
    return gAbandons.load();
}

bool KQTLTCPReceiveTerminate(uInt32 ms) {
    // Every live object moves on; each is held while it is told, so none
    // ends under the call.
    std::vector<void*> listed;
    {
        Registry& reg = Live();
        std::lock_guard<std::mutex> hold(reg.lock);
        listed.assign(reg.live.begin(), reg.live.end());
    }
    for (void* object : listed)
        if (CTL_TCPIPProtocol* p = CTL_TCPIPProtocol::Find(object)) {
            p->Abandon();
            p->Release();
        }
    Receivers& r = ReceiversOf();
    std::unique_lock<std::mutex> hold(r.lock);
    return r.ended.wait_for(hold, std::chrono::milliseconds(ms), [&] { return r.running == 0; });
}

KQResult KQTLTCPIPProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    if (outer) return kE_INVALIDARG; // objects are never aggregated
    auto* p = new (std::nothrow) CTL_TCPIPProtocol;
    if (!p) return kE_OUTOFMEMORY;
    const KQResult hr = p->QueryInterface(iid, out);
    p->Release();
    return hr;
}
