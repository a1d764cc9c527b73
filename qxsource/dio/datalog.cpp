// Datalog files. Owns the file format: the 16-byte header {"DTLG", version,
// record count, root index block}, the stored record type, the records and
// the index blocks. Calls the file manager, the type-descriptor validator,
// standardisation and mutation, and the flattened form.
//
// Invariants:
//  1. Every offset, size and index slot read from a file is formed in 64
//     bits and checked against the file's size before it is used; a value
//     outside the file answers 6.
//  2. A stored descriptor passes the validator before anything walks it.
#include "qxsource/dio/datalog.h"

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/thread.h"
#include "qxsource/base/path.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdvalidate.h"

namespace {

constexpr uInt32 kMagic = 0x44544C47; // "DTLG" read big-endian
// Room for a path's operating-system text (at most 260 bytes) and its end.
constexpr size_t kOSPathRoom = 261;

uInt32 GetBE32(const uChar* p) {
    return uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | p[3];
}
uInt16 GetBE16(const uChar* p) {
    return uInt16(p[0] << 8 | p[1]);
}
void PutBE32(uChar* p, uInt32 v) {
    p[0] = uChar(v >> 24);
    p[1] = uChar(v >> 16);
    p[2] = uChar(v >> 8);
    p[3] = uChar(v);
}

// Appends to a datalog refnum are serialised per refnum: a header read, an
// append and the header's rewrite by one clump must not interleave with
// another's. The locks are stripes chosen by the cookie, so the refnum's
// record stays as given and nothing is left to free when a refnum closes.
constexpr int32 kLockStripes = 64;
ThMutex gStripes[kLockStripes] = {};
// Conversions take turns: each makes its new file under the one temporary
// name the process has for it ("tmp<process id>.log").
ThMutex gConvertLock = nullptr;

// Type codes with no stored form in a record (the engine's internal
// handle kinds and opaque data): a record type holding one is refused.
bool UnstorableCode(int32 code) {
    return (code >= 0x34 && code <= 0x36) || (code >= 0x80 && code <= 0x83) || code == 0xFF;
}

bool HoldsUnstorableCode(const TD* td, int32 depth) {
    if (depth > kTDMaxDepth) return true;
    const int32 code = TDCode(td);
    if (UnstorableCode(code)) return true;
    const uChar* b = TDBytes(td);
    switch (code) {
    case NamedTypeWrapper:
        return HoldsUnstorableCode(TDWrapperInner(td), depth + 1);
    case kTDMeasure:
    case kTDRepeat:
        return HoldsUnstorableCode(TDAt(b + 6), depth + 1);
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return HoldsUnstorableCode(TDAt(b + 4), depth + 1);
    case kTDArray:
    case kTDSubArray:
        return HoldsUnstorableCode(TDArrayElt(td), depth + 1);
    case kTDCluster:
    case kTDTagged: {
        const int32 n = TDEltCount(td);
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e))
            if (HoldsUnstorableCode(e, depth + 1)) return true;
        return false;
    }
    case kTDRefnum: {
        const int32 kind = TDRefnumKind(td);
        if (kind == kRefDataLog || kind == kRefNotifier || kind == kRefQueue || kind == kRefUserEvent)
            return HoldsUnstorableCode(TDAt(b + 6), depth + 1);
        return false;
    }
    default:
        return false;
    }
}

struct RefnumLock {
    ThMutex m;
    explicit RefnumLock(FileRefNum r) : m(gStripes[(r ^ (r >> 20)) % kLockStripes]) {
        if (m) ThMutexAcquire(m);
    }
    ~RefnumLock() {
        if (m) ThMutexRelease(m);
    }
    RefnumLock(const RefnumLock&) = delete;
    RefnumLock& operator=(const RefnumLock&) = delete;
};

// Refnums of one file, in this process or in others, append in turn: the
// header's read, the records' writes and the header's rewrite by one of
// them are one step for all the others. The lock is the file's own
// (keyed by its identity, and a lock of the file between processes), so
// that two opens of the file share it whatever their refnums.
class UpdateLock {
public:
    explicit UpdateLock(File f) : mHandle(reinterpret_cast<pl::HANDLE>(f)) {
        mHeld = pl::LockFileForUpdate(mHandle) != 0;
        if (!mHeld) mErr = FErrFromOS();
    }
    ~UpdateLock() {
        if (mHeld) pl::UnlockFileForUpdate(mHandle);
    }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    MgErr Error() const { return mHeld ? kMgErrNone : mErr; }

private:
    pl::HANDLE mHandle;
    bool mHeld = false;
    MgErr mErr = kMgErrNone;
};

// ---- Checked file access (invariant 1) ----

MgErr FileSize(File f, int64_t* size) {
    int32 n = 0;
    MgErr err = FGetEOF(f, &n);
    *size = n;
    return err;
}

MgErr ReadAt(File f, int64_t offset, int32 n, void* buf) {
    int64_t size = 0;
    if (MgErr err = FileSize(f, &size)) return err;
    if (offset < 0 || n < 0 || offset + n > size) return kMgErrIO;
    if (MgErr err = FMSeek(f, int32(offset), kFMFromStart)) return err;
    int32 got = 0;
    MgErr err = FMRead(f, n, &got, static_cast<UPtr>(buf));
    if (err == kMgErrEOF || (!err && got != n)) return kMgErrIO;
    return err;
}

// ReadAt in a file of a known size, leaving the position alone.
MgErr ReadAtIn(File f, int64_t size, int64_t offset, int32 n, void* buf) {
    if (offset < 0 || n < 0 || offset + n > size) return kMgErrIO;
    int32 got = 0;
    MgErr err = FMReadAt(f, offset, n, &got, static_cast<UPtr>(buf));
    if (err == kMgErrEOF || (!err && got != n)) return kMgErrIO;
    return err;
}

// WriteAt, leaving the position alone unless move is set.
MgErr WriteAtIn(File f, int64_t offset, int32 n, const void* buf, bool move = false) {
    if (offset < 0 || offset + n > 0x7FFFFFFF) return kMgErrIO;
    int32 put = 0;
    MgErr err = FMWriteAt(f, offset, n, &put, static_cast<ConstUPtr>(buf), move);
    return !err && put != n ? MgErr(kMgErrIO) : err;
}

MgErr WriteAt(File f, int64_t offset, int32 n, const void* buf) {
    if (offset < 0 || offset + n > 0x7FFFFFFF) return kMgErrIO;
    if (MgErr err = FMSeek(f, int32(offset), kFMFromStart)) return err;
    int32 put = 0;
    MgErr err = FMWrite(f, n, &put, static_cast<ConstUPtr>(buf));
    return !err && put != n ? MgErr(kMgErrIO) : err;
}

// The header and the stored descriptor's size.
struct Header {
    uInt32 version = 0, count = 0, root = 0;
    int32 tdSize = 0;
};

MgErr ParseHeader(const uChar* b, Header* h) {
    if (GetBE32(b) != kMagic) return kMgErrIO;
    h->version = GetBE32(b + 4);
    h->count = GetBE32(b + 8);
    h->root = GetBE32(b + 12);
    h->tdSize = GetBE16(b + 16);
    if (h->tdSize < 4 || h->count > 0x7FFFFFFF) return kMgErrIO;
    return kMgErrNone;
}

MgErr ReadHeader(File f, Header* h) {
    uChar b[20];
    if (MgErr err = ReadAt(f, 0, sizeof b, b)) return err;
    return ParseHeader(b, h);
}

// The header of a file of a known size, leaving the position alone.
MgErr ReadHeaderIn(File f, int64_t size, Header* h) {
    uChar b[20];
    if (MgErr err = ReadAtIn(f, size, 0, sizeof b, b)) return err;
    return ParseHeader(b, h);
}

// The header at offset 0; the position ends after it unless move is clear.
MgErr WriteHeader(File f, const Header& h, bool move = true) {
    uChar b[16];
    PutBE32(b, kMagic);
    PutBE32(b + 4, h.version);
    PutBE32(b + 8, h.count);
    PutBE32(b + 12, h.root);
    return WriteAtIn(f, 0, sizeof b, b, move);
}

// Slot i (and, when j > i, slot j, read with it in one call) of the index
// block at blockOffset in a file of a known size: a record or block offset
// that must lie inside the file, after the header and descriptor. The
// position is left alone.
MgErr ReadSlotsIn(File f, const Header& h, int64_t size, uInt32 blockOffset, int32 i, uInt32* value, int32 j = -1,
                  uInt32* second = nullptr) {
    const int64_t first = kDatalogHeaderSize + int64_t(h.tdSize);
    if (blockOffset < first || int64_t(blockOffset) + kDatalogIndexBlock > size) return kMgErrIO;
    const int32 last = j > i ? j : i;
    uChar b[kDatalogIndexBlock];
    if (MgErr err = ReadAtIn(f, size, int64_t(blockOffset) + 4 * i, 4 * (last - i + 1), b)) return err;
    *value = GetBE32(b);
    if (*value < first || int64_t(*value) >= size) return kMgErrIO;
    if (j > i) {
        *second = GetBE32(b + 4 * (j - i));
        if (*second < first || int64_t(*second) >= size) return kMgErrIO;
    }
    return kMgErrNone;
}

// Slot i, the position ending after it.
MgErr ReadSlot(File f, const Header& h, uInt32 blockOffset, int32 i, uInt32* value) {
    int64_t size = 0;
    if (MgErr err = FileSize(f, &size)) return err;
    if (MgErr err = ReadSlotsIn(f, h, size, blockOffset, i, value)) return err;
    return FMSeek(f, int32(blockOffset) + 4 * (i + 1), kFMFromStart);
}

MgErr WriteSlot(File f, uInt32 blockOffset, int32 i, uInt32 value) {
    uChar b[4];
    PutBE32(b, value);
    return WriteAtIn(f, int64_t(blockOffset) + 4 * i, 4, b);
}

// A zero block at the end of a file of *size bytes, which grows by it.
MgErr AppendZeroBlock(File f, int64_t* size, uInt32* offset) {
    if (*size + kDatalogIndexBlock > 0x7FFFFFFF) return kMgErrIO;
    static const uChar kZero[kDatalogIndexBlock] = {};
    *offset = uInt32(*size);
    if (MgErr err = WriteAtIn(f, *size, kDatalogIndexBlock, kZero)) return err;
    *size += kDatalogIndexBlock;
    return kMgErrNone;
}

uInt64 Pow128(int32 l) {
    return uInt64(1) << (7 * l);
}

// The offset of record i of a file with handles, walking the index from
// the root.
MgErr RecordOffset(File f, const Header& h, uInt32 i, uInt32* offset) {
    const int32 levels = DatalogIndexLevels(h.count - 1);
    uInt32 block = h.root;
    for (int32 l = levels; l >= 1; --l) {
        if (MgErr err = ReadSlot(f, h, block, int32((i >> (7 * l)) & 127), &block)) return err;
    }
    return ReadSlot(f, h, block, int32(i & 127), offset);
}

// The record type of a datalog refnum's descriptor (null for a byte stream).
const TD* RecordTypeOf(UHandle* table, int32 offset) {
    if (!table || !*table || offset < 0) return nullptr;
    const TD* ref = TDAt(**table + offset);
    if (TDCode(ref) != kTDRefnum || TDRefnumKind(ref) != 1 || TDSize(ref) < 10) return nullptr;
    const TD* rec = TDAt(ref->hdr + 6);
    return DefinedType(rec) ? rec : nullptr;
}

// The fixed flattened size of a record type without handles.
int32 FixedRecordSize(const TD* rec, int32 flags) {
    const size_t n = size_t(DataSize(rec)) + 8;
    uChar small[256] = {};
    if (n <= sizeof small) return FlatSizeEx(rec, small, flags);
    std::vector<uChar> zero(n, 0);
    return FlatSizeEx(rec, zero.data(), flags);
}

// The header's count against the file: records without handles must all
// lie in it, and records with handles cannot outnumber its bytes (a
// corrupt count would otherwise drive a conversion or an array read far
// past what the file holds).
MgErr CheckCountIn(int64_t size, const Header& h, const TD* rec, int32 flags) {
    const int64_t first = kDatalogHeaderSize + int64_t(h.tdSize);
    if (TDHasHandles(rec)) return int64_t(h.count) <= size ? kMgErrNone : MgErr(kMgErrIO);
    return first + int64_t(h.count) * FixedRecordSize(rec, flags) <= size ? kMgErrNone : MgErr(kMgErrIO);
}

MgErr CheckCount(File f, const Header& h, const TD* rec, int32 flags) {
    int64_t size = 0;
    if (MgErr err = FileSize(f, &size)) return err;
    return CheckCountIn(size, h, rec, flags);
}

// Renames a file over another in one step, so that the path names a whole
// file at every moment: the old one, then the new one. As a deletion of the
// old file would be, the replacement is refused while anyone has it open.
// From the temporary folder on another device, the file is first moved into
// the target's folder.
MgErr ReplaceFile(Path from, Path to) {
    File probe = nullptr;
    if (MgErr err = FMOpen(&probe, to, kFMOpenRead, kFMDenyReadWrite)) return err;
    FMClose(probe);
    char src[kOSPathRoom], dst[kOSPathRoom];
    if (FPathToOSPath(from, src, 0) || FPathToOSPath(to, dst, 0)) return kMgErrArg;
    // The converted file keeps the permissions of the one it replaces.
    constexpr pl::DWORD kThrough = pl::REPLACEFILE_WRITE_THROUGH;
    if (pl::ReplaceFileA(dst, src, nullptr, kThrough, nullptr, nullptr)) return kMgErrNone;
    if (pl::GetLastError() != pl::ERROR_NOT_SAME_DEVICE) return FErrFromOS();
    Path near = FEmptyPath(nullptr);
    uChar name[256];
    MgErr err = near ? kMgErrNone : MgErr(kMgErrMemFull);
    if (!err) err = FDirName(to, near);
    if (!err) err = FNamePtr(from, name);
    if (!err) err = FAppendName(near, name);
    if (!err && FExists(near)) err = FRemove(near);
    if (!err) err = FMove(from, near);
    if (!err && FPathToOSPath(near, src, 0)) err = kMgErrArg;
    if (!err && !pl::ReplaceFileA(dst, src, nullptr, kThrough, nullptr, nullptr)) err = FErrFromOS();
    if (near) {
        if (FExists(near)) FRemove(near);
        FDestroyPath(&near);
    }
    return err;
}

// A conversion's temporary file is "tmp<process number>.log" in the
// temporary folder, and, when that folder is on another device, for a
// moment under the same name in the datalog's folder. One a killed
// conversion left is removed by the next conversion: only a name of exactly
// that form, whose process has ended, holding nothing or a datalog's
// beginning (so that a file of the user's that merely has such a name
// stays).
bool ConversionLeftover(const char* folder, const char* leaf, unsigned* pid) {
    const size_t n = std::strlen(leaf);
    if (n < 8 || n > 17 || (leaf[0] | 0x20) != 't' || (leaf[1] | 0x20) != 'm' || (leaf[2] | 0x20) != 'p') return false;
    if (std::strcmp(leaf + n - 4, ".log") != 0 && std::strcmp(leaf + n - 4, ".LOG") != 0) return false;
    unsigned long value = 0;
    for (size_t i = 3; i < n - 4; ++i) {
        if (leaf[i] < '0' || leaf[i] > '9' || (i == 3 && leaf[i] == '0')) return false;
        value = value * 10 + unsigned(leaf[i] - '0');
    }
    if (value == 0 || value > 0x7FFFFFFF) return false;
    *pid = unsigned(value);
    const std::string name = std::string(folder) + "\\" + leaf;
    pl::HANDLE h = pl::CreateFileA(name.c_str(), pl::GENERIC_READ, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE, nullptr,
                                   pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == pl::INVALID_HANDLE_VALUE) return false;
    uChar head[4] = {};
    pl::DWORD got = 0;
    const bool read = pl::ReadFile(h, head, sizeof head, &got, nullptr) != 0;
    pl::CloseHandle(h);
    return read && (got == 0 || (got == sizeof head && GetBE32(head) == kMagic));
}

void RemoveConversionLeftovers(Path folder) {
    char os[kOSPathRoom];
    if (!folder || FPathToOSPath(folder, os, 0)) return;
    size_t n = std::strlen(os);
    while (n > 0 && (os[n - 1] == '\\' || os[n - 1] == '/'))
        os[--n] = 0;
    const std::string pattern = std::string(os) + "\\tmp*.log";
    pl::WIN32_FIND_DATAA data;
    pl::HANDLE search = pl::FindFirstFileA(pattern.c_str(), &data);
    if (search == pl::INVALID_HANDLE_VALUE) return;
    std::vector<std::string> names;
    do {
        if (!(data.dwFileAttributes & pl::FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
    } while (pl::FindNextFileA(search, &data));
    pl::FindClose(search);
    const unsigned me = unsigned(pl::CurrentProcessNumber());
    for (const std::string& leaf : names) {
        unsigned pid = 0;
        if (!ConversionLeftover(os, leaf.c_str(), &pid) || pid == me || !pl::ProcessIsGone(pid)) continue;
        const std::string name = std::string(os) + "\\" + leaf;
        if (pl::DeleteFileA(name.c_str()))
            DPrintf("A datalog conversion's temporary file was removed: %s", name.c_str());
    }
}

void RegisterCleanup(FileRefNum r) {
    ExecContext* c = CurExecContext();
    if (c && c->current && c->current->ds) RTSetCleanupProc(&FCloseRefNum, int32(r), kCleanTopEnd);
}

// Flattened records, back to back, and the size of each.
struct Records {
    std::vector<uChar> bytes;
    std::vector<int32> sizes;
};

// The same descriptor, byte for byte: no comparison needed.
bool SameTD(const TD* a, const TD* b) {
    return a == b || (TDSize(a) == TDSize(b) && std::memcmp(a, b, size_t(TDSize(a))) == 0);
}

MgErr FlattenRecords(const TD* rec, const TD* dataTD, const void* data, int32 flags, Records* out) {
    auto one = [&](const TD* td, const void* p) {
        int32 n = FlatSizeEx(td, p, flags);
        if (n < 0) return MgErr(kMgErrArg);
        size_t at = out->bytes.size();
        out->bytes.resize(at + size_t(n));
        FlattenDataEx(out->bytes.data() + at, td, p, flags);
        out->sizes.push_back(n);
        return MgErr(kMgErrNone);
    };
    if (SameTD(dataTD, rec) || (CompareTD(dataTD, rec) & ~0x11) == 0) return one(dataTD, data);
    if (TDCode(dataTD) != kTDArray || TDArrayDims(dataTD) != 1) return kMgErrArg;
    const TD* elt = TDArrayEltTD(dataTD);
    if ((CompareTD(elt, rec) & ~0x11) != 0) return kMgErrArg;
    UHandle arr;
    std::memcpy(&arr, data, 4);
    if (!arr || !*arr) return kMgErrNone;
    int32 n;
    std::memcpy(&n, *arr, 4);
    const int32 stride = DataSize(elt);
    for (int32 i = 0; i < n; ++i) {
        if (MgErr err = one(elt, *arr + 4 + int64_t(i) * stride)) return err;
    }
    return kMgErrNone;
}

// Appends records n.. (all in one leaf) of a type with handles: their data
// at the end of the file of *size bytes, their offsets in the leaf, new
// blocks linked in. *size follows the file's growth; the position is left
// alone.
MgErr IndexInsert(File f, Header* h, int64_t* size, const uChar* data, const int32* sizes, int32 k) {
    const uInt32 n = h->count;
    const int32 levels = DatalogIndexLevels(n);
    // The tree grows a level when n reaches 128, 128^2, ...
    const bool grow = levels > 0 && uInt64(n) == Pow128(levels);
    uInt32 block[8] = {};
    bool fresh[8] = {};
    for (int32 l = levels; l >= 0; --l) {
        if (l == levels ? (n == 0 || grow) : (n % Pow128(l + 1)) == 0) {
            fresh[l] = true;
            if (MgErr err = AppendZeroBlock(f, size, &block[l])) return err;
        } else if (l == levels) {
            // The root's first slot is checked; with the slot of the level
            // below read with it when that level's block is not new.
            block[l] = h->root;
            uInt32 unused;
            const int32 below = int32((n >> (7 * l)) & 127);
            if (l > 0 && (n % Pow128(l)) != 0) {
                if (MgErr err = ReadSlotsIn(f, *h, *size, block[l], 0, &unused, below, &block[l - 1])) return err;
                if (below == 0) block[l - 1] = unused;
                --l;
            } else if (MgErr err = ReadSlotsIn(f, *h, *size, block[l], 0, &unused)) {
                return err;
            }
        } else {
            if (MgErr err = ReadSlotsIn(f, *h, *size, block[l + 1], int32((n >> (7 * (l + 1))) & 127), &block[l]))
                return err;
        }
    }
    const int64_t end = *size;
    int64_t total = 0;
    for (int32 i = 0; i < k; ++i)
        total += sizes[i];
    if (end + total > 0x7FFFFFFF) return kMgErrIO;
    if (MgErr err = WriteAtIn(f, end, int32(total), data)) return err;
    *size = end + total;
    int64_t at = end;
    for (int32 i = 0; i < k; ++i) {
        if (MgErr err = WriteSlot(f, block[0], int32((n & 127) + uInt32(i)), uInt32(at))) return err;
        at += sizes[i];
    }
    for (int32 l = 0; l < levels; ++l) {
        if (fresh[l]) {
            if (MgErr err = WriteSlot(f, block[l + 1], int32((n >> (7 * (l + 1))) & 127), block[l])) return err;
        }
    }
    if (fresh[levels]) {
        if (grow) {
            if (MgErr err = WriteSlot(f, block[levels], 0, h->root)) return err;
        }
        h->root = block[levels];
    }
    return kMgErrNone;
}

// Positions a datalog on a record; 4 when the target was clamped.
MgErr DatalogSeek(File f, FileRefNumHandle rec, const TD* recTD, int32 mode, int32 offset, int32 flags,
                  const Header& h) {
    int64_t target = offset;
    if (mode == 1) target += h.count;
    if (mode == 2) target += (*rec)->curRecord;
    MgErr clamp = kMgErrNone;
    if (target < 0) {
        target = 0;
        clamp = kMgErrEOF;
    } else if (target > int64_t(h.count)) {
        target = h.count;
        clamp = kMgErrEOF;
    }
    MgErr err = kMgErrNone;
    if (target == int64_t(h.count)) {
        err = FMSeek(f, 0, kFMFromEnd);
    } else if (TDHasHandles(recTD)) {
        uInt32 at = 0;
        err = RecordOffset(f, h, uInt32(target), &at);
        if (!err) err = FMSeek(f, int32(at), kFMFromStart);
    } else {
        const int64_t at = kDatalogHeaderSize + int64_t(h.tdSize) + target * FixedRecordSize(recTD, flags);
        int64_t size = 0;
        err = FileSize(f, &size);
        if (!err && at > size) err = kMgErrIO;
        if (!err) err = FMSeek(f, int32(at), kFMFromStart);
    }
    if (err) return err;
    (*rec)->curRecord = int32(target);
    return clamp;
}

// Reads the record at the file position into dst; the position ends after it.
MgErr ReadRecordHere(File f, const TD* recTD, int32 flags, void* dst) {
    int32 pos = 0;
    int64_t size = 0;
    if (MgErr err = FMTell(f, &pos)) return err;
    if (MgErr err = FileSize(f, &size)) return err;
    const int64_t left = size - pos;
    if (left <= 0) return kMgErrEOF;
    // A record's size is known only by reading it: grow the window until
    // the record fits, up to the end of the file.
    int64_t window = TDHasHandles(recTD) ? 4096 : FixedRecordSize(recTD, flags);
    std::vector<uChar> buf;
    for (;;) {
        if (window > left) window = left;
        buf.resize(size_t(window));
        if (MgErr err = ReadAt(f, pos, int32(window), buf.data())) return err;
        int32 used = UnflattenFromBufferOrFree(buf.data(), 0, recTD, dst, int32(window), flags);
        if (used <= window) return FMSeek(f, pos + used, kFMFromStart);
        if (window == left) return kMgErrIO;
        window *= 4;
    }
}

// Compatible for reading records: no difference beyond names, limits and
// tags.
bool TypesCompatible(const TD* stored, const TD* expected) {
    const int32 harmless =
        kTDDiffNoConversion | kTDDiffNames | kTDDiffEnumNames | kTDDiffStringTag | kTDDiffLimits | kTDDiffLimitsTighter;
    return (CompareTDCompatible(stored, expected) & ~harmless) == 0;
}

} // namespace

const TD* RecordTypeOfRefnum(UHandle* table, int32 offset) {
    return RecordTypeOf(table, offset);
}

MgErr DatalogInit() {
    if (!gConvertLock && ThMutexCreate(&gConvertLock, "datalog convert") != kMgErrNone) {
        DatalogUninit();
        return kMgErrMemFull;
    }
    for (auto& m : gStripes) {
        if (!m && ThMutexCreate(&m, "datalog append") != kMgErrNone) {
            DatalogUninit();
            return kMgErrMemFull;
        }
    }
    return kMgErrNone;
}

void DatalogUninit() {
    for (auto& m : gStripes) {
        if (m) ThMutexDestroy(m);
        m = nullptr;
    }
    if (gConvertLock) ThMutexDestroy(gConvertLock);
    gConvertLock = nullptr;
}

FlatVersion DatalogCurrentVersion() {
    FlatVersion v = TDCurrentVersion();
    return v > kDatalogMaxVersion ? kDatalogMaxVersion : v;
}

FlatVersion DatalogTypeVersion(const TD* type) {
    if (!type || HoldsUnstorableCode(type, 0)) {
        DWarn("shouldn't happen?");
        return 0;
    }
    return DatalogCurrentVersion();
}

FlatVersion DatalogFlatVersion(uInt32 version) {
    if (version == 2) return 0x4008000;
    if (version == 3) return 0x5008000;
    return version;
}

int32 DatalogIndexLevels(uInt32 x) {
    int32 n = 0;
    while ((x >>= 7) > 0)
        ++n;
    return n;
}

MgErr DatalogReadHeader(File f, int32* status, UHandle* typeTable, int32 typeOffset, uInt32* version, int32* mutated,
                        UHandle* storedType) {
    int32 st = 1, changed = 0;
    uInt32 ver = 0;
    if (storedType) *storedType = nullptr;
    int32 pos = 0;
    MgErr err = FMTell(f, &pos);
    UHandle td = nullptr;
    if (!err) err = FMSeek(f, 0, kFMFromStart);
    uChar head[20];
    int32 got = 0;
    if (!err) err = FMRead(f, sizeof head, &got, head);
    if (err == kMgErrEOF || (!err && got < int32(sizeof head))) {
        err = kMgErrNone; // too short to be a datalog: status 1
    } else if (!err && GetBE32(head) == kMagic) {
        ver = GetBE32(head + 4);
        const int32 n = GetBE16(head + 16);
        if (ver >= 2 && ver <= DatalogCurrentVersion() && n >= 4) {
            const FlatVersion fv = DatalogFlatVersion(ver);
            td = AZNewHandle(n);
            err = td ? kMgErrNone : MgErr(kMgErrMemFull);
            if (!err) {
                std::memcpy(*td, head + 16, 4);
                if (n > 4) {
                    got = 0;
                    err = FMRead(f, n - 4, &got, *td + 4);
                    if (err == kMgErrEOF || (!err && got < n - 4)) err = kMgErrIO;
                }
            }
            // The descriptor is outside input: validated before any walk.
            if (!err) {
                TDValidateOpts opts;
                opts.version = fv;
                opts.flags = kTDValStandardOrder;
                if (TDValidate(*td, n, opts) != kMgErrNone) err = kMgErrIO;
            }
            if (!err) err = TDStandardizeCore(TDAt(*td), 0, fv) ? MgErr(kMgErrIO) : MgErr(kMgErrNone);
            if (!err) err = MutateTypeMap(td, 0, 0, fv, &changed);
            if (!err && DefinedType(TDAt(*td))) st = 0;
        }
    }
    if (!err && typeTable) {
        if (st != 0 || !*typeTable) {
            err = kMgErrNotADatalog;
        } else if (!TypesCompatible(TDAt(*td), TDAt(**typeTable + typeOffset))) {
            err = kMgErrNotADatalog;
        }
    }
    FMSeek(f, pos, kFMFromStart);
    if (status) *status = st;
    if (version) *version = st == 0 ? ver : 0;
    if (mutated) *mutated = changed;
    if (!err && st == 0 && storedType) {
        *storedType = td;
        td = nullptr;
    }
    if (td) AZDisposeHandle(td);
    return err;
}

bool DatalogFileMatchesType(Path path, UHandle* typeTable, int32 typeOffset) {
    File f = nullptr;
    if (FMOpen(&f, path, kFMOpenRead, kFMDenyNone) != kMgErrNone) return false;
    int32 status = 1;
    MgErr err = DatalogReadHeader(f, &status, typeTable, typeOffset, nullptr, nullptr);
    FMClose(f);
    return !err && status == 0;
}

MgErr DatalogCreateCore(Path path, int32 deny, LStrHandle group, const int16* permissions, const TD* recordTD,
                        FileRefNum* refnum, bool replace) {
    if (refnum) *refnum = 0;
    if (!refnum || !FIsAPath(path) || deny < 0 || deny > 2 || (group && *group && (*group)->cnt < 0)) return kMgErrArg;
    const int32 perm = permissions ? *permissions : FGetDefPerm(0666);
    uChar groupName[256] = {0};
    if (group && *group && (*group)->cnt > 0) {
        groupName[0] = uChar((*group)->cnt > 255 ? 255 : (*group)->cnt);
        std::memcpy(groupName + 1, (*group)->str, groupName[0]);
    }
    // A record type that cannot be stored is refused before anything is made.
    const FlatVersion version = recordTD ? DatalogTypeVersion(recordTD) : 0;
    if (recordTD && version == 0) return kMgErrArg;
    File f = nullptr;
    MgErr err = replace ? FCreateAlways(&f, path, perm, kFMOpenReadWrite, deny, groupName)
                        : FCreate(&f, path, perm, kFMOpenReadWrite, deny, groupName);
    if (err) return err;
    if (recordTD) {
        Header h;
        h.version = version;
        err = WriteHeader(f, h);
        const int32 n = TDSize(recordTD);
        UHandle stored = err ? nullptr : AZNewHandle(n);
        if (!err && !stored) err = kMgErrMemFull;
        if (!err) {
            std::memcpy(*stored, recordTD, size_t(n));
            err = TDStandardizeCore(TDAt(*stored), 1, TDCurrentVersion());
            if (!err) err = WriteAt(f, kDatalogHeaderSize, n, *stored);
        }
        if (stored) AZDisposeHandle(stored);
    }
    if (!err) err = FNewRefNum(path, f, refnum);
    if (err) {
        FMClose(f);
        *refnum = 0;
    }
    return err;
}

MgErr DatalogConvert(FileRefNum refnum, int32 access, int32 deny) {
    // The conversion replaces the refnum's file: no other operation may use
    // it meanwhile.
    FileRefNumUse use(refnum, FileRefNumUse::kExclusive);
    if (!use) return use.Error();
    FileRefNumHandle rec = use.Record();
    ThMutexLock turn(gConvertLock);
    File old = (*rec)->fd;
    uChar head[20];
    MgErr err = ReadAt(old, 0, sizeof head, head);
    if (err) return err;
    const uInt32 version = GetBE32(head + 4);
    if (version < 2 || version >= DatalogCurrentVersion()) {
        DWarn("bad datalog version");
        return version < 2 ? kMgErrDatalogTooOld : kMgErrDatalogTooNew;
    }
    int32 status = 1;
    UHandle stored = nullptr;
    err = DatalogReadHeader(old, &status, nullptr, 0, nullptr, nullptr, &stored);
    if (!err && status != 0) err = kMgErrNotADatalog;
    if (err) return err;
    const TD* recTD = TDAt(*stored);
    int32 flags = version == 2 ? kFlatFlag4502003 : 0;
    if (version <= 0x7004033 && (TDCode(recTD) == 0x54)) flags |= kFlatFlag7004033;
    Header h;
    err = ReadHeader(old, &h);
    if (!err) err = CheckCount(old, h, recTD, flags);
    Path temp = err ? nullptr : FMakeTempPath("tmp%ld.log", nullptr);
    if (!err && !temp) err = kMgErrMemFull;
    if (!err) {
        // What killed conversions left, here and beside the datalog.
        Path folder = FEmptyPath(nullptr);
        if (folder && !FDirName(temp, folder)) RemoveConversionLeftovers(folder);
        if (folder && !FDirName((*rec)->path, folder)) RemoveConversionLeftovers(folder);
        if (folder) FDestroyPath(&folder);
    }
    FileRefNum fresh = 0;
    if (!err) err = DatalogCreateCore(temp, 2, nullptr, nullptr, recTD, &fresh, true);
    std::vector<uChar> value(size_t(DataSize(recTD)) + 8, 0);
    if (!err) err = InflateDefData(recTD, value.data());
    if (!err) err = FMSeek(old, kDatalogHeaderSize + h.tdSize, kFMFromStart);
    File neu = nullptr;
    if (!err) err = FRefNumToFD(fresh, &neu);
    Header nh;
    if (!err) err = ReadHeader(neu, &nh);
    for (uInt32 i = 0; i < h.count && !err; ++i) {
        if (TDHasHandles(recTD)) {
            uInt32 at = 0;
            err = RecordOffset(old, h, i, &at);
            if (!err) err = FMSeek(old, int32(at), kFMFromStart);
        }
        if (!err) err = ReadRecordHere(old, recTD, flags, value.data());
        Records r;
        if (!err) err = FlattenRecords(recTD, recTD, value.data(), 0, &r);
        if (!err && TDHasHandles(recTD)) {
            int64_t size = 0;
            err = FileSize(neu, &size);
            if (!err) err = IndexInsert(neu, &nh, &size, r.bytes.data(), r.sizes.data(), 1);
        } else if (!err) {
            int64_t end = 0;
            err = FileSize(neu, &end);
            if (!err) err = WriteAt(neu, end, int32(r.bytes.size()), r.bytes.data());
        }
        if (!err) ++nh.count;
    }
    if (!err) err = WriteHeader(neu, nh);
    // The converted file is on the disk before the old one leaves its name.
    if (!err) err = FFlush(neu);
    DeflateDataHelp(recTD, value.data(), value.data() + value.size(), 1);
    AZDisposeHandle(stored);
    if (fresh) {
        MgErr closeErr = FCloseRefNum(int32(fresh));
        if (!err) err = closeErr;
    }
    // The old file is replaced only by a complete new one, in one step.
    Path target = (*rec)->path;
    bool closed = false;
    if (!err) {
        err = FMClose(old);
        closed = !err;
    }
    if (!err) err = ReplaceFile(temp, target);
    if (temp && FExists(temp)) FRemove(temp);
    if (closed) {
        File back = nullptr;
        MgErr openErr = FMOpen(&back, target, access, deny);
        (*rec)->fd = back;
        (*rec)->curRecord = 0;
        if (!err) err = openErr;
    }
    if (temp) FDestroyPath(&temp);
    return err;
}

extern "C" {

MgErr RTDatalogCreate(Path path, uChar deny, LStrHandle group, int16* permissions, UHandle* typeTable, int32 typeOffset,
                      FileRefNum* refnum, uChar replace) noexcept {
    const TD* rec = typeTable && *typeTable ? TDAt(**typeTable + typeOffset) : nullptr;
    MgErr err = DatalogCreateCore(path, deny, group, permissions, rec, refnum, replace != 0);
    if (!err) RegisterCleanup(*refnum);
    return err;
}

MgErr RTDatalogOpen(Path path, uChar access, uChar deny, UHandle* typeTable, int32 typeOffset, FileRefNum* refnum,
                    uChar convert) noexcept {
    if (!refnum) return kMgErrArg;
    if (convert) {
        MgErr err = DatalogConvert(*refnum, access, deny);
        if (!err) {
            RegisterCleanup(*refnum);
            return kMgErrNone;
        }
        // The refnum goes, and with it the file the conversion left open
        // (none when it could not reopen the file).
        if (FCloseRefNum(int32(*refnum)) != kMgErrNone) FDisposeRefNum(*refnum);
        *refnum = 0;
        return err;
    }
    *refnum = 0;
    if (!FIsAPath(path) || access > 3 || deny > 2) return kMgErrArg;
    File f = nullptr;
    if (MgErr err = FMOpen(&f, path, access, deny)) return err;
    uInt32 version = 0;
    int32 status = 1, mutated = 0;
    if (typeTable) {
        if (MgErr err = DatalogReadHeader(f, &status, typeTable, typeOffset, &version, &mutated)) {
            FMClose(f);
            return err;
        }
    }
    if (MgErr err = FNewRefNum(path, f, refnum)) {
        FMClose(f);
        return err;
    }
    if (typeTable && (mutated || version < kDatalogConvertBelow)) return -1;
    RegisterCleanup(*refnum);
    return kMgErrNone;
}

MgErr RTFileWrite(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset, UHandle* dataTable,
                  int32 dataOffset, const void* data, int32* posOut, int32 options) noexcept {
    FileRefNumUse use(refnum);
    if (!use) return use.Error();
    FileRefNumHandle rec = use.Record();
    if (mode < 0 || mode > 2 || !dataTable || !*dataTable) return kMgErrArg;
    if (!data) {
        // Compiled code always passes the value; without one nothing is
        // written rather than read from nowhere.
        DWarn("NULL pointer passed in parameter dataPtr");
        return kMgErrArg;
    }
    const TD* dataTD = TDAt(**dataTable + dataOffset);
    const TD* recTD = RecordTypeOf(refTable, refOffset);
    const int32 flags = (options & 1) ? kFlatFlag4502003 : 0;
    File f = (*rec)->fd;
    if (!recTD) {
        // Byte stream: at the position the mode and offset give.
        MgErr err = kMgErrNone;
        if (!(mode == 2 && offset == 0))
            err = FMSeek(f, offset, mode == 0 ? kFMFromStart : mode == 1 ? kFMFromEnd : kFMFromCurrent);
        std::vector<uChar> bytes;
        if (!err && (TDCode(dataTD) == kTDString || TDCode(dataTD) == kTDSubString)) {
            // A string, or a substring (its bytes' address and count).
            const uChar* text = nullptr;
            int32 n = 0;
            if (TDCode(dataTD) == kTDString) {
                LStrHandle s;
                std::memcpy(&s, data, 4);
                if (s && *s) {
                    text = (*s)->str;
                    n = (*s)->cnt;
                }
            } else {
                std::memcpy(&text, data, 4);
                std::memcpy(&n, static_cast<const uChar*>(data) + 4, 4);
            }
            if (n < 0 || (n > 0 && !text)) return kMgErrArg;
            std::vector<uChar> body(text, text + n);
            if (options & 2) {
                // Line ends in the target's form.
                UHandle h = DSNewHandle(n);
                err = h ? kMgErrNone : MgErr(kMgErrMemFull);
                if (!err && n) std::memcpy(*h, text, size_t(n));
                if (!err) err = StrHConvertToNative(h, 0, 0, 0);
                if (!err) body.assign(*h, *h + DSGetHandleSize(h));
                if (h) DSDisposeHandle(h);
            }
            if (options & 4) {
                bytes.resize(4);
                PutBE32(bytes.data(), uInt32(body.size()));
            }
            bytes.insert(bytes.end(), body.begin(), body.end());
        } else if (!err) {
            const int32 n = FlatSizeEx(dataTD, data, flags);
            bytes.resize(size_t(n < 0 ? 0 : n));
            FlattenDataEx(bytes.data(), dataTD, data, flags);
            // An array goes without its dimension words unless asked.
            if (TDCode(dataTD) == kTDArray && !(options & 4)) {
                const size_t dims = size_t(4 * TDArrayDims(dataTD));
                bytes.erase(bytes.begin(), bytes.begin() + int32(dims < bytes.size() ? dims : bytes.size()));
            }
        }
        int32 put = 0;
        if (!err && !bytes.empty()) err = FMWrite(f, int32(bytes.size()), &put, bytes.data());
        if (posOut) FMTell(f, posOut);
        return err;
    }
    Records r;
    MgErr err = FlattenRecords(recTD, dataTD, data, flags, &r);
    if (err) return err;
    RefnumLock lock(refnum);
    // The file's size once, under the file's lock: the header counts what
    // every refnum appended so far, and no bytes past its records belong to
    // another's append under way. Reads and writes at their offsets, the
    // header's last write leaving the position after it.
    UpdateLock update(f);
    if ((err = update.Error()) != kMgErrNone) {
        if (posOut) *posOut = (*rec)->curRecord;
        return err;
    }
    Header h;
    int64_t size = 0;
    err = FileSize(f, &size);
    if (!err) err = ReadHeaderIn(f, size, &h);
    // A count the file cannot hold, or one the new records would carry past
    // what a count may be, is refused before anything is written, as the
    // readers refuse it: the file stays as it was.
    if (!err) err = CheckCountIn(size, h, recTD, flags);
    if (!err && int64_t(h.count) + int64_t(r.sizes.size()) > 0x7FFFFFFF) err = kMgErrIO;
    if (err) {
        if (posOut) *posOut = (*rec)->curRecord;
        return err;
    }
    const uInt32 before = h.count;
    const uInt32 after = before + uInt32(r.sizes.size());
    // The file is flushed when the last record moves to another group of
    // 128. Then the records reach the disk before the header that counts
    // them, and the header before the call returns: a power loss leaves
    // either the old count over whole records or the new one.
    const bool flush = before == 0 || (before - 1) / 128 != (after - 1) / 128;
    bool headerWritten = false;
    if (!TDHasHandles(recTD)) {
        // Record i lies at 16 + n + i x S, and the new records end the file.
        // Bytes past the last counted record (a write cut short before its
        // header) are dropped first, so that the two agree again.
        const int64_t at = kDatalogHeaderSize + int64_t(h.tdSize) + int64_t(h.count) * FixedRecordSize(recTD, flags);
        if (!r.bytes.empty()) {
            if (size > at) err = FSetEOF(f, int32(at));
            if (!err) err = WriteAtIn(f, at, int32(r.bytes.size()), r.bytes.data());
        }
        if (!err) h.count += uInt32(r.sizes.size());
    } else {
        size_t at = 0, byteAt = 0;
        while (!err && at < r.sizes.size()) {
            size_t k = 128 - (h.count & 127);
            if (k > r.sizes.size() - at) k = r.sizes.size() - at;
            size_t bytes = 0;
            for (size_t i = 0; i < k; ++i)
                bytes += size_t(r.sizes[at + i]);
            err = IndexInsert(f, &h, &size, r.bytes.data() + byteAt, r.sizes.data() + at, int32(k));
            at += k;
            byteAt += bytes;
            if (!err) {
                h.count += uInt32(k);
                // The last batch's header is the final one.
                headerWritten = at >= r.sizes.size();
                if (flush) err = FFlush(f);
                if (!err) err = WriteHeader(f, h, headerWritten);
            }
        }
    }
    if (!err && !headerWritten) {
        if (flush) err = FFlush(f);
        if (!err) err = WriteHeader(f, h);
    }
    if (!err) {
        (*rec)->curRecord = int32(h.count);
        if (flush) err = FFlush(f);
    }
    if (posOut) *posOut = int32(h.count);
    return err;
}

MgErr RTFileSetPosition(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset, int32* posOut,
                        int32 flags) noexcept {
    (void)flags;
    FileRefNumUse use(refnum);
    if (!use) return use.Error();
    FileRefNumHandle rec = use.Record();
    if (mode < 0 || mode > 2) return kMgErrArg;
    File f = (*rec)->fd;
    const TD* recTD = RecordTypeOf(refTable, refOffset);
    if (recTD) {
        RefnumLock lock(refnum);
        Header h;
        MgErr err = ReadHeader(f, &h);
        if (!err) err = DatalogSeek(f, rec, recTD, mode, offset, 0, h);
        if (posOut) *posOut = (*rec)->curRecord;
        return err;
    }
    MgErr err = kMgErrNone;
    if (!(mode == 2 && offset == 0))
        err = FMSeek(f, offset, mode == 0 ? kFMFromStart : mode == 1 ? kFMFromEnd : kFMFromCurrent);
    if (posOut) FMTell(f, posOut);
    return err;
}

MgErr RTFileSize(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset,
                 int32* sizeOut) noexcept {
    FileRefNumUse use(refnum);
    if (!use) return use.Error();
    File f = use.FD();
    if (RecordTypeOf(refTable, refOffset)) {
        if (!sizeOut) return kMgErrNone;
        // The header is read at its offset: not between another clump's
        // positioning and its read or write.
        RefnumLock lock(refnum);
        Header h;
        MgErr err = ReadHeader(f, &h);
        *sizeOut = err ? 0 : int32(h.count);
        return err;
    }
    int32 size = 0;
    MgErr err = kMgErrNone;
    if (mode == 1 && offset == 0) {
        err = FGetEOF(f, &size);
    } else {
        int32 base = 0;
        if (mode == 1) err = FGetEOF(f, &base);
        if (mode == 2) err = FMTell(f, &base);
        if (mode < 0 || mode > 2) err = kMgErrArg;
        size = base + offset;
        if (!err) err = FSetEOF(f, size);
    }
    if (sizeOut) *sizeOut = err ? 0 : size;
    return err;
}

MgErr DatalogReadRecords(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset, int32* count,
                         void* data, int32* posOut, uInt32 options) noexcept {
    const TD* recTD = RecordTypeOf(refTable, refOffset);
    if (!recTD || mode < 0 || mode > 2 || !data) return kMgErrArg;
    FileRefNumUse use(refnum);
    if (!use) return use.Error();
    FileRefNumHandle rec = use.Record();
    const int32 flags = (options & (1u << 22)) ? kFlatFlag4502003 : 0;
    File f = (*rec)->fd;
    RefnumLock lock(refnum);
    Header h;
    MgErr err = ReadHeader(f, &h);
    if (!err) err = DatalogSeek(f, rec, recTD, mode, offset, flags, h);
    if (err == kMgErrEOF && !count) {
        if (posOut) *posOut = (*rec)->curRecord;
        return err;
    }
    MgErr clamp = err == kMgErrEOF ? err : kMgErrNone;
    if (err && !clamp) return err;
    if (!count) {
        if ((*rec)->curRecord >= int32(h.count)) {
            err = kMgErrEOF;
        } else {
            err = ReadRecordHere(f, recTD, flags, data);
            if (!err) (*rec)->curRecord += 1;
        }
    } else {
        // An array of records: data is the array handle's variable.
        if (*count < 0) return kMgErrArg;
        if (MgErr e = CheckCount(f, h, recTD, flags)) return e;
        const int32 stride = DataSize(recTD);
        int32 want = *count, got = 0;
        // No more room than the records left can fill.
        const int64_t left = int64_t(h.count) - (*rec)->curRecord;
        if (want > left) want = int32(left < 0 ? 0 : left);
        UHandle* arr = static_cast<UHandle*>(data);
        if (!*arr) *arr = DSNewHClr(4);
        err = *arr ? kMgErrNone : MgErr(kMgErrMemFull);
        int64_t bytes = 4 + int64_t(want) * stride;
        if (!err && bytes > 0x7FFFFFFF) err = kMgErrArg;
        if (!err) err = DSSetHSzClr(*arr, int32(bytes));
        while (!err && got < want) {
            if ((*rec)->curRecord >= int32(h.count)) {
                err = kMgErrEOF;
                break;
            }
            const uInt32 cur = uInt32((*rec)->curRecord);
            if (TDHasHandles(recTD) && (cur & 127) == 0) {
                uInt32 at = 0;
                err = RecordOffset(f, h, cur, &at);
                if (!err) err = FMSeek(f, int32(at), kFMFromStart);
            }
            if (!err) err = ReadRecordHere(f, recTD, flags, **arr + 4 + int64_t(got) * stride);
            if (!err) {
                ++got;
                (*rec)->curRecord += 1;
            }
        }
        if (!err && got < *count) err = kMgErrEOF;
        if (*arr) {
            std::memcpy(**arr, &got, 4);
            DSSetHandleSize(*arr, 4 + got * stride);
        }
    }
    if (posOut) *posOut = (*rec)->curRecord;
    return err ? err : clamp;
}

} // extern "C"
