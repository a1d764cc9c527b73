// The fuzz program. Without a mode it is the CI pass (GoogleTest, see
// fuzz_tests.cpp); the modes serve scripts/fuzz:
//
//   qxfuzz --list                          the targets, one a line
//   qxfuzz --fuzz [options] [TARGET...]    searches for failing inputs
//   qxfuzz --run TARGET FILE...            runs inputs in this process
//   qxfuzz --shrink TARGET IN OUT [N]      shrinks a failing input (N attempts)
//
// --fuzz takes the targets in turn, a batch of random mutants of a target's
// seeds at a time, run in child processes (children.h). A failing input of a
// fault not seen before in the run is shrunk while it fails the same way
// (same kind and place) and saved as <save>/<target>/<kind>-<hash>, or
// known-<kind>-<hash> when it is a known fault.
//   --seconds N       total time (default 60)
//   --seed N          first batch's random seed (default from the clock)
//   --batch N         inputs per batch (default 500)
//   --case-seconds N  a case's time limit (default 10)
//   --cap-mb N        a case's memory cap (default 64)
//   --save DIR        where found inputs go (default: reported only)
//   --shrink N        attempts to shrink a found input (default 100)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qxsource/app/appseams.h"
#include "tests/fuzz/children.h"
#include "tests/fuzz/fuzz.h"

namespace qxfuzz {

void RegisterFuzzTests();

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int seconds = 60;
    uint32_t seed = 0;
    bool seedGiven = false;
    int batch = 500;
    int shrink = 100;
    std::string save;
    std::vector<std::string> targets;
};

// The signature one input fails with in a child ("" when it passes).
std::string SignatureOf(const Target& t, const Bytes& input) {
    std::string signature;
    RunInChildren(t, {input}, [&](const Failure& f) {
        signature = f.signature;
        return false;
    });
    return signature;
}

// A smaller input that fails the same way: cut from the end, then ever
// smaller runs removed.
Bytes Shrink(const Target& t, Bytes input, const std::string& signature, int attempts) {
    for (size_t keep = input.size() / 2; attempts > 0 && keep > 0; keep /= 2) {
        --attempts;
        Bytes candidate(input.begin(), input.begin() + long(input.size() - keep));
        if (SignatureOf(t, candidate) == signature) input = std::move(candidate);
    }
    size_t chunk = input.size() / 2;
    while (attempts > 0 && chunk > 0) {
        bool smaller = false;
        for (size_t at = 0; at + chunk <= input.size() && attempts > 0; at += chunk) {
            Bytes candidate = input;
            candidate.erase(candidate.begin() + long(at), candidate.begin() + long(at + chunk));
            --attempts;
            if (SignatureOf(t, candidate) == signature) {
                input = std::move(candidate);
                smaller = true;
                break;
            }
        }
        if (!smaller) chunk /= 2;
    }
    return input;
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

// The last lines of a text.
std::string Tail(const std::string& text, int lines) {
    size_t at = text.size();
    for (int n = 0; n <= lines && at > 0 && at != std::string::npos; ++n)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

int Fuzz(const Options& o) {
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
    InstallCrashReport();
    // The seeds of every target, made once with its environment up.
    std::map<const Target*, std::vector<Seed>> seeds;
    for (const Target* t : targets) {
        t->start();
        seeds[t] = t->seeds();
        t->stop();
    }
    const uint32_t first = o.seedGiven ? o.seed : uint32_t(Clock::now().time_since_epoch().count());
    std::printf("qxfuzz: %zu targets, %d s, first seed %u\n", targets.size(), o.seconds, first);
    std::fflush(stdout);
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    int found = 0, saved = 0;
    long inputs = 0;
    std::set<std::string> seen;
    for (uint32_t batch = 0; Clock::now() < end; ++batch) {
        const Target& t = *targets[batch % targets.size()];
        Mutator m(first + batch, seeds[&t], t.bigEndian);
        std::vector<Bytes> mutants;
        for (int i = 0; i < o.batch; ++i)
            mutants.push_back(m.Next());
        inputs += long(mutants.size());
        std::vector<Failure> failures;
        RunInChildren(
            t, mutants,
            [&](const Failure& f) {
                failures.push_back(f);
                return true;
            },
            end);
        for (const Failure& f : failures) {
            ++found;
            if (!seen.insert(t.name + " " + f.signature).second) continue;
            const KnownFault* known = FindKnownFault(t.name, f.signature);
            std::printf("qxfuzz: %s: %s%s (seed %u, %zu bytes)\n%s\n", t.name.c_str(), known ? "known: " : "",
                        f.signature.c_str(), first + batch, mutants[f.index].size(), Tail(f.report, 40).c_str());
            std::fflush(stdout);
            const Bytes small = Shrink(t, mutants[f.index], f.signature, o.shrink);
            const std::string name = (known ? "known-" : "") + f.kind + "-" + HashName(small);
            if (o.save.empty()) {
                std::printf("qxfuzz: %s %s (%zu bytes): %s\n", t.name.c_str(), name.c_str(), small.size(),
                            Hex(small, 512).c_str());
            } else if (SaveCase(o.save, t.name, name, small)) {
                ++saved;
                std::printf("qxfuzz: saved %s/%s/%s (%zu bytes)\n", o.save.c_str(), t.name.c_str(), name.c_str(),
                            small.size());
            }
            std::fflush(stdout);
        }
    }
    std::printf("qxfuzz: %ld inputs, %d failed, %zu distinct faults, %d cases saved\n", inputs, found, seen.size(),
                saved);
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

int ShrinkFile(const std::string& name, const std::string& from, const std::string& to, int attempts) {
    const Target* t = FindTarget(name);
    if (!t) {
        std::fprintf(stderr, "qxfuzz: no target %s\n", name.c_str());
        return 2;
    }
    InstallCrashReport();
    std::ifstream in(from, std::ios::binary);
    const Bytes input{std::istreambuf_iterator<char>(in), {}};
    const std::string signature = SignatureOf(*t, input);
    if (signature.empty()) {
        std::printf("qxfuzz: %s passes\n", from.c_str());
        return 1;
    }
    const Bytes small = Shrink(*t, input, signature, attempts);
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char*>(small.data()), std::streamsize(small.size()));
    std::printf("qxfuzz: %s: %s; %zu bytes of %zu\n", to.c_str(), signature.c_str(), small.size(), input.size());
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
    if (mode == "--run") {
        if (argc < 4) return Usage();
        return RunFiles(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (mode == "--shrink") {
        if (argc < 5) return Usage();
        return ShrinkFile(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 400);
    }
    Options o;
    CurrentLimits().caseSeconds = 10;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            o.targets.push_back(a);
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const char* v = argv[++i];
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
        } else {
            return Usage();
        }
    }
    return Fuzz(o);
}

} // namespace
} // namespace qxfuzz

int main(int argc, char** argv) {
    // The engine's seams, as the program installs them (the VI readers'
    // data-space set-up checks the panel tables through one).
    AppInstallSeams();
    if (argc > 1 && (std::strcmp(argv[1], "--list") == 0 || std::strcmp(argv[1], "--fuzz") == 0 ||
                     std::strcmp(argv[1], "--run") == 0 || std::strcmp(argv[1], "--shrink") == 0))
        return qxfuzz::DriverMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    qxfuzz::RegisterFuzzTests();
    return RUN_ALL_TESTS();
}
