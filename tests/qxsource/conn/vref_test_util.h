// Fixtures of the VI Server reference tests: fixture VIs made as the loader
// makes them (named, typed, with a main data space, public when reentrant,
// on the list of VIs in memory), a scope that replaces entries of the VI
// Server's seam table, and an execution stand-in installed through it: it
// reserves, runs and resets data spaces, keeps cleanup procedures per VI
// and kind, and makes proxy callers with a parameter area. Clones of
// reentrant VIs are the execution system's own. Work
// posted to the main thread waits in the real event queue until the test
// runs it (FakeExec::RunPosted).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxdata/dataspace.h"
#include "qxdata/td.h"
#include "qxsource/app/appseams.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

namespace qxtest {

// Replaces entries of the VI Server's seam table while it lives: Table()
// starts as the table installed now (or the least one), the test changes
// entries and calls Install(); the end of the scope puts back the table that
// was installed before, whatever was installed meanwhile.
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

// The execution stand-in. One instance at a time (the seams are global).
class FakeExec {
public:
    struct Cleanup {
        VIRec* vi;
        int32 kind;
        VIServerCleanupProc proc;
        void* data;
    };
    struct ProxyCaller {
        UHandle ds;
        uChar params[24]; // three terminals of 8 bytes
    };

    FakeExec() {
        sSelf = this;
        // Over the least table; the host, observer and TCP entries stay the
        // installed ones, which answer as the least table does until their
        // module starts. The loader is the real one.
        VIServerSeams& s = mSeams.Table();
        const VIServerSeams& now = gVIServerSeams.Now();
        s.hostConnected = now.hostConnected;
        s.hostRequestDownload = now.hostRequestDownload;
        s.hostRequestClose = now.hostRequestClose;
        s.observersAttrVector = now.observersAttrVector;
        s.observersDoMethod = now.observersDoMethod;
        s.tcpConnectionCount = now.tcpConnectionCount;
        s.tcpLog = now.tcpLog;
        s.tcpStop = now.tcpStop;
        s.reserveDS = [](VIRec*, UHandle ds) -> MgErr {
            std::lock_guard<std::mutex> g(sSelf->mLock);
            if (sSelf->reserveError) return sSelf->reserveError;
            sSelf->reserved.insert(ds);
            return kMgErrNone;
        };
        s.unreserveDS = [](VIRec*, UHandle ds) {
            std::lock_guard<std::mutex> g(sSelf->mLock);
            sSelf->reserved.erase(ds);
        };
        s.runDS = [](VIRec*, UHandle ds) -> MgErr {
            std::lock_guard<std::mutex> g(sSelf->mLock);
            if (sSelf->runError) return sSelf->runError;
            sSelf->runs.push_back(ds);
            sSelf->running.push_back(DSHeader(ds) ? reinterpret_cast<VIRec*>(uintptr_t(DSHeader(ds)->vi)) : nullptr);
            return kMgErrNone;
        };
        s.resetDS = [](VIRec* vi, UHandle ds) {
            {
                std::lock_guard<std::mutex> g(sSelf->mLock);
                sSelf->resets.push_back(ds);
            }
            sSelf->RunCleanups(vi, 3);
        };
        s.pxCallerNew = [](VIRec*, void** client, UHandle* ds) -> MgErr {
            auto* pc = new ProxyCaller{};
            pc->ds = reinterpret_cast<UHandle>(pc); // a stand-in handle unique to the caller
            *client = pc;
            *ds = pc->ds;
            return kMgErrNone;
        };
        s.pxCallerDispose = [](void* client, UHandle) { delete static_cast<ProxyCaller*>(client); };
        s.pxCallerParamTable = [](UHandle ds, uChar** entries, int32* count) -> void* {
            auto* pc = reinterpret_cast<ProxyCaller*>(ds);
            *entries = pc ? pc->params : nullptr;
            *count = pc ? 3 : 0;
            return pc;
        };
        s.addCleanupProc = [](VIRec* vi, int32 kind, VIServerCleanupProc proc, void* data) -> MgErr {
            std::lock_guard<std::mutex> g(sSelf->mLock);
            sSelf->cleanups.push_back({vi, kind, proc, data});
            return kMgErrNone;
        };
        s.removeCleanupProc = [](VIRec* vi, int32 kind, VIServerCleanupProc proc, void* data) -> bool {
            std::lock_guard<std::mutex> g(sSelf->mLock);
            auto& c = sSelf->cleanups;
            auto it = std::find_if(c.begin(), c.end(), [&](const Cleanup& e) {
                return e.vi == vi && e.kind == kind && e.proc == proc && e.data == data;
            });
            if (it == c.end()) return false;
            c.erase(it);
            return true;
        };
        mSeams.Install();
    }
    ~FakeExec() {
        mSeams.Restore();
        sSelf = nullptr;
    }
    FakeExec(const FakeExec&) = delete;
    FakeExec& operator=(const FakeExec&) = delete;

    // Runs the cleanup procedures of a kind registered for the VI (the run
    // ended: kind 2; aborted: 3), outside the lock, as the execution system
    // does on the thread that ends the run. Answers how many ran.
    int RunCleanups(VIRec* vi, int32 kind) {
        std::vector<Cleanup> due;
        {
            std::lock_guard<std::mutex> g(mLock);
            for (auto it = cleanups.begin(); it != cleanups.end();) {
                if (it->vi == vi && it->kind == kind) {
                    due.push_back(*it);
                    it = cleanups.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Cleanup& c : due)
            c.proc(vi, kind, c.data);
        return int(due.size());
    }

    // Ends one started run of the VI, if any, as an execution thread does:
    // its run-ended procedures run. Answers how many ran.
    int EndRun(VIRec* vi) {
        {
            std::lock_guard<std::mutex> g(mLock);
            auto it = std::find(running.begin(), running.end(), vi);
            if (it == running.end()) return 0;
            running.erase(it);
        }
        return RunCleanups(vi, 2);
    }

    // Runs the procedures posted to the main thread's event queue, as the
    // main loop does, until none is left (bounded); answers how many ran.
    // Other events are dropped.
    static int RunPosted() {
        int n = 0;
        WEventRec ev{};
        for (int i = 0; i < 10000 && WEventQueueGet(&ev); ++i) {
            if (ev.kind != kWEvProc || !ev.data[0]) continue;
            reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3],
                                                                         ev.data[4]);
            ++n;
        }
        return n;
    }

    size_t RunningCount() {
        std::lock_guard<std::mutex> g(mLock);
        return running.size();
    }

    size_t CleanupCount() {
        std::lock_guard<std::mutex> g(mLock);
        return cleanups.size();
    }

    std::mutex mLock;
    std::set<UHandle> reserved;
    std::vector<UHandle> runs;
    std::vector<VIRec*> running; // one entry per started run of a main data space
    std::vector<UHandle> resets;
    std::vector<Cleanup> cleanups;
    MgErr reserveError = kMgErrNone;
    MgErr runError = kMgErrNone;

private:
    static inline FakeExec* sSelf = nullptr;
    VIServerSeamsScope mSeams{true};
};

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

// VI Server and VI objects, started and stopped around each test. Every VI
// still in memory has its references disposed before it goes.
class VIServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppInstallSeams();
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        VIObjInit();
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        VIServerSetSettings({false, false, false, false});
    }
    void TearDown() override {
        int bound = 0;
        for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
            DisposeVIRefList(vi);
        // The references' posted work and the loader's posted closes of VIs
        // no reference keeps.
        exec.RunPosted();
        EXPECT_FALSE(VIServerBusy());
        VIServerSetMemberOps(nullptr);
        VIServerInit(false);
        VIObjUninit();
        RunLinkerNameSweep();
        LinkerNamesUninit();
        WEventQueueInit(0);
    }

    // Opens by name for a local caller; the refnum (0 on failure) and the result.
    MgErr Open(const char* name, uInt32 options, int32* refnum, const void* td = nullptr) {
        auto p = PStrOf(name);
        return OpenVIRefByName(kThisAppRefnum, p.data(), td, options, nullptr, refnum, nullptr, nullptr);
    }

    FakeExec exec;
};

} // namespace qxtest
