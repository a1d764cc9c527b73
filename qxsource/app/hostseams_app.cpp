// The tables the composition root installs into the base services' seams
// towards the host protocol. The host protocol's tables answer as the least
// tables until its services have started (it keeps that switch itself).
#include "qxsource/app/hostseams_app.h"

#include "qxsource/base/stubalertseams.h"
#include "qxsource/hostproto/rtservices.h"

void AppInstallStubAlertSeams() {
    gStubAlertSeams.Install(&kRQXStubAlertSeams);
}

void AppRemoveStubAlertSeams() {
    gStubAlertSeams.Remove();
}
