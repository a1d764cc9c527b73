// Tests of the command packets (motion/motionpacket.h) against the board
// emulator: the length table id by id against the emulator's own, the
// packet layouts and reply rules the board relies on, and replies that lie.

#include "motion/motionpacket.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "motion/boardcommands.h"
#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionstatus.h"
#include "tests/motion/motion_fixture.h"

namespace {

using qxtest::MotionTest;

// The one board the tests use: it is added to the emulator, attached to, and named in every
// prepared reply. It is separate from the resource number, which each packet carries in the low
// byte of its first word.
constexpr uint32_t kBoard = 1;

// Gives each test a freshly attached board, an empty status and an empty emulator log, so a status
// or a logged packet seen in a test comes from that test alone.
class MotionPacketTest : public MotionTest {
protected:
    void SetUp() override {
        MotionTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
        // be looked for here before the emulator is used.
        if (HasFatalFailure()) return;
        mEmu.addBoard(kBoard, 34);
        mCommands.emplace();
        mCommands->Attach(kBoard);
        // Take returns the pending status and clears it. An error left by Attach would otherwise
        // turn up in the first check of a test.
        ASSERT_EQ(MotionStatus().Take(), 0);
        // Cleared after attaching, because some tests expect a log count of exactly zero.
        mEmu.logClear();
    }
    void TearDown() override {
        mCommands.reset(); // its link reference goes before the links do
        MotionTest::TearDown();
    }
    // The packet belongs to mCommands, so the reference is good only between SetUp and TearDown.
    // Every call returns the same packet, which is how state can carry from one command to the
    // next.
    CMotionPacket& Packet() { return mCommands->Packet(); }

    // Optional so that it can be built after the board exists and destroyed before the base class
    // tears down.
    std::optional<CResourceCommands> mCommands;
};

// Every command id, against the emulator's table, which was written apart
// from the library's: a packet the library builds is one the board takes.
TEST_F(MotionPacketTest, MotionPacketLengthAgreesWithTheBoardForEveryId) {
    int mismatches = 0;
    for (uint32_t id = 0; id <= 0xFFFF; id++) {
        int32_t board = mEmu.packetLength(id);
        // The data count matters only for variable commands. For a fixed command the result must
        // be the table's length whatever is passed.
        int32_t ours = MotionPacketLength(int32(id), kQXMotionVariableData);
        bool variable = MotionPacketIsVariable(int32(id));
        // The emulator gives 0 for a variable-length id. Such a packet is its data plus three
        // words (header, command, terminator), so the full 33 data words give 36 and two give 5.
        bool agree = board == 0 ? (variable && ours == 36 && MotionPacketLength(int32(id), 2) == 5)
                                : (!variable && ours == board);
        // All ids are counted but only the first ten mismatches are printed, so a shifted table
        // does not flood the output.
        if (!agree && ++mismatches <= 10) ADD_FAILURE() << "id " << id << ": board " << board << ", ours " << ours;
    }
    EXPECT_EQ(mismatches, 0);
    // The id is taken as an unsigned 16-bit value.
    EXPECT_EQ(MotionPacketLength(0x10000 + 2, 33), 3);
    // -1 becomes 0xFFFF, an id outside the table, and so gets the default length of 4. In the
    // check before it, 0x10002 becomes id 2, whose length is 3.
    EXPECT_EQ(MotionPacketLength(-1, 33), 4);
}

// The packet layouts: each row builds one packet and compares the words.
TEST_F(MotionPacketTest, BeginAddFinishLayWordsAsTheBoardReadsThem) {
    enum Op { k16, k32, k64, kDouble };
    struct Add {
        Op op;
        // For kDouble this is the bit pattern of the number, not its value.
        uint64_t value;
    };
    struct Case {
        const char* name;
        int32 resource;
        int32 command;
        std::vector<Add> adds;
        // Taken before Finish, so it tells only how the adds went.
        int32 status;                // after the adds
        std::vector<uint16_t> words; // after Finish
    };
    // Makes n distinct data words, 0x100, 0x101 and so on, so a lost, repeated or swapped word
    // shows in the comparison.
    auto tens = [](int n) {
        std::vector<Add> v;
        for (int i = 0; i < n; i++)
            v.push_back({k16, uint64_t(0x100 + i)});
        return v;
    };
    // The high byte of the first word is the packet length in words and the low byte the resource:
    // 0x2401 is 36 words for resource 1. The 34-word row expects this same packet, since a refused
    // word must change nothing.
    std::vector<uint16_t> full{0x2401, 486};
    for (int i = 0; i < 33; i++)
        full.push_back(uint16_t(0x100 + i));
    full.push_back(0xFF0A);
    const Case cases[] = {
        {"489 takes nine data words; the tenth is refused",
         1,
         489,
         tens(10),
         kQXMotionPacketFull,
         {0x0C01, 489, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0xFF0A}},
        {"a variable command takes 33 words, L 36", 1, 486, tens(33), 0, full},
        {"the 34th word of a variable command is refused", 1, 486, tens(34), kQXMotionPacketFull, full},
        {"a variable command with 2 words has L 5", 2, 486, tens(2), 0, {0x0502, 486, 0x100, 0x101, 0xFF0A}},
        {"id 1 is not tabled: L 4", 0, 1, tens(1), 0, {0x0400, 1, 0x100, 0xFF0A}},
        {"id 600 is not tabled: L 4", 0, 600, tens(1), 0, {0x0400, 600, 0x100, 0xFF0A}},
        {"Add32 puts the high word first", 3, 433, {{k32, 65538}}, 0, {0x0503, 433, 0x0001, 0x0002, 0xFF0A}},
        {"Add64 of 1.0",
         1,
         496,
         {{k16, 0}, {kDouble, 0x3FF0000000000000ull}},
         0,
         {0x0801, 496, 0, 0x3FF0, 0, 0, 0, 0xFF0A}},
        {"Add64 of an integer",
         1,
         496,
         {{k16, 7}, {k64, 0x0102030405060708ull}},
         0,
         {0x0801, 496, 7, 0x0102, 0x0304, 0x0506, 0x0708, 0xFF0A}},
        {"no data in a command of none", 0, 258, {{k16, 9}}, kQXMotionPacketFull, {0x0300, 258, 0xFF0A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet().Begin(c.resource, c.command);
        for (const Add& a : c.adds) {
            if (MotionStatus().IsError()) break;
            switch (a.op) {
            case k16:
                Packet().Add16(int32(a.value));
                break;
            case k32:
                Packet().Add32(uInt32(a.value));
                break;
            case k64:
                Packet().Add64(uInt64(a.value));
                break;
            // Copying the bits gives the exact double and picks the float64 overload of Add64.
            // 0x3FF0000000000000 is 1.0, and its high word goes first.
            case kDouble: {
                float64 d;
                std::memcpy(&d, &a.value, sizeof d);
                Packet().Add64(d);
                break;
            }
            }
        }
        // Taking the status here also clears it, so the next check sees Finish alone. Finish must
        // succeed even after a refused add, leaving a complete packet of the words that fitted.
        EXPECT_EQ(MotionStatus().Take(), c.status);
        Packet().Finish();
        EXPECT_EQ(MotionStatus().Take(), 0);
        std::vector<uint16_t> got(Packet().Words(), Packet().Words() + Packet().Length());
        EXPECT_EQ(got, c.words);
    }
}

TEST_F(MotionPacketTest, FinishRefusesAnUnsetCommandOrResourceAndSendsNothing) {
    // Each pair leaves one of the two at -1 and the other valid, so both checks are exercised
    // separately.
    for (auto [resource, command] : {std::pair{-1, 433}, std::pair{1, -1}}) {
        Packet().Begin(resource, command);
        Packet().Send();
        EXPECT_EQ(MotionStatus().Take(), kQXMotionBadValue);
        // Begun again so that the second send path is tested from the same start as the first.
        Packet().Begin(resource, command);
        Packet().SendAndRead();
        EXPECT_EQ(MotionStatus().Take(), kQXMotionBadValue);
    }
    EXPECT_EQ(mEmu.logCount(), 0u);
}

TEST_F(MotionPacketTest, SendCarriesTheVariableByteInTheTerminator) {
    // Set before Begin, so the test also shows that Begin keeps it. The byte lands above the 0x0A
    // of the last word, giving 0x120A where the other packets here end in 0xFF0A.
    Packet().SetVariable(0x12);
    Packet().Begin(1, 493);
    Packet().Add16(1);
    // Finish is not called first: Send completes the packet itself, as the terminator in the
    // logged words shows.
    Packet().Send();
    EXPECT_EQ(MotionStatus().Take(), 0);
    EXPECT_EQ(LastWords(), (std::vector<uint16_t>{0x0401, 493, 1, 0x120A}));
    EXPECT_EQ(LastPacket().mVerdict, kQXEmuOk);
}

// A fixed-length command whose data is shorter than its length must not
// carry the words of the command before it (here a password's characters).
TEST_F(MotionPacketTest, BeginClearsTheDataWordsOfTheCommandBefore) {
    Packet().Begin(0, 419);
    for (int c : {0x8004, 0, int('p'), int('a'), int('s'), int('s'), 0})
        Packet().Add16(c);
    Packet().Send();
    ASSERT_EQ(MotionStatus().Take(), 0);
    // 432 has room for six data words; two are given.
    Packet().Begin(1, 432);
    Packet().Add16(2);
    Packet().Add16(0);
    Packet().Send();
    ASSERT_EQ(MotionStatus().Take(), 0);
    // The length is 9 (six data words plus three) though only two were added, so the other four
    // are sent as well. They lie where the earlier command had 'p', 'a', 's', 's', and must now be
    // zero.
    EXPECT_EQ(LastWords(), (std::vector<uint16_t>{0x0901, 432, 2, 0, 0, 0, 0, 0, 0xFF0A}));
}

// Replies as the board gives them, and as a faulty one does.
TEST_F(MotionPacketTest, SendAndReadChecksTheEchoAndTheStatus) {
    struct Case {
        const char* name;
        int32_t fault;
        int32_t value;
        int32 status;
    } cases[] = {
        {"a good reply", kQXEmuFaultNone, 0, 0},
        {"another command id echoed", kQXEmuFaultEchoCommand, 434, kQXMotionEchoMismatch},
        {"another resource echoed", kQXEmuFaultEchoResource, 2, kQXMotionEchoMismatch},
        {"status 5", kQXEmuFaultStatus, 5, 5},
        {"status 0xFFFF stays positive", kQXEmuFaultStatus, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mEmu.injectFault(c.fault, c.value, 1);
        Packet().Begin(1, 433);
        Packet().Add16(0);
        Packet().Add16(0);
        Packet().SendAndRead();
        EXPECT_EQ(MotionStatus().Take(), c.status);
        if (c.status != 0) {
            // After a failed exchange no reply data may be left, or a caller that missed the error
            // could read it as a result.
            EXPECT_EQ(Packet().ReplyLeft(), 0);
        }
    }
}

TEST_F(MotionPacketTest, ReadsTakeConsecutiveReplyValues) {
    // Read16, Read64 and Read32 take words 3, 4-7 and 8-9.
    const uint16_t data[] = {0x0102, 0x3FF8, 0, 0, 0, 0xFFFF, 0xFFFE};
    // Seven data words: one for Read16, four for Read64 and two for Read32, high word first in
    // each. 0x3FF8 followed by three zeros is 1.5.
    mEmu.setReply(kBoard, 484, data, 7);
    Packet().Begin(0, 484);
    Packet().SendAndRead();
    ASSERT_EQ(MotionStatus().Take(), 0);
    EXPECT_EQ(Packet().ReplyLeft(), 7);
    uInt16 w = 0;
    float64 d = 0;
    uInt32 l = 0;
    Packet().Read16(&w);
    Packet().Read64(&d);
    Packet().Read32(&l);
    EXPECT_EQ(MotionStatus().Take(), 0);
    EXPECT_EQ(w, 0x0102);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(l, 0xFFFFFFFEu);
    // All seven words are used, so an eighth is refused with a status.
    Packet().Read16(&w);
    EXPECT_EQ(MotionStatus().Take(), kQXMotionReplyEmpty);

    // Word 1 = 0x0601 after a command to resource 1: four data words.
    const uint16_t four[] = {0, 0, 0, 1};
    mEmu.setReply(kBoard, 433, four, 4);
    Packet().Begin(1, 433);
    Packet().Add16(0);
    Packet().Add16(0);
    Packet().SendAndRead();
    ASSERT_EQ(MotionStatus().Take(), 0);
    // The high byte of this word counts itself, the command echo and the data, so 4 data words
    // give 6. Unlike a sent packet's length, it is the data count plus two.
    EXPECT_EQ(Packet().Reply()[1], 0x0601);
    uInt64 q = 0;
    Packet().Read64(&q);
    EXPECT_EQ(MotionStatus().Take(), 0);
    EXPECT_EQ(q, 1u);
    // Each width is tried on the used-up reply, and its status taken before the next, so every
    // read has to report the empty reply itself.
    for (int i = 0; i < 3; i++) {
        if (i == 0) Packet().Read16(&w);
        if (i == 1) Packet().Read32(&l);
        if (i == 2) Packet().Read64(&q);
        EXPECT_EQ(MotionStatus().Take(), kQXMotionReplyEmpty);
    }
    // A new packet leaves nothing of the last reply to read.
    Packet().Begin(1, 433);
    Packet().Read16(&w);
    EXPECT_EQ(MotionStatus().Take(), kQXMotionReplyEmpty);
}

// Replies whose counts lie: the words read are never more than the words
// received, and a received count that cannot be a reply is refused.
TEST_F(MotionPacketTest, HostileReplyCountsNeverReadPastTheReply) {
    // For a claim fault, value is the length byte of word 1, which is the data count plus two: 35
    // claims 33 words, 3 claims one, and 1 claims -1, which must read as none. For a received
    // fault it is the whole word count, three more than the data: 5 leaves two.
    struct Case {
        const char* name;
        int32_t fault;
        int32_t value;
        uint32_t dataWords; // the reply the board really sends
        int32 status;
        int reads; // Read16 calls that succeed
    } cases[] = {
        {"word 1 claims 253 data words, none sent", kQXEmuFaultClaim, 0xFF, 0, 0, 0},
        {"word 1 claims 33 data words, two sent", kQXEmuFaultClaim, 35, 2, 0, 2},
        {"word 1 claims fewer than it sent", kQXEmuFaultClaim, 3, 4, 0, 1},
        {"word 1 claims a negative count", kQXEmuFaultClaim, 1, 4, 0, 0},
        {"received count above the buffer", kQXEmuFaultReceived, 40, 33, kQXMotionBadValue, 0},
        {"received count 0x7FFFFFFF", kQXEmuFaultReceived, 0x7FFFFFFF, 2, kQXMotionBadValue, 0},
        {"received count 2: no echo to check", kQXEmuFaultReceived, 2, 2, kQXMotionBadValue, 0},
        {"received count 0", kQXEmuFaultReceived, 0, 0, kQXMotionBadValue, 0},
        {"received count cuts the data", kQXEmuFaultReceived, 5, 6, 0, 2},
        {"a full reply", kQXEmuFaultNone, 0, 33, 0, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> data(c.dataWords);
        for (uint32_t i = 0; i < c.dataWords; i++)
            data[i] = uint16_t(0xA000 + i);
        mEmu.setReply(kBoard, 485, data.data(), c.dataWords);
        mEmu.injectFault(c.fault, c.value, 1);
        Packet().Begin(0, 485);
        Packet().SendAndRead();
        // A false claim alone is no error; it only limits what can be read. Only a received count
        // outside 3 to 36 fails the exchange.
        ASSERT_EQ(MotionStatus().Take(), c.status);
        int reads = 0;
        // Forty is more than the 33 data words a reply can hold, so a correct run ends on a
        // refused read and not on the loop bound.
        for (int i = 0; i < 40; i++) {
            uInt16 w = 0;
            Packet().Read16(&w);
            if (MotionStatus().Take() != 0) break;
            // The words rise from 0xA000, so one taken from outside the data, or out of order,
            // does not match.
            EXPECT_EQ(w, 0xA000 + i);
            reads++;
        }
        EXPECT_EQ(reads, c.reads);
    }
}

// Seeded, bounded: replies of every length with lying counts. Whatever the
// reply says, the words read are the reply's own.
TEST_F(MotionPacketTest, RandomHostileRepliesAreReadOnlyAsFarAsReceived) {
    // The fixed seed makes every run the same, so the round number in a failure message is enough
    // to find the case again.
    std::mt19937 rng(75);
    for (int round = 0; round < 500; round++) {
        // 0 to 33 data words, from an empty reply to a full one.
        uint32_t dataWords = rng() % 34;
        std::vector<uint16_t> data(dataWords);
        for (uint32_t i = 0; i < dataWords; i++)
            data[i] = uint16_t(0xB000 + i);
        mEmu.setReply(kBoard, 485, data.data(), dataWords);
        const int32_t fault = (rng() % 2) ? kQXEmuFaultClaim : kQXEmuFaultReceived;
        // Claims cover every value of the length byte. Received counts run from 0 to 47, which
        // falls on both sides of the accepted range of 3 to 36.
        const int32_t value = int32_t(rng() % (fault == kQXEmuFaultClaim ? 256 : 48));
        mEmu.injectFault(fault, value, 1);
        Packet().Begin(0, 485);
        Packet().SendAndRead();
        const int32 status = MotionStatus().Take();
        const uint32_t sent = 3 + dataWords;
        // Only one of the two counts lies in a round; the other stays true to what was sent.
        const uint32_t received = fault == kQXEmuFaultReceived ? uint32_t(value) : sent;
        if (received < 3 || received > 36) {
            EXPECT_EQ(status, kQXMotionBadValue) << round;
            continue;
        }
        ASSERT_EQ(status, 0) << round;
        const int32_t claimed = fault == kQXEmuFaultClaim ? value - 2 : int32_t(dataWords);
        // The smallest of the three counts wins, and never less than zero. With 10 words sent, a
        // length byte of 5 claims 3 and gives 3; a received count of 7 gives 4; a received count
        // of 30 would allow 27 but still gives 10. A length byte of 0 claims -2 and gives none.
        const int32_t readable = std::max(0, std::min({claimed, int32_t(received) - 3, int32_t(dataWords)}));
        int reads = 0;
        for (int i = 0; i < 40; i++) {
            uInt16 w = 0;
            Packet().Read16(&w);
            if (MotionStatus().Take() != 0) break;
            EXPECT_EQ(w, 0xB000 + i) << round;
            reads++;
        }
        EXPECT_EQ(reads, readable) << round;
    }
}

TEST_F(MotionPacketTest, PacketsWithoutALinkAreNotSent) {
    // Made on its own and not through an attached CResourceCommands, so it has no link. Resource
    // and command are valid, which leaves the missing link as the reason for the status.
    CMotionPacket loose;
    loose.Begin(1, 433);
    loose.Send();
    EXPECT_EQ(MotionStatus().Take(), kQXMotionNoBoard);
    loose.Begin(1, 433);
    loose.SendAndReadLong();
    EXPECT_EQ(MotionStatus().Take(), kQXMotionNoBoard);
    EXPECT_EQ(mEmu.logCount(), 0u);
}

TEST_F(MotionPacketTest, SendAndReadLongUsesTheLongExchange) {
    Packet().Begin(0, 423);
    Packet().Add16(0x8103);
    Packet().SendAndReadLong();
    EXPECT_EQ(MotionStatus().Take(), 0);
    QXEmuLogRecord rec = LastPacket();
    // The log tells the kinds of exchange apart by mOp, and 2 is the long one. The count of 4 is
    // the header, the command, one data word and the terminator.
    EXPECT_EQ(rec.mOp, 2);
    EXPECT_EQ(rec.mCount, 4u);
}

} // namespace
