// The host protocol's records read and written without a connection: the
// download and library records with every truncation and bad block length,
// profile request bodies, the call-result record's field order, blobs and
// ExtractHandle, and the object-reference list kinds.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/transport/rtcommand.h"

namespace {

using Bytes = std::vector<uChar>;

// Both managers are initialized before each test, memory first and then threads, and nothing here
// shuts them down again. Several tests run in one process, so both calls must also return
// kMgErrNone when repeated.
class HostRecords : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
    }
};

// Copies the value in the machine's own byte order and checks no bounds: the caller must have
// sized the buffer to at least at + 4 bytes.
void Put32(Bytes& b, size_t at, int32 v) {
    std::memcpy(b.data() + at, &v, 4);
}

// A download record with blocks of the given sizes (bytes 0xA0 + block).
Bytes Download(const std::vector<int32>& sizes) {
    // The fixed part is 336 bytes. The name is a length byte at 16 followed by its characters, idA
    // sits at 272 and panelTarget at 296; the blocks are appended behind it.
    Bytes b(336, 0);
    b[16] = 3;
    std::memcpy(b.data() + 17, "a.v", 3);
    Put32(b, 272, 0x1234);
    Put32(b, 296, 7);
    for (size_t k = 0; k < sizes.size(); ++k) {
        const size_t at = b.size();
        // The resize fills the length word and the contents alike with the block's byte, then
        // Put32 overwrites the first four. Sizes must not be negative, because the cast would make
        // them huge. Sizes {5, 0, 2, 0, 0, 3} give 336 + 24 + 10 = 370 bytes.
        b.resize(at + 4 + size_t(sizes[k]), uChar(0xA0 + k));
        Put32(b, at, sizes[k]);
    }
    return b;
}

TEST_F(HostRecords, RQXParseDownloadRecordReadsTheFixedPartAndSixBlocks) {
    const Bytes b = Download({5, 0, 2, 0, 0, 3});
    RQXDownloadRecord r;
    ASSERT_EQ(RQXParseDownloadRecord(b.data(), int32(b.size()), &r), kMgErrNone);
    EXPECT_EQ(r.name[0], 3);
    EXPECT_EQ(r.idA, 0x1234u);
    EXPECT_EQ(r.panelTarget, 7);
    const int32 sizes[6] = {5, 0, 2, 0, 0, 3};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(r.blocks[k].size, sizes[k]) << k;
        // An empty block has no first byte to compare, so only its size is checked.
        if (sizes[k]) {
            EXPECT_EQ(r.blocks[k].bytes[0], uChar(0xA0 + k)) << k;
        }
    }
    // Every truncation is refused with 74.
    for (size_t n = 0; n < b.size(); ++n) {
        RQXDownloadRecord t;
        EXPECT_EQ(RQXParseDownloadRecord(b.data(), int32(n), &t), kRQXErrBadLength) << n;
    }
}

TEST_F(HostRecords, RQXParseDownloadRecordRefusesBadBlockLengths) {
    for (int32 block = 0; block < 6; ++block) {
        // With six empty blocks the tail is 24 bytes. A length of 1 in block 0 swallows a byte of
        // the next length word; the words after it still read as zero, but 4 + 1 + 4 * 4 = 21
        // bytes are then used and only 3 remain for the sixth length.
        for (int32 len : {-1, 0x7FFFFFFF, int32(0x80000000), 1}) {
            Bytes b = Download({0, 0, 0, 0, 0, 0});
            Put32(b, 336 + 4 * size_t(block), len); // the last block's length 1 runs past the end too
            RQXDownloadRecord r;
            EXPECT_EQ(RQXParseDownloadRecord(b.data(), int32(b.size()), &r), kRQXErrBadLength) << block << " " << len;
        }
    }
}

TEST_F(HostRecords, RQXParseLibraryRecordChecksBothBlocks) {
    Bytes b(268, 0);
    Put32(b, 0, 1);
    Put32(b, 4, 0);
    Put32(b, 264, 2);
    // Behind the 268 fixed bytes come the two image bytes, the links length 3 as a little-endian
    // word and three links bytes, 277 in all.
    b.insert(b.end(), {9, 9, 3, 0, 0, 0, 7, 7, 7});
    RQXLibraryRecord r;
    ASSERT_EQ(RQXParseLibraryRecord(b.data(), int32(b.size()), &r), kMgErrNone);
    EXPECT_EQ(r.imageSize, 2);
    EXPECT_EQ(r.linksSize, 3);
    for (size_t n = 0; n < b.size(); ++n) {
        RQXLibraryRecord t;
        EXPECT_EQ(RQXParseLibraryRecord(b.data(), int32(n), &t), kRQXErrBadLength) << n;
    }
    // Nine bytes follow the image length, so an image of 8 fits by itself but leaves one byte
    // where the links length needs four.
    for (int32 len : {-1, 0x7FFFFFFF, 8}) {
        Bytes bad = b;
        Put32(bad, 264, len);
        EXPECT_EQ(RQXParseLibraryRecord(bad.data(), int32(bad.size()), &r), kRQXErrBadLength) << len;
    }
    // Other kinds have one block only.
    Put32(b, 4, 1);
    // 270 bytes end right after the image. The loop above had this same length refused while the
    // word at 4 was 0.
    ASSERT_EQ(RQXParseLibraryRecord(b.data(), 270, &r), kMgErrNone);
    EXPECT_EQ(r.linksSize, 0);
}

TEST_F(HostRecords, RQXProfileRecordCountNeverReadsPastTheBody) {
    for (int32 n = 0; n <= 24; ++n)
        EXPECT_EQ(RQXProfileRecordCount(n), n < 24 ? 0 : 1) << n;
    // The expected counts fit a 12-byte head with 12 bytes a record: 36 bytes hold two, and 47
    // still hold two because a third needs 48.
    EXPECT_EQ(RQXProfileRecordCount(36), 2);
    EXPECT_EQ(RQXProfileRecordCount(47), 2);
}

TEST_F(HostRecords, FlattenCallResultWritesTheFieldsInTheirWireOrder) {
    // Nine different values make any swapped pair show. The output is big-endian in the order 1,
    // 2, 5, 6, 4, 8, 7, 9, 3, so the third field goes last.
    const int32 fields[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uChar out[36];
    ASSERT_EQ(FlattenCallResult(out, fields), 36);
    const uChar golden[36] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0,
                              0, 4, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 3};
    EXPECT_EQ(0, std::memcmp(out, golden, 36));
}

TEST_F(HostRecords, BlobsPackAndExtractHandleChecksEveryLength) {
    uChar buf[32];
    const uChar data[3] = {7, 8, 9};
    // The result is the number of bytes used, the four-byte length plus the data: 4 + 3 = 7. An
    // empty blob takes 4 and may come with null data.
    ASSERT_EQ(PackBlob(buf, 32, 3, data), 7);
    ASSERT_EQ(PackBlob(buf + 7, 25, 0, nullptr), 4);
    EXPECT_EQ(PackBlob(buf, 6, 3, data), -1); // no room
    const uChar* cur = buf;
    int32 left = 11;
    MgErr err = 1;
    UHandle h = ExtractHandle(&cur, &left, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(h), 3);
    EXPECT_EQ(0, std::memcmp(*h, data, 3));
    DSDisposeHandle(h);
    EXPECT_EQ(left, 4);
    // An empty blob also yields null, yet its length word is consumed, so a null result alone does
    // not mean a refusal.
    EXPECT_EQ(ExtractHandle(&cur, &left, &err), nullptr); // length 0
    EXPECT_EQ(left, 0);
    struct Case {
        int32 length;
        int32 remaining;
    };
    // In turn: too few bytes for the length word itself, four bytes left where five are announced,
    // a negative length, and the largest positive one.
    for (const Case c : {Case{5, 3}, Case{5, 8}, Case{-1, 8}, Case{0x7FFFFFFF, 8}}) {
        uChar b[8] = {};
        std::memcpy(b, &c.length, 4);
        const uChar* p = b;
        int32 r = c.remaining;
        EXPECT_EQ(ExtractHandle(&p, &r, &err), nullptr) << c.length << " " << c.remaining;
        EXPECT_EQ(p, b); // nothing consumed
        EXPECT_EQ(r, c.remaining);
    }
}

TEST_F(HostRecords, ObjectReferenceMappingOperations) {
    RQXObjRefMap m;
    ASSERT_TRUE(m.Valid());
    EXPECT_EQ(m.AddPair(10, 100), kMgErrNone);
    EXPECT_EQ(m.AddPair(20, 200), kMgErrNone);
    EXPECT_EQ(m.Count(), 2);
    int32 v = -1;
    EXPECT_EQ(m.FindByKey(20, &v, nullptr), 0);
    EXPECT_EQ(v, 200);
    // A miss returns 1 and overwrites the caller's value with 0 instead of leaving the 200 found
    // before.
    EXPECT_EQ(m.FindByKey(30, &v, nullptr), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(m.SetValue(10, 111), 0);
    EXPECT_EQ(m.SetValue(99, 1), 1);
    // The entry is found by its value, 111 since the SetValue above, and its key changes from 10
    // to 12.
    EXPECT_EQ(m.SetKeyOfValue(12, 111), 0);
    RQXObjRefEntry e;
    EXPECT_EQ(m.FindByValue(111, &e), 0);
    EXPECT_EQ(e.w[0], 12);
    EXPECT_EQ(m.RemoveByKey(12), 0);
    EXPECT_EQ(m.Count(), 1);
    // Clearing zeroes the values but keeps the entries, so key 20 can still be removed below.
    m.ClearValues();
    EXPECT_EQ(m.EntryAt(0)->w[1], 0);
    EXPECT_EQ(m.EntryAt(1), nullptr);
    EXPECT_EQ(m.RemoveFirst(&e), 0);
    EXPECT_EQ(e.w[0], 20);
    EXPECT_EQ(m.RemoveFirst(&e), 1);
}

// Reports through pointers to the test's own variables, so the count and the last code can be read
// after the reference is gone.
class CountingRef final : public AsyncRef {
public:
    explicit CountingRef(int* finished, MgErr* last) : AsyncRef(nullptr), mFinished(finished), mLast(last) {}
    void UserCancel() override {}
    void Finish(MgErr code, ConstPStr, void*) override {
        ++*mFinished;
        *mLast = code;
    }
    const char* ClassName() const override { return "CountingRef"; }
    int* mFinished;
    MgErr* mLast;
};

TEST_F(HostRecords, PendingCallsTakeAndFailAll) {
    RQXPendingCallList l;
    int finished = 0;
    MgErr last = 0;
    // The calls carry the words 50, 60 and 70; 5 and 6 belong to owner 1, and 7 to owner 2.
    for (uInt32 seq : {5u, 6u, 7u})
        ASSERT_EQ(l.Add(new CountingRef(&finished, &last), seq, int32(seq) * 10, seq == 7 ? 2 : 1), kMgErrNone);
    AsyncRef* ref = nullptr;
    int32 word = 0;
    EXPECT_EQ(l.Take(9, &ref, &word), 1); // not pending: nothing changes
    EXPECT_EQ(l.Count(), 3);
    ASSERT_EQ(l.Take(6, &ref, &word), 0);
    EXPECT_EQ(word, 60);
    // A taken call is the caller's to release. It is not finished by the list, so the final count
    // of 2 covers calls 7 and 5 only.
    AsyncRefRelease(ref);
    int32 n = 0;
    l.FailAll(66, nullptr, &n, 2); // owner 2 only
    EXPECT_EQ(n, 1);
    EXPECT_EQ(l.Count(), 1);
    // Owner 0 matches whatever is left, here call 5. The count is set afresh by each FailAll, so
    // it is 1 again and not 2.
    l.FailAll(64, nullptr, &n, 0); // all the rest
    EXPECT_EQ(n, 1);
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(last, 64);
}

TEST_F(HostRecords, HandleKeyedListDisposesItsHandles) {
    RQXHandleKeyedList l;
    // The zone passed with a handle names the allocator it came from, and Find gives it back with
    // the handle.
    ASSERT_EQ(l.Add(1, DSNewHandle(8), ZoneHandle::kDS), kMgErrNone);
    ASSERT_EQ(l.Add(2, AZNewHandle(8), ZoneHandle::kAZ), kMgErrNone);
    UHandle h = nullptr;
    int32 zone = 0;
    EXPECT_EQ(l.Find(2, &h, &zone), 0);
    EXPECT_EQ(zone, ZoneHandle::kAZ);
    EXPECT_EQ(l.Remove(2), 0);
    EXPECT_EQ(l.Remove(2), 1);
    EXPECT_EQ(l.Find(2, &h, &zone), 1);
    RQXPlainList p;
    p.Add(42);
    EXPECT_EQ(p.At4(0), 42);
    // The remaining DS handle goes with the list (ASan checks the leak).
}

TEST_F(HostRecords, ChartTableAnswersForAbsentChartsAndSlots) {
    // A non-null start value, never dereferenced, shows that GetSlots clears the pointer even when
    // it returns 1.
    int32* slots = reinterpret_cast<int32*>(1);
    int32 n = -1;
    EXPECT_EQ(RQXChartTable().GetSlots(nullptr, 0, &slots, &n), 1);
    EXPECT_EQ(slots, nullptr);
    EXPECT_EQ(RQXChartTable().ClearSlot(nullptr, 0, 0), 1);
    EXPECT_EQ(RQXClearChartExtraInfo(nullptr, 0, 0), kMgErrNone); // no connection
}

} // namespace
