// The classified-ads server against its baselines, each timed in the same
// run: a place and its reply through a client end of this machine against a
// probe round trip on the same end (the channel's round trip); the
// ALL_ADS_RSP of 1,000 ads against memcpy of its bytes; and a raw
// QUILLON_CONNECT to its QUILLON_CONNECTED against the transport's probe
// round trip, both from a raw peer at 127.0.x.3. The server runs in this
// process at 127.0.x.2:2343. Ratios are ours over the baseline.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/ads_machine.h"
#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "quillon/adsmap.h"
#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/uniqueid.h"
#include "tests/support/qnraw.h"

namespace {

constexpr int kPlaces = 100;
constexpr int kConnects = 50;

using Machine = qxbench::AdsMachine<IQuillonClassifieds>;

// Sends one request and takes one reply, which must begin with the byte want. The size is tested
// first, so an empty reply fails without its first byte being read.
bool Ask(IQuillonSocket* s, const Buffer& request, uint8_t want) {
    Buffer reply;
    return s->Send(request, 10000) == 0 && s->Receive(reply, 10000) == 0 && reply.Size() != 0 &&
           reply.Data()[0] == want;
}

void BM_PlaceAgainstRoundTrip(benchmark::State& state) {
    Machine m;
    if (const char* e = m.Start(CreateQuillonClassifieds)) {
        state.SkipWithError(e);
        return;
    }
    // No receiver is given when the end is made, so replies are fetched with Receive in Ask.
    IQuillonSocket* s = nullptr;
    bool ok =
        NewQuillonClientSocket(nullptr, GetHostMachineName(), u"QuillonClassifieds", u"CLASSADS", nullptr, &s) == 0;
    // Built once and sent again for each baseline trip; the place messages are built inside the
    // timed part, so encoding counts as part of placing an ad.
    Buffer probe;
    const uint8_t p = PROBE_CMD;
    probe.Append(&p, 1);
    // One probe before the timing begins, so that setting up the connection is not measured.
    ok = ok && Ask(s, probe, 0xFE);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kPlaces && ok; ++i) {
                Buffer place;
                const uint8_t c = PLACE_AD_CMD;
                place.Append(&c, 1);
                // The names run from Service0 to Service99 in each iteration, with ports 3000 to
                // 3099, so the second and third iterations place the same ads again and must still
                // get PLACE_AD_RSP.
                const std::string n = "Service" + std::to_string(i);
                WriteAdRecord(place, std::u16string(n.begin(), n.end()), u"PROCESS",
                              AdEntry(htons(uint16_t(3000 + i)), u"KQ", u"1.0", nullptr, 0));
                ok = Ask(s, place, PLACE_AD_RSP);
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kPlaces && ok; ++i)
                ok = Ask(s, probe, 0xFE);
        });
    }
    // Released before the early-declared Machine, and the server in it, is destroyed at the end of
    // the function.
    if (s != nullptr) s->Release();
    if (!ok) state.SkipWithError("a request failed");
    state.counters["ratio_round_trip"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_PlaceAgainstRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

void AllAdsReply(benchmark::State& state, int count) {
    QnBaseInit();
    AdsMap ads;
    for (int i = 0; i < count; ++i) {
        // 100003 is prime, so i * 7919 % 100003 gives a different number for each i below it and
        // the names arrive out of order: i = 1 gives 7919 and i = 13 gives 102947 - 100003 = 2944.
        // A count above 100003 would repeat names.
        const std::string n = "Service" + std::to_string(int64_t(i) * 7919 % 100003);
        // The port wraps above 65535 in the largest run; the ads are told apart by name, so that
        // does no harm.
        ads.Place(std::u16string(n.begin(), n.end()), u"PROCESS",
                  AdEntry(uint16_t(i), u"KQ", u"1.0", reinterpret_cast<const uint8_t*>("data"), 4));
    }
    // The finished reply, made once outside the timing, supplies the bytes and the length for the
    // memcpy baseline.
    Buffer golden;
    golden.Append(&ALL_ADS_RSP, 1);
    ads.ListAll(golden);
    // Allocated beforehand, so the baseline is the bare copy, while ours also pays for creating
    // and growing its Buffer.
    std::vector<uint8_t> copy(golden.Size());
    double ours = 0, base = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            Buffer table;
            table.Append(&ALL_ADS_RSP, 1);
            ads.ListAll(table);
            sum += table.Size();
        });
        base += qxbench::Seconds([&] {
            std::memcpy(copy.data(), golden.Data(), golden.Size());
            // Makes the copied bytes count as used, so that the compiler does not drop the memcpy;
            // adding one of them to sum helps to the same end.
            benchmark::ClobberMemory();
            sum += copy[copy.size() / 2];
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["ratio_memcpy"] = qxbench::Ratio(ours, base);
    // Ads listed over the whole run, 200 x 1,000 = 200,000 for the fixed size, so the two counters
    // can be compared between sizes.
    const double listed = double(state.iterations()) * count;
    state.counters["ns_per_ad"] = ours * 1e9 / listed;
    state.counters["base_ns_per_ad"] = base * 1e9 / listed;
}

void BM_AllAdsReply1000(benchmark::State& state) {
    AllAdsReply(state, 1000);
}
BENCHMARK(BM_AllAdsReply1000)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same reply listing 100 to 100,000 ads.
void BM_GrowthAllAdsReply(benchmark::State& state) {
    AllAdsReply(state, int(state.range(0)));
}
// Runs with 100, 1,000, 10,000 and 100,000 ads.
BENCHMARK(BM_GrowthAllAdsReply)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);

// Builds the raw connect datagram by hand. Bytes 2 and 3 hold the low half of socketId, then both
// ids follow in full, low byte first: socketId 0x102 gives 02 01 and then 02 01 00 00.
std::vector<uint8_t> Connect(uint32_t socketId, uint32_t channelId) {
    std::vector<uint8_t> d{1, 0x40, uint8_t(socketId), uint8_t(socketId >> 8)};
    for (uint32_t v : {socketId, channelId})
        for (int i = 0; i < 4; ++i)
            d.push_back(uint8_t(v >> (8 * i)));
    d.insert(d.end(), {1, 0, 0});
    // Service name first, then its class, each in the packed form that PackedString writes.
    for (const char* t : {"QuillonClassifieds", "CLASSADS"}) {
        Buffer b;
        PackedString(t).AppendTo(b);
        d.insert(d.end(), b.Data(), b.Data() + b.Size());
    }
    d.insert(d.end(), {0x02, 0x00, 0x00, 0x01, 0x01, 0x01});
    Buffer kq;
    PackedString("KQ").AppendTo(kq);
    d.insert(d.end(), kq.Data(), kq.Data() + kq.Size());
    return d;
}

void BM_ConnectAgainstProbe(benchmark::State& state) {
    Machine m;
    if (const char* e = m.Start(CreateQuillonClassifieds)) {
        state.SkipWithError(e);
        return;
    }
    qnraw::Peer peer(qnraw::Address(m.x, 3), 0);
    const in_addr_t server = qnraw::Address(m.x, 2);
    bool ok = peer.Ok();
    double ours = 0, base = 0;
    uint32_t id = 0x100;
    uint16_t tag = 1;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kConnects && ok; ++i) {
                // Raised before each request, starting at 0x101, so none of the 150 connects of
                // the three iterations repeats an id.
                ++id;
                ok = peer.SendTo(server, qnraw::kPort, Connect(id, 0x7000));
                bool answered = false;
                // Other datagrams can arrive ahead of the answer; they are read and passed over
                // until one begins with 2, the reply to a connect.
                for (int k = 0; k < 100 && ok && !answered; ++k) {
                    qnraw::Datagram d;
                    ok = peer.Receive(d, 10000);
                    answered = ok && !d.bytes.empty() && d.bytes[0] == 2;
                }
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kConnects && ok; ++i)
                ok = peer.Probe(server, qnraw::kPort, tag++, 10000);
        });
    }
    if (!ok) state.SkipWithError("a connection or probe failed");
    state.counters["ratio_probe"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_ConnectAgainstProbe)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
