// Random-access byte streams over memory and over an open file.
//
// Results are MgErr: 0, 1 for a stream without storage or a negative count,
// 4 at the end. Streams are made on the stack by their users and belong to
// one thread at a time.
//
//     MemByteStream s(buf, size);
//     s.Printf("%d items", n);
//     FileByteStream f;
//     f.Attach(file);                   // window of 1064 bytes onto the file
//     f.Write(bytes, 10);               // left positioned at the end when destroyed
#pragma once

#include <cstdarg>
#include <typeinfo>

#include "mgsource/files/filemgr.h"
#include "qxtypes.h"

class ByteStream {
public:
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    virtual ~ByteStream() = default;

    virtual int32 Tell() = 0;
    virtual bool IsValid() = 0;
    virtual MgErr Skip(int32 n) = 0;
    virtual MgErr PeekByte(uChar* b) = 0;
    virtual MgErr ReadByte(uChar* b) = 0;
    virtual MgErr Read(int32 n, int32* nread, void* dst) = 0;
    virtual MgErr PutByte(uChar b) = 0;
    virtual MgErr Write(const void* src, int32 n) = 0;
    virtual MgErr Fill(uChar b, int32 n) = 0;
    // Formats with the engine's printf and advances by the formatted length.
    MgErr Printf(ConstCStr fmt, ...);
    virtual MgErr VPrintf(ConstCStr fmt, va_list args) = 0;
    // Pointer to the next n bytes (valid until the next operation), or null.
    virtual uChar* Advance(int32 n) = 0;
    virtual void ReleaseAdvance() = 0;
};

class MemByteStream final : public ByteStream {
public:
    MemByteStream() = default;
    MemByteStream(void* data, int32 length);
    // Over a long string's bytes; empty for a null handle.
    explicit MemByteStream(LStrHandle text);
    void SetLStr(LStrHandle text);

    int32 Tell() override { return int32(mCurrent - mStart); }
    bool IsValid() override { return mStart != nullptr; }
    int32 Remaining() const { return mRemaining; }
    // The next byte's address; Remaining() bytes follow it in place.
    const uChar* Cursor() const { return mCurrent; }
    // The stream itself when it is a memory stream, else null: a type
    // comparison, cheaper than a cast search.
    static MemByteStream* From(ByteStream* s) {
        return s && typeid(*s) == typeid(MemByteStream) ? static_cast<MemByteStream*>(s) : nullptr;
    }
    // Moves past n of the bytes at Cursor(), 0 <= n <= Remaining(): Skip
    // without its checks, for readers that measured the bytes in place.
    void Consume(int32 n) {
        mCurrent += n;
        mRemaining -= n;
    }
    MgErr Skip(int32 n) override;
    MgErr PeekByte(uChar* b) override;
    MgErr ReadByte(uChar* b) override;
    MgErr Read(int32 n, int32* nread, void* dst) override;
    MgErr PutByte(uChar b) override;
    MgErr Write(const void* src, int32 n) override;
    MgErr Fill(uChar b, int32 n) override;
    MgErr VPrintf(ConstCStr fmt, va_list args) override;
    uChar* Advance(int32 n) override;
    void ReleaseAdvance() override {}

private:
    int32 mRemaining = 0;
    uChar* mStart = nullptr;
    uChar* mCurrent = nullptr;
};

// AttachRefNum resolves a diagram file refnum to its file descriptor
// through gByteStreamSeams (bytestreamseams.h) and holds the refnum's use
// until the stream ends.

class FileByteStream final : public ByteStream {
public:
    static constexpr int32 kWindowSize = 1064;
    static constexpr int32 kWindowGrain = 1024;
    static constexpr int32 kWindowLead = 20;

    FileByteStream() = default;
    ~FileByteStream() override;
    // Starts at the file's current position; the descriptor stays the
    // caller's.
    MgErr Attach(File file);
    MgErr AttachRefNum(int32 refnum);

    int32 Tell() override { return mWinOffset + mWinPos; }
    bool IsValid() override { return mFile != nullptr; }
    int32 Remaining() const { return mRemaining; }
    int32 WindowOffset() const { return mWinOffset; }
    int32 WindowPosition() const { return mWinPos; }
    MgErr Skip(int32 n) override;
    MgErr PeekByte(uChar* b) override;
    MgErr ReadByte(uChar* b) override;
    MgErr Read(int32 n, int32* nread, void* dst) override;
    MgErr PutByte(uChar b) override;
    MgErr Write(const void* src, int32 n) override;
    MgErr Fill(uChar b, int32 n) override;
    MgErr VPrintf(ConstCStr fmt, va_list args) override;
    uChar* Advance(int32 n) override;
    void ReleaseAdvance() override;

private:
    void Anchor(int32 position);
    MgErr Load();
    MgErr Flush();
    // Moves by n (already limited) and re-anchors when the window is left.
    MgErr Move(int32 n);

    int32 mRemaining = 0;
    bool mLoaded = false;
    bool mDirty = false;
    File mFile = nullptr;
    void* mUse = nullptr; // the refnum's use, from AttachRefNum
    uChar mWindow[kWindowSize] = {};
    UPtr mAdvanceBlock = nullptr;
    int32 mWinPos = 0;
    int32 mWinOffset = 0;
};
