// The real engine, measured from outside as a user meets it: the built
// qxengine program is started on a target root as `make run` leaves it (the
// fixture builder's qxapp.rsc, its own main loop and threads), its listeners
// on a loopback address of the run's own, and driven by plain TCP clients:
//
//   BM_EngineHostPing     a host-protocol ping and its acknowledgement
//   BM_EngineVIServerGet  a TCP VI Server property get (the code size of an
//                         open VI) and its reply
//   BM_EngineHttp/F/C     HTTP GETs of a file (1 KiB or 1 MiB) from the
//                         engine's HTTP server, "Connection: close", by C
//                         connections at once (1, 8, 100)
//
// The baseline is an echo server in a child process of this (32-bit)
// program, answering a message of the same size on loopback; each iteration
// times one echo round trip and one engine round trip, interleaved, so that
// both see the same load. The counters are the medians of each and their
// ratio (engine over echo), and the share of engine round trips over 1 ms.
//
// The HTTP baseline is nginx (one worker, access log off) serving the same
// files from the same folder, started on a free loopback port with a
// configuration of the run's own; the load comes from wrk when it is
// installed, else from the load generator below (one thread per connection,
// each a loop of connect, request, read to the end; QX_BENCH_HTTP_LOAD=own
// chooses it with wrk installed). The engine and nginx
// take turns, a short burst each, several rounds, so that both see the same
// machine load; the counters are the request rates (the median round of
// each) and "ratio", nginx's rate over the engine's. Without nginx the HTTP
// benchmarks are skipped with a message.
//
// QX_BENCH_QXENGINE=path runs another build of qxengine instead of this
// tree's (to compare two builds, run once with each, interleaved).
//
// QX_BENCH_ENGINE_TRIPS=n makes the ping and property-get rows n round trips
// each instead of 2,000: with the engine run under the instruction counter
// (a QX_BENCH_QXENGINE that starts it under scripts/insncount's plugin), the
// difference of two runs' totals over the difference of their trips is the
// engine's instructions a request, start-up and shutdown taken out.
//
// The whole program runs with every processor held out of its deep idle
// states when the machine allows it (power_hold.h): the engine, the echo
// server and nginx alike, so that no side's time depends on whether the
// processor it was woken on had gone to sleep.
//
// Bounded in time: every wait has a deadline; a fixed number of iterations,
// and each burst of requests a fixed duration.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "bench/support/power_hold.h"
#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/tsrawclient.h"

QX_HOLD_POWER_STATE()

namespace {

namespace ts = qxtest::ts;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kHostPort = 3079;
constexpr uint16_t kVIServerPort = 3363;
constexpr uint16_t kWebPort = 8080;
constexpr int kWebPerClient = 16;
constexpr int kStartMs = 60000;
constexpr int kReplyMs = 10000;
constexpr int kIterations = 2000;
constexpr int32_t kPropertyVI = 2, kOpenVI = 3, kPropertyVIReply = 12;

// Round trips of the ping and property-get rows.
int RequestIterations() {
    const char* n = getenv("QX_BENCH_ENGINE_TRIPS");
    const int v = n && *n ? std::atoi(n) : 0;
    return v > 0 ? v : kIterations;
}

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
        // QX_BENCH_QXENGINE names another build of the program (an older
        // one, to compare in the same run of the machine).
        const char* other = getenv("QX_BENCH_QXENGINE");
        const char* exe = other && *other ? other : QXENGINE_PATH;
        mAddr = qxtest::PickLoopbackAddress({kHostPort, kVIServerPort, kWebPort}, 108);
        if (mAddr == 0) return Fail("no free loopback address");
        char tmpl[] = "/tmp/qxengine_bench.XXXXXX";
        if (!mkdtemp(tmpl)) return Fail("no temporary folder");
        mRoot = tmpl;
        namespace fs = std::filesystem;
        fs::create_directories(mRoot + "/C/kq-rt/system");
        fs::create_directories(mRoot + "/C/vis");
        fs::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot + "/C/kq-rt/system/qxapp.rsc");
        fs::copy_file(std::string(VI_FIXTURE_DIR) + "/adder.vi", mRoot + "/C/vis/adder.vi");
        // The HTTP server's documents (nginx serves the same folder).
        fs::create_directories(mRoot + "/C/www");
        std::ofstream(mRoot + "/C/www/f1k.html", std::ios::binary) << std::string(1024, 'o');
        std::ofstream(mRoot + "/C/www/f1m.bin", std::ios::binary) << std::string(1024 * 1024, 'm');
        chmod(mRoot.c_str(), 0755);
        const std::string dotted = qxtest::DottedAddress(mAddr);
        std::ofstream(mRoot + "/C/kq-rt.ini", std::ios::binary)
            << "[qxrt]\r\nserver.tcp.enabled=True\r\nserver.tcp.ListenAddress=" << dotted
            << "\r\nserver.tcp.port=" << kVIServerPort << "\r\nRT_FPProtocol.BindAddress=" << dotted
            << "\r\nRT_FPProtocol.Port=" << kHostPort << "\r\nWebServer.Enabled=True\r\nWebServer.Port=" << kWebPort
            << "\r\nWebServer.ListenAddress=" << dotted
            << "\r\nWebServer.RootPath=C:\\www\r\n"
            // Every client of the load comes from one address: the bound for
            // one client (6 by default) would turn most of 8 away. The bound
            // for all stays as it is: the sockets beyond it are the other
            // listeners' and connections'.
            << "WebServer.MaxConnectionsPerClient=" << kWebPerClient << "\r\n";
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
    const std::string& Root() const { return mRoot; }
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

// Each iteration: the echo's round trip of the same bytes, then ours; the
// echo connection is closed at the end, and the medians reported.
//
// QX_BENCH_TRIPS=file appends each engine round trip's start and end
// (steady clock, nanoseconds) to the file, a line
// each: with the engine's own trace (QX_ENGINE_TRACE, same clock) they place
// every step of a request between the client's send and its reply.
template <class Trip>
void AgainstEcho(benchmark::State& state, int echo, const std::vector<uint8_t>& bytes, Trip&& trip) {
    std::vector<double> ours, base;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> trips;
    const char* tripsFile = getenv("QX_BENCH_TRIPS");
    for (auto _ : state) {
        const double b = EchoTrip(echo, bytes);
        const auto t0 = Clock::now();
        const bool ok = trip();
        const auto t1 = Clock::now();
        const double m = Micros(t1 - t0);
        if (b < 0 || !ok) {
            close(echo);
            return state.SkipWithError("a round trip failed");
        }
        base.push_back(b);
        ours.push_back(m);
        if (tripsFile) trips.emplace_back(t0, t1);
    }
    close(echo);
    if (tripsFile)
        if (FILE* f = fopen(tripsFile, "a")) {
            for (const auto& t : trips)
                fprintf(f, "%lld %lld\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(t.first.time_since_epoch()).count()),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(t.second.time_since_epoch()).count()));
            fclose(f);
        }
    Report(state, ours, base);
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
    AgainstEcho(state, echo, msg, [&] { return h.Ping(nullptr, kReplyMs); });
}
BENCHMARK(BM_EngineHostPing)->Iterations(RequestIterations())->Unit(benchmark::kMicrosecond);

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
    AgainstEcho(state, echo, get, [&] {
        return c.Send(get, kReplyMs) && c.Read(&r, kReplyMs) && r.code == kPropertyVIReply && r.error == 0;
    });
}
BENCHMARK(BM_EngineVIServerGet)->Iterations(RequestIterations())->Unit(benchmark::kMicrosecond);

// ---- HTTP: nginx, the load and the benchmark ----------------------------------------------

// A client connection to address:port (host order), or -1.
int ConnectTo(uint32_t addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// nginx with one worker and no access log, serving folder on 127.0.0.1 at a
// port that was free when it started.
class Nginx {
public:
    bool Start(const std::string& folder, const std::string& dir) {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (l >= 0) close(l);
            return false;
        }
        mPort = ntohs(a.sin_port);
        close(l);
        std::filesystem::create_directories(dir);
        const std::string conf = dir + "/nginx.conf";
        std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << dir
                            << "/pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
                            << "http {\n access_log off;\n keepalive_timeout 0;\n client_body_temp_path " << dir
                            << ";\n proxy_temp_path " << dir << ";\n fastcgi_temp_path " << dir
                            << ";\n uwsgi_temp_path " << dir << ";\n scgi_temp_path " << dir
                            << ";\n server {\n  listen 127.0.0.1:" << mPort << ";\n  root " << folder << ";\n }\n}\n";
        mPid = fork();
        if (mPid == 0) {
            execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (mPid < 0) return false;
        // Ready when it accepts.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;
                return false;
            }
            const int fd = ConnectTo(INADDR_LOOPBACK, mPort);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            poll(nullptr, 0, 20);
        }
        return false;
    }
    ~Nginx() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        for (int i = 0; i < 200 && waitpid(mPid, nullptr, WNOHANG) == 0; ++i)
            poll(nullptr, 0, 10);
        if (waitpid(mPid, nullptr, WNOHANG) == 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    uint16_t Port() const { return mPort; }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
};

// One GET with "Connection: close", read to the end of the stream: whether
// a 200 reply with at least body bytes came.
bool GetOnce(uint32_t addr, uint16_t port, const std::string& request, size_t body, int ms) {
    const int fd = ConnectTo(addr, port);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size());
    size_t got = 0;
    char head[16] = {};
    std::vector<char> buf(65536);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (ok) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, int(left)) <= 0) {
            ok = false;
            break;
        }
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r == 0) break;
        if (r < 0) {
            ok = errno == EINTR;
            continue;
        }
        if (got < sizeof head - 1) std::memcpy(head + got, buf.data(), std::min(size_t(r), sizeof head - 1 - got));
        got += size_t(r);
    }
    close(fd);
    return ok && std::strncmp(head, "HTTP/1.", 7) == 0 && std::strncmp(head + 8, " 200", 4) == 0 && got > body;
}

// Requests per second that `connections` clients, each a loop of GetOnce,
// complete in `seconds`; failed requests are counted in *failed.
double OwnLoad(uint32_t addr, uint16_t port, const std::string& path, size_t body, int connections, int seconds,
               long* failed) {
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: " + qxtest::DottedAddress(addr) + "\r\nConnection: close\r\n\r\n";
    std::atomic<long> done{0}, bad{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&] {
            while (Clock::now() < end) {
                if (GetOnce(addr, port, request, body, 10000))
                    ++done;
                else
                    ++bad;
            }
        });
    for (auto& t : clients)
        t.join();
    *failed = bad.load();
    return double(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// wrk's requests per second (non-2xx replies and socket errors are
// subtracted); negative when wrk did not run. *readErrors: wrk's read errors
// (a connection closed or reset before its reply was complete).
double WrkLoad(uint32_t addr, uint16_t port, const std::string& path, int connections, int seconds, long* failed,
               long* readErrors) {
    const int threads = std::min(connections, 4);
    const std::string out =
        qxbench::RunCommand("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                            std::to_string(seconds) + "s --timeout 10s -H 'Connection: close' http://" +
                            qxtest::DottedAddress(addr) + ":" + std::to_string(port) + path + " 2>/dev/null");
    const size_t total = out.find(" requests in ");
    const size_t in = out.find(" in ", total == std::string::npos ? 0 : total + 1);
    if (total == std::string::npos || in == std::string::npos) return -1;
    size_t lineStart = out.rfind('\n', total);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    const double requests = std::atof(out.c_str() + lineStart);
    const double secs = std::atof(out.c_str() + in + 4);
    long errors = 0;
    if (size_t at = out.find("Non-2xx or 3xx responses:"); at != std::string::npos)
        errors += std::atol(out.c_str() + at + 26);
    if (size_t at = out.find("Socket errors:"); at != std::string::npos) {
        // "connect A, read B, write C, timeout D": reads count closes by the
        // server after a full reply too, so only connects and timeouts count.
        long c = 0, r = 0, w = 0, t = 0;
        std::sscanf(out.c_str() + at, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &c, &r, &w, &t);
        errors += c + t;
        *readErrors += r;
    }
    *failed = errors;
    return secs > 0 ? (requests - double(errors)) / secs : -1;
}

struct HttpWorld {
    Nginx nginx;
    bool ok = false;
    std::string error;
};

HttpWorld* gHttpWorld = nullptr; // made by the first HTTP benchmark

HttpWorld& TheHttpWorld() {
    static HttpWorld* w = gHttpWorld = [] {
        auto* h = new HttpWorld;
        World& world = TheWorld();
        if (!world.ok)
            h->error = world.error;
        else if (!qxbench::HaveTool("nginx"))
            h->error = "nginx is not installed: HTTP benchmarks skipped (scripts/setup-deps installs it)";
        else if (!h->nginx.Start(world.engine.Root() + "/C/www", world.engine.Root() + "/nginx"))
            h->error = "nginx did not start";
        else
            h->ok = true;
        return h;
    }();
    return *w;
}

constexpr int kHttpRounds = 3;
constexpr int kHttpBurstSeconds = 1;

void BM_EngineHttp(benchmark::State& state, const char* path, size_t body) {
    const int connections = int(state.range(0));
    HttpWorld& h = TheHttpWorld();
    if (!h.ok) return state.SkipWithError(h.error.c_str());
    World& w = TheWorld();
    // QX_BENCH_HTTP_LOAD=own uses the load generator here even with wrk.
    const char* choice = getenv("QX_BENCH_HTTP_LOAD");
    const bool wrk = !(choice && std::strcmp(choice, "own") == 0) && qxbench::HaveTool("wrk");
    // The engine answers before the bursts start.
    const std::string probe = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    if (!w.engine.Until([&] { return GetOnce(w.engine.Addr(), kWebPort, probe, body, 5000); }))
        return state.SkipWithError("the engine's HTTP server does not answer");
    auto load = [&](uint32_t addr, uint16_t port, long* failed, long* readErrors) {
        if (wrk) {
            const double r = WrkLoad(addr, port, path, connections, kHttpBurstSeconds, failed, readErrors);
            if (r >= 0) return r;
        }
        return OwnLoad(addr, port, path, body, connections, kHttpBurstSeconds, failed);
    };
    std::vector<double> ours, base;
    long oursFailed = 0, baseFailed = 0, oursReadErrors = 0, baseReadErrors = 0;
    for (auto _ : state) {
        for (int round = 0; round < kHttpRounds; ++round) {
            long f = 0;
            ours.push_back(load(w.engine.Addr(), kWebPort, &f, &oursReadErrors));
            oursFailed += f;
            base.push_back(load(INADDR_LOOPBACK, h.nginx.Port(), &f, &baseReadErrors));
            baseFailed += f;
        }
    }
    const double m = Median(ours), b = Median(base);
    if (m <= 0) return state.SkipWithError("the engine completed no request");
    state.counters["engine_rps"] = m;
    state.counters["nginx_rps"] = b;
    state.counters["engine_failed"] = double(oursFailed);
    state.counters["nginx_failed"] = double(baseFailed);
    // Connections closed before their reply was complete (wrk's read errors).
    state.counters["engine_read_err"] = double(oursReadErrors);
    state.counters["nginx_read_err"] = double(baseReadErrors);
    // Time per request, the engine's over nginx's.
    state.counters["ratio"] = b / m;
    state.SetLabel(std::string(wrk ? "wrk" : "own load") + ", Connection: close");
}
BENCHMARK_CAPTURE(BM_EngineHttp, 1KiB, "/f1k.html", 1024)
    ->Arg(1)
    ->Arg(8)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineHttp, 1MiB, "/f1m.bin", 1024 * 1024)
    ->Arg(1)
    ->Arg(8)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gHttpWorld;
    delete &TheWorld();
    return 0;
}
