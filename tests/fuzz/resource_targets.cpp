// Targets of the resource-file reader and of VI library archives.
//
//   resfile  a resource file image, opened as a memory image, as a file
//            read through the file manager and memory-mapped, and as a file
//            opened for writing that gets a change and is updated; every
//            resource is read, also through the typed readers (strings,
//            string lists, long-string lists, paths).
//   archive  a VI library archive: its directory listed, every member looked
//            up, sized and extracted (into memory, to a file) and walked as
//            the resource file it is, the first member opened by its path.
//
// Seeds come from the independent builders in tools/ (resource files with
// every layout the writer knows, the fixture VIs, "qxapp.rsc" and the
// archives); their layouts name every count, offset and length word and
// every structure boundary.
#include <cstring>
#include <memory>

#include "mgsource/resources/qxresfile.h"
#include "qxapi/archive.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "tests/fuzz/targets.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tools/vifixture/appres.h"

namespace qxfuzz {
namespace {

namespace rf = resfixture;
namespace vf = vifixture;
using qxtest::PS;

// The archive tests' environment: a temporary target root with its special
// folders, the file and resource managers and the extension tables.
class Env : public qxtest::ArchiveFixture {
public:
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    void TestBody() override {}
    using ArchiveFixture::Host;
    using ArchiveFixture::Os;
    using ArchiveFixture::Put;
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

// A path the caller owns.
struct OwnedPath {
    explicit OwnedPath(const std::string& text) {
        FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p);
    }
    ~OwnedPath() { FDestroyPath(&p); }
    operator Path() const { return p; }
    Path p = nullptr;
};

// Bounds of the walks (a corrupt map may claim any count).
constexpr int32 kMostTypes = 24;
constexpr int32 kMostPerType = 24;

// Reads every resource of an open file, also through the typed readers.
void Walk(MCCookie ref) {
    int32 types = 0;
    if (RCountTypes(ref, &types) != kMgErrNone) return;
    for (int32 t = 1; t <= types && t <= kMostTypes; ++t) {
        uInt32 type = 0;
        if (RGetIndType(ref, &type, t) != kMgErrNone) continue;
        int32 count = 0;
        RCount(ref, type, &count);
        RUniqueID(ref, type);
        for (int32 i = 1; i <= count && i <= kMostPerType; ++i) {
            UHandle h = nullptr;
            if (RGetInd(ref, type, i, &h) != kMgErrNone || !h) continue;
            int32 id = 0, size = 0, attrs = 0;
            uInt32 got = 0;
            uChar name[256];
            RGetInfo(h, &id, &got, name);
            RSize(h, &size);
            RGetAttrs(h, &attrs);
            UHandle again = nullptr;
            RGet(ref, type, id, &again);
            if (name[0]) RGetNamed(ref, type, name, &again);
            // Every typed reader on every resource: each takes any bytes.
            uChar buf[256];
            RCopyString(ref, id, buf);
            ConstPStr s = nullptr;
            for (int32 k : {0, 1, 2, 300})
                RGetIndStringEx(ref, &s, id, k, type);
            RGetIndString(ref, buf, id, 1);
            for (int32 k : {1, 2, 0x40000000}) {
                LStrHandle l = nullptr;
                if (RGetIndLStr(ref, &l, type, id, k) == kMgErrNone && l) AZDisposeHandle(reinterpret_cast<UHandle>(l));
            }
            Path p = nullptr;
            if (RGetPath(ref, type, id, &p) == kMgErrNone) FDestroyPath(&p);
        }
    }
}

// ---- resfile ------------------------------------------------------------------------

void RunResFile(const Bytes& in) {
    // A memory image; with every resource loaded, its complete image.
    if (UHandle image = AZNewHandle(int32(in.size()))) {
        if (!in.empty()) std::memcpy(*image, in.data(), in.size());
        MCCookie ref = 0;
        if (ROpenFileFDOrMem(nullptr, kFMOpenRead, &ref, nullptr, nullptr, image, ZoneHandle::kAZ) == kMgErrNone) {
            Walk(ref);
            if (auto* file = static_cast<QXResFile*>(RLookupFile(ref, true))) {
                ZoneHandle out;
                if (file->RGetFileImage(&out) == kMgErrNone) out.Dispose();
            }
            RCloseFile(ref);
        } else {
            AZDisposeHandle(image); // a failed open leaves it with the caller
        }
    }
    // The file, read and mapped.
    gEnv->Put("fz.rsrc", in);
    const OwnedPath path(Env::Os("fz.rsrc"));
    for (bool mapped : {false, true}) {
        RSetResMemMapping(mapped);
        MCCookie ref = 0;
        if (ROpenFile(path, kFMOpenRead, &ref, nullptr, nullptr) == kMgErrNone) {
            Walk(ref);
            RCloseFile(ref);
        }
    }
    RSetResMemMapping(false);
    uInt32 type = 0, creator = 0;
    RGetFileType(path, &type, &creator);
    // Opened for writing: a resource changed, one added, the file updated
    // and read again.
    MCCookie ref = 0;
    if (ROpenFile(path, kFMOpenReadWrite, &ref, nullptr, nullptr) == kMgErrNone) {
        int32 types = 0;
        uInt32 first = 0;
        UHandle h = nullptr;
        if (RCountTypes(ref, &types) == kMgErrNone && types > 0 && RGetIndType(ref, &first, 1) == kMgErrNone &&
            RGetInd(ref, first, 1, &h) == kMgErrNone && h)
            RChanged(h);
        if (UHandle add = AZNewHandle(6)) {
            std::memcpy(*add, "\005added", 6);
            const int32 id = RUniqueID(ref, FourCC("STR "));
            if (RAdd(add, ref, FourCC("STR "), id, PS("new").data()) != kMgErrNone) AZDisposeHandle(add);
        }
        RCloseFile(ref);
        if (ROpenFile(path, kFMOpenRead, &ref, nullptr, nullptr) == kMgErrNone) {
            Walk(ref);
            RCloseFile(ref);
        }
    }
}

} // namespace

void AddResourceLayout(Seed& s, const rf::Layout& l, size_t base) {
    auto word = [&](size_t at, uint8_t width = 4) { s.words.push_back({base + at, width, false}); };
    auto cut = [&](size_t at) { s.cuts.push_back(base + at); };
    const rf::HeaderFields& h = l.header;
    word(h.version, 2);
    for (size_t at : {h.mapOffset, h.mapSize, h.dataOffset, h.dataSize})
        word(at);
    cut(h.start);
    cut(h.start + 4);
    cut(h.start + rf::kHeaderSize - 1);
    cut(l.data);
    if (l.trailer) {
        word(*l.trailer);
        cut(*l.trailer);
        cut(*l.trailer + 2);
    }
    if (!l.map) return;
    const rf::MapFields& m = *l.map;
    cut(m.start);
    cut(m.start + 40);
    for (size_t at : {m.header.mapOffset, m.header.mapSize, m.header.dataOffset, m.header.dataSize, m.typeListOffset,
                      m.nameListOffset})
        word(at);
    if (m.typeCount) {
        word(*m.typeCount);
        cut(*m.typeCount);
    }
    for (const rf::TypeFields& t : m.types) {
        word(t.countMinusOne);
        word(t.refListOffset);
        cut(t.start);
    }
    for (const rf::RefFields& r : m.refs) {
        word(r.id);
        word(r.nameOffset);
        word(r.dataOffset);
        word(r.record);
        // The data's first word: the count or size most contents begin with
        // (string lists, compressed members, directories, link information).
        if (r.recordSize >= 8) word(r.data);
        if (r.recordSize >= 6) word(r.data, 2);
        cut(r.start);
        cut(r.record);
        cut(r.data);
    }
    if (m.nameList) cut(m.nameList);
    for (size_t at : m.names)
        cut(at);
    cut(m.start + m.size - 1);
}

namespace {

Seed FileSeed(const std::string& name, const Bytes& bytes) {
    Seed s{name, bytes, {}, {}, 0};
    const rf::ReadResult r = rf::Read(bytes, rf::ReadOptions{true, false});
    if (r.ok()) AddResourceLayout(s, r.layout);
    return s;
}

Bytes FlatPath(const std::string& text) {
    const OwnedPath p(text);
    uChar buf[600];
    const int32 n = FFlattenPath(p, buf);
    return Bytes(buf, buf + (n > 0 ? n : 0));
}

std::vector<Seed> ResFileSeeds() {
    rf::Contents c;
    c.resources = {
        {rf::Fcc("QXIN"), 5, "Five", 0, Bytes{'f', 'i', 'v', 'e'}, 0},
        {rf::Fcc("QXIN"), -3, std::nullopt, 0, Bytes{}, 0},
        {rf::Fcc("QXIN"), 200, "Two hundred", 0, Bytes(300, 'z'), 0},
        {rf::Fcc("STR "), 1, "Greeting", 0, rf::EncodeStr("hello"), 0},
        {rf::Fcc("STR#"), 7, std::nullopt, 0, rf::EncodeStrList({"one", "two", "three"}), 0},
        {rf::Fcc("LST#"), 9, "MixedCase", 0, rf::EncodeLStrList({"a", "bcdef"}), 0},
        {rf::Fcc("PTH0"), 3, std::nullopt, 0, FlatPath("C:\\dir\\file.vi"), 0},
    };
    std::vector<Seed> seeds;
    seeds.push_back(FileSeed("sample", rf::Write(c).bytes));
    rf::WriteOptions appended;
    appended.appendTo = Bytes(100, 0xEE);
    seeds.push_back(FileSeed("appended", rf::Write(c, appended).bytes));
    rf::WriteOptions inputOrder;
    inputOrder.dataOrder = rf::DataOrder::Input;
    inputOrder.nameOrder = rf::NameOrder::Reference;
    seeds.push_back(FileSeed("input order", rf::Write(c, inputOrder).bytes));
    rf::Contents old = c;
    old.version = 2;
    seeds.push_back(FileSeed("version 2", rf::Write(old).bytes));
    rf::Contents none;
    seeds.push_back(FileSeed("header only", rf::Write(none).bytes));
    rf::WriteOptions bare;
    bare.emptyForm = rf::EmptyForm::BareMap;
    seeds.push_back(FileSeed("bare map", rf::Write(none, bare).bytes));
    seeds.push_back(FileSeed("qxapp.rsc", vf::BuildAppRes(vf::DefaultAppRes())));
    for (const char* f : {"leaf.vi", "ring.ctl"})
        seeds.push_back(FileSeed(f, qxtest::FixtureFile(f)));
    return seeds;
}

// ---- archive ------------------------------------------------------------------------

void RunArchive(const Bytes& in) {
    gEnv->Put("fz.qlb", in);
    const OwnedPath path(Env::Os("fz.qlb"));
    MCCookie arc = 0;
    uInt32 type = 0, creator = 0;
    std::string firstName;
    if (OpenArchive(path, &arc, kFMOpenRead, &type, &creator) == kMgErrNone) {
        CPStrHandle names = nullptr;
        UHandle flagsTypes = nullptr, flagsTypesIds = nullptr;
        if (ArchiveListFiles(arc, &names, &flagsTypes, &flagsTypesIds, 2, nullptr, 1) == kMgErrNone && names) {
            const int32 count = (*names)->cnt;
            for (int32 i = 0; i < count && i < 16; ++i) {
                ConstPStr name = CPStrIndex(names, i);
                if (firstName.empty()) firstName.assign(reinterpret_cast<const char*>(name + 1), name[0]);
                uInt32 t = 0;
                int32 id = -1, version = 0, size = 0;
                if (ArchiveLookupEntry(arc, name, &t, &id, &version) != kMgErrNone) continue;
                UPtr entry = nullptr;
                ArchiveEntryForId(arc, id, &entry);
                GetADEntryForName(arc, name);
                ArchiveMemberSize(arc, id, &size);
                UHandle h = nullptr;
                if (ArchiveExtractResourceHandle(arc, name, &h) == kMgErrNone && h) AZDisposeHandle(h);
                MCCookie member = 0;
                if (ArchiveExtractMember(arc, id, nullptr, &member, t) == kMgErrNone && member) {
                    Walk(member);
                    RCloseFile(member);
                }
                const OwnedPath out(Env::Os("extracted"));
                ArchiveExtractMember(arc, id, out, nullptr, t);
            }
        }
        for (UHandle h : {reinterpret_cast<UHandle>(names), flagsTypes, flagsTypesIds})
            if (h) AZDisposeHandle(h);
        CloseArchive(arc);
    }
    CPStrHandle names = nullptr;
    if (ArchiveListDir(path, &names, nullptr, nullptr, 0, nullptr, 0) == kMgErrNone && names)
        AZDisposeHandle(reinterpret_cast<UHandle>(names));
    if (!firstName.empty()) {
        const OwnedPath member(Env::Os("fz.qlb\\" + firstName));
        ArchiveFileInfo info{};
        ArchiveGetFileInfo(member, &info);
        MCCookie rf = 0;
        uInt32 t = 0;
        int16 pair[2] = {0, 0};
        if (ArchiveOpenMemberByPath(member, nullptr, &rf, &t, pair) == kMgErrNone && rf) RCloseFile(rf);
    }
    CleanUpArchive();
}

std::vector<Seed> ArchiveSeeds() {
    std::vector<Seed> seeds;
    auto add = [&](const std::string& name, const vf::ArchiveImage& img) {
        Seed s{name, img.bytes, {}, {}, 0};
        AddResourceLayout(s, img.layout);
        // The directory's count and every entry's id, name and times.
        s.words.push_back({img.directory + 20, 4, false});
        for (size_t e : img.entries) {
            s.words.push_back({e, 4, false});
            s.words.push_back({e + 12, 4, false});
            s.words.push_back({e + 32, 2, false});
            s.cuts.push_back(e);
        }
        seeds.push_back(std::move(s));
    };
    for (const char* f : {"hierarchy.qlb", "launch.qlb"}) {
        const Bytes b = qxtest::FixtureFile(f);
        Seed s = FileSeed(f, b);
        seeds.push_back(std::move(s));
    }
    vf::ArchiveSpec plain;
    plain.members = {qxtest::PlainMember("a.txt", Bytes{'a', 0, 0, 'b', 0, 'c'}),
                     qxtest::PlainMember("b.txt", Bytes(40, 'x'), false), qxtest::VIMember("leaf.vi", true, 0x10)};
    add("plain", vf::BuildArchive(plain));
    return seeds;
}

} // namespace

void AddResourceTargets(std::vector<Target>& out) {
    Target t;
    t.name = "resfile";
    t.start = StartEnv;
    t.stop = StopEnv;
    t.seeds = ResFileSeeds;
    t.run = RunResFile;
    t.ciMutations = 80;
    t.ciSweep = 150;
    out.push_back(t);
    t.name = "archive";
    t.seeds = ArchiveSeeds;
    t.run = RunArchive;
    t.ciMutations = 80;
    t.ciSweep = 120;
    out.push_back(t);
}

} // namespace qxfuzz
