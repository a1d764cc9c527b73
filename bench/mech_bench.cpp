// Queues and notifiers between clumps against the standard library's
// mutex and condition variable, in the same run:
//
//   QueueRoundTrip: a clump on one execution system enqueues into queue A
//                   and waits on queue B; a clump on another system waits on
//                   A and answers on B (bounded queues of 4, waits relaunch
//                   the clumps); per round trip against two threads doing the
//                   same through two std::mutex + std::condition_variable
//                   queues.
//   NotifierFanOut: a notification sent to 8 clumps waiting on one notifier
//                   (copies), each acknowledging and waiting again; per send
//                   against 8 threads woken by notify_all.
//
// Each reports nanoseconds per operation and the ratio ours / baseline.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/exec_bench_vi.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/memory.h"
#include "qxdata/td.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/mechcode.h"
#include "qxsource/exec/mechfactory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

// Only its address is used here: MakeDS stores it as the code address of every element.
extern "C" void QXB_MechStep();

namespace {

// A clump's own state, found through its element's code word.
struct Clump {
    // Handed to every queue or notifier call that may park the clump; the notifier's sequence is
    // read back from it after a relaunch.
    RelaunchData rd{};
    int32 value = 0;
    int32 count = 0;
    int32 rounds = 0;
    // Where to go on after a relaunch: 0 is the first half of a round, 1 the second.
    int32 stage = 0;
    // Set before a wait, so that a step entered again can tell a finished wait from a first start.
    bool waiting = false;
    int32 lastSeq = 0;
    int32 inRef = 0;
    int32 outRef = 0;
};

using StepProc = uInt32 (*)(QXDataSpaceHeader* ds, QE* qe);

// Builds a VI with a data space whose elements all lead to one step function. The pointer to that
// function goes into the first data word and the element table starts 64 bytes later.
QXDataSpaceHeader* MakeDS(uInt32 choice, StepProc step, int32 elements) {
    auto* vi = new VIRec;
    vi->viType = kVITypeVI;
    vi->priority = 1;
    vi->eState = 1;
    InsertVIInList(vi);
    // 64 bytes ahead of the table plus 48 per element: one element needs 112 bytes.
    const int32 size = 64 + elements * 48;
    UHandle dsh = NewVIDataSpace(vi, nullptr, size, false);
    QXDataSpaceHeader* ds = DSHeader(dsh);
    std::memset(reinterpret_cast<uInt8*>(ds) + kQXDataSpaceHeaderSize, 0, size_t(size));
    ExecInitDataSpace(ds, false);
    DSB(ds)->esysChoice = uInt8(choice);
    DSB(ds)->elemTable = reinterpret_cast<QE*>(reinterpret_cast<uInt8*>(ds) + 328 + 64);
    DSB(ds)->elemCount = elements;
    for (int32 i = 0; i < elements; ++i) {
        QE* q = &DSB(ds)->elemTable[i];
        q->ds = ds;
        q->index = uInt32(3 + i);
        // The address is stored in 32 bits, as are the step pointer and the Clump pointer, so this
        // code needs addresses that fit in 32 bits.
        q->codeAddr = uInt32(reinterpret_cast<uintptr_t>(&QXB_MechStep));
    }
    // Must name the same system as the one the benchmarks pass to EnqPrRunQ for this element.
    DSA(ds)->cachedESys = ESysIndexOf(1, int32(choice));
    StepProc p = step;
    std::memcpy(reinterpret_cast<uInt8*>(ds) + 328, &p, 4);
    return ds;
}

Clump* ClumpOf(QE* qe) {
    return reinterpret_cast<Clump*>(uintptr_t(qe->codeWord));
}

// Stores the clump's address in the element and the address of its value in the relaunch data, so
// a Clump must not move or go away while its element can still run.
void Bind(QE* qe, Clump* c) {
    qe->codeWord = uInt32(uintptr_t(c));
    RelaunchDataInit(
        &c->rd, qe, 0, 0, [](void*) {}, &c->value);
}

ThEvent gDone = nullptr;
UHandle gTypes = nullptr;

void Start() {
    // The managers and the execution system, once.
    if (!qxbench::StartExecForBench()) return;
    // Both benchmarks call Start, but gDone and gTypes are shared between them and must be created
    // only once.
    MechFactoriesInit();
    ThEventCreate(&gDone, nullptr, false);
    StartESystemThreads(ESysIndexOf(1, 1));
    StartESystemThreads(ESysIndexOf(1, 2));
    const TD* td = BuiltinTD(kTDI32);
    // A handle of its own with the int32 descriptor, used as the element type of both queues and
    // of the notifier.
    gTypes = DSNewHandle(TDSize(td));
    std::memcpy(*gTypes, td, size_t(TDSize(td)));
}

int32 NewQueue() {
    uInt8 created = 0;
    int32 refnum = 0;
    QueueObtain(nullptr, gTypes, 0, 1, &created, &refnum, 4);
    return refnum;
}

// ---- Queue round trip ----

// Sends on outRef, then waits for the answer on inRef (stage 0 / 1).
QX_CALLBACK uInt32 PingStep(QXDataSpaceHeader*, QE* qe) noexcept {
    // The step functions share one convention: kMgErrNone from a queue or notifier call means the
    // clump was parked, so the step returns and is entered again later. Any other result means the
    // call finished at once, and the loop goes on.
    Clump& c = *ClumpOf(qe);
    for (;;) {
        // Tested at the top of the loop, so the last round ends here whether its answer came at
        // once or through a relaunch.
        if (c.count >= c.rounds) {
            ThEventSignal(gDone);
            return 0;
        }
        if (c.stage == 0) {
            c.value = c.count;
            MgErr r = QueueEnqueue(c.outRef, qe, 2, &c.value, -1, &c.rd);
            if (r == kMgErrNone) return 0; // space: retry
            c.stage = 1;
        }
        // Set before the call because another thread may already be running the clump again when
        // QueueDequeue returns kMgErrNone. For the same reason nothing in the clump is touched
        // after that result.
        c.waiting = true;
        MgErr r = QueueDequeue(c.inRef, &c.value, -1, &c.rd, qe, 0);
        if (r == kMgErrNone) return 0;
        // The answer was already there, so the round is counted here; after a wait PingEntry
        // counts it instead.
        c.waiting = false;
        ++c.count;
        c.stage = 0;
    }
}

// Waits on inRef, answers on outRef.
QX_CALLBACK uInt32 PongStep(QXDataSpaceHeader*, QE* qe) noexcept {
    Clump& c = *ClumpOf(qe);
    for (;;) {
        if (c.count >= c.rounds) return 0;
        if (c.stage == 0) {
            // A set flag means the wait has ended and c.value holds the number, so dequeuing again
            // would skip one.
            if (c.waiting) {
                c.waiting = false;
            } else {
                c.waiting = true;
                MgErr r = QueueDequeue(c.inRef, &c.value, -1, &c.rd, qe, 0);
                if (r == kMgErrNone) return 0;
                c.waiting = false;
            }
            // If the enqueue below parks the clump, stage 1 makes the next entry send the same
            // value again without taking a new one.
            c.stage = 1;
        }
        MgErr r = QueueEnqueue(c.outRef, qe, 2, &c.value, -1, &c.rd);
        if (r == kMgErrNone) return 0;
        c.stage = 0;
        ++c.count;
    }
}

// The ping clump's resumption after its dequeue wait counts the round.
QX_CALLBACK uInt32 PingEntry(QXDataSpaceHeader* ds, QE* qe) noexcept {
    Clump& c = *ClumpOf(qe);
    if (c.waiting) {
        c.waiting = false;
        ++c.count;
        c.stage = 0;
    }
    return PingStep(ds, qe);
}

struct CvQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int32> q;
    void Put(int32 v) {
        {
            // The inner block releases the mutex before notify_one, so the woken thread does not
            // run straight into a held lock.
            std::lock_guard g(m);
            q.push_back(v);
        }
        cv.notify_one();
    }
    int32 Take() {
        std::unique_lock g(m);
        // The predicate covers values put before the wait began as well as spurious wakeups.
        cv.wait(g, [&] { return !q.empty(); });
        int32 v = q.front();
        q.pop_front();
        return v;
    }
};

void BM_QueueRoundTrip(benchmark::State& state) {
    Start();
    const int32 rounds = int32(state.range(0));
    const int32 a = NewQueue(), b = NewQueue();
    QXDataSpaceHeader* pingDS = MakeDS(1, PingEntry, 1);
    QXDataSpaceHeader* pongDS = MakeDS(2, PongStep, 1);
    QE* ping = &DSB(pingDS)->elemTable[0];
    QE* pong = &DSB(pongDS)->elemTable[0];
    Clump pc, qc;
    Bind(ping, &pc);
    Bind(pong, &qc);
    // The queues are crossed: A is ping's output and pong's input, B the reverse.
    pc.outRef = a;
    pc.inRef = b;
    qc.inRef = a;
    qc.outRef = b;
    double ours = 0, base = 0;
    for (auto _ : state) {
        // Both clumps restart from round 0 in every pass, while the queues and data spaces are
        // reused.
        pc.count = qc.count = pc.stage = qc.stage = 0;
        pc.waiting = qc.waiting = false;
        pc.rounds = qc.rounds = rounds;
        ours += qxbench::Seconds([&] {
            // Pong is queued first, but either order works, since a value sent early stays in
            // queue A until it is taken.
            EnqPrRunQ(ESysIndexOf(1, 2), pong);
            EnqPrRunQ(ESysIndexOf(1, 1), ping);
            // Ping signals after its last answer. The time limit keeps a lost wakeup from hanging
            // the run forever.
            ThEventWaitTimeout(gDone, 120000);
        });
        CvQueue qa, qb;
        base += qxbench::Seconds([&] {
            std::thread t([&] {
                for (int32 i = 0; i < rounds; ++i)
                    qb.Put(qa.Take());
            });
            // As with the clumps, the next value is sent only after the answer, so one value
            // travels at a time and the queue bound plays no part.
            for (int32 i = 0; i < rounds; ++i) {
                qa.Put(i);
                benchmark::DoNotOptimize(qb.Take());
            }
            t.join();
        });
    }
    // With 3 iterations of 20,000 rounds the times are divided by 60,000.
    const double n = double(state.iterations()) * rounds;
    state.counters["ns_per_round_trip"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_QueueRoundTrip)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Notifier fan-out ----

constexpr int32 kWaiters = 8;
// Raised by the waiters on their own threads and set back to 0 by the sender before each send.
std::atomic<int32> gAcks{0};
int32 gNotifier = 0;

QX_CALLBACK uInt32 WaiterStep(QXDataSpaceHeader*, QE* qe) noexcept {
    Clump& c = *ClumpOf(qe);
    for (;;) {
        if (c.waiting) {
            // Relaunched with a notification: its sequence is now seen.
            c.waiting = false;
            // Passing this sequence to the next NotifierWait keeps the same notification from
            // being delivered twice.
            c.lastSeq = c.rd.sequence;
            ++c.count;
            // fetch_add returns the old value, so only the waiter that finds 7 reaches 8 and
            // signals; the event is set once per send.
            if (gAcks.fetch_add(1) + 1 == kWaiters) ThEventSignal(gDone);
        }
        // Tested after the acknowledgement, so the last notification is also answered before the
        // clump stops.
        if (c.count >= c.rounds) return 0;
        c.waiting = true;
        MgErr r = NotifierWait(gNotifier, &c.value, -1, &c.rd, qe, 1, 0, &c.lastSeq);
        if (r == kMgErrNone) return 0;
        // 1170: a notification sent before this clump waited again.
        c.waiting = false;
        // Acknowledged just like a relaunch. lastSeq is not set on this path; it was passed by
        // address, and the next wait relies on the call having advanced it.
        ++c.count;
        if (gAcks.fetch_add(1) + 1 == kWaiters) ThEventSignal(gDone);
    }
}

void BM_NotifierFanOut(benchmark::State& state) {
    Start();
    const int32 sends = int32(state.range(0));
    uInt8 created = 0;
    NotifierObtain(nullptr, gTypes, 0, 1, &created, &gNotifier);
    // Created at full size because Bind keeps the address of each Clump; growing the vector later
    // would leave those addresses dangling.
    std::vector<Clump> clumps(kWaiters);
    std::vector<QE*> elems;
    for (int32 i = 0; i < kWaiters; ++i) {
        // Even waiters run on system 1 and odd ones on system 2, four on each.
        QXDataSpaceHeader* ds = MakeDS(i % 2 ? 2 : 1, WaiterStep, 1);
        elems.push_back(&DSB(ds)->elemTable[0]);
        Bind(elems.back(), &clumps[size_t(i)]);
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        int32 seq = 0;
        // The waiters start with the current sequence as already seen; otherwise the last
        // notification of the previous pass would count as the first of this one.
        NotifierGetSequence(gNotifier, &seq);
        for (int32 i = 0; i < kWaiters; ++i) {
            Clump& c = clumps[size_t(i)];
            c.count = 0;
            c.rounds = sends;
            c.waiting = false;
            c.lastSeq = seq;
        }
        ours += qxbench::Seconds([&] {
            for (int32 i = 0; i < kWaiters; ++i)
                EnqPrRunQ(i % 2 ? ESysIndexOf(1, 2) : ESysIndexOf(1, 1), elems[size_t(i)]);
            // The counter is cleared before the send because acknowledgements may arrive
            // immediately. Waiting for all eight before sending again means that no notification
            // is replaced before every waiter has seen it.
            for (int32 s = 0; s < sends; ++s) {
                // The eighth acknowledgement signals.
                gAcks = 0;
                int32 v = s;
                NotifierSend(gNotifier, &v, gTypes, 0);
                ThEventWaitTimeout(gDone, 120000);
            }
        });
        std::mutex m;
        std::condition_variable cv, ack;
        int32 generation = 0, acks = 0;
        base += qxbench::Seconds([&] {
            std::vector<std::thread> ts;
            for (int32 i = 0; i < kWaiters; ++i) {
                ts.emplace_back([&] {
                    int32 seen = 0;
                    for (int32 s = 0; s < sends; ++s) {
                        std::unique_lock g(m);
                        // Compares generations instead of relying on the wakeup itself, so a
                        // thread that starts after the first notify_all still sees generation 1
                        // against its 0 and does not miss it.
                        cv.wait(g, [&] { return generation != seen; });
                        seen = generation;
                        if (++acks == kWaiters) ack.notify_one();
                    }
                });
            }
            for (int32 s = 0; s < sends; ++s) {
                std::unique_lock g(m);
                // Both change under the lock, so no thread can acknowledge the new generation
                // before the count is cleared. The wait below then gives up the mutex and lets the
                // eight threads in.
                acks = 0;
                ++generation;
                cv.notify_all();
                ack.wait(g, [&] { return acks == kWaiters; });
            }
            // Starting and joining the threads is part of the baseline's time, spread over all the
            // sends.
            for (auto& t : ts)
                t.join();
        });
    }
    // 3 iterations of 2000 sends give 6000; one send includes all eight acknowledgements.
    const double n = double(state.iterations()) * sends;
    state.counters["ns_per_send"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_NotifierFanOut)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
