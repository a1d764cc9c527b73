// CallInstrument: a VI called by path with named inputs and outputs; the
// window style, VI property 504 and the reference are restored on every path.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxsource/exec/callinstr.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/server/viprops.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

int32 gRunMode = 0;
int32 gRunModeSets = 0;
// Run at each set of the run mode (while the call is under way).
void (*gOnRunModeSet)() = nullptr;

MgErr ServeRunMode(VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32*, PStr, int32, AsyncRef**) {
    if (err) *err = kMgErrNone;
    for (int32 i = 0; i < count; ++i) {
        if (vec[i].id != 504) return 53;
        if (vec[i].flags & 1) {
            *static_cast<int32*>(vec[i].data) = gRunMode;
        } else {
            gRunMode = *static_cast<int32*>(vec[i].data);
            ++gRunModeSets;
            if (gOnRunModeSet) gOnRunModeSet();
        }
    }
    return kMgErrNone;
}

// A function type of named I32 terminals; indicators in outMask.
UHandle NamedFn(const std::vector<std::string>& names, uInt32 outMask) {
    const int32 n = int32(names.size());
    std::vector<uChar> elts;
    for (const auto& nm : names) {
        int32 size = 4 + 1 + int32(nm.size());
        size += size & 1;
        std::vector<uChar> td(size_t(size), 0);
        TDPutU16(td.data(), uInt16(size));
        td[2] = kTDI32;
        td[3] = kTDFlagName;
        td[4] = uChar(nm.size());
        std::memcpy(td.data() + 5, nm.data(), nm.size());
        elts.insert(elts.end(), td.begin(), td.end());
    }
    const int32 size = 8 + 2 * n + int32(elts.size());
    UHandle h = AZNewHClr(size);
    uChar* p = *h;
    TDPutU16(p, uInt16(size));
    p[2] = uChar(functionCode);
    TDPutU16(p + 4, uInt16(n));
    for (int32 i = 0; i < n; ++i)
        TDPutU16(p + 8 + 2 * i, uInt16((outMask >> i) & 1 ? 0x100 : 0));
    std::memcpy(p + 8 + 2 * n, elts.data(), elts.size());
    return h;
}

const uChar kI32TD[4] = {4, 0, kTDI32, 0};

class CallInstrTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        gRunMode = 1;
        gRunModeSets = 0;
        gOnRunModeSet = nullptr;
        VIServerMemberSeams ops = gVIServerMemberSeams.Now();
        ops.viAttrVector = &ServeRunMode;
        qxtest::UseTestMembers(ops);
        mAdder = MakeAdder();
        ASSERT_NE(mAdder, nullptr);
        AZDisposeHandle(mAdder->vi->connPane);
        mAdder->vi->connPane = NamedFn({"x", "y", "sum"}, 0x4);
        mAdder->vi->windowFlags = 0x10;
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>("C:\\lib\\adder"), 12, &mPath), kMgErrNone);
    }
    void TearDown() override {
        gOnRunModeSet = nullptr;
        FDisposePath(mPath);
        qxtest::RestoreMembers();
        CallTest::TearDown();
    }
    int32 Refs() {
        int32 n = 0;
        VIRefListCount(mAdder->vi, &n);
        return n;
    }
    MgErr Call(std::vector<CallInstrumentParam> ins, std::vector<CallInstrumentParam> outs, bool show = true) {
        std::vector<CallInstrumentParam> all = ins;
        all.insert(all.end(), outs.begin(), outs.end());
        MgErr r = -1;
        std::thread t([&] {
            r = CallInstrument(mPath, show, int32(ins.size()), int32(outs.size()), all.data());
            ReleaseThreadEC();
        });
        t.join();
        Pump([] { return false; }, 0);
        return r;
    }

    TestVI* mAdder = nullptr;
    Path mPath = nullptr;
};

const TD* I32() {
    return TDAt(kI32TD);
}

TEST_F(CallInstrTest, NamedInputsAndOutputsRunTheVI) {
    int32 x = 30, y = 12, sum = 0;
    ReportCapture reports;
    EXPECT_EQ(
        Call({{reinterpret_cast<ConstPStr>("\x01x"), I32(), &x}, {reinterpret_cast<ConstPStr>("\x01Y"), I32(), &y}},
             {{reinterpret_cast<ConstPStr>("\x03sum"), I32(), &sum}}),
        kMgErrNone);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(mAdder->data()->counter, 1);
    EXPECT_EQ(reports.Count("Call Instrument Finished"), 1);
    EXPECT_EQ(gRunMode, 1);
    EXPECT_EQ(gRunModeSets, 2); // set to 2 for the call, then back
    EXPECT_EQ(mAdder->vi->windowFlags, 0x10);
    EXPECT_EQ(Refs(), 0);
}

// The call shows the panel by setting the show bit of the window flags and
// takes back only that bit at its end: a window bit another thread sets
// while the call is under way stays, and a show bit set before the call
// stays set.
VIRec* gCalledVI = nullptr;
TEST_F(CallInstrTest, OnlyTheShowBitGoesBackAtTheEnd) {
    gCalledVI = mAdder->vi;
    gOnRunModeSet = [] {
        if (gRunModeSets == 1) std::thread([] { SetVIFlagGroupBits(gCalledVI, 0, 0x20, true); }).join();
    };
    for (const uInt16 before : {uInt16(0x10), uInt16(0x11)}) {
        mAdder->vi->windowFlags = before;
        gRunModeSets = 0;
        int32 x = 1, y = 2, sum = 0;
        EXPECT_EQ(
            Call({{reinterpret_cast<ConstPStr>("\x01x"), I32(), &x}, {reinterpret_cast<ConstPStr>("\x01y"), I32(), &y}},
                 {{reinterpret_cast<ConstPStr>("\x03sum"), I32(), &sum}}),
            kMgErrNone);
        EXPECT_EQ(sum, 3);
        EXPECT_EQ(gRunModeSets, 2);
        EXPECT_EQ(mAdder->vi->windowFlags, before | 0x20) << before;
    }
    gCalledVI = nullptr;
}

// Without the VI Server (its seam not installed) the call is refused as a
// target without one answers, and nothing of the VI is touched.
TEST_F(CallInstrTest, WithoutTheVIServerTheCallIsRefused) {
    int32 x = 30, sum = 0;
    AppRemoveExecVIServerSeams();
    const MgErr err = Call({{reinterpret_cast<ConstPStr>("\x01x"), I32(), &x}},
                           {{reinterpret_cast<ConstPStr>("\x03sum"), I32(), &sum}});
    AppInstallExecVIServerSeams();
    EXPECT_EQ(err, 53);
    EXPECT_EQ(mAdder->data()->counter, 0);
    EXPECT_EQ(gRunModeSets, 0);
    EXPECT_EQ(mAdder->vi->windowFlags, 0x10);
    EXPECT_TRUE(gExecVIServerSeams.Installed());
}

struct BadCase {
    const char* name;
    const char* inName;
    const char* outName;
    const char* message;
};
const BadCase kBad[] = {
    {"unknownInput", "\x01z", "\x03sum", "Call Instrument: Param z not found"},
    {"indicatorAsInput", "\x03sum", "\x03sum", "Call Instrument: Param sum is an indicator"},
    {"unknownOutput", "\x01x", "\x03out", "Call Instrument: Param out not found"},
};
class CallInstrBadTest : public CallInstrTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(CallInstrBadTest, RefusedBeforeRunningAndEverythingRestored) {
    const BadCase& c = GetParam();
    int32 in = 1, out = 0;
    ReportCapture reports;
    EXPECT_EQ(Call({{reinterpret_cast<ConstPStr>(c.inName), I32(), &in}},
                   {{reinterpret_cast<ConstPStr>(c.outName), I32(), &out}}),
              kMgErrArg);
    EXPECT_EQ(reports.Count(c.message), 1);
    EXPECT_EQ(mAdder->data()->counter, 0);
    EXPECT_EQ(gRunMode, 1);
    EXPECT_EQ(mAdder->vi->windowFlags, 0x10);
    EXPECT_EQ(Refs(), 0);
}
INSTANTIATE_TEST_SUITE_P(Names, CallInstrBadTest, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine's own VI Server answers the run mode and the connector-pane
// type (a pointer to the type descriptor) of the VI called.
TEST_F(CallInstrTest, RealVIServerPropertiesServeTheCall) {
    qxtest::RestoreMembers();
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    int32 x = 5, y = 6, sum = 0;
    EXPECT_EQ(
        Call({{reinterpret_cast<ConstPStr>("\x01x"), I32(), &x}, {reinterpret_cast<ConstPStr>("\x01y"), I32(), &y}},
             {{reinterpret_cast<ConstPStr>("\x03sum"), I32(), &sum}}, false),
        kMgErrNone);
    EXPECT_EQ(sum, 11);
    EXPECT_EQ(mAdder->data()->counter, 1);
    EXPECT_EQ(Refs(), 0);
    VIMembersInstall(false);
}

} // namespace
} // namespace qxtest
