// Front-panel data in host-protocol payloads.
//
// Owns the DCO look-up for payloads, the display update payload and its
// builder (kOpScheduleUpdateDCODisplay), control values from the host, the
// panel data block, the call-result record, blobs, and the handlers of
// kOpUserUpdateDCODisplay, kOpGetDCOVal and kOpDSFPHeapStatus. Calls the DCO
// transfer (dco), the update queue, the flattened form of typed data and the
// channels. Main thread only.
//
// Invariants:
//   1. A DCO's value is flattened only with a descriptor that begins an
//      element of the data space's (validated) type map.
//   2. Every count and length from the wire (DCO index, value size, chart
//      entries, blob lengths, panel block sizes) is checked against the bytes
//      there before use; a bad one is answered with 42 at severity 2, never
//      with a fatal report.
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtpanelseams.h"

#include <cstring>
#include <functional>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxdata/td.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr MgErr kErrBadData = 42;
bool gInstalled = false;

uInt32 BE(uInt32 v) {
    return __builtin_bswap32(v);
}

int32 RdBE(const uChar* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return int32(BE(v));
}

void PutBE(uChar* p, int32 v) {
    const uInt32 b = BE(uInt32(v));
    std::memcpy(p, &b, 4);
}

MgErr Grow(UHandle h, int32 size) {
    return DSGetHandleSize(h) >= size ? kMgErrNone : DSSetHandleSize(h, size);
}

struct ChartRef {
    int32 kind;
    QXChartRecord* rec;
};
// The chart records of one DCO; false when the DCO has no entry.
bool ChartsOf(QXDataSpaceHeader* ds, int32 dco, std::vector<ChartRef>* out) {
    bool found = false;
    const bool ok = RQXWalkChartDescriptions(ds, [&](int32 d, int32 kind, int32 record) {
        if (d != dco) return true;
        found = true;
        if (record <= 0 || int64_t(record) + int64_t(sizeof(QXChartRecord)) > DSC(ds)->dsSize) return false;
        out->push_back({kind, reinterpret_cast<QXChartRecord*>(reinterpret_cast<uInt8*>(ds) + record)});
        return true;
    });
    return ok && found;
}

// One chart's history block: the running sample count, then the samples
// being sent as a flattened array, oldest first (the ring in one or two
// runs): one dimension of points for a one-plot chart (kinds 0 and 1); for
// a multi-plot chart (kind 2) points by plots, the plot count read from the
// ring's second word. With prevX (the caller's last sample count) only the
// samples since then are sent, at most what the ring holds, and *prevX
// becomes the chart's count. Caller holds the record's lock.
MgErr ChartHistoryBlock(QXChartRecord* r, const TD* elt, int32 kind, int32* prevX, std::vector<uInt8>* out,
                        int32* points, int32* plots) {
    out->clear();
    *points = 0;
    const ChartHistory& h = r->hist;
    const bool multi = kind == 2;
    const int32 header = multi ? 8 : 4;
    int32 capacity = 0, width = multi ? 0 : 1;
    const int32 ringBytes = h.ring && *h.ring ? DSGetHandleSize(h.ring) : 0;
    if (ringBytes >= header) {
        std::memcpy(&capacity, *h.ring, 4);
        if (multi) std::memcpy(&width, *h.ring + 4, 4);
    }
    if (width < 0 || width > (1 << 24)) width = 0;
    *plots = multi ? width : 1;
    const int64_t rowBytes = int64_t(width) * r->slotSize;
    int32 held = h.held;
    if (capacity <= 0 || r->slotSize <= 0 || width <= 0 || held < 0 || held > capacity || h.writeIndex < 0 ||
        h.writeIndex >= capacity || int64_t(capacity) * rowBytes + header > ringBytes)
        held = 0; // an empty or unusable ring sends no samples
    int32 send = held;
    if (prevX) {
        if (*prevX < 0 || *prevX > h.total) {
            DPrintf("GetStripChartHistory: *prevXValue is not correct, setting it to zero.");
            *prevX = 0;
        }
        const int64_t since = int64_t(h.total) - *prevX;
        if (since < send) send = int32(since);
        *prevX = h.total;
    }
    QxGatherRun runs[2] = {};
    int32 nruns = 0;
    if (send > 0) {
        const int32 start = (h.writeIndex - send + capacity) % capacity;
        const int32 first = send < capacity - start ? send : capacity - start;
        runs[nruns++] = {int32(first * width), *h.ring + header + int64_t(start) * rowBytes};
        if (send > first) runs[nruns++] = {int32((send - first) * width), *h.ring + header};
    }
    int64_t bytes = 4 + 4 * int64_t(multi ? 2 : 1);
    for (int32 k = 0; k < nruns; ++k)
        for (int32 i = 0; i < runs[k].count; ++i) {
            const int32 n = FlatSize(elt, static_cast<const uInt8*>(runs[k].first) + int64_t(i) * r->slotSize);
            if (n < 0) return kErrBadData;
            bytes += n;
        }
    if (bytes > (64 << 20)) return kErrBadData;
    out->resize(size_t(bytes));
    PutBE(out->data(), h.total);
    const int32 dims[2] = {send, width};
    uInt8* end = FlattenArrayGather(out->data() + 4, elt, multi ? 2 : 1, dims, nruns, runs);
    if (end != out->data() + bytes) return kErrBadData;
    *points = send;
    return kMgErrNone;
}

QXDataSpaceHeader* ValidDS(UHandle dsh) {
    return dsh && RQXVIOfMainDataSpace(dsh) ? DSHeader(dsh) : nullptr;
}

// ---- Builder and handlers ----------------------------------------------------------------------

} // namespace

// kOpScheduleUpdateDCODisplay: w7 the DCO index, w8 the flat size, w9 the
// chart count; the payload after the header. Nothing is sent for a VI
// without a channel or whose host-update byte is clear.
MgErr RQXBuildScheduleUpdate(RTEmbConnection*, RTProtoMsg* m, UHandle dsh, UHandle h, int32* size) {
    QXDataSpaceHeader* ds = ValidDS(dsh);
    FPDSState* st = ds ? FPStateOf(ds) : nullptr;
    if (!ds || !RQXChannelIdOf(dsh) || !st || !st->hostUpdate) return kMgErrArg;
    const int32 idx = m->M(0);
    int32 charts = 0, flat = 0, total = 0;
    if (MgErr err = BuildDCOUpdatePayload(dsh, idx, h, *size, &charts, &flat, &total)) return err;
    *size += total;
    const int32 words[4] = {idx, flat, charts, 0};
    std::memcpy(*h + 4 * 7, words, 12);
    const int32 body = *size - kRQXHeaderSize;
    std::memcpy(*h + 4 * 22, &body, 4);
    return kMgErrNone;
}

int32 RQXHandleUserUpdate(RTEmbConnection* c, UHandle dsh) {
    const int32 words[3] = {c->HeaderW(7), c->HeaderW(8), c->HeaderW(9)};
    const MgErr err = FinishUserUpdateDCODisplay(dsh, words, c->Tail(), c->TailSize(), true);
    RQXSendReply(RQXReplyTo(c, kOpUserUpdateDCODisplayAck, err, err ? nullptr : dsh));
    return 1;
}

int32 RQXHandleGetDCOVal(RTEmbConnection* c, UHandle dsh) {
    QXDataSpaceHeader* ds = ValidDS(dsh);
    const int32 idx = c->HeaderW(7);
    if (!ds || !DCOEntryAt(ds, idx)) return 1;
    if (ds->multiThreaded) {
        FPUpdateQueuePost(ds, idx, 0, kUQDCOUpdate);
    } else {
        RTProtoMsg m;
        RQXMsgInit(&m, kOpScheduleUpdateDCODisplay, dsh);
        m.SetM(0, idx);
        RQXPostMessage(&m);
    }
    return 1;
}

// kOpDSFPHeapStatus: the host shows (w7 non-zero) or stops showing the VI's
// panel; the low byte of w11 is the host-update byte.
int32 RQXHandleFPHeapStatus(RTEmbConnection* c, UHandle dsh) {
    const int32 hostChannel = c->HeaderW(2);
    const uInt32 seq = uInt32(c->HeaderW(0));
    QXDataSpaceHeader* ds = ValidDS(dsh);
    VIRec* vi = RQXVIOfMainDataSpace(dsh);
    RQXChannel* ch = nullptr;
    if (!ds || RQXGetChannel(dsh, &ch) != kMgErrNone || !ch) {
        RQXSendReply(RQXReply{kOpDSFPHeapStatusAck, seq, kRQXErrChannelNotVI, 0, nullptr, hostChannel});
        return 1;
    }
    const int32 target = c->HeaderW(7);
    MgErr err = kMgErrNone;
    void* const panel = target ? reinterpret_cast<void*>(intptr_t(target)) : nullptr;
    FPSetPanelTarget(ds, panel);
    if (target != 0) err = RQXEnsureUpdateQueue(ds);
    if (FPDSState* st = FPStateOf(ds)) st->hostUpdate = uInt8(c->HeaderW(11));
    ch->panelTarget = target;
    SetDSFrontPanel(ds, panel, panel != nullptr);
    RQXSendReply(RQXReply{kOpDSFPHeapStatusAck, seq, err, 0, dsh, hostChannel});
    if (target != 0) RQXSendReply(RQXReply{kOpVIStateInfo, 0, kMgErrNone, 0, dsh, hostChannel});
    if (vi) SendPrimaryObserverStatus(vi);
    return 1;
}

// kOpContinuousUpdate (7) and kOpNoUpdate (8): bit 0 of the VI's channel.
int32 RQXHandleContinuousUpdate(RTEmbConnection* c, UHandle dsh) {
    const bool on = c->HeaderW(1) == kOpContinuousUpdate;
    MgErr err = kMgErrNone;
    RQXChannel* ch = nullptr;
    if (!ValidDS(dsh))
        err = kRQXErrVINotInMemory;
    else if (!RQXChannelDataSpace(uInt32(c->HeaderW(3)), &ch) || !ch)
        err = kRQXErrNoChannel;
    else if (on)
        ch->flags |= kRQXChanContinuousUpdate;
    else
        ch->flags &= ~kRQXChanContinuousUpdate;
    RQXSendReply(RQXReplyTo(c, on ? kOpContinuousUpdateAck : kOpNoUpdateAck, err, nullptr));
    return 1;
}

MgErr RQXEnsureUpdateQueue(QXDataSpaceHeader* ds) {
    // Indicator writes come from execution threads whenever they run, so the
    // panel's updates go through a queue then, whatever the data space's own
    // threading mark says.
    if (!ds || !ExecInitialised() || ds->fpUpdateQueue || DCOCount(ds) <= 0) return kMgErrNone;
    FPUpdateQueue* q = FPUpdateQueueNew(16);
    if (!q) return kMgErrMemFull;
    ds->fpUpdateQueue = uInt32(uintptr_t(q));
    return kMgErrNone;
}

bool RQXWalkChartDescriptions(QXDataSpaceHeader* ds, const std::function<bool(int32, int32, int32)>& f) {
    FPDSState* st = ds ? FPStateOf(ds) : nullptr;
    if (!st || !st->chartTable) return true;
    const uInt8* base = reinterpret_cast<const uInt8*>(ds);
    const int64_t size = DSC(ds)->dsSize;
    int64_t p = st->chartTable;
    if (p < 0 || p + 4 > size) return false;
    int32 groups;
    std::memcpy(&groups, base + p, 4);
    p += 4;
    for (int32 g = 0; g < groups && g < 65536; ++g) {
        if (p + 4 > size) return false;
        int16 dco, n;
        std::memcpy(&dco, base + p, 2);
        std::memcpy(&n, base + p + 2, 2);
        if (n < 0 || p + 4 + int64_t(n) * 12 > size) return false;
        for (int32 i = 0; i < n; ++i) {
            int32 rec[2];
            std::memcpy(rec, base + p + 4 + 12 * i, 8);
            if (!f(dco, rec[0], rec[1])) return false;
        }
        p += 4 + int64_t(n) * 12;
    }
    return true;
}

// ---- DCO look-up --------------------------------------------------------------------------------

MgErr GetDCOInfo(QXDataSpaceHeader* ds, int32 dcoIndex, int32* stateOffset, int32* tdOffset, int32* hasChart) {
    FPDSState* st = ds ? FPStateOf(ds) : nullptr;
    if (!st || !st->dcoTable || dcoIndex < 0 || dcoIndex >= st->dcoCount) return kErrBadData;
    const QXDCOEntry& e = st->dcoTable[dcoIndex];
    if (e.index != dcoIndex) {
        DWarn("Corrupted FPDCOInfoTable");
        return kRQXErrGeneric;
    }
    if (stateOffset) *stateOffset = e.stateOffset;
    if (tdOffset) *tdOffset = e.tdOffset;
    if (hasChart) *hasChart = (e.flags & kDCOHasChart) ? 1 : 0;
    return kMgErrNone;
}

const TD* DCOTypeOf(QXDataSpaceHeader* ds, const QXDCOEntry* e) {
    UHandle types = ds ? reinterpret_cast<UHandle>(uintptr_t(ds->typeMap)) : nullptr;
    if (!e || !types || !*types || e->tdOffset <= 0 || e->tdOffset >= DSGetHandleSize(types)) return nullptr;
    // Only a descriptor that begins an element of the map (invariant 1).
    if (DSOffsetForTDOffset(types, e->tdOffset) <= 0) return nullptr;
    return TDSkipWrapper(TDAt(*types + e->tdOffset));
}

MgErr BuildDCOUpdatePayload(UHandle dsh, int32 dcoIndex, UHandle payload, int32 headerBytes, int32* chartCount,
                            int32* flatSize, int32* total, int32* prevXValues) {
    if (chartCount) *chartCount = 0;
    if (flatSize) *flatSize = 0;
    if (total) *total = 0;
    QXDataSpaceHeader* ds = ValidDS(dsh);
    if (!ds || !payload || headerBytes < 0) return kMgErrArg;
    int32 hasChart = 0;
    if (MgErr err = GetDCOInfo(ds, dcoIndex, nullptr, nullptr, &hasChart)) return err;
    const QXDCOEntry* e = DCOEntryAt(ds, dcoIndex);
    const TD* td = DCOTypeOf(ds, e);
    if (!td) {
        DWarn("BuildDCOUpdatePayload: no type for DCO %ld", long(dcoIndex));
        return kErrBadData;
    }
    const uInt8* value = DCODisplayed(ds, e);
    const int32 flat = FlatSize(td, value);
    if (flat < 0) return kErrBadData;
    if (flat == 0) DWarn("Building packet for kOpScheduleUpdateDCODisplay, but flat data size = 0?");
    // The charts' histories, taken (and emptied) under each record's lock.
    std::vector<ChartRef> charts;
    std::vector<std::vector<uInt8>> blocks;
    std::vector<int32> points, plots;
    if (hasChart) {
        if (!ChartsOf(ds, dcoIndex, &charts)) {
            DWarn("index exceeds nExtraDCOInfoEntries");
            return kErrBadData;
        }
        // Every kind is checked before any history is taken (a history
        // sent without its packet would be lost).
        for (const ChartRef& c : charts) {
            // Kinds 0 and 1 hold one plot, 2 several; any other kind comes
            // from outside (the VI's data space), so it is refused at
            // severity 2.
            if (c.kind != 0 && c.kind != 1 && c.kind != 2) {
                DWarn("BuildDCOUpdatePayload: unknown chart kind %ld", long(c.kind));
                return kErrBadData;
            }
        }
        for (size_t i = 0; i < charts.size(); ++i) {
            const ChartRef& c = charts[i];
            std::vector<uInt8> b;
            int32 n = 0, np = 1;
            int32* prev = prevXValues ? &prevXValues[i] : nullptr;
            if (c.rec->lock) ThMutexAcquire(c.rec->lock);
            MgErr err = ChartHistoryBlock(c.rec, td, c.kind, prev, &b, &n, &np);
            // Sent without a previous count: the history starts afresh.
            if (!err && !prev) c.rec->hist.held = 0;
            if (c.rec->lock) ThMutexRelease(c.rec->lock);
            if (err) return err;
            blocks.push_back(std::move(b));
            points.push_back(n);
            plots.push_back(np);
        }
    }
    int64_t historyBytes = 0;
    for (const auto& b : blocks)
        historyBytes += int64_t(b.size());
    if (hasChart && (charts.empty() || historyBytes == 0))
        DWarn("Building packet for chart but couldn't find any? nDDOs= %d, ddoInfoTableSize= %d, ddoInfoDataSize= %d",
              int(charts.size()), int(12 * charts.size()), int(historyBytes));
    const int64_t all = 12 * int64_t(charts.size()) + flat + historyBytes;
    if (all > (64 << 20) || Grow(payload, headerBytes + int32(all)) != kMgErrNone) return kMgErrMemFull;
    uInt8* p = *payload + headerBytes;
    for (size_t i = 0; i < charts.size(); ++i) {
        PutBE(p, int32(blocks[i].size()));
        PutBE(p + 4, points[i]);
        PutBE(p + 8, plots[i]);
        p += 12;
    }
    if (flat > 0 && FlattenData(p, td, value) != p + flat) {
        DWarn("BuildDCOUpdatePayload: flattened size differs");
        return kErrBadData;
    }
    p += flat;
    for (const auto& b : blocks) {
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        p += b.size();
    }
    if (chartCount) *chartCount = int32(charts.size());
    if (flatSize) *flatSize = flat;
    if (total) *total = int32(all);
    return kMgErrNone;
}

MgErr FinishUserUpdateDCODisplay(UHandle dsh, const int32 w[3], const uChar* payload, int32 payloadSize,
                                 bool notifyHost) {
    QXDataSpaceHeader* ds = ValidDS(dsh);
    if (!ds) return kRQXErrVINotInMemory;
    const int32 idx = w[0], size = w[1], n = w[2];
    QXDCOEntry* e = DCOEntryAt(ds, idx);
    // The index, the value size and the chart entries are the host's: each
    // is checked against the payload before use.
    if (!e || size < 0 || n < 0 || n > payloadSize / 12 || size > payloadSize - 12 * n || !payload) {
        DWarn("FinishUserUpdateDCODisplay: bad message (index %ld, size %ld, n %ld, %ld bytes)", long(idx), long(size),
              long(n), long(payloadSize));
        return kErrBadData;
    }
    if (n != 0) DPrintf("FinishUserUpdateDCODisplay: unused DCO extra data?");
    const TD* td = DCOTypeOf(ds, e);
    if (!td) return kErrBadData;
    const int32 used = UnflattenFromBufferOrFree(payload + 12 * n, 0, td, DCODisplayed(ds, e), size, kFlatFlagFromPeer);
    if (used > size) {
        DWarn("FinishUserUpdateDCODisplay: value does not unflatten");
        return kErrBadData;
    }
    // The diagram gets the value just shown (the DCO's data-space value is
    // the diagram's own copy, not what arrived).
    DCOValueArrivedFrom(ds, idx, DCODisplayed(ds, e), 1);
    if (notifyHost) {
        RTProtoMsg m;
        RQXMsgInit(&m, kOpScheduleUpdateDCODisplay, dsh);
        m.SetM(0, idx);
        RQXPostMessage(&m);
    }
    return kMgErrNone;
}

// ---- Panel data block --------------------------------------------------------------------------

MgErr FlattenPanelData(VIRec* vi, UHandle* out, int32* size) {
    if (!out || !size) return kMgErrArg;
    *out = nullptr;
    *size = 0;
    QXDataSpaceHeader* ds = vi && vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    FPDSState* st = ds ? FPStateOf(ds) : nullptr;
    if (!st || !st->fpTarget) return kMgErrArg;
    if (st->dcoCount > 0 && !st->dcoTable) {
        DWarn("missing fpdcoTable");
        return kErrBadData;
    }
    std::vector<uChar> b(4);
    PutBE(b.data(), st->dcoCount);
    for (int32 i = 0; i < st->dcoCount; ++i) {
        const QXDCOEntry* e = &st->dcoTable[i];
        const TD* td = DCOTypeOf(ds, e);
        if (!td) return kErrBadData;
        const int32 n = FlatSize(td, DCODisplayed(ds, e));
        if (n < 0) return kErrBadData;
        const size_t at = b.size();
        b.resize(at + 8 + size_t(n));
        PutBE(b.data() + at, i);
        PutBE(b.data() + at + 4, n);
        if (n > 0 && FlattenData(b.data() + at + 8, td, DCODisplayed(ds, e)) != b.data() + at + 8 + n) {
            DWarn("Error flattening DS data");
            return kErrBadData;
        }
    }
    UHandle h = DSNewHandle(int32(b.size()));
    if (!h) return kMgErrMemFull;
    std::memcpy(*h, b.data(), b.size());
    *out = h;
    *size = int32(b.size());
    return kMgErrNone;
}

MgErr UnflattenPanelData(UHandle dsh, const uChar* bytes, int32 length, bool keepCharts) {
    QXDataSpaceHeader* ds = ValidDS(dsh);
    FPDSState* st = ds ? FPStateOf(ds) : nullptr;
    if (!st || !bytes || length < 4) return kErrBadData;
    const int32 count = RdBE(bytes);
    if (count != st->dcoCount) {
        DWarn("NDCOs doesn't match");
        return kErrBadData;
    }
    int32 at = 4;
    for (int32 i = 0; i < count; ++i) {
        if (length - at < 8) {
            DWarn("Bad packet");
            return kErrBadData;
        }
        const int32 idx = RdBE(bytes + at), n = RdBE(bytes + at + 4);
        at += 8;
        if (idx != i) {
            DWarn("dcoIndex mismatch");
            return kErrBadData;
        }
        // A value running past the end is the host's fault, not a corrupted
        // table of ours: reported at severity 2.
        if (n < 0 || n > length - at) {
            DWarn("Bad packet");
            return kErrBadData;
        }
        const QXDCOEntry* e = &st->dcoTable[i];
        const TD* td = DCOTypeOf(ds, e);
        if (!td || UnflattenFromBufferOrFree(bytes + at, 0, td, DCODisplayed(ds, e), n, kFlatFlagFromPeer) > n) {
            DWarn("Bad packet");
            return kErrBadData;
        }
        DCOValueArrivedFrom(ds, i, DCODisplayed(ds, e), 1);
        at += n;
    }
    // The values read replace what the charts showed: their histories
    // restart unless the caller keeps them.
    if (!keepCharts) {
        const uInt8* base = reinterpret_cast<const uInt8*>(ds);
        RQXWalkChartDescriptions(ds, [&](int32, int32, int32 record) {
            if (record <= 0 || int64_t(record) + int64_t(sizeof(QXChartRecord)) > DSC(ds)->dsSize) return true;
            auto* rec = reinterpret_cast<QXChartRecord*>(const_cast<uInt8*>(base) + record);
            if (rec->lock) ThMutexAcquire(rec->lock);
            rec->hist.total = 0;
            rec->hist.held = 0;
            rec->hist.writeIndex = 0;
            if (rec->lock) ThMutexRelease(rec->lock);
            return true;
        });
    }
    return kMgErrNone;
}

// ---- Records and blobs -------------------------------------------------------------------------

int32 FlattenCallResult(uChar* buffer, const int32 f[9]) {
    static constexpr int32 kOrder[9] = {1, 2, 5, 6, 4, 8, 7, 9, 3};
    for (int32 i = 0; i < 9; ++i)
        PutBE(buffer + 4 * i, f[kOrder[i] - 1]);
    return 36;
}

int32 PackBlob(uChar* cursor, int32 remaining, int32 length, const void* data) {
    if (length < 0 || remaining < 4 || length > remaining - 4 || (length > 0 && !data)) {
        DWarn("Error packaging");
        return -1;
    }
    std::memcpy(cursor, &length, 4);
    if (length > 0) std::memcpy(cursor + 4, data, size_t(length));
    return 4 + length;
}

int32 PackHandleBlob(uChar* cursor, int32 remaining, UHandle h) {
    return h && *h ? PackBlob(cursor, remaining, DSGetHandleSize(h), *h) : PackBlob(cursor, remaining, 0, nullptr);
}

UHandle ExtractHandle(const uChar** cursor, int32* remaining, MgErr* err) {
    if (err) *err = kMgErrNone;
    if (!cursor || !*cursor || !remaining) return nullptr;
    if (*remaining < 4) {
        DPrintf("ExtractHandle: not enough room for data size");
        return nullptr;
    }
    int32 n;
    std::memcpy(&n, *cursor, 4);
    if (n < 0) {
        DPrintf("ExtractHandle: bogus data size: %ld", long(n));
        return nullptr;
    }
    if (n > *remaining - 4) {
        DPrintf("ExtractHandle: given size is too large");
        return nullptr;
    }
    UHandle h = nullptr;
    if (n > 0) {
        h = DSNewHandle(n);
        if (!h) {
            if (err) *err = kMgErrMemFull;
            return nullptr;
        }
        std::memcpy(*h, *cursor + 4, size_t(n));
    }
    *cursor += 4 + n;
    *remaining -= 4 + n;
    return h;
}

// ---- VI description record -------------------------------------------------------------------

namespace {

MgErr PackageFromFile(VIRec* vi, uInt32, UHandle* image) {
    return RQXReadVIFileImage(vi, image);
}

} // namespace

const RQXPackageSeams kRQXPackageSeamsLeast = {&PackageFromFile};
QXSeam<RQXPackageSeams> gRQXPackageSeams{&kRQXPackageSeamsLeast};

namespace {

void Put32(uChar* p, int32 off, int32 v) {
    std::memcpy(p + off, &v, 4);
}
void Put16(uChar* p, int32 off, int32 v) {
    const uInt16 w = uInt16(v);
    std::memcpy(p + off, &w, 2);
}

// Appends one blob {length in memory order, bytes}.
void AddBlob(std::vector<uChar>* out, const void* data, int32 n) {
    const size_t at = out->size();
    out->resize(at + 4 + size_t(n));
    PackBlob(out->data() + at, 4 + n, n, data);
}

} // namespace

MgErr RQXPackageVI(VIRec* vi, uInt32 options, UHandle* image) {
    if (image) *image = nullptr;
    if (!vi || !image) return kMgErrArg;
    return gRQXPackageSeams.Now().packageImage(vi, options, image);
}

MgErr BuildVIDescription(UHandle payload, int32* size, VIRec* vi, int32 headerBytes, int32 extraBytes, uChar* record,
                         bool withEmptyPair, const RQXHandleKeyedList* knownImages) {
    if (!payload || !size || !vi || headerBytes < 0 || extraBytes < 0) return kMgErrArg;
    QXDataSpaceHeader* ds = vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    FPDSState* st = ds ? FPStateOf(ds) : nullptr;
    if (vi->viType == kVITypeProbe && st && st->dcoCount > 1) {
        DWarn("Probe has more than one control");
        return kRQXErrGeneric;
    }
    uChar rec[kRQXVIDescriptionSize] = {};
    Put32(rec, 0, int32(vi->viFlags));
    Put32(rec, 4, int32(QXFlagsBReported(vi)));
    Put32(rec, 8, int32(vi->execFlags));
    Put32(rec, 12, int32(QXFlagWord(&vi->eState)));
    // The name as a Pascal string; the rest of its 256 bytes stays zero, so no
    // stale bytes of the VI's name buffer go out on the wire.
    ConstPStr name = RQXVIName(vi);
    std::memcpy(rec + 16, name, size_t(name[0]) + 1);
    Put32(rec, 272, int32(vi->refListWord));
    Put32(rec, 276, int32(vi->rtMenu.menuWord));
    Put32(rec, 280, vi->viType);
    Put16(rec, 286, ds ? QXFlagWord(&ds->panelFlags) : 0);
    Put16(rec, 288, ds ? ds->viFlag1000 : 0);
    Put32(rec, 292, ds ? DSB(ds)->panelActive1 : 0);
    Put32(rec, 296, st && st->fpTarget ? 1 : 0);
    // A probe: its signal index and value, and the probed data space's
    // probe word.
    UHandle probed = nullptr;
    int32 signal = 0, value = 0;
    if (ProbeInfo(vi, &probed, &signal, &value)) {
        Put32(rec, 316, signal);
        Put32(rec, 320, value);
        QXDataSpaceHeader* pds = probed ? DSHeader(probed) : nullptr;
        Put32(rec, 324, pds ? int32(uintptr_t(DSC(pds)->probeTable)) : 0);
    }
    Put32(rec, 328, 1);
    std::vector<uChar> blobs;
    // The image the remote-panel server already keeps for the VI.
    UHandle known = nullptr;
    int32 zone = 0;
    if (knownImages && knownImages->Find(int32(intptr_t(vi)), &known, &zone) == 0 && known) {
        const ZoneHandle z(known, zone);
        AddBlob(&blobs, z.ConstData(), z.Size());
    }
    if (vi->viType == kVITypeVI && !(QXFlagsB(vi) & kVIFlag2Excluded)) {
        UHandle image = nullptr;
        if (gRQXPackageSeams.Now().packageImage(vi, 0x200005, &image) == kMgErrNone && image) {
            AddBlob(&blobs, *image, AZGetHandleSize(image));
            AZDisposeHandle(image);
        }
    }
    if (withEmptyPair)
        for (int32 i = 0; i < 2; ++i)
            AddBlob(&blobs, nullptr, 0);
    if ((vi->viType == kVITypeVI || vi->viType == kVITypeLinked4) && st && st->fpTarget) {
        UHandle panel = nullptr;
        int32 n = 0;
        if (FlattenPanelData(vi, &panel, &n) == kMgErrNone && panel) {
            AddBlob(&blobs, *panel, n);
            DSDisposeHandle(panel);
        }
    }
    for (int32 i = 0; i < 3; ++i)
        AddBlob(&blobs, nullptr, 0);
    Put32(rec, 332, int32(blobs.size()));
    if (record) std::memcpy(record, rec, sizeof rec);
    const int64_t total = int64_t(headerBytes) + extraBytes + kRQXVIDescriptionSize + int64_t(blobs.size());
    if (total > (64 << 20) || Grow(payload, int32(total)) != kMgErrNone) return kMgErrMemFull;
    uChar* p = *payload + headerBytes + extraBytes;
    std::memcpy(p, rec, sizeof rec);
    if (!blobs.empty()) std::memcpy(p + sizeof rec, blobs.data(), blobs.size());
    *size = int32(total);
    return kMgErrNone;
}

// ---- Install ------------------------------------------------------------------------------------

void RQXPanelHostInit() {
    if (gInstalled) return;
    gInstalled = true;
    RQXSetPartActive(RQXPart::kPanel, true);
}

void RQXPanelHostShutdown() {
    if (!gInstalled) return;
    gInstalled = false;
    RQXSetPartActive(RQXPart::kPanel, false);
}
