// Traffic counting of remote-panel packets and the load and connection
// status figures read by the VI Server's application properties. Runs on
// the main thread; per-panel rings and observer status come from the
// message set (fpmsgset.h; the observers are the front-panel observer
// module's).
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpstats.h"

namespace {

// While this switch is on, LogNetTraffic adds each packet's bytes to a traffic ring: the
// connection's own for connection-level opcodes, otherwise that of the connection's observer of
// the VI. The queries walk the connections twice, first to count records and size the array
// handle, then to append them. The array starts with a record count that the append steps read and
// raise, so it must be zero before filling. Records own string and histogram handles, which the
// FPApp entries free before they refill a variable's array.
int32 gNetLoadOn = 0;

// True for opcodes whose bytes are charged to the connection as a whole, so that no VI reference
// is looked up for them.
bool ConnectionLevel(int32 op) {
    switch (op) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 12:
    case 15:
    case 16:
    case 17:
    case 24:
    case 29:
    case 31:
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 56:
    case 59:
    case 60:
    case 61:
    case 62:
    case 63:
        return true;
    default:
        return false;
    }
}

// Builds a 4-byte count followed by n bytes, with no terminator. Null when out of memory; the
// record then holds 0, which FreeRecordHandles skips.
UHandle NewLStr(const uChar* p, int32 n) {
    UHandle h = DSNewHandle(4 + n);
    if (!h) return nullptr;
    std::memcpy(*h, &n, 4);
    if (n) std::memcpy(*h + 4, p, size_t(n));
    return h;
}

// Goes through the handle on every call, so callers keep no pointer into the block while they
// allocate strings between writes.
void PutW(UHandle h, int64 off, int32 v) {
    std::memcpy(*h + off, &v, 4);
}

int32 Count(UHandle h) {
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    return n;
}

// Six words {0, 0, start, 0, width, handle}.
MgErr PutHistogram(UHandle h, int64 off, const FPTrafficRing* ring, uInt32 since) {
    FPLoadHistogram hist{};
    const MgErr err = FPTrafficHistogram(ring, since, FPGetSettings().bucketSecs, &hist);
    // The bucket handle is the sixth word, 20 bytes in. FPAppNetworkLoad relies on that place to
    // free it. The words are written whatever FPTrafficHistogram returned.
    const int32 words[6] = {
        0, 0, int32(hist.startSecs), 0, hist.bucketSecs, int32(reinterpret_cast<intptr_t>(hist.buckets))};
    std::memcpy(*h + off, words, sizeof words);
    return err;
}

// Appends one load record; false when the array is too small.
bool AppendLoad(UHandle records, ConstPStr viName, ConstPStr peerName, int32 peerPort, const FPTrafficRing* sent,
                const FPTrafficRing* recv, uInt32 since) {
    const int32 n = Count(records);
    // The new record needs the count word plus n + 1 records: with n = 2 it starts at 4 + 2 *
    // kFPLoadRecordSize and must end within the handle.
    if (int64(n + 1) * kFPLoadRecordSize + 4 > DSGetHandleSize(records)) return false;
    const int64 off = 4 + int64(n) * kFPLoadRecordSize;
    std::memset(*records + off, 0, kFPLoadRecordSize);
    // Names are Pascal strings, with the length in byte 0. A null name leaves the word 0, as in
    // the connection's own record, which has no VI.
    UHandle vi = viName ? NewLStr(viName + 1, viName[0]) : nullptr;
    UHandle peer = peerName ? NewLStr(peerName + 1, peerName[0]) : nullptr;
    PutW(records, off, int32(reinterpret_cast<intptr_t>(vi)));
    PutW(records, off + 4, int32(reinterpret_cast<intptr_t>(peer)));
    PutW(records, off + 8, peerPort);
    PutHistogram(records, off + 12, sent, since);
    PutHistogram(records, off + 36, recv, since);
    // The count is raised last, once the record is filled in.
    PutW(records, 0, n + 1);
    return true;
}

void AbsTime(UHandle h, int64 off, int32 secs, bool deadline) {
    int32 w[4] = {0, 0, secs, 0};
    // A deadline of -1 means none and is stored as zero seconds with a marker in the last word.
    // Other times go in unchanged.
    if (deadline && secs == -1) w[2] = 0, w[3] = int32(0x80000000u);
    std::memcpy(*h + off, w, sizeof w);
}

} // namespace

int32 FPNetLoadLoggingOn() {
    return gNetLoadOn;
}

void FPSetNetLoadLogging(int32 on) {
    gNetLoadOn = on ? 1 : 0;
}

void LogNetTraffic(FPServerConnection* conn, int32 opcode, int32 bytes, int32 received) {
    if (!gNetLoadOn || !conn || bytes <= 0) return;
    const uInt32 now = FPNowSecs();
    if (ConnectionLevel(opcode)) {
        FPTrafficAdd(received ? &conn->mRecvTraffic : &conn->mSentTraffic, now, uInt32(bytes));
        return;
    }
    if (opcode == 32 || opcode == 36 || opcode < 0 || opcode > kFPMaxOpcode) {
        DWarn("LogNetTraffic: unrecognized op-code: %ld.", long(opcode));
        return;
    }
    // A received packet names its VI in the header; for a sent one the reference comes from the
    // connection's current message.
    const int32 viRef = received ? conn->HeaderW(kFPWViRef) : conn->mCurMsg.viRef;
    void* vi = FPVIOfRef(viRef);
    if (!vi) {
        DPrintf("LogNetTraffic, vs invalid!");
        return;
    }
    // A VI that this connection does not observe has no ring, so the bytes are dropped with a log
    // line rather than charged to the connection.
    FPTrafficRing* ring = FPMsgObserverRing(vi, conn, received);
    if (!ring) {
        DPrintf("LogNetTraffic, can't find Remote Observer!");
        return;
    }
    FPTrafficAdd(ring, now, uInt32(bytes));
}

int32 FPServerConnection::LoadRecordCount() {
    // Starts at 1 for the connection's own record. References that no longer resolve are left out,
    // as in GetNetLoadData, so the two agree: three references with one stale give 1 + 2 = 3
    // records.
    int32 n = 1;
    for (const VIRefEntry& e : mVIRefs) {
        void* vi = FPVIOfRef(e.ref);
        if (!vi) {
            DWarnInternal("Invalid VI Reference in Server VI Ref List");
            continue;
        }
        n++;
    }
    return n;
}

int32 FPServerConnection::GetNetLoadData(uInt32 since, UHandle records) {
    if (!AppendLoad(records, nullptr, mName, mPeerPort, &mSentTraffic, &mRecvTraffic, since)) {
        DPrintf("FPServerConnection::GetNetLoadData: array too small");
        return kMgErrMemFull;
    }
    for (const VIRefEntry& e : mVIRefs) {
        void* vi = FPVIOfRef(e.ref);
        if (!vi) continue;
        // The first failure ends the walk; records appended before it stay in the array and in its
        // count.
        if (MgErr err = VIRemoteObserverGetNetLoad(vi, this, since, records, mName)) return err;
    }
    return kMgErrNone;
}

MgErr VIRemoteObserverGetNetLoad(void* vi, FPServerConnection* conn, uInt32 sinceTime, UHandle records,
                                 ConstPStr peerName) {
    if (!vi || !conn || !records) return kMgErrArg;
    // Zeroed so that a VI without a name yields an empty string.
    uChar name[256] = {};
    FPMsgVIName(vi, name);
    // Either ring may be null when the connection has no observer of the VI. The record is
    // appended all the same, because LoadRecordCount counted it without looking for an observer.
    const FPTrafficRing* sent = FPMsgObserverRing(vi, conn, 0);
    const FPTrafficRing* recv = FPMsgObserverRing(vi, conn, 1);
    if (!AppendLoad(records, name, peerName, conn->mPeerPort, sent, recv, sinceTime)) {
        DPrintf("VIRemoteObserverGetNetLoad: array too small");
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

int32 FPServerConnection::ReportConnectionStatus(UHandle records, int32* count) {
    return ReportStatus(records, count, nullptr, nullptr);
}

// Serves both passes: with null records it only counts, otherwise it appends. Both go through the
// same filter, which is what keeps the count and the filled records in step. A null onlyVI takes
// every VI.
int32 FPServerConnection::ReportStatus(UHandle records, int32* count, void* onlyVI, int32* controllerAt) {
    int32 added = 0;
    for (const VIRefEntry& e : mVIRefs) {
        void* vi = FPVIOfRef(e.ref);
        int32 status = 0, deadline = -1;
        uInt32 created = 0, changed = 0;
        if (!vi || (onlyVI && vi != onlyVI) || !FPMsgObserverStatus(vi, this, &status, &created, &changed, &deadline))
            continue;
        if (!records) {
            added++;
            continue;
        }
        // n is the position in the whole array, including records that earlier connections
        // appended, not a position within this connection.
        const int32 n = Count(records);
        if (int64(n + 1) * kFPStatusRecordSize + 4 > DSGetHandleSize(records)) {
            DPrintf("FPServerConnection::ReportConnectionStatus element size too big");
            return kMgErrMemFull;
        }
        const int64 off = 4 + int64(n) * kFPStatusRecordSize;
        uChar name[256] = {};
        FPMsgVIName(vi, name);
        PutW(records, off, int32(reinterpret_cast<intptr_t>(NewLStr(name + 1, name[0]))));
        PutW(records, off + 4, int32(reinterpret_cast<intptr_t>(NewLStr(mName + 1, mName[0]))));
        PutW(records, off + 8, int32(reinterpret_cast<intptr_t>(NewLStr(mClientName + 1, mClientName[0]))));
        PutW(records, off + 12, mPeerPort);
        PutW(records, off + 16, status);
        AbsTime(records, off + 20, int32(created), false);
        AbsTime(records, off + 36, int32(changed), false);
        AbsTime(records, off + 52, deadline, true);
        PutW(records, 0, n + 1);
        // Statuses 2 to 4 are those of an observer that controls the panel. The index is
        // zero-based, and a later match replaces an earlier one.
        if (controllerAt && status >= 2 && status <= 4) *controllerAt = n;
        added++;
    }
    if (count) *count += added;
    return kMgErrNone;
}

// kind is compared with IsServer(). Handles in records already present are not freed here, so the
// caller must release them first, as FPAppNetworkLoad does through ArrayOf.
MgErr FPGetNetLoadData(uInt32 sinceTime, UHandle records, int32 kind) {
    if (!records) return kMgErrArg;
    int32 total = 0;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id); c && c->IsServer() == kind) total += c->LoadRecordCount();
    if (MgErr err = DSSetHandleSize(records, 4 + total * kFPLoadRecordSize)) return err;
    // AppendLoad writes at the position the count gives, so a stale count would put the first
    // record in the wrong place.
    PutW(records, 0, 0);
    MgErr err = kMgErrNone;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id); c && c->IsServer() == kind && !err)
            err = c->GetNetLoadData(sinceTime, records);
    // Also warns when an error cut the second pass short; the result is still err.
    if (Count(records) != total) DWarn("FPGetNetLoadData: count differs from actual num of items");
    return err;
}

MgErr FPGetConnectionStatus(UHandle records, int32 kind) {
    if (!records) return kMgErrArg;
    int32 total = 0;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id); c && c->IsServer() == kind)
            c->ReportConnectionStatus(nullptr, &total);
    if (MgErr err = DSSetHandleSize(records, 4 + total * kFPStatusRecordSize)) return err;
    PutW(records, 0, 0);
    int32 filled = 0;
    MgErr err = kMgErrNone;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id); c && c->IsServer() == kind && !err)
            err = c->ReportConnectionStatus(records, &filled);
    if (filled != total) DWarn("FPGetConnectionStatus: ReportConnectionStatus miscount!");
    return err;
}

namespace {
constexpr int32 kServerKind = 1; // IsServer() of the server's connections
} // namespace

MgErr FPGetVIConnectionStatus(void* vi, UHandle records, int32* controllerIndex) {
    // Set before the argument check, so the caller reads -1 on bad arguments as well as when no
    // observer controls the panel.
    if (controllerIndex) *controllerIndex = -1;
    if (!records || !vi) return kMgErrArg;
    int32 total = 0;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id); c && c->IsServer() == kServerKind)
            c->ReportStatus(nullptr, &total, vi, nullptr);
    if (MgErr err = DSSetHandleSize(records, 4 + total * kFPStatusRecordSize)) return err;
    PutW(records, 0, 0);
    int32 filled = 0;
    MgErr err = kMgErrNone;
    for (uInt32 id : FPConnectionIds())
        if (FPServerConnection* c = FPResolveConnID(id); c && c->IsServer() == kServerKind && !err)
            err = c->ReportStatus(records, &filled, vi, controllerIndex);
    if (filled != total) DWarn("FPGetVIConnectionStatus: ReportConnectionStatus miscount!");
    return err;
}

// ---- The application members' entries ----

namespace {

// Frees the handles of the records an array variable holds (the words at
// handleOffsets of each record), as far as the handle holds them.
void FreeRecordHandles(UHandle h, int32 recordSize, std::initializer_list<int32> handleOffsets) {
    if (!h || DSGetHandleSize(h) < 4) return;
    // Limits the count to what the handle can hold: a count of 5 in a handle with room for 2
    // records frees the handles of 2.
    const int64 fit = (int64(DSGetHandleSize(h)) - 4) / recordSize;
    const int64 n = std::min<int64>(std::max(Count(h), 0), fit);
    for (int64 i = 0; i < n; ++i) {
        for (int32 off : handleOffsets) {
            int32 w = 0;
            std::memcpy(&w, *h + 4 + i * recordSize + off, 4);
            if (w) DSDisposeHandle(reinterpret_cast<UHandle>(intptr_t(w)));
        }
    }
    // With the count at zero, a second call finds no records and frees nothing twice. The array
    // handle itself stays for reuse.
    PutW(h, 0, 0);
}

// The array handle of the variable, made when null.
UHandle ArrayOf(void* data, int32 recordSize, std::initializer_list<int32> handleOffsets) {
    // The variable owns the array: a new handle is stored in it at once, so it remains there even
    // if the query that follows fails.
    auto* var = static_cast<UHandle*>(data);
    if (!*var) {
        *var = DSNewHandle(4);
        if (!*var) return nullptr;
        PutW(*var, 0, 0);
        return *var;
    }
    FreeRecordHandles(*var, recordSize, handleOffsets);
    return *var;
}

bool SamePStrLStr(ConstPStr p, LStrHandle l) {
    // A null handle compares as an empty string. The comparison is byte for byte, so case matters.
    const int32 n = l && *l ? (*l)->cnt : 0;
    if (n != p[0]) return false;
    return n == 0 || std::memcmp(p + 1, (*l)->str, size_t(n)) == 0;
}

} // namespace

MgErr FPAppConnectionStatus(bool toServers, void* data) {
    if (!data) return kMgErrNone;
    // The offsets are the three string handles of a status record: VI name, peer name and client
    // name.
    UHandle records = ArrayOf(data, kFPStatusRecordSize, {0, 4, 8});
    if (!records) return kMgErrMemFull;
    // toServers selects connections whose IsServer() is 0, the opposite sense of the server flag
    // in FPAppNetworkLoad.
    return FPGetConnectionStatus(records, toServers ? 0 : kServerKind);
}

MgErr FPAppNetworkLoad(bool server, uInt32 sinceSecs, void* data) {
    if (!data) return kMgErrNone;
    // Two name handles, then the bucket handle of each histogram: the histograms start at 12 and
    // 36, so the handles are at 32 and 56.
    UHandle records = ArrayOf(data, kFPLoadRecordSize, {0, 4, 12 + 20, 36 + 20});
    if (!records) return kMgErrMemFull;
    return FPGetNetLoadData(sinceSecs, records, server ? kServerKind : 0);
}

MgErr FPAppCloseConnectionToServer(LStrHandle a, LStrHandle b, int32 port) {
    if (!a || !b) return kMgErrArg;
    for (uInt32 id : FPConnectionIds()) {
        FPServerConnection* c = FPResolveConnID(id);
        // Only connections to servers are candidates. Each id is resolved again on its turn, and
        // one that no longer resolves is passed over.
        if (!c || c->IsServer() == kServerKind || c->mPeerPort != port) continue;
        // Closes every match rather than stopping at the first; finding none is not an error.
        if (SamePStrLStr(c->mName, a)) FPConnectionClose(c, kMgErrNone);
    }
    return kMgErrNone;
}
