// Tagged data of VIs: reads the flattened tag list of a "VITS" resource
// through the checked standard-form reader (every count and length checked
// against the bytes there) and owns the names and variant values read.
// Calls the typed-data reader and the variant copy and disposal. No locks
// (see vitags.h).
#include "qxsource/vi/vitags.h"

#include <cstring>
#include <new>
#include <vector>

#include "mgsource/InputBuf.h"
#include "qxapi/memory.h"
#include "qxdata/builtintd.h"
#include "qxdata/flatten.h"
#include "qxdata/qxvariant.h"
#include "qxsource/typeddata/flatstream.h"

struct VITagList {
    struct Tag {
        LStrHandle name;
        void* value;      // variant datum: a QxVariant*, null for the empty variant
        uInt32 flags = 0; // the persistence flag (0 or 1)
    };
    std::vector<Tag> tags;
};

namespace {

void FreeTag(VITagList::Tag& t) {
    if (t.name) DSDisposeHandle(reinterpret_cast<UHandle>(t.name));
    if (t.value) QxVariantDestroy(static_cast<QxVariant*>(t.value));
    t = {};
}

} // namespace

MgErr VITagListRead(VITagList** list, const void* bytes, int32 n, uInt32 version) {
    if (!list) return kMgErrArg;
    if (!*list && !(*list = new (std::nothrow) VITagList)) return kMgErrMemFull;
    const TD* vtd = BuiltinTD(kBTDVariant);
    if (!vtd) return kMgErrNotSupported;
    if (!bytes || n < 4) return kMgErrCorrupt;
    MemInputBuf in(bytes, n);
    QXDataReader r(&in, version, 0, BigEndianizer());
    const uInt32 count = r.ReadU32();
    // Each tag takes at least its name's count and a variant's smallest form.
    if (count > uInt32(n / 8)) return kMgErrCorrupt;
    for (uInt32 i = 0; i < count && !r.GetError(); ++i) {
        VITagList::Tag t{};
        t.name = r.ReadLStr();
        r.ReadData(vtd, &t.value, 1);
        if (r.GetError()) {
            FreeTag(t);
            break;
        }
        (*list)->tags.push_back(t);
    }
    MgErr err = r.GetError();
    return err == kMgErrMemFull ? err : err ? kMgErrCorrupt : kMgErrNone;
}

void VITagListDispose(VITagList* list) {
    if (!list) return;
    for (auto& t : list->tags)
        FreeTag(t);
    delete list;
}

int32 VITagCount(const VITagList* list) {
    return list ? int32(list->tags.size()) : 0;
}

LStrHandle VITagName(const VITagList* list, int32 i) {
    return list && i >= 0 && i < VITagCount(list) ? list->tags[size_t(i)].name : nullptr;
}

const void* VITagValue(const VITagList* list, int32 i) {
    return list && i >= 0 && i < VITagCount(list) ? list->tags[size_t(i)].value : nullptr;
}

int32 VITagFind(const VITagList* list, const char* name) {
    return VITagFindBytes(list, reinterpret_cast<const uChar*>(name), int32(std::strlen(name)));
}

int32 VITagFindBytes(const VITagList* list, const uChar* name, int32 len) {
    if (len < 0 || (len > 0 && !name)) return -1;
    for (int32 i = 0; i < VITagCount(list); ++i) {
        LStrHandle h = list->tags[size_t(i)].name;
        const int32 have = h ? (*h)->cnt : 0;
        if (have == len && (len == 0 || std::memcmp((*h)->str, name, size_t(len)) == 0)) return i;
    }
    return -1;
}

uInt32 VITagFlags(const VITagList* list, int32 i) {
    return list && i >= 0 && i < VITagCount(list) ? list->tags[size_t(i)].flags : 0;
}

MgErr VITagSet(VITagList** list, const uChar* name, int32 len, const void* value, const uInt32* flags) {
    if (!list || !name || len <= 0) return kMgErrArg;
    if (!*list && !(*list = new (std::nothrow) VITagList)) return kMgErrMemFull;
    auto* src = static_cast<const QxVariant*>(value);
    const int32 at = VITagFindBytes(*list, name, len);
    if (at >= 0) {
        VITagList::Tag& t = (*list)->tags[size_t(at)];
        // The new value is copied first: on failure the tag keeps its old one.
        QxVariant* copy = nullptr;
        const MgErr err = QxVariantSetFromPtr(src, &copy);
        if (err) {
            QxVariantDestroy(copy);
            return err;
        }
        if (t.value) QxVariantDestroy(static_cast<QxVariant*>(t.value));
        t.value = copy;
        if (flags) t.flags = *flags;
        return kMgErrNone;
    }
    VITagList::Tag t{};
    t.flags = flags ? *flags : 0;
    t.name = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + len));
    if (!t.name) return kMgErrMemFull;
    (*t.name)->cnt = len;
    std::memcpy((*t.name)->str, name, size_t(len));
    QxVariant* copy = nullptr;
    MgErr err = QxVariantSetFromPtr(src, &copy);
    t.value = copy;
    if (!err) {
        try {
            (*list)->tags.push_back(t);
        } catch (...) {
            err = kMgErrMemFull;
        }
    }
    if (err) FreeTag(t);
    return err;
}

bool VITagSetFlags(VITagList* list, const uChar* name, int32 len, uInt32 flags) {
    const int32 at = VITagFindBytes(list, name, len);
    if (at < 0) return false;
    list->tags[size_t(at)].flags = flags;
    return true;
}

bool VITagRemove(VITagList* list, const uChar* name, int32 len) {
    const int32 at = VITagFindBytes(list, name, len);
    if (at < 0) return false;
    FreeTag(list->tags[size_t(at)]);
    list->tags.erase(list->tags.begin() + at);
    return true;
}

int32 VITagRemoveAll(VITagList* list) {
    if (!list) return 0;
    const int32 n = VITagCount(list);
    for (auto& t : list->tags)
        FreeTag(t);
    list->tags.clear();
    return n;
}
