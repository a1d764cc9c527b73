// Connection ends and their collections.
//
// Every blocking wait of an end also waits on its disconnected event, so a
// disconnect releases every blocked thread: senders, readers, the channel's
// deliver thread and a final Release. A reader's first stretch of waiting is
// on the end's arrival doorbell, rung after every delivery and disconnect.
//
// Locks: the send lock before the channel lock; the channel lock guards only
// the channel pointer and is held across no call but the channel's own
// registration; the status lock is held while the receiver is called, so
// its status reports and deliveries never overlap.

#include "quillon/quillonsocket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/distributor.h"
#include "quillon/uniqueid.h"
#include "quillon/vardata.h"

namespace {

constexpr int32_t kQnEUnexpected = int32_t(0x8000FFFF);
// What an end reserves ahead of a long message's data; the rest grows as it
// comes, so an announced length costs nothing until bytes arrive.
constexpr uint32_t kReserveAhead = 64 * 1024;
// The longest a reader waits on the arrival doorbell before it waits on the
// events alone (ms).
constexpr uint32_t kArrivalWaitMs = 10;

uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Signalled(pl::HANDLE h) {
    return h != nullptr && pl::WaitForSingleObject(h, 0) == pl::WAIT_OBJECT_0;
}

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

bool SameNoCase(const char16_t* a, const char16_t* b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (Upper(*a) != Upper(*b)) return false;
    return *a == *b;
}

// A double truncated towards zero; NaN is 0 and values beyond the range
// stop at its ends.
int64_t Truncate(double v) {
    if (!(v == v)) return 0;
    if (v >= 9.0e18) return INT64_MAX;
    if (v <= -9.0e18) return INT64_MIN;
    return int64_t(v);
}

uint32_t Window(double v) {
    int64_t t = Truncate(v);
    if (t == 0) return 1;
    if (t < 0 || t > 100) return 100;
    return uint32_t(t);
}

uint32_t WaitTime(uint32_t ms) {
    return ms;
}

} // namespace

// ---- construction and counts -------------------------------------------------

QuillonSocket::QuillonSocket(uint32_t peerSocketId) : mSocketId(NewUniqueId::nextId()), mPeerSocketId(peerSocketId) {
    pl::InitializeCriticalSection(&mChannelLock);
    pl::InitializeCriticalSection(&mStatusLock);
    pl::InitializeCriticalSection(&mSendLock);
    mConnected = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mBufferTaken = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    mMessageReady = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    mReceiverGate = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mDisconnected = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mAllAcknowledged = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
}

QuillonSocket::~QuillonSocket() {
    if (mReceiver != nullptr) mReceiver->Release();
    for (pl::HANDLE h : {mConnected, mBufferTaken, mMessageReady, mReceiverGate, mDisconnected, mAllAcknowledged})
        if (h != nullptr) pl::CloseHandle(h);
    pl::DeleteCriticalSection(&mSendLock);
    pl::DeleteCriticalSection(&mStatusLock);
    pl::DeleteCriticalSection(&mChannelLock);
}

int32_t QuillonSocket::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == kQnIidUnknown || iid == kQnIidQuillonSocket) {
        *out = static_cast<IQuillonSocket*>(this);
    } else if (iid == kQnIidQuillonAttribute) {
        *out = static_cast<IQuillonAttribute*>(this);
    } else {
        *out = nullptr;
        return kQnENoInterface;
    }
    AddRef();
    return kQnOk;
}

int32_t QuillonSocket::AddRef() {
    return QnLockedIncrement(&mRefs);
}

void QuillonSocket::AddUse() {
    QnLockedIncrement(&mUses);
}

void QuillonSocket::DropUse() {
    pl::HANDLE* wait = mReleaseWait.load();
    int32_t n = QnLockedDecrement(&mUses);
    if (n == 1 && wait != nullptr) pl::SetEvent(*wait);
    if (n == 0) delete this;
}

int32_t QuillonSocket::Release() {
    int32_t n = QnLockedDecrement(&mRefs);
    if (n != 0) return n;
    Disconnect();
    if (mReceiver != nullptr) {
        DropUse();
        return 0;
    }
    // Without a receiver the caller's release returns only once every other
    // user has let go, so no thread of the library still reads this end.
    AddUse();
    pl::HANDLE done = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    if (done == nullptr) {
        DropUse();
        DropUse(); // the last users free the end when they go
        return 0;
    }
    mReleaseWait.store(&done);
    DropUse();
    pl::WaitForSingleObject(done, pl::INFINITE);
    mReleaseWait.store(nullptr);
    DropUse();
    pl::CloseHandle(done);
    return 0;
}

// ---- channel -------------------------------------------------------------------

bool QuillonSocket::AttachChannel(Distributor* channel) {
    if (channel == nullptr) return false;
    QnGlobalLock hold(&mChannelLock);
    // Once Disconnect has begun its DetachChannel may already be past: a
    // channel attached now would keep its use of the end for ever, and a
    // final Release would wait for it without end. Disconnect marks the end
    // before it takes this lock, so either this attach is refused or that
    // detach finds the channel.
    if (mChannel != nullptr || mDisconnecting.load()) return false;
    channel->AddRef();
    mChannel = channel;
    channel->AddSocket(this);
    return true;
}

void QuillonSocket::DetachChannel() {
    Distributor* ch = nullptr;
    {
        QnGlobalLock hold(&mChannelLock);
        if (mChannel == nullptr) return;
        pl::SetEvent(mAllAcknowledged);
        ch = mChannel;
        mChannel = nullptr;
        ch->RemoveSocket(this);
    }
    ch->Release();
}

Distributor* QuillonSocket::GetChannel() {
    QnGlobalLock hold(&mChannelLock);
    if (mChannel != nullptr) mChannel->AddRef();
    return mChannel;
}

bool QuillonSocket::MarkConnected() {
    QnGlobalLock hold(&mChannelLock);
    if (mChannel == nullptr) return false;
    pl::ResetEvent(mDisconnected);
    mChannel->ClearNewChannel();
    pl::SetEvent(mConnected);
    return true;
}

void QuillonSocket::ClearConnected() {
    pl::ResetEvent(mConnected);
}

void QuillonSocket::MarkDisconnected() {
    pl::SetEvent(mDisconnected);
    mArrival.Ring();
}

bool QuillonSocket::IsDisconnected() const {
    return Signalled(mDisconnected);
}

bool QuillonSocket::ServiceIs(const char16_t* service) {
    return SameNoCase(GetName(), service);
}

// ---- status ----------------------------------------------------------------------

void QuillonSocket::SetReceiver(IQuillonSocketReceiver* receiver) {
    if (receiver == nullptr) return;
    {
        QnGlobalLock hold(&mStatusLock);
        if (mReceiver != nullptr) return; // taken once
        receiver->AddRef();
        mReceiver = receiver;
    }
    NotifyStatus();
}

IQuillonSocketReceiver* QuillonSocket::GetReceiver() {
    QnGlobalLock hold(&mStatusLock);
    if (mReceiver != nullptr) mReceiver->AddRef();
    return mReceiver;
}

void QuillonSocket::SetStatus(int32_t status, int32_t error) {
    {
        QnGlobalLock hold(&mStatusLock);
        mStatus = status;
        mError = error;
    }
    NotifyStatus();
}

void QuillonSocket::SetStatus(int32_t status) {
    {
        QnGlobalLock hold(&mStatusLock);
        mStatus = status;
    }
    NotifyStatus();
}

void QuillonSocket::NotifyStatus() {
    QnGlobalLock hold(&mStatusLock);
    if (mReceiver != nullptr && !mFinalReported) mReceiver->Status(mStatus, mError, mConnectTime);
}

void QuillonSocket::OpenReceiverGate() {
    pl::SetEvent(mReceiverGate);
}

int32_t QuillonSocket::GetStatus(int32_t* error, int32_t* connectTime) {
    QnGlobalLock hold(&mStatusLock);
    if (error != nullptr) *error = mError;
    if (connectTime != nullptr) *connectTime = mConnectTime;
    return mStatus;
}

// ---- sending ---------------------------------------------------------------------

int32_t QuillonSocket::Send(const Buffer& message, uint32_t timeoutMs) {
    return Send(message.Data(), message.Size(), timeoutMs);
}

int32_t QuillonSocket::Send(const void* data, uint32_t length, uint32_t timeoutMs) {
    return SendMessage(data, length, timeoutMs, false);
}

int32_t QuillonSocket::SendMessage(const void* data, uint32_t length, uint32_t timeoutMs, bool control) {
    pl::HANDLE hs[2] = {mDisconnected, mConnected};
    pl::DWORD r = pl::WaitForMultipleObjects(2, hs, pl::FALSE, WaitTime(timeoutMs));
    if (r == pl::WAIT_OBJECT_0) return kQnErrPeerGone;
    if (r == pl::WAIT_TIMEOUT) return kQnErrTimeout;
    if (r != pl::WAIT_OBJECT_0 + 1) return kQnEUnexpected;
    if (length > uint32_t(INT32_MAX)) return kQnErrMalformed;
    QnGlobalLock send(&mSendLock);
    Distributor* ch = GetChannel();
    if (ch == nullptr) return kQnErrPeerGone;
    // Flush waits from here until this message's last datagram is
    // acknowledged.
    pl::ResetEvent(mAllAcknowledged);
    uint16_t tsn = 0;
    int32_t timeout = timeoutMs == pl::INFINITE ? -1 : int32_t(std::min<uint32_t>(timeoutMs, INT32_MAX));
    int32_t hr = ch->Send(data, int32_t(length), mPeerSocketId, mDisconnected, timeout, &tsn, control);
    if (hr == kQnOk) {
        mLastTsn.store(tsn);
        // The acknowledgement may have come before the number was stored.
        if (ch->Acknowledged(tsn)) pl::SetEvent(mAllAcknowledged);
    } else {
        pl::SetEvent(mAllAcknowledged);
    }
    ch->Release();
    if (hr == kQnEAbort && !mDisconnecting.load()) return kQnErrPeerGone;
    return hr;
}

void QuillonSocket::OnAcknowledged(uint16_t tsn) {
    if (mLastTsn.load() == tsn) pl::SetEvent(mAllAcknowledged);
}

void QuillonSocket::Flush() {
    FlushWithin(pl::INFINITE);
}

void QuillonSocket::FlushWithin(uint32_t ms) {
    uint32_t wait = ms;
    if (Distributor* ch = GetChannel()) {
        uint32_t t = ch->DisconnectTimeout();
        if (t != 0 && t < wait) wait = t;
        ch->Release();
    }
    pl::HANDLE hs[2] = {mDisconnected, mAllAcknowledged};
    pl::WaitForMultipleObjects(2, hs, pl::FALSE, wait);
}

// ---- receiving -------------------------------------------------------------------

void QuillonSocket::AddFragment(uint16_t peerVersion, const uint8_t* datagram, uint32_t length) {
    const uint32_t header = QnHeaderLength(peerVersion);
    if (length < header) return;
    const uint8_t flags = datagram[1];
    const bool first = (flags & kQnFlagFirst) != 0;
    const bool multi = (flags & kQnFlagMulti) != 0;
    uint32_t offset = header;
    if (first) {
        if (!WaitTaken()) return;
        mAssembling = true;
        mIncoming.Clear();
        if (multi) {
            offset = header + 6;
            if (length < offset) {
                mAssembling = false;
                return;
            }
            mExpected = LE32(datagram + header + 2);
        } else {
            mExpected = length - header;
        }
        mReceived = 0;
        if (mExpected > mMaxMessage) {
            mAssembling = false;
            return;
        }
        try {
            mIncoming.Reserve(std::min(mExpected, kReserveAhead));
        } catch (const std::bad_alloc&) {
            mAssembling = false;
            return;
        }
    }
    if (!mAssembling) return;
    const uint32_t payload = length - offset;
    if (payload > mExpected - mReceived) {
        mAssembling = false;
        return;
    }
    try {
        mIncoming.Append(datagram + offset, payload);
    } catch (const std::bad_alloc&) {
        mAssembling = false;
        return;
    }
    mReceived += payload;
    if (flags & kQnFlagLast) {
        // The message is complete or lost; either way the next one starts
        // with a first datagram.
        mAssembling = false;
        if (mReceived == mExpected) Deliver((flags & kQnFlagControl) != 0);
    }
}

void QuillonSocket::AddMessage(const uint8_t* data, uint32_t length) {
    if (!WaitTaken()) return;
    mIncoming.Clear();
    mAssembling = false;
    try {
        mIncoming.Reserve(length);
        mIncoming.Append(data, length);
    } catch (const std::bad_alloc&) {
        return;
    }
    Deliver(false);
}

void QuillonSocket::Deliver(bool control) {
    if (mReceiver != nullptr) {
        if (!control) CallReceiver();
        return;
    }
    if (mDisconnected == nullptr || IsDisconnected()) return;
    // The message waits in the incoming buffer; the channel's thread goes
    // on and waits for Receive only when the next message for this end
    // needs the buffer (WaitTaken), so one message per end waits at a time.
    pl::ResetEvent(mBufferTaken);
    mPending.store(true);
    pl::SetEvent(mMessageReady);
    mArrival.Ring();
}

bool QuillonSocket::WaitTaken() {
    if (mReceiver != nullptr) return true;
    // A take signalled before the last delivery reset the event may still
    // be pending: each pass consumes one and looks at the flag again.
    for (int i = 0; i < 1000000 && mPending.load(); ++i) {
        pl::HANDLE hs[2] = {mDisconnected, mBufferTaken};
        pl::DWORD r = pl::WaitForMultipleObjects(2, hs, pl::FALSE, pl::INFINITE);
        if (r != pl::WAIT_OBJECT_0 + 1) {
            if (!mPending.load()) return true;
            // Disconnected with a message never taken: it is dropped, as a
            // message for a disconnected end is.
            mPending.store(false);
            return false;
        }
    }
    return !mPending.load();
}

void QuillonSocket::CallReceiver() {
    pl::HANDLE hs[2] = {mDisconnected, mReceiverGate};
    pl::WaitForMultipleObjects(2, hs, pl::FALSE, pl::INFINITE);
    QnGlobalLock hold(&mStatusLock);
    if (!mFinalReported && mStatus == IASTATUS_CE_CONNECTED) mReceiver->Receive(mIncoming);
}

// A reader waits first on the arrival doorbell, which the delivering thread
// rings right after setting the message's event: the ring wakes the reader
// directly, sooner than the event's own wake-up, and the reader then takes
// the event without waiting. The doorbell wait is bounded; a longer wait
// goes on on the events for the time left, as before.
uint32_t QuillonSocket::AwaitArrival(uint32_t wait) {
    const uint32_t ticket = mArrival.Ticket();
    if (wait == 0 || mPending.load() || IsDisconnected()) return wait;
    const uint32_t start = pl::GetTickCount();
    if (!mArrival.Wait(ticket, int32_t(std::min(wait, kArrivalWaitMs)))) return wait;
    if (mArrival.Ticket() == ticket) ++mEventWaits;
    if (wait == pl::INFINITE) return wait;
    const uint32_t spent = pl::GetTickCount() - start;
    return spent >= wait ? 0 : wait - spent;
}

int32_t QuillonSocket::Receive(Buffer& out, uint32_t timeoutMs) {
    if (mReceiver != nullptr) return kQnErrPeerId;
    const uint32_t wait = AwaitArrival(WaitTime(timeoutMs));
    pl::HANDLE hs[2] = {mDisconnected, mMessageReady};
    pl::DWORD r = pl::WaitForMultipleObjects(2, hs, pl::FALSE, wait);
    if (r == pl::WAIT_OBJECT_0) return kQnErrPeerGone;
    if (r == pl::WAIT_TIMEOUT) return kQnErrTimeout;
    if (r != pl::WAIT_OBJECT_0 + 1) return kQnEFail;
    Buffer old = out;
    out = mIncoming;
    mIncoming = old;
    mPending.store(false);
    pl::SetEvent(mBufferTaken);
    return kQnOk;
}

// ---- disconnecting -------------------------------------------------------------------

void QuillonSocket::Disconnect() {
    Disconnect(kQnEAbort);
}

void QuillonSocket::Disconnect(int32_t error) {
    if (mDisconnecting.exchange(true)) return;
    if (Distributor* ch = GetChannel()) {
        { QnGlobalLock settle(ch->Lock()); }
        ch->DisconnectSocket(this);
        ch->Release();
    }
    pl::SetEvent(mDisconnected);
    mArrival.Ring();
    Releasing();
    DetachChannel();
    QnGlobalLock hold(&mStatusLock);
    if (mFinalReported) return;
    mFinalReported = true;
    mStatus = IASTATUS_CE_DISCONNECTED;
    mError = error;
    if (mReceiver != nullptr) mReceiver->Status(IASTATUS_CE_DISCONNECTED, error, mConnectTime);
}

// ---- information and settings ----------------------------------------------------------

bool QuillonSocket::GetInfo(const char* name, Buffer& out) {
    out.Clear();
    if (name == nullptr) return false;
    if (std::strcmp(name, "HOST_IP_ADDRESS") == 0) {
        uint32_t a = GetHostMachineAddress();
        out.Append(&a, 4);
        return true;
    }
    enum { kPeerIp, kHostPort, kPeerPort, kRoundTrip } which;
    if (std::strcmp(name, "PEER_IP_ADDRESS") == 0)
        which = kPeerIp;
    else if (std::strcmp(name, "HOST_UDP_PORT") == 0)
        which = kHostPort;
    else if (std::strcmp(name, "PEER_UDP_PORT") == 0)
        which = kPeerPort;
    else if (std::strcmp(name, "ROUND_TRIP_TIME") == 0)
        which = kRoundTrip;
    else
        return false;
    Distributor* ch = GetChannel();
    if (ch == nullptr) return false;
    switch (which) {
    case kPeerIp: {
        uint32_t a = ch->PeerAddress().sin_addr.s_addr;
        out.Append(&a, 4);
        break;
    }
    case kHostPort: {
        uint16_t p = ch->GetHostPort();
        out.Append(&p, 2);
        break;
    }
    case kPeerPort: {
        uint16_t p = ch->PeerAddress().sin_port;
        out.Append(&p, 2);
        break;
    }
    case kRoundTrip: {
        uint32_t t = ch->RoundTrip();
        out.Append(&t, 4);
        break;
    }
    }
    ch->Release();
    return true;
}

namespace {

enum class Setting { kUnknown, kPing, kDisconnect, kCoalescing, kTransmit, kReceive };

Setting SettingOf(const char16_t* name) {
    if (SameNoCase(name, u"QUILLON_PING_TIMEOUT")) return Setting::kPing;
    if (SameNoCase(name, u"QUILLON_DISCONNECT_TIMEOUT")) return Setting::kDisconnect;
    if (SameNoCase(name, u"QUILLONSOCK_COALESCING")) return Setting::kCoalescing;
    if (SameNoCase(name, u"TRANSMIT_WINSIZE")) return Setting::kTransmit;
    if (SameNoCase(name, u"RECEIVE_WINSIZE")) return Setting::kReceive;
    return Setting::kUnknown;
}

} // namespace

int32_t QuillonSocket::Set(const char16_t* name, const VarData& value) {
    Setting s = SettingOf(name);
    if (s == Setting::kUnknown) return kQnErrUnknownName;
    Distributor* ch = GetChannel();
    if (ch == nullptr) return kQnErrNoChannel;
    int32_t hr = kQnOk;
    double number = 0;
    bool flag = false;
    if (s == Setting::kCoalescing) {
        if (value.GetBool(&flag))
            ch->SetCoalescing(flag);
        else
            hr = kQnErrValueKind;
    } else if (!value.GetDouble(&number)) {
        hr = kQnErrValueKind;
    } else if (s == Setting::kPing) {
        ch->SetPingTimeout(uint32_t(Truncate(number)) * 1000u);
    } else if (s == Setting::kDisconnect) {
        ch->SetDisconnectTimeout(uint32_t(Truncate(number)));
    } else if (s == Setting::kTransmit) {
        ch->SetTransmitWindow(Window(number));
    } else {
        ch->SetReceiveWindow(Window(number));
    }
    ch->Release();
    return hr;
}

int32_t QuillonSocket::Get(const char16_t* name, VarData& out) {
    Setting s = SettingOf(name);
    if (s == Setting::kUnknown) return kQnErrUnknownName;
    Distributor* ch = GetChannel();
    if (ch == nullptr) return kQnErrNoChannel;
    switch (s) {
    case Setting::kPing:
        out.SetDouble(double(ch->PingTimeout() / 1000u));
        break;
    case Setting::kDisconnect:
        out.SetDouble(double(ch->DisconnectTimeout()));
        break;
    case Setting::kCoalescing:
        out.SetBool(ch->Coalescing());
        break;
    case Setting::kTransmit:
        out.SetDouble(double(ch->TransmitWindowWanted()));
        break;
    default:
        out.SetDouble(double(ch->ReceiveWindowWanted()));
        break;
    }
    ch->Release();
    return kQnOk;
}

// ---- collections -------------------------------------------------------------------------

QuillonSockets::QuillonSockets(IQuillonSocket* owner) : mOwner(owner) {
    if (mOwner != nullptr) mOwner->AddRef();
}

QuillonSockets::~QuillonSockets() {
    for (QuillonSocket* s : mList)
        s->Release();
    if (mOwner != nullptr) mOwner->Release();
}

int32_t QuillonSockets::QueryInterface(const QnGuid& iid, void** out) {
    return QnAnswerOwn<IQuillonSockets>(this, kQnIidQuillonSockets, iid, out);
}

int32_t QuillonSockets::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t QuillonSockets::Release() {
    int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

bool QuillonSockets::Next(IQuillonSocket** out) {
    if (out == nullptr) return false;
    if (mCursor >= mList.size()) {
        *out = nullptr;
        return false;
    }
    *out = mList[mCursor++];
    return true;
}

void QuillonSockets::Add(QuillonSocket* end) {
    try {
        mList.push_back(end);
    } catch (const std::bad_alloc&) {
        return;
    }
    end->AddRef();
}

LockedSockets::LockedSockets(Distributor* owner) : mOwner(owner) {
    if (mOwner != nullptr) mOwner->AddRef();
}

LockedSockets::~LockedSockets() {
    for (QuillonSocket* s : mList)
        s->DropUse();
    if (mOwner != nullptr) mOwner->Release();
}

int32_t LockedSockets::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (!(iid == kQnIidUnknown)) {
        *out = nullptr;
        return kQnENoInterface;
    }
    *out = this;
    AddRef();
    return kQnOk;
}

int32_t LockedSockets::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t LockedSockets::Release() {
    int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

void LockedSockets::Add(QuillonSocket* end) {
    try {
        mList.push_back(end);
    } catch (const std::bad_alloc&) {
        return;
    }
    end->AddUse();
}

bool LockedSockets::Next(QuillonSocket** out) {
    if (mCursor >= mList.size()) {
        *out = nullptr;
        return false;
    }
    *out = mList[mCursor++];
    return true;
}
