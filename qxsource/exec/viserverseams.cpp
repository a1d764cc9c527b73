// The execution system's table of VI Server calls (viserverseams.h) and its
// least table: a target without a VI Server.
#include "qxsource/exec/viserverseams.h"

namespace {

constexpr MgErr kNoVIServer = 53; // the manager call is not supported
constexpr MgErr kNotAnObjRef = 1055;
constexpr MgErr kNotAVIRef = 1026;

const ExecVIServerSeams kExecVIServerLeast = {
    [](ConstPStr, int32* refnum) -> MgErr {
        if (refnum) *refnum = 0;
        return kNoVIServer;
    },
    [](Path, int32* refnum) -> MgErr {
        if (refnum) *refnum = 0;
        return kNoVIServer;
    },
    [](int32) -> MgErr { return kNoVIServer; },
    [](int32, int32, void*) -> MgErr { return kNoVIServer; },
    [](int32, int32, void*) -> MgErr { return kNoVIServer; },
    [](int32, void** paramTable, UHandle* pxDS, bool) -> MgErr {
        if (paramTable) *paramTable = nullptr;
        if (pxDS) *pxDS = nullptr;
        return kNoVIServer;
    },
    [](int32) -> VIRec* { return nullptr; },
    [](int32) { return false; },
    [](int32, VIRec** vi, bool* onPanel) -> MgErr {
        if (vi) *vi = nullptr;
        if (onPanel) *onPanel = false;
        return kNotAnObjRef;
    },
    [](int32, bool object, MgErr (*)(VIRec*, bool, void*), void*) -> MgErr {
        return object ? kNotAnObjRef : kNotAVIRef;
    },
    [](VIRec*, UHandle, bool) {},
    [](const char*, const char*) {},
};

} // namespace

constinit QXSeam<ExecVIServerSeams> gExecVIServerSeams{&kExecVIServerLeast};
