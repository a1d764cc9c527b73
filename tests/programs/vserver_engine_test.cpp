// The TCP VI Server of the real qxengine program, as a remote client meets
// it: the engine is started in a temporary target root with the default
// application resource file and default settings, except that its two
// listeners (TCP VI Server, host protocol) are on a free loopback address of
// the case's own, each on a port the system picks (the TCP VI Server's is read back from
// the engine's debug log), so that cases, and copies of this program, run
// side by side. The client is the raw one of
// tests/support, which builds every byte from the wire format.
//
// What a client must be able to do: open a VI by path or name, call it with
// its inputs and read its outputs, read its properties; what it must not be
// able to do: end the engine with a flood of messages or pings, make it
// reserve memory out of proportion to a request, or lock every other client
// out by holding connections idle.
//
// Every wait is bounded and ends on the program's answer or exit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_target.h"
#include "tests/support/target_root.h"
#include "tests/support/tsrawclient.h"
#include "tests/support/wait_until.h"
#include "tools/vifixture/td.h"

extern char** environ;

namespace {

namespace ts = qxtest::ts;
namespace vf = vifixture;
using Clock = std::chrono::steady_clock;
using namespace ts::codes;

// The debug log's line that names the TCP VI Server listener's port.
constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr int kExitMs = qxtest::kEngineExitMs;
constexpr int kReplyMs = 60000;
// An emulated engine on a loaded machine drops a large payload at a few
// hundred KiB a second: the client's write of one waits that long.
constexpr int kFloodSendMs = 600000;

// Message codes and errors of the protocol.
constexpr int32_t kErrTypeMismatch = 1031, kErrNoMemory = 2;

ts::Bytes Td(const std::string& text) {
    return vf::EncodeTd(vf::ParseTd(text));
}

ts::Bytes I32Value(int32_t v) {
    ts::Bytes b;
    ts::PutLong(&b, v);
    return b;
}

constexpr char kAdderPane[] = "Func(0; 0 I32 'x', 0 I32 'y', 0x100 I32 'sum')";

class TcpVIServerEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mTarget.PickAddress({qxtest::kHostPort})) << "no free loopback address";
        mAddr = mTarget.address;
        // Port 0: the system picks; the debug log says which.
        mTarget.tsPort = 0;
        const std::string dotted = qxtest::DottedAddress(mAddr);
        mTarget.Prepare(VI_FIXTURE_DIR, {"adder.vi", "leaf.vi", "parked.vi", "waiting.vi", "startapp.qlb"},
                        "server.tcp.ListenAddress=" + dotted + "\r\nserver.tcp.port=0\r\nRT_FPProtocol.BindAddress=" +
                            dotted + "\r\nRT_FPProtocol.Port=0\r\nDPrintfLogging=True\r\n" + CaseSettings());
        ASSERT_TRUE(Start());
        ASSERT_TRUE(WaitListening()) << Output();
    }
    void TearDown() override { mTarget.ExpectQuits(kExitMs); }

    // Preference lines of the case's own.
    static std::string CaseSettings() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clients from several local addresses: each address holds at most
        // the server's bound per client.
        if (name == "IdleClientsMakeRoomForANewcomer" || name == "ClaimedLengthsDoNotMakeTheEngineHoldMemory")
            return "server.tcp.access=\"+127.0.0.1;+127.0.0.2;+127.0.0.3;+127.0.0.4\"\r\n";
        // adder.vi is the start-up VI: in memory with no reference holding it.
        if (name == "AClientThatOpensAndClosesAStartUpVILeavesItInMemory")
            return "AutoLaunchVIs=\"C:\\vis\\adder.vi\"\r\n";
        // parked.vi is the start-up program: it runs on, and nothing holds it.
        if (name == "AClientsPurgeLeavesARunningStartUpVIRunning") return "AutoLaunchVIs=\"C:\\vis\\parked.vi\"\r\n";
        // A built application whose top-level VI runs when opened, closed
        // when its run ends (protected meanwhile, or closed and purged).
        if (name == "ABuiltApplicationsRunWhenOpenedVIIsClosedWhenItsRunEnds")
            return "RTTarget.ApplicationPath=\"C:\\vis\\startapp.qlb\"\r\n";
        if (name == "ABuiltApplicationsVIIsPurgedWhenDoneWhenItsRunEnds")
            return "RTTarget.ApplicationPath=\"C:\\vis\\startapp.qlb\"\r\nRTTarget.PurgeStartupAppWhenDone=True\r\n";
        return "";
    }

    bool Start() {
        // The in-process host side serves the engine; no outside setting leaks in.
        return mEngine.Start(QXENGINE_PATH, mTarget.root.Dir(), mTarget.OutputFile());
    }

    // True while the program runs.
    bool Running() { return mEngine.Running(); }

    // The exit status, or -1 when the program did not end in time.
    int WaitExit(int ms) { return mEngine.WaitExit(ms); }

    // The listener is up once its port is logged and a client connects and
    // is greeted (bounded retries).
    bool WaitListening() {
        if (!mTarget.WaitListening(kStartMs)) return false;
        mPort = mTarget.tsPort;
        return true;
    }

    std::string Output() const { return mTarget.Output(); }

    // A greeted client.
    void Connect(ts::RawClient* c) {
        ASSERT_TRUE(c->ConnectTo(mAddr, mPort)) << Output();
        ASSERT_TRUE(c->Greet()) << Output();
    }

    // Sends a request and reads its reply (ping replies in between are skipped).
    ts::Reply Ask(ts::RawClient& c, int32_t code, int32_t uid, const ts::Bytes& payload) {
        ts::Reply r;
        EXPECT_TRUE(c.Send(ts::Message(0, code, uid, payload)));
        EXPECT_TRUE(c.Read(&r, kReplyMs)) << "no reply to " << code << "\n" << Output();
        EXPECT_EQ(r.uniqueID, uid);
        return r;
    }

    // The engine still serves: a new client is greeted and its ping answered.
    void ExpectServing() {
        ASSERT_TRUE(Running()) << Output();
        ts::RawClient c;
        ASSERT_NO_FATAL_FAILURE(Connect(&c));
        const ts::Reply r = Ask(c, kPing, 0x5150, {});
        EXPECT_EQ(r.code, kPingReply);
    }

    // Opens adder.vi by path (typed with td when given); the reply.
    ts::Reply OpenAdder(ts::RawClient& c, const ts::Bytes& td, int32_t uid = 1) {
        return Ask(c, kOpenVI, uid, ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", "adder.vi"}), "", td));
    }

    qxtest::EngineTarget mTarget;
    qxtest::EngineProcess& mEngine = mTarget.engine;
    uint32_t mAddr = 0;
    uint16_t mPort = 0; // the TCP VI Server listener's, read back once it listens
};

// The VI reference of an open reply.
int32_t RefOf(const ts::Reply& r) {
    return r.payload.size() >= 8 ? ts::GetLong(r.payload.data()) : 0;
}

// The terminals of a call reply: each its size word and, for an output that
// comes back, its descriptor and value.
struct Terminal {
    int32_t size = 0;
    ts::Bytes td;
    ts::Bytes value;
};
std::vector<Terminal> CallOutputs(const ts::Reply& r, int terminals) {
    std::vector<Terminal> out;
    size_t at = 0;
    const ts::Bytes& p = r.payload;
    for (int i = 0; i < terminals && at + 4 <= p.size(); ++i) {
        Terminal o;
        o.size = ts::GetLong(p.data() + at);
        at += 4;
        if (o.size > 0 && at + size_t(o.size) <= p.size()) {
            const size_t tdSize = size_t(p[at]) << 8 | p[at + 1];
            o.td.assign(p.begin() + std::ptrdiff_t(at), p.begin() + std::ptrdiff_t(at + tdSize));
            o.value.assign(p.begin() + std::ptrdiff_t(at + tdSize), p.begin() + std::ptrdiff_t(at + size_t(o.size)));
            at += size_t(o.size);
        }
        out.push_back(o);
    }
    EXPECT_EQ(at, p.size()) << "the reply holds more than its terminals";
    return out;
}

// A VI on the target's disk, opened by path with its connector pane's type,
// is called with the client's inputs: its code adds them and the sum comes
// back in the call's reply; an input the call leaves out keeps the value the
// VI holds. Opened again by name (it is in memory now) without a type, the
// reference is answered too.
TEST_F(TcpVIServerEngine, AVIOpenedByPathIsCalledWithItsInputsAndAnswersItsSum) {
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    const ts::Reply open = OpenAdder(c, Td(kAdderPane));
    ASSERT_EQ(open.code, kOpenVIReply);
    ASSERT_EQ(open.error, 0) << Output();
    ASSERT_EQ(open.payload.size(), 8u);
    const int32_t ref = RefOf(open);
    EXPECT_NE(ref, 0);
    EXPECT_EQ(ts::GetLong(open.payload.data() + 4), 0); // not reentrant

    struct Case {
        bool giveX, giveY;
        int32_t x, y, sum;
    };
    // In order: the VI keeps what the previous call gave it.
    const Case cases[] = {{true, true, 30, 12, 42}, {true, true, -7, 3, -4}, {false, true, 0, 5, -2}};
    int32_t uid = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sum);
        std::vector<ts::CallTerminal> terms(3);
        if (k.giveX) terms[0] = {ts::CallTerminal::kInput, Td("I32"), I32Value(k.x)};
        if (k.giveY) terms[1] = {ts::CallTerminal::kInput, Td("I32"), I32Value(k.y)};
        terms[2].kind = ts::CallTerminal::kWantedOutput;
        const ts::Reply r = Ask(c, kCall, ++uid, ts::CallPayload(ref, terms));
        ASSERT_EQ(r.code, kCallReply) << Output();
        ASSERT_EQ(r.error, 0) << Output();
        const std::vector<Terminal> out = CallOutputs(r, 3);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].size, 0);
        EXPECT_EQ(out[1].size, 0);
        // The terminal's own descriptor (its name may come along).
        ASSERT_FALSE(out[2].td.empty());
        const vf::Td td = vf::DecodeTd(out[2].td);
        EXPECT_EQ(td.code, vf::tc::kI32);
        EXPECT_EQ(out[2].value, I32Value(k.sum));
    }
    // Opened by name while the first reference still holds it in memory:
    // released first, the VI may already be closed (1004).
    const ts::Reply byName = Ask(c, kOpenVI, 7, ts::OpenVIPayload(0, {}, "adder.vi", {}));
    EXPECT_EQ(byName.code, kOpenVIReply);
    EXPECT_EQ(byName.error, 0) << Output();
    EXPECT_NE(RefOf(byName), 0);
    c.Send(ts::Message(0, kReleaseRef, ref, {}));
}

// A typed open whose type the VI's connector pane does not fit is answered
// 1031 and hands out no reference; one that fits, whatever its names, opens.
TEST_F(TcpVIServerEngine, ATypedOpenWhoseConnectorPaneDoesNotFitIsRefused) {
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    const char* const kMisfits[] = {
        "Func(0; 0 DBL 'x', 0 DBL 'y', 0x100 DBL 'sum')",
        "Func(0; 0 I32 'x', 0 I32 'y')",
        "Func(0)",
        "Func(0; 0 String 'x', 0 I32 'y', 0x100 I32 'sum')",
    };
    int32_t uid = 10;
    for (const char* misfit : kMisfits) {
        SCOPED_TRACE(misfit);
        const ts::Reply r = OpenAdder(c, Td(misfit), ++uid);
        EXPECT_EQ(r.code, kOpenVIReply);
        EXPECT_EQ(r.error, kErrTypeMismatch) << Output();
        EXPECT_TRUE(r.payload.empty());
    }
    const ts::Reply fits = OpenAdder(c, Td("Func(0; 0 I32 'a', 0 I32 'b', 0x100 I32 'c')"), ++uid);
    EXPECT_EQ(fits.error, 0) << Output();
    EXPECT_NE(RefOf(fits), 0);
}

// Property 540 is the size of the VI's code: a number above 0 for a VI with
// code, and the engine goes on.
TEST_F(TcpVIServerEngine, TheCodeSizePropertyIsAnswered) {
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    const ts::Reply open = OpenAdder(c, {});
    ASSERT_EQ(open.error, 0) << Output();
    const ts::Reply r = Ask(c, kPropertyVI, 2, ts::VIPropertyPayload(RefOf(open), {{true, 540, {}, {}}}));
    ASSERT_EQ(r.code, kPropertyVIReply) << Output();
    ASSERT_EQ(r.error, 0) << Output();
    // count, erri, ierr; then the entry: access, id, size, I32 descriptor, value.
    ASSERT_EQ(r.payload.size(), 32u);
    EXPECT_EQ(ts::GetLong(r.payload.data()), 1);
    EXPECT_EQ(ts::GetLong(r.payload.data() + 4), 0);
    EXPECT_EQ(ts::GetLong(r.payload.data() + 8), 0);
    EXPECT_EQ(ts::GetLong(r.payload.data() + 16), 540);
    EXPECT_EQ(ts::GetLong(r.payload.data() + 20), 8);
    EXPECT_EQ(ts::Bytes(r.payload.begin() + 24, r.payload.begin() + 28), Td("I32"));
    EXPECT_GT(ts::GetLong(r.payload.data() + 28), 0);
    ExpectServing();
}

// Messages that are all there when the engine reads them: a large payload
// of a message it does not know (read and dropped in small pieces), or
// thousands of pings in one write. Each is handled and the engine serves on.
struct Flood {
    const char* name;
    int pings;          // pings in one write
    int32_t skipLength; // payload of an out-of-range message sent before them
};
class TcpVIServerFlood : public TcpVIServerEngine, public ::testing::WithParamInterface<Flood> {};

TEST_P(TcpVIServerFlood, MessagesThatArriveAllAtOnceDoNotEndTheEngine) {
    const Flood f = GetParam();
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    ts::Bytes all;
    if (f.skipLength) {
        all = ts::Header(0, 40, 0, f.skipLength);
        all.resize(all.size() + size_t(f.skipLength), 0xA5);
    }
    for (int i = 0; i < f.pings; ++i) {
        const ts::Bytes ping = ts::Message(0, kPing, i, {});
        all.insert(all.end(), ping.begin(), ping.end());
    }
    ASSERT_TRUE(c.Send(all, kFloodSendMs)) << Output();
    for (int i = 0; i < f.pings; ++i) {
        ts::Reply r;
        ASSERT_TRUE(c.Read(&r, kReplyMs)) << "ping " << i << "\n" << Output();
        ASSERT_EQ(r.code, kPingReply);
        ASSERT_EQ(r.uniqueID, i);
    }
    ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Floods, TcpVIServerFlood,
                         ::testing::Values(Flood{"OutOfRangePayload", 1, 16 << 20}, Flood{"Pings", 10000, 0}),
                         [](const ::testing::TestParamInfo<Flood>& i) { return std::string(i.param.name); });

// Set entries for a property the engine does not know carry a type the
// client chose: a block of 64 MiB each costs the client a few bytes. The
// request is refused (2) rather than served out of the engine's memory, and
// the engine goes on; a block of a few bytes is taken as before.
TEST_F(TcpVIServerEngine, ARequestCannotMakeTheEngineReserveMemoryOutOfProportion) {
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    auto block = [](int32_t bytes) {
        ts::Bytes td = {0, 8, 0, 0x60};
        ts::PutLong(&td, bytes);
        return td;
    };
    const std::vector<ts::PropertyEntry> large(48, ts::PropertyEntry{false, 0x7FFF0001, block(64 << 20), {}});
    const ts::Bytes payload = ts::AppPropertyPayload(large);
    ASSERT_LT(payload.size(), 1200u);
    const ts::Reply r = Ask(c, kPropertyApp, 3, payload);
    EXPECT_EQ(r.code, kPropertyAppReply);
    EXPECT_EQ(r.error, kErrNoMemory) << Output();
    ExpectServing();
    const ts::Reply small = Ask(c, kPropertyApp, 4, ts::AppPropertyPayload({{false, 0x7FFF0001, block(64), {}}}));
    EXPECT_EQ(small.code, kPropertyAppReply);
    EXPECT_EQ(small.error, 0) << Output();
}

// The resident memory of a process (VmRSS, KiB); -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Headers that claim the largest payload the server takes (64 MiB) and are
// followed by a few bytes, on several connections, greeted and not yet
// greeted: the engine holds what came, not what was claimed (its resident
// memory grows by far less than one claim), and a fresh client is served
// beside them.
TEST_F(TcpVIServerEngine, ClaimedLengthsDoNotMakeTheEngineHoldMemory) {
    constexpr int kClaims = 6; // from two client addresses, within the bound per client
    ExpectServing();           // what the first client costs is in before the count
    const long before = ResidentKiB(mEngine.Pid());
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<ts::RawClient>> claimers;
    for (int i = 0; i < kClaims; ++i) {
        claimers.push_back(std::make_unique<ts::RawClient>());
        ts::RawClient& c = *claimers.back();
        ASSERT_TRUE(c.ConnectTo(mAddr, mPort, 20000, 0x7F000001u + uint32_t(i % 2))) << Output();
        const bool greet = i >= kClaims / 2;
        if (greet) {
            ASSERT_TRUE(c.Greet()) << Output();
        }
        ts::Bytes msg = ts::Header(0, greet ? kPropertyApp : 0, 6, 64 << 20);
        msg.resize(msg.size() + 1000, 0x5A);
        ASSERT_TRUE(c.Send(msg)) << Output();
    }
    // The engine reads the headers and what follows them.
    poll(nullptr, 0, 3000);
    const long after = ResidentKiB(mEngine.Pid());
    EXPECT_LT(after - before, 32L << 10) << "resident " << before << " KiB, then " << after << " KiB";
    ExpectServing();
}

// The execution state (property 557) of the VI a reference names: 1 idle,
// 2 running; -1 when the reply holds none.
int32_t ExecStateOf(const ts::Reply& r) {
    // count, erri, ierr; then the entry: access, id, size, I32 descriptor, value.
    return r.error == 0 && r.payload.size() == 32u ? ts::GetLong(r.payload.data() + 28) : -1;
}

// The start-up program runs on with nobody holding it. A client opens
// another VI by path with the purge option and closes it: the purge that
// follows disposes of that VI, nobody's any more, and leaves the start-up
// program in memory and running (it is neither reset nor unloaded).
TEST_F(TcpVIServerEngine, AClientsPurgeLeavesARunningStartUpVIRunning) {
    // The start-up VIs are launched once the listeners are up.
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    ts::Reply before;
    const auto started = Clock::now() + std::chrono::milliseconds(kStartMs);
    for (int i = 0; i < 600 && Clock::now() < started; ++i) {
        before = Ask(c, kOpenVI, 1, ts::OpenVIPayload(0, {}, "parked.vi", {}));
        if (before.error != 1004) break;
        poll(nullptr, 0, 50);
    }
    ASSERT_EQ(before.error, 0) << Output();
    ASSERT_EQ(ExecStateOf(Ask(c, kPropertyVI, 2, ts::VIPropertyPayload(RefOf(before), {{true, 557, {}, {}}}))), 2)
        << Output();
    c.Send(ts::Message(0, kReleaseRef, RefOf(before), {}));
    constexpr int32_t kPurgeOnClose = 0x4;
    const ts::Reply adder =
        Ask(c, kOpenVI, 3, ts::OpenVIPayload(kPurgeOnClose, ts::FlatAbsolutePath({"C", "vis", "adder.vi"}), "", {}));
    ASSERT_EQ(adder.error, 0) << Output();
    c.Send(ts::Message(0, kReleaseRef, RefOf(adder), {}));
    // The purge runs after the release, in the engine's own time (a client
    // asking for the VI meanwhile would keep it): its log line is awaited.
    bool purged = false;
    const auto due = Clock::now() + std::chrono::milliseconds(kReplyMs);
    while (!(purged = Output().find("PurgeUnusedVIs: 'adder.vi' disposed") != std::string::npos) && Clock::now() < due)
        poll(nullptr, 0, 20);
    ASSERT_TRUE(purged) << "adder.vi was not purged\n" << Output();
    ts::RawClient d;
    ASSERT_NO_FATAL_FAILURE(Connect(&d));
    EXPECT_EQ(Ask(d, kOpenVI, 4, ts::OpenVIPayload(0, {}, "adder.vi", {})).error, 1004) << Output();
    const ts::Reply after = Ask(d, kOpenVI, 5, ts::OpenVIPayload(0, {}, "parked.vi", {}));
    ASSERT_EQ(after.error, 0) << "the start-up VI was purged\n" << Output();
    EXPECT_EQ(ExecStateOf(Ask(d, kPropertyVI, 6, ts::VIPropertyPayload(RefOf(after), {{true, 557, {}, {}}}))), 2)
        << "the start-up VI was stopped\n"
        << Output();
    ExpectServing();
}

// A client that opens a reference to the start-up VI, by name or by path,
// and closes it leaves the VI in memory: the engine loaded it, and a later
// client (or the host) still finds it by name.
TEST_F(TcpVIServerEngine, AClientThatOpensAndClosesAStartUpVILeavesItInMemory) {
    // The start-up VIs are launched once the listeners are up.
    ts::RawClient first;
    ASSERT_NO_FATAL_FAILURE(Connect(&first));
    ts::Reply open;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    for (int i = 0; i < 600 && Clock::now() < deadline; ++i) {
        open = Ask(first, kOpenVI, 1, ts::OpenVIPayload(0, {}, "adder.vi", {}));
        if (open.error != 1004) break;
        poll(nullptr, 0, 50);
    }
    ASSERT_EQ(open.error, 0) << Output();
    first.Send(ts::Message(0, kReleaseRef, RefOf(open), {}));
    // The release is done once the ping that follows it is answered.
    ASSERT_EQ(Ask(first, kPing, 2, {}).code, kPingReply);
    const ts::Bytes byPath = ts::FlatAbsolutePath({"C", "vis", "adder.vi"});
    struct Step {
        const char* what;
        ts::Bytes path;
    };
    const Step steps[] = {{"by path", byPath}, {"by name", {}}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ts::RawClient c;
        ASSERT_NO_FATAL_FAILURE(Connect(&c));
        const ts::Reply r = Ask(c, kOpenVI, 3, ts::OpenVIPayload(0, s.path, s.path.empty() ? "adder.vi" : "", {}));
        ASSERT_EQ(r.error, 0) << Output();
        c.Send(ts::Message(0, kReleaseRef, RefOf(r), {}));
        ASSERT_EQ(Ask(c, kPing, 4, {}).code, kPingReply);
    }
    // Still in memory: an open by name finds it, and a call runs it.
    ts::RawClient last;
    ASSERT_NO_FATAL_FAILURE(Connect(&last));
    const ts::Reply again = Ask(last, kOpenVI, 5, ts::OpenVIPayload(0, {}, "adder.vi", Td(kAdderPane)));
    ASSERT_EQ(again.error, 0) << "the start-up VI was unloaded\n" << Output();
    std::vector<ts::CallTerminal> terms(3);
    terms[0] = {ts::CallTerminal::kInput, Td("I32"), I32Value(40)};
    terms[1] = {ts::CallTerminal::kInput, Td("I32"), I32Value(2)};
    terms[2].kind = ts::CallTerminal::kWantedOutput;
    const ts::Reply call = Ask(last, kCall, 6, ts::CallPayload(RefOf(again), terms));
    ASSERT_EQ(call.error, 0) << Output();
    const std::vector<Terminal> out = CallOutputs(call, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].value, I32Value(42));
}

// A client whose call of waiting.vi is under way goes: it disconnects, or
// it gives the reference up. The engine resets its call, and the VI is left
// idle and callable: the next client's call of it is under way in turn (its
// client then goes the other way), and a last client calls it and adder.vi
// and is served. The engine then quits in order: nothing of the calls the
// clients left is still in the VI.
TEST_F(TcpVIServerEngine, ACallWhoseClientGoesMidCallLeavesTheVICallable) {
    const ts::Bytes waitingPath = ts::FlatAbsolutePath({"C", "vis", "waiting.vi"});
    int32_t uid = 0x100;
    // Opens waiting.vi on c reserved for calling. The reference a client
    // left is given up in the engine's own time: until then it holds the
    // reservation (1030).
    auto openForCall = [&](ts::RawClient& c) {
        ts::Reply open;
        qxtest::WaitUntil(
            [&] {
                open = Ask(c, kOpenVI, ++uid, ts::OpenVIPayload(0, waitingPath, "", Td("Func(0)")));
                return open.error != 1030;
            },
            kReplyMs);
        EXPECT_EQ(open.error, 0) << Output();
        return RefOf(open);
    };
    // Starts a call of waiting.vi; the call is under way once a second one
    // on the same reference is refused as busy.
    auto startCall = [&](ts::RawClient& c) {
        const int32_t ref = openForCall(c);
        EXPECT_TRUE(c.Send(ts::Message(0, kCall, ++uid, ts::CallPayload(ref, {}))));
        const ts::Reply busy = Ask(c, kCall, ++uid, ts::CallPayload(ref, {}));
        EXPECT_EQ(busy.code, kCallReply) << Output();
        EXPECT_EQ(busy.error, 1000) << "the call did not start\n" << Output();
        return ref;
    };
    {
        ts::RawClient first;
        ASSERT_NO_FATAL_FAILURE(Connect(&first));
        startCall(first);
        ASSERT_FALSE(HasFailure());
        first.Close();
    }
    {
        ts::RawClient second;
        ASSERT_NO_FATAL_FAILURE(Connect(&second));
        const int32_t ref = startCall(second);
        ASSERT_FALSE(HasFailure()) << "a call after a client's disconnect";
        const int32_t callUid = uid - 1; // the call under way
        ASSERT_TRUE(second.Send(ts::Message(0, kReleaseRef, ref, {})));
        // The release is done once the ping that follows it is answered. The
        // release ends the call under way, whose answer may come first.
        const int32_t pingUid = ++uid;
        ASSERT_TRUE(second.Send(ts::Message(0, kPing, pingUid, {})));
        ts::Reply r;
        ASSERT_TRUE(second.Read(&r, kReplyMs)) << Output();
        if (r.uniqueID == callUid) {
            EXPECT_EQ(r.code, kCallReply);
            ASSERT_TRUE(second.Read(&r, kReplyMs)) << Output();
        }
        EXPECT_EQ(r.uniqueID, pingUid);
        ASSERT_EQ(r.code, kPingReply);
    }
    ts::RawClient last;
    ASSERT_NO_FATAL_FAILURE(Connect(&last));
    const ts::Reply adder = OpenAdder(last, Td(kAdderPane), ++uid);
    ASSERT_EQ(adder.error, 0) << Output();
    std::vector<ts::CallTerminal> terms(3);
    terms[0] = {ts::CallTerminal::kInput, Td("I32"), I32Value(40)};
    terms[1] = {ts::CallTerminal::kInput, Td("I32"), I32Value(2)};
    terms[2].kind = ts::CallTerminal::kWantedOutput;
    const ts::Reply sum = Ask(last, kCall, ++uid, ts::CallPayload(RefOf(adder), terms));
    ASSERT_EQ(sum.error, 0) << Output();
    const std::vector<Terminal> out = CallOutputs(sum, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].value, I32Value(42));
    startCall(last);
    ASSERT_FALSE(HasFailure()) << "a call after a release mid-call";
    last.Close();
    // The last client's reference is given up: another client's open for
    // calling is answered.
    ts::RawClient after;
    ASSERT_NO_FATAL_FAILURE(Connect(&after));
    after.Send(ts::Message(0, kReleaseRef, openForCall(after), {}));
    ASSERT_EQ(Ask(after, kPing, ++uid, {}).code, kPingReply);
    ASSERT_FALSE(HasFailure());
    kill(mEngine.Pid(), SIGTERM);
    const int status = WaitExit(kExitMs);
    const std::string log = Output();
    ASSERT_NE(status, -1) << "the engine did not quit\n" << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_NE(log.find("stopped (exit code 0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Internal Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
}

// A stop while clients hold references reserved for calling is orderly:
// one client holds such a reference to adder.vi, another one to
// waiting.vi (and, with callUnderWay, has a call of it in progress: its run
// waits until it is aborted). The references are given up, and the call
// ended, before the shutdown's clean-up disposes of the VIs and their proxy
// callers: the engine quits with exit code 0, with no internal error and
// no fault of memory.
class TcpVIServerEngineStop : public TcpVIServerEngine {
protected:
    void StopWithCallReferences(bool callUnderWay) {
        ts::RawClient holder, caller;
        ASSERT_NO_FATAL_FAILURE(Connect(&holder));
        ASSERT_NO_FATAL_FAILURE(Connect(&caller));
        const ts::Reply held = OpenAdder(holder, Td(kAdderPane));
        ASSERT_EQ(held.error, 0) << Output();
        const ts::Reply waiting =
            Ask(caller, kOpenVI, 2,
                ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", "waiting.vi"}), "", Td("Func(0)")));
        ASSERT_EQ(waiting.error, 0) << Output();
        if (callUnderWay) {
            const int32_t ref = RefOf(waiting);
            ASSERT_TRUE(caller.Send(ts::Message(0, kCall, 3, ts::CallPayload(ref, {}))));
            // The call is under way once a second one is refused as busy.
            const ts::Reply busy = Ask(caller, kCall, 4, ts::CallPayload(ref, {}));
            ASSERT_EQ(busy.code, kCallReply) << Output();
            ASSERT_EQ(busy.error, 1000) << Output();
        }
        kill(mEngine.Pid(), SIGTERM);
        const int status = WaitExit(kExitMs);
        const std::string out = Output();
        ASSERT_NE(status, -1) << "the engine did not quit\n" << out;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        EXPECT_NE(out.find("stopped (exit code 0)"), std::string::npos) << out;
        EXPECT_EQ(out.find("Internal Error"), std::string::npos) << out;
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    }
};

TEST_F(TcpVIServerEngineStop, AStopWhileClientsHoldCallReferencesIsOrderly) {
    StopWithCallReferences(false);
}

TEST_F(TcpVIServerEngineStop, AStopWhileAClientsCallIsUnderWayIsOrderly) {
    StopWithCallReferences(true);
}

// A built application whose top-level VI, startup.vi, runs when opened.
class TcpVIServerEngineApp : public TcpVIServerEngine {
protected:
    // Waits (bounded) until the start-up VI's run has ended, then until none
    // of the named VIs is in memory any more: an open by name answers 1004
    // (a reference an open took meanwhile is released at once).
    void ExpectGoneAfterTheRun(std::initializer_list<const char*> names) {
        ts::RawClient c;
        ASSERT_NO_FATAL_FAILURE(Connect(&c));
        const char* const ran = "\"startup.vi\" finished its run";
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        while (Output().find(ran) == std::string::npos && Clock::now() < deadline && Running())
            poll(nullptr, 0, 50);
        ASSERT_NE(Output().find(ran), std::string::npos) << Output();
        // The close is posted before the line is written; a ping lets the
        // main loop take a turn after it.
        ASSERT_EQ(Ask(c, kPing, 9, {}).code, kPingReply);
        int32_t uid = 10;
        for (const char* name : names) {
            SCOPED_TRACE(name);
            ts::Reply r;
            const auto until = Clock::now() + std::chrono::milliseconds(30000);
            for (int i = 0; i < 600 && Clock::now() < until; ++i) {
                r = Ask(c, kOpenVI, ++uid, ts::OpenVIPayload(0, {}, name, {}));
                if (r.error != 0) break;
                c.Send(ts::Message(0, kReleaseRef, RefOf(r), {}));
                ASSERT_EQ(Ask(c, kPing, ++uid, {}).code, kPingReply);
                poll(nullptr, 0, 50);
            }
            EXPECT_EQ(r.error, 1004) << "still in memory after the run\n" << Output();
        }
    }
};

// The protection the open took for the run is given back when the run ends
// and the VI is closed; its subVI, unused then, is purged after it.
TEST_F(TcpVIServerEngineApp, ABuiltApplicationsRunWhenOpenedVIIsClosedWhenItsRunEnds) {
    ExpectGoneAfterTheRun({"startup.vi", "inner.vi"});
}

// "Purge when done": the VI is disposed when its run ends, and its subVI
// purged after it.
TEST_F(TcpVIServerEngineApp, ABuiltApplicationsVIIsPurgedWhenDoneWhenItsRunEnds) {
    ExpectGoneAfterTheRun({"startup.vi", "inner.vi"});
}

// Every connection the server takes is held by a client that greeted and
// then went quiet. A newcomer still gets in: the connection idle the longest
// makes room for it.
TEST_F(TcpVIServerEngine, IdleClientsMakeRoomForANewcomer) {
    constexpr int kHeld = 12;     // the server's connection bound
    constexpr int kPerClient = 4; // and its bound per client address
    // Each client keeps trying (bounded) until it is greeted: the client of
    // the start-up check may still hold a place for a moment.
    auto greet = [&](ts::RawClient* c, uint32_t from) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        while (Clock::now() < deadline && Running()) {
            if (c->ConnectTo(mAddr, mPort, 2000, from) && c->Greet(5000)) return true;
            poll(nullptr, 0, 250);
        }
        return false;
    };
    std::vector<std::unique_ptr<ts::RawClient>> idle;
    for (int i = 0; i < kHeld; ++i) {
        idle.push_back(std::make_unique<ts::RawClient>());
        ASSERT_TRUE(greet(idle.back().get(), 0x7F000001u + uint32_t(i / kPerClient))) << i << "\n" << Output();
    }
    // A newcomer gets in once the first has been idle long enough.
    ts::RawClient newcomer;
    ASSERT_TRUE(greet(&newcomer, 0x7F000004u)) << Output();
    const ts::Reply r = Ask(newcomer, kPing, 9, {});
    EXPECT_EQ(r.code, kPingReply);
    // The first idle client made the room: its connection is closed.
    EXPECT_TRUE(idle.front()->WaitClosed(kReplyMs)) << Output();
}

} // namespace

// One entry of a method request: whether its value flows back, then the
// descriptor and value sent (both empty: nothing sent).
struct MethodEntry {
    bool out = false;
    ts::Bytes td, value;
};
ts::Bytes MethodPayload(int32_t ref, int32_t method, const std::vector<MethodEntry>& entries) {
    ts::Bytes p;
    for (int32_t v : {ref, method, int32_t(entries.size())})
        ts::PutLong(&p, v);
    for (const MethodEntry& e : entries) {
        ts::PutLong(&p, e.out ? 1 : 0);
        ts::Bytes body = e.td;
        body.insert(body.end(), e.value.begin(), e.value.end());
        if (body.size() & 1) body.push_back(0);
        ts::PutLong(&p, int32_t(body.size()));
        p.insert(p.end(), body.begin(), body.end());
    }
    return p;
}

// VI methods called by a client, through the engine's own class table: each
// is answered as the method's parameters say (1036 removes the VI's tags and
// answers the count; 1016 asks for a panel image this headless target has
// none of, 53; 1072 is refused to a remote client, 1032; an entry past the
// method's parameters, 1), and after them the engine quits in order.
TEST_F(TcpVIServerEngine, VIMethodsAreAnsweredAsTheirParametersSay) {
    ts::RawClient c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    const ts::Reply open = OpenAdder(c, {});
    ASSERT_EQ(open.error, 0) << Output();
    const int32_t ref = RefOf(open);
    const ts::Bytes i32 = Td("I32");
    const MethodEntry skip, outI32{true, i32, {}}, untypedOut{true, {}, {}};
    const struct {
        int32_t method;
        std::vector<MethodEntry> entries;
        int32_t error;
    } cases[] = {
        {1036, {skip, outI32}, 0},
        {1016, {skip, {false, i32, I32Value(24)}, untypedOut}, 53},
        {1072, {skip, untypedOut, outI32}, 1032},
        {1016, {skip, skip, skip, skip}, 1},
    };
    int32_t uid = 0x40;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method);
        const ts::Reply r = Ask(c, kVIMethod, ++uid, MethodPayload(ref, k.method, k.entries));
        EXPECT_EQ(r.error, k.error) << Output();
    }
    ExpectServing();
}
