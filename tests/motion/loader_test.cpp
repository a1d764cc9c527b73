// The motion library as the engine meets it: loaded by the external-code
// loader from the system folder, its DllMain called on load and unload, and
// its outside libraries found through the same loader.

#include <filesystem>

#include "mgsource/extcode/extcode.h"
#include "motion/motionframe.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/sysinfo.h"
#include "qxapi/loader.h"
#include "tests/motion/motion_fixture.h"

namespace {

using qxtest::MotionTest;

class MotionLoaderTest : public MotionTest {
protected:
    void SetUp() override {
        MotionTest::SetUp();
        if (HasFatalFailure()) return;
        qxtest::InstallLibrary(mRoot, QX_KQMCDRV, "kqmcdrv.dll");
    }
};

TEST_F(MotionLoaderTest, LoadingBindsTheOutsideLibrariesAndUnloadingLetsThemGo) {
    mEmu.addBoard(1, 34);
    // The store is loaded by the library alone: the fixture lets it go.
    QXMotionDetach();
    FreeLibrary(mStoreLib);
    mStoreLib = nullptr;
    const int32 before = ExtCodeLoadedCount(); // the fixture's emulator
    pl::HMODULE lib = nullptr;
    char errText[256] = "";
    ASSERT_EQ(LoadExternalLib("kqmcdrv.dll", &lib, errText), kMgErrNone) << errText;
    EXPECT_EQ(ExtCodeLoadedCount(), before + 2);
    EXPECT_NE(pl::GetModuleHandleA("KQMCInit.dll"), nullptr);
    // DllMain answers every reason with TRUE; threads coming and going
    // change nothing.
    void* entry = nullptr;
    ASSERT_EQ(LoadExternalFunc("_DllMain@12", lib, &entry), kMgErrNone);
    auto dllMain = reinterpret_cast<QXDllMainProc>(entry);
    EXPECT_EQ(dllMain(lib, 2, nullptr), 1);
    EXPECT_EQ(dllMain(lib, 3, nullptr), 1);
    UnloadExternalLib(lib);
    EXPECT_EQ(ExtCodeLoadedCount(), before);
    EXPECT_EQ(mEmu.counter(kQXEmuObjects), 0);
}

// Without the board's libraries the library still loads; its links then
// report the failure (see the link tests).
TEST(MotionLoader, TheLibraryLoadsWithoutItsOutsideLibraries) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    ExtCodeInit();
    qxtest::InstallLibrary(root, QX_KQMCDRV, "kqmcdrv.dll");
    pl::HMODULE lib = nullptr;
    char errText[256] = "";
    ASSERT_EQ(LoadExternalLib("kqmcdrv.dll", &lib, errText), kMgErrNone) << errText;
    EXPECT_EQ(ExtCodeLoadedCount(), 1);
    UnloadExternalLib(lib);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    pl::ResetEnvironment();
}

} // namespace
