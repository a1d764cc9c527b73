// Requests that the TCP VI Server posts to the main loop, queued here and
// run by the test's pump (TSSetHooks).
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "qxtypes.h"

namespace qxtest::tspost {

using Proc = void (*)(int32, int32, int32, int32);

inline std::mutex gLock;
inline std::deque<std::pair<Proc, std::pair<int32, int32>>> gPosted;

inline MgErr Post(Proc proc, int32 a, int32 b) {
    std::lock_guard<std::mutex> g(gLock);
    gPosted.push_back({proc, {a, b}});
    return kMgErrNone;
}

// Runs what is queued (at most 100 per call).
inline void RunPosted() {
    for (int i = 0; i < 100; i++) {
        std::pair<Proc, std::pair<int32, int32>> p;
        {
            std::lock_guard<std::mutex> g(gLock);
            if (gPosted.empty()) return;
            p = gPosted.front();
            gPosted.pop_front();
        }
        p.first(p.second.first, p.second.second, 0, 0);
    }
}

} // namespace qxtest::tspost
