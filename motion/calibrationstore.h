// The calibration storage on the board and the calibration run
// (CCalibrationStoreCommands, behind the CCalibrationStore part).
//
// The board keeps two calibration records, 0 and 1. Storage is addressed
// by a 16-bit area word: 0x4000 selects record 0, 0x8000 record 1, the low
// 14 bits the area type; an index word selects an entry of the area.
// Areas are read with command 420 and written with 419:
//
//   type  content                          read                write
//   0x01  trims, one word per trim index   n words             words, 0
//   0x04  password, one character a word   n words, 0 added    words, 0
//   0x10  year, month, day, hour, minute   five 32-bit values  five 32-bit values
//   0x40  calibration temperature          one double          words, 0
//   0x80  reference value per range        one double          one double
//
// New trims always go to record 1; stored trims are always read from
// record 0, reference values too.
//
// A run lasts from BeginCalibration to EndCalibration: the link's host
// throttle is 0 during it and 1 after it. BeginCalibration waits for the
// board on the calling thread, through the bound Sleep, holding the
// library's lock: nothing else reaches a board that is calibrating.
#pragma once

#include "motion/boardcommands.h"
#include "motion/calibrators.h"
#include "motion/motionparts.h"
#include "qxtypes.h"

// The calibration's results, beside those of motionerrors.h.
constexpr int32 kQXMotionTextTooLong = -70028;    // a free text of 256 characters or more
constexpr int32 kQXMotionCountMismatch = -70034;  // a stored area's count is not the one expected or has no room
constexpr int32 kQXMotionBadRange = -70037;       // a range number outside 0-3
constexpr int32 kQXMotionOutOfRange = -70043;     // a target the trim cannot reach; a best trial at an end
constexpr int32 kQXMotionBoardStillBusy = -70072; // the board still busy after its polls
constexpr int32 kQXMotionBadPassword = -70096;    // password refused; external step without a started calibration

constexpr uInt32 kQXAreaRecord0 = 0x4000;
constexpr uInt32 kQXAreaRecord1 = 0x8000;
constexpr uInt32 kQXAreaTypeMask = 0x3FFF;
constexpr uInt32 kQXAreaTrims = 0x01;
constexpr uInt32 kQXAreaPassword = 0x04;
constexpr uInt32 kQXAreaDate = 0x10;
constexpr uInt32 kQXAreaTemperature = 0x40;
constexpr uInt32 kQXAreaReference = 0x80;
// ReadArea's count when any count is accepted.
constexpr uInt32 kQXAnyCount = 0xFFFFFFFFu;
// The host throttle of a link outside and inside a calibration run.
constexpr uInt32 kQXThrottleOn = 1;
constexpr uInt32 kQXThrottleOff = 0;

// A text of 16-bit characters: its length, its capacity (at least 512
// characters) and the characters.
struct WideText {
    static constexpr uInt32 kMinCapacity = 512;
    uInt32 mLength = 0;
    uInt32 mCapacity = kMinCapacity;
    char16_t mBuffer[kMinCapacity] = {};

    // Each byte of a text closed by a 0, widened. A text that does not
    // end within the capacity is not taken: false, and the text is left
    // empty.
    bool Assign(const char* text);
    bool operator==(const WideText& other) const;
};

class CCalibrationStoreCommands : public CBoardCommands {
public:
    ~CCalibrationStoreCommands() override;
    void Attach(uInt32 boardId) override;

    // outBytes: the room behind out. *count is the count expected
    // (kQXAnyCount: any), the board's count after.
    void ReadArea(uInt32 area, uInt32 index, void* out, uInt32 outBytes, uInt32* count);
    // data: count words (type 0x10: five 32-bit values; 0x80: one double).
    void WriteArea(uInt32 area, uInt32 index, const void* data, uInt32 count);
    void BeginCalibration();
    void EndCalibration();
    void Commit(uInt32 code);
    void SelectRecord(uInt32 r);
    void StampRecord(uInt32 r);
    void CalibrateAnalog(uInt32 type);
    void CheckPassword(const WideText* text);
    void SetAreaResource(uInt32 resource) { mAreaResource = resource; }
    void CalibrateADC(uInt32 spanMask, uInt32 zeroMask, uInt32 rangeMask);
    void CalibrateDAC(uInt32 spanMask, uInt32 zeroMask);
    void GetCalibrationStatus(uInt32* out) { *out = mStatus; }

    // One trim searched by successive approximation against target.
    void CalibrateChannel(float64 target, CTrimCalibrator& calibrator);

    uInt32 AreaResource() const { return mAreaResource; }

private:
    // A calibrator made and attached for one routine; null (stored) when
    // it cannot be.
    template <class C> C* MakeCalibrator();

    IAnalogPart* mAnalog = nullptr;
    uInt32 mAreaResource = 0;
    uInt32 mStatus = 0;
};
