// Tests of the call by reference and the posted VI Server requests: an adder
// called through 623, 624 and 625 (the slots of the callback table), with a
// wired and an unwired input, an in-place pair, recursion direct and through
// a chain (the begin undone), a chain without end, a bad partner index and a
// corrupt table; posted requests answered now and later by a fake remote
// application, relative paths, and a calling VI that goes before the answer.

#include <cctype>
#include <cstring>
#include <string>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/environ.h"
#include "qxapi/occur.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/server/vimember_test_util.h"
#include "tests/support/report_capture.h"

extern "C" int32 QXT_AdderByRef(GenCodeProc* table, int32 refnum, QXDataSpaceHeader* callerDS, ParamTable* buf,
                                int32** wires);

namespace {

using omtest::I32TD;
using qxtest::FreeLStr;
using qxtest::LStrOf;
using qxtest::MakeFixtureVI;
using qxtest::PaneHandle;
using qxtest::ReportCapture;
using qxtest::VIMemberTest;

using BeginProc = MgErr (*)(int32, UHandle*);
using PrepareProc = MgErr (*)(int32, UHandle, QXDataSpaceHeader*, ParamTable*, ParamTable*);
using FinishProc = MgErr (*)(int32);

// A parameter table of three entries in memory of its own.
struct Table3 {
    alignas(4) uChar bytes[CBRTableBytes(3)] = {};
    ParamTable* operator->() { return reinterpret_cast<ParamTable*>(bytes); }
    ParamTable* get() { return reinterpret_cast<ParamTable*>(bytes); }
};

class CallByRefTest : public VIMemberTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(TimeMgrInit(), kMgErrNone);
        ASSERT_EQ(InitOccurrences(), kMgErrNone);
        VIMemberTest::SetUp();
        ASSERT_EQ(InitGenCode(1), kMgErrNone);
        begin = reinterpret_cast<BeginProc>(GenCodeCallbackTable[623]);
        prepare = reinterpret_cast<PrepareProc>(GenCodeCallbackTable[624]);
        finish = reinterpret_cast<FinishProc>(GenCodeCallbackTable[625]);
    }
    void TearDown() override {
        for (UHandle ds : mTables)
            if (QXDataSpaceHeader* h = DSHeader(ds)) DSB(h)->params = nullptr;
        VIMemberTest::TearDown();
    }

    // The adder: x + y -> sum; reentrant, called through a clone.
    VIRec* MakeAdder(uInt16 fx = 0, uInt16 fy = 0, uInt16 fsum = 0) {
        VIRec* vi = MakeFixtureVI("adder.vi", kVITypeVI, kVIFlagReentrant);
        vi->connPane = PaneHandle({{fx, I32TD(), "x"}, {fy, I32TD(), "y"}, {fsum, I32TD(), "sum"}});
        return vi;
    }
    int32 OpenTyped(const char* name, uInt32 options = kVIRefOptReentrant | kVIRefFlagClone) {
        int32 r = 0;
        EXPECT_EQ(Open(name, options | kVIRefOptLocal, &r), kMgErrNone);
        return r;
    }
    // The callee's own table: entries point at its values; y's default at
    // offset 4 of its default block.
    void FillCalleeTable(UHandle clone, Table3& t, uInt32 wx, uInt32 wy, uInt32 wsum) {
        ParamTableInit(t.get(), 3);
        t->flags = kCallInProgress | 0x5;
        t->entries[0] = {&calleeX, wx};
        t->entries[1] = {defaults, wy};
        t->entries[2] = {&calleeSum, wsum};
        DSB(DSHeader(clone))->params = t.get();
        mTables.push_back(clone);
    }
    // The call of the clone as a subVI with the prepared table.
    static void RunAdder(ParamTable* t) {
        int32 x = 0, y = 0;
        std::memcpy(&x, t->entries[0].data, 4);
        std::memcpy(&y, t->entries[1].data, 4);
        const int32 sum = x + y;
        std::memcpy(t->entries[2].data, &sum, 4);
    }
    int32 NativeCalls(int32 refnum) { return ResolveVIRef(refnum)->nativeCalls; }

    BeginProc begin = nullptr;
    PrepareProc prepare = nullptr;
    FinishProc finish = nullptr;
    int32 calleeX = 0, calleeSum = 0;
    int32 defaults[2] = {0, 40};
    std::vector<UHandle> mTables;
};

// The open node names its VI with a long string, taken as its count says:
// every length from one byte on (the copy goes by words, then bytes), a
// count past 255 cut there, and a negative count read as an empty name,
// refused before any byte is read.
TEST_F(CallByRefTest, OpenNodeTakesTheNameAsItsCountSays) {
    const std::string names[] = {"a", "ab", "abc", "abcd", "abcde.vi", "abcdefghi.vi"};
    for (const std::string& n : names) {
        VIRec* vi = MakeFixtureVI(n.c_str());
        OpenVIRefRequest open{};
        open.byName = 1;
        open.name = LStrOf(n);
        open.appRefnum = kThisAppRefnum;
        EXPECT_EQ(OpenVIRefProc(&open.hdr), kMgErrNone) << n;
        EXPECT_EQ(open.err, kMgErrNone) << n;
        ASSERT_TRUE(IsAVIRef(open.refnum)) << n;
        EXPECT_EQ(ResolveVIRef(open.refnum)->vi, vi) << n;
        EXPECT_EQ(ReleaseVIRef(open.refnum), kMgErrNone);
        FreeLStr(open.name);
    }
    // 300 bytes whose first 255 name a VI.
    const std::string long255(255, 'L');
    VIRec* vi = MakeFixtureVI(long255.c_str());
    OpenVIRefRequest cut{};
    cut.byName = 1;
    cut.name = LStrOf(long255 + std::string(45, 'x'));
    cut.appRefnum = kThisAppRefnum;
    EXPECT_EQ(OpenVIRefProc(&cut.hdr), kMgErrNone);
    ASSERT_TRUE(IsAVIRef(cut.refnum));
    EXPECT_EQ(ResolveVIRef(cut.refnum)->vi, vi);
    EXPECT_EQ(ReleaseVIRef(cut.refnum), kMgErrNone);
    FreeLStr(cut.name);
    // A corrupt count: no name.
    OpenVIRefRequest bad{};
    bad.byName = 1;
    bad.name = LStrOf(std::string("a.vi"));
    (*bad.name)->cnt = -2;
    bad.appRefnum = kThisAppRefnum;
    EXPECT_EQ(OpenVIRefProc(&bad.hdr), kMgErrArg);
    EXPECT_EQ(bad.refnum, 0);
    FreeLStr(bad.name);
    RunPosted();
}

// The open node answers a name spelt as the VI found last's without a
// short copy of it. Each length, the word-sized ones and those ending
// inside a word: the name opened twice (the second open answered from the
// VI found last), then names of that length that differ from it in one
// byte (the first, the last, one between) find no VI, and the name in
// capitals still finds it.
TEST_F(CallByRefTest, OpenNodeAnswersFromTheVIFoundLastOnlyForItsSpelling) {
    auto open = [](const std::string& name, MgErr* err) {
        OpenVIRefRequest r{};
        r.byName = 1;
        r.name = LStrOf(name);
        r.appRefnum = kThisAppRefnum;
        *err = OpenVIRefProc(&r.hdr);
        EXPECT_EQ(r.err, *err) << name;
        FreeLStr(r.name);
        return r.refnum;
    };
    for (const size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 12, 254, 255}) {
        std::string name;
        for (size_t i = 0; i < len; ++i)
            name += char('a' + (i * 7 + len) % 26);
        VIRec* vi = MakeFixtureVI(name.c_str());
        for (int round = 0; round < 2; ++round) {
            MgErr err = kMgErrGeneric;
            const int32 r = open(name, &err);
            EXPECT_EQ(err, kMgErrNone) << len << " round " << round;
            ASSERT_TRUE(IsAVIRef(r)) << len;
            EXPECT_EQ(ResolveVIRef(r)->vi, vi) << len;
            EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
        }
        for (const size_t at : {size_t(0), len / 2, len - 1}) {
            std::string other = name;
            other[at] = '#';
            MgErr err = kMgErrGeneric;
            EXPECT_EQ(open(other, &err), 0) << len << " at " << at;
            EXPECT_EQ(err, kVIRefErrNotInMemory) << len << " at " << at;
            // Then the VI found last again, for the next variant.
            const int32 r = open(name, &err);
            ASSERT_TRUE(IsAVIRef(r)) << len;
            EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
        }
        std::string upper = name;
        for (char& c : upper)
            c = char(std::toupper(uChar(c)));
        MgErr err = kMgErrGeneric;
        const int32 r = open(upper, &err);
        EXPECT_EQ(err, kMgErrNone) << len;
        ASSERT_TRUE(IsAVIRef(r)) << len;
        EXPECT_EQ(ResolveVIRef(r)->vi, vi) << len;
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
    }
    // A name longer than 255 bytes is its first 255: the VI of those, found
    // last or not; one that differs within them finds none.
    const std::string full(255, 'q');
    VIRec* vi = MakeFixtureVI(full.c_str());
    for (const std::string& longer : {full + "x", full + std::string(300, 'y')}) {
        for (int round = 0; round < 2; ++round) {
            MgErr err = kMgErrGeneric;
            const int32 r = open(longer, &err);
            EXPECT_EQ(err, kMgErrNone) << longer.size() << " round " << round;
            ASSERT_TRUE(IsAVIRef(r)) << longer.size();
            EXPECT_EQ(ResolveVIRef(r)->vi, vi) << longer.size();
            EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
        }
    }
    std::string other = full + "x";
    other[254] = 'r';
    MgErr err = kMgErrGeneric;
    EXPECT_EQ(open(other, &err), 0);
    EXPECT_EQ(err, kVIRefErrNotInMemory);
    RunPosted();
}

TEST_F(CallByRefTest, AdderThroughTheCallbackTable) {
    MakeAdder();
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    ASSERT_NE(clone, nullptr);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 4, 0);
    ASSERT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), 0);
    EXPECT_EQ(buf->call, &callee->own); // the callee table's call record
    EXPECT_EQ(buf->call->refnum, r);
    EXPECT_EQ(buf->call->result, 0);
    EXPECT_EQ(callee->flags, 0x5u); // the call-in-progress bit cleared
    // The caller wires all three terminals.
    int32 x = 2, y = 3, sum = 0;
    buf->entries[0].data = &x;
    buf->entries[1].data = &y;
    buf->entries[2].data = &sum;
    RunAdder(buf.get());
    EXPECT_EQ(finish(r), 0);
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(NativeCalls(r), 0);
}

// The whole sequence as compiled code makes it (cbr_code.S): 623, 624, the
// callee's code on the prepared table, 625.
TEST_F(CallByRefTest, CompiledCodeCallsTheAdderByReference) {
    VIRec* adder = MakeAdder();
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0); // the clone, to give it its own table
    ASSERT_EQ(finish(r), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, kCBRUnwired | 4, 0);
    // The callee's table names a call record of its code's own; the buffer
    // starts as anything the caller's data space held.
    ParamCallRecord record{0, 0x99, -5};
    callee->call = &record;
    std::memset(buf.bytes, 0xEE, sizeof buf.bytes);
    int32 x = 2, y = 3, sum = 0;
    int32* wired[3] = {&x, &y, &sum};
    EXPECT_EQ(QXT_AdderByRef(GenCodeCallbackTable, r, DSHeader(main->mainDS), buf.get(), wired), 0);
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(buf->call, &record);
    EXPECT_EQ(record.refnum, r);
    EXPECT_EQ(record.word, 0x99u);
    EXPECT_EQ(record.result, 0);
    EXPECT_EQ(callee->own.refnum, 0);
    // y left unwired: the callee sees its default (40).
    int32* partly[3] = {&x, nullptr, &sum};
    EXPECT_EQ(QXT_AdderByRef(GenCodeCallbackTable, r, DSHeader(main->mainDS), buf.get(), partly), 0);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(NativeCalls(r), 0);
    // The adder calling itself through its own clone: refused, nothing run.
    sum = -1;
    EXPECT_EQ(QXT_AdderByRef(GenCodeCallbackTable, r, DSHeader(clone), buf.get(), wired), 1042);
    EXPECT_EQ(sum, -1);
    EXPECT_EQ(NativeCalls(r), 0);
    (void)adder;
}

TEST_F(CallByRefTest, UnwiredOptionalInputSeesItsDefault) {
    MakeAdder();
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, kCBRUnwired | 4, 0); // y unwired: default at offset 4
    ASSERT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), 0);
    EXPECT_EQ(buf->entries[1].data, &defaults[1]);
    EXPECT_EQ(buf->entries[1].word, kCBRDefault);
    int32 x = 2, sum = 0;
    buf->entries[0].data = &x;
    buf->entries[2].data = &sum;
    RunAdder(buf.get());
    finish(r);
    EXPECT_EQ(sum, 42);
}

TEST_F(CallByRefTest, InputThatNeedsNoDefaultStaysAsWired) {
    MakeAdder(0, kConPaneNoDefault, 0);
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, kCBRUnwired | 4, 0);
    ASSERT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), 0);
    EXPECT_EQ(buf->entries[1].data, static_cast<void*>(defaults));
    EXPECT_EQ(buf->entries[1].word, kCBRUnwired | 4);
    finish(r);
}

TEST_F(CallByRefTest, InPlacePairSharesOneBuffer) {
    // x and sum in place with each other.
    MakeAdder(kConPaneInPlace | kConPaneLinkActive | 2, 0, kConPaneInPlace | kConPaneLinkActive | 0);
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 0, 0);
    ASSERT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), 0);
    EXPECT_EQ(buf->entries[0].data, buf->entries[2].data);
    EXPECT_EQ(buf->entries[0].data, &calleeSum);
    calleeSum = 10;
    RunAdder(buf.get()); // x (10) + y (defaults[0] = 0): written back into the same buffer
    finish(r);
    EXPECT_EQ(calleeSum, 10);
}

struct RecursionCase {
    const char* what;
    int chain; // 0: the VI calls itself; 1: the callee calls main; 2: through a middle VI
};

class Recursion : public CallByRefTest, public ::testing::WithParamInterface<RecursionCase> {};

TEST_P(Recursion, IsRefusedWithTheBeginUndone) {
    const RecursionCase& c = GetParam();
    VIRec* adder = MakeAdder();
    VIRec* main = MakeFixtureVI("main.vi");
    VIRec* mid = MakeFixtureVI("mid.vi");
    int32 r = 0;
    UHandle callerDS = nullptr;
    if (c.chain == 0) {
        // Not reentrant: the call uses the VI's own data space, which is the caller.
        adder->viFlags &= ~kVIFlagReentrant;
        r = OpenTyped("adder.vi", kVIRefFlagClone | kVIRefOptReserve);
        callerDS = adder->mainDS;
    } else {
        r = OpenTyped("adder.vi");
        callerDS = main->mainDS;
        UHandle up = c.chain == 1 ? adder->mainDS : mid->mainDS;
        DSHeader(main->mainDS)->callerDS = uInt32(uintptr_t(up));
        if (c.chain == 2) DSHeader(mid->mainDS)->callerDS = uInt32(uintptr_t(adder->mainDS));
    }
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    ASSERT_EQ(NativeCalls(r), 1);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 0, 0);
    EXPECT_EQ(prepare(r, clone, DSHeader(callerDS), buf.get(), callee.get()), 1042) << c.what;
    EXPECT_EQ(callee->call->result, 1042); // the buffer is left alone
    EXPECT_EQ(NativeCalls(r), 0);          // no finish follows a refused preparation
    EXPECT_EQ(callee->flags & kCallInProgress, kCallInProgress);
    DSHeader(main->mainDS)->callerDS = 0;
    DSHeader(mid->mainDS)->callerDS = 0;
}

INSTANTIATE_TEST_SUITE_P(Chains, Recursion,
                         ::testing::Values(RecursionCase{"direct", 0}, RecursionCase{"caller's caller", 1},
                                           RecursionCase{"through a middle VI", 2}));

TEST_F(CallByRefTest, AnotherCloneOfAReentrantCallerIsNoRecursion) {
    VIRec* adder = MakeAdder();
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 0, 0);
    // The adder's main data space calls its clone.
    EXPECT_EQ(prepare(r, clone, DSHeader(adder->mainDS), buf.get(), callee.get()), 0);
    finish(r);
}

TEST_F(CallByRefTest, ChainWithoutEndIsCutAtTheDepthBound) {
    MakeAdder();
    VIRec* a = MakeFixtureVI("a.vi");
    VIRec* b = MakeFixtureVI("b.vi");
    DSHeader(a->mainDS)->callerDS = uInt32(uintptr_t(b->mainDS));
    DSHeader(b->mainDS)->callerDS = uInt32(uintptr_t(a->mainDS));
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 0, 0);
    ReportCapture reports;
    EXPECT_EQ(prepare(r, clone, DSHeader(a->mainDS), buf.get(), callee.get()), 1042);
    EXPECT_EQ(NativeCalls(r), 0);
    EXPECT_EQ(reports.Count("CBRPrepareCall: caller chain deeper than 4096"), 1);
    DSHeader(a->mainDS)->callerDS = 0;
    DSHeader(b->mainDS)->callerDS = 0;
}

TEST_F(CallByRefTest, PartnerOutsideThePaneIsRefused) {
    MakeAdder(kConPaneInPlace | kConPaneLinkActive | 9, 0, 0);
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 0, 0);
    std::memset(buf.bytes, 0xEE, sizeof buf.bytes);
    EXPECT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), 1042);
    EXPECT_EQ(NativeCalls(r), 0);
    EXPECT_EQ(buf->entries[0].word, 0xEEEEEEEEu); // nothing copied
    EXPECT_EQ(callee->own.result, 1042);
}

TEST_F(CallByRefTest, CorruptTableIsReportedWithoutEndingTheProcess) {
    MakeAdder();
    VIRec* main = MakeFixtureVI("main.vi");
    const int32 r = OpenTyped("adder.vi");
    UHandle clone = nullptr;
    ASSERT_EQ(begin(r, &clone), 0);
    Table3 callee, buf;
    FillCalleeTable(clone, callee, 0, 0, 0);
    callee->sig = 0x12345678;
    ReportCapture reports;
    EXPECT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), kMgErrGeneric);
    EXPECT_EQ(reports.Count("CBRPrepareCall: unrecognizable VIParamTable"), 1);
    EXPECT_EQ(NativeCalls(r), 0);
    // A table shorter than the pane.
    callee->sig = kParamTableSig;
    callee->count = 2;
    ASSERT_EQ(begin(r, &clone), 0);
    EXPECT_EQ(prepare(r, clone, DSHeader(main->mainDS), buf.get(), callee.get()), kMgErrGeneric);
    EXPECT_EQ(NativeCalls(r), 0);
}

// ---- Posted requests ----

// A method or open request of the fake: its completion only records.
class FakeMethRef : public MethAsyncRef {
public:
    FakeMethRef(AppRefObj* owner, int32 classId, int32 id, int32 count, QXAttrEntry* vec)
        : MethAsyncRef(owner, classId, id, count, vec) {}
    void UserCancel() override { cbak = nullptr; }
    void Finish(MgErr code, ConstPStr, void*) override { err = code; }
    const char* ClassName() const override { return "FakeMethRef"; }
};

// A remote application whose properties, methods and opens answer later.
class FakeRemoteApp : public AppRefObj {
public:
    FakeRemoteApp() { ThMutexCreate(&mAsyncLock, "FakeRemoteApp"); }
    ~FakeRemoteApp() { ThMutexDestroy(mAsyncLock); }
    FakeRemoteApp(const FakeRemoteApp&) = delete;
    FakeRemoteApp& operator=(const FakeRemoteApp&) = delete;

    MgErr OpenVIRefByName(ConstPStr, const void*, uInt32, ConstPStr, VIRef** out, PStr, AsyncRef** pending) override {
        // The local counterpart, this application's, exists at once; the
        // answer comes later.
        if (NewVIRef(localVI, out) == 0) (*out)->app = this;
        return Pend(new FakeMethRef(this, 2, 0, 0, nullptr), pending);
    }
    MgErr OpenVIRefByPath(Path, const void*, uInt32, ConstPStr, VIRef**, PStr, AsyncRef**) override { return 53; }
    MgErr DestroyVIRef(VIRef* ref) override { return ThisApp_DestroyVIRef(ref); }
    void Nop(int32) override {}
    MgErr VIAttrVector(VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr*, int32*, PStr, int32,
                       AsyncRef** pending) override {
        if (viAnswer) return viAnswer;
        return Pend(new PropAsyncRef(this, 1, count, vec, nullptr), pending);
    }
    MgErr AppAttrVector(int32 count, QXAttrEntry* vec, uInt32, MgErr*, AsyncRef** pending, PStr, int32*) override {
        return Pend(new PropAsyncRef(this, 1, count, vec, nullptr), pending);
    }
    MgErr VIDoMethod(VIRef*, int32, int32, QXAttrEntry*, PStr, AsyncRef**) override { return 53; }
    MgErr ReleaseApp() override { return 0; }
    MgErr AppDoMethod(int32 id, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) override {
        return Pend(new FakeMethRef(this, 1, id, count, vec), pending);
    }
    MgErr OpenObjRef(void*) override { return 53; }
    MgErr ReleaseObjRefUnlessOwned(void*) override { return 53; }
    MgErr ReleaseObjRef(void*) override { return 53; }
    MgErr ObjAttrVector(void*, int32, QXAttrEntry*, uInt32, MgErr*, int32*, PStr, AsyncRef**) override { return 53; }
    MgErr ObjDoMethod(void*, int32, int32, QXAttrEntry*, PStr, AsyncRef**) override { return 53; }
    MgErr TypeCastObjRef(void*, const void*, const void*, uInt32, int32*, PStr, AsyncRef**) override { return 53; }
    MgErr NewVI(void*) override { return 53; }
    MgErr NewVIObject(void*) override { return 53; }
    void SetFlags(uInt32) override {}
    uInt32 GetFlags() override { return 0; }

    // Base classes whose Finish only records: the reply of the fake.
    template <typename R> MgErr Pend(R* ref, AsyncRef** pending) {
        LinkAsyncRef(this, ref);
        last = ref;
        *pending = ref;
        return 55;
    }
    AsyncRef* last = nullptr;
    VIRec* localVI = nullptr;
    MgErr viAnswer = 53; // what a VI's vector answers at once; 0: it answers later
};

// A completion as the connection would make it: unlinked, err set, then the
// callback (the fake's base classes keep their callback in cbak).
void Answer(AsyncRef* ref, MgErr err) {
    UnlinkAsyncRef(ref->apro, ref);
    ref->err = err;
    if (auto* m = dynamic_cast<MethAsyncRef*>(ref); m && m->cbak) m->cbak(ref, ref->uDat);
    if (auto* p = dynamic_cast<PropAsyncRef*>(ref); p && p->cbak) p->cbak(ref, ref->uDat);
}

// How often the occurrence has fired since it was made.
int32 TotalFirings(Occurrence occ) {
    OccurHdlr h = AllocCountingOccurHdlr(
        occ, [](void*) {}, nullptr, nullptr);
    int32 n = 0;
    for (int32 i = 0; i < 64; ++i) {
        OnOccurrence(h, 0);
        if (!HandlerFiredOnArm(h)) {
            CancelOnOccur(h);
            break;
        }
        ++n;
        OccurRunPendingHere();
    }
    DeallocOccurHdlr(h);
    return n;
}

class PostedTest : public CallByRefTest {
protected:
    void SetUp() override {
        CallByRefTest::SetUp();
        occ = AllocOccur();
        appRef = NewQXAppRef(&fake);
    }
    void TearDown() override {
        DisposeQXAppRef(appRef);
        if (fake.last && !fake.last->completed) delete fake.last;
        DeallocOccur(occ);
        CallByRefTest::TearDown();
    }
    // Firings since the last call.
    int32 Firings(Occurrence o) {
        const int32 total = TotalFirings(o);
        const int32 d = total - mSeen;
        mSeen = total;
        return d;
    }
    // Posts a property node whose remote answer comes later, then answers
    // it (entry 2 failed with 1029): the answer reaches the request through
    // its callback, which fires the occurrence once. Until then the
    // request's error is pendingErr.
    void ExpectAnsweredLater(AttrNodeRequest* req, VIRec* caller, MgErr pendingErr) {
        req->err = -1;
        req->failIndex = -1;
        ASSERT_EQ(VIServerNodeRequestPost(kNodeAttr, &req->hdr, occ, caller), 0);
        EXPECT_EQ(RunPosted(), 1);
        ASSERT_NE(req->hdr.pending, nullptr);
        EXPECT_EQ(req->hdr.pending, fake.last);
        EXPECT_EQ(req->err, pendingErr); // not answered yet
        EXPECT_EQ(Firings(occ), 0);
        auto* prop = static_cast<PropAsyncRef*>(fake.last);
        prop->erri = 2;
        prop->ierr = 1029;
        Answer(prop, 0);
        EXPECT_EQ(req->err, 1029);
        EXPECT_EQ(req->failIndex, 2);
        EXPECT_EQ(req->hdr.pending, nullptr);
        EXPECT_EQ(Firings(occ), 1);
        delete prop;
        fake.last = nullptr;
    }
    // An open node's request for a VI of the remote application (its name
    // freed by the caller).
    OpenVIRefRequest RemoteOpen(VIRec* caller) {
        fake.localVI = MakeFixtureVI("remote-proxy.vi");
        OpenVIRefRequest open{};
        open.byName = 1;
        open.name = LStrOf(std::string("far.vi"));
        open.appRefnum = appRef;
        open.callingVI = caller;
        return open;
    }
    int32 mSeen = 0;
    FakeRemoteApp fake;
    Occurrence occ = 0;
    int32 appRef = 0;
};

TEST_F(PostedTest, PropertyNodeOfARemoteAppCompletesThroughItsCallback) {
    VIRec* caller = MakeFixtureVI("caller.vi");
    int32 v = 0;
    QXAttrEntry vec[] = {{1, 2000, nullptr, 0, &v}, {1, 2001, nullptr, 0, &v}};
    AttrNodeRequest req{};
    req.classId = kNodeClassApp;
    req.refnum = appRef;
    req.callingVI = caller;
    req.count = 2;
    req.vec = vec;
    req.continueOnError = 1;
    ExpectAnsweredLater(&req, caller, -1);
}

// A property node on a remote VI's reference: the node's vector answers
// pending and the request takes the answer through its callback, or it
// answers the remote application's refusal at once.
TEST_F(PostedTest, PropertyNodeOfARemoteVIAnswersLaterOrAtOnce) {
    VIRec* caller = MakeFixtureVI("caller.vi");
    OpenVIRefRequest open = RemoteOpen(caller);
    ASSERT_EQ(VIServerNodeRequestPost(kNodeOpenVIRef, &open.hdr, occ, caller), 0);
    RunPosted();
    AsyncRef* openRef = fake.last;
    Answer(openRef, 0);
    ASSERT_EQ(open.err, 0);
    delete openRef;
    fake.last = nullptr;
    EXPECT_EQ(Firings(occ), 1);
    int32 v = 0;
    QXAttrEntry vec[] = {{1, 526, nullptr, 0, &v}, {1, 554, nullptr, 0, &v}};
    AttrNodeRequest req{};
    req.classId = kNodeClassVI;
    req.refnum = open.refnum;
    req.callingVI = caller;
    req.count = 2;
    req.vec = vec;
    fake.viAnswer = 0;
    ExpectAnsweredLater(&req, caller, 0); // a VI's vector starts with no error
    // Refused at once: the refusal is the node's error, with no index.
    fake.viAnswer = 53;
    req.err = -1;
    req.failIndex = -1;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeAttr, &req.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_EQ(fake.last, nullptr);
    EXPECT_EQ(req.err, 53);
    EXPECT_EQ(req.failIndex, 0);
    EXPECT_EQ(Firings(occ), 1);
    ReleaseVIRef(open.refnum);
    RunPosted();
    FreeLStr(open.name);
}

TEST_F(PostedTest, OpenOfARemoteVIAndInvokeAnswerLater) {
    VIRec* caller = MakeFixtureVI("caller.vi");
    OpenVIRefRequest open = RemoteOpen(caller);
    open.err = -1;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeOpenVIRef, &open.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_TRUE(IsAVIRef(open.refnum));
    AsyncRef* openRef = fake.last;
    Answer(openRef, 0);
    EXPECT_EQ(open.err, 0);
    EXPECT_TRUE(IsAVIRef(open.refnum));
    EXPECT_EQ(Firings(occ), 1);
    delete openRef;
    ReleaseVIRef(open.refnum);
    RunPosted();
    // An application method answered with an error.
    InvokeNodeRequest inv{};
    inv.classId = kNodeClassApp;
    inv.refnum = appRef;
    inv.callingVI = caller;
    inv.methodId = 2020;
    inv.err = -1;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeInvoke, &inv.hdr, occ, caller), 0);
    RunPosted();
    AsyncRef* meth = fake.last;
    Answer(meth, 1130);
    EXPECT_EQ(inv.err, 1130);
    EXPECT_EQ(Firings(occ), 1);
    delete meth;
    fake.last = nullptr;
    FreeLStr(open.name);
}

// A property node posted through the diagram's posted-procedure service
// (kind 4; the block is the common header, then the request) whose remote
// application answers later: the answer is written and the occurrence fired
// only while the posting clump still waits; the posting's record goes back
// to the cache either way, once.
TEST_F(PostedTest, APostedPropertyNodeEndsItsPostingWhenTheRemoteAnswerComes) {
    VIRec* caller = MakeFixtureVI("poster.vi");
    ASSERT_EQ(PostedProcCacheInit(), kMgErrNone);
    ASSERT_NE(PostedProcForKind(kNodeAttr), nullptr);
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "clump stopped waiting" : "clump waits");
        int32 v = 0;
        QXAttrEntry vec[] = {{1, 2000, nullptr, 0, &v}};
        struct Block {
            PostedProcBlockHeader h;
            AttrNodeRequest req;
        } blk{};
        blk.req.classId = kNodeClassApp;
        blk.req.refnum = appRef;
        blk.req.callingVI = caller;
        blk.req.count = 1;
        blk.req.vec = vec;
        blk.req.err = -1;
        blk.req.failIndex = -1;
        int32 generation = 1;
        const int32 spare = PostedProcCacheSpare();
        PostedProcRecHandle rec = PostedProcRecTake();
        ASSERT_NE(rec, nullptr);
        blk.h.occurrence = occ;
        blk.h.rec = rec;
        (**rec).proc = PostedProcForKind(kNodeAttr);
        (**rec).block = &blk;
        (**rec).occurrence = occ;
        (**rec).vi = caller;
        (**rec).dataSpace = caller->mainDS;
        (**rec).generation = generation;
        (**rec).generationAddr = &generation;

        RunPostedProc(rec); // the main thread's turn: the request goes pending
        ASSERT_NE(blk.req.hdr.pending, nullptr);
        EXPECT_EQ(blk.req.err, -1);
        EXPECT_EQ(Firings(occ), 0);
        EXPECT_EQ(PostedProcCacheSpare(), spare - 1);
        if (stale) ++generation; // the clump was reset meanwhile
        auto* prop = static_cast<PropAsyncRef*>(fake.last);
        prop->erri = 1;
        prop->ierr = 1029;
        Answer(prop, 0);
        EXPECT_EQ(PostedProcCacheSpare(), spare) << "the record went back";
        EXPECT_EQ(Firings(occ), stale ? 0 : 1);
        EXPECT_EQ(blk.req.err, stale ? MgErr(-1) : MgErr(1029));
        EXPECT_EQ(blk.req.failIndex, stale ? -1 : 1);
        delete prop;
        fake.last = nullptr;
    }
    PostedProcCacheUninit();
}

TEST_F(PostedTest, CallingVIGoneBeforeTheAnswerOnlyFreesTheHandle) {
    VIRec* caller = MakeFixtureVI("leaving.vi");
    int32 v = 0;
    QXAttrEntry vec[] = {{1, 2000, nullptr, 0, &v}};
    auto* req = new AttrNodeRequest{};
    req->classId = kNodeClassApp;
    req->refnum = appRef;
    req->callingVI = caller;
    req->count = 1;
    req->vec = vec;
    req->err = -1;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeAttr, &req->hdr, occ, caller), 0);
    RunPosted();
    AsyncRef* prop = fake.last;
    ASSERT_NE(prop, nullptr);
    // The VI leaves memory with its data space: the request's memory is gone.
    RemoveVIFromList(caller);
    std::memset(req, 0xDD, sizeof *req);
    delete req;
    Answer(prop, 0); // must not touch the request (ASan would see it)
    EXPECT_EQ(Firings(occ), 0);
    InsertVIInList(caller);
    delete prop;
    fake.last = nullptr;
}

TEST_F(PostedTest, LocalRequestsAnswerAtOnce) {
    VIRec* caller = MakeFixtureVI("local.vi");
    VIRec* target = MakeFixtureVI("target.vi");
    // Property node on the calling VI itself (refnum -1).
    int32 priority = 0;
    QXAttrEntry vec[] = {{1, 526, nullptr, 0, &priority}};
    AttrNodeRequest attr{};
    attr.classId = kNodeClassVI;
    attr.refnum = -1;
    attr.callingVI = caller;
    attr.count = 1;
    attr.vec = vec;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeAttr, &attr.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_EQ(attr.err, 0);
    EXPECT_EQ(priority, 2);
    EXPECT_TRUE(IsAVIRef(attr.refnum));
    EXPECT_EQ(Firings(occ), 1);
    // Type casts to the VI or application class are not done; others are not here.
    TypeCastRequest cast{};
    cast.targetClass = kNodeClassVI;
    ReportCapture reports;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeTypeCast, &cast.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_EQ(cast.err, 42);
    EXPECT_EQ(reports.Count("VI Ref & App Ref typecasting not done yet"), 1);
    cast.targetClass = 13;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeTypeCast, &cast.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_EQ(cast.err, 53);
    for (int32 kind : {kNodeOpenObjRef, kNodeNewVI, kNodeNewVIObject}) {
        UnavailableNodeRequest un{};
        ASSERT_EQ(VIServerNodeRequestPost(kind, &un.hdr, occ, caller), 0);
        RunPosted();
        EXPECT_EQ(un.err, 53) << kind;
    }
    OpenAppRefRequest app{};
    ASSERT_EQ(VIServerNodeRequestPost(kNodeOpenAppRef, &app.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_EQ(app.err, 53);
    EXPECT_EQ(Firings(occ), 6);
    // Open by name and close again.
    OpenVIRefRequest open{};
    open.byName = 1;
    open.name = LStrOf(std::string("target.vi"));
    open.appRefnum = kThisAppRefnum;
    open.callingVI = caller;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeOpenVIRef, &open.hdr, occ, caller), 0);
    RunPosted();
    ASSERT_EQ(open.err, 0);
    EXPECT_EQ(ResolveVIRef(open.refnum)->vi, target);
    CloseRefRequest close{};
    close.classId = kNodeClassVI;
    close.refnum = open.refnum;
    ASSERT_EQ(VIServerNodeRequestPost(kNodeCloseRef, &close.hdr, occ, caller), 0);
    RunPosted();
    EXPECT_EQ(close.err, 0);
    EXPECT_EQ(VIServerNodeRequestPost(99, &close.hdr, occ, caller), 1);
    FreeLStr(open.name);
}

TEST_F(PostedTest, RelativePathsResolveAgainstTheCallingVIsFolder) {
    // A file that is no VI sits where the relative path leads from the
    // calling VI's folder: the loader finds it there and refuses it.
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    qxtest::WriteFile(root.Host("C/apps/sub/x.vi"), "not a VI");
    VIRec* caller = MakeFixtureVI("rel.vi");
    const char* text = "C:\\apps\\rel.vi";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &caller->path), 0);
    struct Case {
        const char* rel;
        MgErr err;
    };
    const Case cases[] = {{"sub\\x.vi", kVIRefErrNotAVI}, {"sub\\none.vi", kMgErrNotFound}};
    for (const Case& c : cases) {
        OpenVIRefRequest open{};
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(c.rel), int32(std::strlen(c.rel)), &open.path), 0);
        int32 type = -1;
        ASSERT_EQ(FGetPathType(open.path, &type), 0);
        ASSERT_EQ(type, kPathRelative);
        open.appRefnum = kThisAppRefnum;
        open.callingVI = caller;
        ASSERT_EQ(VIServerNodeRequestPost(kNodeOpenVIRef, &open.hdr, occ, caller), 0);
        RunPosted();
        EXPECT_EQ(open.err, c.err) << c.rel;
        FDisposePath(open.path);
    }
    FDisposePath(caller->path);
    caller->path = nullptr;
    pl::ResetEnvironment();
    pl::SetTargetRoot(nullptr);
}

// The close node clears a reference's disposal with its owner in the round
// of its release: a reference kept with its VI stays, no longer marked, and
// a plain one goes.
TEST_F(VIMemberTest, TheCloseNodeClearsTheOwnersDisposalAndReleases) {
    VIRec* vi = MakeFixtureVI("closenode.vi");
    int32 kept = 0;
    ASSERT_EQ(OpenThisVIRef(vi, &kept), kMgErrNone);
    int32 plain = 0;
    OpenRef("closenode.vi", 0, &plain);
    for (int32 r : {kept, plain}) {
        ResolveVIRef(r)->flags |= kVIRefFlagAutoDispose;
        CloseRefRequest close{};
        close.classId = kNodeClassVI;
        close.refnum = r;
        EXPECT_EQ(CloseRefProc(&close.hdr), kMgErrNone);
        EXPECT_EQ(close.err, kMgErrNone);
    }
    ASSERT_TRUE(IsAVIRef(kept));
    EXPECT_EQ(ResolveVIRef(kept)->flags & kVIRefFlagAutoDispose, 0u);
    EXPECT_FALSE(IsAVIRef(plain));
    CloseRefRequest again{};
    again.classId = kNodeClassVI;
    again.refnum = plain;
    EXPECT_EQ(CloseRefProc(&again.hdr), kVIRefErrBadVIRef);
}

} // namespace
