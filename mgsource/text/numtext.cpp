// Number and text conversion. Owns the engine's decimal point and the
// "useLocaleDecimalPt" switch; everything else is stateless.
//
// Number to text goes through the decimal records of the floating-point
// helpers (fpu.h), which round exactly, so that a double written with 17
// significant digits and a single with 9 read back bit for bit. Text to
// number builds a decimal record from the digits and scales it in extended
// precision. Conversions between types load through extended precision and
// store with saturation (StoreNumL).
//
// Every text is first built in a work buffer of kNumTextWorkSize bytes and
// then copied into the caller's buffer as far as it fits, so an exported call
// never writes past the caller's buffer.
//
// The decimal point is written once by support start-up and read by any
// thread; it is a single atomic byte.

#include "mgsource/text/numtext.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/ByteStream.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/profile.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtypes.h"

namespace {

std::atomic<char> gDecimalPoint{'.'};
std::atomic<bool> gUseLocaleDecimalPt{false};

constexpr int32 kMaxSigDigits = 63;

// A notation code split into its kind and digit count.
struct Notation {
    int32 kind;
    int32 digits;
};

Notation DecodeNotation(int32 code) {
    if (code >= -63 && code <= 0) return {kNotationFixed, -code};
    if (code >= 1 && code <= 63) return {kNotationSignificant, code};
    if (code >= 64 && code <= 68) return {code, 0};
    if (code >= 100 && code <= 130) return {kNotationSI, code - 100};
    if (code >= 131 && code <= 162) return {kNotationEngineering, code - 131};
    if (code >= 200 && code <= 299) return {kNotationRelTime, code - 200};
    if (code >= 512 && code <= 16895) return {kNotationAbsTime, code & 15};
    if (code <= -65) {
        int32 p = code + 100;
        return {kNotationPolar, p < 0 ? 0 : p};
    }
    return {kNotationFixed, 0}; // a bad code acts as fixed without fraction digits
}

// Bounded text builder over the work buffer.
class TextOut {
public:
    TextOut(char* buf, int32 cap) : mBuf(buf), mCap(cap) {}
    void Put(char c) {
        if (mLen < mCap) mBuf[mLen] = c;
        ++mLen;
    }
    void Put(const char* s) {
        while (*s)
            Put(*s++);
    }
    void Put(const char* s, int32 n) {
        for (int32 i = 0; i < n; ++i)
            Put(s[i]);
    }
    int32 Len() const { return mLen; }
    const char* Data() const { return mBuf; }
    bool Overflowed() const { return mLen > mCap; }

private:
    char* mBuf;
    int32 mCap;
    int32 mLen = 0;
};

int32 PutUnsigned(uInt32 v, uInt32 base, char* buf) {
    char tmp[32];
    int32 n = 0;
    do {
        tmp[n++] = "0123456789ABCDEF"[v % base];
        v /= base;
    } while (v);
    for (int32 i = 0; i < n; ++i)
        buf[i] = tmp[n - 1 - i];
    return n;
}

void PutExponent(TextOut& out, int32 e) {
    out.Put('E');
    out.Put(e < 0 ? '-' : '+');
    char tmp[12];
    int32 n = PutUnsigned(uInt32(e < 0 ? -e : e), 10, tmp);
    out.Put(tmp, n);
}

// Digit of a record at decimal place p (0 units, -1 tenths, ...).
struct RecordDigits {
    char d[20];
    int32 nd;
    int32 exp;
    explicit RecordDigits(const DecRecord& rec) {
        nd = DecRecordDigits(&rec, d);
        exp = nd ? rec.exp : 0;
    }
    char At(int32 p) const {
        int32 i = exp - p;
        return (nd && i >= 0 && i < nd) ? d[i] : '0';
    }
};

bool PutSpecial(TextOut& out, long double x) {
    if (std::isnan(x)) {
        out.Put("NaN");
        return true;
    }
    if (std::isinf(x)) {
        out.Put(x < 0 ? "-Inf" : "Inf");
        return true;
    }
    return false;
}

// n significant digits (1..63): d.dddE+x. exponentOverride: when not null,
// the mantissa is written with that exponent instead (engineering).
void FormatSignificant(TextOut& out, long double x, int32 n, char dec) {
    if (PutSpecial(out, x)) return;
    if (n < 1) n = 1;
    if (n > kMaxSigDigits) n = kMaxSigDigits;
    DecRecord rec;
    ExtToDecRecordL(x, n > kDecMaxDigits ? kDecMaxDigits : n, &rec);
    RecordDigits rd(rec);
    bool tiny = rd.exp < -4915; // written as zero, without a sign
    if (tiny) rd = RecordDigits(DecRecord{});
    if (x < 0 && !tiny) out.Put('-');
    out.Put(rd.At(rd.exp));
    if (n > 1) {
        out.Put(dec);
        for (int32 i = 1; i < n; ++i)
            out.Put(rd.At(rd.exp - i));
    }
    PutExponent(out, rd.exp);
}

void FormatFixed(TextOut& out, long double x, int32 n, char dec, int32 size) {
    if (PutSpecial(out, x)) return;
    if (n > kMaxSigDigits) n = kMaxSigDigits;
    DecRecord rec;
    ExtToDecRecordL(x, -n, &rec);
    RecordDigits rd(rec);
    if (rd.nd && (rd.exp + n > size - 4 || rd.exp >= 308)) {
        FormatSignificant(out, x, 1 + n, dec);
        return;
    }
    if (x < 0) out.Put('-');
    if (!rd.nd || rd.exp < 0)
        out.Put('0');
    else
        for (int32 p = rd.exp; p >= 0; --p)
            out.Put(rd.At(p));
    if (n > 0) {
        out.Put(dec);
        for (int32 p = -1; p >= -n; --p)
            out.Put(rd.At(p));
    }
}

// Engineering: one to three integer digits, n fraction digits, the exponent a
// multiple of three. siExp: when not null and the exponent lies in -24..24,
// it is returned there instead of written.
void FormatEngineering(TextOut& out, long double x, int32 n, char dec, int32* siExp) {
    if (siExp) *siExp = 0;
    if (PutSpecial(out, x)) return;
    if (n > kMaxSigDigits - 3) n = kMaxSigDigits - 3;
    DecRecord rec;
    ExtToDecRecordL(x, n + 3 > kDecMaxDigits ? kDecMaxDigits : n + 3, &rec);
    RecordDigits rd(rec);
    int32 e = rd.exp;
    // Rounding to the final digit count may carry into the next group of
    // three (999.96 -> 1.000E+3): try again with the carried exponent.
    for (int32 attempt = 0; attempt < 2; ++attempt) {
        int32 eng = e >= 0 ? e / 3 * 3 : -((-e + 2) / 3 * 3);
        int32 intDigits = e - eng + 1;
        int32 sig = intDigits + n;
        ExtToDecRecordL(x, sig > kDecMaxDigits ? kDecMaxDigits : sig, &rec);
        rd = RecordDigits(rec);
        if (rd.nd && rd.exp != e && attempt == 0) {
            e = rd.exp;
            continue;
        }
        if (!rd.nd) eng = 0, intDigits = 1, rd.exp = 0;
        if (x < 0) out.Put('-');
        for (int32 i = 0; i < intDigits; ++i)
            out.Put(rd.At(rd.exp - i));
        if (n > 0) {
            out.Put(dec);
            for (int32 i = 0; i < n; ++i)
                out.Put(rd.At(rd.exp - intDigits - i));
        }
        if (siExp && eng >= -24 && eng <= 24)
            *siExp = eng;
        else
            PutExponent(out, eng);
        return;
    }
}

void FormatSI(TextOut& out, long double x, int32 n, char dec) {
    int32 e = 0;
    int32 before = out.Len();
    FormatEngineering(out, x, n, dec, &e);
    if (out.Len() == before || !std::isfinite(x)) return;
    // The exponent went to e unless it was outside -24..24 (then it was written).
    static const char kPrefix[] = "yzafpnum kMGTPEZY";
    if (e != 0) out.Put(kPrefix[(e + 24) / 3]);
}

void FormatReal(TextOut& out, long double x, Notation nt, char dec, int32 size, int32* siExp) {
    switch (nt.kind) {
    case kNotationFixed:
        FormatFixed(out, x, nt.digits, dec, size);
        break;
    case kNotationSignificant: {
        int32 n = nt.digits > size - 8 ? size - 8 : nt.digits;
        FormatSignificant(out, x, n, dec);
        break;
    }
    case kNotationEngineering:
        FormatEngineering(out, x, nt.digits, dec, siExp);
        break;
    case kNotationSI:
        FormatSI(out, x, nt.digits, dec);
        break;
    case kNotationPolar:
        FormatFixed(out, x, nt.digits, dec, size);
        break;
    default:
        break;
    }
}

// Integer kinds: the value as 32 bits (8- and 16-bit types masked for hex,
// octal and binary).
void FormatIntegerKind(TextOut& out, const void* value, int32 type, int32 kind) {
    int32 base = NumBaseType(type);
    int32 cls = kNumTypeClass[base];
    uInt32 bits = 0;
    bool negative = false;
    if (cls == kNumClassComplex) {
        DWarn("Complex number can't be shown in bin/hex/oct");
        bits = NumToUInt32(NumComponentType(type), value);
    } else if (cls == kNumClassFloat) {
        long double re, im;
        LoadNumL(type, value, &re, &im);
        if (re < 0) {
            int32 v = NumToInt32(type, value);
            bits = uInt32(v);
            negative = v < 0;
        } else {
            bits = NumToUInt32(type, value);
        }
    } else {
        bits = NumToUInt32(type, value);
        // 8- and 16-bit signed values arrive sign-extended to 32 bits.
        negative = cls == kNumClassSigned && int32(bits) < 0;
    }
    char tmp[40];
    int32 n = 0;
    switch (kind) {
    case kNotationDecimal:
        if (cls == kNumClassUnsigned || !negative)
            n = UInt32ToDecText(bits, tmp);
        else
            n = Int32ToDecText(int32(bits), tmp);
        break;
    case kNotationUnsigned:
        n = UInt32ToDecText(bits, tmp);
        break;
    default: {
        int32 size = cls == kNumClassComplex || cls == kNumClassFloat ? 4 : kNumTypeSize[base];
        if (size == 1)
            bits &= 0xFF;
        else if (size == 2)
            bits &= 0xFFFF;
        if (kind == kNotationHex)
            n = UInt32ToHexText(bits, tmp);
        else if (kind == kNotationOctal)
            n = UInt32ToOctText(bits, tmp);
        else
            n = UInt32ToBinText(bits, tmp);
        break;
    }
    }
    out.Put(tmp, n);
}

// Builds the whole text in out; size is the caller's buffer size, which the
// fixed and significant forms use to choose their form.
void BuildNumText(TextOut& out, const void* value, int32 type, int32 code, int32 size, char dec, int32* siExp) {
    Notation nt = DecodeNotation(code);
    int32 cls = NumTypeClass(type);
    if (nt.kind >= kNotationDecimal && nt.kind <= kNotationBinary) {
        FormatIntegerKind(out, value, type, nt.kind);
        return;
    }
    bool complex = cls == kNumClassComplex;
    if (nt.kind == kNotationRelTime || nt.kind == kNotationAbsTime) {
        if (!complex) return;
        nt = {kNotationFixed, 0};
    }
    if (!value) {
        out.Put(complex ? "0 + 0i" : "0");
        return;
    }
    long double re, im;
    LoadNumL(type, value, &re, &im);
    if (!complex) {
        if (nt.kind == kNotationPolar) nt.kind = kNotationFixed;
        FormatReal(out, re, nt, dec, size, siExp);
        return;
    }
    if (nt.kind == kNotationPolar) {
        FpComplex polar = FpRectToPolarL(FpComplex{re, im});
        FormatReal(out, polar.re, nt, dec, size, nullptr);
        out.Put(" arg ");
        FormatReal(out, polar.im, nt, dec, size, nullptr);
        return;
    }
    // An engineering exponent cannot be returned for two parts.
    FormatReal(out, re, nt, dec, size, nullptr);
    out.Put(' ');
    if (!(im < 0) || std::isnan(im)) out.Put('+');
    FormatReal(out, im, nt, dec, size, nullptr);
    if (out.Len() + 2 < size) out.Put(" i");
}

// ---- Text to number -------------------------------------------------------------

bool IsSpace(uChar c) {
    return c == ' ';
}
bool IsDigitChar(uChar c) {
    return c >= '0' && c <= '9';
}
uChar Lower(uChar c) {
    return (c >= 'A' && c <= 'Z') ? uChar(c + 32) : c;
}

bool MatchNoCase(const uChar* p, const uChar* end, const char* word) {
    for (; *word; ++p, ++word)
        if (p >= end || Lower(*p) != uChar(*word)) return false;
    return true;
}

// A parsed floating-point number.
struct FloatScan {
    const uChar* end; // == start when there is no number
    long double value;
};

FloatScan ScanFloat(const uChar* text, const uChar* end, char dec) {
    FloatScan none{text, NAN};
    const uChar* p = text;
    while (p < end && IsSpace(*p))
        ++p;
    bool negative = false, sign = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        sign = true;
        ++p;
        while (p < end && IsSpace(*p))
            ++p;
    }
    if (MatchNoCase(p, end, "inf")) return {p + 3, negative ? -(long double)INFINITY : (long double)INFINITY};
    if (!sign && MatchNoCase(p, end, "nan")) return {p + 3, NAN};
    // Digits, keeping the 18 leading significant ones (as one integer, the
    // first not 0) and rounding on the next.
    uInt64 d = 0;
    int32 nd = 0, exp10 = 0;
    bool any = false, seenDec = false, roundUp = false, roundSeen = false;
    for (; p < end; ++p) {
        if (IsDigitChar(*p)) {
            any = true;
            if (nd == 0 && *p == '0') {
                if (seenDec) --exp10;
                continue;
            }
            if (nd < 18) {
                d = d * 10 + uInt32(*p - '0');
                ++nd;
                if (seenDec) --exp10;
            } else {
                if (!roundSeen) roundUp = *p >= '5', roundSeen = true;
                if (!seenDec) ++exp10;
            }
        } else if (uChar(*p) == uChar(dec) && !seenDec) {
            seenDec = true;
        } else {
            break;
        }
    }
    if (!any) return none;
    const uChar* numEnd = p;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const uChar* q = p + 1;
        while (q < end && IsSpace(*q))
            ++q;
        bool eneg = false;
        if (q < end && (*q == '+' || *q == '-')) {
            eneg = *q == '-';
            ++q;
            while (q < end && IsSpace(*q))
                ++q;
        }
        if (q < end && IsDigitChar(*q)) {
            int32 e = 0;
            for (; q < end && IsDigitChar(*q); ++q)
                if (e < 100000) e = e * 10 + (*q - '0');
            exp10 += eneg ? -e : e;
            numEnd = q;
        }
    }
    if (nd == 0) return {numEnd, negative ? -0.0L : 0.0L};
    if (roundUp) {
        // Carry the rounding into the kept digits: all nines become a one
        // followed by nd - 1 zeros, one place higher.
        uInt64 top = 1;
        for (int32 k = 0; k < nd; ++k)
            top *= 10;
        if (++d == top) {
            d = top / 10;
            ++exp10;
        }
    }
    // exp10 is the exponent of the last kept digit.
    int32 lead = exp10 + nd - 1;
    if (lead > 5000) return {numEnd, negative ? -(long double)INFINITY : (long double)INFINITY};
    if (lead < -5000) return {numEnd, negative ? -0.0L : 0.0L};
    // The kept digits scaled by the last one's power of ten, in extended
    // precision.
    const long double v = ScaleByPow10((long double)d, exp10);
    return {numEnd, negative ? -v : v};
}

const uChar* SkipSpaces(const uChar* p, const uChar* end) {
    while (p < end && IsSpace(*p))
        ++p;
    return p;
}

// Expands an SI prefix ("1.5k" -> "1.5e+3") into work; returns the new length,
// or -1 when the text is not a number with a prefix or does not fit.
int32 ExpandSIPrefix(const uChar* text, int32 len, char dec, uChar* work, int32 cap) {
    const uChar* end = text + len;
    const uChar* p = SkipSpaces(text, end);
    if (MatchNoCase(p, end, "inf") || MatchNoCase(p, end, "nan")) return -1;
    if (p < end && (*p == '+' || *p == '-')) p = SkipSpaces(p + 1, end);
    bool digits = false, seenDec = false;
    for (; p < end; ++p) {
        if (IsDigitChar(*p))
            digits = true;
        else if (*p == uChar(dec) && !seenDec)
            seenDec = true;
        else
            break;
    }
    if (!digits) return -1;
    const uChar* numberEnd = p;
    p = SkipSpaces(p, end);
    if (p >= end) return -1;
    static const char kPrefix[] = "yzafpnumkMGTPEZY";
    static const int32 kExp[] = {-24, -21, -18, -15, -12, -9, -6, -3, 3, 6, 9, 12, 15, 18, 21, 24};
    const char* hit = std::strchr(kPrefix, char(*p));
    if (!hit || !*p) return -1;
    int32 e = kExp[hit - kPrefix];
    if (SkipSpaces(p + 1, end) != end) return -1;
    int32 numberLen = int32(numberEnd - text);
    // The expanded text is the number and at most "e+24".
    if (numberLen + 4 > cap) return -1;
    std::memcpy(work, text, size_t(numberLen));
    int32 n = numberLen;
    work[n++] = 'e';
    work[n++] = e < 0 ? '-' : '+';
    int32 a = e < 0 ? -e : e;
    if (a >= 10) work[n++] = uChar('0' + a / 10);
    work[n++] = uChar('0' + a % 10);
    return n;
}

bool ParseReal(const uChar* text, const uChar* end, char dec, long double* out) {
    FloatScan s = ScanFloat(text, end, dec);
    if (s.end == text || SkipSpaces(s.end, end) != end) {
        *out = NAN;
        return false;
    }
    *out = s.value;
    return true;
}

bool ParseComplex(const uChar* text, const uChar* end, char dec, long double* re, long double* im) {
    *re = NAN;
    *im = NAN;
    FloatScan first = ScanFloat(text, end, dec);
    if (first.end == text) return false;
    const uChar* p = SkipSpaces(first.end, end);
    if (p == end) {
        *re = first.value;
        *im = 0;
        return true;
    }
    if (*p == 'i') {
        if (SkipSpaces(p + 1, end) != end) return false;
        *re = 0;
        *im = first.value;
        return true;
    }
    if (MatchNoCase(p, end, "arg")) {
        FloatScan angle = ScanFloat(p + 3, end, dec);
        if (angle.end == p + 3 || SkipSpaces(angle.end, end) != end) return false;
        FpComplex z = FpPolarToRectL(first.value, angle.value);
        *re = z.re;
        *im = z.im;
        return true;
    }
    FloatScan second = ScanFloat(p, end, dec);
    if (second.end == p) return false;
    const uChar* q = SkipSpaces(second.end, end);
    if (q == end || *q != 'i' || SkipSpaces(q + 1, end) != end) return false;
    *re = first.value;
    *im = second.value;
    return true;
}

// ---- Integer parsers ----------------------------------------------------------------

enum IntBase : int32 { kBaseDec = 10, kBaseUDec = 11, kBaseHex = 16, kBaseOct = 8, kBaseBin = 2 };

int32 DigitValue(uChar c, int32 radix) {
    int32 v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < radix ? v : -1;
}

// Pins a parsed 32-bit value to 8- and 16-bit types.
int32 PinIntToNumType(int32 value, int32 type, bool decimal) {
    switch (NumBaseType(type)) {
    case kNumI8:
        if (decimal) return value < -128 ? -128 : (value > 127 ? 127 : value);
        return uInt32(value) <= 255 ? value : 127;
    case kNumI16:
        if (decimal) return value < -32768 ? -32768 : (value > 32767 ? 32767 : value);
        return uInt32(value) <= 65535 ? value : 32767;
    case kNumU8:
        return uInt32(value) > 255 ? 255 : value;
    case kNumU16:
        return uInt32(value) > 65535 ? 65535 : value;
    default:
        return value;
    }
}

int32 ParseInteger(ConstUPtr* text, int32 len, int32 type, IntBase form, bool* gotDigits) {
    *gotDigits = false;
    if (!text || !*text || len <= 0) return 0;
    const uChar* p = *text;
    const uChar* end = p + len;
    while (p < end && IsSpace(*p))
        ++p;
    bool negative = false;
    if ((form == kBaseDec || form == kBaseHex) && p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    int32 radix = form == kBaseUDec ? 10 : int32(form);
    bool signedDecimal = form == kBaseDec;
    // Limit of the magnitude: signed decimal 2^31 - 1 (2^31 when negative),
    // hexadecimal of a signed type 2^31 - 1, unsigned 2^32 - 1.
    uInt32 limit = UINT32_MAX;
    if (signedDecimal)
        limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    else if (form == kBaseHex && NumTypeClass(type) == kNumClassSigned && kNumTypeSize[NumBaseType(type)] >= 4)
        limit = 0x7FFFFFFFu;
    uInt32 acc = 0;
    bool saturated = false, any = false;
    if (radix == 10) {
        // Nine decimal digits stay below every limit (999,999,999 <
        // 2^31 - 1): they need neither the wide product nor the check.
        const uChar* stop = end - p > 9 ? p + 9 : end;
        for (; p < stop; ++p) {
            const uInt32 d = uInt32(*p) - '0';
            if (d > 9) break;
            acc = acc * 10 + d;
            any = true;
        }
    }
    for (; p < end; ++p) {
        int32 d = DigitValue(*p, radix);
        if (d < 0) break;
        any = true;
        if (saturated) continue;
        // AccumDigit: saturate and stop accumulating.
        uInt64 next = uInt64(acc) * uInt32(radix) + uInt32(d);
        if (next > limit) {
            acc = limit;
            saturated = true;
        } else {
            acc = uInt32(next);
        }
    }
    if (!any) return 0;
    *gotDigits = true;
    *text = p;
    int32 value = negative ? int32(0u - acc) : int32(acc);
    return PinIntToNumType(value, type, signedDecimal || form == kBaseUDec);
}

IntBase FormOfNotation(int32 code) {
    switch (code) {
    case kNotationUnsigned:
        return kBaseUDec;
    case kNotationHex:
        return kBaseHex;
    case kNotationOctal:
        return kBaseOct;
    case kNotationBinary:
        return kBaseBin;
    default:
        return kBaseDec;
    }
}

} // namespace

// ---- Decimal point ------------------------------------------------------------------

char NumDecimalPoint() {
    return gDecimalPoint.load(std::memory_order_relaxed);
}
void NumSetUseLocaleDecimalPt(bool on) {
    gUseLocaleDecimalPt.store(on);
}
bool NumGetUseLocaleDecimalPt() {
    return gUseLocaleDecimalPt.load();
}

MgErr InitDecimalPoint(ConstCStr localeDecimal) {
    char c = '.';
    if (gUseLocaleDecimalPt.load() && localeDecimal && localeDecimal[0]) c = localeDecimal[0];
    gDecimalPoint.store(c);
    return kMgErrNone;
}

MgErr InitDecimalPointFromSettings() {
    int32 useLocale = 0;
    if (CfgRead(kCfgBool, "useLocaleDecimalPt", &useLocale) == kMgErrNone) gUseLocaleDecimalPt.store(useLocale != 0);
    char localeDecimal[8] = "";
    StubGetProfileString("intl", "sDecimal", "", localeDecimal, int32(sizeof localeDecimal));
    return InitDecimalPoint(localeDecimal);
}

// ---- Number to text -------------------------------------------------------------------

int32 NumToTextCore(const void* value, int32 type, int32 notation, CStr buf, int32 size, int32 decimal, int32* siExp) {
    if (siExp) *siExp = 0;
    if (!buf || size <= 0) return 0;
    if (!NumBaseType(type)) {
        DWarn("NumToText called with non-numeric type %d", int(type));
        buf[0] = 0;
        return 0;
    }
    char work[kNumTextWorkSize];
    TextOut out(work, kNumTextWorkSize);
    int32 limit = size < kNumTextWorkSize / 2 ? size : kNumTextWorkSize / 2;
    BuildNumText(out, value, type, notation, limit, char(decimal), siExp);
    int32 n = out.Len() > kNumTextWorkSize ? kNumTextWorkSize : out.Len();
    if (n >= size) {
        // The caller's buffer is too small: keep what fits.
        DWarn("buffer overflow");
        n = size - 1;
    }
    std::memcpy(buf, work, size_t(n));
    buf[n] = 0;
    return n;
}

int32 NumToText(const void* value, int32 type, int32 notation, CStr buf, int32 size) {
    return NumToTextCore(value, type, notation, buf, size, NumDecimalPoint(), nullptr);
}

// ---- Text to number ----------------------------------------------------------------------

int32 TextToNum(const uChar* text, int32 len, int32 type, void* dest, int32 notation) {
    return TextToNumCore(text, len, type, dest, notation, NumDecimalPoint());
}

int32 TextToNumCore(const uChar* text, int32 len, int32 type, void* dest, int32 notation, int32 decimal) {
    if (!text || !dest || len < 0) return 0;
    int32 base = NumBaseType(type);
    if (!base) return 0;
    Notation nt = DecodeNotation(notation);
    bool complex = kNumTypeClass[base] == kNumClassComplex;
    if (nt.kind == kNotationRelTime || nt.kind == kNotationAbsTime) {
        if (!complex) return 0;
        notation = 0;
        nt = {kNotationFixed, 0};
    }
    char dec = char(decimal);
    uChar work[kNumTextWorkSize];
    if (nt.kind != kNotationHex) {
        int32 n = ExpandSIPrefix(text, len, dec, work, kNumTextWorkSize);
        if (n >= 0) {
            text = work;
            len = n;
        }
    }
    bool integerKind = nt.kind >= kNotationDecimal && nt.kind <= kNotationBinary;
    if (kNumTypeClass[base] <= kNumClassUnsigned || integerKind)
        return NumScanInteger(text, len, type, notation, dest) ? 1 : 0;
    const uChar* end = text + len;
    long double re = NAN, im = 0;
    bool ok;
    if (complex)
        ok = ParseComplex(text, end, dec, &re, &im);
    else
        ok = ParseReal(text, end, dec, &re);
    if (!ok) {
        StoreNumL(type, dest, NAN, NAN);
        return 0;
    }
    return StoreNumL(type, dest, re, im) ? 1 : 0;
}

int32 FloatStrToNum(const uChar* text, int32 len, int32 type, void* dest) {
    if (!text || !dest || len < 0 || !NumBaseType(type)) return 0;
    long double v;
    bool ok = ParseReal(text, text + len, NumDecimalPoint(), &v);
    int32 stored = StoreNumL(type, dest, v, 0);
    return ok && stored ? 1 : 0;
}

const uChar* ScanFloatText(const uChar* text, int32 len, int32 decimal) {
    if (!text || len <= 0) return text;
    return ScanFloat(text, text + len, char(decimal)).end;
}

bool NumScanInteger(const uChar* text, int32 len, int32 type, int32 notation, void* dest) {
    if (!text || !dest) return false;
    IntBase form = FormOfNotation(notation);
    ConstUPtr p = text;
    bool digits = false;
    int32 v = ParseInteger(&p, len, type, form, &digits);
    if (!digits) return false;
    const uChar* end = text + len;
    while (p < end && IsSpace(*p))
        ++p;
    if (p != end) return false;
    int32 base = NumBaseType(type);
    switch (base) {
    case kNumI8:
    case kNumU8:
    case kNumI16:
    case kNumU16:
    case kNumI32:
    case kNumU32:
    case kNumI64:
    case kNumU64:
        // Sign-extended, except that the unsigned forms read an unsigned
        // value; narrower types keep the low bytes.
        NumStoreInteger(base, dest, form == kBaseDec || form == kBaseHex ? uInt64(int64(v)) : uInt64(uInt32(v)));
        break;
    case kNumSGL:
    case kNumDBL:
    case kNumEXT: {
        if (form == kBaseDec)
            ConvertNum(kNumI32, &v, base, dest);
        else
            ConvertNum(kNumU32, &v, base, dest);
        break;
    }
    default:
        DWarn("Cannot convert string to type %d.", int(type));
        return false;
    }
    return true;
}

// ---- Conversion between types -----------------------------------------------------------

void ConvertNum(int32 srcType, const void* src, int32 dstType, void* dst) {
    int32 sb = NumBaseType(srcType), db = NumBaseType(dstType);
    if (!sb || !db) {
        DWarn("ConvertNum called with non-numeric");
        return;
    }
    if (!src || !dst) {
        DWarn("ConvertNum called with Empty Data");
        return;
    }
    int32 sc = kNumTypeClass[sb], dc = kNumTypeClass[db];
    if (sc <= kNumClassUnsigned && dc <= kNumClassUnsigned) {
        // Integer to integer: extend to 64 bits and keep the low bytes.
        NumStoreInteger(db, dst, NumLoadInteger(sb, src));
        return;
    }
    long double re, im;
    LoadNumL(sb, src, &re, &im);
    StoreNumL(db, dst, re, im);
}

int32 NumToInt32(int32 type, const void* p) {
    if (!p) return 0;
    int32 base = NumBaseType(type);
    if (!base) return 0;
    // Integers keep their low 32 bits (the first four bytes of a 64-bit one).
    if (kNumTypeClass[base] <= kNumClassUnsigned) return int32(uInt32(NumLoadInteger(base, p)));
    int32 v = 0;
    ConvertNum(type, p, kNumI32, &v);
    return v;
}

uInt32 NumToUInt32(int32 type, const void* p) {
    if (!p) return 0;
    int32 base = NumBaseType(type);
    if (base && kNumTypeClass[base] <= kNumClassUnsigned) return uInt32(NumToInt32(type, p));
    if (!base) return 0;
    uInt32 v = 0;
    ConvertNum(type, p, kNumU32, &v);
    return v;
}

int32 Int32ToDecText(int32 value, CStr buf) {
    if (value < 0) {
        buf[0] = '-';
        return 1 + PutUnsigned(0u - uInt32(value), 10, buf + 1);
    }
    return PutUnsigned(uInt32(value), 10, buf);
}
int32 UInt32ToDecText(uInt32 value, CStr buf) {
    return PutUnsigned(value, 10, buf);
}
int32 UInt32ToHexText(uInt32 value, CStr buf) {
    return PutUnsigned(value, 16, buf);
}
int32 UInt32ToOctText(uInt32 value, CStr buf) {
    return PutUnsigned(value, 8, buf);
}
int32 UInt32ToBinText(uInt32 value, CStr buf) {
    return PutUnsigned(value, 2, buf);
}

int32 DecStrToNum(ConstUPtr* text, int32 len, int32 type) {
    bool d;
    return ParseInteger(text, len, type, kBaseDec, &d);
}
int32 UDecStrToNum(ConstUPtr* text, int32 len, int32 type) {
    bool d;
    return ParseInteger(text, len, type, kBaseUDec, &d);
}
int32 HexStrToNum(ConstUPtr* text, int32 len, int32 type) {
    bool d;
    return ParseInteger(text, len, type, kBaseHex, &d);
}
int32 OctStrToNum(ConstUPtr* text, int32 len, int32 type) {
    bool d;
    return ParseInteger(text, len, type, kBaseOct, &d);
}
int32 BinStrToNum(ConstUPtr* text, int32 len, int32 type) {
    bool d;
    return ParseInteger(text, len, type, kBaseBin, &d);
}

int32 RndToNearest(float64 x) {
    if (std::isnan(x) || x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return int32(std::nearbyint(x));
}

uInt32 RndToNearestU32(float64 x) {
    if (std::isnan(x) || x >= 4294967295.0) return UINT32_MAX;
    if (x < 0) return 0;
    return uInt32(int64(std::nearbyint(x)));
}

// ---- Readers over byte streams ------------------------------------------------------

namespace {

// The bytes that follow, up to width (the scan window at most), with their
// count in *got (-1 for an unusable stream): a memory stream's in place (and
// the stream in *mem), any other stream's copied into buf and the stream put
// back.
const uChar* PeekText(ByteStream* in, int32 width, uChar* buf, int32* got, MemByteStream** mem) {
    *got = -1;
    *mem = nullptr;
    if (!in || !in->IsValid()) return buf;
    const int32 want = width > 0 && width < kNumScanWindow ? width : kNumScanWindow;
    if (MemByteStream* m = MemByteStream::From(in)) {
        *got = want < m->Remaining() ? want : m->Remaining();
        *mem = m;
        return m->Cursor();
    }
    int32 n = 0;
    in->Read(want, &n, buf); // the end of data only shortens the copy
    if (n > 0 && in->Skip(-n) != kMgErrNone) return buf;
    *got = n;
    return buf;
}

int32 ScanIntStream(ByteStream* in, int32 width, int32 type, int32* err, IntBase form) {
    if (err) *err = kMgErrNone;
    uChar buf[kNumScanWindow];
    int32 got = 0;
    MemByteStream* mem = nullptr;
    const uChar* text = PeekText(in, width, buf, &got, &mem);
    if (got < 0) {
        if (err) *err = kMgErrArg;
        return 0;
    }
    ConstUPtr p = text;
    bool digits = false;
    const int32 value = ParseInteger(&p, got, type, form, &digits);
    if (!digits) return 0;
    if (mem)
        mem->Consume(int32(p - text)); // within the got bytes in place
    else if (MgErr e = in->Skip(int32(p - text)); e && err)
        *err = e;
    return value;
}

} // namespace

int32 ScanDecNum(ByteStream* in, int32 width, int16 type, int32* err) {
    return ScanIntStream(in, width, type, err, kBaseDec);
}
int32 ScanUDecNum(ByteStream* in, int32 width, int16 type, int32* err) {
    return ScanIntStream(in, width, type, err, kBaseUDec);
}
int32 ScanHexNum(ByteStream* in, int32 width, int16 type, int32* err) {
    return ScanIntStream(in, width, type, err, kBaseHex);
}
int32 ScanOctNum(ByteStream* in, int32 width, int16 type, int32* err) {
    return ScanIntStream(in, width, type, err, kBaseOct);
}
int32 ScanBinNum(ByteStream* in, int32 width, int16 type, int32* err) {
    return ScanIntStream(in, width, type, err, kBaseBin);
}

MgErr ScanFloatNum(ByteStream* in, int32 width, int32 typeAndFlags, void* out, char decimal) {
    const int32 type = typeAndFlags & 0xFFFF;
    if (!NumBaseType(type)) return kMgErrArg;
    uChar copy[kNumScanWindow];
    int32 got = 0;
    MemByteStream* mem = nullptr;
    const uChar* buf = PeekText(in, width, copy, &got, &mem);
    if (got < 0) return kMgErrArg;
    const uChar* end = buf + got;
    FloatScan s = ScanFloat(buf, end, decimal);
    if (s.end == buf) return kMgErrNone;
    const uChar* used = s.end;
    long double value = s.value;
    if (typeAndFlags & kNumScanSIPrefix && s.end < end) {
        // A prefix letter right after a number without exponent: the text is
        // re-read with the prefix's exponent, so the scaling is exact.
        uChar work[kNumScanWindow + 8];
        const int32 n = ExpandSIPrefix(buf, int32(s.end - buf) + 1, decimal, work, int32(sizeof work));
        if (n > 0) {
            FloatScan scaled = ScanFloat(work, work + n, decimal);
            if (scaled.end == work + n) {
                value = scaled.value;
                used = s.end + 1;
            }
        }
    }
    if (out) StoreNumL(type, out, value, 0);
    if (mem) { // used is within the got bytes in place
        mem->Consume(int32(used - buf));
        return kMgErrNone;
    }
    return in->Skip(int32(used - buf));
}
