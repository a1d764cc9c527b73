// User-interface and Win32 entry points of a target without a display.
//
// The controller has no screen, keyboard, printer, registry or window system,
// yet external code built for the desktop, the engine's application modules
// and the networking library call drawing, text-edit, image, dialog, window,
// menu, cursor, clipboard and printing entries and a set of Win32 functions.
// This module answers all of them: most do nothing or answer a fixed result
// (qxapi/compat_list.h), a few log the Win32 call, and a few do real work
// (alerts, file copy, the temporary folder, board LEDs).
//
// Every exported entry is also reachable by name through the loader's stub
// table (stubexports.h). Win32-named entries are stdcall, as external code
// compiled for the controller calls them; the rest are cdecl.
#pragma once

#include "platform/win32.h"
#include "qxapi/compat.h"
#include "qxexport.h"
#include "qxtypes.h"

// Character classes of __p__pctype.
enum : uInt16 {
    kCTypeUpper = 0x01,
    kCTypeLower = 0x02,
    kCTypeDigit = 0x04,
    kCTypeSpace = 0x08,
    kCTypePunct = 0x10,
    kCTypeControl = 0x20,
    kCTypeBlank = 0x40,
    kCTypeHex = 0x80,
    kCTypeAlpha = 0x100,
};

// WAlert of a C string (the first 255 characters), with kind as WAlert's
// mayContinue: the memory manager's alert (mgsource/memory/memalertseams.h).
void WAlertText(const char* text, int32 kind);

// ---- Internal substitutes (not exported) ----

// The variable TMPDIR into buffer (GetEnvironmentVariableA's result; 0 when
// it is not set).
pl::DWORD GetTmpDirEnv(pl::DWORD size, char* buffer);
// The next character position, or text itself at the terminator (or null).
const char* StubCharNext(const char* text);

// The Win32 file-dialog record (OPENFILENAMEA of the controller, 76 bytes).
struct StubOpenFileName {
    pl::DWORD structSize;
    pl::HANDLE owner;
    pl::HANDLE instance;
    const char* filter;
    char* customFilter;
    pl::DWORD maxCustomFilter;
    pl::DWORD filterIndex;
    char* file;
    pl::DWORD maxFile;
    char* fileTitle;
    pl::DWORD maxFileTitle;
    const char* initialDir;
    const char* title;
    pl::DWORD flags;
    uInt16 fileOffset;
    uInt16 fileExtension;
    const char* defExt;
    int32 custData;
    void* hook;
    const char* templateName;
};
static_assert(sizeof(StubOpenFileName) == 76);
// 1 when the record's file name, appended to its initial folder (with a
// backslash between them unless the folder ends with one), names a file that
// opens for reading; 0 otherwise, without a name, or when the joined path
// is longer than 260 characters.
pl::BOOL SelectOpenFile(const StubOpenFileName* record);
// 1 when the record's file name is a non-empty text.
pl::BOOL SelectSaveFile(const StubOpenFileName* record);

extern "C" {
// Substitutes that application modules install in their function tables.
int32 FileDialogStub(void);     // 43 (cancelled)
int32 FPLoadPanelStub(void);    // 53
void FPUpdateStub(void);        // nothing
void ErrorCodeToPStrStub(void); // nothing
void WTitleResetStub(void);     // nothing
void FPHeapLinkStub(void);      // nothing
void EndBusyStub(void);         // nothing
void ShowMessageStub(void);     // nothing
int32 WRunStateBeginStub(void); // 0
int32 BeginBusyStub(void);      // 0
// Generic substitutes for the remaining table slots of application modules
// and for the entries of compiled code's callback table that this target
// does not serve (three do nothing, one answers 53). They ignore whatever
// arguments the slot passes (cdecl: the caller removes them).
QX_CALLBACK void StubDoNothing(void) noexcept;
QX_CALLBACK int32 StubAnswerZero(void) noexcept;
QX_CALLBACK int32 StubAnswerNotSupported(void) noexcept;
}

// The window-function table that code compiled against the window system
// (the networking library's bridge) calls instead of that system. All
// entries are stdcall.
struct StubWindowFunctionTable {
    int32(QX_STDCALL* oneArgument)(int32);                                        // 0
    int32(QX_STDCALL* loadIcon)(int32, int32);                                    // 0
    int32(QX_STDCALL* loadCursor)(int32, int32);                                  // 0
    int32(QX_STDCALL* getStockObject)(int32);                                     // 0
    uInt16(QX_STDCALL* registerClass)(int32);                                     // 0
    int32(QX_STDCALL* unregisterClass)(int32, int32);                             // 0
    int32(QX_STDCALL* createWindow)(QX_STUB_ARGS_10, int32, int32);               // 0
    int32(QX_STDCALL* defWindowProc)(int32, int32, int32, int32);                 // 0
    int32(QX_STDCALL* isWindow)(int32);                                           // IsWindow: 0
    int32(QX_STDCALL* destroyWindow)(int32);                                      // 0
    int32(QX_STDCALL* openFileMapping)(int32, int32, int32);                      // OpenFileMappingA
    int32(QX_STDCALL* openProcess)(int32, int32, int32);                          // OpenProcess
    int32(QX_STDCALL* twoArguments)(int32, int32);                                // 1
    void(QX_STDCALL* getSystemInfo)(void* info);                                  // GetSystemInfoStub
    void*(QX_STDCALL* mapViewOfFileEx)(int32, int32, int32, int32, int32, int32); // MapViewOfFileExStub
    int32(QX_STDCALL* messageBeep)(int32);                                        // MessageBeepStub
    int32(QX_STDCALL* virtualQueryEx)(int32, int32, int32, int32);                // VirtualQueryExStub
};
const StubWindowFunctionTable* StubWindowFunctions();

// The processor record GetSystemInfoStub fills (SYSTEM_INFO, 36 bytes):
// architecture 0, page size 4096, active-processor mask 0, one processor of
// type 586; the other fields are left as they were.
struct StubSystemInfo {
    uInt16 processorArchitecture;
    uInt16 reserved;
    uInt32 pageSize;
    void* minimumApplicationAddress;
    void* maximumApplicationAddress;
    uInt32 activeProcessorMask;
    uInt32 numberOfProcessors;
    uInt32 processorType;
    uInt32 allocationGranularity;
    uInt16 processorLevel;
    uInt16 processorRevision;
};
static_assert(sizeof(StubSystemInfo) == 36);
