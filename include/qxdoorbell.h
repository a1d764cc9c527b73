// Doorbells: wake a waiting thread, in this process or across a shared
// mapping, the moment something it polls for has changed.
//
// A doorbell is two 32-bit words: a ring counter and a count of waiters. A
// waiter takes a ticket (the counter), checks what it waits for, and only
// then waits for the counter to move past the ticket, bounded by the interval
// it would otherwise have slept; a ringer first makes its change visible,
// then advances the counter and wakes the waiters, if any. The ticket taken
// before the check closes the race between the check and the wait (a ring in
// between makes the wait return at once), so a ring is never lost. The bound
// keeps every wait a poll at heart: a peer that never rings is still seen
// within the interval, and a missed or spurious wake-up costs nothing but
// another look.
//
// The words are a futex. Over MAP_SHARED memory (the RT proxy window) the
// futex is process-shared, so the engine and a separate qxhostproxy ring each
// other; a doorbell of one process may use the private form. A doorbell that
// is switched off neither rings nor waits: Wait returns false and the caller
// sleeps its interval as it always did.
//
// Used by the engine's RT proxy transport (qxsource/rtproxy*) and by the host
// side (hostproxy/), which sees only include/: header-only, Linux only.
//
//     for (;;) {
//         uint32_t ticket = bell.Ticket();
//         if (RingIsMine()) break;
//         if (!bell.Wait(ticket, 1)) SleepMs(1);
//     }
//
// Await is Wait with a short spin in front, for hand-overs that usually come
// back within microseconds (a ring turn of a stream, a reply the peer writes
// at once): a futex sleep and wake-up costs more than that, most of all when
// the waking thread lands on an idle processor. The spin watches only the
// counter (a ringer with nobody asleep makes no system call), is bounded by
// kQxDoorbellSpinLimitNs, and adapts per thread and per wait site: it is as
// long as about twice the recent time this thread waited there for a ring,
// and skipped while those waits are longer than the limit (an idle peer, a
// reply that waits for the network). A wait that slept tells only an upper
// bound (its own wake-up included) and counts as just beyond the limit; a
// spin tried now and then while the site looks slow that catches a ring
// brings the spin back at once. On a single online processor it never
// spins: the peer could not run meanwhile.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

// The longest spin before a doorbell wait sleeps, in nanoseconds.
constexpr uint32_t kQxDoorbellSpinLimitNs = 50000;
// A spin yields the processor once per this many nanoseconds.
constexpr uint32_t kQxDoorbellSpinYieldNs = 5000;

// The kinds of wait site of QxDoorbell::Await.
constexpr uint32_t kQxSpinLearn = 0;
constexpr uint32_t kQxSpinPeerBusy = 1;
// Learns as kQxSpinLearn, at a site of its own: a wait that follows a
// request whose answer rings this thread (QxNoteAnswerDue), kept apart from
// the same doorbell's idle waits so that those do not teach it "long".
constexpr uint32_t kQxSpinAnswerDue = 2;
// Learns as kQxSpinLearn, for the waits between the requests of a peer that
// sends them in bursts with quiet spells between (the RT proxy's host-side
// reader between request batches: a TCP VI Server get is two or three
// batches within microseconds, then nothing until the next get). A wait
// that slept longer than the spin limit before its ring took the first
// request after a quiet spell: it is kept apart (up to kQxQuietRunLimit
// such waits in a row; beyond, the requests simply come slowly and are
// folded in as usual), so it does not teach the site "long" and the spin is
// still there for the requests that follow it. A wait that ends at its bound
// (nobody rang: idle) stops the spin until the next ring, again without
// moving the estimate.
constexpr uint32_t kQxSpinBurst = 3;
// Quiet-spell waits in a row kept out of a kQxSpinBurst site's estimate.
constexpr uint32_t kQxQuietRunLimit = 4;

namespace qxdoorbell {

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Whether a spin can ever pay: another processor must be online for the
// peer to make progress while this thread spins.
inline bool SpinPossible() {
    static const bool possible = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return possible;
}

// Rings this thread saw while spinning (the waits that did not sleep).
inline uint32_t& SpinCatches() {
    thread_local uint32_t catches = 0;
    return catches;
}

// What one thread learnt about one wait site: a running estimate of the time
// until the doorbell rang there, and the waits since the last spin.
struct SpinSite {
    const void* key = nullptr;
    uint32_t estimateNs = 0;
    uint32_t unspun = 0;
    uint32_t quietRun = 0; // kQxSpinBurst: quiet-spell waits in a row kept apart
    bool rang = false;     // the last wait here ended by a ring, not its bound
};

// The thread's record for a wait site (a few sites per thread are live at a
// time; the oldest record gives way).
inline SpinSite& SiteFor(const void* key) {
    constexpr unsigned kSites = 8;
    thread_local SpinSite sites[kSites];
    thread_local unsigned next = 0;
    for (SpinSite& s : sites)
        if (s.key == key) return s;
    SpinSite& s = sites[next++ % kSites];
    s.key = key;
    s.estimateNs = kQxDoorbellSpinLimitNs / 4; // a new site tries a short spin first
    s.unspun = 0;
    s.quietRun = 0;
    s.rang = false;
    return s;
}

// What a wait that slept and was then rung counts as at most: a little
// beyond the limit (see LearnSlept).
constexpr uint64_t kSleptCapNs = kQxDoorbellSpinLimitNs + kQxDoorbellSpinLimitNs / 4;

// Folds one observed wait in. A ring seen while spinning tells the time
// exactly; none, a cap: a timed-out poll says "long", not how long.
inline void Learn(SpinSite& site, uint64_t waitedNs) {
    site.rang = waitedNs != ~0ull;
    uint64_t sample = waitedNs < 2ull * kQxDoorbellSpinLimitNs ? waitedNs : 2ull * kQxDoorbellSpinLimitNs;
    int64_t delta = int64_t(sample) - int64_t(site.estimateNs);
    site.estimateNs = uint32_t(int64_t(site.estimateNs) + delta / 4);
}

// Folds in a wait that slept and was then rung after waitedNs. That is only
// an upper bound: it includes the sleeper's own wake-up, which on an idle
// (virtual) processor alone can take longer than the spin limit. Counted in
// full, such waits would keep a site whose rings come within microseconds
// from ever spinning again once it slept a few times (each sleep measures
// long, so it sleeps again): it counts as "just beyond the limit", which
// stops the spin only while no spin catches a ring (LearnCaught).
inline void LearnSlept(SpinSite& site, uint64_t waitedNs) {
    Learn(site, waitedNs < kSleptCapNs ? waitedNs : kSleptCapNs);
}

// Folds in a ring a spin caught after waitedNs. A probe (a spin tried while
// the site's waits looked longer than the limit) that catches one proves the
// estimate wrong: it starts again from what it saw.
inline void LearnCaught(SpinSite& site, uint64_t waitedNs) {
    site.quietRun = 0; // a ring within the spin: the burst goes on
    if (site.estimateNs >= kQxDoorbellSpinLimitNs) {
        site.rang = true;
        site.estimateNs = uint32_t(waitedNs);
        return;
    }
    Learn(site, waitedNs);
}

// How long to spin at a site now; 0: sleep at once. While the site's waits
// look longer than the limit, one wait in kProbeEvery still spins to the
// limit: the times seen after a sleep include the sleeper's own wake-up and
// would otherwise keep a site whose rings come within the limit from ever
// spinning again. Only waits that follow a ring count: a thread with
// nothing to do, whose waits end at their bound, does not spin at all.
inline uint64_t SpinBudget(SpinSite& site, bool peerBusy) {
    constexpr uint32_t kProbeEvery = 16;
    if (site.estimateNs >= kQxDoorbellSpinLimitNs) {
        if (!site.rang || ++site.unspun < kProbeEvery) return 0;
        site.unspun = 0;
        return kQxDoorbellSpinLimitNs;
    }
    site.unspun = 0;
    if (peerBusy) return kQxDoorbellSpinLimitNs;
    uint64_t budget = 2ull * site.estimateNs + 2000u;
    return budget < kQxDoorbellSpinLimitNs ? budget : kQxDoorbellSpinLimitNs;
}

// Folds in a wait of a kQxSpinBurst site that ended without its spin seeing
// the ring: rang after waitedNs (an upper bound, the sleeper's wake-up
// included), or not at all (the wait's bound: idle).
inline void LearnBurstSleep(SpinSite& site, bool rang, uint64_t waitedNs) {
    if (!rang) {
        site.rang = false; // no spin until a ring comes again
        return;
    }
    if (waitedNs > kQxDoorbellSpinLimitNs) {
        if (site.quietRun < kQxQuietRunLimit) {
            // The first request after a quiet spell: kept apart.
            ++site.quietRun;
            site.rang = true;
            return;
        }
    } else {
        site.quietRun = 0;
    }
    LearnSlept(site, waitedNs);
}

// How long a kQxSpinBurst site spins now: never while idle (its last wait
// ended at the bound), else as a learning site.
inline uint64_t BurstSpinBudget(SpinSite& site) {
    return site.rang ? SpinBudget(site, false) : 0;
}

inline uint32_t& AnswersDue() {
    thread_local uint32_t due = 0;
    return due;
}

} // namespace qxdoorbell

// Notes that this thread has just asked another thread for something whose
// answer will ring this thread's own doorbell within a hand-over or two (a
// request to the RT proxy's host side that the engine's main loop takes the
// answer of). A loop that waits on its doorbell takes the note before it
// waits (QxTakeAnswerDue) and then waits with Await at kQxSpinAnswerDue: a
// bounded, learnt spin, and only then, so a thread with nothing on its way
// never spins. Per thread; costs one thread-local increment.
inline void QxNoteAnswerDue() {
    ++qxdoorbell::AnswersDue();
}

// Whether this thread noted an answer due since the last take; clears it.
inline bool QxTakeAnswerDue() {
    uint32_t& due = qxdoorbell::AnswersDue();
    const bool any = due != 0;
    due = 0;
    return any;
}

// A hand-over trace: a timestamp (CLOCK_MONOTONIC) for each step of a
// proxied call on both sides (the request batch written, the host's reader
// woken, the reply written, the caller woken; a doorbell wait caught by its
// spin or by a sleep), kept in one buffer for a benchmark to print the gaps.
// Off unless TraceStart was called: a step then costs one load.
enum QxTracePoint : uint32_t {
    kQxTraceMark,         // set by whoever reads the trace (value: its own)
    kQxTraceCallIn,       // engine: a proxied call submitted (value: request type)
    kQxTraceBatchOut,     // engine: a request batch written and handed over (value: records)
    kQxTraceReplyIn,      // engine: a reply batch's ring taken (value: 1 by a caller, 2 a select, 0 the service thread)
    kQxTraceCallOut,      // engine: the call returns
    kQxTraceHostIn,       // host: a request batch's ring taken
    kQxTraceHostRun,      // host: the batch's requests ran
    kQxTraceHostReplyOut, // host: a reply batch written and handed over (value: records)
    kQxTraceSpinCaught,   // a doorbell wait ended by its spin (value: ns spun)
    kQxTraceSleepWoken,   // a doorbell wait slept and was rung (value: ns waited)
    kQxTraceSleepTimedOut, // a doorbell wait slept to its bound
    kQxTraceSelectWoke,    // engine: the select thread's wait ended (value: 1 a change, 0 its bound)
    kQxTraceSelectReport,  // engine: the select thread reports a socket (value: socket << 8 | code)
    kQxTracePollRun,       // engine: the connection layer's poll handler runs
    kQxTraceLoopPass,      // engine: a main-loop pass begins (value: 1 after a pause, 0 at once)
    kQxTraceHostRead,      // engine: the host protocol's read completes (value: bytes)
    kQxTraceHostQueued,    // engine: a host message is queued (value: opcode)
    kQxTraceHostWrite,     // engine: a host packet is written (value: bytes)
    kQxTraceSendOut,       // engine: the send thread hands a chunk on (value: bytes)
    kQxTracePoints
};

struct QxTraceEvent {
    uint64_t ns;
    uint32_t point;
    uint32_t value;
    int32_t tid;
};

inline std::atomic<QxTraceEvent*> gQxTraceBuf{nullptr};
inline std::atomic<uint32_t> gQxTraceNext{0};
inline uint32_t gQxTraceCapacity = 0;

// Starts a trace of at most capacity steps (the buffer of an earlier trace
// is kept for the process's life: a late step may still write into it).
inline void QxTraceStart(uint32_t capacity) {
    gQxTraceBuf.store(nullptr, std::memory_order_seq_cst);
    gQxTraceNext.store(0, std::memory_order_seq_cst);
    gQxTraceCapacity = capacity;
    gQxTraceBuf.store(new QxTraceEvent[capacity](), std::memory_order_seq_cst);
}
// Ends the trace; returns its steps (in the order their slots were taken)
// and their count.
inline const QxTraceEvent* QxTraceStop(uint32_t* count) {
    QxTraceEvent* buf = gQxTraceBuf.exchange(nullptr, std::memory_order_seq_cst);
    uint32_t n = gQxTraceNext.load(std::memory_order_seq_cst);
    *count = n < gQxTraceCapacity ? n : gQxTraceCapacity;
    return buf;
}

inline void QxTrace(uint32_t point, uint32_t value = 0) {
    QxTraceEvent* buf = gQxTraceBuf.load(std::memory_order_relaxed);
    if (__builtin_expect(buf == nullptr, 1)) return;
    thread_local int32_t tid = int32_t(syscall(SYS_gettid));
    uint32_t i = gQxTraceNext.fetch_add(1, std::memory_order_relaxed);
    if (i < gQxTraceCapacity) buf[i] = QxTraceEvent{qxdoorbell::NowNs(), point, value, tid};
}

// Doorbells in the RT proxy window. The channel lays out the window's bytes
// 1184-1199 (connect flags, owner words) and the rings from 1248; the 48
// bytes between are unused by it, and the doorbells live there, at the same
// offsets for every window size: one per ring and per side the ring is
// handed to. Setting ring X's owner word to side s rings the doorbell "X to
// s", and a side waiting for ring X waits on its own one, so a hand-over
// wakes only the side that receives the ring, never the waits of the side
// that gave it away; a change of either connect flag rings all four, because
// every ring wait also watches the flags.
constexpr uint32_t kQxDoorbellWindowStart = 1200;
// ring: 0 for ring A, 1 for ring B; side: 0 the engine (client), 1 the host
// side (server). Counter at the offset, waiters at +4.
constexpr uint32_t QxDoorbellOffset(uint32_t ring, uint32_t side) {
    return kQxDoorbellWindowStart + 8 * (2 * side + ring);
}
constexpr uint32_t kQxDoorbellWindowEnd = kQxDoorbellWindowStart + 32; // first byte after the doorbells

class QxDoorbell {
public:
    // An unusable doorbell: never rings, never waits.
    QxDoorbell() = default;
    // words: two aligned 32-bit words (counter, waiters) that outlive the
    // doorbell; shared: they lie in memory mapped by several processes.
    QxDoorbell(uint32_t* words, bool shared, bool enabled)
        : mWords(enabled ? words : nullptr), mOp(shared ? 0 : FUTEX_PRIVATE_FLAG) {}

    bool Enabled() const { return mWords != nullptr; }

    // The counter now; take it before checking the awaited condition.
    uint32_t Ticket() const { return mWords ? __atomic_load_n(&mWords[0], __ATOMIC_ACQUIRE) : 0; }

    // Waits until the doorbell rings after ticket was taken, or ms pass, or
    // a signal interrupts; returns at once when it rang already. False when
    // nothing was waited (the doorbell is off, or the kernel refused the
    // wait): the caller sleeps instead.
    bool Wait(uint32_t ticket, int32_t ms) const {
        if (!mWords) return false;
        // The waiter count before the counter's check (both sequentially
        // consistent): a ringer either sees this waiter and wakes it, or
        // advanced the counter before the futex compares it with ticket.
        __atomic_fetch_add(&mWords[1], 1u, __ATOMIC_SEQ_CST);
        // The kernel's own 32-bit timespec (two longs): FUTEX_WAIT takes it
        // whatever time_t this program is built with.
        struct {
            long sec;
            long nsec;
        } limit{long(ms / 1000), long(ms % 1000) * 1000000L};
        long rc = syscall(SYS_futex, &mWords[0], FUTEX_WAIT | mOp, ticket, &limit, nullptr, 0);
        int err = rc == 0 ? 0 : errno;
        __atomic_fetch_sub(&mWords[1], 1u, __ATOMIC_SEQ_CST);
        // Rung, timed out or interrupted: waited. Anything else (a futex the
        // kernel refuses): not waited, so the caller's sleep keeps it a poll
        // rather than a spin.
        return err == 0 || err == EAGAIN || err == ETIMEDOUT || err == EINTR;
    }

    // Like Wait, after a spin of at most kQxDoorbellSpinLimitNs while the
    // doorbell has not rung (see the top of this file). site: kQxSpinLearn
    // spins about twice as long as the recent rings took here;
    // kQxSpinPeerBusy, for a peer known to be working toward the ring (it
    // streams the same message), spins up to the limit; kQxSpinBurst keeps
    // the first ring after a quiet spell out of what it learns. Each is
    // skipped while this thread's recent waits there were longer than the
    // limit.
    bool Await(uint32_t ticket, int32_t ms, uint32_t site = kQxSpinLearn) const {
        if (!mWords) return false;
        // A look without a wait (ms 0) does not spin either.
        if (!qxdoorbell::SpinPossible() || ms <= 0) return Wait(ticket, ms);
        qxdoorbell::SpinSite& learnt = qxdoorbell::SiteFor(reinterpret_cast<const char*>(mWords) + site);
        uint64_t start = qxdoorbell::NowNs();
        const bool burst = site == kQxSpinBurst;
        if (uint64_t budget =
                burst ? qxdoorbell::BurstSpinBudget(learnt) : qxdoorbell::SpinBudget(learnt, site == kQxSpinPeerBusy)) {
            uint64_t nextYield = kQxDoorbellSpinYieldNs;
            for (uint32_t turn = 1;; ++turn) {
                if (Ticket() != ticket) {
                    uint64_t spun = qxdoorbell::NowNs() - start;
                    qxdoorbell::LearnCaught(learnt, spun);
                    ++qxdoorbell::SpinCatches();
                    QxTrace(kQxTraceSpinCaught, uint32_t(spun));
                    return true;
                }
                qxdoorbell::CpuRelax();
                if (turn % 8 != 0) continue;
                uint64_t spun = qxdoorbell::NowNs() - start;
                if (spun >= budget) break;
                // Now and then the processor goes to whoever waits for it
                // here (the peer itself, woken onto this processor).
                if (spun >= nextYield) {
                    sched_yield();
                    nextYield = spun + kQxDoorbellSpinYieldNs;
                }
            }
        }
        bool waited = Wait(ticket, ms);
        // A ring after the sleep: how long it took (an upper bound, the
        // wake-up included); none: longer than any spin.
        const bool rang = Ticket() != ticket;
        const uint64_t took = qxdoorbell::NowNs() - start;
        if (burst)
            qxdoorbell::LearnBurstSleep(learnt, rang, took);
        else if (rang)
            qxdoorbell::LearnSlept(learnt, took);
        else
            qxdoorbell::Learn(learnt, ~0ull);
        QxTrace(rang ? kQxTraceSleepWoken : kQxTraceSleepTimedOut, uint32_t(took));
        return waited;
    }

    // Rings: call after the change the waiters look for is stored.
    void Ring() const {
        if (!mWords) return;
        __atomic_fetch_add(&mWords[0], 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&mWords[1], __ATOMIC_SEQ_CST) != 0)
            syscall(SYS_futex, &mWords[0], FUTEX_WAKE | mOp, INT_MAX, nullptr, nullptr, 0);
    }

private:
    uint32_t* mWords = nullptr;
    int mOp = 0;
};

// A doorbell of one process, with its own words.
class QxLocalDoorbell {
public:
    explicit QxLocalDoorbell(bool enabled = true) : mBell(mWords, false, enabled) {}
    QxLocalDoorbell(const QxLocalDoorbell&) = delete;
    QxLocalDoorbell& operator=(const QxLocalDoorbell&) = delete;

    void Enable(bool on) { mBell = QxDoorbell(mWords, false, on); }
    bool Enabled() const { return mBell.Enabled(); }
    uint32_t Ticket() const { return mBell.Ticket(); }
    bool Wait(uint32_t ticket, int32_t ms) const { return mBell.Wait(ticket, ms); }
    bool Await(uint32_t ticket, int32_t ms, uint32_t site = kQxSpinLearn) const {
        return mBell.Await(ticket, ms, site);
    }
    void Ring() const { mBell.Ring(); }

private:
    uint32_t mWords[2] = {};
    QxDoorbell mBell;
};
