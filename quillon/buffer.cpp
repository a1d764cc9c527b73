// The networking library's message buffer.
//
// A Buffer holds one pointer to a block {sharing count, begin, capacity,
// end}; block and bytes come from QnAllocator. Invariants:
//   1. size (end - begin) <= capacity; begin is null while nothing was
//      stored.
//   2. A block whose sharing count is above 1 is never changed: every change
//      first calls Unshare (or MakeOwnBlock), which leaves this Buffer the
//      only holder of its block.
//   3. The sharing count changes only through QnLockedIncrement and
//      QnLockedDecrement; the holder that brings it to 0 frees the bytes and
//      then the block.
// A holder reads its block's count without the lock: a count of 1 cannot
// rise under it (only a holder copies), and a count above 1 that falls while
// it copies only costs that copy (note 3 then frees the old block).

#include "quillon/buffer.h"

#include <cstring>
#include <new>

#include "quillon/qnbase.h"

struct Buffer::Block {
    int32_t count;
    uint8_t* begin;
    int32_t capacity;
    uint8_t* end;
};

namespace {

IMalloc* Allocator() {
    if (QnAllocator == nullptr) throw std::bad_alloc();
    return QnAllocator;
}

// The capacity that growth to s bytes gives: 128 bytes or a tenth more.
uint32_t GrownCapacity(uint32_t s) {
    uint32_t extra = s / 10 < 128 ? 128 : s / 10;
    return s > Buffer::kMaxSize - extra ? Buffer::kMaxSize : s + extra;
}

} // namespace

// Where src lies inside this buffer's bytes: its offset, else -1. Bytes
// appended or written from the buffer itself are found again at that offset
// once the storage has moved.
int64_t Buffer::OffsetOf(const void* src) const {
    if (mBlock == nullptr || mBlock->begin == nullptr) return -1;
    auto p = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(mBlock->begin);
    return p >= b && p < b + uint32_t(mBlock->end - mBlock->begin) ? int64_t(p - b) : -1;
}

Buffer::Buffer(const Buffer& other) : mBlock(other.mBlock) {
    if (mBlock != nullptr) QnLockedIncrement(&mBlock->count);
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this == &other || mBlock == other.mBlock) return *this;
    if (other.mBlock != nullptr) QnLockedIncrement(&other.mBlock->count);
    Block* old = mBlock;
    mBlock = other.mBlock;
    Drop(old);
    return *this;
}

Buffer::~Buffer() {
    Drop(mBlock);
}

void Buffer::Drop(Block* block) {
    if (block == nullptr) return;
    if (QnLockedDecrement(&block->count) == 0) {
        QnAllocator->Free(block->begin);
        QnAllocator->Free(block);
    }
}

const uint8_t* Buffer::Data() const {
    return mBlock == nullptr ? nullptr : mBlock->begin;
}

uint8_t* Buffer::Data() {
    return mBlock == nullptr ? nullptr : mBlock->begin;
}

uint32_t Buffer::Size() const {
    return mBlock == nullptr ? 0 : uint32_t(mBlock->end - mBlock->begin);
}

uint32_t Buffer::Capacity() const {
    return mBlock == nullptr ? 0 : uint32_t(mBlock->capacity);
}

int32_t Buffer::SharingCount() const {
    return mBlock == nullptr ? 0 : __atomic_load_n(&mBlock->count, __ATOMIC_ACQUIRE);
}

void Buffer::Unshare() {
    if (mBlock == nullptr || __atomic_load_n(&mBlock->count, __ATOMIC_ACQUIRE) < 2) return;
    IMalloc* allocator = Allocator();
    auto* copy = static_cast<Block*>(allocator->Alloc(sizeof(Block)));
    if (copy == nullptr) throw std::bad_alloc();
    uint32_t size = Size();
    uint8_t* bytes = nullptr;
    if (mBlock->capacity > 0) {
        bytes = static_cast<uint8_t*>(allocator->Alloc(uint32_t(mBlock->capacity)));
        if (bytes == nullptr) {
            allocator->Free(copy);
            throw std::bad_alloc();
        }
        if (size > 0) std::memcpy(bytes, mBlock->begin, size);
    }
    *copy = Block{1, bytes, mBlock->capacity, bytes == nullptr ? nullptr : bytes + size};
    Block* shared = mBlock;
    mBlock = copy;
    Drop(shared);
}

void Buffer::MakeOwnBlock() {
    if (mBlock != nullptr) {
        Unshare();
        return;
    }
    auto* block = static_cast<Block*>(Allocator()->Alloc(sizeof(Block)));
    if (block == nullptr) throw std::bad_alloc();
    *block = Block{1, nullptr, 0, nullptr};
    mBlock = block;
}

// Reallocates the (own) block's storage to need bytes, keeping the size.
void Buffer::Grow(uint32_t need) {
    uint32_t size = Size();
    auto* bytes = static_cast<uint8_t*>(Allocator()->Realloc(mBlock->begin, need));
    if (bytes == nullptr) throw std::bad_alloc();
    mBlock->begin = bytes;
    mBlock->end = bytes + size;
    mBlock->capacity = int32_t(need);
}

void Buffer::Append(const void* src, uint32_t n) {
    if (n == 0) return;
    if (n > kMaxSize - Size()) throw std::bad_alloc();
    int64_t inside = OffsetOf(src);
    MakeOwnBlock();
    uint32_t s = Size() + n;
    if (s > uint32_t(mBlock->capacity)) Grow(GrownCapacity(s));
    if (inside >= 0) src = mBlock->begin + inside;
    std::memmove(mBlock->end, src, n);
    mBlock->end += n;
}

uint32_t Buffer::WriteAt(uint32_t offset, const void* src, uint32_t n) {
    if (offset > kMaxSize || n > kMaxSize - offset) throw std::bad_alloc();
    int64_t inside = OffsetOf(src);
    MakeOwnBlock();
    uint32_t need = offset + n;
    if (need > uint32_t(mBlock->capacity)) Grow(GrownCapacity(need));
    if (inside >= 0) src = mBlock->begin + inside;
    if (n > 0) std::memmove(mBlock->begin + offset, src, n);
    return n;
}

void Buffer::Reserve(uint32_t n) {
    if (n == 0 || (mBlock != nullptr && uint32_t(mBlock->capacity) >= n)) return;
    if (n > kMaxSize) throw std::bad_alloc();
    MakeOwnBlock();
    if (uint32_t(mBlock->capacity) < n) Grow(n);
}

uint8_t* Buffer::TrimEnd(uint32_t n) {
    if (mBlock == nullptr) return nullptr;
    MakeOwnBlock();
    uint32_t size = Size();
    mBlock->end -= n < size ? n : size;
    return mBlock->end;
}

void Buffer::Clear() {
    if (mBlock == nullptr) return;
    if (__atomic_load_n(&mBlock->count, __ATOMIC_ACQUIRE) > 1) {
        Reset();
        return;
    }
    mBlock->end = mBlock->begin;
}

void Buffer::Reset() {
    Block* old = mBlock;
    mBlock = nullptr;
    Drop(old);
}
