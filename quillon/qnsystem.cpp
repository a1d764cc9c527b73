// The networking library's platform operations.
//
// The free-memory figure is the kernel's memory statistics (free pages plus
// the kernel heap's free bytes, EtsGetMemoryStats of the platform). The settings
// reader and the message poster hold no state; the figure's source is a seam
// whose least table is the real one (qnmemoryseams.h), replaced by tests only.

#include "quillon/qnsystem.h"

#include "quillon/qnmemoryseams.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/sysinfo.h"

namespace {

// Free pages times 4096 plus the kernel heap's free bytes.
uint64_t KernelAvailableMemory() {
    pl::EtsMemoryStats stats{};
    if (!pl::EtsGetMemoryStats(&stats)) return 0;
    return uint64_t(stats.freePages) * 4096 + stats.heapFreeBytes;
}
constexpr QnMemorySeams kKernelMemory = {&KernelAvailableMemory};

} // namespace

constinit QXSeam<QnMemorySeams> gQnMemorySeams{&kKernelMemory};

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

uint32_t QnAvailableMemory() {
    const uint64_t figure = gQnMemorySeams.Now().available();
    return figure > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(figure);
}
