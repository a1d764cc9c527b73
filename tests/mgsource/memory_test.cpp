// Memory manager: zones, handles, pointer blocks, the failure record, the
// zone check, the leftover report and the block primitives.

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/memory/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memalertseams.h"
#include "mgsource/threads/mgappseams.h"
#include "mgsource/threads/thread.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

#if defined(__SANITIZE_ADDRESS__)
// Let huge requests fail as they do on the controller (null from the heap)
// instead of ending the program; this test program never needs more than a
// few MiB per block. These replace the defaults of every test program
// (tests/support/asan_defaults.cpp), so they repeat them: without their
// bound on the freed blocks held back, this program run whole in one process
// ran out of address space.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    // The 1024 MB limit makes the requests of nearly 2 GiB below fail, and
    // allocator_may_return_null turns that failure into a null result. The 64 MB quarantine is the
    // bound that FreedBlocksHeldBackStayWithinTheCheckersBound measures against.
    return "quarantine_size_mb=64:allocator_may_return_null=1:max_allocation_size_mb=1024";
}
// Tests that need a refused allocation, or the checker's heap size, skip themselves where this is
// not defined.
#define QX_HEAP_REFUSES_HUGE 1
// The checker's count of the bytes its heap has mapped.
extern "C" size_t __sanitizer_get_heap_size();
#endif

namespace {

// In death-test children: every report also goes to stderr, so that the
// parent can see which report ended the process.
void StderrHook(int32 severity, const char*, int32, const char* message, void*) {
    // The death tests match the "[report 3]" prefix, so a change to this format must be made in
    // their patterns too.
    std::fprintf(stderr, "[report %d] %s\n", int(severity), message);
}
constexpr DbgReportSeams kToStderr = {&StderrHook, nullptr};

// One zone's functions behind common signatures, so that each ZoneTest body runs unchanged for
// both zones.
struct ZoneOps {
    const char* name;
    int32 kind;
    UHandle (*newHandle)(int32);
    UHandle (*newHClr)(int32);
    MgErr (*dispose)(UHandle);
    int32 (*size)(UHandle);
    MgErr (*setSize)(UHandle, int32);
    MgErr (*setSizeClr)(UHandle, int32);
    MgErr (*check)(UHandle);
};

// The entries are filled by position and several members share a signature, so swapping two of
// them would compile and test the wrong function. The name becomes the test's suffix and must stay
// a valid, unique test name.
const ZoneOps kZones[] = {
    {"DS", ZoneHandle::kDS, DSNewHandle, DSNewHClr, DSDisposeHandle, DSGetHandleSize, DSSetHandleSize, DSSetHSzClr,
     DSCheckHandle},
    {"AZ", ZoneHandle::kAZ, AZNewHandle, AZNewHClr, AZDisposeHandle, AZGetHandleSize, AZSetHandleSize, AZSetHSzClr,
     AZCheckHandle},
};

class ZoneTest : public ::testing::TestWithParam<ZoneOps> {};

TEST_P(ZoneTest, NewResizeDispose) {
    const ZoneOps& z = GetParam();
    // Handles of earlier tests may be live, so the total is compared with this starting value and
    // not with zero.
    int64 before = MemHandleBytes();

    // A size of zero still gives a real handle with an aligned data pointer. Null is kept for
    // failure.
    UHandle empty = z.newHandle(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(z.check(empty), kMgErrNone);
    EXPECT_EQ(z.size(empty), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(empty) & 3, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*empty) & 3, 0u);

    UHandle h = z.newHClr(100);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ((*h)[i], 0) << i;
    // A non-zero fill shows which bytes the clearing resize touches: 0 to 99 must keep 0xAB, and
    // only the added 100 to 4999 must be zero.
    std::memset(*h, 0xAB, 100);

    EXPECT_EQ(z.setSizeClr(h, 5000), kMgErrNone);
    EXPECT_EQ(z.size(h), 5000);
    EXPECT_EQ((*h)[99], 0xAB);
    EXPECT_EQ((*h)[100], 0);
    EXPECT_EQ((*h)[4999], 0);

    EXPECT_EQ(z.setSize(h, 10), kMgErrNone);
    EXPECT_EQ(z.size(h), 10);
    EXPECT_EQ((*h)[9], 0xAB);
    // Asking for the size the handle already has is a success, not an error.
    EXPECT_EQ(z.setSize(h, 10), kMgErrNone);

    EXPECT_EQ(z.dispose(h), kMgErrNone);
    // The check may be given a disposed handle and answers with an error code, whereas disposing
    // it again would end in a report.
    EXPECT_EQ(z.check(h), kMgErrZone);
    EXPECT_EQ(z.dispose(empty), kMgErrNone);
    EXPECT_EQ(z.dispose(nullptr), kMgErrNone);
    EXPECT_EQ(MemHandleBytes(), before);
}

TEST_P(ZoneTest, NegativeAndOverflowingSizes) {
    const ZoneOps& z = GetParam();
    // The record keeps the first failure until it is cleared, so one left by an earlier test would
    // hide the failure expected here.
    MemClearFailure();
    EXPECT_EQ(z.newHandle(-1), nullptr);
    EXPECT_EQ(z.newHClr(-100), nullptr);
    EXPECT_FALSE(MemGetFailure(nullptr)); // a bad argument is not a memory failure

    // size + header does not fit in 32 bits.
    EXPECT_EQ(z.newHandle(0x7FFFFFFF), nullptr);
    MemFailureInfo info{};
    EXPECT_TRUE(MemGetFailure(&info));
    // The recorded size is the one the caller asked for, without the header.
    EXPECT_EQ(info.size, 0x7FFFFFFF);
    MemClearFailure();

    UHandle h = z.newHandle(8);
    ASSERT_NE(h, nullptr);
    std::memcpy(*h, "abcdefgh", 8);
    // The address is kept as well as the content, to show that a refused resize does not even move
    // the block.
    UPtr data = *h;
    int64 bytes = MemHandleBytes();
    EXPECT_EQ(z.setSize(h, -1), kMgErrArg);
    EXPECT_EQ(z.setSize(h, 0x7FFFFFFF), kMgErrMemFull);
    // The refused resize leaves the handle and the counters as they were.
    EXPECT_EQ(*h, data);
    EXPECT_EQ(z.size(h), 8);
    EXPECT_EQ(std::memcmp(*h, "abcdefgh", 8), 0);
    EXPECT_EQ(MemHandleBytes(), bytes);
    EXPECT_EQ(z.dispose(h), kMgErrNone);
    MemClearFailure();
}

TEST_P(ZoneTest, FailedAllocationGivesBackItsMasterPointer) {
#ifndef QX_HEAP_REFUSES_HUGE
    GTEST_SKIP() << "needs a heap that refuses huge blocks";
#else
    const ZoneOps& z = GetParam();
    int32 blocks = 0, freeBefore = 0, freeAfter = 0;
    // The count of free master pointers is the measure here: if a refused allocation kept its
    // master pointer, freeAfter would be one lower than freeBefore.
    ASSERT_TRUE(MemGetZoneInfo(z.kind, &blocks, &freeBefore));
    MemClearFailure();
    // The size is 255 below the 32-bit maximum, which leaves room for the header, so the refusal
    // comes from the heap and not from the overflow check tested above.
    EXPECT_EQ(z.newHandle(0x7FFFFF00), nullptr); // fits 32 bits; the heap refuses it
    ASSERT_TRUE(MemGetZoneInfo(z.kind, &blocks, &freeAfter));
    EXPECT_EQ(freeAfter, freeBefore);
    MemFailureInfo info{};
    EXPECT_TRUE(MemGetFailure(&info));
    EXPECT_EQ(info.size, 0x7FFFFF00);
    MemClearFailure();

    // The realloc failure path: handle untouched.
    UHandle h = z.newHandle(16);
    ASSERT_NE(h, nullptr);
    UPtr data = *h;
    EXPECT_EQ(z.setSize(h, 0x7FFFFF00), kMgErrMemFull);
    EXPECT_EQ(*h, data);
    EXPECT_EQ(z.size(h), 16);
    EXPECT_EQ(z.dispose(h), kMgErrNone);
    MemClearFailure();
#endif
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest, ::testing::ValuesIn(kZones),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryFailure, HugeRequestIsRecordedAndReportedOnce) {
    MemClearFailure();
    qxtest::ReportCapture capture;
    EXPECT_EQ(AZNewHandle(0x7FFFFFF0), nullptr);
    EXPECT_EQ(AZNewHandle(0x7FFFFFF1), nullptr); // the first failure stays recorded
    MemFailureInfo info{};
    ASSERT_TRUE(MemGetFailure(&info));
    EXPECT_EQ(info.tag, 0);
    EXPECT_EQ(info.size, 0x7FFFFFF0);
    // The result 1 says that a failure is already held and this one was not stored. After a clear
    // the same call returns 0, as AlertProcShowsTheText expects.
    EXPECT_EQ(MemRecordFailure(5, 0), 1);
    EXPECT_EQ(MemGetFailureTag(), 0);

    // The first call reports and clears the record. The second finds nothing to report and still
    // succeeds, so the text is counted once.
    EXPECT_EQ(MemReportFailure(0, 7), kMgErrNone);
    EXPECT_EQ(MemReportFailure(0, 7), kMgErrNone);
    EXPECT_EQ(capture.Count("Not enough memory to complete this operation.", kDbgPrintf), 1);
    // With no failure held the call also resets the caller's structure: its size goes from
    // 0x7FFFFFF0 back to 0.
    EXPECT_FALSE(MemGetFailure(&info));
    EXPECT_EQ(info.size, 0);
}

TEST(MemoryFailure, AlertProcShowsTheText) {
    // The alert routine is a plain function pointer made from a lambda without captures, so it can
    // reach only static variables. They outlive a run of the test and are therefore reset first.
    static std::string shown;
    static int32 kind = 0;
    shown.clear();
    static const MemAlertSeams kShown = {[](const char* text, int32 k) {
        shown = text;
        kind = k;
    }};
    {
        // The inner block limits the replacement: the previous alert table is back before the
        // results are examined.
        qxtest::SeamScope<MemAlertSeams> alert(gMemAlertSeams, &kShown);
        MemClearFailure();
        EXPECT_EQ(MemRecordFailure(64, 0), 0);
        EXPECT_EQ(MemReportFailure(0, 1), kMgErrNone);
    }
    EXPECT_EQ(shown, "Not enough memory to complete this operation.");
    EXPECT_EQ(kind, 1);
}

TEST(MemoryFailureDeathTest, BadReportArgumentsAbort) {
    // The statement runs in a child process, so neither the replaced report table nor the recorded
    // failure reaches the other tests. The argument 8 must end that process, while
    // HugeRequestIsRecordedAndReportedOnce passes 7 and succeeds.
    EXPECT_EXIT(
        {
            qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kToStderr);
            MemRecordFailure(1, 0);
            MemReportFailure(0, 8);
        },
        ::testing::ExitedWithCode(1), "\\[report 3\\]");
}

// Each use of a dead handle is a DAbort report without text.
struct DeadUse {
    // Used as the suffix of the test name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    std::function<void()> use;
};

// Returns the handle's old value on purpose. It may only be given to manager functions that are
// expected to detect it, and its data must not be read.
UHandle DisposedDS() {
    UHandle h = DSNewHandle(4);
    DSDisposeHandle(h);
    return h;
}
UHandle DisposedAZ() {
    UHandle h = AZNewHandle(4);
    AZDisposeHandle(h);
    return h;
}
// Live handles are multiples of 4, as NewResizeDispose checks, so adding 2 gives an address that
// cannot be one. The real handle is lost, which does no harm in the child process that uses it.
UHandle Misaligned() {
    return reinterpret_cast<UHandle>(reinterpret_cast<uChar*>(AZNewHandle(4)) + 2);
}

// Each entry runs in a process of its own, because the expected report ends it, so handles left
// allocated here need no cleanup. In the last entry the handle is live: there the call of
// DSRecoverHandle itself is expected to end in the report.
const DeadUse kDeadUses[] = {
    {"DSDisposeTwice", [] { DSDisposeHandle(DisposedDS()); }},
    {"AZDisposeTwice", [] { AZDisposeHandle(DisposedAZ()); }},
    {"DSGetSize", [] { DSGetHandleSize(DisposedDS()); }},
    {"AZGetSize", [] { AZGetHandleSize(DisposedAZ()); }},
    {"DSSetSize", [] { DSSetHandleSize(DisposedDS(), 10); }},
    {"AZSetSize", [] { AZSetHandleSize(DisposedAZ(), 10); }},
    {"AZGetFlags", [] { AZHGetFlags(DisposedAZ()); }},
    {"AZPurge", [] { AZHPurge(DisposedAZ()); }},
    {"Misaligned", [] { AZDisposeHandle(Misaligned()); }},
    {"OtherZone", [] { AZDisposeHandle(DSNewHandle(4)); }},
    {"NotAHandle",
     [] {
         // Static storage gives an aligned, readable address holding null pointers that never came
         // from a zone, so alignment alone cannot reject it.
         static uChar* fake[2];
         DSDisposeHandle(reinterpret_cast<UHandle>(&fake[0]));
     }},
    {"DSRecover", [] { DSRecoverHandle(*DSNewHandle(4)); }},
};

class DeadHandleDeathTest : public ::testing::TestWithParam<DeadUse> {};

TEST_P(DeadHandleDeathTest, IsReportedAsDAbort) {
    // The handle is also made inside the child, since use() both creates and misuses it. The exit
    // code and the severity in the output must both match.
    EXPECT_EXIT(
        {
            qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kToStderr);
            GetParam().use();
        },
        ::testing::ExitedWithCode(1), "\\[report 3\\]");
}

INSTANTIATE_TEST_SUITE_P(Uses, DeadHandleDeathTest, ::testing::ValuesIn(kDeadUses),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the death tests: the check and lock functions return kMgErrZone for a bad
// handle, and the capture must stay empty.
TEST(DeadHandle, ChecksAndLocksAnswerWithoutReport) {
    qxtest::ReportCapture capture;
    UHandle ds = DisposedDS();
    UHandle az = DisposedAZ();
    EXPECT_EQ(DSCheckHandle(ds), kMgErrZone);
    EXPECT_EQ(AZCheckHandle(az), kMgErrZone);
    EXPECT_EQ(AZHLock(az), kMgErrZone);
    EXPECT_EQ(AZHUnlock(az), kMgErrZone);
    EXPECT_EQ(DSCheckHandle(nullptr), kMgErrZone);
    UHandle live = AZNewHandle(4);
    // One byte past a live handle breaks the alignment rule, so the check must refuse it although
    // a real handle lies right beside it.
    EXPECT_EQ(AZCheckHandle(reinterpret_cast<UHandle>(reinterpret_cast<uChar*>(live) + 1)), kMgErrZone);
    EXPECT_EQ(DSCheckHandle(live), kMgErrZone); // an AZ handle is not a DS handle
    EXPECT_EQ(AZDisposeHandle(live), kMgErrNone);
    EXPECT_TRUE(capture.Reports().empty());
}

// From whatever earlier tests left in the zone (live handles, a grown chain):
// the handle that finds no free master pointer adds exactly one block. The
// zone statistics count no handles, so this cannot tell a fresh zone from one
// that holds handles; the fresh zone's own figures are checked below, in a
// process of its own.
TEST(MemoryZone, ThirtyThousandAndFirstAZHandleAddsABlock) {
    int32 blocks = 0, freeMPs = 0;
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kAZ, &blocks, &freeMPs));
    std::vector<UHandle> handles;
    handles.reserve(size_t(freeMPs) + 1);
    // The loop makes one handle more than there are free master pointers: with 30000 free it makes
    // 30001, and the last one forces the new block.
    for (int32 i = 0; i <= freeMPs; ++i) {
        UHandle h = AZNewHandle(4);
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
    }
    int32 blocksAfter = 0, freeAfter = 0;
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kAZ, &blocksAfter, &freeAfter));
    EXPECT_EQ(blocksAfter, blocks + 1);
    // A new block brings 10000 master pointers, of which the last handle has taken one.
    EXPECT_EQ(freeAfter, 10000 - 1);
    MemStatRec stats{};
    EXPECT_EQ(AZMemStats(&stats), kMgErrNone); // block count = chain length
    // A lower bound only: each handle counts for at least its 4 data bytes and 16 more, and
    // handles of other tests may add to the total.
    EXPECT_GE(stats.totAllocSize, int32(handles.size() * (4 + 16)));
    // Checking is a setting of the whole process, so it is switched off again right after the heap
    // check.
    MemSetChecking(true);
    EXPECT_EQ(AZHeapCheck(0), kMgErrNone); // the free list ends where its count says
    MemSetChecking(false);
    for (UHandle h : handles)
        ASSERT_EQ(AZDisposeHandle(h), kMgErrNone);
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kAZ, &blocksAfter, &freeAfter));
    EXPECT_EQ(blocksAfter, blocks + 1);
    // Disposing the handles does not give the added block back: the chain keeps its new length,
    // and all 10000 new master pointers are free besides the earlier ones.
    EXPECT_EQ(freeAfter, freeMPs + 10000);
}

// A fresh zone: three blocks of free master pointers; the 30001st live AZ
// handle adds the fourth. Ends the process: 0 when the figures hold, 1 with
// the first that does not.
void CheckAFreshAZZone() {
    // Leaves at once with code 1, which the parent sees as a failure. The message on stderr names
    // the figure that was wrong.
    auto fail = [](const char* what, int32 got) {
        std::fprintf(stderr, "fresh zone: %s: %d\n", what, int(got));
        std::_Exit(1);
    };
    // MemInit does nothing while the manager runs, so without this exit the figures would be those
    // of the zone already in use.
    MemExit();
    if (MemInit() != kMgErrNone) fail("MemInit", 0);
    int32 blocks = 0, freeMPs = 0;
    MemGetZoneInfo(ZoneHandle::kAZ, &blocks, &freeMPs);
    if (blocks != 3) fail("blocks at start", blocks);
    if (freeMPs != 30000) fail("free master pointers at start", freeMPs);
    // The handles are not kept, because the process ends without disposing them. Three blocks of
    // 10000 master pointers serve exactly these 30000.
    for (int32 i = 0; i < 30000; ++i)
        if (!AZNewHandle(4)) fail("handle refused", i);
    MemGetZoneInfo(ZoneHandle::kAZ, &blocks, &freeMPs);
    if (blocks != 3) fail("blocks after 30000 handles", blocks);
    if (freeMPs != 0) fail("free master pointers after 30000 handles", freeMPs);
    if (!AZNewHandle(4)) fail("handle 30001 refused", 0);
    MemGetZoneInfo(ZoneHandle::kAZ, &blocks, &freeMPs);
    if (blocks != 4) fail("blocks after 30001 handles", blocks);
    if (freeMPs != 10000 - 1) fail("free master pointers after 30001 handles", freeMPs);
    // Ends without running exit handlers or static destructors, so the handles left behind cannot
    // change the exit code.
    std::_Exit(0);
}

// The zone is started afresh in a child that runs only this test
// (re-executed, not forked: no other thread can hold the zone's locks
// there), so that no handle an earlier test keeps is counted.
TEST(MemoryZoneDeathTest, AFreshAZZoneHoldsThirtyThousandHandlesInThreeBlocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever the child prints, so the exit code alone decides.
    EXPECT_EXIT(CheckAFreshAZZone(), ::testing::ExitedWithCode(0), "");
}

// Allocates, resizes and disposes handles of both zones in random order, and checks sizes and
// contents against its own tables. Returns the number of mismatches, -1 when an allocation is
// refused, or -2 when a resize is.
int32 HammerZones(void* arg) {
    auto seed = uInt32(reinterpret_cast<uintptr_t>(arg));
    constexpr int kSlots = 64;
    UHandle slots[kSlots] = {};
    int32 sizes[kSlots] = {};
    bool az[kSlots] = {};
    // A linear congruential generator with its state in the seed, so every thread has its own
    // repeatable sequence. The low bits of such a generator repeat quickly, the lowest just
    // alternates, and callers use the low bits of the result, so eight are shifted away first.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int32 errors = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        int i = int(next() % kSlots);
        // Tags run from 1 to 64, one per slot and never zero, so bytes that belong to another slot
        // or were cleared are noticed.
        uChar tag = uChar(i + 1);
        if (!slots[i]) {
            az[i] = next() & 1;
            sizes[i] = int32(next() % 300);
            slots[i] = az[i] ? AZNewHandle(sizes[i]) : DSNewHandle(sizes[i]);
            if (!slots[i]) return -1;
            std::memset(*slots[i], tag, size_t(sizes[i]));
        } else if (next() & 1) {
            // New sizes go up to 599 while first sizes stop at 299, so resizes both grow and
            // shrink blocks.
            int32 newSize = int32(next() % 600);
            MgErr err = az[i] ? AZSetHandleSize(slots[i], newSize) : DSSetHandleSize(slots[i], newSize);
            if (err) return -2;
            // Only the part common to both sizes has to survive: 200 to 50 checks 50 bytes, and so
            // does 50 to 200.
            int32 keep = newSize < sizes[i] ? newSize : sizes[i];
            for (int32 k = 0; k < keep; ++k)
                if ((*slots[i])[k] != tag) ++errors;
            // The whole block is filled again, because bytes added by growing do not carry the tag
            // yet and would count as errors at the next resize.
            std::memset(*slots[i], tag, size_t(newSize));
            sizes[i] = newSize;
        } else {
            // The size has to be read while the handle is still live, since asking for the size of
            // a disposed handle ends in a report.
            int32 got = az[i] ? AZGetHandleSize(slots[i]) : DSGetHandleSize(slots[i]);
            if (got != sizes[i]) ++errors;
            MgErr err = az[i] ? AZDisposeHandle(slots[i]) : DSDisposeHandle(slots[i]);
            if (err) ++errors;
            slots[i] = nullptr;
        }
    }
    // Slots still in use are emptied, so that the caller can expect the total of handle bytes to
    // return to its starting value.
    for (int i = 0; i < kSlots; ++i)
        if (slots[i]) az[i] ? AZDisposeHandle(slots[i]) : DSDisposeHandle(slots[i]);
    return errors;
}

// One thread's own data. The main thread reads the result only after that thread has been
// destroyed, so the field needs no lock.
struct HammerArgs {
    ThEvent start;
    uInt32 seed;
    int32 result;
};

int32 HammerThread(void* p) {
    auto* a = static_cast<HammerArgs*>(p);
    // Holds the thread until its own event is signalled, so that the threads overlap instead of
    // running one after another as they are created.
    ThEventWait(a->start);
    a->result = HammerZones(reinterpret_cast<void*>(uintptr_t(a->seed)));
    return 0;
}

TEST(MemoryConcurrency, FourThreadsAllocateResizeDisposeAndLeaveNothing) {
    int64 baseline = MemHandleBytes();
    MemCounters dsBefore{}, azBefore{};
    DSGetMemCounters(&dsBefore);
    AZGetMemCounters(&azBefore);

    constexpr int kThreads = 4;
    HammerArgs args[kThreads];
    ThThread threads[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) {
        // The value -99 tells a thread that never stored a result from one that finished without
        // errors. The seeds are 1, 7920, 15839 and 23758, so the threads work in different orders.
        args[i] = {nullptr, uInt32(i * 7919 + 1), -99};
        ASSERT_EQ(ThEventCreate(&args[i].start, nullptr, 0), kMgErrNone);
        ASSERT_EQ(ThThreadCreate(&threads[i], HammerThread, &args[i]), kMgErrNone);
    }
    // One start event each (an event holds one signal): all start together.
    for (int i = 0; i < kThreads; ++i)
        ThEventSignal(args[i].start);
    for (int i = 0; i < kThreads; ++i)
        ThThreadDestroy(threads[i]); // waits for its end
    // The events may go only after all threads have ended, since a thread waits on its event
    // first.
    for (int i = 0; i < kThreads; ++i)
        ThEventDestroy(args[i].start);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(args[i].result, 0) << i;

    EXPECT_EQ(MemHandleBytes(), baseline);
    EXPECT_EQ(AZHeapCheck(0), kMgErrNone);
    EXPECT_EQ(DSHeapCheck(0), kMgErrNone);
    MemCounters dsAfter{}, azAfter{};
    DSGetMemCounters(&dsAfter);
    AZGetMemCounters(&azAfter);
    // The work is random, so the counters are only expected to rise, not to reach exact values.
    EXPECT_GT(dsAfter.handlesAllocated, dsBefore.handlesAllocated);
    EXPECT_GT(azAfter.resizes, azBefore.resizes);

    // Leaving the manager recovers live handles and reports them, so this part runs only if none
    // existed before the test.
    if (baseline == 0) {
        qxtest::ReportCapture capture;
        MemExit();
        // Starts the manager again for the tests that follow in this process.
        ASSERT_EQ(MemInit(), kMgErrNone);
        EXPECT_EQ(capture.Count("Recovered 0 AZ Hdls for 0 bytes."), 1);
        EXPECT_EQ(capture.Count("Recovered 0 DS Hdls for 0 bytes."), 1);
        for (const auto& r : capture.Reports())
            EXPECT_EQ(r.message.find("still allocated"), std::string::npos);
    }
}

TEST(MemoryConcurrency, HandlesMayBeDisposedOnAnotherThread) {
    int32 blocks = 0, freeBefore = 0, freeAfter = 0;
    // Free master pointers are counted as well as bytes, to show that handles disposed elsewhere
    // return to the zone they came from.
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kDS, &blocks, &freeBefore));
    int64 bytes = MemHandleBytes();
    std::vector<UHandle> handles;
    for (int i = 0; i < 1000; ++i)
        handles.push_back(DSNewHandle(i));
    int32 freeMid = 0;
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kDS, &blocks, &freeMid));
    // The 1000 handles, of sizes 0 to 999, take one master pointer each, the one of size zero
    // included.
    EXPECT_EQ(freeMid, freeBefore - 1000);
    std::thread other([&handles] {
        for (UHandle h : handles)
            EXPECT_EQ(DSDisposeHandle(h), kMgErrNone);
        // Checked only after every handle has been disposed, so a later disposal cannot make an
        // earlier dead handle look live again.
        for (UHandle h : handles)
            EXPECT_EQ(DSCheckHandle(h), kMgErrZone);
    });
    other.join(); // its cached master pointers went back at its end
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kDS, &blocks, &freeAfter));
    // Valid only after the join: until the other thread ends, master pointers it has cached may be
    // missing from the count.
    EXPECT_EQ(freeAfter, freeBefore);
    EXPECT_EQ(MemHandleBytes(), bytes);
    MemSetChecking(true);
    EXPECT_EQ(DSHeapCheck(0), kMgErrNone);
    MemSetChecking(false);
}

TEST(MemoryExit, ReportsEveryLeftoverHandleOnce) {
    // The totals expected below, one handle in each zone, hold only if nothing else is allocated.
    if (MemHandleBytes() != 0) GTEST_SKIP() << "other handles are live in this process";
    UHandle az = AZNewHandle(10);
    UHandle ds = DSNewHClr(20);
    ASSERT_TRUE(az && ds);
    // The expected lines contain the handles' addresses, so they are prepared while both handles
    // are still live.
    char azLine[100], dsLine[100];
    std::snprintf(azLine, sizeof azLine, "AZ handle 0x%lX, size 10 still allocated.",
                  (unsigned long)reinterpret_cast<uintptr_t>(az));
    std::snprintf(dsLine, sizeof dsLine, "DS handle 0x%lX, size 20 still allocated.",
                  (unsigned long)reinterpret_cast<uintptr_t>(ds));
    qxtest::ReportCapture capture;
    MemExit();
    MemExit(); // idempotent
    EXPECT_EQ(MemHandleBytes(), 0);
    EXPECT_EQ(capture.Count(azLine, kDbgPrintf), 1);
    EXPECT_EQ(capture.Count(dsLine, kDbgPrintf), 1);
    EXPECT_EQ(capture.Count("Recovered 1 AZ Hdls for 10 bytes."), 1);
    EXPECT_EQ(capture.Count("Recovered 1 DS Hdls for 20 bytes."), 1);
    // The application's globals routine installed now sees the start.
    static std::vector<int32> sSeen;
    sSeen.clear(); // what an earlier run of this test saw
    // Starts from a copy of the current table and replaces one routine, so the others keep
    // working. The copy is local, and the saved table is installed again well before it goes out
    // of scope.
    MgAppSeams recording = gMgAppSeams.Now();
    recording.rtGlobalsInit = [](int32 start) { sSeen.push_back(start); };
    const MgAppSeams* saved = gMgAppSeams.Current();
    gMgAppSeams.Install(&recording);
    ASSERT_EQ(MemInit(), kMgErrNone);
    gMgAppSeams.Restore(saved);
    EXPECT_EQ(sSeen, std::vector<int32>{1});
    EXPECT_TRUE(AZIdleCheckPending()) << "a fresh start asks the main loop for one idle check";
    // Starting a running manager again succeeds and adds nothing: the zones keep the three AZ
    // blocks and the one DS block of a fresh start.
    ASSERT_EQ(MemInit(), kMgErrNone);
    int32 blocks = 0;
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kAZ, &blocks, nullptr));
    EXPECT_EQ(blocks, 3);
    ASSERT_TRUE(MemGetZoneInfo(ZoneHandle::kDS, &blocks, nullptr));
    EXPECT_EQ(blocks, 1);
    // The memory manager's exit without the manager's own gives that routine
    // its end before the zones go, once, whatever table is installed now.
    MemExit();
    MemExit();
    // The recording table is no longer installed here, yet its routine received the 0, so the
    // manager used the routine it had at its start. The second MemExit added no further entry.
    EXPECT_EQ(sSeen, (std::vector<int32>{1, 0}));
    ASSERT_EQ(MemInit(), kMgErrNone);
    // This start uses the restored table, so the recording routine is not called and the list
    // keeps its two entries.
    EXPECT_EQ(sSeen.size(), 2u);
}

TEST(MemoryHighWater, DSKeepsItsSizeAZShrinks) {
    UHandle ds = DSNewHandle(100);
    UHandle az = AZNewHandle(100);
    // While this is on, a DS handle asked to shrink from 100 to 10 reports success and stays at
    // 100, while an AZ handle really shrinks. Growing still works for DS.
    MemSetCheckHighWaterMarks(true);
    EXPECT_EQ(DSSetHandleSize(ds, 10), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(ds), 100);
    EXPECT_EQ(DSSetHandleSize(ds, 200), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(ds), 200);
    EXPECT_EQ(AZSetHandleSize(az, 10), kMgErrNone);
    EXPECT_EQ(AZGetHandleSize(az), 10);
    // The setting belongs to the whole process and must be off for later tests. With it off, the
    // same DS request takes the handle from 200 to 10.
    MemSetCheckHighWaterMarks(false);
    EXPECT_EQ(DSSetHandleSize(ds, 10), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(ds), 10);
    DSDisposeHandle(ds);
    AZDisposeHandle(az);
}

TEST(MemoryHandles, CopyAppendAndConvert) {
    UHandle src = nullptr;
    ASSERT_EQ(DSNewHandleFromBytes("hello", &src, 5), kMgErrNone);
    UHandle dst = nullptr;
    // A null destination makes the call create the handle, so dst is a separate copy that needs
    // its own disposal.
    EXPECT_EQ(DSCopyHandle(&dst, src), kMgErrNone);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(DSGetHandleSize(dst), 5);
    EXPECT_EQ(std::memcmp(*dst, "hello", 5), 0);
    EXPECT_EQ(DSCopyHandle(&dst, dst), kMgErrNone); // a no-op
    EXPECT_EQ(DSAppendBytes(" world", dst, 6), kMgErrNone);
    // The source grows while it is being read: 5 + 6 = 11 bytes become 22, and only the original
    // 11 may be repeated.
    EXPECT_EQ(DSAppendHandle(dst, dst), kMgErrNone); // append to itself
    EXPECT_EQ(DSGetHandleSize(dst), 22);
    EXPECT_EQ(std::memcmp(*dst, "hello worldhello world", 22), 0);
    EXPECT_EQ(DSAppendBytes(nullptr, dst, -1), kMgErrArg);

    // Both variables name the same handle at first. DSHandToHand then puts a new duplicate into
    // copy, and dst keeps the original.
    UHandle copy = dst;
    EXPECT_EQ(DSHandToHand(&copy), kMgErrNone);
    EXPECT_NE(copy, dst);
    EXPECT_EQ(std::memcmp(*copy, *dst, 22), 0);

    EXPECT_EQ(DSSetHandleFromPtr(&copy, "abc", 3), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(copy), 3);
    EXPECT_EQ(DSCopyHandle(&copy, nullptr), kMgErrNone); // disposes
    EXPECT_EQ(copy, nullptr);

    // A null variable gets a new handle of the size given, and the second call resizes the handle
    // that is there.
    UHandle grown = nullptr;
    EXPECT_EQ(DSSetHandleSizeOrNew(&grown, 7), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(grown), 7);
    EXPECT_EQ(DSSetHandleSizeOrNew(&grown, 9), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(grown), 9);

    UHandle az = nullptr;
    ASSERT_EQ(AZSetHandleFromPtr(&az, "zone", 4), kMgErrNone);
    EXPECT_EQ(AZAppendBytes("s", az, 1), kMgErrNone);
    UHandle assigned = nullptr;
    EXPECT_EQ(AZHandleAssign(&assigned, az), kMgErrNone);
    EXPECT_EQ(AZGetHandleSize(assigned), 5);
    // The variable receives a DS handle in place of the AZ one, so from here on it must be checked
    // and disposed with the DS functions.
    EXPECT_EQ(AZHandleToDS(&assigned), kMgErrNone);
    EXPECT_EQ(DSCheckHandle(assigned), kMgErrNone);
    EXPECT_EQ(std::memcmp(*assigned, "zones", 5), 0);

    // The variable copy is absent because copying from null has already disposed its handle and
    // set it to null.
    for (UHandle h : {src, dst, grown, assigned})
        EXPECT_EQ(DSDisposeHandle(h), kMgErrNone);
    EXPECT_EQ(AZDisposeHandle(az), kMgErrNone);
}

// Bytes taken from inside the destination handle: the resize may move or cut
// the block, so they must be read before it.
struct SelfCopyOps {
    const char* name;
    UHandle (*newHandle)(int32);
    MgErr (*dispose)(UHandle);
    int32 (*size)(UHandle);
    MgErr (*setFromPtr)(UHandle*, const void*, int32);
    MgErr (*appendBytes)(const void*, UHandle, int32);
};

// Filled by position like kZones, so the order must follow the members of SelfCopyOps.
const SelfCopyOps kSelfCopyZones[] = {
    {"DS", DSNewHandle, DSDisposeHandle, DSGetHandleSize, DSSetHandleFromPtr, DSAppendBytes},
    {"AZ", AZNewHandle, AZDisposeHandle, AZGetHandleSize, AZSetHandleFromPtr, AZAppendBytes},
};

class SelfCopyTest : public ::testing::TestWithParam<SelfCopyOps> {
protected:
    static std::vector<uChar> Pattern(int32 n) {
        std::vector<uChar> v(static_cast<size_t>(n));
        // The byte i * 7 alone would repeat every 256 positions. The term i / 251 shifts later
        // parts: index 0 gives 0 and index 256 gives 1793, stored as 1, so bytes taken from a
        // wrong offset are noticed.
        for (int32 i = 0; i < n; ++i)
            v[size_t(i)] = uChar(i * 7 + i / 251);
        return v;
    }
    UHandle Filled(const std::vector<uChar>& bytes) {
        UHandle h = GetParam().newHandle(int32(bytes.size()));
        // A refused allocation is passed on as null, and the callers stop on it before using the
        // handle.
        if (h) std::memcpy(*h, bytes.data(), bytes.size());
        return h;
    }
};

TEST_P(SelfCopyTest, SetHandleFromPtrInsideTheHandle) {
    const SelfCopyOps& ops = GetParam();
    // (handle size, offset, count): shrinking to a part that lies past the new
    // end, to the front part, and growing from the middle.
    const struct {
        int32 size, offset, n;
    } cases[] = {{64, 32, 32}, {300000, 200000, 100000}, {64, 0, 16}, {64, 16, 48}, {4096, 100, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.offset << "/" << c.n);
        // This separate copy holds the expected bytes, since the call overwrites or moves the
        // handle's own data.
        std::vector<uChar> bytes = Pattern(c.size);
        UHandle h = Filled(bytes);
        ASSERT_NE(h, nullptr);
        // The source address is worked out before the call and points into the block being
        // resized. For 64/32/32 the bytes 32 to 63 lie wholly beyond the new end, so shrinking
        // first would lose them.
        EXPECT_EQ(ops.setFromPtr(&h, *h + c.offset, c.n), kMgErrNone);
        ASSERT_EQ(ops.size(h), c.n);
        EXPECT_EQ(std::memcmp(*h, bytes.data() + c.offset, size_t(c.n)), 0);
        EXPECT_EQ(ops.dispose(h), kMgErrNone);
    }
}

TEST_P(SelfCopyTest, AppendBytesFromInsideTheHandle) {
    const SelfCopyOps& ops = GetParam();
    const struct {
        // The cases cover the whole block, 300000 bytes becoming 600000, a part from the middle,
        // and parts that end exactly at the old end, such as 4000 + 96 = 4096.
        int32 size, offset, n;
    } cases[] = {{300000, 0, 300000}, {64, 10, 40}, {4096, 4000, 96}, {100000, 50000, 50000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.offset << "/" << c.n);
        std::vector<uChar> bytes = Pattern(c.size);
        UHandle h = Filled(bytes);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ops.appendBytes(*h + c.offset, h, c.n), kMgErrNone);
        ASSERT_EQ(ops.size(h), c.size + c.n);
        // Both halves matter: the old content must survive the growth, and the added bytes must
        // equal the piece as it was before it.
        EXPECT_EQ(std::memcmp(*h, bytes.data(), size_t(c.size)), 0);
        EXPECT_EQ(std::memcmp(*h + c.size, bytes.data() + c.offset, size_t(c.n)), 0);
        EXPECT_EQ(ops.dispose(h), kMgErrNone);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, SelfCopyTest, ::testing::ValuesIn(kSelfCopyZones),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryHandles, AZFlagsRecoverAndZoneHandle) {
    UHandle h = AZNewHandle(12);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(AZHGetFlags(h), 0);
    EXPECT_EQ(AZHLock(h), kMgErrNone);
    // Locking sets the lowest flag bit, and unlocking clears it again.
    EXPECT_EQ(AZHGetFlags(h) & 1, 1);
    EXPECT_EQ(AZHUnlock(h), kMgErrNone);
    EXPECT_EQ(AZHGetFlags(h), 0);
    // The value 6 sets two other bits and leaves the lock bit clear.
    EXPECT_EQ(AZHSetFlags(h, 6), kMgErrNone);
    EXPECT_EQ(AZHGetFlags(h), 6);
    EXPECT_EQ(AZHPurge(h), kMgErrNone);
    EXPECT_EQ(AZHNoPurge(h), kMgErrNone);
    // Finds the handle from its data pointer alone, through a link kept with the block.
    EXPECT_EQ(AZRecoverHandle(*h), h);
    AZSetHandleSize(h, 100000); // moves the block; the back link follows
    EXPECT_EQ(AZRecoverHandle(*h), h);
    {
        qxtest::ReportCapture capture;
        // A null pointer gives null and one report, but unlike the dead handles above it does not
        // end the process.
        EXPECT_EQ(AZRecoverHandle(nullptr), nullptr);
        EXPECT_EQ(capture.Reports().size(), 1u);
    }

    // Pairs the handle with its zone, so that size and disposal go to the functions of that zone.
    ZoneHandle zh(h, ZoneHandle::kAZ);
    EXPECT_TRUE(zh.Holds(h));
    EXPECT_EQ(zh.Size(), 100000);
    EXPECT_EQ(zh.Data(), *h);
    EXPECT_EQ(zh.Dispose(), kMgErrNone);
    // After a disposal the object no longer offers the old data: the pointer is null and the size
    // is 0.
    EXPECT_EQ(zh.Data(), nullptr);
    EXPECT_EQ(zh.Size(), 0);
    // The kind 9 is neither zone, so the size reads 0 and the disposal is refused. The handle
    // therefore stays live, and its value is kept to dispose it directly.
    ZoneHandle unknown(DSNewHandle(1), 9);
    UHandle leak = unknown.Handle();
    EXPECT_EQ(unknown.Size(), 0);
    EXPECT_EQ(unknown.Dispose(), kMgErrZone);
    DSDisposeHandle(leak);
}

TEST(MemoryPointers, NewClearDispose) {
    // As with handles, a size of zero gives a real block that has to be disposed.
    UPtr p = DSNewPtr(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DSCheckPtr(p), kMgErrNone);
    EXPECT_EQ(DSDisposePtr(p), kMgErrNone);
    UPtr c = AZNewPClr(64);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(c[i], 0);
    EXPECT_EQ(AZDisposePtr(c), kMgErrNone);
    // Unlike a null handle, whose disposal succeeds, a null pointer is an argument error.
    EXPECT_EQ(AZDisposePtr(nullptr), kMgErrArg);
    EXPECT_EQ(AZCheckPtr(nullptr), kMgErrZone);
    EXPECT_EQ(DSNewPtr(-4), nullptr);
    EXPECT_EQ(DSMaxMem(), 0);
    EXPECT_EQ(AZMaxMem(), 0);
}

TEST(MemoryChecks, HeapCheckAllTogglesAndPrints) {
    qxtest::ReportCapture capture;
    MemSetChecking(false);
    // The call switches checking on for its own work and then restores the state it found, hence
    // one report of each kind.
    EXPECT_EQ(MemHeapCheckAll(), kMgErrNone);
    EXPECT_FALSE(MemGetChecking());
    EXPECT_EQ(capture.Count("turning memory checking on"), 1);
    EXPECT_EQ(capture.Count("turning memory checking off"), 1);
    EXPECT_EQ(capture.Count("Free: totSize 0, maxSize 0, nBlocks 0"), 2);
    EXPECT_EQ(capture.Count("    nPointers 0, nUnlockedHdls 0, nLockedHdls 0"), 2);
    // Each report names the state before the change.
    ASSERT_FALSE(capture.Reports().empty());
    EXPECT_EQ(capture.Reports().front().message, "turning memory checking off");
    capture.Clear();
    MemSetChecking(true);
    MemSetChecking(true); // no change, no report
    // Checking was off before the first call, so that is the state the report names. Switching it
    // off below gives the report "on" for the same reason.
    EXPECT_EQ(capture.Count("turning memory checking off"), 1);
    EXPECT_EQ(capture.Count("turning memory checking on"), 0);
    MemSetChecking(false);
    EXPECT_EQ(capture.Count("turning memory checking on"), 1);

    MemStatRec stats{};
    UHandle h = DSNewHandle(1000);
    EXPECT_EQ(DSMemStats(&stats), kMgErrNone);
    // The 1000 data bytes and at least 12 more for the block itself. Other live handles may raise
    // the total.
    EXPECT_GE(stats.totAllocSize, 1012);
    EXPECT_EQ(stats.nFreeBlocks, 0);
    DSDisposeHandle(h);

    AZScheduleIdleCheck();
    EXPECT_TRUE(AZIdleCheckPending());
    // Running the check uses up the request, so it is no longer pending afterwards.
    AZIdleCheck();
    EXPECT_FALSE(AZIdleCheckPending());
}

TEST(MemoryCounters, ReadAndReplace) {
    MemCounters saved{};
    DSGetMemCounters(&saved);
    // Four different values show that each counter has a place of its own: after one new handle
    // and one resize, the first goes from 1 to 2 and the resizes from 3 to 4.
    MemCounters set{1, 2, 3, 4};
    DSSetMemCounters(&set);
    UHandle h = DSNewHandle(4);
    ASSERT_NE(h, nullptr);
    const UPtr before = *h;
    ASSERT_EQ(DSSetHandleSize(h, 5000), kMgErrNone);
    // Whether the block moved is the allocator's choice: the count follows it.
    const int32 moved = *h != before ? 1 : 0;
    MemCounters now{};
    DSGetMemCounters(&now);
    EXPECT_EQ(now.handlesAllocated, 2);
    EXPECT_EQ(now.resizes, 4);
    EXPECT_EQ(now.moves, 4 + moved);
    DSDisposeHandle(h);
    // Null is accepted in both directions. The saved values go back last, so that later tests see
    // the counters continue.
    DSSetMemCounters(nullptr);
    DSGetMemCounters(nullptr);
    DSSetMemCounters(&saved);
}

TEST(MemoryBlocks, MoveBlockOverlapsBothWays) {
    for (int32 n : {1, 2, 3, 4, 5, 7, 8, 13, 64}) {
        // Negative and positive shifts need opposite copying directions. The blocks overlap where
        // the shift is smaller than the length, so the short lengths cover separate blocks as
        // well.
        for (int shift : {-5, -1, 1, 3, 5}) {
            uChar buf[200], expect[200];
            for (int i = 0; i < 200; ++i)
                buf[i] = expect[i] = uChar(i);
            uChar* src = buf + 50;
            uChar* dst = buf + 50 + shift;
            // The library's memmove gives the expected result. All 200 bytes are then compared, so
            // a write outside the target, which lies within 45 to 118, is found too.
            std::memmove(expect + 50 + shift, expect + 50, size_t(n));
            MoveBlock(src, dst, n);
            ASSERT_EQ(std::memcmp(buf, expect, sizeof buf), 0) << "n=" << n << " shift=" << shift;
        }
    }
    uChar one[4] = {1, 2, 3, 4};
    // A count of zero or less must copy nothing. Copying even one byte would change one[1] from 2
    // to 1.
    MoveBlock(one, one + 1, 0);
    MoveBlock(one, one + 1, -3);
    EXPECT_EQ(one[1], 2);
}

TEST(MemoryBlocks, SwapAndClear) {
    // Eleven letters are not a multiple of 4 or 8, so a swap working in larger units also has to
    // handle a remainder. The closing zero bytes are left out of the swap.
    char a[] = "abcdefghijk", b[] = "ABCDEFGHIJK";
    SwapBlock(a, b, 11);
    EXPECT_STREQ(a, "ABCDEFGHIJK");
    EXPECT_STREQ(b, "abcdefghijk");
    std::vector<uChar> big(1000, 7), other(1000, 9);
    SwapBlock(big.data(), other.data(), 1000);
    EXPECT_EQ(big[999], 9);
    EXPECT_EQ(other[0], 7);
    // Clears exactly three bytes, so the fourth letter must still be there.
    ClearMem(a, 3);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[2], 0);
    EXPECT_EQ(a[3], 'D');
}

// Blocks freed by the program are held back by the memory checker (to catch
// a late use) up to a bound, the same in every test program; beyond it they
// are used again. 256 MB freed in 64 KiB blocks then maps at most that
// bound and a little more, not the whole 256 MB: the program's tests run in
// one process within the address space an engine process leaves the heap.
TEST(MemoryChecks, FreedBlocksHeldBackStayWithinTheCheckersBound) {
#ifndef QX_HEAP_REFUSES_HUGE
    GTEST_SKIP() << "needs the memory checker";
#else
    constexpr size_t kBlock = 64 << 10;
    constexpr int kBlocks = 4096; // 256 MB
    const size_t before = __sanitizer_get_heap_size();
    for (int i = 0; i < kBlocks; ++i) {
        // The volatile pointer keeps the compiler from removing an allocation that is freed
        // without being used.
        void* volatile p = std::malloc(kBlock);
        ASSERT_NE(p, nullptr) << i;
        std::free(p);
    }
    // Blocks an earlier test freed may leave the checker's hold meanwhile,
    // and the heap then shrinks.
    const size_t after = __sanitizer_get_heap_size();
    // The sizes are unsigned, so a plain subtraction after the heap has shrunk would wrap to a
    // huge value and fail the test.
    const size_t grown = after > before ? after - before : 0;
    // The limit of 128 MB is twice the 64 MB quarantine set in the options above, and half of what
    // the loop frees.
    EXPECT_LT(grown, size_t(128) << 20) << grown;
#endif
}

TEST(MemoryOperatorNew, NothrowGivesNullThrowingSaysBadAllocation) {
#ifndef QX_HEAP_REFUSES_HUGE
    GTEST_SKIP() << "needs a heap that refuses huge blocks";
#else
    MemInstallNewHandler();
    // The nothrow form must return null even with the new handler installed, so no exception may
    // escape from it.
    void* p = ::operator new(0x7FFFFF00u, std::nothrow);
    EXPECT_EQ(p, nullptr);
    try {
        // Should the request succeed after all, the block is given back and the test fails on the
        // next line.
        void* q = ::operator new(0x7FFFFF00u);
        ::operator delete(q);
        ADD_FAILURE() << "no exception";
    } catch (const std::bad_alloc& e) {
        // The exact text matters: it shows that the exception is the one expected with the handler
        // installed, since the standard library's own says "std::bad_alloc" with GCC.
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    // An ordinary request must still work after the refused ones.
    int* ok = new int(5);
    EXPECT_EQ(*ok, 5);
    delete ok;
#endif
}

} // namespace
