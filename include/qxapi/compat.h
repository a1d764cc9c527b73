// The desktop substitutes, as external code calls them: user-interface and
// Win32 entries of a target without a display (drawing, text edit, images,
// dialogs, windows, menus, cursors, clipboard, printing), each answering a
// fixed result (qxapi/compat_list.h) or doing the little the target can, and
// a few entries of the C run time that libraries built for the controller
// import. Win32-named entries are stdcall; the rest are cdecl.
#pragma once

#include "qxapi/loader.h"
#include "qxexport.h"
#include "qxtypes.h"

// Argument lists of the Win32 substitutes: n 32-bit arguments, ignored.
#define QX_STUB_ARGS_1 int32
#define QX_STUB_ARGS_2 int32, int32
#define QX_STUB_ARGS_3 int32, int32, int32
#define QX_STUB_ARGS_4 int32, int32, int32, int32
#define QX_STUB_ARGS_5 int32, int32, int32, int32, int32
#define QX_STUB_ARGS_6 int32, int32, int32, int32, int32, int32
#define QX_STUB_ARGS_7 int32, int32, int32, int32, int32, int32, int32
#define QX_STUB_ARGS_8 int32, int32, int32, int32, int32, int32, int32, int32
#define QX_STUB_ARGS_10 int32, int32, int32, int32, int32, int32, int32, int32, int32, int32
#define QX_STUB_RET_NoOp void
#define QX_STUB_RET_Zero int32
#define QX_STUB_RET_NotSupported int32
#define QX_STUB_RET_One int32
#define QX_STUB_RET_MinusOne int32

extern "C" {

// ---- The fixed substitutes ----
#define QX_STUB_C(kind, name) QX_EXPORT QX_STUB_RET_##kind name(void);
#define QX_STUB_WIN32(kind, name, n) QX_EXPORT QX_STUB_RET_##kind QX_STDCALL name(QX_STUB_ARGS_##n);
#define QX_STUB_LOGGED(name, n, result, lastError, text) QX_EXPORT int32 QX_STDCALL name(QX_STUB_ARGS_##n);
#include "qxapi/compat_list.h"
#undef QX_STUB_C
#undef QX_STUB_WIN32
#undef QX_STUB_LOGGED

// ---- Special exports ----

// Prints "Error Message =%s\n" with the short-string message on the console;
// with mayContinue 0 it then requests a debugger break (nothing happens when
// no debugger is attached).
QX_EXPORT void WAlert(ConstPStr message, int32 mayContinue);
// Forwarded unchanged to the host protocol's one- and two-button alert
// requests; 53 while the host protocol's services have not started.
QX_EXPORT int32 OneButtonAlert(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5);
QX_EXPORT int32 TwoButtonAlert(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5, int32 a6, int32 a7);
// The main loop: WMainLoop(1, 1) and WMainLoop(0, 1); both return 0.
QX_EXPORT int32 DlgBoxLoop(void);
QX_EXPORT int32 DlgBoxStep(void);
// Lights (value > 0) or darkens LED 0 or 1 of the board register; 37 for
// another LED (out untouched), else 0 with the LED call's answer in *out.
QX_EXPORT MgErr RTBoardLEDs(int32 led, int32 value, int32* out);
QX_EXPORT uInt8 DColorToMIndex(int32 color);
// Rectangles and points of zeros, returned by value as the controller's
// compiler returns small records: an 8-byte rectangle in EDX:EAX, a 4-byte
// point in EAX.
QX_EXPORT uInt64 DMapRectToOS(uInt64 rect);
QX_EXPORT uInt64 DMapRectToQX(uInt64 rect);
QX_EXPORT uInt32 DMapPtToOS(uInt32 point);
QX_EXPORT uInt32 DMapPtCoordsToOS(uInt32 point);
QX_EXPORT uInt32 DMapPtToQX(uInt32 point);
QX_EXPORT uInt32 DMapPtCoordsToQX(uInt32 point);
// Last error 50 (not supported), result 0.
QX_EXPORT int32 QX_STDCALL CreateProcessA(QX_STUB_ARGS_10);
QX_EXPORT int32 QX_STDCALL CreateProcessW(QX_STUB_ARGS_10);
// Appends src to dst and returns dst (null dst: null; null src: nothing).
QX_EXPORT char* QX_STDCALL lstrcatA(char* dst, const char* src);
// Compares ignoring ASCII case: lowered(a) - lowered(b) at the first
// difference, 0 when equal; a null text reads as "".
QX_EXPORT int32 QX_STDCALL lstrcmpA(const char* a, const char* b);
// The loader's LoadLibraryA with the name (the file and flags are ignored).
QX_EXPORT QXModule QX_STDCALL LoadLibraryExA(const char* name, void* file, uInt32 flags);
// The address of the largest multibyte character size (1).
QX_EXPORT const int32* ___p___mb_cur_max(void);
QX_EXPORT const int32* __p___mb_cur_max(void);
// The address of the run time's character-class table pointer (_pctype):
// the "C" locale's classes of -1 (EOF) .. 255, the pointer at entry 0.
QX_EXPORT const uInt16* const* __p__pctype(void);

} // extern "C"
