// Where the host protocol meets the parts of the engine that know VIs, their
// channels, execution and debugging. Until those parts install their own,
// every seam answers as for a target without VIs: no channel resolves, no data
// space is valid, handlers acknowledge with "VI not in memory" (1004) or the
// error the row gives for an absent VI, and builders send headers only.
//
//     RQXHostSeams s = RQXGetSeams();
//     s.resolveChannel = MyChannelLookup;             // a later part
//     RQXSetSeams(&s);
//     RQXSetHandler(kOpDownLoad, MyFinishDownLoad);   // one received opcode
//     RQXSetBuilder(kOpVIStateInfo, MyStateInfo);     // one sent opcode
//
// Install seams at start-up, before the listener runs (main thread).
#pragma once

#include "mgsource/eventq.h"
#include "qxtypes.h"

class RTEmbConnection;
struct RTProtoMsg;

struct RQXHostSeams {
    // The data space a channel id names (null for 0 or an unknown id).
    UHandle (*resolveChannel)(uInt32 channelId);
    // The data space of the VI whose channel has this host channel (null).
    UHandle (*dataSpaceOfHostChannel)(int32 hostChannel);
    // A data space's channel id and host channel (0 without a channel).
    uInt32 (*channelIdOf)(UHandle dataSpace);
    int32 (*hostChannelOf)(UHandle dataSpace);
    // True when the handle is the main data space of a VI in memory, or any
    // data space the engine knows.
    bool (*isMainDataSpaceInMemory)(UHandle dataSpace);
    bool (*isKnownDataSpace)(UHandle dataSpace);
    // Number of VIs in memory (the target's connect record).
    int32 (*viCount)();
    // A remote VI event (kind 1000, sub-kind 19) on the main thread: words
    // {19, kind, data space, host channel, sequence, resume reading}.
    void (*remoteVIEvent)(const WEventRec* ev);
    // The work of a close for the VIs, channels, observers and tags of the
    // closing connection (host address given); 0 or the error to answer.
    MgErr (*connectionClosing)(RTEmbConnection* conn, uInt32 hostAddress);
    // Puts a waiting queue element back on its run queue (synchronize
    // answers and waiters released at close).
    void (*requeue)(int32 qeIndex, UHandle dataSpace);
    // The target's root password check (1 accepts).
    int32 (*passwordVerify)(const char* password);
    // Quit the application (remote VI event 12).
    void (*quitApplication)();
};

RQXHostSeams RQXGetSeams();
void RQXSetSeams(const RQXHostSeams* seams); // null restores the defaults

// A handler of one received opcode: 1 to keep reading, 0 to stop (the
// handler then resumes reading itself, or the connection has closed).
// dataSpace is the resolved channel's data space (may be null).
using RQXHandler = int32 (*)(RTEmbConnection* conn, UHandle dataSpace);
void RQXSetHandler(int32 opcode, RQXHandler handler); // null restores the default
RQXHandler RQXGetHandler(int32 opcode);

// A builder of one sent opcode: appends to the packet in handle (92 header
// bytes already filled, *size 92) and answers 0, or an error (nothing is
// then sent). dataSpace is null when the message's VI is gone.
using RQXBuilder = MgErr (*)(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
void RQXSetBuilder(int32 opcode, RQXBuilder builder); // null restores the default
RQXBuilder RQXGetBuilder(int32 opcode);
