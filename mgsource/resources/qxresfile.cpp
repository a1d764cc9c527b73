// Resource file format: header search (with resources appended to another
// file), the checked load and the stored form of the map, data records, the
// update of an open file (a file opened by its path is written anew beside
// itself and renamed over the old one; one handed in by its descriptor is
// updated in place, incrementally) and the whole image in memory; the
// file-IO object over a file, a mapped file or an image; the data holders;
// the global resource-file lock and the "resMemMapping" switch.
//
// Invariants the map code relies on (checked by ResMapFromStored for every
// map read from a file, kept by every edit in qxresmap.cpp):
//   1. The map block is at least 52 bytes; the header copy's map-size field
//      is the block size, or 0 for an empty map (then the block is 52 bytes).
//   2. A non-empty map has a type list at its type-list offset (>= 52) of at
//      least one type, followed directly by the reference lists of all types
//      back to back in type order, each with at least one entry and sorted
//      by ascending id without repeats; no type appears twice.
//   3. Every name offset is -1 or names a short string wholly inside the
//      block after the reference lists; two names are either the same or do
//      not overlap.
// Data records are checked when read: offset d and count n must satisfy
// d <= size - 4 and 0 <= n <= size - 4 - d.
//
// Stored forms are written field by field into separate buffers: live maps
// are never byte-swapped in place. A file read through the file manager keeps
// a 16 KB read window that every write made through its ResFileIO updates,
// so most resources cost one copy instead of a seek and a read. Every step that touches a map runs under
// the global lock (taken by the QXResFile operations, not here).

#include "mgsource/resources/qxresfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/files/Endianizer.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/support2.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

ThMutex gResLock = nullptr;
bool gLockMade = false;
std::atomic<bool> gMemMapping{false};

inline int32 Ld(const uChar* p) {
    int32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void St(uChar* p, int32 v) {
    std::memcpy(p, &v, 4);
}
inline int32 Be(const uChar* p) {
    return int32(GetBE32(p));
}

// Bytes of a file kept by its read cache.
constexpr int32 kResReadCache = 16384;

int32 Padded(int32 n) {
    return int32((int64(n) + 4 + 3) & ~int64(3));
}

} // namespace

// ---- Lock and switches ----

MgErr ResFileLockInit() {
    if (gLockMade) return kMgErrNone;
    const MgErr err = ThMutexCreate(&gResLock, "ResFileRights");
    if (err) return err;
    gLockMade = true;
    // The preference is read once, when the lock is made; until the
    // preference start-up has a value the switch keeps what was set.
    int32 on = 0;
    if (CfgRead(kCfgBool, reinterpret_cast<ConstPStr>("\015resMemMapping"), &on) == kMgErrNone)
        gMemMapping.store(on != 0);
    return kMgErrNone;
}

void ResFileLockFini() {
    if (!gLockMade) return;
    ThMutexDestroy(gResLock);
    gResLock = nullptr;
    gLockMade = false;
}

ThMutex ResFileLock() {
    return gResLock;
}
void RSetResMemMapping(bool on) {
    gMemMapping.store(on);
}
bool RGetResMemMapping() {
    return gMemMapping.load();
}

// ---- Header ----

void ResHeaderFromBytes(const uChar* b, ResFileHeader* h) {
    std::memcpy(&h->magic, b, 4);
    h->lineEnd[0] = b[4];
    h->lineEnd[1] = b[5];
    h->version = int16(GetBE16(b + 6));
    std::memcpy(&h->fileType, b + 8, 4);
    std::memcpy(&h->creator, b + 12, 4);
    h->mapOffset = GetBE32(b + 16);
    h->mapSize = GetBE32(b + 20);
    h->dataOffset = GetBE32(b + 24);
    h->dataSize = GetBE32(b + 28);
}

void ResHeaderToBytes(const ResFileHeader& h, uChar* b) {
    std::memcpy(b, &h.magic, 4);
    b[4] = h.lineEnd[0];
    b[5] = h.lineEnd[1];
    PutBE16(b + 6, uInt16(h.version));
    std::memcpy(b + 8, &h.fileType, 4);
    std::memcpy(b + 12, &h.creator, 4);
    PutBE32(b + 16, h.mapOffset);
    PutBE32(b + 20, h.mapSize);
    PutBE32(b + 24, h.dataOffset);
    PutBE32(b + 28, h.dataSize);
}

bool ResHeaderIsValid(const ResFileHeader& h) {
    if (h.magic != kResMagic) return false;
    if (h.version == 2) return true;
    return h.version >= 3 && h.lineEnd[0] == 0x0D && h.lineEnd[1] == 0x0A;
}

ResFileHeader ResEmptyHeader(uInt32 fileType, uInt32 creator) {
    ResFileHeader h{};
    h.magic = kResMagic;
    h.lineEnd[0] = 0x0D;
    h.lineEnd[1] = 0x0A;
    h.version = 3;
    h.fileType = fileType;
    h.creator = creator;
    h.mapOffset = kResHeaderSize;
    h.dataOffset = kResHeaderSize;
    return h;
}

MgErr QXResFile::ReadRsrcHeader(ResFileIO* io, ResFileHeader* hdr, int32* base) {
    if (!io || !hdr || !base) {
        DWarn("QXResFile::ReadRsrcHeader, Bad Argument");
        return kMgErrArg;
    }
    *base = 0;
    for (int attempt = 0;; attempt++) {
        uChar bytes[kResHeaderSize];
        int32 got = 0;
        MgErr err = io->Seek(*base, kFMFromStart);
        if (!err) err = io->Read(kResHeaderSize, &got, bytes);
        if (got < kResHeaderSize) return kMgErrEOF;
        if (err) return err;
        ResHeaderFromBytes(bytes, hdr);
        if (ResHeaderIsValid(*hdr)) break;
        if (attempt > 0 || io->AccessMode() != kFMOpenRead) return kMgErrNotResFile;
        // Resources appended to another file (the program file): its last
        // four bytes give the offset of the block's header.
        uChar tail[4];
        err = io->Seek(-4, kFMFromEnd);
        if (!err) err = io->Read(4, &got, tail);
        if (err || got != 4) return kMgErrNotResFile;
        const uInt32 at = GetBE32(tail);
        if (at > 0x7FFFFFFF || io->Seek(int32(at), kFMFromStart)) return kMgErrNotResFile;
        *base = int32(at);
    }
    hdr->mapOffset += uInt32(*base);
    hdr->dataOffset += uInt32(*base);
    return kMgErrNone;
}

// ---- The map's stored form ----

MgErr ResMapFromStored(const uChar* s, int32 size, const ResFileHeader& fh, UPtr out) {
    if (size < kResMapFixedSize) return kMgErrIO;
    ResFileHeader copy;
    ResHeaderFromBytes(s, &copy);
    if (copy.magic != fh.magic || copy.lineEnd[0] != fh.lineEnd[0] || copy.lineEnd[1] != fh.lineEnd[1] ||
        copy.version != fh.version || copy.fileType != fh.fileType || copy.creator != fh.creator)
        return kMgErrIO;
    const int32 tl = Be(s + kMapTypeList);
    const int32 nl = Be(s + kMapNameList);
    if (tl < 0 || tl > size || nl < 0 || nl > size) return kMgErrIO;
    // A map of exactly the fixed part holds no resources (the whole image
    // of an empty file).
    const bool empty = size == kResMapFixedSize;
    int32 nTypes = 0, refsStart = 0, refsEnd = 0;
    if (!empty) {
        if (tl < kResMapFixedSize || int64(tl) + 4 > size) return kMgErrIO;
        const int32 typesMinus1 = Be(s + tl);
        // The count is checked against the map before it is used at all:
        // the largest stored count would overflow the increment.
        if (typesMinus1 < 0 || int64(tl) + 4 + (int64(typesMinus1) + 1) * kResTypeEntrySize > size) return kMgErrIO;
        nTypes = typesMinus1 + 1;
        refsStart = tl + 4;
        refsStart += nTypes * kResTypeEntrySize;
        int64 next = refsStart;
        for (int32 i = 0; i < nTypes; i++) {
            const uChar* te = s + tl + 4 + i * kResTypeEntrySize;
            for (int32 j = 0; j < i; j++)
                if (std::memcmp(te, s + tl + 4 + j * kResTypeEntrySize, 4) == 0) return kMgErrIO;
            const int32 refsMinus1 = Be(te + 4);
            const int32 listOff = Be(te + 8);
            if (refsMinus1 < 0) return kMgErrIO;
            // Lists lie back to back in type order directly after the type
            // list: the edits move them as one run.
            if (int64(tl) + listOff != next) return kMgErrIO;
            const int64 end = next + (int64(refsMinus1) + 1) * kResRefEntrySize;
            if (end > size) return kMgErrIO;
            for (int64 r = next + kResRefEntrySize; r < end; r += kResRefEntrySize)
                if (Be(s + r) <= Be(s + r - kResRefEntrySize)) return kMgErrIO;
            next = end;
        }
        refsEnd = int32(next);
        if (nl != 0 && nl < refsEnd) return kMgErrIO;
        // Names: inside the block, and either shared or disjoint.
        std::vector<std::pair<int32, int32>> names; // start, end
        for (int32 r = refsStart; r < refsEnd; r += kResRefEntrySize) {
            const int32 no = Be(s + r + 4);
            if (no == -1) continue;
            if (no < 0 || nl == 0) return kMgErrIO;
            const int64 at = int64(nl) + no;
            if (at + 1 > size || at + 1 + s[at] > size) return kMgErrIO;
            names.emplace_back(int32(at), int32(at + 1 + s[at]));
        }
        std::sort(names.begin(), names.end());
        for (size_t i = 1; i < names.size(); i++)
            if (names[i].first != names[i - 1].first && names[i].first < names[i - 1].second) return kMgErrIO;
    } else if (nl != 0) {
        return kMgErrIO;
    }

    // Checked: now the native copy.
    std::memcpy(out, s, size_t(size));
    std::memcpy(out, &copy.magic, 4);
    out[4] = copy.lineEnd[0];
    out[5] = copy.lineEnd[1];
    int16 v = copy.version;
    std::memcpy(out + 6, &v, 2);
    std::memcpy(out + 8, &copy.fileType, 4);
    std::memcpy(out + 12, &copy.creator, 4);
    St(out + kMapHdrMapOffset, int32(copy.mapOffset));
    St(out + kMapHdrMapSize, empty ? 0 : size);
    St(out + kMapHdrDataOffset, int32(copy.dataOffset));
    St(out + kMapHdrDataSize, int32(copy.dataSize));
    St(out + kMapAttrs, Be(s + kMapAttrs));
    St(out + kMapTypeList, empty ? kResMapFixedSize : tl);
    St(out + kMapNameList, nl);
    if (empty) return kMgErrNone;
    St(out + tl, nTypes - 1);
    for (int32 i = 0; i < nTypes; i++) {
        const int32 te = tl + 4 + i * kResTypeEntrySize;
        St(out + te + 4, Be(s + te + 4));
        St(out + te + 8, Be(s + te + 8));
    }
    for (int32 r = refsStart; r < refsEnd; r += kResRefEntrySize) {
        for (int32 w = 0; w < 16; w += 4)
            St(out + r + w, Be(s + r + w));
        St(out + r + 16, 0);
    }
    return kMgErrNone;
}

void ResMapToStored(const uChar* m, int32 size, uChar* out) {
    std::memcpy(out, m, size_t(size));
    int16 version;
    std::memcpy(&version, m + 6, 2);
    PutBE16(out + 6, uInt16(version));
    for (int32 off = kMapHdrMapOffset; off <= kMapHdrDataSize; off += 4)
        PutBE32(out + off, uInt32(Ld(m + off)));
    PutBE32(out + kMapAttrs, uInt32(Ld(m + kMapAttrs)));
    const int32 tl = Ld(m + kMapTypeList);
    PutBE32(out + kMapTypeList, uInt32(tl));
    PutBE32(out + kMapNameList, uInt32(Ld(m + kMapNameList)));
    if (Ld(m + kMapHdrMapSize) <= kResHeaderSize || size <= kResMapFixedSize) return;
    const int32 nTypes = Ld(m + tl) + 1;
    PutBE32(out + tl, uInt32(nTypes - 1));
    int32 total = 0;
    for (int32 i = 0; i < nTypes; i++) {
        const int32 te = tl + 4 + i * kResTypeEntrySize;
        const int32 n = Ld(m + te + 4);
        PutBE32(out + te + 4, uInt32(n));
        PutBE32(out + te + 8, uInt32(Ld(m + te + 8)));
        total += n + 1;
    }
    const int32 refs = tl + 4 + nTypes * kResTypeEntrySize;
    for (int32 k = 0; k < total; k++) {
        const int32 r = refs + k * kResRefEntrySize;
        for (int32 w = 0; w < 16; w += 4)
            PutBE32(out + r + w, uInt32(Ld(m + r + w)));
        // The slot holds a heap address in memory; files are reproducible.
        St(out + r + 16, 0);
    }
}

// ---- File IO ----

ResFileIO::ResFileIO(File f, int32 accessMode, bool ownsDescriptor)
    : mFile(f), mOwnsDescriptor(ownsDescriptor), mMode(accessMode) {}

ResFileIO::ResFileIO(ZoneHandle image) : mImage(image), mMode(kFMOpenRead) {
    mData = image.ConstData();
    mDataSize = mData ? image.Size() : 0;
    if (mDataSize < 0) mDataSize = 0;
}

ResFileIO::~ResFileIO() {
    if (mPath) FDestroyPath(&mPath);
    // A successful open hands everything to CloseAll; what remains here
    // belongs to a failed open.
    if (mView) pl::UnmapViewOfFile(mView);
    if (mFile && mOwnsDescriptor) FMClose(mFile);
    if (mOwnsImage) mImage.Dispose();
    if (mCache) DSDisposePtr(mCache);
}

void ResFileIO::CloseAll() {
    if (mView) pl::UnmapViewOfFile(mView);
    mView = nullptr;
    if (mOwnsImage) mImage.Dispose();
    mImage.Clear();
    mOwnsImage = false;
    if (mFile) FMClose(mFile);
    mFile = nullptr;
    mData = nullptr;
    mDataSize = 0;
    if (mCache) DSDisposePtr(mCache);
    mCache = nullptr;
    mCacheLen = 0;
    mLogical = -1;
    mKnownSize = -1;
}

MgErr ResFileIO::SetPath(Path path) {
    if (!mPath) mPath = FEmptyPath(nullptr);
    if (!mPath) return kMgErrMemFull;
    return FPathCpy(mPath, path);
}

void ResFileIO::ReplaceDescriptor(File f) {
    if (mFile && mOwnsDescriptor) FMClose(mFile);
    mFile = f;
    mOwnsDescriptor = true;
    mCacheLen = 0;
    mLogical = -1;
    mKnownSize = -1;
}

MgErr ResFileIO::PrepareMapping() {
    if (mImage.Handle()) {
        if (mFile || mMode != kFMOpenRead) return kMgErrArg;
        return mData ? kMgErrNone : kMgErrArg;
    }
    if (!mFile || mMode != kFMOpenRead || !RGetResMemMapping()) return kMgErrNone;
    int32 size = 0;
    MgErr err = FGetEOF(mFile, &size);
    if (err) return err;
    if (size <= 0) return kMgErrNone; // nothing to map; reads fail as for any empty file
    pl::HANDLE h = reinterpret_cast<pl::HANDLE>(mFile);
    pl::HANDLE mapping = pl::CreateFileMappingA(h, nullptr, pl::PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return FErrFromOS();
    void* view = pl::MapViewOfFile(mapping, pl::FILE_MAP_READ, 0, 0, 0);
    const MgErr viewErr = view ? kMgErrNone : FErrFromOS();
    pl::CloseHandle(mapping);
    if (viewErr) return viewErr;
    mView = static_cast<const uChar*>(view);
    mViewSize = size;
    mData = mView;
    mDataSize = size;
    return kMgErrNone;
}

MgErr ResFileIO::Seek(int32 offset, int32 mode) {
    if (!mData) {
        if (!mFile) return kMgErrEOF;
        // An absolute position is only noted: the file is moved when it is
        // read past the cache or written.
        if (mKnownSize < 0) {
            int32 size = 0;
            if (FGetEOF(mFile, &size) == kMgErrNone) mKnownSize = size;
        }
        if (mode == kFMFromStart && offset >= 0 && offset <= mKnownSize) {
            mLogical = offset;
            return kMgErrNone;
        }
        MgErr err = FMSeek(mFile, offset, mode);
        int32 pos = 0;
        if (!err) err = FMTell(mFile, &pos);
        mLogical = err ? -1 : pos;
        return err;
    }
    int64 pos;
    switch (mode) {
    case kFMFromStart:
        pos = offset;
        break;
    case kFMFromEnd:
        pos = int64(mDataSize) + offset;
        break;
    case kFMFromCurrent:
        pos = int64(mPos) + offset;
        break;
    default:
        return kMgErrArg;
    }
    if (pos < 0 || pos >= mDataSize) return kMgErrEOF;
    mPos = int32(pos);
    return kMgErrNone;
}

MgErr ResFileIO::Read(int32 n, int32* got, void* buf) {
    *got = 0;
    if (n < 0) return kMgErrArg;
    if (!mData) {
        if (!mFile) return kMgErrNotResFile;
        if (mLogical < 0) {
            int32 pos = 0;
            if (MgErr err = FMTell(mFile, &pos)) return err;
            mLogical = pos;
        }
        const bool hit = mCache && mLogical >= mCacheOff && mLogical + n <= mCacheOff + mCacheLen;
        if (hit || (n <= kResReadCache && FillCache() == kMgErrNone)) {
            const int32 avail = int32(std::max<int64>(0, mCacheOff + mCacheLen - mLogical));
            const int32 take = std::min(n, avail);
            if (take > 0) std::memcpy(buf, mCache + (mLogical - mCacheOff), size_t(take));
            mLogical += take;
            *got = take;
            return take < n ? kMgErrNotResFile : kMgErrNone;
        }
        const MgErr err = FMReadAt(mFile, mLogical, n, got, static_cast<UPtr>(buf));
        mLogical += *got;
        return err == kMgErrEOF ? kMgErrNotResFile : err;
    }
    if (int64(mPos) + n > mDataSize) return kMgErrNotResFile;
    std::memcpy(buf, mData + mPos, size_t(n));
    *got = n;
    return kMgErrNone;
}

MgErr ResFileIO::FillCache() {
    if (!mCache) mCache = DSNewPtr(kResReadCache);
    if (!mCache) return kMgErrMemFull;
    mCacheLen = 0;
    // One positioned read, no longer than what the file holds when its size
    // is known (a read that stops at the end would be tried once more).
    int32 want = kResReadCache;
    if (mKnownSize >= 0) want = int32(std::max<int64>(0, std::min<int64>(want, mKnownSize - mLogical)));
    int32 got = 0;
    MgErr err = want > 0 ? FMReadAt(mFile, mLogical, want, &got, mCache) : kMgErrNone;
    if (err == kMgErrEOF) err = kMgErrNone;
    if (err) return err;
    mCacheOff = mLogical;
    mCacheLen = got;
    return kMgErrNone;
}

MgErr ResFileIO::Write(int32 n, int32* put, const void* buf) {
    *put = 0;
    if (mData || !mFile) return kMgErrNoPerm;
    MgErr err = mLogical >= 0 ? FMSeek(mFile, int32(mLogical), kFMFromStart) : kMgErrNone;
    if (!err) err = FMWrite(mFile, n, put, static_cast<ConstUPtr>(buf));
    if (mLogical < 0) {
        mCacheLen = 0; // position unknown: nothing to keep coherent against
        mKnownSize = -1;
        return err;
    }
    // Write through into the cached window, so it stays what the file holds.
    if (mCache && *put > 0) {
        const int64 lo = std::max<int64>(mLogical, mCacheOff);
        const int64 hi = std::min<int64>(mLogical + *put, mCacheOff + mCacheLen);
        if (lo < hi)
            std::memcpy(mCache + (lo - mCacheOff), static_cast<const uChar*>(buf) + (lo - mLogical), size_t(hi - lo));
        // Bytes that extend the file right after the window are not kept.
    }
    mLogical += *put;
    if (mKnownSize >= 0) mKnownSize = std::max(mKnownSize, mLogical);
    return err;
}

MgErr ResFileIO::SetEOF(int32 size) {
    if (mData || !mFile) return kMgErrNoPerm;
    if (size - mCacheOff < mCacheLen) mCacheLen = int32(std::max<int64>(0, size - mCacheOff));
    const MgErr err = FSetEOF(mFile, size);
    mKnownSize = err ? -1 : size;
    return err;
}

MgErr ResFileIO::Flush() {
    return mData || !mFile ? kMgErrNone : FFlush(mFile);
}

MgErr ResFileIO::Size(int32* size) {
    if (mData || !mFile) {
        *size = mDataSize;
        return kMgErrNone;
    }
    if (mKnownSize >= 0 && mKnownSize <= 0x7FFFFFFF) {
        *size = int32(mKnownSize);
        return kMgErrNone;
    }
    return FGetEOF(mFile, size);
}

MgErr ResFileIO::ModDate(uInt32* date, int32* readOnly) {
    if (!mFile) {
        *date = 0;
        if (readOnly) *readOnly = 1;
        return kMgErrNone;
    }
    return FGetFileModDate(nullptr, mFile, date, readOnly);
}

MgErr ResFileIO::PreExtend(int32 n) {
    if (n <= 0) return kMgErrNone;
    if (mData || !mFile) return kMgErrNoPerm;
    mCacheLen = 0;
    mLogical = -1;
    mKnownSize = -1;
    const int32 chunk = std::max<int32>(n, 10240);
    UPtr zeros = DSNewPClr(chunk);
    if (!zeros) return kMgErrMemFull;
    int32 end = 0;
    MgErr err = FMSeek(mFile, 0, kFMFromEnd);
    if (!err) err = FMTell(mFile, &end);
    for (int32 left = n; !err && left > 0;) {
        const int32 step = std::min(left, chunk);
        int32 put = 0;
        err = FMWrite(mFile, step, &put, zeros);
        left -= put;
        if (!err && put != step) err = kMgErrIO;
    }
    if (!err) err = FFlush(mFile);
    if (err) FSetEOF(mFile, end);
    DSDisposePtr(zeros);
    return err;
}

MgErr ResFileIO::MakeHolder(int32 at, int32 n, ResDataHolder** out, bool positioned) {
    *out = nullptr;
    if (mData) {
        if (at < 0 || n < 0 || int64(at) + n > mDataSize) return kMgErrNotResFile;
        *out = new MappedDataHolder(mData + at, n);
        return kMgErrNone;
    }
    UHandle h = AZNewHandle(n);
    if (!h) return kMgErrMemFull;
    int32 got = 0;
    MgErr err = positioned ? kMgErrNone : Seek(at, kFMFromStart);
    if (!err && n > 0) err = Read(n, &got, *h);
    if (!err && got != n) err = kMgErrNotResFile;
    if (err) {
        AZDisposeHandle(h);
        return err;
    }
    *out = new HandleDataHolder(h);
    return kMgErrNone;
}

// ---- Data holders ----

HandleDataHolder::~HandleDataHolder() {
    if (mHandle) AZDisposeHandle(mHandle);
}

int32 HandleDataHolder::Size() {
    if (!mHandle) return 0;
    const int32 n = AZGetHandleSize(mHandle);
    return n < 0 ? 0 : n;
}

namespace {
UHandle CopyToAZ(const uChar* p, int32 n) {
    if (n < 0) return nullptr;
    UHandle h = AZNewHandle(n);
    if (h && n > 0) std::memcpy(*h, p, size_t(n));
    return h;
}
} // namespace

ZoneDataHolder::~ZoneDataHolder() {
    mZone.Dispose();
    if (mCopy) AZDisposeHandle(mCopy);
}

void ZoneDataHolder::Forget() {
    mZone.Clear();
    mCopy = nullptr;
}

int32 ZoneDataHolder::Size() {
    if (!mZone.Handle()) return 0;
    const int32 n = mZone.Size();
    return n < 0 ? 0 : n;
}

UHandle ZoneDataHolder::Handle() {
    if (!mZone.Handle()) return nullptr;
    if (mZone.ZoneKind() == ZoneHandle::kAZ || mZone.ZoneKind() == ZoneHandle::kAZ2) return mZone.Handle();
    if (!mCopy) mCopy = CopyToAZ(mZone.Data(), Size());
    return mCopy;
}

MappedDataHolder::~MappedDataHolder() {
    if (mCopy) AZDisposeHandle(mCopy);
}

void MappedDataHolder::Forget() {
    mData = nullptr;
    mCopy = nullptr;
}

UHandle MappedDataHolder::Handle() {
    if (!mData) return nullptr;
    if (!mCopy) mCopy = CopyToAZ(mData, mLength);
    return mCopy;
}

// ---- Records, update and image (QXResFile, lock held) ----

MgErr QXResFile::ReadCount(int32 refOffset, int32* count) {
    *count = 0;
    const uInt32 d = uInt32(Get(refOffset + 12));
    const uInt32 size = uInt32(Get(kMapHdrDataSize));
    const int64 base = int64(uInt32(Get(kMapHdrDataOffset)));
    // d <= size - 4 and 0 <= n <= size - 4 - d, without unsigned wrap.
    if (size < 4 || d > size - 4) return kMgErrEOF;
    uChar bytes[4];
    int32 got = 0;
    MgErr err = mIO->Seek(int32(base + d), kFMFromStart);
    if (!err) err = mIO->Read(4, &got, bytes);
    if (err) return err;
    if (got != 4) return kMgErrNotResFile;
    const int32 n = Be(bytes);
    if (n < 0 || uInt32(n) > size - 4 - d) return kMgErrEOF;
    if (base + d + 4 + n > 0x7FFFFFFF) return kMgErrEOF;
    *count = n;
    return kMgErrNone;
}

MgErr QXResFile::ReadData(int32 refOffset, ResDataHolder** out, UHandle* handleOut) {
    *out = nullptr;
    if (handleOut) *handleOut = nullptr;
    if (mIO->UsesData()) {
        int32 n = 0;
        const MgErr err = ReadCount(refOffset, &n);
        if (err) return err;
        const int64 at = int64(uInt32(Get(kMapHdrDataOffset))) + uInt32(Get(refOffset + 12)) + 4;
        return mIO->MakeHolder(int32(at), n, out, true);
    }
    // Through the file manager the count and then the data straight into
    // the new handle; both usually come from the IO object's read window.
    int32 n = 0;
    MgErr err = ReadCount(refOffset, &n);
    if (err) return err;
    UHandle h = AZNewHandle(n);
    if (!h) return kMgErrMemFull;
    if (n > 0) {
        int32 got = 0;
        err = mIO->Read(n, &got, *h);
        if (!err && got != n) err = kMgErrNotResFile;
        if (err) {
            AZDisposeHandle(h);
            return err;
        }
    }
    if (handleOut) {
        *handleOut = h;
        return kMgErrNone;
    }
    HandleDataHolder* holder = new (std::nothrow) HandleDataHolder(h);
    if (!holder) {
        AZDisposeHandle(h);
        return kMgErrMemFull;
    }
    *out = holder;
    return kMgErrNone;
}

MgErr QXResFile::EnsureLoaded(int32 refOffset) {
    Block* b = SlotAt(refOffset);
    if (b && b->pointee) return kMgErrNone;
    ResDataHolder* holder = nullptr;
    UHandle data = nullptr;
    // A slot without a block (the usual first load) gets its block, entry
    // and holder in one allocation.
    const MgErr err = ReadData(refOffset, &holder, b ? nullptr : &data);
    if (err) return err;
    if (!b && !holder) {
        ResRef joint = ResRef::MakeJoint(this, ResEntry::OwnData{data});
        if (!joint.Get()) {
            AZDisposeHandle(data);
            return kMgErrMemFull;
        }
        SetSlot(refOffset, joint.LeakToSlot());
        return kMgErrNone;
    }
    if (!b) {
        FreshSlot(refOffset);
        b = SlotAt(refOffset);
    }
    b->pointee = new ResEntry(this, holder);
    return kMgErrNone;
}

// The count of the record stored at p in the data block, checked against the
// block's size (kMgErrEOF for a count or place the block cannot hold).
MgErr QXResFile::ReadStoredCount(uInt32 p, int32* n) {
    const uInt32 size = uInt32(Get(kMapHdrDataSize));
    if (size < 4 || p > size - 4) return kMgErrEOF;
    uChar count[4];
    int32 got = 0;
    MgErr err = mIO->Seek(int32(kResHeaderSize + p), kFMFromStart);
    if (!err) err = mIO->Read(4, &got, count);
    if (err) return err;
    *n = Be(count);
    return *n < 0 || uInt32(*n) > size - 4 - p ? kMgErrEOF : kMgErrNone;
}

MgErr QXResFile::WriteRecord(int32 at, ResDataHolder* holder, ResFileIO* to) {
    ResFileIO* const io = to ? to : mIO;
    const int32 n = holder ? holder->Size() : 0;
    const uChar* data = holder ? holder->Data() : nullptr;
    const int32 total = Padded(n);
    MgErr err = io->Seek(at, kFMFromStart);
    if (err) return err;
    int32 put = 0;
    if (total <= kResSingleWriteLimit) {
        uChar buf[kResSingleWriteLimit] = {};
        PutBE32(buf, uInt32(n));
        if (n) std::memcpy(buf + 4, data, size_t(n));
        err = io->Write(total, &put, buf);
        return err ? err : (put == total ? kMgErrNone : kMgErrIO);
    }
    uChar count[4];
    PutBE32(count, uInt32(n));
    err = io->Write(4, &put, count);
    if (!err) err = io->Write(n, &put, data);
    if (!err && put != n) err = kMgErrIO;
    const uChar zeros[4] = {};
    if (!err && total - 4 - n > 0) err = io->Write(total - 4 - n, &put, zeros);
    return err;
}

MgErr QXResFile::UpdateLocked() {
    QX_ASSERT_HELD(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (!(Get(kMapAttrs) & kResMapChanged) || !mIO->HasDescriptor() || mIO->UsesData()) return kMgErrNone;
    if (ReadOnly()) return kMgErrNoPerm;
    if (Empty() && mIO->PathOf()) {
        bool inPlace = false;
        const MgErr err = UpdateBesideLocked({}, 0, true, &inPlace);
        if (!inPlace) return err;
    }
    if (Empty()) {
        uChar bytes[kResHeaderSize];
        ResFileHeader h;
        std::memcpy(&h.fileType, *mMap + 8, 4);
        std::memcpy(&h.creator, *mMap + 12, 4);
        h = ResEmptyHeader(h.fileType, h.creator);
        ResHeaderToBytes(h, bytes);
        int32 put = 0;
        MgErr err = mIO->Seek(0, kFMFromStart);
        if (!err) err = mIO->Write(kResHeaderSize, &put, bytes);
        if (!err) err = mIO->SetEOF(kResHeaderSize);
        if (!err) err = mIO->Flush();
        if (!err) Set(kMapAttrs, Get(kMapAttrs) & ~kResMapChanged);
        return err;
    }
    std::vector<int32> refs; // reference entry offsets
    const int32 nTypes = TypeCount();
    int32 expected = 0;
    for (int32 t = 0; t < nTypes; t++)
        expected += RefCountOf(t);
    try {
        refs.reserve(size_t(expected));
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    for (int32 t = 0; t < nTypes; t++)
        for (int32 r = 0; r < RefCountOf(t); r++)
            refs.push_back(RefOffset(t, r));
    if (int32(refs.size()) != expected) {
        DWarn("QXResFile::RUpdateFile. Resource map rsrc count wrong. Possible memory corruption.");
        return kMgErrArg;
    }
    // Unchanged first, changed after (two-ended exchange).
    int32 lo = 0, hi = int32(refs.size()) - 1;
    auto changed = [&](int32 off) { return (Get(off + 8) & kResAttrChanged) != 0; };
    while (lo < hi) {
        while (lo < hi && !changed(refs[size_t(lo)]))
            lo++;
        while (lo < hi && changed(refs[size_t(hi)]))
            hi--;
        if (lo < hi) std::swap(refs[size_t(lo)], refs[size_t(hi)]);
    }
    int32 split = 0;
    while (split < int32(refs.size()) && !changed(refs[size_t(split)]))
        split++;
    std::sort(refs.begin(), refs.begin() + split,
              [&](int32 a, int32 b) { return uInt32(Get(a + 12)) < uInt32(Get(b + 12)); });

    // Records are rewritten from offset 32 towards the start; a record is
    // always read before anything is written over it. Changed resources
    // whose data is not loaded (a stored changed bit) are read before the
    // first write.
    MgErr err = kMgErrNone;
    for (size_t k = size_t(split); !err && k < refs.size(); k++)
        err = EnsureLoaded(refs[k]);
    // Before the first write, every record still to be read is checked, and
    // the rewrite is simulated: records are written back to back from 0, so
    // one read at d is safe while everything written before it ends at or
    // below d. When a map names overlapping records (or a loaded record grew)
    // that could fail, all of them are read first. No check can then fail
    // once the file is being changed.
    uInt64 written = 0;
    bool clobbers = false;
    for (int32 k = 0; !err && k < split; k++) {
        const int32 ref = refs[size_t(k)];
        Block* b = SlotAt(ref);
        int32 n = 0;
        if (b && b->pointee) {
            n = b->pointee->Holder() ? b->pointee->Holder()->Size() : 0;
        } else {
            err = ReadCount(ref, &n);
            if (written > uInt32(Get(ref + 12))) clobbers = true;
        }
        written += uInt32(Padded(n));
    }
    // A changed resource whose record could not be read above has no data:
    // the update fails with that error before anything is measured.
    for (size_t k = size_t(split); !err && k < refs.size(); k++) {
        ResDataHolder* holder = SlotAt(refs[k])->pointee->Holder();
        written += uInt32(Padded(holder ? holder->Size() : 0));
    }
    if (!err && written + kResHeaderSize + uInt64(AZGetHandleSize(mMap)) > 0x7FFFFFFF) err = kMgErrIO;
    for (int32 k = 0; !err && clobbers && k < split; k++)
        err = EnsureLoaded(refs[size_t(k)]);
    if (err) return err;
    const bool inPlace = Get(kMapHdrDataOffset) == kResHeaderSize;
    if (mIO->PathOf()) {
        bool besideRefused = false;
        err = UpdateBesideLocked(refs, split, inPlace, &besideRefused);
        if (!besideRefused) return err;
        err = kMgErrNone;
    }
    uInt32 p = 0;
    int32 k = 0;
    while (!err && inPlace && k < split && uInt32(Get(refs[size_t(k)] + 12)) == p) {
        int32 n = 0;
        err = ReadStoredCount(p, &n);
        if (err) break;
        p += uInt32(Padded(n));
        k++;
    }
    for (size_t i = size_t(k); !err && i < refs.size(); i++) {
        const int32 ref = refs[i];
        err = EnsureLoaded(ref);
        if (err) break;
        ResDataHolder* holder = SlotAt(ref)->pointee->Holder();
        const int32 n = holder ? holder->Size() : 0;
        if (int64(kResHeaderSize) + p + Padded(n) > 0x7FFFFFFF) {
            err = kMgErrIO;
            break;
        }
        err = WriteRecord(int32(kResHeaderSize + p), holder);
        if (err) break;
        Set(ref + 12, int32(p));
        Set(ref + 8, Get(ref + 8) & ~kResAttrChanged);
        p += uInt32(Padded(n));
    }
    if (err) return err;

    // The map, then the header that names it.
    const int32 mapSize = AZGetHandleSize(mMap);
    Set(kMapHdrDataOffset, kResHeaderSize);
    Set(kMapHdrDataSize, int32(p));
    Set(kMapHdrMapOffset, int32(kResHeaderSize + p));
    Set(kMapHdrMapSize, mapSize);
    UPtr stored = DSNewPtr(mapSize);
    if (!stored) return kMgErrMemFull;
    ResMapToStored(*mMap, mapSize, stored);
    int32 put = 0;
    err = mIO->Seek(int32(kResHeaderSize + p), kFMFromStart);
    if (!err) err = mIO->Write(mapSize, &put, stored);
    if (!err && put != mapSize) err = kMgErrIO;
    if (!err) err = mIO->SetEOF(int32(kResHeaderSize + p) + mapSize);
    // Records and map on the disk before the header that names them.
    if (!err) err = mIO->Flush();
    if (!err) err = mIO->Seek(0, kFMFromStart);
    if (!err) err = mIO->Write(kResHeaderSize, &put, stored);
    if (!err) err = mIO->Flush();
    DSDisposePtr(stored);
    if (!err) Set(kMapAttrs, Get(kMapAttrs) & ~kResMapChanged);
    return err;
}

// The update of a file opened by its path: the new file is written beside
// the old one (the file the path finally names, through a symbolic link),
// byte for byte what an update in place leaves (records that lie back to
// back from the start copied as stored, then the others in the order of the
// update, the map, the header), put on the disk and renamed over the old
// one, whose permissions it keeps (over a file with several names it is
// copied in place, FReplaceWith); then this object reads on from it. Until
// the rename the old file is untouched, and a failure leaves it, and the
// map in memory with its changed marks, as they were. Other opens of the
// old file keep reading it. A folder that takes no new file, or a path with
// no room for a temporary name, is updated in place.
MgErr QXResFile::UpdateBesideLocked(const std::vector<int32>& refs, int32 split, bool dataAt32, bool* inPlace) {
    *inPlace = false;
    const Path path = mIO->PathOf();
    File made = nullptr;
    Path temp = nullptr;
    MgErr err = FCreateBeside(path, &made, &temp);
    if (err == kMgErrNoPerm || err == kMgErrArg) *inPlace = true;
    if (err) return err;
    const int32 mapSize = AZGetHandleSize(mMap);
    UPtr next = DSNewPtr(mapSize); // the map as it will stand
    UPtr stored = DSNewPtr(std::max<int32>(mapSize, kResHeaderSize));
    if (!next || !stored) err = kMgErrMemFull;
    if (!err) std::memcpy(next, *mMap, size_t(mapSize));
    auto put = [&](int32 offset, int32 value) { std::memcpy(next + offset, &value, 4); };
    {
        ResFileIO out(made, kFMOpenReadWrite, true); // closes the new file when it goes
        int32 wrote = 0;
        const uChar zeros[kResHeaderSize] = {};
        if (!err) err = out.Write(kResHeaderSize, &wrote, zeros); // the header's place, written last
        if (!err && Empty()) {
            ResFileHeader h;
            std::memcpy(&h.fileType, *mMap + 8, 4);
            std::memcpy(&h.creator, *mMap + 12, 4);
            ResHeaderToBytes(ResEmptyHeader(h.fileType, h.creator), stored);
        } else if (!err) {
            uInt32 p = 0;
            size_t k = 0;
            std::vector<uChar> buf;
            while (!err && dataAt32 && k < size_t(split) && uInt32(Get(refs[k] + 12)) == p) {
                const uInt32 size = uInt32(Get(kMapHdrDataSize));
                int32 n = 0, got = 0;
                err = ReadStoredCount(p, &n);
                if (err) break;
                // The stored record, count, data and padding; padding the
                // data block does not hold is written as zeros.
                const int32 total = Padded(n);
                const int32 have = int32(std::min<uInt32>(uInt32(total), size - p));
                try {
                    buf.assign(size_t(total), 0);
                } catch (const std::bad_alloc&) {
                    err = kMgErrMemFull;
                    break;
                }
                err = mIO->Seek(int32(kResHeaderSize + p), kFMFromStart);
                if (!err) err = mIO->Read(have, &got, buf.data());
                if (!err) err = out.Seek(int32(kResHeaderSize + p), kFMFromStart);
                if (!err) err = out.Write(total, &wrote, buf.data());
                if (!err && wrote != total) err = kMgErrIO;
                put(refs[k] + 12, int32(p));
                p += uInt32(total);
                k++;
            }
            for (size_t i = k; !err && i < refs.size(); i++) {
                const int32 ref = refs[i];
                err = EnsureLoaded(ref);
                if (err) break;
                // The slot a load gave it goes into the map as it will
                // stand, which was copied before the load.
                std::memcpy(next + ref + 16, *mMap + ref + 16, sizeof(Block*));
                ResDataHolder* holder = SlotAt(ref)->pointee->Holder();
                const int32 n = holder ? holder->Size() : 0;
                if (int64(kResHeaderSize) + p + Padded(n) > 0x7FFFFFFF) {
                    err = kMgErrIO;
                    break;
                }
                err = WriteRecord(int32(kResHeaderSize + p), holder, &out);
                put(ref + 12, int32(p));
                p += uInt32(Padded(n));
            }
            for (size_t i = 0; !err && i < refs.size(); i++) {
                int32 attrs;
                std::memcpy(&attrs, next + refs[i] + 8, 4);
                put(refs[i] + 8, attrs & ~kResAttrChanged);
            }
            if (!err) {
                put(kMapHdrDataOffset, kResHeaderSize);
                put(kMapHdrDataSize, int32(p));
                put(kMapHdrMapOffset, int32(kResHeaderSize + p));
                put(kMapHdrMapSize, mapSize);
                ResMapToStored(next, mapSize, stored);
                err = out.Seek(int32(kResHeaderSize + p), kFMFromStart);
            }
            if (!err) err = out.Write(mapSize, &wrote, stored);
            if (!err && wrote != mapSize) err = kMgErrIO;
        }
        if (!err) err = out.Seek(0, kFMFromStart);
        if (!err) err = out.Write(kResHeaderSize, &wrote, stored);
        if (!err && wrote != kResHeaderSize) err = kMgErrIO;
        if (!err) err = out.Flush();
    }
    if (!err) err = FReplaceWith(temp, path);
    if (err) FRemove(temp);
    FDestroyPath(&temp);
    File reopened = nullptr;
    // A failure to open the new file leaves this object on the old one (its
    // changes still to write), which still holds what the map names.
    if (!err) err = FMOpen(&reopened, path, mIO->AccessMode(), kFMDenyNone);
    if (!err) {
        mIO->ReplaceDescriptor(reopened);
        if (!Empty()) std::memcpy(*mMap, next, size_t(mapSize));
        Set(kMapAttrs, Get(kMapAttrs) & ~kResMapChanged);
    }
    if (next) DSDisposePtr(next);
    if (stored) DSDisposePtr(stored);
    return err;
}

MgErr QXResFile::ImageLocked(ZoneHandle* out) {
    QX_ASSERT_HELD(ResFileLock());
    if (!mOpen) return kMgErrNotResFile;
    if (!out) return kMgErrArg;
    out->Clear();
    const int32 mapSize = AZGetHandleSize(mMap);
    const bool empty = Empty();
    // The offsets of the image are given to a copy of the map: the live map
    // keeps describing the file on disk.
    UPtr copy = DSNewPtr(mapSize);
    if (!copy) return kMgErrMemFull;
    std::memcpy(copy, *mMap, size_t(mapSize));
    int64 total = 0;
    MgErr err = kMgErrNone;
    std::vector<std::pair<int32, ResDataHolder*>> records;
    if (!empty) {
        const int32 nTypes = TypeCount();
        for (int32 t = 0; !err && t < nTypes; t++) {
            for (int32 r = 0; r < RefCountOf(t); r++) {
                const int32 ref = RefOffset(t, r);
                Block* b = SlotAt(ref);
                if (!b || !b->pointee) {
                    err = kMgErrArg;
                    break;
                }
                ResDataHolder* holder = b->pointee->Holder();
                St(copy + ref + 12, int32(total));
                St(copy + ref + 8, Ld(copy + ref + 8) & ~kResAttrChanged);
                records.emplace_back(int32(total), holder);
                total += Padded(holder ? holder->Size() : 0);
                if (total > 0x7FFFFFFF - kResHeaderSize - mapSize) err = kMgErrMemFull;
            }
        }
    }
    if (err) {
        DSDisposePtr(copy);
        return err;
    }
    St(copy + kMapHdrDataOffset, kResHeaderSize);
    St(copy + kMapHdrDataSize, int32(total));
    St(copy + kMapHdrMapOffset, int32(kResHeaderSize + total));
    St(copy + kMapHdrMapSize, mapSize);
    const int32 imageSize = int32(kResHeaderSize + total + mapSize);
    UHandle h = AZNewHClr(imageSize);
    if (!h) {
        DSDisposePtr(copy);
        return kMgErrMemFull;
    }
    for (auto& [at, holder] : records) {
        const int32 n = holder ? holder->Size() : 0;
        PutBE32(*h + kResHeaderSize + at, uInt32(n));
        if (n) std::memcpy(*h + kResHeaderSize + at + 4, holder->Data(), size_t(n));
    }
    ResMapToStored(copy, mapSize, *h + kResHeaderSize + total);
    std::memcpy(*h, *h + kResHeaderSize + total, kResHeaderSize);
    DSDisposePtr(copy);
    out->Set(h, ZoneHandle::kAZ2);
    return kMgErrNone;
}
