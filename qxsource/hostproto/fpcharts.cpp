// Previous chart x values of the remote-panel server: for each connection
// and panel, per chart {id, slot count, one x value per history}, made when
// the panel's description is built and reset when a chart's history is
// cleared (fpmsgset.h).
//
// Calls the DCO transfer's chart descriptions (rtpanel.h) and the
// connections' VI-reference lists (fpconn.h). The handles change under the
// FP server lock, because execution threads reach them (a restarted chart
// history); the look-up hands out a pointer for the main thread. Lock order:
// observer-list lock, then the FP server lock.
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/vi/viobj.h"

namespace {

// The charts of a data space in table order: {DCO index, chart count}.
std::vector<std::pair<int32, int32>> ChartsOf(QXDataSpaceHeader* ds) {
    std::vector<std::pair<int32, int32>> out;
    RQXWalkChartDescriptions(ds, [&](int32 dco, int32, int32) {
        if (!out.empty() && out.back().first == dco)
            ++out.back().second;
        else
            out.push_back({dco, 1});
        return true;
    });
    return out;
}

// The slots of chart id in a handle {id, n, n values}...; null when absent.
int32* SlotsIn(UHandle h, int32 charts, int32 id, int32* count) {
    if (!h || !*h) return nullptr;
    const int32 size = DSGetHandleSize(h);
    int32 at = 0;
    for (int32 i = 0; i < charts && at + 8 <= size; ++i) {
        int32 head[2];
        std::memcpy(head, *h + at, 8);
        if (head[1] < 0 || int64(at) + 8 + 4 * int64(head[1]) > size) return nullptr;
        if (head[0] == id) {
            if (count) *count = head[1];
            return reinterpret_cast<int32*>(*h + at + 8);
        }
        at += 8 + 4 * head[1];
    }
    return nullptr;
}

FPServerConnection::VIRefEntry* EntryOf(FPServerConnection* c, int32 viRef) {
    const int32 i = c ? c->FindVIRef(viRef) : -1;
    return i >= 0 ? &c->mVIRefs[size_t(i)] : nullptr;
}

} // namespace

MgErr FPInitPrevXValues(FPServerConnection* c, int32 viRef, VIRec* vi) {
    FPServerConnection::VIRefEntry* e = EntryOf(c, viRef);
    QXDataSpaceHeader* ds = FPMainDS(vi);
    if (!e || !ds || e->xValues) return kMgErrNone;
    const auto charts = ChartsOf(ds);
    if (charts.empty()) return kMgErrNone;
    int32 size = 0;
    for (const auto& ch : charts)
        size += 8 + 4 * ch.second;
    UHandle h = DSNewHClr(size);
    if (!h) return kMgErrMemFull;
    int32 at = 0;
    for (const auto& ch : charts) {
        const int32 head[2] = {ch.first, ch.second};
        std::memcpy(*h + at, head, 8);
        at += 8 + 4 * ch.second;
    }
    ThMutexLock hold(FPServerLock());
    e->charts = int32(charts.size());
    e->xValues = h;
    return kMgErrNone;
}

int32* FPGetPrevXValues(FPServerConnection* c, int32 viRef, int32 chart, int32* count, bool quiet) {
    if (count) *count = 0;
    FPServerConnection::VIRefEntry* e = EntryOf(c, viRef);
    int32* slots = e ? SlotsIn(e->xValues, e->charts, chart, count) : nullptr;
    if (!slots && !quiet) DPrintf("FPGetPrevXValues: could not find the chart in the dco info table");
    return slots;
}

void FPResetPrevXValues(FPServerConnection* c, int32 viRef, int32 chart, int32 slot) {
    ThMutexLock hold(FPServerLock());
    FPServerConnection::VIRefEntry* e = EntryOf(c, viRef);
    int32 n = 0;
    int32* slots = e ? SlotsIn(e->xValues, e->charts, chart, &n) : nullptr;
    if (!slots) return;
    for (int32 i = 0; i < n; ++i)
        if (slot < 0 || slot == i) slots[i] = 0;
}

void FPServerClearChartExtraInfo(VIRec* vi, int32 chart, int32 slot) {
    if (!vi || VIIsRemoteFPClient(vi) || chart < 0 || slot < 0) return;
    // Any thread: the observer-list lock is held throughout, so a connection
    // reached through an observer outlives the walk (observers leave the
    // list before their connection goes); then the FP server lock.
    ThMutexLock hold(FPObserverListMutex());
    for (FPObserver* o = vi->fpObservers; o; o = o->next) {
        ProtocolConnection* pc = o->IsRemote() ? o->GetConnection() : nullptr;
        if (pc && pc->IsServer()) FPResetPrevXValues(static_cast<FPServerConnection*>(pc), o->GetVIRef(), chart, slot);
    }
}
