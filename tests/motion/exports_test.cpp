// The library's exports as callers meet them: loaded by the engine's
// external-code loader, every name and ordinal found through it, called
// with argument words as compiled code pushes them, on the board emulator.

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "motion/motionerrors.h"
#include "motion/motionframe.h"
#include "motion/motionids.h"
#include "motion/motionobjects.h"
#include "motion/motionparts.h"
#include "qxapi/loader.h"
#include "tests/motion/motion_fixture.h"

// The library's own objects, linked into this program.
extern "C" int32 QX_STDCALL kqmcOpenMotionID(uInt32, uInt32, IMotionObject**);
extern "C" int32 QX_STDCALL kqmcCloseMotionID(IMotionObject*);
extern "C" int32 QX_STDCALL kqmcSetEncoder(IMotionObject*, uInt32);
extern "C" int32 QX_STDCALL kqmcCreateInstance(IMotionFactory**);

namespace {

constexpr int32 kNotImpl = int32(0x80004001u);

// Every export: the name callers look up, its ordinal, its argument words,
// cdecl or not, and its answer when every argument word is 0 (a null
// motion ID, null pointers).
struct ExportRow {
    const char* mName;
    int mOrdinal;
    uint32_t mWords;
    bool mCdecl;
    int32 mNullResult;
};

constexpr int32 H = kQXMotionBadHandle;
const ExportRow kExports[] = {
    {"kqmcCreateInstance", 1, 1, false, kQXMotionNoObject},
    {"kqmcOpenMotionID", 2, 3, false, kQXMotionNullPointer},
    {"kqmcSetAxis", 3, 2, false, H},
    {"kqmcSetCoordinate", 4, 2, false, H},
    {"_kqmcSetStepperOutput@8", 37, 2, false, H},
    {"kqmcCloseMotionID", 6, 1, false, H},
    {"kqmcCloseMotionRefNumSession", 8, 0, true, kNotImpl},
    {"kqmcGetMotionRefNumProp", 11, 0, true, kNotImpl},
    {"kqmcOpenMotionRefNumSession", 13, 0, true, kNotImpl},
    {"kqmcSetMotionRefNumProp", 35, 0, true, kNotImpl},
    {"kqmcStartTask", 38, 0, true, kNotImpl},
    {"kqmcIsMotionResourceListCurrent", 200, 0, true, kNotImpl},
    {"kqmcGetMotionResoureInfoStr", 201, 0, true, kNotImpl},
    {"kqmcOpenMotionQuorvexInterface", 202, 0, true, kNotImpl},
    {"kqmcCloseMotionQuorvexInterface", 203, 0, true, kNotImpl},
    {"_kqmcEnableADC@8", 10, 2, false, 0},
    {"_kqmcSetADCRange@8", 33, 2, false, 0},
    {"kqmcInitialize", 130, 1, false, H},
    {"kqmcSetSettingsName", 131, 2, false, H},
    {"kqmcInitializeSection", 132, 2, false, H},
    {"kqmcSetAxisType", 150, 2, false, H},
    {"kqmcSetStepperLoopMode", 151, 2, false, H},
    {"_kqmcConfigureStepperOutput@16", 9, 4, false, H},
    {"kqmcEnableAxis", 152, 2, false, H},
    {"kqmcSetCommutationMode", 153, 2, false, H},
    {"kqmcLoadCommutationParameter", 154, 4, false, H},
    {"kqmcStart", 22, 2, false, H},
    {"kqmcStop", 23, 2, false, H},
    {"kqmcReadMoveStatus", 29, 3, false, H},
    {"kqmcWaitMoveStatus", 30, 4, false, H},
    {"kqmcReadAxisCurrentMoveData", 31, 3, false, H},
    {"kqmcReadCoordinateCurrentMoveData", 32, 4, false, H},
    {"kqmcResetPosition", 19, 1, false, H},
    {"kqmcResetAxisPosition", 17, 5, false, H},
    {"kqmcResetCoordinatePosition", 18, 4, false, H},
    {"kqmcLoadMoveConstraint", 20, 4, false, H},
    {"kqmcGetMoveConstraint", 21, 3, false, H},
    {"kqmcLoadAllMoveConstraints", 24, 11, false, H},
    {"kqmcGetAllMoveConstraints", 25, 2, false, H},
    {"kqmcConfigureCoordinate", 26, 4, false, H},
    {"kqmcGetCoordinateAxes", 27, 3, false, H},
    {"kqmcSetOperationMode", 28, 2, false, H},
    {"kqmcLoadAxisTargetPosition", 52, 3, false, H},
    {"kqmcGetAxisTargetPosition", 54, 2, false, H},
    {"kqmcLoadCoordinateTargetPosition", 53, 3, false, H},
    {"kqmcGetCoordinateTargetPosition", 55, 3, false, H},
    {"kqmcLoadArcParameter", 70, 5, false, H},
    {"kqmcLoadAllArcParameters", 71, 16, false, H},
    {"kqmcGetArcParameter", 72, 3, false, H},
    {"kqmcGetAllArcParameters", 73, 2, false, H},
    {"kqmcSetReferenceType", 90, 2, false, H},
    {"kqmcGetReferenceType", 91, 2, false, H},
    {"kqmcReadReferenceStatus", 92, 3, false, H},
    {"kqmcSelfCalibrate", 105, 2, false, H},
    {"kqmcIsSelfCalibrationSupported", 106, 2, false, H},
    {"kqmcGetCalibrationTemperature", 107, 3, false, H},
    {"kqmcGetCalibrationDateAndTime", 108, 7, false, H},
    {"kqmcSetCalibrationPassword", 109, 5, false, H},
    {"kqmcSetMiscellaneousInfo", 110, 3, false, H},
    {"kqmcGetMiscellaneousInfo", 111, 3, false, H},
    {"kqmcGetSuggestedCalibrationInterval", 112, 2, false, H},
    {"kqmcReadBoardTemperature", 113, 2, false, H},
    {"kqmcReadCalibrationStatus", 120, 2, false, H},
    {"kqmcStartExternalCalibration", 114, 3, false, H},
    {"kqmcSetCalibrationRange", 115, 2, false, H},
    {"kqmcReadReferenceLow", 117, 3, false, H},
    {"kqmcReadReferenceHigh", 116, 3, false, H},
    {"kqmcCalibrateOnboardReference", 118, 2, false, H},
    {"kqmcFinishExternalCalibration", 119, 1, false, H},
    {"_kqmcSetADC@8", 16, 2, false, H},
    {"_kqmcSetDAC@8", 34, 2, false, H},
    {"_kqmcLoadDAC@12", 12, 3, false, H},
    {"_kqmcReadADC@8", 14, 2, false, H},
    {"kqmcSetEncoder", 5, 2, false, H},
    {"kqmcConfigureInhibitOutput", 171, 4, false, H},
    {"kqmcConfigureBreakpointOutput", 172, 3, false, H},
    {"kqmcLoadLimitFilterFrequency", 173, 2, false, H},
    {"kqmcLoadAllStictionParameters", 215, 15, false, H},
    {"kqmcLoadStictionParameter", 216, 4, false, H},
    {"_kqmcReadRegister@12", 15, 3, false, H},
    {"_kqmcSetRegister@12", 36, 3, false, H},
    {"_kqmcClearRegister@8", 7, 2, false, H},
};

using MotionExportTest = qxtest::MotionLibraryTest;
using MotionObjectTest = qxtest::MotionTest;

TEST_F(MotionExportTest, EveryNameAndOrdinalResolvesAndCallsWithItsConvention) {
    ASSERT_EQ(std::size(kExports), 82u);
    int decorated = 0;
    for (const ExportRow& e : kExports) {
        SCOPED_TRACE(e.mName);
        void* byName = Proc(e.mName);
        void* byOrdinal = reinterpret_cast<void*>(GetProcAddress(mLib, reinterpret_cast<const char*>(e.mOrdinal)));
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byOrdinal, byName);
        if (const char* at = std::strchr(e.mName, '@')) {
            decorated++;
            EXPECT_EQ(uint32_t(std::atoi(at + 1)), e.mWords * 4);
        }
        // Two extra words for the cdecl stub: the caller removes them all.
        std::vector<uint32_t> words(e.mWords + (e.mCdecl ? 2 : 0), 0);
        uint32_t popped = 0xFFFF;
        EXPECT_EQ(QXMotionCallWords(byName, words.data(), uint32_t(words.size()), &popped), e.mNullResult);
        EXPECT_EQ(popped, e.mCdecl ? 0 : e.mWords * 4);
        // Nothing stays in the error slot.
        EXPECT_EQ(Pending(), kNotImpl);
    }
    EXPECT_EQ(decorated, 11);
}

// Code that looks a function up by its decorated stdcall name itself, with
// no loader to strip the decoration, finds the same function as by the
// plain name.
TEST(MotionExports, DecoratedNamesAreSymbolsOfTheLibrary) {
    void* lib = dlopen(QX_KQMCDRV, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    int decorated = 0;
    for (const ExportRow& e : kExports) {
        const char* at = std::strchr(e.mName, '@');
        if (!at) continue;
        SCOPED_TRACE(e.mName);
        ++decorated;
        const std::string plain(e.mName + 1, at);
        void* byDecorated = dlsym(lib, e.mName);
        void* byPlain = dlsym(lib, plain.c_str());
        EXPECT_NE(byDecorated, nullptr);
        EXPECT_EQ(byDecorated, byPlain);
        EXPECT_EQ(dlsym(lib, ("_" + plain + "$" + (at + 1)).c_str()), nullptr) << "no name as linked is left";
    }
    EXPECT_EQ(decorated, 11);
    dlclose(lib);
}

// Compiled VI code keeps its stack 4-byte aligned only, and calls the
// exports and the methods of the interfaces they hand out (stdcall, the
// interface first, by slot). Entered at each alignment it may leave, every
// export answers as on an aligned stack, and a move made that way through
// the factory's part, and a motion ID's settings, reach the board as they do
// from an aligned stack.
TEST_F(MotionExportTest, ExportsAndInterfacesTakeTheStackAsCompiledCodeLeavesIt) {
    mEmu.addBoard(1, 27);
    struct Round {
        std::vector<int32> results;
        std::vector<std::vector<uint16_t>> packets;
        double position = 0;
    };
    std::vector<Round> rounds;
    for (uint32_t skew : {0u, 4u, 8u, 12u}) {
        SCOPED_TRACE(skew);
        Round r;
        uint32_t popped = 0;
        auto call = [&](void* fn, std::vector<uint32_t> words) {
            popped = 0xFFFF;
            return QXMotionCallWordsSkewed(fn, words.data(), uint32_t(words.size()), &popped, skew);
        };
        // A method by its slot, the interface pushed last.
        auto method = [&](void* self, int slot, std::vector<uint32_t> args) {
            args.insert(args.begin(), uint32_t(uintptr_t(self)));
            const int32 result = call((*static_cast<void***>(self))[slot], args);
            EXPECT_EQ(popped, 4 * args.size()) << "slot " << slot;
            r.results.push_back(result);
            return result;
        };
        for (const ExportRow& e : kExports) {
            SCOPED_TRACE(e.mName);
            EXPECT_EQ(call(Proc(e.mName), std::vector<uint32_t>(e.mWords + (e.mCdecl ? 2 : 0), 0)), e.mNullResult);
            EXPECT_EQ(popped, e.mCdecl ? 0 : e.mWords * 4);
        }
        const uint32_t logged = mEmu.logCount();

        IMotionFactory* f = nullptr;
        ASSERT_EQ(call(Proc("kqmcCreateInstance"), {uint32_t(uintptr_t(&f))}), 0);
        ASSERT_NE(f, nullptr);
        void* part = nullptr;
        const auto [lo, hi] = D(-12.5);
        EXPECT_EQ(method(f, 5, {1}), 0); // SetBoard
        // CreateInstance
        EXPECT_EQ(method(f, 3, {0, uint32_t(uintptr_t(&kQXIdTargetPositionMove)), uint32_t(uintptr_t(&part))}), 0);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(method(part, 7, {2}), 0);                      // SelectAxis
        EXPECT_EQ(method(part, 25, {lo, hi}), 0);                // LoadAxisTargetPosition
        EXPECT_EQ(method(part, 9, {0}), 0);                      // Start
        method(part, 13, {0, uint32_t(uintptr_t(&r.position))}); // ReadAxisCurrentMoveData
        method(part, 2, {});                                     // Release
        method(f, 2, {});

        IMotionObject* id = nullptr;
        ASSERT_EQ(call(Proc("kqmcOpenMotionID"), {1, 0, uint32_t(uintptr_t(&id))}), 0);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(call(Proc("kqmcSetAxis"), {W(id), 2}), 0);
        EXPECT_EQ(call(Proc("kqmcSetCommutationMode"), {W(id), 1}), 0);
        EXPECT_EQ(call(Proc("kqmcCloseMotionID"), {W(id)}), 0);
        EXPECT_EQ(call(Proc("kqmcStartTask"), {}), kNotImpl);
        for (uint32_t i = logged; i < mEmu.logCount(); ++i)
            r.packets.push_back(Words(i));
        rounds.push_back(r);
    }
    ASSERT_EQ(rounds.size(), 4u);
    EXPECT_FALSE(rounds[0].packets.empty());
    for (size_t i = 1; i < rounds.size(); ++i) {
        EXPECT_EQ(rounds[i].results, rounds[0].results) << i;
        EXPECT_EQ(rounds[i].packets, rounds[0].packets) << i;
        EXPECT_EQ(rounds[i].position, rounds[0].position) << i;
    }
}

TEST_F(MotionExportTest, PartsTheMotionIdNeverHoldsAnswerNoPart) {
    mEmu.addBoard(1, 27);
    IMotionObject* id = Open(1);
    // Move, target-position, arc, reference and register kinds, and the
    // calibration kinds on a board other than 34 and 35.
    const char* kNever[] = {"kqmcStart",
                            "kqmcLoadArcParameter",
                            "kqmcSetReferenceType",
                            "kqmcLoadAxisTargetPosition",
                            "_kqmcReadRegister@12",
                            "kqmcSelfCalibrate",
                            "kqmcStartExternalCalibration",
                            "kqmcReadCalibrationStatus"};
    for (const char* name : kNever) {
        std::vector<uint32_t> words{W(id), 0, 0, 0, 0, 0, 0, 0, 0};
        for (const ExportRow& e : kExports)
            if (std::strcmp(e.mName, name) == 0) words.resize(e.mWords);
        EXPECT_EQ(Call(name, words), kQXMotionNoPart) << name;
    }
    EXPECT_EQ(Call("kqmcInitializeSection", {W(id), 1}), kQXMotionNoObject);
    uint32_t value = 0;
    EXPECT_EQ(Call("_kqmcReadADC@8", {W(id), 0}), kQXMotionNullPointer);
    EXPECT_EQ(Call("_kqmcReadADC@8", {W(id), uint32_t(uintptr_t(&value))}), kQXMotionUnsupported);
    EXPECT_EQ(Call("_kqmcLoadDAC@12", {W(id), 1, 1}), kQXMotionUnsupported);
    // A selection the board does not have is not reported.
    EXPECT_EQ(Call("kqmcSetAxis", {W(id), 99}), 0);
    EXPECT_EQ(mEmu.logCount(), 0u);
    EXPECT_EQ(Close(id), 0);
}

TEST_F(MotionExportTest, OpenMotionIdRefusesBoardZeroAndKeepsTheOutNull) {
    auto open = Get<int32(QX_STDCALL*)(uInt32, uInt32, IMotionObject**)>("kqmcOpenMotionID");
    IMotionObject* id = reinterpret_cast<IMotionObject*>(uintptr_t(0x1234));
    EXPECT_EQ(open(0, 0, &id), kQXMotionNoBoard);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(open(1, 0, nullptr), kQXMotionNullPointer);
    EXPECT_EQ(Pending(), kNotImpl);
}

TEST_F(MotionExportTest, TwoMotionIdsShareTheBoardAndClosingDropsOneReference) {
    mEmu.addBoard(1, 27);
    IMotionObject* a = Open(1);
    IMotionObject* b = Open(1);
    void* boardA = nullptr;
    void* boardB = nullptr;
    ASSERT_EQ(a->GetSubObject(kQXPartBoard, &boardA), 0);
    ASSERT_EQ(b->GetSubObject(kQXPartBoard, &boardB), 0);
    EXPECT_EQ(boardA, boardB);
    void* part = reinterpret_cast<void*>(1);
    EXPECT_EQ(a->GetSubObject(kQXPartNone, &part), kQXMotionNoPart);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(a->GetSubObject(14, &part), kQXMotionNoPart);

    // The axis selected through one ID is the shared axis part's; its own
    // encoder part is selected too, the other ID's is not.
    EXPECT_EQ(Call("kqmcSetAxis", {W(a), 2}), 0);
    EXPECT_EQ(Call("kqmcSetCommutationMode", {W(b), 1}), 0);
    EXPECT_EQ(Words(0), (std::vector<uint16_t>{0x0402, 488, 1, 0xFF0A}));
    EXPECT_EQ(Call("kqmcLoadLimitFilterFrequency", {W(b), 5}), kQXMotionNoResource);
    EXPECT_EQ(Call("kqmcLoadLimitFilterFrequency", {W(a), 5}), 0);
    EXPECT_EQ(Words(1)[0] & 0xFF, 2);

    // A coordinate space reaches the board family, not the encoder part.
    EXPECT_EQ(Call("kqmcSetCoordinate", {W(a), 1}), 0);
    EXPECT_EQ(Call("kqmcSetCommutationMode", {W(a), 1}), kQXMotionNoResource);
    EXPECT_EQ(Call("kqmcLoadLimitFilterFrequency", {W(a), 6}), 0);
    EXPECT_EQ(Words(2)[0] & 0xFF, 2);
    EXPECT_EQ(Call("kqmcSetAxis", {W(a), 2}), 0);

    EXPECT_EQ(Close(a), 0);
    EXPECT_EQ(Call("kqmcSetCommutationMode", {W(b), 2}), 0);
    EXPECT_EQ(mEmu.logCount(), 4u);
    EXPECT_EQ(Close(b), 0);
}

TEST_F(MotionExportTest, ARefusedBoardTypeGivesAMotionIdWithoutParts) {
    mEmu.addBoard(3, 5);
    IMotionObject* id = Open(3);
    EXPECT_EQ(Call("kqmcSetCommutationMode", {W(id), 1}), kQXMotionNoPart);
    EXPECT_EQ(Call("kqmcInitialize", {W(id)}), kQXMotionNoPart);
    EXPECT_EQ(Call("kqmcSetEncoder", {W(id), 1}), kQXMotionNoPart);
    EXPECT_EQ(Close(id), 0);
}

// The factory's CreateInstance, by id, on a board of type 31.
TEST_F(MotionExportTest, CreateInstanceMakesWhatItsIdNames) {
    mEmu.addBoard(1, 31);
    IMotionFactory* f = nullptr;
    ASSERT_EQ(Get<int32(QX_STDCALL*)(IMotionFactory**)>("kqmcCreateInstance")(&f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->SetBoard(1), 0);
    const struct {
        const QXGuid& mId;
        int32 mResult;
    } rows[] = {
        {kQXIdMotionBoard, 0},
        {kQXIdBoardConfig, 0},
        {kQXIdMoveTrajectory, 0},
        {kQXIdTargetPositionMove, 0},
        {kQXIdArcMove, 0},
        {kQXIdReferenceMove, 0},
        {kQXIdMotionObject, 0},
        {kQXIdCalibration, kQXMotionUnsupported},
        {kQXIdExternalCalibration, kQXMotionUnsupported},
        {kQXIdCalibrationStore, kQXMotionUnsupported},
        {kQXIdAnalogIO, 0},
        {kQXIdAxisConfig, 0},
        {kQXIdNullInfoPart, 0},
        {kQXIdEncoderConfig, 0},
        {kQXIdStictionConfig, 0},
        {kQXIdNullResourcePart, 0},
        {kQXIdMotionBoardPart, kQXMotionNoPart},
    };
    for (const auto& r : rows) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(f->CreateInstance(nullptr, r.mId, &out), r.mResult) << std::hex << r.mId.mData1;
        EXPECT_EQ(out != nullptr, r.mResult == 0);
        // What was made answers IUnknown with itself or its own.
        if (out) static_cast<IUnknown*>(out)->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(reinterpret_cast<IUnknown*>(f), kQXIdAnalogIO, &out), kQXMotionBadArgument);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
    EXPECT_EQ(f->CreateInstance(nullptr, kQXIdAnalogIO, nullptr), kQXMotionBadArgument);
    EXPECT_EQ(f->LockServer(1), kQXMotionUnsupported);
    EXPECT_EQ(f->SetBoard(0), kQXMotionNoBoard);

    // An aggregated part's references count on its board.
    f->SetBoard(1);
    void* board = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, kQXIdMotionBoard, &board), 0);
    auto* b = static_cast<IUnknown*>(board);
    uInt32 before = b->AddRef();
    void* axis = nullptr;
    ASSERT_EQ(b->QueryInterface(kQXIdAxisConfig, &axis), 0);
    EXPECT_EQ(b->AddRef(), before + 2);
    EXPECT_EQ(static_cast<IUnknown*>(axis)->Release(), before + 1);
    EXPECT_EQ(b->Release(), before);
    b->Release();
    b->Release();
    // The part's GetBoardId refuses a null pointer.
    void* enc = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, kQXIdEncoderConfig, &enc), 0);
    EXPECT_EQ(static_cast<IMotionPart*>(enc)->GetBoardId(nullptr), kQXMotionNullPointer);
    EXPECT_EQ(static_cast<IMotionBoardPart*>(board)->GetBoardId(nullptr), kQXMotionNullPointer);
    static_cast<IUnknown*>(enc)->Release();
    f->Release();
}

// After the library's detach its exports answer -70038 instead of reaching
// objects that are gone.
TEST_F(MotionExportTest, CallsAfterDetachAnswerNoObject) {
    mEmu.addBoard(1, 27);
    IMotionObject* id = Open(1);
    auto dllMain = Get<QXDllMainProc>("_DllMain@12");
    EXPECT_EQ(dllMain(mLib, 0, nullptr), 1);
    EXPECT_EQ(Call("kqmcSetCommutationMode", {W(id), 1}), kQXMotionNoObject);
    IMotionFactory* f = nullptr;
    EXPECT_EQ(Get<int32(QX_STDCALL*)(IMotionFactory**)>("kqmcCreateInstance")(&f), kQXMotionNoObject);
    EXPECT_EQ(dllMain(mLib, 1, nullptr), 1);
    IMotionObject* again = Open(1);
    EXPECT_EQ(Close(again), 0);
    // Detach leaves open motion IDs to their callers.
    EXPECT_EQ(Close(id), 0);
}

// Concurrent callers whose calls answer differently each get their own
// answer, and the board sees only whole packets.
TEST_F(MotionExportTest, ConcurrentCallersEachGetTheirOwnResult) {
    mEmu.addBoard(1, 27);
    IMotionObject* id = Open(1);
    ASSERT_EQ(Call("kqmcSetAxis", {W(id), 1}), 0);
    auto mode = Get<int32(QX_STDCALL*)(IMotionObject*, uInt32)>("kqmcSetCommutationMode");
    auto param = Get<int32(QX_STDCALL*)(IMotionObject*, uInt32, float64)>("kqmcLoadCommutationParameter");
    auto start = Get<int32(QX_STDCALL*)(IMotionObject*, uInt32)>("kqmcStart");
    auto stepper = Get<int32(QX_STDCALL*)(IMotionObject*, uInt32, uInt32, uInt32)>("_kqmcConfigureStepperOutput@16");
    constexpr int kRounds = 300;
    int wrong[4] = {};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++)
            wrong[0] += mode(id, 1) != 0;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++)
            wrong[1] += param(id, 9, 1.0) != kQXMotionBadParameterType;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++)
            wrong[2] += start(id, 0) != kQXMotionNoPart;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++)
            wrong[3] += stepper(id, 1, 1, 1) != kQXMotionBadValue;
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong[0] + wrong[1] + wrong[2] + wrong[3], 0)
        << wrong[0] << " " << wrong[1] << " " << wrong[2] << " " << wrong[3];
    ASSERT_EQ(mEmu.logCount(), uint32_t(kRounds));
    for (uint32_t i = 0; i < mEmu.logCount(); i++) {
        QXEmuLogRecord rec{};
        mEmu.logGet(i, &rec);
        EXPECT_EQ(rec.mVerdict, 0) << i;
    }
    EXPECT_EQ(Close(id), 0);
}

// Each allocation of the library's objects in turn fails: the call answers
// E_OUTOFMEMORY (the motion ID itself) or builds the motion ID without the
// part that could not be made; nothing is leaked either way.
TEST_F(MotionObjectTest, AMakerOutOfMemoryAnswersOutOfMemoryAndLeaksNothing) {
    mEmu.addBoard(1, 27);
    const int32 base = MotionLiveObjects(); // the factory
    bool sawOutOfMemory = false, sawWhole = false;
    for (int32 n = 0; n < 10; n++) {
        MotionFailAllocationsAfter(n);
        IMotionObject* id = reinterpret_cast<IMotionObject*>(1);
        int32 r = kqmcOpenMotionID(1, 0, &id);
        MotionFailAllocationsAfter(-1);
        SCOPED_TRACE(n);
        if (r == kQXOutOfMemory) {
            sawOutOfMemory = true;
            EXPECT_EQ(id, nullptr);
            continue;
        }
        ASSERT_EQ(r, 0);
        ASSERT_NE(id, nullptr);
        sawWhole |= kqmcSetEncoder(id, 1) == 0;
        EXPECT_EQ(kqmcCloseMotionID(id), 0);
        // What stays is the factory and the board objects in its list.
        EXPECT_LE(MotionLiveObjects(), base + 3 * MotionBoardObjectCount());
    }
    EXPECT_TRUE(sawOutOfMemory);
    EXPECT_TRUE(sawWhole);
    QXMotionDetach();
    EXPECT_EQ(MotionLiveObjects(), 0);

    // An attach that could not make the factory leaves a library whose
    // entries answer -70038.
    MotionFailAllocationsAfter(0);
    QXMotionAttach();
    MotionFailAllocationsAfter(-1);
    IMotionObject* id = nullptr;
    EXPECT_EQ(kqmcOpenMotionID(1, 0, &id), kQXMotionNoObject);
    EXPECT_EQ(id, nullptr);
    IMotionFactory* f = reinterpret_cast<IMotionFactory*>(1);
    EXPECT_EQ(kqmcCreateInstance(&f), kQXMotionNoObject);
    EXPECT_EQ(f, nullptr);
}

} // namespace
