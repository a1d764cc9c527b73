// The heap bytes a test program holds, for tests of memory that repeated
// work must give back: the address sanitizer's allocator counts every block
// handed out and not yet freed (a freed block held back in its quarantine
// counts as freed), under the emulator too.
//
// A single reading counts whatever other threads hold at that moment (a
// reply on its way, a buffer of a completion not yet run), which on a busy
// machine can be tens of KiB more than on an idle one, and a busy machine
// also makes some growth happen once that an idle one never needs (a pool's
// extra thread, a table grown to a larger size). A leak grows with the
// rounds; neither of those does. So a test repeats the work in several
// segments of equal length after a warm-up, reads the count after every
// round, and looks at how the lowest reading of each segment rises from one
// segment to the next (HeapTrend): what is in flight is absent from some
// reading of each segment, growth that happens once (or creeps for a while
// under load) raises some steps, and what every round keeps raises every
// step by as much.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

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

// The lowest heap reading of each segment of a run of rounds.
struct HeapTrend {
    int roundsPerSegment = 0;
    std::vector<long> lows; // one a segment

    // The rises from each segment's low to the next's, in order.
    std::vector<long> Rises() const {
        std::vector<long> r;
        for (size_t i = 1; i < lows.size(); ++i)
            r.push_back(lows[i] - lows[i - 1]);
        return r;
    }
    // The second smallest rise: about the bytes a segment's rounds keep for
    // a leak, which raises every step; about 0 or less for work that gives
    // everything back, even where a busy machine made the heap grow once or
    // creep for a while (steps that rise in some segments, not in all).
    long LeakRise() const {
        std::vector<long> r = Rises();
        if (r.empty()) return 0;
        std::sort(r.begin(), r.end());
        return r[r.size() > 1 ? 1 : 0];
    }
    long KeptPerRound() const { return roundsPerSegment > 0 ? LeakRise() / roundsPerSegment : 0; }
    std::string Describe() const {
        std::string s = std::to_string(KeptPerRound()) + " bytes a round kept; lows";
        for (long l : lows)
            s += " " + std::to_string(l);
        return s;
    }
};

// Runs `round` warmUp times (caches and pools that fill once fill then),
// then segments * roundsPerSegment times, reading the heap after each round
// once `quiet` has returned (a wait for what the round started to end: a
// connection closed, a queue drained). `round` reports failures with
// gtest's macros; a fatal failure in it ends the run early (check
// HasFatalFailure after).
template <class Round, class Quiet>
HeapTrend MeasureHeapTrend(int warmUp, int segments, int roundsPerSegment, Round&& round, Quiet&& quiet) {
    HeapTrend t;
    t.roundsPerSegment = roundsPerSegment;
    for (int i = 0; i < warmUp; ++i) {
        round(i);
        if (::testing::Test::HasFatalFailure()) return t;
    }
    quiet();
    int n = warmUp;
    for (int s = 0; s < segments; ++s) {
        long low = LONG_MAX;
        for (int i = 0; i < roundsPerSegment; ++i) {
            round(n++);
            if (::testing::Test::HasFatalFailure()) return t;
            quiet();
            low = std::min(low, HeapBytesInUse());
        }
        t.lows.push_back(low);
    }
    return t;
}

template <class Round> HeapTrend MeasureHeapTrend(int warmUp, int segments, int roundsPerSegment, Round&& round) {
    return MeasureHeapTrend(warmUp, segments, roundsPerSegment, round, [] {});
}

} // namespace qxtest
