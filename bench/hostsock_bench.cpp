// TCP through the whole proxy (the engine's WinSock calls, the RT proxy
// transport and channel, the host side's HostHandler on real sockets)
// against the same exchange on direct Linux sockets, with one plain Linux
// peer thread serving both. Three loads: a 64-byte round trip (send, then
// receive the echo), a 1 MiB stream (64 KiB sends, then a 1-byte
// acknowledgement) and eight such streams at once sent ahead in 32 KiB
// pieces, as the engine's connection layer sends large replies to several
// clients (BM_TcpStreams8x1MiB, below). Each reports "ratio" = proxied time
// / direct time (the means; the first two also "ratio_p50", the medians);
// the two kinds of exchange take turns going first. The whole program runs
// with the processors held out of their idle states (power_hold.h;
// "power_held" says whether it could): a loopback echo's time then no
// longer depends on whether its peer's processor had gone to sleep, and
// both exchanges run under that one policy.
//
// The doorbells (qxdoorbell.h) wake each thread as soon as its turn comes,
// so the floor is the chain of hand-overs the transport prescribes. The
// caller writes its own request batch and reads its own reply batch when
// nobody else does, and the host's reader answers what it can at once, so
// a call wakes the host's reader (or its I/O thread for an answer that has
// to wait) and then the caller, against one or two wake-ups for a loopback
// round trip. The stream adds the CRC-32 of every byte on both sides and a
// ring turn per 15248 bytes; inside a message both sides spin briefly for
// the ring instead of sleeping, so a turn costs the copies rather than two
// wake-ups, and a reply that comes within the spin limit wakes nobody.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/power_hold.h"
#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/support/channel_client.h"

QX_HOLD_POWER_STATE()

namespace {

constexpr size_t kSmall = 64;
constexpr size_t kStream = 1u << 20;
constexpr size_t kSendPiece = 64 * 1024;

bool ReadAll(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// A Linux peer: each accepted connection starts with a mode byte; 'e'
// echoes 64-byte messages, 's' reads 1 MiB and answers one byte, repeatedly.
class Peer {
public:
    Peer() {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(mListen, 8);
        socklen_t len = sizeof a;
        getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Run(); });
    }
    ~Peer() {
        shutdown(mListen, SHUT_RDWR);
        close(mListen);
        mThread.join();
    }
    uint16_t Port() const { return mPort; }

private:
    void Run() {
        for (;;) {
            int c = accept(mListen, nullptr, nullptr);
            if (c < 0) return;
            std::thread([c] { Serve(c); }).detach();
        }
    }
    static void Serve(int c) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char mode = 0;
        std::vector<char> buf(kStream);
        if (ReadAll(c, &mode, 1)) {
            if (mode == 'e')
                while (ReadAll(c, buf.data(), kSmall)) {
                    QxTrace(kQxTraceMark, 10); // the peer has the message
                    if (!WriteAll(c, buf.data(), kSmall)) break;
                    QxTrace(kQxTraceMark, 11); // and sent the echo
                }
            else
                while (ReadAll(c, buf.data(), kStream) && WriteAll(c, "k", 1)) {
                }
        }
        close(c);
    }
    int mListen = -1;
    uint16_t mPort = 0;
    std::thread mThread;
};

// QX_BENCH_TRACE=1: the round trip also records the hand-over trace
// (qxdoorbell.h) and prints, for the send and for the receive of each round
// trip, the time of each step (the caller writes its batch; the host's
// reader takes it; the request ran; a host thread wrote the reply, by which
// thread; the caller takes the reply batch; the call returns): median and
// 90th percentile in microseconds over the round trips. With
// QX_BENCH_TRACE_ROUNDS=n it also prints the first n round trips step by
// step (every doorbell wait with how it ended).
const char* const kPointNames[kQxTracePoints] = {
    "mark",           "call-in",     "batch-out",   "reply-in",        "call-out",    "host-in",       "host-run",
    "host-reply-out", "spin-caught", "slept-woken", "slept-timed-out", "select-woke", "select-report", "poll-run",
    "loop-pass",      "host-read",   "host-queued", "host-write",      "send-out"};

std::string ThreadName(int32_t tid, std::map<int32_t, std::string>& names) {
    auto it = names.find(tid);
    if (it != names.end()) return it->second;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", int(tid));
    char name[32] = "t";
    if (FILE* comm = fopen(path, "r")) {
        if (!fgets(name, sizeof name, comm)) name[0] = 0;
        name[strcspn(name, "\n")] = 0;
        fclose(comm);
    }
    char label[64];
    snprintf(label, sizeof label, "%s/%d", name, int(tid % 1000));
    return names[tid] = label;
}

void PrintTrace(const QxTraceEvent* ev, uint32_t n) {
    std::vector<QxTraceEvent> all(ev, ev + n);
    std::stable_sort(all.begin(), all.end(), [](const QxTraceEvent& a, const QxTraceEvent& b) { return a.ns < b.ns; });
    std::map<int32_t, std::string> names;
    const char* rounds = getenv("QX_BENCH_TRACE_ROUNDS");
    const int show = rounds ? atoi(rounds) : 0;
    std::map<std::string, std::vector<double>> steps;
    int round = -1;
    // The steps of one half (send or receive) of a round trip: [from, to).
    auto half = [&](const char* what, size_t from, size_t to) {
        auto find = [&](uint32_t point, size_t after) {
            for (size_t i = after; i < to; ++i)
                if (all[i].point == point && (point != kQxTraceHostReplyOut || all[i].value > 0)) return i;
            return to;
        };
        const size_t in = find(kQxTraceCallIn, from), out = find(kQxTraceBatchOut, in),
                     hostIn = find(kQxTraceHostIn, out), run = find(kQxTraceHostRun, hostIn),
                     reply = find(kQxTraceHostReplyOut, run), taken = find(kQxTraceReplyIn, reply),
                     back = find(kQxTraceCallOut, in);
        auto add = [&](const std::string& step, size_t a, size_t b) {
            if (a < to && b < to) steps[std::string(what) + step].push_back(double(all[b].ns - all[a].ns) / 1000.0);
        };
        steps[std::string(what) + " 0 whole"].push_back(double(all[to].ns - all[from].ns) / 1000.0);
        add(" 1 caller writes the batch", in, out);
        add(" 2 host reader takes it", out, hostIn);
        add(" 3 the request runs", hostIn, run);
        if (reply < to) {
            const std::string who = ThreadName(all[reply].tid, names);
            add(" 4 reply written by " + who.substr(0, who.find('/')), run, reply);
        }
        add(" 5 caller takes the reply", reply, taken);
        add(" 6 caller returns", taken, back);
    };
    size_t marks[3] = {0, 0, 0};
    int seen = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const QxTraceEvent& e = all[i];
        if (e.point == kQxTraceMark && e.value <= 2) {
            marks[e.value] = i;
            seen |= 1 << e.value;
            if (e.value == 0) {
                ++round;
                seen = 1;
            }
            if (e.value == 2 && seen == 7) {
                half("send", marks[0], marks[1]);
                half("recv", marks[1], marks[2]);
            }
        }
        if (round >= 0 && round < show) {
            if (e.point == kQxTraceMark && e.value == 0) fprintf(stderr, "-- round %d\n", round);
            fprintf(stderr, "  %8.1f  %-16s %-22s %u\n", double(e.ns - all[marks[0]].ns) / 1000.0,
                    e.point < kQxTracePoints ? kPointNames[e.point] : "?", ThreadName(e.tid, names).c_str(), e.value);
        }
    }
    fprintf(stderr, "%-44s %6s %9s %9s\n", "step", "count", "median us", "p90 us");
    for (auto& [step, us] : steps) {
        std::sort(us.begin(), us.end());
        fprintf(stderr, "%-44s %6zu %9.1f %9.1f\n", step.c_str(), us.size(), us[us.size() / 2], us[us.size() * 9 / 10]);
    }
}

// The two ways to talk to the peer.
struct Direct {
    int fd = -1;
    bool Open(uint16_t port, char mode) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && WriteAll(fd, &mode, 1);
    }
    bool Send(const char* p, size_t n) { return WriteAll(fd, p, n); }
    bool Recv(char* p, size_t n) { return ReadAll(fd, p, n); }
    ~Direct() {
        if (fd >= 0) close(fd);
    }
};

struct Proxied {
    QXSocket s = kQXInvalidSocket;
    bool Open(uint16_t port, char mode) {
        s = QXWS_socket(kQXAfInet, kQXSockStream, 0);
        int32 one = 1;
        QXWS_setsockopt(s, kQXIpProtoTcp, kQXTcpNoDelay, reinterpret_cast<const char*>(&one), 4);
        QXSockAddrIn a{};
        a.sin_family = int16(kQXAfInet);
        a.sin_port = QXWS_htons(port);
        a.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
        return QXWS_connect(s, reinterpret_cast<const QXSockAddr*>(&a), sizeof a) == 0 && Send(&mode, 1);
    }
    bool Send(const char* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            int32 w = QXWS_send(s, p + done, int32(std::min(n - done, kSendPiece)), 0);
            if (w <= 0) return false;
            done += size_t(w);
        }
        return true;
    }
    bool Recv(char* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            int32 r = QXWS_recv(s, p + got, int32(n - got), 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    ~Proxied() {
        if (s != kQXInvalidSocket) QXWS_closesocket(s);
    }
};

// The in-process host side and the engine's transport over one window.
class ProxyUp {
public:
    bool Start() {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        mHandler = std::make_shared<hostproxy::HostHandler>();
        opts.handler = mHandler;
        if (mServer.Start(mWin.Name(), opts) != kMgErrNone) return false;
        RTProxyConfig cfg;
        cfg.window = mWin.Base();
        cfg.connectTimeoutMs = 5000;
        if (!RTProxyStart(&cfg) || ProxyInit() != 1) return false;
        QXWSAData wsa;
        return QXWS_WSAStartup(kQXWinSockVersion, &wsa) == 0;
    }
    ~ProxyUp() {
        QXWS_WSACleanup();
        ProxyShutdown();
        mServer.Stop();
    }

    // Receives and sends the host's reader answered itself after parking them.
    uint64_t SpinAnswered() const { return mHandler ? mHandler->Sockets().SpinAnswered() : 0; }

private:
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    qxpeer::TestWindow mWin;
    hostproxy::Server mServer;
};

void Compare(benchmark::State& state, char mode) {
    Peer peer;
    ProxyUp proxy;
    if (!proxy.Start()) {
        state.SkipWithError("the proxy did not start");
        return;
    }
    Direct direct;
    Proxied proxied;
    if (!direct.Open(peer.Port(), mode) || !proxied.Open(peer.Port(), mode)) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    std::vector<char> out(mode == 'e' ? kSmall : kStream, 'q'), in(kSmall);
    size_t answer = mode == 'e' ? kSmall : 1;
    double ours = 0, base = 0;
    long switches = 0;
    const bool trace = mode == 'e' && getenv("QX_BENCH_TRACE") != nullptr;
    if (trace) QxTraceStart(1u << 20);
    // Each exchange is timed on its own; the two kinds take turns going
    // first, so that neither always runs while the other's threads are
    // still awake (a thread that spins briefly after its turn keeps a
    // processor from sleeping, and a loopback echo that finds its peer's
    // processor awake answers several times faster).
    std::vector<double> oursEach, baseEach;
    oursEach.reserve(size_t(state.max_iterations));
    baseEach.reserve(size_t(state.max_iterations));
    bool proxiedFirst = true;
    for (auto _ : state) {
        auto runDirect = [&] {
            const double t = qxbench::Seconds([&] {
                if (!direct.Send(out.data(), out.size()) || !direct.Recv(in.data(), answer))
                    state.SkipWithError("direct exchange failed");
            });
            base += t;
            baseEach.push_back(t);
        };
        if (!proxiedFirst) runDirect();
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const double t = qxbench::Seconds([&] {
            QxTrace(kQxTraceMark, 0);
            if (!proxied.Send(out.data(), out.size())) state.SkipWithError("proxied exchange failed");
            QxTrace(kQxTraceMark, 1);
            if (!proxied.Recv(in.data(), answer)) state.SkipWithError("proxied exchange failed");
            QxTrace(kQxTraceMark, 2);
        });
        getrusage(RUSAGE_SELF, &after);
        ours += t;
        oursEach.push_back(t);
        switches += after.ru_nvcsw - before.ru_nvcsw;
        if (proxiedFirst) runDirect();
        proxiedFirst = !proxiedFirst;
    }
    if (trace) {
        uint32_t n = 0;
        const QxTraceEvent* ev = QxTraceStop(&n);
        if (ev) PrintTrace(ev, n);
    }
    state.counters["proxied_us"] = benchmark::Counter(ours * 1e6 / double(state.iterations()));
    state.counters["direct_us"] = benchmark::Counter(base * 1e6 / double(state.iterations()));
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // The medians, beside the means (a few exchanges that wait for a
    // processor weigh on the means, not on these).
    auto median = [](std::vector<double>& v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double oursMedian = median(oursEach), baseMedian = median(baseEach);
    state.counters["proxied_p50_us"] = benchmark::Counter(oursMedian * 1e6);
    state.counters["direct_p50_us"] = benchmark::Counter(baseMedian * 1e6);
    state.counters["ratio_p50"] = qxbench::Ratio(oursMedian, baseMedian);
    // Threads of this process that gave up the processor to wait (every
    // thread hand-over costs about one): machine load does not change it.
    state.counters["proxied_waits"] = benchmark::Counter(double(switches) / double(state.iterations()));
    state.counters["power_held"] = qxbench::ProgramPowerState().Held() ? 1 : 0;
    // Receives and sends that had to wait and that the host's reader answered itself
    // (its spin after the batch), per exchange.
    state.counters["reader_answered"] = benchmark::Counter(double(proxy.SpinAnswered()) / double(state.iterations()));
}

void BM_TcpRoundTrip64(benchmark::State& state) {
    Compare(state, 'e');
}
void BM_TcpStream1MiB(benchmark::State& state) {
    Compare(state, 's');
}

// Eight streams at once, as the engine's connection layer sends a large
// reply to each of several clients: on each connection 1 MiB in 32 KiB
// pieces, each sent ahead (RTProxySendAhead, completed whole by the host
// side) with at most four of a connection on their way, then each peer's
// 1-byte acknowledgement. All eight share the one channel and the host's
// one reader. Baseline: one thread writing the same pieces to eight direct
// sockets in turn (as one event-driven server would), then reading the
// acknowledgements.
constexpr int kStreams = 8;
constexpr size_t kAheadPiece = 32 * 1024;
constexpr int kAheadWindow = 4;

// The answers of the pieces sent ahead (done runs on a proxy thread).
struct AheadAnswers {
    std::mutex lock;
    std::condition_variable changed;
    int onWay[kStreams] = {};
    std::atomic<bool> failed{false};

    static void Done(void* context, int32 result, int32) {
        auto* slot = static_cast<std::pair<AheadAnswers*, int>*>(context);
        AheadAnswers& a = *slot->first;
        std::lock_guard<std::mutex> hold(a.lock);
        --a.onWay[slot->second];
        if (result != int32(kAheadPiece)) a.failed = true;
        a.changed.notify_one();
    }
};

void BM_TcpStreams8x1MiB(benchmark::State& state) {
    Peer peer;
    ProxyUp proxy;
    if (!proxy.Start()) {
        state.SkipWithError("the proxy did not start");
        return;
    }
    std::vector<Direct> direct(kStreams);
    std::vector<Proxied> proxied(kStreams);
    for (int i = 0; i < kStreams; ++i)
        if (!direct[size_t(i)].Open(peer.Port(), 's') || !proxied[size_t(i)].Open(peer.Port(), 's')) {
            state.SkipWithError("no connection to the peer");
            return;
        }
    const std::vector<char> out(kStream, 'q');
    const size_t pieces = kStream / kAheadPiece;
    AheadAnswers answers;
    std::pair<AheadAnswers*, int> slots[kStreams];
    for (int i = 0; i < kStreams; ++i)
        slots[i] = {&answers, i};
    double ours = 0, base = 0;
    bool proxiedFirst = true;
    for (auto _ : state) {
        auto runDirect = [&] {
            base += qxbench::Seconds([&] {
                bool ok = true;
                for (size_t p = 0; p < pieces && ok; ++p)
                    for (int i = 0; i < kStreams && ok; ++i)
                        ok = direct[size_t(i)].Send(out.data() + p * kAheadPiece, kAheadPiece);
                char k = 0;
                for (int i = 0; i < kStreams && ok; ++i)
                    ok = direct[size_t(i)].Recv(&k, 1);
                if (!ok) state.SkipWithError("direct exchange failed");
            });
        };
        if (!proxiedFirst) runDirect();
        ours += qxbench::Seconds([&] {
            size_t next[kStreams] = {};
            size_t left = pieces * kStreams;
            bool ok = true;
            while (left > 0 && ok) {
                for (int i = 0; i < kStreams && ok; ++i) {
                    {
                        std::unique_lock<std::mutex> hold(answers.lock);
                        if (next[i] == pieces || answers.onWay[i] == kAheadWindow) continue;
                        ++answers.onWay[i];
                    }
                    const int32 rc = RTProxySendAhead(proxied[size_t(i)].s, out.data() + next[i] * kAheadPiece,
                                                      int32(kAheadPiece), &AheadAnswers::Done, &slots[i]);
                    ok = rc == kRTProxySendPending;
                    if (!ok) {
                        std::lock_guard<std::mutex> hold(answers.lock);
                        --answers.onWay[i]; // refused: its answer never comes
                    }
                    ++next[i];
                    --left;
                }
                // Every connection has its window on the way: wait for an
                // answer (bounded; a lost one ends the run as failed).
                std::unique_lock<std::mutex> hold(answers.lock);
                bool full = true;
                for (int i = 0; i < kStreams; ++i)
                    if (next[i] < pieces && answers.onWay[i] < kAheadWindow) full = false;
                if (full && ok && left > 0)
                    ok = answers.changed.wait_for(hold, std::chrono::seconds(10), [&] {
                        for (int i = 0; i < kStreams; ++i)
                            if (next[i] < pieces && answers.onWay[i] < kAheadWindow) return true;
                        return false;
                    });
            }
            char k = 0;
            for (int i = 0; i < kStreams && ok && !answers.failed; ++i)
                ok = proxied[size_t(i)].Recv(&k, 1);
            // Every answer is in before the answers' record goes (bounded,
            // also after a failure).
            std::unique_lock<std::mutex> hold(answers.lock);
            const bool drained = answers.changed.wait_for(hold, std::chrono::seconds(10), [&] {
                for (int i = 0; i < kStreams; ++i)
                    if (answers.onWay[i] != 0) return false;
                return true;
            });
            if (!ok || !drained || answers.failed) state.SkipWithError("proxied exchange failed");
        });
        if (proxiedFirst) runDirect();
        proxiedFirst = !proxiedFirst;
    }
    state.counters["proxied_us"] = benchmark::Counter(ours * 1e6 / double(state.iterations()));
    state.counters["direct_us"] = benchmark::Counter(base * 1e6 / double(state.iterations()));
    state.counters["proxied_MiBps"] = benchmark::Counter(double(kStreams) * double(state.iterations()) / ours);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["power_held"] = qxbench::ProgramPowerState().Held() ? 1 : 0;
}

} // namespace

BENCHMARK(BM_TcpRoundTrip64)->Iterations(200)->UseRealTime();
BENCHMARK(BM_TcpStream1MiB)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TcpStreams8x1MiB)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
