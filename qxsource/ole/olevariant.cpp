// ActiveX variant data operations: the typed-data layer's entries for a
// type whose values cannot exist on this target. Owns nothing; no locks.
#include "qxsource/ole/olevariant.h"

#include <cstring>

#include "mgsource/files/OutputBuf.h"

MgErr OleVariantInflateDef(void*, void*) {
    return kMgErrNone;
}
MgErr OleVariantIsDefault(void*, const void*) {
    return kMgErrNone;
}
MgErr OleVariantDeflate(void*, void*) {
    return kMgErrNone;
}
MgErr OleVariantShrink(void*, void*) {
    return kMgErrNone;
}
MgErr OleVariantCopy(void*, const void*, void*) {
    return 1;
}
MgErr OleVariantCopyConvert(void*, const void*, void*, void*) {
    return 1;
}
int32 OleVariantDataKind(void*) {
    return kOleVariantDataKind;
}
int32 OleVariantDataSize(void*) {
    return kOleVariantDataSize;
}

int32 OleVariantWrite(OutputBuf* out, const void*, MgErr* error) {
    MgErr err = kMgErrNone;
    if (!out) {
        if (error) *error = kMgErrArg;
        return -1;
    }
    // The counting writer hands out no bytes but still counts them.
    if (uChar* p = out->Reserve(kOleVariantFlatSize, &err)) std::memset(p, 0, kOleVariantFlatSize);
    if (error) *error = err;
    return err ? -1 : kOleVariantFlatSize;
}

MgErr OleVariantRead(InputBuf*, void*) {
    return kMgErrMemFull;
}
