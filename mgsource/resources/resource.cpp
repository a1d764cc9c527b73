// The resource manager: the refnum jar (ResFileMap), its two refnum lookup
// caches, the handle cache, and every exported R call.
//
// The jar's records are {kind, file}; a refnum lookup checks the cookie's
// generation, so a closed refnum stays dead even when its slot is reused.
// The caches are changed under their own lock ("ResCacheRights", taken after
// the jar's and never around a file operation); the refnum caches are read
// without it (a sequence number detects a concurrent change) so that a
// look-up costs no locked instruction. They are emptied whenever a file or
// a loaded resource goes (close, unregister, remove, release, detach), so a
// cached pair never names a dead object. File operations lock the global
// resource-file lock inside the file objects.

#include "mgsource/resources/resource.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/RFReadWrite.h"

namespace {

struct JarRecord {
    int32 kind;
    ResFile* file;
};
static_assert(sizeof(JarRecord) == 8);

// A refnum cache is read without a lock: a reader takes a pair only when
// the sequence number was even (no write in progress) and the same before
// and after it read the pairs; writers change it under the cache lock.
struct RefnumPair {
    std::atomic<MCCookie> refnum{0};
    std::atomic<ResFile*> file{nullptr};
};

struct RefnumCache {
    std::atomic<uInt32> seq{0};
    // Counts the emptyings: a look-up that missed stores what it found only
    // if no emptying came between its jar look-up and the store, so a file
    // closed meanwhile is never put back under its dead refnum.
    std::atomic<uInt32> emptied{0};
    RefnumPair pairs[2];
    // Statistics: counted without a locked instruction, so a count may miss
    // a concurrent look-up.
    std::atomic<int32> hits{0};
    std::atomic<int32> lookups{0};
};

void Bump(std::atomic<int32>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Under the cache lock: puts (refnum, file) first, or empties the cache
// (refnum 0), moving the old first pair to second place.
void StoreRefnumPair(RefnumCache& cache, MCCookie refnum, ResFile* file, bool clear) {
    const uInt32 s = cache.seq.load(std::memory_order_relaxed);
    cache.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (clear) {
        cache.emptied.store(cache.emptied.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        for (RefnumPair& p : cache.pairs) {
            p.refnum.store(0, std::memory_order_relaxed);
            p.file.store(nullptr, std::memory_order_relaxed);
        }
        cache.hits.store(0, std::memory_order_relaxed);
        cache.lookups.store(0, std::memory_order_relaxed);
    } else {
        cache.pairs[1].refnum.store(cache.pairs[0].refnum.load(std::memory_order_relaxed), std::memory_order_relaxed);
        cache.pairs[1].file.store(cache.pairs[0].file.load(std::memory_order_relaxed), std::memory_order_relaxed);
        cache.pairs[0].refnum.store(refnum, std::memory_order_relaxed);
        cache.pairs[0].file.store(file, std::memory_order_relaxed);
    }
    cache.seq.store(s + 2, std::memory_order_release);
}

// The cached file of refnum, or none.
ResFile* FindRefnum(RefnumCache& cache, MCCookie refnum) {
    const uInt32 s = cache.seq.load(std::memory_order_acquire);
    if (s & 1) return nullptr;
    ResFile* found = nullptr;
    for (const RefnumPair& p : cache.pairs) {
        const MCCookie r = p.refnum.load(std::memory_order_relaxed);
        ResFile* f = p.file.load(std::memory_order_relaxed);
        if (r && r == refnum) {
            found = f;
            break;
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return cache.seq.load(std::memory_order_relaxed) == s ? found : nullptr;
}

struct HandlePair {
    UHandle handle = nullptr;
    ResRef ref;
};

// The refnum map: the jar of open and registered files and its two lookup
// caches. One exists from RInitResourceMgr to RFiniResourceMgr.
struct ResFileMap {
    MCCookieJar jar = nullptr;
    RefnumCache managerCache; // kind-1 lookups
    RefnumCache anyCache;     // lookups of either kind
};

ResFileMap gMap;
ThMutex gCacheLock = nullptr;
HandlePair gHandles[2];

void ResetRefnumCaches() {
    ThMutexLock lock(gCacheLock);
    StoreRefnumPair(gMap.managerCache, 0, nullptr, true);
    StoreRefnumPair(gMap.anyCache, 0, nullptr, true);
}

bool IsNull(ResFile* f) {
    return f == TheNullResFile();
}

ResFile* LookupKind1(MCCookie refnum) {
    return RLookupFile(refnum, true);
}
ResFile* LookupAny(MCCookie refnum) {
    return RLookupFile(refnum, false);
}

// Enters (h, ref) first in the handle cache; the reference moves in.
void CacheHandle(UHandle h, ResRef&& ref) {
    // The pair that falls out is dropped outside the lock: the last
    // reference may delete an entry.
    ResRef drop;
    ThMutexLock lock(gCacheLock);
    drop = std::move(gHandles[1].ref);
    gHandles[1] = std::move(gHandles[0]);
    gHandles[0].handle = h;
    gHandles[0].ref = std::move(ref);
}

MgErr HandleOf(ResRef&& ref, UHandle* h) {
    *h = ref.Get() ? ref.Get()->Handle() : nullptr;
    if (!*h) return kMgErrMemFull; // the AZ copy of mapped data could not be made
    CacheHandle(*h, std::move(ref));
    return kMgErrNone;
}

} // namespace

// ---- Start and stop ----

MgErr RInitResourceMgr() {
    if (gMap.jar) return kMgErrNone;
    if (!gCacheLock && ThMutexCreate(&gCacheLock, "ResCacheRights")) return kMgErrMemFull;
    gMap.jar = MCNewBigJar(int32(sizeof(JarRecord)));
    if (!gMap.jar) return kMgErrMemFull;
    return ResFileLockInit();
}

void RFiniResourceMgr() {
    if (!gMap.jar) return;
    UHandle list = nullptr;
    if (MCGetCookieList(gMap.jar, &list)) {
        DWarn("ResFileMap::~ResFileMap. Bad Cookie Jar()");
    } else {
        int32 count = 0;
        std::memcpy(&count, *list, 4);
        if (count > 0) DWarnInternal("The Resource Manager is being shut down with open files!");
    }
    if (list) AZDisposeHandle(list);
    RResetHandleCache();
    ResetRefnumCaches();
    MCDisposeJar(gMap.jar);
    gMap.jar = nullptr;
    ResFileLockFini();
    ThMutexDestroy(gCacheLock);
    gCacheLock = nullptr;
}

// ---- Refnums and handles ----

MCCookie RRegisterFile(ResFile* file, int32 kind) {
    if (!gMap.jar || !file) return 0;
    const JarRecord rec{kind, file};
    return MCNewCookie(gMap.jar, &rec);
}

void RUnregisterFile(MCCookie refnum) {
    if (gMap.jar && refnum) MCDisposeCookie(gMap.jar, refnum, nullptr);
    ResetRefnumCaches();
    RResetHandleCache();
}

ResFile* RLookupFile(MCCookie refnum, bool managerOnly) {
    RefnumCache& cache = managerOnly ? gMap.managerCache : gMap.anyCache;
    Bump(cache.lookups);
    if (ResFile* hit = refnum ? FindRefnum(cache, refnum) : nullptr) {
        Bump(cache.hits);
        return hit;
    }
    // Taken before the jar is asked: a close disposes the cookie before it
    // empties the caches.
    const uInt32 emptied = cache.emptied.load(std::memory_order_acquire);
    JarRecord rec{};
    if (!gMap.jar || !refnum || MCGetCookieInfo(gMap.jar, refnum, &rec) || !rec.file) return TheNullResFile();
    if (managerOnly && rec.kind != kResRefKindManager) return TheNullResFile();
    ThMutexLock lock(gCacheLock);
    if (cache.emptied.load(std::memory_order_relaxed) == emptied) StoreRefnumPair(cache, refnum, rec.file, false);
    return rec.file;
}

void RResetHandleCache() {
    // The references are dropped outside the lock: the last one may delete
    // an entry, which must not happen with the cache lock held.
    ResRef drop[2];
    {
        ThMutexLock lock(gCacheLock);
        for (int i = 0; i < 2; i++) {
            drop[i] = gHandles[i].ref;
            gHandles[i].ref.Release();
            gHandles[i].handle = nullptr;
        }
    }
}

ResRef RLookupHandle(UHandle h) {
    if (h) {
        ThMutexLock lock(gCacheLock);
        for (const HandlePair& p : gHandles)
            if (p.handle && p.handle == h) return p.ref;
    }
    if (!h || !gMap.jar) return NullResEntryRef();
    UHandle list = nullptr;
    if (MCGetCookieList(gMap.jar, &list)) {
        if (list) AZDisposeHandle(list);
        return NullResEntryRef();
    }
    int32 count = 0;
    std::memcpy(&count, *list, 4);
    ResRef found;
    for (int32 i = count - 1; i >= 0 && !found.Get(); i--) {
        MCCookie c;
        std::memcpy(&c, *list + 4 + 4 * i, 4);
        JarRecord rec{};
        if (MCGetCookieInfo(gMap.jar, c, &rec) || !rec.file) continue;
        ResRef ref;
        if (rec.file->RFindHandle(h, &ref) == kMgErrNone) found = ref;
    }
    AZDisposeHandle(list);
    if (!found.Get()) return NullResEntryRef();
    ThMutexLock lock(gCacheLock);
    gHandles[1] = gHandles[0];
    gHandles[0].handle = h;
    gHandles[0].ref = found;
    return found;
}

extern "C" {

// ---- Opening, creating, closing ----

MgErr ROpenFile(Path path, int32 mode, MCCookie* refnum, uInt32* type, uInt32* creator) {
    if (!refnum) return kMgErrArg;
    *refnum = 0;
    QXResFile* file = nullptr;
    MgErr err = ResFileFactory::OpenByPath(path, mode, &file, type, creator);
    if (err) return err;
    *refnum = RRegisterFile(file, kResRefKindManager);
    if (!*refnum) {
        delete file;
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

MgErr ROpenFileFDOrMem(File fd, int32 mode, MCCookie* refnum, uInt32* type, uInt32* creator, UHandle mem,
                       int32 memKind) {
    if (!refnum) return kMgErrArg;
    *refnum = 0;
    QXResFile* file = nullptr;
    const MgErr err = mem ? ResFileFactory::OpenFromMemory(ZoneHandle(mem, memKind), &file, type, creator)
                          : ResFileFactory::OpenFromFD(fd, mode, &file, type, creator);
    if (err) return err;
    *refnum = RRegisterFile(file, kResRefKindManager);
    if (!*refnum) {
        delete file;
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

MgErr ROpenAppResFile(Path path, int32 mode, MCCookie* refnum) {
    if (!refnum) return kMgErrArg;
    *refnum = 0;
    QXResFile* file = nullptr;
    const MgErr err = QXResFile::ROpenAppResFile(path, mode, &file);
    if (err) return err;
    *refnum = RRegisterFile(file, kResRefKindManager);
    if (!*refnum) {
        delete file;
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

MgErr RCreateFile(Path path, int32 createAlways, uInt32 creator, uInt32 type, int32 permissions) {
    uChar bytes[kResHeaderSize];
    ResHeaderToBytes(ResEmptyHeader(type, creator), bytes);
    auto writeHeader = [&bytes](File f, bool flush) {
        int32 put = 0;
        MgErr err = FMWrite(f, kResHeaderSize, &put, bytes);
        if (!err && put != kResHeaderSize) err = kMgErrIO;
        if (!err && flush) err = FFlush(f);
        const MgErr closeErr = FMClose(f);
        return err ? err : closeErr;
    };
    File f = nullptr;
    if (createAlways) {
        // A file already there stays whole until the new one, complete and
        // on the disk, takes its name; a folder that takes no new file, or
        // a path too long for a temporary name beside it, is written in
        // place.
        Path temp = nullptr;
        MgErr err = FCreateBeside(path, &f, &temp);
        if (!err) {
            err = writeHeader(f, true);
            if (!err) err = FReplaceWith(temp, path);
            if (err) FRemove(temp);
            FDestroyPath(&temp);
            return err;
        }
        if (err != kMgErrNoPerm && err != kMgErrArg) return err;
    }
    const MgErr err = FOpenOrCreate(&f, path, permissions, kFMOpenReadWrite, kFMDenyNone, nullptr, createAlways ? 1 : 0,
                                    creator, type);
    return err ? err : writeHeader(f, false);
}

MgErr RGetFileType(Path path, uInt32* type, uInt32* creator) {
    if (type) *type = 0;
    if (creator) *creator = 0;
    File f = nullptr;
    MgErr err = FMOpen(&f, path, kFMOpenRead, kFMDenyNone);
    if (err) return err;
    ResFileIO io(f, kFMOpenRead, true); // closes the file when it goes
    ResFileHeader h;
    int32 base = 0;
    err = QXResFile::ReadRsrcHeader(&io, &h, &base);
    if (err) return err;
    if (type) *type = h.fileType;
    if (creator) *creator = h.creator;
    return kMgErrNone;
}

MgErr RCloseFile(MCCookie refnum) {
    ResFile* file = LookupKind1(refnum);
    if (IsNull(file)) return kMgErrNotResFile;
    const MgErr err = file->Close();
    RUnregisterFile(refnum);
    delete file; // also when the changes could not be written
    return err;
}

MgErr RUpdateFile(MCCookie refnum) {
    return LookupKind1(refnum)->RUpdateFile();
}

// ---- Getting resources ----

MgErr RGet(MCCookie refnum, uInt32 type, int32 id, UHandle* h) {
    if (!h) return kMgErrArg;
    *h = nullptr;
    ResRef ref;
    ResFile* file = LookupAny(refnum);
    if (QXResFile* qx = file->AsQXResFile()) {
        // Look-up and handle in one lock round of the file.
        const MgErr err = qx->RGetHandle(type, id, &ref, h);
        if (err) return err;
        if (!*h) return kMgErrMemFull; // the AZ copy of mapped data could not be made
        CacheHandle(*h, std::move(ref));
        return kMgErrNone;
    }
    const MgErr err = file->RGet(type, id, &ref);
    return err ? err : HandleOf(std::move(ref), h);
}

MgErr RGetNamed(MCCookie refnum, uInt32 type, ConstPStr name, UHandle* h) {
    if (!h) return kMgErrArg;
    *h = nullptr;
    ResRef ref;
    const MgErr err = LookupAny(refnum)->RGetNamed(type, name, &ref);
    return err ? err : HandleOf(std::move(ref), h);
}

MgErr RGetInd(MCCookie refnum, uInt32 type, int32 index, UHandle* h) {
    if (!h) return kMgErrArg;
    *h = nullptr;
    ResRef ref;
    const MgErr err = LookupKind1(refnum)->RGetInd(type, index, &ref);
    return err ? err : HandleOf(std::move(ref), h);
}

MgErr RGetString(MCCookie refnum, int32 id, UHandle* h) {
    return RGet(refnum, FourCC("STR "), id, h);
}

MgErr RCopyString(MCCookie refnum, int32 id, PStr buf) {
    if (buf) buf[0] = 0;
    ResFile* file = LookupAny(refnum);
    if (IsNull(file)) return kMgErrNoMatch;
    RFReadWrite reader(file);
    return reader.CopyString(id, buf);
}

MgErr RGetIndStringEx(MCCookie refnum, ConstPStr* out, int32 id, int32 index, uInt32 type) {
    return LookupAny(refnum)->RGetIndStrAddr(out, id, index, type);
}

MgErr RGetIndString(MCCookie refnum, PStr buf, int32 id, int32 index) {
    if (buf) buf[0] = 0;
    ResFile* file = LookupAny(refnum);
    if (IsNull(file)) return kMgErrNoMatch;
    RFReadWrite reader(file);
    return reader.GetIndString(id, index, buf);
}

MgErr RGetIndLStr(MCCookie refnum, LStrHandle* out, uInt32 type, int32 id, int32 index) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    ResFile* file = LookupAny(refnum);
    if (IsNull(file)) return kMgErrNoMatch;
    RFReadWrite reader(file);
    return reader.GetIndLStr(type, id, index, out);
}

MgErr RGetPath(MCCookie refnum, uInt32 type, int32 id, Path* out) {
    if (!out) return kMgErrArg;
    ResFile* file = LookupAny(refnum);
    if (IsNull(file)) {
        *out = nullptr;
        return kMgErrNoMatch;
    }
    RFReadWrite reader(file);
    return reader.GetPath(type, id, out);
}

// ---- Changing files ----

MgErr RAdd(UHandle h, MCCookie refnum, uInt32 type, int32 id, ConstPStr name) {
    return LookupKind1(refnum)->RAdd(h, type, id, name);
}

MgErr RRemove(UHandle h, MCCookie refnum) {
    ResFile* file = LookupKind1(refnum);
    if (IsNull(file)) return kMgErrNotResFile;
    const ResRef ref = RLookupHandle(h);
    RResetHandleCache();
    if (!ref.Get() || ref.Get() == NullResEntryRef().Get()) return kMgErrNoMatch;
    return file->RRemove(ref, true);
}

MgErr RCount(MCCookie refnum, uInt32 type, int32* count) {
    return LookupKind1(refnum)->RCount(type, count);
}

MgErr RCountTypes(MCCookie refnum, int32* count) {
    return LookupKind1(refnum)->RCountTypes(count);
}

MgErr RGetIndType(MCCookie refnum, uInt32* type, int32 index) {
    return LookupKind1(refnum)->RGetIndType(type, index);
}

int32 RUniqueID(MCCookie refnum, uInt32 type) {
    return LookupKind1(refnum)->RUniqueID(type);
}

MgErr RGetModDate(Path path, MCCookie refnum, uInt32* date, int32* readOnly) {
    if (refnum) return LookupKind1(refnum)->RGetModDate(path, date, readOnly);
    return ResFileFactory::RGetModDate(path, date, readOnly);
}

MgErr RGetFileAttrs(MCCookie refnum, int32* attrs) {
    return LookupKind1(refnum)->RGetFileAttrs(attrs);
}

MgErr RSetFileAttrs(MCCookie refnum, int32 attrs) {
    return LookupKind1(refnum)->RSetFileAttrs(attrs);
}

MgErr RPreAllocFile(MCCookie refnum, int32 bytes) {
    return LookupKind1(refnum)->RPreAllocFile(bytes);
}

int32 RLoad(...) {
    return -1;
}
int32 RWrite(...) {
    return -1;
}

// ---- Data handles ----

MgErr RGetInfo(UHandle h, int32* id, uInt32* type, PStr name) {
    return RLookupHandle(h)->RGetInfo(id, type, name);
}

MgErr RGetAttrs(UHandle h, int32* attrs) {
    return RLookupHandle(h)->RGetAttrs(attrs);
}

MgErr RSetAttrs(UHandle h, int32 attrs) {
    return RLookupHandle(h)->RSetAttrs(attrs);
}

MgErr RSize(UHandle h, int32* size) {
    return RLookupHandle(h)->RSize(size);
}

MgErr RChanged(UHandle h) {
    return RLookupHandle(h)->RChanged();
}

MgErr RDetach(UHandle h) {
    const ResRef ref = RLookupHandle(h);
    RResetHandleCache();
    return ref->RDetach();
}

MgErr RRelease(UHandle h) {
    const ResRef ref = RLookupHandle(h);
    RResetHandleCache();
    return ref->RRelease();
}

} // extern "C"
