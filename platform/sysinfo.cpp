// Program identity, version and debugger hooks over Linux.

#include "platform/sysinfo.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/threads.h"

namespace pl {

DWORD GetVersion() {
    return kOSMajor | (kOSMinor << 8) | (kOSBuild << 16);
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwMajorVersion = kOSMajor;
    info->dwMinorVersion = kOSMinor;
    info->dwBuildNumber = kOSBuild;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return TRUE;
}

bool IsDebuggerPresent() {
    // TracerPid in /proc/self/status is non-zero while a debugger is attached.
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
    std::fclose(f);
    return tracer != 0;
}

void DebugBreak() {
    if (IsDebuggerPresent()) std::raise(SIGTRAP);
}

} // namespace pl
