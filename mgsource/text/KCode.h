// Display-format codes: the signed 16-bit KCode of a numeric or time
// display, which encodes the kind of format and its precision.
//
//   -63..0      fixed point, precision -k            "f"
//   1..63       exponent, precision k - 1            "e"
//   64..68      decimal, unsigned, hex, octal, binary "d" "u" "x" "o" "b"
//   100..130    SI prefix, precision k - 100          "p"
//   131..162    exponent with the caret flag, k - 131 "^e"
//   200..299    relative time, precision k - 200      "t"
//   512..16895  absolute time, bits k - 512           "T" (kTimeBit... below)
//   -65 and below  kind -100, precision k + 100
// Other values are bad codes: reported, and treated as kind 0.
//
// Failures are reported as debug messages and leave a usable result.
#pragma once

#include <string>
#include <string_view>

#include "qxtypes.h"

// Bits of an absolute-time k-code (k - 512).
enum : int32 {
    kTimeBitFractionMask = 0x000F,
    kTimeBitTime = 0x0010,
    kTimeBit24Hour = 0x0020,
    kTimeBitSeconds = 0x0040,
    kTimeBitDate = 0x0080,
    kTimeBitDayFirst = 0x0100,
    kTimeBitYear = 0x0200,
    kTimeBitYearFirst = 0x0400,
    kTimeBitFourDigitYear = 0x0800,
    kTimeBitLocaleTime = 0x1000,
    kTimeBitLocaleDate = 0x2000,
};

// Kinds (the base value of each range).
enum : int16 {
    kKindFixed = 0,
    kKindExponent = 1,
    kKindDecimal = 64,
    kKindUnsigned = 65,
    kKindHex = 66,
    kKindOctal = 67,
    kKindBinary = 68,
    kKindSI = 100,
    kKindCaret = 131,
    kKindRelTime = 200,
    kKindAbsTime = 512,
    kKindPolar = -100,
};

// What a format's first specifier says about layout.
struct FormatInfo {
    int32 leftJustify;
    int32 zeroPad;
    int32 width;
};

class KCode {
public:
    explicit KCode(int16 code = -2) : mCode(code) {}
    // Starts from -2 and takes the k-code from the format.
    explicit KCode(std::string_view format);

    int16 Value() const { return mCode; }
    void SetValue(int16 code) { mCode = code; }

    // Sets the k-code from the format's first element (a format of more
    // than one element, or one that does not parse, is reported and leaves
    // the k-code unchanged). info may be null.
    void FormatInfo(std::string_view format, ::FormatInfo* info);
    int16 Base() const;
    int32 Precision() const;
    // Carries the precision into the new kind; returns the new kind.
    int16 SetFormat(int16 newKind);
    // The format string of the k-code into *out (replacing it).
    void ToBase(std::string* out) const;
    // The time format of absolute-time bits into *out (replacing it).
    static void TimeFormatString(int32 bits, std::string* out);
    int32 TimeBits() const { return int32(mCode) - 512; }
    // Reads text in the k-code's base and stores it by type code; true when
    // digits were read and the whole text (trailing spaces aside) consumed.
    Bool32 ScanNumber(const uChar* text, int32 len, int32 type, void* out) const;

private:
    int16 mCode;
};
