// Resource-file objects: QXResFile's operations on an open file (lookups,
// adds, removals and attribute changes as edits of the native map block),
// the entries of loaded resources, the null file and null entry, the
// factory, RUniqueID and the one-entry lookup cache.
//
// Locking: every public operation of QXResFile and of ResEntry takes the one
// global resource-file lock (not recursive) for its whole run; the helpers
// named ...Locked and the private map accessors expect it held. Map layout
// invariants are those listed at the top of qxresfile.cpp; each edit keeps
// them (type list, then the reference lists back to back, then the names).

#include <algorithm>
#include <cstring>
#include <new>

#include "mgsource/debug/qxexcept.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/resources/qxresfile.h"
#include "mgsource/text/support.h"
#include "mgsource/text/support2.h"

namespace {

// Shared by all files, under the lock.
int32 gUniqueCounter = 128;
// Highest id that RUniqueID tries; when its upward search reaches this value without a free id,
// the answer is 0.
constexpr int32 kUniqueIDLimit = 0x7FFFFFF;

const uChar kEmptyPStr[1] = {0};

// A resource of that type and id exists already; a null handle or pointer.
constexpr MgErr kMgErrResExists = 14;

// Bytes a name takes in the name list, length byte included: a name of three characters needs 4.
// Null and zero-length names give 0, which AddLocked takes as unnamed and stores as name offset
// -1.
int32 NameBytes(ConstPStr name) {
    return name && name[0] ? name[0] + 1 : 0;
}

} // namespace

// Sets where the next RUniqueID search starts, for all files at once. A value below 128 is
// accepted here and raised to 128 when it is used.
void RSetUniqueIDCounter(int32 value) {
    ThMutexLock lock(ResFileLock());
    gUniqueCounter = value;
}

// ---- Map accessors (lock held) ----

bool QXResFile::Empty() const {
    // LoadMap and RRemove set the map size to 0 to mark a map without resources. The block then
    // still has its fixed part but no type list behind it, so callers must test this before they
    // read at the type list offset.
    return Get(kMapHdrMapSize) <= kResHeaderSize;
}

// The type list begins with the number of types minus one, so a stored 0 means one type. Zero
// types cannot be expressed that way, which is why the empty map is tested before the count word
// is read.
int32 QXResFile::TypeCount() const {
    return Empty() ? 0 : Get(Get(kMapTypeList)) + 1;
}

// Linear search, since types stand in the order they were added and not sorted. Gives the
// zero-based position or -1; on an empty map the loop does not run and the answer is -1 as well.
int32 QXResFile::TypeIndex(uInt32 type) const {
    const int32 n = TypeCount();
    const int32 tl = Get(kMapTypeList);
    for (int32 i = 0; i < n; i++)
        if (uInt32(Get(tl + 4 + i * kResTypeEntrySize)) == type) return i;
    return -1;
}

// The second word of a type entry is the number of its resources minus one. A type with no
// resources cannot be stored, so RRemove takes the type entry out together with its last resource.
int32 QXResFile::RefCountOf(int32 ti) const {
    return Get(Get(kMapTypeList) + 4 + ti * kResTypeEntrySize + 4) + 1;
}

// The third word of a type entry is the distance from the start of the type list, not of the map,
// to the type's first reference. Neither index is checked; ri may equal the count, which is how
// AddLocked gets the place for an append.
int32 QXResFile::RefOffset(int32 ti, int32 ri) const {
    const int32 tl = Get(kMapTypeList);
    return tl + Get(tl + 4 + ti * kResTypeEntrySize + 8) + ri * kResRefEntrySize;
}

// First byte after the type entries, where the reference list of the first type begins. The 4
// skips the count word.
int32 QXResFile::RefsStart() const {
    return Get(kMapTypeList) + 4 + TypeCount() * kResTypeEntrySize;
}

// Adds up the counts of the types. Because the lists leave no gaps, the result is both the end of
// the last list and the place where the names start.
int32 QXResFile::RefsEnd() const {
    int32 total = 0;
    for (int32 t = 0, n = TypeCount(); t < n; t++)
        total += RefCountOf(t);
    return RefsStart() + total * kResRefEntrySize;
}

int32 QXResFile::FindId(int32 ti, int32 id, int32* insertAt) const {
    // Binary search of the type's list (ascending ids); -(insertion) - 1
    // when absent.
    const uChar* list = *mMap + RefOffset(ti, 0);
    // Example with ids 10, 20, 30 and a search for 25: mid 1 holds 20, so lo becomes 2; mid 2
    // holds 30, so hi becomes 2. The result is -3 and insertAt is 2. The extra -1 keeps "absent,
    // insert at 0" apart from "found at 0".
    int32 lo = 0, hi = RefCountOf(ti);
    while (lo < hi) {
        const int32 mid = lo + (hi - lo) / 2;
        int32 v;
        // Copied bytewise because the block gives no promise about the alignment of its entries.
        std::memcpy(&v, list + mid * kResRefEntrySize, 4);
        if (v == id) {
            if (insertAt) *insertAt = mid;
            return mid;
        }
        if (v < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (insertAt) *insertAt = lo;
    return -lo - 1;
}

// Overwrites the pointer without touching a reference count. Whatever the slot held must have been
// released or moved elsewhere before, and b must bring a reference that the slot now owns.
void QXResFile::SetSlot(int32 refOffset, Block* b) {
    std::memcpy(*mMap + refOffset + 16, &b, sizeof b);
}

// ReleaseSlot leaves a null slot behind, so if making the new block throws, the map holds no
// pointer to the old one.
void QXResFile::FreshSlot(int32 refOffset) {
    ReleaseSlot(refOffset);
    SetSlot(refOffset, ResRef::Fresh().LeakToSlot());
}

// Empties the slot before the reference is dropped, so the map does not point at a block whose
// last reference may go at the end of this function. Callers that hold their own ResRef keep the
// entry alive beyond this.
void QXResFile::ReleaseSlot(int32 refOffset) {
    Block* b = SlotAt(refOffset);
    SetSlot(refOffset, nullptr);
    ResRef drop = ResRef::AdoptSlot(b); // the slot's own reference goes
}

// Walks the references of all types in one pass, as their lists are contiguous. Entries may
// outlive the file through references held by callers; clearing their file pointer makes their
// methods answer kMgErrNoMatch instead of reaching into a closed file. With orphan set they lose
// their data holder too.
void QXResFile::ReleaseAllSlots(bool orphan) {
    if (!mMap || Empty()) return;
    for (int32 r = RefsStart(), end = RefsEnd(); r < end; r += kResRefEntrySize) {
        Block* b = SlotAt(r);
        if (b && b->pointee) {
            b->pointee->SetFile(nullptr);
            if (orphan) b->pointee->SetHolder(nullptr);
        }
        ReleaseSlot(r);
    }
}

// Finds the reference whose slot holds entry e, giving its type and its byte offset in the map.
// The offset is good just until the map is next edited. A successful search leaves e in the cache,
// so callers that then empty the slot have to reset the cache.
MgErr QXResFile::FindByPointee(ResEntry* e, uInt32* type, int32* refOffset) {
    if (!e || !mOpen || Empty()) return kMgErrNoMatch;
    const int32 start = RefsStart(), end = RefsEnd();
    if (mCache.key == e) {
        const int32 r = mCache.refOffset;
        // The cached offset must be inside the reference lists and on an entry boundary before
        // SlotAt may read there; the slot must then still hold e. A mismatch falls through to the
        // full search.
        if (r >= start && r < end && (r - start) % kResRefEntrySize == 0 && SlotAt(r) && SlotAt(r)->pointee == e) {
            *type = mCache.type;
            *refOffset = r;
            return kMgErrNone;
        }
        DWarnInternal("ResCache::FindRL, Error in cache logic. Hit on stale entry.");
        mCache.Reset();
    }
    // Full scan over the types and their references, so the cost grows with the number of
    // resources in the file. The lists are sorted by id, which does not help when looking for a
    // pointer.
    const int32 tl = Get(kMapTypeList);
    for (int32 t = 0, n = TypeCount(); t < n; t++) {
        for (int32 i = 0, c = RefCountOf(t); i < c; i++) {
            const int32 r = RefOffset(t, i);
            Block* b = SlotAt(r);
            if (b && b->pointee == e) {
                *type = uInt32(Get(tl + 4 + t * kResTypeEntrySize));
                *refOffset = r;
                mCache = ResCache{e, *type, r};
                return kMgErrNone;
            }
        }
    }
    return kMgErrNoMatch;
}

// ---- Open and close ----

MgErr QXResFile::LoadMap(ResFileIO* io) {
    ResFileHeader h;
    int32 base = 0;
    MgErr err = QXResFile::ReadRsrcHeader(io, &h, &base);
    if (err) return err;
    int32 fileSize = 0;
    err = io->Size(&fileSize);
    if (err) return err;
    // A header without a map describes a file with no resources. A block of the fixed size is
    // built from the header alone, in native byte order: magic at 0, line end at 4, version at 6,
    // file type at 8, creator at 12.
    if (h.mapSize == 0) {
        mMap = AZNewHClr(kResMapFixedSize);
        if (!mMap) return kMgErrMemFull;
        uChar bytes[kResHeaderSize];
        ResHeaderToBytes(h, bytes);
        ResFileHeader native = h;
        std::memcpy(*mMap, &native.magic, 4);
        (*mMap)[4] = h.lineEnd[0];
        (*mMap)[5] = h.lineEnd[1];
        std::memcpy(*mMap + 6, &native.version, 2);
        std::memcpy(*mMap + 8, &native.fileType, 4);
        std::memcpy(*mMap + 12, &native.creator, 4);
        Set(kMapHdrMapOffset, int32(h.mapOffset));
        Set(kMapHdrMapSize, 0);
        Set(kMapHdrDataOffset, int32(h.dataOffset));
        Set(kMapHdrDataSize, int32(h.dataSize));
        // Points just past the end of the block. Nothing may be read there while the map counts as
        // empty; AddLocked grows the block and puts the first type list at this place.
        Set(kMapTypeList, kResMapFixedSize);
        return kMgErrNone;
    }
    // Every range the header names lies inside the file. A map that begins
    // past the end cannot be sought to (4, the seek's own answer); one that
    // begins inside but runs past the end is a short read of the map (13, as
    // for a file cut short). Both are refused before the block is allocated.
    if (uInt64(h.mapOffset) > uInt64(fileSize)) return kMgErrEOF;
    // The sum is taken in 64 bits because in 32 it could wrap: offset 0xFFFFFFF0 plus size 0x20
    // would come out as 0x10 and pass. A map offset equal to the file size gets through the test
    // above and is refused here.
    if (uInt64(h.mapOffset) + h.mapSize > uInt64(fileSize)) return kMgErrNotResFile;
    if (h.mapSize < uInt32(kResMapFixedSize) || uInt64(h.dataOffset) + h.dataSize > uInt64(fileSize)) return kMgErrIO;
    const int32 size = int32(h.mapSize);
    UPtr stored = DSNewPtr(size);
    if (!stored) return kMgErrMemFull;
    int32 got = 0;
    err = io->Seek(int32(h.mapOffset), kFMFromStart);
    if (!err) err = io->Read(size, &got, stored);
    if (!err && got != size) err = kMgErrNotResFile;
    if (err) {
        DSDisposePtr(stored);
        // An end of file met while reading the map means the same as a short read, so both are
        // reported as kMgErrNotResFile.
        return err == kMgErrEOF ? kMgErrNotResFile : err;
    }
    mMap = AZNewHandle(size);
    if (!mMap) {
        DSDisposePtr(stored);
        return kMgErrMemFull;
    }
    // The stored map is converted into a second block, after which the raw bytes are no longer
    // needed, whether the conversion worked or not.
    err = ResMapFromStored(stored, size, h, *mMap);
    DSDisposePtr(stored);
    if (!err) {
        // The copy's own data range (which data reads use) must lie in the
        // file as well.
        const uInt64 dOff = uInt32(Get(kMapHdrDataOffset)) + uInt64(uInt32(base));
        const uInt64 dSize = uInt32(Get(kMapHdrDataSize));
        // The upper limit on dOff matters because the sum is put back into the map below as a
        // signed 32-bit value.
        if (dOff + dSize > uInt64(fileSize) || dOff > 0x7FFFFFFF) err = kMgErrIO;
    }
    // Back to the state before the call, with no map block, so that a failed load leaves nothing
    // for Open or the destructor to free.
    if (err) {
        AZDisposeHandle(mMap);
        mMap = nullptr;
        return err;
    }
    // Up to here the offsets in the map copy do not include base. From here on they are positions
    // in the whole file.
    Set(kMapHdrMapOffset, int32(uInt32(Get(kMapHdrMapOffset)) + uInt32(base)));
    Set(kMapHdrDataOffset, int32(uInt32(Get(kMapHdrDataOffset)) + uInt32(base)));
    // A map with just the fixed part has no count word for its type list, so it is marked empty to
    // keep TypeCount from reading past the block.
    if (AZGetHandleSize(mMap) == kResMapFixedSize) Set(kMapHdrMapSize, 0);
    return kMgErrNone;
}

// Loads the map from io and takes io over, but just on success: on a failure the caller still owns
// it, and the factory functions count on that when they delete it. Opening an object that is open
// already is refused with kMgErrArg.
MgErr QXResFile::Open(ResFileIO* io, uInt32* type, uInt32* creator) {
    if (!io) {
        DPrintf("fileIO object is NULL");
        return kMgErrArg;
    }
    MgErr err = io->Seek(0, kFMFromStart);
    if (err) {
        DPrintf("cannot seek to start of resource file");
        return err;
    }
    err = io->PrepareMapping();
    if (err) {
        DPrintf("Cannot memory map the resource file");
        return err;
    }
    ThMutexLock lock(ResFileLock());
    if (mOpen) return kMgErrArg;
    err = LoadMap(io);
    if (err) return err;
    // The io object of an earlier open survives CloseLocked, so it is replaced here. Passing the
    // same object again must not delete it.
    if (mIO && mIO != io) delete mIO;
    mIO = io;
    Set(kMapAttrs, io->AccessMode() == kFMOpenRead ? kResMapReadOnly : 0);
    // The map in memory carries version 3 and a CR LF line end from here on, whatever the file
    // itself had.
    const int16 version = 3;
    std::memcpy(*mMap + 6, &version, 2);
    (*mMap)[4] = 0x0D;
    (*mMap)[5] = 0x0A;
    mCache.Reset();
    mOpen = true;
    if (type) std::memcpy(type, *mMap + 8, 4);
    if (creator) std::memcpy(creator, *mMap + 12, 4);
    return kMgErrNone;
}

// Writes pending changes first. If that fails, the function returns with the map, the entries and
// the io untouched and the file still open, so the caller can try again.
MgErr QXResFile::CloseLocked() {
    QX_ASSERT_HELD(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    const MgErr err = UpdateLocked();
    if (err) return err;
    // The slots live inside the map block, so their references have to be given up before the
    // block is disposed of.
    ReleaseAllSlots(true);
    AZDisposeHandle(mMap);
    mMap = nullptr;
    mIO->CloseAll();
    mCache.Reset();
    mOpen = false;
    return kMgErrNone;
}

MgErr QXResFile::Close() {
    ThMutexLock lock(ResFileLock());
    return CloseLocked();
}

// Uses CloseLocked rather than Close because the lock is held here already and is not recursive.
// The inner block ends the locked part before the io object is deleted.
QXResFile::~QXResFile() {
    {
        ThMutexLock lock(ResFileLock());
        if (mOpen && CloseLocked()) {
            // The changes could not be written: drop them, the file still
            // has to go.
            ReleaseAllSlots(true);
            AZDisposeHandle(mMap);
            mMap = nullptr;
            mIO->CloseAll();
            mOpen = false;
        }
    }
    delete mIO;
}

MgErr QXResFile::RUpdateFile() {
    ThMutexLock lock(ResFileLock());
    return UpdateLocked();
}

MgErr QXResFile::RGetFileImage(ZoneHandle* out) {
    ThMutexLock lock(ResFileLock());
    return ImageLocked(out);
}

// ---- Lookups ----

MgErr QXResFile::Lookup(uInt32 type, int32 refOffset, ResRef* out) {
    // Makes sure the slot holds a loaded entry, then gives the caller a reference of its own
    // beside the slot's. The cache is set so that a following call on the entry finds its place
    // without a scan. This may throw; the public callers turn that into an error code.
    const MgErr err = EnsureLoaded(refOffset);
    if (err) return err;
    *out = ResRef::FromSlot(SlotAt(refOffset));
    mCache = ResCache{out->Get(), type, refOffset};
    return kMgErrNone;
}

MgErr QXResFile::RGet(uInt32 type, int32 id, ResRef* out) {
    if (!out) return kMgErrArg;
    return RGetHandle(type, id, out, nullptr);
}

// Looks up by type and id and, if h is given, also hands back the data handle. out is emptied and
// *h set to null before the search, so a failure leaves no stale result in them.
MgErr QXResFile::RGetHandle(uInt32 type, int32 id, ResRef* out, UHandle* h) {
    if (h) *h = nullptr;
    if (!out) return kMgErrArg;
    out->Release();
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    const int32 ti = TypeIndex(type);
    if (ti < 0) return kMgErrNoMatch;
    const int32 i = FindId(ti, id, nullptr);
    if (i < 0) return kMgErrNoMatch;
    try {
        const MgErr err = Lookup(type, RefOffset(ti, i), out);
        // The handle under the same lock round as the look-up.
        if (!err && h) {
            // Goes through the holder because ResEntry::Handle would take the lock a second time.
            ResDataHolder* holder = out->Get()->Holder();
            *h = holder ? holder->Handle() : nullptr;
        }
        return err;
    } catch (...) {
        // Exceptions from loading or allocation stop here and become an error code; the lock is
        // released when its object goes out of scope.
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Answers from the map alone and does not load the resource. Absence is reported twice, as flag 0
// and as kMgErrNoMatch; flag may be null.
MgErr QXResFile::RExists(uInt32 type, int32 id, int32* flag) {
    if (flag) *flag = 0;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    const int32 ti = TypeIndex(type);
    if (ti < 0 || FindId(ti, id, nullptr) < 0) return kMgErrNoMatch;
    if (flag) *flag = 1;
    return kMgErrNone;
}

// Compares names in the order of the type's list, which is ascending id, so of several resources
// that match, the one with the lowest id is returned.
MgErr QXResFile::RGetNamed(uInt32 type, ConstPStr name, ResRef* out) {
    if (!out) return kMgErrArg;
    out->Release();
    if (!name) name = kEmptyPStr;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    const int32 ti = TypeIndex(type);
    if (ti < 0) return kMgErrNoMatch;
    const int32 nl = Get(kMapNameList);
    for (int32 i = 0, n = RefCountOf(ti); i < n; i++) {
        const int32 r = RefOffset(ti, i);
        const int32 no = Get(r + 4);
        // Offset -1 marks a resource without a name. It has to be skipped, because adding -1 to
        // the list start would point at the byte before the names.
        if (no == -1) continue;
        if (PStrCaseEqual(*mMap + nl + no, name)) {
            try {
                return Lookup(type, r, out);
            } catch (...) {
                QXExcept e;
                return QXExceptFromCurrent(e).GetError();
            }
        }
    }
    return kMgErrNoMatch;
}

// index counts from 1 in ascending id order: with ids 10, 20 and 30, index 2 gives 20. Adding or
// removing a resource with a lower id shifts the indexes after it.
MgErr QXResFile::RGetInd(uInt32 type, int32 index, ResRef* out) {
    if (!out) return kMgErrArg;
    out->Release();
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    const int32 ti = TypeIndex(type);
    if (ti < 0 || index < 1 || index > RefCountOf(ti)) return kMgErrNoMatch;
    try {
        return Lookup(type, RefOffset(ti, index - 1), out);
    } catch (...) {
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Finds one string in a string-list resource: a big-endian 16-bit count, then Pascal strings one
// after another. The result points into the loaded data and is not a copy, so it does not outlast
// that data.
MgErr QXResFile::RGetIndStrAddr(ConstPStr* out, int32 id, int32 index, uInt32 type) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    ResRef ref;
    // RGet takes the lock itself, so this call comes before the lock below. In between another
    // thread may release the resource, which is why the holder is tested again.
    MgErr err = RGet(type, id, &ref);
    if (err) return err;
    ThMutexLock lock(ResFileLock());
    ResDataHolder* holder = ref.Get() ? ref.Get()->Holder() : nullptr;
    const uChar* data = holder ? holder->Data() : nullptr;
    const int32 size = holder ? holder->Size() : 0;
    // The count and every string are bounded by the resource's size.
    if (!data || size < 2) return kMgErrNoMatch;
    // The count is read as signed, so a stored value of 0x8000 or more turns negative and no index
    // is accepted.
    const int32 count = int16(GetBE16(data));
    if (index < 1 || index > count) return kMgErrNoMatch;
    // Steps over the strings before the wanted one. With bytes 00 02 03 a b c 01 x and index 2,
    // off goes from 2 to 6, and the string there ends at 8, exactly the size, so it is accepted.
    int32 off = 2;
    for (int32 i = 1; i < index; i++) {
        if (off >= size) return kMgErrNoMatch;
        off += 1 + data[off];
    }
    if (off >= size || off + 1 + data[off] > size) return kMgErrNoMatch;
    *out = data + off;
    return kMgErrNone;
}

// Searches the loaded entries for the one whose holder owns h. A resource that has not been loaded
// has no holder and cannot match. The search scans the whole file, whatever the type.
MgErr QXResFile::RFindHandle(UHandle h, ResRef* out) {
    if (!out) return kMgErrArg;
    out->Release();
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (!h || Empty()) return kMgErrNoMatch;
    for (int32 r = RefsStart(), end = RefsEnd(); r < end; r += kResRefEntrySize) {
        Block* b = SlotAt(r);
        if (b && b->pointee && b->pointee->Holder() && b->pointee->Holder()->Owns(h)) {
            *out = ResRef::FromSlot(b);
            return kMgErrNone;
        }
    }
    return kMgErrNoMatch;
}

// A type that is not in the file is no error here: the count is 0 and the result kMgErrNone,
// unlike the lookups, which answer kMgErrNoMatch.
MgErr QXResFile::RCount(uInt32 type, int32* count) {
    if (!count) return kMgErrArg;
    *count = 0;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    const int32 ti = TypeIndex(type);
    if (ti >= 0) *count = RefCountOf(ti);
    return kMgErrNone;
}

MgErr QXResFile::RCountTypes(int32* count) {
    if (!count) return kMgErrArg;
    *count = 0;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    *count = TypeCount();
    return kMgErrNone;
}

// index counts from 1 in the order of the type list. AddLocked appends new types at its end, so
// existing indexes stay valid until a type is removed.
MgErr QXResFile::RGetIndType(uInt32* type, int32 index) {
    if (!type) return kMgErrArg;
    *type = 0;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (index < 1 || index > TypeCount()) return kMgErrNoMatch;
    *type = uInt32(Get(Get(kMapTypeList) + 4 + (index - 1) * kResTypeEntrySize));
    return kMgErrNone;
}

// Gives an id that the type does not use yet, without reserving it: until a resource is added
// under it, a later call may give the same id. With the counter at 128 and ids 128 and 129 in use,
// the result is 130 and the counter moves to 129.
int32 QXResFile::RUniqueID(uInt32 type) {
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (Empty()) return 128;
    // The counter is shared by all files and types and advances by one per search, not to the id
    // found. Ids below 128 are not handed out.
    const int32 start = gUniqueCounter < 128 ? 128 : gUniqueCounter;
    gUniqueCounter = start >= 0x7FFFFFFF ? 128 : start + 1;
    const int32 ti = TypeIndex(type);
    // With no resource of this type there is nothing to collide with, so the start value is free.
    if (ti < 0) return start;
    for (int32 id = start; id <= kUniqueIDLimit; id++)
        if (FindId(ti, id, nullptr) < 0) return id;
    return 0;
}

MgErr QXResFile::RGetModDate(Path, uInt32* date, int32* readOnly) {
    if (!date) {
        DWarn("QXResFile::RGetModDate modDate is NULL");
        return kMgErrArg;
    }
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    return mIO->ModDate(date, readOnly);
}

MgErr QXResFile::RGetFileAttrs(int32* attrs) {
    if (!attrs) return kMgErrArg;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    *attrs = Get(kMapAttrs);
    return kMgErrNone;
}

MgErr QXResFile::RSetFileAttrs(int32 attrs) {
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (ReadOnly()) {
        DPrintf("Tried to call RSetFileAttrs on a readonly file");
        return kMgErrNoPerm;
    }
    Set(kMapAttrs, attrs);
    return kMgErrNone;
}

MgErr QXResFile::RPreAllocFile(int32 n) {
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (ReadOnly()) {
        DPrintf("Tried to call RPreAllocFile on a readonly file");
        return kMgErrNoPerm;
    }
    return mIO->PreExtend(n);
}

// ---- Adding ----

MgErr QXResFile::AddLocked(ResDataHolder* holder, uInt32 type, int32 id, ConstPStr name, ResRef* out) {
    QX_ASSERT_HELD(ResFileLock());
    // Inserts one reference, with its type and name if needed, by growing the map block and moving
    // the parts behind the gap upward. The entry takes over the holder on success, and the
    // resource is marked changed so that the next update writes it.
    if (!mOpen) return kMgErrNotResFile;
    if (ReadOnly()) return kMgErrNoPerm;
    const int32 nameLen = NameBytes(name);
    // insertAt receives the position that keeps the ids ascending, as the binary search in FindId
    // requires. A type that is new to the file needs no position: its list will hold one resource.
    const int32 ti = Empty() ? -1 : TypeIndex(type);
    int32 insertAt = 0;
    if (ti >= 0 && FindId(ti, id, &insertAt) >= 0) return kMgErrResExists;
    // Everything that can fail comes before the first byte of the map moves.
    // The holder passes to the entry only on success: on failure the caller
    // still has it.
    ResRef fresh;
    try {
        fresh = ResRef::Fresh();
        fresh.SetPointee(new ResEntry(this, nullptr));
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    // Resizing may move the block, so positions are kept as offsets and *mMap is read again at
    // each use instead of being held in a pointer.
    const int32 oldSize = AZGetHandleSize(mMap);
    const int32 grow = (Empty() ? 36 : ti >= 0 ? kResRefEntrySize : kResRefEntrySize + kResTypeEntrySize) + nameLen;
    if (AZSetHandleSize(mMap, oldSize + grow)) return kMgErrMemFull;
    fresh.Get()->SetHolder(holder);
    int32 ref;
    int32 nameAt;
    if (Empty()) {
        // First resource of an empty map: the count word 0 means one type, the next entry is that
        // type with count word 0 for one resource, and its list follows directly after.
        const int32 tl = kResMapFixedSize;
        Set(kMapTypeList, tl);
        Set(tl, 0);
        std::memcpy(*mMap + tl + 4, &type, 4);
        Set(tl + 8, 0);
        Set(tl + 12, 4 + kResTypeEntrySize);
        ref = tl + 4 + kResTypeEntrySize;
        nameAt = ref + kResRefEntrySize;
        Set(kMapNameList, nameLen ? nameAt : 0);
    } else if (ti >= 0) {
        ref = RefOffset(ti, insertAt);
        // Opens a gap of one reference entry. The rest of this type's list, the lists of later
        // types and the names move up together.
        std::memmove(*mMap + ref + kResRefEntrySize, *mMap + ref, size_t(oldSize - ref));
        const int32 tl = Get(kMapTypeList);
        // Lists of later types now start one entry further on. Lists of earlier types, and the
        // start of this one, stay where they were.
        for (int32 t = ti + 1, n = TypeCount(); t < n; t++) {
            const int32 te = tl + 4 + t * kResTypeEntrySize;
            Set(te + 8, Get(te + 8) + kResRefEntrySize);
        }
        const int32 te = tl + 4 + ti * kResTypeEntrySize;
        Set(te + 4, Get(te + 4) + 1);
        nameAt = oldSize + kResRefEntrySize;
        const int32 nl = Get(kMapNameList);
        // A name list offset of 0 means that there are no names yet. An existing list moves with
        // the gap; otherwise it starts with this resource's name at the end of the block.
        if (nl)
            Set(kMapNameList, nl + kResRefEntrySize);
        else if (nameLen)
            Set(kMapNameList, nameAt);
    } else {
        const int32 tl = Get(kMapTypeList);
        const int32 n = TypeCount();
        const int32 typesEnd = tl + 4 + n * kResTypeEntrySize;
        const int32 refsEnd = RefsEnd();
        // The names move first, by a reference entry plus a type entry, then the references by one
        // type entry. In the other order the references would overwrite the beginning of the
        // names.
        std::memmove(*mMap + refsEnd + kResRefEntrySize + kResTypeEntrySize, *mMap + refsEnd,
                     size_t(oldSize - refsEnd));
        std::memmove(*mMap + typesEnd + kResTypeEntrySize, *mMap + typesEnd, size_t(refsEnd - typesEnd));
        for (int32 t = 0; t < n; t++) {
            const int32 te = tl + 4 + t * kResTypeEntrySize;
            // The type list starts where it did, but one more type entry now stands before the
            // references, so each existing list offset grows by that much.
            Set(te + 8, Get(te + 8) + kResTypeEntrySize);
        }
        ref = refsEnd + kResTypeEntrySize;
        std::memcpy(*mMap + typesEnd, &type, 4);
        Set(typesEnd + 4, 0);
        Set(typesEnd + 8, ref - tl);
        // Count minus one again: there were n types, now there are n + 1, so n is stored.
        Set(tl, n);
        nameAt = oldSize + kResRefEntrySize + kResTypeEntrySize;
        const int32 nl = Get(kMapNameList);
        if (nl)
            Set(kMapNameList, nl + kResRefEntrySize + kResTypeEntrySize);
        else if (nameLen)
            Set(kMapNameList, nameAt);
    }
    Set(ref, id);
    // Name offsets are relative to the start of the name list, so moving the list as a whole does
    // not change them. A new name goes at the end even if an equal one is there already.
    Set(ref + 4, nameLen ? nameAt - Get(kMapNameList) : -1);
    Set(ref + 8, kResAttrChanged);
    Set(ref + 12, 0);
    if (nameLen) std::memcpy(*mMap + nameAt, name, size_t(nameLen));
    Set(kMapHdrMapSize, oldSize + grow);
    SetSlot(ref, nullptr);
    if (out) *out = fresh;
    // Entry and offset are cached before LeakToSlot passes fresh's reference on to the slot.
    mCache = ResCache{fresh.Get(), type, ref};
    SetSlot(ref, fresh.LeakToSlot());
    MarkChanged();
    return kMgErrNone;
}

// Copies the bytes, so p stays with the caller. A size of 0 adds an empty resource.
MgErr QXResFile::RAddBytes(const void* p, int32 size, uInt32 type, int32 id, ConstPStr name, ResRef* out) {
    if (out) out->Release();
    if (!p) return kMgErrResExists;
    if (size < 0) return kMgErrArg;
    try {
        ThMutexLock lock(ResFileLock());
        // AddLocked makes the same two tests, but asking here avoids copying the data for nothing.
        if (!mOpen) return kMgErrNotResFile;
        if (ReadOnly()) return kMgErrNoPerm;
        UHandle h = AZNewHandle(size);
        if (!h) return kMgErrMemFull;
        if (size) std::memcpy(*h, p, size_t(size));
        HandleDataHolder* holder = new (std::nothrow) HandleDataHolder(h);
        if (!holder) {
            AZDisposeHandle(h);
            return kMgErrMemFull;
        }
        const MgErr err = AddLocked(holder, type, id, name, out);
        // The holder owns the copy made above, so deleting it frees that as well; RAdd, whose
        // handle came from the caller, has to call Forget first.
        if (err) delete holder;
        return err;
    } catch (...) {
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Adds h itself, without a copy. After success the file owns the handle and the caller must not
// dispose of it; after an error it still belongs to the caller.
MgErr QXResFile::RAdd(UHandle h, uInt32 type, int32 id, ConstPStr name, ResRef* out) {
    if (out) out->Release();
    if (!h) return kMgErrResExists;
    if (const MgErr err = AZCheckHandle(h)) {
        DWarnInternal("RAdd of non-AZ Handle");
        return err;
    }
    try {
        ThMutexLock lock(ResFileLock());
        HandleDataHolder* holder = new HandleDataHolder(h);
        const MgErr err = AddLocked(holder, type, id, name, out);
        if (err) {
            holder->Forget(); // the caller keeps its handle
            delete holder;
        }
        return err;
    } catch (...) {
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Like RAdd, but for a handle whose zone is given by kind, so there is no AZ handle check.
// Ownership follows the same rule: the file has it on success, the caller on failure.
MgErr QXResFile::RAddZoneHandle(UHandle h, int32 kind, uInt32 type, int32 id, ConstPStr name, ResRef* out) {
    if (out) out->Release();
    if (!h) return kMgErrResExists;
    try {
        ThMutexLock lock(ResFileLock());
        ZoneDataHolder* holder = new ZoneDataHolder(ZoneHandle(h, kind));
        const MgErr err = AddLocked(holder, type, id, name, out);
        if (err) {
            holder->Forget();
            delete holder;
        }
        return err;
    } catch (...) {
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Gives an existing resource new data and keeps its id, name and attributes apart from the changed
// bit. The bytes are copied. A resource that does not exist is not created.
MgErr QXResFile::RReplaceBytes(const void* p, int32 size, uInt32 type, int32 id) {
    if (!p || size < 0) return kMgErrResExists;
    try {
        ThMutexLock lock(ResFileLock());
        if (!mOpen) return kMgErrNotResFile;
        if (ReadOnly()) return kMgErrNoPerm;
        const int32 ti = TypeIndex(type);
        const int32 i = ti >= 0 ? FindId(ti, id, nullptr) : -1;
        if (i < 0) return kMgErrResExists;
        const int32 ref = RefOffset(ti, i);
        UHandle h = AZNewHandle(size);
        if (!h) return kMgErrMemFull;
        if (size) std::memcpy(*h, p, size_t(size));
        HandleDataHolder* holder = new HandleDataHolder(h);
        Block* b = SlotAt(ref);
        if (b && b->pointee) {
            // A loaded entry keeps its identity and gets a new holder, so references handed out
            // earlier see the new data.
            b->pointee->SetHolder(holder);
        } else {
            // No entry is loaded. A new one is made around the new data, so the old data need not
            // be read first.
            ResRef fresh = ResRef::Fresh();
            fresh.SetPointee(new ResEntry(this, holder));
            ReleaseSlot(ref);
            SetSlot(ref, fresh.LeakToSlot());
        }
        Set(ref + 8, Get(ref + 8) | kResAttrChanged);
        mCache.Reset();
        MarkChanged();
        return kMgErrNone;
    } catch (...) {
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Replaces the data with a copy of what h holds; the handle itself stays with the caller. The lock
// is taken inside RReplaceBytes and must not be held here.
MgErr QXResFile::RReplaceHandle(UHandle h, uInt32 type, int32 id) {
    if (!h || AZCheckHandle(h)) return kMgErrResExists;
    const int32 n = AZGetHandleSize(h);
    if (n < 0) return kMgErrResExists;
    if (n == 0) {
        // RReplaceBytes refuses a null pointer even for size 0, so it is given the address of a
        // byte that it does not read.
        const uChar none = 0;
        return RReplaceBytes(&none, 0, type, id);
    }
    // Copy first: the bytes must not move while the map lock is held.
    UPtr copy = DSNewPtr(n);
    if (!copy) return kMgErrMemFull;
    std::memcpy(copy, *h, size_t(n));
    const MgErr err = RReplaceBytes(copy, n, type, id);
    DSDisposePtr(copy);
    return err;
}

// ---- Removing ----

MgErr QXResFile::RRemove(const ResRef& target, bool giveUpData) {
    // Takes a resource out of the map and closes the gaps it leaves. With giveUpData the holder
    // lets go of the data handle, which then stays alive for the caller.
    ResEntry* e = target.Get();
    if (!e) return kMgErrArg;
    ThMutexLock lock(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    uInt32 type;
    int32 ref;
    MgErr err = FindByPointee(e, &type, &ref);
    if (err) return err;
    if (ReadOnly()) return kMgErrNoPerm;
    if (Get(ref + 8) & kResAttrProtected) return kMgErrNoMatch;
    if (giveUpData && e->Holder()) e->Holder()->Forget();
    // References that callers still hold stay valid as objects, but their methods answer
    // kMgErrNoMatch from here on.
    e->SetFile(nullptr);
    ReleaseSlot(ref);
    // FindByPointee has just cached this entry, and the offsets are about to move.
    mCache.Reset();

    const int32 tl = Get(kMapTypeList);
    const int32 ti = TypeIndex(type);
    const int32 nTypes = TypeCount();
    const int32 count = RefCountOf(ti);
    // The count words cannot express zero types or zero resources, so removing the last resource
    // returns the map to the empty form that LoadMap also builds.
    if (nTypes == 1 && count == 1) {
        AZSetHandleSize(mMap, kResMapFixedSize); // shrinking cannot fail
        Set(kMapHdrMapOffset, kResHeaderSize);
        Set(kMapHdrMapSize, 0);
        Set(kMapHdrDataOffset, kResHeaderSize);
        Set(kMapHdrDataSize, 0);
        Set(kMapTypeList, kResMapFixedSize);
        Set(kMapNameList, 0);
        MarkChanged();
        return kMgErrNone;
    }
    int32 size = AZGetHandleSize(mMap);
    const int32 nl = Get(kMapNameList);
    // From here the pieces go from the highest address down: name, reference, type entry. That way
    // ref and te, computed from the old layout, are still right when their turn comes.
    const int32 no = Get(ref + 4);
    // The name goes unless another resource shares it.
    if (no != -1) {
        // In a loaded map several resources may refer to one stored name, so its bytes can go just
        // when no other reference has the same offset.
        bool shared = false;
        for (int32 r = RefsStart(), end = RefsEnd(); r < end && !shared; r += kResRefEntrySize)
            shared = r != ref && Get(r + 4) == no;
        if (!shared) {
            const int32 at = nl + no;
            const int32 len = 1 + (*mMap)[at];
            std::memmove(*mMap + at, *mMap + at + len, size_t(size - at - len));
            size -= len;
            // Names behind the removed one moved down. If a three-byte name at offset 0 goes, the
            // name at offset 3 is now at 0; names in front of it keep their offsets.
            for (int32 r = RefsStart(), end = RefsEnd(); r < end; r += kResRefEntrySize)
                if (r != ref && Get(r + 4) != -1 && Get(r + 4) > no) Set(r + 4, Get(r + 4) - len);
        }
    }
    std::memmove(*mMap + ref, *mMap + ref + kResRefEntrySize, size_t(size - ref - kResRefEntrySize));
    size -= kResRefEntrySize;
    int32 u = 0;
    if (count == 1) {
        u = kResTypeEntrySize;
        const int32 te = tl + 4 + ti * kResTypeEntrySize;
        std::memmove(*mMap + te, *mMap + te + kResTypeEntrySize, size_t(size - te - kResTypeEntrySize));
        size -= kResTypeEntrySize;
        // nTypes - 1 types are left, and the count word holds one less than that.
        Set(tl, nTypes - 2);
        for (int32 t = 0; t < nTypes - 1; t++) {
            const int32 e2 = tl + 4 + t * kResTypeEntrySize;
            // The entries have moved already, so index ti is now the type that followed the
            // removed one. Types before it lose one type entry in front of their lists; those from
            // ti on lose the removed reference too.
            Set(e2 + 8, Get(e2 + 8) - u - (t >= ti ? kResRefEntrySize : 0));
        }
    } else {
        for (int32 t = 0; t < nTypes; t++) {
            const int32 e2 = tl + 4 + t * kResTypeEntrySize;
            if (t > ti) Set(e2 + 8, Get(e2 + 8) - kResRefEntrySize);
        }
        const int32 te = tl + 4 + ti * kResTypeEntrySize;
        Set(te + 4, Get(te + 4) - 1);
    }
    // The start of the name list moves down by what was cut out in front of it. The bytes of the
    // removed name lay inside the list and do not count here.
    if (nl) Set(kMapNameList, nl - kResRefEntrySize - u);
    // The block shrinks after the moves; before them, this would have cut off the end of the
    // names.
    AZSetHandleSize(mMap, size);
    Set(kMapHdrMapSize, size);
    MarkChanged();
    return kMgErrNone;
}

// ---- Entries ----

MgErr QXResFile::EntryRelease(ResEntry* e) {
    // Drops the loaded data and empties the slot; the resource itself stays in the file, and a
    // later lookup goes through EnsureLoaded again. The caller holds the lock.
    uInt32 type;
    int32 ref;
    const MgErr err = FindByPointee(e, &type, &ref);
    if (err) {
        DWarnInternal("Releasing a non-resource");
        return err;
    }
    // A changed resource may have data that the file does not have yet, and dropping it would lose
    // the change.
    if (Get(ref + 8) & kResAttrChanged) {
        DWarn("!!! Tried to release a changed resource");
        return kMgErrArg;
    }
    e->SetHolder(nullptr);
    e->SetFile(nullptr);
    ReleaseSlot(ref);
    mCache.Reset();
    return kMgErrNone;
}

// Sets the changed bit on the resource and marks the file as changed too. Callers use this after
// editing the data in place, because the map cannot notice such edits.
MgErr QXResFile::EntryChanged(ResEntry* e) {
    uInt32 type;
    int32 ref;
    const MgErr err = FindByPointee(e, &type, &ref);
    if (err) return err;
    if (ReadOnly()) return kMgErrNoPerm;
    Set(ref + 8, Get(ref + 8) | kResAttrChanged);
    MarkChanged();
    return kMgErrNone;
}

// Like EntryRelease, but the holder lets go of the data instead of freeing it, so the handle
// passes to the caller. The resource remains in the map with an empty slot. Changed resources are
// refused here as well.
MgErr QXResFile::EntryDetach(ResEntry* e) {
    uInt32 type;
    int32 ref;
    const MgErr err = FindByPointee(e, &type, &ref);
    if (err) return err;
    if (Get(ref + 8) & kResAttrChanged) {
        DWarn("!!! Tried to detach a changed resource");
        return kMgErrNoMatch;
    }
    if (e->Holder()) e->Holder()->Forget();
    e->SetFile(nullptr);
    ReleaseSlot(ref);
    mCache.Reset();
    return kMgErrNone;
}

// attrs replaces the whole attribute word; it is not combined with the bits already set.
MgErr QXResFile::EntrySetAttrs(ResEntry* e, int32 attrs) {
    uInt32 type;
    int32 ref;
    const MgErr err = FindByPointee(e, &type, &ref);
    if (err) return err;
    if (ReadOnly()) return kMgErrNoPerm;
    Set(ref + 8, attrs);
    MarkChanged();
    return kMgErrNone;
}

// Any of the three outputs may be null. name must have room for 256 bytes, a length byte and up to
// 255 characters, since the stored name is copied in full.
MgErr QXResFile::EntryGetInfo(ResEntry* e, int32* id, uInt32* type, PStr name) {
    uInt32 t;
    int32 ref;
    const MgErr err = FindByPointee(e, &t, &ref);
    if (err) return err;
    if (id) *id = Get(ref);
    if (type) *type = t;
    if (name) {
        const int32 no = Get(ref + 4);
        if (no == -1)
            name[0] = 0;
        else
            std::memcpy(name, *mMap + Get(kMapNameList) + no, size_t(1 + (*mMap)[Get(kMapNameList) + no]));
    }
    return kMgErrNone;
}

MgErr QXResFile::EntryGetAttrs(ResEntry* e, int32* attrs) {
    uInt32 type;
    int32 ref;
    const MgErr err = FindByPointee(e, &type, &ref);
    if (err) return err;
    if (attrs) *attrs = Get(ref + 8);
    return kMgErrNone;
}

// Makes the holder give up the handle but leaves the entry in its slot, tied to the file;
// EntryDetach also cuts that tie.
void QXResFile::EntryForget(ResEntry* e) {
    if (e->Holder()) e->Holder()->Forget();
    mCache.Reset();
}

// mFile is read under the lock, because closing the file or removing the resource clears it under
// the same lock. The other methods of the entry follow this pattern and pass the locked work on to
// the file.
MgErr ResEntry::RRelease() {
    ThMutexLock lock(ResFileLock());
    if (!mFile) {
        DWarnInternal("Releasing a non-resource");
        return kMgErrNoMatch;
    }
    return mFile->EntryRelease(this);
}

MgErr ResEntry::RChanged() {
    ThMutexLock lock(ResFileLock());
    return mFile ? mFile->EntryChanged(this) : kMgErrNoMatch;
}

MgErr ResEntry::RDetach() {
    ThMutexLock lock(ResFileLock());
    return mFile ? mFile->EntryDetach(this) : kMgErrNoMatch;
}

MgErr ResEntry::RSetAttrs(int32 attrs) {
    ThMutexLock lock(ResFileLock());
    return mFile ? mFile->EntrySetAttrs(this, attrs) : kMgErrNoMatch;
}

// An entry without file or data gives size -1 together with the error, so that it differs from an
// empty resource with size 0. DataSize, which has no error code, gives 0 for both.
MgErr ResEntry::RSize(int32* size) {
    ThMutexLock lock(ResFileLock());
    if (!mFile || !mHolder) {
        if (size) *size = -1;
        return kMgErrNoMatch;
    }
    if (size) *size = mHolder->Size();
    return kMgErrNone;
}

MgErr ResEntry::RGetInfo(int32* id, uInt32* type, PStr name) {
    // Cleared first, so that name is a valid empty string on failure too; id and type are left as
    // they were in that case.
    if (name) name[0] = 0;
    ThMutexLock lock(ResFileLock());
    return mFile ? mFile->EntryGetInfo(this, id, type, name) : kMgErrNoMatch;
}

MgErr ResEntry::RGetAttrs(int32* attrs) {
    ThMutexLock lock(ResFileLock());
    return mFile ? mFile->EntryGetAttrs(this, attrs) : kMgErrNoMatch;
}

UHandle ResEntry::Handle() {
    ThMutexLock lock(ResFileLock());
    return mFile && mHolder ? mHolder->Handle() : nullptr;
}

MgErr ResEntry::Forget() {
    ThMutexLock lock(ResFileLock());
    if (!mFile) return kMgErrNoMatch;
    mFile->EntryForget(this);
    return kMgErrNone;
}

int32 ResEntry::DataSize() {
    ThMutexLock lock(ResFileLock());
    return mFile && mHolder ? mHolder->Size() : 0;
}

// The lock is released on return and does not protect the pointer. It is usable just as long as
// the entry keeps this data.
UPtr ResEntry::DataPtr() {
    ThMutexLock lock(ResFileLock());
    return mFile && mHolder ? mHolder->Data() : nullptr;
}

bool ResEntry::OwnsHandle(UHandle h) {
    ThMutexLock lock(ResFileLock());
    return mFile && mHolder && mHolder->Owns(h);
}

// A null entry belongs to no file, so these methods need no lock. They give the same answers as a
// ResEntry whose file pointer is null.
MgErr NullResEntry::RRelease() {
    DWarnInternal("Releasing a non-resource");
    return kMgErrNoMatch;
}

MgErr NullResEntry::RSize(int32* size) {
    if (size) *size = -1;
    return kMgErrNoMatch;
}

MgErr NullResEntry::RGetInfo(int32*, uInt32*, PStr name) {
    if (name) name[0] = 0;
    return kMgErrNoMatch;
}

ResRef NullResEntryRef() {
    // One block for the program's life; its count never reaches 0.
    static ResRef::Block* block = new ResRef::Block{{1}, new NullResEntry};
    return ResRef::Permanent(block);
}

// ---- The null file ----

MgErr NullResFile::RExists(uInt32, int32, int32* flag) {
    // The null file clears the outputs it is given and answers kMgErrNotResFile, as QXResFile does
    // when it is not open, so callers can use it without a null test.
    if (flag) *flag = 0;
    return kMgErrNotResFile;
}

MgErr NullResFile::RGetIndStrAddr(ConstPStr* out, int32, int32, uInt32) {
    if (out) *out = nullptr;
    return kMgErrNotResFile;
}

MgErr NullResFile::RRemove(const ResRef&, bool) {
    return kMgErrNotResFile;
}

MgErr NullResFile::RCount(uInt32, int32* count) {
    if (count) *count = 0;
    return kMgErrNotResFile;
}

MgErr NullResFile::RCountTypes(int32* count) {
    if (count) *count = 0;
    return kMgErrNotResFile;
}

MgErr NullResFile::RGetIndType(uInt32* type, int32) {
    if (type) *type = 0;
    return kMgErrNotResFile;
}

// Created on first use and shared by all callers, who must not delete it. Initialisation of a
// local static is thread-safe in C++.
NullResFile* TheNullResFile() {
    static NullResFile* file = new NullResFile;
    return file;
}

// ---- Factory ----

MgErr QXResFile::CreateAndOpen(ResFileIO* io, QXResFile** out, uInt32* type, uInt32* creator) {
    QXResFile* file = nullptr;
    try {
        file = new QXResFile;
        const MgErr err = file->Open(io, type, creator);
        if (err) {
            // Open takes io over just when it succeeds, so deleting the file here leaves io alone
            // and the calling factory function can delete it.
            delete file;
            return err;
        }
        *out = file;
        return kMgErrNone;
    } catch (...) {
        delete file;
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}

// Opens the file at path and builds a QXResFile on it. The outputs are reset before anything can
// fail. On success *out belongs to the caller and has taken over the io object; on failure *out is
// null.
MgErr ResFileFactory::OpenByPath(Path path, int32 mode, QXResFile** out, uInt32* type, uInt32* creator) {
    if (type) *type = 0;
    if (creator) *creator = 0;
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (mode != kFMOpenReadWrite && mode != kFMOpenRead) return kMgErrArg;
    File f = nullptr;
    MgErr err = FMOpen(&f, path, mode, kFMDenyNone);
    if (err) return err;
    ResFileIO* io = new (std::nothrow) ResFileIO(f, mode, true);
    if (!io) {
        // No io object exists yet to look after the open file, so it is closed directly.
        FMClose(f);
        return kMgErrMemFull;
    }
    // A file opened read-write by its path is updated beside it.
    err = mode == kFMOpenReadWrite ? io->SetPath(path) : kMgErrNone;
    if (!err) err = QXResFile::CreateAndOpen(io, out, type, creator);
    if (err) delete io;
    return err;
}

// The same for a file that is open already. No path is known here, so SetPath is not called, even
// in read-write mode.
MgErr ResFileFactory::OpenFromFD(File fd, int32 mode, QXResFile** out, uInt32* type, uInt32* creator) {
    if (type) *type = 0;
    if (creator) *creator = 0;
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!fd || (mode != kFMOpenReadWrite && mode != kFMOpenRead)) return kMgErrArg;
    ResFileIO* io = new (std::nothrow) ResFileIO(fd, mode, false);
    if (!io) return kMgErrMemFull;
    const MgErr err = QXResFile::CreateAndOpen(io, out, type, creator);
    if (err) delete io;
    return err;
}

MgErr ResFileFactory::OpenFromMemory(ZoneHandle image, QXResFile** out, uInt32* type, uInt32* creator) {
    if (type) *type = 0;
    if (creator) *creator = 0;
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!image.Handle()) return kMgErrArg;
    ResFileIO* io = new (std::nothrow) ResFileIO(image);
    if (!io) return kMgErrMemFull;
    const MgErr err = QXResFile::CreateAndOpen(io, out, type, creator);
    if (err)
        delete io;
    else
        io->TakeImageOwnership();
    return err;
}

// Opens the given path or, when it is null or empty, the file of the application itself. Failing
// to find that file is reported as kMgErrNotFound, whatever the cause.
MgErr QXResFile::ROpenAppResFile(Path path, int32 mode, QXResFile** out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (path && !FIsEmptyPath(path)) return OpenByPath(path, mode, out, nullptr, nullptr);
    Path own = FEmptyPath(nullptr);
    if (!own) return kMgErrMemFull;
    MgErr err = FAppFilePath(own);
    if (err || FDepth(own) <= 0) {
        DWarn("QXResFile::ROpenAppResFile, len<=0");
        FDestroyPath(&own);
        return kMgErrNotFound;
    }
    err = OpenByPath(own, mode, out, nullptr, nullptr);
    // The path was made here and is destroyed after the open whether that succeeded or not.
    FDestroyPath(&own);
    return err;
}

// Asks the file system by path without opening a resource file, so the resource-file lock is not
// needed.
MgErr ResFileFactory::RGetModDate(Path path, uInt32* date, int32* readOnly) {
    if (!date) {
        DWarn("ResFileFactory::RGetModDate, modDate==NULL.");
        return kMgErrArg;
    }
    return FGetFileModDate(path, nullptr, date, readOnly);
}
