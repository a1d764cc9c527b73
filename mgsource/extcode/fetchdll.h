// The table of libraries that one load may serve from memory or fetch from
// the host (gDllTable), the host fetch and the arrival of a fetched image.
//
// Entries live only during one PharLapLoadLibrary: the loader prepares the
// table, adds an image handed to it, the library resolver serves a matching
// entry from memory, and the table is emptied when the load ends.
#pragma once

#include "platform/win32.h"
#include "qxexport.h"
#include "qxtypes.h"

// Entry states.
enum DllEntryState : int32 {
    kDllEntryFree = 0,
    kDllEntryReserved = 1,  // name reserved
    kDllEntryRequested = 2, // requested from the host
    kDllEntryImage = 3,     // image in memory
    kDllEntryFailed = 6,
};

constexpr int32 kDllNameMax = 260;        // characters of a module or file name
constexpr int32 kDllTableStep = 8;        // initial room and growth
constexpr int32 kDllRecordNameSize = 256; // the names of a received record
// A received record: requested name, file name (256-byte C strings), int32
// image size, int32 source, then the image bytes (native byte order).
constexpr int32 kDllRecordHeader = 2 * kDllRecordNameSize + 8;

// Prepares the table for a load: creates it, or empties it. 2 out of memory.
MgErr DllTablePrepare();
// Empties the table, freeing every image ("May have leaked a dllImage." for
// an image still held by a free entry).
void DllTableEmpty();
// True while the table exists.
bool DllTableExists();
// Adds an entry holding a copy of the image (state 3) under the module and
// file name; its index, or -1 (out of memory, names too long).
int32 DllTableAddImage(const char* module, const char* file, const void* image, int32 size);
// The index of an entry in state 3 whose module or file name is the given
// base name, ignoring case; -1 when none.
int32 DllTableFindImage(const char* baseName);
// The image of an entry in state 3 (null otherwise) and its size.
const void* DllTableImage(int32 index, int32* size);
// Frees an entry's image and clears the entry.
void DllTableRelease(int32 index);
// An entry's state (-1 for a bad index).
int32 DllTableState(int32 index);

// FetchDLLFromHost: the table index of the fetched image, or -1; the host is
// reached through gDllFetchSeams (dllfetchseams.h). Without a host connection: "FetchDLLFromHost: Host communication
// not available". A request the host leaves unanswered ends after the fetch wait (reported).
int32 FetchDLLFromHost(const char* name);
// The longest the fetch waits for the host's answer (default
// kDllFetchWaitMs; tests shorten it; 0 or less restores the default).
constexpr int32 kDllFetchWaitMs = 30000;
void DllSetFetchWaitMs(int32 ms);

// ReceiveDllImage: a DLL image message of size bytes from the host
// protocol. The record is checked against the message: both names end
// within their 256 bytes, the image size within what follows. 0 (also for
// the host's "not found", which fails the entry), 1 for a malformed record
// or no matching request (logged), 74 for an image size beyond the message
// (the entry fails), 2 out of memory.
MgErr ReceiveDllImage(const void* record, int32 size);

// ---- Loader file functions ----
//
// The file access of the library loader. While a PharLapLoadLibrary is in
// progress and gDllTable exists they serve the table's images under table
// handles (odd values, which no file handle of the platform ever is); at any
// other time, and for every other handle, each passes the call to the Win32
// function of the same role.

// CreateFileA's arguments. Only opens of an existing file (disposition
// OPEN_EXISTING) are served; others answer INVALID_HANDLE_VALUE. In order: a
// table image under the base name (ignoring case), the file itself, the file
// along the folders of PATH, the 8.3 form of a longer base name directly and
// along PATH, finally the host (FetchDLLFromHost).
pl::HANDLE DllLoaderOpen(pl::LPCSTR name, pl::DWORD access, pl::DWORD share, void* security, pl::DWORD disposition,
                         pl::DWORD attributes, pl::HANDLE templateFile);
// ReadFile's arguments: a table handle copies min(n, size - position) bytes
// and advances the position.
pl::BOOL DllLoaderRead(pl::HANDLE h, void* buf, pl::DWORD n, pl::DWORD* done, void* overlapped);
// SetFilePointer's arguments: a table handle moves from the start (0), the
// position (1) or the end (2) and answers the new position; another method
// sets the last error 132 and answers -1.
pl::DWORD DllLoaderSeek(pl::HANDLE h, pl::LONG dist, pl::LONG* high, pl::DWORD method);
// A table handle frees its image and clears the entry, answering 0 as the
// kernel's loader expects of a close; other handles go to CloseHandle.
pl::BOOL DllLoaderClose(pl::HANDLE h);
// GetFullPathNameA's arguments: a table entry's module or file name is its
// own full path (a buffer too small answers the size needed, NUL included).
pl::DWORD DllLoaderFullPath(pl::LPCSTR name, pl::DWORD size, pl::LPSTR buf, pl::LPSTR* filePart);
// GetFileAttributesA's argument: a table entry's name is a normal file
// (0x80); a name that GetFileAttributesA does not know but that is found
// along PATH is one too.
pl::DWORD DllLoaderAttributes(pl::LPCSTR name);
