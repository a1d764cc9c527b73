// The seams of the data operations toward variants, measurement data,
// refnum objects, generic refnums and event codes (dataseams.h): the tables
// in force and their least forms.
//
// The least forms stand for modules that have made no value yet. A variant
// or a generic refnum that is not null cannot have come from them, so it is
// reported and refused, never followed. Measurement data is handled as the
// data of its inner descriptor, which is what every flavour's default, test
// and same-flavour copy come to; conversions between flavours wait for the
// measurement-data module.
//
// Calls the data operations (dataops.h, copyconv.h) and the debug reports.
// No lock: the tables change during start-up and shutdown only.

#include "qxdata/dataseams.h"

#include <cstring>

#include "mgsource/dbgtools.h"
#include "qxdata/copyconv.h"
#include "qxdata/dataops.h"

namespace {

void* LoadPtr(const void* slot) {
    void* p;
    std::memcpy(&p, slot, sizeof p);
    return p;
}

// ---- Variants ---------------------------------------------------------------------------

int32 LeastVariantRelease(void* slot) {
    if (LoadPtr(slot)) {
        DWarn("variant released without a variant manager");
        void* none = nullptr;
        std::memcpy(slot, &none, sizeof none);
    }
    return 0;
}
bool LeastVariantIsEmpty(const void* variant) {
    return variant == nullptr;
}
MgErr LeastVariantSetFromPtr(const void* srcSlot, void* dstSlot) {
    if (!LoadPtr(srcSlot)) {
        LeastVariantRelease(dstSlot);
        return kMgErrNone;
    }
    DWarn("variant copied without a variant manager");
    return kMgErrArg;
}
MgErr LeastVariantFromData(const TD*, const void*, void*) {
    DWarn("value put into a variant without a variant manager");
    return kMgErrArg;
}
MgErr LeastVariantToData(const void*, const TD*, void*) {
    DWarn("variant converted without a variant manager");
    return kMgErrArg;
}
constexpr QxVariantOps kLeastVariantOps = {&LeastVariantRelease, &LeastVariantIsEmpty, &LeastVariantSetFromPtr,
                                           &LeastVariantFromData, &LeastVariantToData};

// ---- Measurement data ------------------------------------------------------------------

const TD* Inner(const TD* mdt) {
    return TDAt(TDBytes(TDSkipWrapper(mdt)) + 6);
}
MgErr LeastMeasureInflate(const TD* mdt, void* data, int32 fillMissing) {
    return InflateDefDataHelp(Inner(mdt), data, fillMissing);
}
bool LeastMeasureIsDefault(const TD* mdt, const void* data) {
    return IsDefaultDefaultValue(Inner(mdt), data);
}
MgErr LeastMeasureCopyConvert(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags) {
    if (TDGetMDTFlavor(srcTD) != TDGetMDTFlavor(dstTD)) {
        DWarn("CopyConvertMeasureData flavor=%d, flavorSrc=%d", int(TDGetMDTFlavor(dstTD)), int(TDGetMDTFlavor(srcTD)));
        return kMgErrArg;
    }
    if (srcTD == dstTD) return copydata2(Inner(srcTD), src, dst, flags & 1);
    return CopyDataConvert(Inner(srcTD), Inner(dstTD), src, dst, flags);
}
MgErr LeastMeasureConvertDynamic(int32 srcKind, const TD*, const void*, int32 dstKind, const TD*, void*) {
    DWarn("ConvertDynamicData kind=%ld, kindSrc=%ld", long(dstKind), long(srcKind));
    return kMgErrArg;
}
constexpr QxMeasureOps kLeastMeasureOps = {&LeastMeasureInflate, &LeastMeasureIsDefault, &LeastMeasureCopyConvert,
                                           &LeastMeasureConvertDynamic};

// ---- Refnums ----------------------------------------------------------------------------

uInt32 Cookie(const void* refnum) {
    uInt32 c;
    std::memcpy(&c, refnum, 4);
    return c;
}
void PutCookie(void* refnum, uInt32 c) {
    std::memcpy(refnum, &c, 4);
}
int32 LeastObjNameLen(const void*) {
    return 0;
}
MgErr LeastObjFind(LStrHandle, void* refnum, const TD*) {
    // No object is registered: every name finds nothing.
    PutCookie(refnum, 0);
    return kMgErrNone;
}
MgErr LeastObjGetName(const void*, void* strVar, int32 bound) {
    LStrHandle h = static_cast<LStrHandle>(static_cast<void*>(QxLoadHandle(strVar)));
    if (bound == -1) {
        if (!h) return kMgErrNone;
        return CopyString(nullptr, reinterpret_cast<LStrHandle*>(strVar));
    }
    return CopyBoundedLStr(nullptr, reinterpret_cast<LStrHandle*>(strVar), bound);
}
MgErr LeastGenCopyData(const TD*, const void* src, void* dst) {
    if (Cookie(src) != 0) {
        DWarn("generic refnum copied without a refnum manager");
        return kMgErrArg;
    }
    PutCookie(dst, 0);
    return kMgErrNone;
}
void LeastGenDisposeData(void*) {}
MgErr LeastGenFromSession(uInt32, void*, const TD*) {
    DWarn("session registered without a refnum manager");
    return kMgErrArg;
}
MgErr LeastGenToSession(const void*, uInt32* session, uInt32* second) {
    *session = 0;
    if (second) *second = 0;
    return kMgErrNone;
}
constexpr QxRefnumOps kLeastRefnumOps = {&LeastObjNameLen,  &LeastObjFind,        &LeastObjGetName,
                                         &LeastGenCopyData, &LeastGenDisposeData, &LeastGenFromSession,
                                         &LeastGenToSession};

int32 LeastEventCodeTranslate(int32 oldValue, int32* out) {
    if (oldValue < 0 || oldValue > 32) {
        DWarn("Event out of range %x", unsigned(oldValue));
        *out = 0;
        return 0;
    }
    *out = oldValue;
    return oldValue;
}

const QxVariantOps* gVariantOps = &kLeastVariantOps;
const QxMeasureOps* gMeasureOps = &kLeastMeasureOps;
const QxRefnumOps* gRefnumOps = &kLeastRefnumOps;
QxEventCodeTranslateProc gEventCodeTranslate = &LeastEventCodeTranslate;

} // namespace

void QxSetVariantOps(const QxVariantOps* ops) {
    gVariantOps = ops ? ops : &kLeastVariantOps;
}
const QxVariantOps& QxVariantOpsNow() {
    return *gVariantOps;
}
void QxSetMeasureOps(const QxMeasureOps* ops) {
    gMeasureOps = ops ? ops : &kLeastMeasureOps;
}
const QxMeasureOps& QxMeasureOpsNow() {
    return *gMeasureOps;
}
void QxSetRefnumOps(const QxRefnumOps* ops) {
    gRefnumOps = ops ? ops : &kLeastRefnumOps;
}
const QxRefnumOps& QxRefnumOpsNow() {
    return *gRefnumOps;
}
void QxSetEventCodeTranslate(QxEventCodeTranslateProc proc) {
    gEventCodeTranslate = proc ? proc : &LeastEventCodeTranslate;
}
int32 EventCodeTranslate(int32 oldValue, int32* out) {
    int32 v = 0;
    int32 r = gEventCodeTranslate(oldValue, out ? out : &v);
    return r;
}
