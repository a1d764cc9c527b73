// Self-calibration, calibration records, password and free text; the
// external calibration (calibrationcommands.h).

#include "motion/calibrationcommands.h"

#include <cstring>
#include <memory>
#include <new>

#include "motion/boardlink.h"
#include "motion/calibrationstore.h"
#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/motionstatus.h"

namespace {

constexpr int32 kCmdBoardTemperature = 484;
constexpr int32 kCmdReadText = 485;
constexpr int32 kCmdWriteText = 486;

constexpr uInt32 kTextChunk = 32;
constexpr uInt32 kTextMore = 0x100;
constexpr uInt32 kMaxPassword = 4;
constexpr uInt32 kSuggestedInterval = 12;

constexpr uInt32 kCommitPasswordCheck = 0xC404;
constexpr uInt32 kCommitPassword = 0x8104;
constexpr uInt32 kCommitExternalStart = 0x4201;
constexpr uInt32 kCommitExternalDone = 0x8201;
constexpr uInt32 kFirstBit = 512;
constexpr uInt32 kStateLow = 1;
constexpr uInt32 kStateHigh = 2;
constexpr uInt32 kStateBoth = 3;
constexpr uInt32 kStateSearching = 4;

bool CalibratingType(int32 type) {
    return type == 34 || type == 35;
}

// Nulling the pointer lets ReleaseParts run again, as it does when the destructor follows an
// Attach, without a second Release.
template <class I> void Drop(I*& part) {
    if (part) part->Release();
    part = nullptr;
}

// A failure, kept while EndCalibration runs: the run is ended, the
// failure reported.
void EndKeepingFailure(ICalibrationStorePart* store) {
    CMotionStatus& status = MotionStatus();
    // The failure is taken out before EndCalibration runs and put back afterwards. The result of
    // EndCalibration itself is dropped, so the caller sees the cause and not a consequence of the
    // clean-up.
    int32 failure = status.Take();
    if (store) store->EndCalibration();
    status.Set(failure);
}

} // namespace

// ---- CCalibrationCommands ----

CCalibrationCommands::~CCalibrationCommands() {
    ReleaseParts();
}

void CCalibrationCommands::ReleaseParts() {
    Drop(mStore);
    Drop(mConstants);
    Drop(mAnalog);
}

void CCalibrationCommands::Attach(uInt32 boardId) {
    // The parts belong to the board being left. They go first, so that if any later step fails the
    // missing ones stay null and NeedParts refuses the operations that depend on them.
    ReleaseParts();
    CBoardCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    if (!CalibrationObtain(boardId, kQXIdCalibrationStore, &mStore)) return;
    if (!CalibrationObtain(boardId, kQXIdCalibrationConstants, &mConstants)) return;
    CalibrationObtain(boardId, kQXIdAnalogIO, &mAnalog);
}

bool CCalibrationCommands::NeedParts() {
    if (mStore && mConstants && mAnalog) return true;
    MotionStatus().Set(kQXMotionNoObject);
    return false;
}

// Runs a whole calibration in one call: begin, select record 0, calibrate, stamp record 1, end.
// Once BeginCalibration has been tried, every path reaches EndCalibration, even when the begin
// itself failed.
void CCalibrationCommands::SelfCalibrate(uInt32 type) {
    if (!NeedParts()) return;
    if (!CalibrationOk(mStore->BeginCalibration())) {
        EndKeepingFailure(mStore);
        return;
    }
    if (!CalibrationOk(mStore->SelectRecord(0)) || !CalibrationOk(mStore->CalibrateAnalog(type)) ||
        !CalibrationOk(mStore->StampRecord(1))) {
        EndKeepingFailure(mStore);
        return;
    }
    CalibrationOk(mStore->EndCalibration());
}

void CCalibrationCommands::IsSelfCalibrationSupported(uInt32* out) {
    *out = CalibratingType(mBoardType) ? 1 : 0;
}

void CCalibrationCommands::GetSuggestedCalibrationInterval(uInt32* out) {
    *out = CalibratingType(mBoardType) ? kSuggestedInterval : 0;
}

void CCalibrationCommands::GetCalibrationTemperature(uInt32 record, int32* out) {
    if (record > 1) {
        MotionStatus().Set(kQXMotionBadValue);
        return;
    }
    if (!NeedParts()) return;
    float64 t = 0.0;
    // Counts for ReadArea and WriteArea are in 16-bit words, so a double takes 4.
    uInt32 count = 4;
    uInt32 area = (record ? kQXAreaRecord1 : kQXAreaRecord0) | kQXAreaTemperature;
    if (!CalibrationOk(mStore->ReadArea(area, 0, &t, sizeof t, &count))) return;
    // The caller's value has 32 bits: the double would not fit.
    float32 f = float32(t);
    // The caller receives the bit pattern of a 32-bit float, not a rounded integer: 25.0 arrives
    // as 0x41C80000 and must be reinterpreted, not converted.
    std::memcpy(out, &f, sizeof f);
}

void CCalibrationCommands::GetCalibrationDateAndTime(uInt32 record, uInt32* year, uInt32* month, uInt32* day,
                                                     uInt32* hour, uInt32* minute) {
    if (record > 1) {
        MotionStatus().Set(kQXMotionBadValue);
        return;
    }
    if (!NeedParts()) return;
    uInt32 values[5] = {};
    // Five 32-bit values make ten 16-bit words. They are read into a local array, so a failed read
    // leaves all five outputs untouched.
    uInt32 count = 10;
    uInt32 area = (record ? kQXAreaRecord1 : kQXAreaRecord0) | kQXAreaDate;
    if (!CalibrationOk(mStore->ReadArea(area, 0, values, sizeof values, &count))) return;
    *year = values[0];
    *month = values[1];
    *day = values[2];
    *hour = values[3];
    *minute = values[4];
}

// The current password must pass CheckPassword before the new one is even measured, so a wrong
// current password is reported ahead of a new one that is too long. Nothing is written to the
// password area until both tests have passed.
void CCalibrationCommands::SetCalibrationPassword(const char* current, const char* next) {
    CMotionStatus& status = MotionStatus();
    if (!NeedParts()) return;
    if (!CalibrationOk(mStore->Commit(kCommitPasswordCheck))) return;
    auto text = std::make_unique<WideText>();
    if (!text->Assign(current)) {
        status.Set(kQXMotionBadPassword);
        return;
    }
    if (!CalibrationOk(mStore->CheckPassword(text.get()))) return;
    // Scanning stops one character past the limit, which is enough to tell that the text is too
    // long without running through a long string.
    uInt32 n = uInt32(strnlen(next, kMaxPassword + 1));
    if (n > kMaxPassword) {
        status.Set(kQXMotionBadValue);
        return;
    }
    uInt16 words[kMaxPassword] = {};
    for (uInt32 i = 0; i < n; i++)
        words[i] = uInt8(next[i]);
    if (!CalibrationOk(mStore->WriteArea(kQXAreaRecord1 | kQXAreaPassword, 0, words, n))) return;
    CalibrationOk(mStore->Commit(kCommitPassword));
}

// Sends the text in packets of up to 32 characters, one per word, behind a head word holding the
// count and, while more follows, bit 0x100. A length of 70 gives heads 0x120, 0x120 and 6; exactly
// 32 gives a single 0x20. If a packet fails, the ones before it have already gone out.
void CCalibrationCommands::SetMiscellaneousInfo(const uInt8* text, uInt32 length) {
    CMotionStatus& status = MotionStatus();
    if (length > kQXMaxText) {
        status.Set(kQXMotionTextTooLong);
        return;
    }
    uInt32 sent = 0;
    // The test stands at the end so that an empty text still sends one packet, with a head of 0.
    do {
        uInt32 left = length - sent;
        uInt32 n = left > kTextChunk ? kTextChunk : left;
        mPacket.Begin(kQXResourceBoard, kCmdWriteText);
        mPacket.Add16(int32(left > kTextChunk ? (kTextMore | kTextChunk) : left));
        for (uInt32 i = 0; i < n; i++)
            mPacket.Add16(text[sent + i]);
        mPacket.Send();
        if (status.IsError()) return;
        sent += n;
    } while (sent < length);
}

// Collects chunks until a head word comes without bit 0x100. On entry *length is the buffer's
// capacity; on success it becomes the full text length, which can exceed what was copied. On
// failure it keeps the capacity, though the buffer may already hold some chunks.
void CCalibrationCommands::GetMiscellaneousInfo(uInt8* buffer, uInt32* length) {
    CMotionStatus& status = MotionStatus();
    const uInt32 capacity = *length;
    uInt32 total = 0, copied = 0;
    for (uInt32 chunk = 0;; chunk++) {
        // This bound ends the loop even if the replies keep announcing more text.
        if (chunk == kQXMaxTextChunks) {
            status.Set(kQXMotionBadValue);
            return;
        }
        mPacket.Begin(kQXResourceBoard, kCmdReadText);
        mPacket.SendAndRead();
        if (status.IsError()) return;
        uInt16 head = 0;
        mPacket.Read16(&head);
        if (status.IsError()) return;
        // Only the characters the reply holds are taken, whatever its
        // count says.
        uInt32 n = head & 0xFF;
        uInt32 present = uInt32(mPacket.ReplyLeft());
        if (n > present) n = present;
        total += n;
        // A chunk is copied whole or not at all, and the strict comparison keeps room for the
        // terminator. For chunks of 32 and 6, a capacity of 39 takes all 38 characters; a capacity
        // of 38 keeps the first 32, while *length still reports 38.
        if (total < capacity) {
            for (uInt32 i = 0; i < n; i++) {
                uInt16 w = 0;
                mPacket.Read16(&w);
                buffer[copied++] = uInt8(w);
            }
        }
        if (copied < capacity) buffer[copied] = 0;
        if ((head & kTextMore) == 0) break;
    }
    *length = total;
}

void CCalibrationCommands::ReadBoardTemperature(float64* out) {
    mPacket.Begin(kQXResourceBoard, kCmdBoardTemperature);
    mPacket.SendAndRead();
    if (MotionStatus().IsError()) return;
    mPacket.Read64(out);
}

void CCalibrationCommands::ReadCalibrationStatus(uInt32* out) {
    if (!NeedParts()) return;
    CalibrationOk(mStore->GetCalibrationStatus(out));
}

// ---- CExternalCalibrationCommands ----

CExternalCalibrationCommands::CExternalCalibrationCommands() = default;

CExternalCalibrationCommands::~CExternalCalibrationCommands() {
    ReleaseParts();
}

void CExternalCalibrationCommands::ReleaseParts() {
    Drop(mStore);
    Drop(mAnalog);
    Drop(mConstants);
    delete mSpan;
    mSpan = nullptr;
    delete mZero;
    mZero = nullptr;
}

void CExternalCalibrationCommands::Attach(uInt32 boardId) {
    CMotionStatus& status = MotionStatus();
    // A run started on the previous board must not carry over, so the steps are refused until
    // StartExternalCalibration succeeds again.
    mStarted = 0;
    ReleaseParts();
    CBoardCommands::Attach(boardId);
    if (status.IsError()) return;
    if (!CalibrationObtain(boardId, kQXIdCalibrationStore, &mStore) ||
        !CalibrationObtain(boardId, kQXIdAnalogIO, &mAnalog) ||
        !CalibrationObtain(boardId, kQXIdCalibrationConstants, &mConstants))
        return;
    mSpan = new (std::nothrow) CAdcSpanCalibrator;
    mZero = new (std::nothrow) CAdcZeroCalibrator;
    if (!mSpan || !mZero) {
        status.Set(kQXMotionNoObject);
        return;
    }
    mSpan->Attach(boardId);
    if (status.IsError()) return;
    mZero->Attach(boardId);
    if (status.IsError()) return;
    // The mask has one bit per range, 0 to 3, matching the 1u << mRange used when a single range
    // is calibrated.
    mRangeMask = 15;
    mUnusedOne = 1;
    mAdcZeroMask = 1;
    mDacSpanMask = 85;
    mDacZeroMask = 255;
}

// Gate for the steps of a run. The flag is set once the password has been accepted, which is why a
// step called too early reports a bad password.
bool CExternalCalibrationCommands::NeedStarted() {
    if (mStarted && mStore && mAnalog && mConstants && mSpan && mZero) return true;
    MotionStatus().Set(kQXMotionBadPassword);
    return false;
}

// Does nothing while the slot is clear, so the steps can call it unconditionally as their last
// act.
void CExternalCalibrationCommands::EndAfterFailure() {
    if (!MotionStatus().IsError()) return;
    // The run is over: no later step may act as if it went on.
    mStarted = 0;
    EndKeepingFailure(mStore);
}

// Opens the run that the other steps work in. The expected order is this call, then for a range
// SetCalibrationRange, both reference readings and repeated CalibrateOnboardReference calls, and
// at the end FinishExternalCalibration.
void CExternalCalibrationCommands::StartExternalCalibration(const char* password) {
    CMotionStatus& status = MotionStatus();
    mStarted = 0;
    if (!mStore || !mAnalog || !mConstants || !mSpan || !mZero) {
        status.Set(kQXMotionNoObject);
        return;
    }
    // The steps sit in a lambda so that every early return still reaches EndAfterFailure below,
    // which closes the run. The same pattern is used in the later steps.
    auto run = [&] {
        if (!CalibrationOk(mStore->BeginCalibration()) || !CalibrationOk(mStore->SelectRecord(2)) ||
            !CalibrationOk(mStore->Commit(kCommitExternalStart)))
            return;
        auto text = std::make_unique<WideText>();
        if (!text->Assign(password)) {
            status.Set(kQXMotionBadPassword);
            return;
        }
        if (!CalibrationOk(mStore->CheckPassword(text.get()))) return;
        // Set before the remaining steps have run; if one of them fails, EndAfterFailure clears it
        // again.
        mStarted = 1;
        if (!CalibrationOk(mAnalog->SetADC(1)) || !CalibrationOk(mAnalog->AdcCommand493(1)) ||
            !CalibrationOk(mConstants->SelectChannel(1)) ||
            !CalibrationOk(mStore->SetAreaResource(kQXResourceAdc + 1)) ||
            !CalibrationOk(mStore->CalibrateADC(0, mAdcZeroMask, mRangeMask)))
            return;
        CalibrationOk(mAnalog->AdcCommand493(1));
    };
    run();
    EndAfterFailure();
}

void CExternalCalibrationCommands::SetCalibrationRange(uInt32 range) {
    if (!NeedStarted()) return;
    // Reference readings taken for an earlier range are worthless here, so both must be taken
    // again.
    mState = 0;
    auto run = [&] {
        if (!CalibrationOk(mAnalog->AdcCommand401(range))) return;
        mSpan->SelectAdcTrim(1, range, kQXSpanTrim);
        if (MotionStatus().IsError()) return;
        mZero->SelectAdcTrim(1, range, 0);
        if (MotionStatus().IsError()) return;
        mRange = uInt16(range);
        if (!CalibrationOk(mConstants->SetCalibrationSource(kQXSourceInput))) return;
        uInt32 count = 1;
        // The trim now in record 0 becomes the first candidate for best and is written to the
        // board. The first pair of reference readings is therefore made with it and supplies its
        // measurement.
        if (!CalibrationOk(mStore->ReadArea(kQXAreaRecord0 | kQXAreaTrims, mSpan->TrimIndex(), &mBest.mTrial,
                                            sizeof mBest.mTrial, &count)))
            return;
        mSpan->WriteTrim(mBest.mTrial);
    };
    run();
    EndAfterFailure();
}

// Turns a reference value into the counts expected for it. Ranges 1 and 3 use two factors because
// signed 16-bit counts reach one further below zero: in range 3, -10 gives -32768 and 10 gives
// 32767.
bool CExternalCalibrationCommands::ReferenceCounts(uInt32 range, float64 value, float64* out) {
    float64 factor;
    switch (range) {
    case 0:
        factor = 13107.0;
        break;
    case 1:
        factor = value < 0 ? 6553.6 : 6553.4;
        break;
    case 2:
        factor = 6553.5;
        break;
    case 3:
        factor = value < 0 ? 3276.8 : 3276.7;
        break;
    default:
        MotionStatus().Set(kQXMotionBadRange);
        return false;
    }
    *out = value * factor;
    return true;
}

// Low and high may be read in either order; when the second bit arrives the difference of the
// readings becomes the measurement of the starting trim. During the search bit 4 is also set, so
// the state never equals 3 and mBest is not overwritten from here.
void CExternalCalibrationCommands::ReadReference(uInt32 stateBit, float64 value, float64* reference, float64* reading) {
    if (!NeedStarted()) return;
    mState = uInt16(mState | stateBit);
    if (ReferenceCounts(mRange, value, reference) &&
        CalibrationOk(mConstants->AverageReading(kQXCalibrationReadings, reading)) && mState == kStateBoth)
        mBest.mMeasurement = mHighReading - mLowReading;
    EndAfterFailure();
}

void CExternalCalibrationCommands::ReadReferenceLow(float64 value) {
    ReadReference(kStateLow, value, &mLowReference, &mLowReading);
}

void CExternalCalibrationCommands::ReadReferenceHigh(float64 value) {
    ReadReference(kStateHigh, value, &mHighReference, &mHighReading);
}

// One step of a search over a ten-bit trim, called repeatedly until *done is 1. The first call
// only sets up trial 512. Before each further call the caller must read both references again,
// because the step judges the current trial by those readings. Without a failure it takes 12
// calls: the set-up, one for each bit from 512 down to 1, and a last one that judges the final
// trial and finishes.
void CExternalCalibrationCommands::CalibrateOnboardReference(uInt32* done) {
    CMotionStatus& status = MotionStatus();
    if (!NeedStarted()) return;
    *done = 0;
    if (mState == kStateBoth) {
        mState = kStateSearching;
        mBit = kFirstBit;
        mCurrent.mTrial = kFirstBit;
        mSpan->WriteTrim(kFirstBit);
        EndAfterFailure();
        return;
    }
    // A step needs both references of the first step: without them there
    // is nothing to compare, and nothing may be written to the record.
    if ((mState & kStateSearching) == 0) {
        status.Set(kQXMotionBadValue);
        EndAfterFailure();
        return;
    }
    // Working with differences cancels an offset common to the low and high readings, so the trial
    // is judged on span alone.
    mCurrent.mMeasurement = mHighReading - mLowReading;
    float64 target = mHighReference - mLowReference;
    // The trial goes to KeepClosest together with its own measurement before DecideBit and the
    // lines below move on to the next trial; the other order could pair a measurement with the
    // wrong trim.
    mSpan->KeepClosest(mBest, mCurrent.mMeasurement, mCurrent.mTrial, target);
    mSpan->DecideBit(mCurrent.mMeasurement, target, mCurrent.mTrial, mBit);
    if (mBit != 0) {
        // After bit 1 this becomes 0. The trial is still written and measured once more, since the
        // decision on the last bit may have produced a setting not yet measured.
        mBit = uInt16(mBit >> 1);
        mCurrent.mTrial = uInt16(mCurrent.mTrial | mBit);
        mSpan->WriteTrim(mCurrent.mTrial);
        EndAfterFailure();
        return;
    }
    auto finish = [&] {
        // A best trim lying on either end of the span is refused as well as one beyond it, and
        // nothing has been stored in record 1 at that point.
        if (!(mBest.mTrial > mSpan->LowerEnd() && mBest.mTrial < mSpan->UpperEnd())) {
            status.Set(kQXMotionOutOfRange);
            return;
        }
        mSpan->WriteTrim(mBest.mTrial);
        if (status.IsError()) return;
        // The trim is stored before the zero is settled and the reference measured, as both depend
        // on the span now in force.
        if (!CalibrationOk(mStore->WriteArea(kQXAreaRecord1 | kQXAreaTrims, mSpan->TrimIndex(), &mBest.mTrial, 1)))
            return;
        if (mRange == 2)
            mZero->WriteTrim(mZero->UpperEnd());
        else
            CalibrationOk(mStore->CalibrateADC(0, mAdcZeroMask, 1u << mRange));
        if (status.IsError()) return;
        if (!CalibrationOk(mAnalog->AdcCommand493(1))) return;
        float64 m = 0.0;
        mSpan->Measure(&m);
        if (status.IsError()) return;
        // The double measured with the new trims takes 4 words, filed in record 0 under the range
        // number.
        if (!CalibrationOk(mStore->WriteArea(kQXAreaRecord0 | kQXAreaReference, mRange, &m, 4))) return;
        if (mRange == 3 && !CalibrationOk(mStore->CalibrateADC(0, mAdcZeroMask, 8))) return;
        *done = 1;
    };
    finish();
    EndAfterFailure();
}

// Each step runs only if the one before it succeeded, so the records are not stamped unless the
// commit went through. A failure anywhere goes to EndAfterFailure, which ends the run and keeps
// the error.
void CExternalCalibrationCommands::FinishExternalCalibration() {
    if (!NeedStarted()) return;
    if (CalibrationOk(mStore->CalibrateDAC(mDacSpanMask, mDacZeroMask)) &&
        CalibrationOk(mStore->Commit(kCommitExternalDone)) && CalibrationOk(mStore->StampRecord(1)) &&
        CalibrationOk(mStore->StampRecord(0)))
        CalibrationOk(mStore->EndCalibration());
    EndAfterFailure();
}

void CExternalCalibrationCommands::ReadCalibrationStatus(uInt32* out) {
    // Only the store is needed, so the status can be read without a started run.
    if (!mStore) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    CalibrationOk(mStore->GetCalibrationStatus(out));
}
