// The configuration commands, reached as callers reach them: the exports of
// the loaded library and, for the board parameters, the board-configuration
// part the library's factory hands out. Golden words come from the
// documented encodings; the emulator checks every packet's length.

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "tests/motion/motion_fixture.h"

namespace {

using MotionConfigTest = qxtest::MotionLibraryTest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A double as the four packet words that carry it, most significant first.
std::vector<uint16_t> DoubleWords(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return {uint16_t(bits >> 48), uint16_t(bits >> 32), uint16_t(bits >> 16), uint16_t(bits)};
}

// The data words of a logged packet: after header and command id, before
// the terminator.
std::vector<uint16_t> DataOf(const std::vector<uint16_t>& words) {
    if (words.size() < 3) return {};
    return std::vector<uint16_t>(words.begin() + 2, words.end() - 1);
}

class BoardConfigPart {
public:
    BoardConfigPart(qxtest::MotionLibraryTest& t, uint32_t board) {
        auto create = t.Get<int32(QX_STDCALL*)(IMotionFactory**)>("kqmcCreateInstance");
        EXPECT_EQ(create(&mFactory), 0);
        EXPECT_EQ(mFactory->SetBoard(board), 0);
        void* out = nullptr;
        EXPECT_EQ(mFactory->CreateInstance(nullptr, kQXIdBoardConfig, &out), 0);
        mPart = static_cast<IBoardConfigPart*>(out);
    }
    ~BoardConfigPart() {
        if (mPart) mPart->Release();
        if (mFactory) mFactory->Release();
    }
    IBoardConfigPart* operator->() { return mPart; }

private:
    IMotionFactory* mFactory = nullptr;
    IBoardConfigPart* mPart = nullptr;
};

// Board parameters written (command 432): the value words by type, or the
// error; values that have no integer form are refused before sending.
TEST_F(MotionConfigTest, WriteParameterEncodesByTypeAndRefusesWhatHasNoIntegerForm) {
    mEmu.addBoard(1, 27);
    BoardConfigPart part(*this, 1);
    ASSERT_EQ(part->SelectAxis(1), 0);
    ASSERT_EQ(part->SetSection(3), 0);
    const struct {
        uint32_t mType;
        double mValue;
        int32 mResult;
        std::vector<uint16_t> mWords; // after type and section
    } rows[] = {
        {0, 7.9, 0, {7}},
        {0, -1.0, 0, {0xFFFF}},
        {2, 3.0, 0, {1}},
        {2, 2.0, 0, {0}},
        {2, 4.0, 0, {4}},
        {8, 50.0, 0, {128}},
        {8, 150.5, kQXMotionBadValue, {}},
        {8, kNaN, kQXMotionBadValue, {}},
        {5, -2.0, 0, {0xFFFF, 0xFFFE}},
        {9, 4294967294.0, 0, {0xFFFF, 0xFFFE}},
        {14, 1.0, kQXMotionBadParameterType, {}},
        {0, kNaN, kQXMotionBadValue, {}},
        {0, kInf, kQXMotionBadValue, {}},
        {0, -kInf, kQXMotionBadValue, {}},
        {0, 1e10, kQXMotionBadValue, {}},
        {5, 3e9, kQXMotionBadValue, {}},
        {9, -3e9, kQXMotionBadValue, {}},
        {11, kNaN, kQXMotionBadValue, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.mType << " value " << r.mValue);
        mEmu.logClear();
        EXPECT_EQ(part->WriteParameter(r.mType, r.mValue), r.mResult);
        if (r.mResult != 0) {
            EXPECT_EQ(mEmu.logCount(), 0u);
            continue;
        }
        ASSERT_EQ(mEmu.logCount(), 1u);
        std::vector<uint16_t> data = DataOf(Words(0));
        ASSERT_GE(data.size(), 2 + r.mWords.size());
        EXPECT_EQ(data[0], r.mType);
        EXPECT_EQ(data[1], 3);
        EXPECT_EQ(std::vector<uint16_t>(data.begin() + 2, data.begin() + 2 + long(r.mWords.size())), r.mWords);
    }
    EXPECT_EQ(Pending(), qxtest::kQXMotionNotImpl);
}

TEST_F(MotionConfigTest, ReadParameterDecodesTheBoardsWordsByType) {
    mEmu.addBoard(1, 27);
    BoardConfigPart part(*this, 1);
    ASSERT_EQ(part->SelectAxis(1), 0);
    const struct {
        uint32_t mType;
        std::vector<uint16_t> mReply;
        double mValue;
    } rows[] = {
        {8, {0x0080}, 50.0}, {5, {0xFFFF, 0xFFFE}, -2.0}, {9, {0xFFFF, 0xFFFE}, 4294967294.0}, {2, {3}, 1.0},
        {2, {7}, 7.0},       {0, {0xFFFF}, 65535.0},
    };
    for (const auto& r : rows) {
        mEmu.setReply(1, 433, r.mReply.data(), uint32_t(r.mReply.size()));
        double v = -1;
        EXPECT_EQ(part->ReadParameter(r.mType, &v), 0) << r.mType;
        EXPECT_EQ(v, r.mValue) << r.mType;
    }
    double v = 0;
    uint32_t before = mEmu.logCount();
    EXPECT_EQ(part->ReadParameter(14, &v), kQXMotionBadParameterType);
    EXPECT_EQ(mEmu.logCount(), before + 1); // judged after the exchange
    EXPECT_EQ(part->ReadParameter(0, nullptr), kQXMotionBadArgument);
    EXPECT_EQ(part->SetSection(6), kQXMotionBadArgument);
}

// Commutation parameters (command 489) through the export, axis 1 selected.
TEST_F(MotionConfigTest, LoadCommutationParameterChecksRangesBeforeSending) {
    mEmu.addBoard(1, 27);
    IMotionObject* id = Open(1);
    auto load = Get<int32(QX_STDCALL*)(IMotionObject*, uInt32, float64)>("kqmcLoadCommutationParameter");
    EXPECT_EQ(load(id, 0, 1.0), kQXMotionNoResource);
    ASSERT_EQ(Call("kqmcSetAxis", {W(id), 1}), 0);
    std::vector<uint16_t> quarterThenFour = DoubleWords(4.0);
    for (uint16_t w : DoubleWords(0.25))
        quarterThenFour.push_back(w);
    const struct {
        uint32_t mType;
        double mValue;
        int32 mResult;
        std::vector<uint16_t> mWords; // after the type word
    } rows[] = {
        {0, 2.9, 0, {2}},
        {0, 3.0, kQXMotionBadValue, {}},
        {0, kNaN, kQXMotionBadValue, {}},
        {2, 10000.0, 0, {10000}},
        {2, 1e12, kQXMotionBadValue, {}},
        {2, -kInf, kQXMotionBadValue, {}},
        {3, 1.0, 0, {1}},
        {6, 2.0, kQXMotionBadValue, {}},
        {1, 10.0, 0, DoubleWords(10.0)},
        {1, kNaN, kQXMotionBadValue, {}},
        {4, 90.0, 0, DoubleWords(0.25)},
        {4, 360.0, kQXMotionBadValue, {}},
        {4, kInf, kQXMotionBadValue, {}},
        {5, 4.0, 0, quarterThenFour},
        {8, 1.0, kQXMotionBadParameterType, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.mType << " value " << r.mValue);
        mEmu.logClear();
        EXPECT_EQ(load(id, r.mType, r.mValue), r.mResult);
        if (r.mResult != 0) {
            EXPECT_EQ(mEmu.logCount(), 0u);
            continue;
        }
        ASSERT_EQ(mEmu.logCount(), 1u);
        std::vector<uint16_t> data = DataOf(Words(0));
        ASSERT_GE(data.size(), 1 + r.mWords.size());
        EXPECT_EQ(data[0], r.mType);
        EXPECT_EQ(std::vector<uint16_t>(data.begin() + 1, data.begin() + 1 + long(r.mWords.size())), r.mWords);
    }
    EXPECT_EQ(Close(id), 0);
}

// The outputs and the stiction commands depend on the board type.
TEST_F(MotionConfigTest, OutputWordsAndStictionFollowTheBoardType) {
    const struct {
        uint32_t mType;
        int32 mStepper;        // ConfigureStepperOutput(1, 1, 1)
        uint16_t mStepperWord; // its data word when sent
        uint16_t mBreakpoint;  // ConfigureBreakpointOutput(1, 1)
        int32 mStiction;       // LoadStictionParameter(0, 1.0)
    } rows[] = {
        {27, kQXMotionBadValue, 0, 0x0001, 0},
        {31, kQXMotionBadValue, 0, 0x0001, kQXMotionUnsupported},
        {34, 0, 0x0015, 0x0005, 0},
        {35, 0, 0x0015, 0x0005, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mType);
        mEmu.addBoard(r.mType, r.mType);
        IMotionObject* id = Open(r.mType);
        ASSERT_EQ(Call("kqmcSetAxis", {W(id), 1}), 0);
        mEmu.logClear();
        EXPECT_EQ(Call("_kqmcConfigureStepperOutput@16", {W(id), 1, 1, 1}), r.mStepper);
        if (r.mStepper == 0) {
            EXPECT_EQ(DataOf(Words(0)), std::vector<uint16_t>{r.mStepperWord});
        }
        mEmu.logClear();
        EXPECT_EQ(Call("kqmcConfigureBreakpointOutput", {W(id), 1, 1}), 0);
        EXPECT_EQ(DataOf(Words(0)), std::vector<uint16_t>{r.mBreakpoint});
        auto one = D(1.0);
        EXPECT_EQ(Call("kqmcLoadStictionParameter", {W(id), 0, one.first, one.second}), r.mStiction);
        // Encoders select resource 0x20 + n, within the axis count.
        EXPECT_EQ(Call("kqmcSetEncoder", {W(id), 3}), 0);
        mEmu.logClear();
        EXPECT_EQ(Call("kqmcConfigureBreakpointOutput", {W(id), 1, 0}), 0);
        EXPECT_EQ(Words(0)[0] & 0xFF, 0x23);
        EXPECT_EQ(Call("kqmcSetEncoder", {W(id), 5}), kQXMotionNoResource);
        EXPECT_EQ(Close(id), 0);
    }
}

// The settings download through kqmcInitialize: the store's attributes per
// section (0 the attribute a section does not query: the field keeps the
// value of an earlier section), fields by parameter type p0..p13.
constexpr uint32_t kAttrs[5][14] = {
    // p0   p1   p2   p3   p4   p5   p6   p7   p8   p9   p10  p11  p12  p13
    {83, 82, 84, 178, 79, 177, 80, 81, 204, 194, 0, 0, 0, 0},
    {85, 0, 0, 147, 148, 86, 149, 150, 205, 195, 228, 229, 235, 236},
    {165, 166, 0, 175, 170, 169, 171, 172, 208, 198, 0, 0, 0, 0},
    {0, 151, 0, 173, 155, 154, 156, 157, 206, 196, 0, 0, 0, 0},
    {0, 158, 0, 174, 161, 164, 162, 163, 207, 197, 0, 0, 0, 0},
};
constexpr bool kReal[14] = {false, false, false, false, false, true, true, true, true, true, false, true, false, false};
constexpr uint32_t kSendOrder[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 9, 12, 13};

TEST_F(MotionConfigTest, InitializeDownloadsEverySectionOfEveryAxisWhenTheBoardAsks) {
    mEmu.addBoard(1, 27);
    mEmu.storeSetInt(1, 0, 0, 2); // two axes
    auto value = [](uint32_t axis, uint32_t attr) { return attr + 1000 * axis; };
    for (uint32_t axis = 1; axis <= 2; axis++)
        for (const auto& section : kAttrs)
            for (int p = 0; p < 14; p++) {
                if (section[p] == 0) continue;
                if (p == 8)
                    mEmu.storeSetReal(1, axis, section[p], 40.0 + axis); // a percentage
                else if (kReal[p])
                    mEmu.storeSetReal(1, axis, section[p], value(axis, section[p]) + 0.5);
                else
                    mEmu.storeSetInt(1, axis, section[p], value(axis, section[p]));
            }
    IMotionObject* id = Open(1);

    mEmu.storeSetInt(1, 0, 184, 0);
    EXPECT_EQ(Call("kqmcInitialize", {W(id)}), 0);
    EXPECT_EQ(mEmu.logCount(), 0u);

    mEmu.storeSetInt(1, 0, 184, 1);
    EXPECT_EQ(Call("kqmcInitialize", {W(id)}), 0);
    ASSERT_EQ(mEmu.logCount(), 140u);
    uint32_t n = 0;
    uint32_t field[14] = {}; // one record for the whole download, every axis
    for (uint32_t axis = 1; axis <= 2; axis++) {
        for (uint32_t s = 0; s < 5; s++) {
            for (int p = 0; p < 14; p++)
                if (kAttrs[s][p] != 0) field[p] = p == 8 ? 40 + axis : value(axis, kAttrs[s][p]);
            for (uint32_t type : kSendOrder) {
                SCOPED_TRACE(testing::Message() << "axis " << axis << " section " << s << " type " << type);
                std::vector<uint16_t> w = Words(n++);
                ASSERT_GE(w.size(), 6u);
                EXPECT_EQ(w[0] & 0xFF, axis);
                EXPECT_EQ(w[1], 432);
                EXPECT_EQ(w[2], type);
                EXPECT_EQ(w[3], s);
                uint32_t v = field[type];
                uint32_t got = w[4];
                if (type != 8 && kReal[type]) got = (got << 16) | w[5];
                EXPECT_EQ(got, type == 8 ? uint32_t(double(v) * 0.01 * 256) : v);
            }
        }
    }
    // What the board keeps is what a read answers.
    EXPECT_EQ(Call("kqmcInitializeSection", {W(id), 0}), 0);
    EXPECT_EQ(Close(id), 0);
}

TEST_F(MotionConfigTest, ADownloadStopsAtTheStoresFirstFailure) {
    mEmu.addBoard(1, 27);
    mEmu.storeSetInt(1, 0, 0, 1);
    mEmu.storeSetInt(1, 0, 184, 1);
    IMotionObject* id = Open(1);
    // Attribute 83 (section 0's first) is missing: the store's own code.
    EXPECT_EQ(Call("kqmcInitialize", {W(id)}), 7);
    EXPECT_EQ(mEmu.logCount(), 0u);
    EXPECT_EQ(Pending(), qxtest::kQXMotionNotImpl);
    EXPECT_EQ(Close(id), 0);
}

} // namespace
