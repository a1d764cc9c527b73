// Numbers to text and back, as external code calls them.
//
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

#include "qxexport.h"
#include "qxtypes.h"

// Notation kinds.
enum NumNotationKind : int32 {
    kNotationFixed = 0,
    kNotationSignificant = 1,
    kNotationDecimal = 64,
    kNotationUnsigned = 65,
    kNotationHex = 66,
    kNotationOctal = 67,
    kNotationBinary = 68,
    kNotationSI = 100,
    kNotationEngineering = 131,
    kNotationPolar = -100,
    kNotationRelTime = 200,
    kNotationAbsTime = 512,
};

// Size of the text buffers of the number-to-text engine.
constexpr int32 kNumTextWorkSize = 1024;

extern "C" {

// Text of the value at value (type code type) in the notation, NUL-terminated,
// into buf of size bytes; returns the length. The text never runs past the
// buffer: a text that does not fit is cut (and reported).
QX_EXPORT int32 NumToText(const void* value, int32 type, int32 notation, CStr buf, int32 size);
// The same with an explicit decimal character; siExp (may be null) receives
// the exponent of an engineering text instead of writing it when it lies in
// -24..24 (it is set to 0 otherwise, and for other notations).
QX_EXPORT int32 NumToTextCore(const void* value, int32 type, int32 notation, CStr buf, int32 size, int32 decimal,
                              int32* siExp);
// Parses text of len bytes into dest (type code type). Floating and complex
// types: 1 when the text was a number, else 0 (NaN stored). Integer types
// and the integer notations: 1 when digits were read and the whole text was
// consumed (trailing spaces allowed).
QX_EXPORT int32 TextToNum(const uChar* text, int32 len, int32 type, void* dest, int32 notation);
// The same with an explicit decimal character (the "." of unit texts and
// other fixed forms).
QX_EXPORT int32 TextToNumCore(const uChar* text, int32 len, int32 type, void* dest, int32 notation, int32 decimal);
// Converts between numeric types: integers wrap, everything else saturates
// (see StoreNumL). Non-numeric codes and null pointers are reported and
// leave dest unchanged.
QX_EXPORT void ConvertNum(int32 srcType, const void* src, int32 dstType, void* dst);
// Integers directly (64-bit by their low 32 bits), others through ConvertNum;
// a null pointer gives 0.
QX_EXPORT int32 NumToInt32(int32 type, const void* p);
QX_EXPORT uInt32 NumToUInt32(int32 type, const void* p);

// Integer printers: the digits without leading zeros, no terminator; return
// the length (at most 11, 10, 8, 11 and 32 bytes).
QX_EXPORT int32 Int32ToDecText(int32 value, CStr buf);
QX_EXPORT int32 UInt32ToDecText(uInt32 value, CStr buf);
QX_EXPORT int32 UInt32ToHexText(uInt32 value, CStr buf);
QX_EXPORT int32 UInt32ToOctText(uInt32 value, CStr buf);
QX_EXPORT int32 UInt32ToBinText(uInt32 value, CStr buf);

// Integer parsers: leading spaces, a sign for the signed decimal and the
// hexadecimal forms, digits accumulated in 32 bits with saturation, the
// result pinned to 8- and 16-bit types. *text is advanced past the number
// when digits were read. The result is the 32-bit value (unsigned forms:
// its bit pattern).
QX_EXPORT int32 DecStrToNum(ConstUPtr* text, int32 len, int32 type);
QX_EXPORT int32 UDecStrToNum(ConstUPtr* text, int32 len, int32 type);
QX_EXPORT int32 HexStrToNum(ConstUPtr* text, int32 len, int32 type);
QX_EXPORT int32 OctStrToNum(ConstUPtr* text, int32 len, int32 type);
QX_EXPORT int32 BinStrToNum(ConstUPtr* text, int32 len, int32 type);

// Parses floating-point text and stores it in dest: 1 when valid.
QX_EXPORT int32 FloatStrToNum(const uChar* text, int32 len, int32 type, void* dest);
// End of the floating-point number at the start of text (text when none).
QX_EXPORT const uChar* ScanFloatText(const uChar* text, int32 len, int32 decimal);

QX_EXPORT int32 RndToNearest(float64 x);
QX_EXPORT uInt32 RndToNearestU32(float64 x);

} // extern "C"
