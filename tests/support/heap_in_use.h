// The heap bytes a test program holds, for tests of memory that repeated
// work must give back: the address sanitizer's allocator counts every block
// handed out and not yet freed (a freed block held back in its quarantine
// counts as freed), under the emulator too. A test repeats the work, takes
// the count after a warm-up (caches and pools that fill once are full by
// then) and again at the end, and allows a fixed slack, never one per round.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The allocator's own count (its header is not installed for every target).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qxtest {

// Whether this build can count (the sanitizer builds can).
constexpr bool kCountsHeap =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The bytes handed out and not freed; 0 where the build cannot count.
inline long HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return long(__sanitizer_get_current_allocated_bytes());
#else
    return 0;
#endif
}

} // namespace qxtest
