// Exceptions and call stacks.
//
// Class-based code throws QXExcept by value; every module boundary catches
// everything and turns it into an MgErr:
//
//     try {
//         ...
//     } catch (...) {
//         QXExcept e;
//         return QXExceptFromCurrent(e).GetError();   // bad_alloc -> 2, foreign -> 42
//     }
//
// CallStack captures the return addresses of the calling thread by walking
// its chain of saved frame pointers (the engine is built with frame
// pointers); the debug logs keep 15 frames, QXExcept 8.
#pragma once

#include <exception>

#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"

class StackFrames;

// One resolved frame and the table of them (StackFrames::Resolve). The
// caller frees both with FreeResolvedFrames.
struct ResolvedFrame {
    uInt32 address;
    char name[50];
    uInt32 offset;
};
struct ResolvedFrameTable {
    int32 count;
    int32 capacity;
    ResolvedFrame* entries;
};
void FreeResolvedFrames(ResolvedFrameTable* table);

// Captured return addresses of the calling thread, innermost first.
class CallStack {
public:
    virtual ~CallStack() = default;
    // Walks from the caller's frame; the skip innermost return addresses are
    // dropped (skip 0: entry 0 is the return address into Capture's caller).
    virtual void Capture(int32 skip);
    // Walks from a given frame pointer (null: CaptureFrom's own frame). A
    // given instruction pointer becomes entry 0 with skip 0, else counts as
    // the first skipped address.
    virtual void CaptureFrom(void* framePointer, void* instructionPointer, int32 skip);
    // A copy of the captured addresses; the caller deletes it. Throws
    // std::bad_alloc.
    virtual StackFrames* GetFrames() const;
    virtual uInt32* Buffer() = 0;
    virtual const uInt32* Buffer() const = 0;
    virtual int32 Capacity() const = 0;

    int32 Depth() const { return mDepth; }
    uInt32 Frame(int32 i) const { return i >= 0 && i < mDepth ? Buffer()[i] : 0; }

protected:
    CallStack() = default;
    CallStack(const CallStack&) = default;
    CallStack& operator=(const CallStack&) = default;
    int32 mDepth = 0;
};

// A capture with room for N addresses, held inline.
template <int32 N> class FixedCallStack final : public CallStack {
public:
    FixedCallStack() = default;
    FixedCallStack(const FixedCallStack&) = default;
    FixedCallStack& operator=(const FixedCallStack&) = default;
    uInt32* Buffer() override { return mFrames; }
    const uInt32* Buffer() const override { return mFrames; }
    int32 Capacity() const override { return N; }

private:
    uInt32 mFrames[N] = {};
};

constexpr int32 kDbgCallStackFrames = 15;
constexpr int32 kExceptCallStackFrames = 8;
using DbgCallStack = FixedCallStack<kDbgCallStackFrames>;
using ExceptCallStack = FixedCallStack<kExceptCallStackFrames>;

// Addresses to resolve into names. This target has no symbol lookup: every
// frame is "<unknown>" with offset 0.
class StackFrames {
public:
    StackFrames(const uInt32* addresses, int32 count); // throws std::bad_alloc
    virtual ~StackFrames();
    StackFrames(const StackFrames&) = delete;
    StackFrames& operator=(const StackFrames&) = delete;

    virtual void SetOption(int32 option);
    // A new table, one entry per address in order; throws std::bad_alloc.
    virtual ResolvedFrameTable* Resolve();
    virtual bool LookupSymbol(uInt32 address, char* name, int32 size, uInt32* offset);

    int32 Count() const { return mCount; }
    uInt32 Address(int32 i) const { return i >= 0 && i < mCount ? mAddresses[i] : 0; }

private:
    int32 mCount = 0;
    int32 mCapacity = 0;
    uInt32* mAddresses = nullptr;
    int32 mOption = 0;
};

// The engine's exception: error code, where it was raised, a detail text and
// the call stack at the throw (2 innermost frames dropped).
class QXExcept : public std::exception {
public:
    QXExcept() : QXExcept(kMgErrNone, nullptr, nullptr, 0) {}
    QXExcept(MgErr error, const char* detail, const char* file, int32 line);
    QXExcept(const QXExcept&) = default;
    QXExcept& operator=(const QXExcept&) = default;
    ~QXExcept() override = default;

    // "QXExcept. Err=%d, File=%s, Line=%d, Detail='%s'"
    const char* what() const noexcept override { return mText; }
    virtual MgErr GetError() const { return mError; }
    virtual const char* GetFile() const { return mFile; }
    virtual int32 GetLine() const { return mLine; }
    virtual const char* GetDetail() const { return mDetail; }
    virtual const CallStack& GetCallStack() const { return mStack; }
    virtual CallStack& GetCallStack() { return mStack; }

private:
    MgErr mError = kMgErrNone;
    char mDetail[128] = "";
    char mFile[32] = "";
    int32 mLine = 0;
    char mText[256] = "";
    ExceptCallStack mStack;
};

// A processor exception travelling as an object. Nothing in the engine
// raises one; the converter lets it pass.
class SEH_Exception {
public:
    explicit SEH_Exception(uInt32 code = 0) : mCode(code) {}
    uInt32 Code() const { return mCode; }

private:
    uInt32 mCode;
};

// Only inside a catch-all handler: fills out from the exception in flight
// and returns it. std::bad_alloc becomes error 2, a QXExcept is copied, an
// SEH_Exception is rethrown, anything else becomes 42 after the internal
// warning "Caught unknown exception".
QXExcept& QXExceptFromCurrent(QXExcept& out);

// Throws QXExcept(error, detail) naming the calling site.
#define QX_THROW(error, detail) throw QXExcept((error), (detail), __FILE__, __LINE__)

// The program's module handle for symbol lookup (recorded once at start-up;
// the lookup of this target does not use it).
void CallStackSetModule(void* module);
void* CallStackGetModule();

// Shell shortcuts: the target has no shell. Both always 0.
int32 ResolveShortcut(const char* path);
int32 FreeShellItem(void* item);

// Start-up and exit hooks of this module; nothing to do on this target.
void QXExceptPreInit();
void ShortcutPreInit();
void QXExceptExit();
void ShortcutExit();
