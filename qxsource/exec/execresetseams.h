// What the run control (runctl.h) asks of the floors above it when a VI is
// reset: the remote panels cancel the dialogs they hold open for it, and the
// host hears the state of the reset VI's hierarchy. The composition root
// installs the table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct ExecResetSeams {
    // A reset was requested (any thread).
    void (*resetRequested)();
    // The reset of the data space dsh is over (or given up): the host hears
    // the state of its VI's hierarchy. Any thread, with the caller's locks
    // held (dsRights, the VI Server's): it takes only the VI list's hold and
    // the connection's posting locks, and waits for nothing.
    void (*resetDone)(UHandle dsh);
};
// Least table: nothing to cancel, nobody to tell.
extern QXSeam<ExecResetSeams> gExecResetSeams;
