// The COM-style object frame of the library: 128-bit interface ids, the
// IUnknown slots every object begins with, and the reference count they
// share.
//
// Conventions: an object's count starts at 0 when it is made; the first
// AddRef or QueryInterface takes the first reference; Release destroys the
// object when the count reaches 0 and returns the new count. Counts change
// atomically, so references may be dropped from any thread; everything else
// runs under the library's lock (motionobjects.h).
#pragma once

#include <atomic>

#include "qxexport.h"
#include "qxtypes.h"

// An interface identifier in its memory form (the first three fields in the
// target's byte order, the last eight bytes as written).
struct QXGuid {
    uInt32 mData1;
    uInt16 mData2;
    uInt16 mData3;
    uInt8 mData4[8];
};
static_assert(sizeof(QXGuid) == 16);

constexpr bool operator==(const QXGuid& a, const QXGuid& b) {
    if (a.mData1 != b.mData1 || a.mData2 != b.mData2 || a.mData3 != b.mData3) return false;
    for (int i = 0; i < 8; i++)
        if (a.mData4[i] != b.mData4[i]) return false;
    return true;
}

constexpr QXGuid kQXIdUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr QXGuid kQXIdMotionBoardLink{0xBB88A4FC, 0x6D95, 0x4D56, {0xBA, 0xEB, 0x4B, 0xC4, 0x2D, 0xCC, 0xF8, 0xAE}};

// Slots 0 to 2 of every interface table. The methods use the stdcall
// convention, as callers compiled for the controller expect.
class IUnknown {
public:
    virtual int32 QX_STDCALL QueryInterface(const QXGuid& id, void** out) = 0;
    virtual uInt32 QX_STDCALL AddRef() = 0;
    virtual uInt32 QX_STDCALL Release() = 0;

protected:
    ~IUnknown() = default;
};

// The shared reference count. Release's caller destroys the object when
// Drop returns 0.
class QXMotionRefCount {
public:
    uInt32 Take() { return uInt32(mCount.fetch_add(1, std::memory_order_relaxed) + 1); }
    uInt32 Drop() { return uInt32(mCount.fetch_sub(1, std::memory_order_acq_rel) - 1); }
    int32 Count() const { return mCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int32> mCount{0};
};
