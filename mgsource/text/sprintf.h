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

#include "qxapi/sprintf.h"
#include "qxexport.h"
#include "qxtypes.h"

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
