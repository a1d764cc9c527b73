// The FPDCOSeams table dco.cpp calls through, apart from its module's header (dco.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/dco.h"

// What the DCO code asks of the publishing bindings (a floor above). The
// least table publishes nothing; the application installs the bindings'
// publisher (qxsource/app/serverseams.cpp).
struct FPDCOSeams {
    void (*publish)(QXDataSpaceHeader* ds, int32 dcoIndex);
};
extern const FPDCOSeams kFPDCOSeamsLeast;
extern QXSeam<FPDCOSeams> gFPDCOSeams;
