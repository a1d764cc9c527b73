// Targets of the datalog reader.
//
//   datalog  a datalog file: opened without an expected type, its stored
//            type read through the header check, a few records read by
//            position (first, last, middle, past the end) through the
//            index or the fixed record size, the count read, and, for an old
//            version, converted and read again.
//
// Seeds come from the independent builder (tools/dtlgfixture): flat and
// indexed files of the current version and of version 2; their layouts name
// the header words, the descriptor size and the root block's first slots.
#include <cstring>
#include <memory>
#include <vector>

#include "qxsource/dio/datalog.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/typeddata/dataops.h"
#include "tests/fuzz/targets.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tools/dtlgfixture/dtlg.h"

namespace qxfuzz {
namespace {

namespace vf = vifixture;
namespace dl = dtlgfixture;

class Env : public qxtest::ArchiveFixture {
public:
    void Up() {
        SetUp();
        FileIOInit();
    }
    void Down() {
        FileIOUninit();
        TearDown();
    }
    void TestBody() override {}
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

Seed DatalogSeed(const std::string& name, uint32_t version, bool indexed, int records) {
    dl::DatalogPlan plan;
    plan.version = version;
    plan.indexed = indexed;
    plan.type = indexed ? vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}) : vf::Num(vf::tc::kI32);
    for (int i = 0; i < records; ++i)
        plan.records.push_back(
            indexed ? vf::Value::List({vf::Value::Int(i), vf::Value::Str(std::string(size_t(i % 7), 'a'))})
                    : vf::Value::Int(i));
    const dl::DatalogImage img = dl::BuildDatalog(plan);
    Seed s;
    s.name = name;
    s.bytes = img.bytes;
    s.words = {{4}, {8}, {12}, {16, 2}};
    s.cuts = {16, 16 + img.typeSize};
    for (uint32_t at : img.recordOffset)
        s.cuts.push_back(at);
    if (indexed) s.words.insert(s.words.end(), {{img.root}, {img.root + 4}});
    return s;
}

std::vector<Seed> DatalogSeeds() {
    return {DatalogSeed("flat", dl::kVersionCurrent, false, 5), DatalogSeed("indexed", dl::kVersionCurrent, true, 130),
            DatalogSeed("v2 indexed", dl::kVersion2, true, 4)};
}

// Reads records at a few positions through a refnum type made around the
// stored type.
void ReadSome(FileRefNum r, File f) {
    int32 status = 1;
    UHandle stored = nullptr;
    if (DatalogReadHeader(f, &status, nullptr, 0, nullptr, nullptr, &stored) || status || !stored) return;
    const int32 n = AZGetHandleSize(stored);
    UHandle table = AZNewHandle(n + 6);
    if (table) {
        const uChar head[] = {uChar(n + 6), uChar((n + 6) >> 8), 0x70, 0, 1, 0};
        std::memcpy(*table, head, 6);
        std::memcpy(*table + 6, *stored, size_t(n));
        const TD* rec = TDAt(*table + 6);
        int32 count = 0;
        RTFileSize(r, &table, 0, 0, 0, &count);
        std::vector<uChar> value(size_t(DataSize(rec)) + 16, 0);
        for (int32 at : {0, count - 1, count / 2, count < 0x7FFFFFF0 ? count + 3 : count}) {
            int32 pos = 0;
            DatalogReadRecords(r, &table, 0, 0, at, nullptr, value.data(), &pos, 0);
            DeflateDataHelp(rec, value.data(), value.data() + value.size(), 1);
            std::memset(value.data(), 0, value.size());
        }
        AZDisposeHandle(table);
    }
    AZDisposeHandle(stored);
}

void RunDatalog(const Bytes& in) {
    gEnv->Put("fz.dtl", in);
    qxtest::TestPath path(Env::Os("fz.dtl"));
    FileRefNum r = 0;
    if (RTDatalogOpen(path, 0, 2, nullptr, 0, &r, 0) != kMgErrNone) return;
    File f = nullptr;
    FRefNumToFD(r, &f);
    ReadSome(r, f);
    if (in.size() >= 8 && in[4] == 0 && in[5] == 0 && in[6] == 0 && in[7] < 4) {
        // An old version: converted, then read again.
        if (DatalogConvert(r, 0, 2) == kMgErrNone) {
            FRefNumToFD(r, &f);
            ReadSome(r, f);
        }
    }
    FileRefNumHandle rec = FileRefNumRecord(r);
    if (rec && (*rec)->fd) FMClose((*rec)->fd);
    FDisposeRefNum(r);
}

} // namespace

void AddDioTargets(std::vector<Target>& out) {
    Target t;
    t.name = "datalog";
    t.start = StartEnv;
    t.stop = StopEnv;
    t.seeds = DatalogSeeds;
    t.run = RunDatalog;
    t.ciMutations = 150;
    t.ciSweep = 200;
    out.push_back(t);
}

} // namespace qxfuzz
