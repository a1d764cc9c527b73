// VI files loaded through the real loader, then reached through the VI
// Server: an ordinary VI file opens by name, a VI saved as a template is
// refused unless the open says otherwise; a reference by path loads a VI
// that is not in memory through the loader, and the VI goes again once its
// last reference is closed.

#include <atomic>
#include <thread>

#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "tests/qxsource/vi/loader_env.h"

namespace {

using namespace qxtest;

class LoaderVIRef : public LoaderFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LoaderFixture::SetUp());
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        // The VI Server over the loader, without the execution system.
        mSaved = gVIServerSeams.Current();
        gVIServerSeams.Install(nullptr);
    }
    void TearDown() override {
        int bound = 0;
        for (VIRec* vi = VIListHead(); vi && bound < 1000; vi = vi->nextVI, ++bound)
            DisposeVIRefList(vi);
        VIRunPostedProcs();
        gVIServerSeams.Restore(mSaved);
        VIServerInit(false);
        LoaderFixture::TearDown();
    }
    static MgErr ByName(const std::string& name, uInt32 options, int32* refnum) {
        return OpenVIRefByName(kThisAppRefnum, PS(name).data(), nullptr, kVIRefOptLocal | options, nullptr, refnum,
                               nullptr, nullptr);
    }
    static MgErr ByPath(const std::string& rel, int32* refnum) {
        TestPath path(Os(rel));
        return OpenVIRefByPath(kThisAppRefnum, path, nullptr, kVIRefOptLocal, nullptr, refnum, nullptr, nullptr);
    }
    const VIServerSeams* mSaved = nullptr;
};

struct TemplateCase {
    const char* name;
    const char* file;
    uInt32 storedFlags2;
    bool isTemplate;
};
const TemplateCase kTemplateCases[] = {
    {"ordinaryVI", "plain.vi", 0, false},
    // The file's own extension wins over a stored template mark.
    {"viFileWithStoredMark", "stamped.vi", kVIFlag2Template, false},
    {"savedTemplate", "form.vit", kVIFlag2Template, true},
};
class LoaderTemplateMark : public LoaderVIRef, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(LoaderTemplateMark, OpensByNameUnlessATemplate) {
    const TemplateCase& c = GetParam();
    vf::ViSpec plan = SmallVI(c.file);
    plan.state.viFlags2 = c.storedFlags2;
    PutVI(plan);
    VIRec* vi = Open(c.file);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ((vi->viFlags2 & kVIFlag2Template) != 0, c.isTemplate);
    int32 ref = 0;
    EXPECT_EQ(ByName(c.file, 0, &ref), c.isTemplate ? kVIRefErrTemplate : kMgErrNone);
    EXPECT_EQ(ref != 0, !c.isTemplate);
    if (ref) {
        EXPECT_EQ(ReleaseVIRef(ref), kMgErrNone);
    }
    // The option that skips the template check opens every one of them.
    ref = 0;
    EXPECT_EQ(ByName(c.file, kVIRefOptSkipFlagB, &ref), kMgErrNone);
    EXPECT_NE(ref, 0);
    if (ref) {
        EXPECT_EQ(ReleaseVIRef(ref), kMgErrNone);
    }
}
INSTANTIATE_TEST_SUITE_P(Files, LoaderTemplateMark, ::testing::ValuesIn(kTemplateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderVIRef, ByPathLoadsAVINotInMemoryAndClosesItWithItsLastReference) {
    PutAt("leaf.vi", FixtureFile("leaf.vi"));
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    int32 ref = 0;
    ASSERT_EQ(ByPath("leaf.vi", &ref), kMgErrNone);
    ASSERT_NE(ref, 0);
    VIRec* leaf = InMemory("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(ResolveVIRef(ref) != nullptr, true);
    // A second reference by path finds it in memory.
    int32 again = 0;
    ASSERT_EQ(ByPath("leaf.vi", &again), kMgErrNone);
    EXPECT_EQ(InMemory("leaf.vi"), leaf);
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone);
    VIRunPostedProcs();
    EXPECT_EQ(InMemory("leaf.vi"), leaf);
    EXPECT_EQ(ReleaseVIRef(ref), kMgErrNone);
    VIRunPostedProcs();
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    // A file that is not a VI, and no file at all.
    PutAt("notes.txt", Bytes{'h', 'i'});
    EXPECT_EQ(ByPath("notes.txt", &ref), kVIRefErrNotAVI);
    EXPECT_EQ(ByPath("missing.vi", &ref), kMgErrNotFound);
}

// Proxy callers come and go on the threads that reserve VIs for calling; an
// open by name of a proxy caller's own name meanwhile answers 1035 (a proxy
// VI) or 1004 (none in memory), never opens one, and never reads one that
// another thread has freed.
TEST_F(LoaderVIRef, AnOpenByNameOfAProxyCallersNameIsRefusedWhileProxiesComeAndGo) {
    const std::string name = "shared.vi.ProxyCaller";
    constexpr int kRounds = 8000;
    constexpr int kOpens = 2000000; // bound of the main thread's loop
    std::atomic<bool> done{false};
    std::thread maker([&] {
        for (int r = 0; r < kRounds; ++r)
            if (VIRec* px = NewVICore(kVITypeProxyCaller, PS(name).data(), 0, false)) DisposeVI(px, true);
        done.store(true);
    });
    int wrong = 0, opens = 0;
    for (; opens < kOpens && (!done.load() || opens < 2); ++opens) {
        int32 ref = 0;
        const MgErr err = ByName(name, 0, &ref);
        if (err != kVIRefErrBadVIType && err != kVIRefErrNotInMemory) ++wrong;
        if (ref) ReleaseVIRef(ref);
    }
    maker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(opens, 0);
    EXPECT_EQ(InMemory(name), nullptr);
}

} // namespace
