// A clump whose call answers 55 (pending) gives its thread up (answers 0);
// the call's completion, on whatever thread it comes, stores the outcome and
// puts the element back on its run queue with ScheduleQE. Nothing marks an
// element as running: when the completion comes before the clump has come
// back to the clump loop, another execution thread of the same system may
// already take the element and run its resume code while the first run is
// still inside the call. The convention that makes this sound is that the
// clump's resume address and state are written before the call and nothing
// of the element or its data space is touched after a pending answer; the
// loop, for its part, does nothing with an element whose clump answered 0.
// These tests open the window on purpose, on real execution threads, and
// check both halves: the resumed run starts on a second thread while the
// first is still in its call, and the first run's loop leaves the element to
// it (its context, its code address, its run queue).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "tests/qxsource/exec/mech_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/wait_until.h"

namespace qxtest {
namespace {

constexpr MgErr kPending = 55;
constexpr int32 kWaitMs = 20000;

template <class T> T Load(T& x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}

// A parameter block as the covers of pending calls take it: the calling
// clump's element (cleared by whoever is done with it) and the status that
// the completion stores.
struct PendingBlock {
    QE* qe = nullptr;
    MgErr status = -1;
};

// The completion of a pending call, as the covers end one: the element field
// is cleared (the element is scheduled once), the status stored, the element
// handed back to its run queue.
void Complete(PendingBlock* pb, MgErr err) {
    QE* qe = pb->qe;
    pb->qe = nullptr;
    std::atomic_ref<MgErr>(pb->status).store(err, std::memory_order_release);
    if (qe) ScheduleQE(qe);
}

// Where the completion of the call comes from.
enum class CompletedBy {
    kOtherThread, // a thread of the call's own (the connection layer's, say)
    kWithinCall,  // the call itself, before it answers (a peer that answered at once)
};

void PrintTo(CompletedBy by, std::ostream* os) {
    *os << (by == CompletedBy::kOtherThread ? "completed on another thread" : "completed within the call");
}

// One pending call and what the two runs of the clump saw.
struct Window {
    CompletedBy by = CompletedBy::kOtherThread;
    PendingBlock pb;
    std::atomic<int32> entries{0};
    std::atomic<bool> inCall{false};
    ExecContext* firstCtx = nullptr;
    std::thread::id firstThread;
    // Written by the resumed run.
    ExecContext* secondCtx = nullptr;
    std::thread::id secondThread;
    bool firstStillInCall = false;
    bool firstLetGo = false;
    ExecContext* ctxAfter = nullptr;
    uInt32 codeAfter = 0;
    bool queuedAfter = true;
    MgErr statusSeen = -1;
    // The resumed run has started (the call waits for it, bounded).
    std::mutex lock;
    std::condition_variable resumed;
    bool resumedFlag = false;
    bool callSawResume = false;
    // The completer.
    std::condition_variable go;
    bool goFlag = false;
    bool stop = false; // the test ends: a completer still waiting completes nothing
    std::thread completer;

    // The pending call: hands the block to its completion and answers 55
    // only once the completion has run the element again elsewhere (or the
    // bound has passed), so that the first run is still inside the call
    // while the second one runs.
    MgErr Call(PendingBlock* block) {
        inCall.store(true);
        if (by == CompletedBy::kWithinCall) {
            Complete(block, kMgErrNone);
        } else {
            std::lock_guard<std::mutex> hold(lock);
            goFlag = true;
            go.notify_all();
        }
        {
            std::unique_lock<std::mutex> hold(lock);
            callSawResume = resumed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [this] { return resumedFlag; });
        }
        inCall.store(false);
        return kPending;
    }
    void StartCompleter() {
        completer = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock);
            go.wait_for(hold, std::chrono::milliseconds(kWaitMs), [this] { return goFlag || stop; });
            if (!goFlag) return;
            hold.unlock();
            Complete(&pb, kMgErrNone);
        });
    }
    void Resumed() {
        std::lock_guard<std::mutex> hold(lock);
        resumedFlag = true;
        resumed.notify_all();
    }
    ~Window() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
            go.notify_all();
        }
        if (completer.joinable()) completer.join();
    }
};

class PendingCallTest : public MechTest, public ::testing::WithParamInterface<CompletedBy> {
protected:
    // A VI whose clump makes the one pending call of w and, resumed, reads
    // its outcome and ends. The resume state (count) is written before the
    // call; after the pending answer the first run touches nothing.
    MechVI* PendingCaller(Window* w) {
        return MakeMechVI("pending", 1, [w](MechVI& m, QE* qe) -> uInt32 {
            ++w->entries;
            if (m.count == 0) {
                w->firstCtx = qe->ctx;
                w->firstThread = std::this_thread::get_id();
                m.count = 1;
                w->pb.qe = qe;
                const MgErr r = w->Call(&w->pb);
                if (r == kPending) return 0; // the completion schedules the element
                ++m.errors;
                return MechVI::End();
            }
            // Resumed by the completion.
            w->secondCtx = qe->ctx;
            w->secondThread = std::this_thread::get_id();
            w->firstStillInCall = w->inCall.load();
            ExecContext* first = w->firstCtx;
            w->Resumed();
            // The first run's loop drops the element from its context once
            // its clump has answered 0; from then on nothing of the element
            // is its to change.
            w->firstLetGo = WaitUntil([first, qe] { return Load(first->current) != qe; }, kWaitMs);
            w->ctxAfter = qe->ctx;
            w->codeAfter = qe->codeAddr;
            w->queuedAfter = QEQueuedOn(qe->ctx->prEQ, qe);
            w->statusSeen = std::atomic_ref<MgErr>(w->pb.status).load(std::memory_order_acquire);
            return MechVI::End();
        });
    }
};

TEST_P(PendingCallTest, ACompletionBeforeTheClumpReturnsRunsTheElementOnASecondThread) {
    Window w;
    w.by = GetParam();
    if (w.by == CompletedBy::kOtherThread) w.StartCompleter();
    MechVI* m = PendingCaller(&w);
    ASSERT_NE(m, nullptr);
    const int32 threads = ESysThreadCount(DSA(m->t->ds)->cachedESys);
    ASSERT_GE(threads, 2) << "the window needs two threads on one run queue";
    ReportCapture reports;
    ASSERT_TRUE(Start(m));
    ASSERT_TRUE(WaitIdle(m));

    // The resumed run started while the first one was still inside the
    // call, on another thread of the same system: no running mark, no
    // deferral.
    EXPECT_TRUE(w.callSawResume);
    EXPECT_TRUE(w.firstStillInCall);
    ASSERT_NE(w.firstCtx, nullptr);
    ASSERT_NE(w.secondCtx, nullptr);
    EXPECT_NE(w.secondCtx, w.firstCtx);
    EXPECT_NE(w.secondThread, w.firstThread);
    EXPECT_EQ(w.secondCtx->prEQ, w.firstCtx->prEQ);
    // The first run's loop let the element go and wrote nothing into it:
    // it keeps the second run's context and the resume address written
    // before the call, and is on no run queue.
    EXPECT_TRUE(w.firstLetGo);
    EXPECT_EQ(w.ctxAfter, w.secondCtx);
    EXPECT_EQ(w.codeAfter, Code(QXT_MechStep));
    EXPECT_FALSE(w.queuedAfter);
    // The resumed run read the completion's outcome; the clump ran twice,
    // the run ended once, and nothing was run a third time.
    EXPECT_EQ(w.statusSeen, kMgErrNone);
    EXPECT_EQ(w.entries.load(), 2);
    EXPECT_EQ(m->errors, 0);
    EXPECT_EQ(m->finished.load(), 1);
    EXPECT_EQ(ExecQCount(w.firstCtx->prEQ->runQ), 0);
    for (const CapturedReport& r : reports.Reports())
        EXPECT_EQ(r.message.find("both queued and current"), std::string::npos) << r.message;
}

INSTANTIATE_TEST_SUITE_P(Completion, PendingCallTest,
                         ::testing::Values(CompletedBy::kOtherThread, CompletedBy::kWithinCall),
                         [](const ::testing::TestParamInfo<CompletedBy>& p) {
                             return p.param == CompletedBy::kOtherThread ? std::string("OnAnotherThread")
                                                                         : std::string("WithinTheCall");
                         });

} // namespace
} // namespace qxtest
