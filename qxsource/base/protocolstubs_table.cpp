// The fixed desktop substitutes of qxapi/compat_list.h: each answers its
// kind's result and ignores its arguments; the logged Win32 ones first write
// their fixed text as a severity-0 report. No state, no locks.

#include "mgsource/debug/dbgtools.h"
#include "platform/threads.h"
#include "qxsource/base/protocolstubs.h"

namespace {

// The text goes through "%s", so a percent sign in it prints as is. The last error is set after
// the print, so nothing the print does can overwrite it; a lastError of 0 leaves the thread's
// earlier value in place.
void StubLogFailure(const char* text, pl::DWORD lastError) {
    DPrintf("%s", text);
    if (lastError) pl::SetLastError(lastError);
}

} // namespace

#define QX_STUB_BODY_NoOp
// Each body carries its own semicolon, because the function macros add none after pasting it.
#define QX_STUB_BODY_Zero return 0;
#define QX_STUB_BODY_NotSupported return kMgErrNotSupported;
#define QX_STUB_BODY_One return 1;
#define QX_STUB_BODY_MinusOne return -1;

extern "C" {

// The kind is pasted into both the return type and the body: Zero gives QX_STUB_RET_Zero and
// "return 0;", so a new kind needs both macros.
#define QX_STUB_C(kind, name)                                                                                          \
    QX_STUB_RET_##kind name(void) {                                                                                    \
        QX_STUB_BODY_##kind                                                                                            \
    }
// Under 32-bit stdcall the callee pops its arguments, so n must match what callers push or their
// stack pointer ends up wrong.
#define QX_STUB_WIN32(kind, name, n)                                                                                   \
    QX_STUB_RET_##kind QX_STDCALL name(QX_STUB_ARGS_##n) {                                                             \
        QX_STUB_BODY_##kind                                                                                            \
    }
#define QX_STUB_LOGGED(name, n, result, lastError, text)                                                               \
    int32 QX_STDCALL name(QX_STUB_ARGS_##n) {                                                                          \
        StubLogFailure(text, lastError);                                                                               \
        return result;                                                                                                 \
    }
#include "qxapi/compat_list.h"
#undef QX_STUB_C
#undef QX_STUB_WIN32
#undef QX_STUB_LOGGED

} // extern "C"
