// The host connection's entries of the VI Server's seam table.
#include "qxsource/hostproto/rtvserver.h"

#include "qxsource/hostproto/rtconn.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/server/vrefseams.h"

namespace {

bool gInstalled = false;
VIServerSeams gPrevious = {};

bool HostConnected() {
    return RQXIsConnected() != 0;
}

MgErr HostRequestDownload(Path path, ConstPStr name, int32 options) {
    return RQXSendDownLoadRequest(path, name, options);
}

MgErr HostRequestClose(VIRec* vi) {
    return RQXSendInstrCloseRequest(vi);
}

} // namespace

void RQXVIServerHooksInstall() {
    if (gInstalled) return;
    VIServerSeams s = VIServerGetSeams();
    gPrevious = s;
    s.hostConnected = &HostConnected;
    s.hostRequestDownload = &HostRequestDownload;
    s.hostRequestClose = &HostRequestClose;
    VIServerSetSeams(&s);
    gInstalled = true;
}

void RQXVIServerHooksRemove() {
    if (!gInstalled) return;
    VIServerSeams s = VIServerGetSeams();
    if (s.hostConnected == &HostConnected) s.hostConnected = gPrevious.hostConnected;
    if (s.hostRequestDownload == &HostRequestDownload) s.hostRequestDownload = gPrevious.hostRequestDownload;
    if (s.hostRequestClose == &HostRequestClose) s.hostRequestClose = gPrevious.hostRequestClose;
    VIServerSetSeams(&s);
    gInstalled = false;
}
