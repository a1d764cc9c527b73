// Calls of compiled code into outside libraries: the protected call frame
// (CallExternalFunction), the floating-point state around it, the parsing of
// a library call's linker name, the engine's transaction buffer and the tree
// hooks of application start-up.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// Result of a call that ended by a fault inside the outside code.
constexpr int32 kExtCallFaulted = 1097;
constexpr int32 kTransactBufferSize = 4000;

// "extFuncCatching" (default on): read by InitExec; tests may set it.
void ExtCallReadSettings();
void ExtCallSetCatching(bool on);
bool ExtCallCatching();

// The x87 control word the frame loads: the five exceptions masked and
// rounding to nearest, the rest of the caller's word kept.
uInt16 ExtCallControlWord(uInt16 current);

// Restores the floating-point state (mode 1, 2: full reset; 3: exceptions
// cleared and the frame's control word) and, when one was saved, the main
// loop's mode, on every way out of the frame.
class FPStateGuard {
public:
    FPStateGuard(int32 fpMode, bool restoreLoop, int32 loopMode)
        : mFpMode(fpMode), mLoop(restoreLoop), mLoopMode(loopMode) {}
    ~FPStateGuard();
    FPStateGuard(const FPStateGuard&) = delete;
    FPStateGuard& operator=(const FPStateGuard&) = delete;

private:
    int32 mFpMode;
    bool mLoop;
    int32 mLoopMode;
};

// Splits "library:function" + one character + the kind character; 1 for the
// kinds 'E' and 'F' (stored as 'C' and 'D' with the library's extension
// fixed), else 0. library and function are Pascal strings of 256 bytes that
// also end in a NUL when there is room.
int32 SplitExtFuncLinkerName(ConstPStr name, PStr library, PStr function, uChar* kind);
// ".dll" in place of a known library extension, or appended to a name
// without one; never past 255 characters.
int32 FixLibraryExtension(PStr library);

MgErr TransactBufferInit(bool on);
void* TransactBuffer();

int32 TreeInit();
int32 TreeNoteVICreated(void* vi);
int32 TreeNoteVIRemoved(void* vi);
int32 TreeNoteVIsPurged();

using ExtFuncProc = int32 (*)(QXDataSpaceHeader* ds);
// The frame around proc(ds) for the element at qeOffset in ds: 0, 1 (the
// element queued again) or kExtCallFaulted. Its usual path is in assembly
// (extcallframe.S).
extern "C" {
QX_CALLBACK int32 CallExternalFunction(ExtFuncProc proc, QXDataSpaceHeader* ds, int32 qeOffset) noexcept;
}
