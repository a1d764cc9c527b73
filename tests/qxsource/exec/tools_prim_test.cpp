// Diagram-primitive support on fixture VIs: the call chain of a three-level
// hierarchy (and through a custom probe), error clusters with sources and
// call chains, node names read from a real resource file (including names
// too long for a short string), errors posted to the user, the VI flag
// groups, special paths and custom-control typedef names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "qxapi/compattable.h"
#include "qxapi/events.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/base/errcluster.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linkername.h"
#include "tests/qxsource/exec/tools_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"

namespace rf = resfixture;
using namespace qxtest;

namespace {

// A packed error cluster with its source handle.
struct Cluster {
    // Zeroed, so a cluster that was never filled has a null source and its destructor frees
    // nothing.
    uInt8 bytes[kErrClusterSize] = {};
    ~Cluster() {
        if (LStrHandle h = Source()) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    LStrHandle Source() const {
        LStrHandle h = nullptr;
        // Copied out byte by byte, since the packed layout need not place the field on a 4-byte
        // boundary.
        std::memcpy(&h, bytes + kErrClusterSource, 4);
        return h;
    }
    std::string Text() const {
        LStrHandle h = Source();
        return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "<none>";
    }
    uInt8 Status() const { return bytes[kErrClusterStatus]; }
    MgErr Code() const {
        MgErr c;
        std::memcpy(&c, bytes + kErrClusterCode, 4);
        return c;
    }
};

// The length goes into one byte, so the text may have at most 255 characters; the longest here has
// 200.
rf::Bytes PStrBytes(const std::string& s) {
    rf::Bytes b{uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

class PrimTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
    }
    void TearDown() override {
        if (mFile) RCloseFile(mFile);
        mFile = 0;
        // The setting is global, so the test that turns it on must not leave it on for the next
        // one.
        AppSettingSetInt(kSetProbes398, 0);
        ToolsTest::TearDown();
    }
    // A → B → C: C called by B called by A (A top level).
    void MakeHierarchy() {
        mA = MakeProbedVI("A");
        mB = MakeProbedVI("B");
        mC = MakeVI("C", VIOpts{});
        ASSERT_TRUE(mA && mB && mC);
        // The execution system links a running callee to its caller's
        // header, the linker to its handle: the walk understands both.
        mB->ds->callerDS = uInt32(uintptr_t(mA->ds));
        mC->ds->callerDS = uInt32(uintptr_t(mB->dsh));
    }
    std::vector<std::string> Chain(TestVI* t, MgErr* err = nullptr) {
        ExecContext* ctx = CurExecContext();
        EXPECT_NE(ctx, nullptr);
        std::vector<std::string> out;
        if (!ctx) return out;
        // GetCallChain accepts only the data space of the current queue element. The element of t
        // is therefore put in place just for the call, and the saved one goes back before the
        // result is looked at.
        QE* saved = ctx->current;
        ctx->current = t->e1();
        UHandle names = nullptr;
        int32 count = -1, bytes = 0;
        const MgErr e = GetCallChain(t->ds, &names, &count, &bytes);
        ctx->current = saved;
        if (err) *err = e;
        int32 total = 0;
        for (int32 i = 0; i < count; ++i) {
            LStrHandle h = nullptr;
            // The block starts with 4 bytes that are not a name, followed by one 4-byte handle per
            // entry: entry 2 is at 4 + 8 = 12. The caller owns each name handle as well as the
            // block.
            std::memcpy(&h, *names + 4 + 4 * i, 4);
            out.push_back(LText(h));
            total += int32(out.back().size());
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
        }
        // The byte count is the sum of the text lengths without their count words: for C, B, A it
        // is 3.
        EXPECT_EQ(bytes, total);
        if (names) DSDisposeHandle(names);
        return out;
    }
    // Node names: node 12 "Add"/"add_node", 13 equal names, 14 data name
    // only, 15 two names of 200 characters, 16 user name only.
    void OpenNames() {
        // Two names of 200 characters cannot fit together into a short string, which holds 255.
        const std::string longUser(200, 'u'), longData(200, 'd');
        rf::Contents c;
        // The STR# list of a node holds its user names, indexed from 1, and its QXDN resource the
        // one data name; both carry the node's number as their id.
        c.resources = {
            {FourCC("STR#"), 12, std::nullopt, 0, rf::EncodeStrList({"Add", "Second"}), 0},
            {FourCC("QXDN"), 12, std::nullopt, 0, PStrBytes("add_node"), 0},
            {FourCC("STR#"), 13, std::nullopt, 0, rf::EncodeStrList({"Same"}), 0},
            {FourCC("QXDN"), 13, std::nullopt, 0, PStrBytes("Same"), 0},
            {FourCC("QXDN"), 14, std::nullopt, 0, PStrBytes("only_data"), 0},
            {FourCC("STR#"), 15, std::nullopt, 0, rf::EncodeStrList({longUser}), 0},
            {FourCC("QXDN"), 15, std::nullopt, 0, PStrBytes(longData), 0},
            {FourCC("STR#"), 16, std::nullopt, 0, rf::EncodeStrList({"OnlyUser"}), 0},
        };
        ASSERT_TRUE(rf::SaveFile(mRoot->Host("C/names.rsc"), rf::Write(c).bytes));
        TestPath path("C:\\names.rsc");
        ASSERT_EQ(ROpenFile(path, 1, &mFile, nullptr, nullptr), kMgErrNone);
        // The error-cluster functions take no file argument and read the node names from the file
        // set here, while Name passes the file itself.
        SetDiagramNameFile(mFile);
    }
    std::string Name(int32 node, int32 index, int32 mode) {
        uChar out[256];
        // With this fill a call that writes nothing cannot pass for an empty name: the length byte
        // would read 0xEE, which is 238.
        std::memset(out, 0xEE, sizeof out);
        GetDiagramNameString(mFile, node, index, out, mode);
        return PStrText(out);
    }

    TestVI* mA = nullptr;
    TestVI* mB = nullptr;
    TestVI* mC = nullptr;
    MCCookie mFile = 0;
};

// ---- Call chain ----

TEST_F(PrimTest, GetCallChainOfThreeLevelsStartsWithTheCurrentVI) {
    MakeHierarchy();
    EXPECT_EQ(Chain(mC), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(Chain(mA), (std::vector<std::string>{"A"})); // a top-level VI has one entry
}

TEST_F(PrimTest, GetCallChainRefusesADataSpaceThatIsNotTheCurrentElements) {
    MakeHierarchy();
    UHandle names = nullptr;
    // Starts at 5 to show that the refusal itself sets the count to 0.
    int32 count = 5;
    ExecContext* ctx = CurExecContext();
    ASSERT_NE(ctx, nullptr);
    QE* saved = ctx->current;
    ctx->current = mA->e1();
    EXPECT_EQ(GetCallChain(mC->ds, &names, &count, nullptr), kMgErrArg);
    ctx->current = saved;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, nullptr);
}

TEST_F(PrimTest, CallChainOffAnExecutionThreadAnswers1) {
    UHandle names = nullptr;
    // A plain thread has no current queue element to start the walk from, so the call must fail
    // without allocating a block.
    std::thread t([&] { EXPECT_EQ(CallChain(&names), kMgErrArg); });
    t.join();
    EXPECT_EQ(names, nullptr);
}

TEST_F(PrimTest, GetCallChainWalkOfALoopingCallerLinkIsBounded) {
    MakeHierarchy();
    mA->ds->callerDS = uInt32(uintptr_t(mC->dsh)); // C → B → A → C → ...
    const auto chain = Chain(mC);
    // The walk repeats C, B, A until it reaches the depth limit; without the limit it would never
    // end.
    EXPECT_EQ(int32(chain.size()), kCallChainMaxDepth);
}

TEST_F(PrimTest, GetCallChainOfACustomProbeContinuesInTheProbedDataSpace) {
    MakeHierarchy();
    // C becomes a probe on signal 3 of B. The walk adds an entry for the probe after C, goes on in
    // the probed data space of B, and from there follows the normal caller link to A.
    ASSERT_EQ(HookCustomProbe(mC->vi, mB->dsh, 3, 0), kMgErrNone);
    EXPECT_EQ(Chain(mC), (std::vector<std::string>{"C", "*** PROBE of signal #3", "B", "A"}));
}

// ---- Error clusters ----

struct ClusterCase {
    Bool32 status;
    MgErr code;
    int32 kind;
    const char* source; // C text; converted to the kind's form
    uInt8 wantStatus;
    const char* wantSource;
};

class ClusterKinds : public PrimTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ClusterKinds, SetErrorClusterStoresStatusCodeAndSource) {
    const ClusterCase& c = GetParam();
    Cluster cl;
    LStrHandle l = nullptr;
    uChar p[256];
    // C text is passed as it is, also for the unknown kind 0x99; the other two kinds replace the
    // pointer below.
    const void* src = c.source;
    if (c.kind == kErrSrcLStr) {
        LStrFromPtr(&l, int32(std::strlen(c.source)), c.source);
        src = l;
    } else if (c.kind == kErrSrcPStr) {
        CToPStr(c.source, p);
        src = p;
    }
    EXPECT_EQ(SetErrorCluster(cl.bytes, c.status, c.code, c.kind, src, nullptr), kMgErrNone);
    EXPECT_EQ(cl.Status(), c.wantStatus);
    EXPECT_EQ(cl.Code(), c.code);
    EXPECT_EQ(cl.Text(), c.wantSource);
    // The cluster disposes of its own source at the end of the scope, so SetErrorCluster must have
    // copied the text: had it kept l, the handle would be freed twice.
    if (l) DSDisposeHandle(reinterpret_cast<UHandle>(l));
}

// Status 5 is stored as 1, and code 7 is kept although its status is 0. 0x99 is none of the three
// source kinds, so status and code are stored and the source stays null.
INSTANTIATE_TEST_SUITE_P(Kinds, ClusterKinds,
                         ::testing::Values(ClusterCase{5, 42, kErrSrcCStr, "from C", 1, "from C"},
                                           ClusterCase{0, 7, kErrSrcLStr, "from long", 0, "from long"},
                                           ClusterCase{1, -3, kErrSrcPStr, "from short", 1, "from short"},
                                           ClusterCase{1, 9, 0x99, "ignored", 1, "<none>"}));

TEST_F(PrimTest, SetErrorClusterOnNullClusterAnswers0) {
    EXPECT_EQ(SetErrorCluster(nullptr, 1, 5, kErrSrcCStr, "x", nullptr), kMgErrNone);
}

TEST_F(PrimTest, SetErrorClusterAppendsTheCallChainThroughTheFormat) {
    MakeHierarchy();
    Cluster cl;
    // Here the walk starts from the data-space handle that is passed in, so the current queue
    // element need not be switched as it is in Chain.
    EXPECT_EQ(SetErrorCluster(cl.bytes, 1, 7, kErrSrcCStr, "src", mC->dsh), kMgErrNone);
    EXPECT_EQ(cl.Text(), "src:  C->B->A");
    // A second fill reuses and grows the cluster's handle.
    EXPECT_EQ(SetErrorCluster(cl.bytes, 1, 8, kErrSrcCStr, "a much longer source text", nullptr), kMgErrNone);
    EXPECT_EQ(cl.Text(), "a much longer source text");
}

// The source format is item 1 of string list 14000 of the application
// resource file, read at start-up; a format that would read more than the
// two strings it is given is refused.
TEST_F(PrimTest, SetErrorClusterTakesTheSourceFormatFromTheApplicationResources) {
    MakeHierarchy();
    struct Case {
        const char* format; // null: no such string in the file
        const char* want;
        bool refused;
    };
    // A refused format gives the same text as a missing one, so only the report tells the two
    // apart. %% takes no string and does not count. A lone %P is accepted and simply drops the
    // call chain. %d%P has just two conversions but is refused, because %d does not read a string.
    const Case cases[] = {
        {nullptr, "src:  C->B->A", false},
        {"%P (called by %P)", "src (called by C->B->A)", false},
        {"100%% %P / %P", "100% src / C->B->A", false},
        {"%P", "src", false},
        {"%P %s %P", "src:  C->B->A", true},
        {"%P %P %P", "src:  C->B->A", true},
        {"%d%P", "src:  C->B->A", true},
    };
    for (const Case& c : cases) {
        rf::Contents res;
        // List 11 is in each file, so the row without a format still opens a valid resource file
        // that lacks only the wanted list.
        res.resources = {{FourCC("STR#"), 11, std::nullopt, 0, rf::EncodeStrList({"other"}), 0}};
        if (c.format)
            res.resources.push_back(
                {FourCC("STR#"), kErrSourceFormatList, std::nullopt, 0, rf::EncodeStrList({c.format, "second"}), 0});
        const rf::Bytes bytes = rf::Write(res).bytes;
        WriteFile(mRoot->Host("C/kq-rt/system/qxapp.rsc"), std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(OpenAppResFiles(), kMgErrNone) << c.want;
        // Covers both the start-up step and the fill, so a refused format may be reported once by
        // the two together, not once by each.
        ReportCapture reports;
        // This runs on top of the call in SetUp and once per row, so it must replace the format
        // kept from the row before. The row after the lone %P, for example, has to give the full
        // default text again and not just src.
        PrimSupportInit(); // the start-up step
        // The files are closed before the cluster is filled, so the fill has to work from the
        // format that PrimSupportInit kept.
        CloseAppResFiles();
        Cluster cl;
        EXPECT_EQ(SetErrorCluster(cl.bytes, 1, 7, kErrSrcCStr, "src", mC->dsh), kMgErrNone);
        EXPECT_EQ(cl.Text(), c.want) << (c.format ? c.format : "(none)");
        int refusals = 0;
        for (const CapturedReport& r : reports.Reports())
            refusals += r.message.find("refused") != std::string::npos;
        EXPECT_EQ(refusals, c.refused ? 1 : 0) << (c.format ? c.format : "(none)");
    }
}

TEST_F(PrimTest, SetErrorClusterFamilyNamesTheNode) {
    OpenNames();
    Cluster a, b, c, d, e;
    EXPECT_EQ(SetErrorClusterForNode(a.bytes, 1, 1, 12, nullptr), kMgErrNone);
    EXPECT_EQ(a.Text(), "Add");
    EXPECT_EQ(SetErrorClusterWithNodeName(b.bytes, 1, 1, 12, 2, nullptr), kMgErrNone);
    EXPECT_EQ(b.Text(), "Add (arg 2)");
    LStrHandle old = nullptr;
    LStrFromPtr(&old, 3, "old");
    EXPECT_EQ(SetErrorClusterWithSource(c.bytes, 1, 1, 12, 2, old, nullptr, 0, "extra"), kMgErrNone);
    EXPECT_EQ(c.Text(), "old Add extra (arg 2)");
    // The eighth argument picks the order: 0 puts the old source before the node's name, 1 puts it
    // after. Argument number 0 adds no "(arg n)" suffix.
    EXPECT_EQ(SetErrorClusterWithSource(d.bytes, 1, 1, 12, 0, old, nullptr, 1, nullptr), kMgErrNone);
    EXPECT_EQ(d.Text(), "Add old");
    // Without a source it names the node only.
    EXPECT_EQ(SetErrorClusterWithSource(e.bytes, 1, 1, 12, 1, nullptr, nullptr, 0, "x"), kMgErrNone);
    EXPECT_EQ(e.Text(), "Add (arg 1)");
    DSDisposeHandle(reinterpret_cast<UHandle>(old));
}

TEST_F(PrimTest, SetErrorClusterWithSourceCutsALongNameAndSuffixesAt255) {
    OpenNames();
    Cluster cl;
    LStrHandle old = nullptr;
    LStrFromPtr(&old, 3, "old");
    const std::string extra(100, 'x');
    EXPECT_EQ(SetErrorClusterWithSource(cl.bytes, 1, 1, 15, 3, old, nullptr, 0, extra.c_str()), kMgErrNone);
    // Only the part for the node is cut. It would have 200 + 1 + 100 + 8 = 309 characters; the
    // first 255 are the 200 u, the space and 54 x, so the argument number is lost. The old source
    // in front is not counted, and the whole text has 259 characters.
    const std::string full = std::string(200, 'u') + " " + extra + " (arg 3)";
    EXPECT_EQ(cl.Text(), "old " + full.substr(0, 255));
    DSDisposeHandle(reinterpret_cast<UHandle>(old));
}

// ---- Node names ----

struct NameCase {
    int32 node, index, mode;
    const char* want;
};

TEST_F(PrimTest, GetDiagramNameStringModes) {
    OpenNames();
    const NameCase cases[] = {
        {12, 1, 0, "add_node"}, {12, 1, 1, "Add"},       {12, 2, 1, "Second"}, {12, 1, 2, "Add\r\n[add_node]"},
        {13, 1, 2, "Same"},     {14, 1, 0, "only_data"}, {14, 1, 2, "???"},    {16, 1, 2, "OnlyUser"},
        {16, 1, 0, "OnlyUser"}, {99, 1, 2, "???"},       {99, 1, 1, ""},       {12, 1, 7, ""},
    };
    for (const NameCase& c : cases) {
        std::string got = Name(c.node, c.index, c.mode);
        // The printf engine writes the line end of the format as CR LF or LF;
        // both are the one line end.
        if (std::string(c.want).find('\n') != std::string::npos && got.find("\r\n") == std::string::npos) {
            const size_t at = got.find('\n');
            if (at != std::string::npos) got.insert(at, "\r");
        }
        EXPECT_EQ(got, c.want) << c.node << "/" << c.index << "/" << c.mode;
    }
}

TEST_F(PrimTest, GetDiagramNameStringCutsTwoLongNamesAt255) {
    OpenNames();
    const std::string got = Name(15, 1, 2);
    ASSERT_EQ(got.size(), 255u);
    EXPECT_EQ(got.substr(0, 200), std::string(200, 'u'));
    // The user name, the line end and the bracketed data name come to more than 400 characters, so
    // the cut falls inside the second name. Only the bracket is looked for, because the line end
    // before it may be one or two characters long.
    EXPECT_NE(got.find('['), std::string::npos);
}

// ---- Errors to the user ----

TEST_F(PrimTest, PostErrorToUserOnlyWhenTheSettingAndTheVIFlagsAllowIt) {
    OpenNames();
    TestVI* t = MakeVI("Err", VIOpts{});
    ASSERT_NE(t, nullptr);
    Cluster cl;
    // The answer 1 means not reported, 0 means posted. Each refusal below lacks one condition
    // while the others hold, so it shows that this one condition is enough to stop the report.
    t->vi->viFlags2 |= kVIFlag2Token350;
    EXPECT_EQ(PostErrorToUser(t->ds, 7, cl.bytes, 12), 1); // setting 398 off
    AppSettingSetInt(kSetProbes398, 1);
    t->vi->viFlags2 &= ~kVIFlag2Token350;
    EXPECT_EQ(PostErrorToUser(t->ds, 7, cl.bytes, 12), 1); // the VI does not ask for it
    t->vi->viFlags2 |= kVIFlag2Token350;
    t->vi->viFlags |= kVIFlagSubroutinePriority;
    EXPECT_EQ(PostErrorToUser(t->ds, 7, cl.bytes, 12), 1); // subroutines never report
    t->vi->viFlags &= ~kVIFlagSubroutinePriority;
    // Inside a proxy caller the error is not reported.
    TestVI* px = MakeVI("Proxy", VIOpts{});
    ASSERT_NE(px, nullptr);
    px->vi->viType = kVITypeProxyCaller;
    t->ds->callerDS = uInt32(uintptr_t(px->dsh));
    EXPECT_EQ(PostErrorToUser(t->ds, 7, cl.bytes, 12), 1);
    // Makes t a top-level VI again, so that nothing is left to stop the report that follows.
    t->ds->callerDS = 0;
    // Posted to the main thread: sub-kind 42 with the code, the data space,
    // the cluster and the node's user name as a short string.
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    EXPECT_EQ(PostErrorToUser(t->ds, 7, cl.bytes, 12), 0);
    alignas(4) WEventRec ev{};
    ASSERT_TRUE(WEventQueueGet(&ev));
    EXPECT_EQ(ev.kind, kAppEvInternal);
    EXPECT_EQ(ev.data[0], kAppSubKindPostError);
    EXPECT_EQ(ev.data[1], 7);
    // The event carries the addresses of the data space and of the cluster, not copies, so both
    // must live until it is handled. The name is a block of its own, which the receiver has to
    // dispose.
    EXPECT_EQ(ev.data[2], int32(uintptr_t(t->ds)));
    EXPECT_EQ(ev.data[3], int32(uintptr_t(cl.bytes)));
    auto* name = reinterpret_cast<uChar*>(uintptr_t(uInt32(ev.data[4])));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(PStrText(name), "Add");
    DSDisposePtr(name); // what the main thread's handler does after reporting
    WEventQueueInit(0);
}

// ---- VI flag groups ----

struct FlagCase {
    int32 group;
    uInt32 before, value, want;
};

TEST_F(PrimTest, SetVIFlagGroupTable) {
    TestVI* t = MakeVI("Flags", VIOpts{});
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    // In group 2 the bits 0x8000 and 0x20, together 0x8020, are taken from the old word and not
    // from the value. With both clear before, 0xFFFFFFFF is stored as 0xFFFF7FDF. In group 0 the
    // value 0x14 asks for 0x4 but lacks 0x8, so only 0x10 remains.
    const FlagCase cases[] = {
        {0, 0, 0x18, 0x1C},          // 0x4 follows 0x10 and 0x8 together
        {0, 0x1C, 0x14, 0x10},       // ... and is cleared without 0x8
        {1, 0, 0x1234, 0x1234},      // the second flag word
        {2, 0x8020, 0x0001, 0x8021}, // 0x8000 and 0x20 keep their values
        {2, 0x0000, 0xFFFFFFFF, 0xFFFF7FDF},
        {3, 0, kVIFlagPanel8000 | kVIFlagPanel40, kVIFlagPanel8000 | kVIFlagPanel40},
        {4, 0, kVIFlag2Panel, kVIFlag2Panel},
        {5, 0, 0x77, 0x77},
    };
    for (const FlagCase& c : cases) {
        // Set only for the groups whose word has 32 bits. Groups 0, 1 and 5 live in 16-bit fields,
        // which cannot be reached through this pointer, so they are written and read by name and
        // leave it null.
        uInt32* field = nullptr;
        uInt32 w = 0;
        switch (c.group) {
        case 0:
            vi->windowFlags = uInt16(c.before);
            break;
        case 1:
            vi->kindFlags = uInt16(c.before);
            break;
        case 2:
            field = &vi->execFlags;
            break;
        case 3:
            field = &vi->viFlags;
            break;
        case 4:
            field = &vi->viFlags2;
            break;
        case 5:
            vi->styleWord = uInt16(c.before);
            break;
        }
        if (field) *field = c.before;
        SetVIFlagGroup(vi, c.group, c.value);
        switch (c.group) {
        case 0:
            w = vi->windowFlags;
            break;
        case 1:
            w = vi->kindFlags;
            break;
        case 5:
            w = vi->styleWord;
            break;
        default:
            w = *field;
            break;
        }
        EXPECT_EQ(w, c.want) << "group " << c.group;
    }
    // Groups 3 and 4 carry the panel bits into the main data space.
    EXPECT_EQ(t->ds->panelFlags & 7, 7);
    // Bits 0 and 1 of panelFlags follow 0x8000 and 0x40 of group 3, so both must go now. Bit 2
    // comes from group 4 and is left out of the mask.
    SetVIFlagGroup(vi, 3, 0);
    EXPECT_EQ(t->ds->panelFlags & 3, 0);
    const uInt32 a = vi->viFlags, b = vi->viFlags2, e = vi->execFlags;
    SetVIFlagGroup(vi, 9, 0xFFFFFFFF); // any other group changes nothing
    EXPECT_EQ(vi->viFlags, a);
    EXPECT_EQ(vi->viFlags2, b);
    EXPECT_EQ(vi->execFlags, e);
}

// The data space's two summary debug bytes, from each thing that sets
// them; bit value 2 of either byte is someone else's and stays.
TEST_F(PrimTest, UpdateDSDebugStateTable) {
    struct Case {
        const char* what;
        bool nodeTable;
        void (*set)(TestVI* t, DSDebugState* d);
        uInt8 debug;   // bit 0 of the debug byte
        uInt8 present; // bit 0 of the node-debug-present byte
    };
    // Each row switches on a single cause. The pause request appears twice because it counts only
    // when the VI has a node table; without one the same request leaves the debug bit at 0.
    const Case cases[] = {
        {"nothing", false, [](TestVI*, DSDebugState*) {}, 0, 0},
        {"second panel-active byte", false, [](TestVI* t, DSDebugState*) { DSB(t->ds)->panelActive2 = 1; }, 1, 0},
        {"own stop-at-entry request", false, [](TestVI*, DSDebugState* d) { d->stopRequest = 1; }, 1, 0},
        {"own show-panel request", false, [](TestVI*, DSDebugState* d) { d->showRequest = 1; }, 1, 0},
        {"further debug request", false, [](TestVI*, DSDebugState* d) { d->stepRequest = 1; }, 1, 0},
        {"panel object write request", false, [](TestVI* t, DSDebugState*) { DSC(t->ds)->fpObjs[1].updateByte = 1; }, 1,
         0},
        {"pause with a node table", true, [](TestVI*, DSDebugState* d) { d->pauseRequest = 1; }, 1, 0},
        {"pause without a node table", false, [](TestVI*, DSDebugState* d) { d->pauseRequest = 1; }, 0, 0},
        {"request flags", false, [](TestVI*, DSDebugState* d) { d->requestFlags = 2; }, 0, 1},
        {"pending step", false, [](TestVI*, DSDebugState* d) { d->stepPending = 1; }, 0, 1},
        {"node table mark", true, [](TestVI*, DSDebugState* d) { d->markByte = 4; }, 0, 1},
        {"global node debugging", false, [](TestVI*, DSDebugState*) { SetNodeDebugGlobal(true); }, 0, 1},
    };
    for (const Case& c : cases) {
        TestVI* t = c.nodeTable ? MakeProbedVI(c.what) : MakeVI(c.what, VIOpts{});
        ASSERT_NE(t, nullptr);
        DSDebugState* d = DSDebug(t->ds, true);
        ASSERT_NE(d, nullptr);
        // Bit 0 starts as the opposite of what is expected, so a row passes only if the update
        // really writes it. For an expected 1 the byte starts at 2 and must become 3; for an
        // expected 0 it starts at 3 and must become 2.
        DSB(t->ds)->debugBits = uInt8(c.debug ? 2 : 3); // stale summary bits
        d->nodeDebugPresent = uInt8(c.present ? 2 : 3);
        c.set(t, d);
        UpdateDSDebugState(t->ds);
        // The last row turns this on for the whole program, so it is taken back before anything
        // else is done.
        SetNodeDebugGlobal(false);
        EXPECT_EQ(DSB(t->ds)->debugBits, uInt8(2 | c.debug)) << c.what;
        EXPECT_EQ(d->nodeDebugPresent, uInt8(2 | c.present)) << c.what;
    }
}

// Group 3 re-evaluates the debug state when 0x8000 or 0x40 changes, and
// only then.
TEST_F(PrimTest, SetVIFlagGroup3ReevaluatesTheDebugState) {
    TestVI* t = MakeVI("Debugged", VIOpts{});
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    vi->viFlags = 0;
    // Written directly, so the summary bit knows nothing of it until the debug state is evaluated
    // again.
    DSB(t->ds)->panelActive2 = 1;
    SetVIFlagGroup(vi, 3, kVIFlagPanel8000);
    EXPECT_EQ(DSB(t->ds)->debugBits & 1, 1);
    EXPECT_EQ(t->ds->panelFlags & 3, 1);
    // The cause is gone, but the summary bit is still 1. It must stay so after the next call,
    // which changes only 0x1, and fall to 0 after the one that adds 0x40.
    DSB(t->ds)->panelActive2 = 0;
    SetVIFlagGroup(vi, 3, kVIFlagPanel8000 | 0x1); // neither bit changes
    EXPECT_EQ(DSB(t->ds)->debugBits & 1, 1);
    SetVIFlagGroup(vi, 3, kVIFlagPanel8000 | kVIFlagPanel40 | 0x1);
    EXPECT_EQ(DSB(t->ds)->debugBits & 1, 0);
    EXPECT_EQ(t->ds->panelFlags & 3, 3);
}

// ---- Paths, custom controls, exports ----

TEST_F(PrimTest, AbsolutizeSpecialPathLeavesOrdinaryPathsAlone) {
    Path relative = nullptr;
    // The letter n is no hex digit, so the escape ends after 04 and gives the length byte of a
    // four-character short string.
    uChar name[] = "\x04name";
    relative = FMakePath(nullptr, kPathRelative, name, nullptr);
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(AbsolutizeSpecialPath(relative), kMgErrNone);
    EXPECT_TRUE(FIsAPathOfType(relative, kPathRelative));
    TestPath abs("C:\\x");
    EXPECT_EQ(AbsolutizeSpecialPath(abs), kMgErrNone);
    EXPECT_TRUE(FIsAPathOfType(abs, kPathAbsolute));
    FDestroyPath(&relative);
}

namespace {
// A named type wrapper {size, 0xF1, flags, int32 word, name, inner} whose
// inner descriptor is innerSize bytes.
UHandle Wrapper(const std::string& name, int32 innerSize) {
    // The length byte and the characters are rounded up to an even size: "Old" takes 4 bytes,
    // "Knob.ctl" takes 9 and is padded to 10.
    const int32 nameBytes = (1 + int32(name.size()) + 1) & ~1;
    const int32 size = 8 + nameBytes + innerSize;
    // Cleared, so the padding byte and the part of the inner descriptor that is not written below
    // are zero.
    UHandle h = DSNewHClr(size);
    uInt8* p = *h;
    TDPutU16(p, uInt16(size));
    p[2] = NamedTypeWrapper;
    p[3] = 0x40;
    TDPutI32(p + 4, 0x11223344);
    p[8] = uInt8(name.size());
    std::memcpy(p + 9, name.data(), name.size());
    uInt8* inner = p + 8 + nameBytes;
    TDPutU16(inner, uInt16(innerSize));
    inner[2] = kTDI32;
    return h;
}
} // namespace

TEST_F(PrimTest, FixCustomControlTypedefNameTakesTheVIName) {
    TestVI* t = MakeVI("Knob.ctl", VIOpts{});
    ASSERT_NE(t, nullptr);
    t->vi->viType = kVITypeCustomControl;
    t->vi->connPane = Wrapper("Old", 4);
    ASSERT_EQ(FixCustomControlTypedefName(t->vi), kMgErrNone);
    // Read from the VI again after the call, because the descriptor grows and may now lie
    // elsewhere.
    const uInt8* p = *t->vi->connPane;
    const int32 size = TDGetU16(p);
    // 8 fixed bytes, 10 for the padded name and 4 for the inner descriptor make 22, up from 16
    // with the old name. The inner descriptor therefore starts at 18, where its type byte is
    // checked below.
    EXPECT_EQ(size, 8 + 10 + 4);
    EXPECT_EQ(size, DSGetHandleSize(t->vi->connPane));
    EXPECT_EQ(p[2], NamedTypeWrapper);
    EXPECT_EQ(p[3], 0x40);
    EXPECT_EQ(TDGetI32(p + 4), 0x11223344);
    EXPECT_EQ(PStrText(p + 8), "Knob.ctl");
    EXPECT_EQ(p[18 + 2], kTDI32);
    // The test put this handle into the record, so it frees it and clears the field, leaving no
    // dangling handle for the tear-down of the fixture.
    DSDisposeHandle(t->vi->connPane);
    t->vi->connPane = nullptr;
}

TEST_F(PrimTest, FixCustomControlTypedefNameRefusesADescriptorBeyond16Bits) {
    const std::string longName(200, 'n');
    TestVI* t = MakeVI(longName.c_str(), VIOpts{});
    ASSERT_NE(t, nullptr);
    t->vi->viType = kVITypeCustomControl;
    // With the name "A" the wrapper has 8 + 2 + 65500 = 65510 bytes, which still fits the 16-bit
    // size field. The VI name needs 202 bytes instead of 2, and 65710 is beyond 65535.
    UHandle h = Wrapper("A", 65500);
    t->vi->connPane = h;
    EXPECT_EQ(FixCustomControlTypedefName(t->vi), kMgErrMemFull);
    EXPECT_EQ(t->vi->connPane, h); // the old handle is kept
    EXPECT_EQ(PStrText(*h + 8), "A");
    DSDisposeHandle(h);
    t->vi->connPane = nullptr;
}

TEST_F(PrimTest, CompatibilityTableSlotHoldsCallChain) {
    EXPECT_EQ(QXRTTable[1585], reinterpret_cast<void*>(&CallChain));
}

TEST_F(PrimTest, ExportsThatDoNothingAnswerTheirFixedValues) {
    EXPECT_EQ(QXImageToGIF(), kMgErrNone);
    EXPECT_EQ(DoExplainChangesBox(), 1);
    EXPECT_EQ(CfgGetPathList(), kMgErrNotSupported);
}

} // namespace
