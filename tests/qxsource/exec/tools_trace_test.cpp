// The execution trace tool, read back from the kernel's event log: one
// event 262 per disposed traced data space, event 256 and the 264 buffer at
// switch-off, nothing when switched off twice, element and VI events of
// fixture VIs run on execution threads, and data spaces forgotten on one
// thread while another switches logging off (each description whole, in
// exactly one buffer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "mgsource/debug/pheventlog.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/exec/tools_fixture.h"
#include "tests/support/test_path.h"

using namespace qxtest;

namespace {

struct LogEvent {
    uInt32 id;
    std::vector<uInt32> args;
    std::vector<uInt8> Bytes() const {
        std::vector<uInt8> b(args.size() * 4);
        if (!b.empty()) std::memcpy(b.data(), args.data(), b.size());
        return b;
    }
};

// One data-space description as the trace tool writes it.
struct Desc {
    uInt32 id;
    uInt8 priority, esys, flag;
    int32 cached;
    std::string path;
    std::vector<uInt32> callers;
};

// Reads descriptions from bytes; stops at the padding after the last one.
std::vector<Desc> Parse(const std::vector<uInt8>& b, bool* ok) {
    std::vector<Desc> out;
    size_t at = 0;
    *ok = true;
    auto u32 = [&](size_t p) {
        uInt32 v;
        std::memcpy(&v, b.data() + p, 4);
        return v;
    };
    while (at + 19 <= b.size()) {
        Desc d{};
        d.id = u32(at);
        if (d.id == 0) break; // padding
        d.priority = b[at + 4];
        d.esys = b[at + 5];
        d.cached = int32(u32(at + 6));
        d.flag = b[at + 10];
        const uInt32 pathLen = u32(at + 11);
        at += 15;
        if (at + pathLen + 4 > b.size()) {
            *ok = false;
            return out;
        }
        d.path.assign(reinterpret_cast<const char*>(b.data() + at), pathLen);
        at += pathLen;
        const uInt32 n = u32(at);
        at += 4;
        if (n > 64 || at + 4 * n > b.size()) {
            *ok = false;
            return out;
        }
        for (uInt32 i = 0; i < n; ++i)
            d.callers.push_back(u32(at + 4 * i));
        at += 4 * n;
        out.push_back(d);
    }
    return out;
}

class TraceTest : public ToolsTest {
protected:
    std::string Prefs() const override {
        return "EventLogging.EnableTracing=True\nEventLogging.EnableVITracing=True\n"
               "EventLogging.BufferSize=2000000\n";
    }
    void SetUp() override {
        ToolsTest::SetUp();
        EventLoggingSetMeasureInterval(10);
        TraceToolInit();
    }
    void TearDown() override {
        TraceToolEnableLogging(0);
        TraceToolUninit();
        EventLoggingSetMeasureInterval(1000);
        ToolsTest::TearDown();
    }
    // Every user event of the trace tool in the log (logging must be off).
    std::vector<LogEvent> Events() {
        std::vector<LogEvent> out;
        std::vector<uInt32> args(8192);
        bool first = true;
        for (int32 guard = 0; guard < 100000; ++guard) {
            uInt32 id = 0, ts = 0, thread = 0, count = 0;
            if (!EventLoggingEnumLogEntry(first, uInt32(args.size()), &id, &ts, &thread, &count, args.data())) break;
            first = false;
            const uInt32 user = id - kEvUserBase;
            if (user < kTraceEvVI || user > kTraceEvAllDS) continue;
            out.push_back(LogEvent{user, std::vector<uInt32>(args.begin(), args.begin() + count)});
        }
        return out;
    }
    static std::vector<LogEvent> Only(const std::vector<LogEvent>& all, uInt32 id) {
        std::vector<LogEvent> out;
        for (const LogEvent& e : all)
            if (e.id == id) out.push_back(e);
        return out;
    }
};

TEST_F(TraceTest, DisposedDataSpaceLeavesOne262AndSwitchOffDescribesTheRestIn264) {
    TraceToolEnableLogging(1);
    ASSERT_TRUE(TraceToolLogging());
    TestVI* a = MakeVI("A", VIOpts{});
    TestVI* b = MakeVI("B", VIOpts{});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(VIAddSubVI(b->vi, a->vi), kMgErrNone); // B calls A
    const uInt32 idA = TraceToolIdOf(a->ds), idB = TraceToolIdOf(b->ds);
    TestPath path("C:\\vis\\A.vi");
    a->ds->path = uInt32(uintptr_t(static_cast<Path>(path)));
    ASSERT_NE(idA, 0u);
    ASSERT_NE(idB, 0u);
    EXPECT_EQ(TraceToolTracedCount(), 2);
    TraceToolForgetDS(a->ds);
    TraceToolForgetDS(a->ds); // once only
    a->ds->path = 0;
    TraceToolEnableLogging(0);
    EXPECT_FALSE(TraceToolLogging());
    const auto all = Events();
    const auto gone = Only(all, kTraceEvDSGone);
    ASSERT_EQ(gone.size(), 1u);
    bool ok = false;
    auto d = Parse(gone[0].Bytes(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].id, idA);
    EXPECT_EQ(d[0].priority, a->ds->priority);
    EXPECT_EQ(d[0].cached, DSA(a->ds)->cachedESys);
    EXPECT_EQ(d[0].callers, (std::vector<uInt32>{idB}));
    std::string text;
    ASSERT_TRUE(GetPathText(path, &text));
    EXPECT_EQ(d[0].path, text);
    EXPECT_FALSE(text.empty());
    const auto vi = Only(all, kTraceEvVI);
    ASSERT_EQ(vi.size(), 1u);
    EXPECT_EQ(vi[0].args.size(), 2u); // kind 2: the time stamp
    const auto rest = Only(all, kTraceEvAllDS);
    ASSERT_EQ(rest.size(), 1u);
    d = Parse(rest[0].Bytes(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].id, idB);
    EXPECT_TRUE(d[0].callers.empty());
}

TEST_F(TraceTest, SwitchingOffWhenOffWritesNothing) {
    TraceToolEnableLogging(0);
    EXPECT_TRUE(Events().empty());
    TraceToolEnableLogging(1);
    TraceToolEnableLogging(1); // on while on only keeps the value
    TraceToolEnableLogging(0);
    TraceToolEnableLogging(0);
    const auto all = Events();
    EXPECT_EQ(Only(all, kTraceEvAllDS).size(), 1u);
    EXPECT_EQ(Only(all, kTraceEvVI).size(), 1u);
}

TEST_F(TraceTest, FixtureVIsLogElementsAndVIsOnExecutionThreads) {
    TraceToolEnableLogging(1);
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallerEntry)});
    TestVI* callee = MakeVI("callee", {.start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_EQ(VIAddSubVI(caller->vi, callee->vi), kMgErrNone);
    caller->data()->subEntry = callee->entry();
    StartThreadsForLoadedVIs(1);
    ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(callee->data()->counter, 1);
    const uInt32 calleeId = TraceToolIdOf(callee->ds);
    TraceToolEnableLogging(0);
    const auto all = Events();
    std::set<uInt32> ran;
    for (const LogEvent& e : Only(all, kTraceEvRun)) {
        ASSERT_EQ(e.args.size(), 2u);
        ran.insert(e.args[0]);
    }
    EXPECT_TRUE(ran.count(TraceToolIdOf(caller->ds))) << ran.size();
    int32 entered = 0, left = 0;
    for (const LogEvent& e : Only(all, kTraceEvVI)) {
        if (e.args.size() != 1) continue;
        if (e.args[0] == calleeId) ++entered;
        if (e.args[0] == (calleeId | kTraceVIExitBit)) ++left;
    }
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(left, 1);
}

// The clump loop reports to the trace tool every element of a traced context
// it runs (260) and schedules (258) while tracing is on, and nothing once it
// is off.
TEST_F(TraceTest, TheClumpLoopLogsEveryElementItRunsAndSchedulesWhileTracing) {
    TestVI* t = MakeVI("traced", {.entry = Code(QXT_JoinEntry)});
    ASSERT_NE(t, nullptr);
    TraceToolEnableLogging(1);
    ASSERT_TRUE(RunToIdle(t));
    const uInt32 id = TraceToolIdOf(t->ds);
    TraceToolEnableLogging(0);
    auto count = [&](const std::vector<LogEvent>& all, uInt32 event) {
        int32 n = 0;
        for (const LogEvent& e : Only(all, event))
            n += !e.args.empty() && e.args[0] == id;
        return n;
    };
    const auto all = Events();
    // Element 1 twice (entry, end), A, B and C.
    EXPECT_GE(count(all, kTraceEvRun), 5);
    EXPECT_GE(count(all, kTraceEvScheduled), 3); // A, B and the end schedule their successors
    const size_t logged = all.size();
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(Events().size(), logged);
}

TEST_F(TraceTest, ForgettingWhileSwitchingOffKeepsEveryDescriptionWhole) {
    constexpr int32 kCount = 300;
    std::vector<QXDataSpaceHeader> headers(kCount);
    std::memset(headers.data(), 0, sizeof(QXDataSpaceHeader) * kCount);
    TraceToolEnableLogging(1);
    for (auto& h : headers) {
        h.priority = 3;
        TraceToolNoteDS(&h);
    }
    ASSERT_EQ(TraceToolTracedCount(), kCount);
    std::atomic<bool> go{false};
    std::thread forget([&] {
        while (!go.load()) {
        }
        for (auto& h : headers)
            TraceToolForgetDS(&h);
    });
    go = true;
    TraceToolEnableLogging(0);
    forget.join();
    std::map<uInt32, int32> seen;
    const auto all = Events();
    for (const LogEvent& e : all) {
        if (e.id != kTraceEvDSGone && e.id != kTraceEvAllDS) continue;
        bool ok = false;
        const auto d = Parse(e.Bytes(), &ok);
        ASSERT_TRUE(ok);
        if (e.id == kTraceEvDSGone) {
            ASSERT_EQ(d.size(), 1u);
        }
        for (const Desc& x : d) {
            EXPECT_EQ(x.priority, 3);
            ++seen[x.id];
        }
    }
    // Each data space is described exactly once: in its own 262 when it went
    // before the switch-off, else in the 264 buffer.
    EXPECT_EQ(int32(seen.size()), kCount);
    for (auto& [id, n] : seen)
        EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(Only(all, kTraceEvAllDS).size(), 1u);
}

} // namespace
