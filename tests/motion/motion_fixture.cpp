// The motion tests' fixture (motion_fixture.h).

#include "tests/motion/motion_fixture.h"

#include <cstring>
#include <filesystem>

#include "mgsource/extcode/extcode.h"
#include "motion/motionframe.h"
#include "motion/motionstatus.h"
#include "platform/drives.h"
#include "platform/environ.h"

namespace qxtest {

namespace {

// Builds the environment a motion test runs in and takes it down again. SetUp points the target
// root at a temporary folder, copies the emulator and the store there, loads both, looks up their
// control entries, registers the clock's name table and only then attaches the library's objects.
// TearDown detaches first, then unregisters and unloads, checking for leftovers on the way. The
// callback is a plain function, so it reaches the running test through this one global pointer.
EmuApi* gClockOwner = nullptr;

// The engine's exports under the clock's names, answered by the emulator.
void* ClockExports(const char* name) {
    // Without a running fixture every name goes unanswered, so no lookup reaches a table of null
    // entries.
    if (!gClockOwner) return nullptr;
    if (!std::strcmp(name, "timeGetTime")) return reinterpret_cast<void*>(gClockOwner->timeGetTime);
    if (!std::strcmp(name, "Sleep")) return reinterpret_cast<void*>(gClockOwner->sleep);
    if (!std::strcmp(name, "GetLocalTime")) return reinterpret_cast<void*>(gClockOwner->localTime);
    return nullptr;
}

// An ASSERT returns from this helper only: SetUp carries on with the remaining names and has to
// ask HasFatalFailure itself.
template <typename Fn> void Find(Fn* slot, QXModule lib, const char* name) {
    *slot = reinterpret_cast<Fn>(GetProcAddress(lib, name));
    ASSERT_NE(*slot, nullptr) << name;
}

} // namespace

void InstallLibrary(const TempTargetRoot& root, const char* from, const std::string& name) {
    std::string to = root.Host("C/kq-rt/system/" + name);
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    // Overwriting lets a name be installed again over an earlier copy.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

void MotionTest::SetUp() {
    pl::SetTargetRoot(mRoot.Dir().c_str());
    pl::ResetEnvironment();
    ExtCodeInit();
    InstallLibrary(mRoot, QX_FAKE_KQMTNCOM, "KQMtnCom.dll");
    InstallLibrary(mRoot, QX_FAKE_KQMCINIT, "KQMCInit.dll");
    mEmuLib = LoadLibraryA("KQMtnCom.dll");
    ASSERT_NE(mEmuLib, nullptr);
    mStoreLib = LoadLibraryA("KQMCInit.dll");
    ASSERT_NE(mStoreLib, nullptr);
    EmuApi& e = mEmu;
    Find(&e.reset, mEmuLib, "QXEmuReset");
    Find(&e.addBoard, mEmuLib, "QXEmuAddBoard");
    Find(&e.setPerif, mEmuLib, "QXEmuSetPerif");
    Find(&e.setInitResult, mEmuLib, "QXEmuSetInitResult");
    Find(&e.injectFault, mEmuLib, "QXEmuInjectFault");
    Find(&e.setMcs, mEmuLib, "QXEmuSetMcs");
    Find(&e.setReply, mEmuLib, "QXEmuSetReply");
    Find(&e.logCount, mEmuLib, "QXEmuLogCount");
    Find(&e.logGet, mEmuLib, "QXEmuLogGet");
    Find(&e.logClear, mEmuLib, "QXEmuLogClear");
    Find(&e.counter, mEmuLib, "QXEmuCounter");
    Find(&e.packetLength, mEmuLib, "QXEmuPacketLength");
    Find(&e.exchange, mEmuLib, "QXEmuExchange");
    Find(&e.getParam, mEmuLib, "QXEmuGetParam");
    Find(&e.setBusy, mEmuLib, "QXEmuSetBusy");
    Find(&e.throttle, mEmuLib, "QXEmuThrottle");
    Find(&e.setMoveStatus, mEmuLib, "QXEmuSetMoveStatus");
    Find(&e.getVariable, mEmuLib, "QXEmuGetVariable");
    Find(&e.setInput, mEmuLib, "QXEmuSetInput");
    Find(&e.trueTrim, mEmuLib, "QXEmuTrueTrim");
    Find(&e.timeGetTime, mEmuLib, "timeGetTime");
    Find(&e.sleep, mEmuLib, "QXEmuSleep");
    Find(&e.localTime, mEmuLib, "QXEmuGetLocalTime");
    Find(&e.setClock, mEmuLib, "QXEmuSetClock");
    Find(&e.storeSetInt, mStoreLib, "QXStoreSetInt");
    Find(&e.storeSetReal, mStoreLib, "QXStoreSetReal");
    Find(&e.storeReset, mStoreLib, "QXStoreReset");
    // A name that was not found left a null slot, and the next lines call through the slots.
    if (HasFatalFailure()) return;
    e.reset();
    e.storeReset();
    gClockOwner = &mEmu;
    // The table has to be registered before the attach, since the library binds its clock from
    // these exports.
    ASSERT_TRUE(ExtCodeRegisterExportTable(&ClockExports));
    QXMotionAttach();
}

void MotionTest::TearDown() {
    EXPECT_EQ(MotionStatus().Peek(), 0) << "a result left in the error slot";
    QXMotionDetach();
    ExtCodeUnregisterExportTable(&ClockExports);
    gClockOwner = nullptr;
    // The counter is null if SetUp stopped early, and its code lives in the emulator, so it is
    // read before FreeLibrary.
    if (mEmuLib && mEmu.counter) {
        EXPECT_EQ(mEmu.counter(kQXEmuObjects), 0) << "communication objects left";
    }
    if (mStoreLib) FreeLibrary(mStoreLib);
    if (mEmuLib) FreeLibrary(mEmuLib);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    pl::ResetEnvironment();
}

QXEmuLogRecord MotionTest::LastPacket() {
    QXEmuLogRecord rec{};
    uint32_t n = mEmu.logCount();
    EXPECT_GT(n, 0u);
    // EXPECT_GT does not return, and with an empty log n - 1 would wrap to the largest index.
    if (n > 0) mEmu.logGet(n - 1, &rec);
    return rec;
}

std::vector<uint16_t> MotionTest::LastWords() {
    QXEmuLogRecord rec = LastPacket();
    // At most 36 words are copied, whatever count the record gives.
    return std::vector<uint16_t>(rec.mWords, rec.mWords + (rec.mCount <= 36 ? rec.mCount : 36));
}

} // namespace qxtest
