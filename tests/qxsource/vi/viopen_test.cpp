// Tests of opening VIs and the smaller services of the VI objects:
// OpenInstrument (running and closing through the execution services),
// posted closing and purging, unique names and renamed templates, the
// data-space walks over parallel data spaces of reentrant subVIs, node
// debug flags, front-panel heap use counts, the application-files trailer
// and the run-time globals hook.

#include <cstring>
#include <string>

#include "qxapi/events.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/viopenseams.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using namespace qxtest;
using P = qxtest::TestPath;

// The first byte holds the length and the text starts at p + 1, so the string is built from
// pointer and count, with no terminator needed.
std::string Name(ConstPStr p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

class VIOpenTest : public LoaderFixture {
protected:
    // Only puts the three files in place; nothing is loaded yet. Opening top.vi brings the other
    // two into memory, which is why the tests expect CountVIs() to be 3 after that one open.
    void PutHierarchy() {
        Put("top.vi", FixtureFile("top.vi"));
        Put("mid.vi", FixtureFile("mid.vi"));
        Put("leaf.vi", FixtureFile("leaf.vi"));
    }
    // The node tables and the open mode outlive a test case, so both are put back here before the
    // fixture goes down; otherwise the next case would start with this one's settings.
    void TearDown() override {
        VISetNodeTables(nullptr);
        VISetOpenMode(0);
        LoaderFixture::TearDown();
    }
};

// The seam lambdas capture nothing, so they leave what they saw in this record, which lives at
// namespace scope. Cases share it, so each one that uses it clears it first.
struct RunLog {
    VIRec* ran = nullptr;
    VIPostedProc cleanup = nullptr;
    // Starts at -1, so a seam that was not called can't pass for one called with mode 2.
    int32 mode = -1;
};
RunLog gRun;

TEST_F(VIOpenTest, OpenInstrumentLoadsRunsAndClosesWhenDone) {
    PutHierarchy();
    gRun = {};
    // The first seam notes the VI and reports success without running anything. The second keeps
    // the cleanup procedure instead of calling it, so the test decides when the run ends.
    static constexpr VIOpenExecSeams kExec{[](VIRec* vi, uInt32) -> MgErr {
                                               gRun.ran = vi;
                                               return kMgErrNone;
                                           },
                                           [](VIRec*, VIPostedProc proc, int32 mode) -> MgErr {
                                               gRun.cleanup = proc;
                                               gRun.mode = mode;
                                               return kMgErrNone;
                                           }};
    qxtest::SeamScope exec(gVIOpenExecSeams, &kExec);
    Path path = TextPath(Os("top.vi"));
    VIRec* vi = nullptr;
    ASSERT_EQ(OpenInstrument(&path, &vi, kOpenRun | kOpenCloseWhenDone | kOpenNoBusy), kMgErrNone);
    // The call takes the path over and nulls the caller's variable, so the test has nothing to
    // dispose of.
    EXPECT_EQ(path, nullptr);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(gRun.ran, vi);
    ASSERT_NE(gRun.cleanup, nullptr);
    EXPECT_EQ(gRun.mode, 2);
    // The run ends: the cleanup posts the disposal, which purges the rest.
    gRun.cleanup(vi);
    // Calling the cleanup has only queued the disposal: all three VIs are still loaded until the
    // posted procedures run.
    EXPECT_EQ(CountVIs(), 3);
    VIRunPostedProcs();
    EXPECT_EQ(CountVIs(), 0);
}

TEST_F(VIOpenTest, OpenInstrumentWithoutAVIFileAnswers7) {
    PutHierarchy();
    Put("notes.txt", {'h', 'i'});
    // Two ways to fail with the same error: a file that exists but holds just two bytes of text,
    // and a file that does not exist.
    for (const char* name : {"notes.txt", "none.vi"}) {
        Path path = TextPath(Os(name));
        // Starts as a non-null junk value, so the null check below proves that a failed open
        // clears the output.
        VIRec* vi = reinterpret_cast<VIRec*>(1);
        EXPECT_EQ(OpenInstrument(&path, &vi, 0), kMgErrNotFound) << name;
        EXPECT_EQ(vi, nullptr);
    }
    // A VI that is only opened does not run without being asked.
    gRun = {};
    static constexpr VIOpenExecSeams kExec{[](VIRec* vi, uInt32) -> MgErr {
                                               gRun.ran = vi;
                                               return kMgErrNone;
                                           },
                                           [](VIRec*, VIPostedProc, int32) -> MgErr { return kMgErrNotSupported; }};
    qxtest::SeamScope exec(gVIOpenExecSeams, &kExec);
    Path path = TextPath(Os("top.vi"));
    VIRec* vi = nullptr;
    // kOpenNeverRun wins over kOpenRun: the open succeeds, yet the run seam is not reached and
    // gRun.ran stays null.
    EXPECT_EQ(OpenInstrument(&path, &vi, kOpenRun | kOpenNeverRun), kMgErrNone);
    EXPECT_EQ(gRun.ran, nullptr);
}

TEST_F(VIOpenTest, PostedCloseAndPurgeRunFromTheEventLoop) {
    PutHierarchy();
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    SetPurgeability(top, false); // someone holds it
    PostCloseVI(top);
    EXPECT_EQ(CountVIs(), 3); // nothing happens before the loop runs
    // The result is the number of procedures run, here the one close. Since top is marked not
    // purgeable, it stays, and mid and leaf stay with it.
    EXPECT_EQ(VIRunPostedProcs(), 1);
    EXPECT_EQ(CountVIs(), 3); // the other holder keeps it
    SetPurgeability(top, true);
    PostPurgeUnusedVIs();
    EXPECT_EQ(VIRunPostedProcs(), 1);
    EXPECT_EQ(CountVIs(), 0);
}

// With the event queue up, as in the engine, posted work goes to the event
// loop: the loop's turns close the VI and purge its subVIs, and nothing
// waits in the module's own queue.
TEST_F(VIOpenTest, PostedWorkGoesToTheEventLoopOnceItsQueueExists) {
    PutHierarchy();
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    // The queue has to exist before the posts below, because its presence decides where posted
    // work goes.
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    PostCloseVI(top);
    PostPurgeUnusedVIs();
    EXPECT_EQ(CountVIs(), 3);
    int32 served = 0;
    WEventRec ev{};
    // At most 100 turns, so a queue that keeps delivering events can't hang the test. Events of
    // other kinds are skipped but use up a turn.
    for (int32 i = 0; i < 100 && WEventQueueGet(&ev); ++i) {
        if (ev.kind != kWEvProc || !ev.data[0]) continue;
        // data[0] carries the procedure's address in 32 bits and data[1] to data[4] its arguments.
        // Going through uInt32 keeps an address with its top bit set from being sign-extended when
        // widened.
        reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3], ev.data[4]);
        ++served;
    }
    WEventQueueInit(0);
    EXPECT_EQ(served, 2);
    EXPECT_EQ(CountVIs(), 0);
    EXPECT_EQ(VIRunPostedProcs(), 0);
}

TEST_F(VIOpenTest, UniqueNamesSkipThoseInMemoryAndTemplatesAreRenamed) {
    PutHierarchy();
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    // Room for the longest Pascal string: one length byte and 255 characters.
    uChar out[256];
    // The number goes between stem and extension: "leaf.vi" with 3 gives "leaf 3.vi".
    MakeUniqueVIName(PS("leaf.vi").data(), out, kVITypeVI, 3);
    EXPECT_EQ(Name(out), "leaf 3.vi");
    MakeUniqueVIName(PS("ring.ctl").data(), out, kVITypeCustomControl, 1);
    EXPECT_EQ(Name(out), "ring 1.ctl");
    // Puts "leaf 3.vi" in memory, so the same request now collides and the answer gains a second
    // suffix, "leaf 3-1.vi".
    ChangeVIName(InMemory("leaf.vi"), PS("leaf 3.vi").data(), nullptr, false);
    MakeUniqueVIName(PS("leaf.vi").data(), out, kVITypeVI, 3);
    EXPECT_EQ(Name(out), "leaf 3-1.vi");
    // A long stem is cut to leave room for the suffix: 196 of the 250 letters stay, and " 12.vi"
    // brings the name to 202 characters.
    MakeUniqueVIName(PS(std::string(250, 'n')).data(), out, kVITypeVI, 12);
    EXPECT_EQ(Name(out), std::string(196, 'n') + " 12.vi");
    // An unsaved template gets a fresh name numbered by the renames of the
    // process (1 for its first; other cases of this program rename
    // templates too); its caller keeps its link. The next rename takes the
    // next number.
    VIRec* mid = InMemory("mid.vi");
    mid->viFlags2 |= kVIFlag2Template;
    FDestroyPath(&mid->path);
    RenameTemplateVIs();
    EXPECT_EQ(mid->viFlags2 & kVIFlag2Template, 0u);
    const std::string renamed = Name(mid->linkerName->text);
    // "mid " and ".vi" take 7 characters and the rest must be the number: "mid 12.vi" has 9, so 2
    // digits. The size test keeps the unsigned subtraction from wrapping on a shorter name.
    const size_t digits = renamed.size() > 7 ? renamed.size() - 7 : 0;
    // The first non-digit after the prefix must be the dot of the extension, so the stol below
    // gets digits only.
    ASSERT_TRUE(digits > 0 && renamed.rfind("mid ", 0) == 0 && renamed.compare(4 + digits, 3, ".vi") == 0 &&
                renamed.find_first_not_of("0123456789", 4) == 4 + digits)
        << renamed;
    const long counter = std::stol(renamed.substr(4, digits));
    EXPECT_GE(counter, 1);
    EXPECT_EQ(InMemory(renamed), mid);
    EXPECT_EQ(InMemory("mid.vi"), nullptr);
    // The caller's link is the callee's data-space handle, held at offset 328, so renaming the
    // callee leaves it valid.
    EXPECT_EQ(DSWord(top->mainDS, 328), uInt32(uintptr_t(mid->mainDS)));
    top->viFlags2 |= kVIFlag2Template;
    FDestroyPath(&top->path);
    // Only top is renamed this time, since mid lost its template flag in the first pass. If mid
    // became "mid 1.vi", top becomes "top 2.vi".
    RenameTemplateVIs();
    EXPECT_EQ(Name(top->linkerName->text), "top " + std::to_string(counter + 1) + ".vi");
    EXPECT_EQ(Name(mid->linkerName->text), renamed);
}

TEST_F(VIOpenTest, CallerAndTopLevelDataSpacesOfReentrantClones) {
    vf::ViSpec rtop = SmallVI("rtop.vi", {"rmid.vi"});
    vf::ViSpec rmid = SmallVI("rmid.vi", {"rleaf.vi"});
    rmid.state.viFlags |= kVIFlagReentrant;
    vf::ViSpec rleaf = SmallVI("rleaf.vi");
    rleaf.state.viFlags |= kVIFlagReentrant;
    for (const auto* p : {&rtop, &rmid, &rleaf})
        PutVI(*p);
    VIRec* top = Open("rtop.vi");
    ASSERT_NE(top, nullptr);
    VIRec* mid = InMemory("rmid.vi");
    VIRec* leaf = InMemory("rleaf.vi");
    ASSERT_TRUE(mid && leaf);
    // The word at offset 328 of a caller's data space holds its callee's data-space handle. For a
    // reentrant callee this is a separate clone, not the callee's mainDS, and the clone's own word
    // at 328 leads on to the next level.
    auto midClone = reinterpret_cast<UHandle>(uintptr_t(DSWord(top->mainDS, 328)));
    ASSERT_NE(midClone, nullptr);
    EXPECT_NE(midClone, mid->mainDS);
    auto leafClone = reinterpret_cast<UHandle>(uintptr_t(DSWord(midClone, 328)));
    ASSERT_NE(leafClone, nullptr);
    EXPECT_NE(leafClone, leaf->mainDS);
    VIRec* callerVI = nullptr;
    EXPECT_EQ(GetCallerDS(leafClone, &callerVI), midClone);
    // The VI reported is mid even though the data space returned is the clone and not mid's
    // mainDS.
    EXPECT_EQ(callerVI, mid);
    EXPECT_EQ(GetCallerDS(midClone, &callerVI), top->mainDS);
    EXPECT_EQ(callerVI, top);
    EXPECT_EQ(GetCallerDS(top->mainDS, &callerVI), nullptr);
    // callerVI still held top from the call before, so this shows that the walk clears it when
    // there is no caller.
    EXPECT_EQ(callerVI, nullptr);
    EXPECT_EQ(GetTopLevelDS(leafClone, false), top->mainDS);
    EXPECT_EQ(GetTopLevelDS(top->mainDS, false), nullptr); // not running as a callee
    // The low four bits of eState hold the state; the mask replaces them and keeps the other bits.
    // With true as second argument the walk stops at the retrying mid and answers midClone instead
    // of going on to top.
    mid->eState = (mid->eState & ~0xFu) | kVIStateRetrying;
    EXPECT_EQ(GetTopLevelDS(leafClone, true), midClone);
    // The execution system's walk reads the linker's handle links too.
    EXPECT_EQ(GetTopLevelDS(DSHeader(leafClone)), DSHeader(top->mainDS));
    // While the chain runs, each callee links to its caller's header (the
    // execution system's form): the walks answer the same handles.
    mid->eState = (mid->eState & ~0xFu) | kVIStateIdle;
    DSHeader(leafClone)->callerDS = uInt32(uintptr_t(DSHeader(midClone)));
    DSHeader(midClone)->callerDS = uInt32(uintptr_t(DSHeader(top->mainDS)));
    EXPECT_EQ(GetCallerDS(leafClone, &callerVI), midClone);
    EXPECT_EQ(callerVI, mid);
    EXPECT_EQ(GetCallerDS(midClone, &callerVI), top->mainDS);
    EXPECT_EQ(callerVI, top);
    EXPECT_EQ(GetTopLevelDS(leafClone, false), top->mainDS);
    EXPECT_EQ(GetTopLevelDS(DSHeader(leafClone)), DSHeader(top->mainDS));
    mid->eState = (mid->eState & ~0xFu) | kVIStateRetrying;
    EXPECT_EQ(GetTopLevelDS(leafClone, true), midClone);
}

// Four nodes of four bytes each. The tests look at the last byte of each, 4 * n + 3, so node 1 is
// byte 7 and node 3 is byte 15.
uChar gNodeFlags[4 * 4];
uInt32 gNodeList[3];
int gRecomputed = 0;

TEST_F(VIOpenTest, NodeDebugFlagsTouchOnlyTheNodesNamed) {
    std::memset(gNodeFlags, 0, sizeof gNodeFlags);
    std::memset(gNodeList, 0, sizeof gNodeList);
    gRecomputed = 0;
    UHandle dsh = reinterpret_cast<UHandle>(gNodeFlags); // only passed through
    // Node -1 stands for all nodes.
    SetDSNodeDbgFlags(dsh, -1, 0x4, true);               // no tables: nothing touched
    EXPECT_EQ(gNodeFlags[7], 0);
    VINodeTables t{};
    t.debugFlags = [](UHandle, int32* count) -> uChar* {
        *count = 4;
        return gNodeFlags;
    };
    t.nodeList = [](UHandle, int32* count) -> uInt32* {
        *count = 3;
        return gNodeList;
    };
    t.recomputeDebugState = [](UHandle) { ++gRecomputed; };
    VISetNodeTables(&t);
    SetDSNodeDbgFlags(dsh, -1, 0x4, true);
    EXPECT_EQ(gNodeFlags[3], 0); // node 0 is never touched
    for (int n = 1; n < 4; ++n)
        EXPECT_EQ(gNodeFlags[4 * n + 3], 0x4) << n;
    // The recompute hook runs once for the whole call, not once for each node changed.
    EXPECT_EQ(gRecomputed, 1);
    // Clears node 2 alone, byte 4 * 2 + 3 = 11. Node 3 keeps its flag, and the recompute count
    // stays at 1.
    SetDSNodeDbgFlags(dsh, 2, 0x4, false);
    EXPECT_EQ(gNodeFlags[11], 0);
    EXPECT_EQ(gNodeFlags[15], 0x4);
    EXPECT_EQ(gRecomputed, 1);
    // Indexes around the valid range 1 to 3: the untouched node 0, one past the end, a negative
    // other than -1, and one far out. Had one of them set 0x1, the combined bytes below would give
    // 0x5 instead of 0x4.
    for (int32 bad : {0, 4, -2, 1000})
        SetDSNodeDbgFlags(dsh, bad, 0x1, true);
    EXPECT_EQ(gNodeFlags[3] | gNodeFlags[7] | gNodeFlags[11] | gNodeFlags[15], 0x4);
    SetVINodeFlag(dsh, 2, 0x10);
    // The list has three entries, so 3 is just past its end. Here -1 does not mean all nodes:
    // entries 0 and 1 must stay 0.
    SetVINodeFlag(dsh, 3, 0x10);
    SetVINodeFlag(dsh, -1, 0x10);
    EXPECT_EQ(gNodeList[2], 0x10u);
    EXPECT_EQ(gNodeList[0] | gNodeList[1], 0u);
}

TEST_F(VIOpenTest, FrontPanelHeapUseCounts) {
    // The block comes zeroed, so the use count starts at 0; the "FPHP" tag then makes it count as
    // a panel heap.
    UHandle heap = AZNewHClr(16);
    std::memcpy(*heap, "FPHP", 4);
    auto uses = [&] {
        int16 u;
        std::memcpy(&u, *heap + kFPHeapUseOffset, 2);
        return u;
    };
    FPHeapAddUse(heap);
    FPHeapAddUse(heap);
    EXPECT_EQ(uses(), 2);
    FPHeapReleaseUse(heap);
    FPHeapReleaseUse(heap);
    {
        ReportCapture cap;
        FPHeapReleaseUse(heap); // already 0: reported, stays 0
        EXPECT_EQ(uses(), 0);
        EXPECT_EQ(cap.Reports().size(), 1u);
    }
    // As an unsigned 16-bit number -1 is 65535, the highest count, so one more use would wrap to
    // 0.
    int16 max = -1;
    std::memcpy(*heap + kFPHeapUseOffset, &max, 2);
    {
        ReportCapture cap;
        FPHeapAddUse(heap); // wraps to 0: held at -1
        EXPECT_EQ(uses(), -1);
        EXPECT_EQ(cap.Reports().size(), 1u);
    }
    std::memcpy(*heap, "XXXX", 4);
    FPHeapAddUse(heap); // not a panel heap
    EXPECT_EQ(uses(), -1);
    AZDisposeHandle(heap);
}

TEST_F(VIOpenTest, ApplicationFilesTrailer) {
    // err is the expected result; flags is compared only when err is 0.
    struct Case {
        std::vector<uint8_t> tail;
        MgErr err;
        uInt32 flags;
    };
    // Four big-endian fields: the tag, then 4, 1 and 9. The changed copies spoil the tag, or turn
    // the second field from 4 into 3.
    const std::vector<uint8_t> good = {'A', 'P', 'P', 'B', 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 9};
    std::vector<uint8_t> badMagic = good;
    badMagic[0] = 'X';
    std::vector<uint8_t> badFormat = good;
    badFormat[7] = 3;
    for (const Case& c : {Case{good, 0, 1}, Case{badMagic, 101, 1}, Case{badFormat, 101, 1}, Case{{1, 2, 3}, 1, 0}}) {
        // The 100 filler bytes put the trailer at the end of a 116-byte file, so it has to be
        // found from the end.
        std::vector<uint8_t> file(100, 0x90);
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        // For the three-byte case the whole file shrinks to 3 bytes, too short for a 16-byte
        // trailer; what remains is filler, not the tail's own bytes.
        if (c.tail.size() < 16) file.resize(c.tail.size());
        Put("prog.exe", file);
        P path(Os("prog.exe"));
        uChar buf[16];
        EXPECT_EQ(ReadAppFilesTrailerOf(path, buf), c.err);
        if (c.err == 0) {
            uInt32 flags;
            // The flags are read from offset 8 in native byte order and must equal 1, so on a
            // little-endian machine the reader has already swapped them.
            std::memcpy(&flags, buf + 8, 4);
            EXPECT_EQ(flags, c.flags);
        }
    }
    P none(Os("none.exe"));
    uChar buf[16];
    // A missing file answers the same error as one that is too short.
    EXPECT_EQ(ReadAppFilesTrailerOf(none, buf), 1);
    // The setting (token 243) is off by default: no trailer is read.
    EXPECT_EQ(ReadAppFilesTrailer(buf), kMgErrGeneric);
    AppFilesFlagReset();
    EXPECT_FALSE(AppFilesFlagSet());
    AppFilesFlagReset();
}

TEST(RTGlobals, TransactionBufferAndCompatibilityPointer) {
    // This case does not use the fixture, so it starts the memory manager itself.
    ASSERT_EQ(MemInit(), kMgErrNone);
    EXPECT_EQ(RTGlobalsInit(true), kMgErrNone);
    UPtr buf = RTTransactionBuffer();
    ASSERT_NE(buf, nullptr);
    // The buffer has at least 4000 bytes; its first and last are checked to be zero.
    EXPECT_EQ(buf[0] | buf[3999], 0);
    EXPECT_EQ(RTGlobalsInit(true), kMgErrNone); // idempotent
    EXPECT_EQ(RTTransactionBuffer(), buf);
    int table = 0;
    RTSetCompatTablePointer(&table);
    // Shutting down drops both the buffer and the table pointer set just before; a second shutdown
    // with nothing left still succeeds.
    EXPECT_EQ(RTGlobalsInit(false), kMgErrNone);
    EXPECT_EQ(RTTransactionBuffer(), nullptr);
    EXPECT_EQ(RTCompatTablePointer(), nullptr);
    EXPECT_EQ(RTGlobalsInit(false), kMgErrNone);
}

} // namespace
