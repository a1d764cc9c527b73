// Access checks against hand-written baselines: a 64-entry address list
// (the last entry decides, so every check scans all of it) against a scan of
// a std::vector of (address, mask) pairs; a list of host-name and domain
// entries, its answers in the name cache (asked of the in-process host side
// through the RT proxy beforehand), against the same scan over
// std::unordered_map caches of the same answers; and VI name patterns
// against fnmatch with case folding. "ratio" is our time over the
// baseline's.

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/support/bench_util.h"
#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accessnames.h"
#include "rtproxy/rtproxysock.h"
#include "tests/qxsource/conn/access_test_util.h"
#include "tests/support/channel_client.h"

namespace {

using qxtest::access::IP;

// Google Benchmark may enter a benchmark function several times, and each one here calls this
// first, so these steps have to bear repetition.
void Start() {
    MemInit();
    ThInit();
    qxbench::LeaveSingleThreaded();
}

void BM_AddressList64(benchmark::State& state) {
    Start();
    std::vector<std::string> entries{"+*"};
    std::vector<std::pair<uInt32, uInt32>> pairs{{0, 0}};
    for (uInt32 i = 1; i < 64; ++i) {
        entries.push_back("-10." + std::to_string(i) + ".*");
        pairs.push_back({IP(10, i, 0, 0), 0xFFFF0000u});
    }
    qxtest::access::HostTable t(entries);
    const uInt32 peers[4] = {IP(192, 168, 1, 1), IP(10, 70, 0, 1), IP(127, 0, 0, 1), IP(172, 16, 0, 9)};
    const int kChecks = 4096;
    double ours = 0, base = 0;
    for (auto _ : state) {
        int32 allowedOurs = 0, allowedBase = 0;
        // Both sides are timed within the same iteration, so changes in machine load affect them
        // about equally and the ratio stays steady.
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i)
                allowedOurs += QXSTcpAccessAllowed(t.table, peers[i & 3], 1);
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i) {
                const uInt32 a = peers[i & 3];
                int32 yes = 0;
                // Counts down from the last index to 0 without letting the unsigned k wrap inside
                // the body. Only index 0 allows, hence k == 0 as the answer.
                for (size_t k = pairs.size(); k-- > 0;)
                    if ((a & pairs[k].second) == (pairs[k].first & pairs[k].second)) {
                        yes = k == 0;
                        break;
                    }
                allowedBase += yes;
            }
        });
        // Uses the sums, so the compiler cannot drop the timed loops as having no effect.
        benchmark::DoNotOptimize(allowedOurs);
        benchmark::DoNotOptimize(allowedBase);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_check"] = ours * 1e9 / (double(state.iterations()) * kChecks);
}

// Numeric lists of 100 to 100,000 entries, built and checked as above: the
// last entry decides, so both sides scan the whole list, and the time per
// entry checked stays flat when nothing else grows with the list.
void BM_GrowthAddressList(benchmark::State& state) {
    Start();
    const uInt32 n = uInt32(state.range(0));
    std::vector<std::string> entries{"+*"};
    std::vector<std::pair<uInt32, uInt32>> pairs{{0, 0}};
    for (uInt32 i = 1; i < n; ++i) {
        // Spreads i over three octets to make each entry distinct: i = 65836 gives 12.1.44.*. For
        // lists up to 100,000 entries the first octet is 11 or 12, which none of the peers has, so
        // the scan always reaches entry 0.
        const uInt32 a = 11 + i / 65536, b = (i / 256) % 256, c = i % 256;
        char entry[32];
        std::snprintf(entry, sizeof entry, "-%u.%u.%u.*", unsigned(a), unsigned(b), unsigned(c));
        entries.emplace_back(entry);
        pairs.push_back({IP(a, b, c, 0), 0xFFFFFF00u});
    }
    qxtest::access::HostTable t(entries);
    if (t.err != kMgErrNone) {
        state.SkipWithError("the list was refused");
        return;
    }
    const uInt32 peers[4] = {IP(192, 168, 1, 1), IP(10, 70, 0, 1), IP(127, 0, 0, 1), IP(172, 16, 0, 9)};
    // Shrinks the number of checks as the list grows, to keep the work per iteration near 409,600
    // entries: 4096 checks for 100 entries, 40 for 10,000. At 100,000 the quotient would be 4, and
    // the floor of 16 gives each peer four checks.
    const int checks = int(std::max<uInt32>(16, 409600 / n));
    double ours = 0, base = 0;
    for (auto _ : state) {
        int32 allowedOurs = 0, allowedBase = 0;
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < checks; ++i)
                allowedOurs += QXSTcpAccessAllowed(t.table, peers[i & 3], 1);
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < checks; ++i) {
                const uInt32 a = peers[i & 3];
                int32 yes = 0;
                for (size_t k = pairs.size(); k-- > 0;)
                    if ((a & pairs[k].second) == (pairs[k].first & pairs[k].second)) {
                        yes = k == 0;
                        break;
                    }
                allowedBase += yes;
            }
        });
        // A time is worth nothing if the two sides decide differently, so a mismatch ends the run
        // with an error.
        if (allowedOurs != allowedBase) {
            state.SkipWithError("the answers differ");
            return;
        }
    }
    // Dividing by entries rather than checks makes the list sizes comparable; a rise of this
    // figure with n shows cost beyond the plain scan.
    const double entriesChecked = double(state.iterations()) * checks * n;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_entry"] = ours * 1e9 / entriesChecked;
    state.counters["base_ns_per_entry"] = base * 1e9 / entriesChecked;
}

// The in-process host side over one window, its host look-ups answered from
// a test name table.
class NamesUp {
public:
    // The server has to be running on the window before the proxy is started against the same
    // window. The flush at the end drops answers cached by an earlier run. On false, the
    // destructor still does the cleaning up.
    bool Start() {
        auto handler = std::make_shared<hostproxy::HostHandler>();
        handler->SetTestNames(names);
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = handler;
        if (mServer.Start(mWin.Name(), opts) != kMgErrNone) return false;
        RTProxyConfig cfg;
        cfg.window = mWin.Base();
        cfg.connectTimeoutMs = 5000;
        if (!RTProxyStart(&cfg)) return false;
        QxAccessNamesFlush();
        return true;
    }
    // Takes things down in the opposite order of Start: the proxy goes first, while the server it
    // talks to is still there.
    ~NamesUp() {
        QxAccessNamesFlush();
        ProxyShutdown();
        mServer.Stop();
    }
    // The benchmark adds its names after Start, so the handler has to share this table and not
    // work on a copy taken earlier.
    std::shared_ptr<hostproxy::TestNameTable> names = std::make_shared<hostproxy::TestNameTable>();

private:
    // Declared before the server, so it is destroyed after it and the window outlives its user.
    qxpeer::TestWindow mWin;
    hostproxy::Server mServer;
};

// 16 entries: "-*", then host names and domains, checked from the last; four
// peers, each with a reverse name that resolves back. Every check reads the
// forward answer of each host-name entry it passes and, at the first domain
// entry, the peer's reverse name and its forward confirmation.
void BM_AddressListNames(benchmark::State& state) {
    Start();
    NamesUp up;
    if (!up.Start()) {
        state.SkipWithError("the host side did not start");
        return;
    }
    const uInt32 peers[4] = {IP(127, 0, 0, 2), IP(127, 0, 0, 3), IP(127, 0, 0, 4), IP(127, 0, 0, 5)};
    // The capital in the first name makes both sides fold case, since the domain entry it must
    // match is written in lower case.
    const char* peerNames[4] = {"rig1.Lab.example", "rig2.lab.example", "desk.office.example", "other.net.example"};
    std::unordered_map<uInt32, std::string> reverse;
    std::unordered_map<std::string, std::vector<uInt32>> forward;
    auto lower = [](std::string s) {
        // The cast to unsigned matters because tolower is undefined for negative char values.
        for (char& c : s)
            c = char(std::tolower(uChar(c)));
        return s;
    };
    for (int i = 0; i < 4; ++i) {
        up.names->AddReverse(peers[i], peerNames[i]);
        up.names->AddForward(peerNames[i], peers[i]);
        reverse[peers[i]] = peerNames[i];
        forward[lower(peerNames[i])] = {peers[i]};
    }
    std::vector<std::string> entries{"-*"};
    for (int i = 0; i < 10; ++i) {
        const std::string host = "server-" + std::to_string(i) + ".example";
        up.names->AddForward(host, IP(10, 0, 0, uChar(i + 1)));
        forward[host] = {IP(10, 0, 0, uChar(i + 1))};
        entries.push_back("+" + host);
    }
    for (const char* d : {"+*.lab.example", "-*.office.example", "+*.net.example"})
        entries.push_back(d);
    entries.push_back("+rig2.lab.example");
    entries.push_back("-server-3.example");
    qxtest::access::HostTable t(entries);
    // Every answer asked for and in the cache before the clock starts.
    for (uInt32 peer : peers)
        for (int i = 0; i < 8 && QXSTcpAccessDecide(t.table, peer, 1, false) == kQXSUndecided; ++i)
            QxAccessNamesWaitAnswer(QxAccessNamesAnswers(), 5000);
    // A peer may need several answers in turn, a reverse name and then its forward confirmation,
    // which is why the loop above makes up to eight rounds. One still undecided now would have the
    // clock measure missing answers, so the run is given up.
    for (uInt32 peer : peers)
        if (QXSTcpAccessDecide(t.table, peer, 1, false) == kQXSUndecided) {
            state.SkipWithError("a name was not answered");
            return;
        }
    // The baseline's table: kind (0 any, 1 host name, 2 domain), allow, text.
    struct BaseEntry {
        int kind;
        bool allow;
        std::string text;
    };
    std::vector<BaseEntry> base;
    for (const std::string& e : entries) {
        const std::string body = lower(e.substr(1));
        // The text of a domain entry keeps its leading dot: "+*.lab.example" becomes kind 2 with
        // ".lab.example". Without the dot, a name such as "xlab.example" would match too.
        const int kind = body == "*" ? 0 : body[0] == '*' ? 2 : 1;
        base.push_back({kind, e[0] == '+', kind == 2 ? body.substr(1) : body});
    }
    auto baseCheck = [&](uInt32 a) {
        std::string name; // the peer's confirmed name, looked up once
        bool looked = false, named = false;
        for (size_t k = base.size(); k-- > 0;) {
            const BaseEntry& e = base[k];
            bool match = e.kind == 0;
            if (e.kind == 1) {
                auto it = forward.find(e.text);
                match = it != forward.end() && std::find(it->second.begin(), it->second.end(), a) != it->second.end();
            } else if (e.kind == 2) {
                // The reverse name is looked up at the first domain entry only and reused for the
                // others. It counts only if its forward answer contains the peer's address again.
                if (!looked) {
                    looked = true;
                    auto r = reverse.find(a);
                    if (r != reverse.end()) {
                        auto f = forward.find(lower(r->second));
                        named =
                            f != forward.end() && std::find(f->second.begin(), f->second.end(), a) != f->second.end();
                        if (named) name = lower(r->second);
                    }
                }
                // Compares the end of the name, which must be longer than the suffix. For
                // "rig1.lab.example" with 16 characters and ".lab.example" with 12, the comparison
                // starts at position 4.
                match = named && name.size() > e.text.size() &&
                        name.compare(name.size() - e.text.size(), e.text.size(), e.text) == 0;
            }
            if (match) return e.allow ? 1 : 0;
        }
        return 0;
    };
    // Checks before the clock starts that both sides give the same answer for each peer.
    for (int i = 0; i < 4; ++i)
        if (baseCheck(peers[i]) != QXSTcpAccessAllowed(t.table, peers[i], 1)) {
            state.SkipWithError("the baseline decides otherwise");
            return;
        }
    const int kChecks = 4096;
    double ours = 0, baseT = 0;
    for (auto _ : state) {
        int32 a = 0, b = 0;
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i)
                a += QXSTcpAccessAllowed(t.table, peers[i & 3], 1);
        });
        baseT += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i)
                b += baseCheck(peers[i & 3]);
        });
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, baseT);
    state.counters["ns_per_check"] = ours * 1e9 / (double(state.iterations()) * kChecks);
}

void BM_ViPatterns(benchmark::State& state) {
    Start();
    const std::vector<std::string> patterns{"Main*.vi", "*Test?.vi", "Lib*Util*.vi", "Secret*.vi"};
    std::vector<std::string> entries;
    for (const auto& p : patterns)
        entries.push_back("+" + p);
    qxtest::access::ViTable t(entries);
    // The first three names each match one pattern, the third only because case is ignored, and
    // "Other.vi" matches none, so a quarter of the checks run through the whole list.
    const std::vector<std::string> names{"MainLoop.vi", "unitTest1.vi", "LIBstringUTILS.vi", "Other.vi"};
    std::vector<std::vector<uChar>> pnames;
    for (const auto& n : names) {
        std::vector<uChar> p(n.size() + 1);
        // The access check takes names with a length byte in front and no terminator: "Other.vi"
        // becomes 8 followed by its 8 characters. Such a name can have at most 255 characters.
        p[0] = uChar(n.size());
        std::memcpy(p.data() + 1, n.data(), n.size());
        pnames.push_back(p);
    }
    const int kChecks = 4096;
    double ours = 0, base = 0;
    for (auto _ : state) {
        int32 a = 0, b = 0;
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i)
                a += QXSViAccessAllowed(t.table, pnames[size_t(i & 3)].data(), nullptr);
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kChecks; ++i) {
                const char* n = names[size_t(i & 3)].c_str();
                // Searches from the last pattern and stops at the first match, in the same order
                // as the baselines for the address lists.
                for (size_t k = patterns.size(); k-- > 0;)
                    if (fnmatch(patterns[k].c_str(), n, FNM_CASEFOLD | FNM_PATHNAME) == 0) {
                        ++b;
                        break;
                    }
            }
        });
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_check"] = ours * 1e9 / (double(state.iterations()) * kChecks);
}

BENCHMARK(BM_AddressList64)->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs with 100, 1000, 10,000 and 100,000 entries. A larger limit would need a new look at the
// octets built in the function, which must not reach the peers' addresses.
BENCHMARK(BM_GrowthAddressList)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddressListNames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViPatterns)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
