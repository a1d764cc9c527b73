// The host's probes and profiling reach the execution system's probes and
// profiler: the probe VI a download names is hooked to its signal data
// space, and the host's profile commands switch the profiler and read its
// snapshot in the host's byte order. Main thread (host-protocol handlers).
#include "qxsource/hostproto/rttools.h"

#include <cstring>

#include "qxapi/memory.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"

MgErr RQXHookDownloadedProbe(UHandle probeDS, UHandle signalDS, int32 probeIndex, int32 probeData, const uChar*, int32,
                             int32) {
    VIRec* probe = probeDS ? DSVI(DSHeader(probeDS)) : nullptr;
    if (!probe || !signalDS) return kMgErrArg;
    const MgErr err = probe->viType == kVITypeProbe ? HookProbe(probe, signalDS, probeIndex, probeData)
                                                    : HookCustomProbe(probe, signalDS, probeIndex, probeData);
    if (!err) SetEQXProbeFlags(probe);
    return err;
}

MgErr RQXAppendProfileSnapshot(UHandle handle, int32* size) {
    if (!handle || !size) return kMgErrArg;
    if (MgErr err = GatherSnapshotData()) return err;
    RTEmbConnection* c = RQXCurrentConnection();
    UHandle snap = nullptr;
    if (MgErr err = WriteSnapshotToHandle(&snap, c && c->mByteSwap)) return err;
    const int32 n = snap ? AZGetHandleSize(snap) : 0;
    MgErr err = kMgErrNone;
    if (n > 0) {
        err = DSSetHandleSize(handle, *size + n);
        if (!err) {
            std::memcpy(*handle + *size, *snap, size_t(n));
            *size += n;
        }
    }
    if (snap) AZDisposeHandle(snap);
    return err;
}
