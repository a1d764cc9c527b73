// The VI Server's use of the host connection, end to end: the test host
// client, over loopback through the real RT proxy, is asked to download a VI
// that a VI reference opens by path, downloads the fixture VI and answers;
// the reference's release asks the host to close the VI again. The host
// protocol's entries in the VI Server's table live as long as the protocol.

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/hostproto/fixture_bytes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/qxsource/hostproto/queue_full.h"
#include "tests/support/failalloc.h"

namespace qxtest {
namespace {

using Bytes = std::vector<uint8_t>;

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
        ASSERT_NO_FATAL_FAILURE(StartVIEngine());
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
            // The object references the tests and the host's answers made go
            // before the VI Server ends: its end forgets those still open.
            std::vector<VIRec*> vis;
            {
                QXVIListHold hold;
                for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
                    vis.push_back(vi);
            }
            for (VIRec* vi : vis)
                DisposeVIObjRefs(vi);
            VIServerInit(false);
            QxHostVIStop();
        });
        StopEngine();
        mStopped = true;
    }
    // The host downloads the fixture VI name on hostChannel (the
    // acknowledgement's channel in *channel, when asked) and the engine
    // finds it on its list (*vi).
    void Download(HostClient& h, const std::string& name, int32 hostChannel, VIRec** vi, uint32_t* channel = nullptr) {
        QxDownloadPlan plan;
        plan.name = name;
        plan.blocks[0] = Fixture(name);
        HostPacket ack;
        ASSERT_TRUE(h.Download(hostChannel, QxEncodeDownload(plan), &ack));
        ASSERT_EQ(ack.Word(5), 0);
        if (channel != nullptr) *channel = uint32_t(ack.Word(3));
        const std::string listed = char(name.size()) + name;
        *vi = Get<VIRec*>([&listed] { return FindVIOnList(reinterpret_cast<ConstPStr>(listed.c_str())); });
        ASSERT_NE(*vi, nullptr);
    }
    // A reference (its refnum) to an object of vi's panel, with the ids
    // given.
    int32 PanelObject(VIRec* vi, int32 idA, int32 idB) {
        static int sObject = 0;
        const int32 refnum = Get<int32>([vi, idA, idB] {
            QXObjRef* ref = nullptr;
            return NewQXObjRef(vi, &sObject, &sObject, kThisAppRefnum, 30, 0xC0000, idA, idB, &ref, false)
                       ? 0
                       : ref->cookie;
        });
        EXPECT_NE(refnum, 0);
        return refnum;
    }

    MgErr mInitErr = kMgErrNone;
    bool mStopped = false;
};

TEST_F(HostVIServerTest, TheHostEntriesLiveAsLongAsTheProtocol) {
    auto connected = [this] { return Get<bool>([] { return gVIServerSeams.Now().hostConnected(); }); };
    EXPECT_FALSE(connected());
    {
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        EXPECT_TRUE(connected());
        h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
    }
    EXPECT_TRUE(qxtest::WaitUntil([&] { return !connected(); }, kEngineWaitMs));
    // The protocol's end gives the VI Server its own answers back.
    StopAll();
    const VIServerSeams& now = gVIServerSeams.Now();
    const VIServerSeams& own = kVIServerSeamsLeast;
    const uChar name[] = "\x07leaf.vi";
    EXPECT_EQ(now.hostConnected(), own.hostConnected());
    EXPECT_EQ(now.hostRequestDownload(nullptr, name, 0), own.hostRequestDownload(nullptr, name, 0));
    EXPECT_EQ(now.hostRequestClose(nullptr), own.hostRequestClose(nullptr));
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
    VIRec* vi = nullptr;
    uint32_t channel = 0;
    ASSERT_NO_FATAL_FAILURE(Download(h, "leaf.vi", 6, &vi, &channel));
    const int32 refnum = PanelObject(vi, 1, 2);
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
    EXPECT_TRUE(qxtest::WaitUntil([] { return gAnswered.load() == 1; }, kEngineWaitMs));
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
    EXPECT_TRUE(qxtest::WaitUntil([this] { return !Get<bool>([] { return gVIServerSeams.Now().hostConnected(); }); },
                                  kEngineWaitMs));
    Run([vi] {
        if (FPObserver* o = FindPrimaryFPObserver(vi)) o->SetStatusQuiet(kFPStatusHome);
    });
    EXPECT_EQ(Get<MgErr>([&] { return ask(&pending); }), kMgErrNone); // the target's own observer holds the panel
}

// A property node on an execution thread: the host's identity of the panel
// object is read on the main thread (which alone changes the host's
// mapping) as the call goes out, not on the caller's thread. The main loop
// is kept busy while the call is made and the host names the object
// meanwhile: the call carries that name, in its header and its vector.
TEST_F(HostVIServerTest, AForwardedCallCarriesTheIdentityTheMainThreadKnowsWhenItGoesOut) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    VIRec* vi = nullptr;
    ASSERT_NO_FATAL_FAILURE(Download(h, "leaf.vi", 6, &vi));
    const int32 refnum = PanelObject(vi, 1, 2);
    ASSERT_NE(refnum, 0);
    constexpr int32 kHostName = 0x7007;
    std::promise<void> busy, asked;
    std::shared_future<void> askedF = asked.get_future().share();
    std::future<bool> mainTurn = std::async(std::launch::async, [&] {
        return Run([&, askedF] {
            busy.set_value();
            askedF.wait();
            // The host names the object (as its answers do) before the call goes out.
            RQXObjRefMap* map = RQXGlobalObjRefs();
            if (map->FindByValue(refnum, nullptr) == 0)
                map->SetKeyOfValue(kHostName, refnum);
            else
                map->AddPair(kHostName, refnum);
        });
    });
    busy.get_future().wait();
    static const uChar kI32TD[4] = {4, 0, 0x03, 0};
    static int32 sValue = 0;
    QXAttrEntry e{0, 7, const_cast<uChar*>(kI32TD), 0, &sValue}; // a set: nothing to wait for
    MgErr entryErr = 0;
    int32 fail = 0;
    AsyncRef* pending = nullptr;
    const MgErr err = QXObjAttrVector(refnum, 30, 1, &e, kVIRefOptLocal, &entryErr, &fail, nullptr, &pending);
    asked.set_value();
    ASSERT_TRUE(mainTurn.get());
    ASSERT_TRUE(err == kMgErrNone || err == 55) << err;
    HostPacket call;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    EXPECT_EQ(call.Word(9), kHostName);
    ASSERT_GE(call.body.size(), 4u);
    EXPECT_EQ(Bytes(call.body.begin(), call.body.begin() + 4), BE32({uint32_t(kHostName)}));
    if (pending) Run([&] { AsyncRefDropWaiter(pending); });
}

// A method on a panel object goes to the host once the host shows the
// panel (its observer wants updates); the host's answer completes it. The
// sub-panel insertion is not available.
TEST_F(HostVIServerTest, APanelObjectsMethodsGoToTheHostOnceItShowsThePanel) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    VIRec* vi = nullptr;
    uint32_t channel = 0;
    ASSERT_NO_FATAL_FAILURE(Download(h, "indicator.vi", 9, &vi, &channel));
    const int32 refnum = PanelObject(vi, 5, 6);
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
    EXPECT_TRUE(qxtest::WaitUntil([] { return sDone.load() == 1; }, kEngineWaitMs));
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
    VIRec* vi = nullptr;
    ASSERT_NO_FATAL_FAILURE(Download(h, "leaf.vi", 8, &vi));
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

constexpr uChar kI32[4] = {4, 0, 0x03, 0};

// The wire form of a type descriptor.
Bytes WireTD(const TD* td) {
    Bytes b(TDBytes(td), TDBytes(td) + TDSize(td));
    EXPECT_EQ(TDStandardize(TDAt(b.data()), 1), kMgErrNone);
    return b;
}

// One entry of a property answer: access, id, size, type and value.
Bytes AnswerEntry(uint32_t access, uint32_t id, const TD* td, uint32_t value) {
    Bytes e = BE32({access, id});
    const Bytes t = WireTD(td);
    const Bytes v = BE32({value});
    const Bytes size = BE32({uint32_t(t.size() + v.size())});
    e.insert(e.end(), size.begin(), size.end());
    e.insert(e.end(), t.begin(), t.end());
    e.insert(e.end(), v.begin(), v.end());
    return e;
}

// An output entry of a method answer: access 1, size, type and value.
Bytes MethodOutput(uint32_t value) {
    const Bytes t = WireTD(TDAt(kI32));
    Bytes e = BE32({1, uint32_t(t.size() + 4)});
    e.insert(e.end(), t.begin(), t.end());
    const Bytes v = BE32({value});
    e.insert(e.end(), v.begin(), v.end());
    return e;
}

// Answers the forwarded call with the reply vector, followed by an empty
// list of mapping entries (w7 points at it).
bool Answer(HostClient& h, const HostPacket& call, uint32_t channel, const Bytes& reply) {
    uint32_t w[23] = {};
    w[0] = h.NextSequence();
    w[1] = kOpDoDDOAttrCallDone;
    w[2] = uint32_t(call.Word(2));
    w[3] = channel;
    w[4] = call.w[0];
    w[7] = uint32_t(reply.size());
    Bytes tail = reply;
    const Bytes none = BE32({0});
    tail.insert(tail.end(), none.begin(), none.end());
    return h.SendRaw(w, tail) && h.Ping();
}

using namespace qxtd;
constexpr auto kObjRefTD = TDImg(TDDesc(kTDRefnum, 0, Cat(U16(kObjRefnumKind), U16(30), TDScalar(kTDVoid))));

struct Answered {
    std::atomic<int> count{0};
    std::atomic<MgErr> err{-1};
};
Answered gReplies;

void NoteReply(AsyncRef* r, uInt32) {
    gReplies.err = r->err;
    ++gReplies.count;
}

// Helpers of the answer tests: a VI the host downloaded, an object
// reference of it, and property vectors on it.
class HostAnswerTest : public HostVIServerTest {
protected:
    void Prepare(HostClient& h, int32 hostChannel) {
        ASSERT_NO_FATAL_FAILURE(Login(h));
        ASSERT_NO_FATAL_FAILURE(Download(h, "leaf.vi", hostChannel, &mVI, &mChannel));
        mRefnum = PanelObject(mVI, 7, 8);
        ASSERT_NE(mRefnum, 0);
    }
    // Runs change on a thread of its own while the main loop is held up and
    // its queue can take none of that thread's posts (nor any block of the
    // queue's size from its heap); false when the queue could still take one.
    bool Unposted(const std::function<void()>& change) {
        std::promise<void> busy, done;
        std::shared_future<void> doneF = done.get_future().share();
        std::future<bool> held = std::async(std::launch::async, [&, doneF] {
            return Run([&busy, doneF] {
                busy.set_value();
                doneF.wait();
            });
        });
        busy.get_future().wait();
        bool full = false;
        std::thread([&] {
            qxtest::FailAllocs dry(qxtest::kQueueDryFrom);
            full = qxtest::FillEventQueue();
            if (full) change();
        }).join();
        done.set_value();
        EXPECT_TRUE(held.get());
        return full;
    }
    // Whether the host protocol's list holds refnum (read on the main thread).
    bool Listed(int32 refnum) {
        return Get<bool>([refnum] {
            RQXObjRefMap* map = RQXGlobalObjRefs();
            return map && map->FindByValue(refnum, nullptr) == 0;
        });
    }
    // Sends the vector; the pending reference (55) with NoteReply attached.
    AsyncRef* Ask(QXAttrEntry* vec, int32 count) {
        const int before = gReplies.count.load();
        mBefore = before;
        const int32 refnum = mRefnum;
        AsyncRef* pending = nullptr;
        const MgErr err = Get<MgErr>([&] {
            MgErr entryErr = 0;
            int32 fail = 0;
            MgErr e = QXObjAttrVector(refnum, 30, count, vec, kVIRefOptLocal, &entryErr, &fail, nullptr, &pending);
            if (e == 55 && pending && !AsyncRefAttach(pending, &NoteReply, 0)) e = -1;
            return e;
        });
        EXPECT_EQ(err, 55);
        return err == 55 ? pending : nullptr;
    }
    // The result the caller's callback saw, once.
    MgErr Result(AsyncRef* pending) {
        EXPECT_TRUE(qxtest::WaitUntil([this] { return gReplies.count.load() == mBefore + 1; }, kEngineWaitMs));
        Run([pending] { AsyncRefDropWaiter(pending); });
        return gReplies.err.load();
    }
    uint32_t mChannel = 0;
    VIRec* mVI = nullptr;
    int32 mRefnum = 0;
    int mBefore = 0;
};

// A get of a plain value and of a value that carries an object reference of
// the host: the answer's values reach the caller's vector; the host's
// reference becomes a new local reference of the VI, which the host's
// mapping then knows.
TEST_F(HostAnswerTest, TheHostsAnswerFillsTheCallersVectorAndItsReferencesBecomeLocal) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Prepare(h, 11));
    static int32 sValue = 0, sRef = 0;
    QXAttrEntry vec[2] = {{1, 7, const_cast<uChar*>(kI32), 0, &sValue},
                          {1 | 4, 9, const_cast<TD*>(&kObjRefTD.head), 0x400, &sRef}};
    AsyncRef* pending = Ask(vec, 2);
    ASSERT_NE(pending, nullptr);
    HostPacket call;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    Bytes reply = BE32({2, 0, 0});
    for (const Bytes& e : {AnswerEntry(1, 7, TDAt(kI32), 0x12345678u), AnswerEntry(1, 9, &kObjRefTD.head, 0x7007)})
        reply.insert(reply.end(), e.begin(), e.end());
    ASSERT_TRUE(Answer(h, call, mChannel, reply));
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(uint32_t(sValue), 0x12345678u);
    ASSERT_NE(sRef, 0);
    EXPECT_NE(sRef, 0x7007);
    VIRec* vi = mVI;
    struct Local {
        bool resolves = false;
        int32 mapped = 0;
    };
    const Local l = Get<Local>([vi] {
        Local r;
        QXObjRef* made = nullptr;
        r.resolves = QXObjRefToObj(sRef, &made) == kMgErrNone && made && made->vi == vi;
        RQXObjRefEntry e;
        if (RQXObjRefMap* map = RQXGlobalObjRefs()) map->FindByKey(0x7007, &r.mapped, &e);
        return r;
    });
    EXPECT_TRUE(l.resolves);
    EXPECT_EQ(l.mapped, sRef);
    // The same host reference again maps to the same local one.
    const int32 first = sRef;
    sRef = 0;
    pending = Ask(vec, 2);
    ASSERT_NE(pending, nullptr);
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    ASSERT_TRUE(Answer(h, call, mChannel, reply));
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(sRef, first);
    // A request its waiter abandoned: the answer is dropped, the vector (which
    // may be gone) is not written and nobody is called back.
    sValue = 0;
    sRef = 0;
    pending = Ask(vec, 2);
    ASSERT_NE(pending, nullptr);
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    const int answered = gReplies.count.load();
    EXPECT_EQ(Get<MgErr>([pending] { return KillQXObjAsyncRef(pending); }), kMgErrNone);
    ASSERT_TRUE(Answer(h, call, mChannel, reply));
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(gReplies.count.load(), answered);
    EXPECT_EQ(sValue, 0);
    EXPECT_EQ(sRef, 0);
}

// Answers that do not fit the request end it with an error and leave the
// value as it was; an empty answer completes it without values.
TEST_F(HostAnswerTest, AnAnswerThatDoesNotMatchTheRequestIsRefused) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Prepare(h, 12));
    const Bytes good = AnswerEntry(1, 7, TDAt(kI32), 0x5555);
    static constexpr uChar kI16[4] = {4, 0, 0x02, 0};
    auto with = [](std::initializer_list<uint32_t> head, const Bytes& entry) {
        Bytes b = BE32(head);
        b.insert(b.end(), entry.begin(), entry.end());
        return b;
    };
    Bytes truncated = with({1, 0, 0}, good);
    truncated.resize(truncated.size() - 2);
    Bytes oversized = with({1, 0, 0}, BE32({1, 7, 0x7FFFFFFF}));
    const struct {
        const char* name;
        Bytes reply;
        MgErr err;
    } kCases[] = {
        {"count differs", with({2, 0, 0}, good), kMgErrArg},
        {"property id differs", with({1, 0, 0}, AnswerEntry(1, 8, TDAt(kI32), 0x5555)), 42},
        {"access differs", with({1, 0, 0}, AnswerEntry(0, 7, TDAt(kI32), 0x5555)), 42},
        {"type differs", with({1, 0, 0}, AnswerEntry(1, 7, TDAt(kI16), 0x5555)), 42},
        {"size past the end", oversized, 42},
        {"value cut short", truncated, 42},
        {"empty", Bytes{}, kMgErrNone},
    };
    static int32 sValue = 0;
    QXAttrEntry vec[1] = {{1, 7, const_cast<uChar*>(kI32), 0, &sValue}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sValue = 99;
        AsyncRef* pending = Ask(vec, 1);
        ASSERT_NE(pending, nullptr);
        HostPacket call;
        ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
        ASSERT_TRUE(Answer(h, call, mChannel, c.reply));
        EXPECT_EQ(Result(pending), c.err);
        EXPECT_EQ(sValue, 99);
    }
    // The connection stays: a good answer still lands.
    AsyncRef* pending = Ask(vec, 1);
    ASSERT_NE(pending, nullptr);
    HostPacket call;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &call));
    ASSERT_TRUE(Answer(h, call, mChannel, with({1, 0, 0}, good)));
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(sValue, 0x5555);
}

// While a host is connected, each new object reference of the target joins
// the host protocol's list (from the main thread at once, from another
// thread through the main loop); its release takes it out again, and the
// host's close of the VI takes out every entry of the VI.
TEST_F(HostAnswerTest, TheHostsListKnowsTheTargetsReferencesUntilTheyAreReleased) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Prepare(h, 13));
    EXPECT_TRUE(Listed(mRefnum));
    // Released: gone from the list.
    static int sFirst = 0;
    VIRec* vi = mVI;
    const int32 first = Get<int32>([vi] {
        QXObjRef* ref = nullptr;
        return NewQXObjRef(vi, &sFirst, &sFirst, kThisAppRefnum, 30, 0x40000, 2, 2, &ref, false) ? 0 : ref->cookie;
    });
    ASSERT_NE(first, 0);
    EXPECT_TRUE(Listed(first));
    EXPECT_EQ(Get<MgErr>([first] { return ReleaseQXObjRef(first); }), kMgErrNone);
    EXPECT_FALSE(Listed(first));
    // Made on another thread: listed once the main loop has seen it.
    static int sOther = 0;
    int32 other = 0;
    std::thread([&] {
        QXObjRef* ref = nullptr;
        if (NewQXObjRef(vi, &sOther, &sOther, kThisAppRefnum, 30, 0xC0000, 1, 1, &ref, false) == kMgErrNone)
            other = ref->cookie;
    }).join();
    ASSERT_NE(other, 0);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return Listed(other); }, kEngineWaitMs));
    // The host closes the VI: its references and their entries go.
    h.Send(kOpCloseInstrument, 13, mChannel);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(Get<VIRec*>([] { return FindVIOnList(reinterpret_cast<ConstPStr>("\x07leaf.vi")); }), nullptr);
    EXPECT_FALSE(Listed(other));
    EXPECT_FALSE(Listed(mRefnum));
}

// A reference made, then released, on another thread while that thread can
// post nothing to the main thread (the main loop held up meanwhile, its
// queue full): the host's list still hears of each, from the main loop's
// next pass.
TEST_F(HostAnswerTest, TheHostsListHearsOfReferencesWhoseChangesCouldNotBePosted) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Prepare(h, 13));
    VIRec* vi = mVI;
    static int sOther = 0;
    int32 other = 0; // a reference its release ends
    ASSERT_TRUE(Unposted([&] {
        QXObjRef* ref = nullptr;
        if (NewQXObjRef(vi, &sOther, &sOther, kThisAppRefnum, 30, 0x40000, 3, 3, &ref, false) == kMgErrNone)
            other = ref->cookie;
    })) << "the event queue could still take a post";
    ASSERT_NE(other, 0);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return Listed(other); }, kEngineWaitMs));
    MgErr released = kMgErrGeneric;
    ASSERT_TRUE(Unposted([&] { released = ReleaseQXObjRef(other); })) << "the event queue could still take a post";
    EXPECT_EQ(released, kMgErrNone);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return !Listed(other); }, kEngineWaitMs));
    EXPECT_EQ(RQXOwedObjectRefsDropped(), 0);
}

// More changes than the owed list's fixed slots, made on another thread
// while the main loop does not pass and its queue takes none of that
// thread's posts: the overflow is kept in order after the fixed ones, and
// the main loop's next pass makes every change in the order it came, each
// reference's note before its forgetting.
TEST_F(HostAnswerTest, ChangesPastTheOwedListsSlotsReachTheHostsListInOrder) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Prepare(h, 13));
    VIRec* vi = mVI;
    constexpr int kFirst = 200, kSecond = 100; // notes, with forgettings: 450 changes past 256 slots
    static int sObjects[kFirst + kSecond];
    std::vector<int32> refs;
    refs.reserve(kFirst + kSecond); // nothing to take from the dry heap
    const int32 droppedBefore = RQXOwedObjectRefsDropped();
    MgErr failed = kMgErrNone;
    ASSERT_TRUE(Unposted([&] {
        auto make = [&](int from, int to) {
            for (int i = from; i < to && !failed; ++i) {
                QXObjRef* ref = nullptr;
                failed = NewQXObjRef(vi, &sObjects[i], &sObjects[i], kThisAppRefnum, 30, 0x40000, 10 + i, 10 + i, &ref,
                                     false);
                if (!failed) refs.push_back(ref->cookie);
            }
        };
        auto release = [&](int from, int to) {
            for (int i = from; i < to && !failed; ++i)
                failed = ReleaseQXObjRef(refs[size_t(i)]);
        };
        make(0, kFirst);                       // notes 0..199 in the fixed slots
        release(0, kFirst / 2);                // forgettings across the slots' end
        make(kFirst, kFirst + kSecond);        // notes past the slots
        release(kFirst, kFirst + kSecond / 2); // their forgettings after them
    })) << "the event queue could still take a post";
    ASSERT_EQ(failed, kMgErrNone);
    ASSERT_EQ(refs.size(), size_t(kFirst + kSecond));
    // The pass after the hold makes them all.
    ASSERT_TRUE(Run([] {}));
    auto listed = [&](int i) { return Listed(refs[size_t(i)]); };
    EXPECT_TRUE(qxtest::WaitUntil([&] { return listed(kFirst + kSecond - 1); }, kEngineWaitMs));
    std::vector<int> wrong;
    for (int i = 0; i < kFirst + kSecond; ++i) {
        const bool released = i < kFirst / 2 || (i >= kFirst && i < kFirst + kSecond / 2);
        if (listed(i) == released) wrong.push_back(i);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " references listed wrongly, the first " << wrong.front();
    EXPECT_EQ(RQXOwedObjectRefsDropped(), droppedBefore);
    for (int i = kFirst / 2; i < kFirst; ++i)
        EXPECT_EQ(Get<MgErr>([&] { return ReleaseQXObjRef(refs[size_t(i)]); }), kMgErrNone);
    for (int i = kFirst + kSecond / 2; i < kFirst + kSecond; ++i)
        EXPECT_EQ(Get<MgErr>([&] { return ReleaseQXObjRef(refs[size_t(i)]); }), kMgErrNone);
}

// A method forwarded to the host that shows the panel: the answer's output
// reaches the caller's entry; an input entry is left alone.
TEST_F(HostVIServerTest, AMethodsOutputsFromTheHostReachTheCaller) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    VIRec* vi = nullptr;
    uint32_t channel = 0;
    ASSERT_NO_FATAL_FAILURE(Download(h, "indicator.vi", 14, &vi, &channel));
    const int32 refnum = PanelObject(vi, 5, 6);
    ASSERT_NE(refnum, 0);
    std::vector<uint32_t> w7(15, 0);
    w7[0] = 1; // the panel target
    HostPacket st;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 14, channel, w7));
    ASSERT_EQ(st.Word(5), 0);
    static int32 sIn = 42, sOut = 0;
    static QXAttrEntry sVec[2] = {{0, 0, const_cast<uChar*>(kI32), 0, &sIn},
                                  {1, 0, const_cast<uChar*>(kI32), 0, &sOut}};
    AsyncRef* pending = nullptr;
    const int before = gReplies.count.load();
    ASSERT_EQ(Get<MgErr>([&] {
                  MgErr e = QXObjDoMethod(refnum, 30, 5, 2, sVec, kVIRefOptLocal, nullptr, &pending);
                  if (e == 55 && pending && !AsyncRefAttach(pending, &NoteReply, 0)) e = -1;
                  return e;
              }),
              55);
    HostPacket sent;
    ASSERT_TRUE(h.WaitFor(kOpDoDDOAttrCall, &sent));
    Bytes reply = BE32({2});
    for (const Bytes& e : {Bytes(BE32({0, 0})), MethodOutput(0x0BADF00Du)})
        reply.insert(reply.end(), e.begin(), e.end());
    ASSERT_TRUE(Answer(h, sent, channel, reply));
    EXPECT_TRUE(qxtest::WaitUntil([before] { return gReplies.count.load() == before + 1; }, kEngineWaitMs));
    EXPECT_EQ(gReplies.err.load(), kMgErrNone);
    EXPECT_EQ(uint32_t(sOut), 0x0BADF00Du);
    EXPECT_EQ(sIn, 42);
    Run([&] { AsyncRefDropWaiter(pending); });
}

} // namespace
} // namespace qxtest
