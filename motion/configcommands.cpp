// The configuration command objects (configcommands.h).

#include "motion/configcommands.h"

#include <cmath>

#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/motionobjects.h"
#include "motion/motionparts.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"

namespace {

// Builds the packets that configure axes, encoders, stepper outputs and analog channels, and
// copies axis settings from the attribute store to the board. A Select method checks a number
// against the board's count and points the object at that resource; later operations refuse to run
// without a fitting selection. An operation fills the object's packet, checks its values on the
// way and sends only when none was refused, with errors going to the shared slot that loops test
// after each step. A download goes axis by axis and section by section: store values are gathered
// in a record, which WriteSection then sends one parameter at a time.
constexpr int32 kCmdWriteParameter = 432;
constexpr int32 kCmdReadParameter = 433;
constexpr int32 kCmdCommutationMode = 488;
constexpr int32 kCmdCommutationParameter = 489;
constexpr int32 kCmdStepperOutput = 490;
constexpr int32 kCmdInhibitOutput = 491;
constexpr int32 kCmdBreakpointOutput = 492;
constexpr int32 kCmdAdc493 = 493;
constexpr int32 kCmdLimitFilter = 494;
constexpr int32 kCmdStiction = 496;
constexpr int32 kCmdAdc401 = 401;
constexpr int32 kCmdDac61 = 61;
constexpr int32 kCmdReadAdc = 480;

constexpr uInt32 kAttrInitialize = 184;
constexpr uInt32 kAttrAxisCount = 0;
constexpr uInt32 kLastParameterType = 13;
constexpr uInt32 kLastCommutationType = 7;
constexpr uInt32 kLastSection = 5;
// A download covers sections 0 to 4, although SetSection also accepts section 5. The count must
// match the rows of kDownload.
constexpr uInt32 kDownloadSections = 5;

// Ranges a double may be truncated into: one 16-bit word takes the low
// bits of any 32-bit integer; two words any signed or unsigned 32-bit one.
constexpr float64 kInt32Low = -2147483648.0;
constexpr float64 kInt32High = 2147483647.0;
constexpr float64 kUInt32High = 4294967295.0;

// The board types that accept the extra field of the output commands: c of the stepper and inhibit
// outputs, and b of the breakpoint output.
bool IsCalibratedType(int32 type) {
    return type == 34 || type == 35;
}

bool IsStictionType(int32 type) {
    switch (type) {
    case 27:
    case 28:
    case 34:
    case 35:
    case 36:
    case 37:
        return true;
    default:
        return false;
    }
}

// Adds the error report that MotionTruncate itself leaves out, so callers can simply return on
// false.
bool Truncated(float64 v, float64 lo, float64 hi, int64_t* out) {
    if (MotionTruncate(v, lo, hi, out)) return true;
    MotionStatus().Set(kQXMotionBadValue);
    return false;
}

// Where each record field goes, by parameter type.
struct SectionField {
    uInt32 mType;
    // Must agree with the declared type of the field at mOffset: true reads a float64 there, false
    // an int32, and nothing checks the cast.
    bool mReal;
    size_t mOffset;
};
// This is also the order of the packets, for writing and reading alike. Type 9 comes after 11, not
// after 8, so keep the sequence when adding an entry.
constexpr SectionField kSectionOrder[] = {
    {0, false, offsetof(AxisSettingsSection, mP0)},   {1, false, offsetof(AxisSettingsSection, mP1)},
    {2, false, offsetof(AxisSettingsSection, mP2)},   {3, false, offsetof(AxisSettingsSection, mP3)},
    {4, false, offsetof(AxisSettingsSection, mP4)},   {5, true, offsetof(AxisSettingsSection, mP5)},
    {6, true, offsetof(AxisSettingsSection, mP6)},    {7, true, offsetof(AxisSettingsSection, mP7)},
    {8, true, offsetof(AxisSettingsSection, mP8)},    {10, false, offsetof(AxisSettingsSection, mP10)},
    {11, true, offsetof(AxisSettingsSection, mP11)},  {9, true, offsetof(AxisSettingsSection, mP9)},
    {12, false, offsetof(AxisSettingsSection, mP12)}, {13, false, offsetof(AxisSettingsSection, mP13)},
};

// The store's attributes of one download section, in query order: the
// integer ones, then the real ones. A field that a section does not query
// keeps what the record held.
struct SectionQuery {
    size_t mOffset;
    uInt32 mAttribute;
};
// The counts say how many slots are used. Unused slots are zero and would look like attribute 0 at
// offset 0, so loops must stop at the count.
struct SectionQueries {
    SectionQuery mInts[6];
    int mIntCount;
    SectionQuery mReals[6];
    int mRealCount;
};
#define QX_FIELD(f) offsetof(AxisSettingsSection, f)
// The row index is the section number that DownloadSettings hands to SetSection, so rows cannot be
// reordered.
constexpr SectionQueries kDownload[kDownloadSections] = {
    {{{QX_FIELD(mP0), 83}, {QX_FIELD(mP1), 82}, {QX_FIELD(mP2), 84}, {QX_FIELD(mP3), 178}, {QX_FIELD(mP4), 79}},
     5,
     {{QX_FIELD(mP5), 177}, {QX_FIELD(mP6), 80}, {QX_FIELD(mP7), 81}, {QX_FIELD(mP8), 204}, {QX_FIELD(mP9), 194}},
     5},
    {{{QX_FIELD(mP12), 235},
      {QX_FIELD(mP13), 236},
      {QX_FIELD(mP0), 85},
      {QX_FIELD(mP3), 147},
      {QX_FIELD(mP4), 148},
      {QX_FIELD(mP10), 228}},
     6,
     {{QX_FIELD(mP5), 86},
      {QX_FIELD(mP6), 149},
      {QX_FIELD(mP7), 150},
      {QX_FIELD(mP8), 205},
      {QX_FIELD(mP9), 195},
      {QX_FIELD(mP11), 229}},
     6},
    {{{QX_FIELD(mP0), 165}, {QX_FIELD(mP1), 166}, {QX_FIELD(mP3), 175}, {QX_FIELD(mP4), 170}},
     4,
     {{QX_FIELD(mP5), 169}, {QX_FIELD(mP6), 171}, {QX_FIELD(mP7), 172}, {QX_FIELD(mP8), 208}, {QX_FIELD(mP9), 198}},
     5},
    {{{QX_FIELD(mP1), 151}, {QX_FIELD(mP3), 173}, {QX_FIELD(mP4), 155}},
     3,
     {{QX_FIELD(mP5), 154}, {QX_FIELD(mP6), 156}, {QX_FIELD(mP7), 157}, {QX_FIELD(mP8), 206}, {QX_FIELD(mP9), 196}},
     5},
    {{{QX_FIELD(mP1), 158}, {QX_FIELD(mP3), 174}, {QX_FIELD(mP4), 161}},
     3,
     {{QX_FIELD(mP5), 164}, {QX_FIELD(mP6), 162}, {QX_FIELD(mP7), 163}, {QX_FIELD(mP8), 207}, {QX_FIELD(mP9), 197}},
     5},
};
#undef QX_FIELD

// The offset must come from offsetof on this record and T must be the field's real type; a
// mismatch would read or overwrite neighbouring fields.
template <class T> T* FieldAt(AxisSettingsSection* r, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(r) + offset);
}
template <class T> const T* FieldAt(const AxisSettingsSection* r, size_t offset) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(r) + offset);
}

} // namespace

bool MotionTruncate(float64 v, float64 lo, float64 hi, int64_t* out) {
    // Compared before converting: the conversion of NaN, an infinity or a
    // value past the target's range is undefined.
    if (!(v >= lo - 1.0 && v <= hi + 1.0)) return false;
    // The first test lets values through up to one past each limit, so that a fraction which
    // truncates into the range is not refused too early.
    float64 t = std::trunc(v);
    // With hi 2147483647, the value 2147483647.5 truncates to the limit and is accepted, while
    // 2147483648.0 passes the first test and is refused here.
    if (t < lo || t > hi) return false;
    *out = int64_t(t);
    return true;
}

// A missing import gives an ordinary error code instead of a call through a null pointer. The slot
// is not touched here; callers pass the result to Set.
int32 MotionStoreInt(uInt32 board, uInt32 resource, uInt32 attribute, uInt32* out) {
    auto query = QXMotionImports().mIntAttribute;
    return query ? query(board, resource, attribute, out) : kQXMotionNoObject;
}

int32 MotionStoreReal(uInt32 board, uInt32 resource, uInt32 attribute, float64* out) {
    auto query = QXMotionImports().mRealAttribute;
    return query ? query(board, resource, attribute, out) : kQXMotionNoObject;
}

void CBoardPartCommands::Initialize() {
    CMotionStatus& status = MotionStatus();
    IMotionFactory* factory = nullptr;
    if (MotionGetFactory(&factory) != 0 || !factory) {
        status.Set(kQXMotionNoObject);
        return;
    }
    factory->SetBoard(mBoardId);
    void* out = nullptr;
    factory->CreateInstance(nullptr, kQXIdBoardConfig, &out);
    if (auto* part = static_cast<IBoardConfigPart*>(out)) {
        uInt32 gate = 0;
        // Attribute 184 acts as the switch: a store error or a zero skips the part's Initialize,
        // and both references are still released afterwards.
        if (status.Set(MotionStoreInt(mBoardId, 0, kAttrInitialize, &gate)) == 0 && gate != 0)
            status.Set(part->Initialize());
        part->Release();
    }
    factory->Release();
}

void CBoardConfigCommands::DownloadSettings() {
    CMotionStatus& status = MotionStatus();
    uInt32 axes = 0;
    if (status.Set(MotionStoreInt(mBoardId, 0, kAttrAxisCount, &axes)) != 0) return;
    // One record serves the whole download, so unqueried fields go out with the value stored last.
    // For example, mP2 is queried for section 0 only and is sent again with sections 1 to 4.
    AxisSettingsSection record{};
    for (uInt32 axis = 1; axis <= axes; axis++) {
        // WriteParameter addresses its packets by the resource this sets, whereas the store
        // queries below take the axis number directly.
        SelectAxis(axis);
        if (status.IsError()) return;
        for (uInt32 s = 0; s < kDownloadSections; s++) {
            const SectionQueries& q = kDownload[s];
            for (int i = 0; i < q.mIntCount; i++) {
                uInt32 v = 0;
                // A failed query returns before this section is sent, so no section goes out
                // partly refreshed; sections written earlier stay on the board.
                if (status.Set(MotionStoreInt(mBoardId, axis, q.mInts[i].mAttribute, &v)) != 0) return;
                *FieldAt<int32>(&record, q.mInts[i].mOffset) = int32(v);
            }
            for (int i = 0; i < q.mRealCount; i++) {
                float64 v = 0;
                if (status.Set(MotionStoreReal(mBoardId, axis, q.mReals[i].mAttribute, &v)) != 0) return;
                *FieldAt<float64>(&record, q.mReals[i].mOffset) = v;
            }
            // Has to precede WriteSection, since each parameter packet carries the current section
            // number.
            SetSection(s);
            WriteSection(&record);
            if (status.IsError()) return;
        }
    }
}

void CBoardConfigCommands::SetSection(uInt32 s) {
    if (s > kLastSection) {
        MotionStatus().Set(kQXMotionBadArgument);
        return;
    }
    mSection = s;
}

void CBoardConfigCommands::WriteParameter(uInt32 type, float64 value) {
    CMotionStatus& status = MotionStatus();
    mPacket.Begin(int32(mResource), kCmdWriteParameter);
    mPacket.Add16(int32(type));
    mPacket.Add16(int32(mSection));
    // Returning after Begin only abandons the packet: nothing reaches the board until Send at the
    // end.
    if (type > kLastParameterType) {
        status.Set(kQXMotionBadParameterType);
        return;
    }
    int64_t n = 0;
    switch (type) {
    case 5:
    case 6:
    case 7:
    case 11:
    case 9:
        // Type 9 may go up to 4294967295 because ReadParameter returns it unsigned. The other
        // types here are signed, so the same value is refused for type 5.
        if (!Truncated(value, kInt32Low, type == 9 ? kUInt32High : kInt32High, &n)) return;
        mPacket.Add32(uInt32(n));
        break;
    case 8:
        // Written as a negated range test so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(value >= 0.0 && value <= 150.0)) {
            status.Set(kQXMotionBadValue);
            return;
        }
        // Converts a percentage to fixed point with 256 standing for 100 percent: 50 becomes 128
        // and the maximum of 150 becomes 384. The fraction is cut off.
        mPacket.Add16(int32(value * 0.01 * 256.0));
        break;
    default:
        if (!Truncated(value, kInt32Low, kInt32High, &n)) return;
        // Type 2 accepts 2 and 3 as other forms of 0 and 1: writing 3 sends 1. ReadParameter folds
        // the board's answer in the same way.
        if (type == 2 && (n == 2 || n == 3)) n -= 2;
        // Negative values go out as their 16-bit two's-complement word: -1 is sent as 0xFFFF.
        mPacket.Add16(int32(n & 0xFFFF));
        break;
    }
    mPacket.Send();
}

void CBoardConfigCommands::ReadParameter(uInt32 type, float64* out) {
    CMotionStatus& status = MotionStatus();
    if (!out) {
        status.Set(kQXMotionBadArgument);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdReadParameter);
    mPacket.Add16(int32(type));
    mPacket.Add16(int32(mSection));
    mPacket.SendAndRead();
    if (status.IsError()) return;
    // The type is checked after the exchange here, unlike in WriteParameter, so an error from the
    // exchange is reported ahead of a bad type.
    if (type > kLastParameterType) {
        status.Set(kQXMotionBadParameterType);
        return;
    }
    uInt16 w = 0;
    uInt32 d = 0;
    switch (type) {
    case 5:
    case 6:
    case 7:
    case 11:
        mPacket.Read32(&d);
        // The cast through int32 restores the sign: 0xFFFFFFFE gives -2. For type 9 below, the
        // same word gives 4294967294.
        if (!status.IsError()) *out = float64(int32(d));
        break;
    case 9:
        mPacket.Read32(&d);
        if (!status.IsError()) *out = float64(d);
        break;
    case 8:
        mPacket.Read16(&w);
        // Undoes the fixed point of WriteParameter: 384 gives 150. One step is 0.390625 percent,
        // so 33 is written as 84 and reads back as 32.8125.
        if (!status.IsError()) *out = float64(w) * (1.0 / 256.0) * 100.0;
        break;
    case 2:
        mPacket.Read16(&w);
        if (!status.IsError()) *out = (w == 2 || w == 3) ? float64(w - 2) : float64(w);
        break;
    default:
        mPacket.Read16(&w);
        if (!status.IsError()) *out = float64(w);
        break;
    }
}

void CBoardConfigCommands::WriteSection(const AxisSettingsSection* record) {
    CMotionStatus& status = MotionStatus();
    if (!record) {
        status.Set(kQXMotionBadArgument);
        return;
    }
    for (const SectionField& f : kSectionOrder) {
        // Integer fields are widened to float64 to suit WriteParameter; every int32 is exact in
        // that type, so nothing is lost.
        float64 v = f.mReal ? *FieldAt<float64>(record, f.mOffset) : float64(*FieldAt<int32>(record, f.mOffset));
        WriteParameter(f.mType, v);
        // The parameters sent before a failure are already on the board; there is no step back to
        // the old section.
        if (status.IsError()) return;
    }
}

void CBoardConfigCommands::ReadSection(AxisSettingsSection* record) {
    CMotionStatus& status = MotionStatus();
    if (!record) {
        status.Set(kQXMotionBadArgument);
        return;
    }
    for (const SectionField& f : kSectionOrder) {
        float64 v = 0;
        ReadParameter(f.mType, &v);
        // Fields read before the failure have been overwritten by now, while the later ones keep
        // what the caller had in the record.
        if (status.IsError()) return;
        if (f.mReal) {
            *FieldAt<float64>(record, f.mOffset) = v;
        } else {
            // The board's words fit an int32 whatever they hold.
            *FieldAt<int32>(record, f.mOffset) = int32(int64_t(v));
        }
    }
}

void CAxisCommands::Attach(uInt32 boardId) {
    CResourceCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    // This count is the limit for SelectStepperOutput; until it has been read it has to come after
    // the base Attach, which ties the object to its board.
    ReadInfo(kQXInfoStepperOutputs, &mStepperCount);
}

void CAxisCommands::SelectAxis(uInt32 n) {
    if (n == 0 || n > mAxisCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mAxis = n;
    // Clearing the other selections lets later methods tell from mAxis alone whether mResource
    // names an axis. SelectCoordinate and SelectStepperOutput clear mAxis for the same reason.
    mCoordinate = 0;
    mStepperOutput = 0;
    mResource = n;
}

void CAxisCommands::SelectCoordinate(uInt32 n) {
    if (n == 0 || n > mCoordinateCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mCoordinate = n;
    mAxis = 0;
    mStepperOutput = 0;
    mResource = kQXResourceSpace + n;
}

void CAxisCommands::SelectStepperOutput(uInt32 n) {
    if (n == 0 || n > mStepperCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mStepperOutput = n;
    mAxis = 0;
    mCoordinate = 0;
    mResource = kQXResourceStepper + n;
}

void CAxisCommands::SetCommutationMode(uInt32 mode) {
    // A nonzero resource is not enough: it may belong to a coordinate or a stepper output, and
    // this command is for axes only.
    if (mResource == 0 || mAxis == 0) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdCommutationMode);
    mPacket.Add16(int32(mode));
    mPacket.Send();
}

void CAxisCommands::LoadCommutationParameter(uInt32 type, float64 value) {
    CMotionStatus& status = MotionStatus();
    if (mAxis == 0) {
        status.Set(kQXMotionNoResource);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdCommutationParameter);
    mPacket.Add16(int32(type));
    if (type > kLastCommutationType) {
        status.Set(kQXMotionBadParameterType);
        return;
    }
    int64_t n = 0;
    // The limit applies to the truncated number, so 2.9 is accepted as 2 for type 0, whose limit
    // is 2. On success the value is already in the packet.
    auto integerAtMost = [&](int64_t limit) {
        if (!Truncated(value, kInt32Low, kInt32High, &n)) return false;
        if (n > limit) {
            status.Set(kQXMotionBadValue);
            return false;
        }
        mPacket.Add16(int32(n & 0xFFFF));
        return true;
    };
    switch (type) {
    case 0:
        if (!integerAtMost(2)) return;
        break;
    case 2:
        if (!integerAtMost(10000)) return;
        break;
    case 3:
    case 6:
    case 7:
        if (!integerAtMost(1)) return;
        break;
    case 1:
        if (!(value >= 0.0 && value <= 10.0)) {
            status.Set(kQXMotionBadValue);
            return;
        }
        mPacket.Add64(value);
        break;
    case 4:
        // The upper bound is exclusive because 360 would be the same angle as 0. NaN fails the
        // test too.
        if (!(value >= 0.0 && value < 360.0)) {
            status.Set(kQXMotionBadValue);
            return;
        }
        // Converts degrees to a fraction of a turn by multiplying with 1/360: 90 is sent as 0.25.
        mPacket.Add64(value * 0.002777777777777778);
        break;
    // Only type 5 arrives here, since types above 7 were refused and the rest have cases. The
    // packet carries the value and then its reciprocal, so 4.0 is followed by 0.25.
    default: // 5
        mPacket.Add64(value);
        mPacket.Add64(1.0 / value);
        break;
    }
    mPacket.Send();
}

void CAxisCommands::ConfigureStepperOutput(uInt32 a, uInt32 b, uInt32 c) {
    CMotionStatus& status = MotionStatus();
    // Accepts an axis or a stepper output as the target; a selected coordinate is refused.
    if (mResource == 0 || (mAxis == 0 && mStepperOutput == 0)) {
        status.Set(kQXMotionNoResource);
        return;
    }
    if (c != 0 && !IsCalibratedType(mBoardType)) {
        status.Set(kQXMotionBadValue);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdStepperOutput);
    // Packs a into bits 0-1, b into bits 2-3 and c from bit 4 up: 1, 2 and 1 give 25. Nothing is
    // masked, so a and b must lie in 0 to 3 or they spill into the next field.
    mPacket.Add16(int32(a | (b << 2) | (c << 4)));
    mPacket.Send();
}

void CEncoderCommands::SelectEncoder(uInt32 n) {
    // Encoders are bounded by the axis count; no separate encoder count is read.
    if (n == 0 || n > mAxisCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mEncoder = n;
    mResource = kQXResourceEncoder + n;
    // With mAxis cleared, the axis-only operations refuse an encoder selection, while
    // ConfigureBreakpointOutput accepts it through mEncoder.
    mAxis = 0;
    mCoordinate = 0;
}

void CEncoderCommands::ConfigureInhibitOutput(uInt32 a, uInt32 b, uInt32 c) {
    CMotionStatus& status = MotionStatus();
    if (mResource == 0 || mAxis == 0) {
        status.Set(kQXMotionNoResource);
        return;
    }
    if (c != 0 && !IsCalibratedType(mBoardType)) {
        status.Set(kQXMotionBadValue);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdInhibitOutput);
    mPacket.Add16(int32(a | (b << 2) | (c << 4)));
    mPacket.Send();
}

void CEncoderCommands::ConfigureBreakpointOutput(uInt32 a, uInt32 b) {
    if (mResource == 0 || (mAxis == 0 && mEncoder == 0)) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    // Other board types have b dropped without an error, in contrast to the inhibit output, which
    // refuses a nonzero c there.
    if (!IsCalibratedType(mBoardType)) b = 0;
    mPacket.Begin(int32(mResource), kCmdBreakpointOutput);
    mPacket.Add16(int32(a | (b << 2)));
    mPacket.Send();
}

void CEncoderCommands::LoadLimitFilterFrequency(uInt32 value) {
    if (mResource == 0 || mAxis == 0) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdLimitFilter);
    mPacket.Add16(int32(value));
    mPacket.Send();
}

// The selection is tested before the board type, so a call with no axis selected reports the
// missing resource even on a board type without this command.
bool CStictionCommands::CheckStiction() {
    CMotionStatus& status = MotionStatus();
    if (mResource == 0 || mAxis == 0) {
        status.Set(kQXMotionNoResource);
        return false;
    }
    if (!IsStictionType(mBoardType)) {
        status.Set(kQXMotionUnsupported);
        return false;
    }
    return true;
}

void CStictionCommands::LoadStictionParameter(uInt32 type, float64 value) {
    if (!CheckStiction()) return;
    mPacket.Begin(int32(mResource), kCmdStiction);
    mPacket.Add16(int32(type));
    mPacket.Add64(value);
    mPacket.Send();
}

void CStictionCommands::LoadAllStictionParameters(int32 mode, float64 w67, float64 w89, float64 w1011, float64 w1213) {
    if (!CheckStiction()) return;
    // The packet types do not follow the argument order: w89 goes out as type 3 ahead of w67 as
    // type 4. The mode is sent first, as type 0.
    const struct {
        uInt32 mType;
        float64 mValue;
    } packets[] = {{0, float64(mode)}, {3, w89}, {4, w67}, {5, w1011}, {6, w1213}};
    // Each value travels in its own packet, so a failure midway leaves the earlier ones loaded.
    for (const auto& p : packets) {
        LoadStictionParameter(p.mType, p.mValue);
        if (MotionStatus().IsError()) return;
    }
}

void CAnalogCommands::Attach(uInt32 boardId) {
    CVariableCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    // Both counts must be known before a selection can work, since they start as the limits for
    // SelectADC and SelectDAC.
    if (!ReadInfo(kQXInfoAdcChannels, &mAdcCount)) return;
    ReadInfo(kQXInfoDacChannels, &mDacCount);
}

void CAnalogCommands::SelectADC(uInt32 n) {
    if (n == 0 || n > mAdcCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mAdc = n;
    // ADC and DAC selections share mResource, so choosing one clears the other. Otherwise NeedDac
    // would pass while the resource names an ADC.
    mDac = 0;
    mResource = kQXResourceAdc + n;
}

void CAnalogCommands::SelectDAC(uInt32 n) {
    if (n == 0 || n > mDacCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mDac = n;
    mAdc = 0;
    mResource = kQXResourceDac + n;
}

// Testing mAdc as well as mResource keeps an ADC command from being addressed to a selected DAC.
bool CAnalogCommands::NeedAdc() {
    if (mResource != 0 && mAdc != 0) return true;
    MotionStatus().Set(kQXMotionNoResource);
    return false;
}

bool CAnalogCommands::NeedDac() {
    if (mResource != 0 && mDac != 0) return true;
    MotionStatus().Set(kQXMotionNoResource);
    return false;
}

void CAnalogCommands::AdcCommand493(uInt32 value) {
    if (!NeedAdc()) return;
    mPacket.Begin(int32(mResource), kCmdAdc493);
    mPacket.Add16(int32(value));
    mPacket.Send();
}

void CAnalogCommands::AdcCommand401(uInt32 value) {
    if (!NeedAdc()) return;
    mPacket.Begin(int32(mResource), kCmdAdc401);
    mPacket.Add16(int32(value));
    mPacket.Send();
}

void CAnalogCommands::DacCommand61(uInt32 value) {
    if (!NeedDac()) return;
    mPacket.Begin(int32(mResource), kCmdDac61);
    mPacket.Add16(int32(value));
    mPacket.Send();
}

void CAnalogCommands::ReadAdc480(int32* out) {
    if (!NeedAdc()) return;
    mPacket.Begin(int32(mResource), kCmdReadAdc);
    mPacket.SendAndRead();
    // The reply is taken from the packet only while IsVariableUnset holds. In the other case, as
    // after an error, out keeps the value the caller gave it.
    if (MotionStatus().IsError() || !IsVariableUnset()) return;
    uInt32 v = 0;
    mPacket.Read32(&v);
    // The 32-bit reply is signed: 0xFFFFFFFF is returned as -1.
    if (!MotionStatus().IsError()) *out = int32(v);
}
