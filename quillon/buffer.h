// The networking library's message buffer: a growable byte array whose
// storage block is shared between copies and copied only when a holder
// changes it.
#pragma once

#include <cstdint>

// Copying a Buffer costs one locked increment and no byte copy; the first
// change of a shared block gives the changing holder its own copy. One thread
// changes a given Buffer at a time, while Buffers sharing a block may be read,
// copied and destroyed on different threads.
//
// The block and its bytes come from QnAllocator. When no storage can be had
// (or a size would pass kMaxSize) the changing operation throws
// std::bad_alloc and leaves the Buffer as it was.
class Buffer {
public:
    // The largest number of bytes a Buffer holds.
    static constexpr uint32_t kMaxSize = 0x7FFFFFFF;

    Buffer() = default;
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    ~Buffer();

    // The first byte, null for an empty buffer without storage.
    const uint8_t* Data() const;
    uint8_t* Data();
    // Bytes held.
    uint32_t Size() const;
    // Bytes allocated (0 without a block).
    uint32_t Capacity() const;

    // Appends n bytes (n 0: nothing at all).
    void Append(const void* src, uint32_t n);
    // Overwrites n bytes at offset, growing the capacity when offset + n
    // passes it; never changes the size, so bytes written past the end stay
    // outside it. Returns n.
    uint32_t WriteAt(uint32_t offset, const void* src, uint32_t n);
    // Ensures a capacity of at least n bytes (n 0: nothing).
    void Reserve(uint32_t n);
    // Drops n bytes from the end (all of them when n passes the size) and
    // returns the new end.
    uint8_t* TrimEnd(uint32_t n);
    // Empties the buffer; keeps the storage when this buffer is its only
    // holder, lets go of a shared block.
    void Clear();
    // Lets go of the block: empty, no storage.
    void Reset();
    // Gives this buffer a block of its own when the block is shared.
    void Unshare();

    // Holders of this buffer's block (0 without one); for tests.
    int32_t SharingCount() const;

private:
    struct Block;
    int64_t OffsetOf(const void* src) const;
    void MakeOwnBlock();
    void Grow(uint32_t need);
    static void Drop(Block* block);

    Block* mBlock = nullptr;
};
