// Pattern matching over 1 MB of text: every match of a pattern found with
// CompilePattern/QxPatternSearch (each search starting where the last match
// ended), against POSIX regcomp/regexec doing the same walk over the same
// range. Patterns: a
// literal word, a number with a fraction, and a hostile one that backtracking
// matchers find slow. "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>
#include <regex.h>

#include <random>
#include <string>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/strroutines.h"

namespace {

constexpr int kTextBytes = 1 << 20;

const std::string& Text() {
    static const std::string text = [] {
        std::mt19937 rng(9);
        const char* words[] = {"alpha", "beta", "gamma", "delta", "12.5", "7", "x=3.25;", "aaaa", "\n"};
        std::string t;
        while (int(t.size()) < kTextBytes) {
            t += words[rng() % 9];
            t += ' ';
        }
        t.resize(kTextBytes);
        return t;
    }();
    return text;
}

const char* const kPatterns[] = {"gamma", "[0-9]+\\.[0-9]+", "a*a*a*a*a*b"};

void BM_PatternMatch(benchmark::State& state) {
    MemInit();
    qxbench::LeaveSingleThreaded();
    const std::string& text = Text();
    const std::string pat = kPatterns[state.range(0)];
    std::string code(2 * pat.size() + 10, '\0');
    code.resize(size_t(QxCompilePatternText(reinterpret_cast<const uChar*>(pat.data()), int32(pat.size()),
                                            reinterpret_cast<uChar*>(code.data()), int32(code.size()))));
    regex_t re;
    regcomp(&re, pat.c_str(), REG_EXTENDED);
    double tOurs = 0, tC = 0;
    int64_t ours = 0, theirs = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            int32 at = 0;
            QxPatternResult r;
            while (QxPatternSearch(reinterpret_cast<const uChar*>(code.data()), int32(code.size()),
                                   reinterpret_cast<const uChar*>(text.data()), int32(text.size()), at, &r) == 0 &&
                   r.start >= 0) {
                ++ours;
                at = r.end > r.start ? r.end : r.end + 1;
            }
        });
        tC += qxbench::Seconds([&] {
            // REG_STARTEND gives the range, so that no call measures the
            // rest of the text again.
            regoff_t at = 0;
            const regoff_t len = regoff_t(text.size());
            regmatch_t m[1];
            while (at < len) {
                m[0].rm_so = at;
                m[0].rm_eo = len;
                if (regexec(&re, text.c_str(), 1, m, REG_STARTEND | (at ? REG_NOTBOL : 0)) != 0) break;
                ++theirs;
                at = m[0].rm_eo > m[0].rm_so ? m[0].rm_eo : m[0].rm_eo + 1;
            }
        });
    }
    regfree(&re);
    state.counters["matches"] = double(ours) / double(state.iterations());
    state.counters["ratio"] = qxbench::Ratio(tOurs, tC);
    if (ours != theirs) state.SkipWithError("match counts differ");
}

BENCHMARK(BM_PatternMatch)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
