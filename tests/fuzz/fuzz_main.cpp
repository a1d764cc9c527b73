// The fuzz program. Without a mode it is the CI pass (GoogleTest, see
// fuzz_tests.cpp); the modes serve scripts/fuzz:
//
//   qxfuzz --list                          the targets, one a line
//   qxfuzz --fuzz [options] [TARGET...]    searches for failing inputs
//   qxfuzz --run TARGET FILE...            runs inputs in this process
//   qxfuzz --shrink TARGET IN OUT [N]      shrinks a failing input (N attempts)
//
// --fuzz runs batches of random mutants, each batch in a child process
// (fork) that copies every input into shared memory before it runs it: when
// the child dies (a crash, a sanitizer report, the watchdog) or reports a
// case over the memory cap or leaking, the parent still has the input. It
// shrinks the input while it fails the same way (each attempt in a child of
// its own) and saves it as <save>/<target>/<kind>-<hash>.
//   --seconds N       total time (default 60)
//   --seed N          first batch's random seed (default from the clock)
//   --batch N         inputs per child (default 500)
//   --case-seconds N  a case's time limit (default 10)
//   --cap-mb N        a case's memory cap (default 64)
//   --save DIR        where found inputs go (default: reported only)
//   --shrink N        attempts to shrink a found input (default 200)
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"

namespace qxfuzz {

void RegisterFuzzTests();

namespace {

constexpr size_t kMostInput = 8u << 20;
constexpr int kExitFinding = 3;

// What a child leaves for its parent.
struct Shared {
    uint32_t size;
    int32_t verdict; // Verdict of a finding the child reported itself
    char target[32];
    uint8_t bytes[kMostInput];
};
Shared* gShared = nullptr;

void CopyAside(const std::string& target, const Bytes& input) {
    const size_t n = std::min(input.size(), kMostInput);
    std::memcpy(gShared->bytes, input.data(), n);
    gShared->size = uint32_t(n);
    std::snprintf(gShared->target, sizeof gShared->target, "%s", target.c_str());
}

struct Options {
    int seconds = 60;
    uint32_t seed = 0;
    bool seedGiven = false;
    int batch = 500;
    int shrink = 200;
    std::string save;
    std::vector<std::string> targets;
};

using Clock = std::chrono::steady_clock;

// How a run of inputs in a child ended: "" when every one passed, else the
// kind ("crash", "slow", "cap", "leak").
std::string KindOf(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return "";
        if (WEXITSTATUS(status) == kExitSlow) return "slow";
        if (WEXITSTATUS(status) == kExitFinding) return VerdictName(Verdict(gShared->verdict));
    }
    return "crash";
}

// What tells one fault from another in a child's report: the place of a
// sanitizer's report, else the first engine frame of a stack, else the kind.
std::string Signature(const std::string& kind, const std::string& report) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(": runtime error:");
        if (at != std::string::npos) return kind + " " + line.substr(0, at);
        if (line.find("ERROR: AddressSanitizer") != std::string::npos) {
            std::string first;
            while (std::getline(lines, line) && first.empty())
                if (line.find(" in ") != std::string::npos && line.find("../../") != std::string::npos &&
                    line.find("tests/fuzz") == std::string::npos)
                    first = line.substr(line.find(" in ") + 4);
            return kind + " asan " + first;
        }
        // A stack of the harness's own report: its first engine frame.
        if (line.rfind("    ", 0) == 0 && line.find("mgsource/memory.cpp") == std::string::npos &&
            line.find("std_new.cpp") == std::string::npos && line.find("tests/fuzz") == std::string::npos)
            return kind + " " + line.substr(4);
    }
    return kind;
}

struct Ending {
    std::string kind;      // "" when it passed
    std::string signature; // kind and place
    std::string report;    // what it wrote to stderr
};

// Runs fn in a child whose stderr goes to a file; how it ended.
template <typename Fn> Ending InChild(Fn fn) {
    char errName[] = "/tmp/qxfuzz-err.XXXXXX";
    const int errFd = mkstemp(errName);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("qxfuzz: fork");
        return {};
    }
    if (pid == 0) {
        if (errFd >= 0) dup2(errFd, 2);
        fn();
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    Ending e;
    e.kind = KindOf(status);
    if (errFd >= 0) {
        std::ifstream in(errName, std::ios::binary);
        e.report.assign(std::istreambuf_iterator<char>(in), {});
        close(errFd);
        unlink(errName);
    }
    if (!e.kind.empty()) e.signature = Signature(e.kind, e.report);
    return e;
}

// Runs one input in a child (the target started there).
Ending Reproduce(const Target& t, const Bytes& input) {
    return InChild([&] {
        t.start();
        const Outcome out = RunCase(t, input);
        if (out.verdict != Verdict::kPass) {
            gShared->verdict = int32_t(out.verdict);
            std::fprintf(stderr, "qxfuzz: %s: %s\n", VerdictName(out.verdict), out.detail.c_str());
            _exit(kExitFinding);
        }
        t.stop();
    });
}

// Smaller inputs that fail the same way (same signature): halves, then
// ever smaller runs removed.
Bytes Shrink(const Target& t, Bytes input, const std::string& signature, int attempts) {
    size_t chunk = input.size() / 2;
    while (attempts > 0 && chunk > 0) {
        bool smaller = false;
        for (size_t at = 0; at + chunk <= input.size() && attempts > 0; at += chunk) {
            Bytes candidate = input;
            candidate.erase(candidate.begin() + long(at), candidate.begin() + long(at + chunk));
            --attempts;
            if (Reproduce(t, candidate).signature == signature) {
                input = std::move(candidate);
                smaller = true;
                break;
            }
        }
        if (!smaller) chunk /= 2;
    }
    return input;
}

// The last lines of a text.
std::string Tail(const std::string& text, int lines) {
    size_t at = text.size();
    for (int n = 0; n <= lines && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::string HashName(const Bytes& b) {
    uint32_t h = 2166136261u;
    for (uint8_t c : b)
        h = (h ^ c) * 16777619u;
    char name[16];
    std::snprintf(name, sizeof name, "%08x", h);
    return name;
}

bool SaveCase(const std::string& dir, const std::string& target, const std::string& name, const Bytes& b) {
    const std::string folder = dir + "/" + target;
    mkdir(dir.c_str(), 0777);
    mkdir(folder.c_str(), 0777);
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

int Fuzz(const Options& o) {
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("qxfuzz: mmap");
        return 2;
    }
    gShared = static_cast<Shared*>(mem);
    std::vector<const Target*> targets;
    for (const std::string& name : o.targets) {
        const Target* t = FindTarget(name);
        if (!t) {
            std::fprintf(stderr, "qxfuzz: no target %s (--list names them)\n", name.c_str());
            return 2;
        }
        targets.push_back(t);
    }
    if (targets.empty())
        for (const Target& t : Targets())
            targets.push_back(&t);
    const uint32_t first = o.seedGiven ? o.seed : uint32_t(Clock::now().time_since_epoch().count());
    std::printf("qxfuzz: %zu targets, %d s, first seed %u\n", targets.size(), o.seconds, first);
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    int found = 0;
    long runs = 0;
    std::set<std::string> seen;
    for (uint32_t batch = 0; Clock::now() < end; ++batch) {
        const Target& t = *targets[batch % targets.size()];
        const uint32_t seed = first + batch;
        gShared->size = 0;
        const Ending e = InChild([&] {
            SetInputObserver(&CopyAside);
            InstallCrashReport();
            t.start();
            const std::vector<Seed> seeds = t.seeds();
            Mutator m(seed, seeds, t.bigEndian);
            for (int i = 0; i < o.batch && Clock::now() < end; ++i) {
                const Outcome out = RunCase(t, m.Next());
                if (out.verdict != Verdict::kPass) {
                    gShared->verdict = int32_t(out.verdict);
                    std::fprintf(stderr, "qxfuzz: %s: %s\n", VerdictName(out.verdict), out.detail.c_str());
                    _exit(kExitFinding);
                }
            }
            t.stop();
        });
        ++runs;
        if (e.kind.empty()) continue;
        ++found;
        Bytes input(gShared->bytes, gShared->bytes + gShared->size);
        const std::string key = t.name + " " + e.signature;
        if (!seen.insert(key).second) {
            std::printf("qxfuzz: %s: seen before: %s\n", t.name.c_str(), e.signature.c_str());
            continue;
        }
        std::printf("qxfuzz: %s: %s (batch seed %u, %zu bytes)\n%s\n", t.name.c_str(), e.signature.c_str(), seed,
                    input.size(), Tail(e.report, 60).c_str());
        const Bytes small = Shrink(t, input, e.signature, o.shrink);
        const std::string name = e.kind + "-" + HashName(small);
        if (o.save.empty()) {
            std::printf("qxfuzz: %s %s (%zu bytes): %s\n", t.name.c_str(), name.c_str(), small.size(),
                        Hex(small, 512).c_str());
        } else if (SaveCase(o.save, t.name, name, small)) {
            std::printf("qxfuzz: saved %s/%s/%s (%zu bytes)\n", o.save.c_str(), t.name.c_str(), name.c_str(),
                        small.size());
        }
        std::fflush(stdout);
    }
    std::printf("qxfuzz: %ld batches, %d failing inputs found\n", runs, found);
    return found ? 1 : 0;
}

int RunFiles(const std::string& name, const std::vector<std::string>& files) {
    const Target* t = FindTarget(name);
    if (!t) {
        std::fprintf(stderr, "qxfuzz: no target %s\n", name.c_str());
        return 2;
    }
    InstallCrashReport();
    t->start();
    int failed = 0;
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        const Bytes b{std::istreambuf_iterator<char>(in), {}};
        const Outcome out = RunCase(*t, b);
        std::printf("%s: %s %s\n", f.c_str(), VerdictName(out.verdict), out.detail.c_str());
        failed += out.verdict != Verdict::kPass;
    }
    t->stop();
    return failed ? 1 : 0;
}

// Shrinks a failing input (in children) and writes the result.
int ShrinkFile(const std::string& name, const std::string& from, const std::string& to, int attempts) {
    const Target* t = FindTarget(name);
    if (!t) {
        std::fprintf(stderr, "qxfuzz: no target %s\n", name.c_str());
        return 2;
    }
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 2;
    gShared = static_cast<Shared*>(mem);
    std::ifstream in(from, std::ios::binary);
    const Bytes input{std::istreambuf_iterator<char>(in), {}};
    const Ending e = Reproduce(*t, input);
    if (e.kind.empty()) {
        std::printf("qxfuzz: %s passes\n", from.c_str());
        return 1;
    }
    const Bytes small = Shrink(*t, input, e.signature, attempts);
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char*>(small.data()), std::streamsize(small.size()));
    std::printf("qxfuzz: %s: %s; %zu bytes left of %zu\n", to.c_str(), e.signature.c_str(), small.size(), input.size());
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: qxfuzz [--list | --fuzz [options] [TARGET...] | --run TARGET FILE... |\n"
                         "              --shrink TARGET IN OUT [ATTEMPTS]]\n"
                         "options: --seconds N --seed N --batch N --case-seconds N --cap-mb N --save DIR --shrink N\n");
    return 2;
}

int DriverMain(int argc, char** argv) {
    const std::string mode = argv[1];
    if (mode == "--list") {
        for (const Target& t : Targets())
            std::printf("%s\n", t.name.c_str());
        return 0;
    }
    if (mode == "--shrink") {
        if (argc < 5) return Usage();
        return ShrinkFile(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 400);
    }
    if (mode == "--run") {
        if (argc < 4) return Usage();
        return RunFiles(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    Options o;
    CurrentLimits().caseSeconds = 10;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a.rfind("--", 0) == 0 && !(v = next())) return Usage();
        if (a == "--seconds") {
            o.seconds = std::atoi(v);
        } else if (a == "--seed") {
            o.seed = uint32_t(std::strtoul(v, nullptr, 0));
            o.seedGiven = true;
        } else if (a == "--batch") {
            o.batch = std::max(1, std::atoi(v));
        } else if (a == "--case-seconds") {
            CurrentLimits().caseSeconds = std::max(1, std::atoi(v));
        } else if (a == "--cap-mb") {
            CurrentLimits().capBytes = size_t(std::max(1, std::atoi(v))) << 20;
        } else if (a == "--save") {
            o.save = v;
        } else if (a == "--shrink") {
            o.shrink = std::max(0, std::atoi(v));
        } else if (a.rfind("--", 0) == 0) {
            return Usage();
        } else {
            o.targets.push_back(a);
        }
    }
    return Fuzz(o);
}

} // namespace
} // namespace qxfuzz

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--list") == 0 || std::strcmp(argv[1], "--fuzz") == 0 ||
                     std::strcmp(argv[1], "--run") == 0 || std::strcmp(argv[1], "--shrink") == 0))
        return qxfuzz::DriverMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    qxfuzz::RegisterFuzzTests();
    return RUN_ALL_TESTS();
}
