// I/O name tags: the name table, the tag kinds' common operations, the
// registry and the stored forms (see tagmgr.h; the kinds with sources are in
// tagkinds.cpp).
#include "qxsource/dio/tagmgr.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/cfqcapi.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/base/path.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rttagseams.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/gencode.h"

namespace {

// ---- Name table ----------------------------------------------------------------------------

std::string Folded(const std::string& s) {
    std::string f = s;
    // Only the ASCII letters a to z are folded; other bytes keep their value, so names that differ
    // in them stay distinct.
    for (char& c : f)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return f;
}

// The position of a name in names is the index handed out for it, so names grows only at its end
// and index gains one key for each name. The two must stay the same length.
struct NameTable {
    std::mutex lock;
    std::vector<std::string> names;
    std::unordered_map<std::string, int32> index; // folded name -> position
};
NameTable& Names() {
    static NameTable sTable;
    return sTable;
}

// ---- Registry ----------------------------------------------------------------------------

struct Registry {
    // Atomic because TagLock makes the mutex on first use, when no other lock guards the field.
    std::atomic<ThMutex> lock{nullptr};
    std::vector<std::shared_ptr<TagKind>> kinds;
    int32 visaSelection = 1;
};
Registry gReg;

} // namespace

ThMutex TagLock() {
    ThMutex m = gReg.lock.load();
    if (m) return m;
    ThMutex made = nullptr;
    if (ThMutexCreate(&made, "tags") != kMgErrNone) return nullptr;
    ThMutex expected = nullptr;
    // Two threads may both have made a mutex. The exchange succeeds for one; the other destroys
    // its own and returns the winner's, which the failed exchange has written into expected.
    if (!gReg.lock.compare_exchange_strong(expected, made)) {
        ThMutexDestroy(made);
        return expected;
    }
    return made;
}

namespace {

bool SameName(const std::string& a, const std::string& b, bool matchCase) {
    // With equal lengths settled here, both the exact and the case-blind comparison below run over
    // the same number of bytes.
    if (a.size() != b.size()) return false;
    if (matchCase) return a == b;
    return LenBlockCaseCmp(reinterpret_cast<const uChar*>(a.data()), int32(a.size()),
                           reinterpret_cast<const uChar*>(b.data()), int32(b.size())) == 0;
}

// ---- Stored forms --------------------------------------------------------------------------

void PutBE(std::vector<uChar>* out, int32 v) {
    // Shifting the unsigned value keeps negative numbers well defined: 258 is written as 0, 0, 1,
    // 2 and -1 as four bytes of 255.
    const uInt32 u = uInt32(v);
    const uChar b[4] = {uChar(u >> 24), uChar(u >> 16), uChar(u >> 8), uChar(u)};
    out->insert(out->end(), b, b + 4);
}

int32 GetBE(const uChar* p) {
    // Each byte is widened to unsigned before its shift, so that a top byte of 128 or more does
    // not shift into a sign bit.
    return int32(uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | uInt32(p[3]));
}

// The distinct non-negative indices met, in order, and their positions.
struct StringList {
    std::vector<int32> indices;
    void Add(int32 index) {
        if (index >= 0 && Position(index) < 0) indices.push_back(index);
    }
    int32 Position(int32 index) const {
        // Negative codes (no index, separator, no resource) name no string and pass through
        // unchanged, so a reader gets them back as they were. With indices 7, -1 and 7 added, the
        // list holds just 7 and the positions are 0, -1 and 0.
        if (index < 0) return index;
        for (size_t i = 0; i < indices.size(); ++i)
            if (indices[i] == index) return int32(i);
        return -1;
    }
    void Write(std::vector<uChar>* out) const {
        PutBE(out, int32(indices.size()));
        for (int32 index : indices) {
            // The slot is a length byte and up to 255 characters, and the zero fill keeps the
            // unused tail defined. "abc" becomes 3, the three letters and 252 zeros; an index
            // outside the name table gives a slot of length 0.
            uChar slot[kTagSlotSize] = {};
            const std::string s = TagNameAt(index);
            const size_t n = std::min<size_t>(s.size(), kTagSlotSize - 1);
            slot[0] = uChar(n);
            std::memcpy(slot + 1, s.data(), n);
            out->insert(out->end(), slot, slot + kTagSlotSize);
        }
    }
};

// Positions are looked up in a map: a list of a thousand entries would
// otherwise scan its string list once per index.
struct PositionMap {
    std::unordered_map<int32, int32> at;
    StringList list;
    void Add(int32 index) {
        // The position stored is the list's length before the push, and emplace refuses an index
        // already met, so a repeat neither moves a position nor adds a string.
        if (index >= 0 && at.emplace(index, int32(list.indices.size())).second) list.indices.push_back(index);
    }
    int32 Position(int32 index) const {
        if (index < 0) return index;
        if (at.empty()) return -1;
        auto it = at.find(index);
        return it == at.end() ? -1 : it->second;
    }
};

} // namespace

// ---- Name table ----------------------------------------------------------------------------

int32 TagNameIntern(const std::string& name) {
    if (name.empty()) return -1;
    // The cut lets a name fit the length byte and 255 characters of a stored slot. Long names that
    // agree in their first 255 bytes, apart from case, therefore share one index.
    const std::string cut = name.size() > 255 ? name.substr(0, 255) : name;
    NameTable& t = Names();
    std::lock_guard<std::mutex> hold(t.lock);
    try {
        const std::string key = Folded(cut);
        auto it = t.index.find(key);
        // The first spelling wins: after "Dev1", interning "DEV1" returns the same index and
        // TagNameAt still answers "Dev1". Looking up before the size check also keeps known names
        // available once the table is full.
        if (it != t.index.end()) return it->second;
        if (int32(t.names.size()) >= kTagNameTableMax) return -1;
        t.names.push_back(cut);
        t.index.emplace(key, int32(t.names.size() - 1));
        return int32(t.names.size() - 1);
    } catch (const std::bad_alloc&) {
        // When the name was pushed but its key could not be added, names is one longer than index.
        // Taking the name off again restores the equal lengths, so the next name gets the right
        // position.
        if (!t.names.empty() && t.index.size() < t.names.size()) t.names.pop_back();
        return -1;
    }
}

std::string TagNameAt(int32 index) {
    NameTable& t = Names();
    std::lock_guard<std::mutex> hold(t.lock);
    // The name is returned as a copy made under the lock, since another thread's interning may
    // move the vector's strings.
    return index >= 0 && index < int32(t.names.size()) ? t.names[size_t(index)] : std::string();
}

int32 TagNameCount() {
    NameTable& t = Names();
    std::lock_guard<std::mutex> hold(t.lock);
    return int32(t.names.size());
}

// ---- Filters -------------------------------------------------------------------------------

bool TagDefaultPasses(const TagEntry& e, const TagFilter& f, bool unavailable) {
    if ((e.flags & kTagPassesAll) || e.category == kTagNoResource) return true;
    // The filter's low bits 1, 2 and 4 say which of category, second and third must match; a field
    // whose bit is clear is not compared.
    if ((f.flags & 1) && e.category != f.category) return false;
    if ((f.flags & 2) && e.second != f.second) return false;
    if ((f.flags & 4) && e.third != f.third) return false;
    if (!unavailable && !(e.flags & kTagAvailable)) return false;
    // At least one group bit must be shared. An entry with flags 0x2001 passes a filter with
    // 0x12000, since 0x2000 is common to both; a filter without group bits passes only the entries
    // let through at the top.
    return (e.flags & f.flags & kTagGroupMask) != 0;
}

bool TagMaskedPasses(const TagEntry& e, const TagFilter& f, bool unavailable) {
    if (e.flags & kTagPassesAll) return true;
    // The two masks split the group bits into 12 to 20 and 21 to 31, and an entry must share a bit
    // with the filter in both halves. Flags 0x00201001 pass a filter of 0x00201000 but not one of
    // 0x00001000. Category and second play no part here.
    constexpr uInt32 kLow = 0x001FF000, kHigh = 0xFFE00000;
    return (!(f.flags & 4) || e.third == f.third) && (unavailable || (e.flags & kTagAvailable)) &&
           (e.flags & f.flags & kLow) != 0 && (e.flags & f.flags & kHigh) != 0;
}

int32 TagAccessError(const TagEntry& e, int32 access) {
    if (e.flags & kTagAvailable) return 0;
    // The error depends on the access asked for: 9 gives 1082, 10 gives 1083 and any other value
    // gives 2.
    return access == 9 ? kTagErrAccess9 : access == 10 ? kTagErrAccess10 : 2;
}

const TagEntry* TagSeparator() {
    // One shared object, because the separator is recognised by its address: BuildView inserts
    // this pointer and FindInView skips it.
    static const TagEntry kSeparator{"-", kTagSeparatorIndex, 1, kTagSeparatorIndex, kTagNoIndex, kTagNoIndex};
    return &kSeparator;
}

// ---- Tag kinds: the common operations ------------------------------------------------------

int32 TagKind::Enumerate(const TagFilter&) {
    // The result tells Refresh whether the entries changed. The base has no source to read, so it
    // reports no change.
    return 0;
}

bool TagKind::FilterDiffers(const TagFilter& f, bool unavailable) const {
    if (f.kind != mFilter.kind || f.flags != mFilter.flags || unavailable != ViewIncludesUnavailable()) return true;
    // The flags are known to be equal by now, so testing the bits of one filter is enough. A
    // difference in a field that neither filter compares does not call for a new view.
    if ((f.flags & 1) && f.category != mFilter.category) return true;
    if ((f.flags & 2) && f.second != mFilter.second) return true;
    return (f.flags & 4) && f.third != mFilter.third;
}

int32 TagKind::BuildView(const TagFilter& filter, bool unavailable) {
    ThMutexLock hold(TagLock());
    try {
        // The view is built aside and swapped in when complete, so running out of memory leaves
        // the old view and its filter in place.
        std::vector<const TagEntry*> view;
        uInt32 lastGroup = 0;
        for (const TagEntry& e : mEntries) {
            if (!EntryPasses(e, filter, unavailable)) continue;
            const uInt32 group = e.flags & kTagGroupMask;
            // A separator goes wherever the group changes between two passing entries, never first
            // or last. Groups 0x2000, 0x2000, 0x10000 give four pointers: two entries, the
            // separator, one entry. Entries of a group must be adjacent, as Sort leaves them, or
            // its separators repeat.
            if (!view.empty() && group != lastGroup) view.push_back(TagSeparator());
            // The view points into mEntries, so whatever adds, removes or reorders entries makes
            // it stale until it is built again.
            view.push_back(&e);
            lastGroup = group;
        }
        view.shrink_to_fit();
        mView.swap(view);
    } catch (const std::bad_alloc&) {
        return 2;
    }
    // The filter is recorded only after success, so a filter whose view could not be built still
    // differs on the next Refresh.
    mFilter = filter;
    mViewFlags = unavailable ? (mViewFlags | 1) : (mViewFlags & ~1u);
    return 0;
}

bool TagKind::EntryPasses(const TagEntry& e, const TagFilter& f, bool unavailable) const {
    return TagDefaultPasses(e, f, unavailable);
}

int32 TagKind::EntryError(const TagEntry&, int32) const {
    return 0;
}

const TagEntry* TagKind::FindInView(const std::string& name) const {
    for (const TagEntry* e : mView)
        if (e != TagSeparator() && SameName(e->name, name, NamesMatchCase())) return e;
    return nullptr;
}

int32 TagKind::Refresh(const TagFilter& filter, int32 clientKey) {
    // Runs without the tag lock, because a source may need the refnum-object lock, which has to be
    // taken before the tag lock.
    const int32 changed = Enumerate(filter);
    if (changed || FilterDiffers(filter, ViewIncludesUnavailable())) (void)BuildView(filter, ViewIncludesUnavailable());
    ThMutexLock hold(TagLock());
    // mClients lists the clients that have been told of the current entries. A change empties it,
    // so each client gets 1 once more: a client's first call answers 1, the next one 0, and after
    // a change 1 again.
    if (changed) mClients.clear();
    const bool sent = std::find(mClients.begin(), mClients.end(), clientKey) != mClients.end();
    if (!sent) {
        try {
            // Without memory the client just stays unlisted, and its next call reports a change
            // again.
            mClients.push_back(clientKey);
        } catch (const std::bad_alloc&) {
        }
    }
    return changed || !sent ? 1 : 0;
}

void TagKind::ForgetClient(int32 clientKey) {
    ThMutexLock hold(TagLock());
    mClients.erase(std::remove(mClients.begin(), mClients.end(), clientKey), mClients.end());
}

const TagEntry* TagKind::FindEntry(const std::string& name) const {
    for (const TagEntry& e : mEntries)
        if (SameName(e.name, name, NamesMatchCase())) return &e;
    return nullptr;
}

void TagKind::Sort() {
    // Stable, so entries that compare equal keep the order their source gave them. Sorting moves
    // the entries under the view's pointers, so the view has to be rebuilt afterwards.
    std::stable_sort(mEntries.begin(), mEntries.end(), [](const TagEntry& a, const TagEntry& b) {
        const uInt32 ga = a.flags & kTagGroupMask, gb = b.flags & kTagGroupMask;
        if (ga == gb)
            return LenBlockCaseCmp(reinterpret_cast<const uChar*>(a.name.data()), int32(a.name.size()),
                                   reinterpret_cast<const uChar*>(b.name.data()), int32(b.name.size())) < 0;
        // The lowest differing group bit decides: its owner comes first.
        const uInt32 diff = ga ^ gb;
        // diff & (~diff + 1) isolates the lowest set bit of the difference. For groups 0x2000 and
        // 0x10000 the difference is 0x12000 and its lowest bit 0x2000, so the entry with 0x2000
        // sorts first.
        return (ga & diff & (~diff + 1)) != 0;
    });
}

// ---- Registry ----------------------------------------------------------------------------

MgErr TagMgrInit() {
    if (!TagLock()) return kMgErrNone;
    (void)RefObjLock();
    Path folder = nullptr;
    if (FGetAppFolderPath(&folder) == kMgErrNone && folder) CfqSetConfigPath(folder);
    if (folder) FDestroyPath(&folder);
    int32 selection = 1;
    // A failed read falls back to 1 whatever it may have left in selection.
    gReg.visaSelection = CfgRead(kCfgInt32, "VisaSelectionIndex", &selection) == kMgErrNone ? selection : 1;
    return kMgErrNone;
}

MgErr TagMgrUninit() {
    CfqDisposeConfigPath();
    // The kinds are moved out under the lock but destroyed after its release, so no kind's
    // destructor runs while the tag lock is held.
    std::vector<std::shared_ptr<TagKind>> kinds;
    {
        ThMutexLock hold(gReg.lock.load());
        kinds.swap(gReg.kinds);
    }
    kinds.clear();
    {
        NameTable& t = Names();
        std::lock_guard<std::mutex> hold(t.lock);
        // Swapping with empty containers frees their memory too, which clear need not do. Both are
        // emptied in one hold to keep them in step; indices handed out earlier mean nothing from
        // here on.
        std::vector<std::string>().swap(t.names);
        std::unordered_map<std::string, int32>().swap(t.index);
    }
    // The field is nulled in the same step that takes the mutex out, so a later TagLock makes a
    // new one. No other thread may still be using the old one.
    if (ThMutex m = gReg.lock.exchange(nullptr)) ThMutexDestroy(m);
    return kMgErrNone;
}

int32 TagVisaSelectionIndex() {
    return gReg.visaSelection;
}

namespace {

std::shared_ptr<TagKind> FindKind(const TagFilter& filter, int32 clientKey, bool create) {
    // Search and creation share one hold, so two threads asking for the same kind cannot both add
    // it.
    ThMutexLock hold(TagLock());
    for (const auto& k : gReg.kinds)
        if (k->Filter().kind == filter.kind && k->ClientKey() == clientKey &&
            (filter.kind != kTagKindDistIO || k->Filter().category == filter.category))
            return k;
    if (!create) return nullptr;
    try {
        std::shared_ptr<TagKind> made(TagKindMake(filter, clientKey));
        // A null from TagKindMake is not registered, so a code without a kind is tried afresh on
        // each request. If the push fails, the shared pointer frees the new kind.
        if (made) gReg.kinds.push_back(made);
        return made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

TagKind* TagRegistryEnumerate(const TagFilter& filter, int32 clientKey, int32* changed) {
    if (changed) *changed = 0;
    std::shared_ptr<TagKind> kind = FindKind(filter, clientKey, true);
    if (!kind) return nullptr;
    // The local reference keeps the kind alive while it refreshes outside the registry's lock.
    // After the return only the registry's own reference does.
    const int32 c = kind->Refresh(filter, clientKey);
    if (changed) *changed = c;
    return kind.get();
}

void TagRegistryForgetClient(int32 clientKey) {
    std::vector<std::shared_ptr<TagKind>> gone;
    std::vector<std::shared_ptr<TagKind>> kinds;
    {
        ThMutexLock hold(TagLock());
        // Copying the list keeps each kind alive for the loop below, which runs without the lock
        // because ForgetClient takes it itself.
        kinds = gReg.kinds;
        auto keep = std::stable_partition(gReg.kinds.begin(), gReg.kinds.end(),
                                          [clientKey](const auto& k) { return k->ClientKey() != clientKey; });
        // The references are copied before the erase, so the erase never drops the last one while
        // the lock is held.
        gone.assign(keep, gReg.kinds.end());
        gReg.kinds.erase(keep, gReg.kinds.end());
    }
    for (const auto& k : kinds)
        k->ForgetClient(clientKey);
    // The client's own kinds are destroyed here, outside the lock.
}

int32 TagRegistryCount() {
    ThMutexLock hold(TagLock());
    return int32(gReg.kinds.size());
}

// ---- Stored forms --------------------------------------------------------------------------

void TagFilterFlatten(const TagFilter& f, std::vector<uChar>* out) {
    StringList list;
    // The strings are collected first because the positions written below refer to the finished
    // list. The form is six numbers and the slots: a filter whose only non-negative index is its
    // category takes 24 + 256 = 280 bytes.
    list.Add(f.category);
    list.Add(f.second);
    list.Add(f.third);
    PutBE(out, list.Position(f.third));
    PutBE(out, int32(f.flags));
    PutBE(out, list.Position(f.second));
    PutBE(out, f.kind);
    PutBE(out, list.Position(f.category));
    list.Write(out);
}

int32 TagListUnflatten(const uChar* buffer, int32 size, TagFilter* filter) {
    constexpr int32 kHead = 24;
    if (!buffer || !filter || size < kHead) return -1;
    const int32 third = GetBE(buffer), flags = GetBE(buffer + 4), second = GetBE(buffer + 8);
    const int32 kind = GetBE(buffer + 12), category = GetBE(buffer + 16), n = GetBE(buffer + 20);
    // n slots must lie within the bytes given (no product that can wrap).
    if (n < 0 || n > (size - kHead) / kTagSlotSize) return -1;
    // Only the upper bound is tested, since negative values are codes rather than positions. All
    // checks come before the first interning, so a malformed request adds no names and leaves the
    // filter untouched.
    for (int32 index : {third, second, category})
        if (index >= n) return -1;
    auto intern = [&](int32 index) {
        if (index < 0) return index;
        const uChar* slot = buffer + kHead + index * kTagSlotSize;
        // The length byte is at most 255, so the characters always end within their own slot. The
        // resulting index belongs to this process's name table, not to the sender's.
        return TagNameIntern(std::string(reinterpret_cast<const char*>(slot + 1), slot[0]));
    };
    filter->kind = kind;
    filter->flags = uInt32(flags);
    filter->category = intern(category);
    filter->second = intern(second);
    filter->third = intern(third);
    return kHead + n * kTagSlotSize;
}

void TagListFlatten(const TagKind& kind, std::vector<uChar>* out) {
    ThMutexLock hold(TagLock());
    const TagFilter& f = kind.Filter();
    // Unlike the filter's form, the strings come first here and the filter's fields follow in
    // another order, so TagListUnflatten does not read this form.
    PositionMap map;
    map.Add(f.category);
    map.Add(f.second);
    map.Add(f.third);
    for (const TagEntry& e : kind.Entries()) {
        map.Add(e.category);
        map.Add(e.second);
        map.Add(e.third);
    }
    map.list.Write(out);
    // The rest is sized once and written in place.
    size_t size = 24;
    // An entry takes seven numbers (28 bytes) and its name: "ai0" needs 31. This sum has to match
    // the put calls below exactly, because they write without a bounds check.
    for (const TagEntry& e : kind.Entries())
        size += 28 + e.name.size();
    const size_t start = out->size();
    out->resize(start + size);
    // Taken after the resize, which may move the buffer; start skips what the caller and the
    // string list have already written.
    uChar* p = out->data() + start;
    auto put = [&p](int32 v) {
        const uInt32 u = uInt32(v);
        p[0] = uChar(u >> 24);
        p[1] = uChar(u >> 16);
        p[2] = uChar(u >> 8);
        p[3] = uChar(u);
        p += 4;
    };
    put(f.kind);
    put(map.Position(f.category));
    put(int32(f.flags));
    put(map.Position(f.second));
    put(map.Position(f.third));
    put(int32(kind.Entries().size()));
    for (const TagEntry& e : kind.Entries()) {
        // The length is written twice, and both copies are part of the 28 bytes counted above. The
        // name has no padding, so the numbers after it may be unaligned, which is why put stores
        // single bytes.
        put(int32(e.name.size()));
        put(int32(e.name.size()));
        if (!e.name.empty()) std::memcpy(p, e.name.data(), e.name.size());
        p += e.name.size();
        put(map.Position(e.category));
        put(map.Position(e.second));
        put(map.Position(e.third));
        put(int32(e.flags));
        put(e.fifth);
    }
}

int32 TagRemoteReply(const uChar* request, int32 size, int32 clientKey, std::vector<uChar>* reply) {
    reply->clear();
    TagFilter filter;
    if (TagListUnflatten(request, size, &filter) < 0) return -1;
    int32 changed = 0;
    // The shared reference is held until the list is written, so a client forgotten meanwhile
    // cannot take the kind away. When no kind is made, the reply ends after the filter, with a
    // changed flag of 0.
    std::shared_ptr<TagKind> kind = FindKind(filter, clientKey, true);
    if (kind) changed = kind->Refresh(filter, clientKey);
    try {
        PutBE(reply, changed);
        TagFilterFlatten(filter, reply);
        // The list is written in one pass under the tag lock, so an
        // enumeration cannot change it between sizing and writing.
        if (kind) TagListFlatten(*kind, reply);
    } catch (const std::bad_alloc&) {
        reply->clear();
        return 2;
    }
    return 0;
}

MgErr TagHostReply(const uChar* request, int32 size, int32 clientKey, UHandle* body) {
    if (!body) return kMgErrArg;
    *body = nullptr;
    std::vector<uChar> reply;
    // TagRemoteReply catches only what fails while the reply is written; running out of memory
    // earlier, as in the refresh, arrives here as an exception.
    try {
        const int32 status = TagRemoteReply(request, size, clientKey, &reply);
        if (status) return status < 0 ? kMgErrArg : kMgErrMemFull;
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    // The handle's size is an int32, so a larger reply is refused before the conversion could
    // wrap.
    if (reply.size() > size_t(INT32_MAX)) return kMgErrMemFull;
    UHandle h = DSNewHandle(int32(reply.size()));
    if (!h) return kMgErrMemFull;
    if (!reply.empty()) std::memcpy(*h, reply.data(), reply.size());
    *body = h;
    return kMgErrNone;
}

namespace {

// 92: the reply goes out as 1214 for the same data space, the request's
// sequence and the error in its header words, the list as its body.
int32 HandleTagListRequest(RTEmbConnection* c, UHandle dataSpace) {
    UHandle body = nullptr;
    const MgErr err = TagHostReply(c->Tail(), c->TailSize(), int32(c->mConnId), &body);
    // A failure is only logged here: the acknowledgement is still posted, with the error in arg2
    // and no body, so the host gets an answer.
    if (err) DPrintf("kOpUpdateRemoteTagList: error %d", int(err));
    RTProtoMsg m;
    RQXMsgInit(&m, kOpUpdateRemoteTagListAck, dataSpace);
    m.hostChannel = c->HeaderW(2);
    m.arg1 = c->HeaderW(0);
    m.arg2 = err;
    if (body) RQXSetMsgHandle(&m, body, kRQXMsgOwned | kRQXMsgDSHandle);
    RQXPostMessage(&m);
    return 1;
}

MgErr BuildTagListAck(RTEmbConnection*, RTProtoMsg* m, UHandle, UHandle h, int32* size) {
    const UHandle body = m->ownedHandle;
    const int32 n = body ? DSGetHandleSize(body) : 0;
    // An acknowledgement without a body, as after an error, adds nothing and is still a success.
    if (n <= 0) return kMgErrNone;
    if (MgErr err = DSSetHandleSize(h, *size + n)) return err;
    // *h is read only after the resize, which may move the block. *size grows last, so a failed
    // resize leaves it unchanged.
    std::memcpy(*h + *size, *body, size_t(n));
    *size += n;
    return kMgErrNone;
}

void ForgetHostConnection(uInt32 key) {
    // The same conversion of the connection's number as in HandleTagListRequest, so the key
    // matches the one its kinds were made under.
    TagRegistryForgetClient(int32(key));
}

} // namespace

const RQXTagSeams kTagHostSeams{&HandleTagListRequest, &BuildTagListAck, &ForgetHostConnection};

extern "C" int32 InstallBVTagList() noexcept {
    return 0;
}

const GenCodeEntry* TagGenCodeList(int32* count) {
    // The table is static, so the returned pointer stays valid, and the count is computed from it,
    // so a new entry needs no second change.
    static const GenCodeEntry kEntries[] = {{599, GenCodeProcOf(&InstallBVTagList)}};
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
