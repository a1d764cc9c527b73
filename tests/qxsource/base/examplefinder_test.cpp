// Tests of the example-finder registry on real 32-bit shared objects (the
// fake example libraries of tests/support/fakes, copied into a temporary
// target root and loaded through the external-code loader): opening once
// per name and kind, the start-up flag that decides whether close unloads,
// failed opens that leave nothing behind, the InstalledDevices call, and
// close-all with its nested main-loop pass.

#include "qxsource/base/examplefinder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/main/mginit.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

std::mutex gNoteLock;
std::vector<std::string> gNotes;
// When set, the library's attach notice starts the manager, as an example
// library built as an application does.
bool gStartManagerOnAttach = false;

int NoteCount(const std::string& event) {
    std::lock_guard<std::mutex> hold(gNoteLock);
    int n = 0;
    for (const std::string& e : gNotes)
        if (e == event) n++;
    return n;
}

} // namespace

// Called by the fake example libraries.
extern "C" __attribute__((visibility("default"))) void QXTestExampleLibNote(const char* event, void*) {
    {
        std::lock_guard<std::mutex> hold(gNoteLock);
        gNotes.push_back(event);
    }
    if (gStartManagerOnAttach && std::string(event) == "attach") MGInit(nullptr, nullptr);
}

namespace {

void CopyFixture(const char* from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

constexpr const char* kExamples = "C:\\libs\\exfind.dll";
constexpr const char* kDevices = "C:\\libs\\devonly.dll";

class ExampleFinder : public qxtest::MainLoopFixture {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        MainLoopFixture::SetUp();
        ExtCodeInit();
        CopyFixture(QX_FAKE_EXAMPLELIB, mRoot.Host("C/libs/exfind.dll"));
        CopyFixture(QX_FAKE_EXAMPLELIB_DEV, mRoot.Host("C/libs/devonly.dll"));
        std::lock_guard<std::mutex> hold(gNoteLock);
        gNotes.clear();
    }
    void TearDown() override {
        ExampleLibsCloseAll();
        EXPECT_EQ(ExampleLibsCount(), 0);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        gStartManagerOnAttach = false;
        while (MGInitCount() > 0)
            MGExit();
        MainLoopFixture::TearDown();
        pl::ResetEnvironment();
    }
    qxtest::TempTargetRoot mRoot;
};

TEST_F(ExampleFinder, OpeningTwiceKeepsOneEntryAndCloseWithoutFlagKeepsItLoaded) {
    MgErr err = -1;
    QXOpenLibRefs(kExamples, &err, kExampleLibKindExamples);
    ASSERT_EQ(err, kMgErrNone);
    EXPECT_EQ(ExampleLibsCount(), 1);
    EXPECT_EQ(NoteCount("attach"), 1);
    QXOpenLibRefs(kExamples, &err, kExampleLibKindExamples);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(ExampleLibsCount(), 1);
    EXPECT_EQ(NoteCount("attach"), 1); // not loaded again

    // The same library as a device library is an entry of its own.
    QXOpenLibRefs(kExamples, &err, kExampleLibKindDevices);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(ExampleLibsCount(), 2);
    EXPECT_TRUE(ExampleLibsHas(kExamples, kExampleLibKindDevices));

    // The library did not start the manager: close reports the flag clear
    // and keeps the library.
    Bool8 flag = 7;
    QXCloseLibRefs(kExamples, &err, &flag, kExampleLibKindExamples);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(ExampleLibsCount(), 2);
    EXPECT_EQ(NoteCount("detach"), 0);
    EXPECT_GT(ExtCodeLoadedCount(), 0);

    // Names match exactly.
    flag = 7;
    QXCloseLibRefs("c:\\libs\\exfind.dll", &err, &flag, kExampleLibKindExamples);
    EXPECT_EQ(flag, 0);
    EXPECT_FALSE(ExampleLibsHas("c:\\libs\\exfind.dll", kExampleLibKindExamples));
}

TEST_F(ExampleFinder, CloseUnloadsALibraryThatStartedTheManager) {
    gStartManagerOnAttach = true;
    MgErr err = -1;
    QXOpenLibRefs(kExamples, &err, kExampleLibKindExamples);
    ASSERT_EQ(err, kMgErrNone);
    EXPECT_EQ(MGInitCount(), 1);
    Bool8 flag = 0;
    QXCloseLibRefs(kExamples, &err, &flag, kExampleLibKindExamples);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(NoteCount("detach"), 1);
    EXPECT_EQ(ExampleLibsCount(), 0);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    // Gone: a second close finds nothing.
    flag = 1;
    QXCloseLibRefs(kExamples, &err, &flag, kExampleLibKindExamples);
    EXPECT_EQ(flag, 0);
}

TEST_F(ExampleFinder, RefusedAndFailedOpensLeaveNothing) {
    struct Case {
        const char* name;
        int32 kind;
        MgErr expected;
    } cases[] = {
        {nullptr, kExampleLibKindExamples, kMgErrArg},
        {kExamples, 2, kMgErrArg},
        {kExamples, -1, kMgErrArg},
        {"C:\\libs\\nosuch.dll", kExampleLibKindExamples, kMgErrNotFound},
        {kDevices, kExampleLibKindExamples, kMgErrNoMatch}, // no "LaunchExample"
    };
    for (const Case& c : cases) {
        qxtest::ReportCapture reports; // the loader's own reports
        MgErr err = -1;
        QXOpenLibRefs(c.name, &err, c.kind);
        EXPECT_EQ(err, c.expected) << (c.name ? c.name : "(null)") << " kind " << c.kind;
        EXPECT_EQ(ExampleLibsCount(), 0);
        EXPECT_EQ(ExtCodeLoadedCount(), 0); // a library without its entry points is unloaded again
    }
    // Without an error out nothing happens at all.
    QXOpenLibRefs(kExamples, nullptr, kExampleLibKindExamples);
    EXPECT_EQ(ExampleLibsCount(), 0);
    EXPECT_EQ(NoteCount("attach"), 1); // only the devices-only library was attached, and let go

    // A failed open is tried again: the library appears, the open succeeds.
    CopyFixture(QX_FAKE_EXAMPLELIB, mRoot.Host("C/libs/late.dll"));
    MgErr err = -1;
    QXOpenLibRefs("C:\\libs\\late.dll", &err, kExampleLibKindExamples);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(ExampleLibsCount(), 1);

    Bool8 flag = 3;
    err = -1;
    QXCloseLibRefs(nullptr, &err, &flag, kExampleLibKindExamples);
    EXPECT_EQ(err, kMgErrArg);
    EXPECT_EQ(flag, 3);
    QXCloseLibRefs(nullptr, nullptr, nullptr, 0); // no outs: nothing
}

TEST_F(ExampleFinder, InstalledDevicesCallsTheDeviceLibrary) {
    MgErr err = kMgErrNone;
    QXOpenLibRefs(kDevices, &err, kExampleLibKindDevices);
    ASSERT_EQ(err, kMgErrNone);
    QXOpenLibRefs(kExamples, &err, kExampleLibKindExamples);
    ASSERT_EQ(err, kMgErrNone);

    int32 a = 0, b = 0;
    err = kMgErrNone;
    QXGetInstalledDevices(kDevices, &a, &b, &err);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 0x44657673);
    EXPECT_EQ(NoteCount("devices"), 1);

    // The library's own error comes back through the error pointer.
    err = kMgErrNone;
    QXGetInstalledDevices(kDevices, nullptr, &b, &err);
    EXPECT_EQ(err, 5);

    struct Case {
        const char* name;
        bool withArgs;
        MgErr in;
        MgErr out;
    } cases[] = {
        {nullptr, false, kMgErrNone, kMgErrArg}, // name, a and b all null
        {kDevices, true, 9, 9},                  // an error already there: nothing
        {"C:\\libs\\other.dll", true, 0, 2},     // no such entry
        {kExamples, true, 0, 2},                 // only a kind-0 entry of that name
        {nullptr, true, 0, 2},
    };
    for (const Case& c : cases) {
        MgErr e = c.in;
        QXGetInstalledDevices(c.name, c.withArgs ? &a : nullptr, c.withArgs ? &b : nullptr, &e);
        EXPECT_EQ(e, c.out) << (c.name ? c.name : "(null)");
    }
    QXGetInstalledDevices(kDevices, &a, &b, nullptr); // no error pointer: nothing
    EXPECT_EQ(NoteCount("devices"), 2);
}

int gPassRuns = 0;
int32 gLoadedDuringPass = -1;
void PassProbe(int32, int32, int32, int32) {
    gPassRuns++;
    gLoadedDuringPass = ExtCodeLoadedCount();
}

TEST_F(ExampleFinder, CloseAllUnloadsEachLibraryWithANestedPass) {
    MgErr err = kMgErrNone;
    QXOpenLibRefs(kExamples, &err, kExampleLibKindExamples);
    QXOpenLibRefs(kDevices, &err, kExampleLibKindDevices);
    ASSERT_EQ(err, kMgErrNone);
    ASSERT_EQ(ExampleLibsCount(), 2);
    const int32 depth = WGetLoopDepth();

    gPassRuns = 0;
    gLoadedDuringPass = -1;
    ASSERT_EQ(WPostProcEvent(PassProbe, 0, 0, 1, 2, 3, 4), kMgErrNone);
    ExampleLibsCloseAll();
    // The event queued before ran in the pass after the first unload.
    EXPECT_EQ(gPassRuns, 1);
    EXPECT_EQ(gLoadedDuringPass, 1);
    EXPECT_EQ(NoteCount("detach"), 2);
    EXPECT_EQ(ExampleLibsCount(), 0);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    EXPECT_EQ(WGetLoopDepth(), depth);

    // The registry is made again on the next use.
    QXOpenLibRefs(kExamples, &err, kExampleLibKindExamples);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(ExampleLibsCount(), 1);
    ExampleLibsCloseAll();
    ExampleLibsCloseAll(); // nothing left: nothing to do
}

} // namespace
