// The name table of the desktop substitutes (protocolstubs.h), which the
// external-code loader consults when it binds a library's imports to the
// engine's exports.
#pragma once

#include "qxtypes.h"

struct QXStubExport {
    const char* name;
    void* address;
    int32 argBytes; // bytes a stdcall entry removes from the stack; -1 for cdecl
};

// The address of a substitute by name: the exact name first; then the name
// without one leading "_" and without a trailing stdcall decoration "@N",
// where N must be the entry's argument bytes (a cdecl entry takes no
// decoration). Null when nothing matches.
void* QXStubExportLookup(const char* name);
// The whole table, for checks.
int32 QXStubExportCount();
const QXStubExport& QXStubExportAt(int32 index);
