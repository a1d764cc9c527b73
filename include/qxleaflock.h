// A leaf lock: a lock held for a few steps that wait for nothing but the
// memory manager, and taken on hot paths (a look-up takes it once).
//
// One exchange takes it and a store gives it back. A thread that finds it
// taken spins a little, then sleeps in short naps until it is free: it never
// spins on a holder that sleeps, and never yields in a loop, which under
// real-time priorities would not let a holder of lower priority on its own
// processor run to give the lock back (a nap does). Naps cost a contended
// taker up to a nap's length; the uncontended path stays two plain atomic
// steps. Not recursive; Linux only, header-only.
#pragma once

#include <atomic>
#include <ctime>

class QXLeafLock {
public:
    void Lock() {
        if (mTaken.exchange(true, std::memory_order_acquire)) Contended();
    }
    void Unlock() { mTaken.store(false, std::memory_order_release); }

private:
    [[gnu::noinline]] void Contended() {
        // A short spin first: the holder's step is usually a few look-ups.
        for (int i = 0;; ++i) {
            if (!mTaken.load(std::memory_order_relaxed) && !mTaken.exchange(true, std::memory_order_acquire)) return;
            if (i < 64) {
                __builtin_ia32_pause();
            } else {
                const timespec nap{0, 20000}; // 20 us
                nanosleep(&nap, nullptr);
            }
        }
    }

    std::atomic<bool> mTaken{false};
};
