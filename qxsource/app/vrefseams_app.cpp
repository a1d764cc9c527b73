// The VI Server's seam step (vrefseams_app.h). One constant table: the
// execution system reserves, runs, resets and clones data spaces, makes
// proxy callers and keeps cleanup procedures; the host connection and its
// observers answer while the host protocol runs, the TCP VI Server while it
// is initialised (outside that, both answer as the least table does).
// Calls the execution system, the VI Server, the host protocol and the TCP
// VI Server; no lock (start-up and shutdown run on the main thread).
#include "qxsource/app/vrefseams_app.h"

#include <type_traits>

#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/vrefexec.h"
#include "qxsource/hostproto/rtvserver.h"
#include "qxsource/server/tcpserver.h"

// The execution system speaks the VI Server's values without seeing its
// headers: they must agree.
static_assert(kVIRefExecCleanupEnded == kVIServerCleanupRunEnded);
static_assert(kVIRefExecCleanupAborted == kVIServerCleanupRunAborted);
static_assert(kVIRefExecTypeMismatch == kVIRefErrTypeMismatch);
static_assert(std::is_same_v<VIRefExecCleanupProc, VIServerCleanupProc>);

namespace {

constexpr VIServerSeams kVIServer = {
    &VIRefExecReserveDS,
    &VIRefExecUnreserveDS,
    &VIRefExecRunDS,
    &VIRefExecResetDS,
    &VIRefExecPxCallerNew,
    &VIRefExecPxCallerDispose,
    &VIRefExecPxCallerParamTable,
    &VIRefExecAddCleanup,
    &VIRefExecRemoveCleanup,
    &VIRefExecRunCleanups,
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
