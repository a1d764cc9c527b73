// The publishing request entry point without a request thread: every
// request runs at once in the thread that hands it over, in order, and is
// destroyed; socket work is serialised by the socket jar's lock.

#include "commlibs/kqcom/kqtl/tltpthread.h"

#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "commlibs/kqcom/kqtl/kqtl.h"

namespace {

struct Log {
    std::vector<std::string> ran;
    int32 destroyed = 0;
    bool heldSocketLock = true;
};

class Named final : public TLTPThreadQueueRequest {
public:
    Named(Log* log, const char* name) : mLog(log), mName(name) {}
    ~Named() override { ++mLog->destroyed; }
    int32 Kind() const override { return kTLTPRequestTCPSetStatus; }
    const char* Name() const override { return mName; }
    void Run() override {
        CKQMutexLock hold(TLTPThreadSocketLock());
        mLog->heldSocketLock = mLog->heldSocketLock && TLTPThreadSocketLock()->IsLockedByMe();
        mLog->ran.push_back(mName);
    }

private:
    Log* mLog;
    const char* mName;
};

class Plain final : public TLTPThreadQueueRequest {
public:
    explicit Plain(Log* log) : mLog(log) {}
    ~Plain() override { ++mLog->destroyed; }
    void Run() override { mLog->ran.push_back(Name()); }

private:
    Log* mLog;
};

TEST(TLTPRequestEntry, RequestsRunAtOnceInOrderAndAreDestroyedQueuedOrNot) {
    ASSERT_NE(TLTPThreadGetState(), kTLTPThreadRunning);
    Log log;
    const int32 run = TLTPThreadRequestsRun();
    TLTPThreadAddQueueRequest(new Named(&log, "first"), false);
    TLTPThreadAddQueueRequest(new Named(&log, "second"), true);
    TLTPThreadAddQueueRequest(new Plain(&log), true);
    TLTPThreadAddQueueRequest(nullptr, true);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"first", "second", "<unknown>"}));
    EXPECT_EQ(log.destroyed, 3);
    EXPECT_TRUE(log.heldSocketLock);
    EXPECT_EQ(TLTPThreadRequestsRun(), run + 3);
    EXPECT_EQ(Plain(&log).Kind(), 0);
    EXPECT_EQ(Plain(&log).mProtocol, nullptr);
}

TEST(TLTPRequestEntry, TheSocketLockIsTheJarsOwnWhileNoRequestThreadFailed) {
    // Not the publishing lock: socket work does not wait for connections
    // of other schemes.
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    EXPECT_EQ(TLTPThreadSocketLock(), TLTPSocketJarLock());
    EXPECT_NE(TLTPThreadSocketLock(), KQTLPublishingLock());
    // Requests from two threads never run at the same time.
    std::atomic<int32> inside{0}, overlaps{0};
    struct Counting final : TLTPThreadQueueRequest {
        Counting(std::atomic<int32>* in, std::atomic<int32>* over) : mIn(in), mOver(over) {}
        void Run() override {
            CKQMutexLock hold(TLTPThreadSocketLock());
            if (mIn->fetch_add(1) != 0) ++*mOver;
            std::this_thread::yield();
            mIn->fetch_sub(1);
        }
        std::atomic<int32>* mIn;
        std::atomic<int32>* mOver;
    };
    auto body = [&] {
        for (int i = 0; i < 500; ++i)
            TLTPThreadAddQueueRequest(new Counting(&inside, &overlaps), false);
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    KQTLUninit();
}

} // namespace
