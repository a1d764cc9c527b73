// Execution and debugging over the host connection.
//
// Owns the handlers of the run command (kOpDoRunCommand, kOpDoFreeRun), the
// remote VI events (reset 5, quit 12, reset without run 61), the run-queue
// and single-step commands (31, 39, 44, 47), profiling (69, 70, 71, through
// the profiler), the builders of the VI state information (1118, 1126)
// and the hierarchy record (1121), the connection's chart table, and the
// senders of VI state changes (the execution system's state observer) and of
// a reset hierarchy's state (the run control's word that a reset is over).
//
// Calls: run control and target execution (exec), the channels (rtchannel),
// the acknowledgement route (rtcommand). Handlers and builders run on the
// main thread; the state observer runs on execution threads and only posts;
// the reset's report runs on the resetting thread, gathers the hierarchy
// under the VI list's hold and posts after it.
// The single-step queue is taken under the data space's dsRights lock, as
// the execution system does.
#include "qxsource/hostproto/rtexec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/window.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/rttools.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr MgErr kErrNotSupported = 53;
constexpr int32 kMaxVIs = 1 << 20;
constexpr int32 kMaxNodes = 1 << 16;

std::atomic<bool> gInstalled{false};
// Remote VI events go to the handlers below from RQXExecHostInit to
// RQXExecHostShutdown, to the answers for a target without VIs outside.
std::atomic<bool> gRemoteEvents{false};
uInt8 gProfileOption = 0;

int32 Rd32(const uChar* p) {
    int32 v;
    std::memcpy(&v, p, 4);
    return v;
}

MgErr Append(UHandle h, int32* size, const void* bytes, int32 n) {
    return RQXAppendToPacket(h, size, bytes, n);
}

MgErr Append32(UHandle h, int32* size, int32 v) {
    return Append(h, size, &v, 4);
}

uInt32 BE(uInt32 v) {
    return __builtin_bswap32(v);
}

void Ack(RTEmbConnection* c, UHandle ds, int32 ackOp, MgErr err) {
    RQXSendReply(RQXReplyTo(c, ackOp, err, ds));
}

// The state information follows its acknowledgement through the same event
// route, so the host always sees the answer first.
void PostStateInfoAfterAck(UHandle ds, int32 hostChannel) {
    if (ds && RQXChannelIdOf(ds)) RQXSendReply(RQXReply{kOpVIStateInfo, 0, kMgErrNone, 0, ds, hostChannel});
}

QE* ElementOf(UHandle ds, int32 index) {
    QXDataSpaceHeader* h = DSHeader(ds);
    if (!h || index <= 0) return nullptr;
    return QEFromIdx(h, uInt32(index));
}

// The data space's dsRights, held for a scope (none in single-threaded
// data spaces).
struct RightsHold {
    explicit RightsHold(QXDataSpaceHeader* ds) : m(DSEntry(ds)->dsRights) {
        if (m) ThMutexAcquire(m);
    }
    ~RightsHold() {
        if (m) ThMutexRelease(m);
    }
    RightsHold(const RightsHold&) = delete;
    RightsHold& operator=(const RightsHold&) = delete;
    ThMutex m;
};

// Takes the first element of the data space's single-step queue: any first
// element, or (onlyIndex > 0) only one with that index. Null when the queue
// is empty or absent (*hasQueue false) or the first is another element.
QE* TakeFirstStepped(QXDataSpaceHeader* ds, int32 onlyIndex, bool* hasQueue) {
    DSDebugState* st = DSDebug(ds, false);
    *hasQueue = st && st->pausedQ;
    if (!*hasQueue) return nullptr;
    RightsHold hold(ds);
    QE* first = nullptr;
    for (int32 l = 0; !first && l < st->pausedQ->levels; ++l)
        first = st->pausedQ->lv[l].first;
    if (!first || (onlyIndex > 0 && int32(first->index) != onlyIndex)) return nullptr;
    return DeQUnprotected(st->pausedQ);
}

// The main data spaces of the hierarchy of the VI whose main data space is
// dsh, the VI's own first, depth first, each VI once; false when no VI on
// the list has dsh as its main data space. Any thread: the main thread links
// and disposes VIs meanwhile, and the VI Server's threads may free them.
// The walk runs under the list's hold, which keeps every VI on the list from
// being freed, and reads only VIs on the list: one reached through a subVI
// list that is off it is being disposed of and is passed over with what it
// calls. (A VI the linker relinks leaves and joins the list again within one
// hold of its lock: the walk always finds it.)
bool HierarchyDataSpaces(UHandle dsh, std::vector<UHandle>* out) {
    out->clear();
    try {
        QXVIListHold hold;
        std::unordered_set<const VIRec*> listed;
        VIRec* top = nullptr;
        int32 guard = 0;
        for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard) {
            listed.insert(v);
            if (!top && v->mainDS == dsh) top = v;
        }
        if (!top) return false;
        std::unordered_set<const VIRec*> seen;
        std::vector<VIRec*> todo{top};
        while (!todo.empty()) {
            VIRec* v = todo.back();
            todo.pop_back();
            if (!v || !listed.count(v) || !seen.insert(v).second) continue;
            if (v->mainDS) out->push_back(v->mainDS);
            for (int32 i = VIListCount(v->subVIs) - 1; i >= 0; --i)
                todo.push_back(VIListAt(v->subVIs, i));
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the walk: the VI alone is told.
        out->clear();
        return false;
    }
    return true;
}

// The VI whose main data space is dsh, kept by pins until they end (the
// proxy modules free their VIs on other threads), or null.
VIRec* KeptVIOfMainDataSpace(UHandle dsh, QXVIWalkPins& pins) {
    if (!dsh) return nullptr;
    QXVIListHold hold;
    int32 guard = 0;
    for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
        if (v->mainDS == dsh) return pins.Keep(v) ? v : nullptr;
    return nullptr;
}

// While the host's reset without a run is handled, where the hierarchy's
// state was sent from inside the reset (that thread only).
thread_local UHandle* tTreeSentFor = nullptr;

int32 NodeCountOf(QXDataSpaceHeader* ds) {
    int32 n = 0;
    while (n < kMaxNodes && NodeDebugEntry(ds, n))
        ++n;
    return n;
}

// ---- Builders ---------------------------------------------------------------------------------

} // namespace

MgErr RQXBuildStateInfo(RTEmbConnection*, RTProtoMsg*, UHandle ds, UHandle h, int32* size) {
    return RQXAppendStateInfo(ds, false, h, size);
}

MgErr RQXBuildAttachAck(RTEmbConnection*, RTProtoMsg* m, UHandle ds, UHandle h, int32* size) {
    return m->arg2 == 0 ? RQXAppendStateInfo(ds, true, h, size) : kMgErrNone;
}

MgErr RQXBuildHierInfo(RTEmbConnection*, RTProtoMsg*, UHandle, UHandle h, int32* size) {
    return RQXAppendHierInfo(h, size);
}

MgErr RQXBuildProfileData(RTEmbConnection*, RTProtoMsg*, UHandle, UHandle h, int32* size) {
    return RQXAppendProfileSnapshot(h, size);
}

namespace {

// ---- Remote VI events and the execution system's seams ----------------------------------------

void RemoteVIEvent(const WEventRec* ev) {
    // Event records are packed: the words are copied out before use.
    int32 w[8];
    std::memcpy(w, ev->data, sizeof w);
    HandleRemoteVIEvent(w);
}

// A remote VI event for a VI that is not there: reset and reset-and-run are
// answered with error 1, quit quits, and reading resumes where asked.
void AbsentVIEvent(const WEventRec* ev) {
    const int32 kind = ev->data[1];
    const int32 hostChannel = ev->data[3];
    const uInt32 seq = uInt32(ev->data[4]);
    if (kind != kOpQuit && !RQXIsCurrentConnection(uInt32(ev->data[6]))) return; // its host has gone
    switch (kind) {
    case kOpDoResetCommand:
        RQXSendReply(RQXReply{kOpDoResetCommandAck, seq, kRQXErrGeneric, 0, nullptr, hostChannel});
        break;
    case kOpDoReset:
        RQXSendReply(RQXReply{kOpDoResetAck, seq, kRQXErrGeneric, 0, nullptr, hostChannel});
        break;
    case kOpQuit:
        WPostQuitRequest();
        return;
    default:
        break;
    }
    if (ev->data[5]) RQXReadPendingMsges();
}

} // namespace

// kOpSetVIState: the VI's execution flags and state (header only without a
// VI).
MgErr RQXBuildSetVIState(RTEmbConnection*, RTProtoMsg*, UHandle ds, UHandle h, int32*) {
    if (VIRec* vi = RQXVIOfMainDataSpace(ds)) {
        const int32 w[2] = {int32(__atomic_load_n(&vi->execFlags, __ATOMIC_RELAXED)), int32(GetVIEState(vi))};
        std::memcpy(*h + 4 * 7, w, sizeof w);
    }
    return kMgErrNone;
}

// kOpSetReservedCount: the VI's reservation count as 16 bits at byte 44;
// nothing is sent without a VI.
MgErr RQXBuildSetReservedCount(RTEmbConnection*, RTProtoMsg*, UHandle ds, UHandle h, int32*) {
    VIRec* vi = RQXVIOfMainDataSpace(ds);
    if (!vi) return kMgErrArg;
    const uInt16 n = uInt16(__atomic_load_n(&vi->reservation, __ATOMIC_RELAXED));
    std::memcpy(*h + 44, &n, 2);
    return kMgErrNone;
}

namespace {

// What the host was last told of a VI besides its state: the paused and
// single-step bits, the reservation count and mark. Each state notification
// compares and sends what changed. gSeenLock guards the list (held alone;
// nothing is posted under it).
struct Seen {
    VIRec* vi;
    UHandle dataSpace;
    uInt32 state;
    bool paused;
    bool stepping;
    int32 reservation;
    bool reserved;
};
std::vector<Seen> gSeen;
ThMutex gSeenLock = nullptr;

Seen Look(VIRec* vi, uInt32 state) {
    const uInt32 flags = __atomic_load_n(&vi->execFlags, __ATOMIC_RELAXED);
    const int32 reservation = __atomic_load_n(&vi->reservation, __ATOMIC_RELAXED);
    const uInt32 viFlags = __atomic_load_n(&vi->viFlags, __ATOMIC_RELAXED);
    return {vi,
            vi->mainDS,
            state & 0xF,
            (flags & kExecFlagPaused) != 0,
            (flags & kExecFlagStep) != 0,
            reservation,
            (viFlags & kVIFlagReserved) != 0 || reservation > 0};
}

// The VI's previous record (a fresh VI: idle, nothing set), replaced by now.
Seen Remember(const Seen& now) {
    ThMutexLock hold(gSeenLock);
    for (Seen& s : gSeen) {
        if (s.vi != now.vi || s.dataSpace != now.dataSpace) continue;
        const Seen before = s;
        s = now;
        return before;
    }
    gSeen.push_back(now);
    return {now.vi, now.dataSpace, kVIStateIdle, false, false, 0, false};
}

void TellChanges(VIRec* vi, const Seen& before, const Seen& now) {
    if (now.paused && !before.paused) RQXSendDrawSetVIPaused(vi);
    if (now.stepping != before.stepping) RQXSendDrawSetOrClearedSStep(vi);
    if (now.reservation != before.reservation) RQXSendSetReservedCount(vi);
    if (now.reserved && !before.reserved) RQXSendDrawReservedVI(vi, (now.state & 2) ? 1 : 0);
    if (!now.reserved && before.reserved) RQXSendDrawClearVIReserved(vi);
    // A panel VI that starts running is drawn active.
    const bool running = now.state == kVIStateRunning || now.state == kVIStateRunningReserved;
    const bool wasRunning = before.state == kVIStateRunning || before.state == kVIStateRunningReserved;
    if (running && !wasRunning && vi->viType == kVITypeVI) RQXSendDrawSetVIActive(vi);
}

void StateChanged(VIRec* vi, uInt32 state) {
    if (!vi || !gInstalled) return;
    if (vi->mainDS && RQXCanSend(vi->mainDS) && RQXVIHasChannel(vi->mainDS)) RQXSendVIState(vi->mainDS, nullptr);
    const Seen now = Look(vi, state);
    TellChanges(vi, Remember(now), now);
    switch (state & 0xF) {
    case kVIStateBad:
        RQXSendDrawSetVIBad(vi);
        break;
    case kVIStateIdle:
        RQXSendDrawSetVIIdle(vi->mainDS, int32(state));
        break;
    case kVIStateRunning:
    case kVIStateRunningReserved:
        RQXSendSetVIRunning(vi);
        break;
    case kVIStateSuspended:
        RQXSendSetVISuspended(vi);
        break;
    case kVIStateRetrying:
        RQXSendSetVIRetryingAck(vi);
        break;
    case kVIStateResuming:
        RQXSendSetVIResumingAck(vi);
        break;
    default:
        break;
    }
}

} // namespace

// kOpHQXReqHiliteFlags: the host asks for the VI's node flags (1197).
int32 RQXReqHiliteFlags(RTEmbConnection*, UHandle ds) {
    if (RQXVIOfMainDataSpace(ds)) RQXSendRetHiliteFlags(ds);
    return 1;
}

// kOpRQXRetHiliteFlags: the node flag words of the data space, 4 bytes per
// node as they are held.
MgErr RQXBuildRetHiliteFlags(RTEmbConnection*, RTProtoMsg*, UHandle ds, UHandle h, int32* size) {
    QXDataSpaceHeader* d = RQXVIOfMainDataSpace(ds) ? DSHeader(ds) : nullptr;
    const int32 nodes = d ? NodeCountOf(d) : 0;
    for (int32 i = 0; i < nodes; ++i) {
        const uInt8* e = NodeDebugEntry(d, i);
        const uInt8 zero[4] = {};
        if (MgErr err = Append(h, size, e ? e : zero, 4)) return err;
    }
    return kMgErrNone;
}

int32 RQXProfileOff(RTEmbConnection*, UHandle) {
    SetVIProfileState(kProfOff);
    return 1;
}

// kOpReportHierInfo: hierarchy reporting toggles; switched on, the host gets
// the hierarchy at once.
int32 RQXReportHierInfo(RTEmbConnection* c, UHandle) {
    c->WriteQueue().mReserved ^= 1;
    if (c->WriteQueue().mReserved & 1) RQXSendHierInfo();
    return 1;
}

int32 RQXProfileData(RTEmbConnection*, UHandle) {
    RTProtoMsg m;
    RQXMsgInit(&m, kOpRQXRetProfileData, nullptr);
    RQXPostMessage(&m);
    return 1;
}

namespace {

// Clumps parked until the host answers their panel request with
// kOpEnQRunQ: {element index, data space}. Execution threads add, the main
// thread takes; gWaitLock guards the list and is held alone.
struct Waiter {
    int32 qeIndex;
    UHandle dataSpace;
    bool operator==(const Waiter& o) const { return qeIndex == o.qeIndex && dataSpace == o.dataSpace; }
};
std::vector<Waiter> gWaiters;
ThMutex gWaitLock = nullptr;

void AddWaiter(const Waiter& w) {
    ThMutexLock hold(gWaitLock);
    gWaiters.push_back(w);
}

bool TakeWaiter(const Waiter& w) {
    ThMutexLock hold(gWaitLock);
    auto it = std::find(gWaiters.begin(), gWaiters.end(), w);
    if (it == gWaiters.end()) return false;
    gWaiters.erase(it);
    return true;
}

MgErr SendExecFP(int32 op, UHandle ds, int32 value, QE* qe, int32 wait) {
    if (!gWaitLock || !ds || !RQXCanSend(ds) || !RQXVIHasChannel(ds)) {
        if (wait && qe) ScheduleQE(qe);
        return kMgErrNone;
    }
    RTProtoMsg m;
    RQXMsgInit(&m, op, ds);
    m.SetM(0, value);
    m.SetM(1, int32(RQXChannelIdOf(ds)));
    m.SetM(2, qe ? int32(qe->index) : 0);
    m.SetM(3, wait);
    // The waiter is registered before the message can reach the host, so
    // the host's kOpEnQRunQ always finds it.
    const Waiter me{int32(qe ? qe->index : 0), ds};
    if (wait && qe) AddWaiter(me);
    const MgErr err = RQXPostMessage(&m);
    if (wait && qe && err != kMgErrNone && TakeWaiter(me)) ScheduleQE(qe);
    return err;
}

} // namespace

// ---- Profiling seams --------------------------------------------------------------------------

uInt8 RQXProfileOption() {
    return gProfileOption;
}

int32 RQXProfileRecordCount(int32 size) {
    // 12 bytes of header before the records; a shorter body has none.
    return size < 24 ? 0 : size / 12 - 1;
}

bool RQXBodyIsName(RTEmbConnection* c) {
    const int32 n = c->TailSize();
    const uChar* p = c->Tail();
    return n >= 1 && p && n == p[0] + 1;
}

ConstPStr RQXVIName(VIRec* vi) {
    static const uChar kEmpty[256] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kEmpty;
}

// ---- Records -----------------------------------------------------------------------------------

MgErr RQXAppendStateInfo(UHandle dsh, bool withSSQ, UHandle h, int32* size) {
    QXVIWalkPins pins;
    VIRec* vi = KeptVIOfMainDataSpace(dsh, pins);
    if (!vi) return kMgErrNone; // the host gets the header only
    QXDataSpaceHeader* ds = DSHeader(dsh);
    uChar rec[kRQXStateInfoFixed] = {};
    auto put32 = [&](int32 off, uInt32 v) { std::memcpy(rec + off, &v, 4); };
    auto put16 = [&](int32 off, uInt16 v) { std::memcpy(rec + off, &v, 2); };
    put32(0, vi->execFlags);
    put32(4, GetVIEState(vi) & 0xF);
    put32(8, uInt32(uInt16(vi->reservation)));
    put32(12, uInt32(uInt16(DSB(ds)->reservation)));
    // The six per-VI debugging bytes in their order in the data space; the
    // third is the logging byte.
    const uInt8 dbg[6] = {DSB(ds)->debugBits, DSB(ds)->nodeDebug,    ds->debug,
                          DSB(ds)->showPanel, DSB(ds)->panelActive1, DSB(ds)->panelActive2};
    for (int32 i = 0; i < 6; ++i)
        put16(18 + 2 * i, dbg[i]);
    put16(30, DSB(ds)->suspendAtExit);
    put16(32, DSB(ds)->stopAtEntry);
    put32(36, ds->inherited);
    std::memcpy(rec + 40, RQXVIName(vi), 256);
    if (MgErr err = Append(h, size, rec, sizeof rec)) return err;
    const int32 nodes = NodeCountOf(ds);
    if (MgErr err = Append32(h, size, int32(BE(uInt32(nodes))))) return err;
    for (int32 i = 0; i < nodes; ++i) {
        const uInt8* e = NodeDebugEntry(ds, i);
        const uInt8 b = e ? e[3] : 0;
        if (MgErr err = Append(h, size, &b, 1)) return err;
    }
    std::vector<int32> ssq;
    if (withSSQ && (vi->execFlags & (kExecFlagPaused | kExecFlagStep))) {
        DSDebugState* st = DSDebug(ds, false);
        if (st && st->pausedQ) {
            RightsHold hold(ds);
            // The walk writes three words per queued element.
            const int32 n = std::max(ExecQCount(st->pausedQ), 0);
            ssq.assign(3 * size_t(n) + 3, 0);
            int32* end = ExecQWalk(st->pausedQ, ssq.data());
            ssq.resize(size_t(end - ssq.data()));
        }
    }
    const int32 m = int32(ssq.size() / 3);
    if (MgErr err = Append32(h, size, int32(BE(uInt32(m))))) return err;
    return Append(h, size, ssq.data(), 12 * m);
}

MgErr RQXAppendHierInfo(UHandle h, int32* size) {
    // Every top-level VI's hierarchy: VIs without callers that are not proxy
    // callers or callees, and all they call. Each one is kept from the walk
    // under the list's hold until its entry is written (a proxy VI among
    // the subVIs may be freed on another thread meanwhile).
    struct Gathered {
        QXVIWalkPins pins;
        std::vector<VIRec*> vis;
    } listed;
    {
        QXVIListHold hold;
        int32 guard = 0;
        for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
            QXFlagWordClear(&v->execFlags, kExecFlagVisited | kExecFlagMember);
        guard = 0;
        for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard) {
            if (VIListCount(v->callers) > 0 || v->viType == kVITypeProxyCaller || v->viType == kVITypeProxyCallee)
                continue;
            MarkTreeMembers(
                v,
                [](VIRec* vi, void* arg) {
                    auto* g = static_cast<Gathered*>(arg);
                    if (g->pins.Keep(vi)) g->vis.push_back(vi);
                },
                &listed);
        }
        guard = 0;
        for (VIRec* v = VIListHead(); v && guard < kMaxVIs; v = v->nextVI, ++guard)
            QXFlagWordClear(&v->execFlags, kExecFlagVisited | kExecFlagMember);
    }
    const int32 n = int32(listed.vis.size());
    if (MgErr err = Append32(h, size, n)) return err;
    std::vector<std::vector<uChar>> paths;
    for (VIRec* v : listed.vis) {
        uChar e[kRQXHierEntrySize] = {};
        auto put32 = [&](int32 off, uInt32 x) { std::memcpy(e + off, &x, 4); };
        std::memcpy(e, RQXVIName(v), 256);
        uInt32 idA = 0;
        RQXVIIdentity(v, &idA, nullptr);
        put32(256, uInt32(int32(v->viType)));
        put32(260, idA);
        put32(264, uInt32(VIListCount(v->callers)));
        put32(268, uInt32(VIListCount(v->subVIs)));
        put32(272, v->stamps[0]);
        put32(276, v->stamps[1]);
        put32(280, v->stamps[2]);
        put32(284, v->fileDate);
        std::vector<uChar> flat;
        Path p =
            v->path && FIsAPath(v->path) ? v->path : (v->paths[0] && FIsAPath(v->paths[0]) ? v->paths[0] : nullptr);
        if (p) {
            const int32 k = FFlattenPath(p, nullptr);
            if (k > 0) {
                flat.resize(size_t(k));
                FFlattenPath(p, flat.data());
            }
        }
        put32(288, uInt32(flat.size()));
        if (MgErr err = Append(h, size, e, sizeof e)) return err;
        paths.push_back(std::move(flat));
    }
    for (const auto& f : paths)
        if (MgErr err = Append(h, size, f.data(), int32(f.size()))) return err;
    return kMgErrNone;
}

// ---- Handlers ---------------------------------------------------------------------------------

int32 FinishDoRunCommand(RTEmbConnection* c, UHandle) {
    const int32 op = c->HeaderW(1);
    const int32 ackOp = op == kOpDoFreeRun ? kOpDoFreeRunAck : kOpDoRunCommandAck;
    const int32 hostChannel = c->HeaderW(2);
    if (!RQXBodyIsName(c)) {
        DWarn("FinishDoRunCommand: invalid message length");
        Ack(c, nullptr, ackOp, kRQXErrBadLength);
        return 1;
    }
    const uChar* name = c->Tail();
    DPrintf("Master's VI's name = %p and channelID = 0x%lx", name, long(hostChannel));
    VIRec* vi = FindVIOnList(name);
    if (!vi || !vi->mainDS) {
        DPrintf("vi = %p Not in the memory", name);
        Ack(c, nullptr, ackOp, kRQXErrVINotInMemory);
        return 1;
    }
    MgErr err = RQXAttachChannel(vi, hostChannel, false);
    if (!err) err = op == kOpDoFreeRun ? TargetExecFreeRun(vi) : TargetExecRun(DSHeader(vi->mainDS), 1, -1);
    Ack(c, vi->mainDS, ackOp, err);
    PostStateInfoAfterAck(vi->mainDS, hostChannel);
    return 1;
}

void HandleRemoteVIEvent(const int32* w) {
    const int32 kind = w[1];
    auto ds = reinterpret_cast<UHandle>(intptr_t(w[2]));
    const int32 hostChannel = w[3];
    const uInt32 seq = uInt32(w[4]);
    if (kind == kOpQuit) {
        WPostQuitRequest();
        return;
    }
    // The host that asked may have gone: the VI is still reset, but the
    // answer and the reading are its connection's, not another host's.
    const bool asker = RQXIsCurrentConnection(uInt32(w[6]));
    if (w[5]) {
        if (asker) RQXReadPendingMsges();
    } else {
        DPrintf("Not posting message to read, Read must be pending");
    }
    VIRec* vi = RQXVIOfMainDataSpace(ds);
    switch (kind) {
    case kOpDoResetCommand:
    case kOpDoReset: {
        MgErr err = kRQXErrGeneric;
        if (vi) {
            // A reset that reaches a run tells the host the state of the
            // VI's hierarchy (ResetVI's end, inline on this thread); the
            // reset without a run tells it once in any case, before its
            // answer.
            UHandle sent = nullptr;
            tTreeSentFor = &sent;
            err = kind == kOpDoResetCommand ? TargetExecAbort(vi) : ResetVI(DSHeader(ds), false);
            tTreeSentFor = nullptr;
            if (kind == kOpDoReset && asker && sent != ds) RQXSendVIStateInfoTree(ds);
        } else {
            DPrintf("Reset Fails:ref = %ld not in memory. Remote ref = %ld", long(intptr_t(ds)), long(hostChannel));
        }
        if (!asker) return;
        RQXSendReply(RQXReply{kind == kOpDoReset ? kOpDoResetAck : kOpDoResetCommandAck, seq, err, 0, vi ? ds : nullptr,
                              hostChannel});
        if (vi) PostStateInfoAfterAck(ds, hostChannel);
        return;
    }
    default:
        DWarnInternal("HandleRemoteVIEvent got unhandled opcode");
        return;
    }
}

int32 DoEnQRunQ(RTEmbConnection* c, UHandle ds) {
    const int32 index = c->HeaderW(12);
    MgErr err = kRQXErrNodeRange;
    if (RQXVIOfMainDataSpace(ds) && index > 0) {
        if (TakeWaiter({index, ds})) {
            if (QE* qe = ElementOf(ds, index)) ScheduleQE(qe);
            err = kMgErrNone;
        } else {
            DWarn("DoEnQRunQ: element not found");
            err = kRQXErrBadLength;
        }
    }
    Ack(c, nullptr, kOpEnQRunQAck, err);
    return 1;
}

int32 DoDeQSSQ(RTEmbConnection* c, UHandle ds) {
    const int32 index = c->HeaderW(12);
    MgErr err = kRQXErrBadLength;
    if (RQXVIOfMainDataSpace(ds)) {
        QXDataSpaceHeader* h = DSHeader(ds);
        if (!ElementOf(ds, index)) {
            err = kRQXErrNodeRange;
        } else {
            bool hasQueue = false;
            QE* first = TakeFirstStepped(h, 0, &hasQueue);
            if (!hasQueue) {
                DWarn("DoDeQSSQ: (*dsH)->ssQ == NULL");
                err = kRQXErrNodeRange;
            } else {
                if (first && int32(first->index) != index) DWarn("DoDeQSSQ: deqe->qeIndex != qeIndex");
                err = kMgErrNone;
            }
        }
    }
    Ack(c, err ? nullptr : ds, kOpDeQSSQAck, err);
    return 1;
}

int32 DoEnqPrEQ(RTEmbConnection* c, UHandle ds) {
    const int32 index = c->HeaderW(12);
    MgErr err = kRQXErrNodeRange;
    QE* qe = RQXVIOfMainDataSpace(ds) ? ElementOf(ds, index) : nullptr;
    if (qe) {
        DSDebugState* st = DSDebug(DSHeader(ds), false);
        if (!st || !st->pausedQ) {
            DWarn("DoEnqPrEQ: (*dsH)->ssQ == NULL");
            err = kRQXErrBadLength;
        } else {
            ScheduleQE(qe);
            err = kMgErrNone;
        }
    }
    Ack(c, err ? nullptr : ds, kOpEnqPrEQAck, err);
    return 1;
}

int32 RQXDeQNodeFlagEnQRunQ(RTEmbConnection* c, UHandle ds) {
    const int32 index = c->HeaderW(12);
    MgErr err = kRQXErrNodeRange;
    if (RQXVIOfMainDataSpace(ds) && ElementOf(ds, index)) {
        bool hasQueue = false;
        if (QE* taken = TakeFirstStepped(DSHeader(ds), index, &hasQueue)) {
            ScheduleQE(taken);
            err = kMgErrNone;
        }
    }
    if (err) DPrintf("Wrong qIndex or No Single stepping Que !!!");
    Ack(c, nullptr, kOpDeQNodeFlagEnQRunQAck, err);
    return 1;
}

int32 GetVIFlagsAndSetProfOn(RTEmbConnection* c, UHandle) {
    const int32 size = c->TailSize();
    const uChar* p = c->Tail();
    // The option byte exists only in a body of at least 5 bytes; the records
    // start at byte 12 and only whole records are read.
    gProfileOption = (p && size >= 5) ? p[4] : 0;
    const int32 n = RQXProfileRecordCount(size);
    for (int32 i = 0; i < n; ++i) {
        const uChar* r = p + 12 + 12 * i;
        UHandle ds = RQXFindVIByHostChannel(Rd32(r));
        VIRec* vi = RQXVIOfMainDataSpace(ds);
        if (!vi) {
            DWarn("GetVIFlagsAndSetProfOn: VI not found");
            continue;
        }
        if (vi->viType != Rd32(r + 8)) {
            DWarn("GetVIFlagsAndSetProfOn: VI kind %ld is not the record's %ld", long(vi->viType), long(Rd32(r + 8)));
            continue;
        }
        if (Rd32(r + 4) & 0x100) QXFlagWordSet(&vi->execFlags, 0x100);
    }
    if (const MgErr err = SetVIProfileState(kProfOn))
        DPrintf("GetVIFlagsAndSetProfOn: profiling not available: error %ld", long(err));
    return 1;
}

// ---- Senders ----------------------------------------------------------------------------------

MgErr RQXSendVIStateInfo(UHandle ds) {
    if (!ds || !RQXCanSend(ds) || !RQXVIHasChannel(ds)) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpVIStateInfo, ds);
    return RQXPostMessage(&m);
}

MgErr RQXSendVIStateInfoTree(UHandle ds) {
    if (!ds || !RQXVIHasChannel(ds)) return kMgErrNone;
    if (tTreeSentFor) *tTreeSentFor = ds;
    std::vector<UHandle> tree;
    if (!HierarchyDataSpaces(ds, &tree)) return RQXSendVIStateInfo(ds);
    // Posted after the list's hold: the posts take the connection's locks.
    MgErr first = kMgErrNone;
    for (UHandle t : tree) {
        if (!RQXVIHasChannel(t)) continue;
        const MgErr e = RQXSendVIStateInfo(t);
        if (e && !first) first = e;
    }
    return first;
}

void RQXResetDone(UHandle ds) {
    if (gInstalled.load()) RQXSendVIStateInfoTree(ds);
}

void RQXExecForgetDataSpace(UHandle ds) {
    if (!ds || !gSeenLock) return;
    ThMutexLock hold(gSeenLock);
    gSeen.erase(std::remove_if(gSeen.begin(), gSeen.end(), [ds](const Seen& s) { return s.dataSpace == ds; }),
                gSeen.end());
}

MgErr RQXSendHierInfo() {
    RTEmbConnection* c = RQXCurrentConnection();
    if (!c || !RQXIsConnected() || !(c->WriteQueue().mReserved & 1)) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpQXHierInfo, nullptr);
    return RQXPostMessage(&m);
}

MgErr RQXSendInstrumentClosed(UHandle ds) {
    if (!ds || !RQXIsConnected() || !RQXChannelIdOf(ds)) return kMgErrNone;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpInstrumentClosed, ds);
    return RQXPostMessage(&m);
}

MgErr RQXSendExecOpenFP(UHandle ds, int32 value, QE* qe, int32 wait) {
    return SendExecFP(kOpExecOpenFP, ds, value, qe, wait);
}

MgErr RQXSendExecCloseFP(UHandle ds, int32 value, QE* qe, int32 wait) {
    return SendExecFP(kOpExecCloseFP, ds, value, qe, wait);
}

void RQXExecConnectionClosing(RTEmbConnection*) {
    // Without a host nobody answers: every parked clump runs on.
    std::vector<Waiter> all;
    {
        ThMutexLock hold(gWaitLock);
        all.swap(gWaiters);
    }
    for (const Waiter& w : all)
        FPHostRequeue(w.qeIndex, w.dataSpace);
    // Profiling runs for the host only: its statistics go with it.
    SetVIProfileState(kProfOff);
}

// ---- Install ----------------------------------------------------------------------------------

void RQXExecHostInit() {
    if (gInstalled) return;
    gInstalled = true;
    if (!gWaitLock) ThMutexCreate(&gWaitLock, "RQXPanelWaiters");
    if (!gSeenLock) ThMutexCreate(&gSeenLock, nullptr);
    gRemoteEvents.store(true);
    RQXSetPartActive(RQXPart::kExec, true);
}

void RQXExecHostShutdown() {
    if (!gInstalled) return;
    gInstalled = false;
    RQXSetPartActive(RQXPart::kExec, false);
    gRemoteEvents.store(false);
    {
        ThMutexLock hold(gSeenLock);
        gSeen.clear();
    }
    ThMutexLock hold(gWaitLock);
    gWaiters.clear();
}

void RQXRemoteVIEvent(const WEventRec* ev) {
    if (gRemoteEvents.load())
        RemoteVIEvent(ev);
    else
        AbsentVIEvent(ev);
}

const VIStateSeams kRQXVIStateSeams{&StateChanged};
