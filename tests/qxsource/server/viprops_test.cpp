// Tests of VI properties through ThisApp: every bit property set and read
// back against the VI's flag words, the codes of the id lists, exclusive
// window styles, the attribute vector (admission at the first entry, option
// 0x1000 and the 1-based failing index, defaults of failed gets, the
// re-entry report, restored flags), the connector-pane record, its CRC-32,
// the connector-pane partner check, the checked path properties, the data
// size with the handles the data holds, the link information and the
// closing of the panel. Threads: viprops_threads_test.cpp; plain gets and
// a node's vector run again: viprops_plain_test.cpp.
#include <gtest/gtest.h>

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
#include "tests/qxsource/server/viprops_test_util.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/test_path.h"
#include "tools/vifixture/linkinfo.h"
#include "tools/vifixture/td.h"

using namespace vipropstest;

namespace {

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
