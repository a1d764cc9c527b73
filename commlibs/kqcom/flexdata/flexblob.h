// What the flex value container's sources share: the largest block a
// container makes, the even padding of its data, and a byte block over a
// byte vector (for copying a value's flattened bytes).
#pragma once

#include "commlibs/kqcom/flexdata/flexiface.h"
#include "commlibs/kqcom/kqcore/kqbytevector.h"
#include "kqcom/kqcom.h"
#include "qxtypes.h"

// The largest block a container makes.
constexpr int64 kQXFlexMaxBlock = 0x7FFFFFFE;

inline int64 QXFlexEven(int64 n) {
    return n + (n & 1);
}

// A byte block over a byte vector; not reference counted (lives on the
// stack of the call that uses it).
class QXFlexVectorBlob final : public IKQBlob {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const uChar* GetBuffer() override { return mBytes.Data(); }
    int32 GetSize() override { return mBytes.Size(); }
    uChar* GetOwnedBuffer() override { return mBytes.Data(); }
    KQResult SetSize(int32 n, int32) override { return mBytes.SetSize(n); }
    KQByteVector& Bytes() { return mBytes; }
    virtual ~QXFlexVectorBlob() = default;

private:
    KQByteVector mBytes;
};
