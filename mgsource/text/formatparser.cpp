// Numeric specifiers, format strings and the parsing and scanning of time
// formats.
//
// Owns NumFormatSpec, FormatParser, TimeFormatParser and
// RelTimeFormatParser. Calls the number readers (DecStrToNum), the locale
// information (names and markers for scanning) and the time manager's local
// date scanner for c, x and X. The parsers are plain objects of one thread;
// the only shared state they read is the immutable LocaleInfo, so nothing
// here locks.
//
// Invariants:
//  1. Every read of a format or of scanned text is bounded by its end: the
//     parsers hold their own copy of the format and the scanners never look
//     past the end pointer they were given.
//  2. A parser that failed stays on the failing element and keeps its code.

#include "mgsource/text/formatparser.h"

#include <cmath>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/localeinfo.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/support.h"

namespace {

// Takes an unsigned byte, so callers holding a char cast it first; a byte above 127 is then simply
// not a digit instead of a negative value.
bool IsDigit(uChar c) {
    return c >= '0' && c <= '9';
}
bool IsWhite(uChar c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Conversions of a numeric specifier; format strings also take "s".
constexpr std::string_view kSpecConversions = "Tbdefghoptux";
// Conversions a valid format string may use.
constexpr std::string_view kFormatConversions = "Tbdefghopstux";
// A code outside this set makes ReadElement return the element as literal text with
// kFmtUnknownCode, so it does not stop the pass.
constexpr std::string_view kAbsTimeCodes = "ABDHIMSUWXYZabcdjmpuwxy";
// A subset of the absolute codes, which lets FormatParser::Precision walk a relative section with
// the absolute parser. Here a code outside the set is an error.
constexpr std::string_view kRelTimeCodes = "DHMSWdu";

// Reads decimal digits at text[i..] with the number reader; advances i.
int32 ReadDecimal(std::string_view text, size_t* i) {
    ConstUPtr p = reinterpret_cast<ConstUPtr>(text.data()) + *i;
    ConstUPtr start = p;
    // DecStrToNum moves p past what it read and gets the remaining length as its bound; the
    // callers have already checked that a digit stands at *i.
    int32 v = DecStrToNum(&p, int32(text.size() - *i), kNumI32);
    *i += size_t(p - start);
    return v;
}

void SkipWhite(const uChar** p, const uChar* end) {
    while (*p < end && IsWhite(**p))
        ++*p;
}

// Reads at most maxDigits decimal digits (0: no limit); false when none.
bool ReadDigits(const uChar** p, const uChar* end, int32 maxDigits, int64* value) {
    // Works on a copy of the position, so a failed read leaves both *p and *value as they were.
    const uChar* q = *p;
    int64 v = 0;
    int32 n = 0;
    // The limit is what splits text without separators: with %Y%m%d, "20240131" is read as 4, 2
    // and 2 digits, giving 2024, 1 and 31.
    while (q < end && IsDigit(*q) && (maxDigits <= 0 || n < maxDigits)) {
        // Once v reaches 10^12 it stops growing, so it stays below 10^13 and cannot overflow.
        // Further digits are still consumed, so they are not left behind for the next element.
        if (v < 1000000000000LL) v = v * 10 + (*q - '0');
        ++q;
        ++n;
    }
    if (n == 0) return false;
    *p = q;
    *value = v;
    return true;
}

// A fraction of a second: an optional "0" before the point, the point, and
// digits, all taken as fraction digits. False when there are no digits.
bool ReadFraction(const uChar** p, const uChar* end, float64* value) {
    // For "0.25" the zero and the point are skipped, digits becomes 25 and scale 100, giving 0.25.
    // "25" without a point gives the same value.
    const uChar* q = *p;
    // The zero is dropped only when a point follows it. Without one it is a fraction digit that
    // counts: "05" reads as 0.05, not 0.5.
    if (q + 1 < end && *q == '0' && q[1] == '.') ++q;
    if (q < end && *q == '.') ++q;
    // The digits as one integer over a power of ten: one correctly rounded
    // division, so that a fraction written with enough digits reads back
    // exactly. Digits past the 17th cannot change a double and are skipped.
    int64 digits = 0, scale = 1;
    int32 n = 0;
    while (q < end && IsDigit(*q)) {
        // Seventeen digits keep scale at 10^17 or less, which fits an int64. Later digits are
        // passed over but still consumed.
        if (n < 17) {
            digits = digits * 10 + (*q - '0');
            scale *= 10;
        }
        ++q;
        ++n;
    }
    // Covers empty text as well as a lone "." or "0." with nothing after it; the position stays
    // where it was.
    if (n == 0) return false;
    *p = q;
    *value = float64(digits) / float64(scale);
    return true;
}

// Matches a literal element against text: white space is skipped on both
// sides and ignored at the ends of the literal.
bool MatchLiteral(std::string_view literal, const uChar** pos, const uChar* end) {
    // Only the ends of the literal are trimmed, so " : " matches ":" with or without blanks around
    // it, while white space inside the literal must match byte for byte. A literal of nothing but
    // white space trims to empty and matches anywhere, taking whatever blanks are there.
    size_t a = 0, b = literal.size();
    while (a < b && IsWhite(uChar(literal[a])))
        ++a;
    while (b > a && IsWhite(uChar(literal[b - 1])))
        --b;
    const uChar* p = *pos;
    SkipWhite(&p, end);
    // The length test comes first so that memcmp cannot read past end. The comparison is
    // case-sensitive, unlike the one for placeholders.
    if (size_t(end - p) < b - a || std::memcmp(p, literal.data() + a, b - a) != 0) return false;
    p += b - a;
    SkipWhite(&p, end);
    *pos = p;
    return true;
}

bool CaseEqualPrefix(std::string_view word, const uChar* p, const uChar* end) {
    // An empty word must not match. Placeholder() returns one for "%u" without a digit count, and
    // a match there would turn a failed read into a placeholder that consumes nothing.
    if (size_t(end - p) < word.size() || word.empty()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (QxToLower(uChar(word[i])) != QxToLower(p[i])) return false;
    return true;
}

// Reads the literal run of f that starts at start, up to the next '%' that
// begins an element; each "%%" in it stands for one '%'. Appends the text to
// *text and returns the position after the run. The numeric and the time
// parser read literals alike.
size_t ReadLiteralRun(std::string_view f, size_t start, std::string* text) {
    const size_t n = f.size();
    size_t i = start;
    while (i < n) {
        if (f[i] == '%') {
            // "50%% done %d" yields the text "50% done " and stops at "%d". A single '%' at the
            // very end also stops the run and is left for the caller to judge.
            if (i + 1 < n && f[i + 1] == '%') {
                text->push_back('%');
                i += 2;
                continue;
            }
            break;
        }
        text->push_back(f[i++]);
    }
    return i;
}

} // namespace

// ---- Numeric specifiers --------------------------------------------------------

void NumFormatSpecInit(NumFormatSpec* fspec) {
    if (!fspec) return;
    // These are the values of a plain "%f". A precision of -1 means that none was given, which
    // DefaultPrecision later fills in; 0 is a real precision.
    fspec->conversion = 'f';
    fspec->leftJustify = 0;
    fspec->alternate = 0;
    fspec->significant = 0;
    fspec->pad = ' ';
    fspec->precision = -1;
    fspec->width = 0;
    fspec->caret = 0;
    fspec->sign = 0;
}

// Parses one specifier at the start of text, in the order flags, width, precision, conversion. On
// success *consumed is its length; on failure it is the index where parsing stopped, and *fspec
// keeps the fields read so far. FormatParser::ReadElement relies on both to recognise a time
// element.
int32 NumFormatSpecParsePrefix(std::string_view text, NumFormatSpec* fspec, int32* consumed, bool allowString) {
    if (!fspec || !consumed) {
        DWarnInternal("Bad Arguments");
        return kFmtBadArgs;
    }
    NumFormatSpecInit(fspec);
    *consumed = 0;
    if (text.empty() || text[0] != '%') {
        DWarnInternal("Must start with %%");
        return kFmtNoPercent;
    }
    size_t i = 1;
    for (; i < text.size(); ++i) {
        int32* flag = nullptr;
        switch (text[i]) {
        case '#':
            flag = &fspec->alternate;
            break;
        case '+':
            flag = &fspec->sign;
            break;
        case '-':
            flag = &fspec->leftJustify;
            break;
        case '^':
            flag = &fspec->caret;
            break;
        case '0':
            // The pad character itself records that the flag was seen, since NumFormatSpecInit
            // sets it to a blank. That is why this case goes on with the loop by itself instead of
            // using flag.
            if (fspec->pad == '0') {
                *consumed = int32(i);
                return kFmtRepeatedFlag;
            }
            fspec->pad = '0';
            continue;
        default:
            break;
        }
        // The breaks above leave only the switch; this one ends the loop at the first character
        // that is not a flag.
        if (!flag) break;
        // Flags may come in any order but only once: "%++d" fails with *consumed at 2, the second
        // '+'.
        if (*flag) {
            *consumed = int32(i);
            return kFmtRepeatedFlag;
        }
        *flag = 1;
    }
    // A width cannot begin with 0, because the loop above has taken a leading zero as the pad
    // flag: "%08d" gives pad '0' and width 8.
    if (i < text.size() && text[i] >= '1' && text[i] <= '9') fspec->width = ReadDecimal(text, &i);
    // '_' asks for significant digits instead of decimals: "%_4g" sets significant and precision
    // 4. A bare '_' leaves the precision at -1, whereas a bare '.' sets it to 0.
    if (i < text.size() && (text[i] == '.' || text[i] == '_')) {
        if (text[i] == '_') fspec->significant = 1;
        const bool point = text[i] == '.';
        ++i;
        if (i < text.size() && IsDigit(uChar(text[i])))
            fspec->precision = ReadDecimal(text, &i);
        else if (point)
            fspec->precision = 0; // "%.f" as C reads it
    }
    *consumed = int32(i);
    if (i >= text.size()) return kFmtBadConversion;
    const char c = text[i];
    // "s" is accepted only when the caller allows it, as FormatParser does; ParseNumFormatSpec
    // does not.
    if (kSpecConversions.find(c) == std::string_view::npos && !(allowString && c == 's')) return kFmtBadConversion;
    fspec->conversion = uChar(c);
    *consumed = int32(i + 1);
    return kFmtOK;
}

// The whole text must be one specifier, so "%d" passes and "%d " with a trailing blank does not.
Bool32 ParseNumFormatSpec(std::string_view text, NumFormatSpec* fspec) {
    int32 used = 0;
    if (NumFormatSpecParsePrefix(text, fspec, &used) != kFmtOK) return 0;
    return size_t(used) == text.size();
}

// Writes the flags in one fixed order, so different spellings of a specifier come out alike:
// "%0-5d" becomes "%-05d", and "%.f" becomes "%.0f".
Bool32 NumFormatSpecToText(const NumFormatSpec& fspec, std::string* out) {
    if (!out) {
        DWarnInternal("Bad arg");
        return 0;
    }
    out->clear();
    // A zero conversion means there is nothing to write; *out has already been emptied.
    if (!fspec.conversion) return 0;
    out->push_back('%');
    if (fspec.leftJustify) out->push_back('-');
    if (fspec.sign) out->push_back('+');
    if (fspec.caret) out->push_back('^');
    if (fspec.alternate) out->push_back('#');
    if (fspec.pad == '0') out->push_back('0');
    if (fspec.width > 0) out->append(std::to_string(fspec.width));
    if (fspec.precision >= 0) {
        out->push_back(fspec.significant ? '_' : '.');
        out->append(std::to_string(fspec.precision));
    } else if (fspec.significant) {
        out->push_back('_');
    }
    out->push_back(char(fspec.conversion));
    return 1;
}

int32 DefaultPrecision(const NumFormatSpec& fspec) {
    // The caret flag outranks the conversion: even 'd', which otherwise has no decimals, gets 6
    // here.
    if (fspec.caret) return 6;
    switch (fspec.conversion) {
    case 'T':
    case 't':
        return 3;
    case 'b':
    case 'd':
    case 'h':
    case 'o':
    case 'u':
    case 'x':
        return 0;
    case 'e':
    case 'f':
    case 'g':
    case 'p':
        return 6;
    default:
        DWarnInternal("What is default precision?");
        return 0;
    }
}

// ---- Format strings ------------------------------------------------------------

FormatParser::FormatParser(std::string_view format) : mFormat(format) {
    // Walks the whole format once to count its elements and judge its validity, then rewinds. Time
    // sections are parsed as well, so a bad code inside "%<...>T" makes the whole format invalid.
    int32 specifiers = 0;
    bool ok = true;
    int32 st = Start();
    for (; st == kFmtOK; st = Next()) {
        ++mCount;
        // Literals are counted as elements but not as specifiers; a format of plain text alone is
        // therefore not valid.
        if (mKind == kLiteral) continue;
        ++specifiers;
        const char c = char(mSpec.conversion);
        if (kFormatConversions.find(c) == std::string_view::npos) ok = false;
        if (mKind == kTime) {
            if (c == 'T') {
                TimeFormatParser tp(mTimeSection);
                // A failing element does not move the read position, so Next() would report it
                // again without end. The loop has to leave at the first negative status.
                for (int32 t = tp.Start(); t != kFmtEnd; t = tp.Next())
                    if (t < 0) {
                        ok = false;
                        break;
                    }
            } else {
                RelTimeFormatParser tp(mTimeSection);
                for (int32 t = tp.Start(); t != kFmtEnd; t = tp.Next())
                    if (t < 0) {
                        ok = false;
                        break;
                    }
            }
        }
    }
    mValid = ok && st == kFmtEnd && specifiers > 0;
    // Start() also reads, so the first element is already loaded when the constructor returns.
    Start();
}

int32 FormatParser::Start() {
    mNextPos = 0;
    return Next();
}

int32 FormatParser::Next() {
    // ReadElement moves mNextPos only when it succeeds. After a failure, the next call starts at
    // the same place and returns the same code.
    mPos = mNextPos;
    mStatus = ReadElement();
    return mStatus;
}

int32 FormatParser::ReadElement() {
    mKind = kNone;
    mElement = {};
    mTimeSection = {};
    mLiteral.clear();
    NumFormatSpecInit(&mSpec);
    const std::string_view f(mFormat);
    const size_t n = f.size();
    if (mPos >= n) return kFmtEnd;
    const size_t start = mPos;
    if (f[start] != '%' || (start + 1 < n && f[start + 1] == '%')) {
        const size_t i = ReadLiteralRun(f, start, &mLiteral);
        mKind = kLiteral;
        mElement = f.substr(start, i - start);
        mNextPos = i;
        return kFmtOK;
    }
    // A lone '%' at the end of the format is neither a literal nor a specifier.
    if (start + 1 >= n) return kFmtNotElement;
    int32 used = 0;
    int32 st = NumFormatSpecParsePrefix(f.substr(start), &mSpec, &used, true);
    if (st == kFmtOK) {
        mKind = kNumeric;
        mElement = f.substr(start, size_t(used));
        mNextPos = start + size_t(used);
        return kFmtOK;
    }
    // For "%<%H:%M>T" the specifier parser stops at index 1, on '<'. The closing '>' is found at
    // index 7, the time section is "%H:%M", and the element spans all 9 characters. Flags and
    // width written before the '<' stay in mSpec.
    const size_t at = start + size_t(used);
    if (st != kFmtBadConversion || at >= n || f[at] != '<') return st;
    // The first '>' closes the section, so a time format inside the brackets cannot contain that
    // character itself.
    const size_t close = f.find('>', at + 1);
    if (close == std::string_view::npos) return kFmtNoCloseAngle;
    if (close + 1 >= n) return kFmtNoConversionAfterAngle;
    const char c = f[close + 1];
    if (c != 'T' && c != 't') {
        DWarnInternal("Unknown format after <>");
        return kFmtBadTimeConversion;
    }
    // The parse stopped at '<' before setting a conversion, so it is filled in here: 'T' marks an
    // absolute time, 't' a relative one.
    mSpec.conversion = uChar(c);
    mKind = kTime;
    mTimeSection = f.substr(at + 1, close - at - 1);
    mElement = f.substr(start, close + 2 - start);
    mNextPos = close + 2;
    return kFmtOK;
}

int32 FormatParser::Precision() const {
    if (mKind == kTime) {
        TimeFormatParser tp(mTimeSection);
        // The digits of the first 'u' code are the precision of a time: "%<%S%3u>T" gives 3. A 'u'
        // without a number, or no 'u' at all, gives 0.
        for (int32 st = tp.Start(); st != kFmtEnd && st >= 0; st = tp.Next())
            if (!tp.IsLiteral() && tp.Code() == 'u') return tp.Number() > 0 ? tp.Number() : 0;
        return 0;
    }
    if (mKind != kNumeric) return 0;
    if (mSpec.precision >= 0) return mSpec.precision;
    // 's' has no default precision, so -1 is passed on to say that none was given.
    if (mSpec.conversion == 's') return -1;
    return DefaultPrecision(mSpec);
}

// ---- Time formats -------------------------------------------------------------

TimeFormatParser::TimeFormatParser(std::string_view format) : mFormat(format) {}
TimeFormatParser::~TimeFormatParser() = default;

bool TimeFormatParser::CodeAllowed(char c) const {
    return kAbsTimeCodes.find(c) != std::string_view::npos;
}

int32 TimeFormatParser::Start() {
    mNextPos = 0;
    mIs24Hour = false;
    return Next();
}

int32 TimeFormatParser::Next() {
    mPos = mNextPos;
    return ReadElement();
}

int32 TimeFormatParser::ReadElement() {
    mElement = {};
    mLiteralText.clear();
    mLiteral = false;
    mCode = 0;
    mHash = false;
    mNumber = -1;
    const std::string_view f(mFormat);
    const size_t n = f.size();
    if (mPos >= n) return kFmtEnd;
    const size_t start = mPos;
    if (f[start] != '%' || (start + 1 < n && f[start + 1] == '%')) {
        const size_t i = ReadLiteralRun(f, start, &mLiteralText);
        mLiteral = true;
        mElement = f.substr(start, i - start);
        mNextPos = i;
        return kFmtOK;
    }
    size_t i = start + 1;
    // The '#' has to come before the number; "%#" with nothing after it is an error, and the
    // position does not move.
    if (i < n && f[i] == '#') {
        mHash = true;
        if (++i >= n) return kFmtHashAtEnd;
    }
    if (i < n && IsDigit(uChar(f[i]))) mNumber = ReadDecimal(f, &i);
    // "%3u" and "%.3u" both give 3. When both numbers are present the one after the point wins;
    // with no digits after the point the first is kept.
    if (i < n && f[i] == '.') {
        ++i;
        if (i < n && IsDigit(uChar(f[i]))) mNumber = ReadDecimal(f, &i);
    }
    // Turns an unknown element into literal text, so "%5q" stands for itself. Unlike the error
    // returns, it moves mNextPos on, so the pass can continue. The hash and number are cleared
    // because they belong to no code.
    auto asLiteral = [&](size_t end) {
        mLiteral = true;
        mLiteralText.assign(f.substr(start, end - start));
        mElement = f.substr(start, end - start);
        mNextPos = end;
        mHash = false;
        mNumber = -1;
        return kFmtUnknownCode;
    };
    if (i >= n) return asLiteral(n);
    const char c = f[i];
    if (!CodeAllowed(c)) {
        // A relative format is stricter: a code such as %Y stops the parser at this element
        // instead of becoming text.
        if (mRelative) return kFmtNotRelativeCode;
        return asLiteral(i + 1);
    }
    mCode = c;
    if (c == 'H' || c == 'I') mIs24Hour = c == 'H';
    mElement = f.substr(start, i + 1 - start);
    mNextPos = i + 1;
    return kFmtOK;
}

// The text that stands for a code when there is no value. TextIter compares its input with this
// text, ignoring case, after a normal read has failed.
std::string TimeFormatParser::Placeholder() const {
    switch (mCode) {
    case 'H':
    case 'I':
    case 'M':
    case 'S':
    case 'U':
    case 'W':
    case 'j':
    case 'D':
        return "00";
    case 'd':
        return "DD";
    case 'm':
        return "MM";
    case 'y':
        return "YY";
    case 'Y':
        return "YYYY";
    case 'a':
        return "SWkNm";
    case 'A':
        return "LWkNm";
    case 'b':
        return "SMnNm";
    case 'B':
        return "LMnNm";
    case 'w':
        return "0";
    case 'Z':
        return "###";
    case 'p':
        return "PM";
    case 'u': {
        // "%3u" gives ".000". The count is capped at 20, and without a number the result is empty.
        const int32 digits = mNumber > 0 ? (mNumber > 20 ? 20 : mNumber) : 0;
        return digits ? std::string(1, '.').append(size_t(digits), '0') : std::string();
    }
    case 'c':
    case 'x':
    case 'X': {
        std::string fmt;
        // Builds the placeholder by expanding the locale's format and joining the placeholders of
        // its elements: "%m/%d/%Y" would give "MM/DD/YYYY". If the format is unavailable or does
        // not parse, a fixed phrase is returned and anything built so far is dropped.
        if (GetOSTimeFormat(*this, &fmt) == kFmtOK) {
            std::string text;
            TimeFormatParser inner(fmt);
            for (int32 st = inner.Start(); st != kFmtEnd; st = inner.Next()) {
                if (st < 0) return mCode == 'c' ? "Local Time & Date" : mCode == 'x' ? "Local Date" : "Local Time";
                text += inner.IsLiteral() ? std::string(inner.LiteralText()) : inner.Placeholder();
            }
            return text;
        }
        return mCode == 'c' ? "Local Time & Date" : mCode == 'x' ? "Local Date" : "Local Time";
    }
    default:
        return {};
    }
}

// Reads the text for the current element; the caller steps through the format with Start and Next.
// *pos moves only on a match or a placeholder. c, x and X leave their result in mScanned and
// mScannedFraction, while *value stays 0.
int32 TimeFormatParser::TextIter(const uChar** pos, const uChar* end, char* code, float64* value) {
    if (!pos || !*pos || !end || !code || !value || end < *pos) {
        DWarnInternal("Bad arg");
        return kFmtBadArgs;
    }
    *code = mCode;
    *value = 0;
    if (mLiteral) {
        *code = 0;
        return MatchLiteral(mLiteralText, pos, end) ? kFmtOK : kFmtLiteralMismatch;
    }
    const uChar* const original = *pos;
    const uChar* p = original;
    SkipWhite(&p, end);
    const int32 len = int32(end - p);
    const LocaleInfo* loc = GetLocaleInfoObj();
    // Integer codes: (digits limit, low, high, error); high < low: no range.
    struct IntCode {
        char code;
        int32 digits;
        int32 low, high;
        int32 error;
    };
    // D and W have neither a digit limit nor a range. The limit of 4 on 'y' lets it take a full
    // year as well as a short one, and the value is passed on as read.
    static constexpr IntCode kIntCodes[] = {
        {'H', 2, 0, 23, -130},      {'I', 2, 1, 12, -131},  {'M', 2, 0, 59, -132}, {'S', 2, 0, 59, -133},
        {'d', 2, 1, 31, -134},      {'D', 0, 0, -1, -134},  {'m', 2, 1, 12, -135}, {'y', 4, 0, 2052, -136},
        {'Y', 4, 1902, 2052, -137}, {'j', 3, 1, 366, -138}, {'U', 2, 0, 53, -139}, {'w', 1, 0, 6, -140},
        {'W', 0, 0, -1, -141},
    };
    int32 result = kFmtOK;
    bool handled = false;
    for (const IntCode& ic : kIntCodes) {
        if (ic.code != mCode) continue;
        handled = true;
        int64 v = 0;
        // A number in the format, as in "%3j", replaces the usual digit limit.
        const int32 limit = mNumber > 0 ? mNumber : ic.digits;
        if (!ReadDigits(&p, end, limit, &v)) {
            result = ic.error;
        } else {
            // A value out of range is pulled to the nearest bound, not refused: "75" for %M gives
            // 59, and "0" for %d gives 1. Only missing digits are an error.
            if (ic.high >= ic.low) v = v < ic.low ? ic.low : v > ic.high ? ic.high : v;
            *value = float64(v);
        }
        break;
    }
    if (!handled) {
        int32 matched = 0, index = -1;
        switch (mCode) {
        case 'u': {
            float64 f = 0;
            if (!ReadFraction(&p, end, &f))
                result = -142;
            else
                *value = f < 0 ? 0 : f > 1 ? 1 : f;
            break;
        }
        case 'a':
        case 'A':
            index = loc->MatchDay(p, len, &matched);
            if (index < 0)
                result = mCode == 'a' ? -143 : -144;
            else
                p += matched, *value = index;
            break;
        case 'B':
        case 'b':
            index = loc->MatchMonth(p, len, &matched);
            if (index < 0)
                result = mCode == 'B' ? -145 : -146;
            else
                p += matched, *value = index;
            break;
        case 'Z':
            // The words of "? ? ?": each is "?".
            if (p < end && *p == '?')
                ++p, *value = 0;
            else
                result = -147;
            break;
        case 'p':
            index = loc->MatchMarker(p, len, &matched);
            if (index >= 0) {
                p += matched;
                *value = index;
            } else if (mIs24Hour) {
                *value = -1; // the 24-hour marker is empty
            } else {
                result = -148;
            }
            break;
        case 'X':
        case 'c':
        case 'x': {
            // The locale's format as this module writes it first (so that
            // what FormatAbsTime wrote reads back), then the time manager's
            // own date and time texts.
            if (!ScanLocaleFormat(&p, end)) {
                // ScanLocaleFormat stores fields as it goes, so a match that broke off halfway has
                // left some behind. They are cleared before the second attempt.
                mScanned = DateRec{kNotScanned, kNotScanned, kNotScanned, kNotScanned, kNotScanned,
                                   kNotScanned, kNotScanned, kNotScanned, kNotScanned};
                mScannedFraction = -1;
                const char* q = reinterpret_cast<const char*>(p);
                if (ScanLocaleDateTime(&q, reinterpret_cast<const char*>(end), &mScanned, mCode) <= 0)
                    result = mCode == 'X' ? -149 : mCode == 'c' ? -150 : -151;
                else
                    p = reinterpret_cast<const uChar*>(q);
            }
            break;
        }
        default:
            DWarnInternal("Don't know symbol to parse in TimeFormatParser::TextIter");
            return kFmtBadConversion;
        }
    }
    // Text that could not be read may still be the placeholder, such as "DD" for %d. That is
    // reported as kFmtPlaceholder with *value at 0, so the caller can tell it from a real zero.
    if (result != kFmtOK) {
        const std::string ph = Placeholder();
        const uChar* q = original;
        SkipWhite(&q, end);
        if (CaseEqualPrefix(ph, q, end)) {
            *pos = q + ph.size();
            return kFmtPlaceholder;
        }
        return result;
    }
    *pos = p;
    return kFmtOK;
}

// Runs a second parser over the locale's format and collects its fields in mScanned. *pos moves
// only when the whole format has matched, but the fields may be partly filled after a failure.
bool TimeFormatParser::ScanLocaleFormat(const uChar** pos, const uChar* end) {
    // Fields that the format does not mention keep kNotScanned, and a fraction of -1 likewise
    // means that none was read.
    mScanned = DateRec{kNotScanned, kNotScanned, kNotScanned, kNotScanned, kNotScanned,
                       kNotScanned, kNotScanned, kNotScanned, kNotScanned};
    mScannedFraction = -1;
    std::string fmt;
    if (GetOSTimeFormat(*this, &fmt) != kFmtOK) return false;
    TimeFormatParser inner(fmt);
    const uChar* p = *pos;
    for (int32 st = inner.Start(); st != kFmtEnd; st = inner.Next()) {
        char code = 0;
        float64 v = 0;
        // A placeholder inside the text counts as a failure too, since it supplies no value for
        // its field.
        if (st < 0 || inner.TextIter(&p, end, &code, &v) != kFmtOK) return false;
        const int32 iv = int32(v);
        switch (code) {
        case 'H':
        case 'I':
            mScanned.hour = iv;
            break;
        case 'M':
            mScanned.minute = iv;
            break;
        case 'S':
            mScanned.second = iv;
            break;
        case 'd':
            mScanned.day = iv;
            break;
        case 'm':
            // DateRec months count from 0 and years from 1900: the text "3" is stored as 2, and
            // 2024 as 124.
            mScanned.month = iv - 1;
            break;
        case 'Y':
            mScanned.year = iv - 1900;
            break;
        case 'u':
            mScannedFraction = v;
            break;
        // Literals arrive here with code 0; they only have to match and set no field.
        default:
            break;
        }
    }
    *pos = p;
    return true;
}

// ---- Relative time formats -------------------------------------------------------

RelTimeFormatParser::RelTimeFormatParser(std::string_view format) : TimeFormatParser(format) {
    // Makes ReadElement refuse codes outside the relative set instead of treating them as text.
    mRelative = true;
}
RelTimeFormatParser::~RelTimeFormatParser() = default;

bool RelTimeFormatParser::CodeAllowed(char c) const {
    return kRelTimeCodes.find(c) != std::string_view::npos;
}

int32 RelTimeFormatParser::Start() {
    // The sign belongs to the whole time, not to one element, so it is cleared only when a new
    // pass begins.
    mNegative = false;
    return TimeFormatParser::Start();
}

// Values come back as magnitudes, with the sign kept in mNegative: "-1:30" read with "%H:%M" gives
// 1, then 30, with mNegative set. Placeholders are not recognised here, and *pos stays put on
// failure.
int32 RelTimeFormatParser::TextIter(const uChar** pos, const uChar* end, char* code, float64* value) {
    if (!pos || !*pos || !end || !code || !value || end < *pos) {
        DWarnInternal("Bad arg");
        return kFmtBadArgs;
    }
    *code = mCode;
    *value = 0;
    if (mLiteral) {
        *code = 0;
        return MatchLiteral(mLiteralText, pos, end) ? kFmtOK : kFmtLiteralMismatch;
    }
    const uChar* p = *pos;
    SkipWhite(&p, end);
    // A minus is accepted before any code, not just the first. It sets mNegative even when the
    // digits after it turn out to be missing.
    if (p < end && *p == '-') {
        mNegative = true;
        ++p;
    }
    int32 error = 0;
    switch (mCode) {
    case 'D':
        error = -134;
        break;
    case 'H':
        error = -130;
        break;
    case 'M':
        error = -132;
        break;
    case 'S':
        error = -133;
        break;
    case 'u': {
        float64 f = 0;
        // Seventeen nines after the point round to exactly 1.0 in the division. The upper test
        // refuses that, whereas the absolute reader accepts 1.
        if (!ReadFraction(&p, end, &f) || f < 0 || f >= 1) return -142;
        *value = f;
        *pos = p;
        return kFmtOK;
    }
    default:
        DWarnInternal("Don't know symbol to parse in RelTimeFormatParser::TextIter");
        return kFmtBadConversion;
    }
    int64 v = 0;
    // No digit limit and no range: a duration may have 100 hours, where the absolute reader would
    // take two digits and stop at 23.
    if (!ReadDigits(&p, end, 0, &v)) return error;
    *value = float64(v);
    *pos = p;
    return kFmtOK;
}
