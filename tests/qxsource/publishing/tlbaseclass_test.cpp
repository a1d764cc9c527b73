// The publishing base class over the in-process "test" scheme, the user-
// session manager's table and its routing, and host class 2.

#include "qxsource/publishing/tlbaseclass.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "kqcom/kqcom.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/support/report_capture.h"

namespace {

// Each test starts from freshly initialised layers and drives the code through Recorder, a
// subclass whose two callbacks note what they were told, signal an event and then forward to the
// base. Tests that exchange data open connections and block in WaitFor until the noted history
// satisfies a condition. The session tests need no connection: they insert fake providers whose
// made-up pointers show which provider answered and with what argument. Two tests take a layer
// down halfway to see what is answered without it.
constexpr uInt32 kWaitBound = 20000;

class BaseTest : public ::testing::Test {
protected:
    // The layers are taken down first, so state left by earlier code in the process cannot leak
    // in. KQCom comes up before KQTL and the base class last; TearDown goes the other way. Some
    // tests call an uninit function themselves, so it runs again in TearDown.
    void SetUp() override {
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        KQTLSetTestPollInterval(10);
        TLBaseClassInit();
    }
    void TearDown() override {
        TLBaseClassUninit();
        KQTLUninit();
        KQComUninit();
        QXHostClassesUninstall();
    }
};

// A subclass that records what the connection tells it.
std::atomic<int32> gDestroyed{0};
class Recorder final : public TLBaseClass {
public:
    Recorder() : mEvent(KQEventCreate()) {}
    ~Recorder() override {
        KQHandleClose(mEvent);
        ++gDestroyed;
    }
    // The state is stored before the event is set, so a woken waiter finds it. The inner scope
    // drops the lock before the event and the base call, so neither runs with mMutex held.
    KQResult OnStatusChanged(int32 cookie, int32 state, KQResult hr, IKQStr* text) override {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mStates.push_back(state);
        }
        KQEventSet(mEvent);
        return TLBaseClass::OnStatusChanged(cookie, state, hr, text);
    }
    KQResult OnDataUpdated(int32 cookie, CZPFlex* value) override {
        // GetLong's result is not checked; -1 is what gets recorded if it leaves n unwritten.
        int32 n = -1;
        value->GetLong(&n);
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mData.push_back(n);
        }
        KQEventSet(mEvent);
        return TLBaseClass::OnDataUpdated(cookie, value);
    }
    // The condition runs with mMutex held, so it may read mStates and mData directly but must not
    // call anything that locks mMutex again, which would deadlock. One event wait is bounded by
    // 20000 / 2000 = 10, so a missed signal delays the next check only briefly.
    template <class Cond> bool WaitFor(Cond cond) {
        return qxtest::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(mMutex);
                return cond();
            },
            int(kWaitBound), [this] { KQEventWait(mEvent, kWaitBound / 2000); });
    }
    std::vector<int32> mStates;
    std::vector<int32> mData;

private:
    std::mutex mMutex;
    KQHandle mEvent;
};

// Searches the whole history rather than the last entry, so a state that was reached and already
// left still counts.
bool Has(const std::vector<int32>& v, int32 x) {
    for (int32 e : v)
        if (e == x) return true;
    return false;
}

TEST_F(BaseTest, TwoBasesExchangeAValueThroughTheirConnections) {
    gDestroyed = 0;
    auto* reader = new Recorder;
    auto* writer = new Recorder;
    ASSERT_NE(reader->Connection(), nullptr);
    CKQStr url("test://here/base-exchange");
    ASSERT_TRUE(KQSucceeded(reader->Connect(&url, kKQTLModeAutomatic | kKQTLModeRead, 0)));
    ASSERT_TRUE(KQSucceeded(writer->Connect(&url, kKQTLModeAutomatic | kKQTLModeWrite, 0)));
    // Both ends must be active before the write, as the opens are asynchronous and may return
    // earlier.
    ASSERT_TRUE(reader->WaitFor([&] { return Has(reader->mStates, kKQTLStateActive); }));
    ASSERT_TRUE(writer->WaitFor([&] { return Has(writer->mStates, kKQTLStateActive); }));

    int32 state = 0;
    KQResult err = 1;
    CKQStr text;
    EXPECT_EQ(writer->GetStatus(nullptr, &state, &err, &text), kS_OK);
    EXPECT_EQ(state, kKQTLStateActive);

    auto* value = new CZPFlex(int32(4711)); // one reference, given back below
    EXPECT_TRUE(KQSucceeded(writer->SetFlexData(value)));
    value->Release();
    EXPECT_TRUE(reader->WaitFor([&] { return Has(reader->mData, 4711); }));

    // An asynchronous open is disconnected too (the connection asks its
    // caller to hold the publishing lock), and its client is dropped.
    EXPECT_EQ(reader->Disconnect(), kS_OK);
    EXPECT_EQ(writer->Disconnect(), kS_OK);
    int32 after = 0;
    EXPECT_EQ(reader->GetStatus(nullptr, &after, nullptr, nullptr), kS_OK);
    EXPECT_EQ(after, kKQTLStateUnconnected);

    // The count starts at 1; the last Release destroys the object.
    EXPECT_EQ(reader->AddRef(), 2u);
    EXPECT_EQ(reader->Release(), 1u);
    EXPECT_EQ(reader->Release(), 0u);
    EXPECT_EQ(writer->Release(), 0u);
    // One for the reader and one for the writer, counted from the reset at the top.
    EXPECT_EQ(gDestroyed.load(), 2);
}

TEST_F(BaseTest, WithoutAConnectionEveryWrapperAnswersNoConnection) {
    KQTLUninit(); // the client cannot create connections now
    auto* b = new Recorder;
    ASSERT_EQ(b->Connection(), nullptr);
    CKQStr url("test://here/none");
    auto* value = new CZPFlex(int32(1)); // one reference, given back below
    CZPFlex* object = nullptr;
    CKQStr text;
    int32 state = 0;
    // The calls run in the order listed while the array is filled, so those after Connect and
    // Disconnect show that neither attempt changed the answer.
    const KQResult results[] = {
        b->Init(0, nullptr),      b->Connect(&url, kKQTLModeRead, 0),
        b->Disconnect(),          b->GetValueObject(&object),
        b->SetValueObject(value), b->SetFlexData(value),
        b->GetValue(value),       b->GetStatusText(&text),
        b->GetCurrentURL(&text),  b->HasNewData(),
        b->StatusChanged(),       b->GetStatus(nullptr, &state, nullptr, &text),
        b->Update(kKQTLModeRead),
    };
    for (KQResult r : results)
        EXPECT_EQ(r, kTLNoConnection);
    value->Release();
    EXPECT_EQ(b->Release(), 0u);
}

TEST_F(BaseTest, OnlyTheBaseIdentifierIsAnswered) {
    auto* b = new Recorder;
    void* out = nullptr;
    // The pointer handed out is borrowed, unlike the usual COM rule: releasing it would drop the
    // sole reference and destroy the object.
    EXPECT_EQ(b->QueryInterface(kIIDUnknown, &out), kS_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(b));
    EXPECT_EQ(b->RefCount(), 1); // no reference added
    out = nullptr;
    EXPECT_EQ(b->QueryInterface(kIIDTesslineCallback, &out), kE_FAIL);
    EXPECT_EQ(b->Release(), 0u);
}

// Builds a pointer that is compared but never dereferenced: argument 3 gives 0xA003, which
// identifies both the provider and the argument passed.
KQResult ProviderA(int32 arg, void** out) {
    *out = reinterpret_cast<void*>(uintptr_t(0xA000 + arg));
    return kS_OK;
}
// Returns 7 rather than a standard code, so a test can tell that the manager passes the provider's
// own result through.
KQResult ProviderB(int32 arg, void** out) {
    *out = reinterpret_cast<void*>(uintptr_t(0xB000 + arg));
    return 7;
}

TEST_F(BaseTest, TheSessionManagerMatchesWholeNamesIgnoringCase) {
    IQXUserSessionManager* m = QXUserSessionManagerGet();
    ASSERT_NE(m, nullptr);
    CKQStr lower("user"), upper("USER"), prefix("use"), other("else"), empty("");
    EXPECT_EQ(m->InsertProvider(&lower, &ProviderA), kS_OK);
    EXPECT_EQ(m->InsertProvider(&upper, &ProviderB), kS_OK); // same entry, new provider
    EXPECT_EQ(QXUserSessionManagerTableSize(), 1);

    void* session = nullptr;
    // "USER" replaced the provider stored under "user", so the lookup runs ProviderB with 5 and
    // yields 0xB000 + 5 = 0xB005.
    EXPECT_EQ(m->GetSession(&lower, 5, &session), 7);
    EXPECT_EQ(session, reinterpret_cast<void*>(uintptr_t(0xB005)));
    EXPECT_EQ(m->GetSession(&prefix, 5, &session), kE_FAIL);

    // The calls run in order during initialisation. Removing "else" last fails with kE_FAIL, which
    // also shows that the refused insert with a null provider left no entry behind.
    struct Bad {
        KQResult got;
        KQResult want;
    } bad[] = {
        {m->GetSession(nullptr, 0, &session), kE_INVALIDARG},
        {m->GetSession(&lower, 0, nullptr), kE_INVALIDARG},
        {m->InsertProvider(&empty, &ProviderA), kE_INVALIDARG},
        {m->InsertProvider(nullptr, &ProviderA), kE_INVALIDARG},
        {m->InsertProvider(&other, nullptr), kE_INVALIDARG},
        {m->RemoveProvider(&empty), kE_INVALIDARG},
        {m->RemoveProvider(&other), kE_FAIL},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(b.got, b.want);

    // A removed entry is reused; the table never shrinks.
    EXPECT_EQ(m->RemoveProvider(&upper), kS_OK);
    EXPECT_EQ(m->GetSession(&lower, 0, &session), kE_FAIL);
    EXPECT_EQ(m->InsertProvider(&other, &ProviderA), kS_OK);
    // "else" took the slot freed by "user", so the size stays 1; putting "user" back then finds no
    // free slot and the table grows to 2.
    EXPECT_EQ(QXUserSessionManagerTableSize(), 1);
    EXPECT_EQ(m->InsertProvider(&lower, &ProviderA), kS_OK);
    EXPECT_EQ(QXUserSessionManagerTableSize(), 2);
    m->Release();
}

TEST_F(BaseTest, TheBaseRoutesUserSessionsAndAnswersNullWithoutAManager) {
    auto* b = new Recorder;
    IQXUserSessionManager* m = QXUserSessionManagerGet();
    CKQStr name("Operator");
    ASSERT_EQ(m->InsertProvider(&name, &ProviderA), kS_OK);
    void* session = nullptr;
    EXPECT_EQ(b->GetUserSession(&name, 3, &session), kS_OK);
    EXPECT_EQ(session, reinterpret_cast<void*>(uintptr_t(0xA003)));

    TLBaseClassUninit();
    qxtest::ReportCapture reports;
    // A non-null starting value, so the null check below proves that the call cleared it.
    session = &session;
    // The result is still kS_OK without a manager, so a caller has to test the session pointer,
    // not the result.
    EXPECT_EQ(b->GetUserSession(&name, 3, &session), kS_OK);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(reports.Count("UserSessionManager not initialized."), 1);
    EXPECT_EQ(b->Release(), 0u);
}

TEST_F(BaseTest, HostClassTwoIsTheSessionManager) {
    QXHostClassesInstall();
    void* made = nullptr;
    ASSERT_EQ(KQComCreateQXClass(kQXClassUserSessionManager, &made), kS_OK);
    IQXUserSessionManager* m = QXUserSessionManagerGet();
    EXPECT_EQ(made, m);
    // The getter and the class creation each handed out a reference to the same object, so both
    // are given back.
    m->Release();
    static_cast<IUnknown*>(made)->Release();
    TLBaseClassUninit();
    made = nullptr;
    // The host classes are still installed here; creation fails because the manager behind the
    // class is gone.
    EXPECT_EQ(KQComCreateQXClass(kQXClassUserSessionManager, &made), kKQHostCreateFailed);
}

} // namespace
