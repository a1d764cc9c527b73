// The host's main work end to end: the test host client, over loopback
// through the real RT proxy, downloads a fixture VI written by the
// independent fixture builder (the engine loads it through its real loader
// from the in-memory image), runs it on the execution system, reads its
// state, resets and closes it; a disconnect leaves the VI in memory without
// a channel and with a local observer. Also the record checks (every
// truncation and bad block length of the download and library records),
// identity words of a second download, and the build-file path checks.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/rttools.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vipostseams.h"
#include "tests/qxsource/hostproto/fixture_bytes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/support/seam_scope.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/bytes.h"

// The header version the fake code resource reports.
extern "C" {
QX_EXPORT int QXTestHeaderVersion = 3;
}

namespace qxtest {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, size_t at, uint32_t v) {
    QxPut32(b, at, v);
}
using DownloadPlan = QxDownloadPlan;
Bytes EncodeDownload(const DownloadPlan& s) {
    return QxEncodeDownload(s);
}

Bytes NameBody(const std::string& n) {
    Bytes b(1, uint8_t(n.size()));
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

class HostVITest : public HostEngineTest {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartVIEngine());
        ASSERT_TRUE(Run([this] { mInitErr = StartVIs(); }));
        ASSERT_EQ(mInitErr, kMgErrNone);
    }
    void TearDown() override {
        Run([] { StopVIs(); });
        HostEngineTest::TearDown();
    }
    static MgErr StartVIs() { return QxHostVIStart(); }
    static void StopVIs() { QxHostVIStop(); }
    VIRec* InMemory(const std::string& name) {
        return Get<VIRec*>([name] { return FindVIOnList(NameBody(name).data()); });
    }
    // Downloads leaf.vi (or the plan's VI) and answers the ack.
    HostPacket Download(HostClient& h, int32_t hostChannel, DownloadPlan s = DownloadPlan()) {
        if (s.blocks[0].empty()) s.blocks[0] = Fixture("leaf.vi");
        HostPacket ack;
        EXPECT_TRUE(h.Download(hostChannel, EncodeDownload(s), &ack));
        return ack;
    }
    // A host with a VI it downloaded: the client, the download's
    // acknowledgement, the target's channel for the VI and the VI.
    struct Session {
        HostClient h;
        HostPacket dl;
        uint32_t channel = 0;
        VIRec* vi = nullptr;
    };
    // The attach preamble of the cases: the host logs in and downloads a
    // fixture VI (leaf.vi by default) on hostChannel; the download is
    // acknowledged without error and the VI is in memory on its channel.
    void Attach(Session* s, int32_t hostChannel, const std::string& fixture = "leaf.vi") {
        ASSERT_NO_FATAL_FAILURE(Login(s->h));
        DownloadPlan plan;
        plan.name = fixture;
        plan.blocks[0] = Fixture(fixture);
        s->dl = Download(s->h, hostChannel, plan);
        ASSERT_EQ(s->dl.Word(5), 0) << fixture;
        s->channel = uint32_t(s->dl.Word(3));
        ASSERT_NE(s->channel, 0u) << fixture;
        s->vi = InMemory(fixture);
        ASSERT_NE(s->vi, nullptr) << fixture;
    }
    MgErr mInitErr = kMgErrNone;
};

TEST_F(HostVITest, DownloadRunResetCloseEndToEnd) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 7));
    auto& [h, dl, channel, vi] = session;
    EXPECT_EQ(dl.Op(), kOpDownLoadAck);
    EXPECT_EQ(dl.Word(2), 7);
    // The host's identity words are the VI's now.
    EXPECT_EQ(Get<uInt32>([vi] {
                  uInt32 a = 0;
                  RQXVIIdentity(vi, &a, nullptr);
                  return a;
              }),
              0x11111111u);
    // The panel status request names the VI by its channel.
    HostPacket st;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 7, channel));
    EXPECT_EQ(st.Word(5), 0);
    // Run: the ack, then the state information.
    HostPacket run;
    ASSERT_TRUE(h.Run(7, channel, "leaf.vi", &run));
    EXPECT_EQ(run.Op(), kOpDoRunCommandAck);
    EXPECT_EQ(run.Word(5), 0);
    // The state information follows its acknowledgement, never precedes it.
    for (const HostPacket& p : h.Inbox())
        EXPECT_NE(p.Op(), kOpVIStateInfo);
    HostPacket info;
    ASSERT_TRUE(h.WaitFor(kOpVIStateInfo, &info));
    EXPECT_EQ(uint32_t(info.Word(3)), channel);
    // 296 fixed bytes (flags, state, counts, debugging bytes, the name at 40),
    // then the node count and the single-step count, both 0 for this VI.
    ASSERT_EQ(info.body.size(), 296u + 8u);
    EXPECT_EQ(info.body[40], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.body.data() + 41), 7), "leaf.vi");
    EXPECT_EQ(Bytes(info.body.begin() + 296, info.body.end()), Bytes(8, 0));
    const uint32_t state = info.body[4] | info.body[5] << 8;
    EXPECT_TRUE(state == kVIStateIdle || state == kVIStateRunning || state == kVIStateRunningReserved) << state;
    // The run ends with the leaf's sum in its data space.
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            return Get<bool>([vi] {
                QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
                return GetVIEState(vi) == kVIStateIdle && DSElement1(ds)->state == 0 &&
                       *reinterpret_cast<uInt32*>(reinterpret_cast<uChar*>(ds) + 336) == 5u;
            });
        },
        kEngineWaitMs));
    // Reset: the ack and the state information again.
    const uint32_t seq = h.Send(kOpDoResetCommand, 7, channel);
    HostPacket reset;
    h.Inbox().clear();
    ASSERT_TRUE(h.WaitAck(kOpDoResetCommandAck, seq, &reset));
    EXPECT_EQ(reset.Word(5), 0);
    for (const HostPacket& p : h.Inbox())
        EXPECT_NE(p.Op(), kOpVIStateInfo);
    ASSERT_TRUE(h.WaitFor(kOpVIStateInfo, &info));
    // Close: no answer (hierarchy reporting is off); the VI and its channel go.
    h.Send(kOpCloseInstrument, 7, channel);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    EXPECT_EQ(Get<int32>([] { return RQXChannelCount(); }), 0);
}

TEST_F(HostVITest, TheVIsCodeWritesItsIndicatorAndTheHostReadsTheFlattenedValue) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 12, "indicator.vi"));
    auto& [h, dl, channel, vi] = session;
    // The fixture's DCO names the descriptor of its sum (data offset 336).
    EXPECT_EQ(Get<int32>([vi] {
                  int32 found = -1;
                  for (int32 off = 1; off < DSGetHandleSize(vi->typeMap) && found < 0; ++off)
                      if (DSOffsetForTDOffset(vi->typeMap, off) == 336) found = off;
                  return found;
              }),
              28);
    // The host shows the panel: panel target 1, host updates on.
    HostPacket st;
    std::vector<uint32_t> w7(15, 0);
    w7[0] = 1; // w7: the panel target
    w7[4] = 1; // w11: the host-update byte
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 12, channel, w7));
    EXPECT_EQ(st.Word(5), 0);
    // The panel is the data space's and both panel-active bytes are set.
    EXPECT_TRUE(Get<bool>([vi] {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        return FPStateOf(ds)->fpTarget == reinterpret_cast<void*>(intptr_t(1)) && DSB(ds)->panelActive1 == 1 &&
               DSB(ds)->panelActive2 == 1;
    }));
    HostPacket run;
    ASSERT_TRUE(h.Run(12, channel, "indicator.vi", &run));
    ASSERT_EQ(run.Word(5), 0);
    HostPacket upd;
    ASSERT_TRUE(h.WaitFor(kOpScheduleUpdateDCODisplay, &upd));
    // The execution thread's write and the main thread's read met under the
    // indicator's transfer lock: the data space was made multi-threaded.
    EXPECT_TRUE(Get<bool>([vi] {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        return ds->multiThreaded == 1 && DCOCount(ds) == 1 && DCOStateOf(ds, DCOEntryAt(ds, 0))->lock != nullptr;
    }));
    int32_t dco = -1;
    std::vector<uint8_t> data;
    ASSERT_TRUE(HostClient::DCOUpdate(upd, &dco, &data));
    EXPECT_EQ(dco, 0);
    EXPECT_EQ(uint32_t(upd.Word(3)), channel);
    EXPECT_EQ(upd.Word(8), 4); // flat size
    EXPECT_EQ(upd.Word(9), 0); // no charts
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0, 5}));
    // The host writes the control value back (kOpUserUpdateDCODisplay) and is
    // asked to redisplay it.
    HostPacket ack;
    std::vector<uint32_t> words(15, 0);
    words[0] = 0; // DCO index
    words[1] = 4; // size
    ASSERT_TRUE(h.Call(kOpUserUpdateDCODisplay, kOpUserUpdateDCODisplayAck, &ack, 12, channel, words, {0, 0, 0, 9}));
    EXPECT_EQ(ack.Word(5), 0);
    ASSERT_TRUE(h.WaitFor(kOpScheduleUpdateDCODisplay, &upd));
    ASSERT_TRUE(HostClient::DCOUpdate(upd, &dco, &data));
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0, 9}));
    // The host's value is what goes to the diagram: the DCO's transfer slot
    // holds it, marked for the diagram to read.
    EXPECT_EQ(Get<int32>([vi] {
                  int32 v = -1;
                  TransferDCOValue(DSHeader(vi->mainDS), 0, &v, 0, nullptr, nullptr);
                  return v;
              }),
              9);
    // Bad index, size and chart count from the host: 42, the connection stays.
    struct Bad {
        uint32_t idx, size, n;
        std::vector<uint8_t> body;
    };
    const Bad bad[] = {{1, 4, 0, {0, 0, 0, 1}}, {0xFFFFFFFFu, 4, 0, {0, 0, 0, 1}},
                       {0, 8, 0, {0, 0, 0, 1}}, {0, 0xFFFFFFFFu, 0, {0, 0, 0, 1}},
                       {0, 4, 1, {0, 0, 0, 1}}, {0, 4, 0x7FFFFFFFu, {0, 0, 0, 1}},
                       {0, 2, 0, {0, 0}}};
    for (const Bad& b : bad) {
        std::vector<uint32_t> ws(15, 0);
        ws[0] = b.idx;
        ws[1] = b.size;
        ws[2] = b.n;
        ASSERT_TRUE(h.Call(kOpUserUpdateDCODisplay, kOpUserUpdateDCODisplayAck, &ack, 12, channel, ws, b.body));
        EXPECT_EQ(ack.Word(5), 42) << b.idx << " " << b.size << " " << b.n;
    }
    // The host stops showing the panel: no target, the data space inactive.
    w7[0] = 0;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 12, channel, w7));
    EXPECT_EQ(st.Word(5), 0);
    EXPECT_TRUE(Get<bool>([vi] {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        return FPStateOf(ds)->fpTarget == nullptr && DSB(ds)->panelActive1 == 0 && DSB(ds)->panelActive2 == 0;
    }));
    ASSERT_TRUE(h.Ping());
}

TEST_F(HostVITest, ADisconnectLeavesTheVIWithoutChannelAndWithALocalObserver) {
    {
        Session session;
        ASSERT_NO_FATAL_FAILURE(Attach(&session, 9));
        auto& [h, dl, channel, vi] = session;
        EXPECT_TRUE(Get<bool>([vi] { return dynamic_cast<RQXEmbeddedFPObserver*>(FindPrimaryFPObserver(vi)); }));
        // The host profiles and holds a global object reference.
        h.Send(kOpTurnProfileOn, 9, uint32_t(dl.Word(3)));
        ASSERT_TRUE(h.Ping());
        EXPECT_EQ(Get<int32>([] { return GetVIProfileState(); }), 1);
        EXPECT_EQ(Get<MgErr>([] { return RQXGlobalObjRefs()->AddPair(5, 77); }), kMgErrNone);
        h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
    }
    ASSERT_TRUE(qxtest::WaitUntil([&] { return Get<int32>([] { return RQXProtocolState(); }) != 3; }, kEngineWaitMs));
    VIRec* vi = InMemory("leaf.vi");
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(Get<uInt32>([vi] { return RQXChannelIdOf(vi->mainDS); }), 0u);
    EXPECT_TRUE(Get<bool>([vi] { return dynamic_cast<LocalFPObserver*>(FindPrimaryFPObserver(vi)); }));
    // Profiling went off with the host; the reference keeps its key, not the host's value.
    EXPECT_EQ(Get<int32>([] { return GetVIProfileState(); }), 0);
    EXPECT_EQ(Get<int32>([] {
                  int32 value = -1;
                  return RQXGlobalObjRefs()->FindByKey(5, &value, nullptr) == 0 ? value : -1;
              }),
              0);
    Run([] { RQXGlobalObjRefs()->RemoveByKey(5); });
}

TEST_F(HostVITest, TheSameVIDownloadedTwiceIsReusedOnlyWithEqualIdentityWords) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 3));
    auto& [h, dl, channel, first] = session;
    EXPECT_EQ(Download(h, 3).Word(5), 0); // equal words: re-used
    EXPECT_EQ(InMemory("leaf.vi"), first);
    DownloadPlan other;
    other.idB = 0x33333333;
    EXPECT_EQ(Download(h, 3, other).Word(5), 1017); // different: refused, not replaced
    EXPECT_EQ(InMemory("leaf.vi"), first);
    // A download without a host channel is refused.
    HostPacket ack;
    ASSERT_TRUE(h.Download(0, EncodeDownload(DownloadPlan()), &ack));
    EXPECT_EQ(ack.Word(5), 1011);
}

TEST_F(HostVITest, AttachAndRunNameTheVIByAnExactShortString) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 4));
    HostClient& h = session.h;
    struct Case {
        int32_t op, ack;
        Bytes body;
        int32_t err;
    };
    Bytes longer = NameBody("leaf.vi");
    longer.push_back(0);
    const Case cases[] = {
        {kOpAttach, kOpAttachAck, NameBody("leaf.vi"), 0},
        {kOpAttach, kOpAttachAck, longer, 74},
        {kOpAttach, kOpAttachAck, Bytes{}, 74},
        {kOpAttach, kOpAttachAck, NameBody("gone.vi"), 1004},
        {kOpDoRunCommand, kOpDoRunCommandAck, longer, 74},
        {kOpDoRunCommand, kOpDoRunCommandAck, NameBody("gone.vi"), 1004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        HostPacket ack;
        ASSERT_TRUE(h.Call(c.op, c.ack, &ack, 4, 0, {}, c.body));
        EXPECT_EQ(ack.Word(5), c.err);
        if (c.op == kOpAttach && c.err == 0) {
            EXPECT_GE(ack.body.size(), 296u + 8u); // the state information
        }
    }
    // Another host channel for the same VI is refused.
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpAttach, kOpAttachAck, &ack, 5, 0, {}, NameBody("leaf.vi")));
    EXPECT_EQ(ack.Word(5), 1011);
}

TEST_F(HostVITest, TruncatedAndBadDownloadRecordsAreAnsweredAndTheConnectionStays) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    DownloadPlan s;
    s.blocks[0] = {1, 2, 3, 4};
    const Bytes whole = EncodeDownload(s);
    // Every truncation of the fixed part and of the blocks.
    for (size_t n :
         {size_t(0), size_t(4), size_t(335), size_t(336), size_t(339), size_t(340), size_t(343), whole.size() - 1}) {
        SCOPED_TRACE(n);
        HostPacket ack;
        ASSERT_TRUE(h.Download(2, Bytes(whole.begin(), whole.begin() + long(n)), &ack));
        EXPECT_EQ(ack.Word(5), 74);
    }
    // Block lengths -1, 2^31-1 and one past the end.
    for (uint32_t len : {0xFFFFFFFFu, 0x7FFFFFFFu, 5u}) {
        Bytes bad = whole;
        Put32(bad, 336, len);
        HostPacket ack;
        ASSERT_TRUE(h.Download(2, bad, &ack));
        EXPECT_EQ(ack.Word(5), 74);
    }
    // A whole record whose image is not a VI file.
    HostPacket ack;
    ASSERT_TRUE(h.Download(2, whole, &ack));
    EXPECT_EQ(ack.Word(5), 1011);
    ASSERT_TRUE(h.Ping());
}

// A flattened path as the host writes it: "PTH0", the length, then type,
// count and the components as short strings (numbers big-endian).
Bytes FlatPath(int16_t type, const std::vector<std::string>& parts) {
    Bytes d = {uint8_t(type >> 8), uint8_t(type), uint8_t(parts.size() >> 8), uint8_t(parts.size())};
    for (const std::string& c : parts) {
        d.push_back(uint8_t(c.size()));
        d.insert(d.end(), c.begin(), c.end());
    }
    Bytes b = {'P', 'T', 'H', '0', 0, 0, 0, uint8_t(d.size())};
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

TEST_F(HostVITest, BuildFilePathsStayUnderTheApplicationFolder) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    struct Case {
        const char* what;
        int16_t type;
        std::vector<std::string> parts;
        int32_t err;
        const char* hostFile; // under the target root, when written
    };
    const Case cases[] = {
        {"plain", 1, {"a.txt"}, 0, "C/kq-rt/startup/a.txt"},
        {"nested", 1, {"sub", "dir", "b.bin"}, 0, "C/kq-rt/startup/sub/dir/b.bin"},
        {"dot dot", 1, {"..", "escaped.txt"}, 1, nullptr},
        {"up component", 1, {"", "escaped.txt"}, 1, nullptr},
        {"dot", 1, {".", "c.txt"}, 1, nullptr},
        {"absolute", 0, {"C", "escaped.txt"}, 1, nullptr},
        {"drive", 1, {"C:", "escaped.txt"}, 1, nullptr},
        {"separator", 1, {"..\\escaped.txt"}, 1, nullptr},
        {"empty", 1, {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body = {1};
        const Bytes p = FlatPath(c.type, c.parts);
        body.insert(body.end(), p.begin(), p.end());
        body.insert(body.end(), {'d', 'a', 't', 'a'});
        HostPacket ack;
        ASSERT_TRUE(h.Call(kOpBuildAppFileImage, kOpCopyBuildAppFileAck, &ack, 0, 0, {}, body));
        EXPECT_EQ(ack.Word(5), c.err);
        if (c.hostFile) {
            EXPECT_EQ(ReadFile(mRoot.Host(c.hostFile)), "data");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/kq-rt/escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/escaped.txt")));
    // A body cut inside the path, and a path length past the end.
    for (const Bytes& bad :
         {Bytes{1}, Bytes{1, 'P', 'T', 'H', '0', 0, 0}, Bytes{1, 'P', 'T', 'H', '0', 0x7F, 0, 0, 0}}) {
        HostPacket ack;
        ASSERT_TRUE(h.Call(kOpBuildAppFileImage, kOpCopyBuildAppFileAck, &ack, 0, 0, {}, bad));
        EXPECT_EQ(ack.Word(5), 1);
    }
}

TEST_F(HostVITest, AParkedClumpIsReleasedByTheHostsEnQRunQAndByADisconnect) {
    // The releases that went through the front-panel side's requeue (the
    // host's answers and closes), and the element index of the last.
    struct Requeues {
        int32 count = 0;
        int32 last = 0;
    };
    auto requeues = [this] {
        return Get<Requeues>([] {
            Requeues r;
            r.count = FPHostRequeueCount(&r.last);
            return r;
        });
    };
    const int32 before = requeues().count;
    static QE parked{};
    parked.index = 999; // no element of the VI: a release schedules nothing
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Session session;
        ASSERT_NO_FATAL_FAILURE(Attach(&session, 21));
        auto& [h, dl, channel, vi] = session;
        ASSERT_TRUE(Run([vi] {
            parked.ds = DSHeader(vi->mainDS);
            RQXSendExecOpenFP(vi->mainDS, 1, &parked, 1);
        }));
        HostPacket open;
        ASSERT_TRUE(h.WaitFor(kOpExecOpenFP, &open));
        EXPECT_EQ(open.Word(7), 1);
        EXPECT_EQ(uint32_t(open.Word(8)), channel);
        EXPECT_EQ(open.Word(9), 999);
        EXPECT_EQ(open.Word(10), 1);
        if (round == 0) {
            std::vector<uint32_t> w(15, 0);
            w[5] = 999; // w12
            HostPacket ack;
            ASSERT_TRUE(h.Call(kOpEnQRunQ, kOpEnQRunQAck, &ack, 21, channel, w));
            EXPECT_EQ(ack.Word(5), 0);
            ASSERT_TRUE(h.Call(kOpEnQRunQ, kOpEnQRunQAck, &ack, 21, channel, w));
            EXPECT_EQ(ack.Word(5), 74); // no longer parked
            w[5] = 0;
            ASSERT_TRUE(h.Call(kOpEnQRunQ, kOpEnQRunQAck, &ack, 21, channel, w));
            EXPECT_EQ(ack.Word(5), 16);
            EXPECT_EQ(requeues().count, before);
            h.Send(kOpDisconnect);
            EXPECT_TRUE(h.WaitClosed());
            ASSERT_TRUE(
                qxtest::WaitUntil([&] { return Get<int32>([] { return RQXProtocolState(); }) != 3; }, kEngineWaitMs));
            EXPECT_EQ(requeues().count, before);
        } else {
            h.Send(kOpDisconnect);
            EXPECT_TRUE(h.WaitClosed());
            ASSERT_TRUE(qxtest::WaitUntil([&] { return requeues().count == before + 1; }, kEngineWaitMs));
            EXPECT_EQ(requeues().last, 999);
        }
    }
}

// The synchronize request: the host sees the element's index for the VI's
// channel and its answer releases the element once; without a channel or a
// host the element is released at once and 66 answered.
TEST_F(HostVITest, SynchronizeIsReleasedByTheHostsAnswerAndAtOnceWithoutAHost) {
    struct Requeues {
        int32 count = 0;
        int32 last = 0;
    };
    auto requeues = [this] {
        return Get<Requeues>([] {
            Requeues r;
            r.count = FPHostRequeueCount(&r.last);
            return r;
        });
    };
    const int32 before = requeues().count;
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 23));
    auto& [h, dl, channel, vi] = session;
    UHandle ds = vi->mainDS;
    EXPECT_EQ(Get<MgErr>([ds] { return RQXSendUQSynchronize(ds, 998); }), kMgErrNone);
    HostPacket sync;
    ASSERT_TRUE(h.WaitFor(kOpUQSynchronize, &sync));
    EXPECT_EQ(uint32_t(sync.Word(3)), channel);
    EXPECT_EQ(sync.Word(7), 998);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(requeues().count, before); // waits for the host
    // The answer releases it; a second answer finds nothing to release.
    std::vector<uint32_t> w(15, 0);
    w[0] = 998;
    for (int i = 0; i < 2; ++i) {
        h.Send(kOpUQSynchronize, 23, channel, w);
        ASSERT_TRUE(h.Ping());
        const Requeues r = requeues();
        EXPECT_EQ(r.count, before + 1);
        EXPECT_EQ(r.last, 998);
    }
    // A data space without a channel: refused, nothing is sent.
    EXPECT_EQ(Get<MgErr>([] { return RQXSendUQSynchronize(nullptr, 998); }), kNCErrClosed);
    // A request still waiting when the host goes is released by the close.
    EXPECT_EQ(Get<MgErr>([ds] { return RQXSendUQSynchronize(ds, 997); }), kMgErrNone);
    ASSERT_TRUE(h.WaitFor(kOpUQSynchronize, &sync));
    EXPECT_EQ(sync.Word(7), 997);
    h.Send(kOpDisconnect);
    EXPECT_TRUE(h.WaitClosed());
    ASSERT_TRUE(qxtest::WaitUntil([&] { return requeues().count == before + 2; }, kEngineWaitMs));
    EXPECT_EQ(requeues().last, 997);
    // No host: refused at once.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return Get<int32>([] { return RQXIsConnected(); }) == 0; }, kEngineWaitMs));
    EXPECT_EQ(Get<MgErr>([] { return RQXSendUQSynchronize(nullptr, 996); }), kNCErrClosed);
    EXPECT_EQ(requeues().count, before + 2);
}

TEST_F(HostVITest, HierarchyReportAndProfileRequests) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 31));
    auto& [h, dl, channel, vi] = session;
    // Profile bodies of every length up to two records: nothing breaks, the
    // connection stays, and a whole record for the VI sets its profile bit.
    for (int n = 0; n <= 24; ++n) {
        Bytes body(size_t(n), 0);
        if (n >= 24) {
            Put32(body, 12, 31);    // host channel
            Put32(body, 16, 0x100); // profile this VI
            Put32(body, 20, 2);     // VI kind
        }
        h.Send(kOpTurnProfileOn, 31, channel, {}, body);
    }
    ASSERT_TRUE(h.Ping());
    EXPECT_NE(Get<uInt32>([vi] { return vi->execFlags; }) & 0x100, 0u);
    // With hierarchy reporting on, a close answers with the hierarchy record
    // of what is left: the other VI, its entry and its flattened path.
    DownloadPlan other;
    other.name = "indicator.vi";
    other.blocks[0] = Fixture("indicator.vi");
    other.idA = 0xABCD0001;
    const HostPacket dl2 = Download(h, 32, other);
    ASSERT_EQ(dl2.Word(5), 0);
    // Switched on, the host gets the hierarchy of both at once.
    h.Send(kOpReportHierInfo);
    HostPacket hier;
    ASSERT_TRUE(h.WaitFor(kOpQXHierInfo, &hier));
    ASSERT_GE(hier.body.size(), 4u);
    EXPECT_EQ(hier.body[0], 2);
    h.Send(kOpCloseInstrument, 31, channel);
    ASSERT_TRUE(h.WaitFor(kOpQXHierInfo, &hier));
    ASSERT_GE(hier.body.size(), 4u + 296u);
    auto word = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, hier.body.data() + at, 4);
        return v;
    };
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(hier.body[4], 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hier.body.data() + 5), 12), "indicator.vi");
    EXPECT_EQ(word(4 + 256), 2u);          // kind
    EXPECT_EQ(word(4 + 260), 0xABCD0001u); // identity word A
    EXPECT_EQ(word(4 + 264), 0u);          // callers
    EXPECT_EQ(word(4 + 268), 0u);          // callees
    const uint32_t pathSize = word(4 + 288);
    ASSERT_EQ(hier.body.size(), 4u + 296u + pathSize);
    ASSERT_GE(pathSize, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hier.body.data() + 300), 4), "PTH0");
    // Reporting off again: a close answers nothing.
    h.Send(kOpReportHierInfo);
    h.Send(kOpCloseInstrument, 32, uint32_t(dl2.Word(3)));
    ASSERT_TRUE(h.Ping());
    for (const HostPacket& p : h.Inbox())
        EXPECT_NE(p.Op(), kOpQXHierInfo);
    EXPECT_EQ(InMemory("indicator.vi"), nullptr);
}

class RecordingRef final : public AsyncRef {
public:
    RecordingRef() : AsyncRef(nullptr) {}
    void UserCancel() override {}
    void Finish(MgErr code, ConstPStr, void*) override {
        ++finished;
        last = code;
    }
    const char* ClassName() const override { return "RecordingRef"; }
    static inline std::atomic<int> finished{0};
    static inline std::atomic<MgErr> last{0};
};

Bytes BE32(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words)
        b.insert(b.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    return b;
}

TEST_F(HostVITest, ForwardedCallsCompleteWithTheHostsAnswer) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 41));
    auto& [h, dl, channel, vi] = session;
    RecordingRef::finished = 0;
    auto send = [vi] {
        RQXAttrCall call;
        call.firstWord = 5;
        call.kind = 7;
        for (int i = 0; i < 6; ++i)
            call.values[i] = 10 + i;
        call.dataSize = 3;
        call.data = DSNewPtr(3);
        std::memcpy(call.data, "\x01\x02\x03", 3);
        return RQXSendAttrVector(new RecordingRef, vi->mainDS, &call);
    };
    EXPECT_EQ(Get<MgErr>(send), 55);
    HostPacket call;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    EXPECT_EQ(call.Word(7), 3);
    EXPECT_EQ(call.Word(8), 7);
    EXPECT_EQ(call.Word(9), 0);
    Bytes expected = {1, 2, 3};
    const Bytes vals = BE32({41, 11, 12, 13, 14, 15}); // no object identity: the host channel first
    expected.insert(expected.end(), vals.begin(), vals.end());
    EXPECT_EQ(call.body, expected);
    // The host's answer maps one object for the VI's channel.
    // The completion names the call by its sequence (w4); w7 is the offset of
    // the entries in the tail.
    auto done = [&](uint32_t callSeq, uint32_t offset, const Bytes& tail) {
        uint32_t w[23] = {};
        w[0] = h.NextSequence();
        w[1] = kOpDoDDOAttrCallDone;
        w[2] = 41;
        w[3] = channel;
        w[4] = callSeq;
        w[7] = offset;
        ASSERT_TRUE(h.SendRaw(w, tail));
    };
    done(call.w[0], 0, BE32({1, 77, 88, 0, 0, channel, 0, 0, 0, 0}));
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(RecordingRef::finished.load(), 1);
    EXPECT_TRUE(Get<bool>([vi] {
        int32 value = 0;
        RQXObjRefEntry e;
        return RQXGlobalObjRefs()->FindByKey(77, &value, &e) == 0 && value == 88 &&
               e.w[2] == int32(intptr_t(vi->mainDS));
    }));
    // Answers with a bad offset or count finish the call and add nothing.
    struct Bad {
        uint32_t offset;
        Bytes tail;
    };
    const Bad bad[] = {{8, BE32({1})}, {0xFFFFFFFFu, BE32({1})}, {0, BE32({2, 1, 2, 3})}, {0, BE32({0x7FFFFFFF})}};
    for (const Bad& b : bad) {
        EXPECT_EQ(Get<MgErr>(send), 55);
        ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
        const int before = RecordingRef::finished.load();
        done(call.w[0], b.offset, b.tail);
        ASSERT_TRUE(h.Ping());
        EXPECT_EQ(RecordingRef::finished.load(), before + 1);
        EXPECT_EQ(Get<int32>([] { return RQXGlobalObjRefs()->Count(); }), 1);
    }
    // A pending call fails when the host goes away.
    EXPECT_EQ(Get<MgErr>(send), 55);
    h.Send(kOpDisconnect);
    EXPECT_TRUE(h.WaitClosed());
    ASSERT_TRUE(qxtest::WaitUntil([] { return RecordingRef::finished.load() == 6; }, kEngineWaitMs));
    EXPECT_EQ(RecordingRef::last.load(), kNCErrClosed);
}

TEST_F(HostVITest, ADCOsChartHistoryTravelsWithItsValueOnce) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 51, "indicator.vi"));
    auto& [h, dl, channel, vi] = session;
    // A one-plot chart on DCO 0: the chart table at 432 (one group, one
    // record), its record at 452, a ring of 8 values holding 10, 11, 12.
    static constexpr int32 kChartTable = 432, kRecord = 452;
    auto setKind = [vi](int32 kind) {
        std::memcpy(reinterpret_cast<uChar*>(DSHeader(vi->mainDS)) + kChartTable + 8, &kind, 4);
    };
    ASSERT_TRUE(Get<bool>([vi] {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        uChar* base = reinterpret_cast<uChar*>(ds);
        const int32 table[5] = {1, 0x00010000, 1, kRecord, 0}; // groups; DCO 0 with 1 record; {kind, record, 0}
        std::memcpy(base + kChartTable, table, sizeof table);
        auto* rec = reinterpret_cast<QXChartRecord*>(base + kRecord);
        std::memset(rec, 0, sizeof *rec);
        rec->slotSize = 4;
        rec->hist.ring = DSNewHandle(4 + 8 * 4);
        const int32 capacity = 8;
        std::memcpy(*rec->hist.ring, &capacity, 4);
        const int32 values[3] = {10, 11, 12};
        ChartHistoryAppend(4, 4, values, 3, &rec->hist);
        reinterpret_cast<DSLayout*>(base + DSB(ds)->layoutOffset)->w[kLayChartTable] = kChartTable;
        DCOEntryAt(ds, 0)->flags |= kDCOHasChart;
        DCOTableDispose(ds);
        return DCOTableInit(ds) == kMgErrNone;
    }));
    std::vector<uint32_t> w(15, 0);
    w[0] = 1;
    w[4] = 1;
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &ack, 51, channel, w));
    std::vector<uint32_t> dco(15, 0); // w7: DCO 0
    h.Send(kOpGetDCOVal, 51, channel, dco);
    HostPacket upd;
    ASSERT_TRUE(h.WaitFor(kOpScheduleUpdateDCODisplay, &upd));
    EXPECT_EQ(upd.Word(8), 4); // the value's flat size
    EXPECT_EQ(upd.Word(9), 1); // one chart
    // Chart info {history bytes, points, plots}, the value, the history
    // {running count, then the samples as a flattened array}.
    Bytes expected = BE32({20, 3, 1, 0, 3, 3, 10, 11, 12});
    EXPECT_EQ(upd.body, expected);
    // Sent once: the next update carries no samples.
    h.Send(kOpGetDCOVal, 51, channel, dco);
    ASSERT_TRUE(h.WaitFor(kOpScheduleUpdateDCODisplay, &upd));
    EXPECT_EQ(upd.body, BE32({8, 0, 1, 0, 3, 0}));
    // A chart kind from the data space that is not known: nothing is sent,
    // the connection stays.
    ASSERT_TRUE(Run([&] { setKind(5); }));
    h.Send(kOpGetDCOVal, 51, channel, dco);
    ASSERT_TRUE(h.Ping());
    for (const HostPacket& p : h.Inbox())
        EXPECT_NE(p.Op(), kOpScheduleUpdateDCODisplay);
    ASSERT_TRUE(Run([vi] {
        auto* rec = reinterpret_cast<QXChartRecord*>(reinterpret_cast<uChar*>(DSHeader(vi->mainDS)) + kRecord);
        DSDisposeHandle(rec->hist.ring);
        rec->hist.ring = nullptr;
    }));
}

TEST_F(HostVITest, AHostOfTheOtherByteOrderGetsTheStateInformationConverted) {
    HostClient h;
    ASSERT_TRUE(Connect(h));
    HostRecordSpec rec;
    rec.processor = "PPC ";
    TargetRecord r;
    ASSERT_TRUE(h.Login(rec, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(Download(h, 61).Word(5), 0);
    ASSERT_TRUE(Run([] {
        VIRec* vi = FindVIOnList(NameBody("leaf.vi").data());
        DSB(DSHeader(vi->mainDS))->suspendAtExit = 1; // the suspend byte
    }));
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpAttach, kOpAttachAck, &ack, 61, 0, {}, NameBody("leaf.vi")));
    ASSERT_EQ(ack.Word(5), 0);
    ASSERT_EQ(ack.body.size(), 296u + 8u);
    EXPECT_EQ(Bytes(ack.body.begin() + 4, ack.body.begin() + 8), (Bytes{0, 0, 0, 1})); // idle, big-endian
    EXPECT_EQ(Bytes(ack.body.begin() + 30, ack.body.begin() + 32), (Bytes{0, 1}));     // the suspend byte
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ack.body.data() + 41), 7), "leaf.vi");
    // The hierarchy record: the count and each entry's words in the host's
    // order, the name and the flattened path as they are.
    h.Send(kOpReportHierInfo);
    HostPacket hier;
    ASSERT_TRUE(h.WaitFor(kOpQXHierInfo, &hier));
    ASSERT_GE(hier.body.size(), 4u + 296u);
    auto big = [&](size_t at) {
        return uint32_t(hier.body[at]) << 24 | uint32_t(hier.body[at + 1]) << 16 | uint32_t(hier.body[at + 2]) << 8 |
               hier.body[at + 3];
    };
    EXPECT_EQ(big(0), 1u);
    EXPECT_EQ(hier.body[4], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hier.body.data() + 5), 7), "leaf.vi");
    EXPECT_EQ(big(4 + 256), 2u); // kind
    EXPECT_EQ(big(4 + 264), 0u); // callers
    EXPECT_EQ(big(4 + 288), hier.body.size() - 4u - 296u);
    h.Send(kOpReportHierInfo); // reporting off again
    ASSERT_TRUE(h.Ping());
}

TEST_F(HostVITest, ContinuousUpdatesAndTheVIDescriptionRecord) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 71, "indicator.vi"));
    auto& [h, dl, channel, vi] = session;
    auto flags = [channel] {
        RQXChannel* ch = nullptr;
        RQXChannelDataSpace(channel, &ch);
        return ch ? ch->flags : 0xFFFFFFFFu;
    };
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpContinuousUpdate, kOpContinuousUpdateAck, &ack, 71, channel));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(Get<uInt32>(flags) & 1, 1u);
    ASSERT_TRUE(h.Call(kOpNoUpdate, kOpNoUpdateAck, &ack, 71, channel));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(Get<uInt32>(flags) & 1, 0u);
    ASSERT_TRUE(h.Call(kOpContinuousUpdate, kOpContinuousUpdateAck, &ack, 71, 0));
    EXPECT_EQ(ack.Word(5), 1004);
    // The panel shown: the description record and its blobs.
    std::vector<uint32_t> w(15, 0);
    w[0] = 1;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &ack, 71, channel, w));
    Bytes payload;
    MgErr err = 1;
    ASSERT_TRUE(Run([&] {
        UHandle hdl = DSNewHandle(0);
        int32 size = 0;
        err = BuildVIDescription(hdl, &size, vi, 8, 4, nullptr, true);
        payload.assign(*hdl, *hdl + size);
        DSDisposeHandle(hdl);
    }));
    ASSERT_EQ(err, kMgErrNone);
    const size_t at = 12; // after the caller's 8 header and 4 extra bytes
    ASSERT_GE(payload.size(), at + 336);
    auto word = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, payload.data() + at + off, 4);
        return v;
    };
    EXPECT_EQ(payload[at + 16], 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + at + 17), 12), "indicator.vi");
    EXPECT_EQ(word(280), 2u); // type
    EXPECT_EQ(word(296), 1u); // a panel target
    EXPECT_EQ(word(328), 1u);
    // No stored file for the downloaded VI: two empty blobs, the panel data
    // block {1 DCO: index 0, 4 bytes, the value}, three empty blobs.
    Bytes blobs = {0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
    const Bytes panel = BE32({1, 0, 4, 0});
    blobs.insert(blobs.end(), panel.begin(), panel.end());
    blobs.insert(blobs.end(), 12, 0);
    EXPECT_EQ(word(332), uint32_t(blobs.size()));
    EXPECT_EQ(Bytes(payload.begin() + long(at + 336), payload.end()), blobs);
    // The panel data block read back: a good one sets the value; a wrong
    // count, index or length is refused with 42 and changes nothing.
    struct Case {
        Bytes block;
        MgErr err;
    };
    const Case cases[] = {{BE32({1, 0, 4, 7}), 0},  {BE32({2, 0, 4, 8}), 42},          {BE32({1, 1, 4, 8}), 42},
                          {BE32({1, 0, 8, 8}), 42}, {BE32({1, 0, 0x7FFFFFFF, 8}), 42}, {Bytes{0, 0, 0}, 42},
                          {BE32({1, 0}), 42}};
    for (const Case& c : cases) {
        MgErr got = -1;
        int32 value = -1;
        ASSERT_TRUE(Run([&] {
            got = UnflattenPanelData(vi->mainDS, c.block.data(), int32(c.block.size()));
            QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
            std::memcpy(&value, DCODisplayed(ds, DCOEntryAt(ds, 0)), 4);
        }));
        EXPECT_EQ(got, c.err) << c.block.size();
        EXPECT_EQ(value, 7);
    }
}

TEST_F(HostVITest, ACloseReleasesTheVIsOpenReferences) {
    // This engine runs no start-up steps, so its main loop runs no posted
    // closes of VIs: the loader's posts are refused here, the VI Server
    // closes nothing of its own and the host's close disposes the VI.
    static const VIPostSeams kRefused = {[](VIPostedProc, void*) -> MgErr { return kMgErrGeneric; }};
    qxtest::SeamScope<VIPostSeams> noPostedClose(gVIPostSeams, &kRefused);
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 71));
    auto& [h, dl, channel, vi] = session;
    // A VI Server reference keeps the VI; the host's close lets it go.
    EXPECT_EQ(Get<MgErr>([vi] {
                  MgErr err = VIServerInit(true);
                  VIRef* ref = nullptr;
                  if (!err) err = GetVIRefCommon(vi, nullptr, 0, &ref);
                  return err;
              }),
              kMgErrNone);
    EXPECT_EQ(Get<int32>([vi] { return gVIObjSeams.Now().viRefCount(vi); }), 1);
    h.Send(kOpCloseInstrument, 71, uint32_t(dl.Word(3)));
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    Run([] { VIServerInit(false); });
}

TEST_F(HostVITest, AnApplicationCloseTakesTheHierarchiesOfTopLevelVIsAlong) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 81));
    auto& [h, leaf, channel, vi] = session;
    DownloadPlan other;
    other.name = "indicator.vi";
    other.blocks[0] = Fixture("indicator.vi");
    other.idA = 0xABCD0002;
    ASSERT_EQ(Download(h, 82, other).Word(5), 0);
    VIRec* top = InMemory("indicator.vi");
    ASSERT_NE(top, nullptr);
    // Not a top-level VI: closing the application of leaf.vi leaves it.
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpCloseApp, kOpCloseAppAck, &ack, 81, channel));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    ASSERT_EQ(InMemory("indicator.vi"), top);
    // Marked top-level, it goes with the next application's close.
    const HostPacket again = Download(h, 83);
    ASSERT_EQ(again.Word(5), 0);
    Run([top] { top->execFlags |= 0x80000; });
    ASSERT_TRUE(h.Call(kOpSetVIEdit, kOpCloseAppAck, &ack, 83, uint32_t(again.Word(3))));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(InMemory("leaf.vi"), nullptr);
    EXPECT_EQ(InMemory("indicator.vi"), nullptr);
}

// The library record: marker, kind, name, then the code block (kind 0: and a
// link block) or the resource-file image.
Bytes LibraryRecord(int32_t kind, const std::string& name, const Bytes& image, const Bytes* links) {
    Bytes b(268, 0);
    Put32(b, 0, 1);
    Put32(b, 4, uint32_t(kind));
    b[8] = uint8_t(name.size());
    std::memcpy(b.data() + 9, name.data(), name.size());
    Put32(b, 264, uint32_t(image.size()));
    b.insert(b.end(), image.begin(), image.end());
    if (links) {
        const size_t at = b.size();
        b.resize(at + 4);
        Put32(b, at, uint32_t(links->size()));
        b.insert(b.end(), links->begin(), links->end());
    }
    return b;
}

Bytes LibraryFile(const std::string& name, const std::string& platform, const Bytes& code) {
    resfixture::Contents c;
    c.fileType = resfixture::Fcc("QXSB");
    c.resources.push_back(
        vifixture::MakeResource(resfixture::Fcc("PLAT"), 0, Bytes(platform.begin(), platform.end()), name));
    c.resources.push_back(vifixture::MakeResource(resfixture::Fcc("QXSB"), 0, code, name));
    return resfixture::Write(c).bytes;
}

TEST_F(HostVITest, DownloadedSubroutineLibrariesArePreparedAndLinked) {
    const auto code = resfixture::LoadFile(QX_FAKE_CODERES);
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(Run([] { ExtCodeInit(); }));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const Bytes none;
    const Bytes garbage(64, 0x5A);
    struct Case {
        const char* what;
        Bytes record;
        int32_t error;
        const char* linked; // the name registered afterwards, or null
    };
    const Case cases[] = {
        {"code and an empty link block", LibraryRecord(0, "blocks.qsb", *code, &none), 0, "blocks.qsb"},
        {"the same name again", LibraryRecord(0, "blocks.qsb", garbage, &none), 0, "blocks.qsb"},
        {"code that is no library", LibraryRecord(0, "bad.qsb", garbage, &none), 25, nullptr},
        {"a link block that registers nothing", LibraryRecord(0, "badlinks.qsb", *code, &garbage), 25, nullptr},
        {"a resource image", LibraryRecord(1, "image.qsb", LibraryFile("image.qsb", "i386", *code), nullptr), 0,
         "image.qsb"},
        {"a resource image of another platform",
         LibraryRecord(1, "ppc.qsb", LibraryFile("ppc.qsb", "PPC ", *code), nullptr), 25, nullptr},
        {"an image that is no resource file", LibraryRecord(1, "junk.qsb", garbage, nullptr), 25, nullptr},
        {"an empty image", LibraryRecord(1, "empty.qsb", none, nullptr), 25, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostPacket ack;
        ASSERT_TRUE(h.Call(kOpDownLoadQXSB, kOpDownLoadedQXSBAck, &ack, 0, 0, {}, c.record));
        EXPECT_EQ(ack.Word(5), c.error);
        if (c.linked) {
            const std::string n = c.linked;
            EXPECT_TRUE(
                Get<bool>([n] { return FindLinkInfo(NameBody(n).data(), kLinkSubroutine, nullptr) != nullptr; }));
        }
    }
    EXPECT_FALSE(Get<bool>([] { return FindLinkInfo(NameBody("bad.qsb").data(), kLinkSubroutine, nullptr); }));
    ASSERT_TRUE(h.Ping());
}

TEST_F(HostVITest, AnAllowedAccessRecordIsKeptWithTheVIUntilItsClose) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const Bytes record = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* list; // the VI Server's VI access list
        int32 kept;       // the registration's size after the download
    };
    const Case cases[] = {{"+leaf.vi", int32(record.size())}, {"-*", -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.list);
        ASSERT_EQ(Get<MgErr>([&] {
                      CPStrHandle list = QxNewAccessList({k.list});
                      const MgErr err = QxAccessTableRespecify(kQxViServerVIs, list);
                      AZDisposeHandle(reinterpret_cast<UHandle>(list));
                      return err;
                  }),
                  kMgErrNone);
        DownloadPlan s;
        s.blocks[4] = record;
        const HostPacket dl = Download(h, 81, s);
        ASSERT_EQ(dl.Word(5), 0);
        VIRec* vi = InMemory("leaf.vi");
        ASSERT_NE(vi, nullptr);
        EXPECT_EQ(Get<int32>([vi] { return RQXVIRegistrationSize(vi); }), k.kept);
        // The close lets the registration go with the VI.
        h.Send(kOpCloseInstrument, 81, uint32_t(dl.Word(3)));
        ASSERT_TRUE(h.Ping());
        EXPECT_EQ(InMemory("leaf.vi"), nullptr);
        EXPECT_EQ(Get<int32>([vi] { return RQXVIRegistrationSize(vi); }), -1);
    }
    Run([] { QxAccessTableRespecify(kQxViServerVIs, nullptr); });
}

bool NextOf(HostClient& h, int32_t op, HostPacket* p) {
    return h.WaitFor(op, p);
}

TEST_F(HostVITest, StateChangesReachTheHostAsTheirOwnMessages) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 91));
    auto& [h, dl, channel, vi] = session;
    h.Inbox().clear();
    HostPacket p;
    // Paused: drawn paused, single-stepping drawn, the state reported.
    ASSERT_TRUE(Run([vi] { SetVIPaused(vi); }));
    ASSERT_TRUE(NextOf(h, kOpDrawSetVIPaused, &p));
    EXPECT_EQ(uint32_t(p.Word(3)), channel);
    ASSERT_TRUE(NextOf(h, kOpDrawSetOrClearedSStep, &p));
    ASSERT_TRUE(NextOf(h, kOpSetVIState, &p));
    EXPECT_NE(uint32_t(p.Word(7)) & kExecFlagPaused, 0u);
    EXPECT_EQ(p.Word(8), int32_t(kVIStateIdle));
    // Active again: single-stepping drawn cleared, no second pause.
    h.Inbox().clear();
    ASSERT_TRUE(Run([vi] { RTClearVIActive(vi); }));
    ASSERT_TRUE(NextOf(h, kOpDrawSetOrClearedSStep, &p));
    ASSERT_TRUE(h.Ping());
    for (const HostPacket& q : h.Inbox())
        EXPECT_NE(q.Op(), kOpDrawSetVIPaused);
    // Reserved by a caller: the count and the reserved drawing; released:
    // the count again and the drawing cleared.
    h.Inbox().clear();
    ASSERT_TRUE(Run([vi] { UpdateVIReservation(vi, false); }));
    ASSERT_TRUE(NextOf(h, kOpSetReservedCount, &p));
    EXPECT_EQ(p.Word(11) & 0xFFFF, 1);
    ASSERT_TRUE(NextOf(h, kOpDrawReservedVI, &p));
    EXPECT_EQ(p.Word(9), 0);
    ASSERT_TRUE(Run([vi] { UnreserveVI(vi); }));
    ASSERT_TRUE(NextOf(h, kOpSetReservedCount, &p));
    EXPECT_EQ(p.Word(11) & 0xFFFF, 0);
    ASSERT_TRUE(NextOf(h, kOpDrawClearVIReserved, &p));
    // A run draws the panel VI active.
    h.Inbox().clear();
    HostPacket run;
    ASSERT_TRUE(h.Run(91, channel, "leaf.vi", &run));
    ASSERT_EQ(run.Word(5), 0);
    ASSERT_TRUE(NextOf(h, kOpDrawSetVIActive, &p));
    EXPECT_EQ(uint32_t(p.Word(3)), channel);
    // ... then running, and idle again when it ends.
    ASSERT_TRUE(NextOf(h, kOpSetVIRunning, &p));
    EXPECT_EQ(uint32_t(p.Word(3)), channel);
    ASSERT_TRUE(NextOf(h, kOpDrawSetVIIdle, &p));
    EXPECT_EQ(uint32_t(p.Word(3)), channel);
}

// Each run-state sender tells the host its own message for the VI's channel.
TEST_F(HostVITest, RunStateSendersNameTheVIsChannel) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 92));
    auto& [h, dl, channel, vi] = session;
    const struct {
        MgErr (*send)(VIRec*);
        int32_t op;
    } cases[] = {
        {&RQXSendSetVIRunning, kOpSetVIRunning},         {&RQXSendSetVISuspended, kOpSetVISuspended},
        {&RQXSendSetVIRetryingAck, kOpSetVIRetryingAck}, {&RQXSendSetVIResumingAck, kOpSetVIResumingAck},
        {&RQXSendDrawSetVIBad, kOpDrawSetVIBad},
    };
    for (const auto& c : cases) {
        h.Inbox().clear();
        ASSERT_TRUE(Run([vi, send = c.send] { EXPECT_EQ(send(vi), kMgErrNone); }));
        HostPacket p;
        ASSERT_TRUE(NextOf(h, c.op, &p)) << c.op;
        EXPECT_EQ(uint32_t(p.Word(3)), channel) << c.op;
    }
    // Without a VI nothing is sent.
    EXPECT_EQ(RQXSendSetVIRunning(nullptr), kMgErrNone);
}

TEST_F(HostVITest, AMultiStepReportAndAResetsHierarchyStateReachTheHost) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 92));
    auto& [h, dl, channel, vi] = session;
    UHandle ds = Get<UHandle>([vi] { return vi->mainDS; });
    struct Case {
        int32 toHighlight, toSingleStep;
        bool sent;
    } cases[] = {{1, 0, true}, {0, 1, true}, {1, 1, true}, {0, 0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.toHighlight * 2 + k.toSingleStep);
        h.Inbox().clear();
        ASSERT_TRUE(Run([&] { RQXPostMultiDebugStep(ds, 0, 3, 5, 6, 7, k.toHighlight, k.toSingleStep); }));
        ASSERT_TRUE(h.Ping());
        HostPacket p;
        if (!k.sent) {
            // Nothing was posted: nothing is behind the ping either.
            for (const HostPacket& q : h.Inbox())
                EXPECT_NE(q.Op(), kOpDoMultiDebugStep);
            continue;
        }
        ASSERT_TRUE(h.WaitFor(kOpDoMultiDebugStep, &p));
        EXPECT_EQ(uint32_t(p.Word(3)), channel);
        const int32_t expect[15] = {0, 0, k.toHighlight, k.toSingleStep, 0, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(p.Word(7 + i), expect[i]) << "w" << 7 + i;
        // The VI has no probes: no probe values went before.
        for (const HostPacket& q : h.Inbox())
            EXPECT_NE(q.Op(), kOpAutoProbeVal);
    }
    // A reset without a run tells the VI's state before its answer.
    h.Inbox().clear();
    const uint32_t seq = h.Send(kOpDoReset, 92, channel);
    HostPacket ack;
    ASSERT_TRUE(h.WaitAck(kOpDoResetAck, seq, &ack));
    EXPECT_EQ(ack.Word(5), 0);
    bool before = false;
    for (const HostPacket& q : h.Inbox())
        before = before || (q.Op() == kOpVIStateInfo && uint32_t(q.Word(3)) == channel);
    EXPECT_TRUE(before);
    // The host asks for the node flags: one word per node, as held.
    const Bytes flags = Get<Bytes>([ds] {
        Bytes b;
        QXDataSpaceHeader* d = DSHeader(ds);
        for (int32 i = 0; i < 4096; ++i) {
            const uInt8* e = NodeDebugEntry(d, i);
            if (!e) break;
            b.insert(b.end(), e, e + 4);
        }
        return b;
    });
    h.Send(kOpHQXReqHiliteFlags, 92, channel);
    HostPacket ret;
    ASSERT_TRUE(h.WaitFor(kOpRQXRetHiliteFlags, &ret));
    EXPECT_EQ(uint32_t(ret.Word(3)), channel);
    EXPECT_EQ(ret.body, flags);
}

TEST_F(HostVITest, AMultiPlotChartTravelsWithItsPlotsAndACallersCountSendsOnlyNewSamples) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 93, "indicator.vi"));
    auto& [h, dl, channel, vi] = session;
    // A two-plot chart (kind 2) on DCO 0: its ring holds the capacity (4
    // rows) and the plot count (2), then rows of two values; two rows {1, 2}
    // and {3, 4} are held.
    static constexpr int32 kChartTable = 432, kRecord = 452;
    auto rec = [vi] {
        return reinterpret_cast<QXChartRecord*>(reinterpret_cast<uChar*>(DSHeader(vi->mainDS)) + kRecord);
    };
    auto refill = [rec] {
        rec()->hist.total = 2;
        rec()->hist.held = 2;
        rec()->hist.writeIndex = 2;
    };
    ASSERT_TRUE(Get<bool>([&] {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        uChar* base = reinterpret_cast<uChar*>(ds);
        const int32 table[5] = {1, 0x00010000, 2, kRecord, 0};
        std::memcpy(base + kChartTable, table, sizeof table);
        std::memset(rec(), 0, sizeof(QXChartRecord));
        rec()->slotSize = 4;
        rec()->hist.ring = DSNewHClr(8 + 4 * 2 * 4);
        const int32 ring[6] = {4, 2, 1, 2, 3, 4};
        std::memcpy(*rec()->hist.ring, ring, sizeof ring);
        refill();
        reinterpret_cast<DSLayout*>(base + DSB(ds)->layoutOffset)->w[kLayChartTable] = kChartTable;
        DCOEntryAt(ds, 0)->flags |= kDCOHasChart;
        DCOTableDispose(ds);
        return DCOTableInit(ds) == kMgErrNone;
    }));
    std::vector<uint32_t> w(15, 0);
    w[0] = 1;
    w[4] = 1;
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &ack, 93, channel, w));
    std::vector<uint32_t> dco(15, 0);
    h.Send(kOpGetDCOVal, 93, channel, dco);
    HostPacket upd;
    ASSERT_TRUE(h.WaitFor(kOpScheduleUpdateDCODisplay, &upd));
    // {history bytes, points, plots}, the value, then the running count and
    // the samples as a points-by-plots array.
    EXPECT_EQ(upd.body, BE32({28, 2, 2, 0, 2, 2, 2, 1, 2, 3, 4}));
    // A caller that keeps its previous count gets the samples since then
    // and the history stays; a count above the chart's starts again from 0.
    struct Step {
        int32 prev;
        int32 points;
        int32 prevAfter;
    } steps[] = {{0, 2, 2}, {2, 0, 2}, {1, 1, 2}, {7, 2, 2}};
    ASSERT_TRUE(Run(refill));
    for (const Step& k : steps) {
        SCOPED_TRACE(k.prev);
        int32 prev = k.prev, charts = 0, flat = 0, total = 0;
        Bytes payload;
        ASSERT_EQ(Get<MgErr>([&] {
                      UHandle hd = DSNewHandle(0);
                      const MgErr err = BuildDCOUpdatePayload(vi->mainDS, 0, hd, 0, &charts, &flat, &total, &prev);
                      if (!err) payload.assign(*hd, *hd + total);
                      DSDisposeHandle(hd);
                      return err;
                  }),
                  kMgErrNone);
        ASSERT_EQ(charts, 1);
        ASSERT_GE(payload.size(), 12u);
        EXPECT_EQ(Bytes(payload.begin() + 4, payload.begin() + 12), BE32({uint32_t(k.points), 2u}));
        EXPECT_EQ(prev, k.prevAfter);
        EXPECT_EQ(Get<int32>([rec] { return rec()->hist.held; }), 2);
    }
    // The panel values read back keep the chart's history only when asked.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        ASSERT_EQ(Get<MgErr>([&] {
                      UHandle block = nullptr;
                      int32 n = 0;
                      MgErr err = FlattenPanelData(vi, &block, &n);
                      if (!err) err = UnflattenPanelData(vi->mainDS, *block, n, keep);
                      if (block) DSDisposeHandle(block);
                      return err;
                  }),
                  kMgErrNone);
        EXPECT_EQ(Get<int32>([rec] { return rec()->hist.total; }), keep ? 2 : 0);
        EXPECT_EQ(Get<int32>([rec] { return rec()->hist.held; }), keep ? 2 : 0);
    }
    ASSERT_TRUE(Run([rec] {
        DSDisposeHandle(rec()->hist.ring);
        rec()->hist.ring = nullptr;
    }));
}

TEST_F(HostVITest, TheVIDescriptionNamesAProbesSignalAndLeadsWithAKeptImage) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(Attach(&session, 94));
    auto& [h, dl, channel, leaf] = session;
    DownloadPlan s;
    s.name = "indicator.vi";
    s.blocks[0] = Fixture("indicator.vi");
    ASSERT_EQ(Download(h, 95, s).Word(5), 0);
    VIRec* probe = InMemory("indicator.vi");
    ASSERT_NE(probe, nullptr);
    struct Case {
        bool hooked;    // the VI probes leaf.vi's signal 0 with value 0x55
        bool imageKept; // the remote-panel server keeps an image of the VI
    } cases[] = {{false, false}, {true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hooked);
        Bytes payload;
        uInt32 probeWord = 0;
        MgErr err = 1;
        ASSERT_TRUE(Run([&] {
            if (k.hooked) {
                ASSERT_EQ(HookProbe(probe, leaf->mainDS, 0, 0x55), kMgErrNone);
            }
            probeWord = uInt32(uintptr_t(DSC(DSHeader(leaf->mainDS))->probeTable));
            RQXHandleKeyedList images;
            if (k.imageKept) {
                UHandle image = AZNewHandle(3);
                const uChar bytes[3] = {9, 8, 7};
                std::memcpy(*image, bytes, 3);
                images.Add(int32(intptr_t(probe)), image, ZoneHandle::kAZ);
            }
            UHandle hdl = DSNewHandle(0);
            int32 size = 0;
            err = BuildVIDescription(hdl, &size, probe, 0, 0, nullptr, false, &images);
            payload.assign(*hdl, *hdl + size);
            DSDisposeHandle(hdl);
            if (k.hooked) UnhookProbeFromDS(probe);
        }));
        ASSERT_EQ(err, kMgErrNone);
        ASSERT_GE(payload.size(), 336u + 4u);
        uint32_t w[3];
        std::memcpy(w, payload.data() + 316, 12);
        if (k.hooked) {
            EXPECT_EQ(w[0], 0u);
            EXPECT_EQ(w[1], 0x55u);
            EXPECT_EQ(w[2], probeWord);
        } else {
            EXPECT_EQ(w[0] | w[1] | w[2], 0u);
        }
        // The first blob: the kept image, else the next blob (empty here).
        const Bytes first(payload.begin() + 336, payload.begin() + 336 + (k.imageKept ? 7 : 4));
        EXPECT_EQ(first, k.imageKept ? (Bytes{3, 0, 0, 0, 9, 8, 7}) : (Bytes{0, 0, 0, 0}));
    }
}

} // namespace
} // namespace qxtest
