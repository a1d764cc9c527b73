// The set-up the networking library's benchmarks against a far machine
// share: a loopback subnet 127.0.x.0 of the benchmark's own, the proxied
// host side bound at 127.0.x.2 (QXRT_BIND), and the engine's sockets as the
// library's socket table. The far machine is at 127.0.x.3. The destructor
// takes all of it down again, whatever Start reached.
#pragma once

#include <cstdlib>
#include <string>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "tests/support/qnraw.h"

namespace qxbench {

class SubnetHost {
public:
    SubnetHost() = default;
    SubnetHost(const SubnetHost&) = delete;
    SubnetHost& operator=(const SubnetHost&) = delete;

    // nullptr, or why the set-up did not start (the benchmark skips).
    const char* Start() {
        LeaveSingleThreaded();
        x = qnraw::PickSubnet();
        if (x == 0) return "no free loopback subnet";
        setenv("QXRT_BIND", qnraw::Dotted(x, 2).c_str(), 1);
        mBound = true;
        if (const char* e = mHost.Start()) return e;
        QXWSAData wsa;
        QXWS_WSAStartup(kQXWinSockVersion, &wsa);
        QnBaseInit();
        gQnSocketSeams.Install(&kQnEngineSockets);
        mStarted = true;
        return nullptr;
    }
    ~SubnetHost() {
        if (mStarted) {
            gQnSocketSeams.Remove();
            QXWS_WSACleanup();
        }
        mHost.Stop();
        if (mBound) unsetenv("QXRT_BIND");
    }

    // The far machine's name, 127.0.x.3.
    std::u16string FarMachine() const {
        const std::string dotted = qnraw::Dotted(x, 3);
        return std::u16string(dotted.begin(), dotted.end());
    }

    int x = 0;

private:
    ProxiedHost mHost;
    bool mBound = false;
    bool mStarted = false;
};

} // namespace qxbench
