// Program identity, version, debugger hooks and memory statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace pl {

// The program's own file on the target.
constexpr const char* kProgramPath = "c:\\kq-rt\\system\\qxengine.exe";

// Win32: the module's file name (null module: the program, kProgramPath),
// copied with a terminator into buf; the length copied, 0 with
// ERROR_MOD_NOT_FOUND for an unknown module. Truncated copies end in a NUL
// and answer size with ERROR_INSUFFICIENT_BUFFER, as Win32 does (size 0: 0).
DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size);
// Win32: the handle of a loaded module by name; null returns the program's.
// Module aliases are added by the external-code loader.
HMODULE GetModuleHandleA(LPCSTR name);

// The program's own module handle (the dynamic loader's handle of the
// program, so dlsym on it finds the exported API). Linux: dlopen(nullptr).
HMODULE ProgramModule();
// Adds a name of a loaded module for GetModuleHandleA: the first name given
// for a module is its file name (GetModuleFileNameA), later ones are aliases.
// Names compare case-insensitively by their last path component, ".dll"
// assumed without an extension. FALSE with ERROR_ALREADY_EXISTS when the name
// belongs to another module, ERROR_INVALID_PARAMETER for an empty name, a
// name of 260 or more characters or a null module.
BOOL RegisterModule(LPCSTR name, HMODULE module);
// Removes every name of a module (at unload); FALSE with ERROR_MOD_NOT_FOUND
// when it has none, ERROR_INVALID_PARAMETER for null or the program.
BOOL UnregisterModule(HMODULE module);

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

// The kernel's memory statistics, as far as callers here read them: the
// free physical memory in 4096-byte pages and the free bytes of the kernel
// heap. Linux: the pages of "MemAvailable" in /proc/meminfo (free RAM from
// sysinfo where that line is missing), saturated at 0xFFFFFFFF pages; the
// heap figure is 0, this platform having no separate kernel heap.
struct EtsMemoryStats {
    DWORD freePages;
    DWORD heapFreeBytes;
};
// FALSE with ERROR_INVALID_PARAMETER for a null record; TRUE otherwise (a
// figure that cannot be read is 0).
BOOL EtsGetMemoryStats(EtsMemoryStats* stats);
// The "MemAvailable" figure of a /proc/meminfo text in bytes (saturated at
// UINT64_MAX), or 0 when the text has no such line.
uint64_t MemAvailableOf(const char* text, size_t length);

// Fills n bytes from the kernel's random source; FALSE with the error when
// it cannot. Linux: getrandom(2).
BOOL GenerateRandomBytes(void* buf, size_t n);
// TRUE when no process has the number pid (its process ended), FALSE while
// one has it or it cannot be told. Linux: kill(pid, 0) answering ESRCH.
BOOL ProcessIsGone(DWORD pid);
// The number of this process. Linux: getpid(2).
DWORD CurrentProcessNumber();

} // namespace pl
