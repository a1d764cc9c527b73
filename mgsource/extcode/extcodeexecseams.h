// What the external-code loader (extcode.h) asks of the execution system:
// whether the calling thread is an execution thread other than the
// user-interface thread. Such threads load directly (no gDllTable, no host
// fetch) and fail at once while another load is in progress. The
// composition root installs the table (qxseams.h).
#pragma once

#include "qxseams.h"

struct ExtCodeExecSeams {
    // True on an execution thread other than the user-interface thread.
    bool (*onExecThread)();
};
// Least table: no execution threads; every load runs as on the
// user-interface thread.
extern QXSeam<ExtCodeExecSeams> gExtCodeExecSeams;
