// The host protocol's message set: dispatch of received packets
// (CommandAction), acknowledgements through the application event queue,
// packet building (BuildPacket), byte-order conversion for hosts of the
// other byte order (EndianizePacket) and the message printer.
#pragma once

#include "qxsource/hostproto/transport/rtconn.h"
#include "qxtypes.h"

// One entry of a hierarchy report (kOpQXHierInfo): a 256-byte name, nine
// words, the flattened path.
constexpr int32 kRQXHierEntrySize = 296;

// Error codes of acknowledgements.
enum : MgErr {
    kRQXErrGeneric = 1,
    kRQXErrNodeRange = 16,
    kRQXErrBadLength = 74,
    kRQXErrVIState = 1000,
    kRQXErrVINotInMemory = 1004,
    kRQXErrNoChannel = 1011,
    kRQXErrChannelNotVI = 1026,
};

// One answer to a received message: the acknowledgement's opcode, the
// sequence number it acknowledges, its error, its extra word, the data
// space it names (null: none) and the host's channel. A handler fills one
// and hands it to RQXSendReply; the transport packs it once into the event
// that keeps its place behind everything posted before it, and queues its
// packet from it when that event comes round on the main thread.
struct RQXReply {
    int32 opcode;
    uInt32 ackedSequence;
    MgErr error;
    int32 extra;
    UHandle dataSpace;
    int32 hostChannel;
};

// The header words of a received packet that its answers name.
struct RQXReceived {
    uInt32 seq;        // word 0
    int32 op;          // word 1
    int32 hostChannel; // word 2
    uInt32 channelId;  // word 3
};
RQXReceived RQXReceivedOf(const RTEmbConnection* conn);

// The reply to the packet conn holds now (its sequence and host channel).
RQXReply RQXReplyTo(const RTEmbConnection* conn, int32 ackOpcode, MgErr error, UHandle dataSpace, int32 extra = 0);
// Sends a reply: built and queued on the main thread after every event
// posted before it. Nothing happens when no host is connected; one still
// queued when its host's connection closes is dropped with it.
MgErr RQXSendReply(const RQXReply& reply);
// Queues the reply's packet for the host now (main thread): the data space
// is named only while its VI is in memory.
void RQXQueueReply(const RQXReply& reply);
// The main thread's side of the acknowledgement route: kind 1190 (a reply:
// words {data space, host channel, ack opcode, error, sequence, extra}), 48
// and 1171.
void RQXFinishWriteToFiFoQue(int32 kind, const int32* words);
// Posts a remote VI event (kind 1000, window -2, sub-kind 19) for the
// current connection (word 6: its id). Its answer and the reading it resumes
// are for that connection only: a host that connects after it closed gets
// neither.
MgErr RQXPostRemoteVIEvent(int32 kind, UHandle dataSpace, int32 hostChannel, uInt32 sequence, int32 resumeReading);

// The answer to a received opcode whose part is not active: what a target
// without VIs (or without that part) answers, to the packet conn holds.
int32 RQXAnswerAsAbsent(RTEmbConnection* conn, UHandle dataSpace);
// The body of a sent opcode as built without its part (a header-only
// packet for most; the table's answers for the rest).
MgErr RQXBuildDefaultBody(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);

// Builds msg into handle: 1 when a packet of *size bytes is ready, 0 when
// nothing is to be sent (*size 0). Also used by RTEmbConnection::BuildPacket.
int32 RQXBuildPacket(RTEmbConnection* conn, RTProtoMsg* msg, UHandle handle, int32* size);
// Appends n bytes (null: zeros) to a packet being built (*size bytes so
// far), keeping its body-size word; builders of other modules use it.
MgErr RQXAppendToPacket(UHandle packet, int32* size, const void* bytes, int32 n);
// Converts a packet of size bytes built for this target into the other
// byte order (the opcode is read before the conversion).
void EndianizePacket(UPtr packet, int32 size);
// Prints a received (1) or sent (0) message while printing is on.
void PrintMessage(int32 received, RTEmbConnection* conn);
// Message printing switch (kOpDebuging toggles it).
int32 RQXMessagePrinting();
void RQXSetMessagePrinting(int32 on);

// The engine's packed version word, sent in the target's connect record.
uInt32 RQXEngineVersion();
// The host-link flag that RQXConnectedHostIP reads (set by other parts).
int32 RQXHostLinkFlag();
void RQXSetHostLinkFlag(int32 on);
