// The file manager, second half: folder listings and their sort, volumes and
// their space, the resource-extension tables, and the folder paths (the
// program's folder, the system folder, the current and temporary folders,
// name expansion).
//
// With option bit 0 a listing opens each file through the resource manager
// (RGetFileType) to take its type from the resource-file header; files that
// are not resource files keep the type of their extension.
//
// The extension tables are installed once by application start-up and only
// read afterwards, so they take no lock; everything else keeps no state.
// Every count read from an extension table is checked against the size of
// its handle: the tables come from a resource file.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/support.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"

// Lists folders and volumes, reports volume space, finds the program, system, current and
// temporary folders, and matches file extensions with resource types. A listing runs through
// FListDirCore, which hands the empty path to FListVolumes, otherwise types each entry by its
// header or extension, and lets FListDirSort reorder names and records in step. Volume queries
// first pass RootText, which accepts just a drive letter or a share. The extension tables are the
// state shared here: FSetRezExtTables must install them before lookups can match, and FMFini frees
// them.
void FMFiniMutex(); // filemgr.cpp

namespace {

// Longest path text without its terminating zero, so buffers for such text are at least one byte
// larger.
constexpr int32 kMaxOSPath = 260;
// In bytes. A name takes at most 1 + 255 = 256 bytes, so one growth step makes room for the next
// name and FListDirCore need not loop.
constexpr int32 kNamesGrowth = 512;
constexpr int32 kRecordsGrowth = 8;
constexpr int32 kExtEntrySize = 8;

// A null slot counts as an empty table. Lookups search slot 0 first, so its entry wins when both
// tables hold the same extension or type.
UHandle gExtTables[2] = {nullptr, nullptr};

// Entry count of an extension table, bounded by its handle's size.
int32 ExtCount(UHandle t) {
    if (!t || !*t) return 0;
    int32 size = AZGetHandleSize(t);
    if (size < 4) return 0;
    int32 n;
    std::memcpy(&n, *t, 4);
    if (n < 0) return 0;
    // The stored count is cut to what the block can hold: a 30-byte handle has room for (30 - 4) /
    // 8 = 3 entries, so a stored count of 10 gives 3.
    return std::min(n, (size - 4) / kExtEntrySize);
}

// The index must be below ExtCount(t), as nothing is checked here. The extension comes out without
// a terminator: its length ends at the first zero byte, or is 4 when there is none.
void ExtEntry(UHandle t, int32 i, uInt32* type, uChar ext[4], int32* extLen) {
    const uChar* e = *t + 4 + i * kExtEntrySize;
    std::memcpy(type, e, 4);
    std::memcpy(ext, e + 4, 4);
    *extLen = 0;
    while (*extLen < 4 && ext[*extLen])
        (*extLen)++;
}

// The dot of a short string's extension: the last "." among its final five
// characters (1-based index into the string), 0 when none.
int32 ExtDot(ConstPStr name) {
    int32 n = name[0];
    // In a name of 9 characters the scan covers positions 9 down to 5, so a dot followed by four
    // characters is found. In "x.abcde" it covers 7 down to 3, misses the dot at 2 and gives 0.
    for (int32 i = n; i >= 1 && i >= n - 4; i--)
        if (name[i] == '.') return i;
    return 0;
}

// Also true for an empty absolute path, so callers that need a volume must check the depth as
// well.
bool AbsOrUNC(Path p) {
    return FIsAbsPath(p) != 0;
}

// "X:\" for a one-letter volume, the share prefix and "\" for UNC.
MgErr RootText(Path path, char* root) {
    int32 type = 0;
    // The depth test refuses the empty path, which stands for the list of volumes and has no root
    // of its own.
    if (!AbsOrUNC(path) || FGetPathType(path, &type) || FDepth(path) < 1) return kMgErrArg;
    uChar vol[256];
    FPathComponent(path, 0, vol);
    if (type == kPathAbsolute) {
        uChar c = QxToUpper(vol[1]);
        if (vol[0] != 1 || c < 'A' || c > 'Z') return kMgErrArg;
        std::snprintf(root, 8, "%c:\\", c);
        return kMgErrNone;
    }
    // A UNC path's first component already holds the leading backslashes, server and share, so
    // just the closing backslash is added. With 255 characters this fills 257 bytes, which the
    // caller's buffer must hold.
    std::memcpy(root, vol + 1, vol[0]);
    root[vol[0]] = '\\';
    root[vol[0] + 1] = 0;
    return kMgErrNone;
}

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295. The range is tested before
// the cast because converting an out-of-range double to an unsigned integer is undefined.
uInt32 Clamp32(double v) {
    return v >= 4294967295.0 ? 0xFFFFFFFFu : v <= 0 ? 0u : uInt32(v);
}

// The list's count field.
void SetCount(CPStrHandle names, int32 n) {
    std::memcpy(*names, &n, 4);
}

} // namespace

void FMFini() {
    FMFiniMutex();
    for (UHandle& t : gExtTables) {
        if (t) AZDisposeHandle(t);
        t = nullptr;
    }
}

void FSetRezExtTables(UHandle first, UHandle second) {
    UHandle given[2] = {first, second};
    for (int i = 0; i < 2; i++) {
        // The slot owns its handle: a different table, or null, frees the old one, while the same
        // handle given again for its slot is kept.
        if (gExtTables[i] && gExtTables[i] != given[i]) AZDisposeHandle(gExtTables[i]);
        gExtTables[i] = given[i];
    }
}

// ---- Extension tables ----

uInt32 RezExtToType(const uChar* text, int32 length) {
    if (!text || length < 1 || length > 4) return 0;
    for (UHandle t : gExtTables) {
        int32 n = ExtCount(t);
        for (int32 i = 0; i < n; i++) {
            uInt32 type;
            uChar ext[4];
            int32 len;
            ExtEntry(t, i, &type, ext, &len);
            // Lengths must agree before characters are compared, or a short extension would match
            // the start of a longer one.
            if (len != length) continue;
            bool same = true;
            for (int32 k = 0; k < len && same; k++)
                same = QxToUpper(ext[k]) == QxToUpper(text[k]);
            if (same) return type;
        }
    }
    return 0;
}

MgErr AppendRezExtForType(PStr name, uInt32 type) {
    if (!name) return kMgErrArg;
    for (UHandle t : gExtTables) {
        int32 n = ExtCount(t);
        for (int32 i = 0; i < n; i++) {
            uInt32 et;
            uChar ext[4];
            int32 len;
            ExtEntry(t, i, &et, ext, &len);
            // An entry without extension text is passed over, so a later entry of the same type
            // can still supply one.
            if (et != type || len == 0) continue;
            // A short string holds 255 characters at most: 251 plus a dot and three letters just
            // fits, 252 is refused with the name unchanged. The caller's buffer must have room for
            // the longer name.
            if (name[0] + 1 + len > 255) return kMgErrArg;
            name[name[0] + 1] = '.';
            std::memcpy(name + name[0] + 2, ext, size_t(len));
            // The length byte changes last, since the two writes before it use the old length as
            // their offset.
            name[0] = uChar(name[0] + 1 + len);
            return kMgErrNone;
        }
    }
    return kMgErrNoMatch;
}

extern "C" {

uInt32 PStrHasRezExt(ConstPStr name) {
    if (!name) return 0;
    int32 dot = ExtDot(name);
    int32 after = dot ? name[0] - dot : 0;
    if (after < 1 || after > 4) return 0;
    return RezExtToType(name + dot + 1, after);
}

// Returns the number of characters removed, dot included: "main.abc" has its dot at 5, so 4 go and
// "main" is left. Type 0 strips whatever ExtDot finds, even an unknown extension or a bare final
// dot; another type strips only an extension that the tables map to it.
int32 PStrStripRezExt(PStr name, uInt32 type) {
    if (!name) return 0;
    int32 dot = ExtDot(name);
    if (!dot) return 0;
    int32 after = name[0] - dot;
    if (type != 0 && (after < 1 || RezExtToType(name + dot + 1, after) != type)) return 0;
    int32 removed = after + 1;
    name[0] = uChar(dot - 1);
    return removed;
}

MgErr PStrAppendRezExt(PStr name, uInt32 type) {
    return AppendRezExtForType(name, type);
}

uInt32 HasRezExt(Path path) {
    if (!AbsOrUNC(path)) {
        DWarn("Path must be absolute");
        return 0;
    }
    if ((!gExtTables[0] && !gExtTables[1]) || FIsEmptyPath(path)) return 0;
    uChar name[256];
    if (FNamePtr(path, name)) return 0;
    return PStrHasRezExt(name);
}

} // extern "C"

// ---- Listings ----

MgErr FListDirSort(CPStrHandle names, UHandle types) {
    if (!names || !*names) return kMgErrArg;
    int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(names));
    int32 count;
    std::memcpy(&count, *names, 4);
    try {
        // Offsets of the length bytes. Names differ in size and can't be swapped in place, so the
        // sort orders indices into this list.
        std::vector<int32> at;
        int32 pos = 4;
        for (int32 i = 0; i < count && pos < size; i++) {
            at.push_back(pos);
            // The str field starts after the 4-byte count, so index pos - 4 is the byte at offset
            // pos of the block.
            pos += 1 + (*names)->str[pos - 4];
        }
        // The last name claims bytes beyond the handle; nothing has been moved yet.
        if (pos > size) return kMgErrCorrupt;
        count = int32(at.size());
        int32 nrec = types ? AZGetHandleSize(types) / int32(sizeof(FileTypeRecord)) : 0;
        std::vector<int32> order(static_cast<size_t>(count));
        for (int32 i = 0; i < count; i++)
            order[size_t(i)] = i;
        const uChar* base = reinterpret_cast<const uChar*>(*names);
        // Names that compare equal keep their listing order.
        std::stable_sort(order.begin(), order.end(),
                         [&](int32 a, int32 b) { return PStrCaseCmp(base + at[size_t(a)], base + at[size_t(b)]) < 0; });
        std::vector<uChar> sorted;
        sorted.reserve(size_t(pos));
        std::vector<FileTypeRecord> recs;
        for (int32 i : order) {
            const uChar* s = base + at[size_t(i)];
            sorted.insert(sorted.end(), s, s + 1 + s[0]);
            if (i < nrec) {
                FileTypeRecord r;
                std::memcpy(&r, *types + size_t(i) * sizeof r, sizeof r);
                recs.push_back(r);
            }
        }
        // Both results are complete before either block is written, so running out of memory can't
        // leave names and records half reordered.
        std::memcpy(reinterpret_cast<uChar*>(*names) + 4, sorted.data(), sorted.size());
        if (types && int32(recs.size()) == nrec && nrec > 0)
            std::memcpy(*types, recs.data(), recs.size() * sizeof(FileTypeRecord));
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull; // the listing stays unsorted
    }
    return kMgErrNone;
}

MgErr FListVolumes(CPStrHandle names, UHandle types) {
    if (!names) return kMgErrArg;
    pl::DWORD drives = pl::GetLogicalDrives();
    // Volumes are counted first so that each handle is sized once. Drive bits 2 and 3 give n = 2
    // and 4 + 2 * 2 = 8 bytes: the count, then "C" and "D" with their length bytes.
    int32 n = 0;
    for (int i = 0; i < 26; i++)
        n += (drives >> i) & 1;
    if (AZSetHandleSize(reinterpret_cast<UHandle>(names), 4 + 2 * n)) return kMgErrMemFull;
    if (types && AZSetHandleSize(types, n * int32(sizeof(FileTypeRecord)))) return kMgErrMemFull;
    SetCount(names, n);
    uChar* out = reinterpret_cast<uChar*>(*names) + 4;
    int32 k = 0;
    for (int i = 0; i < 26; i++) {
        if (!((drives >> i) & 1)) continue;
        *out++ = 1;
        *out++ = uChar('A' + i);
        if (types) {
            char root[4] = {char('A' + i), ':', '\\', 0};
            pl::UINT kind = pl::GetDriveTypeA(root);
            FileTypeRecord r;
            // The is-file flag stays clear, as a volume is no file. Kinds other than removable,
            // CD-ROM and remote fall through to "hdsk".
            r.flags = kFileTypeValid;
            r.type = kind == pl::DRIVE_REMOVABLE || kind == pl::DRIVE_CDROM ? FourCC("flpy")
                     : kind == pl::DRIVE_REMOTE                             ? FourCC("srvr")
                                                                            : FourCC("hdsk");
            std::memcpy(*types + size_t(k) * sizeof r, &r, sizeof r);
        }
        k++;
    }
    return kMgErrNone;
}

namespace {

// The type a resource-file header gives the file dir\name; 0 when the file
// cannot be read as a resource file (or names no type). scratch is reused.
uInt32 HeaderType(Path dir, ConstPStr name, Path scratch) {
    if (FPathCpy(scratch, dir) || FAppendName(scratch, name)) return 0;
    uInt32 type = 0;
    return RGetFileType(scratch, &type, nullptr) ? 0 : type;
}

} // namespace

MgErr FListDirCore(Path path, CPStrHandle names, UHandle types, int32 option) {
    if (!names || !AbsOrUNC(path)) return kMgErrArg;
    if (FIsEmptyPath(path)) return FListVolumes(names, types);
    UHandle nh = reinterpret_cast<UHandle>(names);
    if (AZSetHandleSize(nh, kNamesGrowth)) return kMgErrMemFull;
    // Written at once so that a return on error leaves a list that reads as empty.
    SetCount(names, 0);
    // The longest text needs 260 bytes plus a backslash and the four bytes of "*.*" with its zero,
    // 265 in all.
    char pattern[kMaxOSPath + 8];
    if (FPathToOSPath(path, pattern, 0)) return kMgErrArg;
    size_t len = std::strlen(pattern);
    // The text of a volume root already ends in a backslash.
    if (len == 0 || pattern[len - 1] != '\\') pattern[len++] = '\\';
    std::memcpy(pattern + len, "*.*", 4);

    pl::WIN32_FIND_DATAA d;
    pl::HANDLE s = pl::FindFirstFileA(pattern, &d);
    if (s == pl::INVALID_HANDLE_VALUE) {
        // File-not-found means the folder was reached but has no entry, which is an empty listing
        // and no error.
        if (pl::GetLastError() != pl::ERROR_FILE_NOT_FOUND) return kMgErrNotFound;
        AZSetHandleSize(nh, 4);
        if (types) AZSetHandleSize(types, 0);
        return kMgErrNone;
    }
    int32 used = 4, count = 0, capacity = kNamesGrowth, recCap = 0;
    MgErr err = kMgErrNone;
    // Without it the header step is skipped and the extension decides.
    Path scratch = types && (option & 1) ? FEmptyPath(nullptr) : nullptr;
    do {
        const char* name = d.cFileName;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        int32 n = int32(strnlen(name, 255));
        if (used + 1 + n > capacity) {
            capacity += kNamesGrowth;
            if (AZSetHandleSize(nh, capacity)) {
                err = kMgErrMemFull;
                break;
            }
        }
        // Taken after the resize above, which may move the block.
        uChar* at = *nh + used;
        at[0] = uChar(n);
        std::memcpy(at + 1, name, size_t(n));
        if (types) {
            if (count == recCap) {
                recCap += kRecordsGrowth;
                if (AZSetHandleSize(types, recCap * int32(sizeof(FileTypeRecord)))) {
                    err = kMgErrMemFull;
                    break;
                }
            }
            // A folder keeps this zero record. A file gets the is-file flag, and the valid flag
            // only when its header or extension yields a type.
            FileTypeRecord r{0, 0};
            if (!(d.dwFileAttributes & pl::FILE_ATTRIBUTE_DIRECTORY)) {
                r.flags = kFileTypeIsFile;
                uInt32 t = scratch ? HeaderType(path, at, scratch) : 0;
                if (!t) t = PStrHasRezExt(at);
                if (t) {
                    r.flags |= kFileTypeValid;
                    r.type = t;
                }
            }
            std::memcpy(*types + size_t(count) * sizeof r, &r, sizeof r);
        }
        used += 1 + n;
        count++;
    } while (pl::FindNextFileA(s, &d));
    pl::FindClose(s);
    if (scratch) FDestroyPath(&scratch);
    // The count field still holds the zero set at the start, so names gathered before the failure
    // aren't reported.
    if (err) return err;
    SetCount(names, count);
    AZSetHandleSize(nh, used);
    // The trim must come before the sort. With 3 entries in a block grown for 8, FListDirSort
    // would see 8 records, gather 3 and not write them back, leaving types beside the wrong names.
    if (types) AZSetHandleSize(types, count * int32(sizeof(FileTypeRecord)));
    // The result is dropped on purpose: an unsorted listing is still complete.
    FListDirSort(names, types);
    return kMgErrNone;
}

extern "C" {

// Option 0 takes types from extensions alone, so no listed file is opened.
MgErr FListDir(Path path, CPStrHandle names, UHandle types) {
    return FListDirCore(path, names, types, 0);
}

// ---- Volumes ----

MgErr FMGetVolPath(Path path, Path* var) {
    if (!var) return kMgErrArg;
    char root[264];
    // Serves only as the check that the path has a usable volume; the text isn't used.
    if (RootText(path, root)) return kMgErrArg;
    uChar vol[256];
    FPathComponent(path, 0, vol);
    Path p = FMakePath(*var, FPathType(path), vol, nullptr);
    if (!p) {
        *var = nullptr;
        return kMgErrMemFull;
    }
    *var = p;
    return kMgErrNone;
}

MgErr FGetVolInfo(Path path, VolInfoRecord* info) {
    if (!info) return kMgErrArg;
    char root[264];
    if (RootText(path, root)) return kMgErrArg;
    // This cuts the caller's own path down to its volume, so pass a copy if the rest is still
    // needed.
    if (MgErr err = FVolName(path, path)) return err;
    pl::DWORD spc, bps, freeC, totalC;
    if (!pl::GetDiskFreeSpaceA(root, &spc, &bps, &freeC, &totalC)) return FErrFromOS();
    // Doubles keep the product from overflowing 32 bits: 4096-byte clusters times 2,000,000 is
    // already 8,192,000,000 bytes.
    double cluster = double(spc) * double(bps);
    double total = cluster * double(totalC), free = cluster * double(freeC);
    info->total = Clamp32(total);
    info->free = Clamp32(free);
    // Subtracted before clamping. With 8 billion bytes in total and 5 billion free this gives 3
    // billion, where the two clamped values would give 0.
    info->used = Clamp32(total - free);
    return kMgErrNone;
}

MgErr FMGetVolInfo(Path path, float64* freeBytes, float64* totalBytes) {
    char root[264];
    if (RootText(path, root)) return kMgErrArg;
    pl::ULARGE_INTEGER caller, total, free;
    if (!pl::GetDiskFreeSpaceExA(root, &caller, &total, &free)) return FErrFromOS();
    // The space available to the calling user, which a quota can make smaller than the volume's
    // free space.
    if (freeBytes) *freeBytes = double(caller.QuadPart);
    if (totalBytes) *totalBytes = double(total.QuadPart);
    return kMgErrNone;
}

// ---- Folder paths ----

MgErr FAppCStr(CStr buffer, int32 size) {
    (void)size; // the buffer holds 260 bytes by contract
    if (buffer) pl::GetModuleFileNameA(nullptr, buffer, kMaxOSPath);
    return kMgErrNone;
}

MgErr FAppPath(Path path) {
    if (MgErr err = FAppFilePath(path)) return err;
    return FDirName(path, path);
}

MgErr FGetOSFolderPath(int32, Path*) {
    return kMgErrNotFound;
}

} // extern "C"

MgErr FAppFilePath(Path path) {
    if (!path) return kMgErrArg;
    // Zero-filled and one byte longer than the call may write, so the text is terminated in any
    // case; if nothing is written, the result is an empty path.
    char buf[kMaxOSPath + 1] = {};
    FAppCStr(buf, sizeof buf);
    // Passes the address of the local parameter. As it isn't null, FTextToPath fills the caller's
    // handle; with null it would make a new path that nobody receives, hence the check above.
    return FTextToPath(reinterpret_cast<const uChar*>(buf), int32(std::strlen(buf)), &path);
}

MgErr FSystemDirPath(Path path) {
    if (!path) return kMgErrArg;
    return FTextToPath(reinterpret_cast<const uChar*>(kSystemDirText), int32(std::strlen(kSystemDirText)), &path);
}

Path FCanonicalPath(Path out, Path in) {
    Path fresh = nullptr;
    // The empty path has no text to convert, so it is made directly. Other paths go to system text
    // and back, which applies the parser's rules for "." and "..".
    if (FIsEmptyPath(in) && FIsAbsPath(in)) {
        fresh = FEmptyPath(nullptr);
    } else {
        char os[kMaxOSPath + 1];
        if (FPathToOSPath(in, os, 0)) return nullptr;
        if (FTextToPath(reinterpret_cast<const uChar*>(os), int32(std::strlen(os)), &fresh)) return nullptr;
    }
    // Without an out path the new one goes to the caller, who must destroy it.
    if (!fresh || !out) return fresh;
    MgErr err = FPathCpy(out, fresh);
    FDestroyPath(&fresh);
    return err ? nullptr : out;
}

MgErr FDirExists(Path path) {
    switch (FExists(path)) {
    case 2:
        return kMgErrNone;
    case 0:
        return kMgErrNotFound;
    case 1:
        return kMgErrArg;
    default:
        DWarn("Someone changed what FExists returns");
        return kMgErrArg;
    }
}

MgErr FGetCurrentDir(Path* var) {
    if (!var) return kMgErrArg;
    char buf[kMaxOSPath + 1];
    pl::DWORD n = pl::GetCurrentDirectoryA(sizeof buf, buf);
    // When the buffer is too small the call returns the size it needs, so a large n means that buf
    // holds no usable text.
    if (n == 0 || n > kMaxOSPath) return kMgErrNotFound;
    return FTextToPath(reinterpret_cast<const uChar*>(buf), int32(n), var);
}

// Replaces each name below the volume with the one the file system reports, so a short name
// becomes its long form and letter case is corrected. Every component must exist. The work is done
// on a separate path, and the caller's is written only after the last name succeeds.
MgErr FExpandPathNames(Path path) {
    if (!FIsAPath(path) || !AbsOrUNC(path) || FDepth(path) < 1) return kMgErrArg;
    Path expanded = FEmptyPath(nullptr);
    if (!expanded) return kMgErrMemFull;
    MgErr err = FVolName(path, expanded);
    char built[kMaxOSPath + 8];
    if (!err && FPathToOSPath(expanded, built, 0)) err = kMgErrArg;
    int32 depth = FDepth(path);
    for (int32 i = 1; i < depth && !err; i++) {
        uChar comp[256];
        FPathComponent(path, i, comp);
        size_t len = std::strlen(built);
        // An empty component is an up-level, which isn't resolved here and ends the expansion.
        if (comp[0] == 0 || len + 1 + comp[0] > size_t(kMaxOSPath)) {
            err = comp[0] == 0 ? kMgErrNotFound : kMgErrArg;
            break;
        }
        if (built[len - 1] != '\\') built[len++] = '\\';
        std::memcpy(built + len, comp + 1, comp[0]);
        built[len + comp[0]] = 0;
        pl::WIN32_FIND_DATAA d;
        pl::HANDLE s = pl::FindFirstFileA(built, &d);
        if (s == pl::INVALID_HANDLE_VALUE) {
            err = kMgErrNotFound;
            break;
        }
        pl::FindClose(s);
        // The name as the file system reports it.
        size_t n = strnlen(d.cFileName, 255);
        std::memcpy(built + len, d.cFileName, n);
        built[len + n] = 0;
        uChar found[256];
        found[0] = uChar(n);
        std::memcpy(found + 1, d.cFileName, n);
        err = FAppendName(expanded, found);
    }
    if (!err) err = FPathCpy(path, expanded);
    FDestroyPath(&expanded);
    return err;
}

MgErr FGetTempDirPath(Path path) {
    if (!path) return kMgErrArg;
    char buf[kMaxOSPath + 1];
    pl::DWORD n = pl::GetEnvironmentVariableA("TMPDIR", buf, sizeof buf);
    if (n == 0 || n > kMaxOSPath) return kMgErrNotFound;
    Path temp = nullptr;
    if (MgErr err = FTextToPath(reinterpret_cast<const uChar*>(buf), int32(n), &temp)) return err;
    MgErr err;
    // A folder that can't be expanded or doesn't exist falls back to the program's folder. An
    // unset variable doesn't: it has already returned kMgErrNotFound.
    if (FExpandPathNames(temp) == kMgErrNone && FDirExists(temp) == kMgErrNone)
        err = FPathCpy(path, temp);
    else
        err = FAppPath(path);
    FDestroyPath(&temp);
    return err;
}

MgErr FConfigDirPath(ConstCStr key, Path* var, Path dflt) {
    if (!var || !key) return kMgErrArg;
    if (!*var) {
        *var = FEmptyPath(nullptr);
        if (!*var) return kMgErrMemFull;
    }
    MgErr err = CfgRead(kCfgPath, key, var);
    if (err == kMgErrPrefMem) err = kMgErrMemFull;
    if (!err) err = FDirExists(*var);
    if (!err) return kMgErrNone;
    if (dflt) return FPathCpy(*var, dflt);
    // Destroys the path even when the caller supplied it, so other copies of that handle must not
    // be used after a failure.
    FDestroyPath(var);
    return err;
}
