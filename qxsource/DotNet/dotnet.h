// The managed-code (.NET) bridge of a target without a managed run time:
// the entry points exist so that callers link and run; they answer "not
// supported" (53) or a neutral value and read no argument.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
QX_EXPORT QX_CALLBACK MgErr DNGetClassInstanceFromCookie(uInt32 cookie, void* instanceOut) noexcept; // 53
QX_EXPORT QX_CALLBACK MgErr DNGetCookieForClassInstance(void* instance, uInt32* cookieOut) noexcept; // 53
QX_EXPORT QX_CALLBACK void DNReleaseCookie(uInt32 cookie) noexcept;                                  // nothing
QX_EXPORT QX_CALLBACK void* DNGetTopLevelVIAppDomain(void* vi) noexcept;                             // 0
}
