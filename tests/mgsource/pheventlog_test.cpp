// Real-time event log: start-up from the preference file, user events
// logged and read back, the thread list, priority changes, the periodic
// timestamp, and the frequency's saturation.
#include "mgsource/debug/pheventlog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/eventlog.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/support/target_root.h"

namespace {

using pl::FALSE;
using pl::TRUE;

struct Entry {
    uInt32 id = 0, ts = 0, thread = 0, count = 0;
    std::vector<uInt32> args;
};

// Every entry of the log (logging must be off).
std::vector<Entry> ReadLog() {
    std::vector<Entry> out;
    // The flag is 1 on the first call only, which starts the enumeration; later calls continue it
    // until one answers 0. The bound keeps an enumeration that never ends from hanging the test.
    for (int i = 0; i < 100000; i++) {
        Entry e;
        uInt32 buf[4096];
        if (!EventLoggingEnumLogEntry(i == 0, 4096, &e.id, &e.ts, &e.thread, &e.count, buf)) break;
        // An entry with more than 4096 arguments is delivered without them, so buf is not filled
        // then and must not be copied; count still tells the real number.
        e.args.assign(buf, buf + (e.count <= 4096 ? e.count : 0));
        out.push_back(e);
    }
    return out;
}

std::vector<Entry> WithId(const std::vector<Entry>& all, uInt32 id) {
    std::vector<Entry> v;
    for (const Entry& e : all)
        if (e.id == id) v.push_back(e);
    return v;
}

class EventLogTest : public ::testing::Test {
protected:
    // The target root has to be in place before CfgInit, since the preference file lives below it.
    // The log is not started here, so that a test can write its preferences first.
    void SetUp() override {
        ASSERT_EQ(kMgErrNone, MemInit());
        ASSERT_EQ(kMgErrNone, ThInit());
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        ASSERT_EQ(kMgErrNone, CfgInit());
        EventLoggingSetMeasureInterval(20);
        pl::SetKernelTickPeriod(0); // ticks are driven by the tests
    }
    // EventLoggingExit may run even when the test never started the log or already stopped it. The
    // rest is process-wide state, put back so that later tests don't inherit this root or the
    // stopped ticks.
    void TearDown() override {
        EventLoggingExit();
        pl::SetKernelTickPeriod(1);
        CfgFini();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // Call this before EventLoggingInit, which picks the keys up. The section header is supplied
    // here, so body holds only key=value lines.
    void WritePrefs(const std::string& body) { qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\n" + body); }

    qxtest::TempTargetRoot mRoot;
};

// The wanted value is ts * perfFreq / perfDelta, held at 0xFFFFFFFF when it does not fit 32 bits,
// and 0 for a zero perfDelta. In the 10 s case the product is 3e19, more than 64 bits hold, yet
// the answer must be 3000000000, so a plain 64-bit multiplication would give a wrong result.
TEST(EventLoggingFrequencyTest, SaturatesInsteadOfWrapping) {
    struct Case {
        uInt64 ts, perfFreq, perfDelta;
        uInt32 want;
    } cases[] = {
        {3000000000ull, 1000000000ull, 1000000000ull, 3000000000u},
        {5000000000ull, 1000000000ull, 1000000000ull, 0xFFFFFFFFu},   // 5 GHz
        {30000000000ull, 1000000000ull, 10000000000ull, 3000000000u}, // a 10 s measurement
        {4294967295ull, 1000000000ull, 1000000000ull, 0xFFFFFFFFu},
        {1234567ull, 3579545ull, 3579545ull, 1234567u}, // a 3.58 MHz performance counter
        {1000ull, 1000000000ull, 0ull, 0u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EventLoggingFrequency(c.ts, c.perfFreq, c.perfDelta), c.want) << c.ts << "/" << c.perfDelta;
}

TEST_F(EventLogTest, EntryPointsDoNothingBeforeStartUp) {
    uInt32 f = 7, s = 7, m = 7;
    EventLoggingGetTimestampFreq(&f);
    EXPECT_EQ(f, 0u);
    EventLoggingGetFlags(&s, &m);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(m, 0u);
    EventLoggingEnable(1);
    EventLoggingLogUserEvent(5, 1, 9u);
    EXPECT_FALSE(pl::EventLogIsEnabled());
    EXPECT_EQ(EventLoggingEnumLogEntry(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    uInt32 hi = 0, lo = 0;
    EventLoggingGetTimestamp(&hi, &lo); // works at any time
    EXPECT_NE(uInt64(hi) << 32 | lo, 0u);
}

TEST_F(EventLogTest, EventLoggingInitDescribesTheProcessorAndMeasuresTheTimestamp) {
    EventLoggingInit();
    ASSERT_TRUE(EventLoggingStarted());
    const ProcessorInfo& pi = EventLoggingProcessorInfo();
    ASSERT_GT(pi.LeafCount(), 1u);
    uInt32 leaf0[4], direct[4];
    pi.Leaf(0, leaf0);
    pl::CpuId(0, direct);
    // The first word of CPUID leaf 0 is the highest basic leaf number; leaves count from 0, hence
    // the one more.
    EXPECT_EQ(leaf0[0] + 1, pi.LeafCount());
    EXPECT_EQ(std::memcmp(leaf0 + 1, direct + 1, 12), 0) << "vendor words";
    EXPECT_TRUE(pi.HasTimestampCounter());
    uInt32 f = 0;
    EventLoggingGetTimestampFreq(&f);
    EXPECT_GT(f, 10000000u) << "a processor of this century counts faster than 10 MHz";
    EventLoggingInit(); // a second start changes nothing
    EXPECT_TRUE(EventLoggingStarted());
}

TEST_F(EventLogTest, EventLoggingLogUserEventIsReadBackWithItsArguments) {
    EventLoggingInit();
    EventLoggingEnable(1);
    // The second argument counts the words that follow. User ids come back with the top bit set: 5
    // is read as 0x80000005, and 0x108 as 0x80000108.
    EventLoggingLogUserEvent(5, 2, 0x11u, 0x22u);
    // Six bytes take (6 + 3) / 4 = 2 words, and the two bytes left over must read back as zeros.
    EventLoggingLogUserBuffer(0x108, 6, "abcdef");
    uInt32 id = 0xAAAA, count = 0xBBBB;
    EXPECT_EQ(EventLoggingEnumLogEntry(1, 4, &id, nullptr, nullptr, &count, nullptr), 0) << "logging is on";
    EXPECT_EQ(id, 0xAAAAu);
    EXPECT_EQ(count, 0xBBBBu);
    EventLoggingEnable(0);
    std::vector<Entry> all = ReadLog();
    auto user = WithId(all, 0x80000005);
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].thread, pl::GetCurrentThreadId());
    EXPECT_EQ(user[0].args, (std::vector<uInt32>{0x11, 0x22}));
    auto buf = WithId(all, 0x80000108);
    ASSERT_EQ(buf.size(), 1u);
    ASSERT_EQ(buf[0].count, 2u);
    EXPECT_EQ(std::memcmp(buf[0].args.data(), "abcdef\0\0", 8), 0);

    // Arguments that do not fit the caller's buffer: the entry without them.
    uInt32 args[1] = {0xDEAD};
    ASSERT_EQ(EventLoggingEnumLogEntry(1, 1, &id, nullptr, nullptr, &count, args), 1);
    // Other entries may come before the user event, so walk on until its id turns up or the log
    // ends. The id is tested first, or an entry already found would be passed over.
    while (id != 0x80000005 && EventLoggingEnumLogEntry(0, 1, &id, nullptr, nullptr, &count, args)) {
    }
    EXPECT_EQ(id, 0x80000005u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(args[0], 0xDEADu);

    EventLoggingClearLog();
    EXPECT_TRUE(ReadLog().empty());
}

TEST_F(EventLogTest, TheTickHandlerLogsOneTimestampPerThousandTicks) {
    EventLoggingInit();
    for (int i = 0; i < 5; i++)
        pl::RaiseKernelThreadEvent(pl::kKernelCallbackTick); // logging off: nothing, the count waits at 999
    EventLoggingEnable(1);
    // The first tick finds the count at 999 and logs; the other 1000 bring the second entry on the
    // very last tick. With 1000 ticks in all there would be only one.
    for (int i = 0; i < 1001; i++)
        pl::RaiseKernelThreadEvent(pl::kKernelCallbackTick);
    EventLoggingEnable(0);
    auto ts = WithId(ReadLog(), kEvTimestamp);
    ASSERT_EQ(ts.size(), 2u) << "the first tick after enabling, then the 1000th after it";
    EXPECT_EQ(ts[0].count, 2u);
}

TEST_F(EventLogTest, PreferenceKeysConfigureTheLog) {
    WritePrefs("EventLogging.SubsysFlags=12\nEventLogging.RealtimeFlags=5\nEventLogging.EnableThreadTracing=0\n");
    EventLoggingInit();
    uInt32 s = 0, m = 0;
    EventLoggingGetFlags(&s, &m);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(m, 5u);
    EXPECT_FALSE(EventLoggingThreadTracing());
    EventLoggingSetFlags(1, 2);
    // A null pointer is accepted for a value the caller does not want.
    EventLoggingGetFlags(&s, nullptr);
    EXPECT_EQ(s, 1u);
}

// Both events are manual-reset and start unsignalled, so a signal set before the other side waits
// is not lost.
struct Parked {
    pl::HANDLE go = pl::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pl::HANDLE ready = pl::CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

pl::DWORD ParkedThread(void* p) {
    auto* k = static_cast<Parked*>(p);
    // The name is set before ready is signalled, so the thread list logged afterwards is sure to
    // find it.
    pthread_setname_np(pthread_self(), "qxlogtest");
    pl::SetEvent(k->ready);
    pl::WaitForSingleObject(k->go, 10000);
    return 0;
}

TEST_F(EventLogTest, EventLoggingLogThreadsListsTheThreadsWithNamesAndPriorities) {
    WritePrefs("EventLogging.EnableThreadTracing=1\n");
    EventLoggingInit();
    ASSERT_TRUE(EventLoggingThreadTracing());
    Parked k;
    pl::DWORD tid = 0;
    pl::HANDLE t = pl::CreateThread(nullptr, 0, ParkedThread, &k, 0, &tid);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(pl::WaitForSingleObject(k.ready, 10000), pl::WAIT_OBJECT_0);
    EventLoggingEnable(1);
    ASSERT_TRUE(SetThreadPriority(t, 2));
    EXPECT_FALSE(SetThreadPriority(t, 99)) << "refused, priority unchanged";
    EventLoggingLogThreads();
    EventLoggingEnable(0);
    // The thread uses k on this function's stack, so it is released and waited for before the
    // handles are closed.
    pl::SetEvent(k.go);
    pl::WaitForSingleObject(t, 10000);
    pl::CloseHandle(t);
    pl::CloseHandle(k.go);
    pl::CloseHandle(k.ready);

    std::vector<Entry> all = ReadLog();
    auto prio = WithId(all, kEvThreadPriority);
    ASSERT_EQ(prio.size(), 1u) << "the refused change logs nothing";
    EXPECT_EQ(prio[0].args, (std::vector<uInt32>{tid, 0, 2}));

    auto lists = WithId(all, kEvThreadList);
    ASSERT_EQ(lists.size(), 1u);
    const auto& w = lists[0].args;
    bool found = false, sawSelf = false;
    // Each record is the thread id, the priority, the name's length in bytes, and the name padded
    // to whole words. "qxlogtest" has 9 bytes, so it takes (9 + 3) / 4 = 3 words and its record 6.
    for (size_t i = 0; i + 3 <= w.size();) {
        uInt32 id = w[i], len = w[i + 2];
        ASSERT_LE(i + 3 + (len + 3) / 4, w.size());
        std::string name(reinterpret_cast<const char*>(&w[i + 3]), len);
        if (id == tid) {
            found = true;
            EXPECT_EQ(name, "qxlogtest");
            EXPECT_EQ(int32(w[i + 1]), 2);
        }
        if (id == pl::GetCurrentThreadId()) sawSelf = true;
        i += 3 + (len + 3) / 4;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(sawSelf);
}

TEST_F(EventLogTest, EventLoggingExitStopsEverything) {
    EventLoggingInit();
    EventLoggingEnable(1);
    EventLoggingExit();
    EXPECT_FALSE(EventLoggingStarted());
    EXPECT_FALSE(pl::EventLogIsEnabled());
    EventLoggingLogUserEvent(1, 0);
    EXPECT_FALSE(pl::EtsEnumLogEntries(TRUE, nullptr));
    EventLoggingExit(); // idempotent
    // The callbacks are gone: their removal now fails.
    EXPECT_FALSE(pl::EtsRegisterCallback(
        pl::kKernelCallbackTick, [](pl::DWORD, pl::DWORD) { return 1; }, 0, FALSE));
}

TEST_F(EventLogTest, GetMicroSecTickCnt32CountsTheTimestamp) {
    EventLoggingInit();
    uInt32 a = GetMicroSecTickCnt32();
    pl::Sleep(2);
    uInt32 b = GetMicroSecTickCnt32();
    // Only inequality is checked, because a 32-bit count can wrap between the two reads and leave
    // b below a.
    EXPECT_NE(a, b);
}

} // namespace
