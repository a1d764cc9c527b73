// The main-loop pass ThPumpMainLoop runs on the main thread. The least
// table is the real one: WMainLoop(loopForever, wait) of the window system
// while its windows are started, nothing (0) otherwise. Tests scope their
// own table to watch the passes.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct ThMainLoopSeams {
    int32 (*pass)(int32 loopForever, int32 wait);
};
extern QXSeam<ThMainLoopSeams> gThMainLoopSeams;
