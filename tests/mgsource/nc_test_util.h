// Helpers of the NC layer tests, over the machine's sockets and over the RT
// proxy alike: a recorder of completions, a bounded pump of the calling
// thread's occurrence handlers, and loopback addresses and connections.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/threads.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/support/wait_until.h"

namespace qxtest::nc {

constexpr uInt32 kLoopback = 0x7F000001;

// Every completion a callback receives: the record, the connection cookie
// and the thread it ran on. An optional hook runs first, on the callback's
// thread. A callback touches the object only under its lock once its entry
// is there, and the destructor takes the lock first: a test that saw the
// entry may let the object go while the callback is still on its way out.
struct Completions {
    struct Entry {
        NCEvt evt;
        uInt32 conn;
        pl::DWORD thread;
    };
    std::mutex lock;
    std::vector<Entry> list;
    ThEvent event = nullptr;
    std::function<void(NCEvt*, uInt32)> hook;

    Completions() { ThEventCreate(&event, nullptr, 0); }
    ~Completions() {
        { std::lock_guard g(lock); }
        ThEventDestroy(event);
    }
    int32 Data() { return int32(reinterpret_cast<uintptr_t>(this)); }
    size_t Count() {
        std::lock_guard g(lock);
        return list.size();
    }
    Entry At(size_t i) {
        std::lock_guard g(lock);
        return list.at(i);
    }
    static void Callback(NCEvt* evt, uInt32 conn) {
        auto* self = reinterpret_cast<Completions*>(uintptr_t(uInt32(evt->userData)));
        if (self->hook) self->hook(evt, conn);
        std::lock_guard g(self->lock);
        self->list.push_back({*evt, conn, pl::GetCurrentThreadId()});
        ThEventSignal(self->event);
    }
};

// Runs the calling thread's occurrence handlers (gPoll's and the time-outs')
// until pred holds, bounded by ms; false on time-out.
template <typename Pred> bool PumpUntil(Pred pred, int ms) {
    return qxtest::WaitUntil(pred, ms, [] {
        OccurRunPendingHere();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
}

// The same with the window events dispatched on each pass (for code that
// posts its work to the main thread).
template <typename Pred> bool DispatchUntil(Pred pred, int ms) {
    return PumpUntil(
        [&] {
            WDispatchPendingEvents();
            return pred();
        },
        ms);
}

inline NCAddr IPAddr(uInt32 addr, uInt16 port) {
    NCAddr a{};
    a.family = kNCFamilyIP;
    a.addr = addr;
    NCAddrSetPort(&a, port);
    return a;
}

// A plain Linux TCP connection to 127.0.0.1:port (fails the test, without
// ending it, when it does not connect).
inline int RawConnect(uInt16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
}

// Starts what the NC layer runs on (memory, threads, the event queue, the
// occurrences with the test's timer settings) and the layer itself over the
// given sockets (null: the engine's proxied WinSock). Fails the test through
// ASSERTs: call it inside ASSERT_NO_FATAL_FAILURE.
inline void StartNCLayer(const NCIPSocketSet* sockets) {
    ASSERT_EQ(MemInit(), kMgErrNone);
    ASSERT_EQ(ThInit(), kMgErrNone);
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    ASSERT_EQ(qxtest::InitOccurrencesWithoutSettings(), kMgErrNone);
    NCSetIPSocketSet(sockets);
    ASSERT_EQ(NCPollInit(), kMgErrNone);
    ASSERT_EQ(NCInit(), kMgErrNone);
}

// A listener on an ephemeral port of 127.0.0.1, its port reported back.
inline uInt32 ListenLoopback(uInt16* port, int32 direct = 0) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 l = 0;
    EXPECT_EQ(NCCreateListener2(&local, &l, direct, port), 0);
    EXPECT_NE(*port, 0);
    return l;
}

} // namespace qxtest::nc
