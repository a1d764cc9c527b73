// The TCP VI Server's client and object references: references inside
// replies become local stand-ins, object operations of a remote application,
// references kept from an earlier start of the VI Server, and the request
// vectors the client writes. The fixture is tcpclient_fixture.h.
#include <gtest/gtest.h>

#include "tests/qxsource/server/tcpclient_fixture.h"

using namespace tcpclitest;

namespace {

using qxtd::Cat;
using qxtd::TDDesc;
using qxtd::TDImg;
using qxtd::U16;

// Object refnum types: refnum kind 8, the sub-kind (class) word, the
// class's own type.
constexpr auto ObjRefnumTD(uInt16 subKind) {
    return TDImg(TDDesc(kTDRefnum, 0, Cat(U16(kObjRefnumKind), U16(subKind), qxtd::TDScalar(kTDVoid))));
}
constexpr auto kObj5TD = ObjRefnumTD(5);
constexpr auto kObj6TD = ObjRefnumTD(6);
constexpr auto kVIRefTD = ObjRefnumTD(kObjRefSubKindVI);

// What the server's member operations hand out and see.
struct ObjServer {
    static inline int32 objRef = 0; // the server's object reference that method 1028 answers
    static inline int32 methodCount = 2;
};

// VI method 1028 answers the server's object reference (its values carry
// references); VI property 574 answers the VI's own server reference; other
// VI properties read 8.
void InstallObjectMembers() {
    TSTypeSeams types = gTSTypeSeams.Now();
    types.methodCounts = [](int32, int32 m, int32* n, int32* optional) {
        *n = m == 1028 ? 1 : m == 1003 ? 3 : ObjServer::methodCount;
        *optional = 0;
        return true;
    };
    qxtest::gTestTypes.Use(types);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viDoMethod = [](VIRef*, int32 m, int32 count, QXAttrEntry* vec, PStr, AsyncRef**) -> MgErr {
        if (m == 1003) return kMgErrNone;
        if (m != 1028 || count != 1 || !vec[0].data) return kMgErrArg;
        std::memcpy(vec[0].data, &ObjServer::objRef, 4);
        return kMgErrNone;
    };
    ops.viAttrVector = [](VIRef* ref, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* fail, PStr, int32,
                          AsyncRef**) -> MgErr {
        for (int32 i = 0; i < count; i++) {
            if (!(vec[i].flags & 1) || !vec[i].data) continue;
            const int32 v = vec[i].id == 574 ? ref->cookie : 8;
            std::memcpy(vec[i].data, &v, 4);
        }
        *err = 0;
        *fail = 0;
        return kMgErrNone;
    };
    qxtest::UseTestMembers(ops);
}

QXAttrEntry Entry(uInt32 flags, int32 id, const void* td, void* data) {
    return QXAttrEntry{flags, id, const_cast<void*>(td), 0, data};
}

// References in reply values become local stand-ins: one per server
// object reference, a working VI reference for a server VI reference; the
// stand-in reaches the server's object; a dropped connection releases them.
TEST_F(TCPClientTest, ReferencesInRepliesBecomeLocalStandIns) {
    static int sObject = 0;
    VIRec* serverVI = qxtest::MakeHeldFixtureVI("Add.vi");
    ASSERT_EQ(GetQXObjRefForDiagram(serverVI, &sObject, 5, 1, 2, &ObjServer::objRef), 0);
    InstallObjectMembers();
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    AsyncRef* pending = nullptr;
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    AppRefObj* app = ResolveQXAppRef(a);

    // The same server object twice: one stand-in, owned by the VI's proxy.
    int32 got[2] = {0, 0};
    for (int32& g : got) {
        QXAttrEntry out = Entry(1, 0, &kObj5TD.head, &g);
        ASSERT_EQ(
            AwaitCall([&] { return VIRefDoMethod(vref, 1028, 1, &out, kVIRefOptLocal, nullptr, &pending); }, &pending),
            0);
    }
    EXPECT_NE(got[0], ObjServer::objRef);
    EXPECT_EQ(got[0], got[1]);
    QXObjRef* proxy = nullptr;
    ASSERT_EQ(QXObjRefToObj(got[0], &proxy), 0);
    EXPECT_EQ(proxy->app, app);
    EXPECT_EQ(proxy->flags & kProxyObjRefFlags, kProxyObjRefFlags);
    EXPECT_EQ(proxy->vi, ResolveVIRef(vref)->vi);
    int32 viPairs = 0, objPairs = 0;
    ASSERT_TRUE(TSClientPairCounts(app, &viPairs, &objPairs));
    EXPECT_EQ(objPairs, 1);

    // Its properties and methods reach the server with the server's
    // reference: the server knows it (a reference it never handed out is
    // 1055) and refuses object members to remote callers on this target.
    int32 v = 0;
    QXAttrEntry pe = Entry(1, 33, I32().data(), &v);
    MgErr ierr = 0;
    int32 fail = 0;
    EXPECT_EQ(
        AwaitCall([&] { return QXObjAttrVector(got[0], 5, 1, &pe, kVIRefOptLocal, &ierr, &fail, nullptr, &pending); },
                  &pending),
        kVIRefErrRemoteRefused);
    int32 in = 4, out = 0;
    QXAttrEntry m[2] = {Entry(0, 0, I32().data(), &in), Entry(1, 0, I32().data(), &out)};
    EXPECT_EQ(AwaitCall([&] { return QXObjDoMethod(got[0], 5, 7, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending),
              kVIRefErrRemoteRefused);
    // A stand-in owned by its VI is not closed by its user.
    EXPECT_EQ(ReleaseQXObjRef(got[0]), 0);
    EXPECT_TRUE(IsAQXObjRef(got[0]));

    // A VI reference inside a property value: a new local reference that
    // reaches the same server VI.
    int32 viValue = 0;
    QXAttrEntry ve = Entry(1, 574, &kVIRefTD.head, &viValue);
    EXPECT_EQ(
        AwaitCall(
            [&] { return VIRefAttrVector(vref, 1, &ve, kVIRefOptLocal, &ierr, &pending, nullptr, &fail, kQXClassVI); },
            &pending),
        0);
    ASSERT_NE(viValue, 0);
    EXPECT_NE(viValue, vref);
    VIRef* proxied = ResolveVIRef(viValue);
    ASSERT_NE(proxied, nullptr);
    EXPECT_EQ(proxied->vi, ResolveVIRef(vref)->vi);
    int32 pv = 0;
    QXAttrEntry p5 = Entry(1, 5, I32().data(), &pv);
    EXPECT_EQ(AwaitCall(
                  [&] {
                      return VIRefAttrVector(viValue, 1, &p5, kVIRefOptLocal, &ierr, &pending, nullptr, &fail,
                                             kQXClassVI);
                  },
                  &pending),
              0);
    EXPECT_EQ(pv, 8);
    int32 cookies = 0, viRefs = 0;
    ASSERT_TRUE(TSClientAppCounts(app, &cookies, &viRefs));
    EXPECT_EQ(viRefs, 2);

    // The server goes: every stand-in goes with the connection.
    TCPServerStop();
    EXPECT_TRUE(Pump([&] { return !IsAQXObjRef(got[0]) && !ResolveVIRef(vref) && !ResolveVIRef(viValue); }, kWaitMs));
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// Object operations on a local reference that has no server counterpart.
TEST_F(TCPClientTest, ObjectOperationsWithoutServerCounterpartAre1055) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    AppRefObj* app = ResolveQXAppRef(a);
    QXObjRef* loose = nullptr;
    ASSERT_EQ(ProxyQXObjRefNew(qxtest::MakeHeldFixtureVI("Owner.vi"), app, 5, 0, 0, &loose), 0);
    int32 v = 0, out = 0;
    QXAttrEntry e = Entry(1, 1, I32().data(), &v);
    AsyncRef* pending = nullptr;
    struct Case {
        const char* what;
        std::function<MgErr()> op;
    };
    const Case cases[] = {
        {"properties", [&] { return app->ObjAttrVector(loose, 1, &e, 0, nullptr, nullptr, nullptr, &pending); }},
        {"method", [&] { return app->ObjDoMethod(loose, 9, 1, &e, nullptr, &pending); }},
        {"type cast",
         [&] { return app->TypeCastObjRef(loose, &kObj5TD.head, &kObj6TD.head, 0, &out, nullptr, &pending); }},
        {"front door",
         [&] { return QXObjAttrVector(loose->cookie, 5, 1, &e, kVIRefOptLocal, nullptr, nullptr, nullptr, &pending); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(), 1055) << c.what;
        EXPECT_EQ(pending, nullptr) << c.what;
    }
    EXPECT_EQ(app->ReleaseObjRef(loose), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// A property entry of the any-type takes its type from the table after the
// entries; without the table's marker nothing is sent (42).
TEST_F(TCPClientTest, AnyTypeEntriesTakeTheTypeTable) {
    InstallMembers();
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    struct Case {
        uInt32 marker;
        MgErr expected;
        int32 value;
    };
    for (const Case& c : {Case{kTSTypeTableMarker, 0, 7}, Case{0x54445055, 42, 0}, Case{0, 42, 0}}) {
        struct {
            QXAttrEntry e[1];
            uInt32 marker;
            const void* types[1];
        } vec{};
        int32 v = 0;
        vec.e[0] = Entry(1, 16, TSAnyTypeTD(), &v);
        vec.marker = c.marker;
        vec.types[0] = I32().data();
        AsyncRef* pending = nullptr;
        MgErr ierr = 0;
        int32 fail = 0;
        EXPECT_EQ(
            AwaitCall([&] { return AppRefAttrVector(a, 1, vec.e, kVIRefOptLocal, &ierr, &pending, nullptr, &fail); },
                      &pending),
            c.expected)
            << std::hex << c.marker;
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// A run that disposes of its reference at its end: the server releases its
// own reference, so the client's release sends nothing.
TEST_F(TCPClientTest, RunWithAutoDisposeLeavesTheServerReferenceAlone) {
    VIRec* serverVI = qxtest::MakeHeldFixtureVI("Add.vi");
    InstallObjectMembers();
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    static const std::vector<uChar> boolean = NativeTD(tsgolden::kTDBoolean);
    for (const uChar autoDispose : {uChar(1), uChar(0)}) {
        AsyncRef* pending = nullptr;
        int32 vref = 0;
        ASSERT_EQ(OpenAdder(a, &vref), 0);
        int32 runErr = -1;
        uChar wait = 0, dispose = autoDispose;
        QXAttrEntry run[3] = {Entry(1, 0, I32().data(), &runErr), Entry(0, 0, boolean.data(), &wait),
                              Entry(0, 0, boolean.data(), &dispose)};
        ASSERT_EQ(
            AwaitCall([&] { return VIRefDoMethod(vref, 1003, 3, run, kVIRefOptLocal, nullptr, &pending); }, &pending),
            0);
        EXPECT_EQ((ResolveVIRef(vref)->flags & kVIRefFlagAutoDispose) != 0, autoDispose != 0);
        int32 refs[4];
        ASSERT_EQ(VIRefListSnapshot(serverVI, refs, 4), 1);
        EXPECT_EQ(ReleaseVIRef(vref), 0);
        // A request after the release: the server has read the release
        // (if one was sent) before it answers.
        int32 v = 0;
        ASSERT_EQ(GetAppI32(a, 16, &v), 0);
        EXPECT_EQ(VIRefListSnapshot(serverVI, refs, 4), autoDispose ? 1 : 0) << int(autoDispose);
        for (int32 i = 0, n = VIRefListSnapshot(serverVI, refs, 4); i < n; i++)
            ReleaseVIRef(refs[i]);
    }
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// Opens a reference of this application to the fixture VI vi at the refnum
// wanted (its slot freed, once the jar has gone round to it); answers the
// refnum the open got.
int32 OpenLocalAt(VIRec* vi, int32 wanted) {
    return qxtest::OpenAtRefnum(vi, wanted, [vi] {
        int32 n = 0;
        EXPECT_EQ(OpenVIRefByName(kThisAppRefnum, vi->linkerName->text, nullptr, kVIRefOptLocal, nullptr, &n, nullptr,
                                  nullptr),
                  0);
        return n;
    });
}

// The server's run of a VI (method 1003), left pending until the test lets
// it answer.
class HeldRun final : public MethAsyncRef {
public:
    HeldRun() : MethAsyncRef(ThisAppObj(), kQXClassVI, 1003, 0, nullptr) {}
    void UserCancel() override { TakeBackCallback(cbak); }
    void Finish(MgErr code, ConstPStr, void*) override {
        err = code;
        UnlinkAsyncRef(apro, this);
        CallBack(cbak);
    }
    const char* ClassName() const override { return "HeldRun"; }
    static inline HeldRun* held = nullptr;
};

// The answer of a remote run that disposes of its reference at its end
// comes after the VI Server has stopped and started again, and the number
// of the local reference the run was asked through names another reference
// in the new start: that one is not marked for disposal at a run's end.
TEST_F(TCPClientTest, ALateRunAnswerLeavesTheNextStartsReferenceUnmarked) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    VIRec* other = qxtest::MakeHeldFixtureVI("lateother.vi");
    InstallObjectMembers();
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viDoMethod = [](VIRef*, int32 m, int32, QXAttrEntry*, PStr, AsyncRef** pending) -> MgErr {
        if (m != 1003) return kMgErrArg;
        auto* r = new HeldRun;
        AsyncRefHoldForWaiter(r);
        LinkAsyncRef(r->apro, r);
        HeldRun::held = r;
        *pending = r;
        return kVIRefErrPending;
    };
    qxtest::UseTestMembers(ops);
    HeldRun::held = nullptr;
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    static const std::vector<uChar> boolean = NativeTD(tsgolden::kTDBoolean);
    int32 runErr = -1;
    uChar wait = 0, dispose = 1;
    QXAttrEntry run[3] = {Entry(1, 0, I32().data(), &runErr), Entry(0, 0, boolean.data(), &wait),
                          Entry(0, 0, boolean.data(), &dispose)};
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefDoMethod(vref, 1003, 3, run, kVIRefOptLocal, nullptr, &pending), 55);
    ASSERT_TRUE(Pump([] { return HeldRun::held != nullptr; }, kWaitMs));
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIServerSetSettings({true, true, true, false});
    const int32 again = OpenLocalAt(other, vref);
    ASSERT_EQ(again, vref);
    HeldRun* held = HeldRun::held;
    held->Finish(kMgErrNone, nullptr, nullptr);
    AsyncRefRelease(held);
    EXPECT_EQ(Await(55, pending), 0);
    VIRef* ref = ResolveVIRef(again);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->flags & kVIRefFlagAutoDispose, 0u);
    EXPECT_EQ(ReleaseVIRef(again), 0);
}

// A remote call is answered after the reference it was sent through has
// been closed and its number handed to a reference of another VI, one
// without a connector pane (a second reference of the remote VI keeps the
// stand-in and the call's data space). The answer is not read through the
// other VI's pane, which would read no output and report success: the call
// fails, its output untouched.
TEST_F(TCPClientTest, ACallAnsweredAfterItsReferenceWasClosedFailsAndLeavesTheNextReferenceAlone) {
    using qxtest::TSAdder;
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    VIRec* other = qxtest::MakeHeldFixtureVI("callother.vi");
    int32 vref = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
    int32 keep = 0;
    ASSERT_EQ(OpenAdder(a, &keep), 0);
    ASSERT_EQ(DSVI(ds), ResolveVIRef(keep)->vi);
    AdderCall call(ds, 2.5);
    void* started = nullptr;
    ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 1; }, kWaitMs));
    // The server's run answers before it reads the release (nothing here
    // pumps meanwhile): the answer carries the output.
    TSAdder::open = true;
    for (int i = 0; i < kWaitMs && TSAdder::left.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(TSAdder::left.load(), 1);
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    const int32 again = OpenLocalAt(other, vref);
    ASSERT_EQ(again, vref);
    ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
    EXPECT_EQ(gCall.err, kMgErrArg);
    EXPECT_EQ(call.y, 0.0);
    EXPECT_EQ(call.x, 2.5);
    call.Detach();
    EXPECT_EQ(ReleaseVIRef(again), 0);
    EXPECT_EQ(ReleaseVIRef(keep), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
}

// A caller runs a remote VI through a typed reference as compiled code does
// (the native call held from before the call to after it) and the reference
// is released while the server's run is held; in half the cases the
// caller's run is reset too (the reset reaches the callee, which tells the
// server). The release waits for the call: the callee's data space (a clone
// of a reentrant stand-in, or the main one of a stand-in that is not) lives
// until the held call ends, the server's answer (or the reset's) finds it,
// and it goes once, with the reference, at the call's end (ASan: no freed
// data space read or written). The reset does not wake the callee before
// the answer. A stand-in that is not reentrant runs its calls in its own
// data space, laid out for them when the open is answered.
TEST_F(TCPClientTest, AReferenceReleasedDuringARemoteCallGoesWhenTheCallEnds) {
    using qxtest::TSAdder;
    struct Case {
        const char* name;
        bool reentrant;
        bool resetCaller;
    };
    const Case cases[] = {
        {"not reentrant", false, false},
        {"reentrant", true, false},
        {"reentrant, caller reset", true, true},
        {"not reentrant, caller reset", false, true},
    };
    // The real callee: its calls go to the client, its ends reschedule it.
    qxtest::SeamOverride<PxCalleeSeams> remote{gPxCalleeSeams};
    remote.Use({&TSClientStartCalleeCall, &TSClientSendCalleeResetDown});
    mCallFinished.Use(kTSClientSeamsLeast);
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    VIRec* adder = FindVIOnList(reinterpret_cast<ConstPStr>("\x06"
                                                            "Add.vi"));
    ASSERT_NE(adder, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSAdder::Reset();
        QXFlagWordClear(&adder->viFlags, kVIFlagReentrant);
        if (c.reentrant) QXFlagWordSet(&adder->viFlags, kVIFlagReentrant);
        int32 vref = 0;
        QXDataSpaceHeader* ds = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
        VIRec* standIn = DSVI(ds);
        ASSERT_EQ((standIn->viFlags & kVIFlagReentrant) != 0, c.reentrant);
        ASSERT_EQ(ds == DSHeader(standIn->mainDS), !c.reentrant);
        qxtest::TestVI* caller = qxtest::MakeExecTestVI(c.name, {.entry = qxtest::Code(QXT_CallerEntry)}, &mVIs);
        ASSERT_NE(caller, nullptr);
        caller->data()->subEntry = DSEntry(ds);
        AdderCall call(ds, 2.5);
        UHandle held = nullptr;
        ASSERT_EQ(VIRefBeginNativeCall(vref, &held), 0);
        ASSERT_EQ(DSHeader(held), ds);
        ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
        ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 1; }, kWaitMs));
        EXPECT_EQ(ReleaseVIRef(vref), 0);
        if (c.resetCaller) {
            // The caller's reset reaches its subVI as its code's reset does:
            // the callee is reset by the element inside it.
            CodeResetMsg(ds, caller->e1());
            ASSERT_EQ(ResetVI(caller->ds, false), kMgErrNone);
        }
        // Neither the release nor the reset ends the call before an answer.
        EXPECT_FALSE(Pump([&] { return caller->data()->done != 0 || caller->state() == kVIStateIdle; }, 300));
        TSAdder::open = true;
        ASSERT_TRUE(Pump([&] { return caller->state() == kVIStateIdle; }, kWaitMs));
        EXPECT_EQ(caller->data()->done, 1);
        // The reset's answer ends the call without error and without
        // outputs; the run's answer carries y = 2x.
        EXPECT_EQ(PxCalleeLastError(ds), kMgErrNone);
        EXPECT_EQ(call.y, c.resetCaller ? 0.0 : 5.0);
        call.Detach();
        // The call's end completes the release: the reference and the
        // callee's data space go once.
        EXPECT_EQ(VIRefFinishNativeCall(vref), 0);
        EXPECT_TRUE(Pump([&] { return ResolveVIRef(vref) == nullptr; }, kWaitMs));
        // The stand-in goes with its last reference, and its data spaces
        // with it.
        EXPECT_TRUE(Pump([&] { return !IsVIInMemory(standIn); }, kWaitMs));
        // An answer still to come finds nothing.
        Pump([] { return false; }, 300);
    }
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
}

// An open of a remote VI is answered after its local reference was closed
// and the number handed to a reference of another VI: the answer neither
// pairs the server's reference with that one nor releases it; the open
// fails as for a closed reference, and the server's reference goes back.
TEST_F(TCPClientTest, AnOpenAnsweredAfterItsReferenceWasClosedLeavesTheNextReferenceAlone) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    VIRec* other = qxtest::MakeHeldFixtureVI("openother.vi");
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    int32 vref = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(StartOpenAdder(a, &vref, &pending), kVIRefErrPending);
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    const int32 again = OpenLocalAt(other, vref);
    ASSERT_EQ(again, vref);
    EXPECT_EQ(Await(kVIRefErrPending, pending), kVIRefErrBadVIRef);
    int32 viPairs = -1, objPairs = -1;
    ASSERT_TRUE(TSClientPairCounts(ResolveQXAppRef(a), &viPairs, &objPairs));
    EXPECT_EQ(viPairs, 0);
    VIRef* ref = ResolveVIRef(again);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->vi, other);
    EXPECT_EQ(ref->app, ThisAppObj());
    EXPECT_EQ(ReleaseVIRef(again), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
}

// The VI Server stops and starts again with a reference to a remote VI
// open: its pair is left behind with the number of the earlier start, which
// the new start hands to another reference of the stand-in. A call of the
// stand-in does not go out through that pair (the server's reference it
// names is of the earlier start too), and the end of the connection does
// not release the new reference.
TEST_F(TCPClientTest, APairLeftFromAnEarlierStartNeitherCallsNorClosesTheNextStartsReference) {
    using qxtest::TSAdder;
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
    VIRec* standIn = DSVI(ds);
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIServerSetSettings({true, true, true, false});
    const int32 again = qxtest::OpenAtRefnum(standIn, vref, [&] {
        VIRef* r = nullptr;
        EXPECT_EQ(NewVIRef(standIn, &r), kMgErrNone);
        return r ? r->cookie : 0;
    });
    ASSERT_EQ(again, vref);
    {
        AdderCall call(ds, 2.5);
        void* started = nullptr;
        ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        EXPECT_EQ(gCall.err, 66);
        EXPECT_EQ(call.y, 0.0);
    }
    EXPECT_EQ(TSAdder::entered.load(), 0);
    TCPServerStop();
    ASSERT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    VIRef* ref = ResolveVIRef(again);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->vi, standIn);
    EXPECT_EQ(ReleaseVIRef(again), 0);
}

// Has the running VI Server's application-reference jar hand refnum wanted
// to the reference that open() makes next (open answers its refnum), as
// OpenAtRefnum does in the VI-reference jar: references of this
// application take the slots up to the wanted one, which is then taken and
// freed until its next generation is the wanted one. Answers what open()
// answered. Needs a jar that has made no reference since the start.
template <typename Open> int32 AppRefAt(int32 wanted, Open open) {
    const uInt32 slot = uInt32(wanted) & kMCIndexMask;
    const uInt32 generation = uInt32(wanted) >> kMCGenerationShift;
    std::vector<int32> bare;
    int32 onSlot = 0;
    for (uInt32 i = 0; i <= slot + 1 && !onSlot; ++i) {
        const int32 r = NewQXAppRef(ThisAppObj());
        if (!r) break;
        if ((uInt32(r) & kMCIndexMask) == slot)
            onSlot = r;
        else
            bare.push_back(r);
    }
    auto next = [](uInt32 g) { return g == uInt32(kMCGenerationMask) ? 1u : g + 1; };
    uInt32 last = uInt32(onSlot) >> kMCGenerationShift;
    if (onSlot) {
        EXPECT_EQ(DisposeQXAppRef(onSlot), kMgErrNone);
    }
    for (int i = 0; onSlot && i <= kMCGenerationMask && next(last) != generation; ++i) {
        const int32 r = NewQXAppRef(ThisAppObj());
        if (!r) break;
        last = uInt32(r) >> kMCGenerationShift;
        EXPECT_EQ(DisposeQXAppRef(r), kMgErrNone);
    }
    const int32 opened = onSlot ? open() : 0;
    for (int32 r : bare)
        EXPECT_EQ(DisposeQXAppRef(r), kMgErrNone);
    return opened;
}

// The VI Server stops and starts again while an application reference to a
// remote application is open (its open still waiting for the greeting, or
// done); the new start hands the number to a reference of this application.
// Neither the open's failure nor the client's shutdown disposes of that
// reference: the remote application's own went with the earlier start.
TEST_F(TCPClientTest, AnApplicationReferenceOfAnEarlierStartLeavesTheNextStartsReferenceAlone) {
    struct Case {
        const char* name;
        bool greeted; // else the open fails after the start: the server goes before its greeting
    };
    for (const Case& c : {Case{"shutdown", true}, Case{"failed open", false}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> go;
        std::shared_future<void> gone = go.get_future().share();
        RawServer raw(
            [&](int fd) {
                uint8_t greeting[16];
                if (!c.greeted && !qxtest::tcp::ReadExact(fd, greeting, 16, kWaitMs)) return;
                gone.wait_for(std::chrono::milliseconds(kWaitMs));
            },
            c.greeted);
        int32 a = 0;
        AsyncRef* pending = nullptr;
        ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, raw.Port(), kWaitMs, &a, &pending), kVIRefErrPending);
        ASSERT_NE(a, 0);
        if (c.greeted) {
            ASSERT_EQ(Await(kVIRefErrPending, pending), 0);
        }
        EXPECT_EQ(VIServerInit(false), kMgErrNone);
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        VIServerSetSettings({true, true, true, false});
        const int32 again = AppRefAt(a, [] { return NewQXAppRef(ThisAppObj()); });
        ASSERT_EQ(again, a);
        if (c.greeted) {
            TCPClientUninit();
            ASSERT_EQ(TCPClientInit(), kMgErrNone);
        } else {
            go.set_value();
            EXPECT_NE(Await(kVIRefErrPending, pending), 0);
        }
        EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
        EXPECT_EQ(ResolveQXAppRef(again), ThisAppObj());
        EXPECT_EQ(DisposeQXAppRef(again), kMgErrNone);
        if (c.greeted) go.set_value();
    }
}

// An open of a named host is given up while the remote application's open
// it made waits for the greeting; the VI Server stops and starts again and
// hands that reference's number to another application reference. The
// greeting then completes the open nobody waits for: its reference is not
// released by number, and the new start's, a live reference of another
// remote application (this engine's own server), stays.
TEST_F(TCPClientTest, AGivenUpOpenOfANamedHostLeavesTheNextStartsReferenceAlone) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::atomic<bool> asked{false};
    std::promise<void> go;
    std::shared_future<void> greet = go.get_future().share();
    RawServer raw(
        [&](int fd) {
            uint8_t h[16];
            if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
            asked.store(true);
            if (greet.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready ||
                !qxtest::tcp::SendAll(fd, tsgolden::kGreetingReply.data(), 16, kWaitMs))
                return;
            while (qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) {
            }
        },
        false);
    QxNameParams bounds;
    bounds.boundMs = kWaitMs / 2;
    QxAccessNamesSetParams(bounds);
    mNames->AddForward("vis-server", 0x7F000001);
    mNames->SetDelay(100);
    int32 a = 0;
    AsyncRef* pending = nullptr;
    const uChar name[] = "\x0A"
                         "vis-server";
    ASSERT_EQ(TSOpenAppRefByTCP(name, raw.Port(), kWaitMs, &a, &pending), kVIRefErrPending);
    ASSERT_TRUE(Pump([&] { return asked.load(); }, kWaitMs));
    const int32 opened = a;
    ASSERT_NE(opened, 0);
    EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIServerSetSettings({true, true, true, false});
    int32 again = 0;
    EXPECT_EQ(AppRefAt(opened, [&] { return OpenApp(mPort, &again) == 0 ? again : 0; }), opened);
    ASSERT_EQ(again, opened);
    AppRefObj* other = ResolveQXAppRef(again);
    ASSERT_NE(other, nullptr);
    go.set_value();
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 1; }, kWaitMs));
    EXPECT_EQ(ResolveQXAppRef(again), other);
    int32 v = 0;
    InstallMembers();
    EXPECT_EQ(GetAppI32(again, 16, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ReleaseAppRef(again), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
}

// The client's vector writer produces the bytes the server reads.
TEST(TCPPacketFlattenParams, WritesTheRequestBody) {
    static const std::vector<uChar> i32 = NativeTD(tsgolden::kTDI32);
    static const std::vector<uChar> boolean = NativeTD(tsgolden::kTDBoolean);
    int32 value = 0;
    uChar yes = 1, no = 0;
    QXAttrEntry plugIn{5, 0x20, const_cast<uChar*>(i32.data()), 1, &value};
    QXAttrEntry inputs[2] = {{0, 0, const_cast<uChar*>(boolean.data()), 0, &yes},
                             {0, 0, const_cast<uChar*>(boolean.data()), 0, &no}};
    struct Case {
        const char* what;
        int32 ref, classId, methodId, count;
        const QXAttrEntry* vec;
        int32 code;
        const Bytes* golden;
    };
    const Case cases[] = {
        {"plug-in property", 0x301, 13, -1, 1, &plugIn, kTSObjAttrVectorSendForPlugInObject,
         &tsgolden::kPlugInPropertyRequest},
        {"VI method", 0x101, kQXClassVI, 1003, 2, inputs, kTSVIDoMethodSend, &tsgolden::kVIMethodRequest},
    };
    for (const Case& c : cases) {
        UPtr buffer = nullptr;
        int32 size = 0;
        ASSERT_EQ(TCPPacketFlattenParams(c.ref, c.classId, c.methodId, 0, c.count, c.vec, 0, c.code, &buffer, &size), 0)
            << c.what;
        const Bytes body(c.golden->begin() + 16, c.golden->end());
        EXPECT_EQ(Bytes(buffer, buffer + size), body) << c.what;
        DSDisposePtr(buffer);
    }
}

} // namespace

namespace {

// What a raw server saw of one request.
struct Seen {
    int32_t code = -1;
    int32_t uid = 0;
    Bytes payload;
};

// A raw server that answers a script of requests in order: each step names
// the request code it expects and its answer (header error, reply payload).
struct ScriptStep {
    int32_t expect;
    int32_t error;
    Bytes reply;
    int32_t replyCode = -1; // -1: the request's own reply code
};

// Get object reference, its properties and methods, type casts, a new
// object, a new VI and releases against a server written by hand; then the
// server goes and the stand-ins go with it.
// An application reference opened while the VI Server here is stopped is
// refused as the stopped VI Server refuses every open (1025), not as a lack
// of memory; once it runs again the open succeeds.
TEST_F(TCPClientTest, AnOpenWhileTheVIServerIsStoppedIsRefusedAsStopped) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
    int32 a = 0;
    EXPECT_EQ(OpenApp(mPort, &a), kVIRefErrBadAppRef);
    EXPECT_EQ(a, 0);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIServerSetSettings({true, true, true, false});
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

TEST_F(TCPClientTest, ObjectReferencesOfARemoteApplication) {
    constexpr int32_t kVI = 0x99, kObj = 0x5151, kOther = 0x6262, kNewObj = 0x7373, kNewVI = 0x8484,
                      kCancelled = 0x9191;
    Bytes newVIReply = Longs({kNewVI});
    newVIReply.push_back(8);
    for (char ch : std::string("Fresh.vi"))
        newVIReply.push_back(uint8_t(ch));
    const std::vector<ScriptStep> script = {
        {kTSGetVIRefSend, 0, Longs({kVI, 0})},
        {kTSGetObjRefSend, 0, Longs({kObj})},
        {kTSObjAttrVectorSend, 0, I32ReplyVector(true, 33, 31)},
        {kTSObjDoMethodSend, 0, I32ReplyVector(false, 0, 32)},
        {kTSTypeCastObjSend, 0, Longs({kObj})},
        {kTSTypeCastObjSend, 0, Longs({kOther})},
        {kTSReleaseObjRef, 0, {}},
        {kTSTypeCastObjSend, 0, Longs({kObj}), kTSCreateNewVIObjReturn},
        {kTSCreateNewVIObjSend, 0, Longs({kNewObj})},
        {kTSCreateNewVISend, 0, newVIReply},
        {kTSReleaseObjRef, 0, {}},
        {kTSGetObjRefSend, 53, {}},
        {kTSGetObjRefSend, 0, Longs({kCancelled})},
        {kTSReleaseObjRef, 0, {}},
    };
    std::mutex seenLock;
    std::vector<Seen> seen;
    std::promise<void> finish;
    auto finished = finish.get_future();
    RawServer raw([&](int fd) {
        for (const ScriptStep& step : script) {
            Seen s;
            if (!RawServer::NextRequest(fd, &s.code, &s.uid, &s.payload)) return;
            {
                std::lock_guard<std::mutex> hold(seenLock);
                seen.push_back(s);
            }
            if (s.code != step.expect) return;
            const int32_t reply = step.replyCode >= 0 ? step.replyCode : TSReplyCode(s.code);
            if (reply < 0) continue;
            Bytes msg = qxtest::ts::Message(step.error, reply, s.uid, step.error ? Bytes{} : step.reply);
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
        }
        finished.wait_for(std::chrono::milliseconds(kWaitMs));
    });
    ASSERT_NE(raw.Port(), 0);
    auto last = [&] {
        std::lock_guard<std::mutex> hold(seenLock);
        return seen.empty() ? Seen{} : seen.back();
    };
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    AppRefObj* app = ResolveQXAppRef(a);
    AsyncRef* pending = nullptr;
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    MgErr err = 0;

    // Get: the request names the owner by the server's reference.
    TSGetObjRefArgs get;
    get.ownerVIRef = vref;
    get.refTD = &kObj5TD.head;
    err = app->OpenObjRef(&get);
    ASSERT_EQ(Await(err, get.pending), 0);
    Seen s = last();
    ASSERT_EQ(s.code, kTSGetObjRefSend);
    ASSERT_GE(s.payload.size(), 8u);
    EXPECT_EQ(qxtest::ts::GetLong(s.payload.data()), kVI);
    EXPECT_EQ(qxtest::ts::GetLong(s.payload.data() + 4), 0);
    QXObjRef* obj = nullptr;
    ASSERT_EQ(QXObjRefToObj(get.objRef, &obj), 0);
    EXPECT_EQ(obj->app, app);
    EXPECT_EQ(obj->vi, ResolveVIRef(vref)->vi);
    EXPECT_EQ(obj->flags & kProxyObjRefFlags, 0u);

    // Properties and methods carry the server's object reference and class.
    int32 v = 0;
    QXAttrEntry pe = Entry(1, 33, I32().data(), &v);
    MgErr ierr = 0;
    int32 fail = 0;
    EXPECT_EQ(
        AwaitCall(
            [&] { return QXObjAttrVector(get.objRef, 5, 1, &pe, kVIRefOptLocal, &ierr, &fail, nullptr, &pending); },
            &pending),
        0);
    EXPECT_EQ(v, 31);
    s = last();
    ASSERT_GE(s.payload.size(), 8u);
    EXPECT_EQ(qxtest::ts::GetLong(s.payload.data()), kObj);
    EXPECT_EQ(qxtest::ts::GetLong(s.payload.data() + 4), 5);
    int32 out = 0;
    QXAttrEntry me = Entry(1, 0, I32().data(), &out);
    EXPECT_EQ(
        AwaitCall([&] { return QXObjDoMethod(get.objRef, 5, 9, 1, &me, kVIRefOptLocal, nullptr, &pending); }, &pending),
        0);
    EXPECT_EQ(out, 32);
    EXPECT_EQ(qxtest::ts::GetLong(last().payload.data() + 8), 9);

    // Type casts: the same object back is the local reference; another one
    // is released and refused.
    int32 cast = 0;
    err = app->TypeCastObjRef(obj, &kObj5TD.head, &kObj6TD.head, 0, &cast, nullptr, &pending);
    EXPECT_EQ(Await(err, pending), 0);
    EXPECT_EQ(cast, get.objRef);
    cast = 0;
    err = app->TypeCastObjRef(obj, &kObj5TD.head, &kObj6TD.head, 0, &cast, nullptr, &pending);
    EXPECT_EQ(Await(err, pending), 42);
    EXPECT_EQ(cast, 0);
    EXPECT_TRUE(Pump([&] { return last().code == kTSReleaseObjRef; }, kWaitMs));
    EXPECT_EQ(last().uid, kOther);
    // A reply of another kind is not read (and nothing is released for it).
    err = app->TypeCastObjRef(obj, &kObj5TD.head, &kObj6TD.head, 0, &cast, nullptr, &pending);
    EXPECT_EQ(Await(err, pending), 42);
    EXPECT_EQ(cast, 0);

    // A new object and a new VI from a template VI.
    TSNewVIObjArgs newObj;
    newObj.ownerVIRef = vref;
    newObj.refTD = &kObj6TD.head;
    err = app->NewVIObject(&newObj);
    ASSERT_EQ(Await(err, newObj.pending), 0);
    EXPECT_TRUE(IsAQXObjRef(newObj.objRef));
    int32 newVI = 0;
    TSNewVIArgs nv;
    nv.templateVIRef = vref;
    nv.viRef = &newVI;
    err = app->NewVI(&nv);
    ASSERT_EQ(Await(err, nv.pending), 0);
    EXPECT_EQ(qxtest::ts::GetLong(last().payload.data() + 8), kVI);
    VIRef* fresh = ResolveVIRef(newVI);
    ASSERT_NE(fresh, nullptr);
    ConstPStr freshName = VIServerVIName(fresh->vi);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(freshName) + 1, freshName[0]),
              "Fresh.vi@127.0.0.1:" + std::to_string(raw.Port()));

    // Closing the object reference releases the server's.
    EXPECT_EQ(ReleaseQXObjRef(get.objRef), 0);
    EXPECT_FALSE(IsAQXObjRef(get.objRef));
    EXPECT_TRUE(Pump([&] { return last().uid == kObj; }, kWaitMs));
    EXPECT_EQ(last().code, kTSReleaseObjRef);
    // A refused get leaves no stand-in.
    TSGetObjRefArgs refused;
    refused.ownerVIRef = vref;
    refused.refTD = &kObj5TD.head;
    err = app->OpenObjRef(&refused);
    EXPECT_EQ(Await(err, refused.pending), 53);
    EXPECT_FALSE(IsAQXObjRef(refused.objRef));
    // A get given up before its reply: the server's reference that comes
    // back is released again, and so is the stand-in.
    TSGetObjRefArgs dropped;
    dropped.ownerVIRef = vref;
    dropped.refTD = &kObj5TD.head;
    ASSERT_EQ(app->OpenObjRef(&dropped), 55);
    EXPECT_EQ(KillQXObjAsyncRef(dropped.pending), 0);
    EXPECT_TRUE(Pump([&] { return last().uid == kCancelled && last().code == kTSReleaseObjRef; }, kWaitMs));
    EXPECT_FALSE(IsAQXObjRef(dropped.objRef));
    int32 viPairs = 0, objPairs = 0;
    ASSERT_TRUE(TSClientPairCounts(app, &viPairs, &objPairs));
    EXPECT_EQ(viPairs, 2);
    EXPECT_EQ(objPairs, 1);

    // The server goes: the stand-ins still open go with the connection.
    finish.set_value();
    EXPECT_TRUE(
        Pump([&] { return !IsAQXObjRef(newObj.objRef) && !ResolveVIRef(newVI) && !ResolveVIRef(vref); }, kWaitMs));
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

} // namespace
