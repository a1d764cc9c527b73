// Automation (ActiveX) bridge stubs.
//
// The target has no COM: no automation server can be created, so the
// exported entry points and the automation routines of the compiled-code
// callback table answer "not supported" (53) or a neutral value and change
// nothing. One callback routine reports the automation error 52 through the
// diagram primitives' error-cluster routine. Owns nothing; no locks.
#include "qxsource/ole/oleauto.h"

#include "qxsource/base/errcluster.h"

extern "C" {

MgErr AxCreateEventQueue(void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxWaitForEvent(void*, int32, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxWaitForEventFromMult(void*, int32, int32, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxClearEventData(void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxDestroyEventQueue(void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxAbortEventWait(void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxIsValidEventQueue(void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxListEventsOfDispatch(void*, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr AxListEventInfo(void*, int32, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr BldDllConvertToQXData(void*, void*, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr BldDllConvertToAXVariant(void*, void*, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr BldDllConvertToAutoRefnum(void*, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr BldDllConvertToAXDispatchPtr(void*, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr BSTRToQXStr(void*, LStrHandle*) noexcept {
    return kMgErrNotSupported;
}
MgErr OleGetDispatchFromCookie(uInt32, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr ConvertToQXData(void*, void*, void*) noexcept {
    return kMgErrNotSupported;
}

void AxGetErrString(MgErr, LStrHandle) noexcept {}
void ReleaseQxVariant(void*) noexcept {}
void* QXStrToBSTR(LStrHandle) noexcept {
    return nullptr;
}
int32 OleVariantCreateForAutoCall(void*, void*, void*) noexcept {
    return 1;
}

int32 OleAutoAnswerZero() noexcept {
    return 0;
}
int32 OleAutoAnswerOne() noexcept {
    return 1;
}
MgErr OleAutoReportError(void* errorCluster) noexcept {
    return PrimSetErrorCluster(errorCluster, 1, kOleAutoError);
}

} // extern "C"

namespace {

// The callback slots are cdecl: the caller removes its own arguments, so one
// routine serves slots of any argument list.
extern "C" QX_CALLBACK MgErr OleAutoNotSupported() noexcept {
    return kMgErrNotSupported;
}

} // namespace

#define QX_OLE_NOT_SUPPORTED reinterpret_cast<void*>(&OleAutoNotSupported)
void* const kOleAutoCallbacks[kOleAutoCallbackCount] = {
    reinterpret_cast<void*>(&ConvertToQXData),
    reinterpret_cast<void*>(&OleVariantCreateForAutoCall),
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
    QX_OLE_NOT_SUPPORTED,
};
#undef QX_OLE_NOT_SUPPORTED
