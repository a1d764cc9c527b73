// The networking library's client side against its baselines, each timed
// in the same run: a client end made with NewQuillonClientSocket until it
// reports state 4, with the machine's ads already cached, against a 64-byte
// round trip on a connected end's channel; and AdsMap::Find over 1,000 ads
// against a std::map whose keys are folded to lower case. A raw peer at
// 127.0.x.3 plays the machine's classified-ads server and an echo service.
// Ratios are ours over the baseline.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "bench/support/subnet_host.h"
#include "quillon/adsmap.h"
#include "quillon/buffer.h"
#include "quillon/mainsocket.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/serverads.h"
#include "tests/support/qnraw.h"

namespace {

// The two sides make different numbers of operations, 40 connections against 200 round trips, so
// each total is divided by its own count before the ratio is taken.
constexpr int kConnects = 40;
constexpr int kRoundTrips = 200;
constexpr uint16_t kServicePort = 2400;

// Appends v with the low byte first: 0x12345678 becomes 78 56 34 12.
void Put32(std::vector<uint8_t>& d, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d.push_back(uint8_t(v >> (8 * i)));
}

// A 12-byte header and then the payload: tsn at bytes 2 and 3 and to at bytes 8 to 11, both low
// byte first. Serve relies on the same length when it takes the payload of a request from byte 12
// on.
std::vector<uint8_t> Message(uint32_t to, uint16_t tsn, const uint8_t* payload, size_t n) {
    std::vector<uint8_t> d{16, 0x06, uint8_t(tsn), uint8_t(tsn >> 8), 10, 0, 0xFF, 0xFF};
    Put32(d, to);
    d.insert(d.end(), payload, payload + n);
    return d;
}

// The far machine: its ads server answers the cache's connection and
// subscription with one ad, its service accepts every connection and echoes
// every message.
class FarMachine {
public:
    const char* Start(int x) {
        // Both sockets have the same address and differ in the port: the ads server on the
        // well-known one, the echo service on 2400, which the ad below announces in network byte
        // order.
        ads = std::make_unique<qnraw::Peer>(qnraw::Address(x, 3), qnraw::kPort);
        svc = std::make_unique<qnraw::Peer>(qnraw::Address(x, 3), kServicePort);
        if (!ads->Ok() || !svc->Ok()) return "no raw sockets";
        Buffer b;
        const uint8_t cmd = kQnAllAdsRsp;
        b.Append(&cmd, 1);
        WriteAdRecord(b, u"Echo", u"PROCESS", AdEntry(htons(kServicePort), u"KQ", u"1.0", nullptr, 0));
        // The whole reply is prepared before the thread starts, and the thread only reads it, so
        // it needs no lock.
        table.assign(b.Data(), b.Data() + b.Size());
        thread = std::thread([this] { Run(); });
        return nullptr;
    }
    ~FarMachine() {
        // The thread uses the sockets and the table, so it has to be joined before the members are
        // destroyed.
        stop = true;
        if (thread.joinable()) thread.join();
    }

private:
    // Handles at most one datagram. tsn belongs to the calling socket and rises with each data
    // message sent from it, so the two services number their messages separately.
    void Serve(qnraw::Peer& p, bool isAds, uint16_t& tsn) {
        qnraw::Datagram d;
        // The short limit keeps one quiet socket from holding up the other, since Run serves both
        // in turn. Anything under 12 bytes is dropped, because the code below reads up to byte 11
        // and takes a payload from byte 12.
        if (!p.Receive(d, 1) || d.bytes.size() < 12) return;
        const in_addr_t to = d.from.sin_addr.s_addr;
        const uint16_t port = ntohs(d.from.sin_port);
        // Bytes 8 to 11, low byte first. A data reply carries the same value at the same place.
        const uint32_t end = uint32_t(d.bytes[8]) | uint32_t(d.bytes[9]) << 8 | uint32_t(d.bytes[10]) << 16 |
                             uint32_t(d.bytes[11]) << 24;
        // A connect is answered with type 2: bytes 2 and 3 and the client's id come back
        // unchanged, followed by a fixed id of this side, different for the two services.
        if (d.bytes[0] == 1) {
            std::vector<uint8_t> r{2, uint8_t(isAds ? 0x40 : 0), d.bytes[2], d.bytes[3]};
            r.insert(r.end(), d.bytes.begin() + 4, d.bytes.begin() + 8); // our end: the client's id
            Put32(r, isAds ? 0x5151 : 0x6161);
            if (isAds) r.insert(r.end(), {0x00, 0x01});
            p.SendTo(to, port, r);
        } else if (d.bytes[0] == 16) {
            // The acknowledgement goes out ahead of any data and repeats bytes 2 and 3, the number
            // of the message it answers.
            p.SendTo(to, port, {17, 0, d.bytes[2], d.bytes[3], 10, 0});
            if ((d.bytes[1] & 0x10) != 0) return; // sideband: acknowledged only
            // The ads server does not look at what was asked: each message that is not sideband
            // gets the full table.
            if (isAds)
                p.SendTo(to, port, Message(end, tsn++, table.data(), table.size()));
            else
                p.SendTo(to, port, Message(end, tsn++, d.bytes.data() + 12, d.bytes.size() - 12));
        }
    }
    void Run() {
        uint16_t adsTsn = 0, svcTsn = 0;
        for (long i = 0; i < 100000000L && !stop.load(); ++i) {
            Serve(*ads, true, adsTsn);
            Serve(*svc, false, svcTsn);
        }
    }
    std::unique_ptr<qnraw::Peer> ads, svc;
    std::vector<uint8_t> table;
    std::thread thread;
    std::atomic<bool> stop{false};
};

// Waits for a state.
class Waiter final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    // Fixed counts: a Waiter lives on the stack and is not freed through Release, so its owner has
    // to keep it alive for as long as a socket may call it.
    int32_t AddRef() override { return 2; }
    int32_t Release() override { return 1; }
    void Receive(Buffer& m) override {
        std::lock_guard<std::mutex> hold(lock);
        // Only messages of the request's 64 bytes are counted as echoes; others wake the waiting
        // thread but change nothing.
        if (m.Size() == 64) ++messages;
        cv.notify_all();
    }
    // Waits until n messages have come in all.
    bool WaitMessages(int n, int ms) {
        std::unique_lock<std::mutex> hold(lock);
        // messages is a running total that is never reset, so n is a total as well, not a number
        // of further messages. The condition is tested under the lock before waiting, so an echo
        // that came in early is not missed. False means the time ran out.
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return messages >= n; });
    }
    void Status(int32_t state, int32_t, int32_t) override {
        std::lock_guard<std::mutex> hold(lock);
        // Stays set when other states follow, so a waiter that wakes late still sees that the
        // connection was made.
        if (state == CS_CONNECTED) connected = true;
        cv.notify_all();
    }
    bool Wait(int ms) {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return connected; });
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        connected = false;
    }

private:
    std::mutex lock;
    std::condition_variable cv;
    bool connected = false;
    int messages = 0;
};

void BM_ConnectWarmCache(benchmark::State& state) {
    qxbench::SubnetHost subnet;
    if (const char* e = subnet.Start()) {
        state.SkipWithError(e);
        return;
    }
    const int x = subnet.x;
    const std::u16string machine = subnet.FarMachine();
    double ours = 0, base = 0;
    bool ok = true;
    {
        // The inner block makes the far machine stop and close its sockets before subnet, declared
        // outside, is taken down.
        FarMachine far;
        if (const char* e = far.Start(x)) {
            state.SkipWithError(e);
            ok = false;
        }
        // The first end fills the cache and stays for the round trips.
        Waiter first;
        IQuillonSocket* echo = nullptr;
        // The chain stops at the first failure, so nothing is connected if the far machine did not
        // start. Waiting here also means the ads are cached before the timing begins.
        ok = ok && NewQuillonClientSocket(nullptr, machine.c_str(), u"Echo", u"PROCESS", &first, &echo) == 0 &&
             first.Wait(30000);
        std::vector<uint8_t> request(64, 0x42);
        int replies = 0; // the echoed requests the first end's receiver has had
        for (auto _ : state) {
            ours += qxbench::Seconds([&] {
                for (int i = 0; i < kConnects && ok; ++i) {
                    // A new Waiter for each connection, so the state reported for an earlier one
                    // cannot satisfy this wait.
                    Waiter w;
                    IQuillonSocket* s = nullptr;
                    ok = NewQuillonClientSocket(nullptr, machine.c_str(), u"Echo", u"PROCESS", &w, &s) == 0 &&
                         w.Wait(30000);
                    // Also runs when the wait failed. It lies inside the timed part, so the cost
                    // of a connection includes giving it up.
                    if (s != nullptr) s->Release();
                }
            });
            base += qxbench::Seconds([&] {
                // Trips go one at a time: trip 3 waits until the receiver's total is 3. The
                // counter is raised only after a successful Send, and goes on across iterations to
                // match the receiver's total.
                for (int i = 0; i < kRoundTrips && ok; ++i)
                    ok = echo->Send(request.data(), uint32_t(request.size()), 10000) == 0 &&
                         first.WaitMessages(++replies, 10000);
            });
        }
        // The end is released and the library shut down while first and far still exist, as both
        // may be needed until the library has stopped.
        if (echo != nullptr) echo->Release();
        MainSocket::Shutdown();
    }
    if (!ok) state.SkipWithError("a connection or round trip failed");
    // Per connection over per round trip.
    state.counters["ratio_round_trip"] = qxbench::Ratio(ours / kConnects, base / kRoundTrips);
}
BENCHMARK(BM_ConnectWarmCache)->Unit(benchmark::kMillisecond)->Iterations(3);

// Folds A to Z only; other characters, accented letters among them, stay as they are.
std::u16string Folded(const std::u16string& s) {
    std::u16string f = s;
    for (char16_t& c : f)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return f;
}

void AdsFind(benchmark::State& state, int count) {
    QnBaseInit();
    AdsMap ads;
    std::map<std::u16string, AdEntry> folded;
    std::vector<std::u16string> names, asked;
    for (int i = 0; i < count; ++i) {
        std::string n = "Service" + std::to_string(int64_t(i) * 7919 % 100003);
        names.emplace_back(n.begin(), n.end());
        // Same number as the stored name but in capitals, and asked with the class in lower case:
        // "Service7919" under PROCESS is looked up as "SERVICE7919" under process. A find succeeds
        // only if case is ignored in both parts. The numbers are distinct up to 100,003 ads,
        // because that modulus is prime.
        std::string a = "SERVICE" + std::to_string(int64_t(i) * 7919 % 100003);
        asked.emplace_back(a.begin(), a.end());
        AdEntry e(uint16_t(i), u"KQ", u"1.0", nullptr, 0);
        ads.Place(names.back(), u"PROCESS", e);
        // The same key function and folding as in the lookup below; if the two differed, the
        // baseline would time misses.
        folded.emplace(Folded(MakeAdKey(names.back(), u"PROCESS")), e);
    }
    double ours = 0, base = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (const std::u16string& n : asked) {
                AdEntry e;
                // A hit adds its port to sum, so the result is used and the search cannot be
                // optimized away.
                if (ads.Find(n, u"process", &e) == 0) sum += e.port;
            }
        });
        base += qxbench::Seconds([&] {
            for (const std::u16string& n : asked) {
                // Making and folding the key is inside the timing, since a caller of the plain map
                // would have to do it for each lookup.
                auto it = folded.find(Folded(MakeAdKey(n, u"process")));
                if (it != folded.end()) {
                    // Copies the whole entry, to match Find, which fills in an AdEntry for its
                    // caller.
                    AdEntry e = it->second;
                    sum += e.port;
                }
            }
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // Lookups per side over the run, 200 x 1,000 = 200,000 for the fixed size; the per-find
    // counters are in nanoseconds.
    const double finds = double(state.iterations()) * count;
    state.counters["ns_per_find"] = ours * 1e9 / finds;
    state.counters["base_ns_per_find"] = base * 1e9 / finds;
}

void BM_AdsFind1000(benchmark::State& state) {
    AdsFind(state, 1000);
}
BENCHMARK(BM_AdsFind1000)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same finds among 100 to 100,000 ads.
void BM_GrowthAdsFind(benchmark::State& state) {
    AdsFind(state, int(state.range(0)));
}
// Steps of ten from 100 to 100,000 ads, with as many lookups per iteration as ads, so ns_per_find
// shows how the cost of one find grows.
BENCHMARK(BM_GrowthAdsFind)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
