// The host protocol's handlers as its transport sees them: the table of
// their routines, builders and VI-side services (rthandlerseams.h), which
// the composition root installs into the transport's handler seam.
#pragma once

#include "qxsource/hostproto/transport/rthandlerseams.h"

extern const RQXHandlerSeams kRQXHostHandlerSeams;
