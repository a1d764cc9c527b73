// Mutations, the case runner with its watchdog, the crash report and the
// saved cases (see fuzz.h).
#include "tests/fuzz/fuzz.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "tests/fuzz/memcap.h"
#include "tests/fuzz/targets.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace qxfuzz {

const std::vector<Target>& Targets() {
    static const std::vector<Target> all = [] {
        std::vector<Target> t;
        for (auto* add : {AddTypedDataTargets, AddResourceTargets, AddVITargets, AddDioTargets, AddRealTimeTargets,
                          AddGenMgrTargets, AddKQTLTargets, AddFPPacketTargets})
            add(t);
        return t;
    }();
    return all;
}

const Target* FindTarget(const std::string& name) {
    for (const Target& t : Targets())
        if (t.name == name) return &t;
    return nullptr;
}

// ---- Mutations ------------------------------------------------------------------

const std::vector<uint32_t>& SpecialWords() {
    static const std::vector<uint32_t> words = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x40000000};
    return words;
}

namespace {

void PutWord(Bytes& b, size_t at, uint32_t v, int width, bool little) {
    if (at + size_t(width) > b.size()) return;
    for (int i = 0; i < width; ++i) {
        const int shift = little ? 8 * i : 8 * (width - 1 - i);
        b[at + size_t(i)] = uint8_t(v >> shift);
    }
}

// The 16-bit forms of the special values.
uint32_t Narrow(uint32_t v) {
    switch (v) {
    case 0x7FFFFFFF:
        return 0x7FFF;
    case 0x40000000:
        return 0x4000;
    default:
        return v & 0xFFFF;
    }
}

} // namespace

std::vector<Bytes> Sweep(const Seed& seed, size_t limit) {
    std::vector<Bytes> all;
    std::vector<size_t> cuts = seed.cuts;
    if (cuts.empty()) {
        for (size_t n = 0; n < seed.bytes.size(); ++n)
            cuts.push_back(n);
    }
    for (size_t n : cuts)
        if (n < seed.bytes.size()) all.emplace_back(seed.bytes.begin(), seed.bytes.begin() + long(n));
    for (const Word& w : seed.words) {
        for (uint32_t v : SpecialWords()) {
            Bytes b = seed.bytes;
            PutWord(b, w.offset, w.width == 2 ? Narrow(v) : v, w.width, w.little);
            all.push_back(std::move(b));
        }
    }
    if (all.size() <= limit) return all;
    // Evenly spread over the whole set, so both kinds keep their share.
    std::vector<Bytes> some;
    for (size_t i = 0; i < limit; ++i)
        some.push_back(std::move(all[i * all.size() / limit]));
    return some;
}

Mutator::Mutator(uint32_t seed, const std::vector<Seed>& seeds, bool bigEndian)
    : mRng(seed), mSeeds(seeds), mBig(bigEndian) {}

Bytes Mutator::Next() {
    if (mSeeds.empty()) return {};
    mLast = Below(uint32_t(mSeeds.size()));
    const Seed& from = mSeeds[mLast];
    Bytes b = from.bytes;
    const uint32_t edits = 1 + Below(4);
    for (uint32_t i = 0; i < edits; ++i)
        Edit(b, from);
    return b;
}

void Mutator::Edit(Bytes& b, const Seed& from) {
    const std::vector<uint32_t>& special = SpecialWords();
    const uint32_t value = special[Below(uint32_t(special.size()))];
    const size_t at = b.empty() ? 0 : Below(uint32_t(b.size()));
    switch (Below(10)) {
    case 0: // one bit
        if (!b.empty()) b[at] ^= uint8_t(1u << Below(8));
        break;
    case 1: // one byte
        if (!b.empty()) b[at] = uint8_t(mRng());
        break;
    case 2: // a special word at a random offset, aligned or not, mostly in the format's order
    case 3: {
        const int width = Below(3) == 0 ? 2 : 4;
        size_t where = at;
        if (Below(2)) where &= ~size_t(width - 1);
        const bool little = Below(4) == 0 ? mBig : !mBig;
        PutWord(b, where, width == 2 ? Narrow(value) : value, width, little);
        break;
    }
    case 4: // a special value in a word the seed names
    case 5:
        if (!from.words.empty()) {
            const Word& w = from.words[Below(uint32_t(from.words.size()))];
            PutWord(b, w.offset, w.width == 2 ? Narrow(value) : value, w.width, w.little);
        } else if (!b.empty()) {
            b[at] ^= 0x80;
        }
        break;
    case 6: { // truncation, at a boundary when the seed names them
        size_t n = at;
        if (!from.cuts.empty() && Below(2)) n = from.cuts[Below(uint32_t(from.cuts.size()))];
        if (n < b.size()) b.resize(n);
        break;
    }
    case 7: { // the descriptor of another seed
        const Seed& other = mSeeds[Below(uint32_t(mSeeds.size()))];
        if (from.split && other.split && from.split <= b.size()) {
            Bytes swapped(other.bytes.begin(), other.bytes.begin() + long(other.split));
            swapped.insert(swapped.end(), b.begin() + long(from.split), b.end());
            b = std::move(swapped);
        } else if (!b.empty()) {
            b[at] = uint8_t(~b[at]);
        }
        break;
    }
    case 8: { // bytes inserted or removed
        const size_t n = 1 + Below(8);
        if (Below(2)) {
            for (size_t i = 0; i < n; ++i)
                b.insert(b.begin() + long(std::min(at, b.size())), uint8_t(mRng()));
        } else if (at < b.size()) {
            b.erase(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + n)));
        }
        break;
    }
    default: { // a run copied over another place (repeats a structure)
        if (b.size() < 8) break;
        const size_t n = 1 + Below(uint32_t(std::min<size_t>(64, b.size() / 2)));
        const size_t src = Below(uint32_t(b.size() - n));
        const size_t dst = Below(uint32_t(b.size() - n));
        std::memmove(b.data() + dst, b.data() + src, n);
        break;
    }
    }
}

// ---- Crash report -------------------------------------------------------------------

namespace {

// The input being run (read by the crash report, which may run in a signal
// handler: it only reads these and writes to fd 2).
const std::string* gRunningTarget = nullptr;
const Bytes* gRunningInput = nullptr;

void Write2(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t k = write(2, p, n);
        if (k <= 0) return;
        p += k;
        n -= size_t(k);
    }
}

void ReportRunningInput() {
    const std::string* target = gRunningTarget;
    const Bytes* input = gRunningInput;
    if (!target || !input) return;
    static const char kHead[] = "qxfuzz: the input that was running (target ";
    Write2(kHead, sizeof kHead - 1);
    Write2(target->data(), target->size());
    char line[64];
    const int n = std::snprintf(line, sizeof line, ", %zu bytes):\n", input->size());
    Write2(line, size_t(n));
    static const char kDigits[] = "0123456789abcdef";
    char chunk[128];
    size_t used = 0;
    const size_t most = std::min<size_t>(input->size(), 65536);
    for (size_t i = 0; i < most; ++i) {
        chunk[used++] = kDigits[(*input)[i] >> 4];
        chunk[used++] = kDigits[(*input)[i] & 15];
        if (used == 128 || i + 1 == most) {
            Write2(chunk, used);
            used = 0;
        }
    }
    Write2("\n", 1);
}

struct sigaction gOld[32];
const int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The stack of a fatal signal, raw (no allocation of ours: the heap may be
// what broke), for the parent to symbolise.
void WriteSignalStack(const char* header) {
    char line[600];
    Write2(header, std::strlen(header));
    int n = 0;
    // The unwinder, not the frame pointers: the C library's frames (abort,
    // the heap's own checks) keep none.
    void* pcs[40];
    const int depth = backtrace(pcs, 40);
    for (int i = 0; i < depth; ++i) {
        void* pc = pcs[i];
        Dl_info info{};
        if (!dladdr(pc, &info) || !info.dli_fname) continue;
        n = std::snprintf(line, sizeof line, "    %s+0x%lx\n", info.dli_fname,
                          static_cast<unsigned long>(uintptr_t(pc) - 1 - uintptr_t(info.dli_fbase)));
        Write2(line, size_t(n));
    }
}

void OnFatalSignal(int sig) {
    char header[64];
    std::snprintf(header, sizeof header, "qxfuzz: fatal signal %d\n", sig);
    if (gRunningInput) WriteSignalStack(header);
    ReportRunningInput();
    gRunningInput = nullptr; // once
    // The previous handler (a sanitizer's, with its stack) takes it from here.
    sigaction(sig, &gOld[sig], nullptr);
    raise(sig);
}

// The watchdog's signal to the thread running a case that ran too long:
// it shows where that thread is and ends the program.
constexpr int kSlowSignal = SIGUSR2;
void OnSlowSignal(int) {
    WriteSignalStack("qxfuzz: the slow case was at\n");
    ReportRunningInput();
    _exit(kExitSlow);
}

} // namespace

// (below, with the stack printing)
void OnReport(int32 severity, const char* file, int32 line, const char* message, void*);

void InstallCrashReport() {
    static bool done = false;
    if (done) return;
    done = true;
    // For the rest of the run.
    static constexpr DbgReportSeams kReports = {&OnReport, nullptr};
    gDbgReportSeams.Install(&kReports);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(&ReportRunningInput);
    for (int sig : kFatal) {
        struct sigaction sa {};
        sa.sa_handler = &OnFatalSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_NODEFER;
        sigaction(sig, &sa, &gOld[sig]);
    }
    struct sigaction slow {};
    slow.sa_handler = &OnSlowSignal;
    sigemptyset(&slow.sa_mask);
    sigaction(kSlowSignal, &slow, nullptr);
}

// ---- The watchdog -------------------------------------------------------------------

namespace {

// One thread for the program's life: it waits for the armed case's
// deadline and ends the program with the input when it passes.
class Watchdog {
public:
    // One per process: a child made by fork has none of its parent's threads.
    static Watchdog& Get() {
        static Watchdog* w = nullptr; // never destroyed: the thread outlives main
        static pid_t owner = 0;
        if (!w || owner != getpid()) {
            w = new Watchdog;
            owner = getpid();
        }
        return *w;
    }
    void Arm(int32_t seconds) {
        std::lock_guard hold(mLock);
        mCaseThread = pthread_self();
        mArmed = true;
        ++mGeneration;
        mSeconds = seconds;
        mDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        mWake.notify_one();
    }
    void Disarm() {
        std::lock_guard hold(mLock);
        mArmed = false;
    }

private:
    Watchdog() {
        std::thread([this] { Loop(); }).detach();
    }
    void Loop() {
        std::unique_lock hold(mLock);
        for (;;) {
            if (!mArmed) {
                mWake.wait(hold);
                continue;
            }
            const uint64_t generation = mGeneration;
            const auto deadline = mDeadline;
            mWake.wait_until(hold, deadline, [&] { return !mArmed || mGeneration != generation; });
            if (mArmed && mGeneration == generation && std::chrono::steady_clock::now() >= deadline) {
                char line[96];
                const int n =
                    std::snprintf(line, sizeof line, "qxfuzz: a case ran over its limit of %d s\n", int(mSeconds));
                Write2(line, size_t(n));
                // The case's thread shows where it is and ends the program;
                // should it not, the watchdog does.
                pthread_kill(mCaseThread, kSlowSignal);
                mWake.wait_for(hold, std::chrono::seconds(5));
                ReportRunningInput();
                _exit(kExitSlow);
            }
        }
    }

    std::mutex mLock;
    std::condition_variable mWake;
    pthread_t mCaseThread{};
    bool mArmed = false;
    uint64_t mGeneration = 0;
    int32_t mSeconds = 0;
    std::chrono::steady_clock::time_point mDeadline;
};

} // namespace

// ---- Cases --------------------------------------------------------------------------

Limits& CurrentLimits() {
    static Limits limits;
    return limits;
}

const char* VerdictName(Verdict v) {
    switch (v) {
    case Verdict::kPass:
        return "pass";
    case Verdict::kOverCap:
        return "cap";
    case Verdict::kLeak:
        return "leak";
    case Verdict::kSlow:
        return "slow";
    }
    return "?";
}

namespace {

// A stack as the process sees it: one line per frame, "    MODULE+0xOFFSET".
std::string RawStack(const memcap::Stack& stack) {
    std::string text;
    for (void* pc : stack.pcs) {
        if (!pc) break;
        Dl_info info{};
        if (!dladdr(pc, &info) || !info.dli_fname) {
            text += "    ?\n";
            continue;
        }
        char place[32];
        std::snprintf(place, sizeof place, "+0x%lx\n",
                      static_cast<unsigned long>(uintptr_t(pc) - 1 - uintptr_t(info.dli_fbase)));
        text += "    " + std::string(info.dli_fname) + place;
    }
    return text;
}

// Stacks printed raw by children (which lose what they learn) and
// symbolised by the parent, which keeps what it learnt.
bool gRawStacks = false;

// A stack as text: raw in a child, else symbolised.
std::string StackText(const memcap::Stack& stack) {
    return gRawStacks ? RawStack(stack) : SymbolizeReport(RawStack(stack));
}

} // namespace

void UseRawStacks() {
    gRawStacks = true;
}

std::string SymbolizeReport(const std::string& report) {
    // Function and place by addr2line (a host tool), one run per module for
    // the frames not known yet; without it the frame stays as it is.
    static auto* known = new std::map<std::string, std::string>;
    static const std::regex kFrame(R"(^    (\S+)\+0x([0-9a-f]+)$)");
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::map<std::string, std::vector<std::string>> wanted; // module -> offsets
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, kFrame) && !known->count(line)) wanted[m[1]].push_back(m[2]);
    }
    for (const auto& [module, offsets] : wanted) {
        std::string command = "addr2line -f -C -e '" + module + "'";
        for (const std::string& o : offsets)
            command += " 0x" + o;
        command += " 2>/dev/null";
        FILE* p = popen(command.c_str(), "r");
        if (!p) continue;
        for (const std::string& o : offsets) {
            char fn[1024] = "", at[512] = "";
            if (!std::fgets(fn, sizeof fn, p) || !std::fgets(at, sizeof at, p)) break;
            fn[std::strcspn(fn, "\n")] = 0;
            at[std::strcspn(at, "\n")] = 0;
            (*known)["    " + module + "+0x" + o] = fn[0] == '?' ? "" : std::string(fn) + " " + at;
        }
        pclose(p);
    }
    // The harness's own frames (from the case runner on) and those of the
    // standard library's templates say nothing.
    std::string out;
    bool inStack = false, cut = false;
    for (const std::string& line : lines) {
        const auto found = known->find(line);
        const bool frame = found != known->end();
        if (!frame) {
            inStack = cut = false;
            out += line + "\n";
            continue;
        }
        if (!inStack) inStack = true;
        const std::string& where = found->second.empty() ? line.substr(4) : found->second;
        if (where.rfind("qxfuzz::RunCase", 0) == 0) cut = true;
        if (cut || where.find("/usr/include/") != std::string::npos) continue;
        out += "    " + where + "\n";
    }
    return out;
}

namespace {} // namespace

// The engine's reports: a fatal one (DAbort, which then ends the program at
// once) is a crash; the input goes with it.
void OnReport(int32 severity, const char* file, int32 line, const char* message, void*) {
    if (severity != kDbgAbort) return;
    char text[400];
    const int n = std::snprintf(text, sizeof text, "qxfuzz: fatal report: %s:%d: %s\n", file ? file : "?", int(line),
                                message ? message : "");
    Write2(text, size_t(n));
    memcap::Stack stack;
    memcap::Here(&stack);
    const std::string where = StackText(stack);
    Write2(where.data(), where.size());
    ReportRunningInput();
    gRunningInput = nullptr;
}

namespace {

struct Counts {
    int64_t handles, heap;
};

Counts Measure() {
    return {MemHandleBytes(), memcap::Live()};
}

} // namespace

Outcome RunCase(const Target& target, const Bytes& input) {
    gRunningTarget = &target.name;
    gRunningInput = &input;
    const Limits& limits = CurrentLimits();
    Watchdog::Get(); // its thread starts outside any case's counts
    Outcome out;
    // A delta may be a cache the first runs filled: a leak is one that every
    // run of the same input shows again. Three runs: a cache that follows a
    // folder's changes as the kernel reports them (the drive layer's listings)
    // takes in at the next look-up what the run before changed, so it settles
    // only in the second run.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Counts before = Measure();
        Watchdog::Get().Arm(limits.caseSeconds);
        memcap::Arm(limits.capBytes);
        target.run(input);
        const memcap::Result mem = memcap::Disarm();
        Watchdog::Get().Disarm();
        const Counts after = Measure();
        if (mem.over) {
            out.verdict = Verdict::kOverCap;
            out.detail = "an allocation of " + std::to_string(mem.request) + " bytes with " +
                         std::to_string(mem.liveAtOver) + " live went over the cap of " +
                         std::to_string(limits.capBytes) + ", asked by\n" + StackText(mem.stack);
            break;
        }
        if (target.leftover) {
            const std::string left = target.leftover();
            if (!left.empty()) {
                out.verdict = Verdict::kLeak;
                out.detail = left;
                break;
            }
        }
        if (!target.leakCheck) break;
        if (after.handles <= before.handles && after.heap <= before.heap) {
            out = Outcome{};
            break;
        }
        out.verdict = Verdict::kLeak;
        out.detail = after.handles > before.handles
                         ? std::to_string(after.handles - before.handles) + " handle bytes left behind"
                         : std::to_string(after.heap - before.heap) + " heap bytes left behind";
    }
    // A leaking case runs once more with its blocks traced: what it leaves
    // is shown with the stacks that took it.
    if (out.verdict == Verdict::kLeak) {
        memcap::Trace(true);
        target.run(input);
        std::vector<memcap::Survivor> left = memcap::Survivors();
        if (left.size() > 20) left.resize(20);
        std::string raw;
        for (const memcap::Survivor& v : left)
            raw += "\n" + std::to_string(v.size) + " bytes left, taken by\n" + RawStack(v.stack);
        out.detail += gRawStacks ? raw : SymbolizeReport(raw);
    }
    gRunningInput = nullptr;
    gRunningTarget = nullptr;
    return out;
}

std::string Hex(const Bytes& b, size_t most) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size() && i < most; ++i) {
        s += kDigits[b[i] >> 4];
        s += kDigits[b[i] & 15];
    }
    if (b.size() > most) s += "...";
    return s;
}

std::vector<std::pair<std::string, Bytes>> LoadCases(const std::string& dir) {
    std::vector<std::pair<std::string, Bytes>> cases;
    DIR* d = opendir(dir.c_str());
    if (!d) return cases;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name == "README") continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        if (!in) continue;
        cases.emplace_back(name, Bytes(std::istreambuf_iterator<char>(in), {}));
    }
    closedir(d);
    std::sort(cases.begin(), cases.end());
    return cases;
}

} // namespace qxfuzz
