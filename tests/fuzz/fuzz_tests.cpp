// The CI pass of the fuzz harness: per target one suite of four tests, all
// deterministic and bounded in count.
//   Seeds      every golden seed as it stands
//   Sweep      truncations at the seeds' boundaries and their count and length
//              words set to the special values (at most ciSweep inputs)
//   Mutations  ciMutations random mutants from a fixed seed
//   Cases      every saved case of tests/fuzz/cases/<target>/ but those named
//              known-* (faults known and not yet mended)
// The inputs run in child processes (children.h): every failure is reported
// with its input, and an input that fails at the place of a known fault is
// counted and named instead of failing the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/children.h"
#include "tests/fuzz/fuzz.h"

namespace qxfuzz {
namespace {

uint32_t NameSeed(const std::string& name) {
    uint32_t h = 2166136261u;
    for (char c : name)
        h = (h ^ uint8_t(c)) * 16777619u;
    return h;
}

class TargetTest : public ::testing::Test {
public:
    TargetTest(const Target* target, int kind) : mTarget(target), mKind(kind) {}

    void SetUp() override { InstallCrashReport(); }

    void TestBody() override {
        // The inputs are made in this process, with the target's environment
        // up for the seeds' builders; they run in children.
        std::vector<std::string> names;
        std::vector<Bytes> inputs;
        std::string knownCases;
        if (mKind != 3) mTarget->start(); // the saved cases need no seeds
        MakeInputs(&names, &inputs, &knownCases);
        if (mKind != 3) mTarget->stop();
        ASSERT_FALSE(mKind == 0 && inputs.empty()) << "a target without seeds";
        std::map<std::string, int> known;
        int failures = 0;
        RunInChildren(*mTarget, inputs, [&](const Failure& f) {
            if (const KnownFault* k = FindKnownFault(mTarget->name, f.signature)) {
                ++known[k->fault];
                return true;
            }
            ADD_FAILURE() << mTarget->name << " " << names[f.index] << ": " << f.signature << "\n"
                          << Tail(f.report) << "input (" << inputs[f.index].size()
                          << " bytes): " << Hex(inputs[f.index], 1024);
            return ++failures < 10;
        });
        for (const auto& [fault, count] : known)
            std::printf("%s: %d inputs hit a known fault: %s\n", mTarget->name.c_str(), count, fault.c_str());
        if (!knownCases.empty())
            std::printf("%s: known cases left out:%s\n", mTarget->name.c_str(), knownCases.c_str());
    }

private:
    void MakeInputs(std::vector<std::string>* names, std::vector<Bytes>* inputs, std::string* knownCases) const {
        if (mKind == 3) {
            for (const auto& [name, bytes] : LoadCases(std::string(QX_FUZZ_CASES) + "/" + mTarget->name)) {
                if (name.rfind("known-", 0) == 0) {
                    *knownCases += " " + name;
                    continue;
                }
                names->push_back("case " + name);
                inputs->push_back(bytes);
            }
            return;
        }
        const std::vector<Seed> seeds = mTarget->seeds();
        if (mKind == 0) {
            for (const Seed& s : seeds) {
                names->push_back("seed " + s.name);
                inputs->push_back(s.bytes);
            }
        } else if (mKind == 1) {
            const size_t each = std::max<size_t>(1, size_t(mTarget->ciSweep) / std::max<size_t>(1, seeds.size()));
            for (const Seed& s : seeds) {
                const std::vector<Bytes> swept = Sweep(s, each);
                for (size_t i = 0; i < swept.size(); ++i) {
                    names->push_back("sweep " + std::to_string(i) + " of seed " + s.name);
                    inputs->push_back(swept[i]);
                }
            }
        } else {
            Mutator m(NameSeed(mTarget->name), seeds, mTarget->bigEndian);
            for (int32_t i = 0; i < mTarget->ciMutations && !seeds.empty(); ++i) {
                inputs->push_back(m.Next());
                names->push_back("mutation " + std::to_string(i) + " of seed " + seeds[m.LastSeed()].name);
            }
        }
    }

    // The end of a report, where the sanitizer's or the harness's own text is.
    static std::string Tail(const std::string& report) {
        const size_t most = 6000;
        return report.size() > most ? "..." + report.substr(report.size() - most) : report;
    }

    const Target* mTarget;
    int mKind;
};

} // namespace

void RegisterFuzzTests() {
    static const char* const kKinds[] = {"Seeds", "Sweep", "Mutations", "Cases"};
    for (const Target& t : Targets()) {
        for (int kind = 0; kind < 4; ++kind) {
            const Target* target = &t;
            ::testing::RegisterTest(t.name.c_str(), kKinds[kind], nullptr, nullptr, __FILE__, __LINE__,
                                    [target, kind]() -> ::testing::Test* { return new TargetTest(target, kind); });
        }
    }
}

} // namespace qxfuzz
