// The address space that compiled VI code sees.
//
// On the controller a process never sees addresses at or above 2 GB, and
// compiled code relies on it: it hands the run-time routines a substring
// output as the record's address with bit 31 set, and a string output as the
// plain address of its handle. A 32-bit process on a 64-bit kernel gets its
// stacks and mappings from the top of 4 GB downwards, where a plain address
// has bit 31 set as well. Here the free address space from 2 GB up is
// reserved (inaccessible, uncommitted) before the engine's threads and data
// exist, so that every later mapping (heap, thread stacks, code blocks,
// external code) lands below 2 GB like the controller's. What was mapped
// before (the main thread's stack, the program and its libraries) stays
// where it is. A program that links this module reserves it while the
// loader starts it, before any library is initialised, so that no allocator
// (a memory checker's included) has mapped a region of its own above 2 GB
// first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl {

constexpr uintptr_t kCompiledCodeAddressLimit = 0x80000000u;

// Reserves every free range of addresses at or above kCompiledCodeAddressLimit,
// leaving the main thread's stack room to grow (its size limit, at most
// 256 MB, and the kernel's guard gap). Runs at start-up (see above) and
// again on every call, for what was given back since; answers the bytes
// reserved so far (0 when nothing was free or in a 64-bit build). Linux: the
// gaps of /proc/self/maps, each mapped PROT_NONE with MAP_NORESERVE and
// MAP_FIXED_NOREPLACE (a mapping the kernel places elsewhere is undone),
// read again while a range was taken meanwhile (a few passes at most).
// Allocates nothing.
size_t ReserveUpperAddressSpace();

// Whether the bytes [p, p + size) lie below kCompiledCodeAddressLimit.
inline bool BelowCompiledCodeLimit(const void* p, size_t size) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a < kCompiledCodeAddressLimit && size <= kCompiledCodeAddressLimit - a;
}

} // namespace pl
