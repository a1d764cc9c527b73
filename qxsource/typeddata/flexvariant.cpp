// The variant interface operations of the flex form (slots 29 SetFromFlex,
// 30 FlattenToFlex and 34 GetFlexType of every variant's table) and the
// export FlattenToVIFlexDataDLL, which lets external code turn a publishing
// container into a long string through a byte block over a string object.
//
// Calls the flex writer and reader (flexwrite.cpp, flexread.cpp), the
// variant object and the string object (typedviews). No state, no locks: a
// variant is used by one thread at a time.
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/typedviews.h"

namespace {

// A byte block over a string object: the block's operations are the
// string's; the object is not counted (it lives on the caller's stack).
class StrBlob : public IKQBlob {
public:
    explicit StrBlob(QXStrWrapper& s) : mStr(s) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kIKQNoInterface;
    }
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    const uChar* GetBuffer() override { return reinterpret_cast<const uChar*>(mStr.GetBuffer()); }
    int32 GetSize() override { return mStr.GetLength(); }
    uChar* GetOwnedBuffer() override { return reinterpret_cast<uChar*>(mStr.GetWriteBuffer()); }
    KQResult SetSize(int32 n, int32 keep) override { return mStr.SetLength(n, keep); }
    virtual ~StrBlob() = default;

private:
    QXStrWrapper& mStr;
};

} // namespace

uInt16 FlexTypeOfCode(int32 code) {
    if (TDCodeHasUnit(code)) code -= kTDUnitSGL - kTDSGL;
    switch (code) {
    case kTDI8:
        return kFlexI8;
    case kTDU8:
        return kFlexU8;
    case kTDBoolean:
    case boolU16Code:
        return kFlexBoolean;
    case kTDI16:
        return kFlexI16;
    case kTDU16:
        return kFlexU16;
    case kTDI32:
        return kFlexI32;
    case kTDU32:
        return kFlexU32;
    case kTDSGL:
        return kFlexSGL;
    case kTDDBL:
        return kFlexDBL;
    case kTDCSG:
        return kFlexCSG;
    case kTDEXT:
        return kFlexEXT;
    case kTDCDB:
        return kFlexCDB;
    case kTDCXT:
        return kFlexCXT;
    case kTDString:
    case kTDSubString:
        return kFlexString;
    case kTDPath:
        return kFlexPath;
    case kTDVariant:
        return kFlexVariant;
    case kTDArray:
    case kTDSubArray:
        return kFlexArray;
    case kTDCluster:
        return kFlexCluster;
    default:
        return 0;
    }
}

extern "C" {

int32 SetFromFlex(QxVariant* v, IKQBlob* src) noexcept {
    if (!v || !src) return kMgErrArg;
    QxVariant* temp = NewQxVariant();
    if (!temp) return kMgErrMemFull;
    const uChar* packet = src->GetBuffer();
    const int32 n = src->GetSize();
    const MgErr result = packet && n > 0 ? temp->SetFromFlexBytes(packet, n) : kMgErrGeneric;
    // Whatever the conversion gave, the variant ends up holding the temporary
    // variant, attributes and all, as its contents.
    MgErr err = v->Clear();
    if (!err) err = v->SetContents(&temp, BuiltinTD(kBTDVariant), false);
    QxVariantDestroy(temp);
    if (err == kMgErrMemFull) return kMgErrMemFull;
    return result ? result : err;
}

int32 FlattenToFlex(QxVariant* v, IKQBlob* dst) noexcept {
    if (!v || !dst) return kMgErrArg;
    const TD* td = v->GetTD();
    const int32 flags = kFlexWriteTypes | kFlexWriteData | kFlexPadBytes;
    const int32 n = WriteFlex(td, v->data, nullptr, 0, flags);
    if (n < 0 || n > 0x7FFFFFFF - 4) return kMgErrGeneric;
    if (int32 err = dst->SetSize(n + 4, 0)) return err;
    uChar* buf = dst->GetOwnedBuffer();
    if (!buf || dst->GetSize() < n + 4) return kMgErrGeneric;
    if (WriteFlex(td, v->data, buf + 4, n, flags) != n) return kMgErrGeneric;
    FlexPutI32(buf, n + 4);
    return kMgErrNone;
}

int32 GetFlexType(QxVariant* v) noexcept {
    return v && v->type ? FlexTypeOfCode(TDCode(TDSkipWrapper(v->type))) : 0;
}

void FlattenToVIFlexDataDLL(IFlexData** flex, LStrHandle* out) noexcept {
    if (!flex || !*flex || !out) return;
    QXStrWrapper text(*out);
    StrBlob blob(text);
    if ((*flex)->CopyToBlob(&blob) != 0) return;
    LStrHandle copy = text.Handle();
    if (!copy) return;
    UHandle h = reinterpret_cast<UHandle>(*out);
    if (DSCopyHandle(&h, reinterpret_cast<UHandle>(copy)) == kMgErrNone) *out = reinterpret_cast<LStrHandle>(h);
}

} // extern "C"
