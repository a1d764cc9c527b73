// The real-time point object (quillon/rtpoints/rtpoint.h).
//
// A point has two counts: the client's references and the internal ones
// (the master's client map, and the master around each status callback).
// Both change under the library lock. Everything else is read and written
// under QnRealTimeLock; the callbacks are made with it held.
#include "quillon/rtpoints/rtpoint.h"

#include <cmath>

#include "quillon/rtpoints/rtmessage.h"

namespace {
// Filters what a point master reports down to what one client asked for and calls that client's
// sink. Join ties the point to its master, delivers the current state and registers the wants;
// later changes arrive through OnUpdate, OnTimeQueue, OnStatus and OnAttributes. The data paths
// share the last value, time and status, which decide whether the next change is passed on.
// Releasing the last client reference takes a joined point out of its master, and the object goes
// when its internal count reaches zero.
constexpr double kUnitsPerSecond = 10000000.0;
}

// Only fields named in the mask are checked. The conditions are written as negated ranges so that
// a NaN, which fails every comparison, is refused too.
int32_t CheckPointOptions(const PointOptions& options) {
    // An interval must convert to a count of units: +inf is refused with
    // the negative and not-a-number ones.
    if ((options.mask & kOptInterval) && !(options.minInterval >= 0 && std::isfinite(options.minInterval)))
        return kRtErrBadInterval;
    if ((options.mask & kOptDeadband) && !(options.deadband >= 0 && options.deadband <= 100)) return kRtErrBadDeadband;
    return 0;
}

// Options not in the mask get defaults: value and status are wanted but time is not, with no
// interval and no deadband.
QRTPoint::QRTPoint(PointSink* sink, int32_t cookie, const PointOptions& options)
    : mCookie(cookie), mWants((options.mask & kOptWants) ? options.wants : uint16_t(kWantValue | kWantStatus)),
      mMinInterval((options.mask & kOptInterval) ? options.minInterval : 0),
      mDeadband((options.mask & kOptDeadband) ? options.deadband : 0), mSink(sink) {}

QRTPoint::~QRTPoint() {
    if (mMaster != nullptr) {
        QnGlobalLock lock(&QnRealTimeLock);
        // This takes back what Join and SetMaster registered. Release comes last because it gives
        // up the reference that keeps the master usable for the two calls before it.
        mMaster->UpdateWants(0, mWants, true);
        mMaster->ReleaseClientCount();
        mMaster->Release();
    }
}

int32_t QRTPoint::QueryInterface(const QnGuid& iid, void** out) {
    return QnAnswerOwn<IQuillonRealTimePoint>(this, kQnIidRealTimePoint, iid, out);
}

int32_t QRTPoint::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t QRTPoint::Release() {
    const int32_t left = QnLockedDecrement(&mRefs);
    if (left != 0) return left;
    if (mMaster != nullptr) {
        QnGlobalLock lock(&QnRealTimeLock);
        // The point may be deleted inside this call, so nothing after it may touch a member. The
        // lock object is a local on a global lock and outlives the point.
        mMaster->RemoveClient(this); // drops the map's internal reference
    } else {
        delete this; // never joined a master
    }
    return 0;
}

void QRTPoint::AddInternal() {
    QnLockedIncrement(&mInternal);
}

void QRTPoint::ReleaseInternal() {
    if (QnLockedDecrement(&mInternal) == 0) delete this;
}

int32_t QRTPoint::Write(const VarData& value) {
    QnGlobalLock lock(&QnRealTimeLock);
    return mMaster != nullptr ? mMaster->Write(value) : kQnEFail;
}

int32_t QRTPoint::SetOptions(const PointOptions& options) {
    // Checking before anything is stored means that a refused call changes no option.
    if (const int32_t rc = CheckPointOptions(options)) return rc;
    QnGlobalLock lock(&QnRealTimeLock);
    const uint16_t old = mWants;
    if (options.mask & kOptWants) {
        mWants = options.wants;
        if (!(old & kWantValue) && (options.wants & kWantValue)) {
            // The flag lets the next value skip the interval and deadband tests. It is set before
            // the current state is delivered, because DeliverState clears it along with a value.
            mFirstValue = true;
            if (mMaster != nullptr) mMaster->DeliverCurrent(this);
        }
    }
    if (options.mask & kOptInterval) mMinInterval = options.minInterval;
    if (options.mask & kOptDeadband) mDeadband = options.deadband;
    if (mMaster != nullptr) mMaster->UpdateWants(mWants, old, (options.mask & (kOptInterval | kOptDeadband)) != 0);
    return 0;
}

int32_t QRTPoint::Read(uint32_t* flags, VarData* value, int32_t* status, int64_t* time) {
    *flags = 0;
    QnGlobalLock lock(&QnRealTimeLock);
    PointUpdate state;
    // On failure the flags are already 0. On success only the outputs whose flag is set are
    // written, so the caller must test the flags before using them.
    if (mMaster == nullptr || mMaster->GetState(&state) != 0) return kQnEFail;
    if ((state.flags & kPuValue) && (mWants & kWantValue)) {
        *value = state.value;
        *flags |= kPuValue;
    }
    if ((state.flags & kPuStatus) && (mWants & kWantStatus)) {
        *status = state.status;
        *flags |= kPuStatus;
    }
    if ((state.flags & kPuTime) && (mWants & kWantTime)) {
        *time = state.time;
        *flags |= kPuTime;
    }
    return 0;
}

int32_t QRTPoint::GetOptions(PointOptions* out) {
    QnGlobalLock lock(&QnRealTimeLock);
    out->mask = kOptWants | kOptInterval | kOptDeadband;
    out->wants = mWants;
    out->minInterval = mMinInterval;
    out->deadband = mDeadband;
    return 0;
}

int32_t QRTPoint::GetAttributes(PointAttributesClient* inOut) {
    QnGlobalLock lock(&QnRealTimeLock);
    if (mMaster != nullptr) {
        mMaster->Attributes().CopyOut(inOut);
    } else {
        PointAttributes().CopyOut(inOut);
    }
    return 0;
}

void QRTPoint::Join(PointMaster* master) {
    QnGlobalLock lock(&QnRealTimeLock);
    master->Revive();
    SetMaster(master);
    master->AddClient(this);
    master->DeliverCurrent(this);
    master->UpdateWants(mWants, 0, true);
    // The base makes counts start at zero for this client: joining at an accumulated 5000 reports
    // 0, and a later 7000 reports 2000.
    mStatusBase = master->AccumulatedCount();
    OnStatus(master->LastCode(), master->LastArgument(), master->AccumulatedCount());
}

void QRTPoint::SetMaster(PointMaster* master) {
    // Held until the point goes: a master shut down while its client still
    // holds the point (the session closing first) stays for the point.
    master->AddRef();
    mMaster = master;
    master->AddClientCount();
}

bool QRTPoint::IntervalElapsed(int64_t time) const {
    // No interval, no earlier time or a time that went backwards lets the value through.
    if (mMinInterval == 0 || mLastTime == 0 || mLastTime > time) return true;
    // The interval was checked finite and >= 0 and fits: 2^63 units are
    // 29,000 years.
    const double units = double(mMinInterval) * kUnitsPerSecond;
    if (!(units < 9.0e18)) return false;
    const int64_t n = int64_t(units);
    // Half the interval is enough: 1 s gives n = 10,000,000 and half = 5,000,000, so a value 0.5 s
    // after the last time passes. An n of 0 or 1 gives 0.
    const int64_t half = (n / 2 == 0) ? n / 2 : (n + 1) / 2;
    int64_t since = 0;
    // The last time is not later than this one here, so an overflow means a gap beyond 64 bits,
    // which counts as elapsed.
    if (__builtin_sub_overflow(time, mLastTime, &since)) return true;
    return since >= half;
}

void QRTPoint::Deliver(const PointUpdate& u) {
    if (u.flags == 0 || mSink == nullptr) return;
    mSink->OnDataChange(mCookie, u.flags, u.value, u.status, (u.flags & kPuTime) ? u.time : 0);
}

void QRTPoint::OnUpdate(uint8_t flags, const VarData& value, int32_t status, int64_t time) {
    PointUpdate u;
    u.cookie = mCookie;
    // This must run before the value block, which clears mFirstValue: an unchanged status is still
    // reported along with the first value.
    if ((flags & kUpdStatus) && (mWants & kWantStatus) && (status != mLastStatus || mFirstValue)) {
        u.flags |= kPuStatus;
        u.status = status;
        mLastStatus = status;
    }
    if ((flags & kUpdValueMask) && (mWants & kWantValue)) {
        bool deliver;
        if (mFirstValue) {
            mFirstValue = false;
            deliver = true;
        } else {
            deliver = IntervalElapsed(time);
            double now = 0, last = 0;
            // Values that are not both numeric pass on the interval alone.
            if (deliver && NumericValue(value, &now) && NumericValue(mLastValue, &last)) {
                double diff = std::fabs(now - last);
                if (std::isnan(diff)) diff = 0;
                // With a deadband of 2 and a last value of 10, 11.5 is held back and 12 is
                // delivered. An equal number is held back even with a deadband of 0.
                deliver = diff != 0 && !(diff < double(mDeadband));
            }
        }
        if (deliver) {
            u.flags |= kPuValue;
            u.value = value;
            // The last value moves only on delivery, so slow drift adds up: from 10, steps to 11
            // and 12 deliver at 12 when the deadband is 2.
            mLastValue = value;
        }
    }
    if ((flags & kUpdTime) && (mWants & kWantTime)) {
        u.flags |= kPuTime;
        u.time = time;
        // Stored after the interval test above, which needs the previous time.
        mLastTime = time;
    }
    Deliver(u);
}

void QRTPoint::OnTimeQueue(uint8_t changes, int32_t status, int64_t time) {
    PointUpdate u;
    u.cookie = mCookie;
    if ((changes & kTqStatus) && (mWants & kWantStatus) && status != mLastStatus) {
        u.flags |= kPuStatus;
        u.status = status;
        mLastStatus = status;
    }
    if ((changes & kTqTime) && (mWants & kWantTime)) {
        // The time is remembered even when it is not reported; it reaches the sink only together
        // with a changed status.
        mLastTime = time;
        if (u.flags & kPuStatus) {
            u.flags |= kPuTime;
            u.time = time;
        }
    }
    if (u.flags & kPuStatus) Deliver(u);
}

void QRTPoint::DeliverState(const PointUpdate& state) {
    PointUpdate u = state;
    u.cookie = mCookie;
    if (!(mWants & kWantValue)) u.flags &= ~kPuValue;
    if (!(mWants & kWantTime)) u.flags &= ~kPuTime;
    if (!(mWants & kWantStatus)) u.flags &= ~kPuStatus;
    // State delivered here skips the interval and deadband tests, but becomes the baseline that
    // later updates are compared with.
    if (u.flags & kPuValue) {
        mFirstValue = false;
        mLastValue = u.value;
    }
    if (u.flags & kPuTime) mLastTime = u.time;
    if (u.flags & kPuStatus) mLastStatus = u.status;
    Deliver(u);
}

void QRTPoint::OnStatus(int32_t code, int32_t argument, int32_t count) {
    const int32_t base = mStatusBase;
    if (mSink != nullptr) mSink->OnStatusChange(mCookie, code, argument, count - base);
    // Cleared after the call, so the subscribed report itself still counts from the old base;
    // later reports pass the master's count unchanged.
    if (code == kRtStatusSubscribed) mStatusBase = 0;
}

void QRTPoint::OnAttributes(const PointAttributes& attributes) {
    if (mSink == nullptr) return;
    PointAttributesClient rec{};
    attributes.ToClientForm(&rec);
    mSink->OnAttributeChange(mCookie, rec);
    // The text in rec is freed as soon as the sink returns, so a sink must copy what it wants to
    // keep.
    FreeClientText(&rec);
}
