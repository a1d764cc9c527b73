// Program identity, version and debugger hooks.
#pragma once

#include "platform/win32.h"

namespace pl {

// The program's own file on the target.
constexpr const char* kProgramPath = "c:\\kq-rt\\system\\qxengine.exe";

// Win32: the module's file name (null module: the program, kProgramPath),
// copied with a terminator into buf; the length copied, 0 with
// ERROR_MOD_NOT_FOUND for an unknown module. Truncated copies end in a NUL
// and answer size, as Win32 does.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size);
// Win32: the handle of a loaded module by name; null returns the program's.
// Module aliases are added by the external-code loader.
HMODULE GetModuleHandleA(LPCSTR name);

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// Fixed values, those of the controller's kernel: version 4.0, build 1381,
// platform NT, no service-pack text. GetVersion packs them as Win32 does
// (major in the low byte, minor in the next, build in the high word).
constexpr DWORD kOSMajor = 4, kOSMinor = 0, kOSBuild = 1381;
DWORD GetVersion();
// FALSE with ERROR_INVALID_PARAMETER unless dwOSVersionInfoSize is the
// record's size.
BOOL GetVersionExA(OSVERSIONINFOA* info);

// Win32: breaks into an attached debugger. Linux: raises SIGTRAP only when a
// tracer is attached (TracerPid in /proc/self/status), otherwise nothing.
void DebugBreak();
// True when a debugger is attached.
bool IsDebuggerPresent();

} // namespace pl
