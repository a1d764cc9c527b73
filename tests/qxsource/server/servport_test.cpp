// Service-port lookup against a scripted service locator: a Linux listener
// of the test on 127.0.0.N:3580 that reads the request and answers as the
// case says (a reply, silence, lines without end). The engine reaches it
// through the NC layer, the RT proxy and the in-process host side.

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
#include "mgsource/connect.h"
#include "mgsource/eventq.h"
#include "mgsource/occurmgr.h"
#include "qxsource/rtproxysock.h"
#include "qxsource/server/accessnames.h"
#include "qxsource/server/servport.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/rtproxy_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

using qxtest::PStrBuf;

enum class Script { kReply, kSilence, kEndless };

// The scripted locator: one connection at a time, on the first free address
// of 127.0.0.50 .. 127.0.0.69 (the port is fixed).
class Locator {
public:
    Locator() {
        for (int n = 50; n < 70 && mFd < 0; ++n) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kQXSServiceLocatorPort);
            sa.sin_addr.s_addr = htonl(0x7F000000u | uInt32(n));
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0) {
                mFd = fd;
                mAddr = 0x7F000000u | uInt32(n);
            } else {
                close(fd);
            }
        }
        EXPECT_GE(mFd, 0) << "no free 127.0.0.N:3580";
    }
    ~Locator() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mFd >= 0) close(mFd);
    }

    void Run(Script script, std::string reply = {}) {
        mThread = std::thread([this, script, reply] { Serve(script, reply); });
    }
    uInt32 Addr() const { return mAddr; }
    std::string Request() {
        std::lock_guard<std::mutex> g(mLock);
        return mRequest;
    }
    int Accepted() const { return mAccepted.load(); }

private:
    // Waits for fd to become ready while the test runs (bounded by the stop).
    bool Ready(int fd, short events) {
        pollfd p{fd, events, 0};
        while (!mStop) {
            const int r = poll(&p, 1, 20);
            if (r > 0) return true;
            if (r < 0) return false;
        }
        return false;
    }
    void Serve(Script script, const std::string& reply) {
        if (!Ready(mFd, POLLIN)) return;
        const int c = accept(mFd, nullptr, nullptr);
        if (c < 0) return;
        ++mAccepted;
        std::string req;
        char buf[512];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 4096 && Ready(c, POLLIN)) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        {
            std::lock_guard<std::mutex> g(mLock);
            mRequest = req;
        }
        if (script == Script::kReply) {
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else if (script == Script::kEndless) {
            const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
            while (!mStop && Ready(c, POLLOUT))
                if (send(c, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break; // the engine closed
        } else {
            while (!mStop && Ready(c, POLLIN))
                if (recv(c, buf, sizeof buf, 0) <= 0) break; // silent until the engine closes
        }
        close(c);
    }

    int mFd = -1;
    uInt32 mAddr = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAccepted{0};
    std::thread mThread;
    std::mutex mLock;
    std::string mRequest;
};

class ServiceLocatorTest : public qxtest::ProxiedNamesFixture {
protected:
    void TearDown() override {
        QXSSetServiceLookupParams(QXSServiceLookupParams{});
        ProxiedNamesFixture::TearDown();
    }
};

constexpr char kHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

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
    EXPECT_EQ(LookupServicePort(loc.Addr(), PStrBuf("Line 2"), 0x10000 + 3363, &port, 60000), GetParam().err);
    EXPECT_EQ(port, GetParam().port);
    EXPECT_EQ(loc.Request(), "GET Kelquin/Quorvex%20Real%2DTime/Targets/Line%202/Services/3363 HTTP/1.0\r\n\r\n");
}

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

TEST_F(ServiceLocatorTest, NamesAreURLEncoded) {
    char path[256];
    QXSServicePath(PStrBuf("rt-1 a.b"), 3363, path, sizeof path);
    EXPECT_STREQ(path, "Kelquin/Quorvex%20Real%2DTime/Targets/rt%2D1%20a%2Eb/Services/3363");
    uInt16 port = 0;
    EXPECT_EQ(LookupServicePort(0x7F000001, PStrBuf(""), 3363, &port, 1000), kNCErrAddr);
    EXPECT_EQ(QueryServiceLocator(0x7F000001, nullptr, &port, 1000), kNCErrAddr);
}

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
    QXSSetServiceLookupParams(p);
    Locator loc;
    loc.Run(GetParam().script);
    uInt16 port = 0;
    EXPECT_EQ(LookupServicePort(loc.Addr(), PStrBuf("t"), 3363, &port, GetParam().budgetMs), GetParam().err);
    EXPECT_EQ(port, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceLocatorSilentTest,
                         ::testing::Values(SilentCase{Script::kSilence, 300, 65536, kNCErrTimeout},
                                           SilentCase{Script::kEndless, 300, 1 << 30, kNCErrTimeout},
                                           // Without a time limit the reply is cut at its byte limit.
                                           SilentCase{Script::kEndless, -1, 4096, kNCErrAddr}));

TEST_F(ServiceLocatorTest, ResolveAsksTheLocatorOnlyForANamedTarget) {
    Locator loc;
    loc.Run(Script::kReply, std::string(kHead) + "mapping=3363\r\n");
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", loc.Addr() >> 24, (loc.Addr() >> 16) & 0xFF,
                  (loc.Addr() >> 8) & 0xFF, loc.Addr() & 0xFF);
    NCAddr a{};
    EXPECT_EQ(ResolveServiceAddress(PStrBuf(dotted), 3363, &a), 0);
    EXPECT_EQ(a.addr, loc.Addr());
    EXPECT_EQ(NCAddrGetPort(&a), 0);
    EXPECT_EQ(loc.Accepted(), 0);
    mNames->AddForward("rig", loc.Addr());
    EXPECT_EQ(ResolveServiceAddress(PStrBuf("rig::Line 2"), 3363, &a), 0);
    EXPECT_EQ(a.addr, loc.Addr());
    EXPECT_EQ(NCAddrGetPort(&a), 3363);
    EXPECT_EQ(ResolveServiceAddress(PStrBuf("nowhere::Line 2"), 3363, &a), kNCErrAddr);
}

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
    struct {
        MgErr status;
        int32 done;
    } st{0, 0};
    NCEvt evt{};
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
