// What the reference visitors ask of the TCP VI Server's client (remote
// application objects): a local VI reference under a remote application's
// refnum, and the count of the VI references of a remote application.
//
//     gProxyRefSeams.Now().openLocalVIRef(appRefnum, &local);
//
// Installed by the composition root from the servers' floor; until then
// there is no client: opening answers 53 and counts are kept nowhere.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class AppRefObj;

struct ProxyRefSeams {
    // Opens a local VI reference, with an empty VI name and no type, under
    // the application refnum of a remote application.
    MgErr (*openLocalVIRef)(int32 appRefnum, int32* viRefnum);
    // One more VI reference of the remote application object.
    void (*noteVIRef)(AppRefObj* app);
};

extern QXSeam<ProxyRefSeams> gProxyRefSeams; // least table: no TCP VI Server client
