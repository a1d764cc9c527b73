// The kernel's event-log stand-in: the ring overwriting its oldest records,
// a walk that meets an overwrite, buffers padded to words, thread
// enumeration, callbacks, and the invalid-instruction hook on a real UD2.
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/threads.h"

namespace {

using pl::FALSE;
using pl::TRUE;

// Collects the first argument of each record, oldest first, with 0xFFFFFFFF for a record that has
// none. Only the first call passes true, which restarts the walk; the limit of 1000 ends the loop
// even if the walk never does.
std::vector<pl::DWORD> FirstArgs() {
    std::vector<pl::DWORD> v;
    pl::EventLogRecord e{};
    for (int i = 0; i < 1000 && pl::EtsEnumLogEntries(i == 0, &e); i++)
        v.push_back(e.argCount ? e.args[0] : 0xFFFFFFFF);
    return v;
}

class EtsLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pl::EtsInitializeLogBuffer(100)); // 25 words: three records of 7
        pl::EtsEnableLog(TRUE);
    }
    void TearDown() override {
        pl::EtsEnableLog(FALSE);
        pl::EtsInitializeLogBuffer(0);
    }
};

TEST_F(EtsLogTest, EtsLogEventOverwritesTheOldestRecords) {
    for (pl::DWORD i = 0; i < 10; i++) {
        pl::DWORD args[2] = {i, i * 10};
        pl::EtsLogEvent(0x80000001, 2, args);
    }
    // Ten records go in and three fit, so 0 to 6 are gone and the walk starts at 7, whose second
    // argument is 7 * 10 = 70.
    EXPECT_EQ(FirstArgs(), (std::vector<pl::DWORD>{7, 8, 9}));
    pl::EventLogRecord e{};
    ASSERT_TRUE(pl::EtsEnumLogEntries(TRUE, &e));
    EXPECT_EQ(e.id, 0x80000001u);
    EXPECT_EQ(e.thread, pl::GetCurrentThreadId());
    EXPECT_EQ(e.argCount, 2u);
    EXPECT_EQ(e.args[1], 70u);
    EXPECT_NE(e.timestamp, 0u);
}

TEST_F(EtsLogTest, AWalkSkipsRecordsOverwrittenMeanwhile) {
    for (pl::DWORD i = 0; i < 3; i++)
        pl::EtsLogEvent(1, 1, &i);
    pl::EventLogRecord e{};
    ASSERT_TRUE(pl::EtsEnumLogEntries(TRUE, &e));
    EXPECT_EQ(e.args[0], 0u);
    for (pl::DWORD i = 3; i < 6; i++) // overwrites 0, 1, 2 (and more room)
        pl::EtsLogEvent(1, 1, &i);
    ASSERT_TRUE(pl::EtsEnumLogEntries(FALSE, &e));
    // Two-argument records take 7 words, so these with one take 6 and four fit in 25: after six
    // writes 2, 3, 4 and 5 can remain.
    EXPECT_GE(e.args[0], 2u);
    int n = 1;
    while (pl::EtsEnumLogEntries(FALSE, &e))
        n++;
    EXPECT_LE(n, 4);
    EXPECT_EQ(e.args[0], 5u) << "the walk ends at the newest record";
}

TEST_F(EtsLogTest, RecordsTooLargeOrWhileDisabledAreNotKept) {
    // Thirty arguments need 120 bytes, more than the whole 100-byte buffer.
    std::vector<pl::DWORD> big(30, 1);
    pl::EtsLogEvent(2, 30, big.data());
    pl::EtsEnableLog(FALSE);
    pl::DWORD one = 1;
    pl::EtsLogEvent(3, 1, &one);
    EXPECT_FALSE(pl::EtsEnumLogEntries(TRUE, nullptr));
    pl::EtsEnableLog(TRUE);
    pl::EtsLogEventFromBuff(4, 5, "abcde");
    pl::EventLogRecord e{};
    ASSERT_TRUE(pl::EtsEnumLogEntries(TRUE, &e));
    // Five bytes round up to two words, with the last three bytes zero.
    ASSERT_EQ(e.argCount, 2u);
    EXPECT_EQ(std::memcmp(e.args, "abcde\0\0\0", 8), 0);
}

TEST(EtsThreadsTest, EtsEnumerateThreadsListsTheCaller) {
    std::vector<pl::DWORD> ids(4096);
    int n = pl::EtsEnumerateThreads(ids.data(), int(ids.size()));
    // Checked before the cast to size_t, which would turn a negative count into a huge size.
    ASSERT_GT(n, 0);
    ids.resize(size_t(n));
    EXPECT_NE(std::find(ids.begin(), ids.end(), pl::GetCurrentThreadId()), ids.end());
    pl::KernelThreadInfo info{};
    ASSERT_TRUE(pl::EtsReadThreadInternalInfo(pl::GetCurrentThread(), &info));
    EXPECT_EQ(info.id, pl::GetCurrentThreadId());
    EXPECT_NE(info.name[0], 0);
    EXPECT_FALSE(pl::EtsReadThreadInternalInfoId(0x7FFFFFF0, &info));
}

int gCalls = 0;
// Adds the value given at registration, so the total tells which routines ran, not just how many.
int CountCall(pl::DWORD, pl::DWORD value) {
    gCalls += int(value);
    return 1;
}

TEST(KernelCallbackTest, RegisteredRoutinesRunForTheirKindUntilRemoved) {
    gCalls = 0;
    ASSERT_TRUE(pl::EtsRegisterCallback(0x8005, CountCall, 6, TRUE));
    ASSERT_TRUE(pl::EtsRegisterCallback(0x8007, CountCall, 10, TRUE));
    pl::RaiseKernelThreadEvent(0x8005);
    EXPECT_EQ(gCalls, 6);
    EXPECT_TRUE(pl::EtsRegisterCallback(0x8005, CountCall, 6, FALSE));
    EXPECT_FALSE(pl::EtsRegisterCallback(0x8005, CountCall, 6, FALSE));
    pl::RaiseKernelThreadEvent(0x8005);
    pl::RaiseKernelThreadEvent(0x8007);
    // Only the 0x8007 routine adds here: 6 + 10 = 16. A 0x8005 routine still registered would make
    // it 22.
    EXPECT_EQ(gCalls, 16);
    EXPECT_TRUE(pl::EtsRegisterCallback(0x8007, CountCall, 10, FALSE));
}

// UD2 is two bytes long, so eip must move by 2; otherwise the same instruction would fault again
// on return.
void StepOverUd2(pl::ExceptionRegs* r) {
    r->eax = 0x1234;
    r->eip += 2;
}

TEST(EtsExceptionTest, TheInvalidInstructionHandlerStepsOverUd2) {
    pl::SavedExceptionHandler saved{};
    // Vector 6 is the x86 invalid-opcode exception. Its handler is saved before being replaced so
    // that it can be put back below.
    ASSERT_TRUE(pl::EtsSaveExceptionHandler(6, &saved));
    ASSERT_TRUE(pl::EtsSetExceptionHandler(6, StepOverUd2));
    unsigned eax = 0;
    // Zeroing eax first means 0x1234 can come only from the handler.
    asm volatile("xor %%eax, %%eax\n\tud2" : "=a"(eax) : : "memory");
    EXPECT_EQ(eax, 0x1234u);
    EXPECT_TRUE(pl::EtsRestoreExceptionHandler(&saved));
    EXPECT_FALSE(pl::EtsSetExceptionHandler(13, StepOverUd2));
}

} // namespace
