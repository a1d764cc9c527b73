// The seam steps of the protocol floors: the tables that qxsource/conn/
// declares, filled with the host protocol's and the remote-panel server's
// routines (appseams.cpp lists the steps).
#include "qxsource/app/connseams.h"

#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/objrefseams.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/webseams.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/fpstats.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/webint.h"
#include "qxsource/server/webserver.h"

namespace {

// The table slot takes four arguments and WriteDCOFromDataSpace six, so this wrapper fixes the
// last two at null; its error code passes through unchanged.
MgErr WriteDCO(QXDataSpaceHeader* ds, int32 dcoIndex, const void* source, int32 mode) {
    return WriteDCOFromDataSpace(ds, dcoIndex, source, mode, nullptr, nullptr);
}
MgErr TransferDCO(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination, int32 mode) {
    return TransferDCOValue(ds, dcoIndex, destination, mode, nullptr, nullptr);
}

// Filled by position: the entries must keep the declaration order of ConnPanelSeams, and two
// entries of the same signature could trade places without a compile error.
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

// Logging must be switched on and the log open; with logging off, the second question is not
// asked.
bool WebLogOpen() {
    return WebServerLoggingOn() && WebServerLogIsOpen();
}
void WebLogWrite(const char* line) {
    WebServerLogWrite(line);
}
// The access table is read from Srv() at each call and nothing is kept here, so a check uses the
// table in place at that moment.
int32 WebControlAllowed(uInt32 addr) {
    return QXSTcpControlAllowed(qxweb::Srv().tcpTable, addr, 1);
}
int32 WebVIAllowed(ConstPStr name) {
    return QXSViAccessAllowed(qxweb::Srv().viTable, name, nullptr);
}
// Reads the same viTable as WebVIAllowed, but as a separate lookup: a table changed between the
// two calls can give answers that do not belong together.
int32 WebControlLimit(ConstPStr name) {
    return QXSViAccessLimit(qxweb::Srv().viTable, name, nullptr);
}

// Routines whose signatures already fit their slots are entered directly; the others go through
// the wrappers above.
constexpr ConnWebSeams kWebSeams = {&WebLogOpen,          &WebLogWrite,      &WebServerFormatCLFDate,
                                    &qxweb::EscapeForLog, &QxWebHostAllowed, &WebControlAllowed,
                                    &WebVIAllowed,        &WebControlLimit,  &qxweb::AppString};

constexpr ConnObjRefSeams kObjRefSeams = {&ProtoConnReadReply, &RQXNoteNewObjectRef, &RQXForgetObjectRef};

} // namespace

// The table is a constant with static storage, so the address handed over stays valid until the
// removal and beyond.
void AppInstallWebSeams() {
    gConnWebSeams.Install(&kWebSeams);
}

void AppRemoveWebSeams() {
    gConnWebSeams.Remove();
}

void AppInstallObjRefSeams() {
    gConnObjRefSeams.Install(&kObjRefSeams);
}

void AppRemoveObjRefSeams() {
    gConnObjRefSeams.Remove();
}

// Touches only gConnPanelSeams, so this step needs no order relative to the web and
// object-reference steps here.
void AppInstallPanelSeams() {
    gConnPanelSeams.Install(&kPanelSeams);
}

void AppRemovePanelSeams() {
    gConnPanelSeams.Remove();
}
