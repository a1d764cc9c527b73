// The set-up shared by the TCP VI Server's and its client's tests: the VI
// Server over the engine's NC layer and the in-process host side, a fake
// execution system, every VI open to every peer, and the server's requests
// posted to the engine's event queue, run by the test's pump (tspost_util.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "mgsource/config.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vref.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/qxsource/server/tspost_util.h"

namespace qxtest {

class TSNetFixture : public ProxiedNamesFixture {
protected:
    // Call from SetUp, inside ASSERT_NO_FATAL_FAILURE. The test's thread is
    // the main loop's: outside any loop pass, at its root level.
    void SetUpVIServer() {
        ProxiedNamesFixture::SetUp();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        VIObjInit();
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        mExec = std::make_unique<FakeExec>();
        VIServerSetSettings({true, true, true, false});
        CPStrHandle list = QxNewAccessList({"+*"});
        ASSERT_EQ(VIServerSpecifyViAccess(list), 0);
        AZDisposeHandle(reinterpret_cast<UHandle>(list));
        TSSetParams(TSParams{});
        TSSetTypeOps(nullptr);
    }
    // Call from TearDown once the server is uninitialised.
    void TearDownVIServer() {
        tspost::RunPosted();
        TSSetTypeOps(nullptr);
        TSSetParams(TSParams{});
        int bound = 0;
        for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
            DisposeVIRefList(vi);
        mExec->RunPosted();
        VIServerSetMemberOps(nullptr);
        mSeams.reset();
        mExec.reset();
        VIServerInit(false);
        VIObjUninit();
        RunLinkerNameSweep();
        LinkerNamesUninit();
        ProxiedNamesFixture::TearDown();
    }

    // A test's entries over the execution stand-in's table: Table() to
    // change them, then Install(); they stay until the tear-down has
    // disposed of every reference.
    VIServerSeamsScope& Seams() {
        if (!mSeams) mSeams.emplace();
        return *mSeams;
    }

    std::unique_ptr<FakeExec> mExec;
    std::optional<VIServerSeamsScope> mSeams;
};

} // namespace qxtest
