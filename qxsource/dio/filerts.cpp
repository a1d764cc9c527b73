// File and folder primitives of compiled VIs. Calls the file and path
// managers, the archive listing (vi/) and the special folders (base/). No
// state of its own, no lock: every call works on its own paths and may run
// on any execution thread.
//
// Arrays of names are data-space arrays: a DS handle holding an int32 count
// and that many LStrHandle elements (each a DS handle or null).
#include "qxsource/dio/filerts.h"

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/base/path.h"
#include "qxsource/dio/datalog.h"
#include "qxsource/vi/archive.h"

namespace {

// Bytes taken by the int32 count ahead of the elements. Element i starts at 4 + 4 * i, so element
// 2 lies at byte 12.
constexpr int32 kArrayHeader = 4;

// The variable's path, made when the variable holds null.
Path PathOf(Path* var) {
    // Null comes back for two reasons: no variable was given, or no path could be made for it.
    // Callers that must tell them apart test the variable again and answer kMgErrArg or
    // kMgErrMemFull.
    if (!var) return nullptr;
    if (!*var) *var = FEmptyPath(nullptr);
    return *var;
}

// The answer is stored back because FNotAPath makes a new path when the variable holds null.
void SetNotAPath(Path* var) {
    if (var) *var = FNotAPath(*var);
}

void DisposeLStr(LStrHandle* var) {
    if (var && *var) {
        DSDisposeHandle(reinterpret_cast<UHandle>(*var));
        *var = nullptr;
    }
}

// The stored count is held to what the handle has room for. A handle of 12 bytes has room for 2
// elements, so a count of 5 reads as 2 and a negative one as 0; the element loops then stay inside
// the handle.
int32 ArrayCount(UHandle h) {
    if (!h || !*h || DSGetHandleSize(h) < kArrayHeader) return 0;
    int32 n;
    std::memcpy(&n, *h, 4);
    int32 room = (DSGetHandleSize(h) - kArrayHeader) / 4;
    return n < 0 ? 0 : (n > room ? room : n);
}

LStrHandle ArrayElement(UHandle h, int32 i) {
    LStrHandle e;
    std::memcpy(&e, *h + kArrayHeader + 4 * i, 4);
    return e;
}

void SetArrayElement(UHandle h, int32 i, LStrHandle e) {
    std::memcpy(*h + kArrayHeader + 4 * i, &e, 4);
}

// Sizes a data-space array of long strings to n elements: elements beyond n
// are disposed, new ones are null. The array is made when *var is null.
MgErr ResizeStrArray(UHandle* var, int32 n) {
    if (!var) return kMgErrArg;
    if (!*var) {
        *var = DSNewHClr(kArrayHeader);
        if (!*var) return kMgErrMemFull;
    }
    UHandle h = *var;
    int32 old = ArrayCount(h);
    // Going from 5 elements to 3 disposes elements 3 and 4 before the handle shrinks, since their
    // handles could not be reached afterwards. The slots are set to null so that nothing disposes
    // them twice if the resize fails.
    for (int32 i = n; i < old; ++i) {
        LStrHandle e = ArrayElement(h, i);
        if (e) DSDisposeHandle(reinterpret_cast<UHandle>(e));
        SetArrayElement(h, i, nullptr);
    }
    // Growth is filled with zeros, which is what makes new elements null; StoreName relies on that
    // to tell an unused slot from a handle it can reuse.
    if (MgErr err = DSSetHSzClr(h, kArrayHeader + 4 * n)) {
        // After a failed resize the count is the smaller of old and new: 2 growing to 5 stays 2,
        // and 5 shrinking to 3 becomes 3, which leaves the cleared slots outside the count.
        int32 keep = old < n ? old : n;
        std::memcpy(*h, &keep, 4);
        return err;
    }
    std::memcpy(*h, &n, 4);
    return kMgErrNone;
}

// Stores bytes as element i, reusing the element's handle when there is one.
MgErr StoreName(UHandle h, int32 i, const uChar* bytes, int32 len) {
    // An element is an int32 length followed by the bytes, so a name of 5 bytes needs a handle of
    // 9. The index must lie within the array's present size; nothing here checks it.
    LStrHandle e = ArrayElement(h, i);
    if (!e) {
        e = reinterpret_cast<LStrHandle>(DSNewHandle(4 + len));
        if (!e) return kMgErrMemFull;
        // The array owns the new handle from here on, so a later ResizeStrArray to 0 frees it
        // along with the rest.
        SetArrayElement(h, i, e);
    } else if (MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(e), 4 + len)) {
        return err;
    }
    (*e)->cnt = len;
    if (len) std::memcpy((*e)->str, bytes, size_t(len));
    return kMgErrNone;
}

// Folds the 26 ASCII letters and nothing else: bytes above 127 must match exactly even when a name
// is compared without regard to case.
uChar FoldAscii(uChar c) {
    return c >= 'a' && c <= 'z' ? uChar(c - 'a' + 'A') : c;
}

// Both names are short strings with the length in byte 0, so the characters run from index 1 up to
// and including that length.
bool SameName(const uChar* a, const uChar* b, bool exact) {
    if (a[0] != b[0]) return false;
    for (int32 i = 1; i <= a[0]; ++i)
        if (exact ? a[i] != b[i] : FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// Paths of one type whose first count names agree (without regard to case).
bool SamePrefix(Path a, Path b, int32 count) {
    // Both paths must be at least count names deep. A component that cannot be read counts as a
    // difference, so an error never passes for a match.
    if (FPathType(a) != FPathType(b) || FDepth(a) < count || FDepth(b) < count) return false;
    uChar x[256], y[256];
    for (int32 i = 0; i < count; ++i) {
        if (FPathComponent(a, i, x) || FPathComponent(b, i, y) || !SameName(x, y, false)) return false;
    }
    return true;
}

// The buffer needs 256 bytes: the length byte and up to 255 characters. A path without names
// answers false.
bool LastName(Path p, uChar* name) {
    int32 d = FDepth(p);
    return d > 0 && FPathComponent(p, d - 1, name) == kMgErrNone;
}

// An owned path, freed at the end of its scope.
struct PathHold {
    // Stays null when no path could be made, so users test it before they rely on it. Copying is
    // barred because two holders would destroy the same path.
    Path p = nullptr;
    PathHold() : p(FEmptyPath(nullptr)) {}
    ~PathHold() {
        if (p) FDestroyPath(&p);
    }
    PathHold(const PathHold&) = delete;
    PathHold& operator=(const PathHold&) = delete;
};

// The names and entry records of a folder (AZ handles, freed with it).
struct Listing {
    CPStrHandle names = nullptr;
    UHandle types = nullptr;
    ~Listing() {
        if (names) AZDisposeHandle(reinterpret_cast<UHandle>(names));
        if (types) AZDisposeHandle(types);
    }
    int32 Count() const {
        if (!names || !*names) return 0;
        int32 n;
        std::memcpy(&n, *names, 4);
        return n;
    }
    MgErr Read(Path folder) {
        // Starts as a count of zero with no names and no entry records, which FListDir then fills.
        // Both handles belong to the Listing from here, so the destructor frees them on the error
        // returns too.
        names = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
        types = AZNewHClr(0);
        if (!names || !types) return kMgErrMemFull;
        return FListDir(folder, names, types);
    }
    // The names as short strings with their file flag, bounds-checked
    // against the handles.
    MgErr Entries(std::vector<std::pair<std::string, bool>>* out) const {
        // The names are packed short strings after the 4-byte count. For "ab" and "c" the first
        // starts at byte 4 and the second at 4 + 1 + 2 = 7, and the data ends at 9. A name whose
        // length byte or characters would pass the end of the handle answers kMgErrCorrupt.
        int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(names));
        int32 tsize = types ? AZGetHandleSize(types) : 0;
        int32 pos = 4;
        for (int32 i = 0; i < Count(); ++i) {
            if (pos >= size) return kMgErrCorrupt;
            const uChar* s = reinterpret_cast<const uChar*>(*names) + pos;
            if (pos + 1 + s[0] > size) return kMgErrCorrupt;
            bool isFile = false;
            // An entry without a complete record of its own is reported as a folder, because the
            // flag stays false.
            if (int32(sizeof(FileTypeRecord)) * (i + 1) <= tsize) {
                FileTypeRecord r;
                std::memcpy(&r, *types + sizeof r * size_t(i), sizeof r);
                isFile = (r.flags & kFileTypeIsFile) != 0;
            }
            out->emplace_back(std::string(reinterpret_cast<const char*>(s + 1), s[0]), isFile);
            pos += 1 + s[0];
        }
        return kMgErrNone;
    }
};

// The length must fit one byte. Names from Listing::Entries do, since they were read from short
// strings.
MgErr ChildPath(Path parent, const std::string& name, PathHold* child) {
    if (!child->p) return kMgErrMemFull;
    uChar pname[256];
    pname[0] = uChar(name.size());
    std::memcpy(pname + 1, name.data(), name.size());
    if (MgErr err = FPathCpy(child->p, parent)) return err;
    return FAppendName(child->p, pname);
}

// Copies a folder and everything in it; the first error ends the copy.
MgErr CopyTree(Path source, Path target) {
    FileInfoRecord info{};
    if (MgErr err = FGetInfo(source, &info)) return err;
    Listing list;
    // The source folder is read completely before the target is created, so a folder that cannot
    // be listed leaves no empty target behind.
    if (MgErr err = list.Read(source)) return err;
    std::vector<std::pair<std::string, bool>> entries;
    if (MgErr err = list.Entries(&entries)) return err;
    if (MgErr err = FNewDir(target, info.permissions)) return err;
    for (const auto& [name, isFile] : entries) {
        PathHold from, to;
        if (MgErr err = ChildPath(source, name, &from)) return err;
        if (MgErr err = ChildPath(target, name, &to)) return err;
        // Subfolders go through the same steps one level down. Nothing is undone on an error: what
        // was copied before it stays in the target.
        MgErr err = isFile ? FCopy(from.p, to.p) : CopyTree(from.p, to.p);
        if (err) return err;
    }
    return kMgErrNone;
}

// Works out the place the source really goes to, leaves it in real for the caller, and then does
// the work. The checks come first, so the refusals for an existing target or a missing parent
// folder happen before anything is written.
MgErr CopyOrMove(Path source, Path target, Path real, bool copy) {
    if (!FIsAPath(source) || !FIsAPath(target) || FIsEmptyPath(source)) return kMgErrArg;
    if (!real) return kMgErrMemFull;
    FileInfoRecord info{};
    if (MgErr err = FGetInfo(source, &info)) return err;
    if (MgErr err = FPathCpy(real, target)) return err;
    // Tells whether both paths name the same item when case is ignored. That case is split off
    // because FExists would find the source itself at the target.
    const bool equal = FDepth(source) == FDepth(target) && SamePrefix(source, target, FDepth(source));
    bool rename = false;
    if (!equal) {
        int32 e = FExists(target);
        if (e == 2) {
            // A target that is an existing folder receives the source under its own name:
            // C:\a\f.txt moved to C:\b goes to C:\b\f.txt. An item already there is not
            // overwritten.
            uChar name[256];
            if (!LastName(source, name)) return kMgErrArg;
            if (MgErr err = FAppendName(real, name)) return err;
            if (FExists(real)) return kMgErrExists;
        } else if (e == 1) {
            return kMgErrExists;
        } else {
            // The target does not exist yet, so its last name becomes the new name; the folder
            // above it must already exist and be a folder.
            PathHold parent;
            if (!parent.p) return kMgErrMemFull;
            if (FDirName(target, parent.p) != kMgErrNone) return kMgErrArg;
            FileInfoRecord pinfo{};
            if (MgErr err = FGetInfo(parent.p, &pinfo)) return err;
            if (!pinfo.folder) return kMgErrArg;
        }
    } else {
        if (copy) return kMgErrExists;
        uChar a[256], b[256];
        // Of two equal paths only a move that changes the case of the last name goes on, such as
        // Data.txt to data.txt. An identical last name answers kMgErrExists.
        if (!LastName(source, a) || !LastName(target, b) || SameName(a, b, true)) return kMgErrExists;
        rename = true;
    }
    // Files, and folders that merely change the case of their name, are handled by one file
    // manager call. Other folders are copied item by item below.
    if (!info.folder || rename) return copy ? FCopy(source, real) : FMove(source, real);
    // A folder never goes into itself or into a folder inside it: the copy
    // would find its own growing target in the listing and never end.
    if (PathWithinFolder(source, real)) return kMgErrArg;
    if (MgErr err = CopyTree(source, real)) return err;
    // A folder move is a copy followed by a recursive delete. The source is touched only once the
    // whole copy has succeeded; an error while deleting is answered although the copy is complete.
    return copy ? kMgErrNone : RTFileDeleteCore(source, true);
}

// A long string into a short one; false when it does not fit.
bool ToPStr(LStrHandle s, uChar* out) {
    // A null handle gives an empty string and true, so an argument that was not wired passes this
    // test. A length of 256 or more does not fit the single length byte and answers false.
    const int32 n = s && *s ? (*s)->cnt : 0;
    if (n < 0 || n > 255) return false;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, (*s)->str, size_t(n));
    return true;
}

// The variable may hold null, and a handle is then made. It is written only after the sizing
// succeeded, so a failure leaves it as it was.
MgErr SetLStr(LStrHandle* out, const uChar* bytes, int32 n) {
    UHandle h = reinterpret_cast<UHandle>(*out);
    if (MgErr err = DSSetHandleSizeOrNew(&h, 4 + n)) return err;
    *out = reinterpret_cast<LStrHandle>(h);
    (**out)->cnt = n;
    if (n) std::memcpy((**out)->str, bytes, size_t(n));
    return kMgErrNone;
}

MgErr SetFourCC(LStrHandle* out, uInt32 code) {
    // The lowest byte comes first: 0x41424344 gives the characters D, C, B, A.
    const uChar b[4] = {uChar(code), uChar(code >> 8), uChar(code >> 16), uChar(code >> 24)};
    return out ? SetLStr(out, b, 4) : kMgErrNone;
}

} // namespace

bool PathWithinFolder(Path folder, Path inner) {
    int32 d = FDepth(folder);
    // A folder counts as within itself. Whole names are compared, so C:\ab is not within C:\a
    // although the text begins alike.
    return FIsAPath(folder) && FIsAPath(inner) && FDepth(inner) >= d && SamePrefix(folder, inner, d);
}

MgErr RTFileCopyOrMove(Path source, Path target, Path* out, bool copy) {
    PathHold real;
    MgErr err = CopyOrMove(source, target, real.p, copy);
    if (err) {
        SetNotAPath(out);
    } else if (out) {
        // The output is written after the file work, so an output variable that shares its path
        // with source or target does not disturb it. Running out of memory here answers an error
        // although the file has already been copied or moved.
        Path o = PathOf(out);
        if (!o || FPathCpy(o, real.p)) {
            SetNotAPath(out);
            return kMgErrMemFull;
        }
    }
    return err;
}

MgErr RTFileDeleteCore(Path path, bool recursive) {
    if (!FIsAPath(path)) return kMgErrArg;
    // Anything that is not an existing folder goes straight to FRemove, whose error is then the
    // answer for a path that does not exist.
    if (FExists(path) != 2) return FRemove(path);
    Listing list;
    MgErr err = list.Read(path);
    // The folder may not be listed, so its removal is tried directly and FRemove's answer stands.
    if (err == kMgErrNoPerm) return FRemove(path);
    if (err) return err;
    std::vector<std::pair<std::string, bool>> entries;
    if (MgErr e = list.Entries(&entries)) return e;
    // Without recursive, a folder that still has entries is refused before anything is removed.
    if (!entries.empty() && !recursive) return kMgErrIO;
    // The contents go before the folder itself. The first error ends the work, and entries removed
    // up to then are gone.
    for (const auto& entry : entries) {
        PathHold child;
        if (MgErr e = ChildPath(path, entry.first, &child)) return e;
        if (MgErr e = RTFileDeleteCore(child.p, true)) return e;
    }
    return FRemove(path);
}

extern "C" {

MgErr RTFileArrayToPath(UHandle names, uChar relative, Path* out) noexcept {
    Path p = PathOf(out);
    if (!p) return out ? kMgErrMemFull : kMgErrArg;
    // Clears whatever the variable held, so the names are appended to an empty path.
    p = FEmptyPath(p);
    *out = p;
    if (!p) return kMgErrMemFull;
    MgErr err = FSetPathType(p, relative ? kPathRelative : kPathAbsolute);
    const int32 n = ArrayCount(names);
    uChar last[256];
    for (int32 i = 0; i < n && !err; ++i) {
        LStrHandle e = ArrayElement(names, i);
        int32 len = e && *e ? (*e)->cnt : 0;
        if (len < 0 || len > 255) {
            err = kMgErrArg;
            break;
        }
        uChar name[256];
        name[0] = uChar(len);
        if (len) std::memcpy(name + 1, (*e)->str, size_t(len));
        int32 depth = FDepth(p);
        // An empty name after a named component goes up one level: "C", "a", "", "b" gives C:\b.
        // At the start, or after another empty name, it is appended as an empty component instead.
        if (len > 0 || depth == 0) {
            err = FAppendName(p, name);
        } else if (FPathComponent(p, depth - 1, last) == kMgErrNone && last[0] > 0) {
            PathHold parent;
            err = parent.p ? FDirName(p, parent.p) : MgErr(kMgErrMemFull);
            if (!err) err = FPathCpy(p, parent.p);
        } else {
            err = FAppendName(p, name);
        }
    }
    if (!err) err = FNormalizePath(p);
    // An absolute path must begin with a name, so one whose first component is empty after
    // normalizing is refused.
    if (!err && !relative && FDepth(p) >= 1) {
        if (FPathComponent(p, 0, last) || last[0] == 0) err = kMgErrArg;
    }
    if (err) SetNotAPath(out);
    return err;
}

MgErr RTFilePathToArray(Path path, uChar* relative, UHandle* names) noexcept {
    if (relative) *relative = 0;
    // Not-a-path is accepted as well as a real path; the array then gets as many elements as
    // FDepth reports.
    MgErr err = FIsAPathOrNotAPath(path) ? kMgErrNone : MgErr(kMgErrArg);
    const int32 n = err ? 0 : FDepth(path);
    if (!err) err = ResizeStrArray(names, n);
    uChar name[256];
    for (int32 i = 0; i < n && !err; ++i) {
        err = FPathComponent(path, i, name);
        if (!err) err = StoreName(*names, i, name + 1, name[0]);
    }
    if (err) {
        // On an error the array is emptied rather than disposed, which also frees the names stored
        // so far.
        if (names && *names) ResizeStrArray(names, 0);
        return err;
    }
    if (relative) *relative = FPathType(path) == kPathRelative ? 1 : 0;
    return kMgErrNone;
}

MgErr RTFileBuildPath(Path base, const void* name, const TD* nameTD, Path* out) noexcept {
    Path o = PathOf(out);
    if (!o) return out ? kMgErrMemFull : kMgErrArg;
    PathHold empty, rel;
    // A null base acts as the empty path. The name is data described by nameTD: a string handle, a
    // path, or a text pointer followed by its length. Each form is first turned into the path rel,
    // which is then added to the base.
    Path b = base ? base : empty.p;
    MgErr err = name && nameTD && b && rel.p ? kMgErrNone : MgErr(kMgErrArg);
    if (!err) {
        switch (TDCode(nameTD)) {
        case kTDString: {
            LStrHandle s;
            std::memcpy(&s, name, 4);
            err = FStringToPath(s, &rel.p);
            break;
        }
        case 0x32: { // path
            Path given;
            std::memcpy(&given, name, 4);
            err = FPathCpy(rel.p, given);
            break;
        }
        case 0x3F: { // substring: pointer and length
            const uChar* text;
            int32 len;
            std::memcpy(&text, name, 4);
            std::memcpy(&len, static_cast<const uChar*>(name) + 4, 4);
            err = len < 0 ? MgErr(kMgErrArg) : FTextToPath(text, len, &rel.p);
            break;
        }
        default:
            err = kMgErrArg;
        }
    }
    if (!err && !FIsAPath(b)) err = kMgErrArg;
    if (!err) err = FAddPath(b, rel.p, o);
    if (err) SetNotAPath(out);
    return err;
}

MgErr RTFileCopy(Path source, Path target, Path* out) noexcept {
    return RTFileCopyOrMove(source, target, out, true);
}

MgErr RTFileMove(Path source, Path target, Path* out) noexcept {
    return RTFileCopyOrMove(source, target, out, false);
}

MgErr RTFileDelete(Path path) noexcept {
    return RTFileDeleteCore(path, false);
}

MgErr RTFileListDir(Path folder, LStrHandle pattern, UHandle* typeTable, int32 typeOffset, UHandle* files,
                    UHandle* folders) noexcept {
    // Every failure leaves by this helper, so the caller finds both arrays empty rather than half
    // filled.
    auto fail = [&](MgErr err) {
        if (files) ResizeStrArray(files, 0);
        if (folders) ResizeStrArray(folders, 0);
        return err;
    };
    if (!FIsAPath(folder) || !files || !folders) return fail(kMgErrArg);
    // A null or empty pattern filters nothing: pat stays null and the match below is skipped.
    const uChar* pat = pattern && *pattern && (*pattern)->cnt > 0 ? (*pattern)->str : nullptr;
    const int32 patLen = pat ? (*pattern)->cnt : 0;
    std::vector<std::pair<std::string, bool>> entries;
    if (FExists(folder) == 1) {
        // A file is taken to be a VI library archive; its entries are files.
        CPStrHandle names = nullptr;
        UHandle flags = nullptr;
        MgErr err = ArchiveListDir(folder, &names, &flags);
        if (!err) {
            Listing list;
            // Listing takes over both handles here and frees them at the end of the block; when
            // ArchiveListDir fails they are freed by hand instead.
            list.names = names;
            list.types = flags;
            err = list.Entries(&entries);
        } else {
            if (names) AZDisposeHandle(reinterpret_cast<UHandle>(names));
            if (flags) AZDisposeHandle(flags);
        }
        if (err) return fail(err);
    } else {
        Listing list;
        MgErr err = list.Read(folder);
        if (!err) err = list.Entries(&entries);
        if (err) return fail(err);
    }
    int32 nFiles = 0, nFolders = 0;
    for (const auto& e : entries)
        (e.second ? nFiles : nFolders)++;
    // Both arrays are first sized for the case that every entry passes the filters and cut to the
    // number kept at the end. With 5 files of which 2 match, slots 0 and 1 are filled and the
    // array shrinks from 5 to 2, which also disposes names left from an earlier call.
    if (MgErr err = ResizeStrArray(files, nFiles)) return fail(err);
    if (MgErr err = ResizeStrArray(folders, nFolders)) return fail(err);
    int32 fi = 0, di = 0;
    for (const auto& [name, isFile] : entries) {
        const auto* bytes = reinterpret_cast<const uChar*>(name.data());
        if (pat && !FStrFitsPat(pat, bytes, patLen, int32(name.size()))) continue;
        if (isFile && typeTable) {
            PathHold child;
            // The datalog type test applies to files alone. A file that fails it is left out
            // without an error, as is one whose path cannot be built.
            if (ChildPath(folder, name, &child) || !DatalogFileMatchesType(child.p, typeTable, typeOffset)) continue;
        }
        MgErr err = isFile ? StoreName(*files, fi++, bytes, int32(name.size()))
                           : StoreName(*folders, di++, bytes, int32(name.size()));
        if (err) return fail(err);
    }
    if (MgErr err = ResizeStrArray(files, fi)) return fail(err);
    if (MgErr err = ResizeStrArray(folders, di)) return fail(err);
    return kMgErrNone;
}

MgErr RTFilePathType(Path path, int16* type) noexcept {
    int16 t = kPathNotAPath;
    // Any valid path that is not relative is reported as absolute. The function returns this type,
    // not an error code.
    if (FIsAPath(path)) t = FPathType(path) == kPathRelative ? int16(kPathRelative) : int16(kPathAbsolute);
    if (type) *type = t;
    return t;
}

MgErr RTFileStripPath(Path path, Path* folder, LStrHandle* name) noexcept {
    uChar last[256];
    MgErr err = FIsAPath(path) && FDepth(path) > 0 ? kMgErrNone : MgErr(kMgErrArg);
    // The last name is copied into a local buffer before the folder is written, so folder may
    // refer to the same path as the input.
    if (!err) err = FPathComponent(path, FDepth(path) - 1, last);
    if (!err && folder) {
        Path f = PathOf(folder);
        err = f ? FDirName(path, f) : MgErr(kMgErrMemFull);
    }
    if (!err && name) {
        UHandle h = reinterpret_cast<UHandle>(*name);
        err = DSSetHandleSizeOrNew(&h, 4 + last[0]);
        if (!err) {
            *name = reinterpret_cast<LStrHandle>(h);
            (**name)->cnt = last[0];
            std::memcpy((**name)->str, last + 1, last[0]);
        }
    }
    if (err) {
        SetNotAPath(folder);
        DisposeLStr(name);
    }
    return err;
}

MgErr RTFilePathCopy(Path path, Path* out) noexcept {
    if (!out) return kMgErrArg;
    Path o = PathOf(out);
    // A failed copy shows only as not-a-path in the output; the return value stays kMgErrNone
    // unless out itself is null.
    MgErr err = !o ? MgErr(kMgErrMemFull) : path ? FPathCpy(o, path) : MgErr(kMgErrArg);
    if (err) SetNotAPath(out);
    return kMgErrNone;
}

MgErr RTFileRefNumToPath(FileRefNum refnum, Path* out) noexcept {
    if (!out) return kMgErrArg;
    if (!*out) {
        *out = FNotAPath(nullptr);
        if (!*out) return kMgErrMemFull;
    }
    MgErr err = FRefNumToPath(refnum, *out);
    // A refnum that is not live is no error here: FRefNumToPath has already made the path
    // not-a-path, and that is the answer.
    return err == kMgErrArg ? kMgErrNone : err;
}

MgErr RTFileFlush(FileRefNum refnum) noexcept {
    // The use lasts until the return. If another clump closes the refnum meanwhile, the file is
    // closed when this use ends, not under the running flush.
    FileRefNumUse use(refnum);
    if (!use) return use.Error();
    return FFlush(use.FD());
}

MgErr RTFileDefaultDir(Path* out) noexcept {
    Path o = PathOf(out);
    MgErr err = o ? FGetDefaultDir(o) : MgErr(kMgErrMemFull);
    if (err) SetNotAPath(out);
    return err;
}

MgErr RTFileTempDir(Path* out) noexcept {
    Path o = PathOf(out);
    MgErr err = o ? FGetTempDir(o) : MgErr(kMgErrMemFull);
    if (err) SetNotAPath(out);
    return err;
}

MgErr RTFileVILib(Path* out) noexcept {
    Path o = PathOf(out);
    if (!o) return out ? kMgErrMemFull : kMgErrArg;
    // FPVILib turns the path into not-a-path itself when it fails, so nothing is left to do here.
    return FPVILib(o);
}

MgErr RTFileAccessRights(Path path, LStrHandle owner, LStrHandle group, int16* permissions, LStrHandle* ownerOut,
                         LStrHandle* groupOut, int16* permissionsOut) noexcept {
    uChar o[256], g[256];
    MgErr err = FIsAPath(path) && ToPStr(owner, o) && ToPStr(group, g) ? kMgErrNone : MgErr(kMgErrArg);
    // New rights are set before the rights are read, so the outputs show the state after the
    // change. Arguments that were not given are passed on as null. If the later read fails, the
    // change remains.
    if (!err && (owner || group || permissions)) {
        int32 perm = permissions ? *permissions : 0;
        err = FSetAccessRights(path, owner ? o : nullptr, group ? g : nullptr, permissions ? &perm : nullptr);
    }
    int32 perm = 0;
    if (!err) err = FGetAccessRights(path, o, g, &perm);
    if (!err && ownerOut) err = SetLStr(ownerOut, o + 1, o[0]);
    if (!err && groupOut) err = SetLStr(groupOut, g + 1, g[0]);
    if (!err && permissionsOut) *permissionsOut = int16(perm);
    if (err) {
        DisposeLStr(ownerOut);
        DisposeLStr(groupOut);
        if (permissionsOut) *permissionsOut = 0;
    }
    return err;
}

MgErr RTFileInfo(Path path, uChar* isFolder, int32* size, AbsTime* modified) noexcept {
    FileInfoRecord info{};
    MgErr err = FIsAPath(path) ? FGetInfo(path, &info) : MgErr(kMgErrArg);
    // Clears a record that a failed call may have partly filled, so the outputs are zero on an
    // error.
    if (err) info = FileInfoRecord{};
    if (isFolder) *isFolder = info.folder ? 1 : 0;
    if (size) *size = info.size;
    if (modified) *modified = AbsTime{0, 0, err ? 0 : info.mdate, 0};
    return err;
}

MgErr RTFileLockRange(FileRefNum refnum, int16 mode, int32 offset, int32 count, uChar lock) noexcept {
    if (count < 0 || mode < 0 || mode > 2) return kMgErrArg;
    FileRefNumUse use(refnum);
    if (!use) return use.Error();
    // The callers' modes 0 to 2 become 1 to 3 for the file manager, so mode 2 is passed as 3.
    return FLockOrUnlockRange(use.FD(), mode + 1, offset, count, lock ? 1 : 0);
}

MgErr RTFileNewDir(Path path, LStrHandle group, int16* permissions) noexcept {
    uChar g[256];
    if (!FIsAPath(path) || !ToPStr(group, g)) return kMgErrArg;
    MgErr err = FNewDir(path, permissions ? *permissions : FGetDefPerm(0777));
    // The group can be set only once the folder exists. If that fails, the error is answered and
    // the new folder stays.
    if (!err && group) err = FSetAccessRights(path, nullptr, g, nullptr);
    return err;
}

MgErr RTFileVolumeInfo(Path* path, float64* size, float64* used, float64* free) noexcept {
    float64 total = 0, avail = 0;
    MgErr err = path && FIsAPath(*path) ? FMGetVolInfo(*path, &avail, &total) : MgErr(kMgErrArg);
    // The path variable is input and output: it ends up holding the path of its volume. The volume
    // path is made by the call below and freed here after the copy.
    Path vol = nullptr;
    if (!err) err = FMGetVolPath(*path, &vol);
    if (!err) err = FPathCpy(*path, vol);
    if (vol) FDestroyPath(&vol);
    if (err) {
        total = avail = 0;
        SetNotAPath(path);
    }
    if (size) *size = total;
    // With 100 in total and 30 available, 70 is reported as used; after an error the three figures
    // are 0.
    if (used) *used = total - avail;
    if (free) *free = avail;
    return err;
}

MgErr RTFileTypeAndCreator(Path path, LStrHandle type, LStrHandle creator, LStrHandle* typeOut,
                           LStrHandle* creatorOut) noexcept {
    // Null means not given. A string that is given must have exactly 4 characters.
    auto bad = [](LStrHandle s) { return s && (!*s || (*s)->cnt != 4); };
    MgErr err = bad(type) || bad(creator) || !FIsAPath(path) ? MgErr(kMgErrArg) : MgErr(kMgErrNone);
    if (!err && (type || creator)) err = 12; // the target keeps no file types to set
    FileInfoRecord info{};
    if (!err) err = FGetInfo(path, &info);
    if (!err) err = SetFourCC(typeOut, info.type);
    if (!err) err = SetFourCC(creatorOut, info.creator);
    if (err) {
        DisposeLStr(typeOut);
        DisposeLStr(creatorOut);
    }
    return err;
}

MgErr RTDateString(LStrHandle* out, uInt32 time, int32 format) noexcept {
    if (!out) return kMgErrArg;
    char buf[kTimeTextSize];
    // Formats outside 0 to 2 are moved to the nearest end: -1 becomes 0 and 7 becomes 2.
    DateCStringBuf(time, format < 0 ? 0 : format > 2 ? 2 : format, buf);
    return SetLStr(out, reinterpret_cast<const uChar*>(buf), int32(std::strlen(buf)));
}

MgErr RTTimeString(LStrHandle* out, uInt32 time, int32 withSeconds) noexcept {
    if (!out) return kMgErrArg;
    char buf[kTimeTextSize];
    TimeCStringBuf(time, withSeconds ? 1 : 0, buf);
    return SetLStr(out, reinterpret_cast<const uChar*>(buf), int32(std::strlen(buf)));
}

} // extern "C"
