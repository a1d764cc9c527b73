// Dispatch of received host packets (RTEmbConnection::CommandAction) and the
// acknowledgement route.
//
// Each received opcode's row (rtmsgtable.cpp) names its acknowledgement, its
// answer for a channel that names no valid VI and the routine of the part
// that does its work; while that part is not active the row answers as a
// target without VIs does (RQXAnswerAsAbsent). Runs on the main thread only
// (NC completions and application events); the in-command-action flag is
// module state of rtconn.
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
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/transport/rtserverseams.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"

namespace {

int32 gHostLink = 0;

const RQXReceivedRow* FindRow(int32 op) {
    return RQXFindReceivedRow(op);
}

// The packet being handled (set by CommandAction for the default handlers).
struct Packet {
    uInt32 seq;
    int32 op;
    int32 hostChannel;
    uInt32 channelId;
};
Packet gPkt{};

bool ValidVI(UHandle ds) {
    return ds && RQXVIMainDataSpaceInMemory(ds);
}

void Ack(UHandle ds, int32 ackOp, MgErr err, int32 extra = 0) {
    RQXPostAck(ds, gPkt.hostChannel, ackOp, err, gPkt.seq, extra);
}

// The acknowledgement of a command whose only answer it is (a ping, a
// sync): when no event is waiting on the main thread, none could have put
// a message for the host ahead of it, so it is queued for the host here, as
// its event would have queued it one main-loop pass later; it then leaves in
// this pass's write step instead of the next one's. Otherwise it takes the
// event route behind what is waiting, as every other ack does.
void AckNow(UHandle ds, int32 ackOp, MgErr err, int32 extra = 0) {
    if (WEventQueueCount() != 0) return Ack(ds, ackOp, err, extra);
    if (!RTConnectionActive()) return;
    const int32 words[6] = {int32(intptr_t(ds)), gPkt.hostChannel, ackOp, int32(err), int32(gPkt.seq), extra};
    RQXFinishWriteToFiFoQue(kOpAckOpCode, words);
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
void CleanUpTestSetRequest(int32 ackOp) {
    // The request's words are kept: the clean-up waits for resets, and the
    // packet record is module state.
    const Packet request = gPkt;
    const int32 status = gRQXServerSeams.Now().tcpStatus();
    SetDisposalResetBound(ExecGetParams().resetWaitMs);
    CleanUpTestSet(0);
    SetDisposalResetBound(-1);
    if (AnyVIInMemory())
        DPrintf("RTEmbConnection::CommandAction: kOpCleanUpTestSet: CleanUpTestSet did not clean up all VIs");
    RQXPostAck(nullptr, request.hostChannel, ackOp, kMgErrNone, request.seq, 0);
    if (status != 0) {
        WSleep(100);
        gRQXServerSeams.Now().tcpSetStatus(1);
    }
}

} // namespace

const RQXServerSeams kRQXServerSeamsLeast = {&NoTCPServer, &NoTCPServerToSet};
constinit QXSeam<RQXServerSeams> gRQXServerSeams{&kRQXServerSeamsLeast};

int32 RQXAnswerAsAbsent(RTEmbConnection* c, UHandle ds) {
    const RQXReceivedRow* row = FindRow(gPkt.op);
    switch (gPkt.op) {
    case kOpDoResetCommand:
        // The reset runs from the remote VI event, which also resumes reading.
        RQXPostRemoteVIEvent(kOpDoResetCommand, ds, gPkt.hostChannel, gPkt.seq, 1);
        return 0;
    case kOpDoReset:
        if (!ValidVI(ds)) return 1;
        RQXPostRemoteVIEvent(kOpDoReset, ds, gPkt.hostChannel, gPkt.seq, 1);
        return 0;
    case kOpQuit:
        RQXPostRemoteVIEvent(kOpQuit, nullptr, gPkt.hostChannel, gPkt.seq, 0);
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
        const int32 result = RQXCheckPassword(c->Tail(), c->TailSize(), false, c->mPeerAddr);
        if (result == kRQXPasswordUnchecked)
            Ack(ds, kOpConfirmPasswordAck, kMgErrMemFull, 0);
        else
            Ack(ds, kOpConfirmPasswordAck, kMgErrNone, result);
        return 1;
    }
    case kOpUpdateRemoteTagList:
        Ack(ds, kOpUpdateRemoteTagListAck, kMgErrNone);
        return 1;
    case kOpDownLoad:
        Ack(nullptr, kOpDownLoadAck, gPkt.hostChannel == 0 ? kRQXErrNoChannel : kRQXErrVINotInMemory);
        return 1;
    case kOpDownLoadQXSB:
        Ack(nullptr, kOpDownLoadedQXSBAck, c->HeaderW(7) == 0 ? kRQXErrBadLength : kRQXErrVINotInMemory);
        return 1;
    case kOpEnQRunQ:
    case kOpDeQSSQ:
    case kOpEnqPrEQ:
    case kOpDeQNodeFlagEnQRunQ:
        Ack(row->ackNoDS ? nullptr : ds, row->ack, kRQXErrNodeRange);
        return 1;
    case kOpTestDLLLoadable:
        Ack(nullptr, row->ack, kMgErrNone);
        return 1;
    case kOpCleanUpTestSet:
        CleanUpTestSetRequest(row->ack);
        return 1;
    case kOpBuildAppFileImage:
        Ack(nullptr, row->ack, kRQXErrGeneric);
        return 1;
    default:
        if (row && row->ack) Ack(row->ackNoDS ? nullptr : ds, row->ack, kRQXErrVINotInMemory);
        return 1;
    }
}

namespace {

// Rows handled from the table: the answers for a channel without a valid
// VI, and the acks that need no VI at all.
int32 TableRow(RTEmbConnection* c, UHandle ds) {
    const RQXReceivedRow* row = FindRow(gPkt.op);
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
        if (row->ack) AckNow(row->ackNoDS || err ? nullptr : ds, row->ack, err);
        return 1;
    }
    if (gPkt.op == kOpSync) extra = c->HeaderW(7);
    if (row->ack) AckNow(row->ackNoDS ? nullptr : ds, row->ack, err, extra);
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
    gPkt.seq = uInt32(HeaderW(0));
    gPkt.op = HeaderW(1);
    gPkt.hostChannel = HeaderW(2);
    gPkt.channelId = uInt32(HeaderW(3));
    UHandle ds = gPkt.channelId ? RQXVIResolveChannel(gPkt.channelId) : nullptr;
    PrintMessage(1, this);
    if (mLastReceived != 0 && MillisecCmp(gPkt.seq, mLastReceived) <= 0)
        DWarn("RTEmbConnection::CommandAction: message received out of sequence (opCode = %d)", int(gPkt.op));
    mLastReceived = gPkt.seq;
    const int32 op = gPkt.op;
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
                    FPHostRequeue(qe, ds);
                    return 1;
                }
            }
            DWarn("RTEmbConnection::CommandAction: kOpUQSynchronize: element not found");
        }
        return 1;
    }
    if (RQXHandler h = RQXActiveHandler(op)) return h(this, ds);
    const RQXReceivedRow* row = FindRow(op);
    return row->noVI == RQXNoVI::kPartAnswers ? RQXAnswerAsAbsent(this, ds) : TableRow(this, ds);
}

int32 RTEmbConnection::BuildPacket(RTProtoMsg* msg, UHandle handle, int32* size) {
    return RQXBuildPacket(this, msg, handle, size);
}

// ---- Acknowledgements ---------------------------------------------------------------------------------

MgErr RQXPostAck(UHandle dataSpace, int32 hostChannel, int32 ackOpcode, MgErr error, uInt32 ackedSequence,
                 int32 extra) {
    if (!RTConnectionActive()) return kMgErrNone;
    WEventRec ev{};
    ev.kind = kRQXEvKindInternal;
    ev.window = WWindowFromValue(kWAppWindow);
    const int32 w[8] = {kRQXSubAck, kOpAckOpCode, int32(intptr_t(dataSpace)), hostChannel,
                        ackOpcode,  int32(error), int32(ackedSequence),       extra};
    std::memcpy(ev.data, w, sizeof w);
    return WEventQueuePost(&ev, 0, kWKeyLast);
}

void RQXFinishWriteToFiFoQue(int32 kind, const int32* words) {
    auto ds = reinterpret_cast<UHandle>(intptr_t(words[0]));
    const bool valid = ds && RQXVIMainDataSpaceInMemory(ds);
    switch (kind) {
    case kOpAckOpCode: {
        RTProtoMsg m;
        RQXMsgInit(&m, words[2], valid ? ds : nullptr);
        m.hostChannel = words[1];
        m.arg1 = words[4];
        m.arg2 = words[3];
        m.arg3 = words[5];
        RQXPostMessage(&m);
        return;
    }
    case kOpEmptySSQAndEnQRunQ:
        if (valid) {
            RTProtoMsg m;
            RQXMsgInit(&m, kOpEmptySSQAndEnQRunQ, ds);
            RQXPostMessage(&m);
        }
        return;
    case kOpDoMultiDebugStep:
        RQXFinishMultiDebugStep(words);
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
