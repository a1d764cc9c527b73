// The "tltp" scheme's client through the RT proxy against raw proxied TCP of
// the same bytes, in the same run, with the scripted TLTP server of the
// tests on 127.0.0.75:3015 (and 127.0.0.76:3015 for the raw round trips).
//
// BM_TLTPAcknowledgedWrite: a value written through a "tltp" connection of a
// level-3 server, from the write to the "Write end: " status (CmdSetValWithReply
// out, CmdSetValReply back), against a raw request/reply of the same two
// messages through the engine's proxied WinSock.
// BM_TLTPPushedValues: 10,000 values pushed by the server with CmdSetVal and
// delivered to the connection's user, against a raw recv of the same stream
// through the proxied WinSock.
// "ratio" is our time over the baseline's; "floor_us" is the baseline's
// time per round trip or per value, the proxy's own polling floor.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/tltpclient.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxapi/window.h"
#include "qxsource/app/appseams.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "rtproxy/rtproxysock.h"
#include "tests/support/tessline_user.h"
#include "tests/support/tltpserver.h"

namespace {

constexpr const char* kServer = "127.0.0.75";
constexpr const char* kRawServer = "127.0.0.76"; // the raw round trips' own server
constexpr int kWrites = 200;
constexpr int kValues = 10000;

// Turns the connection's callbacks into counters and flags that the Pump predicates can poll. The
// fields are atomic, so they can be read without a lock whichever thread the callbacks come on.
class User final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex*) override {
        // Only the number of updates is kept. The value itself is not looked at, so a wrong value
        // or order would go unnoticed here.
        ++mValues;
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult, IKQStr* text) override {
        mState = state;
        const std::string t = CKQStr(text).Str();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (t.rfind("Write end: ", 0) == 0) ++mWriteEnds;
        // Once set, the flag stays set, so a later state change cannot hide an error. Predicates
        // test it to give up at once instead of waiting out Pump's 60 s.
        if (state == kKQTLStateError) mFailed = true;
        return kS_OK;
    }
    std::atomic<int> mValues{0};
    std::atomic<int> mWriteEnds{0};
    std::atomic<int32> mState{0};
    std::atomic<bool> mFailed{false};
};

// Runs the main thread's occurrence handlers until pred or 60 s.
template <class Pred> bool Pump(Pred pred) {
    // The predicate is tested before the handlers run, so a condition that already holds returns
    // true without a pass. The loop spins without sleeping, which keeps a sleep's delay out of the
    // timed sections that call it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        OccurRunPendingHere();
        WDispatchPendingEvents();
    }
    return true;
}

// Brings the layers up from the proxy to KQTL and takes them down from the top, with the proxy
// stopped last. Benchmarks declare it before their servers, users and connections, so it is
// destroyed after them. A caller has to check ok before using anything; failed then holds the
// reason.
struct Engine {
    qxbench::ProxiedHost proxy;
    bool ok = false;
    const char* failed = nullptr;
    Engine() {
        failed = proxy.Start();
        if (failed) return;
        MemInit();
        ThInit();
        WEventQueueInit(1);
        InitOccurrences();
        AppInstallSeams();
        NCPollInit();
        // The chain stops at the first start that fails, so a later layer is not started on top of
        // a missing one.
        ok = NCInit() == kMgErrNone && QXAsyncSocketInit() == kMgErrNone && KQComInit() == kMgErrNone &&
             KQTLInit() == kMgErrNone;
        QXHostClassesInstall();
        TLTPThreadSetWakeInterval(50);
        if (!ok) failed = "start-up failed";
    }
    ~Engine() {
        KQTLUninit();
        KQComUninit();
        QXHostClassesUninstall();
        QXAsyncSocketUninit();
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        proxy.Stop();
    }
};

// Creates and opens the connection under the publishing lock, which is held until the return. A
// null result means that the creation failed. The result of the open call is not examined: callers
// pump until the user reports the active state or an error. The user must outlive the connection,
// and Close gives up the reference returned here.
ITessline* Open(User* user, uInt32 mode) {
    ITessline* t = nullptr;
    CKQMutexLock hold(KQTLPublishingLock());
    if (KQFailed(KQTLCreateInstance(user, 1, &t, 0))) return nullptr;
    CKQStr url((std::string("tltp://") + kServer + "/Bench").c_str());
    t->Open(&url, mode, 0);
    return t;
}

// Disconnects before releasing, both under the publishing lock. The pointer must not be used
// afterwards.
void Close(ITessline* t) {
    CKQMutexLock hold(KQTLPublishingLock());
    t->Disconnect();
    t->Release();
}

// Returns a connected socket that the caller has to close, or kQXInvalidSocket, in which case
// nothing is left open.
QXSocket ConnectRaw(const char* address) {
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    if (s == kQXInvalidSocket) return s;
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = QXWS_htons(tltptest::kTLTPPort);
    to.sin_addr.s_addr = QXWS_inet_addr(address);
    if (QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16) != 0) {
        QXWS_closesocket(s);
        return kQXInvalidSocket;
    }
    // Without TCP_NODELAY, Nagle's algorithm could hold back small writes and inflate the
    // baseline.
    int32 one = 1;
    QXWS_setsockopt(s, kQXIpProtoTcp, kQXTcpNoDelay, reinterpret_cast<char*>(&one), 4);
    return s;
}

bool SendAll(QXSocket s, const flexenc::Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
        // A send may take only part of the data. If 60 of 100 bytes go out, the next pass sends
        // the remaining 40 from offset 60. A result of 0 or less ends the loop with false.
        const int32 n = QXWS_send(s, reinterpret_cast<const char*>(b.data() + at), int32(b.size() - at), 0);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

void BM_TLTPAcknowledgedWrite(benchmark::State& state) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError(engine.failed);
        return;
    }
    tltptest::TLTPServer server(kServer);
    server.AnswerLogon(3);
    server.ConfirmConnects(true);
    server.ReplyToWrites(true);
    tltptest::TLTPServer rawServer(kRawServer);
    rawServer.ReplyToWrites(true);
    User user;
    ITessline* t = Open(&user, kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    // Pump ends on either outcome, so mFailed is tested again after it to tell a logon from an
    // error. A null connection skips the pumping.
    bool ok = t && server.Ok() && rawServer.Ok() &&
              Pump([&] { return user.mState == kKQTLStateActive || user.mFailed; }) && !user.mFailed;
    if (!ok) state.SkipWithError("the connection did not log on");
    CZPFlex* value = new CZPFlex(0);
    double ours = 0, raw = 0;
    flexenc::Bytes request;
    // Only the size of this reply is used: it sets how many bytes the raw loop reads for each
    // request. It must match what the raw server sends, or the read would wait for missing bytes
    // or leave some for the next round.
    const flexenc::Bytes reply =
        tltptest::TLTPServer::Build(tltptest::kSetValReply, {{flexenc::Code(0x0301), flexenc::I32Data(1)},
                                                             {flexenc::Code(0x0300), flexenc::I32Data(1)}});
    for (auto _ : state) {
        if (!ok) {
            state.SkipWithError("the run could not go on");
            break;
        }
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kWrites && ok; ++i) {
                // The count is taken before the write. Taken after it, a quick acknowledgement
                // could already be included, and the loop would wait for one more that never
                // comes.
                const int ends = user.mWriteEnds;
                value->SetLong(i);
                {
                    // The lock covers SetValue alone and is dropped before pumping, so work that
                    // needs it can go on while this thread waits for the acknowledgement.
                    CKQMutexLock hold(KQTLPublishingLock());
                    t->SetValue(value);
                }
                ok = Pump([&] { return user.mWriteEnds > ends || user.mFailed; }) && !user.mFailed;
            }
        });
        if (!ok) {
            state.SkipWithError("a write was not acknowledged");
            break;
        }
        // The first write request the server received is kept as the raw request. This happens
        // once, outside the timed sections, and later iterations send the same bytes again.
        if (request.empty())
            for (const auto& m : server.Received())
                if (m.command == tltptest::kSetValWithReply) {
                    request = m.raw;
                    break;
                }
        // The same request and reply bytes, raw, through the same proxy;
        // the raw server answers the request with a reply of the same size.
        QXSocket s = ConnectRaw(kRawServer);
        ok = ok && s != kQXInvalidSocket && !request.empty();
        std::vector<char> buffer(reply.size());
        // The socket is already connected here, so the baseline holds round trips only, as the
        // connection's logon is also left out of our time.
        raw += qxbench::Seconds([&] {
            for (int i = 0; i < kWrites && ok; ++i)
                ok = SendAll(s, request) && qxbench::ProxiedRecvAll(s, buffer.data(), int(buffer.size()));
        });
        if (s != kQXInvalidSocket) QXWS_closesocket(s);
        if (!ok) {
            state.SkipWithError(request.empty() ? "no request seen" : "the raw round trip failed");
            break;
        }
    }
    value->Release();
    if (t) Close(t);
    // Three iterations of 200 writes make n = 600, so 0.06 s in all would come out as 100 us per
    // write. The tests on n below avoid a division by zero.
    const double n = double(state.iterations()) * kWrites;
    state.counters["ratio"] = qxbench::Ratio(ours, raw);
    state.counters["us_per_write"] = n > 0 ? ours * 1e6 / n : 0;
    state.counters["floor_us"] = n > 0 ? raw * 1e6 / n : 0;
}
BENCHMARK(BM_TLTPAcknowledgedWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TLTPPushedValues(benchmark::State& state) {
    Engine engine;
    if (!engine.ok) {
        state.SkipWithError(engine.failed);
        return;
    }
    tltptest::TLTPServer server(kServer);
    server.AnswerLogon(2);
    // The whole stream, values 0 to 9999, is built once before the loop, so encoding it is in
    // neither time. Both sides are sent exactly these bytes.
    flexenc::Bytes stream;
    for (int i = 0; i < kValues; ++i)
        flexenc::Append(stream, tltptest::TLTPServer::Build(tltptest::kSetVal,
                                                            {{flexenc::Code(0x0900), flexenc::StringData("Bench")},
                                                             {flexenc::Code(0x0300), flexenc::I32Data(i)}}));
    double ours = 0, raw = 0;
    bool ok = server.Ok();
    if (!ok) state.SkipWithError("the server could not listen");
    for (auto _ : state) {
        if (!ok) {
            state.SkipWithError("the run could not go on");
            break;
        }
        // A new user for each iteration starts the counts at zero and clears the failure flag.
        User user;
        ITessline* t = Open(&user, kKQTLModeAutomatic | kKQTLModeRead);
        ok = t && Pump([&] { return user.mState == kKQTLStateActive || user.mFailed; }) && !user.mFailed;
        ok = ok && Pump([&] { return tltptest::Count(server.Received(), tltptest::kConnectToItem) > 0; });
        ours += qxbench::Seconds([&] {
            ok = ok && server.SendRaw(stream) && Pump([&] { return user.mValues >= kValues || user.mFailed; });
        });
        // Pump stops once the count is at least kValues, whereas this asks for exactly that many,
        // so an extra update seen by now fails the run as a missing one does.
        ok = ok && user.mValues == kValues;
        // The connection is closed even after a failure, because the user it reports to goes out
        // of scope with this iteration.
        if (t) Close(t);
        // The count is read before the raw socket connects. If it is 1, the wait below is for 2,
        // so the stream is not sent until the server has accepted the new connection.
        const int accepted = server.Accepted();
        QXSocket s = ConnectRaw(kServer);
        ok = ok && s != kQXInvalidSocket && server.WaitForConnection(accepted + 1);
        std::vector<char> buffer(stream.size());
        raw += qxbench::Seconds([&] {
            ok = ok && server.SendRaw(stream) && qxbench::ProxiedRecvAll(s, buffer.data(), int(buffer.size()));
        });
        if (s != kQXInvalidSocket) QXWS_closesocket(s);
        server.CloseClient();
        if (!ok) state.SkipWithError("values were lost");
    }
    const double n = double(state.iterations()) * kValues;
    state.counters["ratio"] = qxbench::Ratio(ours, raw);
    state.counters["us_per_value"] = n > 0 ? ours * 1e6 / n : 0;
    state.counters["floor_us"] = n > 0 ? raw * 1e6 / n : 0;
}
BENCHMARK(BM_TLTPPushedValues)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
