// The subVI entrance and exit as compiled code calls them, with the stack at
// every alignment (the first argument 0, 4, 8 or 12 bytes past a 16-byte
// boundary): the usual call, whose entrance and exit make no frame, and the
// cases they hand on to the engine's full routines: the first call of a
// fresh entry, a traced caller, node debugging on, an aborted caller, an
// entry another caller holds (the caller queued, then handed the entry by
// the exit), and a biased call whose bias another thread revokes while it is
// inside. Each leaves the records as the engine always has, answers as it
// always has, and leaves the caller's EBX, ESI and EDI as they were.
//
// The calls are made directly on the main thread for its context (the
// user-interface system, one thread), as its loop would run the caller's
// clump; the test clears what they leave current afterwards.

#include <atomic>
#include <string>
#include <thread>

#include "platform/threads.h"
#include "qxsource/exec/subvicall.h"
#include "tests/qxsource/exec/exec_fixture.h"

extern "C" uInt32 QXT_CallSkewed(void* fn, uInt32 skew, uInt32 a0, uInt32 a1, int32* clobbered);

namespace qxtest {
namespace {

constexpr uInt32 kSkews[] = {0, 4, 8, 12};

uInt32 U(const void* p) {
    return uInt32(reinterpret_cast<uintptr_t>(p));
}

bool Biasable() {
    static const bool usable = pl::BarrierOnAllThreads();
    return usable;
}

class SubVICallTest : public ExecTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }

    void SetUp() override {
        ExecTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ctx = MainExecContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ctx->current, nullptr);
        sub = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
        caller = MakeVI("caller", {.execSystem = 0, .entry = Code(QXT_CallLoop)});
        other = MakeVI("other", {.execSystem = 0, .entry = Code(QXT_CallLoop)});
        ASSERT_TRUE(sub && caller && other);
        sub->ds->priority = uInt8(ctx->priority); // runs where its caller does
    }

    void TearDown() override {
        if (ctx) ctx->current = nullptr;
        tQXHandedBack = nullptr;
        ExecTest::TearDown();
    }

    // The caller's own element on the main context (at the queue level of its
    // priority, as queuing sets it), its call record marked in progress as a
    // subVI node's code marks it.
    QE* Calling(TestVI* t) {
        QE* qe = t->e1();
        qe->ctx = ctx;
        qe->level = qe->ds->priority;
        qe->callRecord = &t->data()->call;
        t->data()->call.callFlags |= kCallInProgress;
        return qe;
    }

    uInt32 Enter(QE* qe, uInt32 skew) {
        int32 clobbered = -1;
        const uInt32 r = QXT_CallSkewed(reinterpret_cast<void*>(&VIEntrance), skew, U(qe), U(sub->entry()), &clobbered);
        EXPECT_EQ(clobbered, 0) << "entrance, skew " << skew;
        return r;
    }
    uInt32 Exit(uInt32 skew) {
        int32 clobbered = -1;
        const uInt32 r = QXT_CallSkewed(reinterpret_cast<void*>(&VIExit), skew, U(sub->entry()), 0, &clobbered);
        EXPECT_EQ(clobbered, 0) << "exit, skew " << skew;
        return r;
    }

    // The callee entered inline by qe: its records as the entrance leaves
    // them.
    void ExpectEnteredInline(QE* qe, uInt32 generation, uInt32 skew) {
        QE* eq = &sub->entry()->entryQE;
        EXPECT_EQ(sub->entry()->owner, qe) << skew;
        EXPECT_EQ(DSB(sub->ds)->entered, 1) << skew;
        EXPECT_EQ(DSA(sub->ds)->generation, generation + 1) << skew;
        EXPECT_EQ(sub->ds->callerDS, U(qe->ds)) << skew;
        EXPECT_EQ(qe->callerCtx, ctx) << skew;
        EXPECT_EQ(CallOf(qe)->callee, DSVI(sub->ds)) << skew;
        EXPECT_EQ(DSB(sub->ds)->callHasFlags, 1) << skew;
        EXPECT_EQ(DSB(sub->ds)->debugBits & 2, 2) << skew;
        EXPECT_EQ(eq->ctx, ctx) << skew;
        EXPECT_EQ(sub->entry()->runQueue, ctx->prEQ) << skew;
        EXPECT_EQ(ctx->current, eq) << skew;
        EXPECT_EQ(tQXHandedBack, eq) << skew;
    }

    // The exit of qe's call has freed the entry and continued qe here.
    void ExpectLeftToCaller(QE* qe, uInt32 answer, uInt32 generation, uInt32 skew) {
        EXPECT_EQ(answer, U(qe)) << skew;
        ExpectEntryFree(generation, skew);
        EXPECT_EQ(CallOf(qe)->callFlags & kCallInProgress, 0u) << skew;
        EXPECT_EQ(ctx->current, qe) << skew;
        EXPECT_EQ(tQXHandedBack, qe) << skew;
    }

    void ExpectEntryFree(uInt32 generation, uInt32 skew) {
        EXPECT_EQ(sub->entry()->owner, nullptr) << skew;
        EXPECT_EQ(DSC(sub->ds)->entryBusy, 0) << skew;
        EXPECT_EQ(DSB(sub->ds)->entered, 0) << skew;
        EXPECT_EQ(DSA(sub->ds)->generation, generation) << skew;
        EXPECT_EQ(sub->entry()->entryQE.state, kQEIdle) << skew;
        EXPECT_EQ(sub->entry()->runQueue, nullptr) << skew;
    }

    // What a call leaves current, cleared as the loop would take it.
    void Settle() {
        ctx->current = nullptr;
        tQXHandedBack = nullptr;
    }

    // One whole call by qe, entrance and exit at the skew.
    void CallThrough(QE* qe, uInt32 skew) {
        const uInt32 g = DSA(sub->ds)->generation;
        ASSERT_EQ(Enter(qe, skew), 1u) << skew;
        ExpectEnteredInline(qe, g, skew);
        const uInt32 answer = Exit(skew);
        ExpectLeftToCaller(qe, answer, g + 2, skew);
        Settle();
    }

    // The entry handed on to next: its element, queued here at the start
    // code, is run by the loop (taken from the queue) and exits to next.
    void RunHandedOnCall(QE* next, uInt32 skew) {
        QE* eq = &sub->entry()->entryQE;
        EXPECT_EQ(eq->codeAddr, DSB(sub->ds)->startCode) << skew;
        Settle();
        ASSERT_EQ(DeqExecQ(ctx->prEQ, 0, ctx), eq) << skew;
        eq->ctx = ctx;
        ctx->current = eq;
        const uInt32 g = DSA(sub->ds)->generation;
        const uInt32 answer = Exit(skew);
        ExpectLeftToCaller(next, answer, g + 1, skew);
        Settle();
    }

    static QXCallRecord* CallOf(QE* qe) { return static_cast<QXCallRecord*>(qe->callRecord); }

    ExecContext* ctx = nullptr;
    TestVI* sub = nullptr;
    TestVI* caller = nullptr;
    TestVI* other = nullptr;
};

// The usual call at every alignment; the first call of the fresh entry
// (taken by the full entrance, which biases it to this thread) as well.
TEST_F(SubVICallTest, UsualCallsAtEveryAlignment) {
    QE* qe = Calling(caller);
    EXPECT_EQ(DSC(sub->ds)->entryBias, kEntryBiasFresh);
    for (int32 round = 0; round < 2; ++round)
        for (uInt32 skew : kSkews) {
            CallThrough(qe, skew);
            // The call's marks are set again on the next call even when the
            // callee cleared them meanwhile.
            DSB(sub->ds)->debugBits &= uInt8(~2);
            DSB(sub->ds)->callHasFlags = 0;
            CallOf(qe)->callFlags |= kCallInProgress;
        }
    if (Biasable()) {
        EXPECT_LT(DSC(sub->ds)->entryBias, kEntryBiasRevoking);
    } else {
        EXPECT_EQ(DSC(sub->ds)->entryBias, kEntryBiasRevoked);
    }
}

// A traced context (the trace tool's bit, then profiling alone) and a callee
// with node debugging on: the full routines take these calls, which end as
// the usual ones do.
TEST_F(SubVICallTest, TracedAndDebuggedCallsEndAsUsualOnes) {
    QE* qe = Calling(caller);
    CallThrough(qe, 0); // the entry's first call
    CallOf(qe)->callFlags |= kCallInProgress;
    struct Case {
        const char* name;
        uInt32 traceFlags;
        uInt8 nodeDebug;
    };
    for (const Case& c : {Case{"trace tool", 2, 0}, Case{"profiling", 1, 0}, Case{"node debugging", 0, 1}}) {
        SCOPED_TRACE(c.name);
        ctx->traceFlags = c.traceFlags;
        DSB(sub->ds)->nodeDebug = c.nodeDebug;
        for (uInt32 skew : kSkews) {
            CallThrough(qe, skew);
            CallOf(qe)->callFlags |= kCallInProgress;
        }
        ctx->traceFlags = 0;
        DSB(sub->ds)->nodeDebug = 0;
    }
}

// A caller being reset enters nothing: its call's mark is cleared and it goes
// back to its run queue to end its run; the entry stays free.
TEST_F(SubVICallTest, AnAbortedCallerIsSentBackToItsQueue) {
    QE* qe = Calling(caller);
    CallThrough(qe, 0);
    for (uInt32 skew : kSkews) {
        CallOf(qe)->callFlags |= kCallInProgress;
        qe->abortMark = 1;
        const uInt32 g = DSA(sub->ds)->generation;
        EXPECT_EQ(Enter(qe, skew), 0u) << skew;
        ExpectEntryFree(g, skew);
        EXPECT_EQ(CallOf(qe)->callFlags & kCallInProgress, 0u) << skew;
        EXPECT_EQ(ctx->current, nullptr) << skew;
        EXPECT_EQ(tQXHandedBack, nullptr) << skew;
        ASSERT_TRUE(QEQueuedOn(ctx->prEQ, qe)) << skew;
        EXPECT_EQ(DeqExecQ(ctx->prEQ, 0, ctx), qe) << skew;
        qe->abortMark = 0;
    }
}

// Of two callers, the second finds the entry held: it waits in the entry's
// queue (the entrance answers 0), and the first one's exit continues its
// own caller here and hands the entry to the waiting one, whose entry
// element is queued at the start code; that call then runs and exits. On
// the shared protocol (bias revoked) and, from a fresh entry, biased.
TEST_F(SubVICallTest, AHeldEntryQueuesTheNextCallerAndTheExitHandsItOn) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "biased");
        for (uInt32 skew : kSkews) {
            if (shared) DSC(sub->ds)->entryBias = kEntryBiasRevoked;
            QE* first = Calling(caller);
            QE* next = Calling(other);
            const uInt32 g = DSA(sub->ds)->generation;
            ASSERT_EQ(Enter(first, skew), 1u) << skew;
            ExpectEnteredInline(first, g, skew);
            Settle();
            EXPECT_EQ(Enter(next, skew), 0u) << skew;
            EXPECT_EQ(sub->entry()->owner, first) << skew;
            EXPECT_EQ(ctx->current, nullptr) << skew;
            EXPECT_EQ(static_cast<ExecQ*>(sub->entry()->waiting)->count, 1) << skew;
            // The first call ends: its caller continues here, the entry passes
            // to the next caller, whose call starts on this run queue.
            ctx->current = &sub->entry()->entryQE;
            EXPECT_EQ(Exit(skew), U(first)) << skew;
            EXPECT_EQ(CallOf(first)->callFlags & kCallInProgress, 0u) << skew;
            EXPECT_EQ(ctx->current, first) << skew;
            EXPECT_EQ(sub->entry()->owner, next) << skew;
            EXPECT_EQ(DSB(sub->ds)->entered, 1) << skew;
            EXPECT_EQ(static_cast<ExecQ*>(sub->entry()->waiting)->count, 0) << skew;
            RunHandedOnCall(next, skew);
            // Fresh again for the biased round.
            if (!shared) {
                EXPECT_EQ(DSC(sub->ds)->entryBias, kEntryBiasRevoked) << skew;
            }
            DSC(sub->ds)->entryBias = kEntryBiasFresh;
        }
    }
}

// A call that came in by the bias is inside when another thread's caller
// revokes the bias and waits: the biased exit sees the revocation, continues
// its caller here and hands the entry to the waiting caller.
TEST_F(SubVICallTest, ABiasRevokedWhileInsideHandsTheEntryOn) {
    if (!Biasable()) GTEST_SKIP() << "no barrier on every thread here: entries are never biased";
    for (uInt32 skew : kSkews) {
        DSC(sub->ds)->entryBias = kEntryBiasFresh;
        QE* first = Calling(caller);
        QE* next = Calling(other);
        CallThrough(first, skew); // biased to this thread
        ASSERT_LT(DSC(sub->ds)->entryBias, kEntryBiasRevoking) << skew;
        CallOf(first)->callFlags |= kCallInProgress;
        const uInt32 g = DSA(sub->ds)->generation;
        ASSERT_EQ(Enter(first, skew), 1u) << skew;
        ExpectEnteredInline(first, g, skew);
        EXPECT_EQ(DSC(sub->ds)->entryBusy, 1) << skew;
        uInt32 nextAnswer = 99;
        std::thread([&] { nextAnswer = Enter(next, skew); }).join();
        EXPECT_EQ(nextAnswer, 0u) << skew;
        EXPECT_EQ(DSC(sub->ds)->entryBias, kEntryBiasRevoked) << skew;
        EXPECT_EQ(sub->entry()->owner, first) << skew;
        EXPECT_EQ(static_cast<ExecQ*>(sub->entry()->waiting)->count, 1) << skew;
        EXPECT_EQ(Exit(skew), U(first)) << skew;
        EXPECT_EQ(ctx->current, first) << skew;
        EXPECT_EQ(CallOf(first)->callFlags & kCallInProgress, 0u) << skew;
        EXPECT_EQ(sub->entry()->owner, next) << skew;
        EXPECT_EQ(DSC(sub->ds)->entryBusy, 0) << skew;
        RunHandedOnCall(next, skew);
    }
}

} // namespace
} // namespace qxtest
