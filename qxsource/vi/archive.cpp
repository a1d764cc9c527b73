// VI library archives: the directory, the one-archive cache, member
// extraction into memory or temporary files, look-ups, listing, file
// information and the clean-up at shutdown.
//
// Calls the resource manager (archives and members are resource files),
// the file manager (temporary and destination files), the configuration
// ("maxVISizeForMemoryUncompress") and, through archiveservices.h, the VI
// objects, the application and the execution system.
//
// Invariants:
//  1. The cache holds at most one archive, opened for reading; gCacheLock
//     guards the cache record and the cache-enable count. An archive's
//     resource file is closed only once no caller that was handed it is
//     still using it: an archive flushed from the cache while borrowed
//     waits in gDetached for its last CloseArchive (threads other than the
//     main thread open archives too).
//  2. Every directory entry is read through DirEntryOffsets, which only
//     yields entries lying wholly inside the directory data; a bad entry
//     makes that member unusable and leaves the others alone.
//  3. A temporary member file is created with no sharing, so while its
//     member is open no other extraction can create it again: a busy name
//     moves the extraction on to the next numbered name. Every name made is
//     remembered and removed at shutdown; a failed extraction removes its
//     file at once. gTempLock guards the name table.

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "mgsource/text/support2.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/archivedir.h"
#include "qxsource/vi/archiveservices.h"

using namespace qxarchive;

namespace {

// ---- The cache (invariant 1) ----
struct ArchiveCache {
    MCCookie rf = 0;
    Path path = nullptr;
    uInt32 type = 0;
    uInt32 creator = 0;
    int32 state = 0; // 0 empty, 1 holds an archive opened for reading
    // Set to 1 when an archive is opened with caching enabled, raised by each cache hit and
    // lowered by CloseArchive while caching is enabled. It only drives the report in FlushLocked;
    // borrowers decides whether the file may be closed.
    int32 useCount = 0;
    int32 borrowers = 0; // OpenArchive answers not yet given back by CloseArchive
};
// A flushed archive still borrowed: closed by its last CloseArchive.
struct DetachedArchive {
    MCCookie rf;
    int32 borrowers;
};
std::mutex gCacheLock;
ArchiveCache gCache;
int32 gCacheEnable = 0;
// Also guarded by gCacheLock. An entry has at least one borrower and is erased by the CloseArchive
// that brings the count to 0.
std::vector<DetachedArchive> gDetached;

// With gCacheLock held.
void FlushLocked() {
    if (gCache.state == 1) {
        if (gCache.useCount > 1) DPrintf("Multiple people are referencing an archive being flushed.");
        // Borrowers still hold this cookie, so the duty to close the file moves to gDetached with
        // their count; without borrowers it is closed at once.
        if (gCache.borrowers > 0)
            gDetached.push_back({gCache.rf, gCache.borrowers});
        else
            RCloseFile(gCache.rf);
    }
    gCache.state = 0;
    gCache.rf = 0;
    gCache.useCount = 0;
    gCache.borrowers = 0;
    FDestroyPath(&gCache.path);
}

// ---- Settings ----
std::atomic<int32> gMemoryLimit{-1}; // -1: not read yet

// ---- Temporary member files (invariant 3) ----
enum TempKind { kTempVI, kTempControl, kTempSubLib, kTempKinds };
// The number of names tried for each kind. With all 16 busy, an extraction ends with the error of
// the last attempt.
constexpr int32 kTempSlots = 16;
// Indexed by TempKind, as is kTempReport: both must keep the order of the enum.
const char* const kTempExt[kTempKinds] = {"vi", "ctl", "qsb"};
const char* const kTempReport[kTempKinds] = {"error removing archive.vi: %ld", "error removing archive.ctl: %ld",
                                             "error removing archive.qsb: %ld"};
struct TempSlot {
    // Made once by TempPath and owned by the slot until CleanUpArchive; others get copies.
    Path path = nullptr;
    // Set once a file of this name has been created, so that CleanUpArchive tries to remove it. It
    // stays set even when a failed extraction has already removed the file.
    bool created = false;
};
std::mutex gTempLock;
TempSlot gTemp[kTempKinds][kTempSlots];

// A type that is neither the sub-library nor the control type, 0 included, is treated as a VI.
TempKind TempKindOf(uInt32 type) {
    if (type == kArchiveSubLibType) return kTempSubLib;
    if (type == kArchiveControlType) return kTempControl;
    return kTempVI;
}

// A copy of the path of a slot ("uarc%ld.vi", "uarc2%ld.vi", "uarc3%ld.vi",
// ...), made on first need and kept.
MgErr TempPath(TempKind kind, int32 slot, Path* out) {
    std::lock_guard<std::mutex> lock(gTempLock);
    TempSlot& s = gTemp[kind][slot];
    if (!s.path) {
        char pattern[32];
        // The doubled percent sign comes out of SPrintf as a plain one, which leaves a %ld in the
        // pattern given to FMakeTempPath. Slot 1 of the control kind gives "uarc2%ld.ctl".
        if (slot == 0)
            SPrintf(pattern, "uarc%%ld.%s", kTempExt[kind]);
        else
            SPrintf(pattern, "uarc%d%%ld.%s", int(slot + 1), kTempExt[kind]);
        s.path = FMakeTempPath(pattern, nullptr);
        if (!s.path) return kMgErrMemFull;
    }
    *out = s.path;
    // FPathToPath replaces the slot's path in *out with a copy, which the caller destroys. On
    // failure *out must not be destroyed, for the slot still owns its path.
    return FPathToPath(out);
}

void MarkTempCreated(TempKind kind, int32 slot) {
    std::lock_guard<std::mutex> lock(gTempLock);
    gTemp[kind][slot].created = true;
}

// On success *data points into the directory resource, so it holds only as long as that handle
// stays loaded and in place.
MgErr CheckedDir(MCCookie rf, UHandle* dir, ConstUPtr* data, int32* size) {
    MgErr err = LoadDir(rf, dir);
    if (err) return err;
    *data = **dir;
    *size = AZGetHandleSize(*dir);
    return *size < 0 ? kMgErrCorrupt : kMgErrNone;
}

// The directory entry of a name (when given) or of an id; *dir (optional)
// receives the directory resource.
MgErr FindEntryOf(MCCookie rf, ConstPStr name, int32 id, DirEntry* e, UHandle* dirOut = nullptr) {
    // The name wins when both are given. The entry's name field points into the directory data and
    // is not a copy.
    UHandle dir;
    ConstUPtr data;
    int32 size;
    MgErr err = CheckedDir(rf, &dir, &data, &size);
    if (err) return err;
    err = name ? FindEntryByName(data, size, name, e) : FindEntryById(data, size, id, e);
    if (!err && dirOut) *dirOut = dir;
    return err;
}

// The member's bytes into a new file at an open descriptor; the resource
// file opened over it (which then owns the descriptor).
MgErr WriteAndOpen(const MemberData& m, File fd, MCCookie* rfOut) {
    MgErr err;
    {
        // The block ends the buffer's life before the descriptor is rewound and read again. Flush
        // runs even after a failed write, but the first error is the one kept.
        FileOutputBuf out(fd);
        err = WriteMemberData(m, &out);
        const MgErr flushErr = out.Flush();
        if (!err) err = flushErr;
    }
    if (!err) err = FMSeek(fd, 0, kFMFromStart);
    // Only a successful open takes over the descriptor. After any error it is still the caller's
    // to close, as ExtractToTemp does.
    if (!err) err = ROpenFileFDOrMem(fd, kFMOpenRead, rfOut, nullptr, nullptr, nullptr, 0);
    return err;
}

MgErr ExtractToTemp(const MemberData& m, uInt32 type, MCCookie* rfOut) {
    const TempKind kind = TempKindOf(type);
    MgErr err = kMgErrIO;
    for (int32 slot = 0; slot < kTempSlots; slot++) {
        Path path = nullptr;
        if ((err = TempPath(kind, slot, &path))) return err;
        File fd = nullptr;
        err = FCreateAlways(&fd, path, FGetDefPerm(0666), kFMOpenReadWrite, kFMDenyReadWrite, nullptr);
        // The file is created with sharing denied, so a name in use by an open member fails with
        // one of these two errors and the next slot is tried. Any other error ends the extraction.
        if (err == kMgErrIO || err == kMgErrNoPerm) {
            // Busy: another extraction's member is open from it.
            FDestroyPath(&path);
            continue;
        }
        if (!err) {
            // Marked before the content is written, so that shutdown still knows the name if the
            // removal below does not succeed.
            MarkTempCreated(kind, slot);
            err = WriteAndOpen(m, fd, rfOut);
            // The descriptor was not taken over, so it is closed here, and before the removal,
            // since an open file cannot be removed on every platform.
            if (err) {
                FMClose(fd);
                FRemove(path);
            }
        }
        FDestroyPath(&path);
        return err;
    }
    return err;
}

MgErr ExtractToMemory(const MemberData& m, MCCookie* rfOut) {
    // m.size is the unpacked size, for compressed data too, so the image fits the block without
    // resizing.
    UHandle h = AZNewHandle(m.size);
    if (!h) return kMgErrMemFull;
    MgErr err;
    {
        // The buffer writes straight into the block of h, so h must be neither resized nor
        // disposed while the buffer exists.
        StaticOutputBuf out(*h, m.size);
        err = WriteMemberData(m, &out);
    }
    QXResFile* file = nullptr;
    if (!err) err = ResFileFactory::OpenFromMemory(ZoneHandle(h, ZoneHandle::kAZ), &file, nullptr, nullptr);
    if (err) {
        AZDisposeHandle(h); // not taken: the image is still ours
        return err;
    }
    // The open file owns the image now: a failed registration frees both.
    *rfOut = RRegisterFile(file, kResRefKindManager);
    if (!*rfOut) {
        delete file;
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

MgErr ExtractToFile(const DirEntry& e, const MemberData& m, Path destination) {
    MgErr err;
    {
        FileOutputBuf out(destination);
        // The constructor opens the destination and has no result, so its failure is fetched here.
        // Close is called in every case, and its error counts only if nothing failed earlier.
        err = out.Error();
        if (!err) err = WriteMemberData(m, &out);
        const MgErr closeErr = out.Close();
        if (!err) err = closeErr;
    }
    if (!err) {
        FileInfoRecord info{};
        err = FGetInfo(destination, &info);
        // The member's dates are set after the file is closed, because writing would change the
        // modification time again. The record is read first so that its other fields go back
        // unchanged.
        if (!err) {
            info.cdate = e.cdate;
            info.mdate = e.mdate;
            err = FSetInfo(destination, &info);
        }
    }
    // A failure at any step, setting the dates included, leaves no partly written member behind.
    if (err) FRemove(destination);
    return err;
}

// Splits a member path into its archive (the parent) and its name.
MgErr SplitMemberPath(Path memberPath, Path* archive, PStr name) {
    // The path needs at least two levels, one for the archive and one for the member in it. For a
    // member "a.vi" inside "lib", *archive receives the path of "lib" and name receives "a.vi".
    // The caller destroys *archive after success; after an error there is nothing to destroy.
    if (!memberPath || !FIsAbsPath(memberPath) || FDepth(memberPath) < 2) return kMgErrArg;
    MgErr err = FNamePtr(memberPath, name);
    if (err) return err;
    *archive = FEmptyPath(nullptr);
    if (!*archive) return kMgErrMemFull;
    err = FDirName(memberPath, *archive);
    if (err) FDestroyPath(archive);
    return err;
}

// ---- Listing ----
struct ListRow {
    // An offset rather than a pointer, so a row does not depend on the address of the directory.
    int32 nameOffset; // in the directory data
    uInt32 flags;
    uInt32 type;
    int32 id;
};
struct ListSort {
    ConstUPtr dir;
    // 2 puts top-level members first and 3 puts them last; other values order by name alone. 0
    // never gets here, since ArchiveListFiles then skips the sort.
    int32 mode;
};

int32 CompareRows(const void* a, const void* b, void* data) {
    const auto* x = static_cast<const ListRow*>(a);
    const auto* y = static_cast<const ListRow*>(b);
    const auto* s = static_cast<const ListSort*>(data);
    if (s->mode == 2 || s->mode == 3) {
        const bool tx = x->flags & kADirFlagTopLevel, ty = y->flags & kADirFlagTopLevel;
        // With x top-level and y not, mode 2 gives -1 (x first) and mode 3 gives 1 (x last). Rows
        // alike in this respect fall through to the name, compared without regard to case.
        if (tx != ty) return (tx ? -1 : 1) * (s->mode == 2 ? 1 : -1);
    }
    return PStrCaseCmp(s->dir + x->nameOffset, s->dir + y->nameOffset);
}

} // namespace

// ---- Directory helpers (archivedir.h) ----

namespace qxarchive {

std::vector<int32> DirEntryOffsets(ConstUPtr data, int32 size) {
    std::vector<int32> out;
    if (!data || size < kADirFirstEntry) return out;
    // The count comes from the file and is only an upper limit; the checks against size decide how
    // many entries are yielded.
    const uInt32 count = GetBE32(data + kADirCountOffset);
    // 64 bits wide, so adding spans cannot wrap past the comparisons with size.
    int64 at = kADirFirstEntry;
    for (uInt32 k = 0; k < count; k++) {
        // The length byte itself must lie inside the data before it is read; the next check covers
        // the text. An entry with a 10-byte name needs kADirEntryName + 11 bytes.
        if (at + kADirEntryName + 1 > size) break;
        const int32 len = data[at + kADirEntryName];
        // The first entry that does not fit ends the walk, because the place of the next one is
        // known only from this one's length.
        if (at + kADirEntryName + 1 + len > size) break;
        out.push_back(int32(at));
        at += ADirEntrySpan(len);
    }
    return out;
}

// Checks nothing: offset must come from DirEntryOffsets over the same data. The numbers are
// converted from big-endian, while name stays a pointer into data.
DirEntry DirEntryAt(ConstUPtr data, int32 offset) {
    ConstUPtr p = data + offset;
    DirEntry e;
    e.offset = offset;
    e.id = int32(GetBE32(p + kADirEntryId));
    e.type = FourCC("????");
    std::memcpy(&e.type, p + kADirEntryType, 4); // four characters in reading order
    e.version = GetBE32(p + kADirEntryVersion);
    e.flags = GetBE32(p + kADirEntryFlags);
    e.mdate = GetBE32(p + kADirEntryModTime);
    e.cdate = GetBE32(p + kADirEntryCreateTime);
    e.name = p + kADirEntryName;
    return e;
}

// The handle remains the resource file's; the callers here read it and do not dispose it.
MgErr LoadDir(MCCookie rf, UHandle* dir) {
    *dir = nullptr;
    return RGet(rf, kArchiveDirType, kArchiveDirId, dir);
}

namespace {
MgErr FindEntry(ConstUPtr data, int32 size, bool byName, ConstPStr name, int32 id, DirEntry* out) {
    const std::vector<int32> offsets = DirEntryOffsets(data, size);
    int32 found = -1;
    // The scan goes on after a match, so that a second entry with the same name or id is answered
    // as corrupt instead of the first being taken silently.
    for (int32 off : offsets) {
        const DirEntry e = DirEntryAt(data, off);
        if (byName ? PStrCaseEqual(e.name, name) : e.id == id) {
            if (found >= 0) return kMgErrCorrupt;
            found = off;
        }
    }
    if (found < 0) return kMgErrNotFound;
    *out = DirEntryAt(data, found);
    // Member data is fetched by id, so a unique name is not enough. If "a.vi" and "b.vi" both
    // carry id 5, a look-up of either name is answered as corrupt.
    if (byName) {
        for (int32 off : offsets)
            if (off != found && DirEntryAt(data, off).id == out->id) return kMgErrCorrupt;
    }
    return kMgErrNone;
}
} // namespace

MgErr FindEntryByName(ConstUPtr data, int32 size, ConstPStr name, DirEntry* out) {
    if (!name) return kMgErrArg;
    return FindEntry(data, size, true, name, 0, out);
}

MgErr FindEntryById(ConstUPtr data, int32 size, int32 id, DirEntry* out) {
    return FindEntry(data, size, false, nullptr, id, out);
}

namespace {
MgErr CheckData(UHandle h, uInt32 kind, ConstPStr expectedName, MemberData* out) {
    const int32 size = AZGetHandleSize(h);
    if (size < 0) return kMgErrCorrupt;
    if (expectedName) {
        uChar name[256] = {0};
        int32 id = 0;
        uInt32 type = 0;
        // Catches a directory id that leads to another member's data. Data without a resource
        // name, or whose information cannot be read, passes.
        if (RGetInfo(h, &id, &type, name) == kMgErrNone && name[0] && !PStrCaseEqual(name, expectedName))
            return kMgErrCorrupt;
    }
    out->handle = h;
    out->kind = kind;
    // For packed data the size reported is the unpacked one, found by ArchiveCheckPacked; callers
    // allocate their blocks by it.
    if (kind == kArchiveCompressedType) return ArchiveCheckPacked(*h, size, &out->size);
    out->size = size;
    return kMgErrNone;
}
} // namespace

MgErr OpenMemberData(MCCookie rf, const DirEntry& entry, MemberData* out) {
    *out = MemberData{};
    UHandle h = nullptr;
    // The compressed form is tried first. Any failure to get it, not just its absence, leads on to
    // the stored form, whose error is then the one answered. The handle is not detached, so the
    // member data is usable only while rf is open.
    if (RGet(rf, kArchiveCompressedType, entry.id, &h) == kMgErrNone)
        return CheckData(h, kArchiveCompressedType, entry.name, out);
    const MgErr err = RGet(rf, kArchiveStoredType, entry.id, &h);
    if (err) return err;
    return CheckData(h, kArchiveStoredType, entry.name, out);
}

MgErr OpenMemberDataNamed(MCCookie rf, ConstPStr name, MemberData* out) {
    *out = MemberData{};
    UHandle h = nullptr;
    // Same order as OpenMemberData, but no expected name is passed on, since the resource was
    // itself found by name.
    if (RGetNamed(rf, kArchiveCompressedType, name, &h) == kMgErrNone)
        return CheckData(h, kArchiveCompressedType, nullptr, out);
    const MgErr err = RGetNamed(rf, kArchiveStoredType, name, &h);
    if (err) return err;
    return CheckData(h, kArchiveStoredType, nullptr, out);
}

MgErr WriteMemberData(const MemberData& m, OutputBuf* out) {
    const int32 size = AZGetHandleSize(m.handle);
    if (size < 0) return kMgErrCorrupt;
    if (m.kind == kArchiveCompressedType) return ArchiveUnpack(*m.handle, size, out);
    // Stored bytes go out in pieces of at most kArchiveStoredPiece, the last one taking the
    // remainder: two and a half pieces' worth makes three rounds. An empty member writes nothing
    // and succeeds.
    for (int32 at = 0; at < size; at += kArchiveStoredPiece) {
        const int32 len = size - at < kArchiveStoredPiece ? size - at : kArchiveStoredPiece;
        MgErr err = kMgErrNone;
        UPtr dst = out->Reserve(len, &err);
        if (err) return err;
        if (dst) std::memcpy(dst, *m.handle + at, size_t(len));
    }
    return kMgErrNone;
}

} // namespace qxarchive

// ---- Settings and the cache ----

void ArchiveReadSettings() {
    int32 limit = -1;
    // A missing or negative setting gives the default, so the -1 that stands for "not read yet" is
    // not stored from the configuration.
    if (CfgRead(kCfgInt32, "maxVISizeForMemoryUncompress", &limit) != kMgErrNone || limit < 0)
        limit = kArchiveDefaultMemoryLimit;
    gMemoryLimit = limit;
}

int32 ArchiveMemoryLimit() {
    if (gMemoryLimit < 0) ArchiveReadSettings();
    return gMemoryLimit;
}

void ArchiveCacheEnable() {
    // Calls nest: each one needs its own ArchiveCacheCleanup before the cached archive is let go.
    std::lock_guard<std::mutex> lock(gCacheLock);
    gCacheEnable++;
}

void ArchiveCacheCleanup() {
    std::lock_guard<std::mutex> lock(gCacheLock);
    gCacheEnable--;
    // Only the call that balances the first enable flushes the cache. A count below 0 means a
    // clean-up without a matching enable, which is reported.
    if (gCacheEnable == 0) FlushLocked();
    if (gCacheEnable < 0) DWarnInternal("stop arc caching?");
}

namespace {
int32 CacheCleanupProc(void*) {
    ArchiveCacheCleanup();
    return 0;
}
} // namespace

MgErr CleanUpArchive() {
    {
        std::lock_guard<std::mutex> lock(gCacheLock);
        // A flush releases the path, so one still set here means the cache was not flushed since
        // its last successful open.
        if (gCache.path) DPrintf("CleanUpArchive: gCachedArc.path non-NULL");
        FDestroyPath(&gCache.path);
        gCache = ArchiveCache{};
    }
    ArchiveFreeCompressBuffer();
    // Taken only after the block above has released gCacheLock, so this function does not hold
    // both locks together.
    std::lock_guard<std::mutex> lock(gTempLock);
    for (int32 kind = 0; kind < kTempKinds; kind++) {
        for (TempSlot& s : gTemp[kind]) {
            if (s.created) {
                const MgErr err = FRemove(s.path);
                // Not found is expected, since a failed extraction removes its file but leaves the
                // slot marked.
                if (err && err != kMgErrNotFound) DWarnInternal(kTempReport[kind], long(err));
            }
            // The slot goes back to its initial state, so a later TempPath would make a new name.
            s.created = false;
            FDestroyPath(&s.path);
        }
    }
    return kMgErrNone;
}

// ---- Look-ups and extraction ----

MgErr ArchiveLookupEntry(MCCookie rf, ConstPStr name, uInt32* type, int32* id, int32* version) {
    // Callers can tell a failed look-up by the id of -1; type and version keep their old values on
    // failure.
    if (id) *id = -1;
    if (!name) return kMgErrArg;
    DirEntry e;
    if (MgErr err = FindEntryOf(rf, name, 0, &e)) return err;
    if (type) *type = e.type;
    if (id) *id = e.id;
    if (version) *version = int32(e.version);
    return kMgErrNone;
}

MgErr ArchiveEntryForId(MCCookie rf, int32 id, UPtr* entry) {
    *entry = nullptr;
    DirEntry e;
    UHandle dir = nullptr;
    const MgErr err = FindEntryOf(rf, nullptr, id, &e, &dir);
    // Points at the raw entry inside the directory resource, with its numbers still big-endian. It
    // is not a copy and must not be freed.
    if (!err) *entry = *dir + e.offset;
    return err;
}

MgErr ArchiveMemberSize(MCCookie rf, int32 id, int32* size) {
    *size = 0;
    DirEntry e;
    MgErr err = FindEntryOf(rf, nullptr, id, &e);
    if (err) return err;
    MemberData m;
    if ((err = OpenMemberData(rf, e, &m))) return err;
    *size = m.size;
    return kMgErrNone;
}

MgErr ArchiveExtractMember(MCCookie rf, int32 id, Path destination, MCCookie* rfOut, uInt32 type) {
    if (rfOut) *rfOut = 0;
    DirEntry e;
    MgErr err = FindEntryOf(rf, nullptr, id, &e);
    if (err) return err;
    MemberData m;
    if ((err = OpenMemberData(rf, e, &m))) return err;
    // With a destination the member is only written there and *rfOut stays 0; a caller that wants
    // it open opens the file itself, as ArchiveOpenMemberByPath does.
    if (destination) return ExtractToFile(e, m, destination);
    if (!rfOut) return kMgErrArg;
    // Strictly below the limit goes to memory: with a limit of 1000, 999 bytes are unpacked in
    // memory and 1000 go to a temporary file. A limit of 0 sends every member to a file.
    if (m.size < ArchiveMemoryLimit()) return ExtractToMemory(m, rfOut);
    return ExtractToTemp(m, type, rfOut);
}

MgErr ArchiveOpenMemberByPath(Path memberPath, Path destination, MCCookie* rfOut, uInt32* type, int16* pair) {
    if (rfOut) *rfOut = 0;
    if (type) *type = 0;
    uChar name[256];
    Path archive = nullptr;
    MgErr err = SplitMemberPath(memberPath, &archive, name);
    if (err) return err;
    MCCookie arc = 0;
    err = OpenArchive(archive, &arc, kFMOpenRead, nullptr, nullptr);
    FDestroyPath(&archive);
    if (err) return err;
    uInt32 t = 0;
    int32 id = -1, version = 0;
    err = ArchiveLookupEntry(arc, name, &t, &id, &version);
    if (!err) err = ArchiveExtractMember(arc, id, destination, destination ? nullptr : rfOut, t);
    if (!err && destination && rfOut) err = ROpenFile(destination, kFMOpenRead, rfOut, nullptr, nullptr);
    if (!err) {
        if (type) *type = t;
        // pair must have room for two values; they are set only on success.
        if (pair) pair[0] = pair[1] = -1;
    }
    // The archive can be given back while the member stays open, because the member is read from
    // its own image or file.
    CloseArchive(arc);
    return err;
}

MgErr ArchiveGetFileInfo(Path memberPath, ArchiveFileInfo* info) {
    if (!info) return kMgErrArg;
    *info = ArchiveFileInfo{};
    uChar name[256];
    Path archive = nullptr;
    MgErr err = SplitMemberPath(memberPath, &archive, name);
    if (err) return err;
    // Writes *info only when the entry is found, so after a failure it keeps the cleared record.
    // The creator is the fixed kArchiveCreator, not a value from the entry.
    auto fill = [&](MCCookie rf) {
        DirEntry entry;
        const MgErr e = FindEntryOf(rf, name, 0, &entry);
        if (!e) *info = ArchiveFileInfo{entry.type, kArchiveCreator, entry.cdate, entry.mdate};
        return e;
    };
    // Starting from not found makes the archive itself be searched when the application file is
    // not consulted. Any error from the application file has the same effect.
    err = kMgErrNotFound;
    if (ArchiveAppFilesFlagSet() && ArchiveAppResFile()) err = fill(ArchiveAppResFile());
    if (err) {
        MCCookie arc = 0;
        err = OpenArchive(archive, &arc, kFMOpenRead, nullptr, nullptr);
        if (!err) {
            err = fill(arc);
            CloseArchive(arc);
        }
    }
    FDestroyPath(&archive);
    return err;
}

MgErr ArchiveListFiles(MCCookie rf, CPStrHandle* names, UHandle* flagsTypes, UHandle* flagsTypesIds, int32 sortMode,
                       UHandle* reserved, int32 options) {
    // Cleared before anything can fail, so after an error the caller holds no handles.
    for (UHandle* o : {reinterpret_cast<UHandle*>(names), flagsTypes, flagsTypesIds, reserved})
        if (o) *o = nullptr;
    UHandle dir;
    ConstUPtr data;
    int32 size;
    MgErr err = CheckedDir(rf, &dir, &data, &size);
    if (err) return err;
    const std::vector<int32> offsets = DirEntryOffsets(data, size);
    const int32 n = int32(offsets.size());
    std::vector<ListRow> rows;
    // Starts with the 4 bytes of the count; each name adds its length byte and text. "a.vi" and
    // "bc.vi" need 4 + 5 + 6 = 15 bytes.
    int64 nameBytes = 4;
    for (int32 off : offsets) {
        const DirEntry e = DirEntryAt(data, off);
        // Of the directory's flags only the top-level bit is passed on, and the two lowest bits
        // are always set.
        ListRow r{off + kADirEntryName, (e.flags & kADirFlagTopLevel) | 3, e.type, e.id};
        // Bit 0 of options lists templates under their own type, told by the extension of the
        // name. Only the row changes, not the directory.
        if (options & 1) {
            const uInt32 ext = PStrHasRezExt(e.name);
            if (e.type == kArchiveVIType && ext == kArchiveTemplateVIType) r.type = ext;
            if (e.type == kArchiveControlType && ext == kArchiveTemplateControlType) r.type = ext;
        }
        rows.push_back(r);
        nameBytes += 1 + e.name[0];
    }
    // Mode 0 keeps the order of the directory.
    if (sortMode != 0 && n > 1) {
        ListSort s{data, sortMode};
        QSortData(rows.data(), n, int32(sizeof(ListRow)), CompareRows, &s);
    }
    UHandle h[4] = {};
    // An entry takes 8 bytes for flags and type, 12 with the id added, and 4 in the reserved list,
    // which is left zeroed.
    const int32 sizes[4] = {int32(nameBytes), n * 8, n * 12, n * 4};
    UHandle* outs[4] = {reinterpret_cast<UHandle*>(names), flagsTypes, flagsTypesIds, reserved};
    for (int i = 0; i < 4; i++) {
        if (!outs[i]) continue;
        h[i] = AZNewHClr(sizes[i]);
        // All blocks are made before any output is set, so the caller gets every list asked for or
        // none.
        if (!h[i]) {
            for (UHandle d : h)
                AZDisposeHandle(d);
            return kMgErrMemFull;
        }
    }
    data = *dir; // no resource call since: still in place
    if (h[0]) {
        // The count is written in host order, unlike the big-endian count of the directory.
        std::memcpy(*h[0], &n, 4);
        UPtr p = *h[0] + 4;
        for (const ListRow& r : rows) {
            ConstUPtr s = data + r.nameOffset;
            std::memcpy(p, s, size_t(s[0]) + 1);
            p += s[0] + 1;
        }
    }
    for (int32 i = 0; i < n; i++) {
        const ListRow& r = rows[size_t(i)];
        const int32 ft[3] = {int32(r.flags), int32(r.type), r.id};
        // Both lists are cut from the same three values: the first 8 bytes are flags and type, all
        // 12 include the id.
        if (h[1]) std::memcpy(*h[1] + 8 * i, ft, 8);
        if (h[2]) std::memcpy(*h[2] + 12 * i, ft, 12);
    }
    for (int i = 0; i < 4; i++)
        if (outs[i]) *outs[i] = h[i];
    return kMgErrNone;
}

MgErr ArchiveListDir(Path archive, CPStrHandle* names, UHandle* flagsTypes, UHandle* flagsTypesIds, int32 sortMode,
                     UHandle* reserved, int32 options) {
    MCCookie arc = 0;
    MgErr err = OpenArchive(archive, &arc, kFMOpenRead, nullptr, nullptr);
    if (err) return err;
    err = ArchiveListFiles(arc, names, flagsTypes, flagsTypesIds, sortMode, reserved, options);
    CloseArchive(arc);
    return err;
}

MgErr WriteBlockToFile(Path path, const void* buffer, int32 n) {
    // A null buffer is accepted only with n of 0, which makes an empty file.
    if (n < 0 || (n > 0 && !buffer)) return kMgErrArg;
    File fd = nullptr;
    MgErr err = FCreateAlways(&fd, path, FGetDefPerm(0666), kFMOpenReadWrite, kFMDenyWrite, nullptr);
    if (err) return err;
    int32 put = 0;
    err = FMWrite(fd, n, &put, static_cast<ConstUPtr>(buffer));
    // A short write without an error is still a failure. The file is closed either way, and a
    // write error takes precedence over one from closing.
    if (!err && put != n) err = kMgErrIO;
    const MgErr closeErr = FMClose(fd);
    return err ? err : closeErr;
}

// ---- Exported ----

extern "C" {

MgErr OpenArchive(Path path, MCCookie* rf, int32 mode, uInt32* type, uInt32* creator) {
    if (rf) *rf = 0;
    if (mode != kFMOpenRead) return kMgErrNotSupported;
    if (!rf || !path) return kMgErrArg;
    // Held through the opening of the file, so two threads asking for the same archive at once
    // share one open file. Each success must be paired with one CloseArchive.
    std::lock_guard<std::mutex> lock(gCacheLock);
    // A hit hands out the same cookie again, whether or not caching is enabled, as long as the
    // archive is still in the cache.
    if (gCache.state == 1 && gCache.path && FPathCmp(gCache.path, path) == 0) {
        *rf = gCache.rf;
        if (type) *type = gCache.type;
        if (creator) *creator = gCache.creator;
        gCache.useCount++;
        gCache.borrowers++;
        return kMgErrNone;
    }
    // There is one slot, so a different path pushes the old archive out even if the new one then
    // fails to open. If still borrowed, it lives on in gDetached.
    FlushLocked();
    gCache.path = path;
    // Turns the caller's path into the cache's own copy. On failure the field is cleared, so that
    // a later flush does not destroy the caller's path.
    if (FPathToPath(&gCache.path)) {
        gCache.path = nullptr;
        return kMgErrMemFull;
    }
    uInt32 t = 0, c = 0;
    MCCookie opened = 0;
    MgErr err = ROpenFile(path, kFMOpenRead, &opened, &t, &c);
    // A readable resource file of another type is not an archive: it is closed again and answered
    // as a bad argument.
    if (!err && t != kArchiveFileType) {
        RCloseFile(opened);
        err = kMgErrArg;
    }
    if (err) {
        FDestroyPath(&gCache.path);
        return err;
    }
    gCache.rf = opened;
    gCache.type = t;
    gCache.creator = c;
    gCache.state = 1;
    gCache.useCount = gCacheEnable ? 1 : 0;
    gCache.borrowers = 1;
    *rf = opened;
    if (type) *type = t;
    if (creator) *creator = c;
    return kMgErrNone;
}

void CloseArchive(MCCookie rf) {
    {
        std::lock_guard<std::mutex> lock(gCacheLock);
        if (gCache.state == 1 && rf == gCache.rf) {
            if (gCache.borrowers > 0) gCache.borrowers--;
            // With caching off the archive leaves the cache now. Given two borrowers, the first
            // close lowers the count to 1 and the flush moves the archive to gDetached; the second
            // finds it there, reaches 0 and closes the file. With caching on, the file stays open
            // for the next OpenArchive.
            if (gCacheEnable == 0)
                FlushLocked();
            else if (gCache.useCount > 0)
                gCache.useCount--;
            return;
        }
        for (auto d = gDetached.begin(); d != gDetached.end(); ++d) {
            if (d->rf != rf) continue;
            if (--d->borrowers > 0) return;
            gDetached.erase(d);
            break; // the last borrower: closed below
        }
    }
    // Runs after the lock is released, for the last borrower of a detached archive and for a
    // cookie found in neither place.
    RCloseFile(rf);
}

int32 RTSetArchiveCache(Bool32 on) {
    if (on) {
        const int32 result = ArchiveSetCleanupProc(CacheCleanupProc, nullptr, 2);
        // The enable count moves only when ArchiveSetCleanupProc answers nonzero, here and when
        // switching off, so a call that it answers with 0 leaves the count alone.
        if (result) ArchiveCacheEnable();
        return result;
    }
    const int32 result = ArchiveSetCleanupProc(CacheCleanupProc, nullptr, 0);
    if (result) ArchiveCacheCleanup();
    return result;
}

MgErr FileInArchive(Path path, ConstPStr name, uInt32* type) {
    if (type) *type = 0;
    if (!name) return kMgErrArg;
    if (ArchiveAppFilesFlagSet() && ArchiveAppResFile()) {
        // A hit in the application file answers without opening path; any failure there goes on to
        // the archive itself.
        if (ArchiveLookupEntry(ArchiveAppResFile(), name, type, nullptr, nullptr) == kMgErrNone) return kMgErrNone;
    }
    MCCookie arc = 0;
    MgErr err = OpenArchive(path, &arc, kFMOpenRead, nullptr, nullptr);
    if (err) return err;
    err = ArchiveLookupEntry(arc, name, type, nullptr, nullptr);
    CloseArchive(arc);
    return err;
}

UPtr GetADEntryForName(MCCookie rf, ConstPStr name) {
    DirEntry e;
    UHandle dir = nullptr;
    if (!name || FindEntryOf(rf, name, 0, &e, &dir)) return nullptr;
    // Like ArchiveEntryForId, this points into the directory resource, so it is lost when rf is
    // closed.
    return *dir + e.offset;
}

MgErr ArchiveExtractResourceHandle(MCCookie rf, ConstPStr name, UHandle* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!name) return kMgErrArg;
    MemberData m;
    // Finds the data by its resource name without reading the directory, so the duplicate checks
    // of FindEntry do not apply.
    MgErr err = OpenMemberDataNamed(rf, name, &m);
    if (err) return err;
    // A separate block that the caller owns and disposes. It does not depend on rf staying open,
    // and *out is set only once it is completely filled.
    UHandle h = AZNewHandle(m.size);
    if (!h) return kMgErrMemFull;
    {
        StaticOutputBuf buf(*h, m.size);
        err = WriteMemberData(m, &buf);
    }
    if (err) {
        AZDisposeHandle(h);
        return err;
    }
    *out = h;
    return kMgErrNone;
}

} // extern "C"
