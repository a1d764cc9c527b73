// The VI Server's seam and its least table (see vrefseams.h for what each
// entry answers), and the loader's answers for the installed table.
#include "qxsource/conn/vrefseams.h"

#include "mgsource/eventq.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxdata/alignedds.h"
#include "qxdata/dataspace.h"
#include "qxsource/conn/vref.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"

namespace {

constexpr MgErr kErrNotRunnable = 1003; // the VI cannot run: no execution system to run it
constexpr MgErr kErrNoHost = 64;
constexpr MgErr kErrNotLoadable = 7;

MgErr NoReserve(VIRec*, UHandle) {
    return kErrNotRunnable;
}
void NoUnreserve(VIRec*, UHandle) {}
MgErr NoRun(VIRec*, UHandle) {
    return kErrNotRunnable;
}
void NoReset(VIRec*, UHandle) {}

// A clone of the main data space: same type map and size.
MgErr CloneDS(VIRec* vi, UHandle* out) {
    *out = nullptr;
    if (!vi || !vi->mainDS) return kErrNotRunnable;
    const QXDataSpaceHeader* main = DSHeader(vi->mainDS);
    const int32 size = AlignedDSPtrSize(vi->mainDS) - int32(kQXDataSpaceHeaderSize);
    UHandle typeMap = reinterpret_cast<UHandle>(uintptr_t(main->typeMap));
    *out = NewVIDataSpace(vi, typeMap, size < 0 ? 0 : size, true);
    return *out ? kMgErrNone : kMgErrMemFull;
}
void DisposeClone(VIRec*, UHandle ds) {
    DisposeDataSpace(ds, false);
}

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
void NoFrontPanel(VIRec*, UHandle, bool, bool) {}
MgErr AnyConPane(VIRec*, const void*) {
    return kMgErrNone;
}

MgErr NoLoad(Path, int32, VIRec** vi) {
    *vi = nullptr;
    return kErrNotLoadable;
}
bool NoVIFile(Path) {
    return false;
}
void CloseVI(VIRec* vi) {
    // Without a loader's posted close, a VI nothing uses is disposed when the
    // engine purges.
    (void)vi;
}
void Purge() {}
bool FileExists(Path path) {
    return path && FExists(path) == 1;
}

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

MgErr PostToMain(VIServerPostedProc proc, int32 a, int32 b, int32 c, int32 d) {
    return WPostProcEvent(proc, 0, 0, a, b, c, d);
}

} // namespace

const VIServerSeams kVIServerSeamsLeast = {
    &NoReserve,
    &NoUnreserve,
    &NoRun,
    &NoReset,
    &CloneDS,
    &DisposeClone,
    &NoProxyCaller,
    &NoProxyDispose,
    &NoParamTable,
    &NoCleanupAdd,
    &NoCleanupRemove,
    &NoCleanupRun,
    &NoFrontPanel,
    &AnyConPane,
    &NoLoad,
    &NoVIFile,
    &FileExists,
    &CloseVI,
    &Purge,
    &NoHost,
    &NoHostDownload,
    &NoHostClose,
    &NoObserversVector,
    &NoObserversMethod,
    &NoTcpConnections,
    &NoTcpLog,
    &NoTcpStop,
    &PostToMain,
};

constinit QXSeam<VIServerSeams> gVIServerSeams{&kVIServerSeamsLeast};

// ---- The loader's answers ----

bool VIServerIsVIFile(Path path) {
    int32 err = 0;
    return PathIsVIFileOfType(path, kVIAnyFileType, &err) != 0;
}

// Find-or-load of the path's VI without questions to the user unless the
// open asks for them (option 0x10). Without option 0x2 a template opens as
// a new unsaved instance (renamed when the load made one); with it the open
// state is left at 0.
MgErr VIServerLoadVIByPath(Path path, int32 options, VIRec** vi) {
    *vi = nullptr;
    uChar name[256] = {0};
    if (MgErr err = FNamePtr(path, name)) return err;
    const uInt32 opts = uInt32(options);
    const int32 mode = VIOpenMode();
    const bool instance = !(opts & kVIRefOptSkipFlagB) && mode == 0;
    if (instance) VISetOpenMode(3);
    const bool found = FindOrLoadVI(name, path, vi, (opts & kVIRefOptNoSilentLoad) ? 0u : 0x80u, nullptr);
    if (instance) {
        if (VIOpenMode() == 2) RenameTemplateVIs();
        VISetOpenMode(mode);
    } else if (opts & kVIRefOptSkipFlagB) {
        VISetOpenMode(0);
    }
    if (!found) *vi = nullptr;
    return found && *vi ? kMgErrNone : kErrNotLoadable;
}

void VIServerCloseVI(VIRec* vi) {
    if (vi) PostCloseVI(vi);
}

void VIServerPurgeUnusedVIs() {
    PostPurgeUnusedVIs();
}
