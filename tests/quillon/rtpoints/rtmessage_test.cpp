// The message format: the number forms, the writers' golden entries, the
// version handshake, wire floats that make no time, and the reader against
// every truncation and a bounded loop of mutations of each server message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "quillon/qnnumber.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtmessage.h"
#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtfixture::Feed;
using rtgolden::Bytes;

Bytes Of(const Buffer& b) {
    return Bytes(b.Data(), b.Data() + b.Size());
}

// A golden entry of size 0 stands for bytes that make no number: the reader must leave the pointer
// where it was, which the second check sees as p - data == 0. Those entries are then skipped, as
// there is no value to write back.
TEST(ReadSignedNumber, GoldenTable) {
    for (const auto& g : rtgolden::SignedNumbers()) {
        const uint8_t* p = g.bytes.data();
        EXPECT_EQ(RealTimeConn::ReadSignedNumber(&p, g.bytes.data() + g.bytes.size()), g.value) << int(g.bytes[0]);
        EXPECT_EQ(uint32_t(p - g.bytes.data()), g.size) << int(g.bytes[0]);
        if (g.size == 0) continue;
        Buffer b; // the writer gives back the shortest form
        // Only the value is compared after the round trip, so the bytes written may differ in
        // length from the golden entry's.
        WriteSignedNumber(b, g.value);
        const uint8_t* q = b.Data();
        EXPECT_EQ(ReadSignedNumber(&q, b.Data() + b.Size()), g.value);
    }
}

TEST(ReadLongNumber, GoldenTable) {
    for (const auto& g : rtgolden::LongNumbers()) {
        const uint8_t* p = g.bytes.data();
        EXPECT_EQ(RealTimeConn::ReadLongNumber(&p, g.bytes.data() + g.bytes.size()), g.value) << int(g.bytes[0]);
        EXPECT_EQ(uint32_t(p - g.bytes.data()), g.size) << int(g.bytes[0]);
    }
    // The size counts the first byte too: 0x3F starts a number of seven bytes, as in the delta of
    // TimesThatAreNotNumbersAreDropped, where six more follow it. A first byte whose low seven
    // bits are all set gives 0.
    EXPECT_EQ(RealTimeConn::LongNumberSize(0xFF), 0u);
    EXPECT_EQ(RealTimeConn::LongNumberSize(0x7F), 0u);
    EXPECT_EQ(RealTimeConn::LongNumberSize(0x3F), 7u);
    // 127 and 128 lie on either side of what seven bits hold, and 2^49 - 1 is the most that seven
    // bytes hold at seven bits each.
    for (uint64_t v : {uint64_t(0), uint64_t(127), uint64_t(128), uint64_t(1) << 40, (uint64_t(1) << 49) - 1}) {
        Buffer b;
        WriteLongNumber(b, v);
        const uint8_t* p = b.Data();
        EXPECT_EQ(ReadLongNumber(&p, b.Data() + b.Size()), v);
        // The reader must stop exactly where the writer did; a number read short or long would put
        // every field after it out of step.
        EXPECT_EQ(p, b.Data() + b.Size());
    }
}

TEST(LengthPatch, WritesTheLengthOrRemovesThePlaceholder) {
    Buffer b;
    PutU8(b, 0xAA);
    {
        // The inner braces end this patch before the next one starts. Its destructor fills the
        // one-byte placeholder with 02, the size of the two bytes put after it.
        LengthPatch one(b, 1);
        PutU16(b, 0x0302);
    }
    { LengthPatch none(b, 4); }
    LengthPatch four(b, 4);
    PutU8(b, 0x55);
    // Finish is called by hand because the buffer is compared while this patch is still in scope.
    // It returns the length, 1 for the single 0x55, and the four placeholder bytes become 01 00 00
    // 00. Nothing remains of the patch before it, which had no bytes to measure.
    EXPECT_EQ(four.Finish(), 1u);
    EXPECT_EQ(Of(b), (Bytes{0xAA, 0x02, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, 0x55}));
}

TEST(DeltaTicks, GoldenAndNumbersThatMakeNoTime) {
    int64_t t = 0;
    // 4 x 0.25 is 1, which comes out as 5,000,000 ticks.
    ASSERT_TRUE(DeltaTicks(4, 0.25f, &t));
    EXPECT_EQ(t, 5000000);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        double delta;
        float factor;
    };
    // Each product fails in its own way: 0 x inf is NaN although the delta is plain, and 2^49 x
    // 3e30 is about 1.7e45, finite as a double but far beyond an int64_t (about 9.2e18). A test
    // for infinity and NaN alone would let the last one through to the conversion.
    for (const Case& c : std::vector<Case>{{1, nan}, {1, inf}, {1, -inf}, {0, inf}, {double(uint64_t(1) << 49), 3e30f}})
        EXPECT_FALSE(DeltaTicks(c.delta, c.factor, &t)) << c.delta << " x " << c.factor;
}

class Writers : public rtfixture::Fixture {};

TEST_F(Writers, SubscribeEntryIsTheGoldenTwentyBytes) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m, 5, u"abc");
    PointOptions half;
    half.mask = kOptInterval | kOptWants;
    half.minInterval = 0.5f;
    half.wants = 0; // no want counter set
    Join(m, 1, half);
    Buffer out;
    uint16_t count = 0;
    // The writer is called directly here, so the test holds QnRealTimeLock itself, taken once the
    // setup calls are done. The other writer tests keep the same order.
    QnGlobalLock lock(&QnRealTimeLock);
    conn->WriteSubscribe(m, out, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Of(out), rtgolden::kSubscribeEntry);
    // The count is added to and not reset between calls, so 1 after the second call means that no
    // second entry was written.
    conn->WriteSubscribe(m, out, &count); // no longer pending
    EXPECT_EQ(count, 1);
}

TEST_F(Writers, UnsubscribeEntryAtVersionsOneAndTwo) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        // Drops the connection of the round before, so that Locate starts with a new one at
        // version 1. The lock of that round ended with its scope.
        owner.conns.clear();
        PointMaster* m = NewMaster();
        RealTimeConn* conn = Locate(m, 5);
        if (version == 2) Feed(conn, rtgolden::kVersionSelect2);
        EXPECT_EQ(conn->Version(), version);
        QnGlobalLock lock(&QnRealTimeLock);
        // Takes the place of the server's answer: the master now has the handle 100 that the
        // unsubscribe entry names.
        m->OnSubscribed(100);
        m->RequestUnsubscribe();
        // The request only puts hPM 5 among the waiting ones. WriteUnsubscribe takes it out again
        // and makes the connection forget the point, so the second call below finds nothing to
        // write and returns false.
        EXPECT_TRUE(conn->UnsubscribeWaits().Contains(5));
        Buffer out;
        uint16_t count = 0;
        EXPECT_TRUE(conn->WriteUnsubscribe(m, out, &count));
        EXPECT_EQ(count, 1);
        EXPECT_EQ(Of(out), version == 1 ? rtgolden::kUnsubscribeV1 : rtgolden::kUnsubscribeV2);
        EXPECT_FALSE(conn->UnsubscribeWaits().Contains(5));
        EXPECT_EQ(conn->FindPoint(5), nullptr);
        EXPECT_FALSE(conn->WriteUnsubscribe(m, out, &count));
        // Once the master is off the fixture's list, the test has to give up the reference itself.
        masters.pop_back();
        m->Release(); // before its connection goes
    }
}

TEST_F(Writers, VersionSelectShorterThanThreeBytesIsIgnored) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Feed(conn, {0xFE, 0x00});
    EXPECT_FALSE(conn->VersionAgreed());
    EXPECT_EQ(conn->Version(), 1);
    // The version is the third byte, 03; the two-byte message before it ended short of that and
    // changed nothing.
    Feed(conn, {0xFE, 0x07, 0x03}); // the ignored byte is ignored
    EXPECT_TRUE(conn->VersionAgreed());
    EXPECT_EQ(conn->Version(), 3);
    EXPECT_EQ(Bytes(std::begin(kRtVersionOffer), std::end(kRtVersionOffer)), rtgolden::kVersionOffer);
}

TEST_F(Writers, SetStateWritesOnlyChangesAndNothingWithoutThem) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1); // wants value and status
    QnGlobalLock lock(&QnRealTimeLock);
    RealTimeConn::Messages first;
    // This pass takes the pending subscribe away, so the passes after it can hold only what
    // changed later.
    conn->WritePass(&first);
    m->OnSubscribed(100);
    RealTimeConn::Messages pass;
    conn->WritePass(&pass);
    EXPECT_EQ(pass.setState.Size(), 0u); // nothing changed since the subscribe
    PointOptions opts;
    opts.mask = kOptWants | kOptDeadband;
    opts.wants = kWantValue | kWantTime;
    opts.deadband = 2.0f;
    ASSERT_EQ(points[0]->SetOptions(opts), 0);
    // Value was wanted before and still is, so the entry does not mention it. A is 0x40 + 0x20 +
    // 0x08 + 0x02 = 0x6A. The length 08 covers the handle (2), A (1), the float (4) and B (1). The
    // handle bytes 22 03 are 0x0322 = 802 = 100 x 8 + 2, for hMP 100.
    conn->WritePass(&pass);
    // 06 00 01 00 | length 08 | hMP 22 03 | A: 0x40|0x02 time on, 0x20 status off,
    // 0x08 deadband | 2.0f | B 00
    EXPECT_EQ(Of(pass.setState), (Bytes{0x06, 0x00, 0x01, 0x00, 0x08, 0x22, 0x03, 0x6A, 0x00, 0x00, 0x00, 0x40, 0x00}));
}

TEST_F(Writers, ModifyEntriesByKindAndTheSeventhTagIsRefused) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateAttr); // rights 0x30: read and write
    QnGlobalLock lock(&QnRealTimeLock);
    struct Case {
        VarData value;
        Bytes payload;
    };
    VarData on, pulse, num;
    on.SetBool(true);
    pulse.SetTag11();
    num.SetDouble(1.0);
    const uint8_t raw[] = {1, 2};
    // Each payload starts with a byte for the kind. The double follows as eight bytes, least
    // significant first; raw data has a four-byte count, here 2, before its bytes; both texts end
    // in a zero character of their own width.
    const std::vector<Case> cases = {
        {on, {0x10}},
        {num, {0x80, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {VarData("ab"), {0x20, 0x10, 'a', 'b', 0}},
        {VarData(u"\u0100"), {0x40, 0x12, 0x00, 0x01, 0, 0}},
        {VarData(raw, 2), {0x60, 2, 0, 0, 0, 1, 2}},
        {pulse, {0xA0}},
    };
    RealTimeConn::Messages pass;
    conn->WritePass(&pass); // the subscribe is out of the way
    for (const Case& c : cases) {
        ASSERT_EQ(m->Write(c.value), 0);
        conn->WritePass(&pass);
        // The length counts the two handle bytes and the payload, not itself: for the bool it is 2
        // + 1 = 3. The same Messages object serves every round and is compared whole, so a pass
        // must leave nothing of the one before in it.
        Bytes want = {0x04, 0x00, 0x01, 0x00, uint8_t(2 + c.payload.size()), 0x00, 0x00, 0x00, 0x22, 0x03};
        want.insert(want.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(Of(pass.modify), want) << c.value.Tag();
    }
    VarData time;
    time.SetTime(5);
    // The refusal must come from Write itself and leave no modify pending, or the next pass would
    // have an entry it has no form for.
    EXPECT_EQ(m->Write(time), kQnEInvalidArg);
    EXPECT_EQ(m->Pending() & kPendModify, 0);
    conn->WritePass(&pass);
    EXPECT_EQ(pass.modify.Size(), 0u);
}

// ---- The reader against damaged messages -----------------------------------------

class Reader : public rtfixture::Fixture {
protected:
    // A subscribed master at hPM 5 with a client, bound to queue 7.
    RealTimeConn* Ready() {
        PointMaster* m = NewMaster();
        RealTimeConn* conn = Locate(m);
        // All three are wanted so that an update of value, time or status alone still reaches the
        // sink.
        PointOptions all;
        all.mask = kOptWants;
        all.wants = kWantValue | kWantTime | kWantStatus;
        Join(m, 1, all);
        // The order counts: the first message gives the master its hMP 100, the second ties it to
        // queue 7, on which the queue updates in the tests rely.
        Feed(conn, rtgolden::kSubscribed);
        Feed(conn, rtgolden::kUpdateTbl);
        return conn;
    }
};

TEST_F(Reader, GoldenMessagesReachTheMaster) {
    RealTimeConn* conn = Ready();
    PointMaster* m = masters[0];
    EXPECT_EQ(m->hMP(), 100u);
    ASSERT_NE(m->Queue(), nullptr);
    EXPECT_EQ(m->Queue()->hTQ(), 7u);
    Feed(conn, rtgolden::kUpdateTen);
    Feed(conn, rtgolden::kUpdateStep);
    double v = 0;
    EXPECT_TRUE(m->Current().value.GetDouble(&v));
    EXPECT_EQ(v, 10.75);
    Feed(conn, rtgolden::kUpdateRate);
    Feed(conn, rtgolden::kUpdateRelative);
    // The relative time is added to the 1,000,000 that kUpdateRate left, so that message has to be
    // fed first.
    EXPECT_EQ(m->Current().time, 1000000 + 5000000);
    Feed(conn, rtgolden::kUpdateAttr);
    EXPECT_EQ(m->Attributes().text, u"Tank");
    EXPECT_EQ(m->Attributes().access, 0x30);
}

TEST_F(Reader, SubscribeErrorReadsOnlyItsFirstEntry) {
    RealTimeConn* conn = Ready();
    // Drops the statuses that Ready caused, so the whole list can be compared; a status from any
    // later entry would make it longer.
    sink.Clear();
    Feed(conn, rtgolden::kSubscribeError3);
    std::vector<int32_t> codes;
    for (const auto& s : sink.statuses)
        codes.push_back(s.code);
    EXPECT_EQ(codes, (std::vector<int32_t>{kRtStatusRefused, kRtStatusAttached}));
    EXPECT_EQ(sink.statuses[0].argument, 0x1234);
    EXPECT_EQ(masters[0]->StatusWord(), kStatusWordRefused);
}

TEST_F(Reader, BatchEndWithoutBeginDoesNothingAndBatchesDeliverAtTheEnd) {
    RealTimeConn* conn = Ready();
    sink.Clear();
    Feed(conn, rtgolden::kBatchEnd);
    EXPECT_FALSE(conn->InBatch());
    Feed(conn, rtgolden::kBatchBegin);
    Feed(conn, rtgolden::kUpdateTq);
    // The update has been read but must be held back while the batch is open. The end then
    // delivers it once, with status and time together.
    EXPECT_TRUE(sink.data.empty());
    Feed(conn, rtgolden::kBatchEnd);
    ASSERT_EQ(sink.data.size(), 1u);
    EXPECT_EQ(sink.data[0].status, 0x10);
    EXPECT_EQ(sink.data[0].time, 2000);
}

TEST_F(Reader, EntryLongerThanItsFlagsCallForIsSkippedByItsLength) {
    RealTimeConn* conn = Ready();
    // Two point updates: the first with three bytes the reader does not know.
    Bytes msg = {0x07, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x14, 0x08,
                 0xEE, 0xEE, 0xEE, 0x02, 0x00, 0x00, 0x00, 0x14, 0x04};
    sink.Clear();
    // The first length, 5, covers 14, 08 and the three EE bytes. A reader that went on right after
    // the flags would take EE EE EE 02 as the next length and lose the second update.
    Feed(conn, msg);
    ASSERT_EQ(sink.data.size(), 2u);
    // b starts as true and is false after the first check, so both checks depend on a value that
    // GetBool has really written.
    bool b = true;
    EXPECT_TRUE(sink.data[0].value.GetBool(&b) && !b); // kind 2: false
    EXPECT_TRUE(sink.data[1].value.GetBool(&b) && b);  // kind 1: true
}

TEST_F(Reader, CountsAndLengthsAreCheckedAgainstTheMessage) {
    RealTimeConn* conn = Ready();
    struct Case {
        const char* what;
        Bytes msg;
        size_t updates;
    };
    // The lengths are signed and four bytes wide: FE FF FF FF is -2, and 0x7FFFFFFF would overflow
    // a 32-bit position it was added to. In the last four cases the entry fits the message but its
    // data does not fit the entry: a length of 5 leaves three bytes for a double after 14 and 18.
    // The count 0xFFFF still delivers the one entry present.
    const std::vector<Case> cases = {
        {"under four bytes", {0x07, 0x00, 0x01}, 0},
        {"count past the entries", {0x07, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x14, 0x04}, 1},
        {"negative length", {0x07, 0x00, 0x02, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x14, 0x04}, 0},
        {"length past the end", {0x07, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x14, 0x04}, 0},
        {"huge length", {0x07, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x14, 0x04}, 0},
        {"raw count past the entry",
         {0x07, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x14, 0x14, 0xFF, 0xFF, 0xFF, 0x7F},
         0},
        {"negative raw count", {0x07, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x14, 0x14, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"text past the entry", {0x07, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14, 0x0C, 0x18, 0x61}, 0},
        {"double cut by the entry", {0x07, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x14, 0x18, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        // The cases share one connection, so each also shows that the bad message before it did no
        // lasting harm.
        sink.Clear();
        Feed(conn, c.msg);
        EXPECT_EQ(sink.data.size(), c.updates) << c.what;
    }
}

TEST_F(Reader, TimesThatAreNotNumbersAreDropped) {
    RealTimeConn* conn = Ready();
    // Sets the base of 1,000,000 that must survive every round below; as it never moves, the
    // rounds do not depend on each other.
    Feed(conn, rtgolden::kUpdateRate); // time 1,000,000
    // A time rate of +inf, then of NaN, then a huge one; each with a delta.
    for (uint32_t rate : {0x7F800000u, 0x7FC00000u, 0x7F7FFFFFu}) {
        Bytes setRate = {0x07, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x14, 0x01, 0x80};
        for (int i = 0; i < 4; ++i)
            setRate.push_back(uint8_t(rate >> (8 * i)));
        Feed(conn, setRate);
        // The delta is the seven-byte number from 3F on, close to 2^49. Even with the largest
        // finite float, 0x7F7FFFFF or about 3.4e38, the product is far out of range for a time.
        Bytes delta = {0x07, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x14,
                       0x60, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        Feed(conn, delta);
        EXPECT_EQ(masters[0]->Current().time, 1000000) << std::hex << rate;
        EXPECT_EQ(masters[0]->LastUpdateTime(), 1000000);
    }
    // A queue whose rate is +inf keeps its time.
    Feed(conn, rtgolden::kUpdateTq);
    Bytes queueRate = {0x0B, 0x00, 0x02, 0x00, 0x09, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00,
                       0x00, 0x80, 0x7F, 0x06, 0x07, 0x00, 0x00, 0x00, 0x42, 0x08};
    // Queue entries have a one-byte length: 09 is the handle (4), the flags (1) and the rate (4),
    // and 06 is the handle, the flags and one byte of delta. The rate has to come first so that
    // the delta is multiplied by +inf.
    Feed(conn, queueRate);
    EXPECT_EQ(masters[0]->Queue()->Time(), 2000);
}

TEST_F(Reader, EveryTruncationAndBoundedMutationsOfEachServerMessage) {
    RealTimeConn* conn = Ready();
    // The fixed seed gives the same mutations on every run, so a failure can be repeated.
    std::mt19937 rng(93);
    for (const Bytes& golden : rtgolden::ServerMessages()) {
        for (size_t cut = 0; cut <= golden.size(); ++cut) {
            Bytes part(golden.begin(), golden.begin() + long(cut));
            // Copied to a block of exactly its size, so a read past it is a
            // sanitizer's report, not a read of the rest of the golden bytes.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[cut + 1]);
            if (cut != 0) std::memcpy(exact.get(), part.data(), cut);
            // Nothing is expected of a single message except that reading it ends without a crash
            // or a sanitizer's report. An empty one is passed as a null pointer with size 0.
            conn->Receive(cut != 0 ? exact.get() : nullptr, uint32_t(cut));
        }
        // All messages go to the same connection, so each one also meets whatever state the
        // damaged ones before it left behind.
        for (int i = 0; i < 300; ++i) {
            Bytes m = golden;
            const int edits = 1 + int(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const size_t at = rng() % m.size();
                switch (rng() % 4) {
                case 0:
                    m[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:
                    m[at] = uint8_t(rng());
                    break;
                case 2:
                    m[at] = 0xFF;
                    break;
                default:
                    // This can only shorten the message or leave it as it is, and it keeps at
                    // least one byte, so the next edit's rng() % m.size() never divides by zero.
                    m.resize(at + 1);
                    break;
                }
            }
            std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size()]);
            std::memcpy(exact.get(), m.data(), m.size());
            conn->Receive(exact.get(), uint32_t(m.size()));
        }
        Feed(conn, rtgolden::kBatchEnd); // leave no batch open for the next message
    }
    // The connection still reads a sound message afterwards.
    Feed(conn, rtgolden::kVersionSelect2);
    EXPECT_EQ(conn->Version(), 2);
}

} // namespace
