// Executable memory blocks over mmap and mprotect.
//
// Owns the registry of live blocks (address -> mapped length), so that Seal,
// Unseal, Free and Size accept only blocks made here and know their length.
// A block is never writable and executable at once: the loader writes while
// it is read+write, then seals it read+execute. One mutex guards the
// registry; the mprotect calls run under it so a block cannot be freed while
// its protection changes.

#include "platform/execmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace pl {

namespace {

struct ExecRegistry {
    std::mutex mLock;
    std::map<uintptr_t, size_t> mBlocks;
};

// Made on first use: no static constructor.
ExecRegistry& Registry() {
    static ExecRegistry* r = new ExecRegistry;
    return *r;
}

size_t PageSize() {
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

bool Protect(void* block, int prot) {
    ExecRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    auto it = r.mBlocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == r.mBlocks.end()) return false;
    return mprotect(block, it->second, prot) == 0;
}

} // namespace

void* ExecAlloc(size_t size) {
    size_t page = PageSize();
    if (size == 0) size = 1;
    if (size > SIZE_MAX - page) return nullptr;
    size_t length = (size + page - 1) / page * page;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ExecRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    try {
        r.mBlocks.emplace(reinterpret_cast<uintptr_t>(p), length);
    } catch (...) { // the registry could not grow: give the mapping back
        munmap(p, length);
        return nullptr;
    }
    return p;
}

bool ExecSeal(void* block) {
    return block && Protect(block, PROT_READ | PROT_EXEC);
}

bool ExecUnseal(void* block) {
    return block && Protect(block, PROT_READ | PROT_WRITE);
}

void ExecFree(void* block) {
    if (!block) return;
    ExecRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    auto it = r.mBlocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == r.mBlocks.end()) return; // not ours: leave it alone
    munmap(block, it->second);
    r.mBlocks.erase(it);
}

size_t ExecSize(void* block) {
    ExecRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    auto it = r.mBlocks.find(reinterpret_cast<uintptr_t>(block));
    return it == r.mBlocks.end() ? 0 : it->second;
}

} // namespace pl
