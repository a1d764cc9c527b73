// Number and text conversion: numeric values of every numeric type code to
// and from text, conversion between numeric types with saturation, integer
// parsers and printers, and rounding to integers.
//
// Notation codes are display-format codes: -63..0 fixed with -k fraction
// digits, 1..63 k significant digits, 64 decimal, 65 unsigned decimal, 66
// hexadecimal, 67 octal, 68 binary, 100..130 SI prefix and 131..162
// engineering with k-100 and k-131 fraction digits, -65 and below polar
// complex, 200..299 and 512..16895 time (nothing for real types).
//
// Text uses the engine's decimal point: "." unless "useLocaleDecimalPt" is on
// and the locale gives another character.
#pragma once

#include "qxapi/numtext.h"
#include "qxexport.h"
#include "qxtypes.h"

// Reads an integer text in the notation's base (65 unsigned decimal, 66
// hexadecimal, 67 octal, 68 binary, else signed decimal), skips trailing
// spaces and stores the value by type code (1..8 by size, 9..11 converted);
// true when digits were read and the whole text consumed.
bool NumScanInteger(const uChar* text, int32 len, int32 type, int32 notation, void* dest);

// The integer and floating-point readers of the string scanner, over a byte
// stream: at most width bytes are looked at (width 0 or less: the next
// kNumScanWindow bytes). The number's bytes are consumed; when the text does
// not start with a number the stream stays where it was and the result is 0
// with *err 0 (the caller tells "nothing read" by the stream's position).
// *err (and the float reader's result) is 1 for a missing or empty-storage
// stream or a non-numeric type. The integer readers give the 32-bit value as
// DecStrToNum and its kin do; ScanFloatNum stores into out (none: only
// consumes) by the type in the low 16 bits of typeAndFlags, and with bit 16
// set accepts an SI prefix letter directly after a number without exponent.
class ByteStream;
constexpr int32 kNumScanWindow = 1024;
constexpr int32 kNumScanSIPrefix = 0x10000;
int32 ScanDecNum(ByteStream* in, int32 width, int16 type, int32* err);
int32 ScanUDecNum(ByteStream* in, int32 width, int16 type, int32* err);
int32 ScanHexNum(ByteStream* in, int32 width, int16 type, int32* err);
int32 ScanOctNum(ByteStream* in, int32 width, int16 type, int32* err);
int32 ScanBinNum(ByteStream* in, int32 width, int16 type, int32* err);
MgErr ScanFloatNum(ByteStream* in, int32 width, int32 typeAndFlags, void* out, char decimal);

// The engine's decimal point.
char NumDecimalPoint();
// "useLocaleDecimalPt" (off by default).
void NumSetUseLocaleDecimalPt(bool on);
bool NumGetUseLocaleDecimalPt();
// Sets the decimal point: the first character of localeDecimal (the
// locale's "sDecimal" text) when "useLocaleDecimalPt" is on and it is not
// empty, "." otherwise. Called by support start-up; idempotent.
MgErr InitDecimalPoint(ConstCStr localeDecimal);
// Support start-up's setting of the decimal point: reads "useLocaleDecimalPt"
// (kept as it was when the key is absent or unreadable) and the locale's
// decimal text, the profile value "sDecimal" of section "intl", which the
// target's profile substitute answers with its default (empty), so the
// point is "." either way. Returns InitDecimalPoint's result.
MgErr InitDecimalPointFromSettings();
