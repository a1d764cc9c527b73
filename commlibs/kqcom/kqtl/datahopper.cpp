// The data hopper: the byte queue between a stream that arrives in pieces
// and the flexpacket reader. Bytes go in at the tail (Reserve, then Commit
// what arrived); whole flattened values come out at the head through the
// hopper's own ISequentialStream, so a value loads itself with its
// ordinary Load. Every flattened value starts with its total length, so
// the hopper looks no further than those four bytes.
//
// No lock: the parser that owns the hopper serialises every call.

#include <cstdlib>
#include <cstring>

#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlparsers.h"
#include "qxdata/flextd.h"

CDataHopper::~CDataHopper() {
    std::free(mBuffer);
}

KQResult CDataHopper::Read(void* buf, uInt32 n, uInt32* got) {
    const uInt32 unread = uInt32(Unread());
    const uInt32 take = n < unread ? n : unread;
    if (take) std::memcpy(buf, mBuffer + mRead, take);
    mRead += int32(take);
    if (got) *got = take;
    return kS_OK;
}

KQResult CDataHopper::Write(const void* buf, uInt32 n, uInt32* written) {
    if (written) *written = 0;
    if (n > 0x7FFFFFFFu) return kE_OUTOFMEMORY;
    uChar* room = nullptr;
    const KQResult hr = Reserve(int32(n), &room);
    if (KQFailed(hr)) return hr;
    if (n) std::memcpy(room, buf, n);
    Commit(int32(n));
    if (written) *written = n;
    return kS_OK;
}

KQResult CDataHopper::Reserve(int32 count, uChar** room) {
    if (room) *room = nullptr;
    if (count < 0) return kE_INVALIDARG;
    const int32 unread = Unread();
    if (unread == 0) {
        mRead = mWrite = 0;
    } else if (mRead != 0) {
        std::memmove(mBuffer, mBuffer + mRead, size_t(unread));
        mRead = 0;
        mWrite = unread;
    }
    const int64 need = int64(unread) + count;
    if (need > 0x7FFFFFFF) return kE_OUTOFMEMORY;
    if (mCapacity < need) {
        // Grown by half again at least, so a large value arriving in small
        // pieces is copied a bounded number of times, not once per piece.
        int64 grow = int64(mCapacity) + mCapacity / 2;
        if (grow < need) grow = need;
        if (grow > 0x7FFFFFFF) grow = 0x7FFFFFFF;
        uChar* grown = static_cast<uChar*>(std::realloc(mBuffer, size_t(grow)));
        if (!grown && grow > need) {
            grow = need;
            grown = static_cast<uChar*>(std::realloc(mBuffer, size_t(grow)));
        }
        if (!grown) return kE_OUTOFMEMORY;
        mBuffer = grown;
        mCapacity = int32(grow);
    }
    if (room) *room = mBuffer + mWrite;
    return kS_OK;
}

void CDataHopper::Commit(int32 count) {
    KQ_ASSERT(count >= 0 && count <= mCapacity - mWrite);
    mWrite += count;
}

int32 CDataHopper::HeadLength() const {
    KQ_ASSERT(Unread() >= 4);
    return FlexGetI32(mBuffer + mRead);
}

bool CDataHopper::IsComplete() {
    const int32 unread = Unread();
    if (unread < 5) return false;
    const int32 target = HeadLength();
    KQTrace("HD Current %ld, Target:%ld", long(target), long(unread));
    return unread >= target;
}

void CDataHopper::Reset() {
    KQTrace("Resetting DataHopper");
    if (mCapacity > kInitialCapacity) {
        // A failed shrink keeps the larger buffer, which is still sound.
        if (uChar* smaller = static_cast<uChar*>(std::realloc(mBuffer, kInitialCapacity))) {
            mBuffer = smaller;
            mCapacity = kInitialCapacity;
        }
    }
    mRead = mWrite = 0;
}

void CDataHopper::Skip(int32 count) {
    if (count <= 0) return;
    const int32 unread = Unread();
    mRead += count < unread ? count : unread;
}

KQResult KQTLNewDataHopper(CDataHopper** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    auto* hopper = new (std::nothrow) CKQComObject<CDataHopper>();
    if (!hopper) return kE_OUTOFMEMORY;
    hopper->AddRef();
    uChar* room = nullptr;
    if (KQFailed(hopper->Reserve(CDataHopper::kInitialCapacity, &room))) {
        hopper->Release();
        return kE_OUTOFMEMORY;
    }
    *out = hopper;
    return kS_OK;
}
