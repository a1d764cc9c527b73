// The fixture of the TCP VI Server client's tests: the engine as the client
// of its own server on loopback, hand-written raw servers and refusing
// ports, the adder's call parameters, the server's member operations and
// the reply vectors the raw servers build. Client and server run on the
// test thread, which pumps the NC layer's completions; raw servers run
// beside it.
#pragma once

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

namespace tcpclitest {

using qxtest::ts::Bytes;

inline constexpr int kWaitMs = 20000;

inline const uChar kLoopback[] = "\x09"
                                 "127.0.0.1";

// A completion seen by the test.
struct Waiter {
    bool done = false;
    MgErr err = -1;
};
inline void OnDone(AsyncRef* r, uInt32 u) {
    auto* w = reinterpret_cast<Waiter*>(uintptr_t(u));
    w->err = r->err;
    w->done = true;
}

// Finished remote calls (the proxy callee's rescheduling stands in here).
struct CallResult {
    bool done = false;
    MgErr err = -1;
};
inline CallResult gCall;
inline void CallFinished(QXDataSpaceHeader*, MgErr err) {
    gCall.done = true;
    gCall.err = err;
}

inline std::vector<uChar> NativeTD(const Bytes& standard) {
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

inline void InstallMembers();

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
inline void InstallMembers() {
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

inline Bytes Longs(std::initializer_list<int32_t> words) {
    Bytes b;
    for (int32_t w : words)
        qxtest::ts::PutLong(&b, w);
    return b;
}

// A one-entry reply vector holding the int32 value (property replies carry
// erri, ierr and the id).
inline Bytes I32ReplyVector(bool property, int32_t id, int32_t value) {
    Bytes b = property ? Longs({1, 0, 0, 1, id, 8}) : Longs({1, 1, 8});
    b.insert(b.end(), tsgolden::kTDI32.begin(), tsgolden::kTDI32.end());
    qxtest::ts::PutLong(&b, value);
    return b;
}

} // namespace tcpclitest
