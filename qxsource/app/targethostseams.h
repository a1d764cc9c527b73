// How the host side of the RT proxy starts in this process. The host side is
// not part of the engine: the program hands its table to AppMain, which
// installs it for the engine's run. The least table has no starter: the
// engine attaches to a host side started elsewhere (QXRT_PROXY=external and
// the qxhostproxy program).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct TargetHostSeams {
    // Starts the host side on the named shared-memory window; 0 on success.
    // A failure is reported and start-up goes on: the starter itself decides
    // whether the engine quits (the program's does, since no host side would
    // ever answer).
    MgErr (*start)(const char* windowName);
};
extern QXSeam<TargetHostSeams> gTargetHostSeams;
