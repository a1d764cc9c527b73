// The FPDCOSeams table dco.cpp calls through, apart from its module's header (dco.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/dco.h"

// What the DCO code asks of the publishing bindings (a floor above) and of
// the host protocol's senders. The least table publishes nothing and shows a
// DCO on a connected host with a plain 1114; the application installs the
// bindings' publisher and the senders' host display
// (qxsource/app/serverseams.cpp).
struct FPDCOSeams {
    void (*publish)(QXDataSpaceHeader* ds, int32 dcoIndex);
    // Host display update of one DCO (kOpScheduleUpdateDCODisplay).
    void (*hostDisplay)(QXDataSpaceHeader* ds, int32 dcoIndex);
};
extern const FPDCOSeams kFPDCOSeamsLeast;
extern QXSeam<FPDCOSeams> gFPDCOSeams;
