// Targets of VI loading and of link information.
//
//   vifile    [name][VI file image]: the file, saved under one of the fixture
//             VIs' names (the first byte chooses), loaded through the real
//             loader with its subVIs (the fixture hierarchy lies on the
//             search path), its documentation and connector pane read; then
//             every VI is disposed again.
//   linkinfo  [owner][block]: a link-information block given to the linker
//             for a VI made as the loader makes one (the first byte's bit 0
//             chooses the VI itself or its data space as the owner); the
//             references it names load from the fixture hierarchy.
//
// Seeds: the fixture VIs that tools/vifixture writes, VIs built from plans
// (with every field the builder names), and their link-information blocks.
#include <cstring>
#include <filesystem>
#include <memory>

#include "qxapi/resource.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"
#include "tests/fuzz/targets.h"
#include "tests/qxsource/vi/loader_env.h"

namespace qxfuzz {
namespace {

namespace vf = vifixture;
namespace rf = resfixture;
using qxtest::PS;
using qxtest::TextPath;

const char* const kFixtureVIs[] = {"top.vi",      "mid.vi",   "leaf.vi",      "noop.vi",  "reentrant.vi",
                                   "defaults.vi", "ring.ctl", "indicator.vi", "inner.vi", "outer.vi"};

// The loader tests' environment, with the fixture hierarchy in C:\lib\fix
// on the search path.
class Env : public qxtest::LoaderFixture {
public:
    void Up() {
        SetUp();
        std::filesystem::create_directories(mRoot.Host("C/lib/fix"));
        std::filesystem::create_directories(mRoot.Host("C/lib/fz"));
        for (const char* f : kFixtureVIs)
            resfixture::SaveFile(mRoot.Host(std::string("C/lib/fix/") + f), qxtest::FixtureFile(f));
        mFix = TextPath("C:\\lib\\fix");
        Path entries[] = {mFix};
        VISearchSetPath(entries, 1, -1, false);
    }
    void Down() {
        FDestroyPath(&mFix);
        TearDown();
    }
    void TestBody() override {}
    // A file in C:\lib\fz (made at the start), and its removal: no case
    // finds the file of an earlier one beside it.
    void PutFile(const std::string& name, const Bytes& bytes) {
        resfixture::SaveFile(mRoot.Host("C/lib/fz/" + name), bytes);
    }
    void RemoveFile(const std::string& name) { std::filesystem::remove(mRoot.Host("C/lib/fz/" + name)); }
    // Disposes every VI and whatever names and caches they left.
    static void Clean() {
        CleanUpTestSet(0);
        VIRunPostedProcs();
        RunLinkerNameSweep();
        ClearVISearchCaches();
        CleanUpArchive();
    }

private:
    Path mFix = nullptr;
};
std::unique_ptr<Env> gEnv;

void StartEnv() {
    gEnv = std::make_unique<Env>();
    gEnv->Up();
}
void StopEnv() {
    if (gEnv) gEnv->Down();
    gEnv.reset();
}

// ---- vifile -------------------------------------------------------------------------

void RunVIFile(const Bytes& in) {
    if (in.empty()) return;
    const std::string name = kFixtureVIs[in[0] % std::size(kFixtureVIs)];
    gEnv->PutFile(name, Bytes(in.begin() + 1, in.end()));
    const std::string os = "C:\\lib\\fz\\" + name;
    Path path = TextPath(os);
    VIRec* vi = nullptr;
    FindOrLoadVI(PS(name).data(), path, &vi, 0x80, nullptr);
    if (vi) {
        LoadVIDocResources(vi, 0);
        LoadVIDocResources(vi, 1);
    }
    if (UHandle pane = GetVIConnPaneFromFile(path)) AZDisposeHandle(pane);
    FDestroyPath(&path);
    Env::Clean();
    gEnv->RemoveFile(name);
}

Seed VISeed(const std::string& name, const Bytes& image, const std::vector<vf::Field>* fields) {
    size_t k = 0;
    for (size_t i = 0; i < std::size(kFixtureVIs); ++i)
        if (name == kFixtureVIs[i]) k = i;
    Bytes bytes{uint8_t(k)};
    bytes.insert(bytes.end(), image.begin(), image.end());
    Seed s{name, bytes, {}, {}, 0};
    const rf::ReadResult r = rf::Read(image, rf::ReadOptions{true, false});
    if (r.ok()) AddResourceLayout(s, r.layout, 1);
    if (fields) {
        for (const vf::Field& f : *fields) {
            if (f.width == 2 || f.width == 4) s.words.push_back({1 + f.offset, uint8_t(f.width), f.littleEndian});
            s.cuts.push_back(1 + f.offset);
        }
    }
    return s;
}

std::vector<Seed> VIFileSeeds() {
    std::vector<Seed> seeds;
    for (const char* f : kFixtureVIs)
        seeds.push_back(VISeed(f, qxtest::FixtureFile(f), nullptr));
    // Plans built here report every field.
    vf::ViSpec calls = qxtest::SmallVI("mid.vi", {"leaf.vi"});
    vf::ViSpec small = qxtest::SmallVI("noop.vi");
    small.tags.push_back({"owner", vf::ParseTd("String"), vf::Value::Str("me")});
    small.description = "text";
    small.title = "title";
    vf::ViSpec old = qxtest::SmallVI("reentrant.vi");
    old.layout = vf::StateLayout::Old;
    for (const vf::ViSpec* plan : {&calls, &small, &old}) {
        const vf::ViImage img = vf::BuildVI(*plan);
        seeds.push_back(VISeed(plan->name, img.bytes, &img.fields));
    }
    return seeds;
}

// ---- linkinfo -----------------------------------------------------------------------

void RunLinkInfo(const Bytes& in) {
    if (in.empty()) return;
    // The VI is named as the block's first public (its owner) when the
    // block names one.
    std::string name = "fz.vi";
    if (in.size() > 8 && in[7] > 0 && size_t(8 + in[7]) <= in.size())
        name.assign(reinterpret_cast<const char*>(in.data() + 8), in[7]);
    // A control when the block's first public says so.
    const bool control = in.size() > 6 && std::memcmp(in.data() + 3, "QXCC", 4) == 0;
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(PS(name).data(), &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = control ? kVITypeCustomControl : kVITypeVI;
    vi->priority = 1;
    vi->eState = kVIStateIdle;
    InsertVIInList(vi);
    if (NewVIDataSpace(vi, nullptr, 64, false)) {
        UHandle block = DSNewHandle(int32(in.size() - 1));
        if (in.size() > 1) std::memcpy(*block, in.data() + 1, in.size() - 1);
        // As the loader gives the blocks of a file to the linker.
        const uInt32 viClass = control ? kLinkControl : kLinkVI;
        const uInt32 dsClass = kLinkDataSpace;
        if (in[0] & 1)
            AddLinkInfoOf(vi->mainDS, &dsClass, 1, block, nullptr);
        else
            AddLinkInfoOf(vi, &viClass, 1, block, nullptr);
        DSDisposeHandle(block);
    }
    Env::Clean();
}

Seed LinkSeed(const std::string& name, uint8_t owner, const vf::LinkInfo& info) {
    vf::LinkLayout lay;
    Bytes bytes{owner};
    const Bytes block = vf::EncodeLinkInfo(info, &lay);
    bytes.insert(bytes.end(), block.begin(), block.end());
    Seed s{name, bytes, {}, {}, 0};
    for (const vf::LinkPublicFields& p : lay.publics) {
        s.words.push_back({1 + p.marker, 2, false});
        s.words.push_back({1 + p.typeWord, 2, false});
        s.words.push_back({1 + p.refCount, 4, false});
        s.words.push_back({1 + p.name, 2, false});
        for (size_t at : {p.start, p.name, p.typeWord, p.refCount, p.end})
            s.cuts.push_back(1 + at);
        for (const vf::LinkRefFields& r : p.refs) {
            s.words.push_back({1 + r.marker, 2, false});
            s.words.push_back({1 + r.offsetCount, 4, false});
            s.words.push_back({1 + r.offsets, 4, false});
            s.words.push_back({1 + r.typeWord, 2, false});
            s.words.push_back({1 + r.path, 4, false});
            for (size_t at : {r.start, r.name, r.offsetCount, r.offsets, r.typeWord, r.path, r.trailer, r.end})
                s.cuts.push_back(1 + at);
        }
    }
    s.cuts.push_back(1 + lay.terminator);
    return s;
}

std::vector<Seed> LinkInfoSeeds() {
    std::vector<Seed> seeds;
    for (const char* f : kFixtureVIs) {
        const vf::ViRead read = vf::ReadVI(qxtest::FixtureFile(f));
        if (read.livi) seeds.push_back(LinkSeed(std::string(f) + " LIvi", 0, *read.livi));
        if (read.lids) seeds.push_back(LinkSeed(std::string(f) + " LIds", 1, *read.lids));
    }
    return seeds;
}

// Every VI is disposed after a case: no linker name may stay referenced (a
// name held by something left behind is made once and then reused, which
// the heap's counts alone would not show).
std::string NamesLeft() {
    RunLinkerNameSweep();
    const int32 n = LinkerNameCount();
    return n ? std::to_string(n) + " linker names left referenced" : std::string();
}

} // namespace

void AddVITargets(std::vector<Target>& out) {
    Target t;
    t.name = "vifile";
    t.start = StartEnv;
    t.stop = StopEnv;
    t.seeds = VIFileSeeds;
    t.run = RunVIFile;
    t.leftover = NamesLeft;
    t.ciMutations = 60;
    t.ciSweep = 120;
    out.push_back(t);
    t.name = "linkinfo";
    t.seeds = LinkInfoSeeds;
    t.run = RunLinkInfo;
    t.ciMutations = 200;
    t.ciSweep = 300;
    out.push_back(t);
}

} // namespace qxfuzz
