// The heap bytes a test program holds, for tests of memory that repeated
// work must give back: the address sanitizer's allocator counts every block
// handed out and not yet freed (a freed block held back in its quarantine
// counts as freed), under the emulator too.
//
// A single reading counts whatever other threads hold at that moment (a
// reply on its way, a buffer of a completion not yet run), which on a busy
// machine can be tens of KiB more than on an idle one. A leak grows with the
// rounds; such slack does not. So a test repeats the work in two halves of
// equal length after a warm-up, reads the count after every round, and
// compares the lowest reading of the second half with the lowest of the
// first (KeptPerRound): what is in flight is absent from some reading of
// each half, what a round keeps raises every reading of the second half.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The allocator's own count (its header is not installed for every target).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qxtest {

// Whether this build can count (the sanitizer builds can).
constexpr bool kCountsHeap =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The bytes handed out and not freed; 0 where the build cannot count.
inline long HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return long(__sanitizer_get_current_allocated_bytes());
#else
    return 0;
#endif
}

// The lowest heap readings of the two halves of a run of rounds.
struct HeapTrend {
    int rounds = 0;           // rounds in each half
    long firstLow = LONG_MAX; // lowest reading after a round of the first half
    long secondLow = LONG_MAX;

    // What the second half's rounds kept beyond the first's, spread over the
    // rounds between them: 0 for work that gives everything back, the bytes
    // a round keeps for a leak (the lows are `rounds` rounds apart).
    long KeptPerRound() const { return rounds > 0 ? (secondLow - firstLow) / rounds : 0; }
    long Kept() const { return secondLow - firstLow; }
};

// Runs `round` warmUp times (caches and pools that fill once fill then),
// then 2 * rounds times, reading the heap after each round once `quiet`
// has returned (a wait for what the round started to end: a connection
// closed, a queue drained). `round` reports failures with gtest's macros; a
// fatal failure in it ends the run early (check HasFatalFailure after).
template <class Round, class Quiet> HeapTrend MeasureHeapTrend(int warmUp, int rounds, Round&& round, Quiet&& quiet) {
    HeapTrend t;
    t.rounds = rounds;
    for (int i = 0; i < warmUp; ++i) {
        round(i);
        if (::testing::Test::HasFatalFailure()) return t;
    }
    quiet();
    for (int i = 0; i < 2 * rounds; ++i) {
        round(warmUp + i);
        if (::testing::Test::HasFatalFailure()) return t;
        quiet();
        long& low = i < rounds ? t.firstLow : t.secondLow;
        low = std::min(low, HeapBytesInUse());
    }
    return t;
}

template <class Round> HeapTrend MeasureHeapTrend(int warmUp, int rounds, Round&& round) {
    return MeasureHeapTrend(warmUp, rounds, round, [] {});
}

} // namespace qxtest
