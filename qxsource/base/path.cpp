// Special folders and path lists.
//
// Owns the folder cache: one Path per folder kind, null until filled, from
// InitSpecialDirs to DisposeSpecialDirs; the application's default folders;
// and the symbolic-folder table. Calls the path manager, the file manager
// (folder existence, canonical text, the system and temporary folders), the
// preference file (folders named by configuration tokens) and the
// external-code loader (LoadLibraryFunc). The cache is filled by start-up
// and read afterwards; the selectors that join a name rewrite their cache
// variable on each call without a lock, so one such selector must not be
// asked for from two threads at once.

#include "qxsource/base/path.h"
#include "qxsource/base/specialdirseams.h"

#include <atomic>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "mgsource/text/supportinit.h"
#include "qxsource/base/pref.h"

namespace {

// Sizes mSelector, which JoinedFolder indexes without a range check, so a joined selector above 21
// needs this raised first.
constexpr int32 kMaxSelector = 21;

// The mTok numbers are the configuration tokens that name the folders. InitSpecialDirs fills 363
// and 401; FGetSpecialDir fills 176, 284, 345 and 346 when they are first asked for.
struct FolderCache {
    Path mLibDir = nullptr;
    Path mTempDir = nullptr;
    Path mDefaultDir = nullptr;
    Path mTok176 = nullptr, mTok284 = nullptr, mTok345 = nullptr, mTok346 = nullptr;
    Path mTok363 = nullptr, mTok401 = nullptr;
    Path mSelector[kMaxSelector + 1] = {}; // folders joined below the library folder
};

// Fallbacks handed in by the application, held as copies. DisposeSpecialDirs leaves them alone, so
// a later InitSpecialDirs can still fall back on them.
struct AppDefaults {
    Path mLibDir = nullptr, mTempDir = nullptr, mDefaultDir = nullptr, mTok363 = nullptr, mExtra = nullptr;
    Path mLoaderVIFolder = nullptr;
};

MgErr NoArchive(Path, ConstPStr, void*) {
    return kMgErrNotFound;
}
// Swaps the last two characters, so the name must have at least two; LoadLibraryFunc checks that
// it ends in ".*" before calling. "abc.*" becomes "abc.dll".
MgErr DllExtension(std::string* name) {
    name->replace(name->size() - 2, 2, ".dll");
    return kMgErrNone;
}
constexpr SpecialDirSeams kSpecialDirLeast{&NoArchive, &DllExtension};

FolderCache gCache;
AppDefaults gDefaults;

struct SymbolicFolder {
    const char* mName;
    int32 mSelector;
};
// FResolveSymbolicPath uses one index for this table and gSymbolicPath, and passes mSelector on to
// FGetSpecialDir.
constexpr SymbolicFolder kSymbolic[] = {
    {"<menus>", 0},  {"<vilib>", 1}, {"<userlib>", 8},    {"<instrlib>", 7},   {"<helpdir>", 3},
    {"<libdir>", 5}, {"<topvi>", 6}, {"<rtmenudir>", 11}, {"<osdatadir>", 21},
};
Path gSymbolicPath[std::size(kSymbolic)] = {};

// A short string of a C text (at most 255 bytes).
struct PStrBuf {
    // The length has to fit the leading byte, so a 300-character text is cut to its first 255. No
    // terminator is stored.
    explicit PStrBuf(const char* s) {
        size_t n = std::strlen(s);
        if (n > 255) n = 255;
        mBuf[0] = uChar(n);
        std::memcpy(mBuf + 1, s, n);
    }
    // Points into this object. A temporary PStrBuf may be passed straight to a call, but the
    // pointer must not be kept beyond that statement.
    operator PStr() { return mBuf; }
    uChar mBuf[256];
};

// Replaces *var by a copy of src (null: frees it). A path left from an
// earlier run of the memory manager in this process (its zone is gone) is
// forgotten, not touched.
MgErr SetCopy(Path* var, Path src) {
    if (*var && DSCheckHandle(reinterpret_cast<UHandle>(*var)) != kMgErrNone) *var = nullptr;
    if (!src) {
        FDestroyPath(var);
        return kMgErrNone;
    }
    if (!*var) {
        *var = FEmptyPath(nullptr);
        if (!*var) return kMgErrMemFull;
    }
    return FPathCpy(*var, src);
}

// A folder not yet filled gives the same kMgErrArg as a null out, so callers cannot tell the two
// apart.
MgErr CopyCached(Path cached, Path out) {
    if (!out || !cached) return kMgErrArg;
    return FPathCpy(out, cached);
}

// The folder named by a configuration token, when it is an existing folder.
MgErr TokenDir(int32 token, Path* var) {
    std::string key = PrefTokenName(token);
    return FConfigDirPath(key.c_str(), var, nullptr);
}

// The library folder joined with the names into the selector's cache
// variable, copied to the caller. A failure frees the cache variable.
MgErr JoinedFolder(int32 selector, Path base, Path out, const char* name1, const char* name2 = nullptr) {
    if (!out) return kMgErrArg;
    Path& var = gCache.mSelector[selector];
    // Without a base the folder joined earlier is out of date, so it is dropped as well.
    if (!base) {
        FDestroyPath(&var);
        return kMgErrArg;
    }
    if (!var) {
        var = FEmptyPath(nullptr);
        if (!var) return kMgErrPrefMem;
    }
    // The slot is rebuilt from base on each call, so it follows a changed library folder. For
    // selector 16 it holds base, then base\resource, then base\resource\objmgr, and out is written
    // after the last join has succeeded.
    MgErr err = FPathCpy(var, base);
    if (!err) err = FAppendName(var, PStrBuf(name1));
    if (!err && name2) err = FAppendName(var, PStrBuf(name2));
    if (!err) err = FPathCpy(out, var);
    if (err) FDestroyPath(&var);
    return err;
}

// A token's folder (cached once found), else the fallback name below the
// library folder.
MgErr TokenFolder(int32 token, Path* cache, int32 selector, const char* fallback, Path out) {
    if (!out) return kMgErrArg;
    // TokenDir's error is not looked at; a filled *cache is what counts as found. A folder that
    // was not found is looked up again on the next call, while a found one is reused without
    // checking that it still exists.
    if (!*cache) TokenDir(token, cache);
    if (*cache) return FPathCpy(out, *cache);
    if (!fallback) return kMgErrNotFound;
    return JoinedFolder(selector, gCache.mLibDir, out, fallback);
}

// Makes the path when *var is null. If the later FSystemDirPath fails, the path stays in *var, so
// callers destroy it on failure too.
MgErr SystemFolder(Path* var) {
    if (!*var) {
        *var = FEmptyPath(nullptr);
        if (!*var) return kMgErrMemFull;
    }
    return FSystemDirPath(*var);
}

// True when the components of container lead those of candidate.
bool Within(Path candidate, Path container) {
    // A missing path counts as within, the same answer FPathWithinDir gives when it cannot build
    // its paths.
    if (!candidate || !container) return true;
    if (FPathType(candidate) != FPathType(container)) return false;
    int32 n = FDepth(container);
    // Equal paths count as within. With container C\lib (2 components), C\lib\menus passes, C
    // alone is too short, and C\library fails at component 1, because whole components are
    // compared and not text prefixes.
    if (FDepth(candidate) < n) return false;
    for (int32 i = 0; i < n; i++) {
        uChar a[256], b[256];
        if (FPathComponent(candidate, i, a) || FPathComponent(container, i, b)) return false;
        if (PStrCaseCmp(a, b) != 0) return false;
    }
    return true;
}

} // namespace

QXSeam<SpecialDirSeams> gSpecialDirSeams{&kSpecialDirLeast};

// Call this before InitSpecialDirs, which reads these defaults while filling empty cache entries.
// A null member clears its default. The first failure stops the sequence and leaves the earlier
// members already replaced.
MgErr SetAppDefaultFolders(const AppDefaultFolders& f) {
    MgErr err = SetCopy(&gDefaults.mLibDir, f.libDir);
    if (!err) err = SetCopy(&gDefaults.mTempDir, f.tempDir);
    if (!err) err = SetCopy(&gDefaults.mDefaultDir, f.defaultDir);
    if (!err) err = SetCopy(&gDefaults.mTok363, f.token363Dir);
    if (!err) err = SetCopy(&gDefaults.mExtra, f.extra);
    return err;
}

// This folder is what selector 6, and so "<topvi>", answers; until it is set that selector gives
// kMgErrArg.
MgErr SetLoaderVIFolder(Path folder) {
    return SetCopy(&gDefaults.mLoaderVIFolder, folder);
}

// A non-null variable is not proof enough: it may be left from an earlier run of the memory
// manager, so the handle is checked as well.
bool SpecialDirsStarted() {
    return gCache.mLibDir != nullptr && DSCheckHandle(reinterpret_cast<UHandle>(gCache.mLibDir)) == kMgErrNone;
}

// May be called again: filled entries are kept, and only the temporary folder is checked again.
// The library folder comes first because FGetSpecialDir, used further down, builds on it.
MgErr InitSpecialDirs() {
    if (!gCache.mLibDir) {
        if (MgErr err = FConfigDirPath("libdir", &gCache.mLibDir, gDefaults.mLibDir)) return err;
    }
    // A cached temporary folder may have been deleted since, so it must still exist to be kept.
    if (!gCache.mTempDir || FDirExists(gCache.mTempDir) != kMgErrNone) {
        std::string key = PrefTokenName(1);
        MgErr err = FConfigDirPath(key.c_str(), &gCache.mTempDir, gDefaults.mTempDir);
        if (err) {
            // No default was provided: the system temporary folder.
            Path sys = FEmptyPath(nullptr);
            if (!sys) return kMgErrMemFull;
            err = FGetTempDirPath(sys);
            // Kept as the default too, so that a later call which finds the cached folder gone has
            // a fallback to pass to FConfigDirPath.
            if (!err) err = SetCopy(&gDefaults.mTempDir, sys);
            if (!err) err = SetCopy(&gCache.mTempDir, sys);
            FDestroyPath(&sys);
            if (err) return err;
        }
    }
    MgErr err = kMgErrNone;
    // The configured path wins, then the application's default. With neither there is no error and
    // the variable stays non-null, so it counts as filled and is not read again by a later call.
    // Token 363 below works the same way.
    if (!gCache.mDefaultDir) {
        std::string key = PrefTokenName(2);
        gCache.mDefaultDir = FEmptyPath(nullptr);
        if (!gCache.mDefaultDir)
            err = kMgErrMemFull;
        else if (CfgRead(kCfgPath, key.c_str(), &gCache.mDefaultDir) != kMgErrNone)
            err = gDefaults.mDefaultDir ? FPathCpy(gCache.mDefaultDir, gDefaults.mDefaultDir) : kMgErrNone;
    }
    if (!err && !gCache.mTok363) {
        std::string key = PrefTokenName(363);
        gCache.mTok363 = FEmptyPath(nullptr);
        if (!gCache.mTok363)
            err = kMgErrMemFull;
        else if (CfgRead(kCfgPath, key.c_str(), &gCache.mTok363) != kMgErrNone)
            err = gDefaults.mTok363 ? FPathCpy(gCache.mTok363, gDefaults.mTok363) : kMgErrNone;
    }
    if (!err && !gCache.mTok401) {
        std::string key = PrefTokenName(401);
        gCache.mTok401 = FEmptyPath(nullptr);
        // With no configured path this token falls back to a special folder instead of an
        // application default, and a failure there fails the start-up.
        if (!gCache.mTok401)
            err = kMgErrMemFull;
        else if (CfgRead(kCfgPath, key.c_str(), &gCache.mTok401) != kMgErrNone)
            err = FGetSpecialDir(kSpecUserLib, gCache.mTok401);
    }
    // Any failure drops all three, including ones filled by an earlier call. The library and
    // temporary folders stay cached, so a repeated call tries these three again.
    if (err) {
        FDestroyPath(&gCache.mDefaultDir);
        FDestroyPath(&gCache.mTok363);
        FDestroyPath(&gCache.mTok401);
    }
    return err;
}

// Frees the cached folders and the symbolic names, but not gDefaults. FGetSpecialDir's joined
// selectors then fail with kMgErrArg until InitSpecialDirs runs again.
MgErr DisposeSpecialDirs() {
    for (Path* p : {&gCache.mLibDir, &gCache.mTempDir, &gCache.mDefaultDir, &gCache.mTok176, &gCache.mTok284,
                    &gCache.mTok345, &gCache.mTok346, &gCache.mTok363, &gCache.mTok401})
        FDestroyPath(p);
    for (Path& p : gCache.mSelector)
        FDestroyPath(&p);
    for (Path& p : gSymbolicPath)
        FDestroyPath(&p);
    return kMgErrNone;
}

MgErr FGetLibDir(Path p) {
    return CopyCached(gCache.mLibDir, p);
}

MgErr FGetTempDir(Path p) {
    return CopyCached(gCache.mTempDir, p);
}

MgErr FGetAppDir(Path p) {
    if (!p) return kMgErrArg;
    return FSystemDirPath(p);
}

MgErr FGetDefaultDir(Path p) {
    if (!p) return kMgErrArg;
    if (gCache.mDefaultDir) return FPathCpy(p, gCache.mDefaultDir);
    // With nothing cached the caller gets an empty path and success, unlike FGetLibDir and
    // FGetTempDir, which report an error.
    return FEmptyPath(p) ? kMgErrNone : kMgErrMemFull;
}

// Writes the folder into the caller's path p. Most selectors join names below the cached library
// folder, so InitSpecialDirs must have run; others copy a stored folder or ask a configuration
// token first.
extern "C" QX_EXPORT MgErr FGetSpecialDir(int32 selector, Path p) {
    Path lib = gCache.mLibDir;
    switch (selector) {
    case 0:
        if (!p) return kMgErrArg;
        // The same order as TokenFolder: the token's folder if there is one, else "menus" below
        // the library folder.
        if (!gCache.mTok176) TokenDir(176, &gCache.mTok176);
        if (gCache.mTok176) return FPathCpy(p, gCache.mTok176);
        return JoinedFolder(selector, lib, p, "menus");
    case 1:
        return JoinedFolder(selector, lib, p, "vi.lib");
    case 2:
        return JoinedFolder(selector, lib, p, "control.lib");
    case 3:
        return JoinedFolder(selector, lib, p, "help");
    case 4:
        return JoinedFolder(selector, lib, p, "project");
    case 5:
        return CopyCached(lib, p);
    case 6:
        return CopyCached(gDefaults.mLoaderVIFolder, p);
    case 7:
        return JoinedFolder(selector, lib, p, "instr.lib");
    case 8:
        return JoinedFolder(selector, lib, p, "user.lib");
    case 9:
    case 10:
        return kMgErrNotSupported;
    case 11:
        return JoinedFolder(selector, lib, p, "rtmenus");
    case 12:
        return JoinedFolder(selector, lib, p, "tools");
    case 14:
        return TokenFolder(284, &gCache.mTok284, selector, "PDA", p);
    case 15:
        return CopyCached(gDefaults.mExtra, p);
    case 16:
        return JoinedFolder(selector, lib, p, "resource", "objmgr");
    case 17:
        return TokenFolder(345, &gCache.mTok345, selector, "rvi", p);
    case 18:
        return TokenFolder(346, &gCache.mTok346, selector, "examples", p);
    // The one joined selector based on the system folder. JoinedFolder copies the base, so sys is
    // freed here whether or not the join worked.
    case 19: {
        Path sys = nullptr;
        MgErr err = SystemFolder(&sys);
        if (!err) err = JoinedFolder(selector, sys, p, "PlugInControls");
        FDestroyPath(&sys);
        return err;
    }
    case 20:
        return JoinedFolder(selector, lib, p, "resource", "BuiltInVIs");
    // The names are appended to p itself, so p must come in empty, as FResolveSymbolicPath passes
    // it. A failure marks p as not a path, since one name may already have been added.
    case 21: {
        if (!p) return kMgErrArg;
        MgErr err = FAppendName(p, PStrBuf("C"));
        if (!err) err = FAppendName(p, PStrBuf("kq-rt"));
        if (err) FNotAPath(p);
        return err;
    }
    default:
        return kMgErrNone; // unknown selectors leave the path as it is
    }
}

// True means the first component was a symbolic name, not that resolving worked: on failure p is
// turned into not-a-path and the answer is still true. False leaves p untouched. "<VILIB>\a\b.vi"
// becomes the library folder's vi.lib\a\b.vi.
Bool32 FResolveSymbolicPath(Path p) {
    if (!FIsAPath(p) || FDepth(p) < 1) return false;
    uChar first[256];
    if (FPathComponent(p, 0, first)) return false;
    size_t i = 0;
    for (; i < std::size(kSymbolic); i++)
        if (PStrCaseCmp(first, PStrBuf(kSymbolic[i].mName)) == 0) break;
    if (i == std::size(kSymbolic)) return false;
    MgErr err = kMgErrNone;
    if (!gSymbolicPath[i]) {
        gSymbolicPath[i] = FMakePath(nullptr, kPathAbsolute, static_cast<PStr>(PStrBuf(kSymbolic[i].mName)), nullptr);
        if (!gSymbolicPath[i]) err = kMgErrMemFull;
    }
    Path folder = FEmptyPath(nullptr);
    Path rel = FEmptyPath(nullptr);
    if (!folder || !rel) err = kMgErrMemFull;
    if (!err) err = FGetSpecialDir(kSymbolic[i].mSelector, folder);
    // A selector can succeed without giving an absolute folder, for example an unset one that
    // copies an empty path; joining onto that would give a meaningless result.
    if (!err && !FIsAbsPath(folder)) err = kMgErrArg;
    // The relative part is taken from the name as the path writes it (the
    // table's spelling may differ in case). A relative path (the search
    // path's "<topvi>\*") is measured like an absolute one: the symbolic
    // name stands for the folder's place.
    Path from = nullptr;
    Path target = nullptr;
    if (!err) {
        target = FEmptyPath(nullptr);
        err = target ? FPathCpy(target, p) : kMgErrMemFull;
    }
    // The type is changed on the copy, so p keeps its own until the final FAddPath.
    if (!err && FPathType(target) == kPathRelative) err = FSetPathType(target, kPathAbsolute);
    if (!err) {
        from = FMakePath(nullptr, FPathType(target), static_cast<PStr>(first), nullptr);
        if (!from) err = kMgErrMemFull;
    }
    // For "<vilib>\a\b.vi", from is "<vilib>" and rel becomes a\b.vi, which is then added below
    // folder and written to p.
    if (!err) err = FRelPath(from, target, rel);
    if (!err) err = FAddPath(folder, rel, p);
    if (err) FNotAPath(p);
    FDestroyPath(&from);
    FDestroyPath(&target);
    FDestroyPath(&folder);
    FDestroyPath(&rel);
    return true;
}

// Returns p filled in, or a new path the caller owns when p is null. On failure it returns null
// and frees the path, also one passed in as p, so the caller must not use p after a null answer.
Path FMakeTempPath(ConstCStr format, Path p) {
    Path out = p ? p : FEmptyPath(nullptr);
    if (!out) return nullptr;
    uChar name[256];
    MgErr err = format ? kMgErrNone : kMgErrArg;
    if (!err) {
        // The process id is the single argument, passed as a long, so format must hold one
        // matching conversion. It keeps the names of processes running at once apart.
        PPrintf(name, format, long(SupportProcessId()));
        err = FGetTempDir(out);
    }
    if (!err) err = FAppendName(out, name);
    if (err) {
        FDestroyPath(&out);
        return nullptr;
    }
    return out;
}

MgErr FGetDialogRsrcPath(Path* var) {
    if (!var) return kMgErrArg;
    // The old path is freed first, so *var must be null or a path the caller owns. After a failure
    // it is null.
    FDestroyPath(var);
    MgErr err = SystemFolder(var);
    if (!err) err = FAppendName(*var, PStrBuf("vidialogs.rsc"));
    if (err) FDestroyPath(var);
    return err;
}

MgErr FGetDialogVIPath(Path* var, ConstPStr name) {
    if (!var || !name) return kMgErrArg;
    MgErr err = FGetDialogRsrcPath(var);
    if (err) return err;
    uChar vi[256];
    // name is a length-prefixed string: byte 0 is the length and the text starts at byte 1.
    std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
    // The prefix is added once: "about.vi" and "rtd_about.vi" both give "rtd_about.vi". It takes 4
    // characters, so an unprefixed name longer than 251 is refused.
    if (n.rfind("rtd_", 0) != 0) n = "rtd_" + n;
    if (n.size() > 255) err = kMgErrArg;
    // Runs even when the name was refused as too long, so the copy is clamped to what vi can hold.
    std::memcpy(vi + 1, n.data(), n.size() > 255 ? 255 : n.size());
    vi[0] = uChar(n.size() > 255 ? 255 : n.size());
    if (!err && FExists(*var) != 1) err = kMgErrNotFound;
    if (!err) {
        // The least seam table answers kMgErrNotFound here, so a result needs another table to be
        // installed.
        err = gSpecialDirSeams.Now().fileInArchive(*var, vi, nullptr);
    }
    // The resource file is treated like a folder: the result ends in vidialogs.rsc\rtd_about.vi.
    if (!err) err = FAppendName(*var, vi);
    if (err) FDestroyPath(var);
    return err;
}

// *var is overwritten without being freed, so it must not hold a path the caller still owns. On
// failure it is left as it was; on success the caller owns the new path.
MgErr FGetAppFolderPath(Path* var) {
    if (!var) return kMgErrArg;
    Path p = FEmptyPath(nullptr);
    if (!p) return kMgErrMemFull;
    MgErr err = FAppPath(p);
    if (err) {
        FDestroyPath(&p);
        return err;
    }
    *var = p;
    return kMgErrNone;
}

MgErr FGetVILibDir(Path p) {
    return FGetSpecialDir(kSpecVILib, p);
}

// Paths already in dst are overwritten in place, missing ones are added and surplus ones removed.
// With 1 in dst and 3 in src, one is overwritten and two are inserted. An error returns at once
// and leaves dst partly updated.
MgErr FPathListCopy(ObjListHandle dst, ObjListHandle src) {
    if (!dst || !src) return kMgErrArg;
    int32 n = (*src)->count;
    for (int32 i = 0; i < n; i++) {
        Path from = static_cast<Path>((*src)->objs[i]);
        if (i < (*dst)->count) {
            if (MgErr err = FPathCpy(static_cast<Path>((*dst)->objs[i]), from)) return err;
            continue;
        }
        Path copy = FEmptyPath(nullptr);
        if (!copy) return kMgErrMemFull;
        MgErr err = FPathCpy(copy, from);
        // Once inserted, the copy belongs to dst; if the insert fails it is still owned here and
        // must be freed.
        if (!err) err = HObjListInsert(dst, copy, (*dst)->count);
        if (err) {
            FDestroyPath(&copy);
            return err;
        }
    }
    // Removing from the end leaves the positions of the paths already copied unchanged.
    while ((*dst)->count > n) {
        Path surplus = static_cast<Path>(HObjListDelete(dst, (*dst)->count - 1));
        FDestroyPath(&surplus);
    }
    return kMgErrNone;
}

// Frees the paths and empties the list, but the list handle itself stays with the caller and can
// be filled again.
void FPathListClear(ObjListHandle list) {
    if (!list) return;
    for (int32 i = 0; i < (*list)->count; i++) {
        Path p = static_cast<Path>((*list)->objs[i]);
        FDestroyPath(&p);
        (*list)->objs[i] = nullptr;
    }
    (*list)->count = 0;
}

// Tells equal (0) from different (1) and gives no ordering, so it cannot be used to sort. A null
// list equals an empty one, and the same paths in another order count as different.
int16 FPathListCmp(ObjListHandle a, ObjListHandle b) {
    int32 na = a ? (*a)->count : 0, nb = b ? (*b)->count : 0;
    if (na != nb) return 1;
    for (int32 i = 0; i < na; i++)
        if (FPathCmp(static_cast<Path>((*a)->objs[i]), static_cast<Path>((*b)->objs[i])) != 0) return 1;
    return 0;
}

// Tells whether going into name leads back to dir or above it. For dir C\a\b and a plain name c,
// the container C\a\b\c is deeper than dir, so the answer is false. If the name resolves to C\a,
// the container leads dir and the answer is true. With a null name, dir's parent is tested against
// dir itself.
Bool32 FPathWithinDir(Path dir, ConstPStr name) {
    Path container = FEmptyPath(nullptr);
    Path candidate = FEmptyPath(nullptr);
    Bool32 result = true; // a container or candidate that cannot be built
    bool built =
        container && candidate && FPathCpy(container, dir) == kMgErrNone && FPathCpy(candidate, dir) == kMgErrNone;
    if (built) {
        if (name)
            built = FAppendName(container, const_cast<PStr>(name)) == kMgErrNone;
        else
            built = FDirName(dir, candidate) == kMgErrNone;
    }
    if (built) {
        Path canonContainer = FCanonicalPath(nullptr, container);
        if (canonContainer) {
            result = Within(candidate, canonContainer);
            // The plain spelling is tried first; the candidate is put into canonical form only if
            // that fails, since the container is canonical and the same folder may be spelled
            // differently. If no canonical form can be had, the answer stays true.
            if (!result) {
                Path canonCandidate = FCanonicalPath(nullptr, candidate);
                result = canonCandidate ? Within(canonCandidate, canonContainer) : true;
                FDestroyPath(&canonCandidate);
            }
            FDestroyPath(&canonContainer);
        }
    }
    FDestroyPath(&container);
    FDestroyPath(&candidate);
    return result;
}

extern "C" QX_EXPORT MgErr LoadLibraryFunc(ConstCStr library, ConstCStr function, void** fn) {
    if (!library || !*library) return kMgErrNotFound;
    if (!function || !*function) return 25;
    std::string name = reinterpret_cast<const char*>(library);
    // A name ending in ".*" leaves the extension to the platform: "abc.*" is loaded as "abc.dll"
    // under the least seam table. Names over 255 characters are passed on unchanged.
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, ".*") == 0 && name.size() <= 255) {
        if (MgErr err = gSpecialDirSeams.Now().fixLibraryExtension(&name)) return err;
    }
    pl::HMODULE lib = nullptr;
    if (MgErr err = LoadExternalLib(name.c_str(), &lib, nullptr)) return err;
    // The library handle is not passed back and nothing here unloads it, even when the function is
    // not found; the pointer stored in fn depends on the library staying loaded.
    return LoadExternalFunc(reinterpret_cast<const char*>(function), lib, fn);
}
