// Sequential writers: each Reserve hands out a pointer to the next n
// writable bytes of a fixed buffer, a growing AZ handle or a file; the base
// OutputBuf only counts, so a writer can size its output exactly before
// allocating anything:
//
//     OutputBuf counter;
//     WriteAll(&counter);                     // Reserve returns null, counts
//     HandleOutputBuf out(counter.GetSize());
//     WriteAll(&out);
//     UHandle h = out.DetachHandle(true);     // exactly GetSize bytes, caller owns
//
// The first error sticks: every later Reserve answers null with it, and the
// destructor reports it once more ("<class> finished with %d error").
// Objects are not locked; one thread uses a writer at a time.
#pragma once

#include "mgsource/files/filemgr.h"
#include "qxtypes.h"

class OutputBuf {
public:
    OutputBuf() = default;
    OutputBuf(const OutputBuf&) = delete;
    OutputBuf& operator=(const OutputBuf&) = delete;

    // Pointer to n writable bytes valid until the next Reserve; the counting
    // base adds n, sets *error to 0 and returns null.
    virtual uChar* Reserve(int32 n, MgErr* error);
    virtual int32 GetSize() { return mCount; }
    // True for the counting base, which keeps no bytes.
    virtual bool CountsOnly() const { return true; }
    virtual ~OutputBuf() = default;

private:
    int32 mCount = 0;
};

// Into a caller's buffer of fixed capacity; 74 when a request does not fit.
class StaticOutputBuf final : public OutputBuf {
public:
    StaticOutputBuf(void* buffer, int32 capacity);
    ~StaticOutputBuf() override;
    uChar* Reserve(int32 n, MgErr* error) override;
    int32 GetSize() override { return mUsed; }
    bool CountsOnly() const override { return false; }
    MgErr Error() const { return mError; }

private:
    MgErr mError = kMgErrNone;
    uChar* mBuffer = nullptr;
    int32 mCapacity = 0;
    int32 mUsed = 0;
};

// Into an AZ handle grown in steps of 4096 bytes beyond the need.
class HandleOutputBuf final : public OutputBuf {
public:
    explicit HandleOutputBuf(int32 initialSize); // no memory: error 2, capacity 0
    ~HandleOutputBuf() override;
    uChar* Reserve(int32 n, MgErr* error) override;
    int32 GetSize() override { return mUsed; }
    bool CountsOnly() const override { return false; }
    MgErr Error() const { return mError; }
    // The handle trimmed to the bytes used; null when an error is pending
    // (error 1 without a handle). With giveUp the caller owns it, else the
    // writer still frees it.
    UHandle DetachHandle(Bool32 giveUp);

private:
    MgErr mError = kMgErrNone;
    UHandle mHandle = nullptr;
    int32 mCapacity = 0;
    int32 mUsed = 0;
};

// Into a file: each reservation is written with one call, at the next
// Reserve, Flush or Close.
class FileOutputBuf final : public OutputBuf {
public:
    // Creates or replaces the file; owned (closed at the end).
    explicit FileOutputBuf(Path path);
    // An open descriptor the caller keeps (only flushed at the end).
    explicit FileOutputBuf(File file);
    ~FileOutputBuf() override;
    uChar* Reserve(int32 n, MgErr* error) override;
    // Total bytes reserved.
    int32 GetSize() override { return mTotal; }
    bool CountsOnly() const override { return false; }
    MgErr Flush();
    MgErr Close();
    MgErr Error() const { return mError; }

private:
    void AllocateBuffer();

    MgErr mError = kMgErrNone;
    File mFile = nullptr;
    bool mOwned = false;
    UHandle mBuffer = nullptr;
    int32 mCapacity = 0;
    int32 mPending = 0;
    int32 mTotal = 0;
};
