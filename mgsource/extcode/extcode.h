// External code: libraries that VIs and the engine's own features call,
// driver and old compiled code resources, and the engine's export table.
//
// A library is a 32-bit shared object. The loader finds it (gDllTable image,
// the file, the folders of PATH, the 8.3 short name, the host), opens it with
// dlopen (an image in memory through a memfd, never a file on disk), calls
// its DllMain with reason 1, and hands it the compatibility table through
// _PatchQXRTGlobal@4. The engine itself answers under its module aliases
// ("qxengine.exe", "KERNEL32.dll", "MSVCRT.dll", "QUORVEX.EXE", ...) from its
// export table: the program's exported symbols plus the name tables of the
// floors above (the WinSock entry points, the desktop stubs: extcodeseams.h)
// and those that other modules register.
#pragma once

#include <type_traits>

#include "platform/win32.h"
#include "qxapi/compattable.h"
#include "qxapi/loader.h"
#include "qxexport.h"
#include "qxtypes.h"

// The compatibility routine table (qxapi/compattable.h) is published by its
// owner at start-up (CheckCallbackTable); until then the loader hands out
// null.
void ExtCodeSetQXRTTable(void* const* table);
void* const* ExtCodeQXRTTable();

// The loader's exported entries and what it calls in a library are declared
// in qxapi/loader.h, in the types external code sees.
static_assert(std::is_same_v<pl::HMODULE, QXModule> && std::is_same_v<pl::BOOL, int32>);

// Relocatable image format: the fixed header fields (little-endian).
constexpr uInt16 kMQSignature = 0x514D; // "MQ"
constexpr int32 kMQHeaderMin = 26;      // through the relocation table offset
constexpr int32 kMQPage = 512;
constexpr int32 kMQParagraph = 16;
constexpr int32 kMQExtraPage = 4096;
constexpr uInt32 kMQFixup32 = 0x80000000u;

// Code-resource versions.
constexpr MgErr kMgErrCodeTooOld = 76;
constexpr MgErr kMgErrCodeTooNew = 86;

// Win32 errors of the loader.
constexpr pl::DWORD kErrorDllInitFailed = 1114;
constexpr pl::DWORD kErrorDllException = 1064;
constexpr pl::DWORD kErrorBadSeekMethod = 132;

// Another module's table of exported names: the address of a name, or null.
using ExtCodeExportLookupFn = void* (*)(const char* name);

// ---- Inside the engine ----

// True on an execution thread other than the user-interface thread, as the
// execution system answers through its seam (extcodeexecseams.h); false
// until the seam is installed. Such threads load directly (no gDllTable, no
// host fetch) and fail at once while another load is in progress.
bool ExtCodeOnExecThread();
// True while a PharLapLoadLibrary on the user-interface thread is between
// preparing gDllTable and emptying it.
bool ExtCodeLoadInProgress();

// Start-up: registers the engine's module aliases; idempotent.
MgErr ExtCodeInit();
void ExtCodeExit();

// Adds a name table consulted by the export lookup (at most 8; the same
// function twice counts once). False when the registry is full.
bool ExtCodeRegisterExportTable(ExtCodeExportLookupFn lookup);
void ExtCodeUnregisterExportTable(ExtCodeExportLookupFn lookup);
// The engine's export of a name: registered tables, then the program's
// exported symbols; each tries the exact name, then without a leading "_",
// then without a trailing "@N", then without both. "__ord_n" for ordinals.
void* ExtCodeExportLookup(const char* name);
// True for a name that stands for the engine itself ("QXRT.DLL", ...).
bool ExtCodeIsEngineAlias(const char* name);
// The file part of a library name: what follows its last '\\', '/' or ':'
// (the whole name when it has none). Shared with the DLL table, which
// matches modules by it.
const char* ExtCodeBaseName(const char* name);

// The record of loads and unloads that the target error log keeps: installed
// by the host protocol (null: none). PharLapLoadLibrary reports a load before
// it starts (name null for an image without one) and its result after it
// ends (lib null on failure, name then the name it was loaded under);
// UnloadExternalLib reports each library it frees. Called on the loading
// thread with no loader lock held.
enum ExtCodeLogEvent : int32 {
    kExtCodeLogLoading = 0,
    kExtCodeLogLoaded = 1,
    kExtCodeLogUnload = 2,
};

MgErr LoadExternalLib(const char* name, pl::HMODULE* lib, char* errText);
MgErr LoadExternalFunc(const char* name, pl::HMODULE lib, void** proc);
void UnloadExternalLib(pl::HMODULE lib);

MgErr PrepExternalCode(UHandle code, ExtCodeHeader** header, ConstPStr name, int32 data);
void DisposeExternalCode(ExtCodeHeader* header);

// The loader's own state, for checks: the number of loaded libraries, and
// the host file a module was loaded from ("" for one loaded from memory).
int32 ExtCodeLoadedCount();
bool ExtCodeModuleSource(pl::HMODULE module, char* hostPath, size_t size);
