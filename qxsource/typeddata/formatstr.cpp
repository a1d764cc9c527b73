// Format into string. Owns the formatting engine (FormatIntoStream), its
// size bound and checker, the default format, and the three compiled-code
// nodes; keeps no state beyond the file-refnum seam (textfileseams.h) and
// takes no lock.
//
// Calls the number-to-text core (mgsource/text/numtext.h) and the significant-
// digit and trailing-zero options (qxsource/typeddata/numformat.h) for numbers, the unit
// parser for unit numerics, the path manager for paths, and writes through
// any ByteStream. Callers that write into a string size it once from
// FormatPreflightSize and write through a memory stream bounded by it.
//
// Invariants:
//  1. The walk never reads at or past the end of the format: every parser of
//     fmtgrammar is bounded by it, and a format that ends inside a bound
//     specifier fails with 82.
//  2. The list form never takes more than nArgs arguments; a specifier with
//     no argument left is literal text.
//  3. Widths above kFmtMaxWidth are refused (1) by the engine and the bound,
//     so padding and sizing stay small and no sum overflows.
//  4. FormatPreflightSize answers at least what the engine writes for every
//     format it accepts (option clear).
//
// Where the engine differs from the letter of its description: the bound of
// a unit numeric shown in another unit uses the exponent of the converted
// value (the displayed number), and a prefix forced by a lone prefixed unit
// text is not passed to the number core (it chooses the prefix itself).
// Timestamps render through the time formatter's "%c"; other kinds the
// engine cannot show (clusters, arrays, refnums, and waveforms and variants
// until measurement data and variants exist) fail with 81.

#include "qxsource/typeddata/formatstr.h"

#include <cmath>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/ByteStream.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/fmtgrammar.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/numformat.h"
#include "qxsource/typeddata/textfileseams.h"
#include "qxsource/typeddata/typedviews.h"
#include "qxsource/typeddata/units.h"

using namespace qxfmt;

namespace {

// Holds one number's text before Justify pads it. Padding goes straight to the stream, so a large
// width takes no room here.
constexpr int32 kNumBufSize = 1024;

// ---- The file-refnum seam ------------------------------------------------------------
bool NoRefNum(int32) {
    // The three defaults make FormatIntoFile fail before it looks at the format: no refnum is
    // accepted, and opening a path answers "not supported".
    return false;
}
MgErr NoOpen(Path, int32, int32, int32*) {
    return kMgErrNotSupported;
}
MgErr NoClose(int32) {
    return kMgErrArg;
}
constexpr QxTextFileSeams kLeastTextFileSeams = {&NoRefNum, &NoOpen, &NoClose};

// ---- Output with a sticky error ----------------------------------------------------------
class Writer {
public:
    // The stream is borrowed and must outlive the Writer.
    explicit Writer(ByteStream* s) : mS(s) {}
    void Put(const void* p, int32 n) {
        // Once an error is held, later Put, Byte and Fill calls do nothing, so renderers can write
        // in sequence and test Err() once at the end. Counts of zero or less are ignored, which
        // lets Justify pass a negative pad.
        if (!mErr && n > 0) mErr = mS->Write(p, n);
    }
    void Byte(char c) {
        if (!mErr) mErr = mS->PutByte(uChar(c));
    }
    void Fill(char c, int32 n) {
        if (!mErr && n > 0) mErr = mS->Fill(uChar(c), n);
    }
    MgErr Err() const { return mErr; }
    void Fail(MgErr e) {
        // The first error wins. Passing kMgErrNone changes nothing, so a result code can be handed
        // over without a test.
        if (!mErr) mErr = e;
    }
    // Writes made directly on the stream bypass the sticky error. Test Err() before such a write
    // and pass its error to Fail() afterwards.
    ByteStream* Stream() { return mS; }

private:
    ByteStream* mS;
    MgErr mErr = kMgErrNone;
};

// Text bytes held for one rendering.
struct Text {
    const char* p = nullptr;
    int32 n = 0;
};

// Pads to s.width and places the sign. Zero padding goes between sign and digits: "-42" at width 6
// gives "-00042", and "42" with the plus flag gives "+00042". Space padding goes before the sign,
// giving "   +42". With the left flag the padding is spaces on the right, whatever pad is.
void Justify(Writer& w, Text t, const FmtSpec& s, char pad) {
    const bool neg = t.n > 0 && t.p[0] == '-';
    // Taken while the minus is still part of the text, so moving the minus in front of the zeros
    // needs no correction. Only an added "+" costs one more column.
    int32 r = s.width - t.n;
    if (!s.left) {
        if (pad == '0' && neg) {
            w.Byte('-');
            ++t.p;
            --t.n;
        } else if (s.plus && !neg) {
            if (pad == '0') w.Byte('+');
            --r;
        }
        w.Fill(pad, r);
        if (s.plus && pad != '0' && !neg) w.Byte('+');
    } else if (s.plus && !neg) {
        w.Byte('+');
        --r;
    }
    w.Put(t.p, t.n);
    if (s.left) w.Fill(' ', r);
}

// Ignores case. The checker uses this to accept a conversion, while Convert uses it to turn other
// characters into f.
bool IsNumericConv(char c) {
    switch (Lower(c)) {
    case 'b':
    case 'd':
    case 'e':
    case 'f':
    case 'g':
    case 'o':
    case 'p':
    case 'u':
    case 'x':
        return true;
    default:
        return false;
    }
}

bool IsTextConv(const FmtSpec& s) {
    return s.charSet || Lower(s.conv) == 's';
}

// The display-format code of a numeric conversion (g already resolved).
int16 NumberCode(char conv, const FmtSpec& s) {
    switch (conv) {
    case 'd':
        return 0x40;
    case 'u':
        return 0x41;
    case 'x':
        return 0x42;
    case 'o':
        return 0x43;
    case 'b':
        return 0x44;
    case 'e':
    case 'p': {
        // The limit of 62 keeps n at 63 or less, just below the integer code 0x40. The default
        // precision 6 gives n = 7, hence 7 for plain e, 106 for p and 137 with the caret.
        const int32 p = s.precision < 0 ? 6 : (s.precision > 62 ? 62 : s.precision);
        const int32 n = p + 1;
        if (conv == 'p') return int16(n + 99 > 130 ? 130 : n + 99);
        if (s.caret) return int16(n + 130 > 162 ? 162 : n + 130);
        return int16(n);
    }
    default: {
        // Fixed notation is the negated precision, so "%.2f" gives -2 and an absent precision
        // gives -6.
        const int32 p = s.precision < 0 ? 6 : (s.precision > 63 ? 63 : s.precision);
        return int16(-p);
    }
    }
}

// A unit numeric shown in the specifier's unit: the converted value (type
// 0x1A or 0x1D) and whether the unit text converted.
struct UnitView {
    // Stays false when the unit text cannot be applied to the argument. Convert then shows the
    // stored value and puts "?" before the unit text.
    bool converted = false;
    int32 type = 0;
    uChar value[20] = {};
};

UnitView ConvertToUnit(const TD* td, const void* data, const FmtSpec& s) {
    UnitView v;
    // The unit text is a slice of the format without a terminator, so it is copied for the parser,
    // which takes a C string.
    const std::string text(s.unit, size_t(s.unitLen));
    float64 offset = 0, factor = 0;
    // A zero factor counts as a failed conversion because the value is divided by it below.
    if (!UnitStringToFactor(text.c_str(), &offset, &factor, td, nullptr) || factor == 0) return v;
    const int32 code = TDCode(td);
    long double re, im;
    LoadNumL(code, data, &re, &im);
    if (NumTypeClass(code) == kNumClassComplex) {
        v.type = 0x1D;
        // The offset shifts the real part only; the imaginary part is just scaled. With factor
        // 1000 and offset 0, a stored 2500 is shown as 2.5.
        StoreNumL(v.type, v.value, double(re) / factor - offset, double(im) / factor);
    } else {
        v.type = 0x1A;
        StoreNumL(v.type, v.value, double(re) / factor - offset, 0);
    }
    v.converted = true;
    return v;
}

// The text of a string-like argument; tmp holds converted or path text.
MgErr StringText(int32 t, const TD* td, const void* data, int32 eol, std::string* tmp, Text* out) {
    (void)td;
    // Without conversion the result points into the argument's own memory; for paths and converted
    // text it points into tmp. Either must stay alive and unchanged until the text has been
    // written.
    if (t == kTDSubString) {
        QXSubString v{};
        std::memcpy(&v, data, 8);
        out->p = v.text;
        out->n = v.text && v.len > 0 ? v.len : 0;
        if (!eol) return kMgErrNone;
    } else if (t == kTDPath) {
        Path path;
        std::memcpy(&path, data, sizeof path);
        // A null path is empty text and not an error.
        if (!path) return kMgErrNone;
        // FPathToText runs twice: the first call, with a count of -1, leaves the needed length in
        // the count cell, and the second fills a buffer of that length plus the 4 count bytes.
        int32 probe[1] = {-1};
        FPathToText(path, reinterpret_cast<LStrPtr>(probe));
        if (probe[0] <= 0) return kMgErrNone;
        std::string buf(size_t(probe[0]) + 4, '\0');
        std::memcpy(buf.data(), probe, 4);
        MgErr e = FPathToText(path, reinterpret_cast<LStrPtr>(buf.data()));
        if (e) return e;
        *tmp = buf.substr(4, size_t(probe[0]));
        out->p = tmp->data();
        out->n = int32(tmp->size());
        return kMgErrNone;
    } else {
        LStrHandle h;
        std::memcpy(&h, data, sizeof h);
        out->p = h && *h ? reinterpret_cast<const char*>((*h)->str) : nullptr;
        out->n = LStrLenH(h);
        if (!eol) return kMgErrNone;
    }
    // The end-of-line option: the text in the target's line-end form.
    if (out->n == 0) return kMgErrNone;
    // The converter works on a handle, so the text is copied into a temporary one behind a 4-byte
    // count, and conversion starts at offset 4.
    UHandle h = DSNewHandle(out->n + 4);
    if (!h) return kMgErrMemFull;
    std::memcpy(*h, &out->n, 4);
    std::memcpy(*h + 4, out->p, size_t(out->n));
    MgErr e = StrHConvertToNative(h, 4, 0, 0);
    if (!e) {
        // The length is read back from the handle's size, because conversion can change the number
        // of bytes and the count cell written above is the old one.
        const int32 n = DSGetHandleSize(h) - 4;
        tmp->assign(reinterpret_cast<const char*>(*h + 4), size_t(n > 0 ? n : 0));
        out->p = tmp->data();
        out->n = int32(tmp->size());
    }
    // Reached on failure as well as success, so the temporary handle does not leak. The result was
    // already copied to tmp.
    DSDisposeHandle(h);
    return e;
}

// Reads 1, 2 or 4 bytes according to the type code; a code other than the two narrow ones is read
// as 32 bits. The copies avoid relying on the data's alignment.
uInt32 EnumValue(int32 t, const void* data) {
    if (t == kTDEnumU8) return *static_cast<const uChar*>(data);
    if (t == kTDEnumU16) {
        uInt16 v;
        std::memcpy(&v, data, 2);
        return v;
    }
    uInt32 v;
    std::memcpy(&v, data, 4);
    return v;
}

// Renders one bound argument.
void Convert(Writer& w, const FmtSpec& s, const TD* argTD, const void* data, char sep, int32 eol) {
    const TD* td = argTD ? TDSkipWrapper(argTD) : nullptr;
    const int32 t = td ? TDCode(td) : 0;
    // BoundOfSpec answers just the width for this case, which is enough because nothing is written
    // here.
    if (!td || !data) {
        w.Fail(kMgErrArg);
        return;
    }
    // For text the precision is a maximum length in bytes: "%.3s" of "hello" gives "hel". The
    // default of -1 leaves the text whole.
    auto cut = [&](Text x) {
        if (s.precision >= 0 && x.n > s.precision) x.n = s.precision;
        return x;
    };
    if (IsStringLike(t)) {
        std::string tmp;
        Text x;
        MgErr e = StringText(t, td, data, t == kTDPath ? 0 : eol, &tmp, &x);
        if (e) return w.Fail(e);
        x = cut(x);
        if (t != kTDPath) return Justify(w, x, s, ' ');
        // Paths: the pad on the left, spaces on the right, no sign.
        const int32 r = s.width - x.n;
        if (!s.left) w.Fill(s.zero ? '0' : ' ', r);
        w.Put(x.p, x.n);
        if (s.left) w.Fill(' ', r);
        return;
    }
    // With a numeric conversion a Boolean passes this test by and is shown as 1 or 0 further down.
    if (t == kTDBoolean && IsTextConv(s)) {
        const bool on = *static_cast<const uChar*>(data) != 0;
        return Justify(w, cut(on ? Text{"TRUE", 4} : Text{"FALSE", 5}), s, ' ');
    }
    if (TDCodeIsEnum(t) && IsTextConv(s)) {
        const int32 n = TDEltCount(td);
        // An enum without items has no name to show, so only the padding and a requested sign are
        // written.
        if (n <= 0) return Justify(w, Text{}, s, ' ');
        uInt32 i = EnumValue(t, data);
        // A value past the last item shows the last item: 7 in an enum of 3 items shows item 2.
        // The names are length-prefixed, hence name[0] as the count below.
        if (i >= uInt32(n)) i = uInt32(n - 1);
        ConstPStr name = TDEnumItem(td, int32(i));
        return Justify(w, cut(Text{reinterpret_cast<const char*>(name + 1), name[0]}), s, ' ');
    }
    // The conversion character plays no part for timestamps. Width, flags and precision still
    // apply to the rendered text.
    if (TDIsTimeStamp(td)) {
        QXSubStringBuf own;
        QXSubString text = QXSubString::InitOwnBuf(&own);
        MgErr e = AbsTimeToText(nullptr, QXDataPtr{td, const_cast<void*>(data)}, &text, 0);
        if (!e) Justify(w, cut(Text{text.text, text.len}), s, ' ');
        // The buffer is released only after Justify has written the text rendered into it, and on
        // the failure path too.
        LStrSetLen(&own.handle, 0);
        return w.Fail(e);
    }
    if (!TDCodeIsNumeric(t) && t != kTDBoolean) {
        DWarn("unhandled type %d in format", t);
        return w.Fail(kMgErrFmtArgType);
    }
    // Numbers (a Boolean as the unsigned 32-bit 1 or 0).
    int32 type = t;
    // A Boolean is one byte in memory, so it is widened into a local before the number core reads
    // it as kTDU32.
    const void* value = data;
    uInt32 boolValue = 0;
    if (t == kTDBoolean) {
        boolValue = *static_cast<const uChar*>(data) ? 1 : 0;
        type = kTDU32;
        value = &boolValue;
    }
    UnitView unit;
    // Unit text on an argument whose type carries no unit is ignored, both for the value and for
    // the suffix.
    const bool unitText = TDCodeHasUnit(t) && s.hasUnit;
    if (unitText) {
        unit = ConvertToUnit(td, data, s);
        if (unit.converted) {
            type = unit.type;
            value = unit.value;
        }
    }
    char conv = Lower(s.conv);
    if (!IsNumericConv(conv)) conv = 'f'; // s and every other character
    FmtSpec r = s;
    // This choice comes after the unit conversion, so the notation suits the number that is shown
    // and not the stored one.
    if (conv == 'g') conv = UseExpNotation(type, value, s.precision) ? 'e' : 'f';
    const int16 code = NumberCode(conv, r);
    char buf[kNumBufSize];
    int32 n;
    // The "#" and "_" flags need the options routine, which takes the precision itself as well as
    // the code. Other numbers go directly to the core.
    if (s.hash || s.sig)
        n = FormatNumberWithOptions(value, int16(type), code, s.precision, buf, kNumBufSize, sep, nullptr, s.sig,
                                    s.hash);
    else
        n = NumToTextCore(value, type, code, buf, kNumBufSize, sep, nullptr);
    Justify(w, Text{buf, n}, s, s.zero ? '0' : ' ');
    // Tests the letter as written, because conv may have been resolved from g or replaced by f. So
    // "%s" on a unit numeric prints a fixed number without its unit.
    const char c0 = Lower(s.conv);
    if (TDCodeHasUnit(t) && (c0 == 'e' || c0 == 'f' || c0 == 'g' || c0 == 'p')) {
        // The unit comes after the justified number and is not counted in the width: "%8.2f" pads
        // the number to 8 columns and then adds a space and the unit.
        w.Byte(' ');
        if (unitText) {
            if (!unit.converted) w.Byte('?');
            w.Put(s.unit, s.unitLen);
        } else if (!w.Err()) {
            int32 e = 0;
            WriteUnitVectorText(reinterpret_cast<const int16*>(TDBytes(td) + 4), w.Stream(), &e);
            if (e) w.Fail(e);
        }
    }
}

// Walks a format with the engine's grammar, calling lit(bytes, n) for literal
// output and onConv(FmtSpec, argIndex) for every bound specifier; the
// separator specifiers go to sepFn. Answers false when the format ends
// inside a bound specifier.
template <class Lit, class OnConv, class Sep>
bool WalkFormat(const char* fmt, int32 fmtLen, int32 nArgs, bool haveSingle, int32 eol, Lit lit, OnConv onConv,
                Sep sepFn) {
    const char* p = fmt;
    const char* end = fmt + fmtLen;
    // Counts bound specifiers only. "%%", separator specifiers and unbound "%" leave it alone, so
    // it doubles as the index of the next argument.
    int32 consumed = 0;
    while (p < end) {
        const char c = *p;
        // Gathers a run of plain bytes into a single lit call. A line feed ends the run only when
        // end-of-line conversion is on.
        if (c != '%' && c != '\\' && !(eol && c == '\n') && uChar(c) < 0x80) {
            const char* q = p + 1;
            while (q < end && *q != '%' && *q != '\\' && !(eol && *q == '\n') && uChar(*q) < 0x80)
                ++q;
            lit(p, int32(q - p));
            p = q;
            continue;
        }
        if (uChar(c) >= 0x80) {
            int32 n = MBCharNext(reinterpret_cast<const uChar*>(p), 0, 0);
            // A multibyte character goes out whole, so a trail byte equal to "\" or "%" is not
            // taken for syntax. If the reported length is below 1 or runs past the end, the rest
            // of the format is written as literal text.
            if (n < 1 || n > end - p) n = int32(end - p) < 1 ? 1 : int32(end - p);
            lit(p, n);
            p += n;
            continue;
        }
        if (c == '\\' || c == '\n') {
            // A raw line feed gets here only with the option on, as the plain run takes it
            // otherwise. An escape that decodes to a line feed is expanded to kEOL in the same
            // way.
            const char b = c == '\n' ? (++p, '\n') : ParseEscapedChar(&p, end);
            if (b == '\n' && eol)
                lit(kEOL, kEOLLen);
            else
                lit(&b, 1);
            continue;
        }
        const char* q = p + 1;
        if (q < end && *q == '%') {
            lit("%", 1);
            p = q + 1;
            continue;
        }
        char sep;
        // Tried before the argument test, so a separator specifier works even when no argument is
        // left.
        if (ParseSeparatorSpec(&q, end, &sep)) {
            sepFn(sep);
            p = q;
            continue;
        }
        // nArgs of 0 means the single-value form, where one specifier at most is bound, and only
        // if the caller gave a type. Otherwise the count limits the binding.
        const bool argLeft = nArgs == 0 ? (haveSingle && consumed == 0) : consumed < nArgs;
        if (!argLeft) {
            // Only the "%" is written here. The characters after it go through the loop again as
            // ordinary format text, so an unbound "%d" comes out as "%d".
            lit("%", 1);
            p = q;
            continue;
        }
        FmtSpec s;
        const char* after = ParseFmtSpec(q, end, &s);
        if (!after) return false;
        // A stop asked for by the callback still answers true. False is kept for a format that
        // ends inside a specifier, and the callback records its own reason for stopping.
        if (!onConv(s, consumed)) return true;
        ++consumed;
        p = after;
    }
    return true;
}

// With nArgs of 0, dataOrArgs is the value itself; otherwise it is the array of pairs. Pairs are
// copied out because in a node's block they follow a 4-byte cell and may not be aligned.
ArgPair ArgOf(const TD* td, void* dataOrArgs, int32 nArgs, int32 i) {
    if (nArgs == 0) return ArgPair{td, dataOrArgs};
    ArgPair a;
    std::memcpy(&a, static_cast<const uChar*>(dataOrArgs) + size_t(i) * sizeof(ArgPair), sizeof a);
    return a;
}

// The decimal exponent of a real value for the size bound (0 for zero,
// NaN and infinities).
int64 BoundExponent(long double x) {
    if (!std::isfinite(x) || x == 0) return 0;
    // For example 1234 gives 3 and 0.05 gives -2. A nonzero extended value that becomes 0 as a
    // double is replaced by 1e-308, so the logarithm is not taken of zero.
    return int64(std::floor(std::log10(std::fabs(double(x) != 0 ? double(x) : 1e-308))));
}

int64 AbsI(int64 v) {
    return v < 0 ? -v : v;
}

// Tests the types in the same order as Convert, which it has to follow: callers size the output
// block from this sum, so a renderer that starts writing more needs a larger term here.
int64 BoundOfSpec(const FmtSpec& s, ArgPair a) {
    const int64 w = s.width;
    const TD* td = a.td ? TDSkipWrapper(a.td) : nullptr;
    const int32 t = td ? TDCode(td) : 0;
    auto mx = [](int64 x, int64 y) { return x > y ? x : y; };
    if (!td || !a.data) return w;
    if (IsStringLike(t)) {
        std::string tmp;
        Text x;
        // The precision is left out, which can only make the bound larger. The error is dropped
        // because the engine meets it again when it renders.
        StringText(t, td, a.data, 0, &tmp, &x);
        return mx(w, x.n) + 1; // +1: a sign flag on text
    }
    // The descriptor's whole size is used in place of the longest item name, so the items need not
    // be walked. 5 is the length of "FALSE".
    if ((t == kTDBoolean || TDCodeIsEnum(t)) && IsTextConv(s)) return mx(w, t == kTDBoolean ? 5 : TDSize(td)) + 1;
    if (TDIsTimeStamp(td)) {
        // The time is really rendered, just to measure it, and the text is then thrown away.
        QXSubStringBuf own;
        QXSubString text = QXSubString::InitOwnBuf(&own);
        AbsTimeToText(nullptr, QXDataPtr{td, a.data}, &text, 0);
        const int64 n = text.len;
        LStrSetLen(&own.handle, 0);
        return mx(w, n) + 1;
    }
    if (!TDCodeIsNumeric(t) && t != kTDBoolean) return w;
    const char c = Lower(s.conv);
    const int64 p = s.precision < 0 ? -1 : (s.precision > 63 ? 63 : s.precision);
    const bool complex = t != kTDBoolean && NumTypeClass(t) == kNumClassComplex;
    int64 unitTerm = 0;
    long double re = 0, im = 0;
    if (t != kTDBoolean) LoadNumL(t, a.data, &re, &im);
    if (TDCodeHasUnit(t)) {
        const int32 own = UnitVectorToText(reinterpret_cast<const int16*>(TDBytes(td) + 4), nullptr);
        // The unit is the longer of the requested text and the type's own unit. The 3 covers the
        // space, a possible "?" and one spare byte.
        unitTerm = mx(s.hasUnit ? s.unitLen : 0, own) + 3;
        if (s.hasUnit) {
            UnitView v = ConvertToUnit(td, a.data, s);
            // Replaces the stored value by the converted one, so the exponent used below belongs
            // to the number that will be shown.
            if (v.converted) LoadNumL(v.type, v.value, &re, &im);
        }
    }
    int64 b;
    if (c == 'b')
        b = mx(w, 64);
    else if (c == 'd' || c == 'o' || c == 'u' || c == 'x')
        b = mx(w, 16);
    else if (c == 'e' || c == 'p')
        b = mx(w, p < 0 ? 15 : p + 9) + unitTerm;
    else {
        const int64 pp = p < 0 ? 6 : p;
        // For "%.2f" of 1234.5 this is 2 + 3 = 5; the exponent 3 and one more digit raise it to 9,
        // against the 7 bytes of "1234.50". The exponent's absolute value is used, so small
        // magnitudes add room as well.
        int64 g = pp + 3 + (s.caret ? 2 : 0);
        if (complex) g += AbsI(BoundExponent(im)) + pp + 8;
        b = mx(w, g + AbsI(BoundExponent(re)) + 1) + unitTerm;
    }
    // Doubled for the real and imaginary parts, with 5 bytes more for what joins them.
    if (complex) b = b * 2 + 5;
    return b;
}

MgErr FailWith(int32* err, MgErr e) {
    if (err) *err = e;
    return e;
}

// Sets the count of *out to n and its block to exactly n + 4 bytes, keeping
// the handle.
void SetLStrCount(LStrHandle* out, int32 n) {
    // A null handle is left alone. The block is reached through the handle again after the resize,
    // because resizing may move it.
    LStrHandle h = *out;
    if (!h) return;
    DSSetHandleSize(reinterpret_cast<UHandle>(h), n + 4);
    (*h)->cnt = n;
}

void EmptyOutput(LStrHandle* out) {
    // An output without a handle gets a new one with a zero count. If that allocation fails *out
    // stays null, which the callers test when the total size is zero.
    if (!*out) {
        *out = reinterpret_cast<LStrHandle>(DSNewHClr(4));
        return;
    }
    SetLStrCount(out, 0);
}

// The format of a node: the handle's text after the check, or the default.
struct NodeFormat {
    // Points into the format handle or into dflt below. A copied NodeFormat would still point at
    // the first one's dflt, so it is passed by pointer and used in place.
    const char* p = nullptr;
    int32 n = 0;
    uChar dflt[256] = {};
};

// 0, or the check error.
MgErr PrepareFormat(LStrHandle* fmt, int32 nArgs, int32* argBlock, NodeFormat* f) {
    LStrHandle h = fmt ? *fmt : nullptr;
    const int32 n = LStrLenH(h);
    if (n > 0) {
        // The strict check means a supplied format has exactly one specifier for each argument
        // before the engine sees it.
        if (MgErr e = CheckFormatArgs(h, nArgs, argBlock, 0)) return e;
        f->p = reinterpret_cast<const char*>((*h)->str);
        f->n = n;
        return kMgErrNone;
    }
    // A null or empty format falls back to one built from the argument types. It is not checked,
    // and the pairs start just after the block's index cell.
    DefaultFormatForArgs(f->dflt, argBlock ? reinterpret_cast<const ArgPair*>(argBlock + 1) : nullptr, nArgs);
    f->p = reinterpret_cast<const char*>(f->dflt + 1);
    f->n = f->dflt[0];
    return kMgErrNone;
}

} // namespace

// Starts with the refusing defaults. FormatIntoFile asks for the current table once per call and
// uses it for the open, the refnum test and the close.
QXSeam<QxTextFileSeams> gTextFileSeams{&kLeastTextFileSeams};

// Returns the number of bytes written, or -1 with the reason in err. Bytes written before a
// failure stay in the stream, so it is for the caller to discard them.
int32 FormatIntoStream(const TD* td, void* dataOrArgs, const char* fmt, int32 fmtLen, ByteStream* out, int32 nArgs,
                       int32* err, int32 eolOption) {
    if (err) *err = kMgErrNone;
    if (!out || fmtLen < 0 || (!fmt && fmtLen > 0) || nArgs < 0 || (nArgs > 0 && !dataOrArgs)) {
        FailWith(err, kMgErrArg);
        return -1;
    }
    // The result is a difference of positions, so whatever the stream already held, such as a
    // skipped initial string, is not counted.
    const int32 start = out->Tell();
    Writer w(out);
    // Begins as the system's decimal point on each call. A separator specifier changes it for the
    // specifiers that follow, up to the end of this call.
    char sep = NumDecimalPoint();
    const bool complete = WalkFormat(
        fmt, fmtLen, nArgs, td != nullptr, eolOption, [&](const char* p, int32 n) { w.Put(p, n); },
        [&](const FmtSpec& s, int32 i) {
            // Tested before rendering, so a refused specifier writes nothing.
            if (s.width > kFmtMaxWidth) {
                w.Fail(kMgErrArg);
                return false;
            }
            const ArgPair a = ArgOf(td, dataOrArgs, nArgs, i);
            Convert(w, s, a.td, a.data, sep, eolOption);
            return w.Err() == kMgErrNone;
        },
        [&](char c) { sep = c; });
    // An error from an earlier write is kept, as Fail does not replace it.
    if (!complete) w.Fail(kMgErrFmtConversion);
    if (w.Err()) {
        FailWith(err, w.Err());
        return -1;
    }
    return out->Tell() - start;
}

// Answers -1 when a width is refused, and otherwise a bound on the output. A format that ends too
// early is not reported here; the engine does that when it runs.
int32 FormatPreflightSize(const TD* td, void* dataOrArgs, const char* fmt, int32 fmtLen, int32 nArgs) {
    if (fmtLen < 0 || (!fmt && fmtLen > 0) || nArgs < 0 || (nArgs > 0 && !dataOrArgs)) return 0;
    int64 total = 0;
    bool refused = false;
    WalkFormat(
        fmt, fmtLen, nArgs, td != nullptr, 0, [&](const char*, int32 n) { total += n; },
        [&](const FmtSpec& s, int32 i) {
            if (s.width > kFmtMaxWidth) {
                refused = true;
                return false;
            }
            total += BoundOfSpec(s, ArgOf(td, dataOrArgs, nArgs, i));
            // Stops counting once the limit is passed. The total is then partial but already above
            // kFmtMaxOutput, which is enough for the callers to refuse it.
            return total <= kFmtMaxOutput;
        },
        [](char) {});
    if (refused) return -1;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : int32(total);
}

// Walks the format without rendering and matches specifier k with argument k. On a type or syntax
// error the index cell gets the 1-based number of the specifier; the two count errors leave the
// cell as it was.
MgErr CheckFormatArgs(LStrHandle fmt, int32 nArgs, int32* argBlock, int32 lenient) {
    const int32 len = LStrLenH(fmt);
    if (len == 0) return nArgs > 0 ? MgErr(kMgErrFmtFewerSpecs) : MgErr(kMgErrNone);
    const char* p = reinterpret_cast<const char*>((*fmt)->str);
    const char* end = p + len;
    int32 k = 0;
    bool bad82 = false;
    auto refuse = [&](MgErr e) {
        SetIndexCell(argBlock, k);
        return e;
    };
    while (p < end) {
        if (*p == '\\') {
            // The backslash and the byte after it are skipped together, so "\%" does not start a
            // specifier. A lone backslash at the end is skipped by itself.
            p += end - p >= 2 ? 2 : 1;
            continue;
        }
        if (*p != '%') {
            ++p;
            continue;
        }
        ++p;
        if (p < end && *p == '%') {
            ++p;
            continue;
        }
        char sep;
        if (ParseSeparatorSpec(&p, end, &sep)) continue;
        ++k;
        // Counted before the rest is parsed, so a surplus specifier is reported as such even if it
        // is malformed.
        if (k > nArgs) return kMgErrFmtMoreSpecs;
        const int32 t = argBlock ? EffectiveCode(ArgAt(argBlock, k - 1).td) : 0;
        // strchr also finds the terminating zero of its list, so the second test keeps a zero byte
        // in the format from passing as a flag.
        while (p < end && std::strchr("-+^0#", *p) && *p)
            ++p;
        // Called only to move past the digits. Too large a width is refused later, by the bound
        // and the engine.
        ReadCount(&p, end);
        if (p < end && (*p == '.' || *p == '_')) {
            ++p;
            ReadCount(&p, end);
        }
        if (p < end && *p == '{') {
            if (!TDCodeHasUnit(t)) return refuse(kMgErrFmtArgType);
            const char* close = static_cast<const char*>(std::memchr(p, '}', size_t(end - p)));
            if (!close) return refuse(kMgErrFmtConversion);
            p = close + 1;
        }
        if (p < end && (*p == 'l' || *p == 'L')) ++p;
        if (p >= end) return refuse(kMgErrFmtConversion); // the format ends inside the specifier
        const char c = Lower(*p);
        // Booleans and the enum types count as text here, so "%s" and character sets accept them.
        // Booleans accept the numeric conversions as well.
        const bool text = t == kTDString || t == kTDSubString || t == kTDPath || t == kTDChannelTag ||
                          TDCodeIsEnum(t) || t == kTDBoolean;
        if (c == '[') {
            const char *b, *e;
            const char* after = SkipCharSet(p + 1, end, &b, &e);
            if (!after) return refuse(kMgErrFmtConversion);
            if (!text) return refuse(kMgErrFmtArgType);
            p = after;
            continue;
        }
        ++p;
        if (c == 's') {
            if (!text) return refuse(kMgErrFmtArgType);
        } else if (IsNumericConv(c)) {
            if (!TDCodeIsNumeric(t) && t != kTDBoolean) return refuse(kMgErrFmtArgType);
        } else {
            // Keeps the number of the first unknown conversion. In lenient mode the walk goes on,
            // so a later type error or a surplus specifier is reported in its place; otherwise the
            // check ends here.
            if (!bad82) SetIndexCell(argBlock, k);
            bad82 = true;
            if (!lenient) return kMgErrFmtConversion;
        }
    }
    if (bad82) return kMgErrFmtConversion;
    // Can only be known once the whole format is read. A surplus was already caught in the loop.
    if (k < nArgs) return kMgErrFmtFewerSpecs;
    return kMgErrNone;
}

// Writes a length-prefixed string, so out needs room for up to 256 bytes. A string, a double and
// an int32 give "%s %f %d". A type with no default adds no specifier, only a debug warning.
void DefaultFormatForArgs(PStr out, const ArgPair* args, int32 nArgs) {
    if (!out) return;
    std::string f;
    for (int32 i = 0; i < nArgs && args; ++i) {
        ArgPair a;
        std::memcpy(&a, &args[i], sizeof a);
        const int32 t = EffectiveCode(a.td);
        if (IsStringLike(t) || t == kTDBoolean || TDCodeIsEnum(t))
            f += "%s ";
        else if ((t >= kTDSGL && t <= kTDCXT) || TDCodeHasUnit(t))
            f += "%f ";
        else if (t >= kTDI8 && t <= kTDU64)
            f += "%d ";
        else
            DWarn("unhandled type");
    }
    // Each specifier takes three bytes, so the cut at 255 falls exactly after the 85th and leaves
    // none broken. The last byte is then a space, which the next line removes.
    if (f.size() > 255) f.resize(255);
    if (!f.empty()) f.pop_back();
    out[0] = uChar(f.size());
    std::memcpy(out + 1, f.data(), f.size());
}

// Returns the position after the text and adds no terminator. On failure it returns dst, the same
// answer as for empty output, though bytes may already have been written there.
char* FormatIntoBuffer(const TD* td, void* dataOrArgs, const char* fmt, int32 fmtLen, char* dst, int32 dstLen,
                       int32 nArgs) {
    if (!dst || dstLen < 0) return dst;
    MemByteStream s(dst, dstLen);
    int32 err = 0;
    const int32 n = FormatIntoStream(td, dataOrArgs, fmt, fmtLen, &s, nArgs, &err, 0);
    return n < 0 ? dst : dst + n;
}

extern "C" {

MgErr FormatValueToString(int32 prefixLen, const char* prefix, const TD* td, void* data, int32 fmtLen, const char* fmt,
                          LStrHandle* out) noexcept {
    if (!out || prefixLen < 0 || (prefixLen > 0 && !prefix)) return kMgErrArg;
    if (fmtLen <= 0 || !fmt) {
        const int32 t = EffectiveCode(td);
        // With no format given, strings and channel tags use "%s" and other types "%g". Both are
        // two bytes long, hence the fixed length.
        fmt = t == kTDString || t == kTDChannelTag ? "%s" : "%g";
        fmtLen = 2;
    }
    const int32 bound = FormatPreflightSize(td, data, fmt, fmtLen, 0);
    if (bound < 0) return kMgErrArg;
    // Summed in 64 bits so that a long prefix plus a saturated bound cannot overflow before the
    // comparison.
    const int64 total = int64(prefixLen) + bound;
    if (total > kFmtMaxOutput) return kMgErrMemFull;
    if (total == 0) {
        EmptyOutput(out);
        return *out ? kMgErrNone : kMgErrMemFull;
    }
    if (MgErr e = LStrSetLen(out, int32(total))) return e;
    // Fetched only after the resize, since LStrSetLen may move the block. The stream below is
    // limited to the bytes after the prefix.
    char* text = reinterpret_cast<char*>((**out)->str);
    if (prefixLen) std::memmove(text, prefix, size_t(prefixLen));
    MemByteStream s(text + prefixLen, bound);
    int32 err = 0;
    int32 n = FormatIntoStream(td, data, fmt, fmtLen, &s, 0, &err, 0);
    // End of file from the memory stream means the engine wrote more than FormatPreflightSize
    // promised, so the two no longer agree.
    if (err == kMgErrEOF) DWarnInternal("fmt cvt overwrote memory");
    if (n < 0) n = 0; // an engine failure leaves the prefix alone
    // The block was sized for the bound; this cuts it to the bytes really written.
    SetLStrCount(out, prefixLen + n);
    return kMgErrNone;
}

int32 FormatIntoString(void*, LStrHandle* fmt, LStrHandle* initial, LStrHandle* out, int32 nArgs,
                       int32* argBlock) noexcept {
    if (!out) {
        DWarn("NULL output string pointer passed to printf node");
        return kMgErrArg;
    }
    if (nArgs < 0 || (nArgs > 0 && !argBlock)) return kMgErrArg;
    NodeFormat f;
    if (MgErr e = PrepareFormat(fmt, nArgs, argBlock, &f)) {
        EmptyOutput(out);
        // Check errors come back negated, unlike the positive codes returned further down, so the
        // sign is part of the result. The output is emptied first.
        return -e;
    }
    void* args = argBlock ? static_cast<void*>(argBlock + 1) : nullptr;
    const int32 bound = FormatPreflightSize(nullptr, args, f.p, f.n, nArgs);
    if (bound < 0) {
        EmptyOutput(out);
        return kMgErrArg;
    }
    const LStrHandle init = initial ? *initial : nullptr;
    const int32 initLen = LStrLenH(init);
    const int64 total = int64(initLen) + bound;
    if (total > kFmtMaxOutput) return kMgErrMemFull;
    if (total == 0) {
        EmptyOutput(out);
        return *out ? 0 : kMgErrMemFull;
    }
    // The initial string may be the output itself: resizing keeps its text.
    const bool same = init == *out;
    std::string keep;
    // A separate initial string is copied aside before the output is resized, and put in front
    // afterwards.
    if (!same && initLen) keep.assign(reinterpret_cast<const char*>((*init)->str), size_t(initLen));
    if (MgErr e = LStrSetLen(out, int32(total))) return e;
    char* text = reinterpret_cast<char*>((**out)->str);
    if (!same && initLen) std::memcpy(text, keep.data(), keep.size());
    MemByteStream s(text, int32(total));
    // Moves past the initial text, so the engine appends to it and n counts only the new bytes.
    // That is why the final count is initLen + n.
    s.Skip(initLen);
    int32 err = 0;
    const int32 n = FormatIntoStream(nullptr, args, f.p, f.n, &s, nArgs, &err, 0);
    if (n < 0) {
        if (err == kMgErrEOF) DWarnInternal("fmt cvt overwrote memory");
        // On failure the whole output is emptied, the initial text included.
        SetLStrCount(out, 0);
        return err;
    }
    SetLStrCount(out, initLen + n);
    return 0;
}

// Returns 0 on success, a positive code when memory is full and a negated code for other errors.
// The format is checked after the file is opened, so a bad format can still leave a newly opened
// file behind.
int32 FormatIntoFile(void*, LStrHandle* fmt, void* fileOrPath, int32 isPath, int32* refOut, int32 nArgs,
                     int32* argBlock) noexcept {
    if (nArgs < 0 || (nArgs > 0 && !argBlock)) return -kMgErrArg;
    const QxTextFileSeams& ops = gTextFileSeams.Now();
    int32 ref = 0;
    bool opened = false;
    if (isPath) {
        if (MgErr e = ops.openByMode(static_cast<Path>(fileOrPath), 1, 0, &ref))
            return e == kMgErrMemFull ? int32(kMgErrMemFull) : -int32(e);
        opened = true;
        // With refOut given, the open file belongs to the caller, even if formatting fails
        // afterwards.
        if (refOut) *refOut = ref;
    } else {
        // In this form the pointer argument carries the refnum itself and is not dereferenced.
        ref = int32(reinterpret_cast<uintptr_t>(fileOrPath));
        if (!ops.isARefNum(ref)) return -kMgErrArg;
    }
    MgErr result = kMgErrNone;
    NodeFormat f;
    if (MgErr e = PrepareFormat(fmt, nArgs, argBlock, &f)) {
        result = e;
    } else {
        FileByteStream fs;
        result = fs.AttachRefNum(ref);
        if (!result) {
            int32 err = 0;
            // The last argument turns the end-of-line option on, so line feeds in the format and
            // in string arguments are written in the target's form. The string nodes above pass 0.
            if (FormatIntoStream(nullptr, argBlock ? argBlock + 1 : nullptr, f.p, f.n, &fs, nArgs, &err, 1) < 0)
                result = err;
        }
        // The stream flushes when it ends, before the file may be closed.
    }
    // Only a file opened here and not handed out is closed. A refnum supplied by the caller stays
    // open.
    if (opened && !refOut) ops.closeRefNum(ref);
    if (result == kMgErrNone) return 0;
    return result == kMgErrMemFull ? int32(kMgErrMemFull) : -int32(result);
}

} // extern "C"

// The table has static storage, so the returned pointer stays valid. The count comes from the
// array's size and follows when an entry is added.
const GenCodeEntry* FormatStrGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {414, GenCodeProcOf(&FormatIntoFile)},
        {576, GenCodeProcOf(&FormatIntoString)},
        {582, GenCodeProcOf(&FormatValueToString)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
