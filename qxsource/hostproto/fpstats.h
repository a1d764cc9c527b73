// The remote-panel figures the VI Server's application members read:
// connection status (properties 65 and 66), network load (methods 2030 and
// 2034) and closing a connection to a server (method 2050).
// The composition root installs them into the application members' seam
// (qxsource/app/connseams.h).
//
// The entries run on the main thread, as the server's connections do.
#pragma once

#include "qxtypes.h"

// The entries themselves. data: an array handle variable (a null handle
// gets a new one; the strings and histograms of the records it held are
// freed first). toServers / server pick the connections: to servers are the
// target's own client connections, to clients the server's.
MgErr FPAppConnectionStatus(bool toServers, void* data);
MgErr FPAppNetworkLoad(bool server, uInt32 sinceSecs, void* data);
// Closes the client connections to the server named a (and b) on port:
// 0 also when there is none.
MgErr FPAppCloseConnectionToServer(LStrHandle a, LStrHandle b, int32 port);
