// The automation (ActiveX) bridge of a target without COM: every entry point
// exists so that external code and compiled VIs link and run, and answers
// that the operation is not supported (53) or a neutral value. Arguments are
// never read.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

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

// The automation routines of the compiled-code callback table, for the
// execution system to place in its slots. Slots are called with the
// argument lists of the full environment's routines; these never read them.
constexpr int32 kOleAutoCallbackCount = 18;
// The 18 routines that answer "not supported" (ConvertToQXData among them)
// and OleVariantCreateForAutoCall, which stands in that group but keeps its
// own answer, 1.
extern void* const kOleAutoCallbacks[kOleAutoCallbackCount];
// The further routines: one answers 0, one 1, and one puts error 52 into the
// caller's error cluster (its first argument) and answers 0.
extern "C" {
QX_CALLBACK int32 OleAutoAnswerZero() noexcept;
QX_CALLBACK int32 OleAutoAnswerOne() noexcept;
QX_CALLBACK MgErr OleAutoReportError(void* errorCluster) noexcept;
}
constexpr MgErr kOleAutoError = 52;
