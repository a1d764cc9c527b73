// Tests of VI library archives on archives written by the independent
// fixture builder: every member's bytes read back, opening members as
// resource files from memory and through temporary files (the threshold,
// unique names across threads, removal), the one-archive cache, look-ups,
// listing, file information, bad directory entries, corrupt members, and
// adding and removing members checked by the builder's own reader.
//
// Loading a VI hierarchy from an archive through the loader is tested with
// the loader.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <random>
#include <thread>

#include "mgsource/settings/config.h"
#include "mgsource/text/support.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtest;
namespace vf = vifixture;
using P = qxtest::TestPath;

// The reverse of PS: the length comes from the first byte, so zero bytes in the text are kept. p
// must not be null.
std::string Text(ConstPStr p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

class ArchiveTest : public ArchiveFixture {
protected:
    void PutHierarchy() { Put("hierarchy.qlb", FixtureFile("hierarchy.qlb")); }
    // Each successful call needs its own CloseArchive, also when the cookie is one that was handed
    // out before.
    MgErr Open(const std::string& name, MCCookie* rf, int32 mode = kFMOpenRead) {
        P path(Os(name));
        return OpenArchive(path, rf, mode, nullptr, nullptr);
    }
    // The bytes of a member resource file opened by the archive code: every
    // resource of the original member file is there with the same data.
    void ExpectSameResources(MCCookie member, const Bytes& original) {
        // The check runs one way: resources that the member has beyond the original are not
        // noticed. A failed ASSERT leaves only this helper, so the caller still goes on to close
        // the member.
        const resfixture::ReadResult rr = resfixture::Read(original);
        ASSERT_TRUE(rr.ok());
        for (const resfixture::Resource& r : rr.contents.resources) {
            UHandle h = nullptr;
            ASSERT_EQ(RGet(member, r.type, r.id, &h), kMgErrNone) << resfixture::FccText(r.type) << " " << r.id;
            EXPECT_EQ(HandleBytes(h), r.data);
        }
    }
};

TEST_F(ArchiveTest, DirectoryEntrySpans) {
    // The spans fit 32 fixed bytes plus the length byte and name rounded up to a multiple of 4: 6
    // letters give 32 + 8 = 40, 7 still fit in 8, and 8 letters need 12, so 44.
    EXPECT_EQ(ADirEntrySpan(6), 40);
    EXPECT_EQ(ADirEntrySpan(7), 40);
    EXPECT_EQ(ADirEntrySpan(8), 44);
    for (int len : {6, 7, 8}) {
        // Only the first name varies, because the distance between the two offsets is the span of
        // the first entry.
        std::vector<vf::ArchiveMember> ms = {PlainMember(std::string(size_t(len), 'a'), {1}), PlainMember("next", {2})};
        std::vector<size_t> offsets;
        vf::EncodeDirectory(ms, &offsets);
        EXPECT_EQ(int(offsets[1] - offsets[0]), ADirEntrySpan(len));
    }
}

TEST_F(ArchiveTest, EveryMemberOfTheHierarchyReadsBack) {
    PutHierarchy();
    // The expected values come from the fixture builder's reader, so an error in the engine's own
    // reading cannot hide on both sides of a comparison.
    const vf::ArchiveRead model = vf::ReadArchive(FixtureFile("hierarchy.qlb"));
    ASSERT_EQ(model.members.size(), 4u);
    MCCookie arc = 0;
    uInt32 type = 0, creator = 0;
    P path(Os("hierarchy.qlb"));
    ASSERT_EQ(OpenArchive(path, &arc, kFMOpenRead, &type, &creator), kMgErrNone);
    EXPECT_EQ(type, kArchiveFileType);
    EXPECT_EQ(creator, kArchiveCreator);
    for (const vf::ArchiveMember& m : model.members) {
        SCOPED_TRACE(m.name);
        // Any case finds it.
        std::string upper = m.name;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        uInt32 t = 0;
        int32 id = 0, version = 0;
        ASSERT_EQ(ArchiveLookupEntry(arc, PS(upper).data(), &t, &id, &version), kMgErrNone);
        EXPECT_EQ(t, m.type);
        EXPECT_EQ(id, m.id);
        EXPECT_EQ(uInt32(version), m.version);
        UPtr entry = GetADEntryForName(arc, PS(m.name).data());
        ASSERT_NE(entry, nullptr);
        // The look-up ignores case, but the entry itself keeps the spelling that was stored.
        EXPECT_EQ(Text(entry + kADirEntryName), m.name);

        UHandle h = nullptr;
        ASSERT_EQ(ArchiveExtractResourceHandle(arc, PS(m.name).data(), &h), kMgErrNone);
        EXPECT_EQ(HandleBytes(h), m.contents);
        // The extracted handle belongs to the caller, so it is freed in each round.
        AZDisposeHandle(h);
        int32 size = 0;
        ASSERT_EQ(ArchiveMemberSize(arc, id, &size), kMgErrNone);
        EXPECT_EQ(size_t(size), m.contents.size());

        MCCookie member = 0;
        // With no destination path the member is opened as a resource file and its cookie comes
        // back in member; with a path, as in the tests below, it is written out as a plain file.
        ASSERT_EQ(ArchiveExtractMember(arc, id, nullptr, &member, t), kMgErrNone);
        ExpectSameResources(member, m.contents);
        EXPECT_EQ(RCloseFile(member), kMgErrNone);

        uInt32 found = 0;
        // This look-up goes by the archive's path and not by the open cookie, and has to work
        // while arc is still open.
        EXPECT_EQ(FileInArchive(path, PS(m.name).data(), &found), kMgErrNone);
        EXPECT_EQ(found, m.type);
    }
    uInt32 t = 0;
    int32 id = 0;
    EXPECT_EQ(ArchiveLookupEntry(arc, PS("absent.vi").data(), &t, &id, nullptr), kMgErrNotFound);
    // A failed look-up sets the id to -1; it does not leave the 0 it was given.
    EXPECT_EQ(id, -1);
    EXPECT_EQ(GetADEntryForName(arc, PS("absent.vi").data()), nullptr);
    EXPECT_EQ(FileInArchive(path, PS("absent.vi").data(), &t), kMgErrNotFound);
    CloseArchive(arc);
}

TEST_F(ArchiveTest, PlainMembersExtractToFilesWithTheirTimes) {
    vf::ArchiveSpec plan;
    // The contents differ on purpose: a run of zeros longer than 65535 bytes, a short mix with
    // zeros that is stored uncompressed, and a run without a single zero.
    plan.members = {PlainMember("packed.txt", Bytes(70000, 0)), PlainMember("stored.bin", {0, 1, 2, 0, 3}, false),
                    PlainMember("dense.bin", Bytes(5000, 0x5A))};
    Put("plain.qlb", vf::BuildArchive(plan).bytes);
    for (const vf::ArchiveMember& m : plan.members) {
        SCOPED_TRACE(m.name);
        P member(Os("plain.qlb\\" + m.name));
        P dest("C:\\out-" + m.name);
        uInt32 type = 0;
        // Starts at zero so that the expected -1 values prove that the call wrote both.
        int16 pair[2] = {0, 0};
        ASSERT_EQ(ArchiveOpenMemberByPath(member, dest, nullptr, &type, pair), kMgErrNone);
        EXPECT_EQ(type, m.type);
        EXPECT_EQ(pair[0], -1);
        EXPECT_EQ(pair[1], -1);
        EXPECT_EQ(resfixture::LoadFile(mRoot.Host("C/out-" + m.name)).value_or(Bytes{}), m.contents);
        FileInfoRecord info{};
        ASSERT_EQ(FGetInfo(dest, &info), kMgErrNone);
        // On the extracted file only the modification time is compared; the creation time is
        // checked below through the archive's own file information.
        EXPECT_EQ(info.mdate, m.modified);
        ArchiveFileInfo ai{};
        ASSERT_EQ(ArchiveGetFileInfo(member, &ai), kMgErrNone);
        EXPECT_EQ(ai.type, m.type);
        EXPECT_EQ(ai.creator, kArchiveCreator);
        EXPECT_EQ(ai.cdate, m.created);
        EXPECT_EQ(ai.mdate, m.modified);
    }
    // A plain file is no resource file: opening it as one fails and leaves
    // no temporary file.
    P member(Os("plain.qlb\\dense.bin"));
    MCCookie rf = 0;
    EXPECT_NE(ArchiveOpenMemberByPath(member, nullptr, &rf, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(rf, 0u);
}

TEST_F(ArchiveTest, OpeningForAnythingButReadingIsNotSupported) {
    PutHierarchy();
    // b starts at 7 so that the first refused mode proves that a failed open clears the cookie.
    MCCookie a = 0, b = 7, c = 0;
    ASSERT_EQ(Open("hierarchy.qlb", &a), kMgErrNone);
    for (int32 mode : {kFMOpenReadWrite, kFMOpenWrite, kFMOpenWriteTruncate}) {
        EXPECT_EQ(Open("hierarchy.qlb", &b, mode), kMgErrNotSupported);
        EXPECT_EQ(b, 0u);
    }
    // The cache was not touched: the same file again.
    ASSERT_EQ(Open("hierarchy.qlb", &c), kMgErrNone);
    EXPECT_EQ(a, c);
    // Two opens succeeded, so two closes are due even though both cookies are equal.
    CloseArchive(c);
    CloseArchive(a);
}

TEST_F(ArchiveTest, TwoOpensShareTheFileAndTwoClosesCloseItOnce) {
    PutHierarchy();
    MCCookie a = 0, b = 0;
    ASSERT_EQ(Open("hierarchy.qlb", &a), kMgErrNone);
    ASSERT_EQ(Open("hierarchy.qlb", &b), kMgErrNone);
    EXPECT_EQ(a, b);
    UHandle h = nullptr;
    CloseArchive(a);
    // After the first close the cookie must still serve its second user; after the second one the
    // same cookie is no longer a resource file, and closing it directly is refused too.
    EXPECT_EQ(RGet(b, kArchiveDirType, 0, &h), kMgErrNone) << "still open for its second user";
    CloseArchive(b);
    EXPECT_EQ(RGet(b, kArchiveDirType, 0, &h), kMgErrNotResFile);
    EXPECT_EQ(RCloseFile(b), kMgErrNotResFile);
}

TEST_F(ArchiveTest, AFileThatIsNoArchiveIsRefusedAndClosed) {
    Put("top.vi", FixtureFile("top.vi"));
    // A nonzero start shows that the refusal clears the cookie.
    MCCookie rf = 5;
    // top.vi is a sound resource file but no archive, which gives kMgErrArg; a file that does not
    // exist gives kMgErrNotFound below.
    EXPECT_EQ(Open("top.vi", &rf), kMgErrArg);
    EXPECT_EQ(rf, 0u);
    // Nothing holds it open: it can be replaced.
    P path(Os("top.vi"));
    EXPECT_EQ(WriteBlockToFile(path, "x", 1), kMgErrNone);
    EXPECT_EQ(Get("top.vi"), Bytes{'x'});
    EXPECT_EQ(Open("missing.qlb", &rf), kMgErrNotFound);
}

// What RecordCleanup answers. With 0 RTSetArchiveCache does not turn caching on and returns 0;
// with 1 it goes ahead.
int32 gCleanupResult = 0;
// The calls seen by RecordCleanup. They are kept in a global because a plain function installed as
// a seam cannot capture test state, so a test has to clear them before use.
std::vector<std::pair<ArchiveCleanupProc, int32>> gCleanupCalls;
int32 RecordCleanup(ArchiveCleanupProc proc, void*, int32 mode) {
    gCleanupCalls.emplace_back(proc, mode);
    return gCleanupResult;
}

TEST_F(ArchiveTest, CachingKeepsTheArchiveOpenUntilItIsTurnedOff) {
    PutHierarchy();
    // Without a calling VI nothing changes.
    EXPECT_EQ(RTSetArchiveCache(1), 0);
    // Static because Install gets the address and the seams stay installed until TearDown, after
    // the test body has returned.
    static constexpr ArchiveSeams kSeams = {[] { return false; }, [] { return MCCookie(0); }, &RecordCleanup};
    gArchiveSeams.Install(&kSeams);
    gCleanupCalls.clear();
    gCleanupResult = 0;
    EXPECT_EQ(RTSetArchiveCache(1), 0);
    gCleanupResult = 1;
    ASSERT_EQ(RTSetArchiveCache(1), 1);
    // The refused and the accepted request each asked for a clean-up, so two calls are recorded;
    // the one made before the seams were installed is not among them.
    ASSERT_EQ(gCleanupCalls.size(), 2u);
    EXPECT_EQ(gCleanupCalls[1].second, 2);

    MCCookie a = 0, b = 0;
    ASSERT_EQ(Open("hierarchy.qlb", &a), kMgErrNone);
    // This is the only user's close. Without caching it would close the file, as the test of two
    // opens shows.
    CloseArchive(a);
    UHandle h = nullptr;
    EXPECT_EQ(RGet(a, kArchiveDirType, 0, &h), kMgErrNone) << "kept open by the cache";
    ASSERT_EQ(Open("hierarchy.qlb", &b), kMgErrNone);
    EXPECT_EQ(a, b);
    CloseArchive(b);
    {
        // The block ends this capture before the second one starts, so that each count covers its
        // own calls only. Turning caching off in the regular way must not report anything.
        ReportCapture rc;
        EXPECT_EQ(RTSetArchiveCache(0), 1);
        EXPECT_EQ(gCleanupCalls.back().second, 0);
        EXPECT_EQ(rc.Count("stop arc caching?"), 0);
    }
    EXPECT_EQ(RGet(a, kArchiveDirType, 0, &h), kMgErrNotResFile) << "flushed when caching ended";
    ReportCapture rc;
    // Caching has already ended, so this second clean-up has nothing to match and must report it.
    ArchiveCacheCleanup();
    EXPECT_EQ(rc.Count("stop arc caching?"), 1);
    // Evens out the surplus clean-up above, so that the tests that follow start from a balanced
    // state.
    ArchiveCacheEnable();
}

TEST_F(ArchiveTest, ShutdownReportsAnArchiveStillCached) {
    PutHierarchy();
    ArchiveCacheEnable();
    MCCookie a = 0;
    ASSERT_EQ(Open("hierarchy.qlb", &a), kMgErrNone);
    ReportCapture rc;
    // The cached archive is reported but is not an error: the call still answers kMgErrNone.
    EXPECT_EQ(CleanUpArchive(), kMgErrNone);
    EXPECT_EQ(rc.Count("CleanUpArchive: gCachedArc.path non-NULL"), 1);
    // Matches the ArchiveCacheEnable above. The open had no CloseArchive, so the file is then
    // closed directly and the result is ignored.
    ArchiveCacheCleanup();
    RCloseFile(a);
}

TEST_F(ArchiveTest, TheThresholdChoosesMemoryOrATemporaryFile) {
    EXPECT_EQ(ArchiveMemoryLimit(), kArchiveDefaultMemoryLimit);
    // A negative setting is not taken over: the limit falls back to the default.
    int32 negative = -3;
    ASSERT_EQ(CfgWrite(kCfgInt32, "maxVISizeForMemoryUncompress", &negative), kMgErrNone);
    ArchiveReadSettings();
    EXPECT_EQ(ArchiveMemoryLimit(), kArchiveDefaultMemoryLimit);

    PutHierarchy();
    const Bytes top = FixtureFile("top.vi");
    P member(Os("hierarchy.qlb\\top.vi"));
    struct Case {
        int32 limit;
        bool throughTemp;
    };
    // A member stays in memory only when it is smaller than the limit: one of 1000 bytes does so
    // at a limit of 1001 and goes through a file at 1000. The memory case must run first, since a
    // temporary file can outlast its member until CleanUpArchive and would spoil the check that
    // none exists.
    for (const Case c : {Case{int32(top.size()) + 1, false}, Case{int32(top.size()), true}}) {
        SCOPED_TRACE(c.limit);
        ASSERT_EQ(CfgWrite(kCfgInt32, "maxVISizeForMemoryUncompress", &c.limit), kMgErrNone);
        // CfgWrite alone changes nothing in the archive code; the limit is taken over when the
        // settings are read again.
        ArchiveReadSettings();
        ASSERT_EQ(ArchiveMemoryLimit(), c.limit);
        MCCookie rf = 0;
        uInt32 type = 0;
        ASSERT_EQ(ArchiveOpenMemberByPath(member, nullptr, &rf, &type, nullptr), kMgErrNone);
        EXPECT_EQ(type, kArchiveVIType);
        EXPECT_EQ(Exists(Temp("uarc%ld.vi")), c.throughTemp);
        if (c.throughTemp) {
            // The temporary file holds the member uncompressed, byte for byte.
            EXPECT_EQ(resfixture::LoadFile(Temp("uarc%ld.vi")).value_or(Bytes{}), top);
        }
        ExpectSameResources(rf, top);
        EXPECT_EQ(RCloseFile(rf), kMgErrNone);
    }
    // Removed at shutdown.
    EXPECT_EQ(CleanUpArchive(), kMgErrNone);
    EXPECT_FALSE(Exists(Temp("uarc%ld.vi")));
}

// A member opened from memory when every resource refnum is taken: the
// extraction answers 2 and the member's image is freed once (a second free
// of it ends the engine).
TEST_F(ArchiveTest, AMemberThatGetsNoRefnumIsRefusedAndItsImageFreedOnce) {
    PutHierarchy();
    MCCookie arc = 0;
    ASSERT_EQ(Open("hierarchy.qlb", &arc), kMgErrNone);
    uInt32 type = 0;
    int32 id = 0;
    ASSERT_EQ(ArchiveLookupEntry(arc, PS("top.vi").data(), &type, &id, nullptr), kMgErrNone);
    // The file behind the open archive serves as the target of all the extra refnums, so no
    // further file has to be opened.
    ResFile* archiveFile = RLookupFile(arc, true);
    // The jar holds 2^20 refnums: take every one that is left.
    std::vector<MCCookie> taken;
    taken.reserve(1u << 20);
    for (int32 i = 0; i < (1 << 20); ++i) {
        const MCCookie c = RRegisterFile(archiveFile, kResRefKindReader);
        // A zero cookie means that no refnum is left. The loop bound equals the capacity, so the
        // loop ends even if that answer never came.
        if (!c) break;
        taken.push_back(c);
    }
    ASSERT_GT(taken.size(), 0u);
    MCCookie member = 0;
    EXPECT_EQ(ArchiveExtractMember(arc, id, nullptr, &member, type), kMgErrMemFull);
    EXPECT_EQ(member, 0u);
    // The refnums must be given back before the archive is closed, as they all refer to its file,
    // and before the retry, which needs one.
    for (MCCookie c : taken)
        RUnregisterFile(c);
    // With refnums free again the same member opens.
    ASSERT_EQ(ArchiveExtractMember(arc, id, nullptr, &member, type), kMgErrNone);
    EXPECT_EQ(RCloseFile(member), kMgErrNone);
    CloseArchive(arc);
}

TEST_F(ArchiveTest, MembersOpenAtOnceGetTemporaryFilesOfTheirOwn) {
    // No size is below a limit of 0, so each member goes through a temporary file.
    int32 zero = 0;
    ASSERT_EQ(CfgWrite(kCfgInt32, "maxVISizeForMemoryUncompress", &zero), kMgErrNone);
    ArchiveReadSettings();
    PutHierarchy();
    const char* names[] = {"top.vi", "mid.vi", "leaf.vi", "ring.ctl"};
    // All four stay open until the names are checked, so that no name can become free and be used
    // again.
    MCCookie open[4] = {};
    for (int i = 0; i < 4; i++) {
        P member(Os(std::string("hierarchy.qlb\\") + names[i]));
        ASSERT_EQ(ArchiveOpenMemberByPath(member, nullptr, &open[i], nullptr, nullptr), kMgErrNone) << names[i];
    }
    // The number in the name only grows when a name is taken, and the extension is part of the
    // name: the three VIs get uarc, uarc2 and uarc3, while the control can use plain uarc with
    // .ctl.
    for (const char* t : {"uarc%ld.vi", "uarc2%ld.vi", "uarc3%ld.vi", "uarc%ld.ctl"})
        EXPECT_TRUE(Exists(Temp(t))) << t;
    for (int i = 0; i < 4; i++) {
        // Comparing only after all are open shows that no later extraction wrote over the file of
        // an earlier one.
        ExpectSameResources(open[i], FixtureFile(names[i]));
        RCloseFile(open[i]);
    }
    EXPECT_EQ(CleanUpArchive(), kMgErrNone);
    for (const char* t : {"uarc%ld.vi", "uarc2%ld.vi", "uarc3%ld.vi", "uarc%ld.ctl"})
        EXPECT_FALSE(Exists(Temp(t))) << t;
}

TEST_F(ArchiveTest, TwoThreadsOpeningMembersDoNotShareATemporaryFile) {
    int32 zero = 0;
    ASSERT_EQ(CfgWrite(kCfgInt32, "maxVISizeForMemoryUncompress", &zero), kMgErrNone);
    ArchiveReadSettings();
    PutHierarchy();
    const std::string names[2] = {"top.vi", "leaf.vi"};
    // The originals are read before the threads start, so the workers share them for reading only.
    std::vector<resfixture::ReadResult> originals;
    for (const std::string& n : names)
        originals.push_back(resfixture::Read(FixtureFile(n)));
    // The workers count their failures instead of asserting; the main thread checks the sum after
    // both have been joined.
    std::atomic<int> failures{0};
    auto worker = [&](int which) {
        // Each round opens, reads and closes the member anew, so that the two threads keep
        // competing for the temporary names.
        for (int round = 0; round < 25; round++) {
            P member(Os("hierarchy.qlb\\" + names[which]));
            MCCookie rf = 0;
            if (ArchiveOpenMemberByPath(member, nullptr, &rf, nullptr, nullptr) != kMgErrNone) {
                failures++;
                // There is no cookie to read or close after a failed open.
                continue;
            }
            for (const resfixture::Resource& r : originals[size_t(which)].contents.resources) {
                UHandle h = nullptr;
                // The order matters: the handle is looked at only when RGet succeeded.
                if (RGet(rf, r.type, r.id, &h) != kMgErrNone || HandleBytes(h) != r.data) failures++;
            }
            RCloseFile(rf);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CleanUpArchive(), kMgErrNone);
    for (const char* t : {"uarc%ld.vi", "uarc2%ld.vi", "uarc3%ld.vi"})
        EXPECT_FALSE(Exists(Temp(t))) << t;
}

TEST_F(ArchiveTest, ABadDirectoryEntryOnlySpoilsItsOwnMember) {
    vf::ArchiveSpec plan;
    // The ids follow the order of the members from 1, so nodata.txt is 4, wrongname.txt is 5 and
    // good2.txt is 7; the resource changes below rely on this.
    plan.members = {PlainMember("good.txt", {1, 0, 2}),  PlainMember("twice.txt", {3}),
                    PlainMember("TWICE.txt", {4}),       PlainMember("nodata.txt", {5}),
                    PlainMember("wrongname.txt", {6}),   PlainMember("sameid.txt", {7}),
                    PlainMember("good2.txt", {8}, false)};
    plan.writePalettes = false;
    plan.members[5].id = 7; // shares good2.txt's id
    resfixture::Contents c;
    {
        // The builder refuses names equal without regard to case: build
        // with another name, then rename in the directory.
        vf::ArchiveSpec ok = plan;
        ok.members[2].name = "other.txt";
        c = vf::ArchiveContents(ok);
        vf::ArchiveSpec dirSpec = plan;
        for (resfixture::Resource& r : c.resources) {
            // The directory is encoded from the plan with the clashing names, while the resources
            // come from the accepted copy. Only the directory therefore holds both twice.txt and
            // TWICE.txt.
            if (r.type == resfixture::Fcc("ADir")) r.data = vf::EncodeDirectory(dirSpec.members);
            // With its type changed the data of member 4 can no longer be found: the look-up still
            // succeeds, as it needs only the directory, and the extraction answers kMgErrNoMatch.
            if (r.id == 4 && (r.type == resfixture::Fcc("CPRF"))) r.type = resfixture::Fcc("XXXX"); // nodata
            // The data is there but carries another member's name, which the extraction must treat
            // as corrupt and not hand out.
            if (r.id == 5 && r.type == resfixture::Fcc("CPRF")) r.name = "good.txt";                // wrong name
        }
    }
    Put("bad.qlb", resfixture::Write(c).bytes);
    MCCookie arc = 0;
    ASSERT_EQ(Open("bad.qlb", &arc), kMgErrNone);
    struct Case {
        const char* name;
        MgErr lookup;
        MgErr extract;
    };
    // Names equal but for case, and ids used twice, already fail at the look-up, because the entry
    // meant cannot be told. good2.txt fails along with sameid.txt for that reason. The extract
    // value of those rows is not used.
    const Case cases[] = {
        {"good.txt", kMgErrNone, kMgErrNone},      {"twice.txt", kMgErrCorrupt, 0},
        {"nodata.txt", kMgErrNone, kMgErrNoMatch}, {"wrongname.txt", kMgErrNone, kMgErrCorrupt},
        {"sameid.txt", kMgErrCorrupt, 0},          {"good2.txt", kMgErrCorrupt, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int32 id = 0;
        uInt32 type = 0;
        EXPECT_EQ(ArchiveLookupEntry(arc, PS(k.name).data(), &type, &id, nullptr), k.lookup);
        // After a failed look-up there is no usable id, so extraction is not tried.
        if (k.lookup) continue;
        UHandle h = nullptr;
        HandleOutputBuf unused(4);
        P dest(std::string("C:\\x-") + k.name);
        EXPECT_EQ(ArchiveExtractMember(arc, id, dest, nullptr, type), k.extract);
        // A failed extraction must not leave a file behind, not even a partial one.
        EXPECT_EQ(Exists(mRoot.Host(std::string("C/x-") + k.name)), k.extract == kMgErrNone);
        (void)h;
    }
    // The listing still shows every entry.
    CPStrHandle names = nullptr;
    ASSERT_EQ(ArchiveListFiles(arc, &names, nullptr, nullptr, 0, nullptr, 0), kMgErrNone);
    // Seven includes both spellings of twice.txt and both members with id 7, since listing does
    // not resolve the clashes.
    EXPECT_EQ((*names)->cnt, 7);
    AZDisposeHandle(reinterpret_cast<UHandle>(names));
    CloseArchive(arc);
}

TEST_F(ArchiveTest, ATruncatedDirectoryKeepsTheEntriesBeforeTheCut) {
    vf::ArchiveSpec plan;
    plan.members = {PlainMember("first.txt", {1}), PlainMember("second.txt", {2})};
    resfixture::Contents c = vf::ArchiveContents(plan);
    for (resfixture::Resource& r : c.resources)
        if (r.type == resfixture::Fcc("ADir")) {
            // By the spans tested above, second.txt takes 32 + 12 = 44 bytes, so a cut of 20 ends
            // inside it and leaves first.txt whole.
            r.data.resize(r.data.size() - 20); // into the second entry
            // The reader therefore has to stop where the data ends and cannot go by the count.
            r.data[23] = 200;                  // and a count far too large
        }
    Put("cut.qlb", resfixture::Write(c).bytes);
    MCCookie arc = 0;
    ASSERT_EQ(Open("cut.qlb", &arc), kMgErrNone);
    EXPECT_EQ(ArchiveLookupEntry(arc, PS("first.txt").data(), nullptr, nullptr, nullptr), kMgErrNone);
    // The cut entry counts as absent, not as corrupt.
    EXPECT_EQ(ArchiveLookupEntry(arc, PS("second.txt").data(), nullptr, nullptr, nullptr), kMgErrNotFound);
    CloseArchive(arc);
}

TEST_F(ArchiveTest, CorruptCompressedMembersAreErrors) {
    const Bytes contents = FixtureFile("mid.vi");
    const Bytes packed = vf::Compress(contents);
    // The fixed seed gives the same damage in each run, so a failure can be repeated.
    std::mt19937 rng(77);
    for (int round = 0; round < 24; round++) {
        Bytes bad = packed;
        // Rounds 0 to 11 cut the packed data to between 0 and size - 1 bytes, so at least one byte
        // is missing; rounds 12 to 23 keep the length and flip a single bit.
        if (round < 12)
            bad.resize(size_t(rng() % packed.size()));
        else
            bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
        vf::ArchiveSpec plan;
        // The archive is built from sound contents and only the packed data is swapped afterwards,
        // so directory and names stay valid and the damage is met when unpacking.
        plan.members = {PlainMember("m.vi", contents)};
        plan.writePalettes = false;
        resfixture::Contents c = vf::ArchiveContents(plan);
        for (resfixture::Resource& r : c.resources)
            if (r.type == resfixture::Fcc("CPRF")) r.data = bad;
        Put("corrupt.qlb", resfixture::Write(c).bytes);
        P member(Os("corrupt.qlb\\m.vi"));
        MCCookie rf = 0;
        const MgErr err = ArchiveOpenMemberByPath(member, nullptr, &rf, nullptr, nullptr);
        if (err == kMgErrNone) RCloseFile(rf); // a flipped data byte may still be a resource file
        // Only a cut must give an error. For a flipped bit the test asks no more than that the
        // call returns and that an opened file can be closed.
        if (round < 12) {
            EXPECT_NE(err, kMgErrNone) << "cut to " << bad.size();
        }
    }
}

TEST_F(ArchiveTest, ListingSortsByTheMode) {
    vf::ArchiveSpec plan;
    plan.members = {PlainMember("delta", {1}), PlainMember("Alpha", {2}), PlainMember("charlie", {3}),
                    PlainMember("bravo", {4})};
    // The flag 0x10 marks delta and charlie as top-level members, which mode 2 puts first.
    plan.members[0].flags = 0x10;
    plan.members[2].flags = 0x10;
    plan.members[3].type = vf::kTypeVI; // a VI whose name says template
    plan.members[3].name = "bravo.vit";
    plan.members[3].contents = FixtureFile("noop.vi");
    Put("list.qlb", vf::BuildArchive(plan).bytes);
    P path(Os("list.qlb"));
    struct Case {
        int32 mode;
        std::vector<std::string> order;
    };
    // Mode 0 keeps the directory order and mode 1 sorts by name without regard to case. Mode 2
    // puts the flagged members first and sorts by name within each group: charlie, delta, then
    // Alpha, bravo.vit. For these members mode 3 gives the same order as mode 1.
    const Case cases[] = {
        {0, {"delta", "Alpha", "charlie", "bravo.vit"}},
        {1, {"Alpha", "bravo.vit", "charlie", "delta"}},
        {2, {"charlie", "delta", "Alpha", "bravo.vit"}},
        {3, {"Alpha", "bravo.vit", "charlie", "delta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CPStrHandle names = nullptr;
        UHandle ft = nullptr, fti = nullptr, reserved = nullptr;
        ASSERT_EQ(ArchiveListDir(path, &names, &ft, &fti, c.mode, &reserved, 1), kMgErrNone);
        ASSERT_EQ((*names)->cnt, 4);
        std::vector<std::string> got;
        for (int32 i = 0; i < 4; i++)
            got.push_back(Text(CPStrIndex(names, i)));
        EXPECT_EQ(got, c.order);
        for (int32 i = 0; i < 4; i++) {
            int32 row[3];
            // A row of fti is three 4-byte values: flags, type and member id. A row of ft is the
            // first two of them, hence the strides of 12 and 8 and the comparison of 8 bytes.
            std::memcpy(row, *fti + 12 * i, 12);
            // Worked out from the name, because the position of a member changes with the mode.
            const bool top = got[size_t(i)] == "delta" || got[size_t(i)] == "charlie";
            // The member's own flag 0x10 is added to the 3 that each row has: 0x13 for delta and
            // charlie, 3 for the others.
            EXPECT_EQ(row[0], top ? 0x13 : 3);
            EXPECT_EQ(std::memcmp(*ft + 8 * i, row, 8), 0);
            if (got[size_t(i)] == "bravo.vit") {
                // The directory says plain VI; the listing answers the template type because the
                // name ends in .vit.
                EXPECT_EQ(uInt32(row[1]), kArchiveTemplateVIType);
            }
            // The id goes with the member and not with its place in the list: delta was built
            // first and stays 1 in each order.
            if (got[size_t(i)] == "delta") {
                EXPECT_EQ(row[2], 1);
            }
        }
        // Four bytes for each of the four members.
        EXPECT_EQ(AZGetHandleSize(reserved), 16);
        for (UHandle h : {reinterpret_cast<UHandle>(names), ft, fti, reserved})
            AZDisposeHandle(h);
    }
}

TEST_F(ArchiveTest, AddingAndRemovingMembersGivesAnArchiveTheBuilderReads) {
    PutHierarchy();
    P path(Os("hierarchy.qlb"));
    MCCookie rf = 0;
    // Opened through the resource manager, since OpenArchive refuses to open for writing.
    ASSERT_EQ(ROpenFile(path, kFMOpenReadWrite, &rf, nullptr, nullptr), kMgErrNone);
    // Adds one member and returns the engine's answer. The handle is a copy of the bytes and is
    // freed here after the add, whether that succeeded or not.
    auto add = [&](const std::string& name, const Bytes& bytes, uInt32 type, uInt32 flags, Bool32 keepOut = 0) {
        UHandle h = nullptr;
        EXPECT_EQ(AZNewHandleFromBytes(bytes.data(), &h, int32(bytes.size())), kMgErrNone);
        const MgErr err =
            ArchiveAddMemoryFile(rf, h, 0xD2000000, 0xD1000000, PS(name).data(), type, 0x7006061, 0, keepOut, flags);
        AZDisposeHandle(h);
        return err;
    };
    // Has zeros singly and in a row and does not end in one, so a reader that stops at a zero
    // would be noticed.
    const Bytes text = {'h', 0, 'i', 0, 0, 0, '!'};
    EXPECT_EQ(add("notes.txt", text, FourCC("TEXT"), 0), kMgErrNone);
    EXPECT_EQ(add("raw.bin", Bytes(3000, 9), FourCC("BINA"), kArchiveAddStored | kArchiveAddTopLevel), kMgErrNone);
    EXPECT_EQ(add("noop.vi", FixtureFile("noop.vi"), kArchiveVIType, kArchiveAddTopLevel), kMgErrNone);
    EXPECT_EQ(add("hidden.vi", FixtureFile("reentrant.vi"), kArchiveVIType, 0, 1), kMgErrNone);
    // Replacing a member keeps its id and creation time.
    EXPECT_EQ(add("MID.vi", FixtureFile("defaults.vi"), kArchiveVIType, 0), kMgErrNone);
    // A VI without a connector pane cannot be added.
    EXPECT_NE(add("broken.vi", text, kArchiveVIType, 0), kMgErrNone);
    // Removal ignores case too. The second attempt then finds nothing, which shows that the entry
    // is really gone.
    EXPECT_EQ(ArchiveRemoveFile(rf, PS("leaf.VI").data()), kMgErrNone);
    EXPECT_EQ(ArchiveRemoveFile(rf, PS("leaf.vi").data()), kMgErrNoMatch);
    // The call hands back the flags from before the change: first 0, then the 4 that the first
    // call set.
    int32 old = -1;
    EXPECT_EQ(ArchiveSetEntryPalmFlags(rf, kArchiveVIType, PS("noop.vi").data(), 0x4, 0, &old), kMgErrNone);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(ArchiveSetEntryPalmFlags(rf, kArchiveVIType, PS("noop.vi").data(), 0, 0, &old), kMgErrNone);
    EXPECT_EQ(old, 4);
    // The file is closed before the builder reads it, so that the check sees what was written to
    // disk.
    ASSERT_EQ(RCloseFile(rf), kMgErrNone);

    const vf::ArchiveRead read = vf::ReadArchive(Get("hierarchy.qlb"));
    std::map<std::string, const vf::ArchiveMember*> byName;
    for (const vf::ArchiveMember& m : read.members)
        byName[m.name] = &m;
    // Four members at the start, plus notes.txt, raw.bin, noop.vi and hidden.vi, less leaf.vi,
    // make 7. MID.vi replaced a member and broken.vi was refused, so neither adds to the count.
    ASSERT_EQ(byName.size(), 7u);
    EXPECT_EQ(byName.count("leaf.vi"), 0u);
    EXPECT_EQ(byName["notes.txt"]->contents, text);
    EXPECT_TRUE(byName["notes.txt"]->compressed);
    // The ids 1 to 4 were still taken when notes.txt was added, so it got the next one.
    EXPECT_EQ(byName["notes.txt"]->id, 5);
    EXPECT_EQ(byName["raw.bin"]->contents, Bytes(3000, 9));
    EXPECT_FALSE(byName["raw.bin"]->compressed);
    // Only the top-level flag is kept with the member; the request to store it uncompressed shows
    // in the data and not in the flags.
    EXPECT_EQ(byName["raw.bin"]->flags, 0x10u);
    EXPECT_EQ(byName["noop.vi"]->contents, FixtureFile("noop.vi"));
    // The member added as MID.vi is found under mid.vi: the replacement took the contents but kept
    // the old spelling.
    EXPECT_EQ(byName["mid.vi"]->contents, FixtureFile("defaults.vi"));
    EXPECT_EQ(byName["mid.vi"]->id, 2);
    // The add passed 0xD1000000 as the second time, yet the old creation time stays; only the
    // modification time is taken from the call.
    EXPECT_EQ(byName["mid.vi"]->created, 0xD0000000u);
    EXPECT_EQ(byName["mid.vi"]->modified, 0xD2000000u);
    const std::vector<std::string> vis = read.paletteVI;
    EXPECT_NE(std::find(vis.begin(), vis.end(), "noop.vi"), vis.end());
    // hidden.vi was added with keepOut set, so it is a member but not in the palette.
    EXPECT_EQ(std::find(vis.begin(), vis.end(), "hidden.vi"), vis.end());
    EXPECT_EQ(std::find(vis.begin(), vis.end(), "leaf.vi"), vis.end());
    const std::vector<std::string> others = read.paletteOther;
    EXPECT_EQ(std::find(others.begin(), others.end(), "notes.txt"), others.end());

    // The engine reads back what it wrote.
    MCCookie arc = 0;
    ASSERT_EQ(OpenArchive(path, &arc, kFMOpenRead, nullptr, nullptr), kMgErrNone);
    UHandle h = nullptr;
    ASSERT_EQ(ArchiveExtractResourceHandle(arc, PS("notes.txt").data(), &h), kMgErrNone);
    EXPECT_EQ(HandleBytes(h), text);
    AZDisposeHandle(h);
    CloseArchive(arc);
}

TEST_F(ArchiveTest, PaletteItemsAreReusedAndTrimmed) {
    vf::ArchiveSpec plan;
    plan.members = {PlainMember("a", {1}), PlainMember("b", {2}), PlainMember("c", {3})};
    Put("pal.qlb", vf::BuildArchive(plan).bytes);
    P path(Os("pal.qlb"));
    MCCookie rf = 0;
    ASSERT_EQ(ROpenFile(path, kFMOpenReadWrite, &rf, nullptr, nullptr), kMgErrNone);
    // The palette starts as a, b, c. Removing B frees the middle item, nine takes it, and removing
    // c shortens the list at its end, which leaves a, nine.
    EXPECT_EQ(ArchiveRemovePaletteItem(rf, PS("B").data()), kMgErrNone);
    // No member has id 9 or this name: the palette is changed on its own, without a look at the
    // directory.
    EXPECT_EQ(ArchiveAddPaletteItem(rf, 9, FourCC("TEXT"), PS("nine").data()), kMgErrNone);
    EXPECT_EQ(ArchiveRemovePaletteItem(rf, PS("c").data()), kMgErrNone);
    ASSERT_EQ(RCloseFile(rf), kMgErrNone);
    const vf::ArchiveRead read = vf::ReadArchive(Get("pal.qlb"));
    // Comparing the whole list also shows any blank item left behind by the removals.
    EXPECT_EQ(read.paletteOther, (std::vector<std::string>{"a", "nine"}));
}

} // namespace
