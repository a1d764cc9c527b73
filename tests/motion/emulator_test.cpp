// The board emulator and the configuration store as the motion library
// reaches them: through its packets, its link and its bound imports. These
// are the board behaviours the configuration, move and calibration command
// objects are tested against.

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "motion/boardcommands.h"
#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"
#include "tests/motion/motion_fixture.h"

namespace {

using qxtest::MotionTest;

constexpr uint32_t kBoard = 3;

class MotionEmulatorTest : public MotionTest {
protected:
    void SetUp() override {
        MotionTest::SetUp();
        if (HasFatalFailure()) return;
        mEmu.addBoard(kBoard, 35);
        mCommands.emplace();
        mCommands->Attach(kBoard);
        ASSERT_EQ(MotionStatus().Take(), 0);
    }
    void TearDown() override {
        mCommands.reset();
        MotionTest::TearDown();
    }
    CMotionPacket& Packet() { return mCommands->Packet(); }
    // Begin, the data words, SendAndRead; the status taken.
    int32 Exchange(int32 resource, int32 command, std::initializer_list<int32> data) {
        Packet().Begin(resource, command);
        for (int32 w : data)
            Packet().Add16(w);
        Packet().SendAndRead();
        return MotionStatus().Take();
    }
    int32 Send(int32 resource, int32 command, std::initializer_list<int32> data) {
        Packet().Begin(resource, command);
        for (int32 w : data)
            Packet().Add16(w);
        Packet().Send();
        return MotionStatus().Take();
    }
    uInt32 Read32() {
        uInt32 v = 0;
        Packet().Read32(&v);
        EXPECT_EQ(MotionStatus().Take(), 0);
        return v;
    }

    std::optional<CResourceCommands> mCommands;
};

TEST_F(MotionEmulatorTest, MalformedPacketsAreRefusedByTheBoard) {
    IMotionBoardLink* link = mCommands->Link();
    struct Case {
        const char* name;
        std::vector<uInt16> words;
        int32 result;
    } cases[] = {
        {"well formed", {0x0401, 493, 1, 0xFF0A}, 0},
        {"header length differs from the count", {0x0501, 493, 1, 0xFF0A}, -70002},
        {"no terminator", {0x0401, 493, 1, 0xFF0B}, -70002},
        {"a fixed command of the wrong length", {0x0501, 493, 1, 2, 0xFF0A}, -70002},
        {"shorter than the fixed words", {0x0201, 493}, -70002},
        {"a variable command of any length", {0x0600, 486, 2, 'a', 'b', 0xFF0A}, 0},
        {"an axis the board lacks", {0x0405, 493, 1, 0xFF0A}, -70003},
        {"coordinate space 0", {0x0410, 493, 1, 0xFF0A}, -70003},
    };
    for (Case& c : cases)
        EXPECT_EQ(link->SendPacket(c.words.data(), uInt32(c.words.size())), c.result) << c.name;
    // A refused resource in an exchange comes back as the board's status.
    EXPECT_EQ(Exchange(0x59, 480, {}), kQXEmuStatusBadResource);
}

TEST_F(MotionEmulatorTest, ParametersReadBackAsWritten) {
    // Type 5 (two words) and type 8 (one) on axis 2, section 1.
    ASSERT_EQ(Send(2, 432, {5, 1, 0xFFFF, 0xFFFE}), 0);
    ASSERT_EQ(Send(2, 432, {8, 1, 128}), 0);
    uint16_t stored[4] = {};
    EXPECT_EQ(mEmu.getParam(kBoard, 2, 1, 5, stored), 2);
    EXPECT_EQ(stored[0], 0xFFFF);
    ASSERT_EQ(Exchange(2, 433, {5, 1}), 0);
    EXPECT_EQ(Read32(), 0xFFFFFFFEu);
    ASSERT_EQ(Exchange(2, 433, {8, 1}), 0);
    uInt16 w = 0;
    Packet().Read16(&w);
    EXPECT_EQ(w, 128);
    // Another section holds nothing yet.
    ASSERT_EQ(Exchange(2, 433, {8, 2}), 0);
    Packet().Read16(&w);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(MotionStatus().Take(), 0);
}

TEST_F(MotionEmulatorTest, CalibrationAreasFreeTextAndTemperature) {
    // A password text in record 1: the characters, then the closing 0.
    ASSERT_EQ(Send(0, 419, {0x8004, 0, 'a', 'b', 'c', 0}), 0);
    ASSERT_EQ(Exchange(0, 420, {0x8004, 0}), 0);
    std::vector<uInt16> text;
    uInt16 n = 0;
    Packet().Read16(&n);
    for (uInt16 i = 0; i < n; i++) {
        uInt16 c = 0;
        Packet().Read16(&c);
        text.push_back(c);
    }
    EXPECT_EQ(text, (std::vector<uInt16>{'a', 'b', 'c'}));
    // Record 0 is apart.
    ASSERT_EQ(Exchange(0, 420, {0x4004, 0}), 0);
    Packet().Read16(&n);
    EXPECT_EQ(n, 0);
    // Free text in two chunks, read back in chunks that say when more follow.
    std::vector<int32> chunk{0x0120};
    for (int i = 0; i < 32; i++)
        chunk.push_back('A' + i % 26);
    Packet().Begin(0, 486);
    for (int32 w : chunk)
        Packet().Add16(w);
    Packet().Send();
    ASSERT_EQ(Send(0, 486, {1, 'z'}), 0);
    uInt32 total = 0;
    for (int chunks = 0; chunks < 4; chunks++) {
        ASSERT_EQ(Exchange(0, 485, {}), 0);
        uInt16 head = 0;
        Packet().Read16(&head);
        total += head & 0xFF;
        if (!(head & 0x100)) break;
    }
    EXPECT_EQ(total, 33u);
    ASSERT_EQ(Exchange(0, 484, {}), 0);
    float64 t = 0;
    Packet().Read64(&t);
    EXPECT_EQ(t, 31.5);
    // An empty temperature entry records the board's temperature.
    ASSERT_EQ(Send(0, 419, {0x8040, 0, 0}), 0);
    ASSERT_EQ(Exchange(0, 420, {0x8040, 0}), 0);
    Packet().Read16(&n);
    EXPECT_EQ(n, 4);
    t = 0;
    Packet().Read64(&t);
    EXPECT_EQ(t, 31.5);
    EXPECT_EQ(MotionStatus().Take(), 0);
}

// The busy bit set by the start of a calibration run clears as the virtual
// clock advances: the library's Sleep moves it at once.
TEST_F(MotionEmulatorTest, BusyBitClearsOnTheVirtualClock) {
    const QXMotionOutside& o = QXMotionImports();
    ASSERT_NE(o.mSleep, nullptr);
    ASSERT_NE(o.mTimeGetTime, nullptr);
    ASSERT_EQ(Send(0, 258, {}), 0);
    uInt16 csr = 0;
    int polls = 0;
    for (; polls < 100; polls++) {
        ASSERT_EQ(mCommands->Link()->ReadCSR(&csr), 0);
        if (!(csr & kQXEmuCsrBusy)) break;
        o.mSleep(100);
    }
    EXPECT_EQ(polls, 15);
    EXPECT_EQ(o.mTimeGetTime(), 1500u);
    // The local time follows the clock.
    ASSERT_NE(o.mGetLocalTime, nullptr);
    QXMotionLocalTime now{};
    o.mGetLocalTime(&now);
    EXPECT_EQ(now.mYear, 2026);
    EXPECT_EQ(now.mMonth, 3);
    EXPECT_EQ(now.mSecond, 1);
    EXPECT_EQ(now.mMilliseconds, 500);
}

// The analog model: successive approximations of trims, measuring through
// the board's own ADC as a calibration does, find the trims the board's
// channels are exact at.
TEST_F(MotionEmulatorTest, TrimSearchesConvergeToTheBoardsTrims) {
    const int32 adc1 = kQXResourceAdc + 1, dac1 = kQXResourceDac + 1;
    ASSERT_EQ(Send(adc1, 401, {3}), 0); // range 3: +-10 V, 3276.8 counts per volt
    auto measure = [&](int32 resource, int32 index, int32 trim) {
        EXPECT_EQ(Send(resource, 421, {index, trim}), 0);
        EXPECT_EQ(Exchange(adc1, 480, {}), 0);
        return int32(Read32());
    };
    struct Case {
        const char* name;
        int32 source;   // 3 reference, 2 ground, 1 the DAC looped back
        int32 resource; // whose trim is searched
        int32 index;    // trim index
        int32 bits;     // trim bits
        int32 target;   // counts
        bool downward;  // the reading falls as the trim grows
    } cases[] = {
        {"ADC span", 3, adc1, 0x8003, 10, 16384, false},
        {"ADC zero", 2, adc1, 3, 10, 0, false},
        {"DAC zero", 1, dac1, 0, 8, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(adc1, 487, {c.source}), 0);
        ASSERT_EQ(Send(dac1, 61, {0}), 0);
        int32 trial = 0;
        for (int32 bit = 1 << (c.bits - 1); bit > 0; bit >>= 1) {
            trial |= bit;
            int32 m = measure(c.resource, c.index, trial);
            if (c.downward ? m < c.target : m > c.target) trial &= ~bit;
        }
        EXPECT_EQ(trial, mEmu.trueTrim(uint32_t(c.resource), uint32_t(c.index)));
        EXPECT_EQ(measure(c.resource, c.index, trial), c.target);
    }
    // A zero trim off by 3 shifts the grounded reading by 12 counts.
    ASSERT_EQ(Send(adc1, 487, {2}), 0);
    EXPECT_EQ(measure(adc1, 3, mEmu.trueTrim(uint32_t(adc1), 3) + 3), 12);
}

TEST_F(MotionEmulatorTest, MoveStatusSpaceAxesAndVariables) {
    // A move status that becomes nonzero on the third read.
    mEmu.setMoveStatus(kBoard, 2, 1, 0x0004, 2);
    std::vector<uInt16> reads;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(Exchange(2, 446, {1}), 0);
        uInt16 w = 0xFFFF;
        Packet().Read16(&w);
        reads.push_back(w);
    }
    EXPECT_EQ(reads, (std::vector<uInt16>{0, 0, 4, 4}));
    // The axes of coordinate space 1.
    ASSERT_EQ(Send(0x11, 447, {3, 1, 2}), 0);
    ASSERT_EQ(Exchange(0x11, 448, {}), 0);
    std::vector<uInt16> axes(4);
    for (uInt16& a : axes)
        Packet().Read16(&a);
    EXPECT_EQ(axes, (std::vector<uInt16>{3, 3, 1, 2}));
    // A reading into variable 7 instead of the reply; the input on channel 2.
    mEmu.setInput(kBoard, 2, 1.0);
    Packet().SetVariable(7);
    ASSERT_EQ(Exchange(kQXResourceAdc + 2, 480, {}), 0);
    EXPECT_EQ(Packet().ReplyLeft(), 0);
    EXPECT_EQ(mEmu.getVariable(kBoard, 7), 13107); // range 0: 0 to 5 V
    Packet().SetVariable(kQXMotionNoVariable);
    EXPECT_EQ(MotionStatus().Take(), 0);
}

// An axis keeps the target loaded into it; a start moves it there and its
// position reads back; each axis on its own.
TEST_F(MotionEmulatorTest, AnAxisArrivesAtItsTargetOnStart) {
    auto position = [&](int32 axis) {
        EXPECT_EQ(Exchange(axis, 453, {}), 0);
        float64 v = -1;
        Packet().Read64(&v);
        EXPECT_EQ(MotionStatus().Take(), 0);
        return v;
    };
    auto load = [&](int32 axis, float64 target) {
        Packet().Begin(axis, 467);
        Packet().Add64(target);
        Packet().Send();
        return MotionStatus().Take();
    };
    const struct {
        int32 axis;
        float64 target;
    } moves[] = {{1, 12.5}, {3, -250.75}, {1, 0.125}};
    EXPECT_EQ(position(1), 0.0);
    for (const auto& m : moves) {
        SCOPED_TRACE(m.axis);
        ASSERT_EQ(load(m.axis, m.target), 0);
        EXPECT_NE(position(m.axis), m.target); // loaded, not yet moved
        ASSERT_EQ(Send(m.axis, 471, {0, 0, 0}), 0);
        EXPECT_EQ(position(m.axis), m.target);
    }
    EXPECT_EQ(position(3), -250.75);
    EXPECT_EQ(position(2), 0.0);
}

TEST_F(MotionEmulatorTest, TheStoreAnswersThroughTheBoundOrdinals) {
    const QXMotionOutside& o = QXMotionImports();
    ASSERT_NE(o.mIntAttribute, nullptr);
    ASSERT_NE(o.mRealAttribute, nullptr);
    mEmu.storeSetInt(kBoard, 0, 184, 1);
    mEmu.storeSetReal(kBoard, 2, 80, 0.25);
    uInt32 v = 0;
    float64 d = 0;
    EXPECT_EQ(o.mIntAttribute(kBoard, 0, 184, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(o.mRealAttribute(kBoard, 2, 80, &d), 0);
    EXPECT_EQ(d, 0.25);
    EXPECT_NE(o.mIntAttribute(kBoard, 1, 184, &v), 0); // never set
}

} // namespace
