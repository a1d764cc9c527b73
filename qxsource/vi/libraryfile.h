// Library file operations: the one exported entry point through which
// external code reads a VI library archive member's information, copies or
// moves files into, out of and within libraries, deletes members and lists
// libraries.
#pragma once

#include <cstddef>

#include "mgsource/files/pathmgr.h"
#include "qxapi/libraryfile.h"
#include "qxexport.h"
#include "qxtypes.h"

// The string list of the application resource file holding the error texts
// of the copy and delete operations.
constexpr int32 kLibraryErrorTextList = 14551;

// Copies a member out (mode 2), moves it out (1) or deletes it (0). errText
// (optional, 256 bytes) receives the error text; *textIndex (optional) its
// index in the error-text list (0: none).
MgErr ArchiveCopyOut(Path source, Path destination, PStr errText, int32 mode, int32* textIndex);

// The version word in the byte order that reads as a version number (top
// byte 1 to 16, stage byte 0x20, 0x40, 0x60 or 0x80): as given, else
// swapped, else as given.
uInt32 LibraryVersionWord(uInt32 stored);
