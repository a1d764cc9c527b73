// Shared within the VI properties (viprops.cpp, vipropvector.cpp and the
// connector-pane, link-information and control-name modules beside them):
// the value helpers, the slots and plain gets resolved for every VI property
// id, and the values the plain gets read. Not for use outside server/.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "qxsource/server/viprops.h"
#include "qxsource/vi/viobj.h"

namespace viprop {

// ---- Small helpers ----

constexpr bool InList(int32 id, std::initializer_list<int32> ids) {
    for (int32 v : ids)
        if (v == id) return true;
    return false;
}

constexpr bool InRange(int32 id, int32 lo, int32 hi) {
    return id >= lo && id <= hi;
}

inline bool ReadBool(const void* data) {
    uChar b = 0;
    std::memcpy(&b, data, 1);
    return b != 0;
}

inline void WriteBool(void* data, bool v) {
    const uChar b = v ? 1 : 0;
    std::memcpy(data, &b, 1);
}

inline int32 ReadI32(const void* data) {
    int32 v = 0;
    std::memcpy(&v, data, 4);
    return v;
}

inline void WriteI32(void* data, int32 v) {
    std::memcpy(data, &v, 4);
}

template <typename T> T LoadVar(const void* var) {
    return VIPropLoad<T>(var);
}

template <typename T> void StoreVar(void* var, T v) {
    VIPropStore(var, v);
}

// The connector-pane type of a VI (a function descriptor), or null.
inline const TD* PaneOf(const VIRec* vi) {
    if (!vi || !vi->connPane || !*vi->connPane) return nullptr;
    const TD* td = TDAt(*vi->connPane);
    return TDCode(td) == functionCode ? td : nullptr;
}

inline bool HasPanel(const VIRec* vi) {
    return vi && vi->fpHeap;
}

// The member flags the object-class table records for a property (0 for a
// hidden one or none).
uInt32 ClassPropFlags(int32 classId, int32 id, const int32* path);

// ---- Slots and plain gets ----

// How a get answers a property id, told by one look-up in a table made at
// compile time from the lists of viprops.cpp (tested in the order the get
// tests them).
enum class GetForm : uInt8 { kOther, kUnsupported, kWindowBit, kToolbarBit, kStyleBits, kWordBit };
struct GetFormEntry {
    GetForm form;
    int32 group;
    uInt32 bits;
};
constexpr int32 kFirstVIProp = 500;
constexpr int32 kLastVIProp = 614;

// How the vector answers one VI property id: the class's member flags for
// it and its get, resolved once for every id so that an entry costs one
// look-up and one call.
struct VIPropSlot;
using VIPropGet = MgErr (*)(VIRef* ref, VIRec* vi, const VIPropSlot& slot, int32 id, void* data);
struct VIPropSlot {
    uInt32 memberFlags;
    GetFormEntry form;
    VIPropGet get;
};

// What a plain get (one that only reads and cannot fail) reads: one of the
// VI's flag groups (0-5, GetVIFlagGroup), which a row of plain gets reads
// once, or an int32 value of the VI or its reference.
enum PlainSource : uInt8 {
    kPlainGroups = 6, // groups 0-5
    kPlainReservation = kPlainGroups,
    kPlainRefnum,
    kPlainPriority,
    kPlainExecState,
    kPlainVIType
};
// A plain get resolved for its id. A Boolean is on when
// ((group & bits) == expect) != flip. plainFlags: the member flags the get
// may skip the entry checks with; all bits for an id without a plain get
// (so that no admission mask of the vector passes it).
struct PlainGetOp {
    uInt32 plainFlags;
    uInt32 bits;
    uInt32 expect;
    uInt8 source;
    bool flip;
};

constexpr bool IsVIPropId(int32 id) {
    return id >= kFirstVIProp && id <= kLastVIProp;
}

// The slots and plain gets of the VI property ids, from kFirstVIProp on.
// Built on the first use; later uses read them without a call.
struct VIPropSlots {
    std::array<VIPropSlot, kLastVIProp - kFirstVIProp + 1> slots{};
    std::array<PlainGetOp, kLastVIProp - kFirstVIProp + 1> plain{};
    VIPropSlots();
};
const VIPropSlots* BuildVIPropSlotTable();
extern std::atomic<const VIPropSlots*> gVIPropSlots;
inline const VIPropSlots* VIPropTables() {
    const VIPropSlots* t = gVIPropSlots.load(std::memory_order_acquire);
    return t ? t : BuildVIPropSlotTable();
}
inline const VIPropSlot& VIPropSlotOf(int32 id) {
    return VIPropTables()->slots[size_t(id - kFirstVIProp)];
}
inline const PlainGetOp* VIPropPlainGets() {
    return VIPropTables()->plain.data();
}

// ---- Values of the plain gets ----

// The priority property's value of flag word A and the priority field.
constexpr int32 PriorityValueOf(uInt32 viFlags, uInt32 priority) {
    if (viFlags & kVIFlagSubroutinePriority) return 6;
    return priority <= 4 ? int32(priority) + 1 : 0;
}

inline int32 PriorityValue(const VIRec* vi) {
    return PriorityValueOf(vi->viFlags, vi->priority);
}

// The execution-state property's value for a reference and its VI.
int32 ExecStateValue(VIRef* ref, const VIRec* vi);

// The VI type property's value of a type and exclusion; 0 for a type
// without one.
constexpr int32 VITypeValueOf(int32 type, bool excluded) {
    if (type == kVITypeVI) return excluded ? 4 : 1;
    if (type == kVITypeCustomControl) return 2;
    if (type == kVITypeLinked4) return 3;
    return 0;
}

// The VI type property's value of a VI (reported when it has none).
int32 VITypeValue(const VIRec* vi);

} // namespace viprop
