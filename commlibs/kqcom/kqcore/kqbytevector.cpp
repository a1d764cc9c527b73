// The byte vector that owns the blocks of the flex values: exact growth
// over the C library's heap, a failed allocation leaving the vector as it
// was. Not locked: a vector belongs to the one value that owns it.

#include <cstdlib>
#include <utility>

#include "commlibs/kqcom/kqcore/kqbytevector.h"
#include "commlibs/kqcom/kqcore/kqbytevectorseams.h"

namespace {

void* LibraryRealloc(void* block, size_t size) {
    return std::realloc(block, size);
}

void* Reallocate(void* block, size_t size) {
    return gKQByteVectorSeams.Now().reallocate(block, size);
}

} // namespace

const KQByteVectorSeams kKQByteVectorSeamsLeast = {&LibraryRealloc};
constinit QXSeam<KQByteVectorSeams> gKQByteVectorSeams{&kKQByteVectorSeamsLeast};

KQByteVector::KQByteVector(KQByteVector&& other) noexcept
    : mSize(std::exchange(other.mSize, 0)), mCapacity(std::exchange(other.mCapacity, 0)),
      mBytes(std::exchange(other.mBytes, nullptr)) {}

KQByteVector& KQByteVector::operator=(KQByteVector&& other) noexcept {
    if (this != &other) {
        Free();
        mSize = std::exchange(other.mSize, 0);
        mCapacity = std::exchange(other.mCapacity, 0);
        mBytes = std::exchange(other.mBytes, nullptr);
    }
    return *this;
}

KQResult KQByteVector::SetSize(int32 n) {
    if (n < 0) return kE_INVALIDARG;
    if (n == 0) {
        Free();
        return kS_OK;
    }
    if (mBytes && n <= mCapacity) {
        mSize = n;
        return kS_OK;
    }
    // No bytes yet, or more than there is room for: exactly n bytes.
    void* grown = Reallocate(mBytes, size_t(n));
    if (!grown) return kE_OUTOFMEMORY;
    mBytes = static_cast<uChar*>(grown);
    mSize = n;
    mCapacity = n;
    return kS_OK;
}

KQResult KQByteVector::SetCapacity(int32 n) {
    if (n < 0) return kE_INVALIDARG;
    if (n < mSize) return SetSize(n);
    if (n == mSize || n <= mCapacity) return kS_OK;
    void* grown = Reallocate(mBytes, size_t(n));
    if (!grown) return kE_OUTOFMEMORY;
    mBytes = static_cast<uChar*>(grown);
    mCapacity = n;
    return kS_OK;
}

void KQByteVector::Free() {
    std::free(mBytes);
    mBytes = nullptr;
    mSize = 0;
    mCapacity = 0;
}
