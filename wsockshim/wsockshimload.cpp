// Loading of the embedded WinSock shim.
//
// The image is linked into the engine's read-only data by wsockshimimage.cpp,
// generated at build time from the built shim (embed.cmake). The external-code loader
// serves it from memory under "wsock32.dll"; no file is written.

#include "wsockshim/wsockshimload.h"

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "platform/threads.h"

extern const unsigned char qxWsockShimImage[];
extern const int qxWsockShimImageSize;

const void* WinSockShimImage(int32* size) {
    if (size) *size = int32(qxWsockShimImageSize);
    return qxWsockShimImage;
}

pl::HMODULE LoadWinSockShim() {
    int32 size = 0;
    const void* image = WinSockShimImage(&size);
    pl::HMODULE shim = PharLapLoadLibrary("wsock32.dll", image, size);
    if (!shim) {
        DBPrintf("\nLoadLibrary wsock32.dll Failed\n");
        DBPrintf("errorCode = %ld\n", long(pl::GetLastError()));
        return nullptr;
    }
    using StartupFn = int32(QX_STDCALL*)(uInt32 version, void* data);
    auto startup = reinterpret_cast<StartupFn>(GetProcAddress(shim, "WSAStartup"));
    unsigned char data[400] = {};
    if (!startup || startup(0x101, data) != 0) DBPrintf("Fatal Error: Unable to init WinSock Lib");
    return shim;
}
