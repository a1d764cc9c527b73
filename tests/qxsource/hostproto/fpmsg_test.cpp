// The remote-panel message set end to end: test clients (rpclient) on
// loopback reach the HTTP server's real listener through the RT proxy and its
// in-process host side, open panels of fixture VIs whose clumps write
// indicators through the compiled-code callback table (fp_clumps.S), ask for
// control, run the VI, set controls and answer dialogs. The test thread is
// the engine's main thread; clients run beside it.

#include <optional>

#include "qxsource/exec/vistateseams.h"
#include "qxsource/hostproto/rtpanelseams.h"
#include "tests/qxsource/hostproto/fpmsg_fixture.h"
#include "tests/qxsource/hostproto/queue_full.h"
#include "tests/support/failalloc.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace qxtest {
namespace {

// ---- Opening -----------------------------------------------------------------------------------

TEST_F(FPMsgTest, OpenGivesThePanelDescription) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    t->vi->viFlags = 0x11223344;
    t->vi->viFlags2 = 0x55;
    t->vi->execFlags = 0;
    t->vi->refListWord = 0x2720;
    t->vi->rtMenu.menuWord = 0x2760;
    t->ds->panelFlags = 3;
    t->ds->viFlag1000 = 1;
    RPClient& c = NewClient();
    RPPacket p;
    ASSERT_TRUE(Open(c, "/folder/fpv.vi", &p));
    ASSERT_EQ(p.Op(), 17);
    const int32_t ref = p.Word(0);
    EXPECT_TRUE(IsAVIRef(ref));
    // Golden: the fixed area from the VI's description record, then its
    // blobs; this VI has no stored image and shows no panel, so all six are
    // empty.
    std::vector<uint8_t> want;
    PutBE(want, 0x11223344);
    PutBE(want, 0x55);
    PutBE(want, 0);
    PutBE(want, kVIStateIdle);
    std::vector<uint8_t> name(256, 0);
    name[0] = 6;
    std::memcpy(&name[1], "fpv.vi", 6);
    want.insert(want.end(), name.begin(), name.end());
    PutBE(want, 0x2720);    // 272
    PutBE(want, 0x2760);    // 276
    PutBE(want, kVITypeVI); // 280
    uint8_t native[4];
    std::memcpy(native, &ref, 4);
    want.insert(want.end(), native, native + 4); // 284: the reference as the engine holds it
    PutBE(want, 3);                              // 288: the record's 16-bit value at 286
    PutBE(want, 0);                              // 292: the panel-active byte
    PutBE(want, 0);                              // 296: no front-panel target
    PutBE(want, 1);                              // 300: the record's word at 328
    PutBE(want, 24);                             // 304: the blobs' size
    ASSERT_EQ(want.size(), 308u);
    for (int i = 0; i < 6; ++i)
        PutBE(want, 0);
    EXPECT_EQ(p.body, want);
    EXPECT_EQ(uint32_t(p.w[12]), want.size());
    RPPanelDescription d;
    ASSERT_TRUE(RPDecodePanelDescription(p, &d));
    EXPECT_EQ(d.name, "fpv.vi");
    EXPECT_EQ(d.blobs.size(), 6u);
    EXPECT_NE(Log().find("VIReqAllowed - \"fpv.vi\""), std::string::npos) << Log();
}

// With a panel shown, the description carries the panel's values (the panel
// data block) and the VI's stored image as blobs.
TEST_F(FPMsgTest, TheDescriptionOfAShownPanelCarriesItsImageAndValues) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    const int32 v = 77;
    std::memcpy(DCODisplayed(t->ds, DCOEntryAt(t->ds, 0)), &v, 4);
    const double x = 2.5;
    std::memcpy(DCODisplayed(t->ds, DCOEntryAt(t->ds, 2)), &x, 8);
    static const RQXPackageSeams pkg{[](VIRec*, uInt32 options, UHandle* image) -> MgErr {
        if (options != 0x200005) return kMgErrArg;
        *image = AZNewHandle(5);
        if (!*image) return kMgErrMemFull;
        std::memcpy(**image, "image", 5);
        return kMgErrNone;
    }};
    gRQXPackageSeams.Install(&pkg);
    RPClient& c = NewClient();
    RPPacket p;
    const bool opened = Open(c, "fpv.vi", &p);
    gRQXPackageSeams.Remove();
    ASSERT_TRUE(opened);
    ASSERT_EQ(p.Op(), 17);
    RPPanelDescription d;
    ASSERT_TRUE(RPDecodePanelDescription(p, &d));
    EXPECT_EQ(d.word296, 1u);
    // The image, the empty pair, the panel data block, three empty blobs.
    ASSERT_EQ(d.blobs.size(), 7u);
    EXPECT_EQ(d.blobs[0], std::vector<uint8_t>({'i', 'm', 'a', 'g', 'e'}));
    EXPECT_TRUE(d.blobs[1].empty() && d.blobs[2].empty());
    std::vector<uint8_t> panel;
    PutBE(panel, 3);
    PutBE(panel, 0), PutBE(panel, 4), PutBE(panel, 77);                          // the int32
    PutBE(panel, 1), PutBE(panel, 4), PutBE(panel, 0);                           // an empty array
    PutBE(panel, 2), PutBE(panel, 8), PutBE(panel, 0x40040000), PutBE(panel, 0); // 2.5
    EXPECT_EQ(d.blobs[3], panel);
    for (size_t i = 4; i < d.blobs.size(); ++i)
        EXPECT_TRUE(d.blobs[i].empty());
    size_t sum = 0;
    for (const auto& b : d.blobs)
        sum += 4 + b.size();
    EXPECT_EQ(d.blobBytes, sum);
}

TEST_F(FPMsgTest, RefusalsCarryTheirReasonAndLogWord) {
    TestVI* broken = PanelVI("broken.vi");
    TestVI* global = PanelVI("global.vi");
    TestVI* secret = PanelVI("secret.vi");
    ASSERT_TRUE(broken && global && secret);
    broken->vi->eState = 0;
    global->vi->viFlags |= 0x80000;
    struct Case {
        std::vector<uint8_t> body;
        int32_t reason;
        const char* word;
    };
    const Case cases[] = {
        {PStrBytes("/"), 0, "-"},
        {PStrBytes("secret.vi"), 1, "VIAccessDenied"},
        {PStrBytes("broken.vi"), 2, "VIIsBroken"},
        {PStrBytes("global.vi"), 3, "WrongVIType"},
        {PStrBytes("nowhere.vi"), 4, "VIIsNotInMemory"},
    };
    RPClient& c = NewClient();
    for (const Case& k : cases) {
        RPPacket p;
        ASSERT_TRUE(C([&] {
            c.Send(2, 0, {}, k.body);
            return c.WaitFor(24, &p);
        })) << k.word;
        EXPECT_EQ(p.Word(4), '*');
        EXPECT_EQ(p.Word(5), k.reason) << k.word;
        EXPECT_NE(Log().find(std::string("VIReqDenied ") + k.word), std::string::npos) << k.word << "\n" << Log();
    }
}

// Every truncation of an open request is refused with reason 0; the
// connection stays usable.
TEST_F(FPMsgTest, TruncatedOpenRequestsAreRefused) {
    ASSERT_NE(PanelVI("fpv.vi"), nullptr);
    RPClient& c = NewClient();
    const std::vector<uint8_t> full = PStrBytes("fpv.vi");
    for (size_t n = 1; n < full.size(); ++n) {
        RPPacket p;
        ASSERT_TRUE(C([&] {
            c.Send(2, 0, {}, std::vector<uint8_t>(full.begin(), full.begin() + long(n)));
            return c.WaitFor(24, &p);
        })) << n;
        EXPECT_EQ(p.Word(5), 0);
    }
    RPPacket p;
    ASSERT_TRUE(Open(c, "fpv.vi", &p));
    EXPECT_EQ(p.Op(), 17);
}

TEST_F(FPMsgTest, AttachSendsEveryDCOThenTheStatus) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    int32 v = 77;
    std::memcpy(DCODisplayed(t->ds, DCOEntryAt(t->ds, 0)), &v, 4);
    std::vector<RPPacket> got;
    Seat c{"client", kWatching, &got};
    FPSetNetLoadLogging(1);
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&c}));
    ASSERT_EQ(got.size(), 4u);
    // The panel's packets are counted for its observer, sent and received.
    auto* o = static_cast<RemoteFPObserver*>(FindRemoteFPObserver(t->vi, ConnOf(c.ref)));
    ASSERT_NE(o, nullptr);
    EXPECT_GT(o->trafficA.Sum(0, 0xFFFFFFFF), 4u * 52);
    FPSetNetLoadLogging(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[size_t(i)].Op(), 20);
        EXPECT_EQ(got[size_t(i)].Word(5), i);
    }
    // The value flattened, as the host's display update carries it.
    RPDCOData d;
    ASSERT_TRUE(RPDecodeDCOData(got[0], &d));
    EXPECT_EQ(d.flatSize, 4);
    EXPECT_EQ(d.charts, 0);
    EXPECT_EQ(d.value, std::vector<uint8_t>({0, 0, 0, 77}));
    ASSERT_TRUE(RPDecodeDCOData(got[1], &d));
    EXPECT_EQ(d.value, std::vector<uint8_t>({0, 0, 0, 0})); // an empty array
    EXPECT_EQ(got[3].Op(), 22);
    EXPECT_EQ(got[3].Word(6), kVIStateIdle);
    EXPECT_EQ(StatusOf(t, c.ref), kFPStatusWatching);
    // A second acknowledgement only logs.
    EXPECT_TRUE(C([&] {
        c->Send(3, c.ref);
        return true;
    }));
    EXPECT_TRUE(Silent(c, 20));
    EXPECT_EQ(FPObserverCount(t->vi), 2);
}

// ---- Control -------------------------------------------------------------------------------------

TEST_F(FPMsgTest, ControlIsGrantedQueuedLimitedAndPassedOn) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a"}, b{"b"}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &b, &w}));
    RPPacket p;
    // Nobody but the target holds the panel: granted.
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    EXPECT_EQ(p.Word(5), 2);
    EXPECT_EQ(StatusOf(t, a.ref), kFPStatusControlling);
    EXPECT_EQ(FindPrimaryFPObserver(t->vi)->status, kFPStatusWatching);
    EXPECT_NE(Log().find("ControlGranted - \"fpv.vi\""), std::string::npos);
    // B queues behind A; A's clock starts with the default limit.
    ASSERT_TRUE(C([&] { return b->Send(10, b.ref), b->WaitFor(26, &p); }));
    EXPECT_EQ(p.Word(5), 1);
    EXPECT_EQ(StatusOf(t, b.ref), kFPStatusWaiting);
    ASSERT_TRUE(Expect(a, 58, &p));
    EXPECT_EQ(p.Word(5), 300);
    EXPECT_GT(ControlTimerSecs(), 0);
    EXPECT_LE(ControlTimerSecs(), 300);
    // The controller's clock check restarts its time; it names a tracked
    // object. A timer pending past the new limit is started afresh.
    const WindowRef app = WWindowFromValue(kWAppWindow);
    ASSERT_TRUE(WKillTimer(app, kFPControlTimerId));
    ASSERT_TRUE(WStartTimer(app, 3600 * 1000, kFPControlTimerId));
    ASSERT_TRUE(C([&] { return a->Send(11, a.ref), a->WaitFor(58, &p); }));
    EXPECT_EQ(p.Word(5), 300);
    EXPECT_GT(ControlTimerSecs(), 0);
    EXPECT_LE(ControlTimerSecs(), 300);
    // One due sooner is kept: its expiry starts it again for what is left.
    ASSERT_TRUE(WKillTimer(app, kFPControlTimerId));
    ASSERT_TRUE(WStartTimer(app, 60 * 1000, kFPControlTimerId));
    ASSERT_TRUE(C([&] { return a->Send(11, a.ref), a->WaitFor(58, &p); }));
    EXPECT_GT(ControlTimerSecs(), 0);
    EXPECT_LE(ControlTimerSecs(), 60);
    ASSERT_TRUE(C([&] { return a->Send(57, a.ref, {0, 0, 3, 4}), true; }));
    ASSERT_TRUE(Pump([&] {
        FPObserver* o = FindRemoteFPObserver(t->vi, ConnOf(a.ref));
        return o && o->IsTrackingObject(3, 4);
    }));
    // W asks later: it waits longer than B does.
    gNow += 10;
    ASSERT_TRUE(C([&] { return w->Send(10, w.ref), w->WaitFor(26, &p); }));
    EXPECT_EQ(p.Word(5), 1);
    // A second request of a waiting client changes nothing.
    ASSERT_TRUE(C([&] { return b->Send(10, b.ref), true; }));
    EXPECT_TRUE(Silent(b, 26));
    // Run and values only from the controller.
    work(t)->writes = 3;
    ASSERT_TRUE(C([&] { return b->Send(4, b.ref), true; }));
    EXPECT_TRUE(Silent(b, 19));
    EXPECT_EQ(t->state(), kVIStateIdle);
    // The limit runs out: A is told (35, 0) and keeps status 3.
    gNow += 300;
    FPControlTimeout();
    ASSERT_TRUE(Expect(a, 35, &p));
    EXPECT_EQ(p.Word(5), 0);
    EXPECT_EQ(StatusOf(t, a.ref), kFPStatusReleased);
    EXPECT_EQ(StatusOf(t, b.ref), kFPStatusWaiting);
    // A gives up: the longest waiter (B) gets control.
    ASSERT_TRUE(C([&] { return a->Send(14, a.ref), true; }));
    ASSERT_TRUE(Expect(b, 26, &p));
    EXPECT_EQ(p.Word(5), 2);
    EXPECT_EQ(StatusOf(t, b.ref), kFPStatusControlling);
    EXPECT_EQ(StatusOf(t, w.ref), kFPStatusWaiting);
    EXPECT_EQ(StatusOf(t, a.ref), kFPStatusWatching);
}

TEST_F(FPMsgTest, HostListWithoutControlRefuses) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    const uChar entry[] = "\x02+*";
    UHandle list = AZNewHandle(4 + 3);
    const int32 one = 1;
    std::memcpy(*list, &one, 4);
    std::memcpy(*list + 4, entry, 3);
    ASSERT_EQ(QXSSpecifyTcpAccess(&qxweb::Srv().tcpTable, reinterpret_cast<CPStrHandle>(list)), kMgErrNone);
    AZDisposeHandle(list);
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    EXPECT_EQ(p.Word(5), 0);
    EXPECT_EQ(StatusOf(t, a.ref), kFPStatusWatching);
}

TEST_F(FPMsgTest, TheControllerRunsTheVIAndSetsControls) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a"}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    ASSERT_EQ(p.Word(5), 2);
    // A watcher's run is ignored; the controller's runs the VI, whose
    // indicator writes reach the watcher as opcode 20.
    work(t)->writes = 6;
    ASSERT_TRUE(C([&] { return w->Send(4, w.ref), true; }));
    FPEnginePass();
    EXPECT_EQ(t->state(), kVIStateIdle);
    EXPECT_EQ(work(t)->count, 0);
    ASSERT_TRUE(C([&] { return a->Send(4, a.ref), true; }));
    // The values come flattened (big-endian), as the host's do.
    auto valueOf = [](const RPPacket& q) {
        RPDCOData d;
        return RPDecodeDCOData(q, &d) && d.index == 0 && d.value.size() == 4
                   ? int32(d.value[0] << 24 | d.value[1] << 16 | d.value[2] << 8 | d.value[3])
                   : -1;
    };
    ASSERT_TRUE(C([&] {
        for (int i = 0; i < 20; ++i) {
            if (!w->WaitFor(20, &p)) return false;
            if (valueOf(p) == 5) return true;
        }
        return false;
    }));
    ASSERT_TRUE(Pump([&] { return t->state() == kVIStateIdle && t->e1()->state == 0; }));
    // A control value from the controller, in the same form (word 5 the
    // index, word 6 the flattened size, word 7 no chart entries), reaches the
    // diagram and the watcher.
    const int32 value = 1234;
    std::vector<uint8_t> body;
    PutBE(body, uint32_t(value));
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 0, body), true; }));
    ASSERT_TRUE(C([&] {
        for (int i = 0; i < 20; ++i) {
            if (!w->WaitFor(20, &p)) return false;
            if (valueOf(p) == value) return true;
        }
        return false;
    }));
    int32 got = 0;
    EXPECT_EQ(TransferDCOValue(t->ds, 0, &got, 0, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(got, value);
    // Truncated value packets, sizes or chart counts the body does not hold,
    // and a DCO the panel lacks change nothing.
    for (size_t n : {0u, 1u, 3u}) {
        std::vector<uint8_t> cut(body.begin(), body.begin() + long(n));
        ASSERT_TRUE(C([&] { return a->Send(7, a.ref, {0, 0, 0, 4, 0}, cut), true; }));
    }
    ASSERT_TRUE(C([&] { return a->Send(7, a.ref, {0, 0, 0, 8, 0}, body), true; }));
    ASSERT_TRUE(C([&] { return a->Send(7, a.ref, {0, 0, 0, 4, 1}, body), true; }));
    ASSERT_TRUE(C([&] { return a->Send(7, a.ref, {0, 0, 0, 0xFFFFFFFFu, 0}, body), true; }));
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 7, body), true; })); // no DCO 7
    EXPECT_TRUE(Silent(w, 20, a.client));
    got = 0;
    EXPECT_EQ(TransferDCOValue(t->ds, 0, &got, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(got, value);
}

// ---- Closing -------------------------------------------------------------------------------------

TEST_F(FPMsgTest, ClosingAPanelDropsItsQueuedMessagesAndTheLastClosesTheConnection) {
    TestVI* t = PanelVI("fpv.vi");
    TestVI* u = PanelVI("other.vi");
    ASSERT_TRUE(t && u);
    RPClient& a = NewClient();
    a.SetAutoAck(false);
    const int32_t r1 = OpenAttach(a, "fpv.vi");
    const int32_t r2 = OpenAttach(a, "other.vi");
    ASSERT_TRUE(r1 && r2);
    FPServerConnection* c = ConnOf(r1);
    ASSERT_NE(c, nullptr);
    // The client stops acknowledging: status messages pile up for both panels.
    for (int i = 0; i < 20; ++i) {
        FPPSendVIEStateChange(t->vi, 1);
        FPPSendVIEStateChange(u->vi, 1);
    }
    const int32 queued = c->WriteQueue().Count();
    ASSERT_GT(queued, 10);
    ASSERT_TRUE(C([&] { return a.Send(12, r1), true; }));
    ASSERT_TRUE(Pump([&] { return c->FindVIRef(r1) < 0; }));
    EXPECT_LT(c->WriteQueue().Count(), queued);
    EXPECT_EQ(FPObserverCount(t->vi), 1);
    EXPECT_FALSE(IsAVIRef(r1));
    ASSERT_TRUE(C([&] { return a.Send(29, r2), true; }));
    a.SetAutoAck(true);
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    EXPECT_FALSE(IsAVIRef(r2));
}

TEST_F(FPMsgTest, ClientsCannotUseEachOthersReferences) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(PanelVI("other.vi"), nullptr);
    ASSERT_NE(t, nullptr);
    Seat a{"a"};
    RPClient& b = NewClient("b");
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    ASSERT_NE(OpenAttach(b, "other.vi"), 0);
    // B closes A's panel: nothing happens to A.
    ASSERT_TRUE(C([&] { return b.Send(12, a.ref), b.Send(29, a.ref), true; }));
    RPPacket p;
    // B opens through A's reference: refused, reason 0.
    ASSERT_TRUE(Open(b, "fpv.vi", &p, a.ref));
    EXPECT_EQ(p.Op(), 24);
    EXPECT_EQ(p.Word(5), 0);
    // B attaches with A's reference: no observer for B.
    ASSERT_TRUE(C([&] { return b.Send(3, a.ref), true; }));
    EXPECT_TRUE(Silent(b, 22));
    EXPECT_TRUE(IsAVIRef(a.ref));
    EXPECT_EQ(FPObserverCount(t->vi), 2);
    FPServerConnection* cb = nullptr;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* x = FPResolveConnID(id); x && x != ConnOf(a.ref)) cb = x;
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(RemoveVIRefFromConnection(cb, a.ref), kFPErrBadVIRef);
    EXPECT_TRUE(IsAVIRef(a.ref));
    // A's own reference still opens its panel.
    ASSERT_TRUE(Open(a, "fpv.vi", &p, a.ref));
    EXPECT_EQ(p.Op(), 17);
    EXPECT_EQ(p.Word(0), a.ref);
}

// ---- Dialogs ---------------------------------------------------------------------------------------

struct Dialog {
    FPDialogCall call;
    Dialog() {
        call.occ = AllocOccur();
        call.result = 9;
    }
    ~Dialog() { DeallocOccur(call.occ); }
};

// The request id of a dialog packet, as the client echoes it (its bytes as sent).
int32_t DialogId(const RPPacket& p) {
    int32_t id;
    std::memcpy(&id, p.body.data() + 12, 4);
    return id;
}

TEST_F(FPMsgTest, DialogsAreAnsweredByTheController) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    RPPacket p;
    EXPECT_EQ(FPPDialog(t->vi, 7, 8, reinterpret_cast<ConstPStr>("\x05Hello"), "long", nullptr), kFPErrNoConnection);
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    Dialog d1, d2;
    ASSERT_EQ(FPPDialog(t->vi, 7, 8, reinterpret_cast<ConstPStr>("\x05Hello"), "long", &d1.call), kMgErrNone);
    ASSERT_TRUE(Expect(a, 43, &p));
    // Golden body but for the request id (word 3).
    std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0,   0,   7,   0,   0, 0,   8,   0,   0,   0,
                                 0, 0, 0, 0, 4, 'l', 'o', 'n', 'g', 5, 'H', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(p.body.size(), want.size());
    const int32_t id1 = DialogId(p);
    std::memset(p.body.data() + 12, 0, 4);
    EXPECT_EQ(p.body, want);
    EXPECT_EQ(p.Word(0), a.ref);
    ASSERT_EQ(FPPDialog2(t->vi, 3, 1, 2, reinterpret_cast<ConstPStr>("\x02Go"),
                         reinterpret_cast<ConstPStr>("\x06Yes|No"), nullptr, &d2.call, true),
              kMgErrNone);
    ASSERT_TRUE(Expect(a, 44, &p));
    want = {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'G', 'o', 6, 'Y', 'e', 's', '|', 'N', 'o'};
    const int32_t id2 = DialogId(p);
    std::memset(p.body.data() + 12, 0, 4);
    EXPECT_EQ(p.body, want);
    EXPECT_NE(id1, id2);
    // Unknown numbers are ignored; 41 answers the Boolean dialog, 40 the other.
    ASSERT_TRUE(C([&] { return a->Send(40, a.ref, {0, 0, uint32_t(id1 + id2 + 1)}), true; }));
    ASSERT_TRUE(C([&] { return a->Send(41, a.ref, {0, 0, uint32_t(id1), 1}), true; }));
    ASSERT_TRUE(Pump([&] { return __atomic_load_n(&d1.call.pending, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_EQ(d1.call.result, 1);
    EXPECT_EQ(d2.call.pending, 1);
    ASSERT_TRUE(C([&] { return a->Send(40, a.ref, {0, 0, uint32_t(id2)}), true; }));
    ASSERT_TRUE(Pump([&] { return __atomic_load_n(&d2.call.pending, __ATOMIC_ACQUIRE) == 0; }));
    // Answered without a button: the caller's result stays.
    EXPECT_EQ(d2.call.result, 9);
}

TEST_F(FPMsgTest, ForeignAndStaleAnswersAreIgnoredAndALostConnectionWakesEveryCaller) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a"}, b{"b"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &b}));
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    Dialog d[3];
    std::vector<int32_t> ids;
    for (Dialog& x : d) {
        ASSERT_EQ(FPPDialog(t->vi, 0, 0, reinterpret_cast<ConstPStr>("\x01?"), nullptr, &x.call), kMgErrNone);
        ASSERT_TRUE(Expect(a, 43, &p));
        ids.push_back(DialogId(p));
    }
    // B answers A's dialogs: B has none of its own, nothing happens.
    for (int32_t id : ids)
        ASSERT_TRUE(C([&] { return b->Send(41, b.ref, {0, 0, uint32_t(id), 1}), true; }));
    EXPECT_TRUE(Silent(b, 41));
    for (Dialog& x : d)
        EXPECT_EQ(x.call.pending, 1);
    // A's connection goes away: all three callers wake, results unchanged.
    a->Close();
    ASSERT_TRUE(Pump([&] { return d[0].call.pending == 0 && d[1].call.pending == 0 && d[2].call.pending == 0; }));
    for (Dialog& x : d)
        EXPECT_EQ(x.call.result, 9);
}

// Property-call results (8) and tag lists (61) are checked against their
// body before use: every truncation is dropped, the whole packet is served.
TEST_F(FPMsgTest, TruncatedResultsAndTagListsAreDropped) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    // Tag list: two names.
    std::vector<uint8_t> tags;
    PutBE(tags, 2);
    for (const char* n : {"dev1", "ai0"}) {
        const std::vector<uint8_t> b = PStrBytes(n);
        tags.insert(tags.end(), b.begin(), b.end());
    }
    for (size_t n = 1; n < tags.size(); ++n)
        ASSERT_TRUE(C(
            [&] { return a->Send(61, a.ref, {}, std::vector<uint8_t>(tags.begin(), tags.begin() + long(n))), true; }));
    EXPECT_TRUE(Silent(a, 62));
    ASSERT_TRUE(C([&] { return a->Send(61, a.ref, {}, tags), a->WaitFor(62, &p); }));
    EXPECT_EQ(p.body, tags);
    // A pending property call answered with one result entry of 36 bytes
    // whose count sits at body offset 8.
    Dialog d;
    FPServerConnection* c = ConnOf(a.ref);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(FPAddPendingCall(c, 77, new FPDialogAsyncRef(FPNewDialogWaiter(&d.call, t->vi))), kMgErrNone);
    std::vector<uint8_t> result(8, 0);
    PutBE(result, 1);
    result.resize(result.size() + 36, 0);
    for (size_t n = 0; n < result.size(); ++n)
        ASSERT_TRUE(C([&] {
            return a->Send(8, a.ref, {77, 0, 8}, std::vector<uint8_t>(result.begin(), result.begin() + long(n))), true;
        }));
    ASSERT_TRUE(C([&] { return a->Send(8, a.ref, {77, 0, uint32_t(-4)}, result), true; }));
    EXPECT_TRUE(Silent(a, 8));
    EXPECT_EQ(d.call.pending, 1);
    ASSERT_TRUE(C([&] { return a->Send(8, a.ref, {77, 0, 8}, result), true; }));
    EXPECT_TRUE(Pump([&] { return __atomic_load_n(&d.call.pending, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_TRUE(c->mPendingCalls.empty());
}

// Cancelling the pending dialogs, directly or by resetting a VI (here one
// waiting to retry), wakes the caller; a late answer finds nothing.
TEST_F(FPMsgTest, ResetWakesPendingDialogs) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"client", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    const std::pair<const char*, std::function<void()>> resets[] = {
        {"cancel", [] { FPPCancelPendingDialogs(); }},
        {"reset VI",
         [t] {
             t->vi->eState = kVIStateRetrying;
             EXPECT_EQ(ResetVI(t->ds, false), kMgErrNone);
             t->vi->eState = kVIStateIdle;
         }},
    };
    for (const auto& [what, reset] : resets) {
        SCOPED_TRACE(what);
        RPPacket p;
        Dialog d;
        ASSERT_EQ(FPPDialog(t->vi, 0, 0, reinterpret_cast<ConstPStr>("\x01?"), nullptr, &d.call), kMgErrNone);
        ASSERT_TRUE(Expect(a, 43, &p));
        EXPECT_EQ(d.call.pending, 1);
        reset();
        ASSERT_TRUE(Pump([&] { return __atomic_load_n(&d.call.pending, __ATOMIC_ACQUIRE) == 0; }));
        EXPECT_EQ(ConnOf(a.ref)->mPending.Count(), 0);
        ASSERT_TRUE(C([&] { return a->Send(41, a.ref, {0, 0, uint32_t(DialogId(p)), 1}), true; }));
        EXPECT_TRUE(Silent(a, 41));
        EXPECT_EQ(d.call.result, 9);
    }
}

// While no post of a thread's reaches the main thread (its queue full),
// what that thread leaves to the main thread is still done, by the main
// loop's next pass: a reset on another thread wakes the callers waiting for
// a client's answer, and a connection closed on the main thread goes and is
// no longer counted.
TEST_F(FPMsgTest, WhatCannotBePostedIsDoneByTheMainLoopsNextPass) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"client", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    Dialog d; // outlives the connection, woken or not
    {
        SCOPED_TRACE("a reset on another thread");
        RPPacket p;
        ASSERT_EQ(FPPDialog(t->vi, 0, 0, reinterpret_cast<ConstPStr>("\x01?"), nullptr, &d.call), kMgErrNone);
        ASSERT_TRUE(Expect(a, 43, &p));
        bool full = false;
        t->vi->eState = kVIStateRetrying;
        std::thread([&] {
            FailAllocs dry(kQueueDryFrom);
            full = FillEventQueue();
            if (full) {
                EXPECT_EQ(ResetVI(t->ds, false), kMgErrNone);
            }
        }).join();
        t->vi->eState = kVIStateIdle;
        ASSERT_TRUE(full) << "the event queue could still take a post";
        EXPECT_TRUE(Pump([&] { return __atomic_load_n(&d.call.pending, __ATOMIC_ACQUIRE) == 0; }));
        EXPECT_EQ(ConnOf(a.ref)->mPending.Count(), 0);
    }
    {
        SCOPED_TRACE("a connection closed");
        FPServerConnection* c = ConnOf(a.ref);
        ASSERT_NE(c, nullptr);
        const int32 before = FPConnectionCount();
        bool full = false;
        {
            FailAllocs dry(kQueueDryFrom);
            full = FillEventQueue();
            if (full) FPConnectionClose(c, kMgErrGeneric);
        }
        ASSERT_TRUE(full) << "the event queue could still take a post";
        EXPECT_TRUE(Pump([&] { return FPConnectionCount() == before - 1; }));
        EXPECT_EQ(ConnOf(a.ref), nullptr);
    }
}

// ---- Run-time menus, values, charts --------------------------------------------------------------

// Each menu request carries its words, its data and a request id; the
// client's answer 50 wakes the waiter whichever byte order the client
// echoes the id in (47's id travels in a converted word, the others' in
// words that are not).
TEST_F(FPMsgTest, MenuRequestsAreAnsweredInEitherByteOrder) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"client", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    RPPacket p;
    FPServerConnection* c = ConnOf(a.ref);
    ASSERT_NE(c, nullptr);
    FPObserver* o = FindRemoteFPObserver(t->vi, c);
    ASSERT_NE(o, nullptr);
    struct Case {
        int32_t op;
        int32_t words;  // request words before the id
        bool converted; // the id's word is converted on the wire
    };
    const Case cases[] = {{47, 1, true}, {45, 3, false}, {48, 2, false}, {49, 1, false}};
    const int32 words[3] = {0x01020304, 22, 33};
    const std::vector<uint8_t> data = {9, 8, 7, 6, 5};
    for (const Case& k : cases) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(testing::Message() << "op " << k.op << (swapped ? " swapped" : " as read"));
            Dialog d;
            auto* ref = new FPDialogAsyncRef(FPNewDialogWaiter(&d.call, t->vi));
            MgErr err = kMgErrArg;
            switch (k.op) {
            case 47:
                err = FPPMenuRequest1(o, words, ref);
                break;
            case 45:
                err = FPPMenuRequest2(o, words, data.data(), int32(data.size()), ref);
                break;
            case 48:
                err = FPPMenuRequest3(o, words, data.data(), int32(data.size()), ref);
                break;
            default:
                err = FPPMenuRequest4(o, words, data.data(), int32(data.size()), ref);
                break;
            }
            ASSERT_EQ(err, kMgErrNone);
            ASSERT_TRUE(Expect(a, k.op, &p));
            EXPECT_EQ(p.Word(0), a.ref);
            for (int32_t i = 0; i < k.words; ++i)
                EXPECT_EQ(p.Word(5 + i), words[i]) << i;
            EXPECT_EQ(p.body, k.op == 47 ? std::vector<uint8_t>{} : data);
            EXPECT_EQ(c->mPending.Count(), 1);
            // A client of the engine's byte order echoes the value it read;
            // one of the other order echoes the bytes of a converted word
            // swapped.
            uint32_t id = p.w[5 + k.words];
            if (swapped) id = __builtin_bswap32(id);
            ASSERT_TRUE(C([&] { return a->Send(50, a.ref, {0, 0, id}), true; }));
            ASSERT_TRUE(Pump([&] { return __atomic_load_n(&d.call.pending, __ATOMIC_ACQUIRE) == 0; }));
            EXPECT_EQ(c->mPending.Count(), 0);
        }
    }
    // Without a connection the pending reference is finished at once.
    Dialog d;
    EXPECT_EQ(
        FPPMenuRequest1(FindPrimaryFPObserver(t->vi), words, new FPDialogAsyncRef(FPNewDialogWaiter(&d.call, t->vi))),
        kFPErrNoConnection);
    EXPECT_EQ(d.call.pending, 0);
}

TEST_F(FPMsgTest, ValueMessagesCarryTheirWordsAndBodies) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    FPServerConnection* c = ConnOf(a.ref);
    ASSERT_NE(c, nullptr);
    const int32 words[7] = {0x1234, 6, 7, 8, 0x0A0B0C0D, 0x11121314, 11};
    RPPacket p;
    for (int32_t op : {51, 52}) {
        ASSERT_EQ(FPPSendValueMessage(c, op, a.ref, 0, words, nullptr, 0), kMgErrNone);
        ASSERT_TRUE(Expect(a, op, &p));
        EXPECT_EQ(p.Word(6), 6);
        EXPECT_EQ(p.Word(7), 7);
        EXPECT_EQ(p.Word(8), 8);
        EXPECT_EQ(p.body, (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 0x11, 0x12, 0x13, 0x14}));
        EXPECT_EQ(p.Word(5), op == 51 ? 0x1234 : 0);
        EXPECT_EQ(p.Word(11), op == 51 ? 11 : 0);
    }
    const std::vector<uint8_t> data = {1, 2, 3};
    const int32 w53[7] = {0, 6, 7, 0x01020304, 0, 10, 0};
    ASSERT_EQ(FPPSendValueMessage(c, 53, a.ref, 0, w53, data.data(), 3), kMgErrNone);
    ASSERT_TRUE(Expect(a, 53, &p));
    EXPECT_EQ(p.Word(6), 6);
    EXPECT_EQ(p.Word(7), 7);
    EXPECT_EQ(p.Word(9), 3);
    EXPECT_EQ(p.Word(10), 10);
    EXPECT_EQ(p.Word(12), 7);
    EXPECT_EQ(p.body, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3}));
    EXPECT_EQ(FPPSendValueMessage(c, 50, a.ref, 0, w53, nullptr, 0), kMgErrArg);
    EXPECT_EQ(FPPSendValueMessage(c, 53, a.ref, 0, w53, nullptr, 2), kMgErrArg);
}

// The controller clears a chart's history (30): the history empties and
// every client is told; watchers cannot, and unknown charts change nothing.
TEST_F(FPMsgTest, ChartHistoryIsClearedByTheControllerAndProtectedChartsAreAnnounced) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    t->vi->version = 0x1000;
    QXChartRecord* rec = chartWithRing(t, 4);
    ASSERT_NE(rec, nullptr);
    double v[3] = {1, 2, 3};
    ASSERT_EQ(QXChartAppendPending(t->ds, 2, 0, v, 3), kMgErrNone);
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    RPPacket p;
    // Each client's panel keeps its chart's previous x values (one history).
    FPServerConnection* ca = ConnOf(a.ref);
    ASSERT_NE(ca, nullptr);
    int32 n = -1;
    EXPECT_EQ(FPGetPrevXValues(ca, a.ref, 0, &n), nullptr);
    int32* xs = FPGetPrevXValues(ca, a.ref, 2, &n);
    ASSERT_NE(xs, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(xs[0], 0);
    xs[0] = 5;
    FPServerClearChartExtraInfo(t->vi, 2, 1); // no such history
    EXPECT_EQ(xs[0], 5);
    FPServerClearChartExtraInfo(t->vi, 2, 0);
    EXPECT_EQ(xs[0], 0);
    xs[0] = 6;
    struct Case {
        RPClient* from;
        int32_t ref;
        int32_t dco, chart;
        bool clears;
    };
    const Case cases[] = {
        {w.client, w.ref, 2, 0, false}, // not the controller
        {a.client, a.ref, 2, 1, false}, // no second chart
        {a.client, a.ref, 0, 0, false}, // DCO without a chart
        {a.client, a.ref, 2, 0, true},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(C([&] { return k.from->Send(30, k.ref, {0, 0, uint32_t(k.dco), uint32_t(k.chart)}), true; }));
        if (!k.clears) {
            EXPECT_TRUE(Silent(w, 30, k.from)) << k.dco << "/" << k.chart;
            continue;
        }
        for (RPClient* cl : {a.client, w.client}) {
            ASSERT_TRUE(Expect(*cl, 30, &p));
            EXPECT_EQ(p.Word(5), 2);
            EXPECT_EQ(p.Word(6), 0);
        }
    }
    EXPECT_EQ(xs[0], 0); // reset as the clear went out
    EXPECT_EQ(rec->pendingCount, 0);
    EXPECT_EQ(rec->hist.total, 0);
    EXPECT_EQ(rec->hist.held, 0);
    // A protected chart record: 25 to every client; an unknown chart sends nothing.
    EXPECT_EQ(FPPInitDisposeProtectedStripChartRec(t->ds, 3, 7), kMgErrArg);
    EXPECT_EQ(FPPInitDisposeProtectedStripChartRec(t->ds, 2, 7), kMgErrNone);
    for (RPClient* cl : {a.client, w.client}) {
        ASSERT_TRUE(Expect(*cl, 25, &p));
        EXPECT_EQ(p.Word(5), 0);
        EXPECT_EQ(p.Word(6), 2);
        EXPECT_EQ(p.Word(7), 7);
    }
    DSDisposeHandle(rec->hist.ring);
    rec->hist.ring = nullptr;
}

// Opcode 9 runs the VI's set-to-defaults code, for the controller only.
TEST_F(FPMsgTest, SetDefaultsRunsTheVIsCodeForTheControllerOnly) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    t->procs.slot[kCPSetAllDflt] = Code(QXF_Count);
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    RPPacket p;
    // The watcher's request is ignored: a tag list answered after it shows
    // it was served.
    std::vector<uint8_t> tags;
    PutBE(tags, 0);
    ASSERT_TRUE(C([&] { return w->Send(9, w.ref, {0, 0, 1}), w->Send(61, w.ref, {}, tags), w->WaitFor(62, &p); }));
    EXPECT_EQ(work(t)->count, 0);
    ASSERT_TRUE(C([&] { return a->Send(9, a.ref, {0, 0, 1}), true; }));
    ASSERT_TRUE(Pump([&] { return __atomic_load_n(&work(t)->count, __ATOMIC_ACQUIRE) == 1; }));
}

// A remote controller client's panel has its defaults set by the server
// that serves it: the request goes to the VI's observer connection, which,
// being a server connection here, builds no client opcode, and the VI's own
// code does not run. Asked for a VI that is no remote-client VI, the request
// is refused and logged.
TEST_F(FPMsgTest, SetDefaultsOfARemoteClientPanelAreLeftToItsServer) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    t->procs.slot[kCPSetAllDflt] = Code(QXF_Count);
    Seat w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&w}));
    const std::string misuse =
        "FPPCodeSetAllDfltMsg: This function should be called on a remote controller client panel";
    ReportCapture reports;
    EXPECT_EQ(FPPCodeSetAllDfltMsg(t->vi, 1), kMgErrArg);
    EXPECT_EQ(reports.Count(misuse), 1);
    t->vi->viFlags2 |= kVIFlag2RemotePanelClient;
    EXPECT_EQ(CodeSetAllDfltMsg(t->ds, 1), 0u);
    EXPECT_EQ(FPPCodeSetAllDfltMsg(t->vi, 1), kMgErrNone);
    t->vi->viFlags2 &= ~kVIFlag2RemotePanelClient;
    EXPECT_TRUE(Silent(w, kFPOpSetDefaults));
    EXPECT_EQ(__atomic_load_n(&work(t)->count, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(reports.Count(misuse), 1);
    // Without an observer connection nothing is posted.
    TestVI* lone = PanelVI("lone.vi");
    ASSERT_NE(lone, nullptr);
    lone->vi->viFlags2 |= kVIFlag2RemotePanelClient;
    EXPECT_EQ(FPPCodeSetAllDfltMsg(lone->vi, 1), kFPErrNoConnection);
    lone->vi->viFlags2 &= ~kVIFlag2RemotePanelClient;
}

// A client in control of a VI's panel gets the run controls asked of it:
// its control state is seen, and the requests (client opcodes) are posted
// to its connection, which builds none of them, so the client hears
// nothing. Without a client in control there is no state and no connection.
TEST_F(FPMsgTest, RunControlsOfAPanelAClientControlsGoToThatClient) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(FPRemoteControlState(t->vi), 0);
    ReportCapture reports;
    const std::string noConn = "FPPSendSignalFPActivity: could not find FPConnection";
    EXPECT_EQ(FPPSendSignalFPActivity(t->vi), kFPErrNoConnection);
    EXPECT_EQ(FPPAbortVIRemotely(t->vi), kFPErrNoConnection);
    EXPECT_EQ(FPPRunVIRemotely(t->vi, false), kFPErrNoConnection);
    EXPECT_EQ(reports.Count(noConn), 2);
    RPClient& a = NewClient("a");
    const int32_t ra = OpenAttach(a, "fpv.vi", nullptr, kFPOpAttachControlling);
    ASSERT_NE(ra, 0);
    const int32 state = FPRemoteControlState(t->vi);
    EXPECT_GE(state, 2);
    EXPECT_LE(state, 4);
    for (MgErr err : {FPPRunVIRemotely(t->vi, false), FPPRunVIRemotely(t->vi, true), FPPAbortVIRemotely(t->vi),
                      FPPSendSignalFPActivity(t->vi)})
        EXPECT_NE(err, kFPErrNoConnection);
    EXPECT_EQ(reports.Count(noConn), 2);
    for (int32 op : {int32(kFPOpRun), int32(kFPOpRunContinuous), int32(kFPOpAbort), int32(kFPOpActivity)})
        EXPECT_TRUE(Silent(a, op));
    // A remote-client VI has no client in control: its requests go to its
    // server's connection.
    t->vi->viFlags2 |= kVIFlag2RemotePanelClient;
    EXPECT_EQ(FPRemoteControlState(t->vi), 0);
    EXPECT_NE(FPPRunVIRemotely(t->vi, false), kFPErrNoConnection);
    t->vi->viFlags2 &= ~kVIFlag2RemotePanelClient;
}

// Clients attaching a panel (39, or 60 for a sub-panel) attach the VI's
// front panel to its main data space: it becomes active and its DCOs post
// for the clients. When the last client leaves the panel is detached; a
// host's panel attached meanwhile stays.
TEST_F(FPMsgTest, AttachingClientsAttachThePanelAndTheLastOneLeavingDetachesIt) {
    TestVI* t = PanelVI("fpv.vi");
    TestVI* u = PanelVI("other.vi");
    ASSERT_TRUE(t && u);
    auto active = [](TestVI* v) { return DSB(v->ds)->panelActive1 + DSB(v->ds)->panelActive2; };
    EXPECT_EQ(DSFrontPanel(t->ds), nullptr);
    EXPECT_EQ(active(t), 0);
    RPClient& a = NewClient("a");
    const int32_t ra = OpenAttach(a, "fpv.vi", nullptr, kFPOpAttachControlling);
    ASSERT_NE(ra, 0);
    EXPECT_NE(DSFrontPanel(t->ds), nullptr);
    EXPECT_EQ(active(t), 2);
    EXPECT_EQ(DCOStateOf(t->ds, DCOEntryAt(t->ds, 0))->modeFlags & (kDCOModeRemote | kDCOModeNoPost), kDCOModeRemote);
    // other.vi as a sub-panel of fpv.vi on the same client.
    RPPacket p;
    ASSERT_TRUE(Open(a, "other.vi", &p));
    ASSERT_EQ(p.Op(), 17);
    const int32_t ro = p.Word(0);
    ASSERT_TRUE(C([&] { return a.Send(kFPOpAttachSubPanel, ro, {0, 0, 0, uint32_t(ra)}), a.WaitFor(22, &p); }));
    EXPECT_NE(DSFrontPanel(u->ds), nullptr);
    EXPECT_EQ(active(u), 2);
    // A second client; the first leaves: the panel stays attached.
    RPClient& b = NewClient("b");
    const int32_t rb = OpenAttach(b, "fpv.vi");
    ASSERT_NE(rb, 0);
    FPServerConnection* ca = ConnOf(ra);
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(C([&] { return a.Send(kFPOpClosePanel, ra), true; }));
    ASSERT_TRUE(Pump([&] { return ca->FindVIRef(ra) < 0; }));
    EXPECT_NE(DSFrontPanel(t->ds), nullptr);
    EXPECT_EQ(active(t), 2);
    ASSERT_TRUE(C([&] { return a.Send(kFPOpClosePanel, ro), true; }));
    ASSERT_TRUE(Pump([&] { return DSFrontPanel(u->ds) == nullptr; }));
    EXPECT_EQ(active(u), 0);
    // The last one leaves: detached.
    FPServerConnection* cb = ConnOf(rb);
    ASSERT_NE(cb, nullptr);
    ASSERT_TRUE(C([&] { return b.Send(kFPOpClosePanel, rb), true; }));
    ASSERT_TRUE(Pump([&] { return FPObserverCount(t->vi) == 1; }));
    EXPECT_EQ(DSFrontPanel(t->ds), nullptr);
    EXPECT_EQ(active(t), 0);
    EXPECT_EQ(DCOStateOf(t->ds, DCOEntryAt(t->ds, 0))->modeFlags & kDCOModeRemote, 0);
    // With the host's panel attached a leaving client detaches nothing.
    int32 hostPanel = 0;
    SetDSFrontPanel(t->ds, &hostPanel, true);
    RPClient& h = NewClient("h");
    const int32_t rh = OpenAttach(h, "fpv.vi");
    ASSERT_NE(rh, 0);
    EXPECT_EQ(DSFrontPanel(t->ds), &hostPanel);
    ASSERT_TRUE(C([&] { return h.Send(kFPOpClosePanel, rh), true; }));
    ASSERT_TRUE(Pump([&] { return FPObserverCount(t->vi) == 1; }));
    EXPECT_EQ(DSFrontPanel(t->ds), &hostPanel);
    EXPECT_EQ(active(t), 2);
}

// A client's object-reference mapping: the global entries of the VI it
// attaches (stale ones skipped), property-call results (once each), and
// closing the panel drops the VI's entries.
TEST_F(FPMsgTest, ObjectReferenceMappingFollowsThePanels) {
    TestVI* t = PanelVI("fpv.vi");
    TestVI* u = PanelVI("other.vi");
    ASSERT_TRUE(t && u);
    RQXAttrsInit();
    struct Done {
        ~Done() { RQXAttrsShutdown(); }
    } done;
    int objT = 0, objU = 0, objGone = 0;
    int32 refT = 0, refU = 0;
    ASSERT_EQ(GetQXObjRefForDiagram(t->vi, &objT, kQXClassControl, 1, 3, &refT), kMgErrNone);
    ASSERT_EQ(GetQXObjRefForDiagram(u->vi, &objU, kQXClassControl, 1, 3, &refU), kMgErrNone);
    QXObjRef* gone = nullptr;
    ASSERT_EQ(NewQXObjRef(t->vi, nullptr, &objGone, kThisAppRefnum, 3, 0, 0, 0, &gone, false), kMgErrNone);
    const int32 refGone = gone->cookie;
    ASSERT_EQ(ReleaseQXObjRef(refGone), kMgErrNone);
    ASSERT_FALSE(IsAQXObjRef(refGone));
    for (int32 r : {refT, refU, refGone})
        ASSERT_EQ(RQXAddObjectRef(t->vi, r, 5, 6, 7, 8), kMgErrNone);
    Seat a{};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    FPServerConnection* c = ConnOf(a.ref);
    ASSERT_NE(c, nullptr);
    auto refs = [&] {
        std::vector<int32> v;
        for (const auto& e : c->mObjRefs)
            v.push_back(e.w[0]);
        return v;
    };
    EXPECT_EQ(refs(), std::vector<int32>{refT});
    EXPECT_EQ(c->mObjRefs[0].w[1], 5);
    // Two result entries: u's reference joins, t's is already there.
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    Dialog d;
    ASSERT_EQ(FPAddPendingCall(c, 78, new FPDialogAsyncRef(FPNewDialogWaiter(&d.call, t->vi))), kMgErrNone);
    std::vector<uint8_t> result;
    PutBE(result, 2);
    for (int32 r : {refU, refT}) {
        PutBE(result, uint32_t(r));
        for (int k = 1; k < 9; ++k)
            PutBE(result, uint32_t(100 + k));
    }
    ASSERT_TRUE(C([&] { return a->Send(8, a.ref, {78, 0, 0}, result), true; }));
    ASSERT_TRUE(Pump([&] { return __atomic_load_n(&d.call.pending, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_EQ(refs(), (std::vector<int32>{refT, refU}));
    EXPECT_EQ(c->mObjRefs[1].w[1], 101);
    EXPECT_EQ(c->mObjRefs[1].w[2], 108); // field 3 travels last
    EXPECT_EQ(c->mObjRefs[1].w[4], 102); // field 5 third
    // Closing t's panel drops t's entries only.
    ASSERT_TRUE(C([&] { return a->Send(12, a.ref), true; }));
    ASSERT_TRUE(Pump([&] { return c->mObjRefs.size() == 1; }));
    EXPECT_EQ(refs(), std::vector<int32>{refU});
}

// A property call (23) on the controller's panel waits for its opcode 8
// under the packet's sequence number; a watcher's completes at once; a
// connection with a recorded failure refuses.
TEST_F(FPMsgTest, PropertyCallsWaitForTheControllersAnswer) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    RPPacket p;
    FPServerConnection* ca = ConnOf(a.ref);
    FPServerConnection* cw = ConnOf(w.ref);
    ASSERT_TRUE(ca && cw);
    FPAttrCallArgs call;
    call.w6 = 6;
    call.w7 = 7;
    for (int i = 0; i < 5; ++i)
        call.values[i] = 10 + i;
    call.callValue = 99;
    const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    call.data = data;
    call.length = 3;
    Dialog da, dw;
    ASSERT_EQ(
        SendAttrCall(FindRemoteFPObserver(t->vi, ca), call, new FPDialogAsyncRef(FPNewDialogWaiter(&da.call, t->vi))),
        kMgErrNone);
    ASSERT_TRUE(Expect(a, 23, &p));
    EXPECT_EQ(p.Word(5), 3);
    EXPECT_EQ(p.Word(6), 6);
    EXPECT_EQ(p.Word(7), 7);
    EXPECT_EQ(p.Word(12), 27);
    std::vector<uint8_t> want(data, data + 3);
    for (uint32_t v : {10u, 11u, 12u, 13u, 14u, 99u})
        PutBE(want, v);
    EXPECT_EQ(p.body, want);
    ASSERT_EQ(ca->mPendingCalls.size(), 1u);
    EXPECT_EQ(ca->mPendingCalls[0].callId, p.Seq());
    EXPECT_EQ(da.call.pending, 1);
    ASSERT_EQ(
        SendAttrCall(FindRemoteFPObserver(t->vi, cw), call, new FPDialogAsyncRef(FPNewDialogWaiter(&dw.call, t->vi))),
        kMgErrNone);
    ASSERT_TRUE(Expect(w, 23, &p));
    EXPECT_EQ(dw.call.pending, 0);
    EXPECT_TRUE(cw->mPendingCalls.empty());
    // The controller's answer (no result entries) ends the call.
    std::vector<uint8_t> none;
    PutBE(none, 0);
    ASSERT_TRUE(C([&] { return a->Send(8, a.ref, {ca->mPendingCalls[0].callId, 0, 0}, none), true; }));
    ASSERT_TRUE(Pump([&] { return __atomic_load_n(&da.call.pending, __ATOMIC_ACQUIRE) == 0; }));
    // A recorded failure refuses further calls.
    cw->mFailure = 59;
    Dialog dx;
    EXPECT_EQ(
        SendAttrCall(FindRemoteFPObserver(t->vi, cw), call, new FPDialogAsyncRef(FPNewDialogWaiter(&dx.call, t->vi))),
        kFPErrNoConnection);
    EXPECT_EQ(dx.call.pending, 0);
    cw->mFailure = 0;
}

TEST_F(FPMsgTest, ControllerAndDataSpaceLookUps) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    ProtocolConnection* pc = reinterpret_cast<ProtocolConnection*>(1);
    EXPECT_EQ(FindControllingRemoteObserver(t->vi, &pc), nullptr);
    EXPECT_EQ(pc, nullptr);
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    FPObserver* o = FindControllingRemoteObserver(t->vi, &pc);
    EXPECT_EQ(o, FindRemoteFPObserver(t->vi, ConnOf(a.ref)));
    EXPECT_EQ(pc, ConnOf(a.ref));
    EXPECT_EQ(VIIsRemoteFPClient(t->vi), 0);
    t->vi->viFlags2 |= kVIFlag2RemotePanelClient;
    EXPECT_EQ(VIIsRemoteFPClient(t->vi), 1);
    EXPECT_EQ(FindControllingRemoteObserver(t->vi, &pc), nullptr);
    t->vi->viFlags2 &= ~kVIFlag2RemotePanelClient;
    EXPECT_EQ(FPVIRefToDS(a.ref), t->dsh);
    EXPECT_EQ(FPVIRefToDS(0), nullptr);
    EXPECT_EQ(FPVIRefToDS(a.ref + 1), nullptr);
}

// ---- VI state changes after attach --------------------------------------------------------------

// Reads until a packet of op whose word w is v (others dropped).
bool WaitForWord(RPClient& c, int32_t op, int w, int32_t v, RPPacket* p) {
    for (int i = 0; i < 50; ++i) {
        if (!c.WaitFor(op, p)) return false;
        if (p->Word(w) == v) return true;
    }
    return false;
}

std::atomic<int32> gHostNotes{0};

TEST_F(FPMsgTest, StateChangesReachEveryClientBesideTheHostsObserver) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    // The host protocol's observer slot stays in use and keeps hearing.
    gHostNotes = 0;
    static constexpr VIStateSeams kHostNotes{[](VIRec*, uInt32) { ++gHostNotes; }};
    std::optional<qxtest::SeamScope<VIStateSeams>> hostNotes(std::in_place, gVIStateSeams, &kHostNotes);
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    RPPacket p;
    // A run started by the controller: both panels hear it start (18, then
    // the status 22) and end (19 with the idle state, then 22 again; 22
    // carries the state when it is written).
    work(t)->writes = 1;
    ASSERT_TRUE(C([&] { return a->Send(4, a.ref), true; }));
    for (RPClient* c : {a.client, w.client}) {
        ASSERT_TRUE(Expect(*c, 18, &p));
        EXPECT_EQ(p.Word(0), c == a.client ? a.ref : w.ref);
        ASSERT_TRUE(Expect(*c, 22, &p));
        ASSERT_TRUE(C([&] { return WaitForWord(*c, 19, 5, 1, &p); }));
        EXPECT_EQ(p.Word(0), c == a.client ? a.ref : w.ref);
        ASSERT_TRUE(C([&] { return WaitForWord(*c, 22, 6, 1, &p); }));
    }
    ASSERT_TRUE(Pump([&] { return t->state() == kVIStateIdle && t->e1()->state == 0; }));
    EXPECT_GE(gHostNotes.load(), 2);
    // Bad, and good again; the registration with its word.
    SetVIBad(t->vi);
    ASSERT_TRUE(Expect(w, 33, &p));
    EXPECT_EQ(p.Word(0), w.ref);
    ASSERT_TRUE(C([&] { return WaitForWord(w, 22, 6, 0, &p); }));
    SetVIIdle(t->vi);
    ASSERT_TRUE(C([&] { return WaitForWord(w, 19, 5, 1, &p); }));
    UpdateVIReservation(t->vi, false);
    ASSERT_TRUE(C([&] { return WaitForWord(w, 34, 6, 1, &p); }));
    UnreserveVI(t->vi);
    ASSERT_TRUE(C([&] { return WaitForWord(w, 19, 5, 1, &p); }));
    hostNotes.reset();
    // Once the clients are gone the VI's changes post nothing.
    for (auto& c : mClients)
        c->Close();
    ASSERT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    FPEnginePass();
    SetVIBad(t->vi);
    SetVIIdle(t->vi);
    WEventRec ev;
    int32 events = 0;
    while (WEventQueueGet(&ev))
        events += ev.kind == kFPEvKind ? 1 : 0;
    EXPECT_EQ(events, 0);
}

TEST(VIStateNoteTest, SlotsAreLimitedAndRemovable) {
    auto f = [](VIRec*, int32, int32, void* u) { ++*static_cast<int32*>(u); };
    int32 n[kVIStateNoteSlots + 1] = {};
    for (int32 i = 0; i < kVIStateNoteSlots; ++i)
        ASSERT_EQ(AddVIStateNoteObserver(f, &n[i]), kMgErrNone);
    EXPECT_EQ(AddVIStateNoteObserver(f, &n[0]), kMgErrNone); // already there
    EXPECT_EQ(AddVIStateNoteObserver(f, &n[kVIStateNoteSlots]), kMgErrMemFull);
    EXPECT_EQ(AddVIStateNoteObserver(nullptr, nullptr), kMgErrArg);
    VIRec vi;
    vi.viType = kVITypeVI;
    vi.eState = 1;
    SetVIRunning(&vi);
    RemoveVIStateNoteObserver(f, &n[1]);
    SetVIIdle(&vi);
    for (int32 i = 0; i < kVIStateNoteSlots; ++i)
        RemoveVIStateNoteObserver(f, &n[i]);
    SetVIBad(&vi);
    EXPECT_EQ(n[0], 2);
    EXPECT_EQ(n[1], 1);
    EXPECT_EQ(n[kVIStateNoteSlots], 0);
}

// ---- Losing control ends pending property calls -------------------------------------------------

TEST_F(FPMsgTest, LosingControlEndsPendingPropertyCalls) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    FPServerConnection* ca = ConnOf(a.ref);
    ASSERT_NE(ca, nullptr);
    RPPacket p;
    FPAttrCallArgs call;
    auto pendingCall = [&](Dialog& d) {
        EXPECT_EQ(SendAttrCall(FindRemoteFPObserver(t->vi, ca), call,
                               new FPDialogAsyncRef(FPNewDialogWaiter(&d.call, t->vi))),
                  kMgErrNone);
        EXPECT_TRUE(Expect(a, 23, &p));
        EXPECT_EQ(ca->mPendingCalls.size(), 1u);
        EXPECT_EQ(d.call.pending, 1);
    };
    // The controller gives control up (14).
    Dialog d1;
    pendingCall(d1);
    ASSERT_TRUE(C([&] { return a->Send(14, a.ref), true; }));
    ASSERT_TRUE(Pump([&] { return __atomic_load_n(&d1.call.pending, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_TRUE(ca->mPendingCalls.empty());
    EXPECT_EQ(d1.call.result, 9); // no answer came
    // Control taken back by the engine.
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    ASSERT_EQ(p.Word(5), 2);
    Dialog d2;
    pendingCall(d2);
    ReleaseRemoteControl(t->vi, 0, 1);
    EXPECT_EQ(d2.call.pending, 0);
    EXPECT_TRUE(ca->mPendingCalls.empty());
    ASSERT_TRUE(Expect(a, 28, &p));
}

// ---- Panel activity, panel updates and look-ups -------------------------------------------------

std::atomic<int32> gActivity{0};

TEST_F(FPMsgTest, PanelActivityFiresTheDataSpacesOccurrence) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    // Every data space gets its panel-activity occurrence when it is made.
    const Occurrence occ = Occurrence(t->ds->occurrence);
    ASSERT_NE(occ, 0u);
    gActivity = 0;
    OccurHdlr h = 0;
    AllocOccurHdlrImmediate(
        occ, [](void*) { ++gActivity; }, nullptr, &h);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(OnOccurrence(h, 1), kMgErrNone);
    // A watcher's activity wakes nothing; the controller's does.
    ASSERT_TRUE(C([&] { return w->Send(13, w.ref), true; }));
    ASSERT_TRUE(C([&] { return a->Send(13, a.ref), true; }));
    ASSERT_TRUE(Pump([] { return gActivity.load() > 0; }));
    EXPECT_EQ(gActivity.load(), 1);
    DeallocOccurHdlr(h);
}

TEST_F(FPMsgTest, PanelUpdatesAndCallerChainLookUps) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VIObserversWantUpdates(t->vi), 0);
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&w}));
    EXPECT_EQ(VIObserversWantUpdates(t->vi), 1);
    VIRec* found = reinterpret_cast<VIRec*>(1);
    // Only the home observer takes part in control so far.
    EXPECT_EQ(FindRemoteFPObserver(t->ds, &found), nullptr);
    EXPECT_EQ(found, nullptr);
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    EXPECT_EQ(FindRemoteFPObserver(t->ds, &found), FindRemoteFPObserver(t->vi, ConnOf(a.ref)));
    EXPECT_EQ(found, t->vi);
    // One 20 per panel object to every client.
    ASSERT_EQ(FPPSendPanelDCOs(t->vi), kMgErrNone);
    const int32 n = DCOCount(t->ds);
    ASSERT_GT(n, 1);
    for (RPClient* c : {a.client, w.client}) {
        RPPacket p;
        for (int32 i = 0; i < n; ++i) {
            ASSERT_TRUE(Expect(*c, 20, &p));
            EXPECT_EQ(p.Word(5), i);
        }
    }
    t->vi->viFlags2 |= kVIFlag2RemotePanelClient;
    EXPECT_EQ(VIObserversWantUpdates(t->vi), 0);
    t->vi->viFlags2 &= ~kVIFlag2RemotePanelClient;
}

// ---- Large values ---------------------------------------------------------------------------------

constexpr int32 kBigValue = 300; // 75 int32s

// DCO 1 becomes a cluster of 75 int32s (300 plain bytes, copied as a block).
void BigDCO(QXDataSpaceHeader* ds) {
    QXDCOEntry* e = reinterpret_cast<QXDCOEntry*>(At(ds, kFDCO)) + 1;
    e->size = kBigValue;
    e->copyProc = 6;
    e->dims = 0;
    e->stateOffset = kFBig;
    e->valueOffset = kFBig + 2 * kFBigRoom;
    e->slotOffset = kFBig + 3 * kFBigRoom;
}

// The big VI's types: a cluster of a first word, an int32, the cluster of 75
// int32s and a double, at offsets 10, 14 and 320.
std::vector<uint8_t> BigTypes() {
    std::vector<uint8_t> m;
    auto u16 = [&m](int v) {
        m.push_back(uint8_t(v));
        m.push_back(uint8_t(v >> 8));
    };
    auto scalar = [&](uint8_t code) {
        u16(4);
        m.push_back(code);
        m.push_back(0);
    };
    u16(324), m.push_back(kTDCluster), m.push_back(0), u16(4);
    scalar(kTDI32);
    scalar(kTDI32);
    u16(6 + 4 * 75), m.push_back(kTDCluster), m.push_back(0), u16(75);
    for (int i = 0; i < 75; ++i)
        scalar(kTDI32);
    scalar(kTDDBL);
    return m;
}

std::vector<uint8_t> Pattern(uint8_t seed) {
    std::vector<uint8_t> v(kBigValue);
    for (int32 i = 0; i < kBigValue; ++i)
        v[size_t(i)] = uint8_t(seed + i);
    return v;
}

// The flattened form of a value of 75 int32s: each in big-endian order.
std::vector<uint8_t> Flat75(std::vector<uint8_t> v) {
    for (size_t i = 0; i + 4 <= v.size(); i += 4)
        std::swap(v[i], v[i + 3]), std::swap(v[i + 1], v[i + 2]);
    return v;
}

TEST_F(FPMsgTest, LargeValuesTravelWholeAndFlattened) {
    TestVI* t = MakeFPVI("big.vi", BigDCO);
    ASSERT_NE(t, nullptr);
    ASSERT_NO_FATAL_FAILURE(SetTypes(t, BigTypes(), {10, 14, 320}));
    auto* home = new LocalFPObserver();
    home->SetStatusQuiet(kFPStatusHome);
    home->pendingId = -1;
    FPObserverListAdd(t->vi, home);
    const std::vector<uint8_t> first = Pattern(7);
    std::memcpy(DCODisplayed(t->ds, DCOEntryAt(t->ds, 1)), first.data(), first.size());
    std::vector<RPPacket> got;
    Seat a{"a", kInControl}, w{"w", kWatching, &got};
    ASSERT_NO_FATAL_FAILURE(Attach("big.vi", {&a, &w}));
    ASSERT_EQ(got.size(), 4u);
    RPDCOData d;
    ASSERT_TRUE(RPDecodeDCOData(got[1], &d));
    EXPECT_EQ(d.index, 1);
    EXPECT_EQ(d.flatSize, kBigValue);
    EXPECT_EQ(d.value, Flat75(first));
    // The controller sets the large control: the VI and the watcher get it.
    const std::vector<uint8_t> second = Pattern(99);
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 1, Flat75(second)), true; }));
    RPPacket p;
    ASSERT_TRUE(Expect(w, 20, &p));
    ASSERT_TRUE(RPDecodeDCOData(p, &d));
    EXPECT_EQ(d.index, 1);
    EXPECT_EQ(d.value, Flat75(second));
    EXPECT_EQ(std::memcmp(DCODisplayed(t->ds, DCOEntryAt(t->ds, 1)), second.data(), second.size()), 0);
    // One byte short, or one over, changes nothing.
    for (int32 n : {kBigValue - 1, kBigValue + 1}) {
        std::vector<uint8_t> cut = Pattern(1);
        cut.resize(size_t(n));
        ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 1, cut), true; }));
    }
    EXPECT_TRUE(Silent(w, 20, a.client));
    EXPECT_EQ(std::memcmp(DCODisplayed(t->ds, DCOEntryAt(t->ds, 1)), second.data(), second.size()), 0);
}

std::vector<uint8_t> FlatString(const std::string& s) {
    std::vector<uint8_t> b;
    PutBE(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

LStrHandle ShownString(TestVI* t, int32 dco) {
    LStrHandle h = nullptr;
    std::memcpy(&h, DCODisplayed(t->ds, DCOEntryAt(t->ds, dco)), sizeof h);
    return h;
}

TEST_F(FPMsgTest, StringValuesTravelFlattened) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    // DCO 1 becomes a string shown as "hello".
    constexpr auto kTypes =
        qxtd::TDClusterOf(qxtd::TDScalar(kTDI32), qxtd::TDScalar(kTDI32), qxtd::TDStringOf(), qxtd::TDScalar(kTDDBL));
    ASSERT_NO_FATAL_FAILURE(SetTypes(t, kTypes, {10, 14, 22}));
    QXDCOEntry* e = DCOEntryAt(t->ds, 1);
    e->copyProc = 7;
    e->dims = 0;
    LStrHandle hello = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 5));
    ASSERT_NE(hello, nullptr);
    (*hello)->cnt = 5;
    std::memcpy((*hello)->str, "hello", 5);
    std::memcpy(DCODisplayed(t->ds, e), &hello, sizeof hello);
    std::vector<RPPacket> got;
    Seat a{"a", kInControl}, w{"w", kWatching, &got};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].Word(5), 1);
    EXPECT_EQ(got[1].Word(6), 9);
    EXPECT_EQ(got[1].Word(7), 0);
    EXPECT_EQ(got[1].body, FlatString("hello"));
    // The controller's new text reaches the panel and the watcher.
    const std::vector<uint8_t> text = FlatString("a longer text");
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 1, text), true; }));
    RPPacket p;
    ASSERT_TRUE(Expect(w, 20, &p));
    EXPECT_EQ(p.Word(5), 1);
    EXPECT_EQ(p.body, text);
    LStrHandle shown = ShownString(t, 1);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*shown)->str), size_t((*shown)->cnt)), "a longer text");
    // A size that is not the body's, or a length running past it, changes nothing.
    std::vector<uint8_t> lying = FlatString("xy");
    lying[3] = 200;
    ASSERT_TRUE(C([&] { return a->Send(7, a.ref, {0, 0, 1, uint32_t(text.size()), 0}, FlatString("xy")), true; }));
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 1, lying), true; }));
    EXPECT_TRUE(Silent(w, 20, a.client));
    shown = ShownString(t, 1);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ((*shown)->cnt, 13);
    // The handle goes with the test.
    std::memset(DCODisplayed(t->ds, e), 0, sizeof(LStrHandle));
    DSDisposeHandle(reinterpret_cast<UHandle>(shown));
    e->copyProc = 9;
    e->dims = 1;
}

// DCO 1 holds an array handle: it travels flattened (its count, then its
// elements), never as the handle's bytes, and a client's value for it is
// read as an array, never taken as a handle.
TEST_F(FPMsgTest, ArrayValuesTravelFlattenedAndClientBytesAreNeverAHandle) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    std::vector<RPPacket> got;
    Seat a{"a", kInControl}, w{"w", kWatching, &got};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    ASSERT_EQ(got.size(), 4u);
    RPDCOData d;
    ASSERT_TRUE(RPDecodeDCOData(got[1], &d));
    EXPECT_EQ(d.index, 1);
    EXPECT_EQ(d.value, std::vector<uint8_t>({0, 0, 0, 0})); // no elements
    std::vector<uint8_t> two;
    PutBE(two, 2), PutBE(two, 7), PutBE(two, 8);
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 1, two), true; }));
    RPPacket p;
    ASSERT_TRUE(Expect(w, 20, &p));
    ASSERT_TRUE(RPDecodeDCOData(p, &d));
    EXPECT_EQ(d.index, 1);
    EXPECT_EQ(d.value, two);
    UHandle shown = nullptr;
    std::memcpy(&shown, DCODisplayed(t->ds, DCOEntryAt(t->ds, 1)), sizeof shown);
    ASSERT_NE(shown, nullptr);
    int32 n = 0, x[2] = {};
    std::memcpy(&n, *shown, 4);
    std::memcpy(x, *shown + 4, 8);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(x[0], 7);
    EXPECT_EQ(x[1], 8);
    // Four bytes as an address, or a count beyond the body: refused.
    const std::vector<uint8_t> bogus = {0x41, 0x41, 0x41, 0x41};
    ASSERT_TRUE(C([&] { return a->SendValue(a.ref, 1, bogus), true; }));
    ASSERT_TRUE(C([&] { return a->Send(7, a.ref, {0, 0, 1, 0, 4}, bogus), true; }));
    EXPECT_TRUE(Silent(w, 20, a.client));
    std::memcpy(&shown, DCODisplayed(t->ds, DCOEntryAt(t->ds, 1)), sizeof shown);
    ASSERT_NE(shown, nullptr);
    std::memcpy(&n, *shown, 4);
    EXPECT_EQ(n, 2);
}

// ---- Panels the engine opens, closes and disconnects ------------------------------------------------

TEST_F(FPMsgTest, TheEngineOpensClosesAndDisconnectsPanels) {
    TestVI* t = PanelVI("fpv.vi");
    TestVI* u = PanelVI("other.vi");
    ASSERT_TRUE(t && u);
    Seat a{"a"}, b{"b"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &b}));
    FPServerConnection* ca = ConnOf(a.ref);
    ASSERT_NE(ca, nullptr);
    RPPacket p;
    // A second panel opened for A by the engine (63), then closed (64).
    ASSERT_EQ(FPPSendPanelOpened(u->vi, ca), kMgErrNone);
    ASSERT_TRUE(Expect(a, 63, &p));
    const int32_t ru = p.Word(0);
    EXPECT_EQ(ca->FindVIRef(ru), 1);
    EXPECT_EQ(p.body.size(), 308u + 4 * 6); // no image, no panel values: six empty blobs
    ASSERT_EQ(FPPSendPanelClosed(ru, ca), kMgErrNone);
    ASSERT_TRUE(Expect(a, 64, &p));
    EXPECT_EQ(p.Word(0), ru);
    EXPECT_FALSE(IsAVIRef(ru));
    EXPECT_EQ(FPPSendPanelClosed(ru, ca), kFPErrBadVIRef);
    // B is disconnected by its address and port: 56, then its connection ends.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(b->Fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(FPPDisconnectClient(t->vi, "127.0.0.1", 1), kMgErrArg);
    EXPECT_EQ(FPPDisconnectClient(t->vi, "127.0.0.300", ntohs(local.sin_port)), kMgErrArg);
    ASSERT_EQ(FPPDisconnectClient(t->vi, "127.0.0.1", ntohs(local.sin_port)), kMgErrNone);
    ASSERT_TRUE(Expect(b, 56, &p));
    EXPECT_TRUE(C([&] { return b->WaitClosed(); }));
    EXPECT_FALSE(IsAVIRef(b.ref));
    // Every remaining client of the VI.
    ASSERT_EQ(FPPDisconnectAllClients(t->vi), kMgErrNone);
    ASSERT_TRUE(Expect(a, 56, &p));
    EXPECT_TRUE(C([&] { return a->WaitClosed(); }));
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    EXPECT_EQ(FPObserverCount(t->vi), 1);
}

// ---- Sub-panels ----------------------------------------------------------------------------------

TEST_F(FPMsgTest, SubPanelsOpenOnTheControllerAndCloseWithItsAcknowledgement) {
    TestVI* main = PanelVI("main.vi");
    TestVI* sub = PanelVI("sub.vi");
    ASSERT_TRUE(main && sub);
    Seat a{};
    ASSERT_NO_FATAL_FAILURE(Attach("main.vi", {&a}));
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    FPServerConnection* c = ConnOf(a.ref);
    ASSERT_NE(c, nullptr);
    // The sub-panel opens on the client with a pending reference.
    MgErr err = -1;
    ASSERT_EQ(FPPSubPanelOpened(sub->vi, c, nullptr, 0, &err), kMgErrNone);
    EXPECT_EQ(err, kMgErrNone);
    ASSERT_TRUE(Expect(a, 42, &p));
    const int32_t rs = p.Word(0);
    int32_t id;
    std::memcpy(&id, &p.w[5], 4);
    EXPECT_EQ(c->mPending.Count(), 1);
    EXPECT_EQ(p.body.size(), 308u + 4 * 6); // no image, no panel values: six empty blobs
    // Attached as a sub-panel of the controlled panel: it is controlled too.
    std::vector<RPPacket> got;
    ASSERT_TRUE(C([&] {
        a->Send(60, rs, {0, 0, 0, uint32_t(a.ref)});
        return a->WaitFor(22, &p);
    }));
    EXPECT_EQ(StatusOf(sub, rs), kFPStatusControlling);
    ASSERT_TRUE(C([&] { return a->Send(38, rs, {0, 0, uint32_t(id)}), true; }));
    ASSERT_TRUE(Pump([&] { return c->mPending.Count() == 0; }));
    // Opening it again changes nothing for the client that operates it.
    ASSERT_EQ(FPPSubPanelOpened(sub->vi, c, nullptr, 0, &err), kMgErrNone);
    // The sub-panel closes: the controller is told and the caller waits for it.
    int32 wait = 0;
    ASSERT_EQ(FPPSendCloseSubVIMsgToController(sub->vi, nullptr, &wait), kMgErrNone);
    EXPECT_EQ(wait, 1);
    ASSERT_TRUE(Expect(a, 37, &p));
    EXPECT_EQ(p.Word(0), rs);
    std::memcpy(&id, &p.w[5], 4);
    EXPECT_FALSE(IsAVIRef(rs));
    EXPECT_EQ(FPObserverCount(sub->vi), 1);
    EXPECT_EQ(FindPrimaryFPObserver(sub->vi)->status, kFPStatusControlling);
    EXPECT_EQ(c->mPending.Count(), 1);
    ASSERT_TRUE(C([&] { return a->Send(38, a.ref, {0, 0, uint32_t(id)}), true; }));
    ASSERT_TRUE(Pump([&] { return c->mPending.Count() == 0; }));
}

// ---- Pending references, bodies and texts without clients ---------------------------------------

TEST(FPAsyncRefListTest, NumbersAreOpaqueAndCancelWakesEveryOne) {
    FPAsyncRefList list;
    Dialog d[3];
    std::vector<int32> ids;
    std::vector<FPAsyncRef*> refs;
    for (Dialog& x : d) {
        auto* r = new FPDialogAsyncRef(FPNewDialogWaiter(&x.call, nullptr));
        refs.push_back(r);
        ids.push_back(list.Add(r));
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(ids[i], 0);
        EXPECT_NE(uintptr_t(uInt32(ids[i])), uintptr_t(refs[i]));
        EXPECT_EQ(list.Find(ids[i]), refs[i]);
    }
    EXPECT_FALSE(list.Answer(ids[0] + ids[1] + ids[2], true, 1));
    // Numbers keep a zero top byte and a non-zero low byte: one echoed in
    // the other byte order is told apart and turned back.
    for (int32 id : ids) {
        EXPECT_EQ(uInt32(id) & 0xFF0000FFu, uInt32(id) & 0xFFu);
        EXPECT_NE(uInt32(id) & 0xFFu, 0u);
        EXPECT_EQ(FPAsyncRefList::IdFromWire(int32(__builtin_bswap32(uInt32(id)))), id);
        EXPECT_EQ(FPAsyncRefList::IdFromWire(id), id);
    }
    EXPECT_TRUE(list.Answer(ids[1], true, 0));
    EXPECT_FALSE(list.Answer(ids[1], true, 1)); // stale
    EXPECT_EQ(d[1].call.pending, 0);
    EXPECT_EQ(d[1].call.result, 0);
    EXPECT_EQ(list.Cancel(nullptr), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(d[0].call.pending, 0);
    EXPECT_EQ(d[2].call.pending, 0);
    EXPECT_EQ(d[0].call.result, 9);
}

TEST(FPParseVINameTest, OnlyTheLastNameCounts) {
    struct Case {
        std::string in;
        bool ok;
        std::string name;
    };
    const Case cases[] = {{"a.vi", true, "a.vi"}, {"/a.vi", true, "a.vi"}, {"/x/y/a.vi", true, "a.vi"},
                          {"x/", false, ""},      {"", false, ""},         {"/", false, ""}};
    for (const Case& k : cases) {
        const std::vector<uint8_t> b = PStrBytes(k.in);
        uChar name[256];
        EXPECT_EQ(FPParseVIName(b.data(), int32(b.size()), name), k.ok) << k.in;
        if (k.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), k.name);
        }
    }
    const uChar lying[3] = {5, 'a', 'b'};
    uChar name[256];
    EXPECT_FALSE(FPParseVIName(lying, 3, name));
    EXPECT_FALSE(FPParseVIName(nullptr, 0, name));
}

TEST(FPFormatControlTimeTest, Units) {
    const std::pair<int32, const char*> cases[] = {{0, "0 seconds"},
                                                   {1, "1 second"},
                                                   {61, "1 minute 1 second"},
                                                   {3600, "1 hour 0 seconds"},
                                                   {90061, "1 day 1 hour 1 minute 1 second"},
                                                   {2 * 86400 + 120, "2 days 2 minutes 0 seconds"}};
    for (const auto& [secs, text] : cases) {
        uChar t[256];
        FPFormatControlTime(secs, t);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t + 1), t[0]), text) << secs;
    }
}

// Closing a panel through the VI Server (the panel-open property set to
// false): the client whose connection holds the reference the close came
// through is told (64) when it controls the panel; a watcher is not.
TEST_F(FPMsgTest, OnlyAControllingClientOfTheRequestIsToldThePanelClosed) {
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    struct Members {
        ~Members() { VIMembersInstall(false); }
    } members;
    TestVI* t = PanelVI("close.vi");
    ASSERT_NE(t, nullptr);
    Seat a{"a"}, b{"b"};
    ASSERT_NO_FATAL_FAILURE(Attach("close.vi", {&a, &b}));
    RPPacket p;
    ASSERT_TRUE(C([&] { return a->Send(10, a.ref), a->WaitFor(26, &p); }));
    ASSERT_EQ(p.Word(5), 2);
    ASSERT_EQ(StatusOf(t, a.ref), kFPStatusControlling);
    uChar off = 0;
    // Through the watching client's reference: no client is told.
    ASSERT_EQ(VIRefSetProperty(b.ref, 534, &off, kVIRefOptLocal, nullptr), kMgErrNone);
    EXPECT_TRUE(Silent(b, 64));
    EXPECT_TRUE(Silent(a, 64));
    EXPECT_EQ(StatusOf(t, b.ref), kFPStatusWatching);
    // Through a reference of no client: nobody either.
    int32 own = 0;
    ASSERT_EQ(OpenThisVIRef(t->vi, &own), kMgErrNone);
    ASSERT_EQ(VIRefSetProperty(own, 534, &off, kVIRefOptLocal, nullptr), kMgErrNone);
    EXPECT_TRUE(Silent(a, 64));
    // Through the controller's reference: it is told (64) and its reference
    // leaves the connection.
    ASSERT_EQ(VIRefSetProperty(a.ref, 534, &off, kVIRefOptLocal, nullptr), kMgErrNone);
    ASSERT_TRUE(Expect(a, 64, &p));
    EXPECT_EQ(p.Word(0), a.ref);
    EXPECT_TRUE(Pump([&] { return ConnOf(a.ref) == nullptr; }));
    EXPECT_EQ(StatusOf(t, b.ref), kFPStatusWatching);
    EXPECT_TRUE(Silent(b, 64));
}

} // namespace
} // namespace qxtest
