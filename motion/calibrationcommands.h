// The command objects behind the calibration parts the exports reach:
// self-calibration, the records' temperature and date, the password, the
// free text and the board temperature (CCalibrationCommands, part
// CCalibration), and the external calibration, one step per call
// (CExternalCalibrationCommands, part CExternalCalibration). Both exist
// only on board types 34 and 35 (the factory refuses other types).
//
// They work through the store, constants and analog parts they obtain from
// the process-wide factory at Attach, and report through the error slot
// like every command object (boardcommands.h). Every operation that began
// a calibration run ends it (EndCalibration) also after a failure, and
// reports the failure.
//
// External calibration spans calls: StartExternalCalibration (password),
// SetCalibrationRange, then per step ReadReferenceLow, ReadReferenceHigh
// and CalibrateOnboardReference until it says done, and
// FinishExternalCalibration. The search state lives in the object between
// the calls; Attach clears it.
#pragma once

#include "motion/boardcommands.h"
#include "motion/calibrators.h"
#include "motion/motionparts.h"
#include "qxtypes.h"

// Command 485 replies a well-behaved board sends for one text of at most
// 255 characters; a board that claims more is not believed.
constexpr uInt32 kQXMaxTextChunks = 256;
constexpr uInt32 kQXMaxText = 255;

class CCalibrationCommands : public CBoardCommands {
public:
    ~CCalibrationCommands() override;
    void Attach(uInt32 boardId) override;

    void SelfCalibrate(uInt32 type);
    void IsSelfCalibrationSupported(uInt32* out);
    void GetSuggestedCalibrationInterval(uInt32* out);
    // The temperature travels to callers in a 32-bit value: a float.
    void GetCalibrationTemperature(uInt32 record, int32* out);
    void GetCalibrationDateAndTime(uInt32 record, uInt32* year, uInt32* month, uInt32* day, uInt32* hour,
                                   uInt32* minute);
    void SetCalibrationPassword(const char* current, const char* next);
    void SetMiscellaneousInfo(const uInt8* text, uInt32 length);
    // *length: the buffer's capacity in, the text's length out.
    void GetMiscellaneousInfo(uInt8* buffer, uInt32* length);
    void ReadBoardTemperature(float64* out);
    void ReadCalibrationStatus(uInt32* out);

private:
    void ReleaseParts();
    bool NeedParts();

    ICalibrationStorePart* mStore = nullptr;
    ICalibrationConstantsPart* mConstants = nullptr;
    IAnalogPart* mAnalog = nullptr;
};

class CExternalCalibrationCommands : public CBoardCommands {
public:
    CExternalCalibrationCommands();
    ~CExternalCalibrationCommands() override;
    void Attach(uInt32 boardId) override;

    void StartExternalCalibration(const char* password);
    void SetCalibrationRange(uInt32 range);
    void ReadReferenceLow(float64 value);
    void ReadReferenceHigh(float64 value);
    void CalibrateOnboardReference(uInt32* done);
    void FinishExternalCalibration();
    void ReadCalibrationStatus(uInt32* out);

    // The value in counts the ADC reads for value volts in a range; false
    // (stored -70037) for a range outside 0-3.
    static bool ReferenceCounts(uInt32 range, float64 value, float64* out);

    bool Started() const { return mStarted != 0; }
    float64 LowReference() const { return mLowReference; }
    float64 HighReference() const { return mHighReference; }

private:
    void ReleaseParts();
    bool NeedStarted();
    // EndCalibration after a failure, keeping the failure as the result.
    void EndAfterFailure();
    void ReadReference(uInt32 stateBit, float64 value, float64* reference, float64* reading);

    ICalibrationStorePart* mStore = nullptr;
    IAnalogPart* mAnalog = nullptr;
    ICalibrationConstantsPart* mConstants = nullptr;
    CAdcSpanCalibrator* mSpan = nullptr;
    CAdcZeroCalibrator* mZero = nullptr;
    CalibrationPoint mCurrent;
    CalibrationPoint mBest;
    float64 mLowReference = 0.0;
    float64 mHighReference = 0.0;
    float64 mLowReading = 0.0;
    float64 mHighReading = 0.0;
    uInt16 mStarted = 0;
    uInt16 mRange = 0;
    uInt16 mState = 0; // bit 0 low read, bit 1 high read, 4 searching
    uInt16 mBit = 0;
    uInt16 mRangeMask = 15;
    uInt16 mUnusedOne = 1;
    uInt16 mAdcZeroMask = 1;
    uInt16 mDacSpanMask = 85;
    uInt16 mDacZeroMask = 255;
};
