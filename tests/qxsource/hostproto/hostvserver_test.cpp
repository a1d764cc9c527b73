// The VI Server's use of the host connection, end to end: the test host
// client, over loopback through the real RT proxy, is asked to download a VI
// that a VI reference opens by path, downloads the fixture VI and answers;
// the reference's release asks the host to close the VI again. The host
// protocol's entries in the VI Server's table live as long as the protocol.

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mgsource/filemgr.h"
#include "qxdata/tdimage.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtconn.h"
#include "qxsource/hostproto/rtopcodes.h"
#include "qxsource/server/asyncref.h"
#include "qxsource/server/objrefvisit.h"
#include "qxsource/server/vref.h"
#include "qxsource/server/vrefobj.h"
#include "qxsource/server/vrefseams.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tools/resfixture/resfixture.h"

namespace qxtest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fixture(const std::string& name) {
    auto b = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/" + name);
    EXPECT_TRUE(b.has_value()) << name;
    return b.value_or(Bytes{});
}

Bytes FlatPath(const std::string& text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), kMgErrNone);
    Bytes v(size_t(FFlattenPath(p, nullptr)));
    FFlattenPath(p, v.data());
    FDestroyPath(&p);
    return v;
}

class HostVIServerTest : public HostEngineTest {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        for (const char* d : {"C/kq-rt/lib", "C/temp", "C/kq-rt/system", "C/kq-rt/startup"})
            std::filesystem::create_directories(mRoot.Host(d));
        ASSERT_NO_FATAL_FAILURE(StartEngine(HostNumber(), "FPUpdateRate=0\n"));
        ASSERT_TRUE(Run([this] {
            mInitErr = QxHostVIStart();
            if (!mInitErr) mInitErr = VIServerInit(true);
        }));
        ASSERT_EQ(mInitErr, kMgErrNone);
    }
    void TearDown() override {
        if (!mStopped) StopAll();
        HostEngineTest::TearDown();
    }
    void StopAll() {
        Run([] {
            VIServerInit(false);
            QxHostVIStop();
        });
        StopEngine();
        mStopped = true;
    }
    static int HostNumber() {
        static const char* const kCases[] = {
            "TheHostEntriesLiveAsLongAsTheProtocol",
            "AVIOpenedByPathIsDownloadedByTheHostAndItsReleaseAsksTheHostToClose",
            "APanelObjectsPropertiesAreForwardedToTheHost",
            "ObjectReferencesFromTheHostBecomeLocalOnesThroughItsConnectionsVisitor",
            "APanelObjectsMethodsGoToTheHostOnceItShowsThePanel",
        };
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (int i = 0; i < int(sizeof kCases / sizeof kCases[0]); ++i)
            if (name == kCases[i]) return 170 + i;
        ADD_FAILURE() << "no address for " << name;
        return 179;
    }
    MgErr mInitErr = kMgErrNone;
    bool mStopped = false;
};

TEST_F(HostVIServerTest, TheHostEntriesLiveAsLongAsTheProtocol) {
    auto connected = [this] { return Get<bool>([] { return VIServerGetSeams().hostConnected(); }); };
    EXPECT_FALSE(connected());
    {
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        EXPECT_TRUE(connected());
        h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
    }
    EXPECT_TRUE(EventuallyTrue([&] { return !connected(); }, kEngineWaitMs));
    // The protocol's end gives the VI Server its own answers back.
    StopAll();
    const VIServerSeams& now = VIServerGetSeams();
    const VIServerSeams& own = VIServerDefaultSeams();
    EXPECT_EQ(now.hostConnected, own.hostConnected);
    EXPECT_EQ(now.hostRequestDownload, own.hostRequestDownload);
    EXPECT_EQ(now.hostRequestClose, own.hostRequestClose);
}

TEST_F(HostVIServerTest, AVIOpenedByPathIsDownloadedByTheHostAndItsReleaseAsksTheHostToClose) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const std::string text = "C:\\vis\\leaf.vi";
    // Option 0x200: the caller allows the download whatever the setting says;
    // 0x2: a downloaded VI's template flag does not refuse it.
    auto opened = std::async(std::launch::async, [&] {
        int32 refnum = 0;
        MgErr err = kMgErrGeneric;
        Run(
            [&] {
                Path p = nullptr;
                err = FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p);
                if (!err) err = OpenVIRefByPath(kThisAppRefnum, p, nullptr, 0x202, nullptr, &refnum, nullptr, nullptr);
                FDestroyPath(&p);
            },
            2 * kEngineWaitMs);
        return std::make_pair(err, refnum);
    });
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpDownLoadRequest, &request));
    EXPECT_EQ(request.body, FlatPath(text));
    // The host downloads the VI, then answers the request.
    QxDownloadPlan plan;
    plan.blocks[0] = Fixture("leaf.vi");
    HostPacket ack;
    ASSERT_TRUE(h.Download(5, QxEncodeDownload(plan), &ack));
    ASSERT_EQ(ack.Word(5), 0);
    const uint32_t channel = uint32_t(ack.Word(3));
    h.SendAck(kOpDownLoadRequestAck, request.w[0], 0, 0);
    const auto [err, refnum] = opened.get();
    ASSERT_EQ(err, kMgErrNone);
    ASSERT_NE(refnum, 0);
    EXPECT_TRUE(Get<bool>([refnum] {
        VIRef* r = ResolveVIRef(refnum);
        return r && r->vi == FindVIOnList(reinterpret_cast<ConstPStr>("\x07leaf.vi"));
    }));
    // The last reference gone, the host is asked to close the VI it owns.
    EXPECT_EQ(Get<MgErr>([refnum] { return ReleaseVIRef(refnum); }), kMgErrNone);
    HostPacket close;
    ASSERT_TRUE(h.WaitFor(kOpInstrCloseRequest, &close));
    EXPECT_EQ(uint32_t(close.Word(3)), channel);
}

Bytes BE32(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words)
        b.insert(b.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    return b;
}

std::atomic<int> gAnswered{0};
std::atomic<MgErr> gAnswer{-1};

// A property node on a panel object of a VI the host shows: the vector goes
// to the host as a forwarded call; a controlling host's answer completes the
// pending reference, a watching host gets the call without one.
TEST_F(HostVIServerTest, APanelObjectsPropertiesAreForwardedToTheHost) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    QxDownloadPlan plan;
    plan.blocks[0] = Fixture("leaf.vi");
    HostPacket ack;
    ASSERT_TRUE(h.Download(6, QxEncodeDownload(plan), &ack));
    ASSERT_EQ(ack.Word(5), 0);
    const uint32_t channel = uint32_t(ack.Word(3));
    VIRec* vi = Get<VIRec*>([] { return FindVIOnList(reinterpret_cast<ConstPStr>("\x07leaf.vi")); });
    ASSERT_NE(vi, nullptr);
    static int sObject = 0;
    const int32 refnum = Get<int32>([vi] {
        QXObjRef* ref = nullptr;
        return NewQXObjRef(vi, &sObject, &sObject, kThisAppRefnum, 30, 0xC0000, 1, 2, &ref, false) ? 0 : ref->cookie;
    });
    ASSERT_NE(refnum, 0);
    static const uChar kI32TD[4] = {4, 0, 0x03, 0};
    static int32 sValue = 0;
    auto ask = [refnum](AsyncRef** pending) {
        QXAttrEntry e{1, 7, const_cast<uChar*>(kI32TD), 0, &sValue};
        MgErr entryErr = 0;
        int32 fail = 0;
        const MgErr err = QXObjAttrVector(refnum, 30, 1, &e, kVIRefOptLocal, &entryErr, &fail, nullptr, pending);
        if (err == 55 && *pending)
            AsyncRefAttach(
                *pending,
                [](AsyncRef* r, uInt32) {
                    gAnswer = r->err;
                    ++gAnswered;
                },
                0);
        return err;
    };
    AsyncRef* pending = nullptr;
    ASSERT_EQ(Get<MgErr>([&] { return ask(&pending); }), 55);
    ASSERT_NE(pending, nullptr);
    HostPacket call;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    EXPECT_EQ(call.Word(8), 0); // a property vector
    EXPECT_EQ(call.Word(9), 0); // an object the host has not named: its channel instead
    ASSERT_GE(call.body.size(), 24u);
    const Bytes values(call.body.end() - 24, call.body.end());
    EXPECT_EQ(values, BE32({6, 30, 0xFFFFFFFFu, 1, 0, 0}));
    EXPECT_EQ(uint32_t(call.Word(7)), uint32_t(call.body.size() - 24));
    // The host's answer completes the request.
    uint32_t w[23] = {};
    w[0] = h.NextSequence();
    w[1] = kOpDoDDOAttrCallDone;
    w[2] = 6;
    w[3] = channel;
    w[4] = call.w[0];
    ASSERT_TRUE(h.SendRaw(w, BE32({0})));
    ASSERT_TRUE(h.Ping());
    EXPECT_TRUE(EventuallyTrue([] { return gAnswered.load() == 1; }, kEngineWaitMs));
    EXPECT_EQ(gAnswer.load(), kMgErrNone);
    Run([&] { AsyncRefDropWaiter(pending); });
    // A host that only watches the panel gets the call without a pending reference.
    Run([vi] { FindPrimaryFPObserver(vi)->SetStatusQuiet(kFPStatusWatching); });
    pending = nullptr;
    EXPECT_EQ(Get<MgErr>([&] { return ask(&pending); }), kMgErrNone);
    EXPECT_EQ(pending, nullptr);
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    // Without a host the observers' walk answers 64.
    h.Send(kOpDisconnect);
    EXPECT_TRUE(h.WaitClosed());
    EXPECT_TRUE(EventuallyTrue([this] { return !Get<bool>([] { return VIServerGetSeams().hostConnected(); }); },
                               kEngineWaitMs));
    Run([vi] {
        if (FPObserver* o = FindPrimaryFPObserver(vi)) o->SetStatusQuiet(kFPStatusHome);
    });
    EXPECT_EQ(Get<MgErr>([&] { return ask(&pending); }), kMgErrNone); // the target's own observer holds the panel
}

// A method on a panel object goes to the host once the host shows the
// panel (its observer wants updates); the host's answer completes it. The
// sub-panel insertion is not available.
TEST_F(HostVIServerTest, APanelObjectsMethodsGoToTheHostOnceItShowsThePanel) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    QxDownloadPlan plan;
    plan.name = "indicator.vi"; // a VI with a panel
    plan.blocks[0] = Fixture("indicator.vi");
    HostPacket ack;
    ASSERT_TRUE(h.Download(9, QxEncodeDownload(plan), &ack));
    ASSERT_EQ(ack.Word(5), 0);
    const uint32_t channel = uint32_t(ack.Word(3));
    VIRec* vi = Get<VIRec*>([] { return FindVIOnList(reinterpret_cast<ConstPStr>("\x0cindicator.vi")); });
    ASSERT_NE(vi, nullptr);
    static int sObject = 0;
    const int32 refnum = Get<int32>([vi] {
        QXObjRef* ref = nullptr;
        return NewQXObjRef(vi, &sObject, &sObject, kThisAppRefnum, 30, 0xC0000, 5, 6, &ref, false) ? 0 : ref->cookie;
    });
    ASSERT_NE(refnum, 0);
    static const uChar kI32TD[4] = {4, 0, 0x03, 0};
    static int32 sArg = 42;
    static std::atomic<int> sDone{0};
    static std::atomic<MgErr> sErr{-1};
    auto call = [refnum](int32 methodId, AsyncRef** pending) {
        QXAttrEntry e{0, 0, const_cast<uChar*>(kI32TD), 0, &sArg};
        const MgErr err = QXObjDoMethod(refnum, 30, methodId, 1, &e, kVIRefOptLocal, nullptr, pending);
        if (err == 55 && *pending)
            AsyncRefAttach(
                *pending,
                [](AsyncRef* r, uInt32) {
                    sErr = r->err;
                    ++sDone;
                },
                0);
        return err;
    };
    // No panel shown yet: nothing to offer the call to.
    AsyncRef* pending = nullptr;
    EXPECT_EQ(Get<MgErr>([&] { return call(5, &pending); }), kMgErrNone);
    EXPECT_EQ(pending, nullptr);
    std::vector<uint32_t> w7(15, 0);
    w7[0] = 1; // the panel target
    HostPacket st;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 9, channel, w7));
    ASSERT_EQ(st.Word(5), 0);
    ASSERT_EQ(Get<MgErr>([&] { return call(5, &pending); }), 55);
    ASSERT_NE(pending, nullptr);
    HostPacket sent;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &sent));
    EXPECT_EQ(sent.Word(8), 1); // a method
    ASSERT_GE(sent.body.size(), 24u);
    EXPECT_EQ(Bytes(sent.body.end() - 24, sent.body.end()), BE32({9, 30, 5, 1, 0, 0}));
    uint32_t w[23] = {};
    w[0] = h.NextSequence();
    w[1] = kOpDoDDOAttrCallDone;
    w[2] = 9;
    w[3] = channel;
    w[4] = sent.w[0];
    ASSERT_TRUE(h.SendRaw(w, BE32({0})));
    ASSERT_TRUE(h.Ping());
    EXPECT_TRUE(EventuallyTrue([] { return sDone.load() == 1; }, kEngineWaitMs));
    EXPECT_EQ(sErr.load(), kMgErrNone);
    Run([&] { AsyncRefDropWaiter(pending); });
    pending = nullptr;
    EXPECT_EQ(Get<MgErr>([&] { return call(0x72583C00, &pending); }), kMgErrNotSupported);
    EXPECT_EQ(pending, nullptr);
}

// The host connection's visitor: a value with two object refnums of the
// host, one the mapping knows (it gets its local reference) and one it does
// not (a new local reference of the VI, added to the mapping).
TEST_F(HostVIServerTest, ObjectReferencesFromTheHostBecomeLocalOnesThroughItsConnectionsVisitor) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    QxDownloadPlan plan;
    plan.blocks[0] = Fixture("leaf.vi");
    HostPacket ack;
    ASSERT_TRUE(h.Download(8, QxEncodeDownload(plan), &ack));
    ASSERT_EQ(ack.Word(5), 0);
    VIRec* vi = Get<VIRec*>([] { return FindVIOnList(reinterpret_cast<ConstPStr>("\x07leaf.vi")); });
    ASSERT_NE(vi, nullptr);
    using namespace qxtd;
    static constexpr auto kRef = TDDesc(kTDRefnum, 0, Cat(U16(kObjRefnumKind), U16(30)));
    static constexpr auto kPair = TDImg(TDClusterOf(kRef, kRef));
    struct Pair {
        int32 known, unknown;
    };
    static int sObject = 0;
    struct Outcome {
        bool visitorHandedOut = false;
        MgErr err = -1;
        int32 mappedLocal = 0;
        Pair value{};
        bool newResolves = false;
        int32 newMapped = 0;
    };
    const Outcome o = Get<Outcome>([vi] {
        Outcome r;
        RTEmbConnection* conn = RQXCurrentConnection();
        if (!conn) return r;
        r.visitorHandedOut = conn->GetProxifyVisitor() == reinterpret_cast<void*>(&HostProxifyObjRef);
        QXObjRef* known = nullptr;
        if (NewQXObjRef(vi, &sObject, &sObject, kThisAppRefnum, 30, 0xC0000, 3, 4, &known, false)) return r;
        r.mappedLocal = known->cookie;
        RQXGlobalObjRefs()->AddPair(0x7007, known->cookie);
        r.value = {0x7007, 0x9009};
        r.err = ProtoConnProxifyValue(conn, &kPair.head, &r.value, vi);
        QXObjRef* made = nullptr;
        r.newResolves = QXObjRefToObj(r.value.unknown, &made) == kMgErrNone && made && made->vi == vi;
        RQXObjRefEntry e;
        RQXGlobalObjRefs()->FindByKey(0x9009, &r.newMapped, &e);
        return r;
    });
    EXPECT_TRUE(o.visitorHandedOut);
    ASSERT_EQ(o.err, kMgErrNone);
    EXPECT_EQ(o.value.known, o.mappedLocal);
    EXPECT_NE(o.value.unknown, 0x9009);
    EXPECT_TRUE(o.newResolves);
    EXPECT_EQ(o.newMapped, o.value.unknown);
}

} // namespace
} // namespace qxtest
