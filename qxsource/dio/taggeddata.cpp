// Tagged-data lists (taggeddata.h). Items are DS pointer blocks held by
// pointer in a GnrcList; names are DS handles; values are variants owned by
// their items, and everything handed out is a copy.
//
// Invariants:
//  1. A list's handle is null exactly while it has never had an item or has
//     been cleared.
//  2. A failed set leaves the item as it was: its value and its flags.
//  3. A list of kIndexFrom items or more may have an index beside it (the
//     list's word stays one handle): names to positions, current while it
//     counts as many items as the list. An index whose count differs, or
//     that points at another item, is made again before it is read; the
//     module's own changes keep it current.
#include "qxsource/dio/taggeddata.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mgsource/text/support.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/vi/vitagseams.h"

namespace {

constexpr int32 kPtr = 4;
static_assert(sizeof(TaggedItem) == 12 && sizeof(TaggedDataList) == 4 && sizeof(TagGroup) == 12);

TaggedItem* ItemAt(GnrcListHandle h, int32 i) {
    TaggedItem* item = nullptr;
    GenericListRetrieveElt(h, &item, kPtr, i);
    return item;
}

int32 Count(GnrcListHandle h) {
    return h ? GenericListNElts(h, kPtr) : 0;
}

void FreeItem(TaggedItem* item) {
    if (!item) return;
    if (item->name) DSDisposeHandle(reinterpret_cast<UHandle>(item->name));
    QxVariantDestroy(item->value);
    DSDisposePtr(reinterpret_cast<UPtr>(item));
}

// A copy of src into *out (null src: *out null).
MgErr CopyValue(const QxVariant* src, QxVariant** out) {
    *out = nullptr;
    const MgErr err = QxVariantSetFromPtr(src, out);
    if (err) {
        QxVariantDestroy(*out);
        *out = nullptr;
    }
    return err;
}

std::string_view NameOf(LStrHandle name) {
    const LStr* s = name ? *name : nullptr;
    return s && s->cnt > 0 ? std::string_view(reinterpret_cast<const char*>(s->str), size_t(s->cnt))
                           : std::string_view();
}

// ---- The indexes beside long lists (invariant 3) ----

constexpr int32 kIndexFrom = 16;

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

struct NameIndex {
    int32 count = 0;
    std::unordered_map<std::string, int32, NameHash, std::equal_to<>> at; // name -> position
};

// Lists of different VIs are used on different threads: the indexes, kept
// by list handle, have a lock of their own.
std::mutex gIndexLock;
std::unordered_map<GnrcListHandle, std::unique_ptr<NameIndex>>* gIndexes = nullptr;

// The index read last: the list looked up again and again is found without
// the table.
GnrcListHandle gLastList = nullptr;
NameIndex* gLastIndex = nullptr;

NameIndex* IndexOfLocked(GnrcListHandle h) {
    if (h == gLastList) return gLastIndex;
    if (!gIndexes) return nullptr;
    auto it = gIndexes->find(h);
    if (it == gIndexes->end()) return nullptr;
    gLastList = h;
    gLastIndex = it->second.get();
    return gLastIndex;
}

NameIndex& RebuildLocked(GnrcListHandle h, int32 n) {
    if (!gIndexes) gIndexes = new std::unordered_map<GnrcListHandle, std::unique_ptr<NameIndex>>();
    auto& slot = (*gIndexes)[h];
    if (!slot) slot = std::make_unique<NameIndex>();
    slot->at.clear();
    for (int32 i = 0; i < n; ++i)
        if (TaggedItem* it = ItemAt(h, i)) slot->at.emplace(std::string(NameOf(it->name)), i); // the first wins
    slot->count = n;
    gLastList = h;
    gLastIndex = slot.get();
    return *slot;
}

void ForgetIndex(GnrcListHandle h) {
    std::lock_guard<std::mutex> hold(gIndexLock);
    if (gIndexes) gIndexes->erase(h);
    if (gLastList == h) gLastList = nullptr, gLastIndex = nullptr;
}

// The position of the name in a long list (its item through *found), or -1.
int32 IndexedFind(GnrcListHandle h, int32 n, LStrHandle name, TaggedItem** found) {
    const std::string_view key = NameOf(name);
    std::lock_guard<std::mutex> hold(gIndexLock);
    NameIndex* ix = IndexOfLocked(h);
    for (int pass = 0; pass < 2; ++pass) {
        if (!ix || ix->count != n) ix = &RebuildLocked(h, n);
        auto it = ix->at.find(key);
        if (it == ix->at.end()) return -1;
        const int32 i = it->second;
        // The list was checked by its count: its slots are read in place.
        TaggedItem* item = nullptr;
        if (i < n) std::memcpy(&item, (*h)->elts + i * kPtr, kPtr);
        if (item && NameOf(item->name) == key) {
            *found = item;
            return i;
        }
        ix = nullptr; // out of date: made again
    }
    return -1;
}

// Keeps the index of a list current over the module's own changes.
void IndexAdded(GnrcListHandle h, int32 i, LStrHandle name) {
    std::lock_guard<std::mutex> hold(gIndexLock);
    NameIndex* ix = IndexOfLocked(h);
    if (!ix || ix->count != i) return; // none, or made again when read
    ix->at.emplace(std::string(NameOf(name)), i);
    ix->count = i + 1;
}

void IndexRemoved(GnrcListHandle h, int32 i, LStrHandle name, int32 before) {
    std::lock_guard<std::mutex> hold(gIndexLock);
    NameIndex* ix = IndexOfLocked(h);
    if (!ix || ix->count != before) return;
    auto it = ix->at.find(NameOf(name));
    if (it != ix->at.end() && it->second == i) ix->at.erase(it);
    for (auto& [k, pos] : ix->at)
        if (pos > i) --pos;
    ix->count = before - 1;
}

// Takes item i out of the list without freeing it.
TaggedItem* Remove(TaggedDataList* list, int32 i) {
    const int32 before = Count(list->items);
    TaggedItem* item = nullptr;
    GenericListDelete(list->items, &item, kPtr, i);
    if (item) IndexRemoved(list->items, i, item->name, before);
    return item;
}

TagGroup* GroupAt(TagGroupList groups, int32 i) {
    TagGroup* g = nullptr;
    GenericListRetrieveElt(groups, &g, kPtr, i);
    return g;
}

// Saved tags: counts of these versions may have been written in the other
// byte order.
bool MaySwapCount(uInt32 version) {
    return version < 0x6106009 || (version > 0x6501FFF && version < 0x6502013);
}

} // namespace

void TaggedDataListInit(TaggedDataList* list) {
    if (list) list->items = nullptr;
}

int32 TaggedDataFind(const TaggedDataList* list, LStrHandle name, TaggedItem** item) {
    if (item) *item = nullptr;
    if (!list || !name || !list->items) return -1;
    const int32 n = Count(list->items);
    if (n >= kIndexFrom) {
        TaggedItem* found = nullptr;
        const int32 i = IndexedFind(list->items, n, name, &found);
        if (item) *item = found;
        return i;
    }
    for (int32 i = 0; i < n; ++i) {
        TaggedItem* it = ItemAt(list->items, i);
        if (it && LStrCmp(*it->name, *name) == 0) {
            if (item) *item = it;
            return i;
        }
    }
    return -1;
}

MgErr TaggedDataSet(TaggedDataList* list, LStrHandle name, const int32* flags, const QxVariant* value,
                    QxVariant** old) {
    if (!list || !name) return kMgErrArg;
    TaggedItem* item = nullptr;
    if (TaggedDataFind(list, name, &item) < 0) {
        if (!list->items) {
            if (!(list->items = GenericListNew(4, kPtr))) return kMgErrMemFull;
            ForgetIndex(list->items); // of a list that had the handle before, if any
        }
        item = reinterpret_cast<TaggedItem*>(DSNewPClr(int32(sizeof(TaggedItem))));
        if (!item) return kMgErrMemFull;
        MgErr err = LStrFromPtr(&item->name, LStrLenH(name), (*name)->str);
        // An empty name stays a handle of its own.
        if (!err && !item->name && !(item->name = reinterpret_cast<LStrHandle>(DSNewHClr(4)))) err = kMgErrMemFull;
        if (!err) {
            item->flags = flags ? *flags : 0;
            err = CopyValue(value, &item->value);
        }
        const int32 at = Count(list->items);
        if (!err) err = GenericListInsert(list->items, &item, kPtr, 4, at);
        if (err) {
            FreeItem(item);
            return err;
        }
        IndexAdded(list->items, at, item->name);
        if (old) *old = nullptr;
        return kMgErrNone;
    }
    QxVariant* kept = item->value;
    const int32 keptFlags = item->flags;
    if (flags) item->flags = *flags;
    item->value = nullptr;
    if (MgErr err = CopyValue(value, &item->value)) {
        // Invariant 2: value and flags both as they were.
        item->value = kept;
        item->flags = keptFlags;
        return err;
    }
    MgErr err = kMgErrNone;
    if (old) err = CopyValue(kept, old);
    QxVariantDestroy(kept);
    return err;
}

int32 TaggedDataSetFlags(TaggedDataList* list, LStrHandle name, int32 flags) {
    TaggedItem* item = nullptr;
    if (TaggedDataFind(list, name, &item) < 0) return 0;
    item->flags = flags;
    return 1;
}

MgErr TaggedDataProbe(const TaggedDataList* list, LStrHandle name, int32* found, int32* flags, QxVariant** value) {
    if (value) {
        QxVariantDestroy(*value);
        *value = nullptr;
    }
    TaggedItem* item = nullptr;
    const bool has = TaggedDataFind(list, name, &item) >= 0;
    if (found) *found = has ? 1 : 0;
    if (!has) return kMgErrNone;
    if (flags) *flags = item->flags;
    return value ? CopyValue(item->value, value) : kMgErrNone;
}

int32 TaggedDataGet(TaggedDataList* list, LStrHandle name, int32* flags, QxVariant** value) {
    const int32 i = TaggedDataFind(list, name, nullptr);
    if (i < 0) return 0;
    TaggedItem* item = Remove(list, i);
    if (flags) *flags = item->flags;
    if (value) {
        QxVariantDestroy(*value);
        CopyValue(item->value, value);
    }
    FreeItem(item);
    return 1;
}

int32 TaggedDataListClear(TaggedDataList* list) {
    if (!list || !list->items) return 0;
    const int32 n = Count(list->items);
    for (int32 i = 0; i < n; ++i)
        FreeItem(ItemAt(list->items, i));
    ForgetIndex(list->items);
    GenericListDispose(list->items);
    list->items = nullptr;
    return n;
}

MgErr TaggedDataListUnflatten(TaggedDataList* list, QXDataReader* r) {
    if (!list || !r) return kMgErrArg;
    const uInt32 version = r->GetFlatVersion();
    uInt32 count = r->ReadU32();
    if (MgErr err = r->GetError()) return err;
    if (count > 0xFFFF && MaySwapCount(version))
        count = (count >> 24) | ((count >> 8) & 0xFF00) | ((count << 8) & 0xFF0000) | (count << 24);
    if (count > 0xFFFF) return kMgErrArg;
    const TD* variantTD = BuiltinTD(kBTDVariant);
    if (!variantTD) return kMgErrNotSupported;
    for (uInt32 i = 0; i < count; ++i) {
        LStrHandle name = r->ReadLStr();
        if (!r->GetError() && version < 0x6502013) r->ReadI32();
        QxVariant* value = nullptr;
        if (!r->GetError()) r->ReadData(variantTD, &value, 1);
        MgErr err = r->GetError();
        if (!err) {
            // A saved tag of an empty name still has one.
            if (!name) name = reinterpret_cast<LStrHandle>(DSNewHClr(4));
            err = name ? TaggedDataSet(list, name, nullptr, value, nullptr) : kMgErrMemFull;
        }
        if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
        QxVariantDestroy(value);
        if (err) return err;
    }
    return kMgErrNone;
}

TagGroup* TagGroupAdd(TagGroupList* groups) {
    if (!groups) return nullptr;
    if (!*groups && !(*groups = GenericListNew(4, kPtr))) return nullptr;
    auto* g = reinterpret_cast<TagGroup*>(DSNewPClr(int32(sizeof(TagGroup))));
    if (!g) return nullptr;
    if (GenericListInsert(*groups, &g, kPtr, 4, Count(*groups))) {
        DSDisposePtr(reinterpret_cast<UPtr>(g));
        return nullptr;
    }
    return g;
}

int32 TagGroupsSetAll(TagGroupList groups, LStrHandle name, const QxVariant* value) {
    int32 n = 0;
    for (int32 i = 0, c = Count(groups); i < c; ++i) {
        TagGroup* g = GroupAt(groups, i);
        if (g && TaggedDataFind(&g->tags, name, nullptr) >= 0 &&
            TaggedDataSet(&g->tags, name, nullptr, value, nullptr) == kMgErrNone)
            ++n;
    }
    return n;
}

int32 TagGroupsSetFlagsAll(TagGroupList groups, LStrHandle name, int32 flags) {
    int32 n = 0;
    for (int32 i = 0, c = Count(groups); i < c; ++i)
        if (TagGroup* g = GroupAt(groups, i)) n += TaggedDataSetFlags(&g->tags, name, flags);
    return n;
}

int32 TagGroupsRemoveAll(TagGroupList groups, LStrHandle name) {
    int32 n = 0;
    for (int32 i = 0, c = Count(groups); i < c; ++i)
        if (TagGroup* g = GroupAt(groups, i)) n += TaggedDataGet(&g->tags, name, nullptr, nullptr);
    return n;
}

int32 TaggedDataListDispose(TagGroupList* groups) {
    if (!groups || !*groups) return 0;
    int32 n = 0;
    for (int32 i = 0, c = Count(*groups); i < c; ++i) {
        if (TagGroup* g = GroupAt(*groups, i)) {
            n += TaggedDataListClear(&g->tags);
            DSDisposePtr(reinterpret_cast<UPtr>(g));
        }
    }
    GenericListDispose(*groups);
    *groups = nullptr;
    return n;
}

void DisposeVITaggedData(VITagWords* vi) {
    if (!vi) return;
    TaggedDataListDispose(&vi->groups);
    TaggedDataListClear(&vi->own);
}

int32 VITagsRemove(VITagWords* vi, LStrHandle name) {
    if (!vi) return 0;
    return TagGroupsRemoveAll(vi->groups, name) + TaggedDataGet(&vi->own, name, nullptr, nullptr);
}

int32 VITagsSet(VITagWords* vi, LStrHandle name, int32 persist, const QxVariant* value, MgErr* err) {
    if (err) *err = kMgErrNone;
    if (!vi) return 0;
    if (const int32 n = TagGroupsSetAll(vi->groups, name, value)) return n;
    const MgErr e = TaggedDataSet(&vi->own, name, &persist, value, nullptr);
    if (err) *err = e;
    return e ? 0 : 1;
}

int32 VITagsSetPersist(VITagWords* vi, LStrHandle name, int32 persist) {
    if (!vi) return 0;
    return TagGroupsSetFlagsAll(vi->groups, name, persist) + TaggedDataSetFlags(&vi->own, name, persist);
}

int32 VITagsGet(const VITagWords* vi, LStrHandle name, int32* persist, QxVariant** value, MgErr* err) {
    int32 found = 0;
    const MgErr e = vi ? TaggedDataProbe(&vi->own, name, &found, persist, value) : kMgErrArg;
    if (err) *err = e;
    return found;
}

int32 VITagsRemoveAllTags(VITagWords* vi) {
    if (!vi) return 0;
    return TaggedDataListDispose(&vi->groups) + TaggedDataListClear(&vi->own);
}

namespace {

constexpr VITagSeams kVITags{&TaggedDataListUnflatten, &DisposeVITaggedData, &VITagsRemove,       &VITagsSet,
                             &VITagsSetPersist,        &VITagsGet,           &VITagsRemoveAllTags};

} // namespace

const VITagSeams* TaggedDataVITagSeamsTable() {
    return &kVITags;
}
