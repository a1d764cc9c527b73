// Targets of the readers of generic refnum data and of saved tags.
//
//   gensaved  the saved form of a generic refnum (two counted names, the
//             callback version, the counted library data) registered for a
//             refnum of a class this process does not know; no library
//             file is present, so a name that passes the checks is looked
//             for and not found.
//   tags      the saved tags of a VI ("VITS"): the count, then per tag its
//             name and its value as a variant record.
//
// Seeds: hand-laid saved forms (every field a named word), and the tags of
// the fixture VI top.vi as the independent builder wrote them.
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/taggeddata.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/fuzz/targets.h"

namespace qxfuzz {
namespace {

void PutBe32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

Seed SavedFormSeed(const std::string& name, const std::string& lib, const std::string& describe, uint32_t version,
                   const std::string& data) {
    Seed s;
    s.name = name;
    size_t at = 0;
    for (const std::string* part : {&lib, &describe}) {
        s.words.push_back({at});
        PutBe32(s.bytes, uint32_t(part->size()));
        s.bytes.insert(s.bytes.end(), part->begin(), part->end());
        at += 4 + part->size();
        s.cuts.push_back(at);
    }
    s.words.push_back({at});
    PutBe32(s.bytes, version);
    at += 4;
    s.words.push_back({at});
    PutBe32(s.bytes, uint32_t(data.size()));
    s.bytes.insert(s.bytes.end(), data.begin(), data.end());
    s.cuts.push_back(at);
    return s;
}

std::vector<Seed> SavedFormSeeds() {
    return {SavedFormSeed("no session", "", "", 1, ""),
            SavedFormSeed("library data", "fzlib.dll", "FzDescribe", 2, "S:1234"),
            SavedFormSeed("no library", "", "", 1, std::string("\0\1\2\3kept", 8))};
}

void StartGen() {
    MemInit();
    InitQxVariants();
    FMInit();
    ExtCodeInit();
    OMInit();
}
void StopGen() {
    OMUninit();
    RefObjDisposeAll();
    UninitQxVariants();
}

void RunSavedForm(const Bytes& in) {
    if (in.empty()) return;
    TD* td = GenRefnumTypeFromNames("FzClass", "T");
    if (!td) return;
    MemInputBuf buf(in.data(), int32(in.size()));
    QXDataReader r(&buf, TDCurrentVersion(), 0, BigEndianizer());
    RefObj* obj = nullptr;
    GenRefnumRegisterData(td, &obj, &r);
    if (obj) UDUnregisterSesn(&obj); // nameless: the object goes too
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    // Forget any class the form defined: the next case starts as this one did.
    OMUninit();
    OMInit();
}

std::vector<Seed> TagSeeds() {
    std::vector<Seed> seeds;
    auto image = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/top.vi");
    if (image) {
        const auto read = resfixture::Read(*image);
        for (const auto& res : read.contents.resources) {
            if (res.type != resfixture::Fcc("VITS")) continue;
            Seed s;
            s.name = "top.vi";
            s.bytes.assign(res.data.begin(), res.data.end());
            s.words = {{0}, {4}};
            seeds.push_back(std::move(s));
        }
    }
    Seed empty;
    empty.name = "no tags";
    empty.bytes = {0, 0, 0, 0};
    empty.words = {{0}};
    seeds.push_back(empty);
    return seeds;
}

void StartTags() {
    MemInit();
    InitQxVariants();
}
void StopTags() {
    UninitQxVariants();
}

void RunTags(const Bytes& in) {
    if (in.empty()) return;
    for (uInt32 version : {TDCurrentVersion(), uInt32(0x6502000)}) {
        MemInputBuf buf(in.data(), int32(in.size()));
        QXDataReader r(&buf, version, 0, BigEndianizer());
        TaggedDataList list{};
        TaggedDataListUnflatten(&list, &r);
        TaggedDataListClear(&list);
    }
}

} // namespace

void AddGenMgrTargets(std::vector<Target>& out) {
    Target gen;
    gen.name = "gensaved";
    gen.start = StartGen;
    gen.stop = StopGen;
    gen.seeds = SavedFormSeeds;
    gen.run = RunSavedForm;
    gen.ciMutations = 200;
    gen.ciSweep = 200;
    out.push_back(gen);
    Target tags;
    tags.name = "tags";
    tags.start = StartTags;
    tags.stop = StopTags;
    tags.seeds = TagSeeds;
    tags.run = RunTags;
    tags.ciMutations = 200;
    tags.ciSweep = 200;
    out.push_back(tags);
}

} // namespace qxfuzz
