// An engine main thread for benchmarks: event queue, occurrences and the NC
// layer, then the servers a benchmark brings up (Up), served in passes
// until stopped, then taken down again (Down) on the same thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mgsource/main/eventq.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "tests/support/occur_settings.h"

namespace qxbench {

class EngineThread {
public:
    virtual ~EngineThread() = default;
    // False when the thread did not come up or Up gave no port.
    bool Start() {
        mThread = std::thread([this] { Main(); });
        for (int i = 0; i < 30000 && !mReady.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mReady.load() && mPort.load() != 0;
    }
    void Stop() {
        if (!mThread.joinable()) return;
        mStop = true;
        mThread.join();
    }
    uint16_t Port() const { return mPort.load(); }

protected:
    // On the engine thread: the servers, answering their port (0: failed).
    virtual uint16_t Up() = 0;
    // An event other than a posted procedure, and the end of each pass.
    virtual void Event(const WEventRec&) {}
    virtual void EndOfPass() {}
    virtual void Down() = 0;

private:
    void Main() {
        ThThread self = nullptr;
        MgErr err = ThPseudoThreadCreate(&self);
        if (!err) err = WEventQueueInit(1);
        if (!err) err = qxtest::InitOccurrencesWithoutSettings();
        if (!err) err = NCPollInit();
        if (!err) err = NCInit();
        mPort = err ? 0 : Up();
        mReady = true;
        while (!mStop.load()) {
            OccurRunPendingHere();
            WEventRec ev;
            bool any = false;
            while (WEventQueueGet(&ev)) {
                any = true;
                if (ev.kind == kWEvProc) {
                    int32 d[5];
                    std::memcpy(d, ev.data, sizeof d);
                    reinterpret_cast<WPostedProc>(intptr_t(d[0]))(d[1], d[2], d[3], d[4]);
                } else {
                    Event(ev);
                }
            }
            EndOfPass();
            if (!any) std::this_thread::yield();
        }
        Down();
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        if (self) ThThreadDestroy(self);
    }
    std::thread mThread;
    std::atomic<bool> mStop{false}, mReady{false};
    std::atomic<uint16_t> mPort{0};
};

} // namespace qxbench
