#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/threads.h"

namespace {

// Restores the offsets a test moves.
struct OffsetGuard {
    int64_t tick = pl::GetTickOffset(), clock = pl::GetClockOffset();
    ~OffsetGuard() {
        pl::SetTickOffset(tick);
        pl::SetClockOffset(clock);
    }
};

TEST(GetTickCount, OffsetReachesTheUint32Wrap) {
    OffsetGuard keep;
    pl::SetTickOffset(0);
    pl::DWORD plain = pl::GetTickCount();
    // Place the tick a minute before the wrap (no slow machine passes it
    // unnoticed), then step it two minutes on and see it pass 0xFFFFFFFF.
    pl::SetTickOffset(int64_t(0x100000000LL) - 60000 - int64_t(plain));
    pl::DWORD before = pl::GetTickCount();
    EXPECT_GT(before, 0xFFFF0000u);
    pl::SetTickOffset(pl::GetTickOffset() + 120000);
    pl::DWORD after = pl::GetTickCount();
    EXPECT_LT(after, before);                      // wrapped
    EXPECT_LT(after, 70000u);                      // ...to small values
    EXPECT_GE(pl::DWORD(after - before), 120000u); // unsigned difference still right
    EXPECT_LT(pl::DWORD(after - before), 130000u);
}

TEST(GetTickCount, NegativeOffsetAndRestore) {
    OffsetGuard keep;
    pl::SetTickOffset(0);
    pl::DWORD plain = pl::GetTickCount();
    pl::SetTickOffset(-int64_t(plain) - 1000); // wraps below zero
    EXPECT_GT(pl::GetTickCount(), 0xFFFF0000u);
    EXPECT_EQ(pl::GetTickOffset(), -int64_t(plain) - 1000);
    pl::SetTickOffset(0);
    EXPECT_LT(pl::DWORD(pl::GetTickCount() - plain), 10000u);
}

TEST(QueryPerformanceCounter, IsMonotonicNanoseconds) {
    pl::LARGE_INTEGER f, a, b;
    ASSERT_TRUE(pl::QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000LL);
    ASSERT_TRUE(pl::QueryPerformanceCounter(&a));
    pl::Sleep(2);
    ASSERT_TRUE(pl::QueryPerformanceCounter(&b));
    EXPECT_GE(b.QuadPart - a.QuadPart, 2000000LL);
    EXPECT_FALSE(pl::QueryPerformanceCounter(nullptr));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
}

int64_t FileTimeNow() {
    pl::FILETIME ft;
    pl::GetSystemTimeAsFileTime(&ft);
    return int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

TEST(GetSystemTimeAsFileTime, MatchesTheMachineClockPlusOffset) {
    OffsetGuard keep;
    pl::SetClockOffset(0);
    int64_t unixNow = int64_t(std::time(nullptr));
    int64_t ft = FileTimeNow();
    int64_t asUnix = (ft - pl::kFileTimeUnixEpoch) / 10000000;
    EXPECT_LE(std::abs(asUnix - unixNow), 2);

    // A day forward: only our clock moves.
    constexpr int64_t kDay = 864000000000LL;
    pl::SetClockOffset(kDay);
    EXPECT_EQ(pl::GetClockOffset(), kDay);
    int64_t moved = FileTimeNow();
    EXPECT_LE(std::abs((moved - kDay) - ft), 20000000LL);
    EXPECT_LE(std::abs(int64_t(std::time(nullptr)) - unixNow), 2); // machine clock untouched
}

} // namespace
