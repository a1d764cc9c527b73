// VISA exclusive access from real clumps on real execution threads: clumps
// using different sessions on GPIB board 0, and a clump taking the board as
// the GPIB primitives do, take turns; two clumps on one non-GPIB resource
// take turns through the resource's own record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "mgsource/extcode/extcode.h"
#include "mgsource/settings/config.h"
#include "qxsource/dio/gpibboard.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/exec/unitaccess.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/refobj.h"
#include "tests/qxsource/exec/mech_fixture.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"

namespace {

using qxtest::MechVI;
using namespace omtest;

std::atomic<int32> gInside{0};
std::atomic<int32> gMostInside{0};

class VisaExecTest : public qxtest::MechTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MechTest::SetUp());
        const std::string sys = mRoot->Host("C/kq-rt/system/");
        std::filesystem::create_directories(sys);
        for (auto [from, to] : {std::pair<const char*, const char*>{QX_FAKE_GPIB, "GPIB-32.DLL"},
                                {QX_FAKE_INSTRMODEL, "qxinstr.dll"},
                                {QX_FAKE_VISA, "VISA32.DLL"}})
            std::filesystem::copy_file(from, sys + to, std::filesystem::copy_options::overwrite_existing);
        ExtCodeInit();
        ASSERT_EQ(LoadExternalLib("qxinstr.dll", &mModel, nullptr), kMgErrNone);
        void* p = nullptr;
        ASSERT_EQ(LoadExternalFunc("QxInstr_Reset", mModel, &p), kMgErrNone);
        reinterpret_cast<void (*)()>(p)();
        ASSERT_EQ(LoadExternalFunc("QxInstr_Add", mModel, &p), kMgErrNone);
        for (int32 pad : {5, 6})
            ASSERT_EQ(reinterpret_cast<int32 (*)(int32, int32, const char*)>(p)(0, pad, "QX,MODEL-7,1,1"), 0);
        ASSERT_EQ(VisaMgrInit(), kMgErrNone);
        ASSERT_EQ(GPIBInit(), kMgErrNone);
        gInside = 0;
        gMostInside = 0;
    }
    void TearDown() override {
        if (mStarted) FinishExec();
        mStarted = false;
        EXPECT_EQ(GPIBCleanup(), kMgErrNone);
        EXPECT_EQ(VisaMgrUninit(), kMgErrNone);
        GpibDriverRelease();
        RefObjDisposeAll();
        if (mModel) UnloadExternalLib(mModel);
        MechTest::TearDown();
    }
    RefObj* Obj(const char* name) {
        RefObj* o = nullptr;
        EXPECT_EQ(RefObjFindOrCreate(qxtest::PStrBuf(name), &o, AsTD(mVisaTD)), kMgErrNone) << name;
        return o;
    }
    // A clump that takes its resource `rounds` times, through the VISA
    // session's access (obj) or the GPIB board's own (obj null), and counts
    // the clumps inside at once while it holds it.
    MechVI* Taker(const char* name, RefObj* obj, int32 rounds) {
        return MakeMechVI(name, 1, [this, obj, rounds](MechVI& m, QE* qe) -> uInt32 {
            RefObj* ref = obj;
            auto access = [&](int32 op, int32* answer) {
                return obj ? VisaUnitAccess(&ref, answer, qe, op) : GpibBoardUnitAccess(0, answer, qe, op);
            };
            while (m.count < rounds) {
                int32 answer = -1;
                if (access(kUnitAcquire, &answer) != 0) ++m.errors;
                if (answer == kUnitGiveUp) return 0;
                if (answer != kUnitHeld) {
                    ++m.errors;
                    return MechVI::End();
                }
                const int32 now = gInside.fetch_add(1) + 1;
                for (int32 seen = gMostInside.load(); now > seen && !gMostInside.compare_exchange_weak(seen, now);) {
                }
                gInside.fetch_sub(1);
                if (access(kUnitRelease, &answer) != 0) ++m.errors;
                ++m.count;
            }
            return MechVI::End();
        });
    }
    Bytes mVisaTD = RefTD(NameId(kRefVISA, "Instr"));
    pl::HMODULE mModel = nullptr;
};

// Two sessions on board 0 (one open, one only named: its board comes from
// the resource name) and a GPIB user of board 0 contend for many rounds:
// never two inside at once, and each finishes every round.
TEST_F(VisaExecTest, SessionsOnOneGpibBoardAndAGpibPrimitiveTakeTurns) {
    RefObj* open = Obj("GPIB0::5::INSTR");
    RefObj* named = Obj("GPIB0::6::INSTR");
    RefObj* ref = open;
    VisaSession* rec = nullptr;
    ASSERT_EQ(VisaRefnumToSession(&ref, AsTD(mVisaTD), &rec, true), 0);
    ASSERT_NE(rec, nullptr);
    int32 board = -1;
    EXPECT_TRUE(VisaSessionGpibBoard(open, &board));
    EXPECT_EQ(board, 0);
    EXPECT_EQ(VisaResourceGpibBoard(named, nullptr, nullptr, &board, nullptr), 0);
    EXPECT_EQ(board, 0);
    EXPECT_EQ(named->session, nullptr); // looking the board up opened nothing

    MechVI* a = Taker("a", open, 30);
    MechVI* b = Taker("b", named, 30);
    MechVI* g = Taker("g", nullptr, 30);
    ASSERT_TRUE(a && b && g);
    for (MechVI* m : {a, b, g})
        ASSERT_TRUE(Start(m));
    for (MechVI* m : {a, b, g})
        ASSERT_TRUE(WaitIdle(m));
    EXPECT_EQ(a->errors + b->errors + g->errors, 0);
    EXPECT_EQ(a->count + b->count + g->count, 90);
    EXPECT_EQ(gMostInside.load(), 1);
    EXPECT_EQ(named->session, nullptr); // board users keep no record of their own
}

// Two clumps on one register-based resource take turns through the record
// the access makes for it; closing frees that record.
TEST_F(VisaExecTest, ClumpsOnOneOtherResourceTakeTurns) {
    RefObj* pxi = Obj("PXI0::3::INSTR");
    MechVI* a = Taker("a", pxi, 30);
    MechVI* b = Taker("b", pxi, 30);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Start(a));
    ASSERT_TRUE(Start(b));
    ASSERT_TRUE(WaitIdle(a));
    ASSERT_TRUE(WaitIdle(b));
    EXPECT_EQ(a->errors + b->errors, 0);
    EXPECT_EQ(a->count + b->count, 60);
    EXPECT_EQ(gMostInside.load(), 1);
    ASSERT_NE(pxi->session, nullptr);
    EXPECT_NE(static_cast<VisaSession*>(pxi->session)->access, nullptr);
    EXPECT_FALSE(VisaRefnumIsValid(pxi)); // an access record alone is no session
    EXPECT_EQ(VisaClose(pxi), 0);
    EXPECT_EQ(pxi->session, nullptr);
    int32 answer = -1;
    RefObj* none = nullptr;
    EXPECT_EQ(VisaUnitAccess(&none, &answer, nullptr, kUnitAcquire), kMgErrArg);
    RefObj stranger{};
    none = &stranger;
    EXPECT_EQ(VisaUnitAccess(&none, &answer, nullptr, kUnitAcquire), kVisaErrInvObject);
    EXPECT_EQ(answer, kUnitDone);
}

// With the auto-close setting on, a session a VI opened is closed when the
// VI's run ends; with it off, it stays open until closed.
TEST_F(VisaExecTest, AutoCloseClosesSessionsWhenTheVIEnds) {
    for (int32 on : {1, 0}) {
        SCOPED_TRACE(on);
        ASSERT_EQ(CfgWrite(kCfgBool, "VISAAutoClose", &on), kMgErrNone);
        ASSERT_EQ(VisaMgrInit(), kMgErrNone); // reads the setting
        RefObj* obj = Obj(on ? "GPIB0::5::INSTR" : "GPIB0::6::INSTR");
        MechVI* m = MakeMechVI(on ? "on" : "off", 1, [this, obj](MechVI& vi, QE*) -> uInt32 {
            RefObj* ref = obj;
            VisaSession* rec = nullptr;
            const int32 before = CleanupTableUsed();
            if (VisaRefnumToSession(&ref, AsTD(mVisaTD), &rec, true) != 0 || !rec) ++vi.errors;
            vi.count = CleanupTableUsed() - before; // registered for the run's end
            return MechVI::End();
        });
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(Start(m));
        ASSERT_TRUE(WaitIdle(m));
        EXPECT_EQ(m->errors, 0);
        EXPECT_EQ(m->count, on);
        if (on) {
            // The run's clean-up follows its end: wait for the close itself.
            for (int32 i = 0; i < 5000 && VisaRefnumIsValid(obj); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_FALSE(VisaRefnumIsValid(obj));
        } else {
            EXPECT_TRUE(VisaRefnumIsValid(obj));
            EXPECT_EQ(VisaClose(obj), 0);
        }
    }
    const int32 off = 0;
    CfgWrite(kCfgBool, "VISAAutoClose", &off);
}

} // namespace
