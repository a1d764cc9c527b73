// The fixture of the server tests that use the network: the engine's NC
// layer over the RT proxy and the in-process host side, whose host look-ups
// answer from a test name table; the access name cache starts empty.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/main/eventq.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "qxsource/conn/accessnames.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/target_root.h"

namespace qxtest {

class ProxiedNamesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mHandler = std::make_shared<hostproxy::HostHandler>();
        mNames = std::make_shared<hostproxy::TestNameTable>();
        mHandler->SetTestNames(mNames);
        hostproxy::Options opts = mProxyOptions;
        opts.connectTimeoutMs = 300;
        opts.handler = mHandler;
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(nullptr));
        QxAccessNamesFlush();
    }
    void TearDown() override {
        QxAccessNamesFlush();
        QxAccessNamesSetParams(QxNameParams{});
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        ProxyShutdown();
        mServer.Stop();
    }

    // The in-process host side's options, as a test sets them before SetUp
    // (the connect time-out and the handler are the fixture's own).
    hostproxy::Options mProxyOptions;
    TempTargetRoot mRoot;
    TestWindow mWindow;
    hostproxy::Server mServer;
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    std::shared_ptr<hostproxy::TestNameTable> mNames;
};

} // namespace qxtest
