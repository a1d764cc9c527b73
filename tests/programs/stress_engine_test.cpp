// The real qxengine's network servers under a crowd, as a loaded machine
// meets them from outside: the program started as the other end-to-end
// tests start it (a temporary target root with the fixture "qxapp.rsc" and
// default settings, its listeners on a loopback address of the case's own),
// then, at the same time and with spare threads burning every processor:
//
//   - churners: clients that connect and close at once, reset the
//     connection, send a part of a header or of a payload, send malformed
//     or mutated requests, or send a well-formed request and vanish before
//     its answer, each closing as others connect;
//   - workers: clients that do real work beside them and check every
//     answer (the TCP VI Server: VIs opened and called; the host protocol:
//     VIs downloaded and run, the host coming and going).
//
// Afterwards the engine must still be there, have written no sanitizer
// report, answer a well-formed request, and quit cleanly on SIGTERM.
//
// The load is bounded in count and in time. QX_STRESS_SCALE (a factor,
// default 1) scales the counts; under emulation (QX_EMULATE=1, or qemu-i386
// taking 32-bit programs through binfmt_misc) the default is 0.2.
// QX_STRESS_SEED replays a run's choices (each run prints its seed).
// QX_STRESS_LAUNCHER names a program that starts the engine (qemu-i386 for
// an emulated engine beside a native test).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_target.h"
#include "tests/support/hostclient.h"
#include "tests/support/target_root.h"
#include "tests/support/tcpstream.h"
#include "tests/support/tsrawclient.h"
#include "tools/vifixture/td.h"

namespace {

namespace ts = qxtest::ts;
namespace vf = vifixture;
using Clock = std::chrono::steady_clock;
using namespace ts::codes;
using Bytes = std::vector<uint8_t>;

constexpr int kStartMs = 120000; // an emulated engine starts slowly on a loaded machine
constexpr int kExitMs = 60000;
constexpr int kReplyMs = 120000; // a bound, reached only when the engine fails to answer

using qxtest::kHostPort;

// adder.vi under names of its own: one per caller, and two the churners
// share (a VI that is not reentrant is reserved for calls by one reference
// at a time).
constexpr int kAdders = 4, kChurnAdders = 2;

std::string AdderName(int i) {
    return i < kAdders ? "adder" + std::to_string(i) + ".vi" : "churn" + std::to_string(i - kAdders) + ".vi";
}

std::string AdderFile(int i) {
    return "C/vis/" + AdderName(i);
}

// ---- How much load, and for how long --------------------------------------------------------------

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// True when 32-bit programs run under qemu-i386 here: forced, or handed to
// it by the kernel.
bool Emulated() {
    if (Env("QX_EMULATE") == "1" || !Env("QX_STRESS_LAUNCHER").empty()) return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
        const std::string name = entry.path().filename();
        if (name == "register" || name == "status") continue;
        const std::string text = qxtest::ReadFile(entry.path());
        if (text.find("enabled\n") == 0 && text.find("interpreter ") != std::string::npos &&
            text.find("qemu") != std::string::npos && text.find("magic 7f454c46010101") != std::string::npos)
            return true;
    }
    return false;
}

double Scale() {
    static const double scale = [] {
        const double s = std::atof(Env("QX_STRESS_SCALE").c_str());
        if (s > 0 && s <= 100) return s;
        return Emulated() ? 0.2 : 1.0;
    }();
    return scale;
}

int Scaled(int n) {
    return std::max(1, int(n * Scale()));
}

// The load phase ends when its counts are done or this much time has gone.
int LoadBudgetMs() {
    return Emulated() ? 90000 : 25000;
}

uint32_t Seed() {
    static const uint32_t seed = [] {
        const std::string s = Env("QX_STRESS_SEED");
        return s.empty() ? std::random_device{}() : uint32_t(std::strtoul(s.c_str(), nullptr, 0));
    }();
    return seed;
}

// Threads that keep every processor busy until stopped.
class Burners {
public:
    Burners() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            mThreads.emplace_back([this, i] {
                volatile uint32_t x = i;
                while (!mStop.load(std::memory_order_relaxed))
                    for (int k = 0; k < 100000; ++k)
                        x = x * 1664525u + 1013904223u;
            });
    }
    ~Burners() { Stop(); }
    void Stop() {
        mStop = true;
        for (std::thread& t : mThreads)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

// What the threads of a run found wrong: the first few texts and a count.
class Faults {
public:
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mLock);
        if (++mCount <= 8) mTexts += text + "\n";
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCount;
    }
    std::string Texts() {
        std::lock_guard<std::mutex> lock(mLock);
        return mTexts;
    }

private:
    std::mutex mLock;
    int mCount = 0;
    std::string mTexts;
};

// Runs n threads of body(index) while the burners load the machine.
void RunLoaded(int n, const std::function<void(int)>& body) {
    Burners burners;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back(body, i);
    for (std::thread& t : threads)
        t.join();
}

// Closes a socket with a reset instead of the orderly close.
void Reset(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(rng());
    return b;
}

// A copy of b with a few bytes changed, cut short or lengthened.
Bytes Mutate(std::mt19937& rng, Bytes b) {
    switch (rng() % 4) {
    case 0:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
    case 1: {
        const Bytes more = RandomBytes(rng, 1 + rng() % 64);
        b.insert(b.end(), more.begin(), more.end());
        break;
    }
    default:
        for (int i = 0, n = 1 + int(rng() % 4); i < n && !b.empty(); ++i)
            b[rng() % b.size()] = uint8_t(rng());
        break;
    }
    return b;
}

Bytes Fixture(const std::string& name) {
    std::ifstream in(std::string(VI_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The engine -------------------------------------------------------------------------------------

class StressEngine : public ::testing::Test {
protected:
    void SetUp() override {
        std::cout << "stress seed " << Seed() << " (QX_STRESS_SEED), scale " << Scale() << " (QX_STRESS_SCALE)"
                  << std::endl;
        RecordProperty("seed", std::to_string(Seed()));
    }

    void TearDown() override {
        if (mEngine.Pid() > 0) {
            // A case that stopped early: the engine still quits.
            kill(mEngine.Pid(), SIGTERM);
            if (mEngine.WaitExit(kExitMs) == -1) mEngine.ForceStop();
        }
    }

    // The root as `make run` leaves it (the fixture application in
    // C:\kq-rt\system, the VIs in C:\vis), the listeners on a free loopback
    // address (its host-protocol port free) with the settings listen gives
    // for it, then the engine started.
    void StartEngine(const std::function<std::string(const std::string&)>& listen) {
        ASSERT_TRUE(mTarget.PickAddress({qxtest::kHostPort})) << "no free loopback address";
        mAddr = mTarget.address;
        mTarget.Prepare(VI_FIXTURE_DIR, {}, listen(qxtest::DottedAddress(mAddr)) + "DPrintfLogging=True\r\n");
        for (int i = 0; i < kAdders + kChurnAdders; ++i)
            mTarget.Copy(std::string(VI_FIXTURE_DIR) + "/adder.vi", AdderFile(i));
        std::string program = QXENGINE_PATH;
        const std::string launcher = Env("QX_STRESS_LAUNCHER");
        if (!launcher.empty()) {
            // A script that runs the engine through the launcher; exec keeps
            // the process the signals go to.
            program = mTarget.root.Host("launch.sh");
            qxtest::WriteFile(program, "#!/bin/sh\nexec " + launcher + " " + QXENGINE_PATH + " \"$@\"\n");
            chmod(program.c_str(), 0700);
        }
        ASSERT_TRUE(mEngine.Start(program, mTarget.root.Dir(), mTarget.OutputFile()));
    }

    std::string EngineOutput() { return qxtest::ReadFile(mTarget.OutputFile()); }

    // The program's output and the end of its debug log.
    std::string Output() const { return mTarget.Output(20000); }

    // A sanitizer's report in the program's output, or "".
    std::string SanitizerReport() {
        const std::string out = EngineOutput();
        for (const char* mark : {"ERROR: AddressSanitizer", "AddressSanitizer:DEADLYSIGNAL",
                                 "runtime error:", "ERROR: LeakSanitizer", "CHECK failed"}) {
            const size_t at = out.find(mark);
            if (at != std::string::npos) return out.substr(at > 2000 ? at - 2000 : 0, 12000);
        }
        return {};
    }

    // The engine after the load: running, no report; then SIGTERM ends it
    // with status 0 and still no report.
    void ExpectSurvivedAndQuits() {
        EXPECT_TRUE(mEngine.Running()) << Output();
        EXPECT_EQ(SanitizerReport(), "");
        ASSERT_EQ(kill(mEngine.Pid(), SIGTERM), 0);
        const int status = mEngine.WaitExit(kExitMs);
        if (status == -1) {
            mEngine.ForceStop();
            FAIL() << "the engine did not quit on SIGTERM\n" << Output();
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Output();
        EXPECT_EQ(SanitizerReport(), "");
    }

    qxtest::EngineTarget mTarget;
    qxtest::EngineProcess& mEngine = mTarget.engine;
    uint32_t mAddr = 0;
};

// ---- The TCP VI Server -------------------------------------------------------------------------------

constexpr int32_t kErrReservedElsewhere = 1030;
constexpr char kAdderPane[] = "Func(0; 0 I32 'x', 0 I32 'y', 0x100 I32 'sum')";

ts::Bytes Td(const std::string& text) {
    return vf::EncodeTd(vf::ParseTd(text));
}

ts::Bytes I32Value(int32_t v) {
    ts::Bytes b;
    ts::PutLong(&b, v);
    return b;
}

ts::Bytes AdderOpen(int i) {
    return ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", AdderName(i)}), "", Td(kAdderPane));
}

ts::Bytes AdderCall(int32_t ref, int32_t x, int32_t y) {
    std::vector<ts::CallTerminal> terms(3);
    terms[0] = {ts::CallTerminal::kInput, Td("I32"), I32Value(x)};
    terms[1] = {ts::CallTerminal::kInput, Td("I32"), I32Value(y)};
    terms[2].kind = ts::CallTerminal::kWantedOutput;
    return ts::CallPayload(ref, terms);
}

// One of the churners' adders.
int ChurnAdder(std::mt19937& rng) {
    return kAdders + int(rng() % kChurnAdders);
}

// The sum in a call reply of adder.vi: the last terminal's value.
bool SumOf(const ts::Reply& r, int32_t* sum) {
    if (r.payload.size() < 12 + 4) return false;
    *sum = ts::GetLong(r.payload.data() + r.payload.size() - 4);
    return true;
}

class TcpVIServerStress : public StressEngine {
protected:
    void SetUp() override {
        StressEngine::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartEngine([](const std::string& dotted) {
            // The churners all come from 127.0.0.1 and meet its bound of
            // connections per client; each caller is a client of its own.
            return "server.tcp.ListenAddress=" + dotted +
                   "\r\nserver.tcp.port=0\r\nRT_FPProtocol.BindAddress=" + dotted +
                   "\r\nserver.tcp.access=\"+127.0.0.1;+127.0.0.2;+127.0.0.3;+127.0.0.4;+127.0.0.5\"\r\n";
        }));
        ASSERT_TRUE(WaitListening()) << Output();
    }

    // The listener is up once its port is logged and a client connects and
    // is greeted (bounded retries).
    bool WaitListening() {
        mTarget.tsPort = 0;
        if (!mTarget.WaitListening(kStartMs)) return false;
        mPort = mTarget.tsPort;
        return true;
    }

    // A greeted client; a few tries while the engine is busy.
    // Connects from the client address from (127.0.0.1 unless given) and
    // greets.
    bool Greeted(ts::RawClient* c, uint32_t from = 0x7F000001) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyMs);
        for (int i = 0; i < 20 && Clock::now() < deadline; ++i) {
            if (c->ConnectTo(mAddr, mPort, 10000, from) && c->Greet(kReplyMs)) return true;
            c->Close();
            poll(nullptr, 0, 50);
        }
        return false;
    }

    // Sends a request and reads the reply to it (pings' replies between are skipped).
    static bool Ask(ts::RawClient& c, int32_t code, int32_t uid, const ts::Bytes& payload, ts::Reply* r) {
        if (!c.Send(ts::Message(0, code, uid, payload), kReplyMs)) return false;
        for (int i = 0; i < 16; ++i) {
            if (!c.Read(r, kReplyMs)) return false;
            if (r->uniqueID == uid) return true;
        }
        return false;
    }

    // Opens an adder for calls (*uid: the last unique id used). A
    // reference of a connection that has closed holds the call reservation
    // until the engine has seen the close: a few tries meanwhile.
    static bool OpenForCalls(ts::RawClient& c, int adder, int32_t* uid, ts::Reply* open) {
        const auto by = Clock::now() + std::chrono::milliseconds(kReplyMs);
        for (int k = 0; k < 100000; ++k) {
            if (!Ask(c, kOpenVI, ++*uid, AdderOpen(adder), open)) return false;
            if (open->error != kErrReservedElsewhere || Clock::now() >= by) return true;
            poll(nullptr, 0, 2);
        }
        return true;
    }

    // A caller: opens adder.vi, calls it and checks each sum; now and then
    // leaves (released or not, closed or reset) and comes back.
    void Caller(int index, int calls, Clock::time_point end) {
        std::mt19937 rng(Seed() * 31 + uint32_t(index));
        ts::RawClient c;
        int32_t ref = 0;
        int32_t uid = 1;
        for (int i = 0; i < calls && Clock::now() < end; ++i) {
            if (!ref) {
                if (!Greeted(&c, 0x7F000002u + uint32_t(index))) {
                    mFaults.Add("caller " + std::to_string(index) + ": not greeted");
                    return;
                }
                ts::Reply open;
                OpenForCalls(c, index, &uid, &open);
                if (open.code != kOpenVIReply || open.error != 0 || open.payload.size() != 8) {
                    mFaults.Add("caller " + std::to_string(index) + ": open answered " + std::to_string(open.code) +
                                "/" + std::to_string(open.error));
                    return;
                }
                ref = ts::GetLong(open.payload.data());
            }
            const int32_t x = int32_t(rng() % 100000), y = int32_t(rng() % 100000) - 50000;
            ts::Reply r;
            int32_t sum = 0;
            const auto asked = Clock::now();
            if (!Ask(c, kCall, ++uid, AdderCall(ref, x, y), &r) || r.code != kCallReply || r.error != 0 ||
                !SumOf(r, &sum) || sum != x + y) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
                mFaults.Add("caller " + std::to_string(index) + ": call " + std::to_string(i) + " answered " +
                            std::to_string(r.code) + "/" + std::to_string(r.error) + " sum " + std::to_string(sum) +
                            " for " + std::to_string(x + y) + " after " + std::to_string(ms) + " ms");
                return;
            }
            mCalls.fetch_add(1);
            if (rng() % 12 == 0) {
                switch (rng() % 3) {
                case 0:
                    c.Send(ts::Message(0, kReleaseRef, ref, {}));
                    c.Send(ts::Message(0, kClientBye, 0, {}));
                    break;
                case 1:
                    Reset(c.fd());
                    break;
                default:
                    break;
                }
                c.Close();
                ref = 0;
            }
        }
    }

    // A churner: one short visit of a kind chosen at random, then gone.
    void Churn(std::mt19937& rng) {
        ts::RawClient c;
        if (!c.ConnectTo(mAddr, mPort, 10000)) {
            mRefused.fetch_add(1);
            return;
        }
        const int fd = c.fd();
        auto greet = [&] { return c.Send(ts::Message(0, 0, 6, {})); };
        auto greeted = [&] {
            ts::Reply r;
            return greet() && c.Read(&r, kReplyMs) && r.code == 10;
        };
        const uint32_t kind = rng() % 12;
        switch (kind) {
        case 0: // gone at once
            break;
        case 1: // reset at once
            Reset(fd);
            break;
        case 2: { // part of a header
            const ts::Bytes h = ts::Message(0, 0, 6, {});
            c.Send(ts::Bytes(h.begin(), h.begin() + std::ptrdiff_t(1 + rng() % (h.size() - 1))));
            break;
        }
        case 3: { // greeted, then part of a request's header or payload
            greet();
            const ts::Bytes m = ts::Message(0, kCall, 9, AdderCall(int32_t(rng()), 1, 2));
            c.Send(ts::Bytes(m.begin(), m.begin() + std::ptrdiff_t(1 + rng() % (m.size() - 1))));
            break;
        }
        case 4: { // a malformed header: no greeting, a length out of range, a reply's code
            const int32_t codes[] = {kCall, 40, 1000, -1, kCallReply, 17};
            const int32_t lengths[] = {-1, 0x7FFFFFFF, 70 << 20, 0, 4, 600};
            if (rng() % 2) greet();
            ts::Bytes m = ts::Header(0, codes[rng() % 6], int32_t(rng()), lengths[rng() % 6]);
            const ts::Bytes tail = RandomBytes(rng, rng() % 700);
            m.insert(m.end(), tail.begin(), tail.end());
            c.Send(m);
            if (rng() % 2) c.WaitClosed(200);
            break;
        }
        case 5: { // a well-formed open and call, gone before the answers
            if (!greeted()) break;
            ts::Reply open;
            if (!Ask(c, kOpenVI, 3, AdderOpen(ChurnAdder(rng)), &open) || open.payload.size() != 8) break;
            const int32_t ref = ts::GetLong(open.payload.data());
            for (int i = 0, n = 1 + int(rng() % 3); i < n; ++i)
                c.Send(ts::Message(0, kCall, 4 + i, AdderCall(ref, i, i)));
            if (rng() % 2) Reset(fd);
            break;
        }
        case 6: { // an open gone before its answer
            if (!greeted()) break;
            c.Send(ts::Message(0, kOpenVI, 3, AdderOpen(ChurnAdder(rng))));
            if (rng() % 2) Reset(fd);
            break;
        }
        case 7:
        case 8: { // mutated requests, then a ping to see them handled
            if (!greeted()) break;
            for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) {
                const bool open = rng() % 2;
                const ts::Bytes p =
                    Mutate(rng, open ? AdderOpen(ChurnAdder(rng)) : AdderCall(int32_t(rng() % 64), 5, 6));
                c.Send(ts::Message(0, open ? kOpenVI : kCall, 100 + i, p));
            }
            c.Send(ts::Message(0, kPing, 77, {}));
            ts::Reply r;
            for (int i = 0; i < 8 && c.Read(&r, kReplyMs) && r.code != kPingReply; ++i) {
            }
            if (rng() % 2) Reset(fd);
            break;
        }
        case 9: { // random payloads for requests of other kinds
            if (!greeted()) break;
            const int32_t codes[] = {kPropertyApp, kPropertyVI, kAppMethod, kVIMethod, kObjRef, kObjProperty, 26};
            for (int i = 0, n = 1 + int(rng() % 3); i < n; ++i) {
                // A set of no known member: the chance of a real one is nil.
                ts::Bytes p = RandomBytes(rng, rng() % 200);
                c.Send(ts::Message(0, codes[rng() % 7], 200 + i, p));
            }
            if (rng() % 2) c.WaitClosed(100);
            break;
        }
        case 10: // random bytes
            c.Send(RandomBytes(rng, 1 + rng() % 4096));
            if (rng() % 2) Reset(fd);
            break;
        default: { // an orderly visit: ping, bye
            if (!greeted()) break;
            ts::Reply r;
            Ask(c, kPing, 5, {}, &r);
            c.Send(ts::Message(0, kClientBye, 0, {}));
            c.WaitClosed(rng() % 2 ? 0 : 1000);
            break;
        }
        }
        mChurns.fetch_add(1);
    }

    uint16_t mPort = 0;
    Faults mFaults;
    std::atomic<int> mCalls{0}, mChurns{0}, mRefused{0};
};

// Callers open and call adder.vi and check each sum while churners come and
// go around them; the engine serves on, writes no report, answers a new
// caller and quits cleanly.
TEST_F(TcpVIServerStress, CallersAreServedWhileClientsComeAndGoAroundThem) {
    constexpr int kCallers = 4, kChurners = 12;
    const int calls = Scaled(300), visits = Scaled(150);
    const auto end = Clock::now() + std::chrono::milliseconds(LoadBudgetMs());
    RunLoaded(kCallers + kChurners, [&](int i) {
        if (i < kCallers) return Caller(i, calls, end);
        std::mt19937 rng(Seed() * 17 + uint32_t(i));
        for (int k = 0; k < visits && Clock::now() < end && mEngine.Running(); ++k)
            Churn(rng);
    });
    std::cout << mCalls << " calls, " << mChurns << " visits, " << mRefused << " connections refused" << std::endl;
    EXPECT_EQ(mFaults.Count(), 0) << mFaults.Texts() << Output();
    ASSERT_TRUE(mEngine.Running()) << Output();
    EXPECT_GT(mCalls.load(), 0);

    // A new caller is served.
    ts::RawClient c;
    ASSERT_TRUE(Greeted(&c)) << Output();
    ts::Reply open, call;
    int32_t uid = 0;
    ASSERT_TRUE(OpenForCalls(c, 0, &uid, &open)) << Output();
    ASSERT_EQ(open.error, 0);
    ASSERT_EQ(open.payload.size(), 8u);
    ASSERT_TRUE(Ask(c, kCall, ++uid, AdderCall(ts::GetLong(open.payload.data()), 40, 2), &call)) << Output();
    int32_t sum = 0;
    EXPECT_EQ(call.error, 0);
    EXPECT_TRUE(SumOf(call, &sum));
    EXPECT_EQ(sum, 42);
    c.Close();
    ExpectSurvivedAndQuits();
}

// ---- The host protocol -----------------------------------------------------------------------------

enum : int32_t {
    kOpPing = 2,
    kOpDisconnect = 11,
    kOpDownLoad = 9,
};

// What a churner that got the slot sends with bodies of its own: requests
// of an ordinary session and some the target does not know. Requests that
// end the target, set its clock or settings, or load code are left out: a
// host may ask those of its target.
constexpr int32_t kFuzzOps[] = {kOpPing, 3,  4,  5,  6,  7,  8,  kOpDownLoad, kOpDownLoad, 13,   14,
                                15,      22, 23, 24, 71, 82, 92, 94,          500,         1103, -1};
// The download record's fixed part, before its first block's length.
constexpr size_t kRecordFixedPart = 336;

class HostProtocolStress : public StressEngine {
protected:
    void SetUp() override {
        StressEngine::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartEngine([](const std::string& dotted) {
            return "RT_FPProtocol.BindAddress=" + dotted + "\r\nserver.tcp.enabled=False\r\n";
        }));
        for (const char* vi : {"leaf.vi", "adder.vi", "noop.vi"}) {
            qxtest::DownloadRecord rec;
            rec.name = vi;
            rec.blocks[0] = Fixture(vi);
            ASSERT_FALSE(rec.blocks[0].empty()) << vi;
            mRecords.push_back({vi, qxtest::EncodeDownloadRecord(rec)});
        }
        qxtest::DownloadRecord churn;
        churn.name = "churn.vi";
        churn.idA = 0x33333333;
        churn.blocks[0] = Fixture("leaf.vi");
        mChurnRecord = qxtest::EncodeDownloadRecord(churn);
        // The listener is up once a host is let in; it leaves the slot free.
        qxtest::HostClient h;
        std::string why;
        ASSERT_TRUE(LoggedIn(&h, 2000, &why)) << why << "\n" << Output();
        ASSERT_TRUE(h.Ping(nullptr, kReplyMs)) << Output();
        h.Send(kOpDisconnect);
        ASSERT_TRUE(h.WaitClosed(kReplyMs)) << Output();
    }

    // A logged-in host: a few tries while another holds the slot or the
    // engine is starting.
    bool LoggedIn(qxtest::HostClient* h, int tries, std::string* why) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        for (int i = 0; i < tries && Clock::now() < deadline && mEngine.Running(); ++i) {
            qxtest::TargetRecord r;
            if (h->Connect(mAddr, kHostPort, 10000) && h->Login("", &r, kReplyMs)) {
                if (r.status == 0) return true;
                *why = "status " + std::to_string(r.status);
            } else {
                *why = "no record";
            }
            h->Close();
            poll(nullptr, 0, (*why)[0] == 'n' ? 100 : 20);
        }
        return false;
    }

    // The host: sessions in turn, each logged in, downloading and running
    // VIs, then leaving in one of the ways a host leaves.
    void Host(int sessions, Clock::time_point end) {
        std::mt19937 rng(Seed() * 13 + 5);
        for (int s = 0; s < sessions && Clock::now() < end; ++s) {
            qxtest::HostClient h;
            std::string why;
            if (!LoggedIn(&h, 500, &why)) {
                mFaults.Add("session " + std::to_string(s) + ": not logged in: " + why);
                return;
            }
            for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
                // Each VI on a host channel of its own, one of two.
                const size_t which = rng() % mRecords.size();
                const auto& [name, record] = mRecords[which];
                const int32_t channel = 1 + int32_t(which + mRecords.size() * (rng() % 2));
                qxtest::HostPacket ack;
                if (!h.Download(channel, record, &ack, kReplyMs) || ack.Word(5) != 0) {
                    mFaults.Add("session " + std::to_string(s) + ": download of " + name + " answered " +
                                std::to_string(ack.Word(5)));
                    return;
                }
                if (!h.Run(channel, ack.w[3], name, &ack, kReplyMs) || ack.Word(5) != 0) {
                    mFaults.Add("session " + std::to_string(s) + ": run of " + name + " answered " +
                                std::to_string(ack.Word(5)));
                    return;
                }
                mRuns.fetch_add(1);
            }
            if (!h.Ping(nullptr, kReplyMs)) {
                mFaults.Add("session " + std::to_string(s) + ": no ping answer");
                return;
            }
            switch (rng() % 4) {
            case 0: // the orderly way
                h.Send(kOpDisconnect);
                h.WaitClosed(kReplyMs);
                break;
            case 1: { // gone inside a download
                uint32_t w[23] = {};
                w[0] = h.NextSequence();
                w[1] = kOpDownLoad;
                w[2] = 1;
                const Bytes& record = mRecords[rng() % mRecords.size()].second;
                w[22] = uint32_t(record.size());
                const Bytes header = qxtest::EncodeHeader(w);
                h.SendBytes(header.data(), header.size());
                h.SendBytes(record.data(), rng() % record.size());
                if (rng() % 2) Reset(h.Fd());
                break;
            }
            case 2:
                Reset(h.Fd());
                break;
            default:
                break;
            }
            h.Close();
            mSessions.fetch_add(1);
        }
    }

    // A churner of the host port: one short visit, then gone.
    void Churn(std::mt19937& rng) {
        qxtest::HostClient h;
        if (!h.Connect(mAddr, kHostPort, 10000)) {
            mRefused.fetch_add(1);
            return;
        }
        qxtest::HostRecordSpec login;
        switch (rng() % 8) {
        case 0:
            break;
        case 1:
            Reset(h.Fd());
            break;
        case 2: { // part of a record
            const Bytes rec = qxtest::EncodeHostRecord(login);
            h.SendBytes(rec.data(), 1 + rng() % (rec.size() - 1));
            if (rng() % 2) Reset(h.Fd());
            break;
        }
        case 3: { // a malformed record
            const Bytes rec = Mutate(rng, qxtest::EncodeHostRecord(login));
            h.SendBytes(rec.data(), rec.size());
            if (rng() % 2) h.WaitClosed(500);
            break;
        }
        default: { // a record: turned away, or the slot and malformed packets in it
            qxtest::TargetRecord r;
            if (!h.Login(login, &r, kReplyMs) || r.status != 0) break;
            mSlotTaken.fetch_add(1);
            for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) {
                uint32_t w[23] = {};
                w[0] = h.NextSequence() + uint32_t(i);
                w[1] = uint32_t(kFuzzOps[rng() % (sizeof kFuzzOps / sizeof kFuzzOps[0])]);
                w[2] = rng() % 4;
                w[3] = rng() % 4 ? rng() % 4 : rng();
                Bytes body;
                if (w[1] == uint32_t(kOpDownLoad)) {
                    // A VI of the churners' own: a record whose fixed part
                    // or framing is damaged (the image itself is machine
                    // code the target runs as it is).
                    body = mChurnRecord;
                    if (rng() % 4) {
                        const Bytes head = Mutate(rng, Bytes(body.begin(), body.begin() + kRecordFixedPart + 4));
                        body.erase(body.begin(), body.begin() + kRecordFixedPart + 4);
                        body.insert(body.begin(), head.begin(), head.end());
                    }
                } else {
                    body = RandomBytes(rng, rng() % 300);
                }
                w[22] = uint32_t(body.size());
                if (rng() % 6 == 0) w[22] = rng();
                Bytes all = qxtest::EncodeHeader(w);
                all.insert(all.end(), body.begin(), body.end());
                if (rng() % 3 == 0) all.resize(rng() % all.size());
                h.SendBytes(all.data(), all.size());
            }
            if (rng() % 2) Reset(h.Fd());
            break;
        }
        }
        h.Close();
        mChurns.fetch_add(1);
    }

    std::vector<std::pair<std::string, Bytes>> mRecords;
    Bytes mChurnRecord; // leaf.vi as churn.vi
    Faults mFaults;
    std::atomic<int> mRuns{0}, mSessions{0}, mChurns{0}, mRefused{0}, mSlotTaken{0};
};

// A host downloads and runs VIs in one session after another, leaving each
// in a different way, while churners connect to the host port, send parts
// of records and malformed packets (in the slot when they get it) and close;
// the engine serves on, writes no report, lets a new host in and quits
// cleanly.
TEST_F(HostProtocolStress, AHostDownloadsAndRunsWhileClientsComeAndGoAroundIt) {
    constexpr int kChurners = 8;
    const int sessions = Scaled(60), visits = Scaled(150);
    const auto end = Clock::now() + std::chrono::milliseconds(LoadBudgetMs());
    RunLoaded(1 + kChurners, [&](int i) {
        if (i == 0) return Host(sessions, end);
        std::mt19937 rng(Seed() * 19 + uint32_t(i));
        for (int k = 0; k < visits && Clock::now() < end && mEngine.Running(); ++k)
            Churn(rng);
    });
    std::cout << mSessions << " sessions, " << mRuns << " VIs downloaded and run, " << mChurns << " visits ("
              << mSlotTaken << " in the slot), " << mRefused << " connections refused" << std::endl;
    EXPECT_EQ(mFaults.Count(), 0) << mFaults.Texts() << Output();
    ASSERT_TRUE(mEngine.Running()) << Output();
    EXPECT_GT(mRuns.load(), 0);

    // A new host is let in and served, and leaves in the orderly way.
    qxtest::HostClient h;
    std::string why;
    ASSERT_TRUE(LoggedIn(&h, 500, &why)) << why << "\n" << Output();
    qxtest::HostPacket ack;
    ASSERT_TRUE(h.Download(1, mRecords[0].second, &ack, kReplyMs)) << Output();
    EXPECT_EQ(ack.Word(5), 0);
    ASSERT_TRUE(h.Run(1, ack.w[3], mRecords[0].first, &ack, kReplyMs)) << Output();
    EXPECT_EQ(ack.Word(5), 0);
    h.Send(kOpDisconnect);
    EXPECT_TRUE(h.WaitClosed(kReplyMs)) << Output();
    ExpectSurvivedAndQuits();
}

} // namespace
