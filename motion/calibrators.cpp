// The calibration constants and the channel calibrators (calibrators.h).

#include "motion/calibrators.h"

#include <cmath>

#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/motionobjects.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"

namespace {

// Carries out the board-side steps of an analog calibration: it routes a source into an ADC
// channel, averages readings, loads trial trims and judges what each trial measured. The trim
// calibrators drive the constants part for sources and averages and the analog part for the DAC
// output, so a channel must be selected before anything is measured. Results go through the shared
// error slot, and CalibrationOk turns each into the test that ends a sequence early. The Measure
// methods store their output only after the last step has succeeded, so a failed measurement
// leaves the caller's value as it was.
constexpr int32 kCmdCalibrationSource = 487;
constexpr int32 kCmdLoadTrim = 421;
// The DAC words of a span measurement (about +-9.5 V) and the settling
// time of the looped-back output before it is read.
constexpr uInt32 kDacSpanWord = 31130;
constexpr uInt32 kDacSettleMs = 5;

} // namespace

// The test is on what Set returns, so recording a result and deciding whether to go on are a
// single step for the callers.
bool CalibrationOk(int32 result) {
    return MotionStatus().Set(result) == 0;
}

// On success the caller owns one reference to the part and must release it, as the destructors
// here do.
bool CalibrationObtainPart(uInt32 boardId, const QXGuid& id, void** out) {
    *out = nullptr;
    IMotionFactory* factory = nullptr;
    // MotionGetFactory stores -70038 itself when there is none.
    if (MotionGetFactory(&factory) != 0 || !factory) {
        MotionStatus().Set(kQXMotionNoObject);
        return false;
    }
    // CreateInstance's own result is not looked at: out was cleared on entry, so a refused board
    // and a failed creation both show up as a null pointer below.
    if (factory->SetBoard(boardId) == 0) factory->CreateInstance(nullptr, id, out);
    factory->Release();
    if (*out) return true;
    MotionStatus().Set(kQXMotionNoObject);
    return false;
}

void CalibrationSleep(uInt32 ms) {
    if (auto sleep = QXMotionImports().mSleep) sleep(ms);
}

// ---- CCalibrationConstantsCommands ----

CCalibrationConstantsCommands::~CCalibrationConstantsCommands() {
    if (mAnalog) mAnalog->Release();
}

void CCalibrationConstantsCommands::Attach(uInt32 boardId) {
    CBoardCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    if (!ReadInfo(kQXInfoAdcChannels, &mAdcCount)) return;
    // A repeated Attach has to drop the earlier part first, because the obtain below overwrites
    // the pointer and its reference could then no longer be released.
    if (mAnalog) {
        mAnalog->Release();
        mAnalog = nullptr;
    }
    CalibrationObtain(boardId, kQXIdAnalogIO, &mAnalog);
}

// Channel numbers start at 1, so a zero mChannel stands for no selection and the operations that
// address a channel stop here.
bool CCalibrationConstantsCommands::NeedChannel() {
    if (mChannel != 0 && mAnalog) return true;
    MotionStatus().Set(kQXMotionNoResource);
    return false;
}

void CCalibrationConstantsCommands::SelectChannel(uInt32 n) {
    if (n > mAdcCount || !mAnalog) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    mChannel = n;
    // This resource number addresses the packets built here, while SetADC points the analog part's
    // own reads at the same channel; the two must stay in step.
    mResource = kQXResourceAdc + n;
    CalibrationOk(mAnalog->SetADC(n));
}

void CCalibrationConstantsCommands::AverageAdcRead(uInt32 count, float64* out) {
    *out = 0.0;
    if (!NeedChannel()) return;
    if (count == 0) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // The analog part reads no plain ADC value on these boards: the first
    // reading ends the operation with its refusal.
    uInt8 reading[8] = {};
    for (uInt32 i = 0; i < count; i++)
        if (!CalibrationOk(mAnalog->ReadADC(reading))) return;
}

void CCalibrationConstantsCommands::SetCalibrationSource(uInt32 source) {
    if (!NeedChannel()) return;
    mPacket.Begin(int32(mResource), kCmdCalibrationSource);
    mPacket.Add16(int32(source));
    mPacket.Send();
}

void CCalibrationConstantsCommands::AverageReading(uInt32 count, float64* out) {
    *out = 0.0;
    if (!NeedChannel()) return;
    // A count of zero would divide by zero in the average below.
    if (count == 0) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // Summing in floating point avoids the overflow that an int32 sum of many large readings could
    // reach. Three readings of 4, 5 and 6 sum to 15 and give 5.0.
    float64 sum = 0.0;
    for (uInt32 i = 0; i < count; i++) {
        int32 reading = 0;
        // A failed reading discards the partial sum, so out stays 0.0 instead of an average over
        // fewer readings.
        if (!CalibrationOk(mAnalog->ReadAdc480(&reading))) return;
        sum += reading;
    }
    *out = sum / count;
}

void CCalibrationConstantsCommands::SetAllAdcs(uInt32 value) {
    if (!mAnalog) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // Command 493 acts on the ADC selected last, so SetADC has to come first in each pass. The
    // first refusal ends the loop and leaves the remaining channels without the value.
    for (uInt32 n = 1; n <= mAdcCount; n++) {
        if (!CalibrationOk(mAnalog->SetADC(n))) return;
        if (!CalibrationOk(mAnalog->AdcCommand493(value))) return;
    }
}

// ---- CTrimCalibrator ----

CTrimCalibrator::~CTrimCalibrator() {
    if (mConstants) mConstants->Release();
    if (mAnalog) mAnalog->Release();
}

void CTrimCalibrator::Attach(uInt32 boardId) {
    CBoardCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    if (!mConstants && !CalibrationObtain(boardId, kQXIdCalibrationConstants, &mConstants)) return;
    if (!mAnalog && !CalibrationObtain(boardId, kQXIdAnalogIO, &mAnalog)) return;
    // Set only once both parts are held, so GetBits returns 0 until an Attach has succeeded.
    mTrimBits = mBits;
}

void CTrimCalibrator::SelectAdcTrim(uInt32 n, uInt32 range, uInt32 highBit) {
    if (!mConstants || !mAnalog) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // Both parts must accept the channel before any field changes, so a refused selection leaves
    // the previous trim target in place.
    if (!CalibrationOk(mConstants->SelectChannel(n))) return;
    if (!CalibrationOk(mAnalog->SetADC(n))) return;
    mChannel = uInt16(n);
    mTrimResource = uInt16(kQXResourceAdc | n);
    // Range 2 with high bit 0x8000 gives index 0x8002, the span trim of that range; with high bit
    // 0 it gives 2, the zero trim.
    mTrimIndex = range | highBit;
}

void CTrimCalibrator::SelectDacTrim(uInt32 n, uInt32 index) {
    if (!mConstants || !mAnalog) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // The constants part gets the ADC with the same number as the DAC, because the DAC's
    // looped-back output is measured through that channel.
    if (!CalibrationOk(mConstants->SelectChannel(n))) return;
    if (!CalibrationOk(mAnalog->SetDAC(n))) return;
    mChannel = uInt16(n);
    mTrimIndex = index;
    mTrimResource = uInt16(kQXResourceDac | n);
}

// Writes to whatever trim the last Select call chose. The index goes into the packet ahead of the
// value.
void CTrimCalibrator::WriteTrim(uInt32 value) {
    mPacket.Begin(mTrimResource, kCmdLoadTrim);
    mPacket.Add16(int32(mTrimIndex));
    mPacket.Add16(int32(value));
    mPacket.Send();
}

void CTrimCalibrator::KeepClosest(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target) {
    // On a tie the earlier trial stays: with target 100 and a best of 98, a measurement of 102 is
    // equally far off and does not replace it.
    if (std::fabs(measurement - target) < std::fabs(best.mMeasurement - target)) best = {measurement, trial};
}

void CTrimCalibrator::KeepClosestNotZero(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target) {
    if ((mTrimIndex & 1) != 0) {
        // The qualified name bypasses virtual dispatch. A plain KeepClosest call would reach the
        // zero calibrators' override, which calls this method again without end.
        CTrimCalibrator::KeepClosest(best, measurement, trial, target);
        return;
    }
    // A best of 0.0 gives way even to a reading farther from the target: with target 0.5, a
    // measurement of 3 replaces it.
    if (best.mMeasurement == 0.0)
        best = {measurement, trial};
    else if (measurement != 0.0)
        CTrimCalibrator::KeepClosest(best, measurement, trial, target);
}

// Leaves the channel on the given source, so the caller has to switch back to kQXSourceInput when
// it is done.
bool CTrimCalibrator::Averaged(uInt32 source, float64* out) {
    if (!CalibrationOk(mConstants->SetCalibrationSource(source))) return false;
    return CalibrationOk(mConstants->AverageReading(kQXCalibrationReadings, out));
}

// ---- The four kinds ----

void CAdcSpanCalibrator::DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) {
    // A reading above the target drops the bit: trial 0x300 with bit 0x100 becomes 0x200. This
    // relies on larger trims raising the reading.
    if (measurement > target) trial = uInt16(trial & ~bit);
}

// Taking the difference cancels an offset common to both readings: reference 30000 and ground 20
// give 29980.
void CAdcSpanCalibrator::Measure(float64* out) {
    float64 reference = 0.0, ground = 0.0;
    if (!Averaged(kQXSourceReference, &reference) || !Averaged(kQXSourceGround, &ground)) return;
    if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceInput))) return;
    *out = reference - ground;
}

void CAdcZeroCalibrator::KeepClosest(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target) {
    KeepClosestNotZero(best, measurement, trial, target);
}

void CAdcZeroCalibrator::DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) {
    // For an even trim index the target plays no part and any nonzero reading clears the bit; only
    // odd indexes compare with the target.
    bool clear = (mTrimIndex & 1) == 0 ? measurement != 0.0 : measurement > target;
    if (clear) trial = uInt16(trial & ~bit);
}

void CAdcZeroCalibrator::Measure(float64* out) {
    float64 ground = 0.0;
    if (!Averaged(kQXSourceGround, &ground)) return;
    if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceInput))) return;
    *out = ground;
}

void CDacSpanCalibrator::DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) {
    // The comparison runs opposite to the ADC's because larger DAC trims lower the reading, which
    // is also why the constructor gives 0 as the upper end and 255 as the lower.
    if (measurement < target) trial = uInt16(trial & ~bit);
}

void CDacSpanCalibrator::Measure(float64* out) {
    float64 high = 0.0, low = 0.0;
    if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceDacLoop))) return;
    if (!CalibrationOk(mAnalog->DacCommand61(kDacSpanWord))) return;
    // The looped-back output needs this pause after each new DAC word, or the average would
    // include readings taken while it still moves.
    CalibrationSleep(kDacSettleMs);
    if (!CalibrationOk(mConstants->AverageReading(kQXCalibrationReadings, &high))) return;
    // The low 16 bits are 0x8666, the two's-complement word for -31130, so the span is measured
    // symmetrically around zero.
    if (!CalibrationOk(mAnalog->DacCommand61(uInt32(-int32(kDacSpanWord))))) return;
    CalibrationSleep(kDacSettleMs);
    if (!CalibrationOk(mConstants->AverageReading(kQXCalibrationReadings, &low))) return;
    if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceInput))) return;
    *out = high - low;
}

void CDacZeroCalibrator::KeepClosest(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target) {
    KeepClosestNotZero(best, measurement, trial, target);
}

void CDacZeroCalibrator::DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) {
    if (measurement < target) trial = uInt16(trial & ~bit);
}

void CDacZeroCalibrator::Measure(float64* out) {
    float64 reading = 0.0;
    if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceDacLoop))) return;
    // Word 0 asks for zero output, so the averaged loop-back reading is itself the offset to be
    // trimmed.
    if (!CalibrationOk(mAnalog->DacCommand61(0))) return;
    CalibrationSleep(kDacSettleMs);
    if (!CalibrationOk(mConstants->AverageReading(kQXCalibrationReadings, &reading))) return;
    if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceInput))) return;
    *out = reading;
}
