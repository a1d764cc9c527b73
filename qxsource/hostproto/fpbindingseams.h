// The FPBindingSeams table updatequeue.cpp calls through, apart from its module's header (updatequeue.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/updatequeue.h"

// The front-panel publishing bindings (a higher floor) behind kinds 5 and 6;
// each gets the VI and the record's value (the control key). Least table:
// no bindings, nothing done.
struct FPBindingSeams {
    void (*transferValue)(VIRec* vi, int32 controlKey);
    void (*endSuppress)(VIRec* vi, int32 controlKey);
};
extern QXSeam<FPBindingSeams> gFPBindingSeams;
