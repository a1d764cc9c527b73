// Byte streams: MemByteStream over a caller's memory or a long string, and
// FileByteStream, a 1064-byte window onto an open file.
//
// The file stream keeps the window anchored at a multiple of 1024 bytes less
// 20 (so a short step back stays inside it) and writes a dirty window back
// before any read-type operation and before the window moves. It calls only
// the file manager. No lock: a stream belongs to one thread at a time.

#include "mgsource/files/ByteStream.h"

#include "mgsource/files/bytestreamseams.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/sprintf.h"

namespace {
MgErr NoRefNums(int32, File*, void**) {
    return kMgErrArg;
}
void NoUse(void*) {}
// The table gByteStreamSeams starts with: each refnum is refused with an argument error, so no use
// is handed out and NoUse has nothing to end.
const ByteStreamSeams kByteStreamSeamsLeast = {&NoRefNums, &NoUse};
} // namespace

// constinit makes the initialization happen at compile time, so static constructors in other files
// can already use the object.
constinit QXSeam<ByteStreamSeams> gByteStreamSeams{&kByteStreamSeamsLeast};

MgErr ByteStream::Printf(ConstCStr fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const MgErr err = VPrintf(fmt, args);
    va_end(args);
    return err;
}

// ---- MemByteStream ----

MemByteStream::MemByteStream(void* data, int32 length) {
    mStart = mCurrent = static_cast<uChar*>(data);
    // A null address or a length of 0 or less gives a count of 0. The reads and writes below count
    // on mRemaining not being negative.
    mRemaining = data && length > 0 ? length : 0;
}

MemByteStream::MemByteStream(LStrHandle text) {
    SetLStr(text);
}

// The stream keeps a plain pointer into the handle's block and reads cnt only here. After the
// handle is resized or its block moves, this must be called again; writing through the stream
// leaves cnt as it was.
void MemByteStream::SetLStr(LStrHandle text) {
    if (text && *text) {
        mStart = mCurrent = (*text)->str;
        mRemaining = std::max<int32>((*text)->cnt, 0);
    } else {
        mStart = mCurrent = nullptr;
        mRemaining = 0;
    }
}

MgErr MemByteStream::Skip(int32 n) {
    if (!mStart) return kMgErrArg;
    if (n > mRemaining) {
        // The move stops at the end, as a read does: position and count
        // stay consistent, so a step back finds every byte again.
        mCurrent += mRemaining;
        mRemaining = 0;
        return kMgErrEOF;
    }
    const int32 pos = Tell();
    // At position 3 a step of -5 lands on 0, gives the 3 bytes back to the count and reports the
    // end error.
    if (n < -pos) {
        mRemaining += pos;
        mCurrent = mStart;
        return kMgErrEOF;
    }
    mCurrent += n;
    mRemaining -= n;
    return kMgErrNone;
}

MgErr MemByteStream::PeekByte(uChar* b) {
    if (mRemaining > 0) {
        *b = *mCurrent;
        return kMgErrNone;
    }
    *b = 0;
    return kMgErrEOF;
}

MgErr MemByteStream::ReadByte(uChar* b) {
    const MgErr err = PeekByte(b);
    if (!err) {
        mCurrent++;
        mRemaining--;
    }
    return err;
}

MgErr MemByteStream::Read(int32 n, int32* nread, void* dst) {
    if (nread) *nread = 0;
    if (n == 0) return kMgErrNone;
    if (!mStart || n < 0) return kMgErrArg;
    // A short read still delivers what there is: with 3 bytes left, asking for 5 copies 3, sets
    // *nread to 3 and returns the end error.
    const int32 take = std::min(n, mRemaining);
    if (take > 0) std::memcpy(dst, mCurrent, size_t(take));
    mCurrent += take;
    mRemaining -= take;
    if (nread) *nread = take;
    return take < n ? kMgErrEOF : kMgErrNone;
}

MgErr MemByteStream::PutByte(uChar b) {
    if (mRemaining <= 0) return kMgErrEOF;
    *mCurrent++ = b;
    mRemaining--;
    return kMgErrNone;
}

MgErr MemByteStream::Write(const void* src, int32 n) {
    if (n < 0) return kMgErrArg;
    const int32 put = std::min(n, mRemaining);
    if (put > 0) std::memcpy(mCurrent, src, size_t(put));
    mCurrent += put;
    mRemaining -= put;
    return put < n ? kMgErrEOF : kMgErrNone;
}

MgErr MemByteStream::Fill(uChar b, int32 n) {
    if (n < 0) return kMgErrNone;
    const int32 put = std::min(n, mRemaining);
    if (put > 0) std::memset(mCurrent, b, size_t(put));
    mCurrent += put;
    mRemaining -= put;
    return put < n ? kMgErrEOF : kMgErrNone;
}

MgErr MemByteStream::VPrintf(ConstCStr fmt, va_list args) {
    if (!mStart) return kMgErrArg;
    const int32 n = SPrintfv(reinterpret_cast<CStr>(mCurrent), mRemaining, fmt, int32(std::strlen(fmt)), args);
    // The formatter's result may be negative or larger than the room left, so it is limited before
    // the cursor moves: with 5 bytes left, a result of 9 moves by 5.
    const int32 moved = std::clamp<int32>(n, 0, mRemaining);
    mCurrent += moved;
    mRemaining -= moved;
    return kMgErrNone;
}

uChar* MemByteStream::Advance(int32 n) {
    // All or nothing: unlike Read, a request for more than is left moves nothing.
    if (n < 0 || n > mRemaining || !mStart) return nullptr;
    uChar* p = mCurrent;
    mCurrent += n;
    mRemaining -= n;
    return p;
}

// ---- FileByteStream ----

FileByteStream::~FileByteStream() {
    // Loading and flushing leave the file's mark at the window's start, so it is set to the
    // stream's own position here. The refnum's use ends last, because the descriptor obtained with
    // it is still needed for these calls.
    if (mFile) {
        Flush();
        FMSeek(mFile, Tell(), kFMFromStart);
    }
    ReleaseAdvance();
    if (mUse) gByteStreamSeams.Now().endUse(mUse);
}

MgErr FileByteStream::Attach(File file) {
    if (!file) return kMgErrArg;
    int32 size = 0, pos = 0;
    MgErr err = FGetEOF(file, &size);
    if (!err) err = FMTell(file, &pos);
    // No field has changed yet, so a failed call leaves the stream as it was.
    if (err) return err;
    mFile = file;
    mRemaining = std::max<int32>(size - pos, 0);
    mLoaded = mDirty = false;
    Anchor(pos);
    return kMgErrNone;
}

MgErr FileByteStream::AttachRefNum(int32 refnum) {
    // The stream holds one use at most, and the destructor ends only that one, so a second
    // attachment by refnum is refused.
    if (mFile || mUse) return kMgErrArg;
    File fd = nullptr;
    void* use = nullptr;
    MgErr err = gByteStreamSeams.Now().useRefNum(refnum, &fd, &use);
    if (err) return err;
    err = Attach(fd);
    // When attaching fails the use is given back at once, since mUse stays null and the destructor
    // would not end it.
    if (err)
        gByteStreamSeams.Now().endUse(use);
    else
        mUse = use;
    return err;
}

// Positions below 1024 use the window at 0. Position 3000 rounds down to 2048, so the window
// starts at 2028 and the window position is 972. It comes out at 1043 at most, which leaves at
// least 21 bytes of the window from there on.
void FileByteStream::Anchor(int32 position) {
    int32 offset = position / kWindowGrain * kWindowGrain;
    if (offset > 0) offset -= kWindowLead;
    // The bytes in mWindow belong to the old offset. When the offset is unchanged they stay usable
    // and are not read again.
    if (offset != mWinOffset) mLoaded = false;
    mWinOffset = offset;
    mWinPos = position - offset;
}

MgErr FileByteStream::Load() {
    // A loaded window must not be read again, because it may hold changes that are not yet in the
    // file.
    if (mLoaded) return kMgErrNone;
    if (!mFile) return kMgErrArg;
    // Window position plus remaining count is the distance from the window's start to the file's
    // end. In a file of 2000 bytes at position 1500 that is 496 + 500 = 996, and the other 68
    // bytes are zeroed below. The sum is taken in 64 bits because the remaining count can be close
    // to the int32 limit.
    const int32 want = int32(std::min<int64>(int64(mWinPos) + mRemaining, kWindowSize));
    MgErr err = FMSeek(mFile, mWinOffset, kFMFromStart);
    int32 got = 0;
    if (!err && want > 0) err = FMRead(mFile, want, &got, mWindow);
    // Reaching the end of the file here only means a partly filled window, so it is not an error.
    if (err == kMgErrEOF) err = kMgErrNone;
    if (got < kWindowSize) std::memset(mWindow + got, 0, size_t(kWindowSize - got));
    FMSeek(mFile, mWinOffset, kFMFromStart);
    if (!err) mLoaded = true;
    return err;
}

MgErr FileByteStream::Flush() {
    if (!mDirty || !mFile) return kMgErrNone;
    const int32 want = int32(std::min<int64>(int64(mWinPos) + mRemaining, kWindowSize));
    MgErr err = FMSeek(mFile, mWinOffset, kFMFromStart);
    int32 put = 0;
    if (!err && want > 0) err = FMWrite(mFile, want, &put, mWindow);
    if (!err) err = FFlush(mFile);
    FMSeek(mFile, mWinOffset, kFMFromStart);
    // Cleared even after a failed write, so the error is returned once and the write is not tried
    // again. mLoaded is left alone, so the window can go on serving reads.
    mDirty = false;
    return err;
}

MgErr FileByteStream::Move(int32 n) {
    if (n == 0) return kMgErrNone;
    const int32 target = mWinPos + n;
    mRemaining -= n;
    if (mRemaining < 0) mRemaining = 0;
    // Inside this range only the position changes. In the window at 1004, a target of 1023 stays
    // there, while 1024 goes through Anchor, which may still choose the same offset.
    if (target >= 1 && target <= kWindowGrain - 1) {
        mWinPos = target;
        return kMgErrNone;
    }
    const MgErr err = Flush();
    Anchor(mWinOffset + target);
    return err;
}

MgErr FileByteStream::Skip(int32 n) {
    if (!mFile) return kMgErrArg;
    if (n == 0) return kMgErrNone;
    MgErr result = kMgErrNone;
    if (n > mRemaining) {
        n = mRemaining;
        result = kMgErrEOF;
    }
    // Tell() is the distance back to the file's start. A step limited at either end is still made,
    // and the end error then tells the caller that it was shortened.
    if (n < -Tell()) {
        n = -Tell();
        result = kMgErrEOF;
    }
    const MgErr err = Move(n);
    return err ? err : result;
}

MgErr FileByteStream::PeekByte(uChar* b) {
    *b = 0;
    if (!mFile) return kMgErrArg;
    if (mRemaining <= 0) return kMgErrEOF;
    // Pending changes go to the file before any byte is handed out; the window itself stays
    // loaded, so Load usually has nothing to do.
    MgErr err = Flush();
    if (!err) err = Load();
    if (err) return err;
    *b = mWindow[mWinPos];
    return kMgErrNone;
}

MgErr FileByteStream::ReadByte(uChar* b) {
    const MgErr err = PeekByte(b);
    return err ? err : Move(1);
}

MgErr FileByteStream::Read(int32 n, int32* nread, void* dst) {
    if (nread) *nread = 0;
    if (!mFile || n < 0) return kMgErrArg;
    MgErr err = Flush();
    if (err) return err;
    MgErr result = kMgErrNone;
    if (n > mRemaining) {
        n = mRemaining;
        result = kMgErrEOF;
    }
    if (n == 0) return result;
    // At window position 500, up to 564 bytes come from the window. A request for 565 goes
    // straight from the file to dst, which is right only because the flush above has put pending
    // changes into the file.
    if (mWinPos + n <= kWindowSize) {
        err = Load();
        if (err) return err;
        std::memcpy(dst, mWindow + mWinPos, size_t(n));
        if (nread) *nread = n;
        err = Move(n);
        return err ? err : result;
    }
    int32 got = 0;
    err = FMSeek(mFile, Tell(), kFMFromStart);
    if (!err) err = FMRead(mFile, n, &got, static_cast<UPtr>(dst));
    FMSeek(mFile, mWinOffset, kFMFromStart);
    if (nread) *nread = got;
    // Moves by what was received and not by what was asked for, so the position stays correct
    // after a short or failed read.
    const MgErr moved = Move(got);
    if (err) return err;
    return moved ? moved : result;
}

MgErr FileByteStream::PutByte(uChar b) {
    // One byte fits in the window at any position, so this takes the buffered branch of Write.
    return Write(&b, 1);
}

MgErr FileByteStream::Write(const void* src, int32 n) {
    if (!mFile || n < 0) return kMgErrArg;
    if (n == 0) return kMgErrNone;
    if (mWinPos + n <= kWindowSize) {
        // The window must hold the file's bytes around the change before it
        // is written back whole.
        MgErr err = Load();
        if (err) return err;
        std::memcpy(mWindow + mWinPos, src, size_t(n));
        mDirty = true;
        // Bytes written past the end extend the file: the remaining count
        // then ends at the new end.
        const int32 grow = std::max<int32>(n - mRemaining, 0);
        // With 4 bytes remaining, writing 10 gives a growth of 6; the count becomes 10 and Move
        // brings it down to 0.
        mRemaining += grow;
        return Move(n);
    }
    // Earlier changes in the window must reach the file first. Written later, the old window could
    // overwrite the new bytes where the two overlap.
    MgErr err = Flush();
    int32 put = 0;
    if (!err) err = FMSeek(mFile, Tell(), kFMFromStart);
    if (!err) err = FMWrite(mFile, n, &put, static_cast<ConstUPtr>(src));
    if (!err) err = FFlush(mFile);
    mRemaining += std::max<int32>(put - mRemaining, 0);
    // The direct write may have changed file bytes that the window also covers, so its copy can no
    // longer be used.
    mLoaded = false;
    // Taken before Anchor, since Tell() is computed from the window fields that Anchor changes.
    // Only bytes really written count, even after an error.
    const int32 target = Tell() + put;
    mRemaining -= put;
    Anchor(target);
    mLoaded = false;
    FMSeek(mFile, mWinOffset, kFMFromStart);
    return err;
}

MgErr FileByteStream::Fill(uChar b, int32 n) {
    if (n < 0) {
        DWarnInternal("invalid number of bytes: %d", int(n));
        return kMgErrNone;
    }
    // Stops at the first error, with the bytes before it already accepted.
    for (int32 i = 0; i < n; i++) {
        const MgErr err = PutByte(b);
        if (err) return err;
    }
    return kMgErrNone;
}

MgErr FileByteStream::VPrintf(ConstCStr fmt, va_list args) {
    if (!mFile) return kMgErrArg;
    Flush();
    const int32 fmtLen = int32(std::strlen(fmt));
    va_list count;
    // Formatting uses up a va_list, and the text is formatted twice: once without a buffer to
    // learn its length and once into a block of that size. The measuring pass therefore gets its
    // own copy.
    va_copy(count, args);
    const int32 len = SPrintfv(nullptr, 0, fmt, fmtLen, count);
    va_end(count);
    if (len <= 0) return kMgErrNone;
    UPtr block = DSNewPtr(len);
    if (!block) return -1;
    SPrintfv(reinterpret_cast<CStr>(block), len, fmt, fmtLen, args);
    int32 put = 0;
    MgErr err = FMSeek(mFile, Tell(), kFMFromStart);
    if (!err) err = FMWrite(mFile, len, &put, block);
    DSDisposePtr(block);
    mRemaining += std::max<int32>(put - mRemaining, 0);
    mLoaded = false;
    const int32 target = Tell() + put;
    mRemaining -= put;
    Anchor(target);
    mLoaded = false;
    FMSeek(mFile, mWinOffset, kFMFromStart);
    // A short write counts as a failure even without an error code, but the position has still
    // moved by the bytes written.
    return err || put != len ? -1 : kMgErrNone;
}

uChar* FileByteStream::Advance(int32 n) {
    if (!mFile || n < 0 || n > mRemaining) return nullptr;
    // Besides updating the file, this leaves the window clean, so the moves below cannot write it
    // back after its bytes have been shifted or replaced.
    if (Flush()) return nullptr;
    if (mWinPos + n <= kWindowSize) {
        if (Load()) return nullptr;
        uChar* p = mWindow + mWinPos;
        // Moving may re-anchor the window; keep the bytes where the pointer
        // points by copying them to the front first when that happens.
        const int32 target = mWinPos + n;
        if (target >= 1 && target <= kWindowGrain - 1) {
            Move(n);
            return p;
        }
        // From window position 1000, 30 bytes give a target of 1030, outside the range Move keeps,
        // so they are handed out from the front of the window.
        std::memmove(mWindow, p, size_t(n));
        Move(n);
        // Needed even when Anchor keeps the same offset, because the window no longer matches the
        // file's bytes there.
        mLoaded = false;
        return mWindow;
    }
    int32 got = 0;
    if (n <= kWindowSize - 1) {
        // The request runs past the window's end, so Read takes its direct branch and fills
        // mWindow from the file, using it as plain storage. It is marked unloaded afterwards for
        // that reason.
        const MgErr err = Read(n, &got, mWindow);
        mLoaded = false;
        return err || got != n ? nullptr : mWindow;
    }
    // One block is held at a time, so a pointer from an earlier large request ends here.
    ReleaseAdvance();
    mAdvanceBlock = DSNewPtr(n);
    if (!mAdvanceBlock) return nullptr;
    const MgErr err = Read(n, &got, mAdvanceBlock);
    if (err || got != n) {
        ReleaseAdvance();
        return nullptr;
    }
    return mAdvanceBlock;
}

void FileByteStream::ReleaseAdvance() {
    // Only large requests own a block. It is cleared after disposal, so calling this again does
    // nothing.
    if (mAdvanceBlock) DSDisposePtr(mAdvanceBlock);
    mAdvanceBlock = nullptr;
}
