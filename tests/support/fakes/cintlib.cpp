// A fake outside library that reaches the VI Server through the function
// table of GetCIntVIServerFuncs from a thread of its own, as external code
// would: it opens the local application and a VI by path, reserves the VI
// for calling, fills the inputs, calls it, reads a property, asks for an
// error text, calls an application method with too many parameters and
// with a fitting count, and closes what it opened. It sees the exported API
// only. The test reads the results back.

#include <cstring>
#include <thread>

#include "qxapi.h"

#define FX QX_EXTERN_C

namespace {

using OpenAppFn = MgErr (*)(const char*, int32, int32, int32*, char*);
using OpenVIFn = MgErr (*)(int32, const char*, const char*, uInt32, int32*, uInt32, void**, void**, char*);
using ReserveFn = MgErr (*)(int32, uInt32, void**, void**, char*);
using CallFn = MgErr (*)(int32, char*);
using CloseFn = MgErr (*)(int32*);
using PropFn = MgErr (*)(int32, int32, void*, char*);
using MethodFn = MgErr (*)(int32, int32, int32, void**, char*);
using ErrTextFn = MgErr (*)(MgErr, char*);

struct Entry {
    void* data;
    uInt32 word;
};

// Results, in order: app refnum, open, reserve, call, sum, VI property,
// error text length, method with 65 parameters, method with 1, close VI,
// close app, thread done.
int32 gResults[12];
std::thread gThread;

void Run(const char* viPath, int32 x, int32 y) {
    void* const* t = GetCIntVIServerFuncs();
    char text[256] = "untouched";
    int32 app = 0;
    gResults[0] = reinterpret_cast<OpenAppFn>(t[kCIntOpenAppRef])(nullptr, 0, 0, &app, text) == 0 ? app : -99;
    int32 vi = 0;
    gResults[1] = reinterpret_cast<OpenVIFn>(t[kCIntOpenVIRef])(app, viPath, "", 0, &vi, 0, nullptr, nullptr, text);
    void* entries = nullptr;
    void* pane = nullptr;
    gResults[2] = reinterpret_cast<ReserveFn>(t[kCIntReserve])(vi, 0, &entries, &pane, text);
    if (gResults[2] == 0 && entries) {
        auto* e = static_cast<Entry*>(entries);
        *static_cast<int32*>(e[0].data) = x;
        *static_cast<int32*>(e[1].data) = y;
        gResults[3] = reinterpret_cast<CallFn>(t[kCIntCallVI])(vi, text);
        gResults[4] = *static_cast<int32*>(e[2].data);
    }
    LStrHandle name = nullptr;
    gResults[5] = reinterpret_cast<PropFn>(t[kCIntGetVIProp])(vi, 500, &name, text);
    if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
    text[0] = 'x';
    reinterpret_cast<ErrTextFn>(t[kCIntErrorText])(1026, text);
    gResults[6] = int32(std::strlen(text));
    void* params[65] = {};
    gResults[7] = reinterpret_cast<MethodFn>(t[kCIntAppMethod])(app, 2014, 65, params, text);
    gResults[8] = reinterpret_cast<MethodFn>(t[kCIntAppMethod])(app, 2014, 1, params, text);
    gResults[9] = reinterpret_cast<CloseFn>(t[kCIntCloseVIRef])(&vi);
    gResults[10] = vi;
    ReleaseThreadEC();
    gResults[11] = 1;
}

} // namespace

// Starts the library's thread on the VI at viPath (platform text).
FX void CIntLib_Start(const char* viPath, int32 x, int32 y) {
    for (int32& r : gResults)
        r = -1000;
    gResults[11] = 0;
    static char path[256];
    std::strncpy(path, viPath, sizeof path - 1);
    gThread = std::thread([x, y] { Run(path, x, y); });
}

FX int32 CIntLib_Done() {
    return gResults[11];
}

FX int32 CIntLib_Result(int32 i) {
    if (gThread.joinable() && gResults[11]) gThread.join();
    return i >= 0 && i < 12 ? gResults[i] : -1;
}
