// The TCP VI Server's client: the engine as the client of its own server on
// loopback (application references, properties, methods, VI references, a
// remote call of a fixture VI, sharing and closing), and of raw servers
// written by hand (replies that name no request, a server that falls silent,
// a server that goes away). Client and server run on the test thread, which
// pumps the NC layer's completions; raw servers run beside it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "mgsource/main/eventq.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/pxcallee.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/server/tcpclientseams.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appconfig.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/qxsource/server/locator_fixture.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/qxsource/server/tcpgolden.h"
#include "tests/qxsource/server/tscall_fixture.h"
#include "tests/qxsource/server/tsnet_fixture.h"
#include "tests/qxsource/server/tspost_util.h"
#include "tests/support/event_queue_fill.h"
#include "tests/support/failalloc.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/member_seams.h"
#include "tests/support/seam_scope.h"
#include "tests/support/tcpstream.h"
#include "tests/support/tsrawclient.h"

namespace {

using qxtest::ts::Bytes;

constexpr int kWaitMs = 20000;

const uChar kLoopback[] = "\x09"
                          "127.0.0.1";

// A completion seen by the test.
struct Waiter {
    bool done = false;
    MgErr err = -1;
};
void OnDone(AsyncRef* r, uInt32 u) {
    auto* w = reinterpret_cast<Waiter*>(uintptr_t(u));
    w->err = r->err;
    w->done = true;
}

// Finished remote calls (the proxy callee's rescheduling stands in here).
struct CallResult {
    bool done = false;
    MgErr err = -1;
};
CallResult gCall;
void CallFinished(QXDataSpaceHeader*, MgErr err) {
    gCall.done = true;
    gCall.err = err;
}

std::vector<uChar> NativeTD(const Bytes& standard) {
    std::vector<uChar> t(standard.begin(), standard.end());
    TDStandardize(TDAt(t.data()), 0);
    return t;
}

// A hand-written server on 127.0.0.1 (kernel-chosen port) that serves one
// client with a script run on its own thread, after the greeting exchange
// (greet false: none of its own, the script speaks first or not at all).
class RawServer {
public:
    explicit RawServer(std::function<void(int fd)> script, bool greet = true) {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t len = sizeof a;
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mListen, 1) != 0 ||
            ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this, script, greet] {
            const int fd = ::accept(mListen, nullptr, nullptr);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> hold(mPeerLock);
                mPeer = fd;
            }
            uint8_t greeting[16];
            if (!greet || (qxtest::tcp::ReadExact(fd, greeting, 16, kWaitMs) &&
                           qxtest::tcp::SendAll(fd, tsgolden::kGreetingReply.data(), 16, kWaitMs)))
                script(fd);
            std::lock_guard<std::mutex> hold(mPeerLock);
            mPeer = -1;
            ::close(fd);
        });
    }
    ~RawServer() {
        if (mListen >= 0) ::shutdown(mListen, SHUT_RDWR);
        // A script still waiting for a request (a test that stopped early).
        {
            std::lock_guard<std::mutex> hold(mPeerLock);
            if (mPeer >= 0) ::shutdown(mPeer, SHUT_RDWR);
        }
        if (mThread.joinable()) mThread.join();
        if (mListen >= 0) ::close(mListen);
    }
    uInt16 Port() const { return mPort; }

    // One whole request (header words and payload).
    static bool ReadRequest(int fd, int32_t* code, int32_t* uid, Bytes* payload) {
        uint8_t h[16];
        if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return false;
        *code = int32_t(qxtest::tcp::GetBE(h + 4));
        *uid = int32_t(qxtest::tcp::GetBE(h + 8));
        const uint32_t n = qxtest::tcp::GetBE(h + 12);
        if (n > (1u << 20)) return false;
        payload->resize(n);
        return n == 0 || qxtest::tcp::ReadExact(fd, payload->data(), n, kWaitMs);
    }

    // The next request other than a ping, answering the pings on the way:
    // a client whose request has waited past its idle period checks the
    // connection, and a script that took the ping for its next request
    // would hang up on it.
    static bool NextRequest(int fd, int32_t* code, int32_t* uid, Bytes* payload) {
        for (int i = 0; i < 64; ++i) {
            if (!ReadRequest(fd, code, uid, payload)) return false;
            if (*code != kTSPingSend) return true;
            const Bytes pong = qxtest::ts::Message(0, kTSPingReturn, *uid, {});
            if (!qxtest::tcp::SendAll(fd, pong.data(), pong.size(), kWaitMs)) return false;
        }
        return false;
    }

private:
    int mListen = -1;
    std::mutex mPeerLock;
    int mPeer = -1; // the accepted connection while the script runs
    uInt16 mPort = 0;
    std::thread mThread;
};

// A port of 127.0.0.1 where nothing listens, kept so while it lives: a
// socket bound to it that never listens, so that connects to it are
// refused and no other socket (of this program or another one running
// beside it) is given the port meanwhile.
class RefusingPort {
public:
    RefusingPort() {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t len = sizeof a;
        if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            mPort = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (mFd >= 0) ::close(mFd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uInt16 Port() const { return mPort; }

private:
    int mFd = -1;
    uInt16 mPort = 0;
};

// The caller's parameters of an adder call (x in, n not wired, y out) in
// the callee's data space while the call runs.
struct AdderCall {
    AdderCall(QXDataSpaceHeader* d, double in) : ds(d), x(in) {
        table = static_cast<ParamTable*>(std::calloc(1, sizeof(ParamTable) + 2 * sizeof(ParamEntry)));
        table->count = 3;
        table->entries[0] = {&x, kParamInput};
        table->entries[1] = {&n, 0};
        table->entries[2] = {&y, kParamOutput};
        saved = DSB(ds)->params;
        DSB(ds)->params = table;
    }
    ~AdderCall() { Detach(); }
    void Detach() {
        if (table) DSB(ds)->params = saved;
        std::free(table);
        table = nullptr;
    }
    QXDataSpaceHeader* ds;
    double x;
    double y = 0;
    int32 n = 0;
    ParamTable* table = nullptr;
    ParamTable* saved = nullptr;
};

void InstallMembers();

class TCPClientTest : public qxtest::TSNetFixture {
protected:
    // The client works against an honest server: property 16 of its
    // application reads 7.
    void AnHonestServerAnswers() {
        ASSERT_NO_FATAL_FAILURE(Start());
        InstallMembers();
        int32 a = 0;
        ASSERT_EQ(OpenApp(mPort, &a), 0);
        int32 v = 0;
        EXPECT_EQ(GetAppI32(a, 16, &v), 0);
        EXPECT_EQ(v, 7);
        EXPECT_EQ(ReleaseAppRef(a), 0);
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpVIServer());
        ASSERT_EQ(TCPClientInit(), kMgErrNone);
        mCallFinished.Use({&CallFinished});
        gCall = CallResult{};
    }
    void TearDown() override {
        TCPClientUninit();
        mCallFinished.Restore();
        TCPServerStop();
        Pump([] { return TSConnectionCount() == 0; }, 5000);
        EXPECT_EQ(TSClientAppCount(), 0);
        TCPServerUninit();
        TearDownVIServer();
    }

    // The server on 127.0.0.1, or on listen (a dotted address) open to every
    // peer of this machine.
    void Start(const std::string& listen = "") {
        const std::string where = listen.empty()
                                      ? "server.tcp.access=\"+127.0.0.1\"\r\n"
                                      : "server.tcp.access=\"+*\"\r\nserver.tcp.ListenAddress=\"" + listen + "\"\r\n";
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\nserver.tcp.port=0\r\n" + where);
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(TCPServerInit(), kMgErrNone);
        mPort = TCPServerGetPort();
        ASSERT_NE(mPort, 0);
    }

    // The result of an operation that may answer 55 with a pending reference
    // (call the operation first: its result, then the reference it set).
    MgErr Await(MgErr err, AsyncRef* pending) {
        if (err != 55) return err;
        if (!pending) return -2;
        Waiter w;
        // Completions run on this thread: the reference is still pending.
        if (!AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&w)))) {
            AsyncRefDropWaiter(pending);
            return -3;
        }
        if (!Pump([&] { return w.done; }, kWaitMs)) {
            // Given up: the callback must not reach w any more.
            KillQXObjAsyncRef(pending);
            return -4;
        }
        // The hold that came with 55 goes back, as every waiter gives it.
        AsyncRefDropWaiter(pending);
        return w.err;
    }

    // Opens "Add.vi" of application a with the adder's call pane (a typed
    // reference, reserved for calling) and waits for the server's answer.
    MgErr OpenTypedAdderAndWait(int32 a, int32* vref) {
        const std::vector<uChar> pane = tsgolden::kCallPaneNative;
        AsyncRef* pending = nullptr;
        const MgErr err = OpenVIRefByName(a,
                                          reinterpret_cast<ConstPStr>("\x06"
                                                                      "Add.vi"),
                                          pane.data(), kVIRefOptLocal, nullptr, vref, nullptr, &pending);
        return Await(err, pending);
    }

    template <typename Op> MgErr AwaitCall(Op op, AsyncRef** pending) {
        const MgErr err = op();
        return Await(err, *pending);
    }

    // Opens "Add.vi" untyped on the remote application app; the answer is
    // read once the test thread pumps.
    static MgErr StartOpenAdder(int32 app, int32* vref, AsyncRef** pending) {
        return OpenVIRefByName(app,
                               reinterpret_cast<ConstPStr>("\x06"
                                                           "Add.vi"),
                               nullptr, kVIRefOptLocal, nullptr, vref, nullptr, pending);
    }
    MgErr OpenAdder(int32 app, int32* vref) {
        AsyncRef* pending = nullptr;
        const MgErr err = StartOpenAdder(app, vref, &pending);
        return Await(err, pending);
    }

    // The open's time-out is a guard only (a loaded machine under emulation
    // may take seconds for the connect and the greeting).
    MgErr OpenApp(uInt16 port, int32* app) {
        AsyncRef* pending = nullptr;
        return AwaitCall([&] { return TSOpenAppRefByTCP(kLoopback, port, kWaitMs, app, &pending); }, &pending);
    }

    MgErr GetAppI32(int32 app, int32 id, int32* value) {
        QXAttrEntry e{1, id, const_cast<uChar*>(I32().data()), 0, value};
        AsyncRef* pending = nullptr;
        MgErr ierr = 0;
        int32 fail = 0;
        MgErr err = AwaitCall(
            [&] { return AppRefAttrVector(app, 1, &e, kVIRefOptLocal, &ierr, &pending, nullptr, &fail); }, &pending);
        return err;
    }

    // App method 2040: idle period and check time-out (set when >= 0 is given).
    MgErr CheckTimes(int32 app, int32 setIdle, int32 setCheck, int32* idle, int32* check) {
        int32 in1 = setIdle, in3 = setCheck;
        QXAttrEntry v[5] = {};
        v[1].data = setIdle != -2 ? &in1 : nullptr;
        v[2].data = idle;
        v[3].data = setCheck != -2 ? &in3 : nullptr;
        v[4].data = check;
        return AppRefDoMethod(app, 2040, 5, v, kVIRefOptLocal, nullptr, nullptr);
    }

    // Opens "Add.vi" typed with the adder's connector pane: the local
    // reference and the data space its calls run in.
    void OpenTypedAdder(int32 app, int32* vref, QXDataSpaceHeader** ds) {
        const std::vector<uChar> pane = tsgolden::kCallPaneNative;
        AsyncRef* pending = nullptr;
        MgErr err = OpenVIRefByName(app,
                                    reinterpret_cast<ConstPStr>("\x06"
                                                                "Add.vi"),
                                    pane.data(), kVIRefOptLocal, nullptr, vref, nullptr, &pending);
        ASSERT_EQ(Await(err, pending), 0);
        VIRef* local = ResolveVIRef(*vref);
        ASSERT_NE(local, nullptr);
        ASSERT_NE(local->cloneDS, nullptr);
        *ds = DSHeader(local->cloneDS);
        ASSERT_NE(*ds, nullptr);
    }

    // The server's "Add.vi" is the hooked adder (its runs wait for the
    // test's gate), served on 127.0.0.1; *app is an application reference
    // to that server.
    void ServeAdder(int32* app) {
        qxtest::TSAdder::Reset();
        qxtest::TestVI* add = MakeHookedVI("Add.vi", &qxtest::TSAdder::Hook);
        ASSERT_NE(add, nullptr);
        ASSERT_TRUE(qxtest::GiveCallPane(add->vi, tsgolden::kCallPaneNative));
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(OpenApp(mPort, app), 0);
    }

    // Opens "Add.vi" on the adder's server as the remote application's only
    // reference left (its application reference is closed): the release of
    // *vref is the one that ends the application and its connection.
    void OpenLastReferenceOfRemoteApp(int32* vref) {
        int32 a = 0;
        ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
        ASSERT_EQ(OpenAdder(a, vref), 0);
        ASSERT_EQ(ReleaseAppRef(a), 0);
        ASSERT_EQ(TSClientAppCount(), 1); // the VI reference keeps it
    }
    // The server's Add.vi and its references, of which there is one: the
    // one the client's VI reference holds.
    static void ServerAdderRefs(VIRec** vi, int32 (&refs)[4]) {
        *vi = FindVIOnList(reinterpret_cast<ConstPStr>("\x06"
                                                       "Add.vi"));
        ASSERT_EQ(VIRefListSnapshot(*vi, refs, 4), 1);
    }

    static const std::vector<uChar>& I32() {
        static const std::vector<uChar> td = NativeTD(tsgolden::kTDI32);
        return td;
    }

    uInt16 mPort = 0;
    qxtest::SeamOverride<TSClientSeams> mCallFinished{gTSClientSeams};
};

// Member operations of the server's own application: property 16 reads 7
// (and 1 with a set entry's value doubled), a method writes its input plus
// one into its output.
void InstallMembers() {
    TSTypeSeams types = gTSTypeSeams.Now();
    types.methodCounts = [](int32, int32, int32* n, int32* optional) {
        *n = 2;
        *optional = 0;
        return true;
    };
    // Parameters without a type of their own take the client's.
    types.methodParamTD = [](int32, int32, int32) -> const TD* { return nullptr; };
    qxtest::gTestTypes.Use(types);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.appAttrVector = [](int32 count, QXAttrEntry* vec, uInt32, MgErr* err, AsyncRef**, PStr, int32* fail) -> MgErr {
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = vec[i].id == 16 ? 7 : -1;
        *err = 0;
        *fail = 0;
        return kMgErrNone;
    };
    ops.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* fail, PStr, int32,
                          AsyncRef**) -> MgErr {
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 8;
        *err = 0;
        *fail = 0;
        return kMgErrNone;
    };
    auto method = [](int32 count, QXAttrEntry* vec) -> MgErr {
        if (count != 2 || !vec[0].data || !vec[1].data) return kMgErrArg;
        *static_cast<int32*>(vec[1].data) = *static_cast<int32*>(vec[0].data) + 1;
        return kMgErrNone;
    };
    static MgErr (*sMethod)(int32, QXAttrEntry*) = method;
    ops.appDoMethod = [](int32, int32 count, QXAttrEntry* vec, PStr, AsyncRef**) -> MgErr {
        return sMethod(count, vec);
    };
    ops.viDoMethod = [](VIRef*, int32, int32 count, QXAttrEntry* vec, PStr, AsyncRef**) -> MgErr {
        return sMethod(count, vec);
    };
    qxtest::UseTestMembers(ops);
}

// Open, properties, methods, VI references; two application references
// share one connection; the last close with a VI reference open waits for it.
TEST_F(TCPClientTest, ApplicationAndVIReferencesOverOneConnection) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    InstallMembers();
    ASSERT_NO_FATAL_FAILURE(Start());

    int32 a = 0, b = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    ASSERT_NE(a, 0);
    ASSERT_NE(a, kThisAppRefnum);
    // The second reference finds the greeted connection: at once, shared.
    AsyncRef* pending = nullptr;
    ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, mPort, 5000, &b, &pending), 0);
    EXPECT_EQ(pending, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(ResolveQXAppRef(a), ResolveQXAppRef(b));
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_EQ(TSConnectionCount(), 2); // one client and one server connection

    // Application property and method.
    int32 v = 0;
    EXPECT_EQ(GetAppI32(b, 16, &v), 0);
    EXPECT_EQ(v, 7);
    int32 in = 41, out = 0;
    QXAttrEntry m[2] = {{0, 0, const_cast<uChar*>(I32().data()), 0, &in},
                        {1, 0, const_cast<uChar*>(I32().data()), 0, &out}};
    EXPECT_EQ(AwaitCall([&] { return AppRefDoMethod(a, 2046, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending), 0);
    EXPECT_EQ(out, 42);

    // A VI reference: a local stand-in named after the server.
    int32 vref = 0;
    MgErr err = OpenVIRefByName(a,
                                reinterpret_cast<ConstPStr>("\x06"
                                                            "Add.vi"),
                                nullptr, kVIRefOptLocal, nullptr, &vref, nullptr, &pending);
    ASSERT_EQ(Await(err, pending), 0);
    VIRef* local = ResolveVIRef(vref);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(local->vi, nullptr);
    // The server's reference: the one on its fixture VI.
    int32 serverRefs[4];
    ASSERT_EQ(VIRefListSnapshot(FindVIOnList(reinterpret_cast<ConstPStr>("\x06"
                                                                         "Add.vi")),
                                serverRefs, 4),
              1);
    const int32 serverRef = serverRefs[0];
    const std::string name(reinterpret_cast<const char*>(VIServerVIName(local->vi)) + 1, VIServerVIName(local->vi)[0]);
    EXPECT_EQ(name, "Add.vi@127.0.0.1:" + std::to_string(mPort));
    int32 pv = 0;
    QXAttrEntry pe{1, 5, const_cast<uChar*>(I32().data()), 0, &pv};
    MgErr ierr = 0;
    int32 fail = 0;
    EXPECT_EQ(
        AwaitCall(
            [&] { return VIRefAttrVector(vref, 1, &pe, kVIRefOptLocal, &ierr, &pending, nullptr, &fail, kQXClassVI); },
            &pending),
        0);
    EXPECT_EQ(pv, 8);
    in = 9;
    EXPECT_EQ(AwaitCall([&] { return VIRefDoMethod(vref, 1021, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending),
              0);
    EXPECT_EQ(out, 10);
    // A second reference released while the connection stays: the server
    // releases its counterpart.
    int32 vref2 = 0;
    err = OpenVIRefByName(a,
                          reinterpret_cast<ConstPStr>("\x06"
                                                      "Add.vi"),
                          nullptr, kVIRefOptLocal, nullptr, &vref2, nullptr, &pending);
    ASSERT_EQ(Await(err, pending), 0);
    VIRec* serverVI = FindVIOnList(reinterpret_cast<ConstPStr>("\x06"
                                                               "Add.vi"));
    EXPECT_EQ(VIRefListSnapshot(serverVI, serverRefs, 4), 2);
    EXPECT_EQ(ReleaseVIRef(vref2), 0);
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 1; }, kWaitMs));
    EXPECT_NE(ResolveVIRef(serverRef), nullptr);
    // A failed open: the server does not have the VI; no local reference stays.
    int32 bad = 0;
    err = OpenVIRefByName(a,
                          reinterpret_cast<ConstPStr>("\x07"
                                                      "Nope.vi"),
                          nullptr, kVIRefOptLocal, nullptr, &bad, nullptr, &pending);
    EXPECT_NE(Await(err, pending), 0);
    int32 cookies = 0, viRefs = 0;
    ASSERT_TRUE(TSClientAppCounts(ResolveQXAppRef(a), &cookies, &viRefs));
    EXPECT_EQ(cookies, 2);
    EXPECT_EQ(viRefs, 1);

    // Closing both application references with the VI reference open keeps
    // the connection; releasing the VI reference says bye.
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    EXPECT_EQ(ReleaseAppRef(b), 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_EQ(TSConnectionCount(), 2);
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(serverRef), nullptr);
}

class TCPClientRoundsTest : public TCPClientTest {
protected:
    void SetUp() override {
        // The host side keeps each reply a minute for a reissue (up to
        // thousands): a few here, so that what the rounds keep is the
        // engine's alone.
        mProxyOptions.replyCacheMax = 16;
        TCPClientTest::SetUp();
    }
};

// A client that works for months gives back what each use took: rounds of
// open, a property, a method, a VI reference (opened, asked, closed), a
// connection check and the close, against the real server on loopback,
// leave the heap where the warm-up left it: the lowest heap reading after a
// round does not rise from one segment of the rounds to the next.
TEST_F(TCPClientRoundsTest, RoundsOfUseGiveBackWhatTheyTook) {
    if (!qxtest::kCountsHeap) GTEST_SKIP() << "the heap in use cannot be counted in this build";
    qxtest::MakeHeldFixtureVI("Add.vi");
    InstallMembers();
    ASSERT_NO_FATAL_FAILURE(Start());
    auto round = [&](int i) {
        SCOPED_TRACE(i);
        int32 a = 0;
        ASSERT_EQ(OpenApp(mPort, &a), 0);
        // The connection's own check time, whatever default earlier cases
        // left: the round's check with recent traffic answers at once.
        int32 idle = 0, check = 0;
        EXPECT_EQ(CheckTimes(a, -2, 60000, &idle, &check), 0);
        int32 v = 0;
        EXPECT_EQ(GetAppI32(a, 16, &v), 0);
        EXPECT_EQ(v, 7);
        int32 in = i, out = 0;
        QXAttrEntry m[2] = {{0, 0, const_cast<uChar*>(I32().data()), 0, &in},
                            {1, 0, const_cast<uChar*>(I32().data()), 0, &out}};
        AsyncRef* pending = nullptr;
        EXPECT_EQ(AwaitCall([&] { return AppRefDoMethod(a, 2046, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending),
                  0);
        EXPECT_EQ(out, i + 1);
        int32 vref = 0;
        ASSERT_EQ(OpenAdder(a, &vref), 0);
        int32 pv = 0;
        QXAttrEntry pe{1, 5, const_cast<uChar*>(I32().data()), 0, &pv};
        MgErr ierr = 0;
        int32 fail = 0;
        EXPECT_EQ(AwaitCall(
                      [&] {
                          return VIRefAttrVector(vref, 1, &pe, kVIRefOptLocal, &ierr, &pending, nullptr, &fail,
                                                 kQXClassVI);
                      },
                      &pending),
                  0);
        EXPECT_EQ(pv, 8);
        EXPECT_EQ(ReleaseVIRef(vref), 0);
        // A check with recent traffic answers at once.
        EXPECT_EQ(
            AwaitCall([&] { return AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending); }, &pending),
            0);
        EXPECT_EQ(ReleaseAppRef(a), 0);
        ASSERT_TRUE(Pump([] { return TSClientAppCount() == 0 && TSConnectionCount() == 0; }, kWaitMs));
    };
    // What a round keeps raises the lowest reading of every segment of the
    // rounds; what the loopback traffic, the server's threads and the logs
    // hold at a reading does not, nor what a busy machine makes grow once.
    // 8 bytes a round would be found.
    constexpr int kWarmUp = 20, kSegments = 8, kRounds = 25;
    const qxtest::HeapTrend trend = qxtest::MeasureHeapTrend(kWarmUp, kSegments, kRounds, round);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(trend.LeakRise(), kRounds * 8) << trend.Describe();
}

// A request whose send needs the connection's completion queue to grow (a
// block every 128 messages) while the heap refuses blocks that big is
// refused with 2; the connection goes on, and once the heap serves again
// the requests are answered.
TEST_F(TCPClientTest, ARequestWhoseSendQueueCannotGrowIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start());
    InstallMembers();
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    int32 refused = 0, answered = 0;
    for (int32 i = 0; i < 300; ++i) {
        int32 v = 0;
        QXAttrEntry e{1, 16, const_cast<uChar*>(I32().data()), 0, &v};
        AsyncRef* pending = nullptr;
        MgErr itemErr = 0;
        int32 failIndex = 0;
        MgErr err = -1;
        {
            qxtest::FailAllocs noBigBlocks(512);
            err = AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &itemErr, &pending, nullptr, &failIndex);
        }
        if (err == kMgErrMemFull) {
            EXPECT_EQ(pending, nullptr);
            ++refused;
            break;
        }
        ASSERT_EQ(Await(err, pending), 0) << "request " << i;
        EXPECT_EQ(v, 7);
        ++answered;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    int32 v = 0;
    EXPECT_EQ(GetAppI32(a, 16, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// Methods 2040 and 2039 are answered by the client: the connection's check
// times; a check with recent traffic answers at once.
TEST_F(TCPClientTest, CheckTimesAndCheckAnsweredLocally) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    int32 idle = 0, check = 0;
    // New connections take the application's defaults (10000 ms unless set).
    const int32 dIdle = AppSettingInt(kSetVIServer336), dCheck = AppSettingInt(kSetVIServer337);
    EXPECT_EQ(CheckTimes(a, -2, -2, &idle, &check), 0);
    EXPECT_EQ(idle, dIdle ? dIdle : 10000);
    EXPECT_EQ(check, dCheck ? dCheck : 10000);
    EXPECT_EQ(CheckTimes(a, 1234, 5678, &idle, &check), 0);
    EXPECT_EQ(idle, 1234);
    EXPECT_EQ(check, 5678);
    // 0 is stored as 1; a negative idle period stops the idle checks.
    EXPECT_EQ(CheckTimes(a, -1, 0, &idle, &check), 0);
    EXPECT_EQ(idle, -1);
    EXPECT_EQ(check, 1);
    EXPECT_EQ(CheckTimes(a, -2, 60000, &idle, &check), 0);
    AsyncRef* pending = nullptr;
    EXPECT_EQ(AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending), 0);
    EXPECT_EQ(pending, nullptr);
    // Against the live server, a forced check completes with its pong.
    EXPECT_EQ(CheckTimes(a, -2, 1, &idle, &check), 0);
    Pump([] { return false; }, 30);
    MgErr err = AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending);
    if (err == 55) {
        // The pong may come after the 1 ms check time-out on a slow machine.
        const MgErr r = Await(err, pending);
        EXPECT_TRUE(r == 0 || r == kTSErrCheckTimeout) << r;
    } else {
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// A raw server that greets and then falls silent: a check times out (1130)
// and takes the pending request with it; later requests see 1130.
TEST_F(TCPClientTest, SilentServerCheckTimesOut) {
    std::promise<void> release;
    auto released = release.get_future();
    RawServer raw([&](int) { released.wait_for(std::chrono::milliseconds(kWaitMs)); });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 idle = 0, check = 0;
    ASSERT_EQ(CheckTimes(a, -1, 50, &idle, &check), 0);
    // A property request that the server never answers.
    int32 v = 0;
    QXAttrEntry e{1, 16, const_cast<uChar*>(I32().data()), 0, &v};
    AsyncRef* propPending = nullptr;
    MgErr ierr = 0;
    int32 fail = 0;
    ASSERT_EQ(AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &ierr, &propPending, nullptr, &fail), 55);
    Waiter prop;
    ASSERT_TRUE(AsyncRefAttach(propPending, OnDone, uInt32(uintptr_t(&prop))));
    Pump([] { return false; }, 80);
    AsyncRef* pending = nullptr;
    const MgErr err = AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending);
    ASSERT_EQ(err, 55);
    EXPECT_EQ(Await(err, pending), kTSErrCheckTimeout);
    EXPECT_TRUE(Pump([&] { return prop.done; }, kWaitMs));
    EXPECT_EQ(prop.err, kTSErrCheckTimeout);
    AsyncRefDropWaiter(propPending);
    EXPECT_EQ(TSAppConnStatus(ResolveQXAppRef(a)), kTSErrCheckTimeout);
    EXPECT_EQ(GetAppI32(a, 16, &v), kTSErrCheckTimeout);
    release.set_value();
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
}

// Replies that name no pending request are dropped without being read; a
// server that goes away fails the requests still pending.
TEST_F(TCPClientTest, UnknownReplyIgnoredAndServerGone) {
    std::promise<int32_t> seenUid;
    RawServer raw([&](int fd) {
        int32_t code = 0, uid = 0;
        Bytes payload;
        if (!RawServer::ReadRequest(fd, &code, &uid, &payload)) return;
        seenUid.set_value(uid);
        // A reply under another id, with a payload that would not parse, and
        // an error reply under another id.
        Bytes junk = qxtest::ts::Message(0, kTSAppAttrVectorReturn, uid + 4, Bytes(9, 0xEE));
        Bytes errReply = qxtest::ts::Message(1, kTSAppAttrVectorReturn, uid + 8, {});
        qxtest::tcp::SendAll(fd, junk.data(), junk.size(), kWaitMs);
        qxtest::tcp::SendAll(fd, errReply.data(), errReply.size(), kWaitMs);
        // A ping proves the client read both and stays.
        Bytes ping = tsgolden::kPing1234;
        qxtest::tcp::SendAll(fd, ping.data(), ping.size(), kWaitMs);
        RawServer::ReadRequest(fd, &code, &uid, &payload);
        // Gone, with the request unanswered.
    });
    ASSERT_NE(raw.Port(), 0);
    auto uidFuture = seenUid.get_future();
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 v = 0;
    QXAttrEntry e{1, 16, const_cast<uChar*>(I32().data()), 0, &v};
    AsyncRef* pending = nullptr;
    MgErr ierr = 0;
    int32 fail = 0;
    ASSERT_EQ(AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &ierr, &pending, nullptr, &fail), 55);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&w))));
    ASSERT_TRUE(
        Pump([&] { return uidFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs));
    EXPECT_EQ(uInt32(uidFuture.get()), uInt32(uintptr_t(pending)));
    ASSERT_TRUE(Pump([&] { return w.done; }, kWaitMs));
    AsyncRefDropWaiter(pending);
    EXPECT_NE(w.err, 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(GetAppI32(a, 16, &v), 66);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A release by release(refnum) on an engine thread of its own, as compiled
// code makes it on its execution thread: its answer and the number of
// remote applications alive when it returned there.
struct ThreadRelease {
    MgErr err = -1;
    int32 appsThen = -1;
};
ThreadRelease ReleaseOnAThread(MgErr (*release)(int32), int32 refnum) {
    struct Job {
        MgErr (*release)(int32);
        int32 refnum;
        ThreadRelease out;
    } job{release, refnum, {}};
    ThThread t = nullptr;
    EXPECT_EQ(ThThreadCreate(
                  &t,
                  [](void* arg) -> int32 {
                      auto* j = static_cast<Job*>(arg);
                      j->out.err = j->release(j->refnum);
                      j->out.appsThen = TSClientAppCount();
                      return 0;
                  },
                  &job),
              kMgErrNone);
    if (t) ThThreadDestroy(t); // waits for it to end
    return job.out;
}

// Compiled code closes an application reference of a remote application on
// its execution thread (callback slot 626): the release is made on the main
// thread, where every other change of the remote application's references
// and connection is made, and never beside the main thread's own work on
// the object or a stop of the VI Server.
TEST_F(TCPClientTest, ReleaseAppRefOnAnExecutionThreadReleasesOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    ASSERT_NO_FATAL_FAILURE(Start());
    InstallMembers();
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    ASSERT_EQ(TSClientAppCount(), 1);
    const ThreadRelease release = ReleaseOnAThread(ReleaseAppRef, a);
    EXPECT_EQ(release.err, 0);
    EXPECT_EQ(release.appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    // The main thread's next pass makes the release.
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    // Once gone, a second release changes nothing.
    EXPECT_EQ(ReleaseAppRef(a), kMgErrArg);
}

// Compiled code closes a VI reference of a remote application on its
// execution thread (callback slot 627): the release, which sends the
// server its release, changes the application's reference count and may
// close its connection, is made on the main thread, as for an application
// reference. Here the VI reference is the application's last: its release
// closes the connection.
TEST_F(TCPClientTest, ReleaseVIRefOnAnExecutionThreadReleasesOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    ASSERT_EQ(ReleaseAppRef(a), 0);
    ASSERT_EQ(TSClientAppCount(), 1); // the VI reference keeps it
    using ReleaseSlot = MgErr (*)(int32);
    ReleaseSlot slot = nullptr;
    int32 count = 0;
    const GenCodeEntry* entries = VIServerGenCodeList(&count);
    for (int32 i = 0; i < count; ++i)
        if (entries[i].slot == 627) slot = reinterpret_cast<ReleaseSlot>(entries[i].proc);
    ASSERT_NE(slot, nullptr);
    const ThreadRelease release = ReleaseOnAThread(slot, vref);
    EXPECT_EQ(release.err, 0);
    EXPECT_EQ(release.appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    // The main thread's next pass makes the release: the server's reference
    // goes, and with the last reference the application and its connection.
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    // Once gone, a second release from either thread changes nothing.
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
    EXPECT_EQ(ReleaseOnAThread(slot, vref).err, kVIRefErrBadVIRef);
}

// The close node's procedure on a VI reference, as a release for
// ReleaseOnAThread: its answer is the node's error output.
MgErr CloseNode(int32 refnum) {
    CloseRefRequest close{};
    close.classId = kNodeClassVI;
    close.refnum = refnum;
    const MgErr err = CloseRefProc(&close.hdr);
    return err == close.err ? err : -100;
}

// The close node on a VI reference of a remote application, run on an
// execution thread: the release is made on the main thread, as the
// callback slot's (above); the node is answered at once.
TEST_F(TCPClientTest, CloseNodeOnAnExecutionThreadReleasesOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    const ThreadRelease release = ReleaseOnAThread(CloseNode, vref);
    EXPECT_EQ(release.err, 0);
    EXPECT_EQ(release.appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_NE(ResolveVIRef(vref), nullptr);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    // Once gone, the node answers as for any reference that is not one.
    EXPECT_EQ(ReleaseOnAThread(CloseNode, vref).err, kVIRefErrBadVIRef);
    EXPECT_EQ(CloseNode(vref), kVIRefErrBadVIRef);
}

// A close node whose release cannot be posted (the main thread's queue is
// full and no memory is left to grow it) answers the error, and the
// reference stays as it was, the auto-dispose mark the node clears too;
// a later close releases it.
TEST_F(TCPClientTest, CloseNodeOnAnExecutionThreadThatCannotPostIsRefused) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    VIRef* local = ResolveVIRef(vref);
    ASSERT_NE(local, nullptr);
    QXFlagWordSet(&local->flags, kVIRefFlagAutoDispose);
    // The queue filled to its capacity: its growth is the next post's.
    const int32 full = qxtest::FillEventQueue();
    ASSERT_GT(full, 0);
    struct Job {
        int32 refnum;
        MgErr err = -1;
        int32 refused = 0;
    } job{vref};
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* arg) -> int32 {
                      auto* j = static_cast<Job*>(arg);
                      { VIRefHold first(j->refnum); } // the thread's own records, made before
                      qxtest::FailAllocs noMemory;
                      j->err = CloseNode(j->refnum);
                      j->refused = noMemory.Refused();
                      return 0;
                  },
                  &job),
              kMgErrNone);
    ThThreadDestroy(t); // waits for it to end
    EXPECT_EQ(WEventQueueCapacity(), full);
    EXPECT_GT(job.refused, 0);
    EXPECT_EQ(job.err, kMgErrMemFull);
    EXPECT_EQ(TSClientAppCount(), 1);
    local = ResolveVIRef(vref);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->flags & kVIRefFlagAutoDispose);
    EXPECT_FALSE(local->flags & kVIRefFlagClosing);
    QXFlagWordClear(&local->flags, kVIRefFlagAutoDispose);
    EXPECT_EQ(CloseNode(vref), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
}

// A remote application's VI reference released on the main thread while
// the heap refuses everything and the main thread's event queue is full:
// the release must neither end the thread nor leave the reference half
// released. The local reference goes (its release message cannot be built:
// the server's reference goes with the connection, at once when it was the
// application's last reference, else when the application's last reference
// closes it), and the close of its stand-in VI, which cannot be posted,
// waits for a purge. A heap that still serves small requests (below 64
// bytes) lets the release message go.
struct NoMemoryRelease {
    const char* name;
    bool last;                    // the application's last reference
    MgErr (*release)(int32 vref); // the release under test
    size_t refusedFrom;           // the smallest request the heap refuses
};

void PrintTo(const NoMemoryRelease& r, std::ostream* os) {
    *os << r.name;
}

class TCPClientNoMemoryTest : public TCPClientTest, public ::testing::WithParamInterface<NoMemoryRelease> {};

TEST_P(TCPClientNoMemoryTest, ARemoteReleaseWithNoMemoryLeftReleasesTheLocalReference) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    const NoMemoryRelease& c = GetParam();
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    if (c.last) {
        ASSERT_EQ(ReleaseAppRef(a), 0);
    }
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    const int32 full = qxtest::FillEventQueue();
    ASSERT_GT(full, 0);
    MgErr err = -1;
    int32 refused = 0;
    {
        qxtest::FailAllocs noMemory(c.refusedFrom);
        err = c.release(vref);
        refused = noMemory.Refused();
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(WEventQueueCapacity(), full);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
    if (!c.last) {
        // The application and its connection stay, and still serve.
        EXPECT_EQ(TSClientAppCount(), 1);
        int32 again = 0;
        EXPECT_EQ(OpenAdder(a, &again), 0);
        EXPECT_EQ(ReleaseVIRef(again), 0);
        EXPECT_EQ(ReleaseAppRef(a), 0);
    }
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Releases, TCPClientNoMemoryTest,
                         ::testing::Values(NoMemoryRelease{"LastByReleaseVIRef", true, &ReleaseVIRef, 0},
                                           NoMemoryRelease{"LastByTheCloseNode", true, &CloseNode, 0},
                                           NoMemoryRelease{"AnotherLeftByReleaseVIRef", false, &ReleaseVIRef, 0},
                                           NoMemoryRelease{"AnotherLeftByTheCloseNode", false, &CloseNode, 0},
                                           NoMemoryRelease{"LastSmallRequestsServed", true, &ReleaseVIRef, 64},
                                           NoMemoryRelease{"AnotherLeftSmallRequestsServed", false, &ReleaseVIRef, 64}),
                         [](const ::testing::TestParamInfo<NoMemoryRelease>& i) { return std::string(i.param.name); });

// A release waiting for a hold (H2) whose last hold ends on an execution
// thread that can neither post the destroy (the main thread's queue full,
// no memory to grow it) nor take any memory: the destroy is made there, in
// place, and must not end the thread; the reference, its application and
// the server's reference go.
TEST_F(TCPClientTest, AHoldEndingWithNoMemoryLeftMakesTheRemoteDestroyInPlace) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    struct Job {
        int32 refnum;
        std::atomic<int32> step{0}; // 1: held; 2: may end
        bool held = false;
        int32 refused = 0;
        int32 appsAfter = -1;
    } job{vref};
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* arg) -> int32 {
                      auto* j = static_cast<Job*>(arg);
                      std::optional<VIRefHold> hold;
                      hold.emplace(j->refnum);
                      j->held = bool(*hold);
                      j->step.store(1);
                      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                      while (j->step.load() != 2 && std::chrono::steady_clock::now() < until)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      qxtest::FailAllocs noMemory;
                      hold.reset();
                      j->refused = noMemory.Refused();
                      j->appsAfter = TSClientAppCount();
                      return 0;
                  },
                  &job),
              kMgErrNone);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job.step.load() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(job.held);
    // Waits for the hold: the reference is closing, nothing is sent yet.
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    const int32 full = qxtest::FillEventQueue();
    EXPECT_GT(full, 0);
    job.step.store(2);
    ThThreadDestroy(t); // waits for it to end
    EXPECT_EQ(WEventQueueCapacity(), full);
    EXPECT_GT(job.refused, 0);
    EXPECT_EQ(job.appsAfter, 0) << "destroyed in place";
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
}

// A release on the main thread that waits for a hold (H2) is made by the
// hold's end; a hold that ends on an execution thread has the main thread
// make it, as a native call's finish does.
TEST_F(TCPClientTest, AReleaseWaitingForAHoldThatEndsOnAnExecutionThreadIsMadeOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    int32 appsThen = -1;
    qxtest::HoldOnEngineThread held(vref, [&appsThen] { appsThen = TSClientAppCount(); });
    ASSERT_TRUE(held.Holding());
    // Waits for the hold: the reference is closing, nothing is sent yet.
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    held.End();
    EXPECT_EQ(appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
}

// Connecting to a port where nothing listens fails the open and leaves
// nothing behind.
TEST_F(TCPClientTest, RefusedConnectLeavesNothing) {
    RefusingPort refusing;
    const uInt16 port = refusing.Port();
    ASSERT_NE(port, 0);
    int32 a = 0;
    EXPECT_NE(OpenApp(port, &a), 0);
    // The failed open closed the reference it had handed out.
    EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    EXPECT_EQ(TSClientAppCount(), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    // The local application for an empty name.
    AsyncRef* pending = nullptr;
    EXPECT_EQ(TSOpenAppRefByTCP(reinterpret_cast<ConstPStr>("\0"), 1, 0, &a, &pending), 0);
    EXPECT_EQ(a, kThisAppRefnum);
}

// An open given up before the server's greeting: the application reference
// it handed out is nobody's, so the greeting closes it again (and with it
// the connection).
TEST_F(TCPClientTest, AnOpenGivenUpBeforeItsGreetingClosesItsReference) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, mPort, 5000, &a, &pending), 55);
    ASSERT_NE(pending, nullptr);
    ASSERT_NE(a, 0);
    EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
    EXPECT_TRUE(Pump([&] { return ResolveQXAppRef(a) == nullptr && TSClientAppCount() == 0; }, kWaitMs));
}

// A request given up from another thread (compiled code cancels on its
// own) while its completion is under way on the main thread, which reads
// what the waiter gave and calls it back under the request's call lock: the
// cancel returns only once the completion has let go, so nothing of it
// reaches the waiter afterwards (before, the cancel cleared the callback
// and the waiter's variables unlocked and returned at once).
TEST_F(TCPClientTest, ACancelFromAnotherThreadWaitsForTheCompletionUnderWay) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, mPort, 5000, &a, &pending), 55);
    ASSERT_NE(pending, nullptr);
    const uInt32 waits = AsyncRefCancelWaits();
    std::atomic<bool> cancelReturned{false};
    std::thread canceller;
    {
        // The lock as the completion holds it.
        std::lock_guard<std::recursive_mutex> completing(pending->callLock);
        canceller = std::thread([&] {
            EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
            cancelReturned.store(true);
        });
        // Not pumped meanwhile: the greeting waits, and the request with it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!cancelReturned.load() && AsyncRefCancelWaits() == waits && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(cancelReturned.load());
    }
    canceller.join();
    EXPECT_EQ(AsyncRefCancelWaits(), waits + 1);
    // Given up: the greeting closes the reference again.
    EXPECT_TRUE(Pump([&] { return ResolveQXAppRef(a) == nullptr && TSClientAppCount() == 0; }, kWaitMs));
}

// A remote call of the adder fixture through a typed VI reference; a second
// call fails when the server goes away in the middle of it.
TEST_F(TCPClientTest, RemoteCallOfFixtureVI) {
    using qxtest::TSAdder;
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
    AdderCall call(ds, 2.5);

    void* started = nullptr;
    ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
    ASSERT_NE(started, nullptr);
    // The server's proxy call runs the adder, which answers y = 2x.
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 1; }, kWaitMs));
    EXPECT_EQ(*TSAdder::x.load(), 2.5);
    TSAdder::open = true;
    ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
    EXPECT_EQ(gCall.err, 0);
    EXPECT_EQ(call.y, 5.0);

    call.Detach();
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 1); // the VI reference holds it
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A server that goes away in the middle of a call: the call fails, nothing
// hangs, and the local reference goes with the connection once the call that
// holds it has ended. The call holds the reference as compiled code does
// (begin and finish of a native call): its data space stays while it runs.
TEST_F(TCPClientTest, ServerGoneMidCall) {
    RawServer raw([](int fd) {
        int32_t code = 0, uid = 0;
        Bytes payload;
        if (!RawServer::ReadRequest(fd, &code, &uid, &payload) || code != kTSGetVIRefSend) return;
        Bytes reply;
        qxtest::ts::PutLong(&reply, 0x99);
        qxtest::ts::PutLong(&reply, 0);
        Bytes msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid, reply);
        if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
        RawServer::ReadRequest(fd, &code, &uid, &payload); // the call, never answered
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 vref = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
    UHandle held = nullptr;
    ASSERT_EQ(VIRefBeginNativeCall(vref, &held), 0);
    ASSERT_EQ(DSHeader(held), ds);
    {
        AdderCall call(ds, 1.0);
        void* started = nullptr;
        ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        EXPECT_NE(gCall.err, 0);
        EXPECT_EQ(call.y, 0.0);
        EXPECT_EQ(TSAppConnStatus(ResolveQXAppRef(a)), 66);
        // The reference is closing with the connection: no new call begins.
        UHandle again = nullptr;
        EXPECT_EQ(VIRefBeginNativeCall(vref, &again), kVIRefErrBadVIRef);
        EXPECT_EQ(again, nullptr);
        // A call without a connection fails too.
        gCall = CallResult{};
        EXPECT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        EXPECT_EQ(gCall.err, 66);
    }
    EXPECT_EQ(VIRefFinishNativeCall(vref), 0);
    EXPECT_TRUE(Pump([&] { return ResolveVIRef(vref) == nullptr; }, kWaitMs));
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A server that grants every open of a VI reference (numbers from 0x91 on,
// not reentrant) and answers pings, telling onRelease of each reference
// released, until the client says goodbye or 64 requests have come.
void ServeGrantingOpens(int fd, const std::function<void(int32_t)>& onRelease) {
    int32_t next = 0x91;
    for (int i = 0; i < 64; ++i) {
        int32_t code = 0, uid = 0;
        Bytes payload;
        if (!RawServer::ReadRequest(fd, &code, &uid, &payload) || code == kTSClientBye) return;
        Bytes msg;
        if (code == kTSGetVIRefSend) {
            Bytes reply;
            qxtest::ts::PutLong(&reply, next++);
            qxtest::ts::PutLong(&reply, 0); // not reentrant
            msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid, reply);
        } else if (code == kTSPingSend) {
            msg = qxtest::ts::Message(0, kTSPingReturn, uid, {});
        } else if (code == kTSReleaseRef) {
            onRelease(uid);
        }
        if (!msg.empty() && !qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
    }
}

// A server that lets two references of one VI be opened for calling (ours
// refuses the second itself): the client's two references would share the
// one data space of its stand-in for that VI, so the second open is refused
// here (1030) and its server reference released; the first keeps its call
// reservation, and once it is closed the VI opens for calling again.
TEST_F(TCPClientTest, ASecondReferenceForCallingOfOneRemoteVIIsRefusedLocally) {
    std::mutex lock;
    std::vector<int32_t> released;
    RawServer raw([&](int fd) {
        ServeGrantingOpens(fd, [&](int32_t uid) {
            std::lock_guard<std::mutex> hold(lock);
            released.push_back(uid);
        });
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 first = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &first, &ds));
    ASSERT_EQ(ResolveVIRef(first)->reservation, kVIRefResCall);
    auto openTyped = [&](int32* vref) { return OpenTypedAdderAndWait(a, vref); };
    int32 second = 0;
    EXPECT_EQ(openTyped(&second), kVIRefErrReservedElsewhere);
    EXPECT_TRUE(Pump(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            return std::find(released.begin(), released.end(), 0x92) != released.end();
        },
        kWaitMs));
    EXPECT_EQ(ResolveVIRef(first)->reservation, kVIRefResCall);
    EXPECT_EQ(DSHeader(ResolveVIRef(first)->cloneDS), ds);
    EXPECT_EQ(ReleaseVIRef(first), 0);
    int32 third = 0;
    EXPECT_EQ(openTyped(&third), 0);
    EXPECT_EQ(ReleaseVIRef(third), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
}

// Every reference the server hands out is released once, whether the
// client's stand-in for it was set up or not: a typed open refused locally
// (another reference of the same remote VI holds the call reservation) and
// the releases of references that were set up. The server counts the
// releases of each reference until the client says goodbye.
TEST_F(TCPClientTest, EachServerReferenceIsReleasedOnce) {
    std::mutex lock;
    std::map<int32_t, int> released;
    std::atomic<bool> ended{false};
    RawServer raw([&](int fd) {
        ServeGrantingOpens(fd, [&](int32_t uid) {
            std::lock_guard<std::mutex> hold(lock);
            ++released[uid];
        });
        ended.store(true);
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    auto openTyped = [&](int32* vref) { return OpenTypedAdderAndWait(a, vref); };
    int32 first = 0, second = 0, third = 0, fourth = 0;
    ASSERT_EQ(openTyped(&first), 0);                           // 0x91
    EXPECT_EQ(openTyped(&second), kVIRefErrReservedElsewhere); // 0x92
    EXPECT_EQ(openTyped(&third), kVIRefErrReservedElsewhere);  // 0x93
    EXPECT_EQ(ReleaseVIRef(first), 0);
    ASSERT_EQ(openTyped(&fourth), 0); // 0x94
    EXPECT_EQ(ReleaseVIRef(fourth), 0);
    // An open whose reference is released before the server's answer is
    // read (the test thread reads it): the answer's reference goes back.
    int32 fifth = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(StartOpenAdder(a, &fifth, &pending), kVIRefErrPending); // 0x95
    EXPECT_EQ(ReleaseVIRef(fifth), 0);
    EXPECT_EQ(Await(kVIRefErrPending, pending), kVIRefErrBadVIRef);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([&] { return ended.load() && TSClientAppCount() == 0; }, kWaitMs));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(released, (std::map<int32_t, int>{{0x91, 1}, {0x92, 1}, {0x93, 1}, {0x94, 1}, {0x95, 1}}));
}

} // namespace

namespace {

// A host name is answered by the name answers without holding the thread:
// the open answers 55 at once and completes when the name is known; a name
// that has no answer fails the open.
TEST_F(TCPClientTest, HostNamesDoNotHoldTheThread) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The bounds of the name's answer and of the open are guards only: a
    // loaded machine under emulation may take seconds for either.
    QxNameParams bounds;
    bounds.boundMs = kWaitMs / 2;
    QxAccessNamesSetParams(bounds);
    mNames->AddForward("vis-server", 0x7F000001);
    mNames->SetDelay(200);
    int32 a = 0;
    AsyncRef* pending = nullptr;
    const uChar name[] = "\x0A"
                         "vis-server";
    MgErr err = TSOpenAppRefByTCP(name, mPort, kWaitMs / 2, &a, &pending);
    ASSERT_EQ(err, 55);
    // Waited on at once: on a busy machine the open may end while the raw
    // client below is served.
    Waiter opened;
    ASSERT_TRUE(AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&opened))));
    // Other work goes on meanwhile: the server answers a raw client.
    qxtest::ts::RawClient raw;
    auto greeted = std::async(std::launch::async, [&] { return raw.Connect(mPort) && raw.Greet(); });
    ASSERT_TRUE(Pump([&] { return greeted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs));
    EXPECT_TRUE(greeted.get());
    ASSERT_TRUE(Pump([&] { return opened.done; }, kWaitMs));
    AsyncRefDropWaiter(pending);
    EXPECT_EQ(opened.err, 0);
    AppRefObj* app = ResolveQXAppRef(a);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(TSAppConnStatus(app), 0);
    int32 idle = 0, check = 0;
    EXPECT_EQ(CheckTimes(a, -2, -2, &idle, &check), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    raw.Close();

    mNames->SetDelay(0);
    int32 b = 0;
    const uChar unknown[] = "\x07"
                            "no-such";
    err = TSOpenAppRefByTCP(unknown, mPort, 5000, &b, &pending);
    EXPECT_NE(Await(err, pending), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A peer named "host::target" is reached at the port its host's service
// locator gives; the locator is asked off the thread, which serves other
// work meanwhile, and a locator that never answers ends the open at the
// lookup's budget.
TEST_F(TCPClientTest, ServiceNamedPeersDoNotHoldTheThread) {
    qxtest::Locator loc;
    const std::string host = loc.Dotted();
    // The server listens on the locator's address; the locator maps the
    // target to the server's port.
    ASSERT_NO_FATAL_FAILURE(Start(host));
    loc.Run(qxtest::Script::kReply, "HTTP/1.0 200 OK\r\n\r\nmapping=" + std::to_string(mPort) + "\r\n");
    int32 a = 0;
    AsyncRef* pending = nullptr;
    const std::string named = host + "::Line 2";
    uChar name[256];
    name[0] = uChar(named.size());
    std::memcpy(name + 1, named.data(), named.size());
    // The open's time-out is a guard only.
    MgErr err = TSOpenAppRefByTCP(name, 3363, kWaitMs / 2, &a, &pending);
    ASSERT_EQ(err, 55);
    EXPECT_EQ(Await(err, pending), 0);
    EXPECT_EQ(loc.Request(), "GET Kelquin/Quorvex%20Real%2DTime/Targets/Line%202/Services/3363 HTTP/1.0\r\n\r\n");
    AppRefObj* app = ResolveQXAppRef(a);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(TSAppConnStatus(app), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);

    // A locator that stays silent: the open answers at once that it waits
    // (the thread goes on), and ends at the lookup's budget with nothing
    // left behind.
    QXSServiceLookupParams params;
    params.budgetMs = 300;
    QXSSetServiceLookupParams(params);
    qxtest::Locator silent;
    silent.Run(qxtest::Script::kSilence);
    const std::string quiet = silent.Dotted() + "::Line 2";
    name[0] = uChar(quiet.size());
    std::memcpy(name + 1, quiet.data(), quiet.size());
    int32 b = 0;
    err = TSOpenAppRefByTCP(name, 3363, 20000, &b, &pending);
    ASSERT_EQ(err, 55);
    EXPECT_EQ(Await(err, pending), kNCErrTimeout);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(TSClientAppCount(), 0);

    // An open still waiting for its locator when the client stops ends with
    // 66; its lookup is cut short and its thread joined.
    QXSSetServiceLookupParams(QXSServiceLookupParams{});
    qxtest::Locator never;
    never.Run(qxtest::Script::kSilence);
    const std::string waiting = never.Dotted() + "::Line 2";
    name[0] = uChar(waiting.size());
    std::memcpy(name + 1, waiting.data(), waiting.size());
    ASSERT_EQ(TSOpenAppRefByTCP(name, 3363, 60000, &b, &pending), 55);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&w))));
    ASSERT_TRUE(Pump([&] { return never.Accepted() == 1; }, kWaitMs));
    TCPClientUninit();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.err, 66);
    AsyncRefDropWaiter(pending);
}

} // namespace

// ---- Object references and references inside replies ----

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

Bytes Longs(std::initializer_list<int32_t> words) {
    Bytes b;
    for (int32_t w : words)
        qxtest::ts::PutLong(&b, w);
    return b;
}

// A one-entry reply vector holding the int32 value (property replies carry
// erri, ierr and the id).
Bytes I32ReplyVector(bool property, int32_t id, int32_t value) {
    Bytes b = property ? Longs({1, 0, 0, 1, id, 8}) : Longs({1, 1, 8});
    b.insert(b.end(), tsgolden::kTDI32.begin(), tsgolden::kTDI32.end());
    qxtest::ts::PutLong(&b, value);
    return b;
}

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

// ---- Servers that lie ----

namespace {

// A property reply in pieces: the header as given and the payload (the
// header's length need not be the payload's).
Bytes Reply(int32_t error, int32_t code, int32_t uid, int32_t length, const Bytes& payload) {
    Bytes b = qxtest::ts::Header(error, code, uid, length);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// What a lying server sends in answer to the request it read (its uniqueID
// given), and whether it hangs up after sending. Sent in segments of
// `segment` bytes with a pause between them when segment is not 0.
struct LieCase {
    const char* name;
    std::function<Bytes(int32_t uid)> answer;
    bool close = false;
    size_t segment = 0;
    bool mustFail = true; // otherwise: success with the true value only
};

// A server that greets, reads one request, answers it as the case says and
// then falls silent (or hangs up) until the client goes.
void ServeLie(int fd, const LieCase& c) {
    int32_t code = 0, uid = 0;
    Bytes payload;
    if (!RawServer::ReadRequest(fd, &code, &uid, &payload)) return;
    const Bytes out = c.answer(uid);
    if (c.segment == 0) {
        qxtest::tcp::SendAll(fd, out.data(), out.size(), kWaitMs);
    } else {
        for (size_t at = 0; at < out.size(); at += c.segment) {
            if (!qxtest::tcp::SendAll(fd, out.data() + at, std::min(c.segment, out.size() - at), kWaitMs)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (c.close) return;
    // Silent: whatever comes is read and dropped until the client's bye or
    // its close.
    uint8_t sink[512];
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return;
    }
}

Bytes WithTD(const Bytes& head, const Bytes& td, const Bytes& tail) {
    return Cat({head, td, tail});
}

} // namespace

// The fixture of the lying servers: each case's server answers a property
// request of the client (the check at 100 ms idle, 200 ms time-out, so that
// a reply that never completes ends by that bound).
class TCPClientLiesTest : public TCPClientTest {
protected:
    // Each case's server, an application reference open on it with the
    // short check; ask(a, c) makes the request; then the reference goes and
    // no connection or application is left.
    template <size_t N, class Ask> void ForEachLyingServer(const LieCase (&cases)[N], Ask ask) {
        for (const LieCase& c : cases) {
            SCOPED_TRACE(c.name);
            RawServer raw([&](int fd) { ServeLie(fd, c); });
            ASSERT_NE(raw.Port(), 0);
            int32 a = 0;
            ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
            int32 idle = 0, check = 0;
            ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
            ask(a, c);
            EXPECT_EQ(ReleaseAppRef(a), 0);
            EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
            EXPECT_EQ(TSClientAppCount(), 0);
        }
    }

    template <size_t N> void AskLyingServers(const LieCase (&cases)[N]) {
        ForEachLyingServer(cases, [this](int32 a, const LieCase& c) {
            const long before = qxtest::HeapBytesInUse();
            int32 v = 0;
            const MgErr err = GetAppI32(a, 16, &v);
            EXPECT_NE(err, -4) << "no answer within " << kWaitMs << " ms";
            // What a lie holds is bounded by the bytes that came, not by the
            // lengths they claim.
            EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
            if (c.mustFail) {
                EXPECT_NE(err, 0);
                EXPECT_EQ(v, 0);
            } else if (err == 0) {
                EXPECT_EQ(v, 7);
            }
        });
        // An honest server afterwards.
        AnHonestServerAnswers();
    }
};

// Property replies whose header or vector lies, cut off, split, repeated or
// answered by another message: the request fails by the connection check's
// bound at the latest (never success with wrong data), and the client works
// against an honest server afterwards.
TEST_F(TCPClientLiesTest, LyingPropertyRepliesFailTheRequest) {
    using qxtest::ts::Header;
    using qxtest::ts::Message;
    const Bytes td = tsgolden::kTDI32;
    const Bytes good = I32ReplyVector(true, 16, 7);
    const int32_t n = int32_t(good.size());
    const Bytes value = Longs({7});
    const LieCase cases[] = {
        {"length 0", [&](int32_t u) { return Header(0, kTSAppAttrVectorReturn, u, 0); }},
        {"length -1", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, -1, good); }},
        {"length -1 closed", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, -1, good); }, true},
        {"length huge", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, 0x7FFFFFF0, good); }},
        {"one short", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, n - 1, good); }},
        {"one long", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, n + 1, good); }},
        {"one long with a byte more",
         [&](int32_t u) {
             return Reply(0, kTSAppAttrVectorReturn, u, n + 1, Cat({good, {0}}));
         },
         false, 0, false},
        {"cut off and closed",
         [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, n, Bytes(good.begin(), good.begin() + n / 2)); },
         true},
        {"header cut off and closed",
         [&](int32_t u) {
             const Bytes h = Header(0, kTSAppAttrVectorReturn, u, n);
             return Bytes(h.begin(), h.begin() + 7);
         },
         true},
        {"one-byte segments", [&](int32_t u) { return Message(0, kTSAppAttrVectorReturn, u, good); }, false, 1, false},
        {"sent twice",
         [&](int32_t u) {
             const Bytes m = Message(0, kTSAppAttrVectorReturn, u, good);
             return Cat({m, m, tsgolden::kPing1234});
         },
         false, 0, false},
        {"count huge",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({0x7FFFFFFF, 0, 0, 1, 16, 8}), td, value));
         }},
        {"count 0",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, Longs({0, 0, 0}));
         }},
        {"count -1",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, Longs({-1, 0, 0}));
         }},
        {"count 2",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({2, 0, 0, 1, 16, 8}), td, value));
         }},
        {"a set entry",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 0, 16, 8}), td, value));
         }},
        {"another id",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 17, 8}), td, value));
         }},
        {"a path of 2^31-1 ids",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, -1, 0x7FFFFFFF}), td, value));
         }},
        {"a path of -1 ids",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, -1, -1}), td, value));
         }},
        {"entry size huge",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 0x7FFFFFF0}), td, value));
         }},
        {"entry size -8",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, -8}), td, value));
         }},
        {"entry size 8, value missing",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), td, {}));
         }},
        {"descriptor size 0",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 0, 0, 3}, value));
         }},
        {"descriptor size 2",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 2, 0, 3}, value));
         }},
        {"descriptor size 1",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 1, 0, 3}, value));
         }},
        {"descriptor size huge",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u,
                            WithTD(Longs({1, 0, 0, 1, 16, 8}), {0x7F, 0xFF, 0, 3}, value));
         }},
        {"descriptor of a double",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u,
                            WithTD(Longs({1, 0, 0, 1, 16, 12}), {0, 4, 0, 0x0A}, Bytes(8, 0x40)));
         }},
        {"descriptor of a string with a huge count",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u,
                            WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 4, 0, 0x30}, Longs({0x7FFFFFFF})));
         }},
        {"error text longer than the payload",
         [&](int32_t u) {
             return Reply(1, kTSAppAttrVectorReturn, u, 4, {200, 'a', 'b', 'c'});
         }},
        {"error text of 100000 bytes",
         [&](int32_t u) { return Message(1, kTSAppAttrVectorReturn, u, Bytes(100000, 0xFF)); }},
        {"another reply code",
         [&](int32_t u) {
             return Message(0, kTSGetVIRefReturn, u, Longs({0x91, 0}));
         }},
        {"a second greeting", [&](int32_t) { return tsgolden::kGreetingReply; }},
        {"a bye with a payload", [&](int32_t) { return Message(0, kTSServerBye, 0, Bytes(5, 1)); }},
        {"a request code", [&](int32_t u) { return Message(0, kTSAppAttrVectorSend, u, good); }},
        {"code 40", [&](int32_t u) { return Message(0, 40, u, good); }},
    };
    AskLyingServers(cases);
}

// Lies the layers below the client must catch: a header claiming 64 MiB
// (the connection layer's bound for a payload) makes the connection hold
// only what came, not what it claims; a get entry answered without a value
// (size 0, or a type descriptor and no value) fails the request, the
// caller's value untouched.
TEST_F(TCPClientLiesTest, ClaimedLengthsAndGetEntriesWithoutValues) {
    using qxtest::ts::Message;
    const Bytes good = I32ReplyVector(true, 16, 7);
    const LieCase cases[] = {
        {"length 64 MiB", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, 64 << 20, good); }},
        {"entry size 0",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, Longs({1, 0, 0, 1, 16, 0}));
         }},
        {"entry size 4 (no value)",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 4}), tsgolden::kTDI32, {}));
         }},
    };
    AskLyingServers(cases);
}

// Open-VI replies that lie: the open fails and leaves no local reference.
TEST_F(TCPClientLiesTest, LyingOpenVIRepliesLeaveNoReference) {
    using qxtest::ts::Header;
    using qxtest::ts::Message;
    const LieCase cases[] = {
        {"length 0", [](int32_t u) { return Header(0, kTSGetVIRefReturn, u, 0); }},
        {"length huge",
         [](int32_t u) {
             return Reply(0, kTSGetVIRefReturn, u, 0x7FFFFFF0, Longs({0x91, 0}));
         }},
        {"one long",
         [](int32_t u) {
             return Reply(0, kTSGetVIRefReturn, u, 9, Longs({0x91, 0}));
         }},
        {"cut off and closed", [](int32_t u) { return Reply(0, kTSGetVIRefReturn, u, 8, Longs({0x91})); }, true},
        {"a second greeting", [](int32_t) { return tsgolden::kGreetingReply; }},
        {"reference 0",
         [](int32_t u) {
             return Message(0, kTSGetVIRefReturn, u, Longs({0, 0}));
         }},
        {"another reply code",
         [](int32_t u) {
             return Message(0, kTSGetObjRefReturn, u, Longs({0x91, 0}));
         }},
        {"error text longer than the payload",
         [](int32_t u) {
             return Reply(1030, kTSGetVIRefReturn, u, 2, {255, 'x'});
         }},
    };
    ForEachLyingServer(cases, [&](int32 a, const LieCase&) {
        int32 vref = 0;
        const MgErr err = OpenAdder(a, &vref);
        EXPECT_NE(err, 0);
        EXPECT_NE(err, -4) << "no answer within " << kWaitMs << " ms";
        EXPECT_EQ(ResolveVIRef(vref), nullptr);
    });
}

namespace {

// Reads and drops until the peer closes (bounded).
void Drain(int fd) {
    uint8_t sink[512];
    for (int i = 0; i < 4096; ++i)
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
}

} // namespace

// Servers that never greet, hang up at once, greet byte by byte, flood the
// client with bytes it never asked for; and a port that refuses many opens
// in a row. Each open ends by its bound with an error or works, and nothing
// stays behind.
TEST_F(TCPClientTest, HostileServersEndEveryWaitAndLeaveNothing) {
    struct Way {
        const char* name;
        std::function<void(int)> script;
        bool opens;
        MgErr err = 0; // the open's error, when one is expected
        // The open's time-out: the bound under test for the server that
        // never greets, a guard for the others (a loaded machine under
        // emulation may take seconds for a greeting).
        int32 timeoutMs = kWaitMs / 2;
    };
    const Way ways[] = {
        {"never greets", [](int fd) { Drain(fd); }, false, kNCErrTimeout, 2000},
        {"hangs up at once", [](int) {}, false},
        {"greets byte by byte",
         [](int fd) {
             uint8_t h[16];
             if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
             for (uint8_t b : tsgolden::kGreetingReply) {
                 qxtest::tcp::SendAll(fd, &b, 1, kWaitMs);
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
             Drain(fd);
         },
         true},
        {"greets with the wrong version and a lying text",
         [](int fd) {
             uint8_t h[16];
             if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
             const Bytes m = Reply(kTSErrBadVersion, kTSServerSaysHeaveno, 6, 3, {250, 'a', 'b'});
             qxtest::tcp::SendAll(fd, m.data(), m.size(), kWaitMs);
             Drain(fd);
         },
         false},
        {"answers the greeting with something else",
         [](int fd) {
             uint8_t h[16];
             if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
             const Bytes m = qxtest::ts::Message(0, kTSAppAttrVectorReturn, 6, Longs({1, 0, 0}));
             qxtest::tcp::SendAll(fd, m.data(), m.size(), kWaitMs);
             Drain(fd);
         },
         false},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        RawServer bare(w.script, false);
        ASSERT_NE(bare.Port(), 0);
        int32 a = 0;
        AsyncRef* pending = nullptr;
        const MgErr started = TSOpenAppRefByTCP(kLoopback, bare.Port(), w.timeoutMs, &a, &pending);
        const MgErr err = Await(started, pending);
        EXPECT_NE(err, -4) << "no answer within " << kWaitMs << " ms";
        if (w.opens) {
            EXPECT_EQ(err, 0);
            if (err == 0) {
                EXPECT_EQ(ReleaseAppRef(a), 0);
            }
        } else {
            EXPECT_NE(err, 0);
            if (w.err) {
                EXPECT_EQ(err, w.err);
            }
            EXPECT_EQ(ResolveQXAppRef(a), nullptr);
        }
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }

    // A flood of unasked bytes after the greeting while a request waits:
    // headers of every kind, lengths that lie, and garbage.
    {
        RawServer raw([](int fd) {
            int32_t code = 0, uid = 0;
            Bytes payload;
            if (!RawServer::ReadRequest(fd, &code, &uid, &payload)) return;
            Bytes chunk;
            for (int i = 0; i < 64; ++i) {
                // Every code but the server's bye, which would end the flood.
                const int32_t code = i % 45 - 2 == kTSServerBye ? kTSPingReturn : i % 45 - 2;
                const Bytes m = qxtest::ts::Message(i % 3, code, uid + i, Bytes(size_t(i * 7), uint8_t(i)));
                chunk.insert(chunk.end(), m.begin(), m.end());
            }
            for (int i = 0; i < 256; ++i)
                chunk.push_back(uint8_t(i * 37));
            for (int round = 0; round < 256; ++round)
                if (!qxtest::tcp::SendAll(fd, chunk.data(), chunk.size(), 2000)) break;
            Drain(fd);
        });
        ASSERT_NE(raw.Port(), 0);
        int32 a = 0;
        ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
        int32 idle = 0, check = 0;
        ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
        const long before = qxtest::HeapBytesInUse();
        int32 v = 0;
        const MgErr err = GetAppI32(a, 16, &v);
        EXPECT_NE(err, 0);
        EXPECT_NE(err, -4);
        EXPECT_EQ(v, 0);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
        EXPECT_EQ(ReleaseAppRef(a), 0);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }

    // Refused, again and again.
    RefusingPort refusing;
    const uInt16 port = refusing.Port();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 30; ++i) {
        int32 a = 0;
        EXPECT_NE(OpenApp(port, &a), 0);
        EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    }
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));

    // And an honest server afterwards.
    AnHonestServerAnswers();
}

// Call replies that lie about the outputs of a typed call of the adder
// ({in DBL x, in int32 n, out DBL y}): the call fails and neither the wanted
// output nor the caller's inputs take a value from the lie.
TEST_F(TCPClientTest, LyingCallRepliesFailTheCall) {
    using qxtest::ts::Message;
    const Bytes dbl = tsgolden::kTDDBL;
    const Bytes five = {0x40, 0x14, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        std::function<Bytes(int32_t uid)> answer;
    } cases[] = {
        {"two sizes of three",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Longs({0, 0}));
         }},
        {"no payload: no size at all", [&](int32_t u) { return Message(0, kTSCallReturn, u, Bytes{}); }},
        {"the output's size huge",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 0x7FFFFFF0}), dbl, five}));
         }},
        {"the output's size -12",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, -12}), dbl, five}));
         }},
        {"the output's size short of its value",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 8}), dbl, five}));
         }},
        {"the output as an int32",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 8}), tsgolden::kTDI32, Longs({5})}));
         }},
        {"the output's descriptor size 0",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 12}), {0, 0, 0, 0x0A}, five}));
         }},
        {"the output's descriptor past the payload",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 12}), {0x7F, 0xF0, 0, 0x0A}, five}));
         }},
        {"the output's value missing",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 12}), dbl}));
         }},
        {"a value for the input x",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({12}), dbl, five, Longs({0, 12}), dbl, five}));
         }},
        {"another reply code",
         [&](int32_t u) {
             return Message(0, kTSGetVIRefReturn, u, Longs({0x99, 0}));
         }},
        {"a second greeting", [&](int32_t) { return tsgolden::kGreetingReply; }},
        {"a stop whose text runs past the payload",
         [&](int32_t u) {
             return Reply(1, kTSErrorStopSend, u, 2, {250, 'x'});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer raw([&](int fd) {
            int32_t code = 0, uid = 0;
            Bytes payload;
            if (!RawServer::NextRequest(fd, &code, &uid, &payload) || code != kTSGetVIRefSend) return;
            Bytes msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid, Longs({0x99, 0}));
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
            if (!RawServer::NextRequest(fd, &code, &uid, &payload) || code != kTSCallSend) return;
            msg = c.answer(uid);
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
            Drain(fd);
        });
        ASSERT_NE(raw.Port(), 0);
        int32 a = 0;
        ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
        int32 vref = 0;
        QXDataSpaceHeader* ds = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
        // The check at 100 ms idle, 200 ms time-out for the call alone, so
        // that a call the lie leaves waiting ends by that bound: the open
        // must not fail by it on a slow machine.
        int32 idle = 0, check = 0;
        ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
        gCall = CallResult{};
        {
            AdderCall call(ds, 2.5);
            void* started = nullptr;
            ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
            ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
            EXPECT_NE(gCall.err, 0);
            EXPECT_EQ(call.y, 0.0);
            EXPECT_EQ(call.x, 2.5);
        }
        EXPECT_EQ(ReleaseAppRef(a), 0);
        EXPECT_EQ(ReleaseVIRef(vref), 0);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }
}

// The reference a remote call goes through (FindCallTarget): the one whose
// data space runs the call; for a data space that is no reference's own (a
// proxy caller's call of the stand-in), one without a call reservation, and
// never the typed reference whose server reference is reserved for its own
// caller's calls: without such a reference the call is refused and nothing
// is sent.
TEST_F(TCPClientTest, FindCallTargetTakesNoOtherCallersReference) {
    constexpr int32_t kTypedRemote = 0x99;
    constexpr int32_t kUntypedRemote = 0x77;
    std::mutex lock;
    std::vector<int32_t> calledThrough;
    RawServer raw([&](int fd) {
        int opens = 0;
        for (int i = 0; i < 100; ++i) {
            int32_t code = 0, uid = 0;
            Bytes payload;
            if (!RawServer::NextRequest(fd, &code, &uid, &payload)) return;
            Bytes msg;
            if (code == kTSGetVIRefSend) {
                // Reentrant: each typed reference gets a data space of its own.
                msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid,
                                          Longs({opens++ == 0 ? kTypedRemote : kUntypedRemote, 1}));
            } else if (code == kTSCallSend && payload.size() >= 4) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    calledThrough.push_back(int32_t(uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 |
                                                    uint32_t(payload[2]) << 8 | uint32_t(payload[3])));
                }
                msg = qxtest::ts::Message(0, kTSCallReturn, uid, Longs({0, 0, 0}));
            } else {
                continue;
            }
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
        }
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 typed = 0;
    QXDataSpaceHeader* own = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &typed, &own));
    VIRec* standIn = ResolveVIRef(typed)->vi;
    UHandle other = nullptr;
    ASSERT_EQ(NewPxCalleeDS(standIn, &other), kMgErrNone);
    auto call = [&](QXDataSpaceHeader* ds) {
        gCall = CallResult{};
        AdderCall c(ds, 1.5);
        void* started = nullptr;
        EXPECT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        EXPECT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        return gCall.err;
    };
    auto seen = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return calledThrough;
    };
    // Only the typed reference: its server reference is its caller's.
    EXPECT_NE(call(DSHeader(other)), 0);
    EXPECT_EQ(seen(), std::vector<int32_t>{});
    // An untyped reference of the same stand-in: the call goes through it.
    int32 untyped = 0;
    AsyncRef* pending = nullptr;
    const MgErr opened = OpenVIRefByName(a,
                                         reinterpret_cast<ConstPStr>("\x06"
                                                                     "Add.vi"),
                                         nullptr, kVIRefOptLocal, nullptr, &untyped, nullptr, &pending);
    ASSERT_EQ(Await(opened, pending), 0);
    EXPECT_EQ(call(DSHeader(other)), 0);
    // The typed reference's own data space goes through it.
    EXPECT_EQ(call(own), 0);
    EXPECT_EQ(seen(), (std::vector<int32_t>{kUntypedRemote, kTypedRemote}));
    EXPECT_EQ(DisposePxCalleeDS(standIn, other), kMgErrNone);
    EXPECT_EQ(ReleaseVIRef(untyped), 0);
    EXPECT_EQ(ReleaseVIRef(typed), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
}

// Get entries of a string and of an array whose counts in the reply lie:
// the request fails, and what it took is bounded by the bytes that came.
// A true count reads (the entry works at all).
TEST_F(TCPClientTest, LyingCountsInsideReplyValuesFailTheRequest) {
    using qxtest::ts::Message;
    const Bytes string = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes array = {0x00, 0x0E, 0x00, 0x40, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x03};
    const struct {
        const char* name;
        Bytes td;
        Bytes value;
        bool works;
    } cases[] = {
        {"a string of 3", string, Cat({Longs({3}), {'a', 'b', 'c'}}), true},
        {"a string of 2^31-1", string, Cat({Longs({0x7FFFFFFF}), {'a', 'b', 'c'}}), false},
        {"a string of -1", string, Longs({-1}), false},
        {"a string of 5 with 3", string, Cat({Longs({5}), {'a', 'b', 'c'}}), false},
        {"an array of 2", array, Longs({2, 5, 6}), true},
        {"an array of 2^31-1", array, Longs({0x7FFFFFFF, 5, 6}), false},
        {"an array of 2^30", array, Longs({0x40000000, 5, 6}), false},
        {"an array of -2", array, Longs({-2, 5, 6}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes entry = Cat({c.td, c.value});
        if (entry.size() & 1) entry.push_back(0);
        const Bytes reply = Cat({Longs({1, 0, 0, 1, 16, int32_t(entry.size())}), entry});
        const LieCase lie{c.name, [&](int32_t u) { return Message(0, kTSAppAttrVectorReturn, u, reply); }};
        RawServer raw([&](int fd) { ServeLie(fd, lie); });
        ASSERT_NE(raw.Port(), 0);
        int32 a = 0;
        ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
        // A lie ends by the check's bound at the latest; a true answer is
        // waited for under the defaults (on a slow machine it may come after
        // a 200 ms check time-out).
        if (!c.works) {
            int32 idle = 0, check = 0;
            ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
        }
        const std::vector<uChar> td = NativeTD(c.td);
        UHandle h = nullptr;
        QXAttrEntry e{1, 16, const_cast<uChar*>(td.data()), 0, &h};
        AsyncRef* pending = nullptr;
        MgErr ierr = 0;
        int32 fail = 0;
        const long before = qxtest::HeapBytesInUse();
        const MgErr err = AwaitCall(
            [&] { return AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &ierr, &pending, nullptr, &fail); }, &pending);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
        if (c.works) {
            EXPECT_EQ(err, 0);
            EXPECT_NE(h, nullptr);
        } else {
            EXPECT_NE(err, 0);
            EXPECT_NE(err, -4);
        }
        if (h) DSDisposeHandle(h);
        EXPECT_EQ(ReleaseAppRef(a), 0);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }
}
