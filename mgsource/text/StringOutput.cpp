// Text sinks: the StringOutput base (re-entrancy flag and message count),
// log file names, the file sink over the C run time's streams, the debug
// sink whose messages become DPrintf reports, and the file-load timing log.
//
// Calls the printf engine (every message is formatted with SPrintfv), the
// kernel stand-in for TMPDIR, the program's file name and fopen of drive
// paths, the thread manager's millisecond clock and the debug reports.
// Sinks are not locked: each belongs to one thread at a time. The timing log
// is a process-wide object used by the loader's one thread without a lock,
// as its callers expect.

#include "mgsource/text/StringOutput.h"

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/threads/thread.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace {

// Appends text to buf (NUL-terminated, kSize bytes) or throws "Path too
// long" when it would not fit with its NUL.
void AppendOrThrow(char* buf, const char* text, size_t n) {
    size_t have = std::strlen(buf);
    if (have + n + 1 > size_t(LogFileName::kSize)) throw QXExcept(7, "Path too long", __FILE__, __LINE__);
    std::memcpy(buf + have, text, n);
    buf[have + n] = 0;
}

void AppendOrThrow(char* buf, const char* text) {
    AppendOrThrow(buf, text, std::strlen(text));
}

bool EndsWithSeparator(const char* text) {
    size_t n = std::strlen(text);
    return n > 0 && (text[n - 1] == '\\' || text[n - 1] == '/');
}

// The timing log.
int32 gLoadLogEnabled = 0;
FileStringOutput* gLoadLog = nullptr;

} // namespace

// ---- StringOutput -------------------------------------------------------

void StringOutput::Open(int32) {}

void StringOutput::Flush() {}

int32 StringOutput::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32 n = VPrintf(format, args);
    va_end(args);
    return n;
}

int32 StringOutput::VPrintf(const char* format, va_list args) {
    if (mInMessage) return mCount;
    mInMessage = 1;
    Write(format, args);
    mInMessage = 0;
    return ++mCount;
}

int32 StringOutput::FormatInto(char* buf, int32 size, const char* format, va_list args) {
    if (!buf || size <= 0) return 0;
    int32 n = 0;
    if (format) n = SPrintfv(buf, size - 1, format, int32(std::strlen(format)), args);
    if (n < 0) n = 0;
    if (n > size - 1) n = size - 1;
    buf[n] = 0;
    return n;
}

// ---- LogFileName --------------------------------------------------------

LogFileName* LogFileName::Clone() const {
    return new (std::nothrow) LogFileName(*this);
}

LogFileName* NewLogFileName(int32 kind, const char* name, bool addExtension) {
    if (!name) throw QXExcept(kMgErrArg, "inFilename is NULL", __FILE__, __LINE__);
    char text[LogFileName::kSize] = "";
    if (kind == kLogInTempDir || kind == kLogInTempDirToo) {
        char tmp[LogFileName::kSize] = "";
        pl::DWORD n = pl::GetEnvironmentVariableA("TMPDIR", tmp, sizeof tmp);
        if (n >= sizeof tmp) throw QXExcept(7, "Path too long", __FILE__, __LINE__);
        tmp[n] = 0;
        AppendOrThrow(text, tmp);
        // A folder text without its closing separator would run into the name.
        if (tmp[0] && !EndsWithSeparator(tmp)) AppendOrThrow(text, "\\");
    } else if (kind == kLogInProgramDir) {
        DPrintf("You shouldn't be using this option in Quorvex");
        char module[LogFileName::kSize] = "";
        pl::DWORD n = pl::GetModuleFileNameA(nullptr, module, sizeof module);
        if (n == 0) throw QXExcept(7, "GetModuleFileName failed", __FILE__, __LINE__);
        if (n >= sizeof module - 1) throw QXExcept(7, "Path too long", __FILE__, __LINE__);
        char* slash = std::strrchr(module, '\\');
        if (slash)
            slash[0] = 0;
        else
            module[0] = 0;
        AppendOrThrow(text, module);
        AppendOrThrow(text, "\\");
    }
    AppendOrThrow(text, name);
    if (addExtension) AppendOrThrow(text, ".txt");
    auto* result = new (std::nothrow) LogFileName;
    if (result) std::memcpy(result->mText, text, sizeof text);
    return result;
}

// ---- FileStringOutput ---------------------------------------------------

FileStringOutput* NewFileStringOutput(const LogFileName* name) {
    if (!name) return nullptr;
    LogFileName* copy = name->Clone();
    if (!copy) return nullptr;
    auto* out = new (std::nothrow) FileStringOutput(copy);
    if (!out) delete copy;
    return out;
}

FileStringOutput::~FileStringOutput() {
    if (mStream) std::fclose(mStream);
    delete mName;
}

void FileStringOutput::Open(int32 mode) {
    if (mStream) {
        std::fclose(mStream);
        mStream = nullptr;
        mOpened = 0;
    }
    if (!mName) return;
    mStream = pl::fopen(mName->Name(), mode ? "a" : "w");
    mOpened = mStream ? 1 : 0;
}

void FileStringOutput::Flush() {
    if (mStream) std::fflush(mStream);
}

void FileStringOutput::Write(const char* format, va_list args) {
    if (!mOpened || !mStream || !format) return;
    int32 fmtLen = int32(std::strlen(format));
    va_list sizing;
    va_copy(sizing, args);
    int32 n = SPrintfv(nullptr, 0, format, fmtLen, sizing);
    va_end(sizing);
    if (n < 0 || n > kLineSize - 1) return; // too long for the line buffer: dropped
    FormatInto(mLine, kLineSize, format, args);
    std::fputs(mLine, mStream);
}

// ---- DebugStringOutput --------------------------------------------------

void DebugStringOutput::Write(const char* format, va_list args) {
    int32 n = FormatInto(mBuffer, kBufferSize, format, args);
    while (n > 0 && (mBuffer[n - 1] == '\r' || mBuffer[n - 1] == '\n'))
        mBuffer[--n] = 0;
    DPrintf("%s", mBuffer);
}

// ---- File-load timing log -----------------------------------------------

MgErr FileLoadLogOpen(const char* name) {
    LogFileName* logName = nullptr;
    try {
        logName = NewLogFileName(kLogInTempDir, name, false);
    } catch (...) {
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
    if (!logName) return kMgErrMemFull;
    DPrintf("Writing File Load Timing Log to %s", logName->Name());
    FileStringOutput* out = NewFileStringOutput(logName);
    delete logName;
    if (!out) return kMgErrMemFull;
    delete gLoadLog;
    gLoadLog = out;
    gLoadLog->Open(0);
    gLoadLogEnabled = 1;
    return kMgErrNone;
}

void FileLoadLogClose() {
    gLoadLogEnabled = 0;
    delete gLoadLog;
    gLoadLog = nullptr;
}

bool FileLoadLogIsOpen() {
    return gLoadLogEnabled && gLoadLog && gLoadLog->IsOpen();
}

void FileLoadLogPhase(const char* phase, ConstPStr file) {
    if (!FileLoadLogIsOpen()) return;
    char fileText[256] = "";
    if (file) {
        std::memcpy(fileText, file + 1, file[0]);
        fileText[file[0]] = 0;
    }
    gLoadLog->Printf("File:\t%s\tPhase:\t%s\tTimestamp:\t%d\n", fileText, phase ? phase : "", int(MilliSecs()));
    gLoadLog->Flush();
}
