// The upper half of the address space, reserved while the program starts:
// before any library is initialised, a memory checker's allocator included,
// so that whatever is mapped afterwards lies below 2 GB. These tests run
// long after start-up, in a program whose libraries (the C++ runtime, the
// test framework, a checker when there is one) have allocated before them.

#include "platform/addrspace.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/execmem.h"

namespace {

constexpr uint64_t kTop = 0xFFFFE000ull; // the end of a 32-bit process's space (64-bit kernel)
// The room left for the main stack to grow, at most: its limit, the guard gap.
constexpr uint64_t kStackRoom = (256ull + 1) << 20;

// Heap blocks of every size class up to 4 MB, taken and given back, that do
// not lie below 2 GB.
std::vector<std::string> BlocksAbove(const char* who) {
    std::vector<std::string> above;
    for (size_t size = 1; size <= (4u << 20); size += 1 + size / 32) {
        void* m = std::malloc(size);
        char* n = new char[size];
        for (void* p : {m, static_cast<void*>(n)})
            if (!pl::BelowCompiledCodeLimit(p, size))
                above.push_back(std::string(who) + " " + std::to_string(size) + " at " +
                                std::to_string(reinterpret_cast<uintptr_t>(p)));
        std::free(m);
        delete[] n;
    }
    return above;
}

// Whether nothing can be mapped at the page at addr: a mapping that may not
// replace one fails there (taken, or past the end of the process's space),
// or (an emulator's or an older kernel's reading of the flag) lands
// elsewhere.
bool Taken(uint64_t addr) {
    void* want = reinterpret_cast<void*>(uintptr_t(addr));
    void* p = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return true;
    munmap(p, 4096);
    return p != want;
}

TEST(AddressSpace, NothingAboveTwoGigabytesIsFreeButTheMainStacksRoom) {
    const size_t reserved = pl::ReserveUpperAddressSpace();
    EXPECT_GT(reserved, 0u); // under an emulator given 3 GB, a page less than 1 GB
    EXPECT_GE(pl::ReserveUpperAddressSpace(), reserved);
    // The ranges the maps show nothing in (an emulator does not list
    // inaccessible ones, so they may be taken all the same), and the main
    // stack's room to grow.
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t prev = 0, stackEnd = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &lo, &hi) != 2) continue;
        if (line.find("[stack]") != std::string::npos) stackEnd = hi;
        if (lo > prev) gaps.push_back({prev, lo});
        if (hi > prev) prev = hi;
    }
    gaps.push_back({prev, kTop});
    const uint64_t roomStart = stackEnd > kStackRoom ? stackEnd - kStackRoom : 0;
    std::vector<uint64_t> free;
    for (auto [lo, hi] : gaps) {
        if (lo < pl::kCompiledCodeAddressLimit) lo = pl::kCompiledCodeAddressLimit;
        if (hi > kTop) hi = kTop;
        if (hi <= lo) continue;
        // Every page of a small range, every 4 MB and the last page of a large one.
        const uint64_t step = hi - lo <= (16u << 20) ? 4096 : 4u << 20;
        auto probe = [&](uint64_t page) {
            if (stackEnd && page >= roomStart && page < stackEnd) return;
            if (!Taken(page)) free.push_back(page);
        };
        for (uint64_t page = lo; page < hi; page += step)
            probe(page);
        if (step > 4096) probe(hi - 4096);
    }
    EXPECT_TRUE(free.empty()) << free.size() << " pages, first at " << std::hex << free.front();
}

TEST(AddressSpace, HeapBlocksOfEverySizeLieBelowTwoGigabytesOnEveryThread) {
    std::vector<std::string> above = BlocksAbove("main thread");
    std::thread other([&] {
        const std::vector<std::string> more = BlocksAbove("new thread");
        above.insert(above.end(), more.begin(), more.end());
    });
    other.join();
    EXPECT_TRUE(above.empty()) << above.size() << " blocks, first: " << above.front();
}

TEST(AddressSpace, NewMappingsCodeBlocksAndThreadStacksLieBelowTwoGigabytes) {
    constexpr size_t kLen = 1 << 16;
    void* hinted = mmap(reinterpret_cast<void*>(uintptr_t(0xC0000000u)), kLen, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hinted, MAP_FAILED);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(hinted, kLen)) << hinted;
    munmap(hinted, kLen);
    // Single pages go to the highest free range first: none is left above.
    std::vector<void*> pages;
    for (int i = 0; i < 16; ++i) {
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        EXPECT_TRUE(pl::BelowCompiledCodeLimit(page, 4096)) << page;
        pages.push_back(page);
    }
    for (void* page : pages)
        munmap(page, 4096);
    void* code = pl::ExecAlloc(kLen);
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(code, kLen)) << code;
    pl::ExecFree(code);
    uintptr_t local = 0;
    std::thread([&] {
        int here = 0;
        local = reinterpret_cast<uintptr_t>(&here);
    }).join();
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(reinterpret_cast<void*>(local), sizeof(int))) << local;
}

} // namespace
