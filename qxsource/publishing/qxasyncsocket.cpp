// The engine's asynchronous socket.
//
// One 2048-byte buffer and at most one outstanding NC read per socket; the
// received bytes are valid only during OnReceive (starting the next wait
// resets the buffer). Its count is atomic; a read and a close, which come on
// different threads, agree under the socket's I/O lock; its users serialise
// their other calls; the jar's lock makes a completion's look-up and the
// socket's end exclusive.

#include "qxsource/publishing/qxasyncsocket.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "mgsource/network/connect.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"
#include "qxapi/debug.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/timemgr.h"
#include "qxsource/exec/execsys.h"

namespace {

constexpr int32 kBufferSize = 2048;
constexpr int32 kMaxHostLength = 255;

std::mutex gJarLock;
MCCookieJar gJar = nullptr; // guarded by gJarLock
std::atomic<int32> gConnectBound{30000};
std::atomic<int32> gWriteBound{30000};
std::atomic<int32> gLive{0};
std::atomic<int32> gDemoTick{2000};

class QXAsyncSocket;
QXAsyncSocket* FindSocket(int32 cookie);

class QXAsyncSocket final : public IKQAsyncSocket {
public:
    explicit QXAsyncSocket(MCCookie cookie) : mCookie(cookie) { ++gLive; }

    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(mRefCount.fetch_add(1) + 1); }
    uInt32 Release() override {
        const int32 n = mRefCount.fetch_sub(1) - 1;
        if (n < 1) {
            Close();
            if (mConn) NCClose(mConn);
            mConn = 0;
            delete this;
        }
        return uInt32(n < 0 ? 0 : n);
    }
    // A reference unless the socket is already ending.
    bool TryAddRef() {
        int32 n = mRefCount.load();
        while (n > 0)
            if (mRefCount.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }

    KQResult Connect(IKQAsyncSocketCallback* callback, int32, const char* address, int32 timeoutMs) override {
        Close();
        if (callback) callback->AddRef();
        {
            std::lock_guard<std::mutex> hold(mCallbackLock);
            mCallback = callback;
        }
        mAddress = address ? address : "";
        std::memset(&mAddr, 0, sizeof mAddr);
        if (mAddress == kKQDemoServerAddress) return StartDemo();
        if (!ParseAddress()) {
            // Nothing to connect to: reported as a bad address, never a
            // connect to a zeroed one.
            const KQResult hr = TLMgErrToHResult(kNCErrAddr);
            SetLastError(hr);
            return mCallback ? mCallback->OnConnect(hr) : hr;
        }
        const int32 timeout = timeoutMs < 0 ? gConnectBound.load() : timeoutMs;
        // The layer stores the connection before it lets its lock go: its
        // completion, which may be delivered before NCConnect2 returns (on
        // this thread on the call's way out, or on another), finds it and
        // starts the wait for data.
        const MgErr err = NCConnect2(nullptr, &mAddr, &ConnectDone, int32(mCookie), timeout, &mConn, 0);
        const KQResult hr = TLMgErrToHResult(err);
        SetLastError(hr);
        if (err == kNCErrPending || !mCallback) return hr;
        AddRef();
        const KQResult answer = mCallback->OnConnect(hr);
        if (err == kMgErrNone && mCallback) StartWaitForData();
        Release();
        return answer;
    }
    KQResult Reserved4(IKQStr*) override { return kE_NOTIMPL; }
    KQResult Reserved5(IKQStr*) override { return kE_NOTIMPL; }
    KQResult GetAddress(IKQStr* text) override {
        if (!text) return kE_POINTER;
        const int32 n = int32(mAddress.size());
        if (KQFailed(text->SetLength(n, 0))) return kE_OUTOFMEMORY;
        if (n) std::memcpy(text->GetWriteBuffer(), mAddress.data(), size_t(n));
        return kS_OK;
    }
    KQResult Reserved7() override { return kE_NOTIMPL; }
    KQResult Close() override { return CloseReporting(true, kS_OK); }
    KQResult Read(void* buffer, int32 size, int32* count) override {
        if (!count) return kE_POINTER;
        *count = 0;
        // A Close on another thread waits until this read has taken its bytes.
        std::lock_guard<std::mutex> io(mIoLock);
        if (mReadPending || size <= 0 || !buffer) return kS_OK;
        auto* out = static_cast<uChar*>(buffer);
        if (size < mAvailable) {
            std::memcpy(out, mCursor, size_t(size));
            mCursor += size;
            mAvailable -= size;
            *count = size;
            return kS_OK;
        }
        const int32 held = mAvailable;
        if (held) std::memcpy(out, mCursor, size_t(held));
        mCursor += held;
        mAvailable = 0;
        *count = held;
        if (size > held && mConn) {
            int32 len = size - held;
            if (NCRead2(mConn, out + held, &len, 0, nullptr, 0, kNCReadImmediate) == kMgErrNone && len > 0)
                *count += len;
        }
        return kS_OK;
    }
    KQResult Write(const void* data, int32 size, int32 timeoutMs) override {
        AddRef();
        const bool pump = IsUIThread() || ThIsMainThread();
        const bool endless = timeoutMs < 0;
        const int32 timeout = endless ? gWriteBound.load() : timeoutMs;
        const uInt32 start = MilliSecs();
        MgErr result = kNCErrNotConn;
        for (;;) {
            const uInt32 conn = mConn;
            if (!conn) break;
            std::atomic<int32> status{kNCErrPending};
            int32 len = size;
            result = NCWrite2(conn, static_cast<UPtr>(const_cast<void*>(data)), &len, timeout, &WriteDone,
                              int32(reinterpret_cast<uintptr_t>(&status)));
            if (result == kNCErrPending) {
                // The NC layer's own time-out ends the write: the status
                // always changes, and the completion writes it while it
                // still lives here. The write is stepped here too, not only
                // by the poll handler: its thread may be the one waiting for
                // this writer (for the publishing lock a request holds while
                // it writes).
                while (status.load() == kNCErrPending) {
                    PumpOnce(pump);
                    if (status.load() == kNCErrPending) QXNCStepWrite(conn);
                }
                result = status.load();
            }
            if (result != kNCErrBusy) break;
            // Another write is pending: try again within the time-out.
            if (int32(MilliSecs() - start) >= timeout) {
                result = kNCErrTimeout;
                break;
            }
            PumpOnce(pump);
            QXNCStepWrite(conn);
        }
        const KQResult hr = TLMgErrToHResult(result);
        SetLastError(hr);
        if (mRefCount.load() < 2)
            DBPrintf("no one to return messages to\n");
        else if (mCallback)
            mCallback->OnWrite(hr);
        // A peer that does not read: the write that was to wait without end
        // gives up the connection.
        if (endless && result == kNCErrTimeout) CloseReporting(true, hr);
        Release();
        return hr;
    }
    KQResult GetLastError() override { return mLastError; }
    virtual void SetLastError(KQResult hr) { mLastError = hr; }

    // Closes the connection; without report the callback is let go quietly.
    // A failure given as why is reported instead of the close's own result.
    KQResult CloseReporting(bool report, KQResult why) {
        // The callback is taken first: the close completes the pending read
        // at once (as closed), and that is no peer's close to report.
        IKQAsyncSocketCallback* callback = nullptr;
        {
            std::lock_guard<std::mutex> hold(mCallbackLock);
            callback = mCallback;
            mCallback = nullptr;
        }
        StopDemo();
        uInt32 conn = 0;
        {
            std::lock_guard<std::mutex> io(mIoLock);
            conn = mConn;
            mConn = 0;
            mReadPending = 0;
            mAvailable = 0;
        }
        const KQResult hr = conn ? TLMgErrToHResult(NCClose(conn)) : kS_OK;
        if (callback) {
            if (report) callback->OnDisconnect(KQFailed(why) ? why : hr);
            callback->Release();
        }
        return hr;
    }
    void Orphan() { mCookie = 0; }

    // The demo server: no connection, a receive report every tick (on the
    // thread that connected, from its occurrence dispatch) until Close.
    KQResult StartDemo() {
        mDemoOcc = AllocOccur();
        mDemoHdlr =
            mDemoOcc ? AllocOccurHdlr(mDemoOcc, &DemoTick, reinterpret_cast<void*>(uintptr_t(mCookie)), nullptr) : 0;
        if (!mDemoHdlr) {
            StopDemo();
            return kE_OUTOFMEMORY;
        }
        SetLastError(kS_OK);
        ArmDemo();
        return kS_OK;
    }
    void ArmDemo() {
        OnOccurrence(mDemoHdlr, 1);
        OccurAtTime(mDemoOcc, MilliSecs() + uInt32(gDemoTick.load()));
    }
    void StopDemo() {
        if (mDemoOcc) OccurCancelTimed(mDemoOcc);
        if (mDemoHdlr) DeallocOccurHdlr(mDemoHdlr);
        if (mDemoOcc) DeallocOccur(mDemoOcc);
        mDemoHdlr = 0;
        mDemoOcc = 0;
    }
    static void DemoTick(void* arg) {
        QXAsyncSocket* s = FindSocket(int32(uintptr_t(arg)));
        if (!s) return;
        if (IKQAsyncSocketCallback* callback = s->HeldCallback()) {
            callback->OnReceive(kS_OK);
            callback->Release();
        }
        if (s->mDemoHdlr && s->mCallback) s->ArmDemo();
        s->Release();
    }
    // The callback with a reference for the length of one report, or null.
    IKQAsyncSocketCallback* HeldCallback() {
        std::lock_guard<std::mutex> hold(mCallbackLock);
        if (mCallback) mCallback->AddRef();
        return mCallback;
    }

    static void ConnectDone(NCEvt* evt, uInt32) {
        QXAsyncSocket* s = FindSocket(evt->userData);
        if (!s) return;
        if (IKQAsyncSocketCallback* callback = s->HeldCallback()) {
            callback->OnConnect(TLMgErrToHResult(evt->err));
            if (evt->err == kMgErrNone && s->mCallback && s->mConn) s->StartWaitForData();
            callback->Release();
        }
        s->Release();
    }
    static void ReadDone(NCEvt* evt, uInt32) {
        QXAsyncSocket* s = FindSocket(evt->userData);
        if (!s) return;
        if (IKQAsyncSocketCallback* callback = s->HeldCallback()) {
            s->mInReadCallback = 1;
            s->mReadPending = 0;
            if (evt->err == kNCErrClosed) {
                callback->OnDisconnect(TLMgErrToHResult(kNCErrClosed));
            } else {
                s->mAvailable = evt->err == kMgErrNone ? evt->u.io.done : 0;
                callback->OnReceive(TLMgErrToHResult(evt->err));
                if (s->mCallback && s->mConn) s->StartWaitForData();
            }
            s->mInReadCallback = 0;
            callback->Release();
        }
        s->Release();
    }
    static void WriteDone(NCEvt* evt, uInt32) {
        auto* status = reinterpret_cast<std::atomic<int32>*>(uintptr_t(uInt32(evt->userData)));
        if (!status || status->load() != kNCErrPending) {
            DBPrintf("Error code destination is invalid during write call back\n");
            return;
        }
        status->store(evt->err);
    }
    static void DeliverData(int32 a, int32, int32, int32) {
        auto* s = reinterpret_cast<QXAsyncSocket*>(uintptr_t(uInt32(a)));
        if (IKQAsyncSocketCallback* callback = s->HeldCallback()) {
            if (s->mReadPending == 1) DBPrintf("Handling new asynchronous socket data when waiting for data\n");
            callback->OnReceive(kS_OK);
            if (s->mCallback && s->mConn) s->StartWaitForData();
            callback->Release();
        }
        s->Release();
    }

private:
    ~QXAsyncSocket() {
        if (mInReadCallback) DBPrintf("Destroying QX Asynchronous Socket when read callback is in progress\n");
        {
            std::lock_guard<std::mutex> hold(gJarLock);
            if (gJar && mCookie) MCDisposeCookie(gJar, mCookie, nullptr);
        }
        --gLive;
    }

    static void PumpOnce(bool pump) {
        WSleep(1);
        if (pump) ThPumpMainLoop(0);
        OccurRunPendingHere();
    }

    // "host:port": the host resolved, the port a decimal number 0-65535.
    bool ParseAddress() {
        const size_t colon = mAddress.find(':');
        if (colon == std::string::npos || colon == 0 || colon > size_t(kMaxHostLength)) return false;
        uChar host[kMaxHostLength + 1];
        host[0] = uChar(colon);
        std::memcpy(host + 1, mAddress.data(), colon);
        if (NCHostToAddr(host, &mAddr) != kMgErrNone || mAddr.family != kNCFamilyIP) return false;
        const std::string port = mAddress.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        uInt32 value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + uInt32(c - '0');
        }
        if (value > 0xFFFF) return false;
        NCAddrSetPort(&mAddr, uInt16(value));
        return true;
    }

    void StartWaitForData() {
        if (mReadPending) DBPrintf("Start waiting for data at unexpected state\n");
        mCursor = mBuffer;
        mAvailable = 0;
        int32 len = kBufferSize;
        // Pending before the read is made: its completion may be delivered
        // before NCRead2 returns (on another thread too), and must find the
        // buffer the layer's and then hand it back, not have it taken again
        // afterwards (a Read would then find nothing and the bytes be lost).
        mReadPending = 1;
        const MgErr err = NCRead2(mConn, mBuffer, &len, -1, &ReadDone, int32(mCookie), kNCReadImmediate);
        if (err == kNCErrPending) return;
        mReadPending = 0;
        if (err == kMgErrNone) {
            mAvailable = len;
            AddRef();
            if (WPostProcEvent(&DeliverData, 0, 0, int32(reinterpret_cast<uintptr_t>(this)), 0, 0, 0) != kMgErrNone)
                Release();
        } else if (IKQAsyncSocketCallback* callback = HeldCallback()) {
            // The socket cannot read any more: its user hears it as the end
            // of the connection instead of waiting for data for ever. A
            // Close on another thread may clear the callback meanwhile.
            callback->OnDisconnect(TLMgErrToHResult(err));
            callback->Release();
        }
    }

    uInt32 mConn = 0;
    MCCookie mCookie;
    NCAddr mAddr{};
    // Set and cleared under mCallbackLock; a completion calls it through a
    // reference of its own (HeldCallback), so a Close on another thread
    // never frees the callback under the call.
    IKQAsyncSocketCallback* mCallback = nullptr;
    std::mutex mCallbackLock;
    // Read and the close agree on the connection and the buffer's state
    // under it: the close comes on the publishing thread while a receive
    // report on the main thread reads.
    std::mutex mIoLock;
    std::string mAddress;
    KQResult mLastError = kS_OK;
    std::atomic<int32> mRefCount{1};
    int32 mReadPending = 0;
    int32 mAvailable = 0;
    uChar* mCursor = mBuffer;
    uChar mBuffer[kBufferSize];
    int32 mInReadCallback = 0;
    Occurrence mDemoOcc = 0;
    OccurHdlr mDemoHdlr = 0;
};

QXAsyncSocket* FindSocket(int32 cookie) {
    std::lock_guard<std::mutex> hold(gJarLock);
    if (!gJar) return nullptr;
    QXAsyncSocket* s = nullptr;
    if (MCGetCookieInfo(gJar, MCCookie(cookie), &s) != kMgErrNone || !s) return nullptr;
    return s->TryAddRef() ? s : nullptr;
}

} // namespace

MgErr QXAsyncSocketInit() {
    std::lock_guard<std::mutex> hold(gJarLock);
    if (gJar) return kMgErrNone;
    gJar = MCNewJar();
    return gJar ? kMgErrNone : kMgErrMemFull;
}

void QXAsyncSocketUninit() {
    MCCookieJar jar = nullptr;
    UHandle list = nullptr;
    {
        std::lock_guard<std::mutex> hold(gJarLock);
        jar = gJar;
        gJar = nullptr; // completions and later ends find nothing
        if (jar) MCGetCookieList(jar, &list);
    }
    if (!jar) return;
    if (list) {
        const int32 count = *reinterpret_cast<int32*>(*list);
        for (int32 i = 0; i < count; ++i) {
            const MCCookie cookie = reinterpret_cast<MCCookie*>(*list + sizeof(int32))[i];
            QXAsyncSocket* s = nullptr;
            if (MCGetCookieInfo(jar, cookie, &s) != kMgErrNone || !s) continue;
            s->Orphan();
            if (!s->TryAddRef()) continue;
            s->CloseReporting(false, kS_OK);
            s->Release();
        }
        AZDisposeHandle(list);
    }
    MCDisposeJar(jar);
}

IKQAsyncSocket* QXAsyncSocketCreate() {
    std::lock_guard<std::mutex> hold(gJarLock);
    if (!gJar) return nullptr;
    const MCCookie cookie = MCNewCookie(gJar, nullptr);
    if (!cookie) return nullptr;
    auto* s = new (std::nothrow) QXAsyncSocket(cookie);
    if (!s) {
        MCDisposeCookie(gJar, cookie, nullptr);
        return nullptr;
    }
    MCSetCookieInfo(gJar, cookie, &s);
    return s;
}

int32 QXAsyncSocketSetConnectBound(int32 ms) {
    return gConnectBound.exchange(ms);
}

int32 QXAsyncSocketSetWriteBound(int32 ms) {
    return gWriteBound.exchange(ms);
}

int32 QXAsyncSocketSetDemoTick(int32 ms) {
    return gDemoTick.exchange(ms < 0 ? 0 : ms);
}

int32 QXAsyncSocketLiveCount() {
    return gLive.load();
}
