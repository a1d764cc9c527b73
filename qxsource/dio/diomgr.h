// The distributed-I/O manager binding: "GPQXMgr.dll" loaded by name through
// the external-code loader on first use, its 15 entry points resolved by
// name, and the four calls the I/O name tags make.
#pragma once

#include "qxtypes.h"

// DIOMgrBind's answers.
constexpr int32 kDIOMgrBound = 0;
constexpr int32 kDIOMgrNoLibrary = -1;
constexpr int32 kDIOMgrNoEntry = -2;

// DIOMgrGetNextItemPath's answer after the last item.
constexpr int32 kDIOMgrNoMoreItems = 34236;
// Our own answers of DIOMgrGetNextItemPath when the library misbehaves: a
// string without its terminator inside the room the engine gave, or more
// items after one server list than any configuration holds.
constexpr int32 kDIOMgrItemTooLong = -3;
constexpr int32 kDIOMgrTooManyItems = -4;

// The room of each of the three strings of an item, terminator included:
// the library is handed buffers of this size (it is not told the size; the
// engine checks the terminator and a guard zone behind each after the call).
constexpr int32 kDIOMgrTextSize = 256;
// The items one server list may have before the engine stops asking.
constexpr int32 kDIOMgrMaxItems = 65536;

int32 DIOMgrBind();
int32 DIOMgrInitServerList(const char* serverName);
// path, first and second each receive kDIOMgrTextSize bytes at most, NUL-ended;
// on any answer but 0 they hold empty strings.
int32 DIOMgrGetNextItemPath(char* path, char* first, char* second);
// True when the library reports a changed configuration; false when unbound.
bool DIOMgrConfigUpdated();
int32 DIOMgrClose(int32 flags);

// Unloads the library so that the next call binds anew. Nothing in the
// engine unbinds it while it runs; this is for tests.
void DIOMgrRelease();
