// The message side of a real-time connection (quillon/rtpoints/rtconn.h).
//
// Outgoing: the writers append one master's entry each and keep the
// master's pending bits and its record of what was last sent; WritePass
// empties the pending lists in slot order. Incoming: Receive checks every
// count and length against the message before it reads: a message under 4
// bytes (a version select under 3) is ignored, an entry whose length passes
// the end of the message ends the message, and an entry whose fields pass
// its own end is dropped.
#include "quillon/rtpoints/rtconn.h"

#include <chrono>

#include "quillon/mainsocket.h"
#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/qnnumber.h"
#include "quillon/qnthread.h"
#include "quillon/quillonsocket.h"
#include "quillon/rtpoints/rtstate.h"

#include <new>

// ---- HandleWaitSet -----------------------------------------------------------------

void HandleWaitSet::Insert(uint32_t h) {
    std::lock_guard<std::mutex> lock(mLock);
    mHandles.insert(h);
}

void HandleWaitSet::Remove(uint32_t h) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mHandles.erase(h) == 0) return;
    }
    mChanged.notify_all();
}

bool HandleWaitSet::Contains(uint32_t h) {
    std::lock_guard<std::mutex> lock(mLock);
    return mHandles.count(h) != 0;
}

bool HandleWaitSet::WaitAbsent(uint32_t h, uint32_t ms) {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mHandles.count(h) == 0; });
}

// ---- Connection state --------------------------------------------------------------

RealTimeConn::RealTimeConn(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                           QuillonRealTimeState* state, RealTimePassGate* gate)
    : mComputer(computer), mProcess(process), mService(service), mStateHolder(state), mGate(gate) {
    mRunEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mSendEvent = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
}

RealTimeConn::~RealTimeConn() {
    if (mSendThread != nullptr) {
        // Destroyed by its own thread at the end of closing, the thread only
        // forgets its object (Join does not wait on itself); destroyed by
        // anyone else, the thread is told to end without touching the table.
        mStopThread = true;
        pl::SetEvent(mRunEvent);
        mSendThread->Join();
        delete mSendThread;
        mSendThread = nullptr;
    }
    // Whoever destroys a connection has let its masters move off it; the
    // masters still in its map are detached here (their queue bindings and
    // slots given back, their use of it dropped) before the maps let go, so
    // that none keeps a connection or queue that is gone.
    QnGlobalLock lock(&QnRealTimeLock);
    std::map<uint32_t, PointMaster*> points;
    points.swap(mPoints);
    for (auto& entry : points) {
        PointMaster* m = entry.second;
        if (m->mConn != this) continue;
        m->ReleaseQueue();
        m->ReleaseSlots();
        m->mConn = nullptr;
        m->mHMP = 0;
        m->mFlags = uint16_t(m->mFlags & ~kPmSubscribed);
        QnLockedDecrement(&mUses);
    }
    for (auto& entry : points)
        entry.second->Release();
    std::map<uint32_t, RealTimeTQ*> queues;
    queues.swap(mQueues);
    for (auto& entry : queues)
        entry.second->Release();
    if (mRunEvent != nullptr) pl::CloseHandle(mRunEvent);
    if (mSendEvent != nullptr) pl::CloseHandle(mSendEvent);
    // Last: until now the connection end could still report through the
    // owner's gate, which the state keeps.
    if (mHoldsState) mStateHolder->Drop();
}

void RealTimeConn::Status(int32_t status, int32_t error, int32_t timeMs) {
    const int32_t elapsed = RtStatusElapsed(status, timeMs, &mLastStatusTime);
    switch (status) {
    case 0:
        mState = 10;
        break;
    case 1:
        mStatusFlags |= kRtFlagSeekMachine;
        mState = 11;
        break;
    case 2:
        mStatusFlags &= ~kRtFlagNoMachine;
        mState = 12;
        break;
    case 3:
        mStatusFlags &= ~kRtFlagNoService;
        mState = 13;
        break;
    case 4:
        mStatusFlags = 0;
        mState = 14;
        break;
    case 5:
        mVersionAgreed = false;
        if (mState == 11) mStatusFlags |= kRtFlagNoMachine;
        if (mState == 12) mStatusFlags |= kRtFlagNoService;
        mStatusFlags |= kRtFlagLost;
        mState = 15;
        break;
    default:
        break;
    }
    QnGlobalLock lock(&QnRealTimeLock);
    if (mState == kRtStatusLost) {
        if (mConnected && !mClosing) {
            pl::ResetEvent(mRunEvent);
            mAttributesDue = true;
            mBatch = false;
            mBatchList.clear();
            for (PointMaster* m : RtHoldMasters(mPoints)) {
                m->OnConnectionLost();
                m->Release();
            }
        }
        mConnected = false;
    }
    NotifyStatus(mState, error, elapsed, mStatusFlags);
    if (mState == kRtStatusConnected) {
        mConnected = true;
        for (PointMaster* m : RtHoldMasters(mPoints)) {
            m->Resubscribe();
            m->Release();
        }
        pl::SetEvent(mRunEvent);
        pl::SetEvent(mSendEvent);
        NotifyStatus(kRtStatusAttached, 0, 0, mStatusFlags);
    }
}

void RealTimeConn::NotifyStatus(int32_t code, int32_t error, int32_t elapsed, uint32_t flags) {
    QnGlobalLock lock(&QnRealTimeLock);
    for (PointMaster* m : RtHoldMasters(mPoints)) {
        m->SetStatusWord(flags);
        m->ConnectionStatus(code, error, elapsed);
        m->Release();
    }
    if (code == kRtStatusLost) RtOpenGateOnLoss(mGate);
}

void RealTimeConn::Tick() {
    QnGlobalLock lock(&QnRealTimeLock);
    for (PointMaster* m : RtHoldMasters(mPoints)) {
        if (!(m->Flags() & kPmSubscribed)) m->ConnectionStatus(kRtStatusAttached, 0, 1000);
        m->Release();
    }
}

int32_t RtQueryReceiver(IQuillonSocketReceiver* self, const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEInvalidArg;
    if (iid == kQnIidUnknown || iid == kQnIidUnknownPublished || iid == kQnIidQuillonSocketReceiver) {
        self->AddRef();
        *out = self;
        return 0;
    }
    *out = nullptr;
    return kQnENoInterface;
}

int32_t RtStartSendThread(QnThread* thread, QuillonRealTimeState* state, bool* holdsState) {
    if (thread == nullptr) return kRtErrNoThread;
    if (state != nullptr && !*holdsState) {
        state->Hold();
        *holdsState = true;
    }
    thread->Start(0);
    return 0;
}

int32_t RtStatusElapsed(int32_t status, int32_t timeMs, int32_t* last) {
    if (status == 4) {
        *last = 0;
        return 0;
    }
    const int32_t elapsed = int32_t(uint32_t(timeMs) - uint32_t(*last));
    *last = timeMs;
    return elapsed;
}

int32_t RealTimeConn::QueryInterface(const QnGuid& iid, void** out) {
    return RtQueryReceiver(this, iid, out);
}

int32_t RealTimeConn::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t RealTimeConn::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

int32_t RealTimeConn::Initialize() {
    mSendThread = new (std::nothrow) RealTimeConnSendThread(this);
    return RtStartSendThread(mSendThread, mStateHolder, &mHoldsState);
}

int32_t RealTimeConn::Connect() {
    void* session = mStateHolder != nullptr ? mStateHolder->userSession : nullptr;
    return NewQuillonClientSocket(session, mComputer.c_str(), mProcess.c_str(), mService.c_str(), this, &mSocket);
}

std::u16string RealTimeConn::GetName() const {
    return mComputer + u"\\" + mProcess + u"\\" + mService;
}

int32_t RealTimeConn::SetAttribute(const char16_t* name, const VarData& value) {
    if (mSocket == nullptr) return kQnENoInterface;
    IQuillonAttribute* attr = nullptr;
    const int32_t rc = mSocket->QueryInterface(kQnIidQuillonAttribute, reinterpret_cast<void**>(&attr));
    if (rc != 0 || attr == nullptr) return rc != 0 ? rc : kQnENoInterface;
    attr->Set(name, value);
    attr->Release();
    return 0;
}

int32_t RealTimeConn::SetNumberAttribute(const char16_t* name, uint32_t n) {
    VarData v;
    v.SetDouble(double(n));
    return SetAttribute(name, v);
}

int32_t RealTimeConn::SetTransmitWinsize(uint32_t n) {
    return SetNumberAttribute(u"TRANSMIT_WINSIZE", n);
}

int32_t RealTimeConn::SetReceiveWinsize(uint32_t n) {
    return SetNumberAttribute(u"RECEIVE_WINSIZE", n);
}

int32_t RealTimeConn::SetDisconnectTimeout(uint32_t ms) {
    return SetNumberAttribute(u"QUILLON_DISCONNECT_TIMEOUT", ms);
}

int32_t RealTimeConn::SetPingTimeout(uint32_t ms) {
    return SetNumberAttribute(u"QUILLON_PING_TIMEOUT", ms);
}

int32_t RealTimeConn::SetCoalescing(bool on) {
    VarData v;
    v.SetBool(on);
    return SetAttribute(u"QUILLONSOCK_COALESCING", v);
}

void RealTimeConn::ApplyAttributes() {
    if (mStateHolder == nullptr) return;
    const QuillonRealTimeState& s = *mStateHolder;
    SetTransmitWinsize(s.transmitWindow);
    SetReceiveWinsize(s.receiveWindow);
    SetCoalescing(s.coalescing);
    SetDisconnectTimeout(s.disconnectTimeout);
    SetPingTimeout(s.pingTimeout);
}

int32_t RealTimeConn::Lock() {
    return QnLockedIncrement(&mUses);
}

void RealTimeConn::SetClosing(bool closing) {
    QnGlobalLock lock(&QnRealTimeLock);
    mClosing = closing;
    // Set while connected or closing: a connection brought back from its
    // closing before it connected waits again instead of passing idly.
    if (closing) {
        pl::SetEvent(mRunEvent);
        pl::SetEvent(mSendEvent);
    } else if (!mConnected) {
        pl::ResetEvent(mRunEvent);
    }
}

int32_t RealTimeConn::Unlock() {
    const int32_t n = QnLockedDecrement(&mUses);
    if (n == 1) {
        QnGlobalLock lock(&QnRealTimeLock);
        // A hold taken since the count fell (holds are taken under this
        // lock) keeps the connection open.
        if (Uses() == 1) {
            mClosing = true;
            pl::SetEvent(mRunEvent);
            pl::SetEvent(mSendEvent);
        }
    } else if (n == 0) {
        if (mSocket != nullptr) {
            // Flush waits at most the end's disconnect timeout.
            mSocket->Flush();
            mSocket->Disconnect();
            mSocket->Release();
            mSocket = nullptr;
        }
        Release();
    }
    return n;
}

// ---- Send thread -------------------------------------------------------------------

void RealTimeConnSendThread::Run() {
    RealTimeConn* conn = mConn;
    QuillonRealTimeState* state = conn->mStateHolder;
    for (;;) {
        pl::WaitForSingleObject(conn->mRunEvent, pl::INFINITE);
        if (conn->mStopThread) return;
        if (conn->mClosing) {
            if (state == nullptr) return;
            bool closed = false;
            RealTimeConn* taken = nullptr;
            {
                QnGlobalLock stateLock(state->Lock());
                QnGlobalLock lock(&QnRealTimeLock);
                if (conn->mClosing) {
                    closed = true;
                    taken = state->TakeRealTime(conn->GetName());
                }
            }
            if (!closed) continue;
            // The table's hold goes back outside both locks: it may flush and
            // disconnect the socket and destroy the connection (and this
            // object). Nothing here is touched after it.
            if (taken != nullptr) taken->Unlock();
            return;
        }
        if (conn->mConnected && conn->mAttributesDue) {
            conn->ApplyAttributes();
            conn->mAttributesDue = false;
        }
        conn->SendPass();
    }
}

uint32_t RealTimeConn::NewHandle() {
    // The map is far smaller than the handle space, so the walk ends.
    do {
        mNextHandle = (mNextHandle + 1) % 0x80000000u;
    } while (mNextHandle == 0 || mPoints.count(mNextHandle) != 0);
    return mNextHandle;
}

int32_t RealTimeConn::AddPoint(uint32_t hPM, PointMaster* master) {
    if (!mPoints.emplace(hPM, master).second) return kRtErrPresent;
    master->AddRef();
    return 0;
}

void RealTimeConn::RemovePoint(uint32_t hPM) {
    auto it = mPoints.find(hPM);
    if (it == mPoints.end()) return;
    PointMaster* m = it->second;
    mPoints.erase(it);
    m->Release();
}

PointMaster* RealTimeConn::FindPoint(uint32_t hPM) const {
    auto it = mPoints.find(hPM);
    return it != mPoints.end() ? it->second : nullptr;
}

RealTimeTQ* RealTimeConn::FindQueue(uint32_t hTQ) const {
    auto it = mQueues.find(hTQ);
    return it != mQueues.end() ? it->second : nullptr;
}

int32_t RealTimeConn::AddQueue(RealTimeTQ* queue) {
    if (!mQueues.emplace(queue->hTQ(), queue).second) return kRtErrPresent;
    queue->AddRef();
    return 0;
}

void RealTimeConn::RemoveQueue(uint32_t hTQ) {
    auto it = mQueues.find(hTQ);
    if (it == mQueues.end()) return;
    RealTimeTQ* q = it->second;
    mQueues.erase(it);
    q->Release();
}

int32_t RealTimeConn::ListModify(PointMaster* master) {
    if (mModify.Live() == 0) WakeSender();
    return mModify.Add(master);
}

int32_t RealTimeConn::ListWork(PointMaster* master) {
    if (mModify.Live() == 0) WakeSender();
    return mWork.Add(master);
}

// ---- Writers -----------------------------------------------------------------------

void RealTimeConn::WriteSubscribe(PointMaster* m, Buffer& message, uint16_t* count) {
    if (!(m->mPending & kPendSubscribe)) return;
    m->mPending = uint8_t(m->mPending & ~kPendSubscribe);
    uint16_t wants = 0;
    for (int i = 0; i < 4; ++i)
        if (m->mWants[i] != 0) wants |= uint16_t(1u << i);
    {
        LengthPatch length(message, 4);
        QnWriteNumber(m->mHPM, message);
        PackedString(m->mServerName.c_str()).AppendTo(message);
        PutU16(message, wants);
        PutF32(message, m->mMinInterval);
        PutF32(message, m->mMinDeadband);
    }
    ++*count;
    uint16_t flags = uint16_t(m->mFlags & ~(kPmSentWant0 * 0xF));
    for (int i = 0; i < 4; ++i)
        if (wants & (1u << i)) flags |= uint16_t(kPmSentWant0 << i);
    m->mFlags = flags;
    m->mSentInterval = m->mMinInterval;
    m->mSentDeadband = m->mMinDeadband;
}

void RealTimeConn::WriteSetState(PointMaster* m, Buffer& message, uint16_t* count) {
    if (!(m->mFlags & kPmSubscribed) || !(m->mPending & kPendSetState)) return;
    m->mPending = uint8_t(m->mPending & ~kPendSetState);
    // Changed and value bits of want flags 0 to 3 (the last in flags B).
    static constexpr uint8_t kChanged[4] = {0x80, 0x40, 0x20, 0x80};
    static constexpr uint8_t kValue[4] = {0x04, 0x02, 0x01, 0x40};
    uint8_t a = 0, b = 0;
    for (int i = 0; i < 4; ++i) {
        const uint16_t sent = uint16_t(kPmSentWant0 << i);
        uint8_t bits = 0;
        if (m->mWants[i] != 0 && !(m->mFlags & sent)) {
            bits = kChanged[i] | kValue[i];
            m->mFlags |= sent;
        } else if (m->mWants[i] == 0 && (m->mFlags & sent)) {
            bits = kChanged[i];
            m->mFlags = uint16_t(m->mFlags & ~sent);
        }
        (i < 3 ? a : b) |= bits;
    }
    // An unordered comparison (a NaN) counts as equal.
    if (m->mMinInterval < m->mSentInterval || m->mMinInterval > m->mSentInterval) {
        a |= 0x10;
        m->mSentInterval = m->mMinInterval;
    }
    if (m->mMinDeadband < m->mSentDeadband || m->mMinDeadband > m->mSentDeadband) {
        a |= 0x08;
        m->mSentDeadband = m->mMinDeadband;
    }
    if (a == 0 && b == 0) return;
    {
        LengthPatch length(message, 1);
        QnWriteNumber(m->mHMP, message);
        if (mVersion > 1) QnWriteNumber(m->mHPM, message);
        PutU8(message, a);
        if (a & 0x10) PutF32(message, m->mMinInterval);
        if (a & 0x08) PutF32(message, m->mMinDeadband);
        PutU8(message, b);
    }
    ++*count;
}

void RealTimeConn::WriteModify(PointMaster* m, Buffer& message, uint16_t* count) {
    if (!(m->mFlags & kPmSubscribed) || !(m->mPending & kPendModify)) return;
    m->mPending = uint8_t(m->mPending & ~kPendModify);
    if (mGate != nullptr && (m->mFlags & kPmCounted)) {
        // Still in flight until this pass has sent it (PassDone): a write
        // block that ends meanwhile waits for the send, not the drain.
        m->mFlags = uint16_t(m->mFlags & ~kPmCounted);
        ++mDrainedWrites;
    } else {
        m->UncountWrite();
    }
    const VarData& v = m->mWriteValue;
    switch (v.Tag()) {
    case kVarDataBool:
    case kVarDataDouble:
    case kVarDataAnsi:
    case kVarDataUnicode:
    case kVarDataRaw:
    case kVarDataTag11:
        break;
    default:
        return; // PointMaster::Write refuses these; no entry, no count
    }
    {
        LengthPatch length(message, 4);
        QnWriteNumber(m->mHMP, message);
        if (mVersion > 1) QnWriteNumber(m->mHPM, message);
        switch (v.Tag()) {
        case kVarDataBool: {
            bool on = false;
            v.GetBool(&on);
            PutU8(message, on ? 0x10 : 0x00);
            break;
        }
        case kVarDataDouble: {
            double d = 0;
            v.GetDouble(&d);
            PutU8(message, 0x80);
            PutF64(message, d);
            break;
        }
        case kVarDataAnsi: {
            const char* text = nullptr;
            v.GetText(&text);
            PutU8(message, 0x20);
            PackedString(text).AppendTo(message);
            break;
        }
        case kVarDataUnicode: {
            const char16_t* text = nullptr;
            v.GetText(&text);
            PutU8(message, 0x40);
            PackedString(text).AppendTo(message);
            break;
        }
        case kVarDataRaw: {
            const uint8_t* bytes = nullptr;
            uint32_t n = 0;
            v.GetBytes(&bytes, &n);
            PutU8(message, 0x60);
            PutI32(message, int32_t(n));
            message.Append(bytes, n);
            break;
        }
        default:
            PutU8(message, 0xA0);
            break;
        }
    }
    ++*count;
}

bool RealTimeConn::WriteUnsubscribe(PointMaster* m, Buffer& message, uint16_t* count) {
    m->AddRef(); // forgetting the handle drops the map's reference
    struct Hold {
        PointMaster* m;
        ~Hold() { m->Release(); }
    } hold{m};
    if (!(m->mPending & kPendUnsubscribe)) return false;
    if (m->mFlags & kPmSubscribed) {
        {
            LengthPatch length(message, 1);
            QnWriteNumber(m->mHMP, message);
            if (mVersion > 1) QnWriteNumber(m->mHPM, message);
        }
        ++*count;
    }
    m->mPending = uint8_t(m->mPending & ~kPendUnsubscribe);
    RemovePoint(m->mHPM);
    mWaits.Remove(m->mHPM);
    return true;
}

void RealTimeConn::DrainLists(Buffer* const messages[4], uint16_t* const counts[4]) {
    for (uint32_t slot = 0; slot < mModify.Used(); ++slot) {
        PointMaster* m = mModify.At(slot);
        if (m == nullptr) continue;
        m->mModifySlot = -1;
        WriteModify(m, *messages[2], counts[2]);
    }
    mModify.Reset();
    for (uint32_t slot = 0; slot < mWork.Used(); ++slot) {
        PointMaster* m = mWork.At(slot);
        if (m == nullptr) continue;
        m->mWorkSlot = -1;
        WriteSubscribe(m, *messages[0], counts[0]);
        WriteSetState(m, *messages[1], counts[1]);
        WriteUnsubscribe(m, *messages[3], counts[3]);
    }
    mWork.Reset();
}

void RealTimeConn::WritePass(Messages* out) {
    Buffer* const messages[4] = {&out->subscribe, &out->setState, &out->modify, &out->unsubscribe};
    const uint8_t ids[4] = {RTMSG_SUBSCRIBE, RTMSG_SET_STATE, RTMSG_MODIFY, RTMSG_UNSUBSCRIBE};
    uint32_t at[4];
    uint16_t count[4] = {0, 0, 0, 0};
    uint16_t* const counts[4] = {&count[0], &count[1], &count[2], &count[3]};
    for (int i = 0; i < 4; ++i) {
        messages[i]->Clear();
        at[i] = WriteMessageHeader(*messages[i], ids[i]);
    }
    DrainLists(messages, counts);
    {
        // The messages are the caller's to send: no longer this pass's.
        QnGlobalLock lock(&QnRealTimeLock);
        SettleDrainedWrites();
    }
    for (int i = 0; i < 4; ++i) {
        if (count[i] == 0)
            messages[i]->Clear();
        else
            SetMessageCount(*messages[i], at[i], count[i]);
    }
}

// ---- Send passes -------------------------------------------------------------------

MessageBuilder::MessageBuilder(uint8_t messageId) : id(messageId) {
    countAt = WriteMessageHeader(buffer, id);
}

void MessageBuilder::Renew() {
    if (count != 0) {
        const uint32_t size = buffer.Size();
        if (size >= peak) {
            peak = size;
            lowRuns = 0;
        } else if (2 * uint64_t(size) < peak) {
            ++lowRuns;
        }
        if (lowRuns > kRtLowRunsBeforeShrink) {
            buffer.Reset();
            peak = 0;
            lowRuns = 0;
        } else {
            buffer.Clear();
        }
        countAt = WriteMessageHeader(buffer, id);
        count = 0;
        return;
    }
    if (peak == 0) return;
    if (++lowRuns > kRtLowRunsBeforeShrink) {
        buffer.Reset();
        peak = 0;
        lowRuns = 0;
        countAt = WriteMessageHeader(buffer, id);
    }
}

void RealTimeConn::SendMessage(const uint8_t* data, uint32_t size) {
    // The end is made before the send thread first sends and let go only by
    // the last hold, after the thread's passes.
    IQuillonSocket* socket = mSocket;
    if (socket != nullptr) socket->Send(data, size, 0xFFFFFFFFu);
}

void RealTimeConn::SendPass() {
    const uint32_t t0 = RtNowMs();
    if (pl::WaitForSingleObject(mSendEvent, mTickRemaining) == pl::WAIT_OBJECT_0) QnThreadYield();
    const uint32_t elapsed = RtNowMs() - t0;
    if (mTickRemaining > elapsed) {
        mTickRemaining -= elapsed;
    } else {
        Tick();
        mTickRemaining = mTickMs;
    }
    if (mGate != nullptr && mGate->passEvent != nullptr) pl::WaitForSingleObject(mGate->passEvent, pl::INFINITE);
    if (mClosing) {
        OpenPass();
        return;
    }
    bool offer = false;
    {
        QnGlobalLock lock(&QnRealTimeLock);
        if (!mClosing && mConnected) {
            if (mVersionAgreed) {
                Buffer* const messages[4] = {&mBuilders[0].buffer, &mBuilders[1].buffer, &mBuilders[2].buffer,
                                             &mBuilders[3].buffer};
                uint16_t* const counts[4] = {&mBuilders[0].count, &mBuilders[1].count, &mBuilders[2].count,
                                             &mBuilders[3].count};
                DrainLists(messages, counts);
            } else {
                offer = true;
            }
        } else if (!mConnected) {
            mTickRemaining = 0;
        }
    }
    if (offer) {
        SendMessage(kRtVersionOffer, sizeof kRtVersionOffer);
    } else {
        for (MessageBuilder& b : mBuilders) {
            if (b.count == 0) continue;
            SetMessageCount(b.buffer, b.countAt, b.count);
            SendMessage(b.buffer.Data(), b.buffer.Size());
        }
        for (MessageBuilder& b : mBuilders)
            b.Renew();
    }
    PassDone();
}

void RealTimeConn::SettleDrainedWrites() {
    if (mDrainedWrites == 0 || mGate == nullptr) return;
    __atomic_sub_fetch(&mGate->writesInFlight, mDrainedWrites, __ATOMIC_ACQ_REL);
    mDrainedWrites = 0;
}

void RealTimeConn::PassDone() {
    if (mGate == nullptr) return;
    {
        // Writes are counted, and a write block's flushed event reset, under
        // the real-time lock: the count read here and the event set belong
        // together, so a write counted meanwhile keeps the block waiting for
        // the pass that sends it.
        QnGlobalLock lock(&QnRealTimeLock);
        SettleDrainedWrites();
        if (__atomic_load_n(&mGate->writesInFlight, __ATOMIC_ACQUIRE) == 0 && mGate->flushedEvent != nullptr)
            pl::SetEvent(mGate->flushedEvent);
    }
    OpenPass();
}

void RealTimeConn::OpenPass() {
    if (mGate == nullptr || mGate->passEvent == nullptr) return;
    // A write block that opened while this pass ran keeps the pass closed.
    QnGlobalLock lock(&QnRealTimeLock);
    if (!mGate->blockOpen) pl::SetEvent(mGate->passEvent);
}

// ---- Reader ------------------------------------------------------------------------

void RealTimeConn::Receive(const Buffer& message) {
    Receive(message.Data(), message.Size());
}

void RealTimeConn::Receive(const uint8_t* data, uint32_t size) {
    if (data == nullptr || size == 0) return;
    const uint8_t id = data[0];
    if (id == RTMSG_VERSION_SELECT) {
        if (size < 3) return;
        mVersion = data[2]; // the high byte of the word at offsets 1 and 2
        mVersionAgreed = true;
        return;
    }
    if (size < kRtHeaderSize) return;
    uint32_t count = uint32_t(data[2]) | (uint32_t(data[3]) << 8);
    switch (id) {
    case RTMSG_SUBSCRIBE_ERROR:
        count = count > 0 ? 1 : 0; // only the first entry is read
        [[fallthrough]];
    case RTMSG_SUBSCRIBED:
    case RTMSG_UPDATE_TBL:
    case RTMSG_UPDATE_POINT:
    case RTMSG_UPDATE_ATTR:
    case RTMSG_UPDATE_TQ:
        ReceiveEntries(id, data + kRtHeaderSize, data + size, count);
        break;
    case RTMSG_BATCH_BEGIN:
        mBatch = true;
        break;
    case RTMSG_BATCH_END:
        if (mBatch) {
            mBatch = false;
            QnGlobalLock lock(&QnRealTimeLock);
            DeliverBatch();
        }
        break;
    default:
        break;
    }
}

void RealTimeConn::ReceiveEntries(uint8_t id, const uint8_t* p, const uint8_t* end, uint32_t count) {
    const uint32_t width = id == RTMSG_UPDATE_POINT ? 4 : 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (uint32_t(end - p) < width) return;
        uint32_t length;
        if (width == 4) {
            int32_t n = 0;
            GetI32(&p, end, &n);
            if (n < 0) return; // a length that goes backwards ends the message
            length = uint32_t(n);
        } else {
            length = *p++;
        }
        // An entry that does not fit ends the message.
        if (length > uint32_t(end - p)) return;
        ApplyEntry(id, p, p + length);
        p += length;
    }
}

void RealTimeConn::ApplyEntry(uint8_t id, const uint8_t* p, const uint8_t* end) {
    uint32_t h = 0;
    if (id == RTMSG_UPDATE_TQ) {
        int32_t hTQ = 0;
        QueueUpdateRecord r;
        if (!GetI32(&p, end, &hTQ) || !ReadQueueUpdate(&p, end, &r)) return;
        QnGlobalLock lock(&QnRealTimeLock);
        RealTimeTQ* q = FindQueue(uint32_t(hTQ));
        if (q == nullptr) return;
        q->Set(r.flags, r.status, r.time, r.increment, r.rate);
        if (mBatch)
            mBatchList.push_back(uint32_t(hTQ));
        else
            DeliverQueue(uint32_t(hTQ));
        return;
    }
    if (!QnReadNumber(&p, end, &h)) return;
    switch (id) {
    case RTMSG_SUBSCRIBE_ERROR: {
        int32_t error = 0;
        if (!GetI32(&p, end, &error)) return;
        QnGlobalLock lock(&QnRealTimeLock);
        if (PointMaster* m = FindPoint(h)) {
            m->AddRef();
            m->ConnectionStatus(kRtStatusRefused, error, 0);
            m->Resubscribe();
            m->SetStatusWord(kStatusWordRefused);
            m->ConnectionStatus(kRtStatusAttached, 0, 0);
            m->Release();
        }
        return;
    }
    case RTMSG_SUBSCRIBED: {
        uint32_t hMP = 0;
        if (!QnReadNumber(&p, end, &hMP)) return;
        QnGlobalLock lock(&QnRealTimeLock);
        if (PointMaster* m = FindPoint(h)) {
            m->AddRef();
            m->OnSubscribed(hMP);
            m->SetStatusWord(0);
            m->ConnectionStatus(kRtStatusSubscribed, 0, 0);
            m->Release();
        }
        return;
    }
    case RTMSG_UPDATE_TBL: {
        int32_t hTQ = 0;
        if (!GetI32(&p, end, &hTQ)) return;
        QnGlobalLock lock(&QnRealTimeLock);
        if (PointMaster* m = FindPoint(h)) m->UpdateTBL(uint32_t(hTQ));
        return;
    }
    case RTMSG_UPDATE_POINT: {
        PointUpdateRecord r;
        if (!ReadPointUpdate(&p, end, &r)) return;
        QnGlobalLock lock(&QnRealTimeLock);
        if (PointMaster* m = FindPoint(h))
            m->UpdatePoint(r.flagsA, r.flagsB, r.status, r.time, r.increment, r.value, r.count, r.rate, r.step);
        return;
    }
    case RTMSG_UPDATE_ATTR: {
        PointAttributes rec;
        if (!rec.Read(&p, end)) return;
        QnGlobalLock lock(&QnRealTimeLock);
        if (PointMaster* m = FindPoint(h)) m->UpdateAttr(rec);
        return;
    }
    default:
        return;
    }
}

void RealTimeConn::DeliverQueue(uint32_t hTQ) {
    RealTimeTQ* q = FindQueue(hTQ);
    if (q == nullptr) return;
    int32_t status = 0;
    int64_t time = 0;
    const uint8_t changes = q->Take(&status, &time);
    if (changes == 0) return;
    for (auto& entry : mPoints)
        if (entry.second->Queue() == q) entry.second->ApplyTimeQueue(changes, status, time);
}

void RealTimeConn::DeliverBatch() {
    std::vector<uint32_t> list;
    list.swap(mBatchList);
    for (uint32_t h : list)
        DeliverQueue(h);
}
