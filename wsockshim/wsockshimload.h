// The embedded WinSock shim: its image inside the engine and its loading.
#pragma once

#include "platform/win32.h"
#include "qxtypes.h"

// The shim's library image (a 32-bit shared object) and its size.
const void* WinSockShimImage(int32* size);

// Loads "wsock32.dll" from the embedded image before any other library,
// then starts it (WSAStartup 1.1). Failures are reported as the target
// preparation reports them ("\nLoadLibrary wsock32.dll Failed\n",
// "errorCode = %ld\n", "Fatal Error: Unable to init WinSock Lib"). The
// shim's module handle, or null.
pl::HMODULE LoadWinSockShim();
