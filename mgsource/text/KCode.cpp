// Display-format codes (KCode): format string to k-code and back, changes of
// kind keeping the precision, and number scanning in the k-code's base.
//
// Calls the format parsers (formatparser.h), the locale information for the
// time separators, and the number readers of numtext. Keeps no state: a
// KCode is a value of its caller; nothing locks.

#include "mgsource/text/KCode.h"

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/formatparser.h"
#include "mgsource/text/localeinfo.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/sprintf.h"

namespace {

// Low is tested first, so the result stays within low..high as long as the caller passes low <=
// high.
int32 PinI(int32 v, int32 low, int32 high) {
    return v < low ? low : v > high ? high : v;
}

// Kind of a k-code; bad codes give -1 (the caller reports).
int16 KindOf(int32 k) {
    // The ranges leave gaps: -64, 69..99, 163..199, 300..511 and everything above 16895 reach the
    // final return. The -1 given there cannot be mistaken for a kind, since code -1 itself is
    // fixed point with precision 1.
    if (k >= -63 && k <= 0) return kKindFixed;
    if (k >= 1 && k <= 63) return kKindExponent;
    // For these five codes the code is the kind, so there is no room for a precision and
    // PrecisionOf answers 0.
    if (k >= 64 && k <= 68) return int16(k);
    if (k >= 100 && k <= 130) return kKindSI;
    if (k >= 131 && k <= 162) return kKindCaret;
    if (k >= 200 && k <= 299) return kKindRelTime;
    if (k >= 512 && k <= 16895) return kKindAbsTime;
    if (k <= -65) return kKindPolar;
    return -1;
}

int32 PrecisionOf(int32 k, int16 kind) {
    switch (kind) {
    case kKindFixed:
        return -k;
    case kKindExponent:
        return k - 1;
    case kKindSI:
        return k - 100;
    case kKindCaret:
        return k - 131;
    case kKindRelTime:
        return k - 200;
    case kKindAbsTime:
        // The mask works without first subtracting 512, because 512 has its low four bits clear.
        return k & kTimeBitFractionMask;
    case kKindPolar:
        // The result can be negative: -98 gives 2, but -103 gives -3. SetFormat therefore pins at
        // both ends.
        return k + 100;
    default:
        return 0;
    }
}

// Bits of one code letter of an absolute-time format.
int32 TimeCodeBits(char c) {
    // Each value combines kTimeBit flags, and the caller ORs them, so repeated letters are
    // harmless and the order of letters is not recorded. For example, 'Y' is date, year and
    // four-digit year: 0x80 + 0x200 + 0x800 = 0xA80. The low four bits stay clear for the fraction
    // digits.
    switch (c) {
    case 'A':
    case 'B':
    case 'U':
    case 'W':
    case 'a':
    case 'b':
    case 'd':
    case 'j':
    case 'm':
    case 'w':
        return 0x80;
    case 'H':
        return 0x30;
    case 'I':
    case 'M':
        return 0x10;
    case 'S':
        return 0x50;
    case 'X':
        return 0x1010;
    case 'Y':
        return 0xA80;
    case 'c':
        return 0x3090;
    case 'x':
        return 0x2080;
    case 'y':
        return 0x280;
    default:
        return 0;
    }
}

} // namespace

// -2 is fixed point with precision 2, and it remains the code when FormatInfo rejects the format.
KCode::KCode(std::string_view format) : mCode(-2) {
    FormatInfo(format, nullptr);
}

int16 KCode::Base() const {
    int16 kind = KindOf(mCode);
    if (kind == -1) {
        DWarnInternal("Bad k_code: %d", int(mCode));
        return kKindFixed;
    }
    return kind;
}

int32 KCode::Precision() const {
    int16 kind = KindOf(mCode);
    if (kind == -1) {
        DWarnInternal("Bad k_code: %d", int(mCode));
        return 0;
    }
    return PrecisionOf(mCode, kind);
}

void KCode::FormatInfo(std::string_view format, ::FormatInfo* info) {
    FormatParser fp(format);
    if (!fp.IsValid() || fp.ElementCount() != 1) {
        // The view need not end in a NUL, so a bounded copy is made for the %s below.
        const std::string shown(format.substr(0, 100));
        DPrintf("FormatInfo called with bad KCode: %s", shown.c_str());
        return;
    }
    const NumFormatSpec& fspec = fp.NumSpec();
    // Only a numeric element fills info. For a time element, or after the early return above, its
    // fields keep what the caller put there.
    if (info && fp.ElementKind() == FormatParser::kNumeric) {
        info->leftJustify = fspec.leftJustify;
        info->zeroPad = fspec.pad == '0';
        info->width = fspec.width;
    }
    const int32 p = fp.Precision();
    // The caret must be tested before the conversion letter: ToBase writes this kind as 'e' plus
    // the flag, so the switch would file it under the plain exponent range.
    if (fspec.caret) {
        mCode = int16(PinI(131 + p, 131, 162));
        return;
    }
    switch (fspec.conversion) {
    case 'e':
    case 'g':
        mCode = int16(PinI(p + 1, 1, 63));
        break;
    case 'f':
        // Pinning keeps a large precision inside its own kind. Precision 3 gives -3, but 80
        // unpinned would give -80, which KindOf reads as kKindPolar.
        mCode = int16(PinI(-p, -63, 0));
        break;
    case 'p':
        mCode = int16(PinI(p + 100, 100, 130));
        break;
    case 't':
        mCode = int16(PinI(p + 200, 200, 299));
        break;
    case 'd':
        mCode = kKindDecimal;
        break;
    case 'u':
        mCode = kKindUnsigned;
        break;
    case 'h':
    case 'x':
        mCode = kKindHex;
        break;
    case 'o':
        mCode = kKindOctal;
        break;
    case 'b':
        mCode = kKindBinary;
        break;
    case 'T': {
        int32 bits = 0, fraction = 0;
        if (fp.ElementKind() == FormatParser::kTime) {
            TimeFormatParser tp(fp.TimeSection());
            // A negative state also ends the loop, and the bits gathered up to then are kept.
            for (int32 st = tp.Start(); st != kFmtEnd && st >= 0; st = tp.Next()) {
                if (tp.IsLiteral()) continue;
                // The fraction is assigned, not ORed, so the last 'u' code wins. It is pinned to
                // 15 because it has only four bits.
                if (tp.Code() == 'u')
                    fraction = PinI(tp.Number(), 0, 15);
                else
                    bits |= TimeCodeBits(tp.Code());
            }
        } else {
            bits = TimeCodeBits('c');
        }
        // The parts do not overlap, so adding them cannot carry. "%H:%M:%S%3u" gives 0x30 | 0x10 |
        // 0x50 = 0x70, and 512 + 112 + 3 = 627. With every flag set the sum is 16895, which still
        // fits int16.
        mCode = int16(512 + bits + fraction);
        break;
    }
    default:
        DWarnInternal("unknown percentChar: [%c]", int(fspec.conversion));
        break;
    }
}

int16 KCode::SetFormat(int16 newKind) {
    // The old precision has to be read before mCode is overwritten; a bad code is reported and
    // counts as precision 0.
    const int16 kind = KindOf(mCode);
    int32 p = 0;
    if (kind == -1)
        DWarnInternal("Wrong k-code in SetFormat function %d", int(mCode));
    else
        p = PrecisionOf(mCode, kind);
    switch (newKind) {
    case kKindFixed:
        // A precision of 64 or more becomes code 0 instead of being pinned to -63: relative time
        // 270 (precision 70) gives 0, while 263 gives -63.
        mCode = int16(p >= 64 ? 0 : PinI(-p, -63, 0));
        break;
    case kKindExponent:
        mCode = int16(PinI(p + 1, 1, 63));
        break;
    case kKindSI:
        mCode = int16(PinI(p + 100, 100, 130));
        break;
    case kKindCaret:
        mCode = int16(PinI(p + 131, 131, 162));
        break;
    case kKindRelTime:
        mCode = int16(PinI(p + 200, 200, 299));
        break;
    case kKindAbsTime:
        mCode = int16(PinI(p + 512, 512, 16895));
        break;
    case kKindPolar:
        // Precision 2 gives -98. The upper pin matters from 36 on: 40 would give -60, a
        // fixed-point code.
        mCode = int16(PinI(p - 100, -32768, -65));
        break;
    case kKindDecimal:
    case kKindUnsigned:
    case kKindHex:
    case kKindOctal:
    case kKindBinary:
        // The precision is dropped here, so a later change back to a kind with precision starts
        // from 0.
        mCode = newKind;
        break;
    default:
        DWarnInternal("Wrong output k-code in SetFormat function:%d", int(newKind));
        mCode = 0;
        break;
    }
    // The argument is returned even after the default branch has stored 0; Base() tells the kind
    // actually held.
    return newKind;
}

void KCode::ToBase(std::string* out) const {
    if (!out) return;
    out->clear();
    const int16 kind = KindOf(mCode);
    if (kind == kKindRelTime) {
        char buf[64];
        // Doubled percent signs come out as single ones, so code 203 gives "%<%H:%M:%S%3u>t".
        // SNPrintf writes no NUL, hence the assignment by length.
        int32 n = SNPrintf(buf, int32(sizeof buf), "%%<%%H:%%M:%%S%%%du>t", int(mCode - 200));
        out->assign(buf, size_t(n));
        return;
    }
    if (kind == kKindAbsTime) {
        TimeFormatString(TimeBits(), out);
        return;
    }
    NumFormatSpec fspec;
    NumFormatSpecInit(&fspec);
    switch (kind) {
    case kKindFixed:
        fspec.conversion = 'f';
        break;
    case kKindExponent:
        fspec.conversion = 'e';
        break;
    case kKindSI:
        fspec.conversion = 'p';
        break;
    case kKindCaret:
        fspec.conversion = 'e';
        fspec.caret = 1;
        break;
    case kKindDecimal:
        fspec.conversion = 'd';
        break;
    case kKindUnsigned:
        fspec.conversion = 'u';
        break;
    case kKindHex:
        fspec.conversion = 'x';
        break;
    case kKindOctal:
        fspec.conversion = 'o';
        break;
    case kKindBinary:
        fspec.conversion = 'b';
        break;
    // kKindPolar and bad codes end here, leaving *out empty from the clear above.
    default:
        DWarnInternal("Wrong k-code in ToBase function");
        return;
    }
    // The integer kinds keep the precision set by NumFormatSpecInit, since their codes hold none.
    if (kind < kKindDecimal || kind > kKindBinary) fspec.precision = PrecisionOf(mCode, kind);
    if (!NumFormatSpecToText(fspec, out)) {
        DWarnInternal("Bad DisplayFormat from KCode");
        out->clear();
    }
}

void KCode::TimeFormatString(int32 bits, std::string* out) {
    if (!out) {
        DWarnInternal("Bad Time FormatString created from KCode");
        return;
    }
    const LocaleInfo* loc = GetLocaleInfoObj();
    std::string timeSep(loc->TimeSeparator()), dateSep(loc->DateSeparator());
    if (timeSep.empty()) timeSep = ":";
    if (dateSep.empty()) dateSep = "/";
    const int32 fraction = bits & kTimeBitFractionMask;
    const std::string fractionCode = fraction ? "%" + std::to_string(fraction) + "u" : std::string();
    std::string f = "%<";
    const bool time = bits & kTimeBitTime;
    if (time) {
        // The locale form takes precedence: the 24-hour and seconds bits are then ignored, but the
        // fraction is still appended.
        if (bits & kTimeBitLocaleTime) {
            f += "%X" + fractionCode;
        } else {
            f += (bits & kTimeBit24Hour) ? "%H" : "%I";
            f += timeSep + "%M";
            if (bits & kTimeBitSeconds) f += timeSep + "%S";
            f += fractionCode;
            if (!(bits & kTimeBit24Hour)) f += " %p";
        }
    }
    if (bits & kTimeBitDate) {
        if (time) f += "\n";
        if (bits & kTimeBitLocaleDate) {
            f += "%x";
        } else {
            const std::string year = (bits & kTimeBitFourDigitYear) ? "%Y" : "%y";
            const bool hasYear = bits & kTimeBitYear;
            // The year-first bit has no effect without the year bit. With "/" as separator, 0xA80
            // gives "%m/%d/%Y", and 0xE80 gives "%Y/%m/%d".
            const bool yearFirst = hasYear && (bits & kTimeBitYearFirst);
            if (yearFirst) f += year + dateSep;
            f += (bits & kTimeBitDayFirst) ? "%d" + dateSep + "%m" : "%m" + dateSep + "%d";
            if (hasYear && !yearFirst) f += dateSep + year;
        }
    }
    f += ">T";
    *out = std::move(f);
}

Bool32 KCode::ScanNumber(const uChar* text, int32 len, int32 type, void* out) const {
    if (!text || !out || len < 0) return 0;
    const int32 base = NumBaseType(type);
    if (base < kNumI8 || base > kNumEXT) {
        DWarnInternal("Cannot convert string to type %d.", int(type));
        return 0;
    }
    const int16 kind = KindOf(mCode);
    // The kind constant doubles as the notation argument. Fixed, exponent, time and bad codes all
    // read as decimal, without a report.
    const int32 notation = (kind >= kKindUnsigned && kind <= kKindBinary) ? int32(kind) : int32(kKindDecimal);
    return NumScanInteger(text, len, type, notation, out) ? 1 : 0;
}
