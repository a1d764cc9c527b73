// The calibration storage and run (calibrationstore.h).
//
// Invariants:
//   1. Nothing the board sends is written past the room a caller gave:
//      ReadArea checks the board's count against the room before it reads
//      a word (-70034 otherwise), and reads only words received.
//   2. A channel routine (CalibrateADC, CalibrateDAC) leaves its status 0
//      or the step that failed, and drops its calibrators in every case.
//   3. A trim search writes record 1 only after it has found a best trial.

#include "motion/calibrationstore.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "motion/boardlink.h"
#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"

namespace {

constexpr int32 kCmdBeginRun = 258;
constexpr int32 kCmdAdcReset = 321;
constexpr int32 kCmdBoardReset = 436;
constexpr int32 kCmdAxisReset = 281;
constexpr int32 kCmdDacMode = 61;
constexpr int32 kCmdSelectRecord = 418;
constexpr int32 kCmdWriteArea = 419;
constexpr int32 kCmdReadArea = 420;
constexpr int32 kCmdCommit = 423;

constexpr uInt16 kCsrBusy = 0x20;
// Together with the settle time this bounds the wait in BeginCalibration: 1000 ms plus at most 100
// polls of 100 ms, about 11 seconds, besides the time of the CSR reads.
constexpr uInt32 kBusyPolls = 100;
constexpr uInt32 kBusyPollMs = 100;
constexpr uInt32 kRunSettleMs = 1000;
constexpr uInt32 kDacModeWord = 3;

constexpr uInt32 kCommitRunStart = 0x4487;
constexpr uInt32 kCommitRunRecord = 0x8406;
constexpr uInt32 kCommitStamp0 = 0x4183;
constexpr uInt32 kCommitStamp1 = 0x8103;

// The masks of the boards that calibrate (types 34 and 35).
constexpr uInt32 kRangeMask = 15;
// In the channel masks bit i stands for channel i + 1. 1 picks ADC channel 1; 85 (binary 01010101)
// picks DAC channels 1, 3, 5 and 7 for the span; 255 picks DAC channels 1 to 8 for the zero.
constexpr uInt32 kAdcMask = 1;
constexpr uInt32 kDacSpanMask = 85;
constexpr uInt32 kDacZeroMask = 255;
// The range of the ADC that reads a DAC back, and the DAC span target.
constexpr uInt32 kDacReadRange = 3;
constexpr float64 kDacSpanTarget = 62259.0;
constexpr uInt32 kZeroPass = 0;
constexpr uInt32 kSpanPass = 1;

bool CalibratingType(int32 type) {
    return type == 34 || type == 35;
}

} // namespace

// ---- WideText ----

bool WideText::Assign(const char* text) {
    // Emptied first, so a refused text cannot leave the former length behind.
    mLength = 0;
    uInt32 n = 0;
    while (n < mCapacity && text[n] != '\0')
        n++;
    // Reaching the capacity means no closing 0 among the first mCapacity bytes. With 512 the
    // longest text taken has 511 characters.
    if (n == mCapacity) return false;
    // The step through uInt8 keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9. No closing 0 is stored; mLength alone marks the end.
    for (uInt32 i = 0; i < n; i++)
        mBuffer[i] = char16_t(uInt8(text[i]));
    mLength = n;
    return true;
}

// Only the first mLength characters count, so whatever an earlier, longer text left further on in
// the buffer does not matter.
bool WideText::operator==(const WideText& other) const {
    if (mLength != other.mLength) return false;
    for (uInt32 i = 0; i < mLength; i++)
        if (mBuffer[i] != other.mBuffer[i]) return false;
    return true;
}

// ---- CCalibrationStoreCommands ----

CCalibrationStoreCommands::~CCalibrationStoreCommands() {
    if (mAnalog) mAnalog->Release();
}

void CCalibrationStoreCommands::Attach(uInt32 boardId) {
    CBoardCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    // A repeated Attach gives back the analog part of the former board before it obtains the new
    // one. The object holds one reference, which the destructor releases.
    if (mAnalog) {
        mAnalog->Release();
        mAnalog = nullptr;
    }
    CalibrationObtain(boardId, kQXIdAnalogIO, &mAnalog);
}

// The request goes to mAreaResource, so SetAreaResource must have chosen the channel before a trim
// or reference is read. The reply is a count word followed by the data. After a failure part way
// through the data, out may hold the values already received.
void CCalibrationStoreCommands::ReadArea(uInt32 area, uInt32 index, void* out, uInt32 outBytes, uInt32* count) {
    CMotionStatus& status = MotionStatus();
    mPacket.Begin(int32(mAreaResource), kCmdReadArea);
    mPacket.Add16(int32(area));
    mPacket.Add16(int32(index));
    mPacket.SendAndRead();
    if (status.IsError()) return;
    uInt16 n = 0;
    mPacket.Read16(&n);
    if (status.IsError()) return;
    // A caller that knows the size passes it and gets an error for any other: CalibrateChannel
    // expects 1 word for a trim, CalibrateADC 4 words for a double.
    if (*count != kQXAnyCount && *count != n) {
        status.Set(kQXMotionCountMismatch);
        return;
    }
    *count = n;
    // Dropping the record bits lets both records share one layout: 0x8004 and 0x4004 both give
    // type 0x04.
    uInt32 type = area & kQXAreaTypeMask;
    // Invariant 1: the room the entry needs, by type.
    uInt32 need;
    switch (type) {
    case kQXAreaPassword:
        // One word more than the board counts, for the 0 added at the end. A 512-character buffer
        // (1024 bytes) therefore takes 511 characters, and a count of 512 is refused.
        need = (uInt32(n) + 1) * sizeof(uInt16);
        break;
    case kQXAreaDate:
        // The date and the doubles have a fixed size, so the room is checked against what is read
        // below and not against n.
        need = 5 * sizeof(uInt32);
        break;
    case kQXAreaTemperature:
    case kQXAreaReference:
        need = sizeof(float64);
        break;
    default:
        need = uInt32(n) * sizeof(uInt16);
        break;
    }
    if (need > outBytes) {
        status.Set(kQXMotionCountMismatch);
        return;
    }
    auto* bytes = static_cast<uInt8*>(out);
    switch (type) {
    case kQXAreaDate:
        for (int i = 0; i < 5 && !status.IsError(); i++) {
            uInt32 v = 0;
            mPacket.Read32(&v);
            if (!status.IsError()) std::memcpy(bytes + i * sizeof v, &v, sizeof v);
        }
        return;
    case kQXAreaTemperature:
    case kQXAreaReference: {
        float64 v = 0.0;
        mPacket.Read64(&v);
        if (!status.IsError()) std::memcpy(bytes, &v, sizeof v);
        return;
    }
    default:
        break;
    }
    for (uInt32 i = 0; i < n; i++) {
        uInt16 w = 0;
        mPacket.Read16(&w);
        if (status.IsError()) return;
        std::memcpy(bytes + i * sizeof w, &w, sizeof w);
    }
    // The added 0 is not part of *count, so a caller can use the count as the text's length.
    if (type == kQXAreaPassword) {
        const uInt16 zero = 0;
        std::memcpy(bytes + n * sizeof zero, &zero, sizeof zero);
    }
}

void CCalibrationStoreCommands::WriteArea(uInt32 area, uInt32 index, const void* data, uInt32 count) {
    mPacket.Begin(int32(mAreaResource), kCmdWriteArea);
    mPacket.Add16(int32(area));
    mPacket.Add16(int32(index));
    const auto* bytes = static_cast<const uInt8*>(data);
    switch (area & kQXAreaTypeMask) {
    case kQXAreaDate:
        // This branch and the reference branch ignore count and read a fixed size from data, so
        // data must hold five 32-bit values or one double.
        for (int i = 0; i < 5; i++) {
            uInt32 v;
            std::memcpy(&v, bytes + i * sizeof v, sizeof v);
            mPacket.Add32(v);
        }
        break;
    case kQXAreaReference: {
        float64 v;
        std::memcpy(&v, bytes, sizeof v);
        mPacket.Add64(v);
        break;
    }
    default:
        for (uInt32 i = 0; i < count && !MotionStatus().IsError(); i++) {
            uInt16 w;
            std::memcpy(&w, bytes + i * sizeof w, sizeof w);
            mPacket.Add16(w);
        }
        // The closing 0 goes out even when count is 0. In that case data is not read and may be
        // null, as in StampRecord's temperature write.
        mPacket.Add16(0);
        break;
    }
    // A packet that failed while it was being filled is not sent.
    if (MotionStatus().IsError()) return;
    mPacket.Send();
}

// Starts the run, waits for the board, resets ADC, board and axes, sets the DAC modes, commits
// twice and turns the throttle off last. Any failure returns at once, so the throttle is touched
// only when everything before it succeeded.
void CCalibrationStoreCommands::BeginCalibration() {
    CMotionStatus& status = MotionStatus();
    mPacket.Begin(kQXResourceBoard, kCmdBeginRun);
    mPacket.Send();
    if (status.IsError()) return;
    // The board starts its run; it says it is ready by clearing its busy
    // bit. The waits hold the library's lock (calibrationstore.h).
    CalibrationSleep(kRunSettleMs);
    bool ready = false;
    for (uInt32 poll = 0; poll < kBusyPolls && !ready; poll++) {
        uInt16 csr = 0;
        // A failed read of the register ends the wait at once; only a busy board is polled again.
        if (status.Set(mLink->ReadCSR(&csr)) != 0) return;
        ready = (csr & kCsrBusy) == 0;
        if (!ready) CalibrationSleep(kBusyPollMs);
    }
    if (!ready) {
        status.Set(kQXMotionBoardStillBusy);
        return;
    }
    mPacket.Begin(kQXResourceAdc, kCmdAdcReset);
    mPacket.Add16(0);
    mPacket.Send();
    if (status.IsError()) return;
    mPacket.Begin(kQXResourceBoard, kCmdBoardReset);
    mPacket.Add16(0);
    mPacket.Add16(0);
    mPacket.Send();
    if (status.IsError()) return;
    uInt32 axes = 0, dacs = 0;
    if (!ReadInfo(kQXInfoAxes, &axes)) return;
    for (uInt32 j = 1; j <= axes; j++) {
        mPacket.Begin(int32(j), kCmdAxisReset);
        mPacket.Add16(0);
        mPacket.Add16(0);
        mPacket.Send();
        if (status.IsError()) return;
    }
    if (!ReadInfo(kQXInfoDacChannels, &dacs)) return;
    for (uInt32 j = 1; j <= dacs; j++) {
        mPacket.Begin(int32(kQXResourceDac + j), kCmdDacMode);
        mPacket.Add16(kDacModeWord);
        mPacket.Send();
        if (status.IsError()) return;
    }
    Commit(kCommitRunStart);
    if (status.IsError()) return;
    Commit(kCommitRunRecord);
    if (status.IsError()) return;
    status.Set(mLink->SetHostThrottle(kQXThrottleOff));
}

// Puts back the throttle and nothing else; trims are neither committed nor undone here. The link
// is checked because this may be called on an object that has none.
void CCalibrationStoreCommands::EndCalibration() {
    if (!mLink) {
        MotionStatus().Set(kQXMotionNoBoard);
        return;
    }
    MotionStatus().Set(mLink->SetHostThrottle(kQXThrottleOn));
}

void CCalibrationStoreCommands::Commit(uInt32 code) {
    mPacket.Begin(kQXResourceBoard, kCmdCommit);
    mPacket.Add16(int32(code));
    // The reply is read to complete the exchange, but its value is dropped; callers learn of a
    // failure from the error slot.
    mPacket.SendAndReadLong();
}

void CCalibrationStoreCommands::SelectRecord(uInt32 r) {
    mPacket.Begin(kQXResourceBoard, kCmdSelectRecord);
    // Any r other than 0 and 1 sends 0xC000, the two record bits together.
    mPacket.Add16(r == 0 ? int32(kQXAreaRecord0) : r == 1 ? int32(kQXAreaRecord1) : 0xC000);
    mPacket.Send();
}

void CCalibrationStoreCommands::StampRecord(uInt32 r) {
    CMotionStatus& status = MotionStatus();
    uInt32 base = r != 0 ? kQXAreaRecord1 : kQXAreaRecord0;
    // The time first: a record is stamped whole or not at all.
    auto localTime = QXMotionImports().mGetLocalTime;
    if (!localTime) {
        status.Set(kQXMotionNoObject);
        return;
    }
    QXMotionLocalTime now{};
    localTime(&now);
    // With no data words this sends only the closing 0 to the temperature area.
    WriteArea(base | kQXAreaTemperature, 0, nullptr, 0);
    if (status.IsError()) return;
    const uInt32 stamp[5] = {now.mYear, now.mMonth, now.mDay, now.mHour, now.mMinute};
    // 10 is the size in 16-bit words of five 32-bit values. The commit follows only after both
    // writes succeeded.
    WriteArea(base | kQXAreaDate, 0, stamp, 10);
    if (status.IsError()) return;
    Commit(r != 0 ? kCommitStamp1 : kCommitStamp0);
}

// Type 0 runs the ADC and then the DACs, 1 the ADC alone, 2 the DACs alone; any other type does
// nothing and stores no error.
void CCalibrationStoreCommands::CalibrateAnalog(uInt32 type) {
    bool calibrating = CalibratingType(mBoardType);
    uInt32 rangeMask = calibrating ? kRangeMask : type;
    // On other board types the channel masks are 0, so the channel loops skip every channel and no
    // trim is searched.
    uInt32 adc = calibrating ? kAdcMask : 0;
    uInt32 dacSpan = calibrating ? kDacSpanMask : 0;
    uInt32 dacZero = calibrating ? kDacZeroMask : 0;
    switch (type) {
    case 0:
        CalibrateADC(adc, adc, rangeMask);
        // The DACs are measured through the ADC, so they are not tried after the ADC failed.
        // CalibrateDAC would also clear mStatus and lose the failed step.
        if (MotionStatus().IsError()) return;
        CalibrateDAC(dacSpan, dacZero);
        break;
    case 1:
        CalibrateADC(adc, adc, rangeMask);
        break;
    case 2:
        CalibrateDAC(dacSpan, dacZero);
        break;
    default:
        break;
    }
}

// Accepts a text equal to the password of either record, trying record 1 first. Success is shown
// by no new error being stored; a failed read ends the check with its own error.
void CCalibrationStoreCommands::CheckPassword(const WideText* text) {
    CMotionStatus& status = MotionStatus();
    auto stored = std::make_unique<WideText>();
    for (uInt32 area : {kQXAreaRecord1 | kQXAreaPassword, kQXAreaRecord0 | kQXAreaPassword}) {
        // Set anew for each record, because ReadArea overwrites it. Otherwise the second read
        // would demand a password as long as the first.
        uInt32 count = kQXAnyCount;
        ReadArea(area, 0, stored->mBuffer, stored->mCapacity * sizeof(char16_t), &count);
        if (status.IsError()) return;
        stored->mLength = count;
        if (*stored == *text) return;
    }
    status.Set(kQXMotionBadPassword);
}

// The caller owns the result. Lack of memory goes to the error slot instead of being thrown, and a
// calibrator whose Attach fails is deleted here.
template <class C> C* CCalibrationStoreCommands::MakeCalibrator() {
    auto* c = new (std::nothrow) C;
    if (!c) {
        MotionStatus().Set(kQXMotionNoObject);
        return nullptr;
    }
    c->Attach(mBoardId);
    if (MotionStatus().IsError()) {
        delete c;
        return nullptr;
    }
    return c;
}

// Measures the stored trim and both ends of the trim's travel, then settles the trim bit by bit
// from the top and keeps the trial closest to target. The caller must first have selected the trim
// on the calibrator and set the area resource to the same channel.
void CCalibrationStoreCommands::CalibrateChannel(float64 target, CTrimCalibrator& calibrator) {
    CMotionStatus& status = MotionStatus();
    // A calibrator that was never attached has no trim to search.
    if (calibrator.GetBits() == 0 || calibrator.GetBits() > 16) {
        // The search below needs 1 to 16 bits: 0 would give an invalid shift count, and more than
        // 16 would not fit the 16-bit trial.
        status.Set(kQXMotionNoObject);
        return;
    }
    uInt16 stored = 0;
    uInt32 count = 1;
    ReadArea(kQXAreaRecord0 | kQXAreaTrims, calibrator.TrimIndex(), &stored, sizeof stored, &count);
    if (status.IsError()) return;
    // The stored trim enters the contest as the first candidate, with its own measurement, so the
    // trials have to compete with it.
    CalibrationPoint best{0.0, stored};
    calibrator.WriteTrim(stored);
    if (status.IsError()) return;
    calibrator.Measure(&best.mMeasurement);
    if (status.IsError()) return;
    float64 a = 0.0, b = 0.0;
    calibrator.WriteTrim(calibrator.LowerEnd());
    if (status.IsError()) return;
    calibrator.Measure(&a);
    if (status.IsError()) return;
    calibrator.WriteTrim(calibrator.UpperEnd());
    if (status.IsError()) return;
    calibrator.Measure(&b);
    if (status.IsError()) return;
    // The target must lie between the two end readings, whichever is larger. Ends of -5 and 7
    // admit a target of 0; ends of 2 and 7 do not. NaN needs its own test because every comparison
    // with it is false.
    if ((target < a && target < b) || (target > a && target > b) || std::isnan(target)) {
        status.Set(kQXMotionOutOfRange);
        return;
    }
    uInt16 trial = 0;
    // One measurement per bit: an 8-bit trim starts at 0x80 and takes eight trials, after the
    // three measurements above.
    for (uInt32 bit = 1u << (calibrator.GetBits() - 1); bit != 0; bit >>= 1) {
        trial = uInt16(trial | bit);
        calibrator.WriteTrim(trial);
        if (status.IsError()) return;
        float64 m = 0.0;
        calibrator.Measure(&m);
        if (status.IsError()) return;
        // KeepClosest runs before DecideBit so that the reading is recorded with the very trial
        // that produced it.
        calibrator.KeepClosest(best, m, trial, target);
        calibrator.DecideBit(m, target, trial, uInt16(bit));
    }
    // The last trial need not be the closest, so the best one is put back into the trim before it
    // is stored.
    calibrator.WriteTrim(best.mTrial);
    if (status.IsError()) return;
    WriteArea(kQXAreaRecord1 | kQXAreaTrims, calibrator.TrimIndex(), &best.mTrial, 1);
}

// For each selected channel and range the zero is searched, then the span, then the zero again,
// since the span search follows a zero found at another span setting. The second zero result
// replaces the first in record 1.
void CCalibrationStoreCommands::CalibrateADC(uInt32 spanMask, uInt32 zeroMask, uInt32 rangeMask) {
    CMotionStatus& status = MotionStatus();
    mStatus = 0;
    uInt32 range = 0, pass = kZeroPass;
    // Invariant 2: the calibrators go with the routine.
    std::unique_ptr<CAdcSpanCalibrator> span(MakeCalibrator<CAdcSpanCalibrator>());
    std::unique_ptr<CAdcZeroCalibrator> zero(span ? MakeCalibrator<CAdcZeroCalibrator>() : nullptr);
    // A lambda, so that each early return still reaches the line that turns range and pass into
    // mStatus.
    auto run = [&] {
        if (!span || !zero || !mAnalog) {
            // An error already stored by MakeCalibrator is kept; this one covers a missing analog
            // part.
            if (!status.IsError()) status.Set(kQXMotionNoObject);
            return;
        }
        uInt32 channels = 0, ranges = 0;
        if (!ReadInfo(kQXInfoAdcChannels, &channels) || !ReadInfo(kQXInfoAdcRanges, &ranges)) return;
        auto calibrateZero = [&](uInt32 i, uInt32 r) {
            pass = kZeroPass;
            zero->SelectAdcTrim(i + 1, r, 0);
            if (!status.IsError()) CalibrateChannel(0.0, *zero);
        };
        // The limit of 32 keeps the shift within the 32-bit mask; the same holds for the ranges.
        for (uInt32 i = 0; i < channels && i < 32; i++) {
            uInt32 bit = 1u << i;
            if (((spanMask | zeroMask) & bit) == 0) continue;
            if (!CalibrationOk(mAnalog->SetADC(i + 1)) || !CalibrationOk(mAnalog->AdcCommand493(1))) return;
            for (range = 0; range < ranges && range < 32; range++) {
                if ((rangeMask & (1u << range)) == 0) continue;
                // CalibrateChannel and the reference read below address their areas through this
                // resource, so it must be set before either runs.
                SetAreaResource((i + 1) | kQXResourceAdc);
                pass = kZeroPass;
                if (!CalibrationOk(mAnalog->AdcCommand401(range))) return;
                if (zeroMask & bit) {
                    calibrateZero(i, range);
                    if (status.IsError()) return;
                }
                if (spanMask & bit) {
                    pass = kSpanPass;
                    // On range 2 the span is searched with the zero trim at its upper end. The
                    // zero search after the span then sets that trim again.
                    if (range == 2) {
                        zero->SelectAdcTrim(i + 1, range, 0);
                        if (status.IsError()) return;
                        zero->WriteTrim(zero->UpperEnd());
                        if (status.IsError()) return;
                    }
                    span->SelectAdcTrim(i + 1, range, kQXSpanTrim);
                    if (status.IsError()) return;
                    float64 target = 0.0;
                    uInt32 count = 4;
                    ReadArea(kQXAreaRecord0 | kQXAreaReference, range, &target, sizeof target, &count);
                    if (status.IsError()) return;
                    CalibrateChannel(target, *span);
                    if (status.IsError()) return;
                    if (zeroMask & bit) {
                        // This sets pass back to the zero step, so a failure in the second zero
                        // search gives the same status as one in the first.
                        calibrateZero(i, range);
                        if (status.IsError()) return;
                    }
                }
            }
            // Without this a failure of the closing command would be misread: after four ranges
            // range is 4, and 1 + 4 gives 5, the number of the span step on range 0. As it stands
            // the failure gives 1.
            range = 0;
            pass = kZeroPass;
            if (!CalibrationOk(mAnalog->AdcCommand493(0))) return;
        }
    };
    run();
    // 1 to 4 mean the zero step on ranges 0 to 3, 5 to 8 the span step. A span failure on range 2
    // gives 1 + 2 + 4 = 7.
    if (status.IsError()) mStatus = 1 + range + 4 * pass;
}

// The same zero, span, zero sequence as CalibrateADC, but per DAC channel with one fixed ADC
// range. Channels that are only in zeroMask get a single zero search.
void CCalibrationStoreCommands::CalibrateDAC(uInt32 spanMask, uInt32 zeroMask) {
    CMotionStatus& status = MotionStatus();
    mStatus = 0;
    uInt32 channel = 0, pass = kZeroPass;
    std::unique_ptr<CDacSpanCalibrator> span(MakeCalibrator<CDacSpanCalibrator>());
    std::unique_ptr<CDacZeroCalibrator> zero(span ? MakeCalibrator<CDacZeroCalibrator>() : nullptr);
    auto run = [&] {
        if (!span || !zero || !mAnalog) {
            if (!status.IsError()) status.Set(kQXMotionNoObject);
            return;
        }
        uInt32 dacs = 0;
        if (!ReadInfo(kQXInfoDacChannels, &dacs)) return;
        auto calibrateZero = [&](uInt32 i) {
            pass = kZeroPass;
            zero->SelectDacTrim(i + 1, 0);
            if (!status.IsError()) CalibrateChannel(0.0, *zero);
        };
        // channel is declared outside the lambda so that the status line after run can tell where
        // the loop stopped.
        for (channel = 0; channel < dacs && channel < 32; channel++) {
            uInt32 bit = 1u << channel;
            if (((spanMask | zeroMask) & bit) == 0) continue;
            pass = kZeroPass;
            // DAC channel n is read back through ADC channel n, so the ADC must be switched before
            // any measurement.
            if (!CalibrationOk(mAnalog->SetADC(channel + 1)) || !CalibrationOk(mAnalog->AdcCommand493(1)) ||
                !CalibrationOk(mAnalog->AdcCommand401(kDacReadRange)))
                return;
            // The measurements come from the ADC, but the trims being read and stored are the
            // DAC's.
            SetAreaResource((channel + 1) | kQXResourceDac);
            if (zeroMask & bit) {
                calibrateZero(channel);
                if (status.IsError()) return;
            }
            if (spanMask & bit) {
                pass = kSpanPass;
                span->SelectDacTrim(channel + 1, kQXSpanTrim);
                if (status.IsError()) return;
                // The span target is a constant here, whereas CalibrateADC reads its target per
                // range from record 0.
                CalibrateChannel(kDacSpanTarget, *span);
                if (status.IsError()) return;
                if (zeroMask & bit) {
                    calibrateZero(channel);
                    if (status.IsError()) return;
                }
            }
        }
    };
    run();
    // channel counts from 0: a span failure on DAC channel 3 gives 1 + 2 + 8 = 11, a zero failure
    // there 3. A failure before the loop gives 1.
    if (status.IsError()) mStatus = 1 + channel + 8 * pass;
}
