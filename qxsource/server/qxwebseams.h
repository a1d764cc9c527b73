// What the HTTP server asks of the rest of the engine: the remote-panel
// server that takes "FPP" connections (a floor beside this one), the CGI
// bridge to application VIs, the VI list and the configuration token
// names, and a panel renderer.
//
// The least table answers as an absent service: no remote-panel server
// (the connection is closed), no CGI server running, no VI in memory, no
// token names, no panel image. The engine has no display: the installed
// table renders nothing either, until a renderer exists.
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
    // A VI named "HTTP Server" is in memory and running.
    bool (*cgiServerRunning)();
    // Calls "IsCGI.vi" with the request header; *isCGI its answer.
    MgErr (*callIsCGI)(const char* request, bool* isCGI);
    // Calls "CGIBridge.vi", which owns the connection from then on.
    MgErr (*callCGIBridge)(uInt32 peerAddr, uInt32 nc, int32 peerPort, const char* request, const uChar* body,
                           int32 bodyLen);
    // The VI of that name is in memory (its path stored when path is not null).
    bool (*viInMemory)(ConstPStr name, Path path);
    // Renders a VI's panel: a DS handle of image bytes, or null.
    UHandle (*renderPanel)(ConstPStr name, const QxWebImageParams* params);
    // The name of a configuration token (the application's string list 11400).
    bool (*configTokenName)(int32 token, uChar name[256]);
};

// The answers of an absent service (see above).
extern const QxWebSeams kQxWebSeamsLeast;
extern QXSeam<QxWebSeams> gQxWebSeams;
