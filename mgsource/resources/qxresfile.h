// Resource files: the stored format, the file-IO object, the open-file
// object QXResFile with its map, entries, data holders and lookup cache, and
// the global resource-file lock.
//
// Stored layout (all numbers big-endian; four-character codes as their
// characters):
//
//   0    header (32): "RSRC", 0D 0A, version, file type, creator,
//        map offset, map size, data offset, data size
//   32   data block: records {int32 count n, n bytes, zero padding to 4}
//   ...  map: header copy (32), two reserved words, attributes, type-list
//        offset (52), name-list offset (0: no names), type list
//        {count - 1, entries {type, refs - 1, ref-list offset}}, reference
//        lists {id, name offset or -1, attributes, data offset, slot},
//        name list (short strings)
//
// In memory the map is one AZ block in native order, checked whole before
// use. A reference entry's slot holds the count block of the resource's data
// reference (a pointer; 32-bit target); the slot is stored as 0.
#pragma once

#include <vector>

#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxtypes.h"

// ---- Format constants ----
constexpr uInt32 kResMagic = FourCC("RSRC");
constexpr int32 kResHeaderSize = 32;
constexpr int32 kResMapFixedSize = 52; // an empty map in memory
constexpr int32 kResTypeEntrySize = 12;
constexpr int32 kResRefEntrySize = 20;
constexpr int32 kResSingleWriteLimit = 4096;
// Map block offsets.
constexpr int32 kMapHdrMapOffset = 16;
constexpr int32 kMapHdrMapSize = 20;
constexpr int32 kMapHdrDataOffset = 24;
constexpr int32 kMapHdrDataSize = 28;
constexpr int32 kMapReserved1 = 32;
constexpr int32 kMapReserved2 = 36;
constexpr int32 kMapAttrs = 40;
constexpr int32 kMapTypeList = 44;
constexpr int32 kMapNameList = 48;
// Map attributes and resource attributes.
constexpr int32 kResMapReadOnly = 0x80;
constexpr int32 kResMapChanged = 0x20;
constexpr int32 kResAttrChanged = 2;
constexpr int32 kResAttrProtected = 8;
// The file type and creator of files made by the editing calls.
constexpr uInt32 kResEngineCreator = FourCC("QRVX");

// The file header in native order.
struct ResFileHeader {
    uInt32 magic;
    uChar lineEnd[2];
    int16 version;
    uInt32 fileType;
    uInt32 creator;
    uInt32 mapOffset;
    uInt32 mapSize;
    uInt32 dataOffset;
    uInt32 dataSize;
};

// 32 stored bytes to and from a native header.
void ResHeaderFromBytes(const uChar* bytes, ResFileHeader* h);
void ResHeaderToBytes(const ResFileHeader& h, uChar* bytes);
bool ResHeaderIsValid(const ResFileHeader& h);
// The header of a new, empty file.
ResFileHeader ResEmptyHeader(uInt32 fileType, uInt32 creator);

// Checks a stored map (big-endian, size bytes) against the file header and
// the file size and writes it in native order into out (size bytes).
// Nothing is written unless the whole map checks (6 otherwise).
MgErr ResMapFromStored(const uChar* stored, int32 size, const ResFileHeader& fileHeader, UPtr out);
// Writes the stored form of a native map into out (size bytes); slots are
// stored as 0. The native map is not touched.
void ResMapToStored(const uChar* native, int32 size, uChar* out);

// ---- Lock and switches ----
// The global resource-file lock; made by RInitResourceMgr.
MgErr ResFileLockInit();
void ResFileLockFini();
ThMutex ResFileLock();
// "resMemMapping": read-only files opened through a descriptor are mapped.
void RSetResMemMapping(bool on);
bool RGetResMemMapping();
// The shared RUniqueID counter (tests).
void RSetUniqueIDCounter(int32 value);

// ---- Reference counting ----
// A shared count block {count, pointee}; the last reference deletes both.
template <class T> class RefCountedPtr {
public:
    struct Block {
        std::atomic<int32> count;
        T* pointee;
        // The pointee was made in the same allocation, right after the block
        // (MakeJoint), and is never replaced.
        bool joint = false;
    };
    RefCountedPtr() = default;
    RefCountedPtr(const RefCountedPtr& o) : mBlock(o.mBlock) {
        if (mBlock) mBlock->count.fetch_add(1);
    }
    RefCountedPtr& operator=(const RefCountedPtr& o) {
        if (o.mBlock) o.mBlock->count.fetch_add(1);
        Release();
        mBlock = o.mBlock;
        return *this;
    }
    // Moves hand the reference over without touching the count.
    RefCountedPtr(RefCountedPtr&& o) noexcept : mBlock(o.mBlock) { o.mBlock = nullptr; }
    RefCountedPtr& operator=(RefCountedPtr&& o) noexcept {
        if (this != &o) {
            Release();
            mBlock = o.mBlock;
            o.mBlock = nullptr;
        }
        return *this;
    }
    ~RefCountedPtr() { Release(); }
    // A new block with no pointee; throws std::bad_alloc.
    static RefCountedPtr Fresh() {
        RefCountedPtr r;
        r.mBlock = new Block{{1}, nullptr};
        return r;
    }
    // A reference to a block that must live for the program (count never
    // reaches 0).
    static RefCountedPtr Permanent(Block* b) {
        RefCountedPtr r;
        r.mBlock = b;
        b->count.fetch_add(1);
        return r;
    }
    // A new block and its pointee T(args...) in one allocation; an empty
    // reference when memory is short.
    template <class... A> static RefCountedPtr MakeJoint(A&&... args) {
        RefCountedPtr r;
        void* mem = ::operator new(JointOffset() + sizeof(T), std::nothrow);
        if (!mem) return r;
        T* p = new (static_cast<char*>(mem) + JointOffset()) T(static_cast<A&&>(args)...);
        r.mBlock = new (mem) Block{{1}, p, true};
        return r;
    }
    void Release() {
        if (mBlock && mBlock->count.fetch_sub(1) == 1) {
            if (mBlock->joint) {
                mBlock->pointee->~T();
                mBlock->~Block();
                ::operator delete(mBlock);
            } else {
                delete mBlock->pointee;
                delete mBlock;
            }
        }
        mBlock = nullptr;
    }
    T* Get() const { return mBlock ? mBlock->pointee : nullptr; }
    T* operator->() const {
        if (!Get()) DAbort("RefCountedPtr-> pointee invalid");
        return Get();
    }
    void SetPointee(T* p) {
        if (mBlock) mBlock->pointee = p;
    }
    Block* RawBlock() const { return mBlock; }
    // Slots of the map hold one reference each as a raw block pointer.
    Block* LeakToSlot() {
        Block* b = mBlock;
        mBlock = nullptr;
        return b;
    }
    static RefCountedPtr FromSlot(Block* b) { // shares the slot's reference
        RefCountedPtr r;
        r.mBlock = b;
        if (b) b->count.fetch_add(1);
        return r;
    }
    static RefCountedPtr AdoptSlot(Block* b) { // takes the slot's reference over
        RefCountedPtr r;
        r.mBlock = b;
        return r;
    }

private:
    static constexpr size_t JointOffset() { return (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T); }
    Block* mBlock = nullptr;
};

class ResEntry;
class QXResFile;
using ResRef = RefCountedPtr<ResEntry>;

// ---- Data holders ----
class ResDataHolder {
public:
    virtual ~ResDataHolder() = default;
    virtual void Forget() = 0;
    virtual int32 Size() = 0;
    virtual UPtr Data() = 0;
    virtual UHandle Handle() = 0;
    virtual bool Owns(UHandle h) = 0;
};

class HandleDataHolder final : public ResDataHolder {
public:
    explicit HandleDataHolder(UHandle h) : mHandle(h) {}
    ~HandleDataHolder() override;
    void Forget() override { mHandle = nullptr; }
    int32 Size() override;
    UPtr Data() override { return mHandle ? *mHandle : nullptr; }
    UHandle Handle() override { return mHandle; }
    bool Owns(UHandle h) override { return h && h == mHandle; }

private:
    UHandle mHandle;
};

class ZoneDataHolder final : public ResDataHolder {
public:
    explicit ZoneDataHolder(ZoneHandle zh) : mZone(zh) {}
    ~ZoneDataHolder() override;
    void Forget() override;
    int32 Size() override;
    UPtr Data() override { return mZone.Data(); }
    UHandle Handle() override;
    bool Owns(UHandle h) override { return h && (mZone.Holds(h) || h == mCopy); }

private:
    ZoneHandle mZone;
    UHandle mCopy = nullptr;
};

class MappedDataHolder final : public ResDataHolder {
public:
    MappedDataHolder(const uChar* p, int32 n) : mData(p), mLength(n) {}
    ~MappedDataHolder() override;
    void Forget() override;
    int32 Size() override { return mData ? mLength : 0; }
    UPtr Data() override { return const_cast<UPtr>(mData); }
    UHandle Handle() override;
    bool Owns(UHandle h) override { return h && h == mCopy; }

private:
    const uChar* mData;
    int32 mLength;
    UHandle mCopy = nullptr;
};

// ---- Entries ----
// One loaded resource. Its operations take the global lock and ask the
// owning file; a detached entry (no file) answers 0 or 15.
class ResEntry {
public:
    ResEntry(QXResFile* file, ResDataHolder* holder) : mFile(file), mHolder(holder) {}
    // Over the AZ handle of data read from a file, held by a holder inside
    // the entry (one allocation less per loaded resource).
    struct OwnData {
        UHandle data;
    };
    ResEntry(QXResFile* file, OwnData d) : mFile(file), mHolder(&mInline), mInline(d.data) {}
    ResEntry(const ResEntry&) = delete;
    ResEntry& operator=(const ResEntry&) = delete;
    virtual ~ResEntry() { DropHolder(); }
    virtual MgErr RRelease();
    virtual MgErr RChanged();
    virtual MgErr RDetach();
    virtual MgErr RSetAttrs(int32 attrs);
    virtual MgErr RSize(int32* size);
    virtual MgErr RGetInfo(int32* id, uInt32* type, PStr name);
    virtual MgErr RGetAttrs(int32* attrs);
    virtual UHandle Handle();
    virtual MgErr Forget();
    virtual int32 DataSize();
    virtual UPtr DataPtr();
    virtual bool OwnsHandle(UHandle h);

    // Inside the lock only.
    QXResFile* File() const { return mFile; }
    void SetFile(QXResFile* f) { mFile = f; }
    ResDataHolder* Holder() const { return mHolder; }
    void SetHolder(ResDataHolder* h) {
        DropHolder();
        mHolder = h;
    }

protected:
    ResEntry() = default;

private:
    void DropHolder() {
        if (mHolder == &mInline) {
            mInline.~HandleDataHolder(); // frees the data
            new (&mInline) HandleDataHolder(nullptr);
        } else {
            delete mHolder;
        }
        mHolder = nullptr;
    }

    QXResFile* mFile = nullptr;
    ResDataHolder* mHolder = nullptr;
    HandleDataHolder mInline{nullptr};
};

// Stands for every handle that is not a loaded resource.
class NullResEntry final : public ResEntry {
public:
    MgErr RRelease() override;
    MgErr RChanged() override { return kMgErrNoMatch; }
    MgErr RDetach() override { return kMgErrNoMatch; }
    MgErr RSetAttrs(int32) override { return kMgErrNoMatch; }
    MgErr RSize(int32* size) override;
    MgErr RGetInfo(int32*, uInt32*, PStr name) override;
    MgErr RGetAttrs(int32*) override { return kMgErrNoMatch; }
    UHandle Handle() override { return nullptr; }
    MgErr Forget() override { return kMgErrNoMatch; }
    int32 DataSize() override { return 0; }
    UPtr DataPtr() override { return nullptr; }
    bool OwnsHandle(UHandle) override { return false; }
};
// The shared reference to the one NullResEntry.
ResRef NullResEntryRef();

// ---- File IO ----
class ResFileIO {
public:
    // Over an open descriptor (owned: closed when this object is deleted
    // without a successful open).
    ResFileIO(File f, int32 accessMode, bool ownsDescriptor);
    // Over an image in memory (mode 1); the zone handle passes to the file
    // object once the open succeeds.
    explicit ResFileIO(ZoneHandle image);
    ResFileIO(const ResFileIO&) = delete;
    ResFileIO& operator=(const ResFileIO&) = delete;
    ~ResFileIO();

    MgErr Seek(int32 offset, int32 mode);
    MgErr Read(int32 n, int32* got, void* buf);
    MgErr Write(int32 n, int32* put, const void* buf);
    MgErr SetEOF(int32 size);
    MgErr ModDate(uInt32* date, int32* readOnly);
    MgErr Flush();
    MgErr PreExtend(int32 n);
    MgErr Size(int32* size);
    // Maps a read-only descriptor when "resMemMapping" is on; checks an
    // image's mode.
    MgErr PrepareMapping();
    // Record at absolute offset `at` of length n into a new holder;
    // positioned: the file already stands at `at` (saves a seek).
    MgErr MakeHolder(int32 at, int32 n, ResDataHolder** out, bool positioned = false);
    // Unmaps, disposes an owned image and closes the descriptor.
    void CloseAll();
    void TakeImageOwnership() { mOwnsImage = true; }

    int32 AccessMode() const { return mMode; }
    bool HasDescriptor() const { return mFile != nullptr; }
    bool UsesData() const { return mData != nullptr; }
    // The path an owned descriptor was opened by (none for a descriptor
    // handed in, or an image): an update writes the new file beside it.
    MgErr SetPath(Path path);
    Path PathOf() const { return mPath; }
    // Puts f, opened by this object's path in its access mode, in the place
    // of the descriptor, which is closed.
    void ReplaceDescriptor(File f);

private:
    Path mPath = nullptr;
    File mFile = nullptr;
    const uChar* mView = nullptr;
    int32 mViewSize = 0;
    ZoneHandle mImage;
    bool mOwnsImage = false;
    const uChar* mData = nullptr;
    int32 mDataSize = 0;
    int32 mPos = 0;
    bool mOwnsDescriptor = false;
    int32 mMode = 1;
    // Read cache of a file read through the file manager: a window of the
    // file kept coherent with every write made here; mLogical is the
    // position this object stands at (-1: ask the file).
    MgErr FillCache();
    UPtr mCache = nullptr;
    int64 mCacheOff = 0;
    int32 mCacheLen = 0;
    int64 mLogical = -1;
    int64 mKnownSize = -1; // the file's size while only this object changes it
};

// ---- Open files ----
// The first slots of every open file and the creators of open files.
class ResFileFactory {
public:
    virtual ~ResFileFactory() = default;
    virtual MgErr Close() = 0;
    virtual MgErr RGet(uInt32 type, int32 id, ResRef* out) = 0;
    virtual MgErr RExists(uInt32 type, int32 id, int32* flag) = 0;
    virtual MgErr RGetNamed(uInt32 type, ConstPStr name, ResRef* out) = 0;
    virtual MgErr RGetIndStrAddr(ConstPStr* out, int32 id, int32 index, uInt32 type) = 0;
    virtual MgErr RFindHandle(UHandle h, ResRef* out) = 0;

    // Outputs are set to none first; type and creator are optional. Mode 0
    // read-write, 1 read-only.
    static MgErr OpenByPath(Path path, int32 mode, QXResFile** out, uInt32* type, uInt32* creator);
    // Over a descriptor the caller opened; it is closed with the file.
    static MgErr OpenFromFD(File fd, int32 mode, QXResFile** out, uInt32* type, uInt32* creator);
    // Over an image in memory (read-only); the file disposes it at close.
    static MgErr OpenFromMemory(ZoneHandle image, QXResFile** out, uInt32* type, uInt32* creator);
    static MgErr RGetModDate(Path path, uInt32* date, int32* readOnly);
};

class ResFile : public ResFileFactory {
public:
    virtual MgErr RUpdateFile() = 0;
    virtual MgErr RAddBytes(const void* p, int32 size, uInt32 type, int32 id, ConstPStr name,
                            ResRef* out = nullptr) = 0;
    virtual MgErr RAdd(UHandle h, uInt32 type, int32 id, ConstPStr name, ResRef* out = nullptr) = 0;
    virtual MgErr RAddZoneHandle(UHandle h, int32 kind, uInt32 type, int32 id, ConstPStr name,
                                 ResRef* out = nullptr) = 0;
    virtual MgErr RReplaceBytes(const void* p, int32 size, uInt32 type, int32 id) = 0;
    virtual MgErr RReplaceHandle(UHandle h, uInt32 type, int32 id) = 0;
    // giveUpData: the entry's holder forgets its data once the removal is
    // certain (the caller keeps the handle).
    virtual MgErr RRemove(const ResRef& ref, bool giveUpData = false) = 0;
    virtual MgErr RCount(uInt32 type, int32* count) = 0;
    virtual MgErr RCountTypes(int32* count) = 0;
    virtual MgErr RGetInd(uInt32 type, int32 index, ResRef* out) = 0;
    virtual MgErr RGetIndType(uInt32* type, int32 index) = 0;
    virtual int32 RUniqueID(uInt32 type) = 0;
    virtual MgErr RGetModDate(Path path, uInt32* date, int32* readOnly) = 0;
    virtual MgErr RGetFileAttrs(int32* attrs) = 0;
    virtual MgErr RSetFileAttrs(int32 attrs) = 0;
    virtual MgErr RPreAllocFile(int32) { return kMgErrNoPerm; }
    virtual MgErr RGetFileImage(ZoneHandle*) { return kMgErrNoPerm; }

    // The open file object behind this file, or none (the null file).
    QXResFile* AsQXResFile() const { return mQX; }

protected:
    QXResFile* mQX = nullptr;
};

// Stands for every refnum the manager does not know.
class NullResFile final : public ResFile {
public:
    MgErr Close() override { return kMgErrNotResFile; }
    MgErr RGet(uInt32, int32, ResRef*) override { return kMgErrNotResFile; }
    MgErr RExists(uInt32, int32, int32* flag) override;
    MgErr RGetNamed(uInt32, ConstPStr, ResRef*) override { return kMgErrNotResFile; }
    MgErr RGetIndStrAddr(ConstPStr* out, int32, int32, uInt32) override;
    MgErr RFindHandle(UHandle, ResRef*) override { return kMgErrNoMatch; }
    MgErr RUpdateFile() override { return kMgErrNotResFile; }
    MgErr RAddBytes(const void*, int32, uInt32, int32, ConstPStr, ResRef*) override { return kMgErrNotResFile; }
    MgErr RAdd(UHandle, uInt32, int32, ConstPStr, ResRef*) override { return kMgErrNotResFile; }
    MgErr RAddZoneHandle(UHandle, int32, uInt32, int32, ConstPStr, ResRef*) override { return kMgErrNotResFile; }
    MgErr RReplaceBytes(const void*, int32, uInt32, int32) override { return kMgErrNotResFile; }
    MgErr RReplaceHandle(UHandle, uInt32, int32) override { return kMgErrNotResFile; }
    MgErr RRemove(const ResRef& ref, bool) override;
    MgErr RCount(uInt32, int32* count) override;
    MgErr RCountTypes(int32* count) override;
    MgErr RGetInd(uInt32, int32, ResRef*) override { return kMgErrNotResFile; }
    MgErr RGetIndType(uInt32* type, int32) override;
    int32 RUniqueID(uInt32) override { return kMgErrNotResFile; }
    MgErr RGetModDate(Path, uInt32*, int32*) override { return kMgErrNotResFile; }
    MgErr RGetFileAttrs(int32*) override { return kMgErrNotResFile; }
    MgErr RSetFileAttrs(int32) override { return kMgErrNotResFile; }
};
NullResFile* TheNullResFile();

// One-entry lookup cache of a file (inside the lock).
struct ResCache {
    ResEntry* key = nullptr;
    uInt32 type = 0;
    int32 refOffset = 0;
    void Reset() { key = nullptr; }
};

class QXResFile final : public ResFile {
public:
    QXResFile() { mQX = this; }
    QXResFile(const QXResFile&) = delete;
    QXResFile& operator=(const QXResFile&) = delete;
    ~QXResFile() override;

    // Finds and checks the header (with the appended-block search of a
    // read-only open) and gives the base of the resource block; offsets in
    // *hdr become absolute.
    static MgErr ReadRsrcHeader(ResFileIO* io, ResFileHeader* hdr, int32* base);

    MgErr Close() override;
    MgErr RGet(uInt32 type, int32 id, ResRef* out) override;
    MgErr RExists(uInt32 type, int32 id, int32* flag) override;
    MgErr RGetNamed(uInt32 type, ConstPStr name, ResRef* out) override;
    MgErr RGetIndStrAddr(ConstPStr* out, int32 id, int32 index, uInt32 type) override;
    MgErr RFindHandle(UHandle h, ResRef* out) override;
    MgErr RUpdateFile() override;
    MgErr RAddBytes(const void* p, int32 size, uInt32 type, int32 id, ConstPStr name, ResRef* out = nullptr) override;
    MgErr RAdd(UHandle h, uInt32 type, int32 id, ConstPStr name, ResRef* out = nullptr) override;
    MgErr RAddZoneHandle(UHandle h, int32 kind, uInt32 type, int32 id, ConstPStr name, ResRef* out = nullptr) override;
    MgErr RReplaceBytes(const void* p, int32 size, uInt32 type, int32 id) override;
    MgErr RReplaceHandle(UHandle h, uInt32 type, int32 id) override;
    MgErr RRemove(const ResRef& ref, bool giveUpData = false) override;
    MgErr RCount(uInt32 type, int32* count) override;
    MgErr RCountTypes(int32* count) override;
    MgErr RGetInd(uInt32 type, int32 index, ResRef* out) override;
    MgErr RGetIndType(uInt32* type, int32 index) override;
    int32 RUniqueID(uInt32 type) override;
    MgErr RGetModDate(Path path, uInt32* date, int32* readOnly) override;
    MgErr RGetFileAttrs(int32* attrs) override;
    MgErr RSetFileAttrs(int32 attrs) override;
    MgErr RPreAllocFile(int32 n) override;
    MgErr RGetFileImage(ZoneHandle* out) override;
    MgErr Open(ResFileIO* io, uInt32* type = nullptr, uInt32* creator = nullptr);
    // RGet and the data handle of the found resource in one step (the
    // manager's RGet): *h is none when the resource has no handle.
    MgErr RGetHandle(uInt32 type, int32 id, ResRef* out, UHandle* h);

    // The given path or, without one, the running program's own file.
    static MgErr ROpenAppResFile(Path path, int32 mode, QXResFile** out);
    // Allocates a file and opens it over io (which the file keeps on success).
    static MgErr CreateAndOpen(ResFileIO* io, QXResFile** out, uInt32* type, uInt32* creator);

    // Entry operations (called by ResEntry with the lock held).
    MgErr EntryRelease(ResEntry* e);
    MgErr EntryChanged(ResEntry* e);
    MgErr EntryDetach(ResEntry* e);
    MgErr EntrySetAttrs(ResEntry* e, int32 attrs);
    MgErr EntryGetInfo(ResEntry* e, int32* id, uInt32* type, PStr name);
    MgErr EntryGetAttrs(ResEntry* e, int32* attrs);
    void EntryForget(ResEntry* e);

    bool IsOpen() const { return mOpen; }

private:
    friend class ResMapAccess;
    using Block = ResRef::Block;

    // All with the lock held.
    MgErr CloseLocked();
    MgErr UpdateLocked();
    MgErr ImageLocked(ZoneHandle* out);
    MgErr LoadMap(ResFileIO* io);
    void ReleaseSlot(int32 refOffset);
    int32 RefsStart() const;
    int32 RefsEnd() const;
    int32 FindId(int32 typeIndex, int32 id, int32* insertAt) const;
    MgErr ReadCount(int32 refOffset, int32* count);
    MgErr ReadStoredCount(uInt32 p, int32* n);
    // handleOut given: data read through the file manager come back as the
    // bare AZ handle (*out stays none); other data still come in a holder.
    MgErr ReadData(int32 refOffset, ResDataHolder** out, UHandle* handleOut = nullptr);
    MgErr EnsureLoaded(int32 refOffset);
    MgErr WriteRecord(int32 at, ResDataHolder* holder, ResFileIO* to = nullptr);
    // An update written as a new file beside the old one and renamed over
    // it; *inPlace out when the folder takes no new file.
    MgErr UpdateBesideLocked(const std::vector<int32>& refs, int32 split, bool dataAt32, bool* inPlace);
    MgErr Lookup(uInt32 type, int32 refOffset, ResRef* out);
    MgErr AddLocked(ResDataHolder* holder, uInt32 type, int32 id, ConstPStr name, ResRef* out);
    MgErr FindByPointee(ResEntry* e, uInt32* type, int32* refOffset);
    void FreshSlot(int32 refOffset);
    bool Empty() const;
    int32 TypeIndex(uInt32 type) const; // -1 when absent
    int32 TypeCount() const;
    int32 RefCountOf(int32 typeIndex) const;
    int32 RefOffset(int32 typeIndex, int32 refIndex) const;
    // Map words and slots (inline: every look-up and load reads several).
    int32 Get(int32 offset) const {
        int32 v;
        std::memcpy(&v, *mMap + offset, 4);
        return v;
    }
    void Set(int32 offset, int32 value) { std::memcpy(*mMap + offset, &value, 4); }
    Block* SlotAt(int32 refOffset) const {
        Block* b;
        std::memcpy(&b, *mMap + refOffset + 16, sizeof b);
        return b;
    }
    void SetSlot(int32 refOffset, Block* b);
    void ReleaseAllSlots(bool orphan);
    bool ReadOnly() const { return (Get(kMapAttrs) & kResMapReadOnly) != 0; }
    void MarkChanged() { Set(kMapAttrs, Get(kMapAttrs) | kResMapChanged); }

    ResFileIO* mIO = nullptr;
    UHandle mMap = nullptr;
    ResCache mCache;
    bool mOpen = false;
};
