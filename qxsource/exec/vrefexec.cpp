// Wires the execution entries of the VI Server's seam table (vrefseams.h) to
// the execution system and the proxy callers. Installed once at start-up;
// holds no state and takes no lock of its own.
#include "qxsource/exec/vrefexec.h"

#include "qxsource/exec/pxcaller.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/vrefseams.h"
#include "qxsource/vi/viobj.h"

namespace {

MgErr ReserveDS(VIRec*, UHandle ds) {
    QXDataSpaceHeader* h = DSHeader(ds);
    if (!h) return kMgErrArg;
    DSReserveUnreserve(h, true);
    return kMgErrNone;
}

void UnreserveDS(VIRec*, UHandle ds) {
    if (QXDataSpaceHeader* h = DSHeader(ds)) DSReserveUnreserve(h, false);
}

MgErr RunDS(VIRec*, UHandle ds) {
    QXDataSpaceHeader* h = DSHeader(ds);
    return h ? GoVI(h) : kMgErrArg;
}

void ResetDS(VIRec*, UHandle ds) {
    if (QXDataSpaceHeader* h = DSHeader(ds)) ResetVI(h, false);
}

MgErr PxNew(VIRec* vi, void** client, UHandle* ds) {
    VIRec* px = nullptr;
    MgErr err = PxCallerNew(vi, &px, ds);
    *client = px;
    return err;
}

void PxDispose(void* client, UHandle ds) {
    DisposePxCallerClient(static_cast<VIRec*>(client), ds);
}

void* PxParamTable(UHandle ds, uChar** entries, int32* count) {
    return PxCallerParamTable(ds, entries, count);
}

} // namespace

void QXInstallVIServerExecSeams() {
    VIServerSeams s = VIServerGetSeams();
    s.reserveDS = &ReserveDS;
    s.unreserveDS = &UnreserveDS;
    s.runDS = &RunDS;
    s.resetDS = &ResetDS;
    s.pxCallerNew = &PxNew;
    s.pxCallerDispose = &PxDispose;
    s.pxCallerParamTable = &PxParamTable;
    VIServerSetSeams(&s);
}
