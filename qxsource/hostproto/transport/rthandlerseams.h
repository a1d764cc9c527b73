// What the host protocol's transport asks of its handlers, the floor above
// it: the routines that answer received opcodes and build the bodies of sent
// ones (by opcode; the message table says which part each belongs to), and
// the VI side of the connection (channels, data spaces, what a close lets
// go of, the main thread's owed work).
//
// The least table answers as a target without VIs and without handlers:
// no routine for any opcode (the table's own answers apply), no channel, no
// VI in memory, nothing to let go of. The application installs the
// handlers' table (qxsource/app/hostseams_app.cpp) before the listener runs.
// Read on the main thread and on posting threads (RQXMsgInit).
#pragma once

#include "mgsource/main/eventq.h"
#include "qxseams.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxtypes.h"

class RTEmbConnection;

// The password check's answer when no memory was left to check it.
constexpr int32 kRQXPasswordUnchecked = -1;

// A handler's routine for one received opcode.
struct RQXRoutineRow {
    int32 opcode;
    RQXHandler handler;
};

// A handler's builder of one sent opcode's body.
struct RQXBuilderRow {
    int32 opcode;
    RQXBuilder builder;
};

struct RQXHandlerSeams {
    // The routines of received opcodes and the builders of sent ones
    // (each opcode at most once; an opcode without a row has none).
    const RQXRoutineRow* routines;
    int32 routineCount;
    const RQXBuilderRow* builders;
    int32 builderCount;

    // Start-up and shutdown of the handlers' services: before the listener
    // (the application path settings, the target services), while the
    // listener runs (the VI Server's answer on or off), and the error log's
    // end.
    MgErr (*servicesInit)();
    void (*viServerAnswer)(bool on);
    void (*errLogShutdown)();
    // A host's connect record was accepted: the engine's error texts are
    // asked for once (kOpRequestErrorList).
    MgErr (*sendRequestErrorList)();

    // The VI side of a data space named in a message.
    uInt32 (*viChannelIdOf)(UHandle dataSpace);
    int32 (*viHostChannelOf)(UHandle dataSpace);
    UHandle (*viResolveChannel)(uInt32 channelId);
    bool (*viMainDataSpaceInMemory)(UHandle dataSpace);
    bool (*viKnownDataSpace)(UHandle dataSpace);
    int32 (*viCount)();

    // The connection closes: its VIs, channels, synchronous calls and tags
    // let go of it (in that order); answers the VIs' error.
    MgErr (*connectionClosing)(RTEmbConnection* conn);
    // A clump waiting for the host's synchronize answer goes back to its run
    // queue (the answer came, or the connection is deleted).
    void (*hostRequeue)(int32 qeIndex, UHandle dataSpace);
    // The main thread's host work looked at on every pass (pending resets,
    // owed cancels, deletions, reference changes and download marks).
    void (*lookAtOwedWork)();
    // A remote VI event (kind 1000, sub-kind 19) on the main thread.
    void (*remoteVIEvent)(const WEventRec* ev);
    // The main thread's end of a multi-step debug request (kind 1171).
    void (*finishMultiDebugStep)(const int32* words);
    // The root password check of a connect record or of kOpConfirmPassword
    // (the handlers' RQXCheckPassword).
    int32 (*checkPassword)(const uChar* data, int32 size, bool pascalString, uInt32 peer);
    // The connection's object-reference visitor and its property or method
    // calls to the host (RTEmbConnection's overrides).
    void* (*proxifyVisitor)(RTEmbConnection* conn);
    int32 (*sendAttrCall)(RTEmbConnection* conn, int32 completion, int32 dataSpace, int32 call);
};

extern const RQXHandlerSeams kRQXHandlerSeamsLeast;
extern QXSeam<RQXHandlerSeams> gRQXHandlerSeams;
