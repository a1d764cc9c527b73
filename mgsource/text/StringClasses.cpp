// LStrOutput, the long-string text sink. Calls the memory manager (its DS
// handle) and the printf engine (two passes: measure, then write in place).
// No locks: a sink belongs to one thread at a time.

#include "mgsource/text/StringClasses.h"

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/sprintf.h"

namespace {

constexpr int32 kInitialSize = 68;

LStrHandle NewText() {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(kInitialSize));
    if (!h) throw QXExcept(kMgErrMemFull, "LStrOutput could not allocate LStr Handle", __FILE__, __LINE__);
    (*h)->cnt = 0;
    return h;
}

LStrHandle CopyText(LStrHandle src) {
    if (!src) return nullptr;
    UHandle h = reinterpret_cast<UHandle>(src);
    if (DSHandToHand(&h) != kMgErrNone || !h)
        throw QXExcept(kMgErrMemFull, "LStrOutput could not allocate LStr Handle", __FILE__, __LINE__);
    return reinterpret_cast<LStrHandle>(h);
}

} // namespace

LStrOutput::LStrOutput() : mText(NewText()) {}

LStrOutput::LStrOutput(const LStrOutput& other) : mText(CopyText(other.mText)), mEnabled(other.mEnabled) {}

LStrOutput& LStrOutput::operator=(const LStrOutput& other) {
    if (this == &other) return *this;
    LStrHandle copy = CopyText(other.mText);
    if (mText) DSDisposeHandle(reinterpret_cast<UHandle>(mText));
    mText = copy;
    mEnabled = other.mEnabled;
    return *this;
}

LStrOutput::~LStrOutput() {
    if (mText) DSDisposeHandle(reinterpret_cast<UHandle>(mText));
}

void LStrOutput::Open(int32) {}

void LStrOutput::Flush() {}

int32 LStrOutput::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32 n = VPrintf(format, args);
    va_end(args);
    return n;
}

int32 LStrOutput::VPrintf(const char* format, va_list args) {
    if (!mText || !mEnabled || !format) return 0;
    int32 fmtLen = int32(std::strlen(format));
    va_list sizing;
    va_copy(sizing, args);
    int32 n = SPrintfv(nullptr, 0, format, fmtLen, sizing);
    va_end(sizing);
    if (n <= 0) return 0;
    int32 count = (*mText)->cnt;
    if (DSSetHandleSize(reinterpret_cast<UHandle>(mText), count + n + 4) != kMgErrNone) return 0;
    int32 written = SPrintfv(reinterpret_cast<CStr>((*mText)->str + count), n, format, fmtLen, args);
    if (written != n) {
        // Both passes format the same arguments; a different length means the
        // engine or the arguments changed under us.
        DAbort("%s", "");
        return 0;
    }
    (*mText)->cnt = count + n;
    return n;
}

LStrHandle LStrOutput::DetachHandle() {
    LStrHandle h = mText;
    mText = nullptr;
    return h;
}

void LStrOutput::Clear() {
    if (!mText) return;
    if (DSSetHandleSize(reinterpret_cast<UHandle>(mText), kInitialSize) == kMgErrNone) (*mText)->cnt = 0;
}
