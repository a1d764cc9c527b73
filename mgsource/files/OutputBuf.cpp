// Sequential writers: the counting base, a fixed buffer, a growing AZ handle
// and a file. Calls the memory manager (handles and the file writer's DS
// buffer), the file manager (create, write, close) and the debug reports (an
// error pending at destruction). No locks: a writer belongs to one thread at
// a time.
//
// Sizes are compared in 64 bits or against what remains, so that a request
// near 2^31 is refused instead of wrapping the used mark.

#include "mgsource/files/OutputBuf.h"

#include <algorithm>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"

namespace {

constexpr int32 kFileBufferSize = 4096;
constexpr int32 kGrowStep = 4096;
constexpr int64 kMaxSize = 0x7FFFFFFF;

// The start of a Reserve: hand out the pending error. True when the call
// must stop here (an error is pending or nothing is asked).
bool ReservePrologue(MgErr pending, int32 n, MgErr* error) {
    if (error) *error = pending;
    return pending != kMgErrNone || n == 0;
}

uChar* Fail(MgErr* sticky, MgErr err, MgErr* error) {
    *sticky = err;
    if (error) *error = err;
    return nullptr;
}

} // namespace

// ---- OutputBuf (counting) -----------------------------------------------

uChar* OutputBuf::Reserve(int32 n, MgErr* error) {
    if (error) *error = kMgErrNone;
    if (n > 0) mCount = int32(std::min<int64>(kMaxSize, int64(mCount) + n));
    return nullptr;
}

// ---- StaticOutputBuf ----------------------------------------------------

StaticOutputBuf::StaticOutputBuf(void* buffer, int32 capacity)
    : mBuffer(static_cast<uChar*>(buffer)), mCapacity(capacity < 0 ? 0 : capacity) {}

StaticOutputBuf::~StaticOutputBuf() {
    if (mError) DPrintf("StaticOutputBuf finished with %d error", int(mError));
}

uChar* StaticOutputBuf::Reserve(int32 n, MgErr* error) {
    if (ReservePrologue(mError, n, error)) return nullptr;
    if (n < 0) return Fail(&mError, kMgErrArg, error);
    if (!mBuffer) return Fail(&mError, kMgErrArg, error);
    if (n > mCapacity - mUsed) return Fail(&mError, kMgErrCorrupt, error);
    uChar* p = mBuffer + mUsed;
    mUsed += n;
    return p;
}

// ---- HandleOutputBuf ----------------------------------------------------

HandleOutputBuf::HandleOutputBuf(int32 initialSize) {
    if (initialSize < 0) initialSize = 0;
    mHandle = AZNewHandle(initialSize);
    if (mHandle)
        mCapacity = initialSize;
    else
        mError = kMgErrMemFull;
}

HandleOutputBuf::~HandleOutputBuf() {
    if (mHandle) AZDisposeHandle(mHandle);
    if (mError) DPrintf("HandleOutputBuf finished with %d error", int(mError));
}

uChar* HandleOutputBuf::Reserve(int32 n, MgErr* error) {
    if (ReservePrologue(mError, n, error)) return nullptr;
    if (n < 0) return Fail(&mError, kMgErrArg, error);
    if (!mHandle) return Fail(&mError, kMgErrArg, error);
    int64 need = int64(mUsed) + n;
    if (need > mCapacity) {
        int64 grown = std::min(need + kGrowStep, kMaxSize);
        if (need > kMaxSize) return Fail(&mError, kMgErrMemFull, error);
        if (MgErr err = AZSetHandleSize(mHandle, int32(grown))) return Fail(&mError, err, error);
        mCapacity = int32(grown);
    }
    uChar* p = *mHandle + mUsed;
    mUsed += n;
    return p;
}

UHandle HandleOutputBuf::DetachHandle(Bool32 giveUp) {
    if (mError) return nullptr;
    if (!mHandle) {
        mError = kMgErrArg;
        return nullptr;
    }
    if (MgErr err = AZSetHandleSize(mHandle, mUsed))
        mError = err;
    else
        mCapacity = mUsed;
    UHandle h = mHandle;
    if (giveUp) {
        mHandle = nullptr;
        mCapacity = 0;
    }
    return h;
}

// ---- FileOutputBuf ------------------------------------------------------

FileOutputBuf::FileOutputBuf(Path path) : mOwned(true) {
    mError = FCreateAlways(&mFile, path, FGetDefPerm(0666), kFMOpenReadWrite, kFMDenyNone, nullptr);
    if (mError) mFile = nullptr;
    AllocateBuffer();
}

FileOutputBuf::FileOutputBuf(File file) : mFile(file), mOwned(false) {
    AllocateBuffer();
}

void FileOutputBuf::AllocateBuffer() {
    mBuffer = DSNewHandle(kFileBufferSize);
    if (mBuffer)
        mCapacity = kFileBufferSize;
    else if (!mError)
        mError = kMgErrMemFull;
}

FileOutputBuf::~FileOutputBuf() {
    if (mOwned)
        Close();
    else
        Flush();
    if (mBuffer) DSDisposeHandle(mBuffer);
    if (mError) DPrintf("FileOutputBuf finished with %d error", int(mError));
}

uChar* FileOutputBuf::Reserve(int32 n, MgErr* error) {
    if (ReservePrologue(mError, n, error)) return nullptr;
    if (n < 0) return Fail(&mError, kMgErrArg, error);
    if (MgErr err = Flush()) return Fail(&mError, err, error);
    if (!mFile) return Fail(&mError, kMgErrArg, error);
    if (mCapacity < n) {
        if (MgErr err = DSSetHandleSize(mBuffer, n)) return Fail(&mError, err, error);
        mCapacity = n;
    }
    mPending = n;
    mTotal = int32(std::min<int64>(kMaxSize, int64(mTotal) + n));
    return *mBuffer;
}

MgErr FileOutputBuf::Flush() {
    if (mError || mPending == 0) return mError;
    if (!mFile) {
        mError = kMgErrArg;
        return mError;
    }
    int32 written = 0;
    MgErr err = FMWrite(mFile, mPending, &written, *mBuffer);
    if (!err && written < mPending) err = kMgErrEOF;
    mPending = 0;
    mError = err;
    return mError;
}

MgErr FileOutputBuf::Close() {
    Flush();
    if (mFile) {
        MgErr err = FMClose(mFile);
        if (!mError) mError = err;
        mFile = nullptr;
    }
    return mError;
}
