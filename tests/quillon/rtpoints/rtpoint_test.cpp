// Point objects: the interval and deadband filters, status deliveries,
// option changes and their checks, reads, the interface, and a release
// from inside the point's own status callback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtfixture::Feed;

// Drives points joined to a master and checks what reaches the client's sink. A typical test joins
// a point under a cookie, changes the master directly or by feeding messages to its located
// connection, then reads the recorded callbacks with no wait. The sink gathers records until
// cleared, so tests clear it between the set-up and the step they check. Times are counts of
// units, 10000000 to the second.
constexpr int64_t kSecond = 10000000;
constexpr uint8_t kNumberAndTime = kUpdTime | kUpdNumeric;
constexpr uint8_t kTextAndTime = kUpdTime | 0x0C;

PointOptions Options(uint16_t wants, float interval = 0, float deadband = 0) {
    PointOptions o;
    o.mask = kOptWants | kOptInterval | kOptDeadband;
    o.wants = wants;
    o.minInterval = interval;
    o.deadband = deadband;
    return o;
}

VarData Number(double d) {
    VarData v;
    v.SetDouble(d);
    return v;
}

class Point : public rtfixture::Fixture {
protected:
    // A master fed through its update path with the real-time lock held.
    void Update(PointMaster* m, uint8_t flags, const VarData& v, int64_t time, int32_t status = 0) {
        QnGlobalLock lock(&QnRealTimeLock);
        m->UpdatePoint(flags, 0, status, time, 0, v, 0, 0, 0);
    }
    // The flag is looked for, not the number of records, because a client that wants times still
    // gets a record when its value is held back.
    bool ValueDelivered() const {
        for (const auto& d : sink.data)
            if (d.flags & kPuValue) return true;
        return false;
    }
};

// The second value passes once its time is at least half the interval after the first. With 1 s
// the half is 5000000 units: 4000000 is held back, 5000000 passes. A time that runs backwards
// passes at once, so a clock set back does not silence the point.
TEST_F(Point, TheIntervalHoldsValuesBackForHalfOfIt) {
    struct Case {
        const char* what;
        float interval;
        int64_t after;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"0.4 s of 1 s", 1.0f, 4 * kSecond / 10, false},
        {"0.5 s of 1 s", 1.0f, 5 * kSecond / 10, true},
        {"an earlier time", 1.0f, -kSecond / 10, true},
        {"no interval", 0.0f, 0, true},
        // 2^-20 s is 9.5 units: n 9, half 5 (upward), so 4 units are too few.
        {"an odd count's half is rounded up", 1.0f / 1048576, 4, false},
        {"and reached at that half", 1.0f / 1048576, 5, true},
    };
    for (const Case& c : cases) {
        PointMaster* m = NewMaster();
        Join(m, 1, Options(kWantValue | kWantTime, c.interval));
        Update(m, kNumberAndTime, Number(1), 100 * kSecond); // the first value passes
        sink.Clear();
        Update(m, kNumberAndTime, Number(2), 100 * kSecond + c.after);
        EXPECT_EQ(ValueDelivered(), c.delivered) << c.what;
        ASSERT_EQ(sink.data.size(), 1u) << c.what; // the time goes whatever the value does
        EXPECT_TRUE(sink.data[0].flags & kPuTime);
    }
}

// The interval is measured only for a client that wants times. Here the second value comes one
// unit after the first, far inside the half interval of 5000000, and is delivered all the same.
TEST_F(Point, WithoutWantingTimesAPointIsNeverHeldBack) {
    PointMaster* m = NewMaster();
    Join(m, 1, Options(kWantValue, 1.0f));
    Update(m, kNumberAndTime, Number(1), 100 * kSecond);
    sink.Clear();
    Update(m, kNumberAndTime, Number(2), 100 * kSecond + 1);
    EXPECT_TRUE(ValueDelivered());
}

// The deadband applies to numbers, and a change that just reaches it counts: with 0.5 a step of
// 0.4 is dropped and one of 0.5 goes. With a deadband of 0 an equal number is still dropped, as is
// a change to not a number. Text goes even when unchanged, and so does a change from number to
// text.
TEST_F(Point, TheDeadbandTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        float deadband;
        VarData from, to;
        uint8_t flags;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"10.0 to 10.4 within 0.5", 0.5f, Number(10.0), Number(10.4), kNumberAndTime, false},
        {"10.0 to 10.5 at 0.5", 0.5f, Number(10.0), Number(10.5), kNumberAndTime, true},
        {"unchanged with no deadband", 0.0f, Number(10.0), Number(10.0), kNumberAndTime, false},
        {"to not a number", 0.0f, Number(10.0), Number(nan), kNumberAndTime, false},
        {"text unchanged", 0.5f, VarData("a"), VarData("a"), kTextAndTime, true},
        {"number to text", 0.5f, Number(1.0), VarData("1"), kTextAndTime, true},
    };
    for (const Case& c : cases) {
        PointMaster* m = NewMaster();
        Join(m, 1, Options(kWantValue, 0, c.deadband));
        Update(m, c.flags, c.from, kSecond);
        sink.Clear();
        Update(m, c.flags, c.to, 2 * kSecond);
        EXPECT_EQ(ValueDelivered(), c.delivered) << c.what;
    }
}

TEST_F(Point, StatusChangesReachOnlyClientsThatWantThemAndOnlyWhenNew) {
    PointMaster* m = NewMaster();
    Join(m, 1, Options(kWantValue | kWantStatus));
    Join(m, 2, Options(kWantValue));
    sink.Clear();
    {
        QnGlobalLock lock(&QnRealTimeLock);
        m->SetStatusWord(0x100);
        m->SetStatusWord(0x100); // the same word: nothing
    }
    ASSERT_EQ(sink.data.size(), 1u);
    EXPECT_EQ(sink.data[0].cookie, 1);
    EXPECT_EQ(sink.data[0].status, 0x100);
    // No value delivered yet: the same status comes again with the first.
    sink.Clear();
    Update(m, kUpdStatus | kUpdNumeric, Number(1), 0, 0x100);
    EXPECT_EQ(sink.data.size(), 2u);
    for (const auto& d : sink.data) {
        if (d.cookie == 1) {
            EXPECT_EQ(d.flags, kPuStatus | kPuValue);
        }
    }
    sink.Clear();
    // With a value now delivered, the repeated status is no longer news, and both clients get the
    // value alone.
    Update(m, kUpdStatus | kUpdNumeric, Number(2), 0, 0x100);
    for (const auto& d : sink.data)
        EXPECT_EQ(d.flags, kPuValue) << d.cookie;
}

TEST_F(Point, TurningValuesOnDeliversTheCurrentValueEachTime) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    QRTPoint* p = Join(m, 1, Options(kWantStatus));
    Feed(conn, rtgolden::kSubscribed);
    // The value comes in while no client wants values. The master keeps it, so turning values on
    // later delivers it without a new message.
    Feed(conn, rtgolden::kUpdateTen);
    for (int round = 0; round < 2; ++round) {
        sink.Clear();
        PointOptions on;
        on.mask = kOptWants;
        on.wants = kWantValue | kWantStatus;
        ASSERT_EQ(p->SetOptions(on), 0);
        ASSERT_EQ(sink.data.size(), 1u) << round;
        EXPECT_EQ(sink.data[0].Number(), 10.0);
        on.wants = kWantStatus;
        ASSERT_EQ(p->SetOptions(on), 0);
    }
    // Two rounds of on and off leave the counts balanced: no client wants values and one still
    // wants the status.
    EXPECT_EQ(m->WantCount(0), 0);
    EXPECT_EQ(m->WantCount(2), 1);
}

// A deadband of 100 is still taken; above that, below 0 or not a number is refused. An interval
// must be finite and not below 0. When both are wrong, the interval's error is the one returned.
TEST_F(Point, SetOptionsChecksIntervalAndDeadband) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        uint32_t mask;
        float interval, deadband;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {kOptDeadband, 0, 100.0f, 0},
        {kOptDeadband, 0, 100.5f, kRtErrBadDeadband},
        {kOptDeadband, 0, -0.1f, kRtErrBadDeadband},
        {kOptDeadband, 0, nan, kRtErrBadDeadband},
        {kOptInterval, -1.0f, 0, kRtErrBadInterval},
        {kOptInterval, nan, 0, kRtErrBadInterval},
        {kOptInterval, inf, 0, kRtErrBadInterval}, // no count of time units
        {kOptInterval, 3e30f, 0, 0},               // a long interval, held back throughout
        {kOptInterval | kOptDeadband, -1.0f, 200.0f, kRtErrBadInterval},
    };
    PointMaster* m = NewMaster();
    for (const Case& c : cases) {
        QRTPoint* p = Join(m, 1, Options(kWantValue | kWantTime, 0.25f, 2.0f));
        PointOptions o;
        o.mask = c.mask;
        o.minInterval = c.interval;
        o.deadband = c.deadband;
        EXPECT_EQ(p->SetOptions(o), c.result) << c.interval << " " << c.deadband;
        if (c.result != 0) {
            EXPECT_EQ(p->MinInterval(), 0.25f); // nothing changed
            EXPECT_EQ(p->Deadband(), 2.0f);
        } else {
            // The interval makes a time count without overflow in the filter.
            Update(m, kNumberAndTime, Number(1), kSecond);
            // The second update is the one that meets the interval filter, since the first value
            // passes freely. 3e30 s would be 3e37 units, far beyond the 9.2e18 an int64_t can
            // hold.
            Update(m, kNumberAndTime, Number(5), 2 * kSecond);
        }
        PointOptions got;
        p->GetOptions(&got);
        EXPECT_EQ(got.mask, 0x0Du);
        // The cases share one master, so the point leaves before the next one joins, and later
        // updates reach one point only.
        Release(p);
    }
}

TEST_F(Point, ReadGivesOnlyWhatTheClientWants) {
    PointMaster* m = NewMaster();
    QRTPoint* p = Join(m, 1, Options(kWantValue));
    uint32_t flags = 99;
    VarData v;
    int32_t status = 0;
    int64_t time = 0;
    EXPECT_EQ(p->Read(&flags, &v, &status, &time), kQnEFail); // no connection
    EXPECT_EQ(flags, 0u);
    RealTimeConn* conn = Locate(m);
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateRate); // a time
    Feed(conn, rtgolden::kUpdateTen);  // a value
    {
        QnGlobalLock lock(&QnRealTimeLock);
        m->SetStatusWord(0x4);
    }
    // The master now holds a time, a value and a status, but this client wants values only: the
    // flags name the value alone and the time stays 0.
    ASSERT_EQ(p->Read(&flags, &v, &status, &time), 0);
    EXPECT_EQ(flags, kPuValue);
    EXPECT_EQ(v.ToDouble(), 10.0);
    EXPECT_EQ(time, 0);
    PointOptions all = Options(kWantValue | kWantTime | kWantStatus);
    ASSERT_EQ(p->SetOptions(all), 0);
    ASSERT_EQ(p->Read(&flags, &v, &status, &time), 0);
    EXPECT_EQ(flags, kPuValue | kPuStatus | kPuTime);
    EXPECT_EQ(status, 0x4);
    EXPECT_EQ(time, 1000000);
}

TEST_F(Point, InterfaceAndAttributes) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    QRTPoint* p = Join(m, 1);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface(kQnIidRealTimePoint, &out), kQnOk);
    EXPECT_EQ(out, static_cast<IQuillonRealTimePoint*>(p));
    EXPECT_EQ(p->Release(), 1);
    EXPECT_EQ(p->QueryInterface(kQnIidUnknown, &out), kQnOk);
    EXPECT_EQ(p->Release(), 1);
    EXPECT_EQ(p->QueryInterface(kQnIidMalloc, &out), kQnENoInterface);
    // A refused query clears the pointer and takes no reference, so there is nothing to release.
    EXPECT_EQ(out, nullptr);
    Feed(conn, rtgolden::kSubscribed);
    sink.Clear();
    Feed(conn, rtgolden::kUpdateAttr);
    ASSERT_EQ(sink.attrs.size(), 1u);
    EXPECT_EQ(sink.attrs[0].text, u"Tank");
    PointAttributesClient rec{};
    // Two attributes are asked for but one has come in, so the returned mask is cut down to the
    // text.
    rec.mask = kAttrText | kAttrNumber1;
    ASSERT_EQ(p->GetAttributes(&rec), 0);
    EXPECT_EQ(rec.mask, kAttrText);
    ASSERT_NE(rec.text, nullptr);
    EXPECT_EQ(std::u16string(rec.text), u"Tank");
    FreeClientText(&rec);
    // A write goes to the master.
    EXPECT_EQ(p->Write(Number(4)), 0);
    EXPECT_TRUE(m->Pending() & kPendModify);
}

TEST_F(Point, ReleasingAPointInItsOwnStatusCallbackEndsItAfterTheCallback) {
    PointMaster* m = NewMaster();
    QRTPoint* keep = Join(m, 1);
    QRTPoint* p = Join(m, 2);
    int calls = 0;
    sink.onStatus = [&](int32_t cookie, int32_t code) {
        if (cookie != 2 || code != kRtStatusConnected) return;
        ++calls;
        // The fixture's Release also takes the point out of its table, so that TearDown does not
        // release it again.
        Release(p);
        // The point lives until the callback returns: its options still read.
        PointOptions o;
        EXPECT_EQ(p->GetOptions(&o), 0);
    };
    // One client leaves while the master is calling its clients in turn, so that walk must survive
    // a removal.
    m->ConnectionStatus(kRtStatusConnected, 0, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m->ClientCount(), 1);
    sink.Clear();
    m->ConnectionStatus(kRtStatusConnected, 0, 1); // only the other point is left
    ASSERT_EQ(sink.statuses.size(), 1u);
    EXPECT_EQ(sink.statuses[0].cookie, 1);
    (void)keep;
}

} // namespace
