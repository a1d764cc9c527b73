// The QXClientSeams table qxclient.cpp calls through, apart from its module's header (qxclient.h).
#pragma once

#include "qxseams.h"
#include "qxsource/exec/qxclient.h"

// Start-up services the client needs of the application, installed by the
// composition root.
struct QXClientSeams {
    MgErr (*start)();              // start the manager and the application if needed
    int32 (*quitCode)();           // the recorded quit code, 0 when none
    void (*requestQuit)(bool ran); // the last client went
};
// least table: the manager alone (MGStart, no quit code, MGQuit(0))
extern QXSeam<QXClientSeams> gQXClientSeams;
