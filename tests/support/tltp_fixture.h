// What the publishing client's tests over loopback sockets share: the
// layers' start and stop for a case (StartLayers, StopLayers; the "tcpip",
// demo and browser tests use them too), a user of a publishing connection
// that records what it is told, and the "tltp" client's fixture, which
// brings the layers up for each case and down again after it, on a free
// loopback address of the case's own (the server's port, 3015, is fixed).
//
//     class MyTest : public tltptest::ClientFixture {};
//     TEST_F(MyTest, Reads) {
//         tltptest::TLTPServer server(Host());
//         server.AnswerLogon(2);
//         Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead);
//         ASSERT_TRUE(Active(c));
//     }
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tltpclient.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "qxapi/window.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/free_address.h"
#include "tests/support/tessline_user.h"
#include "tests/support/tltpserver.h"

namespace tltptest {

// The longest wait of a step (ms).
constexpr int kWaitMs = 20000;

// What a publishing connection's user sees: its states with their texts,
// and its values (32-bit integers, or -1 for another kind).
class User final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        int32 v = -1;
        if (value->GetType() != 0x0300 || KQFailed(value->GetLong(&v))) v = -1;
        std::lock_guard<std::mutex> hold(mLock);
        mValues.push_back(v);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        std::lock_guard<std::mutex> hold(mLock);
        mStates.push_back({state, hr, CKQStr(text).Str()});
        return kS_OK;
    }

    struct Status {
        int32 state;
        KQResult hr;
        std::string text;
    };
    std::vector<Status> States() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStates;
    }
    std::vector<int32> Values() {
        std::lock_guard<std::mutex> hold(mLock);
        return mValues;
    }
    int32 LastState() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStates.empty() ? 0 : mStates.back().state;
    }
    bool Saw(const std::string& text) {
        std::lock_guard<std::mutex> hold(mLock);
        for (const Status& s : mStates)
            if (s.text == text) return true;
        return false;
    }
    size_t CountState(int32 state) {
        std::lock_guard<std::mutex> hold(mLock);
        size_t n = 0;
        for (const Status& s : mStates)
            n += s.state == state ? 1 : 0;
        return n;
    }

private:
    std::mutex mLock;
    std::vector<Status> mStates;
    std::vector<int32> mValues;
};

// The layers a publishing client runs on here, brought up for a case and
// down after it: the NC layer over the machine's loopback sockets (and what
// it runs on), the engine's socket, the component core and the publishing
// layer with the engine's host classes. Socket completions wake the
// client's request thread; the tests never wait for its own wake.
//
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(tltptest::StartLayers()); }
//     void TearDown() override { tltptest::StopLayers(); }
inline void StartLayers() {
    ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
    ASSERT_EQ(QXAsyncSocketInit(), kMgErrNone);
    KQTLUninit();
    KQComUninit();
    ASSERT_EQ(KQComInit(), kMgErrNone);
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    QXHostClassesInstall();
    TLTPThreadSetWakeInterval(50);
}

inline void StopLayers() {
    KQTLUninit();
    KQComUninit();
    QXHostClassesUninstall();
    QXAsyncSocketUninit();
    NCExit();
    NCSetIPSocketSet(nullptr);
    EndOccurrences();
    WEventQueueInit(0);
    TLTPThreadSetWakeInterval(1000);
}

// A publishing connection on a "tltp" URL with its user.
struct Client {
    User user;
    ITessline* t = nullptr;
};

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHost.Ok());
        ASSERT_NO_FATAL_FAILURE(StartLayers());
    }
    void TearDown() override {
        for (Client* c : mClients)
            Close(c);
        StopLayers();
        // The users last: the layers are down, nothing can call them now.
        for (Client* c : mClients)
            delete c;
        mClients.clear();
        KQTLSetTLTPWriteCounterStart(0);
    }

    // Runs this thread's occurrence handlers and window events until pred
    // holds (bounded by ms).
    template <class Pred> static bool Until(Pred pred, int ms = kWaitMs) { return qxtest::nc::DispatchUntil(pred, ms); }

    // Opens a publishing connection on url (flags 1: a synchronous open).
    Client* Open(const std::string& url, uInt32 mode, int32 flags = 0) {
        auto* c = new Client;
        mClients.push_back(c);
        CKQMutexLock hold(KQTLPublishingLock());
        EXPECT_EQ(KQTLCreateInstance(&c->user, 1, &c->t, 0), kS_OK);
        CKQStr u(url.c_str());
        EXPECT_EQ(c->t->Open(&u, mode, flags), kS_OK);
        return c;
    }
    void Close(Client* c) {
        if (!c->t) return;
        {
            CKQMutexLock hold(KQTLPublishingLock());
            c->t->Disconnect();
            c->t->Release();
        }
        c->t = nullptr;
    }
    static bool Active(Client* c) {
        return Until([&] { return c->user.LastState() == kKQTLStateActive; });
    }

    // The case's server address.
    std::string Host() const { return mHost.Dotted(); }

    std::vector<Client*> mClients;
    const qxtest::FreeAddress mHost{{kTLTPPort}};
};

} // namespace tltptest
