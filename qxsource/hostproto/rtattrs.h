// Object-reference lists, forwarded front-panel property calls and the
// host connection's chart table.
//
//     RQXAttrsInit();                            // with the host listener
//     RQXSendAttrVector(ref, dsh, call);         // 55: the host's 59 finishes ref
//     RQXChartTable().AddVI(vi);                 // download and attach
//     RQXAttrsShutdown();
//
// The lists are used on the main thread; the chart table also from the
// front-panel update code on execution threads, under its own lock.
#pragma once

#include "mgsource/threads/thread.h"
#include "qxapi/lists.h"
#include "qxtypes.h"

class AsyncRef;
class RTEmbConnection;
class VIRec;

// A keyed list of fixed-size entries over a GnrcList.
class RQXObjectReferenceList {
public:
    explicit RQXObjectReferenceList(int32 entrySize);
    virtual ~RQXObjectReferenceList();
    RQXObjectReferenceList(const RQXObjectReferenceList&) = delete;
    RQXObjectReferenceList& operator=(const RQXObjectReferenceList&) = delete;
    int32 Count() const;
    int32 EntrySize() const { return mEntrySize; }
    bool Valid() const { return mList != nullptr; }

protected:
    uInt8* At(int32 index) const; // null outside the list
    MgErr Append(const void* entry);
    bool Delete(int32 index, void* out);
    GnrcListHandle mList = nullptr;
    int32 mEntrySize;
};

// Object-reference mapping: 36-byte entries {key, value, seven words}.
struct RQXObjRefEntry {
    int32 w[9];
};
class RQXObjRefMap final : public RQXObjectReferenceList {
public:
    RQXObjRefMap() : RQXObjectReferenceList(int32(sizeof(RQXObjRefEntry))) {}
    int32 Hook() { return 0; }
    MgErr AddPair(int32 key, int32 value);
    MgErr Add(const RQXObjRefEntry& e);
    int32 RemoveByKey(int32 key);
    int32 SetValue(int32 key, int32 value);
    int32 SetKeyOfValue(int32 key, int32 value);
    void ClearValues();
    int32 RemoveFirst(RQXObjRefEntry* e);
    int32 FindByValue(int32 value, RQXObjRefEntry* e) const;
    int32 FindByKey(int32 key, int32* value, RQXObjRefEntry* e) const;
    RQXObjRefEntry* EntryAt(int32 index) const { return reinterpret_cast<RQXObjRefEntry*>(At(index)); }
    bool DeleteAt(int32 index) { return Delete(index, nullptr); }
};

// Pending forwarded calls: 16-byte entries {completion, data word,
// sequence, owner}.
class RQXPendingCallList final : public RQXObjectReferenceList {
public:
    RQXPendingCallList() : RQXObjectReferenceList(16) {}
    MgErr Add(AsyncRef* completion, uInt32 sequence, int32 dataWord, int32 owner);
    int32 Take(uInt32 sequence, AsyncRef** completion, int32* dataWord);
    // Finishes and releases every entry of owner (all for 0), last first;
    // conn's read buffer becomes one zero word for each.
    void FailAll(MgErr result, RTEmbConnection* conn, int32* count, int32 owner);
};

// Plain 4-byte list and handle-keyed list {key, handle, zone}.
class RQXPlainList final : public RQXObjectReferenceList {
public:
    RQXPlainList() : RQXObjectReferenceList(4) {}
    MgErr Add(int32 v) { return Append(&v); }
    int32 At4(int32 index) const;
};
class RQXHandleKeyedList final : public RQXObjectReferenceList {
public:
    RQXHandleKeyedList() : RQXObjectReferenceList(12) {}
    ~RQXHandleKeyedList() override;
    MgErr Add(int32 key, UHandle h, int32 zone);
    int32 Remove(int32 key);
    int32 Find(int32 key, UHandle* h, int32* zone) const;
};

// The global object-reference mapping (null before RQXAttrsInit).
RQXObjRefMap* RQXGlobalObjRefs();
// Pending calls of the host connection.
RQXPendingCallList* RQXPendingCalls();

// ---- Chart table ------------------------------------------------------------------------------

// The host connection's charts: per VI, per chart of its panel {key, n
// slots}. Adds the VI's charts (0; 2 without memory), removes them (0; 1
// when absent), the slots of one chart (0; 1 and null when absent), clears
// one slot (0; 1 for an index outside 0..n-1 or an absent chart). Any
// thread: the table has its own lock.
class QXChartTable {
public:
    MgErr AddVI(VIRec* vi);
    MgErr RemoveVI(VIRec* vi);
    MgErr GetSlots(UHandle dataSpace, int32 chartKey, int32** slots, int32* count);
    MgErr ClearSlot(UHandle dataSpace, int32 chartKey, int32 index);
    int32 VIs();
    void Clear();
};
// The table of the host connection.
QXChartTable& RQXChartTable();
// ClearSlot on the current connection's table; 0 without a connection.
MgErr RQXClearChartExtraInfo(UHandle dataSpace, int32 chartKey, int32 index);

// ---- Forwarded calls and notifications --------------------------------------------------------

// A property or method call on a panel object, forwarded to the host.
struct RQXAttrCall {
    int32 firstWord = 0; // returned with the pending entry
    int32 kind = 0;
    int32 objectId = 0; // 0: none (the host channel is sent instead)
    int32 values[6] = {};
    int32 dataSize = 0;
    UPtr data = nullptr; // DS pointer, owned by the message once sent
};
// 64 without a connection or channel; 55 with a completion (its 59 comes
// later); 0 without one.
MgErr RQXSendAttrVector(AsyncRef* completion, UHandle dataSpace, RQXAttrCall* call);
// kOpDoDDOAttrCallDone.
int32 RQXFinishAttrCall(RTEmbConnection* conn, UHandle dataSpace);
// chartId: the chart's key (DCO index) in the low 16 bits, its slot in the
// high 16 bits. 1 for an unknown chart.
MgErr HQXInitDisposeProtectedStripChartRec(UHandle dataSpace, int32 chartId, int32 dispose);
MgErr RQXSendFPTLStatusUpdate(UHandle dataSpace, int32 m0, int32 m1, int32 m2, UPtr data, int32 size);
MgErr RQXSendUpdateFPObserverStatus(VIRec* vi);
MgErr RQXAddObjectRef(VIRec* vi, int32 a, int32 b, int32 c, int32 d, int32 e);
void RQXForgetObjectRefsOfVI(VIRec* vi);

// The connection closes: pending calls fail with 66, the chart table empties.
void RQXAttrsConnectionClosing(RTEmbConnection* conn);

void RQXAttrsInit();
void RQXAttrsShutdown();
