// A library built from VIs, loaded through the engine's loader, calls the
// exported adder from its own threads.

#include <filesystem>

#include "mgsource/extcode/extcode.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/qxsource/exec/vicall_fixture.h"

namespace qxtest {
namespace {

using StartFn = void (*)(QXClient*, int32, int32, int32, int32);
using DoneFn = int32 (*)();
using JoinFn = int32 (*)();
using AddOnceFn = int32 (*)(QXClient*, int32, int32, int32);

// Loads the library, binds its exports and starts a client for the adder, so that each test begins
// with entry 0 ready to call.
class LibTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        // A failed ASSERT inside the helper only leaves the helper; the wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(LoadFakeLibrary(*mRoot, QX_FAKE_QXCLIENTLIB, "qxclientlib.dll", &mLib));
        Bind("QXClientLib_StartAdders", &mStart);
        Bind("QXClientLib_Done", &mDone);
        Bind("QXClientLib_Join", &mJoin);
        Bind("QXClientLib_AddOnce", &mAddOnce);
        ASSERT_NE(MakeAdder(), nullptr);
        // The folder comes last and counts in the list, so n is 2 although index 0 is the only VI.
        const char* names[] = {"adder", "C:\\lib"};
        mNames[0] = names[0];
        mNames[1] = names[1];
        mList = {2, mNames};
        ASSERT_EQ(InitQXClient(&mClient, kQXClientDLL, &mList), kMgErrNone);
        // The entry stays null until the start-up has been served, which happens on this thread
        // while it pumps.
        ASSERT_TRUE(Pump([&] { return QXClientEntry(mClient, 0) != nullptr; }, 20000));
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that failed part-way, hence the null checks. The client
        // goes before the library, and the library before ExtCodeExit.
        if (mClient) UninitQXClient(mClient);
        if (mLib) UnloadExternalLib(mLib);
        ExtCodeExit();
        CallTest::TearDown();
    }
    template <class F> void Bind(const char* name, F* out) { BindFakeFunc(mLib, name, out); }

    pl::HMODULE mLib = nullptr;
    StartFn mStart = nullptr;
    DoneFn mDone = nullptr;
    JoinFn mJoin = nullptr;
    AddOnceFn mAddOnce = nullptr;
    QXClient* mClient = nullptr;
    const char* mNames[2] = {};
    // A member, like mNames, so the pointers given to InitQXClient stay valid while the start-up
    // runs in Pump.
    struct {
        int32 n;
        const char* const* names;
    } mList{};
};

struct LibCase {
    const char* name;
    int32 threads;
    int32 calls;
    int32 release;
};
const LibCase kLib[] = {
    {"oneThread", 1, 10, 1},
    {"eightThreads", 8, 10, 1},
    {"withoutRelease", 8, 5, 0},
};
class LibCallTest : public LibTest, public ::testing::WithParamInterface<LibCase> {};

TEST_P(LibCallTest, LibraryThreadsCallTheAdder) {
    const LibCase& c = GetParam();
    mStart(mClient, 0, c.threads, c.calls, c.release);
    // Joining first would block the thread that serves posted procedures, so it pumps until every
    // library thread has reported done.
    ASSERT_TRUE(Pump([&] { return mDone() == c.threads; }, 60000));
    EXPECT_EQ(mJoin(), 0);
    EXPECT_LE(VIEntryCount(QXClientEntry(mClient, 0)), 40);
    // Holds for the case with release 0 too: no clone may stay reserved once the threads have
    // ended.
    EXPECT_EQ(VIEntryInUse(QXClientEntry(mClient, 0)), 0);
}
INSTANTIATE_TEST_SUITE_P(Threads, LibCallTest, ::testing::ValuesIn(kLib),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibTest, IndexOutsideTheListIsRefused) {
    // A call that went through would return 1 + 2 = 3, so 0 shows the refusal. Index 1 is the
    // folder's place in the list, and the last call has a valid index but no client.
    EXPECT_EQ(mAddOnce(mClient, 1, 1, 2), 0);
    EXPECT_EQ(mAddOnce(mClient, -1, 1, 2), 0);
    EXPECT_EQ(mAddOnce(nullptr, 0, 1, 2), 0);
}

} // namespace
} // namespace qxtest
