// The host protocol's message table (rtmsgtable.h). Each received row names
// its acknowledgement, its answer for a channel without a valid VI and the
// part whose routine does its work; each sent row the part that builds the
// message's body. The routines themselves are the handlers', a floor above:
// they come through the handler seam (rthandlerseams.h), by opcode.
#include "qxsource/hostproto/transport/rtmsgtable.h"

#include <atomic>
#include <cstddef>

#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/transport/rthandlerseams.h"

namespace {

using N = RQXNoVI;
using P = RQXPart;

// Received opcodes: {opcode, ack, no valid VI, ack without data space,
// part}. A row without a routine (or whose part is not active) is
// answered by the table: its ack, or for kPartAnswers RQXAnswerAsAbsent
// (rtcommand.cpp), which also holds the few answers that need no part
// (reset, quit, disconnect, message printing).
constexpr RQXReceivedRow kReceived[] = {
    {kNoOp, 0, N::kNotNeeded, false, P::kAlways},
    {kOpPing, kOpPingAck, N::kNotNeeded, true, P::kAlways},
    {kOpAttach, kOpAttachAck, N::kPartAnswers, false, P::kVIHost},
    {kOpDoRunCommand, kOpDoRunCommandAck, N::kPartAnswers, false, P::kExec},
    {kOpDoResetCommand, 0, N::kPartAnswers, false, P::kAlways},
    {kOpUserUpdateDCODisplay, kOpUserUpdateDCODisplayAck, N::kErrNotInMemory, false, P::kPanel},
    {kOpContinuousUpdate, kOpContinuousUpdateAck, N::kErrNotInMemory, true, P::kPanel},
    {kOpNoUpdate, kOpNoUpdateAck, N::kErrNotInMemory, true, P::kPanel},
    {kOpDownLoad, kOpDownLoadAck, N::kPartAnswers, false, P::kVIHost},
    {kOpDisconnect, 0, N::kPartAnswers, false, P::kAlways},
    {kOpQuit, 0, N::kPartAnswers, false, P::kAlways},
    {kOpCloseInstrument, 0, N::kPartAnswers, false, P::kVIHost},
    {kOpReportHierInfo, 0, N::kPartAnswers, false, P::kExec},
    {kOpGetDCOVal, 0, N::kIgnored, false, P::kPanel},
    {kOpCloseApp, kOpCloseAppAck, N::kPartAnswers, false, P::kVIHost},
    {kOpCleanUpTestSet, kOpCleanedUpTestSet, N::kPartAnswers, true, P::kAlways},
    {kOpDownLoadQXSB, kOpDownLoadedQXSBAck, N::kPartAnswers, false, P::kVIHost},
    {kOpDoFreeRun, kOpDoFreeRunAck, N::kPartAnswers, false, P::kExec},
    {kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, N::kErrChannelNotVI, false, P::kPanel},
    {kOpDSWindowStatus, 0, N::kIgnored, false, P::kExec},
    {kOpSync, kOpSyncAck, N::kNotNeeded, false, P::kAlways},
    {kOpNodeFlag, kOpNodeFlagAck, N::kErrNodeRange, true, P::kExec},
    {kOpSetVIState, kOpSetInstrStateAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpSetDSNodeDBGFlagsFlag, kOpSetDSNodeDBGFlagsFlagsAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpUpdateStepDebugFlags, kOpUpdateStepDebugFlagsAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpEnQRunQ, kOpEnQRunQAck, N::kPartAnswers, true, P::kExec},
    {kOpDelQEFromHiliteList, kOpDelQEFromHiliteListAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpCanGo, kOpCanGoAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpCallGoProc, kOpCallGoProcAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpSetVIFreeRun, kOpSetVIFreeRunAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpSetVINoFreeRun, kOpSetVINoFreeRunAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpResetVI, kOpResetVIAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpResume, kOpResumeAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpDeQSSQ, kOpDeQSSQAck, N::kPartAnswers, false, P::kExec},
    {kOpEmptyHiliteList, kOpEmptyHiliteListReply, N::kErrChannelNotVI, false, P::kExec},
    {kOpRetryCore, kOpRetryCoreAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpEnqPrEQ, kOpEnqPrEQAck, N::kPartAnswers, false, P::kExec},
    {kOpSetOrClearVIFlags, kOpSetOrClearVIFlagsReply, N::kErrChannelNotVI, false, P::kExec},
    {kOpDeQNodeFlagEnQRunQ, kOpDeQNodeFlagEnQRunQAck, N::kPartAnswers, true, P::kExec},
    {kOpEmptySSQAndEnQRunQ, kOpEmptySSQAndEnQRunQAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpAZMemStats, kOpAZMemStatsAck, N::kNotNeeded, false, P::kAlways},
    {kOpSetLoggingFlag, kOpSetLoggingFlagAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpSetviWindowFlag, kOpSetviWindowFlagAck, N::kErrChannelNotVI, false, P::kAlways},
    {kOpSetviSuspendFlag, kOpSetviSuspendFlagAck, N::kErrChannelNotVI, false, P::kExec},
    {kOpSetPriorityAck, kOpSetPriorityAckReply, N::kErrChannelNotVI, false, P::kExec},
    {kOpFPHeapOpValueUpdate, 0, N::kIgnored, false, P::kExec},
    {kOpDoDDOAttrCallDone, 0, N::kPartAnswers, false, P::kAttrs},
    {kOpDoReset, 0, N::kPartAnswers, false, P::kAlways},
    {kOpSetSystemTime, 0, N::kPartAnswers, false, P::kSettings},
    {kOpDebuging, 0, N::kPartAnswers, false, P::kAlways},
    {kOpDllImage, 0, N::kPartAnswers, false, P::kServices},
    {kOpFPDCOOpFlagsSet, 0, N::kIgnored, false, P::kFPUpdates},
    {kOpCodeSetAllDfltMsg, 0, N::kIgnored, false, P::kExec},
    {kOpSetPTabCallFlags, 0, N::kIgnored, false, P::kExec},
    {kOpHQXReqHiliteFlags, 0, N::kIgnored, false, P::kExec},
    {kOpTurnProfileOn, 0, N::kPartAnswers, false, P::kExec},
    {kOpTurnProfileOff, 0, N::kPartAnswers, false, P::kExec},
    {kOpHQXReqProfileData, 0, N::kPartAnswers, false, P::kExec},
    {kOpOneButtonAlertAck, 0, N::kPartAnswers, false, P::kSyncCalls},
    {kOpTwoButtonAlertAck, 0, N::kPartAnswers, false, P::kSyncCalls},
    {kOpDownLoadRequestAck, 0, N::kPartAnswers, false, P::kSyncCalls},
    {kOpVIHasReferences, kOpVIHasReferencesAck, N::kNotNeeded, true, P::kAlways},
    {kOpSetVIEdit, kOpCloseAppAck, N::kPartAnswers, false, P::kVIHost},
    {kOpPingReplyToEqx, 0, N::kPartAnswers, false, P::kSyncCalls},
    {kOpGetCfgInfo, kOpGetCfgInfoAck, N::kNotNeeded, false, P::kAlways},
    {kOpSendCfgInfo, 0, N::kPartAnswers, false, P::kSettings},
    {kOpGetEmbeddedPath, kOpGetEmbeddedPathAck, N::kNotNeeded, false, P::kAlways},
    {kOpConfirmPassword, kOpConfirmPasswordAck, N::kPartAnswers, false, P::kServices},
    {kOpGetEQXErrors, kOpGetEQXErrorsAck, N::kNotNeeded, false, P::kAlways},
    {kOpClearEQXErrors, kOpClearEQXErrorsAck, N::kNotNeeded, false, P::kErrLog},
    {kOpReleaseAppRes, 0, N::kPartAnswers, false, P::kVIHost},
    {kOpTestDLLLoadable, kOpTestDLLLoadableAck, N::kPartAnswers, true, P::kSettings},
    {kOpBuildAppFileImage, kOpCopyBuildAppFileAck, N::kPartAnswers, true, P::kVIHost},
    {kOpClearChartHistory, 0, N::kIgnored, false, P::kExec},
    {kOpSignalFPActivity, 0, N::kIgnored, false, P::kExec},
    {kOpDownloadErrorList, 0, N::kPartAnswers, false, P::kErrLog},
    {kOpUpdateRemoteTagList, kOpUpdateRemoteTagListAck, N::kPartAnswers, false, P::kTags},
    {kOpControlVI, 0, N::kIgnored, false, P::kAlways},
};

// Sent opcodes whose body a part builds: {opcode, part}.
constexpr RQXSentRow kSent[] = {
    {kOpGetEQXErrorsAck, P::kErrLog},
    {kOpTestDLLLoadableAck, P::kSettings},
    {kOpGetCfgInfoAck, P::kSettings},
    {kOpDownLoadRequest, P::kServices},
    {kOpRQXRetHiliteFlags, P::kExec},
    {kOpVIStateInfo, P::kExec},
    {kOpAttachAck, P::kExec},
    {kOpQXHierInfo, P::kExec},
    {kOpRQXRetProfileData, P::kExec},
    {kOpSetVIState, P::kExec},
    {kOpSetReservedCount, P::kExec},
    {kOpScheduleUpdateDCODisplay, P::kPanel},
    {kOpUpdateRemoteTagListAck, P::kTags},
};

// One row per opcode: a second row of an opcode would never be read.
template <class Row, size_t N> constexpr bool OneRowEach(const Row (&rows)[N]) {
    // Each pair is compared once, since j starts at i + 1 and a row never meets itself: the 13
    // sent rows take at most 13 * 12 / 2 = 78 comparisons. Both loops run in the compiler, so the
    // check costs nothing at run time.
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (rows[i].opcode == rows[j].opcode) return false;
    return true;
}
// The two tables are checked apart because an opcode may be in both: kOpSetVIState is received
// with an ack and also sent with a body from kExec. The rows the handlers register through the
// seam are not covered here.
static_assert(OneRowEach(kReceived), "a received opcode has two rows");
static_assert(OneRowEach(kSent), "a sent opcode has two rows");

// The tag part is always active: its seam's least table gives the answers
// of a target without tags.
std::atomic<bool> gActive[int32(P::kCount)] = {true,  false, false, false, false, false,
                                               false, false, false, false, true};

// Indexes gActive without a range check, so the part must lie below kCount. The lookups pass parts
// taken from table rows, and RQXPartActive checks its argument first.
bool Active(RQXPart part) {
    // The acquire pairs with the release store in RQXSetPartActive: a thread that sees true also
    // sees what the switching thread wrote before it.
    return gActive[int32(part)].load(std::memory_order_acquire);
}

// The handlers' routine of a received opcode (null: none registered).
RQXHandler RoutineOf(int32 opcode) {
    // The seam is asked once per search, so the row pointer and its count come from the same table
    // even if another one is installed meanwhile.
    const RQXHandlerSeams& h = gRQXHandlerSeams.Now();
    // The first matching row wins. With the least table the count is 0, so its null row pointer is
    // never read.
    for (int32 i = 0; i < h.routineCount; ++i)
        if (h.routines[i].opcode == opcode) return h.routines[i].handler;
    return nullptr;
}

// The handlers' builder of a sent opcode (null: the default body).
RQXBuilder BuilderOf(int32 opcode) {
    // As in RoutineOf, one reference serves the whole search and keeps builders and builderCount
    // together.
    const RQXHandlerSeams& h = gRQXHandlerSeams.Now();
    for (int32 i = 0; i < h.builderCount; ++i)
        if (h.builders[i].opcode == opcode) return h.builders[i].builder;
    // RQXBuildPacket takes null as the sign to call RQXBuildDefaultBody instead.
    return nullptr;
}

int32 NoChannelHost(UHandle) {
    return 0;
}
// With this answer the default body of kOpVIDebugInvalidateService carries 0 in words 7 and 8,
// whether or not the message named data spaces.
uInt32 NoChannelId(UHandle) {
    return 0;
}
UHandle NoDataSpace(uInt32) {
    return nullptr;
}
// Stands in for both viMainDataSpaceInMemory and viKnownDataSpace. With both false, RQXBuildPacket
// drops the message's data space to null and keeps the channel id stored in the message, without
// asking viChannelIdOf.
bool NoVI(UHandle) {
    return false;
}
int32 NoVICount() {
    return 0;
}
// Used for servicesInit and for sendRequestErrorList: the caller gets success, and no error list
// is asked for.
MgErr NothingToStart() {
    return kMgErrNone;
}
void NothingToTurn(bool) {}
// Fills two fields of the same shape, errLogShutdown and lookAtOwedWork.
void NothingToEnd() {}
MgErr NothingToClose(RTEmbConnection*) {
    return kMgErrNone;
}
void NoClumpWaits(int32, UHandle) {}
void NoEvent(const WEventRec*) {}
void NoDebugStep(const int32*) {}
// Answers 0 without looking at the data, which is distinct from kRQXPasswordUnchecked (-1), the
// answer for a check that ran out of memory.
int32 NoPassword(const uChar*, int32, bool, uInt32) {
    return 0;
}
void* NoVisitor(RTEmbConnection*) {
    return nullptr;
}
int32 NoAttrCall(RTEmbConnection*, int32, int32, int32) {
    return 0;
}

} // namespace

// The initializers go by position, so they must follow the field order of RQXHandlerSeams.
// Neighbours can share a type (the two NoVI entries do), and swapping such fields would still
// compile. Each function field gets a real function because callers such as RQXBuildPacket call
// through the table without a null test; a field added to the struct but not here would be null.
const RQXHandlerSeams kRQXHandlerSeamsLeast = {nullptr,         0,
                                               nullptr,         0,
                                               &NothingToStart, &NothingToTurn,
                                               &NothingToEnd,   &NothingToStart,
                                               &NoChannelId,    &NoChannelHost,
                                               &NoDataSpace,    &NoVI,
                                               &NoVI,           &NoVICount,
                                               &NothingToClose, &NoClumpWaits,
                                               &NothingToEnd,   &NoEvent,
                                               &NoDebugStep,    &NoPassword,
                                               &NoVisitor,      &NoAttrCall};
// constinit demands initialization at compile time, so code run from another file's static
// constructors already finds the least table here.
constinit QXSeam<RQXHandlerSeams> gRQXHandlerSeams{&kRQXHandlerSeamsLeast};

// The row is found whether or not its part is active, so its ack and no-VI answer can be used
// before the part starts. The pointer refers to the constant table itself: it stays valid for the
// life of the process and is not to be freed.
const RQXReceivedRow* RQXFindReceivedRow(int32 opcode) {
    for (const RQXReceivedRow& r : kReceived)
        if (r.opcode == opcode) return &r;
    return nullptr;
}

// For example, kOpDoRunCommand belongs to kExec, whose flag starts false: the answer is null even
// with a routine registered, until RQXSetPartActive(kExec, true).
RQXHandler RQXActiveHandler(int32 opcode) {
    const RQXReceivedRow* row = RQXFindReceivedRow(opcode);
    // The flag is tested before the seam is searched. A kAlways row passes that test at once, so a
    // routine registered for it is used, and without one the result is null.
    return row && Active(row->part) ? RoutineOf(opcode) : nullptr;
}

// A builder registered for an opcode without a row in kSent is not found, so a new builder needs a
// row there too.
RQXBuilder RQXActiveBuilder(int32 opcode) {
    // The first match settles the answer, as opcodes are unique here. While kSettings is off,
    // kOpGetCfgInfoAck gives null and goes out with the default body of one zero word; while
    // kPanel is off, kOpScheduleUpdateDCODisplay has a default that answers kMgErrArg, and nothing
    // is sent.
    for (const RQXSentRow& r : kSent)
        if (r.opcode == opcode) return Active(r.part) ? BuilderOf(opcode) : nullptr;
    return nullptr;
}

void RQXSetPartActive(RQXPart part, bool on) {
    // kAlways and kTags keep the true they start with, so requests to switch them are ignored
    // without an error. kCount is no part, and its index would lie just past the end of gActive.
    if (part == P::kAlways || part == P::kTags || part >= P::kCount) return;
    // What a part's routines rely on must be set up before this store: the release makes those
    // earlier writes visible to a reader that sees the flag on.
    gActive[int32(part)].store(on, std::memory_order_release);
}

bool RQXPartActive(RQXPart part) {
    // The range test comes first because Active does none: kCount or a negative value answers
    // false without touching the array. For kTags the answer is true even on a target without
    // tags.
    return part >= P::kAlways && part < P::kCount && Active(part);
}
