// Dialogs that a clump posts to the main thread, for a VI whose panel a
// remote client controls: the posted procedure hands the dialog to that
// client over loopback (43 or 44), and the client's answer, a lost
// connection or a clump that stopped waiting ends the posting: the answer
// goes into the block only while the clump waits, the block's occurrence
// fires, and the posting's record goes back to the cache.

#include <atomic>
#include <cstring>

#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxsource/dio/postproc.h"
#include "tests/qxsource/hostproto/fpmsg_fixture.h"

namespace qxtest {
namespace {

// A dialog block: the header, the remote word, message, two buttons and
// the address of the Boolean answer.
struct DialogBlock {
    alignas(4) uInt8 b[36] = {};
    template <class T> void Set(int32 at, T v) { std::memcpy(b + at, &v, sizeof v); }
    template <class T> T Get(int32 at) const {
        T v;
        std::memcpy(&v, b + at, sizeof v);
        return v;
    }
};

LStrHandle Text(const char* s) {
    LStrHandle h = nullptr;
    LStrFromPtr(&h, int32(std::strlen(s)), s);
    return h;
}

std::atomic<int32> gFired{0};
void CountFire(void*) {
    gFired.fetch_add(1);
}

// The remote-panel fixture, a suite of this file's own.
class FPPostedDialogTest : public FPMsgTest {};

enum class End { kYes, kNo, kConnectionLost, kStale };

struct DialogCase {
    const char* what;
    int32 kind;
    End end;
    uInt8 answer; // the Boolean afterwards (9: untouched)
    bool fires;
};

TEST_F(FPPostedDialogTest, PostedDialogsOfAControlledVIAreAnsweredByTheRemotePanel) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(PostedProcCacheInit(), kMgErrNone);
    const DialogCase cases[] = {
        {"two buttons, yes", 2, End::kYes, 1, true},
        {"two buttons, no", 2, End::kNo, 0, true},
        {"one button", 1, End::kYes, 9, true},
        {"connection lost", 2, End::kConnectionLost, 9, true},
        {"clump stopped waiting", 2, End::kStale, 9, false},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.what);
        Seat a{"a"};
        ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
        RPPacket p;
        ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));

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
        DialogBlock blk;
        uInt8 answer = 9;
        LStrHandle msg = Text("Overwrite the file?");
        LStrHandle yes = Text("Yes");
        LStrHandle no = Text("No");
        blk.Set<uInt32>(0, occ);
        blk.Set<QE*>(8, &waiter);
        blk.Set<PostedProcRecHandle>(12, rec);
        blk.Set<LStrHandle>(20, msg);
        blk.Set<LStrHandle>(24, yes);
        blk.Set<LStrHandle>(28, c.kind == 2 ? no : nullptr);
        blk.Set<uInt8*>(32, &answer);
        (**rec).proc = PostedProcForKind(c.kind);
        (**rec).block = blk.b;
        (**rec).occurrence = occ;
        (**rec).generationAddr = &generation;
        (**rec).generation = generation;

        // The main thread's turn: the dialog goes to the client, the posting waits.
        RunPostedProc(rec);
        EXPECT_NE(blk.Get<void*>(kPostedDialogRemoteWord), nullptr);
        ASSERT_TRUE(Expect(a, c.kind == 2 ? 44 : 43, &p));
        const std::vector<uint8_t> text = PStrBytes("Overwrite the file?");
        std::vector<uint8_t> tail(p.body.begin() + 16, p.body.end());
        std::vector<uint8_t> want = {0, 0, 0, 19};
        want.insert(want.end(), text.begin() + 1, text.end());
        want.insert(want.end(), text.begin(), text.end());
        if (c.kind == 2) {
            const std::vector<uint8_t> buttons = PStrBytes("Yes|No");
            want.insert(want.end(), buttons.begin(), buttons.end());
        }
        EXPECT_EQ(tail, want);
        int32_t id;
        std::memcpy(&id, p.body.data() + 12, 4);
        EXPECT_EQ(gFired.load(), 0);

        switch (c.end) {
        case End::kYes:
        case End::kNo:
            ASSERT_TRUE(C([&] {
                return a->Send(41, a.ref, {0, 0, uint32_t(id), c.end == End::kYes ? 1u : 0u}), true;
            }));
            break;
        case End::kConnectionLost:
            a->Close();
            break;
        case End::kStale:
            ++generation; // the clump was reset meanwhile
            ASSERT_TRUE(C([&] { return a->Send(41, a.ref, {0, 0, uint32_t(id), 1}), true; }));
            break;
        }
        ASSERT_TRUE(Pump([&] { return PostedProcCacheSpare() == spare; })) << "the record went back";
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(gFired.load(), c.fires ? 1 : 0);
        if (c.end != End::kStale) {
            EXPECT_EQ(blk.Get<void*>(kPostedDialogRemoteWord), nullptr);
        }
        DeallocOccurHdlr(h);
        DeallocOccur(occ);
        for (LStrHandle s : {msg, yes, no})
            DSDisposeHandle(reinterpret_cast<UHandle>(s));
        if (c.end != End::kConnectionLost) a->Close();
        // The next case's client gets control only once this one is gone.
        ASSERT_TRUE(Pump([&] { return !PostedDialogIsRemote(&waiter); }));
    }
}

TEST_F(FPPostedDialogTest, APostedDialogWithoutAControllingClientStaysLocal) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    QE waiter{};
    waiter.ds = t->ds;
    DialogBlock blk;
    blk.Set<QE*>(8, &waiter);
    // No client controls the panel: the procedure is not remote.
    EXPECT_FALSE(PostedDialogIsRemote(&waiter));
    EXPECT_EQ(PostedDialogStartRemote(2, blk.b, &waiter), 0);
    EXPECT_EQ(blk.Get<void*>(kPostedDialogRemoteWord), nullptr);
}

// A file dialog of a VI a remote panel controls is cancelled (43) and its
// result left alone; with the client gone it is the local dialog again,
// which this target also cancels, but only after clearing the result.
TEST_F(FPPostedDialogTest, AFileDialogOfAControlledVIIsCancelledWithoutTouchingItsResult) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    QE waiter{};
    waiter.ds = t->ds;
    ASSERT_TRUE(PostedDialogIsRemote(&waiter));
    struct FileBlock {
        alignas(4) uInt8 b[64] = {};
    } blk;
    Path result = FEmptyPath(nullptr);
    ASSERT_TRUE(FIsAPath(result));
    auto put = [&](int32 at, const void* v, size_t n) { std::memcpy(blk.b + at, v, n); };
    QE* w = &waiter;
    put(8, &w, sizeof w);
    put(20, &result, sizeof result);
    const int16 mode = 0;
    put(52, &mode, sizeof mode);
    const uInt8 exists = 1;
    put(54, &exists, 1);
    const int32 unset = -7;
    put(55, &unset, 4);
    EXPECT_EQ(FileDialogProc(blk.b), 0);
    int32 error = 0;
    std::memcpy(&error, blk.b + 55, 4);
    EXPECT_EQ(error, kMgErrCancelled);
    EXPECT_TRUE(FIsAPath(result));
    EXPECT_EQ(blk.b[54], 1);
    a->Close();
    ASSERT_TRUE(Pump([&] { return !PostedDialogIsRemote(&waiter); }));
    put(55, &unset, 4);
    EXPECT_EQ(FileDialogProc(blk.b), 0);
    std::memcpy(&error, blk.b + 55, 4);
    EXPECT_EQ(error, kMgErrCancelled);
    EXPECT_FALSE(FIsAPath(result));
    EXPECT_EQ(blk.b[54], 0);
    FDisposePath(result);
}

} // namespace
} // namespace qxtest
