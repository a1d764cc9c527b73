// Managed-code bridge stubs: no managed run time exists on the target, so
// no class instance or application domain can be named. Owns nothing; no
// locks.
#include "qxsource/DotNet/dotnet.h"

extern "C" {

MgErr DNGetClassInstanceFromCookie(uInt32, void*) noexcept {
    return kMgErrNotSupported;
}
MgErr DNGetCookieForClassInstance(void*, uInt32*) noexcept {
    return kMgErrNotSupported;
}
void DNReleaseCookie(uInt32) noexcept {}
void* DNGetTopLevelVIAppDomain(void*) noexcept {
    return nullptr;
}

} // extern "C"
