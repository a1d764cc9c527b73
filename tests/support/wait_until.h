// The one bounded wait of the tests: polls a condition until it holds or a
// deadline passes. Between polls it runs the caller's step (a main-loop pass,
// a wait on the event that announces a change) or, without one, backs off
// briefly (a yield first, then sleeps growing to 2 ms), so a condition that no
// event announces (a thread's end, a peer's bytes) is seen soon after it holds
// without spinning a core.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace qxtest {

// True once pred holds; false when it still does not after ms milliseconds
// (it is asked once more at the deadline). step runs between two polls.
template <class Pred, class Step> bool WaitUntil(Pred&& pred, int ms, Step&& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        step();
    }
}

// The same with a short back-off between polls.
template <class Pred> bool WaitUntil(Pred&& pred, int ms) {
    int round = 0;
    return WaitUntil(pred, ms, [&round] {
        if (round++ == 0) {
            std::this_thread::yield();
            return;
        }
        const int us = std::min(2000, 50 << std::min(round, 6));
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    });
}

} // namespace qxtest
