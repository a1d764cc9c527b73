// Tagged data of VIs: reads the flattened tag list of a "VITS" resource
// through the checked standard-form reader (every count and length checked
// against the bytes there) and owns the names and variant values read.
// Calls the typed-data reader and DeflateData. Main thread only; no locks.
#include "qxsource/vi/vitags.h"

#include <cstring>
#include <new>
#include <vector>

#include "mgsource/InputBuf.h"
#include "qxapi/memory.h"
#include "qxdata/builtintd.h"
#include "qxdata/dataops.h"
#include "qxdata/flatten.h"

struct VITagList {
    struct Tag {
        LStrHandle name;
        void* value; // variant datum: a QxVariant*, null for the empty variant
    };
    std::vector<Tag> tags;
};

namespace {

void FreeTag(VITagList::Tag& t) {
    if (t.name) DSDisposeHandle(reinterpret_cast<UHandle>(t.name));
    if (t.value) {
        const TD* vtd = BuiltinTD(kBTDVariant);
        DeflateData(vtd, &t.value, reinterpret_cast<uChar*>(&t.value) + sizeof t.value);
    }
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
    const size_t n = std::strlen(name);
    for (int32 i = 0; i < VITagCount(list); ++i) {
        LStrHandle h = list->tags[size_t(i)].name;
        const int32 len = h ? (*h)->cnt : 0;
        if (size_t(len) == n && (n == 0 || std::memcmp((*h)->str, name, n) == 0)) return i;
    }
    return -1;
}
