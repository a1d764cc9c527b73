// Fixture VIs of the front-panel tests: a data space with a DCO table of
// three entries (an int32 indicator compared before posting, a flat array
// of int32, a chart of doubles), a work block the clumps of fp_clumps.S read
// (the callback table, the number of writes) and the execution system
// started per test (exec_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/app/appseams.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/dcoseams.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/vi/linkername.h"
#include "tests/qxsource/exec/exec_fixture.h"

extern "C" {
void QXF_WriteEntry();
void QXF_Count();
}

namespace qxtest {
namespace {

// Data-space layout beyond the execution tests' own (which ends at 952).
constexpr int32 kFDCO = 952;               // 3 entries
constexpr int32 kFState = kFDCO + 3 * 60;  // 1132: 3 records of 32 bytes
constexpr int32 kFValue = 1232;            // values as code sees them, 8 bytes each
constexpr int32 kFSlot = kFValue + 3 * 8;  // 1256: transfer slots
constexpr int32 kFChart = kFSlot + 3 * 8;  // 1280: chart table (20 bytes)
constexpr int32 kFChartRec = kFChart + 20; // 1300: one chart record
constexpr int32 kFWork = 1336;             // FPWork
constexpr int32 kFBig = kFWork + 16;       // 1352: room for a large value: its transfer
constexpr int32 kFBigRoom = 320;           // state (two rooms), value and slot
constexpr int32 kFSize = kFBig + 4 * kFBigRoom;
static_assert(kFState + 3 * 32 <= kFValue && kFChartRec + 32 <= kFWork);

struct FPWork {
    GenCodeProc* table;
    int32 writes;
    int32 count;
    int32 spare;
};

uInt8* At(QXDataSpaceHeader* ds, int32 off) {
    return reinterpret_cast<uInt8*>(ds) + off;
}

// DCO 0: int32 indicator compared before posting; DCO 1: flat array handle of
// int32 elements; DCO 2: a chart of doubles.
void FillDCOs(QXDataSpaceHeader* ds) {
    auto* e = reinterpret_cast<QXDCOEntry*>(At(ds, kFDCO));
    std::memset(e, 0, 3 * sizeof *e);
    for (int32 i = 0; i < 3; ++i) {
        e[i].index = int16(i);
        e[i].stateOffset = kFState + 32 * i;
        e[i].valueOffset = kFValue + 8 * i;
        e[i].slotOffset = kFSlot + 8 * i;
    }
    e[0].size = 4;
    e[0].copyProc = 3;
    e[0].compareBefore = 1;
    e[1].size = 4;
    e[1].copyProc = 9;
    e[1].dims = 1;
    e[2].size = 8;
    e[2].copyProc = 4;
    e[2].flags = kDCOHasChart;
    int32 groups = 1;
    std::memcpy(At(ds, kFChart), &groups, 4);
    int16 dco = 2, n = 1;
    std::memcpy(At(ds, kFChart + 4), &dco, 2);
    std::memcpy(At(ds, kFChart + 6), &n, 2);
    int32 rec[3] = {0, kFChartRec, 0};
    std::memcpy(At(ds, kFChart + 8), rec, 12);
    auto* l = reinterpret_cast<DSLayout*>(At(ds, kTLayout));
    l->w[kLayDCOCount] = 3;
    l->w[kLayDCOTable] = kFDCO;
    l->w[kLayChartTable] = kFChart;
}

int gPanel;

class FPTest : public ExecTest {
protected:
    std::string Prefs() const override { return "FPUpdateRate=0\n"; }
    void SetUp() override {
        ExecTest::SetUp();
        AppInstallSeams();
        FPUpdateInit();
        ASSERT_EQ(InitGenCode(1), kMgErrNone);
        ExecDropInternalEvents();
    }
    void TearDown() override {
        FPSetLockProbe(nullptr);
        if (mDCOSeamsInstalled) gFPDCOSeams.Remove();
        mDCOSeamsInstalled = false;
        // As the engine disposes of a VI's data spaces: the clones first, each
        // leaving the queue it shares with its main data space, which owns it.
        for (auto it = mFP.rbegin(); it != mFP.rend(); ++it) {
            TestVI* t = *it;
            DisposeAllFPObservers(t->vi);
            FPDataSpaceDispose(t->ds, t->dsh == t->vi->mainDS);
        }
        FPUpdateQueueListFree();
        FPSetSettings(FPUpdateSettings{});
        ExecTest::TearDown();
    }
    // A VI with the DCO table; breakIt may damage the image before set-up.
    TestVI* MakeFPVI(const char* name, void (*breakIt)(QXDataSpaceHeader*) = nullptr, MgErr* err = nullptr) {
        auto t = std::make_unique<TestVI>();
        auto* vi = new VIRec;
        uChar p[64];
        p[0] = uChar(std::strlen(name));
        std::memcpy(p + 1, name, p[0]);
        LinkerNameFindOrCreate(p, &vi->linkerName);
        LinkerNameAddRef(vi->linkerName);
        vi->viType = kVITypeVI;
        vi->priority = 1;
        vi->execSystem = 1;
        vi->eState = kVIStateIdle;
        // The fixture owns its VIs and disposes of their data spaces itself:
        // the engine's posted closes and purges must leave them.
        vi->viFlags3 |= kVIFlag3NeverPurge;
        InsertVIInList(vi);
        t->vi = vi;
        t->dsh = NewVIDataSpace(vi, nullptr, kFSize - int32(kQXDataSpaceHeaderSize), false);
        if (!t->dsh) return nullptr;
        t->ds = DSHeader(t->dsh);
        std::memset(At(t->ds, kQXDataSpaceHeaderSize), 0, kFSize - kQXDataSpaceHeaderSize);
        if (ExecInitDataSpace(t->ds, false) != kMgErrNone) return nullptr;
        t->ds->procTable = uInt32(reinterpret_cast<uintptr_t>(&t->procs));
        t->ds->multiThreaded = 1;
        InstallDefaultCodeProcs(t->ds);
        t->procs.slot[kCPEntry] = Code(QXF_WriteEntry);
        return Finish(std::move(t), breakIt, err);
    }
    // A parallel data space of m's VI (a clone), laid out like m's and
    // sharing its code procs.
    TestVI* CloneFPVI(TestVI* m) {
        auto t = std::make_unique<TestVI>();
        t->vi = m->vi;
        t->dsh = NewVIDataSpace(m->vi, nullptr, kFSize - int32(kQXDataSpaceHeaderSize), true);
        if (!t->dsh) return nullptr;
        t->ds = DSHeader(t->dsh);
        std::memset(At(t->ds, kQXDataSpaceHeaderSize), 0, kFSize - kQXDataSpaceHeaderSize);
        if (ExecInitDataSpace(t->ds, false) != kMgErrNone) return nullptr;
        t->ds->procTable = m->ds->procTable;
        t->ds->multiThreaded = 1;
        return Finish(std::move(t), nullptr, nullptr);
    }
    // The layout, DCO table and execution settings of a new data space; the
    // fixture keeps it.
    TestVI* Finish(std::unique_ptr<TestVI> t, void (*breakIt)(QXDataSpaceHeader*), MgErr* err) {
        FillTestLayout(t->ds, 0);
        DSC(t->ds)->dsSize = kFSize;
        FillDCOs(t->ds);
        work(t.get())->table = GenCodeCallbackTable;
        if (breakIt) breakIt(t->ds);
        const MgErr e = InitDSLayout(t->ds);
        if (err) *err = e;
        DSB(t->ds)->esysChoice = 1;
        t->ds->priority = 1;
        DSA(t->ds)->cachedESys = ESysIndexOf(1, 1);
        mFP.push_back(t.get());
        mVIs.push_back(std::move(t));
        return e == kMgErrNone ? mFP.back() : nullptr;
    }
    static FPWork* work(TestVI* t) { return reinterpret_cast<FPWork*>(At(t->ds, kFWork)); }
    static QXDCOState* state(TestVI* t, int32 i) { return DCOStateOf(t->ds, DCOEntryAt(t->ds, i)); }
    static int32 displayed(TestVI* t) {
        int32 v;
        std::memcpy(&v, DCODisplayed(t->ds, DCOEntryAt(t->ds, 0)), 4);
        return v;
    }
    static void attachPanel(TestVI* t) {
        FPSetPanelTarget(t->ds, &gPanel);
        DSB(t->ds)->panelActive1 = 1;
    }
    // Gives the chart of DCO 2 a history ring of cap slots of 8 bytes (the
    // caller frees rec->hist.ring).
    static QXChartRecord* chartWithRing(TestVI* t, int32 cap) {
        auto* rec = reinterpret_cast<QXChartRecord*>(At(t->ds, kFChartRec));
        rec->slotSize = 8;
        rec->hist.ring = DSNewHClr(4 + cap * 8);
        if (rec->hist.ring) std::memcpy(*rec->hist.ring, &cap, 4);
        return rec->hist.ring ? rec : nullptr;
    }
    // The DCO code asks this table until the test ends.
    void UseDCOSeams(const FPDCOSeams& s) {
        mDCOSeams = s;
        if (!mDCOSeamsInstalled) gFPDCOSeams.Install(&mDCOSeams);
        mDCOSeamsInstalled = true;
    }
    std::vector<TestVI*> mFP;
    FPDCOSeams mDCOSeams = kFPDCOSeamsLeast;
    bool mDCOSeamsInstalled = false;
};

} // namespace
} // namespace qxtest
