// Tests of VI properties through ThisApp: every bit property set and read
// back against the VI's flag words, the codes of the id lists, exclusive
// window styles, the attribute vector (admission at the first entry, option
// 0x1000 and the 1-based failing index, defaults of failed gets, the
// re-entry report, restored flags), the connector-pane record, its CRC-32,
// the connector-pane partner check, the checked path properties and the data
// size with the handles the data holds; property vectors racing the closes of
// their references and the going of their VI; calls through references to a
// VI's panel objects racing the going of the VI.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vipostseams.h"
#include "tests/qxsource/server/vimember_test_util.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/test_path.h"
#include "tools/vifixture/linkinfo.h"
#include "tools/vifixture/td.h"

namespace {

using omtest::I32TD;
using omtest::Terminal;
using qxtest::FreeLStr;
using qxtest::HoldFixtureVI;
using qxtest::MakeFixtureVI;
using qxtest::PaneHandle;
using qxtest::ReportCapture;
using qxtest::TextOf;
using qxtest::VIMemberTest;

// A property node's vector on a VI reference, run by the node's procedure
// as the main thread runs it; answers the request's error.
MgErr RunPropertyNode(int32 refnum, QXAttrEntry* vec, int32 count, bool continueOnError, int32* failIndex = nullptr) {
    AttrNodeRequest req{};
    req.classId = kNodeClassVI;
    req.refnum = refnum;
    req.count = count;
    req.vec = vec;
    req.err = -1;
    req.failIndex = -1;
    req.continueOnError = continueOnError ? 1 : 0;
    AttrNodeProc(&req.hdr);
    if (failIndex) *failIndex = req.failIndex;
    return req.err;
}

// ---- Bit properties: one row per id ----

struct BitCase {
    int32 id;
    int32 group; // flag group the bit lives in
    uInt32 bits;
    bool inverse;      // the property is true when the bits are clear
    uInt32 resultFlag; // of the set
};

class BitProperty : public VIMemberTest, public ::testing::WithParamInterface<BitCase> {};

TEST_P(BitProperty, SetAndGetFollowTheFlagWord) {
    const BitCase& c = GetParam();
    MakeFixtureVI("bits.vi");
    VIRef* ref = OpenRef("bits.vi");
    ASSERT_NE(ref, nullptr);
    ReportCapture reports;
    for (bool value : {true, false, true}) {
        uInt32 rf = 0;
        uChar b = value ? 1 : 0;
        ASSERT_EQ(ThisApp_SetAttribute(ref, c.id, &b, &rf), kMgErrNone) << c.id;
        EXPECT_EQ(rf, c.resultFlag) << c.id;
        const uInt32 word = GetVIFlagGroup(ref->vi, c.group);
        const bool set = (word & c.bits) == c.bits;
        const bool clear = (word & c.bits) == 0;
        EXPECT_TRUE(value != c.inverse ? set : clear) << c.id << " value " << value << " word " << word;
        uChar got = 7;
        ASSERT_EQ(ThisApp_GetAttribute(ref, c.id, &got), kMgErrNone);
        EXPECT_EQ(got, b) << c.id;
    }
    // Each change is traced as a modification of the VI.
    int traced = 0;
    for (const auto& r : reports.Reports())
        if (r.message.rfind("Doc Mod in RT!!!!!", 0) == 0 && r.message.find("modMask 10001000") != std::string::npos)
            ++traced;
    EXPECT_EQ(traced, 3) << c.id;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, BitProperty,
    ::testing::Values(
        // Window flags (group 0).
        BitCase{508, 0, 0x80, true, 0x1}, BitCase{509, 0, 0x100, false, 0x3}, BitCase{510, 0, 0x40, false, 0x1},
        BitCase{511, 0, 0x20, false, 0x1}, BitCase{512, 0, 0x3, false, 0x1}, BitCase{513, 0, 0x10, false, 0x1},
        BitCase{514, 0, 0x8, false, 0x1}, BitCase{575, 0, 0x400, false, 0x1},
        // Toolbar word (group 1): each property is the inverse of its bit.
        BitCase{515, 1, 0x1, true, 0x2}, BitCase{516, 1, 0x20, true, 0x2}, BitCase{517, 1, 0x80, true, 0x2},
        // Window style (group 5).
        BitCase{520, 5, 0x1, false, 0x1}, BitCase{581, 5, 0x2, false, 0x1}, BitCase{505, 5, 0x4, false, 0x1},
        BitCase{506, 5, 0x8, false, 0x1}, BitCase{584, 5, 0x10, false, 0x1}, BitCase{583, 5, 0x20, false, 0x1},
        BitCase{507, 5, 0x30, false, 0x1},
        // Flag word A (group 3) and flag word B (group 4).
        BitCase{522, 3, 0x8000, false, 0}, BitCase{523, 3, 0x40, false, 0}, BitCase{577, 4, 0x10000000, false, 0},
        BitCase{582, 4, 0x4000000, false, 0}, BitCase{600, 4, 0x2, false, 0}, BitCase{611, 4, 0x80000000u, false, 0},
        BitCase{612, 4, 0x4, false, 0}));

// The execution-flag properties read their bits, but the flag group keeps
// bits 0x8000 and 0x20 of the execution flags whatever is set.
TEST_F(VIMemberTest, ExecFlagPropertiesReadButTheGroupKeepsTheirBits) {
    VIRec* vi = MakeFixtureVI("exec.vi");
    VIRef* ref = OpenRef("exec.vi");
    vi->execFlags = 0x20 | 0x200;
    uChar b = 0;
    uInt32 rf = 0;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 550, &b, &rf), kMgErrNone);
    EXPECT_EQ(vi->execFlags, 0x220u);
    uChar got = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 550, &got), kMgErrNone);
    EXPECT_EQ(got, 1);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 551, &got), kMgErrNone);
    EXPECT_EQ(got, 0);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 518, &got), kMgErrNone);
    EXPECT_EQ(got, 1);
}

TEST_F(VIMemberTest, ToolbarIsFrozenForSubroutineVIs) {
    VIRec* vi = MakeFixtureVI("sub.vi", kVITypeVI, kVIFlagSubroutinePriority);
    VIRef* ref = OpenRef("sub.vi");
    uChar b = 0;
    uInt32 rf = 0;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 515, &b, &rf), kMgErrNone);
    EXPECT_EQ(vi->kindFlags, 0);
    EXPECT_EQ(rf, 0u);
}

TEST_F(VIMemberTest, DialogAndFloatingStylesExcludeEachOther) {
    VIRec* vi = MakeFixtureVI("style.vi");
    VIRef* ref = OpenRef("style.vi");
    uChar on = 1;
    uInt32 rf = 0;
    vi->styleWord = 0x2 | 0x8;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 520, &on, &rf), kMgErrNone);
    EXPECT_EQ(vi->styleWord, 0x1 | 0x8);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 581, &on, &rf), kMgErrNone);
    EXPECT_EQ(vi->styleWord, 0x2 | 0x8);
}

TEST_F(VIMemberTest, WindowFlagGroupKeepsBit4WithThePair) {
    VIRec* vi = MakeFixtureVI("pair.vi");
    SetVIFlagGroup(vi, 0, 0x18);
    EXPECT_EQ(vi->windowFlags, 0x1C);
    SetVIFlagGroup(vi, 0, 0x14);
    EXPECT_EQ(vi->windowFlags, 0x10);
}

// ---- Codes of the id lists ----

struct CodeCase {
    int32 id;
    bool set;
    MgErr expected;
};

class PropertyCode : public VIMemberTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(PropertyCode, AnswersItsListsCode) {
    const CodeCase& c = GetParam();
    MakeFixtureVI("codes.vi");
    VIRef* ref = OpenRef("codes.vi");
    // A value big enough for every form, holding no handle.
    alignas(8) uChar data[16] = {};
    uInt32 rf = 0;
    ReportCapture reports;
    const MgErr err = c.set ? ThisApp_SetAttribute(ref, c.id, data, &rf) : ThisApp_GetAttribute(ref, c.id, data);
    EXPECT_EQ(err, c.expected) << (c.set ? "set " : "get ") << c.id;
    if (c.expected == 1028) {
        const std::string msg = std::string(c.set ? "ThisApp_SetAttribute" : "ThisApp_GetAttribute") +
                                ": bad selector: " + std::to_string(c.id);
        EXPECT_EQ(reports.Count(msg), 1);
    }
}

std::vector<CodeCase> CodeCases() {
    std::vector<CodeCase> v;
    for (int32 id : {501, 537, 540, 546, 557, 560, 562, 565, 569, 576, 614})
        v.push_back({id, true, 1029});
    for (int32 id : {519, 547, 548, 559, 566, 571, 574, 591, 599, 602, 607, 499, 615})
        v.push_back({id, true, 1028});
    for (int32 id : {500, 502, 503, 527, 531, 536, 556, 570, 578, 585, 592, 610})
        v.push_back({id, true, 1043});
    for (int32 id :
         {503, 536, 548, 552, 556, 563, 564, 566, 568, 570, 574, 578, 579, 585, 590, 592, 596, 601, 608, 610})
        v.push_back({id, false, 1043});
    for (int32 id : {519, 527, 531, 539 + 100, 591, 499, 615})
        v.push_back({id, false, 1028});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Lists, PropertyCode, ::testing::ValuesIn(CodeCases()));

// ---- Values of the read properties ----

TEST_F(VIMemberTest, ReadPropertiesAnswerTheVIsValues) {
    VIRec* vi = MakeFixtureVI("values.vi", kVITypeVI, 0, 0, kVIStateIdle);
    vi->priority = 3;
    vi->execSystem = 0xFFFFFFFFu;
    int32 refnum = 0;
    VIRef* ref = OpenRef("values.vi", 0, &refnum);
    LStrHandle name = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 500, &name), kMgErrNone);
    EXPECT_EQ(TextOf(name), "values.vi");
    ASSERT_EQ(ThisApp_GetAttribute(ref, 553, &name), kMgErrNone); // no title: the name
    EXPECT_EQ(TextOf(name), "values.vi");
    FreeLStr(name);
    struct {
        int32 id;
        int32 value;
    } const rows[] = {{526, 4}, {559, 7}, {557, 1}, {562, 1}, {554, refnum}, {504, 0}, {598, 0}};
    for (const auto& r : rows) {
        int32 v = -99;
        ASSERT_EQ(ThisApp_GetAttribute(ref, r.id, &v), kMgErrNone) << r.id;
        EXPECT_EQ(v, r.value) << r.id;
    }
    vi->viFlags |= kVIFlagSubroutinePriority;
    int32 v = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 526, &v), kMgErrNone);
    EXPECT_EQ(v, 6);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 559, &v), kMgErrNone);
    EXPECT_EQ(v, 0);
    vi->viFlags2 |= kVIFlag2Excluded;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 562, &v), kMgErrNone);
    EXPECT_EQ(v, 4);
}

TEST_F(VIMemberTest, TitleCustomTitleAndFlagGroupsRoundTrip) {
    VIRec* vi = MakeFixtureVI("title.vi");
    VIRef* ref = OpenRef("title.vi");
    uInt32 rf = 0;
    LStrHandle t = qxtest::LStrOf(std::string("Monitor"));
    ASSERT_EQ(ThisApp_SetAttribute(ref, 553, &t, &rf), kMgErrNone);
    LStrHandle got = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 553, &got), kMgErrNone);
    EXPECT_EQ(TextOf(got), "Monitor");
    uChar off = 0, flag = 9;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 561, &off, &rf), kMgErrNone);
    EXPECT_EQ(vi->title, nullptr);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 561, &flag), kMgErrNone);
    EXPECT_EQ(flag, 0);
    int32 groups = int32(0x12345678);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 613, &groups, &rf), kMgErrNone);
    int32 back = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 613, &back), kMgErrNone);
    EXPECT_EQ(back, 0x12345678);
    FreeLStr(t);
    FreeLStr(got);
}

// The run-time menu path: a set stores a copy and the menu kind, a get
// answers a copy of it, an empty path once it is taken away.
TEST_F(VIMemberTest, MenuPathSetAndGetAnswerCopies) {
    VIRec* vi = MakeFixtureVI("menupath.vi");
    VIRef* ref = OpenRef("menupath.vi");
    uInt32 rf = 0;
    Path set = qxtest::TextPath("C:\\menus\\main.rtm");
    ASSERT_EQ(ThisApp_SetAttribute(ref, 580, &set, &rf), kMgErrNone);
    EXPECT_EQ(vi->rtMenu.menuWord & kRTMenuKindMask, kRTMenuKindFile);
    Path got = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 580, &got), kMgErrNone);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, vi->rtMenu.menuPath);
    EXPECT_EQ(FPathCmp(got, set), 0);
    Path none = FNotAPath(nullptr);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 580, &none, &rf), kMgErrNone);
    EXPECT_EQ(vi->rtMenu.menuPath, nullptr);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 580, &got), kMgErrNone);
    EXPECT_TRUE(FIsEmptyPath(got));
    FDestroyPath(&set);
    FDestroyPath(&none);
    FDestroyPath(&got);
}

TEST_F(VIMemberTest, KeptReferenceIsMadeOnceAndDestroyed) {
    VIRec* vi = MakeFixtureVI("kept.vi");
    VIRef* ref = OpenRef("kept.vi");
    int32 before = 0;
    VIRefListCount(vi, &before);
    uChar on = 1, off = 0, got = 0;
    uInt32 rf = 0;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 597, &on, &rf), kMgErrNone);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 597, &on, &rf), kMgErrNone);
    int32 n = 0;
    VIRefListCount(vi, &n);
    EXPECT_EQ(n, before + 1);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 597, &got), kMgErrNone);
    EXPECT_EQ(got, 1);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 597, &off, &rf), kMgErrNone);
    RunPosted();
    VIRefListCount(vi, &n);
    EXPECT_EQ(n, before);
    // Kept references go when the members are removed (engine exit).
    ASSERT_EQ(ThisApp_SetAttribute(ref, 597, &on, &rf), kMgErrNone);
    ASSERT_EQ(VIMembersInstall(false), kMgErrNone);
    RunPosted();
    VIRefListCount(vi, &n);
    EXPECT_EQ(n, before);
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
}

// ---- The vector ----

TEST_F(VIMemberTest, ContinueOptionAppliesEveryEntryAndReportsTheFailingIndex) {
    VIRec* vi = MakeFixtureVI("vector.vi");
    int32 refnum = 0;
    VIRef* ref = OpenRef("vector.vi", 0, &refnum);
    LStrHandle name = nullptr;
    uChar readOnlyValue = 1;
    int32 priority = -1;
    uChar wantStyle = 1;
    for (uInt32 options : {kVIRefOptContinue, 0u}) {
        priority = -1;
        vi->styleWord = 0;
        // A get, a failing set of a read-only property, a get, a set with its own flags.
        QXAttrEntry vec[] = {{1, 500, nullptr, 0, &name},
                             {0, 501, nullptr, 0, &readOnlyValue},
                             {1, 526, nullptr, 0, &priority},
                             {kQXAttrOwnFlags, 520, nullptr, kQXMemberNoReservation, &wantStyle}};
        MgErr err = -1;
        int32 failIndex = -1;
        ASSERT_EQ(
            VIRefAttrVector(refnum, 4, vec, options | kVIRefOptLocal, &err, nullptr, nullptr, &failIndex, kQXClassVI),
            kMgErrNone);
        EXPECT_EQ(err, 1029);
        EXPECT_EQ(failIndex, 2);
        EXPECT_EQ(TextOf(name), "vector.vi");
        if (options) {
            EXPECT_EQ(priority, 2);
            EXPECT_EQ(vi->styleWord, 0x1);
        } else {
            EXPECT_EQ(priority, 0); // stopped: later gets hold their defaults
            EXPECT_EQ(vi->styleWord, 0);
        }
        EXPECT_EQ(VICurrentRef(vi), 0);
        EXPECT_EQ(GetVIFlagGroup(vi, 4) & kVIFlagB800, 0u);
    }
    FreeLStr(name);
    (void)ref;
}

TEST_F(VIMemberTest, FirstEntryAdmitsTheWholeVector) {
    VIRec* vi = MakeFixtureVI("admit.vi");
    int32 refnum = 0;
    OpenRef("admit.vi", 0, &refnum);
    uChar on = 1;
    int32 priority = -1;
    // A set needing the editing reservation first: never granted here.
    QXAttrEntry vec[] = {{0, 508, nullptr, 0, &on}, {1, 526, nullptr, 0, &priority}};
    MgErr err = 0;
    int32 failIndex = 0;
    ASSERT_EQ(VIRefAttrVector(refnum, 2, vec, kVIRefOptLocal, &err, nullptr, nullptr, &failIndex, kQXClassVI),
              kMgErrNone);
    EXPECT_EQ(err, 1027);
    EXPECT_EQ(failIndex, 1);
    EXPECT_EQ(priority, 0);
    // A locked VI refuses a property that is refused while locked.
    vi->viFlags |= kVIFlagALock;
    QXAttrEntry locked[] = {{1 | kQXAttrOwnFlags, 526, nullptr, kQXMemberRefusedLocked, &priority}};
    ASSERT_EQ(VIRefAttrVector(refnum, 1, locked, kVIRefOptLocal, &err, nullptr, nullptr, &failIndex, kQXClassVI),
              kMgErrNone);
    EXPECT_EQ(err, 1044);
    // Type 6 VIs take only members marked for them.
    vi->viFlags &= ~kVIFlagALock;
    vi->viType = kVITypeCustomControl;
    QXAttrEntry typed[] = {{1, 526, nullptr, 0, &priority}};
    ASSERT_EQ(VIRefAttrVector(refnum, 1, typed, kVIRefOptLocal, &err, nullptr, nullptr, &failIndex, kQXClassVI),
              kMgErrNone);
    EXPECT_EQ(err, 1035);
}

TEST_F(VIMemberTest, ReentryIsReportedAndTheCurrentReferenceCleared) {
    VIRec* vi = MakeFixtureVI("reenter.vi");
    int32 refnum = 0;
    OpenRef("reenter.vi", 0, &refnum);
    VISetCurrentRef(vi, 0x1234);
    ReportCapture reports;
    int32 priority = 0;
    QXAttrEntry vec[] = {{1, 526, nullptr, 0, &priority}};
    MgErr err = -1;
    int32 failIndex = -1;
    ASSERT_EQ(VIRefAttrVector(refnum, 1, vec, kVIRefOptLocal, &err, nullptr, nullptr, &failIndex, kQXClassVI),
              kMgErrNone);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(reports.Count("YIKES!!! ThisApp_VIAttrVector: already has curRef set to 0x00001234!!!"), 1);
    EXPECT_EQ(VICurrentRef(vi), 0);
}

TEST_F(VIMemberTest, RemoteCallersAreRefusedForbiddenProperties) {
    MakeFixtureVI("remote.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("remote.vi", 0, &refnum);
    int32 v = 0;
    QXAttrEntry vec[] = {{1, 563, nullptr, 0, &v}};
    MgErr err = 0;
    int32 failIndex = 0;
    ASSERT_EQ(VIRefAttrVector(refnum, 1, vec, 0, &err, nullptr, nullptr, &failIndex, kQXClassVI), kMgErrNone);
    EXPECT_EQ(err, 1032);
    ASSERT_EQ(VIRefAttrVector(refnum, 1, vec, kVIRefOptLocal, &err, nullptr, nullptr, &failIndex, kQXClassVI),
              kMgErrNone);
    EXPECT_EQ(err, 1043); // a local caller reaches the handler
}

// ---- Connector pane ----

TEST_F(VIMemberTest, ConPaneDataGoldenRecord) {
    VIRec* vi = MakeFixtureVI("pane.vi");
    vi->connPane = PaneHandle({{0x0001, I32TD(), "a"}, {0x0100, omtest::VoidTD(), "out"}});
    // Pattern bits 0x0053: id (0x53 >> 3) + 4800 = 4810, orientation 3.
    const uInt16 pattern = 0x0053;
    std::memcpy(*vi->connPane + 6, &pattern, 2);
    VIRef* ref = OpenRef("pane.vi");
    UHandle rec = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 565, &rec), kMgErrNone);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(DSGetHandleSize(rec), 8 + 2 * 10);
    int16 id = 0, orient = 0;
    int32 n = 0;
    std::memcpy(&id, *rec, 2);
    std::memcpy(&orient, *rec + 2, 2);
    std::memcpy(&n, *rec + 4, 4);
    EXPECT_EQ(id, 4810);
    EXPECT_EQ(orient, 3);
    ASSERT_EQ(n, 2);
    const uInt16 flags[2] = {0x0001, 0x0100};
    const char* names[2] = {"a", "out"};
    const int32 sizes[2] = {6, 8}; // {size, code, flags} and the name
    for (int32 i = 0; i < 2; ++i) {
        const uChar* e = *rec + 8 + 10 * i;
        uInt16 f = 0;
        std::memcpy(&f, e, 2);
        EXPECT_EQ(f, flags[i]);
        LStrHandle type = nullptr, name = nullptr;
        std::memcpy(&type, e + 2, 4);
        std::memcpy(&name, e + 6, 4);
        EXPECT_EQ((*type)->cnt, sizes[i] / 2); // stored as its size in 16-bit words
        uInt16 tdSize = 0;
        std::memcpy(&tdSize, (*type)->str, 2);
        EXPECT_EQ(tdSize, sizes[i]);
        EXPECT_EQ(TextOf(name), names[i]);
    }
    DisposeConPaneData(rec);
}

TEST_F(VIMemberTest, ConPaneDataRefusesEmptyAndPolymorphicPanes) {
    VIRec* vi = MakeFixtureVI("empty.vi");
    vi->connPane = PaneHandle({});
    UHandle rec = nullptr;
    ReportCapture reports;
    EXPECT_EQ(GetConPaneData(vi, &rec), kMgErrGeneric);
    EXPECT_EQ(reports.Count("GetConPaneData: Zero or Negative Param Type Descriptor."), 1);
    vi->viFlags2 |= kVIFlag2Excluded;
    EXPECT_EQ(GetConPaneData(vi, &rec), kMgErrGeneric);
    EXPECT_EQ(reports.Count("PolyVI should not be loaded in AppLibs"), 1);
    EXPECT_EQ(rec, nullptr);
}

// The standard check value of CRC-32 (IEEE 802.3) and a pane checked with a
// table-driven CRC of its own over the pane's standard form.
uInt32 TableCrc(const uChar* p, size_t n) {
    uInt32 table[256];
    for (uInt32 i = 0; i < 256; ++i) {
        uInt32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uInt32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

TEST(VIPropsCrc, StandardCheckValue) {
    const char* s = "123456789";
    EXPECT_EQ(QXCrc32(s, 9), 0xCBF43926u);
    EXPECT_EQ(QXCrc32(s, 0), 0u);
}

TEST_F(VIMemberTest, PaneChecksumIsTheCrcOfTheStandardForm) {
    VIRec* vi = MakeFixtureVI("crc.vi");
    vi->connPane = PaneHandle({{0x0001, I32TD(), "x"}, {0x0002, I32TD(), "y"}});
    VIRef* ref = OpenRef("crc.vi");
    int32 crc = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 614, &crc), kMgErrNone);
    TD* copy = TDDup(reinterpret_cast<const TD*>(*vi->connPane));
    ASSERT_EQ(TDStandardize(copy, 1), kMgErrNone);
    const int32 size = int32(AZGetHandleSize(vi->connPane));
    EXPECT_EQ(uInt32(crc), TableCrc(copy->hdr, size_t(size)));
    // The standard form is big-endian: the size word leads with its high byte.
    EXPECT_EQ(copy->hdr[0], uChar(size >> 8));
    DSDisposePtr(reinterpret_cast<UPtr>(copy));
    // Another pane gives another checksum.
    uInt16 f = 0x0003;
    std::memcpy(*vi->connPane + 8, &f, 2);
    int32 other = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 614, &other), kMgErrNone);
    EXPECT_NE(other, crc);
}

struct PartnerCase {
    uInt16 flags;
    MgErr expected;
};

class PartnerCheck : public ::testing::TestWithParam<PartnerCase> {};

TEST_P(PartnerCheck, PartnerIndexMustNameATerminal) {
    const PartnerCase& c = GetParam();
    omtest::Bytes pane = omtest::Pane({{c.flags, I32TD(), "a"}, {0, I32TD(), "b"}, {0, I32TD(), "c"}});
    EXPECT_EQ(ConPaneCheckPartners(omtest::AsTD(pane)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Flags, PartnerCheck,
                         ::testing::Values(PartnerCase{0x0102, 0}, PartnerCase{0x0402, 0}, PartnerCase{0x0502, 0},
                                           PartnerCase{0x0103, 1042}, PartnerCase{0x041F, 1042},
                                           PartnerCase{0x001F, 0}, // no link in use: not an index
                                           PartnerCase{0x0200, 0}));

// ---- Path properties: one row per case ----

struct PathCase {
    int32 id;
    const char* text;   // absolute path text, or null for the relative parts below
    const char* rel[2]; // relative path parts (null ends)
    MgErr expected;
    int32 readType; // type of the path read back; -1: empty (nothing kept)
};

class PathProperty : public qxtest::VIMemberFileTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathProperty, SetIsCheckedAndReadBack) {
    const PathCase& c = GetParam();
    MakeFixtureVI("paths.vi");
    VIRef* ref = OpenRef("paths.vi");
    Path set = nullptr;
    if (c.text) {
        set = c.text[0] ? qxtest::TextPath(c.text) : FEmptyPath(nullptr);
    } else {
        uChar parts[2][64] = {};
        for (int32 i = 0; i < 2 && c.rel[i]; ++i) {
            parts[i][0] = uChar(std::strlen(c.rel[i]));
            std::memcpy(parts[i] + 1, c.rel[i], parts[i][0]);
        }
        set = c.rel[1] ? FMakePath(nullptr, kPathRelative, parts[0], parts[1], nullptr)
                       : FMakePath(nullptr, kPathRelative, parts[0], nullptr);
    }
    ASSERT_NE(set, nullptr);
    uInt32 rf = 0;
    EXPECT_EQ(ThisApp_SetAttribute(ref, c.id, &set, &rf), c.expected) << c.id;
    Path got = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, c.id, &got), kMgErrNone);
    if (c.readType < 0) {
        EXPECT_TRUE(FIsEmptyPath(got)) << c.id;
    } else {
        EXPECT_TRUE(FIsAPathOfType(got, c.readType)) << c.id;
        EXPECT_FALSE(FIsEmptyPath(got)) << c.id;
    }
    FDestroyPath(&set);
    FDestroyPath(&got);
}

INSTANTIATE_TEST_SUITE_P(Ids, PathProperty,
                         ::testing::Values(
                             // Help path: a relative path into a special folder is kept absolute; others as given.
                             PathCase{533, nullptr, {"<osdatadir>", "help.htm"}, 0, kPathAbsolute},
                             PathCase{533, nullptr, {"help.htm", nullptr}, 0, kPathRelative},
                             PathCase{533, "C:\\doc\\help.htm", {}, 0, kPathAbsolute}, PathCase{533, "", {}, 0, -1},
                             // Datalog path: kept when its folder exists, empty clears; a missing
                             // folder (or a relative path, which names none) is refused, nothing kept.
                             PathCase{549, "C:\\run.dat", {}, 0, kPathAbsolute}, PathCase{549, "", {}, 0, -1},
                             PathCase{549, "C:\\missing\\run.dat", {}, 7, -1},
                             PathCase{549, nullptr, {"run.dat", nullptr}, 7, -1},
                             PathCase{549, nullptr, {"<osdatadir>", "run.dat"}, 7, -1}));

// The data size counts the data spaces and the handles their data holds.
TEST_F(VIMemberTest, DataSizeCountsTheHandlesInTheData) {
    VIRec* vi = MakeFixtureVI("size.vi");
    VIRef* ref = OpenRef("size.vi");
    // The data space's type: its header words, then one string.
    omtest::Bytes type = {10, 0, 0x64, 0, 82, 0, 4, 0, 3, 0}; // 82 I32 words
    const omtest::Bytes str = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    omtest::Bytes cluster = {0, 0, 0x50, 0, 2, 0};
    cluster.insert(cluster.end(), type.begin(), type.end());
    cluster.insert(cluster.end(), str.begin(), str.end());
    cluster[0] = uChar(cluster.size());
    UHandle map = DSNewHClr(int32(cluster.size()));
    std::memcpy(*map, cluster.data(), cluster.size());
    UHandle old = vi->mainDS;
    vi->mainDS = nullptr;
    DisposeDataSpace(old, false);
    UHandle dsh = NewVIDataSpace(vi, map, 8, false);
    ASSERT_NE(dsh, nullptr);
    int32 bare = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 541, &bare), kMgErrNone);
    EXPECT_EQ(bare, AlignedDSPtrSize(dsh));
    UHandle s = DSNewHClr(4 + 100);
    std::memcpy(*dsh + kQXDataSpaceHeaderSize, &s, 4);
    int32 held = 0;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 541, &held), kMgErrNone);
    EXPECT_EQ(held, bare + DSGetHandleSize(s));
    std::memset(*dsh + kQXDataSpaceHeaderSize, 0, 4);
    DSDisposeHandle(s);
    vi->mainDS = nullptr;
    DisposeDataSpace(dsh, false);
    DSDisposeHandle(map);
}

// ---- Link information ----

// A link-information block written by the independent fixture builder goes
// into the linker; the hidden link-information property reads back the
// same public and references (names, classes, offsets, expected types,
// paths), and the public carries the VI's connector pane.
TEST_F(VIMemberTest, LinkInformationReadsBackTheVIsLinks) {
    ASSERT_EQ(InitLinker(), kMgErrNone);
    VIRec* vi = MakeFixtureVI("links.vi");
    const vifixture::Td pane = vifixture::FunctionTd({vifixture::Num(0x03), vifixture::StringTd()}, {0x200, 0});
    const std::vector<uint8_t> stored = vifixture::EncodeTd(pane);
    vi->connPane = AZNewHandle(int32(stored.size()));
    std::memcpy(*vi->connPane, stored.data(), stored.size());
    ASSERT_EQ(TDStandardize(TDAt(*vi->connPane), 0), kMgErrNone); // kept native, as the loader keeps it
    VIRef* ref = OpenRef("links.vi");
    ASSERT_NE(ref, nullptr);
    // Before the VI is linked it has no link information.
    UHandle got = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 599, &got), kMgErrNone);
    ASSERT_NE(got, nullptr);
    int32 n = -1;
    std::memcpy(&n, *got, 4);
    EXPECT_EQ(n, 0);

    vifixture::LinkInfo info;
    vifixture::LinkPublicSpec pub;
    pub.name = "links.vi";
    vifixture::LinkRefSpec sub;
    sub.name = "sub.vi";
    sub.offsets = {8, 12};
    sub.type = vifixture::FunctionTd({vifixture::ClusterTd({vifixture::Num(0x03), vifixture::BoolTd()})});
    sub.path = vifixture::Value::PathOf(kPathAbsolute, {"C", "lib", "sub.vi"});
    vifixture::LinkRefSpec fn;
    fn.cls = vifixture::Fcc("XFun");
    fn.name = "ext.so:Add";
    fn.offsets = {20};
    vifixture::LinkRefSpec rel;
    rel.name = "odd"; // an odd-sized name, padded
    rel.offsets = {};
    rel.path = vifixture::Value::PathOf(kPathRelative, {"x.vi"});
    pub.refs = {sub, fn, rel};
    info.publics = {pub};
    const std::vector<uint8_t> block = vifixture::EncodeLinkInfo(info);
    UHandle h = DSNewHClr(int32(block.size()));
    std::memcpy(*h, block.data(), block.size());
    AddLinkInfo(vi, h, nullptr);
    DSDisposeHandle(h);
    ASSERT_NE(VIPublicOf(vi), nullptr);

    ASSERT_EQ(ThisApp_GetAttribute(ref, 599, &got), kMgErrNone);
    std::memcpy(&n, *got, 4);
    ASSERT_GT(n, 0);
    ASSERT_EQ(DSGetHandleSize(got), 4 + n);
    vifixture::LinkInfo back;
    ASSERT_NO_THROW(back = vifixture::DecodeLinkInfo(std::span<const uint8_t>(*got + 4, size_t(n))));
    vifixture::LinkInfo expected = info;
    expected.publics[0].type = pane; // the public stands for the VI with its pane
    EXPECT_EQ(back, expected) << vifixture::LinkInfoText(back) << "\nexpected\n" << vifixture::LinkInfoText(expected);
    DSDisposeHandle(got);
    LinkerUninit();
}

// The subVIs property (545) is read on a VI Server thread while the linker
// adds and removes calls on another: every answer names subVIs the VI has
// or had, never a list read in the middle of a change (which grows, shrinks
// and moves in memory as it goes).
TEST_F(VIMemberTest, SubVINamesReadWhileCallsChangeNameOnlyTheVIsSubVIs) {
    constexpr int kSubs = 16;
    constexpr int kRounds = 200; // of the changing thread
    VIRec* top = MakeFixtureVI("namestop.vi");
    ASSERT_NE(top, nullptr);
    std::vector<VIRec*> subs;
    std::set<std::string> names;
    for (int i = 0; i < kSubs; ++i) {
        const std::string name = "namesub" + std::to_string(i) + ".vi";
        subs.push_back(MakeFixtureVI(name.c_str()));
        ASSERT_NE(subs.back(), nullptr);
        names.insert(name);
    }
    VIRef* ref = OpenRef("namestop.vi");
    ASSERT_NE(ref, nullptr);
    std::atomic<bool> done{false};
    std::thread linker([&] {
        for (int r = 0; r < kRounds; ++r) {
            for (VIRec* s : subs)
                VIAddSubVI(top, s);
            for (VIRec* s : subs)
                VIRemoveSubVI(top, s);
        }
        done.store(true);
    });
    UHandle got = nullptr;
    int reads = 0, strange = 0;
    for (; reads < 100000 && (!done.load() || reads < 2); ++reads) {
        if (ThisApp_GetAttribute(ref, 545, &got) != kMgErrNone || !got) {
            ++strange;
            continue;
        }
        int32 n = -1;
        std::memcpy(&n, *got, 4);
        if (n < 0 || n > kSubs || DSGetHandleSize(got) != 4 + 4 * n) {
            ++strange;
            continue;
        }
        for (int32 i = 0; i < n; ++i) {
            LStrHandle h = nullptr;
            std::memcpy(&h, *got + 4 + 4 * i, 4);
            if (!h || !names.count(TextOf(h))) ++strange;
        }
    }
    linker.join();
    EXPECT_EQ(strange, 0) << "of " << reads;
    if (got) {
        int32 n = 0;
        std::memcpy(&n, *got, 4);
        for (int32 i = 0; i < n; ++i) {
            LStrHandle h = nullptr;
            std::memcpy(&h, *got + 4 + 4 * i, 4);
            FreeLStr(h);
        }
        DSDisposeHandle(got);
    }
}

// ---- Closing the panel ----

class PanelClose : public VIMemberTest {
protected:
    void SetUp() override {
        VIMemberTest::SetUp();
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        // The loader's posted work is counted here instead of queued: a
        // purge is the post without a VI.
        mPost.Use({[](VIPostedProc, void* arg) -> MgErr {
            if (!arg) ++sPurges;
            return kMgErrNone;
        }});
        sPurges = 0;
    }
    void TearDown() override {
        mPost.Restore();
        WEventQueuePurgeKind(kAppEvInternal);
        VIMemberTest::TearDown();
    }
    // The queued deferred panel closes of the VI, their words.
    static std::vector<WEventRec> DeferredCloses(VIRec* vi) {
        struct Found {
            VIRec* vi;
            std::vector<WEventRec> events;
        } found{vi, {}};
        WEventQueuePurge(
            [](const WEventRec* e, void* arg) -> Bool32 {
                auto* f = static_cast<Found*>(arg);
                if (e->kind != kAppEvInternal || e->data[0] != kAppSubKindDeferredClose ||
                    e->data[1] != int32(uintptr_t(f->vi)))
                    return 0;
                f->events.push_back(*e);
                return 1;
            },
            &found);
        return found.events;
    }
    static inline int sPurges = 0;
    qxtest::SeamOverride<VIPostSeams> mPost{gVIPostSeams};
};

TEST_F(PanelClose, AnOpenMarkedPanelPostsItsDeferredCloseOtherwiseThePurgeIsScheduled) {
    VIRec* vi = MakeFixtureVI("close.vi");
    VIRef* ref = OpenRef("close.vi");
    uChar off = 0;
    uInt32 rf = 0;
    // Without a panel nothing is posted or scheduled.
    ASSERT_EQ(ThisApp_SetAttribute(ref, 534, &off, &rf), kMgErrNone);
    EXPECT_EQ(sPurges, 0);
    EXPECT_TRUE(DeferredCloses(vi).empty());
    // A panel not marked open: the purge is scheduled.
    vi->fpHeap = DSNewHClr(8);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 534, &off, &rf), kMgErrNone);
    EXPECT_EQ(sPurges, 1);
    EXPECT_TRUE(DeferredCloses(vi).empty());
    // A panel marked open asks for the deferred close of the main data space.
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    DSB(ds)->panelActive2 = 1;
    DSA(ds)->generation = 41;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 534, &off, &rf), kMgErrNone);
    EXPECT_EQ(sPurges, 1);
    const std::vector<WEventRec> posted = DeferredCloses(vi);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].data[2], 0);                             // the clients were told here
    EXPECT_EQ(posted[0].data[3], int32(uintptr_t(*vi->mainDS))); // the data space's block
    EXPECT_EQ(posted[0].data[4], 41);                            // its serial
    // Opening answers 1 and changes nothing.
    uChar on = 1;
    EXPECT_EQ(ThisApp_SetAttribute(ref, 534, &on, &rf), kMgErrArg);
    EXPECT_EQ(sPurges, 1);
    EXPECT_TRUE(DeferredCloses(vi).empty());
    // Without remote observers nothing goes to the main thread for clients.
    EXPECT_EQ(RunPosted(), 0);
    DSDisposeHandle(vi->fpHeap);
    vi->fpHeap = nullptr;
}

} // namespace

// Property gets on references that other threads close and open again: a
// record freed by a close is used again for the next open at once, so a get
// on a stale refnum would read the new reference if a hold were kept on the
// wrong record. Every get answers either the reference it named (its cookie
// and the VI's priority) or the stale-reference error, and each reference is
// destroyed once, by its release or by the last get that held it.
TEST_F(VIMemberTest, PropertyGetsRacingClosesSeeTheirReferenceOrAStaleOne) {
    VIRec* vi = MakeFixtureVI("race.vi");
    vi->priority = 2;
    int32 kept = 0;
    OpenRef("race.vi", 0, &kept); // keeps the VI while the others come and go
    ASSERT_NE(kept, 0);
    constexpr int kClosers = 2;
    constexpr int kGetters = 3;
    constexpr int kRounds = 3000;
    std::atomic<int32> latest[kClosers];
    for (auto& l : latest)
        l.store(kept);
    std::atomic<int> closersLeft{kClosers};
    std::atomic<int> wrong{0}, answered{0}, stale{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClosers; ++c)
        threads.emplace_back([&, c] {
            const auto name = qxtest::PStrOf("race.vi");
            for (int i = 0; i < kRounds; ++i) {
                int32 r = 0;
                if (OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, kVIRefOptLocal, nullptr, &r, nullptr,
                                    nullptr) != kMgErrNone) {
                    wrong.fetch_add(1);
                    continue;
                }
                latest[c].store(r);
                // A getter may have released it first.
                const MgErr rel = ReleaseVIRef(r);
                if (rel != kMgErrNone && rel != kVIRefErrBadVIRef) wrong.fetch_add(1);
            }
            closersLeft.fetch_sub(1);
        });
    for (int g = 0; g < kGetters; ++g)
        threads.emplace_back([&, g] {
            for (int i = 0; i < 4 * kRounds || closersLeft.load() > 0; ++i) {
                if (i > 400 * kRounds) break; // bound
                // Every sixteenth get names the kept reference, which is live
                // throughout: on a loaded machine the closers' references can
                // all be gone before any getter reads one.
                const int32 r = i % 16 == 15 ? kept : latest[(g + i) % kClosers].load();
                int32 cookie = 0, priority = 0;
                QXAttrEntry vec[] = {{1, 554, nullptr, 0, &cookie}, {1, 526, nullptr, 0, &priority}};
                MgErr entryErr = -1;
                int32 fail = -1;
                const MgErr err =
                    VIRefAttrVector(r, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
                if (err == kVIRefErrBadVIRef) {
                    stale.fetch_add(1);
                } else if (err == kMgErrNone && entryErr == kMgErrNone && cookie == r && priority == 3) {
                    answered.fetch_add(1);
                } else {
                    wrong.fetch_add(1);
                }
                // A release racing the others' closes: only a live reference may be released.
                if (i % 64 == 0 && r != kept) {
                    const MgErr rel = ReleaseVIRef(r);
                    if (rel != kMgErrNone && rel != kVIRefErrBadVIRef) wrong.fetch_add(1);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_GE(answered.load() + stale.load(), kGetters * 4 * kRounds);
    EXPECT_EQ(RunPosted(), 0);
    int32 left = -1;
    VIRefListCount(vi, &left);
    EXPECT_EQ(left, 1); // the kept reference alone
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
    EXPECT_FALSE(IsAVIRef(kept));
}

// Vectors on a reference held often (its holds take no locked instruction)
// on two threads, racing the reference's close: every vector answers the
// reference's values or finds it gone (1026), and the close completes with
// the last vector. Every other round runs the vectors through the property
// node's procedure (its own hold and ThisApp's members in line).
TEST_F(VIMemberTest, VectorsOnAReferenceHeldOftenRaceItsClose) {
    constexpr int kRounds = 40;
    constexpr int kGetters = 2;
    VIRec* vi = MakeFixtureVI("often.vi");
    vi->priority = 2;
    int32 kept = 0;
    OpenRef("often.vi", 0, &kept); // keeps the VI while the others come and go
    ASSERT_NE(kept, 0);
    for (int round = 0; round < kRounds; ++round) {
        int32 r = 0;
        OpenRef("often.vi", 0, &r);
        ASSERT_NE(r, 0);
        std::atomic<int> answered{0}, wrong{0}, gone{0};
        auto vector = [&] {
            int32 cookie = 0, priority = 0;
            uChar bit40 = 9;
            QXAttrEntry vec[] = {
                {1, 554, nullptr, 0, &cookie}, {1, 526, nullptr, 0, &priority}, {1, 510, nullptr, 0, &bit40}};
            MgErr entryErr = -1;
            int32 fail = -1;
            MgErr err = -1;
            if (round % 2) {
                err = entryErr = RunPropertyNode(r, vec, 3, false, &fail);
            } else {
                err = VIRefAttrVector(r, 3, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
            }
            if (err == kVIRefErrBadVIRef) return false;
            if (err || entryErr || fail || cookie != r || priority != 3 || bit40 != 0) wrong.fetch_add(1);
            answered.fetch_add(1);
            return true;
        };
        for (int i = 0; i < 32; ++i) // the reference is held often
            vector();
        std::vector<std::thread> threads;
        for (int g = 0; g < kGetters; ++g)
            threads.emplace_back([&] {
                for (int i = 0; i < 32; ++i) // on this thread too
                    vector();
                for (int i = 0; i < (1 << 22) && vector(); ++i) {
                }
                gone.fetch_add(1);
            });
        // Both threads at work before the close comes.
        for (int spins = 0; answered.load() < 32 + 100 * kGetters && spins < (1 << 24); ++spins)
            std::this_thread::yield();
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
        // New references meanwhile: a record freed under a vector would be
        // used again for one of them, and the vector would read its cookie.
        for (int i = 0; i < 50 && gone.load() < kGetters; ++i) {
            int32 other = 0;
            OpenRef("often.vi", 0, &other);
            EXPECT_EQ(ReleaseVIRef(other), kMgErrNone);
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(gone.load(), kGetters); // each thread found the reference gone
        EXPECT_FALSE(IsAVIRef(r));
        RunPosted();
        int32 left = -1;
        VIRefListCount(vi, &left);
        EXPECT_EQ(left, 1); // the kept reference alone
        EXPECT_EQ(VICurrentRef(vi), 0);
    }
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
}

// Runs call(i) warmUp times on this thread, then on two threads, each
// until call answers false (the reference gone), and once every thread has
// answered eight times makes the VI go the given way: "unload" disposes
// it, "close" releases last (its last counted reference) and runs the close
// posted (runPosted), "purge" purges unused VIs. Answers how many threads found the
// reference gone. answered counts the calls that answered.
constexpr int kGoingWorkers = 2;

int RunWhileVIGoes(const std::string& way, VIRec* vi, int32 last, int warmUp, const std::function<bool(int)>& call,
                   const std::atomic<int>& answered, const std::function<void()>& runPosted) {
    for (int i = 0; i < warmUp; ++i)
        call(i);
    std::atomic<int> gone{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kGoingWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = w; i < (1 << 22) && call(i); ++i) {
            }
            gone.fetch_add(1);
        });
    // Both threads at work before the VI goes.
    for (int spins = 0; answered.load() < warmUp + 8 * kGoingWorkers && spins < (1 << 24); ++spins)
        std::this_thread::yield();
    if (way == "unload") {
        DisposeVI(vi, true);
    } else if (way == "close") {
        EXPECT_EQ(ReleaseVIRef(last), kMgErrNone);
        runPosted(); // the close the release posted
    } else {
        PurgeUnusedVIs(false);
    }
    for (auto& t : workers)
        t.join();
    return gone.load();
}

// A VI that goes while other threads run property vectors, single gets and
// property nodes through one of its references: the VI's disposal waits
// for the calls under way, and every call answers the VI's values or finds
// the reference gone (1026). One row per way a VI goes: unloaded with a
// plain reference open (held often: its holds take no locked instruction);
// closed by the release of its last counted reference while the calls go
// through its this-VI reference (which keeps no VI); purged with only its
// this-VI reference open.
struct GoingCase {
    const char* way;
    uInt32 workerOptions; // of the reference the other threads work through
};

class VIGoingUnderCalls : public VIMemberTest, public ::testing::WithParamInterface<GoingCase> {};

TEST_P(VIGoingUnderCalls, WaitsForTheCallsOnOtherThreads) {
    const GoingCase& c = GetParam();
    const std::string way = c.way;
    constexpr int kRounds = 200;
    constexpr int32 kEntries = 48; // a vector long enough to be under way when the VI goes
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VIRec* vi = MakeFixtureVI("going.vi");
        vi->priority = 2;
        int32 r = 0;
        OpenRef("going.vi", c.workerOptions, &r);
        ASSERT_NE(r, 0);
        int32 last = 0; // close: the counted reference whose release closes the VI
        if (way == "close") {
            VIRef* ref = nullptr;
            ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
            last = ref->cookie;
        }
        std::atomic<int> answered{0}, wrong{0};
        std::atomic<int32> firstWrong{0};
        auto call = [&](int i) {
            int32 values[kEntries] = {};
            QXAttrEntry vec[kEntries];
            for (int32 e = 0; e < kEntries; ++e)
                vec[e] = {1, e % 2 ? 526 : 554, nullptr, 0, &values[e]};
            MgErr err = -1;
            bool whole = true;
            if (i % 3 == 0) {
                MgErr entryErr = -1;
                int32 fail = -1;
                err = VIRefAttrVector(r, kEntries, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
                if (!err) err = entryErr;
            } else if (i % 3 == 1) {
                err = VIRefGetProperty(r, 526, &values[1], kVIRefOptLocal, nullptr);
                whole = false;
            } else {
                err = RunPropertyNode(r, vec, kEntries, false);
            }
            if (err == kVIRefErrBadVIRef) return false;
            bool right = err == kMgErrNone && values[1] == 3;
            for (int32 e = 0; whole && e < kEntries; ++e)
                right = right && values[e] == (e % 2 ? 3 : r);
            if (!right) {
                wrong.fetch_add(1);
                int32 none = 0;
                firstWrong.compare_exchange_strong(none, err ? err : -1);
            }
            answered.fetch_add(1);
            return true;
        };
        // Warmed up 32 times: the reference is held often.
        const int gone = RunWhileVIGoes(way, vi, last, 32, call, answered, [this] { RunPosted(); });
        EXPECT_EQ(wrong.load(), 0) << "first wrong answer " << firstWrong.load();
        EXPECT_EQ(gone, kGoingWorkers); // each thread found the reference gone
        EXPECT_FALSE(IsAVIRef(r));
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf("going.vi").data()), nullptr); // the VI went
        RunPosted();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VIGoingUnderCalls,
                         ::testing::Values(GoingCase{"unload", 0}, GoingCase{"close", kVIRefOptThisVI},
                                           GoingCase{"purge", kVIRefOptThisVI}),
                         [](const ::testing::TestParamInfo<GoingCase>& info) { return std::string(info.param.way); });

// The front-panel observers of an object's VI, as the host protocol offers
// them (they read the VI's observer list), followed by an observer that
// answers each get of the vector from the VI itself, as a panel would.
MgErr ObserversAnsweringFromTheVI(VIRec* vi, void* objRef, int32 count, void* vector, void** pending) {
    const MgErr err = FPObserversAttrVector(vi, objRef, count, vector, pending);
    auto* vec = static_cast<QXAttrEntry*>(vector);
    for (int32 i = 0; !err && i < count; ++i)
        if ((vec[i].flags & kQXAttrOut) && vec[i].data) *static_cast<int32*>(vec[i].data) = vi->priority;
    return err;
}

// A VI that goes while other threads run property vectors, property nodes
// and methods through a reference to one of its panel objects: the VI's
// disposal waits for the calls under way, and every call answers the VI's
// values or finds the reference gone (1055). One row per way a VI goes:
// unloaded; closed by the release of its last counted VI reference; purged
// with nothing but object references open.
class VIGoingUnderObjectCalls : public VIMemberTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(VIGoingUnderObjectCalls, WaitsForTheCallsOnOtherThreads) {
    const std::string way = GetParam();
    constexpr int kRounds = 200;
    constexpr int32 kEntries = 48; // a vector long enough to be under way when the VI goes
    qxtest::VIServerSeamsScope seams;
    seams.Table().observersAttrVector = &ObserversAnsweringFromTheVI;
    seams.Table().observersDoMethod = &FPObserversDoMethod;
    seams.Install();
    int object = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VIRec* vi = MakeFixtureVI("objgoing.vi");
        vi->priority = 2;
        QXObjRef* made = nullptr;
        ASSERT_EQ(NewQXObjRef(vi, nullptr, &object, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false),
                  kMgErrNone);
        const int32 r = made->cookie;
        int32 last = 0; // close: the counted reference whose release closes the VI
        if (way == "close") {
            VIRef* ref = nullptr;
            ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
            last = ref->cookie;
        }
        std::atomic<int> answered{0};
        qxtest::RaceFailures wrong;
        auto call = [&](int i) {
            int32 values[kEntries] = {};
            QXAttrEntry vec[kEntries];
            for (int32 e = 0; e < kEntries; ++e)
                vec[e] = {kQXAttrOut, e % 2 ? 1 : 2, nullptr, 0, &values[e]};
            MgErr err = -1;
            bool gets = true;
            if (i % 3 == 0) {
                MgErr entryErr = -1;
                int32 fail = -1;
                AsyncRef* pending = nullptr;
                err = QXObjAttrVector(r, kQXClassControl, kEntries, vec, kVIRefOptLocal, &entryErr, &fail, nullptr,
                                      &pending);
                if (!err) err = entryErr;
            } else if (i % 3 == 1) {
                AttrNodeRequest req{};
                req.classId = kQXClassControl;
                req.refnum = r;
                req.count = kEntries;
                req.vec = vec;
                req.err = -1;
                AttrNodeProc(&req.hdr);
                err = req.err;
            } else {
                InvokeNodeRequest req{};
                req.classId = kQXClassControl;
                req.refnum = r;
                req.methodId = ObjClassAt(kQXClassControl)->firstMethod;
                req.err = -1;
                InvokeNodeProc(&req.hdr);
                err = req.err;
                gets = false;
            }
            if (err == kObjRefErrBad) return false;
            bool right = err == kMgErrNone;
            for (int32 e = 0; gets && e < kEntries; ++e)
                right = right && values[e] == 2;
            if (!right) wrong(err ? err : -1);
            answered.fetch_add(1);
            return true;
        };
        const int gone = RunWhileVIGoes(way, vi, last, 3, call, answered, [this] { RunPosted(); });
        EXPECT_EQ(wrong.count.load(), 0) << "first wrong answer " << wrong.first.load();
        EXPECT_EQ(gone, kGoingWorkers); // each thread found the reference gone
        EXPECT_FALSE(IsAQXObjRef(r));
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf("objgoing.vi").data()), nullptr); // the VI went
        RunPosted();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VIGoingUnderObjectCalls, ::testing::Values("unload", "close", "purge"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A VI that goes while another thread opens references to it by name and
// reads a property through each: a reference opened while the VI goes is
// refused or goes with the VI, and every read answers the VI's value or
// finds the reference gone. The VI leaves the VI list before its
// references are refused: a reference opened after that would be neither
// refused nor waited for.
TEST_F(VIMemberTest, VIGoingUnderOpensByName) {
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VIRec* vi = MakeFixtureVI("opened.vi");
        vi->priority = 2;
        std::atomic<int> answered{0};
        std::atomic<bool> stop{false};
        qxtest::RaceFailures wrong;
        std::thread opener([&] {
            for (int i = 0; i < (1 << 16) && !stop.load(); ++i) {
                int32 r = 0;
                if (Open("opened.vi", kVIRefOptLocal, &r) != kMgErrNone || !r) {
                    if (stop.load()) break;
                    continue;
                }
                int32 value = 0;
                const MgErr err = VIRefGetProperty(r, 526, &value, kVIRefOptLocal, nullptr);
                if (err != kVIRefErrBadVIRef && (err || value != 3)) wrong(err ? err : -1);
                ReleaseVIRef(r);
                answered.fetch_add(1);
            }
        });
        // The opener's first answers, waited for by the clock: a loaded
        // machine can take many yields over them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered.load() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const bool started = answered.load() >= 4;
        if (started) DisposeVI(vi, true);
        stop.store(true);
        opener.join();
        ASSERT_TRUE(started) << "the opener answered " << answered.load() << " times in 60 s";
        EXPECT_EQ(wrong.count.load(), 0) << "first wrong answer " << wrong.first.load();
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf("opened.vi").data()), nullptr); // the VI went
        RunPosted();
        if (HasFailure()) break;
    }
}

// The vector's table of property slots is built on its first use: vectors
// that start on several threads at once (as the first in this process) all
// find it whole and answer every plain get of the vector.
TEST_F(VIMemberTest, VectorsStartingOnSeveralThreadsAtOnceAnswerEveryGet) {
    VIRec* vi = MakeFixtureVI("start.vi");
    vi->priority = 1;
    vi->windowFlags = 0x40;
    constexpr int kThreads = 4;
    constexpr int kVectors = 300;
    int32 refs[kThreads] = {};
    for (int32& r : refs)
        OpenRef("start.vi", 0, &r);
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            for (int spins = 0; ready.load() < kThreads && spins < (1 << 26); ++spins) {
            }
            for (int i = 0; i < kVectors; ++i) {
                int32 cookie = 0, priority = 0, type = 0;
                uChar notBit80 = 9, bit40 = 9; // 508 reads window bit 0x80 inverted, 510 bit 0x40
                QXAttrEntry vec[] = {{1, 554, nullptr, 0, &cookie},
                                     {1, 526, nullptr, 0, &priority},
                                     {1, 562, nullptr, 0, &type},
                                     {1, 508, nullptr, 0, &notBit80},
                                     {1, 510, nullptr, 0, &bit40}};
                MgErr entryErr = -1;
                int32 fail = -1;
                const MgErr err =
                    VIRefAttrVector(refs[t], 5, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
                if (err || entryErr || fail || cookie != refs[t] || priority != 2 || type != 1 || notBit80 != 1 ||
                    bit40 != 1)
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(VICurrentRef(vi), 0);
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// A call through a reference holds the VI's busy bit (0x800 of flag word B)
// for its length: a set's modification trace, made inside the call, sees it
// in the word the flag group reports. A reference opened with the no-busy
// option leaves it alone, and a bit already set stays set after the call.
TEST_F(VIMemberTest, BusyBitIsReportedForTheLengthOfACall) {
    VIRec* vi = MakeFixtureVI("held.vi");
    struct Seen {
        VIRec* vi;
        std::vector<uInt32> words;
    } seen{vi, {}};
    DbgReportSeams table{[](int32, const char*, int32, const char* message, void* user) {
                             auto* s = static_cast<Seen*>(user);
                             if (message && std::strncmp(message, "Doc Mod in RT", 13) == 0)
                                 s->words.push_back(GetVIFlagGroup(s->vi, 4));
                         },
                         &seen};
    qxtest::SeamScope<DbgReportSeams> hook(gDbgReportSeams, &table);
    struct Case {
        uInt32 options;
        uInt32 before; // the word's busy bit before the call
        uInt32 inside, after;
    };
    for (const Case& c :
         {Case{0, 0, kVIFlagB800, 0}, Case{kVIRefOptNoBusy, 0, 0, 0}, Case{0, kVIFlagB800, kVIFlagB800, kVIFlagB800}}) {
        SetVIFlagGroup(vi, 4, c.before);
        int32 r = 0;
        OpenRef("held.vi", c.options, &r);
        uChar on = 1;
        QXAttrEntry vec[] = {{kQXAttrOwnFlags, 600, nullptr, kQXMemberNoReservation, &on}};
        MgErr entryErr = -1;
        seen.words.clear();
        ASSERT_EQ(VIRefAttrVector(r, 1, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, nullptr, kQXClassVI),
                  kMgErrNone);
        EXPECT_EQ(entryErr, kMgErrNone);
        ASSERT_EQ(seen.words.size(), 1u) << c.options;
        EXPECT_EQ(seen.words[0] & (kVIFlagB800 | 0x2), c.inside | 0x2) << c.options << " " << c.before;
        EXPECT_EQ(GetVIFlagGroup(vi, 4) & (kVIFlagB800 | 0x2), c.after | 0x2) << c.options << " " << c.before;
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
    }
}

namespace {

// On a thread of its own, sets and clears the bit property prop through the
// reference ref (set in even rounds), reading it back in the same vector;
// counts the vectors that failed and the read-backs that missed the set.
// Both sides start together: the constructor returns once the thread has
// arrived (bounded spins).
class BitPropertyToggler {
public:
    static constexpr int kRounds = 20000;
    std::atomic<int> setWrong{0};
    std::atomic<int> bitLost{0};

    BitPropertyToggler(int32 ref, int32 prop) {
        mThread = std::thread([this, ref, prop] {
            mReady.fetch_add(1);
            for (int spins = 0; mReady.load() < 2 && spins < (1 << 26); ++spins) {
            }
            for (int i = 0; i < kRounds; ++i) {
                uChar want = uChar(i & 1 ? 0 : 1), got = 9;
                QXAttrEntry vec[] = {{kQXAttrOwnFlags, prop, nullptr, kQXMemberNoReservation, &want},
                                     {1, prop, nullptr, 0, &got}};
                MgErr entryErr = -1;
                int32 fail = -1;
                if (VIRefAttrVector(ref, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) ||
                    entryErr || fail)
                    setWrong.fetch_add(1);
                else if (got != want)
                    bitLost.fetch_add(1);
            }
            mDone.store(true);
        });
        mReady.fetch_add(1);
        for (int spins = 0; mReady.load() < 2 && spins < (1 << 26); ++spins) {
        }
    }
    ~BitPropertyToggler() { Join(); }
    bool Done() const { return mDone.load(); }
    void Join() {
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<int> mReady{0};
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

} // namespace

// Flag word B holds the busy bit that every property vector sets and clears
// and bits that other threads change at the same moment. One thread runs
// vectors of gets (each marks the VI busy for its length) while another sets
// and clears bit 0x2 of the word through a reference that leaves the busy
// bit alone; neither may lose the other's change: the busy bit is clear
// between the first thread's vectors, bit 0x2 reads back as last set, and
// both hold at the end.
TEST_F(VIMemberTest, BusyBitAndAnotherBitOfFlagWordBChangeOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("busy.vi");
    ReportCapture reports; // each set of the bit is traced as a modification
    int32 busyRef = 0, quietRef = 0;
    OpenRef("busy.vi", 0, &busyRef);
    OpenRef("busy.vi", kVIRefOptNoBusy, &quietRef);
    constexpr uInt32 kBit = 0x2; // property 600
    BitPropertyToggler setter(quietRef, 600);
    constexpr int kMaxVectors = 400000;
    int vectors = 0, getWrong = 0, busyLeft = 0;
    for (; !setter.Done() && vectors < kMaxVectors; ++vectors) {
        if (GetVIFlagGroup(vi, 4) & kVIFlagB800) ++busyLeft; // only this thread's vectors set it
        int32 priority = 0, type = 0;
        QXAttrEntry vec[] = {{1, 526, nullptr, 0, &priority}, {1, 562, nullptr, 0, &type}};
        MgErr entryErr = -1;
        int32 fail = -1;
        if (VIRefAttrVector(busyRef, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) ||
            entryErr || fail || type != 1)
            ++getWrong;
    }
    setter.Join();
    EXPECT_GT(vectors, 0);
    EXPECT_EQ(getWrong, 0);
    EXPECT_EQ(setter.setWrong.load(), 0);
    EXPECT_EQ(busyLeft, 0) << "busy bit left set by a lost clear, in " << vectors << " vectors";
    EXPECT_EQ(setter.bitLost.load(), 0) << "bit 0x2 lost to the busy bit's change, in " << setter.kRounds << " sets";
    EXPECT_EQ(GetVIFlagGroup(vi, 4) & (kVIFlagB800 | kBit), 0u); // the last set cleared 0x2
    for (int32 r : {busyRef, quietRef})
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// Flag word A holds the lock bit that a call lifts and restores and bits
// that other threads set at the same moment. One thread runs vectors whose
// set lifts the lock of a locked VI (and fails for want of the editing
// reservation, which restores it) while another sets and clears the panel
// bit 0x8000 of the word through the bit property; the lock is set again
// between the first thread's vectors and the bit reads back as last set.
TEST_F(VIMemberTest, LockBitAndAnotherBitOfFlagWordAChangeOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("lock.vi");
    vi->viFlags |= kVIFlagALock;
    ReportCapture reports;
    int32 lifting = 0, setting = 0;
    OpenRef("lock.vi", 0, &lifting);
    OpenRef("lock.vi", 0, &setting);
    BitPropertyToggler setter(setting, 522);
    constexpr int kMaxVectors = 400000;
    int vectors = 0, liftWrong = 0, lockLost = 0;
    for (; !setter.Done() && vectors < kMaxVectors; ++vectors) {
        if (!(GetVIFlagGroup(vi, 3) & kVIFlagALock)) ++lockLost; // only this thread lifts it
        uChar on = 1;
        QXAttrEntry vec[] = {{kQXAttrOwnFlags, 600, nullptr, kQXMemberLiftsLock, &on}};
        MgErr entryErr = -1;
        if (VIRefAttrVector(lifting, 1, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, nullptr, kQXClassVI) ||
            entryErr != kVIRefErrReservation)
            ++liftWrong;
    }
    setter.Join();
    EXPECT_GT(vectors, 0);
    EXPECT_EQ(liftWrong, 0);
    EXPECT_EQ(setter.setWrong.load(), 0);
    EXPECT_EQ(lockLost, 0) << "lock bit lost, in " << vectors << " vectors";
    EXPECT_EQ(setter.bitLost.load(), 0) << "bit 0x8000 lost to the lock's change, in " << setter.kRounds << " sets";
    EXPECT_EQ(GetVIFlagGroup(vi, 3) & (kVIFlagALock | kVIFlagPanel8000), kVIFlagALock); // the last set cleared it
    for (int32 r : {lifting, setting})
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

namespace {

// Runs body(thread, round) on two threads for rounds rounds; both threads
// start each round together (an atomic round counter) and after each one
// check(round) runs on the calling thread while neither changes anything.
// Spins are bounded; false when a thread did not arrive in time.
template <typename Body, typename Check> bool InLockstep(int rounds, Body body, Check check) {
    std::atomic<int> go{-1};
    std::atomic<int> done{0};
    std::atomic<bool> stuck{false};
    auto worker = [&](int t) {
        for (int r = 0; r < rounds && !stuck.load(); ++r) {
            for (int spins = 0; go.load() < r; ++spins)
                if (spins > (1 << 28) || stuck.load()) return stuck.store(true);
            body(t, r);
            done.fetch_add(1);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    for (int r = 0; r < rounds && !stuck.load(); ++r) {
        go.store(r);
        for (int spins = 0; done.load() < 2 * (r + 1); ++spins)
            if (spins > (1 << 28)) stuck.store(true);
        if (!stuck.load()) check(r);
    }
    a.join();
    b.join();
    return !stuck.load();
}

// Sets a bit property through a reference (own flags: no reservation asked,
// nothing else marked) and reads it back; -1 when a call failed.
int SetAndReadBit(int32 refnum, int32 id, bool want, uInt32 memberFlags = kQXMemberNoReservation) {
    uChar in = want ? 1 : 0, got = 9;
    QXAttrEntry vec[] = {{kQXAttrOwnFlags, id, nullptr, memberFlags, &in}, {1, id, nullptr, 0, &got}};
    MgErr entryErr = -1;
    int32 fail = -1;
    if (VIRefAttrVector(refnum, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) || entryErr ||
        fail)
        return -1;
    return got;
}

uInt8 PanelFlagsOf(VIRec* vi) {
    return __atomic_load_n(&DSHeader(vi->mainDS)->panelFlags, __ATOMIC_RELAXED);
}

} // namespace

// The window flags, toolbar flags and window style are words of which bit
// properties set one bit each, on whatever thread serves the call. Two
// threads set and clear a bit each of the same word, each through its own
// reference, at the same moments; each bit reads back as its own thread
// last set it.
TEST_F(VIMemberTest, BitsOfTheWindowWordsChangeOnTwoThreadsWithoutLoss) {
    struct Case {
        const char* word;
        int32 ids[2];
        int32 group;
    } const cases[] = {
        {"window flags", {510, 511}, 0},
        {"window flags (derived bit)", {513, 514}, 0},
        {"toolbar flags", {515, 516}, 1},
        {"window style", {505, 506}, 5},
    };
    constexpr int kRounds = 8000;
    VIRec* vi = MakeFixtureVI("window.vi");
    int32 refs[2] = {0, 0};
    OpenRef("window.vi", 0, &refs[0]);
    OpenRef("window.vi", 0, &refs[1]);
    for (const Case& c : cases) {
        std::atomic<int> wrong{0}, lost{0};
        const bool ran = InLockstep(
            kRounds,
            [&](int t, int r) {
                const bool want = ((r >> t) & 1) != 0;
                const int got = SetAndReadBit(refs[t], c.ids[t], want);
                if (got < 0)
                    wrong.fetch_add(1);
                else if ((got != 0) != want)
                    lost.fetch_add(1);
            },
            [](int) {});
        EXPECT_TRUE(ran) << c.word;
        EXPECT_EQ(wrong.load(), 0) << c.word;
        EXPECT_EQ(lost.load(), 0) << c.word << ": bits lost in " << kRounds << " rounds of two sets";
        // Both cleared again before the next word.
        for (int t = 0; t < 2; ++t)
            EXPECT_EQ(SetAndReadBit(refs[t], c.ids[t], false), 0) << c.word;
    }
    // The derived window bit 0x4 follows bits 0x10 and 0x8 together.
    EXPECT_EQ(GetVIFlagGroup(vi, 0) & 0x1C, 0u);
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// The main data space's panel flags follow bits 0x8000 and 0x40 of flag
// word A: two threads set and clear one bit each at the same moments, and
// after every round the panel flags say what the word says.
TEST_F(VIMemberTest, PanelFlagsFollowFlagWordAChangedOnTwoThreads) {
    VIRec* vi = MakeFixtureVI("panelflags.vi");
    int32 refs[2] = {0, 0};
    OpenRef("panelflags.vi", 0, &refs[0]);
    OpenRef("panelflags.vi", 0, &refs[1]);
    constexpr int32 kIds[2] = {522, 523}; // 0x8000, 0x40
    constexpr int kRounds = 10000;
    std::atomic<int> wrong{0};
    int stale = 0;
    const bool ran = InLockstep(
        kRounds,
        [&](int t, int r) {
            if (SetAndReadBit(refs[t], kIds[t], ((r >> t) & 1) != 0) < 0) wrong.fetch_add(1);
        },
        [&](int) {
            const uInt32 a = GetVIFlagGroup(vi, 3);
            const uInt8 want = (a & kVIFlagPanel8000) ? uInt8(1 | ((a & kVIFlagPanel40) ? 2 : 0)) : 0;
            if ((PanelFlagsOf(vi) & 3) != want) ++stale;
        });
    EXPECT_TRUE(ran);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stale, 0) << "panel flags behind flag word A, in " << kRounds << " rounds of two sets";
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// A reference's flags hold the run mark its run sets and its end clears
// (often on another thread) and the changed mark a property set through
// the same reference sets at the same moment: the run mark reads back as
// the run left it, and the changed mark stays.
TEST_F(VIMemberTest, RunAndChangedMarksOfOneReferenceChangeOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("refmarks.vi");
    vi->fpHeap = DSNewHClr(8); // a VI without a panel cannot be changed
    int32 refnum = 0;
    VIRef* ref = OpenRef("refmarks.vi", 0, &refnum);
    ASSERT_NE(ref, nullptr);
    constexpr int kRounds = 20000;
    std::atomic<int> wrong{0}, lost{0}, setsDone{0};
    const bool ran = InLockstep(
        kRounds,
        [&](int t, int r) {
            if (t == 0) {
                // Runs start and end for as long as the round's set lasts.
                for (int i = 0; i < 100000 && (i < 2 || setsDone.load() <= r); ++i) {
                    VIRefSetRunActive(ref);
                    if (!VIRefRunActive(ref)) lost.fetch_add(1);
                    VIRefClearRunActive(ref);
                    if (VIRefRunActive(ref)) lost.fetch_add(1);
                }
                return;
            }
            if (SetAndReadBit(refnum, 510, (r & 1) != 0, kQXMemberNoReservation | kQXMemberChangesVI) < 0)
                wrong.fetch_add(1);
            setsDone.fetch_add(1);
        },
        [&](int) {
            if (!(__atomic_load_n(&ref->flags, __ATOMIC_RELAXED) & kVIRefFlagChangedVI)) lost.fetch_add(1);
        });
    EXPECT_TRUE(ran);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(lost.load(), 0) << "marks lost in " << kRounds << " rounds";
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
    DSDisposeHandle(vi->fpHeap);
    vi->fpHeap = nullptr;
}

// Every VI property with a plain value is admitted as its class record says:
// an entry naming only the id answers as one carrying the record's flags
// itself, for a remote caller on a custom-control VI (where the remote and
// the VI-type flags decide) and for a local caller on a plain VI.
// Entries after the first are answered through the property's slot when
// they need no check but the type admission; each one must answer exactly
// as an entry taking every check does (its own flags, the class record's),
// on every kind of VI, for local and remote callers.
TEST_F(VIMemberTest, LaterPlainEntriesAnswerAsEntriesTakingEveryCheck) {
    VIRec* vi = MakeFixtureVI("later.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("later.vi", 0, &refnum);
    struct Kind {
        int16 type;
        uInt32 flags2;
    };
    const Kind kinds[] = {
        {kVITypeVI, 0}, {kVITypeCustomControl, 0}, {kVITypeLinked4, 0}, {kVITypeVI, kVIFlag2Excluded}};
    // A first entry every kind of VI admits, so that the second is a later one.
    const uInt32 anyVI = kQXMemberType6 | kQXMemberType4 | kQXMemberExcludedVI;
    int32 checked = 0, failed = 0;
    for (const Kind& k : kinds) {
        vi->viType = k.type;
        vi->viFlags2 = (vi->viFlags2 & ~kVIFlag2Excluded) | k.flags2;
        for (uInt32 options : {uInt32(kVIRefOptLocal), 0u, uInt32(kVIRefOptLocal | kVIRefOptContinue)}) {
            for (int32 id = 500; id <= 614; ++id) {
                const VIPropForm form = VIPropValueForm(id);
                if (form != VIPropForm::kBool && form != VIPropForm::kInt32) continue;
                const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
                const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
                int32 firstA = -1, firstB = -1, byClass = -1, byOwn = -1, afterA = -1, afterB = -1;
                QXAttrEntry a[] = {{1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &firstA},
                                   {1, id, nullptr, 0, &byClass},
                                   {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterA}};
                QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &firstB},
                                   {1 | kQXAttrOwnFlags, id, nullptr, walked, &byOwn},
                                   {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterB}};
                MgErr errA = -1, errB = -1;
                int32 failA = -1, failB = -1;
                ASSERT_EQ(VIRefAttrVector(refnum, 3, a, options, &errA, nullptr, nullptr, &failA, kQXClassVI),
                          kMgErrNone);
                ASSERT_EQ(VIRefAttrVector(refnum, 3, b, options, &errB, nullptr, nullptr, &failB, kQXClassVI),
                          kMgErrNone);
                const std::string where = "id " + std::to_string(id) + " type " + std::to_string(k.type) + " flags2 " +
                                          std::to_string(k.flags2) + " options " + std::to_string(options);
                EXPECT_EQ(errA, errB) << where;
                EXPECT_EQ(failA, failB) << where;
                EXPECT_EQ(byClass, byOwn) << where;
                EXPECT_EQ(firstA, refnum) << where;
                EXPECT_EQ(afterA, afterB) << where; // a stop leaves the default, a continue the value
                EXPECT_EQ(VICurrentRef(vi), 0);
                ++checked;
                failed += errA != kMgErrNone;
            }
        }
    }
    EXPECT_GT(checked, 4 * 3 * 40);
    EXPECT_GT(failed, 0); // some are refused: the comparison covers refusals too
    EXPECT_LT(failed, checked);
    vi->viType = kVITypeVI;
    vi->viFlags2 &= ~kVIFlag2Excluded;
}

// A plain get as the vector's first entry goes to its slot when the
// vector's admission of a get (the lock check) and the entry checks pass;
// it must answer exactly as an entry taking every check, on every kind of
// VI, locked or not, for local, remote and continue callers, and so must
// the entry after it.
TEST_F(VIMemberTest, FirstPlainEntriesAnswerAsEntriesTakingEveryCheck) {
    static const int32 kUnsupportedGets[] = {503, 536, 548, 552, 556, 563, 564, 566, 567, 568, 570,
                                             571, 572, 573, 574, 578, 579, 585, 586, 587, 588, 589,
                                             590, 592, 593, 594, 595, 596, 601, 608, 610};
    VIRec* vi = MakeFixtureVI("first.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("first.vi", 0, &refnum);
    struct Kind {
        int16 type;
        uInt32 flags2;
    };
    const Kind kinds[] = {
        {kVITypeVI, 0}, {kVITypeCustomControl, 0}, {kVITypeLinked4, 0}, {kVITypeVI, kVIFlag2Excluded}};
    const uInt32 anyVI = kQXMemberType6 | kQXMemberType4 | kQXMemberExcludedVI;
    int32 checked = 0, failed = 0;
    for (const Kind& k : kinds) {
        for (bool locked : {false, true}) {
            vi->viType = k.type;
            vi->viFlags2 = (vi->viFlags2 & ~kVIFlag2Excluded) | k.flags2;
            vi->viFlags = locked ? (vi->viFlags | kVIFlagALock) : (vi->viFlags & ~kVIFlagALock);
            for (uInt32 options : {uInt32(kVIRefOptLocal), 0u, uInt32(kVIRefOptLocal | kVIRefOptContinue)}) {
                for (int32 id = 500; id <= 614; ++id) {
                    // Plain values, and the gets this target does not support
                    // (whatever their value: they write nothing but a reset).
                    const VIPropForm form = VIPropValueForm(id);
                    const bool unsupported = std::find(std::begin(kUnsupportedGets), std::end(kUnsupportedGets), id) !=
                                             std::end(kUnsupportedGets);
                    if (form != VIPropForm::kBool && form != VIPropForm::kInt32 && !unsupported) continue;
                    const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
                    const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
                    const int32 start = unsupported ? 0 : -1; // a null handle where the value is one
                    int32 byClass = start, byOwn = start, afterA = -1, afterB = -1;
                    QXAttrEntry a[] = {{1, id, nullptr, 0, &byClass},
                                       {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterA}};
                    QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, id, nullptr, walked, &byOwn},
                                       {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterB}};
                    MgErr errA = -1, errB = -1;
                    int32 failA = -1, failB = -1;
                    ASSERT_EQ(VIRefAttrVector(refnum, 2, a, options, &errA, nullptr, nullptr, &failA, kQXClassVI),
                              kMgErrNone);
                    ASSERT_EQ(VIRefAttrVector(refnum, 2, b, options, &errB, nullptr, nullptr, &failB, kQXClassVI),
                              kMgErrNone);
                    const std::string where = "id " + std::to_string(id) + " type " + std::to_string(k.type) +
                                              " flags2 " + std::to_string(k.flags2) + " locked " +
                                              std::to_string(locked) + " options " + std::to_string(options);
                    EXPECT_EQ(errA, errB) << where;
                    EXPECT_EQ(failA, failB) << where;
                    EXPECT_EQ(byClass, byOwn) << where;
                    EXPECT_EQ(afterA, afterB) << where;
                    EXPECT_EQ(VICurrentRef(vi), 0);
                    EXPECT_EQ((vi->viFlags & kVIFlagALock) != 0, locked) << where; // a get never lifts the lock
                    ++checked;
                    failed += errA != kMgErrNone;
                }
            }
        }
    }
    EXPECT_GT(checked, 4 * 2 * 3 * 40);
    EXPECT_GT(failed, 0); // refusals are compared too
    EXPECT_LT(failed, checked);
    vi->viType = kVITypeVI;
    vi->viFlags2 &= ~kVIFlag2Excluded;
    vi->viFlags &= ~kVIFlagALock;
}

TEST_F(VIMemberTest, EveryPlainPropertyIsAdmittedAsItsClassRecordSays) {
    VIRec* vi = MakeFixtureVI("flags.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("flags.vi", 0, &refnum);
    int32 checked = 0;
    for (int16 type : {kVITypeCustomControl, kVITypeVI}) {
        vi->viType = type;
        const uInt32 options = type == kVITypeVI ? kVIRefOptLocal : 0u;
        for (int32 id = 500; id <= 614; ++id) {
            const VIPropForm form = VIPropValueForm(id);
            if (form != VIPropForm::kBool && form != VIPropForm::kInt32) continue;
            const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
            const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
            int32 byClass = -1, byOwn = -1;
            QXAttrEntry a[] = {{1, id, nullptr, 0, &byClass}};
            QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, id, nullptr, walked, &byOwn}};
            MgErr errA = -1, errB = -1;
            int32 failA = -1, failB = -1;
            ASSERT_EQ(VIRefAttrVector(refnum, 1, a, options, &errA, nullptr, nullptr, &failA, kQXClassVI), kMgErrNone);
            ASSERT_EQ(VIRefAttrVector(refnum, 1, b, options, &errB, nullptr, nullptr, &failB, kQXClassVI), kMgErrNone);
            EXPECT_EQ(errA, errB) << "id " << id << " type " << type;
            EXPECT_EQ(failA, failB) << "id " << id;
            EXPECT_EQ(byClass, byOwn) << "id " << id;
            ++checked;
        }
    }
    EXPECT_GT(checked, 40);
    vi->viType = kVITypeVI;
}

// An entry that fails in the middle of a property node's vector: the node
// answers the first failure and its 1-based index; without "ignore errors
// inside node" the entries after it are reset and not answered, with it they
// are answered. The node's procedure answers each case as the reference's
// vector does for any caller (VIRefAttrVector).
TEST_F(VIMemberTest, PropertyNodeStopsOrGoesOnAtAFailingEntry) {
    VIRec* vi = MakeFixtureVI("node.vi");
    vi->priority = 2;
    vi->windowFlags |= 0x40;
    int32 refnum = 0;
    OpenRef("node.vi", 0, &refnum);
    ASSERT_NE(refnum, 0);
    // The engine's member table is in use: the node runs ThisApp's members in line.
    ASSERT_EQ(gVIServerMemberSeams.Now().viAttrVector, &ThisApp_MemberAttrVector);
    struct Case {
        const char* what;
        int32 failId;   // the failing entry's id
        uInt32 failSet; // 0: a get; else a set
        int32 failAt;   // its 1-based index
        MgErr failErr;
    };
    const Case cases[] = {
        {"unsupported get in the middle", 503, 0, 3, kVIRefErrUnsupported},
        {"read-only set in the middle", 557, 1, 3, kVIPropErrReadOnly},
        {"unsupported get first", 503, 0, 1, kVIRefErrUnsupported},
        {"read-only set last", 557, 1, 5, kVIPropErrReadOnly},
    };
    for (const Case& c : cases) {
        for (bool goOn : {false, true}) {
            for (bool byNode : {true, false}) {
                const std::string where =
                    std::string(c.what) + (goOn ? " ignoring errors" : "") + (byNode ? " by the node" : "");
                int32 cookie = -1, priority = -1, state = 99, failVar = 0;
                uChar bit40 = 9, bit80 = 9;
                // Four plain gets around the failing entry, which sits at c.failAt.
                std::vector<QXAttrEntry> vec = {{1, 554, nullptr, 0, &cookie},
                                                {1, 526, nullptr, 0, &priority},
                                                {1, 510, nullptr, 0, &bit40},
                                                {1, 557, nullptr, 0, &state}};
                if (c.failSet) failVar = 2;
                vec.insert(vec.begin() + (c.failAt - 1),
                           QXAttrEntry{c.failSet ? 0u : 1u, c.failId, nullptr, 0, &failVar});
                vec.push_back({1, 508, nullptr, 0, &bit80});
                int32 failIndex = -1;
                MgErr err = -1;
                if (byNode) {
                    err = RunPropertyNode(refnum, vec.data(), int32(vec.size()), goOn, &failIndex);
                } else {
                    MgErr entryErr = -1;
                    ASSERT_EQ(VIRefAttrVector(refnum, int32(vec.size()), vec.data(),
                                              kVIRefOptLocal | (goOn ? kVIRefOptContinue : 0), &entryErr, nullptr,
                                              nullptr, &failIndex, kQXClassVI),
                              kMgErrNone);
                    err = entryErr;
                }
                EXPECT_EQ(err, c.failErr) << where;
                EXPECT_EQ(failIndex, c.failAt) << where;
                // The entries before the failing one are answered; after it,
                // answered or reset to their defaults.
                const auto answered = [&](int32 at) { return at < c.failAt || goOn; };
                int32 at = 0;
                for (const QXAttrEntry& e : vec) {
                    ++at;
                    if (e.id == c.failId && at == c.failAt) continue;
                    const bool a = answered(at);
                    switch (e.id) {
                    case 554:
                        EXPECT_EQ(cookie, a ? refnum : 0) << where;
                        break;
                    case 526:
                        EXPECT_EQ(priority, a ? 3 : 0) << where;
                        break;
                    case 510:
                        EXPECT_EQ(bit40, a ? 1 : 0) << where;
                        break;
                    case 557:
                        EXPECT_EQ(state, a ? 1 : 0) << where;
                        break;
                    case 508:
                        EXPECT_EQ(bit80, a ? 1 : 0) << where; // 0x80 clear: shown
                        break;
                    default:
                        ADD_FAILURE() << where << " entry " << e.id;
                    }
                }
                EXPECT_EQ(VICurrentRef(vi), 0) << where;
                EXPECT_EQ(QXFlagsBReported(vi) & kQXFlagBBusy, 0u) << where;
            }
        }
    }
    // A reference closed before the node runs: the node answers the stale
    // reference and leaves the entries alone.
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
    int32 cookie = -1;
    QXAttrEntry one[] = {{1, 554, nullptr, 0, &cookie}};
    int32 failIndex = -1;
    EXPECT_EQ(RunPropertyNode(refnum, one, 1, false, &failIndex), kVIRefErrBadVIRef);
    EXPECT_EQ(failIndex, 0);
    EXPECT_EQ(cookie, -1);
}

// A member table other than the engine's (a test's, or one installed over
// it) answers the node's vector: the node runs ThisApp's members in line only
// where the table in use would route it to them.
TEST_F(VIMemberTest, PropertyNodeGoesThroughAReplacedMemberTable) {
    MakeFixtureVI("table.vi");
    int32 refnum = 0;
    OpenRef("table.vi", 0, &refnum);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex, PStr,
                          int32, AsyncRef**) -> MgErr {
        EXPECT_NE(options & kVIRefOptLocal, 0u);
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 8;
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    qxtest::UseTestMembers(ops);
    int32 cookie = -1;
    QXAttrEntry one[] = {{1, 554, nullptr, 0, &cookie}};
    EXPECT_EQ(RunPropertyNode(refnum, one, 1, false), kMgErrNone);
    EXPECT_EQ(cookie, 8);
    qxtest::RestoreMembers();
    EXPECT_EQ(RunPropertyNode(refnum, one, 1, false), kMgErrNone);
    EXPECT_EQ(cookie, refnum);
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// Every plain get (a Boolean or int32 property read in a row of gets, which
// reads the VI's flag groups once for the row) answers as the property's
// own get does, for flag words holding any pattern of bits: each id is read
// by the node after a plain get and compared with an entry carrying its own
// member flags, which takes every check and the property's get.
TEST_F(VIMemberTest, PlainGetsAnswerAsTheirPropertiesOnEveryPatternOfFlags) {
    VIRec* vi = MakeFixtureVI("pattern.vi");
    int32 refnum = 0;
    OpenRef("pattern.vi", 0, &refnum);
    const uInt32 anyVI = kQXMemberType6 | kQXMemberType4 | kQXMemberExcludedVI;
    const uInt32 saved[] = {vi->windowFlags, vi->kindFlags, vi->execFlags, vi->viFlags, vi->viFlags2, vi->styleWord};
    const uInt16 savedPriority = vi->priority;
    int32 checked = 0, on = 0, off = 0;
    for (uInt32 pattern : {0u, ~0u, 0x55555555u, 0xAAAAAAAAu, 0x0F0F0F0Fu, 0xF0F0F0F0u, 0x00FF00FFu, 0xFF00FF00u}) {
        vi->windowFlags = uInt16(pattern);
        vi->kindFlags = uInt16(pattern >> 3);
        vi->execFlags = pattern ^ 0x0000FFFFu;
        // Flag word A without its lock (a locked VI refuses gets the same
        // way on both sides, but the lock admits no row).
        vi->viFlags = (pattern >> 1) & ~kVIFlagALock;
        vi->viFlags2 = (pattern >> 2) & ~(kVIFlag2Excluded | kQXFlagBBusy);
        vi->styleWord = uInt16(pattern >> 5);
        vi->priority = uInt16(pattern & 7);
        for (int32 id = 500; id <= 614; ++id) {
            const VIPropForm form = VIPropValueForm(id);
            if (form != VIPropForm::kBool && form != VIPropForm::kInt32) continue;
            const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
            const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
            int32 firstA = -1, firstB = -1, plain = -1, own = -1;
            QXAttrEntry a[] = {{1, 554, nullptr, 0, &firstA}, {1, id, nullptr, 0, &plain}};
            QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &firstB},
                               {1 | kQXAttrOwnFlags, id, nullptr, walked, &own}};
            int32 failA = -1, failB = -1;
            const MgErr errA = RunPropertyNode(refnum, a, 2, true, &failA);
            const MgErr errB = RunPropertyNode(refnum, b, 2, true, &failB);
            EXPECT_EQ(errA, errB) << "id " << id << " pattern " << pattern;
            EXPECT_EQ(failA, failB) << "id " << id << " pattern " << pattern;
            EXPECT_EQ(plain, own) << "id " << id << " pattern " << pattern;
            ++checked;
            if (form == VIPropForm::kBool && errA == kMgErrNone) ++((plain & 0xFF) ? on : off);
        }
    }
    EXPECT_GT(checked, 8 * 40);
    EXPECT_GT(on, 8 * 5); // the patterns turn Booleans on and off
    EXPECT_GT(off, 8 * 5);
    vi->windowFlags = uInt16(saved[0]);
    vi->kindFlags = uInt16(saved[1]);
    vi->execFlags = saved[2];
    vi->viFlags = saved[3];
    vi->viFlags2 = saved[4];
    vi->styleWord = uInt16(saved[5]);
    vi->priority = savedPriority;
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// ---- A node's vector run again ----

// A property node's vector kept at one address with a variable for each
// entry, as a node's stored vector is: its second run on the same VI finds
// what the first kept of it. Each run is compared with the reference's
// vector for any caller run on a copy at another address.
struct NodeVector {
    static constexpr int32 kMax = 12;
    QXAttrEntry vec[kMax] = {};
    int32 vars[kMax] = {};
    int32 count = 0;
    // Entries {flags, id}, each with its own variable.
    void Set(const std::vector<std::pair<uInt32, int32>>& entries) {
        count = int32(entries.size());
        for (int32 i = 0; i < count; ++i)
            vec[i] = {entries[size_t(i)].first, entries[size_t(i)].second, nullptr, 0, &vars[i]};
    }
};

constexpr int32 kUnset = 0x5A5A5A5A;

// Runs the node's vector twice and the reference's vector once on a copy;
// all three must answer alike: error, failing index and every variable.
void ExpectNodeAnswersAsTheVector(int32 refnum, NodeVector& nv, bool goOn, const std::string& where) {
    NodeVector copy = nv;
    for (int32 i = 0; i < nv.count; ++i)
        copy.vec[i].data = nv.vec[i].data ? &copy.vars[i] : nullptr;
    std::fill(std::begin(copy.vars), std::end(copy.vars), kUnset);
    MgErr want = -1;
    int32 wantFail = -1;
    ASSERT_EQ(VIRefAttrVector(refnum, copy.count, copy.vec, kVIRefOptLocal | (goOn ? kVIRefOptContinue : 0), &want,
                              nullptr, nullptr, &wantFail, kQXClassVI),
              kMgErrNone)
        << where;
    for (int run = 0; run < 2; ++run) {
        std::fill(std::begin(nv.vars), std::end(nv.vars), kUnset);
        int32 fail = -1;
        EXPECT_EQ(RunPropertyNode(refnum, nv.vec, nv.count, goOn, &fail), want) << where << " run " << run;
        EXPECT_EQ(fail, wantFail) << where << " run " << run;
        for (int32 i = 0; i < nv.count; ++i)
            EXPECT_EQ(nv.vars[i], copy.vars[i]) << where << " run " << run << " entry " << i;
    }
}

// A property path of length one (its count, then the id): the refnum.
const int32 kRefnumPath[] = {1, 554};

// The ten gets of the benchmark's vector: five int32 values, five Booleans.
const std::vector<std::pair<uInt32, int32>> kTenGets = {{1, 526}, {1, 557}, {1, 562}, {1, 504}, {1, 554},
                                                        {1, 508}, {1, 510}, {1, 522}, {1, 525}, {1, 518}};

// A vector changed in place between two runs of its node (other ids, other
// types, another count, a set, an unsupported get, a skipped entry, an
// entry carrying its own flags) answers as the changed vector does, and so
// does every vector on a VI whose type, exclusion or lock changed since the
// node last ran it.
TEST_F(VIMemberTest, ANodesVectorChangedInPlaceAnswersAsItsNewEntries) {
    VIRec* vi = MakeFixtureVI("again.vi");
    vi->priority = 2;
    vi->windowFlags |= 0x40;
    vi->execFlags |= 0x200;
    int32 refnum = 0;
    OpenRef("again.vi", 0, &refnum);
    struct Change {
        const char* what;
        void (*apply)(NodeVector& nv);
    };
    const Change changes[] = {
        {"the ten gets", [](NodeVector& nv) { nv.Set(kTenGets); }},
        {"another Boolean id", [](NodeVector& nv) { nv.vec[6].id = 511; }},
        {"an int32 get where a Boolean was, and back",
         [](NodeVector& nv) {
             nv.vec[2].id = 508;
             nv.vec[7].id = 526;
         }},
        {"fewer entries", [](NodeVector& nv) { nv.count = 6; }},
        {"more entries", [](NodeVector& nv) { nv.count = 10; }},
        {"an unsupported get in the middle", [](NodeVector& nv) { nv.vec[4].id = 503; }},
        {"the get back", [](NodeVector& nv) { nv.vec[4].id = 554; }},
        {"a set of a read-only property first", [](NodeVector& nv) { nv.vec[0].flags = 0; }},
        {"the get back first", [](NodeVector& nv) { nv.vec[0].flags = 1; }},
        {"a get with a flag bit of no meaning", [](NodeVector& nv) { nv.vec[1].flags = 1 | 0x100; }},
        {"the get's own flags back", [](NodeVector& nv) { nv.vec[1].flags = 1; }},
        {"an entry without data", [](NodeVector& nv) { nv.vec[5].data = nullptr; }},
        {"its data back", [](NodeVector& nv) { nv.vec[5].data = &nv.vars[5]; }},
        {"an entry with its own flags",
         [](NodeVector& nv) {
             nv.vec[3].flags = 1 | kQXAttrOwnFlags;
             nv.vec[3].propFlags = 0; // admitted on a plain VI only
         }},
        {"a plain entry again", [](NodeVector& nv) { nv.vec[3].flags = 1; }},
        {"a property path",
         [](NodeVector& nv) {
             nv.vec[8].flags = 1 | kQXAttrPath;
             nv.vec[8].id = int32(uintptr_t(kRefnumPath));
         }},
        {"the ten gets again", [](NodeVector& nv) { nv.Set(kTenGets); }},
    };
    struct Kind {
        const char* what;
        int16 type;
        uInt32 flags2;
        bool locked;
    };
    const Kind kinds[] = {{"plain VI", kVITypeVI, 0, false},
                          {"custom control", kVITypeCustomControl, 0, false},
                          {"excluded VI", kVITypeVI, kVIFlag2Excluded, false},
                          {"locked VI", kVITypeVI, 0, true},
                          {"plain VI again", kVITypeVI, 0, false}};
    NodeVector nv;
    for (bool goOn : {false, true}) {
        for (const Change& c : changes) {
            c.apply(nv);
            ExpectNodeAnswersAsTheVector(refnum, nv, goOn, std::string(c.what) + (goOn ? " ignoring errors" : ""));
        }
        // The VI changes under a vector its node ran before.
        for (const Kind& k : kinds) {
            vi->viType = k.type;
            vi->viFlags2 = (vi->viFlags2 & ~kVIFlag2Excluded) | k.flags2;
            vi->viFlags = k.locked ? (vi->viFlags | kVIFlagALock) : (vi->viFlags & ~kVIFlagALock);
            ExpectNodeAnswersAsTheVector(refnum, nv, goOn, std::string(k.what) + (goOn ? " ignoring errors" : ""));
        }
        EXPECT_EQ(VICurrentRef(vi), 0);
        EXPECT_EQ(QXFlagsBReported(vi) & kQXFlagBBusy, 0u);
    }
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// Booleans of the window flags and styles that its node's vector keeps:
// one bit set, one bit clear, and several bits all set (512 and 507 are on
// only with both of their bits), on words with none, some and all of them.
TEST_F(VIMemberTest, ANodesBitGetsAnswerAsTheVectorOnEveryWord) {
    VIRec* vi = MakeFixtureVI("bits.vi");
    int32 refnum = 0;
    OpenRef("bits.vi", 0, &refnum);
    NodeVector nv;
    nv.Set({{1, 512}, {1, 507}, {1, 509}, {1, 508}, {1, 520}, {1, 583}, {1, 515}, {1, 504}});
    struct Words {
        const char* what;
        uInt16 window;
        uInt16 style;
        bool on512, on507, on508;
    };
    const Words words[] = {{"none", 0, 0, false, false, true},
                           {"one of each pair", 0x1, 0x10, false, false, true},
                           {"the other of each pair", 0x2 | 0x80, 0x20, false, false, false},
                           {"both of each pair", 0x3, 0x30, true, true, true},
                           {"all", 0xFFFF, 0xFFFF, true, true, false}};
    for (const Words& w : words) {
        vi->windowFlags = w.window;
        vi->styleWord = w.style;
        ExpectNodeAnswersAsTheVector(refnum, nv, false, w.what);
        EXPECT_EQ(nv.vars[0] & 0xFF, w.on512 ? 1 : 0) << w.what;
        EXPECT_EQ(nv.vars[1] & 0xFF, w.on507 ? 1 : 0) << w.what;
        EXPECT_EQ(nv.vars[3] & 0xFF, w.on508 ? 1 : 0) << w.what;
    }
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// A node's vector of Booleans of every flag group (the window word, the
// toolbar bits, the execution flags, flag words A and B, the style word)
// answers as the vector does on every pattern of the words, whatever the
// words beside the 16-bit ones hold.
TEST_F(VIMemberTest, ANodesBooleansOfEveryFlagGroupAnswerAsTheVectorOnEveryPattern) {
    VIRec* vi = MakeFixtureVI("groups.vi");
    int32 refnum = 0;
    OpenRef("groups.vi", 0, &refnum);
    NodeVector nv;
    nv.Set({{1, 508},
            {1, 515},
            {1, 517},
            {1, 550},
            {1, 518},
            {1, 522},
            {1, 524},
            {1, 577},
            {1, 611},
            {1, 612},
            {1, 520},
            {1, 554}});
    const uInt16 savedWindow = vi->windowFlags, savedKind = vi->kindFlags, savedStyle = vi->styleWord;
    const uInt32 savedExec = vi->execFlags, savedA = vi->viFlags, savedB = vi->viFlags2;
    const int16 savedContent = vi->contentBits;
    int32 on = 0, off = 0;
    for (uInt32 pattern : {0u, ~0u, 0x55555555u, 0xAAAAAAAAu, 0x0F0F0F0Fu, 0xF0F0F0F0u, 0x00FF00FFu, 0xFF00FF00u}) {
        for (bool turned : {false, true}) {
            const uInt32 p = turned ? ~pattern : pattern;
            vi->windowFlags = uInt16(p);
            vi->contentBits = int16(uInt16(~p >> 16));
            vi->kindFlags = uInt16(p >> 3);
            vi->styleWord = uInt16(~p >> 5);
            vi->execFlags = p ^ 0x0000FFFFu;
            vi->viFlags = (p >> 1) & ~kVIFlagALock;
            vi->viFlags2 = (p >> 2) & ~(kVIFlag2Excluded | kQXFlagBBusy);
            const std::string where = "pattern " + std::to_string(p);
            ExpectNodeAnswersAsTheVector(refnum, nv, false, where);
            for (int32 i = 0; i + 1 < nv.count; ++i)
                ++((nv.vars[i] & 0xFF) ? on : off);
            EXPECT_EQ(nv.vars[nv.count - 1], refnum) << where;
        }
    }
    EXPECT_GT(on, 16 * 2); // the patterns turn the Booleans on and off
    EXPECT_GT(off, 16 * 2);
    vi->windowFlags = savedWindow;
    vi->contentBits = savedContent;
    vi->kindFlags = savedKind;
    vi->styleWord = savedStyle;
    vi->execFlags = savedExec;
    vi->viFlags = savedA;
    vi->viFlags2 = savedB;
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// The execution state and priority a node's planned vector answers are the
// vector's on every state number of the VI's word (bad, idle, running, and
// the numbers that ask for the reference's run mark) and on every priority.
TEST_F(VIMemberTest, ANodesStateAndPriorityAnswerAsTheVectorOnEveryNumber) {
    VIRec* vi = MakeFixtureVI("states.vi");
    int32 refnum = 0;
    OpenRef("states.vi", 0, &refnum);
    NodeVector nv;
    nv.Set({{1, 557}, {1, 526}, {1, 554}, {1, 508}});
    const uInt32 savedState = vi->eState;
    const uInt16 savedPriority = vi->priority;
    const uInt32 savedFlags = vi->viFlags;
    int32 seen[4] = {};
    for (uInt32 state = 0; state <= 0xF; ++state) {
        vi->eState = (savedState & ~0xFu) | state;
        vi->priority = uInt16(state % 7);
        vi->viFlags = state == 0xF ? savedFlags | kVIFlagSubroutinePriority : savedFlags;
        const std::string where = "state " + std::to_string(state);
        ExpectNodeAnswersAsTheVector(refnum, nv, false, where);
        ASSERT_GE(nv.vars[0], 0) << where;
        ASSERT_LE(nv.vars[0], 3) << where;
        ++seen[nv.vars[0]];
    }
    // Every answer came up: 0, 1 and 2 from their own states, 3 from the others.
    for (int32 n : seen)
        EXPECT_GT(n, 0);
    vi->eState = savedState;
    vi->priority = savedPriority;
    vi->viFlags = savedFlags;
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// The member table in use answers a vector its node ran before, each run:
// a test's table, the engine's table again, a copy of the engine's table
// whose place is then taken by another table, the VI members taken out and
// put back.
TEST_F(VIMemberTest, ANodesVectorGoesThroughTheMemberTableInUseAtEachRun) {
    VIRec* vi = MakeFixtureVI("tables.vi");
    vi->priority = 3;
    int32 refnum = 0;
    OpenRef("tables.vi", 0, &refnum);
    NodeVector nv;
    nv.Set(kTenGets);
    ExpectNodeAnswersAsTheVector(refnum, nv, false, "the engine's table");
    VIServerMemberSeams eights = gVIServerMemberSeams.Now();
    eights.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* failIndex, PStr, int32,
                             AsyncRef**) -> MgErr {
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 8;
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    auto expectEights = [&](const char* where) {
        std::fill(std::begin(nv.vars), std::end(nv.vars), kUnset);
        EXPECT_EQ(RunPropertyNode(refnum, nv.vec, nv.count, false), kMgErrNone) << where;
        for (int32 i = 0; i < nv.count; ++i)
            EXPECT_EQ(nv.vars[i], 8) << where << " entry " << i;
    };
    qxtest::UseTestMembers(eights);
    expectEights("a test's table");
    qxtest::RestoreMembers();
    ExpectNodeAnswersAsTheVector(refnum, nv, false, "the engine's table again");
    // A copy of the engine's table in a test slot routes here too; the same
    // slot then holds a table that does not.
    const VIServerMemberSeams engine = gVIServerMemberSeams.Now();
    qxtest::UseTestMembers(engine);
    ExpectNodeAnswersAsTheVector(refnum, nv, false, "a copy of the engine's table");
    qxtest::UseTestMembers(engine);
    qxtest::UseTestMembers(eights); // in the first copy's place
    expectEights("a test's table where the copy was");
    qxtest::RestoreMembers();
    // Without the VI members the vector answers as a VI Server without them.
    ASSERT_EQ(VIMembersInstall(false), kMgErrNone);
    ExpectNodeAnswersAsTheVector(refnum, nv, true, "the VI members taken out");
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    ExpectNodeAnswersAsTheVector(refnum, nv, true, "the VI members put back");
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// A vector its node ran before answers the reference it runs on: another
// reference's VI and refnum, nothing for a released reference, and after a
// restart of the VI Server the new reference given the refnum of one left
// open over the restart.
TEST_F(VIMemberTest, ANodesVectorAnswersTheReferenceItRunsOn) {
    VIRec* a = HoldFixtureVI(MakeFixtureVI("nodea.vi"));
    VIRec* b = HoldFixtureVI(MakeFixtureVI("nodeb.vi", kVITypeVI, kVIFlagALock));
    HoldFixtureVI(MakeFixtureVI("nodec.vi", kVITypeCustomControl));
    a->priority = 1;
    a->windowFlags |= 0x40;
    b->priority = 4;
    b->execFlags |= 0x200;
    int32 ra = 0, rb = 0;
    OpenRef("nodeb.vi", 0, &rb); // the jar's first: a restarted jar gives its refnum again
    OpenRef("nodea.vi", 0, &ra);
    NodeVector nv;
    nv.Set(kTenGets);
    for (int round = 0; round < 2; ++round) {
        ExpectNodeAnswersAsTheVector(ra, nv, false, "reference a");
        EXPECT_EQ(nv.vars[4], ra);
        ExpectNodeAnswersAsTheVector(rb, nv, false, "reference b (a locked VI)");
    }
    EXPECT_EQ(ReleaseVIRef(ra), kMgErrNone);
    std::fill(std::begin(nv.vars), std::end(nv.vars), kUnset);
    int32 fail = -1;
    EXPECT_EQ(RunPropertyNode(ra, nv.vec, nv.count, false, &fail), kVIRefErrBadVIRef);
    EXPECT_EQ(fail, 0);
    for (int32 i = 0; i < nv.count; ++i)
        EXPECT_EQ(nv.vars[i], kUnset) << "entry " << i;
    ExpectNodeAnswersAsTheVector(rb, nv, false, "reference b after a's release");
    // b's reference is left open over a restart; the new start gives its
    // refnum to a reference of the custom control.
    ASSERT_EQ(VIMembersInstall(false), kMgErrNone);
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    int32 again = 0;
    for (int i = 0; i < 2 * 4096 && again != rb; ++i) {
        if (again) {
            ASSERT_EQ(ReleaseVIRef(again), kMgErrNone);
        }
        ASSERT_EQ(Open("nodec.vi", kVIRefOptLocal, &again), kMgErrNone);
    }
    ASSERT_EQ(again, rb);
    ExpectNodeAnswersAsTheVector(again, nv, false, "the refnum given again");
    ExpectNodeAnswersAsTheVector(again, nv, true, "the refnum given again, ignoring errors");
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone);
    RunPosted();
}
