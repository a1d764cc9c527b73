// The motion library's test fixture: a temporary target root whose system
// folder holds the board emulator ("KQMtnCom.dll") and the configuration
// store ("KQMCInit.dll"); the emulator loaded through the engine's loader
// and its control API found by name; the library's objects attached, so
// that they bind to the same emulator through the same loader.
//
// The virtual clock: the engine exports no timeGetTime, Sleep or
// GetLocalTime of its own, so the fixture registers a name table with the
// engine's export lookup that answers those three names with the
// emulator's clock; the library binds them from the engine's exports.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "motion/motionparts.h"
#include "qxapi/loader.h"
#include "standins/board/motionemu.h"
#include "tests/support/target_root.h"

extern "C" int32_t QXMotionCallWords(void* fn, const uint32_t* words, uint32_t count, uint32_t* popped);
extern "C" int32_t QXMotionCallWordsSkewed(void* fn, const uint32_t* words, uint32_t count, uint32_t* popped,
                                           uint32_t skew);

namespace qxtest {

// The cdecl stub's answer when nothing is pending.
constexpr int32 kQXMotionNotImpl = int32(0x80004001u);

// The emulator's and the store's control entries.
struct EmuApi {
    QXEmuResetFn reset;
    QXEmuAddBoardFn addBoard;
    QXEmuSetPerifFn setPerif;
    QXEmuSetInitResultFn setInitResult;
    QXEmuInjectFaultFn injectFault;
    QXEmuSetMcsFn setMcs;
    QXEmuSetReplyFn setReply;
    QXEmuLogCountFn logCount;
    QXEmuLogGetFn logGet;
    QXEmuLogClearFn logClear;
    QXEmuCounterFn counter;
    QXEmuPacketLengthFn packetLength;
    QXEmuExchangeFn exchange;
    QXEmuGetParamFn getParam;
    QXEmuBusyFn setBusy;
    QXEmuThrottleFn throttle;
    QXEmuSetMoveStatusFn setMoveStatus;
    QXEmuGetVariableFn getVariable;
    QXEmuSetInputFn setInput;
    QXEmuTrueTrimFn trueTrim;
    QXEmuClockFn timeGetTime;
    QXEmuSleepFn sleep;
    QXEmuLocalTimeFn localTime;
    QXEmuSetClockFn setClock;
    QXStoreSetIntFn storeSetInt;
    QXStoreSetRealFn storeSetReal;
    QXStoreResetFn storeReset;
};

// Copies a built library into the target root's system folder.
void InstallLibrary(const TempTargetRoot& root, const char* from, const std::string& name);

class MotionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The last packet the emulator logged.
    QXEmuLogRecord LastPacket();
    std::vector<uint16_t> LastWords();

    TempTargetRoot mRoot;
    QXModule mEmuLib = nullptr;
    QXModule mStoreLib = nullptr;
    EmuApi mEmu{};
};

// The library itself, loaded by the engine's loader on top of the
// emulator; its exports found by name through the loader and called with
// argument words as compiled code pushes them (export_call.S).
class MotionLibraryTest : public MotionTest {
protected:
    void SetUp() override {
        MotionTest::SetUp();
        if (HasFatalFailure()) return;
        qxtest::InstallLibrary(mRoot, QX_KQMCDRV, "kqmcdrv.dll");
        char errText[256] = "";
        ASSERT_EQ(LoadExternalLib("kqmcdrv.dll", &mLib, errText), kMgErrNone) << errText;
    }
    void TearDown() override {
        if (mLib) UnloadExternalLib(mLib);
        MotionTest::TearDown();
    }

public:
    void* Proc(const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, mLib, &p), kMgErrNone) << name;
        return p;
    }
    template <class Fn> Fn Get(const char* name) { return reinterpret_cast<Fn>(Proc(name)); }

    int32 Call(const char* name, std::vector<uint32_t> words) {
        uint32_t popped = 0;
        return QXMotionCallWords(Proc(name), words.data(), uint32_t(words.size()), &popped);
    }
    // The cdecl stub: E_NOTIMPL unless an error is pending.
    int32 Pending() { return Call("kqmcStartTask", {}); }

    IMotionObject* Open(uint32_t board) {
        IMotionObject* id = nullptr;
        EXPECT_EQ(Get<int32(QX_STDCALL*)(uInt32, uInt32, IMotionObject**)>("kqmcOpenMotionID")(board, 0, &id), 0);
        EXPECT_NE(id, nullptr);
        return id;
    }
    int32 Close(IMotionObject* id) { return Call("kqmcCloseMotionID", {uint32_t(uintptr_t(id))}); }
    uint32_t W(IMotionObject* id) { return uint32_t(uintptr_t(id)); }
    static std::pair<uint32_t, uint32_t> D(double v) {
        uint32_t w[2];
        std::memcpy(w, &v, 8);
        return {w[0], w[1]};
    }
    std::vector<uint16_t> Words(uint32_t index) {
        QXEmuLogRecord rec{};
        EXPECT_EQ(mEmu.logGet(index, &rec), 0);
        return std::vector<uint16_t>(rec.mWords, rec.mWords + (rec.mCount <= 36 ? rec.mCount : 36));
    }

    pl::HMODULE mLib = nullptr;
};

} // namespace qxtest
