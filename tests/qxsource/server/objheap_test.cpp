// Tests of object heaps (NewObjHeap, NewObject, DisposeObject, SetObjSize,
// the block layer and its merging), object lists, heap references and
// scratch levels; callers' bad arguments; heaps made and disposed on many
// threads.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/vi/objheap.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::ReportCapture;

constexpr int32 kKind = 0x4F424A54; // four-character kind of the tests' heaps
// Blocks begin right after the heap's header, so this is also the offset of the first block; the
// first object's data lies 12 bytes further on.
constexpr int32 kHdr = int32(sizeof(ObjHeap));

// Copies the word out with memcpy, so the read needs no int32 object at that address. The handle
// is dereferenced anew on each call because the heap's bytes can move when the heap grows.
int32 WordAt(ObjHeapHandle h, int32 off) {
    int32 v;
    std::memcpy(&v, reinterpret_cast<uChar*>(*h) + off, 4);
    return v;
}
// The pointer leads into the handle's present storage, so it is fetched again for each use and not
// kept across a call that may grow the heap.
uChar* Data(ObjHeapHandle h, int32 off) {
    return reinterpret_cast<uChar*>(*h) + off;
}
int32 BlockOf(ObjHeapHandle h, int32 obj) {
    // An object's block header takes the 12 bytes before its data. The header's first word is the
    // block size with flags in the low two bits, which the mask removes: a word of 23 gives a size
    // of 20.
    return WordAt(h, obj - 12) & ~3;
}
int32 HandleSize(ObjHeapHandle h) {
    return AZGetHandleSize(reinterpret_cast<UHandle>(h));
}
// The free list as {offset, size} pairs.
std::vector<std::pair<int32, int32>> FreeList(ObjHeapHandle h) {
    std::vector<std::pair<int32, int32>> out;
    // A listed free block keeps its size word first and the offset of the next free block at + 4;
    // offset 0 ends the list. The cap of 10000 entries ends the walk even if a broken list runs in
    // a circle.
    for (int32 e = (*h)->freeList; e && out.size() < 10000; e = WordAt(h, e + 4))
        out.push_back({e, WordAt(h, e) & ~3});
    return out;
}
// Takes the whole handle, header and free list included, so comparing two snapshots shows a change
// anywhere in the heap and not just in object data.
std::vector<uChar> Snapshot(ObjHeapHandle h) {
    return std::vector<uChar>(Data(h, 0), Data(h, 0) + HandleSize(h));
}

// A heap disposed at the end of the test, whatever happens.
struct HeapHolder {
    ObjHeapHandle h;
    explicit HeapHolder(int32 room, int32 extSize = 0, int32 extTag = 0)
        : h(NewObjHeap(room, kKind, extSize, extTag)) {}
    // DisposeObjHeap ignores null, so a failed construction is harmless here. A test that disposes
    // the heap itself has to set h to null first, or this call reports an unknown heap.
    ~HeapHolder() { DisposeObjHeap(h); }
};

// ---- heaps ---------------------------------------------------------------------

TEST(NewObjHeapTest, LinkerHeapsHaveTheirRoomAndExtension) {
    HeapHolder link(32766);
    ASSERT_NE(link.h, nullptr);
    EXPECT_EQ((*link.h)->kind, kKind);
    EXPECT_EQ((*link.h)->firstBlock, kHdr);
    EXPECT_EQ((*link.h)->extension, 0);
    // The room is rounded up to a multiple of 4 and 24 bytes are added: 32766 becomes 32768, then
    // 32792 bytes follow the header.
    EXPECT_EQ(HandleSize(link.h), kHdr + 32768 + 24);
    // The end field is the offset of the last byte, not the one past it.
    EXPECT_EQ((*link.h)->end, HandleSize(link.h) - 1);
    EXPECT_EQ(FreeList(link.h), (std::vector<std::pair<int32, int32>>{{kHdr, 32768 + 24}}));

    // Room, kind, extension size, extension tag.
    HeapHolder names(16382, 3004, 6);
    ASSERT_NE(names.h, nullptr);
    // The extension's size is added on top of the room, so making the extension object does not
    // use up the room asked for.
    EXPECT_EQ(HandleSize(names.h), kHdr + 16384 + 3004 + 24);
    int32 ext = (*names.h)->extension;
    EXPECT_EQ(ext, kHdr + 12);
    EXPECT_EQ(GetObjSize(names.h, ext), 3004);
    EXPECT_EQ(ObjHeapObjectTag(names.h, ext), 6);
    // The extension's block takes 3004 + 12 = 3016 bytes from the start. Of the 16384 + 3004 + 24
    // bytes after the header, 16384 + 12 stay free.
    EXPECT_EQ(FreeList(names.h), (std::vector<std::pair<int32, int32>>{{kHdr + 3016, 16384 + 12}}));
    EXPECT_EQ(ObjHeapCheck(names.h), kMgErrNone);
    EXPECT_TRUE(ObjHeapIsLive(names.h));
}

TEST(NewObjHeapTest, RefusedArgumentsAndFailedExtensionGiveNull) {
    ReportCapture reports;
    EXPECT_EQ(NewObjHeap(-1, kKind, 0, 0), nullptr);
    EXPECT_EQ(NewObjHeap(16, kKind, -4, 6), nullptr);
    // Each size fits in an int32 but their sum does not, so the total has to be checked for
    // overflow before anything is allocated.
    EXPECT_EQ(NewObjHeap(0x7FFFFFF0, kKind, 0x7FFFFFF0, 6), nullptr);
    // A tag that is not positive cannot make the extension object.
    EXPECT_EQ(NewObjHeap(100, kKind, 8, 0), nullptr);
    EXPECT_EQ(reports.Count("NewObjHeap: couldn't allocate heap extension object", 2), 1);
    // Just the call with tag 0 gets as far as NewObject; the three before it are refused earlier,
    // which is why one report is expected and not four.
    EXPECT_EQ(reports.Count("Invalid arguments passed to NewObject", 2), 1);
}

TEST(DisposeObjHeapTest, UnknownHeapsAreLeftAloneAndNullIsIgnored) {
    ReportCapture reports;
    DisposeObjHeap(nullptr);
    EXPECT_TRUE(reports.Reports().empty());
    UHandle other = AZNewHClr(64);
    // A live handle that is not an object heap: it has to be reported and left allocated, which
    // the AZCheckHandle call then confirms.
    DisposeObjHeap(reinterpret_cast<ObjHeapHandle>(other));
    EXPECT_EQ(reports.Count("DisposeObjHeap: unknown heap"), 1);
    EXPECT_EQ(AZCheckHandle(other), kMgErrNone);
    AZDisposeHandle(other);
    // Disposing twice: the second time the heap is unknown.
    ObjHeapHandle h = NewObjHeap(64, kKind, 0, 0);
    DisposeObjHeap(h);
    EXPECT_FALSE(ObjHeapIsLive(h));
    // The stale handle value is passed on purpose. The count reaches 2 because it still includes
    // the report for the foreign handle above.
    DisposeObjHeap(h);
    EXPECT_EQ(reports.Count("DisposeObjHeap: unknown heap"), 2);
}

// ---- objects -------------------------------------------------------------------

struct SizeCase {
    // Block size is the requested size plus the 12-byte header, rounded up to a multiple of 4; the
    // size read back is the request rounded up to an even number. For 5 bytes: 17 becomes a
    // 20-byte block, and 6 is read back.
    int32 size;
    int32 blockSize;
    int32 readBack;
};
class NewObjectSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(NewObjectSizeTest, BlockAndReadBackSize) {
    const SizeCase c = GetParam();
    HeapHolder heap(256);
    int32 obj = NewObject(heap.h, c.size, 6);
    ASSERT_NE(obj, 0);
    // The heap has no extension, so the first object made takes the first block.
    EXPECT_EQ(obj, kHdr + 12);
    EXPECT_EQ(BlockOf(heap.h, obj), c.blockSize);
    EXPECT_EQ(GetObjSize(heap.h, obj), c.readBack);
    EXPECT_EQ(ObjHeapObjectTag(heap.h, obj), 6);
    for (int32 i = 0; i < c.readBack; ++i)
        EXPECT_EQ(Data(heap.h, obj)[i], 0);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NewObjectSizeTest,
                         ::testing::Values(SizeCase{0, 12, 0}, SizeCase{1, 16, 2}, SizeCase{2, 16, 2},
                                           SizeCase{3, 16, 4}, SizeCase{4, 16, 4}, SizeCase{5, 20, 6},
                                           SizeCase{6, 20, 6}, SizeCase{100, 112, 100}));

TEST(NewObjectTest, IsZeroFilledAfterReuse) {
    HeapHolder heap(256);
    int32 a = NewObject(heap.h, 40, 6);
    std::memset(Data(heap.h, a), 0xAB, 40);
    DisposeObject(heap.h, a);
    int32 b = NewObject(heap.h, 40, 7);
    // The zero check below proves something only if the new object lies on the bytes filled with
    // 0xAB, so a different offset ends the test here.
    ASSERT_EQ(b, a);
    for (int32 i = 0; i < 40; ++i)
        ASSERT_EQ(Data(heap.h, b)[i], 0);
    std::memset(Data(heap.h, b), 0xCD, 40);
    ClearObj(heap.h, b);
    for (int32 i = 0; i < 40; ++i)
        ASSERT_EQ(Data(heap.h, b)[i], 0);
}

TEST(NewObjectTest, GrowsTheHeapWhenNothingFitsAndPlacesTheObjectAtTheOldEnd) {
    HeapHolder heap(0); // one free block of 24 bytes
    int32 filler = NewObject(heap.h, 12, 6);
    // 12 bytes plus the header make 24, exactly the one free block, so nothing is left over and
    // the free list becomes empty.
    ASSERT_EQ(filler, kHdr + 12);
    EXPECT_TRUE(FreeList(heap.h).empty());
    int32 oldSize = HandleSize(heap.h);
    int32 obj = NewObject(heap.h, 100, 6);
    ASSERT_NE(obj, 0);
    // With no free block at the end to extend, the new block starts where the handle used to end,
    // and the data 12 bytes after that.
    EXPECT_EQ(obj, oldSize + 12);
    // Growth by the size plus the handle's size (capped at 64 KB).
    EXPECT_EQ(HandleSize(heap.h), oldSize + 100 + oldSize);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
    EXPECT_EQ(GetObjSize(heap.h, filler), 12);
}

TEST(NewObjectTest, ImpossibleSizesFailWithoutChangingTheHeap) {
    HeapHolder heap(64);
    ReportCapture reports;
    auto before = Snapshot(heap.h);
    // Sizes near the int32 limit: the header, the rounding and the growth all add to them, so the
    // sums have to be guarded against overflow. They count as failed allocations and not as
    // invalid arguments.
    EXPECT_EQ(NewObject(heap.h, 0x7FFFFFF0, 6), 0);
    EXPECT_EQ(NewObject(heap.h, 0x40000000, 6), 0);
    EXPECT_EQ(Snapshot(heap.h), before);
    EXPECT_EQ(NewObject(heap.h, -1, 6), 0);
    EXPECT_EQ(NewObject(heap.h, 4, 0), 0);
    EXPECT_EQ(NewObject(heap.h, 4, -6), 0);
    EXPECT_EQ(NewObject(nullptr, 4, 6), 0);
    // The four reports come from the negative size, the two tags that are not positive and the
    // null heap; the two huge sizes add none.
    EXPECT_EQ(reports.Count("Invalid arguments passed to NewObject", 2), 4);
    EXPECT_EQ(Snapshot(heap.h), before);
}

// Five objects of 8 bytes (20-byte blocks) followed by the rest of the room.
struct FiveObjects : ::testing::Test {
    // 200 bytes of room give 224 free bytes; the five blocks take 100 of them, which leaves a free
    // block of 124 behind the last object.
    HeapHolder heap{200};
    int32 o[5] = {};
    void SetUp() override {
        for (auto& x : o)
            x = NewObject(heap.h, 8, 6);
    }
    // Turns an object's index into the offset of its block, the form in which the free list and
    // DisposeBlock name it.
    int32 Block(int i) const { return o[i] - 12; }
};

TEST_F(FiveObjects, FreeingNeighboursMergesThem) {
    DisposeObject(heap.h, o[1]);
    DisposeObject(heap.h, o[2]);
    auto list = FreeList(heap.h);
    ASSERT_EQ(list.size(), 2u);
    // Two 20-byte neighbours have become one entry of 40. It comes before the rest of the room
    // because the list runs in address order.
    EXPECT_EQ(list[0], std::make_pair(Block(1), 40));
    // Freeing the object between two free blocks merges all three.
    DisposeObject(heap.h, o[0]);
    DisposeObject(heap.h, o[4]); // merges with the rest of the room
    // This block lies between the 60 free bytes of the first three objects and the free tail that
    // starts at o[4], so a single free has to join both sides and leave one entry.
    DisposeObject(heap.h, o[3]);
    EXPECT_EQ(FreeList(heap.h), (std::vector<std::pair<int32, int32>>{{kHdr, HandleSize(heap.h) - kHdr}}));
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
    // Passing 0 starts a walk, and a result of 0 means there is no further object; here the heap
    // holds none.
    EXPECT_EQ(ObjHeapNextObject(heap.h, 0), 0);
}

TEST_F(FiveObjects, AFourByteRemainderIsAbsorbedWhenItsNeighbourIsFreed) {
    DisposeObject(heap.h, o[1]);           // a 20-byte hole
    int32 small = NewObject(heap.h, 4, 6); // takes 16: a fragment of 4 stays
    ASSERT_EQ(small, o[1]);
    // A listed free block needs 8 bytes for its size and its link. The 4 bytes left over can hold
    // only a size word, so they are marked free but stay off the list, and the first entry is now
    // the block behind o[4].
    EXPECT_EQ(WordAt(heap.h, Block(1) + 16), 4 | objFreeMask);
    EXPECT_EQ(FreeList(heap.h).front().first, Block(4) + 20);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
    DisposeObject(heap.h, small);
    // The freed 16-byte block takes back the 4-byte fragment behind it, so the hole has its full
    // 20 bytes again and no space is lost.
    EXPECT_EQ(FreeList(heap.h).front(), std::make_pair(Block(1), 20));
    // A block freed right behind a listed block and its fragment joins it.
    int32 again = NewObject(heap.h, 4, 6);
    ASSERT_EQ(again, o[1]);
    DisposeObject(heap.h, o[0]);
    EXPECT_EQ(FreeList(heap.h).front(), std::make_pair(Block(0), 20));
    DisposeObject(heap.h, again);
    // The 20 bytes of o[0], the 16 just freed and the 4-byte fragment add up to 40. The fragment
    // is taken in although it has no list entry.
    EXPECT_EQ(FreeList(heap.h).front(), std::make_pair(Block(0), 40));
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

TEST_F(FiveObjects, IterationVisitsTheLiveObjectsInAddressOrder) {
    DisposeObject(heap.h, o[2]);
    std::vector<int32> seen;
    // The limit of 100 ends the loop should the walk fail to reach 0, so a fault shows as a failed
    // comparison and not as a hang.
    for (int32 x = ObjHeapNextObject(heap.h, 0); x && seen.size() < 100; x = ObjHeapNextObject(heap.h, x))
        seen.push_back(x);
    EXPECT_EQ(seen, (std::vector<int32>{o[0], o[1], o[3], o[4]}));
}

// ---- resizing ------------------------------------------------------------------

TEST_F(FiveObjects, SetObjSizeShrinksInPlaceAndFreesTheTail) {
    std::memset(Data(heap.h, o[2]), 0x5A, 8);
    int32 off = o[2];
    // Size 2 needs 2 + 12 = 14 bytes, rounded to a 16-byte block, so 4 of the former 20 bytes are
    // split off behind it.
    EXPECT_EQ(SetObjSize(heap.h, &off, 2), 0);
    EXPECT_EQ(off, o[2]);
    EXPECT_EQ(GetObjSize(heap.h, off), 2);
    EXPECT_EQ(WordAt(heap.h, Block(2) + 16), 4 | objFreeMask); // a fragment
    // Growing back within the block: the bytes added read zero, the pad byte
    // of an odd size included.
    EXPECT_EQ(SetObjSize(heap.h, &off, 3), 0);
    EXPECT_EQ(GetObjSize(heap.h, off), 4);
    EXPECT_EQ(Data(heap.h, off)[0], 0x5A);
    // This byte held 0x5A before the shrink. It reads zero only because growing clears the bytes
    // it adds, even when the block itself stays as it was.
    EXPECT_EQ(Data(heap.h, off)[2], 0);
    EXPECT_EQ(Data(heap.h, off)[3], 0);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

struct GrowCase {
    const char* what;
    std::vector<int> freed; // objects freed before the last one grows
    int grown;
    int32 newSize;
    // A grown object that takes in the preceding free block begins at that block, so its offset
    // becomes that of the earlier object.
    int expectAt; // object index whose block the grown object begins at, -1 moved elsewhere
};
class SetObjSizeGrowTest : public ::testing::TestWithParam<GrowCase> {};

// Frees the chosen neighbours, grows one object and checks where it ended up, that its old 8 bytes
// came along and that the added bytes are zero.
TEST_P(SetObjSizeGrowTest, GrowsInPlaceDownwardsOrMoves) {
    const GrowCase c = GetParam();
    HeapHolder heap(200);
    int32 o[5];
    for (auto& x : o)
        x = NewObject(heap.h, 8, 6);
    int32 last = NewObject(heap.h, 8, 6); // keeps the rest of the room away from o[4]
    for (int i : c.freed)
        DisposeObject(heap.h, o[i]);
    int32 off = o[c.grown];
    std::memcpy(Data(heap.h, off), "ABCDEFGH", 8);
    ASSERT_EQ(SetObjSize(heap.h, &off, c.newSize), 0) << c.what;
    // The only free room large enough for a moved object lies behind the last one, so a move shows
    // as an offset beyond it.
    if (c.expectAt >= 0)
        EXPECT_EQ(off, o[c.expectAt]) << c.what;
    else
        EXPECT_GT(off, last) << c.what;
    EXPECT_EQ(GetObjSize(heap.h, off), c.newSize);
    EXPECT_EQ(std::memcmp(Data(heap.h, off), "ABCDEFGH", 8), 0) << c.what;
    // The added bytes may have been headers, free-list links or, after a move downwards, the
    // object's own old data, so they have to be cleared after the contents have been moved.
    for (int32 i = 8; i < c.newSize; ++i)
        ASSERT_EQ(Data(heap.h, off)[i], 0) << c.what << " byte " << i;
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone) << c.what;
}

// Each block has 20 bytes. Size 24 needs 36 of the 40 in two blocks, 28 needs all 40, and 48 needs
// all 60 in three. Size 100 needs 112, more than those 60 and also more than the 104 left at the
// end, so that case makes the heap grow as well. Cases are named by index because test names may
// not contain the spaces in the descriptions.
INSTANTIATE_TEST_SUITE_P(Cases, SetObjSizeGrowTest,
                         ::testing::Values(GrowCase{"into the following free block", {3}, 2, 24, 2},
                                           GrowCase{"into the following block, exactly", {3}, 2, 28, 2},
                                           GrowCase{"into the preceding free block", {1}, 2, 24, 1},
                                           GrowCase{"across both neighbours", {1, 3}, 2, 48, 1},
                                           GrowCase{"neither neighbour suffices", {1, 3}, 2, 100, -1},
                                           GrowCase{"no free neighbour", {}, 2, 12, -1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(SetObjSizeTest, OutOfMemoryKeepsTheObject) {
    HeapHolder heap(64);
    int32 off = NewObject(heap.h, 8, 6);
    std::memcpy(Data(heap.h, off), "12345678", 8);
    int32 keep = off;
    // SetObjSize returns 0 on success, 1 for bad arguments and 2 when there is no memory. On
    // failure the caller's offset and the object must stay as they were, so the caller can go on
    // using both.
    EXPECT_EQ(SetObjSize(heap.h, &off, 0x40000000), 2);
    EXPECT_EQ(SetObjSize(heap.h, &off, 0x7FFFFFF0), 2);
    EXPECT_EQ(off, keep);
    EXPECT_EQ(std::memcmp(Data(heap.h, off), "12345678", 8), 0);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

// ---- callers' bad arguments -------------------------------------------------------

TEST_F(FiveObjects, BadOffsetsAreRefusedAndLeaveTheHeapUnchanged) {
    DisposeObject(heap.h, o[3]);
    ReportCapture reports;
    auto before = Snapshot(heap.h);
    // The list mixes offsets inside the header, beyond the handle, between an object's bytes and
    // off alignment. Some are real block offsets but not object offsets: kHdr equals Block(0), and
    // o[3] + 8 equals Block(4), since 12 + 8 is one whole block.
    const int32 bad[] = {0,
                         -12,
                         4,
                         12,
                         kHdr,
                         o[0] + 4,
                         o[0] + 2,
                         Block(0),
                         o[3] + 8,
                         0x7FFFFFF0,
                         HandleSize(heap.h),
                         HandleSize(heap.h) + 12,
                         INT32_MIN};
    for (int32 off : bad) {
        SCOPED_TRACE(off);
        EXPECT_EQ(GetObjSize(heap.h, off), 0);
        int32 moved = off;
        // A refused resize returns 1 and must not write to the offset passed by address, which the
        // next check confirms.
        EXPECT_EQ(SetObjSize(heap.h, &moved, 40), 1);
        EXPECT_EQ(moved, off);
        ClearObj(heap.h, off);
        DisposeObject(heap.h, off);
        int32 list = off;
        EXPECT_EQ(ObjListInsert(heap.h, &list, 5, 0), kMgErrArg);
        EXPECT_EQ(ObjListRemove(heap.h, off, 0), 0);
        EXPECT_EQ(ObjListFind(heap.h, off, 5), -1);
        EXPECT_FALSE(ObjListSearch(heap.h, off, 5));
        if (off != 0) {
            EXPECT_EQ(ObjHeapNextObject(heap.h, off), 0); // 0 starts a walk
        }
    }
    EXPECT_EQ(Snapshot(heap.h), before);
    // These are lower bounds, one report per bad offset, so further reports with the same text do
    // not fail the test.
    EXPECT_GE(reports.Count("GetObjSize called with invalid parameters", 2), int(std::size(bad)));
    EXPECT_GE(reports.Count("SetObjSize called with invalid parameters", 2), int(std::size(bad)));
}

TEST(BadHeapTest, NullDeadAndForeignHeapsAreRefused) {
    ReportCapture reports;
    ObjHeapHandle dead = NewObjHeap(64, kKind, 0, 0);
    // The offset is taken while the heap is alive, so the calls below pass one that was once
    // correct and only the heap is at fault.
    int32 deadObj = NewObject(dead, 8, 6);
    DisposeObjHeap(dead);
    UHandle foreign = AZNewHClr(256);
    // The fill pattern reveals a write: if a call took this handle for a heap and changed it, some
    // byte would no longer be 0x11.
    std::memset(*foreign, 0x11, 256);
    const ObjHeapHandle heaps[] = {nullptr, dead, reinterpret_cast<ObjHeapHandle>(foreign)};
    for (ObjHeapHandle h : heaps) {
        EXPECT_EQ(NewObject(h, 8, 6), 0);
        EXPECT_EQ(GetObjSize(h, deadObj), 0);
        int32 off = deadObj;
        EXPECT_EQ(SetObjSize(h, &off, 16), 1);
        DisposeObject(h, deadObj);
        ClearObj(h, deadObj);
        EXPECT_EQ(NewOHBlock(h, 8), 0);
        DisposeBlock(h, deadObj - 12);
        InsertFreeOHBlock(h, deadObj - 12);
        EXPECT_EQ(GrowObjHeap(h, 64), kMgErrArg);
        EXPECT_EQ(ObjHeapCheck(h), kMgErrGeneric);
        EXPECT_EQ(ObjHeapNextObject(h, 0), 0);
        ObjHeapScratchLevel(h, 1, 0);
        EXPECT_EQ(ObjHeapScratchDepth(h), 0);
    }
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ((*foreign)[i], 0x11);
    AZDisposeHandle(foreign);
    // One report for each of the null, dead and foreign heaps.
    EXPECT_EQ(reports.Count("Invalid arguments passed to NewObject", 2), 3);
}

TEST_F(FiveObjects, DoubleFreeAndBlockZeroAreWarnedAndChangeNothing) {
    DisposeObject(heap.h, o[2]);
    ReportCapture reports;
    auto before = Snapshot(heap.h);
    DisposeObject(heap.h, o[2]);
    DisposeBlock(heap.h, Block(2));
    // Both routes, by object offset and by block offset, end in the same check of the free mark,
    // hence two reports.
    EXPECT_EQ(reports.Count("DisposeBlock: tBlock has objFreeMask", 2), 2);
    DisposeBlock(heap.h, 0);
    EXPECT_EQ(reports.Count("DisposeBlock: invalid tBlock", 2), 1);
    // Freed into a merged block: the old offset is still refused.
    DisposeObject(heap.h, o[1]);
    before = Snapshot(heap.h);
    // The block of o[2] is now inside the 40-byte free block that starts at Block(1), so its old
    // offset no longer belongs to a block of its own.
    DisposeObject(heap.h, o[2]);
    EXPECT_EQ(Snapshot(heap.h), before);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

TEST_F(FiveObjects, StructureFlagAlreadySetIsWarnedAndTheCallGoesOn) {
    ReportCapture reports;
    (*heap.h)->flags |= ohUpdatingStructure;
    // The test sets the flag itself, as if another change to the heap were still under way. The
    // call warns but still makes the object.
    int32 obj = NewObject(heap.h, 8, 6);
    EXPECT_NE(obj, 0);
    EXPECT_EQ(reports.Count("ObjHeapP: ohUpdatingStructure already set", 2), 1);
    EXPECT_TRUE((*heap.h)->flags & ohUpdatingStructure); // not ours to clear
    (*heap.h)->flags &= ~ohUpdatingStructure;
    DisposeObject(heap.h, obj);
    EXPECT_EQ((*heap.h)->flags & ohUpdatingStructure, 0);
    // The count covers the whole capture, so staying at 1 shows that the free with the flag clear
    // gave no new warning.
    EXPECT_EQ(reports.Count("ObjHeapP: ohUpdatingStructure already set"), 1);
}

TEST_F(FiveObjects, DeferredFreesOnlyMarkTheBlocks) {
    ReportCapture reports;
    (*heap.h)->flags |= kOHDeferredFrees;
    auto list = FreeList(heap.h);
    DisposeObject(heap.h, o[2]);
    // The block is only marked free and not linked, so the list is the same as before and the
    // stale flag records that it no longer tells the whole truth.
    EXPECT_EQ(FreeList(heap.h), list);
    EXPECT_TRUE((*heap.h)->flags & kOHFreeListStale);
    EXPECT_EQ(GetObjSize(heap.h, o[2]), 0); // no longer an object
    // The allocator searches the list, which does not hold the freed block, so the space of o[2]
    // cannot be handed out again here.
    EXPECT_NE(NewObject(heap.h, 8, 6), o[2]);
    EXPECT_EQ(reports.Count("Allocating while free list may be stale."), 1);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

TEST(GrowObjHeapTest, MergesTheNewBytesWithAFreeEnd) {
    HeapHolder heap(64);
    int32 size = HandleSize(heap.h);
    // A request of 30 is rounded up to 32. As the heap ends in a free block, the new bytes extend
    // that block and no second entry appears.
    EXPECT_EQ(GrowObjHeap(heap.h, 30), kMgErrNone);
    EXPECT_EQ(HandleSize(heap.h), size + 32);
    EXPECT_EQ(FreeList(heap.h), (std::vector<std::pair<int32, int32>>{{kHdr, HandleSize(heap.h) - kHdr}}));
    EXPECT_EQ(GrowObjHeap(heap.h, -4), kMgErrArg);
}

// ---- object lists --------------------------------------------------------------

TEST(ObjListTest, GrowsAndShrinksInSixteenByteSteps) {
    HeapHolder heap(64);
    // A list is an object that holds a count and then its elements, 4 bytes each. New objects are
    // zero-filled, so 4 bytes make an empty list.
    int32 list = NewObject(heap.h, 4, 6);
    // Size after each insert: room for count + 3, 7, 11 ... elements.
    std::vector<int32> sizes;
    for (int32 v = 1; v <= 9; ++v) {
        // An index beyond the end is clamped, so each insert appends. The sizes hold 3, 7 and 11
        // elements after the count: the fourth insert grows the object from 16 to 32 bytes and the
        // eighth from 32 to 48.
        ASSERT_EQ(ObjListInsert(heap.h, &list, v * 10, 0x7FFFFFFF), kMgErrNone);
        sizes.push_back(GetObjSize(heap.h, list));
    }
    EXPECT_EQ(sizes, (std::vector<int32>{16, 16, 16, 32, 32, 32, 32, 48, 48}));
    EXPECT_EQ(WordAt(heap.h, list), 9);
    for (int32 i = 0; i < 9; ++i)
        EXPECT_EQ(WordAt(heap.h, list + 4 + 4 * i), (i + 1) * 10);
    sizes.clear();
    for (int i = 0; i < 9; ++i) {
        // A negative index is clamped to 0, so elements leave in the order they came. At 7
        // elements of 11 slots, 4 are unused and the size stays; at 6, 5 are unused and it drops
        // to 32. The same happens from 3 to 2 elements, down to 16.
        ASSERT_EQ(ObjListRemove(heap.h, list, -5), (i + 1) * 10);
        sizes.push_back(GetObjSize(heap.h, list));
    }
    // Shrinks once more than 4 slots would stay unused.
    EXPECT_EQ(sizes, (std::vector<int32>{48, 48, 32, 32, 32, 32, 16, 16, 16}));
    EXPECT_EQ(ObjListRemove(heap.h, list, 0), 0); // empty
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

TEST(ObjListTest, IndexesAreClampedAndSearchesRunFromTheEnd) {
    HeapHolder heap(64);
    int32 list = NewObject(heap.h, 4, 6);
    ASSERT_EQ(ObjListInsert(heap.h, &list, 2, 0), kMgErrNone);
    ASSERT_EQ(ObjListInsert(heap.h, &list, 1, -7), kMgErrNone); // at 0
    ASSERT_EQ(ObjListInsert(heap.h, &list, 3, 99), kMgErrNone); // at the end
    ASSERT_EQ(ObjListInsert(heap.h, &list, 2, 3), kMgErrNone);  // 1 2 3 2
    // The value 2 stands at index 0 + 1 and at 3; the search runs from the end and so reports 3.
    EXPECT_EQ(ObjListFind(heap.h, list, 2), 3);
    EXPECT_EQ(ObjListFind(heap.h, list, 7), -1);
    EXPECT_EQ(ObjListRemove(heap.h, list, 99), 2); // the last
    // The fourth element lies at 4 + 4 * 3 = 16. With 3 of 7 slots in use the object keeps its 32
    // bytes, so this offset still belongs to it.
    EXPECT_EQ(WordAt(heap.h, list + 16), 0);       // the freed slot reads zero
    // ObjListSearch removes the element it finds, which is why the same search fails the second
    // time and the count falls to 2.
    EXPECT_TRUE(ObjListSearch(heap.h, list, 1));
    EXPECT_FALSE(ObjListSearch(heap.h, list, 1));
    EXPECT_EQ(WordAt(heap.h, list), 2);
    EXPECT_EQ(WordAt(heap.h, list + 4), 2);
    EXPECT_EQ(WordAt(heap.h, list + 8), 3);
    ReportCapture reports;
    // Zero is not accepted as an element to search for, so this is reported even though the list
    // is valid.
    EXPECT_FALSE(ObjListSearch(heap.h, list, 0));
    ASSERT_EQ(reports.Reports().size(), 1u);
    // The message goes on with the heap's address, which differs from run to run, so only its
    // beginning is compared.
    EXPECT_EQ(reports.Reports()[0].message.rfind("ObjListSearch: not a list or no e, h=0x", 0), 0u);
}

TEST(ObjListTest, AGrowingListMovesWhenItMustAndKeepsItsElements) {
    HeapHolder heap(64);
    int32 list = NewObject(heap.h, 4, 6);
    int32 blocker = NewObject(heap.h, 4, 6); // no room to grow in place
    int32 first = list;
    // Value and index are equal, so each insert appends and the value later found at index v must
    // be v. The first insert already needs 16 + 12 = 28 bytes where the block has 16 and a live
    // neighbour, so the list must move and its new offset comes back through the pointer.
    for (int32 v = 0; v < 200; ++v)
        ASSERT_EQ(ObjListInsert(heap.h, &list, v, v), kMgErrNone);
    EXPECT_NE(list, first);
    for (int32 v = 0; v < 200; ++v)
        ASSERT_EQ(ObjListFind(heap.h, list, v), v);
    EXPECT_EQ(GetObjSize(heap.h, blocker), 4);
    EXPECT_EQ(ObjHeapCheck(heap.h), kMgErrNone);
}

TEST(ObjListTest, ACountBeyondTheObjectIsNotAList) {
    HeapHolder heap(64);
    int32 list = NewObject(heap.h, 16, 6);
    int32 count = 4; // 4 elements do not fit in 16 bytes
    std::memcpy(Data(heap.h, list), &count, 4);
    ReportCapture reports;
    EXPECT_EQ(ObjListInsert(heap.h, &list, 1, 0), kMgErrArg);
    EXPECT_EQ(ObjListRemove(heap.h, list, 0), 0);
    EXPECT_EQ(ObjListFind(heap.h, list, 0), -1);
    count = -1;
    std::memcpy(Data(heap.h, list), &count, 4);
    EXPECT_EQ(ObjListRemove(heap.h, list, 0), 0);
    // One report from each of the four refused calls; neither the count that is too large nor the
    // negative one is used as a length.
    EXPECT_EQ(reports.Reports().size(), 4u);
}

// ---- heap references ------------------------------------------------------------

TEST(ObjHeapRefTest, ReferencesReadNullOnceTheirHeapIsDisposed) {
    ObjHeapHandle h = NewObjHeap(64, kKind, 0, 0);
    ObjHeapRef a{}, b{}, c{};
    ObjHeapRefSet(&a, h);
    ObjHeapRefSet(&b, h);
    ObjHeapRefSet(&b, h); // again: still once on the list
    ObjHeapRefSet(&c, h);
    // With three references linked, removing one must leave the other two on the heap's list, or
    // the disposal below could not reach them.
    ObjHeapRefClear(&b);
    EXPECT_EQ(ObjHeapRefGet(&b), nullptr);
    EXPECT_EQ(ObjHeapRefGet(&a), h);
    DisposeObjHeap(h);
    EXPECT_EQ(ObjHeapRefGet(&a), nullptr);
    EXPECT_EQ(ObjHeapRefGet(&c), nullptr);
    // No link of the disposed heap's list stays behind in the reference.
    EXPECT_EQ(a.next, nullptr);
    // A stale heap is refused; a null heap unlinks.
    ReportCapture reports;
    ObjHeapRefSet(&a, h);
    EXPECT_EQ(ObjHeapRefGet(&a), nullptr);
    EXPECT_EQ(reports.Count("ObjHeapRefSet: unknown heap", 2), 1);
    ObjHeapRefSet(&a, nullptr);
    ObjHeapRefClear(&a);
    ObjHeapRefClear(nullptr);
    EXPECT_EQ(ObjHeapRefGet(nullptr), nullptr);
}

TEST(ObjHeapRefTest, MovingAReferenceBetweenHeaps) {
    HeapHolder one(64), two(64);
    ObjHeapRef r{};
    ObjHeapRefSet(&r, one.h);
    ObjHeapRefSet(&r, two.h);
    // Setting a reference to another heap has to unlink it from the first, or disposing that first
    // heap would still reach it.
    EXPECT_EQ((*one.h)->refs, nullptr);
    EXPECT_EQ((*two.h)->refs, &r);
    // The reference list lives in the handle and survives its growth.
    ASSERT_NE(NewObject(two.h, 100000, 6), 0);
    EXPECT_EQ((*two.h)->refs, &r);
    DisposeObjHeap(two.h);
    // Keeps the holder's destructor from disposing the heap a second time.
    two.h = nullptr;
    EXPECT_EQ(ObjHeapRefGet(&r), nullptr);
}

// ---- scratch levels -------------------------------------------------------------

TEST(ObjScratchTest, ShallowLevelsRecordInTheScratchWord) {
    HeapHolder heap(128);
    (*heap.h)->flags |= kOHScratchOffsets;
    int32 a = NewObject(heap.h, 8, 6);
    int32 v = 0;
    // Level 0 can be recorded without a call to ObjHeapScratchLevel first. With kOHScratchOffsets
    // set, the value recorded is the object's own offset.
    ASSERT_TRUE(ObjScratchRecord(heap.h, a, 0, &v));
    EXPECT_EQ(v, a);
    (*heap.h)->flags = kOHScratchComplement;
    ObjHeapScratchLevel(heap.h, 0, 0x20000);
    EXPECT_EQ(ObjHeapScratchDepth(heap.h), 1);
    int32 b = NewObject(heap.h, 8, 6);
    ASSERT_TRUE(ObjScratchRecord(heap.h, b, 0, &v));
    // In complement mode the value is the inverted offset with the low bit cleared: an offset of
    // 100 would give -102, since ~100 is -101.
    EXPECT_EQ(v, ~b & ~1);
    // The heap's depth is 1, so level 0 is the only level and asking for level 1 fails.
    EXPECT_FALSE(ObjScratchRecord(heap.h, b, 1, &v));
}

TEST(ObjScratchTest, DeepLevelsGiveObjectsStacksOfTheirOwn) {
    HeapHolder heap(128);
    (*heap.h)->flags |= kOHScratchOffsets;
    ObjHeapScratchLevel(heap.h, 2, 0x10000);
    // Levels count from 0, so the depth is the top level plus one.
    EXPECT_EQ(ObjHeapScratchDepth(heap.h), 3);
    int32 a = NewObject(heap.h, 8, 6);
    int32 b = NewObject(heap.h, 8, 6);
    int32 v = 0;
    ASSERT_TRUE(ObjScratchRecord(heap.h, a, 2, &v));
    EXPECT_EQ(v, a);
    ASSERT_TRUE(ObjScratchRecord(heap.h, a, 0, &v));
    // The object was made while level 2 was on top, so it has an entry there and reads 0 at level
    // 0.
    EXPECT_EQ(v, 0);
    // A move records the new offset at a deeper level.
    ObjHeapScratchLevel(heap.h, 4, 0x10000);
    int32 moved = a;
    ASSERT_EQ(SetObjSize(heap.h, &moved, 200), 0);
    // The object needs 212 bytes and has b right behind it, so it cannot grow in place. The checks
    // below depend on a real move.
    ASSERT_NE(moved, a);
    ASSERT_TRUE(ObjScratchRecord(heap.h, moved, 4, &v));
    EXPECT_EQ(v, moved);
    DisposeObject(heap.h, b); // frees b's stack
    ReportCapture reports;
    ObjHeapScratchLevel(heap.h, 1, 0); // below the top: refused
    ObjHeapScratchLevel(heap.h, 100000, 0);
    // Both calls are reported and neither changes the depth, which stays at 5 for top level 4.
    EXPECT_EQ(reports.Reports().size(), 2u);
    EXPECT_EQ(ObjHeapScratchDepth(heap.h), 5);
    // The heap's disposal frees the rest (ASan checks).
}

// ---- damage ---------------------------------------------------------------------

TEST(ObjHeapDeathTest, ADamagedFreeListIsFatal) {
    // In this style the child process runs the test program again from the start instead of
    // carrying on from a fork, which matters in a program that also has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ObjHeapHandle h = NewObjHeap(64, kKind, 0, 0);
            (*h)->freeList = 8; // below the first block
            NewObject(h, 4, 6);
        },
        ::testing::ExitedWithCode(1), "");
    // The first free block's link is pointed at itself, so a walk along the list would not end.
    // The object in the middle stays live and keeps the two freed blocks apart. Disposing the last
    // one has to pass the loop to find its place, and must end the process instead of hanging.
    EXPECT_EXIT(
        {
            ObjHeapHandle h = NewObjHeap(64, kKind, 0, 0);
            int32 a = NewObject(h, 4, 6);
            NewObject(h, 4, 6);
            int32 c = NewObject(h, 4, 6);
            DisposeObject(h, a);
            int32 loop = (*h)->freeList;
            std::memcpy(reinterpret_cast<uChar*>(*h) + loop + 4, &loop, 4); // a loop
            DisposeObject(h, c);
        },
        ::testing::ExitedWithCode(1), "");
}

// ---- against a model --------------------------------------------------------------

class ObjHeapModelTest : public ::testing::TestWithParam<uInt32> {};

// Runs the same random operations on the heap and on a map of what each object should hold, and
// checks the heap's structure after every step. Of ten equal draws, four make an object, three
// dispose of one and three resize one.
TEST_P(ObjHeapModelTest, RandomOperationsKeepContentsAndStructure) {
    HeapHolder heap(256);
    std::mt19937 rng(GetParam());
    std::map<int32, std::vector<uChar>> model; // offset -> contents
    for (int step = 0; step < 3000; ++step) {
        int op = int(rng() % 10);
        if (op < 4 || model.empty()) {
            int32 size = int32(rng() % 90);
            int32 off = NewObject(heap.h, size, 1 + int32(rng() % 50));
            ASSERT_NE(off, 0);
            // A new object must not be given an offset that a live object still has.
            ASSERT_EQ(model.count(off), 0u);
            // The size read back is used, not the one asked for, so the pad byte of an odd size is
            // filled and checked too.
            std::vector<uChar> bytes(size_t(GetObjSize(heap.h, off)));
            for (auto& c : bytes)
                c = uChar(rng());
            if (!bytes.empty()) std::memcpy(Data(heap.h, off), bytes.data(), bytes.size());
            model[off] = bytes;
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            int32 off = it->first;
            std::vector<uChar> bytes = it->second;
            // The entry is removed before the operation because a resize may change the offset,
            // which is the key; it is entered again under the new one.
            model.erase(it);
            if (op < 7) {
                DisposeObject(heap.h, off);
            } else {
                int32 size = int32(rng() % 120);
                ASSERT_EQ(SetObjSize(heap.h, &off, size), 0);
                int32 got = GetObjSize(heap.h, off);
                ASSERT_EQ(got, (size + 1) & ~1);
                // Only the bytes that both sizes share must survive; those past them, present when
                // the object grew, must read zero.
                size_t keep = std::min(bytes.size(), size_t(got));
                if (keep) {
                    ASSERT_EQ(std::memcmp(Data(heap.h, off), bytes.data(), keep), 0) << "step " << step;
                }
                for (int32 i = int32(keep); i < got; ++i)
                    ASSERT_EQ(Data(heap.h, off)[i], 0) << "step " << step;
                bytes.assign(Data(heap.h, off), Data(heap.h, off) + got);
                model[off] = bytes;
            }
        }
        ASSERT_EQ(ObjHeapCheck(heap.h), kMgErrNone) << "step " << step;
    }
    std::vector<int32> seen;
    // Allowing one entry more than the model holds lets a surplus object show up in the size
    // check, while the loop still ends if the walk does not.
    for (int32 x = ObjHeapNextObject(heap.h, 0); x && seen.size() <= model.size(); x = ObjHeapNextObject(heap.h, x))
        seen.push_back(x);
    ASSERT_EQ(seen.size(), model.size());
    for (int32 x : seen) {
        ASSERT_EQ(model.count(x), 1u);
        if (!model[x].empty()) {
            ASSERT_EQ(std::memcmp(Data(heap.h, x), model[x].data(), model[x].size()), 0);
        }
    }
    for (auto& [off, bytes] : model)
        DisposeObject(heap.h, off);
    // Whatever fragments 3000 steps left behind, freeing the last object must merge everything
    // into a single block from the header to the end.
    EXPECT_EQ(FreeList(heap.h), (std::vector<std::pair<int32, int32>>{{kHdr, HandleSize(heap.h) - kHdr}}));
}

// Fixed seeds make a failing run repeatable.
INSTANTIATE_TEST_SUITE_P(Seeds, ObjHeapModelTest, ::testing::Values(1234u, 77u, 31337u));

// ---- threads ----------------------------------------------------------------------

TEST(ObjHeapThreadTest, HeapsAreMadeAndDisposedOnManyThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    // Each thread appends only to its own vector, so no lock is needed, and the main thread reads
    // them after the joins.
    std::vector<ObjHeapHandle> disposed[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &disposed] {
            ObjHeapRef keep{};
            // This heap lives through all the rounds, so its reference shows whether disposals on
            // this or other threads disturb a heap that is still in use.
            ObjHeapHandle kept = NewObjHeap(32, kKind + t, 0, 0);
            ObjHeapRefSet(&keep, kept);
            for (int r = 0; r < kRounds; ++r) {
                ObjHeapHandle h = NewObjHeap(16382, kKind + t, 3004, 6);
                // A failed allocation is not reported here, but the round adds no entry, so the
                // final count comes out short and the test fails.
                if (!h) continue;
                ObjHeapRef ref{};
                ObjHeapRefSet(&ref, h);
                int32 list = NewObject(h, 4, 6);
                for (int32 v = 1; v <= 20; ++v)
                    ObjListInsert(h, &list, v, v);
                // Value 1 goes in at index 1 of an empty list and is clamped to 0, and so on, so
                // 20 ends at index 19. A wrong result leaves the thread early, which again shows
                // in the final count.
                if (ObjListFind(h, list, 20) != 19 || ObjHeapCheck(h) != kMgErrNone) return;
                DisposeObjHeap(h);
                if (ObjHeapRefGet(&ref) != nullptr) return;
                disposed[t].push_back(h);
            }
            if (ObjHeapRefGet(&keep) == kept) DisposeObjHeap(kept);
            if (ObjHeapRefGet(&keep) == nullptr) disposed[t].push_back(kept);
        });
    }
    for (auto& th : threads)
        th.join();
    // 150 rounds and the one kept heap make 151 entries for each thread.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(disposed[t].size(), size_t(kRounds + 1)) << "thread " << t;
}

} // namespace
