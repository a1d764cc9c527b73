// What the whole system's peer programs share: their options, their one
// line of readiness, and the loop that serves commands until they are told
// to quit.
//
// A peer prints "ready <where>" on standard output once it serves. When its
// standard input is a pipe, it answers one line per command line read from
// it ("quit" answers "bye" and ends it), and the pipe's end ends it too, so
// a peer never outlives the program that started it with one. SIGINT and
// SIGTERM end it in any case; started from a terminal (or with its input
// elsewhere) it serves until one comes. Standard output carries nothing
// else; notes go to standard error.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace qxpeer {

inline std::atomic<bool> gStop{false};

inline void OnStopSignal(int) {
    gStop.store(true);
}

// SIGINT and SIGTERM end the command loop; a write to a closed pipe is an
// error of that write, not the end of the program.
inline void InstallStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

inline void Say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The value of option name ("--name value" or "--name=value"), or fallback.
inline std::string Option(int argc, char** argv, const char* name, const std::string& fallback) {
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0 && i + 1 < argc) return argv[i + 1];
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    }
    return fallback;
}

inline bool Flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// Reads command lines until "quit", the end of input or a stop signal;
// answer gives the reply line of every other command. Input that is not a
// pipe is not read: a stop signal alone ends the wait. The exit status.
inline int ServeCommands(const std::function<std::string(const std::string&)>& answer) {
    struct stat in {};
    if (fstat(STDIN_FILENO, &in) != 0 || !S_ISFIFO(in.st_mode)) {
        while (!gStop.load())
            poll(nullptr, 0, 200);
        return 0;
    }
    std::string line;
    while (!gStop.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) return 1;
        if (r <= 0) continue;
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0; // the end of input: whoever started the peer is gone
        if (c != '\n') {
            if (line.size() < 4096) line.push_back(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "quit") {
            Say("bye");
            return 0;
        }
        Say(answer(line));
        line.clear();
    }
    return 0;
}

} // namespace qxpeer
