// The real-time point object: what one client holds for one point it asked
// for. Several QRTPoints of one name share a PointMaster; each keeps its own
// options (which parts of an update it wants, a minimum interval, a
// deadband) and what it was last given, and filters the master's updates,
// statuses and attribute changes before they reach its client.
#pragma once

#include <cstdint>

#include "quillon/qnbase.h"
#include "quillon/rtpoints/pointmaster.h"
#include "quillon/vardata.h"

// {090FF7B3-FFA4-11D0-AA93-00A0249EA99A}
constexpr QnGuid kQnIidRealTimePoint = {0x090FF7B3, 0xFFA4, 0x11D0, {0xAA, 0x93, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

// Want bits.
constexpr uint16_t kWantValue = 0x1;
constexpr uint16_t kWantTime = 0x2;
constexpr uint16_t kWantStatus = 0x4;
constexpr uint16_t kWantFourth = 0x8; // counted and sent to the server only

// Results of SetOptions and of point creation.
constexpr int32_t kRtErrBadInterval = int32_t(0x8ABC0031);
constexpr int32_t kRtErrBadDeadband = int32_t(0x8ABC0032);

// Options of a point: presence mask 0x1 want bits, 0x4 minimum interval
// (seconds), 0x8 deadband.
constexpr uint32_t kOptWants = 0x1;
constexpr uint32_t kOptInterval = 0x4;
constexpr uint32_t kOptDeadband = 0x8;
struct PointOptions {
    uint32_t mask = 0;
    uint16_t wants = 0;
    float minInterval = 0;
    float deadband = 0;
};
// The checks of SetOptions steps 1 and 2 (also those of point creation): 0,
// 0x8ABC0031 for an interval that is not a finite number >= 0, 0x8ABC0032 for
// a deadband outside 0 to 100.
int32_t CheckPointOptions(const PointOptions& options);

// Where a point's callbacks go: the real-time client object, which forwards
// them to its client. Called with the real-time lock held. The text of the
// attribute record is freed when the callback returns.
class PointSink {
public:
    virtual void OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t status, int64_t time) = 0;
    virtual void OnStatusChange(int32_t cookie, int32_t code, int32_t argument, int32_t count) = 0;
    virtual void OnAttributeChange(int32_t cookie, const PointAttributesClient& attributes) = 0;

protected:
    ~PointSink() = default;
};

// The interface clients hold, in slot order.
class IQuillonRealTimePoint {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual int32_t Write(const VarData& value) = 0;
    virtual int32_t SetOptions(const PointOptions& options) = 0;
    virtual int32_t Read(uint32_t* flags, VarData* value, int32_t* status, int64_t* time) = 0;
    virtual int32_t GetOptions(PointOptions* out) = 0;
    virtual int32_t GetAttributes(PointAttributesClient* inOut) = 0;

protected:
    ~IQuillonRealTimePoint() = default;
};

class QRTPoint final : public IQuillonRealTimePoint {
public:
    // Made with one (client) reference and no internal one. The options are
    // taken as checked by CheckPointOptions; absent ones are want bits 5,
    // interval 0, deadband 0.
    QRTPoint(PointSink* sink, int32_t cookie, const PointOptions& options);
    QRTPoint(const QRTPoint&) = delete;
    QRTPoint& operator=(const QRTPoint&) = delete;

    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t Write(const VarData& value) override;
    int32_t SetOptions(const PointOptions& options) override;
    int32_t Read(uint32_t* flags, VarData* value, int32_t* status, int64_t* time) override;
    int32_t GetOptions(PointOptions* out) override;
    int32_t GetAttributes(PointAttributesClient* inOut) override;

    // Binds a new point to its master under the real-time lock, in the order
    // of point creation: revive, bind, insert, deliver the current state,
    // count the wants, take the status base and the last status.
    void Join(PointMaster* master);

    // Called by the master under the real-time lock.
    void SetMaster(PointMaster* master);
    void OnUpdate(uint8_t flags, const VarData& value, int32_t status, int64_t time);
    void OnTimeQueue(uint8_t changes, int32_t status, int64_t time);
    void DeliverState(const PointUpdate& state);
    void OnStatus(int32_t code, int32_t argument, int32_t count);
    void OnAttributes(const PointAttributes& attributes);
    void AddInternal();
    void ReleaseInternal();
    void SetStatusBase(int32_t base) { mStatusBase = base; }

    uint16_t Wants() const { return mWants; }
    float MinInterval() const { return mMinInterval; }
    float Deadband() const { return mDeadband; }
    int64_t LastTime() const { return mLastTime; }

    // Whether a value at time passes the minimum interval.
    bool IntervalElapsed(int64_t time) const;

private:
    ~QRTPoint();
    void Deliver(const PointUpdate& u);

    VarData mLastValue;
    int64_t mLastTime = 0;
    int32_t mInternal = 0;
    int32_t mRefs = 1;
    int32_t mCookie;
    uint16_t mWants;
    int32_t mLastStatus = 0;
    float mMinInterval;
    float mDeadband;
    PointMaster* mMaster = nullptr;
    int32_t mStatusBase = 0;
    bool mFirstValue = true;
    PointSink* mSink;
};
