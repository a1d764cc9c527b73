// The seam steps of the host protocol and the servers (serverseams.h).
// Each constant table below holds the routines a lower or neighbouring floor
// reaches through its ...Seams table; appseams.cpp lists the steps.
// Calls the host protocol and the servers; no lock (start-up
// and shutdown run on the main thread).
#include "qxsource/app/serverseams.h"

#include <algorithm>

#include "qxsource/conn/objclass.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/conn/tstypeseams.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/dcoseams.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpstats.h"
#include "qxsource/hostproto/transport/rtserverseams.h"
#include "qxsource/publishing/fptessline.h"
#include "qxsource/server/appmemberseams.h"
#include "qxsource/server/qxwebseams.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/webserver.h"

namespace {

// ---- The DCO code ----

// Published values go to their front-panel bindings.
constexpr FPDCOSeams kFPDCOSeams = {&FPTLPublishDCO};

// ---- The host protocol's clean-up request ----

// The TCP VI Server's listener: its status, and turning it on or off.
constexpr RQXServerSeams kRQXServerSeams = {
    []() { return int32(TCPServerGetStatusText(nullptr)); },
    [](int32 on) { return TSSetServerStatus(on); },
};

// ---- The HTTP server ----

// The engine has no display: no panel is rendered.
UHandle WebNoPanelImage(ConstPStr, const QxWebImageParams*) {
    return nullptr;
}

// "FPP" connections go to the remote-panel server.
constexpr QxWebSeams kQxWebSeams = {&FPPTakeOverConnection, &WebNoPanelImage, &FPPYieldIdlest};

// ---- The TCP VI Server's vectors ----

// A property whose value is a record no type describes takes no type a
// client sends.
const TD* TSPropertyTD(int32 classId, int32 propId, const int32* path) {
    if (const TD* td = GetPropertyTD(classId, propId, path)) return td;
    return PropertyValueIsRecord(classId, propId, path) ? TSNoWireTypeTD() : nullptr;
}

// A hidden method is unknown; the parameters past the second count may be
// left off.
bool TSMethodCounts(int32 classId, int32 methodId, int32* count, int32* optional) {
    const QXMethodRecord* m = GetClassMethodRecord(classId, methodId);
    if (!m || m->visibility < 0) return false;
    *count = std::max(m->paramCount, 0);
    *optional = m->secondCount >= 0 && m->secondCount <= *count ? *count - m->secondCount : 0;
    return true;
}

// The member types of the object-class table.
constexpr TSTypeSeams kTSTypeSeams = {&TSPropertyTD, &GetMethodParamTD, &TSMethodCounts};

// ---- The application members ----

// The remote-panel server's entries answer while it is started; before and
// after, as a target without it.
const AppMemberSeams& Least() {
    return kAppMemberSeamsLeast;
}

constexpr AppMemberSeams kAppMemberSeams = {
    [](bool toServers, void* data) {
        return FPServerStarted() ? FPAppConnectionStatus(toServers, data) : Least().rpConnectionStatus(toServers, data);
    },
    [](bool server, uInt32 since, void* data) {
        return FPServerStarted() ? FPAppNetworkLoad(server, since, data) : Least().rpNetworkLoad(server, since, data);
    },
    [](LStrHandle a, LStrHandle b, int32 port) {
        return FPServerStarted() ? FPAppCloseConnectionToServer(a, b, port)
                                 : Least().rpCloseConnectionToServer(a, b, port);
    },
};

} // namespace

void AppInstallFPDCOSeams() {
    gFPDCOSeams.Install(&kFPDCOSeams);
}

void AppRemoveFPDCOSeams() {
    gFPDCOSeams.Remove();
}

void AppInstallRQXServerSeams() {
    gRQXServerSeams.Install(&kRQXServerSeams);
}

void AppRemoveRQXServerSeams() {
    gRQXServerSeams.Remove();
}

void AppInstallAppMemberSeams() {
    gAppMemberSeams.Install(&kAppMemberSeams);
}

void AppRemoveAppMemberSeams() {
    gAppMemberSeams.Remove();
}

void AppInstallTSTypeSeams() {
    gTSTypeSeams.Install(&kTSTypeSeams);
}

void AppRemoveTSTypeSeams() {
    gTSTypeSeams.Remove();
}

void AppInstallQxWebSeams() {
    gQxWebSeams.Install(&kQxWebSeams);
}

void AppRemoveQxWebSeams() {
    gQxWebSeams.Remove();
}
