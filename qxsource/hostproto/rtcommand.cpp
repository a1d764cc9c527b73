// Dispatch of received host packets (RTEmbConnection::CommandAction) and the
// acknowledgement route.
//
// Owns the table of received opcodes: for each, its acknowledgement, the
// error for a channel that names no valid VI and whether the ack carries the
// data space. Rows whose work belongs to VIs, channels, execution or other
// host-protocol parts go to the handlers registered for them (rtregistry.h);
// without one they answer as for an absent VI. Runs on the main thread only (NC completions and
// application events); the in-command-action flag is module state of rtconn.
#include "qxsource/hostproto/rtcommand.h"

#include <cstring>

#include "mgsource/dbgtools.h"
#include "mgsource/fetchdll.h"
#include "mgsource/memory.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtregistry.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/appresfile.h"

namespace {

int32 gHostLink = 0;

// How a row treats a channel that names no valid VI.
enum RowPolicy : int32 {
    kAlways,      // no VI needed
    kVIOr1026,    // error 1026 and the work skipped
    kVIOr1004,    // error 1004
    kVIOrNothing, // no work, no ack
    kVIOr16,      // error 16 (node and element rows)
    kHandlerOnly, // the work is another part's handler; its default answers
};

struct Row {
    int32 opcode;
    int32 ack; // 0: none
    RowPolicy policy;
    bool ackNoDS; // the ack carries no data space
};

// Received opcodes this target handles. Work on valid VIs happens in the
// VI operation seam (a registered handler of the opcode); this table gives
// the answers for everything else.
constexpr Row kRows[] = {
    {kNoOp, 0, kAlways, false},
    {kOpPing, kOpPingAck, kAlways, true},
    {kOpAttach, kOpAttachAck, kHandlerOnly, false},
    {kOpDoRunCommand, kOpDoRunCommandAck, kHandlerOnly, false},
    {kOpDoResetCommand, 0, kHandlerOnly, false},
    {kOpUserUpdateDCODisplay, kOpUserUpdateDCODisplayAck, kVIOr1004, false},
    {kOpContinuousUpdate, kOpContinuousUpdateAck, kVIOr1004, true},
    {kOpNoUpdate, kOpNoUpdateAck, kVIOr1004, true},
    {kOpDownLoad, kOpDownLoadAck, kHandlerOnly, false},
    {kOpDisconnect, 0, kHandlerOnly, false},
    {kOpQuit, 0, kHandlerOnly, false},
    {kOpCloseInstrument, 0, kHandlerOnly, false},
    {kOpReportHierInfo, 0, kHandlerOnly, false},
    {kOpGetDCOVal, 0, kVIOrNothing, false},
    {kOpCloseApp, kOpCloseAppAck, kHandlerOnly, false},
    {kOpCleanUpTestSet, kOpCleanedUpTestSet, kHandlerOnly, true},
    {kOpDownLoadQXSB, kOpDownLoadedQXSBAck, kHandlerOnly, false},
    {kOpDoFreeRun, kOpDoFreeRunAck, kHandlerOnly, false},
    {kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, kVIOr1026, false},
    {kOpDSWindowStatus, 0, kVIOrNothing, false},
    {kOpSync, kOpSyncAck, kAlways, false},
    {kOpNodeFlag, kOpNodeFlagAck, kVIOr16, true},
    {kOpSetVIState, kOpSetInstrStateAck, kVIOr1026, false},
    {kOpSetDSNodeDBGFlagsFlag, kOpSetDSNodeDBGFlagsFlagsAck, kVIOr1026, false},
    {kOpUpdateStepDebugFlags, kOpUpdateStepDebugFlagsAck, kVIOr1026, false},
    {kOpEnQRunQ, kOpEnQRunQAck, kHandlerOnly, true},
    {kOpDelQEFromHiliteList, kOpDelQEFromHiliteListAck, kVIOr1026, false},
    {kOpCanGo, kOpCanGoAck, kVIOr1026, false},
    {kOpCallGoProc, kOpCallGoProcAck, kVIOr1026, false},
    {kOpSetVIFreeRun, kOpSetVIFreeRunAck, kVIOr1026, false},
    {kOpSetVINoFreeRun, kOpSetVINoFreeRunAck, kVIOr1026, false},
    {kOpResetVI, kOpResetVIAck, kVIOr1026, false},
    {kOpResume, kOpResumeAck, kVIOr1026, false},
    {kOpDeQSSQ, kOpDeQSSQAck, kHandlerOnly, false},
    {kOpEmptyHiliteList, kOpEmptyHiliteListReply, kVIOr1026, false},
    {kOpRetryCore, kOpRetryCoreAck, kVIOr1026, false},
    {kOpEnqPrEQ, kOpEnqPrEQAck, kHandlerOnly, false},
    {kOpSetOrClearVIFlags, kOpSetOrClearVIFlagsReply, kVIOr1026, false},
    {kOpDeQNodeFlagEnQRunQ, kOpDeQNodeFlagEnQRunQAck, kHandlerOnly, true},
    {kOpEmptySSQAndEnQRunQ, kOpEmptySSQAndEnQRunQAck, kVIOr1026, false},
    {kOpAZMemStats, kOpAZMemStatsAck, kAlways, false},
    {kOpSetLoggingFlag, kOpSetLoggingFlagAck, kVIOr1026, false},
    {kOpSetviWindowFlag, kOpSetviWindowFlagAck, kVIOr1026, false},
    {kOpSetviSuspendFlag, kOpSetviSuspendFlagAck, kVIOr1026, false},
    {kOpSetPriorityAck, kOpSetPriorityAckReply, kVIOr1026, false},
    {kOpFPHeapOpValueUpdate, 0, kVIOrNothing, false},
    {kOpDoDDOAttrCallDone, 0, kHandlerOnly, false},
    {kOpDoReset, 0, kHandlerOnly, false},
    {kOpSetSystemTime, 0, kHandlerOnly, false},
    {kOpDebuging, 0, kHandlerOnly, false},
    {kOpDllImage, 0, kHandlerOnly, false},
    {kOpFPDCOOpFlagsSet, 0, kVIOrNothing, false},
    {kOpCodeSetAllDfltMsg, 0, kVIOrNothing, false},
    {kOpSetPTabCallFlags, 0, kVIOrNothing, false},
    {kOpHQXReqHiliteFlags, 0, kVIOrNothing, false},
    {kOpTurnProfileOn, 0, kHandlerOnly, false},
    {kOpTurnProfileOff, 0, kHandlerOnly, false},
    {kOpHQXReqProfileData, 0, kHandlerOnly, false},
    {kOpOneButtonAlertAck, 0, kHandlerOnly, false},
    {kOpTwoButtonAlertAck, 0, kHandlerOnly, false},
    {kOpDownLoadRequestAck, 0, kHandlerOnly, false},
    {kOpVIHasReferences, kOpVIHasReferencesAck, kAlways, true},
    {kOpSetVIEdit, kOpCloseAppAck, kHandlerOnly, false},
    {kOpPingReplyToEqx, 0, kHandlerOnly, false},
    {kOpGetCfgInfo, kOpGetCfgInfoAck, kAlways, false},
    {kOpSendCfgInfo, 0, kHandlerOnly, false},
    {kOpGetEmbeddedPath, kOpGetEmbeddedPathAck, kAlways, false},
    {kOpConfirmPassword, kOpConfirmPasswordAck, kHandlerOnly, false},
    {kOpGetEQXErrors, kOpGetEQXErrorsAck, kAlways, false},
    {kOpClearEQXErrors, kOpClearEQXErrorsAck, kAlways, false},
    {kOpReleaseAppRes, 0, kHandlerOnly, false},
    {kOpTestDLLLoadable, kOpTestDLLLoadableAck, kHandlerOnly, true},
    {kOpBuildAppFileImage, kOpCopyBuildAppFileAck, kHandlerOnly, true},
    {kOpClearChartHistory, 0, kVIOrNothing, false},
    {kOpSignalFPActivity, 0, kVIOrNothing, false},
    {kOpDownloadErrorList, 0, kHandlerOnly, false},
    {kOpUpdateRemoteTagList, kOpUpdateRemoteTagListAck, kHandlerOnly, false},
    {kOpControlVI, 0, kVIOrNothing, false},
};

const Row* FindRow(int32 op) {
    for (const Row& r : kRows)
        if (r.opcode == op) return &r;
    return nullptr;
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

// The default handler of the rows whose work lives in other parts: what a
// target without the VI answers.
int32 AbsentVIHandler(RTEmbConnection* c, UHandle ds) {
    const Row* row = FindRow(gPkt.op);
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
    case kOpCleanUpTestSet:
        Ack(nullptr, row->ack, kMgErrNone);
        return 1;
    case kOpBuildAppFileImage:
        Ack(nullptr, row->ack, kRQXErrGeneric);
        return 1;
    default:
        if (row && row->ack) Ack(row->ackNoDS ? nullptr : ds, row->ack, kRQXErrVINotInMemory);
        return 1;
    }
}

// Rows handled from the table: the answers for a channel without a valid
// VI, and the acks that need no VI at all.
int32 TableRow(RTEmbConnection* c, UHandle ds) {
    const Row* row = FindRow(gPkt.op);
    if (!row) return 1;
    MgErr err = kMgErrNone;
    int32 extra = 0;
    if (row->policy != kAlways && !ValidVI(ds)) {
        switch (row->policy) {
        case kVIOr1026:
            err = kRQXErrChannelNotVI;
            break;
        case kVIOr1004:
            err = kRQXErrVINotInMemory;
            break;
        case kVIOr16:
            err = kRQXErrNodeRange;
            break;
        default:
            return 1; // no work, no answer
        }
        if (row->ack) Ack(row->ackNoDS || err ? nullptr : ds, row->ack, err);
        return 1;
    }
    if (gPkt.op == kOpSync) extra = c->HeaderW(7);
    if (row->ack) Ack(row->ackNoDS ? nullptr : ds, row->ack, err, extra);
    return 1;
}

} // namespace

// ---- CommandAction ----------------------------------------------------------------------------------

int32 RTEmbConnection::CommandAction(MgErr err) {
    if (err != kMgErrNone) return 0;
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
    if (RQXHandler h = RQXGetHandler(op)) return h(this, ds);
    const Row* row = FindRow(op);
    return row->policy == kHandlerOnly ? AbsentVIHandler(this, ds) : TableRow(this, ds);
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
