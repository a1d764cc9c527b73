// The networking adapter's protocol through real publishing connections:
// without an installed adapter a connect ends in an Error, never in a
// silent Connecting; with a table of five recording functions installed
// through the seam, two connections start the adapter once, subscribe with
// their URL's host and path, write through it, read nothing, unsubscribe on
// disconnect, and the client's termination stops the adapter once.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/qnmgr.h"
#include "tests/support/tessline_user.h"

namespace {

// A counted object: the sessions the adapter and the user hand out.
class Counted final : public IUnknown {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mRefs); }
    uInt32 Release() override { return uInt32(--mRefs); }
    std::atomic<int32> mRefs{0};
};

struct Status {
    int32 state;
    KQResult hr;
    std::string text;
};

// The connection's user: records statuses and values; hands out its user
// session for the name "quillon".
class User final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex*) override {
        ++mValues;
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        mStatus.push_back({state, hr, CKQStr(text).Str()});
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr* name, int32, void** session) override {
        mAskedFor = CKQStr(name).Str();
        mSession.AddRef();
        *session = static_cast<IUnknown*>(&mSession);
        return kS_OK;
    }
    std::vector<Status> mStatus;
    int32 mValues = 0;
    std::string mAskedFor;
    Counted mSession;
};

// What the recording adapter saw, in order.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> calls;
    Counted subscription;
    CKQMutex* initLock = nullptr;
    double initialValue = -1;
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(s);
    }
};
Recorder* gRec = nullptr;

constexpr uInt32 kAutoReadWrite = kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite;

bool RecSubscribe(const char* host, const char* path, ITesslineProtocolClient* client, IUnknown** userSession,
                  IUnknown** session, CZPFlex* value, uInt32 mode) {
    gRec->Add(std::string("subscribe ") + host + " " + path + " " + std::to_string(mode) +
              (*userSession ? " user" : " nouser"));
    value->GetDouble(&gRec->initialValue);
    gRec->subscription.AddRef();
    *session = &gRec->subscription;
    CKQStr text("Connected");
    client->ProtocolSetStatus(kKQTLStateActive, kS_OK, &text, 1);
    return true;
}
void RecUnsubscribe(ITesslineProtocolClient*, IUnknown* userSession, IUnknown* session) {
    gRec->Add(std::string("unsubscribe") + (userSession ? " user" : "") + (session ? " session" : ""));
}
void RecWrite(ITesslineProtocolClient*, IUnknown* session, CZPFlex* value) {
    int32 n = 0;
    value->GetLong(&n);
    gRec->Add("write " + std::to_string(n) + (session ? " session" : ""));
}
int32 RecInit(CKQMutex* lock) {
    gRec->initLock = lock;
    gRec->Add("init");
    return 0;
}
void RecTerminate() {
    gRec->Add("terminate");
}

class SentrelTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        gRec = &mRec;
    }
    void TearDown() override {
        KQTLUninit();
        KQComUninit();
        KQTLSetQnMgrAdapter(nullptr);
        gRec = nullptr;
    }
    // Ends a connection as its users do: under the publishing lock.
    static void End(ITessline* t) {
        CKQMutexLock hold(KQTLPublishingLock());
        EXPECT_EQ(t->Disconnect(), kS_OK);
    }
    static ITessline* Open(User* user, const char* url, uInt32 mode) {
        ITessline* t = nullptr;
        EXPECT_EQ(KQTLCreateInstance(user, 1, &t, 0), kS_OK);
        CKQStr u(url);
        EXPECT_EQ(t->Open(&u, mode, 0), kS_OK);
        return t;
    }
    Recorder mRec;
};

TEST_F(SentrelTest, WithoutAnAdapterEveryPointSchemeEndsInCantLoadPlugIn) {
    for (const char* url : {"sentrel://host/a", "quillon://host/b", "gridpost://host/c"}) {
        User user;
        ITessline* t = Open(&user, url, kKQTLModeRead);
        ASSERT_FALSE(user.mStatus.empty()) << url;
        const Status& last = user.mStatus.back();
        EXPECT_EQ(last.state, kKQTLStateError) << url;
        EXPECT_EQ(last.hr, kE_NOTIMPL) << url;
        EXPECT_EQ(last.text.rfind("Error: Can't load plug-in.", 0), 0u) << last.text;
        EXPECT_EQ(user.mAskedFor, "quillon");
        EXPECT_EQ(g_QnMgr.m_bLoaded, 0);
        End(t);
        t->Release();
        EXPECT_EQ(user.mSession.mRefs.load(), 0) << url; // the protocol let go of the user's session
    }
}

TEST_F(SentrelTest, TwoConnectionsShareOneStartedAdapterUntilTheClientEnds) {
    const QnMgrTable table{0, RecSubscribe, RecUnsubscribe, RecWrite, RecInit, RecTerminate};
    KQTLSetQnMgrAdapter(&table);
    User a, b;
    // The connect's progress goes to the debug trace, not to the console.
    const int32 traced = KQTraceCount();
    testing::internal::CaptureStdout();
    ITessline* ta = Open(&a, "sentrel://rack1/Motor/Speed", kAutoReadWrite);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(KQTraceCount() - traced, 4);
    ITessline* tb = Open(&b, "quillon://rack2/Tank/Level", kKQTLModeRead);
    EXPECT_EQ(g_QnMgr.m_bLoaded, 1);
    EXPECT_EQ(mRec.initLock, KQTLPublishingLock());
    EXPECT_EQ(mRec.initialValue, 0.0);
    ASSERT_FALSE(a.mStatus.empty());
    EXPECT_EQ(a.mStatus.back().state, kKQTLStateActive);

    // A read asks the adapter nothing and yields no value.
    EXPECT_EQ(ta->Update(kKQTLModeRead), kS_OK);
    EXPECT_EQ(a.mValues, 0);
    CZPFlex* v = new CZPFlex(42);
    EXPECT_EQ(ta->SetValue(v), kS_OK);
    v->Release();
    EXPECT_EQ(a.mSession.mRefs.load(), 1);
    End(ta);
    EXPECT_EQ(a.mSession.mRefs.load(), 0);
    End(tb);
    EXPECT_EQ(mRec.subscription.mRefs.load(), 0); // both subscriptions released
    ta->Release();
    tb->Release();

    KQTLTerminateApp();
    KQTLTerminateApp(); // a stopped adapter is not stopped again
    const std::vector<std::string> expected = {"init",
                                               "subscribe rack1 /Motor/Speed " + std::to_string(kAutoReadWrite) +
                                                   " user",
                                               "subscribe rack2 /Tank/Level " + std::to_string(kKQTLModeRead) + " user",
                                               "write 42 session",
                                               "unsubscribe user session",
                                               "unsubscribe user session",
                                               "terminate"};
    EXPECT_EQ(mRec.calls, expected);

    // After a restart of the client the loaded table starts the adapter
    // again on the next connect.
    mRec.calls.clear();
    KQTLUninit();
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    User c;
    ITessline* tc = Open(&c, "gridpost://rack3/x", kKQTLModeRead);
    End(tc);
    tc->Release();
    ASSERT_GE(mRec.calls.size(), 1u);
    EXPECT_EQ(mRec.calls[0], "init");
}

TEST(KQCStr, IsAConstantTextWithoutCountOrBuffer) {
    CKQCStr s("quillon");
    EXPECT_STREQ(s.GetBuffer(), "quillon");
    EXPECT_EQ(s.GetLength(), 7);
    EXPECT_EQ(s.GetWriteBuffer(), nullptr);
    EXPECT_EQ(s.AddRef(), 0u);
    EXPECT_EQ(s.Release(), 0u);
    void* out = &s;
    EXPECT_EQ(s.QueryInterface(kIIDKQStr, &out), kE_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s.SetLength(3, 0), kE_FAIL);
    EXPECT_EQ(CKQStr(&s).Str(), "quillon");
}

} // namespace
