// The seam steps of the host protocol and the servers (serverseams.cpp):
// the tables that qxsource/hostproto/ and qxsource/server/ declare, filled
// with the routines of the floors above or beside them, for the table of
// appseams.cpp.
#pragma once

// What the DCO code asks of the publishing bindings (hostproto/dcoseams.h).
void AppInstallFPDCOSeams();
void AppRemoveFPDCOSeams();
// What the host protocol's clean-up request asks of the TCP VI Server
// (hostproto/rtserverseams.h).
void AppInstallRQXServerSeams();
void AppRemoveRQXServerSeams();
// What the TCP VI Server's vectors ask of the object-class table
// (conn/tstypeseams.h).
void AppInstallTSTypeSeams();
void AppRemoveTSTypeSeams();
// What the HTTP server asks of the engine (server/qxwebseams.h).
void AppInstallQxWebSeams();
void AppRemoveQxWebSeams();
// What the application members ask of the TCP VI Server and the
// remote-panel server (server/appmemberseams.h).
void AppInstallAppMemberSeams();
void AppRemoveAppMemberSeams();
