// Object-reference lists, forwarded front-panel property calls and the
// host connection's chart table.
//
// Owns the list classes (over GnrcLists), the global object-reference
// mapping, the host connection's pending forwarded calls and its chart table,
// the handler of kOpDoDDOAttrCallDone and the senders of 1188, 1189, 1211 and
// 1212. Calls the asynchronous references of the VI Server (completion of a
// forwarded call), the DCO tables (chart descriptions) and the poster.
//
// Locking: the lists are main-thread state. The chart table is also read by
// the front-panel update code on execution threads: gChartLock guards it and
// is held alone, never while calling out.
//
// Invariant: the completion's tail is read only after its offset, count and
// entries are checked against the received body.
#include "qxsource/hostproto/rtattrs.h"

#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/vi/viobj.h"

namespace {

// Forwards panel property calls to the host and matches each reply to the reference waiting for
// it. RQXSendAttrVector posts a call and puts its completion on the pending list under the
// message's sequence number; RQXFinishAttrCall takes it off again, merges the object references in
// the reply into the global map and finishes the completion. Calls still pending when the
// connection closes or the module shuts down are failed instead. The chart table stands apart: it
// keeps zeroed slots per data space, found by handle and chart key. RQXAttrsInit must come first,
// since the map and the pending list are null until then.
constexpr int32 kAppend = 0x7fffffff;
constexpr MgErr kErrNoHost = 64;
// Not a failure: the call was sent, and the pending list holds the completion until the reply or a
// closing connection finishes and releases it.
constexpr MgErr kErrPending = 55;

RQXObjRefMap* gGlobal = nullptr;
RQXPendingCallList* gPending = nullptr;
bool gInstalled = false;

// One VI's chart block: per chart {key, n, n slots}.
struct ChartEntry {
    UHandle dataSpace;
    struct Chart {
        int32 key;
        std::vector<int32> slots;
    };
    std::vector<Chart> charts;
};
// Stays null until the first AddVI; Clear empties it and only RQXAttrsShutdown deletes it.
std::vector<ChartEntry>* gCharts = nullptr; // under gChartLock
ThMutex gChartLock = nullptr;

// Holds the chart lock for a scope. Before RQXAttrsInit and after shutdown there is no lock, and
// the guard does nothing.
struct ChartHold {
    ChartHold() {
        if (gChartLock) ThMutexAcquire(gChartLock);
    }
    ~ChartHold() {
        if (gChartLock) ThMutexRelease(gChartLock);
    }
};

// The caller must hold gChartLock and use the result only while holding it, since adding or
// removing a VI can move the entries.
ChartEntry::Chart* FindChart(UHandle ds, int32 key) {
    if (!gCharts) return nullptr;
    for (ChartEntry& e : *gCharts)
        if (e.dataSpace == ds)
            for (auto& c : e.charts)
                if (c.key == key) return &c;
    return nullptr;
}

// The charts of the data space's descriptions, each with its slots zeroed
// (one slot per record).
bool ReadChartDescriptions(QXDataSpaceHeader* ds, std::vector<ChartEntry::Chart>* out) {
    return RQXWalkChartDescriptions(ds, [&](int32 dco, int32, int32) {
        // Records of one chart are expected next to each other, as only the last chart is
        // compared. Records for 7, 7, 9 give chart 7 two slots and chart 9 one.
        if (out->empty() || out->back().key != dco) out->push_back({dco, {}});
        out->back().slots.push_back(0);
        return true;
    });
}

// Reads a big-endian word of a received body. It is copied out first because entries may start at
// any byte offset; the bytes 00 00 01 2C give 300.
int32 RdBE(const uChar* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return int32(__builtin_bswap32(v));
}

} // namespace

// ---- Lists -------------------------------------------------------------------------------------

RQXObjectReferenceList::RQXObjectReferenceList(int32 entrySize)
    : mList(GenericListNew(0, entrySize)), mEntrySize(entrySize) {}

RQXObjectReferenceList::~RQXObjectReferenceList() {
    if (mList) GenericListDispose(mList);
}

// A list that could not be allocated counts as empty, so the search loops below need no check of
// their own.
int32 RQXObjectReferenceList::Count() const {
    return mList ? GenericListNElts(mList, mEntrySize) : 0;
}

uInt8* RQXObjectReferenceList::At(int32 index) const {
    if (!mList || index < 0 || index >= Count()) return nullptr;
    return static_cast<uInt8*>(GenericListEltPtr(mList, mEntrySize, index));
}

MgErr RQXObjectReferenceList::Append(const void* entry) {
    if (!mList) return kMgErrMemFull;
    return GenericListInsert(mList, entry, mEntrySize, 8, kAppend);
}

bool RQXObjectReferenceList::Delete(int32 index, void* out) {
    if (!mList || index < 0 || index >= Count()) return false;
    // One entry of scratch space gives the list call a real buffer for the removed entry when the
    // caller wants none.
    std::vector<uInt8> scratch(static_cast<size_t>(mEntrySize), 0);
    return GenericListDelete(mList, out ? out : scratch.data(), mEntrySize, index) != 0;
}

MgErr RQXObjRefMap::AddPair(int32 key, int32 value) {
    RQXObjRefEntry e{};
    e.w[0] = key;
    e.w[1] = value;
    return Add(e);
}

MgErr RQXObjRefMap::Add(const RQXObjRefEntry& e) {
    return Append(&e);
}

// Removes the first entry with the key; 1 means that there is no list, while an absent key still
// gives 0.
int32 RQXObjRefMap::RemoveByKey(int32 key) {
    if (!mList) return 1;
    for (int32 i = 0; i < Count(); ++i)
        if (EntryAt(i)->w[0] == key) {
            Delete(i, nullptr);
            break;
        }
    return 0;
}

// Changes the first entry with the key. The 1 for an unknown key is what makes RQXFinishAttrCall
// skip the reply's entries.
int32 RQXObjRefMap::SetValue(int32 key, int32 value) {
    for (int32 i = 0; i < Count(); ++i)
        if (EntryAt(i)->w[0] == key) {
            EntryAt(i)->w[1] = value;
            return 0;
        }
    return 1;
}

// The reverse of SetValue: the entry is found by its value and given a new key.
int32 RQXObjRefMap::SetKeyOfValue(int32 key, int32 value) {
    for (int32 i = 0; i < Count(); ++i)
        if (EntryAt(i)->w[1] == value) {
            EntryAt(i)->w[0] = key;
            return 0;
        }
    return 1;
}

// Entries and keys stay, so a later SetValue can give a key its value again.
void RQXObjRefMap::ClearValues() {
    for (int32 i = 0; i < Count(); ++i)
        EntryAt(i)->w[1] = 0;
}

// An empty list gives 1 and leaves *e as it was.
int32 RQXObjRefMap::RemoveFirst(RQXObjRefEntry* e) {
    return Delete(0, e) ? 0 : 1;
}

int32 RQXObjRefMap::FindByValue(int32 value, RQXObjRefEntry* e) const {
    for (int32 i = 0; i < Count(); ++i)
        if (EntryAt(i)->w[1] == value) {
            if (e) *e = *EntryAt(i);
            return 0;
        }
    return 1;
}

// On a miss *value becomes 0, but *e is not touched, so check the result before reading the entry.
int32 RQXObjRefMap::FindByKey(int32 key, int32* value, RQXObjRefEntry* e) const {
    for (int32 i = 0; i < Count(); ++i)
        if (EntryAt(i)->w[0] == key) {
            if (value) *value = EntryAt(i)->w[1];
            if (e) *e = *EntryAt(i);
            return 0;
        }
    if (value) *value = 0;
    return 1;
}

MgErr RQXPendingCallList::Add(AsyncRef* completion, uInt32 sequence, int32 dataWord, int32 owner) {
    // The words are stored in another order than the parameters; Take and FailAll read them by
    // these positions.
    const int32 e[4] = {int32(intptr_t(completion)), dataWord, int32(sequence), owner};
    return Append(e);
}

// The entry leaves the list here, so the caller takes over the duty to finish and release the
// completion. On a miss the completion is null and *dataWord is unchanged.
int32 RQXPendingCallList::Take(uInt32 sequence, AsyncRef** completion, int32* dataWord) {
    for (int32 i = 0; i < Count(); ++i) {
        int32 e[4];
        std::memcpy(e, At(i), sizeof e);
        if (uInt32(e[2]) != sequence) continue;
        Delete(i, nullptr);
        if (completion) *completion = reinterpret_cast<AsyncRef*>(intptr_t(e[0]));
        if (dataWord) *dataWord = e[1];
        return 0;
    }
    if (completion) *completion = nullptr;
    return 1;
}

void RQXPendingCallList::FailAll(MgErr result, RTEmbConnection* conn, int32* count, int32 owner) {
    int32 n = 0;
    // Going from the end means that a deletion does not shift the entries still to be visited.
    for (int32 i = Count() - 1; i >= 0; --i) {
        int32 e[4];
        std::memcpy(e, At(i), sizeof e);
        // Calls sent by RQXSendAttrVector carry owner 0, so a nonzero owner passes them over and
        // only owner 0 reaches them.
        if (owner != 0 && e[3] != owner) continue;
        // Deleted before Finish runs, so that a search of the list during the completion no longer
        // finds this call.
        Delete(i, nullptr);
        if (conn && conn->mReadBuffer) {
            DSSetHandleSize(conn->mReadBuffer, 4);
            std::memset(*conn->mReadBuffer, 0, 4);
        }
        if (auto* ref = reinterpret_cast<AsyncRef*>(intptr_t(e[0]))) {
            ref->Finish(result, nullptr, conn);
            AsyncRefRelease(ref);
        }
        ++n;
    }
    if (count) *count = n;
}

// An index outside the list reads as 0, the same as a stored 0; compare with Count where that
// matters.
int32 RQXPlainList::At4(int32 index) const {
    int32 v = 0;
    if (const uInt8* p = At(index)) std::memcpy(&v, p, 4);
    return v;
}

// The list owns its handles and disposes of each in the zone it was added with. The base
// destructor then frees the list itself.
RQXHandleKeyedList::~RQXHandleKeyedList() {
    for (int32 i = Count() - 1; i >= 0; --i) {
        int32 e[3];
        std::memcpy(e, At(i), sizeof e);
        ZoneHandle(reinterpret_cast<UHandle>(intptr_t(e[1])), e[2]).Dispose();
    }
}

// Once added, the handle belongs to the list. If the append fails, nothing is stored and the
// handle stays with the caller. Keys are not checked for duplicates, and Find and Remove act on
// the first match.
MgErr RQXHandleKeyedList::Add(int32 key, UHandle h, int32 zone) {
    const int32 e[3] = {key, int32(intptr_t(h)), zone};
    return Append(e);
}

int32 RQXHandleKeyedList::Remove(int32 key) {
    for (int32 i = 0; i < Count(); ++i) {
        int32 e[3];
        std::memcpy(e, At(i), sizeof e);
        if (e[0] != key) continue;
        ZoneHandle(reinterpret_cast<UHandle>(intptr_t(e[1])), e[2]).Dispose();
        Delete(i, nullptr);
        return 0;
    }
    return 1;
}

// The handle found still belongs to the list, so the caller must not dispose of it.
int32 RQXHandleKeyedList::Find(int32 key, UHandle* h, int32* zone) const {
    for (int32 i = 0; i < Count(); ++i) {
        int32 e[3];
        std::memcpy(e, At(i), sizeof e);
        if (e[0] != key) continue;
        if (h) *h = reinterpret_cast<UHandle>(intptr_t(e[1]));
        if (zone) *zone = e[2];
        return 0;
    }
    return 1;
}

RQXObjRefMap* RQXGlobalObjRefs() {
    return gGlobal;
}

RQXPendingCallList* RQXPendingCalls() {
    return gPending;
}

// ---- Chart table -------------------------------------------------------------------------------

QXChartTable& RQXChartTable() {
    static QXChartTable table;
    return table;
}

// Adding a VI that is already in the table replaces its charts, which sets their slots back to
// zero instead of making a second entry.
MgErr QXChartTable::AddVI(VIRec* vi) {
    if (!vi || !vi->mainDS) return kMgErrArg;
    std::vector<ChartEntry::Chart> charts;
    if (!ReadChartDescriptions(DSHeader(vi->mainDS), &charts)) return kMgErrArg;
    // Taken only after the descriptions are read, because that walk calls out of this code and the
    // lock must not be held meanwhile.
    ChartHold hold;
    if (!gCharts) gCharts = new (std::nothrow) std::vector<ChartEntry>();
    if (!gCharts) return kMgErrMemFull;
    for (ChartEntry& e : *gCharts)
        if (e.dataSpace == vi->mainDS) {
            e.charts = std::move(charts);
            return kMgErrNone;
        }
    gCharts->push_back({vi->mainDS, std::move(charts)});
    return kMgErrNone;
}

MgErr QXChartTable::RemoveVI(VIRec* vi) {
    ChartHold hold;
    if (!vi || !gCharts) return 1;
    // The VI is found by its main data space handle, so it must be removed while mainDS is still
    // the handle that AddVI saw.
    for (size_t i = 0; i < gCharts->size(); ++i)
        if ((*gCharts)[i].dataSpace == vi->mainDS) {
            gCharts->erase(gCharts->begin() + long(i));
            return kMgErrNone;
        }
    return 1;
}

MgErr QXChartTable::GetSlots(UHandle ds, int32 key, int32** slots, int32* count) {
    ChartHold hold;
    ChartEntry::Chart* c = FindChart(ds, key);
    if (slots) *slots = c && !c->slots.empty() ? c->slots.data() : nullptr;
    if (count) *count = c ? int32(c->slots.size()) : 0;
    return c ? kMgErrNone : 1;
}

MgErr QXChartTable::ClearSlot(UHandle ds, int32 key, int32 index) {
    ChartHold hold;
    ChartEntry::Chart* c = FindChart(ds, key);
    if (!c || index < 0 || index >= int32(c->slots.size())) return 1;
    c->slots[size_t(index)] = 0;
    return kMgErrNone;
}

int32 QXChartTable::VIs() {
    ChartHold hold;
    return gCharts ? int32(gCharts->size()) : 0;
}

void QXChartTable::Clear() {
    ChartHold hold;
    if (gCharts) gCharts->clear();
}

MgErr RQXClearChartExtraInfo(UHandle ds, int32 key, int32 index) {
    if (!RQXCurrentConnection()) return kMgErrNone;
    return RQXChartTable().ClearSlot(ds, key, index);
}

// ---- Forwarded calls ---------------------------------------------------------------------------

MgErr RQXSendAttrVector(AsyncRef* completion, UHandle ds, RQXAttrCall* call) {
    // On this return, and on the one for a missing host channel, call->data is untouched and still
    // belongs to the caller.
    if (!call || !RQXIsConnected() || RQXLastError() != kMgErrNone) return kErrNoHost;
    DPrintf("RQXSendAttrVector: sending, dsh 0x%x", unsigned(uintptr_t(ds)));
    RTProtoMsg m;
    RQXMsgInit(&m, kOpDoDDOAttrCall, ds);
    m.SetM(0, call->dataSize);
    m.SetM(2, call->objectId);
    m.SetM(3, call->kind);
    for (int32 i = 0; i < 6; ++i)
        m.SetM(4 + i, call->values[i]);
    // A call without an object sends the host channel in word 4, in place of values[0].
    if (call->objectId == 0) {
        const int32 hc = RQXHostChannelOf(ds);
        if (!hc) return kErrNoHost;
        m.SetM(4, hc);
    }
    // Set after the last early return, so that the message never holds a pointer the caller still
    // has to free.
    m.SetM(1, int32(intptr_t(call->data)));
    // The reply repeats this number in its header word 4, where RQXFinishAttrCall looks for it.
    const uInt32 seq = m.sequence;
    const MgErr err = RQXPostMessage(&m);
    // Cleared even when the post failed: from here on the caller must not dispose of the data in
    // either case.
    call->data = nullptr; // the message owns it now
    if (err) return err;
    if (!completion || !gPending) return kMgErrNone;
    if (MgErr e = gPending->Add(completion, seq, call->firstWord, 0)) return e;
    return kErrPending;
}

// Handles the reply to a forwarded call. The result is 1 on every path, so it does not tell
// whether a call was finished.
int32 RQXFinishAttrCall(RTEmbConnection* c, UHandle ds) {
    if (!ds || !RQXVIOfMainDataSpace(ds) || !gPending) return 1;
    AsyncRef* ref = nullptr;
    int32 word = 0;
    // A reply to a call sent without a completion has no pending entry and ends here, so its
    // object references are not merged.
    if (gPending->Take(uInt32(c->HeaderW(4)), &ref, &word) != 0) return 1;
    const int32 w8 = c->HeaderW(8);
    // A nonzero word 8 names a key already in the global map, and word 9 is its new value. If the
    // key is unknown the entries are ignored, but the completion is still finished so that its
    // waiter is not left hanging.
    if (w8 != 0 && gGlobal && gGlobal->SetValue(w8, c->HeaderW(9)) != 0) {
        if (ref) {
            ref->Finish(kMgErrNone, nullptr, c);
            AsyncRefRelease(ref);
        }
        return 1;
    }
    const uChar* tail = c->Tail();
    const int32 size = c->TailSize();
    const int32 off = c->HeaderW(7);
    // The entries' offset and count are the host's: checked against the body.
    if (tail && off >= 0 && size >= 4 && off <= size - 4 && gGlobal) {
        const int32 n = RdBE(tail + off);
        // Dividing the room left, instead of multiplying n, keeps a huge count from overflowing.
        // With 80 bytes and offset 4, (80 - 4 - 4) / 36 allows 2 entries.
        if (n >= 0 && n <= (size - off - 4) / 36) {
            for (int32 i = 0; i < n; ++i) {
                RQXObjRefEntry e;
                for (int32 k = 0; k < 9; ++k)
                    e.w[k] = RdBE(tail + off + 4 + 36 * i + 4 * k);
                // A value that is already mapped keeps its entry, so repeated replies add no
                // duplicates.
                if (gGlobal->FindByValue(e.w[1], nullptr) == 1) {
                    // The word received here is replaced by the local data space of the channel in
                    // word 4, since a handle has meaning only on this side.
                    e.w[2] = int32(intptr_t(RQXChannelDataSpace(uInt32(e.w[4]), nullptr)));
                    gGlobal->Add(e);
                }
            }
        } else {
            DWarn("RQXFinishAttrCall: bad entry count %ld at %ld of %ld bytes", long(n), long(off), long(size));
        }
    } else if (off != 0 || size != 0) {
        // Offset 0 with an empty tail is a reply without entries and gives no warning.
        DWarn("RQXFinishAttrCall: bad entry offset %ld of %ld bytes", long(off), long(size));
    }
    // Finished only after the entries are merged, so that whatever the completion starts can
    // already find the new references.
    if (ref) {
        ref->Finish(kMgErrNone, nullptr, c);
        AsyncRefRelease(ref);
    }
    return 1;
}

MgErr HQXInitDisposeProtectedStripChartRec(UHandle ds, int32 chartId, int32 dispose) {
    if (!ds || !RQXCanSend(ds) || !RQXVIHasChannel(ds)) return kMgErrNone;
    // The id 0x00020005 means chart key 5, slot 2.
    const int32 key = chartId & 0xFFFF, slot = (chartId >> 16) & 0xFFFF;
    std::vector<ChartEntry::Chart> charts;
    bool found = false;
    // The panel's own descriptions are read afresh, so the check does not depend on the VI being
    // in the chart table.
    if (ReadChartDescriptions(DSHeader(ds), &charts))
        for (const auto& c : charts)
            found = found || (c.key == key && slot < int32(c.slots.size()));
    if (!found) {
        DWarn("HQXInitDisposeProtectedStripChartRec: unknown chart %ld", long(chartId));
        return 1;
    }
    RTProtoMsg m;
    RQXMsgInit(&m, kOpInitDisposeProtectedStripChartRec, ds);
    m.SetM(0, key);
    m.SetM(1, slot);
    m.SetM(2, dispose);
    return RQXPostMessage(&m);
}

// Takes over data in every case: it is disposed of here when nothing can be sent, and otherwise
// goes into the message. A skipped update returns 0, as a sent one does.
MgErr RQXSendFPTLStatusUpdate(UHandle ds, int32 m0, int32 m1, int32 m2, UPtr data, int32 size) {
    if (!ds || !RQXCanSend(ds) || size < 0 || (size > 0 && !data)) {
        if (data) DSDisposePtr(data);
        return kMgErrNone;
    }
    RTProtoMsg m;
    RQXMsgInit(&m, kOpFPTLStatusUpdate, ds);
    m.SetM(0, m0);
    m.SetM(1, m1);
    m.SetM(2, m2);
    m.SetM(3, int32(intptr_t(data)));
    m.SetM(4, size);
    return RQXPostMessage(&m);
}

MgErr RQXSendUpdateFPObserverStatus(VIRec* vi) {
    if (!vi || !vi->mainDS || !RQXCanSend(vi->mainDS)) return kMgErrNone;
    // Without a primary observer both words are sent as 0.
    FPObserver* p = FindPrimaryFPObserver(vi);
    RTProtoMsg m;
    RQXMsgInit(&m, kOpUpdateFPObserverStatus, vi->mainDS);
    m.SetM(0, p ? p->status : 0);
    m.SetM(1, p ? p->GetNumEmbeddedFPObservers() : 0);
    return RQXPostMessage(&m);
}

MgErr RQXAddObjectRef(VIRec* vi, int32 a, int32 b, int32 c, int32 d, int32 e) {
    if (!gGlobal || !vi) return kMgErrArg;
    // The zeroed entry leaves words 6 to 8 at 0; word 2 is filled with the VI's main data space,
    // so c, d and e go to words 3 to 5.
    RQXObjRefEntry x{};
    x.w[0] = a;
    x.w[1] = b;
    x.w[2] = int32(intptr_t(vi->mainDS));
    x.w[3] = c;
    x.w[4] = d;
    x.w[5] = e;
    return gGlobal->Add(x);
}

// Deletes at most one entry, the last whose key is the VI's own address. Without a current
// connection the map is left alone.
void RQXForgetObjectRefsOfVI(VIRec* vi) {
    if (!gGlobal || !vi || !RQXCurrentConnection()) return;
    for (int32 i = gGlobal->Count() - 1; i >= 0; --i)
        if (gGlobal->EntryAt(i)->w[0] == int32(intptr_t(vi))) {
            gGlobal->DeleteAt(i);
            return;
        }
}

void RQXAttrsConnectionClosing(RTEmbConnection*) {
    // The calls' completions hear that the host went away; the read buffer
    // is not the calls' result, so none is given.
    if (gPending) gPending->FailAll(kNCErrClosed, nullptr, nullptr, 0);
    RQXChartTable().Clear();
    // The host's side of each global object reference went with it.
    if (gGlobal) gGlobal->ClearValues();
}

// Repeated calls do nothing until a shutdown. The part is made active last, once the lock and
// lists have been set up; a list that cannot be allocated stays null, which the functions above
// check for.
void RQXAttrsInit() {
    if (gInstalled) return;
    gInstalled = true;
    if (!gChartLock) ThMutexCreate(&gChartLock, nullptr);
    if (!gGlobal) gGlobal = new (std::nothrow) RQXObjRefMap();
    if (!gPending) gPending = new (std::nothrow) RQXPendingCallList();
    RQXSetPartActive(RQXPart::kAttrs, true);
}

void RQXAttrsShutdown() {
    if (!gInstalled) return;
    gInstalled = false;
    RQXSetPartActive(RQXPart::kAttrs, false);
    // Deleting the list would not finish or release the references it holds, so they are failed
    // first.
    if (gPending) gPending->FailAll(kNCErrClosed, nullptr, nullptr, 0);
    delete gPending;
    gPending = nullptr;
    delete gGlobal;
    gGlobal = nullptr;
    {
        // The inner scope releases the lock before the mutex is destroyed below.
        ChartHold hold;
        delete gCharts;
        gCharts = nullptr;
    }
    if (gChartLock) {
        ThMutexDestroy(gChartLock);
        gChartLock = nullptr;
    }
}
