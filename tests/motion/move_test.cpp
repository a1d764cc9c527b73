// The move command objects, reached as callers reach them: the move parts
// the loaded library's factory hands out (no motion ID holds one). Golden
// words come from the documented encodings; the emulator checks every
// packet's length and runs on its virtual clock, so waits sleep no real
// time.

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/movecommands.h"
#include "tests/motion/motion_fixture.h"

namespace {

using qxtest::MotionLibraryTest;

// Drives the move parts through the loaded library and compares what the emulator logged, word for
// word, with packets written out by hand. A typical test adds a board, makes a part through the
// factory, selects an axis or a coordinate space, clears the log, calls one operation and then
// looks at both its result and the last packet. A refused call must leave the log empty, which is
// why the log is cleared before the call. Reads are fed by canned replies set beforehand, and
// output variables are filled with marker values to show what a call left alone.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32 kTimedOut = -70136;

// A double travels as four 16-bit words, the most significant first, whatever the byte order of
// the host: 1.5 has the bits 0x3FF8000000000000 and gives {0x3FF8, 0, 0, 0}.
std::vector<uint16_t> DoubleWords(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return {uint16_t(bits >> 48), uint16_t(bits >> 32), uint16_t(bits >> 16), uint16_t(bits)};
}

// Concatenated words.
std::vector<uint16_t> Cat(std::initializer_list<std::vector<uint16_t>> parts) {
    // An inner list such as {{3}, DoubleWords(7.0)} gives a count word followed by four value
    // words, five in all.
    std::vector<uint16_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Strips the two leading words (the resource is in the first, the command is the second) and the
// terminator at the end. {0x0401, 446, 6, 0xFF0A} leaves {6}; a packet of exactly three words
// leaves no data.
std::vector<uint16_t> DataOf(const std::vector<uint16_t>& words) {
    // With fewer than three words the two iterators would cross, so a short packet counts as one
    // without data.
    if (words.size() < 3) return {};
    return std::vector<uint16_t>(words.begin() + 2, words.end() - 1);
}

// The first n data words of a packet (fixed-length commands carry zeros
// after what they wrote).
std::vector<uint16_t> Head(const std::vector<uint16_t>& data, size_t n) {
    // The minimum keeps the range inside the data: a packet that is too short then compares
    // unequal instead of being read past its end.
    return std::vector<uint16_t>(data.begin(), data.begin() + long(std::min(n, data.size())));
}

// A part the factory makes for a board.
template <class I> class FactoryPart {
public:
    FactoryPart(MotionLibraryTest& t, uint32_t board, const QXGuid& id) {
        auto create = t.Get<int32(QX_STDCALL*)(IMotionFactory**)>("kqmcCreateInstance");
        EXPECT_EQ(create(&mFactory), 0);
        EXPECT_EQ(mFactory->SetBoard(board), 0);
        void* out = nullptr;
        // The result is stored and not judged here. Tests assert on Get() before using the part,
        // because a constructor cannot hold a fatal assertion.
        mResult = mFactory->CreateInstance(nullptr, id, &out);
        mPart = static_cast<I*>(out);
    }
    // Gives up both references. The tests keep these objects as locals of the test body, so they
    // are released before TearDown unloads the library whose code Release runs.
    ~FactoryPart() {
        if (mPart) mPart->Release();
        if (mFactory) mFactory->Release();
    }
    I* operator->() { return mPart; }
    I* Get() { return mPart; }
    int32 Result() const { return mResult; }

private:
    IMotionFactory* mFactory = nullptr;
    I* mPart = nullptr;
    int32 mResult = 0;
};

// Adds the two halves of a command's traffic to the library fixture: what the board will answer,
// and what the library last sent.
class MotionMoveTest : public MotionLibraryTest {
protected:
    // A canned reply of a command on board 1.
    void Reply(uint32_t command, const std::vector<uint16_t>& data) {
        // The size passed on is a count of 16-bit words, not bytes, so one double counts as 4.
        mEmu.setReply(1, command, data.data(), uint32_t(data.size()));
    }
    // The command and data of the last packet; nothing sent: {-1, {}}.
    std::pair<int32, std::vector<uint16_t>> Sent() {
        // Packet words are unsigned, so -1 can never be mistaken for a command. The log is not
        // cleared here: without a logClear beforehand, a call that sent nothing would show the
        // packet of an earlier one.
        if (mEmu.logCount() == 0) return {-1, {}};
        std::vector<uint16_t> w = LastWords();
        // The command is the second word; the first carries the selected axis or space in its low
        // byte.
        return {w.size() > 1 ? w[1] : -1, DataOf(w)};
    }
};

// Arc values by parameter: angles in the board's encoding, each range
// refused before anything is sent.
TEST_F(MotionMoveTest, LoadArcParameterEncodesAnglesAndRefusesValuesOutsideTheirRanges) {
    // Angles are scaled by 524288 units per 360 degrees: 90 becomes 131072, -720 becomes -1048576
    // and 45 becomes 65536. The rows for parameters 4, 5 and 9 go out unscaled, for example 7.25
    // as 7.25.
    mEmu.addBoard(1, 27);
    FactoryPart<IArcPart> arc(*this, 1, kQXIdArcMove);
    ASSERT_NE(arc.Get(), nullptr);
    ASSERT_EQ(arc->SelectCoordinate(1), 0);
    const struct {
        uint32_t mArcType, mParameter;
        double mValue;
        int32 mResult;
        double mSent;
    } rows[] = {
        {0, 0, 90.0, 0, 131072.0},
        {0, 1, -720.0, 0, -1048576.0},
        {0, 0, 360.0, kQXMotionBadValue, 0},
        {0, 0, -0.5, kQXMotionBadValue, 0},
        {0, 0, kNaN, kQXMotionBadValue, 0},
        {0, 1, 1474561.0, kQXMotionBadValue, 0},
        {0, 5, 1.0, kQXMotionBadValue, 0},
        {0, 5, 2.0, 0, 2.0},
        {0, 5, 2147483648.0, kQXMotionBadValue, 0},
        {1, 2, 10.0, kQXMotionBadValue, 0},
        {2, 2, 45.0, 0, 65536.0},
        {1, 3, 90.0, 0, 131072.0},
        {1, 3, 90.5, kQXMotionBadValue, 0},
        {2, 3, 450.0, 0, 655360.0},
        {2, 4, 1.0, kQXMotionBadValue, 0},
        {1, 4, 7.25, 0, 7.25},
        {0, 9, -3.5, 0, -3.5},
    };
    // The rows sit on the edges of the ranges. Parameter 0 refuses 360 itself and values below 0;
    // parameter 5 accepts 2 and refuses 1 and 2147483648. Parameter 3 depends on the arc type:
    // type 1 accepts 90 but not 90.5, while type 2 takes 450. NaN has its own row because it
    // compares false with any bound, so a check that only looks for values outside the range would
    // let it through.
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "arc type " << r.mArcType << " parameter " << r.mParameter << " value "
                                        << r.mValue);
        mEmu.logClear();
        EXPECT_EQ(arc->LoadArcParameter(r.mArcType, r.mParameter, r.mValue), r.mResult);
        if (r.mResult != 0) {
            // Since the log was cleared for this row, an empty log shows that the refusal came
            // before the send.
            EXPECT_EQ(mEmu.logCount(), 0u);
            continue;
        }
        auto [command, data] = Sent();
        EXPECT_EQ(command, 476);
        // The data is the arc type, the parameter number and then the value's four words, six
        // words together.
        EXPECT_EQ(data, Cat({{uint16_t(r.mArcType), uint16_t(r.mParameter)}, DoubleWords(r.mSent)}));
    }
    // An arc is loaded on a coordinate space only.
    ASSERT_EQ(arc->SelectAxis(1), 0);
    mEmu.logClear();
    EXPECT_EQ(arc->LoadArcParameter(0, 0, 90.0), kQXMotionNoResource);
    EXPECT_EQ(mEmu.logCount(), 0u);
}

// All six values at once: A, B, F, then D and C (arc type 1) or E (arc
// type 2); read back in the board's order A, B, F, D, C, E with the angles
// decoded.
TEST_F(MotionMoveTest, ArcParametersAllAtOnceAndReadBackDecoded) {
    mEmu.addBoard(1, 31);
    FactoryPart<IArcPart> arc(*this, 1, kQXIdArcMove);
    ASSERT_NE(arc.Get(), nullptr);
    ASSERT_EQ(arc->SelectCoordinate(2), 0);

    // The doubles are passed as A, B, C, D, E, F but sent in another order. Here C is 45.0 and
    // goes out last as 65536, after D, which is 22.5 and goes out as 32768. E (99.0) is dropped
    // for arc type 1, and the two values 0xAAAA and 0xBBBB appear nowhere in the packet.
    ASSERT_EQ(arc->LoadAllArcParameters(1, 0xAAAA, 0xBBBB, 90.0, -720.0, 45.0, 22.5, 99.0, 4.0), 0);
    auto [command, data] = Sent();
    EXPECT_EQ(command, 478);
    EXPECT_EQ(data, Cat({{1},
                         DoubleWords(131072.0),
                         DoubleWords(-1048576.0),
                         DoubleWords(4.0),
                         DoubleWords(32768.0),
                         DoubleWords(65536.0)}));
    // The same angles with arc type 2: C and D are left out, and E follows F without scaling, so
    // the packet is one value shorter.
    ASSERT_EQ(arc->LoadAllArcParameters(2, 0, 0, 90.0, -720.0, 45.0, 22.5, 99.0, 4.0), 0);
    EXPECT_EQ(Sent().second,
              Cat({{2}, DoubleWords(131072.0), DoubleWords(-1048576.0), DoubleWords(4.0), DoubleWords(99.0)}));
    // D beyond 90 on arc type 1, F below 2: refused, nothing sent.
    mEmu.logClear();
    // Here D is 91.0 and the other values are within their ranges, so D alone causes the refusal.
    EXPECT_EQ(arc->LoadAllArcParameters(1, 0, 0, 90.0, 1.0, 10.0, 91.0, 0.0, 4.0), kQXMotionBadValue);
    EXPECT_EQ(arc->LoadAllArcParameters(0, 0, 0, 90.0, 1.0, 10.0, 10.0, 0.0, 1.0), kQXMotionBadValue);
    EXPECT_EQ(mEmu.logCount(), 0u);

    // The reply stays the same for both reads below. Parameter 0 is an angle and turns 131072 back
    // into 90.0; parameter 5 is no angle and hands the number over as it came.
    Reply(477, DoubleWords(131072.0));
    double v = 0;
    EXPECT_EQ(arc->GetArcParameter(0, &v), 0);
    EXPECT_EQ(v, 90.0);
    EXPECT_EQ(Sent(), (std::pair<int32, std::vector<uint16_t>>{477, {0}}));
    EXPECT_EQ(arc->GetArcParameter(5, &v), 0);
    EXPECT_EQ(v, 131072.0);

    // Six different positions matter here: the third value is F, the fourth D (65536 decodes to
    // 45.0), the fifth C and the sixth E, while the record itself holds them as A, B, C, D, E, F.
    Reply(479, Cat({DoubleWords(131072.0), DoubleWords(-1048576.0), DoubleWords(7.0), DoubleWords(65536.0),
                    DoubleWords(0.0), DoubleWords(3.5)}));
    // The -9.0 in the first field is a marker: the call must leave that field as it was.
    QXArcParameters rec{-9.0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(arc->GetAllArcParameters(&rec), 0);
    EXPECT_EQ(rec.mUnused, -9.0);
    EXPECT_EQ(rec.mA, 90.0);
    EXPECT_EQ(rec.mB, -720.0);
    EXPECT_EQ(rec.mF, 7.0);
    EXPECT_EQ(rec.mD, 45.0);
    EXPECT_EQ(rec.mC, 0.0);
    EXPECT_EQ(rec.mE, 3.5);
    // A reply short of the six values is not read past.
    Reply(479, DoubleWords(131072.0));
    // One double is 4 words where six values take 24, so the call must report the short reply.
    EXPECT_EQ(arc->GetAllArcParameters(&rec), kQXMotionReplyEmpty);
    EXPECT_EQ(arc->GetAllArcParameters(nullptr), kQXMotionNullPointer);
}

// Checks each operation's command number and data on an axis, then the reads with their replies,
// then the operations on a coordinate space.
TEST_F(MotionMoveTest, MotionCommandsSendTheirGoldenWords) {
    mEmu.addBoard(1, 27);
    FactoryPart<ITargetPositionPart> target(*this, 1, kQXIdTargetPositionMove);
    FactoryPart<IReferencePart> reference(*this, 1, kQXIdReferenceMove);
    ASSERT_NE(target.Get(), nullptr);
    ASSERT_NE(reference.Get(), nullptr);
    // The two parts share a board but keep their own selections, axis 2 and axis 3, so the first
    // word of a packet tells which of them sent it.
    ASSERT_EQ(target->SelectAxis(2), 0);
    ASSERT_EQ(reference->SelectAxis(3), 0);
    // The type set here is what the reference move's Start sends: its own argument, 9 in the
    // table, does not show up in the packet, while the 4 does.
    ASSERT_EQ(reference->SetReferenceType(4), 0);
    uint32_t type = 0;
    EXPECT_EQ(reference->GetReferenceType(&type), 0);
    EXPECT_EQ(type, 4u);

    using Packet = std::pair<int32, std::vector<uint16_t>>;
    // The lambdas capture the parts by reference and run only in the loop, after the log has been
    // cleared. In the LoadAllMoveConstraints row the first two arguments, 7 and 8, are not sent;
    // the four doubles are.
    const struct {
        const char* mName;
        std::function<int32()> mCall;
        Packet mSent;
    } rows[] = {
        {"Start", [&] { return target->Start(3); }, {471, {3, 0, 0}}},
        {"Stop", [&] { return target->Stop(1); }, {472, {1, 0, 0}}},
        {"reference Start", [&] { return reference->Start(9); }, {475, {4, 0, 0}}},
        {"ResetAxisPosition",
         [&] { return target->ResetAxisPosition(1.5, -2.0); },
         {458, Cat({DoubleWords(1.5), DoubleWords(-2.0)})}},
        {"ResetPosition on an axis",
         [&] { return target->ResetPosition(); },
         {458, Cat({DoubleWords(0.0), DoubleWords(0.0)})}},
        {"LoadMoveConstraint 0", [&] { return target->LoadMoveConstraint(0, 2.5); }, {450, DoubleWords(2.5)}},
        {"LoadMoveConstraint 1", [&] { return target->LoadMoveConstraint(1, 2.5); }, {451, DoubleWords(2.5)}},
        {"LoadMoveConstraint 2", [&] { return target->LoadMoveConstraint(2, 2.5); }, {464, DoubleWords(2.5)}},
        {"LoadMoveConstraint 3", [&] { return target->LoadMoveConstraint(3, 2.5); }, {457, DoubleWords(2.5)}},
        {"LoadAllMoveConstraints",
         [&] { return target->LoadAllMoveConstraints(7, 8, 1.0, 2.0, 3.0, 4.0); },
         {465, Cat({DoubleWords(1.0), DoubleWords(2.0), DoubleWords(3.0), DoubleWords(4.0)})}},
        {"LoadAxisTargetPosition", [&] { return target->LoadAxisTargetPosition(-12.5); }, {467, DoubleWords(-12.5)}},
        {"SetOperationMode", [&] { return target->SetOperationMode(2); }, {35, {2}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mName);
        mEmu.logClear();
        EXPECT_EQ(r.mCall(), 0);
        // The comparison covers the whole data part, including the zeros that pad the fixed-length
        // commands: Start(3) gives {3, 0, 0}.
        EXPECT_EQ(Sent(), r.mSent);
        EXPECT_EQ(LastWords()[0] & 0xFF, r.mSent.first == 475 ? 3 : 2); // the selected axis
    }

    // Reads: status words, move data, constraints, target positions.
    mEmu.setMoveStatus(1, 2, 5, 0x0102, 0);
    mEmu.setMoveStatus(1, 3, 1, 0x0009, 0);
    uint32_t status = 0;
    EXPECT_EQ(target->ReadMoveStatus(5, &status), 0);
    EXPECT_EQ(status, 0x0102u);
    EXPECT_EQ(Sent(), (Packet{446, {5}}));
    EXPECT_EQ(reference->ReadReferenceStatus(1, &status), 0);
    EXPECT_EQ(status, 9u);
    EXPECT_EQ(Sent().first, 430);
    double v = 0;
    // The type picks the command, 0 to 453, 1 to 449 and 2 to 456, and the request has no data.
    // Each type gets a different reply (0.5, 1.5, 2.5), so a value left over from the round before
    // would not pass.
    for (uint32_t t = 0; t < 3; t++) {
        const int32 commands[] = {453, 449, 456};
        Reply(commands[t], DoubleWords(0.5 + t));
        EXPECT_EQ(target->ReadAxisCurrentMoveData(t, &v), 0);
        EXPECT_EQ(v, 0.5 + t);
        EXPECT_EQ(Sent(), (Packet{commands[t], {}}));
    }
    for (uint32_t t = 0; t < 4; t++) {
        // The commands do not rise with the type: type 2 reads with 463 and type 3 with 462.
        const int32 commands[] = {460, 461, 463, 462};
        Reply(commands[t], DoubleWords(10.0 + t));
        EXPECT_EQ(target->GetMoveConstraint(t, &v), 0);
        EXPECT_EQ(v, 10.0 + t);
        EXPECT_EQ(Sent(), (Packet{commands[t], {}}));
    }
    Reply(466, Cat({DoubleWords(1.0), DoubleWords(2.0), DoubleWords(3.0), DoubleWords(4.0)}));
    // As a marker, -1.0 must survive, because the reply's four doubles fill only the constraint
    // array.
    QXMoveConstraints rec{-1.0, {0, 0, 0, 0}};
    EXPECT_EQ(target->GetAllMoveConstraints(&rec), 0);
    EXPECT_EQ(rec.mUnused, -1.0);
    EXPECT_EQ(std::vector<double>(rec.mConstraint, rec.mConstraint + 4), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    Reply(468, DoubleWords(6.25));
    EXPECT_EQ(target->GetAxisTargetPosition(&v), 0);
    EXPECT_EQ(v, 6.25);
    // Types past the documented ones are refused, nothing sent.
    mEmu.logClear();
    // These are the first values past the accepted ones: move data has the types 0 to 2,
    // constraints 0 to 3.
    EXPECT_EQ(target->ReadAxisCurrentMoveData(3, &v), kQXMotionBadParameterType);
    EXPECT_EQ(target->LoadMoveConstraint(4, 1.0), kQXMotionBadParameterType);
    EXPECT_EQ(target->GetMoveConstraint(4, &v), kQXMotionBadParameterType);
    EXPECT_EQ(mEmu.logCount(), 0u);

    // On a coordinate space: target positions of several axes.
    ASSERT_EQ(target->SelectCoordinate(1), 0);
    double positions[2] = {1.0, 2.0};
    // The count goes first and one double per axis follows, 1 + 2 * 4 = 9 data words.
    EXPECT_EQ(target->LoadCoordinateTargetPosition(2, positions), 0);
    EXPECT_EQ(Sent(), (Packet{469, Cat({{2}, DoubleWords(1.0), DoubleWords(2.0)})}));
    // Coordinate space 1 is addressed as 0x11, which keeps it apart from axis 1, addressed as 1.
    EXPECT_EQ(LastWords()[0] & 0xFF, 0x11);
    // With a count of 1, each array gives a single value: 1.0 from the first and 2.0 from the
    // second.
    EXPECT_EQ(target->ResetCoordinatePosition(1, positions, positions + 1), 0);
    EXPECT_EQ(Sent(), (Packet{459, Cat({{1}, DoubleWords(1.0), DoubleWords(2.0)})}));
    // The board answers with three values though the caller has room for two. The third element
    // must keep its -1, so the caller's count limits what is stored.
    Reply(470, Cat({{3}, DoubleWords(7.0), DoubleWords(8.0), DoubleWords(9.0)}));
    double got[3] = {-1, -1, -1};
    EXPECT_EQ(target->GetCoordinateTargetPosition(2, got), 0);
    EXPECT_EQ(std::vector<double>(got, got + 3), (std::vector<double>{7.0, 8.0, -1}));
}

// What an operation needs selected: a resource, an axis or a coordinate
// space; without it nothing is sent.
TEST_F(MotionMoveTest, OperationsRefuseWithoutTheSelectionTheyNeed) {
    mEmu.addBoard(1, 27);
    FactoryPart<ITargetPositionPart> target(*this, 1, kQXIdTargetPositionMove);
    ASSERT_NE(target.Get(), nullptr);
    double v = 0, arr[2] = {1, 2};
    uint32_t status = 0, count = 2, axes[2] = {1, 2};
    // The rows with selection 0 have to stay at the front: the loop selects nothing for them and
    // relies on the new part having no selection yet. Once a later row has selected an axis or a
    // space, nothing here takes it back.
    const struct {
        const char* mName;
        int mSelect; // 0 none, 1 axis 1, 2 space 1
        std::function<int32()> mCall;
    } rows[] = {
        {"Start", 0, [&] { return target->Start(1); }},
        {"ReadMoveStatus", 0, [&] { return target->ReadMoveStatus(0, &status); }},
        {"WaitMoveStatus", 0, [&] { return target->WaitMoveStatus(0, 10, 1); }},
        {"SetOperationMode", 0, [&] { return target->SetOperationMode(0); }},
        {"ResetPosition", 0, [&] { return target->ResetPosition(); }},
        {"ReadAxisCurrentMoveData on a space", 2, [&] { return target->ReadAxisCurrentMoveData(0, &v); }},
        {"ResetAxisPosition on a space", 2, [&] { return target->ResetAxisPosition(1, 2); }},
        {"LoadAxisTargetPosition on a space", 2, [&] { return target->LoadAxisTargetPosition(1); }},
        {"ReadCoordinateCurrentMoveData on an axis", 1,
         [&] { return target->ReadCoordinateCurrentMoveData(0, 2, arr); }},
        {"ConfigureCoordinate on an axis", 1, [&] { return target->ConfigureCoordinate(2, axes); }},
        {"GetCoordinateAxes on an axis", 1, [&] { return target->GetCoordinateAxes(&count, axes); }},
        {"LoadCoordinateTargetPosition on an axis", 1, [&] { return target->LoadCoordinateTargetPosition(2, arr); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mName);
        if (r.mSelect == 1) {
            ASSERT_EQ(target->SelectAxis(1), 0);
        }
        if (r.mSelect == 2) {
            ASSERT_EQ(target->SelectCoordinate(1), 0);
        }
        // Cleared after the selection, so that the count below belongs to the operation alone.
        mEmu.logClear();
        EXPECT_EQ(r.mCall(), kQXMotionNoResource);
        EXPECT_EQ(mEmu.logCount(), 0u);
    }
    // Axis 0 and numbers past the board's are refused; space 0 is accepted.
    EXPECT_EQ(target->SelectAxis(0), kQXMotionNoResource);
    EXPECT_EQ(target->SelectAxis(5), kQXMotionNoResource);
    EXPECT_EQ(target->SelectCoordinate(4), kQXMotionNoResource);
    EXPECT_EQ(target->SelectCoordinate(0), 0);
}

// Configures a space, reads its axes back and resets them, with each stage relying on the axes
// left by the one before.
TEST_F(MotionMoveTest, CoordinateSpacesConfigureReportAndResetTheirAxes) {
    mEmu.addBoard(1, 27);
    FactoryPart<IMovePart> move(*this, 1, kQXIdMoveTrajectory);
    ASSERT_NE(move.Get(), nullptr);
    ASSERT_EQ(move->SelectCoordinate(1), 0);

    // Repeats, and axis numbers past the flags the check keeps, are refused
    // before anything is sent.
    const struct {
        // Axis 8 is accepted and 9 refused, which marks the upper edge. 0xFFFFFFFF covers a number
        // far too large to be used as a bit position, {3, 3} is the shortest repeat, and an empty
        // list is valid.
        std::vector<uint32_t> mAxes;
        int32 mResult;
    } rows[] = {
        {{1, 2, 1}, kQXMotionBadValue},
        {{9}, kQXMotionBadValue},
        {{1, 0xFFFFFFFF}, kQXMotionBadValue},
        {{3, 3}, kQXMotionBadValue},
        {{4, 8, 0}, 0},
        {{1, 2}, 0},
        {{}, 0},
        {{1, 2, 3}, 0},
    };
    // The order of the rows matters at the end: the last one, {1, 2, 3}, leaves the configuration
    // that the rest of the test reads back.
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "axes " << r.mAxes.size());
        mEmu.logClear();
        std::vector<uint32_t> axes = r.mAxes;
        axes.push_back(0); // never a null array
        // The count comes from the row and not from the padded copy, so the extra 0 is not part of
        // the list.
        EXPECT_EQ(move->ConfigureCoordinate(uint32_t(r.mAxes.size()), axes.data()), r.mResult);
        if (r.mResult != 0) {
            EXPECT_EQ(mEmu.logCount(), 0u);
            continue;
        }
        auto [command, data] = Sent();
        EXPECT_EQ(command, 447);
        // Each axis number takes one word and no count is sent with them; the empty list gives
        // empty data.
        EXPECT_EQ(data, std::vector<uint16_t>(r.mAxes.begin(), r.mAxes.end()));
    }

    // The space now holds axes 1, 2, 3: too small an array learns the size.
    uint32_t axes[8];
    // The filler is no valid axis number, so an element that still holds it was not written.
    std::fill(std::begin(axes), std::end(axes), 0xEEEEEEEEu);
    // Room for two where three are needed: the call fails but sets count to 3, so that a caller
    // can come back with a large enough array.
    uint32_t count = 2;
    EXPECT_EQ(move->GetCoordinateAxes(&count, axes), kQXMotionBadValue);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(axes[2], 0xEEEEEEEEu);
    count = 8;
    EXPECT_EQ(move->GetCoordinateAxes(&count, axes), 0);
    EXPECT_EQ(count, 3u);
    // On success count drops from 8 to the 3 axes in use, and the remaining elements of the array
    // are set to 0.
    EXPECT_EQ(std::vector<uint32_t>(axes, axes + 8), (std::vector<uint32_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(move->GetCoordinateAxes(nullptr, axes), kQXMotionNullPointer);

    // ResetPosition on the space: count 3, then two doubles 0.0 per axis.
    mEmu.logClear();
    EXPECT_EQ(move->ResetPosition(), 0);
    auto [command, data] = Sent();
    EXPECT_EQ(command, 459);
    // Three axes with two doubles of four words each make 3 * 2 * 4 = 24 zero words after the
    // count.
    EXPECT_EQ(data, Cat({{3}, std::vector<uint16_t>(24, 0)}));
    EXPECT_EQ(mEmu.logCount(), 2u); // the axes asked first

    // Move data of the space: no more values than the caller's count.
    Reply(455, Cat({{3}, DoubleWords(1.5), DoubleWords(2.5), DoubleWords(3.5)}));
    // The reply has three values and the caller asks for two, so the last element keeps -1.
    double values[3] = {-1, -1, -1};
    EXPECT_EQ(move->ReadCoordinateCurrentMoveData(0, 2, values), 0);
    EXPECT_EQ(std::vector<double>(values, values + 3), (std::vector<double>{1.5, 2.5, -1}));
    // Types 1 and 2 read one value, whatever the count.
    Reply(456, DoubleWords(8.0));
    EXPECT_EQ(move->ReadCoordinateCurrentMoveData(2, 3, values), 0);
    // Only the first element changes to 8.0; 2.5 is still there from the read before, although the
    // count was 3.
    EXPECT_EQ(std::vector<double>(values, values + 3), (std::vector<double>{8.0, 2.5, -1}));
    EXPECT_EQ(move->ReadCoordinateCurrentMoveData(3, 3, values), kQXMotionBadParameterType);
}

// Operation modes: 5 and 6 are not for board types 25 and 32; a target
// object refuses them everywhere; arcs and reference moves take mode 0 only.
TEST_F(MotionMoveTest, SetOperationModeByBoardTypeAndMoveKind) {
    // Board 1 has type 25 and board 2 type 27, so the same mode on the same kind of move can be
    // compared on both: mode 5 is unsupported on the first and accepted on the second.
    mEmu.addBoard(1, 25);
    mEmu.addBoard(2, 27);
    const struct {
        uint32_t mBoard;
        const QXGuid* mId;
        uint32_t mMode;
        int32 mResult;
    } rows[] = {
        {1, &kQXIdMoveTrajectory, 5, kQXMotionUnsupported},
        {1, &kQXIdMoveTrajectory, 6, kQXMotionUnsupported},
        {1, &kQXIdMoveTrajectory, 4, 0},
        {2, &kQXIdMoveTrajectory, 5, 0},
        {2, &kQXIdTargetPositionMove, 5, kQXMotionBadValue},
        {2, &kQXIdTargetPositionMove, 6, kQXMotionBadValue},
        {2, &kQXIdTargetPositionMove, 1, 0},
        {2, &kQXIdReferenceMove, 1, kQXMotionBadValue},
        {2, &kQXIdReferenceMove, 0, 0},
        {2, &kQXIdArcMove, 2, kQXMotionBadValue},
        {2, &kQXIdArcMove, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "board " << r.mBoard << " mode " << r.mMode);
        // A new part for each row, so that neither a selection nor a mode carries over from the
        // row before.
        FactoryPart<IMovePart> part(*this, r.mBoard, *r.mId);
        ASSERT_NE(part.Get(), nullptr);
        // This compares addresses, not contents, so the table has to point at the constant itself.
        const bool arc = r.mId == &kQXIdArcMove;
        // Arcs need a coordinate space for their mode and the other moves are tested on axis 1;
        // with the wrong selection a row could fail for lack of a resource instead of for its
        // mode.
        ASSERT_EQ(arc ? part->SelectCoordinate(1) : part->SelectAxis(1), 0);
        mEmu.logClear();
        EXPECT_EQ(part->SetOperationMode(r.mMode), r.mResult);
        if (r.mResult != 0) {
            EXPECT_EQ(mEmu.logCount(), 0u);
            continue;
        }
        EXPECT_EQ(Sent(), (std::pair<int32, std::vector<uint16_t>>{35, {uint16_t(r.mMode)}}));
        EXPECT_EQ(LastWords()[0] & 0xFF, arc ? 0x11 : 1);
    }
    // An arc's mode needs a coordinate space.
    FactoryPart<IMovePart> arc(*this, 2, kQXIdArcMove);
    // Mode 0 was accepted for an arc on a space in the table, so the axis is the only reason for
    // this refusal.
    ASSERT_EQ(arc->SelectAxis(1), 0);
    EXPECT_EQ(arc->SetOperationMode(0), kQXMotionNoResource);
}

// Variable mode: one word per reference, nothing read back; loading
// operations (and the two constraint reads) refuse a reference to variable
// 0 of a bank, reading ones accept it; a reference without an integer form
// is refused before sending.
TEST_F(MotionMoveTest, VariableModeSendsOneWordPerReferenceAndReadsNothingBack) {
    mEmu.addBoard(1, 27);
    FactoryPart<ITargetPositionPart> target(*this, 1, kQXIdTargetPositionMove);
    ASSERT_NE(target.Get(), nullptr);
    uint32_t ref = 0;
    // Shows the form of a reference: variable 3 of bank 0 is 0x8003, and variable 0 is therefore
    // 0x8000, the value used by the rows on variable 0.
    ASSERT_EQ(target->EncodeVariableRef(3, 0, 0, &ref), 0);
    ASSERT_EQ(ref, 0x8003u);
    // From here on the part is in variable mode, and the 7 appears in the upper byte of each
    // packet's terminator.
    ASSERT_EQ(target->SetVariable(7), 0);
    // Replies the reads would take, were they read.
    Reply(453, DoubleWords(99.0));
    Reply(460, DoubleWords(99.0));
    Reply(468, DoubleWords(99.0));
    // A status of 0x55 is ready on the board, yet the rows expect 0, which shows that it was not
    // fetched.
    mEmu.setMoveStatus(1, 1, 2, 0x55, 0);

    // These variables are shared by all rows. Each lambda that needs one sets it just before its
    // call, so no row depends on what an earlier one left there.
    double v = 0;
    uint32_t status = 0;
    double arr[2] = {0, 0};
    QXMoveConstraints rec{};
    // The last column checks the caller's variable after the call. For the double reads it must
    // still hold the reference that was passed in; for ReadMoveStatus, despite the column's name,
    // the reference has been replaced by 0. A null entry means there is nothing to check.
    const struct {
        const char* mName;
        bool mSpace;
        std::function<int32()> mCall;
        int32 mResult;
        int32 mCommand;
        std::vector<uint16_t> mData; // leading data words
        std::function<bool()> mUntouched;
    } rows[] = {
        {"ReadMoveStatus",
         false,
         [&] { return status = 0x8003, target->ReadMoveStatus(2, &status); },
         0,
         446,
         {2, 0x8003},
         [&] { return status == 0; }},
        {"ReadMoveStatus variable 0",
         false,
         [&] { return status = 0x8000, target->ReadMoveStatus(2, &status); },
         0,
         446,
         {2, 0x8000},
         [&] { return status == 0; }},
        {"ReadAxisCurrentMoveData",
         false,
         [&] { return v = 0x8004, target->ReadAxisCurrentMoveData(0, &v); },
         0,
         453,
         {0x8004},
         [&] { return v == 0x8004; }},
        {"ReadAxisCurrentMoveData variable 0",
         false,
         [&] { return v = 0x8000, target->ReadAxisCurrentMoveData(0, &v); },
         0,
         453,
         {0x8000},
         [&] { return v == 0x8000; }},
        {"ResetAxisPosition",
         false,
         [&] { return target->ResetAxisPosition(0x8005, 0xC002); },
         0,
         458,
         {0x8005, 0xC002, 0},
         nullptr},
        {"ResetAxisPosition variable 0",
         false,
         [&] { return target->ResetAxisPosition(0x8000, 0x8001); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"LoadMoveConstraint variable 0",
         false,
         [&] { return target->LoadMoveConstraint(1, 0x8000); },
         0,
         451,
         {0x8000},
         nullptr},
        {"GetMoveConstraint",
         false,
         [&] { return v = 0x8006, target->GetMoveConstraint(0, &v); },
         0,
         460,
         {0x8006},
         [&] { return v == 0x8006; }},
        {"GetMoveConstraint variable 0",
         false,
         [&] { return v = 0x8000, target->GetMoveConstraint(0, &v); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"LoadAllMoveConstraints",
         false,
         [&] { return target->LoadAllMoveConstraints(0, 0, 0x8001, 0x8002, 0x8003, 0x8004); },
         0,
         465,
         {0x8001, 0x8002, 0x8003, 0x8004, 0},
         nullptr},
        {"LoadAllMoveConstraints variable 0",
         false,
         [&] { return target->LoadAllMoveConstraints(0, 0, 0x8001, 0x8002, 0x8000, 0x8004); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"GetAllMoveConstraints",
         false,
         [&] {
             // The four constraints hold references on the way in, and they are what gets sent.
             // The leading 1.0 is not part of the packet.
             rec = {1.0, {0x8001, 0x8002, 0x8003, 0x8004}};
             return target->GetAllMoveConstraints(&rec);
         },
         0,
         466,
         {0x8001, 0x8002, 0x8003, 0x8004},
         [&] { return rec.mConstraint[0] == 0x8001; }},
        {"LoadAxisTargetPosition",
         false,
         [&] { return target->LoadAxisTargetPosition(0x8009); },
         0,
         467,
         {0x8009, 0},
         nullptr},
        {"LoadAxisTargetPosition variable 0",
         false,
         [&] { return target->LoadAxisTargetPosition(0x8000); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"LoadAxisTargetPosition past the bank",
         false,
         [&] { return target->LoadAxisTargetPosition(0x803C); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"LoadAxisTargetPosition NaN",
         false,
         [&] { return target->LoadAxisTargetPosition(kNaN); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"LoadAxisTargetPosition 1e12",
         false,
         [&] { return target->LoadAxisTargetPosition(1e12); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"GetAxisTargetPosition variable 0",
         false,
         [&] { return v = 0x8000, target->GetAxisTargetPosition(&v); },
         0,
         468,
         {0x8000},
         [&] { return v == 0x8000; }},
        {"ResetPosition", false, [&] { return target->ResetPosition(); }, kQXMotionUnsupported, -1, {}, nullptr},
        {"LoadCoordinateTargetPosition",
         true,
         [&] { return arr[0] = 0x8010, target->LoadCoordinateTargetPosition(2, arr); },
         0,
         469,
         {2, 0x8010},
         nullptr},
        {"LoadCoordinateTargetPosition past the bank",
         true,
         [&] { return arr[0] = 0x803B, target->LoadCoordinateTargetPosition(2, arr); },
         kQXMotionBadVariable,
         -1,
         {},
         nullptr},
        {"LoadCoordinateTargetPosition without a count",
         true,
         [&] { return arr[0] = 0x8010, target->LoadCoordinateTargetPosition(0, arr); },
         kQXMotionBadValue,
         -1,
         {},
         nullptr},
        {"ResetCoordinatePosition",
         true,
         [&] { return arr[0] = 0x8011, arr[1] = 0xC001, target->ResetCoordinatePosition(2, arr, arr + 1); },
         0,
         459,
         {2, 0x8011, 0xC001},
         nullptr},
        {"GetCoordinateTargetPosition",
         true,
         [&] { return arr[0] = 0x8012, target->GetCoordinateTargetPosition(2, arr); },
         0,
         470,
         {0x8012},
         [&] { return arr[0] == 0x8012; }},
    };
    // Whether 0x8000 is accepted depends on the operation: LoadMoveConstraint sends it, while
    // LoadAllMoveConstraints and LoadAxisTargetPosition refuse it. References beyond the bank,
    // such as 0x803B and 0x803C, are refused, as are NaN and 1e12. For a list of axes only the
    // first element is a reference: count 2 with 0x8010 sends {2, 0x8010}.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mName);
        // Selected again for each row, because the table mixes operations on an axis with
        // operations on a space.
        ASSERT_EQ(r.mSpace ? target->SelectCoordinate(1) : target->SelectAxis(1), 0);
        mEmu.logClear();
        EXPECT_EQ(r.mCall(), r.mResult);
        if (r.mResult != 0) {
            EXPECT_EQ(mEmu.logCount(), 0u);
            continue;
        }
        std::vector<uint16_t> words = LastWords();
        // Fatal, since the next lines index the second word and the last one.
        ASSERT_GE(words.size(), 3u);
        EXPECT_EQ(int32(words[1]), r.mCommand);
        EXPECT_EQ(words.back(), 0x070A); // the variable byte in the terminator
        std::vector<uint16_t> data = DataOf(words);
        // Only the words named in the row are compared. A fixed-length command is longer than
        // that, as its unused places are still sent.
        EXPECT_EQ(Head(data, r.mData.size()), r.mData);
        // Commands of variable length carry exactly the words given.
        if (mEmu.packetLength(uint32_t(r.mCommand)) == 0) {
            // A packet length of 0 from the emulator stands for a command of variable length,
            // where no padding may follow the references.
            EXPECT_EQ(data.size(), r.mData.size());
        }
        if (r.mUntouched) {
            EXPECT_TRUE(r.mUntouched());
        }
    }
}

// In variable mode the arc operations send references unscaled, one word for each value, but in
// the same order as they send doubles.
TEST_F(MotionMoveTest, ArcReferencesInVariableMode) {
    mEmu.addBoard(1, 34);
    FactoryPart<IArcPart> arc(*this, 1, kQXIdArcMove);
    ASSERT_NE(arc.Get(), nullptr);
    ASSERT_EQ(arc->SelectCoordinate(1), 0);
    ASSERT_EQ(arc->SetVariable(3), 0);
    // Values out of the arc ranges are references here: not range-checked.
    EXPECT_EQ(arc->LoadArcParameter(1, 2, 0x8005), 0);
    // With plain data, arc type 1 and parameter 2 refused 10.0; here 0x8005 passes and goes out as
    // it is, without the angle scaling.
    EXPECT_EQ(Sent(), (std::pair<int32, std::vector<uint16_t>>{476, {1, 2, 0x8005}}));
    EXPECT_EQ(arc->LoadArcParameter(1, 2, 0x8000), kQXMotionBadVariable);
    // The references are numbered in argument order, A = 0x8001 to F = 0x8006, which makes the
    // reordering visible: F comes third, then D (0x8004) and C (0x8003), and E (0x8005) is absent.
    EXPECT_EQ(arc->LoadAllArcParameters(1, 0, 0, 0x8001, 0x8002, 0x8003, 0x8004, 0x8005, 0x8006), 0);
    EXPECT_EQ(Sent().second, (std::vector<uint16_t>{1, 0x8001, 0x8002, 0x8006, 0x8004, 0x8003}));
    EXPECT_EQ(arc->LoadAllArcParameters(2, 0, 0, 0x8001, 0x8002, 0x8003, 0x8004, 0x8005, 0x8006), 0);
    EXPECT_EQ(Sent().second, (std::vector<uint16_t>{2, 0x8001, 0x8002, 0x8006, 0x8005}));
    // The variable is input and output at once: its reference is sent behind the parameter number,
    // and since nothing is read back it keeps its value.
    double v = 0x8007;
    EXPECT_EQ(arc->GetArcParameter(1, &v), 0);
    EXPECT_EQ(Sent().second, (std::vector<uint16_t>{1, 0x8007}));
    EXPECT_EQ(v, 0x8007);
    // The whole record's references, in the board's order, without a range
    // check (variable 0 passes) but with an integer form.
    QXArcParameters rec{0, 0x8001, 0x8002, 0x8003, 0x8000, 0x8005, 0x8006};
    // The record holds A, B, C, D, E, F, so 0x8006 moves up to third place and D, the 0x8000,
    // follows it.
    EXPECT_EQ(arc->GetAllArcParameters(&rec), 0);
    EXPECT_EQ(Sent(), (std::pair<int32, std::vector<uint16_t>>{479, {0x8001, 0x8002, 0x8006, 0x8000, 0x8003, 0x8005}}));
    EXPECT_EQ(rec.mA, 0x8001);
    // NaN cannot be converted to a reference word, so even this read without a range check has to
    // refuse it.
    rec.mE = kNaN;
    EXPECT_EQ(arc->GetAllArcParameters(&rec), kQXMotionBadVariable);
}

// The wait: the status read once before the first time comparison, a sleep
// of the interval between reads, -70136 when the time-out has passed.
TEST_F(MotionMoveTest, WaitMoveStatusSleepsBetweenReadsUntilTheStatusOrTheTimeOut) {
    mEmu.addBoard(1, 27);
    FactoryPart<IMovePart> move(*this, 1, kQXIdMoveTrajectory);
    ASSERT_NE(move.Get(), nullptr);
    ASSERT_EQ(move->SelectAxis(1), 0);
    // With an interval of 10 the reads fall at 0, 10, 20 and 30 on the clock. A time-out of 25 is
    // first seen as passed at 30, after four reads, and one of exactly 30 ends at the same read,
    // so reaching the limit counts as passed. With a time-out of 0 there is still one read, and a
    // non-zero status found by it wins over the time-out.
    const struct {
        const char* mName;
        uint16_t mValue;
        uint32_t mZeroReads, mTimeout, mInterval;
        int32 mResult;
        uint32_t mReads, mSlept;
    } rows[] = {
        {"non-zero on the third read", 4, 2, 1000, 10, 0, 3, 20},
        {"non-zero at once", 4, 0, 0, 10, 0, 1, 0},
        {"time-out 0", 0, 0, 0, 10, kTimedOut, 1, 0},
        {"time-out between reads", 0, 0, 25, 10, kTimedOut, 4, 30},
        {"time-out on a read", 0, 0, 30, 10, kTimedOut, 4, 30},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mName);
        mEmu.setMoveStatus(1, 1, 6, r.mValue, r.mZeroReads);
        mEmu.logClear();
        // The difference of two unsigned readings stays right even if the clock wraps between
        // them.
        const uint32_t before = mEmu.timeGetTime();
        EXPECT_EQ(move->WaitMoveStatus(6, r.mTimeout, r.mInterval), r.mResult);
        EXPECT_EQ(mEmu.timeGetTime() - before, r.mSlept);
        EXPECT_EQ(mEmu.logCount(), r.mReads);
        for (uint32_t i = 0; i < mEmu.logCount(); i++)
            EXPECT_EQ(Words(i), (std::vector<uint16_t>{0x0401, 446, 6, 0xFF0A}));
    }
    // In variable mode the status reads as 0: the wait runs to its time-out.
    ASSERT_EQ(move->SetVariable(2), 0);
    // The value 4 would be there at the first read, so a wait that used the board's answer would
    // return 0 at once. Instead it reads at 0, 10 and 20 and then gives up.
    mEmu.setMoveStatus(1, 1, 6, 4, 0);
    mEmu.logClear();
    EXPECT_EQ(move->WaitMoveStatus(6, 20, 10), kTimedOut);
    EXPECT_EQ(mEmu.logCount(), 3u);
    // A failed read ends the wait with its error.
    ASSERT_EQ(move->SetVariable(0xFF), 0);
    mEmu.injectFault(kQXEmuFaultStatus, 0x0C, 1);
    EXPECT_EQ(move->WaitMoveStatus(6, 1000, 10), 0x0C);
}

// The wait lets go of the library's lock while it sleeps: another thread's
// call finishes during the sleep, with its own result.
class MotionWaitLockTest : public MotionMoveTest {
protected:
    // The pointer is set first because HookSleep goes through it, and the table is registered
    // before the base SetUp attaches the library's objects.
    void SetUp() override {
        // Before the fixture's clock table, so that Sleep is answered here.
        sTest = this;
        ASSERT_TRUE(ExtCodeRegisterExportTable(&HookExports));
        MotionMoveTest::SetUp();
    }
    // Taken down in reverse: the base class first lets the library go, and only then do the table
    // and the pointer that the hook depends on disappear.
    void TearDown() override {
        MotionMoveTest::TearDown();
        ExtCodeUnregisterExportTable(&HookExports);
        sTest = nullptr;
    }
    static void* HookExports(const char* name) {
        // Every other name gets null here, which leaves the remaining clock functions to the
        // fixture's own table.
        return std::strcmp(name, "Sleep") == 0 ? reinterpret_cast<void*>(&HookSleep) : nullptr;
    }
    // Stands in for Sleep on the thread that is waiting. It is called through a plain function
    // pointer, so it is static and finds its test through sTest.
    static void QX_STDCALL HookSleep(uInt32 ms) {
        MotionWaitLockTest* t = sTest;
        // The emulator's sleep is still called, so the virtual clock moves on as in the other
        // tests.
        t->mEmu.sleep(ms);
        // The future becomes valid with the assignment below, so later sleeps of the same wait
        // start no second thread.
        if (t->mOther.valid()) return; // once
        // The async policy is needed: a deferred call would run only when its result is asked for,
        // and wait_for would never report it as ready.
        t->mOther = std::async(std::launch::async, [t] { return t->Pending(); });
        // Bounded: were the lock held here, the other call could not finish.
        t->mFinishedInSleep = t->mOther.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    static inline MotionWaitLockTest* sTest = nullptr;
    std::future<int32> mOther;
    bool mFinishedInSleep = false;
};

TEST_F(MotionWaitLockTest, WaitMoveStatusLetsOtherCallersInWhileItSleeps) {
    mEmu.addBoard(1, 27);
    FactoryPart<IMovePart> move(*this, 1, kQXIdMoveTrajectory);
    ASSERT_NE(move.Get(), nullptr);
    ASSERT_EQ(move->SelectAxis(1), 0);
    // Two reads answer 0 and the third gives 1, so the wait sleeps twice and the hook is sure to
    // run.
    mEmu.setMoveStatus(1, 1, 0, 1, 2);
    EXPECT_EQ(move->WaitMoveStatus(0, 1000, 5), 0);
    // Fatal, because calling get() on a future that was never started is not allowed.
    ASSERT_TRUE(mOther.valid());
    EXPECT_TRUE(mFinishedInSleep);
    // The other call must come back with its own answer and not with a result that belongs to the
    // wait.
    EXPECT_EQ(mOther.get(), qxtest::kQXMotionNotImpl);
}

} // namespace

namespace {

// Empty arrays (heap blocks of no element, so that a read or write of one
// is caught): in variable mode the reference is the first element, which an
// empty array does not have, and the count is checked before any element is
// read; types 1 and 2 of the space's move data read one value, for which an
// empty array has no room in either mode. Nothing is sent for a refusal.
TEST_F(MotionMoveTest, EmptyArraysAreRefusedBeforeAnyElementIsTouched) {
    mEmu.addBoard(1, 27);
    FactoryPart<ITargetPositionPart> target(*this, 1, kQXIdTargetPositionMove);
    ASSERT_NE(target.Get(), nullptr);
    // Both replies hold two values, so a read that went by the reply's count instead of the
    // caller's 0 would write into an array without elements.
    Reply(455, Cat({{2}, DoubleWords(1.5), DoubleWords(2.5)}));
    Reply(470, Cat({{2}, DoubleWords(1.5), DoubleWords(2.5)}));
    // An array new of no elements still gives a non-null pointer, so a refusal here comes from the
    // count and not from a null check.
    std::unique_ptr<double[]> a(new double[0]);
    std::unique_ptr<double[]> b(new double[0]);
    const struct {
        const char* mName;
        bool mVariable;
        std::function<int32()> mCall;
        int32 mResult;
    } rows[] = {
        {"ReadCoordinateCurrentMoveData type 0", true,
         [&] { return target->ReadCoordinateCurrentMoveData(0, 0, a.get()); }, kQXMotionBadValue},
        {"ReadCoordinateCurrentMoveData type 1", true,
         [&] { return target->ReadCoordinateCurrentMoveData(1, 0, a.get()); }, kQXMotionBadValue},
        {"ResetCoordinatePosition", true, [&] { return target->ResetCoordinatePosition(0, a.get(), b.get()); },
         kQXMotionBadValue},
        {"LoadCoordinateTargetPosition", true, [&] { return target->LoadCoordinateTargetPosition(0, a.get()); },
         kQXMotionBadValue},
        {"GetCoordinateTargetPosition", true, [&] { return target->GetCoordinateTargetPosition(0, a.get()); },
         kQXMotionBadValue},
        {"ReadCoordinateCurrentMoveData type 2 as data", false,
         [&] { return target->ReadCoordinateCurrentMoveData(2, 0, a.get()); }, kQXMotionBadValue},
        // As data, an empty list reads no values and sends its count 0.
        {"ReadCoordinateCurrentMoveData type 0 as data", false,
         [&] { return target->ReadCoordinateCurrentMoveData(0, 0, a.get()); }, 0},
        {"GetCoordinateTargetPosition as data", false, [&] { return target->GetCoordinateTargetPosition(0, a.get()); },
         0},
        {"LoadCoordinateTargetPosition as data", false,
         [&] { return target->LoadCoordinateTargetPosition(0, a.get()); }, 0},
        {"ResetCoordinatePosition as data", false, [&] { return target->ResetCoordinatePosition(0, a.get(), b.get()); },
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mName);
        // 7 switches to variable mode and 255 back to data; it is set for every row because the
        // table uses both.
        ASSERT_EQ(target->SetVariable(r.mVariable ? 7 : 255), 0);
        // With a space selected, a row cannot be refused for want of a resource, which leaves the
        // count as the reason.
        ASSERT_EQ(target->SelectCoordinate(1), 0);
        mEmu.logClear();
        EXPECT_EQ(r.mCall(), r.mResult);
        // An accepted empty list still sends exactly one packet, while a refused one sends none.
        EXPECT_EQ(mEmu.logCount(), r.mResult == 0 ? 1u : 0u);
    }
}

} // namespace
