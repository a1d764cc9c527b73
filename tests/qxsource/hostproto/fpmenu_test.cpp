// Run-time menu requests of a VI whose panel a remote client controls: the
// request goes to the client as its message (47, 45, 48, 49) with its words
// and payload, the diagram waits, and the client's answer (50) wakes it
// through the request's occurrence.

#include <atomic>
#include <cstring>

#include "qxapi/strings.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/base/rtmenuseams.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appfolders.h"
#include "tests/qxsource/hostproto/fpmsg_fixture.h"
#include "tests/support/test_path.h"

namespace qxtest {
namespace {

LStrHandle Text(const char* s) {
    LStrHandle h = nullptr;
    LStrFromPtr(&h, int32(std::strlen(s)), s);
    return h;
}

std::atomic<int32> gFired{0};
void CountFire(void*) {
    gFired.fetch_add(1);
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class FPMenuTest : public FPMsgTest {};

TEST_F(FPMenuTest, MenuRequestsReachTheControllingClientAndItsAnswerWakesTheDiagram) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(gRTMenuSeams.Installed());
    Seat a{"client", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));

    RTMenuVI mvi;
    mvi.owner = t->vi;
    mvi.menuWord = kRTMenuKindFile;
    ASSERT_EQ(RTMenuSetup(&mvi), kMgErrNone);
    ASSERT_NE(mvi.menu, nullptr);
    const MCCookie menuRef = mvi.menu->cookie;
    ASSERT_TRUE(RTMenuIsValid(menuRef));

    Occurrence occ = AllocOccur();
    OccurHdlr h = 0;
    AllocOccurHdlrImmediate(occ, &CountFire, nullptr, &h);
    ASSERT_NE(h, 0u);

    LStrHandle tag = Text("tag");
    LStrHandle file = Text("File");
    LStrHandle open = Text("Open");
    LStrHandle key = Text("open");
    RTMenuItemListsParams lists;
    lists.tagKind = 15;
    lists.tagText = tag;
    lists.menuText = file;
    lists.itemKind = 15;
    lists.text1 = open;
    lists.text2 = key;
    RTMenuItemValueParams value;
    value.menuText = file;
    value.kind = 3;
    value.value = 0x01020304;
    const uInt8 on = 1, off = 0;
    RTMenuItemAttrsParams attrs;
    attrs.menuText = file;
    attrs.attrs[0] = &on;
    attrs.attrs[2] = &off;
    int32 attrFlags;
    const uInt8 flagBytes[4] = {1, 0, 1, 0};
    std::memcpy(&attrFlags, flagBytes, 4);

    struct Case {
        const char* what;
        int32 (*request)(RTMenuRequestRecord*);
        const void* params;
        int32_t op;
        std::vector<int32_t> words; // words 5.. before the request id
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {"no data", &RTMenuRequestNoData, nullptr, 47, {int32_t(menuRef)}, {}},
        {"item lists",
         &RTMenuRequestItemLists,
         &lists,
         45,
         {int32_t(menuRef), 15, 15},
         Cat({PStrBytes("tag"), PStrBytes("File"), PStrBytes("Open"), PStrBytes("open")})},
        {"item value",
         &RTMenuRequestItemValue,
         &value,
         48,
         {int32_t(menuRef), 3},
         Cat({PStrBytes("File"), {1, 2, 3, 4}})},
        {"item attributes", &RTMenuRequestItemAttrs, &attrs, 49, {attrFlags}, Cat({PStrBytes("File"), {1, 0}})},
    };
    FPServerConnection* c = ConnOf(a.ref);
    ASSERT_NE(c, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(OnOccurrence(h, 1), kMgErrNone);
        gFired = 0;
        RTMenuRequestRecord req;
        req.menuRef = menuRef;
        req.params = k.params;
        req.occ = occ;
        // The main thread's turn: the request goes out, the diagram waits.
        ASSERT_EQ(k.request(&req), 1);
        EXPECT_EQ(req.result, kMgErrPending);
        ASSERT_NE(req.pending, nullptr);
        RPPacket p;
        ASSERT_TRUE(Expect(a, k.op, &p));
        EXPECT_EQ(p.Word(0), a.ref);
        for (size_t i = 0; i < k.words.size(); ++i)
            EXPECT_EQ(p.Word(int32_t(5 + i)), k.words[i]) << i;
        EXPECT_EQ(p.body, k.body);
        EXPECT_EQ(c->mPending.Count(), 1);
        EXPECT_EQ(gFired.load(), 0);

        const uint32_t id = p.w[5 + k.words.size()];
        ASSERT_TRUE(C([&] { return a->Send(50, a.ref, {0, 0, id}), true; }));
        ASSERT_TRUE(Pump([&] { return gFired.load() == 1; }));
        EXPECT_EQ(req.pending, nullptr);
        EXPECT_EQ(req.result, kMgErrNone);
        EXPECT_EQ(c->mPending.Count(), 0);
    }

    // A released menu is no longer a refnum: nothing is sent, 1160.
    RTMenuRelease(&mvi);
    RTMenuRequestRecord gone;
    gone.menuRef = menuRef;
    gone.occ = occ;
    EXPECT_EQ(RTMenuRequestNoData(&gone), 0);
    EXPECT_EQ(gone.result, MgErr(1160));
    EXPECT_EQ(c->mPending.Count(), 0);

    DeallocOccurHdlr(h);
    DeallocOccur(occ);
    for (LStrHandle s : {tag, file, open, key})
        DSDisposeHandle(reinterpret_cast<UHandle>(s));
    a->Close();
}

// The VI's own menu record is set up when its running state is broadcast,
// and only when its run-time-menu word says it has a menu.
TEST_F(FPMenuTest, TheVIsMenuIsSetUpWhenItsRunningStateIsBroadcast) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    EXPECT_EQ(vi->rtMenu.owner, vi);
    struct Case {
        uInt32 word;
        bool hasMenu;
    };
    for (const Case& k : {Case{0, false}, Case{kRTMenuKindFile, true}, Case{0x8, true}, Case{0x4, false}}) {
        SCOPED_TRACE(k.word);
        vi->rtMenu.menuWord = k.word;
        SetVIRunning(vi);
        SetVIIdle(vi);
        ASSERT_EQ(vi->rtMenu.menu != nullptr, k.hasMenu);
        if (k.hasMenu) {
            EXPECT_TRUE(RTMenuIsValid(vi->rtMenu.menu->cookie));
        }
    }
    RTMenuRelease(&vi->rtMenu);
    vi->rtMenu.menuWord = 0;
}

// A menu request that a clump posts (kind 16, the item value) waits for the
// controlling client: its answer writes the result into the block and fires
// the occurrence; a lost connection ends it likewise; a clump that stopped
// waiting meanwhile gets nothing written and no occurrence. The posting's
// record goes back to the cache in every case.
TEST_F(FPMenuTest, APostedMenuRequestEndsWithTheClientsAnswerOnlyWhileTheClumpWaits) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(PostedProcCacheInit(), kMgErrNone);
    ASSERT_NE(PostedProcForKind(16), nullptr);
    RTMenuVI mvi;
    mvi.owner = t->vi;
    mvi.menuWord = kRTMenuKindFile;
    ASSERT_EQ(RTMenuSetup(&mvi), kMgErrNone);
    LStrHandle file = Text("File");
    RTMenuItemValueParams value;
    value.menuText = file;
    value.kind = 3;
    value.value = 7;

    enum class End { kAnswer, kConnectionLost, kStale };
    struct Case {
        const char* what;
        End end;
        bool fires;
        MgErr result; // the block's result afterwards
    };
    const Case cases[] = {
        {"answered", End::kAnswer, true, kMgErrNone},
        {"connection lost", End::kConnectionLost, true, kMgErrNone},
        {"clump stopped waiting", End::kStale, false, kMgErrPending},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Seat a{"client", kInControl};
        ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
        Occurrence occ = AllocOccur();
        OccurHdlr h = 0;
        AllocOccurHdlrImmediate(occ, &CountFire, nullptr, &h);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(OnOccurrence(h, 1), kMgErrNone);
        gFired = 0;

        QE waiter{};
        waiter.ds = t->ds;
        int32 generation = 1;
        const int32 spare = PostedProcCacheSpare();
        PostedProcRecHandle rec = PostedProcRecTake();
        ASSERT_NE(rec, nullptr);
        struct Block {
            PostedProcBlockHeader h;
            RTMenuRequestRecord req;
        } blk{};
        static_assert(sizeof(Block) == 40);
        blk.h.occurrence = occ;
        blk.h.qe = &waiter;
        blk.h.rec = rec;
        blk.req.menuRef = mvi.menu->cookie;
        blk.req.params = &value;
        (**rec).proc = PostedProcForKind(16);
        (**rec).block = &blk;
        (**rec).occurrence = occ;
        (**rec).generationAddr = &generation;
        (**rec).generation = generation;

        // The main thread's turn: the request goes to the client, the posting waits.
        RunPostedProc(rec);
        EXPECT_EQ(blk.req.result, kMgErrPending);
        EXPECT_NE(blk.req.pending, nullptr);
        RPPacket p;
        ASSERT_TRUE(Expect(a, 48, &p));
        EXPECT_EQ(p.body, Cat({PStrBytes("File"), {0, 0, 0, 7}}));
        EXPECT_EQ(gFired.load(), 0);
        const uint32_t id = p.w[7];
        switch (k.end) {
        case End::kAnswer:
            ASSERT_TRUE(C([&] { return a->Send(50, a.ref, {0, 0, id}), true; }));
            break;
        case End::kConnectionLost:
            a->Close();
            break;
        case End::kStale:
            ++generation; // the clump was reset meanwhile
            ASSERT_TRUE(C([&] { return a->Send(50, a.ref, {0, 0, id}), true; }));
            break;
        }
        ASSERT_TRUE(Pump([&] { return PostedProcCacheSpare() == spare; })) << "the record went back";
        EXPECT_EQ(gFired.load(), k.fires ? 1 : 0);
        EXPECT_EQ(blk.req.result, k.result);
        EXPECT_EQ(blk.req.pending == nullptr, k.fires);
        DeallocOccurHdlr(h);
        DeallocOccur(occ);
        if (k.end != End::kConnectionLost) a->Close();
        ASSERT_TRUE(Pump([&] { return VIHasRemoteObservers(t->vi) == 0; }));
    }
    RTMenuRelease(&mvi);
    DSDisposeHandle(reinterpret_cast<UHandle>(file));
}

// The VI's menu path property (580) set through a VI reference: a relative
// path is kept made absolute onto the run-time menu folder and reads back so,
// the VI then has a menu of kind 2 whose record is set up when the VI runs,
// and a client controlling the panel gets that menu's requests. A value that
// is not a path takes the menu away again.
TEST_F(FPMenuTest, TheMenuPathPropertyGivesTheVIAMenuWhoseRequestsReachTheClient) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    ASSERT_EQ(InitAppFolders(), kMgErrNone);
    ASSERT_NE(AppFolder(kFolderRTMenus), nullptr);
    vi->rtMenu.menuWord = 4; // as a new VI has it: initialised, no menu
    VIRef* ref = nullptr;
    ASSERT_EQ(NewVIRef(vi, &ref), kMgErrNone);
    uInt32 flags = 0;

    TestPath relative("menus\\main.rtm");
    ASSERT_TRUE(FIsAPathOfType(relative.p, kPathRelative));
    Path given = relative.p;
    ASSERT_EQ(ThisApp_SetAttribute(ref, 580, &given, &flags), kMgErrNone);
    EXPECT_EQ(vi->rtMenu.menuWord & kRTMenuKindMask, kRTMenuKindFile);
    Path expected = FEmptyPath(nullptr);
    ASSERT_EQ(FAddPath(AppFolder(kFolderRTMenus), relative.p, expected), kMgErrNone);
    ASSERT_NE(vi->rtMenu.menuPath, nullptr);
    EXPECT_EQ(FPathCmp(vi->rtMenu.menuPath, expected), 0);
    Path read = nullptr;
    ASSERT_EQ(ThisApp_GetAttribute(ref, 580, &read), kMgErrNone);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(FPathCmp(read, expected), 0);
    FDestroyPath(&read);
    FDestroyPath(&expected);

    // Running: the record comes; a client in control sees its requests.
    SetVIRunning(vi);
    SetVIIdle(vi);
    ASSERT_NE(vi->rtMenu.menu, nullptr);
    const MCCookie menuRef = vi->rtMenu.menu->cookie;
    ASSERT_TRUE(RTMenuIsValid(menuRef));
    Seat a{"client", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    Occurrence occ = AllocOccur();
    OccurHdlr h = 0;
    AllocOccurHdlrImmediate(occ, &CountFire, nullptr, &h);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(OnOccurrence(h, 1), kMgErrNone);
    gFired = 0;
    RTMenuRequestRecord req;
    req.menuRef = menuRef;
    req.occ = occ;
    ASSERT_EQ(RTMenuRequestNoData(&req), 1);
    RPPacket p;
    ASSERT_TRUE(Expect(a, 47, &p));
    EXPECT_EQ(p.Word(0), a.ref);
    EXPECT_EQ(p.Word(5), int32_t(menuRef));
    ASSERT_TRUE(C([&] { return a->Send(50, a.ref, {0, 0, p.w[6]}), true; }));
    ASSERT_TRUE(Pump([&] { return gFired.load() == 1; }));
    EXPECT_EQ(req.result, kMgErrNone);
    DeallocOccurHdlr(h);
    DeallocOccur(occ);

    // Not a path: the kind goes to 0, the path is dropped, the property
    // reads an empty path, and the next broadcast releases the record.
    Path notAPath = FNotAPath(nullptr);
    ASSERT_EQ(ThisApp_SetAttribute(ref, 580, &notAPath, &flags), kMgErrNone);
    FDestroyPath(&notAPath);
    EXPECT_EQ(vi->rtMenu.menuWord & kRTMenuKindMask, 0u);
    EXPECT_EQ(vi->rtMenu.menuPath, nullptr);
    ASSERT_EQ(ThisApp_GetAttribute(ref, 580, &read), kMgErrNone);
    EXPECT_TRUE(read && FIsEmptyPath(read));
    FDestroyPath(&read);
    SetVIRunning(vi);
    SetVIIdle(vi);
    EXPECT_EQ(vi->rtMenu.menu, nullptr);
    EXPECT_FALSE(RTMenuIsValid(menuRef));

    EXPECT_EQ(ThisApp_DestroyVIRef(ref), kMgErrNone);
    a->Close();
    vi->rtMenu.menuWord = 0;
    DisposeAppFolders();
}

} // namespace
} // namespace qxtest
