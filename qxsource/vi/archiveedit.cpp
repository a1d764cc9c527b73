// Editing VI library archives: adding and removing members and the two
// palette menus. Works on a resource file its caller opened for writing
// (archives open for reading only through OpenArchive on this target).
//
// Calls the resource manager and the compressor. Takes no lock of its own:
// the resource manager locks each call, and one caller edits an archive at
// a time.
//
// Palettes: "PLM2" {u16 columns, u16 count, items {u16 id (0 empty), u8
// flags, u8 kind (5 VI palette, 1 other), u32 word (-1 in use), short string
// "InstrUse" or "DDOUse", padded to even}} and "CPST" {u32 count, short
// strings}: item i is named by string i. Palette -1 holds VIs and controls,
// -2 everything else.
//
// Every edit is worked out in full before the first resource changes, and
// the directory is written and marked changed last, so that a failure
// leaves the directory as it was.

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/text/support.h"
#include "qxsource/vi/archivedir.h"

using namespace qxarchive;

namespace {

using Bytes = std::vector<uChar>;

// ReadSideResources copies these from id 0 of a member's own file; StoreSideResources files them
// in the archive under the member's id.
const uInt32 kSideTypes[] = {FourCC("ICON"), FourCC("icl8"), FourCC("CPTM"), FourCC("CPCT"), FourCC("CPDI"),
                             FourCC("STRG"), FourCC("HLPP"), FourCC("HLPT"), FourCC("TITL")};
// The one side type a VI or control must have: without it ReadSideResources returns an error and
// the member is not added.
constexpr uInt32 kConPaneType = FourCC("CPTM");
// What a replaced member loses, and what a removed member loses.
const uInt32 kReplaceTypes[] = {FourCC("ICON"),         FourCC("icl8"),     FourCC("CPTM"), FourCC("CPCT"),
                                FourCC("CPDI"),         FourCC("HLPP"),     FourCC("HLPT"), FourCC("TITL"),
                                kArchiveCompressedType, kArchiveStoredType, FourCC("STRG")};
// This is the replace list plus kArchiveNameListType. A replaced member keeps its id and listed
// name, so its name list stays; a removed member loses that too.
const uInt32 kRemoveTypes[] = {kArchiveNameListType, FourCC("ICON"),         FourCC("icl8"),     FourCC("CPTM"),
                               FourCC("CPCT"),       FourCC("CPDI"),         FourCC("HLPP"),     FourCC("HLPT"),
                               FourCC("TITL"),       kArchiveCompressedType, kArchiveStoredType, FourCC("STRG")};

std::string Text(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// Rebuilds a as a length-prefixed string, cut at 255 bytes because the length has to fit in one
// byte, so that PStrCaseEqual can compare the two.
bool CaseEqual(const std::string& a, ConstPStr b) {
    uChar buf[256];
    buf[0] = uChar(a.size() > 255 ? 255 : a.size());
    std::memcpy(buf + 1, a.data(), buf[0]);
    return PStrCaseEqual(buf, b);
}

// The length is stored in one byte, so s may hold at most 255 bytes. Strings that came through
// Text keep to that.
void PutPStr(Bytes& out, const std::string& s) {
    out.push_back(uChar(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// A resource's data replaced by bytes (the handle stays the file's).
MgErr Rewrite(UHandle h, const Bytes& bytes) {
    if (AZSetHandleSize(h, int32(bytes.size()))) return kMgErrMemFull;
    // *h is read after the resize because resizing may move the block. An empty vector may have a
    // null data pointer, hence the test.
    if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
    return RChanged(h);
}

// A new resource from bytes; the file owns the handle on success.
MgErr AddBytes(MCCookie rf, uInt32 type, int32 id, ConstPStr name, const uChar* p, int32 n) {
    UHandle h = nullptr;
    if (AZNewHandleFromBytes(p, &h, n) || !h) return kMgErrMemFull;
    const MgErr err = RAdd(h, rf, type, id, name);
    // A failed RAdd leaves the handle with this routine, so it is freed here.
    if (err) AZDisposeHandle(h);
    return err;
}

// Removes a member's resource of a type; a missing one is no error.
MgErr RemoveIfPresent(MCCookie rf, uInt32 type, int32 id) {
    UHandle h = nullptr;
    if (RGet(rf, type, id, &h) != kMgErrNone) return kMgErrNone;
    const MgErr err = RRemove(h, rf);
    // Once removed, the resource no longer belongs to the file and its handle must be freed here.
    // If RRemove fails the file still holds it, so it is left alone.
    if (!err) AZDisposeHandle(h);
    return err;
}

// ---- Palettes ----
struct PalItem {
    uInt16 id = 0;
    uChar flags = 0;
    uChar kind = 0;
    uInt32 word = 0;
    std::string use;
};
// A palette in memory. items and names run in parallel by index, but names may be shorter, so
// loops over both test both sizes. A null plm or cpst makes StorePalette add that resource instead
// of rewriting it.
struct Palette {
    UHandle plm = nullptr, cpst = nullptr; // the file's, when present
    uInt16 cols = 0;
    std::vector<PalItem> items;
    std::vector<std::string> names;
    // Set when the declared count differs from the strings found. The edits then store the palette
    // even if nothing else changed, which writes a correct count.
    bool namesCountWrong = false;
};

int32 PaletteOf(uInt32 type) {
    return IsVIKind(type) ? kArchivePaletteVI : kArchivePaletteOther;
}

// 7 when the palette is absent, 74 when its items run past its data.
MgErr LoadPalette(MCCookie rf, int32 id, Palette* p) {
    *p = Palette{};
    MgErr err = RGet(rf, kArchivePaletteType, id, &p->plm);
    if (err) return err == kMgErrNoMatch ? kMgErrNotFound : err;
    // plm is already filled in when the names turn out to be missing; ArchiveAddPaletteItem relies
    // on that to rewrite the existing resource.
    err = RGet(rf, kArchivePaletteNamesType, id, &p->cpst);
    if (err) return err == kMgErrNoMatch ? kMgErrNotFound : err;
    const int32 size = AZGetHandleSize(p->plm);
    ConstUPtr d = *p->plm;
    if (size < 4) return kMgErrCorrupt;
    p->cols = GetBE16(d);
    const int32 count = GetBE16(d + 2);
    int32 at = 4;
    for (int32 i = 0; i < count; i++) {
        // An item needs 8 fixed bytes and a length byte. The first test must pass before d[at + 8]
        // may be read for the second. Missing padding after the last item is accepted.
        if (at + 9 > size || at + 9 + d[at + 8] > size) return kMgErrCorrupt;
        PalItem it;
        it.id = GetBE16(d + at);
        it.flags = d[at + 2];
        it.kind = d[at + 3];
        it.word = GetBE32(d + at + 4);
        it.use = Text(d + at + 8);
        // Steps over 8 fixed bytes, the length byte and the text, rounded up to even: "InstrUse"
        // (8) takes 17 bytes and steps 18, "DDOUse" (6) takes 15 and steps 16.
        at += (d[at + 8] + 10) & ~1;
        p->items.push_back(it);
    }
    // The names list: its count is what the strings present say.
    const int32 nsize = AZGetHandleSize(p->cpst);
    ConstUPtr n = *p->cpst;
    if (nsize < 4) return kMgErrCorrupt;
    const uInt32 declared = GetBE32(n);
    // Stops without an error at the first string that would run past the data; the strings before
    // it are kept.
    for (int32 k = 4; k < nsize && k + 1 + n[k] <= nsize; k += 1 + n[k])
        p->names.push_back(Text(n + k));
    p->namesCountWrong = declared != p->names.size();
    return kMgErrNone;
}

// Builds both resources in memory before touching the file, then writes the items, and the names
// only if that worked. Both counts come from the vectors, never from what was loaded.
MgErr StorePalette(MCCookie rf, int32 id, Palette* p) {
    Bytes plm(4), cpst(4);
    PutBE16(plm.data(), p->cols);
    PutBE16(plm.data() + 2, uInt16(p->items.size()));
    for (const PalItem& it : p->items) {
        const size_t at = plm.size();
        plm.resize(at + 8);
        PutBE16(plm.data() + at, it.id);
        plm[at + 2] = it.flags;
        plm[at + 3] = it.kind;
        PutBE32(plm.data() + at + 4, it.word);
        PutPStr(plm, it.use);
        // The header is 4 bytes, so padding the whole buffer to even also starts each item on an
        // even offset, as LoadPalette's stepping expects.
        if (plm.size() % 2) plm.push_back(0);
    }
    PutBE32(cpst.data(), uInt32(p->names.size()));
    for (const std::string& s : p->names)
        PutPStr(cpst, s);
    MgErr err =
        p->plm ? Rewrite(p->plm, plm) : AddBytes(rf, kArchivePaletteType, id, nullptr, plm.data(), int32(plm.size()));
    if (!err)
        err = p->cpst ? Rewrite(p->cpst, cpst)
                      : AddBytes(rf, kArchivePaletteNamesType, id, nullptr, cpst.data(), int32(cpst.size()));
    return err;
}

// Takes a name off one palette; an absent palette counts as success. Nothing is written unless
// something changed or the names count was wrong.
MgErr RemoveFromPalette(MCCookie rf, int32 pal, ConstPStr name) {
    Palette p;
    MgErr err = LoadPalette(rf, pal, &p);
    if (err == kMgErrNotFound) return kMgErrNone;
    if (err) return err;
    bool changed = p.namesCountWrong;
    for (size_t i = 0; i < p.items.size() && i < p.names.size(); i++) {
        if (p.items[i].word == 0xFFFFFFFF && CaseEqual(p.names[i], name)) {
            // The slot is emptied rather than erased, so later items keep their positions and stay
            // matched with their names. The loop goes on, so duplicates of the name are cleared
            // too.
            p.items[i].id = 0;
            p.items[i].word = 0;
            p.names[i].clear();
            changed = true;
        }
    }
    // Only empty slots at the end are dropped: ids 3, 0, 5, 0, 0 become 3, 0, 5. The gap in the
    // middle waits for ArchiveAddPaletteItem to reuse it.
    while (!p.items.empty() && p.items.back().id == 0) {
        p.items.pop_back();
        changed = true;
    }
    if (p.items.empty()) p.cols = 0;
    if (p.names.size() > p.items.size()) {
        p.names.resize(p.items.size());
        changed = true;
    }
    return changed ? StorePalette(rf, pal, &p) : kMgErrNone;
}

// ---- The directory ----
Bytes DirBytes(UHandle dir) {
    const int32 n = AZGetHandleSize(dir);
    return n > 0 ? Bytes(*dir, *dir + n) : Bytes();
}

Bytes NewEntry(int32 id, uInt32 type, uInt32 version, uInt32 flags, uInt32 mdate, uInt32 cdate, ConstPStr name) {
    // Zero filling matters: the reserved fields and any padding after the name are not set below.
    Bytes e(size_t(ADirEntrySpan(name[0])), 0);
    PutBE32(e.data() + kADirEntryId, uInt32(id));
    // The type is copied in memory order, not through PutBE32 like its neighbours. The replace
    // path in ArchiveAddMemoryFile writes it the same way, and the two must agree.
    std::memcpy(e.data() + kADirEntryType, &type, 4);
    PutBE32(e.data() + kADirEntryVersion, version);
    PutBE32(e.data() + kADirEntryFlags, flags);
    PutBE32(e.data() + kADirEntryModTime, mdate);
    PutBE32(e.data() + kADirEntryCreateTime, cdate);
    std::memcpy(e.data() + kADirEntryName, name, size_t(name[0]) + 1);
    return e;
}

// The side resources of a VI or control member, copied out of its file.
struct SideResources {
    std::vector<std::pair<uInt32, Bytes>> list;
};

// Opens a copy of the member's bytes as a resource file in memory, so contents itself is not
// disturbed. The results are copied out because the handles RGet returns belong to that file,
// which is closed before returning.
MgErr ReadSideResources(UHandle contents, SideResources* out) {
    UHandle image = nullptr;
    if (AZNewHandleFromBytes(*contents, &image, AZGetHandleSize(contents)) || !image) return kMgErrMemFull;
    MCCookie member = 0;
    MgErr err = ROpenFileFDOrMem(nullptr, kFMOpenRead, &member, nullptr, nullptr, image, ZoneHandle::kAZ);
    if (err) {
        // After a failed open the image is still this routine's to free; after a successful one it
        // is left to the opened file.
        AZDisposeHandle(image);
        return err;
    }
    bool conPane = false;
    for (uInt32 t : kSideTypes) {
        UHandle h = nullptr;
        if (RGet(member, t, 0, &h) != kMgErrNone) continue;
        const int32 n = AZGetHandleSize(h);
        out->list.emplace_back(t, n > 0 ? Bytes(*h, *h + n) : Bytes());
        conPane |= t == kConPaneType;
    }
    RCloseFile(member);
    return conPane ? kMgErrNone : kMgErrNoMatch;
}

// Adds without looking for existing resources, so a replaced member's old ones must be removed
// first. Stops at the first failure.
MgErr StoreSideResources(MCCookie rf, int32 id, const SideResources& side) {
    for (const auto& [t, bytes] : side.list)
        if (MgErr err = AddBytes(rf, t, id, nullptr, bytes.data(), int32(bytes.size()))) return err;
    return kMgErrNone;
}

} // namespace

MgErr ArchiveAddPaletteItem(MCCookie rf, int32 id, uInt32 type, ConstPStr name) {
    if (!name) return kMgErrArg;
    const int32 pal = PaletteOf(type);
    Palette p;
    MgErr err = LoadPalette(rf, pal, &p);
    if (err == kMgErrNotFound) {
        Palette fresh;
        // Keeping the handles makes StorePalette rewrite a resource that exists instead of adding
        // a second one with the same id.
        fresh.plm = p.plm; // one of the two may exist
        fresh.cpst = p.cpst;
        p = fresh;
    } else if (err) {
        return err;
    }
    // Takes the first empty slot; if there is none, idx stays one past the end and a new item is
    // appended.
    size_t idx = p.items.size();
    for (size_t i = 0; i < p.items.size(); i++)
        if (p.items[i].id == 0) {
            idx = i;
            break;
        }
    if (idx == p.items.size()) {
        // The first items form a single row: columns grow with the items from 1 to 5, and a sixth
        // item starts a second row.
        if (p.cols < 5 && p.cols >= p.items.size()) p.cols++;
        p.items.emplace_back();
    }
    // The reference is taken after emplace_back, which may move the items.
    PalItem& it = p.items[idx];
    it.id = uInt16(id);
    it.flags = 0;
    it.kind = pal == kArchivePaletteVI ? 5 : 1;
    it.word = 0xFFFFFFFF;
    it.use = pal == kArchivePaletteVI ? "InstrUse" : "DDOUse";
    // Keeps the palette no taller than it is wide: with 5 columns, 25 items fit, and the 26th
    // raises the width to 6.
    while (size_t(p.cols) * p.cols < p.items.size())
        p.cols++;
    // The names list may be shorter than the items, so it is filled with empty names until idx
    // exists.
    while (p.names.size() <= idx)
        p.names.emplace_back();
    p.names[idx] = Text(name);
    return StorePalette(rf, pal, &p);
}

// The member's type is not given, so both palettes are tried. A palette without the name, or no
// palette at all, is no error.
MgErr ArchiveRemovePaletteItem(MCCookie rf, ConstPStr name) {
    if (!name) return kMgErrArg;
    MgErr err = RemoveFromPalette(rf, kArchivePaletteOther, name);
    if (!err) err = RemoveFromPalette(rf, kArchivePaletteVI, name);
    return err;
}

MgErr ArchiveSetEntryPalmFlags(MCCookie rf, uInt32 type, ConstPStr name, int32 set, int32 clear, int32* oldFlags) {
    if (oldFlags) *oldFlags = 0;
    const int32 pal = PaletteOf(type);
    Palette p;
    MgErr err = name ? LoadPalette(rf, pal, &p) : kMgErrArg;
    size_t idx = p.items.size();
    if (!err) {
        for (size_t i = 0; i < p.items.size() && i < p.names.size(); i++)
            if (p.items[i].id != 0 && CaseEqual(p.names[i], name)) {
                idx = i;
                break;
            }
        if (idx == p.items.size()) err = kMgErrNotFound;
    }
    if (!err) {
        const uChar old = p.items[idx].flags;
        if (oldFlags) *oldFlags = old;
        // set is applied before clear, so a bit in both ends up clear: old 1, set 6, clear 2 gives
        // 7, then 5.
        const uChar now = uChar((old | set) & ~clear);
        if (now != old || p.namesCountWrong) {
            p.items[idx].flags = now;
            err = StorePalette(rf, pal, &p);
        }
    }
    if (err) DPrintf("ArchiveSetEntryPalmFlags got error %ld", long(err));
    return err;
}

extern "C" {

// Adds a member, or replaces the one whose name matches without regard to case. The directory is
// edited in a private copy, dirBytes, and goes back into the file's handle at the end. Steps after
// a failure are skipped through err, so that the data handle is still freed on the way out.
MgErr ArchiveAddMemoryFile(MCCookie rf, UHandle contents, uInt32 mdate, uInt32 cdate, ConstPStr name, uInt32 type,
                           uInt32 version, int32 unused, Bool32 keepOutOfPalette, uInt32 flags) {
    (void)unused;
    if (!contents || !name || name[0] == 0) return kMgErrArg;
    const int32 size = AZGetHandleSize(contents);
    if (size < 0) return kMgErrArg;
    const bool stored = flags & kArchiveAddStored;
    const uInt32 dataType = stored ? kArchiveStoredType : kArchiveCompressedType;
    // 1. The member's data.
    UHandle data = nullptr;
    MgErr err = stored ? (AZNewHandleFromBytes(*contents, &data, size) ? kMgErrMemFull : kMgErrNone)
                       : CompressMem(contents, &data);
    if (err) return err;
    // 2. Side resources of a VI or control.
    SideResources side;
    if (IsVIKind(type)) err = ReadSideResources(contents, &side);
    // 3. Room in the file.
    if (!err) err = RPreAllocFile(rf, size + size / 8 + 10240);
    // 4. The directory.
    UHandle dir = nullptr;
    if (!err) err = LoadDir(rf, &dir);
    Bytes dirBytes;
    if (!err) dirBytes = DirBytes(dir);
    const std::vector<int32> offsets = DirEntryOffsets(dirBytes.data(), int32(dirBytes.size()));
    int32 found = -1, maxId = 0;
    // The walk does not stop at a match, because maxId must cover all the entries. With duplicate
    // names the first one is taken.
    for (int32 off : offsets) {
        const DirEntry e = DirEntryAt(dirBytes.data(), off);
        if (e.id > maxId) maxId = e.id;
        if (found < 0 && PStrCaseEqual(e.name, name)) found = off;
    }
    int32 id = 0;
    uChar dataName[256];
    PStrCpy(dataName, name);
    if (!err && found >= 0) {
        // e points into dirBytes, so nothing in this branch may resize that vector.
        UPtr e = dirBytes.data() + found;
        id = int32(GetBE32(e + kADirEntryId));
        PStrCpy(dataName, e + kADirEntryName); // the data stays named as the member is listed
        std::memcpy(e + kADirEntryType, &type, 4);
        PutBE32(e + kADirEntryVersion, version);
        // The flag can be turned on by a replacement but not off. The creation time is likewise
        // kept, and cdate goes unused here.
        if (flags & kArchiveAddTopLevel) PutBE32(e + kADirEntryFlags, GetBE32(e + kADirEntryFlags) | kADirFlagTopLevel);
        PutBE32(e + kADirEntryReserved1, 0);
        PutBE32(e + kADirEntryReserved2, 0);
        PutBE32(e + kADirEntryModTime, mdate);
        // The new data and side resources go in under the same id, so the old ones must go first.
        // Both data types are listed, since the member may change between stored and compressed.
        for (uInt32 t : kReplaceTypes)
            if (!err) err = RemoveIfPresent(rf, t, id);
        if (!err && IsVIKind(type)) {
            int32 old = 0;
            err = ArchiveSetEntryPalmFlags(rf, type, name, 0, 0, &old);
            if (!err) err = StoreSideResources(rf, id, side);
        } else if (!err) {
            // A member that is now of another kind loses its palette item, whichever palette held
            // it.
            err = ArchiveRemovePaletteItem(rf, name);
        }
    } else if (!err) {
        // Ids start at 1 and gaps are not refilled: 1 and 4 in use gives 5. Id 0 is never handed
        // out here, which matters because it marks an empty palette slot.
        id = maxId + 1;
        const Bytes entry =
            NewEntry(id, type, version, (flags & kArchiveAddTopLevel) ? kADirFlagTopLevel : 0, mdate, cdate, name);
        // The count and the entry go where the walk ended.
        const int32 end = offsets.empty()
                              ? kADirFirstEntry
                              : offsets.back() + ADirEntrySpan(dirBytes[size_t(offsets.back()) + kADirEntryName]);
        if (dirBytes.size() < size_t(kADirFirstEntry)) dirBytes.resize(kADirFirstEntry, 0);
        // Pads with zeros if the last entry's span runs past the data; the erase then cuts
        // whatever follows that entry, so the new one starts exactly at end.
        dirBytes.resize(size_t(end) > dirBytes.size() ? size_t(end) : dirBytes.size(), 0);
        dirBytes.erase(dirBytes.begin() + end, dirBytes.end());
        dirBytes.insert(dirBytes.end(), entry.begin(), entry.end());
        // The count is taken from the entries walked, not from the stored number plus one.
        PutBE32(dirBytes.data() + kADirCountOffset, uInt32(offsets.size() + 1));
        if (IsVIKind(type)) {
            Bytes list = {0, 1};
            PutPStr(list, Text(name));
            err = AddBytes(rf, kArchiveNameListType, id, nullptr, list.data(), int32(list.size()));
            // keepOutOfPalette is consulted for new members only; the replace path does not look
            // at it.
            if (!err && !keepOutOfPalette) err = ArchiveAddPaletteItem(rf, id, type, name);
            if (!err) err = StoreSideResources(rf, id, side);
        }
    }
    // 5. The data, then the directory.
    if (!err) {
        err = RAdd(data, rf, dataType, id, dataName);
        // The file owns the handle now; clearing data keeps the dispose below from freeing it.
        if (!err) data = nullptr;
    }
    if (!err) err = Rewrite(dir, dirBytes);
    if (data) AZDisposeHandle(data);
    return err;
}

MgErr ArchiveRemoveFile(MCCookie rf, ConstPStr name) {
    if (!name) return kMgErrArg;
    UHandle dir = nullptr;
    MgErr err = LoadDir(rf, &dir);
    if (err) return err;
    Bytes dirBytes = DirBytes(dir);
    DirEntry e;
    err = FindEntryByName(dirBytes.data(), int32(dirBytes.size()), name, &e);
    // Callers of this routine get kMgErrNoMatch for an unknown name, not the kMgErrNotFound of the
    // look-up.
    if (err == kMgErrNotFound) return kMgErrNoMatch;
    if (err) return err;
    const int32 span = ADirEntrySpan(e.name[0]);
    // The last entry's span may reach past the data, so the end is held to the size; otherwise the
    // erase would run beyond the vector.
    const size_t end = size_t(e.offset) + size_t(span) < dirBytes.size() ? size_t(e.offset + span) : dirBytes.size();
    const int32 id = e.id;
    dirBytes.erase(dirBytes.begin() + e.offset, dirBytes.begin() + end);
    PutBE32(dirBytes.data() + kADirCountOffset, GetBE32(dirBytes.data() + kADirCountOffset) - 1);
    // The palettes and resources go first and stop at the first error; the shortened directory is
    // written only when all of them succeeded.
    err = ArchiveRemovePaletteItem(rf, name);
    for (uInt32 t : kRemoveTypes)
        if (!err) err = RemoveIfPresent(rf, t, id);
    if (!err) err = Rewrite(dir, dirBytes);
    return err;
}

} // extern "C"
