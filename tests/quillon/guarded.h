// Bytes placed at the very end of a readable page, followed by a page that
// cannot be read: a reader that looks one byte past them faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class GuardedBytes {
public:
    explicit GuardedBytes(const uint8_t* bytes, size_t n) {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        mPages = ((n + page - 1) / page + 1) * page;
        void* m = mmap(nullptr, mPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap");
        mMap = static_cast<uint8_t*>(m);
        if (mprotect(mMap + mPages - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
        mBegin = mMap + mPages - page - n;
        if (n > 0) std::memcpy(mBegin, bytes, n);
        mEnd = mBegin + n;
    }
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) : GuardedBytes(bytes.data(), bytes.size()) {}
    ~GuardedBytes() { munmap(mMap, mPages); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const uint8_t* begin() const { return mBegin; }
    const uint8_t* end() const { return mEnd; }

private:
    uint8_t* mMap = nullptr;
    size_t mPages = 0;
    uint8_t* mBegin = nullptr;
    uint8_t* mEnd = nullptr;
};
