// The fuzz harness: one target per reader of outside bytes, each with its
// golden seeds, a function that feeds one input to the reader the way the
// engine meets such bytes, and the environment the reader needs.
//
// An input runs as a case: under the memory cap (memcap.h), with a time
// limit kept by a watchdog thread, and with the memory manager's handle
// bytes and the heap's live bytes compared before and after it where the
// target keeps no state between cases. A case passes when the reader
// neither crashes (a signal, an AddressSanitizer or UndefinedBehaviorSanitizer
// report or a fatal engine report ends the process), nor asks for more than
// the cap, nor leaks, nor runs over the limit. Inputs run in child processes
// (children.h), so that a crash ends one child and names its input.
//
// Inputs come from the seeds through seeded mutations (Mutator): bit flips,
// bytes, count and length words set to 0, -1, 2^31-1 and 2^30 (at the words
// a seed names and at random offsets), truncations, inserted and removed
// bytes, and, for inputs that begin with a descriptor, the descriptor of
// another seed. Sweep() gives the deterministic part: every truncation at a
// seed's boundaries and every named word set to every special value.
//
// The same program runs the bounded, deterministic CI pass (GoogleTest, one
// suite per target, fuzz_tests.cpp) and the open-ended search of
// scripts/fuzz (fuzz_main.cpp), which saves failing inputs as cases under
// tests/fuzz/cases/<target>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qxfuzz {

using Bytes = std::vector<uint8_t>;

// A count, length or offset word inside a seed.
struct Word {
    size_t offset = 0;
    uint8_t width = 4;   // 2 or 4
    bool little = false; // byte order of the field
};

struct Seed {
    std::string name;
    Bytes bytes;
    std::vector<Word> words;  // named words (the mutations aim at them)
    std::vector<size_t> cuts; // structure boundaries; empty: every offset
    size_t split = 0;         // end of a leading descriptor that may be swapped (0: none)
};

struct Target {
    std::string name;
    // Environment of the reader, made before the first case and taken down
    // after the last (in each child process, and where seeds are made).
    std::function<void()> start, stop;
    std::function<std::vector<Seed>()> seeds;
    // Feeds one input to the reader.
    std::function<void(const Bytes&)> run;
    // The reader keeps no state between cases: handle bytes and heap bytes
    // must be the same before and after each (a case that leaves more runs
    // again: a cache filled once is no leak).
    bool leakCheck = true;
    // State the reader must be back in after every case (objects of global
    // tables that a second run would reuse rather than make again): "" when
    // it is, else what is left (a leak).
    std::function<std::string()> leftover;
    // The byte order of the format's words.
    bool bigEndian = true;
    // CI: random mutations, and at most this many sweep inputs.
    int32_t ciMutations = 200;
    int32_t ciSweep = 400;
};

// Every target, in a fixed order.
const std::vector<Target>& Targets();
const Target* FindTarget(const std::string& name);

// ---- Mutations ------------------------------------------------------------------

// The special values of count and length words.
const std::vector<uint32_t>& SpecialWords();

// Deterministic inputs of a seed: every truncation at its cuts (or at every
// offset) and every named word set to every special value; at most limit,
// spread evenly over the whole set when there are more.
std::vector<Bytes> Sweep(const Seed& seed, size_t limit);

class Mutator {
public:
    Mutator(uint32_t seed, const std::vector<Seed>& seeds, bool bigEndian);
    // One mutant of a seed chosen at random (1 to 4 stacked edits).
    Bytes Next();
    // Index of the seed the last mutant came from.
    size_t LastSeed() const { return mLast; }

private:
    void Edit(Bytes& b, const Seed& from);
    uint32_t Below(uint32_t n) { return n ? uint32_t(mRng() % n) : 0; }

    std::mt19937 mRng;
    const std::vector<Seed>& mSeeds;
    bool mBig;
    size_t mLast = 0;
};

// ---- Cases --------------------------------------------------------------------------

struct Limits {
    size_t capBytes = 64u << 20; // memory above the case's start
    int32_t caseSeconds = 60;    // wall time of one case (a hang bound, not a speed goal)
};
Limits& CurrentLimits();

enum class Verdict { kPass, kOverCap, kLeak, kSlow };
// Exit status of a program that a case ended: it ran over the time limit.
constexpr int kExitSlow = 4;
const char* VerdictName(Verdict v);

struct Outcome {
    Verdict verdict = Verdict::kPass;
    std::string detail;
};

// Runs one input through a target's reader (its environment started).
Outcome RunCase(const Target& target, const Bytes& input);

// Installs the crash report: when a sanitizer, a fatal signal or a fatal
// engine report (DAbort) ends the process, it prints the stack (raw) and
// the input RunCase was running; a slow case does the same when the
// watchdog stops it.
void InstallCrashReport();

std::string Hex(const Bytes& b, size_t most = 4096);

// Stacks in reports are printed as module and offset (children), and made
// readable by SymbolizeReport (function, file and line, by addr2line) where
// what is learnt is kept (the parent).
void UseRawStacks();
std::string SymbolizeReport(const std::string& report);

// Saved cases of a target: (file name, bytes), sorted by name.
std::vector<std::pair<std::string, Bytes>> LoadCases(const std::string& dir);

// ---- Shared helpers for targets --------------------------------------------------

inline uint32_t GetBE32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint16_t GetBE16(const Bytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
inline void PutBE32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutBE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

} // namespace qxfuzz
