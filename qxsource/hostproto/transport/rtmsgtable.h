// The host protocol's message table: for every opcode the target receives,
// its acknowledgement, the answer for a channel that names no valid VI and
// the part whose routine does its work; for every opcode whose body another
// part builds, that part. The routines and builders are the handlers' (a
// floor above the transport): they register them by opcode through the
// handler seam (rthandlerseams.h); hostproto/rtmsgroutines.cpp says which routine
// answers which message.
//
// A row's routine answers only while its part is active (between the part's
// start and its end, RQXSetPartActive); before and after, the row answers as
// a target without VIs does (rtcommand.cpp) and a sent message is built
// with its header and the default body (rtpacket.cpp). Parts are switched on
// the main thread; the table is read there and on the write pump.
#pragma once

#include "qxtypes.h"

class RTEmbConnection;
struct RTProtoMsg;

// A routine answering one received opcode: 1 to keep reading, 0 to stop (it
// then resumes reading itself, or the connection has closed). dataSpace is
// the resolved channel's data space (may be null).
using RQXHandler = int32 (*)(RTEmbConnection* conn, UHandle dataSpace);

// A builder of one sent opcode: appends to the packet in handle (92 header
// bytes already filled, *size 92) and answers 0, or an error (nothing is
// then sent). dataSpace is null when the message's VI is gone.
using RQXBuilder = MgErr (*)(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);

// The parts of the host protocol whose routines answer rows of the table.
enum class RQXPart : int32 {
    kAlways,    // the table's own answers, no part to start
    kSyncCalls, // rtsync.cpp: the engine's synchronous calls to the host
    kErrLog,    // rterrlog.cpp: the engine's error log
    kSettings,  // rtsettings.cpp: time, configuration, library checks
    kServices,  // rtservices.cpp: password and library images
    kVIHost,    // rtdownload.cpp: downloads, attaching, closing
    kExec,      // rtexec.cpp: runs, queues, profiling, hierarchy
    kPanel,     // rtpanel.cpp: front-panel values
    kAttrs,     // rtattrs.cpp: attribute calls
    kFPUpdates, // updatequeue.cpp: update elements the host releases
    kTags,      // the tag lists, through the tag seam (rttagseams.h)
    kCount
};

// How a row answers a channel that names no valid VI.
enum class RQXNoVI : int32 {
    kNotNeeded,       // no VI needed
    kErrChannelNotVI, // error 1026 and the work skipped
    kErrNotInMemory,  // error 1004
    kIgnored,         // no work, no ack
    kErrNodeRange,    // error 16 (node and element rows)
    kPartAnswers,     // the work is the part's routine; without it the
                      // answers of a target without VIs (rtcommand.cpp)
};

struct RQXReceivedRow {
    int32 opcode;
    int32 ack; // 0: none
    RQXNoVI noVI;
    bool ackNoDS; // the ack carries no data space
    RQXPart part; // whose routine (rthandlerseams.h) does the work, if any
};

struct RQXSentRow {
    int32 opcode;
    RQXPart part; // whose builder (rthandlerseams.h) makes the body
};

// The row of a received opcode (null: not one this target handles).
const RQXReceivedRow* RQXFindReceivedRow(int32 opcode);
// The routine answering a received opcode now (null: its part is not
// active or the row has none; the table's answer applies).
RQXHandler RQXActiveHandler(int32 opcode);
// The builder of a sent opcode now (null: the default body).
RQXBuilder RQXActiveBuilder(int32 opcode);

// Starts (on) or ends (off) a part's rows. Main thread.
void RQXSetPartActive(RQXPart part, bool on);
bool RQXPartActive(RQXPart part);
