// The interfaces of the library's objects, slot by slot: the factory, the
// motion ID and the parts a motion ID holds. Each object has one interface
// table; every id it answers yields that table, so the slot numbers below
// hold whichever id was asked for. Slots 0-2 are IUnknown's.
//
// Kinds of part a motion ID holds (GetSubObject): 0 board, 1 board
// configuration, 2 axis configuration, 3 move, 4 target-position move,
// 5 arc move, 6 reference move, 8 calibration, 9 external calibration,
// 10 analog, 11 encoder and outputs, 12 stiction, 13 registers; 7 is none.
#pragma once

#include "motion/motionobject.h"
#include "qxtypes.h"

// Declared without its layout, which is enough here because the section methods only pass pointers
// to it.
struct AxisSettingsSection;

// Callers pass these values as plain uInt32 numbers to GetSubObject, so they are part of the
// binary contract and must not be renumbered.
enum MotionPartKind : uInt32 {
    kQXPartBoard = 0,
    kQXPartBoardConfig = 1,
    kQXPartAxisConfig = 2,
    kQXPartMove = 3,
    kQXPartTargetPosition = 4,
    kQXPartArc = 5,
    kQXPartReference = 6,
    // Keeps 7 taken, so that the calibration kinds and those after them stay at 8 to 13.
    kQXPartNone = 7,
    kQXPartCalibration = 8,
    kQXPartExternalCalibration = 9,
    kQXPartAnalog = 10,
    kQXPartEncoder = 11,
    kQXPartStiction = 12,
    kQXPartRegister = 13,
};

// IClassFactory's slots, and IMotionFactory's one more.
class IMotionFactory : public IUnknown {
public:
    // Slot 3, with LockServer in slot 4, as in IClassFactory. By COM's rules the object comes back
    // in *out with a reference the caller must release.
    virtual int32 QX_STDCALL CreateInstance(IUnknown* outer, const QXGuid& id, void** out) = 0;
    virtual int32 QX_STDCALL LockServer(uInt32 lock) = 0;
    // Slot 5, placed after the standard ones so that a caller that knows only IClassFactory finds
    // its methods where it expects them.
    virtual int32 QX_STDCALL SetBoard(uInt32 boardId) = 0;

protected:
    // Protected and not virtual, here and in the interfaces below: delete through an interface
    // pointer does not compile, so an object's life ends through Release, and the destructor takes
    // no slot that would shift the methods after it.
    ~IMotionFactory() = default;
};

// The motion ID's table (answered for IMotionObject by CMotionId).
class IMotionObject : public IUnknown {
public:
    // Slot 3. The result is untyped, so the caller must treat it as the interface that belongs to
    // the kind asked for. The compiler cannot catch a mismatch, and a wrong table calls whatever
    // method sits in the same slot.
    virtual int32 QX_STDCALL GetSubObject(uInt32 kind, void** out) = 0;
    virtual int32 QX_STDCALL SetAxis(uInt32 n) = 0;
    virtual int32 QX_STDCALL SetCoordinate(uInt32 n) = 0;
    virtual int32 QX_STDCALL SetStepperOutput(uInt32 n) = 0;

protected:
    ~IMotionObject() = default;
};

// Slots 3 and 4 of every part.
class IMotionPart : public IUnknown {
public:
    // The slots of this base come first in every part, so a method added here would move every
    // slot from 5 on in all the interfaces derived from it.
    virtual int32 QX_STDCALL Attach(uInt32 boardId) = 0;
    virtual int32 QX_STDCALL GetBoardId(uInt32* out) = 0;

protected:
    ~IMotionPart() = default;
};

// Adds slots 5 to 7 for the board and the configuration parts. The axis and coordinate selectors
// sit in slots 6 and 7 here but in 7 and 8 of IMovePart, so the two tables cannot stand in for
// each other.
class IMotionBoardPart : public IMotionPart {
public:
    virtual int32 QX_STDCALL Initialize() = 0;
    virtual int32 QX_STDCALL SelectAxis(uInt32 n) = 0;
    virtual int32 QX_STDCALL SelectCoordinate(uInt32 n) = 0;

protected:
    ~IMotionBoardPart() = default;
};

// Slots 8 and 9 follow the common board slots. The configuration parts use the same numbers for
// other methods, so slot 8 means something only once the interface is known.
class IMotionBoardObject : public IMotionBoardPart {
public:
    virtual int32 QX_STDCALL SetSettingsName(uInt32) = 0;
    // Holds slot 9, so the table keeps its full length for callers that go by slot number.
    virtual int32 QX_STDCALL Reserved() = 0;

protected:
    ~IMotionBoardObject() = default;
};

// Slots 8 to 12. Sections travel as whole records through a pointer, single parameters as a type
// number and a float64.
class IBoardConfigPart : public IMotionBoardPart {
public:
    virtual int32 QX_STDCALL SetSection(uInt32 section) = 0;
    virtual int32 QX_STDCALL WriteSection(AxisSettingsSection* record) = 0;
    virtual int32 QX_STDCALL ReadSection(AxisSettingsSection* record) = 0;
    virtual int32 QX_STDCALL WriteParameter(uInt32 type, float64 value) = 0;
    virtual int32 QX_STDCALL ReadParameter(uInt32 type, float64* out) = 0;

protected:
    ~IBoardConfigPart() = default;
};

// Slots 8 to 14, after the selectors inherited from IMotionBoardPart.
class IAxisConfigPart : public IMotionBoardPart {
public:
    virtual int32 QX_STDCALL SelectStepperOutput(uInt32 n) = 0;
    virtual int32 QX_STDCALL SetAxisType(uInt32) = 0;
    virtual int32 QX_STDCALL SetStepperLoopMode(uInt32) = 0;
    virtual int32 QX_STDCALL ConfigureStepperOutput(uInt32 a, uInt32 b, uInt32 c) = 0;
    virtual int32 QX_STDCALL EnableAxis(uInt32) = 0;
    virtual int32 QX_STDCALL SetCommutationMode(uInt32 mode) = 0;
    virtual int32 QX_STDCALL LoadCommutationParameter(uInt32 type, float64 value) = 0;

protected:
    ~IAxisConfigPart() = default;
};

// Slots 8 to 11.
class IEncoderConfigPart : public IMotionBoardPart {
public:
    virtual int32 QX_STDCALL SetEncoder(uInt32 n) = 0;
    virtual int32 QX_STDCALL ConfigureInhibitOutput(uInt32 a, uInt32 b, uInt32 c) = 0;
    virtual int32 QX_STDCALL ConfigureBreakpointOutput(uInt32 a, uInt32 b) = 0;
    virtual int32 QX_STDCALL LoadLimitFilterFrequency(uInt32 f) = 0;

protected:
    ~IEncoderConfigPart() = default;
};

class IStictionConfigPart : public IMotionBoardPart {
public:
    // The order and width of the arguments are as fixed as the slot: one signed mode, five 32-bit
    // words, then four float64 values, which is 4 + 20 + 32 = 56 bytes of arguments. Changing a
    // type here breaks callers already built.
    virtual int32 QX_STDCALL LoadAllStictionParameters(int32 mode, uInt32 w1, uInt32 w2, uInt32 w3, uInt32 w4,
                                                       uInt32 w5, float64 v1, float64 v2, float64 v3, float64 v4) = 0;
    virtual int32 QX_STDCALL LoadStictionParameter(uInt32 type, float64 value) = 0;

protected:
    ~IStictionConfigPart() = default;
};

// Puts slots 5 and 6 in front of both the analog and the move interfaces, whose own methods
// therefore start at slot 7.
class IMotionVariablePart : public IMotionPart {
public:
    virtual int32 QX_STDCALL EncodeVariableRef(uInt32 n, uInt32 kind, uInt32 keepPlain, uInt32* out) = 0;
    virtual int32 QX_STDCALL SetVariable(uInt32 v) = 0;

protected:
    ~IMotionVariablePart() = default;
};

// Slots 7 to 14.
class IAnalogPart : public IMotionVariablePart {
public:
    virtual int32 QX_STDCALL SetADC(uInt32 n) = 0;
    virtual int32 QX_STDCALL SetDAC(uInt32 n) = 0;
    virtual int32 QX_STDCALL AdcCommand493(uInt32 v) = 0;
    virtual int32 QX_STDCALL AdcCommand401(uInt32 v) = 0;
    virtual int32 QX_STDCALL LoadDAC(uInt32 a, uInt32 b) = 0;
    virtual int32 QX_STDCALL DacCommand61(uInt32 v) = 0;
    // The untyped pointer lets any buffer through, so the caller has to match what the
    // implementation writes; ReadAdc480 below is typed and checked by the compiler.
    virtual int32 QX_STDCALL ReadADC(void* out) = 0;
    virtual int32 QX_STDCALL ReadAdc480(int32* out) = 0;

protected:
    ~IAnalogPart() = default;
};

// The move interface, shared by the four move classes.
class IMovePart : public IMotionVariablePart {
public:
    // Slots 7 to 24 are this interface's own. The target-position, arc and reference interfaces
    // all continue at 25, so a method added here would move every one of theirs.
    virtual int32 QX_STDCALL SelectAxis(uInt32 n) = 0;
    virtual int32 QX_STDCALL SelectCoordinate(uInt32 n) = 0;
    virtual int32 QX_STDCALL Start(uInt32) = 0;
    virtual int32 QX_STDCALL Stop(uInt32) = 0;
    virtual int32 QX_STDCALL ReadMoveStatus(uInt32, uInt32* out) = 0;
    // The wait lets go of the library's lock while it sleeps between polls, so other threads may
    // call into this or other objects before it returns. An implementation must not rely on shared
    // state staying the same across a sleep.
    virtual int32 QX_STDCALL WaitMoveStatus(uInt32, uInt32, uInt32) = 0;
    virtual int32 QX_STDCALL ReadAxisCurrentMoveData(uInt32, float64* out) = 0;
    virtual int32 QX_STDCALL ReadCoordinateCurrentMoveData(uInt32, uInt32 count, float64* out) = 0;
    virtual int32 QX_STDCALL ResetPosition() = 0;
    virtual int32 QX_STDCALL ResetAxisPosition(float64, float64) = 0;
    virtual int32 QX_STDCALL ResetCoordinatePosition(uInt32 count, float64* a, float64* b) = 0;
    virtual int32 QX_STDCALL LoadMoveConstraint(uInt32, float64) = 0;
    virtual int32 QX_STDCALL GetMoveConstraint(uInt32, float64* out) = 0;
    virtual int32 QX_STDCALL LoadAllMoveConstraints(uInt32, uInt32, float64, float64, float64, float64) = 0;
    virtual int32 QX_STDCALL GetAllMoveConstraints(void* record) = 0;
    // Takes the count by value, while GetCoordinateAxes takes a pointer to it, so the two calls
    // cannot share the same arguments.
    virtual int32 QX_STDCALL ConfigureCoordinate(uInt32 count, uInt32* axes) = 0;
    virtual int32 QX_STDCALL GetCoordinateAxes(uInt32* count, uInt32* axes) = 0;
    virtual int32 QX_STDCALL SetOperationMode(uInt32) = 0;

protected:
    ~IMovePart() = default;
};

// Slots 25 to 30. The axis forms pass one float64, the coordinate forms a count and an array.
class ITargetPositionPart : public IMovePart {
public:
    virtual int32 QX_STDCALL LoadAxisTargetPosition(float64) = 0;
    virtual int32 QX_STDCALL GetAxisTargetPosition(float64* out) = 0;
    virtual int32 QX_STDCALL LoadCoordinateTargetPosition(uInt32 count, float64* values) = 0;
    virtual int32 QX_STDCALL GetCoordinateTargetPosition(uInt32 count, float64* out) = 0;
    // This and Reserved2 hold slots 29 and 30, the end of the table; a caller going by slot number
    // would run past it without them.
    virtual int32 QX_STDCALL Reserved1(uInt32, void* p) = 0;
    virtual int32 QX_STDCALL Reserved2(uInt32, uInt32, void* p) = 0;

protected:
    ~ITargetPositionPart() = default;
};

// Slots 25 to 28, the same numbers the target-position interface uses for other methods.
class IArcPart : public IMovePart {
public:
    virtual int32 QX_STDCALL LoadArcParameter(uInt32, uInt32, float64) = 0;
    virtual int32 QX_STDCALL LoadAllArcParameters(uInt32, uInt32, uInt32, float64, float64, float64, float64, float64,
                                                  float64) = 0;
    virtual int32 QX_STDCALL GetArcParameter(uInt32, float64* out) = 0;
    virtual int32 QX_STDCALL GetAllArcParameters(void* record) = 0;

protected:
    ~IArcPart() = default;
};

// Slots 25 to 27.
class IReferencePart : public IMovePart {
public:
    virtual int32 QX_STDCALL SetReferenceType(uInt32) = 0;
    virtual int32 QX_STDCALL GetReferenceType(uInt32* out) = 0;
    virtual int32 QX_STDCALL ReadReferenceStatus(uInt32, uInt32* out) = 0;

protected:
    ~IReferencePart() = default;
};

// Slots 5 to 14, straight after IMotionPart: this part has no axis or coordinate selectors and no
// variable slots.
class ICalibrationPart : public IMotionPart {
public:
    virtual int32 QX_STDCALL SelfCalibrate(uInt32) = 0;
    virtual int32 QX_STDCALL IsSelfCalibrationSupported(uInt32* out) = 0;
    virtual int32 QX_STDCALL GetCalibrationTemperature(uInt32 record, int32* out) = 0;
    virtual int32 QX_STDCALL GetCalibrationDateAndTime(uInt32 record, uInt32*, uInt32*, uInt32*, uInt32*, uInt32*) = 0;
    virtual int32 QX_STDCALL SetCalibrationPassword(const char*, uInt32, const char*, uInt32) = 0;
    virtual int32 QX_STDCALL SetMiscellaneousInfo(const uInt8*, uInt32) = 0;
    virtual int32 QX_STDCALL GetMiscellaneousInfo(uInt8*, uInt32*) = 0;
    virtual int32 QX_STDCALL GetSuggestedCalibrationInterval(uInt32* out) = 0;
    virtual int32 QX_STDCALL ReadBoardTemperature(float64* out) = 0;
    virtual int32 QX_STDCALL ReadCalibrationStatus(uInt32* out) = 0;

protected:
    ~ICalibrationPart() = default;
};

// Slots 5 to 11. ReadCalibrationStatus is slot 11 here but slot 14 in ICalibrationPart, so the
// shared name does not make the tables interchangeable.
class IExternalCalibrationPart : public IMotionPart {
public:
    virtual int32 QX_STDCALL StartExternalCalibration(const char*, uInt32) = 0;
    virtual int32 QX_STDCALL SetCalibrationRange(uInt32) = 0;
    // Despite its name, this and ReadReferenceHigh take a value in and have no output pointer; all
    // that comes back is the result code.
    virtual int32 QX_STDCALL ReadReferenceLow(float64) = 0;
    virtual int32 QX_STDCALL ReadReferenceHigh(float64) = 0;
    virtual int32 QX_STDCALL CalibrateOnboardReference(uInt32* out) = 0;
    virtual int32 QX_STDCALL FinishExternalCalibration() = 0;
    virtual int32 QX_STDCALL ReadCalibrationStatus(uInt32* out) = 0;

protected:
    ~IExternalCalibrationPart() = default;
};

// Declared without its layout; CheckPassword only passes a pointer to it.
struct WideText;

// The calibration storage part (slots 5 to 17). ReadArea's outBytes is the
// room behind out: nothing the board sends is written past it.
class ICalibrationStorePart : public IMotionPart {
public:
    virtual int32 QX_STDCALL ReadArea(uInt32 area, uInt32 index, void* out, uInt32 outBytes, uInt32* count) = 0;
    // Unlike ReadArea, this has no separate byte size, so count alone describes how much of data
    // there is.
    virtual int32 QX_STDCALL WriteArea(uInt32 area, uInt32 index, const void* data, uInt32 count) = 0;
    virtual int32 QX_STDCALL BeginCalibration() = 0;
    virtual int32 QX_STDCALL EndCalibration() = 0;
    virtual int32 QX_STDCALL Commit(uInt32 code) = 0;
    virtual int32 QX_STDCALL SelectRecord(uInt32 r) = 0;
    virtual int32 QX_STDCALL StampRecord(uInt32 r) = 0;
    virtual int32 QX_STDCALL CalibrateAnalog(uInt32 type) = 0;
    virtual int32 QX_STDCALL CheckPassword(const WideText* text) = 0;
    virtual int32 QX_STDCALL SetAreaResource(uInt32 resource) = 0;
    virtual int32 QX_STDCALL CalibrateADC(uInt32 spanMask, uInt32 zeroMask, uInt32 rangeMask) = 0;
    virtual int32 QX_STDCALL CalibrateDAC(uInt32 spanMask, uInt32 zeroMask) = 0;
    virtual int32 QX_STDCALL GetCalibrationStatus(uInt32* out) = 0;

protected:
    ~ICalibrationStorePart() = default;
};

// The calibration input source and averaged readings (slots 5 to 9).
class ICalibrationConstantsPart : public IMotionPart {
public:
    // Slots 5 to 9 overlap those of ICalibrationStorePart with different methods, though both are
    // calibration interfaces.
    virtual int32 QX_STDCALL SelectChannel(uInt32 n) = 0;
    virtual int32 QX_STDCALL AverageAdcRead(uInt32 count, float64* out) = 0;
    virtual int32 QX_STDCALL SetCalibrationSource(uInt32 source) = 0;
    virtual int32 QX_STDCALL AverageReading(uInt32 count, float64* out) = 0;
    virtual int32 QX_STDCALL SetAllAdcs(uInt32 value) = 0;

protected:
    ~ICalibrationConstantsPart() = default;
};

class IRegisterPart : public IMotionPart {
public:
    // Slots 5 to 7. The result is 16 bits wide, so a wider variable passed through a cast would
    // have only part of it written.
    virtual int32 QX_STDCALL ReadRegister(uInt32, uInt16* out) = 0;
    virtual int32 QX_STDCALL SetRegister(uInt32, uInt32) = 0;
    virtual int32 QX_STDCALL ClearRegister(uInt32) = 0;

protected:
    ~IRegisterPart() = default;
};

// The information stub: slot 3 writes -1, slot 4 an empty text.
class INullInfoPart : public IUnknown {
public:
    // Derived from IUnknown directly, so slots 3 and 4 are not Attach and GetBoardId, and a
    // pointer to this stub must not be used as an IMotionPart.
    virtual int32 QX_STDCALL Number(uInt32, int32* out) = 0;
    // Even an empty text needs its terminating zero, so out must have room for at least one
    // character.
    virtual int32 QX_STDCALL Text(uInt32, uInt32, char* out) = 0;

protected:
    ~INullInfoPart() = default;
};
