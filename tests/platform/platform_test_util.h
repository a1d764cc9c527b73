// Helpers for the platform tests: threads that run a lambda, and a bounded
// wait for another thread to block in a wait.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/support/wait_until.h"

namespace qxtest {

// A thread made with pl::CreateThread running fn; joined (waited for and its
// handle closed) by the destructor.
class PlThread {
public:
    explicit PlThread(std::function<pl::DWORD()> fn, pl::DWORD flags = 0) : mFn(std::move(fn)) {
        mHandle = pl::CreateThread(nullptr, 0, &Entry, this, flags, &mId);
    }
    ~PlThread() {
        if (mHandle) {
            pl::WaitForSingleObject(mHandle, pl::INFINITE);
            pl::CloseHandle(mHandle);
        }
    }
    PlThread(const PlThread&) = delete;
    PlThread& operator=(const PlThread&) = delete;

    pl::HANDLE Handle() const { return mHandle; }
    pl::DWORD Id() const { return mId; }
    // Waits for the end (bounded) and answers the exit code.
    pl::DWORD Join(pl::DWORD ms = 10000) {
        EXPECT_EQ(pl::WaitForSingleObject(mHandle, ms), pl::WAIT_OBJECT_0);
        pl::DWORD code = 0;
        EXPECT_TRUE(pl::GetExitCodeThread(mHandle, &code));
        return code;
    }

private:
    static pl::DWORD Entry(pl::LPVOID p) { return static_cast<PlThread*>(p)->mFn(); }
    std::function<pl::DWORD()> mFn;
    pl::HANDLE mHandle = nullptr;
    pl::DWORD mId = 0;
};

// Yields until n waits are blocked on h; false after 10 s.
inline bool WaitUntilBlocked(pl::HANDLE h, uint32_t n) {
    return WaitUntil([&] { return pl::detail::BlockedWaits(h) >= n; }, 10000);
}

} // namespace qxtest
