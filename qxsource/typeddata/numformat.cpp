// Numbers and timestamps as text. Owns the number-to-string nodes of the
// callback table, the significant-digit and trailing-zero options of numeric
// specifiers and the time-text routines; keeps no state and takes no lock.
//
// Calls the manager layer's number-to-text core (NumToTextCore, NumToText),
// its numeric specifier record (NumFormatSpec, DefaultPrecision) and time
// formatter (FormatAbsTime), and the typed views for string outputs.
//
// The significant-digit option works on a copy of the datum: the precision
// of the specifier is rewritten so that the text shows S significant digits;
// when S is smaller than the digits before the point, the copy is rounded at
// the Sth digit, written without decimals, and the digits beyond S are then
// zeroed in the text.

#include "qxsource/typeddata/numformat.h"

#include <cmath>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/formatparser.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/time/KQTime.h"
#include "qxdata/numprims.h"
#include "qxdata/timestamp.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/gencode.h"

namespace {

// The display codes leave room for 63: -63 to 0 are fixed notation, 1 to 63 exponential, and 64
// begins the integer conversions.
constexpr int32 kMaxCodeDigits = 63;
constexpr int32 kNodeTextSize = 256;

// The built-in descriptor of a numeric code with the unit bit removed (enums
// act as their unsigned integer, unit numerics as their float).
const TD* NumericTD(int32 type) {
    return BuiltinTD(type & ~0x10);
}

bool IsComplexCode(int32 type) {
    return NumTypeClass(type) == kNumClassComplex;
}

// Integers of 64 bits and extended values may lose low digits here. That is enough for finding
// magnitudes, which is what most callers want.
double AsDouble(int32 type, const void* data) {
    double d = 0;
    ConvertNum(type, data, kNumDBL, &d);
    return d;
}

// Decimal exponent of a real value as a double: floor(log10|x|), 0 for zero.
int32 DecimalExponent(double x) {
    if (x == 0) return 0;
    return int32(std::floor(std::log10(std::fabs(x))));
}

// A negative precision means that none was given. The default is then 6 significant digits, or the
// conversion's own default.
int32 PrecisionOrDefault(const NumFormatSpec& nf) {
    if (nf.precision >= 0) return nf.precision;
    return nf.significant ? 6 : DefaultPrecision(nf);
}

void StorePrecision(NumFormatSpec* nf, int32 p) {
    // A specifier without precision stays without one when the new value is
    // its default.
    if (nf->precision == -1 && p == PrecisionOrDefault(*nf)) return;
    nf->precision = p;
}

// The conversion (and caret flag) of a display-format code.
void SpecFromCode(int16 code, NumFormatSpec* nf) {
    NumFormatSpecInit(nf);
    // The digit count that a code carries is not taken over. The precision stays unset, and
    // FormatNumberWithOptions fills it from its own argument.
    nf->precision = -1;
    // Code -2 gives 'f', 3 gives 'e', and 66 picks index 2 of "duxob", which is 'x'. Codes outside
    // the listed ranges fall back to 'f'.
    if (code >= -63 && code <= 0)
        nf->conversion = 'f';
    else if (code >= 1 && code <= 63)
        nf->conversion = 'e';
    else if (code >= 64 && code <= 68)
        nf->conversion = uChar("duxob"[code - 64]);
    else if (code >= 100 && code <= 130)
        nf->conversion = 'p';
    else if (code >= 131 && code <= 162)
        nf->conversion = 'e', nf->caret = 1;
    else
        nf->conversion = 'f';
}

int32 Pin(int32 v, int32 lo, int32 hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The display-format code of a resolved specifier.
int16 CodeFromSpec(const NumFormatSpec& nf) {
    const int32 p = Pin(PrecisionOrDefault(nf), 0, kMaxCodeDigits);
    switch (nf.conversion) {
    case 'd':
        return 64;
    case 'u':
        return 65;
    case 'x':
        return 66;
    case 'o':
        return 67;
    case 'b':
        return 68;
    case 'p':
        // The range ends at 130, so more than 30 decimals are cut to 30.
        return int16(Pin(100 + p, 100, 130));
    case 'e':
        if (nf.caret) return int16(Pin(131 + p, 131, 162));
        // Three decimals give code 4. A precision of 63 would give 64, the code of 'd', and is
        // therefore pinned to 63.
        return int16(Pin(p + 1, 1, kMaxCodeDigits));
    default:
        // Two decimals give -2. Conversions without a case of their own end here as well.
        return int16(-p);
    }
}

// SigFigFormat with the significant-digit count S it used (0 when it changed
// nothing).
int32 SigFigFormatCount(NumFormatSpec* nf, const TD* td, void* data) {
    // Turns "S significant digits" into a number of decimals. May round the datum in place, so
    // callers pass a copy. The returned S is what ZeroDigitsBeyond needs afterwards.
    if (!nf) {
        DWarn("Bad newPCode");
        return 0;
    }
    const int32 type = td ? TDCode(TDSkipWrapper(td)) : 0;
    if (!TDCodeIsNumeric(type)) {
        DWarn("Bad DataType for AutoFormat");
        return 0;
    }
    // 'g' has to become 'e' or 'f' first, as the switch below has no case for it.
    ResolveGFormat(nf, td, data);
    if (!nf->significant) {
        DWarnInternal("SigFigFormat called unnecessarily");
        return 0;
    }
    const int32 limit = SigDigitsLimit(type & ~0x10);
    // An explicit precision is held between 1 and the type's limit: for an I8 with limit 3, 5
    // becomes 3 and 0 becomes 1. The default is used as it is.
    const int32 s = nf->precision == -1 ? PrecisionOrDefault(*nf) : Pin(nf->precision, 1, limit < 1 ? 1 : limit);
    int32 d = 0;
    // Infinite, NaN and complex values have no usable digit count. They are shown in exponential
    // form as if they had one digit before the point.
    if (DigitsBeforePoint(int16(type & ~0x10), data, &d) != kMgErrNone) {
        nf->conversion = 'e';
        nf->caret = 0;
        d = 1;
    }
    // l is the number of digits that the chosen notation shows before the point.
    int32 l;
    switch (nf->conversion) {
    case 'p':
        // The exponent is a multiple of three here, so one to three digits precede the point. 1234
        // has d = 4, giving 1; 0.05 has d = -1, giving 2 as in 50e-3; d = 6 gives 0, which stands
        // for 3. Adding 3 keeps the remainder positive for negative d.
        l = ((d % 3) + 3) % 3;
        if (l == 0) l = 3;
        break;
    case 'e':
        if (nf->caret) {
            l = ((d % 3) + 3) % 3;
            if (l == 0) l = 3;
        } else {
            l = 1;
        }
        break;
    case 'f':
        // d may be zero or negative for small values, which adds decimals: 0.05 with S = 3 has d =
        // -1, so p becomes 4 and the text 0.0500.
        l = d;
        break;
    case 'd':
    case 'u':
        // Integers have no decimals. Raising l to at least S makes p zero for short numbers and
        // leaves only longer ones to be rounded.
        l = d < s ? s : d;
        break;
    default:
        DWarn("What type is %c?  Should it be allowed as AutoPrecision?", nf->conversion);
        return 0;
    }
    int32 p;
    // 12.3456 with S = 3 has l = 2 and gets one decimal. 123456 in fixed notation has l = 6, so
    // the datum is rounded at the 10^3 place and written without decimals.
    if (l <= s) {
        p = s - l;
    } else {
        RoundAtDigit(td, data, d - s);
        p = 0;
    }
    StorePrecision(nf, p);
    return s;
}

// Writes text (len bytes) right-justified in width into *out with fill.
MgErr PutNodeText(LStrHandle* out, const char* text, int32 len, int32 width, char fill) {
    if (!out) return kMgErrArg;
    // The width is a minimum: longer text is not cut, and a negative width counts as none.
    const int32 w = width > len ? width : len;
    MgErr err = LStrSetLen(out, w);
    if (err) return err;
    // An empty result returns before the string's block is touched.
    if (w == 0) return kMgErrNone;
    char* dst = reinterpret_cast<char*>((**out)->str);
    std::memset(dst, fill, size_t(w - len));
    std::memcpy(dst + (w - len), text, size_t(len));
    return kMgErrNone;
}

// Shared by the hexadecimal and octal nodes; digits writes the text and returns its length. Values
// of 1 or 2 bytes are masked first, so a sign-extended -1 of size 1 shows as FF and not as eight
// digits. Padding is with zeros.
MgErr IntNode(int16 width, uInt32 value, LStrHandle* out, int16 size, int32 (*digits)(uInt32, CStr)) {
    if (size == 1)
        value &= 0xFF;
    else if (size == 2)
        value &= 0xFFFF;
    char buf[40];
    const int32 n = digits(value, buf);
    return PutNodeText(out, buf, n, width, '0');
}

// Shared by the three nodes for real numbers, which differ only in the display code they compute.
// The text is limited to the local buffer before it is padded with blanks.
MgErr RealNode(int16 width, int32 code, int8 useSystemPoint, LStrHandle* out, int16 type, const void* data) {
    if (!TDCodeIsNumeric(type) || !data) {
        DWarn("number to string called with bad type %d", int(type));
        return kMgErrArg;
    }
    char buf[kNodeTextSize];
    const char sep = useSystemPoint ? NumDecimalPoint() : '.';
    const int32 n = NumToTextCore(data, type, code, buf, kNodeTextSize, sep, nullptr);
    return PutNodeText(out, buf, n, width, ' ');
}

// Types that can be read as seconds: integers, real floats and the three unit floats, but no
// complex numbers.
bool IsRealTimeType(int32 type) {
    return (type >= kTDI8 && type <= kTDEXT) || (type >= kTDUnitSGL && type <= kTDUnitSGL + 2);
}

} // namespace

// The integer limits are the digit counts of the largest values: 255 has 3, 65535 has 5,
// 4294967295 has 10. The 64-bit types warn but still give a usable limit.
int32 SigDigitsLimit(int32 typeCode) {
    switch (typeCode) {
    case kTDI8:
    case kTDU8:
        return 3;
    case kTDI16:
    case kTDU16:
        return 5;
    case kTDI32:
    case kTDU32:
        return 10;
    case kTDI64:
    case kTDU64:
        DWarn("Not yet supported");
        return 20;
    case kTDSGL:
    case kTDCSG:
        return 6;
    case kTDDBL:
    case kTDEXT:
    case kTDCDB:
    case kTDCXT:
        return 13;
    // The 0 for an unknown code is raised to 1 by SigFigFormatCount, so the range it pins to is
    // never empty.
    default:
        DWarn("Bad tc");
        return 0;
    }
}

// Chooses as the 'g' conversion does. With the default precision 6, 1234567 has exponent 6 and
// stays fixed, 12345678 has 7 and turns exponential, and so does 0.00005 with -5.
bool UseExpNotation(int32 typeCode, const void* data, int32 precision) {
    const int32 p = precision < 0 ? 6 : precision > kMaxCodeDigits ? kMaxCodeDigits : precision;
    if (!data || !TDCodeIsNumeric(typeCode)) return false;
    const int32 base = NumBaseType(typeCode);
    const bool ext = base == kNumEXT || base == kNumCXT;
    auto outOfRange = [&](double v) {
        // A value that is not finite gets a made-up exponent. At precision 6, extended types with
        // 7 turn exponential and others with 3 stay fixed; at precision 2 both turn exponential.
        const int32 e = std::isfinite(v) ? DecimalExponent(v) : (ext ? 7 : 3);
        return e < -4 || e > p;
    };
    if (IsComplexCode(typeCode)) {
        // The imaginary part first, then the real part.
        long double re, im;
        LoadNumL(typeCode, data, &re, &im);
        // One part outside the range is enough to put both parts in exponential form.
        return outOfRange(double(im)) || outOfRange(double(re));
    }
    return outOfRange(AsDouble(typeCode, data));
}

// Counts from the leading digit: 1234 gives 4, 0.5 gives 0 and 0.05 gives -1. A value that is not
// finite returns an error without a warning, since SigFigFormatCount expects this case.
MgErr DigitsBeforePoint(int16 type, const void* data, int32* out) {
    if (!data || !out || !TDCodeIsNumeric(type) || IsComplexCode(type)) {
        DWarnInternal("Bad arg");
        return kMgErrArg;
    }
    const double x = AsDouble(type, data);
    if (!std::isfinite(x)) return kMgErrGeneric;
    *out = x == 0 ? 0 : DecimalExponent(x) + 1;
    return kMgErrNone;
}

// Adds half a unit of the 10^k place, away from zero, and cuts nothing off itself. With k = 3,
// 123456 becomes 123956; the format without decimals and ZeroDigitsBeyond then make it 123000.
void RoundAtDigit(const TD* td, void* data, int32 k) {
    const int32 type = td ? TDCode(TDSkipWrapper(td)) : 0;
    if (!data || !TDCodeIsNumeric(type)) {
        DWarn("Unknown TDCode");
        return;
    }
    const double half = 5.0 * std::pow(10.0, double(k - 1));
    auto bump = [half](double v) { return v > 0 ? v + half : v < 0 ? v - half : v; };
    if (IsComplexCode(type)) {
        long double re, im;
        LoadNumL(type, data, &re, &im);
        StoreNumL(type, data, bump(double(re)), bump(double(im)));
        return;
    }
    // The sum is made in double and converted back to the datum's own type, so the datum is
    // overwritten.
    const double v = bump(AsDouble(type, data));
    ConvertNum(kNumDBL, &v, type, data);
}

// Overwrites digits in place, so the length of the text never changes. "123956" with count 3
// becomes "123000". A complex number is done part by part, each with a fresh count.
void ZeroDigitsBeyond(int32 count, QXSubString* text) {
    if (!text) {
        DWarn("Bad wrapper pointer");
        return;
    }
    char* p = text->text;
    char* end = p + (text->len > 0 ? text->len : 0);
    while (p < end) {
        // One part: leading zeros and the separator are not counted; the
        // exponent ends the mantissa; a space before a sign starts the
        // imaginary part.
        int32 seen = 0;
        bool started = false;
        for (; p < end; ++p) {
            const char c = *p;
            // Exponent digits must survive, so everything up to the next space or the end is
            // skipped.
            if (c == 'E' || c == 'e') {
                while (p < end && *p != ' ')
                    ++p;
                break;
            }
            // Blanks before the first digit are padding; only one after a counted digit ends the
            // part.
            if (c == ' ' && started) break;
            if (c < '0' || c > '9') continue;
            // Zeros before the first other digit are not significant: "0.0123" with count 2
            // becomes "0.0120".
            if (!started && c == '0') continue;
            started = true;
            if (seen >= count)
                *p = '0';
            else
                ++seen;
        }
        // Steps over the blanks and the sign between two parts, so the outer loop starts at the
        // next digits.
        while (p < end && (*p == ' ' || *p == '+' || *p == '-'))
            ++p;
    }
}

// Leaves conversions other than 'g' untouched. The caret flag is kept for 'e' and dropped for 'f',
// where it has no use.
void ResolveGFormat(NumFormatSpec* nf, const TD* td, const void* data) {
    if (!nf || (nf->conversion != 'g' && nf->conversion != 'G')) return;
    const int32 type = td ? TDCode(TDSkipWrapper(td)) : 0;
    if (UseExpNotation(type, data, nf->precision)) {
        nf->conversion = 'e';
    } else {
        nf->conversion = 'f';
        nf->caret = 0;
    }
}

void SigFigFormat(NumFormatSpec* nf, const TD* td, void* data) {
    SigFigFormatCount(nf, td, data);
}

// Formats the datum once as a trial, counts the zeros at the end of the decimals and lowers the
// precision by that number. The datum and the final text are not touched here.
void TrimTrailingZeros(NumFormatSpec* nf, const TD* td, void* data) {
    if (!nf) {
        DWarn("Bad Arg");
        return;
    }
    const int32 p = PrecisionOrDefault(*nf);
    if (p <= 0 || !td || !data) return;
    const int32 type = TDCode(TDSkipWrapper(td));
    char buf[255];
    const int32 n = NumToText(data, type, CodeFromSpec(*nf), buf, int32(sizeof buf));
    // The trial text has the system's decimal point, so that character is searched for, not the
    // separator of the final text. Without one there are no decimals to trim.
    const char* sep = static_cast<const char*>(std::memchr(buf, NumDecimalPoint(), size_t(n)));
    if (!sep) return;
    int32 zeros = 0;
    // The count restarts at each other digit and the loop ends at an exponent. "1.500" with
    // precision 3 leaves zeros at 2, so the new precision is 1.
    for (const char* q = sep + 1; q < buf + n && *q >= '0' && *q <= '9'; ++q)
        zeros = *q == '0' ? zeros + 1 : 0;
    int32 np = p - zeros;
    if (np < 0) {
        DWarn("NumToText added too many zeros or bad logic");
        np = 0;
    }
    StorePrecision(nf, np);
}

int32 FormatNumberWithOptions(const void* data, int16 type, int16 code, int32 precision, char* buf, int32 bufLen,
                              char separator, int32* prefixPower, int32 sigDigits, int32 dropZeros) {
    (void)prefixPower; // the core chooses the prefix (see the module notes of formatstr)
    if (!buf || bufLen <= 0) return 0;
    const TD* td = NumericTD(type);
    if (!td || !data || !TDCodeIsNumeric(type)) {
        // The buffer becomes an empty string, so the caller can use it without looking at the
        // result.
        buf[0] = 0;
        return 0;
    }
    NumFormatSpec nf;
    SpecFromCode(code, &nf);
    nf.alternate = dropZeros ? 1 : 0;
    nf.significant = sigDigits ? 1 : 0;
    nf.precision = precision < 0 ? -1 : precision;
    // Kept because SigFigFormatCount may change the conversion, while the zeroing step below goes
    // by the one first requested.
    const uChar conv = nf.conversion;
    // The caller's datum is never changed: the options work on a copy.
    alignas(8) uChar local[32] = {};
    // The 32 bytes have to hold the largest numeric datum, a complex number of two extended parts.
    std::memcpy(local, data, size_t(DataSize(td)));
    int32 s = 0;
    // The order matters. The significant-digit step sets the precision and may round the copy;
    // trimming then starts from that precision, so 1.50 from S = 3 ends as 1.5.
    if (sigDigits) s = SigFigFormatCount(&nf, td, local);
    if (dropZeros) TrimTrailingZeros(&nf, td, local);
    const int32 n = NumToTextCore(local, TDCode(td), CodeFromSpec(nf), buf, bufLen, separator, nullptr);
    // Digits beyond S can stand before the point only in these notations. It has to be the last
    // step, as it works on the finished text.
    if (sigDigits && s > 0 && (conv == 'd' || conv == 'f' || conv == 'u')) {
        QXSubString view = QXSubString::FromBuf(buf, n);
        ZeroDigitsBeyond(s, &view);
    }
    return n;
}

MgErr AbsTimeToText(const QXSubString* fmt, QXDataPtr value, QXSubString* out, int32 append) {
    if (!out || !value.td || !value.data) {
        DWarn("AbsTimeToText called with inappropriate QXDataPtr");
        return kMgErrArg;
    }
    const TD* td = TDSkipWrapper(value.td);
    const int32 type = TDCode(td);
    AbsTime t{};
    int32 hint;
    // The value becomes an AbsTime in either branch, and hint tells the formatter which kind of
    // source it had: 15 for a timestamp, 5 for a float, 0 for an integer.
    if (TDIsTimeStamp(td)) {
        std::memcpy(&t, value.data, sizeof t);
        hint = 15;
    } else if (IsRealTimeType(type)) {
        const int32 base = NumBaseType(type);
        // Infinity and NaN are no time, so their number text is written and the format is ignored.
        if (ClassifyFloatNumber(value.data, base) != kQxFloatFinite) {
            char buf[5];
            const int32 n = NumToText(value.data, type, -2, buf, int32(sizeof buf));
            return append ? out->AppendBuf(buf, n) : out->SetBuf(buf, n);
        }
        double secs = AsDouble(type, value.data);
        AbsTimeFromDouble(secs, &t);
        hint = NumTypeClass(type) == kNumClassFloat ? 5 : 0;
    } else {
        DWarn("AbsTimeToText called with inappropriate QXDataPtr");
        return kMgErrArg;
    }
    // A missing format means "%c", but one that is present and empty stays empty. A negative
    // length counts as zero.
    std::string_view format = "%c";
    if (fmt) format = std::string_view(fmt->text ? fmt->text : "", size_t(fmt->len > 0 ? fmt->len : 0));
    std::string text;
    MgErr err = FormatAbsTime(format, t, &text, 0, hint);
    // On a formatter error out is left as it was, since the text is built separately.
    if (err) return err;
    return append ? out->AppendBuf(text.data(), int32(text.size())) : out->SetBuf(text.data(), int32(text.size()));
}

extern "C" {

MgErr NumToHexString(int16 width, uInt32 value, LStrHandle* out, int16 size) noexcept {
    return IntNode(width, value, out, size, UInt32ToHexText);
}

MgErr NumToOctString(int16 width, uInt32 value, LStrHandle* out, int16 size) noexcept {
    return IntNode(width, value, out, size, UInt32ToOctText);
}

// Blanks fill the width here, in contrast to the hexadecimal and octal nodes. The buffer has room
// for the longest result, the 11 characters of -2147483648.
MgErr NumToDecString(int16 width, int32 value, LStrHandle* out) noexcept {
    char buf[16];
    return PutNodeText(out, buf, Int32ToDecText(value, buf), width, ' ');
}

MgErr NumToUDecString(int16 width, uInt32 value, LStrHandle* out) noexcept {
    char buf[16];
    return PutNodeText(out, buf, UInt32ToDecText(value, buf), width, ' ');
}

MgErr NumToExpString(int16 width, int16 precision, int8 useSystemPoint, LStrHandle* out, int16 type,
                     const void* data) noexcept {
    // In this range the code is the number of decimals plus one: precision 2 gives 3. A negative
    // precision gives 1, no decimals.
    const int32 code = precision < 0 ? 1 : Pin(precision + 1, 1, kMaxCodeDigits);
    return RealNode(width, code, useSystemPoint, out, type, data);
}

MgErr NumToFracString(int16 width, int16 precision, int8 useSystemPoint, LStrHandle* out, int16 type,
                      const void* data) noexcept {
    // Fixed notation uses the negated number of decimals: precision 2 gives -2, and a negative
    // precision gives 0.
    const int32 code = precision < 0 ? 0 : -Pin(precision, 0, kMaxCodeDigits);
    return RealNode(width, code, useSystemPoint, out, type, data);
}

MgErr NumToEngString(int16 width, int16 precision, int8 useSystemPoint, LStrHandle* out, int16 type,
                     const void* data) noexcept {
    // Codes from 131 upward carry the decimals: precision 2 gives 133. Pinning turns a negative
    // precision into no decimals and keeps large ones at 162.
    return RealNode(width, Pin(131 + precision, 131, 162), useSystemPoint, out, type, data);
}

MgErr FormatDateTimeString(LStrHandle fmt, int16 typeCode, const void* data, LStrHandle* out) noexcept {
    const TD* td = nullptr;
    // The timestamp has a type code of its own; otherwise the plain numeric codes are accepted.
    // Complex types get past this test but are refused by AbsTimeToText.
    if (typeCode == kAbsTimeTypeCode)
        td = BuiltinTD(kBTDTimestamp);
    else if (typeCode >= kTDI8 && typeCode <= kTDCXT)
        td = BuiltinTD(typeCode);
    if (!td || !data || !out) {
        DWarn("FormatDateTimeString called with bad datatype");
        return kMgErrArg;
    }
    QXSubString format = QXSubString::FromBuf("%c", 2);
    // A null handle or one without a block keeps the "%c" set above.
    if (fmt && *fmt) format = QXSubString::FromLStr(fmt);
    QXSubStringBuf own;
    QXSubString text = QXSubString::InitOwnBuf(&own);
    MgErr err = AbsTimeToText(&format, QXDataPtr{td, const_cast<void*>(data)}, &text, 0);
    // out is written only when formatting succeeded. text is set up over own, so own may be
    // emptied only after this copy, and that happens on the error path too.
    if (!err) err = LStrSetBuf(out, text.text, text.len);
    LStrSetLen(&own.handle, 0);
    return err;
}

} // extern "C"

// Each number is tied to the function beside it and to that function's parameters. The count is
// computed from the array, so adding an entry needs no other change here.
const GenCodeEntry* NumFormatGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {562, GenCodeProcOf(&FormatDateTimeString)}, {587, GenCodeProcOf(&NumToDecString)},
        {588, GenCodeProcOf(&NumToUDecString)},      {589, GenCodeProcOf(&NumToExpString)},
        {590, GenCodeProcOf(&NumToFracString)},      {591, GenCodeProcOf(&NumToHexString)},
        {592, GenCodeProcOf(&NumToOctString)},       {593, GenCodeProcOf(&NumToEngString)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
