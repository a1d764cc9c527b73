// The linker over VI files written by the independent fixture builder: the
// link-information blocks (LIvi, LIds) of the three-level hierarchy top.vi ->
// mid.vi -> leaf.vi, recorded callers first, resolve and patch the data-space
// slots the files name, and removing the middle VI clears them again.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qxapi/memory.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/vi/linker_test_util.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/linkinfo.h"
#include "tools/vifixture/vifile.h"

namespace {

// Room for sixteen 4-byte slots behind the data-space header; slot 328, which the test reads, is
// the first of them.
constexpr int32 kDataSize = 64;

// The caller owns the handle and disposes of it once AddLinkInfo has read it.
UHandle BlockOf(const vifixture::LinkInfo& info) {
    std::vector<uint8_t> bytes = vifixture::EncodeLinkInfo(info);
    UHandle h = DSNewHClr(int32(bytes.size()));
    std::memcpy(*h, bytes.data(), bytes.size());
    return h;
}

class FixtureHierarchy : public ::testing::Test {
protected:
    void SetUp() override {
        VIObjInit();
        ASSERT_EQ(InitLinker(), 0);
    }
    // The order matters: the VIs go first and drop their names, then the sweep frees names without
    // references. A count above zero means that something still holds one.
    void TearDown() override {
        CleanUpTestSet(0);
        LinkerUninit();
        RunLinkerNameSweep();
        EXPECT_EQ(LinkerNameCount(), 0);
        LinkerNamesUninit();
    }

    // Does the loader's work by hand. The VI needs its name, its place on the list and its main
    // data space before the blocks are added, because the LIds block belongs to that data space.
    VIRec* LoadFixture(const std::string& file) {
        auto bytes = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/" + file);
        EXPECT_TRUE(bytes.has_value()) << file;
        if (!bytes) return nullptr;
        vifixture::ViRead read = vifixture::ReadVI(*bytes);
        auto* vi = new VIRec;
        uChar name[256];
        name[0] = uChar(file.size());
        std::memcpy(name + 1, file.data(), file.size());
        LinkerNameFindOrCreate(name, &vi->linkerName);
        // Without this reference the next sweep could free the name.
        LinkerNameAddRef(vi->linkerName);
        vi->viType = kVITypeVI;
        vi->eState = kVIStateIdle;
        InsertVIInList(vi);
        EXPECT_NE(NewVIDataSpace(vi, nullptr, kDataSize, false), nullptr);
        EXPECT_TRUE(read.livi && read.lids) << file;
        if (read.livi) {
            UHandle h = BlockOf(*read.livi);
            // Codes 16 and 17 refuse a bad data-space or VI block, so anything lower passes.
            EXPECT_LT(AddLinkInfo(vi, h, nullptr), 16) << file;
            DSDisposeHandle(h);
        }
        if (read.lids) {
            UHandle h = BlockOf(*read.lids);
            EXPECT_LT(AddLinkInfo(vi->mainDS, h, nullptr), 16) << file;
            DSDisposeHandle(h);
        }
        return vi;
    }
};

using qxtest::Slot;
using qxtest::Word;

TEST_F(FixtureHierarchy, EveryPublicIsFoundAndEverySlotPatched) {
    // With callers first, each reference waits for its target: loading mid.vi fills the slot in
    // top.vi, and loading leaf.vi the one in mid.vi.
    VIRec* top = LoadFixture("top.vi");
    VIRec* mid = LoadFixture("mid.vi");
    VIRec* leaf = LoadFixture("leaf.vi");
    ASSERT_TRUE(top && mid && leaf);
    for (VIRec* vi : {top, mid, leaf}) {
        EXPECT_EQ(FindVIInMemory(vi->linkerName->text), vi);
        EXPECT_NE(DataSpacePublicOf(vi->mainDS), nullptr);
    }
    EXPECT_EQ(Slot(top->mainDS, 328), Word(mid->mainDS));
    EXPECT_EQ(Slot(mid->mainDS, 328), Word(leaf->mainDS));
    EXPECT_EQ(VIListAt(top->subVIs, 0), mid);
    EXPECT_EQ(VIListAt(mid->subVIs, 0), leaf);
    // Callees stand before their callers on the list, so leaf.vi is its head although it was
    // loaded last.
    EXPECT_EQ(VIListHead(), leaf);
    EXPECT_EQ(VIListTail(), top);
    // The hex escape ends at "l"; a name beginning with a to f would need the literal split after
    // the length.
    static const uChar kLeaf[] = "\x07leaf.vi";
    EXPECT_EQ(LinkWaitingCount(kLeaf), 0);

    // Disposal works both ways: the slot in top.vi that pointed here is cleared, and leaf.vi loses
    // its caller.
    DisposeVI(mid, true);
    EXPECT_EQ(Slot(top->mainDS, 328), 0u);
    EXPECT_EQ(VIListCount(leaf->callers), 0);
    static const uChar kMid[] = "\x06mid.vi";
    EXPECT_EQ(LinkWaitingCount(kMid), 2); // top's call and top's data-space slot
}

} // namespace
