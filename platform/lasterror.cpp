// The per-thread last error of Win32 callers: a thread_local word.

#include "platform/threads.h"

namespace pl {

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;
}

DWORD GetLastError() {
    return tLastError;
}

void SetLastError(DWORD err) {
    tLastError = err;
}

} // namespace pl
