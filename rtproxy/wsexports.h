// The export table of the engine's WinSock entry points.
//
// External code imports WinSock by name: plain ("socket") or decorated with
// the byte count of its stdcall arguments ("socket@12", and "_socket@12" as
// Win32 compilers spell it). ELF cannot carry the decoration, and the
// engine's functions must not be ELF symbols named like the C library's, so
// the external-code loader answers these names from this table.
#pragma once

#include <cstddef>

struct QXExportEntry {
    const char* name;
    void* address;
};

// The table: each WinSock call under its plain and its decorated name
// ("name@N"), and the kernel's device queries EtsTCPGetDeviceHandle and
// EtsTCPGetDeviceCfg under those names only.
const QXExportEntry* QXWinSockExports(size_t* count);

// The address exported under name: tries the exact name, then the name
// without a leading "_", then without a trailing "@N", then without both.
// Null when nothing matches (or name is null).
void* QXWinSockExportLookup(const char* name);
