// The point master: one per (process-manager connection, point name), shared
// by every QRTPoint that asked for that name. It decides the point's
// subscription on the wire, keeps the point's current state and fans
// updates, statuses and attributes out to its clients through their filters.
// Beside it: the pending lists of a real-time connection, the time queue and
// the process-wide real-time lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/rtpoints/pointattr.h"
#include "quillon/vardata.h"

class PointMaster;
class QRTPoint;
class RealTimeConn;

// The real-time lock: one recursive critical section guarding every point
// master, every QRTPoint's state, the pending lists and the connections'
// point and queue maps. Reference counts are not under it (they are under
// the library lock). QnRealTimeInit and QnRealTimeUninit are idempotent.
extern pl::CRITICAL_SECTION QnRealTimeLock;
bool QnRealTimeInit();
void QnRealTimeUninit();

// Statuses a master passes to its clients.
constexpr int32_t kRtStatusIdle = 10; // 10 to 15: the states 0 to 5 of the connection end
constexpr int32_t kRtStatusConnected = 14;
constexpr int32_t kRtStatusLost = 15;
constexpr int32_t kRtStatusAttached = 16;
constexpr int32_t kRtStatusSubscribed = 17;
constexpr int32_t kRtStatusRefused = 18;
// From the process manager: the point is not served (writes in flight end).
constexpr int32_t kPmStatusGone = 5;
// The status word bit of a failure the server reported for the point.
constexpr uint32_t kStatusWordRefused = 0x40000000;

// Results.
constexpr int32_t kRtErrNotFound = int32_t(0x8ABC0005);
constexpr int32_t kRtErrPresent = int32_t(0x8ABC0033);
constexpr int32_t kRtErrTimeout = int32_t(0x8ABC0009);

// What a client's data callback gets, and the layout of a master's current
// state.
constexpr uint32_t kPuValue = 0x1;
constexpr uint32_t kPuStatus = 0x2;
constexpr uint32_t kPuTime = 0x4;
struct PointUpdate {
    uint32_t flags = 0;
    int32_t cookie = 0;
    VarData value;
    int32_t status = 0;
    int64_t time = 0;
};

// A slot list of masters with work for the send pass. Slots are reused,
// the most recently freed first; the array grows in steps of 100 entries and
// goes back to 100 whenever the list empties.
class PendingList {
public:
    static constexpr uint32_t kStep = 100;
    PendingList();
    int32_t Add(PointMaster* master);
    void Remove(int32_t slot);
    // Empties the list as Remove of its last entry does.
    void Reset();
    PointMaster* At(uint32_t slot) const { return slot < mUsed ? mSlots[slot] : nullptr; }
    uint32_t Live() const { return mLive; }
    uint32_t Used() const { return mUsed; }
    uint32_t Capacity() const { return uint32_t(mSlots.size()); }

private:
    std::vector<PointMaster*> mSlots;
    uint32_t mLive = 0;
    uint32_t mUsed = 0;
    std::deque<int32_t> mFree;
};

// A time queue of a connection: status and time shared by several points.
class RealTimeTQ {
public:
    explicit RealTimeTQ(uint32_t hTQ) : mHTQ(hTQ) {}
    void SetConnection(RealTimeConn* conn);
    void AddRef();
    void Release();
    void AddClient();
    void ReleaseClient();
    // One queue update: change flags 0x80 status, 0x40 time (0x02: the time
    // is a delta against the base time), 0x01 a new rate for later deltas.
    void Set(uint8_t flags, int32_t status, int64_t time, uint64_t increment, float rate);
    // The changes since the last Take; clears them.
    uint8_t Take(int32_t* status, int64_t* time);

    uint32_t hTQ() const { return mHTQ; }
    bool StatusValid() const { return mStatusValid; }
    bool TimeValid() const { return mTimeValid; }
    int32_t Status() const { return mStatus; }
    int64_t Time() const { return mTime; }
    int32_t Clients() const { return mClients; }

private:
    ~RealTimeTQ();
    uint32_t mHTQ;
    int32_t mClients = 0;
    int32_t mRefs = 0;
    RealTimeConn* mConn = nullptr;
    int64_t mBaseTime = 0;
    int64_t mTime = 0;
    int32_t mStatus = 0;
    float mRate = 0;
    uint8_t mChanges = 0;
    bool mTimeValid = false;
    bool mStatusValid = false;
};

// What the process-manager connection does for its masters.
class PointLocator {
public:
    // Ask where the requested name lives (again).
    virtual void Locate(const std::u16string& requestedName) = 0;
    // The master is shut down: drop its name from the lookup sets and the
    // master from the map, releasing the map's reference.
    virtual void Drop(PointMaster* master) = 0;
    // Takes and gives back a master's use of the connection.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~PointLocator() = default;
};

// What the real-time client object does for its masters.
class PointOwner {
public:
    // True between the start and the end of a write block.
    virtual bool CountingWrites() = 0;
    // Changes the count of points with writes in flight (library lock).
    virtual void CountWrites(int32_t delta) = 0;
    // The connection for key (computer\process\service, compared ignoring
    // case), made and initialised when there is none: 0 and the connection
    // (*created set when it was made), or the initialisation error.
    virtual int32_t OpenConnection(const std::u16string& computer, const std::u16string& process,
                                   const std::u16string& service, RealTimeConn** out, bool* created) = 0;

protected:
    ~PointOwner() = default;
};

// Pending bits.
constexpr uint8_t kPendSubscribe = 0x01;
constexpr uint8_t kPendModify = 0x02;
constexpr uint8_t kPendSetState = 0x04;
constexpr uint8_t kPendUnsubscribe = 0x08;
// State flags.
constexpr uint16_t kPmSubscribed = 0x0001;
constexpr uint16_t kPmUnsubscribed = 0x0002;
constexpr uint16_t kPmCounted = 0x0004;
constexpr uint16_t kPmDying = 0x0008;
constexpr uint16_t kPmIdleMark = 0x0010;
constexpr uint16_t kPmSentWant0 = 0x0020; // 0x0040, 0x0080, 0x0100: want bits 1 to 3
// Shut down by an idle pass (its process-manager connection let it go): a
// location that comes meanwhile no longer attaches it.
constexpr uint16_t kPmShutDown = 0x0200;

class PointMaster {
public:
    explicit PointMaster(const std::u16string& requestedName);
    PointMaster(const PointMaster&) = delete;
    PointMaster& operator=(const PointMaster&) = delete;

    // Records both and takes a use of the process-manager connection.
    void Attach(PointOwner* owner, PointLocator* locator);
    void AddRef();
    void Release();
    int32_t Refs() const { return mRefs; }

    // Under the real-time lock from here on unless said otherwise.
    void AddClientCount();
    void ReleaseClientCount();
    void Revive();
    int32_t AddClient(QRTPoint* client);
    int32_t RemoveClient(QRTPoint* client);
    void DeliverCurrent(QRTPoint* client);
    void UpdateWants(uint16_t newWants, uint16_t oldWants, bool recompute);
    // E_FAIL without write access; E_INVALIDARG for a value of a tag no
    // modify entry can carry.
    int32_t Write(const VarData& value);
    int32_t GetState(PointUpdate* out);
    // Takes the real-time lock itself and waits (outside it, up to
    // moveWaitMs) for the old connection to write the unsubscribe of a move;
    // the caller holds no lock that others wait for. A master shut down
    // before or meanwhile is not attached (0).
    int32_t EditConn(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                     const std::u16string& serverName, uint32_t moveWaitMs = 5000);
    void RequestSubscribe();
    void RequestUnsubscribe();
    void Resubscribe();
    void OnSubscribed(uint32_t hMP);
    void UpdatePoint(uint8_t flagsA, uint8_t flagsB, int32_t status, int64_t time, uint64_t increment,
                     const VarData& value, int32_t count, float rate, float step);
    void UpdateAttr(const PointAttributes& record);
    void UpdateTBL(uint32_t hTQ);
    void ApplyTimeQueue(uint8_t changes, int32_t status, int64_t time);
    void SetStatusWord(uint32_t word);
    void ManagerStatusWord(uint32_t word); // takes the lock
    void ConnectionStatus(int32_t code, int32_t argument, int32_t increment);
    void ManagerStatus(int32_t code, int32_t argument, int32_t increment);
    void OnConnectionLost();
    void IdleCheck(bool force);
    void CountWrite();
    void UncountWrite();
    void ReleaseSlots();
    // Releases the time-queue binding.
    void ReleaseQueue();

    // Read by the connection's writers and by tests.
    uint32_t hPM() const { return mHPM; }
    uint32_t hMP() const { return mHMP; }
    uint8_t Pending() const { return mPending; }
    uint16_t Flags() const { return mFlags; }
    uint16_t WantCount(int i) const { return mWants[i]; }
    float MinInterval() const { return mMinInterval; }
    float MinDeadband() const { return mMinDeadband; }
    int32_t ClientCount() const { return mClientCount; }
    const std::u16string& RequestedName() const { return mRequestedName; }
    const std::u16string& ServerName() const { return mServerName; }
    RealTimeConn* Connection() const { return mConn; }
    RealTimeTQ* Queue() const { return mTQ; }
    const PointAttributes& Attributes() const { return mAttr; }
    const PointUpdate& Current() const { return mCurrent; }
    const VarData& ValueToWrite() const { return mWriteValue; }
    int32_t AccumulatedCount() const { return mAccCount; }
    int32_t LastCode() const { return mLastCode; }
    int32_t LastArgument() const { return mLastArg; }
    uint32_t StatusWord() const { return mStatusWord; }
    int64_t LastUpdateTime() const { return mLastUpdateTime; }
    int32_t ModifySlot() const { return mModifySlot; }
    int32_t WorkSlot() const { return mWorkSlot; }

private:
    friend class RealTimeConn;
    ~PointMaster();
    void MarkDying();
    void NotifyStatus(int32_t code, int32_t argument, int32_t count);
    void ListWork();
    void ListModify();
    bool Attached() const { return mConn != nullptr && mHPM != 0; }
    // The status word and a valid queue status merged into a state record.
    void MergeStatus(PointUpdate* u) const;

    int32_t mModifySlot = -1;
    int32_t mWorkSlot = -1;
    int32_t mRefs = 0;
    int32_t mClientCount = 0;
    uint32_t mHPM = 0;
    uint32_t mHMP = 0;
    std::u16string mRequestedName;
    std::u16string mServerName;
    uint8_t mPending = 0;
    uint16_t mFlags = kPmUnsubscribed;
    uint16_t mWants[4] = {0, 0, 0, 0};
    float mMinInterval = 0;
    float mMinDeadband = 0;
    float mSentInterval = 0;
    float mSentDeadband = 0;
    float mValueStep = 0;
    float mTimeRate = 0;
    int64_t mLastUpdateTime = 0;
    PointLocator* mLocator = nullptr;
    RealTimeConn* mConn = nullptr;
    RealTimeTQ* mTQ = nullptr;
    VarData mLastValue;
    VarData mWriteValue;
    PointAttributes mAttr;
    PointUpdate mCurrent;
    uint32_t mStatusWord = 0;
    int32_t mLastCode = 0;
    int32_t mLastArg = 0;
    int32_t mAccCount = 0;
    std::map<QRTPoint*, QRTPoint*> mClients;
    PointOwner* mOwner = nullptr;
};

// The number a value holds for deadbands and incremental values: doubles,
// Booleans and times; texts and byte strings hold none.
bool NumericValue(const VarData& value, double* out);
