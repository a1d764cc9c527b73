// Queues and notifiers between clumps on real execution threads: fixture VIs
// whose clump waits through the routines of compiled code and is relaunched
// by a delivery, free space, a release, a cancel or its time-out. Every wait
// for the test is an event or a bounded pump, never a sleep.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qxapi/memory.h"
#include "tests/qxsource/exec/mech_fixture.h"

namespace qxtest {
namespace {

class MechRunTest : public MechTest {
protected:
    int32 Obtain(bool queue, int32 maximum = 4) {
        uInt8 created = 0;
        int32 refnum = 0;
        MgErr err = queue ? QueueObtain(nullptr, mI32.h(), 0, 1, &created, &refnum, maximum)
                          : NotifierObtain(nullptr, mI32.h(), 0, 1, &created, &refnum);
        EXPECT_EQ(err, kMgErrNone);
        return refnum;
    }
    // Enqueues v on q (with room for it) through a record of its own, as a
    // producer's clump does: what a waiter listed on q is handed.
    static MgErr EnqueueNow(int32 q, int32 v) {
        int32 buf = 0;
        RelaunchData rd{};
        MgErr err = RelaunchDataInit(
            &rd, nullptr, 0, 0, [](void*) {}, &buf);
        if (!err) err = QueueEnqueue(q, nullptr, 2, &v, -1, &rd);
        RelaunchDataDispose(&rd);
        return err;
    }
    // The number of elements q holds; -1 when its status cannot be had.
    static int32 QueueCount(int32 q) {
        int32 count = -1;
        if (QueueGetStatus(q, nullptr, nullptr, nullptr, &count, nullptr, nullptr, -1, nullptr, 0)) return -1;
        return count;
    }
    // A VI whose element, marked waiting (state 2, as compiled code marks
    // it), waits by `wait` on execution system 1; requeued by a reset it
    // ends. Relaunched otherwise (a delivery, a time-out) it ends with what
    // it received, or counts an error where no such run may come.
    MechVI* MarkedWaiter(const char* name, std::function<MgErr(MechVI&, QE*)> wait, bool relaunchIsError) {
        MechVI* d = MakeMechVI(name, 1, [wait, relaunchIsError](MechVI& m, QE* qe) -> uInt32 {
            if (qe->abortMark) return MechVI::End(); // requeued by the reset
            if (m.waiting) {
                m.waiting = false;
                if (relaunchIsError)
                    ++m.errors;
                else if (!m.rd.noData)
                    m.received.push_back(m.value);
                return MechVI::End();
            }
            m.waiting = true;
            qe->state = kQEWaiting2; // a waiting element: a reset requeues it
            if (wait(m, qe) == kMgErrNone) return 0;
            m.waiting = false;
            qe->state = kQEStarted;
            ++m.errors;
            return MechVI::End();
        });
        if (d) d->markWaiting = true;
        return d;
    }
    // The end a reset gave a waiting element whose wait it owned: the record
    // done without data, the element run once, no time-out, no error.
    void ExpectEndedByTheReset(MechVI* d) {
        ASSERT_TRUE(WaitIdle(d));
        ASSERT_TRUE(WaitFor([&] {
            RelaunchDataLock(&d->rd);
            const bool done = d->rd.done != 0;
            RelaunchDataUnlock(&d->rd);
            return done;
        }));
        ASSERT_TRUE(WaitIdle(d));
        EXPECT_EQ(d->timeouts.load(), 0);
        EXPECT_EQ(d->rd.noData, 1);
        EXPECT_EQ(d->finished.load(), 1);
        EXPECT_EQ(d->errors, 0);
    }
    // A VI that dequeues one element (timeout as given) and ends.
    MechVI* Dequeuer(const char* name, uInt32 esys, int32 q, int32 timeout) {
        return MakeMechVI(name, esys, [q, timeout](MechVI& m, QE* qe) -> uInt32 {
            if (m.waiting) {
                m.waiting = false;
                if (!m.rd.noData) m.received.push_back(m.value);
                return MechVI::End();
            }
            m.waiting = true;
            MgErr r = QueueDequeue(q, &m.value, timeout, &m.rd, qe, 0);
            if (r == kMgErrNone) return 0;
            m.waiting = false;
            if (r == kMechCompleted)
                m.received.push_back(m.value);
            else
                ++m.errors;
            return MechVI::End();
        });
    }
    TypeTable mI32{BuiltinTD(kTDI32)};
};

TEST_F(MechRunTest, ProducerAndConsumerThroughABoundedQueueKeepOrder) {
    constexpr int32 kN = 100000;
    const int32 q = Obtain(true, 4);
    MechVI* producer = MakeMechVI("producer", 1, [q](MechVI& m, QE* qe) -> uInt32 {
        m.waiting = false;
        if (m.rd.gone) return MechVI::End();
        while (m.count < kN) {
            m.value = m.count;
            m.waiting = true;
            MgErr r = QueueEnqueue(q, qe, 2, &m.value, -1, &m.rd);
            if (r == kMgErrNone) return 0; // relaunched when space frees up: retry
            m.waiting = false;
            if (r != kMechCompleted) {
                ++m.errors;
                return MechVI::End();
            }
            ++m.count;
        }
        return MechVI::End();
    });
    MechVI* consumer = MakeMechVI("consumer", 2, [q](MechVI& m, QE* qe) -> uInt32 {
        if (m.waiting) {
            m.waiting = false;
            if (m.rd.noData) return MechVI::End();
            if (m.value != m.count) ++m.errors;
            ++m.count;
        }
        while (m.count < kN) {
            m.waiting = true;
            MgErr r = QueueDequeue(q, &m.value, -1, &m.rd, qe, 0);
            if (r == kMgErrNone) return 0;
            m.waiting = false;
            if (r != kMechCompleted) {
                ++m.errors;
                return MechVI::End();
            }
            if (m.value != m.count) ++m.errors;
            ++m.count;
        }
        return MechVI::End();
    });
    ASSERT_NE(producer, nullptr);
    ASSERT_NE(consumer, nullptr);
    ASSERT_TRUE(Start(consumer));
    ASSERT_TRUE(Start(producer));
    ASSERT_TRUE(WaitIdle(producer, 300000));
    ASSERT_TRUE(WaitIdle(consumer, 300000));
    EXPECT_EQ(producer->count, kN);
    EXPECT_EQ(consumer->count, kN);
    EXPECT_EQ(producer->errors, 0);
    EXPECT_EQ(consumer->errors, 0);
    EXPECT_EQ(QueueCount(q), 0);
}

// Waits for one notification (copy), then ends.
uInt32 NotifierWaiter(MechVI& m, QE* qe, uInt8 waitForNew) {
    if (m.waiting) {
        m.waiting = false;
        if (!m.rd.noData) m.received.push_back(m.value);
        return MechVI::End();
    }
    m.waiting = true;
    MgErr r = NotifierWait(m.refnum, &m.value, -1, &m.rd, qe, 1, waitForNew, &m.lastSeq);
    if (r == kMgErrNone) return 0;
    m.waiting = false;
    if (r == kMechCompleted)
        m.received.push_back(m.value);
    else
        ++m.errors;
    return MechVI::End();
}

TEST_F(MechRunTest, NotifierReachesEveryWaiterWithACopy) {
    const int32 n = Obtain(false);
    std::vector<MechVI*> waiters;
    const char* names[3] = {"w1", "w2", "w3"};
    for (int32 i = 0; i < 3; ++i) {
        MechVI* m = MakeMechVI(names[i], uInt32(1 + i), [](MechVI& m, QE* qe) { return NotifierWaiter(m, qe, 0); });
        ASSERT_NE(m, nullptr);
        m->refnum = n;
        waiters.push_back(m);
        ASSERT_TRUE(Start(m));
    }
    ASSERT_TRUE(WaitFor([&] { return Removers(TheNotifierFactory(), n) == 3; }));
    int32 v = 42;
    ASSERT_EQ(NotifierSend(n, &v, mI32.h(), 0), kMgErrNone);
    int32 seq = 0;
    ASSERT_EQ(NotifierGetSequence(n, &seq), kMgErrNone);
    for (MechVI* m : waiters) {
        ASSERT_TRUE(WaitIdle(m));
        ASSERT_EQ(m->received.size(), 1u);
        EXPECT_EQ(m->received[0], 42);
        EXPECT_EQ(m->rd.done, 1);
        EXPECT_EQ(m->rd.sequence, seq);
    }
    // Every waiter took a copy; the notification was then stored and the
    // slot's old (default) value came back to the sender.
    EXPECT_EQ(v, 0);
    int32 stored = 0;
    ASSERT_EQ(NotifierGetStatus(n, nullptr, nullptr, mI32.h(), 0, &stored), kMgErrNone);
    EXPECT_EQ(stored, 42);
    // waitForNew waits although the stored notification is unseen by it.
    MechVI* fresh = MakeMechVI("fresh", 2, [](MechVI& m, QE* qe) { return NotifierWaiter(m, qe, 1); });
    fresh->refnum = n;
    ASSERT_TRUE(Start(fresh));
    ASSERT_TRUE(WaitFor([&] { return Removers(TheNotifierFactory(), n) == 1; }));
    v = 43;
    ASSERT_EQ(NotifierSend(n, &v, mI32.h(), 0), kMgErrNone);
    ASSERT_TRUE(WaitIdle(fresh));
    ASSERT_EQ(fresh->received.size(), 1u);
    EXPECT_EQ(fresh->received[0], 43);
}

TEST_F(MechRunTest, TimeOutsRelaunchAndTheNextWaitDropsTheStaleListing) {
    const int32 q = Obtain(true, 2);
    const int32 n = Obtain(false);
    // Dequeue with time-out 0, then wait without limit; notifier wait with
    // time-out 0.
    MechVI* d = MakeMechVI("deq", 1, [q](MechVI& m, QE* qe) -> uInt32 {
        if (m.waiting) {
            m.waiting = false;
            if (m.rd.noData) {
                // Timed out: still listed (stale) until this record waits again.
                if (Removers(TheQueueFactory(), q) != 1) ++m.errors;
            } else {
                m.received.push_back(m.value);
                return MechVI::End();
            }
        }
        m.waiting = true;
        MgErr r = QueueDequeue(q, &m.value, m.timeouts.load() ? -1 : 0, &m.rd, qe, 0);
        if (r == kMgErrNone) return 0;
        m.waiting = false;
        if (r == kMechCompleted)
            m.received.push_back(m.value);
        else
            ++m.errors;
        return MechVI::End();
    });
    MechVI* w = MakeMechVI("nwait", 2, [n](MechVI& m, QE* qe) -> uInt32 {
        if (m.waiting) {
            m.waiting = false;
            return MechVI::End();
        }
        m.waiting = true;
        if (NotifierWait(n, &m.value, 0, &m.rd, qe, 1, 0, &m.lastSeq) == kMgErrNone) return 0;
        ++m.errors;
        return MechVI::End();
    });
    ASSERT_TRUE(Start(d));
    ASSERT_TRUE(Start(w));
    ASSERT_TRUE(WaitIdle(w));
    EXPECT_EQ(w->timeouts.load(), 1);
    EXPECT_EQ(w->rd.noData, 1);
    // Timed out, then armed again (done 0, pending 1): one listing, the new one.
    ASSERT_TRUE(WaitFor([&] {
        RelaunchDataLock(&d->rd);
        const bool armed = d->timeouts.load() == 1 && d->rd.done == 0 && d->rd.pending == 1;
        RelaunchDataUnlock(&d->rd);
        return armed && Removers(TheQueueFactory(), q) == 1;
    }));
    // The one listing is the new wait: the element goes to it.
    EXPECT_EQ(EnqueueNow(q, 9), kMechCompleted);
    ASSERT_TRUE(WaitIdle(d));
    ASSERT_EQ(d->received.size(), 1u);
    EXPECT_EQ(d->received[0], 9);
    EXPECT_EQ(d->errors, 0);
    EXPECT_EQ(Removers(TheQueueFactory(), q), 0);
}

TEST_F(MechRunTest, MultipleWaitIsWokenThroughOneNotifier) {
    const int32 ns[3] = {Obtain(false), Obtain(false), Obtain(false)};
    TypeTable arr(BuiltinTD(kBTDArrayOfI32));
    MechVI* m = MakeMechVI("multi", 1, [&ns, &arr](MechVI& m, QE* qe) -> uInt32 {
        if (m.waiting) {
            m.waiting = false;
            return MechVI::End();
        }
        m.waiting = true;
        MgErr r = NotifierWaitMultiple(ns, 3, qe, -1, arr.h(), 0, nullptr, &m.rd, 0, &m.lastSeq, &m.list, nullptr);
        if (r == kMgErrNone) return 0;
        ++m.errors;
        return MechVI::End();
    });
    m->list = DSNewHClr(16);
    TDPutI32(*m->list, 3);
    std::memcpy(*m->list + 4, ns, 12);
    m->rd.buffer = &m->value;
    ASSERT_TRUE(Start(m));
    ASSERT_TRUE(WaitFor(
        [&] { return Removers(TheNotifierFactory(), ns[0]) == 1 && Removers(TheNotifierFactory(), ns[2]) == 1; }));
    int32 v = 77;
    ASSERT_EQ(NotifierSend(ns[1], &v, mI32.h(), 0), kMgErrNone);
    int32 seq = 0;
    NotifierGetSequence(ns[1], &seq);
    ASSERT_TRUE(WaitIdle(m));
    EXPECT_EQ(m->errors, 0);
    EXPECT_EQ(m->rd.refnum, ns[1]);
    EXPECT_EQ(m->rd.sequence, seq);
    EXPECT_EQ(m->value, 77);
    // Still listed (done) on the other two; a send there passes it by.
    v = 78;
    ASSERT_EQ(NotifierSend(ns[0], &v, mI32.h(), 0), kMgErrNone);
    EXPECT_EQ(m->value, 77);
    m->rd.refnumList = nullptr;
    DSDisposeHandle(m->list);
}

TEST_F(MechRunTest, ReleaseWakesWaitersAsGone) {
    const int32 q = Obtain(true, 4);
    MechVI* d = Dequeuer("gone", 1, q, -1);
    ASSERT_TRUE(Start(d));
    ASSERT_TRUE(WaitFor([&] { return Removers(TheQueueFactory(), q) == 1; }));
    ASSERT_EQ(QueueRelease(q, 0, nullptr, nullptr, -1, nullptr), kMgErrNone);
    ASSERT_TRUE(WaitIdle(d));
    EXPECT_EQ(d->rd.noData, 1);
    EXPECT_EQ(d->rd.gone, 1);
    EXPECT_EQ(d->rd.refnum, q);
    EXPECT_TRUE(d->received.empty());
}

TEST_F(MechRunTest, ResetOfAWaitingElementLeavesNoListingThatRequeuesIt) {
    const int32 q = Obtain(true, 4);
    MechVI* d = MarkedWaiter(
        "resetme", [q](MechVI& m, QE* qe) { return QueueDequeue(q, &m.value, -1, &m.rd, qe, 0); }, false);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(Start(d));
    ASSERT_TRUE(WaitFor([&] { return Removers(TheQueueFactory(), q) == 1; }));
    ASSERT_EQ(AbortVI(d->t->ds, false), kMgErrNone);
    ASSERT_TRUE(WaitIdle(d));
    ASSERT_EQ(d->finished.load(), 1);
    ASSERT_EQ(Removers(TheQueueFactory(), q), 1);
    // The record is still listed; a delivery must neither fill it nor queue
    // the idle VI's element again.
    EXPECT_EQ(EnqueueNow(q, 5), kMechCompleted);
    EXPECT_EQ(QueueCount(q), 1);
    // The element did not reach the record's buffer. (Whether the record
    // reads done depends on whether the reset came before the routine armed
    // the wait, which then ended done without data: not on the delivery.)
    EXPECT_EQ(d->value, 0);
    EXPECT_TRUE(d->received.empty());
    EXPECT_EQ(d->t->e1()->state, 0);
    EXPECT_EQ(d->finished.load(), 1);
}

// A record left listed (its wait reset, or timed out) and then disposed, as
// a data space's record is when its VI goes, leaves the queue's lists: a
// later delivery does not reach the disposed record.
TEST_F(MechRunTest, ADisposedRecordLeavesTheListsItWasLeftOn) {
    struct Case {
        const char* name;
        int32 timeout;
        bool reset;
    };
    for (const Case& c : {Case{"reset", -1, true}, Case{"timed out", 50, false}}) {
        SCOPED_TRACE(c.name);
        const int32 q = Obtain(true, 4);
        const int32 timeout = c.timeout;
        MechVI* d = MarkedWaiter(
            c.name, [q, timeout](MechVI& m, QE* qe) { return QueueDequeue(q, &m.value, timeout, &m.rd, qe, 0); },
            false);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(Start(d));
        ASSERT_TRUE(WaitFor([&] { return Removers(TheQueueFactory(), q) == 1 || d->finished.load() > 0; }));
        if (c.reset) {
            ASSERT_EQ(AbortVI(d->t->ds, false), kMgErrNone);
        }
        ASSERT_TRUE(WaitIdle(d));
        ASSERT_EQ(d->finished.load(), 1);
        ASSERT_EQ(Removers(TheQueueFactory(), q), 1); // left listed
        RelaunchDataDispose(&d->rd);
        EXPECT_EQ(Removers(TheQueueFactory(), q), 0);
        EXPECT_EQ(EnqueueNow(q, 5), kMechCompleted);
        EXPECT_EQ(QueueCount(q), 1);
        EXPECT_EQ(d->value, 0);
        EXPECT_EQ(d->errors, 0);
        EXPECT_EQ(d->timeouts.load(), c.reset ? 0 : 1);
    }
}

// A time-out armed before the reset fires after it: the reset requeued the
// element, so the record's handler marks it done and queues nothing.
TEST_F(MechRunTest, ATimeOutAfterTheResetOfAWaitingElementQueuesNothing) {
    const int32 q = Obtain(true, 4);
    // Requeued by anything but the reset, the element would run a second time.
    MechVI* d = MarkedWaiter(
        "timedreset", [q](MechVI& m, QE* qe) { return QueueDequeue(q, &m.value, 400, &m.rd, qe, 0); }, true);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(Start(d));
    ASSERT_TRUE(WaitFor([&] { return Removers(TheQueueFactory(), q) == 1; }));
    ASSERT_EQ(AbortVI(d->t->ds, false), kMgErrNone);
    // The time-out has run once the record reads done.
    ExpectEndedByTheReset(d);
}

// One execution thread per system: an element that a reset requeues while its
// clump still runs waits for that thread.
class MechResetTest : public MechRunTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }

    using Wait = std::function<MgErr(MechVI&, QE*)>;
    struct WaitCase {
        const char* name;
        Wait wait;
    };
    // The four waits an element can be made to wait in: a dequeue from an
    // empty queue, an enqueue on a full one, a notifier's wait, and a wait on
    // two notifiers (mSeveral, which WaitOnSeveral lists for the VI).
    std::vector<WaitCase> FourWaits() {
        const int32 emptyQueue = Obtain(true, 4);
        const int32 fullQueue = Obtain(true, 1);
        EXPECT_EQ(EnqueueNow(fullQueue, 7), kMechCompleted);
        const int32 notifier = Obtain(false);
        mSeveral[0] = Obtain(false);
        mSeveral[1] = Obtain(false);
        const int32* several = mSeveral;
        return {
            {"dequeue", [=](MechVI& m, QE* qe) { return QueueDequeue(emptyQueue, &m.value, -1, &m.rd, qe, 0); }},
            {"enqueue", [=](MechVI& m, QE* qe) { return QueueEnqueue(fullQueue, qe, 2, &m.value, -1, &m.rd); }},
            {"notifier",
             [=](MechVI& m, QE* qe) { return NotifierWait(notifier, &m.value, -1, &m.rd, qe, 1, 0, &m.lastSeq); }},
            {"multiple",
             [=](MechVI& m, QE* qe) {
                 return NotifierWaitMultiple(several, 2, qe, -1, nullptr, -1, nullptr, &m.rd, 0, &m.lastSeq, &m.list,
                                             nullptr);
             }},
        };
    }
    // The notifiers of the wait on several, as the VI's list.
    void WaitOnSeveral(MechVI* d) {
        d->list = DSNewHClr(12);
        TDPutI32(*d->list, 2);
        std::memcpy(*d->list + 4, mSeveral, 8);
    }
    void DropTheList(MechVI* d) {
        DSDisposeHandle(d->list);
        d->list = nullptr;
    }

    int32 mSeveral[2] = {};
};

// The reset comes after the routine was called by an element marked waiting
// and before it arms the wait (the test holds the record, which the routine
// locks before it lists and arms): the reset requeues the element, so the
// wait ends there, done without data, and nothing else queues the element.
TEST_F(MechResetTest, AResetBeforeTheWaitIsArmedRunsTheElementOnce) {
    for (const WaitCase& c : FourWaits()) {
        SCOPED_TRACE(c.name);
        MechVI* d = MarkedWaiter(c.name, c.wait, true);
        ASSERT_NE(d, nullptr);
        WaitOnSeveral(d);
        RelaunchDataLock(&d->rd);
        ASSERT_TRUE(Start(d));
        // A held mutex's count is its number of waiters.
        ThMutex held = d->rd.mutex;
        ASSERT_TRUE(WaitFor([held] { return __atomic_load_n(&held->count, __ATOMIC_ACQUIRE) > 0; }));
        ASSERT_EQ(AbortVI(d->t->ds, false), kMgErrNone);
        RelaunchDataUnlock(&d->rd);
        ExpectEndedByTheReset(d);
        DropTheList(d);
    }
}

// The reset comes after compiled code marked its element waiting and before
// it called the waiting routine (the test holds the clump between the two,
// on the one thread of its system): the reset takes the mark and requeues
// the element, so the routine must find the wait the reset's and end it,
// done without data; the element then runs once more, from the requeue, and
// never a second time from its record (its procedure runs as the time-out).
TEST_F(MechResetTest, AResetBetweenTheMarkAndTheRoutinesCallRunsTheElementOnce) {
    for (const WaitCase& c : FourWaits()) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> marked{false};
        std::atomic<bool> go{false};
        std::atomic<bool> heldTooLong{false};
        const Wait wait = c.wait;
        MechVI* d = MarkedWaiter(
            c.name,
            [&marked, &go, &heldTooLong, wait](MechVI& m, QE* qe) {
                // Marked waiting: held here until the reset has come.
                marked = true;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!go.load()) {
                    if (std::chrono::steady_clock::now() > end) {
                        heldTooLong = true;
                        break;
                    }
                    std::this_thread::yield();
                }
                return wait(m, qe);
            },
            true);
        ASSERT_NE(d, nullptr);
        WaitOnSeveral(d);
        ASSERT_TRUE(Start(d));
        ASSERT_TRUE(WaitFor([&] { return marked.load(); }));
        const MgErr abort = AbortVI(d->t->ds, false);
        go = true;
        ASSERT_EQ(abort, kMgErrNone);
        ExpectEndedByTheReset(d);
        EXPECT_FALSE(heldTooLong.load());
        DropTheList(d);
    }
}

TEST_F(MechRunTest, ShutdownReleasesRefnumsAfterTheThreadsStopped) {
    const int32 q = Obtain(true, 4);
    MechVI* d = Dequeuer("late", 1, q, -1);
    ASSERT_TRUE(Start(d));
    ASSERT_TRUE(WaitFor([&] { return Removers(TheQueueFactory(), q) == 1; }));
    FinishExec();
    mStarted = false;
    const int32 dropped = ExecDroppedAfterFinish();
    MechFactoriesUninit(); // relaunches the waiter: its element is dropped, not queued
    mFactories = false;
    EXPECT_EQ(ExecDroppedAfterFinish(), dropped + 1);
    EXPECT_EQ(d->rd.done, 1);
    EXPECT_EQ(d->rd.gone, 1);
    EXPECT_TRUE(d->received.empty());
}

TEST_F(MechRunTest, SendersAndRewaitingMultipleWaitsDoNotDeadlock) {
    constexpr int32 kRounds = 400;
    const int32 ns[3] = {Obtain(false), Obtain(false), Obtain(false)};
    TypeTable arr(BuiltinTD(kBTDArrayOfI32));
    std::vector<MechVI*> waiters;
    for (uInt32 es : {1u, 2u}) {
        MechVI* m = MakeMechVI(es == 1 ? "mw1" : "mw2", es, [&ns, &arr](MechVI& m, QE* qe) -> uInt32 {
            if (m.waiting) {
                m.waiting = false;
                ++m.count;
            }
            while (m.count < kRounds) {
                m.waiting = true;
                MgErr r =
                    NotifierWaitMultiple(ns, 3, qe, -1, arr.h(), 0, nullptr, &m.rd, 0, &m.lastSeq, &m.list, nullptr);
                if (r == kMgErrNone) return 0;
                m.waiting = false;
                if (r != kMechCompleted) {
                    ++m.errors;
                    return MechVI::End();
                }
                ++m.count;
            }
            return MechVI::End();
        });
        ASSERT_NE(m, nullptr);
        m->list = DSNewHClr(16);
        TDPutI32(*m->list, 3);
        std::memcpy(*m->list + 4, ns, 12);
        m->rd.buffer = &m->value;
        waiters.push_back(m);
    }
    for (MechVI* m : waiters)
        ASSERT_TRUE(Start(m));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int32 s = 0; s < 2; ++s) {
        senders.emplace_back([&, s] {
            // Bounded: stops when the waiters are through or after a cap.
            for (int32 i = 0; i < 5000000 && !stop.load(); ++i) {
                int32 v = i;
                NotifierSend(ns[(i + s) % 3], &v, mI32.h(), 0);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    bool done = true;
    for (MechVI* m : waiters)
        done = done && WaitIdle(m, 120000);
    stop = true;
    if (!done) {
        // Deadlocked threads cannot be joined or stopped: report and end.
        std::fprintf(stderr, "multiple waits did not finish (%d, %d of %d rounds): deadlock or lost wake-up\n",
                     waiters[0]->count, waiters[1]->count, kRounds);
        std::fflush(stderr);
        std::_Exit(1);
    }
    for (auto& t : senders)
        t.join();
    for (MechVI* m : waiters) {
        EXPECT_EQ(m->count, kRounds);
        EXPECT_EQ(m->errors, 0);
        m->rd.refnumList = nullptr;
        DSDisposeHandle(m->list);
    }
}

} // namespace
} // namespace qxtest
