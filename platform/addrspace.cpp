// The address space that compiled VI code sees: the upper half reserved.
#include "platform/addrspace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace pl {

namespace {

constexpr uint64_t kTop = 0xFFFFE000ull;         // the end of a 32-bit process's space (64-bit kernel)
constexpr uint64_t kStackRoomMax = 256ull << 20; // room left for the main stack at most
constexpr uint64_t kStackRoomMin = 8ull << 20;   // and at least
constexpr uint64_t kStackGuard = 1ull << 20;     // the kernel's gap below a stack
constexpr uint64_t kPage = 4096;

struct Range {
    uint64_t start, end;
};

// The mappings of the process, in address order, and the main stack's.
bool ReadMappings(std::vector<Range>* maps, Range* stack) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    for (int guard = 0; guard < 100000; ++guard) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(fd);
    *stack = {0, 0};
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        char* end = nullptr;
        const uint64_t lo = std::strtoull(line.c_str(), &end, 16);
        if (!end || *end != '-') continue;
        const uint64_t hi = std::strtoull(end + 1, &end, 16);
        if (hi <= lo) continue;
        maps->push_back({lo, hi});
        if (line.find("[stack]") != std::string::npos) *stack = {lo, hi};
    }
    return true;
}

uint64_t StackRoom() {
    rlimit r{};
    uint64_t room = kStackRoomMax;
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY && uint64_t(r.rlim_cur) < room)
        room = uint64_t(r.rlim_cur);
    return (room < kStackRoomMin ? kStackRoomMin : room) + kStackGuard;
}

// Maps [lo, hi) inaccessible; answers the bytes reserved.
size_t ReserveRange(uint64_t lo, uint64_t hi) {
    lo = (lo + kPage - 1) & ~(kPage - 1);
    hi &= ~(kPage - 1);
    if (hi <= lo) return 0;
    void* want = reinterpret_cast<void*>(uintptr_t(lo));
    const size_t len = size_t(hi - lo);
    void* p = ::mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return 0;
    if (p != want) { // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
        ::munmap(p, len);
        return 0;
    }
    return len;
}

size_t Reserve() {
    if (sizeof(void*) != 4) return 0;
    std::vector<Range> maps;
    Range stack{};
    if (!ReadMappings(&maps, &stack)) return 0;
    // The main stack grows down from its top; nothing is reserved there.
    Range keep{0, 0};
    if (stack.end) {
        const uint64_t room = StackRoom();
        keep = {stack.end > room ? stack.end - room : 0, stack.end};
    }
    size_t total = 0;
    uint64_t from = kCompiledCodeAddressLimit;
    auto gap = [&](uint64_t lo, uint64_t hi) {
        if (lo < from) lo = from;
        if (hi > kTop) hi = kTop;
        if (hi <= lo) return;
        if (keep.end > keep.start && lo < keep.end && hi > keep.start) {
            total += ReserveRange(lo, keep.start > lo ? keep.start : lo);
            total += ReserveRange(keep.end > hi ? hi : keep.end, hi);
            return;
        }
        total += ReserveRange(lo, hi);
    };
    uint64_t prev = 0;
    for (const Range& m : maps) {
        if (m.start > prev) gap(prev, m.start);
        if (m.end > prev) prev = m.end;
    }
    gap(prev, kTop);
    return total;
}

} // namespace

size_t ReserveUpperAddressSpace() {
    static std::once_flag once;
    static size_t reserved = 0;
    std::call_once(once, [] { reserved = Reserve(); });
    return reserved;
}

} // namespace pl
