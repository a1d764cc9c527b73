// The analog calibration's small command objects: the calibration input
// source and averaged readings of one ADC channel
// (CCalibrationConstantsCommands, behind the CCalibrationConstants part),
// and the four channel calibrators a calibration run makes and drops
// (CTrimCalibrator and its kinds), which load trial trims into a channel
// and measure what the channel then reads.
//
// A trim is one 16-bit value the board keeps per channel and trim index
// (command 421): the index of an ADC trim is its range r (0-3) for the
// zero trim and r | 0x8000 for the span trim; a DAC's is 0 (zero) or 0x8000
// (span). Successive approximation (calibrationstore.cpp) tries one bit
// after the other, from the highest; each calibrator says how close a
// measurement is (KeepClosest) and whether the bit tried stays
// (DecideBit).
//
// They follow boardcommands.h: every result goes to the error slot and an
// operation stops at the first failure. The parts they call (constants,
// analog) are obtained from the process-wide factory at Attach and held
// until the object goes; calls into them take the library's lock again,
// which is recursive.
#pragma once

#include "motion/boardcommands.h"
#include "motion/motionparts.h"
#include "qxtypes.h"

// The readings one averaged measurement takes.
constexpr uInt32 kQXCalibrationReadings = 300;
// Inputs of the calibration source (command 487).
constexpr uInt32 kQXSourceInput = 0;
constexpr uInt32 kQXSourceDacLoop = 1;
constexpr uInt32 kQXSourceGround = 2;
constexpr uInt32 kQXSourceReference = 3;
// The high bit of a span trim's index.
constexpr uInt32 kQXSpanTrim = 0x8000;

// One measured trial of a trim search.
struct CalibrationPoint {
    float64 mMeasurement = 0.0;
    uInt16 mTrial = 0;
};

// Obtains a part of the board from the process-wide factory (SetBoard,
// then CreateInstance); -70038 in the slot and false when it cannot.
bool CalibrationObtainPart(uInt32 boardId, const QXGuid& id, void** out);
template <class I> bool CalibrationObtain(uInt32 boardId, const QXGuid& id, I** out) {
    void* p = nullptr;
    bool ok = CalibrationObtainPart(boardId, id, &p);
    *out = static_cast<I*>(p);
    return ok;
}
// Stores a part's result; true when it is 0.
bool CalibrationOk(int32 result);
// The host's clock, as bound from the engine's exports (outside.h); a
// missing Sleep does not wait.
void CalibrationSleep(uInt32 ms);

class CCalibrationConstantsCommands : public CBoardCommands {
public:
    ~CCalibrationConstantsCommands() override;
    void Attach(uInt32 boardId) override;
    void SelectChannel(uInt32 n);
    void AverageAdcRead(uInt32 count, float64* out);
    void SetCalibrationSource(uInt32 source);
    void AverageReading(uInt32 count, float64* out);
    void SetAllAdcs(uInt32 value);

    uInt32 Channel() const { return mChannel; }

private:
    bool NeedChannel();

    IAnalogPart* mAnalog = nullptr;
    uInt32 mChannel = 0; // 0: none selected
    uInt32 mResource = 0;
    uInt32 mAdcCount = 0;
};

class CTrimCalibrator : public CBoardCommands {
public:
    void Attach(uInt32 boardId) override;
    ~CTrimCalibrator() override;
    // Replaces best when the measurement is strictly closer to the target.
    virtual void KeepClosest(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target);
    // Clears bit from trial when the measurement says the bit overshoots.
    virtual void DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) = 0;
    virtual void Measure(float64* out) = 0;
    void WriteTrim(uInt32 value);
    uInt32 GetBits() const { return mTrimBits; }

    // The channel and trim a search works on: ADC n at range r (high bit
    // 0 or 0x8000), or DAC n with its trim index.
    void SelectAdcTrim(uInt32 n, uInt32 range, uInt32 highBit);
    void SelectDacTrim(uInt32 n, uInt32 index);

    uInt16 UpperEnd() const { return mUpperEnd; }
    uInt16 LowerEnd() const { return mLowerEnd; }
    uInt32 TrimIndex() const { return mTrimIndex; }

protected:
    CTrimCalibrator(uInt32 bits, uInt16 upper, uInt16 lower) : mUpperEnd(upper), mLowerEnd(lower), mBits(bits) {}
    // AverageReading of the constants part with source s.
    bool Averaged(uInt32 source, float64* out);
    // The zero calibrators' rule where bit 0 of the trim index is clear:
    // a reading of exactly 0 there says only "at or past zero", so it
    // never stays the best and is replaced by any other.
    void KeepClosestNotZero(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target);

    uInt16 mUpperEnd;
    uInt16 mLowerEnd;
    ICalibrationConstantsPart* mConstants = nullptr;
    IAnalogPart* mAnalog = nullptr;
    uInt16 mChannel = 0;
    uInt16 mTrimResource = 0;
    uInt32 mTrimBits = 0;
    uInt32 mTrimIndex = 0;

private:
    uInt32 mBits;
};

class CAdcSpanCalibrator final : public CTrimCalibrator {
public:
    CAdcSpanCalibrator() : CTrimCalibrator(10, 1023, 0) {}
    void DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) override;
    void Measure(float64* out) override;
};

class CAdcZeroCalibrator final : public CTrimCalibrator {
public:
    CAdcZeroCalibrator() : CTrimCalibrator(10, 1023, 0) {}
    void KeepClosest(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target) override;
    void DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) override;
    void Measure(float64* out) override;
};

class CDacSpanCalibrator final : public CTrimCalibrator {
public:
    CDacSpanCalibrator() : CTrimCalibrator(8, 0, 255) {}
    void DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) override;
    void Measure(float64* out) override;
};

class CDacZeroCalibrator final : public CTrimCalibrator {
public:
    CDacZeroCalibrator() : CTrimCalibrator(8, 0, 255) {}
    void KeepClosest(CalibrationPoint& best, float64 measurement, uInt16 trial, float64 target) override;
    void DecideBit(float64 measurement, float64 target, uInt16& trial, uInt16 bit) override;
    void Measure(float64* out) override;
};
