// Program identity, version, debugger hooks and memory statistics over Linux.

#include "platform/sysinfo.h"

#include <sys/random.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/handles.h"
#include "platform/threads.h"

namespace pl {

DWORD GetVersion() {
    // Major 4, minor 0 and build 1381 (0x565) pack to 0x05650004.
    return kOSMajor | (kOSMinor << 8) | (kOSBuild << 16);
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // The caller must set the size field before the call, and it has to match exactly. Otherwise
    // nothing in the record is written.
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
    // A line longer than the buffer arrives in pieces, each tried in turn. Without a match tracer
    // stays 0, which reads as no debugger.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
    std::fclose(f);
    return tracer != 0;
}

void DebugBreak() {
    // Untraced, SIGTRAP would by default end the process, hence the check first.
    if (IsDebuggerPresent()) std::raise(SIGTRAP);
}

// Works within length alone, so the text needs no terminator. "MemAvailable: 2048 kB" gives 2048
// << 10 = 2097152; the unit after the digits is not read.
uint64_t MemAvailableOf(const char* text, size_t length) {
    static constexpr char kKey[] = "MemAvailable:";
    const char* end = text + length;
    for (const char* line = text; line < end;) {
        const char* next = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        const char* lineEnd = next == nullptr ? end : next;
        size_t keyLength = sizeof kKey - 1;
        if (size_t(lineEnd - line) > keyLength && std::memcmp(line, kKey, keyLength) == 0) {
            uint64_t kb = 0;
            const char* p = line + keyLength;
            while (p < lineEnd && *p == ' ')
                ++p;
            for (; p < lineEnd && *p >= '0' && *p <= '9'; ++p) {
                // Keeps kb * 10 + 9 within 64 bits; the check after the loop does the same for the
                // shift by 10.
                if (kb > (UINT64_MAX >> 10) / 10) // saturate instead of wrapping
                    return UINT64_MAX;
                kb = kb * 10 + uint64_t(*p - '0');
            }
            return kb > (UINT64_MAX >> 10) ? UINT64_MAX : kb << 10;
        }
        line = lineEnd + 1;
    }
    return 0;
}

BOOL EtsGetMemoryStats(EtsMemoryStats* stats) {
    if (!stats) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t bytes = 0;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char text[4096];
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = 0;
        bytes = MemAvailableOf(text, n);
    }
    // 0 covers an unopened file, a missing line and a true zero alike. The cast widens freeram
    // before the multiplication, which could wrap where long is 32 bits.
    if (bytes == 0) {
        struct sysinfo info {};
        if (sysinfo(&info) == 0) bytes = uint64_t(info.freeram) * info.mem_unit;
    }
    const uint64_t pages = bytes / 4096;
    // The cap takes effect from 2^32 pages, which is 16 TiB.
    stats->freePages = pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(pages);
    stats->heapFreeBytes = 0;
    return TRUE;
}

BOOL GenerateRandomBytes(void* buf, size_t n) {
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so each round continues at got, and an
    // interrupted call is retried. On failure the buffer may be partly filled; n = 0 succeeds
    // without touching it.
    while (got < n) {
        const ssize_t k = ::getrandom(static_cast<char*>(buf) + got, n - got, 0);
        if (k > 0) {
            got += size_t(k);
        } else if (k < 0 && errno != EINTR) {
            SetLastError(detail::Win32ErrorFromErrno(errno));
            return FALSE;
        }
    }
    return TRUE;
}

BOOL ProcessIsGone(DWORD pid) {
    // kill treats 0 and negative numbers as process groups, and larger values would turn negative
    // in pid_t.
    if (pid == 0 || pid > DWORD(INT32_MAX)) return FALSE;
    // Signal 0 only probes. A process the caller may not signal gives EPERM, so it counts as still
    // there.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

DWORD CurrentProcessNumber() {
    return DWORD(::getpid());
}

} // namespace pl
