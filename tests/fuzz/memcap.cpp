// The heap wraps behind the memory cap (see memcap.h). Everything that runs
// inside malloc and free here takes no memory and no lock but a spin lock
// of the trace table; stacks are walked along the frame pointers (the build
// keeps them) and symbolised later, outside the heap.
#include "tests/fuzz/memcap.h"

#include <malloc.h>

#include <atomic>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
void __real_free(void* p);
}

namespace qxfuzz::memcap {
namespace {

std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gBase{0};
std::atomic<int64_t> gPeak{0};
std::atomic<size_t> gCap{0};
std::atomic<bool> gOver{false};
size_t gOverRequest = 0;
int64_t gOverLive = 0;
Stack gOverStack;

// The callers of the wrap, by the frame-pointer chain; skip leaves out the
// frames of this file and the wrap's own.
__attribute__((noinline)) void Callers(Stack* s, int skip) {
    auto** fp = static_cast<void**>(__builtin_frame_address(0));
    int n = 0;
    for (int i = 0; fp && n < kStackDepth; ++i) {
        if (i >= skip) s->pcs[n++] = fp[1];
        auto** next = static_cast<void**>(fp[0]);
        fp = next > fp && next - fp < (1 << 20) ? next : nullptr;
    }
    for (; n < kStackDepth; ++n)
        s->pcs[n] = nullptr;
}

// True when a request of n more bytes is allowed.
__attribute__((noinline)) bool Admit(size_t n) {
    const size_t cap = gCap.load(std::memory_order_relaxed);
    if (cap == 0) return true;
    const int64_t above = gLive.load(std::memory_order_relaxed) - gBase.load(std::memory_order_relaxed);
    if (n <= cap && above + int64_t(n) <= int64_t(cap)) return true;
    bool was = false;
    if (gOver.compare_exchange_strong(was, true)) {
        gOverRequest = n;
        gOverLive = above;
        Callers(&gOverStack, 2); // Admit, the wrap
    }
    return false;
}

// The trace: a fixed table (no allocation inside the heap's entries), its
// slots claimed under a spin lock.
constexpr int kTraceSlots = 8192;
struct TraceSlot {
    void* block;
    size_t size;
    Stack stack;
};
TraceSlot gTrace[kTraceSlots];
std::atomic<bool> gTracing{false};
std::atomic_flag gTraceLock = ATOMIC_FLAG_INIT;

struct TraceHold {
    TraceHold() {
        while (gTraceLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TraceHold() { gTraceLock.clear(std::memory_order_release); }
};

__attribute__((noinline)) void TraceTook(void* p, size_t n) {
    TraceHold hold;
    for (TraceSlot& s : gTrace) {
        if (!s.block) {
            s.block = p;
            s.size = n;
            Callers(&s.stack, 3); // TraceTook, Took, the wrap
            return;
        }
    }
}

void TraceGave(void* p) {
    TraceHold hold;
    for (TraceSlot& s : gTrace)
        if (s.block == p) s.block = nullptr;
}

__attribute__((noinline)) void Took(void* p) {
    if (!p) return;
    const int64_t size = int64_t(malloc_usable_size(p));
    if (gTracing.load(std::memory_order_relaxed)) TraceTook(p, size_t(size));
    const int64_t above = gLive.fetch_add(size, std::memory_order_relaxed) + size - gBase.load();
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (above > peak && !gPeak.compare_exchange_weak(peak, above, std::memory_order_relaxed)) {
    }
}

void Gave(void* p) {
    if (!p) return;
    if (gTracing.load(std::memory_order_relaxed)) TraceGave(p);
    gLive.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
}

} // namespace

void Here(Stack* s) {
    Callers(s, 1);
}

int64_t Live() {
    return gLive.load();
}

void Arm(size_t cap) {
    gBase = gLive.load();
    gPeak = 0;
    gOverRequest = 0;
    gOverLive = 0;
    gOver = false;
    gCap = cap;
}

Result Disarm() {
    gCap = 0;
    Result r;
    r.over = gOver.load();
    if (r.over) {
        r.request = gOverRequest;
        r.liveAtOver = gOverLive;
        r.stack = gOverStack;
    }
    r.peak = gPeak.load();
    return r;
}

void Trace(bool on) {
    if (on) {
        TraceHold hold;
        for (TraceSlot& s : gTrace)
            s.block = nullptr;
    }
    gTracing = on;
}

std::vector<Survivor> Survivors() {
    gTracing = false;
    std::vector<Survivor> out;
    for (const TraceSlot& s : gTrace)
        if (s.block) out.push_back({s.size, s.stack});
    return out;
}

} // namespace qxfuzz::memcap

using namespace qxfuzz::memcap;

extern "C" {

void* __wrap_malloc(size_t n) {
    if (!Admit(n)) return nullptr;
    void* p = __real_malloc(n);
    Took(p);
    return p;
}

void* __wrap_calloc(size_t n, size_t size) {
    if (size && n > SIZE_MAX / size) return nullptr;
    if (!Admit(n * size)) return nullptr;
    void* p = __real_calloc(n, size);
    Took(p);
    return p;
}

void* __wrap_realloc(void* p, size_t n) {
    if (!p) return __wrap_malloc(n);
    const size_t old = malloc_usable_size(p);
    if (n > old && !Admit(n - old)) return nullptr;
    Gave(p);
    void* q = __real_realloc(p, n);
    // A refused resize leaves the old block as it was.
    Took(q ? q : (n ? p : nullptr));
    return q;
}

void __wrap_free(void* p) {
    Gave(p);
    __real_free(p);
}

} // extern "C"
