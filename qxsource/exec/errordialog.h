// The error dialog of a VI that stopped with an error (internal message 42):
// the configured error dialog VI (vi/appevent.h: AppErrorDialogVI) is called
// with the error and the call chain and answers 0 go on, 1 abort, 2 pause;
// unless dialogs are off, the standard dialog of the dialog folder is asked
// when the VI wants it (or none is configured); the element is scheduled
// again. Main thread.
#pragma once

#include "qxtypes.h"

// element is the VI's waiting queue element (looked up among the live data
// spaces first), error the error code.
void VIErrorDialog(int32 element, int32 error, int32 p3, int32 p4, int32 p5);
