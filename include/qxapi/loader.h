// Loading libraries, as external code calls it and as the loader calls into
// the libraries it loads.
//
// A library is a 32-bit shared object. After loading it, the engine calls
// its DllMain (reason kQXDllProcessAttach; kQXDllProcessDetach before
// unloading), hands it the compatibility routine table through
// PatchQXRTGlobal (exported as "_PatchQXRTGlobal@4" or plainly) and names
// the engine's module through SetQXRTModule, each when the library exports
// it. A DLL-based code resource exports GetQXSBHeader, which answers the
// record at the start of the resource. The ...Proc types are those entries'
// signatures: a library checks its definitions against them.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

// A loaded library, or the engine under one of its module names.
using QXModule = void*;

// The record at the start of a prepared code resource (32-bit words).
struct ExtCodeHeader {
    uInt32 mClear0; // cleared for relocatable images of versions 2 and 3
    uInt32 mClear1;
    uInt32 mReserved;
    int32 mVersion; // big-endian in a relocatable image, native from a DLL
    void* mEntry;
    uInt32 mClear2;
    QXModule mModule; // DLL-based resources; 0 otherwise
    uInt32 mClear3;
    int32 mData; // the caller's data word
    ExtCodeHeader* mSelf;
};
static_assert(sizeof(ExtCodeHeader) == 40);
static_assert(offsetof(ExtCodeHeader, mVersion) == 12 && offsetof(ExtCodeHeader, mEntry) == 16);
static_assert(offsetof(ExtCodeHeader, mModule) == 24 && offsetof(ExtCodeHeader, mData) == 32);

// DllMain's reasons.
constexpr uInt32 kQXDllProcessDetach = 0;
constexpr uInt32 kQXDllProcessAttach = 1;

// What the loader calls in a library.
using QXDllMainProc = int32(QX_STDCALL*)(QXModule module, uInt32 reason, void* reserved);
using QXPatchRTGlobalProc = void(QX_STDCALL*)(void* const* table);
using QXSetRTModuleProc = void(QX_STDCALL*)(QXModule engine);
using QXGetHeaderProc = ExtCodeHeader*(QX_STDCALL*)();

extern "C" {

// The kernel loader's entries as external code imports them from KERNEL32.
QX_EXPORT QXModule QX_STDCALL LoadLibraryA(const char* name);
QX_EXPORT void* QX_STDCALL GetProcAddress(QXModule module, const char* name);
QX_EXPORT int32 QX_STDCALL FreeLibrary(QXModule module);

// Loads a library by name or from an image (no name: a temporary name in
// the temporary folder, "qxrt0.dll" first, never written to disk).
QX_EXPORT QXModule PharLapLoadLibrary(const char* name, const void* image, int32 size);

} // extern "C"
