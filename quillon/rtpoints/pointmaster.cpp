// Point masters, pending lists and time queues
// (quillon/rtpoints/pointmaster.h).
//
// A master's road: requested (unsubscribed, no handles) -> located
// (EditConn: hPM, in the connection's point map, subscribe pending) ->
// subscribed (hMP from the acknowledgement) -> updated -> moved or
// reconnected -> released (dying, then shut down by the second idle pass).
//
//   flag 0x0002 unsubscribed  set: construction, RequestUnsubscribe
//                             cleared: RequestSubscribe
//   flag 0x0001 subscribed    set: OnSubscribed; cleared: status 15, a move
//   flags 0x0008, 0x0010      MarkDying, IdleCheck, Revive
//
// Everything here runs under QnRealTimeLock (recursive) except reference
// counting, which is under the library lock; EditConn takes the real-time
// lock itself, several times, and waits for a move's unsubscribe outside
// it so that the send thread can write it (and outside the process-manager
// connection's lock, so that its other users go on meanwhile). Data and attribute deliveries walk
// the client map itself (those callbacks must not release points); status
// deliveries walk a copy and hold each client, because a status callback may
// release points.
#include "quillon/rtpoints/pointmaster.h"

#include <algorithm>

#include "platform/sync.h"

#include "quillon/qnbase.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtmessage.h"
#include "quillon/rtpoints/rtpoint.h"

pl::CRITICAL_SECTION QnRealTimeLock;

namespace {
bool gRealTimeStarted = false;
bool gRealTimeLockMade = false;

char16_t Fold(char16_t c) {
    return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
}
bool SameNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}
} // namespace

// The real-time lock, once made, lives as long as the process: threads of
// connections that are ending, and of sessions abandoned at their release
// bound, may still take it after the library has stopped.
bool QnRealTimeInit() {
    if (gRealTimeStarted) return true;
    if (!gRealTimeLockMade) {
        pl::InitializeCriticalSection(&QnRealTimeLock);
        gRealTimeLockMade = true;
    }
    gRealTimeStarted = true;
    return true;
}

void QnRealTimeUninit() {
    gRealTimeStarted = false;
}

bool NumericValue(const VarData& value, double* out) {
    switch (value.Tag()) {
    case kVarDataDouble:
    case kVarDataBool:
    case kVarDataTime:
        *out = value.ToDouble();
        return true;
    default:
        return false;
    }
}

// ---- PendingList -------------------------------------------------------------------

PendingList::PendingList() : mSlots(kStep, nullptr) {}

int32_t PendingList::Add(PointMaster* master) {
    ++mLive;
    if (!mFree.empty()) {
        const int32_t slot = mFree.back(); // the most recently freed
        mFree.pop_back();
        mSlots[size_t(slot)] = master;
        return slot;
    }
    const uint32_t slot = mUsed++;
    if (mUsed > mSlots.size()) mSlots.resize((mUsed / kStep + 1) * kStep, nullptr);
    mSlots[slot] = master;
    return int32_t(slot);
}

void PendingList::Remove(int32_t slot) {
    if (slot < 0 || uint32_t(slot) >= mUsed || mSlots[size_t(slot)] == nullptr) return;
    mSlots[size_t(slot)] = nullptr;
    --mLive;
    mFree.push_back(slot);
    if (mLive == 0) Reset();
}

void PendingList::Reset() {
    mLive = 0;
    mUsed = 0;
    mFree.clear();
    std::vector<PointMaster*>(kStep, nullptr).swap(mSlots);
}

// ---- RealTimeTQ --------------------------------------------------------------------

RealTimeTQ::~RealTimeTQ() {
    if (mConn != nullptr) mConn->Unlock();
}

void RealTimeTQ::SetConnection(RealTimeConn* conn) {
    mConn = conn;
    conn->Lock();
}

void RealTimeTQ::AddRef() {
    QnLockedIncrement(&mRefs);
}

void RealTimeTQ::Release() {
    if (QnLockedDecrement(&mRefs) == 0) delete this;
}

void RealTimeTQ::AddClient() {
    QnLockedIncrement(&mClients);
}

void RealTimeTQ::ReleaseClient() {
    // The connection's map holds the last reference: forgetting the handle
    // may destroy this queue.
    if (QnLockedDecrement(&mClients) == 0 && mConn != nullptr) mConn->RemoveQueue(mHTQ);
}

void RealTimeTQ::Set(uint8_t flags, int32_t status, int64_t time, uint64_t increment, float rate) {
    if (flags & kTqStatus) {
        mStatus = status;
        mStatusValid = true;
        mChanges |= kTqStatus;
    }
    if (flags & kTqTime) {
        bool have = true;
        if (flags & kTqRelTime) {
            int64_t ticks = 0;
            have = DeltaTicks(double(increment), mRate, &ticks) && !__builtin_add_overflow(mBaseTime, ticks, &time);
        }
        if (have) {
            mTime = mBaseTime = time;
            mTimeValid = true;
            mChanges |= kTqTime;
        }
    }
    if (flags & kTqRate) mRate = rate; // from the next delta on
}

uint8_t RealTimeTQ::Take(int32_t* status, int64_t* time) {
    const uint8_t changes = mChanges;
    *status = mStatus;
    *time = mTime;
    mChanges = 0;
    return changes;
}

// ---- PointMaster -------------------------------------------------------------------

PointMaster::PointMaster(const std::u16string& requestedName) : mRequestedName(requestedName) {}

PointMaster::~PointMaster() {
    QnGlobalLock lock(&QnRealTimeLock);
    ReleaseSlots();
    if (mConn != nullptr) mConn->Unlock();
    ReleaseQueue();
    if (mLocator != nullptr) mLocator->Unlock();
}

void PointMaster::Attach(PointOwner* owner, PointLocator* locator) {
    mOwner = owner;
    mLocator = locator;
    if (locator != nullptr) locator->Lock();
}

void PointMaster::AddRef() {
    QnLockedIncrement(&mRefs);
}

void PointMaster::Release() {
    if (QnLockedDecrement(&mRefs) == 0) delete this;
}

void PointMaster::AddClientCount() {
    QnLockedIncrement(&mClientCount);
}

void PointMaster::ReleaseClientCount() {
    if (QnLockedDecrement(&mClientCount) == 0) MarkDying();
}

void PointMaster::MarkDying() {
    mFlags = uint16_t((mFlags | kPmDying) & ~kPmIdleMark);
    mAccCount = 0;
}

void PointMaster::Revive() {
    mFlags = uint16_t(mFlags & ~(kPmDying | kPmIdleMark));
    mPending = uint8_t(mPending & ~kPendUnsubscribe);
}

int32_t PointMaster::AddClient(QRTPoint* client) {
    if (!mClients.emplace(client, client).second) return kRtErrPresent;
    client->AddInternal();
    return 0;
}

int32_t PointMaster::RemoveClient(QRTPoint* client) {
    auto it = mClients.find(client);
    if (it == mClients.end()) return kRtErrNotFound;
    mClients.erase(it);
    client->ReleaseInternal();
    return 0;
}

void PointMaster::MergeStatus(PointUpdate* u) const {
    auto merge = [u](uint32_t word) {
        if (u->flags & kPuStatus) {
            u->status = int32_t(uint32_t(u->status) | word);
        } else {
            u->status = int32_t(word);
            u->flags |= kPuStatus;
        }
    };
    if (mStatusWord != 0) merge(mStatusWord);
    if (mTQ != nullptr && mTQ->StatusValid()) merge(uint32_t(mTQ->Status()));
}

void PointMaster::DeliverCurrent(QRTPoint* client) {
    PointUpdate u = mCurrent;
    MergeStatus(&u);
    client->DeliverState(u);
    if (mAttr.mask != 0) {
        const PointAttributes copy = mAttr;
        client->OnAttributes(copy);
    }
}

void PointMaster::UpdateWants(uint16_t newWants, uint16_t oldWants, bool recompute) {
    for (int i = 0; i < 4; ++i) {
        if (newWants & (1u << i)) ++mWants[i];
        if ((oldWants & (1u << i)) && mWants[i] > 0) --mWants[i];
    }
    if (recompute) {
        if (mClients.empty()) {
            mMinInterval = mMinDeadband = 0;
        } else {
            bool first = true;
            for (const auto& entry : mClients) {
                const QRTPoint* c = entry.second;
                mMinInterval = first ? c->MinInterval() : std::min(mMinInterval, c->MinInterval());
                mMinDeadband = first ? c->Deadband() : std::min(mMinDeadband, c->Deadband());
                first = false;
            }
        }
    }
    mPending |= kPendSetState;
    if (mFlags & kPmSubscribed) ListWork();
}

void PointMaster::ListWork() {
    if (mWorkSlot == -1 && Attached()) mWorkSlot = mConn->ListWork(this);
}

void PointMaster::ListModify() {
    if (mModifySlot == -1 && Attached()) mModifySlot = mConn->ListModify(this);
}

int32_t PointMaster::Write(const VarData& value) {
    if (!(mAttr.mask & kAttrAccess) || !(mAttr.access & kAccessWrite)) return kQnEFail;
    switch (value.Tag()) {
    case kVarDataBool:
    case kVarDataDouble:
    case kVarDataAnsi:
    case kVarDataUnicode:
    case kVarDataRaw:
    case kVarDataTag11:
        break;
    default:
        // No modify entry carries it: refused here, so that a message's
        // count always equals its entries.
        return kQnEInvalidArg;
    }
    mWriteValue = value;
    mPending |= kPendModify;
    CountWrite();
    if (mFlags & kPmSubscribed) ListModify();
    return 0;
}

int32_t PointMaster::GetState(PointUpdate* out) {
    if (mConn == nullptr) return kQnEFail;
    *out = mCurrent;
    MergeStatus(out);
    return 0;
}

int32_t PointMaster::EditConn(const std::u16string& computer, const std::u16string& process,
                              const std::u16string& service, const std::u16string& serverName, uint32_t moveWaitMs) {
    AddRef(); // the unsubscribe of a move may drop the connection's reference
    struct Hold {
        PointMaster* m;
        ~Hold() { m->Release(); }
    } hold{this};

    RealTimeConn* old = nullptr;
    uint32_t oldHPM = 0;
    {
        QnGlobalLock lock(&QnRealTimeLock);
        if (mFlags & kPmShutDown) return 0;
        if (mConn != nullptr) {
            if (SameNoCase(mConn->Computer(), computer) && SameNoCase(mConn->Process(), process) &&
                SameNoCase(mConn->Service(), service)) {
                RequestSubscribe();
                return 0;
            }
            RequestUnsubscribe();
            old = mConn;
            oldHPM = mHPM;
        }
    }
    RealTimeConn* conn = nullptr;
    bool created = false;
    {
        QnGlobalLock lock(&QnRealTimeLock);
        if (mOwner == nullptr) return kQnEFail;
        const int32_t rc = mOwner->OpenConnection(computer, process, service, &conn, &created);
        if (rc != 0) return rc;
        if (!created) conn->SetClosing(false);
        // This master's hold comes with the lock that found the connection:
        // a closing that began before cannot take it away meanwhile.
        conn->Lock();
    }
    if (old != nullptr) {
        // Outside the lock, so that the old connection's send thread can
        // write the unsubscribe. A peer that never lets it go is bounded:
        // the old connection then forgets the handle without the message.
        const bool written = old->UnsubscribeWaits().WaitAbsent(oldHPM, moveWaitMs);
        QnGlobalLock lock(&QnRealTimeLock);
        if (!written) {
            old->RemovePoint(oldHPM);
            old->UnsubscribeWaits().Remove(oldHPM);
        }
        ReleaseQueue();
        ReleaseSlots();
        mConn = nullptr;
        old->Unlock();
        mPending = uint8_t(mPending & ~(kPendModify | kPendSetState));
        mHMP = 0;
        mFlags = uint16_t(mFlags & ~kPmSubscribed);
    }
    int32_t result;
    {
        QnGlobalLock lock(&QnRealTimeLock);
        if (mFlags & kPmShutDown) {
            // Let go while the move waited: the new connection is not
            // needed for it (one this made closes once unused).
            conn->Unlock();
            return 0;
        }
        const uint32_t h = conn->NewHandle();
        if (serverName != mServerName) mServerName = serverName;
        mHPM = h;
        result = conn->AddPoint(h, this);
        mConn = conn;
        if (conn->Connected()) ConnectionStatus(kRtStatusAttached, 0, 0);
        RequestSubscribe();
    }
    if (created) conn->Connect();
    return result;
}

void PointMaster::RequestSubscribe() {
    mPending = uint8_t(mPending & ~kPendUnsubscribe);
    if (!(mFlags & kPmUnsubscribed)) {
        mPending |= kPendSetState;
        if (mFlags & kPmSubscribed) ListWork();
    } else {
        mPending |= kPendSubscribe;
        ListWork();
        mFlags = uint16_t(mFlags & ~kPmUnsubscribed);
    }
}

void PointMaster::RequestUnsubscribe() {
    mPending = uint8_t(mPending & ~kPendSubscribe);
    mFlags |= kPmUnsubscribed;
    if (!Attached()) return;
    if (!mConn->Connected()) {
        AddRef(); // the map's reference may be the last
        mConn->RemovePoint(mHPM);
        mConn->UnsubscribeWaits().Remove(mHPM);
        Release();
        return;
    }
    mPending |= kPendUnsubscribe;
    if (mFlags & kPmSubscribed) ListWork();
    mConn->UnsubscribeWaits().Insert(mHPM);
}

void PointMaster::Resubscribe() {
    if (mPending & kPendUnsubscribe) return;
    mPending |= kPendSubscribe;
    ListWork();
}

void PointMaster::OnSubscribed(uint32_t hMP) {
    mHMP = hMP;
    mFlags |= kPmSubscribed;
    if (mPending & kPendModify) ListModify();
    if (mPending & (kPendSubscribe | kPendSetState | kPendUnsubscribe)) ListWork();
}

void PointMaster::UpdatePoint(uint8_t flagsA, uint8_t flagsB, int32_t status, int64_t time, uint64_t increment,
                              const VarData& value, int32_t count, float rate, float step) {
    if (flagsB & kUpdRate) mTimeRate = rate;
    if (flagsB & kUpdStep) mValueStep = step;
    if (flagsA & kUpdStatus) {
        mCurrent.flags |= kPuStatus;
        mCurrent.status = status;
    }
    if (mTQ != nullptr && mTQ->StatusValid()) {
        flagsA |= kUpdStatus;
        status = (mCurrent.flags & kPuStatus) ? (status | mTQ->Status() | mCurrent.status) : mTQ->Status();
    }
    if (flagsA & kUpdTime) {
        if (flagsA & kUpdRelTime) {
            int64_t ticks = 0;
            // A rate or delta that makes no count of units drops the time.
            if (!DeltaTicks(double(increment), mTimeRate, &ticks) ||
                __builtin_add_overflow(mLastUpdateTime, ticks, &time))
                flagsA = uint8_t(flagsA & ~(kUpdTime | kUpdRelTime));
        }
    }
    if (flagsA & kUpdTime) {
        mLastUpdateTime = time;
        mCurrent.time = time;
        mCurrent.flags |= kPuTime;
    } else if (mTQ != nullptr && mTQ->TimeValid()) {
        flagsA |= kUpdTime;
        time = mTQ->Time();
        mCurrent.time = time;
        mCurrent.flags |= kPuTime;
    }
    const uint8_t kind = flagsA & kUpdValueMask;
    VarData v = value;
    if (kind == kUpdNumeric && (flagsA & kUpdIncrement)) {
        double base = 0; // a last value without a number counts from 0
        NumericValue(mLastValue, &base);
        v.SetDouble(base + double(count) * double(mValueStep) / 2.0);
    }
    if (kind != 0) {
        mCurrent.flags |= kPuValue;
        mLastValue = v;
        mCurrent.value = v;
    }
    if (flagsA & (kUpdStatus | kUpdTime | kUpdValueMask)) {
        for (auto& entry : mClients)
            entry.second->OnUpdate(flagsA, v, status, time);
    }
}

void PointMaster::UpdateAttr(const PointAttributes& record) {
    mAttr.Merge(record);
    for (auto& entry : mClients)
        entry.second->OnAttributes(record);
    if ((record.mask & kAttrAccess) && (record.access & kAccessRelocate) && mLocator != nullptr)
        mLocator->Locate(mRequestedName);
}

void PointMaster::ReleaseQueue() {
    if (mTQ == nullptr) return;
    RealTimeTQ* q = mTQ;
    mTQ = nullptr;
    q->ReleaseClient();
}

void PointMaster::UpdateTBL(uint32_t hTQ) {
    if (mConn == nullptr) return;
    if (mTQ != nullptr && mTQ->hTQ() == hTQ) return;
    ReleaseQueue();
    RealTimeTQ* q = mConn->FindQueue(hTQ);
    if (q == nullptr) {
        q = new RealTimeTQ(hTQ);
        q->SetConnection(mConn);
        mConn->AddQueue(q);
    }
    mTQ = q;
    q->AddClient();
}

void PointMaster::ApplyTimeQueue(uint8_t changes, int32_t status, int64_t time) {
    if ((changes & kTqStatus) && (mCurrent.flags & kPuStatus)) status |= mCurrent.status;
    if (changes & kTqTime) {
        mCurrent.time = time;
        mCurrent.flags |= kPuTime;
    }
    for (auto& entry : mClients)
        entry.second->OnTimeQueue(changes, status, time);
}

void PointMaster::SetStatusWord(uint32_t word) {
    if (word == mStatusWord) return;
    mStatusWord = word;
    uint32_t status = word;
    if (mTQ != nullptr && mTQ->StatusValid()) status |= uint32_t(mTQ->Status());
    if (mCurrent.flags & kPuStatus) status |= uint32_t(mCurrent.status);
    const VarData none;
    for (auto& entry : mClients)
        entry.second->OnUpdate(kUpdStatus, none, int32_t(status), 0);
}

void PointMaster::ManagerStatusWord(uint32_t word) {
    QnGlobalLock lock(&QnRealTimeLock);
    if (mHPM == 0) SetStatusWord(word);
}

void PointMaster::NotifyStatus(int32_t code, int32_t argument, int32_t count) {
    mLastCode = code;
    mLastArg = argument;
    if (code == kRtStatusLost) {
        mPending = uint8_t(mPending & ~(kPendModify | kPendSetState));
        mHMP = 0;
        mFlags = uint16_t(mFlags & ~kPmSubscribed);
    } else if (code == kPmStatusGone) {
        mPending = uint8_t(mPending & ~kPendModify);
    }
    std::vector<QRTPoint*> copy;
    copy.reserve(mClients.size());
    for (auto& entry : mClients)
        copy.push_back(entry.second);
    for (QRTPoint* c : copy)
        c->AddInternal();
    for (QRTPoint* c : copy) {
        c->OnStatus(code, argument, count);
        c->ReleaseInternal();
    }
    if (code == kRtStatusSubscribed) mAccCount = 0;
}

void PointMaster::ConnectionStatus(int32_t code, int32_t argument, int32_t increment) {
    // The binding goes first; it changes the connection's queue map, so it
    // is let go under the lock as well.
    QnGlobalLock lock(&QnRealTimeLock);
    ReleaseQueue();
    if (code == kRtStatusLost) UncountWrite();
    mAccCount += increment;
    NotifyStatus(code, argument, mAccCount);
}

void PointMaster::ManagerStatus(int32_t code, int32_t argument, int32_t increment) {
    QnGlobalLock lock(&QnRealTimeLock);
    if (code == kPmStatusGone && mConn == nullptr) UncountWrite();
    if (mHPM != 0) return; // once attached, the connection speaks
    mAccCount += increment;
    NotifyStatus(code, argument, mAccCount);
}

void PointMaster::OnConnectionLost() {
    AddRef();
    if (mConn != nullptr) {
        if (!(mPending & kPendUnsubscribe)) {
            mConn->UnsubscribeWaits().Remove(mHPM);
            if (mLocator != nullptr) mLocator->Locate(mRequestedName);
        } else {
            mConn->RemovePoint(mHPM);
            mConn->UnsubscribeWaits().Remove(mHPM);
        }
    }
    Release();
}

void PointMaster::IdleCheck(bool force) {
    if (!force && !((mFlags & kPmDying) && (mFlags & kPmIdleMark))) {
        if (mFlags & kPmDying) mFlags |= kPmIdleMark;
        return;
    }
    AddRef();
    mFlags |= kPmShutDown;
    RequestUnsubscribe();
    if (mLocator != nullptr) mLocator->Drop(this);
    Release();
}

void PointMaster::CountWrite() {
    if (mOwner == nullptr || (mFlags & kPmCounted) || !mOwner->CountingWrites()) return;
    mFlags |= kPmCounted;
    mOwner->CountWrites(1);
}

void PointMaster::UncountWrite() {
    if (!(mFlags & kPmCounted)) return;
    mFlags = uint16_t(mFlags & ~kPmCounted);
    if (mOwner != nullptr) mOwner->CountWrites(-1);
}

void PointMaster::ReleaseSlots() {
    if (mConn == nullptr) {
        mModifySlot = mWorkSlot = -1;
        return;
    }
    if (mModifySlot >= 0) mConn->ModifyList().Remove(mModifySlot);
    if (mWorkSlot >= 0) mConn->WorkList().Remove(mWorkSlot);
    mModifySlot = mWorkSlot = -1;
}
