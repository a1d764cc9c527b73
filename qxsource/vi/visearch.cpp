// The VI file search and instance VIs. Owns the search path, the found-folders
// cache (FoundDirs), the sorted list of names not found (NotFoundNames), the
// file of the load in progress and the list of temporary instance files.
// Calls the file and resource managers, the archive reader and the loader.
// Main thread only; no locks.
//
// Invariants:
//  1. NotFoundNames is sorted (case-sensitive) and holds each name once.
//  2. Every temporary instance file made is on gInstanceFiles until it has
//     been removed; VIRemoveInstanceFiles runs after every load that may
//     have opened one, on success and failure alike.
//  3. A tree search descends at most kMaxTreeDepth folders, so a folder link
//     that leads back to an ancestor cannot make it run without end.
#include "qxsource/vi/visearch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/resources/qxresfile.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/archiveservices.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/vipathutil.h"

namespace {

using qxvi::CopyPath;

// kQXIN and kQXCC are the two types that kVIAnyFileType accepts in FileTypeMatches. kVINS is the
// resource type under which a parent file holds the images of its instances, one resource per
// instance number.
constexpr uInt32 kQXIN = FourCC("QXIN"), kQXCC = FourCC("QXCC"), kVINS = FourCC("VINS");
constexpr int32 kMaxTreeDepth = 32;

// Owns its paths. The entry at gCacheIndex is a placeholder: FindVIFile searches the found folders
// in its place and not the entry itself.
std::vector<Path> gSearchPath;
// Owns its paths, each held once, in the order they were found. With gRecursiveCache set they end
// in "*", so SearchEntry searches them as trees.
std::vector<Path> gFoundDirs;
std::vector<std::string> gNotFound; // sorted
std::vector<std::string> gMissingLibs;
// Below 0 there is no found-folders cache: FindVIFile splices nothing in and records no folder.
int32 gCacheIndex = -1;
bool gRecursiveCache = false;
int32 gLoadAlwaysSearches = -1; // -1 not read yet
// Borrowed from the load in progress and not closed here. FindVIFile takes it as the parent of an
// instance VI; while it is 0 the parent file is looked for by path.
MCCookie gCurrentFile = 0;

// The list entry owns the path. A zero rf, or one whose resource file has been closed, lets
// VIRemoveInstanceFiles delete the file.
struct InstanceFile {
    Path path;
    MCCookie rf; // while open for a load
};
std::vector<InstanceFile> gInstanceFiles;

std::string Key(ConstPStr name) {
    return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

bool IsDir(Path p) {
    return p && FExists(p) == 2;
}

// The setting is read at the first call and kept until VISearchReset; one that cannot be read
// counts as true.
bool LoadAlwaysSearches() {
    if (gLoadAlwaysSearches < 0) {
        int32 v = 1;
        if (CfgRead(kCfgBool, "loadAlwaysSearches", &v) != kMgErrNone) v = 1;
        gLoadAlwaysSearches = v ? 1 : 0;
    }
    return gLoadAlwaysSearches == 1;
}

// With the setting off nothing is recorded, so a name that was not found is searched for again at
// the next call.
void NotFoundNamesAdd(ConstPStr name) {
    if (!LoadAlwaysSearches()) return;
    std::string k = Key(name);
    // lower_bound gives both the duplicate test and the place to insert, which keeps the order
    // that the binary search in VISearchIsNotFound depends on.
    auto it = std::lower_bound(gNotFound.begin(), gNotFound.end(), k);
    if (it == gNotFound.end() || *it != k) gNotFound.insert(it, k);
}

// Takes the path of a found file and remembers the folder or archive that holds it. The copy
// either passes to gFoundDirs or is destroyed here, so the caller keeps its own path.
void FoundDirsAdd(Path found) {
    Path dir = CopyPath(found);
    if (!dir || FDirName(found, dir) != kMgErrNone) {
        FDestroyPath(&dir);
        return;
    }
    if (gRecursiveCache) {
        static const uChar kStar[2] = {1, '*'};
        FAppendName(dir, kStar);
    }
    for (Path p : gFoundDirs)
        if (FPathCmp(p, dir) == 0) {
            FDestroyPath(&dir);
            return;
        }
    gFoundDirs.push_back(dir);
}

bool FileTypeMatches(uInt32 type, uInt32 wanted) {
    return type == wanted || (wanted == kVIAnyFileType && (type == kQXIN || type == kQXCC));
}

// dir + name, opened and of the wanted type: 2 with the file open and the
// path naming it; otherwise 0 with the path cut back to dir.
int32 TryOpenVIInDir(Path dir, ConstPStr name, uInt32 fileType, int32 permission, MCCookie* rsrcOut,
                     int32* inArchiveOut) {
    // Asked before the name is appended, because dir then names the file. Anything that is not a
    // folder is taken for an archive, and the name for a member of it.
    const bool isDir = IsDir(dir);
    if (FAppendName(dir, name) != kMgErrNone) return kFindNotFound;
    MCCookie rf = 0;
    uInt32 type = 0;
    MgErr err;
    if (isDir) {
        // Only a plain file (1) is opened; a folder that happens to carry the VI's name counts as
        // not found.
        err = FExists(dir) == 1 ? ROpenFile(dir, permission, &rf, &type, nullptr) : kMgErrNotFound;
    } else {
        err = ArchiveOpenMemberByPath(dir, nullptr, &rf, &type, nullptr);
    }
    // A file that opens but has another type is closed again below and reported as not found, so
    // the search goes on past it.
    if (!err && FileTypeMatches(type, fileType)) {
        if (inArchiveOut) *inArchiveOut = isDir ? 0 : 1;
        if (rsrcOut)
            *rsrcOut = rf;
        else
            RCloseFile(rf);
        return kFindBeside;
    }
    if (!err && rf) RCloseFile(rf);
    // Takes the appended name off again: the callers go on using the same path for the next
    // candidate.
    FDirName(dir, dir);
    return kFindNotFound;
}

// Searches depth first: the folder itself, then its entries in listing order. One path is
// lengthened and cut back throughout, so on success dir names the file found.
int32 SearchDirTree(Path dir, ConstPStr name, uInt32 fileType, int32 permission, MCCookie* rsrcOut, int32* inArchiveOut,
                    int32 depth) {
    int32 r = TryOpenVIInDir(dir, name, fileType, permission, rsrcOut, inArchiveOut);
    if (r) return r;
    // Tested after the folder itself was tried: at depth 32 a file directly inside is still found,
    // but the subfolders are not entered.
    if (depth >= kMaxTreeDepth) {
        DPrintf("not following ancestor dir link %s", qxvi::PathText(dir).c_str());
        return kFindNotFound;
    }
    std::vector<qxvi::FolderEntry> entries;
    bool noMemory = false;
    // A folder that cannot be listed is passed over like an empty one; only a lack of memory ends
    // the whole search.
    if (!qxvi::ListFolder(dir, &entries, &noMemory)) return noMemory ? kFindNoMemory : kFindNotFound;
    for (auto& e : entries) {
        const FileTypeRecord& rec = e.type;
        if (FAppendName(dir, e.name.data()) != kMgErrNone) continue;
        if (!(rec.flags & kFileTypeIsFile)) {
            r = SearchDirTree(dir, name, fileType, permission, rsrcOut, inArchiveOut, depth + 1);
        } else if (rec.type == kArchiveFileType) {
            // dir now names the archive, so TryOpenVIInDir looks for the name among its members.
            // Archives are not searched for further archives.
            r = TryOpenVIInDir(dir, name, fileType, permission, rsrcOut, inArchiveOut);
            if (r == kFindBeside) r = kFindBySearch;
        }
        if (r) return r;
        // Removes the entry's name before the next one is appended. This relies on the calls above
        // leaving dir as they got it whenever they return 0.
        FDirName(dir, dir);
    }
    return kFindNotFound;
}

// The archive sibling of a folder, or the folder sibling of an archive.
Path SiblingOf(Path dir) {
    uChar last[256] = {0};
    if (FNamePtr(dir, last) != kMgErrNone || last[0] == 0) return nullptr;
    Path sib = CopyPath(dir);
    if (!sib || FDirName(dir, sib) != kMgErrNone) {
        FDestroyPath(&sib);
        return nullptr;
    }
    // The name alone decides the direction: "tools" gives "tools" plus the archive extension, and
    // the name with the extension gives "tools". Whether the sibling exists shows only when
    // TryOpenVIInDir tries it.
    if (PStrHasRezExt(last) == kArchiveFileType)
        PStrStripRezExt(last, kArchiveFileType);
    else if (PStrAppendRezExt(last, kArchiveFileType) != kMgErrNone) {
        FDestroyPath(&sib);
        return nullptr;
    }
    if (FAppendName(sib, last) != kMgErrNone) FDestroyPath(&sib);
    return sib;
}

// One search-path entry: a tree when its last name is "*", else a folder.
int32 SearchEntry(Path entry, ConstPStr name, uInt32 fileType, int32 permission, MCCookie* rsrcOut, int32* inArchiveOut,
                  Path* found) {
    // The search changes the path it is given, so it works on a copy and the stored entry stays as
    // it is.
    Path p = CopyPath(entry);
    if (!p) return kFindNoMemory;
    // Resolved in the copy only: the stored entry keeps its symbolic form and is resolved anew at
    // each search.
    FResolveSymbolicPath(p);
    uChar last[256] = {0};
    FNamePtr(p, last);
    int32 r;
    if (last[0] == 1 && last[1] == '*') {
        FDirName(p, p);
        r = FIsAPath(p) ? SearchDirTree(p, name, fileType, permission, rsrcOut, inArchiveOut, 0) : 0;
    } else {
        r = FIsAPath(p) ? TryOpenVIInDir(p, name, fileType, permission, rsrcOut, inArchiveOut) : 0;
    }
    // A tree or folder search may answer either code; both mean "found on the search path" here.
    // The copy then passes to the caller through *found, and with any other result it is destroyed
    // below.
    if (r == kFindBeside || r == kFindBySearch) {
        *found = p;
        return kFindBySearch;
    }
    FDestroyPath(&p);
    return r;
}

// Writes the image to a temporary file and lends the caller its path. gInstanceFiles owns that
// path, so callers must not destroy it, nor use it after the entry is removed.
MgErr WriteTempInstance(const void* image, int32 size, Path* out) {
    VIRemoveInstanceFiles(); // those of loads that have ended
    Path tmp = FMakeTempPath("instextr%ld.vi", nullptr);
    if (!tmp) return kMgErrMemFull;
    if (FExists(tmp)) {
        // Left from a load that did not end: it may still be open.
        DWarnInternal("instance temporary file already present");
        FDestroyPath(&tmp);
        return kMgErrExists;
    }
    // Listed before the write, so that a file left half written is on the list when
    // VIRemoveInstanceFiles runs below.
    gInstanceFiles.push_back({tmp, 0});
    MgErr err = WriteBlockToFile(tmp, image, size);
    if (err) {
        VIRemoveInstanceFiles();
        return err;
    }
    *out = tmp;
    return kMgErrNone;
}

} // namespace

// Copies the paths, so the caller keeps its own. The found folders and the names not found are
// left alone; ClearVISearchCaches empties those.
MgErr VISearchSetPath(const Path* paths, int32 count, int32 cacheIndex, bool recursiveCache) {
    for (Path& p : gSearchPath)
        FDestroyPath(&p);
    gSearchPath.clear();
    for (int32 i = 0; i < count; ++i) {
        Path c = CopyPath(paths[i]);
        if (!c) return kMgErrMemFull;
        gSearchPath.push_back(c);
    }
    gCacheIndex = cacheIndex;
    gRecursiveCache = recursiveCache;
    return kMgErrNone;
}

// The found folders go only while a cache index is set; the two lists of names are emptied in any
// case.
void ClearVISearchCaches() {
    if (gCacheIndex >= 0) {
        for (Path& p : gFoundDirs)
            FDestroyPath(&p);
        gFoundDirs.clear();
    }
    gNotFound.clear();
    gMissingLibs.clear();
}

int32 VISearchPathCount() {
    return int32(gSearchPath.size());
}
// The path stays owned by the search path and is valid until VISearchSetPath replaces it; null for
// an index out of range.
Path VISearchPathAt(int32 index) {
    return index >= 0 && index < int32(gSearchPath.size()) ? gSearchPath[size_t(index)] : nullptr;
}
int32 VISearchCacheIndex() {
    return gCacheIndex;
}
// The pointer leads into the vector itself: adding a folder or clearing the caches may make it
// invalid.
const Path* VISearchFoundDirs(int32* count) {
    *count = int32(gFoundDirs.size());
    return gFoundDirs.data();
}

void VISearchNoteMissingLib(ConstPStr name) {
    std::string k = Key(name);
    if (std::find(gMissingLibs.begin(), gMissingLibs.end(), k) == gMissingLibs.end()) gMissingLibs.push_back(k);
}

bool VISearchLibMissing(ConstPStr name) {
    return std::find(gMissingLibs.begin(), gMissingLibs.end(), Key(name)) != gMissingLibs.end();
}

void VISearchReset() {
    VISearchSetPath(nullptr, 0, -1, false);
    // VISearchSetPath has just set the index to -1, with which ClearVISearchCaches would keep the
    // found folders. Index 0 makes it free them, and -1 is put back afterwards.
    gCacheIndex = 0;
    ClearVISearchCaches();
    gCacheIndex = -1;
    gLoadAlwaysSearches = -1;
    gCurrentFile = 0;
    VIRemoveInstanceFiles();
}

int32 VISearchFoundDirCount() {
    return int32(gFoundDirs.size());
}

bool VISearchIsNotFound(ConstPStr name) {
    return std::binary_search(gNotFound.begin(), gNotFound.end(), Key(name));
}

void VISearchSetCurrentFile(MCCookie rf) {
    gCurrentFile = rf;
}
MCCookie VISearchCurrentFile() {
    return gCurrentFile;
}

// path goes in as the caller's path and is overwritten only when a file is found. The places are
// tried in order: the program's own archive, beside the caller, inside the parent file, the
// sibling archive or folder, then the search path.
int32 FindVIFile(Path path, ConstPStr name, uInt32 fileType, int32 permission, MCCookie* rsrcOut, int32* inArchiveOut) {
    if (rsrcOut) *rsrcOut = 0;
    if (inArchiveOut) *inArchiveOut = 0;
    if (!name) return kFindNotFound;
    if (ArchiveAppFilesFlagSet()) {
        uInt32 type = 0;
        Path app = FEmptyPath(nullptr);
        if (app && FAppPath(app) == kMgErrNone && FAppendName(app, name) == kMgErrNone &&
            FileInArchive(app, name, &type) == kMgErrNone && path) {
            // This answer opens nothing: *rsrcOut stays 0 although the result says found, so a
            // caller that needs the file must open it by the path.
            FPathCpy(path, app);
            FDestroyPath(&app);
            if (inArchiveOut) *inArchiveOut = 1;
            return kFindBySearch;
        }
        FDestroyPath(&app);
    }
    if (!path) {
        DWarn("No path sent into FindVIFile");
        return kFindNotFound;
    }
    Path dir = CopyPath(path);
    if (!dir) return kFindNoMemory;
    // Cuts off the caller's own file name, which leaves the folder or archive that holds it.
    if (FIsAPath(dir) && FDepth(dir) > 0) FDirName(dir, dir);
    // Beside the caller.
    if (FIsAbsPath(dir) && TryOpenVIInDir(dir, name, fileType, permission, rsrcOut, inArchiveOut) == kFindBeside) {
        FPathCpy(path, dir);
        FDestroyPath(&dir);
        return kFindBeside;
    }
    // An instance VI, inside its parent's file.
    uChar base[256] = {0};
    int32 instance = 0;
    // An instance's path is its parent file's path plus the instance name. With no load in
    // progress, dir therefore names the parent file, and grand the folder around it.
    if (ParseInstanceName(name, base, &instance)) {
        MCCookie parent = gCurrentFile;
        bool openedHere = false;
        int32 pr = kFindBeside;
        if (!parent) {
            uChar parentName[256] = {0};
            Path grand = CopyPath(dir);
            if (!grand) {
                FDestroyPath(&dir);
                return kFindNoMemory;
            }
            FNamePtr(dir, parentName);
            FDirName(grand, grand);
            // The parent's path is that of a file inside the grandparent folder.
            FAppendName(grand, parentName);
            // The recursive call cuts the last name off again, which is why parentName was
            // appended to grand. Each level works on a path one name shorter, and an empty name
            // ends it.
            pr = parentName[0] ? FindVIFile(grand, parentName, kQXIN, kFMOpenRead, &parent, nullptr) : 0;
            openedHere = parent != 0;
            FDestroyPath(&grand);
        }
        if (parent && (pr == kFindBeside || pr == kFindBySearch)) {
            MCCookie rf = 0;
            MgErr err = OpenInstanceVIFile(parent, instance, permission, &rf);
            // The instance was copied to a temporary file, so the parent is no longer needed. One
            // taken from gCurrentFile belongs to its load and stays open.
            if (openedHere) RCloseFile(parent);
            if (!err) {
                if (rsrcOut)
                    *rsrcOut = rf;
                else
                    RCloseFile(rf);
                // The instance stands inside its parent: dir/name.
                FPathCpy(path, dir);
                FAppendName(path, name);
                FDestroyPath(&dir);
                return kFindBeside;
            }
        } else if (openedHere) {
            RCloseFile(parent);
        }
    }
    // The sibling archive of the folder, or the folder of the archive.
    if (FIsAbsPath(dir)) {
        if (Path sib = SiblingOf(dir)) {
            if (TryOpenVIInDir(sib, name, fileType, permission, rsrcOut, inArchiveOut) == kFindBeside) {
                FPathCpy(path, sib);
                FDestroyPath(&sib);
                FDestroyPath(&dir);
                return kFindBySearch;
            }
            FDestroyPath(&sib);
        }
    }
    FDestroyPath(&dir);
    // Asked only now, so a file that has since appeared beside its caller or in the sibling is
    // found even if its name is on the list.
    if (VISearchIsNotFound(name)) return kFindNotFound;
    // The search path, with the found-folders cache spliced in at its index.
    std::vector<Path> order;
    // With the search path A, B, C, cache index 1 and found folders F, G, the order is A, F, G, C.
    // An index of -1 or past the end splices nothing in. The paths in order are borrowed.
    for (int32 i = 0; i < int32(gSearchPath.size()); ++i) {
        if (i == gCacheIndex)
            order.insert(order.end(), gFoundDirs.begin(), gFoundDirs.end());
        else
            order.push_back(gSearchPath[size_t(i)]);
    }
    for (Path entry : order) {
        Path found = nullptr;
        const int32 r = SearchEntry(entry, name, fileType, permission, rsrcOut, inArchiveOut, &found);
        if (r == kFindCancelled) {
            NotFoundNamesAdd(name);
            return r;
        }
        // The name is not recorded here: the search was cut short, so a later call must be free to
        // look again.
        if (r == kFindNoMemory || r == kFindStopped) return r;
        if (r == kFindBySearch) {
            FPathCpy(path, found);
            // Must come before found is destroyed, as the folder is taken from it. After a hit
            // deep in a tree, later searches can try that folder directly.
            if (gCacheIndex >= 0) FoundDirsAdd(found);
            FDestroyPath(&found);
            return kFindBySearch;
        }
    }
    NotFoundNamesAdd(name);
    return kFindNotFound;
}

// Answers 1 or 0. When the answer is 0, *errOut tells a type that could not be read (not 0) from a
// type that was read but is not the wanted one (0). A null or invalid path also leaves it 0.
int32 PathIsVIFileOfType(Path path, uInt32 fileType, int32* errOut) {
    if (errOut) *errOut = 0;
    if (!path || !FIsAPath(path)) return 0;
    uInt32 type = 0;
    MgErr err;
    // With the application-files flag set only the last name counts: it is looked up in the
    // program file, whatever folder the path gives.
    if (ArchiveAppFilesFlagSet()) {
        uChar name[256] = {0};
        Path app = FEmptyPath(nullptr);
        err = FNamePtr(path, name);
        if (!err) err = app ? FAppPath(app) : kMgErrMemFull;
        if (!err) err = FileInArchive(app, name, &type);
        FDestroyPath(&app);
    } else {
        Path parent = CopyPath(path);
        err = parent ? FDirName(path, parent) : kMgErrMemFull;
        // A parent that is not a folder is taken for an archive, whose directory then gives the
        // type.
        if (!err && IsDir(parent)) {
            err = RGetFileType(path, &type, nullptr);
        } else if (!err) {
            uChar name[256] = {0};
            err = FNamePtr(path, name);
            if (!err) err = FileInArchive(parent, name, &type);
        }
        FDestroyPath(&parent);
    }
    if (errOut) *errOut = err;
    return !err && FileTypeMatches(type, fileType) ? 1 : 0;
}

int32 LocateVIFileDialog(Path, uInt32 fileType, ConstPStr name) {
    // No file dialog on this target: the prompt is logged and the answer is
    // always "cancelled".
    const char* what = fileType == kQXCC ? "control" : fileType == FourCC("QXSB") ? "subroutine library" : "VI";
    if (name)
        DPrintf("Locate the %s %p", what, name);
    else
        DPrintf("Locate the %s", what);
    return kFindCancelled;
}

// ---- Instance VIs ----

void InstanceVIName(ConstPStr base, int32 id, PStr out) {
    char head[32];
    // The head has fixed columns that ParseInstanceName reads back: 10 characters of prefix, 11
    // for the number, 3 for the base's length, 24 in all. Base "Main" with id 7 gives 24 + 4 + 4 =
    // 32 characters.
    const int n = std::snprintf(head, sizeof head, "\tInstance %11ld%3d", long(id), int(base[0]));
    // What a short string of 255 leaves after the head and the 4 characters of " .vi": 255 - 24 -
    // 4 = 227. A longer base is cut to that.
    const int32 room = 255 - n - 4;
    const int32 len = std::min<int32>(base[0], room);
    std::memcpy(out + 1, head, size_t(n));
    std::memcpy(out + 1 + n, base + 1, size_t(len));
    std::memcpy(out + 1 + n + len, " .vi", 4);
    out[0] = uChar(n + len + 4);
}

bool ParseInstanceName(ConstPStr name, PStr base, int32* id) {
    static const char kPrefix[] = "\tInstance ";
    const int32 pre = int32(sizeof kPrefix - 1);
    // 14 is the width of the two number fields (11 + 3), so a shorter name cannot hold the head
    // and the fixed reads below stay inside the string.
    if (!name || name[0] < pre + 14) return false;
    for (int32 i = 0; i < pre; ++i)
        if (std::tolower(name[1 + i]) != std::tolower(uChar(kPrefix[i]))) return false;
    // Copies one column into its own buffer, because strtol would otherwise read on into the next
    // field. Blanks may stand around the number, but a blank column or other characters are
    // refused.
    auto number = [&](int32 at, int32 width, long* out) {
        char buf[16] = {0};
        std::memcpy(buf, name + 1 + at, size_t(width));
        char* end = nullptr;
        *out = std::strtol(buf, &end, 10);
        while (end && *end == ' ')
            ++end;
        return end && *end == 0 && end != buf;
    };
    long n = 0, len = 0;
    if (!number(pre, 11, &n) || !number(pre + 11, 3, &len)) return false;
    // Checks the length read from the name before it is used for the copy. In a name of 32
    // characters with length 4, 24 + 4 = 28 fits; what follows the base is not checked.
    if (len < 0 || pre + 14 + len > name[0]) return false;
    if (id) *id = int32(n);
    if (base) {
        base[0] = uChar(len);
        std::memcpy(base + 1, name + 1 + pre + 14, size_t(len));
    }
    return true;
}

MgErr OpenInstanceVIFile(MCCookie parent, int32 instance, int32 permission, MCCookie* rsrcOut) {
    if (!rsrcOut) return kMgErrArg;
    *rsrcOut = 0;
    // Instance 0 is the list of instances, never an image.
    if (instance <= 0) return kMgErrArg;
    UHandle h = nullptr;
    if (RGet(parent, kVINS, instance, &h) != kMgErrNone || !h) return kMgErrNotFound;
    // The image is copied out so that the resource can be released before any file work starts.
    std::vector<uChar> image(*h, *h + AZGetHandleSize(h));
    RRelease(h);
    Path tmp = nullptr;
    MgErr err = WriteTempInstance(image.data(), int32(image.size()), &tmp);
    if (err) return err;
    err = ROpenFile(tmp, permission, rsrcOut, nullptr, nullptr);
    if (err) {
        *rsrcOut = 0;
        // The new entry's rf is still 0, so this call deletes the file that could not be opened.
        VIRemoveInstanceFiles();
    } else {
        // The last entry is the one WriteTempInstance just added. Its rf keeps
        // VIRemoveInstanceFiles from deleting the file while the load has it open.
        gInstanceFiles.back().rf = *rsrcOut;
    }
    return err;
}

void VIRemoveInstanceFiles() {
    for (size_t i = 0; i < gInstanceFiles.size();) {
        InstanceFile& f = gInstanceFiles[i];
        // A file still open for a load in progress stays until that load ends.
        if (f.rf && RLookupFile(f.rf, false) != TheNullResFile()) {
            ++i;
            continue;
        }
        if (FExists(f.path)) FRemove(f.path);
        FDestroyPath(&f.path);
        // The index stays where it is, since the next entry moves into this place; f is no longer
        // valid after the erase.
        gInstanceFiles.erase(gInstanceFiles.begin() + ptrdiff_t(i));
    }
}

int32 VIInstanceFileCount() {
    return int32(gInstanceFiles.size());
}

// The loader reads a resource file, so the image goes through a temporary one. The path handed to
// it is dir plus name, not that of the temporary file.
int32 LoadVIFromImage(const void* image, int32 size, ConstPStr name, Path dir, VIRec** viOut) {
    if (viOut) *viOut = nullptr;
    if (!image || size <= 0 || !name) return kFindStopped;
    Path tmp = nullptr;
    if (WriteTempInstance(image, size, &tmp) != kMgErrNone) return kFindStopped;
    MCCookie rf = 0;
    if (ROpenFile(tmp, kFMOpenRead, &rf, nullptr, nullptr) != kMgErrNone) {
        VIRemoveInstanceFiles();
        return kFindStopped;
    }
    Path path = dir ? CopyPath(dir) : FEmptyPath(nullptr);
    if (path && FIsAPath(path)) FAppendName(path, name);
    const int32 status = LoadInstrument(path, kLoadInstance, name, rf, viOut, 0, nullptr);
    VIRemoveInstanceFiles();
    // The status is passed on only when a VI came out through viOut; otherwise the answer is 0.
    return viOut && *viOut ? status : 0;
}

int32 LoadInstanceVI(MCCookie file, int32 instance, ConstPStr name, Path dir, VIRec** viOut) {
    if (viOut) *viOut = nullptr;
    if (instance <= 0) return kFindStopped;
    UHandle h = nullptr;
    if (!file || RGet(file, kVINS, instance, &h) != kMgErrNone || !h) return kFindStopped;
    std::vector<uChar> image(*h, *h + AZGetHandleSize(h));
    RRelease(h);
    // A local variable, so that LoadVIFromImage can report its status even when this function's
    // caller passed no viOut.
    VIRec* vi = nullptr;
    const int32 r = LoadVIFromImage(image.data(), int32(image.size()), name, dir, &vi);
    if (viOut) *viOut = vi;
    return r;
}
