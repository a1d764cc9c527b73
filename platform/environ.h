// Environment variables and the current directory of Win32 callers.
//
// On the controller these belong to the one process the kernel runs. Here
// both are private tables of the stand-in, never the Linux environment or
// working directory (tests and the engine must not disturb the machine's).
// The one exception is TZ: the C run time's local-time conversion reads it,
// so setting it also calls setenv and tzset.
#pragma once

#include "platform/win32.h"

namespace pl {

// Win32: copies the variable's value into buf. Returns its length without
// the NUL; when size is too small, the size needed including the NUL (buf
// untouched); 0 with ERROR_ENVVAR_NOT_FOUND when it is not set. Names
// compare ignoring ASCII case. Linux: a private map.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size);
// Win32: sets the variable, or removes it when value is null. FALSE with
// ERROR_INVALID_PARAMETER for a null or empty name or one holding "=".
// Linux: the private map; TZ also goes to setenv + tzset.
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);

// Win32: the current directory ("C:\" at start) into buf. Returns its
// length without the NUL; when size is too small, the size needed including
// the NUL. Linux: a private text, never getcwd.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf);
// Win32: makes an existing folder current (relative texts resolve against
// the current directory). FALSE with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when it is missing, ERROR_DIRECTORY for a file.
// Linux: resolution on the drive mapping, never chdir.
BOOL SetCurrentDirectoryA(LPCSTR path);

// Win32: the absolute form of a path text (relative to the current
// directory; "." and ".." applied; "/" becomes "\"). Returns the length, or
// the size needed including the NUL when buf is too small; *filePart (when
// given) points at the final name inside buf. Linux: text work only.
DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buf, LPSTR* filePart);

// Clears both tables (the current directory goes back to "C:\"); for tests
// and for a new target root.
void ResetEnvironment();

} // namespace pl
