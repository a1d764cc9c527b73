// The printf engine: SPrintfv and its wrappers for C buffers, short strings,
// long strings and handles.
//
// All formatting state lives in the call (the output range, the decimal
// separator, the argument mode and the positional table); the engine only
// reads the engine's decimal point (numtext.h), so any thread may format at
// any time. Numbers are turned into text by NumToTextCore, paths by the path
// manager's FPathToText. The two-pass wrappers allocate through the memory
// manager; FPrintf writes through the file manager.
//
// Positional parameters: the first conversion decides the mode. When it
// carries a position, the whole format is scanned once to record what kind
// of argument each position takes, the argument list is walked once in
// position order (4 bytes per kind, 8 for a double), and the format is then
// formatted again from the start reading the arguments from the table.
//
// Mistakes in a format (unknown conversions, mixed modes, null strings) are
// reported through the debug reports and never end the process: formatting
// stops at an unknown conversion, a null string prints nothing.

#include "mgsource/text/sprintf.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"

namespace {

// Positions in a format are 1-based, so "%1$" to "%10$" map to table slots 0 to 9. ParseSpec
// rejects anything outside that range before a slot is indexed.
constexpr int32 kMaxPositions = 10;
constexpr int32 kNumBufSize = 256;
// With the 4-byte length in front of it, a path text of this size makes the 256-byte block that
// the 'z' conversion keeps on the stack.
constexpr int32 kMaxPathText = 252;

// Type information of a positional argument.
enum ArgKind : int32 {
    // Must stay 0, because the positional table is zero-initialised and relies on that meaning
    // "not used by the format".
    kArgUnset = 0,
    kArgPoint = -3,
    kArgPointer = -2,
    kArgInt = -1,
    kArg16 = 2,
    kArg32 = 3,
    kArgDouble = 10,
};

// One fetched argument. The member that Convert reads has to match the kind it passed to Arg,
// because nothing in the union records which one was stored.
union ArgValue {
    int32 i;
    const void* p;
    double d;
    Point pt;
};

struct PositionEntry {
    int32 kind;
    ArgValue value;
};

// The output range; with no buffer only the length is counted.
class Sink {
public:
    // A null buffer selects counting mode, where the size is ignored. With a buffer, a negative
    // size is treated as 0, so nothing is stored.
    Sink(char* buf, int32 size) : mBuf(buf), mSize(buf ? (size < 0 ? 0 : size) : 0) {}
    // In counting mode the count grows without limit. With a buffer, characters past the end are
    // dropped and not counted, so Count() is the number of bytes stored, not the length the full
    // text would have had.
    void Put(char c) {
        if (!mBuf)
            ++mCount;
        else if (mCount < mSize)
            mBuf[mCount++] = c;
    }
    void Put(const char* s, int32 n) {
        if (n <= 0) return;
        if (!mBuf) {
            mCount += n;
            return;
        }
        // mCount does not pass mSize when there is a buffer, so room is at least 0 and a full
        // buffer turns the copy into zero bytes.
        int32 room = mSize - mCount;
        if (n > room) n = room;
        std::memcpy(mBuf + mCount, s, size_t(n));
        mCount += n;
    }
    void Pad(char c, int32 n) {
        for (int32 i = 0; i < n; ++i)
            Put(c);
    }
    int32 Count() const { return mCount; }
    // Rewinds to the start without clearing the buffer; the next pass simply overwrites what the
    // abandoned one left there.
    void Reset() { mCount = 0; }

private:
    char* mBuf;
    int32 mSize;
    int32 mCount = 0;
};

// One parsed conversion. Width and precision use -1 for "not given", which differs from an
// explicit 0: "%.0f" asks for no fraction digits, "%f" gets the default of 6.
struct ConvSpec {
    bool left = false;
    bool zero = false;
    int32 width = -1;
    int32 precision = -1;
    int32 position = 0; // 1..10, 0 when sequential
    bool isLong = false;
    bool typed = false;
    bool starType = false;
    int32 typeCode = 0;
    char conv = 0;
};

bool IsPunctChar(uChar c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Accepts upper-case digits only. Lower-case letters stay free for named escapes, so "\b" is a
// backspace while "\B" is the byte 0x0B.
int32 HexDigit(uChar c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escape whose backslash is at fmt[i]; returns the index after it.
// *crlf is set for "\n", which writes CR LF.
int32 DecodeEscape(const uChar* fmt, int32 len, int32 i, uChar* out, bool* crlf) {
    *crlf = false;
    // A backslash that ends the format stands for itself.
    if (i + 1 >= len) {
        *out = '\\';
        return i + 1;
    }
    uChar c = fmt[i + 1];
    switch (c) {
    case 'b':
        *out = 8;
        return i + 2;
    case 'f':
        *out = 12;
        return i + 2;
    case 'n':
        *out = 10;
        *crlf = true;
        return i + 2;
    case 'r':
        *out = 13;
        return i + 2;
    case 's':
        *out = ' ';
        return i + 2;
    case 't':
        *out = 9;
        return i + 2;
    default:
        break;
    }
    int32 h = HexDigit(c);
    // One or two hex digits form a byte: "\41" gives 4 * 16 + 1 = 65, an "A". In "\4G" the second
    // character is no hex digit, so the byte is 4 and the "G" is left as ordinary text.
    if (h >= 0) {
        int32 j = i + 2;
        if (j < len && HexDigit(fmt[j]) >= 0) h = h * 16 + HexDigit(fmt[j++]);
        *out = uChar(h);
        return j;
    }
    *out = c;
    // Any other character stands for itself, so "\\" yields a backslash and "\%" a percent sign
    // that does not start a conversion.
    return i + 2;
}

// Turns the two letters of a "{..}" type part into a type code by adding the second letter's index
// to the first code of its family: "iL" is 1 + 2 = 3 (I32), "fD" is 9 + 1 = 10 (DBL). The letter
// strings must therefore keep the order of NumTypeCode. 0 means no such type.
int32 TypePartCode(uChar a, uChar b) {
    static const char kInts[] = "BWLQ";
    static const char kFloats[] = "SDX";
    const char* p;
    switch (a) {
    case 'i':
        // The test for a zero byte is needed because strchr also finds the terminator: without it,
        // 'i' followed by a NUL would give index 4 and pass as kNumU8.
        p = b ? std::strchr(kInts, b) : nullptr;
        return p ? kNumI8 + int32(p - kInts) : 0;
    case 'u':
        p = b ? std::strchr(kInts, b) : nullptr;
        return p ? kNumU8 + int32(p - kInts) : 0;
    case 'f':
        p = b ? std::strchr(kFloats, b) : nullptr;
        return p ? kNumSGL + int32(p - kFloats) : 0;
    case 'c':
        p = b ? std::strchr(kFloats, b) : nullptr;
        return p ? kNumCSG + int32(p - kFloats) : 0;
    default:
        return 0;
    }
}

// Which argument style the format has settled on. It is fixed by the first conversion and survives
// the restart, so the later passes already begin as positional.
enum class Mode { kNone, kSequential, kPositional };
// kSingle writes while reading arguments straight from the list, kCollect writes nothing and only
// records argument kinds, and kOutput writes with values from the table.
enum class Pass { kSingle, kCollect, kOutput };

// Runs one format over one argument list. An object is good for a single Run, since the list is
// consumed and the mode and table are not reset.
class Formatter {
public:
    Formatter(Sink& out, const uChar* fmt, int32 len, va_list* args)
        : mOut(out), mFmt(fmt), mLen(len), mArgs(args), mSep(NumDecimalPoint()) {}

    int32 Run() {
        // A restart is requested before the first conversion fetches anything, so the argument
        // list is still at its beginning when FetchPositional walks it.
        Status st = Scan(Pass::kSingle);
        if (st != Status::kRestartPositional) return mOut.Count();
        // The first conversion is positional: record every position's kind,
        // read the arguments in position order, then format from the start.
        mOut.Reset();
        // The abandoned pass may have met a separator directive before the first conversion, as in
        // "%,;%1$f". Each pass has to start from the engine's decimal point and meet the directive
        // again.
        mSep = NumDecimalPoint();
        // Nothing is written while collecting, so a bad positional format gives a count of 0, not
        // the text up to the mistake as a sequential one does.
        if (Scan(Pass::kCollect) == Status::kStopped) return mOut.Count();
        if (!FetchPositional()) return 0;
        mOut.Reset();
        mSep = NumDecimalPoint();
        Scan(Pass::kOutput);
        return mOut.Count();
    }

private:
    enum class Status { kDone, kStopped, kRestartPositional };

    bool Writing() const { return mPass != Pass::kCollect; }

    void Unknown() { DWarn("Unknown Conversion"); }

    void NullString(char conv) {
        // Reports once per pass, however many null strings the format meets.
        if (mReportedNull) return;
        mReportedNull = true;
        DWarn("SPrintf: null string argument for %%%c", conv);
    }

    // Walks the format once. Literal text, escapes and separator directives are handled here,
    // while conversions go through ParseSpec and Convert. Running it again must take the same path
    // through the format, because the output pass relies on the kinds that the collect pass
    // recorded.
    Status Scan(Pass pass) {
        mPass = pass;
        mReportedNull = false;
        int32 i = 0;
        while (i < mLen) {
            uChar c = mFmt[i];
            // Literal text is copied as one run up to the next "%" or backslash.
            if (c != '%' && c != '\\') {
                int32 j = i + 1;
                while (j < mLen && mFmt[j] != '%' && mFmt[j] != '\\')
                    ++j;
                if (Writing()) mOut.Put(reinterpret_cast<const char*>(mFmt + i), j - i);
                i = j;
                continue;
            }
            if (c == '\\') {
                uChar e;
                bool crlf;
                i = DecodeEscape(mFmt, mLen, i, &e, &crlf);
                if (Writing()) {
                    if (crlf) mOut.Put('\r');
                    mOut.Put(char(e));
                }
                continue;
            }
            ++i;
            // Covers both "%%" and a lone "%" at the very end. In the second case i moves past
            // mLen, which simply ends the loop.
            if (i >= mLen || mFmt[i] == '%') {
                if (Writing()) mOut.Put('%');
                ++i;
                continue;
            }
            // "%;" goes back to the engine's decimal point after an earlier separator directive.
            if (mFmt[i] == ';') {
                mSep = NumDecimalPoint();
                ++i;
                continue;
            }
            // A punctuation character followed by ";" sets the decimal separator for the
            // conversions after it: "%,;" makes it a comma. The character may be written as an
            // escape. When the ";" is missing, i has not moved and the same characters are parsed
            // as a conversion. "[" is excluded although IsPunctChar accepts it.
            if (mFmt[i] != '[') {
                uChar sep = mFmt[i];
                int32 j = i + 1;
                if (sep == '\\') {
                    bool crlf;
                    j = DecodeEscape(mFmt, mLen, i, &sep, &crlf);
                }
                if (IsPunctChar(sep) && j < mLen && mFmt[j] == ';') {
                    mSep = char(sep);
                    i = j + 1;
                    continue;
                }
            }
            ConvSpec fspec;
            i = ParseSpec(i, &fspec);
            if (i < 0) {
                Unknown();
                return Status::kStopped;
            }
            if (fspec.position) {
                if (mMode == Mode::kSequential) {
                    DPrintf("Can't mix ANSI and %%n$ specifiers");
                    Unknown();
                    return Status::kStopped;
                }
                // Leaves before Convert is called, so no argument has been taken from the list
                // when Run starts over.
                if (mMode == Mode::kNone) {
                    mMode = Mode::kPositional;
                    return Status::kRestartPositional;
                }
                // A star type takes its code from the next list argument, and the positional table
                // has no entry for such an extra argument.
                if (fspec.starType) {
                    Unknown();
                    return Status::kStopped;
                }
            } else {
                if (mMode == Mode::kPositional) {
                    DPrintf("Can't mix ANSI and %%n$ specifiers");
                    Unknown();
                    return Status::kStopped;
                }
                mMode = Mode::kSequential;
            }
            if (!Convert(fspec)) return Status::kStopped;
        }
        return Status::kDone;
    }

    // Parses a conversion starting after the "%"; returns the index after the
    // conversion letter, -1 when malformed.
    int32 ParseSpec(int32 i, ConvSpec* s) {
        // Reads a possibly empty run of digits and tells whether there was one. The value stops
        // growing once it reaches 100000, so "1234567" gives 123456 and no digit string can
        // overflow the int32. The remaining digits are still skipped.
        auto digits = [&](int32* value) {
            int32 n = 0;
            bool any = false;
            while (i < mLen && mFmt[i] >= '0' && mFmt[i] <= '9') {
                if (n < 100000) n = n * 10 + (mFmt[i] - '0');
                ++i;
                any = true;
            }
            *value = n;
            return any;
        };
        auto flagsAndWidth = [&]() {
            while (i < mLen && mFmt[i] == '-') {
                s->left = true;
                ++i;
            }
            // The zero is only noted here and left for digits() to consume, so "%05d" yields the
            // zero flag and width 5, and "%0d" the flag with width 0.
            if (i < mLen && mFmt[i] == '0') s->zero = true;
            int32 w;
            if (digits(&w)) s->width = w;
        };
        flagsAndWidth();
        // Until the "$" is seen, a position looks just like a width. In "%2$-5d" the 2 is first
        // read as a width, then moved to position, and the flags and width are cleared and read
        // afresh for the real field.
        if (i < mLen && mFmt[i] == '$' && s->width >= 0) {
            int32 pos = s->width;
            if (pos < 1 || pos > kMaxPositions) {
                DPrintf("Positional parameter %ld out of range", long(pos - 1));
                return -1;
            }
            s->position = pos;
            s->width = -1;
            s->zero = false;
            s->left = false;
            ++i;
            flagsAndWidth();
        }
        // A dot without digits means precision 0, because digits() stores 0 when it finds none.
        if (i < mLen && mFmt[i] == '.') {
            ++i;
            if (i >= mLen) return -1;
            int32 p;
            digits(&p);
            s->precision = p;
        }
        if (i < mLen && mFmt[i] == 'l') {
            s->isLong = true;
            ++i;
        } else if (i < mLen && mFmt[i] == '{') {
            ++i;
            if (i < mLen && mFmt[i] == '*') {
                s->starType = true;
                ++i;
            } else {
                // Both type letters must be inside the format, since TypePartCode reads two bytes.
                if (i + 1 >= mLen) return -1;
                s->typeCode = TypePartCode(mFmt[i], mFmt[i + 1]);
                if (!s->typeCode) return -1;
                i += 2;
            }
            s->typed = true;
            // The closing brace is skipped when it is there but not required.
            if (i < mLen && mFmt[i] == '}') ++i;
        }
        if (i >= mLen) return -1;
        s->conv = char(mFmt[i]);
        return i + 1;
    }

    // The argument of a conversion: from the list (sequential), recorded
    // (collect pass) or from the table (output pass).
    bool Arg(const ConvSpec& s, int32 kind, ArgValue* v) {
        // Gives the collect pass a defined value to return, as it has no argument yet.
        v->d = 0;
        if (mPass == Pass::kSingle) {
            switch (kind) {
            case kArgDouble:
                v->d = va_arg(*mArgs, double);
                break;
            case kArgPointer:
                v->p = va_arg(*mArgs, const void*);
                break;
            case kArgPoint:
                v->pt = va_arg(*mArgs, Point);
                break;
            default:
                v->i = va_arg(*mArgs, int32);
                break;
            }
            return true;
        }
        PositionEntry& e = mTable[s.position - 1];
        if (mPass == Pass::kCollect) {
            // One position may be used several times, but only with the same kind. The comparison
            // is exact: "%1$d %1$4c" stops, although kArgInt and kArg32 are both fetched as an
            // int32.
            if (e.kind != kArgUnset && e.kind != kind) {
                DPrintf("Parameter %ld type info [%ld] redefined (was [%ld])", long(s.position - 1), long(kind),
                        long(e.kind));
                Unknown();
                return false;
            }
            e.kind = kind;
            return true;
        }
        *v = e.value;
        return true;
    }

    bool FetchPositional() {
        int32 last = -1;
        for (int32 k = 0; k < kMaxPositions; ++k)
            if (mTable[k].kind != kArgUnset) last = k;
        // A gap makes the walk impossible: with only positions 1 and 3 used, nobody knows what
        // type to pass over for position 2. The inner search for the next used slot ends at last
        // at the latest.
        for (int32 k = 0; k < last; ++k) {
            if (mTable[k].kind == kArgUnset) {
                int32 next = k + 1;
                while (mTable[next].kind == kArgUnset)
                    ++next;
                DPrintf("Not all parameters between 1 and %ld specified", long(next));
                return false;
            }
        }
        // Each used position is fetched exactly once and in list order, whatever the order or
        // number of its uses in the format.
        for (int32 k = 0; k <= last; ++k) {
            PositionEntry& e = mTable[k];
            switch (e.kind) {
            case kArgDouble:
                e.value.d = va_arg(*mArgs, double);
                break;
            case kArgPointer:
                e.value.p = va_arg(*mArgs, const void*);
                break;
            case kArgPoint:
                e.value.pt = va_arg(*mArgs, Point);
                break;
            case kArgInt:
            case kArg16:
            case kArg32:
                e.value.i = va_arg(*mArgs, int32);
                break;
            default:
                DWarn("Bogus typeInfo");
                return false;
            }
        }
        return true;
    }

    // Writes text padded to the field.
    void Field(const ConvSpec& s, const char* text, int32 n, bool number) {
        // The padding is computed from the full length, before a sign is split off below. Text
        // longer than the width is written whole, as the width is only a minimum.
        int32 pad = s.width > n ? s.width - n : 0;
        // Left alignment wins over the zero flag; zeros on the right would change a number's
        // value.
        if (s.left) {
            mOut.Put(text, n);
            mOut.Pad(' ', pad);
            return;
        }
        if (s.zero) {
            // The sign goes in front of the zeros: "-42" in width 6 has a padding of 3 and becomes
            // "-00042". Strings are passed with number false, so a leading "-" in them stays next
            // to its text.
            if (number && n > 0 && text[0] == '-') {
                mOut.Put('-');
                ++text;
                --n;
            }
            mOut.Pad('0', pad);
        } else {
            mOut.Pad(' ', pad);
        }
        mOut.Put(text, n);
    }

    void StringField(const ConvSpec& s, const char* text, int32 n) {
        // For strings the precision is a maximum number of bytes, and the cut comes before
        // padding: "%5.2s" of "abc" gives three spaces and "ab".
        if (s.precision >= 0 && n > s.precision) n = s.precision;
        Field(s, text, n, false);
    }

    // Formats one conversion; false stops the whole scan. Each case calls Arg first and returns
    // straight after it in the collect pass, because the value is not available yet. A new case
    // must keep that order.
    bool Convert(const ConvSpec& s) {
        ArgValue v;
        char buf[kNumBufSize];
        switch (s.conv) {
        case 'd':
        case 'u':
        case 'x':
        case 'o':
        case 'b': {
            int32 type = kNumI32;
            if (!ResolveType(s, &type)) return false;
            // A typed conversion takes a pointer to the value, not the value itself, so that
            // 64-bit and other sizes can go through one kind of argument.
            if (!Arg(s, s.typed ? kArgPointer : kArgInt, &v)) return false;
            if (!Writing()) return true;
            static const char kConv[] = "duxob";
            // The letters in kConv stand in the order of the notation codes, so the index is the
            // offset from decimal: 'd' adds 0, 'x' adds 2 and 'b' adds 4.
            int32 notation = kNotationDecimal + int32(std::strchr(kConv, s.conv) - kConv);
            int32 n;
            if (!s.typed) {
                switch (s.conv) {
                case 'd':
                    n = Int32ToDecText(v.i, buf);
                    break;
                case 'u':
                    n = UInt32ToDecText(uInt32(v.i), buf);
                    break;
                case 'x':
                    n = UInt32ToHexText(uInt32(v.i), buf);
                    break;
                case 'o':
                    n = UInt32ToOctText(uInt32(v.i), buf);
                    break;
                default:
                    n = UInt32ToBinText(uInt32(v.i), buf);
                    break;
                }
            } else {
                n = NumToTextCore(v.p, type, notation, buf, kNumBufSize, mSep, nullptr);
            }
            Field(s, buf, n, true);
            return true;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            int32 type = kNumDBL;
            if (!ResolveType(s, &type)) return false;
            if (!Arg(s, s.typed ? kArgPointer : kArgDouble, &v)) return false;
            if (!Writing()) return true;
            const void* value = s.typed ? v.p : &v.d;
            int32 notation;
            bool fixed = s.conv == 'f' || s.conv == 'F';
            // Only 'f' and 'F' can use the fixed form, and only when the value fits. Otherwise
            // they fall through to significant digits like 'e' and 'g', so a huge number does not
            // print as a long row of digits.
            if (fixed && FitsFixed(value, type, s.width)) {
                // Fixed notation codes run from 0 down to -63, hence the limit of 63 fraction
                // digits; "%.2f" becomes code -2.
                int32 p = s.precision < 0 ? 6 : (s.precision > 63 ? 63 : s.precision);
                notation = -p;
            } else {
                // Without a precision the digit count follows the width: width 12 gives 12 - 5 = 7
                // digits, and no width or one up to 6 also gives 7. With a precision, the digit
                // before the point is added, so "%.3e" asks for 4. The result is held to 1..17.
                int32 d = s.precision >= 0 ? s.precision + 1 : (s.width > 6 ? s.width - 5 : 7);
                notation = d > 17 ? 17 : (d < 1 ? 1 : d);
            }
            int32 n = NumToTextCore(value, type, notation, buf, kNumBufSize, mSep, nullptr);
            Field(s, buf, n, true);
            return true;
        }
        case 's':
        case 'p':
        case 'P':
        case 'H': {
            if (!Arg(s, kArgPointer, &v)) return false;
            if (!Writing()) return true;
            const char* text = nullptr;
            int32 n = 0;
            if (s.conv == 'H') {
                // A null or empty handle prints as an empty string without a report, unlike the
                // null pointers handled below.
                auto h = static_cast<LStrHandle>(const_cast<void*>(v.p));
                if (h && *h) {
                    text = reinterpret_cast<const char*>((*h)->str);
                    n = (*h)->cnt;
                }
            } else if (!v.p) {
                NullString(s.conv);
            } else if (s.conv == 's') {
                text = static_cast<const char*>(v.p);
                // The length is taken before the precision is applied, so the argument has to be
                // NUL-terminated even when "%.4s" prints only its start.
                n = int32(std::strlen(text));
            } else if (s.conv == 'P' || s.isLong) {
                auto l = static_cast<const LStr*>(v.p);
                text = reinterpret_cast<const char*>(l->str);
                n = l->cnt;
            } else {
                auto ps = static_cast<const uChar*>(v.p);
                text = reinterpret_cast<const char*>(ps + 1);
                n = ps[0];
            }
            if (n < 0) n = 0;
            // A missing text still goes through the field code, so a null string in "%8s" leaves
            // eight spaces and the columns stay aligned.
            StringField(s, text ? text : "", n);
            return true;
        }
        case 'c': {
            // The width here is a byte count, not a field: "%2c" and "%4c" write the argument's
            // low 2 or 4 bytes in memory order. On a little-endian machine 0x4142 printed with
            // "%2c" comes out as "BA". Other widths print one character without padding.
            int32 kind = s.width == 2 ? kArg16 : (s.width == 4 ? kArg32 : kArgInt);
            if (!Arg(s, kind, &v)) return false;
            if (!Writing()) return true;
            char bytes[4];
            if (s.width == 2) {
                uInt16 w = uInt16(v.i);
                std::memcpy(bytes, &w, 2);
                mOut.Put(bytes, 2);
            } else if (s.width == 4) {
                std::memcpy(bytes, &v.i, 4);
                mOut.Put(bytes, 4);
            } else {
                mOut.Put(char(v.i));
            }
            return true;
        }
        case 'r':
        case 'R': {
            if (!Arg(s, kArgPointer, &v)) return false;
            if (!Writing()) return true;
            if (!v.p) {
                NullString(s.conv);
                return true;
            }
            Rect r;
            // Copying the rectangle out means the argument needs no particular alignment.
            std::memcpy(&r, v.p, sizeof r);
            if (s.conv == 'R') mOut.Put("tlbr", 4);
            int32 vals[4] = {r.top, r.left, r.bottom, r.right};
            mOut.Put('(');
            for (int32 k = 0; k < 4; ++k) {
                if (k) mOut.Put(", ", 2);
                mOut.Put(buf, Int32ToDecText(vals[k], buf));
            }
            mOut.Put(')');
            return true;
        }
        case 'q':
        case 'Q': {
            if (!Arg(s, kArgPoint, &v)) return false;
            if (!Writing()) return true;
            if (s.conv == 'Q') mOut.Put("hv", 2);
            mOut.Put('(');
            mOut.Put(buf, Int32ToDecText(v.pt.h, buf));
            mOut.Put(',');
            mOut.Put(buf, Int32ToDecText(v.pt.v, buf));
            mOut.Put(')');
            return true;
        }
        case 'z': {
            if (!Arg(s, kArgPointer, &v)) return false;
            if (!Writing() || !v.p) return true;
            // Measure first: FPathToText writes without a bound.
            alignas(4) uChar block[sizeof(int32) + kMaxPathText];
            LStr* text = reinterpret_cast<LStr*>(block);
            Path path = static_cast<Path>(const_cast<void*>(v.p));
            text->cnt = -1;
            // The first call, with cnt at -1, serves only to learn the length. A path that fails
            // to convert or is longer than kMaxPathText prints nothing, and formatting carries on.
            if (FPathToText(path, text) != kMgErrNone || text->cnt < 0 || text->cnt > kMaxPathText) return true;
            text->cnt = 0;
            if (FPathToText(path, text) == kMgErrNone && text->cnt <= kMaxPathText)
                mOut.Put(reinterpret_cast<const char*>(text->str), text->cnt);
            return true;
        }
        default:
            Unknown();
            return false;
        }
    }

    // The numeric type of a conversion; a star type part reads it from the list.
    bool ResolveType(const ConvSpec& s, int32* type) {
        if (!s.typed) return true;
        if (s.starType) {
            if (mPass != Pass::kSingle) {
                Unknown();
                return false;
            }
            // The type code comes before the value's pointer in the argument list. It works
            // because Convert calls ResolveType ahead of Arg; swapping the two would read the
            // arguments in the wrong order.
            int32 code = va_arg(*mArgs, int32) & 0xFFFF;
            if (!NumBaseType(code)) {
                Unknown();
                return false;
            }
            *type = code;
            return true;
        }
        *type = s.typeCode;
        return true;
    }

    // The fixed form is used when sign, zero and magnitude fit the width.
    static bool FitsFixed(const void* value, int32 type, int32 width) {
        // One place is held back because magnitude() gives the exponent, which is one less than
        // the number of integer digits: 1234 has exponent 3 and fits width 4. Without a width the
        // limit is 18, so 1e20 printed with plain "%f" switches to significant digits.
        int32 w = width > 0 ? width - 1 : 18;
        long double re, im;
        LoadNumL(type, value, &re, &im);
        // |trunc(log10 |x|)|: the decimal exponent, counted towards zero.
        auto magnitude = [](long double x) -> int32 {
            int32 e = FpDecimalExponent(x);
            // For negative exponents this turns rounding down into rounding towards zero: -2, the
            // exponent of 0.05, gives 1, and -1 gives 0.
            return e >= 0 ? e : -(e + 1);
        };
        int32 s = 0;
        if (NumIsComplex(type)) {
            // A complex value also has to make room for its imaginary part, with one place more
            // when that part is negative.
            s = im < 0 ? 5 : 4;
            if (im == 0)
                s += 1;
            else if (std::isfinite(im))
                s += magnitude(im);
            else
                s += 3;
        }
        if (!std::isfinite(re)) return w >= 3 && !(std::isinf(re) && NumBaseType(type) == kNumEXT);
        if (re < 0) s += 1;
        if (re == 0)
            s += 1;
        else
            s += magnitude(re);
        return s <= w;
    }

    Sink& mOut;
    const uChar* mFmt;
    int32 mLen;
    va_list* mArgs;
    char mSep;
    Mode mMode = Mode::kNone;
    Pass mPass = Pass::kSingle;
    bool mReportedNull = false;
    PositionEntry mTable[kMaxPositions] = {};
};

int32 Format(char* buf, int32 size, const char* fmt, int32 len, va_list args) {
    // With no format text the buffer is not touched; terminators and length bytes are left to the
    // wrappers.
    if (!fmt || len <= 0) return 0;
    Sink out(buf, size);
    va_list ap;
    // Works on a copy so that the caller's list stays at its start and can be formatted a second
    // time, which the measuring wrappers depend on.
    va_copy(ap, args);
    Formatter f(out, reinterpret_cast<const uChar*>(fmt), len, &ap);
    int32 n = f.Run();
    va_end(ap);
    return n;
}

int32 CLen(ConstCStr s) {
    return s ? int32(std::strlen(s)) : 0;
}

} // namespace

int32 SPrintfv(CStr buf, int32 bufSize, ConstCStr fmt, int32 fmtLen, va_list args) {
    return Format(buf, bufSize, fmt, fmtLen, args);
}

// Writes without a bound: the buffer must hold the text and its terminating NUL. A null buffer
// makes the call return only the length.
int32 SPrintf(CStr buf, ConstCStr fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int32 n = Format(buf, INT32_MAX, fmt, CLen(fmt), args);
    va_end(args);
    if (buf) buf[n] = 0;
    return n;
}

// The text is cut at size bytes and no NUL is added; the caller must use the returned count as the
// length.
int32 SNPrintf(CStr buf, int32 size, ConstCStr fmt, ...) {
    if (!buf || size <= 0) return 0;
    va_list args;
    va_start(args, fmt);
    int32 n = Format(buf, size, fmt, CLen(fmt), args);
    va_end(args);
    return n;
}

int32 SPrintfp(CStr buf, ConstPStr fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int32 n = fmt ? Format(buf, INT32_MAX, reinterpret_cast<const char*>(fmt + 1), fmt[0], args) : 0;
    va_end(args);
    if (buf) buf[n] = 0;
    return n;
}

int32 PPrintf(PStr buf, ConstCStr fmt, ...) {
    if (!buf) return 0;
    va_list args;
    va_start(args, fmt);
    // The limit of 255 is the largest length the leading byte can hold, so longer text is cut and
    // the count still fits.
    int32 n = Format(reinterpret_cast<char*>(buf + 1), 255, fmt, CLen(fmt), args);
    va_end(args);
    buf[0] = uChar(n);
    return n;
}

int32 PPrintfp(PStr buf, ConstPStr fmt, ...) {
    if (!buf) return 0;
    va_list args;
    va_start(args, fmt);
    int32 n =
        fmt ? Format(reinterpret_cast<char*>(buf + 1), 255, reinterpret_cast<const char*>(fmt + 1), fmt[0], args) : 0;
    va_end(args);
    buf[0] = uChar(n);
    return n;
}

// Measures with a null buffer, resizes the handle to the text plus its 4-byte length, then formats
// again. On a failed resize the error is returned before the string is written.
MgErr LStrPrintfv(LStrHandle h, ConstCStr fmt, va_list args) {
    if (!h) return kMgErrArg;
    int32 len = CLen(fmt);
    int32 n = Format(nullptr, 0, fmt, len, args);
    MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(h), n + int32(sizeof(int32)));
    if (err) return err;
    // The handle is dereferenced only after the resize, since the block may have moved. The
    // measured n bounds this pass, so it cannot run past the new size even if an argument has
    // changed in between.
    int32 written = Format(reinterpret_cast<char*>((*h)->str), n, fmt, len, args);
    if (written != n) DWarn("LStrPrintf: the text changed between its two passes");
    (*h)->cnt = written;
    return kMgErrNone;
}

MgErr LStrPrintf(LStrHandle h, ConstCStr fmt, ...) {
    va_list args;
    va_start(args, fmt);
    MgErr err = LStrPrintfv(h, fmt, args);
    va_end(args);
    return err;
}

// Same two passes as LStrPrintfv, but for a plain handle with a NUL after the text. A null h asks
// for a new handle, and null comes back only when that allocation fails. If an existing handle
// cannot be resized, it is returned without being written to.
UHandle HPrintfv(UHandle h, ConstCStr fmt, va_list args) {
    int32 len = CLen(fmt);
    int32 n = Format(nullptr, 0, fmt, len, args);
    if (!h) {
        h = AZNewHandle(n + 1);
        if (!h) return nullptr;
    } else if (AZSetHandleSize(h, n + 1) != kMgErrNone) {
        return h;
    }
    // The bound is n, not n + 1, which keeps the last byte free for the terminator.
    int32 written = Format(reinterpret_cast<char*>(*h), n, fmt, len, args);
    if (written != n) DWarn("sprintf preflight failed in HPrintf");
    (*h)[written] = 0;
    return h;
}

UHandle HPrintf(UHandle h, ConstCStr fmt, ...) {
    va_list args;
    va_start(args, fmt);
    UHandle r = HPrintfv(h, fmt, args);
    va_end(args);
    return r;
}

int32 FPrintfv(File file, ConstCStr fmt, va_list args) {
    int32 len = CLen(fmt);
    int32 n = Format(nullptr, 0, fmt, len, args);
    // An empty text counts as success without touching the file, which also avoids asking for a
    // zero-size block.
    if (n == 0) return 0;
    UPtr buf = DSNewPtr(n);
    if (!buf) return -1;
    int32 written = Format(reinterpret_cast<char*>(buf), n, fmt, len, args);
    int32 actual = 0;
    MgErr err = FMWrite(file, written, &actual, buf);
    DSDisposePtr(buf);
    // A short write counts as a failure, so the result is either the full number of bytes or -1.
    return (err != kMgErrNone || actual != written) ? -1 : actual;
}

int32 FPrintf(File file, ConstCStr fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int32 n = FPrintfv(file, fmt, args);
    va_end(args);
    return n;
}

char ParseEscapedChar(const char** cursor, const char* end) {
    const uChar* p = reinterpret_cast<const uChar*>(*cursor);
    const int32 len = int32(reinterpret_cast<const uChar*>(end) - p);
    // At the end of the text the result is 0 and the cursor stays put. The escape "\00" also
    // returns 0 but moves the cursor, which is how a caller can tell them apart.
    if (len <= 0) return 0;
    if (*p != '\\') {
        ++*cursor;
        return char(*p);
    }
    uChar c;
    bool crlf;
    *cursor += DecodeEscape(p, len, 0, &c, &crlf);
    return char(c);
}

bool ParseSeparatorSpec(const char** cursor, const char* end, char* separator) {
    const char* p = *cursor;
    if (p >= end) return false;
    if (*p == ';') {
        *separator = NumDecimalPoint();
        *cursor = p + 1;
        return true;
    }
    if (*p == '[') return false;
    if (*p != '\\') { // a plain character stands for itself
        if (end - p < 2 || p[1] != ';' || !IsPunctChar(uChar(*p))) return false;
        *separator = *p;
        *cursor = p + 2;
        return true;
    }
    // Decodes through a copy of the cursor, so that an escape without a following ";" can still be
    // read as something else by the caller.
    const char* q = p;
    const char sep = ParseEscapedChar(&q, end);
    if (!IsPunctChar(uChar(sep)) || q >= end || *q != ';') return false;
    *separator = sep;
    *cursor = q + 1;
    return true;
}
