// What the execution states (vistate.h) tell the floors above them: the
// host protocol hears every change of a VI's execution state. The
// composition root installs the table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct VIRec;

struct VIStateSeams {
    // vi's execution state changed to state (the low four bits; any thread).
    void (*stateChanged)(VIRec* vi, uInt32 state);
};
// Least table: nobody hears.
extern QXSeam<VIStateSeams> gVIStateSeams;
