// What the HTTP server asks of the rest of the engine: the remote-panel
// server that takes "FPP" connections (a floor beside this one) and a panel
// renderer. Its CGI bridge (webcgi.cpp), the VI list and the configuration
// token names (the VI floor) are direct calls.
//
// The least table answers as an absent service: no remote-panel server
// (the connection is closed), no panel image. The engine has no display:
// the installed table renders nothing either, until a renderer exists.
//
//     gQxWebSeams.Now().takeOverFPP(nc, name, addr, port);
//
// The application installs the table before the server starts
// (qxsource/app/serverseams.cpp); every routine runs on the thread that
// serves the requests (the main thread).
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

struct QxWebImageParams;

struct QxWebSeams {
    // The remote-panel server takes the connection after "FPP"; 0 or 55
    // (pending) is success. Any other answer closes the connection.
    MgErr (*takeOverFPP)(uInt32 nc, ConstPStr peerName, uInt32 peerAddr, int32 peerPort);
    // Renders a VI's panel: a DS handle of image bytes, or null.
    UHandle (*renderPanel)(ConstPStr name, const QxWebImageParams* params);
    // For a newcomer when every remote-panel place is taken: the remote-panel
    // server closes the session that has sent nothing for the longest time,
    // provided it has sent nothing for idleMs at least; true when it did
    // (its place is the newcomer's). Null: no session yields.
    bool (*yieldIdlest)(int32 idleMs);
};

// The answers of an absent service (see above).
extern const QxWebSeams kQxWebSeamsLeast;
extern QXSeam<QxWebSeams> gQxWebSeams;
