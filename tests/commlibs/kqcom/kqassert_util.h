// How a failed assertion of the component core ends the process: the
// internal failure report exits with code 1, or, with the engine's internal
// debugging on, the report returns and the breakpoint trap ends it. Any
// other end (a crash) does not count.
#pragma once

#include <csignal>
#include <sys/wait.h>

inline bool KQAssertEnded(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 1;
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGILL || WTERMSIG(status) == SIGTRAP);
}
