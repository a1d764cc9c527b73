// The set-up shared by the TCP VI Server's and its client's tests: the VI
// Server over the engine's NC layer and the in-process host side, the
// execution system (with the execution fixture's VIs, whose calls run a hook
// of the test), every VI open to every peer, and the server's requests posted
// to the engine's event queue, run by the test's pump (tspost_util.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mgsource/settings/config.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/qxsource/server/tscall_fixture.h"
#include "tests/qxsource/server/tspost_util.h"
#include "tests/support/member_seams.h"
#include "tests/support/seam_scope.h"

namespace qxtest {

// The test's member types in place of the object-class table's, until the
// fixture's tear-down.
inline SeamOverride<TSTypeSeams> gTestTypes{gTSTypeSeams};

class TSNetFixture : public ProxiedNamesFixture {
protected:
    // Call from SetUp, inside ASSERT_NO_FATAL_FAILURE. The test's thread is
    // the main loop's: outside any loop pass, at its root level.
    void SetUpVIServer() {
        ProxiedNamesFixture::SetUp();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(LinkerNamesInit(), kMgErrNone);
        VIObjInit();
        ExecSetParams(ExecTestParams());
        ASSERT_EQ(InitExec(), kMgErrNone);
        mExecStarted = true;
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        VIServerSetSettings({true, true, true, false});
        CPStrHandle list = QxNewAccessList({"+*"});
        ASSERT_EQ(VIServerSpecifyViAccess(list), 0);
        AZDisposeHandle(reinterpret_cast<UHandle>(list));
        TSSetParams(TSParams{});
    }
    // Call from TearDown once the server is uninitialised.
    void TearDownVIServer() {
        TSAdder::open = true; // a call still in the adder's hook leaves it
        tspost::RunPosted();
        gTestTypes.Restore();
        TSSetParams(TSParams{});
        int bound = 0;
        for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
            DisposeVIRefList(vi);
        RunPostedWork();
        qxtest::RestoreMembers();
        VIServerInit(false);
        if (mExecStarted) FinishExec();
        mExecStarted = false;
        for (auto& t : mVIs)
            ExecDisposeDataSpace(t->ds);
        mVIs.clear();
        VIObjUninit();
        RunLinkerNameSweep();
        LinkerNamesUninit();
        ProxiedNamesFixture::TearDown();
    }

    // Runs the main loop's share (the posted requests, then background
    // execution) until pred holds or ms have passed: whether it held.
    template <typename Pred> bool Pump(Pred pred, int ms) {
        return nc::PumpUntil(
            [&] {
                tspost::RunPosted();
                ExecWBackground();
                return pred();
            },
            ms);
    }

    // A VI of the execution fixture, not reentrant, whose runs call hook
    // with their parameter table.
    TestVI* MakeHookedVI(const char* name, ParamHook hook) {
        TestVI* t = MakeExecTestVI(name, {.entry = Code(QX4_Hooked)}, &mVIs);
        if (t) t->data()->hook = reinterpret_cast<ClumpHook>(hook);
        return t;
    }

    std::vector<std::unique_ptr<TestVI>> mVIs;
    bool mExecStarted = false;
};

} // namespace qxtest
