// Posted procedures on real execution threads: fixture VIs whose clump posts
// a dialog through RTPostProcedure as compiled code does and gives its thread
// up while it waits; the main thread (this test's pump) runs the posting.
// And the dialogs themselves, called with their blocks. Alerts reach a
// recording table in the alert seam in place of the host.

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/paths.h"
#include "qxapi/window.h"
#include "qxsource/base/stubalertseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/dio/datalogpath.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/postedkindseams.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/server/callbyref.h"
#include "tests/qxsource/exec/mech_fixture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace qxtest {
namespace {

struct AlertLog {
    std::atomic<int32> one{0};
    std::atomic<int32> two{0};
    std::atomic<int32> lastKind{0};
    std::atomic<bool> onMainThread{true};
    std::atomic<int32> answer{0};
};
AlertLog gAlerts;

int32 RecordOne(int32 kind, int32, int32, int32, int32) {
    ++gAlerts.one;
    gAlerts.lastKind = kind;
    if (!IsUIThread()) gAlerts.onMainThread = false;
    return 0;
}
int32 RecordTwo(int32 kind, int32, int32, int32, int32, int32, int32) {
    ++gAlerts.two;
    gAlerts.lastKind = kind;
    if (!IsUIThread()) gAlerts.onMainThread = false;
    return gAlerts.answer.load();
}
constinit const StubAlertSeams kRecordingAlerts{&RecordOne, &RecordTwo};

// The block of a file dialog (the largest kind), packed as compiled code
// lays it out.
struct Block {
    uInt8 b[64] = {};
    template <class T> void Set(int32 at, T v) { std::memcpy(b + at, &v, sizeof v); }
    template <class T> T Get(int32 at) const {
        T v;
        std::memcpy(&v, b + at, sizeof v);
        return v;
    }
};

Path TextPath(const char* text) {
    Path p = nullptr;
    FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p);
    return p;
}

void Relaunch(void* qe) {
    ScheduleQE(static_cast<QE*>(qe));
}

// One posting by a clump: its block with an occurrence and a handler that
// relaunches the clump, the answer and how often the clump was entered.
struct Posting {
    Block block;
    int32 kind = 1;
    uInt32 mode = 0;
    std::atomic<int32> answer{-100};
    std::atomic<int32> entries{0};
    Occurrence occ = 0;
    OccurHdlr handler = 0;
    ~Posting() {
        if (handler) DeallocOccurHdlr(handler);
        if (occ) DeallocOccur(occ);
    }
};

class PostProcTest : public MechTest {
protected:
    void SetUp() override {
        MechTest::SetUp();
        ASSERT_EQ(PostedProcCacheInit(), kMgErrNone);
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        gAlerts.one = gAlerts.two = 0;
        gAlerts.onMainThread = true;
        gStubAlertSeams.Install(&kRecordingAlerts);
    }
    void TearDown() override {
        MechTest::TearDown();
        WEventQueueInit(0);
        gStubAlertSeams.Remove();
        PostedProcCacheUninit();
    }
    // A VI on the system whose clump posts p once and ends when re-entered
    // (or at once when the posting answers 0).
    MechVI* Poster(const char* name, uInt32 esys, Posting& p) {
        MechVI* m = MakeMechVI(name, esys, [&p](MechVI&, QE* qe) -> uInt32 {
            if (p.entries++ == 0) {
                qe->state = kQEWaiting2; // a waiting element: a reset requeues it
                const int32 r = RTPostProcedure(qe->ds, p.block.b, p.kind, p.mode);
                p.answer = r;
                if (r) return 0;
                qe->state = kQEStarted;
            }
            return MechVI::End();
        });
        if (!m) return nullptr;
        m->markWaiting = true;
        p.occ = AllocOccur();
        p.handler = AllocOccurHdlr(p.occ, &Relaunch, m->t->e1(), nullptr);
        p.block.Set<uInt32>(0, p.occ);
        p.block.Set<uInt32>(4, p.handler);
        p.block.Set<QE*>(8, m->t->e1());
        return m;
    }
    // Serves the main thread, posted events included.
    bool Serve(const std::function<bool()>& pred) {
        return PumpUntil([&] {
            WDispatchPendingEvents();
            return pred();
        });
    }
};

TEST_F(PostProcTest, AUserInterfaceClumpRunsTheDialogAtOnceAndGoesOn) {
    Posting p;
    MechVI* m = Poster("ui poster", 0, p);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(Start(m));
    ASSERT_TRUE(Serve([&] { return m->finished.load() == 1; }));
    EXPECT_EQ(p.answer.load(), 0);
    EXPECT_EQ(p.entries.load(), 1);
    EXPECT_EQ(gAlerts.one.load(), 1);
    EXPECT_EQ(gAlerts.lastKind.load(), 48);
    EXPECT_EQ(PostedProcCacheSpare(), kPostedProcCacheSlots);
}

TEST_F(PostProcTest, AnotherSystemWaitsUntilTheMainThreadRanTheDialog) {
    Posting p;
    p.kind = 2;
    uInt8 answer = 7;
    p.block.Set<uInt8*>(32, &answer);
    gAlerts.answer = 1;
    MechVI* m = Poster("standard poster", 1, p);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(Start(m));
    // The clump posted and gave its thread up; nothing ran without the main
    // thread's events.
    ASSERT_TRUE(PumpUntil([&] { return p.answer.load() != -100; }));
    EXPECT_EQ(p.answer.load(), 1);
    EXPECT_EQ(gAlerts.two.load(), 0);
    EXPECT_EQ(p.entries.load(), 1);
    ASSERT_TRUE(Serve([&] { return m->finished.load() == 1; }));
    EXPECT_EQ(p.entries.load(), 2);
    EXPECT_EQ(gAlerts.two.load(), 1);
    EXPECT_TRUE(gAlerts.onMainThread.load());
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(Serve([&] { return PostedProcCacheSpare() == kPostedProcCacheSlots; }));
}

TEST_F(PostProcTest, AResetBeforeTheRunLeavesTheBlockAloneAndReturnsTheRecord) {
    Posting p;
    p.kind = 13;
    Path start = TextPath("C:\\data.log");
    Path result = FNotAPath(nullptr);
    p.block.Set<Path>(16, start);
    p.block.Set<Path>(20, result);
    p.block.Set<int32>(55, -7);
    MechVI* m = Poster("reset poster", 1, p);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(Start(m));
    ASSERT_TRUE(PumpUntil([&] { return p.answer.load() != -100; }));
    ASSERT_EQ(p.answer.load(), 1);
    EXPECT_EQ(PostedProcCacheSpare(), kPostedProcCacheSlots - 1);
    ASSERT_EQ(AbortVI(m->t->ds, false), kMgErrNone);
    ASSERT_TRUE(WaitIdle(m));
    ASSERT_TRUE(Serve([&] { return PostedProcCacheSpare() == kPostedProcCacheSlots; }));
    EXPECT_EQ(p.block.Get<int32>(55), -7);
    EXPECT_FALSE(FIsAPath(result));
    FDisposePath(start);
    FDisposePath(result);
}

// Refused postings answer at once and the clump is relaunched without any
// event of the main thread: nothing fires its occurrence otherwise.
TEST_F(PostProcTest, ARefusedKindAnswersOneAndTheClumpDoesNotWait) {
    // Kind 3 without its procedure (the VI Server nodes' step removed).
    qxtest::SeamScope<PostedKindSeams> away(gPostedNodeSeams, nullptr);
    for (int32 kind : {18, 3, -1}) {
        SCOPED_TRACE(kind);
        auto p = std::make_unique<Posting>();
        p->kind = kind;
        MechVI* m = Poster("refused poster", 1, *p);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(Start(m));
        // The clump is relaunched before the posting returns, so its second
        // entry can end it before the first has stored the answer.
        ASSERT_TRUE(PumpUntil([&] { return m->finished.load() == 1 && p->answer.load() != -100; }));
        EXPECT_EQ(p->answer.load(), kMgErrArg);
        EXPECT_EQ(p->entries.load(), 2);
        EXPECT_EQ(PostedProcCacheSpare(), kPostedProcCacheSlots);
        ASSERT_TRUE(WaitIdle(m));
    }
}

// The VI Server nodes post their requests as kinds 3 to 7 and 9 to 12: a
// clump on another system waits while the main thread runs the node's
// procedure, which writes its error into the request after the block's
// header; the clump goes on when the occurrence fires.
TEST_F(PostProcTest, VIServerNodeKindsRunTheirProceduresWhileTheClumpWaits) {
    for (int32 kind : {3, 4, 5, 6, 7, 9, 10, 11, 12})
        EXPECT_NE(PostedProcForKind(kind), nullptr) << kind;
    struct Case {
        int32 kind;
        int32 targetClass; // type cast only
        MgErr err;
    };
    const Case cases[] = {
        {kNodeTypeCast, kNodeClassVI, 42}, // not done for VI and application references
        {kNodeTypeCast, 13, 53},           // other classes: not on this target
        {kNodeOpenObjRef, 0, 53},          {kNodeNewVI, 0, 53}, {kNodeNewVIObject, 0, 53},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.kind << "/" << k.targetClass);
        auto p = std::make_unique<Posting>();
        p->kind = k.kind;
        TypeCastRequest req{};
        req.targetClass = k.targetClass;
        req.err = -7;
        static_assert(sizeof(PostedProcBlockHeader) + sizeof req <= sizeof p->block.b);
        std::memcpy(p->block.b + sizeof(PostedProcBlockHeader), &req, sizeof req);
        MechVI* m = Poster("node poster", 1, *p);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(Start(m));
        ASSERT_TRUE(Serve([&] { return m->finished.load() == 1; }));
        EXPECT_EQ(p->answer.load(), 1); // it waited
        EXPECT_EQ(p->entries.load(), 2);
        // The unavailable kinds' request is the header and the error.
        const int32 errAt = int32(sizeof(PostedProcBlockHeader)) + (k.kind == kNodeTypeCast
                                                                        ? int32(offsetof(TypeCastRequest, err))
                                                                        : int32(offsetof(UnavailableNodeRequest, err)));
        EXPECT_EQ(p->block.Get<MgErr>(errAt), k.err);
        EXPECT_TRUE(Serve([&] { return PostedProcCacheSpare() == kPostedProcCacheSlots; }));
        ASSERT_TRUE(WaitIdle(m));
    }
}

// A pending procedure whose answer completes before the procedure has
// returned (the answer came while it attached its callback): the completion
// fires the block's occurrence and takes the record back, as the VI Server
// nodes' and the run-time menus' completions do. Where it completes is the
// case's: on a thread of its own, which the procedure joins, or inline.
std::atomic<bool> gAnswerOnOtherThread{true};
void CompleteEarly(const PostedProcBlockHeader& h) {
    if (PostedProcTargetValid(h.rec)) Occur(h.occurrence);
    PostedProcRecReturn(h.rec);
}
int32 AnswersWhileAttaching(void* block) {
    PostedProcBlockHeader h;
    std::memcpy(&h, block, sizeof h);
    if (gAnswerOnOtherThread) {
        std::thread answer([h] { CompleteEarly(h); });
        answer.join();
    } else {
        CompleteEarly(h);
    }
    return 1;
}

// A user-interface clump runs the procedure at once and waits for its
// answer: an answer that came before the procedure returned still
// relaunches it.
TEST_F(PostProcTest, AnAnswerThatCameWhileTheCallbackWasAttachedRelaunchesTheClump) {
    constexpr int32 kKind = 17;
    static constexpr PostedKindSeams kAnswering = {
        [](int32 kind) -> PostedProc { return kind == kKind ? &AnswersWhileAttaching : nullptr; }};
    qxtest::SeamScope<PostedKindSeams> swap(gPostedMenuSeams, &kAnswering);
    for (bool other : {true, false}) {
        SCOPED_TRACE(other ? "answered on another thread" : "answered inline");
        gAnswerOnOtherThread = other;
        auto p = std::make_unique<Posting>();
        p->kind = kKind;
        MechVI* m = Poster("early answer poster", 0, *p);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(Start(m));
        ASSERT_TRUE(Serve([&] { return m->finished.load() == 1; }));
        EXPECT_EQ(p->answer.load(), 1); // it waited
        EXPECT_EQ(p->entries.load(), 2);
        EXPECT_EQ(PostedProcCacheSpare(), kPostedProcCacheSlots);
        ASSERT_TRUE(WaitIdle(m));
    }
}

// Queue and notifier refnums are live while their factory holds them.
TEST_F(PostProcTest, QueueAndNotifierRefnumsAreValidWhileTheyLive) {
    TypeTable i32{BuiltinTD(kTDI32)};
    int32 q = 0, n = 0;
    uInt8 created = 0;
    ASSERT_EQ(QueueObtain(nullptr, i32.h(), 0, 1, &created, &q, 4), kMgErrNone);
    ASSERT_EQ(NotifierObtain(nullptr, i32.h(), 0, 1, &created, &n), kMgErrNone);
    EXPECT_TRUE(RefNumIsValid(uInt32(q), kRefKindQueue, 0));
    EXPECT_TRUE(RefNumIsValid(uInt32(n), kRefKindNotifier, 0));
    EXPECT_FALSE(RefNumIsValid(0, kRefKindQueue, 0));
    ASSERT_EQ(QueueRelease(q, 1, nullptr, i32.h(), 0, nullptr), kMgErrNone);
    ASSERT_EQ(NotifierRelease(n, 1, nullptr, i32.h(), 0, nullptr), kMgErrNone);
    EXPECT_FALSE(RefNumIsValid(uInt32(q), kRefKindQueue, 0));
    EXPECT_FALSE(RefNumIsValid(uInt32(n), kRefKindNotifier, 0));
}

TEST_F(PostProcTest, EventRefnumsAreValidWhileTheyLive) {
    ASSERT_EQ(EventOracleInit(), kMgErrNone);
    ASSERT_EQ(EventRTInit(), kMgErrNone);
    TypeTable i32{BuiltinTD(kTDI32)};
    const int32 ev = UserEventCreate(i32.h(), 0);
    ASSERT_NE(ev, 0);
    int32 reg = 0;
    ASSERT_NE(RegRefnumObtain(1, 0, &reg), nullptr);
    EXPECT_TRUE(RefNumIsValid(uInt32(ev), kRefKindUserEvent, 0));
    EXPECT_TRUE(RefNumIsValid(uInt32(reg), kRefKindEventReg, 0));
    UserEventDestroy(ev);
    RegRefnumDispose(reg, 1);
    EXPECT_FALSE(RefNumIsValid(uInt32(ev), kRefKindUserEvent, 0));
    EXPECT_FALSE(RefNumIsValid(uInt32(reg), kRefKindEventReg, 0));
    EXPECT_FALSE(RefNumIsValid(0, kRefKindUserEvent, 0));
    EXPECT_EQ(EventRTUninit(), kMgErrNone);
    EventOracleUninit();
}

// ---- The dialogs, called with their blocks -------------------------------------------------------

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        gStubAlertSeams.Install(&kRecordingAlerts);
        gAlerts.one = gAlerts.two = 0;
    }
    void TearDown() override { gStubAlertSeams.Remove(); }
};

TEST_F(DialogTest, TheFileDialogIsCancelledOrRefusesBadArguments) {
    struct Case {
        int16 mode;
        bool badStart;
        int32 error;
    } cases[] = {{0, false, 43}, {9, false, 43}, {10, false, 1}, {-1, false, 1}, {3, true, 1}};
    // (A dialog of a VI a remote panel controls: fpdialog_test.cpp.)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Block b;
        Path result = TextPath("C:\\old");
        UHandle junk = DSNewHClr(2); // a handle that holds no path
        b.Set<Path>(16, c.badStart ? reinterpret_cast<Path>(junk) : nullptr);
        b.Set<Path>(20, result);
        b.Set<int16>(52, c.mode);
        b.Set<uInt8>(54, 1);
        b.Set<int32>(55, -7);
        EXPECT_EQ(FileDialogProc(b.b), 0);
        EXPECT_EQ(b.Get<int32>(55), c.error);
        EXPECT_FALSE(FIsAPath(result));
        EXPECT_EQ(b.Get<uInt8>(54), 0);
        FDisposePath(result);
        DSDisposeHandle(junk);
    }
}

TEST_F(DialogTest, AGivenPathIsUsedUnlessANewFileWouldReplaceOne) {
    TempTargetRoot root;
    WriteFile(root.Host("C/data.log"), "x");
    Path existing = TextPath("C:\\data.log");
    ASSERT_EQ(FExists(existing), 1);
    struct Case {
        int32 type;
        bool given;
        int32 error;
        bool copied;
    } cases[] = {{2, true, 43, false}, {0, true, 0, true}, {1, true, 0, true}, {0, false, 43, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Block b;
        Path result = FNotAPath(nullptr);
        b.Set<Path>(16, c.given ? existing : nullptr);
        b.Set<Path>(20, result);
        b.Set<int32>(60, c.type);
        b.Set<int32>(55, -7);
        EXPECT_EQ(FileDialogOrPathProc(b.b), 0);
        EXPECT_EQ(b.Get<int32>(55), c.error);
        EXPECT_EQ(FIsAPath(result) != 0, c.copied);
        if (c.copied) {
            EXPECT_EQ(FPathCmp(result, existing), 0);
        }
        FDisposePath(result);
    }
    FDisposePath(existing);
}

TEST_F(DialogTest, TheTwoButtonAnswerIsWrittenOnlyWhileTheClumpWaits) {
    uInt32 generation = 4;
    struct Case {
        int32 alert;
        bool stale;
        uInt8 expected;
    } cases[] = {{5, false, 1}, {0, false, 0}, {5, true, 9}};
    for (const Case& c : cases) {
        gAlerts.answer = c.alert;
        PostedProcRecHandle rec = PostedProcRecTake();
        ASSERT_NE(rec, nullptr);
        (**rec).generationAddr = reinterpret_cast<int32*>(&generation);
        (**rec).generation = int32(c.stale ? generation - 1 : generation);
        Block b;
        uInt8 answer = 9;
        b.Set<PostedProcRecHandle>(12, rec);
        b.Set<uInt8*>(32, &answer);
        EXPECT_EQ(TwoButtonDialogProc(b.b), 0);
        EXPECT_EQ(answer, c.expected);
        PostedProcRecReturn(rec);
    }
    EXPECT_EQ(gAlerts.two.load(), 3);
}

TEST_F(DialogTest, TheConvertQuestionAnswersNoWithoutItsTexts) {
    Block b;
    b.Set<int32>(24, 3); // an unknown question: nothing asked, nothing written
    b.Set<int32>(28, 77);
    EXPECT_EQ(DatalogConvertPromptProc(b.b), 0);
    EXPECT_EQ(b.Get<int32>(28), 77);
    b.Set<int32>(24, 0); // no application resource file: the answer is no
    EXPECT_EQ(DatalogConvertPromptProc(b.b), 0);
    EXPECT_EQ(b.Get<int32>(28), 0);
    EXPECT_EQ(gAlerts.two.load(), 0);
}

TEST_F(DialogTest, AFrontPanelDatalogPathIsKeptOrAskedFor) {
    TempTargetRoot root;
    WriteFile(root.Host("C/logs/old.log"), "x");
    struct Case {
        const char* path; // null: no holder; "": not a path
        int32 keep, newFile, dialog;
        MgErr err;
    } cases[] = {
        {nullptr, 0, 0, 1, 1},
        {"C:\\logs\\new.log", 0, 1, 0, 0},
        {"C:\\logs\\old.log", 0, 0, 0, 0},
        {"C:\\logs\\old.log", 0, 1, 0, 7},
        {"C:\\logs\\old.log", 0, 1, 1, 43},
        {"C:\\nowhere\\x.log", 0, 0, 0, 7},
        {"C:\\logs\\new.log", 1, 0, 0, 7},
        {"C:\\logs\\new.log", 1, 0, 1, 43},
        {"", 0, 0, 1, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(none)");
        Path held = !c.path ? nullptr : *c.path ? TextPath(c.path) : FNotAPath(nullptr);
        Path before = held ? FNotAPath(nullptr) : nullptr;
        if (held) FPathCpy(before, held);
        EXPECT_EQ(CheckDatalogPathOf(c.path ? &held : nullptr, nullptr, nullptr, c.keep, c.newFile, 0, c.dialog),
                  c.err);
        if (held) {
            EXPECT_EQ(FPathCmp(held, before), 0); // kept, or the dialog was cancelled
            FDisposePath(held);
            FDisposePath(before);
        }
    }
    EXPECT_EQ(CheckDatalogPath(nullptr, 0, 0, 0, 1), kMgErrArg);
}

// A VI's own datalog path is the one its properties gave it, kept with the
// VI Server's state of the VI; a VI without that state has no holder.
TEST_F(DialogTest, AVIsDatalogPathIsTheOneItsPropertiesKeep) {
    TempTargetRoot root;
    WriteFile(root.Host("C/logs/old.log"), "x");
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIRec vi;
    EXPECT_EQ(CheckDatalogPath(&vi, 0, 0, 0, 1), kMgErrArg);
    auto setPath = [&](const char* text) {
        ThMutexLock hold(VIServerListLock());
        VIServerVIState* st = VIServerStateOf(&vi, true);
        ASSERT_NE(st, nullptr);
        st->props.autoLogPath.clear();
        if (!text) return;
        Path p = TextPath(text);
        st->props.autoLogPath.resize(size_t(FFlattenPath(p, nullptr)));
        FFlattenPath(p, st->props.autoLogPath.data());
        FDisposePath(p);
    };
    auto flatPath = [&] {
        ThMutexLock hold(VIServerListLock());
        VIServerVIState* st = VIServerStateOf(&vi, false);
        return st ? st->props.autoLogPath : std::vector<uChar>{};
    };
    struct Case {
        const char* path; // null: the VI has none
        int32 keep, newFile, dialog;
        MgErr err;
    } cases[] = {
        {"C:\\logs\\old.log", 0, 0, 0, 0},
        {"C:\\logs\\new.log", 0, 1, 0, 0},
        {"C:\\logs\\old.log", 0, 1, 0, 7},
        {"C:\\logs\\old.log", 0, 1, 1, 43},
        {"C:\\nowhere\\x.log", 0, 0, 0, 7},
        {nullptr, 0, 0, 0, 7},
        {nullptr, 0, 0, 1, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(none)");
        setPath(c.path);
        const std::vector<uChar> before = flatPath();
        EXPECT_EQ(CheckDatalogPath(&vi, c.keep, c.newFile, 0, c.dialog), c.err);
        EXPECT_EQ(flatPath(), before); // kept, or the dialog was cancelled
    }
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
}

} // namespace
} // namespace qxtest
