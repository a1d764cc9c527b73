// User-interface and Win32 substitutes of a target without a display: the
// special exports, the internal substitutes and the window-function table.
// The fixed substitutes themselves are in protocolstubs_table.cpp.
//
// Calls the main loop (DlgBoxLoop, DlgBoxStep), the memory manager's and the
// debug reports' alert seams (WAlert), the kernel stand-in for files, the
// environment, the last error and the board register, and the debug
// reports. Entries keep no state of their own and take no lock: the file
// copy works on its own handles, the LED call is one atomic 16-bit
// read-modify-write of the board register (the host side may look at the
// same word), and the alerts' seam (stubalertseams.h) is published
// atomically.

#include "qxsource/base/protocolstubs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/support.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/physmem.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "qxapi/loader.h"
#include "qxsource/base/stubalertseams.h"

namespace {

constexpr int32 kMbCurMax = 1;
constexpr MgErr kLedRejected = 37;

// The "C" locale's character classes as the controller's run time gives
// them, entry 0 for EOF (-1), then 0..255.
constexpr uInt16 CTypeOf(int32 c) {
    if (c < 0 || c > 127) return 0;
    uInt16 v = 0;
    if (c < 32 || c == 127) v |= kCTypeControl;
    if ((c >= 9 && c <= 13) || c == ' ') v |= kCTypeSpace;
    if (c == ' ' || c == '\t') v |= kCTypeBlank;
    if (c >= '0' && c <= '9') v |= kCTypeDigit | kCTypeHex;
    if (c >= 'A' && c <= 'Z') v |= kCTypeUpper | kCTypeAlpha;
    if (c >= 'a' && c <= 'z') v |= kCTypeLower | kCTypeAlpha;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) v |= kCTypeHex;
    if (c > 32 && c < 127 && !(v & (kCTypeDigit | kCTypeAlpha))) v |= kCTypePunct;
    return v;
}
struct CTypeTable {
    uInt16 v[257];
    constexpr CTypeTable() : v() {
        for (int32 i = 0; i < 257; ++i)
            v[i] = CTypeOf(i - 1);
    }
};
constexpr CTypeTable kCTypeTable;
const uInt16* const kPctype = kCTypeTable.v + 1;

// The LED call of the board: one bit per LED in the 16-bit register; 0, or
// -1 for an LED other than 0 or 1 (or a register that cannot be reached).
int32 BoardLedOutput(int32 led, int32 value) {
    if (led != 0 && led != 1) return -1;
    void* reg = pl::MapPhysical(pl::kPhysLedRegister, sizeof(uInt16));
    if (!reg) return -1;
    std::atomic_ref<uInt16> word(*static_cast<uInt16*>(reg));
    const uInt16 bit = uInt16(1u << led);
    if (value > 0)
        word.fetch_or(bit);
    else
        word.fetch_and(uInt16(~bit));
    return 0;
}

void ConsolePrint(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Window-function table entries.
int32 QX_STDCALL WinOneArgument(int32) {
    return 0;
}
int32 QX_STDCALL WinLoadIcon(int32, int32) {
    return 0;
}
int32 QX_STDCALL WinLoadCursor(int32, int32) {
    return 0;
}
int32 QX_STDCALL WinGetStockObject(int32) {
    return 0;
}
uInt16 QX_STDCALL WinRegisterClass(int32) {
    return 0;
}
int32 QX_STDCALL WinUnregisterClass(int32, int32) {
    return 0;
}
int32 QX_STDCALL WinCreateWindow(QX_STUB_ARGS_10, int32, int32) {
    return 0;
}
int32 QX_STDCALL WinDefWindowProc(int32, int32, int32, int32) {
    return 0;
}
int32 QX_STDCALL WinDestroyWindow(int32) {
    return 0;
}
int32 QX_STDCALL WinTwoArguments(int32, int32) {
    return 1;
}
void QX_STDCALL GetSystemInfoStub(void* info) {
    ConsolePrint("GetSystemInfoStub\n");
    if (!info) return;
    StubSystemInfo si;
    std::memcpy(&si, info, sizeof si);
    si.processorArchitecture = 0;
    si.pageSize = 4096;
    si.activeProcessorMask = 0;
    si.numberOfProcessors = 1;
    si.processorType = 586;
    std::memcpy(info, &si, sizeof si);
}
void* QX_STDCALL MapViewOfFileExStub(int32, int32, int32, int32, int32, int32) {
    ConsolePrint("MapViewOfFileExStub\n");
    return nullptr;
}
int32 QX_STDCALL MessageBeepStub(int32) {
    ConsolePrint("MessageBeepStub\n");
    return 0;
}
int32 QX_STDCALL VirtualQueryExStub(int32, int32, int32, int32) {
    ConsolePrint("VirtualQueryExStub\n");
    return 0;
}

constexpr StubWindowFunctionTable kWindowFunctions = {
    WinOneArgument,     WinLoadIcon,        WinLoadCursor,    WinGetStockObject, WinRegisterClass,
    WinUnregisterClass, WinCreateWindow,    WinDefWindowProc, IsWindow,          WinDestroyWindow,
    OpenFileMappingA,   OpenProcess,        WinTwoArguments,  GetSystemInfoStub, MapViewOfFileExStub,
    MessageBeepStub,    VirtualQueryExStub,
};

// Closes a handle the copy opened; a failed close is reported, not dropped.
void CloseCopyHandle(pl::HANDLE h) {
    if (h != pl::INVALID_HANDLE_VALUE && !pl::CloseHandle(h))
        DPrintf("FileCopy: close failed (%ld)", long(pl::GetLastError()));
}

} // namespace

// ---- Special exports ----------------------------------------------------------

extern "C" {

void WAlert(ConstPStr message, int32 mayContinue) {
    char text[256];
    const size_t n = message ? message[0] : 0;
    if (n) std::memcpy(text, message + 1, n);
    text[n] = 0;
    std::fprintf(stdout, "Error Message =%s\n", text);
    std::fflush(stdout);
    if (mayContinue == 0) pl::DebugBreak();
}

int32 OneButtonAlert(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5) {
    return gStubAlertSeams.Now().oneButtonAlert(a1, a2, a3, a4, a5);
}

int32 TwoButtonAlert(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5, int32 a6, int32 a7) {
    return gStubAlertSeams.Now().twoButtonAlert(a1, a2, a3, a4, a5, a6, a7);
}

int32 DlgBoxLoop(void) {
    WMainLoop(1, 1);
    return 0;
}

int32 DlgBoxStep(void) {
    WMainLoop(0, 1);
    return 0;
}

MgErr RTBoardLEDs(int32 led, int32 value, int32* out) {
    const int32 answer = BoardLedOutput(led, value);
    if (answer < 0) return kLedRejected;
    if (out) *out = answer;
    return kMgErrNone;
}

uInt8 DColorToMIndex(int32) {
    return 0;
}
uInt64 DMapRectToOS(uInt64) {
    return 0;
}
uInt64 DMapRectToQX(uInt64) {
    return 0;
}
uInt32 DMapPtToOS(uInt32) {
    return 0;
}
uInt32 DMapPtCoordsToOS(uInt32) {
    return 0;
}
uInt32 DMapPtToQX(uInt32) {
    return 0;
}
uInt32 DMapPtCoordsToQX(uInt32) {
    return 0;
}

pl::BOOL QX_STDCALL CreateProcessA(QX_STUB_ARGS_10) {
    pl::SetLastError(pl::ERROR_NOT_SUPPORTED);
    return pl::FALSE;
}

pl::BOOL QX_STDCALL CreateProcessW(QX_STUB_ARGS_10) {
    pl::SetLastError(pl::ERROR_NOT_SUPPORTED);
    return pl::FALSE;
}

char* QX_STDCALL lstrcatA(char* dst, const char* src) {
    if (dst && src) std::memmove(dst + std::strlen(dst), src, std::strlen(src) + 1);
    return dst;
}

int32 QX_STDCALL lstrcmpA(const char* a, const char* b) {
    const uChar* p = reinterpret_cast<const uChar*>(a ? a : "");
    const uChar* q = reinterpret_cast<const uChar*>(b ? b : "");
    for (;; ++p, ++q) {
        const int32 x = QxToLower(*p), y = QxToLower(*q);
        if (x != y || x == 0) return x - y;
    }
}

pl::HMODULE QX_STDCALL LoadLibraryExA(const char* name, pl::HANDLE, pl::DWORD) {
    return LoadLibraryA(name);
}

const int32* ___p___mb_cur_max(void) {
    return &kMbCurMax;
}
const int32* __p___mb_cur_max(void) {
    return &kMbCurMax;
}
const uInt16* const* __p__pctype(void) {
    return &kPctype;
}

// ---- Internal table substitutes ----

int32 FileDialogStub(void) {
    return kMgErrCancelled;
}
int32 FPLoadPanelStub(void) {
    return kMgErrNotSupported;
}
void FPUpdateStub(void) {}
void ErrorCodeToPStrStub(void) {}
void WTitleResetStub(void) {}
void FPHeapLinkStub(void) {}
void EndBusyStub(void) {}
void ShowMessageStub(void) {}
int32 WRunStateBeginStub(void) {
    return 0;
}
int32 BeginBusyStub(void) {
    return 0;
}
void StubDoNothing(void) noexcept {}
int32 StubAnswerZero(void) noexcept {
    return 0;
}
int32 StubAnswerNotSupported(void) noexcept {
    return kMgErrNotSupported;
}

} // extern "C"

// ---- Seams, start and end -------------------------------------------------------

constinit const StubAlertSeams kStubAlertLeast{
    [](int32, int32, int32, int32, int32) -> int32 { return kMgErrNotSupported; },
    [](int32, int32, int32, int32, int32, int32, int32) -> int32 { return kMgErrNotSupported; },
};
constinit QXSeam<StubAlertSeams> gStubAlertSeams{&kStubAlertLeast};

void WAlertText(const char* text, int32 kind) {
    uChar p[256];
    const size_t n = text ? std::min<size_t>(std::strlen(text), 255) : 0;
    p[0] = uChar(n);
    if (n) std::memcpy(p + 1, text, n);
    WAlert(p, kind);
}

const StubWindowFunctionTable* StubWindowFunctions() {
    return &kWindowFunctions;
}

// ---- Internal substitutes ---------------------------------------------------------

pl::DWORD GetTmpDirEnv(pl::DWORD size, char* buffer) {
    return pl::GetEnvironmentVariableA("TMPDIR", buffer, size);
}

const char* StubCharNext(const char* text) {
    if (!text || *text == 0) return text;
    return text + 1;
}

pl::BOOL SelectOpenFile(const StubOpenFileName* record) {
    if (!record || !record->file || !record->file[0]) return pl::FALSE;
    std::string path;
    if (record->initialDir && record->initialDir[0]) {
        path = record->initialDir;
        if (path.back() != '\\') path.push_back('\\');
    }
    path += record->file;
    if (path.size() > pl::MAX_PATH) return pl::FALSE;
    pl::HANDLE h = pl::CreateFileA(path.c_str(), pl::GENERIC_READ, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE, nullptr,
                                   pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == pl::INVALID_HANDLE_VALUE) return pl::FALSE;
    CloseCopyHandle(h);
    return pl::TRUE;
}

pl::BOOL SelectSaveFile(const StubOpenFileName* record) {
    return (record && record->file && record->file[0]) ? pl::TRUE : pl::FALSE;
}
