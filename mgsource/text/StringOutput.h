// Text sinks for debug and log messages.
//
//     LogFileName* name = NewLogFileName(kLogInTempDir, "trace", true);   // "<TMPDIR>\trace.txt"
//     FileStringOutput* out = NewFileStringOutput(name);                 // keeps its own copy
//     delete name;
//     out->Open(1);                                                       // 1 append, 0 replace
//     out->Printf("phase %d\n", 3);
//     delete out;
//
// A StringOutput drops a message raised while it is writing another (the
// re-entrancy flag), so that a report made while logging does not recurse
// into the same sink; it counts every message, written or dropped. Sinks are
// not locked: one thread uses a sink at a time.
//
// Also here: the debug string output (each message becomes a DPrintf report)
// and the file-load timing log ("LoadTrace.txt").
#pragma once

#include <cstdarg>
#include <cstdio>

#include "qxtypes.h"

class StringOutput {
public:
    StringOutput() = default;
    StringOutput(const StringOutput&) = delete;
    StringOutput& operator=(const StringOutput&) = delete;
    virtual ~StringOutput() = default;

    virtual void Open(int32 mode);
    // Both return the message count (dropped messages included).
    virtual int32 Printf(const char* format, ...);
    virtual int32 VPrintf(const char* format, va_list args);
    virtual void Flush();
    // The sink's own output of one message.
    virtual void Write(const char* format, va_list args) = 0;

    // Formats with the engine's printf into buf of size bytes (size - 1
    // characters at most), adds a NUL and returns the text's length.
    static int32 FormatInto(char* buf, int32 size, const char* format, va_list args);

    int32 MessageCount() const { return mCount; }

private:
    int32 mInMessage = 0;
    int32 mCount = 0;
};

// The name of a log file: C text of at most 288 characters.
class LogFileName {
public:
    static constexpr int32 kSize = 289;

    LogFileName() = default;
    LogFileName(const LogFileName&) = default;
    LogFileName& operator=(const LogFileName&) = default;
    virtual ~LogFileName() = default;
    // A new copy; null when memory is short.
    virtual LogFileName* Clone() const;
    virtual const char* Name() const { return mText; }

private:
    friend LogFileName* NewLogFileName(int32, const char*, bool);
    char mText[kSize] = "";
};

// Kinds of NewLogFileName.
enum : int32 {
    kLogInTempDir = 0,    // TMPDIR's folder, then the name
    kLogInProgramDir = 2, // the program's folder (not for this target; reported)
    kLogInTempDirToo = 3, // as 0
    kLogAsGiven = 1,      // any other kind: the name is the whole text
};

// Builds a log file's name; null when memory is short. Throws QXExcept 1
// "inFilename is NULL" for a null name, 7 "Path too long" when the text
// would not fit, 7 "GetModuleFileName failed" (kind 2). A separator is put
// between the folder and the name when the folder text lacks one.
LogFileName* NewLogFileName(int32 kind, const char* name, bool addExtension);

// Lines to a text file through the C run time's buffered streams (drive
// paths resolve on the target root).
class FileStringOutput final : public StringOutput {
public:
    static constexpr int32 kLineSize = 2048;

    ~FileStringOutput() override;
    // Opens for appending (mode non-zero) or replacing (0).
    void Open(int32 mode) override;
    void Flush() override;
    // Writes the message with fputs when open; drops one of 2048 bytes or more.
    void Write(const char* format, va_list args) override;
    bool IsOpen() const { return mOpened != 0; }
    const char* Name() const { return mName ? mName->Name() : ""; }

private:
    friend FileStringOutput* NewFileStringOutput(const LogFileName*);
    explicit FileStringOutput(LogFileName* ownedName) : mName(ownedName) {}

    std::FILE* mStream = nullptr;
    LogFileName* mName = nullptr;
    int32 mOpened = 0;
    char mLine[kLineSize] = "";
};

// A sink on a clone of the name (the caller keeps its own), closed until
// Open; null when memory is short.
FileStringOutput* NewFileStringOutput(const LogFileName* name);

// Each message becomes a DPrintf report "%s" of at most 511 characters,
// trailing CR and LF removed.
class DebugStringOutput final : public StringOutput {
public:
    static constexpr int32 kBufferSize = 512;
    void Write(const char* format, va_list args) override;

private:
    char mBuffer[kBufferSize] = "";
};

// The file-load timing log: "<TMPDIR>\<name>" replaced at each open.
// Application start-up opens it as "LoadTrace.txt" when "dumpLoadLog" is on.
constexpr const char kLoadTraceName[] = "LoadTrace.txt";
// 0, or the error of building the name (1, 7) or 2 when memory is short.
MgErr FileLoadLogOpen(const char* name);
void FileLoadLogClose();
// "File:\t%s\tPhase:\t%s\tTimestamp:\t%d\n" while the log is open.
void FileLoadLogPhase(const char* phase, ConstPStr file);
bool FileLoadLogIsOpen();
