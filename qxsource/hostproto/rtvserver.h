// What the VI Server asks of the host connection while the host protocol
// runs: whether a host is connected, downloads of VIs opened by path that
// are not on the target, and closes of VIs the target no longer uses.
//
//     RQXVIServerHooksInstall();   // InitFPProtoServer
//     RQXVIServerHooksRemove();    // RQXShutdown: the VI Server's own answers again
//
// Both run on the main thread, before or after references are used.
#pragma once

#include "qxtypes.h"

void RQXVIServerHooksInstall();
// Restores what was there before, for each entry that is still ours.
void RQXVIServerHooksRemove();
