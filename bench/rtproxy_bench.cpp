// RT proxy costs against plain baselines: a framed 64 KiB message through
// the channel (writer and reader threads, ring turns, CRC) against memcpy of
// the same bytes, and an empty request's round trip through the client
// transport and a minimal host side against a ping-pong of two platform
// events between two threads ("ratio") and of two raw futex words
// ("ratio_vs_futex", the floor of any hand-over between threads). Each
// reports "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "platform/physmem.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxychannel.h"

namespace {

// Goes through atomic_ref because the words lie in plain window memory that both channel ends use;
// off must be a multiple of 4.
void SetWord(uInt8* base, uInt32 off, uInt32 v) {
    std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(base + off)).store(v);
}

constexpr uInt32 kMessage = 64 * 1024;

// Sends one framed message per iteration from this thread to a reader thread over a window they
// share. Our time and the memcpy time are summed separately, and "ratio" divides the two sums.
void BM_FramedWriteRead64K(benchmark::State& state) {
    pl::PhysWindow w;
    if (!pl::PhysWindowOpen(nullptr, &w)) {
        state.SkipWithError("no window");
        return;
    }
    auto* base = static_cast<uInt8*>(w.base);
    // Nothing here calls Connect, so the owner words are set by hand, before either end exists and
    // before the reader starts.
    SetWord(base, kRTProxyOwnerAOffset, 1);
    SetWord(base, kRTProxyOwnerBOffset, 0);
    RTProxyChannel* client = RTProxyChannel::Create(0, -1, base, 0x8000, "LOCAL");
    RTProxyChannel* server = RTProxyChannel::Create(1, -1, base, 0x8000, "HOST");
    std::vector<uInt8> src(kMessage), dst(kMessage), copy(kMessage);
    // The product is cut to a byte (i = 20 gives 260, stored as 4). As 13 is odd, 256 neighbouring
    // bytes all differ, so the final memcmp notices data shifted by a few places.
    for (uInt32 i = 0; i < kMessage; ++i)
        src[i] = uInt8(i * 13);
    RTProxyAbort stop{0};
    std::atomic<int> read{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int32 status = 0;
            server->BeginRead(&status, &stop);
            // Tested again after the wait, so that a BeginRead ended by stop is not taken for a
            // message.
            if (stop.load()) break;
            server->ReadFramed(&status, dst.data(), kMessage, &stop);
            server->EndRead(&status, &stop);
            // Counted only after EndRead, when dst is filled and the read is closed; the timed
            // writer waits for this count.
            read.fetch_add(1);
        }
    });
    double ours = 0, base0 = 0;
    int sent = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            int32 status = 0;
            client->BeginWrite(&status);
            client->WriteFramed(&status, src.data(), kMessage, nullptr, 0);
            client->EndWrite(&status);
            ++sent;
            // Both counts run on over all iterations: in the third, sent is 3 and the wait ends
            // once the reader has finished its third message. The timed span thus covers the
            // reader's work too.
            while (read.load() < sent)
                std::this_thread::yield();
        });
        base0 += qxbench::Seconds([&] {
            memcpy(copy.data(), src.data(), kMessage);
            benchmark::DoNotOptimize(copy.data());
        });
    }
    // Stop comes before join, as the reader may be waiting for a message that will not come. After
    // the join, dst can be compared and the channels deleted; the window under them closes last.
    stop.store(1);
    reader.join();
    if (memcmp(dst.data(), src.data(), kMessage) != 0) state.SkipWithError("data differs");
    delete client;
    delete server;
    pl::PhysWindowClose(&w);
    state.counters["ratio"] = qxbench::Ratio(ours, base0);
    state.SetBytesProcessed(int64_t(state.iterations()) * kMessage);
}
// Real time, because part of the work runs on the reader thread, outside this thread's CPU time.
BENCHMARK(BM_FramedWriteRead64K)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A minimal host side: answers every request of the empty type at once.
constexpr uInt32 kTypeEmpty = RTProxyType(1, 0x7F00);

struct MiniHost {
    explicit MiniHost(void* window) {
        mCh = RTProxyChannel::Create(1, -1, window, 0x8000, "HOST", 300);
        // Started last, since Run uses mCh at once.
        mThread = std::thread([this] { Run(); });
    }
    ~MiniHost() {
        // The abort word ends Run's loops, and the channel goes only once the thread has been
        // joined.
        mAbort.store(1);
        mThread.join();
        delete mCh;
    }
    // Each outer pass serves one connection: a fixed exchange of turns, then batches of requests
    // until an error or abort. Errors collect in st, and a failed connection falls back to Connect
    // with a fresh st. Reads and writes must keep this order, as the client takes the opposite
    // turns.
    void Run() {
        uInt32 seq = 0;
        while (!mAbort.load()) {
            int32 st = 0;
            mCh->Connect(&st, &mAbort);
            if (st || mAbort.load()) continue;
            mCh->BeginRead(&st, &mAbort);
            mCh->ReadU32(&st, &mAbort);
            mCh->ReadU32(&st, &mAbort);
            mCh->EndRead(&st, &mAbort);
            mCh->BeginWrite(&st, &mAbort);
            mCh->WriteU32(&st, 2, nullptr, 0, &mAbort);
            mCh->WriteU32(&st, 2, nullptr, 0, &mAbort);
            mCh->EndWrite(&st, &mAbort);
            mCh->BeginRead(&st, &mAbort);
            mCh->ReadU32(&st, &mAbort);
            mCh->EndRead(&st, &mAbort);
            mCh->BeginWrite(&st, &mAbort);
            mCh->WriteU32(&st, seq, nullptr, 0, &mAbort);
            mCh->EndWrite(&st, &mAbort);
            mCh->BeginRead(&st, &mAbort);
            mCh->ReadU32(&st, &mAbort); // startup count
            // Testing st first ends the loop after a failed read, whose result need not be the end
            // mark.
            while (st == 0 && mCh->ReadU32(&st, &mAbort) != 0xFFFFFFFFu) {
            } // the benchmark's table has no sockets
            mCh->EndRead(&st, &mAbort);
            while (st == 0 && !mAbort.load()) {
                mCh->BeginRead(&st, &mAbort);
                mCh->ReadU32(&st, &mAbort);
                uInt32 count = mCh->ReadU32(&st, &mAbort);
                std::vector<uInt32> ids;
                // A request of length 0 is just five words, with no data behind them. The st test
                // keeps a count from a failed read from being used.
                for (uInt32 i = 0; i < count && i < 128 && st == 0; ++i) {
                    mCh->ReadU32(&st, &mAbort); // type
                    ids.push_back(mCh->ReadU32(&st, &mAbort));
                    mCh->ReadU32(&st, &mAbort); // length 0
                    mCh->ReadU32(&st, &mAbort);
                    mCh->ReadU32(&st, &mAbort);
                }
                mCh->EndRead(&st, &mAbort);
                // A batch that was not read whole gets no reply.
                if (st) break;
                mCh->BeginWrite(&st, &mAbort);
                // The exchange above sent seq itself, so the first reply carries 1 after a 0. The
                // count carries on over reconnects.
                mCh->WriteU32(&st, ++seq, nullptr, 0, &mAbort);
                mCh->WriteU32(&st, uInt32(ids.size()), nullptr, 0, &mAbort);
                for (int l = 0; l < 3; ++l)
                    mCh->WriteU32(&st, 0, nullptr, 0, &mAbort);
                // Four words per request follow the five of the header, so a reply to one request
                // is 9 words. The type read was dropped: all ids are answered as the empty type.
                for (uInt32 id : ids) {
                    mCh->WriteU32(&st, kTypeEmpty, nullptr, 0, &mAbort);
                    mCh->WriteU32(&st, id, nullptr, 0, &mAbort);
                    mCh->WriteU32(&st, id, nullptr, 0, &mAbort);
                    mCh->WriteU32(&st, kTypeEmpty, nullptr, 0, &mAbort);
                }
                mCh->EndWrite(&st, &mAbort);
            }
        }
    }
    RTProxyChannel* mCh;
    // Passed to each channel call in Run, so the destructor can also end a wait inside one.
    RTProxyAbort mAbort{0};
    std::thread mThread;
};

double EventPingPong(int rounds) {
    // Auto-reset and unset at first: each SetEvent lets one wait through, and a signal given
    // before the wait is kept.
    pl::HANDLE ping = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::HANDLE pong = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    double s = qxbench::Seconds([&] {
        std::thread peer([&] {
            for (int i = 0; i < rounds; ++i) {
                pl::WaitForSingleObject(ping, pl::INFINITE);
                pl::SetEvent(pong);
            }
        });
        for (int i = 0; i < rounds; ++i) {
            pl::SetEvent(ping);
            pl::WaitForSingleObject(pong, pl::INFINITE);
        }
        peer.join();
    });
    pl::CloseHandle(ping);
    pl::CloseHandle(pong);
    return s;
}

// Two threads hand a turn word back and forth, each sleeping on it with
// FUTEX_WAIT until the other's FUTEX_WAKE.
double FutexPingPong(int rounds) {
    alignas(4) uint32_t turn = 0; // 0: the main thread's turn, 1: the peer's
    // The kernel sleeps only if turn still holds v, so a pass between the load and the call is not
    // missed. The loop checks again after each return, whether from a wake, a signal or a changed
    // word.
    auto waitFor = [&](uint32_t mine) {
        for (;;) {
            uint32_t v = __atomic_load_n(&turn, __ATOMIC_ACQUIRE);
            if (v == mine) return;
            syscall(SYS_futex, &turn, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
        }
    };
    auto pass = [&](uint32_t to) {
        // Stored before the wake; otherwise the woken thread could see the old turn and sleep
        // again.
        __atomic_store_n(&turn, to, __ATOMIC_RELEASE);
        syscall(SYS_futex, &turn, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    };
    return qxbench::Seconds([&] {
        std::thread peer([&] {
            for (int i = 0; i < rounds; ++i) {
                waitFor(1);
                pass(0);
            }
        });
        for (int i = 0; i < rounds; ++i) {
            pass(1);
            waitFor(0);
        }
        peer.join();
    });
}

constexpr int kCalls = 20; // calls per iteration

void BM_EmptyRequestRoundTrip(benchmark::State& state) {
    pl::PhysWindow w;
    if (!pl::PhysWindowOpen(nullptr, &w)) {
        state.SkipWithError("no window");
        return;
    }
    double ours = 0, base0 = 0, futex = 0;
    {
        // The host must exist before RTProxyStart, so that the client finds a side to connect to
        // within its timeout. The inner block destroys it before the window closes.
        MiniHost host(w.base);
        RTProxyConfig cfg;
        cfg.window = w.base;
        cfg.connectTimeoutMs = 3000;
        RTProxyStart(&cfg);
        for (auto _ : state) {
            ours += qxbench::Seconds([&] {
                for (int i = 0; i < kCalls; ++i) {
                    RTProxyRequest r(kTypeEmpty);
                    RTProxyCall(r);
                }
            });
            // Same count as our calls, so the sums divide without scaling; starting and joining
            // the peer thread is part of the baseline's time.
            base0 += EventPingPong(kCalls);
            futex += FutexPingPong(kCalls);
        }
        // Stops the client while the host thread still runs to take its turns.
        RTProxyStop();
    }
    pl::PhysWindowClose(&w);
    state.counters["ratio"] = qxbench::Ratio(ours, base0);
    state.counters["ratio_vs_futex"] = qxbench::Ratio(ours, futex);
    // Seconds to microseconds per call: with 10 iterations of 20 calls, 0.004 s in all is 4000 /
    // 200 = 20.
    state.counters["call_us"] = benchmark::Counter(ours * 1e6 / (double(state.iterations()) * kCalls));
}
BENCHMARK(BM_EmptyRequestRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
