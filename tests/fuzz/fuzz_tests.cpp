// The CI pass of the fuzz harness: per target one suite of four tests, all
// deterministic and bounded in count.
//   Seeds      every golden seed as it stands
//   Sweep      truncations at the seeds' boundaries and their count and length
//              words set to the special values (at most ciSweep inputs)
//   Mutations  ciMutations random mutants from a fixed seed
//   Cases      every saved case of tests/fuzz/cases/<target>/ but those named
//              known-* (faults known and not yet mended, listed as skipped)
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

    void SetUp() override {
        InstallCrashReport();
        mTarget->start();
    }
    void TearDown() override { mTarget->stop(); }

    void TestBody() override {
        switch (mKind) {
        case 0:
            return RunSeeds();
        case 1:
            return RunSweep();
        case 2:
            return RunMutations();
        default:
            return RunCases();
        }
    }

private:
    // Runs one input; a failure names it (hex) and the verdict.
    bool Check(const std::string& what, const Bytes& input) {
        const Outcome out = RunCase(*mTarget, input);
        if (out.verdict == Verdict::kPass) return true;
        ADD_FAILURE() << mTarget->name << " " << what << ": " << VerdictName(out.verdict) << ": " << out.detail
                      << "\ninput (" << input.size() << " bytes): " << Hex(input, 1024);
        return ++mFailures < 5;
    }

    void RunSeeds() {
        const std::vector<Seed> seeds = mTarget->seeds();
        ASSERT_FALSE(seeds.empty());
        for (const Seed& s : seeds)
            if (!Check("seed " + s.name, s.bytes)) return;
    }
    void RunSweep() {
        const std::vector<Seed> seeds = mTarget->seeds();
        const size_t each = std::max<size_t>(1, size_t(mTarget->ciSweep) / seeds.size());
        for (const Seed& s : seeds) {
            const std::vector<Bytes> inputs = Sweep(s, each);
            for (size_t i = 0; i < inputs.size(); ++i)
                if (!Check("sweep " + std::to_string(i) + " of seed " + s.name, inputs[i])) return;
        }
    }
    void RunMutations() {
        const std::vector<Seed> seeds = mTarget->seeds();
        Mutator m(NameSeed(mTarget->name), seeds, mTarget->bigEndian);
        for (int32_t i = 0; i < mTarget->ciMutations; ++i) {
            const Bytes input = m.Next();
            if (!Check("mutation " + std::to_string(i) + " of seed " + seeds[m.LastSeed()].name, input)) return;
        }
    }
    void RunCases() {
        const auto cases = LoadCases(std::string(QX_FUZZ_CASES) + "/" + mTarget->name);
        std::string known;
        for (const auto& [name, bytes] : cases) {
            if (name.rfind("known-", 0) == 0) {
                known += " " + name;
                continue;
            }
            if (!Check("case " + name, bytes)) return;
        }
        if (!known.empty()) GTEST_SKIP() << "known faults, not yet mended:" << known;
    }

    const Target* mTarget;
    int mKind;
    int mFailures = 0;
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
