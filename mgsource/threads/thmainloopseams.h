// The main-loop pass ThPumpMainLoop runs on the main thread. The least
// table is the real one: WMainLoop(loopForever, wait) of the window system
// while its windows are started, nothing (0) otherwise. The window system
// stands above the thread manager: it registers its pass when it starts its
// windows (ThSetWindowSystemPass). Tests scope their own table to watch the
// passes.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct ThMainLoopSeams {
    int32 (*pass)(int32 loopForever, int32 wait);
};
extern QXSeam<ThMainLoopSeams> gThMainLoopSeams;

// The window system's pass (WMainLoopPassWhileStarted: nothing, 0, while its
// windows are not started); a pass does nothing until it is registered.
using ThWindowPassProc = int32 (*)(int32 loopForever, int32 wait);
void ThSetWindowSystemPass(ThWindowPassProc pass);
