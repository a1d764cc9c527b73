// Tests of VI references: the error table of opening, closing, reservations
// and native calls; reservation transitions; allocation failures at each
// step of opening; close during a native call on another thread; the
// admission of remote callers; the per-VI lists under concurrent opens and
// closes from execution threads.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/vi/linker.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::CountProxyCallers;
using qxtest::HoldFixtureVI;
using qxtest::MakeFixtureVI;
using qxtest::PStrOf;
using qxtest::RaceFailures;
using qxtest::ReportCapture;
using qxtest::TestVI;
using qxtest::VIServerTest;

// ---- The error table, one row per cause ----

struct OpenCase {
    const char* what;
    int16 type;
    uInt32 viFlags; // flag word A (0x20 reentrant)
    uInt32 flagsB;  // flag word B (0x20 template)
    uInt32 eState;  // execution state
    uInt32 execFlags;
    uInt32 options;
    int td; // the type specifier: one of the kinds below
    MgErr expected;
};

// Type specifiers of typed opens. The VI's connector pane is three I32
// terminals, the last an indicator (no pane at all for kTypedNoPane).
enum : int { kUntyped, kTypeFits, kTypeFewerTerminals, kTypeNotAFunction, kTypedNoPane };

class OpenErrorTable : public VIServerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenErrorTable, OpenByName) {
    const OpenCase& c = GetParam();
    VIRec* vi = MakeFixtureVI("fixture.vi", c.type, c.viFlags, c.flagsB, c.eState);
    vi->execFlags = c.execFlags;
    const std::vector<uChar> pane = qxtest::FnPane(3, 0x4);
    if (c.td != kTypedNoPane) {
        ASSERT_TRUE(qxtest::GivePane(vi, pane));
    }
    const std::vector<uChar> fewer = qxtest::FnPane(2, 0x2);
    std::vector<uChar> i32(4);
    TDPutU16(i32.data(), 4);
    i32[2] = kTDI32;
    const void* td = nullptr;
    if (c.td == kTypeFits || c.td == kTypedNoPane) td = pane.data();
    if (c.td == kTypeFewerTerminals) td = fewer.data();
    if (c.td == kTypeNotAFunction) td = i32.data();
    int32 refnum = -7;
    EXPECT_EQ(Open("fixture.vi", c.options | kVIRefOptLocal, &refnum, td), c.expected);
    if (c.expected) {
        EXPECT_EQ(refnum, 0);
        EXPECT_FALSE(VIServerBusy()); // nothing left behind
        int32 n = -1;
        EXPECT_FALSE(VIRefListCount(vi, &n));
        EXPECT_EQ(n, 0);
    } else {
        EXPECT_TRUE(IsAVIRef(refnum));
        EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OpenErrorTable,
    ::testing::Values(
        OpenCase{"plain", kVITypeVI, 0, 0, kVIStateIdle, 0, 0, kUntyped, 0},
        OpenCase{"type 4", kVITypeLinked4, 0, 0, kVIStateIdle, 0, 0, kUntyped, 0},
        OpenCase{"type 6", kVITypeCustomControl, 0, 0, kVIStateIdle, 0, 0, kUntyped, 0},
        OpenCase{"proxy callee type", kVITypeProxyCallee, 0, 0, kVIStateIdle, 0, 0, kUntyped, 1035},
        OpenCase{"proxy caller type", kVITypeProxyCaller, 0, 0, kVIStateIdle, 0, 0, kUntyped, 1035},
        OpenCase{"0x8 not reentrant", kVITypeVI, 0, 0, kVIStateIdle, 0, 0x8, kUntyped, 1096},
        OpenCase{"0x8 reentrant", kVITypeVI, 0x20, 0, kVIStateIdle, 0, 0x8, kUntyped, 0},
        OpenCase{"template", kVITypeVI, 0, 0x20, kVIStateIdle, 0, 0, kUntyped, 1127},
        OpenCase{"template with 0x2", kVITypeVI, 0, 0x20, kVIStateIdle, 0, 0x2, kUntyped, 0},
        OpenCase{"reserve, not runnable", kVITypeVI, 0, 0, kVIStateBad, 0, 0x800, kUntyped, 1003},
        OpenCase{"reserve, running", kVITypeVI, 0, 0, kVIStateRunning, 0, 0x800, kUntyped, 1000},
        OpenCase{"reserve, running reentrant", kVITypeVI, 0x20, 0, kVIStateRunning, 0, 0x800, kUntyped, 0},
        OpenCase{"reserve, exec flags 0x800", kVITypeVI, 0, 0, kVIStateIdle, 0x800, 0x800, kUntyped, 1000},
        OpenCase{"reserve, exec flags 0x400000", kVITypeVI, 0, 0, kVIStateIdle, 0x400000, 0x800, kUntyped, 1000},
        OpenCase{"reserve, type 4", kVITypeLinked4, 0, 0, kVIStateIdle, 0, 0x800, kUntyped, 1035},
        OpenCase{"type fits", kVITypeVI, 0, 0, kVIStateIdle, 0, 0, kTypeFits, 0},
        OpenCase{"type has fewer terminals", kVITypeVI, 0, 0, kVIStateIdle, 0, 0, kTypeFewerTerminals, 1031},
        OpenCase{"type not a function", kVITypeVI, 0, 0, kVIStateIdle, 0, 0, kTypeNotAFunction, 1031},
        OpenCase{"typed, VI without a pane", kVITypeVI, 0, 0, kVIStateIdle, 0, 0, kTypedNoPane, 1031}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Errors of the other entry points, one row each.
TEST_F(VIServerTest, ErrorTableOfOtherEntryPoints) {
    VIRec* vi = MakeFixtureVI("a.vi");
    (void)vi;
    int32 r1 = 0;
    ASSERT_EQ(Open("a.vi", kVIRefOptLocal, &r1), kMgErrNone);
    VIRef* ref = ResolveVIRef(r1);
    auto empty = PStrOf("");
    auto missing = PStrOf("missing.vi");
    int32 out = 0;
    UHandle ds = nullptr;
    struct Row {
        const char* what;
        MgErr got;
        MgErr want;
    };
    const Row rows[] = {
        {"empty name", OpenVIRefByName(kThisAppRefnum, empty.data(), nullptr, 0x200, nullptr, &out, nullptr, nullptr),
         1},
        {"not in memory",
         OpenVIRefByName(kThisAppRefnum, missing.data(), nullptr, 0x200, nullptr, &out, nullptr, nullptr), 1004},
        {"app refnum 0", OpenVIRefByName(0, missing.data(), nullptr, 0x200, nullptr, &out, nullptr, nullptr), 1025},
        {"app refnum unknown",
         OpenVIRefByName(0x12345678, missing.data(), nullptr, 0x200, nullptr, &out, nullptr, nullptr), 1025},
        {"editing reservation", SetVIRefReservation(ref, kVIRefResEdit), 1027},
        {"bogus reservation", SetVIRefReservation(ref, 7), 1},
        {"native call unreserved", VIRefBeginNativeCall(r1, &ds), 1027},
        {"native call bad refnum", VIRefBeginNativeCall(0x777, &ds), 1026},
        {"finish bad refnum", VIRefFinishNativeCall(0x777), 42},
        {"param table unreserved", VIRefGetVIParamTable(r1, nullptr, nullptr, true), 1027},
        {"proxy start bad refnum", VIRefStartProxyCall(0x777, nullptr), 1026},
        {"release app 0", ReleaseAppRef(0), 1},
        {"release app -1", ReleaseAppRef(-1), 0},
        {"property bad refnum", VIRefGetProperty(0x777, 500, nullptr, 0x200, nullptr), 1026},
        {"method bad refnum", VIRefDoMethod(0x777, 1003, 0, nullptr, 0x200, nullptr, nullptr), 1026},
        {"app method refnum 0", AppRefDoMethod(0, 2014, 0, nullptr, 0x200, nullptr, nullptr), 1025},
        {"app method bad selector", AppRefDoMethod(-1, 1999, 0, nullptr, 0x200, nullptr, nullptr), 1036},
        {"VI method bad selector", VIRefDoMethod(r1, 999, 0, nullptr, 0x200, nullptr, nullptr), 1036},
        {"release never issued", ReleaseVIRef(0x777), 1026},
        {"release", ReleaseVIRef(r1), 0},
        {"release closed", ReleaseVIRef(r1), 1026},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

Path PathOf(const char* text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), 0);
    return p;
}

TEST_F(VIServerTest, OpenByPath) {
    MakeFixtureVI("inmem.vi");
    int32 out = 0;
    // In memory: found by the path's last component.
    Path p = PathOf("C:\\dir\\inmem.vi");
    EXPECT_EQ(OpenVIRefByPath(kThisAppRefnum, p, nullptr, 0x200, nullptr, &out, nullptr, nullptr), 0);
    EXPECT_EQ(ReleaseVIRef(out), 0);
    FDisposePath(p);
    // Nothing by that name, no loader, no file: 7.
    p = PathOf("C:\\dir\\none.vi");
    EXPECT_EQ(OpenVIRefByPath(kThisAppRefnum, p, nullptr, 0x200, nullptr, &out, nullptr, nullptr), 7);
    FDisposePath(p);
}

// ---- Reservations ----

TEST_F(VIServerTest, ReservationTransitions) {
    TestVI* t = MakeAdder("res.vi");
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    // The proxy caller's reservation count: reserved for calls while held.
    auto reservation = [](UHandle ds) { return DSB(DSHeader(ds))->reservation; };
    int32 a = 0, b = 0;
    ASSERT_EQ(Open("res.vi", 0x200 | kVIRefOptReserve, &a), 0);
    VIRef* ra = ResolveVIRef(a);
    EXPECT_EQ(ra->reservation, kVIRefResCall);
    EXPECT_NE(ra->pxDS, nullptr);
    ASSERT_EQ(DSVI(DSHeader(ra->pxDS))->viType, kVITypeProxyCaller);
    EXPECT_EQ(reservation(ra->pxDS), 1);
    EXPECT_EQ(CountProxyCallers(), 1);
    // A second reference of the VI may not reserve while the first holds it.
    ASSERT_EQ(Open("res.vi", 0x200, &b), 0);
    VIRef* rb = ResolveVIRef(b);
    EXPECT_EQ(SetVIRefReservation(rb, kVIRefResCall), 1030);
    EXPECT_EQ(rb->reservation, kVIRefResNone);
    // The VI's current reference does not count against another.
    VISetCurrentRef(vi, a);
    EXPECT_EQ(SetVIRefReservation(rb, kVIRefResCall), 0);
    EXPECT_EQ(SetVIRefReservation(rb, kVIRefResNone), 0);
    VISetCurrentRef(vi, 0);
    // Release: unreserved, proxy caller gone.
    EXPECT_EQ(SetVIRefReservation(ra, kVIRefResNone), 0);
    EXPECT_EQ(ra->pxDS, nullptr);
    EXPECT_EQ(CountProxyCallers(), 0);
    // Same state again: nothing to do.
    EXPECT_EQ(SetVIRefReservation(ra, kVIRefResNone), 0);
    EXPECT_EQ(SetVIRefReservation(rb, kVIRefResCall), 0);
    // A failing reserve (the VI cannot run) leaves the reference unreserved.
    EXPECT_EQ(reservation(rb->pxDS), 1);
    EXPECT_EQ(SetVIRefReservation(rb, kVIRefResNone), 0);
    vi->eState = kVIStateBad;
    EXPECT_EQ(SetVIRefReservation(rb, kVIRefResCall), 1003);
    EXPECT_EQ(rb->reservation, kVIRefResNone);
    EXPECT_EQ(rb->pxAsync, nullptr);
    EXPECT_EQ(rb->pxDS, nullptr);
    EXPECT_EQ(CountProxyCallers(), 0);
    vi->eState = kVIStateIdle;
    EXPECT_EQ(ReleaseVIRef(a), 0);
    EXPECT_EQ(ReleaseVIRef(b), 0);
}

TEST_F(VIServerTest, CloneReservationAndNativeCalls) {
    VIRec* vi = MakeFixtureVI("clone.vi", kVITypeVI, 0x20);
    int32 r = 0;
    ASSERT_EQ(Open("clone.vi", 0x200 | kVIRefOptReentrant | kVIRefFlagClone, &r), 0);
    VIRef* ref = ResolveVIRef(r);
    ASSERT_NE(ref->cloneDS, nullptr);
    EXPECT_NE(ref->cloneDS, vi->mainDS);
    EXPECT_EQ(VIRefDataSpace(ref), ref->cloneDS);
    EXPECT_EQ(FindVIRefForDS(ref->cloneDS), ref);
    EXPECT_EQ(FindVIRefForDS(vi->mainDS), nullptr);
    // The run mark of the clone's reference: a run command claims it once.
    EXPECT_EQ(VIRefRunOfDS(vi->mainDS, true), -1);
    EXPECT_EQ(VIRefRunOfDS(ref->cloneDS, false), 0);
    EXPECT_EQ(VIRefRunOfDS(ref->cloneDS, true), 0);
    EXPECT_EQ(VIRefRunOfDS(ref->cloneDS, true), 1);
    VIRefClearRunActiveOf(r, gVIRefJarSerial);
    EXPECT_EQ(VIRefRunOfDS(ref->cloneDS, false), 0);
    // The execution system's clone: listed with the VI's public data space
    // and made ready to run.
    const LinkInfo* pub = DataSpacePublicOf(vi->mainDS);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(LinkCloneCount(pub), 1);
    EXPECT_EQ(DSEntry(DSHeader(ref->cloneDS))->sig, kVIEntrySig);
    UHandle ds = nullptr;
    ASSERT_EQ(VIRefBeginNativeCall(r, &ds), 0);
    EXPECT_EQ(ds, ref->cloneDS);
    // A call in progress holds the reservation.
    EXPECT_EQ(SetVIRefReservation(ref, kVIRefResNone), 1027);
    EXPECT_EQ(VIRefFinishNativeCall(r), 0);
    EXPECT_EQ(SetVIRefReservation(ref, kVIRefResNone), 0);
    EXPECT_EQ(ref->cloneDS, nullptr);
    EXPECT_EQ(LinkCloneCount(pub), 0);
    EXPECT_EQ(VIRefBeginNativeCall(r, &ds), 1027);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

// ---- Allocation failures ----

class OpenAllocFailure : public VIServerTest, public ::testing::WithParamInterface<int32> {};

TEST_P(OpenAllocFailure, LeavesNothingBehind) {
    VIRec* vi = MakeFixtureVI("alloc.vi");
    VIRefFailNextOpenStep(GetParam());
    int32 r = -1;
    EXPECT_EQ(Open("alloc.vi", 0x200 | kVIRefOptThisVI, &r), 2);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(VIServerBusy());
    EXPECT_FALSE(VIRefListCount(vi, nullptr));
    EXPECT_EQ(VIThisVIRef(vi), 0);
    // The next open works.
    EXPECT_EQ(Open("alloc.vi", 0x200, &r), 0);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, OpenAllocFailure, ::testing::Values(1, 2, 3));

// ---- Two-phase close ----

TEST_F(VIServerTest, CloseDuringNativeCallOnAnotherThread) {
    // Held: the loader's close of the VI is not among the posted work counted.
    HoldFixtureVI(MakeFixtureVI("nc.vi", kVITypeVI, 0x20));
    int32 r = 0;
    ASSERT_EQ(Open("nc.vi", 0x200 | kVIRefOptReentrant | kVIRefFlagClone, &r), 0);
    std::promise<void> inCall, closed;
    std::future<void> closedF = closed.get_future();
    std::thread caller([&] {
        UHandle ds = nullptr;
        EXPECT_EQ(VIRefBeginNativeCall(r, &ds), 0);
        inCall.set_value();
        closedF.wait();
        EXPECT_EQ(VIRefFinishNativeCall(r), 0);
    });
    inCall.get_future().wait();
    EXPECT_EQ(ReleaseVIRef(r), 0); // at once
    EXPECT_TRUE(IsAVIRef(r));      // the record stays while the call runs
    EXPECT_EQ(ReleaseVIRef(r), 1026);
    UHandle ds = nullptr;
    EXPECT_EQ(VIRefBeginNativeCall(r, &ds), 1026); // closing: no new calls
    closed.set_value();
    caller.join();
    EXPECT_EQ(RunPosted(), 1); // the destroy, on the main thread
    EXPECT_FALSE(IsAVIRef(r));
}

TEST_F(VIServerTest, ThisVIAndOwnedReferencesStayUntilTheVIGoes) {
    VIRec* vi = MakeFixtureVI("own.vi");
    int32 owned = 0, self = 0, plain = 0;
    ASSERT_EQ(OpenThisVIRef(vi, &owned), 0);
    ASSERT_EQ(Open("own.vi", 0x200 | kVIRefOptThisVI, &self), 0);
    ASSERT_EQ(Open("own.vi", 0x200, &plain), 0);
    EXPECT_EQ(VIThisVIRef(vi), self);
    int32 again = 0;
    ReportCapture reports;
    EXPECT_EQ(Open("own.vi", 0x200 | kVIRefOptThisVI, &again), 0);
    EXPECT_EQ(again, self);
    EXPECT_EQ(reports.Count("GetVIRefCommon: request for vi->thisVIRef??"), 1);
    EXPECT_EQ(ReleaseVIRef(owned), 0);
    EXPECT_EQ(ReleaseVIRef(self), 0);
    EXPECT_TRUE(IsAVIRef(owned));
    EXPECT_TRUE(IsAVIRef(self));
    int32 n = 0;
    EXPECT_TRUE(VIRefListCount(vi, &n));
    EXPECT_EQ(n, 2); // the this-VI reference is not counted
    // A destroy message for a plain reference that is not closing only reports.
    EXPECT_EQ(VIRefDestroyMessage(plain), 0);
    EXPECT_TRUE(IsAVIRef(plain));
    EXPECT_EQ(reports.Count("VIRefDestroyMessage: isThis=false; marked=false; callCount=0"), 1);
    DisposeVIRefList(vi);
    EXPECT_FALSE(IsAVIRef(owned) || IsAVIRef(self) || IsAVIRef(plain));
    EXPECT_EQ(reports.Count("DisposeVIRefList: \"own.vi\" non-empty viRefList??"), 1);
}

// ---- Admission of remote callers ----

struct AdmissionCase {
    bool viCalls, viProps;
    bool listed; // the exported-VI list allows the VI
    bool local;  // option 0x200
};

class AdmissionMatrix : public VIServerTest, public ::testing::WithParamInterface<AdmissionCase> {};

MgErr OkMethod(VIRef*, int32, int32, QXAttrEntry*, PStr, AsyncRef**) {
    return 0;
}

TEST_P(AdmissionMatrix, OpenAndMethods) {
    const AdmissionCase& c = GetParam();
    MakeFixtureVI("adm.vi");
    VIServerSetSettings({c.viCalls, c.viProps, false, false});
    if (c.listed) {
        CPStrHandle list = QxNewAccessList({"+adm.vi"});
        ASSERT_EQ(VIServerSpecifyViAccess(list), 0);
        AZDisposeHandle(reinterpret_cast<UHandle>(list));
    }
    const uInt32 opts = c.local ? 0x200 : 0;
    int32 r = 0;
    const bool openOK = c.local || ((c.viCalls || c.viProps) && c.listed);
    ASSERT_EQ(Open("adm.vi", opts, &r), openOK ? 0 : 1032);
    if (!openOK) {
        // Opened locally to try the methods from a remote caller.
        ASSERT_EQ(Open("adm.vi", 0x200, &r), 0);
    }
    struct MethodRow {
        int32 id;
        bool allowed;
    };
    const MethodRow methods[] = {
        {1003, c.local || c.viCalls}, // run: VI calls allowed
        {1021, c.local || c.viProps}, // other methods: VI properties and methods allowed
        {1049, c.local},              // remote-forbidden member
    };
    // The VI method itself accepts; the default vectors stay.
    VIServerMemberSeams accept = kVIServerMemberSeamsLeast;
    accept.viDoMethod = &OkMethod;
    qxtest::UseTestMembers(accept);
    for (const MethodRow& m : methods)
        EXPECT_EQ(VIRefDoMethod(r, m.id, 0, nullptr, opts, nullptr, nullptr), m.allowed ? 0 : 1032) << m.id;
    qxtest::RestoreMembers();
    // Property vectors: VI properties and methods allowed; the forbidden member 563 always refused remotely.
    MgErr entryErr = 0;
    int32 fail = 0;
    EXPECT_EQ(VIRefAttrVector(r, 0, nullptr, opts, &entryErr, nullptr, nullptr, &fail, kQXClassVI) == 1032,
              !(c.local || c.viProps));
    EXPECT_EQ(VIRefGetProperty(r, 563, nullptr, opts, nullptr) == 1032, !c.local);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

INSTANTIATE_TEST_SUITE_P(Matrix, AdmissionMatrix, ::testing::ValuesIn([] {
                             std::vector<AdmissionCase> v;
                             for (int i = 0; i < 16; ++i)
                                 v.push_back({bool(i & 1), bool(i & 2), bool(i & 4), bool(i & 8)});
                             return v;
                         }()));

TEST_F(VIServerTest, ApplicationAdmission) {
    EXPECT_EQ(AppRefAttrVector(-1, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 1032);
    EXPECT_EQ(AppRefDoMethod(-1, 2014, 0, nullptr, 0, nullptr, nullptr), 1032);
    VIServerSetSettings({false, false, true, false});
    MgErr e = 0;
    int32 f = 0;
    EXPECT_EQ(AppRefAttrVector(-1, 0, nullptr, 0, &e, nullptr, nullptr, &f), 0);
    EXPECT_EQ(AppRefDoMethod(-1, 2043, 0, nullptr, 0, nullptr, nullptr), 1032); // remote-forbidden member
    EXPECT_EQ(AppRefDoMethod(-1, 2043, 0, nullptr, 0x200, nullptr, nullptr), 1043);
}

// ---- Releases while the reference is in use ----

// A VI method that keeps its front-door call open until the test lets it
// end, then reads the record it was given.
struct HeldMethod {
    static inline std::promise<void>* entered = nullptr;
    static inline std::shared_future<void> leave;
    static inline int32 seenCookie = 0;
    static inline VIRec* seenVI = nullptr;
    static inline int16 seenType = 0;
    static MgErr Method(VIRef* ref, int32, int32, QXAttrEntry*, PStr, AsyncRef**) {
        entered->set_value();
        leave.wait();
        seenCookie = ref->cookie;
        seenVI = ref->vi;
        seenType = ref->vi->viType; // the VI is still there
        return kMgErrNone;
    }
};

TEST_F(VIServerTest, ReleaseDuringAFrontDoorCallCompletesWhenTheCallEnds) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("door.vi"));
    int32 r = 0;
    ASSERT_EQ(Open("door.vi", kVIRefOptLocal, &r), 0);
    std::promise<void> entered, leave;
    HeldMethod::entered = &entered;
    HeldMethod::leave = leave.get_future().share();
    VIServerMemberSeams ops = kVIServerMemberSeamsLeast;
    ops.viDoMethod = &HeldMethod::Method;
    qxtest::UseTestMembers(ops);
    std::future<MgErr> call = std::async(
        std::launch::async, [r] { return VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr); });
    entered.get_future().wait();
    EXPECT_EQ(ReleaseVIRef(r), kMgErrNone); // answered at once
    EXPECT_TRUE(IsAVIRef(r));               // the record stays for the call
    EXPECT_EQ(ReleaseVIRef(r), kVIRefErrBadVIRef);
    EXPECT_EQ(VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr), kVIRefErrBadVIRef);
    leave.set_value();
    EXPECT_EQ(call.get(), kMgErrNone);
    EXPECT_EQ(HeldMethod::seenCookie, r);
    EXPECT_EQ(HeldMethod::seenVI, vi);
    // The release completed as the call ended, on the call's thread.
    EXPECT_FALSE(IsAVIRef(r));
    EXPECT_FALSE(VIRefListCount(vi, nullptr));
    EXPECT_EQ(RunPosted(), 0);
}

// A reference held often takes its holds without locked instructions; a
// release, or the VI's disposal, during a call through it then finds the
// call's hold as it finds any other: the release is answered at once and
// completes as the call ends; the disposal takes the VI off the VI list
// and refuses new calls at once, and waits for the call under way (which
// reads the VI) before the VI goes, taking the reference along.
TEST_F(VIServerTest, ACallThroughAReferenceHeldOftenKeepsItsRecordUntilItEnds) {
    for (const bool dispose : {false, true}) {
        SCOPED_TRACE(dispose ? "VI disposed" : "reference released");
        const char* name = dispose ? "often2.vi" : "often1.vi";
        VIRec* vi = HoldFixtureVI(MakeFixtureVI(name));
        int32 r = 0;
        ASSERT_EQ(Open(name, kVIRefOptLocal, &r), 0);
        std::promise<void> entered, leave;
        HeldMethod::entered = &entered;
        HeldMethod::leave = leave.get_future().share();
        HeldMethod::seenCookie = 0;
        VIServerMemberSeams ops = kVIServerMemberSeamsLeast;
        ops.viDoMethod = &HeldMethod::Method;
        qxtest::UseTestMembers(ops);
        std::future<MgErr> call = std::async(std::launch::async, [r] {
            for (int i = 0; i < 32; ++i) { // the reference is held often, on this thread too
                MgErr entryErr = 0;
                int32 fail = 0;
                VIRefAttrVector(r, 0, nullptr, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
            }
            return VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr);
        });
        entered.get_future().wait();
        std::future<void> disposal;
        if (dispose) {
            disposal = std::async(std::launch::async, [vi] { DisposeVI(vi, true); });
            // New calls are refused once the disposal has begun; the VI stays for the call.
            for (int i = 0; i < (1 << 20); ++i) {
                MgErr entryErr = 0;
                int32 fail = 0;
                if (VIRefAttrVector(r, 0, nullptr, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) ==
                    kVIRefErrBadVIRef)
                    break;
                std::this_thread::yield();
            }
            EXPECT_EQ(disposal.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
            // Off the VI list from the disposal's start: new opens no longer find it.
            EXPECT_EQ(FindVIOnList(PStrOf(name).data()), nullptr);
            int32 late = 0;
            EXPECT_EQ(Open(name, kVIRefOptLocal, &late), kVIRefErrNotInMemory);
            EXPECT_EQ(late, 0);
        } else {
            EXPECT_EQ(ReleaseVIRef(r), kMgErrNone); // answered at once
            EXPECT_TRUE(IsAVIRef(r));               // the record stays for the call
            EXPECT_EQ(ReleaseVIRef(r), kVIRefErrBadVIRef);
        }
        EXPECT_EQ(VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr), kVIRefErrBadVIRef);
        leave.set_value();
        EXPECT_EQ(call.get(), kMgErrNone);
        if (dispose) {
            disposal.get();
            EXPECT_EQ(FindVIOnList(PStrOf(name).data()), nullptr);
        }
        EXPECT_EQ(HeldMethod::seenCookie, r); // the record was still the reference's
        EXPECT_EQ(HeldMethod::seenVI, vi);
        EXPECT_EQ(HeldMethod::seenType, kVITypeVI);
        EXPECT_FALSE(IsAVIRef(r));
        RunPosted();
        if (!dispose) {
            EXPECT_FALSE(VIRefListCount(vi, nullptr));
        }
        qxtest::RestoreMembers();
    }
    EXPECT_FALSE(VIServerBusy());
}

// A VI method whose work ends the VI of the reference it was called through.
MgErr DisposingMethod(VIRef* ref, int32, int32, QXAttrEntry*, PStr, AsyncRef**) {
    DisposeVI(ref->vi, true);
    return kMgErrNone;
}

// A VI disposed from inside a call through one of its references, on the
// call's own thread: the disposal does not wait for its own caller (it
// would wait for ever), and the call's end finds its reference gone. Also
// when the reference is held often (its holds take no locked instruction).
TEST_F(VIServerTest, AVIDisposedFromACallThroughItsReferenceOnTheSameThreadGoesAtOnce) {
    VIServerMemberSeams ops = kVIServerMemberSeamsLeast;
    ops.viDoMethod = &DisposingMethod;
    qxtest::UseTestMembers(ops);
    for (const bool often : {false, true}) {
        SCOPED_TRACE(often ? "held often" : "held first");
        MakeFixtureVI("selfgone.vi");
        int32 r = 0;
        ASSERT_EQ(Open("selfgone.vi", kVIRefOptLocal, &r), 0);
        for (int i = 0; often && i < 32; ++i) {
            MgErr entryErr = 0;
            int32 fail = 0;
            VIRefAttrVector(r, 0, nullptr, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
        }
        EXPECT_EQ(VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr), kMgErrNone);
        EXPECT_FALSE(IsAVIRef(r));
        EXPECT_EQ(FindVIOnList(PStrOf("selfgone.vi").data()), nullptr);
        RunPosted();
    }
    qxtest::RestoreMembers();
    EXPECT_FALSE(VIServerBusy());
}

// A VI method that notes the VI of the record it was given.
MgErr NoteVIMethod(VIRef* ref, int32, int32, QXAttrEntry*, PStr, AsyncRef**) {
    HeldMethod::seenVI = ref->vi;
    return kMgErrNone;
}

// A thread holds the reference it held last again without the jar's
// look-up. A reference left open over a stop of the VI Server keeps its
// record, and the next start gives the same refnum to a new reference: a
// hold of that refnum takes the new reference's record, not the one the
// thread remembers.
TEST_F(VIServerTest, ARefnumGivenAgainAfterARestartHoldsTheNewReference) {
    VIRec* first = HoldFixtureVI(MakeFixtureVI("restart1.vi"));
    VIRec* second = HoldFixtureVI(MakeFixtureVI("restart2.vi"));
    VIServerMemberSeams ops = kVIServerMemberSeamsLeast;
    ops.viDoMethod = &NoteVIMethod;
    qxtest::UseTestMembers(ops);
    int32 r = 0;
    ASSERT_EQ(Open("restart1.vi", kVIRefOptLocal, &r), 0);
    for (int i = 0; i < 32; ++i) // held often: its holds are fast ones
        ASSERT_EQ(VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(HeldMethod::seenVI, first);
    VIServerInit(false); // the reference left open
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    // The new jar's refnums start elsewhere: its first slot is taken and
    // given back until it carries the old refnum.
    int32 again = 0;
    for (int i = 0; i < 2 * 4096 && again != r; ++i) {
        if (again) {
            ASSERT_EQ(ReleaseVIRef(again), kMgErrNone);
        }
        ASSERT_EQ(Open("restart2.vi", kVIRefOptLocal, &again), 0);
    }
    ASSERT_EQ(again, r);
    for (int i = 0; i < 2; ++i) {
        HeldMethod::seenVI = nullptr;
        EXPECT_EQ(VIRefDoMethod(again, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr), kMgErrNone);
        EXPECT_EQ(HeldMethod::seenVI, second);
    }
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone);
    RunPosted();
}

// A VI disposed while a native call through one of its references runs: the
// reference goes with the VI (it would otherwise name the freed VI), and the
// late end of the call finds its refnum gone.
TEST_F(VIServerTest, DisposingAVIDuringANativeCallTakesTheReferenceAlong) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("ncgone.vi", kVITypeVI, 0x20));
    int32 r = 0;
    ASSERT_EQ(Open("ncgone.vi", 0x200 | kVIRefOptReentrant | kVIRefFlagClone, &r), 0);
    std::promise<void> inCall, disposed;
    std::shared_future<void> disposedF = disposed.get_future().share();
    std::future<MgErr> finish = std::async(std::launch::async, [&] {
        UHandle ds = nullptr;
        if (VIRefBeginNativeCall(r, &ds) != kMgErrNone) return MgErr(-1);
        inCall.set_value();
        disposedF.wait();
        return VIRefFinishNativeCall(r);
    });
    inCall.get_future().wait();
    ReportCapture reports;
    DisposeVI(vi, true);
    EXPECT_FALSE(IsAVIRef(r));
    disposed.set_value();
    EXPECT_EQ(finish.get(), kMgErrGeneric);
    EXPECT_EQ(reports.Count("VIRefFinishNativeCall: bad viRef"), 1);
    EXPECT_EQ(RunPosted(), 0);
    EXPECT_FALSE(VIServerBusy());
}

// ---- Per-VI lists under concurrent opens and closes ----

// Compiled code opens VI-owned references (slot 763) and destroys them
// (slot 764) on execution threads while the user-interface thread opens and
// closes its own: every list change must be serialised.
TEST_F(VIServerTest, ConcurrentOpensAndClosesKeepTheListSound) {
    VIRec* vi = MakeFixtureVI("conc.vi");
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                int32 r = 0;
                if (OpenThisVIRef(vi, &r) != 0 || !r) {
                    failures.fetch_add(1);
                    continue;
                }
                if (VIRefDestroyMessage(r) != 0) failures.fetch_add(1);
            }
        });
    for (int i = 0; i < kRounds; ++i) {
        int32 r = 0;
        if (Open("conc.vi", 0x200, &r) != 0 || ReleaseVIRef(r) != 0) failures.fetch_add(1);
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    ExpectNothingLeft(vi, false);
}

// An open makes its cookie and lists it, and a release that destroys at
// once drops both, in one round of the list lock: whoever holds that lock
// finds every listed reference live, while opens and closes race on other
// threads.
TEST_F(VIServerTest, ReferenceListsNameOnlyLiveReferencesWhileOpensAndClosesRace) {
    VIRec* vi = MakeFixtureVI("listed.vi");
    constexpr int kThreads = 3;
    constexpr int kRounds = 400;
    std::atomic<int> failures{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                int32 r = 0;
                if (Open("listed.vi", 0x200, &r) != 0 || !r || ReleaseVIRef(r) != 0) failures.fetch_add(1);
            }
            running.fetch_sub(1);
        });
    int dead = 0;
    int64_t listedSeen = 0;
    for (int walk = 0; walk < 1000000 && running.load() > 0; ++walk) {
        ThMutexLock hold(VIServerListLock());
        if (VIServerVIState* st = VIServerStateOf(vi, false)) {
            for (int32 c : st->refs)
                dead += IsAVIRef(c) ? 0 : 1;
            listedSeen += int64_t(st->refs.size());
        }
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(dead, 0) << "of " << listedSeen << " listed references seen";
    ExpectNothingLeft(vi, false);
}

// The reference lock favours the thread that started the VI Server (this
// one): its opens and closes take the lock through the bias while two other
// threads open and close references of the same VI by name (each first take
// revoking the bias, which this thread takes again), and a fourth looks up,
// lists and closes cookies already closed. A cookie is never handed out
// while it is live, a closed cookie never resolves again (fewer cookies are
// made than there are generations, so none comes back), closing it again is
// refused, and whoever holds the list lock finds every listed reference live
// and none of the closed ones.
TEST_F(VIServerTest, BiasedOpensAndClosesRacingOtherThreadsKeepCookiesSound) {
    VIRec* vi = MakeFixtureVI("bias.vi");
    // Alone first: the lock takes the bias.
    for (int i = 0; i < 64; ++i) {
        int32 r = 0;
        ASSERT_EQ(Open("bias.vi", 0x200, &r), kMgErrNone);
        ASSERT_EQ(ReleaseVIRef(r), kMgErrNone);
    }
    // (Where the barrier a revocation needs is refused, the lock favours no
    // thread and the race runs on an ordinary lock.)
    ThMutex lock = VIServerListLock();
    if (lock->favoured) {
        EXPECT_EQ(__atomic_load_n(&lock->count, __ATOMIC_ACQUIRE), kThMutexBiased);
    }

    constexpr int kRounds = 900; // three openers: 2700 cookies, below the 4095 generations
    std::mutex seenLock;
    std::set<int32> live;
    std::vector<int32> closed;
    RaceFailures fail;
    auto openAndClose = [&] {
        for (int i = 0; i < kRounds; ++i) {
            int32 r = 0;
            if (Open("bias.vi", 0x200, &r) != kMgErrNone || !r) {
                fail(-1);
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(seenLock);
                if (!live.insert(r).second) fail(-2); // handed out while live
            }
            if (VIRefHold held(r); !held) fail(-3);
            {
                // Out of the live set before the close: a look-up that finds
                // it in neither set may still see it live.
                std::lock_guard<std::mutex> hold(seenLock);
                live.erase(r);
            }
            if (const MgErr err = ReleaseVIRef(r)) fail(err);
            std::lock_guard<std::mutex> hold(seenLock);
            closed.push_back(r);
        }
    };
    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            openAndClose();
            running.fetch_sub(1);
        });
    int64_t staleChecks = 0, listedSeen = 0;
    threads.emplace_back([&] {
        for (int walk = 0; walk < 1000000 && running.load() > 0; ++walk) {
            int32 stale = 0;
            {
                std::lock_guard<std::mutex> hold(seenLock);
                if (!closed.empty()) stale = closed[size_t(walk) % closed.size()];
            }
            if (stale) {
                ++staleChecks;
                if (IsAVIRef(stale)) fail(-4);
                if (VIRefHold held(stale, true); held) fail(-5);
                if (ReleaseVIRef(stale) != kVIRefErrBadVIRef) fail(-6);
            }
            ThMutexLock hold(VIServerListLock());
            if (VIServerVIState* st = VIServerStateOf(vi, false)) {
                std::lock_guard<std::mutex> seen(seenLock);
                for (int32 c : st->refs) {
                    ++listedSeen;
                    if (!IsAVIRef(c)) fail(-7);
                    if (std::find(closed.begin(), closed.end(), c) != closed.end()) fail(-8);
                }
            }
        }
    });
    openAndClose();
    running.fetch_sub(1);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(fail.count.load(), 0) << "first failure " << fail.first.load();
    EXPECT_GT(staleChecks, 0);
    EXPECT_EQ(closed.size(), size_t(3 * kRounds));
    EXPECT_TRUE(live.empty());
    ExpectNothingLeft(vi, false);
}

// A release that finds no holder marks the record's flags without a locked
// instruction, so it must see every change a holder made before it let go.
// An execution thread holds each new reference, attaches the VI's panel
// through it and lets go, while the main thread releases the reference: the
// release finds the holder still there (the holder's end destroys) or gone
// (the release destroys), and either way the panel leaves the VI's main data
// space and the VI's update mark goes, because no other reference attached
// it; the reference kept open all along keeps the VI listed.
TEST_F(VIServerTest, AReleaseRacingAHolderThatAttachesThePanelDetachesIt) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("race_fp.vi"));
    vi->fpHeap = DSNewHClr(8);
    ASSERT_NE(vi->fpHeap, nullptr);
    int32 kept = 0;
    ASSERT_EQ(Open("race_fp.vi", 0x200, &kept), kMgErrNone);
    constexpr int kRounds = 300;
    constexpr int kSpins = 50000000; // bound of every wait for the other thread's step
    std::atomic<int32> handed{0}, held{0}, letGo{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread holder([&] {
        for (int spin = 0; spin < kSpins && !done.load(); ++spin) {
            const int32 r = handed.exchange(0);
            if (!r) {
                std::this_thread::yield();
                continue;
            }
            {
                VIRefHold ref(r);
                held.store(r);
                // Attaches while the release runs, and lets go.
                if (!ref || VIRefAttachFPData(ref.get()) != kMgErrNone) failures.fetch_add(1);
            }
            letGo.store(r);
        }
    });
    int rounds = 0;
    for (int i = 0; i < kRounds; ++i) {
        int32 r = 0;
        ASSERT_EQ(Open("race_fp.vi", 0x200, &r), kMgErrNone);
        handed.store(r);
        for (int spin = 0; spin < kSpins && held.load() != r; ++spin)
            std::this_thread::yield();
        ASSERT_EQ(held.load(), r);
        // The release comes at a point of the holder's work that varies from
        // round to round.
        for (int k = 0; k < i % 8; ++k)
            std::this_thread::yield();
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
        for (int spin = 0; spin < kSpins && letGo.load() != r; ++spin)
            std::this_thread::yield();
        ASSERT_EQ(letGo.load(), r);
        EXPECT_FALSE(IsAVIRef(r));
        EXPECT_EQ(DSFrontPanel(DSHeader(vi->mainDS)), nullptr) << "round " << i;
        EXPECT_EQ(vi->viFlags3 & kVIFlag3WantsUpdates, 0u) << "round " << i;
        int32 n = 0;
        EXPECT_TRUE(VIRefListCount(vi, &n));
        EXPECT_EQ(n, 1);
        ++rounds;
    }
    done.store(true);
    holder.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
    ExpectNothingLeft(vi, true);
    DSDisposeHandle(vi->fpHeap);
    vi->fpHeap = nullptr;
}

// Each thread opens and closes references of its own VI, beside one it
// keeps open, while the main thread opens references of a third and
// disposes that VI's whole list again and again (its per-VI state goes each
// time): every thread always finds its own VI's list with exactly its own
// references in it, and each close of the thread's own reference leaves the
// VI kept by the other one.
TEST_F(VIServerTest, OpensAndClosesOfSeveralVIsOnSeveralThreadsKeepEachVIsOwnList) {
    constexpr int kThreads = 2;
    constexpr int kRounds = 400;
    const char* names[kThreads] = {"own_a.vi", "own_b.vi"};
    VIRec* vis[kThreads] = {MakeFixtureVI(names[0]), MakeFixtureVI(names[1])};
    VIRec* gone = HoldFixtureVI(MakeFixtureVI("own_gone.vi"));
    std::atomic<int> failures{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            int32 kept = 0;
            if (Open(names[t], 0x200, &kept) != 0 || !kept) failures.fetch_add(1);
            for (int i = 0; i < kRounds; ++i) {
                int32 r = 0;
                int32 n = -1;
                if (Open(names[t], 0x200, &r) != 0 || !r) failures.fetch_add(1);
                if (!VIRefListCount(vis[t], &n) || n != 2) failures.fetch_add(1);
                int32 listed[4] = {};
                if (VIRefListSnapshot(vis[t], listed, 4) != 2 || listed[0] != kept || listed[1] != r)
                    failures.fetch_add(1);
                if (ReleaseVIRef(r) != 0) failures.fetch_add(1);
                if (!VIRefListCount(vis[t], &n) || n != 1 || !IsVIInMemory(vis[t])) failures.fetch_add(1);
            }
            if (ReleaseVIRef(kept) != 0) failures.fetch_add(1);
            running.fetch_sub(1);
        });
    int disposals = 0;
    for (int i = 0; i < 100000 && running.load() > 0; ++i) {
        int32 r = 0;
        if (Open("own_gone.vi", 0x200, &r) != 0 || !r) failures.fetch_add(1);
        DisposeVIRefList(gone);
        if (VIRefListCount(gone, nullptr) || IsAVIRef(r)) failures.fetch_add(1);
        RunPosted(); // the loader's posted close, which leaves the held VI
        ++disposals;
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(disposals, 0);
    for (VIRec* vi : vis)
        ExpectNothingLeft(vi, false);
    ExpectNothingLeft(gone, true);
}

// Native calls, their count and the closing and dead marks share one lock
// with the reference lists and the jar's cookies. The user-interface thread
// opens clone references and hands each to one of two execution threads,
// which brackets a native call on it; it releases each once the call has
// begun (during the call or after its end, as it falls), while a third
// thread opens and destroys VI-owned references as compiled code does.
// Every bracket, open and release answers success, a release that finds the
// call running leaves the destroy to the call's end (posted to the main
// thread), and nothing is left listed.
TEST_F(VIServerTest, NativeCallsRacingReleasesAndOpensEndWithEveryReferenceDestroyedOnce) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("race_nc.vi", kVITypeVI, kVIFlagReentrant));
    constexpr int kCallers = 2;
    constexpr int kRounds = 300;
    constexpr int kSpins = 50000000; // bound of every wait for another thread's step
    std::atomic<int> failures{0};
    struct Handover {
        std::atomic<int32> ref{0};   // handed to the caller
        std::atomic<int32> begun{0}; // the call on it has begun
        std::atomic<int32> ended{0}; // and ended
    };
    Handover hand[kCallers];
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kCallers; ++c)
        threads.emplace_back([&, c] {
            Handover& h = hand[c];
            for (int spin = 0; spin < kSpins && !done.load(); ++spin) {
                const int32 r = h.ref.exchange(0);
                if (!r) {
                    std::this_thread::yield();
                    continue;
                }
                UHandle ds = nullptr;
                if (VIRefBeginNativeCall(r, &ds) != kMgErrNone || !ds) failures.fetch_add(1);
                h.begun.store(r);
                if (VIRefFinishNativeCall(r) != kMgErrNone) failures.fetch_add(1);
                h.ended.store(r);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * kRounds && !done.load(); ++i) {
            int32 r = 0;
            if (OpenThisVIRef(vi, &r) != kMgErrNone || !r || VIRefDestroyMessage(r) != kMgErrNone)
                failures.fetch_add(1);
        }
    });
    int posted = 0;
    for (int i = 0; i < kRounds; ++i) {
        int32 r = 0;
        if (Open("race_nc.vi", 0x200 | kVIRefOptReentrant | kVIRefFlagClone, &r) != 0 || !r) {
            failures.fetch_add(1);
            continue;
        }
        Handover& h = hand[i % kCallers];
        h.ref.store(r);
        for (int spin = 0; spin < kSpins && h.begun.load() != r; ++spin)
            std::this_thread::yield();
        if (ReleaseVIRef(r) != kMgErrNone) failures.fetch_add(1);
        for (int spin = 0; spin < kSpins && h.ended.load() != r; ++spin)
            std::this_thread::yield();
        if (h.ended.load() != r) failures.fetch_add(1);
        posted += RunPosted(); // the destroy a call's end sent, as the main loop runs it
    }
    done.store(true);
    for (auto& th : threads)
        th.join();
    posted += RunPosted();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(posted, kRounds);
    ExpectNothingLeft(vi, false);
}

// Clone references of one reentrant VI opened and closed on several threads
// at once (compiled code on execution threads, the user-interface thread,
// the TCP VI Server): each open either gets a clone of its own, listed with
// the VI's public data space and on its clone chain, or is refused with
// 1030 while another reference holds the call reservation; each close
// answers 0. At the end no clone is left, the public still stands for the
// main data space, and the VI goes with nothing left behind.
TEST_F(VIServerTest, CloneReferencesOpenedOnSeveralThreadsAtOnce) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("race_clone.vi", kVITypeVI, kVIFlagReentrant));
    const LinkInfo* pub = DataSpacePublicOf(vi->mainDS);
    ASSERT_NE(pub, nullptr);
    ASSERT_NO_FATAL_FAILURE(OpenTogether("race_clone.vi", 0x200 | kVIRefOptReentrant | kVIRefFlagClone, [&](int32 r) {
        VIRefHold ref(r);
        return !ref || !ref->cloneDS || ref->cloneDS == vi->mainDS || !VIOwnsDataSpace(vi, ref->cloneDS) ? -2 : 0;
    }));
    EXPECT_EQ(DataSpacePublicOf(vi->mainDS), pub);
    EXPECT_EQ(pub->owner, vi->mainDS);
    EXPECT_EQ(LinkCloneCount(pub), 0);
    EXPECT_EQ(VIParallelDataSpaceCount(vi), 0);
    ExpectNothingLeft(vi, true);
}

// Call reservations of one non-reentrant VI asked for on several threads at
// once: each open either holds the only reservation (through its own proxy
// caller clone) or is refused with 1030; never two holders at once. The
// proxy callers come and go on these threads while the others look the VI
// up by name.
TEST_F(VIServerTest, CallReservationsOpenedOnSeveralThreadsAtOnce) {
    TestVI* t = MakeAdder("race_res.vi");
    ASSERT_NE(t, nullptr);
    VIRec* vi = HoldFixtureVI(t->vi);
    std::atomic<int> holders{0};
    ASSERT_NO_FATAL_FAILURE(OpenTogether("race_res.vi", 0x200 | kVIRefOptReserve, [&](int32 r) {
        int32 bad = holders.fetch_add(1) != 0 ? -3 : 0; // a second holder
        {
            VIRefHold ref(r);
            if (!ref || ref->reservation != kVIRefResCall || !ref->pxDS) bad = bad ? bad : -2;
        }
        holders.fetch_sub(1);
        return bad;
    }));
    EXPECT_EQ(CountProxyCallers(), 0);
    ExpectNothingLeft(vi, true);
}

TEST_F(VIServerTest, CallbackSlotsAreRegistered) {
    ASSERT_EQ(InitGenCode(1), 0);
    for (int32 slot : {622, 623, 625, 626, 627, 628, 629, 688, 763, 764})
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    EXPECT_EQ(GenCodeRoutineAt(623), GenCodeProcOf(&VIRefBeginNativeCall));
    EXPECT_EQ(GenCodeRoutineAt(764), GenCodeProcOf(&VIRefDestroyMessage));
    InitGenCode(0);
}

TEST_F(VIServerTest, OpenReferencesKeepTheVI) {
    VIRec* vi = MakeFixtureVI("keep.vi");
    int32 self = 0, r = 0;
    ASSERT_EQ(Open("keep.vi", 0x200 | kVIRefOptThisVI, &self), 0);
    EXPECT_TRUE(VICanBeDisposed(vi)); // its own reference does not keep it
    ASSERT_EQ(Open("keep.vi", 0x200, &r), 0);
    EXPECT_FALSE(VICanBeDisposed(vi));
    // Opened by name, the VI was in memory before: its release leaves it.
    EXPECT_EQ(ReleaseVIRef(r), 0);
    RunPosted();
    ASSERT_TRUE(IsVIInMemory(vi));
    // The reference of the open that loaded the VI (an open by path of a VI
    // not in memory): the last other reference gone, the loader's posted
    // close takes the VI.
    VIRef* loaded = nullptr;
    ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0x200, &loaded), 0);
    EXPECT_FALSE(VICanBeDisposed(vi));
    EXPECT_EQ(ReleaseVIRef(loaded->cookie), 0);
    EXPECT_TRUE(IsVIInMemory(vi));
    EXPECT_GE(RunPosted(), 1);
    EXPECT_FALSE(IsVIInMemory(vi));
}

// A viewer's references (a remote panel's) and references opened by name
// leave the VI as they found it: the VI closes at the last release only when
// the release of a reference whose open loaded the VI would have closed it
// meanwhile, had the others not held it.
// Steps: v and w open viewers, n a reference by name, o and p references of
// opens that loaded the VI, the same letter in capitals releases it (the
// posted work runs after each step). The VI stays through every step but the
// last, which closes it or not.
TEST_F(VIServerTest, AViewersReferenceLeavesTheVIAsItFoundIt) {
    struct Case {
        const char* steps;
        bool closed;
    };
    const Case cases[] = {
        {"vV", false},                   // a start-up VI shown and left
        {"vwVW", false},                 // two viewers
        {"voOV", true},                  // the ordinary reference's close waited for the viewer
        {"ovOV", true},                  // opened by the ordinary reference first
        {"ovVO", true},                  // the viewer left first: the ordinary release closes
        {"vopOPV", true},                // the second ordinary release left only the viewer
        {"voOwVW", true},                // owed to the viewers, whichever leaves last
        {"voOpVP", true},                // a later ordinary reference closes as usual
        {"vVoO", true},                  // a viewer that came and went changes nothing
        {"vVwW", false},  {"nN", false}, // a start-up VI opened by name and closed
        {"nvNV", false},                 // by name and a viewer
        {"onON", true},                  // the loading reference's close waited for it
        {"onNO", true},                  // by name closed first
        {"nNoO", true},                  // an open by name that came and went changes nothing
        {"vnoOVN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        VIRec* vi = MakeFixtureVI("viewed.vi");
        ASSERT_NE(vi, nullptr);
        std::map<char, int32> refs;
        const std::string steps = c.steps;
        for (size_t i = 0; i < steps.size(); ++i) {
            const char s = steps[i];
            if (s == 'n') {
                ASSERT_EQ(Open("viewed.vi", kVIRefOptLocal, &refs[s]), kMgErrNone);
            } else if (s == 'o' || s == 'p') {
                VIRef* r = nullptr;
                ASSERT_EQ(GetVIRefCommon(vi, nullptr, kVIRefOptLocal, &r), kMgErrNone);
                ASSERT_NE(r, nullptr);
                refs[s] = r->cookie;
            } else if (std::islower(static_cast<unsigned char>(s))) {
                VIRef* r = nullptr;
                ASSERT_EQ(GetVIRefLeavingVI(vi, &r), kMgErrNone);
                ASSERT_NE(r, nullptr);
                refs[s] = r->cookie;
            } else {
                ASSERT_EQ(ReleaseVIRef(refs[char(std::tolower(static_cast<unsigned char>(s)))]), kMgErrNone);
            }
            RunPosted();
            const bool last = i + 1 == steps.size();
            ASSERT_EQ(IsVIInMemory(vi), !(last && c.closed)) << "after step " << i;
        }
        if (IsVIInMemory(vi)) DisposeVI(vi, true);
    }
}

TEST_F(VIServerTest, GetVIOrDS) {
    VIRec* vi = MakeFixtureVI("ds.vi");
    int32 r = 0;
    ASSERT_EQ(Open("ds.vi", 0x200, &r), 0);
    int32 first = 0;
    std::memcpy(&first, *vi->mainDS, 4);
    EXPECT_EQ(VIRefGetVIOrDS(r, 1), first);
    EXPECT_EQ(VIRefGetVIOrDS(0x777, 1), 0);
    EXPECT_EQ(VIRefFPHeap(0x777), nullptr);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

} // namespace

// Disposing a VI takes its VI references and object references with it:
// none of them may resolve to the freed record afterwards.
TEST_F(VIServerTest, DisposingAVITakesItsReferencesAlong) {
    VIRec* vi = MakeFixtureVI("gone.vi");
    int32 a = 0, b = 0;
    ASSERT_EQ(Open("gone.vi", kVIRefOptLocal, &a), kMgErrNone);
    ASSERT_EQ(Open("gone.vi", kVIRefOptLocal, &b), kMgErrNone);
    int obj = 0;
    QXObjRef* ref = nullptr;
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &obj, kThisAppRefnum, 3, 0, 0, 0, &ref, false), kMgErrNone);
    const int32 objRefnum = ref->cookie;
    ASSERT_NE(ResolveVIRef(a), nullptr);
    DisposeVI(vi, true);
    RunPosted();
    EXPECT_EQ(ResolveVIRef(a), nullptr);
    EXPECT_EQ(ResolveVIRef(b), nullptr);
    QXObjRef* after = nullptr;
    EXPECT_NE(QXObjRefToObj(objRefnum, &after), kMgErrNone);
    EXPECT_EQ(FindVIOnList(PStrOf("gone.vi").data()), nullptr);
}
