// Proxy callees: made, typed and retyped, their data spaces and their checks;
// two callers of one callee clone served in turn, each call going to a remote
// side that the test answers.

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/exec/pxcallee.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// A function descriptor of n I32 terminals.
std::vector<uChar> FnTD(int32 n, uInt8 code = functionCode) {
    std::vector<uChar> b(size_t(8 + 6 * n), 0);
    TDPutU16(b.data(), uInt16(b.size()));
    b[2] = code;
    TDPutU16(b.data() + 4, uInt16(n));
    for (int32 i = 0; i < n; ++i) {
        uChar* td = b.data() + 8 + 2 * n + 4 * i;
        TDPutU16(td, 4);
        td[2] = kTDI32;
    }
    return b;
}

const TD* AsTD(const std::vector<uChar>& b) {
    return TDAt(b.data());
}

const uChar kName[] = "\x06remote";
constexpr MgErr kErrNetClosedForTest = 66; // the client's end fails pending calls with it

using CalleeTest = CallTest;

TEST_F(CalleeTest, MadeWithTheGivenTypeAndFoundAgain) {
    auto two = FnTD(2);
    VIRec* vi = nullptr;
    ASSERT_EQ(PxCalleeNew(kName, AsTD(two), &vi), kMgErrNone);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(vi->viType, kVITypeProxyCallee);
    ASSERT_NE(vi->connPane, nullptr);
    EXPECT_EQ(std::memcmp(*vi->connPane, two.data(), two.size()), 0);
    VIRec* again = nullptr;
    EXPECT_EQ(PxCalleeNew(kName, AsTD(two), &again), kMgErrNone);
    EXPECT_EQ(again, vi);
    EXPECT_EQ(PxCalleeNew(kName, nullptr, &again), kMgErrNone);
    EXPECT_EQ(again, vi);
    DisposePxCallee(vi);
}

// Threads opening one remote VI at once (each asks for its proxy callee)
// all get the one proxy callee of that name.
TEST_F(CalleeTest, ThreadsMakingTheCalleeOfOneNameAtOnceShareOne) {
    auto two = FnTD(2);
    constexpr int32 kThreads = 8;
    for (int32 round = 0; round < 20; ++round) {
        const std::string n = "remote" + std::to_string(round) + "@host:3363";
        std::vector<uChar> name(n.size() + 1);
        name[0] = uChar(n.size());
        std::memcpy(name.data() + 1, n.data(), n.size());
        std::atomic<int32> ready{0};
        std::atomic<bool> go{false};
        VIRec* got[kThreads] = {};
        MgErr err[kThreads] = {};
        std::vector<std::thread> threads;
        for (int32 i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                for (int32 spin = 0; !go.load() && spin < (1 << 26); ++spin)
                    std::this_thread::yield();
                err[i] = PxCalleeNew(name.data(), AsTD(two), &got[i]);
            });
        for (int32 spin = 0; ready.load() < kThreads && spin < (1 << 26); ++spin)
            std::this_thread::yield();
        go = true;
        for (auto& t : threads)
            t.join();
        int32 onList = 0;
        for (VIRec* v = VIListHead(); v && onList < 100; v = v->nextVI)
            if (v->viType == kVITypeProxyCallee && v->linkerName && v->linkerName->text[0] == name[0] &&
                std::memcmp(v->linkerName->text + 1, name.data() + 1, name[0]) == 0)
                ++onList;
        EXPECT_EQ(onList, 1) << round;
        for (int32 i = 0; i < kThreads; ++i) {
            EXPECT_EQ(err[i], kMgErrNone);
            EXPECT_EQ(got[i], got[0]);
        }
        for (VIRec* v = VIListHead(); v;) {
            VIRec* next = v->nextVI;
            if (v->viType == kVITypeProxyCallee) DisposePxCallee(v);
            v = next;
        }
    }
}

// A thread opens one remote VI again and again (it gets the proxy callee,
// looks at it, then gives up the hold it came with, as the VI Server does
// once its reference holds the callee) while the main thread disposes of the
// callee by reference count whenever it finds it: a callee being handed out
// is never disposed of under the opener (ASan), and the opener always gets a
// callee of the name.
TEST_F(CalleeTest, ACalleeBeingHandedOutIsNotDisposedByReferenceCount) {
    constexpr int32 kOpens = 3000;
    constexpr int32 kLooks = 1000000; // bound of the main thread's loop
    const uChar name[] = "\x10remote@host:3363";
    std::atomic<bool> done{false};
    std::atomic<int32> wrong{0};
    std::thread opener([&] {
        for (int32 i = 0; i < kOpens; ++i) {
            VIRec* vi = nullptr;
            if (PxCalleeNew(name, nullptr, &vi) != kMgErrNone || !vi) {
                wrong.fetch_add(1);
                continue;
            }
            if (vi->viType != kVITypeProxyCallee || !vi->linkerName || PStrCaseCmp(vi->linkerName->text, name) != 0)
                wrong.fetch_add(1);
            SetPurgeability(vi, true);
        }
        done.store(true);
    });
    for (int32 look = 0; look < kLooks && !done.load(); ++look)
        if (VIRec* vi = FindVIOnListOfType(name, kVITypeProxyCallee)) TryDisposeVI(vi, 0, false);
    opener.join();
    EXPECT_EQ(wrong.load(), 0);
    if (VIRec* vi = FindVIOnListOfType(name, kVITypeProxyCallee)) {
        TryDisposeVI(vi, 0, false);
        EXPECT_FALSE(IsVIInMemory(vi)); // nobody holds it any more
    }
}

TEST_F(CalleeTest, TypeThatIsNotAFunctionOrANameOfAnotherKindIsRefused) {
    auto notFn = FnTD(1, uInt8(kTDI32));
    VIRec* vi = reinterpret_cast<VIRec*>(1);
    EXPECT_EQ(PxCalleeNew(kName, AsTD(notFn), &vi), kMgErrArg);
    EXPECT_EQ(vi, nullptr);
    TestVI* plain = MakeAdder("plainvi");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(PxCalleeNew(reinterpret_cast<ConstPStr>("\x07plainvi"), nullptr, &vi), kMgErrArg);
}

TEST_F(CalleeTest, TypeChangesOnlyWhileIdle) {
    auto two = FnTD(2), three = FnTD(3);
    VIRec* vi = nullptr;
    ASSERT_EQ(PxCalleeNew(kName, AsTD(two), &vi), kMgErrNone);
    SetVIEState(vi, kVIStateRunning);
    VIRec* again = nullptr;
    EXPECT_EQ(PxCalleeNew(kName, AsTD(three), &again), 1031);
    EXPECT_EQ(std::memcmp(*vi->connPane, two.data(), two.size()), 0);
    SetVIEState(vi, kVIStateIdle);
    EXPECT_EQ(PxCalleeNew(kName, AsTD(three), &again), kMgErrNone);
    EXPECT_EQ(again, vi);
    EXPECT_EQ(std::memcmp(*vi->connPane, three.data(), three.size()), 0);
    DisposePxCallee(vi);
}

TEST_F(CalleeTest, ClonesOfAReentrantCalleeAndTheChecksOfTheirDisposal) {
    auto two = FnTD(2);
    VIRec* vi = nullptr;
    ASSERT_EQ(PxCalleeNew(kName, AsTD(two), &vi), kMgErrNone);
    ASSERT_EQ(SetupPxCalleeVI(vi), kMgErrNone);
    QXDataSpaceHeader* main = DSHeader(vi->mainDS);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(DSProcs(main), PxCalleeCodeProcs());
    EXPECT_EQ(DSProcs(main)->slot[kCPRun], uInt32(uintptr_t(&PxCalleeRunProc)));
    EXPECT_EQ(DSProcs(main)->slot[kCPReset], uInt32(uintptr_t(&PxCalleeResetProc)));
    EXPECT_EQ(DSEntryQE(main)->stage, kPxCalleeStageStart);
    EXPECT_EQ(DSC(main)->fpCount, 0);
    UHandle clone = nullptr;
    EXPECT_EQ(NewPxCalleeDS(vi, &clone), kMgErrArg); // not reentrant yet
    MakePxCalleeReentrant(vi);
    ASSERT_EQ(NewPxCalleeDS(vi, &clone), kMgErrNone);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(VIParallelDataSpaceCount(vi), 1);
    ReportCapture reports;
    EXPECT_EQ(DisposePxCalleeDS(vi, vi->mainDS), kMgErrArg);
    EXPECT_EQ(reports.Count("DisposePxCalleeDS: disposing top level ds"), 1);
    TestVI* plain = MakeAdder("other");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(DisposePxCalleeDS(plain->vi, clone), kMgErrArg);
    EXPECT_EQ(reports.Count("DisposePxCalleeDS: not PxCallee!"), 1);
    EXPECT_EQ(DisposePxCalleeDS(vi, plain->dsh), kMgErrArg);
    EXPECT_EQ(reports.Count("DisposePxCalleeDS:Could not find dsTarget in VI data spaces"), 1);
    EXPECT_EQ(DisposePxCalleeDS(vi, clone), kMgErrNone);
    EXPECT_EQ(VIParallelDataSpaceCount(vi), 0);
    DisposePxCallee(vi);
}

// The remote side of the callee calls: each start is counted and left
// pending; the test answers it with PxCalleeCallFinished.
std::atomic<int32> gRemoteStarts{0};
MgErr CountedStart(QXDataSpaceHeader*, void** pending) {
    gRemoteStarts.fetch_add(1);
    *pending = nullptr; // the reply reschedules the element
    return kMgErrNone;
}
void NoResetDown(QXDataSpaceHeader*, void*) {}

// The counted remote side installed for a test's length, its count from 0.
struct CountedRemoteScope {
    static constexpr PxCalleeSeams kRemote{&CountedStart, &NoResetDown};
    const PxCalleeSeams* saved = gPxCalleeSeams.Current();
    CountedRemoteScope() {
        gRemoteStarts = 0;
        gPxCalleeSeams.Install(&kRemote);
    }
    ~CountedRemoteScope() { gPxCalleeSeams.Restore(saved); }
};

// Two callers on the user-interface system: the first (priority 1) is inside
// the callee's clone, the second (priority 3) waits in its entry. When the
// first call's reply comes, the waiting caller's call starts at once on this
// thread, the first caller goes back to its own queue, and the entry element
// runs that second call exactly once: the second caller is released only by
// its own reply.
TEST_F(CalleeTest, AHigherCallerWaitingInTheEntryIsServedOnceByTheEntryElement) {
    VIRec* vi = nullptr;
    ASSERT_EQ(PxCalleeNew(kName, nullptr, &vi), kMgErrNone);
    ASSERT_EQ(SetupPxCalleeVI(vi), kMgErrNone);
    MakePxCalleeReentrant(vi);
    UHandle clone = nullptr;
    ASSERT_EQ(NewPxCalleeDS(vi, &clone), kMgErrNone);
    QXDataSpaceHeader* cds = DSHeader(clone);
    const CountedRemoteScope remote;
    TestVI* a = MakeVI("pxUserA", {.priority = 1, .execSystem = 0, .entry = Code(QXT_CallerEntry)});
    TestVI* b = MakeVI("pxUserB", {.priority = 3, .execSystem = 0, .entry = Code(QXT_CallerEntry)});
    ASSERT_TRUE(a && b);
    a->data()->subEntry = DSEntry(cds);
    b->data()->subEntry = DSEntry(cds);
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return gRemoteStarts.load() == 1; }, 10000));
    EXPECT_EQ(DSEntry(cds)->owner, a->e1());
    ASSERT_EQ(GoVI(b->ds), kMgErrNone);
    auto* waiting = static_cast<ExecQ*>(DSEntry(cds)->waiting);
    ASSERT_TRUE(Pump([&] { return ExecQCount(waiting) == 1; }, 10000));
    PxCalleeCallFinished(cds, kMgErrNone);
    // The second call starts; once the user-interface system has nothing
    // left to run and the first caller has ended, the second still waits.
    ExecContext* ui = MainExecContext();
    ASSERT_TRUE(Pump(
        [&] {
            return gRemoteStarts.load() == 2 && a->state() == kVIStateIdle && ExecQCount(ui->prEQ->runQ) == 0 &&
                   ui->current == nullptr;
        },
        10000));
    EXPECT_EQ(a->data()->done, 1);
    EXPECT_EQ(b->data()->done, 0);
    EXPECT_EQ(DSEntry(cds)->owner, b->e1());
    EXPECT_EQ(DSEntryQE(cds)->stage, kPxCalleeStageDone);
    PxCalleeCallFinished(cds, kMgErrNone);
    ASSERT_TRUE(Pump([&] { return b->state() == kVIStateIdle; }, 10000));
    EXPECT_EQ(b->data()->done, 1);
    EXPECT_EQ(gRemoteStarts.load(), 2);
    EXPECT_EQ(DSEntry(cds)->owner, nullptr);
    EXPECT_EQ(ExecQCount(waiting), 0);
    EXPECT_EQ(DisposePxCalleeDS(vi, clone), kMgErrNone);
    DisposePxCallee(vi);
}

// The clean-up comes while a caller's call of a remote VI is under way (its
// reply still to come): neither the proxy callee with its clone nor the
// caller goes; the reply, which comes later (here as the client's end gives
// it, with an error), finishes the call and hands the caller back, and a
// later clean-up then disposes of both (ASan: no freed clone or caller).
TEST_F(CalleeTest, TheCleanUpLeavesACalleeAndItsCallerWhileARemoteCallIsUnderWay) {
    VIRec* vi = nullptr;
    ASSERT_EQ(PxCalleeNew(kName, nullptr, &vi), kMgErrNone);
    ASSERT_EQ(SetupPxCalleeVI(vi), kMgErrNone);
    MakePxCalleeReentrant(vi);
    UHandle clone = nullptr;
    ASSERT_EQ(NewPxCalleeDS(vi, &clone), kMgErrNone);
    QXDataSpaceHeader* cds = DSHeader(clone);
    const CountedRemoteScope remote;
    TestVI* a = MakeVI("pxUserA", {.priority = 1, .execSystem = 0, .entry = Code(QXT_CallerEntry)});
    ASSERT_NE(a, nullptr);
    const std::unique_ptr<TestVI> owned = TakeFromFixture(a);
    a->data()->subEntry = DSEntry(cds);
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return gRemoteStarts.load() == 1; }, 10000));
    EXPECT_EQ(a->data()->done, 0);
    ReportCapture reports;
    CleanUpTestSet(0);
    EXPECT_TRUE(IsVIInMemory(vi));
    EXPECT_TRUE(IsVIInMemory(a->vi));
    EXPECT_EQ(reports.Count("CleanUpTestSet: a proxy VI is still in use; it is left to its thread"), 1);
    EXPECT_EQ(reports.Count("CleanUpTestSet: a VI is still in use through a proxy VI; it is left to its thread"), 1);
    PxCalleeCallFinished(cds, kErrNetClosedForTest);
    ASSERT_TRUE(Pump([&] { return a->data()->done == 1 && a->state() == kVIStateIdle; }, 10000));
    EXPECT_EQ(DSEntry(cds)->owner, nullptr);
    CleanUpTestSet(0);
    EXPECT_EQ(VIListHead(), nullptr);
}

} // namespace
} // namespace qxtest
