// Library file operations (Libraryn) and copying members out of archives.
//
// A path names a library member when its parent is an archive file; the
// member's name is the path's last component. Every operation keeps
// archives cached while it runs (the cache-enable count of archive.cpp is
// raised on entry and lowered on exit), and closes every archive it opened.
// Writing into a library needs it opened for writing, which this target
// refuses (53): setting information, renaming within a library, moving
// out, deleting and copying in all end there.
//
// Calls the archive reader and the file manager; error texts come from the
// application resource file (archiveservices.h). No lock of its own.

#include "qxsource/vi/libraryfile.h"

#include <cstring>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/text/support.h"
#include "qxsource/vi/archivedir.h"
#include "qxsource/vi/archiveservices.h"

using namespace qxarchive;

namespace {

bool IsVersion(uInt32 v) {
    const uInt32 major = v >> 24, stage = (v >> 8) & 0xFF;
    return major >= 1 && major <= 16 && (stage == 0x20 || stage == 0x40 || stage == 0x60 || stage == 0x80);
}

// The long string held in *var becomes the n bytes (a new DS handle when
// the variable holds none).
MgErr SetLStr(LStrHandle* var, const void* bytes, int32 n) {
    UHandle h = reinterpret_cast<UHandle>(*var);
    MgErr err = DSSetHandleSizeOrNew(&h, n + 4);
    if (err) return err;
    *var = reinterpret_cast<LStrHandle>(h);
    (**var)->cnt = n;
    if (n) std::memcpy((**var)->str, bytes, size_t(n));
    return kMgErrNone;
}

MgErr SetFourCC(LStrHandle* var, uInt32 code) {
    return SetLStr(var, &code, 4);
}

// The library (the parent) and the name of a member path.
MgErr SplitMember(Path path, Path* lib, PStr name) {
    *lib = nullptr;
    if (!FIsAbsPath(path) || FDepth(path) < 2) return kMgErrArg;
    MgErr err = FNamePtr(path, name);
    if (!err) {
        *lib = FEmptyPath(nullptr);
        err = *lib ? FDirName(path, *lib) : kMgErrMemFull;
    }
    if (err) FDestroyPath(lib);
    return err;
}

// Opens a library with the mode: 53 for writing, 1 for a file that is not a
// library.
MgErr OpenLibrary(Path lib, int32 mode, MCCookie* rf) {
    uInt32 type = 0, creator = 0;
    MgErr err = OpenArchive(lib, rf, mode, &type, &creator);
    if (err) return err;
    if (type != kArchiveFileType || creator != kArchiveCreator) {
        CloseArchive(*rf);
        *rf = 0;
        return kMgErrArg;
    }
    return kMgErrNone;
}

MgErr MemberInfo(int32 op, Path path, LibraryMemberInfo* info) {
    if (!info) return kMgErrArg;
    uChar name[256];
    Path lib = nullptr;
    MgErr err = SplitMember(path, &lib, name);
    if (err) return err;
    MCCookie rf = 0;
    err = OpenLibrary(lib, op == kLibraryGetInfo ? kFMOpenRead : kFMOpenReadWrite, &rf);
    FDestroyPath(&lib);
    if (err) return err;
    UHandle dir = nullptr;
    err = LoadDir(rf, &dir);
    DirEntry e{};
    if (!err) err = FindEntryByName(*dir, AZGetHandleSize(dir), name, &e);
    MemberData m;
    if (!err) err = SetFourCC(&info->type, e.type);
    if (!err) err = SetFourCC(&info->creator, kArchiveCreator);
    if (!err) {
        info->version = LibraryVersionWord(e.version);
        err = OpenMemberData(rf, e, &m);
        if (err) {
            SetLStr(&info->type, nullptr, 0);
            SetLStr(&info->creator, nullptr, 0);
        } else {
            info->size = m.size;
        }
    }
    if (!err && op == kLibraryGetInfo) {
        info->cdate = e.cdate;
        info->mdate = e.mdate;
        info->topLevel = (e.flags & kADirFlagTopLevel) ? 1 : 0;
    } else if (!err) {
        UPtr p = *dir + e.offset;
        PutBE32(p + kADirEntryCreateTime, info->cdate);
        PutBE32(p + kADirEntryModTime, info->mdate);
        const uInt32 flags = GetBE32(p + kADirEntryFlags);
        PutBE32(p + kADirEntryFlags, info->topLevel ? flags | kADirFlagTopLevel : flags & ~kADirFlagTopLevel);
        err = RChanged(dir);
        if (err) {
            // Nothing of the failed change may be written.
            int32 attrs = 0;
            if (RGetAttrs(dir, &attrs) == kMgErrNone) RSetAttrs(dir, attrs & ~4);
        }
    }
    CloseArchive(rf);
    return err;
}

MgErr ListLibrary(Path path, UHandle list) {
    if (!list) return kMgErrArg;
    MCCookie rf = 0;
    MgErr err = OpenLibrary(path, kFMOpenRead, &rf);
    if (err) return err;
    UHandle dir = nullptr;
    err = LoadDir(rf, &dir);
    std::vector<int32> offsets;
    if (!err) offsets = DirEntryOffsets(*dir, AZGetHandleSize(dir));
    const int32 n = int32(offsets.size());
    if (!err) err = DSSetHSzClr(list, n * 24 + 4);
    for (int32 i = 0; !err && i < n; i++) {
        const DirEntry e = DirEntryAt(*dir, offsets[size_t(i)]);
        LStrHandle s[3] = {};
        err = SetLStr(&s[0], e.name + 1, e.name[0]);
        if (!err) err = SetFourCC(&s[1], e.type);
        if (!err) err = SetFourCC(&s[2], kArchiveCreator);
        const uInt32 words[6] = {
            uInt32(uintptr_t(s[0])),      e.cdate, e.mdate, uInt32(uintptr_t(s[1])), uInt32(uintptr_t(s[2])),
            LibraryVersionWord(e.version)};
        std::memcpy(*list + 4 + 24 * i, words, 24);
        const int32 count = i + 1;
        std::memcpy(*list, &count, 4);
    }
    if (err) {
        // An empty list: free what was made.
        int32 count = 0;
        std::memcpy(&count, *list, 4);
        for (int32 i = 0; i < count; i++)
            for (int32 w : {0, 3, 4}) {
                LStrHandle h;
                std::memcpy(&h, *list + 4 + 24 * i + 4 * w, 4);
                DSDisposeHandle(reinterpret_cast<UHandle>(h));
            }
        DSSetHandleSize(list, 4);
        std::memset(*list, 0, 4);
        if (err != kMgErrMemFull && err != kMgErrNone) err = kMgErrMemFull;
    }
    CloseArchive(rf);
    return err;
}

// What a copy or move source or destination is.
enum PathKind { kPlain, kMember, kNewFolderChild, kNewLibraryMember, kBad };

PathKind Classify(Path path, bool source, Path* parent) {
    *parent = FEmptyPath(nullptr);
    if (!*parent || FDirName(path, *parent)) return kBad;
    const int32 parentKind = FExists(*parent), self = FExists(path);
    if (source) {
        if (parentKind == 1 && self == 0) return kMember;
        if (parentKind == 2 && self == 1) return kPlain;
        return kBad;
    }
    if (parentKind == 1) return kMember;
    if (parentKind == 0) {
        uChar name[256];
        if (FNamePtr(*parent, name)) return kBad;
        return PStrHasRezExt(name) == kArchiveFileType ? kNewLibraryMember : kNewFolderChild;
    }
    if (self == 2) return kBad;
    return kPlain;
}

MgErr CopyOrMove(int32 op, Path src, Path dst, PStr text) {
    if (!dst || !FIsAbsPath(dst)) return kMgErrArg;
    Path srcParent = nullptr, dstParent = nullptr;
    const PathKind s = Classify(src, true, &srcParent);
    PathKind d = Classify(dst, false, &dstParent);
    MgErr err = kMgErrNone;
    bool madeFolder = false;
    if (s == kBad || d == kBad) err = kMgErrArg;
    if (!err && d == kNewFolderChild) {
        err = FNewDir(dstParent, FGetDefPerm(0777));
        madeFolder = !err;
        d = kPlain;
    }
    if (!err) {
        const bool srcMember = s == kMember, dstMember = d == kMember || d == kNewLibraryMember;
        if (srcMember == dstMember) {
            // Between plain files there is nothing for a library to do. A
            // member renamed inside its library, or copied or moved into
            // another one, needs a library open for writing; a copy inside
            // one library is no operation at all.
            const bool sameLibrary = d == kMember && FPathCmp(srcParent, dstParent) == 0;
            if (!srcMember || (sameLibrary && op == kLibraryCopy))
                err = kMgErrArg;
            else
                err = kMgErrNotSupported;
        } else if (srcMember) {
            err = ArchiveCopyOut(src, dst, text, op == kLibraryCopy ? kCopyOutCopy : kCopyOutMove, nullptr);
        } else {
            err = kMgErrNotSupported;
        }
    }
    if (err && madeFolder) FRemove(dstParent);
    FDestroyPath(&srcParent);
    FDestroyPath(&dstParent);
    return err;
}

// The indexed error text of the application resource file (empty when it
// has none).
void ErrorText(int32 index, PStr out) {
    out[0] = 0;
    const MCCookie app = ArchiveAppResFile();
    if (index && app && RGetIndString(app, out, kLibraryErrorTextList, index) != kMgErrNone) out[0] = 0;
}

} // namespace

uInt32 LibraryVersionWord(uInt32 stored) {
    if (IsVersion(stored)) return stored;
    const uInt32 swapped = __builtin_bswap32(stored);
    return IsVersion(swapped) ? swapped : stored;
}

MgErr ArchiveCopyOut(Path source, Path destination, PStr errText, int32 mode, int32* textIndex) {
    int32 text = 0;
    MgErr err = kMgErrNone;
    bool destMade = false;
    const bool out = mode == kCopyOutMove || mode == kCopyOutCopy;
    uInt32 destType = 0;
    if (mode < kCopyOutDelete || mode > kCopyOutCopy) {
        err = kMgErrArg, text = 23;
    } else if (!source || !FIsAbsPath(source)) {
        err = kMgErrArg, text = 24;
    } else if (out && (!destination || !FIsAbsPath(destination))) {
        err = kMgErrArg, text = 24;
    } else if (out && FExists(destination) == 2) {
        err = kMgErrArg, text = 22;
    } else if (out && RGetFileType(destination, &destType, nullptr) == kMgErrNone && destType == kArchiveFileType) {
        err = kMgErrArg, text = 25;
    }
    uChar name[256];
    if (!err && FNamePtr(source, name)) err = kMgErrArg, text = 1;
    if (!err && out) {
        uChar destName[256];
        if (FNamePtr(destination, destName)) {
            err = kMgErrArg, text = 2;
        } else {
            err = ArchiveOpenMemberByPath(source, destination, nullptr, nullptr, nullptr);
            if (err)
                text = 3;
            else
                destMade = true;
        }
    }
    if (!err && mode != kCopyOutCopy) {
        Path lib = FEmptyPath(nullptr);
        if (!lib || FDirName(source, lib)) {
            err = lib ? kMgErrArg : kMgErrMemFull, text = 4;
        } else {
            MCCookie rf = 0;
            err = OpenArchive(lib, &rf, kFMOpenReadWrite, nullptr, nullptr);
            if (err) {
                text = 5;
            } else {
                err = ArchiveRemoveFile(rf, name);
                if (err) text = 6;
                CloseArchive(rf);
            }
        }
        FDestroyPath(&lib);
    }
    if (err && destMade) FRemove(destination);
    if (textIndex) *textIndex = text;
    if (errText) ErrorText(err ? text : 0, errText);
    return err;
}

extern "C" {

MgErr Libraryn(int32 operation, Path path, Path destination, LibraryMemberInfo* info, UHandle list, Bool8* errFlag,
               int32* errCode, LStrHandle errText) {
    const int32 op = operation & 0xFFFF;
    if (list && DSSetHandleSize(list, 4) == kMgErrNone) std::memset(*list, 0, 4);
    if (errCode) *errCode = 0;
    if (errFlag) *errFlag = 0;
    if (errText && DSSetHandleSize(reinterpret_cast<UHandle>(errText), 4) == kMgErrNone) (*errText)->cnt = 0;
    ArchiveCacheEnable();
    uChar text[256] = {0};
    MgErr err = kMgErrNone;
    if (!path || !FIsAbsPath(path)) {
        err = kMgErrArg;
    } else {
        switch (op) {
        case kLibraryGetInfo:
        case kLibrarySetInfo:
            err = MemberInfo(op, path, info);
            break;
        case kLibraryCopy:
        case kLibraryMove:
            err = CopyOrMove(op, path, destination, text);
            break;
        case kLibraryDelete: {
            err = ArchiveCopyOut(path, nullptr, text, kCopyOutDelete, nullptr);
            break;
        }
        case kLibraryList:
            err = ListLibrary(path, list);
            break;
        default:
            err = kMgErrArg;
            break;
        }
    }
    ArchiveCacheCleanup();
    if (errCode) *errCode = err;
    if (errFlag) *errFlag = err ? 1 : 0;
    if (errText && text[0]) {
        UHandle h = reinterpret_cast<UHandle>(errText);
        if (DSSetHandleSize(h, 4 + text[0]) == kMgErrNone) {
            (*errText)->cnt = text[0];
            std::memcpy((*errText)->str, text + 1, text[0]);
        }
    }
    return err == kMgErrMemFull ? kMgErrMemFull : kMgErrNone;
}

} // extern "C"
