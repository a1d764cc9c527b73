// The calibration of boards of types 34 and 35 against the emulator's
// analog model: self-calibration, the calibration storage, password, free
// text and the external calibration, reached through the parts the
// library's factory hands out (and the exports, where callers reach them).
// The model's channels are exact at trims the emulator knows, so a
// calibration must find them; time is the emulator's virtual clock.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "motion/calibrationcommands.h"
#include "motion/calibrationstore.h"
#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/motionstatus.h"
#include "tests/motion/motion_fixture.h"

namespace {

constexpr uint32_t kBoard = 4;
constexpr uint32_t kAdc1 = 0x51;
constexpr uint32_t kDac1 = 0x31;
constexpr uint32_t kDac2 = 0x32;
// Counts per volt of the emulator's ADC ranges.
constexpr double kCountsPerVolt[4] = {13107.0, 6553.6, 6553.5, 3276.8};

std::vector<uint16_t> DoubleWords(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return {uint16_t(bits >> 48), uint16_t(bits >> 32), uint16_t(bits >> 16), uint16_t(bits)};
}

double WordsDouble(const uint16_t* w) {
    uint64_t bits = 0;
    for (int i = 0; i < 4; i++)
        bits = bits << 16 | w[i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

std::vector<uint16_t> DataOf(const std::vector<uint16_t>& words) {
    if (words.size() < 3) return {};
    return std::vector<uint16_t>(words.begin() + 2, words.end() - 1);
}

class CalibrationTest : public qxtest::MotionLibraryTest {
protected:
    void SetUp() override {
        MotionLibraryTest::SetUp();
        if (HasFatalFailure()) return;
        Find(&mSetArea, "QXEmuSetArea");
        Find(&mGetArea, "QXEmuGetArea");
        Find(&mCommits, "QXEmuCommits");
        Find(&mGetTrim, "QXEmuGetTrim");
        Find(&mSetTextChunk, "QXEmuSetTextChunk");
        mEmu.addBoard(kBoard, 34);
        auto create = Get<int32(QX_STDCALL*)(IMotionFactory**)>("kqmcCreateInstance");
        ASSERT_EQ(create(&mFactory), 0);
        ASSERT_EQ(mFactory->SetBoard(kBoard), 0);
    }
    void TearDown() override {
        for (IUnknown* p : mMade)
            p->Release();
        if (mFactory) mFactory->Release();
        MotionLibraryTest::TearDown();
    }
    template <class Fn> void Find(Fn* slot, const char* name) {
        *slot = reinterpret_cast<Fn>(GetProcAddress(mEmuLib, name));
        ASSERT_NE(*slot, nullptr) << name;
    }
    template <class I> I* Make(const QXGuid& id) {
        void* out = nullptr;
        EXPECT_EQ(mFactory->SetBoard(kBoard), 0);
        EXPECT_EQ(mFactory->CreateInstance(nullptr, id, &out), 0);
        if (out) mMade.push_back(static_cast<IUnknown*>(out));
        return static_cast<I*>(out);
    }

    // What a board leaves the factory with: stored trims in record 0 away
    // from the exact ones, and the reference value of each range (what
    // the exact ADC reads from its 5 V reference, as the model computes it).
    void SeedRecord0() {
        for (uint16_t r = 0; r < 4; r++) {
            const uint16_t stored = 300;
            mSetArea(kBoard, kAdc1, 0x4001, r, &stored, 1);
            mSetArea(kBoard, kAdc1, 0x4001, r | 0x8000, &stored, 1);
            std::vector<uint16_t> ref = DoubleWords(double(int32_t(5.0 * kCountsPerVolt[r] * 1.0 + 4.0 * 0.0)));
            mSetArea(kBoard, kAdc1, 0x4080, r, ref.data(), 4);
        }
        for (uint32_t dac : {kDac1, kDac2})
            for (uint16_t index : {uint16_t(0), uint16_t(0x8000)}) {
                const uint16_t stored = 200;
                mSetArea(kBoard, dac, 0x4001, index, &stored, 1);
            }
    }
    void SeedPassword(uint32_t area, const char* text) {
        std::vector<uint16_t> w;
        for (const char* p = text; *p; p++)
            w.push_back(uint8_t(*p));
        mSetArea(kBoard, 0, area, 0, w.data(), uint32_t(w.size()));
    }
    // Record 1's trim for a channel and index, or -1.
    int32_t Record1Trim(uint32_t resource, uint32_t index) {
        uint16_t w[4] = {};
        if (mGetArea(kBoard, resource, 0x8001, index, w, 4) < 1) return -1;
        return w[0];
    }
    std::vector<uint16_t> Commits() {
        std::vector<uint16_t> codes(64);
        int32_t n = mCommits(kBoard, codes.data(), uint32_t(codes.size()));
        codes.resize(n < 0 ? 0 : size_t(n) < codes.size() ? size_t(n) : codes.size());
        return codes;
    }
    // The trims command 421 loaded into a channel's trim, in order.
    std::vector<uint16_t> TrimLoads(uint32_t resource, uint16_t index) {
        std::vector<uint16_t> loads;
        for (uint32_t i = 0; i < mEmu.logCount(); i++) {
            std::vector<uint16_t> w = Words(i);
            if (w.size() == 5 && w[1] == 421 && (w[0] & 0xFF) == resource && w[2] == index) loads.push_back(w[3]);
        }
        return loads;
    }

    QXEmuSetAreaFn mSetArea = nullptr;
    QXEmuGetAreaFn mGetArea = nullptr;
    QXEmuCommitsFn mCommits = nullptr;
    QXEmuGetTrimFn mGetTrim = nullptr;
    QXEmuSetTextChunkFn mSetTextChunk = nullptr;
    IMotionFactory* mFactory = nullptr;
    std::vector<IUnknown*> mMade;
};

// A whole self-calibration (ADCs and DACs) through the export: every trim
// the model has is found by a search of one trial per bit from the top
// bit, written to record 1 and loaded, and record 1 is stamped.
TEST_F(CalibrationTest, SelfCalibrateFindsTheBoardsTrimsWritesRecord1AndStampsIt) {
    SeedRecord0();
    IMotionObject* id = Open(kBoard);
    ASSERT_EQ(Call("kqmcSelfCalibrate", {W(id), 0}), 0);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);

    // ADC 1, every range: the span trims and the zero trims of the bipolar
    // ranges are the exact ones; on the unipolar ranges (0, 2) a reading
    // of 0 says only "at or below zero", so the zero trim ends one step
    // up, where the channel first reads above zero.
    for (uint16_t r = 0; r < 4; r++) {
        SCOPED_TRACE(testing::Message() << "range " << r);
        int32_t span = mEmu.trueTrim(kAdc1, r | 0x8000), zero = mEmu.trueTrim(kAdc1, r);
        EXPECT_EQ(mGetTrim(kBoard, kAdc1, r | 0x8000), span);
        EXPECT_EQ(Record1Trim(kAdc1, r | 0x8000), span);
        int32_t zeroFound = (r & 1) ? zero : zero + 1;
        EXPECT_EQ(mGetTrim(kBoard, kAdc1, r), zeroFound);
        EXPECT_EQ(Record1Trim(kAdc1, r), zeroFound);
        // Stored trim, both ends, ten trials from 512, the best.
        std::vector<uint16_t> loads = TrimLoads(kAdc1, uint16_t(r | 0x8000));
        ASSERT_EQ(loads.size(), 14u);
        EXPECT_EQ(loads[0], 300);
        EXPECT_EQ(loads[1], 0);
        EXPECT_EQ(loads[2], 1023);
        EXPECT_EQ(loads[3], 512);
        EXPECT_EQ(loads[13], span);
    }
    // DAC 1: span exact; the zero of each DAC never settles on a reading
    // of exactly 0 either, so it ends one step beside the exact trim.
    EXPECT_EQ(Record1Trim(kDac1, 0x8000), mEmu.trueTrim(kDac1, 0x8000));
    EXPECT_EQ(std::abs(Record1Trim(kDac1, 0) - mEmu.trueTrim(kDac1, 0)), 1);
    EXPECT_EQ(std::abs(Record1Trim(kDac2, 0) - mEmu.trueTrim(kDac2, 0)), 1);
    EXPECT_EQ(Record1Trim(kDac2, 0x8000), -1); // span mask 85: not DAC 2
    std::vector<uint16_t> dacSpanLoads = TrimLoads(kDac1, 0x8000);
    ASSERT_EQ(dacSpanLoads.size(), 12u); // stored, ends, eight trials, best
    EXPECT_EQ(dacSpanLoads[3], 128);

    // Record 1 stamped: the board's temperature and the host's local time.
    EXPECT_EQ(Commits(), (std::vector<uint16_t>{0x4487, 0x8406, 0x8103}));
    void* part = nullptr;
    ASSERT_EQ(id->GetSubObject(kQXPartCalibration, &part), 0);
    auto* calibration = static_cast<ICalibrationPart*>(part);
    uInt32 date[5] = {};
    ASSERT_EQ(calibration->GetCalibrationDateAndTime(1, &date[0], &date[1], &date[2], &date[3], &date[4]), 0);
    EXPECT_EQ(date[0], 2026u);
    EXPECT_EQ(date[1], 3u);
    EXPECT_EQ(date[2], 14u);
    // A part made afresh reads the same stamp.
    uInt32 again[5] = {};
    ICalibrationPart* fresh = Make<ICalibrationPart>(kQXIdCalibration);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->GetCalibrationDateAndTime(1, &again[0], &again[1], &again[2], &again[3], &again[4]), 0);
    EXPECT_EQ(std::vector<uInt32>(again, again + 5), std::vector<uInt32>(date, date + 5));
    int32 temperature = 0;
    ASSERT_EQ(calibration->GetCalibrationTemperature(1, &temperature), 0);
    float t;
    std::memcpy(&t, &temperature, 4);
    EXPECT_EQ(t, 31.5f);
    uInt32 status = 99;
    EXPECT_EQ(Call("kqmcReadCalibrationStatus", {W(id), uint32_t(uintptr_t(&status))}), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Close(id), 0);
}

// Failures of a self-calibration: the run is ended (throttle 1) and the
// failure, not the end's result, is reported; record 1 keeps nothing of
// the failed search.
TEST_F(CalibrationTest, SelfCalibrateFailuresEndTheRunAndReportTheFailure) {
    ICalibrationPart* calibration = Make<ICalibrationPart>(kQXIdCalibration);
    ASSERT_NE(calibration, nullptr);

    // A target above both ends of the range-0 span trim.
    SeedRecord0();
    std::vector<uint16_t> far = DoubleWords(1e6);
    mSetArea(kBoard, kAdc1, 0x4080, 0, far.data(), 4);
    EXPECT_EQ(calibration->SelfCalibrate(1), kQXMotionOutOfRange);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
    EXPECT_EQ(Record1Trim(kAdc1, 0x8000), -1);
    EXPECT_NE(Record1Trim(kAdc1, 0), -1); // its zero came first
    uInt32 status = 0;
    ASSERT_EQ(calibration->ReadCalibrationStatus(&status), 0);
    EXPECT_EQ(status, 5u);                                         // 1 + range 0 + 4 x span pass
    EXPECT_EQ(Commits(), (std::vector<uint16_t>{0x4487, 0x8406})); // no stamp

    // A stored trim missing from record 0: the count differs.
    mEmu.reset();
    mEmu.addBoard(kBoard, 34);
    EXPECT_EQ(calibration->SelfCalibrate(2), kQXMotionCountMismatch);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
    ASSERT_EQ(calibration->ReadCalibrationStatus(&status), 0);
    EXPECT_EQ(status, 1u); // DAC 1, zero pass

    // The board refusing the run's first command.
    mEmu.injectFault(kQXEmuFaultResult, 3, 1);
    EXPECT_EQ(calibration->SelfCalibrate(0), -70003);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
}

// A board that stays busy: 100 status reads, a wait of 1 s and 100 of
// 100 ms on the virtual clock, then -70072 and the run ended.
TEST_F(CalibrationTest, BeginCalibrationOnABusyBoardGivesUpAfter100Polls) {
    ICalibrationPart* calibration = Make<ICalibrationPart>(kQXIdCalibration);
    ASSERT_NE(calibration, nullptr);
    mEmu.setReply(kBoard, 258, nullptr, 0); // the board takes the command, stays busy
    mEmu.setBusy(kBoard, 60000);
    mEmu.setClock(0);
    int32_t before = mEmu.counter(kQXEmuCsrReads);
    EXPECT_EQ(calibration->SelfCalibrate(0), kQXMotionBoardStillBusy);
    EXPECT_EQ(mEmu.counter(kQXEmuCsrReads) - before, 100);
    EXPECT_EQ(mEmu.timeGetTime(), 11000u);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
    EXPECT_TRUE(Commits().empty());

    // A board that is ready after 1.5 s: five polls after the first wait.
    mEmu.reset();
    mEmu.addBoard(kBoard, 34);
    mEmu.setClock(0);
    ICalibrationStorePart* store = Make<ICalibrationStorePart>(kQXIdCalibrationStore);
    ASSERT_NE(store, nullptr);
    before = mEmu.counter(kQXEmuCsrReads);
    mEmu.logClear();
    ASSERT_EQ(store->BeginCalibration(), 0);
    EXPECT_EQ(mEmu.counter(kQXEmuCsrReads) - before, 6);
    EXPECT_EQ(mEmu.throttle(kBoard), 0);
    // 258, 321, 436, 281 per axis (4), 61 per DAC (2), two commits.
    std::vector<uint16_t> commands;
    for (uint32_t i = 0; i < mEmu.logCount(); i++)
        commands.push_back(Words(i)[1]);
    EXPECT_EQ(commands, (std::vector<uint16_t>{258, 321, 436, 281, 281, 281, 281, 61, 61, 423, 423}));
    EXPECT_EQ(Commits(), (std::vector<uint16_t>{0x4487, 0x8406}));
    ASSERT_EQ(store->EndCalibration(), 0);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
}

// The free text: chunks of 32 characters out, chunks of any size back,
// copied only within the caller's capacity.
TEST_F(CalibrationTest, FreeTextTravelsInChunksAndIsCopiedWithinTheCapacity) {
    ICalibrationPart* calibration = Make<ICalibrationPart>(kQXIdCalibration);
    ASSERT_NE(calibration, nullptr);
    const std::string text(255, 'q');
    const auto* bytes = reinterpret_cast<const uInt8*>(text.data());
    const struct {
        uint32_t mLength;
        int32 mResult;
        std::vector<std::vector<uint16_t>> mHeads; // first data word and count of each packet
    } rows[] = {
        {0, 0, {{0, 1}}},
        {32, 0, {{32, 33}}},
        {33, 0, {{0x0120, 33}, {1, 2}}},
        {255,
         0,
         {{0x0120, 33}, {0x0120, 33}, {0x0120, 33}, {0x0120, 33}, {0x0120, 33}, {0x0120, 33}, {0x0120, 33}, {31, 32}}},
        {256, kQXMotionTextTooLong, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "length " << r.mLength);
        mEmu.logClear();
        std::string longer(r.mLength, 'q');
        EXPECT_EQ(calibration->SetMiscellaneousInfo(reinterpret_cast<const uInt8*>(longer.data()), r.mLength),
                  r.mResult);
        ASSERT_EQ(mEmu.logCount(), r.mHeads.size());
        for (size_t i = 0; i < r.mHeads.size(); i++) {
            std::vector<uint16_t> data = DataOf(Words(uint32_t(i)));
            ASSERT_EQ(data.size(), r.mHeads[i][1]);
            EXPECT_EQ(data[0], r.mHeads[i][0]);
        }
    }
    // Back again: 255 characters in chunks of 30.
    ASSERT_EQ(calibration->SetMiscellaneousInfo(bytes, 255), 0);
    std::vector<uInt8> buffer(300, 0xEE);
    uInt32 length = 300;
    ASSERT_EQ(calibration->GetMiscellaneousInfo(buffer.data(), &length), 0);
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), text);

    // Capacity 10, the board sending 8 then 5: the first 8 copied and
    // closed, the second chunk skipped, the length needed returned.
    const uInt8 thirteen[] = "abcdefghijklm";
    ASSERT_EQ(calibration->SetMiscellaneousInfo(thirteen, 13), 0);
    mSetTextChunk(kBoard, 8);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    length = 10;
    ASSERT_EQ(calibration->GetMiscellaneousInfo(buffer.data(), &length), 0);
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "abcdefgh");
    EXPECT_EQ(buffer[9], 0xEE);
    // Capacity 0: nothing is written at all.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    length = 0;
    ASSERT_EQ(calibration->GetMiscellaneousInfo(buffer.data(), &length), 0);
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(buffer[0], 0xEE);
}

// Replies a board should never send: the library stops, reads only the
// words there and writes nothing past the room it was given.
TEST_F(CalibrationTest, HostileRepliesAreBoundedByWhatArrivedAndTheCallersRoom) {
    ICalibrationPart* calibration = Make<ICalibrationPart>(kQXIdCalibration);
    ICalibrationStorePart* store = Make<ICalibrationStorePart>(kQXIdCalibrationStore);
    ASSERT_NE(calibration, nullptr);
    ASSERT_NE(store, nullptr);
    std::vector<uInt8> buffer(64, 0xEE);

    // More chunks forever: refused after a text's worth of replies.
    const uint16_t endless[] = {0x01FF, 'x'};
    mEmu.setReply(kBoard, 485, endless, 2);
    mEmu.logClear();
    uInt32 length = 16;
    EXPECT_EQ(calibration->GetMiscellaneousInfo(buffer.data(), &length), kQXMotionBadValue);
    EXPECT_EQ(mEmu.logCount(), kQXMaxTextChunks);
    EXPECT_EQ(buffer[16], 0xEE);

    // A count above the characters present: only those present are taken.
    const uint16_t shortChunk[] = {0x0020, 'a', 'b'};
    mEmu.setReply(kBoard, 485, shortChunk, 3);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    length = 64;
    ASSERT_EQ(calibration->GetMiscellaneousInfo(buffer.data(), &length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "ab");
    EXPECT_EQ(buffer[3], 0xEE);

    // An area entry longer than the room: -70034 with any count, nothing
    // written.
    std::vector<uint16_t> twenty(21, 7);
    twenty[0] = 20;
    mEmu.setReply(kBoard, 420, twenty.data(), uint32_t(twenty.size()));
    const struct {
        uint32_t mArea;
        uint32_t mRoom;
        uint32_t mCount;
        int32 mResult;
    } rows[] = {
        {0x4001, 8, kQXAnyCount, kQXMotionCountMismatch},
        {0x4004, 40, kQXAnyCount, kQXMotionCountMismatch}, // 20 characters and the closing 0
        {0x4001, 40, kQXAnyCount, 0},
        {0x4001, 40, 1, kQXMotionCountMismatch},
        {0x4010, 20, 10, kQXMotionCountMismatch},
        {0x4080, 8, 4, kQXMotionCountMismatch},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mArea << std::dec << " room " << r.mRoom);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        uInt32 count = r.mCount;
        EXPECT_EQ(store->ReadArea(r.mArea, 0, buffer.data(), r.mRoom, &count), r.mResult);
        EXPECT_EQ(buffer[r.mRoom], 0xEE);
        if (r.mResult != 0) {
            EXPECT_EQ(buffer[0], 0xEE);
        }
    }
    // The count claims words the reply does not hold.
    const uint16_t claims[] = {12, 1, 2};
    mEmu.setReply(kBoard, 420, claims, 3);
    uInt32 count = kQXAnyCount;
    EXPECT_EQ(store->ReadArea(0x4001, 0, buffer.data(), 64, &count), kQXMotionReplyEmpty);
    // A text from the board as long as a reply can be still compares.
    mEmu.setReply(kBoard, 420, twenty.data(), uint32_t(twenty.size()));
    EXPECT_EQ(calibration->SetCalibrationPassword("abc", 0, "x", 0), kQXMotionBadPassword);
}

// The password: the current one must match record 1's or record 0's; a
// new one of at most 4 characters goes to record 1.
TEST_F(CalibrationTest, PasswordIsCheckedAgainstEitherRecordAndWrittenToRecord1) {
    ICalibrationPart* calibration = Make<ICalibrationPart>(kQXIdCalibration);
    ASSERT_NE(calibration, nullptr);
    const std::string unterminated(600, 'p'); // no 0 within a text's capacity
    const struct {
        const char* mCurrent;
        const char* mNew;
        int32 mResult;
    } rows[] = {
        {"abcd", "new1", 0},
        {"wxyz", "new2", 0}, // record 0's
        {"nope", "new3", kQXMotionBadPassword},
        {"", "new4", kQXMotionBadPassword},
        {"abcd", "five5", kQXMotionBadValue},
        {"abcd", "", 0},
        {unterminated.c_str(), "new5", kQXMotionBadPassword},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mCurrent << " -> " << r.mNew);
        SeedPassword(0x8004, "abcd");
        SeedPassword(0x4004, "wxyz");
        mEmu.logClear();
        EXPECT_EQ(calibration->SetCalibrationPassword(r.mCurrent, 0, r.mNew, 0), r.mResult);
        uint16_t stored[8] = {};
        int32_t n = mGetArea(kBoard, 0, 0x8004, 0, stored, 8);
        std::string expect = r.mResult == 0 ? r.mNew : "abcd";
        ASSERT_EQ(n, int32_t(expect.size() + 1));
        for (size_t i = 0; i < expect.size(); i++)
            EXPECT_EQ(stored[i], uint8_t(expect[i]));
        EXPECT_EQ(stored[expect.size()], 0);
    }
    uint16_t codes[8] = {};
    int32_t n = mCommits(kBoard, codes, 8);
    ASSERT_GE(n, 2);
    EXPECT_EQ(codes[0], 0xC404);
    EXPECT_EQ(codes[1], 0x8104);
    // Records other than 0 and 1.
    int32 t = 0;
    uInt32 a, b, c, d, e;
    EXPECT_EQ(calibration->GetCalibrationTemperature(2, &t), kQXMotionBadValue);
    EXPECT_EQ(calibration->GetCalibrationDateAndTime(2, &a, &b, &c, &d, &e), kQXMotionBadValue);
    // Null pointers never reach the operation.
    EXPECT_EQ(calibration->SetCalibrationPassword(nullptr, 0, "x", 0), kQXMotionNullPointer);
    EXPECT_EQ(calibration->GetMiscellaneousInfo(nullptr, &a), kQXMotionNullPointer);
    // The board temperature; the queries of a type-34 board.
    float64 board = 0;
    ASSERT_EQ(calibration->ReadBoardTemperature(&board), 0);
    EXPECT_EQ(board, 31.5);
    ASSERT_EQ(calibration->IsSelfCalibrationSupported(&a), 0);
    EXPECT_EQ(a, 1u);
    ASSERT_EQ(calibration->GetSuggestedCalibrationInterval(&a), 0);
    EXPECT_EQ(a, 12u);
}

TEST_F(CalibrationTest, ReferenceValuesConvertToCountsByRange) {
    const struct {
        uint32_t mRange;
        double mValue;
        double mCounts;
    } rows[] = {
        {0, 1.0, 13107.0},  {1, -1.0, -6553.6}, {1, 1.0, 6553.4}, {2, 2.0, 13107.0},
        {3, -1.0, -3276.8}, {3, 1.0, 3276.7},   {1, 0.0, 0.0},
    };
    for (const auto& r : rows) {
        double counts = 0;
        EXPECT_TRUE(CExternalCalibrationCommands::ReferenceCounts(r.mRange, r.mValue, &counts));
        EXPECT_DOUBLE_EQ(counts, r.mCounts);
    }
    double counts = 0;
    EXPECT_FALSE(CExternalCalibrationCommands::ReferenceCounts(4, 1.0, &counts));
    EXPECT_EQ(MotionStatus().Take(), kQXMotionBadRange);
}

// An external calibration of range 1: the user applies -1 V and +1 V for
// each step; eleven steps say "not done", the twelfth "done", and the
// span trim found is the exact one.
TEST_F(CalibrationTest, ExternalCalibrationSearchesTheSpanTrimOneStepPerCall) {
    SeedRecord0();
    SeedPassword(0x4004, "pw");
    IMotionObject* id = Open(kBoard);
    void* part = nullptr;
    ASSERT_EQ(id->GetSubObject(kQXPartExternalCalibration, &part), 0);
    auto* external = static_cast<IExternalCalibrationPart*>(part);

    uInt32 done = 7;
    EXPECT_EQ(external->CalibrateOnboardReference(&done), kQXMotionBadPassword); // not started
    EXPECT_EQ(external->SetCalibrationRange(1), kQXMotionBadPassword);
    EXPECT_EQ(external->StartExternalCalibration("wrong", 0), kQXMotionBadPassword);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
    EXPECT_EQ(external->ReadReferenceLow(-1.0), kQXMotionBadPassword);

    // A step before both references were read has nothing to compare: it
    // is refused, writes nothing, and ends the run.
    ASSERT_EQ(external->StartExternalCalibration("pw", 0), 0);
    ASSERT_EQ(external->SetCalibrationRange(1), 0);
    EXPECT_EQ(external->CalibrateOnboardReference(&done), kQXMotionBadValue);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
    EXPECT_EQ(Record1Trim(kAdc1, 0x8001), -1);
    EXPECT_EQ(external->ReadReferenceLow(-1.0), kQXMotionBadPassword);

    ASSERT_EQ(external->StartExternalCalibration("pw", 0), 0);
    EXPECT_EQ(mEmu.throttle(kBoard), 0);
    ASSERT_EQ(external->SetCalibrationRange(1), 0);
    std::vector<uInt32> dones;
    for (int step = 0; step < 20 && (dones.empty() || dones.back() == 0); step++) {
        mEmu.setInput(kBoard, 1, -1.0);
        ASSERT_EQ(external->ReadReferenceLow(-1.0), 0);
        mEmu.setInput(kBoard, 1, 1.0);
        ASSERT_EQ(external->ReadReferenceHigh(1.0), 0);
        ASSERT_EQ(external->CalibrateOnboardReference(&done), 0);
        dones.push_back(done);
    }
    std::vector<uInt32> expect(11, 0);
    expect.push_back(1);
    EXPECT_EQ(dones, expect);
    EXPECT_EQ(Record1Trim(kAdc1, 0x8001), mEmu.trueTrim(kAdc1, 0x8001));
    // The onboard reference measured with the new trim becomes range 1's
    // reference value in record 0.
    uint16_t ref[4] = {};
    ASSERT_EQ(mGetArea(kBoard, kAdc1, 0x4080, 1, ref, 4), 4);
    EXPECT_EQ(WordsDouble(ref), double(int32_t(5.0 * 6553.6)));

    ASSERT_EQ(external->FinishExternalCalibration(), 0);
    EXPECT_EQ(mEmu.throttle(kBoard), 1);
    std::vector<uint16_t> commits = Commits();
    ASSERT_GE(commits.size(), 4u);
    EXPECT_EQ(commits[commits.size() - 3], 0x8201);
    EXPECT_EQ(commits[commits.size() - 2], 0x8103);
    EXPECT_EQ(commits[commits.size() - 1], 0x4183);
    uInt32 status = 9;
    ASSERT_EQ(external->ReadCalibrationStatus(&status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Close(id), 0);
}

// The calibration constants: readings averaged from the selected channel;
// the refusals of each operation.
TEST_F(CalibrationTest, CalibrationConstantsAverageTheSelectedChannel) {
    auto* constants = Make<ICalibrationConstantsPart>(kQXIdCalibrationConstants);
    ASSERT_NE(constants, nullptr);
    float64 v = 5;
    EXPECT_EQ(constants->AverageReading(10, &v), kQXMotionNoResource); // no channel
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(constants->SelectChannel(3), kQXMotionNoResource); // two ADCs
    ASSERT_EQ(constants->SelectChannel(2), 0);
    EXPECT_EQ(constants->AverageReading(0, &v), kQXMotionNoObject);
    EXPECT_EQ(constants->AverageAdcRead(3, &v), kQXMotionUnsupported);
    mEmu.setInput(kBoard, 2, 1.0);
    ASSERT_EQ(constants->SetCalibrationSource(0), 0);
    mEmu.logClear();
    ASSERT_EQ(constants->AverageReading(7, &v), 0);
    EXPECT_EQ(v, 13107.0); // range 0: 0 to 5 V
    EXPECT_EQ(mEmu.logCount(), 7u);
    ASSERT_EQ(constants->SetAllAdcs(1), 0);

    // The parts the calibration needs exist only on types 34 and 35.
    mEmu.addBoard(9, 31);
    ASSERT_EQ(mFactory->SetBoard(9), 0);
    void* out = nullptr;
    EXPECT_EQ(mFactory->CreateInstance(nullptr, kQXIdCalibrationStore, &out), kQXMotionUnsupported);
    EXPECT_EQ(out, nullptr);
}

} // namespace
