// The message buffer (growth, copy on write, overwrites, trims) and the
// compact number encoding against the golden bytes, with every truncation
// read through the bounded reader.

#include "quillon/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guarded.h"
#include "quillon/qnnumber.h"
#include "quillon_golden.h"

namespace {

std::vector<uint8_t> Bytes(const Buffer& b) {
    return b.Size() == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

std::vector<uint8_t> Pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i);
    return v;
}

TEST(BufferAppend, ZeroBytesMakeNoBlock) {
    Buffer b;
    b.Append("x", 0);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.SharingCount(), 0);
}

TEST(BufferAppend, GrowsBy128OrATenth) {
    Buffer b;
    auto ten = Pattern(10, 1);
    b.Append(ten.data(), 10);
    EXPECT_EQ(b.Capacity(), 138u);
    const uint8_t* first = b.Data();
    auto rest = Pattern(128, 11);
    b.Append(rest.data(), 128); // 138 in all: no reallocation
    EXPECT_EQ(b.Capacity(), 138u);
    EXPECT_EQ(b.Data(), first);
    b.Append("!", 1);
    EXPECT_EQ(b.Capacity(), 267u);
    EXPECT_EQ(b.Size(), 139u);
    auto want = Pattern(138, 1);
    want.push_back('!');
    EXPECT_EQ(Bytes(b), want);
    // From 1280 bytes on, a tenth is more than 128.
    Buffer big;
    auto many = Pattern(2000, 0);
    big.Append(many.data(), 2000);
    EXPECT_EQ(big.Capacity(), 2200u);
}

TEST(BufferAppend, FromItsOwnBytesWhileGrowing) {
    Buffer b;
    auto bytes = Pattern(100, 7);
    b.Append(bytes.data(), 100);
    b.Append(b.Data(), 100); // the storage moves while the bytes are read
    b.Append(b.Data() + 50, 150);
    auto want = bytes;
    want.insert(want.end(), bytes.begin(), bytes.end());
    want.insert(want.end(), want.begin() + 50, want.begin() + 200);
    EXPECT_EQ(Bytes(b), want);
}

TEST(BufferCopy, SharesUntilAHolderChangesIt) {
    Buffer a;
    auto bytes = Pattern(20, 3);
    a.Append(bytes.data(), 20);
    Buffer b(a);
    EXPECT_EQ(a.SharingCount(), 2);
    EXPECT_EQ(b.Data(), a.Data()); // no byte copied
    b.Append("z", 1);
    EXPECT_EQ(a.SharingCount(), 1);
    EXPECT_EQ(b.SharingCount(), 1);
    EXPECT_EQ(Bytes(a), bytes);
    auto withZ = bytes;
    withZ.push_back('z');
    EXPECT_EQ(Bytes(b), withZ);
    EXPECT_GE(b.Capacity(), a.Capacity());

    Buffer c;
    c = a;
    c = c; // self-assignment changes nothing
    EXPECT_EQ(a.SharingCount(), 2);
    c = a; // already the same block
    EXPECT_EQ(a.SharingCount(), 2);
    c = b;
    EXPECT_EQ(a.SharingCount(), 1);
    EXPECT_EQ(b.SharingCount(), 2);
    Buffer empty;
    c = empty;
    EXPECT_EQ(c.Data(), nullptr);
    EXPECT_EQ(b.SharingCount(), 1);
}

TEST(BufferWriteAt, OverwritesAndGrowsWithoutChangingTheSize) {
    Buffer b;
    auto bytes = Pattern(10, 0);
    b.Append(bytes.data(), 10);
    b.WriteAt(0, "ABCD", 4);
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_EQ(std::memcmp(b.Data(), "ABCD", 4), 0);
    EXPECT_EQ(b.Data()[4], 4);
    EXPECT_EQ(b.WriteAt(300, "xy", 2), 2u); // past the end and the capacity
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_EQ(b.Capacity(), 302u + 128u);
    EXPECT_EQ(b.Data()[300], 'x');
    // A shared block is copied first; the other holder keeps its bytes.
    Buffer other(b);
    b.WriteAt(1, "!", 1);
    EXPECT_EQ(other.Data()[1], 'B');
    EXPECT_EQ(b.Data()[1], '!');
    // An offset past the largest size is refused before anything changes.
    EXPECT_THROW(b.WriteAt(0xFFFFFFF0u, "x", 0x20), std::bad_alloc);
    EXPECT_EQ(b.Data()[1], '!');
}

TEST(BufferReserve, EnsuresCapacityExactly) {
    Buffer b;
    b.Reserve(0);
    EXPECT_EQ(b.Data(), nullptr);
    b.Reserve(50);
    EXPECT_EQ(b.Capacity(), 50u);
    EXPECT_EQ(b.Size(), 0u);
    b.Reserve(10);
    EXPECT_EQ(b.Capacity(), 50u);
    b.Append("abc", 3);
    EXPECT_EQ(b.Capacity(), 50u);
}

TEST(BufferTrimEndClearReset, DropBytesStorageAndHolds) {
    Buffer b;
    b.Append("abcdef", 6);
    uint8_t* end = b.TrimEnd(2);
    EXPECT_EQ(end, b.Data() + 4);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    b.TrimEnd(100); // more than it holds: empties it, never passes begin
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(Buffer().TrimEnd(3), nullptr);

    b.Append("0123456789", 10);
    uint32_t capacity = b.Capacity();
    b.Clear(); // the only holder keeps its storage
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Capacity(), capacity);
    b.Append("xyz", 3);
    Buffer shared(b);
    shared.Clear(); // a shared block is let go, the other holder intact
    EXPECT_EQ(shared.Data(), nullptr);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{'x', 'y', 'z'}));
    EXPECT_EQ(b.SharingCount(), 1);
    b.Reset();
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
}

// Sizes past the largest a Buffer holds are refused before anything is
// allocated or changed.
TEST(BufferLimits, OversizedRequestsLeaveTheBufferAlone) {
    Buffer b;
    b.Append("abc", 3);
    Buffer shared(b);
    EXPECT_THROW(b.Reserve(Buffer::kMaxSize + 1u), std::bad_alloc);
    EXPECT_THROW(b.Append("x", Buffer::kMaxSize - 2u), std::bad_alloc);
    EXPECT_THROW(b.WriteAt(Buffer::kMaxSize, "x", 1), std::bad_alloc);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(b.SharingCount(), 2); // still shared: nothing was copied
}

// Copies made, read, changed and dropped on several threads while the
// original stays as it was.
TEST(BufferCopy, CopyOnWriteAcrossThreads) {
    Buffer original;
    auto bytes = Pattern(300, 9);
    original.Append(bytes.data(), 300);
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Buffer copy(original);
                Buffer second;
                second = copy;
                if (Bytes(second) != bytes) ++failures[t];
                if (i % 3 == t % 3) {
                    uint8_t mark = uint8_t(t);
                    copy.WriteAt(uint32_t(i % 300), &mark, 1);
                    copy.Append(&mark, 1);
                    if (copy.Data()[300] != mark || copy.Data()[i % 300] != mark) ++failures[t];
                }
                if (Bytes(second) != bytes) ++failures[t];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(original.SharingCount(), 1);
    EXPECT_EQ(Bytes(original), bytes);
}

TEST(QnWriteNumber, GoldenBytes) {
    for (const auto& n : qngolden::Numbers()) {
        Buffer b;
        QnWriteNumber(n.value, b);
        EXPECT_EQ(Bytes(b), n.bytes) << n.value;
        const uint8_t* cursor = b.Data();
        EXPECT_EQ(QnReadNumber(&cursor), n.readBack) << n.value;
        EXPECT_EQ(cursor, b.Data() + b.Size());
    }
}

TEST(QnReadNumber, InvalidFormAndTheLongZero) {
    const uint8_t* cursor = qngolden::kNumberInvalid;
    EXPECT_EQ(QnReadNumber(&cursor), 0u);
    EXPECT_EQ(cursor, qngolden::kNumberInvalid);
    uint32_t value = 99;
    EXPECT_FALSE(QnReadNumber(&cursor, qngolden::kNumberInvalid + 4, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(cursor, qngolden::kNumberInvalid);

    cursor = qngolden::kNumberZeroLong;
    EXPECT_EQ(QnReadNumber(&cursor), 0u);
    EXPECT_EQ(cursor, qngolden::kNumberZeroLong + 4);
    cursor = qngolden::kNumberZeroLong;
    EXPECT_TRUE(QnReadNumber(&cursor, qngolden::kNumberZeroLong + 4, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(cursor, qngolden::kNumberZeroLong + 4);
}

// Every cut of every golden number: the bounded reader fails without moving
// and without reading a byte past the cut (the next page cannot be read).
TEST(QnReadNumber, EveryTruncationFailsWithoutMoving) {
    for (const auto& n : qngolden::Numbers()) {
        for (size_t keep = 0; keep <= n.bytes.size(); ++keep) {
            GuardedBytes g(n.bytes.data(), keep);
            const uint8_t* cursor = g.begin();
            uint32_t value = 77;
            bool ok = QnReadNumber(&cursor, g.end(), &value);
            if (keep == n.bytes.size()) {
                EXPECT_TRUE(ok) << n.value;
                EXPECT_EQ(value, n.readBack) << n.value;
                EXPECT_EQ(cursor, g.end()) << n.value;
            } else {
                EXPECT_FALSE(ok) << n.value << " cut to " << keep;
                EXPECT_EQ(value, 0u);
                EXPECT_EQ(cursor, g.begin()) << n.value << " cut to " << keep;
            }
        }
    }
    const uint8_t* none = nullptr;
    uint32_t value = 1;
    EXPECT_FALSE(QnReadNumber(&none, nullptr, &value));
}

} // namespace
