// The frame the connection-oriented covers put around their NC call, seen
// by the watching tools: with the clump's trace flag, the kernel's event log
// shows the element leave (258) and come back (260) around a call that
// finishes at once, and only leave around one that pends; with its
// profiling flag, the time spent inside the call
// is charged to no element. The NC layer runs over the machine's loopback
// sockets, with a receive that moves the profiler's injected clock.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "mgsource/debug/pheventlog.h"
#include "mgsource/network/connect.h"
#include "qxapi/eventlog.h"
#include "qxapi/memory.h"
#include "qxsource/dio/tcpsupp.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/profmeasureseams.h"
#include "qxsource/exec/tracetool.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/seam_scope.h"

namespace {

std::atomic<uInt64> gNow{0};
// The clock value a receive sets while armed (0: disarmed).
std::atomic<uInt64> gRecvSetsClock{0};

void FakeClock(Time64* out) {
    const uInt64 v = gNow.load();
    out->hi = uInt32(v >> 32);
    out->lo = uInt32(v);
}

int32 NC_SOCKAPI ClockedRecv(QXSocket s, char* b, int32 n, int32 f) {
    if (const uInt64 t = gRecvSetsClock.load()) gNow = t;
    return qxtest::nclinux::Recv(s, b, n, f);
}

const NCIPSocketSet* ClockedSet() {
    static const NCIPSocketSet set = [] {
        NCIPSocketSet s = *qxtest::nclinux::Set();
        s.funcs.recv = &ClockedRecv;
        return s;
    }();
    return &set;
}

struct LogEvent {
    uInt32 id;
    std::vector<uInt32> args;
};

class TCPSuppFrameTest : public qxtest::ExecTest {
protected:
    std::string Prefs() const override {
        return "EventLogging.EnableTracing=True\nEventLogging.EnableVITracing=True\n"
               "EventLogging.BufferSize=2000000\n";
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ExecTest::SetUp());
        ProfilerInit();
        mClock.Use([] {
            ProfMeasureSeams m = gProfMeasureSeams.Now();
            m.clock = &FakeClock;
            return m;
        }());
        EventLoggingSetMeasureInterval(10);
        TraceToolInit();
        gNow = 0;
        gRecvSetsClock = 0;
        NCSetIPSocketSet(ClockedSet());
        ASSERT_EQ(NCPollInit(), kMgErrNone);
        ASSERT_EQ(NCInit(), kMgErrNone);
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
    void TearDown() override {
        if (mClient) NCClose(mClient);
        if (mServer) NCClose(mServer);
        if (mListener) NCClose(mListener);
        NCExit();
        NCSetIPSocketSet(nullptr);
        TraceToolEnableLogging(0);
        TraceToolUninit();
        EventLoggingSetMeasureInterval(1000);
        SetVIProfileState(kProfOff);
        if (mVI)
            for (int32 i = 0; i < qxtest::kTElemCount; ++i)
                mVI->elem(i)->ctx = nullptr;
        ProfilerShutdown();
        mClock.Restore();
        ExecTest::TearDown();
    }
    // A connected pair on 127.0.0.1 (bounded waits).
    void Connect() {
        uInt16 port = 0;
        mListener = qxtest::nc::ListenLoopback(&port, 1);
        ASSERT_NE(mListener, 0u);
        NCAddr remote = qxtest::nc::IPAddr(qxtest::nc::kLoopback, port);
        const MgErr cerr =
            NCConnect2(nullptr, &remote, qxtest::nc::Completions::Callback, mConnects.Data(), 5000, &mClient, 1);
        ASSERT_TRUE(cerr == kMgErrNone || cerr == kNCErrPending);
        NCAddr peer{};
        const MgErr aerr =
            NCWaitOnListen(mListener, 5000, qxtest::nc::Completions::Callback, mAccepts.Data(), &mServer, &peer);
        ASSERT_TRUE(aerr == kMgErrNone || aerr == kNCErrPending);
        if (aerr == kNCErrPending) {
            ASSERT_TRUE(qxtest::WaitFor([&] { return mAccepts.Count() == 1; }, 10000));
            mServer = mAccepts.At(0).evt.u.accept.newConn;
        }
        if (cerr == kNCErrPending) {
            ASSERT_TRUE(qxtest::WaitFor([&] { return mConnects.Count() == 1; }, 10000));
        }
        ASSERT_NE(mServer, 0u);
    }
    // Sends a marker byte and n more bytes in one write, and reads the marker
    // back, so that the n bytes are known to wait on the server's side: the
    // next read of n bytes finishes at once.
    void Stage(int32 n) {
        std::vector<uChar> out(size_t(n) + 1, uChar('x'));
        int32 len = n + 1;
        const size_t before = mConnects.Count();
        const MgErr werr =
            NCWrite2(mClient, out.data(), &len, 5000, qxtest::nc::Completions::Callback, mConnects.Data());
        ASSERT_TRUE(werr == kMgErrNone || werr == kNCErrPending);
        if (werr == kNCErrPending) {
            ASSERT_TRUE(qxtest::WaitFor([&] { return mConnects.Count() == before + 1; }, 10000));
        }
        uChar mark = 0;
        int32 one = 1;
        const size_t reads = mReads.Count();
        const MgErr rerr =
            NCRead2(mServer, &mark, &one, 5000, qxtest::nc::Completions::Callback, mReads.Data(), kNCReadStandard);
        ASSERT_TRUE(rerr == kMgErrNone || rerr == kNCErrPending);
        if (rerr == kNCErrPending) {
            ASSERT_TRUE(qxtest::WaitFor([&] { return mReads.Count() == reads + 1; }, 10000));
        }
    }
    // The trace tool's element events in the log (logging must be off).
    static std::vector<LogEvent> ElementEvents() {
        std::vector<LogEvent> out;
        std::vector<uInt32> args(8192);
        bool first = true;
        for (int32 guard = 0; guard < 100000; ++guard) {
            uInt32 id = 0, ts = 0, thread = 0, count = 0;
            if (!EventLoggingEnumLogEntry(first, uInt32(args.size()), &id, &ts, &thread, &count, args.data())) break;
            first = false;
            const uInt32 user = id - kEvUserBase;
            if (user != kTraceEvScheduled && user != kTraceEvRun) continue;
            out.push_back(LogEvent{user, std::vector<uInt32>(args.begin(), args.begin() + count)});
        }
        return out;
    }

    qxtest::TestVI* mVI = nullptr;
    uInt32 mListener = 0, mClient = 0, mServer = 0;
    qxtest::SeamOverride<ProfMeasureSeams> mClock{gProfMeasureSeams};
    qxtest::nc::Completions mAccepts, mConnects, mReads;
};

TEST_F(TCPSuppFrameTest, TraceSeesTheElementLeaveAndComeBackAroundAReadThatFinishes) {
    TraceToolEnableLogging(1);
    ASSERT_TRUE(TraceToolLogging());
    mVI = MakeVI("traced", qxtest::VIOpts{});
    ASSERT_NE(mVI, nullptr);
    QE* qe = mVI->elem(0);
    ExecContext ctx{};
    qe->ctx = &ctx;
    LStrHandle str = nullptr;
    // Without the clump's trace flag the cover logs nothing; with it, one
    // 258 and then one 260, both naming the element.
    for (const uInt32 flags : {0u, 2u}) {
        ctx.traceFlags = flags;
        ASSERT_NO_FATAL_FAILURE(Stage(4));
        TCPReadParams pb{qe, -7, 0, &str};
        ASSERT_EQ(TCPReadCover(mServer, 4, 5000, &pb, 0), kMgErrNone);
        EXPECT_EQ(pb.qe, nullptr);
        ASSERT_NE(str, nullptr);
        EXPECT_EQ((*str)->cnt, 4);
    }
    const uInt32 id = TraceToolIdOf(mVI->ds);
    EXPECT_NE(id, 0u);
    TraceToolEnableLogging(0);
    const auto events = ElementEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, kTraceEvScheduled);
    EXPECT_EQ(events[1].id, kTraceEvRun);
    for (const LogEvent& e : events)
        EXPECT_EQ(e.args, (std::vector<uInt32>{id, qe->index}));
    DSDisposeHandle(reinterpret_cast<UHandle>(str));
}

// A read that pends leaves the element with its 258: the cover does not log
// it running again (the clump is not running until its completion has
// scheduled the element and a thread takes it).
TEST_F(TCPSuppFrameTest, TraceSeesAPendingReadsElementLeaveOnly) {
    TraceToolEnableLogging(1);
    mVI = MakeVI("pending", qxtest::VIOpts{});
    ASSERT_NE(mVI, nullptr);
    QE* qe = mVI->elem(0);
    ExecContext ctx{};
    ctx.traceFlags = 2;
    qe->ctx = &ctx;
    LStrHandle str = nullptr;
    TCPReadParams pb{qe, -7, 0, &str};
    ASSERT_EQ(TCPReadCover(mServer, 4, 5000, &pb, 0), kNCErrPending);
    const uInt32 id = TraceToolIdOf(mVI->ds);
    TraceToolEnableLogging(0);
    const auto events = ElementEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, kTraceEvScheduled);
    EXPECT_EQ(events[0].args, (std::vector<uInt32>{id, qe->index}));
    // The completion ends the read (the element goes to its run queue,
    // where no thread serves it in this fixture).
    uChar bytes[4] = {'a', 'b', 'c', 'd'};
    int32 len = 4;
    const MgErr werr = NCWrite2(mClient, bytes, &len, 5000, qxtest::nc::Completions::Callback, mConnects.Data());
    ASSERT_TRUE(werr == kMgErrNone || werr == kNCErrPending);
    ASSERT_TRUE(qxtest::WaitFor([&] { return std::atomic_ref<MgErr>(pb.status).load() != -7; }, 10000));
    EXPECT_EQ(pb.status, kMgErrNone);
    DSDisposeHandle(reinterpret_cast<UHandle>(str));
}

TEST_F(TCPSuppFrameTest, TheProfilerChargesNoElementForTheTimeInsideTheCall) {
    mVI = MakeVI("profiled", qxtest::VIOpts{});
    ASSERT_NE(mVI, nullptr);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    ASSERT_TRUE(ProfHasStats(mVI->ds));
    QE* qe = mVI->elem(0);
    ExecContext ctx{};
    ctx.traceFlags = 1;
    qe->ctx = &ctx;
    LStrHandle str = nullptr;
    ASSERT_NO_FATAL_FAILURE(Stage(4));
    // The element runs 100..300, calls the cover (whose receive moves the
    // clock to 4000) and runs on to 4500: 200 + 500 are its own.
    gNow = 100;
    ProfTimeSwitch(nullptr, qe);
    gNow = 300;
    gRecvSetsClock = 4000;
    TCPReadParams pb{qe, -7, 0, &str};
    const MgErr err = TCPReadCover(mServer, 4, 5000, &pb, 0);
    gRecvSetsClock = 0;
    ASSERT_EQ(err, kMgErrNone);
    EXPECT_EQ(gNow.load(), 4000u); // the receive ran inside the call
    gNow = 4500;
    ProfTimeSwitch(qe, nullptr);
    ProfileVIExit(mVI->ds);
    ProfStatsBlock b{};
    ASSERT_TRUE(ProfVIBlock(mVI->ds, &b));
    EXPECT_EQ(b.acc[0], 700u);
    DSDisposeHandle(reinterpret_cast<UHandle>(str));
}

} // namespace
