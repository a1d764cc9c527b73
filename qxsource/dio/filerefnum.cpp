// File refnums. Owns the file-refnum jar (one MCCookieJar of 4-byte records,
// each the handle of a FileRefNumRec) and the file-I/O start-up, which also
// fills the posted-record cache (postproc). The jar has its own lock. Clumps
// may use one refnum at once, and one of them (or the close at its VI's end)
// may close it while the others still use it: the close lock makes looking
// a record up together with counting the use one step, and closing or
// disposing the refnum another. A close removes the cookie at once; when
// operations still use the record, the last of them closes its file and
// frees it. The jar pointer and the close lock are written by start-up and
// shut-down only, when no clump runs.
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/filerefnumseams.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/connect.h"
#include "qxapi/cookie.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxsource/base/path.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/dio/datalog.h"
#include "qxsource/dio/filerts.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/mechfactory.h"
#include "qxsource/exec/vistate.h"

namespace {

// Whether the refnum names a live queue or notifier of the factory.
bool MechRefnumLive(MechFactory* f, uInt32 refnum) {
    MechUnit* unit = nullptr;
    if (!f || !refnum || f->Lookup(int32(refnum), &unit) != 0 || !unit) return false;
    f->Unuse(unit);
    return true;
}

std::atomic<MCCookieJar> gJar{nullptr};
std::atomic<ThMutex> gCloseLock{nullptr};
bool gStarted = false;

constexpr uChar kVILibName[] = "\x06vi.lib";

// The operations under way on a record, and what the last of them does
// when the refnum went meanwhile.
struct RecordUses {
    int32 count = 0;
    bool exclusive = false;
    bool gone = false;      // the cookie is disposed: the last use frees the record
    bool closeFile = false; // ... and closes its file first
};
using UseTable = std::unordered_map<FileRefNumHandle, RecordUses>;
// Under the close lock. A record's entry is made by its first use and
// removed when the record is freed (or at shut-down).
UseTable* gUses = nullptr;

MgErr FreeRecord(FileRefNumHandle rec) {
    if (!rec) return kMgErrNone;
    if ((*rec)->path) FDestroyPath(&(*rec)->path);
    return AZDisposeHandle(reinterpret_cast<UHandle>(rec));
}

// Under the close lock: the uses of a record, or null when it has none.
RecordUses* UsesOf(FileRefNumHandle rec) {
    if (!gUses) return nullptr;
    auto it = gUses->find(rec);
    return it == gUses->end() || it->second.count == 0 ? nullptr : &it->second;
}

// Under the close lock.
void ForgetUses(FileRefNumHandle rec) {
    if (gUses) gUses->erase(rec);
}

// Under the close lock. With operations still using the record, only the
// cookie goes now; the last of them frees the record (closing its file
// first when closeFile is set).
MgErr DisposeRefNumLocked(FileRefNum refnum, bool closeFile) {
    MCCookieJar jar = gJar.load(std::memory_order_acquire);
    if (!jar) return kMgErrArg;
    FileRefNumHandle rec = nullptr;
    if (MgErr err = MCDisposeCookie(jar, refnum, &rec)) return err;
    if (RecordUses* uses = UsesOf(rec)) {
        uses->gone = true;
        uses->closeFile = closeFile;
        return kMgErrNone;
    }
    ForgetUses(rec);
    return FreeRecord(rec);
}

} // namespace

FileRefNumHandle FileRefNumRecord(FileRefNum refnum) {
    MCCookieJar jar = gJar.load(std::memory_order_acquire);
    if (!jar || !refnum) return nullptr;
    FileRefNumHandle rec = nullptr;
    if (MCGetCookieInfo(jar, refnum, &rec) != kMgErrNone) return nullptr;
    return rec;
}

FileRefNumUse::FileRefNumUse(FileRefNum refnum, Kind kind) {
    ThMutex lock = gCloseLock.load(std::memory_order_acquire);
    if (!lock) return;
    ThMutexLock hold(lock);
    FileRefNumHandle rec = FileRefNumRecord(refnum);
    if (!rec) return;
    RecordUses* uses = nullptr;
    try {
        if (!gUses) gUses = new UseTable;
        uses = &(*gUses)[rec];
    } catch (const std::bad_alloc&) {
        mErr = kMgErrMemFull;
        return;
    }
    // A conversion replacing the file keeps every other operation out.
    if (uses->exclusive) return;
    if (kind == kExclusive && uses->count > 0) {
        mErr = kMgErrNoPerm;
        return;
    }
    ++uses->count;
    uses->exclusive = kind == kExclusive;
    mExclusive = uses->exclusive;
    mRec = rec;
    mErr = kMgErrNone;
}

FileRefNumUse::~FileRefNumUse() {
    if (!mRec) return;
    bool closeFile = false;
    {
        ThMutexLock hold(gCloseLock.load(std::memory_order_acquire));
        if (!gUses) return;
        auto it = gUses->find(mRec);
        if (it == gUses->end()) return;
        RecordUses& uses = it->second;
        if (mExclusive) uses.exclusive = false;
        if (--uses.count > 0 || !uses.gone) return;
        closeFile = uses.closeFile;
        gUses->erase(it);
    }
    // The refnum was closed while this operation ran: nothing else reaches
    // the record now.
    if (closeFile) FMClose((*mRec)->fd);
    FreeRecord(mRec);
}

extern "C" {

Bool32 FIsARefNum(FileRefNum refnum) noexcept {
    return RefNumIsValid(refnum, kRefKindByteStream, 0);
}

MgErr FNewRefNum(Path path, File fd, FileRefNum* refnum) noexcept {
    if (!refnum) return kMgErrArg;
    *refnum = 0;
    MCCookieJar jar = gJar.load(std::memory_order_acquire);
    if (!jar) return kMgErrArg;
    auto rec = reinterpret_cast<FileRefNumHandle>(AZNewHClr(sizeof(FileRefNumRec)));
    if (!rec) return kMgErrMemFull;
    Path copy = nullptr;
    if (path) {
        copy = FEmptyPath(nullptr);
        if (!copy || FPathCpy(copy, path) != kMgErrNone) {
            if (copy) FDestroyPath(&copy);
            AZDisposeHandle(reinterpret_cast<UHandle>(rec));
            return kMgErrMemFull;
        }
    }
    (*rec)->path = copy;
    (*rec)->fd = fd;
    (*rec)->curRecord = 0;
    MCCookie c = MCNewCookie(jar, &rec);
    if (!c) {
        FreeRecord(rec);
        return kMgErrMemFull;
    }
    *refnum = c;
    return kMgErrNone;
}

MgErr FDisposeRefNum(FileRefNum refnum) noexcept {
    ThMutexLock hold(gCloseLock.load(std::memory_order_acquire));
    return DisposeRefNumLocked(refnum, false);
}

// The two queries read the record under the close lock, so a close on
// another clump cannot free it while they copy from it.
MgErr FRefNumToFD(FileRefNum refnum, File* fd) noexcept {
    if (!fd) return kMgErrArg;
    *fd = nullptr;
    ThMutexLock hold(gCloseLock.load(std::memory_order_acquire));
    FileRefNumHandle rec = FileRefNumRecord(refnum);
    if (!rec) return kMgErrArg;
    *fd = (*rec)->fd;
    return kMgErrNone;
}

MgErr FRefNumToPath(FileRefNum refnum, Path path) noexcept {
    ThMutexLock hold(gCloseLock.load(std::memory_order_acquire));
    FileRefNumHandle rec = FileRefNumRecord(refnum);
    MgErr err = rec ? FPathCpy(path, (*rec)->path) : MgErr(kMgErrArg);
    if (err && path) FNotAPath(path);
    return err;
}

MgErr FArrToPath(UHandle names, Bool32 relative, Path path) noexcept {
    if (!path) return kMgErrArg;
    Path p = path;
    return RTFileArrayToPath(names, uChar(relative ? 1 : 0), &p);
}

MgErr FPathToArr(Path path, Bool32* relative, UHandle names) noexcept {
    uChar rel = 0;
    UHandle h = names;
    MgErr err = RTFilePathToArray(path, &rel, names ? &h : nullptr);
    if (relative) *relative = rel ? 1 : 0;
    return err;
}

MgErr FPVILib(Path path) noexcept {
    if (!path) return kMgErrArg;
    MgErr err = FGetLibDir(path);
    if (!err) err = FAppendName(path, kVILibName);
    if (err) FNotAPath(path);
    return err;
}

MgErr FOpenRefNumByMode(Path path, uChar mode, uChar access, FileRefNum* refnum) noexcept {
    if (refnum) *refnum = 0;
    if (!refnum || access > 3 || !FIsAPath(path) || mode > 4) return kMgErrArg;
    File fd = nullptr;
    MgErr err = kMgErrNone;
    const int32 perm = FGetDefPerm(0666);
    // A new file is empty: write-truncate access creates it for writing.
    const int32 createAccess = access == kFMOpenWriteTruncate ? int32(kFMOpenWrite) : int32(access);
    switch (mode) {
    case 0:
        err = FMOpen(&fd, path, access, kFMDenyNone);
        break;
    case 1:
        err = FMOpen(&fd, path, access, kFMDenyNone);
        if (err == kMgErrNotFound) err = FCreate(&fd, path, perm, createAccess, kFMDenyNone, nullptr);
        break;
    case 2:
    case 3:
        err = FMOpen(&fd, path, access, kFMDenyNone);
        if (!err) {
            err = FSetEOF(fd, 0);
            if (err) {
                FMClose(fd);
                fd = nullptr;
            }
        } else if (err == kMgErrNotFound) {
            err = FCreate(&fd, path, perm, createAccess, kFMDenyNone, nullptr);
        }
        break;
    default:
        err = FCreate(&fd, path, perm, createAccess, kFMDenyNone, nullptr);
        break;
    }
    if (err) return err;
    err = FNewRefNum(path, fd, refnum);
    if (err) FMClose(fd);
    return err;
}

int32 FCloseRefNum(int32 refnum) noexcept {
    ThMutexLock hold(gCloseLock.load(std::memory_order_acquire));
    FileRefNumHandle rec = FileRefNumRecord(FileRefNum(refnum));
    if (!rec) return kMgErrArg;
    // Operations on other clumps still using the file: the refnum goes now
    // and the last of them closes the file.
    if (UsesOf(rec)) return DisposeRefNumLocked(FileRefNum(refnum), true);
    if (MgErr err = FMClose((*rec)->fd)) return err;
    return DisposeRefNumLocked(FileRefNum(refnum), true);
}

MgErr RTFileClose(FileRefNum refnum) noexcept {
    RTSetCleanupProc(&FCloseRefNum, int32(refnum), kCleanRemove);
    return FCloseRefNum(int32(refnum));
}

extern "C++" {
namespace {
Bool32 NoTesslineRefnum(uInt32) {
    return 0;
}
const RefNumTesslineSeams kRefNumTesslineLeast = {NoTesslineRefnum};
} // namespace
QXSeam<RefNumTesslineSeams> gRefNumTesslineSeams{&kRefNumTesslineLeast};
}

Bool32 RefNumIsValid(uInt32 refnum, int32 kind, int32 refClass) noexcept {
    switch (kind) {
    case kRefKindDataLog:
    case kRefKindByteStream: {
        MCCookieJar jar = gJar.load(std::memory_order_acquire);
        return jar && refnum && MCIsACookie(jar, refnum) ? 1 : 0;
    }
    case kRefKindDevice:
    case kRefKindVidra:
        return refnum != 0;
    case kRefKindOccurrence:
        return IsOccurrence(Occurrence(refnum)) ? 1 : 0;
    case kRefKindTCP:
    case kRefKindUDP:
    case kRefKindIrda:
        return NCIsConn(refnum) ? 1 : 0;
    case kRefKindQXObject:
        if (refClass == 1) return IsAQXAppRef(int32(refnum)) ? 1 : 0;
        if (refClass == 2) return IsAVIRef(int32(refnum)) ? 1 : 0;
        if (refClass > 2) return IsAQXObjRef(int32(refnum)) ? 1 : 0;
        DWarn("bad kQXObjRefNumKind %d", int(refClass));
        return 0;
    case kRefKindNotifier:
        return MechRefnumLive(TheNotifierFactory(), refnum) ? 1 : 0;
    case kRefKindQueue:
        return MechRefnumLive(TheQueueFactory(), refnum) ? 1 : 0;
    case kRefKindEventReg:
        return refnum && IsRegRefnum(int32(refnum)) ? 1 : 0;
    case kRefKindUserEvent:
        return refnum && IsUserEventRefnum(int32(refnum)) ? 1 : 0;
    case kRefKindUntyped:
    case kRefKindDotNet:
        return 0;
    case kRefKindMenu:
        return RTMenuIsValid(MCCookie(refnum)) ? 1 : 0;
    case kRefKindGeneric:
    case kRefKindGenericTag:
    case kRefKindGenericDeepCopy:
    case kRefKindGenericByRefFlatten:
    case kRefKindGenericTagByRefFlatten:
        return GenRefnumIsValid(reinterpret_cast<RefObj*>(uintptr_t(refnum))) ? 1 : 0;
    case kRefKindVISA:
    case kRefKindIVI:
        return VisaRefnumIsValid(reinterpret_cast<RefObj*>(uintptr_t(refnum))) ? 1 : 0;
    case kRefKindTessline:
        return gRefNumTesslineSeams.Now().isValid(refnum) ? 1 : 0;
    default:
        DWarn("bad refnum kind %d", int(kind));
        return 0;
    }
}

} // extern "C"

MgErr FileIOInit() {
    if (gStarted) return kMgErrNone;
    // The target has one local file system and nothing to select; the jar is
    // made whatever a selection would have answered, so that file refnums
    // always work once file I/O has started.
    if (MgErr err = DatalogInit()) {
        FileIOUninit();
        return err;
    }
    if (MgErr err = PostedProcCacheInit()) {
        FileIOUninit();
        return err;
    }
    if (!gCloseLock.load(std::memory_order_acquire)) {
        ThMutex lock = nullptr;
        if (ThMutexCreate(&lock, "file refnum close") != kMgErrNone || !lock) {
            FileIOUninit();
            return kMgErrMemFull;
        }
        gCloseLock.store(lock, std::memory_order_release);
    }
    if (!gJar.load(std::memory_order_acquire)) {
        MCCookieJar jar = MCNewJar();
        if (!jar) {
            FileIOUninit();
            return kMgErrMemFull;
        }
        gJar.store(jar, std::memory_order_release);
    }
    gStarted = true;
    return kMgErrNone;
}

MgErr FileIOUninit() {
    MCCookieJar jar = gJar.exchange(nullptr, std::memory_order_acq_rel);
    if (jar) MCDisposeJar(jar);
    delete gUses;
    gUses = nullptr;
    if (ThMutex lock = gCloseLock.exchange(nullptr, std::memory_order_acq_rel)) ThMutexDestroy(lock);
    MgErr err = PostedProcCacheUninit();
    DatalogUninit();
    gStarted = false;
    return err;
}

bool FileIOStarted() {
    return gStarted;
}
