// Holds the first large flexpacket value a "tcpip" connection is about to
// check and build (KQTLSetValueDecodeHook) until the test releases it, so a
// test can look at the rest of the client while that value is in progress.
// The hold also ends by itself after a generous bound, so a client that
// handles values on the test's own thread cannot hang the test (it fails it).
//
//     qxtest::DecodeHold hold(100000);          // values of 100000 bytes and more
//     ... push a large value ...; wait until hold.Entered();
//     ... the rest of the client goes on; hold.Held() is still true ...
//     hold.Release();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "commlibs/kqcom/kqtl/kqtl.h"

namespace qxtest {

class DecodeHold {
public:
    explicit DecodeHold(int32 minLength, int boundMs = 60000) {
        State& s = Shared();
        std::lock_guard<std::mutex> hold(s.lock);
        s.minLength = minLength;
        s.boundMs = boundMs;
        s.entered = false;
        s.held = false;
        s.released = false;
        s.used = false;
        KQTLSetValueDecodeHook(&Hook);
    }
    ~DecodeHold() {
        Release();
        KQTLSetValueDecodeHook(nullptr);
    }
    DecodeHold(const DecodeHold&) = delete;
    DecodeHold& operator=(const DecodeHold&) = delete;

    bool Entered() {
        std::lock_guard<std::mutex> hold(Shared().lock);
        return Shared().entered;
    }
    // Whether the value is held now (entered, not yet released or timed out).
    bool Held() {
        std::lock_guard<std::mutex> hold(Shared().lock);
        return Shared().held;
    }
    void Release() {
        State& s = Shared();
        {
            std::lock_guard<std::mutex> hold(s.lock);
            s.released = true;
        }
        s.changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int32 minLength = 0;
        int boundMs = 0;
        bool entered = false;
        bool held = false;
        bool released = false;
        bool used = false;
    };
    static State& Shared() {
        static State* s = new State;
        return *s;
    }
    static void Hook(int32 length) {
        State& s = Shared();
        std::unique_lock<std::mutex> hold(s.lock);
        if (s.used || length < s.minLength) return;
        s.used = true;
        s.entered = true;
        s.held = true;
        s.changed.wait_for(hold, std::chrono::milliseconds(s.boundMs), [&] { return s.released; });
        s.held = false;
    }
};

} // namespace qxtest
