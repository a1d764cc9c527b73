// C-text and number routines, as external code calls them.
//
// Small C-text and number routines that external code and compiled VIs
// import from the engine: ASCII character classes, C-string copy, append and
// compare, integer magnitude and bounds, and the floating-point tests and
// log(1 + x) that the typed-data layer and the compiled code use.
//
// Characters are taken as unsigned bytes; classes are ASCII only and never
// depend on the process locale. A null string pointer is read as the empty
// string and a null destination is left alone, so a bad caller gets a
// neutral answer rather than a crash.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {

QX_EXPORT QX_CALLBACK int32 Abs(int32 n) noexcept; // the smallest int32 stays as it is
QX_EXPORT QX_CALLBACK int32 Min(int32 a, int32 b) noexcept;
QX_EXPORT QX_CALLBACK int32 Max(int32 a, int32 b) noexcept;

QX_EXPORT QX_CALLBACK Bool32 IsDigit(int32 c) noexcept; // "0" to "9"
QX_EXPORT QX_CALLBACK Bool32 IsAlpha(int32 c) noexcept; // ASCII letters
// Printable non-alphanumeric characters: 33-47, 58-64, 91-96, 123-126.
QX_EXPORT QX_CALLBACK Bool32 IsPunct(int32 c) noexcept;
QX_EXPORT QX_CALLBACK Bool32 IsLower(int32 c) noexcept; // differs from its upper case
QX_EXPORT QX_CALLBACK Bool32 IsUpper(int32 c) noexcept; // differs from its lower case
QX_EXPORT QX_CALLBACK int32 ToLower(int32 c) noexcept;
QX_EXPORT QX_CALLBACK int32 ToUpper(int32 c) noexcept;

QX_EXPORT QX_CALLBACK int32 StrLen(ConstCStr s) noexcept;
// Appends src to dst; returns the new length of dst (not a pointer).
QX_EXPORT QX_CALLBACK int32 StrCat(CStr dst, ConstCStr src) noexcept;
// Copies src into dst; returns dst.
QX_EXPORT QX_CALLBACK CStr StrCpy(CStr dst, ConstCStr src) noexcept;
// StrCpy under its Win32 name (stdcall, as KERNEL32 exports it).
QX_EXPORT QX_STDCALL QX_CALLBACK CStr lstrcpyA(CStr dst, ConstCStr src) noexcept;
// Copies at most n bytes, stops after the terminator and fills the rest of
// the n bytes with zeros (a source of n bytes or more leaves dst
// unterminated); returns dst.
QX_EXPORT QX_CALLBACK CStr StrNCpy(CStr dst, ConstCStr src, int32 n) noexcept;
// Byte-by-byte comparison as unsigned bytes: the difference of the first
// differing bytes, a shorter string ranking first; StrNCmp over at most n.
QX_EXPORT QX_CALLBACK int32 StrCmp(ConstCStr a, ConstCStr b) noexcept;
QX_EXPORT QX_CALLBACK int32 StrNCmp(ConstCStr a, ConstCStr b, int32 n) noexcept;

// The floating-point unit's status word.
QX_EXPORT uInt16 CheckFPStat(void);

} // extern "C"
