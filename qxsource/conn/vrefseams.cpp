// The VI Server's seam and its least table (see vrefseams.h for what each
// entry answers).
#include "qxsource/conn/vrefseams.h"

#include "qxsource/conn/vref.h"

namespace {

constexpr MgErr kErrNotRunnable = 1003; // the VI cannot run: no execution system to run it
constexpr MgErr kErrNoHost = 64;

MgErr NoReserve(VIRec*, UHandle) {
    return kErrNotRunnable;
}
void NoUnreserve(VIRec*, UHandle) {}
MgErr NoRun(VIRec*, UHandle) {
    return kErrNotRunnable;
}
void NoReset(VIRec*, UHandle) {}

MgErr NoProxyCaller(VIRec*, void** client, UHandle* ds) {
    *client = nullptr;
    *ds = nullptr;
    return kErrNotRunnable;
}
void NoProxyDispose(void*, UHandle) {}
void* NoParamTable(UHandle, uChar** entries, int32* count) {
    *entries = nullptr;
    *count = 0;
    return nullptr;
}
MgErr NoCleanupAdd(VIRec*, int32, VIServerCleanupProc, void*) {
    return kErrNotRunnable;
}
bool NoCleanupRemove(VIRec*, int32, VIServerCleanupProc, void*) {
    return false;
}
void NoCleanupRun(VIRec*, UHandle) {}

bool NoHost() {
    return false;
}
MgErr NoHostDownload(Path, ConstPStr, int32) {
    return kErrNoHost;
}
MgErr NoHostClose(VIRec*) {
    return kErrNoHost;
}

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

const VIServerSeams kVIServerSeamsLeast = {
    &NoReserve,        &NoUnreserve,    &NoRun,        &NoReset,           &NoProxyCaller,
    &NoProxyDispose,   &NoParamTable,   &NoCleanupAdd, &NoCleanupRemove,   &NoCleanupRun,
    &NoHost,           &NoHostDownload, &NoHostClose,  &NoObserversVector, &NoObserversMethod,
    &NoTcpConnections, &NoTcpLog,       &NoTcpStop,
};

constinit QXSeam<VIServerSeams> gVIServerSeams{&kVIServerSeamsLeast};
