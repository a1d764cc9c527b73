// The move command objects (movecommands.h): CMoveCommands and the
// reference and target-position kinds built on it. The arc kind is in
// arccommands.cpp.
//
// Every operation checks its selection, then (in variable mode) its
// references, before it begins a packet, so a refused call sends nothing.

#include "motion/movecommands.h"

#include <iterator>

#include "motion/boardlink.h"
#include "motion/configcommands.h"
#include "motion/motionclock.h"
#include "motion/motionerrors.h"
#include "motion/motionstatus.h"

namespace {

// These numbers go to mPacket.Begin as its second argument, after the resource the command acts
// on. The words a command expects behind it are added at each call, so a number and the Add16 and
// Add64 calls after its Begin have to change together.
constexpr int32 kCmdOperationMode = 35;
constexpr int32 kCmdReferenceStatus = 430;
constexpr int32 kCmdMoveStatus = 446;
constexpr int32 kCmdConfigureCoordinate = 447;
constexpr int32 kCmdCoordinateAxes = 448;
constexpr int32 kCmdResetAxisPosition = 458;
constexpr int32 kCmdResetCoordinatePosition = 459;
constexpr int32 kCmdLoadAllConstraints = 465;
constexpr int32 kCmdGetAllConstraints = 466;
constexpr int32 kCmdLoadAxisTarget = 467;
constexpr int32 kCmdGetAxisTarget = 468;
constexpr int32 kCmdLoadCoordinateTarget = 469;
constexpr int32 kCmdGetCoordinateTarget = 470;
constexpr int32 kCmdStart = 471;
constexpr int32 kCmdStop = 472;
constexpr int32 kCmdStartReference = 475;

// Move data by type: axis, coordinate space.
constexpr int32 kCmdAxisMoveData[] = {453, 449, 456};
// The index is the caller's type, so the order of the entries is part of the interface. The two
// move-data tables differ only at type 0, where an axis has a single value and a coordinate space
// has a list.
constexpr int32 kCmdCoordinateMoveData[] = {455, 449, 456};
// Constraints by type: load, get.
constexpr int32 kCmdLoadConstraint[] = {450, 451, 464, 457};
// LoadMoveConstraint and GetMoveConstraint take their upper limit for type from the size of these
// two tables, so an added entry is accepted at once.
constexpr int32 kCmdGetConstraint[] = {460, 461, 463, 462};

constexpr int32 kWaitTimedOut = -70136;
// The axes ResetPosition asks a coordinate space for.
constexpr uInt32 kResetAxes = 8;
// Axis numbers the duplicate check of ConfigureCoordinate keeps a flag for.
constexpr uInt32 kLastFlaggedAxis = 8;

// The integer form a reference may have (one 32-bit word's).
constexpr float64 kReferenceLow = -2147483648.0;
// The bounds span the signed and the unsigned 32-bit range together, because callers may hold a
// reference in either form: -1.0 and 4294967295.0 both end up as 0xFFFFFFFF.
constexpr float64 kReferenceHigh = 4294967295.0;

// Reading and loading operations differ in whether a reference to variable
// 0 of a bank is allowed.
constexpr uInt32 kAllowZero = 1;
constexpr uInt32 kRefuseZero = 0;

} // namespace

// ---- selection and mode ----

void CMoveCommands::Attach(uInt32 boardId) {
    // The base class reports through the slot and not by a return value, hence the test on the
    // next line. If it fails, neither count is asked for and a new object keeps its defaults of 4
    // axes and 3 spaces.
    CVariableCommands::Attach(boardId);
    if (MotionStatus().IsError()) return;
    if (!ReadInfo(kQXInfoAxes, &mAxisCount)) return;
    ReadInfo(kQXInfoSpaces, &mCoordinateCount);
}

// Axes count from 1 and the axis number is itself the resource: with four axes, 4 selects resource
// 4, while 0 and 5 are refused. A refused call leaves the earlier selection in force.
void CMoveCommands::SelectAxis(uInt32 n) {
    if (n == 0 || n > mAxisCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    // Axis and space exclude each other. NeedAxis, NeedSpace and the branch in ResetPosition rely
    // on at most one of them being non-zero.
    mAxis = n;
    mCoordinate = 0;
    mResource = n;
}

void CMoveCommands::SelectCoordinate(uInt32 n) {
    // 0 is accepted and selects resource 0x10 (no space to need).
    if (n > mCoordinateCount) {
        MotionStatus().Set(kQXMotionNoResource);
        return;
    }
    // Space 2 becomes resource 0x12. For n = 0 mCoordinate stays 0 while mResource does not, so
    // NeedResource passes afterwards but NeedAxis and NeedSpace both refuse.
    mCoordinate = n;
    mAxis = 0;
    mResource = kQXResourceSpace + n;
}

bool CMoveCommands::NeedResource() {
    if (mResource != 0) return true;
    MotionStatus().Set(kQXMotionNoResource);
    return false;
}

bool CMoveCommands::NeedAxis() {
    if (mResource != 0 && mAxis != 0) return true;
    MotionStatus().Set(kQXMotionNoResource);
    return false;
}

bool CMoveCommands::NeedSpace() {
    if (mResource != 0 && mCoordinate != 0) return true;
    MotionStatus().Set(kQXMotionNoResource);
    return false;
}

// Works in two steps with separate errors: first the double must have an integer form within the
// 32-bit bounds, then that integer must name variables the board has. The 64-bit intermediate is
// needed because no 32-bit type holds both bounds; the cast then wraps negative values.
bool CMoveCommands::ReferenceOf(float64 value, uInt32 count, uInt32 allowZero, uInt32* ref) {
    int64_t v = 0;
    if (!MotionTruncate(value, kReferenceLow, kReferenceHigh, &v)) {
        MotionStatus().Set(kQXMotionBadVariable);
        return false;
    }
    *ref = uInt32(v);
    return CheckVariableRange(*ref, count, allowZero) != 0;
}

// Only the first element is looked at, as the one reference stands for the whole array. The count
// is still passed on for the range check.
bool CMoveCommands::ListReferenceOf(uInt32 count, const float64* list, uInt32 allowZero, uInt32* ref) {
    // An empty array has no first element to read.
    if (count == 0) {
        MotionStatus().Set(kQXMotionBadValue);
        return false;
    }
    return ReferenceOf(list[0], count, allowZero, ref);
}

// The mode is read once and decides both the check and the packet's layout. The reference is
// resolved before Begin, so a bad one returns with nothing started. A plain value takes four
// words, a reference one.
void CMoveCommands::LoadValue(int32 command, uInt32 allowZero, float64 value) {
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    if (variable && !ReferenceOf(value, 1, allowZero, &ref)) return;
    mPacket.Begin(int32(mResource), command);
    if (variable)
        mPacket.Add16(int32(ref));
    else
        mPacket.Add64(value);
    mPacket.Send();
}

// In variable mode *value is an input holding the reference, so the caller must set it before the
// call, and it is left unchanged. Otherwise it is an output, written only after the reply was read
// without error.
void CMoveCommands::GetValue(int32 command, uInt32 allowZero, float64* value) {
    CMotionStatus& slot = MotionStatus();
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    if (variable && !ReferenceOf(*value, 1, allowZero, &ref)) return;
    mPacket.Begin(int32(mResource), command);
    if (variable) mPacket.Add16(int32(ref));
    mPacket.SendAndRead();
    if (slot.IsError() || variable) return;
    float64 v = 0;
    mPacket.Read64(&v);
    if (!slot.IsError()) *value = v;
}

// Both limits apply: n is what the reply announces, count what the array can hold. With n = 3 and
// count = 2 two values are stored and the third stays unread; with n = 2 and count = 4 the last
// two elements keep their old content.
void CMoveCommands::ReadValues(uInt32 n, uInt32 count, float64* values) {
    CMotionStatus& slot = MotionStatus();
    for (uInt32 i = 0; i < n && i < count && !slot.IsError(); i++) {
        float64 v = 0;
        mPacket.Read64(&v);
        if (!slot.IsError()) values[i] = v;
    }
}

// Board types 25 and 32 refuse modes 5 and 6 here, before a packet is begun; other modes go out
// unchecked. The callers have already tested the selection.
void CMoveCommands::SendOperationMode(uInt32 mode) {
    if ((mBoardType == 25 || mBoardType == 32) && (mode == 5 || mode == 6)) {
        MotionStatus().Set(kQXMotionUnsupported);
        return;
    }
    mPacket.Begin(int32(mResource), kCmdOperationMode);
    mPacket.Add16(int32(mode));
    mPacket.Send();
}

void CMoveCommands::SetOperationMode(uInt32 mode) {
    if (!NeedResource()) return;
    SendOperationMode(mode);
}

// Modes 5 and 6 are refused on every board type here, as a bad value. This test precedes the
// selection check in the base method, so with nothing selected mode 5 gives -70078 and mode 0
// gives -70006.
void CTargetPositionCommands::SetOperationMode(uInt32 mode) {
    if (mode == 5 || mode == 6) {
        MotionStatus().Set(kQXMotionBadValue);
        return;
    }
    CMoveCommands::SetOperationMode(mode);
}

// Only mode 0 is accepted. The selection is tested first, so a missing one is reported even when
// the mode is wrong too.
void CReferenceCommands::SetOperationMode(uInt32 mode) {
    if (!NeedResource()) return;
    if (mode != 0) {
        MotionStatus().Set(kQXMotionBadValue);
        return;
    }
    SendOperationMode(0);
}

// ---- motion commands ----

void CMoveCommands::Start(uInt32 value) {
    if (!NeedResource()) return;
    mPacket.Begin(int32(mResource), kCmdStart);
    mPacket.Add16(int32(value));
    mPacket.Add16(0);
    mPacket.Add16(0);
    mPacket.Send();
}

// The argument is ignored; the type stored earlier by SetReferenceType is sent instead, 0 if it
// was never called.
void CReferenceCommands::Start(uInt32) {
    if (!NeedResource()) return;
    mPacket.Begin(int32(mResource), kCmdStartReference);
    mPacket.Add16(int32(mReferenceType));
    mPacket.Add16(0);
    mPacket.Add16(0);
    mPacket.Send();
}

void CMoveCommands::Stop(uInt32 value) {
    if (!NeedResource()) return;
    mPacket.Begin(int32(mResource), kCmdStop);
    mPacket.Add16(int32(value));
    mPacket.Add16(0);
    mPacket.Add16(0);
    mPacket.Send();
}

// *status is read as well as written: in variable mode it carries the reference in its low 16
// bits. The resource is a parameter, not mResource, so that WaitMoveStatus can go on polling the
// one it started with.
void CMoveCommands::ReadStatusOn(int32 command, uInt32 resource, uInt32 kind, uInt32* status) {
    CMotionStatus& slot = MotionStatus();
    if (!CheckVariableRange(*status, 1, kAllowZero)) return;
    const bool variable = !IsVariableUnset();
    mPacket.Begin(int32(resource), command);
    mPacket.Add16(int32(kind));
    if (variable) mPacket.Add16(int32(*status & 0xFFFF));
    mPacket.SendAndRead();
    if (slot.IsError()) return;
    if (variable) {
        // The board writes the status into the variable.
        *status = 0;
        return;
    }
    uInt16 word = 0;
    mPacket.Read16(&word);
    if (!slot.IsError()) *status = word;
}

void CMoveCommands::ReadMoveStatus(uInt32 kind, uInt32* status) {
    if (!NeedResource()) return;
    ReadStatusOn(kCmdMoveStatus, mResource, kind, status);
}

void CReferenceCommands::ReadReferenceStatus(uInt32 kind, uInt32* status) {
    if (!NeedResource()) return;
    ReadStatusOn(kCmdReferenceStatus, mResource, kind, status);
}

// The start time is taken before the first poll, so the time spent polling counts towards the
// time-out. An error from a poll ends the loop and stays in the slot for the caller.
void CMoveCommands::WaitMoveStatus(uInt32 kind, uInt32 timeout, uInt32 interval) {
    CMotionStatus& slot = MotionStatus();
    const uInt32 start = MotionTimeMs();
    uInt32 status = 0;
    if (!NeedResource()) return;
    // The wait polls the resource it began on: the lock is let go while it
    // sleeps, and another caller may select another meanwhile.
    const uInt32 resource = mResource;
    ReadStatusOn(kCmdMoveStatus, resource, kind, &status);
    while (!slot.IsError()) {
        // Status is tested before the clock, so a time-out of 0 still gets one poll, and a move
        // that finishes during the last sleep counts as success. With time-out 100 and interval
        // 30, polls fall near 0, 30, 60, 90 and 120 ms, and the wait gives up only after the last.
        if (status != 0) return;
        if (MotionTimeMs() - start >= timeout) {
            slot.Set(kWaitTimedOut);
            return;
        }
        MotionSleepUnlocked(interval);
        ReadStatusOn(kCmdMoveStatus, resource, kind, &status);
    }
}

void CMoveCommands::ReadAxisCurrentMoveData(uInt32 type, float64* value) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedAxis()) return;
    if (type >= std::size(kCmdAxisMoveData)) {
        slot.Set(kQXMotionBadParameterType);
        return;
    }
    GetValue(kCmdAxisMoveData[type], kAllowZero, value);
}

void CMoveCommands::ReadCoordinateCurrentMoveData(uInt32 type, uInt32 count, float64* values) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    if (type >= std::size(kCmdCoordinateMoveData)) {
        slot.Set(kQXMotionBadParameterType);
        return;
    }
    // Types 1 and 2 have one value, which an empty array has no room for.
    if (type != 0) {
        if (count == 0) {
            slot.Set(kQXMotionBadValue);
            return;
        }
        // Cutting count to 1 limits both the reference check and ReadValues to the single value,
        // however large the caller's array is.
        count = 1;
    }
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    if (variable && !ListReferenceOf(count, values, kAllowZero, &ref)) return;
    mPacket.Begin(int32(mResource), kCmdCoordinateMoveData[type]);
    if (variable) mPacket.Add16(int32(ref));
    mPacket.SendAndRead();
    if (slot.IsError() || variable) return;
    uInt32 n = 1;
    // Only the type 0 reply starts with a word giving the number of values. It must be consumed
    // first, or the doubles would be read one word off.
    if (type == 0) {
        uInt16 word = 0;
        mPacket.Read16(&word);
        n = word;
    }
    ReadValues(n, count, values);
}

void CMoveCommands::ResetPosition() {
    CMotionStatus& slot = MotionStatus();
    if (!NeedResource()) return;
    // The positions sent here are fixed zeros, not arguments, so there is nothing a variable
    // reference could stand for.
    if (!IsVariableUnset()) {
        slot.Set(kQXMotionUnsupported);
        return;
    }
    if (mAxis != 0) {
        mPacket.Begin(int32(mResource), kCmdResetAxisPosition);
        mPacket.Add64(0.0);
        mPacket.Add64(0.0);
        mPacket.Send();
        return;
    }
    if (mCoordinate == 0) {
        slot.Set(kQXMotionNoResource);
        return;
    }
    uInt32 axes[kResetAxes] = {};
    uInt32 count = kResetAxes;
    // Only the count is used, to send one pair of zeros per axis. The query runs through the same
    // mPacket, so it has to be finished before the Begin below.
    GetCoordinateAxes(&count, axes);
    if (slot.IsError()) return;
    mPacket.Begin(int32(mResource), kCmdResetCoordinatePosition);
    mPacket.Add16(int32(count));
    for (uInt32 i = 0; i < count && !slot.IsError(); i++) {
        mPacket.Add64(0.0);
        mPacket.Add64(0.0);
    }
    mPacket.Send();
}

void CMoveCommands::ResetAxisPosition(float64 position, float64 second) {
    if (!NeedAxis()) return;
    const bool variable = !IsVariableUnset();
    uInt32 ref1 = 0, ref2 = 0;
    // Both references are resolved before Begin, and the first failure skips the second, so the
    // slot keeps the first error.
    if (variable && !(ReferenceOf(position, 1, kRefuseZero, &ref1) && ReferenceOf(second, 1, kRefuseZero, &ref2)))
        return;
    mPacket.Begin(int32(mResource), kCmdResetAxisPosition);
    if (variable) {
        mPacket.Add16(int32(ref1));
        mPacket.Add16(int32(ref2));
    } else {
        mPacket.Add64(position);
        mPacket.Add64(second);
    }
    mPacket.Send();
}

void CMoveCommands::ResetCoordinatePosition(uInt32 count, const float64* positions, const float64* seconds) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    const bool variable = !IsVariableUnset();
    uInt32 ref1 = 0, ref2 = 0;
    // ListReferenceOf comes first because it refuses a count of 0; only then may seconds[0] be
    // read.
    if (variable &&
        !(ListReferenceOf(count, positions, kRefuseZero, &ref1) && ReferenceOf(seconds[0], count, kRefuseZero, &ref2)))
        return;
    mPacket.Begin(int32(mResource), kCmdResetCoordinatePosition);
    mPacket.Add16(int32(count));
    if (variable) {
        mPacket.Add16(int32(ref1));
        mPacket.Add16(int32(ref2));
    } else {
        // The packet holds four axes; a longer list fills it (-70028) and
        // is not read further.
        for (uInt32 i = 0; i < count && !slot.IsError(); i++) {
            mPacket.Add64(positions[i]);
            mPacket.Add64(seconds[i]);
        }
    }
    mPacket.Send();
}

void CMoveCommands::LoadMoveConstraint(uInt32 type, float64 value) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedResource()) return;
    if (type >= std::size(kCmdLoadConstraint)) {
        slot.Set(kQXMotionBadParameterType);
        return;
    }
    LoadValue(kCmdLoadConstraint[type], kAllowZero, value);
}

void CMoveCommands::GetMoveConstraint(uInt32 type, float64* value) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedResource()) return;
    if (type >= std::size(kCmdGetConstraint)) {
        slot.Set(kQXMotionBadParameterType);
        return;
    }
    GetValue(kCmdGetConstraint[type], kRefuseZero, value);
}

// All four references are checked before the packet is begun, so a bad third one refuses the whole
// call instead of loading the first two.
void CMoveCommands::LoadAllMoveConstraints(float64 c0, float64 c1, float64 c2, float64 c3) {
    if (!NeedResource()) return;
    const float64 values[4] = {c0, c1, c2, c3};
    const bool variable = !IsVariableUnset();
    uInt32 refs[4] = {};
    if (variable)
        for (int i = 0; i < 4; i++)
            if (!ReferenceOf(values[i], 1, kRefuseZero, &refs[i])) return;
    mPacket.Begin(int32(mResource), kCmdLoadAllConstraints);
    for (int i = 0; i < 4; i++) {
        if (variable)
            mPacket.Add16(int32(refs[i]));
        else
            mPacket.Add64(values[i]);
    }
    mPacket.Send();
}

// In variable mode the record's four constraints are inputs holding references and stay unchanged.
// Otherwise they are filled one by one, so an error midway leaves the earlier ones new and the
// rest old.
void CMoveCommands::GetAllMoveConstraints(QXMoveConstraints* record) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedResource()) return;
    const bool variable = !IsVariableUnset();
    uInt32 refs[4] = {};
    if (variable)
        for (int i = 0; i < 4; i++)
            if (!ReferenceOf(record->mConstraint[i], 1, kRefuseZero, &refs[i])) return;
    mPacket.Begin(int32(mResource), kCmdGetAllConstraints);
    if (variable)
        for (uInt32 ref : refs)
            mPacket.Add16(int32(ref));
    mPacket.SendAndRead();
    if (slot.IsError() || variable) return;
    for (int i = 0; i < 4 && !slot.IsError(); i++) {
        float64 v = 0;
        mPacket.Read64(&v);
        if (!slot.IsError()) record->mConstraint[i] = v;
    }
}

void CMoveCommands::ConfigureCoordinate(uInt32 count, const uInt32* axes) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    // One flag per axis number the board can have in a space; a number past
    // them, like a repeat, is refused before anything is sent.
    bool seen[kLastFlaggedAxis + 1] = {};
    for (uInt32 i = 0; i < count; i++) {
        // The range test must stand first, since it keeps the index inside seen: the list 1, 9
        // stops at 9 without touching the array, and 1, 2, 1 stops at the repeated 1.
        if (axes[i] > kLastFlaggedAxis || seen[axes[i]]) {
            slot.Set(kQXMotionBadValue);
            return;
        }
        seen[axes[i]] = true;
    }
    mPacket.Begin(int32(mResource), kCmdConfigureCoordinate);
    for (uInt32 i = 0; i < count && !slot.IsError(); i++)
        mPacket.Add16(int32(axes[i]));
    mPacket.Send();
}

// *count goes in as the capacity of axes and comes out as the number the board reports. With
// capacity 2 and three axes, *count becomes 3, -70078 is stored and axes holds only zeros.
void CMoveCommands::GetCoordinateAxes(uInt32* count, uInt32* axes) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    for (uInt32 i = 0; i < *count; i++)
        axes[i] = 0;
    mPacket.Begin(int32(mResource), kCmdCoordinateAxes);
    mPacket.SendAndRead();
    if (slot.IsError()) return;
    uInt16 n = 0;
    mPacket.Read16(&n);
    if (slot.IsError()) return;
    // The capacity has to be saved before *count is overwritten, as the comparison below needs
    // both numbers.
    const uInt32 capacity = *count;
    // The caller learns the size needed, even when its array is too small.
    *count = n;
    if (n > capacity) {
        slot.Set(kQXMotionBadValue);
        return;
    }
    for (uInt32 i = 0; i < n && !slot.IsError(); i++) {
        uInt16 axis = 0;
        mPacket.Read16(&axis);
        if (!slot.IsError()) axes[i] = axis;
    }
}

// ---- target positions ----

void CTargetPositionCommands::LoadAxisTargetPosition(float64 position) {
    if (!NeedAxis()) return;
    LoadValue(kCmdLoadAxisTarget, kRefuseZero, position);
}

void CTargetPositionCommands::GetAxisTargetPosition(float64* position) {
    if (!NeedAxis()) return;
    GetValue(kCmdGetAxisTarget, kAllowZero, position);
}

// The count word goes out in both modes, followed by one reference or by count doubles. An empty
// list is refused only in variable mode, where the reference would come from its first element.
void CTargetPositionCommands::LoadCoordinateTargetPosition(uInt32 count, const float64* positions) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    if (variable && !ListReferenceOf(count, positions, kRefuseZero, &ref)) return;
    mPacket.Begin(int32(mResource), kCmdLoadCoordinateTarget);
    mPacket.Add16(int32(count));
    if (variable) {
        mPacket.Add16(int32(ref));
    } else {
        for (uInt32 i = 0; i < count && !slot.IsError(); i++)
            mPacket.Add64(positions[i]);
    }
    mPacket.Send();
}

void CTargetPositionCommands::GetCoordinateTargetPosition(uInt32 count, float64* positions) {
    CMotionStatus& slot = MotionStatus();
    if (!NeedSpace()) return;
    const bool variable = !IsVariableUnset();
    uInt32 ref = 0;
    if (variable && !ListReferenceOf(count, positions, kAllowZero, &ref)) return;
    mPacket.Begin(int32(mResource), kCmdGetCoordinateTarget);
    if (variable) mPacket.Add16(int32(ref));
    mPacket.SendAndRead();
    if (slot.IsError() || variable) return;
    uInt16 n = 0;
    mPacket.Read16(&n);
    // Uses the smaller of the reply's count and the caller's. If the count word could not be read,
    // the error in the slot keeps the loop from starting.
    ReadValues(n, count, positions);
}
