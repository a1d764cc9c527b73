// The object manager's registry: class records, members, parent links, the
// base class manager and the lookups every other module calls.
//
// Owns the registry (the class managers in registration order) and its lock.
// Calls the identifier layer (comparison, copies), the managers' own
// operations, and the generic-class module for event firing and generic
// kinds. Provides the object manager's answers to the identifier layer's
// class seam (OMClassSeamsTable; the composition root installs them).
//
// Invariants:
//  1. Parent links never form a cycle: OMAddParent refuses a parent that is
//     the class itself or descends from it, so every walk over parents ends.
//  2. Every lookup and change of the registry, a manager's class list, a
//     class's parents or members runs under the registry lock (recursive:
//     making a class on demand defines classes and adds parents, which are
//     lookups themselves).
//  3. A manager's class list holds one reference to each class; a parent
//     link holds none to its parent (the parent's manager keeps it alive
//     until OMUninit, which destroys managers, then classes, at once).
//  4. The class cache maps identifier bytes to the class OMClassFromId found
//     for them. A manager's classes are only added to until OMUninit, and
//     managers are appended, so an answer once found stays the answer; the
//     cache is emptied, under the registry lock, when a manager is added and
//     before OMUninit destroys anything. Entries are written only under the
//     registry lock and read without it (a sequence count per entry).
#include "qxdata/objmgr.h"

#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "platform/sync.h"
#include "qxapi/strings.h"
#include "qxdata/omgeneric.h"
#include "qxsource/server/ominternal.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/omseams.h"

namespace {

struct Registry {
    GenericList<OMClassMgr*> managers;
};

Registry* gRegistry = nullptr;

// The class cache (invariant 4). Each entry is a sequence lock: the writer
// (registry lock held) makes the count odd, writes, and makes it even again
// with release order; a reader takes the count with acquire order, copies the
// entry with relaxed loads, and keeps the copy only if, after an acquire
// fence, the count is the same even value: then no write overlapped the copy.
// A reader never follows the class pointer, so a stale entry cannot make it
// touch freed memory; the answer is the pointer, as the locked path gives it.
constexpr int32 kCacheIdWords = 8; // identifiers up to 32 bytes are cached
constexpr int32 kCacheEntries = 512;
struct CacheEntry {
    std::atomic<uInt32> seq{0};
    std::atomic<int32> size{0}; // 0: empty
    std::atomic<OMClass*> cls{nullptr};
    std::atomic<uInt32> words[kCacheIdWords] = {};
};
CacheEntry gCache[kCacheEntries];

// The identifier's size when it can be cached, else 0.
int32 CacheableSize(const void* id) {
    const int32 n = OMIdAnySize(id);
    return n > 0 && n <= kCacheIdWords * 4 ? n : 0;
}

// Over the identifier's zero-padded words, a word at a time: a byte-wise
// hash was most of a cached look-up's time.
uInt32 CacheHash(const uInt32* w, int32 n) {
    uInt32 h = uInt32(n);
    for (int32 i = 0; i < (n + 3) / 4; ++i)
        h = (h ^ w[i]) * 0x9E3779B1u + (h >> 13);
    // Mixed down so that the bucket's low bits see every byte.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
}

// The identifier's bytes as words, the last one zero-padded; the words past
// them are left alone. Whole words are loaded as words: bytes copied in and
// read back as words stalled every look-up.
void IdWords(const void* id, int32 n, uInt32 (&w)[kCacheIdWords]) {
    const uChar* p = static_cast<const uChar*>(id);
    const int32 whole = n / 4;
    for (int32 i = 0; i < whole; ++i)
        std::memcpy(&w[i], p + 4 * i, 4);
    if (n % 4) {
        uInt32 last = 0;
        for (int32 j = n % 4; j-- > 0;)
            last = (last << 8) | p[4 * whole + j];
        w[whole] = last;
    }
}

// An identifier may sit in any of kCacheWays entries from its hash's; a
// single entry per hash let two identifiers that share it push each other out
// on every look-up.
constexpr int32 kCacheWays = 4;

// The class of a cached identifier (its words in want) in entry e, or null.
OMClass* CacheEntryMatch(const CacheEntry& e, const uInt32* want, int32 n, bool* empty) {
    const uInt32 before = e.seq.load(std::memory_order_acquire);
    if (before & 1u) return nullptr;
    const int32 size = e.size.load(std::memory_order_relaxed);
    OMClass* cls = e.cls.load(std::memory_order_relaxed);
    bool same = size == n;
    for (int32 i = 0; same && i < (n + 3) / 4; ++i)
        same = e.words[i].load(std::memory_order_relaxed) == want[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.seq.load(std::memory_order_relaxed) != before) return nullptr;
    *empty = size == 0;
    return same ? cls : nullptr;
}

OMClass* CacheFind(const void* id) {
    const int32 n = CacheableSize(id);
    if (!n) return nullptr;
    uInt32 want[kCacheIdWords];
    IdWords(id, n, want);
    const uInt32 h = CacheHash(want, n);
    for (int32 way = 0; way < kCacheWays; ++way) {
        bool empty = false;
        if (OMClass* cls = CacheEntryMatch(gCache[(h + uInt32(way)) % kCacheEntries], want, n, &empty)) return cls;
        if (empty) break; // entries are filled in order and emptied all at once
    }
    return nullptr;
}

void CacheWrite(CacheEntry& e, int32 size, OMClass* cls, const uInt32* words) {
    const uInt32 seq = e.seq.load(std::memory_order_relaxed);
    e.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.size.store(size, std::memory_order_relaxed);
    e.cls.store(cls, std::memory_order_relaxed);
    for (int32 i = 0; i < kCacheIdWords; ++i)
        e.words[i].store(words ? words[i] : 0u, std::memory_order_relaxed);
    e.seq.store(seq + 2, std::memory_order_release);
}

// Registry lock held.
void CacheStore(const void* id, OMClass* cls) {
    const int32 n = CacheableSize(id);
    if (!n || !cls) return;
    uInt32 w[kCacheIdWords] = {};
    IdWords(id, n, w);
    const uInt32 h = CacheHash(w, n);
    // The first empty entry of its ways, else the first way's.
    for (int32 way = 0; way < kCacheWays; ++way) {
        CacheEntry& e = gCache[(h + uInt32(way)) % kCacheEntries];
        if (e.size.load(std::memory_order_relaxed) == 0) {
            CacheWrite(e, n, cls, w);
            return;
        }
    }
    CacheWrite(gCache[h % kCacheEntries], n, cls, w);
}

// Registry lock held.
void CacheClear() {
    for (CacheEntry& e : gCache)
        if (e.size.load(std::memory_order_relaxed)) CacheWrite(e, 0, nullptr, nullptr);
}
pl::CRITICAL_SECTION gLock;
bool gLockMade = false;
MCCookie gAppResFile = 0;

void CopyName(uChar* dst, ConstPStr src) {
    if (!src) {
        dst[0] = 0;
        return;
    }
    std::memcpy(dst, src, size_t(src[0]) + 1);
}

// Whether anc is reachable from cls through parent links (interface links
// included). Ends by invariant 1.
bool Reaches(OMClass* cls, OMClass* anc) {
    ParamList<OMParentLink>& parents = cls->Parents();
    for (int32 i = 0, n = parents.NElts(); i < n; ++i) {
        OMClass* p = parents.At(i)->Parent();
        if (p == anc || Reaches(p, anc)) return true;
    }
    return false;
}

// Whether a parent of cls (or of its ancestors) answers to ancestorId.
bool HasAncestorId(OMClass* cls, const void* ancestorId) {
    ParamList<OMParentLink>& parents = cls->Parents();
    for (int32 i = 0, n = parents.NElts(); i < n; ++i) {
        OMClass* p = parents.At(i)->Parent();
        if (p->AnswersTo(ancestorId) || HasAncestorId(p, ancestorId)) return true;
    }
    return false;
}

// The comparison seam's answers.
bool ServiceClassCheck(const void* id) {
    om::RegistryLock lock;
    OMClassMgr* mgr = OMClassMgrFromId(id);
    OMClass* cls = mgr ? OMClassFromId(id) : nullptr;
    return cls && mgr->Query(cls);
}

bool ServiceIsCOMClass(const TD*, const TD*) {
    return false;
}

bool ServiceIsAncestor(const void* a, const void* b) {
    return OMIsAncestor(a, b);
}

int32 ServiceGenClassKind(const void* id) {
    return OMGenClassKind(id);
}

bool ServiceAreRelated(const void* a, const void* b) {
    return OMAreRelated(a, b);
}

bool ServiceClassKnown(int16 objectClass) {
    return om::ObjClassKnown(objectClass);
}

bool ServiceHasTypePart(int16 objectClass) {
    return om::ObjClassHasTypePartOf(objectClass);
}

constexpr OMClassSeams kOMClassSeams = {&ServiceClassCheck,   &ServiceIsCOMClass, &ServiceIsAncestor,
                                        &ServiceGenClassKind, &ServiceAreRelated, &ServiceClassKnown,
                                        &ServiceHasTypePart};

} // namespace

namespace om {

RegistryLock::RegistryLock() {
    if (gLockMade) pl::EnterCriticalSection(&gLock);
}

RegistryLock::~RegistryLock() {
    if (gLockMade) pl::LeaveCriticalSection(&gLock);
}

} // namespace om

// ---- Records ----------------------------------------------------------------

int32 OMObject::AddRef() {
    return __atomic_add_fetch(&mRefCount, 1, __ATOMIC_ACQ_REL);
}

int32 OMObject::Release() {
    int32 n = __atomic_sub_fetch(&mRefCount, 1, __ATOMIC_ACQ_REL);
    if (n == 0) delete this;
    return n;
}

OMParentLink::OMParentLink(OMClass* parent, int32 flags) : mParent(parent), mFlags(flags) {}

OMParentLink::~OMParentLink() = default;

OMMember::OMMember(ConstPStr name, int32 flags, int32 id) : mFlags(flags), mId(id) {
    CopyName(mName, name);
}

OMClass::OMClass(const void* id, int32 kindData, ConstPStr name, ConstPStr shortName, ConstPStr third)
    : mId(OMIdDup(id, true)), mKindData(kindData) {
    if (!mId) QX_THROW(kMgErrMemFull, "OMClass id");
    CopyName(mShortName, shortName);
    CopyName(mName, name ? name : shortName);
    CopyName(mThird, third ? third : shortName);
}

OMClass::~OMClass() {
    OMIdDispose(mId);
}

bool OMClass::AnswersTo(const void* id) const {
    return id == mId || OMIdCmp(mId, id, 4) == 0;
}

// ---- Base class manager -------------------------------------------------------

OMClassMgr::~OMClassMgr() {
    for (int32 i = mClasses.NElts() - 1; i >= 0; --i)
        mClasses.DeleteAt(i);
}

bool OMClassMgr::AcceptsIdKind(const void* id) {
    return AcceptsKind(OMIdKind(id));
}

OMClass* OMClassMgr::FindClass(const void* id) {
    for (int32 i = 0, n = mClasses.NElts(); i < n; ++i) {
        OMClass* cls = mClasses.At(i);
        if (cls->AnswersTo(id)) return cls;
    }
    return nullptr;
}

MgErr OMClassMgr::GetClassNames(const void* id, PStr name, PStr shortName) {
    OMClass* cls = FindClass(id);
    if (!cls) return kMgErrOMNoClass;
    if (name) PStrCpy(name, cls->Name());
    if (shortName) PStrCpy(shortName, cls->ShortName());
    return kMgErrNone;
}

OMClass* OMClassMgr::NewClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) {
    return new (std::nothrow) OMClass(id, kindData, name, shortName);
}

MgErr OMClassMgr::DefineClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) {
    om::RegistryLock lock;
    if (FindClass(id)) return kMgErrNone;
    if (!AcceptsId(id)) return kMgErrArg;
    OMClass* cls = nullptr;
    try {
        cls = NewClass(id, name, shortName, kindData);
    } catch (const QXExcept& e) {
        return e.GetError();
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    if (!cls) return kMgErrMemFull;
    MgErr err = mClasses.Insert(cls, INT32_MAX);
    cls->Release(); // the list holds the class now (or nobody does)
    return err;
}

bool OMClassMgr::IsAncestor(const void* ancestorId, const void* classId) {
    om::RegistryLock lock;
    OMClass* cls = OMClassFromId(classId);
    return cls && HasAncestorId(cls, ancestorId);
}

const OMClassSeams* OMClassSeamsTable() {
    return &kOMClassSeams;
}

// ---- Registry -----------------------------------------------------------------

MgErr OMInit() {
    if (gRegistry) return kMgErrNone;
    if (!gLockMade) {
        pl::InitializeCriticalSection(&gLock);
        gLockMade = true;
    }
    om::RegistryLock lock;
    gRegistry = new (std::nothrow) Registry;
    if (!gRegistry) return kMgErrMemFull;
    // The seven fixed managers; their Init results are reported, not fatal:
    // a manager that could not build still answers for its kinds.
    for (OMClassMgr* mgr : om::MakeFixedManagers()) {
        if (!mgr) continue;
        MgErr err = OMAddClassMgr(mgr);
        if (err) DPrintf("OMInit: class manager init failed (%ld)", long(err));
    }
    return kMgErrNone;
}

void OMUninit() {
    if (!gLockMade) return;
    {
        om::RegistryLock lock;
        CacheClear(); // before anything it names is destroyed (invariant 4)
        if (gRegistry) {
            GenericList<OMClassMgr*>& mgrs = gRegistry->managers;
            for (int32 i = mgrs.NElts() - 1; i >= 0; --i)
                delete mgrs[i];
            delete gRegistry;
            gRegistry = nullptr;
        }
        om::ResetBuiltinState();
    }
    pl::DeleteCriticalSection(&gLock);
    gLockMade = false;
}

bool OMIsInitialised() {
    return gRegistry != nullptr;
}

MgErr OMAddClassMgr(OMClassMgr* mgr) {
    if (!mgr) return kMgErrArg;
    om::RegistryLock lock;
    if (!gRegistry) {
        delete mgr;
        return kMgErrArg;
    }
    if (gRegistry->managers.Insert(mgr, -1)) {
        delete mgr;
        return kMgErrMemFull;
    }
    const MgErr err = mgr->Init();
    CacheClear(); // invariant 4
    return err;
}

namespace {

// OMClassMgrFromId with the registry lock held.
OMClassMgr* MgrFromIdLocked(const void* id) {
    if (!id || !gRegistry) return nullptr;
    GenericList<OMClassMgr*>& mgrs = gRegistry->managers;
    for (int32 i = 0, n = mgrs.NElts(); i < n; ++i)
        if (mgrs[i]->AcceptsId(id)) return mgrs[i];
    return nullptr;
}

} // namespace

OMClassMgr* OMClassMgrFromId(const void* id) {
    if (!id) return nullptr;
    om::RegistryLock lock;
    return MgrFromIdLocked(id);
}

OMClass* OMClassFromId(const void* id) {
    if (!id) return nullptr;
    if (OMClass* cached = CacheFind(id)) return cached; // invariant 4
    om::RegistryLock lock;
    OMClassMgr* mgr = MgrFromIdLocked(id);
    if (!mgr) return nullptr;
    OMClass* cls = mgr->FindClass(id);
    if (!cls) {
        // Making a class may build a manager's table, which changes how its
        // classes are found: the cache starts again.
        CacheClear();
        if (!mgr->MakeClass(id)) cls = mgr->FindClass(id);
    }
    CacheStore(id, cls);
    return cls;
}

OMClass* OMFindClass(const void* id) {
    om::RegistryLock lock;
    OMClassMgr* mgr = OMClassMgrFromId(id);
    return mgr ? mgr->FindClass(id) : nullptr;
}

MgErr OMDefineClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) {
    om::RegistryLock lock;
    OMClassMgr* mgr = OMClassMgrFromId(id);
    return mgr ? mgr->DefineClass(id, name, shortName, kindData) : kMgErrOMNoClassMgr;
}

MgErr OMAddParent(const void* classId, const void* parentId, int32 flags) {
    om::RegistryLock lock;
    OMClassMgr* mgr = OMClassMgrFromId(classId);
    if (!mgr) return kMgErrOMNoClassMgr;
    OMClass* cls = OMClassFromId(classId);
    OMClass* parent = OMClassFromId(parentId);
    if (!cls || !parent) return kMgErrArg;
    // A class its own parent, or a parent that descends from the class,
    // would make the parent walks endless (invariant 1): refused.
    if (cls == parent || Reaches(parent, cls)) {
        DWarn("OMAddParent: a class cannot descend from itself");
        return kMgErrArg;
    }
    if (mgr->IsAncestor(parentId, classId)) return kMgErrNone;
    OMParentLink* link = new (std::nothrow) OMParentLink(parent, flags);
    if (!link) return kMgErrMemFull;
    MgErr err = cls->Parents().Insert(link, INT32_MAX);
    link->Release();
    return err;
}

bool OMIsAncestor(const void* ancestorId, const void* classId) {
    om::RegistryLock lock;
    OMClassMgr* mgr = OMClassMgrFromId(ancestorId);
    return mgr && mgr->IsAncestor(ancestorId, classId);
}

bool OMAreRelated(const void* a, const void* b) {
    om::RegistryLock lock;
    OMClass* ca = OMClassFromId(a);
    OMClass* cb = OMClassFromId(b);
    if (!ca || !cb) return false;
    return ca == cb || Reaches(ca, cb) || Reaches(cb, ca);
}

bool OMClassImplements(const TD* a, const TD* b) {
    if (!a || !b) return false;
    const void* idb = TDGetOMId(b);
    om::RegistryLock lock;
    OMClass* cls = OMClassFromId(TDGetOMId(a));
    if (!cls) return false;
    ParamList<OMParentLink>& parents = cls->Parents();
    for (int32 i = 0, n = parents.NElts(); i < n; ++i) {
        OMParentLink* link = parents.At(i);
        if ((link->Flags() & kOMInterfaceLink) && OMIdCmp(link->Parent()->Id(), idb, 0) == 0) return true;
    }
    return false;
}

bool OMClassHasInterfaceParent(const void* id) {
    if (!id || !IsGenericClassOMIdKind(OMIdKind(id))) return false;
    om::RegistryLock lock;
    OMClass* cls = OMFindClass(id);
    if (!cls) return false;
    ParamList<OMParentLink>& parents = cls->Parents();
    for (int32 i = 0, n = parents.NElts(); i < n; ++i)
        if (parents.At(i)->Flags() & kOMInterfaceLink) return true;
    return false;
}

MgErr OMGetClassNames(const void* id, PStr name, PStr shortName) {
    om::RegistryLock lock;
    OMClassMgr* mgr = OMClassMgrFromId(id);
    if (!mgr) return kMgErrOMNoClassMgr;
    if (!OMClassFromId(id)) return kMgErrOMNoClass;
    return mgr->GetClassNames(id, name, shortName);
}

OMMember* OMFindClassMember(OMClass* cls, int32 memberId) {
    if (!cls) return nullptr;
    om::RegistryLock lock;
    ParamList<OMParentLink>& parents = cls->Parents();
    for (int32 i = 0, n = parents.NElts(); i < n; ++i) {
        OMParentLink* link = parents.At(i);
        if (link->Flags()) continue; // interface links are not searched
        if (OMMember* m = OMFindClassMember(link->Parent(), memberId)) return m;
    }
    ParamList<OMMember>& members = cls->Members();
    for (int32 i = 0, n = members.NElts(); i < n; ++i)
        if (members.At(i)->Id() == memberId) return members.At(i);
    return nullptr;
}

OMMember* OMFindMember(const void* id, int32 memberId) {
    om::RegistryLock lock;
    return OMFindClassMember(OMClassFromId(id), memberId);
}

MgErr OMAddMember(OMClass* cls, OMMember* member) {
    if (!cls || !member) return kMgErrArg;
    om::RegistryLock lock;
    ParamList<OMMember>& members = cls->Members();
    int32 i = 0, n = members.NElts();
    while (i < n && PStrCmp(members.At(i)->Name(), member->Name()) <= 0)
        ++i;
    return members.Insert(member, i);
}

void OMSetAppResFile(MCCookie file) {
    gAppResFile = file;
}

MCCookie OMAppResFile() {
    return gAppResFile;
}

// ---- Exports --------------------------------------------------------------------

extern "C" {

QX_EXPORT int32 OMEventFired(int32 refnum, uChar** className, uChar** typeName, int32 eventId, void* data) {
    DPrintf("OMEventFired was called.");
    if (!refnum || !className || !*className || !typeName || !*typeName || !data || !*static_cast<void**>(data))
        return -1;
    try {
        const uChar* cls = *className;
        const uChar* typ = *typeName;
        void* id = OMIdMakeGeneric(typ + 1, typ[0], cls + 1, cls[0], kRefGenericTag);
        if (!id) return -1;
        int32 result = -1;
        {
            om::RegistryLock lock;
            OMClass* c = OMClassFromId(id);
            OMMember* m = c ? OMFindClassMember(c, eventId) : nullptr;
            if (m) result = GenMemberFire(m, refnum, c->Id(), data);
        }
        OMIdDispose(id);
        return result;
    } catch (...) {
        return -1;
    }
}

QX_EXPORT MgErr OMGetClassPropListIds(const void*, void*, void*) {
    return kMgErrNotSupported;
}

} // extern "C"
