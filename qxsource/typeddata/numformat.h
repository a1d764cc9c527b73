// Numbers and timestamps as text for compiled VI code and for format into
// string: the number-to-string nodes of the callback table, the
// significant-digit ("_") and trailing-zero ("#") options of numeric
// specifiers, and the rendering of a timestamp (or of a number taken as
// seconds) under a time format.
//
// The number text itself comes from the manager layer's number-to-text core
// (mgsource/text/numtext.h); the numeric specifier record, its parser and default
// precisions from mgsource/text/formatparser.h; the time text from FormatAbsTime.
//
//     char buf[1024];
//     double x = 12355;
//     FormatNumberWithOptions(&x, kTDDBL, -3, 3, buf, 1024, '.', nullptr, 1, 0);   // "12400"
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/typeddata/typedviews.h"
#include "qxtypes.h"

struct NumFormatSpec;
struct GenCodeEntry;

// Largest meaningful significant-digit count of a numeric type (3, 5, 10, 20
// for the integer sizes, 6 single, 13 double and extended); 0 for any other
// code (reported).
int32 SigDigitsLimit(int32 typeCode);

// The g rule shared with format into string: true when a value of the type
// with the precision (-1: 6) is written in scientific rather than fixed form
// (decimal exponent below -4 or above the precision; NaN and infinities count
// as 3, 7 for the extended type; for complex values either part decides).
bool UseExpNotation(int32 typeCode, const void* data, int32 precision);

// floor(log10(|x|)) + 1 of the value as a double, 0 for zero; 42 for NaN or
// infinity; 1 (reported) for a null pointer or a non-numeric or complex type.
MgErr DigitsBeforePoint(int16 type, const void* data, int32* out);
// Adds 5*10^(k-1) to a positive value, subtracts it from a negative one (both
// parts of a complex value), in place, through a double.
void RoundAtDigit(const TD* td, void* data, int32 k);
// Keeps the first count significant digits of the number text (and of the
// imaginary part of a complex text) and writes "0" over the later digits of
// the mantissa; the exponent is left alone.
void ZeroDigitsBeyond(int32 count, QXSubString* text);
// A g conversion of nf becomes e or f by UseExpNotation (f clears "^").
void ResolveGFormat(NumFormatSpec* nf, const TD* td, const void* data);
// Rewrites nf's precision so that its text shows the precision as a count
// of significant digits (and may round the datum in place).
void SigFigFormat(NumFormatSpec* nf, const TD* td, void* data);
// Lowers nf's precision by the trailing zeros its text would show.
void TrimTrailingZeros(NumFormatSpec* nf, const TD* td, void* data);

// The text of a number under a display-format code with the "_" (sigDigits)
// and/or "#" (dropZeros) options into buf; the text length. precision -1
// means the conversion's default. The caller's datum is never changed.
int32 FormatNumberWithOptions(const void* data, int16 type, int16 code, int32 precision, char* buf, int32 bufLen,
                              char separator, int32* prefixPower, int32 sigDigits, int32 dropZeros);

// Renders a timestamp, or a real number taken as seconds since the epoch of
// AbsTime, under the time format fmt (null: "%c"); replaces out unless append.
// 1 (reported) for other types.
MgErr AbsTimeToText(const QXSubString* fmt, QXDataPtr value, QXSubString* out, int32 append);

extern "C" {
// The number-to-string nodes (each sizes *out, creating it when absent; the
// text is right-justified in width).
QX_CALLBACK MgErr NumToHexString(int16 width, uInt32 value, LStrHandle* out, int16 size) noexcept;
QX_CALLBACK MgErr NumToOctString(int16 width, uInt32 value, LStrHandle* out, int16 size) noexcept;
QX_CALLBACK MgErr NumToDecString(int16 width, int32 value, LStrHandle* out) noexcept;
QX_CALLBACK MgErr NumToUDecString(int16 width, uInt32 value, LStrHandle* out) noexcept;
QX_CALLBACK MgErr NumToExpString(int16 width, int16 precision, int8 useSystemPoint, LStrHandle* out, int16 type,
                                 const void* data) noexcept;
QX_CALLBACK MgErr NumToFracString(int16 width, int16 precision, int8 useSystemPoint, LStrHandle* out, int16 type,
                                  const void* data) noexcept;
QX_CALLBACK MgErr NumToEngString(int16 width, int16 precision, int8 useSystemPoint, LStrHandle* out, int16 type,
                                 const void* data) noexcept;
// A time under a time format: typeCode 0x54 a timestamp, 1..14 a number of
// seconds; the text replaces *out.
QX_CALLBACK MgErr FormatDateTimeString(LStrHandle fmt, int16 typeCode, const void* data, LStrHandle* out) noexcept;
}

// The registration list of the routines above (slots 562, 587-593).
const GenCodeEntry* NumFormatGenCodeList(int32* count);
