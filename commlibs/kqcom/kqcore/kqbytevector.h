// The growable byte block that owns the blocks of the flex values.
//
// Growth is exact: a block grows to exactly the size asked for, never by a
// factor. The bytes come from the C library's heap; an empty vector holds no
// bytes (null pointer). A failed allocation leaves the vector as it was.
#pragma once

#include <cstddef>

#include "kqcom/kqcom.h"

class KQByteVector {
public:
    KQByteVector() = default;
    ~KQByteVector() { Free(); }
    KQByteVector(const KQByteVector&) = delete;
    KQByteVector& operator=(const KQByteVector&) = delete;
    KQByteVector(KQByteVector&& other) noexcept;
    KQByteVector& operator=(KQByteVector&& other) noexcept;

    // n < 0: E_INVALIDARG. n = 0 frees the bytes. n <= capacity changes the
    // size only; beyond it the block becomes exactly n bytes, keeping its
    // contents. E_OUTOFMEMORY leaves the vector unchanged.
    KQResult SetSize(int32 n);
    // Below the size: as SetSize(n); above it: room for n bytes, the size
    // kept; equal: nothing.
    KQResult SetCapacity(int32 n);
    void Free();

    int32 Size() const { return mSize; }
    int32 Capacity() const { return mCapacity; }
    uChar* Data() { return mBytes; }
    const uChar* Data() const { return mBytes; }

private:
    int32 mSize = 0;
    int32 mCapacity = 0;
    uChar* mBytes = nullptr;
};

// The allocator of every byte vector: gKQByteVectorSeams
// (kqbytevectorseams.h), realloc unless a test makes allocations fail.
