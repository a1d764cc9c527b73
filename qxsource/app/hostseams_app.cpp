// The tables the composition root installs into the base services' seams
// towards the host protocol. The host protocol's tables answer as the least
// tables until its services have started (it keeps that switch itself).
#include "qxsource/app/hostseams_app.h"

#include <cstring>

#include "commlibs/kqcom/kqtl/tlfiledialog.h"
#include "commlibs/kqcom/kqtl/tlfiledialogseams.h"
#include "qxsource/base/protocolstubs.h"
#include "qxsource/base/stubalertseams.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtmsgroutines.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/rttagseams.h"

void AppInstallStubAlertSeams() {
    gStubAlertSeams.Install(&kRQXStubAlertSeams);
}

void AppRemoveStubAlertSeams() {
    gStubAlertSeams.Remove();
}

namespace {

// The two records have the same layout (the controller's file-dialog
// record); the selection is copied across rather than reinterpreted.
static_assert(sizeof(KQTLFileSelection) == sizeof(StubOpenFileName));

template <pl::BOOL (*Dialog)(const StubOpenFileName*)> int32 SelectThroughStub(KQTLFileSelection* record) {
    if (!record) return 0;
    StubOpenFileName r;
    std::memcpy(&r, record, sizeof r);
    const int32 chosen = Dialog(&r) ? 1 : 0;
    std::memcpy(record, &r, sizeof r);
    return chosen;
}

constexpr KQTLFileDialogSeams kKQTLFileDialogs{&SelectThroughStub<&SelectOpenFile>,
                                               &SelectThroughStub<&SelectSaveFile>};

} // namespace

void AppInstallKQTLFileDialogSeams() {
    gKQTLFileDialogSeams.Install(&kKQTLFileDialogs);
}

void AppRemoveKQTLFileDialogSeams() {
    gKQTLFileDialogSeams.Remove();
}

void AppInstallHostHandlerSeams() {
    gRQXHandlerSeams.Install(&kRQXHostHandlerSeams);
}

void AppRemoveHostHandlerSeams() {
    gRQXHandlerSeams.Remove();
}

void AppInstallHostTagSeams() {
    gRQXTagSeams.Install(&kTagHostSeams);
}

void AppRemoveHostTagSeams() {
    gRQXTagSeams.Remove();
}

void AppInstallExtCodeLogSeams() {
    gExtCodeLogSeams.Install(&kRQXExtCodeLogSeams);
}

void AppRemoveExtCodeLogSeams() {
    gExtCodeLogSeams.Remove();
}

void AppInstallAppFilesReportSeams() {
    gAppFilesReportSeams.Install(&kRQXAppFilesReportSeams);
}

void AppRemoveAppFilesReportSeams() {
    gAppFilesReportSeams.Remove();
}

void AppInstallExecResetSeams() {
    gExecResetSeams.Install(&kFPExecResetSeams);
}

void AppRemoveExecResetSeams() {
    gExecResetSeams.Remove();
}

void AppInstallVIStateSeams() {
    gVIStateSeams.Install(&kRQXVIStateSeams);
}

void AppRemoveVIStateSeams() {
    gVIStateSeams.Remove();
}

void AppInstallFPMsgReleaseSeams() {
    gFPMsgReleaseSeams.Install(&kFPMsgReleaseSeams);
}

void AppRemoveFPMsgReleaseSeams() {
    gFPMsgReleaseSeams.Remove();
}
