// The handles a value holds, counted and summed by type; the memory
// reclaimer freeing the strings held by an idle VI's data space, leaving a
// running VI's alone, and recording the failure when nothing could be freed;
// the client hooks the application installs; the built-files flag.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "qxapi/memory.h"
#include "qxsource/app/appreclaim.h"
#include "qxsource/app/appreclaimseams.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appmemory.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/app/app_env.h"
#include "tests/support/seam_scope.h"

namespace {

using qxtest::AppEnv;

// Descriptors in the engine's own byte order.
std::vector<uChar> Bytes(std::initializer_list<int> b) {
    return std::vector<uChar>(b.begin(), b.end());
}
const std::vector<uChar> kString = Bytes({8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<uChar> kI32 = Bytes({4, 0, 0x03, 0});

std::vector<uChar> Cluster(std::initializer_list<std::vector<uChar>> elts) {
    std::vector<uChar> td = {0, 0, 0x50, 0, uChar(elts.size()), 0};
    for (const auto& e : elts)
        td.insert(td.end(), e.begin(), e.end());
    td[0] = uChar(td.size());
    return td;
}
std::vector<uChar> Array1(const std::vector<uChar>& elt) {
    std::vector<uChar> td = {0, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    td.insert(td.end(), elt.begin(), elt.end());
    td[0] = uChar(td.size());
    return td;
}
// 82 I32 words: the data-space header's 328 bytes.
const std::vector<uChar> kHeaderWords = Bytes({10, 0, 0x64, 0, 82, 0, 4, 0, 3, 0});

UHandle NewString(int32 len) {
    UHandle h = DSNewHClr(4 + len);
    if (h) TDPutI32(*h, len);
    return h;
}

class AppMemory : public AppEnv {};

TEST_F(AppMemory, DataHandlesSizeCountsEveryHandleAValueHolds) {
    UHandle s1 = NewString(10), s2 = NewString(30);
    ASSERT_TRUE(s1 && s2);
    const int32 s1Size = DSGetHandleSize(s1), s2Size = DSGetHandleSize(s2);
    // An array of the two strings.
    UHandle arr = DSNewHClr(4 + 2 * 4);
    ASSERT_NE(arr, nullptr);
    TDPutI32(*arr, 2);
    UHandle a1 = NewString(3), a2 = NewString(5);
    std::memcpy(*arr + 4, &a1, 4);
    std::memcpy(*arr + 8, &a2, 4);
    const int32 arrBytes = DSGetHandleSize(arr) + DSGetHandleSize(a1) + DSGetHandleSize(a2);
    Path p = FEmptyPath(nullptr);
    ASSERT_NE(p, nullptr);

    struct {
        int32 i;
        UHandle s;
    } cluster{7, s2};
    UHandle nullHandle = nullptr;
    const auto clusterTD = Cluster({kI32, kString});
    const auto arrayTD = Array1(kString);
    const std::vector<uChar> pathTD = Bytes({8, 0, 0x32, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    struct Case {
        const char* what;
        const std::vector<uChar>* td;
        const void* data;
        int32 count, bytes;
    } cases[] = {
        {"string", &kString, &s1, 1, s1Size},
        {"empty string handle", &kString, &nullHandle, 0, 0},
        {"number", &kI32, &cluster.i, 0, 0},
        {"cluster", &clusterTD, &cluster, 1, s2Size},
        {"array of strings", &arrayTD, &arr, 3, arrBytes},
        {"path", &pathTD, &p, 1, FPathHandleSize(p)},
    };
    for (const auto& c : cases) {
        int32 n = -1, bytes = -1;
        EXPECT_EQ(DataHandlesSize(c.data, 0, TDAt(c.td->data()), 0, &n, &bytes), kMgErrNone) << c.what;
        EXPECT_EQ(n, c.count) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
    }
    int32 n = 0, bytes = 0;
    EXPECT_EQ(DataHandlesSize(nullptr, 0, TDAt(kString.data()), 0, &n, &bytes), kMgErrArg);
    EXPECT_EQ(DataHandlesSize(&s1, 0, nullptr, 0, &n, &bytes), kMgErrArg);
    // A connector-pane type holds no data: reported, nothing counted.
    const auto fn = Bytes({8, 0, 0xF0, 0, 0, 0, 0, 0});
    EXPECT_EQ(DataHandlesSize(&s1, 4, TDAt(fn.data()), 0, &n, &bytes), kMgErrNone);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(Reported("what?")) << AllReports();
    for (UHandle h : {s1, s2, a1, a2, arr})
        DSDisposeHandle(h);
    FDestroyPath(&p);
}

TEST_F(AppMemory, ReclaimerFreesTheStringsOfIdleVIsAndRecordsAFailureWhenNothingIsFreed) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // A VI whose data space holds one string after the header.
    const auto mapTD = Cluster({kHeaderWords, kString});
    UHandle map = DSNewHClr(int32(mapTD.size()));
    ASSERT_NE(map, nullptr);
    std::memcpy(*map, mapTD.data(), mapTD.size());
    const uChar name[] = "\x04"
                         "Idle";
    VIRec* vi = NewVICore(kVITypeProxyCaller, name, 0, false);
    ASSERT_NE(vi, nullptr);
    ASSERT_EQ(vi->mainDS, nullptr);
    UHandle dsh = NewVIDataSpace(vi, map, 8, false);
    ASSERT_NE(dsh, nullptr);
    UHandle s = NewString(100);
    const int32 sSize = DSGetHandleSize(s);
    std::memcpy(*dsh + kQXDataSpaceHeaderSize, &s, 4);

    // Running: its data stays; nothing freed is a recorded failure.
    MemClearFailure();
    SetVIEState(vi, kVIStateRunning);
    EXPECT_EQ(ReclaimMemory(5000, 0), 0);
    MemFailureInfo info{};
    EXPECT_TRUE(MemGetFailure(&info));
    EXPECT_EQ(info.size, 5000);
    UHandle held = nullptr;
    std::memcpy(&held, *dsh + kQXDataSpaceHeaderSize, 4);
    EXPECT_EQ(held, s);
    // While a host connection owns the front panels, idle data stays too.
    SetVIEState(vi, kVIStateIdle);
    {
        static const AppReclaimSeams kOwned = {[] { return true; }};
        qxtest::SeamScope<AppReclaimSeams> owned(gAppReclaimSeams, &kOwned);
        EXPECT_EQ(ReclaimMemory(5000, 0), 0);
    }
    // Idle: the string goes.
    MemClearFailure();
    EXPECT_EQ(ReclaimMemory(5000, 0), sSize);
    EXPECT_FALSE(MemGetFailure(&info));
    std::memcpy(&held, *dsh + kQXDataSpaceHeaderSize, 4);
    EXPECT_EQ(held, nullptr);
    MemClearFailure();
    DisposeVI(vi, true);
    DSDisposeHandle(map);
}

// Clients of external code, once the application runs: the manager's exit
// code is theirs, and the last one going asks the application to quit.
TEST_F(AppMemory, LastClientGoingAsksTheRunningApplicationToQuit) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    QXClient* c = nullptr;
    ASSERT_EQ(InitQXClient(&c, 2, nullptr), kMgErrNone);
    ASSERT_NE(c, nullptr);
    WDispatchPendingEvents();
    EXPECT_EQ(WaitQXClientReady(c), kMgErrNone);
    EXPECT_EQ(UninitQXClient(c), kMgErrNone);
    for (int32 i = 0; i < 4 && !WQuitting(); ++i)
        WDispatchPendingEvents();
    EXPECT_TRUE(Reported("Posted Quit Message")) << AllReports();
    EXPECT_TRUE(WQuitting());
}

TEST_F(AppMemory, WithoutTheAppFilesSettingTheProgramIsNoBuiltApplication) {
    EXPECT_FALSE(AppBuiltFilesFlag());
}

} // namespace
