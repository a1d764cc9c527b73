// The host protocol's handlers, registered with its transport: which
// routine answers which received opcode and which builder makes the body of
// which sent one (the message table, rtmsgtable.cpp, says each row's
// acknowledgement and part), and the VI side of the connection that the
// transport asks for (channels, data spaces, what a close lets go of, the
// main thread's owed work). The application installs the table
// (qxsource/app/hostseams_app.cpp). The tag rows answer through the tag
// seam, the one part that lives above the host protocol.
#include "qxsource/hostproto/rtmsgroutines.h"

#include <iterator>

#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/hostproto/rtsync.h"
#include "qxsource/hostproto/rttagseams.h"
#include "qxsource/hostproto/rtvicmds.h"
#include "qxsource/hostproto/rtvserver.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/updatequeue.h"

namespace {

int32 TagListRequest(RTEmbConnection* conn, UHandle dataSpace) {
    return gRQXTagSeams.Now().tagListRequest(conn, dataSpace);
}

MgErr TagListAck(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size) {
    return gRQXTagSeams.Now().tagListAck(conn, msg, dataSpace, handle, size);
}

// Received opcodes and their routines (the table's row order).
constexpr RQXRoutineRow kRoutines[] = {
    {kOpAttach, &FinishAttach},
    {kOpDoRunCommand, &FinishDoRunCommand},
    {kOpUserUpdateDCODisplay, &RQXHandleUserUpdate},
    {kOpContinuousUpdate, &RQXHandleContinuousUpdate},
    {kOpNoUpdate, &RQXHandleContinuousUpdate},
    {kOpDownLoad, &FinishDownLoad},
    {kOpCloseInstrument, &DoCloseInstrument},
    {kOpReportHierInfo, &RQXReportHierInfo},
    {kOpGetDCOVal, &RQXHandleGetDCOVal},
    {kOpCloseApp, &DoSetVIEdit},
    {kOpDownLoadQXSB, &FinishDownLoadQXSB},
    {kOpDoFreeRun, &FinishDoRunCommand},
    {kOpDSFPHeapStatus, &RQXHandleFPHeapStatus},
    {kOpDSWindowStatus, &RQXDSWindowStatus},
    {kOpNodeFlag, &RQXNodeFlag},
    {kOpSetVIState, &RQXSetVIStateCmd},
    {kOpSetDSNodeDBGFlagsFlag, &RQXSetDSNodeDbgFlagsCmd},
    {kOpUpdateStepDebugFlags, &RQXUpdateStepDebugFlags},
    {kOpEnQRunQ, &DoEnQRunQ},
    {kOpDelQEFromHiliteList, &RQXDelQEFromHiliteList},
    {kOpCanGo, &RQXCanGo},
    {kOpCallGoProc, &RQXCallGoProc},
    {kOpSetVIFreeRun, &RQXSetFreeRunCmd},
    {kOpSetVINoFreeRun, &RQXSetFreeRunCmd},
    {kOpResetVI, &RQXResetVICmd},
    {kOpResume, &RQXResumeCmd},
    {kOpDeQSSQ, &DoDeQSSQ},
    {kOpEmptyHiliteList, &RQXEmptyHiliteList},
    {kOpRetryCore, &RQXRetryCore},
    {kOpEnqPrEQ, &DoEnqPrEQ},
    {kOpSetOrClearVIFlags, &RQXSetOrClearVIFlagsCmd},
    {kOpDeQNodeFlagEnQRunQ, &RQXDeQNodeFlagEnQRunQ},
    {kOpEmptySSQAndEnQRunQ, &RQXEmptySSQAndEnQRunQ},
    {kOpSetLoggingFlag, &RQXSetLoggingFlag},
    {kOpSetviSuspendFlag, &RQXSetSuspendFlag},
    {kOpSetPriorityAck, &RQXSetPriority},
    {kOpFPHeapOpValueUpdate, &RQXFPHeapOpValueUpdate},
    {kOpDoDDOAttrCallDone, &RQXFinishAttrCall},
    {kOpSetSystemTime, &FinishSetSystemTime},
    {kOpDllImage, &RQXHandleDllImage},
    {kOpFPDCOOpFlagsSet, &RQXHostDCOFlagsSet},
    {kOpCodeSetAllDfltMsg, &RQXCodeSetAllDfltMsgCmd},
    {kOpSetPTabCallFlags, &RQXSetPTabCallFlags},
    {kOpHQXReqHiliteFlags, &RQXReqHiliteFlags},
    {kOpTurnProfileOn, &GetVIFlagsAndSetProfOn},
    {kOpTurnProfileOff, &RQXProfileOff},
    {kOpHQXReqProfileData, &RQXProfileData},
    {kOpOneButtonAlertAck, &ReceivedAck},
    {kOpTwoButtonAlertAck, &ReceivedAck},
    {kOpDownLoadRequestAck, &ReceivedAck},
    {kOpSetVIEdit, &DoSetVIEdit},
    {kOpPingReplyToEqx, &ReceivedAck},
    {kOpSendCfgInfo, &FinishSetCfgInfo},
    {kOpConfirmPassword, &RQXHandleConfirmPassword},
    {kOpClearEQXErrors, &RQXHandleClearErrors},
    {kOpReleaseAppRes, &RQXReleaseAppRes},
    {kOpTestDLLLoadable, &RQXHandleTestDLLLoadable},
    {kOpBuildAppFileImage, &BuildAppFileImage},
    {kOpClearChartHistory, &RQXClearChartHistory},
    {kOpSignalFPActivity, &RQXSignalFPActivity},
    {kOpDownloadErrorList, &RQXHandleErrorList},
    {kOpUpdateRemoteTagList, &TagListRequest},
};

// Sent opcodes and the builders of their bodies.
constexpr RQXBuilderRow kBuilders[] = {
    {kOpGetEQXErrorsAck, &RQXBuildErrorsAck},
    {kOpTestDLLLoadableAck, &RQXBuildTestAck},
    {kOpGetCfgInfoAck, &RQXBuildCfgAck},
    {kOpDownLoadRequest, &RQXBuildDownLoadRequest},
    {kOpRQXRetHiliteFlags, &RQXBuildRetHiliteFlags},
    {kOpVIStateInfo, &RQXBuildStateInfo},
    {kOpAttachAck, &RQXBuildAttachAck},
    {kOpQXHierInfo, &RQXBuildHierInfo},
    {kOpRQXRetProfileData, &RQXBuildProfileData},
    {kOpSetVIState, &RQXBuildSetVIState},
    {kOpSetReservedCount, &RQXBuildSetReservedCount},
    {kOpScheduleUpdateDCODisplay, &RQXBuildScheduleUpdate},
    {kOpUpdateRemoteTagListAck, &TagListAck},
};

// One routine per opcode: a second one would never be called.
template <class Row, size_t N> constexpr bool OneRowEach(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (rows[i].opcode == rows[j].opcode) return false;
    return true;
}
static_assert(OneRowEach(kRoutines), "a received opcode has two routines");
static_assert(OneRowEach(kBuilders), "a sent opcode has two builders");

// The VIs first (their observers are replaced, so none points at the
// connection), then the channels and synchronous calls of the host
// services, then the tags.
MgErr ConnectionClosing(RTEmbConnection* c) {
    const MgErr answer = RQXVIConnectionClosing(c);
    CloseAllConnChannels(c);
    RQXSyncCallsAbandon(c->mConnId);
    gRQXTagSeams.Now().connectionEnded(c->mConnId);
    return answer;
}

void LookAtOwedWork() {
    RQXLookAtPendingResets();
    FPPLookAtOwedCancel();
    FPLookAtOwedDeletions();
    RQXLookAtOwedObjectRefs();
    RQXLookAtOwedDownloadMarks();
}

int32 CheckPassword(const uChar* data, int32 size, bool fromPStr, uInt32 peer) {
    return RQXCheckPassword(data, size, fromPStr, peer);
}

} // namespace

const RQXHandlerSeams kRQXHostHandlerSeams = {
    kRoutines,
    int32(std::size(kRoutines)),
    kBuilders,
    int32(std::size(kBuilders)),
    &RQXServicesInit,
    &RQXVIServerAnswer,
    &RQXErrLogShutdown,
    &RQXSendRequestErrorList,
    &RQXVIChannelIdOf,
    &RQXVIHostChannelOf,
    &RQXVIResolveChannel,
    &RQXVIMainDataSpaceInMemory,
    &RQXVIKnownDataSpace,
    &RQXVICount,
    &ConnectionClosing,
    &FPHostRequeue,
    &LookAtOwedWork,
    &RQXRemoteVIEvent,
    &RQXFinishMultiDebugStep,
    &CheckPassword,
    &RQXHostProxifyVisitor,
    &RQXHostSendAttrCall,
};
