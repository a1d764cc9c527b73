// The engine's thread object: threads of the component core started through
// the engine's class creator, their notify procedures, and End, which stops
// every thread the object started, bounded.

#include "qxsource/publishing/qxthreadobj.h"
#include "tests/support/tessline_user.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"
#include "mgsource/threads/thread.h"
#include "platform/threads.h"
#include "qxapi/occur.h"
#include "tests/mgsource/mainloop_fixture.h"

namespace {

// Bound of every wait: a failure ends the test, it never times anything.
constexpr uInt32 kWaitBound = 20000;
constexpr int32 kSpins = 20000;

class ThreadObjectTest : public qxtest::OccurFixture {
protected:
    void SetUp() override {
        qxtest::OccurFixture::SetUp();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        QXHostClassesInstall();
    }
    void TearDown() override {
        KQComUninit();
        QXHostClassesUninstall();
        qxtest::OccurFixture::TearDown();
    }
};

struct Job {
    IKQHostThread* object = nullptr;
    KQHandle started = nullptr;
    KQHandle release = nullptr; // a thread that ignores End waits for this
    std::atomic<bool> engineThread{false};
    std::atomic<bool> sawStop{false};
    std::atomic<int32> notified{0};
};

uInt32 RecordThread(void* p) {
    auto* job = static_cast<Job*>(p);
    job->engineThread = ThThreadSelf() != nullptr;
    KQEventSet(job->started);
    return 0;
}

// Runs the thread's handlers until the object asks it to stop.
uInt32 ServiceUntilStopped(void* p) {
    auto* job = static_cast<Job*>(p);
    KQEventSet(job->started);
    for (int32 i = 0; i < kSpins; ++i) {
        if (job->object->Service() == 1) {
            job->sawStop = true;
            return 0;
        }
        pl::Sleep(1);
    }
    return 1;
}

uInt32 IgnoreEnd(void* p) {
    auto* job = static_cast<Job*>(p);
    KQEventSet(job->started);
    KQEventWait(job->release, kWaitBound);
    return 0;
}

TEST_F(ThreadObjectTest, CoreThreadsRunOnEngineThreadsOrFallBack) {
    const int32 live = QXThreadObjectLiveThreads();
    struct Case {
        const char* name;
        bool installed;
        int32 mode;
        KQResult hr;
        bool engineThread;
    };
    const Case cases[] = {
        {"engine thread, required", true, kKQHostThreadRequired, kS_OK, true},
        {"engine thread, preferred", true, kKQHostThreadPreferred, kS_OK, true},
        {"no engine creator, preferred", false, kKQHostThreadPreferred, kS_OK, false},
        {"no engine creator, required", false, kKQHostThreadRequired, kKQNoHostCreator, false},
    };
    for (const Case& c : cases) {
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        if (c.installed)
            QXHostClassesInstall();
        else
            QXHostClassesUninstall();
        Job job;
        job.started = KQEventCreate();
        uInt32 id = 0;
        EXPECT_EQ(KQCreateHostThread(&RecordThread, &job, c.mode, &id, nullptr, nullptr), c.hr) << c.name;
        if (KQSucceeded(c.hr)) {
            ASSERT_TRUE(KQEventWait(job.started, kWaitBound)) << c.name;
            EXPECT_EQ(job.engineThread.load(), c.engineThread) << c.name;
        }
        KQHostThreadEnd(nullptr); // joins the engine thread
        KQHandleClose(job.started);
    }
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
}

TEST_F(ThreadObjectTest, OneEndStopsEveryThreadTheObjectStarted) {
    const int32 live = QXThreadObjectLiveThreads();
    IKQHostThread* object = QXThreadObjectCreate();
    ASSERT_NE(object, nullptr);
    Job jobs[2];
    for (Job& job : jobs) {
        job.object = object;
        job.started = KQEventCreate();
        ASSERT_EQ(object->StartWithoutNotify(&ServiceUntilStopped, &job), kS_OK);
        ASSERT_TRUE(KQEventWait(job.started, kWaitBound));
    }
    EXPECT_EQ(QXThreadObjectLiveThreads(), live + 2);
    EXPECT_EQ(object->End(nullptr), kS_OK);
    // End joined both: each saw the request before it ended.
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
    for (Job& job : jobs) {
        EXPECT_TRUE(job.sawStop.load());
        KQHandleClose(job.started);
    }
    // Ending one given thread leaves the other running.
    Job first, second;
    for (Job* job : {&first, &second}) {
        job->object = object;
        job->started = KQEventCreate();
        ASSERT_EQ(object->StartWithoutNotify(&ServiceUntilStopped, job), kS_OK);
        ASSERT_TRUE(KQEventWait(job->started, kWaitBound));
    }
    void* last = nullptr;
    ASSERT_EQ(object->GetThread(&last), kS_OK);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(object->End(*static_cast<ThThread*>(last)), kS_OK);
    EXPECT_TRUE(second.sawStop.load());
    EXPECT_EQ(QXThreadObjectLiveThreads(), live + 1);
    object->Release(); // ends the rest
    EXPECT_TRUE(first.sawStop.load());
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
    KQHandleClose(first.started);
    KQHandleClose(second.started);
}

TEST_F(ThreadObjectTest, AThreadThatIgnoresEndIsLeftRunningNotWaitedForEndlessly) {
    const int32 live = QXThreadObjectLiveThreads();
    const uInt32 oldBound = QXThreadObjectSetEndBound(50);
    IKQHostThread* object = QXThreadObjectCreate();
    Job job;
    job.started = KQEventCreate();
    job.release = KQEventCreate();
    ASSERT_EQ(object->StartWithoutNotify(&IgnoreEnd, &job), kS_OK);
    ASSERT_TRUE(KQEventWait(job.started, kWaitBound));
    void* slot = nullptr;
    ASSERT_EQ(object->GetThread(&slot), kS_OK);
    const ThThread thread = *static_cast<ThThread*>(slot);
    EXPECT_EQ(object->End(nullptr), kS_OK); // returns after the bound
    EXPECT_EQ(QXThreadObjectLiveThreads(), live + 1);
    object->Release();
    QXThreadObjectSetEndBound(oldBound);
    // The thread was left running, not terminated: it still ends by itself.
    KQEventSet(job.release);
    ThThreadDestroy(thread);
    KQHandleClose(job.started);
    KQHandleClose(job.release);
}

// Ignores End, then, released, services its object once more and keeps the
// answer.
uInt32 IgnoreEndThenService(void* p) {
    auto* job = static_cast<Job*>(p);
    KQEventSet(job->started);
    KQEventWait(job->release, kWaitBound);
    job->sawStop = job->object->Service() == 1;
    return 0;
}

// A thread left running may still call its object after the object's last
// release: the object stays until the thread has left (and still tells it
// to stop).
TEST_F(ThreadObjectTest, AThreadLeftRunningKeepsItsObjectUntilItLeaves) {
    const int32 live = QXThreadObjectLiveThreads();
    const uInt32 oldBound = QXThreadObjectSetEndBound(50);
    IKQHostThread* object = QXThreadObjectCreate();
    Job job;
    job.object = object;
    job.started = KQEventCreate();
    job.release = KQEventCreate();
    ASSERT_EQ(object->StartWithoutNotify(&IgnoreEndThenService, &job), kS_OK);
    ASSERT_TRUE(KQEventWait(job.started, kWaitBound));
    void* slot = nullptr;
    ASSERT_EQ(object->GetThread(&slot), kS_OK);
    const ThThread thread = *static_cast<ThThread*>(slot);
    EXPECT_EQ(object->End(nullptr), kS_OK); // returns after the bound
    EXPECT_EQ(object->Release(), 0u);
    QXThreadObjectSetEndBound(oldBound);
    KQEventSet(job.release);
    ThThreadDestroy(thread); // joins it
    EXPECT_TRUE(job.sawStop.load());
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
    KQHandleClose(job.started);
    KQHandleClose(job.release);
}

void NotifyJob(void* p) {
    auto* job = static_cast<Job*>(p);
    ++job->notified;
}

struct HandlerJob : Job {
    Occurrence occ = 0;
    KQHandle armed = nullptr;
    std::atomic<int32> ran{0};
};

void HandlerRan(void* p) {
    ++static_cast<HandlerJob*>(p)->ran;
}

// Arms a handler on its own thread, then runs its handlers until it ran.
uInt32 ArmAndWait(void* p) {
    auto* job = static_cast<HandlerJob*>(p);
    OccurHdlr h = AllocOccurHdlr(job->occ, HandlerRan, job, nullptr);
    OnOccurrenceWithTimeout(h, 1, -1);
    KQEventSet(job->armed);
    for (int32 i = 0; i < kSpins && job->ran.load() == 0; ++i) {
        job->object->Service();
        pl::Sleep(1);
    }
    DeallocOccurHdlr(h);
    return 0;
}

TEST_F(ThreadObjectTest, AHandlerAimedAtAThreadCallsItsNotifyFunction) {
    IKQHostThread* object = QXThreadObjectCreate();
    HandlerJob job;
    job.object = object;
    job.occ = AllocOccur();
    job.armed = KQEventCreate();
    ASSERT_EQ(object->Start(&ArmAndWait, &job, &NotifyJob, &job), kS_OK);
    ASSERT_TRUE(KQEventWait(job.armed, kWaitBound));
    EXPECT_EQ(Occur(job.occ), kMgErrNone);
    object->Release(); // joins: the thread ends once its handler ran
    EXPECT_EQ(job.ran.load(), 1);
    EXPECT_GE(job.notified.load(), 1);
    DeallocOccur(job.occ);
    KQHandleClose(job.armed);
}

// A client that ignores every report.
class QuietClient final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex*) override { return kS_OK; }
    KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
};

TEST_F(ThreadObjectTest, TerminatingThePublishingClientEndsItsPollersOnEngineThreads) {
    const uInt32 oldBound = QXThreadObjectSetEndBound(3000);
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    KQTLSetTestPollInterval(10);
    const int32 live = QXThreadObjectLiveThreads();
    QuietClient client;
    ITessline* t = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&client, 1, &t, 0), kS_OK);
    CKQStr url("test://h/x");
    ASSERT_EQ(t->Open(&url, kKQTLModeAutomatic | kKQTLModeRead, 0), kS_OK);
    ASSERT_EQ(QXThreadObjectLiveThreads(), live + 1); // the poller runs on an engine thread
    // The poller needs the publishing lock on its way out: ending it must
    // not hold that lock, and the poller must be told to stop.
    EXPECT_EQ(KQTLTerminateApp(), kS_OK);
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
    t->Disconnect();
    t->Release();
    KQTLUninit();
    QXThreadObjectSetEndBound(oldBound);
}

// Counts the values its connection hands over and wakes a waiter.
class CountingClient final : public qxtest::TesslineUser {
public:
    CountingClient() : mEvent(KQEventCreate()) {}
    ~CountingClient() { KQHandleClose(mEvent); }
    KQResult OnDataUpdated(int32, CZPFlex*) override {
        ++mUpdates;
        KQEventSet(mEvent);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
    // Waits, bounded, for more than n updates.
    bool WaitForMoreThan(int32 n) {
        return qxtest::WaitUntil([&] { return mUpdates.load() > n; }, int(kWaitBound),
                                 [this] { KQEventWait(mEvent, kWaitBound / 2000); });
    }
    std::atomic<int32> mUpdates{0};

private:
    KQHandle mEvent;
};

TEST_F(ThreadObjectTest, TheClientPollsAgainOnANewThreadObjectAfterTerminateAndInit) {
    const uInt32 oldBound = QXThreadObjectSetEndBound(3000);
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    KQTLSetTestPollInterval(10);
    const int32 objects = QXThreadObjectLiveObjects();
    const int32 live = QXThreadObjectLiveThreads();
    CountingClient first, second;
    ITessline* t = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&first, 1, &t, 0), kS_OK);
    CKQStr url("test://h/again");
    ASSERT_EQ(t->Open(&url, kKQTLModeAutomatic | kKQTLModeRead, 0), kS_OK);
    EXPECT_EQ(QXThreadObjectLiveObjects(), objects + 1);
    EXPECT_TRUE(first.WaitForMoreThan(3));
    // Terminating ends the poller and lets the thread object go.
    EXPECT_EQ(KQTLTerminateApp(), kS_OK);
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
    EXPECT_EQ(QXThreadObjectLiveObjects(), objects);
    const int32 delivered = first.mUpdates.load();
    // After Init a new reader is polled again, on an engine thread of a
    // new thread object.
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    ITessline* u = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&second, 2, &u, 0), kS_OK);
    ASSERT_EQ(u->Open(&url, kKQTLModeAutomatic | kKQTLModeRead, 0), kS_OK);
    EXPECT_EQ(QXThreadObjectLiveObjects(), objects + 1);
    EXPECT_EQ(QXThreadObjectLiveThreads(), live + 1);
    EXPECT_TRUE(second.WaitForMoreThan(3));
    EXPECT_EQ(first.mUpdates.load(), delivered);
    u->Disconnect();
    u->Release();
    t->Disconnect();
    t->Release();
    KQTLUninit();
    EXPECT_EQ(QXThreadObjectLiveThreads(), live);
    QXThreadObjectSetEndBound(oldBound);
}

} // namespace
