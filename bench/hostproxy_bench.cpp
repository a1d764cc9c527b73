// Host side of the RT proxy against a plain baseline: one request's round
// trip through the server (request batch into ring B, reader thread, core
// handler, reply cache, writer thread, reply batch out of ring A), driven by
// the hand-written engine side of the tests, against executing the same
// request and building its reply in place. Reports "ratio" (ours over the
// baseline): the price of the channel's polled handover.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/support/bench_util.h"
#include "hostproxy/hostproxy.h"
#include "hostproxy/session.h"
#include "tests/support/channel_client.h"

namespace {

class NullSink : public hostproxy::ReplySink {
public:
    void Complete(uint32_t, uint32_t, hostproxy::Reply) override {}
    void NotifyStateChange() override {}
};

void BM_RequestRoundTrip(benchmark::State& state) {
    qxpeer::TestWindow win;
    hostproxy::Server server;
    hostproxy::Options opts;
    opts.heartbeatMs = 60000;
    if (server.Start(win.Name(), opts) != kMgErrNone) {
        state.SkipWithError("server did not start");
        return;
    }
    qxpeer::TestClient client(win.Base());
    if (!client.ConnectAndNegotiate()) {
        state.SkipWithError("no connection");
        return;
    }
    qxpeer::ReplyBatch batch;
    client.ReadBatch(batch); // the state push after the negotiation
    const std::map<uint32_t, std::vector<size_t>> shapes = {{hostproxy::kReqWSACleanup, {4, 4}}};

    hostproxy::CoreHandler direct;
    NullSink sink;
    hostproxy::Request req;
    req.type = hostproxy::kReqWSACleanup;

    double ours = 0, base = 0;
    uint32_t id = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            qxpeer::Message m;
            m.Record(hostproxy::kReqWSACleanup, ++id, {});
            if (!client.SendBatch(m, 1) || !client.ReadReplies(batch, shapes)) state.SkipWithError("round trip failed");
        });
        base += qxbench::Seconds([&] {
            req.id = id;
            hostproxy::Reply reply;
            direct.Handle(req, reply, sink);
            benchmark::DoNotOptimize(reply);
        });
    }
    server.Stop();
    state.counters["ours_us"] = ours * 1e6 / double(state.iterations());
    state.counters["base_us"] = base * 1e6 / double(state.iterations());
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(200)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
