// The remote-panel message set: handling of received packets, building of
// sent packets, the senders and the message-set seams (fpmsgset.h).
//
// Calls the transport (fpconn.h: posting, the connection's lists), the
// observers (fpobserver.h), DCO transfer (dco.h), run control and VI states
// of the execution system, VI references of the VI Server, and the panel
// and control operations of fpcontrol.cpp.
//
// Threads and locks: handlers, builders and senders run on the main thread;
// the DCO value seam (execution threads, observer-list lock held) only
// queues. Lock order: observer-list lock, then the FP server lock.
//
// Checks on what a client sends:
//   1. Every body field is read only after the body has been checked to
//      hold it (names, DCO data, result counts, tag lists).
//   2. A VI reference from the wire is used only when this connection holds
//      it (its VI-reference list), never another connection's.
//   3. Request ids are the pending list's own numbers; unknown ones are
//      ignored.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "qxapi/connect.h"
#include "qxapi/occur.h"
#include "qxapi/window.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/webseams.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/rtvserver.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
namespace {

constexpr int32 kRefWord = 8;  // message word: a pending reference
constexpr int32 kDataWord = 9; // message word: an owned DS handle
constexpr int32 kNameAt = 64;  // message area: the name of opcode 24

std::atomic<bool> gInstalled{false};

uInt32 GetBE(const uChar* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

void PutBE(uChar* p, uInt32 v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

int32 MWord(const FPProtoMsg* m, int32 i) {
    return m->M(i);
}

template <typename T> T* MPtr(const FPProtoMsg* m, int32 i) {
    return reinterpret_cast<T*>(uintptr_t(uInt32(m->M(i))));
}

void SetMPtr(FPProtoMsg* m, int32 i, const void* p) {
    FPMsgSetWord(m, i, int32(uInt32(uintptr_t(p))));
}

// A pending reference whose question is not sent: its waiter is woken now.
MgErr EndUnsent(FPAsyncRef* ref, MgErr err) {
    if (ref) {
        ref->Finish();
        delete ref;
    }
    return err;
}

// The completion of a property vector or method forwarded to the client
// that controls the panel: the client's answer (opcode 8) is read into the
// caller's vector; ended without one (not sent, control lost, connection
// closed) the caller's operation ends with 66.
class FPPropCallRef final : public FPAsyncRef {
public:
    FPPropCallRef(AsyncRef* ref, VIRec* vi) : FPAsyncRef(nullptr), mRef(ref), mVI(vi) {}
    ~FPPropCallRef() override { End(kNCErrClosed, nullptr); }
    void Finish() override { End(kNCErrClosed, nullptr); }
    VIRec* WaiterVI() override { return mVI; }
    void Answer(FPServerConnection* c) { End(kMgErrNone, c); }

private:
    void End(MgErr err, ProtocolConnection* source) {
        AsyncRef* r = mRef;
        mRef = nullptr;
        if (!r) return;
        r->Finish(err, nullptr, source);
        AsyncRefRelease(r);
    }
    AsyncRef* mRef;
    VIRec* mVI;
};

// A new DS handle holding length bytes of data; null when out of memory.
UHandle CopyToHandle(const void* data, int32 length) {
    UHandle h = DSNewHandle(length);
    if (h && length) std::memcpy(*h, data, size_t(length));
    return h;
}

// Sizes the packet and writes the common header words; the header pointer.
FPPacketHeader* StartPacket(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32 size) {
    if (DSGetHandleSize(packet) < size && DSSetHandleSize(packet, size) != kMgErrNone) return nullptr;
    std::memset(*packet, 0, kFPHeaderSize);
    auto* h = reinterpret_cast<FPPacketHeader*>(*packet);
    h->w[kFPWViRef] = uInt32(m->viRef);
    h->w[kFPWSequence] = c->mPacketSeq++;
    h->w[kFPWOpcode] = uInt32(m->opcode);
    h->w[kFPWArg1] = uInt32(m->arg1);
    h->w[kFPWArg2] = uInt32(m->arg2);
    h->w[kFPWTail] = uInt32(size - kFPHeaderSize);
    return h;
}

// Registers the message's pending reference in the list; its number.
int32 Register(FPServerConnection* c, FPProtoMsg* m);

} // namespace

// Message words of pending references (used by fpcontrol.cpp's senders).
void FPMsgSetPending(FPProtoMsg* m, FPAsyncRef* ref) {
    FPMsgSetWord(m, 8, int32(uInt32(uintptr_t(ref))));
}

namespace {

int32 Register(FPServerConnection* c, FPProtoMsg* m) {
    auto* ref = MPtr<FPAsyncRef>(m, kRefWord);
    FPMsgSetWord(m, kRefWord, 0);
    return ref ? c->mPending.Add(ref) : 0;
}

bool NeedsControl(int32 op) {
    switch (op) {
    case kFPOpRun:
    case kFPOpRunContinuous:
    case kFPOpAbort:
    case kFPOpValues:
    case kFPOpPropCallDone:
    case kFPOpSetDefaults:
    case kFPOpActivity:
    case kFPOpGiveUpControl:
    case kFPOpChartHistory:
    case 46:
    case kFPOpMenuDone:
    case 55:
    case kFPClientSetTrackingObj:
        return true;
    default:
        return false;
    }
}

// The VI of word 0 when this connection holds the reference and its
// observer controls the VI; null otherwise.
VIRec* ControlledVI(FPServerConnection* c) {
    const int32 ref = c->HeaderW(kFPWViRef);
    if (c->FindVIRef(ref) < 0) return nullptr;
    VIRec* vi = FPVIOfRef(ref);
    if (!vi) return nullptr;
    FPObserver* o = FindControllingFPObserver(vi);
    return (o && o->GetConnection() == c) ? vi : nullptr;
}

// True when the client's flattened value reads whole as the DCO's type: it
// is first read into a scratch copy, so that a bad one leaves the panel's
// value as it was.
bool Unflattens(QXDataSpaceHeader* ds, const QXDCOEntry* e, const uChar* body, int32 len) {
    const TD* td = DCOTypeOf(ds, e);
    if (!td || e->size <= 0) return false;
    std::vector<uInt8> scratch(size_t(e->size) + 8, 0);
    const int32 used = UnflattenFromBufferOrFree(body, 0, td, scratch.data(), len, kFlatFlagFromPeer);
    if (used > len) return false;
    DeflateValue(td, scratch.data());
    return used == len;
}

// Opcode 7: a control value from the controlling client, in the form the
// host's control values have: word 5 the DCO index, word 6 the value's
// flattened size, word 7 the number n of 12-byte chart entries that precede
// the value in the body (skipped); the value in flattened standard form.
void ApplyValues(FPServerConnection* c, VIRec* vi) {
    QXDataSpaceHeader* ds = FPMainDS(vi);
    const int32 words[3] = {c->HeaderW(5), c->HeaderW(6), c->HeaderW(7)};
    const int32 idx = words[0], size = words[1], n = words[2];
    const int32 tail = c->TailSize();
    const uChar* body = c->Body();
    QXDCOEntry* e = ds ? DCOEntryAt(ds, idx) : nullptr;
    // Every count is the client's: the body must hold exactly the chart
    // entries and the value, and the value must read whole as the DCO's type.
    const bool ok = e && body && size >= 0 && n >= 0 && n <= tail / 12 && size == tail - 12 * n &&
                    Unflattens(ds, e, body + 12 * n, size);
    MgErr err = kMgErrCorrupt;
    if (ok) {
        FPSetValueChangeSignal(1);
        err = FinishUserUpdateDCODisplay(vi->mainDS, words, body, tail, true);
        FPSetValueChangeSignal(0);
    }
    if (err) {
        DPrintf("FPServerConnection::CommandAction: value for DCO %ld (size %ld, %ld chart entries, %ld bytes) refused",
                long(idx), long(size), long(n), long(tail));
        return;
    }
    FPPSendDCOValueToWatchers(ds, idx);
}

// Opcode 61: a tag list {int32 count; count short strings}, answered by 62.
void TagList(FPServerConnection* c) {
    const uChar* b = c->Body();
    const int32 len = c->TailSize();
    bool ok = b && len >= 4;
    int32 at = 4;
    if (ok) {
        const uInt32 count = GetBE(b);
        // Each string takes at least its length byte.
        ok = count <= uInt32(len - 4);
        for (uInt32 i = 0; ok && i < count; ++i) {
            ok = at < len && at + 1 + b[at] <= len;
            if (ok) at += 1 + b[at];
        }
        ok = ok && at == len;
    }
    if (!ok) {
        DPrintf("FPServerConnection::CommandAction: tag list of %ld bytes is malformed", long(len));
        return;
    }
    UHandle data = DSNewHandle(len);
    if (!data) return;
    std::memcpy(*data, b, size_t(len));
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpTagListReply, 0, c->HeaderW(kFPWViRef));
    FPMsgSetWord(&m, kDataWord, int32(uInt32(uintptr_t(data))));
    c->PostMessage(&m, 0);
}

// Opcode 9: every control of the panel goes back to its default value (the
// VI's code sets them, and their writes reach the watchers as usual).
void SetDefaults(FPServerConnection* c, VIRec* vi) {
    QXDataSpaceHeader* ds = FPMainDS(vi);
    if (!ds) return;
    if (const uInt32 r = CodeSetAllDfltMsg(ds, c->HeaderW(5)))
        DPrintf("FPServerConnection::CommandAction: set-to-defaults not done (%lu)", static_cast<unsigned long>(r));
}

void Run(VIRec* vi, bool continuous) {
    QXDataSpaceHeader* ds = FPMainDS(vi);
    if (!ds) return;
    const uInt32 state = QXEState(vi);
    if (continuous) {
        if (state == kVIStateIdle || state == kVIStateIdleReserved || state == kVIStateIdleSuspendOnCall) {
            SetVIFreeRun(vi);
        } else {
            if (vi->execFlags & kExecFlagFreeRun)
                ClearVIFreeRun(vi);
            else
                SetVIFreeRun(vi);
            return;
        }
    }
    if (state == kVIStateIdle && !(vi->execFlags & 0x400800u & ~(continuous ? kExecFlagFreeRun : 0u))) {
        if (MgErr err = GoVI(ds)) DPrintf("FPServerConnection::CommandAction: run failed, err = %ld", long(err));
    }
}

void ClosePanel(FPServerConnection* c) {
    const int32 ref = c->HeaderW(kFPWViRef);
    if (c->FindVIRef(ref) < 0) {
        DPrintf("FPServerConnection::CommandAction: close of a panel this connection does not hold (0x%lx)",
                static_cast<unsigned long>(uInt32(ref)));
        return;
    }
    FPPCleanQXObjReferenceInfo(c, ref);
    RemoveVIRefFromConnection(c, ref);
    c->WriteQueue().PurgeByField(ref, 1);
}

// Opcode 30: the controller clears a chart's history (VIs saved by an
// engine whose version field is above 327 only).
void ClearChart(VIRec* vi, int32 dco, int32 chart) {
    if (!FPMainDS(vi) || vi->version <= 327) return;
    GetChartAndClearHistory(vi->mainDS, dco, chart);
}

// Opcode 13: the panel-activity occurrence of every data space of the VI
// (the main one and its clones) fires, waking diagram code that waits for
// activity on the panel. A data space without one has nothing to wake.
int32 gActivitySignals = 0;
void Activity(VIRec* vi) {
    ++gActivitySignals;
    int32 guard = 0;
    QXCloneLock clones; // the chain; occurrences are leaf locks
    for (UHandle d = vi ? vi->mainDS : nullptr; d && *d && guard < 100000; ++guard) {
        auto* ds = reinterpret_cast<QXDataSpaceHeader*>(*d);
        if (ds->occurrence) Occur(Occurrence(ds->occurrence));
        d = reinterpret_cast<UHandle>(uintptr_t(ds->nextClone));
    }
}

void Tracking(FPServerConnection* c, VIRec* vi) {
    FPObserver* o = FindRemoteFPObserver(vi, c);
    if (!o) {
        DWarnInternal("FPServerConnection::CommandAction: no fpObserver for kFPClientSetTrackingObj message");
        return;
    }
    o->SetTrackingObject(c->HeaderW(5), c->HeaderW(6), 0);
}

// The execution system changed a VI's state (any thread): the clients that
// show the VI's panel hear of it from the main thread.
void StateNote(VIRec* vi, int32 kind, int32 arg, void*) {
    if (vi && VIHasRemoteObservers(vi)) FPPostRemoteVIEvent(kind, vi, arg);
}

// Execution is reset: every caller waiting for a client's answer is woken
// (on the main thread, which owns the pending lists). The wake is posted;
// when the post cannot be queued it is owed instead, and the main loop's
// host step wakes them on its next pass (FPPLookAtOwedCancel), so a reset
// never leaves an aborted clump waiting for an answer.
std::atomic<bool> gCancelOwed{false};
void PostedCancel(int32, int32, int32, int32) {
    FPPCancelPendingDialogs();
}
void ResetHook() {
    if (!gInstalled) return;
    if (ThIsMainThread())
        FPPCancelPendingDialogs();
    else if (WPostProcEvent(PostedCancel, 1, kWKeyLast, 0, 0, 0, 0) != kMgErrNone)
        gCancelOwed.store(true);
}

// ---- Observer and DCO seams ------------------------------------------------------------------

// Fills an opcode 20 for one DCO. Only the index travels in the message:
// the value is flattened from the data space when the packet is built (main
// thread), so a queued message always sends what the panel shows then.
void FillDCOMessage(FPServerConnection* c, FPProtoMsg* m, QXDataSpaceHeader*, int32 idx, int32 viRef) {
    FPMsgInit(c, m, kFPOpDCOData, 0, viRef);
    FPMsgSetWord(m, 0, idx);
    FPMsgSetWord(m, 1, idx); // the key the write queue coalesces on
}

// An indicator changed (any thread, observer-list lock held): queue only.
void SendRemoteValue(void* pc, QXDataSpaceHeader* ds, int32 idx) {
    auto* c = dynamic_cast<FPServerConnection*>(static_cast<ProtocolConnection*>(pc));
    if (!c) return;
    const int32 ref = c->RefOfVI(DSVI(ds));
    if (!ref) return;
    FPProtoMsg m;
    FillDCOMessage(c, &m, ds, idx, ref);
    FPQueueMessage(c, &m);
}

// ---- Packet builders -------------------------------------------------------------------------

int32 BuildWords(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size, int32 words) {
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize);
    if (!h) return 0;
    for (int32 i = 0; i < words; ++i)
        h->w[5 + i] = uInt32(MWord(m, i));
    *size = kFPHeaderSize;
    return 1;
}

int32 BuildBody(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size, int32 words, const void* body,
                int32 len) {
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize + len);
    if (!h) return 0;
    for (int32 i = 0; i < words; ++i)
        h->w[5 + i] = uInt32(MWord(m, i));
    if (len > 0) std::memcpy(*packet + kFPHeaderSize, body, size_t(len));
    *size = kFPHeaderSize + len;
    return 1;
}

int32 BuildOwnedData(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size, int32 words) {
    auto data = MPtr<uChar*>(m, kDataWord);
    FPMsgSetWord(m, kDataWord, 0);
    const int32 len = data ? DSGetHandleSize(reinterpret_cast<UHandle>(data)) : 0;
    const int32 r = BuildBody(c, m, packet, size, words, len ? *data : nullptr, len);
    if (data) DSDisposeHandle(reinterpret_cast<UHandle>(data));
    return r;
}

// 20: words {DCO index, flattened size, chart count}, body: the display
// update payload the host's kOpScheduleUpdateDCODisplay carries (the chart
// entries, the value in flattened standard form, the histories), built by
// the same builder. A chart sends the samples this connection has not seen
// (its previous x values, kept per connection under the FP server lock). A
// DCO whose payload cannot be built goes as its words alone.
int32 BuildDCOData(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    VIRec* vi = FPVIOfRef(m->viRef);
    const int32 idx = MWord(m, 0);
    int32 charts = 0, flat = 0, total = 0;
    std::vector<int32> prev;
    int32 have = 0;
    {
        ThMutexLock hold(FPServerLock());
        if (const int32* slots = FPGetPrevXValues(c, m->viRef, idx, &have, true))
            prev.assign(slots, slots + std::max<int32>(have, 0));
    }
    // The builder takes each chart record's lock: the FP server lock is not
    // held across it.
    MgErr err = vi ? BuildDCOUpdatePayload(vi->mainDS, idx, packet, kFPHeaderSize, &charts, &flat, &total,
                                           prev.empty() ? nullptr : prev.data())
                   : kMgErrArg;
    if (!err && charts > 0 && int32(prev.size()) < charts) err = kMgErrArg; // a chart without its x values
    if (err) charts = flat = total = 0;
    if (!err && charts > 0) {
        ThMutexLock hold(FPServerLock());
        int32 n = 0;
        if (int32* slots = FPGetPrevXValues(c, m->viRef, idx, &n, true))
            for (int32 i = 0; i < n && i < charts; ++i)
                slots[i] = prev[size_t(i)];
    }
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize + total);
    if (!h) return 0;
    h->w[5] = uInt32(idx);
    h->w[6] = uInt32(flat);
    h->w[7] = uInt32(charts);
    *size = kFPHeaderSize + total;
    return 1;
}

int32 BuildImage(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    VIRec* vi = FPVIOfRef(m->viRef);
    if (!vi) {
        DWarnInternal("FPServerConnection::BuildPacket: Couldn't resolve viRefS!");
        if (auto* ref = MPtr<FPAsyncRef>(m, kRefWord)) {
            ref->Finish();
            delete ref;
        }
        return 0;
    }
    const int32 id = Register(c, m);
    if (FPBuildPanelImage(c, packet, size, vi, m->viRef) != kMgErrNone) {
        // The question never leaves: its waiter is woken without an answer.
        c->mPending.Answer(id, false, 0);
        return 0;
    }
    auto* h = reinterpret_cast<FPPacketHeader*>(*packet);
    h->w[kFPWViRef] = uInt32(m->viRef);
    h->w[kFPWSequence] = c->mPacketSeq++;
    h->w[kFPWOpcode] = uInt32(m->opcode);
    h->w[kFPWArg1] = uInt32(m->arg1);
    h->w[kFPWArg2] = uInt32(m->arg2);
    if (m->opcode == kFPOpSubPanelOpened) {
        h->w[5] = uInt32(id);
        h->w[6] = uInt32(MWord(m, 1));
    } else if (m->opcode == 59) {
        h->w[5] = uInt32(MWord(m, 0));
        h->w[6] = uInt32(MWord(m, 1));
    }
    return 1;
}

int32 BuildStatus(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    VIRec* vi = FPVIOfRef(m->viRef);
    if (!vi) return 0;
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize);
    if (!h) return 0;
    h->w[5] = vi->execFlags & ~0x13200u;
    h->w[6] = QXEState(vi);
    *size = kFPHeaderSize;
    return 1;
}

int32 BuildDialog(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    // Tail of the body from offset 16: {length, long text, message, buttons}.
    auto* tail = MPtr<uChar*>(m, kDataWord);
    FPMsgSetWord(m, kDataWord, 0);
    const int32 tailLen = tail ? DSGetHandleSize(reinterpret_cast<UHandle>(tail)) : 0;
    const int32 id = Register(c, m);
    const int32 bodyLen = 16 + tailLen;
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize + bodyLen);
    int32 r = 0;
    if (h) {
        uChar* b = *packet + kFPHeaderSize;
        // Body words in memory order; the conversion turns words 0-2 and 4.
        const int32 w[4] = {m->opcode == kFPOpDialog2 ? MWord(m, 0) : 0, MWord(m, 1), MWord(m, 2), id};
        std::memcpy(b, w, 16);
        if (tailLen) std::memcpy(b + 16, *tail, size_t(tailLen));
        *size = kFPHeaderSize + bodyLen;
        r = 1;
    } else {
        c->mPending.Answer(id, false, 0);
    }
    if (tail) DSDisposeHandle(reinterpret_cast<UHandle>(tail));
    return r;
}

// Run-time menu requests: the request id follows the request's words (47:
// word 6; 45: word 8; 48: word 7; 49: word 6); 45, 48 and 49 carry the
// request's data as the body.
int32 BuildMenu(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    int32 words = 2;
    if (m->opcode == kFPOpMenu2) words = 4;
    if (m->opcode == kFPOpMenu3) words = 3;
    const int32 id = Register(c, m);
    FPMsgSetWord(m, words - 1, id);
    const int32 r =
        m->opcode == kFPOpMenu1 ? BuildWords(c, m, packet, size, words) : BuildOwnedData(c, m, packet, size, words);
    // A question that does not leave: its waiter is woken without an answer.
    if (!r && id) c->mPending.Answer(id, false, 0);
    return r;
}

// 23: word 5 = data length n, word 6, word 7; body: the data, then six
// values big-endian. The completion waits under this packet's sequence
// number when the client takes part in control; otherwise it ends now.
int32 BuildAttrCall(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    auto* done = MPtr<FPAsyncRef>(m, kRefWord);
    FPMsgSetWord(m, kRefWord, 0);
    auto data = MPtr<uChar*>(m, kDataWord);
    FPMsgSetWord(m, kDataWord, 0);
    const int32 len = data ? DSGetHandleSize(reinterpret_cast<UHandle>(data)) : 0;
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize + len + 24);
    int32 r = 0;
    if (h) {
        h->w[5] = uInt32(len);
        h->w[6] = uInt32(MWord(m, 4));
        h->w[7] = uInt32(MWord(m, 3));
        uChar* b = *packet + kFPHeaderSize;
        if (len) std::memcpy(b, *data, size_t(len));
        static constexpr int32 kValueWords[6] = {0, 1, 2, 5, 6, 7};
        for (int32 i = 0; i < 6; ++i)
            PutBE(b + len + 4 * i, uInt32(MWord(m, kValueWords[i])));
        *size = kFPHeaderSize + len + 24;
        r = 1;
    }
    if (data) DSDisposeHandle(reinterpret_cast<UHandle>(data));
    if (done) {
        VIRec* vi = FPVIOfRef(m->viRef);
        FPObserver* o = r && vi ? FindRemoteFPObserver(vi, c) : nullptr;
        if (o && o->status >= kFPStatusControlling && o->status <= kFPStatusHome)
            FPAddPendingCall(c, h->w[kFPWSequence], done, vi);
        else
            EndUnsent(done, kMgErrNone);
    }
    return r;
}

// 51, 52: words 6-8, two values big-endian as the body; 51 also the 16-bit
// value at the start of word 5 and word 11.
int32 BuildTimedValues(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    uChar body[8];
    PutBE(body, uInt32(MWord(m, 4)));
    PutBE(body + 4, uInt32(MWord(m, 5)));
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize + 8);
    if (!h) return 0;
    for (int32 i = 1; i <= 3; ++i)
        h->w[5 + i] = uInt32(MWord(m, i));
    if (m->opcode == kFPOpTimedValues) {
        const int16 v = int16(MWord(m, 0));
        std::memcpy(&h->w[5], &v, 2);
        h->w[11] = uInt32(MWord(m, 6));
    }
    std::memcpy(*packet + kFPHeaderSize, body, 8);
    *size = kFPHeaderSize + 8;
    return 1;
}

// 53: words 6, 7, 9 (data length), 10; body: one value big-endian, the data.
int32 BuildValueData(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    auto data = MPtr<uChar*>(m, kDataWord);
    FPMsgSetWord(m, kDataWord, 0);
    const int32 len = data ? DSGetHandleSize(reinterpret_cast<UHandle>(data)) : 0;
    FPPacketHeader* h = StartPacket(c, m, packet, kFPHeaderSize + 4 + len);
    int32 r = 0;
    if (h) {
        h->w[6] = uInt32(MWord(m, 1));
        h->w[7] = uInt32(MWord(m, 2));
        h->w[9] = uInt32(len);
        h->w[10] = uInt32(MWord(m, 5));
        PutBE(*packet + kFPHeaderSize, uInt32(MWord(m, 3)));
        if (len) std::memcpy(*packet + kFPHeaderSize + 4, *data, size_t(len));
        *size = kFPHeaderSize + 4 + len;
        r = 1;
    }
    if (data) DSDisposeHandle(reinterpret_cast<UHandle>(data));
    return r;
}

} // namespace

// ---- What the transport asks of the message set ------------------------------------------

bool FPMsgReleaseVIRef(FPServerConnection* c, int32 ref) {
    VIRec* vi = FPVIOfRef(ref);
    if (!vi) return false;
    RemoveRemoteFPObservers(vi, c, 0, ref, 1);
    ReleaseVIRef(ref);
    return true;
}

bool FPMsgVIName(void* vi, uChar name[256]) {
    auto* v = static_cast<VIRec*>(vi);
    if (!v || !v->linkerName) return false;
    std::memcpy(name, v->linkerName->text, size_t(v->linkerName->text[0]) + 1);
    return true;
}

// This connection's observer of the VI counts sent bytes in its first ring
// and received bytes in its second.
FPTrafficRing* FPMsgObserverRing(void* vi, FPServerConnection* c, int32 received) {
    FPObserver* o = FindRemoteFPObserver(static_cast<VIRec*>(vi), c);
    if (!o || !o->IsRemote()) return nullptr;
    auto* r = static_cast<RemoteFPObserver*>(o);
    return received ? &r->trafficB : &r->trafficA;
}

bool FPMsgVIInMemory(void* vi) {
    return IsVIInMemory(vi);
}

void FPMsgRemoteVIEvent(int32 kind, void* vi, int32 arg) {
    auto* v = static_cast<VIRec*>(vi);
    switch (kind) {
    case kVINoteBroadcast:
        FPPSendVIStateBroadcast(v);
        FPPSendToObservers(v);
        break;
    case kVINoteStateChange:
        // The state the change made (arg), in the order the changes came.
        FPPSendVIEStateChange(v, arg);
        FPPSendToObservers(v);
        break;
    case kVINoteBad:
        FPPSendVIBad(v);
        FPPSendToObservers(v);
        break;
    case kVINoteRegistration:
        FPPSendVIRegistration(v, arg);
        break;
    default:
        break;
    }
}

bool FPMsgObserverStatus(void* vi, FPServerConnection* c, int32* status, uInt32* created, uInt32* changed,
                         int32* deadline) {
    FPObserver* o = FindRemoteFPObserver(static_cast<VIRec*>(vi), c);
    if (!o) return false;
    *status = o->status;
    *created = o->createdSecs;
    *changed = o->statusSecs;
    *deadline = o->pendingId;
    return true;
}

// ---- What the observers ask of the message set ----------------------------------------------

// Observers of any connection come here; only the remote-panel server's own
// connections take the message (a host connection answers IsServer too).
MgErr FPObserverSend(ProtocolConnection* pc, int32 msg, int32 panelTag, int32 viRef) {
    auto* c = dynamic_cast<FPServerConnection*>(pc);
    if (!c) return kMgErrNone;
    FPProtoMsg m;
    FPMsgInit(c, &m, msg, panelTag, viRef);
    return FPQueueMessage(c, &m);
}

void FPSendRemoteDCOValue(void* conn, QXDataSpaceHeader* ds, int32 dcoIndex) {
    SendRemoteValue(conn, ds, dcoIndex);
}

MgErr FPMessageSetInit() {
    if (MgErr err = AddVIStateNoteObserver(StateNote, nullptr)) return err;
    gInstalled = true;
    return kMgErrNone;
}

void FPMessageSetShutdown() {
    if (!gInstalled) return;
    RemoveVIStateNoteObserver(StateNote, nullptr);
    gInstalled = false;
}

VIRec* FPVIOfRef(int32 viRef) {
    if (!viRef) return nullptr;
    VIRef* r = ResolveVIRef(viRef);
    return r ? r->vi : nullptr;
}

QXDataSpaceHeader* FPMainDS(VIRec* vi) {
    return (vi && vi->mainDS && *vi->mainDS) ? reinterpret_cast<QXDataSpaceHeader*>(*vi->mainDS) : nullptr;
}

int32 FPConnRefOfVI(FPServerConnection* conn, VIRec* vi) {
    return conn ? conn->RefOfVI(vi) : 0;
}

// ---- Received packets ---------------------------------------------------------------------------------

int32 FPMsgCommand(FPServerConnection* c) {
    const int32 op = c->HeaderW(kFPWOpcode);
    VIRec* vi = nullptr;
    if (NeedsControl(op)) {
        vi = ControlledVI(c);
        // Only the connection that controls the panel may operate it.
        if (!vi) return 0;
    }
    switch (op) {
    case kFPOpOpen:
        ServerProcessClientVIRequest(c->mConnId, c->Body(), c->TailSize(), c->HeaderW(kFPWViRef),
                                     c->HeaderW(kFPWSequence));
        break;
    case kFPClientDownloadVIAck:
    case kFPOpAttachControlling:
    case kFPOpAttachSubPanel:
        FPAttachPanel(c, op);
        break;
    case kFPOpRun:
        Run(vi, false);
        break;
    case kFPOpRunContinuous:
        Run(vi, true);
        break;
    case kFPOpAbort:
        if (QXEState(vi) != kVIStateIdle) TargetExecAbort(vi);
        break;
    case kFPOpValues:
        ApplyValues(c, vi);
        break;
    case kFPOpPropCallDone:
        FinishDDOPropOrMethCallDone(c);
        break;
    case kFPOpSetDefaults:
        SetDefaults(c, vi);
        break;
    case kFPOpRequestControl:
        if (c->FindVIRef(c->HeaderW(kFPWViRef)) >= 0) SrvrFPClientRequestControllerPriv(c, FPVIOfRef(c->HeaderW(0)));
        break;
    case kFPOpControlClock:
        if (c->FindVIRef(c->HeaderW(kFPWViRef)) >= 0) FPControlClock(c, FPVIOfRef(c->HeaderW(0)));
        break;
    case kFPOpClosePanelKeep:
    case kFPOpClosePanel:
        ClosePanel(c);
        break;
    case kFPOpActivity:
        Activity(vi);
        break;
    case kFPOpGiveUpControl:
        FPGiveUpControl(c, vi);
        break;
    case kFPOpPendingDone:
    case kFPOpMenuDone:
    case kFPOpDialogDone:
        c->mPending.Answer(FPAsyncRefList::IdFromWire(c->HeaderW(5)), false, 0);
        break;
    case kFPOpDialogButton:
        c->mPending.Answer(FPAsyncRefList::IdFromWire(c->HeaderW(5)), true, c->HeaderW(6) != 0 ? 1 : 0);
        break;
    case kFPOpChartHistory:
        ClearChart(vi, c->HeaderW(5), c->HeaderW(6));
        break;
    case kFPClientSetTrackingObj:
        Tracking(c, vi);
        break;
    case kFPOpTagList:
        TagList(c);
        break;
    default:
        break;
    }
    return 1;
}

// ---- Sent packets ---------------------------------------------------------------------------------------

int32 FPMsgBuild(FPServerConnection* c, FPProtoMsg* m, UHandle packet, int32* size) {
    *size = 0;
    switch (m->opcode) {
    case kFPOpPanelImage:
    case kFPOpPanelOpened:
    case kFPOpSubPanelOpened:
    case 59:
        return BuildImage(c, m, packet, size);
    case kFPOpVIState:
    case 58:
        return BuildWords(c, m, packet, size, 1);
    case kFPOpDCOData:
        // A VI that is gone: the header alone.
        if (!FPVIOfRef(m->viRef)) return BuildWords(c, m, packet, size, 0);
        return BuildDCOData(c, m, packet, size);
    case kFPOpVIStatus:
        return BuildStatus(c, m, packet, size);
    case kFPOpRefused: {
        const uChar* name = m->area + kNameAt;
        const int32 r = BuildBody(c, m, packet, size, 1, name, name[0] + 1);
        if (r) reinterpret_cast<FPPacketHeader*>(*packet)->w[kFPWArg2] = '*';
        return r;
    }
    case 25:
        return BuildWords(c, m, packet, size, 3);
    case kFPOpChartHistory:
        // The client's chart starts over: so do its x values.
        FPResetPrevXValues(c, m->viRef, MWord(m, 0), -1);
        return BuildWords(c, m, packet, size, 2);
    case kFPOpControlReply:
    case kFPOpControlStatus:
        return BuildWords(c, m, packet, size, 2);
    case 34:
    case kFPOpAttachSubPanel: {
        const int32 r = BuildWords(c, m, packet, size, 2);
        if (r) reinterpret_cast<FPPacketHeader*>(*packet)->w[5] = 0;
        return r;
    }
    case 27: {
        const int32 r = BuildOwnedData(c, m, packet, size, 3);
        if (r) reinterpret_cast<FPPacketHeader*>(*packet)->w[8] = uInt32(*size - kFPHeaderSize);
        return r;
    }
    case kFPOpSubPanelClosed: {
        const int32 id = Register(c, m);
        FPMsgSetWord(m, 0, id);
        return BuildWords(c, m, packet, size, 1);
    }
    case kFPOpDialog1:
    case kFPOpDialog2:
        return BuildDialog(c, m, packet, size);
    case kFPOpMenu1:
    case kFPOpMenu2:
    case kFPOpMenu3:
    case kFPOpMenu4:
        return BuildMenu(c, m, packet, size);
    case kFPOpAttrCall:
        return BuildAttrCall(c, m, packet, size);
    case kFPOpTimedValues:
    case kFPOpTimedValues2:
        return BuildTimedValues(c, m, packet, size);
    case kFPOpValueData:
        return BuildValueData(c, m, packet, size);
    case kFPOpTagListReply:
        return BuildOwnedData(c, m, packet, size, 0);
    default:
        return 0;
    }
}

void FPMsgRelease(FPProtoMsg* m) {
    if (auto* ref = MPtr<FPAsyncRef>(m, kRefWord)) {
        // A question that never left: its caller is woken without an answer.
        ref->Finish();
        delete ref;
        FPMsgSetWord(m, kRefWord, 0);
    }
    if (auto* data = MPtr<uChar*>(m, kDataWord)) {
        DSDisposeHandle(reinterpret_cast<UHandle>(data));
        FPMsgSetWord(m, kDataWord, 0);
    }
}

// ---- Senders ------------------------------------------------------------------------------------------------

namespace {

// Calls f(conn, observer) for every remote observer of vi on a server
// connection; the observers are collected under the lock, sent to outside it.
template <typename F> MgErr ForEachRemote(VIRec* vi, F f) {
    struct Item {
        FPServerConnection* c;
        int32 viRef;
        int32 tag;
        int32 status;
    };
    std::vector<Item> items;
    {
        ThMutexLock hold(FPObserverListMutex());
        for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next) {
            ProtocolConnection* pc = o->IsRemote() ? o->GetConnection() : nullptr;
            if (pc && pc->IsServer())
                items.push_back({static_cast<FPServerConnection*>(pc), o->GetVIRef(), o->GetPanelTag(), o->status});
        }
    }
    for (const Item& i : items)
        if (MgErr err = f(i.c, i.viRef, i.tag, i.status)) return err;
    return kMgErrNone;
}

bool InControl(int32 status) {
    return status >= kFPStatusControlling && status <= kFPStatusHome;
}

} // namespace

MgErr FPPSendToObservers(VIRec* vi) {
    if (!vi || vi->viType != kVITypeVI) return kMgErrNone;
    return ForEachRemote(vi, [](FPServerConnection* c, int32 ref, int32 tag, int32) {
        FPProtoMsg m;
        FPMsgInit(c, &m, kFPOpVIStatus, tag, ref);
        return c->PostMessage(&m, 0);
    });
}

MgErr FPPSendVIEStateChange(VIRec* vi, int32 state) {
    return ForEachRemote(vi, [state](FPServerConnection* c, int32 ref, int32 tag, int32) {
        FPProtoMsg m;
        FPMsgInit(c, &m, kFPOpVIState, tag, ref);
        FPMsgSetWord(&m, 0, state);
        return c->PostMessage(&m, 0);
    });
}

namespace {

MgErr SendToAll(VIRec* vi, int32 op, int32 w5, int32 w6, int32 w7 = 0) {
    return ForEachRemote(vi, [op, w5, w6, w7](FPServerConnection* c, int32 ref, int32 tag, int32) {
        FPProtoMsg m;
        FPMsgInit(c, &m, op, tag, ref);
        FPMsgSetWord(&m, 0, w5);
        FPMsgSetWord(&m, 1, w6);
        FPMsgSetWord(&m, 2, w7);
        return c->PostMessage(&m, 0);
    });
}

} // namespace

MgErr FPPSendVIStateBroadcast(VIRec* vi) {
    return SendToAll(vi, 18, 0, 0);
}

MgErr FPPSendVIBad(VIRec* vi) {
    return SendToAll(vi, 33, 0, 0);
}

MgErr FPPSendVIRegistration(VIRec* vi, int32 arg) {
    return SendToAll(vi, 34, 0, arg);
}

MgErr FPPChartHistoryCleared(VIRec* vi, int32 chart, int32 value) {
    return SendToAll(vi, 30, chart, value);
}

MgErr FPPSendDCOUpdate(VIRec* vi, int32 dcoIndex) {
    QXDataSpaceHeader* ds = FPMainDS(vi);
    if (!ds) return kMgErrArg;
    return ForEachRemote(vi, [ds, dcoIndex](FPServerConnection* c, int32 ref, int32, int32) {
        FPProtoMsg m;
        FillDCOMessage(c, &m, ds, dcoIndex, ref);
        return FPQueueMessage(c, &m);
    });
}

MgErr FPPSendAllDCOs(QXDataSpaceHeader* ds, FPServerConnection* c, int32 viRef) {
    const int32 n = ds ? DCOCount(ds) : 0;
    for (int32 i = 0; i < n; ++i) {
        FPProtoMsg m;
        FillDCOMessage(c, &m, ds, i, viRef);
        if (MgErr err = c->PostMessage(&m, 0)) return err;
    }
    return kMgErrNone;
}

MgErr FPPSendPanelDCOs(VIRec* vi) {
    QXDataSpaceHeader* ds = FPMainDS(vi);
    if (!ds) return kMgErrArg;
    const int32 n = DCOCount(ds);
    for (int32 i = 0; i < n; ++i)
        if (MgErr err = FPPSendDCOUpdate(vi, i)) return err;
    return kMgErrNone;
}

int32 VIObserversWantUpdates(VIRec* vi) {
    if (!vi || VIIsRemoteFPClient(vi)) return 0;
    return FPObserverForEachRemote(
               vi, [](ProtocolConnection*, void*) {}, nullptr) > 0
               ? 1
               : 0;
}

FPObserver* FindRemoteFPObserver(QXDataSpaceHeader* ds, VIRec** viOut) {
    if (viOut) *viOut = nullptr;
    int32 guard = 0;
    for (; ds && guard < 100000; ds = CallerHeaderOf(ds), ++guard) {
        VIRec* vi = DSVI(ds);
        if (!vi) continue;
        ThMutexLock hold(FPObserverListMutex());
        for (FPObserver* o = vi->fpObservers; o; o = o->next) {
            if (!o->IsRemote() || !InControl(o->status)) continue;
            if (viOut) *viOut = vi;
            return o;
        }
    }
    return nullptr;
}

MgErr FPPSendDCOValueToWatchers(QXDataSpaceHeader* ds, int32 dcoIndex) {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    return ForEachRemote(vi, [ds, dcoIndex](FPServerConnection* c, int32 ref, int32, int32 status) -> MgErr {
        if (InControl(status)) return kMgErrNone;
        FPProtoMsg m;
        FillDCOMessage(c, &m, ds, dcoIndex, ref);
        return c->PostMessage(&m, 0);
    });
}

// Remote observers are made for remote-panel connections alone
// (AddRemoteFPObserver); the host's observers derive from the remote one but
// say they are not remote, and hold a host connection.
FPServerConnection* FPServerConnOfObserver(FPObserver* o) {
    ProtocolConnection* pc = o && o->IsRemote() ? o->GetConnection() : nullptr;
    return pc && pc->IsServer() ? static_cast<FPServerConnection*>(pc) : nullptr;
}

MgErr FPServerSendControlTime(FPObserver* o, int32 secs) {
    FPServerConnection* c = FPServerConnOfObserver(o);
    if (!c) {
        DWarnInternal("FPServerSendControlTime: remote observer has no connection !!!");
        return kMgErrArg;
    }
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpControlTime, o->GetPanelTag(), o->GetVIRef());
    FPMsgSetWord(&m, 0, secs);
    return c->PostMessage(&m, 0);
}

namespace {

MgErr PostDialog(VIRec* vi, int32 op, const int32 args[3], ConstPStr message, ConstPStr buttons, const char* longText,
                 FPDialogCall* call, bool nonBlocking) {
    FPServerConnection* c = nullptr;
    int32 ref = 0, tag = 0;
    {
        ThMutexLock hold(FPObserverListMutex());
        for (FPObserver* o = vi ? vi->fpObservers : nullptr; o; o = o->next) {
            ProtocolConnection* pc = o->IsRemote() ? o->GetConnection() : nullptr;
            if (pc && pc->IsServer() && InControl(o->status)) {
                c = static_cast<FPServerConnection*>(pc);
                ref = o->GetVIRef();
                tag = o->GetPanelTag();
                break;
            }
        }
    }
    if (!c) return kFPErrNoConnection;
    static const uChar kEmpty[1] = {0};
    if (!message) message = kEmpty;
    if (!buttons) buttons = kEmpty;
    const int32 longLen = longText ? int32(std::strlen(longText)) : 0;
    const int32 tailLen = 4 + longLen + message[0] + 1 + (op == kFPOpDialog2 ? buttons[0] + 1 : 0);
    UHandle tail = DSNewHandle(tailLen);
    if (!tail) return kMgErrMemFull;
    uChar* p = *tail;
    // In memory order: the send converts it with the other body numbers.
    std::memcpy(p, &longLen, 4);
    if (longLen) std::memcpy(p + 4, longText, size_t(longLen));
    p += 4 + longLen;
    std::memcpy(p, message, size_t(message[0]) + 1);
    if (op == kFPOpDialog2) std::memcpy(p + message[0] + 1, buttons, size_t(buttons[0]) + 1);
    UHandle waiter = FPNewDialogWaiter(call, vi);
    FPAsyncRef* pending = nullptr;
    if (waiter) {
        if (nonBlocking)
            pending = new (std::nothrow) FPKnownNBDialogAsyncRef(waiter);
        else
            pending = new (std::nothrow) FPDialogAsyncRef(waiter);
        if (!pending) AZDisposeHandle(waiter);
    }
    if (!pending) {
        DSDisposeHandle(tail);
        return kMgErrMemFull;
    }
    FPProtoMsg m;
    FPMsgInit(c, &m, op, tag, ref);
    for (int32 i = 0; i < 3; ++i)
        FPMsgSetWord(&m, i, args[i]);
    SetMPtr(&m, kRefWord, pending);
    SetMPtr(&m, kDataWord, tail);
    return FPQueueMessage(c, &m);
}

} // namespace

MgErr FPPDialog(VIRec* vi, int32 arg1, int32 arg2, ConstPStr message, const char* longText, FPDialogCall* call) {
    const int32 args[3] = {0, arg1, arg2};
    return PostDialog(vi, kFPOpDialog1, args, message, nullptr, longText, call, false);
}

MgErr FPPDialog2(VIRec* vi, int32 arg0, int32 arg1, int32 arg2, ConstPStr message, ConstPStr buttons,
                 const char* longText, FPDialogCall* call, bool nonBlocking) {
    const int32 args[3] = {arg0, arg1, arg2};
    return PostDialog(vi, kFPOpDialog2, args, message, buttons, longText, call, nonBlocking);
}

void FPPCancelPendingDialogs() {
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id)) c->mPending.WakeAll();
}

void FPPLookAtOwedCancel() {
    if (gCancelOwed.exchange(false)) FPPCancelPendingDialogs();
}

MgErr FPPDataBlock(FPServerConnection* c, int32 viRef, int32 panelTag, int32 w5, int32 w6, int32 w7, const void* data,
                   int32 length) {
    if (!c || length < 0) return kMgErrArg;
    UHandle h = DSNewHandle(length);
    if (!h) return kMgErrMemFull;
    if (length) std::memcpy(*h, data, size_t(length));
    FPProtoMsg m;
    FPMsgInit(c, &m, 27, panelTag, viRef);
    FPMsgSetWord(&m, 0, w5);
    FPMsgSetWord(&m, 1, w6);
    FPMsgSetWord(&m, 2, w7);
    SetMPtr(&m, kDataWord, h);
    return c->PostMessage(&m, 0);
}

MgErr FPAddPendingCall(FPServerConnection* c, uInt32 callId, FPAsyncRef* ref, VIRec* vi) {
    if (!c || !ref) return kMgErrArg;
    try {
        c->mPendingCalls.push_back({callId, ref, vi});
    } catch (...) {
        ref->Finish();
        delete ref;
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

int32 FPCancelPendingCalls(FPServerConnection* c, VIRec* vi) {
    if (!c) return 0;
    std::vector<FPAsyncRef*> ended;
    auto& calls = c->mPendingCalls;
    for (size_t i = calls.size(); i-- > 0;) {
        FPAsyncRef* ref = calls[i].ref;
        if (vi && calls[i].vi != vi && ref->WaiterVI() != vi) continue;
        ended.push_back(ref);
        calls.erase(calls.begin() + long(i));
    }
    for (FPAsyncRef* ref : ended) {
        ref->Finish();
        delete ref;
    }
    return int32(ended.size());
}

MgErr FinishDDOPropOrMethCallDone(FPServerConnection* c) {
    if (!FPMainDS(FPVIOfRef(c->HeaderW(kFPWViRef)))) return kMgErrArg;
    const uInt32 callId = uInt32(c->HeaderW(kFPWArg1));
    auto it = std::find_if(c->mPendingCalls.begin(), c->mPendingCalls.end(),
                           [callId](const FPServerConnection::PendingCall& p) { return p.callId == callId; });
    if (it == c->mPendingCalls.end()) {
        DPrintf("No async ref in FinishDDOPropOrMethCallDone");
        return kMgErrNone;
    }
    // The result count sits at the body offset in word 5; it and every
    // result entry (36 bytes each) must lie inside the body.
    const int32 at = c->HeaderW(5);
    const int32 len = c->TailSize();
    const uChar* b = c->Body();
    bool ok = b && at >= 0 && int64(at) + 4 <= int64(len);
    if (ok) {
        const uInt32 count = GetBE(b + at);
        ok = int64(count) * 36 <= int64(len) - at - 4;
    }
    if (!ok) {
        DPrintf("FinishDDOPropOrMethCallDone: result count outside the body (offset %ld, body %ld)", long(at),
                long(len));
        return kMgErrCorrupt;
    }
    // Each result entry (36 bytes, big-endian, fields in the order 1, 2,
    // 5, 6, 4, 8, 7, 9, 3) joins the connection's object-reference mapping.
    static constexpr int32 kOrder[9] = {1, 2, 5, 6, 4, 8, 7, 9, 3};
    const uInt32 count = GetBE(b + at);
    for (uInt32 i = 0; i < count; ++i) {
        int32 f[9];
        for (int32 k = 0; k < 9; ++k)
            f[kOrder[k] - 1] = int32(GetBE(b + at + 4 + 36 * int64(i) + 4 * k));
        if (FPAddObjRefEntry(c, f) != kMgErrNone) break;
    }
    FPAsyncRef* ref = it->ref;
    c->mPendingCalls.erase(it);
    // A forwarded property vector or method reads its answer (the body up
    // to the offset in word 5) into the caller's vector; the entries just
    // added let the client's references in it become local ones.
    if (auto* call = dynamic_cast<FPPropCallRef*>(ref))
        call->Answer(c);
    else
        ref->Finish();
    delete ref;
    return kMgErrNone;
}

// ---- Run-time menus, values, charts -------------------------------------------------------------

namespace {

MgErr PostMenu(int32 op, FPObserver* o, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending) {
    FPServerConnection* c = FPServerConnOfObserver(o);
    if (!c) return EndUnsent(pending, kFPErrNoConnection);
    if (length < 0 || (length > 0 && !data)) return EndUnsent(pending, kMgErrArg);
    UHandle h = nullptr;
    if (op != kFPOpMenu1 && !(h = CopyToHandle(data, length))) return EndUnsent(pending, kMgErrMemFull);
    FPProtoMsg m;
    FPMsgInit(c, &m, op, o->GetPanelTag(), o->GetVIRef());
    for (int32 i = 0; i < 3; ++i)
        FPMsgSetWord(&m, i, words ? words[i] : 0);
    SetMPtr(&m, kRefWord, pending);
    SetMPtr(&m, kDataWord, h);
    return c->PostMessage(&m, 0);
}

} // namespace

MgErr FPPMenuRequest1(FPObserver* o, const int32 words[3], FPAsyncRef* pending) {
    return PostMenu(kFPOpMenu1, o, words, nullptr, 0, pending);
}

MgErr FPPMenuRequest2(FPObserver* o, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending) {
    return PostMenu(kFPOpMenu2, o, words, data, length, pending);
}

MgErr FPPMenuRequest3(FPObserver* o, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending) {
    return PostMenu(kFPOpMenu3, o, words, data, length, pending);
}

MgErr FPPMenuRequest4(FPObserver* o, const int32 words[3], const void* data, int32 length, FPAsyncRef* pending) {
    return PostMenu(kFPOpMenu4, o, words, data, length, pending);
}

MgErr FPPSendValueMessage(FPServerConnection* c, int32 op, int32 viRef, int32 panelTag, const int32 words[7],
                          const void* data, int32 length) {
    if (!c || !words || (op != kFPOpTimedValues && op != kFPOpTimedValues2 && op != kFPOpValueData)) return kMgErrArg;
    if (length < 0 || (length > 0 && !data)) return kMgErrArg;
    UHandle h = nullptr;
    if (op == kFPOpValueData && !(h = CopyToHandle(data, length))) return kMgErrMemFull;
    FPProtoMsg m;
    FPMsgInit(c, &m, op, panelTag, viRef);
    for (int32 i = 0; i < 7; ++i)
        FPMsgSetWord(&m, i, words[i]);
    SetMPtr(&m, kDataWord, h);
    return c->PostMessage(&m, 0);
}

namespace {

// The record of chart `chart` (the chart's position among its DCO's
// charts) and its kind; null when the panel has no such chart.
QXChartRecord* FindChart(QXDataSpaceHeader* ds, int32 dco, int32 chart, int32* kind) {
    QXChartRecord* found = nullptr;
    int32 at = 0;
    const int32 dsSize = DSC(ds)->dsSize;
    RQXWalkChartDescriptions(ds, [&](int32 d, int32 k, int32 record) {
        if (d != dco) return true;
        if (at++ != chart) return true;
        if (record > 0 && int64(record) + int64(sizeof(QXChartRecord)) <= dsSize && record % 4 == 0) {
            found = reinterpret_cast<QXChartRecord*>(reinterpret_cast<uChar*>(ds) + record);
            if (kind) *kind = k;
        }
        return false;
    });
    return found;
}

} // namespace

MgErr GetChartAndClearHistory(UHandle dsh, int32 dco, int32 chart) {
    QXDataSpaceHeader* ds = dsh && *dsh ? DSHeader(dsh) : nullptr;
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    if (!vi) return kMgErrArg;
    QXDCOEntry* e = DCOEntryAt(ds, dco);
    if (!e || !(e->flags & kDCOHasChart)) {
        DPrintf("dcoIdx out of bounds");
        return kMgErrArg;
    }
    UpdateChartHistoryRecord(ds, dco);
    QXChartRecord* r = chart >= 0 ? FindChart(ds, dco, chart, nullptr) : nullptr;
    if (!r) {
        DPrintf("GetChartAndClearHistory: bad chart index");
        return kMgErrArg;
    }
    {
        ThMutexLock hold(r->lock);
        r->hist.total = 0;
        r->hist.held = 0;
        r->hist.writeIndex = 0;
    }
    RQXSendClearChartHistory(dsh, dco, chart);
    FPPChartHistoryCleared(vi, dco, chart);
    return kMgErrNone;
}

MgErr FPPInitDisposeProtectedStripChartRec(QXDataSpaceHeader* ds, int32 chartId, int32 value) {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    if (!vi) return kMgErrArg;
    const int32 dco = chartId & 0xFFFF;
    int32 kind = 0;
    if (!FindChart(ds, dco, (chartId >> 16) & 0xFFFF, &kind)) {
        DPrintf("HQXInitDisposeProtectedStripChartRec: bad hbo 0x%lx", static_cast<unsigned long>(uInt32(chartId)));
        return kMgErrArg;
    }
    return SendToAll(vi, kFPOpProtectedChart, kind, dco, value);
}

namespace {

// A client-side request for a VI that stands for a panel served elsewhere,
// or for a VI whose panel a remote client controls: posted to the
// connection of the observer (for a remote-client VI its first one with a
// server connection, otherwise the one in control). A server connection
// builds no opcode below 15, so from this engine nothing goes out.
MgErr PostClientRequest(VIRec* vi, int32 op, int32 word0, bool controller) {
    FPServerConnection* c = nullptr;
    int32 ref = 0;
    int32 tag = 0;
    {
        ThMutexLock hold(FPObserverListMutex());
        for (FPObserver* o = vi ? vi->fpObservers : nullptr; o && !c; o = o->next) {
            if (controller && !InControl(o->status)) continue;
            if ((c = FPServerConnOfObserver(o)) != nullptr) {
                ref = o->GetVIRef();
                tag = o->GetPanelTag();
            }
        }
    }
    if (!c) return kFPErrNoConnection;
    FPProtoMsg m;
    FPMsgInit(c, &m, op, tag, ref);
    FPMsgSetWord(&m, 0, word0);
    return c->PostMessage(&m, 0);
}

} // namespace

MgErr FPPCodeSetAllDfltMsg(VIRec* vi, int32 arg) {
    if (!VIIsRemoteFPClient(vi)) {
        DPrintf("FPPCodeSetAllDfltMsg: This function should be called on a remote controller client panel");
        return kMgErrArg;
    }
    return PostClientRequest(vi, kFPOpSetDefaults, arg, false);
}

MgErr FPPRunVIRemotely(VIRec* vi, bool continuous) {
    return PostClientRequest(vi, continuous ? kFPOpRunContinuous : kFPOpRun, 0, !VIIsRemoteFPClient(vi));
}

MgErr FPPAbortVIRemotely(VIRec* vi) {
    const MgErr err = PostClientRequest(vi, kFPOpAbort, 0, !VIIsRemoteFPClient(vi));
    if (err == kFPErrNoConnection) DPrintf("FPPSendSignalFPActivity: could not find FPConnection");
    return err;
}

void FPFirePanelActivity(VIRec* vi) {
    Activity(vi);
}

MgErr FPPSendSignalFPActivity(VIRec* vi) {
    const MgErr err = PostClientRequest(vi, kFPOpActivity, 0, !VIIsRemoteFPClient(vi));
    if (err == kFPErrNoConnection) DPrintf("FPPSendSignalFPActivity: could not find FPConnection");
    return err;
}

int32 FPRemoteControlState(VIRec* vi) {
    if (!vi || VIIsRemoteFPClient(vi)) return 0;
    ThMutexLock hold(FPObserverListMutex());
    for (FPObserver* o = vi->fpObservers; o; o = o->next)
        if (o->IsRemote() && o->GetConnection() && InControl(o->status)) return o->status;
    return 0;
}

// ---- Look-ups --------------------------------------------------------------------------------------------

int32 VIIsRemoteFPClient(VIRec* vi) {
    return vi && (QXFlagsB(vi) & kVIFlag2RemotePanelClient) ? 1 : 0;
}

FPObserver* FindControllingRemoteObserver(VIRec* vi, ProtocolConnection** conn) {
    if (conn) *conn = nullptr;
    if (!vi || VIIsRemoteFPClient(vi)) return nullptr;
    ThMutexLock hold(FPObserverListMutex());
    for (FPObserver* o = vi->fpObservers; o; o = o->next) {
        ProtocolConnection* pc = o->IsRemote() ? o->GetConnection() : nullptr;
        if (pc && InControl(o->status)) {
            if (conn) *conn = pc;
            return o;
        }
    }
    return nullptr;
}

UHandle FPVIRefToDS(int32 viRef) {
    VIRec* vi = FPVIOfRef(viRef);
    return vi && vi->mainDS && *vi->mainDS ? vi->mainDS : nullptr;
}

MgErr SendAttrCall(FPObserver* o, const FPAttrCallArgs& a, FPAsyncRef* done) {
    FPServerConnection* c = FPServerConnOfObserver(o);
    if (!c || c->mFailure) return EndUnsent(done, kFPErrNoConnection);
    if (a.length < 0 || (a.length > 0 && !a.data)) return EndUnsent(done, kMgErrArg);
    UHandle h = CopyToHandle(a.data, a.length);
    if (!h) return EndUnsent(done, kMgErrMemFull);
    FPProtoMsg m;
    FPMsgInit(c, &m, kFPOpAttrCall, o->GetPanelTag(), o->GetVIRef());
    FPMsgSetWord(&m, 0, a.values[0]);
    FPMsgSetWord(&m, 1, a.values[1]);
    FPMsgSetWord(&m, 2, a.values[2]);
    FPMsgSetWord(&m, 3, a.w7);
    FPMsgSetWord(&m, 4, a.w6);
    FPMsgSetWord(&m, 5, a.values[3]);
    FPMsgSetWord(&m, 6, a.values[4]);
    FPMsgSetWord(&m, 7, a.callValue);
    SetMPtr(&m, kRefWord, done);
    SetMPtr(&m, kDataWord, h);
    return c->PostMessage(&m, 0);
}

// ---- Property vectors and methods forwarded to a client ----------------------------------------

namespace {

// The identity under which the client knows the panel object (0: none).
int32 ClientObjectId(const FPServerConnection* c, int32 objRefnum) {
    if (!objRefnum) return 0;
    for (const FPServerConnection::ObjRefEntry& e : c->mObjRefs)
        if (e.w[0] == objRefnum) return e.w[1];
    return 0;
}

} // namespace

// A panel object's property vector or method, offered to the client that
// shows the panel (main thread, like every VI Server request): opcode 23
// carries the flattened parameters; word 6 = 0 for a property vector, 1 for
// a method; word 7 = the client's identity of the object; the values: 0,
// class id, method id (-1 for a property vector), entry count, 0 and the
// object's reference. A client in control gets the pending reference (55),
// which its opcode 8 completes; a watcher gets the request without one
// (0), and a property vector of gets alone is not sent to it. 64 without a
// usable connection; 0 and nothing sent while the connection is not up.
MgErr FPRequestPropertyOfClient(ProtocolConnection* pc, VIRec* vi, const void* params, int32 size, void** pendingRef) {
    if (pendingRef) *pendingRef = nullptr;
    if (!pc || !pc->IsServer()) return kFPErrNoConnection;
    if (!vi || !params || size != int32(sizeof(FPPropertyRequest))) return kMgErrArg;
    const auto* request = static_cast<const FPPropertyRequest*>(params);
    if (request->count < 0 || (request->count > 0 && !request->vec)) return kMgErrArg;
    auto* c = static_cast<FPServerConnection*>(pc);
    if (c->mFailure) return kFPErrNoConnection;
    if (c->mState == kConnStateNotConnected || c->mState == kConnStateClosing) return kMgErrNone;
    FPObserver* o = FindRemoteFPObserver(vi, c);
    if (!o) return kFPErrNoConnection;
    const bool controlling = InControl(o->status);
    const bool method = request->methodId >= 0;
    if (!controlling && !method) {
        bool sets = false;
        for (int32 i = 0; i < request->count && !sets; ++i)
            sets = !(request->vec[i].flags & 0x1);
        if (!sets) return kMgErrNone;
    }
    const int32 objectId = ClientObjectId(c, request->objRefnum);
    QXForwardedRequest f;
    if (MgErr err = QXPrepareForwardedRequest(vi, controlling, request, objectId, &f)) return err;
    FPPropCallRef* done = nullptr;
    if (f.ref && !(done = new (std::nothrow) FPPropCallRef(f.ref, vi))) {
        QXAbandonForwardedRequest(&f, kMgErrMemFull);
        return kMgErrMemFull;
    }
    FPAttrCallArgs a;
    a.w6 = method ? 1 : 0;
    a.w7 = objectId;
    a.values[1] = request->classId;
    a.values[2] = method ? request->methodId : -1;
    a.values[3] = request->count;
    a.callValue = request->objRefnum;
    a.data = f.flat;
    a.length = f.size;
    AsyncRef* ref = f.ref;
    // The completion belongs to the message from here; the data is copied.
    const MgErr err = SendAttrCall(o, a, done);
    if (f.flat) DSDisposePtr(f.flat);
    if (err) {
        if (ref) AsyncRefDropWaiter(ref);
        return err;
    }
    return QXHandOutForwardedRequest(ref, pendingRef);
}

const ExecResetSeams kFPExecResetSeams{&ResetHook, &RQXResetDone};
