// The seam steps of the protocol floors: the tables that qxsource/conn/
// declares, filled with the host protocol's and the remote-panel server's
// routines (appseams.cpp lists the steps).
#include "qxsource/app/connseams.h"

#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/server/vref.h"

namespace {

MgErr WriteDCO(QXDataSpaceHeader* ds, int32 dcoIndex, const void* source, int32 mode) {
    return WriteDCOFromDataSpace(ds, dcoIndex, source, mode, nullptr, nullptr);
}
MgErr TransferDCO(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination, int32 mode) {
    return TransferDCOValue(ds, dcoIndex, destination, mode, nullptr, nullptr);
}

constexpr ConnPanelSeams kPanelSeams = {&DCOCount,
                                        &DCOEntryAt,
                                        &WriteDCO,
                                        &TransferDCO,
                                        &VIHasRemoteObservers,
                                        &FPTellControllingClientPanelClosed,
                                        &FPGetConnectionStatus,
                                        &FPPDisconnectClient,
                                        &FPNetLoadLoggingOn,
                                        &FPSetNetLoadLogging,
                                        &RQXPackageVI};

constexpr QxAccessSeams kAccessSeams = {&VIServerSpecifyViAccess};

} // namespace

void AppInstallAccessSeams() {
    gQxAccessSeams.Install(&kAccessSeams);
}

void AppRemoveAccessSeams() {
    gQxAccessSeams.Remove();
}

void AppInstallPanelSeams() {
    gConnPanelSeams.Install(&kPanelSeams);
}

void AppRemovePanelSeams() {
    gConnPanelSeams.Remove();
}
