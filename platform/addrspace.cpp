// The address space that compiled VI code sees: the upper half reserved.
//
// The reservation runs first of all: while the dynamic loader relocates the
// program, from the resolver of an indirect function (below), before any
// library is initialised. A memory checker initialises itself from the
// program's pre-initialisation array and maps its allocator's regions
// wherever the kernel puts them, reusing them for the life of the process;
// run any later, the reservation would leave it regions above 2 GB from
// which it hands out heap blocks. Nothing is set up at that point (no
// thread pointer, no errno, no interposed functions, no shadow memory for a
// checker's instrumentation), so the code that runs then is kept out of the
// sanitizers' instrumentation, calls nothing outside this file (system calls
// are made directly) and allocates nothing: /proc/self/maps is read into a
// fixed buffer, and the free ranges are mapped in passes until none is left.
// The loader gives memory back after that (its cache of library paths), so
// the program's pre-initialisation function reserves again, and so does
// every call of ReserveUpperAddressSpace. A program in which the loader ran
// neither hook is reserved for by its first call.
#include "platform/addrspace.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// Code that may run before the program is initialised.
#define QX_EARLY __attribute__((no_sanitize("address", "undefined"), no_stack_protector, noinline))

namespace pl {

namespace {

constexpr uint64_t kTop = 0xFFFFE000ull;         // the end of a 32-bit process's space (64-bit kernel)
constexpr uint64_t kStackRoomMax = 256ull << 20; // room left for the main stack at most
constexpr uint64_t kStackRoomMin = 8ull << 20;   // and at least
constexpr uint64_t kStackGuard = 1ull << 20;     // the kernel's gap below a stack
constexpr uint64_t kPage = 4096;
constexpr int kMaxGaps = 128; // free ranges taken per pass; the rest in the next
constexpr int kMaxPasses = 8;
constexpr int kLineMax = 512; // what a line of the maps needs: its addresses and "[stack]"

struct Range {
    uint64_t start, end;
};

// What one reading of the maps found: the free ranges at or above the limit
// (the first kMaxGaps of them) and the main stack. Static storage: the
// early code has no room to spare on the loader's stack and may not clear
// a large local (the compiler may call memset for it).
struct Mappings {
    Range gaps[kMaxGaps];
    int count;
    bool more; // free ranges beyond kMaxGaps
    Range stack;
    uint64_t prev; // the end of the mappings read so far
    char line[kLineMax];
    int lineLen;
    char buf[4096];
};
Mappings gMaps;

// A system call, answering the result or -errno.
QX_EARLY long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__i386__)
    long r;
    asm volatile("int $0x80" : "=a"(r) : "0"(n), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
    return r;
#else
    (void)n, (void)a, (void)b, (void)c, (void)d;
    return -ENOSYS;
#endif
}

QX_EARLY bool Failed(long r) {
    return r < 0 && r > -4096;
}

// An anonymous mapping; the result or -errno. The one-argument form of the
// call: its six arguments in memory.
QX_EARLY long Map(uint64_t at, uint64_t len, int prot, int flags) {
    static unsigned long args[6];
    args[0] = (unsigned long)(at);
    args[1] = (unsigned long)(len);
    args[2] = (unsigned long)(prot);
    args[3] = (unsigned long)(flags);
    args[4] = (unsigned long)(-1);
    args[5] = 0;
    return Sys(SYS_mmap, long(args));
}

QX_EARLY void Gap(uint64_t lo, uint64_t hi) {
    if (lo < kCompiledCodeAddressLimit) lo = kCompiledCodeAddressLimit;
    if (hi > kTop) hi = kTop;
    if (hi <= lo) return;
    if (gMaps.count == kMaxGaps) {
        gMaps.more = true;
        return;
    }
    gMaps.gaps[gMaps.count].start = lo;
    gMaps.gaps[gMaps.count].end = hi;
    gMaps.count++;
}

QX_EARLY int HexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One line: "lo-hi perms offset dev inode path".
QX_EARLY void Line(const char* s, int n) {
    int i = 0;
    uint64_t lo = 0, hi = 0;
    for (; i < n && HexDigit(s[i]) >= 0; ++i)
        lo = (lo << 4) | uint64_t(HexDigit(s[i]));
    if (i == 0 || i >= n || s[i] != '-') return;
    const int from = ++i;
    for (; i < n && HexDigit(s[i]) >= 0; ++i)
        hi = (hi << 4) | uint64_t(HexDigit(s[i]));
    if (i == from || hi <= lo) return;
    static const char kStack[] = "[stack]";
    for (int at = i; at + 7 <= n; ++at) {
        int k = 0;
        while (k < 7 && s[at + k] == kStack[k])
            ++k;
        if (k == 7) {
            gMaps.stack.start = lo;
            gMaps.stack.end = hi;
            break;
        }
    }
    if (lo > gMaps.prev) Gap(gMaps.prev, lo);
    if (hi > gMaps.prev) gMaps.prev = hi;
}

// Reads the process's mappings, in address order, into gMaps.
QX_EARLY bool ReadMappings() {
    gMaps.count = 0;
    gMaps.more = false;
    gMaps.stack.start = gMaps.stack.end = 0;
    gMaps.prev = 0;
    gMaps.lineLen = 0;
    static const char kPath[] = "/proc/self/maps";
    const long fd = Sys(SYS_open, long(kPath), O_RDONLY | O_CLOEXEC);
    if (Failed(fd)) return false;
    bool ok = true;
    for (int guard = 0; guard < 1000000; ++guard) {
        const long n = Sys(SYS_read, fd, long(gMaps.buf), long(sizeof gMaps.buf));
        if (n == -EINTR) continue;
        if (Failed(n)) ok = false;
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            const char c = gMaps.buf[i];
            if (c == '\n') {
                Line(gMaps.line, gMaps.lineLen);
                gMaps.lineLen = 0;
            } else if (gMaps.lineLen < kLineMax) { // the rest of a long line (a path) is not needed
                gMaps.line[gMaps.lineLen++] = c;
            }
        }
    }
    if (gMaps.lineLen) Line(gMaps.line, gMaps.lineLen);
    Sys(SYS_close, fd);
    if (ok) Gap(gMaps.prev, kTop);
    return ok;
}

QX_EARLY uint64_t StackRoom() {
    uint64_t room = kStackRoomMax;
    static uint64_t lim[2]; // current, maximum
    if (Sys(SYS_prlimit64, 0, RLIMIT_STACK, 0, long(lim)) == 0 && lim[0] < room) room = lim[0];
    return (room < kStackRoomMin ? kStackRoomMin : room) + kStackGuard;
}

// Maps [lo, hi) inaccessible; answers the bytes reserved. *again is set
// when the range was taken meanwhile, in part or whole, so that the next
// reading of the maps shows what is still free. A range refused for another
// reason (it reaches past the end of the process's space, as under an
// emulator given a smaller one) is tried in halves: the upper one only
// when the lower one could be had, so that the end is found in a few steps.
QX_EARLY uint64_t ReserveRange(uint64_t lo, uint64_t hi, bool* again) {
    lo = (lo + kPage - 1) & ~(kPage - 1);
    hi &= ~(kPage - 1);
    if (hi <= lo) return 0;
    const long p = Map(lo, hi - lo, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE);
    if (Failed(p)) {
        if (p == -EEXIST) {
            *again = true;
            return 0;
        }
        if (hi - lo <= kPage) return 0;
        const uint64_t mid = lo + (((hi - lo) >> 1) & ~(kPage - 1));
        const uint64_t low = ReserveRange(lo, mid, again);
        return low ? low + ReserveRange(mid, hi, again) : 0;
    }
    if (uint64_t(uintptr_t(p)) != lo) { // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere
        Sys(SYS_munmap, p, long(hi - lo));
        *again = true;
        return 0;
    }
    return hi - lo;
}

// One reading of the maps and the reservation of the free ranges it shows;
// *again is set when another pass may find more.
QX_EARLY uint64_t ReservePass(bool* again) {
    if (!ReadMappings()) return 0;
    // The main stack grows down from its top; nothing is reserved there.
    Range keep{0, 0};
    if (gMaps.stack.end) {
        const uint64_t room = StackRoom();
        keep.start = gMaps.stack.end > room ? gMaps.stack.end - room : 0;
        keep.end = gMaps.stack.end;
    }
    *again = gMaps.more;
    uint64_t total = 0;
    for (int i = 0; i < gMaps.count; ++i) {
        const uint64_t lo = gMaps.gaps[i].start;
        const uint64_t hi = gMaps.gaps[i].end;
        if (keep.end > keep.start && lo < keep.end && hi > keep.start) {
            total += ReserveRange(lo, keep.start > lo ? keep.start : lo, again);
            total += ReserveRange(keep.end > hi ? hi : keep.end, hi, again);
            continue;
        }
        total += ReserveRange(lo, hi, again);
    }
    return total;
}

size_t gReserved = 0; // so far

// Reserves what is free now.
QX_EARLY void ReserveFree() {
    if (sizeof(void*) != 4) return;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool again = false;
        gReserved += size_t(ReservePass(&again));
        if (!again) break;
    }
}

// Constant-initialised: usable before any constructor has run.
std::mutex gLock;

} // namespace

size_t ReserveUpperAddressSpace() {
    std::lock_guard<std::mutex> hold(gLock);
    ReserveFree();
    return gReserved;
}

} // namespace pl

// The start-up hooks. The loader calls the resolver of an indirect function
// while it relocates the program (a reference to it below), before the
// constructors and pre-initialisation functions of the program and of every
// library; the function itself does nothing. Then, once the loader is done,
// the program's pre-initialisation function takes what the loader gave back
// (its cache of library paths, mapped while it loaded them).
extern "C" {
QX_EARLY static void QXAddrSpaceNothing() {}
QX_EARLY static void (*QXAddrSpaceResolve())() {
    pl::ReserveFree();
    return &QXAddrSpaceNothing;
}
void QXAddrSpaceStart() __attribute__((ifunc("QXAddrSpaceResolve")));
static void QXAddrSpaceLoaded(int, char**, char**) {
    pl::ReserveUpperAddressSpace();
}
}
__attribute__((used)) static void (*const qxAddrSpaceStart)() = &QXAddrSpaceStart;
__attribute__((section(".preinit_array"), used)) static void (*const qxAddrSpaceLoaded)(int, char**,
                                                                                        char**) = &QXAddrSpaceLoaded;
