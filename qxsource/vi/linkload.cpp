// Loading linked objects. Owns the missing-external flag, the subroutine-
// failure mark, and the record of the VI file whose load is in progress.
// Calls the VI file search and the VI loader, and is called back by the
// linker (through LinkObjLoadWhileStarted) from inside AddLinkInfo.
// Main thread only; no locks.
//
// Shared libraries, their functions and subroutine libraries are loaded
// through the external-code loader and registered here; script-node tables
// are filled by the server entries the execution system installs. The missing-external flag reports what could not be
// had.
#include "qxsource/vi/linkload.h"

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkext.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vipathutil.h"
#include "qxsource/vi/visearch.h"

namespace {

using qxvi::CopyPath;
using qxvi::PathText;

constexpr uInt32 kNone = FourCC("NONE");
constexpr uInt32 kVINS = FourCC("VINS");

bool gMissingExternal = false;
bool gSubrFailed = false;
bool gInstalled = false;

// The three stamps of a freshly loaded VI go to its public and every
// reference that resolves to it.
void CopyStamps(ConstPStr name) {
    VIRec* vi = FindVIInMemory(name);
    if (!vi || vi->stamps[0] == 0) return;
    LinkInfo* pub = VIPublicOf(vi);
    if (!pub) return;
    std::memcpy(pub->stamps, vi->stamps, sizeof pub->stamps);
    for (int32 i = 0, n = LinkRefCount(pub->referrers); i < n; ++i)
        std::memcpy(LinkRefAt(pub->referrers, i)->stamps, vi->stamps, sizeof vi->stamps);
}

// Links find what they load by its name in the VI list, so a VI the loader
// did not list (one whose file calls it a probe: only the probe's own
// loading takes those) serves no link, and nothing else would ever reach
// it: it goes again. True when vi is listed (or null).
bool KeepListedVI(VIRec*& vi, ConstPStr name) {
    if (!vi || IsVIInMemory(vi)) return true;
    DPrintf("can't load vi:%p for a link: its file holds a VI of type %d", name, int(vi->viType));
    DisposeVI(vi, true);
    vi = nullptr;
    return false;
}

} // namespace

void LinkLoadInit() {
    if (gInstalled) return;
    gInstalled = true;
}

void LinkLoadUninit() {
    if (!gInstalled) return;
    VISearchReset();
    gInstalled = false;
}

void LinkLoadClearMissingExternal() {
    gMissingExternal = false;
}
void LinkLoadSetMissingExternal() {
    gMissingExternal = true;
}
bool LinkLoadMissingExternal() {
    return gMissingExternal;
}
void LinkLoadClearSubrFailure() {
    gSubrFailed = false;
}
bool LinkLoadSubrFailed() {
    return gSubrFailed;
}
void LinkLoadSetSubrFailure() {
    gSubrFailed = true;
}

MgErr ResolveRefPath(Path refPath, Path ownerPath, ConstPStr name, Path* out) {
    if (!out) return kMgErrArg;
    *out = FEmptyPath(nullptr);
    if (!*out) return kMgErrMemFull;
    if (!refPath || !FIsAPath(refPath)) {
        static const uChar kNoName[1] = {0};
        Path rel = FMakePath(nullptr, kPathRelative, name ? name : kNoName, nullptr);
        if (!rel) return kMgErrMemFull;
        FPathCpy(*out, rel);
        FDestroyPath(&rel);
        return kMgErrNone;
    }
    int32 type = kPathAbsolute;
    FGetPathType(refPath, &type);
    if (type == kPathRelative && FDepth(refPath) > 1) {
        if (!ownerPath || !FIsAPath(ownerPath)) {
            // A relative reference needs the file it is relative to.
            DWarn("relative reference path without an owner path");
            return kMgErrArg;
        }
        return FAddPath(ownerPath, refPath, *out);
    }
    FPathCpy(*out, refPath);
    FResolveSymbolicPath(*out);
    return kMgErrNone;
}

int32 LoadInstanceVIs(MCCookie file, Path dir) {
    UHandle h = nullptr;
    if (!file || RGet(file, kVINS, 0, &h) != kMgErrNone || !h) return 0;
    std::vector<uChar> list(*h, *h + AZGetHandleSize(h));
    RRelease(h);
    // A 256-byte area with the base name, then the count and the ids.
    if (list.size() < 260 || list[0] == 0) return 0;
    const uChar* base = list.data();
    auto be32 = [&](size_t at) {
        return int32(uInt32(list[at]) << 24 | uInt32(list[at + 1]) << 16 | uInt32(list[at + 2]) << 8 | list[at + 3]);
    };
    const int32 count = be32(256);
    if (count < 0 || size_t(count) > (list.size() - 260) / 4) return 0;
    int32 overall = 0, last = 0;
    for (int32 i = 0; i < count; ++i) {
        const int32 id = be32(260 + 4 * size_t(i));
        if (id <= 0) {
            // Id 0 means "no instance" (and names the list itself): refused.
            DWarn("instance id %ld refused", long(id));
            continue;
        }
        uChar name[256];
        InstanceVIName(base, id, name);
        if (FindVIInMemory(name)) continue;
        VIRec* vi = nullptr;
        last = LoadInstanceVI(file, id, name, dir, &vi);
        if (!KeepListedVI(vi, name)) last = kLinkLoadNotFound;
        if (last != kLinkLoadBySearch && last != kLinkLoadAtPath) overall = last;
    }
    return overall ? overall : last;
}

int32 LoadLinkedVI(ConstPStr name, Path ownerPath, uInt32 cls, Path refPath, uInt32, const void*, uInt32) {
    Path resolved = nullptr;
    if (ResolveRefPath(refPath, ownerPath, name, &resolved) != kMgErrNone) {
        FDestroyPath(&resolved);
        return kLinkLoadNotFound;
    }
    // The file search starts beside the VI that wants the file: the resolved
    // path when it is absolute, else the owner's own path.
    int32 type = kPathRelative;
    FGetPathType(resolved, &type);
    if (type != kPathAbsolute && type != kPathUNC && ownerPath && FIsAPath(ownerPath)) FPathCpy(resolved, ownerPath);
    MCCookie rf = 0;
    int32 inArchive = 0;
    const int32 found =
        FindVIFile(resolved, name, cls == kLinkControl ? kLinkControl : kVIAnyFileType, kFMOpenRead, &rf, &inArchive);
    if (found != kFindBySearch && found != kFindBeside) {
        FDestroyPath(&resolved);
        VIRemoveInstanceFiles();
        return found == kFindNotFound ? kLinkLoadNotFound : found;
    }
    Path dir = CopyPath(resolved);
    if (dir) FDirName(resolved, dir);
    if (!inArchive && LoadInstanceVIs(rf, dir) == kLinkLoadStop) {
        RCloseFile(rf);
        FDestroyPath(&resolved);
        FDestroyPath(&dir);
        VIRemoveInstanceFiles();
        return kLinkLoadStop;
    }
    FDestroyPath(&dir);
    const MCCookie savedFile = VISearchCurrentFile();
    VISearchSetCurrentFile(rf);
    VIRec* vi = nullptr;
    const int32 status = LoadInstrument(resolved, 0, name, rf, &vi, inArchive, nullptr);
    VISearchSetCurrentFile(savedFile);
    VIRemoveInstanceFiles();
    if (!KeepListedVI(vi, name)) return kLinkLoadNotFound;
    if (!vi) return status;
    int32 result = found;
    if (status != kLinkLoadBySearch && status != kLinkLoadAtPath) result = status;
    if (result == kLinkLoadBySearch || result == kLinkLoadAtPath) CopyStamps(name);
    return result ? result : kLinkLoadAtPath;
}

namespace {

// Loads the library at path (or by bare name): 0 loaded, 7 not found, other
// errors reported with the loader's text.
MgErr TryLoadLib(const std::string& where, pl::HMODULE* lib) {
    char errText[256] = {0};
    const MgErr err = LoadExternalLib(where.c_str(), lib, errText);
    if (err && err != kMgErrNotFound && errText[0]) DPrintf("%s", errText);
    return err;
}

// folder + name when that is a file (1; folder then names it); a tree below
// the folder when recursive, never deeper than the search limit.
int32 SearchFolderAt(Path folder, ConstPStr name, bool recursive, int32 depth) {
    if (!folder || FExists(folder) != 2) return 0;
    if (FAppendName(folder, name) == kMgErrNone) {
        if (FExists(folder) == 1) return 1;
        FDirName(folder, folder);
    }
    if (!recursive || depth >= 32) return 0;
    std::vector<qxvi::FolderEntry> entries;
    std::vector<std::vector<uChar>> dirs;
    qxvi::ListFolder(folder, &entries);
    for (auto& e : entries)
        if (!(e.type.flags & kFileTypeIsFile)) dirs.push_back(e.name);
    for (auto& d : dirs) {
        if (FAppendName(folder, d.data()) != kMgErrNone) continue;
        if (SearchFolderAt(folder, name, true, depth + 1)) return 1;
        FDirName(folder, folder);
    }
    return 0;
}

} // namespace

int32 SearchFolder(Path folder, ConstPStr name, bool recursive) {
    return SearchFolderAt(folder, name, recursive, 0);
}

int32 LoadSharedLibrary(ConstPStr nameIn, Path ownerPath, Path refPath, const void* expectedTD) {
    uChar name[256];
    std::memcpy(name, nameIn, size_t(nameIn[0]) + 1);
    // "name.*" stands for the platform's library extension.
    Path ref = refPath && FIsAPath(refPath) ? CopyPath(refPath) : nullptr;
    if (name[0] > 2 && name[name[0] - 1] == '.' && name[name[0]] == '*') {
        name[0] = uChar(name[0] - 1);
        std::memcpy(name + 1 + name[0], "dll", 3);
        name[0] = uChar(name[0] + 3);
        if (ref && (FDirName(ref, ref) != kMgErrNone || FAppendName(ref, name) != kMgErrNone)) {
            DWarn("error manipulating extfunc path");
            FDestroyPath(&ref);
        }
    }
    Path resolved = nullptr;
    ResolveRefPath(ref, ownerPath, name, &resolved);
    FDestroyPath(&ref);
    pl::HMODULE lib = nullptr;
    int32 result = kLinkLoadNotFound;
    Path found = nullptr;
    int32 type = kPathRelative;
    if (resolved) FGetPathType(resolved, &type);
    MgErr err = kMgErrNotFound;
    if (resolved && (type == kPathAbsolute || type == kPathUNC)) {
        err = TryLoadLib(PathText(resolved), &lib);
        if (!err) {
            result = kLinkLoadAtPath;
            found = CopyPath(resolved);
        }
    }
    if (err == kMgErrNotFound && !VISearchLibMissing(name)) {
        // The search path, with the found-folders cache at its position.
        std::vector<Path> order;
        int32 nFound = 0;
        const Path* foundDirs = VISearchFoundDirs(&nFound);
        for (int32 i = 0; i < VISearchPathCount(); ++i) {
            if (i == VISearchCacheIndex())
                order.insert(order.end(), foundDirs, foundDirs + nFound);
            else
                order.push_back(VISearchPathAt(i));
        }
        for (Path entry : order) {
            Path folder = CopyPath(entry);
            if (!folder) continue;
            FResolveSymbolicPath(folder);
            uChar last[256] = {0};
            FNamePtr(folder, last);
            const bool tree = last[0] == 1 && last[1] == '*';
            if (tree || FExists(folder) == 1) FDirName(folder, folder);
            if (SearchFolder(folder, name, tree) == 1) {
                err = TryLoadLib(PathText(folder), &lib);
                if (!err) {
                    result = kLinkLoadBySearch;
                    found = folder;
                    break;
                }
            }
            FDestroyPath(&folder);
            if (err && err != kMgErrNotFound) break;
        }
        if (err == kMgErrNotFound) {
            // Left to the system's own search by the bare name.
            const std::string bare(reinterpret_cast<const char*>(name + 1), name[0]);
            err = TryLoadLib(bare, &lib);
            if (!err) result = kLinkLoadBySearch;
        }
        // No file dialog and no host to ask on this target: a library that is
        // nowhere fails at once.
    }
    FDestroyPath(&resolved);
    if (result != kLinkLoadBySearch && result != kLinkLoadAtPath) {
        VISearchNoteMissingLib(name);
        FDestroyPath(&found);
        return result;
    }
    UHandle lh = DSNewHClr(kExtLibHandleSize);
    if (!lh) {
        UnloadExternalLib(lib);
        FDestroyPath(&found);
        return kLinkLoadNotFound;
    }
    const uInt32 word = uInt32(uintptr_t(lib));
    std::memcpy(*lh, &word, 4);
    if (AddPublic(lh, name, kLinkExtLib, expectedTD, found) != 0) {
        DSDisposeHandle(lh);
        UnloadExternalLib(lib);
        FDestroyPath(&found);
    }
    return result;
}

int32 LoadExternalFunction(ConstPStr name, Path ownerPath, Path refPath) {
    char library[256], function[256];
    if (!SplitExtFuncLinkerName(name, library, sizeof library, function, sizeof function)) {
        gMissingExternal = true;
        return kLinkLoadNotFound;
    }
    uChar lib[256];
    lib[0] = uChar(std::strlen(library));
    std::memcpy(lib + 1, library, lib[0]);
    Path expected = nullptr;
    if (refPath && FIsAPath(refPath)) {
        expected = CopyPath(refPath);
        if (!expected || FDirName(refPath, expected) != kMgErrNone || FAppendName(expected, lib) != kMgErrNone) {
            DWarn("error manipulating extfunc path");
            FDestroyPath(&expected);
        }
    }
    int32 result;
    if (LinkInfo* libPub = FindLinkInfo(lib, kLinkExtLib, nullptr)) {
        Path resolved = nullptr;
        ResolveRefPath(expected, ownerPath, lib, &resolved);
        result =
            libPub->path && resolved && FPathCmp(libPub->path, resolved) == 0 ? kLinkLoadAtPath : kLinkLoadBySearch;
        FDestroyPath(&resolved);
    } else {
        result = LoadSharedLibrary(lib, ownerPath, expected, nullptr);
    }
    FDestroyPath(&expected);
    if (result != kLinkLoadBySearch && result != kLinkLoadAtPath) {
        gMissingExternal = true;
        return result;
    }
    UHandle fh = DSNewHClr(kExtFuncHandleSize);
    if (!fh) {
        gMissingExternal = true;
        return kLinkLoadNotFound;
    }
    const uInt32 unset = 1;
    std::memcpy(*fh + 4, &unset, 4);
    if (AddPublic(fh, name, kLinkExtFunc, nullptr, nullptr) != 0) {
        DSDisposeHandle(fh);
        return result;
    }
    // Linking the function to its library looks its address up.
    LinkAtRunTime(FindLinkInfo(name, kLinkExtFunc, fh), -1, lib, kLinkExtLib, nullptr, nullptr, 0);
    return result;
}

namespace {

// The alerts of subroutine loading (string list 14545 of the application
// resource file) are logged on this target.
void AlertSubrNotFound(ConstPStr name, Path path) {
    uChar file[256] = {0};
    if (path && FIsAPath(path)) FNamePtr(path, file);
    if (file[0])
        DPrintf("The subroutine library %p was not found in %p.", name, file);
    else
        DPrintf("The subroutine library %p was not found.", name);
}

bool GetNamed(MCCookie rf, uInt32 type, ConstPStr name, std::vector<uChar>* out) {
    UHandle h = nullptr;
    if (!rf || RGetNamed(rf, type, name, &h) != kMgErrNone || !h) return false;
    const int32 n = AZGetHandleSize(h);
    out->assign(*h, *h + (n > 0 ? n : 0));
    RRelease(h);
    return true;
}

} // namespace

MgErr LoadSubroutineLibrary(MCCookie* rsrc, Path path, ConstPStr name, ExtCodeHeader** codeOut, int32* sizeOut,
                            int32* linkStatusOut, int32 mode) {
    if (codeOut) *codeOut = nullptr;
    if (sizeOut) *sizeOut = 0;
    if (linkStatusOut) *linkStatusOut = 0;
    if (!rsrc || !*rsrc || !name) return kMgErrArg;
    auto closeFile = [&] {
        if (!(mode & kSubrKeepFile)) RCloseFile(*rsrc);
        *rsrc = 0;
    };
    std::vector<uChar> plat, code, links;
    if (!GetNamed(*rsrc, FourCC("PLAT"), name, &plat)) {
        DPrintf("RGetNamed error");
        AlertSubrNotFound(name, path);
        closeFile();
        return 15;
    }
    if (plat.size() < 4 || std::memcmp(plat.data(), "i386", 4) != 0) {
        closeFile();
        return 15;
    }
    if (!GetNamed(*rsrc, FourCC("QXSB"), name, &code) || code.empty()) {
        AlertSubrNotFound(name, path);
        closeFile();
        return kMgErrNotFound;
    }
    const bool haveLinks = GetNamed(*rsrc, FourCC("LIsb"), name, &links);
    // The code and link information are copies: the file is closed now
    // (subroutines of kind "CIN " would keep it; no record here carries it).
    closeFile();
    static const uChar kNoLinks = 0; // present but empty: refused by the linker as before
    const uChar* linkBytes = haveLinks ? (links.empty() ? &kNoLinks : links.data()) : nullptr;
    return PrepSubroutineLibrary(name, code.data(), int32(code.size()), linkBytes, int32(links.size()), path, codeOut,
                                 sizeOut, linkStatusOut);
}

MgErr PrepSubroutineLibrary(ConstPStr name, const uChar* code, int32 codeSize, const uChar* links, int32 linksSize,
                            Path path, ExtCodeHeader** codeOut, int32* sizeOut, int32* linkStatusOut) {
    if (codeOut) *codeOut = nullptr;
    if (sizeOut) *sizeOut = 0;
    if (linkStatusOut) *linkStatusOut = 0;
    if (!name || !code || codeSize <= 0 || linksSize < 0 || (linksSize > 0 && !links)) return kMgErrArg;
    const bool haveLinks = links != nullptr;
    UHandle h = AZNewHandle(codeSize);
    if (!h) return kMgErrMemFull;
    std::memcpy(*h, code, size_t(codeSize));
    ExtCodeHeader* header = nullptr;
    MgErr err = PrepExternalCode(h, &header, name, 0);
    AZDisposeHandle(h);
    if (err) {
        if (err == kMgErrCodeTooOld)
            DPrintf("The subroutine %p is too old.", name);
        else if (err == kMgErrCodeTooNew)
            DPrintf("The subroutine %p is too new.", name);
        else
            DPrintf("The subroutine %p could not be prepared (%d).", name, int(err));
        return err;
    }
    // Subroutines patched into one another write inside the record only.
    LinkExtSetRecordSize(header, int32(sizeof(ExtCodeHeader)));
    Path own = nullptr;
    if (path && FIsAPath(path)) {
        own = FEmptyPath(nullptr);
        if (own) FPathCpy(own, path);
    }
    int32 status = kLinkLoadAtPath;
    if (haveLinks) {
        UHandle block = DSNewHandle(linksSize);
        if (block) {
            if (linksSize) std::memcpy(*block, links, size_t(linksSize));
            ReplaceFirstPublicName(block, name);
            static const uInt32 kSubrClasses[] = {kLinkSubroutine};
            LinkLoadStatus linked = kLinkLoadBySearch;
            // A block not recorded whole leaves the status of a library
            // without links.
            if (AddLinkInfoOf(header, kSubrClasses, 1, block, own, &linked) == kMgErrNone) status = linked;
            DSDisposeHandle(block);
        }
        if (!FindLinkInfo(name, kLinkSubroutine, header)) {
            // Its link information did not register it: it stands alone.
            LinkExtSetRecordSize(header, 0);
            DisposeExternalCode(header);
            FDestroyPath(&own);
            return kMgErrCorrupt;
        }
    } else if (AddPublic(header, name, kLinkSubroutine, nullptr, own) != 0) {
        LinkExtSetRecordSize(header, 0);
        DisposeExternalCode(header);
        FDestroyPath(&own);
        return kMgErrExists;
    }
    if (codeOut) *codeOut = header;
    if (sizeOut) *sizeOut = codeSize;
    if (linkStatusOut) *linkStatusOut = status;
    return kMgErrNone;
}

int32 SubrLoadMethod(ConstPStr name, Path ownerPath, Path refPath, uInt32 holderCls) {
    MCCookie rf = 0;
    Path path = nullptr;
    int32 result = kLinkLoadNotFound;
    const MCCookie current = VISearchCurrentFile();
    std::vector<uChar> probe;
    bool ownFile = true;
    if (current && GetNamed(current, FourCC("QXSB"), name, &probe)) {
        // Inside the library being loaded: a file of its own for the loader.
        ownFile = false;
    }
    uChar file[256];
    std::memcpy(file, name, size_t(name[0]) + 1);
    if (!PStrHasRezExt(file)) PStrAppendRezExt(file, kLinkSubroutine);
    if (ownFile) {
        ResolveRefPath(refPath, ownerPath, name, &path);
        int32 type = kPathRelative;
        if (path) FGetPathType(path, &type);
        if (type == kPathRelative && ownerPath && FIsAPath(ownerPath)) {
            // Beside the owner: the owner's own path, whose folder is searched first.
            FPathCpy(path, ownerPath);
        }
        const int32 found = path ? FindVIFile(path, file, kLinkSubroutine, kFMOpenRead, &rf, nullptr) : 0;
        if (found != kFindBySearch && found != kFindBeside) {
            gMissingExternal = true;
            FDestroyPath(&path);
            return found == kFindNoMemory || found == kFindStopped ? found : kLinkLoadNotFound;
        }
        result = found;
    } else {
        // Inside the library being loaded: its file stays open for its load.
        rf = current;
        result = kLinkLoadAtPath;
    }
    if (holderCls != kLinkDataSpace && holderCls != kLinkSubroutine)
        DPrintf("SubrLoadMethod: unexpected reference class %.4s", reinterpret_cast<const char*>(&holderCls));
    ExtCodeHeader* header = nullptr;
    int32 size = 0, status = 0;
    const MgErr err = LoadSubroutineLibrary(&rf, path, name, &header, &size, &status,
                                            (holderCls == kLinkDataSpace ? 1 : 0) | (ownFile ? 0 : kSubrKeepFile));
    if (rf && ownFile) RCloseFile(rf);
    if (err || !header) {
        // Found but not loadable: the load that asked for it fails.
        LinkLoadSetSubrFailure();
        gMissingExternal = true;
        FDestroyPath(&path);
        return kLinkLoadNotFound;
    }
    FDestroyPath(&path);
    if (status == kLinkLoadEndLoad || status == kLinkLoadStop) return status;
    return result ? result : kLinkLoadAtPath;
}

namespace {
ScriptNodeServer gScriptServer = {nullptr, nullptr};
} // namespace

void LinkLoadSetScriptNodeServer(const ScriptNodeServer* server) {
    gScriptServer = server ? *server : ScriptNodeServer{nullptr, nullptr};
}

int32 LoadScriptNodeTable(ConstPStr name) {
    if (!gScriptServer.load || !gScriptServer.fill) return 0;
    UHandle table = DSNewHClr(kScriptTableSize);
    if (!table) return 0;
    void* lib = nullptr;
    if (gScriptServer.load(name, &lib) != kMgErrNone) {
        DPrintf("script-node server %p could not be opened", name);
        DSDisposeHandle(table);
        return 0;
    }
    uInt32 words[24] = {};
    gScriptServer.fill(lib, words);
    words[1] = uInt32(uintptr_t(lib));
    // Entries 2-10, 21 and 22 must be there; a table without them is marked
    // incomplete.
    bool complete = true;
    for (int w : {2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22})
        if (!words[w]) complete = false;
    if (!complete) words[0] |= 1;
    std::memcpy(*table, words, sizeof words);
    if (AddPublic(table, name, kLinkScriptTable, nullptr, nullptr) != 0) {
        DSDisposeHandle(table);
        return 0;
    }
    return 1;
}

int32 LinkObjLoadWhileStarted(ConstPStr name, uInt32 cls, Path ownerPath, Path refPath, uInt32 holderCls,
                              const void* expectedTD) {
    return gInstalled ? LinkObjLoad(name, cls, ownerPath, refPath, holderCls, expectedTD) : kLinkLoadNoLoader;
}

int32 LinkObjLoad(ConstPStr name, uInt32 cls, Path ownerPath, Path refPath, uInt32 holderCls, const void* expectedTD) {
    if (cls == kLinkVI || cls == kLinkProxy || cls == kLinkPoly) {
        if (holderCls != kLinkVI && holderCls != kNone) return kLinkLoadNotFound;
        return LoadLinkedVI(name, ownerPath, kLinkVI, refPath, holderCls, expectedTD, 0);
    }
    if (cls == kLinkControl) {
        if (holderCls != kLinkControl && holderCls != kLinkVI && holderCls != kNone) return kLinkLoadNotFound;
        return LoadLinkedVI(name, ownerPath, kLinkControl, refPath, holderCls, expectedTD, 0);
    }
    if (cls == kLinkExtLib) {
        const int32 r = LoadSharedLibrary(name, ownerPath, refPath, expectedTD);
        if (r != kLinkLoadBySearch && r != kLinkLoadAtPath) gMissingExternal = true;
        return r;
    }
    if (cls == kLinkExtFunc) return LoadExternalFunction(name, ownerPath, refPath);
    if (cls == kLinkSubroutine) return SubrLoadMethod(name, ownerPath, refPath, holderCls);
    if (cls == kLinkScriptTable) {
        if (LoadScriptNodeTable(name)) return kLinkLoadAtPath;
        gMissingExternal = true;
        return kLinkLoadNotFound;
    }
    if (cls == kLinkPanelHeap || cls == kLinkDataSpace) return kLinkLoadNotFound;
    DWarnInternal("unknown class(%.4s) in LinkObjLoad", reinterpret_cast<const char*>(&cls));
    return kLinkLoadNotFound;
}

bool FindOrLoadVI(ConstPStr name, Path path, VIRec** out, uInt32, int32* wasInMemory) {
    if (out) *out = nullptr;
    if (wasInMemory) *wasInMemory = 0;
    if (!name) return false;
    LinkLoadInit();
    if (InitLinker() != kMgErrNone) return false;
    ArchiveCacheEnable();
    VISearchSetCurrentFile(0);
    VIRec* vi = FindVIInMemory(name);
    const bool inMemory = vi != nullptr;
    int32 result = 0;
    if (!vi) {
        ClearVISearchCaches();
        result = LoadLinkedVI(name, nullptr, kVIAnyFileType, path, kNone, nullptr, 0);
        if (result) vi = FindVIInMemory(name);
        if (vi && VIOpenMode() == 3 && (QXFlagsB(vi) & kVIFlag2Template)) VISetOpenMode(2);
        ClearVISearchCaches();
    }
    if (wasInMemory) *wasInMemory = inMemory ? 1 : 0;
    ArchiveCacheCleanup();
    if (result == kLinkLoadEndLoad && vi) {
        DisposeVI(vi, true);
        vi = nullptr;
        PurgeUnusedVIs(false);
    }
    if (VIOpenMode() == 2) {
        RenameTemplateVIs();
        VISetOpenMode(0);
    }
    if (out) *out = vi;
    return vi != nullptr;
}
