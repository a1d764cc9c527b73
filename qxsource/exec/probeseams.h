// The ProbeSeams table probe.cpp calls through, apart from its module's header (probe.h).
#pragma once

#include "qxseams.h"
#include "qxsource/exec/probe.h"

// Starting a custom probe's VI: 1 when it started (its finish calls
// ProbeDone), 0 when not. The least table is the real start (sets the VI's
// control and starts its data space) and nothing installs another; a test
// that needs the start deferred puts its own table in for a while
// (tests/support/seam_scope.h).
struct ProbeSeams {
    int32 (*run)(VIRec* probeVI, const void* value, const TD* type, QE* qe);
};
extern const ProbeSeams kProbeSeamsLeast;
extern QXSeam<ProbeSeams> gProbeSeams;
