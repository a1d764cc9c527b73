// VI files loaded through the real loader and called by path from external
// code (CallInstrument) through the engine's VI Server and execution system:
// from a helper thread while the main thread serves the engine, and on the
// main thread itself.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "qxapi/qxclient.h"
#include "qxdata/td.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/callinstr.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/viep.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/viprops.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/vi/answer_vi.h"
#include "tests/qxsource/vi/loaded_exec_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest;

const uChar kI32TD[4] = {4, 0, kTDI32, 0};

class LoadedCall : public LoadedExecFixture {
protected:
    LoadedCall() : LoadedExecFixture(true) {}
};

struct Adding {
    Path path = nullptr;
    int32 x = 30, y = 12, sum = 0;
    MgErr err = -1;
    MgErr Call() {
        const TD* i32 = TDAt(kI32TD);
        const CallInstrumentParam params[] = {{reinterpret_cast<ConstPStr>("\x01x"), i32, &x},
                                              {reinterpret_cast<ConstPStr>("\x01y"), i32, &y},
                                              {reinterpret_cast<ConstPStr>("\x03sum"), i32, &sum}};
        return CallInstrument(path, false, 2, 1, params);
    }
};

TEST_F(LoadedCall, AVIOnDiskIsCalledByPathFromAHelperThread) {
    PutAt("leaf.vi", FixtureFile("leaf.vi"));
    auto call = std::make_shared<Adding>();
    call->path = TextPath(Os("leaf.vi"));
    // The loader runs on the main thread: the VI is opened there first.
    VIRec* leaf = Open("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    // A reference of the test's keeps it in memory after the call.
    int32 kept = 0;
    ASSERT_EQ(OpenVIRefByName(kThisAppRefnum, PS("leaf.vi").data(), nullptr, kVIRefOptLocal, nullptr, &kept, nullptr,
                              nullptr),
              kMgErrNone);
    call->err = OnHelperThread([call] { return call->Call(); });
    EXPECT_EQ(call->err, kMgErrNone);
    // The VI ran in its own data space (its code adds what it holds there)
    // and is idle again; no reference is left.
    EXPECT_EQ(DSWord(leaf->mainDS, 336), 5u);
    EXPECT_EQ(GetVIEState(leaf), uInt32(kVIStateIdle));
    int32 refs = -1;
    VIRefListCount(leaf, &refs);
    EXPECT_EQ(refs, 1);
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
    FDestroyPath(&call->path);
}

// A VI plan whose code (addpane.bin) adds its two connector-pane controls x
// and y into its indicator sum, each at its place in the data space.
vf::ViSpec AddPaneVI(const std::string& name, int32 x, int32 y) {
    vf::ViSpec p;
    p.name = name;
    p.conPane = vf::ParseTd("Func(0; 0 I32 'x', 0 I32 'y', 0x100 I32 'sum')");
    for (const int32 v : {x, y, 0}) {
        vf::DataElem e;
        e.type = vf::ParseTd("I32");
        e.def = vf::Value::Int(v);
        p.data.push_back(e);
    }
    vf::DataElem panel;
    panel.type = vf::ParseTd("Block(192)");
    p.data.push_back(panel);
    vf::DataElem tables;
    tables.type = vf::ParseTd("Block(236)");
    p.data.push_back(tables);
    auto code = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/addpane.bin");
    if (code) p.code = *code;
    return p;
}

// A VI on disk whose code computes from its controls, called by path from a
// helper thread on the execution threads: the caller's inputs reach its
// controls and its indicator comes back; an input the call leaves out keeps
// the value the VI holds.
TEST_F(LoadedCall, TheCallersInputsReachTheVIAndItsIndicatorComesBack) {
    PutVI(AddPaneVI("sum.vi", 1000, 2000));
    VIRec* vi = Open("sum.vi");
    ASSERT_NE(vi, nullptr);
    int32 kept = 0;
    ASSERT_EQ(
        OpenVIRefByName(kThisAppRefnum, PS("sum.vi").data(), nullptr, kVIRefOptLocal, nullptr, &kept, nullptr, nullptr),
        kMgErrNone);
    struct Case {
        bool giveX, giveY;
        int32 x, y, sum;
    };
    // Cases run in order: the VI keeps what the previous call gave it.
    const Case cases[] = {
        {true, true, 30, 12, 42}, {true, true, -7, 3, -4}, {false, true, 0, 5, -2}, {true, false, 100, 0, 105}};
    const TD* i32 = TDAt(kI32TD);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sum);
        struct Call {
            Path path = nullptr;
            int32 x = 0, y = 0, sum = 0x5555;
            MgErr err = -1;
        };
        auto call = std::make_shared<Call>();
        call->path = TextPath(Os("sum.vi"));
        call->x = k.x;
        call->y = k.y;
        std::vector<CallInstrumentParam> params;
        if (k.giveX) params.push_back({reinterpret_cast<ConstPStr>("\x01x"), i32, &call->x});
        if (k.giveY) params.push_back({reinterpret_cast<ConstPStr>("\x01y"), i32, &call->y});
        const int32 nIn = int32(params.size());
        params.push_back({reinterpret_cast<ConstPStr>("\x03sum"), i32, &call->sum});
        call->err =
            OnHelperThread([call, params, nIn] { return CallInstrument(call->path, false, nIn, 1, params.data()); });
        EXPECT_EQ(call->err, kMgErrNone);
        EXPECT_EQ(call->sum, k.sum);
        // The caller's values are untouched; the VI holds the sum it answered.
        EXPECT_EQ(call->x, k.x);
        EXPECT_EQ(int32(DSWord(vi->mainDS, 336)), k.sum);
        FDestroyPath(&call->path);
    }
    EXPECT_EQ(GetVIEState(vi), uInt32(kVIStateIdle));
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
}

// A VI on disk that calls a subVI that calls another, called by path from a
// helper thread: the whole hierarchy runs (the leaf adds what it holds) and
// the call returns with every VI idle again. The call closes the reference it
// opened; the test's own reference keeps the hierarchy in memory until the
// test lets it go. Both found the VI in memory and leave it there; the test,
// which loaded it, then closes it.
TEST_F(LoadedCall, AVIWithSubVIsIsCalledByPathAndReturns) {
    for (const char* name : {"top.vi", "mid.vi", "leaf.vi"})
        PutAt(name, FixtureFile(name));
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    VIRec* mid = InMemory("mid.vi");
    VIRec* leaf = InMemory("leaf.vi");
    ASSERT_NE(mid, nullptr);
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(DSWord(leaf->mainDS, 336), 0u);
    int32 kept = 0;
    ASSERT_EQ(
        OpenVIRefByName(kThisAppRefnum, PS("top.vi").data(), nullptr, kVIRefOptLocal, nullptr, &kept, nullptr, nullptr),
        kMgErrNone);
    struct Call {
        Path path = nullptr;
        MgErr err = -1;
    };
    auto call = std::make_shared<Call>();
    call->path = TextPath(Os("top.vi"));
    call->err = OnHelperThread([call] { return CallInstrument(call->path, false, 0, 0, nullptr); });
    EXPECT_EQ(call->err, kMgErrNone);
    EXPECT_EQ(DSWord(leaf->mainDS, 336), 5u);
    for (VIRec* vi : {top, mid, leaf})
        EXPECT_EQ(GetVIEState(vi), uInt32(kVIStateIdle));
    // The call's own reference is gone; the test's is the only one left.
    int32 refs = -1;
    VIRefListCount(top, &refs);
    EXPECT_EQ(refs, 1);
    FDestroyPath(&call->path);
    // With the last reference closed the top VI stays as the test loaded it,
    // and its close takes it out of memory: the call left no protection of
    // its own on it.
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
    PumpUntil([] { return false; }, 0);
    ASSERT_EQ(InMemory("top.vi"), top);
    PostCloseVI(top);
    EXPECT_TRUE(PumpUntil([] { return InMemory("top.vi") == nullptr; }));
}

// A VI that answers through its Boolean indicator, called by path on the
// main thread; the answer is the value it holds, both ways.
TEST_F(LoadedCall, AVIOnDiskAnswersItsBooleanOnTheMainThread) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held);
        vf::ViSpec plan = AnswerVI("answer.vi", held);
        PutVI(plan);
        Path path = TextPath(Os("answer.vi"));
        ASSERT_NE(path, nullptr);
        uChar answer[4] = {0x55, 0x55, 0x55, 0x55};
        static const uChar kBoolTD[4] = {4, 0, kTDBoolean, 0};
        const CallInstrumentParam out{reinterpret_cast<ConstPStr>("\x08"
                                                                  "continue"),
                                      TDAt(kBoolTD), answer};
        // Not in memory yet: the call loads it through the VI Server.
        EXPECT_EQ(InMemory("answer.vi"), nullptr);
        EXPECT_EQ(CallInstrument(path, false, 0, 1, &out), kMgErrNone);
        EXPECT_EQ(answer[0], held ? 1 : 0);
        FDestroyPath(&path);
        PumpUntil([] { return false; }, 0);
        CleanUpTestSet(0);
        VIRunPostedProcs();
        EXPECT_EQ(InMemory("answer.vi"), nullptr);
    }
}

} // namespace
