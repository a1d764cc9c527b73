// What the manager's main and its start-up and exit (mgmain.h, mginit.h) ask
// of the floors above them: the application's target settings and globals,
// its run-time globals hook, the manager's preference block, and the end of
// the drivers that outlive the manager. The composition root installs them
// (qxseams.h). The table lives with the thread manager, the lowest of the
// manager layer's folders that calls through it (RTGlobalsInit).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct MgAppSeams {
    // First thing MGMain does: the target's settings (time zone, OS name,
    // temporary folder) from its configuration.
    void (*readTargetSettings)();
    // The run-time globals (RTGlobalsInit): 1 at the memory manager's start,
    // 0 at the manager's exit (at the latest at the memory manager's exit).
    void (*rtGlobalsInit)(int32 start);
    // The application's globals record, before MGInit (the launch name).
    void (*initGlobals)(const char* launchName);
    // MGInit: the manager's preference block gets its defaults.
    void (*prefBlockInit)();
    // MGExit, after the run-time globals hook: the prefetch driver and the
    // disk driver end.
    void (*exitDrivers)();
};
// Least table: every routine does nothing (the manager runs without an
// application).
extern QXSeam<MgAppSeams> gMgAppSeams;
