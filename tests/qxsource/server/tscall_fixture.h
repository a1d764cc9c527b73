// The adder of the TCP VI Server's call tests: a VI of the execution fixture
// with the connector pane {DBL x, I32 n, DBL y} (given by the test). Each
// run of a call waits in its hook until the test opens the gate (bounded),
// then answers y = 2x.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/vi/viobj.h"

namespace qxtest {

struct TSAdder {
    static inline std::atomic<int32> entered{0}; // runs that reached the hook
    static inline std::atomic<int32> left{0};    // runs that answered
    static inline std::atomic<bool> open{false};
    static inline std::atomic<double*> x{nullptr}; // the input of the run last entered

    static void Reset() {
        entered = 0;
        left = 0;
        open = false;
        x = nullptr;
    }
    static void Hook(ParamTable* pt) {
        auto* in = static_cast<double*>(pt->entries[0].data);
        x.store(in);
        entered.fetch_add(1);
        for (int i = 0; i < 60000 && !open.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (auto* y = static_cast<double*>(pt->entries[2].data); y && in) *y = 2 * *in;
        left.fetch_add(1);
    }
};

// The VI owns its connector pane (an AZ handle).
inline bool GiveCallPane(VIRec* vi, const std::vector<uChar>& pane) {
    UHandle h = AZNewHandle(int32(pane.size()));
    if (!h) return false;
    std::memcpy(*h, pane.data(), pane.size());
    vi->connPane = h;
    return true;
}

} // namespace qxtest
