// The host protocol's message table (rtmsgtable.h). Each received row names
// its acknowledgement, its answer for a channel without a valid VI, the part
// whose routine does its work and that routine; each sent row the builder
// of the message's body. The tag rows answer through the tag seam, the one
// part that lives above the host protocol.
#include "qxsource/hostproto/transport/rtmsgtable.h"

#include <atomic>
#include <cstddef>

#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/hostproto/rtsync.h"
#include "qxsource/hostproto/rttagseams.h"
#include "qxsource/hostproto/rtvicmds.h"
#include "qxsource/hostproto/updatequeue.h"

namespace {

int32 TagListRequest(RTEmbConnection* conn, UHandle dataSpace) {
    return gRQXTagSeams.Now().tagListRequest(conn, dataSpace);
}

MgErr TagListAck(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size) {
    return gRQXTagSeams.Now().tagListAck(conn, msg, dataSpace, handle, size);
}

using N = RQXNoVI;
using P = RQXPart;

// Received opcodes: {opcode, ack, no valid VI, ack without data space, part,
// routine}. A row without a routine (or whose part is not active) is
// answered by the table: its ack, or for kPartAnswers RQXAnswerAsAbsent
// (rtcommand.cpp), which also holds the few answers that need no part
// (reset, quit, disconnect, message printing).
constexpr RQXReceivedRow kReceived[] = {
    {kNoOp, 0, N::kNotNeeded, false, P::kAlways, nullptr},
    {kOpPing, kOpPingAck, N::kNotNeeded, true, P::kAlways, nullptr},
    {kOpAttach, kOpAttachAck, N::kPartAnswers, false, P::kVIHost, &FinishAttach},
    {kOpDoRunCommand, kOpDoRunCommandAck, N::kPartAnswers, false, P::kExec, &FinishDoRunCommand},
    {kOpDoResetCommand, 0, N::kPartAnswers, false, P::kAlways, nullptr},
    {kOpUserUpdateDCODisplay, kOpUserUpdateDCODisplayAck, N::kErrNotInMemory, false, P::kPanel, &RQXHandleUserUpdate},
    {kOpContinuousUpdate, kOpContinuousUpdateAck, N::kErrNotInMemory, true, P::kPanel, &RQXHandleContinuousUpdate},
    {kOpNoUpdate, kOpNoUpdateAck, N::kErrNotInMemory, true, P::kPanel, &RQXHandleContinuousUpdate},
    {kOpDownLoad, kOpDownLoadAck, N::kPartAnswers, false, P::kVIHost, &FinishDownLoad},
    {kOpDisconnect, 0, N::kPartAnswers, false, P::kAlways, nullptr},
    {kOpQuit, 0, N::kPartAnswers, false, P::kAlways, nullptr},
    {kOpCloseInstrument, 0, N::kPartAnswers, false, P::kVIHost, &DoCloseInstrument},
    {kOpReportHierInfo, 0, N::kPartAnswers, false, P::kExec, &RQXReportHierInfo},
    {kOpGetDCOVal, 0, N::kIgnored, false, P::kPanel, &RQXHandleGetDCOVal},
    {kOpCloseApp, kOpCloseAppAck, N::kPartAnswers, false, P::kVIHost, &DoSetVIEdit},
    {kOpCleanUpTestSet, kOpCleanedUpTestSet, N::kPartAnswers, true, P::kAlways, nullptr},
    {kOpDownLoadQXSB, kOpDownLoadedQXSBAck, N::kPartAnswers, false, P::kVIHost, &FinishDownLoadQXSB},
    {kOpDoFreeRun, kOpDoFreeRunAck, N::kPartAnswers, false, P::kExec, &FinishDoRunCommand},
    {kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, N::kErrChannelNotVI, false, P::kPanel, &RQXHandleFPHeapStatus},
    {kOpDSWindowStatus, 0, N::kIgnored, false, P::kExec, &RQXDSWindowStatus},
    {kOpSync, kOpSyncAck, N::kNotNeeded, false, P::kAlways, nullptr},
    {kOpNodeFlag, kOpNodeFlagAck, N::kErrNodeRange, true, P::kExec, &RQXNodeFlag},
    {kOpSetVIState, kOpSetInstrStateAck, N::kErrChannelNotVI, false, P::kExec, &RQXSetVIStateCmd},
    {kOpSetDSNodeDBGFlagsFlag, kOpSetDSNodeDBGFlagsFlagsAck, N::kErrChannelNotVI, false, P::kExec,
     &RQXSetDSNodeDbgFlagsCmd},
    {kOpUpdateStepDebugFlags, kOpUpdateStepDebugFlagsAck, N::kErrChannelNotVI, false, P::kExec,
     &RQXUpdateStepDebugFlags},
    {kOpEnQRunQ, kOpEnQRunQAck, N::kPartAnswers, true, P::kExec, &DoEnQRunQ},
    {kOpDelQEFromHiliteList, kOpDelQEFromHiliteListAck, N::kErrChannelNotVI, false, P::kExec, &RQXDelQEFromHiliteList},
    {kOpCanGo, kOpCanGoAck, N::kErrChannelNotVI, false, P::kExec, &RQXCanGo},
    {kOpCallGoProc, kOpCallGoProcAck, N::kErrChannelNotVI, false, P::kExec, &RQXCallGoProc},
    {kOpSetVIFreeRun, kOpSetVIFreeRunAck, N::kErrChannelNotVI, false, P::kExec, &RQXSetFreeRunCmd},
    {kOpSetVINoFreeRun, kOpSetVINoFreeRunAck, N::kErrChannelNotVI, false, P::kExec, &RQXSetFreeRunCmd},
    {kOpResetVI, kOpResetVIAck, N::kErrChannelNotVI, false, P::kExec, &RQXResetVICmd},
    {kOpResume, kOpResumeAck, N::kErrChannelNotVI, false, P::kExec, &RQXResumeCmd},
    {kOpDeQSSQ, kOpDeQSSQAck, N::kPartAnswers, false, P::kExec, &DoDeQSSQ},
    {kOpEmptyHiliteList, kOpEmptyHiliteListReply, N::kErrChannelNotVI, false, P::kExec, &RQXEmptyHiliteList},
    {kOpRetryCore, kOpRetryCoreAck, N::kErrChannelNotVI, false, P::kExec, &RQXRetryCore},
    {kOpEnqPrEQ, kOpEnqPrEQAck, N::kPartAnswers, false, P::kExec, &DoEnqPrEQ},
    {kOpSetOrClearVIFlags, kOpSetOrClearVIFlagsReply, N::kErrChannelNotVI, false, P::kExec, &RQXSetOrClearVIFlagsCmd},
    {kOpDeQNodeFlagEnQRunQ, kOpDeQNodeFlagEnQRunQAck, N::kPartAnswers, true, P::kExec, &RQXDeQNodeFlagEnQRunQ},
    {kOpEmptySSQAndEnQRunQ, kOpEmptySSQAndEnQRunQAck, N::kErrChannelNotVI, false, P::kExec, &RQXEmptySSQAndEnQRunQ},
    {kOpAZMemStats, kOpAZMemStatsAck, N::kNotNeeded, false, P::kAlways, nullptr},
    {kOpSetLoggingFlag, kOpSetLoggingFlagAck, N::kErrChannelNotVI, false, P::kExec, &RQXSetLoggingFlag},
    {kOpSetviWindowFlag, kOpSetviWindowFlagAck, N::kErrChannelNotVI, false, P::kAlways, nullptr},
    {kOpSetviSuspendFlag, kOpSetviSuspendFlagAck, N::kErrChannelNotVI, false, P::kExec, &RQXSetSuspendFlag},
    {kOpSetPriorityAck, kOpSetPriorityAckReply, N::kErrChannelNotVI, false, P::kExec, &RQXSetPriority},
    {kOpFPHeapOpValueUpdate, 0, N::kIgnored, false, P::kExec, &RQXFPHeapOpValueUpdate},
    {kOpDoDDOAttrCallDone, 0, N::kPartAnswers, false, P::kAttrs, &RQXFinishAttrCall},
    {kOpDoReset, 0, N::kPartAnswers, false, P::kAlways, nullptr},
    {kOpSetSystemTime, 0, N::kPartAnswers, false, P::kSettings, &FinishSetSystemTime},
    {kOpDebuging, 0, N::kPartAnswers, false, P::kAlways, nullptr},
    {kOpDllImage, 0, N::kPartAnswers, false, P::kServices, &RQXHandleDllImage},
    {kOpFPDCOOpFlagsSet, 0, N::kIgnored, false, P::kFPUpdates, &RQXHostDCOFlagsSet},
    {kOpCodeSetAllDfltMsg, 0, N::kIgnored, false, P::kExec, &RQXCodeSetAllDfltMsgCmd},
    {kOpSetPTabCallFlags, 0, N::kIgnored, false, P::kExec, &RQXSetPTabCallFlags},
    {kOpHQXReqHiliteFlags, 0, N::kIgnored, false, P::kExec, &RQXReqHiliteFlags},
    {kOpTurnProfileOn, 0, N::kPartAnswers, false, P::kExec, &GetVIFlagsAndSetProfOn},
    {kOpTurnProfileOff, 0, N::kPartAnswers, false, P::kExec, &RQXProfileOff},
    {kOpHQXReqProfileData, 0, N::kPartAnswers, false, P::kExec, &RQXProfileData},
    {kOpOneButtonAlertAck, 0, N::kPartAnswers, false, P::kSyncCalls, &ReceivedAck},
    {kOpTwoButtonAlertAck, 0, N::kPartAnswers, false, P::kSyncCalls, &ReceivedAck},
    {kOpDownLoadRequestAck, 0, N::kPartAnswers, false, P::kSyncCalls, &ReceivedAck},
    {kOpVIHasReferences, kOpVIHasReferencesAck, N::kNotNeeded, true, P::kAlways, nullptr},
    {kOpSetVIEdit, kOpCloseAppAck, N::kPartAnswers, false, P::kVIHost, &DoSetVIEdit},
    {kOpPingReplyToEqx, 0, N::kPartAnswers, false, P::kSyncCalls, &ReceivedAck},
    {kOpGetCfgInfo, kOpGetCfgInfoAck, N::kNotNeeded, false, P::kAlways, nullptr},
    {kOpSendCfgInfo, 0, N::kPartAnswers, false, P::kSettings, &FinishSetCfgInfo},
    {kOpGetEmbeddedPath, kOpGetEmbeddedPathAck, N::kNotNeeded, false, P::kAlways, nullptr},
    {kOpConfirmPassword, kOpConfirmPasswordAck, N::kPartAnswers, false, P::kServices, &RQXHandleConfirmPassword},
    {kOpGetEQXErrors, kOpGetEQXErrorsAck, N::kNotNeeded, false, P::kAlways, nullptr},
    {kOpClearEQXErrors, kOpClearEQXErrorsAck, N::kNotNeeded, false, P::kErrLog, &RQXHandleClearErrors},
    {kOpReleaseAppRes, 0, N::kPartAnswers, false, P::kVIHost, &RQXReleaseAppRes},
    {kOpTestDLLLoadable, kOpTestDLLLoadableAck, N::kPartAnswers, true, P::kSettings, &RQXHandleTestDLLLoadable},
    {kOpBuildAppFileImage, kOpCopyBuildAppFileAck, N::kPartAnswers, true, P::kVIHost, &BuildAppFileImage},
    {kOpClearChartHistory, 0, N::kIgnored, false, P::kExec, &RQXClearChartHistory},
    {kOpSignalFPActivity, 0, N::kIgnored, false, P::kExec, &RQXSignalFPActivity},
    {kOpDownloadErrorList, 0, N::kPartAnswers, false, P::kErrLog, &RQXHandleErrorList},
    {kOpUpdateRemoteTagList, kOpUpdateRemoteTagListAck, N::kPartAnswers, false, P::kTags, &TagListRequest},
    {kOpControlVI, 0, N::kIgnored, false, P::kAlways, nullptr},
};

// Sent opcodes whose body a part builds: {opcode, part, builder}.
constexpr RQXSentRow kSent[] = {
    {kOpGetEQXErrorsAck, P::kErrLog, &RQXBuildErrorsAck},
    {kOpTestDLLLoadableAck, P::kSettings, &RQXBuildTestAck},
    {kOpGetCfgInfoAck, P::kSettings, &RQXBuildCfgAck},
    {kOpDownLoadRequest, P::kServices, &RQXBuildDownLoadRequest},
    {kOpRQXRetHiliteFlags, P::kExec, &RQXBuildRetHiliteFlags},
    {kOpVIStateInfo, P::kExec, &RQXBuildStateInfo},
    {kOpAttachAck, P::kExec, &RQXBuildAttachAck},
    {kOpQXHierInfo, P::kExec, &RQXBuildHierInfo},
    {kOpRQXRetProfileData, P::kExec, &RQXBuildProfileData},
    {kOpSetVIState, P::kExec, &RQXBuildSetVIState},
    {kOpSetReservedCount, P::kExec, &RQXBuildSetReservedCount},
    {kOpScheduleUpdateDCODisplay, P::kPanel, &RQXBuildScheduleUpdate},
    {kOpUpdateRemoteTagListAck, P::kTags, &TagListAck},
};

// One row per opcode: a second row of an opcode would never be read.
template <class Row, size_t N> constexpr bool OneRowEach(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (rows[i].opcode == rows[j].opcode) return false;
    return true;
}
static_assert(OneRowEach(kReceived), "a received opcode has two rows");
static_assert(OneRowEach(kSent), "a sent opcode has two rows");

// The tag part is always active: its seam's least table gives the answers
// of a target without tags.
std::atomic<bool> gActive[int32(P::kCount)] = {true,  false, false, false, false, false,
                                               false, false, false, false, true};

bool Active(RQXPart part) {
    return gActive[int32(part)].load(std::memory_order_acquire);
}

} // namespace

const RQXReceivedRow* RQXFindReceivedRow(int32 opcode) {
    for (const RQXReceivedRow& r : kReceived)
        if (r.opcode == opcode) return &r;
    return nullptr;
}

RQXHandler RQXActiveHandler(int32 opcode) {
    const RQXReceivedRow* row = RQXFindReceivedRow(opcode);
    return row && row->handler && Active(row->part) ? row->handler : nullptr;
}

RQXBuilder RQXActiveBuilder(int32 opcode) {
    for (const RQXSentRow& r : kSent)
        if (r.opcode == opcode) return Active(r.part) ? r.builder : nullptr;
    return nullptr;
}

void RQXSetPartActive(RQXPart part, bool on) {
    if (part == P::kAlways || part == P::kTags || part >= P::kCount) return;
    gActive[int32(part)].store(on, std::memory_order_release);
}

bool RQXPartActive(RQXPart part) {
    return part >= P::kAlways && part < P::kCount && Active(part);
}
