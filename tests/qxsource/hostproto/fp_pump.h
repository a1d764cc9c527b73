// The remote-panel tests' stand-in for the engine's main loop: one pass runs
// the NC completions of this thread, the posted procedures and remote-panel
// events, and the background write step (and, when asked, the execution
// system's main-thread work). Pump repeats passes until a condition holds
// or its deadline passes.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>

#include "mgsource/eventq.h"
#include "mgsource/occurmgr.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/hostproto/fpconn.h"

namespace qxtest {

inline void FPEnginePass(bool exec = false) {
    OccurRunPendingHere();
    if (exec) ExecWBackground();
    WEventRec ev;
    for (int guard = 0; guard < 1000 && WEventQueueGet(&ev); guard++) {
        if (ev.kind == kWEvProc) {
            int32 d[5];
            std::memcpy(d, ev.data, sizeof d);
            reinterpret_cast<WPostedProc>(intptr_t(d[0]))(d[1], d[2], d[3], d[4]);
        } else {
            FPHandleAppEvent(&ev);
        }
    }
    FPPWriteAllPendingMsges();
}

template <typename Pred> bool FPPump(Pred pred, int ms, bool exec = false) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        FPEnginePass(exec);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace qxtest
