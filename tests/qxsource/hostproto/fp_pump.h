// The remote-panel tests' stand-in for the engine's main loop: one pass runs
// the NC completions of this thread, the execution system's main-thread work
// (when the execution system runs), the posted procedures and remote-panel
// events, the host step (what could not be posted to the main thread is
// done there), and the background write step. Pump repeats passes until a
// condition holds or its deadline passes.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>

#include "mgsource/main/eventq.h"
#include "mgsource/main/whostseams.h"
#include "mgsource/threads/occurmgr.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/hostproto/fpconn.h"
#include "tests/support/wait_until.h"

namespace qxtest {

constexpr int kPumpWaitMs = 30000;

inline void FPEnginePass() {
    OccurRunPendingHere();
    ExecWBackground();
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
    gWHostSeams.Now().writePending();
    FPPWriteAllPendingMsges();
}

template <typename Pred> bool Pump(Pred pred, int ms = kPumpWaitMs) {
    return WaitUntil(pred, ms, [] {
        FPEnginePass();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
}

} // namespace qxtest
