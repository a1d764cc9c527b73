// A gate a test closes to hold one library call where it stands, so that it
// can act (close the session, free the record) while the engine is inside
// the library: the next call that reaches an armed gate waits there until
// the test opens it, at most kFakeHoldLimitMs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

constexpr int kFakeHoldLimitMs = 10000;

class FakeHold {
public:
    void Arm() {
        std::lock_guard<std::mutex> l(mMutex);
        mArmed = true;
        mHeld = false;
        mOpen = false;
    }
    // Called by the library where a call may be held.
    void Pass() {
        std::unique_lock<std::mutex> l(mMutex);
        if (!mArmed) return;
        mArmed = false;
        mHeld = true;
        mCv.notify_all();
        mCv.wait_for(l, std::chrono::milliseconds(kFakeHoldLimitMs), [this] { return mOpen; });
        mHeld = false;
    }
    // True once a call is held (false after ms without one).
    bool WaitHeld(int ms) {
        std::unique_lock<std::mutex> l(mMutex);
        return mCv.wait_for(l, std::chrono::milliseconds(ms), [this] { return mHeld; });
    }
    void Release() {
        std::lock_guard<std::mutex> l(mMutex);
        mArmed = false;
        mOpen = true;
        mCv.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mArmed = false, mHeld = false, mOpen = false;
};
