// The FPDCOSeams table dco.cpp calls through, apart from its module's header (dco.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/dco.h"

// What the DCO code asks of the remote-panel message set, the host
// protocol's senders and parts not on this target yet (publishing bindings,
// the control-change occurrence). The least table publishes nothing, sends
// no remote value, signals no change, and shows a DCO on a connected host
// with a plain 1114; the application installs the message set's value
// sender and the senders' host display (qxsource/app/serverseams.cpp).
struct FPDCOSeams {
    void (*publish)(QXDataSpaceHeader* ds, int32 dcoIndex);
    void (*sendRemoteValue)(void* conn, QXDataSpaceHeader* ds, int32 dcoIndex);
    void (*controlChanged)(QXDataSpaceHeader* ds, int32 dcoIndex, int32 toClient);
    void (*remoteDCOChanged)(QXDataSpaceHeader* ds, int32 dcoIndex);
    // Host display update of one DCO (kOpScheduleUpdateDCODisplay).
    void (*hostDisplay)(QXDataSpaceHeader* ds, int32 dcoIndex);
    int32 (*hostConnected)();
};
extern const FPDCOSeams kFPDCOSeamsLeast;
extern QXSeam<FPDCOSeams> gFPDCOSeams;
