// The object model behind the exports (motionobjects.h).
//
// Invariants:
//   1. Each object has one interface table; every id it answers yields it.
//   2. A count starts at 0; the object goes when a Release brings it to 0.
//      An aggregated part (the board's configuration parts) passes
//      QueryInterface, AddRef and Release of its interface on to its board
//      and keeps its own count for its own IUnknown, on which the board's
//      list holds the one reference.
//   3. The factory's board list holds one reference per board; boards live
//      until the factory goes. A motion ID holds one reference per part it
//      holds; the board and its two aggregated parts are shared by every
//      motion ID of their board, the other parts are its own.
//   4. Every interface method holds the library's lock (QXMotionGuard) and
//      ends with the error slot's value, taken, when it holds an error.
//   5. A maker that cannot allocate answers E_OUTOFMEMORY and leaves its
//      out null; nothing it made is kept.

#include "motion/motionobjects.h"

#include <pthread.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "motion/boardlink.h"
#include "motion/calibrationcommands.h"
#include "motion/calibrationstore.h"
#include "motion/configcommands.h"
#include "motion/motionerrors.h"
#include "motion/motionids.h"
#include "motion/motionstatus.h"
#include "motion/movecommands.h"

namespace {

// Constant-initialised, so it exists before attach and after detach.
pthread_mutex_t gLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// How deep the calling thread holds gLock (QXMotionUnlocked lets go of all).
thread_local int32 tLockDepth = 0;
// Raised and lowered by the constructors and destructors of CPart and CUnknown, so it covers each
// object built on either. It is atomic because MotionLiveObjects reads it without the lock, and
// objects are not always made or destroyed under the lock.
std::atomic<int32> gLive{0};

// Read and written only with gLock held. MotionFactoryMake sets it, MotionFactoryDrop clears it,
// and others get a counted reference of their own through MotionGetFactory.
IMotionFactory* gFactory = nullptr; // the process-wide factory, one reference
// Checks only: allocations left before Make fails (-1: never).
std::atomic<int32> gAllocationsLeft{-1};

// Every object of the library is made here: null when memory is short.
template <class T, class... Args> T* Make(Args&&... args) {
    // Counts down one test allocation. The exchange puts the current value back into left when
    // another thread got in first, so the loop tries again with fresh data; once it succeeds, left
    // still holds the value from before the decrement.
    int32 left = gAllocationsLeft.load();
    while (left >= 0 && !gAllocationsLeft.compare_exchange_weak(left, left - 1)) {
    }
    // With the counter at 2, two calls succeed (2 to 1, 1 to 0); the third sees 0, moves the
    // counter to -1 and fails. From then on the counter is negative and allocations go through
    // again, so one setting gives one failure.
    if (left == 0) return nullptr;
    // The nothrow form turns only a lack of storage into null. An exception from T's constructor
    // still comes out of here, and a caller inside Guarded has it caught there.
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

// The result every interface method ends with.
template <class F> int32 Guarded(F&& body) {
    // The guard outlives the return expression, so the error slot is read while the lock is still
    // held. The lock is recursive, which lets a body call other interface methods on the same
    // thread.
    QXMotionGuard guard;
    // No exception may cross an interface method. Each is turned into a stored error, so the
    // caller learns of it through the same result as any other failure.
    try {
        body();
    } catch (const std::bad_alloc&) {
        MotionStatus().Set(kQXOutOfMemory);
    } catch (...) {
        MotionStatus().Set(kQXFailed);
    }
    // Because the result is taken out of the slot, a body that calls another interface method must
    // store that method's return value again if the error is to count. MakePart does this with
    // Attach; CMotionId::SetAxis drops its results on purpose of returning 0.
    return MotionStatusResult();
}

// The parts: one command object, the IUnknown slots and slots 3 and 4.
// kIds is the interface map after IUnknown.
template <class Iface, class Cmd, const QXGuid&... kIds> class CPart : public Iface {
public:
    // The outer object is kept without a reference: the board owns the part, and a reference back
    // would keep both alive for good. The part's own count is still 0 here, so the maker must
    // AddRef before anything can call Release.
    explicit CPart(IUnknown* outer) : mOuter(outer) { gLive.fetch_add(1); }
    virtual ~CPart() { gLive.fetch_sub(1); }
    CPart(const CPart&) = delete;
    CPart& operator=(const CPart&) = delete;

    // An aggregated part hands the question to the board, so a client holding the part's interface
    // can reach all the board's ids from it and gets the board's IUnknown as identity.
    int32 QX_STDCALL QueryInterface(const QXGuid& id, void** out) override {
        return mOuter ? mOuter->QueryInterface(id, out) : OwnQuery(id, out);
    }
    // For an aggregated part these two count on the board, so a client holding only the
    // configuration interface keeps the whole board alive.
    uInt32 QX_STDCALL AddRef() override { return mOuter ? mOuter->AddRef() : mRefs.Take(); }
    uInt32 QX_STDCALL Release() override { return mOuter ? mOuter->Release() : OwnRelease(); }

    int32 QX_STDCALL Attach(uInt32 boardId) override {
        return Guarded([&] { mCmd.Attach(boardId); });
    }
    int32 QX_STDCALL GetBoardId(uInt32* out) override {
        // This check comes before the lock and the error slot: a null pointer is reported
        // directly, and an error already waiting in the slot stays there.
        if (!out) return kQXMotionNullPointer;
        return Guarded([&] { *out = mCmd.BoardId(); });
    }

    // The part's own IUnknown (its count, whether aggregated or not).
    IUnknown* Own() { return mOuter ? static_cast<IUnknown*>(&mInner) : static_cast<IUnknown*>(this); }
    // Gives direct access to the command object without taking the lock; the caller has to hold
    // it.
    Cmd& Commands() { return mCmd; }

    // Ids the part answers beyond its map (the board's aggregated parts).
    virtual int32 QueryMore(const QXGuid&, void**) { return kQXNoInterface; }

protected:
    // Answers from the part itself, in three steps: IUnknown, then the ids in kIds, then
    // QueryMore. The out pointer is cleared before the search, so a failed query leaves null
    // behind.
    int32 OwnQuery(const QXGuid& id, void** out) {
        if (!out) return kQXBadPointer;
        *out = nullptr;
        // IUnknown is the one id where an aggregated part gives its inner object instead of its
        // interface. The reference therefore goes on the part's own count, through the same
        // pointer that is handed out.
        if (id == kQXIdUnknown) {
            *out = Own();
            Own()->AddRef();
            return 0;
        }
        if (((id == kIds) || ...)) {
            *out = static_cast<Iface*>(this);
            // This is the virtual AddRef, so for an aggregated part the reference lands on the
            // board. Whoever gets this pointer must release it through this interface, not through
            // the inner IUnknown.
            AddRef();
            return 0;
        }
        // Reached with the out pointer already null. Only the board overrides QueryMore, to pass
        // the id on to its parts.
        return QueryMore(id, out);
    }
    uInt32 OwnRelease() {
        // The value left is a local copy, since the object may be gone by the time it is returned.
        uInt32 left = mRefs.Drop();
        if (left == 0) {
            // Taken only when the object goes. The guard is a local on the stack and the mutex is
            // global, so both outlive the delete; nothing after it may touch a member.
            QXMotionGuard guard; // the command object gives up its link
            delete this;
        }
        return left;
    }

    Cmd mCmd;

private:
    // The non-delegating IUnknown of an aggregated part.
    class Inner final : public IUnknown {
    public:
        // Holds a plain pointer back to the part. The inner object is a member of that part, so
        // the two live and die together.
        explicit Inner(CPart* part) : mPart(part) {}
        // Must go to OwnQuery and not to the part's QueryInterface. The latter would ask the
        // board, whose QueryMore asks this object again, and an id nobody knows would recurse
        // without end.
        int32 QX_STDCALL QueryInterface(const QXGuid& id, void** out) override { return mPart->OwnQuery(id, out); }
        // Counts on the part itself, past the delegation to the board. The board's list holds its
        // reference here, and the last Release deletes the part.
        uInt32 QX_STDCALL AddRef() override { return mPart->mRefs.Take(); }
        uInt32 QX_STDCALL Release() override { return mPart->OwnRelease(); }

    private:
        CPart* mPart;
    };

    // Null for a part that stands alone; otherwise the board, held without a reference. It is
    // fixed at construction and decides where QueryInterface, AddRef and Release go.
    IUnknown* mOuter;
    // Only stores the pointer, so passing this before the part is fully built does no harm.
    Inner mInner{this};
    QXMotionRefCount mRefs;
};

// Shorthands for the forwarding rules.
#define QX_FORWARD(call)                                                                                               \
    {                                                                                                                  \
        return Guarded([&] { this->mCmd.call; });                                                                      \
    }
// For calls that are accepted without effect. The body is empty, but the call still takes the lock
// and returns an error that was waiting in the slot, so the result is not always 0.
#define QX_NOTHING                                                                                                     \
    {                                                                                                                  \
        return Guarded([] {});                                                                                         \
    }
// Stores the unsupported error only when the slot is clear, so an earlier error is returned in
// preference to this one.
#define QX_UNSUPPORTED                                                                                                 \
    {                                                                                                                  \
        return Guarded([] {                                                                                            \
            if (!MotionStatus().IsError()) MotionStatus().Set(kQXMotionUnsupported);                                   \
        });                                                                                                            \
    }
// Returns from the enclosing method at once, before the lock is taken and without touching the
// error slot. It has to stand ahead of the Guarded call, not inside its body, where the return
// would only leave the lambda.
#define QX_NEED(p)                                                                                                     \
    if (!(p)) return kQXMotionNullPointer;
// Unlike QX_NEED, a null pointer is reported through the error slot under the lock, and as a bad
// argument instead of a null pointer. Callers can tell the two results apart, so the macros are
// not interchangeable.
#define QX_NEED23(p, call)                                                                                             \
    {                                                                                                                  \
        return Guarded([&] {                                                                                           \
            if (!(p))                                                                                                  \
                MotionStatus().Set(kQXMotionBadArgument);                                                              \
            else                                                                                                       \
                this->mCmd.call;                                                                                       \
        });                                                                                                            \
    }

// Lives only as an aggregated part of a board: AttachParts makes it, and the factory hands it out
// through FetchAggregated. Its selections are therefore shared by every holder of that board.
class CBoardConfig final
    : public CPart<IBoardConfigPart, CBoardConfigCommands, kQXIdMotionObject, kQXIdMotionBoardPart, kQXIdBoardConfig> {
public:
    using CPart::CPart;
    int32 QX_STDCALL Initialize() override QX_FORWARD(DownloadSettings());
    int32 QX_STDCALL SelectAxis(uInt32 n) override QX_FORWARD(SelectAxis(n));
    // CMotionId::SetCoordinate calls this along with the other board parts and drops the result,
    // so the refusal does not stop the selection there.
    int32 QX_STDCALL SelectCoordinate(uInt32) override QX_UNSUPPORTED;
    int32 QX_STDCALL SetSection(uInt32 s) override QX_FORWARD(SetSection(s));
    // The record's pointer is checked with QX_NEED23, as in ReadSection and ReadParameter, so null
    // gives kQXMotionBadArgument in these three methods.
    int32 QX_STDCALL WriteSection(AxisSettingsSection* r) override QX_NEED23(r, WriteSection(r));
    int32 QX_STDCALL ReadSection(AxisSettingsSection* r) override QX_NEED23(r, ReadSection(r));
    int32 QX_STDCALL WriteParameter(uInt32 type, float64 v) override QX_FORWARD(WriteParameter(type, v));
    int32 QX_STDCALL ReadParameter(uInt32 type, float64* out) override QX_NEED23(out, ReadParameter(type, out));
};

// The second part aggregated into each board that gets its parts, and shared in the same way as
// CBoardConfig. Selections here are seen by every motion ID of the board.
class CAxisConfig final
    : public CPart<IAxisConfigPart, CAxisCommands, kQXIdMotionObject, kQXIdMotionBoardPart, kQXIdAxisConfig> {
public:
    using CPart::CPart;
    int32 QX_STDCALL Initialize() override QX_UNSUPPORTED;
    int32 QX_STDCALL SelectAxis(uInt32 n) override QX_FORWARD(SelectAxis(n));
    int32 QX_STDCALL SelectCoordinate(uInt32 n) override QX_FORWARD(SelectCoordinate(n));
    int32 QX_STDCALL SelectStepperOutput(uInt32 n) override QX_FORWARD(SelectStepperOutput(n));
    // The argument is ignored and the command object is not told. SetStepperLoopMode and
    // EnableAxis behave alike: a result of 0 from them does not mean that anything was sent to the
    // board.
    int32 QX_STDCALL SetAxisType(uInt32) override QX_NOTHING;
    int32 QX_STDCALL SetStepperLoopMode(uInt32) override QX_NOTHING;
    int32 QX_STDCALL ConfigureStepperOutput(uInt32 a, uInt32 b, uInt32 c) override
        QX_FORWARD(ConfigureStepperOutput(a, b, c));
    int32 QX_STDCALL EnableAxis(uInt32) override QX_NOTHING;
    int32 QX_STDCALL SetCommutationMode(uInt32 m) override QX_FORWARD(SetCommutationMode(m));
    int32 QX_STDCALL LoadCommutationParameter(uInt32 type, float64 v) override
        QX_FORWARD(LoadCommutationParameter(type, v));
};

// Made by MakePart with no outer object, so each request gets its own part with its own selection.
// It still answers kQXIdMotionBoardPart, and its interface must stay derived from
// IMotionBoardPart, since CMotionId::SetAxis casts to that.
class CEncoderConfig final
    : public CPart<IEncoderConfigPart, CEncoderCommands, kQXIdMotionObject, kQXIdMotionBoardPart, kQXIdEncoderConfig> {
public:
    using CPart::CPart;
    int32 QX_STDCALL Initialize() override QX_UNSUPPORTED;
    int32 QX_STDCALL SelectAxis(uInt32 n) override QX_FORWARD(SelectAxis(n));
    int32 QX_STDCALL SelectCoordinate(uInt32 n) override QX_FORWARD(SelectCoordinate(n));
    int32 QX_STDCALL SetEncoder(uInt32 n) override QX_FORWARD(SelectEncoder(n));
    int32 QX_STDCALL ConfigureInhibitOutput(uInt32 a, uInt32 b, uInt32 c) override
        QX_FORWARD(ConfigureInhibitOutput(a, b, c));
    int32 QX_STDCALL ConfigureBreakpointOutput(uInt32 a, uInt32 b) override QX_FORWARD(ConfigureBreakpointOutput(a, b));
    int32 QX_STDCALL LoadLimitFilterFrequency(uInt32 f) override QX_FORWARD(LoadLimitFilterFrequency(f));
};

// Stands alone like CEncoderConfig, with its own count and command object, and is reached by
// CMotionId::SetAxis through the same cast.
class CStictionConfig final : public CPart<IStictionConfigPart, CStictionCommands, kQXIdMotionObject,
                                           kQXIdMotionBoardPart, kQXIdStictionConfig> {
public:
    using CPart::CPart;
    int32 QX_STDCALL Initialize() override QX_UNSUPPORTED;
    int32 QX_STDCALL SelectAxis(uInt32 n) override QX_FORWARD(SelectAxis(n));
    int32 QX_STDCALL SelectCoordinate(uInt32 n) override QX_FORWARD(SelectCoordinate(n));
    // The five unnamed integers are dropped. Only the mode and the four values reach the command
    // object, in the order given.
    int32 QX_STDCALL LoadAllStictionParameters(int32 mode, uInt32, uInt32, uInt32, uInt32, uInt32, float64 v1,
                                               float64 v2, float64 v3, float64 v4) override
        QX_FORWARD(LoadAllStictionParameters(mode, v1, v2, v3, v4));
    int32 QX_STDCALL LoadStictionParameter(uInt32 type, float64 v) override QX_FORWARD(LoadStictionParameter(type, v));
};

// Answers the variable part's id instead of the board part's, and has no axis to select;
// CMotionId's selection methods therefore leave it out.
class CAnalogIO final
    : public CPart<IAnalogPart, CAnalogCommands, kQXIdMotionObject, kQXIdMotionVariablePart, kQXIdAnalogIO> {
public:
    using CPart::CPart;
    int32 QX_STDCALL EncodeVariableRef(uInt32 n, uInt32 kind, uInt32 keep, uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.EncodeVariableRef(n, kind, keep, out); });
    }
    int32 QX_STDCALL SetVariable(uInt32 v) override QX_FORWARD(SetVariable(v));
    int32 QX_STDCALL SetADC(uInt32 n) override QX_FORWARD(SelectADC(n));
    int32 QX_STDCALL SetDAC(uInt32 n) override QX_FORWARD(SelectDAC(n));
    int32 QX_STDCALL AdcCommand493(uInt32 v) override QX_FORWARD(AdcCommand493(v));
    int32 QX_STDCALL AdcCommand401(uInt32 v) override QX_FORWARD(AdcCommand401(v));
    int32 QX_STDCALL LoadDAC(uInt32, uInt32) override QX_UNSUPPORTED;
    int32 QX_STDCALL DacCommand61(uInt32 v) override QX_FORWARD(DacCommand61(v));
    // The pointer is checked first, so a null one gives kQXMotionNullPointer and any other gives
    // the unsupported error. Nothing is written to it in either case.
    int32 QX_STDCALL ReadADC(void* out) override {
        QX_NEED(out);
        return Guarded([] {
            if (!MotionStatus().IsError()) MotionStatus().Set(kQXMotionUnsupported);
        });
    }
    int32 QX_STDCALL ReadAdc480(int32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.ReadAdc480(out); });
    }
};

// Reads go to the command object, while the two writing methods accept their arguments and drop
// them. A read after SetRegister cannot reflect the value passed.
class CNullResourcePart final
    : public CPart<IRegisterPart, CNullResourceCommands, kQXIdMotionObject, kQXIdNullResourcePart> {
public:
    using CPart::CPart;
    int32 QX_STDCALL ReadRegister(uInt32 r, uInt16* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.ReadRegister(r, out); });
    }
    int32 QX_STDCALL SetRegister(uInt32, uInt32) override QX_NOTHING;
    int32 QX_STDCALL ClearRegister(uInt32) override QX_NOTHING;
};

// The move parts: the move interface shared by the four, forwarding to
// their command objects (movecommands.h).
template <class Iface, class Cmd, const QXGuid&... kIds>
class CMoveBase : public CPart<Iface, Cmd, kQXIdMotionObject, kQXIdMotionVariablePart, kQXIdMoveTrajectory, kIds...> {
    using Base = CPart<Iface, Cmd, kQXIdMotionObject, kQXIdMotionVariablePart, kQXIdMoveTrajectory, kIds...>;

public:
    using Base::Base;
    // The command object is reached with this-> here and in the methods below because the base
    // class depends on the template's arguments; a bare mCmd would not be looked up in it.
    int32 QX_STDCALL EncodeVariableRef(uInt32 n, uInt32 kind, uInt32 keep, uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { this->mCmd.EncodeVariableRef(n, kind, keep, out); });
    }
    int32 QX_STDCALL SetVariable(uInt32 v) override QX_FORWARD(SetVariable(v));
    int32 QX_STDCALL SelectAxis(uInt32 n) override QX_FORWARD(SelectAxis(n));
    int32 QX_STDCALL SelectCoordinate(uInt32 n) override QX_FORWARD(SelectCoordinate(n));
    int32 QX_STDCALL Start(uInt32 v) override QX_FORWARD(Start(v));
    int32 QX_STDCALL Stop(uInt32 v) override QX_FORWARD(Stop(v));
    int32 QX_STDCALL ReadMoveStatus(uInt32 kind, uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { this->mCmd.ReadMoveStatus(kind, out); });
    }
    // The wait lets go of the lock while it sleeps: the part keeps a
    // reference of its own meanwhile.
    int32 QX_STDCALL WaitMoveStatus(uInt32 kind, uInt32 timeout, uInt32 interval) override {
        // Taken before the lock, so the part is counted during the whole wait, even if another
        // thread releases the last outside reference while the lock is free.
        this->AddRef();
        int32 r = Guarded([&] { this->mCmd.WaitMoveStatus(kind, timeout, interval); });
        // This may be the last reference and delete the part. The result is already in a local,
        // and no member may be used from here on.
        this->Release();
        return r;
    }
    int32 QX_STDCALL ReadAxisCurrentMoveData(uInt32 type, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { this->mCmd.ReadAxisCurrentMoveData(type, out); });
    }
    // The count travels with the pointer to the command object. This layer checks only that the
    // pointer is not null, so the caller must supply an array that fits the count.
    int32 QX_STDCALL ReadCoordinateCurrentMoveData(uInt32 type, uInt32 count, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { this->mCmd.ReadCoordinateCurrentMoveData(type, count, out); });
    }
    int32 QX_STDCALL ResetPosition() override QX_FORWARD(ResetPosition());
    int32 QX_STDCALL ResetAxisPosition(float64 a, float64 b) override QX_FORWARD(ResetAxisPosition(a, b));
    int32 QX_STDCALL ResetCoordinatePosition(uInt32 count, float64* a, float64* b) override {
        // Both arrays are required; there is no way to reset with only one of them.
        QX_NEED(a && b);
        return Guarded([&] { this->mCmd.ResetCoordinatePosition(count, a, b); });
    }
    int32 QX_STDCALL LoadMoveConstraint(uInt32 type, float64 v) override QX_FORWARD(LoadMoveConstraint(type, v));
    int32 QX_STDCALL GetMoveConstraint(uInt32 type, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { this->mCmd.GetMoveConstraint(type, out); });
    }
    // The two leading integers are ignored. The four values are passed on in the same order.
    int32 QX_STDCALL LoadAllMoveConstraints(uInt32, uInt32, float64 c0, float64 c1, float64 c2, float64 c3) override
        QX_FORWARD(LoadAllMoveConstraints(c0, c1, c2, c3));
    int32 QX_STDCALL GetAllMoveConstraints(void* r) override {
        QX_NEED(r);
        // The interface takes an untyped pointer, so the compiler cannot check it: the caller must
        // pass a QXMoveConstraints.
        return Guarded([&] { this->mCmd.GetAllMoveConstraints(static_cast<QXMoveConstraints*>(r)); });
    }
    int32 QX_STDCALL ConfigureCoordinate(uInt32 count, uInt32* axes) override {
        QX_NEED(axes);
        return Guarded([&] { this->mCmd.ConfigureCoordinate(count, axes); });
    }
    int32 QX_STDCALL GetCoordinateAxes(uInt32* count, uInt32* axes) override {
        // Both the count and the axis array must be given, so a caller cannot ask for the count
        // alone by passing a null array.
        QX_NEED(count && axes);
        return Guarded([&] { this->mCmd.GetCoordinateAxes(count, axes); });
    }
    int32 QX_STDCALL SetOperationMode(uInt32 m) override QX_FORWARD(SetOperationMode(m));
};

// Adds no id of its own: the three in CMoveBase are its whole map. The other move parts answer
// kQXIdMoveTrajectory as well, through an interface that extends this one.
class CMoveTrajectory final : public CMoveBase<IMovePart, CMoveCommands> {
public:
    using CMoveBase::CMoveBase;
};

// Its interface pointer also serves as the plain move interface, since every id in the map yields
// the same pointer. The target methods have to follow the shared move methods in the interface for
// that to hold.
class CTargetPositionMove final
    : public CMoveBase<ITargetPositionPart, CTargetPositionCommands, kQXIdTargetPositionMove> {
public:
    using CMoveBase::CMoveBase;
    int32 QX_STDCALL LoadAxisTargetPosition(float64 v) override QX_FORWARD(LoadAxisTargetPosition(v));
    int32 QX_STDCALL GetAxisTargetPosition(float64* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.GetAxisTargetPosition(out); });
    }
    int32 QX_STDCALL LoadCoordinateTargetPosition(uInt32 count, float64* v) override {
        QX_NEED(v);
        return Guarded([&] { mCmd.LoadCoordinateTargetPosition(count, v); });
    }
    int32 QX_STDCALL GetCoordinateTargetPosition(uInt32 count, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.GetCoordinateTargetPosition(count, out); });
    }
    // Checks the pointer but writes nothing to it, so the caller's memory keeps its old contents
    // although the call can return 0. Reserved2 does the same.
    int32 QX_STDCALL Reserved1(uInt32, void* p) override {
        QX_NEED(p);
        return Guarded([] {});
    }
    int32 QX_STDCALL Reserved2(uInt32, uInt32, void* p) override {
        QX_NEED(p);
        return Guarded([] {});
    }
};

// The factory makes this part only for certain board types, checked in CreateInstance; nothing in
// the class itself checks the type.
class CArcMove final : public CMoveBase<IArcPart, CArcCommands, kQXIdArcMove> {
public:
    using CMoveBase::CMoveBase;
    int32 QX_STDCALL LoadArcParameter(uInt32 arcType, uInt32 parameter, float64 v) override
        QX_FORWARD(LoadArcParameter(arcType, parameter, v));
    // The two unnamed integers are dropped; the arc type and the six values are passed on in
    // order.
    int32 QX_STDCALL LoadAllArcParameters(uInt32 arcType, uInt32, uInt32, float64 a, float64 b, float64 c, float64 d,
                                          float64 e, float64 f) override
        QX_FORWARD(LoadAllArcParameters(arcType, a, b, c, d, e, f));
    int32 QX_STDCALL GetArcParameter(uInt32 parameter, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.GetArcParameter(parameter, out); });
    }
    int32 QX_STDCALL GetAllArcParameters(void* r) override {
        QX_NEED(r);
        // As with the move constraints, the untyped pointer must really be a QXArcParameters.
        return Guarded([&] { mCmd.GetAllArcParameters(static_cast<QXArcParameters*>(r)); });
    }
};

class CReferenceMove final : public CMoveBase<IReferencePart, CReferenceCommands, kQXIdReferenceMove> {
public:
    using CMoveBase::CMoveBase;
    int32 QX_STDCALL SetReferenceType(uInt32 t) override QX_FORWARD(SetReferenceType(t));
    int32 QX_STDCALL GetReferenceType(uInt32* out) override {
        QX_NEED(out);
        // The value is read straight from the command object and is written even when an older
        // error is waiting in the slot and becomes the result.
        return Guarded([&] { *out = mCmd.ReferenceType(); });
    }
    int32 QX_STDCALL ReadReferenceStatus(uInt32 kind, uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.ReadReferenceStatus(kind, out); });
    }
};

// The calibration parts: each slot checks the pointers it is given, then
// forwards to its command object (calibrationcommands.h,
// calibrationstore.h, calibrators.h).
class CCalibration final : public CPart<ICalibrationPart, CCalibrationCommands, kQXIdMotionObject, kQXIdCalibration> {
public:
    using CPart::CPart;
    int32 QX_STDCALL SelfCalibrate(uInt32 type) override QX_FORWARD(SelfCalibrate(type));
    int32 QX_STDCALL IsSelfCalibrationSupported(uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.IsSelfCalibrationSupported(out); });
    }
    int32 QX_STDCALL GetCalibrationTemperature(uInt32 record, int32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.GetCalibrationTemperature(record, out); });
    }
    int32 QX_STDCALL GetCalibrationDateAndTime(uInt32 record, uInt32* a, uInt32* b, uInt32* c, uInt32* d,
                                               uInt32* e) override {
        // All five outputs are required, and one null refuses the call before any of the others is
        // written.
        QX_NEED(a && b && c && d && e);
        return Guarded([&] { mCmd.GetCalibrationDateAndTime(record, a, b, c, d, e); });
    }
    // The two length arguments are not used: the command object gets only the pointers, so it
    // cannot be told where a text ends by them.
    int32 QX_STDCALL SetCalibrationPassword(const char* current, uInt32, const char* next, uInt32) override {
        QX_NEED(current && next);
        return Guarded([&] { mCmd.SetCalibrationPassword(current, next); });
    }
    int32 QX_STDCALL SetMiscellaneousInfo(const uInt8* text, uInt32 n) override {
        QX_NEED(text);
        return Guarded([&] { mCmd.SetMiscellaneousInfo(text, n); });
    }
    int32 QX_STDCALL GetMiscellaneousInfo(uInt8* buffer, uInt32* n) override {
        QX_NEED(buffer && n);
        return Guarded([&] { mCmd.GetMiscellaneousInfo(buffer, n); });
    }
    int32 QX_STDCALL GetSuggestedCalibrationInterval(uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.GetSuggestedCalibrationInterval(out); });
    }
    int32 QX_STDCALL ReadBoardTemperature(float64* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.ReadBoardTemperature(out); });
    }
    int32 QX_STDCALL ReadCalibrationStatus(uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.ReadCalibrationStatus(out); });
    }
};

// Made only for the board types that CreateInstance allows for calibration. Each motion ID has a
// part of its own, so the state in its command object is not shared through the board.
class CExternalCalibration final : public CPart<IExternalCalibrationPart, CExternalCalibrationCommands,
                                                kQXIdMotionObject, kQXIdExternalCalibration> {
public:
    using CPart::CPart;
    // The length argument is dropped here as well, and only the pointer is passed on.
    int32 QX_STDCALL StartExternalCalibration(const char* password, uInt32) override {
        QX_NEED(password);
        return Guarded([&] { mCmd.StartExternalCalibration(password); });
    }
    int32 QX_STDCALL SetCalibrationRange(uInt32 range) override QX_FORWARD(SetCalibrationRange(range));
    int32 QX_STDCALL ReadReferenceLow(float64 v) override QX_FORWARD(ReadReferenceLow(v));
    int32 QX_STDCALL ReadReferenceHigh(float64 v) override QX_FORWARD(ReadReferenceHigh(v));
    int32 QX_STDCALL CalibrateOnboardReference(uInt32* done) override {
        QX_NEED(done);
        return Guarded([&] { mCmd.CalibrateOnboardReference(done); });
    }
    int32 QX_STDCALL FinishExternalCalibration() override QX_FORWARD(FinishExternalCalibration());
    int32 QX_STDCALL ReadCalibrationStatus(uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.ReadCalibrationStatus(out); });
    }
};

// Not among the parts that a motion ID makes for itself; it is obtained by asking the factory for
// its id.
class CCalibrationStore final
    : public CPart<ICalibrationStorePart, CCalibrationStoreCommands, kQXIdMotionObject, kQXIdCalibrationStore> {
public:
    using CPart::CPart;
    int32 QX_STDCALL ReadArea(uInt32 area, uInt32 index, void* out, uInt32 outBytes, uInt32* count) override {
        QX_NEED(out && count);
        return Guarded([&] { mCmd.ReadArea(area, index, out, outBytes, count); });
    }
    int32 QX_STDCALL WriteArea(uInt32 area, uInt32 index, const void* data, uInt32 count) override {
        // Null data is accepted only for an empty write whose area type is neither date nor
        // reference. With a count of 0 and null data, a date area is refused here while another
        // type goes on to the command object; with a count of 1, null data is refused for every
        // type.
        QX_NEED(data || (count == 0 && (area & kQXAreaTypeMask) != kQXAreaDate &&
                         (area & kQXAreaTypeMask) != kQXAreaReference));
        return Guarded([&] { mCmd.WriteArea(area, index, data, count); });
    }
    int32 QX_STDCALL BeginCalibration() override QX_FORWARD(BeginCalibration());
    int32 QX_STDCALL EndCalibration() override QX_FORWARD(EndCalibration());
    int32 QX_STDCALL Commit(uInt32 code) override QX_FORWARD(Commit(code));
    int32 QX_STDCALL SelectRecord(uInt32 r) override QX_FORWARD(SelectRecord(r));
    int32 QX_STDCALL StampRecord(uInt32 r) override QX_FORWARD(StampRecord(r));
    int32 QX_STDCALL CalibrateAnalog(uInt32 type) override QX_FORWARD(CalibrateAnalog(type));
    int32 QX_STDCALL CheckPassword(const WideText* text) override {
        QX_NEED(text);
        return Guarded([&] { mCmd.CheckPassword(text); });
    }
    int32 QX_STDCALL SetAreaResource(uInt32 resource) override QX_FORWARD(SetAreaResource(resource));
    int32 QX_STDCALL CalibrateADC(uInt32 span, uInt32 zero, uInt32 ranges) override
        QX_FORWARD(CalibrateADC(span, zero, ranges));
    int32 QX_STDCALL CalibrateDAC(uInt32 span, uInt32 zero) override QX_FORWARD(CalibrateDAC(span, zero));
    int32 QX_STDCALL GetCalibrationStatus(uInt32* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.GetCalibrationStatus(out); });
    }
};

// CreateInstance makes this part without looking at the board type, unlike the three other
// calibration parts.
class CCalibrationConstants final : public CPart<ICalibrationConstantsPart, CCalibrationConstantsCommands,
                                                 kQXIdMotionObject, kQXIdCalibrationConstants> {
public:
    using CPart::CPart;
    int32 QX_STDCALL SelectChannel(uInt32 n) override QX_FORWARD(SelectChannel(n));
    int32 QX_STDCALL AverageAdcRead(uInt32 count, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.AverageAdcRead(count, out); });
    }
    int32 QX_STDCALL SetCalibrationSource(uInt32 s) override QX_FORWARD(SetCalibrationSource(s));
    int32 QX_STDCALL AverageReading(uInt32 count, float64* out) override {
        QX_NEED(out);
        return Guarded([&] { mCmd.AverageReading(count, out); });
    }
    int32 QX_STDCALL SetAllAdcs(uInt32 value) override QX_FORWARD(SetAllAdcs(value));
};

// The board object: the board part's command object and the aggregated
// configuration parts, asked for any id the board does not answer itself.
class CMotionBoard final
    : public CPart<IMotionBoardObject, CBoardPartCommands, kQXIdMotionObject, kQXIdMotionBoardPart, kQXIdMotionBoard> {
public:
    using CPart::CPart;
    // Each entry is a part's inner IUnknown with one reference, so this Release deletes the part.
    // No client can still hold a part's interface here, since such a reference would have kept the
    // board's count above 0.
    ~CMotionBoard() override {
        for (IUnknown* part : mParts)
            part->Release();
    }
    int32 QX_STDCALL Initialize() override QX_FORWARD(Initialize());
    int32 QX_STDCALL SelectAxis(uInt32 n) override QX_FORWARD(SelectAxis(n));
    int32 QX_STDCALL SelectCoordinate(uInt32 n) override QX_FORWARD(SelectCoordinate(n));
    // Accepted and dropped: the name's value goes nowhere.
    int32 QX_STDCALL SetSettingsName(uInt32) override QX_NOTHING;
    int32 QX_STDCALL Reserved() override QX_NOTHING;

    // Asks each part through its inner IUnknown, and the first to answer wins. For
    // kQXIdAxisConfig, the board's own map has no match, CBoardConfig says no, and CAxisConfig
    // answers; its AddRef then raises the board's count, so the caller holds the board.
    int32 QueryMore(const QXGuid& id, void** out) override {
        for (IUnknown* part : mParts)
            if (part->QueryInterface(id, out) == 0) return 0;
        return kQXNoInterface;
    }

    // Makes the aggregated parts of the board's type (the maker's last
    // step, with the factory's link at hand).
    void AttachParts(IMotionBoardLink* link);

private:
    // Works on the error slot instead of returning a result: the caller checks the slot after each
    // part.
    template <class Part> void AggregatePart();
    void AddPart(IUnknown* part);

    // Holds the parts' inner IUnknowns, in the order AttachParts made them, which is also the
    // order QueryMore asks them. It does not change after the board is made.
    std::vector<IUnknown*> mParts; // each holds the reference made with the part
};

// The IUnknown slots of an object that is never aggregated (Self, which
// is final): kIds is its interface map after IUnknown. With kLockedDelete
// the last Release holds the library's lock while Self goes, since its
// destructor lets go of the objects it holds.
template <class Self, class Iface, bool kLockedDelete, const QXGuid&... kIds> class CUnknown : public Iface {
public:
    // The count of references starts at 0, as with CPart: the maker takes one before it queries
    // for the interface.
    CUnknown() { gLive.fetch_add(1); }
    ~CUnknown() { gLive.fetch_sub(1); }
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    int32 QX_STDCALL QueryInterface(const QXGuid& id, void** out) override {
        if (!out) return kQXBadPointer;
        *out = nullptr;
        // Every id in the map, IUnknown included, gives the same pointer, so two pointers from
        // this object can be compared to tell that they are the same object.
        if (!(id == kQXIdUnknown || ((id == kIds) || ...))) return kQXNoInterface;
        *out = static_cast<Iface*>(this);
        AddRef();
        return 0;
    }
    uInt32 QX_STDCALL AddRef() override { return mRefs.Take(); }
    uInt32 QX_STDCALL Release() override {
        uInt32 left = mRefs.Drop();
        if (left == 0) {
            if constexpr (kLockedDelete) {
                // Held to the end of this block, which is after the delete. The objects released
                // by Self's destructor can therefore go under the same lock, taken again by the
                // same thread.
                QXMotionGuard guard;
                // The delete names Self, the final type, so its whole destructor runs without
                // relying on a virtual one in CUnknown.
                delete static_cast<Self*>(this);
            } else {
                delete static_cast<Self*>(this);
            }
        }
        return left;
    }

private:
    QXMotionRefCount mRefs;
};

// Holds no other object, so its last Release needs no lock. It has no Attach either, which is why
// CreateInstance makes it without MakePart.
class CNullInfoPart final : public CUnknown<CNullInfoPart, INullInfoPart, false, kQXIdNullInfoPart> {
public:
    // These two do not look at the slot; their pointers are the caller's
    // to get right, but a null one is refused rather than written.
    int32 QX_STDCALL Number(uInt32, int32* out) override {
        if (!out) return kQXMotionNullPointer;
        *out = -1;
        return 0;
    }
    int32 QX_STDCALL Text(uInt32, uInt32, char* out) override {
        if (!out) return kQXMotionNullPointer;
        // Writes the terminator only, so the caller's buffer needs room for at least one
        // character. The size argument is not consulted.
        out[0] = '\0';
        return 0;
    }
};

// Gathers the parts for the factory's current board under one object. The parts are made in the
// constructor, and the set does not change after that.
class CMotionId final : public CUnknown<CMotionId, IMotionObject, true, kQXIdMotionObject> {
public:
    CMotionId();
    ~CMotionId();

    int32 QX_STDCALL GetSubObject(uInt32 kind, void** out) override;
    int32 QX_STDCALL SetAxis(uInt32 n) override;
    int32 QX_STDCALL SetCoordinate(uInt32 n) override;
    int32 QX_STDCALL SetStepperOutput(uInt32 n) override;

private:
    // Kinds run from 0 to 13. This is both the array's size and the limit GetSubObject checks
    // against, so a new kind needs it raised.
    static constexpr uInt32 kKinds = 14;
    // Each entry that is not null holds one reference, released in the destructor. Null is a
    // normal state, and every user of the array must check for it.
    IUnknown* mParts[kKinds] = {}; // by kind; 7 stays null
};

// Keeps the current board id and link, which apply to everything made after SetBoard. Parts made
// earlier stay attached to the board they were made for.
class CMotionFactory final
    : public CUnknown<CMotionFactory, IMotionFactory, true, kQXIdClassFactory, kQXIdMotionFactory> {
public:
    ~CMotionFactory();

    int32 QX_STDCALL CreateInstance(IUnknown* outer, const QXGuid& id, void** out) override;
    // Answers directly, without the lock or the error slot.
    int32 QX_STDCALL LockServer(uInt32) override { return kQXMotionUnsupported; }
    int32 QX_STDCALL SetBoard(uInt32 boardId) override;

    // Takes no lock itself; MotionBoardObjectCount holds it during the call.
    int32 BoardCount() const { return int32(mBoards.size()); }

private:
    void MakeBoard(void** out);
    // For parts that stand alone: each call gives a new object with one reference, or null and a
    // stored error.
    template <class Part> void MakePart(const QXGuid& id, void** out);
    // For the parts inside a board: makes the board if needed, then queries it. The boardConfig
    // flag selects how a missing part or a failed attach is reported.
    template <class Part> void FetchAggregated(const QXGuid& id, bool boardConfig, void** out);
    // The board type through the factory's link; false (stored) without one.
    bool BoardTypeOf(int32* type);

    // Entries are stored as IMotionBoardObject pointers, which MakeBoard relies on when it casts
    // them back. There is at most one per board id, because MakeBoard looks for the id before it
    // makes a board.
    std::vector<IUnknown*> mBoards; // one reference each
    // Stays 0 until SetBoard gets a nonzero id. It is both the key into the board list and the id
    // each new part is attached to.
    uInt32 mBoardId = 0;
    IMotionBoardLink* mLink = nullptr; // one reference, or null
};

// ---- CMotionBoard ----

void CMotionBoard::AddPart(IUnknown* part) {
    void* q = nullptr;
    // Only a part that answers the board part id may enter the list. On failure the part is left
    // out, and AggregatePart, which still owns the reference, lets it go.
    if (part->QueryInterface(kQXIdMotionBoardPart, &q) != 0 || !q) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // The interface's reference counts on the board (the part is
    // aggregated): let it go; the list keeps the part's own.
    static_cast<IUnknown*>(q)->Release();
    // Cannot fail for want of memory, because AggregatePart has already reserved the room.
    mParts.push_back(part);
}

template <class Part> void CMotionBoard::AggregatePart() {
    CMotionStatus& status = MotionStatus();
    // Passing the board as the outer object is what makes the part aggregated: from now on its
    // interface counts on the board.
    auto* part = Make<Part>(static_cast<IMotionBoardObject*>(this));
    if (!part) {
        status.Set(kQXOutOfMemory);
        return;
    }
    // The part's own IUnknown carries the one reference the list keeps.
    IUnknown* own = part->Own();
    // Takes the part's own count from 0 to 1. Until AddPart stores the part, each way out of this
    // method has to release it again.
    own->AddRef();
    uInt32 boardId = 0;
    // The board must already be attached, since its id is copied from here into the part.
    // MakeBoard attaches it before it calls AttachParts.
    GetBoardId(&boardId);
    // A failure here does not stop the board from being made. FetchAggregated attaches the part
    // again when it is asked for, and for the board configuration it reports that second result.
    part->Attach(boardId); // the result is not looked at
    try {
        // Reserving first puts the only step that can run out of memory ahead of the push. The
        // part is still held by this method alone, so one Release undoes it.
        mParts.reserve(mParts.size() + 1);
    } catch (const std::bad_alloc&) {
        own->Release();
        status.Set(kQXOutOfMemory);
        return;
    }
    AddPart(own);
    // The last entry tells who owns the reference. If it is this part, the board's destructor will
    // release it; if not, AddPart refused the part and it is released here. Releasing without the
    // test could drop the reference twice.
    if (status.IsError() && (mParts.empty() || mParts.back() != own)) own->Release();
}

// Makes the parts in order and stops at the first error. Parts already in the list are left there,
// and MakeBoard gets rid of them by releasing the board.
void CMotionBoard::AttachParts(IMotionBoardLink* link) {
    CMotionStatus& status = MotionStatus();
    if (!link) {
        status.Set(kQXMotionNoBoard);
        return;
    }
    uInt32 type = 0;
    if (status.Set(link->GetInfo(kQXInfoBoardType, &type)) != 0) return;
    // Leaves the board without parts for a type that is not accepted. MakeBoard goes by the error
    // slot alone when it decides whether to keep the board.
    if (!MotionBoardTypeAccepted(int32(type))) return;
    AggregatePart<CBoardConfig>();
    if (status.IsError()) return;
    AggregatePart<CAxisConfig>();
}

// ---- CMotionId ----

CMotionId::CMotionId() {
    IMotionFactory* factory = nullptr;
    // The constructor cannot return a result, so a missing factory is reported through the error
    // slot and the entries stay null.
    if (MotionGetFactory(&factory) != 0 || !factory) {
        MotionStatus().Set(kQXMotionNoObject);
        return;
    }
    // The part array is indexed by the first column, and the second is the id asked of the
    // factory. The order here need not follow the kinds' numbers.
    const struct {
        uInt32 mKind;
        const QXGuid& mId;
    } made[] = {
        {kQXPartBoard, kQXIdMotionBoard},
        {kQXPartBoardConfig, kQXIdBoardConfig},
        {kQXPartAxisConfig, kQXIdAxisConfig},
        {kQXPartCalibration, kQXIdCalibration},
        {kQXPartExternalCalibration, kQXIdExternalCalibration},
        {kQXPartAnalog, kQXIdAnalogIO},
        {kQXPartEncoder, kQXIdEncoderConfig},
        {kQXPartStiction, kQXIdStictionConfig},
    };
    for (const auto& m : made) {
        void* part = nullptr;
        // The result is not looked at: a refused part leaves a null entry and the others are still
        // made. On a board of type 27, for example, the factory refuses both calibration parts.
        // CreateInstance returns its error from the slot, so it does not spoil the next call.
        factory->CreateInstance(nullptr, m.mId, &part);
        mParts[m.mKind] = static_cast<IUnknown*>(part);
    }
    // The factory is needed only while the parts are made. Keeping the reference would let each
    // motion ID hold the factory alive.
    factory->Release();
}

// Runs under the lock, which CUnknown takes for the delete. Releasing the board and its two
// configuration parts each lowers the board's count; the other parts normally go here unless a
// client still holds them.
CMotionId::~CMotionId() {
    for (IUnknown* part : mParts)
        if (part) part->Release();
}

int32 QX_STDCALL CMotionId::GetSubObject(uInt32 kind, void** out) {
    QXMotionGuard guard;
    if (!out) return kQXMotionNullPointer;
    *out = nullptr;
    // The limit is checked before the array is used. A kind in range whose entry is null gets the
    // same answer from the last line.
    if (kind >= kKinds || kind == kQXPartNone) return kQXMotionNoPart;
    *out = mParts[kind];
    // No reference is added: the pointer is borrowed and stays good only as long as the motion ID
    // holds the part. A caller that wants to keep it longer must AddRef it.
    return mParts[kind] ? 0 : kQXMotionNoPart;
}

// Passes the axis to each part present that selects one. The parts' results are dropped, so 0
// comes back even when a part refused the number.
int32 QX_STDCALL CMotionId::SetAxis(uInt32 n) {
    QXMotionGuard guard;
    static constexpr uInt32 kBoardFamily[] = {kQXPartBoard, kQXPartBoardConfig, kQXPartAxisConfig};
    static constexpr uInt32 kMoves[] = {kQXPartMove, kQXPartTargetPosition, kQXPartArc, kQXPartReference};
    static constexpr uInt32 kOthers[] = {kQXPartEncoder, kQXPartStiction};
    // The parts are stored as IUnknown, and each list names the interface its kinds really have. A
    // kind put in the wrong list would be called through the wrong table.
    for (uInt32 k : kBoardFamily)
        if (mParts[k]) static_cast<IMotionBoardPart*>(mParts[k])->SelectAxis(n);
    for (uInt32 k : kMoves)
        if (mParts[k]) static_cast<IMovePart*>(mParts[k])->SelectAxis(n);
    for (uInt32 k : kOthers)
        if (mParts[k]) static_cast<IMotionBoardPart*>(mParts[k])->SelectAxis(n);
    return 0;
}

// Works like SetAxis, again dropping the parts' results; the lock held throughout keeps another
// thread from seeing a selection half made.
int32 QX_STDCALL CMotionId::SetCoordinate(uInt32 n) {
    QXMotionGuard guard;
    static constexpr uInt32 kBoardFamily[] = {kQXPartBoard, kQXPartBoardConfig, kQXPartAxisConfig};
    static constexpr uInt32 kMoves[] = {kQXPartMove, kQXPartTargetPosition, kQXPartArc, kQXPartReference};
    // The configuration part and the board are shared, so this changes the selection for the other
    // motion IDs of the same board too.
    for (uInt32 k : kBoardFamily)
        if (mParts[k]) static_cast<IMotionBoardPart*>(mParts[k])->SelectCoordinate(n);
    for (uInt32 k : kMoves)
        if (mParts[k]) static_cast<IMovePart*>(mParts[k])->SelectCoordinate(n);
    return 0;
}

int32 QX_STDCALL CMotionId::SetStepperOutput(uInt32 n) {
    QXMotionGuard guard;
    // Of the parts held here, only the axis configuration has this method, and a null entry makes
    // the call do nothing.
    if (mParts[kQXPartAxisConfig]) static_cast<IAxisConfigPart*>(mParts[kQXPartAxisConfig])->SelectStepperOutput(n);
    return 0;
}

// ---- CMotionFactory ----

CMotionFactory::~CMotionFactory() {
    // Gives up the list's reference only. A board that a client still holds goes later, when that
    // client releases it.
    for (IUnknown* board : mBoards)
        board->Release();
    if (mLink) mLink->Release();
}

// Must come before parts are made: it sets the id they attach to and the link that the type checks
// use.
int32 QX_STDCALL CMotionFactory::SetBoard(uInt32 boardId) {
    return Guarded([&] {
        CMotionStatus& status = MotionStatus();
        // Refused before anything changes, so the previous board and its link stay selected.
        if (boardId == 0) {
            status.Set(kQXMotionNoBoard);
            return;
        }
        // Stored before the link is opened, so a failed open still leaves the new id in place.
        // Boards made for earlier ids stay in the list and are found again when their id returns.
        mBoardId = boardId;
        if (mLink) {
            mLink->Release();
            // Cleared so that a failed open cannot leave a released pointer behind, which the
            // destructor or the next SetBoard would release again.
            mLink = nullptr;
        }
        status.Set(MotionBoardLinkOpen(&mLink, boardId));
    });
}

// Asks the link each time and keeps no copy, so the answer follows the board chosen last. On false
// the error is already stored and the out value is untouched, and callers just return.
bool CMotionFactory::BoardTypeOf(int32* type) {
    CMotionStatus& status = MotionStatus();
    if (!mLink) {
        status.Set(kQXMotionNoBoard);
        return false;
    }
    uInt32 t = 0;
    if (status.Set(mLink->GetInfo(kQXInfoBoardType, &t)) != 0) return false;
    *type = int32(t);
    return true;
}

template <class Part> void CMotionFactory::MakePart(const QXGuid& id, void** out) {
    CMotionStatus& status = MotionStatus();
    *out = nullptr;
    // The null outer object makes the part stand alone, with its own count and identity.
    auto* part = Make<Part>(nullptr);
    if (!part) {
        status.Set(kQXOutOfMemory);
        return;
    }
    // A temporary reference carries the part through the query. The count goes 0, 1, 2 and back to
    // 1, which is the caller's. If the query fails it goes 0, 1, 0, and the Release deletes the
    // part.
    part->AddRef();
    part->QueryInterface(id, out);
    part->Release();
    if (!*out) {
        status.Set(kQXMotionNoObject);
        return;
    }
    // Attach returns its error from the slot, so it is stored again here for the outer call to
    // report.
    status.Set(static_cast<IMotionPart*>(*out)->Attach(mBoardId));
    if (status.IsError()) {
        // The caller's reference is the only one left, so this deletes the part, and the cleared
        // pointer keeps the caller from seeing it.
        static_cast<IUnknown*>(*out)->Release();
        *out = nullptr;
    }
}

void CMotionFactory::MakeBoard(void** out) {
    CMotionStatus& status = MotionStatus();
    *out = nullptr;
    // One board object serves each board id. A second request finds the first board and gets a new
    // reference to it, together with the selections already made on it.
    for (IUnknown* board : mBoards) {
        uInt32 id = 0;
        static_cast<IMotionBoardObject*>(board)->GetBoardId(&id);
        if (id != mBoardId) continue;
        board->QueryInterface(kQXIdMotionBoard, out);
        if (!*out) status.Set(kQXMotionNoObject);
        return;
    }
    try {
        // Room for the entry is made before the board exists, so the push below cannot throw and
        // strand a finished board.
        mBoards.reserve(mBoards.size() + 1);
    } catch (const std::bad_alloc&) {
        status.Set(kQXOutOfMemory);
        return;
    }
    auto* board = Make<CMotionBoard>(nullptr);
    if (!board) {
        status.Set(kQXOutOfMemory);
        return;
    }
    // This reference becomes the list's. Each failure below releases it, which destroys the board.
    board->AddRef();
    // Comes before AttachParts, because the parts take their id from the board.
    if (status.Set(board->Attach(mBoardId)) != 0) {
        board->Release();
        return;
    }
    board->AttachParts(mLink);
    if (status.IsError()) {
        // Destroys the board, whose destructor also releases any part already added, so a
        // half-made board is neither listed nor returned.
        board->Release();
        return;
    }
    mBoards.push_back(static_cast<IMotionBoardObject*>(board));
    // Adds the caller's reference: a new board leaves here with a count of 2, one for the list and
    // one for the caller.
    board->QueryInterface(kQXIdMotionBoard, out);
}

template <class Part> void CMotionFactory::FetchAggregated(const QXGuid& id, bool boardConfig, void** out) {
    CMotionStatus& status = MotionStatus();
    *out = nullptr;
    void* board = nullptr;
    // Goes through CreateInstance so that an existing board is reused. Its error comes back as the
    // return value and is stored again for the outer call.
    if (status.Set(CreateInstance(nullptr, kQXIdMotionBoard, &board)) != 0) return;
    static_cast<IUnknown*>(board)->QueryInterface(id, out);
    // The part's reference was counted on the board, so this one can go. For a listed board the
    // count runs from 1 to 2 for the board, 3 for the part, and back to 2.
    static_cast<IUnknown*>(board)->Release();
    if (!*out) {
        status.Set(boardConfig ? kQXMotionUnsupported : kQXMotionNoObject);
        return;
    }
    // Attached again on each request, to the board id that is current now.
    int32 r = static_cast<IMotionPart*>(*out)->Attach(mBoardId);
    // Only a failed attach of the board configuration refuses the request. For the axis
    // configuration the result is dropped and the caller still gets the part.
    if (boardConfig) status.Set(r);
    if (status.IsError()) {
        static_cast<IUnknown*>(*out)->Release();
        *out = nullptr;
    }
}

// Picks the maker by id. Each maker reports through the error slot, which Guarded returns, and
// gives the caller exactly one reference on success.
int32 QX_STDCALL CMotionFactory::CreateInstance(IUnknown* outer, const QXGuid& id, void** out) {
    return Guarded([&] {
        CMotionStatus& status = MotionStatus();
        // Callers cannot aggregate these objects; only the board does that, internally. This also
        // covers a null out pointer, so the makers below can write to it unchecked.
        if (!out || outer) {
            status.Set(kQXMotionBadArgument);
            return;
        }
        *out = nullptr;
        int32 type = 0;
        if (id == kQXIdMotionBoard) {
            MakeBoard(out);
        } else if (id == kQXIdBoardConfig) {
            FetchAggregated<CBoardConfig>(id, true, out);
        } else if (id == kQXIdMoveTrajectory) {
            MakePart<CMoveTrajectory>(id, out);
        } else if (id == kQXIdTargetPositionMove) {
            MakePart<CTargetPositionMove>(id, out);
        } else if (id == kQXIdArcMove) {
            if (!BoardTypeOf(&type)) return;
            // These five type numbers get an arc move. Type 34, for example, passes both this test
            // and the calibration test below; type 27 passes only this one.
            if (type == 27 || type == 28 || type == 31 || type == 34 || type == 35)
                MakePart<CArcMove>(id, out);
            else
                status.Set(kQXMotionUnsupported);
        } else if (id == kQXIdReferenceMove) {
            MakePart<CReferenceMove>(id, out);
        } else if (id == kQXIdMotionObject) {
            // The constructor calls back into CreateInstance for its parts while this call is
            // still running, which works only because the lock is recursive.
            auto* motionId = Make<CMotionId>();
            if (!motionId) {
                status.Set(kQXOutOfMemory);
                return;
            }
            motionId->AddRef();
            motionId->QueryInterface(id, out);
            motionId->Release();
        } else if (id == kQXIdCalibration || id == kQXIdExternalCalibration || id == kQXIdCalibrationStore) {
            if (!BoardTypeOf(&type)) return;
            // The three calibration parts share this test. Without a link, BoardTypeOf has already
            // stored its error and this point is not reached.
            if (type != 34 && type != 35) {
                status.Set(kQXMotionUnsupported);
                return;
            }
            if (id == kQXIdCalibration)
                MakePart<CCalibration>(id, out);
            else if (id == kQXIdExternalCalibration)
                MakePart<CExternalCalibration>(id, out);
            else
                MakePart<CCalibrationStore>(id, out);
        } else if (id == kQXIdAnalogIO) {
            MakePart<CAnalogIO>(id, out);
        } else if (id == kQXIdCalibrationConstants) {
            MakePart<CCalibrationConstants>(id, out);
        } else if (id == kQXIdAxisConfig) {
            FetchAggregated<CAxisConfig>(id, false, out);
        } else if (id == kQXIdNullInfoPart) {
            auto* info = Make<CNullInfoPart>();
            if (!info) {
                status.Set(kQXOutOfMemory);
                return;
            }
            // The same temporary reference as in MakePart, but with no attach, since this object
            // has no board.
            info->AddRef();
            info->QueryInterface(id, out);
            info->Release();
        } else if (id == kQXIdEncoderConfig) {
            MakePart<CEncoderConfig>(id, out);
        } else if (id == kQXIdStictionConfig) {
            MakePart<CStictionConfig>(id, out);
        } else if (id == kQXIdNullResourcePart) {
            MakePart<CNullResourcePart>(id, out);
        } else {
            // An unknown id ends here with the out pointer already cleared.
            status.Set(kQXMotionNoPart);
        }
    });
}

} // namespace

// The depth is counted per thread, and only after the lock is held. It must match the number of
// locks exactly, or QXMotionUnlocked would free too few or too many.
QXMotionGuard::QXMotionGuard() {
    pthread_mutex_lock(&gLock);
    tLockDepth++;
}

QXMotionGuard::~QXMotionGuard() {
    tLockDepth--;
    pthread_mutex_unlock(&gLock);
}

// A recursive mutex is free for others only after as many unlocks as locks. With three guards on
// the stack the depth is 3 and the loop unlocks three times; at depth 0 it does nothing.
QXMotionUnlocked::QXMotionUnlocked() : mDepth(tLockDepth) {
    // The thread holds nothing from here on, so guards taken while unlocked count from 0 and
    // balance themselves.
    tLockDepth = 0;
    for (int32 i = 0; i < mDepth; i++)
        pthread_mutex_unlock(&gLock);
}

// Takes the lock back as often as it was let go, so the guards further up the stack unlock the
// right number of times. Other threads may have run meanwhile: state read before the gap has to be
// read again.
QXMotionUnlocked::~QXMotionUnlocked() {
    for (int32 i = 0; i < mDepth; i++)
        pthread_mutex_lock(&gLock);
    tLockDepth = mDepth;
}

// A second call finds the factory and returns 0 without adding a reference, so one
// MotionFactoryDrop undoes any number of these calls.
int32 MotionFactoryMake() {
    QXMotionGuard guard;
    if (gFactory) return 0;
    auto* factory = Make<CMotionFactory>();
    if (!factory) return kQXOutOfMemory;
    // The count goes from 0 to 1 here, to 2 with the query, and back to 1 with the Release below;
    // the one left belongs to gFactory. If the query fails, that Release deletes the factory and
    // the call reports no object.
    factory->AddRef();
    void* q = nullptr;
    factory->QueryInterface(kQXIdMotionFactory, &q);
    // The interface holds its own reference: the one taken here goes after
    // it is stored, so nothing reads a pointer past a release.
    gFactory = static_cast<IMotionFactory*>(q);
    factory->Release();
    return gFactory ? 0 : kQXMotionNoObject;
}

void MotionFactoryDrop() {
    QXMotionGuard guard;
    if (!gFactory) return;
    // The global is cleared before the release, so code that asks for the factory while it is
    // being destroyed finds none instead of one half gone. If someone else still holds a
    // reference, the factory lives on but can no longer be looked up.
    IMotionFactory* factory = gFactory;
    gFactory = nullptr;
    factory->Release();
}

// On success the caller owns a new reference and must release it, as CMotionId's constructor does.
// On failure the out pointer, if there is one, is set to null.
int32 MotionGetFactory(IMotionFactory** out) {
    QXMotionGuard guard;
    void* q = nullptr;
    if (!gFactory || !out || gFactory->QueryInterface(kQXIdMotionFactory, &q) != 0 || !q) {
        if (out) *out = nullptr;
        // The error is left in the slot as well as returned, since this function does not end
        // through Guarded.
        return MotionStatus().Set(kQXMotionNoObject);
    }
    *out = static_cast<IMotionFactory*>(q);
    return 0;
}

int32 MotionBoardObjectCount() {
    QXMotionGuard guard;
    // The cast is valid because MotionFactoryMake is the only place that stores a factory, and it
    // always makes a CMotionFactory.
    return gFactory ? static_cast<CMotionFactory*>(gFactory)->BoardCount() : 0;
}

void MotionFailAllocationsAfter(int32 n) {
    // With n of 0 the next Make fails; with 3, three succeed and the fourth fails. Any negative
    // number turns the countdown off.
    gAllocationsLeft.store(n < 0 ? -1 : n);
}

int32 MotionLiveObjects() {
    // Read without the lock, so the number may be out of date as soon as it is returned if other
    // threads are making or releasing objects.
    return gLive.load();
}
