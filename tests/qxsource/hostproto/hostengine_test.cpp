// The real qxengine program serving a host: started in a temporary target
// root whose preference file puts the listener on a free loopback address, it accepts the
// test host's connect record, answers pings, takes the host's disconnect and
// quits in order on SIGTERM. Every wait is bounded. The listener keeps the
// protocol's own port (3079), as the program starts without a port setting;
// the address is this case's alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kStartMs = qxtest::kEngineStartMs;

class QxEngineHost : public ::testing::Test {
protected:
    void SetUp() override {
        mAddr = qxtest::PickLoopbackAddress({3079});
        ASSERT_NE(mAddr, 0u) << "no free loopback address";
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\nRT_FPProtocol.BindAddress=" +
                                                         qxtest::DottedAddress(mAddr) + "\nserver.tcp.enabled=False\n");
    }
    // The program's output goes to a file: nothing to drain.
    bool Start() { return mEngine.Start(QXENGINE_PATH, mRoot.Dir(), mRoot.Host("engine-output.txt")); }
    std::string Output() { return mEngine.Output(); }

    qxtest::TempTargetRoot mRoot;
    qxtest::EngineProcess mEngine;
    uint32_t mAddr = 0;
};

TEST_F(QxEngineHost, ServesAHostAndQuitsInOrder) {
    ASSERT_TRUE(Start());
    // The listener is up once a connect succeeds (bounded retries).
    qxtest::HostClient h;
    ASSERT_TRUE(
        qxtest::WaitUntil([&] { return h.Connect(mAddr, 3079, 2000); }, kStartMs, [] { poll(nullptr, 0, 100); }))
        << Output();
    qxtest::TargetRecord r;
    ASSERT_TRUE(h.Login("", &r)) << Output();
    EXPECT_EQ(r.magic, "QFPP");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.processor, "i386");
    for (int i = 0; i < 10; ++i) {
        qxtest::HostPacket ack;
        ASSERT_TRUE(h.Ping(&ack)) << Output();
        EXPECT_EQ(ack.Word(5), 0);
    }
    h.Send(11); // kOpDisconnect
    EXPECT_TRUE(h.WaitClosed());
    const int status = mEngine.Stop(kStartMs);
    ASSERT_NE(status, -1) << Output();
    EXPECT_TRUE(WIFEXITED(status)) << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
}

} // namespace
