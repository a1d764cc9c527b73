// What the run control (runctl.h) asks of the floors above it when a VI is
// reset: the remote panels cancel the dialogs they hold open for it. The
// composition root installs the table (qxseams.h).
#pragma once

#include "qxseams.h"

struct ExecResetSeams {
    // A reset was requested (any thread).
    void (*resetRequested)();
};
// Least table: nothing to cancel.
extern QXSeam<ExecResetSeams> gExecResetSeams;
