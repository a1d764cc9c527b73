// qxpointmachine: a machine of real-time points, standing in for another
// controller on the network for the engine's networking library and its
// publishing bridge.
//
//     qxpointmachine [--value V] [--subnet X]
//
// The machine sits at 127.0.X.3 of a loopback subnet of its own (without
// --subnet: the first free one from a place the process id gives), runs
// the classified-ads server there on the protocol's port, a process
// manager for the process "engine" and a point server with one point,
// "Tank", whose value is V (default 10). The engine that reads the point
// puts its outside sockets on 127.0.X.2 (QXRT_BIND) and its broadcasts on
// both machines (QXRT_BROADCAST=127.0.X.2,127.0.X.3); the point's URL is
// quillon://127.0.X.3/engine/Tank.
//
// It prints "ready 127.0.X.3", then serves until told to quit (see
// peerloop.h). Commands: "locates" answers the first name of each locate
// request its process manager got, comma-separated.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillon/qnbase.h"
#include "standins/peers/peerloop.h"
#include "tests/support/qnpeer.h"
#include "tests/support/qnraw.h"

namespace {

constexpr char kUsage[] = "usage: qxpointmachine [--value V] [--subnet X]\n"
                          "  serves the point \"Tank\" (value V, default 10) of the process \"engine\"\n"
                          "  at 127.0.X.3 (127.0.0.3 with --subnet 0); prints \"ready 127.0.X.3\", then\n"
                          "  serves until SIGINT or SIGTERM, or, with a pipe on its standard input,\n"
                          "  answers commands (\"locates\", \"quit\") from it until it ends.\n";

} // namespace

int main(int argc, char** argv) {
    if (qxpeer::Flag(argc, argv, "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    qxpeer::InstallStopSignals();
    const double value = std::atof(qxpeer::Option(argc, argv, "--value", "10").c_str());
    // The subnet is claimed (a socket on its host 1) while the machine runs,
    // so no other picker takes it.
    int claim = -1;
    const std::string given = qxpeer::Option(argc, argv, "--subnet", "");
    const int subnet = given.empty() ? qnraw::PickSubnet(&claim) : std::atoi(given.c_str());
    if (subnet < 0 || subnet > 255 || (given.empty() && subnet == 0)) {
        std::fputs("qxpointmachine: no free loopback subnet (127.0.X.2 and .3 with port 2343 free)\n", stderr);
        return 1;
    }
    // The networking library's base: the machine's buffers and texts use its
    // allocator.
    if (!QnBaseInit()) {
        std::fputs("qxpointmachine: the networking library's base did not start\n", stderr);
        return 1;
    }
    int status = 0;
    {
        const std::string dotted = qnraw::Dotted(subnet, 3);
        qnpeer::Machine machine(qnraw::Address(subnet, 3), std::u16string(dotted.begin(), dotted.end()), u"engine",
                                u"svc");
        machine.value = value;
        if (!machine.Ok()) {
            std::fprintf(stderr, "qxpointmachine: cannot serve at %s (its ports are taken)\n", dotted.c_str());
            status = 1;
        } else {
            qxpeer::Say("ready " + dotted);
            status = qxpeer::ServeCommands([&machine](const std::string& command) -> std::string {
                if (command != "locates") return "unknown command: " + command;
                std::string names;
                for (const auto& list : machine.Locates())
                    if (!list.empty()) {
                        if (!names.empty()) names += ',';
                        names.append(list[0].begin(), list[0].end());
                    }
                return names;
            });
        }
    }
    QnBaseUninit();
    if (claim >= 0) close(claim);
    return status;
}
