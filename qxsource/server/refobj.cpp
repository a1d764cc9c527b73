// Refnum objects: the records behind named VISA, IVI and generic refnums,
// their two sorted lists and their lock, the locked counts, and six
// compiled-code routines that convert between arrays of strings or U32 and
// typed values.
//
// Owns both lists (AZ handles: the count, then the record pointers in order
// with free slots on both sides, see ListHdr), the map
// of the records on them to the order they were listed in (which tells a
// registered record from any other pointer without a scan, and finds an
// unnamed record without one) and the refnum-object lock. Calls the identifier
// layer (class names of generic refnums), the memory manager and, for slots
// 364 to 367, the copy with conversion.
//
// Invariants:
//  1. Both lists stay sorted by RecordCmp; an unnamed record compares below
//     everything, itself included, so it is never found and never shared.
//  2. List changes and look-ups from several threads hold the refnum-object
//     lock (RefObjDispose leaves it to its callers); a count's mutex is only
//     taken while that lock may be held, never the other way round.
//  3. While gRegisteredKept, RegisteredMap() holds exactly the records on the
//     two lists, each with the sequence number of its insertion (larger is
//     later); a map that could not grow is given up (gRegisteredKept false)
//     and the lists are scanned instead until they are taken down.
//  4. Unnamed records stand at the front of their list, each inserted
//     before the others, so their sequence numbers fall from the front to
//     the first named record.
#include "qxsource/server/refobj.h"

#include "qxsource/server/refobjseams.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_map>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/omid.h"

namespace {

// A list: its records in order, slots[head] to slots[head + count - 1],
// with free slots on both sides so that a record goes to, or leaves, either
// end of the list without moving the others (unnamed records come and go at
// the front, and leave from wherever they stand in it).
struct ListHdr {
    int32 count; // records listed
    int32 head;  // free slots before the first
    int32 room;  // slots in the block
    RefObj* slots[1];
};
using ListHandle = ListHdr**;

ListHandle gGenericList = nullptr;
ListHandle gVisaList = nullptr;
ThMutex gLock = nullptr;
bool gRegisteredKept = true;
uInt64 gLastSequence = 0;

using RegisteredRecords = std::unordered_map<const RefObj*, uInt64>;

// Invariant 3. Never destroyed: records may be looked up while the process
// exits.
RegisteredRecords& RegisteredMap() {
    static auto* const map = new RegisteredRecords;
    return *map;
}

void Registered(const RefObj* obj) {
    if (!gRegisteredKept) return;
    try {
        RegisteredMap().emplace(obj, ++gLastSequence);
    } catch (const std::bad_alloc&) {
        RegisteredRecords().swap(RegisteredMap());
        gRegisteredKept = false;
    }
}

void EnsureLock() {
    // Made at start-up (the tag manager) before other threads run; made here
    // on first use otherwise, where two threads may race: one mutex wins.
    if (__atomic_load_n(&gLock, __ATOMIC_ACQUIRE)) return;
    ThMutex made = nullptr;
    if (ThMutexCreate(&made, "RefObj") != kMgErrNone || !made) return;
    ThMutex expected = nullptr;
    if (!__atomic_compare_exchange_n(&gLock, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        ThMutexDestroy(made);
}

int32 Count(ListHandle l) {
    return l ? (*l)->count : 0;
}

RefObj* At(ListHandle l, int32 i) {
    return (*l)->slots[(*l)->head + i];
}

constexpr int32 kListHead = int32(offsetof(ListHdr, slots));

bool EnsureList(ListHandle* l) {
    if (*l) return true;
    *l = reinterpret_cast<ListHandle>(AZNewHClr(kListHead));
    return *l != nullptr;
}

const uChar* NameBytes(const RefObj* o, int32* len) {
    *len = LStrLenH(o->name);
    return *len ? (*o->name)->str : nullptr;
}

// The list order (invariant 1).
int32 RecordCmp(const RefObj* a, const RefObj* b) {
    int32 la, lb;
    const uChar* na = NameBytes(a, &la);
    const uChar* nb = NameBytes(b, &lb);
    if (la == 0) return -1;
    if (lb == 0) return 1;
    int32 c = LenBlockCaseCmp(na, la, nb, lb);
    if (c) return c;
    if (a->kind == kRefObjGeneric && b->kind == kRefObjGeneric) {
        int32 ca = LStrLenH(a->className), cb = LStrLenH(b->className);
        return LenBlockCaseCmp(ca ? (*a->className)->str : nullptr, ca, cb ? (*b->className)->str : nullptr, cb);
    }
    if (a->kind != b->kind) return a->kind - b->kind;
    if (a->kind == kRefObjIVI) return LenBlockCmp(na, la, nb, lb);
    return 0;
}

// Index of an equal record, else -(insertion index) - 1.
int32 Search(ListHandle l, const RefObj* key) {
    int32 low = 0, high = Count(l) - 1;
    while (low <= high) {
        int32 mid = int32((uInt32(low) + uInt32(high)) >> 1);
        int32 c = RecordCmp(key, At(l, mid));
        if (c == 0) return mid;
        if (c > 0)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return -(low + 1);
}

// Gives the list a block of room slots (at least its count) with its
// records in the middle; false when the block cannot be resized.
bool Relay(ListHandle l, int32 room) {
    const int32 n = (*l)->count;
    const int32 oldRoom = (*l)->room;
    if (room > oldRoom &&
        AZSetHandleSize(reinterpret_cast<UHandle>(l), kListHead + room * int32(sizeof(RefObj*))) != kMgErrNone)
        return false;
    const int32 head = (room - n) / 2;
    std::memmove((*l)->slots + head, (*l)->slots + (*l)->head, size_t(n) * sizeof(RefObj*));
    (*l)->head = head;
    (*l)->room = room;
    if (room < oldRoom) AZSetHandleSize(reinterpret_cast<UHandle>(l), kListHead + room * int32(sizeof(RefObj*)));
    return true;
}

// The room a list of n records is laid out in when one side has run out:
// as much free as listed, so that a side runs out again only after about
// n / 2 records came to it (each change at an end costs no move of the
// others, over time).
int32 RoomFor(int32 n) {
    return 2 * n + 16;
}

// Inserts obj at index i, moving the records on the nearer side of i.
MgErr Insert(ListHandle l, int32 i, RefObj* obj) {
    const int32 n = Count(l);
    const bool front = i < n - i;
    if (front ? (*l)->head == 0 : (*l)->head + n == (*l)->room) {
        const int32 room = (*l)->room - n - 1 >= n / 2 + 2 ? (*l)->room : RoomFor(n + 1);
        if (!Relay(l, room)) return kMgErrMemFull;
    }
    RefObj** at = (*l)->slots + (*l)->head;
    if (front && (*l)->head > 0) {
        std::memmove(at - 1, at, size_t(i) * sizeof(RefObj*));
        --(*l)->head;
        at[i - 1] = obj;
    } else {
        std::memmove(at + i + 1, at + i, size_t(n - i) * sizeof(RefObj*));
        at[i] = obj;
    }
    (*l)->count = n + 1;
    return kMgErrNone;
}

// Takes out the record at index i, moving the records on the nearer side.
void RemoveAt(ListHandle l, int32 i) {
    const int32 n = Count(l);
    RefObj** at = (*l)->slots + (*l)->head;
    if (i < n - 1 - i) {
        std::memmove(at + 1, at, size_t(i) * sizeof(RefObj*));
        ++(*l)->head;
    } else {
        std::memmove(at + i, at + i + 1, size_t(n - 1 - i) * sizeof(RefObj*));
    }
    (*l)->count = n - 1;
    // A list that shrank to a quarter of its block gives the rest back.
    if ((*l)->room > 4 * (n - 1) + 64) Relay(l, RoomFor(n - 1));
}

int32 IndexOf(ListHandle l, const RefObj* obj) {
    for (int32 i = 0, n = Count(l); i < n; ++i)
        if (At(l, i) == obj) return i;
    return -1;
}

// False only when obj is on neither list (invariant 3); true means it may
// be, and the lists tell.
bool MayBeRegistered(const RefObj* obj) {
    return !gRegisteredKept || RegisteredMap().count(obj) != 0;
}

// The index of a registered unnamed record by its sequence number
// (invariant 4): a search by halves in which every named record counts as
// older than any unnamed one. -1 when a record on the way is not in the map.
int32 SearchUnnamed(ListHandle l, const RefObj* obj) {
    const RegisteredRecords& map = RegisteredMap();
    const auto own = map.find(obj);
    if (own == map.end()) return -1;
    int32 low = 0, high = Count(l) - 1;
    while (low <= high) {
        int32 mid = int32((uInt32(low) + uInt32(high)) >> 1);
        const RefObj* at = At(l, mid);
        if (LStrLenH(at->name) != 0) {
            high = mid - 1;
            continue;
        }
        const auto it = map.find(at);
        if (it == map.end()) return -1;
        if (it->second == own->second) return mid;
        if (it->second > own->second)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return -1;
}

// The index of a record on list l: a search by halves when it is registered
// (its fields can be read then; a named record is the only one equal to
// itself, an unnamed one is found by its sequence number), a scan otherwise
// or when the search lands elsewhere.
int32 PlaceOf(ListHandle l, const RefObj* obj) {
    if (!l || !MayBeRegistered(obj)) return -1;
    if (gRegisteredKept) {
        const int32 i = LStrLenH(obj->name) == 0 ? SearchUnnamed(l, obj) : Search(l, obj);
        if (i >= 0 && At(l, i) == obj) return i;
    }
    return IndexOf(l, obj);
}

void FreeRecord(RefObj* o) {
    if (o->kind == kRefObjGeneric) {
        if (o->data) DSDisposeHandle(o->data);
        if (o->className) DSDisposeHandle(reinterpret_cast<UHandle>(o->className));
        if (o->ownedBlock) DSDisposePtr(o->ownedBlock);
        if (o->ownedPtr) DSDisposePtr(static_cast<UPtr>(o->ownedPtr));
    } else {
        if (o->session) gRefObjSessionSeams.Now().dispose(o->session);
        LockedCountDispose(&o->useCount);
        LockedCountDispose(&o->second);
        if (o->owned) DSDisposeHandle(o->owned);
    }
    if (o->name) DSDisposeHandle(reinterpret_cast<UHandle>(o->name));
    DSDisposePtr(reinterpret_cast<UPtr>(o));
}

MgErr CopyBytesToLStr(LStrHandle* h, const uChar* bytes, int32 len) {
    *h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + len));
    if (!*h) return kMgErrMemFull;
    (**h)->cnt = len;
    if (len) std::memcpy((**h)->str, bytes, size_t(len));
    return kMgErrNone;
}

// The candidate record for a name and a kind; null when out of memory.
RefObj* NewRecord(ConstPStr name, int32 kind, ConstPStr className) {
    auto* o = reinterpret_cast<RefObj*>(DSNewPClr(int32(sizeof(RefObj))));
    if (!o) return nullptr;
    o->kind = kind;
    bool ok = CopyBytesToLStr(&o->name, name ? name + 1 : nullptr, name ? name[0] : 0) == kMgErrNone;
    if (ok && kind == kRefObjGeneric) ok = CopyBytesToLStr(&o->className, className + 1, className[0]) == kMgErrNone;
    if (ok && kind != kRefObjGeneric) {
        ok = LockedCountInit(&o->useCount) == kMgErrNone && LockedCountInit(&o->second) == kMgErrNone;
        if (ok) o->useCount.count = 1;
    }
    if (!ok) {
        FreeRecord(o);
        return nullptr;
    }
    return o;
}

MgErr FindOrCreate(ConstPStr name, RefObj** out, const TD* td) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    EnsureLock();
    static constexpr uChar kNoClass[1] = {0};
    ConstPStr className = kNoClass;
    ListHandle* list;
    int32 kind;
    if (IsGenericRefnumTD(td)) {
        list = &gGenericList;
        kind = kRefObjGeneric;
        // The whole class name, whatever its length: a shortened or emptied
        // name would merge the objects of different classes.
        className = OMIdGenClass(TDGetOMId(td));
    } else if (IsVISARefnumTD(td)) {
        list = &gVisaList;
        kind = kRefObjVISA;
    } else if (IsIVIRefnumTD(td)) {
        list = &gVisaList;
        kind = kRefObjIVI;
    } else {
        return kMgErrArg;
    }
    if (!gLock) return kMgErrMemFull;
    ThMutexLock hold(gLock);
    if (!EnsureList(list)) return kMgErrMemFull;
    RefObj* cand = NewRecord(name, kind, className);
    if (!cand) return kMgErrMemFull;
    int32 i = Search(*list, cand);
    RefObj* result;
    if (i >= 0) {
        FreeRecord(cand);
        result = At(*list, i);
    } else {
        if (Insert(*list, -(i + 1), cand)) {
            FreeRecord(cand);
            return kMgErrMemFull;
        }
        Registered(cand);
        result = cand;
    }
    if (kind != kRefObjGeneric) LockedCountInc(&result->useCount);
    *out = result;
    return kMgErrNone;
}

} // namespace

// ---- Locked counts ---------------------------------------------------------------

MgErr LockedCountInit(LockedCount* c) {
    if (!c) return kMgErrArg;
    c->count = 0;
    return ThMutexCreate(&c->mutex, "LockedCount");
}

int32 LockedCountInc(LockedCount* c) {
    ThMutexLock hold(c->mutex);
    return ++c->count;
}

int32 LockedCountDec(LockedCount* c) {
    ThMutexLock hold(c->mutex);
    if (c->count > 0) --c->count;
    return c->count;
}

int32 LockedCountGet(LockedCount* c) {
    ThMutexLock hold(c->mutex);
    return c->count;
}

void LockedCountDispose(LockedCount* c) {
    if (!c) return;
    ThMutexDestroy(c->mutex);
    c->mutex = nullptr;
}

// ---- Records -----------------------------------------------------------------------

MgErr RefObjFind(ConstPStr name, RefObj** out, const TD* td) {
    if (!name || name[0] == 0) {
        if (out) *out = nullptr;
        return kMgErrNone;
    }
    return FindOrCreate(name, out, td);
}

MgErr RefObjFindOrCreate(ConstPStr name, RefObj** out, const TD* td) {
    return FindOrCreate(name, out, td);
}

MgErr RefObjDispose(RefObj* obj) {
    if (!obj) return kMgErrNone;
    if (!MayBeRegistered(obj)) return kMgErrNone;
    ListHandle l = obj->kind == kRefObjGeneric ? gGenericList : gVisaList;
    int32 i = PlaceOf(l, obj);
    if (i < 0) return kMgErrNone;
    RemoveAt(l, i);
    RegisteredMap().erase(obj);
    FreeRecord(obj);
    return kMgErrNone;
}

bool RefObjIsRegistered(RefObj* obj, bool takeLock, int32* index) {
    if (takeLock) EnsureLock();
    ThMutexLock hold(takeLock ? gLock : nullptr);
    if (!MayBeRegistered(obj)) {
        if (index) *index = -1;
        return false;
    }
    if (!index && gRegisteredKept) return true;
    // A registered record is on the list of its kind; the scans below only
    // run when the map was given up.
    int32 i = gRegisteredKept ? PlaceOf(obj->kind == kRefObjGeneric ? gGenericList : gVisaList, obj) : -1;
    if (i >= 0) {
        *index = i;
        return true;
    }
    if (gVisaList) i = IndexOf(gVisaList, obj);
    if (i < 0 && gGenericList) i = IndexOf(gGenericList, obj);
    if (index) *index = i;
    return i >= 0;
}

RefObj* RefObjListGet(int32 index, bool visaList) {
    EnsureLock();
    ThMutexLock hold(gLock);
    ListHandle l = visaList ? gVisaList : gGenericList;
    if (!l || index < 0 || index >= Count(l)) {
        DWarn("Invalid position in list");
        return nullptr;
    }
    return At(l, index);
}

int32 RefObjListCount(bool visaList) {
    EnsureLock();
    ThMutexLock hold(gLock);
    return Count(visaList ? gVisaList : gGenericList);
}

LStrHandle RefObjNameHandle(RefObj* obj) {
    EnsureLock();
    ThMutexLock hold(gLock);
    return obj && RefObjIsRegistered(obj, false, nullptr) ? obj->name : nullptr;
}

int32 RefObjNameLength(RefObj* obj) {
    EnsureLock();
    ThMutexLock hold(gLock);
    return obj && RefObjIsRegistered(obj, false, nullptr) ? LStrLenH(obj->name) : 0;
}

MgErr RefObjGetName(RefObj* obj, LStrHandle* str, int32 capacity) {
    if (!obj || !str) return kMgErrArg;
    EnsureLock();
    ThMutexLock hold(gLock);
    int32 len = LStrLenH(obj->name);
    if (capacity >= 0 && len > capacity) len = capacity;
    return LStrFromPtr(str, len, len ? (*obj->name)->str : nullptr);
}

RefObj* RefObjChainGeneric(RefObj* obj) {
    // Bounded by the number of registered records: a link cycle cannot hang.
    int32 limit = RefObjListCount(true) + RefObjListCount(false) + 1;
    while (obj && obj->kind != kRefObjGeneric && obj->next && limit-- > 0)
        obj = obj->next;
    return obj;
}

void RefObjDisposeAll() {
    for (ListHandle* l : {&gVisaList, &gGenericList}) {
        if (!*l) continue;
        for (int32 i = Count(*l) - 1; i >= 0; --i)
            FreeRecord(At(*l, i));
        AZDisposeHandle(reinterpret_cast<UHandle>(*l));
        *l = nullptr;
    }
    RegisteredRecords().swap(RegisteredMap());
    gRegisteredKept = true;
    gLastSequence = 0;
    if (gLock) ThMutexDestroy(gLock);
    gLock = nullptr;
}

ThMutex RefObjLock() {
    EnsureLock();
    return gLock;
}

namespace {
void KeepSession(void*) {}
const RefObjSessionSeams kRefObjSessionSeamsLeast = {&KeepSession};
} // namespace

constinit QXSeam<RefObjSessionSeams> gRefObjSessionSeams{&kRefObjSessionSeamsLeast};

namespace {

int32 RefnumKindOf(const TD* td) {
    if (!td) return -1;
    td = TDSkipWrapper(td);
    return TDCode(td) == kTDRefnum ? TDRefnumKind(td) : -1;
}

} // namespace

bool IsVISARefnumTD(const TD* td) {
    return RefnumKindOf(td) == kRefVISA;
}

bool IsIVIRefnumTD(const TD* td) {
    return RefnumKindOf(td) == kRefIVI;
}

bool IsGenericRefnumTD(const TD* td) {
    int32 kind = RefnumKindOf(td);
    return kind >= 0 && IsGenericClassOMIdKind(kind);
}

// ---- Compiled-code routines ------------------------------------------------------------

extern "C" {

QX_CALLBACK MgErr RefObjResizeStrArray(UHandle* h, int32 n) noexcept {
    if (!h) return kMgErrNone;
    return SetArraySize1DFromTDPtr(BuiltinTD(kBTDString), h, n);
}

QX_CALLBACK MgErr RefObjResizeU32Array(UHandle* h, int32 n) noexcept {
    if (!h) return kMgErrNone;
    return SetArraySize1DFromTDPtr(BuiltinTD(kTDU32), h, n);
}

QX_CALLBACK MgErr RefObjStrArrayToData(const UHandle* src, const TD* td, void* dst) noexcept {
    return CopyDataConvert(BuiltinTD(kBTDArrayOfString), td, src, dst, 0);
}

QX_CALLBACK MgErr RefObjDataToStrArray(const TD* td, const void* src, UHandle* dst, int32 /*step*/) noexcept {
    return CopyDataConvert(td, BuiltinTD(kBTDArrayOfString), src, dst, 0);
}

QX_CALLBACK MgErr RefObjU32ArrayToData(const UHandle* src, const TD* td, void* dst) noexcept {
    return CopyDataConvert(BuiltinTD(kBTDArrayOfU32), td, src, dst, 0);
}

QX_CALLBACK MgErr RefObjDataToU32Array(const TD* td, const void* src, UHandle* dst) noexcept {
    return CopyDataConvert(td, BuiltinTD(kBTDArrayOfU32), src, dst, 0);
}

} // extern "C"

const GenCodeEntry* RefObjGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {362, GenCodeProcOf(&RefObjResizeStrArray)}, {363, GenCodeProcOf(&RefObjResizeU32Array)},
        {364, GenCodeProcOf(&RefObjStrArrayToData)}, {365, GenCodeProcOf(&RefObjDataToStrArray)},
        {366, GenCodeProcOf(&RefObjU32ArrayToData)}, {367, GenCodeProcOf(&RefObjDataToU32Array)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
