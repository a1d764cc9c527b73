// Tests of the posted close of a VI (and of the disposal posted when an
// opened VI's run ends) that is disposed before the posted work runs, while
// another VI record takes its place in memory. The memory checker of
// this program holds no freed block back (below), so that a record freed is
// handed out again as the next one, as the engine's heap does.

#include <string>

#include "qxapi/events.h"
#include "qxsource/vi/viopenseams.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/seam_scope.h"

#if defined(__SANITIZE_ADDRESS__)
// These replace the defaults of every test program
// (tests/support/asan_defaults.cpp): no quarantine, neither the process's
// nor the thread's, so that the address of a disposed VI comes back with
// the next VI record.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif

namespace {

using namespace qxtest;

int32 ProtectionsOf(VIRec* vi) {
    return __atomic_load_n(&vi->purgeProtect, __ATOMIC_SEQ_CST);
}

class PostedCloseTest : public LoaderFixture {
protected:
    // Makes VIs (proxy callees, as the VI Server makes them on any thread)
    // until one is made at the address at; null when none is. The first is
    // made at once, as the next record after the disposal.
    static VIRec* MakeAt(const void* at) {
        static const uChar kName[] = "\x06"
                                     "Callee";
        for (int i = 0; i < 16; ++i) {
            VIRec* vi = NewVICore(kVITypeProxyCallee, kName, 0, false);
            if (vi && static_cast<const void*>(vi) == at) return vi;
        }
        return nullptr;
    }
    // Serves the main loop's queue the way the application's loop serves
    // procedure events; the number served.
    static int32 ServeProcEvents() {
        int32 served = 0;
        WEventRec ev{};
        for (int32 i = 0; i < 100 && WEventQueueGet(&ev); ++i) {
            if (ev.kind != kWEvProc || !ev.data[0]) continue;
            reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3],
                                                                         ev.data[4]);
            ++served;
        }
        return served;
    }
};

// A close owed to a VI that was disposed meanwhile (as a forced replacement
// or the shutdown's clean-up does) belongs to that VI alone: the VI made
// afterwards at the same address keeps its holder's protection and stays in
// memory, whether the close waited in the module's queue or on the main
// loop's.
TEST_F(PostedCloseTest, AClosePostedForADisposedVILeavesTheVIAtItsAddressAlone) {
    PutVI(SmallVI("first.vi"));
    for (const bool eventLoop : {false, true}) {
        SCOPED_TRACE(eventLoop ? "main loop" : "module queue");
        if (eventLoop) {
            ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        }
        VIRec* first = Open("first.vi");
        ASSERT_NE(first, nullptr);
        const void* at = first;
        PostCloseVI(first);
        EXPECT_EQ(ProtectionsOf(first), 1);
        DisposeVI(first, true);
        ASSERT_FALSE(IsVIInMemory(at));

        VIRec* second = MakeAt(at);
        ASSERT_NE(second, nullptr) << "no VI record was made at the disposed VI's address";
        SetPurgeability(second, false); // its holder
        const int32 held = ProtectionsOf(second);

        if (eventLoop) {
            EXPECT_EQ(ServeProcEvents(), 1);
            WEventQueueInit(0);
        } else {
            EXPECT_EQ(VIRunPostedProcs(), 1);
        }
        ASSERT_TRUE(IsVIInMemory(second));
        EXPECT_EQ(ProtectionsOf(second), held);
        EXPECT_EQ(second->execFlags & kExecFlagPendingDisposal, 0u);

        // A close of its own still closes it.
        SetPurgeability(second, true);
        PostCloseVI(second);
        EXPECT_EQ(VIRunPostedProcs(), 1);
        EXPECT_FALSE(IsVIInMemory(second));
        CleanUpTestSet(0);
    }
}

// The cleanup OpenInstrument registers for a close when the run is done.
VIPostedProc gCleanup = nullptr;

// The same for the disposal posted when the run of a VI opened to close
// when done ends: the VI made at the disposed one's address is neither
// disposed nor left marked for a later disposal.
TEST_F(PostedCloseTest, ADisposalPostedWhenARunEndsLeavesTheVIAtItsAddressAlone) {
    PutVI(SmallVI("first.vi"));
    gCleanup = nullptr;
    static constexpr VIOpenExecSeams kExec{[](VIRec*, uInt32) -> MgErr { return kMgErrNone; },
                                           [](VIRec*, VIPostedProc proc, int32) -> MgErr {
                                               gCleanup = proc;
                                               return kMgErrNone;
                                           }};
    qxtest::SeamScope exec(gVIOpenExecSeams, &kExec);
    Path path = TextPath(Os("first.vi"));
    VIRec* first = nullptr;
    ASSERT_EQ(OpenInstrument(&path, &first, kOpenRun | kOpenCloseWhenDone | kOpenNoBusy), kMgErrNone);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(gCleanup, nullptr);
    gCleanup(first); // the run ends
    const void* at = first;
    DisposeVI(first, true);

    VIRec* second = MakeAt(at);
    ASSERT_NE(second, nullptr) << "no VI record was made at the disposed VI's address";
    SetPurgeability(second, false); // its holder
    EXPECT_EQ(VIRunPostedProcs(), 1);
    ASSERT_TRUE(IsVIInMemory(second));
    EXPECT_EQ(ProtectionsOf(second), 1);
    EXPECT_EQ(second->execFlags & kExecFlagPendingDisposal, 0u);
    SetPurgeability(second, true);
}

} // namespace
