// A machine of real-time points in a process of its own, for the tests that
// run the real qxengine against it: the test program started again to run
// its disabled case WholePointPeer.DISABLED_Serve, which calls
// ServePointMachine. The machine sits at 127.0.x.3 of a loopback subnet
// that PickSubnet found free; the engine's outside sockets go on 127.0.x.2
// (EngineEnv). It serves the process "engine" with one point, "Tank".
//
//     // in the test program, once:
//     TEST(WholePointPeer, DISABLED_Serve) { qxtest::ServePointMachine(); }
//     // in a case:
//     qxtest::PointPeer peer;
//     ASSERT_TRUE(peer.Start(36.625));
//     ... engine started with peer.EngineEnv(), URL peer.Url("Tank") ...
//     EXPECT_EQ(peer.Locates(), "Tank");
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quillon/qnbase.h"
#include "quillon/rtpoints/pointmaster.h"
#include "tests/quillon/peer_process.h"
#include "tests/support/qnpeer.h"
#include "tests/support/qnraw.h"

namespace qxtest {

// The peer's side: serves until told to quit; commands on fd 3, replies on
// fd 4 ("locates": the first name of each locate request the machine's
// process manager got, comma-separated).
inline void ServePointMachine() {
    const char* subnet = std::getenv("QX_WHOLE_PEER_SUBNET");
    const char* value = std::getenv("QX_WHOLE_PEER_VALUE");
    ASSERT_NE(subnet, nullptr);
    // The networking library's base state, as the engine's start-up sets it up.
    ASSERT_TRUE(QnBaseInit());
    ASSERT_TRUE(QnRealTimeInit());
    struct Uninit {
        ~Uninit() {
            QnRealTimeUninit();
            QnBaseUninit();
        }
    } uninit;
    const int x = std::atoi(subnet);
    const std::string dotted = qnraw::Dotted(x, 3);
    qnpeer::Machine machine(qnraw::Address(x, 3), std::u16string(dotted.begin(), dotted.end()), u"engine", u"svc");
    if (value) machine.value = std::atof(value);
    ASSERT_TRUE(machine.Ok());
    ASSERT_TRUE(qntest::WriteLine(qntest::kReplyFd, "ready"));
    std::string line;
    while (qntest::ReadLine(qntest::kCommandFd, &line, 600000)) {
        if (line == "quit") {
            qntest::WriteLine(qntest::kReplyFd, "bye");
            return;
        }
        if (line == "locates") {
            std::string names;
            for (const auto& list : machine.Locates())
                if (!list.empty()) names += (names.empty() ? "" : ",") + std::string(list[0].begin(), list[0].end());
            qntest::WriteLine(qntest::kReplyFd, names);
        }
    }
}

// The test's side.
class PointPeer {
public:
    PointPeer() = default;
    PointPeer(const PointPeer&) = delete;
    PointPeer& operator=(const PointPeer&) = delete;
    ~PointPeer() { Stop(); }

    // Picks a free subnet and starts the machine with its point's value;
    // true once it is ready.
    bool Start(double value) {
        if (mClaim >= 0) close(mClaim);
        mClaim = -1;
        mSubnet = qnraw::PickSubnet(&mClaim);
        if (mSubnet == 0) return false;
        if (!mPeer.Start("WholePointPeer.DISABLED_Serve", {"QX_WHOLE_PEER_SUBNET=" + std::to_string(mSubnet),
                                                           "QX_WHOLE_PEER_VALUE=" + std::to_string(value)}))
            return false;
        mStarted = true;
        return mPeer.Read() == "ready";
    }

    // Asks the machine to quit; its exit status (0 when all went well), or
    // 0 when it was not started.
    int Stop() {
        if (mClaim >= 0) close(mClaim);
        mClaim = -1;
        if (!mStarted) return 0;
        mStarted = false;
        const bool bye = mPeer.Ask("quit") == "bye";
        const int status = mPeer.Finish();
        return bye ? status : (status != 0 ? status : -1);
    }

    int Subnet() const { return mSubnet; }
    // The machine's address, dotted.
    std::string Machine() const { return qnraw::Dotted(mSubnet, 3); }
    // The "quillon" URL of one of its points.
    std::string Url(const std::string& point) const { return "quillon://" + Machine() + "/engine/" + point; }
    // The engine's settings: its outside sockets on 127.0.x.2, its
    // broadcasts (the classified ads) to both machines.
    std::vector<std::string> EngineEnv() const {
        return {"QXRT_BIND=" + qnraw::Dotted(mSubnet, 2),
                "QXRT_BROADCAST=" + qnraw::Dotted(mSubnet, 2) + "," + qnraw::Dotted(mSubnet, 3)};
    }
    std::string Locates() { return mPeer.Ask("locates"); }

private:
    int mSubnet = 0;
    // The socket that claims the subnet while the machine runs (-1: none).
    int mClaim = -1;
    bool mStarted = false;
    qntest::PeerProcess mPeer;
};

} // namespace qxtest
