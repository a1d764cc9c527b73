// What the host fetch of a missing library (fetchdll.h) asks of the host
// protocol above the manager layer: whether a fetch may be made now, the
// request, and one step of the host connection on this thread. The
// composition root installs the host protocol's table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct DllFetchSeams {
    // True when a link to the host is established and between messages, and
    // the host is having a VI loaded at this moment.
    bool (*canFetch)();
    // Sends the DLL request (requested name, local name); 0 on success.
    MgErr (*request)(const char* name, const char* localName);
    // Runs one read and one write step of the host connection on this
    // thread; false when the connection went away.
    bool (*pump)();
};
// Least table: no host link (a fetch is never possible, a request fails,
// the connection is gone).
extern QXSeam<DllFetchSeams> gDllFetchSeams;
