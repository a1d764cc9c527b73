// The loader's fixture with the execution system running: VIs loaded
// through the real loader have their code bound and run on execution
// threads. With the VI Server (LoadedExecFixture(true)) they are also called
// by path from outside (CallInstrument), from helper threads or the main
// thread. Every wait is bounded and paced by the main thread's wake event.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>

#include "qxapi/qxclient.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/viprops.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/wait_until.h"

namespace qxtest {

class LoadedExecFixture : public LoaderFixture {
protected:
    static constexpr int32 kExecDeadlineMs = 30000;

    explicit LoadedExecFixture(bool viServer = false) : mVIServer(viServer) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LoaderFixture::SetUp());
        ExecParams p;
        p.countdown = false;
        p.threadStartWaitMs = 20000;
        p.finishWaitMs = 5000;
        p.idleWaitMs = 2000;
        p.resetWaitMs = 20000;
        ExecSetParams(p);
        ASSERT_EQ(InitGenCode(1), kMgErrNone); // the run-time routines the code calls
        ASSERT_EQ(InitExec(), kMgErrNone);
        mExec = true;
        QXInstallCodeBinder();
        if (mVIServer) {
            ASSERT_EQ(VIServerInit(true), kMgErrNone);
            ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
        }
    }
    void TearDown() override {
        if (mVIServer) {
            int bound = 0;
            for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
                DisposeVIRefList(vi);
            PumpUntil([] { return false; }, 0);
            VIMembersInstall(false);
            VIServerInit(false);
        }
        // The runs are over; the threads stop before the data spaces go,
        // and the binder frees the code blocks as the VIs are disposed.
        if (mExec) FinishExec();
        VIRunPostedProcs();
        CleanUpTestSet(0);
        VIRunPostedProcs();
        QXRemoveCodeBinder();
        InitGenCode(0);
        LoaderFixture::TearDown();
    }

    // Serves the main thread (run ends are posted to it; with the VI
    // Server, its posted procedures too) until pred holds.
    bool PumpUntil(const std::function<bool()>& pred, int32 deadlineMs = kExecDeadlineMs) const {
        const bool posted = mVIServer;
        const auto pass = [posted] {
            ExecWBackground();
            if (posted) VIRunPostedProcs();
        };
        pass();
        return qxtest::WaitUntil(pred, deadlineMs, [&] {
            ThEventWaitTimeout(ExecMainWakeEvent(), 5);
            pass();
        });
    }

    // Runs call on a helper thread, as external code calls in, while this
    // thread serves the engine: the call's MgErr. A call that does not
    // return ends the program (its thread cannot be stopped).
    MgErr OnHelperThread(std::function<MgErr()> call) const {
        struct State {
            std::function<MgErr()> call;
            MgErr err = -1;
            std::atomic<bool> done{false};
        };
        auto s = std::make_shared<State>();
        s->call = std::move(call);
        std::thread t([s] {
            s->err = s->call();
            ReleaseThreadEC();
            s->done = true;
            ThEventSignal(ExecMainWakeEvent());
        });
        if (!PumpUntil([&] { return s->done.load(); })) {
            ADD_FAILURE() << "the call did not return";
            t.detach();
            std::_Exit(1);
        }
        t.join();
        return s->err;
    }

    // Puts held.vi and the callers named beside it in place and opens each
    // caller (held.vi comes in as their subVI): the callers and held.vi in
    // the pointers given; false unless every one is in memory.
    bool OpenHeldCallers(std::initializer_list<std::pair<const char*, VIRec**>> callers, VIRec** held) {
        PutAt("held.vi", FixtureFile("held.vi"));
        bool all = true;
        for (const auto& [name, out] : callers) {
            PutAt(name, FixtureFile(name));
            *out = Open(name);
            all = all && *out;
        }
        *held = InMemory("held.vi");
        return all && *held;
    }
    // Bounds the wait of every reset from here on.
    static void SetResetWaitMs(int32 ms) {
        ExecParams p = ExecGetParams();
        p.resetWaitMs = ms;
        ExecSetParams(p);
    }
    // held.vi (the fixture) holds every call made of it while the word at
    // 328 of its data space is set; 332 counts the calls it served.
    static void HoldCalls(VIRec* held, bool on) {
        std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(*held->mainDS + 328)).store(on ? 1 : 0);
    }
    // Runs caller, whose subVI is held.vi, with the calls held, until
    // held.vi's entry is the caller's: the caller's element, null if the run
    // did not start or get there.
    QE* RunIntoHeldCall(VIRec* caller, VIRec* held) const {
        HoldCalls(held, true);
        if (GoVI(DSHeader(caller->mainDS)) != kMgErrNone) return nullptr;
        QE* elem = DSElement1(DSHeader(caller->mainDS));
        QXDataSpaceHeader* hds = DSHeader(held->mainDS);
        return PumpUntil([&] { return std::atomic_ref<QE*>(DSEntry(hds)->owner).load() == elem; }) ? elem : nullptr;
    }

    static bool Idle(VIRec* vi) {
        return GetVIEState(vi) == kVIStateIdle && DSElement1(DSHeader(vi->mainDS))->state == 0;
    }

    const bool mVIServer;
    bool mExec = false;
};

} // namespace qxtest
