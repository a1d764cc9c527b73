// The seam steps of the protocol floors (connseams.cpp), for the table of
// appseams.cpp.
#pragma once

// The remote-panel members of the VI Server's application (properties 65
// and 66, methods 2030, 2034 and 2050) are installed with the remote-panel
// server and removed at its end (the members answer 53 again); removal puts
// back each entry that is still ours.
void FPStatsInstallAppMembers(bool on);
// Installs FPPTakeOverConnection as the HTTP server's "FPP" hook.
void FPServerInstallWebHook();

// The VI Server's own table follows the "server.vi.access" list
// (conn/accesstables.h).
void AppInstallAccessSeams();
void AppRemoveAccessSeams();
// What the remote-panel server asks of the HTTP server (conn/webseams.h).
void AppInstallWebSeams();
void AppRemoveWebSeams();
// Replies and object references over the host and remote-panel
// connections (conn/objrefseams.h).
void AppInstallObjRefSeams();
void AppRemoveObjRefSeams();
// What the VI Server asks of the front-panel protocols (conn/panelseams.h).
void AppInstallPanelSeams();
void AppRemovePanelSeams();
