// The machine of the classified-ads benchmarks: the subnet set-up
// (subnet_host.h) and the server made on it. The destructor lets the server
// go and shuts the library's main socket before the set-up goes.
#pragma once

#include "bench/support/subnet_host.h"
#include "quillon/mainsocket.h"
#include "quillon/uniqueid.h"

namespace qxbench {

template <class Server> class AdsMachine {
public:
    // nullptr, or why the machine did not start; create(&server) makes the
    // server (0 when it did).
    template <class Create> const char* Start(Create create) {
        if (const char* e = mSubnet.Start()) return e;
        x = mSubnet.x;
        QnForgetMachineForTests();
        if (create(&server) != 0) return "no classified-ads server";
        return nullptr;
    }
    ~AdsMachine() {
        if (server != nullptr) server->Release();
        MainSocket::Shutdown();
    }

    int x = 0;
    Server* server = nullptr;

private:
    SubnetHost mSubnet;
};

} // namespace qxbench
