// Inputs run in child processes (see children.h).
#include "tests/fuzz/children.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace qxfuzz {
namespace {

constexpr int kExitFinding = 3;

// What a child leaves for its parent.
struct Shared {
    size_t current; // the input it is running
    int32_t verdict;
};

std::string KindOf(int status, const Shared& shared) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return "";
        if (WEXITSTATUS(status) == kExitSlow) return "slow";
        if (WEXITSTATUS(status) == kExitFinding) return VerdictName(Verdict(shared.verdict));
    }
    return "crash";
}

// Paths made relative to the source tree, whatever build wrote them.
std::string Plain(const std::string& line) {
    static const std::regex kPrefix(R"([^ ()]*\.\./\.\./)");
    return std::regex_replace(line, kPrefix, "");
}

} // namespace

std::string Signature(const std::string& kind, const std::string& report) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("qxfuzz: fatal report: ", 0) == 0) return kind + " " + Plain(line.substr(22));
        const size_t at = line.find(": runtime error:");
        if (at != std::string::npos) return kind + " " + Plain(line.substr(0, at));
        if (line.find("ERROR: AddressSanitizer") != std::string::npos) {
            std::string first;
            while (first.empty() && std::getline(lines, line))
                if (line.find(" in ") != std::string::npos && line.find("../../") != std::string::npos &&
                    line.find("tests/fuzz") == std::string::npos)
                    first = line.substr(line.find(" in ") + 4);
            return kind + " asan " + Plain(first);
        }
        // A stack of the harness's own report: its first engine frame (not
        // the heap's, the C library's or the harness's).
        if (line.rfind("    ", 0) == 0) {
            bool engine = true;
            for (const char* not_ : {"mgsource/memory/memory.cpp", "std_new.cpp", "tests/fuzz", "??", ".so", "/lib/"})
                engine = engine && line.find(not_) == std::string::npos;
            if (engine) return kind + " " + Plain(line.substr(4));
        }
    }
    return kind;
}

void RunInChildren(const Target& target, const std::vector<Bytes>& inputs,
                   const std::function<bool(const Failure&)>& onFail, std::chrono::steady_clock::time_point deadline) {
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("qxfuzz: mmap");
        return;
    }
    auto* shared = static_cast<Shared*>(mem);
    // The children's temporary files (target roots, reports) go into a
    // folder of this run, removed at its end: a child that crashes cannot.
    std::string scratch = (std::filesystem::temp_directory_path() / "qxfuzz.XXXXXX").string();
    if (!mkdtemp(scratch.data())) scratch.clear();
    size_t next = 0;
    while (next < inputs.size() && std::chrono::steady_clock::now() < deadline) {
        shared->current = next;
        shared->verdict = 0;
        std::string errName = (scratch.empty() ? std::string("/tmp") : scratch) + "/report.XXXXXX";
        const int errFd = mkstemp(errName.data());
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("qxfuzz: fork");
            break;
        }
        if (pid == 0) {
            if (errFd >= 0) dup2(errFd, 2);
            if (!scratch.empty()) setenv("TMPDIR", scratch.c_str(), 1);
            UseRawStacks();
            target.start();
            for (size_t i = next; i < inputs.size() && std::chrono::steady_clock::now() < deadline; ++i) {
                shared->current = i;
                const Outcome out = RunCase(target, inputs[i]);
                if (out.verdict != Verdict::kPass) {
                    shared->verdict = int32_t(out.verdict);
                    std::fprintf(stderr, "qxfuzz: %s: %s\n", VerdictName(out.verdict), out.detail.c_str());
                    std::fflush(stderr);
                    _exit(kExitFinding);
                }
            }
            shared->current = inputs.size();
            target.stop();
            std::fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        pid_t waited = -1;
        do
            waited = waitpid(pid, &status, 0);
        while (waited < 0 && errno == EINTR);
        Failure f;
        f.index = shared->current;
        // A child that cannot be waited for counts as a crash of its input.
        f.kind = waited < 0 ? "crash" : KindOf(status, *shared);
        if (errFd >= 0) {
            std::ifstream in(errName, std::ios::binary);
            f.report.assign(std::istreambuf_iterator<char>(in), {});
            close(errFd);
            unlink(errName.c_str());
        }
        if (f.kind.empty() && (shared->current > next || std::chrono::steady_clock::now() >= deadline)) {
            next = shared->current;
            continue; // done, or ended by the deadline
        }
        if (f.kind.empty()) f.kind = "crash";                      // it ended without running its input
        if (f.index >= inputs.size()) f.index = inputs.size() - 1; // died after the last input
        f.report = SymbolizeReport(f.report);
        f.signature = Signature(f.kind, f.report);
        if (!onFail(f)) break;
        next = f.index + 1;
    }
    munmap(mem, sizeof(Shared));
    std::error_code ec;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
}

// Faults of the readers that are known and not yet mended: each entry has
// its known-* cases in tests/fuzz/cases/<target>/, and inputs that fail at
// its place are counted and named instead of failing CI. An entry goes when
// its fault is mended. None is known at present.
const std::vector<KnownFault>& KnownFaults() {
    static const std::vector<KnownFault> known = {};
    return known;
}

const KnownFault* FindKnownFault(const std::string& target, const std::string& signature) {
    for (const KnownFault& k : KnownFaults()) {
        const std::string targets = std::string(" ") + k.targets + " ";
        if (targets.find(" " + target + " ") != std::string::npos && signature.find(k.where) != std::string::npos)
            return &k;
    }
    return nullptr;
}

} // namespace qxfuzz
