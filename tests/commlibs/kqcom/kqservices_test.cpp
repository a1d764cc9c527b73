// The component core's services: the component lock and nested guards
// across threads, auto-reset events, threads started with and without the
// engine's thread object, queued and immediate requests, the code-to-text
// registry, the pointer spy, and the asserted preconditions.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "tests/commlibs/kqcom/kqassert_util.h"
#include "tests/support/target_root.h"
#include "tests/support/target_root_test.h"

namespace {

// Bound of every wait in these tests: a failure ends the test, it never
// times anything.
constexpr uInt32 kWaitBound = 20000;

class KQServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Uninit comes first so that each test starts from a fresh init, whatever state it finds.
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
    }
    void TearDown() override { KQComUninit(); }
};

// ---- The component lock ----

TEST_F(KQServicesTest, NestedGuardsReleaseAtTheOutermost) {
    // Two threads take turns on one mutex. The order is fixed by three events: held says the owner
    // is in, checked says the other thread has looked, and release lets the owner go.
    CKQMutex mutex;
    KQHandle held = KQEventCreate();
    KQHandle checked = KQEventCreate();
    KQHandle release = KQEventCreate();
    // Starts as true, the wrong answer, so that the later EXPECT_FALSE also shows that the other
    // thread really stored its result.
    std::atomic<bool> otherSawOwner{true};
    std::atomic<bool> otherGotIt{false};
    std::thread owner([&] {
        CKQMutexLock outer(&mutex);
        EXPECT_TRUE(outer.TookLock());
        {
            CKQMutexLock inner(&mutex);
            EXPECT_FALSE(inner.TookLock());
            EXPECT_TRUE(mutex.IsLockedByMe());
        }
        EXPECT_TRUE(mutex.IsLockedByMe()); // the inner guard did not unlock
        KQEventSet(held);
        // The outer guard stays in force during this wait. Should the wait time out, the lambda
        // still ends and the guard unlocks, so the other thread is not blocked for good.
        EXPECT_TRUE(KQEventWait(release, kWaitBound));
    });
    ASSERT_TRUE(KQEventWait(held, kWaitBound));
    std::thread other([&] {
        otherSawOwner = mutex.IsLockedByMe();
        // Must be set before the guard is built. The main thread sets release only after this
        // event, and the owner unlocks only after release, so signalling from behind the guard
        // would stall all three until the bound ran out.
        KQEventSet(checked);
        CKQMutexLock guard(&mutex); // waits for the owner's outer guard
        otherGotIt = guard.TookLock() && mutex.IsLockedByMe();
    });
    ASSERT_TRUE(KQEventWait(checked, kWaitBound));
    EXPECT_FALSE(otherSawOwner.load());
    KQEventSet(release);
    owner.join();
    other.join();
    EXPECT_TRUE(otherGotIt.load());
    EXPECT_FALSE(mutex.IsLockedByMe());
    // A guard over a null mutex is allowed and reports that it took nothing.
    CKQMutexLock none(nullptr);
    EXPECT_FALSE(none.TookLock());
    for (KQHandle h : {held, checked, release})
        KQHandleClose(h);
}

TEST_F(KQServicesTest, GuardsExcludeEachOther) {
    CKQMutex mutex;
    int32 counter = 0; // plain: only the lock keeps the increments whole
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                CKQMutexLock outer(&mutex);
                CKQMutexLock inner(&mutex);
                // The increment is split into a read and a write so that two threads inside at
                // once would lose a count: both read 7 and both write 8. Both guards end after the
                // write, so the pair lies wholly under the lock.
                int32 v = counter;
                counter = v + 1;
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads of 5000 rounds must give exactly 20000; a smaller sum means that increments
    // overlapped.
    EXPECT_EQ(counter, kThreads * kRounds);
}

// ---- Events ----

TEST_F(KQServicesTest, EventsResetThemselves) {
    KQHandle e = KQEventCreate();
    ASSERT_NE(e, nullptr);
    // A new event is not signalled, and a bound of 0 asks for its state without waiting.
    EXPECT_FALSE(KQEventWait(e, 0));
    KQEventSet(e);
    EXPECT_TRUE(KQEventWait(e, 0));
    EXPECT_FALSE(KQEventWait(e, 0)); // auto-reset: one wait per signal
    // The signal may come before or after the wait below begins. Both orders pass, because a
    // signal stays until a wait takes it.
    std::thread setter([e] { KQEventSet(e); });
    EXPECT_TRUE(KQEventWait(e, kWaitBound));
    setter.join();
    // A null handle counts as a failed wait.
    EXPECT_FALSE(KQEventWait(nullptr, 0));
    KQHandleClose(e);
}

// ---- Threads ----

KQHandle gRan = nullptr;
std::atomic<uInt32> gRanArg{0};
// The argument is a number carried in the pointer itself, so nothing has to be freed. It is stored
// before the event is set, so whoever has waited on gRan reads the value of this run.
uInt32 ThreadBody(void* arg) {
    gRanArg = uInt32(reinterpret_cast<uintptr_t>(arg));
    KQEventSet(gRan);
    return 0;
}
// Does the same work but ends through KQThreadExit instead of returning. There is no return
// statement, so this is valid only because that call does not come back.
uInt32 ExitingBody(void* arg) {
    ThreadBody(arg);
    KQThreadExit();
}

// The engine's thread object as the core sees it: refuses to start or
// records what it was asked (the real one belongs to the engine side).
class CHostThread : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IKQHostThread {
public:
    // Static because the objects are made through MakeHostThread and the tests hold no pointer to
    // them. The values outlive a single test, so a test that reads a counter resets it first.
    static std::atomic<int32> sStarts, sServices, sEnds;
    static std::atomic<bool> sRefuse;
    // A refusal returns before any thread exists, so the body cannot run twice when the core falls
    // back. An accepted body runs on a detached thread that nobody joins; the tests learn of it
    // through gRan.
    KQResult Start(KQThreadProc proc, void* arg, KQThreadNotifyFn, void*) override {
        sStarts++;
        if (sRefuse) return kE_FAIL;
        std::thread(proc, arg).detach();
        return kS_OK;
    }
    KQResult StartWithoutNotify(KQThreadProc, void*) override { return kE_NOTIMPL; }
    KQResult Service() override { return (sServices++, kS_OK); }
    KQResult GetThread(void**) override { return kE_NOTIMPL; }
    KQResult End(void*) override { return (sEnds++, kS_OK); }
    // One row for IKQHostThread, then the end row that closes the table. The table is static, so
    // the returned pointer stays valid.
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CHostThread, IKQHostThread>(nullptr), KQComEndRow()};
        return kMap;
    }
};
std::atomic<int32> CHostThread::sStarts{0}, CHostThread::sServices{0}, CHostThread::sEnds{0};
std::atomic<bool> CHostThread::sRefuse{false};

// Answers for the thread object class alone and gives null for any other id. A failed creation
// also becomes null, so the caller has one sign for having no object.
void* MakeHostThread(int32 classId) {
    if (classId != kQXClassThreadObject) return nullptr;
    void* out = nullptr;
    return KQComCreator<CHostThread>(nullptr, kIIDUnknown, &out) == kS_OK ? out : nullptr;
}

TEST_F(KQServicesTest, HostThreadFallsBackToAKernelThread) {
    // One event serves all rows. It resets itself, so each row that runs a body uses up its own
    // signal and leaves none for the next.
    gRan = KQEventCreate();
    struct Case {
        const char* name;
        KQHostClassCreatorFn creator; // null: the engine supplies no thread object
        bool refuse;
        int32 mode;
        KQResult hr;
        bool kernelThread; // a kernel thread id is reported
        bool runs;
    };
    // Preferred mode falls back to a kernel thread both without an object and after a refusal.
    // Required mode never falls back: it reports kKQNoHostCreator when there is no creator, and
    // hands on the object's own kE_FAIL when it refuses.
    const Case cases[] = {
        {"no object, preferred", nullptr, false, kKQHostThreadPreferred, kS_OK, true, true},
        {"no object, required", nullptr, false, kKQHostThreadRequired, kKQNoHostCreator, false, false},
        {"object starts it", &MakeHostThread, false, kKQHostThreadRequired, kS_OK, false, true},
        {"object refuses, preferred", &MakeHostThread, true, kKQHostThreadPreferred, kS_OK, true, true},
        {"object refuses, required", &MakeHostThread, true, kKQHostThreadRequired, kE_FAIL, false, false},
    };
    uInt32 arg = 100;
    for (const Case& c : cases) {
        // A fresh init for each row, so that a creator or thread object from the row before does
        // not carry over. Rows with a null creator rely on none being set.
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        if (c.creator) KQSetQXClassCreator(c.creator);
        CHostThread::sRefuse = c.refuse;
        // Not zero on purpose: rows without a kernel thread expect 0 afterwards, so the call has
        // to clear the id itself, even when it fails.
        uInt32 id = 0xFFFF;
        // The rows use 101 to 105, so a value left in gRanArg by an earlier row cannot pass for
        // this one's.
        ++arg;
        // Rows that end on a kernel thread use the body that leaves through KQThreadExit. On the
        // object's own std::thread the body returns normally.
        EXPECT_EQ(KQCreateHostThread(c.kernelThread ? &ExitingBody : &ThreadBody, reinterpret_cast<void*>(arg), c.mode,
                                     &id, nullptr, nullptr),
                  c.hr)
            << c.name;
        EXPECT_EQ(id != 0, c.kernelThread) << c.name;
        if (c.runs) {
            // The wait has to come before the argument is read, since the body stores the argument
            // and then signals.
            EXPECT_TRUE(KQEventWait(gRan, kWaitBound)) << c.name;
            EXPECT_EQ(gRanArg.load(), arg) << c.name;
        }
    }
    KQHandleClose(gRan);
}

TEST_F(KQServicesTest, ServiceAndEndReachTheThreadObject) {
    // The counters are static and may hold counts from earlier tests.
    CHostThread::sServices = 0;
    CHostThread::sEnds = 0;
    KQHostThreadService(); // no object yet: nothing
    KQHostThreadEnd(nullptr);
    EXPECT_EQ(CHostThread::sServices.load() + CHostThread::sEnds.load(), 0);
    KQSetQXClassCreator(&MakeHostThread);
    CHostThread::sRefuse = false;
    gRan = KQEventCreate();
    uInt32 id = 0;
    // Required mode, so a fallback to a kernel thread cannot hide a missing object. After this
    // call the core has a thread object for the next two calls to reach.
    ASSERT_EQ(KQCreateHostThread(&ThreadBody, nullptr, kKQHostThreadRequired, &id, nullptr, nullptr), kS_OK);
    ASSERT_TRUE(KQEventWait(gRan, kWaitBound));
    KQHostThreadService();
    KQHostThreadEnd(nullptr);
    EXPECT_EQ(CHostThread::sServices.load(), 1);
    EXPECT_EQ(CHostThread::sEnds.load(), 1);
    KQHandleClose(gRan);
}

// ---- Request lists ----

std::atomic<int32> gRequestsRun{0};
// Constructions minus destructions: a leaked request leaves it above zero, one deleted twice takes
// it below.
std::atomic<int32> gRequestsAlive{0};
class CountingRequest final : public KQTLThreadQueueRequest {
public:
    // The value goes into the base class's field, so the consumer can read it through a plain
    // KQTLThreadQueueRequest pointer.
    explicit CountingRequest(int32 value) {
        mValue = value;
        gRequestsAlive++;
    }
    ~CountingRequest() override { gRequestsAlive--; }
    void Run() override { gRequestsRun++; }
};

TEST_F(KQServicesTest, RequestsQueueInOrderOrRunAtOnce) {
    gRequestsRun = 0;
    gRequestsAlive = 0;
    // Immediate: run and destroyed before the call returns.
    KQRequestQueueAppend(nullptr, nullptr, nullptr, new CountingRequest(1), false);
    // With false as the last argument the request needs no list, lock or event, and the call
    // itself runs and deletes it.
    EXPECT_EQ(gRequestsRun.load(), 1);
    EXPECT_EQ(gRequestsAlive.load(), 0);

    // Queued from several threads while a consumer drains the list.
    CKQMutex mutex;
    KQHandle wake = KQEventCreate();
    KQTLThreadQueueRequest* head = nullptr;
    constexpr int kProducers = 3;
    constexpr int kEach = 200;
    // Only the consumer writes here, and the main thread reads it after joining the consumer, so
    // it needs no lock.
    std::vector<std::vector<int32>> seen(kProducers);
    std::thread consumer([&] {
        int taken = 0;
        // Counts requests, not wake-ups. The event resets itself, so several appends may merge
        // into one signal; each wake therefore takes the whole list, and a wake that finds it
        // empty does no harm.
        while (taken < kProducers * kEach) {
            // On a timeout the loop gives up, and the checks after the join fail instead of the
            // test hanging.
            if (!KQEventWait(wake, kWaitBound)) break;
            KQTLThreadQueueRequest* list;
            {
                // The lock covers only the detaching of the list. The requests then run outside
                // it, so producers can go on appending meanwhile.
                CKQMutexLock hold(&mutex);
                list = head;
                head = nullptr;
            }
            while (list) {
                // Read before the delete below, which frees the node that holds the link.
                KQTLThreadQueueRequest* next = list->mNext;
                // The value packs producer and index as p * 200 + i, so 437 is request 37 of
                // producer 2.
                seen[list->mValue / kEach].push_back(list->mValue % kEach);
                list->Run();
                delete list;
                list = next;
                ++taken;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                CKQMutexLock outer(&mutex); // the caller may hold the list's lock already
                // The request belongs to the list from here on; the consumer deletes it after
                // running it.
                KQRequestQueueAppend(&head, &mutex, wake, new CountingRequest(p * kEach + i), true);
            }
        });
    for (auto& t : producers)
        t.join();
    consumer.join();
    // The 1 is the immediate request from the start of the test, so the sum is 601.
    EXPECT_EQ(gRequestsRun.load(), 1 + kProducers * kEach);
    EXPECT_EQ(gRequestsAlive.load(), 0);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(int(seen[p].size()), kEach);
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(seen[p][i], i) << "producer " << p; // each producer's requests in order
    }
    KQHandleClose(wake);
}

// ---- Code-to-text registry ----

constexpr KQErrorTextRow kOlder[] = {{1101, 11, "older one"}, {1102, 12, "older two"}, {0, 0, nullptr}};
// Code 1102 stands in both tables with different second codes, 12 and 22, which shows which table
// answered. The row with the null text ends a table.
constexpr KQErrorTextRow kNewer[] = {{1102, 22, "newer two"}, {1103, 23, "newer three"}, {0, 0, nullptr}};
// The caller supplies the nodes, and nothing here takes them out again, so they must outlive the
// test: hence file scope.
KQErrorTextNode gOlderNode{};
KQErrorTextNode gNewerNode{};

TEST_F(KQServicesTest, TextsAreFoundNewestFirst) {
    KQErrorTextRegister(&gOlderNode, kOlder, 0);
    KQErrorTextRegister(&gNewerNode, kNewer, 0);
    KQErrorTextRegister(&gOlderNode, kOlder, 0); // again: stays where it is, no circle
    // 1102 is found in the newer table, which hides the older text, yet 12 still leads to the
    // older row. Looking up 1102 as a second code finds nothing, so the two columns are not mixed.
    const struct {
        int32 code;
        bool second;
        const char* text;
    } cases[] = {{1101, false, "older one"},
                 {1102, false, "newer two"},
                 {1103, false, "newer three"},
                 {9999, false, ""},
                 {12, true, "older two"},
                 {22, true, "newer two"},
                 {1102, true, ""}};
    for (const auto& c : cases)
        EXPECT_EQ((c.second ? KQErrorTextLookupSecond(c.code) : KQErrorTextLookup(c.code)).Str(), c.text) << c.code;
    // Lookups beside registrations on other threads see whole tables.
    static constexpr KQErrorTextRow kLate[] = {{4242, 0, "late"}, {0, 0, nullptr}};
    // Static for the same reason as the nodes above: the registration outlives both the thread and
    // this function.
    static KQErrorTextNode lateNode{};
    std::thread reg([] { KQErrorTextRegister(&lateNode, kLate, 0); });
    for (int i = 0; i < 1000; ++i) {
        // The other thread may not have registered yet, so an empty text is as good as the full
        // one; anything else would be a half-made entry.
        CKQStr t = KQErrorTextLookup(4242);
        EXPECT_TRUE(t.IsEmpty() || t == "late");
    }
    reg.join();
    EXPECT_EQ(KQErrorTextLookup(4242).Str(), "late");
}

// ---- Pointer spy ----

// An object whose method calls out in a loop; the callee may destroy it.
class Watched {
public:
    using CallOut = void (*)(Watched* self, int32 turn);
    explicit Watched(CallOut callOut) : mCallOut(callOut) {}
    // Tells the spies still on the list that the object is gone. This must happen while mSpies
    // still exists.
    ~Watched() { KQTLPtrSpyKill(&mSpies); }
    // Turns completed before the object went away (or all of them).
    int32 Loop(int32 turns) {
        // The spy lives on the stack, not in the object, so it can still be asked after the object
        // has been deleted.
        KQTLPtrSpy spy(&mSpies);
        for (int32 i = 0; i < turns; ++i) {
            mCallOut(this, i);
            // Until this check passes, no member may be touched. The early return uses the local i
            // for that reason, not mTurns.
            if (!spy.IsAlive()) return i;
            mTurns++;
        }
        // mTurns is never reset, so a second Loop on the same object would return the sum of both.
        return mTurns;
    }
    KQTLPtrSpy* mSpies = nullptr;
    int32 mTurns = 0;

private:
    CallOut mCallOut;
};

TEST_F(KQServicesTest, ObjectDestroyedDuringACallOut) {
    // Compared as a difference, since the count may already hold earlier traces.
    const int32 tracesBefore = KQTraceCount();
    auto* w = new Watched([](Watched* self, int32 turn) {
        if (turn == 3) delete self;
    });
    EXPECT_EQ(w->Loop(10), 3);                   // the loop stopped without touching the freed object
    EXPECT_EQ(KQTraceCount(), tracesBefore + 1); // "Killing spy\n"

    // Nested spies end last in, first out, and both learn of the end.
    struct Outer {
        static void CallOut(Watched* self, int32 turn) {
            if (turn == 0) {
                // The inner spy joins the list after Loop's own, so two are registered when the
                // object goes. It is also destroyed first, on leaving this block, which keeps the
                // required order.
                KQTLPtrSpy inner(&self->mSpies);
                delete self;
                EXPECT_FALSE(inner.IsAlive());
            }
        }
    };
    auto* n = new Watched(&Outer::CallOut);
    EXPECT_EQ(n->Loop(5), 0);
    Watched keep([](Watched*, int32) {});
    EXPECT_EQ(keep.Loop(4), 4);
    // Loop's spy took itself off the list when it ended, so the head is null again.
    EXPECT_EQ(keep.mSpies, nullptr);
}

// ---- Trace ----

class KQTraceTest : public qxtest::TargetRootTest {
protected:
    void TearDown() override {
        KQComUninit();
        TargetRootTest::TearDown();
    }
    // Writes the preference file with a modification time of its own, so
    // that the profile functions read it afresh.
    void WritePrefs(const std::string& section) {
        // Static, so each write gets a time 10 seconds after the last: 5000010, then 5000020. Two
        // writes within one clock tick would otherwise look alike.
        static long sNext = 5000000;
        const std::string path = mRoot.Host("C/kq-rt.ini");
        qxtest::WriteFile(path, "[qxrt]\n" + section);
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = (sNext += 10);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
};

TEST_F(KQTraceTest, SilentUnlessTheSettingAsks) {
    const struct {
        const char* prefs; // the preference file's section, null: no file
        // The row without a file must stay first, because nothing deletes the file once a later
        // row has written it.
        bool on;
    } cases[] = {{nullptr, false}, {"KQComTrace=False\n", false}, {"KQComTrace=True\n", true}};
    for (const auto& c : cases) {
        KQComUninit();
        // Written between uninit and init, so the setting is in place when the core starts.
        if (c.prefs) WritePrefs(c.prefs);
        ASSERT_EQ(KQComInit(), kMgErrNone);
        EXPECT_EQ(KQTraceIsOn(), c.on) << (c.prefs ? c.prefs : "no file");
        // The count goes up even while tracing is off, which lets other tests count traces without
        // a preference file.
        const int32 before = KQTraceCount();
        KQTrace("trace %d\n", 1);
        EXPECT_EQ(KQTraceCount(), before + 1);
    }
}

// ---- Asserted preconditions ----

class KQServicesDeathTest : public KQServicesTest {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so init and uninit both
    // run with it in place.
    qxtest::TempTargetRoot mRoot;
};

// Nested guards are allowed, but a bare second Lock by the owner ends the process. The statement
// runs in a child process, so this one goes on.
TEST_F(KQServicesDeathTest, LockTwiceOnOneThread) {
    EXPECT_EXIT(
        {
            CKQMutex m;
            m.Lock();
            m.Lock();
        },
        KQAssertEnded, "");
}

// The mutex was never locked, so the calling thread does not own it.
TEST_F(KQServicesDeathTest, UnlockByANonOwner) {
    EXPECT_EXIT(
        {
            CKQMutex m;
            m.Unlock();
        },
        KQAssertEnded, "");
}

// The second spy is the head of the list when the first is deleted, which breaks the rule of last
// in, first out.
TEST_F(KQServicesDeathTest, SpiesOutOfOrder) {
    EXPECT_EXIT(
        {
            KQTLPtrSpy* list = nullptr;
            auto* first = new KQTLPtrSpy(&list);
            KQTLPtrSpy second(&list);
            delete first; // not the head
        },
        KQAssertEnded, "");
}

} // namespace
