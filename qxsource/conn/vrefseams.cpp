// The VI Server's seam and its least table (see vrefseams.h for what each
// entry answers).
#include "qxsource/conn/vrefseams.h"

#include "qxsource/conn/vref.h"

namespace {

// Both host requests fail with this code, so a caller never takes an unsent request for an
// acknowledged one.
constexpr MgErr kErrNoHost = 64;

bool NoHost() {
    return false;
}
MgErr NoHostDownload(Path, ConstPStr, int32) {
    return kErrNoHost;
}
MgErr NoHostClose(VIRec*) {
    return kErrNoHost;
}

// Clears pending although nothing was offered, so a caller reads no stale reference; a null
// pending is accepted.
MgErr NoObserversVector(VIRec*, void*, int32, void*, void** pending) {
    if (pending) *pending = nullptr;
    return kMgErrNone;
}
MgErr NoObserversMethod(VIRec*, void*, int32, int32, void*, void** pending) {
    if (pending) *pending = nullptr;
    return kMgErrNone;
}

int32 NoTcpConnections() {
    return 0;
}
void NoTcpLog(const char*, const char*) {}
MgErr NoTcpStop() {
    return kMgErrNone;
}

} // namespace

// Filled by position: the order must follow the members of VIServerSeams, and a trailing entry
// left out would silently be null.
const VIServerSeams kVIServerSeamsLeast = {
    &NoHost,           &NoHostDownload, &NoHostClose, &NoObserversVector, &NoObserversMethod,
    &NoTcpConnections, &NoTcpLog,       &NoTcpStop,
};

// constinit sets the table before any dynamic initializer runs, so even early calls find it.
constinit QXSeam<VIServerSeams> gVIServerSeams{&kVIServerSeamsLeast};
