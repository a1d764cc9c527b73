// User events against a plain std::mutex + std::condition_variable queue, in
// the same run:
//
//   UserEventToStructure: a producer thread generates a batch of user events
//                         (UserEventGenerate) that reach a registration's
//                         queue; a consumer thread, woken by the queue's
//                         observer occurrence, takes each one out as an event
//                         structure does (TakeEvent, DecrementHandlers).
//                         Baseline: the same batch through one mutex +
//                         condition-variable queue between two threads.
//   DispatchToTen:        one user event dispatched to 10 registrations, then
//                         taken out of each; baseline: one value pushed into
//                         10 mutex + condition-variable queues and popped.
//
// Each reports the ratio ours / baseline.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"

namespace {

// Both benchmarks time an engine path and a CvQueue path over the same number of items in each
// iteration, sum the seconds of each, and publish the quotient. Eng() has to run first, because it
// starts the services and holds the type descriptor passed to UserEventCreate and
// UserEventGenerate. A Reg then binds one user event to a registration's queue, which
// UserEventGenerate fills and the benchmark bodies drain with TakeEvent followed by
// DecrementHandlers. The consumer loops stop on this count, so producer and consumer must use the
// same value or a join would hang.
constexpr int32 kBatch = 2000;

struct CvQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int32> q;
    void Push(int32 v) {
        {
            // The inner scope releases the mutex before notify_one, so a woken Pop need not block
            // on a lock still held here.
            std::lock_guard<std::mutex> g(m);
            q.push_back(v);
        }
        cv.notify_one();
    }
    int32 Pop() {
        std::unique_lock<std::mutex> l(m);
        // The predicate covers spurious wake-ups and a Push that came before the wait; without it
        // front() could run on an empty deque.
        cv.wait(l, [&] { return !q.empty(); });
        int32 v = q.front();
        q.pop_front();
        return v;
    }
};

struct Engine {
    UHandle types = nullptr;
    Engine() {
        MemInit();
        ThInit();
        TimeMgrInit();
        InitOccurrences();
        EventOracleInit();
        EventRTInit();
        types = DSNewHClr(8);
        uInt16 size = 4;
        // Bytes 0-1 receive the size in native byte order and byte 2 the type code; memcpy needs
        // no alignment from the handle's data.
        std::memcpy(*types, &size, 2);
        reinterpret_cast<uChar*>(*types)[2] = 0x03; // int32
    }
};
// The static is built on the first call and shared by both benchmarks, so start-up runs once per
// process and outside the timed sections.
Engine& Eng() {
    static Engine e;
    return e;
}

struct Reg {
    int32 refnum = 0;
    UHandle h = nullptr;
    explicit Reg(int32 ue) {
        h = RegRefnumObtain(1, 0, &refnum);
        QXRegEntry& e = RegRec(h)->entries[0];
        e.eventType = kEvTypeUser;
        e.source = kEvSourceUser;
        e.value = ue;
        // Entry 0 is filled in before this call, so the update sees the complete event type,
        // source and refnum.
        RegRefnumUpdate(h, 1);
    }
    ~Reg() { RegRefnumDispose(refnum, 1); }
    QueueObject* Q() const { return TheEventOracle().Queue(RegRec(h)->queue); }
};

void WakeProc(void* arg) {
    ThEventSignal(static_cast<ThEvent>(arg));
}

void BM_UserEventToStructure(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Engine& e = Eng();
    int32 ue = UserEventCreate(e.types, 0);
    Reg reg(ue);
    ThEvent wake = nullptr;
    ThEventCreate(&wake, nullptr, 0);
    Occurrence occ = AllocOccur();
    TheEventOracle().Observe(RegRec(reg.h)->queue, occ);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            std::thread consumer([&] {
                OccurHdlr h = AllocOccurHdlrImmediate(occ, &WakeProc, wake, nullptr);
                int32 got = 0;
                QueueObject* q = reg.Q();
                while (got < kBatch) {
                    // The count is checked again after arming the handler, because an event
                    // arriving between the first check and OnOccurrence might signal nobody. If
                    // the queue is still empty the thread waits, with a timeout so that a missed
                    // signal cannot block it for good. Either way it cancels and loops back to the
                    // count.
                    if (q->Count() == 0) {
                        OnOccurrence(h, 1);
                        if (q->Count() == 0) ThEventWaitTimeout(wake, 100);
                        CancelOnOccur(h);
                        continue;
                    }
                    q->TakeEvent();
                    q->DecrementHandlers(nullptr, 0);
                    ++got;
                }
                DeallocOccurHdlr(h);
            });
            for (int32 i = 0; i < kBatch; ++i)
                UserEventGenerate(ue, e.types, 0, &i);
            // Joining inside the timed section charges thread start and full draining to this
            // side, as the baseline does too.
            consumer.join();
        });
        base += qxbench::Seconds([&] {
            CvQueue cq;
            std::thread consumer([&] {
                for (int32 i = 0; i < kBatch; ++i)
                    benchmark::DoNotOptimize(cq.Pop());
            });
            for (int32 i = 0; i < kBatch; ++i)
                cq.Push(i);
            consumer.join();
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    DeallocOccur(occ);
    ThEventDestroy(wake);
    UserEventDestroy(ue);
}
BENCHMARK(BM_UserEventToStructure)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DispatchToTen(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Engine& e = Eng();
    int32 ue = UserEventCreate(e.types, 0);
    // Held by pointer so that vector growth moves pointers; a copied Reg would dispose the same
    // refnum twice.
    std::vector<std::unique_ptr<Reg>> regs;
    for (int i = 0; i < 10; ++i)
        regs.push_back(std::make_unique<Reg>(ue));
    std::vector<QueueObject*> qs;
    for (auto& r : regs)
        qs.push_back(r->Q());
    // Sized at construction because a mutex can be neither copied nor moved, which rules out
    // growing the vector.
    std::vector<CvQueue> cvs(10);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            // Each round is one generate and ten takes, so a batch of 2000 makes 20,000 takes
            // against 20,000 pushes and pops. All of it runs on one thread, so Pop always finds
            // its value and never waits.
            for (int32 i = 0; i < kBatch; ++i) {
                UserEventGenerate(ue, e.types, 0, &i);
                for (QueueObject* q : qs) {
                    q->TakeEvent();
                    q->DecrementHandlers(nullptr, 0);
                }
            }
        });
        base += qxbench::Seconds([&] {
            for (int32 i = 0; i < kBatch; ++i) {
                for (auto& c : cvs)
                    c.Push(i);
                for (auto& c : cvs)
                    benchmark::DoNotOptimize(c.Pop());
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    // Disposes the registrations while their user event still exists; left to scope exit, they
    // would go after UserEventDestroy.
    regs.clear();
    UserEventDestroy(ue);
}
BENCHMARK(BM_DispatchToTen)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
