// Exceptions and call stacks: QXExcept, the catch-all converter, the
// frame-pointer stack walk and its (nameless) symbol resolution, and the
// shell-shortcut entry points, which have nothing to do on a target without
// a shell.
//
// Calls the printf engine (the exception text) and the debug reports (the
// one internal warning of the converter). Keeps no lock: captures and
// exceptions belong to the thread that makes them; the module handle is
// written once during start-up.
//
// The walk trusts nothing it reads. It only follows frame pointers that lie
// inside the calling thread's own stack, above the walker's frame and
// strictly increasing, so a corrupt or foreign chain ends the walk instead
// of faulting or looping.

#include "mgsource/debug/qxexcept.h"

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/sprintf.h"
#include "platform/threads.h"

namespace {

void* gModule = nullptr;

void CopyCut(char* dst, size_t size, const char* src) {
    if (!src) src = "";
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Walks the frame chain starting at fp into the capture's buffer. lowest is
// the lowest address a frame may have: the walker's own frame, since every
// live caller's frame lies above it. The saved words are read without the
// address sanitizer: they are outside every instrumented object, but inside
// the thread's mapped stack, which the checks below guarantee.
__attribute__((no_sanitize_address, noinline)) int32 Walk(uInt32* out, int32 capacity, uintptr_t fp, uintptr_t ip,
                                                          int32 skip, uintptr_t lowest) {
    int32 count = 0;
    if (ip != 0) {
        if (skip <= 0 && capacity > 0)
            out[count++] = uInt32(ip);
        else
            --skip;
    }
    uintptr_t low = 0, high = 0;
    if (!pl::ThreadStackBounds(&low, &high)) return count;
    if (lowest > low) low = lowest;
    while (count < capacity) {
        // Both words [fp] and [fp + 4] inside the stack, aligned.
        if (fp < low || fp % 4 != 0 || fp > high - 8) break;
        const volatile uInt32* frame = reinterpret_cast<const volatile uInt32*>(fp);
        uintptr_t next = frame[0];
        uInt32 ret = frame[1];
        if (ret == 0) break;
        if (skip > 0)
            --skip;
        else
            out[count++] = ret;
        // Callers' frames lie strictly above; anything else ends the chain.
        if (next <= fp) break;
        fp = next;
    }
    return count;
}

} // namespace

// ---- CallStack ----------------------------------------------------------

__attribute__((noinline)) void CallStack::Capture(int32 skip) {
    uintptr_t fp = uintptr_t(__builtin_frame_address(0));
    mDepth = Walk(Buffer(), Capacity(), fp, 0, skip, fp);
}

__attribute__((noinline)) void CallStack::CaptureFrom(void* framePointer, void* instructionPointer, int32 skip) {
    uintptr_t own = uintptr_t(__builtin_frame_address(0));
    uintptr_t fp = framePointer ? uintptr_t(framePointer) : own;
    mDepth = Walk(Buffer(), Capacity(), fp, uintptr_t(instructionPointer), skip, own);
}

StackFrames* CallStack::GetFrames() const {
    return new StackFrames(Buffer(), mDepth);
}

// ---- StackFrames --------------------------------------------------------

StackFrames::StackFrames(const uInt32* addresses, int32 count) {
    if (count < 0) count = 0;
    mAddresses = new uInt32[size_t(count) + 1];
    if (count > 0) std::memcpy(mAddresses, addresses, sizeof(uInt32) * size_t(count));
    mCount = count;
    mCapacity = count;
}

StackFrames::~StackFrames() {
    delete[] mAddresses;
}

void StackFrames::SetOption(int32 option) {
    mOption = option;
}

ResolvedFrameTable* StackFrames::Resolve() {
    auto* table = new ResolvedFrameTable{0, mCount, nullptr};
    try {
        table->entries = new ResolvedFrame[size_t(mCount) + 1];
    } catch (...) {
        delete table;
        throw;
    }
    for (int32 i = 0; i < mCount; ++i) {
        char name[50];
        uInt32 offset = 0;
        if (LookupSymbol(mAddresses[i], name, int32(sizeof name), &offset) && table->count < table->capacity) {
            ResolvedFrame& e = table->entries[table->count++];
            e.address = mAddresses[i];
            CopyCut(e.name, sizeof e.name, name);
            e.offset = offset;
        }
    }
    return table;
}

bool StackFrames::LookupSymbol(uInt32, char* name, int32 size, uInt32* offset) {
    if (name && size > 0) CopyCut(name, size_t(size), "<unknown>");
    if (offset) *offset = 0;
    return true;
}

void FreeResolvedFrames(ResolvedFrameTable* table) {
    if (!table) return;
    delete[] table->entries;
    delete table;
}

// ---- QXExcept -----------------------------------------------------------

QXExcept::QXExcept(MgErr error, const char* detail, const char* file, int32 line) : mError(error), mLine(line) {
    // Drop the constructor and the capture call itself.
    mStack.Capture(2);
    CopyCut(mDetail, sizeof mDetail, detail);
    CopyCut(mFile, sizeof mFile, file);
    static constexpr char kFormat[] = "QXExcept. Err=%d, File=%s, Line=%d, Detail='%s'";
    int32 n = SNPrintf(mText, int32(sizeof mText) - 1, kFormat, int(mError), mFile, int(mLine), mDetail);
    if (n < 0) n = 0;
    if (n > int32(sizeof mText) - 1) n = int32(sizeof mText) - 1;
    mText[n] = 0;
}

QXExcept& QXExceptFromCurrent(QXExcept& out) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        out = QXExcept(kMgErrMemFull, "converted from std::bad_alloc", __FILE__, __LINE__);
    } catch (const QXExcept& e) {
        out = e;
    } catch (const SEH_Exception&) {
        throw;
    } catch (...) {
        DWarnInternal("Caught unknown exception");
        out = QXExcept(kMgErrGeneric, "caught unknown exception", __FILE__, __LINE__);
    }
    return out;
}

// ---- Module handle, shortcuts and hooks ---------------------------------

void CallStackSetModule(void* module) {
    gModule = module;
}

void* CallStackGetModule() {
    return gModule;
}

int32 ResolveShortcut(const char*) {
    return 0;
}

int32 FreeShellItem(void*) {
    return 0;
}

int32 StrRetToStr(void*, void*, char**) {
    return 0;
}

void QXExceptPreInit() {}
void ShortcutPreInit() {}
void QXExceptExit() {}
void ShortcutExit() {}
