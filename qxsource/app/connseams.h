// The seam steps of the protocol floors (connseams.cpp), for the table of
// appseams.cpp.
#pragma once

// The VI Server's own table follows the "server.vi.access" list
// (conn/accesstables.h).
void AppInstallAccessSeams();
void AppRemoveAccessSeams();
// What the VI Server asks of the front-panel protocols (conn/panelseams.h).
void AppInstallPanelSeams();
void AppRemovePanelSeams();
