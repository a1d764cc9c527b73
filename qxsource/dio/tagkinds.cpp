// The tag kinds by kind code (see tagmgr.h): the data-acquisition channels of
// the hardware configuration, the VISA resources and open sessions, the
// items of a distributed-I/O server, and the kinds without a source.
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxsource/base/OrbMgr.h"
#include "qxsource/dio/diomgr.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/server/refobj.h"

namespace {

constexpr uInt32 kAttrListChanged = 0x3FFF018F, kAttrFindMode = 0x3FFF0190;
// Resources one search may give the VISA kind (a library may claim any count).
constexpr uInt32 kVisaMaxResources = 65536;
// Room handed to the VISA library for a resource string (it may use 256).
constexpr size_t kVisaDescRoom = 4096;
// Failures are counted in a row and per object: each failed configuration update adds one and a
// successful one resets the count. After the fourth, Enumerate answers 0 at once without asking
// the configuration again.
constexpr int32 kDaqMaxFailures = 4;

class TagKindDefault : public TagKind {
public:
    using TagKind::TagKind;
    int32 EntryError(const TagEntry& e, int32 access) const override { return TagAccessError(e, access); }
};

// Leaves the filtering to TagMaskedPasses and inherits the access check of TagKindDefault.
class TagKindMasked : public TagKindDefault {
public:
    using TagKindDefault::TagKindDefault;
    bool EntryPasses(const TagEntry& e, const TagFilter& f, bool unavailable) const override {
        return TagMaskedPasses(e, f, unavailable);
    }
};

// No entry passes a filter here, so an entry can be reached only by a path that does not go
// through EntryPasses.
class TagKindExactName : public TagKind {
public:
    using TagKind::TagKind;
    bool EntryPasses(const TagEntry&, const TagFilter&, bool) const override { return false; }

protected:
    bool NamesMatchCase() const override { return true; }
};

class TagKindVolatile : public TagKind {
public:
    using TagKind::TagKind;
    // There is nothing to search: the entries are left as they are and the enumeration counts as
    // done.
    int32 Enumerate(const TagFilter&) override { return 1; }
    // Only bit 1 of the flags is looked at. Without it every entry passes; with it the categories
    // must be equal.
    bool EntryPasses(const TagEntry& e, const TagFilter& f, bool) const override {
        return !(f.flags & 1) || e.category == f.category;
    }
};

// ---- Data acquisition ------------------------------------------------------------------------

const char* const kDaqTypeNames[] = {"Analog Input",   "Analog Output", "Digital Input",
                                     "Digital Output", "Counter Input", "Counter Output"};

class TagKindDaqChannel : public TagKind {
public:
    using TagKind::TagKind;
    // Bits 1 and 4 of the flags switch on the category and third comparisons; bit 2 has no effect
    // here. A channel without kTagAvailable passes only when the caller asks for unavailable ones
    // too.
    bool EntryPasses(const TagEntry& e, const TagFilter& f, bool unavailable) const override {
        if ((f.flags & 1) && e.category != f.category) return false;
        if ((f.flags & 4) && e.third != f.third) return false;
        return unavailable || (e.flags & kTagAvailable);
    }
    int32 Enumerate(const TagFilter&) override {
        if (mFailures >= kDaqMaxFailures) return 0;
        const uInt32 host = RQXConnectedHostIP();
        // A nonzero answer means the configuration is still current, so the entries stay. A
        // different host skips this shortcut, because the entries describe the channels of one
        // host.
        if (mBuilt && host == mHost && QXOrbIsCurrentConfigCurrent(0) != kMgErrNone) return 0;
        if (OrbUpdateToCurrentConfig(0, host) != kMgErrNone) {
            ++mFailures;
            return 0;
        }
        mFailures = 0;
        mHost = host;
        mBuilt = true;
        int32 count = 0;
        // A count that cannot be read or is negative becomes 0, so the old channels are replaced
        // by an empty list and the call still answers 1.
        if (OrbGetNumItems(0, &count) != kMgErrNone || count < 0) count = 0;
        // The new list is built aside, without TagLock, so readers of mEntries do not wait for the
        // configuration calls and never see a half-filled list.
        std::vector<TagEntry> entries;
        try {
            entries.resize(size_t(count));
            for (int32 i = 0; i < count; ++i) {
                TagEntry& e = entries[size_t(i)];
                LStrHandle name = nullptr;
                if (OrbGetNthItemAttrString(0, i, 1, &name) == kMgErrNone && name)
                    e.name.assign(reinterpret_cast<const char*>((*name)->str), size_t((*name)->cnt));
                if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
                // Both start at values that stand if nothing is written: type -1 sets no category,
                // and unavailable 0 makes the channel available. A type of 4 gives the category
                // "Counter Input".
                int32 type = -1, unavailable = 0;
                if (OrbGetNthItemAttrValue(0, i, 2, &type) == kMgErrNone && type >= 0 && type <= 5)
                    e.category = TagNameIntern(kDaqTypeNames[type]);
                (void)OrbGetNthItemAttrValue(0, i, 3, &unavailable);
                if (!unavailable) e.flags |= kTagAvailable;
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        // The lock covers only the swap and the sort. It is declared after entries and so released
        // first; the old entries, now in the local vector, are freed outside it.
        ThMutexLock hold(TagLock());
        mEntries.swap(entries);
        Sort();
        return 1;
    }

private:
    int32 mFailures = 0;
    uInt32 mHost = 0;
    bool mBuilt = false;
};

// ---- VISA --------------------------------------------------------------------------------

class TagKindVisa : public TagKind {
public:
    using TagKind::TagKind;
    int32 Enumerate(const TagFilter& filter) override;

private:
    void AddSessions(int32 kindCode);
    uInt16 mKept = 1; // the first enumeration searches
};

// The open sessions of refnum objects of a kind word, read under the
// refnum-object lock, one object at a time (the list queries take it too).
std::vector<std::string> OpenSessions(int32 kindWord) {
    std::vector<std::string> names;
    const int32 n = RefObjListCount(true);
    for (int32 i = 0; i < n; ++i) {
        RefObj* o = RefObjListGet(i, true);
        // The list can shrink after n was taken, so a null object ends the walk.
        if (!o) break;
        // The object may have gone between RefObjListGet and this lock, so its registration is
        // tested before any of its fields is read.
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(o, false, nullptr) || o->kind != kindWord || !o->session) continue;
        const auto* rec = static_cast<const VisaSession*>(o->session);
        if (!rec->session && !rec->secondFlag) continue;
        if (o->name && (*o->name)->cnt > 0)
            names.emplace_back(reinterpret_cast<const char*>((*o->name)->str), size_t((*o->name)->cnt));
    }
    return names;
}

void TagKindVisa::AddSessions(int32 kindCode) {
    (void)VisaSessionsChanged(0, kindCode == kTagKindVisa ? kRefVISA : kRefIVI);
    const std::vector<std::string> open = OpenSessions(kindCode);
    // The session names were collected before this lock is taken, so OpenSessions never holds the
    // refnum-object lock inside TagLock here.
    ThMutexLock hold(TagLock());
    std::vector<TagEntry> kept;
    // Entries of the session group are dropped and added again from the open sessions, so a
    // session closed since the last call disappears while the resources found by a search stay.
    for (TagEntry& e : mEntries) {
        const uInt32 g = e.flags & kTagGroupMask;
        if (g == 0x1000 || g == kTagGroupVisaResource) kept.push_back(std::move(e));
    }
    mEntries.swap(kept);
    for (const std::string& name : open) {
        // A session with the name of an entry already present adds no second one.
        if (FindEntry(name)) continue;
        TagEntry e;
        e.name = name.size() > 255 ? name.substr(0, 255) : name;
        e.flags = kTagGroupSession | kTagAvailable;
        if (kindCode == kTagKindExact) e.category = e.second = kTagNoResource;
        mEntries.push_back(std::move(e));
    }
}

int32 TagKindVisa::Enumerate(const TagFilter&) {
    uInt32 rm = 0;
    if (VisaGetDefaultRM(&rm) != 0 || !rm) return 0;
    uInt16 indication[8] = {};
    const bool read = VisaCallGetAttribute(rm, kAttrListChanged, indication) == 0;
    // A readable indication decides alone. Otherwise mKept does: it starts at 1 and is 0 after a
    // search, so a resource manager that cannot report changes is not searched again and again.
    const bool search = read ? indication[0] != 0 : mKept != 0;
    if (read) mKept = indication[0];
    if (!search) {
        // Without a search only the sessions can differ; if they have not changed either, the
        // entries stay and the answer is 0.
        if (!VisaSessionsChanged(2, kRefVISA)) return 0;
        AddSessions(mFilter.kind);
        ThMutexLock hold(TagLock());
        Sort();
        return 1;
    }
    mKept = 0;
    const int32 selection = TagVisaSelectionIndex();
    // In a VISA expression "?*" matches any resource string, while "?*INSTR" takes only those
    // ending in INSTR, such as "GPIB0::3::INSTR".
    const char* expr = selection == 1 ? "?*INSTR" : "?*";
    const uInt32 mode = selection == 0 ? 3 : 4;
    uInt16 saved[8] = {};
    // The find mode belongs to the default resource manager's session, not to this search, so its
    // old value is kept for finish to put back. If it cannot be read, nothing is restored.
    const bool restore = VisaCallGetAttribute(rm, kAttrFindMode, saved) == 0;
    if (VisaCallSetAttribute(rm, kAttrFindMode, mode) != 0) (void)VisaCallSetAttribute(rm, kAttrFindMode, 2);
    std::vector<char> desc(kVisaDescRoom, 0);
    uInt32 list = 0, count = 0;
    const int32 found = VisaCallFindRsrc(rm, expr, &list, &count, desc.data());
    // Must run on each way out after the find, the out-of-memory one included, or the find list
    // stays open and the changed mode stays set.
    auto finish = [&]() {
        if (list) (void)VisaCallClose(list);
        if (restore) (void)VisaCallSetAttribute(rm, kAttrFindMode, saved[0]);
    };
    // VISA reports an error also when nothing matches, so a failed find counts as an empty result:
    // the old resources go, and the open sessions are still added.
    if (found != 0) count = 0;
    if (count > kVisaMaxResources) count = kVisaMaxResources;
    std::vector<TagEntry> entries;
    bool complete = true;
    try {
        for (uInt32 i = 0; i < count; ++i) {
            // The find itself delivered the first resource in desc, so a count of 3 needs only two
            // FindNext calls.
            if (i > 0) {
                std::memset(desc.data(), 0, desc.size());
                if (VisaCallFindNext(list, desc.data()) != 0) {
                    // The resources found so far are kept; the rest never
                    // came and leave no nameless entries behind.
                    complete = false;
                    break;
                }
            }
            TagEntry e;
            // The length is capped at 255, so a string without a terminator is not read past the
            // buffer.
            e.name.assign(desc.data(), strnlen(desc.data(), 255));
            e.flags = kTagGroupVisaResource | kTagAvailable;
            DPrintf("Resource #%d: %s", int(i), e.name.c_str());
            entries.push_back(std::move(e));
        }
    } catch (const std::bad_alloc&) {
        finish();
        return 0;
    }
    finish();
    {
        // This lock ends with its block because AddSessions takes TagLock itself.
        ThMutexLock hold(TagLock());
        mEntries.swap(entries);
    }
    if (!complete) return 0;
    AddSessions(mFilter.kind);
    ThMutexLock hold(TagLock());
    Sort();
    return 1;
}

// ---- Distributed I/O ---------------------------------------------------------------------

class TagKindDistIO : public TagKind {
public:
    using TagKind::TagKind;
    // The manager is closed only if some enumeration of this object opened it; mOpened stays true
    // even when a later opening fails.
    ~TagKindDistIO() override {
        if (mOpened) (void)DIOMgrClose(0);
    }
    // Each of the bits 1, 2 and 4 switches on one comparison: flags of 5 compare category and
    // third and ignore second.
    bool EntryPasses(const TagEntry& e, const TagFilter& f, bool) const override {
        if ((f.flags & 1) && e.category != f.category) return false;
        if ((f.flags & 2) && e.second != f.second) return false;
        return !(f.flags & 4) || e.third == f.third;
    }
    int32 Enumerate(const TagFilter& filter) override {
        if (!DIOMgrConfigUpdated()) return 0;
        // The filter's category is the name index of the server to list, whatever the filter's
        // flags say.
        const std::string server = TagNameAt(filter.category);
        std::vector<TagEntry> entries;
        bool failed = DIOMgrInitServerList(server.c_str()) != 0;
        mOpened = mOpened || !failed;
        const int32 serverIndex = TagNameIntern(server);
        try {
            std::vector<char> path(kDIOMgrTextSize, 0), first(kDIOMgrTextSize, 0), second(kDIOMgrTextSize, 0);
            for (int32 n = 0; !failed; ++n) {
                const int32 status = DIOMgrGetNextItemPath(path.data(), first.data(), second.data());
                // The end is tested before the cut-off, so a server with exactly
                // kTagDistIOMaxItems items still succeeds, while one more fails the whole
                // enumeration.
                if (status == kDIOMgrNoMoreItems) break;
                // A library that never says "no more" is cut off.
                if (status != 0 || n >= kTagDistIOMaxItems) {
                    failed = true;
                    break;
                }
                TagEntry e;
                e.name.assign(path.data(), strnlen(path.data(), 255));
                e.category = serverIndex;
                e.second = TagNameIntern(first.data());
                e.third = TagNameIntern(second.data());
                entries.push_back(std::move(e));
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        ThMutexLock hold(TagLock());
        // A failure at any point drops the partial list and the old entries as well, so no items
        // of an earlier listing remain.
        if (failed) {
            mEntries.clear();
            return 0;
        }
        mEntries.swap(entries);
        Sort();
        return 1;
    }

private:
    bool mOpened = false;
};

} // namespace

// Null means either that the kind code has no class or that memory ran out; the caller cannot tell
// which from the result.
TagKind* TagKindMake(const TagFilter& filter, int32 clientKey) {
    switch (filter.kind) {
    case kTagKindDaq:
        return new (std::nothrow) TagKindDaqChannel(filter, clientKey);
    case kTagKindExact:
        return new (std::nothrow) TagKindExactName(filter, clientKey);
    case kTagKindVisa:
        return new (std::nothrow) TagKindVisa(filter, clientKey);
    case kTagKindDistIO:
        return new (std::nothrow) TagKindDistIO(filter, clientKey);
    case kTagKindVolatile:
        return new (std::nothrow) TagKindVolatile(filter, clientKey);
    case kTagKindMasked:
        return new (std::nothrow) TagKindMasked(filter, clientKey);
    // These kinds have no source of their own and share the class that adds just the access check.
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 15:
    case 16:
        return new (std::nothrow) TagKindDefault(filter, clientKey);
    default: // 5, 6 and codes outside 2..16
        return nullptr;
    }
}
