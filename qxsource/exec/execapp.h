// The execution system's part of application start-up, shutdown and the main
// loop: the start and stop calls, the background step that runs the
// user-interface execution system and serves the run requests execution
// threads post, and the start of a VI's top-level run at target start-up.
#pragma once

#include "qxtypes.h"

class VIRec;

MgErr ExecAppInit();
void ExecAppShutdown();
// The main loop's background step: serves posted run requests, then runs the
// user-interface execution system without blocking. 2 when work remains.
int32 ExecWBackground();
