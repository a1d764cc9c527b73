// What the host protocol asks of the TCP VI Server, a neighbouring floor:
// the clean-up request (kOpCleanUpTestSet) takes the server's status before
// it disposes the VIs and turns the listener on again afterwards. The least
// table answers as a target without the server: status 0, nothing to turn
// on. The application installs the server's routines (qxsource/app/).
// Main thread only.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct RQXServerSeams {
    // Non-zero while the TCP VI Server's listener runs.
    int32 (*tcpStatus)();
    // Turns the listener on (1) or off (0).
    MgErr (*tcpSetStatus)(int32 on);
};
extern const RQXServerSeams kRQXServerSeamsLeast;
extern QXSeam<RQXServerSeams> gRQXServerSeams;
