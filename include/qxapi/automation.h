// The automation (ActiveX) and managed-code (.NET) entries of a target that
// has neither, as external code calls them: the entry points exist so that
// callers link and run; they answer "not supported" (53) or a neutral value
// and read no argument.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
QX_EXPORT QX_CALLBACK MgErr DNGetClassInstanceFromCookie(uInt32 cookie, void* instanceOut) noexcept; // 53
QX_EXPORT QX_CALLBACK MgErr DNGetCookieForClassInstance(void* instance, uInt32* cookieOut) noexcept; // 53
QX_EXPORT QX_CALLBACK void DNReleaseCookie(uInt32 cookie) noexcept;                                  // nothing
QX_EXPORT QX_CALLBACK void* DNGetTopLevelVIAppDomain(void* vi) noexcept;                             // 0
}

extern "C" {

// Event queues of automation servers: 53.
QX_EXPORT QX_CALLBACK MgErr AxCreateEventQueue(void* queueOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxWaitForEvent(void* queue, int32 timeout, void* eventOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxWaitForEventFromMult(void* queues, int32 count, int32 timeout, void* eventOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxClearEventData(void* eventData) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxDestroyEventQueue(void* queue) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxAbortEventWait(void* queue) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxIsValidEventQueue(void* queue) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxListEventsOfDispatch(void* dispatch, void* listOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr AxListEventInfo(void* dispatch, int32 event, void* infoOut) noexcept;
// Conversions of built shared libraries: 53.
QX_EXPORT QX_CALLBACK MgErr BldDllConvertToQXData(void* variant, void* td, void* data) noexcept;
QX_EXPORT QX_CALLBACK MgErr BldDllConvertToAXVariant(void* td, void* data, void* variant) noexcept;
QX_EXPORT QX_CALLBACK MgErr BldDllConvertToAutoRefnum(void* dispatch, void* refnumOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr BldDllConvertToAXDispatchPtr(void* refnum, void* dispatchOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr BSTRToQXStr(void* bstr, LStrHandle* textOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr OleGetDispatchFromCookie(uInt32 cookie, void* dispatchOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr ConvertToQXData(void* variant, void* td, void* data) noexcept;
// Neutral answers: nothing, nothing, 0 (no string made), 1.
QX_EXPORT QX_CALLBACK void AxGetErrString(MgErr err, LStrHandle text) noexcept;
QX_EXPORT QX_CALLBACK void ReleaseQxVariant(void* variant) noexcept;
QX_EXPORT QX_CALLBACK void* QXStrToBSTR(LStrHandle text) noexcept;
QX_EXPORT QX_CALLBACK int32 OleVariantCreateForAutoCall(void* td, void* data, void* variantOut) noexcept;

} // extern "C"
