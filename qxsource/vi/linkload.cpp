// Loading linked objects. Owns the missing-external flag, the subroutine-
// failure mark, and the record of the VI file whose load is in progress.
// Calls the VI file search and the VI loader, and is called back by the
// linker (installed with LinkerSetObjLoad) from inside AddLinkInfo.
// Main thread only; no locks.
//
// External code (subroutine libraries, script-node tables, shared libraries
// and their functions) is loaded by the external-code loader; references to
// it wait unresolved until that loader registers its publics, and the
// missing-external flag reports them to the VI loader.
#include "qxsource/vi/linkload.h"

#include <cstring>
#include <vector>

#include "mgsource/dbgtools.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxsource/path.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"

namespace {

constexpr uInt32 kNone = FourCC("NONE");
constexpr uInt32 kVINS = FourCC("VINS");

bool gMissingExternal = false;
bool gSubrFailed = false;
bool gInstalled = false;

Path CopyPath(Path p) {
    Path c = FEmptyPath(nullptr);
    if (c && p && FPathCpy(c, p) != kMgErrNone) FDestroyPath(&c);
    return c;
}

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

} // namespace

void LinkLoadInit() {
    if (gInstalled) return;
    LinkerSetObjLoad(LinkObjLoad);
    gInstalled = true;
}

void LinkLoadUninit() {
    if (!gInstalled) return;
    LinkerSetObjLoad(nullptr);
    VISearchReset();
    gInstalled = false;
}

void LinkLoadClearMissingExternal() {
    gMissingExternal = false;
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
    if (!vi) return status;
    int32 result = found;
    if (status != kLinkLoadBySearch && status != kLinkLoadAtPath) result = status;
    if (result == kLinkLoadBySearch || result == kLinkLoadAtPath) CopyStamps(name);
    return result ? result : kLinkLoadAtPath;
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
    if (cls == kLinkSubroutine || cls == kLinkScriptTable || cls == kLinkExtFunc || cls == kLinkExtLib) {
        // External code registers its publics when the external-code loader
        // brings it in; until then the reference waits.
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
        if (vi && VIOpenMode() == 3 && (vi->viFlags2 & kVIFlag2Template)) VISetOpenMode(2);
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
