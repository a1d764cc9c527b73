// A clump that calls the diagram's publishing refnum routines in order, for
// the tests of those routines over any scheme: each call's outcome, and a
// call that answers 55 (the clump sleeps until the module wakes it).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/strings.h"
#include "qxsource/publishing/diagramtl.h"
#include "tests/qxsource/exec/mech_fixture.h"

namespace tlscript {

inline LStrHandle MakeURL(const std::string& s) {
    LStrHandle h = nullptr;
    EXPECT_EQ(LStrFromPtr(&h, int32(s.size()), s.data()), kMgErrNone);
    return h;
}

// One call of a routine from a clump: the outcome once the clump has it.
struct Outcome {
    MgErr result = -1; // what the routine answered
    MgErr error = -1;  // the final error (pb.error after 55)
    int32 timedOut = -1;
    std::atomic<bool> done{false};
    std::atomic<bool> pended{false};
};

// The value of a read or write, and the block's pointer to it.
struct Value {
    int32 n = 0;
    UPtr block = reinterpret_cast<UPtr>(&n);
};

class ScriptTest : public qxtest::MechTest {
protected:
    using Step = std::function<MgErr(TLParamBlock*)>;
    struct Script {
        std::vector<Step> steps;
        std::vector<Outcome> out;
        TLParamBlock pb{};
        uChar timedOut = 0xEE;
        size_t at = 0;
        // A call is in progress: the wake of a call that answered 55 may
        // run the clump again on another thread before the first run has
        // recorded that answer and returned.
        std::atomic<bool> inCall{false};
        explicit Script(std::vector<Step> s) : steps(std::move(s)), out(steps.size()) {}
    };
    // A VI whose clump makes the script's calls in order.
    qxtest::MechVI* Run(const char* name, Script* sc) {
        qxtest::MechVI* vi = MakeMechVI(name, 1, [sc](qxtest::MechVI& m, QE* qe) -> uInt32 {
            for (;;) {
                if (m.waiting) {
                    // Bounded: the first run has nothing left to do but
                    // record the answer.
                    for (int i = 0; i < 2000000 && sc->inCall.load(); ++i)
                        std::this_thread::yield();
                    m.waiting = false;
                    Outcome& o = sc->out[sc->at];
                    o.error = sc->pb.error;
                    o.timedOut = sc->timedOut;
                    o.done = true;
                    ++sc->at;
                }
                if (sc->at == sc->steps.size()) return qxtest::MechVI::End();
                // A URL-based call site keeps its refnum between calls.
                const int32 keep = sc->pb.refnum;
                std::memset(&sc->pb, 0, sizeof sc->pb);
                sc->pb.refnum = keep;
                sc->timedOut = 0xEE;
                sc->pb.timedOut = &sc->timedOut;
                sc->pb.waitingQE = qe;
                m.waiting = true;
                Outcome& o = sc->out[sc->at];
                sc->inCall.store(true);
                const MgErr r = sc->steps[sc->at](&sc->pb);
                o.result = r;
                if (r == 55) {
                    o.pended = true;
                    sc->inCall.store(false);
                    return 0;
                }
                sc->inCall.store(false);
                m.waiting = false;
                o.error = r;
                o.timedOut = sc->timedOut;
                o.done = true;
                ++sc->at;
            }
        });
        return vi && Start(vi) ? vi : nullptr;
    }
};

} // namespace tlscript
