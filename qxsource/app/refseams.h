// The seam steps of the VI, object and asynchronous references that the
// connection floor keeps (refseams.cpp), for the table of appseams.cpp.
#pragma once

// What the reference visitors ask of the TCP VI Server's client
// (conn/proxyrefseams.h).
void AppInstallProxyRefSeams();
void AppRemoveProxyRefSeams();
