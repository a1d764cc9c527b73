// The per-case memory cap of the fuzz program. The program is linked with
// the C heap's entries wrapped (-Wl,--wrap=malloc and kin), so every block
// the engine, its operators new and the harness take passes through here,
// whether AddressSanitizer owns the heap (native runs) or the C library
// does (under qemu-user, which ulimit -v does not reach).
//
// While a case is armed, a request that would lift the bytes live since the
// case began above the cap is refused (the caller sees the heap run dry)
// and recorded with its size and the stack that asked. Live bytes are
// counted by the heap's own usable size of each block, taken and given back
// alike, so the count stays exact for blocks taken through the wrap; blocks
// that the C library takes for itself and the program frees only make the
// count lower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxfuzz::memcap {

// Return addresses of a stack, innermost first (the heap's wrap left out).
constexpr int kStackDepth = 24;
struct Stack {
    void* pcs[kStackDepth] = {};
};

// The stack of the caller of Here.
void Here(Stack* s);

// Bytes live on the heap through the wrap (may drift low, see above).
int64_t Live();

// Starts a case: the bytes live now are its base; cap bytes beyond it are
// allowed. 0 disarms.
void Arm(size_t cap);

struct Result {
    bool over = false;      // some request went over the cap
    size_t request = 0;     // the first such request
    int64_t liveAtOver = 0; // bytes live above the base when it came
    Stack stack;            // and who asked
    int64_t peak = 0;       // most bytes live above the base during the case
};
// Ends a case and says how it went.
Result Disarm();

// Leak tracing (for finding what a leaking case leaves behind): while on,
// the blocks taken are recorded with their stacks; Survivors lists those
// still live when it is turned off.
struct Survivor {
    size_t size;
    Stack stack;
};
void Trace(bool on);
std::vector<Survivor> Survivors();

} // namespace qxfuzz::memcap
