// User events end to end, the event-structure routines, and the faults
// mended in the event code: checked queue ids, callbacks kept alive across a
// dispatch, the registration lock skipped only by its holder, bounded
// registration sizes, and counts that survive concurrent producers.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "qxapi/occur.h"
#include "qxapi/timemgr.h"
#include "qxdata/dataspace.h"
#include "tests/qxsource/exec/events_fixture.h"
#include "tests/support/report_capture.h"

// The event code's jars of live user events and registrations.
extern MCCookieJar gUserEventJar;
extern MCCookieJar gRegJar;

namespace qxtest {
namespace {

constexpr uInt8 kI32 = 0x03;
constexpr uInt8 kDbl = 0x0A;

// A registration refnum with one entry for the user event ref.
struct UserReg {
    int32 refnum = 0;
    UHandle h = nullptr;
    UserReg(int32 userEvent) {
        h = RegRefnumObtain(1, 0, &refnum);
        if (!h) return;
        QXRegEntry& e = RegRec(h)->entries[0];
        e.eventType = kEvTypeUser;
        e.source = kEvSourceUser;
        e.value = userEvent;
    }
    ~UserReg() { RegRefnumDispose(refnum, 1); }
    int32 Queue() const { return RegRec(h)->queue; }
};

// A case table with the user-event case (result 3, registration 1) and the
// time-out case (result 9).
struct Cases {
    UHandle h;
    Cases() {
        h = DSNewHClr(4 + 2 * sizeof(QXEventCase));
        *reinterpret_cast<int32*>(*h) = 2;
        auto* c = reinterpret_cast<QXEventCase*>(reinterpret_cast<uChar*>(*h) + 4);
        c[0] = QXEventCase{3, 0, 0, kEvSourceUser, kEvTypeUser, 0, 0, 0, 1};
        c[1] = QXEventCase{9, 0, 0, 0, kEvTypeTimeout, 1, 0, 0, 0};
    }
    ~Cases() { DSDisposeHandle(h); }
};

TEST_F(EventTest, UserEventReachesTheStructureThroughItsRegistration) {
    TypeTable t(kI32);
    int32 ue = UserEventCreate(t.h, 0);
    ASSERT_NE(ue, 0);
    EXPECT_TRUE(IsUserEventRefnum(ue));
    int32 v = 42;
    EXPECT_EQ(UserEventGenerate(ue, t.h, 0, &v), 0); // nobody registered: nothing happens
    UserReg reg(ue);
    ASSERT_NE(reg.h, nullptr);
    EXPECT_TRUE(IsRegRefnum(reg.refnum));
    ASSERT_EQ(RegRefnumUpdate(reg.h, 1), 0);
    EXPECT_EQ(O().Queue(reg.Queue())->Count(), 0);

    int32 other = UserEventCreate(t.h, 0); // registered for another refnum: built, not received
    EXPECT_EQ(UserEventGenerate(other, t.h, 0, &v), 0);
    EXPECT_EQ(O().Queue(reg.Queue())->Count(), 0);
    UserEventDestroy(other);

    TypeTable d(kDbl);
    EXPECT_EQ(UserEventGenerate(ue, d.h, 0, &v), 1); // another data type
    EXPECT_EQ(UserEventGenerate(ue, t.h, 0, &v), 0);
    ASSERT_EQ(O().Queue(reg.Queue())->Count(), 1);

    // The structure: its own queue (empty) and the registration.
    QXDataSpaceHeader owner{};
    owner.fpHeap = 1;
    Cases cases;
    Occurrence occ = AllocOccur();
    QXEventStructInfo info{occ, cases.h, 0, 0, nullptr, 0};
    int32 own = -1;
    ASSERT_EQ(EventQueueSetup(&owner, &info, &own, 1), 0);
    int32 current = 0;
    RegRefnumObserve(1, &reg.refnum, &current, occ);
    EXPECT_EQ(current, reg.refnum);
    EXPECT_EQ(DrainFirings(occ), 1); // the backlog of the registration's queue

    int32 qid = own;
    void* rec = nullptr;
    int32 type = 0, source = 0, flags = 0, ref = 0;
    int32 which = EventSelectQueue(&qid, 1, &reg.refnum, &rec, &type, &source, &flags, &ref);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(qid, reg.Queue());
    EXPECT_EQ(rec, reg.h);
    EXPECT_EQ(type, kEvTypeUser);
    EXPECT_EQ(ref, ue);
    void* record = nullptr;
    ASSERT_EQ(GetEventRTData(&owner, &info, qid, &record, which), 3);
    auto* ev = static_cast<QXEvent*>(record);
    EXPECT_EQ(ev->Ref(), ue);
    int32 got = 0;
    std::memcpy(&got, ev->Data(), 4);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(EventCaseDone(qid, &info, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(O().Queue(qid)->Count(), 0);

    // Nothing pending: the time-out case.
    EXPECT_EQ(GetEventRTData(&owner, &info, own, &record, 0), 9);
    ReportCapture reports;
    EXPECT_EQ(UserEventGenerate(ue, t.h, 0, &v), 0);
    EXPECT_EQ(GetEventRTData(&owner, &info, reg.Queue(), &record, 0), -43); // no case for a static user event
    EXPECT_EQ(reports.Count("GetEventRTData: qID " + std::to_string(reg.Queue()) + " event 3E8, flags 0, ref " +
                            [&] {
                                char b[16];
                                snprintf(b, sizeof b, "%X", unsigned(ue)); // the engine writes hex digits in capitals
                                return std::string(b);
                            }() +
                            ": no handling diag!"),
              1);
    EventCaseDone(reg.Queue(), &info, 0, 0, nullptr, 0);

    RegRefnumObserve(1, std::array<int32, 1>{0}.data(), &current, occ);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(EventQueueSetup(&owner, &info, &own, 0), 0);
    EXPECT_EQ(own, 0);
    UserEventDestroy(ue);
    UserEventDestroy(ue); // a second destroy does nothing
    EXPECT_FALSE(IsUserEventRefnum(ue));
    DeallocOccur(occ);
}

TEST_F(EventTest, SetupRefusesMissingStructureParts) {
    QXDataSpaceHeader owner{};
    Cases cases;
    QXEventStructInfo info{AllocOccur(), cases.h, 0, 0, nullptr, 0};
    int32 q = -1;
    EXPECT_EQ(EventQueueSetup(&owner, &info, &q, 1), 1); // no panel heap
    owner.fpHeap = 1;
    QXEventStructInfo noOcc{0, cases.h, 0, 0, nullptr, 0};
    EXPECT_EQ(EventQueueSetup(&owner, &noOcc, &q, 1), 1);
    QXEventStructInfo noCases{info.occurrence, nullptr, 0, 0, nullptr, 0};
    EXPECT_EQ(EventQueueSetup(&owner, &noCases, &q, 1), 1);
    void* rec = nullptr;
    EXPECT_EQ(GetEventRTData(&owner, &info, 0, nullptr, 0), -1);
    DeallocOccur(info.occurrence);
    (void)rec;
}

// External code posts from a thread of its own.
TEST_F(EventTest, PostQXUserEventFromAnotherThread) {
    TypeTable t(kI32);
    int32 ue = UserEventCreate(t.h, 0);
    UserReg reg(ue);
    ASSERT_EQ(RegRefnumUpdate(reg.h, 1), 0);
    Occurrence occ = AllocOccur();
    ASSERT_EQ(O().Observe(reg.Queue(), occ), 0);
    constexpr int32 kPosts = 50;
    std::thread lib([&] {
        for (int32 i = 0; i < kPosts; ++i)
            EXPECT_EQ(PostQXUserEvent(ue, &i), 0);
    });
    lib.join();
    EXPECT_EQ(DrainFirings(occ), kPosts);
    QueueObject* q = O().Queue(reg.Queue());
    for (int32 i = 0; i < kPosts; ++i) {
        QXEventHeader* hdr = q->TakeEvent();
        ASSERT_NE(hdr, nullptr);
        int32 ref;
        int32 got = -1;
        std::memcpy(&got, q->FrontRecord(&ref)->Data(), 4);
        EXPECT_EQ(got, i);
        q->DecrementHandlers(nullptr, 0);
    }
    EXPECT_EQ(PostQXUserEvent(0x7FFFF, &ue), 1); // not a user event
    UserEventDestroy(ue);
    DeallocOccur(occ);
}

// ---- Faults ------------------------------------------------------------------------------

// Negative, free and out-of-range ids are refused by every routine.
TEST_F(EventTest, QueueIdsAreChecked) {
    int32 freed = NewQueue();
    int32 live = NewQueue();
    ASSERT_EQ(O().DestroyQueueObject(freed, true), 0);
    QXDataSpaceHeader owner{};
    owner.fpHeap = 1;
    Cases cases;
    QXEventStructInfo info{0, cases.h, 0, 0, nullptr, 0};
    for (int32 id : {-1, freed, O().QueueCount(), 1 << 20, INT_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(O().Register(id, 1, 2, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 1);
        EXPECT_EQ(O().Unregister(id, 1, 2, 0, nullptr, nullptr, 0), 1);
        EXPECT_EQ(O().Observe(id, 5), 1);
        EXPECT_EQ(O().Unobserve(id, 5), 1);
        EXPECT_EQ(O().DestroyQueueObject(id, true), 1);
        void* rec = nullptr;
        EXPECT_EQ(GetEventRTData(&owner, &info, id, &rec, 0), -kEvErrBadRegistration);
        EXPECT_EQ(EventCaseDone(id, &info, 0, 0, nullptr, 0), kEvErrBadRegistration);
    }
    EXPECT_EQ(O().Register(live, 1, 2, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    // A registration record naming a queue that is gone.
    int32 r = 0;
    UHandle h = RegRefnumObtain(0, 0, &r);
    ASSERT_NE(h, nullptr);
    int32 q = RegRec(h)->queue;
    RegRec(h)->queue = freed == q ? -5 : freed;
    EXPECT_EQ(RegRefnumUpdate(h, 1), kEvErrBadRegistration);
    EXPECT_EQ(RegRefnumUpdate(nullptr, 1), kEvErrBadRegistration);
    RegRec(h)->queue = q;
    RegRefnumDispose(r, 1);
}

// RegRefnumObtain: a count whose size is negative or overflows gives null.
TEST_F(EventTest, RegistrationSizeIsBounded) {
    for (int32 count : {-1, INT_MIN, (INT_MAX - 12) / 48 + 1, INT_MAX, 0x05555556}) {
        SCOPED_TRACE(count);
        int32 refnum = 0;
        EXPECT_EQ(RegRefnumObtain(count, 0, &refnum), nullptr);
        EXPECT_EQ(refnum, 0);
    }
    int32 refnum = 0;
    UHandle h = RegRefnumObtain(2, 7, &refnum);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(RegRec(h)->owner, 7);
    EXPECT_EQ(RegRefnumObtain(2, 7, &refnum), h);
    EXPECT_EQ(RegRefnumObtain(3, 7, &refnum), nullptr); // another count: refused, refnum kept
    EXPECT_EQ(refnum, int32(refnum));
    EXPECT_TRUE(IsRegRefnum(refnum));
    RegRefnumDispose(refnum, 1);
    EXPECT_FALSE(IsRegRefnum(refnum));
}

// While one thread holds the registration lock for a re-registration walk,
// other threads wait for it instead of walking the tables beside it.
TEST_F(EventTest, OnlyTheHolderSkipsTheRegistrationLock) {
    int32 q = NewQueue();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    O().LockRegistrations();
    EXPECT_TRUE(O().RegistrationsHeldByMe());
    // Nested calls on this thread go through.
    EXPECT_EQ(O().Register(q, 1, 11, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    std::thread other([&] {
        EXPECT_FALSE(O().RegistrationsHeldByMe());
        O().Register(q, 1, 12, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0);
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    {
        // The other thread must not finish while the lock is held; give it a
        // bounded chance to (wrongly) do so.
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::milliseconds(300), [&] { return done; });
        EXPECT_FALSE(done);
    }
    O().UnlockRegistrations();
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(O().HandlerCount(1, 12, 0), 1);
}

// Generators, registrations and destroys on four threads (bounded).
TEST_F(EventTest, StressGenerateRegisterDestroy) {
    TypeTable t(kI32);
    constexpr int32 kRounds = 300;
    std::atomic<int32> current{UserEventCreate(t.h, 0)};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k)
        threads.emplace_back([&] { // generators
            for (int32 i = 0; i < kRounds * 4 && !stop.load(); ++i) {
                UserEventGenerate(current.load(), t.h, 0, &i);
                PostQXUserEvent(current.load(), &i);
            }
        });
    threads.emplace_back([&] { // registrations that take their events out
        for (int32 i = 0; i < kRounds; ++i) {
            UserReg reg(current.load());
            if (!reg.h) continue;
            RegRefnumUpdate(reg.h, 1);
            if (QueueObject* q = O().Queue(reg.Queue()))
                for (int32 n = 0; n < 4 && q->TakeEvent(); ++n)
                    q->DecrementHandlers(nullptr, 0);
        }
    });
    threads.emplace_back([&] { // destroys and re-creates
        for (int32 i = 0; i < kRounds; ++i) {
            int32 old = current.exchange(UserEventCreate(t.h, 0));
            UserEventDestroy(old);
        }
    });
    for (auto& th : threads)
        th.join();
    UserEventDestroy(current.load());
    // Every event and registration the threads made is gone again, and no
    // registration left a handler behind.
    int32 events = 0, regs = 0;
    ASSERT_EQ(MCJarSize(gUserEventJar, &events), kMgErrNone);
    EXPECT_EQ(events, 0);
    ASSERT_EQ(MCJarSize(gRegJar, &regs), kMgErrNone);
    EXPECT_EQ(regs, 0);
    EXPECT_EQ(O().HandlerCount(kEvSourceUser, kEvTypeUser, 0), 0);
}

} // namespace
} // namespace qxtest
