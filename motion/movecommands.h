// The command objects behind the move parts: CMoveCommands (trajectory
// moves: start, stop, status and its wait, positions, constraints,
// coordinate spaces, operation mode) and the three kinds built on it,
// CArcCommands (arc parameters), CReferenceCommands (find-reference moves)
// and CTargetPositionCommands (target positions).
//
// They follow the conventions of boardcommands.h: every result is stored in
// the error slot and an operation stops at the first one that is not 0.
//
// Variable mode. While no variable byte is set, a value travels as data
// (a double in four words, other values as one word) and values asked for
// are read from the reply. With a variable byte set, each value argument is
// a variable reference (made by EncodeVariableRef) and travels as one word;
// nothing is read back. A reference arrives as a double: NaN, the
// infinities and values outside the 32-bit range have no integer form and
// are refused with -70154 before anything is sent. An array operation in
// variable mode takes its reference from the array's first element, so it
// needs a count of at least 1 (else -70078).
//
// The wait (WaitMoveStatus) releases the library's lock while it sleeps
// between polls, so other callers are not held up for the length of a
// move; the part it runs on is kept alive by its caller's reference.
#pragma once

#include "motion/boardcommands.h"
#include "qxtypes.h"

// The five doubles of GetAllMoveConstraints: the first unused, then
// constraints 0 to 3.
struct QXMoveConstraints {
    float64 mUnused;
    float64 mConstraint[4];
};

// The seven doubles of an arc: the first unused; A, B, C, D are angles in
// degrees (D 0-90), E a plain value, F a plain value from 2 to 2147483647.
struct QXArcParameters {
    float64 mUnused;
    float64 mA;
    float64 mB;
    float64 mC;
    float64 mD;
    float64 mE;
    float64 mF;
};

// The angle encoding on the board: degrees x travel as x * 65536 / 45 (a
// full turn is 524288) and come back as r * 45 / 65536.
float64 MotionAngleToBoard(float64 degrees);
float64 MotionAngleFromBoard(float64 raw);

class CMoveCommands : public CVariableCommands {
public:
    void Attach(uInt32 boardId) override;
    virtual void Start(uInt32 value);
    // Polls the move status of a kind until it is non-zero (success) or the
    // time-out has passed (-70136), sleeping interval ms between polls.
    virtual void WaitMoveStatus(uInt32 kind, uInt32 timeout, uInt32 interval);
    virtual void SetOperationMode(uInt32 mode);

    void SelectAxis(uInt32 n);
    void SelectCoordinate(uInt32 n);
    void Stop(uInt32 value);
    void ReadMoveStatus(uInt32 kind, uInt32* status);
    void ReadAxisCurrentMoveData(uInt32 type, float64* value);
    void ReadCoordinateCurrentMoveData(uInt32 type, uInt32 count, float64* values);
    void ResetPosition();
    void ResetAxisPosition(float64 position, float64 second);
    void ResetCoordinatePosition(uInt32 count, const float64* positions, const float64* seconds);
    void LoadMoveConstraint(uInt32 type, float64 value);
    void GetMoveConstraint(uInt32 type, float64* value);
    void LoadAllMoveConstraints(float64 c0, float64 c1, float64 c2, float64 c3);
    void GetAllMoveConstraints(QXMoveConstraints* record);
    void ConfigureCoordinate(uInt32 count, const uInt32* axes);
    void GetCoordinateAxes(uInt32* count, uInt32* axes);

    uInt32 Axis() const { return mAxis; }
    uInt32 Coordinate() const { return mCoordinate; }
    uInt32 Resource() const { return mResource; }
    uInt32 AxisCount() const { return mAxisCount; }
    uInt32 CoordinateCount() const { return mCoordinateCount; }

protected:
    // The selection an operation needs; -70006 stored when it is missing.
    bool NeedResource();
    bool NeedAxis();
    bool NeedSpace();
    // A value argument as a variable reference: its integer form, checked
    // against the board's variables; false (stored) when it has none or
    // lies outside them.
    bool ReferenceOf(float64 value, uInt32 count, uInt32 allowZero, uInt32* ref);
    // The reference of an array of count values, taken from its first
    // element; an empty array has none (-70078 stored, the array not read).
    bool ListReferenceOf(uInt32 count, const float64* list, uInt32 allowZero, uInt32* ref);
    // One double loaded by a command on the selected resource: the value,
    // or in variable mode its reference.
    void LoadValue(int32 command, uInt32 allowZero, float64 value);
    // One double asked for by a command on the selected resource: read from
    // the reply, or in variable mode sent as the reference the board writes.
    void GetValue(int32 command, uInt32 allowZero, float64* value);
    // Up to n doubles of a reply into an array of count, stopping at the
    // first error.
    void ReadValues(uInt32 n, uInt32 count, float64* values);
    // A status read (446, 430) of a kind on a resource.
    void ReadStatusOn(int32 command, uInt32 resource, uInt32 kind, uInt32* status);
    // Sends the mode (command 35) after the board-type rule.
    void SendOperationMode(uInt32 mode);

    uInt32 mAxis = 0;
    uInt32 mCoordinate = 0;
    uInt32 mResource = 0; // 0: none
    uInt32 mCoordinateCount = 3;
    uInt32 mAxisCount = 4;
};

class CArcCommands : public CMoveCommands {
public:
    void SetOperationMode(uInt32 mode) override;
    void LoadArcParameter(uInt32 arcType, uInt32 parameter, float64 value);
    void LoadAllArcParameters(uInt32 arcType, float64 a, float64 b, float64 c, float64 d, float64 e, float64 f);
    void GetArcParameter(uInt32 parameter, float64* value);
    void GetAllArcParameters(QXArcParameters* record);

private:
    // A value of parameter p of an arc type as it travels (angles encoded);
    // false with -70078 stored when it is out of its range.
    bool ArcValue(uInt32 arcType, uInt32 parameter, float64 value, float64* out);
};

class CReferenceCommands : public CMoveCommands {
public:
    void Start(uInt32 value) override;
    void SetOperationMode(uInt32 mode) override;
    void SetReferenceType(uInt32 type) { mReferenceType = type; }
    uInt32 ReferenceType() const { return mReferenceType; }
    void ReadReferenceStatus(uInt32 kind, uInt32* status);

private:
    uInt32 mReferenceType = 0;
};

class CTargetPositionCommands : public CMoveCommands {
public:
    void SetOperationMode(uInt32 mode) override;
    void LoadAxisTargetPosition(float64 position);
    void GetAxisTargetPosition(float64* position);
    void LoadCoordinateTargetPosition(uInt32 count, const float64* positions);
    void GetCoordinateTargetPosition(uInt32 count, float64* positions);
};
