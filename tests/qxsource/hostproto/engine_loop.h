// An engine "main thread" for host-protocol tests and benchmarks: a thread
// known to the thread manager that starts the event queue, occurrences,
// main-loop windows, the NC layer, the access tables and the host listener,
// runs main-loop passes (and the calls handed to it) until stopped, then
// shuts all of it down in reverse. The RT proxy and the preference file are
// the caller's. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxsource/app/appseams.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "tests/support/occur_settings.h"

namespace qxtest {

class QxEngineLoop {
public:
    QxEngineLoop() = default;
    ~QxEngineLoop() { Stop(); }
    QxEngineLoop(const QxEngineLoop&) = delete;
    QxEngineLoop& operator=(const QxEngineLoop&) = delete;

    // Starts the thread and waits (bounded) until the listener runs on port
    // (0: on whichever port it got, Port() then tells it); the start-up's
    // error (42 when the listener got another port or none, 56 when the
    // start did not end in time).
    MgErr Start(uInt16 port, int waitMs) {
        mPort = port;
        mThread = std::thread([this] { Main(); });
        std::unique_lock<std::mutex> hold(mLock);
        if (!mCv.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return mReady; })) return 56;
        return mInitErr;
    }
    void Stop() {
        if (!mThread.joinable()) return;
        mStop.store(true);
        mThread.join();
    }
    // The port the listener got (valid after a successful Start).
    uInt16 Port() const { return mPort; }
    // The application's quit requests (kWEvQuitReq) that reached the
    // application window so far.
    int QuitRequests() const { return mQuitRequests.load(); }
    // Queues fn for the engine thread (run between main-loop passes).
    void Post(std::function<void()> fn) {
        std::lock_guard<std::mutex> hold(mLock);
        mCalls.push_back(std::move(fn));
    }

private:
    // The loop whose thread this is (application events arrive there).
    static QxEngineLoop*& Current() {
        static thread_local QxEngineLoop* current = nullptr;
        return current;
    }
    static int32 AppHandler(WEventRec* ev, void*) {
        if (ev && ev->kind == kWEvQuitReq && Current()) Current()->mQuitRequests.fetch_add(1);
        RQXHandleAppEvent(ev);
        return 0;
    }

    void Main() {
        // A thread the thread manager knows: NC completions then run in this
        // thread's occurrence step, as they do on the engine's main thread.
        Current() = this;
        ThThread self = nullptr;
        MgErr err = ThPseudoThreadCreate(&self);
        if (!err) err = WEventQueueInit(1);
        if (!err) err = qxtest::InitOccurrencesWithoutSettings();
        // Handlers queued to this thread end its pause, as the execution
        // system's notification does for the engine's main thread.
        if (!err)
            OccurSetThreadNotifyProc(
                ThThreadGetIndex(nullptr), [](void*) { WNoteEventPending(); }, nullptr);
        if (!err) err = WInitTimers();
        if (!err) err = WInitWindows();
        if (!err) WSetEventHandler(WWindowFromValue(kWAppWindow), AppHandler);
        if (!err) err = NCPollInit();
        if (!err) err = NCInit();
        if (!err) AppInstallSeams();
        if (!err) err = QxAccessTablesInit();
        if (!err) err = InitFPProtoServer();
        const uInt16 got = err ? 0 : RQXListenerPort();
        if (!err && (got == 0 || (mPort != 0 && got != mPort))) err = kMgErrGeneric;
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (!err) mPort = got;
            mInitErr = err;
            mReady = true;
        }
        mCv.notify_all();
        while (!mStop.load()) {
            const uInt32 ticket = WLoopTicket();
            WMainLoop(0, 0);
            OccurRunPendingHere();
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard<std::mutex> hold(mLock);
                calls.swap(mCalls);
            }
            for (auto& c : calls)
                c();
            // Like the engine's main loop, but without its pause while work
            // is waiting (floods stay quick).
            if (!WEventsPending() && WEventQueueCount() == 0) WLoopWait(ticket, 1);
        }
        RQXShutdown();
        QxAccessTablesUninit();
        NCExit();
        WEndWindows();
        EndOccurrences();
        WEndTimers();
        WEventQueueInit(0);
        if (self) ThThreadDestroy(self);
    }

    uInt16 mPort = 0;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<int> mQuitRequests{0};
    std::mutex mLock;
    std::condition_variable mCv;
    bool mReady = false;
    MgErr mInitErr = kMgErrNone;
    std::vector<std::function<void()>> mCalls;
};

} // namespace qxtest
