// Sequential readers over memory, files and long strings. Calls the memory
// manager (the file reader's DS buffer), the file manager (open, read, seek,
// close) and the debug reports (an error pending at destruction). No locks:
// a reader belongs to one thread at a time.
//
// Every length is checked before it is used: a request is compared with the
// bytes that remain (never by adding to the position, which could wrap), and
// a long string's count is checked against its handle's real size, so a
// corrupt count reads as an overrun (74) rather than past the block.

#include "mgsource/files/InputBuf.h"

#include <algorithm>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"

namespace {

constexpr int32 kFileBufferSize = 4096;
constexpr int32 kReadAhead = 4096;

// The start of a Read: hand out the pending error and clear nread. True when
// the call must stop here (an error is pending or nothing is asked).
bool ReadPrologue(MgErr pending, int32 n, MgErr* error, int32* nread) {
    if (error) *error = pending;
    if (nread) *nread = 0;
    return pending != kMgErrNone || n == 0;
}

// Shared by the memory and long-string readers: the next n of size bytes
// from *position, with the end-of-data rules of both.
const uChar* ReadBlock(const uChar* base, int32 size, int32* position, int32 n, MgErr* sticky, MgErr* error,
                       int32* nread) {
    int32 remaining = size - *position; // 0 <= position <= size always holds
    if (n > remaining) {
        if (!nread) {
            *sticky = kMgErrCorrupt;
            if (error) *error = kMgErrCorrupt;
            return nullptr;
        }
        n = remaining;
        if (n == 0) return nullptr; // the end of data, no error
    }
    const uChar* p = base + *position;
    *position += n;
    if (nread) *nread = n;
    return p;
}

bool BadCount(int32 n, MgErr* sticky, MgErr* error) {
    if (n >= 0) return false;
    *sticky = kMgErrArg;
    if (error) *error = kMgErrArg;
    return true;
}

} // namespace

// ---- MemInputBuf --------------------------------------------------------

MemInputBuf::MemInputBuf(const void* block, int32 size) : mBlock(static_cast<const uChar*>(block)), mSize(size) {
    if (!block || size <= 0) {
        mError = kMgErrArg;
        mSize = 0;
    }
}

MemInputBuf::~MemInputBuf() {
    if (mError) DPrintf("MemInputBuf finished with %d error", int(mError));
}

const uChar* MemInputBuf::Read(int32 n, MgErr* error, int32* nread) {
    if (ReadPrologue(mError, n, error, nread)) return nullptr;
    if (BadCount(n, &mError, error)) return nullptr;
    return ReadBlock(mBlock, mSize, &mPosition, n, &mError, error, nread);
}

// ---- LStrInputBuf -------------------------------------------------------

LStrInputBuf::LStrInputBuf(LStrHandle* var) {
    if (var) {
        mText = *var;
        *var = nullptr;
    }
    if (!mText) mError = kMgErrArg;
}

LStrInputBuf::~LStrInputBuf() {
    if (mText) DSDisposeHandle(reinterpret_cast<UHandle>(mText));
    if (mError) DPrintf("LStrInputBuf finished with %d error", int(mError));
}

int32 LStrInputBuf::GetSize() {
    if (mError || !mText || !*mText) return -1;
    return (*mText)->cnt;
}

const uChar* LStrInputBuf::Read(int32 n, MgErr* error, int32* nread) {
    if (ReadPrologue(mError, n, error, nread)) return nullptr;
    if (BadCount(n, &mError, error)) return nullptr;
    if (!*mText) {
        mError = kMgErrArg;
        if (error) *error = mError;
        return nullptr;
    }
    int32 count = (*mText)->cnt;
    // The count is data: it must be 0 <= count <= the bytes the block holds
    // after the count word. A negative one is the end of data with nread.
    int32 blockBytes = DSGetHandleSize(reinterpret_cast<UHandle>(mText)) - int32(sizeof(int32));
    if (count < 0) {
        if (!nread) {
            mError = kMgErrCorrupt;
            if (error) *error = mError;
        }
        return nullptr;
    }
    if (count > blockBytes) {
        mError = kMgErrCorrupt;
        if (error) *error = mError;
        return nullptr;
    }
    return ReadBlock((*mText)->str, count, &mPosition, n, &mError, error, nread);
}

// ---- FileInputBuf -------------------------------------------------------

FileInputBuf::FileInputBuf(Path path) : mOwned(true) {
    mError = FMOpen(&mFile, path, kFMOpenRead, kFMDenyWrite);
    if (mError) mFile = nullptr;
    AllocateBuffer();
}

FileInputBuf::FileInputBuf(File file) : mFile(file), mOwned(false) {
    if (!file) mError = kMgErrArg;
    AllocateBuffer();
}

void FileInputBuf::AllocateBuffer() {
    mBuffer = DSNewHandle(kFileBufferSize);
    if (mBuffer)
        mCapacity = kFileBufferSize;
    else if (!mError)
        mError = kMgErrMemFull;
}

FileInputBuf::~FileInputBuf() {
    if (mBuffer) DSDisposeHandle(mBuffer);
    if (mFile) {
        if (mOwned) {
            MgErr err = FMClose(mFile);
            if (!mError) mError = err;
        } else if (mEnd > mStart) {
            // Leave the caller's file just after the bytes handed out.
            FMSeek(mFile, -(mEnd - mStart), kFMFromCurrent);
        }
    }
    if (mError) DPrintf("FileInputBuf finished with %d error", int(mError));
}

int32 FileInputBuf::GetSize() {
    if (mError || !mFile) return -1;
    int32 size = 0;
    if (FGetEOF(mFile, &size) != kMgErrNone) return -1;
    return size;
}

const uChar* FileInputBuf::Read(int32 n, MgErr* error, int32* nread) {
    if (ReadPrologue(mError, n, error, nread)) return nullptr;
    if (BadCount(n, &mError, error)) return nullptr;
    if (!mFile || !mBuffer) {
        if (!mError) mError = kMgErrArg;
        if (error) *error = mError;
        return nullptr;
    }
    if (mCapacity < n) {
        // The buffer never grows beyond what the file still holds: a count
        // read from a corrupt file must not become an allocation of its size.
        int32 size = 0, pos = 0;
        if (FGetEOF(mFile, &size) == kMgErrNone && FMTell(mFile, &pos) == kMgErrNone) {
            const int64 left = int64(mEnd - mStart) + std::max<int64>(0, int64(size) - pos);
            if (n > left) {
                if (!nread) {
                    mError = kMgErrEOF;
                    if (error) *error = mError;
                    return nullptr;
                }
                n = int32(left);
            }
        }
    }
    if (mCapacity < n) {
        MgErr err = DSSetHandleSize(mBuffer, n);
        if (err) {
            mError = err;
            if (error) *error = err;
            return nullptr;
        }
        mCapacity = n;
    }
    int32 buffered = mEnd - mStart;
    if (mCapacity - mStart < n) {
        std::memmove(*mBuffer, *mBuffer + mStart, size_t(buffered));
        mStart = 0;
        mEnd = buffered;
    }
    if (buffered < n) {
        int64 ask = std::min<int64>(int64(mCapacity) - mEnd, int64(n) + kReadAhead);
        int32 got = 0;
        MgErr err = FMRead(mFile, int32(ask), &got, *mBuffer + mEnd);
        if (got > 0) mEnd += got;
        buffered = mEnd - mStart;
        if (err == kMgErrEOF && (buffered >= n || nread)) err = kMgErrNone;
        mError = err;
        if (err) {
            if (error) *error = err;
            return nullptr;
        }
    }
    int32 count = std::min(n, buffered);
    if (count == 0) return nullptr; // the end of the file, reported through nread
    const uChar* p = *mBuffer + mStart;
    mStart += count;
    mTotal += count;
    if (nread) *nread = count;
    return p;
}
