// What the network-connection layer (connect.h) asks of the floor above it:
// the engine's WinSock, which the RT proxy carries to the host. The
// composition root installs it (qxseams.h).
#pragma once

#include "mgsource/network/connect.h"
#include "qxseams.h"
#include "qxtypes.h"
#include "qxwinsock.h"

struct NCWinSockSeams {
    // The calls an IP connection gets (NCIPSocketSet's default).
    NCIPSocketSet ip;
    int32(NC_SOCKAPI* startup)(uInt16 version, QXWSAData* data);
    int32(NC_SOCKAPI* cleanup)();
    int32(NC_SOCKAPI* gethostname)(char* name, int32 namelen);
    QXHostEnt*(NC_SOCKAPI* gethostbyname)(const char* name);
    QXHostEnt*(NC_SOCKAPI* gethostbyaddr)(const char* addr, int32 len, int32 type);
    // The kernel's TCP/IP device by name, and its configuration block
    // (qxwinsock.h's layout).
    int32(NC_SOCKAPI* deviceHandle)(const char* name);
    void*(NC_SOCKAPI* deviceCfg)(int32 handle);
};
// Least table: no network. Every call fails (-1, or null) and the last error
// is 10050 (WSAENETDOWN), so the layer's start-up fails.
extern QXSeam<NCWinSockSeams> gNCWinSockSeams;
