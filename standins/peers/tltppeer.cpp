// qxtltpserver: a TLTP server that keeps what it is written, standing in
// for a publishing server on the network.
//
//     qxtltpserver [--address A]
//
// It listens on A at the protocol's port 3015 (without --address: the first
// loopback address from a place the process id gives at which that port is
// free), logs every client on at level 3, confirms every item a client
// connects to, acknowledges every write and sends each written value back to
// the client that wrote it, as a server hands an item's new value to its
// subscribers. The scripted server of the tests does the work
// (tests/support/tltpserver.h).
//
// It prints "ready A", then serves until told to quit (see peerloop.h).
// Commands: "writes" answers the number of values written so far.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "standins/peers/peerloop.h"
#include "tests/support/tltpserver.h"

namespace {

constexpr char kUsage[] = "usage: qxtltpserver [--address A]\n"
                          "  serves TLTP at A:3015 (default: a free loopback address), sending every\n"
                          "  written value back; prints \"ready A\", then serves until SIGINT or\n"
                          "  SIGTERM, or, with a pipe on its standard input, answers commands\n"
                          "  (\"writes\", \"quit\") from it until it ends.\n";

// The dotted form of 127.x.y.z from the low 24 bits.
std::string Loopback(uint32_t low) {
    return "127." + std::to_string(low >> 16 & 0xFF) + "." + std::to_string(low >> 8 & 0xFF) + "." +
           std::to_string(low & 0xFF);
}

} // namespace

int main(int argc, char** argv) {
    if (qxpeer::Flag(argc, argv, "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    qxpeer::InstallStopSignals();
    std::string address = qxpeer::Option(argc, argv, "--address", "");
    std::unique_ptr<tltptest::TLTPServer> server;
    if (!address.empty()) {
        server = std::make_unique<tltptest::TLTPServer>(address);
    } else {
        // 127.120.0.0 to 127.123.255.255: apart from the ranges the tests
        // pick their addresses in. The bind is the claim.
        const uint32_t start = (uint32_t(getpid()) * 7919u) % (4u << 16);
        for (uint32_t i = 0; i < 4096; ++i) {
            const uint32_t low = (120u << 16) + (start + i) % (4u << 16);
            if ((low & 0xFF) < 2 || (low & 0xFF) == 255) continue;
            address = Loopback(low);
            server = std::make_unique<tltptest::TLTPServer>(address);
            if (server->Ok()) break;
        }
    }
    if (!server || !server->Ok()) {
        std::fprintf(stderr, "qxtltpserver: cannot listen on %s port %u\n",
                     address.empty() ? "any loopback address" : address.c_str(), unsigned(tltptest::kTLTPPort));
        return 1;
    }
    server->AnswerLogon(3);
    server->ConfirmConnects(true);
    server->ReplyToWrites(true);
    server->EchoWrites(true);
    qxpeer::Say("ready " + address);
    return qxpeer::ServeCommands([&server](const std::string& command) -> std::string {
        if (command != "writes") return "unknown command: " + command;
        const std::vector<tltptest::Message> got = server->Received();
        return std::to_string(tltptest::Count(got, tltptest::kSetVal) +
                              tltptest::Count(got, tltptest::kSetValWithReply));
    });
}
