// Fixtures of the VI Server reference tests: the execution fixture with the
// VI Server started, fixture VIs made as the loader makes them (named,
// typed, with a main data space, public when reentrant, on the list of VIs
// in memory), VIs that really run until the test ends or aborts them, and a
// scope that replaces entries of the VI Server's seam table. Work posted to
// the main thread waits in the real event queue until the test runs it
// (RunPosted).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/cookie.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxdata/dataspace.h"
#include "qxdata/td.h"
#include "qxsource/app/appseams.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/member_seams.h"

namespace qxtest {

// Replaces entries of the VI Server's seam table while it lives: Table()
// starts as the table installed now (or the least one), the test changes
// entries and calls Install(); the end of the scope puts back the table that
// was installed before, whatever was installed meanwhile.
// The failures of threads racing in a test: how many, and the first code.
struct RaceFailures {
    std::atomic<int> count{0};
    std::atomic<int32> first{0};
    void operator()(int32 code) {
        count.fetch_add(1);
        int32 none = 0;
        first.compare_exchange_strong(none, code);
    }
};

class VIServerSeamsScope {
public:
    explicit VIServerSeamsScope(bool fromLeast = false)
        : mSaved(gVIServerSeams.Current()), mTable(fromLeast ? kVIServerSeamsLeast : gVIServerSeams.Now()) {}
    ~VIServerSeamsScope() { Restore(); }
    VIServerSeamsScope(const VIServerSeamsScope&) = delete;
    VIServerSeamsScope& operator=(const VIServerSeamsScope&) = delete;
    VIServerSeams& Table() { return mTable; }
    void Install() { gVIServerSeams.Install(&mTable); }
    // Puts back the table of the start (once).
    void Restore() {
        if (mRestored) return;
        gVIServerSeams.Restore(mSaved);
        mRestored = true;
    }

private:
    const VIServerSeams* mSaved;
    bool mRestored = false;
    VIServerSeams mTable;
};

// Runs the procedures posted to the main thread's event queue, as the main
// loop does, until none is left (bounded); answers how many ran. Other
// events are dropped.
inline int RunPostedWork() {
    int n = 0;
    WEventRec ev{};
    for (int i = 0; i < 10000 && WEventQueueGet(&ev); ++i) {
        if (ev.kind != kWEvProc || !ev.data[0]) continue;
        reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3], ev.data[4]);
        ++n;
    }
    return n;
}

// A fixture VI as the loader would make it.
inline VIRec* MakeFixtureVI(const char* name, int16 type = kVITypeVI, uInt32 viFlags = 0, uInt32 flagsB = 0,
                            uInt32 eState = kVIStateIdle) {
    auto* vi = new VIRec;
    uChar p[256];
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    LinkerNameFindOrCreate(p, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = type;
    vi->viFlags = viFlags;
    vi->viFlags2 = flagsB;
    vi->priority = 1;
    vi->eState = eState;
    NewVIDataSpace(vi, nullptr, 16, false);
    // A reentrant VI's main data space is public, as the loader leaves it:
    // calls run in clones of it.
    if (viFlags & kVIFlagReentrant) {
        EXPECT_EQ(DataSpacePublic(vi->mainDS), kMgErrNone);
    }
    InsertVIInList(vi);
    return vi;
}

// A fixture VI that its maker keeps in memory (as the host keeps the VIs it
// downloaded): the loader's posted closes and purges leave it.
inline VIRec* HoldFixtureVI(VIRec* vi) {
    vi->viFlags3 |= kVIFlag3NeverPurge;
    return vi;
}
inline VIRec* MakeHeldFixtureVI(const char* name) {
    return HoldFixtureVI(MakeFixtureVI(name));
}

// Has the running VI Server's jar hand refnum wanted to the reference that
// open() makes next (open answers its refnum), as the jar hands refnums out
// (cookie.h): a slot freed is the next one taken, and every cookie made takes
// the jar's next generation. Bare references of vi take the slots up to the
// one past the wanted slot; the wanted slot is freed, then taken and freed
// again until its next generation is the wanted one, and open() runs. The
// bare references keep vi meanwhile and are released once open() has
// answered. Answers what open() answered: the wanted refnum, unless the jar
// passes it over. Needs a jar that has made no cookie since the start.
template <typename Open> int32 OpenAtRefnum(VIRec* vi, int32 wanted, Open open) {
    const uInt32 slot = uInt32(wanted) & kMCIndexMask;
    const uInt32 generation = uInt32(wanted) >> kMCGenerationShift;
    std::vector<int32> bare;
    int32 onSlot = 0;
    for (uInt32 i = 0; i <= slot + 1; ++i) {
        VIRef* ref = nullptr;
        if (NewVIRef(vi, &ref) != kMgErrNone || !ref) break;
        if ((uInt32(ref->cookie) & kMCIndexMask) == slot)
            onSlot = ref->cookie;
        else
            bare.push_back(ref->cookie);
    }
    if (!onSlot) {
        ADD_FAILURE() << "OpenAtRefnum: the jar did not reach slot " << slot;
        for (int32 r : bare)
            ReleaseVIRef(r);
        return 0;
    }
    auto next = [](uInt32 g) { return g == uInt32(kMCGenerationMask) ? 1u : g + 1; };
    uInt32 last = uInt32(onSlot) >> kMCGenerationShift;
    EXPECT_EQ(ReleaseVIRef(onSlot), kMgErrNone);
    for (int i = 0; i <= kMCGenerationMask && next(last) != generation; ++i) {
        VIRef* ref = nullptr;
        if (NewVIRef(vi, &ref) != kMgErrNone || !ref) break;
        const int32 made = ref->cookie;
        EXPECT_EQ(uInt32(made) & kMCIndexMask, slot);
        last = uInt32(made) >> kMCGenerationShift;
        EXPECT_EQ(ReleaseVIRef(made), kMgErrNone);
    }
    const int32 opened = open();
    for (int32 r : bare)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
    return opened;
}

// A native call through a refnum begun on a thread of its own and left
// under way until Finish (or the end of the case), which answers the
// finish's result.
class HeldNativeCall {
public:
    explicit HeldNativeCall(int32 refnum) : mLeaving(mLeave.get_future().share()) {
        std::promise<void> begun;
        std::future<void> isBegun = begun.get_future();
        mThread = std::thread([this, refnum, &begun] {
            UHandle ds = nullptr;
            EXPECT_EQ(VIRefBeginNativeCall(refnum, &ds), kMgErrNone);
            begun.set_value();
            mLeaving.wait();
            mFinish = VIRefFinishNativeCall(refnum);
        });
        isBegun.wait();
    }
    ~HeldNativeCall() { Finish(); }
    HeldNativeCall(const HeldNativeCall&) = delete;
    HeldNativeCall& operator=(const HeldNativeCall&) = delete;

    MgErr Finish() {
        if (mThread.joinable()) {
            mLeave.set_value();
            mThread.join();
        }
        return mFinish;
    }

private:
    std::promise<void> mLeave;
    std::shared_future<void> mLeaving;
    MgErr mFinish = -1;
    std::thread mThread;
};

// A hold of a refnum taken on an engine thread of its own (an execution
// thread, not the main one) and kept until End, which lets it go there and
// waits for the thread; `after` runs on that thread once the hold is gone.
class HoldOnEngineThread {
public:
    explicit HoldOnEngineThread(int32 refnum, std::function<void()> after = {})
        : mRefnum(refnum), mAfter(std::move(after)) {
        if (ThThreadCreate(&mThread, &Run, this) != kMgErrNone) {
            mThread = nullptr;
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mStep.load() != 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HoldOnEngineThread() { End(); }
    HoldOnEngineThread(const HoldOnEngineThread&) = delete;
    HoldOnEngineThread& operator=(const HoldOnEngineThread&) = delete;

    // The thread runs and holds the refnum.
    bool Holding() const { return mThread && mStep.load() == 1 && mHeld; }
    void End() {
        if (!mThread) return;
        mStep.store(2);
        ThThreadDestroy(mThread); // waits for it to end
        mThread = nullptr;
    }

private:
    static int32 Run(void* arg) {
        auto* self = static_cast<HoldOnEngineThread*>(arg);
        {
            VIRefHold hold(self->mRefnum);
            self->mHeld = bool(hold);
            self->mStep.store(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (self->mStep.load() != 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (self->mAfter) self->mAfter();
        return 0;
    }

    int32 mRefnum;
    std::function<void()> mAfter;
    ThThread mThread = nullptr;
    std::atomic<int32> mStep{0}; // 1: held; 2: may end
    bool mHeld = false;
};

// A connector pane: a function descriptor of n I32 terminals, those in
// outMask indicators.
inline std::vector<uChar> FnPane(int32 n, uInt32 outMask) {
    std::vector<uChar> p(size_t(8 + 6 * n));
    TDPutU16(p.data(), uInt16(p.size()));
    p[2] = uChar(functionCode);
    TDPutU16(p.data() + 4, uInt16(n));
    for (int32 i = 0; i < n; ++i) {
        TDPutU16(p.data() + 8 + 2 * i, uInt16((outMask >> i) & 1 ? 0x100 : 0));
        uChar* td = p.data() + 8 + 2 * n + 4 * i;
        TDPutU16(td, 4);
        td[2] = kTDI32;
    }
    return p;
}

// The VI owns its connector pane (an AZ handle), as a loaded VI does.
inline bool GivePane(VIRec* vi, const std::vector<uChar>& pane) {
    UHandle h = AZNewHandle(int32(pane.size()));
    if (!h) return false;
    std::memcpy(*h, pane.data(), pane.size());
    vi->connPane = h;
    return true;
}

inline std::vector<uChar> PStrOf(const char* s) {
    std::vector<uChar> p(std::strlen(s) + 1);
    p[0] = uChar(std::strlen(s));
    std::memcpy(p.data() + 1, s, p[0]);
    return p;
}

// The execution system, the VI Server and VI objects, started and stopped
// around each test (CallTest). Every VI still in memory has its references
// disposed before it goes; runs still going are ended first.
class VIServerTest : public CallTest {
protected:
    void SetUp() override {
        // Occurrences outlive a test of the networked fixtures, which ends them.
        ASSERT_EQ(InitOccurrences(), kMgErrNone);
        CallTest::SetUp();
        if (HasFatalFailure()) return;
        mCleanupBase = CleanupTableUsed();
        VIServerSetSettings({false, false, false, false});
    }
    void TearDown() override {
        for (TestVI* t : mRunVIs)
            EndRun(t);
        int bound = 0;
        for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
            DisposeVIRefList(vi);
        // The references' posted work and the loader's posted closes of VIs
        // no reference keeps.
        RunPosted();
        EXPECT_FALSE(VIServerBusy());
        qxtest::RestoreMembers();
        CallTest::TearDown();
    }

    // No reference of vi is left listed and the VI Server holds nothing
    // (after running the posted work, when runPosted).
    void ExpectNothingLeft(VIRec* vi, bool runPosted) {
        int32 n = -1;
        EXPECT_FALSE(VIRefListCount(vi, &n));
        EXPECT_EQ(n, 0);
        if (runPosted) RunPosted();
        EXPECT_FALSE(VIServerBusy());
    }

    // Three threads, started together, each open name with options 400
    // times: an open answers a reference (checked by check, 0 when sound,
    // else a failure code; then released) or 1030 with no reference. No
    // failure, some opens, and every open counted.
    void OpenTogether(const char* name, uInt32 options, const std::function<int32(int32)>& check) {
        constexpr int kThreads = 3;
        constexpr int kRounds = 400;
        constexpr int kSpins = 50000000; // bound of the wait for the start
        std::atomic<int> ready{0};
        std::atomic<int> opened{0}, refused{0};
        RaceFailures fail;
        std::vector<std::thread> threads;
        for (int th = 0; th < kThreads; ++th)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                for (int spin = 0; spin < kSpins && ready.load() < kThreads; ++spin)
                    std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i) {
                    int32 r = 0;
                    const MgErr err = Open(name, options, &r);
                    if (err == kVIRefErrReservedElsewhere && r == 0) {
                        refused.fetch_add(1);
                        continue;
                    }
                    if (err != kMgErrNone || r == 0) {
                        fail(err ? err : -1);
                        continue;
                    }
                    opened.fetch_add(1);
                    if (const int32 bad = check(r)) fail(bad);
                    if (const MgErr rel = ReleaseVIRef(r); rel != kMgErrNone) fail(rel);
                }
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(fail.count.load(), 0) << "first failure " << fail.first.load();
        EXPECT_GT(opened.load(), 0);
        EXPECT_EQ(opened.load() + refused.load() + fail.count.load(), kThreads * kRounds);
    }

    // Opens by name for a local caller; the refnum (0 on failure) and the result.
    MgErr Open(const char* name, uInt32 options, int32* refnum, const void* td = nullptr) {
        auto p = PStrOf(name);
        return OpenVIRefByName(kThisAppRefnum, p.data(), td, options, nullptr, refnum, nullptr, nullptr);
    }

    static int RunPosted() { return RunPostedWork(); }

    // A VI whose run loops (one pass per millisecond or so) until the test
    // ends it (EndRun) or it is aborted.
    TestVI* MakeRunVI(const char* name) {
        TestVI* t = MakeVI(name, {.entry = Code(QXT_Loop)});
        if (!t) return nullptr;
        t->data()->passes = -1;
        t->data()->hook = &Throttle;
        mRunVIs.push_back(t);
        return t;
    }
    // Ends the run of such a VI: its next pass is its last. Answers once
    // the VI is idle again (false on the deadline); its next run loops again.
    bool EndRun(TestVI* t) {
        std::atomic_ref<int32>(t->data()->passes).store(1);
        const bool idle = PumpUntil([t] { return t->state() == kVIStateIdle && t->e1()->state == 0; });
        std::atomic_ref<int32>(t->data()->passes).store(-1);
        return idle;
    }
    // Serves the main thread and its posted work until pred holds (bounded).
    bool WaitUntil(const std::function<bool()>& pred) { return Pump(pred); }
    // Cleanup procedures registered since the test began.
    int32 CleanupCount() const { return CleanupTableUsed() - mCleanupBase; }

private:
    static void Throttle(QE*) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    std::vector<TestVI*> mRunVIs;
    int32 mCleanupBase = 0;
};

} // namespace qxtest
