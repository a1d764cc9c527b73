// Tests of VI loading through the real loader on files written by the
// independent fixture builder: the three-level hierarchy from its folder,
// along the search path and from a VI library archive; every missing or
// corrupt resource with the load error it gives; every truncation of the
// instrument state; the version checks; the old layout; instance VIs and
// their temporary files; and the code-binding seam.

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "qxapi/strings.h"
#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/vitag_util.h"

namespace {

using namespace qxtest;
using P = qxtest::TestPath;

// Data-space slots keep a handle as a 32-bit word, so the handle is narrowed in the same way
// before the two are compared. An unresolved slot reads 0.
uInt32 Word(UHandle h) {
    return uInt32(uintptr_t(h));
}

// Callees are matched by record address, not by name, so a second VI that happened to carry the
// same name would not count.
bool CallsSubVI(VIRec* caller, VIRec* callee) {
    for (int32 i = 0; i < VIListCount(caller->subVIs); ++i)
        if (VIListAt(caller->subVIs, i) == callee) return true;
    return false;
}

// Position counted from the head of the VI list, which starts at 0; -1 means the VI was not met.
// The bound of 10000 steps ends the walk even if the links ran in a circle. The tests compare two
// positions to see which VI was listed first.
int32 ListIndex(VIRec* vi) {
    int32 i = 0;
    for (VIRec* v = VIListHead(); v && i < 10000; v = v->nextVI, ++i)
        if (v == vi) return i;
    return -1;
}

// Files in the temporary folder whose names begin with prefix.
int CountTemp(const std::string& dir, const std::string& prefix) {
    int n = 0;
    // A folder that cannot be opened gives 0, the same answer as a folder without matching files.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
        closedir(d);
    }
    return n;
}

// The internal load error a failed load reported, or -1.
int32 ReportedLoadError(const ReportCapture& cap) {
    // The tests need this because a failed load has already set gQXLoadErrorCode back to 0 by the
    // time it returns, so the number survives only in the reported text. The first report that
    // carries it decides.
    for (const CapturedReport& r : cap.Reports()) {
        // The searched text is 21 characters long, which is the 21 skipped below to reach the
        // hexadecimal digits: a report ending in "= 0x16" gives 22. The parse stops at the first
        // character that is no hexadecimal digit.
        const size_t at = r.message.find("gQXLoadErrorCode = 0x");
        if (at != std::string::npos) return int32(std::strtol(r.message.c_str() + at + 21, nullptr, 16));
    }
    return -1;
}

// Shared ground for the loader tests: PutHierarchy writes the three files and
// ExpectHierarchyLinked checks the result of opening top.vi, so the same expectations hold for a
// folder, a search path and an archive. It assumes no code binder has been installed.
class LoaderTest : public LoaderFixture {
protected:
    // Folders are relative to the fixture's own folder, and an empty one puts the file directly
    // there. PutHierarchy("app", "sub/a") writes app/top.vi, sub/a/mid.vi and leaf.vi.
    void PutHierarchy(const std::string& topDir = "", const std::string& midDir = "", const std::string& leafDir = "") {
        PutAt((topDir.empty() ? "" : topDir + "/") + "top.vi", FixtureFile("top.vi"));
        PutAt((midDir.empty() ? "" : midDir + "/") + "mid.vi", FixtureFile("mid.vi"));
        PutAt((leafDir.empty() ? "" : leafDir + "/") + "leaf.vi", FixtureFile("leaf.vi"));
    }
    // Has to return void, since the ASSERT macros leave the function by a plain return. It expects
    // the whole chain: VI lists, data-space slots, stored defaults, states and list order.
    void ExpectHierarchyLinked(VIRec* top) {
        ASSERT_NE(top, nullptr);
        VIRec* mid = InMemory("mid.vi");
        VIRec* leaf = InMemory("leaf.vi");
        ASSERT_NE(mid, nullptr);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(InMemory("top.vi"), top);
        EXPECT_TRUE(CallsSubVI(top, mid));
        EXPECT_TRUE(CallsSubVI(mid, leaf));
        // The data-space slots the link information names hold the subVIs'
        // data spaces.
        EXPECT_EQ(DSWord(top->mainDS, 328), Word(mid->mainDS));
        EXPECT_EQ(DSWord(mid->mainDS, 328), Word(leaf->mainDS));
        // leaf.vi's stored defaults: x = 2, y = 3, sum without a default.
        EXPECT_EQ(DSWord(leaf->mainDS, 328), 2u);
        // The first element of the type map takes 328 bytes and each I32 after it 4, so x is at
        // 328, y at 332 and sum at 336. DataOffsetsOfTypeMapElements checks the same offsets.
        EXPECT_EQ(DSWord(leaf->mainDS, 332), 3u);
        EXPECT_EQ(DSWord(leaf->mainDS, 336), 0u);
        for (VIRec* v : {top, mid, leaf}) {
            // The state is in the low four bits of eState; the bits above are masked off so that
            // they cannot disturb the comparison.
            EXPECT_EQ(v->eState & 0xF, uInt32(kVIStateIdle)) << v->linkerName->text + 1;
            EXPECT_EQ(v->viFlags & 0x40000C, 0u); // no pane mismatch, no bad subVI
            ASSERT_NE(v->codeHandle, nullptr);
            uInt32 owner;
            // The loaded code carries its owner at byte 24 as a 32-bit word. It is copied out
            // bytewise, so the read needs no alignment.
            std::memcpy(&owner, *v->codeHandle + 24, 4);
            EXPECT_EQ(owner, uInt32(uintptr_t(v)));
            // No binder installed: the code stays in the VI, not runnable.
            EXPECT_NE(v->execFlags & kExecFlagNoUsableCode, 0u);
            EXPECT_EQ(v->resFile, 0u); // closed after loading
            EXPECT_NE(VIPublicOf(v), nullptr);
        }
        // Callees stand before their callers.
        EXPECT_LT(ListIndex(leaf), ListIndex(mid));
        EXPECT_LT(ListIndex(mid), ListIndex(top));
        EXPECT_NE(qxtest::OwnTag(top->taggedData, "owner"), nullptr);
    }
};

TEST_F(LoaderTest, FixtureHierarchyLoadsFromItsFolder) {
    PutHierarchy();
    VIRec* top = Open("top.vi");
    ExpectHierarchyLinked(top);
    // One record per file: a subVI loaded a second time for its caller would show up here as a
    // fourth VI.
    EXPECT_EQ(CountVIs(), 3);
    EXPECT_EQ(top->viFlags3 & kVIFlag3InArchive, 0u);
    EXPECT_EQ(top->viFlags2 & kVIFlag2Template, 0u); // an ordinary VI file
    // Opening it again finds it in memory.
    int32 was = 0;
    VIRec* again = nullptr;
    P path(Os("top.vi"));
    // Getting the same record back, with was changed from 0 to 1, shows that the name was resolved
    // in memory and the file not loaded anew.
    EXPECT_TRUE(FindOrLoadVI(PS("top.vi").data(), path, &again, 0x80, &was));
    EXPECT_EQ(again, top);
    EXPECT_EQ(was, 1);
}

// The saved tags are read through the tag service: the VI holds them in its
// own list. Without the service (the least table) the VI still loads, with
// no tags.
TEST_F(LoaderTest, WithoutTheTagServiceAVILoadsWithoutItsTags) {
    PutHierarchy();
    {
        // The load must happen inside this block, while the null table stands in for the tag
        // service.
        SeamScope<VITagSeams> noTags(gVITagSeams, nullptr);
        VIRec* top = Open("top.vi");
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->eState & 0xF, uInt32(kVIStateIdle));
        EXPECT_EQ(OwnTagCount(top->taggedData), 0);
        // No tag storage was made at all, which is more than a count of 0 says.
        EXPECT_EQ(top->taggedData.groups, nullptr);
    }
}

// Caller and subVIs are in different folders here, so looking beside the caller finds neither
// mid.vi nor leaf.vi and the search path has to supply both.
TEST_F(LoaderTest, SubVIsAreFoundAlongTheSearchPath) {
    PutHierarchy("app", "sub/a", "sub/b/c");
    // The entry ending in a star takes in nested folders as well: mid.vi is one level below sub,
    // leaf.vi two levels below it.
    P tree(Os("sub\\*"));
    Path entries[] = {tree};
    ASSERT_EQ(VISearchSetPath(entries, 1, -1, false), kMgErrNone);
    VIRec* top = Open("app/top.vi");
    ExpectHierarchyLinked(top);
    std::string text;
    // The VI's path tells where the search found the file, not where its caller is.
    ASSERT_TRUE(GetPathText(InMemory("leaf.vi")->path, &text));
    EXPECT_EQ(text, Os("sub\\b\\c\\leaf.vi"));
}

// Calls the file search directly, without loading, to see its result codes and the two things it
// remembers: folders where something was found, and names that were not found.
TEST_F(LoaderTest, FindVIFileCachesFoundFoldersAndMissingNames) {
    PutHierarchy("app", "sub/a", "sub/b/c");
    P other(Os("nothing"));
    P tree(Os("sub\\*"));
    // The first two entries are the same folder, which does not exist; the search has to pass over
    // both and reach the tree behind them.
    Path entries[] = {other, other, tree};
    ASSERT_EQ(VISearchSetPath(entries, 3, 1, false), kMgErrNone);
    // This path goes in as the caller's file and comes out as the file found: app\top.vi turns
    // into sub\a\mid.vi. The later searches therefore start from paths of their own.
    P where(Os("app\\top.vi"));
    MCCookie rf = 0;
    // Starts at -1 so that the 0 expected below proves the search wrote it.
    int32 inArchive = -1;
    EXPECT_EQ(FindVIFile(where, PS("mid.vi").data(), kVIAnyFileType, kFMOpenRead, &rf, &inArchive), kFindBySearch);
    EXPECT_NE(rf, 0u);
    EXPECT_EQ(inArchive, 0);
    // The search hands over an open resource file, and closing it is up to whoever asked for it.
    RCloseFile(rf);
    std::string text;
    ASSERT_TRUE(GetPathText(where, &text));
    EXPECT_EQ(text, Os("sub\\a\\mid.vi"));
    EXPECT_EQ(VISearchFoundDirCount(), 1);
    // Beside the caller wins over the search.
    P beside(Os("app\\x.vi"));
    // No x.vi exists; the folder part of the path is what counts. Both output pointers may be null
    // when the caller wants just the answer.
    EXPECT_EQ(FindVIFile(beside, PS("top.vi").data(), kVIAnyFileType, kFMOpenRead, nullptr, nullptr), kFindBeside);
    // A missing name is remembered until the caches are cleared.
    P again(Os("app\\top.vi"));
    EXPECT_EQ(FindVIFile(again, PS("none.vi").data(), kVIAnyFileType, kFMOpenRead, nullptr, nullptr), kFindNotFound);
    EXPECT_TRUE(VISearchIsNotFound(PS("none.vi").data()));
    // One call empties both memories, the missing names and the found folders, as the next two
    // checks show. Without it a file added later under a remembered name could stay unfound.
    ClearVISearchCaches();
    EXPECT_FALSE(VISearchIsNotFound(PS("none.vi").data()));
    EXPECT_EQ(VISearchFoundDirCount(), 0);
    // A control is not a VI of type "QXIN".
    EXPECT_EQ(FindVIFile(again, PS("top.vi").data(), kLinkControl, kFMOpenRead, nullptr, nullptr), kFindNotFound);
}

TEST_F(LoaderTest, MissingSubVIWaitsAndIsLinkedWhenFoundOnDemand) {
    // mid.vi and leaf.vi are in a folder that is neither beside top.vi nor on a search path yet,
    // so top.vi loads alone and keeps waiting references.
    PutHierarchy("app", "sub", "sub");
    VIRec* top = Open("app/top.vi");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(InMemory("mid.vi"), nullptr);
    EXPECT_EQ(top->eState & 0xF, uInt32(kVIStateBad)); // its subVI is missing
    EXPECT_EQ(DSWord(top->mainDS, 328), 0u);
    EXPECT_EQ(LinkWaitingCount(PS("mid.vi").data()), 2); // the VI's and the data space's references
    // A cleared handle of four bytes is an empty list: its count is 0 and no strings follow.
    // CollectBrokenReasons grows it, and the test sets the count back to 0 before each further
    // call.
    CPStrHandle reasons = reinterpret_cast<CPStrHandle>(AZNewHClr(sizeof(int32)));
    EXPECT_EQ(CollectBrokenReasons(top, reasons), kMgErrNone);
    ASSERT_EQ((*reasons)->cnt, 1);
    // The reasons are Pascal strings, with the length in byte 0 and the text from byte 1.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(CPStrIndex(reasons, 0) + 1), CPStrIndex(reasons, 0)[0]),
              "The subVI mid.vi is missing.");
    // Found later along the search path: the waiting references resolve.
    P folder(Os("sub"));
    Path entries[] = {folder};
    VISearchSetPath(entries, 1, -1, false);
    // There is no folder elsewhere, so mid.vi can come only from the search path set above.
    // Loading it also settles what top.vi was waiting for: its slot is filled and its subVI list
    // gains mid.vi, with no reload of top.vi.
    VIRec* mid = Open("elsewhere/mid.vi");
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(DSWord(top->mainDS, 328), Word(mid->mainDS));
    EXPECT_TRUE(CallsSubVI(top, mid));
    EXPECT_NE(InMemory("leaf.vi"), nullptr);
    // Nothing is missing now: the flags speak.
    (*reasons)->cnt = 0;
    // Clears the low four flag bits and sets the lowest one by hand. With no subVI missing any
    // more, the reason has to come from the flags.
    top->viFlags = (top->viFlags & ~0xFu) | 0x1;
    EXPECT_EQ(CollectBrokenReasons(top, reasons), kMgErrNone);
    ASSERT_EQ((*reasons)->cnt, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(CPStrIndex(reasons, 0) + 1), CPStrIndex(reasons, 0)[0]),
              "The VI has errors.");
    (*reasons)->cnt = 0;
    EXPECT_EQ(CollectBrokenReasons(mid, reasons), kMgErrNone); // not bad: nothing to say
    EXPECT_EQ((*reasons)->cnt, 0);
    AZDisposeHandle(reinterpret_cast<UHandle>(reasons));
}

TEST_F(LoaderTest, AFileHoldingAProbeServesNoLinkAndLeavesNoVIBehind) {
    // leaf.vi's file says its VI is a probe (type 1), which the loader does
    // not list: neither mid.vi's link nor a load by name can use it.
    PutHierarchy();
    // Takes the place of the ordinary leaf.vi that PutHierarchy has just written, so the file is
    // found and read but gives no VI that a link could use.
    vf::ViSpec probe = SmallVI("leaf.vi");
    probe.state.viType = 1;
    PutVI(probe);
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    EXPECT_NE(InMemory("mid.vi"), nullptr);
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    // Two references wait, one from mid.vi's subVI list and one from its data space, just as for a
    // file that is missing altogether.
    EXPECT_EQ(LinkWaitingCount(PS("leaf.vi").data()), 2) << "mid.vi waits for its subVI";
    EXPECT_EQ(Open("leaf.vi"), nullptr);
    EXPECT_EQ(CountVIs(), 2);
    // What the listed VIs leave goes with them: no name stays held by a VI
    // nothing can reach.
    CleanUpTestSet(0);
    // Order matters: the VIs are disposed first, then the work that was posted is run, and the
    // sweep comes last. A name still counted after that is one that something holds on to.
    VIRunPostedProcs();
    RunLinkerNameSweep();
    EXPECT_EQ(LinkerNameCount(), 0);
}

TEST_F(LoaderTest, CallersAreCheckedAgainstTheLoadedConnectorPane) {
    // The subVI's public carries its connector pane from the moment it is
    // recorded, so each caller is checked as its reference resolves.
    vf::ViSpec good = SmallVI("good.vi", {"callee.vi"});
    vf::ViSpec wrong = SmallVI("wrong.vi", {"callee.vi"});
    // The caller expects one DBL where callee.vi has its own pane, so the file is sound in itself
    // and the two disagree only when the link is resolved.
    wrong.subVIs[0].conPane = vf::ParseTd("Func(0; 0 DBL 'x')");
    wrong.livi.reset();
    PutVI(good);
    PutVI(wrong);
    PutVI(SmallVI("callee.vi"));
    // Opening good.vi brings callee.vi in with it, so the two callers cover both cases: one is
    // checked while its subVI loads, the other against a subVI already in memory.
    VIRec* g = Open("good.vi");
    VIRec* w = Open("wrong.vi");
    ASSERT_TRUE(g && w);
    VIRec* callee = InMemory("callee.vi");
    ASSERT_NE(callee, nullptr);
    LinkInfo* pub = VIPublicOf(callee);
    ASSERT_NE(pub, nullptr);
    EXPECT_NE(pub->typeDesc, 0);
    EXPECT_EQ(g->eState & 0xF, uInt32(kVIStateIdle));
    EXPECT_EQ(g->viFlags & 0x4, 0u);
    // The mismatch does not stop the load. The caller stays in memory, marked bad, with bit 0x4
    // telling why.
    EXPECT_EQ(w->eState & 0xF, uInt32(kVIStateBad));
    EXPECT_NE(w->viFlags & 0x4, 0u);
}

TEST_F(LoaderTest, HierarchyLoadsFromAnArchiveThroughTheLoader) {
    Put("hierarchy.qlb", FixtureFile("hierarchy.qlb"));
    VIRec* top = Open("hierarchy.qlb/top.vi");
    ExpectHierarchyLinked(top);
    for (const char* n : {"top.vi", "mid.vi", "leaf.vi"})
        EXPECT_NE(InMemory(n)->viFlags3 & kVIFlag3InArchive, 0u) << n;
    // Opening one VI of the archive brings in the VIs it calls, not whatever else is stored beside
    // them.
    EXPECT_EQ(InMemory("ring.ctl"), nullptr);
}

TEST_F(LoaderTest, BinderGetsEachVIsCodeAndMayRefuseIt) {
    struct Seen {
        std::vector<std::string> names;
        std::string refuse;
    };
    // Static, so that the lambda below can use it without a capture. It outlives the test body and
    // is therefore cleared before use.
    static Seen seen;
    seen = {};
    QXVICodeBinder binder{};
    // Called once for each VI being loaded. Returning 0 accepts the code; another value refuses it
    // and becomes the load error, here 22.
    binder.bind = [](VIRec* vi, const void* code, size_t len) -> int32 {
        const std::string name(reinterpret_cast<const char*>(vi->linkerName->text + 1), vi->linkerName->text[0]);
        seen.names.push_back(name);
        EXPECT_GE(len, 32u);
        EXPECT_EQ(std::memcmp(static_cast<const uChar*>(code) + 4, "i386", 4), 0);
        EXPECT_NE(vi->mainDS, nullptr); // the data space exists before the code is bound
        return name == seen.refuse ? 22 : 0;
    };
    QXSetVICodeBinder(&binder);
    PutHierarchy();
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    // A VI's subVIs are loaded before its own code is bound, so the order runs from the leaf up to
    // the top.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"leaf.vi", "mid.vi", "top.vi"}));
    // With a binder that accepts the code the flag is clear; ExpectHierarchyLinked expects it set
    // because there no binder is installed.
    EXPECT_EQ(top->execFlags & kExecFlagNoUsableCode, 0u);
    // Empties memory so that the next Open reads the files and calls the binder again instead of
    // finding the VIs already loaded.
    CleanUpTestSet(0);
    // A refused code leaves nothing of the VI; its caller waits for it.
    seen = {};
    seen.refuse = "leaf.vi";
    ReportCapture cap;
    top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    // The refusal reaches one level up: mid.vi is loaded but bad because its subVI is gone, and
    // top.vi still opens.
    EXPECT_EQ(InMemory("mid.vi")->eState & 0xF, uInt32(kVIStateBad));
    EXPECT_EQ(ReportedLoadError(cap), 22);
}

// ---- Missing and corrupt resources ----

struct ErrorCase {
    const char* name;
    // Changes the plan of a sound VI before its file is built: omit leaves a resource out and
    // replace stores other bytes for it. With one change per row, the error can be put down to
    // that change.
    std::function<void(vf::ViSpec&)> mutate;
    int32 loadError; // 0: the VI loads
};

// Taking ints lets a row mix numbers and character literals without a cast for each byte; every
// value is cut to its low eight bits.
vf::Bytes Be(std::initializer_list<int> bytes) {
    vf::Bytes b;
    for (int x : bytes)
        b.push_back(uint8_t(x));
    return b;
}

// A resource that is missing and one that is corrupt give the same number, for example 12 for the
// connector pane and 17 for the VI links. Code is the exception: missing code gives 1, code that
// cannot be used gives 22.
const ErrorCase kErrorCases[] = {
    {"NoInstrumentState", [](vf::ViSpec& p) { p.omit = {vf::Fcc("QXSR")}; }, 8},
    {"NoConnectorPane", [](vf::ViSpec& p) { p.writeConPane = false; }, 12},
    {"CorruptConnectorPane",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("CPTM")] = Be({0, 5, 0, 3, 0});
     },
     12},
    {"UnknownCodeInPane",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("CPTM")] = Be({0, 4, 0, 0x7E});
     },
     12},
    {"PartnerOutsideThePane",
     [](vf::ViSpec& p) {
         // One I32 terminal linked in place to terminal 3, which the pane does not have.
         p.replace[vf::Fcc("CPTM")] = Be({0, 14, 0, 0xF0, 0, 1, 0, 0, 0x05, 0x03, 0, 4, 0, 3});
     },
     12},
    {"NoTypeMap", [](vf::ViSpec& p) { p.omit = {vf::Fcc("DSTM")}; }, 14},
    {"CorruptTypeMap",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("DSTM")] = Be({0, 40, 0, 0x50, 0, 9});
     },
     14},
    {"TypeMapWithoutHeader",
     [](vf::ViSpec& p) { p.replace[vf::Fcc("DSTM")] = vf::EncodeTd(vf::ParseTd("Cluster{I32, I32}")); }, 14},
    {"NoDefaults", [](vf::ViSpec& p) { p.omit = {vf::Fcc("DFDS")}; }, 15},
    {"ShortDefaults",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("DFDS")] = Be({0, 0});
     },
     15},
    {"NoDataSpaceLinks", [](vf::ViSpec& p) { p.omit = {vf::Fcc("LIds")}; }, 16},
    {"CorruptDataSpaceLinks",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("LIds")] = Be({0, 1, 'V', 'I', 'D', 'S', 9});
     },
     16},
    {"NoVILinks", [](vf::ViSpec& p) { p.omit = {vf::Fcc("LIvi")}; }, 17},
    {"CorruptVILinks",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("LIvi")] = Be({0, 1, 'Q', 'X', 'I', 'N', 200, 'a'});
     },
     17},
    {"NoTags", [](vf::ViSpec& p) { p.omit = {vf::Fcc("VITS")}; }, 8},
    {"CorruptTags",
     [](vf::ViSpec& p) {
         p.replace[vf::Fcc("VITS")] = Be({0, 0, 0, 1, 0x7F, 0, 0, 0});
     },
     8},
    {"CodeForAnotherPlatform",
     [](vf::ViSpec& p) {
         // Only the four bytes at offset 4 change, the place where the binder test finds "i386".
         // The rest of the code stays as it was, so the platform mark alone causes the refusal.
         vf::Bytes code = *p.code;
         std::memcpy(code.data() + 4, "m68k", 4);
         p.replace[vf::Fcc("VICD")] = code;
     },
     22},
    {"CodeTooShortToTell",
     [](vf::ViSpec& p) {
         // Three bytes end before offset 4, so there is no platform mark to compare.
         p.replace[vf::Fcc("VICD")] = Be({1, 2, 3});
     },
     22},
    {"NoCodeAndNoCompileNeeded", [](vf::ViSpec& p) { p.omit = {vf::Fcc("VICD")}; }, 1},
    {"NoCodeButCompileNeeded",
     [](vf::ViSpec& p) {
         p.omit = {vf::Fcc("VICD")};
         // This bit turns the missing code from load error 1 into a load that succeeds. It is
         // added with OR to keep the plan's other flags.
         p.state.execFlags |= 0x2000;
     },
     0},
    {"BindingsNotStored", [](vf::ViSpec& p) { p.state.contentBits = int16_t(1 | 2 | 4); }, 32},
    {"HeaderResizedWithoutCompileNeeded",
     [](vf::ViSpec& p) {
         // Takes the plan's own type map and shrinks just its first element from 328 to 300 bytes,
         // which would move everything behind it 28 bytes down. Stored code made for the old
         // offsets cannot be used with that, hence the error.
         vf::Td map = vf::TypeMapOf(p);
         map.elems[0] = vf::ParseTd("Block(300)");
         p.replace[vf::Fcc("DSTM")] = vf::EncodeTd(map);
     },
     1},
    {"HeaderResizedButCompileNeeded",
     [](vf::ViSpec& p) {
         vf::Td map = vf::TypeMapOf(p);
         map.elems[0] = vf::ParseTd("Block(300)");
         p.replace[vf::Fcc("DSTM")] = vf::EncodeTd(map);
         // The same resized map as in the row before; the bit alone makes the difference between
         // load error 1 and a VI that loads without code.
         p.state.execFlags |= 0x2000;
     },
     0},
};

// Runs one row of kErrorCases per test: the row damages a small VI, which is then loaded directly
// so that the error comes back to the test.
class LoadErrorTest : public LoaderFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LoadErrorTest, ResourceGivesItsLoadError) {
    vf::ViSpec plan = SmallVI("faulty.vi");
    GetParam().mutate(plan);
    PutVI(plan);
    ReportCapture cap;
    VIRec* vi = nullptr;
    const MgErr err = LoadDirect("faulty.vi", &vi);
    const int32 want = GetParam().loadError;
    // The caller gets the general error while the exact number is in the report: for row NoTypeMap
    // err is 1124 and the report says 14.
    EXPECT_EQ(err, want == 0 ? 0 : LoadErrorToMgErr(want));
    // Holds for failed and successful loads alike; a number left behind could be taken for the
    // error of the next load.
    EXPECT_EQ(gQXLoadErrorCode, 0);
    // A failed load has to leave no trace: no record handed out, nothing in the VI list, no name
    // to be found and no data-space link that a later caller could pick up.
    if (want) {
        EXPECT_EQ(ReportedLoadError(cap), want);
        EXPECT_EQ(vi, nullptr);
        EXPECT_EQ(CountVIs(), 0);
        EXPECT_EQ(InMemory("faulty.vi"), nullptr);
        EXPECT_EQ(FindLinkInfo(PS("faulty.vi").data(), kLinkDataSpace, nullptr), nullptr);
    } else {
        ASSERT_NE(vi, nullptr);
        // True for both rows that load: one file has no code, and in the other the stored code no
        // longer fits the header and is not kept.
        EXPECT_EQ(vi->codeHandle, nullptr);
        EXPECT_EQ(InMemory("faulty.vi"), vi);
    }
}

// The row names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Resources, LoadErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, EveryTruncationOfTheInstrumentStateIsLoadError8) {
    vf::ViSpec plan = SmallVI("cut.vi");
    const vf::ViImage image = vf::BuildVI(plan);
    const uint32_t full = uint32_t(image.size(vf::Fcc("QXSR"), 0));
    ASSERT_EQ(full, 80u);
    // Tries each length from 0 to 79, so a cut inside any field is covered, not just cuts between
    // fields. Adding a field to the state changes the 80 above.
    for (uint32_t n = 0; n < full; ++n) {
        // Each round cuts a fresh copy, because the truncation works on the bytes it is given.
        vf::Bytes bytes = image.bytes;
        vf::TruncateResource(bytes, image, vf::Fcc("QXSR"), 0, n);
        PutAt("cut.vi", bytes);
        ReportCapture cap;
        VIRec* vi = nullptr;
        EXPECT_EQ(LoadDirect("cut.vi", &vi), kMgErrVILoadFailed) << n;
        EXPECT_EQ(ReportedLoadError(cap), 8) << n;
        EXPECT_EQ(CountVIs(), 0) << n;
    }
    // The uncut file has to load, which shows that the failures above came from the cuts and not
    // from the plan.
    PutVI(plan);
    VIRec* vi = nullptr;
    EXPECT_EQ(LoadDirect("cut.vi", &vi), kMgErrNone);
}

TEST_F(LoaderTest, OldLayoutIsReadOnlyAsFarAsItGoes) {
    vf::ViSpec plan = SmallVI("old.vi");
    plan.layout = vf::StateLayout::Old;
    plan.state.execSystem = 3;
    plan.state.priority = 2;
    plan.state.execFlags = 0x8000;
    plan.state.id[0] = 0xAB;
    const vf::ViImage image = vf::BuildVI(plan);
    struct Cut {
        uint32_t size;
        MgErr err;
        uInt32 execSystem;
        uChar id0;
    };
    // 403 bytes are one too few for the least state, 404 are enough. At 404 execSystem lies past
    // the end and takes its default 1; at 408 its four bytes are there and give the stored 3. The
    // id is read only when it is complete: at 475 it stays 0, at 476 its first byte is 0xAB.
    for (const Cut& c : {Cut{403, kMgErrVILoadFailed, 0, 0}, Cut{404, 0, 1, 0}, Cut{408, 0, 3, 0}, Cut{475, 0, 3, 0},
                         Cut{476, 0, 3, 0xAB}}) {
        vf::Bytes bytes = image.bytes;
        // The old layout is stored under the resource type "QXIN", where the current one uses
        // "QXSR".
        vf::TruncateResource(bytes, image, vf::Fcc("QXIN"), 0, c.size);
        PutAt("old.vi", bytes);
        VIRec* vi = nullptr;
        EXPECT_EQ(LoadDirect("old.vi", &vi), c.err) << c.size;
        if (c.err) continue;
        ASSERT_NE(vi, nullptr);
        EXPECT_EQ(vi->execSystem, c.execSystem) << c.size;
        EXPECT_EQ(vi->id[0], c.id0) << c.size;
        // The priority lies within the first 404 bytes, so it is the stored 2 at every size that
        // loads.
        EXPECT_EQ(vi->priority, 2);
        EXPECT_EQ(vi->lastWords[3], 1u);
        EXPECT_EQ(vi->stateWord, 0xFFFF);
        // The next round loads the same name, so this VI has to be gone by then.
        DisposeVI(vi, true);
    }
}

// ---- Versions ----

struct VersionCase {
    const char* name;
    uint32_t version;
    // The version from which on a loader may read this file, as the file itself declares it.
    // Without a value, a file newer than the loader is refused.
    std::optional<uint32_t> compatible; // vers 4
    // The loader's lower limit for file versions; 0 sets none.
    uint32_t oldest;
    MgErr err;
};

// The loader stands at 0x7006061 in each row. A newer file loads when its declared compatible
// version is not above that, so 0x7006061 passes and 0x7006062 does not. The lower limit is
// inclusive: 0x7006001 passes and 0x7006000 is too old.
const VersionCase kVersionCases[] = {
    {"Current", 0x7006061, std::nullopt, 0, 0},
    {"NewerDeclaredCompatible", 0x7006062, 0x7006061, 0, 0},
    {"NewerCompatibleWithOlder", 0x7006062, 0x7000000, 0, 0},
    {"NewerNotCompatible", 0x7006062, 0x7006062, 0, kMgErrVITooNew},
    {"NewerWithoutVers", 0x7006062, std::nullopt, 0, kMgErrVITooNew},
    {"OlderThanOldestCompatible", 0x7006000, std::nullopt, 0x7006001, kMgErrVITooOld},
    {"AtOldestCompatible", 0x7006001, std::nullopt, 0x7006001, 0},
};

class VersionTest : public LoaderFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, VersionDecidesWhetherTheVILoads) {
    const VersionCase& v = GetParam();
    vf::ViSpec plan = SmallVI("ver.vi");
    plan.state.version = v.version;
    plan.oldestCompatible = v.compatible;
    PutVI(plan);
    // Has to come before the load, which compares the file's version with both values.
    VILoadSetVersions(0x7006061, v.oldest);
    VIRec* vi = nullptr;
    EXPECT_EQ(LoadDirect("ver.vi", &vi), v.err);
    EXPECT_EQ(vi != nullptr, v.err == 0);
    EXPECT_EQ(CountVIs(), v.err == 0 ? 1 : 0);
    if (vi) {
        EXPECT_EQ(vi->version, v.version);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadErrorMap, LoadErrorsBecomeMgErrs) {
    EXPECT_EQ(LoadErrorToMgErr(0), 0);
    EXPECT_EQ(LoadErrorToMgErr(9), 1125);
    EXPECT_EQ(LoadErrorToMgErr(10), 1126);
    EXPECT_EQ(LoadErrorToMgErr(23), 2);
    for (int32 e : {1, 8, 12, 14, 15, 16, 17, 21, 22, 32})
        EXPECT_EQ(LoadErrorToMgErr(e), 1124) << e;
    // The answer follows another convention than the error numbers above: 1 is what the version of
    // the row named Current gives.
    EXPECT_EQ(CheckVIFileVersion(0x7006061, 0, nullptr), 1);
}

// ---- Instance VIs ----

class InstanceTest : public LoaderFixture {
protected:
    // parent.vi holding instance 1 (a small VI) and the list of instances.
    vf::ViSpec Parent(std::vector<int32_t> listed, const vf::Bytes& image) {
        vf::ViSpec parent = SmallVI("parent.vi");
        parent.instances[1] = image;
        // The list starts with the parent's name in a fixed field of 256 bytes, as a Pascal string
        // padded with zeros. The number of instances and then their ids follow, four bytes each,
        // so a list of two is 256 + 4 + 8 = 268 bytes long.
        vf::Bytes list(256, 0);
        list[0] = 9;
        std::memcpy(list.data() + 1, "parent.vi", 9);
        auto put = [&](int32_t v) {
            // Writes the highest byte first. The value is made unsigned before the shift, so a
            // negative id keeps its bit pattern.
            for (int s = 24; s >= 0; s -= 8)
                list.push_back(uint8_t(uint32_t(v) >> s));
        };
        put(int32_t(listed.size()));
        for (int32_t id : listed)
            put(id);
        resfixture::Resource r;
        r.type = vf::Fcc("VINS");
        // Id 0 belongs to the list itself, which is why no instance can have the number 0.
        r.id = 0;
        r.data = list;
        parent.extra.push_back(r);
        return parent;
    }
    std::string InstanceName(int32 id) {
        // Room for the longest Pascal string: the length byte and 255 characters.
        uChar name[256];
        InstanceVIName(PS("parent.vi").data(), id, name);
        return std::string(reinterpret_cast<char*>(name + 1), name[0]);
    }
};

TEST_F(InstanceTest, NamesRoundTrip) {
    // The id is right-aligned, so 42 here and 7 further down end in the same column. The 9 is the
    // length of the parent's name that follows it, which lets the parser find the end of a name
    // containing spaces or dots.
    const std::string n = InstanceName(42);
    EXPECT_EQ(n, "\tInstance          42  9parent.vi .vi");
    uChar base[256];
    int32 id = 0;
    EXPECT_TRUE(ParseInstanceName(PS(n).data(), base, &id));
    EXPECT_EQ(id, 42);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(base + 1), base[0]), "parent.vi");
    // The leading word is recognised whatever its case.
    EXPECT_TRUE(ParseInstanceName(PS("\tINSTANCE           7  3abc .vi").data(), base, &id));
    // Refused in turn: an ordinary name, a name without a number, and one whose stated length of
    // 99 runs past the text that is there.
    for (const char* bad : {"parent.vi", "\tInstance x", "\tInstance          42 99parent.vi .vi"})
        EXPECT_FALSE(ParseInstanceName(PS(bad).data(), base, &id)) << bad;
}

TEST_F(InstanceTest, ListedInstancesLoadWithTheirParentAndLeaveNoTemporaryFile) {
    PutVI(Parent({1, 0}, vf::BuildVI(SmallVI("inner.vi")).bytes));
    VIRec* parent = Open("parent.vi");
    ASSERT_NE(parent, nullptr);
    // The image was built as inner.vi, yet the VI is listed under the name made from its parent
    // and its number.
    VIRec* inst = InMemory(InstanceName(1));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(DSWord(inst->mainDS, 328), 41u);
    std::string text;
    // The path places the instance beside its parent; the temporary file it was read from does not
    // show.
    ASSERT_TRUE(GetPathText(inst->path, &text));
    EXPECT_EQ(text, Os(InstanceName(1)));
    // Instance 0 is the list, never an image: refused.
    EXPECT_EQ(InMemory(InstanceName(0)), nullptr);
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 0);
    EXPECT_EQ(VIInstanceFileCount(), 0);
    EXPECT_EQ(CountVIs(), 2);
}

TEST_F(InstanceTest, FindVIFileExtractsAnInstanceFromItsParent) {
    PutVI(Parent({1}, vf::BuildVI(SmallVI("inner.vi")).bytes));
    // The parent's file stands in the path like a folder, so beside the caller means inside
    // parent.vi.
    P where(Os("parent.vi\\x.vi"));
    MCCookie rf = 0;
    EXPECT_EQ(FindVIFile(where, PS(InstanceName(1)).data(), kVIAnyFileType, kFMOpenRead, &rf, nullptr), kFindBeside);
    ASSERT_NE(rf, 0u);
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 1);
    VIRemoveInstanceFiles(); // the file is still open: it stays
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 1);
    RCloseFile(rf);
    VIRemoveInstanceFiles();
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 0);
    // Loaded through the search: the temporary file goes after the load.
    P other(Os("parent.vi\\y.vi"));
    VIRec* vi = nullptr;
    // The load owns the extracted file from start to end, so here, unlike above, the test has
    // nothing to close or remove.
    EXPECT_TRUE(FindOrLoadVI(PS(InstanceName(1)).data(), other, &vi, 0x80, nullptr));
    EXPECT_NE(vi, nullptr);
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 0);
}

TEST_F(InstanceTest, CorruptOrMissingImagesFailWithoutLeavingFiles) {
    PutVI(Parent({1}, vf::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    P path(Os("parent.vi"));
    MCCookie rf = 0;
    // The test opens the parent itself and passes the open file to each call; LoadInstanceVI
    // leaves it open, and the test closes it.
    ASSERT_EQ(ROpenFile(path, kFMOpenRead, &rf, nullptr, nullptr), kMgErrNone);
    P dir(Os(""));
    VIRec* vi = nullptr;
    EXPECT_EQ(LoadInstanceVI(rf, 1, PS(InstanceName(1)).data(), dir, &vi), 6); // cannot be opened
    EXPECT_EQ(LoadInstanceVI(rf, 2, PS(InstanceName(2)).data(), dir, &vi), 6); // no such image
    EXPECT_EQ(LoadInstanceVI(rf, 0, PS(InstanceName(0)).data(), dir, &vi), 6); // the list itself
    EXPECT_EQ(vi, nullptr);
    RCloseFile(rf);
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 0);
    // An image that opens but does not load: the load fails, the file goes.
    vf::ViSpec broken = SmallVI("inner.vi");
    broken.omit = {vf::Fcc("CPTM")};
    // Written after the parent was closed, under the same name, so it has to be opened again to
    // see the new image.
    PutVI(Parent({1}, vf::BuildVI(broken).bytes));
    ASSERT_EQ(ROpenFile(path, kFMOpenRead, &rf, nullptr, nullptr), kMgErrNone);
    // The 0 says that the image was there and could be opened, not that a VI came of it: this one
    // lacks its connector pane. A caller cannot take 0 as proof of a loaded VI.
    EXPECT_EQ(LoadInstanceVI(rf, 1, PS(InstanceName(1)).data(), dir, &vi), 0);
    RCloseFile(rf);
    EXPECT_EQ(CountTemp(TempDirHost(), "instextr"), 0);
}

// ---- Smaller readers ----

TEST_F(LoaderTest, ConnectorPaneIsReadFromTheFileOrFromMemory) {
    PutHierarchy();
    P path(Os("leaf.vi"));
    UHandle pane = GetVIConnPaneFromFile(path);
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(TDCode(TDAt(*pane)), 0xF0);
    VIRec* leaf = Open("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    // The VI is in memory now, and the answer has to be the same byte for byte. Either way the
    // caller gets a handle to dispose of, as done below.
    UHandle fromMemory = GetVIConnPaneFromFile(path);
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(AZGetHandleSize(fromMemory), AZGetHandleSize(pane));
    EXPECT_EQ(std::memcmp(*fromMemory, *pane, size_t(AZGetHandleSize(pane))), 0);
    AZDisposeHandle(pane);
    AZDisposeHandle(fromMemory);
    P none(Os("none.vi"));
    EXPECT_EQ(GetVIConnPaneFromFile(none), nullptr);
}

TEST_F(LoaderTest, ConnectorPaneOfAnOldVersionKeepsItsOwnName) {
    // A cluster named "aT" of a Boolean named "s" and an I32, stored by
    // versions whose layout the loader mutates (16-bit Booleans, fill bytes
    // not yet cleared): the mutation must keep the cluster's name.
    const std::vector<uint8_t> stored = {0x00, 0x14, 0x40, 0x50, 0x00, 0x02, 0x00, 0x06, 0x40, 0x21,
                                         0x01, 0x73, 0x00, 0x04, 0x00, 0x03, 0x02, 0x61, 0x54, 0x00};
    for (uint32_t version : {0x4502003u, 0x6001FFFu}) {
        SCOPED_TRACE(version);
        vf::ViSpec plan = SmallVI("old.vi");
        plan.state.version = version;
        plan.replace[vf::Fcc("CPTM")] = stored;
        PutVI(plan);
        P path(Os("old.vi"));
        UHandle pane = GetVIConnPaneFromFile(path);
        ASSERT_NE(pane, nullptr);
        // The mutation keeps the stored size of 20 bytes, so the name at the end must not be
        // shifted or cut off.
        EXPECT_EQ(AZGetHandleSize(pane), 20);
        const TD* td = TDAt(*pane);
        EXPECT_EQ(TDSize(td), 20);
        EXPECT_EQ(TDCode(td), kTDCluster);
        EXPECT_EQ(TDCode(TDNthElt(td, 0)), kTDBoolean);
        EXPECT_EQ(TDCode(TDNthElt(td, 1)), kTDI32);
        const uChar* name = TDName(td);
        ASSERT_NE(name, nullptr);
        // The Boolean inside has a name too, "s", so picking up the wrong one would show here.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name) + 1, name[0]), "aT");
        AZDisposeHandle(pane);
    }
}

TEST_F(LoaderTest, DocumentationIsReadOnDemandFromTheVIsFile) {
    PutHierarchy();
    VIRec* leaf = Open("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    // Loading leaves the documentation unread; the first request below fetches it from the file,
    // which was closed after the load.
    EXPECT_EQ(leaf->description, nullptr);
    ASSERT_EQ(LoadVIDocResources(leaf, 0), kMgErrNone);
    ASSERT_NE(leaf->description, nullptr);
    // The description is a counted string, so its length comes from cnt and not from a terminating
    // zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*leaf->description)->str), size_t((*leaf->description)->cnt)),
              "Adds x and y.");
    ASSERT_NE(leaf->title, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*leaf->title + 1), (*leaf->title)[0]), "Leaf");
    // Read once: the title alone is read again on request.
    SetVITitle(leaf, PS("other").data(), nullptr, false);
    EXPECT_EQ(LoadVIDocResources(leaf, 0), kMgErrNone);
    // Still the five letters of "other": a plain second request reads nothing and leaves a changed
    // title alone. Passing 1 reads the title again and overwrites the change.
    EXPECT_EQ((*leaf->title)[0], 5);
    EXPECT_EQ(LoadVIDocResources(leaf, 1), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*leaf->title + 1), (*leaf->title)[0]), "Leaf");
    // Without a file or a path there is nothing to read.
    leaf->iconRead = false;
    // The mark cleared just before would otherwise let the call return early with success, as the
    // second request did. With the path gone too, it has to try and fail.
    FDestroyPath(&leaf->path);
    EXPECT_EQ(LoadVIDocResources(leaf, 0), kMgErrNotFound);
}

TEST_F(LoaderTest, DataOffsetsOfTypeMapElements) {
    PutHierarchy();
    VIRec* leaf = Open("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    const TD* map = TDAt(*leaf->typeMap);
    const TD* e = TDClusterFirstElt(TDSkipWrapper(map));
    int32 expected = 0;
    for (int32 i = 0; i < 4; ++i, e = TDNextElt(e)) {
        // The function takes the byte offset of an element's descriptor within the map and gives
        // the offset of its data. For the four elements the answers are 0, 328, 332 and 336.
        const int32 tdOffset = int32(reinterpret_cast<const uChar*>(e) - *leaf->typeMap);
        EXPECT_EQ(DSOffsetForTDOffset(leaf->typeMap, tdOffset), expected) << i;
        expected += i == 0 ? 328 : 4;
    }
    ReportCapture cap;
    // Offset 3 is not where an element starts, and a null map has none. Both answer 0, which is
    // also the right offset of the first element, so the report is what tells a failure apart.
    EXPECT_EQ(DSOffsetForTDOffset(leaf->typeMap, 3), 0);
    EXPECT_EQ(DSOffsetForTDOffset(nullptr, 4), 0);
    EXPECT_EQ(cap.Count("bad tdOffset?") + cap.Count("no ds tm, or bad td!"), 2);
}

TEST_F(LoaderTest, ExternalTargetsWaitAndMarkTheMissingExternal) {
    // The mark stays set once something was missed, so it is cleared first; otherwise an earlier
    // load could make the check below pass.
    LinkLoadClearMissingExternal();
    for (uInt32 cls : {kLinkSubroutine, kLinkScriptTable, kLinkExtFunc, kLinkExtLib})
        EXPECT_EQ(LinkObjLoad(PS("lib:f").data(), cls, nullptr, nullptr, kLinkDataSpace, nullptr), 0);
    EXPECT_TRUE(LinkLoadMissingExternal());
    EXPECT_EQ(LinkObjLoad(PS("x.vi").data(), kLinkDataSpace, nullptr, nullptr, kLinkDataSpace, nullptr), 0);
    // A VI is loaded only for a VI holder or none.
    PutHierarchy();
    // The file of leaf.vi is there to be found, so the 0 comes from the kind of holder, a panel
    // heap, and nothing is loaded.
    EXPECT_EQ(LinkObjLoad(PS("leaf.vi").data(), kLinkVI, nullptr, nullptr, kLinkPanelHeap, nullptr), 0);
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
}

} // namespace
