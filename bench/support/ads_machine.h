// The machine of the classified-ads benchmarks: the proxied host side at
// 127.0.x.2 of a loopback subnet of the benchmark's own, the engine's
// sockets as the networking library's socket table, and the server made
// on them. The destructor lets the server go and takes the rest down.
#pragma once

#include <cstdlib>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "quillon/mainsocket.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/uniqueid.h"
#include "tests/support/qnraw.h"

namespace qxbench {

template <class Server> class AdsMachine {
public:
    AdsMachine() = default;
    AdsMachine(const AdsMachine&) = delete;
    AdsMachine& operator=(const AdsMachine&) = delete;

    // nullptr, or why the machine did not start; create(&server) makes the
    // server (0 when it did).
    template <class Create> const char* Start(Create create) {
        LeaveSingleThreaded();
        x = qnraw::PickSubnet();
        if (x == 0) return "no free loopback subnet";
        setenv("QXRT_BIND", qnraw::Dotted(x, 2).c_str(), 1);
        if (const char* e = mHost.Start()) return e;
        QXWSAData wsa;
        QXWS_WSAStartup(kQXWinSockVersion, &wsa);
        QnBaseInit();
        gQnSocketSeams.Install(&kQnEngineSockets);
        mStarted = true;
        QnForgetMachineForTests();
        if (create(&server) != 0) return "no classified-ads server";
        return nullptr;
    }
    ~AdsMachine() {
        if (server != nullptr) server->Release();
        MainSocket::Shutdown();
        if (mStarted) {
            gQnSocketSeams.Remove();
            QXWS_WSACleanup();
        }
        mHost.Stop();
        unsetenv("QXRT_BIND");
    }

    int x = 0;
    Server* server = nullptr;

private:
    ProxiedHost mHost;
    bool mStarted = false;
};

} // namespace qxbench
