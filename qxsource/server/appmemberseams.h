// What the application members (appprops.cpp, appmethods.cpp) ask of the
// remote-panel server: its connections and load. The TCP VI Server's
// listener, log, port and client address (this floor), the remote-panel
// server's load-statistics switch (conn/panelseams.h), the service-locator VI
// and the load of a VI image (the loader) are direct calls.
//
// The least table answers as a target without the remote-panel server: its
// status and load answer 53.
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

struct AppMemberSeams {
    // ---- Remote panels ----
    // Status records of the connections to clients (toServers false) or to
    // servers into the array handle variable data.
    MgErr (*rpConnectionStatus)(bool toServers, void* data);
    // Network load of the server (server true) or client connections since
    // sinceSecs (seconds since 1904) into the array handle variable data.
    MgErr (*rpNetworkLoad)(bool server, uInt32 sinceSecs, void* data);
    MgErr (*rpCloseConnectionToServer)(LStrHandle a, LStrHandle b, int32 port);
};

// The answers of a target without those servers (see above).
extern const AppMemberSeams kAppMemberSeamsLeast;
extern QXSeam<AppMemberSeams> gAppMemberSeams;
