// The GPIB driver binding against the fake driver (tests/support/fakes/
// instruments.cpp) installed as "GPIB-32.DLL" in a temporary target root's
// system folder: the library's states, "*IDN?" through the wrappers, and
// wrapped calls from several threads at once.

#include "qxsource/dio/gpibdrv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/win32.h"
#include "tests/support/target_root.h"

namespace {

constexpr int32 kCmpl = 0x0100, kEnd = 0x2000;
constexpr const char kIdn[] = "QX,MODEL-7,0042,1.0";

class GpibDriver : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
    }
    void TearDown() override {
        GpibDriverRelease();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // Installs a fake as the driver in the system folder, with the
    // instrument model it needs.
    void Install(const char* fake) {
        std::filesystem::copy_file(fake, mRoot.Host("C/kq-rt/system/GPIB-32.DLL"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, mRoot.Host("C/kq-rt/system/qxinstr.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The instrument model's control API, once the driver has loaded it
    // (the loader answers the module already loaded under the name).
    template <typename Fn> Fn Control(const char* name) {
        pl::HMODULE model = LoadLibraryA("qxinstr.dll");
        if (!model) return nullptr;
        void* p = GetProcAddress(model, name);
        FreeLibrary(model);
        return reinterpret_cast<Fn>(p);
    }
    // One instrument at board 0, address 5.
    void AddInstrument() {
        auto reset = Control<void (*)()>("QxInstr_Reset");
        auto add = Control<int32 (*)(int32, int32, const char*)>("QxInstr_Add");
        ASSERT_TRUE(reset && add);
        reset();
        ASSERT_EQ(add(0, 5, kIdn), 0);
    }
    // A device descriptor of board 0, address 5 (loads the driver).
    int32 Device() { return Gpibibdev(0, 5, 0, 13, 1, 0); }

    qxtest::TempTargetRoot mRoot;
};

// Each state of the driver library: what the first wrapped call answers, the
// status copy it leaves, and whether the library stays loaded.
struct LibraryCase {
    const char* name;
    const char* fake;    // installed before the first call (null: none)
    const char* later;   // installed after the first call (null: none)
    int32 firstTrigger;  // Gpibibtrg's answer on the first call
    int32 copyCount;     // the status copy's counts after it
    bool loaded;         // the library is held after the first call
    int32 secondTrigger; // Gpibibtrg's answer once `later` is installed
};

class GpibLibraryStates : public GpibDriver, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(GpibLibraryStates, FirstCallAndRetry) {
    const LibraryCase& c = GetParam();
    if (c.fake) Install(c.fake);
    const int32 ud = Device();
    // A descriptor is never made up: without the driver the answer is -1.
    if (!c.loaded) {
        EXPECT_EQ(ud, -1);
        EXPECT_EQ(GpibibfindA("gpib0"), -1);
    }
    if (c.loaded) {
        AddInstrument();
    }
    const int32 first = Gpibibtrg(c.loaded ? Device() : ud);
    EXPECT_EQ(first, c.firstTrigger);
    if (first & kGpibStatusError) {
        const GpibStatusCopy copy = GpibStatusGet();
        EXPECT_EQ(copy.ibsta, kGpibStatusError);
        EXPECT_EQ(copy.iberr, 0);
        EXPECT_EQ(copy.ibcnt, c.copyCount);
        EXPECT_EQ(copy.ibcntl, c.copyCount);
    }
    EXPECT_EQ(GpibDriverModule() != nullptr, c.loaded);
    EXPECT_EQ(ExtCodeLoadedCount(), c.loaded ? 2 : 0); // the driver and its model
    if (!c.later) return;
    Install(c.later);
    ASSERT_GT(Device(), 0); // the next call loads the library
    AddInstrument();
    EXPECT_EQ(Gpibibtrg(Device()), c.secondTrigger);
}

const LibraryCase kLibraryCases[] = {
    {"Absent", nullptr, nullptr, kGpibStatusError, int32(pl::ERROR_MOD_NOT_FOUND), false, 0},
    {"Present", QX_FAKE_GPIB, nullptr, kCmpl | 0x20 | 0x02, 0, true, 0},
    {"LackingCountVariable", QX_FAKE_GPIB_NOCNTL, nullptr, kGpibStatusError, int32(pl::ERROR_PROC_NOT_FOUND), false, 0},
    {"LackingTriggerEntry", QX_FAKE_GPIB_NOTRG, nullptr, kGpibStatusError, int32(pl::ERROR_PROC_NOT_FOUND), true, 0},
    {"InstalledAfterFailure", nullptr, QX_FAKE_GPIB, kGpibStatusError, int32(pl::ERROR_MOD_NOT_FOUND), false,
     kCmpl | 0x20 | 0x02},
};
INSTANTIATE_TEST_SUITE_P(Driver, GpibLibraryStates, ::testing::ValuesIn(kLibraryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpibDriver, ThreadWrappersWithoutTheDriverAnswerTheErrorStatus) {
    EXPECT_EQ(GpibThreadIbsta(), kGpibStatusError);
    EXPECT_EQ(GpibThreadIberr(), 0);
    EXPECT_EQ(GpibThreadIbcnt(), int32(pl::ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GpibThreadIbcntl(), int32(pl::ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GpibResolve("ibwrt"), nullptr);
}

// "*IDN?" to the instrument and its answer back: by device descriptor (ended
// by EOI, or by the end-of-string byte when asked) and by the IEEE 488.2
// routines.
TEST_F(GpibDriver, IdentificationQueryThroughTheWrappers) {
    Install(QX_FAKE_GPIB);
    ASSERT_GT(Device(), 0);
    AddInstrument();
    const std::string full = std::string(kIdn) + "\n";
    struct Route {
        const char* name;
        int32 eos; // end-of-string setting of the descriptor (0 none)
        bool ieee4882;
        std::string expect;
    };
    const Route routes[] = {
        {"eoi", 0, false, full},
        {"eos comma", 0x400 | ',', false, "QX,"},
        {"ieee 488.2", 0, true, full},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        char buf[128] = {};
        int32 sta = 0;
        if (r.ieee4882) {
            sta = GpibSend(0, 5, "*IDN?", 5, 1);
            EXPECT_EQ(sta & kGpibStatusError, 0);
            sta = GpibReceive(0, 5, buf, int32(sizeof buf), 0x100);
        } else {
            const int32 ud = Device();
            ASSERT_GT(ud, 0);
            EXPECT_EQ(Gpibibeos(ud, r.eos) & kGpibStatusError, 0);
            EXPECT_EQ(Gpibibwrt(ud, "*IDN?\n", 6) & kGpibStatusError, 0);
            EXPECT_EQ(GpibThreadIbcnt(), 6);
            sta = Gpibibrd(ud, buf, int32(sizeof buf));
        }
        EXPECT_EQ(sta & (kGpibStatusError | kEnd | kCmpl), kEnd | kCmpl);
        EXPECT_EQ(GpibThreadIbcnt(), int32(r.expect.size()));
        EXPECT_EQ(std::string(buf, r.expect.size()), r.expect);
        const GpibStatusCopy copy = GpibStatusGet();
        EXPECT_EQ(copy.ibsta, sta);
        EXPECT_EQ(copy.ibcnt, int32(r.expect.size()));
        // What the end-of-string byte left waiting is read out.
        char rest[128] = {};
        if (r.eos) {
            EXPECT_EQ(Gpibibrd(Device(), rest, int32(sizeof rest)) & kGpibStatusError, 0);
        }
    }
}

// The bus behind the wrappers: service requests with their poll byte,
// asynchronous transfers ended by polls or by ibstop, the "no capability"
// error, IEEE 488.2 address lists, and status kept per thread.
TEST_F(GpibDriver, BusBehavioursThroughTheWrappers) {
    Install(QX_FAKE_GPIB);
    ASSERT_GT(Device(), 0);
    AddInstrument();
    auto srq = Control<void (*)(int32, int32, int32)>("QxInstr_SetServiceRequest");
    auto get = Control<int32 (*)(int32, int32, const char*)>("QxInstr_Get");
    void* driver = GpibDriverModule();
    auto setSwitch = reinterpret_cast<void (*)(const char*, int32)>(GetProcAddress(driver, "QxGpibFake_SetSwitch"));
    ASSERT_TRUE(srq && get && setSwitch);
    const int32 board = GpibibfindA("gpib0");
    const int32 ud = Device();
    ASSERT_GT(board, 0);

    // A service request: the board sees it, the serial poll answers 0x40 and
    // withdraws it.
    EXPECT_EQ(Gpibibwait(board, 0) & 0x1000, 0);
    srq(0, 5, 1);
    EXPECT_EQ(Gpibibwait(board, 0) & 0x1000, 0x1000);
    EXPECT_EQ(Gpibibwait(ud, 0) & 0x0800, 0x0800);
    char poll = 0;
    EXPECT_EQ(Gpibibrsp(ud, &poll) & kGpibStatusError, 0);
    EXPECT_EQ(poll, 0x40);
    EXPECT_EQ(Gpibibwait(board, 0) & 0x1000, 0);

    // Asynchronous writes: done after the set polls, or ended by ibstop.
    setSwitch("asyncPolls", 3);
    EXPECT_EQ(Gpibibwrta(ud, "*TRG", 4) & (kGpibStatusError | kCmpl), 0);
    EXPECT_EQ(Gpibibwait(ud, 0) & kCmpl, 0);
    EXPECT_EQ(Gpibibwait(ud, 0) & kCmpl, 0);
    EXPECT_EQ(Gpibibwait(ud, 0) & kCmpl, kCmpl);
    EXPECT_EQ(GpibThreadIbcnt(), 4);
    EXPECT_EQ(Gpibibwrta(ud, "*TRG", 4) & kGpibStatusError, 0);
    EXPECT_EQ(Gpibibstop(ud) & kGpibStatusError, kGpibStatusError); // aborted
    EXPECT_EQ(GpibThreadIberr(), 6);
    setSwitch("noAsync", 1);
    EXPECT_EQ(Gpibibwrta(ud, "*TRG", 4) & kGpibStatusError, kGpibStatusError);
    EXPECT_EQ(GpibThreadIberr(), 11);
    EXPECT_EQ(GpibStatusGet().iberr, 11);
    EXPECT_EQ(get(0, 5, "triggers"), 2);
    // A count above the room the caller gave.
    setSwitch("countExtra", 100);
    char text[8] = {};
    EXPECT_EQ(Gpibibwrt(ud, "*IDN?", 5) & kGpibStatusError, 0);
    EXPECT_EQ(Gpibibrd(ud, text, int32(sizeof text)) & kGpibStatusError, 0);
    EXPECT_EQ(GpibThreadIbcnt(), int32(sizeof text) + 100);
    EXPECT_EQ(GpibStatusGet().ibcntl, int32(sizeof text) + 100);
    Gpibibclr(ud); // the rest of the answer
    setSwitch("countExtra", 0);

    // IEEE 488.2 lists end with -1; absent listeners are left out.
    const int16 pads[] = {3, 5, 7, -1};
    int16 found[4] = {};
    EXPECT_EQ(GpibFindLstn(0, pads, found, 4) & kGpibStatusError, 0);
    EXPECT_EQ(GpibThreadIbcnt(), 1);
    EXPECT_EQ(found[0], 5);
    const int16 one[] = {5, -1};
    EXPECT_EQ(GpibTriggerList(0, one) & kGpibStatusError, 0);
    EXPECT_EQ(GpibDevClear(0, 5) & kGpibStatusError, 0);
    EXPECT_EQ(get(0, 5, "triggers"), 3);
    EXPECT_EQ(get(0, 5, "clears"), 2);
    EXPECT_EQ(GpibDevClear(0, 6) & kGpibStatusError, kGpibStatusError); // nobody there

    // Each thread reads its own call's count.
    int32 otherCount = -1;
    std::thread other([&] {
        Gpibibwrt(ud, "*IDN?", 5);
        otherCount = GpibThreadIbcnt();
    });
    other.join();
    EXPECT_EQ(otherCount, 5);
    EXPECT_EQ(GpibThreadIbcnt(), 0); // this thread's last call: the failed clear
}

// A wrapper whose entry the driver lacks answers the error status itself,
// never the status another thread's successful call left in the shared copy.
TEST_F(GpibDriver, LackingEntryAnswersErrorWhileAnotherThreadSucceeds) {
    Install(QX_FAKE_GPIB_NOTRG);
    ASSERT_GT(Device(), 0);
    AddInstrument();
    const int32 ud = Device();
    constexpr int kRounds = 20000, kBusy = 3;
    std::atomic<int> wrong{0}, busyWrong{0};
    std::atomic<bool> stop{false};
    std::latch start(kBusy + 1);
    std::vector<std::thread> busy;
    for (int t = 0; t < kBusy; ++t) {
        busy.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 20 * kRounds && !stop.load(std::memory_order_relaxed); ++i)
                if (Gpibibclr(ud) & kGpibStatusError) ++busyWrong;
        });
    }
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i)
        if (Gpibibtrg(ud) != kGpibStatusError) ++wrong;
    stop = true;
    for (std::thread& t : busy)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(busyWrong.load(), 0);
}

// First calls from several threads at once load the driver exactly once and
// every one of them sees a usable driver.
TEST_F(GpibDriver, RacingFirstCallsLoadTheDriverOnce) {
    Install(QX_FAKE_GPIB);
    constexpr int kThreads = 4, kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        std::latch start(kThreads);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                const int32 board = GpibibfindA("gpib0");
                if (board <= 0 || (GpibThreadIbsta() & kGpibStatusError)) ++failed;
                if (Gpibibonl(board, 0) & kGpibStatusError) ++failed;
            });
        }
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(failed.load(), 0) << "round " << round;
        GpibDriverRelease();
        ASSERT_EQ(ExtCodeLoadedCount(), 0) << "round " << round;
    }
}

} // namespace
