// The TCP VI Server over real loopback sockets: the engine's NC layer
// through the RT proxy and the in-process host side, raw clients that build
// their bytes by hand, the VI Server with fixture VIs and an execution
// stand-in. The test thread runs the server's completions and the requests
// posted to the main loop; clients run beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "mgsource/settings/config.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/ownnameseams.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/qxsource/server/tcpgolden.h"
#include "tests/qxsource/server/tscall_fixture.h"
#include "tests/qxsource/server/tsnet_fixture.h"
#include "tests/qxsource/server/tspost_util.h"
#include "tests/support/failalloc.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/tsrawclient.h"

namespace {

using namespace std::chrono_literals;
using qxtest::ts::Bytes;
using qxtest::ts::RawClient;
using qxtest::ts::Reply;

constexpr int kWaitMs = 20000;

Bytes WithLong(Bytes msg, size_t at, int32 v) {
    msg[at] = uint8_t(uInt32(v) >> 24);
    msg[at + 1] = uint8_t(uInt32(v) >> 16);
    msg[at + 2] = uint8_t(uInt32(v) >> 8);
    msg[at + 3] = uint8_t(v);
    return msg;
}

// A fixture VI called by reference: x in, y out; reset of a call in progress.
struct CallFixture {
    static inline std::vector<uChar> pane;
};

class TCPServerTest : public qxtest::TSNetFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVIServer()); }
    void TearDown() override {
        TCPServerStop();
        Pump([] { return TSConnectionCount() == 0; }, 5000);
        TCPServerUninit();
        TearDownVIServer();
    }

    void Start(const std::string& extra = "") {
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\r\nserver.tcp.port=0\r\nserver.tcp.access=\"+127.0.0.1\"\r\n" + extra);
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(TCPServerInit(), kMgErrNone);
        mPort = TCPServerGetPort();
        ASSERT_NE(mPort, 0);
        ASSERT_TRUE(TCPServerGetStatusText(nullptr));
    }

    // The adder (TSAdder), given the call pane; null on failure.
    qxtest::TestVI* MakeCallAdder() {
        qxtest::TSAdder::Reset();
        qxtest::TestVI* add = MakeHookedVI("Add.vi", &qxtest::TSAdder::Hook);
        CallFixture::pane = tsgolden::kCallPaneNative;
        return add && qxtest::GiveCallPane(add->vi, CallFixture::pane) ? add : nullptr;
    }
    // Runs the client beside the server's thread, which serves until it ends.
    template <typename F> auto Pumped(F f) {
        auto fut = std::async(std::launch::async, f);
        Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 3);
        return fut.get();
    }

    // Opens a fixture VI by name over a greeted client; its reference.
    int32 OpenByName(RawClient* c, const char* name, int32 uid = 0x21) {
        Bytes payload;
        qxtest::ts::PutLong(&payload, 0);
        qxtest::ts::PutLong(&payload, 0);
        payload.push_back(uint8_t(std::strlen(name)));
        payload.insert(payload.end(), name, name + std::strlen(name));
        if (payload.size() & 1) payload.push_back(0);
        payload.push_back(0);
        payload.push_back(0);
        qxtest::ts::PutLong(&payload, 0);
        Reply r;
        if (!c->Send(qxtest::ts::Message(0, kTSGetVIRefSend, uid, payload)) || !c->Read(&r)) return 0;
        EXPECT_EQ(r.code, kTSGetVIRefReturn);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.uniqueID, uid);
        return r.payload.size() == 8 ? qxtest::ts::GetLong(r.payload.data()) : 0;
    }

    std::string Log() { return qxtest::ReadFile(mRoot.Host("C/servrlog.txt")); }

    uInt16 mPort = 0;
};

// The log goes to C:\servrlog.txt with logging on (token names are the
// "token%ld" keys without an application resource file).
const char kLogOn[] = "token195=True\r\ntoken196=\"C:\\servrlog.txt\"\r\n";

TEST_F(TCPServerTest, GreetingsByVersion) {
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    struct Case {
        int32 version; // -1: no greeting, a ping first
        bool accepted;
    } cases[] = {{4, false}, {5, true}, {6, true}, {7, false}, {-1, false}};
    for (const Case& k : cases) {
        const auto result = Pumped([&] {
            RawClient c;
            std::string out;
            if (!c.Connect(mPort)) return std::string("no connect");
            if (k.version < 0) {
                c.Send(tsgolden::kPing1234);
                size_t extra = 0;
                return std::string(c.WaitClosed(kWaitMs, &extra) && extra == 0 ? "closed" : "answered");
            }
            Reply r;
            if (!c.Send(qxtest::ts::Message(0, 0, k.version, {})) || !c.Read(&r)) return std::string("no reply");
            if (k.accepted) {
                if (r.raw != tsgolden::kGreetingReply) return std::string("bad reply");
                // A second greeting is answered again.
                if (!c.Send(tsgolden::kGreeting6) || !c.Read(&r) || r.raw != tsgolden::kGreetingReply)
                    return std::string("second");
                if (!c.Send(tsgolden::kPing1234) || !c.Read(&r) || r.raw != tsgolden::kPingReply1234)
                    return std::string("ping");
                return std::string("ok");
            }
            if (r.raw != tsgolden::kBadVersionReply) return std::string("bad refusal");
            return std::string(c.WaitClosed() ? "refused" : "open");
        });
        EXPECT_EQ(result, k.version < 0 ? "closed" : k.accepted ? "ok" : "refused") << k.version;
    }
    Pump([] { return TSConnectionCount() == 0; }, kWaitMs);
    const std::string log = Log();
    EXPECT_NE(log.find("Turning on server. err=0"), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECTION ACCEPTED; client=\"127.0.0.1\" (127.0.0.1)"), std::string::npos) << log;
    EXPECT_NE(log.find("Should have been greeting"), std::string::npos) << log;
    EXPECT_NE(log.find("SERVER closing ref="), std::string::npos) << log;
}

// Codes outside the table and messages in the wrong direction: logged,
// their payload skipped (512 bytes in one read, 513 in two), the next
// header read.
TEST_F(TCPServerTest, SkipsWhatItCannotTake) {
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    struct Case {
        int32 code;
        int32 length;
    } cases[] = {{40, 512},         {-1, 513},          {40, 0},           {kTSServerSaysHeaveno, 513},
                 {kTSServerBye, 5}, {kTSCallReturn, 1}, {0x7FFFFFFF, 1030}};
    const std::string result = Pumped([&] {
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return std::string("greet");
        for (const Case& k : cases) {
            Bytes msg = qxtest::ts::Header(0, k.code, 0x99, k.length);
            msg.resize(msg.size() + size_t(k.length), 0xAB);
            Reply r;
            if (!c.Send(msg) || !c.Send(tsgolden::kPing1234) || !c.Read(&r))
                return "no answer " + std::to_string(k.code);
            if (r.raw != tsgolden::kPingReply1234) return "answered " + std::to_string(k.code);
        }
        return std::string("ok");
    });
    EXPECT_EQ(result, "ok");
    Pump([] { return TSConnectionCount() == 0 || true; }, 10);
    const std::string log = Log();
    EXPECT_NE(log.find("Message out of range"), std::string::npos);
    EXPECT_NE(log.find("Message in wrong direction"), std::string::npos);
}

// Lengths the server cannot take close the connection; so do the client's
// bye and a silent client past the greeting time.
TEST_F(TCPServerTest, ClosesOnBadLengthsByeAndSilence) {
    TSParams p;
    p.greetingTimeoutMs = 100;
    p.maxPayloadBytes = 1 << 20;
    TSSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* what;
        Bytes send;
        bool greet;
    } cases[] = {
        {"negative length", qxtest::ts::Header(0, kTSPingSend, 1, -16), true},
        {"oversized length", qxtest::ts::Header(0, kTSAppAttrVectorSend, 1, (1 << 20) + 1), true},
        {"negative length before the greeting", qxtest::ts::Header(0, 0, 6, -1), false},
        {"bye", tsgolden::kClientBye, true},
        {"silence", {}, false},
    };
    for (const Case& k : cases) {
        const bool closed = Pumped([&] {
            RawClient c;
            if (!c.Connect(mPort) || (k.greet && !c.Greet())) return false;
            if (!k.send.empty()) c.Send(k.send);
            size_t extra = 0;
            return c.WaitClosed(kWaitMs, &extra) && extra == 0;
        });
        EXPECT_TRUE(closed) << k.what;
    }
}

// A header holds no more than the first piece of the payload it claims,
// whatever length it claims: before the greeting (any client the host list
// admits) and after it. A long message, read in growing pieces, arrives
// whole: a 300,001-byte string set as a VI property reaches the operation
// byte for byte.
TEST_F(TCPServerTest, ClaimedLengthsHoldOnlyWhatCameAndLongMessagesArriveWhole) {
    static std::string received;
    received.clear();
    qxtest::MakeHeldFixtureVI("Add.vi");
    TSTypeSeams types = gTSTypeSeams.Now();
    types.propertyTD = [](int32, int32, const int32*) -> const TD* { return nullptr; }; // the client's type
    qxtest::gTestTypes.Use(types);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* failIndex, PStr, int32,
                          AsyncRef**) -> MgErr {
        const LStrHandle h = count == 1 && vec[0].data ? *static_cast<LStrHandle*>(vec[0].data) : nullptr;
        if (h) received.assign(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    qxtest::UseTestMembers(ops);
    ASSERT_NO_FATAL_FAILURE(Start());

    constexpr int kClaims = 4;
    const long before = qxtest::HeapBytesInUse();
    {
        RawClient claimers[kClaims];
        const bool sent = Pumped([&] {
            for (int i = 0; i < kClaims; i++) {
                const bool greet = i % 2 == 1;
                Bytes msg = qxtest::ts::Header(0, greet ? kTSAppAttrVectorSend : 0, 6, 64 << 20);
                msg.resize(msg.size() + 100, 0xAB);
                if (!claimers[i].Connect(mPort) || (greet && !claimers[i].Greet()) || !claimers[i].Send(msg))
                    return false;
            }
            return true;
        });
        ASSERT_TRUE(sent);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == kClaims; }, kWaitMs));
        Pump([] { return false; }, 500); // the headers and what followed them are read
        EXPECT_EQ(TSConnectionCount(), kClaims);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
    }
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));

    std::string text(300001, '\0');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = char(i * 7 + i / 251);
    Bytes value;
    qxtest::ts::PutLong(&value, int32(text.size()));
    value.insert(value.end(), text.begin(), text.end());
    const Bytes td = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    if ((td.size() + value.size()) & 1) value.push_back(0);
    Reply r;
    const bool answered = Pumped([&] {
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return false;
        const int32 ref = OpenByName(&c, "Add.vi");
        Bytes payload;
        for (int32 v : {ref, 1, 0, 17, int32(td.size() + value.size())})
            qxtest::ts::PutLong(&payload, v);
        payload.insert(payload.end(), td.begin(), td.end());
        payload.insert(payload.end(), value.begin(), value.end());
        qxtest::ts::PutLong(&payload, 0);
        return c.Send(qxtest::ts::Message(0, kTSVIAttrVectorSend, 0x41, payload)) && c.Read(&r);
    });
    ASSERT_TRUE(answered);
    EXPECT_EQ(r.code, kTSVIAttrVectorReturn);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.uniqueID, 0x41);
    EXPECT_TRUE(received == text) << "received " << received.size() << " bytes";
}

TEST_F(TCPServerTest, RefusedPeerAndConnectionBound) {
    TSParams p;
    p.maxConnections = 2;
    TSSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    // 127.0.0.3 is not on the host list.
    const bool refused = Pumped([&] {
        RawClient c;
        return c.Connect(mPort, 0x7F000003) && c.Send(tsgolden::kGreeting6) && c.WaitClosed();
    });
    EXPECT_TRUE(refused);
    EXPECT_NE(Log().find("CONNECTION FAILED; err=1032; client=\"127.0.0.3\" (127.0.0.3)"), std::string::npos) << Log();
    // Two clients fit; the third is closed.
    const std::string result = Pumped([&] {
        RawClient a, b, c;
        if (!a.Connect(mPort) || !a.Greet() || !b.Connect(mPort) || !b.Greet()) return std::string("first two");
        if (!c.Connect(mPort)) return std::string("connect");
        c.Send(tsgolden::kGreeting6);
        if (!c.WaitClosed()) return std::string("third open");
        Reply r;
        if (!a.Send(tsgolden::kPing1234) || !a.Read(&r)) return std::string("first gone");
        return std::string("ok");
    });
    EXPECT_EQ(result, "ok");
}

// Stopping the server says bye to every client, then closes.
TEST_F(TCPServerTest, StopSaysBye) {
    ASSERT_NO_FATAL_FAILURE(Start());
    RawClient c;
    bool ok = Pumped([&] { return c.Connect(mPort) && c.Greet(); });
    ASSERT_TRUE(ok);
    TSSetServerStatus(0);
    EXPECT_FALSE(TCPServerGetStatusText(nullptr));
    const bool bye = Pumped([&] {
        Reply r;
        return c.Read(&r) && r.raw == tsgolden::kServerBye && c.WaitClosed();
    });
    EXPECT_TRUE(bye);
    EXPECT_EQ(TSConnectionCount(), 0);
}

// Opening, releasing, and references of other clients.
TEST_F(TCPServerTest, ReferencesBelongToTheirClient) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    RawClient a, b;
    ASSERT_TRUE(Pumped([&] { return a.Connect(mPort) && a.Greet() && b.Connect(mPort) && b.Greet(); }));
    int32 ref = 0;
    Reply golden;
    Pumped([&] {
        ref = OpenByName(&a, "Add.vi");
        // The golden open by name of a VI that is not in memory.
        Bytes msg = tsgolden::kOpenByName;
        return a.Send(msg) && a.Read(&golden);
    });
    ASSERT_NE(ref, 0);
    EXPECT_NE(ResolveVIRef(ref), nullptr);
    EXPECT_EQ(golden.code, kTSGetVIRefReturn);
    EXPECT_NE(golden.error, 0);
    EXPECT_TRUE(golden.payload.empty());

    // Client b: a property request on a's reference is refused (1026); its
    // release of it is dropped; a ping proves it stays served.
    std::vector<Reply> others;
    const Reply foreign = Pumped([&] {
        Reply r;
        b.Send(WithLong(tsgolden::kVIPropertyRequest, 16, ref));
        b.Read(&r);
        // A VI method and an object property on a reference b never got.
        Bytes meth, obj;
        for (int32 v : {ref, 1021, 0})
            qxtest::ts::PutLong(&meth, v);
        for (int32 v : {ref, 3, 0, 0})
            qxtest::ts::PutLong(&obj, v);
        for (const Bytes& m : {qxtest::ts::Message(0, kTSVIDoMethodSend, 0x32, meth),
                               qxtest::ts::Message(0, kTSObjAttrVectorSend, 0x33, obj)}) {
            Reply o;
            b.Send(m);
            b.Read(&o);
            others.push_back(o);
        }
        Reply p;
        b.Send(qxtest::ts::Header(0, kTSReleaseRef, ref, 0));
        b.Send(qxtest::ts::Header(0, kTSReleaseObjRef, ref, 0));
        b.Send(qxtest::ts::Header(0, kTSResetDownSend, ref, 0));
        b.Send(tsgolden::kPing1234);
        b.Read(&p);
        return r;
    });
    EXPECT_EQ(foreign.code, kTSVIAttrVectorReturn);
    EXPECT_EQ(foreign.error, 1026);
    EXPECT_EQ(foreign.uniqueID, 0x31);
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].code, kTSVIDoMethodReturn);
    EXPECT_EQ(others[0].error, 1026);
    EXPECT_EQ(others[1].code, kTSObjAttrVectorReturn);
    EXPECT_EQ(others[1].error, 1055);
    EXPECT_NE(ResolveVIRef(ref), nullptr);
    // a releases its own: gone.
    Pumped([&] {
        Reply p;
        return a.Send(qxtest::ts::Header(0, kTSReleaseRef, ref, 0)) && a.Send(tsgolden::kPing1234) && a.Read(&p);
    });
    EXPECT_EQ(ResolveVIRef(ref), nullptr);
    // A reference left open is released when its client goes.
    int32 left = 0;
    Pumped([&] {
        left = OpenByName(&a, "Add.vi", 0x23);
        a.Close();
        return true;
    });
    ASSERT_NE(left, 0);
    Pump([] { return TSConnectionCount() == 1; }, kWaitMs);
    EXPECT_EQ(ResolveVIRef(left), nullptr);
    EXPECT_NE(Log().find("is not this client's; release dropped"), std::string::npos);
}

// The requests this target refuses answer 53 with their reply code.
TEST_F(TCPServerTest, RefusedRequestsAnswer53) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<Reply> replies = Pumped([&] {
        std::vector<Reply> out;
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return out;
        for (int32 code : {kTSGetObjRefSend, kTSCreateNewVISend, kTSCreateNewVIObjSend, kTSTypeCastObjSend}) {
            Reply r;
            c.Send(qxtest::ts::Message(0, code, 9, Bytes(12, 0)));
            c.Read(&r);
            out.push_back(r);
        }
        return out;
    });
    ASSERT_EQ(replies.size(), 4u);
    const int32 codes[] = {21, 27, 29, 31};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(replies[i].code, codes[i]);
        EXPECT_EQ(replies[i].error, 53);
        EXPECT_TRUE(replies[i].payload.empty());
    }
    EXPECT_EQ(replies[1].raw, tsgolden::kNewVIRefused9);
}

// Property and method vectors through the VI Server's member operations.
const std::vector<uChar>& I32TD() {
    static const std::vector<uChar> td = [] {
        std::vector<uChar> t(tsgolden::kTDI32.begin(), tsgolden::kTDI32.end());
        TDStandardize(TDAt(t.data()), 0);
        return t;
    }();
    return td;
}

TEST_F(TCPServerTest, PropertyAndMethodVectorsGolden) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    TSTypeSeams types = gTSTypeSeams.Now();
    types.propertyTD = [](int32, int32 id, const int32*) -> const TD* {
        return id == 16 ? TDAt(I32TD().data()) : nullptr;
    };
    types.methodCounts = [](int32, int32, int32* n, int32* optional) {
        *n = 2;
        *optional = 0;
        return true;
    };
    // Parameters without a type of their own take the client's.
    types.methodParamTD = [](int32, int32, int32) -> const TD* { return nullptr; };
    qxtest::gTestTypes.Use(types);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex, PStr,
                          int32, AsyncRef**) -> MgErr {
        // The client's 0x200 never reaches the operation.
        EXPECT_EQ(options & 0x200, 0u);
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 7;
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    ops.viDoMethod = [](VIRef*, int32, int32, QXAttrEntry*, PStr, AsyncRef**) -> MgErr { return kMgErrNone; };
    qxtest::UseTestMembers(ops);
    ASSERT_NO_FATAL_FAILURE(Start());
    RawClient c;
    int32 ref = 0;
    Reply prop, meth;
    Pumped([&] {
        if (!c.Connect(mPort) || !c.Greet()) return false;
        ref = OpenByName(&c, "Add.vi");
        // The client sets 0x200 in the flags: the server clears it.
        Bytes req = WithLong(tsgolden::kVIPropertyRequest, 16, ref);
        req = WithLong(req, req.size() - 4, 0x200);
        c.Send(req);
        c.Read(&prop);
        c.Send(WithLong(WithLong(tsgolden::kVIMethodRequest, 16, ref), 20, 1021));
        return c.Read(&meth);
    });
    EXPECT_EQ(prop.raw, tsgolden::kVIPropertyReply);
    EXPECT_EQ(meth.raw, tsgolden::kVIMethodReply);
}

// Application properties through the engine's own member operations: each
// value must carry the property's own type; another type is refused (42)
// before the property's code writes its value (property 0, a string
// handle, read as a Boolean once overran the one-byte value).
TEST_F(TCPServerTest, AppPropertiesRefuseForeignTypes) {
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() { AppMembersUninit(); }
    } members;
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes kString = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes kStringArray = {0x00, 0x12, 0x00, 0x40, 0x00, 0x01, 0xFF, 0xFF, 0xFF,
                                0xFF, 0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        bool get;
        int32 id;
        Bytes td;
        Bytes value; // a set's flattened value
        int32 error; // of the reply header
    } cases[] = {
        {true, 0, tsgolden::kTDBoolean, {}, 42},
        {true, 2, tsgolden::kTDI32, {}, 42},
        {true, 3, tsgolden::kTDDBL, {}, 42},
        {true, 26, tsgolden::kTDI32, {}, 42},
        {true, 26, kString, {}, 42},
        {false, 63, tsgolden::kTDPath, {'P', 'T', 'H', '0', 0, 0, 0, 0}, 42},
        {false, 63, kString, {0, 0, 0, 1, 'x'}, 42},
        {true, 3, tsgolden::kTDI32, {}, 0},
        {true, 2, kString, {}, 0},
        {true, 34, kStringArray, {}, 0},
        {false, 63, tsgolden::kTDBoolean, {1}, 0},
        {true, 63, tsgolden::kTDBoolean, {}, 0},
    };
    const std::vector<Reply> replies = Pumped([&] {
        std::vector<Reply> out;
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return out;
        int32 uid = 0x40;
        for (const Case& k : cases) {
            Bytes payload;
            qxtest::ts::PutLong(&payload, 1);
            qxtest::ts::PutLong(&payload, k.get ? 1 : 0);
            qxtest::ts::PutLong(&payload, k.id);
            Bytes entry = k.td;
            entry.insert(entry.end(), k.value.begin(), k.value.end());
            if (entry.size() & 1) entry.push_back(0);
            qxtest::ts::PutLong(&payload, int32(entry.size()));
            payload.insert(payload.end(), entry.begin(), entry.end());
            qxtest::ts::PutLong(&payload, 0);
            Reply r;
            c.Send(qxtest::ts::Message(0, kTSAppAttrVectorSend, uid++, payload));
            if (!c.Read(&r)) break;
            out.push_back(r);
        }
        return out;
    });
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); i++) {
        SCOPED_TRACE(i);
        const Case& k = cases[i];
        const Reply& r = replies[i];
        EXPECT_EQ(r.code, kTSAppAttrVectorReturn);
        EXPECT_EQ(r.error, k.error);
        if (k.error) continue;
        // count, erri, ierr, access, id, size, type, value.
        ASSERT_GE(r.payload.size(), 24 + k.td.size());
        EXPECT_EQ(qxtest::ts::GetLong(r.payload.data() + 8), 0); // ierr
        EXPECT_EQ(Bytes(r.payload.begin() + 24, r.payload.begin() + 24 + long(k.td.size())), k.td);
        const uint8_t* v = r.payload.data() + 24 + k.td.size();
        const size_t left = r.payload.size() - 24 - k.td.size();
        if (!k.get) continue;
        if (k.id == 3) {
            EXPECT_EQ(qxtest::ts::GetLong(v), 4);
        }
        if (k.id == 2) {
            ASSERT_GE(left, 4u);
            const int32 n = qxtest::ts::GetLong(v);
            EXPECT_GT(n, 0);
            EXPECT_LE(size_t(n), left - 4);
        }
        if (k.id == 34) {
            EXPECT_EQ(qxtest::ts::GetLong(v), 0);
        }
        if (k.id == 63) {
            EXPECT_EQ(v[0], 1);
        }
    }
}

// The listener switched through the application's property 32: the
// service locator is told on each change only, and the listener follows.
TEST_F(TCPServerTest, ListenerSwitchedByTheApplicationTellsTheLocatorOnlyOnAChange) {
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() { AppMembersUninit(); }
    } members;
    ASSERT_NO_FATAL_FAILURE(Start());
    auto vector = [](bool get, uChar* value) {
        QXAttrEntry e = {get ? 1u : 0u, 32, nullptr, 0, value};
        MgErr entryErr = kMgErrNone;
        int32 failIndex = 0;
        const MgErr err =
            AppRefAttrVector(kThisAppRefnum, 1, &e, kVIRefOptLocal, &entryErr, nullptr, nullptr, &failIndex);
        return err ? err : entryErr;
    };
    const int32 before = AppServiceLocatorUpdates();
    uChar now = 0;
    ASSERT_EQ(vector(true, &now), kMgErrNone);
    EXPECT_EQ(now, 1);
    struct Step {
        uChar to;
        int32 updates; // since the start
    } const steps[] = {{1, 0}, {0, 1}, {0, 1}, {1, 2}};
    for (const Step& k : steps) {
        uChar to = k.to;
        ASSERT_EQ(vector(false, &to), kMgErrNone);
        EXPECT_EQ(AppServiceLocatorUpdates(), before + k.updates);
        ASSERT_EQ(vector(true, &now), kMgErrNone);
        EXPECT_EQ(now, k.to);
        EXPECT_EQ(TSAppListening(), k.to != 0);
    }
    // The listener serves again.
    mPort = TCPServerGetPort();
    EXPECT_TRUE(Pumped([&] {
        RawClient c;
        return c.Connect(mPort) && c.Greet();
    }));
}

// A restart of a running listener tells the service locator; without a
// listener nothing is restarted or posted.
TEST_F(TCPServerTest, RestartTellsTheServiceLocator) {
    EXPECT_EQ(TCPServerRestart(), kMgErrNone);
    const int32 before = AppServiceLocatorUpdates();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(AppServiceLocatorUpdates(), before);
    ASSERT_EQ(TCPServerRestart(), kMgErrNone);
    EXPECT_EQ(AppServiceLocatorUpdates(), before + 1);
    EXPECT_TRUE(TCPServerGetStatusText(nullptr));
    // The restarted listener serves.
    mPort = TCPServerGetPort();
    EXPECT_TRUE(Pumped([&] {
        RawClient c;
        return c.Connect(mPort) && c.Greet();
    }));
    TCPServerStop();
    EXPECT_EQ(TCPServerRestart(), kMgErrNone);
    EXPECT_EQ(AppServiceLocatorUpdates(), before + 1);
}

// The TCP host list replaced through the application's property while the
// listener runs: the next peers are checked against the new list.
TEST_F(TCPServerTest, HostListReplacedReachesTheListener) {
    static const QxOwnNameSeams kOwnName = {[](int32) { return std::string("rt-target.lab"); }};
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() {
            AppMembersUninit();
            QxAccessTablesUninit();
        }
        qxtest::SeamScope<QxOwnNameSeams> ownName{gQxOwnNameSeams, &kOwnName};
    } members;
    ASSERT_NO_FATAL_FAILURE(Start());
    auto greets = [&](uint32_t from) {
        return Pumped([&] {
            RawClient c;
            return c.Connect(mPort, from) && c.Greet();
        });
    };
    EXPECT_TRUE(greets(0x7F000001));
    EXPECT_FALSE(greets(0x7F000003));
    // An array of one string, as the property takes it.
    const char entry[] = "+127.0.0.3";
    UHandle list = DSNewHClr(8);
    ASSERT_NE(list, nullptr);
    LStrHandle text = nullptr;
    ASSERT_EQ(LStrFromPtr(&text, int32(std::strlen(entry)), entry), kMgErrNone);
    const int32 one = 1;
    std::memcpy(*list, &one, 4);
    std::memcpy(*list + 4, &text, 4);
    EXPECT_EQ(ThisApp_SetAppAttribute(27, &list), kMgErrNone);
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    DSDisposeHandle(list);
    EXPECT_TRUE(greets(0x7F000003));
    EXPECT_FALSE(greets(0x7F000001));
}

// Opens Add.vi typed (the connector pane in standard form): reserved for
// calls. Its reference, 0 on failure.
int32 OpenTypedAdd(RawClient& c, int32 uid = 5) {
    std::vector<uChar> standard = CallFixture::pane;
    EXPECT_EQ(TDStandardize(TDAt(standard.data()), 1), 0);
    Bytes payload;
    qxtest::ts::PutLong(&payload, 0);
    qxtest::ts::PutLong(&payload, 0);
    payload.insert(payload.end(), {6, 'A', 'd', 'd', '.', 'v', 'i', 0});
    payload.insert(payload.end(), standard.begin(), standard.end());
    qxtest::ts::PutLong(&payload, 0);
    Reply r;
    if (!c.Send(qxtest::ts::Message(0, kTSGetVIRefSend, uid, payload)) || !c.Read(&r)) return 0;
    EXPECT_EQ(r.error, 0);
    return r.payload.size() == 8 ? qxtest::ts::GetLong(r.payload.data()) : 0;
}

TEST_F(TCPServerTest, CallsAFixtureVIAndResetsOne) {
    using qxtest::TSAdder;
    ASSERT_NE(MakeCallAdder(), nullptr);
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));

    // Open typed (the connector pane in standard form): reserved for calls.
    RawClient c;
    int32 ref = 0;
    Pumped([&] {
        if (!c.Connect(mPort) || !c.Greet()) return false;
        ref = OpenTypedAdd(c);
        return c.Send(WithLong(tsgolden::kCallRequest, 16, ref));
    });
    ASSERT_NE(ref, 0);
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 1; }, kWaitMs));
    EXPECT_EQ(*TSAdder::x.load(), 2.5);
    // The VI runs and ends (y = 2x).
    TSAdder::open = true;
    Reply out;
    ASSERT_TRUE(Pumped([&] { return c.Read(&out); }));
    EXPECT_EQ(out.raw, tsgolden::kCallReply);

    // A second call, reset while it runs: answered with the reset reply.
    TSAdder::open = false;
    Pumped([&] { return c.Send(WithLong(WithLong(tsgolden::kCallRequest, 8, 0x52), 16, ref)); });
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 2; }, kWaitMs));
    // A call while one is in progress is refused (busy); the running one
    // keeps its inputs.
    *TSAdder::x.load() = 7.0;
    Reply busy;
    Pumped([&] { return c.Send(WithLong(WithLong(tsgolden::kCallRequest, 8, 0x53), 16, ref)) && c.Read(&busy); });
    EXPECT_EQ(busy.code, kTSCallReturn);
    EXPECT_EQ(busy.error, 1000);
    EXPECT_EQ(busy.uniqueID, 0x53);
    EXPECT_EQ(*TSAdder::x.load(), 7.0);
    Pumped([&] { return c.Send(qxtest::ts::Header(0, kTSResetDownSend, ref, 0)); });
    // The reset takes the call off its client's list and resets its run,
    // which ends as reset once it leaves the hook.
    auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(ref)->pxAsync);
    ASSERT_TRUE(Pump([px] { return !AsyncRefIsLinked(px->apro, px); }, kWaitMs));
    TSAdder::open = true;
    Reply reset;
    ASSERT_TRUE(Pumped([&] { return c.Read(&reset); }));
    EXPECT_EQ(reset.code, kTSResetDownReturn);
    EXPECT_EQ(reset.uniqueID, 0x52);

    // A call of a reference the client never opened: 1 in a call reply.
    Reply unknown;
    Pumped([&] { return c.Send(WithLong(tsgolden::kCallRequest, 16, ref + 4)) && c.Read(&unknown); });
    EXPECT_EQ(unknown.code, kTSCallReturn);
    EXPECT_EQ(unknown.error, 1);

    // The reference released while its call runs: the call is reset, and
    // the reference, which keeps the VI in memory, lasts until the run has
    // ended; then the call is answered as reset and the reference goes.
    ASSERT_TRUE(Pump([] { return TSAdder::left.load() == 2; }, kWaitMs));
    TSAdder::open = false;
    Pumped([&] { return c.Send(WithLong(WithLong(tsgolden::kCallRequest, 8, 0x54), 16, ref)); });
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 3; }, kWaitMs));
    const UHandle pxDS = ResolveVIRef(ref)->pxDS;
    Pumped([&] { return c.Send(qxtest::ts::Header(0, kTSReleaseRef, ref, 0)); });
    EXPECT_TRUE(Pump([&] { return DSElement1(DSHeader(pxDS))->abortMark != 0; }, kWaitMs));
    EXPECT_TRUE(IsAVIRef(ref));
    TSAdder::open = true;
    Reply released;
    ASSERT_TRUE(Pumped([&] { return c.Read(&released); }));
    EXPECT_EQ(released.code, kTSResetDownReturn);
    EXPECT_EQ(released.uniqueID, 0x54);
    EXPECT_TRUE(Pump([] { return TSAdder::left.load() == 3; }, kWaitMs));
    EXPECT_TRUE(Pump([&] { return !IsAVIRef(ref); }, kWaitMs));
}

// A client's call under way when the VI Server stops (the stop times out
// waiting for it) and starts again: the client's reset still reaches it,
// found by the data space it runs in although its reference is of the
// stopped start, and the call is answered as reset once it leaves the hook.
TEST_F(TCPServerTest, AResetReachesACallThatOutlastedAStopAndRestart) {
    using qxtest::TSAdder;
    ASSERT_NE(MakeCallAdder(), nullptr);
    ASSERT_NO_FATAL_FAILURE(Start());
    RawClient c;
    int32 ref = 0;
    Pumped([&] {
        if (!c.Connect(mPort) || !c.Greet()) return false;
        ref = OpenTypedAdd(c);
        return c.Send(WithLong(WithLong(tsgolden::kCallRequest, 8, 0x61), 16, ref));
    });
    ASSERT_NE(ref, 0);
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 1; }, kWaitMs));
    const UHandle pxDS = ResolveVIRef(ref)->pxDS;
    {
        qxtest::ReportCapture reports;
        VIServerInit(false);
        EXPECT_EQ(reports.Count("VIServerInit: a call through a reference on another thread outlasts the VI "
                                "Server's stop; its locks and lists stay allocated"),
                  1);
    }
    const MgErr restarted = VIServerInit(true);
    VIServerSetSettings({true, true, true, false});
    EXPECT_FALSE(IsAVIRef(ref));
    Pumped([&] { return c.Send(qxtest::ts::Header(0, kTSResetDownSend, ref, 0)); });
    const bool reset = Pump([&] { return DSElement1(DSHeader(pxDS))->abortMark != 0; }, kWaitMs);
    TSAdder::open = true;
    ASSERT_EQ(restarted, kMgErrNone);
    EXPECT_TRUE(reset);
    Reply answer;
    ASSERT_TRUE(Pumped([&] { return c.Read(&answer); }));
    EXPECT_EQ(answer.code, kTSResetDownReturn);
    EXPECT_EQ(answer.uniqueID, 0x61);
    EXPECT_TRUE(Pump([] { return TSAdder::left.load() == 1; }, kWaitMs));
}

// A full server makes room for a newcomer: the client idle longest is
// closed, unless a request of its own is still in progress (a call that has
// not ended); with the yield off the newcomer is closed instead. The reads
// of each pass are bounded too (one per pass here): every message is still
// served.
TEST_F(TCPServerTest, AFullServerMakesRoomByClosingTheClientIdleLongest) {
    using qxtest::TSAdder;
    ASSERT_NE(MakeCallAdder(), nullptr);
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    struct Case {
        const char* what;
        int32 yieldMs;
        bool firstCalls; // the first client's call is in progress
        const char* closed;
    } cases[] = {
        {"the client idle longest yields", 0, false, "first"},
        {"a client with a call in progress keeps its place", 0, true, "second"},
        {"no yield: the newcomer is closed", -1, false, "newcomer"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TSParams p;
        p.maxConnections = 2;
        p.idleYieldMs = k.yieldMs;
        p.readsPerPass = 1;
        TSSetParams(p);
        TSAdder::open = false;
        const int32 entered = TSAdder::entered.load();
        RawClient first, second, newcomer;
        int32 ref = 0;
        const std::string result = Pumped([&] {
            if (!first.Connect(mPort) || !first.Greet()) return std::string("first");
            if (k.firstCalls) {
                ref = OpenTypedAdd(first, 5);
                if (!ref || !first.Send(WithLong(tsgolden::kCallRequest, 16, ref))) return std::string("call");
            }
            // The second client is active after the first: a few pings in one write.
            Reply r;
            Bytes pings = tsgolden::kPing1234;
            pings.insert(pings.end(), tsgolden::kPing1234.begin(), tsgolden::kPing1234.end());
            if (!second.Connect(mPort) || !second.Greet() || !second.Send(pings) || !second.Read(&r) ||
                !second.Read(&r))
                return std::string("second");
            if (!newcomer.Connect(mPort)) return std::string("connect");
            const bool greeted = newcomer.Greet();
            RawClient* gone = std::string(k.closed) == "first"    ? &first
                              : std::string(k.closed) == "second" ? &second
                                                                  : &newcomer;
            if (!gone->WaitClosed()) return std::string("not closed: ") + k.closed;
            if (greeted == (gone == &newcomer)) return std::string("newcomer greeted: ") + (greeted ? "yes" : "no");
            for (RawClient* c : {&first, &second, &newcomer}) {
                if (c == gone) continue;
                if (!c->Send(tsgolden::kPing1234) || !c->Read(&r) || r.raw != tsgolden::kPingReply1234)
                    return std::string("one that stays does not answer");
            }
            return std::string("ok");
        });
        EXPECT_EQ(result, "ok");
        if (k.firstCalls) {
            // The call ends; its client still reads the answer.
            ASSERT_TRUE(Pump([entered] { return TSAdder::entered.load() == entered + 1; }, kWaitMs));
            TSAdder::open = true;
            Reply out;
            ASSERT_TRUE(Pumped([&] { return first.Read(&out); }));
            EXPECT_EQ(out.code, kTSCallReturn);
        }
        first.Close();
        second.Close();
        newcomer.Close();
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    }
    EXPECT_NE(Log().find("closing the connection idle longest"), std::string::npos) << Log();
}

// A connection's close writes its line with the client's escaped name when
// the log is on, and builds no such text when it is off. A client whose
// reverse name is long closes, the log on or off, while the thread that
// closes it is refused every block the name's text would take (other big
// blocks refused meanwhile are met as their callers meet a full heap): the
// close is made, its line without the name, and the server goes on.
struct CloseLogCase {
    bool logOn;
    bool noMemory;
};

class TCPServerCloseLogTest : public TCPServerTest, public ::testing::WithParamInterface<CloseLogCase> {};

TEST_P(TCPServerCloseLogTest, ClosingConnectionBuildsItsLogTextOnlyForTheLog) {
    const CloseLogCase k = GetParam();
    const std::string name = std::string(190, 'r') + "\"q";
    mNames->AddReverse(0x7F000001, name);
    std::string known;
    ASSERT_EQ(QxAccessNamesReverse(0x7F000001, &known, kWaitMs), QxNameState::kFound);
    ASSERT_EQ(known, name);
    ASSERT_NO_FATAL_FAILURE(Start(k.logOn ? kLogOn : ""));
    RawClient c;
    ASSERT_TRUE(Pumped([&] { return c.Connect(mPort) && c.Greet(); }));
    ASSERT_EQ(TSConnectionCount(), 1);
    c.Close();
    bool closed = false;
    {
        std::optional<qxtest::FailAllocs> noNameText;
        if (k.noMemory) noNameText.emplace(name.size());
        closed = Pump([] { return TSConnectionCount() == 0; }, kWaitMs);
    }
    EXPECT_TRUE(closed);
    if (k.logOn) {
        const std::string log = Log();
        const size_t at = log.find("SERVER closing ref=");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_EQ(line.find(std::string(190, 'r') + "\\x22q\"") != std::string::npos, !k.noMemory) << line;
    }
    RawClient next;
    EXPECT_TRUE(Pumped([&] { return next.Connect(mPort) && next.Greet(); }));
}

// A client is accepted, and another later closed to make room, while the
// thread that serves them is refused every block the name's text would take
// (and the accept wait's next block): the accept is made or refused for
// want of memory, room is made, each line is written without the name, and
// the listener still takes the next client. With room, the lines name the
// client.
TEST_P(TCPServerCloseLogTest, AFullHeapAtAnAcceptCostsItsLinesTheNameNotTheListener) {
    const CloseLogCase k = GetParam();
    const std::string name = std::string(190, 'r') + "\"q";
    const std::string escaped = std::string(190, 'r') + "\\x22q\"";
    mNames->AddReverse(0x7F000001, name);
    std::string known;
    ASSERT_EQ(QxAccessNamesReverse(0x7F000001, &known, kWaitMs), QxNameState::kFound);
    ASSERT_NO_FATAL_FAILURE(Start(k.logOn ? kLogOn : ""));
    TSParams p = TSGetParams();
    p.maxConnections = 1;
    p.idleYieldMs = 0;
    TSSetParams(p);
    // Serves while the client runs beside, starved of big blocks if asked.
    auto served = [&](bool starved, auto client) {
        auto fut = std::async(std::launch::async, client);
        {
            std::optional<qxtest::FailAllocs> noText;
            if (starved) noText.emplace(name.size());
            Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 3);
        }
        return fut.get();
    };
    RawClient starved, first, newcomer, last;
    const bool starvedGreeted = served(k.noMemory, [&] { return starved.Connect(mPort) && starved.Greet(); });
    EXPECT_TRUE(starvedGreeted || k.noMemory);
    starved.Close();
    ASSERT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    ASSERT_TRUE(Pumped([&] { return first.Connect(mPort) && first.Greet(); }));
    // The server is full: the newcomer's accept closes the first, idle longest.
    const bool newcomerGreeted = served(k.noMemory, [&] { return newcomer.Connect(mPort) && newcomer.Greet(); });
    EXPECT_TRUE(newcomerGreeted || k.noMemory);
    EXPECT_TRUE(Pumped([&] { return first.WaitClosed(); }));
    newcomer.Close();
    ASSERT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    EXPECT_TRUE(Pumped([&] { return last.Connect(mPort) && last.Greet(); }));
    if (k.logOn) {
        const std::string log = Log();
        // The entry's message is on the line after its title.
        auto message = [&](const std::string& what) {
            const size_t at = log.find(what);
            if (at == std::string::npos) return std::string("(none)");
            const size_t from = log.find('\n', at) + 1;
            return log.substr(from, log.find('\n', from) - from);
        };
        const std::string accepted = message("New incoming connection");
        EXPECT_EQ(accepted.find(escaped) != std::string::npos, !k.noMemory) << accepted;
        const size_t room = log.find("closing the connection idle longest");
        ASSERT_NE(room, std::string::npos) << log;
        const std::string roomLine = log.substr(room, log.find('\n', room) - room);
        EXPECT_EQ(roomLine.find(escaped) != std::string::npos, !k.noMemory) << roomLine;
    }
}

INSTANTIATE_TEST_SUITE_P(LogAndHeap, TCPServerCloseLogTest,
                         ::testing::Values(CloseLogCase{false, true}, CloseLogCase{true, false},
                                           CloseLogCase{true, true}));

// Requests served while the server's thread is refused blocks of a given
// size and up, as when the heap has run dry: each is answered (with an
// error, or not at all and its connection closed); the server stays up and
// serves the next client once memory is back.
TEST_F(TCPServerTest, AFullHeapFailsRequestsNotTheServer) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    for (size_t atLeast : {size_t(1), size_t(24), size_t(200), size_t(4096)}) {
        SCOPED_TRACE(atLeast);
        RawClient c;
        ASSERT_TRUE(Pumped([&] { return c.Connect(mPort) && c.Greet(); }));
        auto fut = std::async(std::launch::async, [&] {
            for (const Bytes* m : {&tsgolden::kPing1234, &tsgolden::kOpenByName, &tsgolden::kVIPropertyRequest,
                                   &tsgolden::kVIMethodRequest, &tsgolden::kCallRequest}) {
                Reply r;
                if (!c.Send(*m, 3000) || !c.Read(&r, 3000)) return;
            }
        });
        {
            qxtest::FailAllocs dry(atLeast);
            Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 3);
        }
        fut.get();
        c.Close();
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
        RawClient next;
        EXPECT_TRUE(Pumped([&] { return next.Connect(mPort) && next.Greet() && OpenByName(&next, "Add.vi") != 0; }));
    }
}

// Every truncation of each golden request and a bounded set of mutations:
// each message is answered or closes its connection; the server stays up.
TEST_F(TCPServerTest, TruncatedAndMutatedRequests) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes* requests[] = {&tsgolden::kOpenByName, &tsgolden::kOpenByPath, &tsgolden::kVIPropertyRequest,
                               &tsgolden::kVIMethodRequest, &tsgolden::kCallRequest};
    std::mt19937 rng(57);
    std::vector<Bytes> cases;
    for (const Bytes* req : requests) {
        for (size_t n = 16; n < req->size(); n++) {
            Bytes t(req->begin(), req->begin() + long(n));
            cases.push_back(WithLong(t, 12, int32(n - 16))); // a consistent, shorter message
        }
        for (int i = 0; i < 40; i++) {
            Bytes m = *req;
            const size_t at = 16 + rng() % (m.size() - 16);
            m[at] = uint8_t(rng());
            cases.push_back(m);
        }
    }
    const std::string result = Pumped([&] {
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return std::string("greet");
        for (const Bytes& m : cases) {
            Reply r;
            if (!c.Send(m) || !c.Read(&r)) return std::string("no answer");
            if (r.code != TSReplyCode(TSHeaderFromWire(m.data()).code)) return "wrong reply " + std::to_string(r.code);
        }
        return std::string("ok");
    });
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(TCPServerGetStatusText(nullptr));
}

} // namespace

namespace {

// A message whose header carries an error is answered with the request's
// reply code and that error; its text is a short string bounded by the
// payload. The VI name in the log is escaped.
TEST_F(TCPServerTest, ErrorHeadersAndEscapedLogText) {
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    struct Case {
        Bytes payload;
        Bytes text; // the answer's payload
    } cases[] = {
        {{200, 'a', 'b'}, {2, 'a', 'b'}},
        {{}, {0}},
        {{1, 'x'}, {1, 'x'}},
    };
    const std::vector<Reply> replies = Pumped([&] {
        std::vector<Reply> out;
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return out;
        for (const Case& k : cases) {
            Reply r;
            c.Send(qxtest::ts::Message(5, kTSAppAttrVectorSend, 0x44, k.payload));
            c.Read(&r);
            out.push_back(r);
        }
        // No reply code: nothing; the ping after it is answered.
        Reply r;
        c.Send(qxtest::ts::Message(5, kTSReleaseRef, 0, {3, 'x', 'y', 'z'}));
        c.Send(tsgolden::kPing1234);
        c.Read(&r);
        out.push_back(r);
        // A name with a quote and a line end.
        const char name[] = "a\"b\nc.vi";
        Bytes payload(8, 0);
        payload.push_back(uint8_t(sizeof name - 1));
        payload.insert(payload.end(), name, name + sizeof name - 1);
        if (payload.size() & 1) payload.push_back(0);
        payload.insert(payload.end(), {0, 0, 0, 0, 0, 0});
        c.Send(qxtest::ts::Message(0, kTSGetVIRefSend, 0x45, payload));
        c.Read(&r);
        out.push_back(r);
        return out;
    });
    ASSERT_EQ(replies.size(), 5u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(replies[i].code, kTSAppAttrVectorReturn);
        EXPECT_EQ(replies[i].error, 5);
        EXPECT_EQ(replies[i].uniqueID, 0x44);
        EXPECT_EQ(replies[i].payload, cases[i].text) << i;
    }
    EXPECT_EQ(replies[3].raw, tsgolden::kPingReply1234);
    EXPECT_EQ(replies[4].code, kTSGetVIRefReturn);
    EXPECT_NE(replies[4].error, 0);
    const std::string log = Log();
    EXPECT_NE(log.find("name=\"a\\x22b\\x0Ac.vi\""), std::string::npos) << log;
    EXPECT_EQ(log.find("b\nc.vi"), std::string::npos);
}

// A client that asks and never reads is closed once the replies waiting
// for it pass the bound.
TEST_F(TCPServerTest, ClientThatNeverReadsIsClosed) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    TSParams params;
    params.maxQueuedBytes = 4 << 20;
    TSSetParams(params);
    TSTypeSeams types = gTSTypeSeams.Now();
    types.propertyTD = [](int32, int32, const int32*) -> const TD* { return BuiltinTD(kBTDString); };
    qxtest::gTestTypes.Use(types);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* failIndex, PStr, int32,
                          AsyncRef**) -> MgErr {
        // Each get answers a string of 1 MB.
        for (int32 i = 0; i < count; i++) {
            if (!(vec[i].flags & 1) || !vec[i].data) continue;
            const int32 n = 1 << 20;
            UHandle h = DSNewHClr(int32(sizeof(int32)) + n);
            if (!h) return kMgErrMemFull;
            *reinterpret_cast<int32*>(*h) = n;
            *static_cast<UHandle*>(vec[i].data) = h;
        }
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    qxtest::UseTestMembers(ops);
    ASSERT_NO_FATAL_FAILURE(Start(kLogOn));
    RawClient c;
    int32 ref = 0;
    ASSERT_TRUE(Pumped([&] { return c.Connect(mPort) && c.Greet() && (ref = OpenByName(&c, "Add.vi")) != 0; }));
    // One get of a string property per request, 64 requests: 64 MB of
    // replies, more than any socket buffers hold.
    Bytes req;
    qxtest::ts::PutLong(&req, ref);
    for (int32 v : {1, 1, 17, 0, 0})
        qxtest::ts::PutLong(&req, v);
    const Bytes msg = qxtest::ts::Message(0, kTSVIAttrVectorSend, 1, req);
    ASSERT_TRUE(Pumped([&] {
        for (int i = 0; i < 64; i++)
            if (!c.Send(msg)) return true; // already closed
        return true;
    }));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs * 3));
    EXPECT_NE(Log().find("Client does not read its replies"), std::string::npos);
    // Its reference went with it.
    EXPECT_EQ(ResolveVIRef(ref), nullptr);
}

} // namespace
