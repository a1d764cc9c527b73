// Reading patched data spaces in the linker tests: the 4-byte word at an
// offset of a data space, and the word a pointer is patched as.
#pragma once

#include <cstdint>
#include <cstring>

#include "qxapi/memory.h"

namespace qxtest {

inline uint32_t Slot(UHandle dsh, int32 off) {
    uint32_t v;
    std::memcpy(&v, *dsh + off, 4);
    return v;
}

inline uint32_t Word(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

} // namespace qxtest
