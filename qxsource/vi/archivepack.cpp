// The compressed form of archive members: CompressMem and its inverse.
//
// A block of n bytes is stored as {n big-endian, a presence bitmap of
// (n + 7) / 8 bytes, the non-zero bytes in order}: a zero byte costs one
// clear bit. The unpacker trusts nothing it reads: ArchiveCheckPacked
// proves, before any allocation, that the declared size is sane and that
// the bitmap and the non-zero bytes exactly fill the block, so unpacking a
// checked block can neither read past its input nor write past its output.
//
// CompressMem reads its source in chunks through one 51200-byte buffer kept
// for the life of the program; a lock keeps two compressions from sharing
// it at once. Unpacking takes no lock.

#include <cstring>
#include <mutex>

#include "mgsource/files/ByteStream.h"
#include "mgsource/memory/memory.h"
#include "qxsource/vi/archive.h"

namespace {

std::mutex gCompressLock;
UPtr gCompressBuffer = nullptr; // kArchiveCompressChunk bytes, under gCompressLock

uInt32 ReadBE32(ConstUPtr p) {
    return (uInt32(p[0]) << 24) | (uInt32(p[1]) << 16) | (uInt32(p[2]) << 8) | uInt32(p[3]);
}

void WriteBE32(UPtr p, uInt32 v) {
    p[0] = uChar(v >> 24);
    p[1] = uChar(v >> 16);
    p[2] = uChar(v >> 8);
    p[3] = uChar(v);
}

int32 MapBytes(int32 n) {
    return int32((int64(n) + 7) / 8);
}

// Set bits among the first n bits of the bitmap.
int64 CountPresent(ConstUPtr map, int32 n) {
    const int32 whole = n / 8;
    int64 count = 0;
    int32 i = 0;
    for (; i + 4 <= whole; i += 4) {
        uInt32 w;
        std::memcpy(&w, map + i, 4);
        count += __builtin_popcount(w);
    }
    for (; i < whole; i++)
        count += __builtin_popcount(map[i]);
    if (n % 8) count += __builtin_popcount(map[whole] & ((1u << (n % 8)) - 1));
    return count;
}

// Unpacks bytes [start, start + len) of the block; start is a multiple of 8
// and *data points at the data byte of the first present byte at or after
// start. Advances *data.
void UnpackRange(ConstUPtr map, ConstUPtr* data, int32 start, int32 len, UPtr dst) {
    ConstUPtr d = *data;
    const uChar* m = map + start / 8;
    int32 i = 0;
    for (; i + 8 <= len; i += 8) {
        const uChar bits = *m++;
        if (bits == 0) {
            std::memset(dst + i, 0, 8);
        } else if (bits == 0xFF) {
            std::memcpy(dst + i, d, 8);
            d += 8;
        } else {
            for (int b = 0; b < 8; b++)
                dst[i + b] = (bits >> b) & 1 ? *d++ : 0;
        }
    }
    if (i < len) {
        const uChar bits = *m;
        for (int b = 0; i < len; b++, i++)
            dst[i] = (bits >> b) & 1 ? *d++ : 0;
    }
    *data = d;
}

} // namespace

MgErr ArchiveCheckPacked(ConstUPtr packed, int32 size, int32* unpackedSize) {
    if (unpackedSize) *unpackedSize = 0;
    if (!packed || size < kArchivePackedHeader) return kMgErrCorrupt;
    const uInt32 n = ReadBE32(packed);
    if (n == 0) return kMgErrNotResFile;
    if (n > uInt32(kArchiveMaxMemberSize)) return kMgErrCorrupt;
    const int32 mapBytes = MapBytes(int32(n));
    if (int64(kArchivePackedHeader) + mapBytes > size) return kMgErrCorrupt;
    const int64 present = CountPresent(packed + kArchivePackedHeader, int32(n));
    if (present != int64(size) - kArchivePackedHeader - mapBytes) return kMgErrCorrupt;
    if (unpackedSize) *unpackedSize = int32(n);
    return kMgErrNone;
}

MgErr ArchiveUnpackTo(ConstUPtr packed, int32 size, UPtr dst, int32 dstSize) {
    int32 n = 0;
    if (MgErr err = ArchiveCheckPacked(packed, size, &n)) return err;
    if (!dst || dstSize != n) return kMgErrArg;
    ConstUPtr map = packed + kArchivePackedHeader;
    ConstUPtr data = map + MapBytes(n);
    UnpackRange(map, &data, 0, n, dst);
    return kMgErrNone;
}

MgErr ArchiveUnpack(ConstUPtr packed, int32 size, OutputBuf* out) {
    if (!out) return kMgErrArg;
    int32 n = 0;
    if (MgErr err = ArchiveCheckPacked(packed, size, &n)) return err;
    ConstUPtr map = packed + kArchivePackedHeader;
    ConstUPtr data = map + MapBytes(n);
    for (int32 at = 0; at < n; at += kArchiveUnpackPiece) {
        const int32 len = n - at < kArchiveUnpackPiece ? n - at : kArchiveUnpackPiece;
        MgErr err = kMgErrNone;
        UPtr dst = out->Reserve(len, &err);
        if (err) return err;
        if (dst) {
            UnpackRange(map, &data, at, len, dst);
        } else {
            // A counting buffer: move the data cursor past this piece.
            data += CountPresent(map + at / 8, len);
        }
    }
    return kMgErrNone;
}

void ArchiveFreeCompressBuffer() {
    std::lock_guard<std::mutex> lock(gCompressLock);
    if (gCompressBuffer) AZDisposePtr(gCompressBuffer);
    gCompressBuffer = nullptr;
}

extern "C" {

MgErr CompressMem(UHandle src, UHandle* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!src) return kMgErrArg;
    const int32 n = AZGetHandleSize(src);
    if (n < 0) return kMgErrArg;
    if (n > kArchiveMaxMemberSize) return kMgErrMemFull;
    std::lock_guard<std::mutex> lock(gCompressLock);
    if (!gCompressBuffer) gCompressBuffer = AZNewPtr(kArchiveCompressChunk);
    if (!gCompressBuffer) return kMgErrMemFull;
    const int32 mapBytes = MapBytes(n);
    UHandle h = AZNewHClr(kArchivePackedHeader + mapBytes + kArchiveCompressChunk);
    if (!h) return kMgErrMemFull;
    WriteBE32(*h, uInt32(n));
    MemByteStream in(n ? *src : nullptr, n);
    int32 cursor = kArchivePackedHeader + mapBytes;
    int32 index = 0; // uncompressed byte number
    for (;;) {
        int32 got = 0;
        const MgErr readErr = n ? in.Read(kArchiveCompressChunk, &got, gCompressBuffer) : kMgErrEOF;
        if (readErr && readErr != kMgErrEOF) {
            AZDisposeHandle(h);
            return readErr;
        }
        UPtr o = *h;
        for (int32 k = 0; k < got; k++, index++) {
            const uChar b = gCompressBuffer[k];
            o[cursor] = b;
            if (b) {
                cursor++;
                o[kArchivePackedHeader + index / 8] |= uChar(1u << (index % 8));
            }
        }
        if (readErr == kMgErrEOF || index >= n) break;
        if (AZSetHandleSize(h, cursor + kArchiveCompressChunk)) {
            AZDisposeHandle(h);
            return kMgErrMemFull;
        }
    }
    if (AZSetHandleSize(h, cursor)) {
        AZDisposeHandle(h);
        return kMgErrMemFull;
    }
    *out = h;
    return kMgErrNone;
}

MgErr ArchiveGetBitmapFromQXFile(void) {
    return kMgErrNotSupported;
}

} // extern "C"
