// Which routine the application's event handler runs for an internal
// message's sub-kind and for a window timer. The least table is the real
// one (AppHandlerFor, AppTimerFor in apphandler.h): a running part's routine,
// else the built-in one. Tests scope their own table to watch what the
// handler dispatches.
#pragma once

#include "qxseams.h"
#include "qxsource/vi/appevent.h"

struct AppHandlerSeams {
    // The routine of the sub-kind (0..63); null: none (reported, ignored).
    AppInternalProc (*internal)(int32 subKind);
    // The routine of timer 18 or 19; null: nothing runs.
    AppTimerProc (*timer)(int32 timerId);
};
extern QXSeam<AppHandlerSeams> gAppHandlerSeams;
