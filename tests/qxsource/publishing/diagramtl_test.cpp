// Diagram publishing refnums over the in-process "test" scheme, called from
// real clumps on real execution threads (the execution fixture's VIs) and
// from the test's main thread: the routines' edge cases, a value written
// and read back, time-outs, properties, the release of a VI's refnums when
// it stops, and refnums released while a caller waits.

#include "qxsource/publishing/diagramtl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/window.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/filerefnumseams.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/typeddata/builtintd.h"
#include "tests/qxsource/exec/mech_fixture.h"
#include "tests/qxsource/publishing/tlscript.h"
#include "tests/support/seam_scope.h"

namespace {

using qxtest::MechVI;
using tlscript::MakeURL;
using tlscript::Outcome;
using tlscript::Value;

class DiagramTLTest : public tlscript::ScriptTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptTest::SetUp());
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        KQTLSetTestPollInterval(5);
        TLBaseClassInit();
        ASSERT_EQ(RTTesslineRefInit(), kMgErrNone);
        mURLs.push_back(
            MakeURL("test://here/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())));
    }
    void TearDown() override {
        RTTesslineRefUninit();
        TLBaseClassUninit();
        KQTLUninit();
        KQComUninit();
        for (LStrHandle h : mURLs)
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
        ScriptTest::TearDown();
        WEventQueueInit(0);
    }
    LStrHandle URL() const { return mURLs[0]; }

    static void Prepare(TLParamBlock* pb, Value* v, uChar* timedOut, QE* qe) {
        std::memset(pb, 0, sizeof *pb);
        pb->type = BuiltinTD(kTDI32);
        pb->data = v ? &v->block : nullptr;
        pb->timedOut = timedOut;
        pb->waitingQE = qe;
    }

    bool RunToEnd(const char* name, Script* sc) {
        MechVI* vi = Run(name, sc);
        return vi && Serve([&] { return Idle(vi); }) && sc->at == sc->steps.size();
    }
    // Serves the main thread (posted procedures, its occurrence handlers)
    // until pred holds; false after the bound.
    bool Serve(const std::function<bool()>& pred, int32 boundMs = 30000) {
        return PumpUntil(
            [&] {
                WDispatchPendingEvents();
                OccurRunPendingHere();
                return pred();
            },
            boundMs);
    }
    static bool Idle(MechVI* m) { return m->t->state() == kVIStateIdle && m->t->e1()->state == 0; }

    std::vector<LStrHandle> mURLs;
};

TEST_F(DiagramTLTest, OpenRefusesBadArgumentsAndMakesNothing) {
    LStrHandle empty = MakeURL("");
    mURLs.push_back(empty);
    TLParamBlock pb{};
    int32 ref = -1;
    const struct {
        LStrHandle url;
        int32 timeout;
        TLParamBlock* pb;
        MgErr want;
    } cases[] = {
        {nullptr, 1000, &pb, 54},
        {empty, 1000, &pb, 54},
        {URL(), 1000, nullptr, 1},
        {URL(), 0, &pb, 56},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RTTesslineRefOpen(&ref, c.url, 2, c.timeout, c.pb), c.want);
    EXPECT_EQ(RTTesslineRefLiveCount(), 0);
    // Inputs of neither refnum nor string type; a URL input that is empty.
    Value v;
    uChar to = 0;
    Prepare(&pb, &v, &to, nullptr);
    int32 anything = 0;
    EXPECT_EQ(RTTesslineRefRead(&anything, 0x03, 0, 0, &pb), 1);
    LStrHandle none = nullptr;
    EXPECT_EQ(RTTesslineRefWrite(&none, kTLInputURL, 0, &pb), 54);
    EXPECT_EQ(RTTesslineRefRead(&anything, kTLInputRefnum, 0, 0, &pb), 1); // refnum 0
    EXPECT_EQ(RTTesslineRefLiveCount(), 0);
}

TEST_F(DiagramTLTest, AValueWrittenIsReadBackAndAnEmptyReadTimesOutAtOnce) {
    int32 writer = 0, reader = 0;
    LStrHandle url = URL();
    mURLs.push_back(MakeURL("nowhere://here/x"));
    Value got, put;
    got.n = 99;
    put.n = 4711;
    auto io = [&](TLParamBlock* pb, Value* v) {
        pb->type = BuiltinTD(kTDI32);
        pb->data = &v->block;
        pb->mode = 0x07;
    };
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&writer, URL(), 1, 10000, pb); },
        [&](TLParamBlock* pb) {
            io(pb, &put);
            return RTTesslineRefWrite(&writer, kTLInputRefnum, 0, pb);
        },
        // A blocking write: the connection's handshake ("Write ack: ",
        // "Write begin: ", "Write end: ") runs inside the hand-over.
        [&](TLParamBlock* pb) {
            io(pb, &put);
            return RTTesslineRefWrite(&writer, kTLInputRefnum, 5000, pb);
        },
        // A URL-based reader without the automatic flag: the first value
        // comes on connecting (the one written), and no more.
        [&](TLParamBlock* pb) {
            io(pb, &got);
            pb->mode = 0x02;
            pb->refnum = 0; // a call site of its own
            const MgErr err = RTTesslineRefRead(&url, kTLInputURL, 10000, 0, pb);
            reader = pb->refnum;
            return err;
        },
        // Nothing new: a read with time-out 0 that wants new data ends at
        // once, timed out.
        [&](TLParamBlock* pb) {
            io(pb, &put);
            pb->mode = 0x02;
            return RTTesslineRefRead(&url, kTLInputURL, 0, 1, pb);
        },
        // The same with a deadline: the read sleeps, and the deadline ends
        // it without error, timed out.
        [&](TLParamBlock* pb) {
            io(pb, &put);
            pb->mode = 0x02;
            return RTTesslineRefRead(&url, kTLInputURL, 200, 1, pb);
        },
        // A URL nobody serves: the open ends in error.
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&writer, mURLs[1], 2, 10000, pb); },
    });
    MechVI* vi = Run("value", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sc.out[i].error, 0) << i;
        EXPECT_EQ(sc.out[i].timedOut, 0) << i;
    }
    EXPECT_EQ(got.n, 4711);
    EXPECT_EQ(sc.out[4].result, 0);
    EXPECT_EQ(sc.out[4].timedOut, 1);
    EXPECT_EQ(sc.out[5].result, 55);
    EXPECT_EQ(sc.out[5].error, 0);
    EXPECT_EQ(sc.out[5].timedOut, 1);
    EXPECT_EQ(sc.out[6].result, 55);
    EXPECT_NE(sc.out[6].error, 0);
    // The VI has stopped: its refnum is released.
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    EXPECT_FALSE(RTTesslineRefIsValid(uInt32(reader)));
}

// Reads (value and mode set) of a script.
void AsRead(TLParamBlock* pb, Value* v) {
    pb->type = BuiltinTD(kTDI32);
    pb->data = &v->block;
    pb->mode = 0x07;
}

TEST_F(DiagramTLTest, AccessModesAreChecked) {
    int32 readOnly = 0, writeOnly = 0;
    Value v;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&readOnly, URL(), 0, 10000, pb); },
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&writeOnly, URL(), 1, 10000, pb); },
        [&](TLParamBlock* pb) {
            AsRead(pb, &v);
            return RTTesslineRefWrite(&readOnly, kTLInputRefnum, 0, pb);
        },
        [&](TLParamBlock* pb) {
            AsRead(pb, &v);
            return RTTesslineRefRead(&writeOnly, kTLInputRefnum, 0, 0, pb);
        },
        // A close that waits for the disconnect ends by it, not by its
        // deadline; one with time-out 0 ends at once.
        [&](TLParamBlock* pb) { return RTTesslineRefClose(readOnly, 5000, pb); },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(writeOnly, 0, pb); },
    });
    ASSERT_TRUE(RunToEnd("modes", &sc));
    EXPECT_EQ(sc.out[4].result, 55);
    EXPECT_EQ(sc.out[4].error, 0);
    EXPECT_EQ(sc.out[4].timedOut, 0);
    EXPECT_EQ(sc.out[5].result, 0);
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[1].error, 0);
    EXPECT_EQ(sc.out[2].result, 1115);
    EXPECT_EQ(sc.out[3].result, 1114);
}

// A refnum opened by one VI and waited on by another: the opener stops, its
// refnum is released, and the waiting caller is woken with error 1 at once
// (its wait, without a deadline, would otherwise never end, and a deadline
// would later reach the freed object). On the way: what a busy refnum
// answers, and its properties.
TEST_F(DiagramTLTest, ARefnumReleasedWhileACallerWaitsWakesItWithError1) {
    int32 ref = 0;
    Value first, next;
    std::atomic<QE*> parked{nullptr};
    // A URL-based read without the automatic flag: one value comes on
    // connecting, no more (the test scheme polls only automatic readers).
    LStrHandle url = URL();
    auto quiet = [&](TLParamBlock* pb, Value* v) {
        AsRead(pb, v);
        pb->mode = 0x02;
    };
    Script opener({
        [&](TLParamBlock* pb) {
            quiet(pb, &first);
            const MgErr err = RTTesslineRefRead(&url, kTLInputURL, 10000, 0, pb);
            ref = pb->refnum;
            return err;
        },
        // Parks until the test lets it end.
        [&](TLParamBlock* pb) {
            parked = pb->waitingQE;
            pb->waitingQE = nullptr;
            return MgErr(55);
        },
    });
    MechVI* a = Run("opener", &opener);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(Serve([&] { return parked.load() != nullptr; }));
    ASSERT_EQ(opener.out[0].error, 0);
    ASSERT_EQ(opener.out[0].timedOut, 0);

    Script waiter({[&](TLParamBlock* pb) {
        AsRead(pb, &next);
        return RTTesslineRefRead(&ref, kTLInputRefnum, -1, 1, pb);
    }});
    MechVI* b = Run("waiter", &waiter);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(Serve([&] { return waiter.out[0].pended.load(); }))
        << waiter.out[0].result << " " << waiter.out[0].error;

    // Busy: another read, a write, a close.
    TLParamBlock pb{};
    Value v;
    AsRead(&pb, &v);
    EXPECT_EQ(RTTesslineRefRead(&ref, kTLInputRefnum, 0, 0, &pb), 1180);
    EXPECT_EQ(RTTesslineRefWrite(&ref, kTLInputRefnum, 0, &pb), 1115); // opened for reading
    EXPECT_EQ(RTTesslineRefClose(ref, 0, &pb), 1180);

    // The refnum check of compiled code (kind 13) asks this module.
    const RefNumTesslineSeams kinds = {&RTTesslineRefIsValid};
    qxtest::SeamScope<RefNumTesslineSeams> scope(gRefNumTesslineSeams, &kinds);
    EXPECT_TRUE(RefNumIsValid(uInt32(ref), kRefKindTessline, 0));

    // Properties of the live refnum.
    int32 status[2] = {-1, -1};
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 0, status), 0);
    EXPECT_EQ(status[0], 2);
    EXPECT_EQ(status[1], 0);
    LStrHandle given = nullptr;
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 1, &given), 0);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(LStrCmp(*given, *URL()), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(given));
    int32 limit = 1000;
    EXPECT_EQ(RTTesslineRefSetProperty(ref, 2, &limit), 0);
    limit = 5;
    EXPECT_EQ(RTTesslineRefSetProperty(ref, 3, &limit), 0);
    int32 got = 0;
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 2, &got), 0);
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 3, &got), 0);
    EXPECT_EQ(got, 5);
    double use = -1;
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 5, &use), 0);
    EXPECT_GE(use, 0.0);
    EXPECT_LE(use, 1.0);
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 6, &got), 1);

    // The opener ends: its refnum goes, and the waiter wakes.
    ScheduleQE(parked.load());
    ASSERT_TRUE(Serve([&] { return Idle(a); }));
    ASSERT_TRUE(Serve([&] { return Idle(b); }, 20000));
    EXPECT_EQ(waiter.out[0].error, 1);
    EXPECT_FALSE(RTTesslineRefIsValid(uInt32(ref)));
    EXPECT_FALSE(RefNumIsValid(uInt32(ref), kRefKindTessline, 0));

    // Properties of a refnum that is gone.
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 0, status), 0);
    EXPECT_EQ(status[0], 0);
    EXPECT_NE(status[1], 0);
    got = 7;
    EXPECT_NE(RTTesslineRefGetProperty(ref, 2, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(RTTesslineRefSetProperty(ref, 2, &limit), 1);
}

// While an open waits for its connection (the connect is posted to the
// main thread, which has not run it yet) the refnum is busy: a read answers
// 1180, a write 1133; once the connect runs, the open completes.
TEST_F(DiagramTLTest, ARefnumWaitingForItsConnectionIsBusy) {
    int32 ref = 0;
    Script sc({[&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, URL(), 2, 10000, pb); }});
    MechVI* vi = Run("connecting", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return sc.out[0].pended.load(); }));
    TLParamBlock pb{};
    Value v;
    AsRead(&pb, &v);
    EXPECT_EQ(RTTesslineRefRead(&ref, kTLInputRefnum, 0, 0, &pb), 1180);
    EXPECT_EQ(RTTesslineRefWrite(&ref, kTLInputRefnum, 0, &pb), 1133);
    int32 status[2] = {-1, -1};
    EXPECT_EQ(RTTesslineRefGetProperty(ref, 0, status), 0);
    EXPECT_EQ(status[0], 1); // unconnected
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[0].timedOut, 0);
}

// An error reported while nothing waits is kept and answered by the next
// operation: a report without a result as 66, one with a result converted.
TEST_F(DiagramTLTest, AnErrorWhileNothingWaitsIsAnsweredByTheNextOperation) {
    LStrHandle url = URL();
    Value v;
    auto quiet = [&](TLParamBlock* pb) {
        AsRead(pb, &v);
        pb->mode = 0x02;
    };
    auto read = [&](TLParamBlock* pb) {
        quiet(pb);
        return RTTesslineRefRead(&url, kTLInputURL, 0, 0, pb);
    };
    Script sc({
        [&](TLParamBlock* pb) {
            quiet(pb);
            return RTTesslineRefRead(&url, kTLInputURL, 10000, 0, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefReportStatus(uInt32(pb->refnum), 4, 0, "Error: lost"); },
        read,
        read,
        [&](TLParamBlock* pb) {
            return RTTesslineRefReportStatus(uInt32(pb->refnum), 4, int32(0x80070005u), "Error: denied");
        },
        read,
    });
    ASSERT_TRUE(RunToEnd("remembered", &sc));
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[1].result, 0);
    EXPECT_EQ(sc.out[2].result, 66);
    EXPECT_EQ(sc.out[3].result, 0); // consumed
    EXPECT_EQ(sc.out[5].result, 1101);
}

// A read waiting for new data, told of its connection's states: what ends
// it, with which error and timed-out output.
TEST_F(DiagramTLTest, AWaitingReadEndsByItsConnectionsStates) {
    const struct {
        std::vector<int32> states;
        int32 hr;
        MgErr error;
    } cases[] = {
        {{kKQTLStateIdle}, 0, 0},
        {{kKQTLStateUnconnected}, 0, 0},
        {{kKQTLStateError}, 0, 66},
        {{kKQTLStateError}, int32(0x80070005u), 1101},
        // Connecting again: the read waits for the connection, then for data.
        {{kKQTLStateConnecting, kKQTLStateActive, kKQTLStateIdle}, 0, 0},
    };
    LStrHandle url = URL();
    int32 n = 0;
    for (const auto& c : cases) {
        Value v;
        auto quiet = [&](TLParamBlock* pb) {
            AsRead(pb, &v);
            pb->mode = 0x02;
        };
        std::atomic<int32> ref{0};
        Script sc({
            [&](TLParamBlock* pb) {
                quiet(pb);
                return RTTesslineRefRead(&url, kTLInputURL, 10000, 0, pb);
            },
            [&](TLParamBlock* pb) {
                quiet(pb);
                ref = pb->refnum;
                return RTTesslineRefRead(&url, kTLInputURL, -1, 1, pb);
            },
        });
        const std::string name = "states" + std::to_string(n++);
        MechVI* vi = Run(name.c_str(), &sc);
        ASSERT_NE(vi, nullptr);
        ASSERT_TRUE(Serve([&] { return sc.out[1].pended.load(); }));
        for (int32 st : c.states)
            EXPECT_EQ(RTTesslineRefReportStatus(uInt32(ref.load()), st, st == kKQTLStateActive ? 0 : c.hr, "x"), 0);
        ASSERT_TRUE(Serve([&] { return Idle(vi); }, 20000)) << n;
        EXPECT_EQ(sc.out[1].error, c.error) << n;
        EXPECT_EQ(sc.out[1].timedOut, 1) << n;
    }
}

// Shutdown with a caller waiting wakes it with error 1.
TEST_F(DiagramTLTest, ShutdownWakesAWaitingCallerWithError1) {
    Value first, next;
    LStrHandle url = URL();
    auto quiet = [&](TLParamBlock* pb, Value* v) {
        AsRead(pb, v);
        pb->mode = 0x02;
    };
    Script sc({
        [&](TLParamBlock* pb) {
            quiet(pb, &first);
            return RTTesslineRefRead(&url, kTLInputURL, 10000, 0, pb);
        },
        [&](TLParamBlock* pb) {
            quiet(pb, &next);
            return RTTesslineRefRead(&url, kTLInputURL, -1, 1, pb);
        },
    });
    MechVI* vi = Run("shutdown", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return sc.out[1].pended.load(); })) << sc.out[1].result;
    EXPECT_EQ(sc.out[0].error, 0);
    RTTesslineRefUninit();
    ASSERT_TRUE(Serve([&] { return Idle(vi); }, 20000));
    EXPECT_EQ(sc.out[1].error, 1);
    EXPECT_EQ(RTTesslineRefLiveCount(), 0);
}

} // namespace
