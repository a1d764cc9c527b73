/*
 * Exercises the executable-memory calls on real pages. A block starts out writable and zeroed,
 * takes machine code, is sealed before it is called and unsealed before it is patched. Other cases
 * cover page rounding, pointers the allocator does not own, and the fault on writing to a sealed
 * block.
 */
#include "platform/execmem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace {

using IntFn = int (*)();

TEST(ExecAlloc, WriteSealCallUnsealPatchCallAgain) {
    // mov eax, 42 ; ret
    const unsigned char code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
    void* block = pl::ExecAlloc(sizeof code);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, code, sizeof code);
    ASSERT_TRUE(pl::ExecSeal(block));
    auto fn = reinterpret_cast<IntFn>(block);
    EXPECT_EQ(fn(), 42);

    ASSERT_TRUE(pl::ExecUnseal(block));
    int32_t patched = -7;
    // Offset 1 skips the B8 opcode, so only the four-byte operand changes: 2A 00 00 00 becomes F9
    // FF FF FF, which is -7.
    std::memcpy(static_cast<unsigned char*>(block) + 1, &patched, 4);
    ASSERT_TRUE(pl::ExecSeal(block));
    EXPECT_EQ(fn(), -7);
    pl::ExecFree(block);
}

TEST(ExecAlloc, BlocksArePageRoundedAndZeroFilled) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (size_t size : {size_t(0), size_t(1), page, page + 1, 10 * page - 3}) {
        void* b = pl::ExecAlloc(size);
        ASSERT_NE(b, nullptr) << size;
        size_t got = pl::ExecSize(b);
        EXPECT_GE(got, size);
        EXPECT_EQ(got % page, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % page, 0u);
        const unsigned char* p = static_cast<const unsigned char*>(b);
        for (size_t i = 0; i < got; i += 97)
            ASSERT_EQ(p[i], 0);
        pl::ExecFree(b);
    }
}

TEST(ExecAlloc, UnknownBlocksAreRefused) {
    int local = 0;
    EXPECT_EQ(pl::ExecSize(&local), 0u);
    EXPECT_FALSE(pl::ExecSeal(&local));
    EXPECT_FALSE(pl::ExecUnseal(nullptr));
    pl::ExecFree(nullptr);
    pl::ExecFree(&local); // not ours: ignored
    // Rounding this size up to whole pages would wrap past zero, so null is the expected answer.
    EXPECT_EQ(pl::ExecAlloc(size_t(-1)), nullptr);
    void* b = pl::ExecAlloc(16);
    pl::ExecFree(b);
    EXPECT_EQ(pl::ExecSize(b), 0u); // freed
}

TEST(ExecSealDeathTest, SealedBlockIsNotWritable) {
    void* b = pl::ExecAlloc(16);
    ASSERT_TRUE(pl::ExecSeal(b));
    // The write runs in a child process, so the parent's block stays valid for ExecFree.
    EXPECT_DEATH(*static_cast<volatile unsigned char*>(b) = 1, "");
    pl::ExecFree(b);
}

} // namespace
