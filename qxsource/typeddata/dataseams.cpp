// The least tables of the data operations' seams toward refnum objects and
// generic refnums (refnumseams.h) and toward the execution system's event
// codes (eventcodeseams.h).
//
// The least forms stand for modules that have registered nothing. A generic
// refnum that is not null cannot have come from them, so it is reported and
// refused, never followed. An old event code is taken as it is.
//
// Calls the data operations (dataops.h) and the debug reports.

#include "qxsource/typeddata/refnumseams.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/eventcodeseams.h"

namespace {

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
constexpr QxRefnumSeams kLeastRefnumSeams = {&LeastObjNameLen,  &LeastObjFind,        &LeastObjGetName,
                                             &LeastGenCopyData, &LeastGenDisposeData, &LeastGenFromSession,
                                             &LeastGenToSession};

// ---- Event codes ------------------------------------------------------------------------

int32 LeastEventCodeTranslate(int32 oldValue, int32* out) {
    if (oldValue < 0 || oldValue > 32) {
        DWarn("Event out of range %x", unsigned(oldValue));
        *out = 0;
        return 0;
    }
    *out = oldValue;
    return oldValue;
}

constexpr EventCodeSeams kLeastEventCodeSeams = {&LeastEventCodeTranslate};

} // namespace

QXSeam<QxRefnumSeams> gRefnumSeams{&kLeastRefnumSeams};
QXSeam<EventCodeSeams> gEventCodeSeams{&kLeastEventCodeSeams};

int32 EventCodeTranslate(int32 oldValue, int32* out) {
    int32 v = 0;
    return gEventCodeSeams.Now().translate(oldValue, out ? out : &v);
}
