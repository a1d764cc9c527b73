// RT proxy client transport.
//
// Owns the one RTProxyClient of the process: its rings of requests, its 128
// wake slots, the channel "LOCAL" and the socket table, and its three threads.
// Proxied calls (socket, host-file, print and configuration requests) reach it
// through RTProxyCall; it talks to the host side only through the channel.
//
// A request's road:
//
//   caller --RTProxySubmit--> submission ring --wake thread--> pending ring
//          (channel down and the class answers locally: woken at once)
//   pending ring --send thread, batches of <= 10--> channel, sent ring
//   sent ring --service thread--> in-flight list --reply--> caller woken
//   reset: sent, pending and in-flight requests go back to the pending ring
//          (or are answered locally) and are sent again with the same ids
//
// Connection states:
//
//   up --non-zero status (send or service thread)--> resetting
//   resetting --send thread parked; reconnect + negotiate ok--> up
//   resetting --connect fails--> down (retry every connect limit)
//   resetting --version mismatch--> failed (every call answers 10050)
//
// Locks and their nesting (no others are held together):
//   1. The submission lock encloses the submission ring's producer lock.
//   2. The dispatch lock (wake thread per pass; reset procedure while it
//      clears the readiness flags) encloses, one after the other, the
//      submission ring's consumer lock, the socket table lock (taken by
//      CompleteLocally) and the pending ring's producer lock.
//   3. Ring counts, the outstanding count and the flags are atomics.
//
// Threads: the send thread is the channel's only writer, the service thread
// its only reader and the owner of the in-flight list; the service thread
// runs the reset procedure only after the send thread has parked.
//
// Mended behaviour: the pending and sent rings hold 128 requests (every
// request that can be live, one per wake slot), so none is dropped when more
// than 10 are queued; a failed version negotiation marks the client not
// ready and answers every held request with its initial values (10050);
// RTProxyStop ends the threads in order.

#include "qxsource/rtproxy.h"

#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/physmem.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

// Constant-initialised: no static constructor.
std::atomic<RTProxyClient*> gClient{nullptr};
std::atomic<uInt32> gRequestId{0};
// Callers inside RTProxyCall: RTProxyStop waits for them before it frees the
// client their wake slots belong to.
std::atomic<int32> gCallers{0};
std::mutex gStartLock;

} // namespace

// ---- RTProxyRequest ---------------------------------------------------------

void RTProxyRequest::Marshal(RTProxyStream&, int32*, uInt32*, uInt8) {}

void RTProxyRequest::Unmarshal(RTProxyStream&, int32*) {}

uInt8 RTProxyRequest::CompleteLocally() {
    return 0;
}

// ---- RTProxyRing ------------------------------------------------------------

RTProxyRing::~RTProxyRing() {
    if (mMade) {
        pl::DeleteCriticalSection(&mProducer);
        pl::DeleteCriticalSection(&mConsumer);
    }
}

void RTProxyRing::Init(int32 capacity) {
    if (mMade) return;
    mCapacity = capacity;
    pl::InitializeCriticalSection(&mProducer);
    pl::InitializeCriticalSection(&mConsumer);
    mMade = true;
}

bool RTProxyRing::Push(RTProxyRequest* r) {
    pl::EnterCriticalSection(&mProducer);
    bool stored = mCount.load(std::memory_order_acquire) < mCapacity;
    if (stored) {
        mItems[mTail] = r;
        mTail = (mTail + 1) % mCapacity;
        mCount.fetch_add(1, std::memory_order_acq_rel); // publishes the slot to the consumer
    }
    pl::LeaveCriticalSection(&mProducer);
    return stored;
}

RTProxyRequest* RTProxyRing::Pop() {
    pl::EnterCriticalSection(&mConsumer);
    RTProxyRequest* r = nullptr;
    if (mCount.load(std::memory_order_acquire) > 0) {
        r = mItems[mHead];
        mHead = (mHead + 1) % mCapacity;
        mCount.fetch_sub(1, std::memory_order_acq_rel); // frees the slot for the producer
    }
    pl::LeaveCriticalSection(&mConsumer);
    return r;
}

// ---- Threads ----------------------------------------------------------------

struct RTProxyThreads {
    static pl::DWORD Wake(pl::LPVOID p) {
        pl::SetThreadPriority(pl::GetCurrentThread(), kRTProxyThreadPriority);
        static_cast<RTProxyClient*>(p)->WakeLoop();
        return 0;
    }
    static pl::DWORD Service(pl::LPVOID p) {
        pl::SetThreadPriority(pl::GetCurrentThread(), kRTProxyThreadPriority);
        static_cast<RTProxyClient*>(p)->ServiceLoop();
        return 0;
    }
    static pl::DWORD Send(pl::LPVOID p) {
        pl::SetThreadPriority(pl::GetCurrentThread(), kRTProxyThreadPriority);
        static_cast<RTProxyClient*>(p)->SendLoop();
        return 0;
    }
};

// ---- RTProxyClient ----------------------------------------------------------

RTProxyClient::~RTProxyClient() {
    for (pl::HANDLE& h : mWake)
        if (h) pl::CloseHandle(h);
    if (mLocksMade) {
        pl::DeleteCriticalSection(&mSubmitLock);
        pl::DeleteCriticalSection(&mDispatchLock);
    }
    delete mChannel;
}

bool RTProxyClient::Init(const RTProxyConfig& config) {
    mConfig = config;
    mSubmission.Init(kRTProxySubmitCapacity);
    mPending.Init(kRTProxyQueueCapacity);
    mSent.Init(kRTProxyQueueCapacity);
    pl::InitializeCriticalSection(&mDispatchLock);
    pl::InitializeCriticalSection(&mSubmitLock);
    mLocksMade = true;
    bool eventsMade = true;
    for (int32 i = 0; i < kRTProxyWakeSlots; ++i) {
        mWake[i] = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
        if (!mWake[i]) eventsMade = false;
    }
    mTable.Init();
    void* window = config.window;
    if (!window) window = pl::MapPhysical(kRTProxyWindowAddr, config.windowSize);
    mChannel =
        RTProxyChannel::Create(kRTProxyClientSide, -1, window, config.windowSize, "LOCAL", config.connectTimeoutMs);
    bool ready = eventsMade && mTable.Initialised() && mChannel;
    mReady.store(ready ? 1 : 0, std::memory_order_release);
    return ready;
}

void RTProxyClient::ConnectAndNegotiate(int32* status) {
    mChannel->Connect(status, &mStop);
    if (Stopping() && *status == kRTProxyOK) *status = kRTProxyReset; // an aborted connect reached nobody
    if (*status == kRTProxyOK) Negotiate(status);
    mChannel->SetUp(*status == kRTProxyOK ? 1 : 0);
    if (*status == kRTProxyOK) mConnections.fetch_add(1);
}

void RTProxyClient::Negotiate(int32* status) {
    RTProxyChannel& ch = *mChannel;
    ch.BeginWrite(status, &mStop);
    ch.WriteU32(status, kRTProxyVersionMajor);
    ch.WriteU32(status, kRTProxyVersionMinor);
    ch.EndWrite(status, &mStop);
    ch.BeginRead(status, &mStop);
    uInt32 major = ch.ReadU32(status, &mStop);
    uInt32 minor = ch.ReadU32(status, &mStop);
    ch.EndRead(status, &mStop);
    if (*status == kRTProxyOK) {
        ProxyTrace(10, "LOCAL: Connection Negotiate: Client version number is %ld.%ld\n", long(kRTProxyVersionMajor),
                   long(kRTProxyVersionMinor));
        ProxyTrace(10, "LOCAL: Connection Negotiate: Server version number is %ld.%ld.\n", long(major), long(minor));
    }
    if (major != kRTProxyVersionMajor) {
        if (*status == kRTProxyOK) *status = kRTProxyFatal;
        return;
    }
    ch.BeginWrite(status, &mStop);
    ch.WriteU32(status, mClientSeq.load());
    ch.EndWrite(status, &mStop);
    ch.BeginRead(status, &mStop);
    uInt32 serverSeq = ch.ReadU32(status, &mStop);
    ch.EndRead(status, &mStop);
    if (*status != kRTProxyOK) return; // nothing to replay into a connection that already failed
    mServerSeq.store(serverSeq);
    ProxyTrace(10, "LOCAL: Connection Negotiate: Client sequence number is %d\n", int(mClientSeq.load()));
    ProxyTrace(10, "LOCAL: Connection Negotiate: Server sequence number is %d\n", int(serverSeq));
    ch.BeginWrite(status, &mStop);
    mTable.WriteReplay(ch, status);
    ch.EndWrite(status, &mStop);
}

void RTProxyClient::SignalRequest(RTProxyRequest* r) {
    // The caller may return (and its request vanish) as soon as the event
    // is set: nothing touches r afterwards.
    int32 slot = r->mSlot;
    if (slot >= 0 && slot < kRTProxyWakeSlots) pl::SetEvent(mWake[slot]);
}

bool RTProxyClient::ListAppend(RTProxyRequest* r) {
    if (mInFlightCount >= kRTProxySubmitCapacity) return false; // cannot happen: one request per wake slot
    mInFlight[mInFlightCount++] = r;
    return true;
}

void RTProxyClient::MoveSentToList() {
    while (RTProxyRequest* r = mSent.Pop())
        if (!ListAppend(r)) SignalRequest(r);
}

void RTProxyClient::FailAll() {
    mReady.store(0, std::memory_order_release);
    mFailed.store(1, std::memory_order_release);
    for (int32 i = 0; i < mInFlightCount; ++i)
        SignalRequest(mInFlight[i]);
    mInFlightCount = 0;
    while (RTProxyRequest* r = mSent.Pop())
        SignalRequest(r);
    while (RTProxyRequest* r = mPending.Pop())
        SignalRequest(r);
    while (RTProxyRequest* r = mSubmission.Pop())
        SignalRequest(r);
    mOutstanding.store(0);
}

void RTProxyClient::WakeLoop() {
    while (!Stopping()) {
        pl::EnterCriticalSection(&mDispatchLock);
        while (RTProxyRequest* r = mSubmission.Pop()) {
            if (mFailed.load(std::memory_order_acquire)) {
                SignalRequest(r);
                continue;
            }
            if (mChannel->IsUp() || !r->CompleteLocally()) {
                if (!mPending.Push(r)) SignalRequest(r); // cannot happen: one request per wake slot
            } else {
                SignalRequest(r);
            }
        }
        pl::LeaveCriticalSection(&mDispatchLock);
        pl::Sleep(3);
    }
}

void RTProxyClient::SendLoop() {
    RTProxyChannel& ch = *mChannel;
    int32 status = kRTProxyOK;
    while (!Stopping()) {
        if (mFailed.load(std::memory_order_acquire)) {
            // Nobody reads replies any more: answer what arrives here.
            while (RTProxyRequest* r = mPending.Pop())
                SignalRequest(r);
            while (RTProxyRequest* r = mSent.Pop())
                SignalRequest(r);
            pl::Sleep(3);
            continue;
        }
        if (!mReset.load(std::memory_order_acquire)) {
            int32 batch = mPending.Count();
            int32 room = kRTProxySubmitCapacity - mOutstanding.load();
            if (batch > room) batch = room;
            if (batch > kRTProxyBatchLimit) batch = kRTProxyBatchLimit;
            if (batch < 0) batch = 0;
            bool send = true;
            if (batch == 0) {
                pl::DWORD now = pl::GetTickCount();
                if (now - mLastHeartbeat > uInt32(mConfig.heartbeatMs)) {
                    mLastHeartbeat = now; // idle batch: tells the host we are alive
                } else {
                    send = false;
                    pl::Sleep(3);
                }
            }
            if (send) {
                ch.BeginWrite(&status, &mStop);
                if (status == kRTProxyOK) mClientSeq.fetch_add(1);
                ch.WriteU32(&status, mClientSeq.load(), nullptr, 0, &mStop);
                ch.WriteU32(&status, uInt32(batch), nullptr, 0, &mStop);
                for (int32 i = 0; i < batch; ++i) {
                    RTProxyRequest* r = mPending.Pop();
                    if (!r) break; // only the parked reset procedure takes from it otherwise
                    mOutstanding.fetch_add(1);
                    if (!mSent.Push(r)) SignalRequest(r); // cannot happen: one request per wake slot
                    ch.WriteU32(&status, r->mType, nullptr, 0, &mStop);
                    ch.WriteU32(&status, r->mId, nullptr, 0, &mStop);
                    uInt32 length = 0;
                    r->Marshal(ch, &status, &length, 1);
                    ch.WriteU32(&status, length, nullptr, 0, &mStop);
                    r->Marshal(ch, &status, nullptr, 0);
                    ch.WriteU32(&status, r->mId, nullptr, 0, &mStop);
                    ch.WriteU32(&status, r->mType, nullptr, 0, &mStop);
                }
                ch.EndWrite(&status, &mStop);
                pl::Sleep(0);
            }
            if (status != kRTProxyOK) mReset.store(1, std::memory_order_release);
        }
        // Parked: the reset procedure of the service thread owns the channel
        // until it clears the reset flag.
        while (mReset.load(std::memory_order_acquire) && !Stopping()) {
            mParkedEpoch.store(mResetEpoch.load(std::memory_order_acquire), std::memory_order_release);
            pl::Sleep(10);
        }
        status = kRTProxyOK;
    }
}

void RTProxyClient::ServiceLoop() {
    RTProxyChannel& ch = *mChannel;
    int32 status = kRTProxyOK;
    while (!Stopping() && status != kRTProxyFatal) {
        if (mReset.load(std::memory_order_acquire)) {
            ResetProcedure(&status);
            continue;
        }
        MoveSentToList();
        ch.BeginRead(&status, &mStop);
        if (Stopping()) break;
        uInt32 seq = ch.ReadU32(&status, &mStop);
        if (status == kRTProxyOK) {
            uInt32 expected = mServerSeq.fetch_add(1) + 1;
            if (seq != expected) {
                ProxyTrace(0, "Setting proxy reset because server sequence number %d doesn't match %d\n", int(seq),
                           int(expected));
                status = kRTProxyReset;
            }
        }
        uInt32 count = ch.ReadU32(&status, &mStop);
        mTable.ReadStateLists(ch, &status);
        while (!mReset.load(std::memory_order_acquire) && status == kRTProxyOK && count > 0 && !Stopping()) {
            uInt32 type = ch.ReadU32(&status, &mStop);
            uInt32 id = ch.ReadU32(&status, &mStop);
            if (status != kRTProxyOK) break;
            uInt32 baseType = type & ~kRTProxyNoPayload;
            auto find = [&](int32 from) {
                for (int32 i = from; i < mInFlightCount; ++i)
                    if (mInFlight[i]->mId == id && mInFlight[i]->mType == baseType) return i;
                return int32(-1);
            };
            int32 at = find(0);
            if (at < 0) {
                int32 before = mInFlightCount;
                MoveSentToList();
                at = find(before);
            }
            if (at < 0) {
                // A reply for nothing we sent: the streams disagree; reset.
                status = kRTProxyFatal;
                break;
            }
            RTProxyRequest* r = mInFlight[at];
            if (!(type & kRTProxyNoPayload)) r->Unmarshal(ch, &status);
            uInt32 trailId = ch.ReadU32(&status, &mStop);
            uInt32 trailType = ch.ReadU32(&status, &mStop);
            if (status != kRTProxyOK) break;
            if (trailId != id || trailType != type)
                ProxyTrace(0, "LOCAL: ERROR(client) Verification of type and id failed! type %d vs %d, id %d vs %d\n",
                           int(type), int(trailType), int(id), int(trailId));
            mInFlight[at] = mInFlight[--mInFlightCount];
            --count;
            mOutstanding.fetch_sub(1);
            SignalRequest(r);
        }
        ch.EndRead(&status, &mStop);
        pl::Sleep(0);
        if (Stopping()) break;
        if (status != kRTProxyOK) mReset.store(1, std::memory_order_release);
        if (mReset.load(std::memory_order_acquire)) ResetProcedure(&status);
    }
    if (status == kRTProxyFatal && !Stopping()) {
        // A later negotiation failed for good: nobody will read replies, so
        // every call is answered with its initial values from now on.
        ProxyTrace(0, "LOCAL: ERROR: proxy connection failed; calls answer WSAENETDOWN\n");
        FailAll();
    }
}

void RTProxyClient::ResetProcedure(int32* status) {
    ProxyTrace(10, "LOCAL: Reset requested\n");
    uInt32 epoch = mResetEpoch.fetch_add(1) + 1;
    while (mParkedEpoch.load(std::memory_order_acquire) != epoch) {
        if (Stopping()) return;
        pl::Sleep(10);
        MoveSentToList();
    }
    mChannel->SetUp(0);
    MoveSentToList();
    while (RTProxyRequest* r = mPending.Pop())
        if (!ListAppend(r)) SignalRequest(r);
    ProxyTrace(10, "LOCAL: Reissuing %d transactions\n", int(mInFlightCount));
    int32 n = mInFlightCount;
    mInFlightCount = 0;
    mOutstanding.store(0);
    for (int32 i = 0; i < n; ++i) {
        RTProxyRequest* r = mInFlight[i];
        if (!mChannel->IsUp() && r->CompleteLocally())
            SignalRequest(r);
        else if (!mPending.Push(r))
            SignalRequest(r); // cannot happen: one request per wake slot
    }
    pl::EnterCriticalSection(&mDispatchLock);
    if (mTable.Lock()) {
        mTable.ClearStates();
        mTable.Unlock();
    }
    pl::LeaveCriticalSection(&mDispatchLock);
    do {
        *status = kRTProxyOK;
        mChannel->SignalReset(status);
        mChannel->SetUp(0);
        *status = kRTProxyOK;
        ConnectAndNegotiate(status);
    } while (*status != kRTProxyOK && *status != kRTProxyFatal && !Stopping());
    ProxyTrace(10, "LOCAL: Reset request finished\n");
    mResets.fetch_add(1);
    mReset.store(0, std::memory_order_release);
}

// ---- Entry points -----------------------------------------------------------

bool RTProxyStart(const RTProxyConfig* config) {
    std::lock_guard<std::mutex> hold(gStartLock);
    if (gClient.load()) return true;
    RTProxyClient* client = new (std::nothrow) RTProxyClient;
    if (!client) return false;
    bool ready = client->Init(config ? *config : RTProxyConfig{});
    gClient.store(client);
    if (!ready) return true; // calls fail with their initial values
    int32 status = kRTProxyOK;
    client->ConnectAndNegotiate(&status);
    if (status == kRTProxyFatal) {
        // No host side we can talk to: calls fail at once instead of
        // waiting for replies nobody would read.
        ProxyTrace(0, "LOCAL: ERROR: proxy version negotiation failed; calls answer WSAENETDOWN\n");
        client->FailAll();
        return true;
    }
    using Entry = pl::DWORD (*)(pl::LPVOID);
    const Entry entries[3] = {&RTProxyThreads::Wake, &RTProxyThreads::Service, &RTProxyThreads::Send};
    for (int i = 0; i < 3; ++i) {
        client->mThreads[i] = pl::CreateThread(nullptr, 0, entries[i], client, 0, nullptr);
        if (!client->mThreads[i]) ProxyTrace(0, "LOCAL: ERROR: Failed to create proxy thread %d\n", i);
    }
    return true;
}

uInt8 RTProxyClient::Submit(RTProxyRequest* request) {
    if (!request || !Ready()) return 0;
    pl::EnterCriticalSection(&mSubmitLock);
    uInt8 result = 0;
    if (Ready()) { // RTProxyStop clears it under this lock
        request->mId = gRequestId.fetch_add(1) + 1;
        request->mSlot = -1;
        for (int32 i = 0; i < kRTProxyWakeSlots; ++i) {
            if (mWakeInUse[i].load(std::memory_order_acquire) == 0) {
                mWakeInUse[i].store(1, std::memory_order_release);
                pl::ResetEvent(mWake[i]);
                request->mSlot = i;
                break;
            }
        }
        if (request->mSlot >= 0) {
            if (mSubmission.Push(request)) {
                result = 1;
            } else { // cannot happen: one request per wake slot
                mWakeInUse[request->mSlot].store(0, std::memory_order_release);
                request->mSlot = -1;
            }
        }
    }
    pl::LeaveCriticalSection(&mSubmitLock);
    return result;
}

int32 RTProxyClient::SlotsInUse() const {
    int32 n = 0;
    for (const std::atomic<uInt8>& used : mWakeInUse)
        n += used.load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

void RTProxyClient::Wait(RTProxyRequest& request) {
    int32 slot = request.mSlot;
    if (slot < 0 || slot >= kRTProxyWakeSlots) return;
    if (pl::WaitForSingleObject(mWake[slot], pl::INFINITE) == pl::WAIT_OBJECT_0)
        mWakeInUse[slot].store(0, std::memory_order_release);
}

uInt8 RTProxySubmit(RTProxyRequest* request) {
    gCallers.fetch_add(1);
    RTProxyClient* client = gClient.load();
    uInt8 result = client ? client->Submit(request) : 0;
    gCallers.fetch_sub(1);
    return result;
}

bool RTProxyCall(RTProxyRequest& request) {
    // Counted before the client is read: RTProxyStop waits for every caller
    // that may still use the client's wake slots.
    gCallers.fetch_add(1);
    RTProxyClient* client = gClient.load();
    bool submitted = client && client->Submit(&request) && request.mSlot >= 0;
    if (submitted) client->Wait(request);
    gCallers.fetch_sub(1);
    return submitted;
}

void RTProxyStop() {
    std::lock_guard<std::mutex> hold(gStartLock);
    RTProxyClient* client = gClient.exchange(nullptr);
    if (!client) return;
    if (client->mLocksMade) {
        pl::EnterCriticalSection(&client->mSubmitLock);
        client->mReady.store(0, std::memory_order_release);
        client->mFailed.store(1, std::memory_order_release);
        pl::LeaveCriticalSection(&client->mSubmitLock);
    }
    client->mStop.store(1, std::memory_order_release); // aborts every channel wait
    bool ended = true;
    for (pl::HANDLE& h : client->mThreads) {
        if (!h) continue;
        if (pl::WaitForSingleObject(h, 30000) != pl::WAIT_OBJECT_0) ended = false;
        pl::CloseHandle(h);
        h = nullptr;
    }
    if (!ended) {
        // A thread still runs on the client: leave it allocated.
        ProxyTrace(0, "LOCAL: ERROR: proxy threads did not stop\n");
        return;
    }
    client->FailAll();
    pl::DWORD start = pl::GetTickCount();
    while (gCallers.load() > 0) {
        if (pl::GetTickCount() - start > 30000) {
            ProxyTrace(0, "LOCAL: ERROR: proxy callers did not return\n");
            return;
        }
        pl::Sleep(1);
    }
    delete client;
}

RTProxyClient* RTProxyGetClient() {
    return gClient.load();
}

uInt8 RTProxyLockSocketTable() {
    RTProxyClient* client = gClient.load();
    if (!client) {
        ProxyTrace(0, "LOCAL: Failed to lock socket manager\n");
        return 0;
    }
    return client->Table().Lock();
}

void RTProxyUnlockSocketTable() {
    if (RTProxyClient* client = gClient.load()) client->Table().Unlock();
}
