// What the application members (appprops.cpp, appmethods.cpp) ask of other
// modules: the TCP VI Server's listener and log, the remote-panel server's
// connections and load, and the loader's load of a VI image. The
// service-locator VI opens with a direct call to the loader.
//
// The least table answers as a target without the TCP VI Server and the
// remote-panel server: not listening (switching it on answers 53), no log,
// no port, no client; their status and load answer 53. VI images load
// through the loader (as the engine does).
//
//     gAppMemberSeams.Now().tcpListening();
//
// The application installs its table (qxsource/app/serverseams.cpp); each
// server's entries answer as the least table while that server is down.
// Called on the user-interface thread.
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

struct AppMemberSeams {
    // ---- TCP VI Server ----
    bool (*tcpListening)();
    MgErr (*tcpSetListening)(bool on);
    bool (*tcpLogOn)();
    MgErr (*tcpSetLogOn)(bool on);
    // A copy of the log path into *out (a Path variable).
    MgErr (*tcpGetLogPath)(Path* out);
    MgErr (*tcpSetLogPath)(Path path);
    int32 (*tcpPort)();
    // Restarts the server on another port (the configured one stays).
    MgErr (*tcpRestartOnPort)(int32 port);
    // The address (host order) of the client whose request is running, from
    // the connection the application's flags word holds; false when none.
    bool (*tcpClientAddress)(uInt32 connection, uInt32* address);
    // ---- Remote panels ----
    // Status records of the connections to clients (toServers false) or to
    // servers into the array handle variable data.
    MgErr (*rpConnectionStatus)(bool toServers, void* data);
    bool (*rpLoadStatsOn)();
    MgErr (*rpSetLoadStats)(bool on);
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
