// The reliable channel.
//
// Windows: each cell owns one 1000-byte buffer, made the first time the cell
// is filled and kept until the channel goes. The transmit window holds the
// unacknowledged datagrams from the oldest on: the first "sent" of them have
// gone out at least once, the next "due" are to go out now (bounded by the
// peer's credit). The receive window holds datagrams by tsn from the oldest
// undelivered; "in order" counts the full cells in a row from there.
//
// The space event is one token: a sender takes it before filling a transmit
// cell and whoever leaves a cell free puts it back; the close puts it back
// so that every waiting sender wakes and fails.
//
// Locks: the transport's table lock (reference count; held by the transmit
// thread around TransmitPacket and RetryFunc), then the transmit lock, then
// the receive lock or the ends lock. The transmit lock is never taken with
// the receive lock held.

#include "quillon/distributor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/qnbase.h"
#include "quillon/qnsocket.h"
#include "quillon/quillonsocket.h"
#include "quillon/realsocket.h"
#include "quillon/uniqueid.h"

namespace {

constexpr uint32_t kCellBytes = kQuillonDatagramMax;
// The base and extended payloads of one datagram.
constexpr uint32_t kPayloadBase = 988;
constexpr uint32_t kPayloadExtended = 986;
// A coalesced record's sub-header: socket id and end offset.
constexpr uint32_t kRecordHeader = 6;
// The total length field after the header of a message's first datagram.
constexpr uint32_t kFirstExtra = 6;
// An acknowledgement put off after a delivery goes out on its own after this
// long (µs) unless a datagram to the peer has carried it first.
constexpr uint32_t kAckDelayUs = 2000;
// The largest window.
constexpr uint32_t kWindowMax = 100;

std::atomic<uint32_t (*)()> gClock{nullptr};

uint16_t LE16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint64_t NanosecondsPerTick() {
    static const uint64_t ns = [] {
        pl::LARGE_INTEGER f{};
        if (!pl::QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return uint64_t(0);
        return uint64_t(1000000000LL / f.QuadPart);
    }();
    return ns;
}

// t lies in [a, b) modulo 2^16; never when a = b.
bool InInterval(uint16_t t, uint16_t a, uint16_t b) {
    if (a < b) return a <= t && t < b;
    if (a > b) return t >= a || t < b;
    return false;
}

uint32_t Milliseconds() {
    if (gClock.load() != nullptr) return QnMicroseconds() / 1000u;
    return QnMilliseconds();
}

} // namespace

uint32_t QnMicroseconds() {
    if (auto* c = gClock.load()) return c();
    pl::LARGE_INTEGER c{};
    if (!pl::QueryPerformanceCounter(&c)) return 0;
    return uint32_t(uint64_t(c.QuadPart) * NanosecondsPerTick() / 1000u);
}

void QnSetClockForTests(uint32_t (*us)()) {
    gClock.store(us);
}

// ---- construction and lifetime -------------------------------------------

Distributor::Distributor(uint32_t address, uint16_t port, RealSocket* transport, uint32_t transmitSize,
                         uint32_t receiveSize)
    : mId(NewUniqueId::nextId()), mTransmitWanted(transmitSize), mReceiveWanted(receiveSize), mTransport(transport),
      mRx(receiveSize), mTx(transmitSize), mPeerCredit(transmitSize), mLastActivity(QnMicroseconds()) {
    pl::InitializeCriticalSection(&mEndsLock);
    pl::InitializeCriticalSection(&mReceiveLock);
    pl::InitializeCriticalSection(&mTransmitLock);
    mSpace = pl::CreateEventA(nullptr, pl::FALSE, pl::TRUE, nullptr);
    mDisconnected = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    mPeer.sin_family = int16(kQXAfInet);
    mPeer.sin_port = port;
    mPeer.sin_addr.s_addr = address;
    if (mTransport != nullptr) mTransport->AddRef();
}

Distributor::~Distributor() {
    for (auto& [id, end] : mEnds)
        end->DropUse();
    if (mTransport != nullptr) mTransport->Release();
    if (mSpace != nullptr) pl::CloseHandle(mSpace);
    if (mDisconnected != nullptr) pl::CloseHandle(mDisconnected);
    pl::DeleteCriticalSection(&mTransmitLock);
    pl::DeleteCriticalSection(&mReceiveLock);
    pl::DeleteCriticalSection(&mEndsLock);
}

void Distributor::AddRef() {
    if (mTransport == nullptr) {
        QnLockedIncrement(&mRefs);
        return;
    }
    QnGlobalLock hold(mTransport->TableLock());
    ++mRefs;
}

void Distributor::Release() {
    bool last = false;
    if (mTransport == nullptr) {
        last = QnLockedDecrement(&mRefs) == 0;
        if (last) Disconnect();
    } else {
        QnGlobalLock hold(mTransport->TableLock());
        last = --mRefs == 0;
        if (last) Disconnect();
    }
    // Destroyed after the table lock is left: the last reference on the
    // transport may go with it.
    if (last) delete this;
}

void Distributor::Disconnect() {
    {
        QnGlobalLock hold(&mTransmitLock);
        if (mClosing) return;
        mClosing = true;
    }
    if (mTransport != nullptr) {
        mTransport->RemoveDistributor(this);
        if (mPeerId != 0) mTransport->SendDistDisconnect(mPeer, mPeerId);
    }
    pl::SetEvent(mSpace);
    pl::SetEvent(mDisconnected);
}

int32_t Distributor::SetPeerVersion(uint16_t version) {
    QnGlobalLock hold(&mTransmitLock);
    if (!mEstablished) {
        mPeerVersion = version;
        mEstablished = true;
    }
    return kQnOk;
}

void Distributor::Hold() {
    QnGlobalLock hold(mTransport->TableLock());
    if (mHeld) return;
    mHeld = true;
    AddRef();
}

void Distributor::Unhold() {
    bool release = false;
    {
        QnGlobalLock hold(mTransport->TableLock());
        release = mHeld;
        mHeld = false;
    }
    if (release) Release();
}

uint16_t Distributor::GetHostPort() const {
    return mTransport != nullptr ? mTransport->LocalPort() : 0;
}

void Distributor::SetTransmitWindow(uint32_t n) {
    QnGlobalLock hold(&mTransmitLock);
    mTransmitWanted = std::clamp<uint32_t>(n, 1, kWindowMax);
}

void Distributor::SetReceiveWindow(uint32_t n) {
    QnGlobalLock hold(&mReceiveLock);
    mReceiveWanted = std::clamp<uint32_t>(n, 1, kWindowMax);
}

uint32_t Distributor::TransmitSize() {
    QnGlobalLock hold(&mTransmitLock);
    return uint32_t(mTx.size());
}

uint32_t Distributor::ReceiveSize() {
    QnGlobalLock hold(&mReceiveLock);
    return uint32_t(mRx.size());
}

void Distributor::SetSequenceForTests(uint16_t transmit, uint16_t receive) {
    QnGlobalLock hold(&mTransmitLock);
    QnGlobalLock rx(&mReceiveLock);
    mTxBase = transmit;
    mRxBase = receive;
}

uint32_t Distributor::TransmitFullForTests() {
    QnGlobalLock hold(&mTransmitLock);
    return mTxFull;
}

// ---- sending -----------------------------------------------------------------

bool Distributor::Fill(Cell& c, const uint8_t* datagram, uint32_t length) {
    if (!c.bytes) {
        c.bytes.reset(new (std::nothrow) uint8_t[kCellBytes]);
        if (!c.bytes) return false;
    }
    std::memcpy(c.bytes.get(), datagram, length);
    c.length = length;
    c.full = true;
    return true;
}

void Distributor::SendPacket(const uint8_t* datagram, uint32_t length, uint16_t* tsn) {
    uint16_t t = uint16_t(mTxBase + mTxFull);
    *tsn = t;
    Cell& c = mTx[(mTxOldest + mTxFull) % mTx.size()];
    if (!Fill(c, datagram, length)) return; // the sender finds no tsn in flight: it resends nothing
    Put16(c.bytes.get() + 2, t);
    ++mTxFull;
}

bool Distributor::QueueDatagram(const uint8_t* datagram, uint32_t length, uint16_t* tsn) {
    bool schedule = false;
    bool idle = false;
    {
        QnGlobalLock hold(&mTransmitLock);
        if (mTxFull >= mTx.size()) return false;
        uint32_t before = mTxFull;
        SendPacket(datagram, length, tsn);
        if (mTxFull == before) return false;
        idle = before == 0;
        schedule = UpdateDue();
        if (mTxFull < mTx.size()) pl::SetEvent(mSpace);
    }
    if (!schedule || mTransport == nullptr) return true;
    if (idle) {
        // Nothing else in flight (a request, an answer): the sender's thread
        // sends it itself rather than waking the transmit thread for it.
        // While datagrams are in flight the transmit thread sends, and short
        // messages that come meanwhile share the datagrams still waiting.
        for (uint32_t i = 0; i <= kWindowMax && TransmitPacket(); ++i) {
        }
    } else {
        mTransport->ScheduleTransmit(this);
    }
    return true;
}

bool Distributor::UpdateDue() {
    uint32_t limit = std::min(mTxFull, mPeerCredit);
    uint32_t due = limit > mTxSent ? limit - mTxSent : 0;
    if (due > mTxDue) {
        mTxDue = due;
        if (mTxSent < mTxFull && !mTransmitScheduled) {
            mTransmitScheduled = true;
            return true;
        }
    }
    return false;
}

int32_t Distributor::Send(const void* data, int32_t length, uint32_t socketId, pl::HANDLE disconnected,
                          int32_t timeoutMs, uint16_t* tsn, bool control) {
    if (length < 1) return kQnErrMalformed;
    const auto* src = static_cast<const uint8_t*>(data);
    const uint16_t version = mPeerVersion;
    const bool extended = version > 0x0100;
    const uint32_t max = extended ? kPayloadExtended : kPayloadBase;
    const uint32_t header = QnHeaderLength(version);
    const uint32_t total = uint32_t(length);
    const bool multi = total > max;
    uint16_t scratch = 0;
    if (tsn == nullptr) tsn = &scratch;

    if (!multi && !control && mCoalescing && extended) {
        QnGlobalLock hold(&mTransmitLock);
        if (mTxSent < mTxFull && !mClosing) {
            Cell& c = mTx[(mTxOldest + mTxFull - 1) % mTx.size()];
            if (c.length + kRecordHeader + total <= kCellBytes) {
                uint8_t* rec = c.bytes.get() + c.length;
                uint32_t end = c.length + kRecordHeader + total;
                Put32(rec, socketId);
                Put16(rec + 4, end);
                std::memcpy(rec + kRecordHeader, src, total);
                c.length = end;
                *tsn = LE16(c.bytes.get() + 2);
                return kQnOk;
            }
        }
    }

    const bool timed = timeoutMs != -1;
    const uint32_t start = Milliseconds();
    uint8_t d[kCellBytes];
    uint32_t done = 0;
    bool first = true;
    while (done < total) {
        uint32_t h = header + (first && multi ? kFirstExtra : 0);
        uint32_t chunk = std::min(total - done, max - (first && multi ? kFirstExtra : 0));
        std::memset(d, 0, h);
        d[0] = QUILLON_MESSAGE;
        uint8_t flags = 0;
        if (first) flags |= kQnFlagFirst;
        if (multi) flags |= kQnFlagMulti;
        if (done + chunk == total) flags |= kQnFlagLast;
        if (control) flags |= kQnFlagControl;
        d[1] = flags;
        Put32(d + 8, socketId);
        if (extended) Put16(d + 12, h + chunk);
        if (first && multi) Put32(d + header + 2, total);
        std::memcpy(d + h, src + done, chunk);

        for (;;) {
            uint32_t left = pl::INFINITE;
            if (timed) {
                int64_t remaining = int64_t(timeoutMs) - int64_t(uint32_t(Milliseconds() - start));
                if (remaining < 0) return kQnErrTimeout;
                left = uint32_t(remaining);
            }
            pl::HANDLE hs[2] = {disconnected, mSpace};
            pl::DWORD r = disconnected != nullptr ? pl::WaitForMultipleObjects(2, hs, pl::FALSE, left)
                                                  : pl::WaitForSingleObject(mSpace, left) + 1;
            if (r == pl::WAIT_OBJECT_0) return kQnEAbort;
            if (r == pl::WAIT_TIMEOUT || (disconnected == nullptr && r == pl::WAIT_TIMEOUT + 1)) return kQnErrTimeout;
            if (r != pl::WAIT_OBJECT_0 + 1) return kQnEFail; // the wait itself failed: nothing queued
            if (mClosing) {
                pl::SetEvent(mSpace);
                return kQnEAbort;
            }
            if (QueueDatagram(d, h + chunk, tsn)) break;
        }
        done += chunk;
        first = false;
    }
    return kQnOk;
}

bool Distributor::TransmitPacket() {
    if (mClosing) return false;
    pl::EnterCriticalSection(&mTransmitLock);
    if (mTxDue == 0 || mTxSent >= mTxFull) {
        mTransmitScheduled = false;
        pl::LeaveCriticalSection(&mTransmitLock);
        return false;
    }
    Cell& c = mTx[(mTxOldest + mTxSent) % mTx.size()];
    const uint32_t now = QnMicroseconds();
    // A message soon after a delivery: the peer's messages draw answers,
    // which carry the acknowledgements.
    if (now - mLastDelivery < kAckDelayUs) mDeferAcks = true;
    StampAck(c.bytes.get());
    ++mTxSent;
    --mTxDue;
    c.sendTime = now;
    const bool more = mTxDue != 0 && mTxSent < mTxFull;
    if (!more) mTransmitScheduled = false;
    if (mTransport == nullptr) {
        pl::LeaveCriticalSection(&mTransmitLock);
        return more;
    }
    // The datagram goes out from a copy with the transport's send lock
    // taken before the transmit lock is left: datagrams leave in tsn order,
    // and acknowledgements and other senders do not wait for the sendto.
    uint8_t copy[kCellBytes];
    const uint32_t length = c.length;
    std::memcpy(copy, c.bytes.get(), length);
    pl::CRITICAL_SECTION* sendLock = mTransport->SendLock();
    pl::EnterCriticalSection(sendLock);
    pl::LeaveCriticalSection(&mTransmitLock);
    mTransport->SendPacketTo(mPeer, copy, length);
    pl::LeaveCriticalSection(sendLock);
    return more;
}

// ---- acknowledgements ----------------------------------------------------------

void Distributor::GetAckState(uint16_t* acked, uint16_t* credit, bool* outOfSequence) {
    QnGlobalLock hold(&mReceiveLock);
    *acked = uint16_t(mRxBase - 1 + mInOrder);
    *credit = uint16_t(mRx.size() - mInOrder);
    *outOfSequence = mInOrder < mRxFull;
}

void Distributor::StampAck(uint8_t* datagram) {
    uint16_t acked = 0;
    uint16_t credit = 0;
    bool oos = false;
    GetAckState(&acked, &credit, &oos);
    mAckOwed = false; // this datagram carries it
    NoteCarried(acked, credit, oos);
    Put16(datagram + 4, credit);
    Put16(datagram + 6, acked);
    datagram[1] = uint8_t(oos ? datagram[1] | kQnFlagOutOfSequence : datagram[1] & ~kQnFlagOutOfSequence);
}

void Distributor::NoteCarried(uint16_t acked, uint16_t credit, bool outOfSequence) {
    mCarriedValid = true;
    mCarriedAcked = acked;
    mCarriedCredit = credit;
    mCarriedOutOfSequence = outOfSequence;
}

bool Distributor::CarriedAlready(uint16_t acked, uint16_t credit, bool outOfSequence) const {
    // The peer knows every tsn received in order. Its credit may be short by
    // the cell that the delivery has just freed (an answer given before the
    // delivery ended): the peer can still send, and what it sends is
    // acknowledged as usual.
    return mCarriedValid && acked == mCarriedAcked && outOfSequence == mCarriedOutOfSequence && mCarriedCredit > 0 &&
           credit >= mCarriedCredit && credit - mCarriedCredit <= 1;
}

void Distributor::SendAck() {
    uint16_t acked = 0;
    uint16_t credit = 0;
    bool oos = false;
    {
        QnGlobalLock hold(&mTransmitLock);
        if (mTxDue >= 1) return; // a datagram about to go carries it
        mAckOwed = false;
        GetAckState(&acked, &credit, &oos);
        NoteCarried(acked, credit, oos);
    }
    uint8_t a[kQuillonAckMin] = {QUILLON_MSG_ACK, uint8_t(oos ? kQnFlagOutOfSequence : 0)};
    Put16(a + 2, acked);
    Put16(a + 4, credit);
    if (mTransport != nullptr) mTransport->SendPacketTo(mPeer, a, sizeof a);
}

void Distributor::AckDelivered() {
    bool owed = false;
    {
        QnGlobalLock hold(&mTransmitLock);
        const uint32_t now = QnMicroseconds();
        mLastDelivery = now;
        if (mTxDue >= 1) return; // a datagram about to go carries it
        uint16_t acked = 0;
        uint16_t credit = 0;
        bool oos = false;
        GetAckState(&acked, &credit, &oos);
        if (CarriedAlready(acked, credit, oos)) {
            mAckOwed = false;
            return;
        }
        if (mDeferAcks && !mClosing && mTransport != nullptr) {
            if (mAckOwed) return; // owed already; its time stays
            mAckOwed = true;
            mAckDue = now + kAckDelayUs;
            owed = true;
        }
    }
    // The table lock comes before the transmit lock: the transport is told
    // after the latter is left.
    if (owed)
        mTransport->ScheduleAck(this);
    else
        SendAck();
}

bool Distributor::SendOwedAck(uint32_t* waitMs) {
    {
        QnGlobalLock hold(&mTransmitLock);
        if (!mAckOwed || mClosing) {
            mAckOwed = false;
            return false;
        }
        // A time further off than the delay itself means the clock was
        // changed under the channel: the acknowledgement is due.
        const uint32_t left = mAckDue - QnMicroseconds();
        if (left != 0 && left <= kAckDelayUs) {
            *waitMs = (left + 999) / 1000;
            return true;
        }
        // No answer carried it in time: the peer's messages are one way, and
        // each delivery is acknowledged at once until an answer follows one.
        mAckOwed = false;
        mDeferAcks = false;
    }
    SendAck();
    return false;
}

void Distributor::UpdateRTT(uint32_t sample) {
    sample = std::min<uint32_t>(sample, 0x19999999);
    if (mSamples < 10) {
        mRoundTrip = (mSamples * mRoundTrip + sample) / (mSamples + 1);
        ++mSamples;
    } else {
        mRoundTrip = (9 * mRoundTrip + sample) / 10;
    }
}

void Distributor::HandleAck(uint16_t acked, uint16_t credit, bool outOfSequence) {
    bool schedule = false;
    pl::EnterCriticalSection(&mTransmitLock);
    uint32_t now = QnMicroseconds();
    if (acked == uint16_t(mTxBase - 1) && mTxFull > 0) mRetryTotal = 0;
    if (mTxFull == 0) mLastActivity = now;
    if (!InInterval(acked, uint16_t(mTxBase - 1), uint16_t(mTxBase + mTxSent))) {
        pl::LeaveCriticalSection(&mTransmitLock);
        return;
    }
    mPeerCredit = std::min<uint32_t>(credit, uint32_t(mTx.size()));
    if (outOfSequence) {
        uint32_t n = uint16_t(acked + 1 - mTxBase);
        if (n < mTxSent) {
            Cell& c = mTx[(mTxOldest + n) % mTx.size()];
            if (c.full && !c.fastResent) {
                c.sendTime = now;
                c.fastResent = true;
                StampAck(c.bytes.get());
                if (mTransport != nullptr) mTransport->SendPacketTo(mPeer, c.bytes.get(), c.length);
            }
        }
    }
    bool first = true;
    while (mTxBase != uint16_t(acked + 1) && mTxFull > 0) {
        Cell& c = mTx[mTxOldest];
        if (first) {
            UpdateRTT(now - c.sendTime);
            first = false;
        }
        const uint8_t* d = c.bytes.get();
        uint16_t tsn = LE16(d + 2);
        {
            // The first message's end, then the ends of coalesced records
            // (written by this channel, so well formed). A datagram names
            // the receiving end at the peer: the sender is the end of ours
            // whose peer that is.
            uint32_t start = mPeerVersion > 0x0100 ? LE16(d + 12) : c.length;
            uint32_t id = LE32(d + 8);
            // A sideband message names no end; records coalesced after it
            // do.
            bool named = (d[1] & kQnFlagSideband) == 0;
            for (;;) {
                QuillonSocket* end = named ? FindSocketByPeer(id) : nullptr;
                named = true;
                if (end != nullptr) {
                    end->OnAcknowledged(tsn);
                    end->DropUse();
                }
                if (start + kRecordHeader > c.length) break;
                id = LE32(d + start);
                start = LE16(d + start + 4);
            }
        }
        ++mTxBase;
        --mTxFull;
        --mTxSent;
        if (mTxFull == 0) mLastActivity = now;
        c.ReleaseCell();
        uint32_t pos = mTxOldest;
        mTxOldest = (mTxOldest + 1) % mTx.size();
        if (mTransmitWanted != mTx.size()) {
            Resize(mTx, pos, mTxOldest, mTransmitWanted);
            mPeerCredit = std::min<uint32_t>(mPeerCredit, uint32_t(mTx.size()));
        }
        if (mTxFull < mTx.size()) {
            pl::SetEvent(mSpace);
            if (mSidebandPending) {
                pl::LeaveCriticalSection(&mTransmitLock);
                FlushSideband();
                pl::EnterCriticalSection(&mTransmitLock);
            }
        }
    }
    schedule = UpdateDue();
    pl::LeaveCriticalSection(&mTransmitLock);
    if (schedule && mTransport != nullptr) mTransport->ScheduleTransmit(this);
}

bool Distributor::Acknowledged(uint16_t tsn) {
    QnGlobalLock hold(&mTransmitLock);
    return !InInterval(tsn, mTxBase, uint16_t(mTxBase + mTxFull));
}

// ---- receiving -------------------------------------------------------------------

bool Distributor::ValidatePacket(const uint8_t* datagram, uint32_t length, uint16_t* tsn) {
    const uint32_t header = QnHeaderLength(mPeerVersion);
    if (length < header || length > kCellBytes || datagram[0] != QUILLON_MESSAGE) return false;
    // A message's first datagram of several carries its total length too.
    if ((datagram[1] & (kQnFlagMulti | kQnFlagFirst)) == (kQnFlagMulti | kQnFlagFirst) && length < header + kFirstExtra)
        return false;
    *tsn = LE16(datagram + 2);
    uint32_t id = LE32(datagram + 8);
    if (datagram[1] & kQnFlagSideband) return id == 0 || id == mId;
    return SocketInRange(id);
}

void Distributor::ReceivePacket(const uint8_t* datagram, uint32_t length) {
    if (!mEstablished || length < kQuillonDatagramMin) return;
    if (datagram[0] == QUILLON_MSG_ACK) {
        if (length < kQuillonAckMin) return;
        HandleAck(LE16(datagram + 2), LE16(datagram + 4), (datagram[1] & kQnFlagOutOfSequence) != 0);
        return;
    }
    uint16_t tsn = 0;
    if (!ValidatePacket(datagram, length, &tsn)) return;
    bool schedule = false;
    bool ackNow = false;
    bool alone = false;
    {
        QnGlobalLock hold(&mReceiveLock);
        const uint32_t size = uint32_t(mRx.size());
        const uint16_t next = uint16_t(mRxBase + mInOrder);
        if (InInterval(tsn, next, uint16_t(mRxBase + size))) {
            Cell& c = mRx[(mRxOldest + uint16_t(tsn - mRxBase)) % size];
            if (!c.full) {
                if (!Fill(c, datagram, length)) return; // not acknowledged: the peer sends it again
                ++mRxFull;
                if (tsn == next) {
                    while (mInOrder < size && mRx[(mRxOldest + mInOrder) % size].full)
                        ++mInOrder;
                    if (mInOrder > 0 && !mProcessingScheduled) {
                        mProcessingScheduled = true;
                        schedule = true;
                        alone = mInOrder == 1;
                    }
                }
                if (mRxFull >= size / 2) ackNow = true;
            } else {
                ackNow = true;
            }
        } else {
            ackNow = true;
        }
    }
    HandleAck(LE16(datagram + 6), LE16(datagram + 4), (datagram[1] & kQnFlagOutOfSequence) != 0);
    // The deliver thread is woken only when the message cannot be handed on
    // here without waiting.
    if (schedule && !(alone && DeliverHere()) && mTransport != nullptr) mTransport->ScheduleProcessing(this);
    if (ackNow) SendAck();
}

bool Distributor::DeliverHere() {
    const Cell* c = nullptr;
    {
        QnGlobalLock hold(&mReceiveLock);
        if (mInOrder != 1) return false;
        c = &mRx[mRxOldest];
    }
    // One whole message for one end (no sideband, no coalesced records):
    // the end's Reset and a receiver's callback run on the deliver thread.
    const uint8_t* d = c->bytes.get();
    if (d[1] & kQnFlagSideband) return false;
    if (mPeerVersion > 0x0100 && LE16(d + 12) != c->length) return false;
    if (QuillonSocket* end = FindSocket(LE32(d + 8))) {
        const bool free = end->TakesWithoutWaiting();
        end->DropUse();
        if (!free) return false;
    }
    ProcessNextPacket();
    return true;
}

bool Distributor::ProcessNextPacket() {
    if (mClosing) return false;
    const Cell* c = nullptr;
    {
        QnGlobalLock hold(&mReceiveLock);
        if (mInOrder == 0) {
            mProcessingScheduled = false;
            return false;
        }
        c = &mRx[mRxOldest];
    }
    // Only this thread releases or moves receive cells, and the receive
    // thread never writes a full one: the cell is read without the lock.
    const uint8_t* d = c->bytes.get();
    const uint32_t length = c->length;
    const uint32_t header = QnHeaderLength(mPeerVersion);
    const bool extended = mPeerVersion > 0x0100;
    const uint32_t first = extended ? LE16(d + 12) : length;
    // The first message must lie inside the datagram, after its header;
    // otherwise nothing of the datagram is delivered.
    if (first >= header && first <= length) {
        if ((d[1] & kQnFlagSideband) == 0) {
            if (QuillonSocket* end = FindSocket(LE32(d + 8))) {
                end->AddFragment(mPeerVersion, d, first);
                end->DropUse();
            }
            if (mClosing) return false;
        } else {
            HandleSideband(d, first);
        }
        if (extended) {
            // Coalesced records: each whole, inside the datagram and ending
            // past its own sub-header; a record that is not drops the rest.
            uint32_t start = first;
            while (length > start) {
                if (length - start < kRecordHeader) break;
                uint32_t id = LE32(d + start);
                uint32_t end = LE16(d + start + 4);
                if (end <= start + kRecordHeader || end > length) break;
                if (QuillonSocket* s = FindSocket(id)) {
                    s->AddMessage(d + start + kRecordHeader, end - start - kRecordHeader);
                    s->DropUse();
                }
                if (mClosing) return false;
                start = end;
            }
        }
    }
    bool more = false;
    {
        QnGlobalLock hold(&mReceiveLock);
        mRx[mRxOldest].ReleaseCell();
        --mRxFull;
        --mInOrder;
        uint32_t pos = mRxOldest;
        mRxOldest = (mRxOldest + 1) % mRx.size();
        ++mRxBase;
        if (mReceiveWanted != mRx.size()) Resize(mRx, pos, mRxOldest, mReceiveWanted);
        if (mInOrder == 0) mProcessingScheduled = false;
        more = mProcessingScheduled;
    }
    AckDelivered();
    return more;
}

// ---- the retry timer ---------------------------------------------------------------

uint32_t Distributor::NewRetryWait() const {
    return std::clamp<uint32_t>(3 * mRoundTrip / 1000, 250, 2000);
}

bool Distributor::RetryFunc(uint32_t* elapsed) {
    if (!mEstablished || mClosing) return true;
    mRetryElapsed += *elapsed;
    if (mRetryElapsed < mRetryWait) {
        *elapsed = mRetryWait - mRetryElapsed;
        return true;
    }
    mRetryElapsed = 0;
    if (mDisconnectTimeout == 0) return true;
    QnGlobalLock hold(&mTransmitLock);
    uint32_t now = QnMicroseconds();
    if (mTxFull == 0) {
        mRetryWait = NewRetryWait();
        *elapsed = mRetryWait;
        if (now - mLastActivity > mPingTimeout) SendPingPacket(false);
        mRetryTsn = -1;
        return true;
    }
    if (mRetryTsn != int32_t(mTxBase)) {
        mRetryWait = NewRetryWait();
        *elapsed = mRetryWait;
        mRetryTotal = 0;
        mRetryTsn = mTxBase;
        mLastActivity = now;
        return true;
    }
    Cell& c = mTx[mTxOldest];
    if (mRetryWait < 20 || now - c.sendTime >= (mRetryWait - 20) * 1000u) {
        if (mRetryWait == 0) return false;
        // Only a datagram that has gone out once is sent again; one still
        // waiting for the peer's credit goes out when it comes.
        if (mTxSent > 0) {
            ++mResends;
            StampAck(c.bytes.get());
            c.sendTime = now;
            if (mTransport != nullptr) mTransport->SendPacketTo(mPeer, c.bytes.get(), c.length);
        }
        mRetryTotal += mRetryWait;
        mRetryWait = std::min<uint32_t>(2 * mRetryWait, 2000);
        uint32_t left = mRetryTotal < mDisconnectTimeout ? mDisconnectTimeout - mRetryTotal : 0;
        mRetryWait = std::min(mRetryWait, left);
        *elapsed = mRetryWait;
    }
    return true;
}

// ---- sideband messages -------------------------------------------------------------

bool Distributor::TakeSpace() {
    return pl::WaitForSingleObject(mSpace, 0) == pl::WAIT_OBJECT_0;
}

bool Distributor::SendSidebandPacket1() {
    bool schedule = false;
    bool sent = false;
    {
        QnGlobalLock hold(&mTransmitLock);
        if (mPeerId != 0 && !mClosing && mTxFull < mTx.size()) {
            const uint32_t header = QnHeaderLength(mPeerVersion);
            uint8_t d[kCellBytes] = {QUILLON_MESSAGE, kQnFlagFirst | kQnFlagLast | kQnFlagSideband};
            if (mPeerVersion > 0x0100) Put32(d + 8, mPeerId);
            uint32_t length = header;
            if (mSidebandPending) {
                mSidebandPending = false;
                uint8_t* body = d + header;
                if (mAnnounceTimeout) {
                    mAnnounceTimeout = false;
                    d[1] |= kQnFlagTimeout;
                    Put32(body, mDisconnectTimeout);
                }
                length += 8;
                if (!mSideband.empty()) {
                    size_t n = std::min<size_t>(mSideband.size(), (kCellBytes - header - 12) / 8);
                    Put16(body + 4, 1);
                    Put16(body + 6, 1);
                    Put16(body + 8, uint32_t(4 + 8 * n));
                    Put16(body + 10, uint32_t(n));
                    for (size_t i = 0; i < n; ++i) {
                        Put32(body + 12 + 8 * i, mSideband[i].first);
                        Put32(body + 16 + 8 * i, mSideband[i].second);
                    }
                    mSideband.erase(mSideband.begin(), mSideband.begin() + ptrdiff_t(n));
                    mSidebandPending = !mSideband.empty();
                    length += 4 + 8 * uint32_t(n);
                }
            }
            if (mPeerVersion > 0x0100) Put16(d + 12, length);
            uint16_t tsn = 0;
            uint32_t before = mTxFull;
            SendPacket(d, length, &tsn);
            sent = mTxFull != before;
            schedule = UpdateDue();
        }
        if (mTxFull < mTx.size()) pl::SetEvent(mSpace);
    }
    if (schedule && mTransport != nullptr) mTransport->ScheduleTransmit(this);
    return sent;
}

void Distributor::FlushSideband() {
    if (!mEstablished) return;
    for (int i = 0; i < 1000; ++i) {
        {
            QnGlobalLock hold(&mTransmitLock);
            if (!mSidebandPending) return;
        }
        if (!TakeSpace()) return;
        if (!SendSidebandPacket1()) return;
    }
}

void Distributor::SendPingPacket(bool announce) {
    {
        QnGlobalLock hold(&mTransmitLock);
        if (announce) {
            mAnnounceTimeout = true;
            mSidebandPending = true;
        }
    }
    if (!TakeSpace()) return;
    if (!mEstablished) {
        pl::SetEvent(mSpace);
        return;
    }
    if (SendSidebandPacket1()) FlushSideband();
}

void Distributor::HandleSideband(const uint8_t* datagram, uint32_t length) {
    if (!mEstablished) return;
    const uint32_t header = QnHeaderLength(mPeerVersion);
    if (length < header) return;
    const uint8_t* body = datagram + header;
    const uint32_t n = length - header;
    if ((datagram[1] & kQnFlagTimeout) && n >= 4) mDisconnectTimeout = LE32(body);
    if (n > 7 && LE16(body + 4) == 1 && (LE16(body + 6) & 1) != 0) {
        if (n < 12) return;
        uint32_t listBytes = LE16(body + 8);
        if (listBytes < 4 || 8 + listBytes > n) return;
        uint32_t count = std::min<uint32_t>(LE16(body + 10), (listBytes - 4) / 8);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t closing = LE32(body + 12 + 8 * i);
            uint32_t mine = LE32(body + 16 + 8 * i);
            if (QuillonSocket* end = FindSocket(mine)) {
                if (end->PeerSocketId() == closing) end->Reset(kQnErrPeerGone);
                end->DropUse();
            }
        }
    }
}

void Distributor::DisconnectSocket(QuillonSocket* end) {
    uint8_t d[kQuillonDisconnectSize] = {QUILLON_DISCONNECT};
    Put32(d + 4, end->PeerSocketId());
    Put32(d + 8, end->SocketId());
    if (mTransport != nullptr) mTransport->SendPacketTo(mPeer, d, sizeof d);
    {
        QnGlobalLock hold(&mTransmitLock);
        if (mClosing) return;
        try {
            mSideband.emplace_back(end->SocketId(), end->PeerSocketId());
        } catch (const std::bad_alloc&) {
            return; // the plain notice has gone
        }
        mSidebandPending = true;
    }
    if (!TakeSpace()) return;
    if (!mEstablished) {
        pl::SetEvent(mSpace);
        return;
    }
    if (SendSidebandPacket1()) FlushSideband();
}

// ---- window resizing -----------------------------------------------------------------

void Distributor::Resize(std::vector<Cell>& cells, uint32_t pos, uint32_t& oldest, uint32_t wanted) {
    (void)pos; // the cell just released is the window's last in tsn order
    const uint32_t size = uint32_t(cells.size());
    // Put the window in tsn order from the oldest, so that cells are added
    // or removed only at its far end and every full cell keeps its tsn.
    std::rotate(cells.begin(), cells.begin() + ptrdiff_t(oldest % size), cells.end());
    oldest = 0;
    try {
        if (wanted > size) {
            cells.resize(wanted);
        } else {
            while (cells.size() > wanted && cells.size() > 1 && !cells.back().full)
                cells.pop_back();
        }
    } catch (const std::bad_alloc&) {
        // stays at its size; tried again at the next release
    }
}

// ---- connection ends -------------------------------------------------------------------

bool Distributor::IdBefore(uint32_t a, uint32_t b) const {
    const uint32_t f = NewUniqueId::firstId();
    return a - f < b - f;
}

void Distributor::AddSocket(QuillonSocket* end) {
    QnGlobalLock hold(&mEndsLock);
    uint32_t id = end->SocketId();
    if (mEnds.count(id) != 0) return;
    try {
        mEnds.emplace(id, end);
    } catch (const std::bad_alloc&) {
        return;
    }
    end->AddUse();
    if (mLowestId == 0) {
        mLowestId = mHighestId = id;
        return;
    }
    if (IdBefore(mHighestId, id)) mHighestId = id;
    if (IdBefore(id, mLowestId)) mLowestId = id;
}

void Distributor::RemoveSocket(QuillonSocket* end) {
    {
        QnGlobalLock hold(&mEndsLock);
        auto it = mEnds.find(end->SocketId());
        if (it == mEnds.end() || it->second != end) return;
        mEnds.erase(it);
    }
    end->DropUse();
}

QuillonSocket* Distributor::FindSocket(uint32_t socketId) {
    QnGlobalLock hold(&mEndsLock);
    auto it = mEnds.find(socketId);
    if (it == mEnds.end() || it->second->IsDisconnected()) return nullptr;
    it->second->AddUse();
    return it->second;
}

QuillonSocket* Distributor::FindSocketByPeer(uint32_t peerSocketId) {
    QnGlobalLock hold(&mEndsLock);
    for (auto& [id, end] : mEnds) {
        if (end->PeerSocketId() == peerSocketId && !end->IsDisconnected()) {
            end->AddUse();
            return end;
        }
    }
    return nullptr;
}

bool Distributor::SocketInRange(uint32_t socketId) {
    QnGlobalLock hold(&mEndsLock);
    if (mLowestId == 0) return false;
    if (mLowestId <= mHighestId) return socketId >= mLowestId && socketId <= mHighestId;
    return socketId >= mLowestId || socketId <= mHighestId;
}

LockedSockets* Distributor::LockSockets(const char16_t* service) {
    auto* out = new (std::nothrow) LockedSockets(this);
    if (out == nullptr) return nullptr;
    QnGlobalLock hold(&mEndsLock);
    for (auto& [id, end] : mEnds)
        if (service == nullptr || end->ServiceIs(service)) out->Add(end);
    return out;
}

void Distributor::CollectSockets(const char16_t* service, QuillonSockets* out) {
    QnGlobalLock hold(&mEndsLock);
    for (auto& [id, end] : mEnds)
        if (service == nullptr || end->ServiceIs(service)) out->Add(end);
}
