// What the application members (appprops.cpp, appmethods.cpp) ask of other
// modules: the remote-panel server's connections and load, and the loader's
// load of a VI image. The TCP VI Server's listener, log, port and client
// address (this floor), the remote-panel server's load-statistics switch
// (conn/panelseams.h) and the service-locator VI (the loader) are direct
// calls.
//
// The least table answers as a target without the remote-panel server: its
// status and load answer 53. VI images load through the loader (as the
// engine does).
//
//     gAppMemberSeams.Now().rpNetworkLoad(server, since, data);
//
// The application installs its table (qxsource/app/serverseams.cpp); the
// remote-panel server's entries answer as the least table while it is down.
// Called on the user-interface thread.
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

struct AppMemberSeams {
    // ---- Remote panels ----
    // Status records of the connections to clients (toServers false) or to
    // servers into the array handle variable data.
    MgErr (*rpConnectionStatus)(bool toServers, void* data);
    // Network load of the server (server true) or client connections since
    // sinceSecs (seconds since 1904) into the array handle variable data.
    MgErr (*rpNetworkLoad)(bool server, uInt32 sinceSecs, void* data);
    MgErr (*rpCloseConnectionToServer)(LStrHandle a, LStrHandle b, int32 port);
    // ---- Loader ----
    // Loads a VI from a resource-file image as dir/name (7 when it does not load).
    MgErr (*loadVIFromImage)(const uChar* image, int32 size, ConstPStr name, Path dir, VIRec** vi);
};

// The answers of a target without those servers (see above).
extern const AppMemberSeams kAppMemberSeamsLeast;
extern QXSeam<AppMemberSeams> gAppMemberSeams;
