// The VI Server's function table for external code, driven by a fake
// library from its own thread against the adder fixture VI and the real
// execution system; and the hand-over of requests when the main loop is
// stopping.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "mgsource/extcode/extcode.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/cintfuncs.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/cintfuncs.h"
#include "qxsource/vi/appquit.h"
#include "tests/qxsource/exec/vicall_fixture.h"

namespace qxtest {
namespace {

using StartFn = void (*)(const char*, int32, int32);
using DoneFn = int32 (*)();
using ResultFn = int32 (*)(int32);

class CIntTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        ASSERT_EQ(AppMembersInit(), kMgErrNone);
        ASSERT_NE(MakeAdder(), nullptr);
        VIServerSetSettings({true, false, true, false});
        CPStrHandle all = QxNewAccessList({"+*"});
        ASSERT_NE(all, nullptr);
        ASSERT_EQ(VIServerSpecifyViAccess(all), kMgErrNone);
        AZDisposeHandle(reinterpret_cast<UHandle>(all));
    }
    void TearDown() override {
        AppMembersUninit();
        CallTest::TearDown();
    }
};

class CIntLibTest : public CIntTest {
protected:
    void SetUp() override {
        CIntTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadFakeLibrary(*mRoot, QX_FAKE_CINTLIB, "cintlib.dll", &mLib));
        Bind("CIntLib_Start", &mStart);
        Bind("CIntLib_Done", &mDone);
        Bind("CIntLib_Result", &mResult);
    }
    void TearDown() override {
        if (mLib) UnloadExternalLib(mLib);
        ExtCodeExit();
        CIntTest::TearDown();
    }
    template <class F> void Bind(const char* name, F* out) { BindFakeFunc(mLib, name, out); }

    pl::HMODULE mLib = nullptr;
    StartFn mStart = nullptr;
    DoneFn mDone = nullptr;
    ResultFn mResult = nullptr;
};

TEST_F(CIntLibTest, LibraryThreadOpensReservesCallsAndCloses) {
    mStart("C:\\lib\\adder", 20, 22);
    ASSERT_TRUE(Pump([&] { return mDone() == 1; }, 60000));
    EXPECT_EQ(mResult(0), kThisAppRefnum);
    EXPECT_EQ(mResult(1), kMgErrNone);
    EXPECT_EQ(mResult(2), kMgErrNone);
    EXPECT_EQ(mResult(3), kMgErrNone);
    EXPECT_EQ(mResult(4), 42);
    EXPECT_EQ(mResult(5), 1032); // VI properties are not allowed for outside callers here
    EXPECT_EQ(mResult(6), 0);    // error texts are empty on this target
    EXPECT_EQ(mResult(7), kMgErrArg);
    EXPECT_EQ(mResult(8), kMgErrNone);
    EXPECT_EQ(mResult(9), kMgErrNone);
    EXPECT_EQ(mResult(10), 0);
    EXPECT_FALSE(VIServerBusy());
}

TEST_F(CIntTest, CallWithoutReservationOrOnAClosedReference) {
    void* const* t = GetCIntVIServerFuncs();
    using OpenVIFn = MgErr (*)(int32, const char*, const char*, uInt32, int32*, uInt32, void**, void**, char*);
    using CallFn = MgErr (*)(int32, char*);
    using CloseFn = MgErr (*)(int32*);
    int32 vi = 0;
    ASSERT_EQ(reinterpret_cast<OpenVIFn>(t[kCIntOpenVIRef])(kThisAppRefnum, "C:\\lib\\adder", nullptr, 0, &vi, 0,
                                                            nullptr, nullptr, nullptr),
              kMgErrNone);
    EXPECT_EQ(reinterpret_cast<CallFn>(t[kCIntCallVI])(vi, nullptr), 1027);
    const int32 old = vi;
    ASSERT_EQ(reinterpret_cast<CloseFn>(t[kCIntCloseVIRef])(&vi), kMgErrNone);
    EXPECT_EQ(vi, 0);
    EXPECT_EQ(reinterpret_cast<CallFn>(t[kCIntCallVI])(old, nullptr), 1026);
    EXPECT_EQ(reinterpret_cast<CloseFn>(t[kCIntCloseVIRef])(&vi), kMgErrArg);
}

// Opening with entries and reserving answer the entries 28 bytes into the
// proxy caller's table: the signature at 20, the given flags at 12.
TEST_F(CIntTest, EntriesLieAfterTheTablesHeader) {
    void* const* t = GetCIntVIServerFuncs();
    using OpenVIFn = MgErr (*)(int32, const char*, const char*, uInt32, int32*, uInt32, void**, void**, char*);
    using ReserveFn = MgErr (*)(int32, uInt32, void**, void**, char*);
    using CloseFn = MgErr (*)(int32*);
    auto header = [](void* entries, uInt32 flags) {
        const uChar* table = static_cast<const uChar*>(entries) - 28;
        uInt32 word = 0;
        std::memcpy(&word, table + 12, 4);
        EXPECT_EQ(word, flags);
        EXPECT_EQ(std::memcmp(table + 20, "PTAB", 4), 0);
    };
    int32 vi = 0;
    void* entries = nullptr;
    void* pane = nullptr;
    ASSERT_EQ(reinterpret_cast<OpenVIFn>(t[kCIntOpenVIRef])(kThisAppRefnum, "C:\\lib\\adder", nullptr, 0, &vi, 0x1234,
                                                            &entries, &pane, nullptr),
              kMgErrNone);
    ASSERT_NE(entries, nullptr);
    EXPECT_NE(pane, nullptr);
    header(entries, 0x1234);
    void* again = nullptr;
    ASSERT_EQ(reinterpret_cast<ReserveFn>(t[kCIntReserve])(vi, 0x56, &again, &pane, nullptr), kMgErrNone);
    EXPECT_EQ(again, entries);
    header(again, 0x56);
    ASSERT_EQ(reinterpret_cast<CloseFn>(t[kCIntCloseVIRef])(&vi), kMgErrNone);
}

TEST_F(CIntTest, RequestsAfterAQuitBeganAreRefused) {
    AppNoteQuitInProgress(true);
    VIServerRequest req;
    int32 vi = 12345;
    req.kind = kVISReqCloseVIRef;
    req.viRefnum = &vi;
    EXPECT_EQ(RunVIServerRequest(&req), kVIServerRequestQuitting);
    AppNoteQuitInProgress(false);
}

TEST_F(CIntTest, AWaitingForeignThreadIsReleasedByAQuit) {
    // The main thread does not serve the queue: the request stays posted
    // until the quit lets the caller take it back.
    MgErr result = -1;
    std::thread caller([&] {
        int32 vi = 12345;
        VIServerRequest req;
        req.kind = kVISReqCloseVIRef;
        req.viRefnum = &vi;
        result = RunVIServerRequest(&req);
        ReleaseThreadEC();
    });
    // Wait until the request is posted (the queue then holds it), without
    // serving the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (VIServerRequestsPosted() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(VIServerRequestsPosted(), 1);
    AppNoteQuitInProgress(true);
    caller.join();
    EXPECT_EQ(result, kVIServerRequestQuitting);
    AppNoteQuitInProgress(false);
    // The abandoned request, served now, touches nothing of the caller's.
    Pump([] { return false; }, 0);
}

} // namespace
} // namespace qxtest
