// The handlers of received opcodes and the builders of sent ones that the
// parts of the host protocol which know VIs, execution and panels register
// at start-up. An opcode without a handler is answered as for a target
// without VIs ("VI not in memory", 1004, or the error its row gives); one
// without a builder is sent with its header only.
//
//     RQXSetHandler(kOpDownLoad, MyFinishDownLoad);   // one received opcode
//     RQXSetBuilder(kOpVIStateInfo, MyStateInfo);     // one sent opcode
//
// Register at start-up, before the listener runs (main thread).
#pragma once

#include "qxtypes.h"

class RTEmbConnection;
struct RTProtoMsg;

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

// Told when a host connection ends (main thread), with the connection's key
// (its mConnId), after its VIs and channels have let go of it.
using RQXConnectionEnded = void (*)(uInt32 connectionKey);
void RQXSetConnectionEnded(RQXConnectionEnded handler); // null: nobody is told
RQXConnectionEnded RQXGetConnectionEnded();
