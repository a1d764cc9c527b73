// The real engine, measured from outside as a user meets it: the built
// qxengine program is started on a target root as `make run` leaves it (the
// fixture builder's qxapp.rsc, its own main loop and threads), its listeners
// on a loopback address of the run's own, and driven by plain TCP clients:
//
//   BM_EngineHostPing     a host-protocol ping and its acknowledgement
//   BM_EngineVIServerGet  a TCP VI Server property get (the code size of an
//                         open VI) and its reply
//
// The baseline is an echo server in a child process of this (32-bit)
// program, answering a message of the same size on loopback; each iteration
// times one echo round trip and one engine round trip, interleaved, so that
// both see the same load. The counters are the medians of each and their
// ratio (engine over echo), and the share of engine round trips over 1 ms.
//
// Bounded in time: every wait has a deadline; a fixed number of iterations.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/tsrawclient.h"

namespace {

namespace ts = qxtest::ts;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kHostPort = 3079;
constexpr uint16_t kVIServerPort = 3363;
constexpr int kStartMs = 60000;
constexpr int kReplyMs = 10000;
constexpr int kIterations = 2000;
constexpr int32_t kPropertyVI = 2, kOpenVI = 3, kPropertyVIReply = 12;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// ---- The echo server (a child process) and its client -------------------------------------

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= size_t(r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, int(left));
    }
    return true;
}

[[noreturn]] void EchoServe(int listener) {
    for (;;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            uint8_t buf[65536];
            for (;;) {
                const ssize_t r = recv(c, buf, sizeof buf, 0);
                if (r <= 0 || !WriteAll(c, buf, size_t(r))) break;
            }
            close(c);
        }).detach();
    }
}

class Echo {
public:
    // Forks the echo server on 127.0.0.1 (a port the system picks).
    bool Start() {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        mPort = ntohs(a.sin_port);
        mPid = fork();
        if (mPid == 0) EchoServe(l);
        close(l);
        return mPid > 0;
    }
    ~Echo() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // A client connection, or -1.
    int Connect() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(mPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
};

// One echo round trip of n bytes; its time, or a negative number on failure.
double EchoTrip(int fd, const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> back(msg.size());
    const auto t0 = Clock::now();
    if (!WriteAll(fd, msg.data(), msg.size()) || !ReadAll(fd, back.data(), back.size(), kReplyMs)) return -1;
    return Micros(Clock::now() - t0);
}

// ---- The engine -------------------------------------------------------------------------

class Engine {
public:
    bool Start() {
        const char* exe = QXENGINE_PATH;
        mAddr = qxtest::PickLoopbackAddress({kHostPort, kVIServerPort}, 108);
        if (mAddr == 0) return Fail("no free loopback address");
        char tmpl[] = "/tmp/qxengine_bench.XXXXXX";
        if (!mkdtemp(tmpl)) return Fail("no temporary folder");
        mRoot = tmpl;
        namespace fs = std::filesystem;
        fs::create_directories(mRoot + "/C/kq-rt/system");
        fs::create_directories(mRoot + "/C/vis");
        fs::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot + "/C/kq-rt/system/qxapp.rsc");
        fs::copy_file(std::string(VI_FIXTURE_DIR) + "/adder.vi", mRoot + "/C/vis/adder.vi");
        const std::string dotted = qxtest::DottedAddress(mAddr);
        std::ofstream(mRoot + "/C/kq-rt.ini", std::ios::binary)
            << "[qxrt]\r\nserver.tcp.enabled=True\r\nserver.tcp.ListenAddress=" << dotted
            << "\r\nserver.tcp.port=" << kVIServerPort << "\r\nRT_FPProtocol.BindAddress=" << dotted
            << "\r\nRT_FPProtocol.Port=" << kHostPort << "\r\n";
        if (!mProcess.Start(exe, mRoot, mRoot + "/engine-output.txt")) return Fail("cannot start qxengine");
        return true;
    }
    ~Engine() {
        if (mProcess.Pid() > 0) {
            kill(mProcess.Pid(), SIGTERM);
            if (mProcess.WaitExit(20000) == -1) mProcess.ForceStop();
        }
        if (!mRoot.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(mRoot, ec);
        }
    }
    bool Fail(const char* why) {
        mError = why;
        return false;
    }
    // Retries until a listener answers or the start bound passes.
    template <class F> bool Until(F&& connect) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        while (Clock::now() < deadline && mProcess.Running()) {
            if (connect()) return true;
            poll(nullptr, 0, 100);
        }
        return false;
    }
    uint32_t Addr() const { return mAddr; }
    const std::string& Error() const { return mError; }

private:
    qxtest::EngineProcess mProcess;
    std::string mRoot;
    std::string mError;
    uint32_t mAddr = 0;
};

struct World {
    Echo echo;
    Engine engine;
    bool ok = false;
    std::string error;
};

World& TheWorld() {
    static World* w = [] {
        auto* world = new World;
        if (!world->echo.Start())
            world->error = "cannot start the echo server";
        else if (!world->engine.Start())
            world->error = world->engine.Error();
        else
            world->ok = true;
        return world;
    }();
    return *w;
}

void Report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& base) {
    const double m = Median(ours), b = Median(base);
    state.counters["engine_us"] = m;
    state.counters["echo_us"] = b;
    state.counters["ratio"] = qxbench::Ratio(m, b);
    size_t slow = 0;
    for (double t : ours)
        slow += t > 1000 ? 1 : 0;
    state.counters["over_1ms"] = ours.empty() ? 0 : double(slow) / double(ours.size());
}

void BM_EngineHostPing(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError(w.error.c_str());
    qxtest::HostClient h;
    if (!w.engine.Until([&] { return h.Connect(w.engine.Addr(), kHostPort, 2000); }))
        return state.SkipWithError("the host listener does not answer");
    qxtest::TargetRecord rec;
    if (!h.Login("", &rec, kReplyMs) || rec.status != 0) return state.SkipWithError("login refused");
    const int echo = w.echo.Connect();
    if (echo < 0) return state.SkipWithError("echo connect");
    const std::vector<uint8_t> msg(qxtest::kHostHeaderSize, 0x5A);
    std::vector<double> ours, base;
    for (auto _ : state) {
        const double b = EchoTrip(echo, msg);
        const auto t0 = Clock::now();
        const bool ok = h.Ping(nullptr, kReplyMs);
        const double m = Micros(Clock::now() - t0);
        if (b < 0 || !ok) {
            close(echo);
            return state.SkipWithError("a round trip failed");
        }
        base.push_back(b);
        ours.push_back(m);
    }
    close(echo);
    Report(state, ours, base);
}
BENCHMARK(BM_EngineHostPing)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

void BM_EngineVIServerGet(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError(w.error.c_str());
    ts::RawClient c;
    if (!w.engine.Until([&] { return c.ConnectTo(w.engine.Addr(), kVIServerPort, 2000) && c.Greet(kReplyMs); }))
        return state.SkipWithError("the VI Server listener does not answer");
    ts::Reply r;
    if (!c.Send(
            ts::Message(0, kOpenVI, 1, ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", "adder.vi"}), "", {}))) ||
        !c.Read(&r, kReplyMs) || r.error != 0 || r.payload.size() < 8)
        return state.SkipWithError("cannot open adder.vi");
    const int32_t ref = ts::GetLong(r.payload.data());
    const ts::Bytes get = ts::Message(0, kPropertyVI, 2, ts::VIPropertyPayload(ref, {{true, 540, {}, {}}}));
    const int echo = w.echo.Connect();
    if (echo < 0) return state.SkipWithError("echo connect");
    std::vector<double> ours, base;
    for (auto _ : state) {
        const double b = EchoTrip(echo, get);
        const auto t0 = Clock::now();
        const bool ok = c.Send(get, kReplyMs) && c.Read(&r, kReplyMs) && r.code == kPropertyVIReply && r.error == 0;
        const double m = Micros(Clock::now() - t0);
        if (b < 0 || !ok) {
            close(echo);
            return state.SkipWithError("a round trip failed");
        }
        base.push_back(b);
        ours.push_back(m);
    }
    close(echo);
    Report(state, ours, base);
}
BENCHMARK(BM_EngineVIServerGet)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &TheWorld();
    return 0;
}
