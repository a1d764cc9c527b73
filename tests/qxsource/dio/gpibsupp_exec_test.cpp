// GPIB board access from real clumps on real execution threads (the
// execution fixture's VIs, whose clump runs a step procedure) against the
// fake driver and its instrument model: clumps take turns on a board through
// its unit-access queue, and a board released while one clump holds it and
// another waits leaves both to finish on a fresh state.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "platform/win32.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/unitaccess.h"
#include "tests/qxsource/exec/mech_fixture.h"

namespace {

using qxtest::MechVI;

// Clumps inside their hold of board 0 at once (never more than one).
std::atomic<int32> gInside{0};

// One clump's part: the device it writes to, how it holds the board.
struct Turn {
    int32 address = 0;
    std::string text;
    bool park = false; // stays holding after its acquire until the test relaunches it
    int32 rounds = 1;  // acquire, write, release, this many times
    LStrHandle str = nullptr;
    QE* qe = nullptr;
    std::atomic<int32> parked{0};
    std::atomic<int32> gaveUp{0};
    int32 writeErrors = 0;
};

class GpibExecTest : public qxtest::MechTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MechTest::SetUp());
        std::filesystem::create_directories(mRoot->Host("C/kq-rt/system"));
        std::filesystem::copy_file(QX_FAKE_GPIB, mRoot->Host("C/kq-rt/system/GPIB-32.DLL"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, mRoot->Host("C/kq-rt/system/qxinstr.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        ExtCodeInit();
        ASSERT_EQ(GPIBInit(), kMgErrNone);
        ASSERT_NE(GpibResolve("ibfindA"), nullptr);
        Control<void (*)()>("QxInstr_Reset")();
        for (int32 pad : {5, 6})
            ASSERT_EQ(Control<int32 (*)(int32, int32, const char*)>("QxInstr_Add")(0, pad, "QX,MODEL-7,1,1"), 0);
        gInside = 0;
    }
    void TearDown() override {
        if (mStarted) FinishExec();
        mStarted = false;
        EXPECT_EQ(GPIBCleanup(), kMgErrNone);
        GpibDriverRelease();
        MechTest::TearDown();
        for (auto& t : mTurns)
            DSDisposeHandle(reinterpret_cast<UHandle>(t->str));
        mTurns.clear();
    }
    template <typename Fn> Fn Control(const char* name) {
        pl::HMODULE m = LoadLibraryA("qxinstr.dll");
        if (!m) return nullptr;
        void* p = GetProcAddress(m, name);
        FreeLibrary(m);
        return reinterpret_cast<Fn>(p);
    }
    std::string LastWrite(int32 pad) {
        char buf[64] = {};
        Control<int32 (*)(int32, int32, char*, int32)>("QxInstr_LastWrite")(0, pad, buf, 64);
        return buf;
    }
    // A VI whose clump takes board 0 in turn and writes its text while it
    // holds it: an acquire that must wait gives the thread up and is tried
    // again when the unit comes (as compiled code retries).
    Turn* NewTurn(int32 address, const char* text, bool park, int32 rounds) {
        mTurns.push_back(std::make_unique<Turn>());
        Turn* t = mTurns.back().get();
        t->address = address;
        t->text = text;
        t->park = park;
        t->rounds = rounds;
        return t;
    }
    MechVI* MakeTurnVI(const char* name, Turn* t) {
        EXPECT_EQ(LStrFromPtr(&t->str, int32(t->text.size()), t->text.data()), kMgErrNone);
        return MakeMechVI(name, 1, [this, t](MechVI& m, QE* qe) -> uInt32 {
            for (;;) {
                if (m.count == 2 * t->rounds) return MechVI::End();
                if (m.count % 2 == 0) {
                    int32 answer = -1;
                    if (GpibBoardUnitAccess(0, &answer, qe, kUnitAcquire) != kMgErrNone) ++m.errors;
                    if (answer == kUnitGiveUp) {
                        ++t->gaveUp;
                        return 0;
                    }
                    if (answer != kUnitHeld) {
                        ++m.errors;
                        return MechVI::End();
                    }
                    if (gInside.fetch_add(1) != 0) ++m.errors;
                    ++m.count;
                    if (t->park && t->parked.load() == 0) {
                        t->qe = qe;
                        gInside.fetch_sub(1); // the test may let another in (release)
                        t->parked.store(1);
                        return 0;
                    }
                } else {
                    if (t->park) gInside.fetch_add(1);
                }
                GPIBStatus s{};
                if (GpibWrite(0, t->address, &t->str, -1, 0, nullptr, &s) != kMgErrNone || s.error) ++t->writeErrors;
                {
                    std::lock_guard<std::mutex> hold(mOrderLock);
                    mOrder.push_back(t->text);
                }
                gInside.fetch_sub(1);
                int32 answer = -1;
                if (GpibBoardUnitAccess(0, &answer, qe, kUnitRelease) != kMgErrNone) ++m.errors;
                ++m.count;
            }
        });
    }
    int32 Waiting() {
        GPIBBoardState* st = GpibBoardStateGet(0);
        const int32 n = st ? UnitAccessWaiting(&st->unit) : -1;
        GpibBoardStatePut(st);
        return n;
    }
    std::vector<std::unique_ptr<Turn>> mTurns;
    std::mutex mOrderLock;
    std::vector<std::string> mOrder;
};

// The holder writes first; the clump that asked meanwhile waits in the
// board's queue (off its thread) and writes once the holder releases. Then
// two clumps contend for many rounds: never two inside at once.
TEST_F(GpibExecTest, TwoClumpsTakeTurnsOnBoard0) {
    Turn& a = *NewTurn(5, "from A", true, 1);
    Turn& b = *NewTurn(6, "from B", false, 1);
    MechVI* va = MakeTurnVI("holder", &a);
    MechVI* vb = MakeTurnVI("asker", &b);
    ASSERT_TRUE(va && vb);
    ASSERT_TRUE(Start(va));
    ASSERT_TRUE(qxtest::WaitFor([&] { return a.parked.load() == 1; }, 20000));
    ASSERT_TRUE(Start(vb));
    ASSERT_TRUE(qxtest::WaitFor([&] { return b.gaveUp.load() == 1 && Waiting() == 1; }, 20000));
    ScheduleQE(a.qe);
    ASSERT_TRUE(WaitIdle(va));
    ASSERT_TRUE(WaitIdle(vb));
    EXPECT_EQ(va->errors + vb->errors, 0);
    EXPECT_EQ(a.writeErrors + b.writeErrors, 0);
    EXPECT_EQ(mOrder, (std::vector<std::string>{"from A", "from B"}));
    EXPECT_EQ(LastWrite(5), "from A");
    EXPECT_EQ(LastWrite(6), "from B");
    EXPECT_EQ(b.gaveUp.load(), 1);
    EXPECT_EQ(Waiting(), 0);
    // Many rounds each, started together.
    mOrder.clear();
    Turn& c = *NewTurn(5, "c", false, 25);
    Turn& d = *NewTurn(6, "d", false, 25);
    MechVI* vc = MakeTurnVI("c", &c);
    MechVI* vd = MakeTurnVI("d", &d);
    ASSERT_TRUE(vc && vd);
    ASSERT_TRUE(Start(vc));
    ASSERT_TRUE(Start(vd));
    ASSERT_TRUE(WaitIdle(vc));
    ASSERT_TRUE(WaitIdle(vd));
    EXPECT_EQ(vc->errors + vd->errors, 0);
    EXPECT_EQ(c.writeErrors + d.writeErrors, 0);
    EXPECT_EQ(mOrder.size(), 50u);
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->unit.holder, nullptr);
    EXPECT_EQ(st->users, 1); // this look only: no holder's use left behind
    GpibBoardStatePut(st);
}

// The board's state is released while one clump holds it and another waits:
// the waiter is resumed and takes a fresh state; the holder finishes on it
// too, and its release of a unit it no longer has changes nothing.
TEST_F(GpibExecTest, ReleaseWhileHeld) {
    Turn& a = *NewTurn(5, "held", true, 1);
    Turn& b = *NewTurn(6, "waited", false, 1);
    MechVI* va = MakeTurnVI("holder", &a);
    MechVI* vb = MakeTurnVI("waiter", &b);
    ASSERT_TRUE(va && vb);
    ASSERT_TRUE(Start(va));
    ASSERT_TRUE(qxtest::WaitFor([&] { return a.parked.load() == 1; }, 20000));
    ASSERT_TRUE(Start(vb));
    ASSERT_TRUE(qxtest::WaitFor([&] { return b.gaveUp.load() == 1 && Waiting() == 1; }, 20000));
    GPIBBoardState* old = GpibBoardStateGet(0);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->users, 2); // the holder's and this look
    GpibBoardStatePut(old);
    EXPECT_EQ(GPIBCloseDevOrUnit(0, -1), kMgErrNone);
    ASSERT_TRUE(WaitIdle(vb));
    EXPECT_EQ(vb->errors, 0);
    EXPECT_EQ(b.writeErrors, 0);
    EXPECT_EQ(LastWrite(6), "waited");
    ScheduleQE(a.qe);
    ASSERT_TRUE(WaitIdle(va));
    EXPECT_EQ(va->errors, 0);
    EXPECT_EQ(a.writeErrors, 0);
    EXPECT_EQ(LastWrite(5), "held");
    EXPECT_EQ(mOrder, (std::vector<std::string>{"waited", "held"}));
    EXPECT_EQ(GpibBoardStateCount(), 1);
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->unit.holder, nullptr);
    EXPECT_EQ(st->users, 1);
    GpibBoardStatePut(st);
}

} // namespace
