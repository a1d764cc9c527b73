// The seam steps of the protocol floors (connseams.cpp), for the table of
// appseams.cpp.
#pragma once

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
