// The VI Server's seam step (vrefseams_app.h). One constant table: the host
// connection and its observers answer while the host protocol runs, the TCP
// VI Server while it is initialised (outside that, both answer as the least
// table does). Calls the host protocol and the TCP VI Server; no lock
// (start-up and shutdown run on the main thread).
#include "qxsource/app/vrefseams_app.h"

#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/vrefexec.h"
#include "qxsource/hostproto/rtvserver.h"
#include "qxsource/server/tcpserver.h"

// The execution system's answer to a typed open whose pane does not fit is
// the VI Server's.
static_assert(kVIRefExecTypeMismatch == kVIRefErrTypeMismatch);

namespace {

constexpr VIServerSeams kVIServer = {
    &RQXVIServerHostConnected,
    &RQXVIServerRequestDownload,
    &RQXVIServerRequestClose,
    &RQXVIServerObserversAttrVector,
    &RQXVIServerObserversDoMethod,
    &TSVIServerConnectionCount,
    &TSVIServerLog,
    &TSVIServerStop,
};

} // namespace

void AppInstallVIServerSeams() {
    gVIServerSeams.Install(&kVIServer);
}

void AppRemoveVIServerSeams() {
    gVIServerSeams.Remove();
}
