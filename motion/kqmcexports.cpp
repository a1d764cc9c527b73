// The library's exported functions. Each is a thin wrapper: it takes the
// library's lock, checks the motion ID handle, borrows the part of the
// kind it needs, calls that part's one operation with the remaining
// arguments and answers the error slot's value, taken (motionstatus.h).
// The lock is held until the slot has been taken, so concurrent callers
// each get their own result. No C++ exception leaves an export.
//
// All exports are stdcall (the callee removes its arguments) but the
// nine names of the cdecl stub. The functions known by their decorated
// stdcall names ("_name@N") are exported under both names: the plain one,
// which the engine's loader finds once it strips the decoration, and the
// decorated one, for code that looks the decorated name up itself (see
// QX_DECORATED). Ordinal n is the alias "__ord_n".

#include <new>

#include "motion/configcommands.h"
#include "motion/motionerrors.h"
#include "motion/motionframe.h"
#include "motion/motionids.h"
#include "motion/motionobjects.h"
#include "motion/motionparts.h"
#include "motion/motionstatus.h"

// Joins plain C callers to the COM-style objects behind a motion ID. A call runs through Export,
// which supplies the lock, attach check and exception barrier, then QueryHandle, which turns the
// caller's handle into a counted reference, and then reaches the object itself or one of its
// parts. Outcomes travel through the process-wide error slot and not through the bodies' return
// values, so a step that gives up must leave its code there first. kqmcOpenMotionID makes the
// handle that the handle-based calls take, and kqmcCloseMotionID gives it back.
#define QX_MC extern "C" QX_EXPORT int32 QX_STDCALL
// decltype(name) repeats the whole function type, calling convention included, so the alias cannot
// drift from its function. The alias attribute needs its target defined in the same translation
// unit, which ties these lines to this source. QX_ORD(kqmcSetAxis, 3) yields __ord_3 at the
// address of kqmcSetAxis.
#define QX_ORD(name, n) extern "C" QX_EXPORT decltype(name) __ord_##n __attribute__((alias(#name)));
// The decorated name "_name@bytes" as an alias. A linker reads '@' in a
// symbol as a version, so the alias is linked as "_name$bytes" and the
// linked library's names are decorated afterwards (tools/stdcallnames).
#define QX_DECORATED(name, bytes)                                                                                      \
    extern "C" QX_EXPORT decltype(name) name##Decorated __asm__("_" #name "$" #bytes) __attribute__((alias(#name)));

namespace {

// The frame of every export: the lock, the attach check, the result.
template <class Body> int32 Export(Body&& body) {
    // Destroyed only after the return expression has been evaluated, which is what keeps the lock
    // over the reading of the slot.
    QXMotionGuard guard;
    CMotionStatus& status = MotionStatus();
    // QXMotionIsAttached takes the guard again, so this relies on the lock being re-entrant for
    // the thread that holds it.
    if (!QXMotionIsAttached()) {
        // The answer here is fixed, so an older value in the slot is dropped and cannot surface in
        // a later call.
        status.Clear();
        return kQXMotionNoObject;
    }
    try {
        // The body returns nothing: an early return inside it only leaves the lambda, and the
        // caller still gets whatever the slot holds at the end.
        body(status);
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the catch-all. Running out of memory answers
        // 0x8007000E, any other exception 0x80004005.
        status.Set(kQXOutOfMemory);
    } catch (...) {
        status.Set(kQXFailed);
    }
    // Reached after a normal body and after a caught exception alike, so both report in the same
    // way.
    return MotionStatusResult();
}

// The handle queried for IMotionObject (a reference the caller releases),
// or null with -70168 stored.
IMotionObject* QueryHandle(IMotionObject* handle) {
    void* q = nullptr;
    // The tests run left to right: a null handle is never called through, and a query that reports
    // success but delivers no pointer still counts as a failure. The query's own result code is
    // not passed on; all three cases end as -70168.
    if (!handle || handle->QueryInterface(kQXIdMotionObject, &q) != 0 || !q) {
        MotionStatus().Set(kQXMotionBadHandle);
        return nullptr;
    }
    // A cast from void* adjusts nothing, so the pointer must be exactly the IMotionObject pointer
    // that the query wrote.
    return static_cast<IMotionObject*>(q);
}

// The part-export pattern: handle, part of the kind (lent), operation.
template <class Part, class Op> int32 PartExport(IMotionObject* handle, uInt32 kind, Op&& op) {
    // Capturing by reference is sound because Export runs the lambda before it returns. kind and
    // Part must name the same interface: the cast from void* below checks nothing, so a wrong pair
    // would call through the wrong function table.
    return Export([&](CMotionStatus& status) {
        IMotionObject* id = QueryHandle(handle);
        if (!id) return;
        void* part = nullptr;
        // Two results go into the slot in turn, the part lookup's and then the operation's; a
        // failed lookup skips the operation and its code is the answer. For kqmcSetADC(h, 2) the
        // lookup asks for kind 10 and the operation is SetADC(2) on an IAnalogPart.
        if (status.Set(id->GetSubObject(kind, &part)) == 0) status.Set(op(static_cast<Part*>(part)));
        // Pairs with the reference from QueryHandle and comes after the operation, whether or not
        // that ran. The part itself is only lent and gets no Release.
        id->Release();
    });
}

// For operations on the motion ID itself. Unlike PartExport it stores no result of op: what op
// returns is dropped, so an error reaches the caller only if the object has put it into the slot.
template <class Op> int32 IdExport(IMotionObject* handle, Op&& op) {
    return Export([&](CMotionStatus&) {
        IMotionObject* id = QueryHandle(handle);
        if (!id) return;
        op(id);
        id->Release();
    });
}

} // namespace

// The two stubs: one cdecl function under nine names, one stdcall function
// of two argument words under two.
extern "C" QX_EXPORT int32 QXMotionNotImplemented() {
    QXMotionGuard guard;
    CMotionStatus& status = MotionStatus();
    // An error still waiting in the slot goes out first and is taken with it; otherwise the answer
    // is 0x80004001. Being cdecl, the function leaves its arguments to the caller to remove, so
    // one body without parameters can stand behind names that are called with different argument
    // lists.
    return status.IsError() ? status.Take() : kQXNotImplemented;
}

// As a stdcall function it removes its own arguments, so it can only stand in for functions of two
// 32-bit words, 8 bytes. It looks at neither argument and answers what the slot holds, which need
// not be 0.
QX_MC QXMotionNothing8(uInt32, uInt32) {
    QXMotionGuard guard;
    return MotionStatusResult();
}

// Declares the name as an alias of the shared stub and then adds its ordinal, so
// QX_CDECL_STUB(kqmcStartTask, 38) makes both kqmcStartTask and __ord_38 lead to
// QXMotionNotImplemented.
#define QX_CDECL_STUB(name, n)                                                                                         \
    extern "C" QX_EXPORT int32 name() __attribute__((alias("QXMotionNotImplemented")));                                \
    QX_ORD(name, n)
QX_CDECL_STUB(kqmcCloseMotionRefNumSession, 8)
QX_CDECL_STUB(kqmcGetMotionRefNumProp, 11)
QX_CDECL_STUB(kqmcOpenMotionRefNumSession, 13)
QX_CDECL_STUB(kqmcSetMotionRefNumProp, 35)
QX_CDECL_STUB(kqmcStartTask, 38)
QX_CDECL_STUB(kqmcIsMotionResourceListCurrent, 200)
QX_CDECL_STUB(kqmcGetMotionResoureInfoStr, 201)
QX_CDECL_STUB(kqmcOpenMotionQuorvexInterface, 202)
QX_CDECL_STUB(kqmcCloseMotionQuorvexInterface, 203)
QX_MC kqmcEnableADC(uInt32, uInt32) __attribute__((alias("QXMotionNothing8")));
QX_ORD(kqmcEnableADC, 10)
QX_MC kqmcSetADCRange(uInt32, uInt32) __attribute__((alias("QXMotionNothing8")));
QX_ORD(kqmcSetADCRange, 33)

// ---- The factory and the motion ID ----

QX_MC kqmcCreateInstance(IMotionFactory** out) {
    // The factory call's own return value is ignored; the caller sees the slot.
    return Export([&](CMotionStatus&) { MotionGetFactory(out); });
}
QX_ORD(kqmcCreateInstance, 1)

QX_MC kqmcOpenMotionID(uInt32 boardId, uInt32, IMotionObject** out) {
    // Refused before the lock is taken, so the slot is neither read nor changed. Past this test
    // the result is nulled at once, and the failing paths before the object is made leave the
    // caller with null.
    if (!out) return kQXMotionNullPointer;
    *out = nullptr;
    return Export([&](CMotionStatus& status) {
        IMotionFactory* factory = nullptr;
        // Leaves without storing anything itself, so the reason must already be in the slot. There
        // is no factory reference to release on this path.
        if (MotionGetFactory(&factory) != 0) return;
        // The board is chosen on the factory first because CreateInstance has no argument for it.
        // Both calls run under one lock, so another caller's SetBoard cannot slip in between.
        if (status.Set(factory->SetBoard(boardId)) == 0) {
            void* made = nullptr;
            // No outer object is passed. The reference delivered in made belongs to the caller of
            // the export, who drops it through kqmcCloseMotionID.
            status.Set(factory->CreateInstance(nullptr, kQXIdMotionObject, &made));
            *out = static_cast<IMotionObject*>(made);
            // A creation that reports success without delivering an object becomes -70038, so a
            // result of 0 comes with a usable pointer.
            if (!status.IsError() && !made) status.Set(kQXMotionNoObject);
        }
        // Gives back the reference from MotionGetFactory, after success and after a refused board
        // alike.
        factory->Release();
    });
}
QX_ORD(kqmcOpenMotionID, 2)

QX_MC kqmcCloseMotionID(IMotionObject* handle) {
    // The caller's reference here; IdExport drops the query's after it.
    return IdExport(handle, [](IMotionObject* id) { id->Release(); });
}
QX_ORD(kqmcCloseMotionID, 6)

QX_MC kqmcSetAxis(IMotionObject* h, uInt32 n) {
    // n is passed on without a range check here.
    return IdExport(h, [&](IMotionObject* id) { id->SetAxis(n); });
}
QX_ORD(kqmcSetAxis, 3)
QX_MC kqmcSetCoordinate(IMotionObject* h, uInt32 n) {
    return IdExport(h, [&](IMotionObject* id) { id->SetCoordinate(n); });
}
QX_ORD(kqmcSetCoordinate, 4)
QX_MC kqmcSetStepperOutput(IMotionObject* h, uInt32 n) {
    return IdExport(h, [&](IMotionObject* id) { id->SetStepperOutput(n); });
}
QX_ORD(kqmcSetStepperOutput, 37)

// ---- Part exports ----

// One export: name, ordinal, parameters after the handle, part interface,
// kind, the call on the part p.
#define QX_PART(name, ord, params, Part, kind, call)                                                                   \
    QX_MC name params {                                                                                                \
        return PartExport<Part>(h, kind, [&](Part* p) { return p->call; });                                            \
    }                                                                                                                  \
    QX_ORD(name, ord)

QX_PART(kqmcInitialize, 130, (IMotionObject * h), IMotionBoardObject, 0, Initialize())
QX_PART(kqmcSetSettingsName, 131, (IMotionObject * h, uInt32 a), IMotionBoardObject, 0, SetSettingsName(a))

QX_MC kqmcInitializeSection(IMotionObject* h, uInt32 section) {
    // Written out because the section number is an argument of the export alone: Initialize on the
    // part takes none, so PartExport has nowhere to refuse it.
    return Export([&](CMotionStatus& status) {
        IMotionObject* id = QueryHandle(h);
        if (!id) return;
        void* part = nullptr;
        // Tested after the handle, so a bad handle with a bad section answers -70168. With a good
        // handle, section 1 answers -70038 and no part is asked for; section 0 goes on to the
        // board configuration part.
        if (section != 0)
            status.Set(kQXMotionNoObject);
        else if (status.Set(id->GetSubObject(kQXPartBoardConfig, &part)) == 0)
            status.Set(static_cast<IBoardConfigPart*>(part)->Initialize());
        // All three outcomes, refused section, failed lookup and finished call, meet here to drop
        // the queried reference.
        id->Release();
    });
}
QX_ORD(kqmcInitializeSection, 132)

QX_PART(kqmcSetAxisType, 150, (IMotionObject * h, uInt32 a), IAxisConfigPart, 2, SetAxisType(a))
QX_PART(kqmcSetStepperLoopMode, 151, (IMotionObject * h, uInt32 a), IAxisConfigPart, 2, SetStepperLoopMode(a))
QX_PART(kqmcConfigureStepperOutput, 9, (IMotionObject * h, uInt32 a, uInt32 b, uInt32 c), IAxisConfigPart, 2,
        ConfigureStepperOutput(a, b, c))
QX_PART(kqmcEnableAxis, 152, (IMotionObject * h, uInt32 a), IAxisConfigPart, 2, EnableAxis(a))
QX_PART(kqmcSetCommutationMode, 153, (IMotionObject * h, uInt32 m), IAxisConfigPart, 2, SetCommutationMode(m))
QX_PART(kqmcLoadCommutationParameter, 154, (IMotionObject * h, uInt32 t, float64 v), IAxisConfigPart, 2,
        LoadCommutationParameter(t, v))

QX_PART(kqmcStart, 22, (IMotionObject * h, uInt32 a), IMovePart, 3, Start(a))
QX_PART(kqmcStop, 23, (IMotionObject * h, uInt32 a), IMovePart, 3, Stop(a))
QX_PART(kqmcReadMoveStatus, 29, (IMotionObject * h, uInt32 a, uInt32* o), IMovePart, 3, ReadMoveStatus(a, o))
QX_PART(kqmcWaitMoveStatus, 30, (IMotionObject * h, uInt32 a, uInt32 b, uInt32 c), IMovePart, 3,
        WaitMoveStatus(a, b, c))
QX_PART(kqmcReadAxisCurrentMoveData, 31, (IMotionObject * h, uInt32 a, float64* o), IMovePart, 3,
        ReadAxisCurrentMoveData(a, o))
QX_PART(kqmcReadCoordinateCurrentMoveData, 32, (IMotionObject * h, uInt32 a, uInt32 n, float64* o), IMovePart, 3,
        ReadCoordinateCurrentMoveData(a, n, o))
QX_PART(kqmcResetPosition, 19, (IMotionObject * h), IMovePart, 3, ResetPosition())
QX_PART(kqmcResetAxisPosition, 17, (IMotionObject * h, float64 a, float64 b), IMovePart, 3, ResetAxisPosition(a, b))
QX_PART(kqmcResetCoordinatePosition, 18, (IMotionObject * h, uInt32 n, float64* a, float64* b), IMovePart, 3,
        ResetCoordinatePosition(n, a, b))
QX_PART(kqmcLoadMoveConstraint, 20, (IMotionObject * h, uInt32 a, float64 v), IMovePart, 3, LoadMoveConstraint(a, v))
QX_PART(kqmcGetMoveConstraint, 21, (IMotionObject * h, uInt32 a, float64* o), IMovePart, 3, GetMoveConstraint(a, o))
QX_PART(kqmcLoadAllMoveConstraints, 24,
        (IMotionObject * h, uInt32 a, uInt32 b, float64 v1, float64 v2, float64 v3, float64 v4), IMovePart, 3,
        LoadAllMoveConstraints(a, b, v1, v2, v3, v4))
QX_PART(kqmcGetAllMoveConstraints, 25, (IMotionObject * h, void* r), IMovePart, 3, GetAllMoveConstraints(r))
QX_PART(kqmcConfigureCoordinate, 26, (IMotionObject * h, uInt32, uInt32 n, uInt32* axes), IMovePart, 3,
        ConfigureCoordinate(n, axes))
QX_PART(kqmcGetCoordinateAxes, 27, (IMotionObject * h, uInt32* n, uInt32* axes), IMovePart, 3,
        GetCoordinateAxes(n, axes))
QX_PART(kqmcSetOperationMode, 28, (IMotionObject * h, uInt32 m), IMovePart, 3, SetOperationMode(m))

QX_PART(kqmcLoadAxisTargetPosition, 52, (IMotionObject * h, float64 v), ITargetPositionPart, 4,
        LoadAxisTargetPosition(v))
QX_PART(kqmcGetAxisTargetPosition, 54, (IMotionObject * h, float64* o), ITargetPositionPart, 4,
        GetAxisTargetPosition(o))
QX_PART(kqmcLoadCoordinateTargetPosition, 53, (IMotionObject * h, uInt32 n, float64* v), ITargetPositionPart, 4,
        LoadCoordinateTargetPosition(n, v))
QX_PART(kqmcGetCoordinateTargetPosition, 55, (IMotionObject * h, uInt32 n, float64* o), ITargetPositionPart, 4,
        GetCoordinateTargetPosition(n, o))

QX_PART(kqmcLoadArcParameter, 70, (IMotionObject * h, uInt32 a, uInt32 b, float64 v), IArcPart, 5,
        LoadArcParameter(a, b, v))
QX_PART(kqmcLoadAllArcParameters, 71,
        (IMotionObject * h, uInt32 a, uInt32 b, uInt32 c, float64 v1, float64 v2, float64 v3, float64 v4, float64 v5,
         float64 v6),
        IArcPart, 5, LoadAllArcParameters(a, b, c, v1, v2, v3, v4, v5, v6))
QX_PART(kqmcGetArcParameter, 72, (IMotionObject * h, uInt32 a, float64* o), IArcPart, 5, GetArcParameter(a, o))
QX_PART(kqmcGetAllArcParameters, 73, (IMotionObject * h, void* r), IArcPart, 5, GetAllArcParameters(r))

QX_PART(kqmcSetReferenceType, 90, (IMotionObject * h, uInt32 t), IReferencePart, 6, SetReferenceType(t))
QX_PART(kqmcGetReferenceType, 91, (IMotionObject * h, uInt32* o), IReferencePart, 6, GetReferenceType(o))
QX_PART(kqmcReadReferenceStatus, 92, (IMotionObject * h, uInt32 a, uInt32* o), IReferencePart, 6,
        ReadReferenceStatus(a, o))

QX_PART(kqmcSelfCalibrate, 105, (IMotionObject * h, uInt32 a), ICalibrationPart, 8, SelfCalibrate(a))
QX_PART(kqmcIsSelfCalibrationSupported, 106, (IMotionObject * h, uInt32* o), ICalibrationPart, 8,
        IsSelfCalibrationSupported(o))
QX_PART(kqmcGetCalibrationTemperature, 107, (IMotionObject * h, uInt32 r, int32* o), ICalibrationPart, 8,
        GetCalibrationTemperature(r, o))
QX_PART(kqmcGetCalibrationDateAndTime, 108,
        (IMotionObject * h, uInt32 r, uInt32* a, uInt32* b, uInt32* c, uInt32* d, uInt32* e), ICalibrationPart, 8,
        GetCalibrationDateAndTime(r, a, b, c, d, e))
QX_PART(kqmcSetCalibrationPassword, 109, (IMotionObject * h, const char* a, uInt32 b, const char* c, uInt32 d),
        ICalibrationPart, 8, SetCalibrationPassword(a, b, c, d))
QX_PART(kqmcSetMiscellaneousInfo, 110, (IMotionObject * h, const uInt8* a, uInt32 n), ICalibrationPart, 8,
        SetMiscellaneousInfo(a, n))
QX_PART(kqmcGetMiscellaneousInfo, 111, (IMotionObject * h, uInt8* a, uInt32* n), ICalibrationPart, 8,
        GetMiscellaneousInfo(a, n))
QX_PART(kqmcGetSuggestedCalibrationInterval, 112, (IMotionObject * h, uInt32* o), ICalibrationPart, 8,
        GetSuggestedCalibrationInterval(o))
QX_PART(kqmcReadBoardTemperature, 113, (IMotionObject * h, float64* o), ICalibrationPart, 8, ReadBoardTemperature(o))

QX_MC kqmcReadCalibrationStatus(IMotionObject* h, uInt32* out) {
    // Spelled out by hand because it may need two parts under one lock and one reference, while
    // PartExport reaches a single part.
    return Export([&](CMotionStatus& status) {
        IMotionObject* id = QueryHandle(h);
        if (!id) return;
        void* part = nullptr;
        // The order of the conditions matters: out is tested before it is read, and the external
        // part is asked only when the first read succeeded and wrote 0. If the first part writes
        // 3, the caller gets 3; if it writes 0, the external part's status replaces it. A null out
        // stops the chain after the first part, whose result stands. If the second lookup fails,
        // its code is the answer and *out stays 0.
        if (status.Set(id->GetSubObject(kQXPartCalibration, &part)) == 0 &&
            status.Set(static_cast<ICalibrationPart*>(part)->ReadCalibrationStatus(out)) == 0 && out && *out == 0 &&
            status.Set(id->GetSubObject(kQXPartExternalCalibration, &part)) == 0)
            status.Set(static_cast<IExternalCalibrationPart*>(part)->ReadCalibrationStatus(out));
        // One release is enough for both lookups, since parts are lent.
        id->Release();
    });
}
QX_ORD(kqmcReadCalibrationStatus, 120)

QX_PART(kqmcStartExternalCalibration, 114, (IMotionObject * h, const char* a, uInt32 b), IExternalCalibrationPart, 9,
        StartExternalCalibration(a, b))
QX_PART(kqmcSetCalibrationRange, 115, (IMotionObject * h, uInt32 r), IExternalCalibrationPart, 9,
        SetCalibrationRange(r))
QX_PART(kqmcReadReferenceLow, 117, (IMotionObject * h, float64 v), IExternalCalibrationPart, 9, ReadReferenceLow(v))
QX_PART(kqmcReadReferenceHigh, 116, (IMotionObject * h, float64 v), IExternalCalibrationPart, 9, ReadReferenceHigh(v))
QX_PART(kqmcCalibrateOnboardReference, 118, (IMotionObject * h, uInt32* o), IExternalCalibrationPart, 9,
        CalibrateOnboardReference(o))
QX_PART(kqmcFinishExternalCalibration, 119, (IMotionObject * h), IExternalCalibrationPart, 9,
        FinishExternalCalibration())

QX_PART(kqmcSetADC, 16, (IMotionObject * h, uInt32 n), IAnalogPart, 10, SetADC(n))
QX_PART(kqmcSetDAC, 34, (IMotionObject * h, uInt32 n), IAnalogPart, 10, SetDAC(n))
QX_PART(kqmcLoadDAC, 12, (IMotionObject * h, uInt32 a, uInt32 b), IAnalogPart, 10, LoadDAC(a, b))
QX_PART(kqmcReadADC, 14, (IMotionObject * h, void* o), IAnalogPart, 10, ReadADC(o))

QX_PART(kqmcSetEncoder, 5, (IMotionObject * h, uInt32 n), IEncoderConfigPart, 11, SetEncoder(n))
QX_PART(kqmcConfigureInhibitOutput, 171, (IMotionObject * h, uInt32 a, uInt32 b, uInt32 c), IEncoderConfigPart, 11,
        ConfigureInhibitOutput(a, b, c))
QX_PART(kqmcConfigureBreakpointOutput, 172, (IMotionObject * h, uInt32 a, uInt32 b), IEncoderConfigPart, 11,
        ConfigureBreakpointOutput(a, b))
QX_PART(kqmcLoadLimitFilterFrequency, 173, (IMotionObject * h, uInt32 f), IEncoderConfigPart, 11,
        LoadLimitFilterFrequency(f))

QX_PART(kqmcLoadAllStictionParameters, 215,
        (IMotionObject * h, int32 m, uInt32 w1, uInt32 w2, uInt32 w3, uInt32 w4, uInt32 w5, float64 v1, float64 v2,
         float64 v3, float64 v4),
        IStictionConfigPart, 12, LoadAllStictionParameters(m, w1, w2, w3, w4, w5, v1, v2, v3, v4))
QX_PART(kqmcLoadStictionParameter, 216, (IMotionObject * h, uInt32 t, float64 v), IStictionConfigPart, 12,
        LoadStictionParameter(t, v))

QX_PART(kqmcReadRegister, 15, (IMotionObject * h, uInt32 r, uInt16* o), IRegisterPart, 13, ReadRegister(r, o))
QX_PART(kqmcSetRegister, 36, (IMotionObject * h, uInt32 r, uInt32 v), IRegisterPart, 13, SetRegister(r, v))
QX_PART(kqmcClearRegister, 7, (IMotionObject * h, uInt32 r), IRegisterPart, 13, ClearRegister(r))

// ---- Decorated names ----

QX_DECORATED(kqmcSetStepperOutput, 8)
QX_DECORATED(kqmcEnableADC, 8)
QX_DECORATED(kqmcSetADCRange, 8)
QX_DECORATED(kqmcConfigureStepperOutput, 16)
QX_DECORATED(kqmcSetADC, 8)
QX_DECORATED(kqmcSetDAC, 8)
QX_DECORATED(kqmcLoadDAC, 12)
QX_DECORATED(kqmcReadADC, 8)
QX_DECORATED(kqmcReadRegister, 12)
QX_DECORATED(kqmcSetRegister, 12)
QX_DECORATED(kqmcClearRegister, 8)
