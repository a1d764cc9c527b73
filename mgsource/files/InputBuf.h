// Sequential readers: each Read hands out a pointer to the next n bytes of a
// memory block, a file or a long string.
//
//     MemInputBuf in(data, size);
//     MgErr err;
//     int32 got;
//     const uChar* p = in.Read(4, &err, nullptr);   // null and 74 past the end
//     p = in.Read(100, &err, &got);                 // cut to what is left; null, 0 at the end
//
// The first error sticks: every later Read answers null with it, and the
// destructor reports it once more ("<class> finished with %d error").
// Objects are not locked; one thread uses a reader at a time.
#pragma once

#include "mgsource/files/filemgr.h"
#include "qxtypes.h"

class InputBuf {
public:
    InputBuf() = default;
    InputBuf(const InputBuf&) = delete;
    InputBuf& operator=(const InputBuf&) = delete;

    // Pointer to the next n bytes, valid until the next Read or destruction;
    // null on error, for n 0, or at the end of data (with nread).
    virtual const uChar* Read(int32 n, MgErr* error, int32* nread) = 0;
    virtual int32 Tell() = 0;
    // -1 when an error is pending.
    virtual int32 GetSize() = 0;
    virtual ~InputBuf() = default;
};

// Over a caller's block, which must outlive the reader.
class MemInputBuf final : public InputBuf {
public:
    MemInputBuf(const void* block, int32 size); // null or 0 bytes: error 1
    ~MemInputBuf() override;
    const uChar* Read(int32 n, MgErr* error, int32* nread) override;
    int32 Tell() override { return mPosition; }
    int32 GetSize() override { return mError ? -1 : mSize; }
    MgErr Error() const { return mError; }

private:
    MgErr mError = kMgErrNone;
    const uChar* mBlock = nullptr;
    int32 mSize = 0;
    int32 mPosition = 0;
};

// Over a file, read ahead in a DS buffer (4096 bytes to start).
class FileInputBuf final : public InputBuf {
public:
    // Opens the file for reading, others may read; owned (closed at the end).
    explicit FileInputBuf(Path path);
    // An open descriptor the caller keeps; at destruction its position is
    // moved back over bytes read ahead but not handed out.
    explicit FileInputBuf(File file);
    ~FileInputBuf() override;
    const uChar* Read(int32 n, MgErr* error, int32* nread) override;
    // Bytes handed out so far.
    int32 Tell() override { return mTotal; }
    int32 GetSize() override;
    MgErr Error() const { return mError; }

private:
    void AllocateBuffer();

    File mFile = nullptr;
    bool mOwned = false;
    MgErr mError = kMgErrNone;
    UHandle mBuffer = nullptr;
    int32 mStart = 0; // first unread byte in the buffer
    int32 mEnd = 0;   // end of the buffered bytes
    int32 mCapacity = 0;
    int32 mTotal = 0;
};

// Over a long string, which the reader takes over (and disposes).
class LStrInputBuf final : public InputBuf {
public:
    // Takes *var and clears the caller's variable; a null handle: error 1.
    explicit LStrInputBuf(LStrHandle* var);
    ~LStrInputBuf() override;
    const uChar* Read(int32 n, MgErr* error, int32* nread) override;
    int32 Tell() override { return mPosition; }
    int32 GetSize() override;
    MgErr Error() const { return mError; }

private:
    LStrHandle mText = nullptr;
    MgErr mError = kMgErrNone;
    int32 mPosition = 0;
};
