// A fake external library that uses WinSock through "wsock32.dll", as
// libraries compiled for the controller do: loaded by name, entries found
// by name, all through the engine's loader entries.

#include "qxapi/loader.h"

#define FX QX_EXTERN_C

using Fn1 = unsigned(QX_STDCALL*)(unsigned);
using Fn3 = unsigned(QX_STDCALL*)(unsigned, unsigned, unsigned);
using Fn0 = unsigned(QX_STDCALL*)();

// out: accept's result, the last error after it, WSACleanup's result
// before any start-up, htons(0x1234) through the shim, and 1 when the
// shim was found. Returns 0, or -1 when wsock32.dll did not load.
FX int ProbeWinSock(unsigned out[5]) {
    QXModule ws = LoadLibraryA("wsock32.dll");
    if (!ws) return -1;
    auto accept = reinterpret_cast<Fn3>(GetProcAddress(ws, "accept"));
    auto lastError = reinterpret_cast<Fn0>(GetProcAddress(ws, "WSAGetLastError"));
    auto cleanup = reinterpret_cast<Fn0>(GetProcAddress(ws, "WSACleanup"));
    auto htons = reinterpret_cast<Fn1>(GetProcAddress(ws, "htons"));
    out[4] = accept && lastError && cleanup && htons;
    if (out[4]) {
        out[0] = accept(1, 0, 0);
        out[1] = lastError();
        out[2] = cleanup();
        out[3] = htons(0x1234);
    }
    FreeLibrary(ws);
    return 0;
}
