// The servers' settings of the real qxengine, as a user who edits
// C:\kq-rt.ini meets them: the engine is started in a temporary target root
// prepared as `make run` prepares it (the fixture qxapp.rsc, default
// settings but for the case's own lines), with its host protocol on a
// loopback address of the case's own. What the user sees is read from
// outside: the console (the program's output, with "debugging" off unless
// a case says otherwise), the debug log, the listening sockets `ss` lists,
// and the clients of tests/support, written from the protocols alone.
//
// - A listen address is where the server listens, or the console says why
//   it cannot.
// - server.vi.callsEnabled=False refuses a TCP VI Server client's call.
// - Socket shares that the other settings would take leave the host its
//   own, and the console says what a server was not granted.
// - A client that server.tcp.access refuses is reported, once a minute per
//   address.
//
// Every wait is bounded and ends on what the engine sends, prints or lists.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/engine_target.h"
#include "tests/support/hostclient.h"
#include "tests/support/target_root.h"
#include "tests/support/tsrawclient.h"
#include "tests/support/wait_until.h"
#include "tools/vifixture/td.h"

namespace {

namespace ts = qxtest::ts;
namespace vf = vifixture;
using namespace ts::codes;

constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr int kExitMs = qxtest::kEngineExitMs;
constexpr int kReplyMs = 60000;

// Addresses of the documentation network that no machine here has.
constexpr uint32_t kNotOursTcp = 0xC0000207;  // 192.0.2.7
constexpr uint32_t kNotOursHttp = 0xC0000208; // 192.0.2.8

// An IPv4 address of this machine's own interfaces that is not loopback
// (host order), 0 when it has none.
uint32_t OwnNonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((a >> 24) != 127 && a != 0) found = a;
    }
    freeifaddrs(list);
    return found;
}

// The TCP listeners `ss` lists, one "address:port" a line.
std::string Listeners() {
    std::string out;
    FILE* p = popen("ss -Htln 2>/dev/null", "r");
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        // State, Recv-Q, Send-Q, Local Address:Port, ...
        char state[32], local[128];
        long rq = 0, sq = 0;
        if (std::sscanf(line, "%31s %ld %ld %127s", state, &rq, &sq, local) == 4) out += std::string(local) + "\n";
    }
    pclose(p);
    return out;
}

bool Listed(uint32_t addr, uint16_t port) {
    return Listeners().find(qxtest::DottedAddress(addr) + ":" + std::to_string(port) + "\n") != std::string::npos;
}

// Whether any listener of `ss` is on the port, whatever its address.
bool PortListed(uint16_t port) {
    const std::string all = "\n" + Listeners();
    return all.find(":" + std::to_string(port) + "\n") != std::string::npos;
}

// A TCP port free on every address now (the system's pick, let go).
uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

ts::Bytes Td(const std::string& text) {
    return vf::EncodeTd(vf::ParseTd(text));
}

class ServerSettingsEngine : public ::testing::Test {
protected:
    // The root as `make run` leaves it, with the host protocol on the case's
    // own loopback address (its port the system's pick, read from the debug
    // log) and the case's settings.
    void Start(const std::string& settings, const std::vector<std::string>& vis = {}) {
        ASSERT_TRUE(mTarget.PickAddress({qxtest::kHostPort})) << "no free loopback address";
        mAddr = mTarget.address;
        mTarget.Prepare(VI_FIXTURE_DIR, vis,
                        "DPrintfLogging=True\r\nRT_FPProtocol.BindAddress=" + qxtest::DottedAddress(mAddr) +
                            "\r\nRT_FPProtocol.Port=0\r\n" + settings);
        ASSERT_TRUE(mTarget.engine.Start(QXENGINE_PATH, mTarget.root.Dir(), mTarget.OutputFile()));
        // Up once the host protocol, the last of the servers, listens.
        ASSERT_TRUE(qxtest::WaitUntil([&] { return LogNumber(kHostLine) != 0 || !mTarget.engine.Running(); }, kStartMs))
            << Output();
        mHostPort = uint16_t(LogNumber(kHostLine));
        ASSERT_NE(mHostPort, 0) << Output();
    }
    void TearDown() override { mTarget.ExpectQuits(kExitMs); }

    std::string Console() const { return qxtest::ReadFile(mTarget.OutputFile()); }
    std::string Log() const {
        const std::string path = mTarget.root.Host(qxtest::kEngineDebugLog);
        return std::filesystem::exists(path) ? qxtest::ReadFile(path) : std::string();
    }
    std::string Output() const { return mTarget.Output(); }
    static size_t Count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
            ++n;
        return n;
    }
    // The number the debug log writes after text, 0 when it does not.
    long LogNumber(const std::string& text) const {
        const std::string log = Log();
        const size_t at = log.find(text);
        return at == std::string::npos ? 0 : std::strtol(log.c_str() + at + text.size(), nullptr, 10);
    }
    // The address and port the debug log's "<server>: listening on A port P"
    // names; false until it does.
    bool ListeningOn(const std::string& server, uint32_t* addr, uint16_t* port) const {
        const std::string log = Log();
        const std::string text = server + ": listening on ";
        const size_t at = log.find(text);
        if (at == std::string::npos) return false;
        unsigned a = 0, b = 0, c = 0, d = 0, p = 0;
        if (std::sscanf(log.c_str() + at + text.size(), "%u.%u.%u.%u port %u", &a, &b, &c, &d, &p) != 5) return false;
        *addr = a << 24 | b << 16 | c << 8 | d;
        *port = uint16_t(p);
        return true;
    }

    // The port the debug log names after text, once it does (0: never).
    uint16_t LoggedPort(const std::string& text) {
        long port = 0;
        qxtest::WaitUntil([&] { return (port = LogNumber(text)) != 0 || !mTarget.engine.Running(); }, kStartMs);
        return port > 0 && port <= 0xFFFF ? uint16_t(port) : 0;
    }
    uint16_t TcpPort() { return LoggedPort(qxtest::kTSListenerLine); }
    uint16_t WebPort() { return LoggedPort("Web Listener Created on Port "); }

    // A host logs in, is answered a ping and leaves.
    void ExpectHostServed() {
        qxtest::HostClient h;
        ASSERT_TRUE(h.Connect(mAddr, mHostPort, kReplyMs)) << Output();
        qxtest::TargetRecord r;
        ASSERT_TRUE(h.Login("", &r, kReplyMs)) << Output();
        ASSERT_EQ(r.status, 0u) << Output();
        EXPECT_TRUE(h.Ping(nullptr, kReplyMs)) << Output();
        h.Send(11); // disconnect
        EXPECT_TRUE(h.WaitClosed(kReplyMs));
    }

    // Sends a request and reads its reply.
    ts::Reply Ask(ts::RawClient& c, int32_t code, int32_t uid, const ts::Bytes& payload) {
        ts::Reply r;
        EXPECT_TRUE(c.Send(ts::Message(0, code, uid, payload)));
        EXPECT_TRUE(c.Read(&r, kReplyMs)) << "no reply to " << code << "\n" << Output();
        return r;
    }

    static constexpr char kHostLine[] = "FP Protocol Server started on Internet on port = ";

    qxtest::EngineTarget mTarget;
    uint32_t mAddr = 0;
    uint16_t mHostPort = 0;
};

// The TCP VI Server and the HTTP server on an address of this machine that
// is not loopback: each listens there (as `ss` lists it and a client
// reaches it), and the debug log names that address, not another.
TEST_F(ServerSettingsEngine, AListenAddressOfThisMachineIsWhereTheServersListen) {
    const uint32_t own = OwnNonLoopbackAddress();
    if (own == 0) GTEST_SKIP() << "this machine has no address beyond loopback";
    const std::string at = qxtest::DottedAddress(own);
    ASSERT_NO_FATAL_FAILURE(
        Start("server.tcp.ListenAddress=" + at + "\r\nserver.tcp.port=0\r\n" + "server.tcp.access=\"+127.0.0.1;+" + at +
              "\"\r\n" + "WebServer.Enabled=True\r\nWebServer.Port=0\r\nWebServer.ListenAddress=" + at + "\r\n"));
    const uint16_t tcpPort = TcpPort(), webPort = WebPort();
    ASSERT_TRUE(tcpPort && webPort) << Output();
    EXPECT_TRUE(Listed(own, tcpPort)) << Listeners();
    EXPECT_TRUE(Listed(own, webPort)) << Listeners();
    EXPECT_FALSE(PortListed(tcpPort) && !Listed(own, tcpPort)) << Listeners();
    uint32_t tcpAddr = 0, webAddr = 0;
    uint16_t p = 0;
    EXPECT_TRUE(ListeningOn("TCP VI Server", &tcpAddr, &p)) << Output();
    EXPECT_TRUE(ListeningOn("web Server", &webAddr, &p)) << Output();
    EXPECT_EQ(qxtest::DottedAddress(tcpAddr), at);
    EXPECT_EQ(qxtest::DottedAddress(webAddr), at);
    EXPECT_NE(Log().find("TCP VI Server: listening beyond loopback on " + at), std::string::npos) << Output();
    EXPECT_NE(Log().find("web Server: listening beyond loopback on " + at), std::string::npos) << Output();
    // A client at that address is greeted.
    ts::RawClient c;
    ASSERT_TRUE(c.ConnectTo(own, tcpPort, kReplyMs, own)) << Output();
    EXPECT_TRUE(c.Greet(kReplyMs)) << Output();
}

// Addresses that are not this machine's: each server says on the console,
// with debugging off, that it cannot listen there and why, and listens
// nowhere else; the host protocol serves all the same.
TEST_F(ServerSettingsEngine, AListenAddressNotOfThisMachineIsRefusedWithItsReason) {
    const uint16_t tcpPort = FreePort(), webPort = FreePort();
    ASSERT_TRUE(tcpPort && webPort);
    ASSERT_NO_FATAL_FAILURE(Start("server.tcp.ListenAddress=" + qxtest::DottedAddress(kNotOursTcp) +
                                  "\r\nserver.tcp.port=" + std::to_string(tcpPort) +
                                  "\r\nWebServer.Enabled=True\r\nWebServer.Port=" + std::to_string(webPort) +
                                  "\r\nWebServer.ListenAddress=" + qxtest::DottedAddress(kNotOursHttp) + "\r\n"));
    const std::string tcpLine = "The TCP VI Server cannot listen on 192.0.2.7 port " + std::to_string(tcpPort) +
                                ": the address is not one of this machine's";
    const std::string webLine = "The HTTP server cannot listen on 192.0.2.8 port " + std::to_string(webPort) +
                                ": the address is not one of this machine's";
    ASSERT_TRUE(qxtest::WaitUntil([&] { return Console().find(tcpLine) != std::string::npos; }, kStartMs)) << Output();
    ASSERT_TRUE(qxtest::WaitUntil([&] { return Console().find(webLine) != std::string::npos; }, kStartMs)) << Output();
    EXPECT_FALSE(PortListed(tcpPort)) << Listeners();
    EXPECT_FALSE(PortListed(webPort)) << Listeners();
    EXPECT_EQ(Log().find("listening beyond loopback"), std::string::npos) << Output();
    ExpectHostServed();
}

// With server.vi.callsEnabled=False a client may still open a VI (the
// properties switch is on) but its call is refused with 1032, as an open
// that the switches refuse is; nothing of the VI runs.
TEST_F(ServerSettingsEngine, ACallByReferenceIsRefusedWhileCallsAreOff) {
    ASSERT_NO_FATAL_FAILURE(Start("server.tcp.ListenAddress=" + qxtest::DottedAddress(0x7F000001) +
                                      "\r\nserver.tcp.port=0\r\nserver.vi.callsEnabled=False\r\n",
                                  {"adder.vi"}));
    const uint16_t port = TcpPort();
    ASSERT_NE(port, 0) << Output();
    ts::RawClient c;
    ASSERT_TRUE(c.ConnectTo(0x7F000001, port, kReplyMs)) << Output();
    ASSERT_TRUE(c.Greet(kReplyMs)) << Output();
    const ts::Reply open = Ask(c, kOpenVI, 1,
                               ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", "adder.vi"}), "",
                                                 Td("Func(0; 0 I32 'x', 0 I32 'y', 0x100 I32 'sum')")));
    ASSERT_EQ(open.code, kOpenVIReply) << Output();
    ASSERT_EQ(open.error, 0) << Output();
    ASSERT_GE(open.payload.size(), 4u);
    const int32_t ref = ts::GetLong(open.payload.data());
    ts::Bytes x, y;
    ts::PutLong(&x, 2);
    ts::PutLong(&y, 3);
    std::vector<ts::CallTerminal> terms(3);
    terms[0] = {ts::CallTerminal::kInput, Td("I32"), x};
    terms[1] = {ts::CallTerminal::kInput, Td("I32"), y};
    terms[2].kind = ts::CallTerminal::kWantedOutput;
    for (int32_t uid = 2; uid < 4; ++uid) {
        const ts::Reply call = Ask(c, kCall, uid, ts::CallPayload(ref, terms));
        EXPECT_EQ(call.code, kCallReply) << Output();
        EXPECT_EQ(call.uniqueID, uid);
        EXPECT_EQ(call.error, 1032) << Output();
    }
    // The connection serves on.
    EXPECT_EQ(Ask(c, kPing, 9, {}).code, kPingReply);
}

// Share settings that would take every watched socket (the TCP VI Server's
// 60 and 60, the HTTP server's 45 and 41): each server asking more than is
// left is granted less and the console says so, with debugging off; the
// host protocol keeps its share, and a host is served.
TEST_F(ServerSettingsEngine, ShareSettingsLeaveTheHostItsShare) {
    ASSERT_NO_FATAL_FAILURE(Start("server.tcp.port=0\r\nserver.tcp.SocketShare=60\r\nserver.tcp.MaxConnections=60\r\n"
                                  "WebServer.Enabled=True\r\nWebServer.Port=0\r\nWebServer.SocketShare=45\r\n"
                                  "WebServer.MaxConnections=41\r\n"));
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            return Console().find("NCSetListenerShare: the TCP VI Server asked for 64 watched sockets and was "
                                  "granted ") != std::string::npos;
        },
        kStartMs))
        << Output();
    const std::string console = Console();
    EXPECT_EQ(console.find("the host protocol asked for"), std::string::npos) << Output();
    EXPECT_EQ(Log().find("the host protocol asked for"), std::string::npos) << Output();
    // A host is served, twice (its place is given back in between).
    ExpectHostServed();
    ExpectHostServed();
    EXPECT_EQ(Log().find("Notify failed"), std::string::npos) << Output();
}

// The TCP VI Server admits only 127.0.0.1 by default: a client from another
// address is refused, and the console and the debug log say so, with
// debugging off, once: its next attempt within the minute adds no line.
TEST_F(ServerSettingsEngine, ARefusedClientIsReportedOnceAMinute) {
    ASSERT_NO_FATAL_FAILURE(Start("server.tcp.port=0\r\n"));
    const uint16_t port = TcpPort();
    ASSERT_NE(port, 0) << Output();
    const std::string line =
        "TCP VI Server: refused the connection from " + qxtest::DottedAddress(mAddr) + ": server.tcp.access";
    for (int attempt = 0; attempt < 2; ++attempt) {
        ts::RawClient c;
        ASSERT_TRUE(c.ConnectTo(0x7F000001, port, kReplyMs, mAddr)) << Output();
        // Refused: closed without a greeting. The report, if any, is made
        // before the close.
        EXPECT_TRUE(c.WaitClosed(kReplyMs)) << Output();
        ASSERT_TRUE(qxtest::WaitUntil([&] { return Console().find(line) != std::string::npos; }, kReplyMs)) << Output();
    }
    EXPECT_EQ(Count(Console(), line), 1u) << Output();
    EXPECT_EQ(Count(Log(), line), 1u) << Output();
    // 127.0.0.1 is still served.
    ts::RawClient ok;
    ASSERT_TRUE(ok.ConnectTo(0x7F000001, port, kReplyMs)) << Output();
    EXPECT_TRUE(ok.Greet(kReplyMs)) << Output();
}

} // namespace
