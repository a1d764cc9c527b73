// The FPObserverSeams table fpobserver.cpp calls through, apart from its module's header (fpobserver.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/fpobserver.h"

// What observers need of the remote-panel message set and the host
// protocol. The least table is the real one, the message set's
// (kFPMsgSetObserverSeams, fpmsgset.h), and nothing installs another: tests
// of the observers scope their own (the clock among them).
// kFPObserverSeamsLeast sends nothing and answers as a connection that took
// the message, resolves no VI reference, asks the time manager for the time,
// and posts the real host-protocol status message: the message set uses
// some of its entries, and a test's table starts from it.
struct FPObserverSeams {
    // Remote-panel message msg for panelTag and viRef; pendingRef (may be
    // null) is the completion record passed along.
    MgErr (*sendRemote)(ProtocolConnection* conn, int32 msg, int32 panelTag, int32 viRef, void* pendingRef);
    // A pending dialog reference for a remote menu request (null: out of memory).
    void* (*newPendingRef)();
    void (*freePendingRef)(void* ref);
    // Flattened VI Server property request over conn; 55 with *pendingRef set.
    MgErr (*requestProperty)(ProtocolConnection* conn, VIRec* vi, const void* params, int32 size, void** pendingRef);
    // The VI a VI reference names (null when it does not resolve).
    VIRec* (*resolveVIRef)(int32 viRef);
    // Tells the host the primary observer's status of vi.
    void (*sendObserverStatus)(VIRec* vi, int32 status);
    // Seconds since 1904 (the traffic rings and status times).
    uInt32 (*now)();
};
extern const FPObserverSeams kFPObserverSeamsLeast;
extern QXSeam<FPObserverSeams> gFPObserverSeams;
