// The engine's printf engine and its wrappers for every string shape.
//
// Not the C library's printf: formats are byte ranges; backslash escapes in
// the format are decoded ("\n" writes CR LF); "%,;" sets the decimal
// separator for the rest of the format ("%;" restores the engine's); at most
// ten positional parameters ("%2$s"); no "+", space or "#" flags; its own
// conversions:
//   d u x o b   integers (x upper case, b binary); with a type part
//               "%{iB}d" .. "%{uQ}x", "%{fD}f", "%{cX}e" or "%{*}d" the
//               argument is a pointer to a value of that numeric type
//   f F e E g G doubles (or typed pointers); exponents are written "E+3"
//   s C string, p PStr ("%lp": LStr*), P LStr*, H LStrHandle
//   c one byte ("%2c", "%4c": the 16- or 32-bit value's bytes in memory order)
//   r R Rect* as "(t, l, b, r)" ("tlbr(...)"), q Q Point as "(h,v)" ("hv(...)")
//   z a Path, as FPathToText gives its text (nothing when longer than 252 bytes)
// An unknown conversion is reported and ends the formatting; a null string
// argument prints nothing and is reported.
#pragma once

#include <cstdarg>

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {

// Formats into buf (null: only counts) of bufSize bytes the format of fmtLen
// bytes; returns the bytes written (or counted). Writes no terminator.
QX_EXPORT int32 SPrintfv(CStr buf, int32 bufSize, ConstCStr fmt, int32 fmtLen, va_list args);

// C buffer (null: count only) without size limit; a NUL follows the text.
QX_EXPORT int32 SPrintf(CStr buf, ConstCStr fmt, ...);
// At most size bytes; no NUL.
QX_EXPORT int32 SNPrintf(CStr buf, int32 size, ConstCStr fmt, ...);
// As SPrintf with a PStr format.
QX_EXPORT int32 SPrintfp(CStr buf, ConstPStr fmt, ...);
// Into a PStr: at most 255 bytes, the length in the length byte.
QX_EXPORT int32 PPrintf(PStr buf, ConstCStr fmt, ...);
QX_EXPORT int32 PPrintfp(PStr buf, ConstPStr fmt, ...);
// Resizes the DS long string to exactly the text.
QX_EXPORT MgErr LStrPrintf(LStrHandle h, ConstCStr fmt, ...);
// The AZ handle (created when null) holding the text and a NUL; null when
// creation fails; on a failed resize the old handle is returned unchanged.
QX_EXPORT UHandle HPrintf(UHandle h, ConstCStr fmt, ...);
// Writes the text to the open file (File of the file manager); the bytes
// written, or -1 when no buffer could be allocated or the write was short.
QX_EXPORT int32 FPrintf(struct FileRec* file, ConstCStr fmt, ...);

} // extern "C"

// Decodes one format character at *cursor (before end), a backslash escape
// included (\b \f \n \r \t \s \\ and up to two upper-case hexadecimal
// digits; "\n" gives the line feed alone), and advances the cursor; 0 at end.
char ParseEscapedChar(const char** cursor, const char* end);
// After a "%": ";" alone selects the engine's decimal point; a punctuation
// character (escapes allowed) followed by ";" selects that character. Consumes
// it and answers true; otherwise leaves the cursor and answers false.
bool ParseSeparatorSpec(const char** cursor, const char* end, char* separator);

// va_list forms of the two-pass wrappers.
MgErr LStrPrintfv(LStrHandle h, ConstCStr fmt, va_list args);
UHandle HPrintfv(UHandle h, ConstCStr fmt, va_list args);
int32 FPrintfv(struct FileRec* file, ConstCStr fmt, va_list args);
