// Dispatch of received host packets (RTEmbConnection::CommandAction) and the
// acknowledgement route.
//
// Each received opcode's row (rtmsgtable.cpp) names its acknowledgement, its
// answer for a channel that names no valid VI and the part whose routine
// (the handlers', through the handler seam) does its work; while that part
// is not active the row answers as a target without VIs does
// (RQXAnswerAsAbsent). The received header's words go to the answers as an
// RQXReceived, every answer leaves as one RQXReply. Runs on the main thread
// only (NC completions and application events); the in-command-action flag
// is module state of rtconn.
#include "qxsource/hostproto/transport/rtcommand.h"

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/transport/rthandlerseams.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/hostproto/transport/rtserverseams.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"

namespace {

int32 gHostLink = 0;

const RQXReceivedRow* FindRow(int32 op) {
    return RQXFindReceivedRow(op);
}

bool ValidVI(UHandle ds) {
    return ds && gRQXHandlerSeams.Now().viMainDataSpaceInMemory(ds);
}

void Ack(const RQXReceived& pkt, UHandle ds, int32 ackOp, MgErr err, int32 extra = 0) {
    RQXSendReply(RQXReply{ackOp, pkt.seq, err, extra, ds, pkt.hostChannel});
}

// The acknowledgement of a command whose only answer it is (a ping, a
// sync): when no event is waiting on the main thread, none could have put
// a message for the host ahead of it, so it is queued for the host here, as
// its event would have queued it one main-loop pass later; it then leaves in
// this pass's write step instead of the next one's. Otherwise it takes the
// event route behind what is waiting, as every other ack does.
void AckNow(const RQXReceived& pkt, UHandle ds, int32 ackOp, MgErr err, int32 extra = 0) {
    if (WEventQueueCount() != 0) return Ack(pkt, ds, ackOp, err, extra);
    if (!RTConnectionActive()) return;
    RQXQueueReply(RQXReply{ackOp, pkt.seq, err, extra, ds, pkt.hostChannel});
}

int32 NoTCPServer() {
    return 0;
}
MgErr NoTCPServerToSet(int32) {
    return kMgErrNone;
}

bool AnyVIInMemory() {
    QXVIListHold hold;
    return VIListHead() != nullptr;
}

// kOpCleanUpTestSet: every VI goes (the host's attached ones too; the
// channels that named them no longer resolve). The clean-up stops the TCP
// VI Server; a listener that ran before runs again once the ack is on its
// way. A VI that stays (still running after its reset) is reported; the
// request is acknowledged either way. The resets of running VIs end
// together within one reset wait bound, as the quit's do within its own:
// a VI whose run neither ends nor gives up its thread for good holds the
// request once, not once for each such VI.
void CleanUpTestSetRequest(const RQXReceived& request, int32 ackOp) {
    const int32 status = gRQXServerSeams.Now().tcpStatus();
    SetDisposalResetBound(ExecGetParams().resetWaitMs);
    CleanUpTestSet(0);
    SetDisposalResetBound(-1);
    if (AnyVIInMemory())
        DPrintf("RTEmbConnection::CommandAction: kOpCleanUpTestSet: CleanUpTestSet did not clean up all VIs");
    Ack(request, nullptr, ackOp, kMgErrNone);
    if (status != 0) {
        WSleep(100);
        gRQXServerSeams.Now().tcpSetStatus(1);
    }
}

} // namespace

const RQXServerSeams kRQXServerSeamsLeast = {&NoTCPServer, &NoTCPServerToSet};
constinit QXSeam<RQXServerSeams> gRQXServerSeams{&kRQXServerSeamsLeast};

RQXReceived RQXReceivedOf(const RTEmbConnection* c) {
    return RQXReceived{uInt32(c->HeaderW(0)), c->HeaderW(1), c->HeaderW(2), uInt32(c->HeaderW(3))};
}

RQXReply RQXReplyTo(const RTEmbConnection* c, int32 ackOpcode, MgErr error, UHandle dataSpace, int32 extra) {
    return RQXReply{ackOpcode, uInt32(c->HeaderW(0)), error, extra, dataSpace, c->HeaderW(2)};
}

// The words are taken once, at entry: the clean-up waits for resets, and a
// wait may read further packets into the connection's header.
int32 RQXAnswerAsAbsent(RTEmbConnection* c, UHandle ds) {
    const RQXReceived pkt = RQXReceivedOf(c);
    const RQXReceivedRow* row = FindRow(pkt.op);
    switch (pkt.op) {
    case kOpDoResetCommand:
        // The reset runs from the remote VI event, which also resumes reading.
        RQXPostRemoteVIEvent(kOpDoResetCommand, ds, pkt.hostChannel, pkt.seq, 1);
        return 0;
    case kOpDoReset:
        if (!ValidVI(ds)) return 1;
        RQXPostRemoteVIEvent(kOpDoReset, ds, pkt.hostChannel, pkt.seq, 1);
        return 0;
    case kOpQuit:
        RQXPostRemoteVIEvent(kOpQuit, nullptr, pkt.hostChannel, pkt.seq, 0);
        return 0;
    case kOpDisconnect:
        RQXCloseConnection(kMgErrNone);
        return 0;
    case kOpReportHierInfo:
        // The hierarchy report itself (kOpQXHierInfo) needs the VIs.
        c->WriteQueue().mReserved ^= 1;
        return 1;
    case kOpDebuging:
        RQXSetMessagePrinting(!RQXMessagePrinting());
        return 1;
    case kOpDllImage: {
        const int32 n = c->TailSize();
        ReceiveDllImage(c->Tail(), n);
        if (RQXLastError() != kMgErrNone && c == RQXCurrentConnection() && c->mReadBuffer &&
            DSGetHandleSize(c->mReadBuffer) > kRQXBufferSize)
            DSSetHandleSize(c->mReadBuffer, kRQXBufferSize);
        // A fetch in progress pumps the connection itself; otherwise reading
        // goes on here (an unrequested image must not stall the link).
        return DllTableExists() ? 0 : 1;
    }
    case kOpConfirmPassword: {
        // The tail is a flattened long string: big-endian length, bytes.
        const int32 result = gRQXHandlerSeams.Now().checkPassword(c->Tail(), c->TailSize(), false, c->mPeerAddr);
        if (result == kRQXPasswordUnchecked)
            Ack(pkt, ds, kOpConfirmPasswordAck, kMgErrMemFull, 0);
        else
            Ack(pkt, ds, kOpConfirmPasswordAck, kMgErrNone, result);
        return 1;
    }
    case kOpUpdateRemoteTagList:
        Ack(pkt, ds, kOpUpdateRemoteTagListAck, kMgErrNone);
        return 1;
    case kOpDownLoad:
        Ack(pkt, nullptr, kOpDownLoadAck, pkt.hostChannel == 0 ? kRQXErrNoChannel : kRQXErrVINotInMemory);
        return 1;
    case kOpDownLoadQXSB:
        Ack(pkt, nullptr, kOpDownLoadedQXSBAck, c->HeaderW(7) == 0 ? kRQXErrBadLength : kRQXErrVINotInMemory);
        return 1;
    case kOpEnQRunQ:
    case kOpDeQSSQ:
    case kOpEnqPrEQ:
    case kOpDeQNodeFlagEnQRunQ:
        Ack(pkt, row->ackNoDS ? nullptr : ds, row->ack, kRQXErrNodeRange);
        return 1;
    case kOpTestDLLLoadable:
        Ack(pkt, nullptr, row->ack, kMgErrNone);
        return 1;
    case kOpCleanUpTestSet:
        CleanUpTestSetRequest(pkt, row->ack);
        return 1;
    case kOpBuildAppFileImage:
        Ack(pkt, nullptr, row->ack, kRQXErrGeneric);
        return 1;
    default:
        if (row && row->ack) Ack(pkt, row->ackNoDS ? nullptr : ds, row->ack, kRQXErrVINotInMemory);
        return 1;
    }
}

namespace {

// Rows handled from the table: the answers for a channel without a valid
// VI, and the acks that need no VI at all.
int32 TableRow(RTEmbConnection* c, const RQXReceived& pkt, UHandle ds) {
    const RQXReceivedRow* row = FindRow(pkt.op);
    if (!row) return 1;
    MgErr err = kMgErrNone;
    int32 extra = 0;
    if (row->noVI != RQXNoVI::kNotNeeded && !ValidVI(ds)) {
        switch (row->noVI) {
        case RQXNoVI::kErrChannelNotVI:
            err = kRQXErrChannelNotVI;
            break;
        case RQXNoVI::kErrNotInMemory:
            err = kRQXErrVINotInMemory;
            break;
        case RQXNoVI::kErrNodeRange:
            err = kRQXErrNodeRange;
            break;
        default:
            return 1; // no work, no answer
        }
        if (row->ack) AckNow(pkt, row->ackNoDS || err ? nullptr : ds, row->ack, err);
        return 1;
    }
    if (pkt.op == kOpSync) extra = c->HeaderW(7);
    if (row->ack) AckNow(pkt, row->ackNoDS ? nullptr : ds, row->ack, err, extra);
    return 1;
}

} // namespace

// ---- CommandAction ----------------------------------------------------------------------------------

// A message whose work finds the heap full ends the connection, as any
// fatal connection error does: what it left undone cannot be answered for,
// and the close gives back the connection's channels and observers.
int32 RTEmbConnection::CommandAction(MgErr err) {
    if (err != kMgErrNone) return 0;
    const int32 op = HeaderW(1);
    try {
        return DispatchCommand();
    } catch (const std::bad_alloc&) {
        DPrintf("RTEmbConnection::CommandAction: no memory for opCode %d; the connection closes", int(op));
        RQXCloseConnection(kMgErrMemFull);
        return 0;
    }
}

int32 RTEmbConnection::DispatchCommand() {
    struct InCommand {
        InCommand() { RQXSetInCommandAction(1); }
        ~InCommand() { RQXSetInCommandAction(0); }
    } inCommand;
    const RQXReceived pkt = RQXReceivedOf(this);
    const RQXHandlerSeams& handlers = gRQXHandlerSeams.Now();
    UHandle ds = pkt.channelId ? handlers.viResolveChannel(pkt.channelId) : nullptr;
    PrintMessage(1, this);
    if (mLastReceived != 0 && MillisecCmp(pkt.seq, mLastReceived) <= 0)
        DWarn("RTEmbConnection::CommandAction: message received out of sequence (opCode = %d)", int(pkt.op));
    mLastReceived = pkt.seq;
    const int32 op = pkt.op;
    if (op > kOpUQSynchronize || (op != kOpUQSynchronize && !FindRow(op))) {
        DPrintf("RTEmbConnection::CommandAction: unknown opCode %d", int(op));
        return 1;
    }
    if (op == kOpUQSynchronize) {
        if (ValidVI(ds)) {
            const int32 qe = HeaderW(7);
            for (size_t i = 0; i < mSyncWaiters.size(); ++i) {
                if (mSyncWaiters[i].qeIndex == qe && mSyncWaiters[i].dataSpace == ds) {
                    mSyncWaiters.erase(mSyncWaiters.begin() + long(i));
                    handlers.hostRequeue(qe, ds);
                    return 1;
                }
            }
            DWarn("RTEmbConnection::CommandAction: kOpUQSynchronize: element not found");
        }
        return 1;
    }
    if (RQXHandler h = RQXActiveHandler(op)) return h(this, ds);
    const RQXReceivedRow* row = FindRow(op);
    return row->noVI == RQXNoVI::kPartAnswers ? RQXAnswerAsAbsent(this, ds) : TableRow(this, pkt, ds);
}

int32 RTEmbConnection::BuildPacket(RTProtoMsg* msg, UHandle handle, int32* size) {
    return RQXBuildPacket(this, msg, handle, size);
}

// ---- Acknowledgements ---------------------------------------------------------------------------------

// The reply's one packing: the event's words {sub-kind, kind 1190, data
// space, host channel, ack opcode, error, sequence, extra}; RQXHandleAppEvent
// hands the last six back to RQXFinishWriteToFiFoQue.
MgErr RQXSendReply(const RQXReply& r) {
    if (!RTConnectionActive()) return kMgErrNone;
    WEventRec ev{};
    ev.kind = kRQXEvKindInternal;
    ev.window = WWindowFromValue(kWAppWindow);
    const int32 w[8] = {kRQXSubAck, kOpAckOpCode,   int32(intptr_t(r.dataSpace)), r.hostChannel,
                        r.opcode,   int32(r.error), int32(r.ackedSequence),       r.extra};
    std::memcpy(ev.data, w, sizeof w);
    return WEventQueuePost(&ev, 0, kWKeyLast);
}

void RQXQueueReply(const RQXReply& r) {
    const bool valid = r.dataSpace && gRQXHandlerSeams.Now().viMainDataSpaceInMemory(r.dataSpace);
    RTProtoMsg m;
    RQXMsgInit(&m, r.opcode, valid ? r.dataSpace : nullptr);
    m.hostChannel = r.hostChannel;
    m.arg1 = int32(r.ackedSequence);
    m.arg2 = int32(r.error);
    m.arg3 = r.extra;
    RQXPostMessage(&m);
}

void RQXFinishWriteToFiFoQue(int32 kind, const int32* words) {
    auto ds = reinterpret_cast<UHandle>(intptr_t(words[0]));
    switch (kind) {
    case kOpAckOpCode:
        RQXQueueReply(RQXReply{words[2], uInt32(words[4]), MgErr(words[3]), words[5], ds, words[1]});
        return;
    case kOpEmptySSQAndEnQRunQ:
        if (ds && gRQXHandlerSeams.Now().viMainDataSpaceInMemory(ds)) {
            RTProtoMsg m;
            RQXMsgInit(&m, kOpEmptySSQAndEnQRunQ, ds);
            RQXPostMessage(&m);
        }
        return;
    case kOpDoMultiDebugStep:
        gRQXHandlerSeams.Now().finishMultiDebugStep(words);
        return;
    default:
        DWarnInternal("RQXFinishWriteToFiFoQue got unhandled opcode");
        return;
    }
}

MgErr RQXPostRemoteVIEvent(int32 kind, UHandle dataSpace, int32 hostChannel, uInt32 sequence, int32 resumeReading) {
    WEventRec ev{};
    ev.kind = kRQXEvKindRemote;
    ev.window = WWindowFromValue(kWAppWindow);
    const RTEmbConnection* c = RQXCurrentConnection();
    const int32 w[7] = {kRQXSubRemoteVIEvent, kind,          int32(intptr_t(dataSpace)), hostChannel,
                        int32(sequence),      resumeReading, int32(c ? c->mConnId : 0)};
    std::memcpy(ev.data, w, sizeof w);
    return WEventQueuePost(&ev, 0, kWKeyLast);
}

uInt32 RQXEngineVersion() {
    // The application's packed version word (the one its resource file must
    // carry), not a protocol constant.
    return kAppEngineVersion;
}

int32 RQXHostLinkFlag() {
    return gHostLink;
}

void RQXSetHostLinkFlag(int32 on) {
    gHostLink = on;
}
