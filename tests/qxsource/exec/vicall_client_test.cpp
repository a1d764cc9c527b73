// Clients: the main thread waiting in a nested loop for a start-up that runs
// only at the root level, default values of parameters, the version check
// and the user-interface thread client.

#include <atomic>
#include <thread>

#include "qxapi/window.h"
#include "qxsource/conn/vrefseams.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// Exercises clients from the fixture's main thread, and the cleanup procedures attached to a VI.
// Client start-up completes through the main loop, so the tests start a client, pump until it is
// ready and only then use or uninitialise it. The nested-loop test passes its results through
// Nested, because posted procedures receive nothing but four integers.
struct Nested {
    int32 depth = 0;
    MgErr result = -1;
    QXClient* client = nullptr;
};
// Points at a local of the test only while its WMainLoop runs; Inner dereferences it unchecked, so
// it must run before that loop returns.
Nested* gNested = nullptr;

// The result stays -1 if InitQXClient fails, which keeps that failure distinct from a refused
// wait.
void Inner(int32, int32, int32, int32) {
    gNested->depth = WGetLoopDepth();
    // Type 3 starts up at the root level only: never while this loop runs.
    if (InitQXClient(&gNested->client, 3, nullptr) == kMgErrNone) gNested->result = WaitQXClientReady(gNested->client);
}

void Outer(int32, int32, int32, int32) {
    // Posted before the inner loop is entered, so that loop dispatches Inner at depth 2: the
    // test's own loop is 1, this one 2.
    WPostProcEvent(&Inner, 0, kWKeyLast, 0, 0, 0, 0);
    WMainLoop(0, 0);
}

using ClientTest = CallTest;

TEST_F(ClientTest, MainThreadWaitingInANestedLoopIsRefusedNotDeadlocked) {
    ASSERT_TRUE(IsUIThread());
    Nested n;
    gNested = &n;
    ReportCapture reports;
    ASSERT_EQ(WPostProcEvent(&Outer, 0, kWKeyLast, 0, 0, 0, 0), kMgErrNone);
    WMainLoop(0, 0);
    gNested = nullptr;
    EXPECT_EQ(n.depth, 2);
    EXPECT_EQ(n.result, kQXClientErrArg);
    EXPECT_EQ(reports.Count("Welcome to Deadlock. Population - you."), 1);
    for (auto& r : reports.Reports())
        EXPECT_LT(r.severity, 3) << r.message;
    // At the root level the start-up runs and the client becomes ready.
    ASSERT_TRUE(Pump([&] { return WaitQXClientReady(n.client) == kMgErrNone; }, 20000));
    EXPECT_EQ(UninitQXClient(n.client), kMgErrNone);
}

TEST_F(ClientTest, DefaultValueOfAParameterComesFromTheVI) {
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    // Writes straight into the adder's data space; these are the values the copies below must
    // deliver.
    auto* values = reinterpret_cast<int32*>(reinterpret_cast<uInt8*>(adder->ds) + kTValues);
    values[0] = 77;
    values[1] = 88;
    const char* names[] = {"adder", "C:\\lib"};
    // A count followed by a pointer to the names; the type is local, so the compiler cannot check
    // this layout against what InitQXClient reads.
    struct {
        int32 n;
        const char* const* names;
    } list{2, names};
    QXClient* client = nullptr;
    ASSERT_EQ(InitQXClient(&client, kQXClientDLL, &list), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return QXClientEntry(client, 0) != nullptr; }, 20000));
    DLLDataSpaceInfo info{};
    int32 slot = -1;
    ASSERT_EQ(ReserveEPDS(0, client, &info, &slot), kMgErrNone);
    EXPECT_EQ(info.connPane, adder->vi->connPane);
    // The 1, 2 and 3 stored next are markers: after the copies the first two read 77 and 88, while
    // the third keeps its 3.
    auto* params = static_cast<ParamEntry*>(info.params);
    *static_cast<int32*>(params[0].data) = 1;
    *static_cast<int32*>(params[1].data) = 2;
    *static_cast<int32*>(params[2].data) = 3;
    EXPECT_EQ(CopyDefForQXDLL(&info, 0), kMgErrNone);
    EXPECT_EQ(CopyDefForQXDLL(&info, 1), kMgErrNone);
    EXPECT_EQ(CopyDefForQXDLL(&info, 2), kMgErrNone); // no front-panel object: unchanged
    EXPECT_EQ(*static_cast<int32*>(params[0].data), 77);
    EXPECT_EQ(*static_cast<int32*>(params[1].data), 88);
    EXPECT_EQ(*static_cast<int32*>(params[2].data), 3);
    // The adder has parameters 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(CopyDefForQXDLL(&info, 3), kQXClientErrArg);
    EXPECT_EQ(CopyDefForQXDLL(nullptr, 0), kQXClientErrArg);
    EXPECT_EQ(ReleaseEPDS(0, client, &info, slot), kMgErrNone);
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
}

TEST_F(ClientTest, VersionCheck) {
    // Starts non-zero so that the 0 expected below proves the call wrote it.
    uInt32 current = 5;
    EXPECT_EQ(_CompatibleWithQuorvexVersion(0x07006061, &current), 1);
    EXPECT_EQ(current, 0u);
    // One below the accepted 0x07006061, and with no place for the current version.
    EXPECT_EQ(_CompatibleWithQuorvexVersion(0x07006060, nullptr), 0);
}

TEST_F(ClientTest, UserInterfaceThreadClientBecomesReady) {
    QXClient* client = nullptr;
    ASSERT_EQ(InitUIThreadClient(&client, nullptr), kMgErrNone);
    // The null test comes first, so the wait is never called without a client.
    ASSERT_TRUE(Pump([&] { return client != nullptr && WaitQXClientReady(client) == kMgErrNone; }, 20000));
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
}

struct Seen {
    VIRec* vi = nullptr;
    int32 kind = 0;
    int32 calls = 0;
};
// One function serves all three registrations; only the data pointer tells them apart.
void NoteCleanup(VIRec* vi, int32 kind, void* data) {
    auto* s = static_cast<Seen*>(data);
    s->vi = vi;
    s->kind = kind;
    ++s->calls;
}

TEST_F(ClientTest, VIServerCleanupProceduresGoThroughTheExecutionTable) {
    TestVI* t = MakeAdder();
    ASSERT_NE(t, nullptr);
    Seen ended, aborted, removed;
    ASSERT_EQ(VIRefExecAddCleanup(t->vi, kVIServerCleanupRunEnded, &NoteCleanup, &ended), kMgErrNone);
    ASSERT_EQ(VIRefExecAddCleanup(t->vi, kVIServerCleanupRunAborted, &NoteCleanup, &aborted), kMgErrNone);
    ASSERT_EQ(VIRefExecAddCleanup(t->vi, kVIServerCleanupRunEnded, &NoteCleanup, &removed), kMgErrNone);
    // Differs from the first registration only in its data pointer, so removal must match on that
    // too; a second removal finds nothing.
    EXPECT_TRUE(VIRefExecRemoveCleanup(t->vi, kVIServerCleanupRunEnded, &NoteCleanup, &removed));
    EXPECT_FALSE(VIRefExecRemoveCleanup(t->vi, kVIServerCleanupRunEnded, &NoteCleanup, &removed));
    EXPECT_EQ(VIRefExecAddCleanup(t->vi, 7, &NoteCleanup, &removed), kMgErrArg);
    VIRefExecRunCleanups(t->vi, t->dsh);
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.vi, t->vi);
    EXPECT_EQ(ended.kind, kVIServerCleanupRunEnded);
    EXPECT_EQ(aborted.calls, 0); // only an abort runs those
    EXPECT_EQ(removed.calls, 0);
    // Succeeds because the run left this registration in place; it must go before the local it
    // points to does.
    EXPECT_TRUE(VIRefExecRemoveCleanup(t->vi, kVIServerCleanupRunAborted, &NoteCleanup, &aborted));
    VIRefExecRunCleanups(t->vi, t->dsh);
    // Still 1 after a second run: running a registration also uses it up.
    EXPECT_EQ(ended.calls, 1);
}

} // namespace
} // namespace qxtest
