// The host protocol's senders of execution and debugging news.
//
// Owns the posting of the VI-state, highlight, single-step, probe, panel and
// reservation messages to the host and their installation as the
// single-stepper's host hooks and the DCO code's host display. Calls the
// poster (rtconn) and the channels' readers table (rtchannel). Any thread:
// each sender reads the channel table under its lock and posts.
#include "qxsource/hostproto/rtsenders.h"

#include <cstring>

#include "qxapi/events.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/vi/viobj.h"

namespace {

// A host that can be told about this data space's VI.
bool MaySend(UHandle ds) {
    // The null test comes first, so neither RQXCanSend nor RQXVIHasChannel is asked about a null
    // data space. All three conditions must hold before a message is built.
    return ds && RQXCanSend(ds) && RQXVIHasChannel(ds);
}

// Posts op for ds with words m[0..n); 0 when nothing is to be sent.
MgErr Post(UHandle ds, int32 op, std::initializer_list<std::pair<int32, int32>> words, MgErr* err = nullptr) {
    // Cleared before the MaySend test, so a caller that passes err reads 0 when nothing is posted.
    if (err) *err = kMgErrNone;
    // Skipping counts as success: the caller gets 0 and cannot tell this from a message that was
    // posted.
    if (!MaySend(ds)) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, op, ds);
    // Each pair is {word index, value}. Words not listed stay as RQXMsgInit left them.
    for (const auto& w : words)
        m.SetM(w.first, w.second);
    const MgErr e = RQXPostMessage(&m);
    if (err) *err = e;
    return e;
}

// A null VI gives a null data space, which Post drops, so the senders that take a VIRec need no
// null test of their own.
UHandle MainDS(VIRec* vi) {
    return vi ? vi->mainDS : nullptr;
}

// The header stores its own handle as an integer; this turns it back into the UHandle that the
// senders take.
UHandle HandleOf(QXDataSpaceHeader* ds) {
    return ds ? reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)) : nullptr;
}

} // namespace

MgErr RQXSendVIState(UHandle ds, MgErr* err) {
    return Post(ds, kOpSetVIState, {}, err);
}

MgErr RQXSendEmptyHiliteList(UHandle ds, MgErr* err) {
    return Post(ds, kOpEmptyHiliteList, {}, err);
}

// The bits travel in word 0 and the mask in word 1.
MgErr RQXSendSetOrClearVIFlags(UHandle ds, int32 set, int32 mask, MgErr* err) {
    return Post(ds, kOpSetOrClearVIFlags, {{0, set}, {1, mask}}, err);
}

MgErr RQXSendDelQEFromHiliteList(UHandle ds, int32 qeIndex, MgErr* err) {
    return Post(ds, kOpDelQEFromHiliteList, {{5, qeIndex}, {8, 0}}, err);
}

// Word 5 carries the queue element's index (0 for a null qe), word 8 the node and word 9 the
// node's debug flags.
MgErr RQXSendDeQNodeFlagEnQRunQ(UHandle ds, QE* qe, int32 nodeIndex, MgErr* err) {
    // Flags stay 0 for node 0, for a data space without a header and for a node without a debug
    // entry; the message is posted all the same.
    int32 flags = 0;
    if (nodeIndex != 0) {
        QXDataSpaceHeader* h = DSHeader(ds);
        // The four bytes are joined lowest first, whatever the machine's byte order: {1, 2, 0, 0}
        // gives 1 + 2 * 256 = 513.
        if (const uInt8* e = h ? NodeDebugEntry(h, nodeIndex) : nullptr)
            flags = e[0] | e[1] << 8 | e[2] << 16 | e[3] << 24;
    }
    return Post(ds, kOpDeQNodeFlagEnQRunQ, {{5, qe ? int32(qe->index) : 0}, {6, 0}, {7, 0}, {8, nodeIndex}, {9, flags}},
                err);
}

MgErr RQXSendRetHiliteFlags(UHandle ds) {
    return Post(ds, kOpRQXRetHiliteFlags, {});
}

MgErr RQXSendRetProfileData() {
    // This message belongs to no data space, so Post and its channel test cannot serve; the
    // connection and its last error are tested here instead.
    if (!RTConnectionActive() || RQXLastError() != kMgErrNone) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpRQXRetProfileData, nullptr);
    return RQXPostMessage(&m);
}

MgErr RQXSendDrawSetVIIdle(UHandle ds, int32 state) {
    return Post(ds, kOpDrawSetVIIdle, {{0, state}});
}

MgErr RQXSendAddHiliteVI(UHandle ds) {
    return Post(ds, kOpAddHiliteVI, {});
}

// Only for a data space whose host-update byte the host has set.
bool HostUpdates(UHandle ds) {
    // A null handle, a missing header or a missing panel state each count as no updates wanted.
    QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    FPDSState* st = h ? FPStateOf(h) : nullptr;
    return st && st->hostUpdate;
}

MgErr RQXScheduleDCOUpdate(UHandle ds, int32 dcoIndex) {
    // When the host has not asked for updates the answer is 0, the same as for a posted message.
    return HostUpdates(ds) ? Post(ds, kOpScheduleUpdateDCODisplay, {{0, dcoIndex}}) : kMgErrNone;
}

MgErr RQXSendClearChartHistory(UHandle ds, int32 dco, int32 chart) {
    return HostUpdates(ds) ? Post(ds, kOpClearChartHistory, {{0, dco}, {1, chart}}) : kMgErrNone;
}

MgErr RQXSendAutoProbeVal(UHandle ds, int32 probeIndex) {
    return HostUpdates(ds) ? Post(ds, kOpAutoProbeVal, {{0, probeIndex}}) : kMgErrNone;
}

MgErr RQXSendShowBreakObj(UHandle ds, int32 soIndex, int32 isNode, int32 setToPause) {
    if (!RTConnectionActive()) {
        // Nobody to show the breakpoint: the VI pauses by itself.
        QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
        // The VI is paused only while it is still in memory; the answer is 0 either way.
        if (VIRec* vi = h ? DSVI(h) : nullptr; vi && IsVIInMemory(vi)) SetVIPaused(vi);
        return kMgErrNone;
    }
    return Post(ds, kOpShowBreakObj, {{0, soIndex}, {1, isNode}, {2, setToPause}});
}

MgErr RQXSendDrawSetVIActive(VIRec* vi) {
    return Post(MainDS(vi), kOpDrawSetVIActive, {});
}

MgErr RQXSendDrawReservedVI(VIRec* vi, int32 running) {
    return Post(MainDS(vi), kOpDrawReservedVI, {{2, running}});
}

MgErr RQXSendSetReservedCount(VIRec* vi) {
    // The arguments are evaluated before Post can drop a null data space, so a null vi has to be
    // tested here as well.
    return Post(MainDS(vi), kOpSetReservedCount, {{0, vi ? vi->reservation : 0}});
}

MgErr RQXSendVIDebugInvalidateService(UHandle caller, UHandle callee, int32 value) {
    // The message goes out on the caller's data space: if that one has no channel nothing is sent,
    // whatever the callee is.
    return Post(caller, kOpVIDebugInvalidateService,
                {{0, int32(intptr_t(caller))}, {1, int32(intptr_t(callee))}, {2, value}});
}

MgErr RQXSendSetActiveFPWindowsToNonModal(int32 value) {
    // With no data space to test, an active connection is the sole condition here.
    if (!RTConnectionActive()) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpSetActiveFPWindowsToNonModal, nullptr);
    m.SetM(2, value);
    return RQXPostMessage(&m);
}

MgErr RQXSendEmptySSQAndEnQRunQ(UHandle ds) {
    return Post(ds, kOpEmptySSQAndEnQRunQ, {});
}

MgErr RQXSendDrawSetVIPaused(VIRec* vi) {
    return Post(MainDS(vi), kOpDrawSetVIPaused, {});
}

MgErr RQXSendDrawClearVIReserved(VIRec* vi) {
    return Post(MainDS(vi), kOpDrawClearVIReserved, {});
}

MgErr RQXSendDrawSetOrClearedSStep(VIRec* vi) {
    return Post(MainDS(vi), kOpDrawSetOrClearedSStep, {});
}

MgErr RQXSendSetVIRunning(VIRec* vi) {
    return Post(MainDS(vi), kOpSetVIRunning, {});
}

MgErr RQXSendSetVISuspended(VIRec* vi) {
    return Post(MainDS(vi), kOpSetVISuspended, {});
}

MgErr RQXSendSetVIRetryingAck(VIRec* vi) {
    return Post(MainDS(vi), kOpSetVIRetryingAck, {});
}

MgErr RQXSendSetVIResumingAck(VIRec* vi) {
    return Post(MainDS(vi), kOpSetVIResumingAck, {});
}

MgErr RQXSendDrawSetVIBad(VIRec* vi) {
    return Post(MainDS(vi), kOpDrawSetVIBad, {});
}

namespace {
// The probe count shares its event word with the two flags.
constexpr int32 kMultiToHighlight = 1 << 30;
constexpr int32 kMultiToSingleStep = int32(1u << 31);
// The low 30 bits hold the count, bit 30 and bit 31 the flags. A count of 3 with both flags set
// travels as 0xC0000003, and this mask gives back 3.
constexpr int32 kMultiCountMask = (1 << 30) - 1;
} // namespace

// First half of a multi-step: it packs the request into an event and sends nothing to the host
// itself. RQXFinishMultiDebugStep unpacks the words and posts the messages.
MgErr RQXPostMultiDebugStep(UHandle ds, int32 firstProbe, int32 probeCount, int32 qeIndex, int32 currentNode,
                            int32 lastNode, int32 toHighlightList, int32 toSingleStep) {
    if (!toHighlightList && !toSingleStep) return kMgErrNone;
    if (!ds || !RQXCanSend(ds)) return kMgErrNone;
    // A count outside the 30 bits would spill into the flags. It becomes 0, so the step still goes
    // ahead but without probe values.
    if (probeCount < 0 || probeCount > kMultiCountMask) probeCount = 0;
    WEventRec ev{};
    ev.kind = kRQXEvKindInternal;
    ev.window = WWindowFromValue(kWAppWindow);
    const int32 flags = (toHighlightList ? kMultiToHighlight : 0) | (toSingleStep ? kMultiToSingleStep : 0);
    // The order is shared with RQXFinishMultiDebugStep, whose words[0] is the third entry here,
    // the data space, and words[5] the last, lastNode. Change both together.
    const int32 w[8] = {
        kRQXSubAck, kOpDoMultiDebugStep, int32(intptr_t(ds)), firstProbe, probeCount | flags, qeIndex, currentNode,
        lastNode};
    std::memcpy(ev.data, w, sizeof w);
    return WEventQueuePost(&ev, 0, kWKeyLast);
}

void RQXFinishMultiDebugStep(const int32* words) {
    auto ds = reinterpret_cast<UHandle>(intptr_t(words[0]));
    // The data space may have gone while the event waited.
    if (!ds || !RQXVIMainDataSpaceInMemory(ds) || !MaySend(ds)) return;
    // The count and the two flags come apart again here, with the same constants that packed them.
    const int32 firstProbe = words[1];
    const int32 count = words[2] & kMultiCountMask;
    const bool toHighlight = (words[2] & kMultiToHighlight) != 0;
    const bool toSingleStep = (words[2] & kMultiToSingleStep) != 0;
    // Probe values are posted ahead of the step message. With firstProbe 4 and count 3, probes 4,
    // 5 and 6 are sent, each subject to the host-update test; their results are ignored, so a
    // failure does not hold back the step.
    if (toHighlight && count > 0 && ProbeCount(ds) > 0)
        for (int32 i = 0; i < count; ++i)
            RQXSendAutoProbeVal(ds, firstProbe + i);
    // The flags go out as separate 0 or 1 words, 2 and 3; the queue element, current node and last
    // node follow in words 5 to 7.
    Post(ds, kOpDoMultiDebugStep,
         {{2, toHighlight ? 1 : 0}, {3, toSingleStep ? 1 : 0}, {5, words[3]}, {6, words[4]}, {7, words[5]}});
}

// Adapts the header-based display call to the handle-based sender. The result is dropped, so a
// failed post goes unreported here.
void RQXHostDisplayDCO(QXDataSpaceHeader* ds, int32 dcoIndex) {
    RQXScheduleDCOUpdate(HandleOf(ds), dcoIndex);
}
