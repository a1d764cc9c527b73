// The arc command object (movecommands.h): arc parameters, each loaded or
// read on the selected coordinate space. Angles travel in the board's
// encoding (MotionAngleToBoard); every value is checked against its range
// before a packet is begun, so a refused call sends nothing.

#include "motion/configcommands.h"
#include "motion/motionerrors.h"
#include "motion/motionstatus.h"
#include "motion/movecommands.h"

namespace {

constexpr int32 kCmdLoadArcParameter = 476;
constexpr int32 kCmdGetArcParameter = 477;
constexpr int32 kCmdLoadAllArcParameters = 478;
constexpr int32 kCmdGetAllArcParameters = 479;

// Limits of the arc values, in degrees where they are angles.
constexpr float64 kLastStartAngle = 359.999313;
constexpr float64 kTravelLimit = 1474560.0;
constexpr float64 kLastCircleAngle = 90.0;
constexpr float64 kFirstSteps = 2.0;
constexpr float64 kLastSteps = 2147483647.0;

// The parameters of a record in the order the board reads and answers
// them for one arc.
enum ArcParameter : uInt32 { kStart = 0, kTravel = 1, kSecond = 2, kCircle = 3, kPlain = 4, kSteps = 5 };

constexpr uInt32 kAllowZero = 1;
constexpr uInt32 kRefuseZero = 0;

bool Inside(float64 v, float64 lo, float64 hi) {
    return v >= lo && v <= hi; // false for NaN
}

// A reference's integer form; -70154 when it has none.
bool Truncated(float64 v, uInt32* ref) {
    int64_t t = 0;
    if (!MotionTruncate(v, -2147483648.0, 4294967295.0, &t)) {
        MotionStatus().Set(kQXMotionBadVariable);
        return false;
    }
    *ref = uInt32(t);
    return true;
}

} // namespace

float64 MotionAngleToBoard(float64 degrees) {
    return degrees * 65536.0 * 0.022222222222222223;
}

float64 MotionAngleFromBoard(float64 raw) {
    return raw * 45.0 * 0.0000152587890625;
}

bool CArcCommands::ArcValue(uInt32 arcType, uInt32 parameter, float64 value, float64* out) {
    bool ok = true;
    bool angle = false;
    switch (parameter) {
    case kStart:
        ok = Inside(value, 0.0, kLastStartAngle);
        angle = true;
        break;
    case kTravel:
        ok = Inside(value, -kTravelLimit, kTravelLimit);
        angle = true;
        break;
    case kSecond:
        ok = arcType != 1 && Inside(value, 0.0, kLastStartAngle);
        angle = true;
        break;
    case kCircle:
        ok = arcType != 1 || Inside(value, 0.0, kLastCircleAngle);
        angle = true;
        break;
    case kPlain:
        ok = arcType != 2;
        break;
    case kSteps:
        ok = Inside(value, kFirstSteps, kLastSteps);
        break;
    default:
        break;
    }
    if (!ok) {
        MotionStatus().Set(kQXMotionBadValue);
        return false;
    }
    *out = angle ? MotionAngleToBoard(value) : value;
    return true;
}

void CArcCommands::SetOperationMode(uInt32 mode) {
    if (!NeedSpace()) return;
    if (mode != 0) {
        MotionStatus().Set(kQXMotionBadValue);
        return;
    }
    SendOperationMode(0);
}

void CArcCommands::LoadArcParameter(uInt32 arcType, uInt32 parameter, float64 value) {
    if (!NeedSpace()) return;
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    float64 sent = 0;
    if (variable ? !ReferenceOf(value, 1, kRefuseZero, &ref) : !ArcValue(arcType, parameter, value, &sent)) return;
    mPacket.Begin(int32(mResource), kCmdLoadArcParameter);
    mPacket.Add16(int32(arcType));
    mPacket.Add16(int32(parameter));
    if (variable)
        mPacket.Add16(int32(ref));
    else
        mPacket.Add64(sent);
    mPacket.Send();
}

void CArcCommands::LoadAllArcParameters(uInt32 arcType, float64 a, float64 b, float64 c, float64 d, float64 e,
                                        float64 f) {
    if (!NeedSpace()) return;
    // What travels after the arc type, in order: A, B, F, then D and C for
    // arc type 1 or E for arc type 2. D is the circle angle of type 1 (the
    // range 0-90 whatever the type); C is checked as a start angle.
    struct Item {
        uInt32 mParameter;
        float64 mValue;
    };
    Item items[5] = {{kStart, a}, {kTravel, b}, {kSteps, f}};
    int count = 3;
    if (arcType == 1) {
        items[count++] = {kCircle, d};
        items[count++] = {kStart, c};
    } else if (arcType == 2) {
        // E goes as it came: it is not the plain parameter's value here.
        items[count++] = {~0u, e};
    }
    const bool variable = !IsVariableUnset();
    float64 sent[5] = {};
    uInt32 refs[5] = {};
    for (int i = 0; i < count; i++) {
        const Item& it = items[i];
        if (variable) {
            if (!ReferenceOf(it.mValue, 1, kRefuseZero, &refs[i])) return;
        } else if (!ArcValue(it.mParameter == kCircle ? 1 : arcType, it.mParameter, it.mValue, &sent[i])) {
            return;
        }
    }
    mPacket.Begin(int32(mResource), kCmdLoadAllArcParameters);
    mPacket.Add16(int32(arcType));
    for (int i = 0; i < count; i++) {
        if (variable)
            mPacket.Add16(int32(refs[i]));
        else
            mPacket.Add64(sent[i]);
    }
    mPacket.Send();
}

void CArcCommands::GetArcParameter(uInt32 parameter, float64* value) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    if (variable && !ReferenceOf(*value, 1, kAllowZero, &ref)) return;
    mPacket.Begin(int32(mResource), kCmdGetArcParameter);
    mPacket.Add16(int32(parameter));
    if (variable) mPacket.Add16(int32(ref));
    mPacket.SendAndRead();
    if (slot.IsError() || variable) return;
    float64 r = 0;
    mPacket.Read64(&r);
    if (slot.IsError()) return;
    *value = parameter <= kCircle ? MotionAngleFromBoard(r) : r;
}

void CArcCommands::GetAllArcParameters(QXArcParameters* record) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    // The board's order, and which fields are angles.
    struct Field {
        float64 QXArcParameters::*mField;
        bool mAngle;
    };
    static constexpr Field kOrder[] = {
        {&QXArcParameters::mA, true}, {&QXArcParameters::mB, true}, {&QXArcParameters::mF, false},
        {&QXArcParameters::mD, true}, {&QXArcParameters::mC, true}, {&QXArcParameters::mE, false},
    };
    const bool variable = !IsVariableUnset();
    uInt32 refs[6] = {};
    if (variable)
        for (int i = 0; i < 6; i++)
            if (!Truncated(record->*kOrder[i].mField, &refs[i])) return;
    mPacket.Begin(int32(mResource), kCmdGetAllArcParameters);
    if (variable)
        for (uInt32 ref : refs)
            mPacket.Add16(int32(ref));
    mPacket.SendAndRead();
    if (slot.IsError() || variable) return;
    for (const Field& f : kOrder) {
        float64 r = 0;
        mPacket.Read64(&r);
        if (slot.IsError()) return;
        record->*f.mField = f.mAngle ? MotionAngleFromBoard(r) : r;
    }
}
