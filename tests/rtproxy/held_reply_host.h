// The real host side (hostproxy's HostHandler, real sockets) with one fault
// hook: once armed, it holds its answer to the next request of a type (and,
// when asked, of a shape) until the test lets it go, as a host side that is
// slow or gone keeps that caller waiting. The request itself is carried out
// as usual, and its answer held whether it comes at once or later; every
// other request is answered as usual meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"

namespace qxtest {

class HeldReplyHost : public hostproxy::HostHandler {
public:
    using HostHandler::HostHandler;

    // Holds the answer to the next request of the type for which match (when
    // given) holds.
    void Arm(uint32_t type, std::function<bool(const hostproxy::Request&)> match = nullptr) {
        std::lock_guard<std::mutex> hold(mLock);
        mArmedType = type;
        mMatch = std::move(match);
        mArmed = true;
    }
    // Waits, bounded, until an answer is held.
    bool WaitHeld(int ms = 10000) {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return mHeld; });
    }
    // Sends the held answer (nothing when none is held) and disarms.
    void LetGo() {
        hostproxy::ReplySink* sink = nullptr;
        hostproxy::Reply reply;
        uint32_t type = 0, id = 0;
        {
            std::lock_guard<std::mutex> hold(mLock);
            mArmed = false;
            mTaken = false;
            if (!mHeld) return;
            mHeld = false;
            sink = mSink;
            reply = std::move(mReply);
            type = mType;
            id = mId;
        }
        if (sink) sink->Complete(type, id, std::move(reply));
    }

    // The server's sink reaches the handler through one that keeps the held
    // answer back. A server that stops takes its sink away: an answer still
    // held goes with it.
    void SetSink(hostproxy::ReplySink* sink) override {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mSink = sink;
            if (!sink) mHeld = mTaken = false;
        }
        HostHandler::SetSink(sink ? &mKeeper : nullptr);
    }

    bool Handle(const hostproxy::Request& req, hostproxy::Reply& reply, hostproxy::ReplySink&) override {
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mArmed && req.type == mArmedType && (!mMatch || mMatch(req))) {
                mArmed = false;
                mTaken = true;
                mType = req.type;
                mId = req.id;
            }
        }
        hostproxy::Reply now;
        if (!HostHandler::Handle(req, now, mKeeper)) return false; // answered later, through the keeper
        if (Keep(req.type, req.id, now)) return false;
        reply = std::move(now);
        return true;
    }

private:
    // Whether the answer is the one to hold (then kept).
    bool Keep(uint32_t type, uint32_t id, hostproxy::Reply& reply) {
        std::lock_guard<std::mutex> hold(mLock);
        if (!mTaken || type != mType || id != mId) return false;
        mTaken = false;
        mReply = std::move(reply);
        mHeld = true;
        mChanged.notify_all();
        return true;
    }

    class Keeper final : public hostproxy::ReplySink {
    public:
        explicit Keeper(HeldReplyHost& owner) : mOwner(owner) {}
        void Complete(uint32_t type, uint32_t id, hostproxy::Reply reply) override {
            if (mOwner.Keep(type, id, reply)) return;
            if (hostproxy::ReplySink* s = Sink()) s->Complete(type, id, std::move(reply));
        }
        void NotifyStateChange() override {
            if (hostproxy::ReplySink* s = Sink()) s->NotifyStateChange();
        }
        void Hold() override {
            if (hostproxy::ReplySink* s = Sink()) s->Hold();
        }
        void Flush() override {
            if (hostproxy::ReplySink* s = Sink()) s->Flush();
        }

    private:
        hostproxy::ReplySink* Sink() {
            std::lock_guard<std::mutex> hold(mOwner.mLock);
            return mOwner.mSink;
        }
        HeldReplyHost& mOwner;
    };

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mArmed = false;
    uint32_t mArmedType = 0;
    std::function<bool(const hostproxy::Request&)> mMatch;
    bool mTaken = false; // the request is in hand, its answer not yet come
    bool mHeld = false;
    hostproxy::Reply mReply;
    uint32_t mType = 0, mId = 0;
    hostproxy::ReplySink* mSink = nullptr;
    Keeper mKeeper{*this};
};

// However a case ends, the held answer goes and the case's threads are
// waited for. Declared after the threads, so that it runs before they go.
class LetGoAndJoin {
public:
    LetGoAndJoin(HeldReplyHost& host, std::initializer_list<std::thread*> threads) : mHost(host), mThreads(threads) {}
    ~LetGoAndJoin() {
        mHost.LetGo();
        for (std::thread* t : mThreads)
            if (t->joinable()) t->join();
    }
    LetGoAndJoin(const LetGoAndJoin&) = delete;
    LetGoAndJoin& operator=(const LetGoAndJoin&) = delete;

private:
    HeldReplyHost& mHost;
    std::vector<std::thread*> mThreads;
};

} // namespace qxtest
