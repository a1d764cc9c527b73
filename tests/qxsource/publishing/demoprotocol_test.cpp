// The "demofeed" scheme through real publishing connections over the
// engine's socket: the demo server's address is never looked up nor
// connected to, ticks deliver the shared counter rising by 0.1, two
// connections share it, writes are dropped, a disconnect stops the ticks,
// and two reports at once lose no step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "qxapi/window.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/tessline_user.h"
#include "tests/support/tltp_fixture.h"

namespace {

constexpr int kWaitMs = 20000;

// A connection's user: the values and statuses it is told.
class User final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        double v = -1;
        value->GetDouble(&v);
        values.push_back(v);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult, IKQStr* text) override {
        statuses.push_back(std::to_string(state) + " " + CKQStr(text).Str());
        if (state == kKQTLStateError) ++errors;
        return kS_OK;
    }
    std::vector<double> values;
    std::vector<std::string> statuses;
    int errors = 0;
};

class DemoProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(tltptest::StartLayers());
        mOldTick = QXAsyncSocketSetDemoTick(0);
        KQTLSetDemoCounter(0.0);
    }
    void TearDown() override {
        QXAsyncSocketSetDemoTick(mOldTick);
        tltptest::StopLayers();
    }
    static ITessline* Open(User* user, uInt32 mode = kKQTLModeRead | kKQTLModeWrite) {
        ITessline* t = nullptr;
        EXPECT_EQ(KQTLCreateInstance(user, 1, &t, 0), kS_OK);
        CKQStr url("demofeed://demo.example/item");
        EXPECT_EQ(t->Open(&url, mode, 0), kS_OK);
        return t;
    }
    static void End(ITessline* t) {
        {
            CKQMutexLock hold(KQTLPublishingLock());
            EXPECT_EQ(t->Disconnect(), kS_OK);
        }
        t->Release();
    }
    template <class Pred> static bool PumpUntil(Pred pred) { return qxtest::nc::DispatchUntil(pred, kWaitMs); }
    int32 mOldTick = 2000;
};

TEST_F(DemoProtocolTest, TicksDeliverTheRisingCounterWithoutConnectingAnywhere) {
    const int32 connections = NCConnectionCount();
    const int32 sockets = QXAsyncSocketLiveCount();
    User user;
    ITessline* t = Open(&user);
    // The address was neither looked up nor connected to: no connection of
    // the NC layer, no error from the socket.
    EXPECT_EQ(NCConnectionCount(), connections);
    EXPECT_EQ(QXAsyncSocketLiveCount(), sockets + 1);
    EXPECT_EQ(user.errors, 0);
    ASSERT_TRUE(PumpUntil([&] { return user.values.size() >= 10; }));
    EXPECT_EQ(user.errors, 0);
    EXPECT_DOUBLE_EQ(user.values[0], 0.1);
    EXPECT_NEAR(user.values[9], 1.0, 1e-12);
    for (size_t i = 1; i < user.values.size(); ++i)
        EXPECT_NEAR(user.values[i] - user.values[i - 1], 0.1, 1e-12);

    // A write is accepted and dropped: the counter goes on from where it was.
    CZPFlex* v = new CZPFlex();
    v->SetDouble(1000.0);
    EXPECT_EQ(t->SetValue(v), kS_OK);
    EXPECT_EQ(t->Update(kKQTLModeWrite), kS_OK);
    v->Release();
    const size_t seen = user.values.size();
    ASSERT_TRUE(PumpUntil([&] { return user.values.size() > seen; }));
    for (size_t i = seen; i < user.values.size(); ++i)
        EXPECT_LT(user.values[i], 100.0);
    EXPECT_EQ(NCConnectionCount(), connections);

    // The disconnect closes the socket and no tick comes after it.
    End(t);
    EXPECT_EQ(QXAsyncSocketLiveCount(), sockets);
    const size_t final = user.values.size();
    for (int i = 0; i < 50; ++i) {
        OccurRunPendingHere();
        WDispatchPendingEvents();
    }
    EXPECT_EQ(user.values.size(), final);
    EXPECT_EQ(user.errors, 0);
}

TEST_F(DemoProtocolTest, TwoConnectionsShareTheCounterStepByStep) {
    User a, b;
    ITessline* ta = Open(&a, kKQTLModeRead);
    ITessline* tb = Open(&b, kKQTLModeRead);
    ASSERT_TRUE(PumpUntil([&] { return a.values.size() >= 5 && b.values.size() >= 5; }));
    End(ta);
    End(tb);
    // Every step went to exactly one of them.
    std::vector<double> all = a.values;
    all.insert(all.end(), b.values.begin(), b.values.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_NEAR(all[i], 0.1 * double(i + 1), 1e-9) << i;
    EXPECT_NEAR(KQTLDemoCounter(), 0.1 * double(all.size()), 1e-9);
}

TEST_F(DemoProtocolTest, ReportsAtOnceLoseNoStep) {
    void* made = nullptr;
    ASSERT_EQ(KQComCreateInstance(kKQClassDemoProtocol, kIIDKQAsyncSocketCallback, &made), kS_OK);
    auto* callback = static_cast<IKQAsyncSocketCallback*>(made);
    constexpr int kPerThread = 20000;
    auto run = [&] {
        for (int i = 0; i < kPerThread; ++i)
            callback->OnReceive(kS_OK);
    };
    std::thread one(run), two(run);
    one.join();
    two.join();
    // Steps of 0.1 sum with rounding; a lost step would be 0.1 short.
    EXPECT_NEAR(KQTLDemoCounter(), 0.1 * 2 * kPerThread, 0.01);
    EXPECT_EQ(callback->OnConnect(kS_OK), kS_OK);
    EXPECT_EQ(callback->OnDisconnect(kS_OK), kS_OK);
    callback->Release();
}

} // namespace
