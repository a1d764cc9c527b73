// Byte-stream reads. Calls the file manager and the flattened form; no state,
// no lock: each call works on one refnum's file.
//
// An array cut to the elements read: the innermost dimension whose extent
// times the product of the dimensions inside it holds every element read
// becomes the elements read divided by that product, rounded up; the
// dimensions outside it become 1 and those inside it stay; elements added by
// the rounding are zero.
#include "qxsource/dio/filestream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/datalog.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"

namespace {

MgErr SetLStr(LStrHandle* out, const uChar* bytes, int32 n) {
    UHandle h = reinterpret_cast<UHandle>(*out);
    if (MgErr err = DSSetHandleSizeOrNew(&h, 4 + n)) return err;
    *out = reinterpret_cast<LStrHandle>(h);
    (**out)->cnt = n;
    if (n) std::memcpy((**out)->str, bytes, size_t(n));
    return kMgErrNone;
}

MgErr Remaining(File f, int32* left) {
    int32 pos = 0, size = 0;
    MgErr err = FMTell(f, &pos);
    if (!err) err = FGetEOF(f, &size);
    *left = err ? 0 : (size > pos ? size - pos : 0);
    return err;
}

int32 SeekModeOf(int32 mode) {
    return mode == 0 ? kFMFromStart : mode == 1 ? kFMFromEnd : kFMFromCurrent;
}

// Unflattens from memory in big-endian or native order; the bytes used, or
// size + 1 on failure (the value then holds nothing).
int32 UnflattenMem(const uChar* buf, int32 size, const TD* td, void* dst, int32 flags, bool native) {
    if (!native) return UnflattenFromBufferOrFree(buf, 0, td, dst, size, flags);
    if (size <= 0) return size + 1;
    MemInputBuf in(buf, size);
    QXDataReader r(&in, FlatVersionForFlags(flags), flags, NativeEndianizer());
    if (TDCode(td) == kTDArray)
        r.ReadArray(td, dst);
    else
        r.ReadData(td, dst, 1);
    if (r.GetError()) {
        DeflateDataHelp(td, dst, static_cast<uChar*>(dst) + DataSize(td), 1);
        std::memset(dst, 0, size_t(DataSize(td)));
        return size + 1;
    }
    return in.Tell();
}

// One flattened value at the file position; the position ends after it. The
// value's size is known only by reading it: the window grows until it fits,
// up to the end of the file (4 when it never does).
MgErr ReadValueHere(File f, const TD* td, void* data, int32 flags, bool native = false) {
    int32 pos = 0, left = 0;
    MgErr err = FMTell(f, &pos);
    if (!err) err = Remaining(f, &left);
    if (err) return err;
    int32 window = left < 4096 ? left : 4096;
    std::vector<uChar> buf;
    for (;;) {
        buf.resize(static_cast<size_t>(window));
        int32 got = 0;
        err = window ? FMRead(f, window, &got, buf.data()) : kMgErrNone;
        if (err && err != kMgErrEOF) return err;
        const int32 used = UnflattenMem(buf.data(), got, td, data, flags, native);
        if (used <= got) return FMSeek(f, pos + used, kFMFromStart);
        if (window >= left) return kMgErrEOF;
        window = left / 4 < window ? left : window * 4;
        if (MgErr e = FMSeek(f, pos, kFMFromStart)) return e;
    }
}

// Cuts the dimensions to the elements read (see the top of this file); the
// element count of the cut array.
int64_t CutToRead(std::vector<int32>& d, int64_t read) {
    const int32 nd = int32(d.size());
    int64_t inside = 1;
    int32 k = nd - 1;
    while (k > 0 && int64_t(d[size_t(k)]) * inside < read) {
        inside *= d[size_t(k)];
        --k;
    }
    d[size_t(k)] = int32((read + inside - 1) / inside);
    for (int32 j = 0; j < k; ++j)
        d[size_t(j)] = 1;
    int64_t total = 1;
    for (int32 x : d)
        total *= x;
    return total;
}

// The dimensions in front of a flattened array.
void PutDims(std::vector<uChar>& buf, const std::vector<int32>& d, bool native) {
    for (size_t j = 0; j < d.size(); ++j) {
        const uInt32 v = uInt32(d[j]);
        if (native) {
            std::memcpy(&buf[4 * j], &v, 4);
            continue;
        }
        buf[4 * j] = uChar(v >> 24);
        buf[4 * j + 1] = uChar(v >> 16);
        buf[4 * j + 2] = uChar(v >> 8);
        buf[4 * j + 3] = uChar(v);
    }
}

// Elements that hold handles have no fixed flattened size: each is read in
// turn (to find where it ends) until the count or the end of the file; the
// array is then unflattened from the bytes they took, with the dimensions cut
// to the elements read and the elements the rounding adds in their empty
// flattened form (zero bytes of an empty element's flattened size).
MgErr ReadHandleElements(File f, const TD* arrayTD, const TD* elt, std::vector<int32>& d, int64_t want, bool all,
                         UHandle* data, int32 flags, bool native) {
    int32 start = 0;
    if (MgErr err = FMTell(f, &start)) return err;
    std::vector<uChar> one(size_t(DataSize(elt)) + 8, 0);
    int64_t read = 0;
    int32 end = start;
    MgErr eof = kMgErrNone;
    while (all || read < want) {
        const MgErr err = ReadValueHere(f, elt, one.data(), flags, native);
        DeflateDataHelp(elt, one.data(), one.data() + DataSize(elt), 1);
        std::memset(one.data(), 0, one.size());
        if (err == kMgErrEOF) {
            eof = kMgErrEOF;
            break;
        }
        if (err) return err;
        if (MgErr e = FMTell(f, &end)) return e;
        ++read;
    }
    if (all) {
        // Everything to the end of the file was asked for and read.
        d[0] = int32(read);
        want = read;
        eof = kMgErrNone;
    }
    int64_t total = want;
    if (read < want) total = CutToRead(d, read);
    const int32 emptySize = FlatSizeEx(elt, one.data(), flags);
    if (emptySize < 0) return kMgErrArg;
    const int64_t bytes = int64_t(4) * int64_t(d.size()) + (end - start) + (total - read) * emptySize;
    if (bytes > int64_t(1) << 30) return kMgErrMemFull;
    std::vector<uChar> buf(size_t(bytes), 0);
    int32 got = 0;
    if (MgErr err = FMSeek(f, start, kFMFromStart)) return err;
    MgErr err = end > start ? FMRead(f, end - start, &got, buf.data() + 4 * d.size()) : kMgErrNone;
    if (err && err != kMgErrEOF) return err;
    if (got != end - start) return kMgErrIO;
    PutDims(buf, d, native);
    const int32 used = UnflattenMem(buf.data(), int32(buf.size()), arrayTD, data, flags, native);
    if (used > int32(buf.size())) return kMgErrIO;
    return eof;
}

// Boolean arrays of the oldest flattened form: each row (the innermost
// dimension) packed 16 to a 16-bit word. Whole words are read; the elements
// read are the full rows and the bits of the words of a last partial row.
MgErr ReadPackedBooleans(File f, const TD* arrayTD, std::vector<int32>& d, bool all, UHandle* data, int32 flags,
                         bool native) {
    const int32 nd = int32(d.size());
    int32 left = 0;
    if (MgErr err = Remaining(f, &left)) return err;
    const int64_t wordsLeft = left / 2;
    if (all) d[0] = int32(wordsLeft * 16 > 0x3FFFFFF0 ? 0x3FFFFFF0 : wordsLeft * 16);
    const int32 wantWords = ComputeNumEltsPackedBool(nd, d.data());
    if (wantWords < 0) return kMgErrArg;
    const int64_t rowLen = d[size_t(nd - 1)];
    const int64_t rowWords = (rowLen + 15) / 16;
    const int64_t haveWords = wantWords < wordsLeft ? wantWords : wordsLeft;
    std::vector<uChar> buf(size_t(4 * nd) + size_t(2 * haveWords));
    int32 got = 0;
    MgErr err = haveWords ? FMRead(f, int32(2 * haveWords), &got, buf.data() + 4 * nd) : kMgErrNone;
    if (err == kMgErrEOF) err = kMgErrNone;
    if (err) return err;
    const int64_t words = got / 2;
    MgErr eof = kMgErrNone;
    if (words < wantWords) {
        eof = kMgErrEOF;
        const int64_t partial = rowWords ? words % rowWords : 0;
        const int64_t read = (rowWords ? words / rowWords : 0) * rowLen + std::min(partial * 16, rowLen);
        CutToRead(d, read);
        const int32 cutWords = ComputeNumEltsPackedBool(nd, d.data());
        buf.resize(size_t(4 * nd) + size_t(2 * (cutWords < 0 ? 0 : cutWords)), 0);
        // The file position stays after the whole words read.
        if (MgErr e = FMSeek(f, -(got - int32(2 * words)), kFMFromCurrent)) return e;
    }
    PutDims(buf, d, native);
    const int32 used = UnflattenMem(buf.data(), int32(buf.size()), arrayTD, data, flags, native);
    if (used > int32(buf.size())) return kMgErrIO;
    return eof;
}

} // namespace

MgErr ReadBytes(File f, int32 count, LStrHandle* out) {
    if (count < -1) return kMgErrArg;
    int32 left = 0;
    if (MgErr err = Remaining(f, &left)) return err;
    MgErr eof = kMgErrNone;
    int32 n = count;
    if (count == -1) {
        n = left;
        eof = kMgErrEOF;
    } else if (count > kReadCap && count > left) {
        n = left;
        eof = kMgErrEOF;
    }
    if (!out) {
        if (n > left) eof = kMgErrEOF;
        MgErr err = FMSeek(f, n > left ? left : n, kFMFromCurrent);
        return err ? err : eof;
    }
    std::vector<uChar> buf(size_t(n > left ? left : n));
    int32 got = 0;
    MgErr err = buf.empty() ? kMgErrNone : FMRead(f, int32(buf.size()), &got, buf.data());
    if (err == kMgErrEOF) err = kMgErrNone;
    if (!err && got < n) eof = kMgErrEOF;
    if (!err) err = SetLStr(out, buf.data(), got);
    return err ? err : eof;
}

MgErr ReadLine(File f, int32 count, LStrHandle* out) {
    if (count < 0) return kMgErrArg;
    const int32 chunk = count > 0 && count < kReadLineChunk ? count : kReadLineChunk;
    std::vector<uChar> line;
    int32 start = 0;
    if (MgErr err = FMTell(f, &start)) return err;
    uChar buf[kReadLineChunk + 1];
    for (;;) {
        int32 want = chunk;
        if (count > 0 && int32(line.size()) + want > count) want = count - int32(line.size());
        if (want <= 0) break; // the line is as long as the count allows
        int32 got = 0;
        MgErr err = FMRead(f, want, &got, buf);
        if (err && err != kMgErrEOF) return err;
        int32 end = -1;
        for (int32 i = 0; i < got && end < 0; ++i) {
            if (buf[i] == '\n') end = i + 1;
            if (buf[i] == '\r') {
                end = i + 1;
                if (i + 1 < got && buf[i + 1] == '\n') {
                    end = i + 2;
                } else if (i + 1 == got) {
                    // A CR at the end of the chunk: look one byte further.
                    int32 more = 0;
                    MgErr e2 = FMRead(f, 1, &more, buf + got);
                    if (e2 && e2 != kMgErrEOF) return e2;
                    if (more == 1) {
                        ++got;
                        if (buf[i + 1] == '\n') end = i + 2;
                    }
                }
            }
        }
        if (end >= 0) {
            line.insert(line.end(), buf, buf + end);
            if (MgErr e = FMSeek(f, start + int32(line.size()), kFMFromStart)) return e;
            return out ? SetLStr(out, line.data(), int32(line.size())) : kMgErrNone;
        }
        line.insert(line.end(), buf, buf + got);
        if (got < want) {
            MgErr e = out ? SetLStr(out, line.data(), int32(line.size())) : kMgErrNone;
            return e ? e : kMgErrEOF;
        }
    }
    return out ? SetLStr(out, line.data(), int32(line.size())) : kMgErrNone;
}

MgErr ReadArrayElements(File f, const TD* arrayTD, const int32* dims, UHandle* data, int32 flags, bool native) {
    if (!dims) {
        DWarn("NULL pointer passed in parameter 'dims'");
        return kMgErrArg;
    }
    if (!arrayTD || TDCode(arrayTD) != kTDArray || !data) return kMgErrArg;
    const TD* elt = TDArrayEltTD(arrayTD);
    if (TDCodeIsArray(TDCode(elt))) {
        DWarn("eltTDP cannot be of array type");
        return kMgErrArg;
    }
    const int32 nd = TDArrayDims(arrayTD);
    if (nd < 1 || nd > 64) return kMgErrArg;
    std::vector<int32> d(dims, dims + nd);
    int64_t want = 1;
    bool all = false;
    for (int32 x : d) {
        if (x < 0 && nd == 1)
            all = true;
        else if (x < 1 && nd > 1)
            return kMgErrArg;
        want *= x < 0 ? 1 : x;
    }
    if (TDHasHandles(elt)) return ReadHandleElements(f, arrayTD, elt, d, want, all, data, flags, native);
    if (TDCode(elt) == kTDBoolean && FlatVersionForFlags(flags) < kFlatVerBoolean8)
        return ReadPackedBooleans(f, arrayTD, d, all, data, flags, native);
    if (!TDHasFixedFlatSize(elt)) {
        DWarn("Can't rectangularize flat array of vbl-sized elts.");
        return kMgErrArg;
    }
    std::vector<uChar> zero(size_t(DataSize(elt)) + 8, 0);
    const int32 s = FlatSizeEx(elt, zero.data(), flags);
    if (s <= 0) return kMgErrArg;
    int32 left = 0;
    if (MgErr err = Remaining(f, &left)) return err;
    const int64_t whole = left / s;
    if (all || want * s >= (int64_t(1) << 30)) want = whole;
    if (all) d[0] = int32(want);
    MgErr eof = kMgErrNone;
    int64_t have = want < whole ? want : whole;
    if (have * s > kReadCap && have * s > left) have = whole;
    // The flattened array: dimensions in front, then the elements read.
    std::vector<uChar> buf(size_t(4 * nd) + size_t(have * s));
    int32 got = 0;
    MgErr err = have ? FMRead(f, int32(have * s), &got, buf.data() + 4 * nd) : kMgErrNone;
    if (err == kMgErrEOF) err = kMgErrNone;
    if (err) return err;
    const int64_t read = got / s;
    if (read < want) {
        eof = kMgErrEOF;
        buf.resize(size_t(4 * nd) + size_t(CutToRead(d, read) * s), 0);
    }
    PutDims(buf, d, native);
    const int32 used = UnflattenMem(buf.data(), int32(buf.size()), arrayTD, data, flags, native);
    if (used > int32(buf.size())) return kMgErrIO;
    return eof;
}

extern "C" {

MgErr RTFileReadBlock(const FileReadBlockParams* block, int32* count, uChar lineFlag, int32* posOut, void* data,
                      UHandle* dataTable, int32 dataOffset, uInt32 options) noexcept {
    if (!block) return kMgErrArg;
    FileReadBlockParams b;
    std::memcpy(&b, block, sizeof b);
    if (RecordTypeOfRefnum(b.refTable, b.refOffset))
        return DatalogReadRecords(b.refnum, b.refTable, b.refOffset, b.mode, b.offset, count, data, posOut, options);
    FileRefNumUse use(b.refnum);
    if (!use) return use.Error();
    File f = use.FD();
    if (b.mode < 0 || b.mode > 2 || (count && *count < 0)) return kMgErrArg;
    MgErr err = kMgErrNone;
    if (!(b.mode == 2 && b.offset == 0)) err = FMSeek(f, b.offset, SeekModeOf(b.mode));
    UHandle* table = dataTable ? dataTable : b.dataTable;
    const int32 at = dataTable ? dataOffset : b.dataOffset;
    const int32 flags = (options & (1u << 22)) ? kFlatFlag4502003 : 0;
    if (!err) {
        if (!table || !*table) {
            // Untyped: text.
            auto* s = static_cast<LStrHandle*>(data);
            const int32 n = count ? *count : 0;
            err = lineFlag ? ReadLine(f, n, s) : ReadBytes(f, n, s);
            if ((!err || err == kMgErrEOF) && b.eolFlag && s && *s) {
                MgErr e = StrHConvertFromNative(reinterpret_cast<UHandle>(*s), 4, 0, 0);
                if (!e) (**s)->cnt = DSGetHandleSize(reinterpret_cast<UHandle>(*s)) - 4;
            }
        } else {
            const TD* td = TDAt(**table + at);
            if (count && TDCode(td) == kTDArray) {
                err = ReadArrayElements(f, td, count, static_cast<UHandle*>(data), flags);
            } else {
                err = ReadValueHere(f, td, data, flags);
            }
        }
    }
    if (posOut) FMTell(f, posOut);
    return err;
}

MgErr RTFileReadBinary(void* pathOrRefnum, uChar isPath, FileRefNum* refnumOut, int32* count, void* data,
                       UHandle* dataTable, int32 dataOffset, uChar byteOrder, uInt32 options) noexcept {
    if (refnumOut) *refnumOut = 0;
    if (!dataTable || !*dataTable || !data || (count && *count < -1)) return kMgErrArg;
    FileRefNum r = 0;
    if (isPath) {
        Path p = nullptr;
        std::memcpy(&p, &pathOrRefnum, sizeof p);
        if (MgErr err = FOpenRefNumByMode(p, 0, kFMOpenRead, &r)) return err;
        if (refnumOut) *refnumOut = r;
    } else {
        r = FileRefNum(reinterpret_cast<uintptr_t>(pathOrRefnum));
    }
    MgErr err = kMgErrNone;
    {
        FileRefNumUse use(r);
        err = use.Error();
        const TD* td = err ? nullptr : TDAt(**dataTable + dataOffset);
        const int32 flags = (options & (1u << 22)) ? kFlatFlag4502003 : 0;
        const bool native = byteOrder == 0;
        if (!err && count && TDCode(td) == kTDArray) {
            err = ReadArrayElements(use.FD(), td, count, static_cast<UHandle*>(data), flags, native);
        } else if (!err) {
            err = ReadValueHere(use.FD(), td, data, flags, native);
        }
    }
    if (isPath && !refnumOut) FCloseRefNum(int32(r));
    return err;
}

} // extern "C"
