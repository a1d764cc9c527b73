// Numeric and time format strings: the numeric specifier ("%" flags, width,
// precision, conversion), format strings mixing literal text, specifiers and
// time sections written %<...>T (absolute time) or %<...>t (relative time),
// the time formats inside those sections, and formatting and scanning
// timestamps under a time format.
//
// Texts are byte ranges (std::string_view); results are appended to or
// written into std::string outputs as each function says. Parsers are plain
// objects used by one thread; they read the immutable LocaleInfo.
//
// Result codes of the parsers (int32): 0 an element was read; 21 the end of
// the string; 12 an unknown time code read as literal text; 154 a time code
// answered by its placeholder text; negative values are failures:
//   -10 bad arguments      -12 unknown conversion after <>   -13 "%#" at the end
//   -15 not an element     -16 literal mismatch             -17 bad conversion / unknown code
//   -18 code not allowed in a relative time                 -19 no ">"   -20 nothing after ">"
//   -22 repeated flag      -23 no leading "%"
//   -130..-151 a time code could not be scanned (see TimeFormatParser::TextIter)
//   -153 the locale's format could not be expanded
#pragma once

#include <string>
#include <string_view>

#include "KQTime/AbsTime.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/abstime.h"
#include "qxexport.h"
#include "qxtypes.h"

enum : int32 {
    kFmtOK = 0,
    kFmtUnknownCode = 12,
    kFmtEnd = 21,
    kFmtPlaceholder = 154,
    kFmtBadArgs = -10,
    kFmtBadTimeConversion = -12,
    kFmtHashAtEnd = -13,
    kFmtNotElement = -15,
    kFmtLiteralMismatch = -16,
    kFmtBadConversion = -17,
    kFmtNotRelativeCode = -18,
    kFmtNoCloseAngle = -19,
    kFmtNoConversionAfterAngle = -20,
    kFmtRepeatedFlag = -22,
    kFmtNoPercent = -23,
    kFmtOSFormatFailed = -153,
};

// One parsed numeric specifier.
struct NumFormatSpec {
    uChar conversion;  // 'f' by default; 0 means none
    int32 leftJustify; // "-"
    int32 alternate;   // "#"
    int32 significant; // "_" used in place of "."
    uChar pad;         // ' ' or '0'
    int32 precision;   // -1 when not given
    int32 width;       // 0 when not given
    int32 caret;       // "^"
    int32 sign;        // "+"
};

void NumFormatSpecInit(NumFormatSpec* fspec);
// Parses a specifier from the start of text: 0 and the bytes used in
// *consumed, or a failure code (-10, -17, -22, -23). allowString also accepts
// the "s" conversion (format strings take it, numeric displays do not).
int32 NumFormatSpecParsePrefix(std::string_view text, NumFormatSpec* fspec, int32* consumed, bool allowString = false);
// True only when the whole text is one specifier.
Bool32 ParseNumFormatSpec(std::string_view text, NumFormatSpec* fspec);
// The specifier's text into *out (replacing it); false without a conversion.
Bool32 NumFormatSpecToText(const NumFormatSpec& fspec, std::string* out);
// 6 with the caret flag; 3 for T and t; 0 for b d h o u x; 6 for e f g p.
int32 DefaultPrecision(const NumFormatSpec& fspec);

// Iterator over the elements of one format string.
class FormatParser {
public:
    enum Kind : int32 { kNone = 0, kLiteral = 1, kNumeric = 2, kTime = 3 };

    explicit FormatParser(std::string_view format);
    FormatParser(const FormatParser&) = delete;
    FormatParser& operator=(const FormatParser&) = delete;

    // The whole string parsed, every conversion is usable and at least one
    // specifier is present.
    bool IsValid() const { return mValid; }
    // Number of elements (counted by the check at construction).
    int32 ElementCount() const { return mCount; }
    // Back to the first element / on to the next one: 0, 21 at the end, or
    // a failure code (the iterator then stays where it failed).
    int32 Start();
    int32 Next();
    int32 Status() const { return mStatus; }

    Kind ElementKind() const { return mKind; }
    // The raw text of the element.
    std::string_view ElementText() const { return mElement; }
    // A literal element with "%%" reduced to "%".
    std::string_view LiteralText() const { return mLiteral; }
    // The time format between "<" and ">" of a time section ("" otherwise).
    std::string_view TimeSection() const { return mTimeSection; }
    bool HasTimeSection() const { return mKind == kTime; }
    const NumFormatSpec& NumSpec() const { return mSpec; }
    // The precision of a specifier: given or DefaultPrecision; of a time
    // section, the number of its "u" code (0 when it has none).
    int32 Precision() const;

private:
    int32 ReadElement();
    std::string mFormat;
    size_t mPos = 0;
    size_t mNextPos = 0;
    Kind mKind = kNone;
    std::string_view mElement;
    std::string_view mTimeSection;
    NumFormatSpec mSpec{};
    std::string mLiteral;
    bool mValid = false;
    int32 mCount = 0;
    int32 mStatus = 0;
};

// Iterator over one absolute-time format (codes A B D H I M S U W X Y Z a b
// c d j m p u w x y).
class TimeFormatParser {
public:
    explicit TimeFormatParser(std::string_view format);
    virtual ~TimeFormatParser();
    TimeFormatParser(const TimeFormatParser&) = delete;
    TimeFormatParser& operator=(const TimeFormatParser&) = delete;

    // 0, 12 (an unknown code read as literal text), 21 at the end, or a
    // failure (-13, or -18 for a relative format).
    virtual int32 Start();
    virtual int32 Next();
    // Scans text at *pos (not beyond end) against the current element:
    // *code receives the code letter (0 for literal text) and *value what
    // was read. Advances *pos over what was consumed. 0, 154 (placeholder),
    // or a failure code.
    virtual int32 TextIter(const uChar** pos, const uChar* end, char* code, float64* value);

    bool IsLiteral() const { return mLiteral; }
    // Literal text with "%%" reduced (only for literal elements).
    std::string_view LiteralText() const { return mLiteralText; }
    char Code() const { return mCode; }
    bool Hash() const { return mHash; }
    // The number given with the code (width or precision), -1 when none.
    int32 Number() const { return mNumber; }
    // The last hour code seen was "H" (24-hour).
    bool Is24Hour() const { return mIs24Hour; }
    std::string_view ElementText() const { return mElement; }
    // Fields found by the locale scanner for c, x and X (C library form,
    // fields not found hold kNotScanned).
    const DateRec& ScannedDate() const { return mScanned; }
    // The fraction of a second found there, -1 when none.
    float64 ScannedFraction() const { return mScannedFraction; }
    static constexpr int32 kNotScanned = INT32_MIN;

    // The code's placeholder text (written when a timestamp cannot be
    // formatted, accepted literally when scanning).
    std::string Placeholder() const;

protected:
    virtual bool CodeAllowed(char c) const;
    int32 ReadElement();
    // c, x, X: scans the locale's format as GetOSTimeFormat expands it.
    bool ScanLocaleFormat(const uChar** pos, const uChar* end);
    std::string mFormat;
    size_t mPos = 0;
    size_t mNextPos = 0;
    std::string_view mElement;
    std::string mLiteralText;
    bool mLiteral = false;
    char mCode = 0;
    bool mHash = false;
    int32 mNumber = -1;
    bool mIs24Hour = false;
    bool mRelative = false;
    DateRec mScanned{};
    float64 mScannedFraction = -1;
};

// Iterator over one relative-time format (codes D H M S W d u).
class RelTimeFormatParser : public TimeFormatParser {
public:
    explicit RelTimeFormatParser(std::string_view format);
    ~RelTimeFormatParser() override;
    int32 Start() override;
    // D, H, M, S read a non-negative number, u a fraction (0 <= u < 1); a "-"
    // before a number marks the whole relative time negative.
    int32 TextIter(const uChar** pos, const uChar* end, char* code, float64* value) override;
    bool Negative() const { return mNegative; }

protected:
    bool CodeAllowed(char c) const override;

private:
    bool mNegative = false;
};

// The locale's format of the parser's current code (c, x or X) rewritten in
// this module's codes into *out (replacing it): 0 or -153.
int32 GetOSTimeFormat(const TimeFormatParser& tp, std::string* out);

// Formats the timestamp under the time format into *out (set empty first
// unless append). fractionDigits: the digits of a "u" code that gives no
// number (-1: 3). Timestamps that cannot be converted to a local date are
// written as placeholders. kMgErrArg for a null output or a format that does
// not parse, else 0.
MgErr FormatAbsTime(std::string_view timeFormat, const AbsTime& t, std::string* out, Bool32 append,
                    int32 fractionDigits);
// Scans text from *pos into *t, starting from the local date of *t: 0 when
// every element matched, else the first failure code (the fields scanned
// before it still apply). *pos advances over what was consumed.
int32 ScanAbsTime(std::string_view timeFormat, std::string_view text, int32* pos, AbsTime* t);
// Scans a relative time (seconds) from *pos: 0 or the first failure.
int32 ScanRelTime(std::string_view timeFormat, std::string_view text, int32* pos, float64* secs);

// The time format of the parser's current T or t specifier into *out: its
// time section; otherwise for T the locale's time-and-date format, for t one
// chosen from the size of value (seconds). 0, or 1 for a null output.
int32 SpecifierTimeFormat(const FormatParser& fp, float64 value, std::string* out);
