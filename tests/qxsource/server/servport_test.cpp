// Service-port lookup against a scripted service locator (locator_fixture.h).
// The engine reaches it through the NC layer, the RT proxy and the in-process
// host side.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/main/eventq.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/server/servport.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/server/locator_fixture.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

using qxtest::PStrBuf;

using qxtest::Locator;
using qxtest::Script;

// The lookup parameters are set through a free function and outlive the test object, so every test
// built on this class puts the defaults back when it ends.
class ServiceLocatorTest : public qxtest::ProxiedNamesFixture {
protected:
    void TearDown() override {
        // Without this reset, a budget of 200 ms or a reply limit of 4096 bytes set by one test
        // would still apply to the next.
        QXSSetServiceLookupParams(QXSServiceLookupParams{});
        ProxiedNamesFixture::TearDown();
    }
};

// The blank line at its end closes the HTTP header, so whatever a test appends is the reply's
// body.
constexpr char kHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// On failure, port is the 7 the test stored beforehand: a failed lookup must leave the caller's
// value alone.
struct ReplyCase {
    const char* body;
    MgErr err;
    uInt16 port;
};

class ServiceLocatorReplyTest : public ServiceLocatorTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ServiceLocatorReplyTest, TheMappingLineGivesThePort) {
    Locator loc;
    loc.Run(Script::kReply, std::string(kHead) + GetParam().body);
    uInt16 port = 7;
    // The service number is 68899, whose low 16 bits are 3363. The request checked below must
    // carry 3363, so the upper bits may not reach the path.
    EXPECT_EQ(LookupServicePort(loc.Addr(), PStrBuf("Line 2"), 0x10000 + 3363, &port, 60000), GetParam().err);
    EXPECT_EQ(port, GetParam().port);
    EXPECT_EQ(loc.Request(), "GET Kelquin/Quorvex%20Real%2DTime/Targets/Line%202/Services/3363 HTTP/1.0\r\n\r\n");
}

// The key matches in any letter case and need not be on the first line. Ports 1 to 65535 are the
// valid range: 65535 passes and 0 fails. 4294971760 is 2^32 + 4464, so a parser that wrapped at 32
// bits would wrongly accept it as 4464.
INSTANTIATE_TEST_SUITE_P(Table, ServiceLocatorReplyTest,
                         ::testing::Values(ReplyCase{"MAPPING=3363\r\n", 0, 3363},
                                           ReplyCase{"other=1\r\nMapping=65535\r\n", 0, 65535},
                                           ReplyCase{"mapping=0\r\n", kNCErrAddr, 7},
                                           // 70000 is not a port (its low 16 bits would be 4464).
                                           ReplyCase{"mapping=70000\r\n", kNCErrAddr, 7},
                                           ReplyCase{"mapping=4294971760\r\n", kNCErrAddr, 7},
                                           ReplyCase{"mapping=\r\n", kNCErrAddr, 7},
                                           // No mapping line: read until the locator closes.
                                           ReplyCase{"nothing here\r\n", kNCErrClosed, 7}));

// Inside a name, space, hyphen and dot become %20, %2D and %2E, while letters and digits stay; the
// slashes between the path's parts are not encoded.
TEST_F(ServiceLocatorTest, NamesAreURLEncoded) {
    char path[256];
    QXSServicePath(PStrBuf("rt-1 a.b"), 3363, path, sizeof path);
    EXPECT_STREQ(path, "Kelquin/Quorvex%20Real%2DTime/Targets/rt%2D1%20a%2Eb/Services/3363");
    uInt16 port = 0;
    EXPECT_EQ(LookupServicePort(0x7F000001, PStrBuf(""), 3363, &port, 1000), kNCErrAddr);
    // A null path is answered with the address error, not dereferenced.
    EXPECT_EQ(QueryServiceLocator(0x7F000001, nullptr, &port, 1000), kNCErrAddr);
}

// A budgetMs of -1 means no time limit, which leaves maxReplyBytes as the only bound on an endless
// reply.
struct SilentCase {
    Script script;
    int32 budgetMs;
    int32 maxReplyBytes;
    MgErr err;
};

class ServiceLocatorSilentTest : public ServiceLocatorTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(ServiceLocatorSilentTest, EveryLookupEnds) {
    QXSServiceLookupParams p;
    p.maxReplyBytes = GetParam().maxReplyBytes;
    // Must come before the lookup, which takes its time limit as an argument but its byte limit
    // from these parameters.
    QXSSetServiceLookupParams(p);
    Locator loc;
    loc.Run(GetParam().script);
    uInt16 port = 0;
    EXPECT_EQ(LookupServicePort(loc.Addr(), PStrBuf("t"), 3363, &port, GetParam().budgetMs), GetParam().err);
    EXPECT_EQ(port, 0);
}

// Each endless row isolates one limit: 1 << 30 bytes is meant to be out of reach within 300 ms, so
// time ends that lookup, while the last row can end only by size.
INSTANTIATE_TEST_SUITE_P(Table, ServiceLocatorSilentTest,
                         ::testing::Values(SilentCase{Script::kSilence, 300, 65536, kNCErrTimeout},
                                           SilentCase{Script::kEndless, 300, 1 << 30, kNCErrTimeout},
                                           // Without a time limit the reply is cut at its byte limit.
                                           SilentCase{Script::kEndless, -1, 4096, kNCErrAddr}));

TEST_F(ServiceLocatorTest, ResolveAsksTheLocatorOnlyForANamedTarget) {
    Locator loc;
    loc.Run(Script::kReply, std::string(kHead) + "mapping=3363\r\n");
    NCAddr a{};
    // A plain dotted address is resolved by itself: the port stays 0 and the locator sees no
    // connection.
    EXPECT_EQ(ResolveServiceAddress(PStrBuf(loc.Dotted()), 3363, &a), 0);
    EXPECT_EQ(a.addr, loc.Addr());
    EXPECT_EQ(NCAddrGetPort(&a), 0);
    // Checked before the named lookup below, which does connect to the locator.
    EXPECT_EQ(loc.Accepted(), 0);
    // The part before "::" names the machine whose locator is asked, and its address is also the
    // one returned; only the port comes from the mapping line.
    mNames->AddForward("rig", loc.Addr());
    EXPECT_EQ(ResolveServiceAddress(PStrBuf("rig::Line 2"), 3363, &a), 0);
    EXPECT_EQ(a.addr, loc.Addr());
    EXPECT_EQ(NCAddrGetPort(&a), 3363);
    EXPECT_EQ(ResolveServiceAddress(PStrBuf("nowhere::Line 2"), 3363, &a), kNCErrAddr);
}

// ResolveServiceAddress takes no time argument, so its limit comes from budgetMs, which must cover
// the host name's resolution too: 200 ms against a delay of 60000.
TEST_F(ServiceLocatorTest, AHostNameThatDoesNotResolveInTheBudgetGives56) {
    QXSServiceLookupParams p;
    p.budgetMs = 200;
    QXSSetServiceLookupParams(p);
    mNames->SetDelay(60000); // ended by the host side's stop
    NCAddr a{};
    EXPECT_EQ(ResolveServiceAddress(PStrBuf("slow::Line 2"), 3363, &a), kNCErrTimeout);
}

TEST_F(ServiceLocatorTest, ACompletionForAFinishedOperationIsReportedAndIgnored) {
    qxtest::ReportCapture reports;
    // Stands in for a blocking call's status record. A status of 0 is not ncInProgress, so both
    // callbacks must treat the operation as already finished.
    struct {
        MgErr status;
        int32 done;
    } st{0, 0};
    NCEvt evt{};
    // Any nonzero error would do: had a callback stored it, st.status would no longer be 0.
    evt.err = 66;
    evt.userData = int32(reinterpret_cast<uintptr_t>(&st));
    RTProxyBlockingCallback(&evt, 0);
    RTProxyBlockingReadCallback(&evt, 0);
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(reports.Count("RTProxyBlockingCallback callback illegally called.  Status variable not ncInProgress.", 2),
              1);
    EXPECT_EQ(
        reports.Count("RTProxyBlockingReadCallback callback illegally called.  Status variable not ncInProgress.", 2),
        1);
}

} // namespace
