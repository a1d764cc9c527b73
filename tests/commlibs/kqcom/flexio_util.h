// A byte stream, a byte block and a byte text over memory for the flex
// value tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "commlibs/kqcom/flexdata/flexiface.h"
#include "commlibs/kqcom/kqcore/kqstream.h"

namespace kqtest {

using Bytes = std::vector<uChar>;

// A stream over bytes in memory: reads deliver at most chunk bytes each,
// and with failAt >= 0 a read that reaches that offset fails.
class MemoryStream final : public ISequentialStream {
public:
    // The defaults switch both limits off: a chunk of 0xFFFFFFFF is no smaller than any 32-bit
    // request, and a negative failAt skips the check in Read.
    explicit MemoryStream(Bytes bytes, uInt32 chunk = 0xFFFFFFFF, int64 failAt = -1)
        : mBytes(std::move(bytes)), mChunk(chunk), mFailAt(failAt) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    // The count is fixed and releasing frees nothing, so the object must outlast the pointers to
    // it that a test hands out.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        // The check uses the n asked for, not what chunk would let through: with failAt 10 and the
        // position at 8, asking for 2 passes and asking for 3 fails. A failed read moves nothing
        // and leaves got unset.
        if (mFailAt >= 0 && int64(mPos) + n > mFailAt) return kE_ABORT;
        // Ten bytes with chunk 4, asked for 6 at a time, give 4, 4 and 2, each answering 1 as a
        // short read; a further read gives 0 bytes and also answers 1.
        uInt32 k = std::min<uInt32>({n, mChunk, uInt32(mBytes.size() - mPos)});
        if (k) std::memcpy(buf, mBytes.data() + mPos, k);
        mPos += k;
        if (got) *got = k;
        return k == n ? kS_OK : 1;
    }
    KQResult Write(const void* buf, uInt32 n, uInt32* written) override {
        const auto* p = static_cast<const uChar*>(buf);
        mBytes.insert(mBytes.end(), p, p + n);
        if (written) *written = n;
        return kS_OK;
    }
    const Bytes& Contents() const { return mBytes; }

private:
    Bytes mBytes;
    uInt32 mChunk;
    int64 mFailAt;
    size_t mPos = 0;
};

// A byte block over a vector; set-size fails from failFrom bytes on.
class BytesBlob final : public IKQBlob {
public:
    BytesBlob() = default;
    explicit BytesBlob(Bytes b, int32 failFrom = 0x7FFFFFFF) : mBytes(std::move(b)), mFailFrom(failFrom) {}
    virtual ~BytesBlob() = default;
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const uChar* GetBuffer() override { return mBytes.data(); }
    int32 GetSize() override { return int32(mBytes.size()); }
    uChar* GetOwnedBuffer() override { return mBytes.data(); }
    KQResult SetSize(int32 n, int32 keep) override {
        // A refused size returns before the bytes are touched, so the old contents survive. With
        // failFrom 8, size 7 is granted and 8 is not.
        if (n < 0 || n >= mFailFrom) return kE_OUTOFMEMORY;
        // Clearing first makes the resize fill the whole block with zeros; with keep set, the old
        // bytes up to n stay and just the growth is zero.
        if (!keep) mBytes.clear();
        mBytes.resize(size_t(n));
        return kS_OK;
    }
    const std::vector<uChar>& Contents() const { return mBytes; }

private:
    std::vector<uChar> mBytes;
    int32 mFailFrom = 0x7FFFFFFF;
};

// A byte text over a vector.
class ByteText final : public IKQBytes {
public:
    ByteText() = default;
    ByteText(const uChar* p, size_t n) : mUnits(p, p + n) {}
    virtual ~ByteText() = default;
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const uChar* GetBuffer() override { return mUnits.data(); }
    int32 GetLength() override { return int32(mUnits.size()); }
    uChar* GetWriteBuffer() override { return mUnits.data(); }
    KQResult SetLength(int32 n, int32) override {
        if (n < 0) return kE_INVALIDARG;
        mUnits.resize(size_t(n));
        return kS_OK;
    }
    const std::vector<uChar>& Units() const { return mUnits; }

private:
    std::vector<uChar> mUnits;
};

} // namespace kqtest
