// Access checks against real peers: the engine's NC layer through the RT
// proxy and the in-process host side, loopback peers on 127.0.0.2 and
// 127.0.0.3, and host names from the host side's test name table.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/main/eventq.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accessnames.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/conn/access_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

using qxtest::access::HostTable;
using qxtest::access::IP;
using qxtest::nc::Completions;

constexpr int kWaitMs = 20000;

class AccessNetTest : public qxtest::ProxiedNamesFixture {
protected:
    void SetUp() override {
        ProxiedNamesFixture::SetUp();
        QxNameParams p;
        p.boundMs = kWaitMs; // answers are waited for explicitly below
        QxAccessNamesSetParams(p);
    }

    // Asks until the check no longer waits on a name, each time waiting
    // (bounded) for the next answer.
    int32 Decide(TcpAccessTable t, uInt32 peer, int32 strict) {
        for (int i = 0; i < 8; ++i) {
            const uInt32 seen = QxAccessNamesAnswers();
            const int32 r = QXSTcpAccessDecide(t, peer, strict, false);
            if (r != kQXSUndecided) return r;
            // An answer, or the bound after which a missing one decides.
            QxAccessNamesWaitAnswer(seen, QxAccessNamesGetParams().boundMs + 100);
        }
        return kQXSUndecided;
    }
};

// A Linux TCP connection from source to the engine's listener on 127.0.0.1.
int ConnectFrom(const char* source, uInt16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = inet_addr(source);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    return fd;
}

TEST_F(AccessNetTest, AcceptedPeersAreCheckedByTheirOwnAddress) {
    uInt16 port = 0;
    const uInt32 listener = qxtest::nc::ListenLoopback(&port);
    HostTable t({"+127.0.0.2"});
    struct Peer {
        const char* source;
        int32 allowed;
    } peers[] = {{"127.0.0.2", 1}, {"127.0.0.3", 0}};
    for (const Peer& p : peers) {
        const int fd = ConnectFrom(p.source, port);
        Completions accepts;
        uInt32 conn = 0;
        NCAddr peer{};
        MgErr err = NCWaitOnListen(listener, kWaitMs, Completions::Callback, accepts.Data(), &conn, &peer);
        if (err == kNCErrPending) {
            ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return accepts.Count() == 1; }, kWaitMs));
            err = accepts.At(0).evt.err;
            conn = accepts.At(0).evt.u.accept.newConn;
            peer = accepts.At(0).evt.u.accept.peer;
        }
        ASSERT_EQ(err, 0);
        EXPECT_EQ(peer.addr, ntohl(inet_addr(p.source)));
        EXPECT_EQ(QXSTcpAccessAllowed(t.table, peer.addr, 1), p.allowed) << p.source;
        NCClose(conn);
        close(fd);
    }
    NCClose(listener);
}

TEST_F(AccessNetTest, HostNameEntriesResolveThroughTheHostWithoutWaitingAndAreCached) {
    mNames->AddForward("server-1", IP(127, 0, 0, 2));
    HostTable t({"-*", "+Server-1"});
    // The first check does not wait: the name is on its way (the host holds
    // its answer back a while, so that it cannot be there already), the
    // entry counts as unresolvable, "-*" decides.
    mNames->SetDelay(1000);
    const uInt32 seen = QxAccessNamesAnswers();
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(127, 0, 0, 2), 1), 0);
    ASSERT_TRUE(QxAccessNamesWaitAnswer(seen, kWaitMs));
    mNames->SetDelay(0);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(127, 0, 0, 2), 1), 1);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(127, 0, 0, 3), 1), 0);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(127, 0, 0, 2), 0), 1);
    EXPECT_EQ(mNames->Lookups(), 1u); // one look-up for four checks
    QxAccessNamesFlush();
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 2), 1), 1);
    EXPECT_EQ(mNames->Lookups(), 2u);
}

TEST_F(AccessNetTest, AnUnknownOrLateNameDeniesInStrictChecksOnly) {
    HostTable t({"+*", "-server-2"});
    // Unknown name: the host answers "not found".
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 2), 1), 0);
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 2), 0), 1);
    // A name whose answer takes longer than the bound counts as missing, and
    // is not asked again while the first look-up is still under way.
    QxAccessNamesFlush();
    QxNameParams p;
    p.boundMs = 50;
    QxAccessNamesSetParams(p);
    mNames->SetDelay(kWaitMs * 3); // ended by the host side's stop
    HostTable late({"-*", "+late-host"});
    EXPECT_EQ(Decide(late.table, IP(127, 0, 0, 2), 1), 0);
    EXPECT_EQ(Decide(late.table, IP(127, 0, 0, 2), 1), 0);
    EXPECT_EQ(QxAccessNamesForward("late-host", nullptr, 0), QxNameState::kMissing);
    EXPECT_EQ(mNames->Lookups(), 2u); // server-2 once, late-host once
}

TEST_F(AccessNetTest, DomainEntriesTrustOnlyReverseNamesThatResolveBack) {
    mNames->AddReverse(IP(127, 0, 0, 2), "Rig.Lab.example");
    mNames->AddForward("rig.lab.example", IP(127, 0, 0, 2));
    mNames->AddReverse(IP(127, 0, 0, 3), "spoof.lab.example"); // its zone says so; forward does not
    mNames->AddForward("spoof.lab.example", IP(127, 0, 0, 9));
    mNames->AddReverse(IP(127, 0, 0, 4), "lab.example");
    mNames->AddForward("lab.example", IP(127, 0, 0, 4));
    HostTable t({"-*", "+*.lab.example"});
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 2), 1), 1);
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 3), 1), 0);
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 4), 1), 0); // the suffix itself is no member
    EXPECT_EQ(Decide(t.table, IP(127, 0, 0, 7), 1), 0); // no reverse name at all
    HostTable upper({"-*", "+*.LAB.example"});
    EXPECT_EQ(Decide(upper.table, IP(127, 0, 0, 2), 1), 0);
}

TEST_F(AccessNetTest, ReverseNamesReachTheLogWithControlBytesEscaped) {
    const std::string forged = "x.lab.example\r\nQXSTcpAccessAllowed: 10.0.0.1 returns ALLOWED";
    mNames->AddReverse(IP(127, 0, 0, 2), forged);
    mNames->AddForward(forged, IP(127, 0, 0, 2));
    HostTable t({"-*", "+*.lab.example"});
    qxtest::ReportCapture reports;
    Decide(t.table, IP(127, 0, 0, 2), 1);
    for (const auto& r : reports.Reports())
        EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << r.message;
    EXPECT_EQ(reports.Count("QXSTcpAccessAllowed: 10.0.0.1 returns ALLOWED"), 0);
    EXPECT_EQ(reports.Count("  flags 0x0000, dnsName 'x.lab.example\\x0D\\x0Aqxstcpaccessallowed: 10.0.0.1 returns "
                            "allowed', ipName ''"),
              1);
}

} // namespace
