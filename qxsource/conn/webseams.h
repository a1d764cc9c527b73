// What the remote-panel server asks of the HTTP server whose connections it
// takes over: the HTTP server's access log, its host and VI tables, and the
// texts of the application resource file it serves.
//
//     const ConnWebSeams& web = gConnWebSeams.Now();
//     if (web.logOpen()) web.logWrite(line.c_str());
//
// Installed by the composition root from the servers' floor; until then it
// answers as an engine without an HTTP server: no log, every host and VI
// refused, no texts.
#pragma once

#include <string>

#include "qxseams.h"
#include "qxtypes.h"

struct ConnWebSeams {
    // The access log is on and open; a line for it; the date as it writes it.
    bool (*logOpen)();
    void (*logWrite)(const char* line);
    void (*formatDate)(uInt32 secs, char* text);
    // Text from a peer as the log may hold it (control bytes escaped).
    std::string (*escapeForLog)(const std::string& text);
    // The host table ("WebServer.TcpAccess") allows the address (strict).
    bool (*hostAllowed)(uInt32 addr);
    // The host table lets the address control panels (1) or not (0).
    int32 (*controlAllowed)(uInt32 addr);
    // The VI table ("WebServer.ViAccess") lets the VI be viewed (1), and its
    // control limit.
    int32 (*viAllowed)(ConstPStr name);
    int32 (*controlLimit)(ConstPStr name);
    // Entry index (1-based) of string list list of the application resource
    // file ("" when absent).
    std::string (*appString)(int32 list, int32 index);
};

extern QXSeam<ConnWebSeams> gConnWebSeams; // least table: no HTTP server
