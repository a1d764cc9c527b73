// What the alert entries of a target without a display (OneButtonAlert,
// TwoButtonAlert in protocolstubs.h) ask of the host protocol: the target
// shows no dialog, so an alert goes to the host as a request and the host's
// answer is the alert's. The composition root installs the host protocol's
// table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct StubAlertSeams {
    // The arguments of OneButtonAlert and TwoButtonAlert, unchanged; the
    // answer is theirs.
    int32 (*oneButtonAlert)(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5);
    int32 (*twoButtonAlert)(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5, int32 a6, int32 a7);
};
// Least table: both answer 53 (no host protocol).
extern QXSeam<StubAlertSeams> gStubAlertSeams;
extern const StubAlertSeams kStubAlertLeast;
