// The networking library's platform operations.
//
// On the controller the free-memory figure is the kernel's memory
// statistics (free pages plus the kernel heap's free bytes); here it is the
// figure Linux gives for memory available to new allocations. The settings
// reader and the message poster hold no state; the memory hook is one atomic
// pointer, set by tests only.

#include "quillon/qnsystem.h"

#include <sys/sysinfo.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<QnMemoryFigure> gMemoryHook{nullptr};

uint64_t LinuxAvailableMemory() {
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char text[4096];
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = 0;
        if (uint64_t figure = QnMemAvailableOf(text, n)) return figure;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    return uint64_t(info.freeram) * info.mem_unit;
}

} // namespace

size_t QnTraceFormat(char* buf, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, kQnTraceSize, format, args);
    va_end(args);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    if (size_t(n) < kQnTraceSize) return size_t(n);
    std::memcpy(buf + kQnTraceSize - 4, "...", 4);
    return kQnTraceSize - 1;
}

int32_t QnProfileGetInt(const char*, const char*, int32_t defaultValue, const char*) {
    return defaultValue;
}

int32_t QnPostWindowMessage(void*, uint32_t, uintptr_t, intptr_t) {
    return 1;
}

uint64_t QnMemAvailableOf(const char* text, size_t length) {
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

uint32_t QnAvailableMemory() {
    QnMemoryFigure hook = gMemoryHook.load();
    uint64_t figure = hook != nullptr ? hook() : LinuxAvailableMemory();
    return figure > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(figure);
}

QnMemoryFigure QnSetAvailableMemoryHook(QnMemoryFigure hook) {
    return gMemoryHook.exchange(hook);
}
