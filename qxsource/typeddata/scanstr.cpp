// Scan from string. Owns the scanning engine (ScanFromStream), the
// complex-text measure, the remaining-text store and the three compiled-code
// nodes; keeps no state and takes no lock.
//
// Calls the byte-stream number scanners of the manager layer (ScanDecNum and
// kin, ScanFloatNum, TextToNumCore) for numbers, the format checker and
// default format of formatstr, and the path manager for paths.
//
// Invariants:
//  1. Input is read only through the stream, which stops at its end; a width
//     limits what one conversion may read, and a token never grows past the
//     input that is left.
//  2. Every output that the walk reaches or settles is defined afterwards:
//     scanned, default, or zero (strings empty, paths not-a-path).
//  3. A string output with a size limit in its descriptor is stored within
//     that limit.

#include "qxsource/typeddata/scanstr.h"

#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/ByteStream.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/fmtgrammar.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/textfileseams.h"
#include "qxsource/typeddata/typedviews.h"

using namespace qxfmt;

namespace {

// Tab, line feed, form feed, carriage return and space.
bool IsScanSpace(uChar c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

int32 StreamLeft(ByteStream* in) {
    if (auto* m = MemByteStream::From(in)) return m->Remaining();
    if (auto* f = dynamic_cast<FileByteStream*>(in)) return f->Remaining();
    return 0;
}

// Reads a memory stream's bytes in place and any other stream byte by byte.
class Scanner {
public:
    Scanner(ByteStream* in, int32 eol) : mIn(in), mMem(MemByteStream::From(in)), mEol(eol), mSep(NumDecimalPoint()) {}

    bool Peek(uChar* b) {
        if (mMem) {
            if (mMem->Remaining() <= 0) return false;
            *b = *mMem->Cursor();
            return true;
        }
        return mIn->PeekByte(b) == kMgErrNone;
    }
    bool AtEnd() {
        uChar b;
        return !Peek(&b);
    }
    void SkipSpaces() {
        if (mMem) {
            mMem->Consume(InPlace(0, [](uChar b) { return IsScanSpace(b); }));
            return;
        }
        uChar b;
        while (Peek(&b) && IsScanSpace(b))
            mIn->Skip(1);
    }
    // Expects one byte: consumed on a match.
    bool Expect(uChar c) {
        uChar b;
        if (!Peek(&b) || b != c) return false;
        if (mMem)
            mMem->Consume(1);
        else
            mIn->Skip(1);
        return true;
    }
    bool ExpectLineFeed() {
        if (!mEol) return Expect('\n');
        const int32 at = mIn->Tell();
        for (int32 i = 0; i < kEOLLen; ++i)
            if (!Expect(uChar(kEOL[i]))) {
                mIn->Skip(at - mIn->Tell());
                return false;
            }
        return true;
    }
    // Up to width bytes (0: no limit) while pred holds; consumed.
    template <class Pred> std::string Run(int32 width, Pred pred) {
        if (mMem) {
            const int32 n = InPlace(width, pred);
            if (n <= 0) return {};
            std::string t(reinterpret_cast<const char*>(mMem->Cursor()), size_t(n));
            mMem->Consume(n);
            return t;
        }
        std::string t;
        uChar b;
        while ((width <= 0 || int32(t.size()) < width) && Peek(&b) && pred(b)) {
            t += char(b);
            mIn->Skip(1);
        }
        return t;
    }
    int32 Tell() { return mMem ? mMem->MemByteStream::Tell() : mIn->Tell(); }
    void PutBack(int32 n) {
        if (n > 0) mIn->Skip(-n);
    }

    // How many of a memory stream's next bytes (up to width; 0: no limit)
    // pred holds for.
    template <class Pred> int32 InPlace(int32 width, Pred pred) const {
        const uChar* p = mMem->Cursor();
        const int32 left = mMem->Remaining();
        const int32 most = width > 0 && width < left ? width : left;
        int32 n = 0;
        while (n < most && pred(p[n]))
            ++n;
        return n;
    }

    ByteStream* mIn;
    MemByteStream* mMem; // mIn when it is a memory stream
    int32 mEol;
    char mSep;
};

// Default or zero into an output of effective type t (nothing when the
// default is the output itself).
void StoreDefault(const TD* td, const void* dflt, void* out) {
    if (!out || dflt == out) return;
    const int32 t = EffectiveCode(td);
    if (t == kTDString || t == kTDChannelTag) {
        LStrHandle h = nullptr;
        if (dflt) std::memcpy(&h, dflt, sizeof h);
        LStrSetBuf(out, h && *h ? (*h)->str : nullptr, LStrLenH(h));
        return;
    }
    if (t == kTDPath) {
        Path cur, src = nullptr;
        std::memcpy(&cur, out, sizeof cur);
        if (dflt) std::memcpy(&src, dflt, sizeof src);
        if (src) {
            if (cur)
                FPathCpy(cur, src);
            else {
                cur = src;
                FPathToPath(&cur);
            }
        } else {
            cur = FNotAPath(cur);
        }
        std::memcpy(out, &cur, sizeof cur);
        return;
    }
    if (t == kTDSubString) return;
    if (TDCodeIsNumeric(t) || t == kTDBoolean) {
        const int32 n = t == kTDBoolean ? 1 : DataSize(TDSkipWrapper(td));
        if (dflt)
            std::memmove(out, dflt, size_t(n));
        else
            std::memset(out, 0, size_t(n));
    }
}

// Zero (empty string, not-a-path) into an output.
void StoreZero(const TD* td, void* out) {
    StoreDefault(td, nullptr, out);
}

// td: the output's descriptor with its wrappers skipped.
MgErr StoreString(const TD* td, void* out, const std::string& token, int32 eol) {
    if (!out) return kMgErrNone;
    const int32 bound = TDStringLimit(td);
    MgErr e = LStrSetBounded(out, token.data(), int32(token.size()), bound);
    if (e || !eol || token.empty() || bound != -1) return e;
    LStrHandle h;
    std::memcpy(&h, out, sizeof h);
    e = StrHConvertToNative(reinterpret_cast<UHandle>(h), 4, 0, 0);
    if (!e) (*h)->cnt = DSGetHandleSize(reinterpret_cast<UHandle>(h)) - 4;
    return e;
}

void StorePath(void* out, const std::string& token) {
    if (!out) return;
    Path p;
    std::memcpy(&p, out, sizeof p);
    FTextToPath(reinterpret_cast<const uChar*>(token.data()), int32(token.size()), &p);
    std::memcpy(out, &p, sizeof p);
}

void StoreInt(int32 t, const TD* td, void* out, uInt32 v, bool isSigned) {
    if (!out) return;
    if (t == kTDBoolean) {
        *static_cast<uChar*>(out) = v != 0;
        return;
    }
    if (TDCodeIsEnum(t)) {
        const int32 n = TDEltCount(TDSkipWrapper(td));
        int64 x = isSigned ? int64(int32(v)) : int64(v);
        if (x < 0) x = 0;
        if (x > n - 1) x = n > 0 ? n - 1 : 0;
        const uInt32 u = uInt32(x);
        ConvertNum(kNumU32, &u, t, out);
        return;
    }
    if (t == kNumI32 || t == kNumU32) { // the same four bytes either way
        std::memcpy(out, &v, sizeof v);
        return;
    }
    ConvertNum(isSigned ? kNumI32 : kNumU32, &v, t, out);
}

bool Matches(const std::string& token, const char* word) {
    if (token.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < token.size(); ++i)
        if (Lower(token[i]) != Lower(word[i])) return false;
    return true;
}

// A conversion character that ends a specifier by itself: not a flag, a
// width digit, a size letter or a character set.
bool IsPlainConversion(char c) {
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c != 'l' && c != 'L' && c != 'h';
}

struct Binding {
    const TD* td = nullptr;
    void* out = nullptr;
    void* dflt = nullptr;
    bool single = false;
};

// A text conversion's token: the set's members, or a word after spaces.
std::string Token(Scanner& sc, const ScanSpec& s, const bool* member) {
    if (s.charSet) return sc.Run(s.width, [member](uChar b) { return member[b]; });
    sc.SkipSpaces();
    return sc.Run(s.width, [](uChar b) { return !IsScanSpace(b); });
}

// Performs one conversion: 0, or 85 (or another error) when it failed.
MgErr Convert(Scanner& sc, const ScanSpec& s, const Binding& a) {
    const TD* td = a.td && TDCode(a.td) == NamedTypeWrapper ? TDSkipWrapper(a.td) : a.td;
    const int32 t = td ? TDCode(td) : 0;
    const int32 w = s.width;
    const char conv = Lower(s.conv);
    const bool textConv = s.charSet || conv == 's';
    bool member[256];
    if (s.charSet) BuildCharSet(s.setBegin, s.setEnd, member);
    if (t == kTDSubString) return kMgErrNone; // never written by a conversion
    if (t == kTDString || t == kTDChannelTag || t == kTDPath) {
        std::string tok;
        if (a.single && t != kTDPath && !s.charSet)
            tok = sc.Run(0, [](uChar) { return true; });
        else
            tok = Token(sc, s, member);
        if (tok.empty()) {
            if (t == kTDPath)
                a.dflt ? StoreDefault(td, a.dflt, a.out) : StorePath(a.out, tok);
            else
                StoreZero(td, a.out);
            return kMgErrScanFailed;
        }
        if (t == kTDPath) {
            StorePath(a.out, tok);
            return kMgErrNone;
        }
        return StoreString(td, a.out, tok, sc.mEol);
    }
    if (t == kTDBoolean && textConv) {
        const std::string tok = Token(sc, s, member);
        auto setBool = [&](bool on) {
            if (a.out) *static_cast<uChar*>(a.out) = on;
        };
        if (tok.size() == 1) {
            const char c = tok[0];
            if (c == 'T' || c == 't' || c == 'Y' || c == 'y')
                setBool(true);
            else if (c == 'F' || c == 'f')
                setBool(false);
            else
                StoreDefault(td, a.dflt, a.out);
            return kMgErrNone;
        }
        if (tok.size() >= 2 && tok.size() <= 5) {
            if (Matches(tok, "TRUE") || Matches(tok, "ON") || Matches(tok, "YES")) return setBool(true), kMgErrNone;
            if (Matches(tok, "FALSE") || Matches(tok, "OFF") || Matches(tok, "NO")) return setBool(false), kMgErrNone;
        }
        sc.PutBack(int32(tok.size()));
        StoreDefault(td, a.dflt, a.out);
        return kMgErrScanFailed;
    }
    if (TDCodeIsEnum(t) && textConv) {
        const int32 n = TDEltCount(td);
        const std::string ahead = sc.Run(w > 0 && w < 256 ? w : 255, [](uChar) { return true; });
        sc.PutBack(int32(ahead.size()));
        int32 best = -1, bestLen = 0;
        for (int32 i = 0; i < n; ++i) {
            ConstPStr name = TDEnumItem(td, i);
            const int32 len = name[0];
            if (len == 0 || len <= bestLen || len > int32(ahead.size())) continue;
            if (std::memcmp(ahead.data(), name + 1, size_t(len)) != 0) continue;
            bool ok = true;
            for (int32 k = 0; s.charSet && k < len; ++k)
                ok = ok && member[name[1 + k]];
            if (!ok) continue;
            best = i;
            bestLen = len;
        }
        if (best < 0) {
            StoreDefault(td, a.dflt, a.out);
            return kMgErrScanFailed;
        }
        sc.mIn->Skip(bestLen);
        StoreInt(t, td, a.out, uInt32(best), false);
        return kMgErrNone;
    }
    if (!TDCodeIsNumeric(t) && t != kTDBoolean) {
        DWarn("scan into unhandled type %d", t);
        return kMgErrFmtArgType;
    }
    // Numbers.
    if (!TDCodeIsEnum(t) && t != kTDBoolean) sc.SkipSpaces();
    if (sc.AtEnd()) {
        StoreDefault(td, a.dflt, a.out);
        return kMgErrScanFailed;
    }
    const int32 before = sc.Tell();
    const int32 numType = t == kTDBoolean ? kNumU8 : t;
    int32 (*intScan)(ByteStream*, int32, int16, int32*) = nullptr;
    switch (conv) {
    case 'b':
        intScan = ScanBinNum;
        break;
    case 'd':
        intScan = ScanDecNum;
        break;
    case 'o':
        intScan = ScanOctNum;
        break;
    case 'u':
        intScan = ScanUDecNum;
        break;
    case 'x':
        intScan = ScanHexNum;
        break;
    default:
        break;
    }
    if (intScan) {
        int32 e = 0;
        // Signed for d, unsigned of the output's size otherwise, so that
        // "FF" into an 8-bit signed output is its bit pattern.
        int32 scanType = NumTypeClass(numType) <= kNumClassUnsigned ? NumBaseType(numType) : kNumI32;
        if (conv != 'd' && scanType <= kNumI64) scanType += 4;
        const int32 v = intScan(sc.mIn, w, int16(scanType), &e);
        if (e) return e;
        if (sc.Tell() == before) {
            StoreDefault(td, a.dflt, a.out);
            return kMgErrScanFailed;
        }
        if ((t == kNumI32 || t == kNumU32) && a.out) // the same four bytes either way
            std::memcpy(a.out, &v, sizeof v);
        else
            StoreInt(t, td, a.out, uInt32(v), conv == 'd');
        return kMgErrNone;
    }
    const bool complex = NumTypeClass(t) == kNumClassComplex;
    if (complex && !a.single) {
        const int32 n = ComplexTextLength(sc.mIn, w, sc.mSep);
        if (n > 0) {
            std::string text(size_t(n), '\0');
            int32 got = 0;
            sc.mIn->Read(n, &got, text.data());
            uChar tmp[32];
            if (TextToNumCore(reinterpret_cast<const uChar*>(text.data()), got, t, tmp, 0, sc.mSep)) {
                if (a.out) std::memcpy(a.out, tmp, size_t(DataSize(td)));
                return kMgErrNone;
            }
            sc.PutBack(got);
        }
    } else {
        const int32 flags = conv == 'p' ? kNumScanSIPrefix : 0;
        const bool direct = !TDCodeIsEnum(t) && t != kTDBoolean;
        double tmp = 0;
        void* dst = direct ? a.out : (a.out ? &tmp : nullptr);
        const int32 storeType = direct ? t : kNumDBL;
        if (MgErr e = ScanFloatNum(sc.mIn, w, storeType | flags, dst, sc.mSep)) return e;
        if (sc.Tell() != before) {
            if (!direct && a.out) {
                if (t == kTDBoolean)
                    *static_cast<uChar*>(a.out) = tmp != 0;
                else
                    StoreInt(t, td, a.out, tmp <= 0 ? 0u : tmp >= 4294967295.0 ? 0xFFFFFFFFu : uInt32(tmp), false);
            }
            return kMgErrNone;
        }
    }
    // Input there, but no number.
    if (a.single) {
        StoreDefault(td, a.dflt, a.out);
        return kMgErrNone;
    }
    if (!a.dflt) StoreZero(td, a.out);
    return kMgErrScanFailed;
}

} // namespace

int32 ComplexTextLength(ByteStream* in, int32 width, char decimal) {
    if (!in) return 0;
    char buf[kNumScanWindow];
    const int32 want = width > 0 && width < kNumScanWindow ? width : kNumScanWindow;
    int32 got = 0;
    in->Read(want, &got, buf);
    if (got > 0) in->Skip(-got);
    int32 i = 0;
    auto spaces = [&] {
        while (i < got && buf[i] == ' ')
            ++i;
    };
    // One number: digits, separator, digits, optional exponent; false when
    // it holds no digit.
    auto number = [&] {
        bool digits = false;
        while (i < got && IsDigit(buf[i]))
            ++i, digits = true;
        if (i < got && buf[i] == decimal) ++i;
        while (i < got && IsDigit(buf[i]))
            ++i, digits = true;
        if (digits && i < got && (buf[i] == 'e' || buf[i] == 'E')) {
            int32 j = i + 1;
            if (j < got && (buf[j] == '+' || buf[j] == '-')) ++j;
            if (j < got && IsDigit(buf[j])) {
                while (j < got && IsDigit(buf[j]))
                    ++j;
                i = j;
            }
        }
        return digits;
    };
    spaces();
    if (i < got && (buf[i] == '+' || buf[i] == '-')) {
        ++i;
        spaces();
    }
    if (!number()) return 0;
    const int32 real = i;
    spaces();
    if (i < got && buf[i] == 'i') return i + 1;
    if (i < got && (buf[i] == '+' || buf[i] == '-')) {
        ++i;
        spaces();
        if (number()) {
            spaces();
            if (i < got && buf[i] == 'i') return i + 1;
        }
    }
    return real;
}

namespace {

// The walk of ScanFromStream; answers the bytes left after it when left.
int32 ScanWalk(const TD* td, const char* fmt, int32 fmtLen, ByteStream* in, void** defaults, void* outOrArgBlock,
               int32 nArgs, int32* err, int32 eolOption, bool left) {
    int32 localErr = 0;
    if (!err) err = &localErr;
    if (!in || fmtLen < 0 || (!fmt && fmtLen > 0) || nArgs < 0 || (nArgs > 0 && !outOrArgBlock)) {
        if (!*err) *err = kMgErrArg;
        fmtLen = 0;
    }
    const bool single = nArgs == 0;
    int32* block = single ? nullptr : static_cast<int32*>(outOrArgBlock);
    const int32 startLeft = single && in ? StreamLeft(in) : 0; // a single value's answer on failure
    MemByteStream none;
    Scanner sc(in ? in : &none, eolOption);
    const char* p = fmt;
    const char* end = fmt ? fmt + fmtLen : fmt;
    int32 k = 0;
    MgErr e = *err;
    bool exhausted = false;
    auto bind = [&](int32 i) {
        Binding b;
        b.single = single;
        if (single) {
            b.td = td;
            b.out = outOrArgBlock;
            b.dflt = reinterpret_cast<void*>(defaults);
        } else {
            const ArgPair a = ArgAt(block, i);
            b.td = a.td;
            b.out = a.data;
            if (defaults) std::memcpy(&b.dflt, &defaults[i], sizeof b.dflt);
        }
        return b;
    };
    while (!e && p < end) {
        if (sc.AtEnd()) {
            exhausted = true;
            break;
        }
        const char c = *p;
        if (c == '\t' || c == '\f' || c == ' ') {
            sc.SkipSpaces();
            ++p;
            continue;
        }
        if (c == '\\') {
            const char b = ParseEscapedChar(&p, end);
            if (!(b == '\n' ? sc.ExpectLineFeed() : sc.Expect(uChar(b)))) e = kMgErrScanFailed;
            continue;
        }
        if (c != '%') {
            if (!(c == '\n' ? sc.ExpectLineFeed() : sc.Expect(uChar(c)))) e = kMgErrScanFailed;
            ++p;
            continue;
        }
        const char* q = p + 1;
        if (q < end && *q == '%') {
            if (!sc.Expect('%')) e = kMgErrScanFailed;
            p = q + 1;
            continue;
        }
        // A decimal-separator code starts with ";", "\\" or a character before ";".
        const bool maySeparate = q < end && (*q == ';' || *q == '\\' || (end - q >= 2 && q[1] == ';'));
        if (maySeparate && ParseSeparatorSpec(&q, end, &sc.mSep)) {
            p = q;
            continue;
        }
        const bool argLeft = single ? (k == 0 && td) : k < nArgs;
        if (!argLeft) {
            if (!sc.Expect('%')) e = kMgErrScanFailed;
            p = q;
            continue;
        }
        ScanSpec s;
        const char* after;
        if (q < end && IsPlainConversion(*q)) { // no width, size or set: most specifiers
            s.conv = *q;
            after = q + 1;
        } else {
            after = ParseScanSpec(q, end, &s);
        }
        const Binding b = bind(k);
        ++k;
        if (!after) {
            e = kMgErrScanFailed; // the format ends inside the specifier
            break;
        }
        e = Convert(sc, s, b);
        p = after;
    }
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\f'))
        ++p;
    const bool failed = e || p < end;
    if (single) {
        if (failed || k == 0) {
            const Binding b = bind(0);
            if (b.td) StoreDefault(b.td, b.dflt, b.out);
        }
        *err = e;
        return failed ? startLeft : StreamLeft(sc.mIn);
    }
    if (failed) {
        const int32 cell = k + (exhausted || k == 0 ? 1 : 0);
        SetIndexCell(block, cell > nArgs ? nArgs : cell);
        if (defaults) {
            for (int32 i = cell; i < nArgs; ++i) {
                const Binding b = bind(i);
                if (b.out && !b.dflt) StoreZero(b.td, b.out);
            }
        }
        *err = e ? e : kMgErrScanFailed;
    } else {
        *err = kMgErrNone;
    }
    return left ? StreamLeft(sc.mIn) : 0;
}

} // namespace

int32 ScanFromStream(const TD* td, const char* fmt, int32 fmtLen, ByteStream* in, void** defaults, void* outOrArgBlock,
                     int32 nArgs, int32* err, int32 eolOption) {
    return ScanWalk(td, fmt, fmtLen, in, defaults, outOrArgBlock, nArgs, err, eolOption, true);
}

namespace {

// The last format that each thread found to suit its arguments: a loop that
// scans row after row with one format checks it once. What the check reads
// is all kept (the format's bytes and the arguments' effective types, not
// their descriptors, which may be freed and reused), so a hit answers as the
// check would; only a passed check is kept, and formats or argument lists
// too long for the entry are checked every time.
struct CheckedFormat {
    static constexpr int32 kMaxFormat = 120, kMaxArgs = 16;
    int32 len = -1;
    int32 nArgs = 0;
    char text[kMaxFormat];
    int32 codes[kMaxArgs];
};
thread_local CheckedFormat tCheckedFormat;

MgErr CheckScanFormat(LStrHandle h, int32 n, int32 nArgs, int32* argBlock) {
    CheckedFormat& c = tCheckedFormat;
    const char* text = reinterpret_cast<const char*>((*h)->str);
    if (n > CheckedFormat::kMaxFormat || nArgs > CheckedFormat::kMaxArgs || !argBlock)
        return CheckFormatArgs(h, nArgs, argBlock, 0);
    int32 codes[CheckedFormat::kMaxArgs];
    for (int32 i = 0; i < nArgs; ++i)
        codes[i] = EffectiveCode(ArgAt(argBlock, i).td);
    bool same = c.len == n && c.nArgs == nArgs;
    for (int32 i = 0; same && i < nArgs; ++i)
        same = c.codes[i] == codes[i];
    int32 i = 0;
    for (uInt32 a, b; same && i + 4 <= n; i += 4) {
        std::memcpy(&a, c.text + i, 4);
        std::memcpy(&b, text + i, 4);
        same = a == b;
    }
    for (; same && i < n; ++i)
        same = c.text[i] == text[i];
    if (same) return kMgErrNone;
    if (MgErr e = CheckFormatArgs(h, nArgs, argBlock, 0)) return e;
    c.len = n;
    c.nArgs = nArgs;
    std::memcpy(c.text, text, size_t(n));
    std::memcpy(c.codes, codes, sizeof codes[0] * size_t(nArgs));
    return kMgErrNone;
}

} // namespace

int32 ScanStreamArgs(void*, LStrHandle* fmt, ByteStream* in, int32* err, int32 nArgs, void** defaults, int32* argBlock,
                     int32 eolOption) {
    LStrHandle h = fmt ? *fmt : nullptr;
    const int32 n = LStrLenH(h);
    uChar dflt[256]; // the default format, built only when none is wired
    const char* f;
    int32 fLen;
    if (n > 0) {
        if (MgErr e = CheckScanFormat(h, n, nArgs, argBlock)) return -e;
        f = reinterpret_cast<const char*>((*h)->str);
        fLen = n;
    } else {
        std::memset(dflt, 0, sizeof dflt);
        DefaultFormatForArgs(dflt, argBlock ? reinterpret_cast<const ArgPair*>(argBlock + 1) : nullptr, nArgs);
        f = reinterpret_cast<const char*>(dflt + 1);
        fLen = dflt[0];
    }
    SetIndexCell(argBlock, 0);
    int32 local = err ? *err : 0;
    ScanWalk(nullptr, f, fLen, in, defaults, argBlock, nArgs, &local, eolOption, false);
    if (!err) {
        DWarn("Scan String error ignored");
        return 0;
    }
    *err = local;
    if (local == kMgErrNone || local == kMgErrScanFailed || local == kMgErrArg || local == kMgErrEOF) {
        int32 cell = 0;
        if (argBlock) std::memcpy(&cell, argBlock, 4);
        return cell ? -local : 0;
    }
    return local;
}

int32 ScanValueFromBuffer(const TD* td, const char* fmt, int32 fmtLen, const char* text, int32 len, void* dflt,
                          void* out, int32 nArgs) {
    (void)nArgs; // its callers use the single-value form
    MemByteStream s(const_cast<char*>(text), len);
    int32 err = 0;
    return ScanFromStream(td, fmt, fmtLen, &s, reinterpret_cast<void**>(dflt), out, 0, &err, 0);
}

MgErr SetRemainingString(int32 len, const char* text, void* dest) {
    if (!dest) return kMgErrNone;
    if (len < 0) len = 0;
    const uintptr_t bits = reinterpret_cast<uintptr_t>(dest);
    // Bit 31 tells the two forms apart because nothing compiled code is
    // handed lies at or above 2 GB (the upper half of the address space is
    // kept reserved, platform/addrspace.h), as on the controller.
    if (sizeof(void*) == 4 && (bits & 0x80000000u)) {
        // A substring record: refers to the input without copying.
        const int32 rec[3] = {int32(reinterpret_cast<uintptr_t>(text)), len, 1};
        std::memcpy(reinterpret_cast<void*>(bits & 0x7FFFFFFFu), rec, sizeof rec);
        return kMgErrNone;
    }
    LStrHandle h;
    std::memcpy(&h, dest, sizeof h);
    if (len == 0) {
        if (h) {
            DSSetHandleSize(reinterpret_cast<UHandle>(h), 4);
            (*h)->cnt = 0;
        }
        return kMgErrNone;
    }
    return LStrSetBuf(dest, text, len);
}

namespace {

// The unread tail of the input, from pos, into the remaining-string output,
// read in place: a substring record refers to the input's own bytes (the
// input outlives the call), another handle receives one copy, and the
// input's own handle, wired to both (a loop scanning row by row), has its
// tail moved down before it is shrunk.
MgErr SetRemainingTail(LStrHandle input, int32 len, int32 pos, LStrHandle* remaining) {
    const bool record = sizeof(void*) == 4 && (reinterpret_cast<uintptr_t>(remaining) & 0x80000000u);
    if (!record && input && *remaining == input) {
        const int32 n = len - pos;
        if (pos > 0 && n > 0) std::memmove((*input)->str, (*input)->str + pos, size_t(n));
        (*input)->cnt = n;
        return DSSetHandleSize(reinterpret_cast<UHandle>(input), 4 + n);
    }
    const char* text = len ? reinterpret_cast<const char*>((*input)->str) : nullptr;
    return SetRemainingString(len - pos, text ? text + pos : nullptr, remaining);
}

} // namespace

extern "C" {

int32 ScanFromString(void* ctx, LStrHandle* fmt, LStrHandle input, LStrHandle* remaining, int32 offset,
                     int32* offsetOut, int32 nArgs, void** defaults, int32* argBlock) noexcept {
    if (nArgs < 1 || !argBlock) return -1;
    const int32 len = LStrLenH(input);
    char* text = len ? reinterpret_cast<char*>((*input)->str) : nullptr;
    MemByteStream s(text, len);
    int32 err = 0;
    if (offset < 0)
        err = kMgErrArg; // wired in: the outputs are settled, nothing is scanned
    else if (offset > 0)
        s.Skip(offset < len ? offset : len);
    int32 r = ScanStreamArgs(ctx, fmt, &s, &err, nArgs, defaults, argBlock, 0);
    const int32 pos = s.Tell();
    if (remaining) {
        if (MgErr e = SetRemainingTail(input, len, pos, remaining)) return e;
    }
    if (offsetOut) *offsetOut = pos;
    return offset < 0 ? -1 : r;
}

int32 ScanFromFile(void* ctx, LStrHandle* fmt, void* fileOrPath, int32 isPath, int32* refOut, int32 nArgs,
                   void** defaults, int32* argBlock) noexcept {
    const QxTextFileSeams& ops = gTextFileSeams.Now();
    int32 ref = 0, err = 0;
    bool opened = false;
    if (isPath) {
        err = ops.openByMode(static_cast<Path>(fileOrPath), 0, 1, &ref);
        if (!err) {
            opened = true;
            if (refOut) *refOut = ref;
        }
    } else {
        ref = int32(reinterpret_cast<uintptr_t>(fileOrPath));
        if (!ops.isARefNum(ref)) err = kMgErrArg;
    }
    int32 r;
    {
        FileByteStream fs;
        if (!err) err = fs.AttachRefNum(ref);
        MemByteStream none;
        r = ScanStreamArgs(ctx, fmt, err ? static_cast<ByteStream*>(&none) : &fs, &err, nArgs, defaults, argBlock, 1);
    }
    if (opened && !refOut) ops.closeRefNum(ref);
    return r;
}

MgErr ScanValueFromString(int32 len, const char* text, const TD* td, void* dflt, void* out, int32 fmtLen,
                          const char* fmt, void* remaining) noexcept {
    if (len < 0 || (!text && len > 0)) len = 0;
    if (fmtLen <= 0 || !fmt) {
        fmt = EffectiveCode(td) == kTDString ? "%s" : "%g";
        fmtLen = 2;
    }
    const int32 left = ScanValueFromBuffer(td, fmt, fmtLen, text, len, dflt, out, 0);
    const int32 k = left < 0 ? 0 : left > len ? len : left;
    return SetRemainingString(k, text ? text + (len - k) : nullptr, remaining);
}

} // extern "C"

const GenCodeEntry* ScanStrGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {413, GenCodeProcOf(&ScanFromFile)},
        {575, GenCodeProcOf(&ScanFromString)},
        {583, GenCodeProcOf(&ScanValueFromString)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
