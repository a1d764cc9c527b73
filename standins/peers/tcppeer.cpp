// qxtcppeer: a TCP peer that answers what it gets, standing in for another
// program on the network.
//
//     qxtcppeer [--address A] [--port P] [--length N]
//
// It listens on A:P (default 127.0.0.1 at a port the system picks) and takes
// connections one after the other. From each it reads a message of N bytes
// (default 12, the length of "whole system"; fewer when the other end stops
// sending for 10 seconds or closes) and answers with the sum of the
// message's bytes as a 32-bit little-endian word, then waits (at most 10
// seconds) for the other end to close.
//
// It prints "ready A:P", then serves until told to quit (see peerloop.h);
// every message it got is noted on standard error. Commands: "messages"
// answers the number of messages answered so far.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "standins/peers/peerloop.h"

namespace {

constexpr char kUsage[] = "usage: qxtcppeer [--address A] [--port P] [--length N]\n"
                          "  answers each message of N bytes (default 12) with the sum of its bytes\n"
                          "  (32-bit little-endian); prints \"ready A:P\", then serves until SIGINT or\n"
                          "  SIGTERM, or, with a pipe on its standard input, answers commands\n"
                          "  (\"messages\", \"quit\") from it until it ends.\n";

constexpr int kWaitMs = 10000;

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// The text as a C-like quoted string for the notes.
std::string Quoted(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// Serves one connection: the message, the answer, the close.
void Serve(int c, size_t length, std::atomic<int>* answered) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < length && !qxpeer::gStop.load()) {
        pollfd p{c, POLLIN, 0};
        const int r = poll(&p, 1, std::min(MsLeft(deadline), 200));
        if (r == 0 && MsLeft(deadline) == 0) break;
        if (r <= 0) continue;
        char buf[256];
        const ssize_t n = read(c, buf, std::min(sizeof buf, length - got.size()));
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    uint32_t sum = 0;
    for (unsigned char b : got)
        sum += b;
    const uint8_t le[4] = {uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)};
    const bool sent = send(c, le, sizeof le, MSG_NOSIGNAL) == ssize_t(sizeof le);
    std::fprintf(stderr, "qxtcppeer: got %s, %s %u\n", Quoted(got).c_str(), sent ? "answered" : "could not answer",
                 unsigned(sum));
    if (sent) answered->fetch_add(1);
    // The other end closes once it has read the answer.
    const auto closeBy = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!qxpeer::gStop.load() && MsLeft(closeBy) > 0) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, std::min(MsLeft(closeBy), 200)) <= 0) continue;
        char buf[256];
        if (read(c, buf, sizeof buf) <= 0) break;
    }
    close(c);
}

} // namespace

int main(int argc, char** argv) {
    if (qxpeer::Flag(argc, argv, "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    qxpeer::InstallStopSignals();
    const std::string address = qxpeer::Option(argc, argv, "--address", "127.0.0.1");
    const int port = std::atoi(qxpeer::Option(argc, argv, "--port", "0").c_str());
    const long length = std::atol(qxpeer::Option(argc, argv, "--length", "12").c_str());
    if (port < 0 || port > 65535 || length < 1 || length > 65536) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    socklen_t n = sizeof a;
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::fprintf(stderr, "qxtcppeer: cannot listen on %s port %d: %s\n", address.c_str(), port,
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    std::atomic<int> answered{0};
    std::thread acceptor([&] {
        while (!qxpeer::gStop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) Serve(c, size_t(length), &answered);
        }
    });
    qxpeer::Say("ready " + address + ":" + std::to_string(ntohs(a.sin_port)));
    const int status = qxpeer::ServeCommands([&answered](const std::string& command) -> std::string {
        if (command != "messages") return "unknown command: " + command;
        return std::to_string(answered.load());
    });
    qxpeer::gStop.store(true);
    acceptor.join();
    close(fd);
    return status;
}
