// The VI Server's seam step (vrefseams_app.h). One constant table: the host
// connection and its observers answer while the host protocol runs, the TCP
// VI Server while it is initialised (outside that, both answer as the least
// table does). Calls the host protocol and the TCP VI Server; no lock
// (start-up and shutdown run on the main thread).
#include "qxsource/app/vrefseams_app.h"

#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/vrefexec.h"
#include "qxsource/hostproto/rtvserver.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/vimethods.h"
#include "qxsource/server/viprops.h"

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

// ThisApp's members: the VI members while they are installed, the
// application members while they are started; outside that, as the least
// table (a VI Server without members).
const VIServerMemberSeams& NoMembers() {
    return kVIServerMemberSeamsLeast;
}

constexpr VIServerMemberSeams kVIServerMembers = {
    &ThisApp_MemberAttrVector,
    [](int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText, int32* failIndex) {
        return AppMembersStarted() ? ThisApp_AppAttrVector(count, vec, options, err, pending, errText, failIndex)
                                   : NoMembers().appAttrVector(count, vec, options, err, pending, errText, failIndex);
    },
    [](VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) {
        return VIMembersInstalled() ? ThisApp_VIDoMethod(ref, methodId, count, vec, errText, pending)
                                    : NoMembers().viDoMethod(ref, methodId, count, vec, errText, pending);
    },
    [](int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) {
        return AppMembersStarted() ? ThisApp_AppDoMethod(methodId, count, vec, errText, pending)
                                   : NoMembers().appDoMethod(methodId, count, vec, errText, pending);
    },
};

} // namespace

void AppInstallVIServerMemberSeams() {
    gVIServerMemberSeams.Install(&kVIServerMembers);
}

void AppRemoveVIServerMemberSeams() {
    gVIServerMemberSeams.Remove();
}

void AppInstallVIServerSeams() {
    gVIServerSeams.Install(&kVIServer);
}

void AppRemoveVIServerSeams() {
    gVIServerSeams.Remove();
}
