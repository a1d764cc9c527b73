// The host's VI lists (registrations, holds for the host, applications'
// protections) while proxy callers' data spaces go on the threads that call
// through them and the main thread changes the lists.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qxsource/exec/pxcaller.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/seam_scope.h"

namespace qxtest {
namespace {

int32 ProtectionsOf(VIRec* vi) {
    return __atomic_load_n(&vi->purgeProtect, __ATOMIC_SEQ_CST);
}

// A proxy caller the main thread made, registered and held, handed to a
// worker thread that disposes of it (its data spaces go on that thread).
struct Slot {
    std::mutex lock;
    std::condition_variable cv;
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    bool done = false;
    int32 disposed = 0;
};

class HostListsTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        RQXVIHostInit();
    }
    void TearDown() override {
        RQXVIHostShutdown();
        CallTest::TearDown();
    }
};

TEST_F(HostListsTest, ProxyCallersGoOnTheirThreadsWhileTheMainThreadChangesTheLists) {
    static constexpr VIObjSeams kHost{&RQXDataSpaceGoing, [](VIRec*) -> int32 { return 0; },
                                      [](VIRec*) { return true; }, [](int32) { return false; }, nullptr};
    SeamScope host(gVIObjSeams, &kHost);
    constexpr int32 kWorkers = 4;
    constexpr int32 kRounds = 400;
    std::vector<VIRec*> targets;
    for (int32 w = 0; w < kWorkers; ++w) {
        TestVI* t = MakeAdder(("target" + std::to_string(w)).c_str());
        ASSERT_NE(t, nullptr);
        targets.push_back(t->vi);
    }
    std::vector<int32> protections;
    for (VIRec* t : targets)
        protections.push_back(ProtectionsOf(t));
    const uChar record[64] = {};
    std::vector<Slot> slots(kWorkers);
    std::vector<std::thread> workers;
    for (int32 w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&slots, w] {
            Slot& s = slots[size_t(w)];
            for (;;) {
                VIRec* px;
                UHandle ds;
                {
                    std::unique_lock<std::mutex> hold(s.lock);
                    if (!s.cv.wait_for(hold, std::chrono::seconds(60), [&s] { return s.px || s.done; })) return;
                    if (!s.px) return;
                    px = s.px;
                    ds = s.ds;
                }
                // Its clone and then the proxy caller itself go here.
                DisposePxCallerClient(px, ds);
                std::lock_guard<std::mutex> hold(s.lock);
                s.px = nullptr;
                ++s.disposed;
                s.cv.notify_all();
            }
        });
    }
    // Ends the workers however the test ends.
    struct Ender {
        std::vector<Slot>& slots;
        std::vector<std::thread>& workers;
        ~Ender() {
            for (Slot& s : slots) {
                std::lock_guard<std::mutex> hold(s.lock);
                s.done = true;
                s.cv.notify_all();
            }
            for (std::thread& t : workers)
                if (t.joinable()) t.join();
        }
    };
    std::optional<Ender> ender(std::in_place, slots, workers);
    for (int32 round = 0; round < kRounds; ++round) {
        for (int32 w = 0; w < kWorkers; ++w) {
            Slot& s = slots[size_t(w)];
            {
                std::unique_lock<std::mutex> hold(s.lock);
                ASSERT_TRUE(s.cv.wait_for(hold, std::chrono::seconds(60), [&s] { return !s.px; }));
            }
            VIRec* px = nullptr;
            UHandle ds = nullptr;
            ASSERT_EQ(PxCallerNew(targets[size_t(w)], &px, &ds), kMgErrNone);
            // Registered and held as a download is: the entries go with its
            // main data space, on the worker's thread.
            ASSERT_EQ(RQXVIRegistrationAdd(px, record, 8 + round % 8), kMgErrNone);
            RQXAttachChannel(px, 1000 + w, true); // no host: the hold stays, the channel is refused
            {
                std::lock_guard<std::mutex> hold(s.lock);
                s.px = px;
                s.ds = ds;
                s.cv.notify_all();
            }
            // Meanwhile the lists change on the main thread: the targets'
            // own registrations are replaced, and one is added and dropped.
            for (int32 t = 0; t < kWorkers; ++t)
                ASSERT_EQ(RQXVIRegistrationAdd(targets[size_t(t)], record, 1 + t), kMgErrNone);
            RQXVIRegistrationForget(targets[size_t((round + w) % kWorkers)]);
            ASSERT_EQ(RQXVIRegistrationAdd(targets[size_t((round + w) % kWorkers)], record, 1 + (round + w) % kWorkers),
                      kMgErrNone);
        }
    }
    ender.reset();
    for (int32 w = 0; w < kWorkers; ++w) {
        SCOPED_TRACE(w);
        EXPECT_EQ(slots[size_t(w)].disposed, kRounds);
        // Each target keeps exactly its own registration, and no protection
        // of a proxy caller's hold reached it.
        EXPECT_EQ(RQXVIRegistrationSize(targets[size_t(w)]), 1 + w);
        EXPECT_EQ(ProtectionsOf(targets[size_t(w)]), protections[size_t(w)]);
    }
    EXPECT_EQ(CountProxyCallers(), 0);
    for (VIRec* t : targets)
        RQXVIRegistrationForget(t);
}

} // namespace
} // namespace qxtest
