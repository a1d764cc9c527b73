// Datalog files through file refnums on a temporary target root: files
// written by the engine read back by the independent reader
// (tools/dtlgfixture), files written by the independent builder (versions 2,
// 3 and current, flat and with handles) read and converted by the engine,
// corrupt files, and two clumps appending to one refnum.

#include "qxsource/dio/datalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/filerts.h"
#include "qxsource/dio/filestream.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tests/support/report_capture.h"
#include "tools/dtlgfixture/dtlg.h"

namespace {

using namespace qxtest;
using P = qxtest::TestPath;
namespace fs = std::filesystem;
namespace vf = vifixture;
namespace dl = dtlgfixture;

// Descriptors in memory: native size word, code, flags, then the body.
Bytes Sized(uint8_t code, Bytes body) {
    // The first two bytes stay zero until the body is in place, because the size they hold covers
    // the four header bytes as well. With an empty body the size is 4, and a four-byte body gives
    // 8.
    Bytes b = {0, 0, code, 0};
    b.insert(b.end(), body.begin(), body.end());
    // The size goes in low byte first and has sixteen bits, so a descriptor built here has to stay
    // under 65,536 bytes.
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    return b;
}
Bytes I32Td() {
    return Sized(0x03, {});
}
Bytes StrTd() {
    return Sized(0x30, {0xFF, 0xFF, 0xFF, 0xFF});
}
// The element count takes one byte, so a cluster can name at most 255 elements. For {I32, String}
// the body is 2 + 4 + 8 bytes, and the finished descriptor is 18 bytes long.
Bytes ClusterTd(const std::vector<Bytes>& elems) {
    Bytes body = {uint8_t(elems.size()), 0};
    for (const auto& e : elems)
        body.insert(body.end(), e.begin(), e.end());
    return Sized(0x50, body);
}
// A value of this type is passed as the address of a handle whose block starts with an int32
// element count, followed by the elements; WritePairs builds one. Over I32 the descriptor takes 4
// + 6 + 4 = 14 bytes.
Bytes ArrayTd(const Bytes& elt) {
    Bytes body = {1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    body.insert(body.end(), elt.begin(), elt.end());
    return Sized(0x40, body);
}
// The record's whole descriptor, with its own size word, is nested after the two leading bytes.
// The byte-stream refnum in the fixture's SetUp has 2 in place of 1 there, and no record
// descriptor.
Bytes DatalogRefTd(const Bytes& rec) {
    Bytes body = {1, 0};
    body.insert(body.end(), rec.begin(), rec.end());
    return Sized(0x70, body);
}

// A block of descriptors as compiled code passes them: the table's handle
// variable and each descriptor's offset.
struct Types {
    UHandle table = nullptr;
    // Descriptors are only appended, so an offset handed out earlier stays right when more are
    // added. A pointer made from *table does not have that promise, since the resize may move the
    // block; that is why the copy reads *table again after it. The first descriptor lands at 0,
    // and one added after a four-byte descriptor lands at 4.
    int32 Add(const Bytes& td) {
        int32 at = table ? AZGetHandleSize(table) : 0;
        if (!table) table = AZNewHandle(0);
        AZSetHandleSize(table, at + int32(td.size()));
        std::memcpy(*table + at, td.data(), td.size());
        return at;
    }
    ~Types() {
        // The table is still null when Add was never called.
        if (table) AZDisposeHandle(table);
    }
};

LStrHandle NewLStr(const std::string& s) {
    // The block is the four-byte count plus the characters, with no ending zero: "rec5" takes 8
    // bytes. The caller owns the handle and has to dispose of it.
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + int32(s.size())));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}
// A null handle or an empty master pointer reads as an empty string, so a record that a failed
// read left without a string can still be printed. The length comes from the count, so zero bytes
// inside the text are kept.
std::string LStrText(LStrHandle h) {
    return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "";
}

// A {I32, String} record in memory.
struct PairRec {
    int32 n;
    LStrHandle s;
};
// Arrays of records are walked below in steps of 8 bytes, and handles are copied as 4 bytes, so
// these tests hold only where a pointer is 32 bits wide.
static_assert(sizeof(PairRec) == 8);

// Sets up the file layer and one shared table of descriptors for each test, with helpers that
// write and read {I32, String} records through the engine. The members hold offsets into mTypes,
// which the engine's calls take together with the address of the table variable. Tests running
// several threads must not add descriptors while those run, since the threads read the table
// without a lock.
class Datalogs : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        ASSERT_EQ(FileIOInit(), kMgErrNone);
        // The offsets follow from the order and sizes of these calls: the I32 is at 0, its refnum
        // at 4, the pair at 14, the pair's refnum at 32, the array at 56 and the stream refnum at
        // 84.
        mI32 = mTypes.Add(I32Td());
        mI32Ref = mTypes.Add(DatalogRefTd(I32Td()));
        mPair = mTypes.Add(ClusterTd({I32Td(), StrTd()}));
        mPairRef = mTypes.Add(DatalogRefTd(ClusterTd({I32Td(), StrTd()})));
        mPairArr = mTypes.Add(ArrayTd(ClusterTd({I32Td(), StrTd()})));
        mStreamRef = mTypes.Add(Sized(0x70, {2, 0}));
    }
    void TearDown() override {
        // File I/O is shut down before the base fixture takes away what it was started on, the
        // reverse of SetUp.
        EXPECT_EQ(FileIOUninit(), kMgErrNone);
        ArchiveFixture::TearDown();
    }
    // Gives the host's path for a file on the target's drive C, so C("b.dtl") and the engine's
    // "C:\\b.dtl" are the same file. The tests use it to look at a file, or damage it, without
    // going through the engine.
    std::string C(const std::string& rel) const { return mRoot.Host("C/" + rel); }
    // Makes a datalog for the record type at recOffset and hands back its open refnum, which the
    // caller closes. A failure is recorded without ending the test, because the fatal assertions
    // of GoogleTest cannot be used in a function that returns a value.
    FileRefNum Create(const std::string& path, int32 recOffset) {
        P p(path);
        FileRefNum r = 0;
        // This call takes a pointer to the descriptor, not an offset, so the pointer is made just
        // before use and must not be kept across a later Add.
        const TD* rec = TDAt(*mTypes.table + recOffset);
        EXPECT_EQ(DatalogCreateCore(p, 2, nullptr, nullptr, rec, &r, true), kMgErrNone);
        return r;
    }
    // Appends records first to first + count - 1 in a single engine write, record n holding {n,
    // "recn"}. Since the text repeats the number, a reader can tell a record made up of parts of
    // two others. A count of 1 still goes through the array form.
    void WritePairs(FileRefNum r, int32 first, int32 count) {
        // count records in one array.
        UHandle arr = DSNewHClr(4 + 8 * count);
        std::memcpy(*arr, &count, 4);
        for (int32 i = 0; i < count; ++i) {
            PairRec p{first + i, NewLStr("rec" + std::to_string(first + i))};
            std::memcpy(*arr + 4 + 8 * i, &p, 8);
        }
        int32 pos = -1;
        EXPECT_EQ(RTFileWrite(r, &mTypes.table, mPairRef, 0, 0, &mTypes.table, mPairArr, &arr, &pos, 0), kMgErrNone);
        // The strings are still the test's after the write, and the array holds the only pointers
        // to them, so they are disposed of before the array's own block.
        for (int32 i = 0; i < count; ++i) {
            PairRec p;
            std::memcpy(&p, *arr + 4 + 8 * i, 8);
            DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
        }
        DSDisposeHandle(arr);
    }
    // Reads one record by its index from the start, a null count asking for a single record
    // instead of an array. The string starts out null, so a caller can test it after a failed
    // read; when it is set, the caller owns it.
    PairRec ReadPair(FileRefNum r, int32 index, MgErr* err) {
        PairRec p{0, nullptr};
        int32 pos = -1;
        *err = DatalogReadRecords(r, &mTypes.table, mPairRef, 0, index, nullptr, &p, &pos, 0);
        return p;
    }
    // Gives "5:rec5" for a good record and "err " with the code for a failed read, so that one
    // string comparison checks both and a failure shows which it was. The string is freed even
    // when the read answered an error.
    std::string PairText(FileRefNum r, int32 index) {
        MgErr err;
        PairRec p = ReadPair(r, index, &err);
        std::string s = err ? "err " + std::to_string(err) : std::to_string(p.n) + ":" + LStrText(p.s);
        if (p.s) DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
        return s;
    }
    Types mTypes;
    int32 mI32 = 0, mI32Ref = 0, mPair = 0, mPairRef = 0, mPairArr = 0, mStreamRef = 0;
};

// Follows three I32 records from the bytes in the file to the position rules of reading: from the
// start, from the end, and from the current record.
TEST_F(Datalogs, FlatRecordsLieBackToBack) {
    FileRefNum r = Create("C:\\flat.dtl", mI32);
    for (int32 v : {7, -8, 9}) {
        int32 pos = -1;
        EXPECT_EQ(RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &v, &pos, 0), kMgErrNone);
    }
    // The file is loaded while the refnum is still open, so the records and the header's count
    // must already be there once a write has answered.
    const Bytes file = resfixture::LoadFile(C("flat.dtl")).value();
    dl::DatalogRead d = dl::ReadDatalog(file, false);
    // The header takes 16 bytes, the stored type 4 and the records 12, which makes 32. A flat log
    // has no index, hence the root of 0 below.
    EXPECT_EQ(file.size(), 16 + d.type.size() + 3 * 4);
    EXPECT_EQ(d.count, 3u);
    EXPECT_EQ(d.root, 0u);
    EXPECT_EQ(d.version, dl::kVersionCurrent);
    // The stored descriptor has its high bytes first, while the one in memory is {4, 0, 3, 0}.
    EXPECT_EQ(d.type, (Bytes{0, 4, 0, 3}));
    // Record 1 starts at 16 + 4 + 4 = 24.
    EXPECT_EQ(dl::Word(file, 16 + 4 + 4), uint32_t(-8));
    int32 size = -1, pos = -1, v = 0;
    EXPECT_EQ(RTFileSize(r, &mTypes.table, mI32Ref, 0, 0, &size), kMgErrNone);
    EXPECT_EQ(size, 3);
    // Positions clamp to the records and answer 4.
    EXPECT_EQ(RTFileSetPosition(r, &mTypes.table, mI32Ref, 0, -1, &pos, 0), kMgErrEOF);
    EXPECT_EQ(pos, 0);
    // Five past the end would be record 8 of a log that has 3, so the position stops at 3, the
    // place after the last record.
    EXPECT_EQ(RTFileSetPosition(r, &mTypes.table, mI32Ref, 1, 5, &pos, 0), kMgErrEOF);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 0, 1, nullptr, &v, &pos, 0), kMgErrNone);
    EXPECT_EQ(v, -8);
    EXPECT_EQ(pos, 2);
    // Origin 2 with offset 0 means the current record, which the read above left at 2. This read
    // moves it on to 3, so the same call made once more finds nothing and answers end of file.
    EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 2, 0, nullptr, &v, &pos, 0), kMgErrNone);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 2, 0, nullptr, &v, &pos, 0), kMgErrEOF);
    // An array of records: what is left, then 4.
    UHandle arr = nullptr;
    // Five records are asked for from record 1 and two are left. The array is still handed over
    // with a count of 2, together with the end-of-file code, so a caller must take the data and
    // free the handle even though the answer is not success.
    int32 n = 5;
    EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 0, 1, &n, &arr, &pos, 0), kMgErrEOF);
    ASSERT_NE(arr, nullptr);
    int32 got[3] = {};
    std::memcpy(got, *arr, 12);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], -8);
    EXPECT_EQ(got[2], 9);
    EXPECT_EQ(pos, 3);
    DSDisposeHandle(arr);
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
}

// Record types holding a code that has no stored form (internal handles,
// opaque data) are refused before any file is made.
TEST_F(Datalogs, RecordTypesWithoutAStoredFormAreRefused) {
    // The refused codes sit at different depths: as the record itself, in a cluster, in a cluster
    // within a cluster, as an array's element and inside a refnum. The check therefore has to walk
    // the whole descriptor; looking at its outermost code would let some of these through.
    struct Case {
        const char* name;
        Bytes rec;
        bool refused;
    } cases[] = {
        {"i32", I32Td(), false},
        {"pair", ClusterTd({I32Td(), StrTd()}), false},
        {"handle34", ClusterTd({I32Td(), Sized(0x34, {})}), true},
        {"code36", Sized(0x36, {}), true},
        {"opaque81", ArrayTd(Sized(0x81, {})), true},
        {"opaque83", ClusterTd({StrTd(), ClusterTd({Sized(0x83, {})})}), true},
        {"codeFF", DatalogRefTd(Sized(0xFF, {})), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is made anew for each case, so the warnings counted below belong to this
        // record type alone.
        ReportCapture rc;
        Types t;
        const int32 at = t.Add(c.rec);
        const TD* rec = TDAt(*t.table + at);
        const std::string file = std::string("C:\\") + c.name + ".dtl";
        P p(file);
        // The refnum starts as 7 so that the 0 expected after a refusal must have been written by
        // the call.
        FileRefNum r = 7;
        if (c.refused) {
            // Version 0 is the answer for a type that cannot be stored; the types that can be
            // stored get the current version.
            EXPECT_EQ(DatalogTypeVersion(rec), 0u);
            EXPECT_EQ(DatalogCreateCore(p, 2, nullptr, nullptr, rec, &r, true), kMgErrArg);
            EXPECT_EQ(r, 0u);
            EXPECT_FALSE(fs::exists(C(std::string(c.name) + ".dtl")));
            // The version query and the refused creation together account for the two warnings.
            EXPECT_EQ(rc.Count("shouldn't happen?", kDbgWarn), 2);
        } else {
            EXPECT_EQ(DatalogTypeVersion(rec), DatalogCurrentVersion());
            ASSERT_EQ(DatalogCreateCore(p, 2, nullptr, nullptr, rec, &r, true), kMgErrNone);
            EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
            EXPECT_EQ(rc.Count("shouldn't happen?", kDbgWarn), 0);
        }
    }
}

TEST_F(Datalogs, TheIndexGrowsARootAtRecord129) {
    FileRefNum r = Create("C:\\pairs.dtl", mPair);
    // One index block has 128 slots. These two writes, 100 and 28 records, fill the first one
    // exactly, so the root is still that leaf and its first word is the offset of record 0.
    WritePairs(r, 0, 100);
    WritePairs(r, 100, 28);
    Bytes file = resfixture::LoadFile(C("pairs.dtl")).value();
    dl::DatalogRead d = dl::ReadDatalog(file, true);
    ASSERT_EQ(d.count, 128u);
    const uint32_t leaf = d.root;
    EXPECT_EQ(dl::Word(file, leaf), d.recordOffset[0]);
    // The record with index 128 does not fit in the full leaf. A second leaf is made for it, with
    // a new root above both: slot 0 of the root names the old leaf, slot 1 the new one, and the
    // slots not yet used hold 0.
    WritePairs(r, 128, 1);
    file = resfixture::LoadFile(C("pairs.dtl")).value();
    d = dl::ReadDatalog(file, true);
    ASSERT_EQ(d.count, 129u);
    EXPECT_NE(d.root, leaf);
    EXPECT_EQ(dl::Word(file, d.root), leaf);
    const uint32_t second = dl::Word(file, d.root + 4);
    EXPECT_EQ(dl::Word(file, second), d.recordOffset[128]);
    EXPECT_EQ(dl::Word(file, d.root + 8), 0u);
    // The independent reader finds every record where the engine put it.
    for (uint32_t i : {0u, 5u, 127u, 128u}) {
        vf::In in(std::span<const uint8_t>(file).subspan(d.recordOffset[i]));
        vf::Value v = vf::ReadValue(in, vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}));
        EXPECT_EQ(v.items[1].text, "rec" + std::to_string(i));
    }
    // The engine's reads jump between the two leaves, ending with 64 in the middle of the first,
    // so none of them can rely on having just read its neighbour.
    for (int32 i : {128, 0, 127, 64})
        EXPECT_EQ(PairText(r, i), std::to_string(i) + ":rec" + std::to_string(i));
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
}

// A third level: the root grows again at record 16,385 and new leaves start
// under it; single appends read their path through the index each time.
TEST_F(Datalogs, TheIndexGrowsAThirdLevelAt16385) {
    FileRefNum r = Create("C:\\deep.dtl", mPair);
    // Two levels address 128 * 128 = 16,384 records, and four writes of 4,096 fill them to the
    // last slot.
    for (int32 first = 0; first < 16384; first += 4096)
        WritePairs(r, first, 4096);
    // These 257 single appends fill two leaves under the third level, 16,384 to 16,511 and 16,512
    // to 16,639, and begin another with record 16,640. That makes 16,641 records in all.
    for (int32 i = 16384; i <= 16640; ++i)
        WritePairs(r, i, 1);
    const Bytes file = resfixture::LoadFile(C("deep.dtl")).value();
    dl::DatalogRead d = dl::ReadDatalog(file, true);
    ASSERT_EQ(d.count, 16641u);
    ASSERT_EQ(d.recordOffset.size(), 16641u);
    for (uint32_t i = 0; i < d.count; ++i) {
        vf::In in(std::span<const uint8_t>(file).subspan(d.recordOffset[i]));
        vf::Value v = vf::ReadValue(in, vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}));
        ASSERT_EQ(v.items[1].text, "rec" + std::to_string(i)) << i;
    }
    // These indexes lie on both sides of the places where a leaf or a level begins: 127 and 128,
    // 16,383 and 16,384, 16,511 and 16,512, along with the first record and the last.
    for (int32 i : {16640, 0, 16383, 16384, 16511, 16512, 127, 128})
        EXPECT_EQ(PairText(r, i), std::to_string(i) + ":rec" + std::to_string(i));
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
}

struct BuiltCase {
    // This becomes part of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores, and no name twice.
    const char* name;
    uint32_t version;
    bool pairs;
    // What opening without conversion answers. The code -1 is for a file of an older version: it
    // comes with a refnum, which the second, converting open takes.
    MgErr open;
};

class BuiltDatalogs : public Datalogs, public ::testing::WithParamInterface<BuiltCase> {};

// Builds a file of each version without the engine, opens it, converts it when it is old, and
// reads it back. The steps after the conversion are the same for old and current files, so both
// must give the same records.
TEST_P(BuiltDatalogs, OpenReadAndConvert) {
    const BuiltCase& c = GetParam();
    dl::DatalogPlan plan;
    plan.version = c.version;
    plan.indexed = c.pairs;
    plan.type = c.pairs ? vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}) : vf::Num(vf::tc::kI32);
    // With 130 records the logs with handles need a second leaf, so a conversion has to carry its
    // index past the 128th record.
    for (int i = 0; i < 130; ++i) {
        plan.records.push_back(c.pairs ? vf::Value::List({vf::Value::Int(i), vf::Value::Str("r" + std::to_string(i))})
                                       : vf::Value::Int(i * 3));
    }
    ASSERT_TRUE(resfixture::SaveFile(C("b.dtl"), dl::BuildDatalog(plan).bytes));
    // Permissions of the file's own, which a conversion keeps.
    ASSERT_EQ(::chmod(C("b.dtl").c_str(), 0640), 0);
    P path("C:\\b.dtl");
    const int32 ref = c.pairs ? mPairRef : mI32Ref;
    const int32 rec = c.pairs ? mPair : mI32;
    FileRefNum r = 0;
    ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, rec, &r, 0), c.open);
    // A refnum is expected even when the answer was -1. It stands for the opened old file, and the
    // call below passes it back in.
    ASSERT_NE(r, 0u);
    if (c.open == -1) {
        ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, rec, &r, 1), kMgErrNone);
        const Bytes file = resfixture::LoadFile(C("b.dtl")).value();
        dl::DatalogRead d = dl::ReadDatalog(file, c.pairs);
        EXPECT_EQ(d.version, dl::kVersionCurrent);
        EXPECT_EQ(d.count, 130u);
        // The conversion works through a temporary file, which must be gone from this folder once
        // it has succeeded.
        EXPECT_TRUE(fs::is_empty(C("temp")));
        struct stat st;
        ASSERT_EQ(::stat(C("b.dtl").c_str(), &st), 0);
        // The mask leaves out the file type bits of st_mode, so only the permission bits set by
        // the chmod above are compared.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    for (int32 i : {129, 0, 128, 7}) {
        if (c.pairs) {
            EXPECT_EQ(PairText(r, i), std::to_string(i) + ":r" + std::to_string(i));
        } else {
            int32 v = -1, pos = 0;
            EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, ref, 0, i, nullptr, &v, &pos, 0), kMgErrNone);
            EXPECT_EQ(v, i * 3);
        }
    }
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
}

INSTANTIATE_TEST_SUITE_P(Versions, BuiltDatalogs,
                         ::testing::Values(BuiltCase{"CurrentFlat", dl::kVersionCurrent, false, kMgErrNone},
                                           BuiltCase{"CurrentHandles", dl::kVersionCurrent, true, kMgErrNone},
                                           BuiltCase{"V3Flat", dl::kVersion3, false, -1},
                                           BuiltCase{"V2Flat", dl::kVersion2, false, -1},
                                           BuiltCase{"V2Handles", dl::kVersion2, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damages one part of a good file at a time and checks which call notices. Damage to the header or
// the stored type is found on opening, while damage to the index is found only when a record is
// read through it.
TEST_F(Datalogs, CorruptFilesGiveCodes) {
    dl::DatalogPlan plan;
    plan.indexed = true;
    plan.type = vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()});
    for (int i = 0; i < 3; ++i)
        plan.records.push_back(vf::Value::List({vf::Value::Int(i), vf::Value::Str("abcdef")}));
    const dl::DatalogImage good = dl::BuildDatalog(plan);
    struct Case {
        const char* name;
        Bytes bytes;
        // The read's code counts only for files that do open. Record 1 is the one read because the
        // damaged index slots lie at root + 4, which is the second slot.
        MgErr open, read1;
    };
    // Each case starts from its own copy of the good bytes, so the damage does not add up from one
    // case to the next.
    auto edit = [&](auto f) {
        Bytes b = good.bytes;
        f(b);
        return b;
    };
    const Case cases[] = {
        {"magic", edit([](Bytes& b) { b[0] = 'X'; }), kMgErrNotADatalog, 0},
        {"short header", Bytes(good.bytes.begin(), good.bytes.begin() + 10), kMgErrNotADatalog, 0},
        {"version", edit([](Bytes& b) { dl::PutWord(&b, 4, 0x7FFFFFFF); }), kMgErrNotADatalog, 0},
        {"descriptor past the end", edit([](Bytes& b) { b[16] = 0x7F; }), kMgErrIO, 0},
        {"descriptor code", edit([](Bytes& b) { b[16 + 6 + 3] = 0xEE; }), kMgErrIO, 0},
        {"index slot outside", edit([&](Bytes& b) { dl::PutWord(&b, good.root + 4, 0x7FFFFF00); }), kMgErrNone,
         kMgErrIO},
        {"root outside", edit([&](Bytes& b) { dl::PutWord(&b, 12, 0x10000000); }), kMgErrNone, kMgErrIO},
        {"truncated record", edit([&](Bytes& b) { dl::PutWord(&b, good.root + 4, uint32_t(b.size() - 6)); }),
         kMgErrNone, kMgErrIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(resfixture::SaveFile(C("bad.dtl"), c.bytes));
        P path("C:\\bad.dtl");
        FileRefNum r = 0;
        EXPECT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mPair, &r, 0), c.open);
        if (c.open) {
            // A failed open leaves no refnum to close, unlike the answer -1 for an old version.
            EXPECT_EQ(r, 0u);
            continue;
        }
        MgErr err;
        PairRec p = ReadPair(r, 1, &err);
        EXPECT_EQ(err, c.read1);
        // The read may have made the string before it failed, so it is freed according to the
        // handle and not the error code.
        if (p.s) DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    }
    // A flat file whose count claims more records than it holds.
    dl::DatalogPlan flat;
    flat.type = vf::Num(vf::tc::kI32);
    flat.records = {vf::Value::Int(1)};
    Bytes b = dl::BuildDatalog(flat).bytes;
    // The count is the header word at byte 8, after the version at 4 and ahead of the root at 12.
    // The log now claims 1,000 records and holds one.
    dl::PutWord(&b, 8, 1000);
    ASSERT_TRUE(resfixture::SaveFile(C("bad.dtl"), b));
    P path("C:\\bad.dtl");
    FileRefNum r = 0;
    ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 0), kMgErrNone);
    int32 v = 0, pos = 0;
    // Index 500 is below the claimed count, so the answer is not end of file; the bytes are
    // missing, which is an I/O error.
    EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 0, 500, nullptr, &v, &pos, 0), kMgErrIO);
    UHandle arr = nullptr;
    // The ten records asked for are within the claimed count but not in the file. The test does
    // not settle whether an array comes back with the error, and frees one if it does.
    int32 n = 10;
    EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 0, 0, &n, &arr, &pos, 0), kMgErrIO);
    if (arr) DSDisposeHandle(arr);
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    // An old file whose count claims far more records than it could hold is
    // not converted record after record.
    dl::DatalogPlan old;
    old.version = dl::kVersion2;
    old.indexed = true;
    old.type = vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()});
    old.records = {vf::Value::List({vf::Value::Int(1), vf::Value::Str("x")})};
    b = dl::BuildDatalog(old).bytes;
    dl::PutWord(&b, 8, 0x7FFFFFFF);
    ASSERT_TRUE(resfixture::SaveFile(C("bad.dtl"), b));
    ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mPair, &r, 0), -1);
    // The refnum from the call before is given up together with the failed conversion, and the
    // file on disk must match byte for byte what it was.
    EXPECT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mPair, &r, 1), kMgErrIO);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(resfixture::LoadFile(C("bad.dtl")).value(), b);
}

TEST_F(Datalogs, AnAppendPastACountTheFileCannotHoldIsRefusedAndChangesNothing) {
    // Five I32 records under a count of 0x7FFFFFFF: the file opens, but one
    // more record would have to be record 0x80000000. Both flat versions.
    for (int32 options : {0, 1}) {
        SCOPED_TRACE(options);
        dl::DatalogPlan plan;
        plan.type = vf::Num(vf::tc::kI32);
        for (int i = 0; i < 5; ++i)
            plan.records.push_back(vf::Value::Int(i));
        Bytes b = dl::BuildDatalog(plan).bytes;
        dl::PutWord(&b, 8, 0x7FFFFFFF);
        ASSERT_TRUE(resfixture::SaveFile(C("count.dtl"), b));
        P path("C:\\count.dtl");
        FileRefNum r = 0;
        ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 0), kMgErrNone);
        // The position starts at 99, a value the call would not give, so the 0 checked below shows
        // that a refused write still reports where the log stands.
        int32 v = 6, pos = 99;
        EXPECT_EQ(RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &v, &pos, options), kMgErrIO);
        EXPECT_EQ(pos, 0) << "the current record, unchanged";
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        EXPECT_EQ(resfixture::LoadFile(C("count.dtl")).value(), b) << "the file as it was";
    }
}

// A write cut short after its records but before the header leaves bytes
// past the last counted record. The records written after the file is
// opened again take their places by the count, and the file ends with them.
TEST_F(Datalogs, FlatRecordsAfterAnInterruptedWriteGoWhereTheCountPutsThem) {
    struct Case {
        // For example, 6 extra bytes make a file of 38, while the count of 3 puts the next record
        // at 16 + 4 + 12 = 32. Appending at the end of the file would place it 6 bytes too far on.
        size_t extra;               // bytes left past the count
        std::vector<int32> written; // written after reopening: one write each, or one array
        bool asArray;
    };
    const Case cases[] = {
        {4, {77}, false},        // one whole record never counted
        {6, {77}, false},        // a record and a half
        {2, {77, 78, 79}, true}, // part of a record; then an array of three
        {200, {77, 78}, false},  // fifty records of an array write
    };
    // This is added once, before the loop, and goes at the end of the table, so the fixture's own
    // offsets stay as they were.
    const int32 arrI32 = mTypes.Add(ArrayTd(I32Td()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        FileRefNum r = Create("C:\\cut.dtl", mI32);
        for (int32 v : {10, 11, 12}) {
            int32 pos = -1;
            ASSERT_EQ(RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &v, &pos, 0), kMgErrNone);
        }
        ASSERT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        Bytes file = resfixture::LoadFile(C("cut.dtl")).value();
        // The filler runs from 0xA0 upwards and wraps after 0xFF. It does not look like the small
        // record values, so leftover bytes taken for a record would show in the comparison.
        for (size_t i = 0; i < c.extra; ++i)
            file.push_back(uint8_t(0xA0 + i));
        // The saved file has the old count and the longer body, which is how it would stand when
        // the header was not yet updated.
        ASSERT_TRUE(resfixture::SaveFile(C("cut.dtl"), file));
        P path("C:\\cut.dtl");
        ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 0), kMgErrNone);
        int32 pos = -1;
        if (c.asArray) {
            UHandle arr = DSNewHClr(4 + 4 * int32(c.written.size()));
            const int32 n = int32(c.written.size());
            std::memcpy(*arr, &n, 4);
            std::memcpy(*arr + 4, c.written.data(), 4 * c.written.size());
            EXPECT_EQ(RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, arrI32, &arr, &pos, 0), kMgErrNone);
            DSDisposeHandle(arr);
        } else {
            for (int32 v : c.written)
                EXPECT_EQ(RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &v, &pos, 0), kMgErrNone);
        }
        // Only the three counted records and the new ones may appear; the leftover bytes must not
        // be taken in as records, even where they make up whole ones.
        const int32 count = 3 + int32(c.written.size());
        EXPECT_EQ(pos, count);
        int32 size = -1;
        EXPECT_EQ(RTFileSize(r, &mTypes.table, mI32Ref, 0, 0, &size), kMgErrNone);
        EXPECT_EQ(size, count);
        for (int32 i = 0; i < count; ++i) {
            int32 v = -1;
            EXPECT_EQ(DatalogReadRecords(r, &mTypes.table, mI32Ref, 0, i, nullptr, &v, &pos, 0), kMgErrNone);
            EXPECT_EQ(v, i < 3 ? 10 + i : c.written[size_t(i - 3)]) << "record " << i;
        }
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        // The independent reader agrees, and the file ends with the last record.
        const Bytes after = resfixture::LoadFile(C("cut.dtl")).value();
        dl::DatalogRead d = dl::ReadDatalog(after, false);
        EXPECT_EQ(d.count, uint32_t(count));
        // With 200 extra bytes the file was 232 long before the writes. Two new records make five,
        // so it must now be 16 + 4 + 20 = 40 bytes: the leftovers have to be cut off as well as
        // written over.
        EXPECT_EQ(after.size(), 16 + d.type.size() + 4 * size_t(count));
        EXPECT_EQ(dl::Word(after, 16 + d.type.size() + 12), uint32_t(c.written[0]));
    }
}

TEST_F(Datalogs, ListingAndOpeningFilterByRecordType) {
    fs::create_directories(C("logs"));
    FileRefNum a = Create("C:\\logs\\ints.dtl", mI32), b = Create("C:\\logs\\pairs.dtl", mPair);
    EXPECT_EQ(FCloseRefNum(int32(a)), kMgErrNone);
    EXPECT_EQ(FCloseRefNum(int32(b)), kMgErrNone);
    // The text starts with the four letters of a datalog, but what follows is no header. A listing
    // that looked at those letters alone would include it.
    WriteFile(C("logs/notes.txt"), "DTLG but not really");
    P folder("C:\\logs"), ints("C:\\logs\\ints.dtl");
    UHandle files = nullptr, folders = nullptr;
    ASSERT_EQ(RTFileListDir(folder, nullptr, &mTypes.table, mI32, &files, &folders), kMgErrNone);
    int32 n = -1;
    std::memcpy(&n, *files, 4);
    ASSERT_EQ(n, 1);
    LStrHandle name;
    std::memcpy(&name, *files + 4, 4);
    EXPECT_EQ(LStrText(name), "ints.dtl");
    // The names in the list are handles of their own, freed before the array that holds them. The
    // folder has no subfolders, so the other list has no names to free.
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    DSDisposeHandle(files);
    DSDisposeHandle(folders);
    // Opened with another record type: not a datalog of that type.
    FileRefNum r = 7;
    // Both files are well-formed datalogs, so this refusal comes from the record type alone.
    EXPECT_EQ(RTDatalogOpen(ints, 0, 2, &mTypes.table, mPair, &r, 0), kMgErrNotADatalog);
    EXPECT_EQ(r, 0u);
    EXPECT_TRUE(DatalogFileMatchesType(ints, &mTypes.table, mI32));
    EXPECT_FALSE(DatalogFileMatchesType(ints, &mTypes.table, mPair));
}

TEST_F(Datalogs, AConversionWhoseMoveFailsKeepsTheOldFile) {
    dl::DatalogPlan plan;
    plan.version = dl::kVersion2;
    plan.type = vf::Num(vf::tc::kI32);
    plan.records = {vf::Value::Int(1), vf::Value::Int(2)};
    const Bytes old = dl::BuildDatalog(plan).bytes;
    ASSERT_TRUE(resfixture::SaveFile(C("old.dtl"), old));
    P path("C:\\old.dtl");
    FileRefNum r = 0;
    ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 0), -1);
    // Another open of the file keeps it from being renamed.
    File holder = nullptr;
    ASSERT_EQ(FMOpen(&holder, path, kFMOpenRead, kFMDenyNone), kMgErrNone);
    // Any failure will do here, since what counts is the state left behind: no refnum, the old
    // bytes unchanged and nothing in the temporary folder.
    EXPECT_NE(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 1), kMgErrNone);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(FMClose(holder), kMgErrNone);
    EXPECT_EQ(resfixture::LoadFile(C("old.dtl")).value(), old);
    EXPECT_TRUE(fs::is_empty(C("temp")));
}

// Conversions share the process's one temporary name: two at once on
// different clumps each end with their own records.
TEST_F(Datalogs, TwoConversionsAtOnceKeepTheirOwnRecords) {
    // Whether the two conversions overlap depends on timing, so several rounds give them more
    // chances to meet.
    for (int round = 0; round < 4; ++round) {
        FileRefNum refs[2] = {};
        for (int k = 0; k < 2; ++k) {
            dl::DatalogPlan plan;
            plan.version = dl::kVersion2;
            plan.type = vf::Num(vf::tc::kI32);
            for (int i = 0; i < 300; ++i)
                plan.records.push_back(vf::Value::Int(k * 100000 + i));
            const std::string name = "conv" + std::to_string(k) + ".dtl";
            ASSERT_TRUE(resfixture::SaveFile(C(name), dl::BuildDatalog(plan).bytes));
            P path("C:\\" + name);
            // Both files are opened one after the other beforehand, so that the threads have
            // nothing to do but convert.
            ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &refs[k], 0), -1);
        }
        // The value -2 is neither success nor the answer for an old version, so a result that was
        // not filled in cannot pass for one.
        MgErr errs[2] = {-2, -2};
        // No path is passed: the refnum from the first open already says which file to convert.
        // Each thread has its own refnum and its own place for the result, so they share no
        // variable that is written.
        std::thread a([&] { errs[0] = RTDatalogOpen(nullptr, 0, 2, &mTypes.table, mI32, &refs[0], 1); });
        std::thread b([&] { errs[1] = RTDatalogOpen(nullptr, 0, 2, &mTypes.table, mI32, &refs[1], 1); });
        a.join();
        b.join();
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(errs[k], kMgErrNone) << round << " " << k;
            const Bytes file = resfixture::LoadFile(C("conv" + std::to_string(k) + ".dtl")).value();
            dl::DatalogRead d = dl::ReadDatalog(file, false);
            EXPECT_EQ(d.version, dl::kVersionCurrent);
            ASSERT_EQ(d.count, 300u);
            for (int32 i : {0, 299, 150}) {
                int32 v = -1, pos = 0;
                EXPECT_EQ(DatalogReadRecords(refs[k], &mTypes.table, mI32Ref, 0, i, nullptr, &v, &pos, 0), kMgErrNone);
                EXPECT_EQ(v, k * 100000 + i) << round << " " << k;
            }
            EXPECT_EQ(FCloseRefNum(int32(refs[k])), kMgErrNone);
        }
        EXPECT_TRUE(fs::is_empty(C("temp")));
    }
}

TEST_F(Datalogs, TwoClumpsAppendingToOneRefnumKeepTheIndexWhole) {
    FileRefNum r = Create("C:\\shared.dtl", mPair);
    // The 300 records need three leaves, so new leaves, and the first root above them, are made
    // while both threads are appending.
    constexpr int32 kEach = 150;
    std::thread a([&] {
        for (int32 i = 0; i < kEach; ++i)
            WritePairs(r, i, 1);
    });
    std::thread b([&] {
        for (int32 i = 0; i < kEach; ++i)
            WritePairs(r, 1000 + i, 1);
    });
    a.join();
    b.join();
    const Bytes file = resfixture::LoadFile(C("shared.dtl")).value();
    dl::DatalogRead d = dl::ReadDatalog(file, true);
    ASSERT_EQ(d.count, uint32_t(2 * kEach));
    // The order in which the two threads get their turns is not fixed, so the records are compared
    // as sets. A set would hide a record written twice, but the count is checked first: 300
    // records that make 300 different entries leave no room for one.
    std::set<std::string> seen, expected;
    for (uint32_t at : d.recordOffset) {
        vf::In in(std::span<const uint8_t>(file).subspan(at));
        vf::Value v = vf::ReadValue(in, vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}));
        seen.insert(std::to_string(v.items[0].i) + ":" + v.items[1].text);
    }
    for (int32 i = 0; i < kEach; ++i) {
        expected.insert(std::to_string(i) + ":rec" + std::to_string(i));
        expected.insert(std::to_string(1000 + i) + ":rec" + std::to_string(1000 + i));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
}

// Clumps using one refnum while another closes it. Each worker runs its
// operation until, after the close, it is told the refnum is not valid; every
// answer before is a completed operation. The close is made once every
// worker has completed one operation, and a file opened just after the close
// (which may be given the closed file's descriptor) must see nothing of the
// workers.
struct Racer {
    // Does one round of the worker's work, given the round's number, and answers the first error
    // it met.
    std::function<MgErr(int32 i)> op;
    std::set<MgErr> allowed; // besides success and the stale-refnum error
};

// Runs one thread for each racer, closes the refnum under them and waits for all to end. The
// caller gives a decoy file holding the text "decoy", by host path and by engine path, and has to
// write it before each call.
void RaceAClose(FileRefNum r, const std::vector<Racer>& racers, const std::string& decoyHost, P& decoyPath) {
    // The limit ends a worker that is never told its refnum is stale. Its entry in sawStale then
    // stays 0, and the last check names it instead of the test hanging.
    constexpr int32 kMaxOps = 200000;
    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    // These are ints and not bools because std::vector<bool> packs its elements into shared words,
    // and threads setting neighbouring entries would then race.
    std::vector<int> sawStale(racers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < racers.size(); ++w) {
        // The worker's number is captured by value, since the loop variable goes on changing while
        // the thread runs.
        threads.emplace_back([&, w] {
            for (int32 i = 0; i < kMaxOps; ++i) {
                // The flag is read before the operation begins. An operation that was under way
                // during the close may also answer kMgErrArg, and the worker then goes on; only
                // one begun after the close had returned shows that the refnum stays invalid.
                const bool after = closed.load();
                const MgErr err = racers[w].op(i);
                EXPECT_TRUE(err == kMgErrNone || err == kMgErrArg || racers[w].allowed.count(err))
                    << "worker " << w << " op " << i << " answered " << err;
                // This is counted after the first operation has answered, so the close below does
                // not come before every worker has really used the refnum.
                if (i == 0) started.fetch_add(1);
                if (after && err == kMgErrArg) {
                    sawStale[w] = 1;
                    break;
                }
            }
        });
    }
    // The wait has a limit too, so a worker that hangs in its first operation does not keep the
    // close from being tried.
    for (long spins = 0; started.load() < int(racers.size()) && spins < 100000000; ++spins)
        std::this_thread::yield();
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    // The flag is set only after the close has answered, so a worker that sees it true knows that
    // its next operation starts on a closed refnum.
    closed.store(true);
    File decoy = nullptr;
    // The system gives out the lowest free descriptor, often the one just closed. A worker still
    // using the old number would then write into this file, and its text would no longer be
    // "decoy".
    EXPECT_EQ(FMOpen(&decoy, decoyPath, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    // The contents of the decoy are checked only after the threads have ended, so a late write
    // cannot slip in behind the check.
    for (std::thread& t : threads)
        t.join();
    if (decoy) {
        EXPECT_EQ(FMClose(decoy), kMgErrNone);
    }
    EXPECT_EQ(ReadFile(decoyHost), "decoy");
    EXPECT_FALSE(FIsARefNum(r));
    for (size_t w = 0; w < racers.size(); ++w)
        EXPECT_TRUE(sawStale[w]) << "worker " << w;
}

// Four workers use one byte-stream refnum at once: a writer, a reader that also seeks, one for
// size, flush and range locks, and one that reads binary values. All of them move data in units of
// four bytes, which lets the file be checked block by block afterwards.
TEST_F(Datalogs, ByteStreamOperationsRacingACloseCompleteOrAnswerStale) {
    const int32 str = mTypes.Add(StrTd());
    P path("C:\\race.bin"), decoyPath("C:\\decoy.bin");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        WriteFile(C("race.bin"), "w000w000w000w000");
        WriteFile(C("decoy.bin"), "decoy");
        FileRefNum r = 0;
        ASSERT_EQ(FOpenRefNumByMode(path, 0, kFMOpenReadWrite, &r), kMgErrNone);
        // Blocks of four bytes at multiples of four: a seek or read by one
        // worker between another's seek and write moves the write to another
        // block, never off the grid.
        std::set<std::string> written = {"w000"};
        // During the race only the writing worker touches the set of written texts, and the test
        // reads it after the threads have been joined, so it needs no lock.
        std::vector<Racer> racers;
        racers.push_back({[&](int32 i) {
                              char text[8];
                              // The text is four characters long for any round, "w007" for round 7
                              // and again for round 1,007, so that each write fills one block.
                              std::snprintf(text, sizeof text, "w%03d", int(i % 1000));
                              LStrHandle s = NewLStr(text);
                              int32 pos = -1;
                              const MgErr err = RTFileWrite(r, &mTypes.table, mStreamRef, 0, 4 * (i % 4), &mTypes.table,
                                                            str, &s, &pos, 0);
                              // Only writes that answered success are noted. A block in the file
                              // that is missing from this set would come from a write that changed
                              // the file and yet answered an error.
                              if (!err) written.insert(text);
                              DSDisposeHandle(reinterpret_cast<UHandle>(s));
                              return err;
                          },
                          {}});
        racers.push_back({[&](int32 i) {
                              // Another worker's write may have moved the
                              // position to the end: a short read is 4.
                              FileReadBlockParams b{r, &mTypes.table, mStreamRef, 0, 4 * (i % 4), nullptr, 0, 0};
                              int32 count = 4, pos = -1;
                              LStrHandle s = nullptr;
                              MgErr err = RTFileReadBlock(&b, &count, 0, &pos, &s, nullptr, 0, 0);
                              if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
                              // The seek is still tried after a short read, so end of file does
                              // not end the round. If the seek succeeds, its answer replaces the
                              // read's.
                              if (err == kMgErrNone || err == kMgErrEOF)
                                  err = RTFileSetPosition(r, &mTypes.table, mStreamRef, 0, 4 * (i % 4), &pos, 0);
                              return err;
                          },
                          {kMgErrEOF}});
        racers.push_back({[&](int32 i) {
                              int32 size = -1;
                              MgErr err = RTFileSize(r, &mTypes.table, mStreamRef, 1, 0, &size);
                              if (!err) err = RTFileFlush(r);
                              // The locked ranges start at byte 4,096, far beyond the sixteen
                              // bytes the file begins with.
                              if (!err) err = RTFileLockRange(r, 0, 4096 + 4 * (i % 4), 4, 1);
                              if (!err) err = RTFileLockRange(r, 0, 4096 + 4 * (i % 4), 4, 0);
                              return err;
                          },
                          {}});
        racers.push_back({[&](int32) {
                              int32 v = 0;
                              // This entry point takes the refnum through a pointer argument,
                              // hence the cast by way of an integer of pointer size. It reads one
                              // I32, four bytes, which keeps the shared position on the grid.
                              return RTFileReadBinary(reinterpret_cast<void*>(uintptr_t(r)), 0, nullptr, nullptr, &v,
                                                      &mTypes.table, mI32, 1, 0);
                          },
                          {kMgErrEOF}});
        RaceAClose(r, racers, C("decoy.bin"), decoyPath);
        const std::string bytes = ReadFile(C("race.bin"));
        // A size that is not a multiple of four would mean that a write was cut short or began
        // between two blocks.
        ASSERT_EQ(bytes.size() % 4, 0u);
        for (size_t at = 0; at < bytes.size(); at += 4)
            EXPECT_TRUE(written.count(bytes.substr(at, 4))) << "block at " << at << ": " << bytes.substr(at, 4);
    }
}

// One worker appends, one reads the first record and seeks to the end, and one asks for the size,
// all on one refnum. Afterwards the file must hold exactly the appends that were answered, in
// their order.
TEST_F(Datalogs, DatalogOperationsRacingACloseCompleteOrAnswerStale) {
    P path("C:\\race.dtl"), decoyPath("C:\\decoy.bin");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        WriteFile(C("decoy.bin"), "decoy");
        FileRefNum r = Create("C:\\race.dtl", mI32);
        int32 first = -1, pos = -1;
        // The first record is written before the race, so the reader has one to find from the
        // start. Its value of -1 cannot be mistaken for an appended one, since those count up from
        // 0.
        ASSERT_EQ(RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &first, &pos, 0), kMgErrNone);
        std::vector<int32> appended = {-1};
        std::vector<Racer> racers;
        racers.push_back({[&](int32 i) {
                              int32 v = i, at = -1;
                              const MgErr err =
                                  RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &v, &at, 0);
                              // One thread does all the appending, so this list has the file's
                              // order and can be compared record by record.
                              if (!err) appended.push_back(v);
                              return err;
                          },
                          {}});
        racers.push_back({[&](int32) {
                              int32 v = 0, at = -1;
                              MgErr err = DatalogReadRecords(r, &mTypes.table, mI32Ref, 0, 0, nullptr, &v, &at, 0);
                              // A wrong value is turned into an error that is not on the worker's
                              // list of allowed answers, so the check in RaceAClose reports it.
                              if (!err && v != -1) err = kMgErrCorrupt;
                              if (!err) err = RTFileSetPosition(r, &mTypes.table, mI32Ref, 1, 0, &at, 0);
                              return err;
                          },
                          {}});
        racers.push_back({[&](int32) {
                              int32 size = -1;
                              MgErr err = RTFileSize(r, &mTypes.table, mI32Ref, 0, 0, &size);
                              // The count can only grow from 1 here, so a smaller one means that
                              // the size was read from a half-changed state.
                              if (!err && size < 1) err = kMgErrCorrupt;
                              return err;
                          },
                          {}});
        RaceAClose(r, racers, C("decoy.bin"), decoyPath);
        const Bytes file = resfixture::LoadFile(C("race.dtl")).value();
        dl::DatalogRead d = dl::ReadDatalog(file, false);
        // An append that reached the file but was answered as stale would make the count too
        // large, and one answered as done but lost would make it too small.
        ASSERT_EQ(d.count, appended.size());
        // The records end the file, so the first one is found by counting back from its size,
        // without needing the length of the stored type.
        const size_t first0 = file.size() - 4 * appended.size();
        for (size_t k = 0; k < appended.size(); ++k)
            EXPECT_EQ(int32(dl::Word(file, first0 + 4 * k)), appended[k]) << k;
    }
}

// ---- Several refnums of one file ----

// The values a datalog holds, as the independent reader finds them: every
// record the count names, or a message for a file it cannot read.
std::vector<int64_t> ValuesIn(const Bytes& file, bool pairs, std::string* problem) {
    std::vector<int64_t> values;
    dl::DatalogRead d = dl::ReadDatalog(file, pairs);
    if (!pairs) {
        const size_t first = 16 + d.type.size();
        // The claimed size is checked against the file before any record is read, so a count that
        // ran ahead of the data gives a message and not a read past the buffer.
        if (first + size_t(d.count) * 4 > file.size()) {
            *problem =
                "count " + std::to_string(d.count) + " past the file's " + std::to_string(file.size()) + " bytes";
            return values;
        }
        for (uint32_t i = 0; i < d.count; ++i)
            values.push_back(int32_t(dl::Word(file, first + 4 * i)));
        return values;
    }
    if (d.recordOffset.size() != d.count) {
        *problem = "count " + std::to_string(d.count) + " but " + std::to_string(d.recordOffset.size()) + " records";
        return values;
    }
    for (uint32_t at : d.recordOffset) {
        if (at >= file.size()) {
            *problem = "a record past the end";
            return values;
        }
        vf::In in(std::span<const uint8_t>(file).subspan(at));
        vf::Value v = vf::ReadValue(in, vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}));
        // Each text must repeat its own number, as in 5 and "rec5". Two writers that were given
        // the same place would leave a record with the number of one and the text of the other.
        if (v.items.size() != 2 || v.items[1].text != "rec" + std::to_string(v.items[0].i)) {
            *problem = "a record holding another's value";
            return values;
        }
        values.push_back(v.items[0].i);
    }
    return values;
}

// The parameter chooses the record type: false for flat I32 records, true for {I32, String}
// records with an index.
class SharedDatalogs : public Datalogs, public ::testing::WithParamInterface<bool> {
protected:
    // Appends count records first.. through a refnum of its own.
    MgErr AppendThroughOwnRefnum(const std::string& os, int32 first, int32 count) {
        // The outcome goes back as a code, with no assertions in between, because this also runs
        // in a forked child, whose recorded failures the parent would not see.
        const bool pairs = GetParam();
        P path(os);
        FileRefNum r = 0;
        MgErr err = RTDatalogOpen(path, kFMOpenReadWrite, kFMDenyNone, &mTypes.table, pairs ? mPair : mI32, &r, 0);
        for (int32 i = 0; !err && i < count; ++i) {
            int32 pos = -1;
            if (pairs) {
                PairRec p{first + i, NewLStr("rec" + std::to_string(first + i))};
                err = RTFileWrite(r, &mTypes.table, mPairRef, 0, 0, &mTypes.table, mPair, &p, &pos, 0);
                DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
            } else {
                int32 v = first + i;
                err = RTFileWrite(r, &mTypes.table, mI32Ref, 0, 0, &mTypes.table, mI32, &v, &pos, 0);
            }
        }
        // The refnum is closed even when a write failed. The close's own error is passed on only
        // if there was none before it, so the first failure is the one reported.
        if (r) {
            const MgErr closeErr = FCloseRefNum(int32(r));
            if (!err) err = closeErr;
        }
        return err;
    }
    // Each range is a first value and a count: {100000, 3} stands for 100000, 100001 and 100002.
    // Both sides are sorted, since the writers' turns are not fixed, and kept as vectors, so a
    // record written twice fails the comparison.
    void ExpectAll(const std::string& name, const std::vector<std::pair<int32, int32>>& ranges) {
        const Bytes file = resfixture::LoadFile(C(name)).value();
        std::string problem;
        std::vector<int64_t> values = ValuesIn(file, GetParam(), &problem);
        ASSERT_EQ(problem, "");
        std::sort(values.begin(), values.end());
        std::vector<int64_t> want;
        for (const auto& [first, count] : ranges)
            for (int32 i = 0; i < count; ++i)
                want.push_back(first + i);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(values, want);
        // The engine reads the same count and takes another record.
        EXPECT_EQ(AppendThroughOwnRefnum("C:\\" + name, -1, 1), kMgErrNone);
    }
};

// Two clumps, each with a refnum of its own on one datalog, append at once:
// every record is in the file once, and the count is what it holds.
TEST_P(SharedDatalogs, TwoRefnumsInTwoThreadsAppendEveryRecordOnce) {
    // Together this makes 2,000 records, which take sixteen leaves in the indexed log, so the two
    // refnums often meet where a new leaf is begun.
    constexpr int32 kEach = 1000;
    const int32 rec = GetParam() ? mPair : mI32;
    FileRefNum made = Create("C:\\two.dtl", rec);
    // The refnum that made the file is closed first, leaving the two appending refnums as the only
    // ones on it.
    ASSERT_EQ(FCloseRefNum(int32(made)), kMgErrNone);
    MgErr errs[2] = {-2, -2};
    std::thread a([&] { errs[0] = AppendThroughOwnRefnum("C:\\two.dtl", 0, kEach); });
    std::thread b([&] { errs[1] = AppendThroughOwnRefnum("C:\\two.dtl", 100000, kEach); });
    a.join();
    b.join();
    EXPECT_EQ(errs[0], kMgErrNone);
    EXPECT_EQ(errs[1], kMgErrNone);
    ExpectAll("two.dtl", {{0, kEach}, {100000, kEach}, {-1, 0}});
}

// The same from two processes.
TEST_P(SharedDatalogs, TwoProcessesAppendEveryRecordOnce) {
    constexpr int32 kEach = 600;
    const int32 rec = GetParam() ? mPair : mI32;
    FileRefNum made = Create("C:\\procs.dtl", rec);
    ASSERT_EQ(FCloseRefNum(int32(made)), kMgErrNone);
    // The child inherits the engine as SetUp left it, and opens the datalog for itself, so the two
    // processes share the file but no refnum for it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the fixture's teardown and the exit handlers;
    // those are the parent's to run. Its exit status is the only word the parent gets of how its
    // appends went.
    if (child == 0) ::_exit(AppendThroughOwnRefnum("C:\\procs.dtl", 100000, kEach) == kMgErrNone ? 0 : 1);
    const MgErr err = AppendThroughOwnRefnum("C:\\procs.dtl", 0, kEach);
    int status = -1;
    // The child has to be finished before the file is checked, or its last records might still be
    // missing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectAll("procs.dtl", {{0, kEach}, {100000, kEach}});
}

INSTANTIATE_TEST_SUITE_P(Records, SharedDatalogs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "I32String" : "I32"; });

// What conversions a killed process left ("tmp<process>.log", in the
// temporary folder and beside the datalog) goes at the next conversion;
// files of the same form that are not a dead conversion's stay.
TEST_F(Datalogs, AConversionRemovesWhatKilledConversionsLeft) {
    dl::DatalogPlan plan;
    plan.version = dl::kVersion2;
    plan.type = vf::Num(vf::tc::kI32);
    plan.records = {vf::Value::Int(1), vf::Value::Int(2)};
    ASSERT_TRUE(resfixture::SaveFile(C("old.dtl"), dl::BuildDatalog(plan).bytes));
    // A child that ends at once gives a process number that belonged to a real process and is no
    // longer in use.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child still holds its process number and would count as
    // existing.
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    const std::string dead = "tmp" + std::to_string(ended) + ".log";
    // The parent process is certainly running. This process's own number would not do, because its
    // conversion uses that name for its own temporary file.
    const std::string live = "tmp" + std::to_string(::getppid()) + ".log";
    // The length of 8 is given because the text contains zero bytes, at which a plain literal
    // would end. The result starts like a datalog and breaks off after 48 bytes, as a killed
    // conversion might leave it.
    const std::string partial = std::string("DTLG\0\0\0\x03", 8) + std::string(40, '\0');
    const std::vector<std::string> left = {"temp/" + dead, dead};
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"temp/" + live, partial},                               // a live process's
        {"temp/tmp" + std::to_string(ended) + "x.log", partial}, // another form
        {"temp/tmp0" + std::to_string(ended) + ".log", partial}, // another form
        {"temp/TMP" + std::to_string(ended) + ".txt", partial},  // another form
    };
    for (const std::string& n : left)
        WriteFile(C(n), partial);
    // A user's file of that name in another folder: no datalog in it.
    fs::create_directories(C("mine"));
    // The name fits a dead conversion, but the folder is neither the temporary one nor the one
    // where the datalog lies.
    WriteFile(C("mine/" + dead), "my own log");
    for (const auto& [n, text] : kept)
        WriteFile(C(n), text);
    // A user's log of that name, of a process that ended too: no datalog in it.
    const pid_t ended2 = ::fork();
    if (ended2 == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended2, &status, 0), ended2);
    // Here the name, the folder and the ended process all match, so only the contents can tell the
    // conversion to leave the file alone. A second process is needed because the first one's name
    // in this folder is already taken.
    const std::string userLog = "temp/tmp" + std::to_string(ended2) + ".log";
    WriteFile(C(userLog), "a user's log");
    P path("C:\\old.dtl");
    FileRefNum r = 0;
    ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 0), -1);
    ASSERT_EQ(RTDatalogOpen(path, 0, 2, &mTypes.table, mI32, &r, 1), kMgErrNone);
    for (const std::string& n : left)
        EXPECT_FALSE(fs::exists(C(n))) << n;
    // The files kept must have their contents unchanged too, not merely still exist.
    for (const auto& [n, text] : kept)
        EXPECT_EQ(ReadFile(C(n)), text) << n;
    EXPECT_EQ(ReadFile(C(userLog)), "a user's log");
    EXPECT_EQ(ReadFile(C("mine/" + dead)), "my own log");
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
}

} // namespace
