// Resource file load and save for editing: a whole file read into an edit
// list, and an edit list written as a new file.
//
// Both calls run on the editing form of the typed-resource reader, whose
// file is registered as a manager file; each failing step throws QXExcept
// with its code and the exported boundary turns it back into an MgErr. The
// file objects take the global resource-file lock; nothing here locks.
//
// A save never destroys the previous file before the new one is whole: the
// new file is written beside it under a temporary name of the engine's own
// (FCreateBeside), put on the disk, and renamed over the old file in one
// step, the folder's entry put on the disk after it (through a symbolic
// link, over the file the link names). A save cut short (a crash, a power
// loss) leaves the old file or the new one, and at most a temporary file
// beside it, which a later save in the folder removes. A save that fails
// removes its temporary file and leaves the old file as it was. The new
// file keeps the permissions of the one it replaces.

#include "qxsource/base/resedit.h"

#include <cstring>

#include "mgsource/debug/qxexcept.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/RFReadWrite.h"
#include "mgsource/resources/resource.h"

namespace {

constexpr int32 kListStep = 4096;
constexpr uInt32 kEditFileType = FourCC("QXRS");

void Check(MgErr err, const char* what) {
    if (err) QX_THROW(err, what);
}

int32 CountOf(UHandle list) {
    int32 n = 0;
    if (list && DSGetHandleSize(list) >= 4) std::memcpy(&n, *list, 4);
    return n;
}

// Appends a cleared entry; its index.
int32 AppendEntry(UHandle* list) {
    const int32 count = CountOf(*list);
    const int32 need = 16 * count + 20;
    if (!*list) {
        *list = DSNewHClr(need + kListStep);
        if (!*list) QX_THROW(kMgErrMemFull, "edit list");
    } else if (DSGetHandleSize(*list) < need) {
        Check(DSSetHSzClr(*list, need + kListStep) ? kMgErrMemFull : kMgErrNone, "edit list");
    }
    std::memset(**list + 4 + 16 * count, 0, 16);
    const int32 n = count + 1;
    std::memcpy(**list, &n, 4);
    return count;
}

REdEntry* EntryAt(UHandle list, int32 i) {
    return reinterpret_cast<REdEntry*>(*list + 4 + 16 * i);
}

LStrHandle NewLStr(const uChar* bytes, int32 n) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
    if (!h) QX_THROW(kMgErrMemFull, "edit list entry");
    (*h)->cnt = n;
    if (n) std::memcpy((*h)->str, bytes, size_t(n));
    return h;
}

void LoadInto(Path path, UHandle* list) {
    RFReadWriteEdit reader;
    Check(reader.Open(path, kFMOpenRead, nullptr, nullptr), "open");
    const MCCookie refnum = reader.RefNum();
    if (!refnum) QX_THROW(kMgErrMemFull, "refnum");
    int32 types = 0;
    Check(RCountTypes(refnum, &types), "count types");
    for (int32 t = 1; t <= types; t++) {
        uInt32 type = 0;
        Check(RGetIndType(refnum, &type, t), "type");
        int32 count = 0;
        Check(RCount(refnum, type, &count), "count");
        for (int32 i = 1; i <= count; i++) {
            UHandle h = nullptr;
            Check(RGetInd(refnum, type, i, &h), "resource");
            const int32 at = AppendEntry(list);
            int32 id = 0;
            uInt32 gotType = 0;
            uChar name[256];
            Check(RGetInfo(h, &id, &gotType, name), "info");
            int32 size = 0;
            Check(RSize(h, &size), "size");
            LStrHandle nameH = name[0] ? NewLStr(name + 1, name[0]) : nullptr;
            EntryAt(*list, at)->name = nameH; // owned by the list from here on
            LStrHandle dataH = NewLStr(*h, size);
            REdEntry* e = EntryAt(*list, at);
            e->type = gotType;
            e->id = id;
            e->data = dataH;
        }
    }
}

// Frees a path when it goes.
struct OwnedPath {
    Path p = nullptr;
    ~OwnedPath() {
        if (p) FDestroyPath(&p);
    }
};

// Puts a closed file's data on the disk.
void SyncFile(Path path) {
    File f = nullptr;
    Check(FMOpen(&f, path, kFMOpenReadWrite, kFMDenyNone), "sync");
    const MgErr err = FFlush(f);
    const MgErr closeErr = FMClose(f);
    Check(err ? err : closeErr, "sync");
}

// Renames the complete file over the old one, whose permissions it keeps;
// the folder's entry on the disk.
void ReplaceWith(Path temp, Path path) {
    Check(FReplaceWith(temp, path), "replace");
}

void WriteList(Path path, UHandle list) {
    Check(RCreateFile(path, 1, kResEngineCreator, kEditFileType, FGetDefPerm(0666)), "create");
    RFReadWriteEdit writer;
    Check(writer.Open(path, kFMOpenReadWrite, nullptr, nullptr), "open");
    const int32 count = CountOf(list);
    if (list && (count < 0 || 4 + int64(count) * 16 > DSGetHandleSize(list))) QX_THROW(kMgErrArg, "edit list");
    for (int32 i = 0; i < count; i++) {
        const REdEntry e = *EntryAt(list, i);
        uChar name[256] = {0};
        if (e.name && *e.name) {
            const int32 n = std::min<int32>((*e.name)->cnt, 255);
            name[0] = uChar(n > 0 ? n : 0);
            if (n > 0) std::memcpy(name + 1, (*e.name)->str, size_t(n));
        }
        const void* data = e.data && *e.data ? (*e.data)->str : nullptr;
        const int32 size = e.data && *e.data ? (*e.data)->cnt : 0;
        Check(writer.AddBytes(data, size, e.type, e.id, name), "add");
    }
    Check(writer.File()->Close(), "write");
}

void SaveFrom(Path path, UHandle list) {
    if (!FIsAPath(path) || FDepth(path) < 2) QX_THROW(kMgErrArg, "path");
    // A temporary file of the engine's own, made beside the file the path
    // finally names; where none can be made the save is refused, never
    // written in place.
    OwnedPath temp;
    File made = nullptr;
    Check(FCreateBeside(path, &made, &temp.p), "create");
    FMClose(made);
    try {
        WriteList(temp.p, list);
        SyncFile(temp.p);
        ReplaceWith(temp.p, path);
    } catch (...) {
        if (FExists(temp.p) == 1) FRemove(temp.p);
        throw;
    }
}

} // namespace

void REdDisposeList(UHandle* list) {
    if (!list || !*list) return;
    const int32 count = CountOf(*list);
    const int32 room = (DSGetHandleSize(*list) - 4) / 16;
    for (int32 i = 0; i < count && i < room; i++) {
        REdEntry* e = EntryAt(*list, i);
        if (e->name) DSDisposeHandle(reinterpret_cast<UHandle>(e->name));
        if (e->data) DSDisposeHandle(reinterpret_cast<UHandle>(e->data));
    }
    DSDisposeHandle(*list);
    *list = nullptr;
}

extern "C" {

MgErr REdLoadResFile(Path path, UHandle* list) {
    if (!list) return kMgErrArg;
    try {
        LoadInto(path, list);
        return kMgErrNone;
    } catch (...) {
        REdDisposeList(list);
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

MgErr REdSaveResFile(Path path, UHandle* list) {
    if (!list) return kMgErrArg;
    try {
        SaveFrom(path, *list);
        return kMgErrNone;
    } catch (...) {
        QXExcept e;
        // The new file is gone with its temporary name; a file at the path
        // is the one that was there before, untouched.
        return QXExceptFromCurrent(e).GetError();
    }
}

} // extern "C"
