// The real host side (hostproxy's HostHandler, real sockets) with one fault
// hook: once armed, it holds its answer to the next request of a type (and,
// when asked, of a shape) until the test lets it go, as a host side that is
// slow or gone keeps that caller waiting. The request itself is carried out
// at once; every other request is answered as usual meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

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
            if (!mHeld) return;
            mHeld = false;
            sink = mSink;
            reply = std::move(mReply);
            type = mType;
            id = mId;
        }
        sink->Complete(type, id, std::move(reply));
    }

    // A server that stops takes its sink away: an answer still held goes
    // with it.
    void SetSink(hostproxy::ReplySink* sink) override {
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (!sink) mHeld = false;
        }
        HostHandler::SetSink(sink);
    }

    bool Handle(const hostproxy::Request& req, hostproxy::Reply& reply, hostproxy::ReplySink& sink) override {
        bool take = false;
        {
            std::lock_guard<std::mutex> hold(mLock);
            take = mArmed && !mHeld && req.type == mArmedType && (!mMatch || mMatch(req));
            if (take) mArmed = false;
        }
        if (!take) return HostHandler::Handle(req, reply, sink);
        hostproxy::Reply held;
        // A request the host side answers later itself is not held.
        if (!HostHandler::Handle(req, held, sink)) return false;
        std::lock_guard<std::mutex> hold(mLock);
        mReply = std::move(held);
        mType = req.type;
        mId = req.id;
        mSink = &sink;
        mHeld = true;
        mChanged.notify_all();
        return false;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mArmed = false;
    uint32_t mArmedType = 0;
    std::function<bool(const hostproxy::Request&)> mMatch;
    bool mHeld = false;
    hostproxy::Reply mReply;
    uint32_t mType = 0, mId = 0;
    hostproxy::ReplySink* mSink = nullptr;
};

} // namespace qxtest
