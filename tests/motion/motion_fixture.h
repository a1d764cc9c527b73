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

#include <string>
#include <vector>

#include "qxapi/loader.h"
#include "tests/support/fakes/motionemu.h"
#include "tests/support/target_root.h"

namespace qxtest {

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

} // namespace qxtest
