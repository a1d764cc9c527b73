// The FPServerSeams table fpconn.cpp calls through, apart from its module's header (fpconn.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/fpconn.h"

// What the server needs of the message set (fpcommand.cpp). The least table
// is the real one, the message set's (kFPMsgSetServerSeams, fpmsgset.h), and
// nothing installs another: tests of the transport scope their own message
// set. kFPServerSeamsLeast answers as for an absent message set (no VI
// references, no observers, no commands beyond the transport's own), the
// base such a table starts from.
struct FPServerSeams {
    // VI references of the connection: release one that the connection held
    // (its observers removed first); false when it does not resolve.
    bool (*releaseVIRef)(FPServerConnection* conn, int32 viRef);
    // Resolves a VI reference to its VI (null when it does not).
    void* (*resolveVIRef)(int32 viRef);
    // The VI's name (false without one).
    bool (*viName)(void* vi, uChar name[256]);
    // The traffic ring of this connection's remote observer of the VI for one
    // direction (null without such an observer).
    FPTrafficRing* (*observerRing)(void* vi, FPServerConnection* conn, int32 received);
    // Remote VI events (sub-kind 36): kind 18, 19, 33 or 34 for the VI.
    bool (*isVIInMemory)(void* vi);
    void (*remoteVIEvent)(int32 kind, void* vi, int32 arg);
    // Received opcodes and sent opcodes beyond the transport's own.
    int32 (*command)(FPServerConnection* conn);
    // Status of this connection's remote observer of the VI: false without one.
    bool (*observerStatus)(void* vi, FPServerConnection* conn, int32* status, uInt32* createdSecs, uInt32* changedSecs,
                           int32* deadlineSecs);
};
extern const FPServerSeams kFPServerSeamsLeast;
extern QXSeam<FPServerSeams> gFPServerSeams;
