// The smaller string routines of compiled code: pick a line (584), token
// scanning (579), matching against a list of strings (585) or a true/false
// pair (586), character classes (574), substring comparison (563) and the
// conversions between long strings and short or NUL-terminated strings (516,
// 517). The pattern matcher and spreadsheet strings have modules of their
// own. Keeps no state and takes no lock; calls the memory manager and
// SetRemainingString for remainders.
//
// Invariants:
//  1. Every text is read within its (pointer, length); texts inside handles
//     from outside are bounded by the handle's size.
//  2. Outputs that overlap an input are built in a fresh handle before the
//     old one goes, so an output may be one of the inputs.
//  3. Empty delimiters and operators never match, so every scanning loop
//     advances.

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/support.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/scanstr.h"
#include "qxsource/typeddata/strroutines.h"
#include "qxsource/typeddata/typedviews.h"

namespace {

// ---- Output helpers ----------------------------------------------------------------------------

// *out = (a, an) followed by (b, bn), built in a new handle first: either
// part may lie inside *out's own block.
MgErr SetTwoParts(LStrHandle* out, const char* a, int32 an, const char* b, int32 bn) {
    // The sum is taken in 64 bits so two large lengths cannot wrap before the limit test. The
    // limit leaves room for the 4-byte count that precedes the text in the block.
    const int64 n = int64(an) + bn;
    if (n > INT32_MAX - 4) return kMgErrMemFull;
    UHandle old = QxLoadHandle(out);
    // An empty result needs no allocation: an existing handle is kept with a count of 0, and a
    // null one stays null.
    if (n == 0) {
        if (old) TDPutI32(*old, 0);
        return kMgErrNone;
    }
    UHandle h = DSNewHandle(int32(n) + 4);
    if (!h) return kMgErrMemFull;
    TDPutI32(*h, int32(n));
    if (an) std::memcpy(*h + 4, a, size_t(an));
    if (bn) std::memcpy(*h + 4 + an, b, size_t(bn));
    // The old block goes only once both parts are copied. A failed allocation has already returned
    // by then, so on an error *out still holds its former string.
    if (old) DSDisposeHandle(old);
    QxStoreHandle(out, h);
    return kMgErrNone;
}

LStrHandle LoadLStr(const void* var) {
    LStrHandle h;
    std::memcpy(&h, var, sizeof h);
    return h;
}

// A string of length 0 gives an empty literal instead of a pointer into its block, so callers can
// pass the result to memcmp or memmove even for a null handle. Other texts carry no terminator;
// pair the pointer with LStrLenH.
const char* LStrBytes(LStrHandle h) {
    return LStrLenH(h) ? reinterpret_cast<const char*>((*h)->str) : "";
}

// ---- Character classes --------------------------------------------------------------------------

constexpr uChar kClassNone = 0, kClassControl = 1, kClassSpace = 2, kClassDigit = 3, kClassUpper = 4, kClassLower = 5,
                kClassPunct = 6;

// The order of the tests matters: 9 to 13 must be taken as space before the test for codes under
// 32 would claim them as control. So tab (9) gives 2, escape (27) gives 1, and "_" reaches the end
// and gives 6.
constexpr uChar ClassOf(int32 c) {
    if (c >= 128) return kClassNone;
    if (c >= 9 && c <= 13) return kClassSpace;
    if (c < 32 || c == 127) return kClassControl;
    if (c == 32) return kClassSpace;
    if (c >= '0' && c <= '9') return kClassDigit;
    if (c >= 'A' && c <= 'Z') return kClassUpper;
    if (c >= 'a' && c <= 'z') return kClassLower;
    return kClassPunct;
}

bool IsWhite(uChar c) {
    return ClassOf(c) == kClassSpace;
}

// ---- Token lists --------------------------------------------------------------------------------

// A 1-D array handle of long-string handles.
struct StrList {
    UHandle h = nullptr;
    int32 count = 0;
    explicit StrList(UHandle a) : h(a) {
        if (!h || !*h) return;
        // The block is a 4-byte count followed by 4-byte handles. The stored count is held to what
        // the block can contain: a 20-byte block has room for 4 handles, so a count of 10 becomes
        // 4 and a negative one becomes 0.
        const int32 room = (DSGetHandleSize(h) - 4) / 4;
        count = std::clamp(TDGetI32(*h), 0, room > 0 ? room : 0);
    }
    // The index is not checked here; callers stay within 0 to count - 1.
    LStrHandle At(int32 i) const { return LoadLStr(*h + 4 + 4 * i); }
    int32 Len(int32 i) const { return LStrLenH(At(i)); }
    const char* Bytes(int32 i) const { return LStrBytes(At(i)); }
};

// SI prefix letters a "%g" operator accepts after a number.
bool IsSIPrefix(char c) {
    // The test for 0 is needed because strchr also finds the terminator of its string and would
    // accept a NUL byte as a prefix.
    return c != 0 && std::strchr("yzafpnumkMGTPEZY", c) != nullptr;
}

// Answers what delimiter or operator stands at a position of the text. A table indexed by the
// first byte turns most positions away before the lists are walked. The text and both lists are
// borrowed, so they must outlive the scanner, and the positions given to DelimAt and OperatorAt
// must lie below the text length.
class TokenScanner {
public:
    TokenScanner(const char* text, int32 len, UHandle delims, UHandle opers, QxTokenCache* cache)
        : mText(text), mLen(len), mDelims(delims), mOpers(opers) {
        for (int32 i = 0; i < mOpers.count; ++i) {
            // Only one-byte operators count here. When "+" or "-" is an operator of its own,
            // SignAt no longer lets a number absorb it: with "+" and "%d" in the list, "+5" reads
            // as "+" and then "5".
            if (mOpers.Len(i) != 1) continue;
            if (mOpers.Bytes(i)[0] == '+') mPlusIsOp = true;
            if (mOpers.Bytes(i)[0] == '-') mMinusIsOp = true;
        }
        // A cached table of exactly the right size replaces the walk over both lists. It is not
        // compared with them, so a cache belongs to one pair of lists and must be disposed of when
        // either changes.
        if (cache && cache->firstByte && AZGetHandleSize(cache->firstByte) == 2 * 256 * 4) {
            std::memcpy(mFirst, *cache->firstByte, sizeof mFirst);
        } else {
            BuildFirstByte();
            // The cache is filled only when all three handles are null, so no live handle is
            // overwritten and lost.
            if (cache && !cache->delimOrder && !cache->operOrder && !cache->firstByte) FillCache(cache);
        }
    }

    bool HasDelims() const { return mDelims.count > 0; }

    // Length of the longest delimiter at pos (white space without a list).
    int32 DelimAt(int32 pos) const {
        const uChar c = uChar(mText[pos]);
        // Without a list the first-byte table is not consulted, and white space is taken one byte
        // at a time; the caller's loop skips longer runs.
        if (!HasDelims()) return IsWhite(c) ? 1 : 0;
        if (!mFirst[c]) return 0;
        int32 best = 0;
        for (int32 i = 0; i < mDelims.count; ++i) {
            const int32 n = mDelims.Len(i);
            // Starting from 0 and asking for more than best keeps empty delimiters from matching.
            // With "," and ", " in the list, the text ", x" gives 2.
            if (n > best && n <= mLen - pos && std::memcmp(mDelims.Bytes(i), mText + pos, size_t(n)) == 0) best = n;
        }
        return best;
    }

    // The longest operator at pos (the first among equals): its length and
    // index, or 0.
    int32 OperatorAt(int32 pos, int32* index) const {
        // A set entry means only that an operator may start here. *index is written only on a
        // match, so the caller's initial value survives a result of 0.
        if (!mFirst[256 + uChar(mText[pos])]) return 0;
        int32 best = 0;
        for (int32 i = 0; i < mOpers.count; ++i) {
            const int32 n = MatchOperator(i, pos);
            if (n > best) {
                best = n;
                *index = i;
            }
        }
        return best;
    }

private:
    // Matches operator i at pos: the bytes it covers, or 0.
    int32 MatchOperator(int32 i, int32 pos) const {
        // Walks the operator and the text side by side. "%d:" against "12:30" takes two digits for
        // the field and one byte for the colon, and answers 3. An empty operator never enters the
        // loop and answers 0.
        const char* op = mOpers.Bytes(i);
        const int32 n = mOpers.Len(i);
        int32 p = pos;
        for (int32 k = 0; k < n;) {
            // A "%" in the last place has no kind letter after it and is compared as an ordinary
            // byte.
            if (op[k] == '%' && k + 1 < n) {
                const char kind = op[k + 1];
                int32 m = 0;
                if (kind == '%')
                    m = p < mLen && mText[p] == '%' ? 1 : 0;
                else if (std::strchr("duxobefgs", kind))
                    m = MatchField(kind, p);
                else
                    m = -1; // not a field: the "%" is an ordinary byte
                // Each field takes all it can and is never shortened to help what follows: "%d5"
                // does not match "125", because the field has already used the final 5.
                if (m >= 0) {
                    if (m == 0) return 0;
                    p += m;
                    k += 2;
                    continue;
                }
            }
            if (p >= mLen || mText[p] != op[k]) return 0;
            ++p;
            ++k;
        }
        return p - pos;
    }

    bool IsDigitOf(char kind, uChar c) const {
        switch (kind) {
        case 'x':
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        case 'o':
            return c >= '0' && c <= '7';
        case 'b':
            return c == '0' || c == '1';
        default:
            return c >= '0' && c <= '9';
        }
    }

    // Answers 0 at the end of the text, so callers may pass a position equal to the length.
    int32 Digits(char kind, int32 p) const {
        int32 q = p;
        while (q < mLen && IsDigitOf(kind, uChar(mText[q])))
            ++q;
        return q - p;
    }

    // A sign that may begin a number: not an operator itself, and followed
    // by the number's first byte rather than a space.
    int32 SignAt(int32 p) const {
        // Looks at the sign byte alone. MatchField then refuses the number when no digit follows,
        // so "- 5" gives nothing.
        if (p >= mLen) return 0;
        const char c = mText[p];
        if ((c == '+' && !mPlusIsOp) || (c == '-' && !mMinusIsOp)) return 1;
        return 0;
    }

    // Bytes of one field of an operator at p (0: none).
    int32 MatchField(char kind, int32 p) const {
        // This field is an identifier: a letter or underscore, then letters, digits and
        // underscores, so "x1+2" gives 2. Setting bit 0x20 folds upper case onto lower; bytes from
        // 128 up stay above "z" and are refused.
        if (kind == 's') {
            const auto letter = [](uChar c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
            if (p >= mLen || !(letter(uChar(mText[p])) || mText[p] == '_')) return 0;
            int32 q = p + 1;
            while (q < mLen && (letter(uChar(mText[q])) || mText[q] == '_' || (mText[q] >= '0' && mText[q] <= '9')))
                ++q;
            return q - p;
        }
        // These kinds take neither a sign nor a base prefix: under "%x" the text "0x1F" matches
        // only its first "0".
        if (kind == 'x' || kind == 'o' || kind == 'b') return Digits(kind, p);
        const int32 sign = SignAt(p);
        int32 q = p + sign;
        const int32 whole = Digits('d', q);
        q += whole;
        if (kind == 'd' || kind == 'u') return whole ? q - p : 0;
        // e, f, g: digits, a fraction, an exponent; g also an SI prefix.
        const char point = NumDecimalPoint();
        // The point counts when digits stand on at least one side of it: "5." and ".5" each give
        // 2, a lone point gives 0.
        int32 frac = 0;
        if (q < mLen && mText[q] == point) {
            frac = Digits('d', q + 1);
            if (whole || frac) q += 1 + frac;
        }
        if (!whole && !frac) return 0;
        bool exponent = false;
        // An exponent is taken only when digits follow it, so "2e+" ends after the 2. Its sign is
        // accepted even where "-" is an operator, which keeps "1e-3" one number.
        if (q < mLen && (mText[q] == 'e' || mText[q] == 'E')) {
            int32 e = q + 1;
            if (e < mLen && (mText[e] == '+' || mText[e] == '-')) ++e;
            const int32 ed = Digits('d', e);
            if (ed) {
                q = e + ed;
                exponent = true;
            }
        }
        // "E" is both an exponent mark and a prefix letter, so the prefix is tried only when no
        // exponent was read. "2E5" is a full exponent, "2E" takes the letter as a prefix, and
        // "1e3k" stops before the "k".
        if (kind == 'g' && !exponent && q < mLen && IsSIPrefix(mText[q])) ++q;
        return q - p;
    }

    void BuildFirstByte() {
        std::memset(mFirst, 0, sizeof mFirst);
        for (int32 i = 0; i < mDelims.count; ++i)
            if (mDelims.Len(i) > 0) mFirst[uChar(mDelims.Bytes(i)[0])] = 1;
        for (int32 i = 0; i < mOpers.count; ++i) {
            const int32 n = mOpers.Len(i);
            if (n == 0) continue;
            const char* op = mOpers.Bytes(i);
            // "%%" goes to the other branch because it matches a literal percent sign, so marking
            // that one byte is enough.
            if (op[0] == '%' && n > 1 && op[1] != '%') {
                // A field first: any byte may begin it.
                for (int32 c = 0; c < 256; ++c)
                    mFirst[256 + c] = 1;
            } else {
                mFirst[256 + uChar(op[0])] = 1;
            }
        }
    }

    // Sorted index lists, the first-byte table and the first operator with a
    // "%" go to the caller's cache (a failed allocation leaves it empty).
    void FillCache(QxTokenCache* cache) const {
        // Sorts indices rather than strings, and stably, so equal strings keep their list order.
        const auto sorted = [](const StrList& l) {
            std::vector<int32> idx(size_t(l.count));
            for (int32 i = 0; i < l.count; ++i)
                idx[size_t(i)] = i;
            std::stable_sort(idx.begin(), idx.end(), [&](int32 a, int32 b) {
                return StrNCmpLen(l.Bytes(a), l.Len(a), l.Bytes(b), l.Len(b)) < 0;
            });
            return idx;
        };
        const std::vector<int32> d = sorted(mDelims), o = sorted(mOpers);
        UHandle hd = AZNewHandle(int32(4 + 4 * d.size()));
        UHandle ho = AZNewHandle(int32(4 + 4 * o.size()));
        UHandle hf = AZNewHandle(int32(sizeof mFirst));
        // The cache receives all three handles or none. A partly filled cache would fail the
        // constructor's test for an empty one and would never be completed.
        if (!hd || !ho || !hf) {
            AZDisposeHandle(hd);
            AZDisposeHandle(ho);
            AZDisposeHandle(hf);
            return;
        }
        TDPutI32(*hd, int32(d.size()));
        if (!d.empty()) std::memcpy(*hd + 4, d.data(), 4 * d.size());
        TDPutI32(*ho, int32(o.size()));
        if (!o.empty()) std::memcpy(*ho + 4, o.data(), 4 * o.size());
        std::memcpy(*hf, mFirst, sizeof mFirst);
        cache->delimOrder = hd;
        cache->operOrder = ho;
        cache->firstByte = hf;
        // Stays -1 when no operator contains a percent sign; otherwise it becomes the lowest list
        // index of one that does, wherever in the operator the sign stands.
        cache->firstPercent = -1;
        for (int32 i = 0; i < mOpers.count && cache->firstPercent < 0; ++i)
            if (std::memchr(mOpers.Bytes(i), '%', size_t(mOpers.Len(i)))) cache->firstPercent = i;
    }

    // Compares the common length as unsigned bytes; on a tie the shorter string comes first, so
    // "ab" sorts before "abc".
    static int32 StrNCmpLen(const char* a, int32 an, const char* b, int32 bn) {
        const int32 n = an < bn ? an : bn;
        const int r = n ? std::memcmp(a, b, size_t(n)) : 0;
        return r ? r : an - bn;
    }

    const char* mText;
    int32 mLen;
    StrList mDelims, mOpers;
    bool mPlusIsOp = false, mMinusIsOp = false;
    // Entries 0 to 255 are for delimiters, 256 to 511 for operators. The element size is part of
    // the cached layout: the constructor accepts only a block of 2 * 256 * 4 bytes.
    int32 mFirst[2 * 256];
};

MgErr SetToken(LStrHandle* token, const char* p, int32 n) {
    if (!token) return kMgErrNone;
    return SetTwoParts(token, p, n, nullptr, 0);
}

} // namespace

// The fields are reset after the handles go, so the same cache can be filled again by the next
// scan.
void QxTokenCacheDispose(QxTokenCache* cache) {
    if (!cache) return;
    AZDisposeHandle(cache->delimOrder);
    AZDisposeHandle(cache->operOrder);
    AZDisposeHandle(cache->firstByte);
    *cache = QxTokenCache{nullptr, nullptr, nullptr, -1};
}

extern "C" {

// Writes the prefix followed by the chosen line, counted from 0 and without its line end. A
// negative index, or one past the last line, leaves the prefix alone.
MgErr PickLine(int32 prefixLen, const char* prefix, int32 lineIndex, int32 textLen, const char* text,
               LStrHandle* out) noexcept {
    if (!out || prefixLen < 0 || (prefixLen > 0 && !prefix) || textLen < 0 || (textLen > 0 && !text)) return kMgErrArg;
    const char* ls = nullptr;
    int32 n = 0;
    if (lineIndex >= 0) {
        const char* p = text;
        const char* end = text + textLen;
        // The test of p covers a null text, which is allowed when its length is 0.
        for (int32 i = 0; p && p < end; ++i) {
            const char* q = p;
            while (q < end && *q != '\r' && *q != '\n')
                ++q;
            if (i == lineIndex) {
                ls = p;
                n = int32(q - p);
                break;
            }
            if (q < end) q += (*q == '\r' && q + 1 < end && q[1] == '\n') ? 2 : 1;
            p = q;
        }
    }
    return SetTwoParts(out, prefix, prefixLen, ls, n);
}

// Reads one token per call and moves *offset past it, or sets it to -1 when the text is used up.
// The index is the operator's place in its list, -1 for other tokens, -2 when there is none. With
// "," as operator and no delimiter list, "a, b" gives "a" (offset 1), "," (index 0, offset 2) and
// "b" (offset -1).
MgErr ScanStringForTokens(const char* text, int32 len, UHandle delimiters, UHandle operators, int32* offset,
                          int32 allowEmpty, LStrHandle* token, int32* tokenIndex, void* cache) noexcept {
    if (!offset || len < 0 || (len > 0 && !text)) return kMgErrArg;
    int32 index = -1;
    MgErr err = kMgErrNone;
    // A negative offset is what a finished scan leaves behind, so it is treated as the end and
    // further calls keep answering -2.
    const bool negative = *offset < 0;
    int32 pos = (negative || *offset > len) ? len : *offset;
    if (pos >= len) {
        // An offset that reaches the end without being negative means a delimiter closed the text.
        // With allowEmpty one last empty token is due: for "a," with delimiter "," the calls
        // answer "a", then an empty token with -1, then -2.
        index = allowEmpty && !negative ? -1 : -2;
        err = SetToken(token, nullptr, 0);
        *offset = -1;
        if (tokenIndex) *tokenIndex = index;
        return err;
    }
    TokenScanner s(text, len, delimiters, operators, static_cast<QxTokenCache*>(cache));
    bool skipped = false;
    while (pos < len) {
        const int32 d = s.DelimAt(pos);
        if (!d) break;
        pos += d;
        skipped = true;
        // With allowEmpty a delimiter at the start is itself the end of an empty token, so only
        // one is taken: ",,b" gives two empty tokens before "b". Otherwise the whole run is
        // skipped.
        if (allowEmpty) break;
    }
    if ((allowEmpty && skipped) || pos >= len) {
        index = pos >= len && !allowEmpty ? -2 : -1;
        err = SetToken(token, nullptr, 0);
        *offset = index == -2 ? -1 : pos;
        if (tokenIndex) *tokenIndex = index;
        return err;
    }
    const int32 start = pos;
    int32 tokenEnd = -1;
    bool delimAfter = false;
    while (pos < len) {
        int32 op = -1;
        // Operators are tried before delimiters. One found after the start ends the token with pos
        // left on it, so the next call begins there.
        const int32 on = s.OperatorAt(pos, &op);
        if (on > 0) {
            // An operator at the very start is the token itself.
            if (pos == start) {
                index = op;
                pos += on;
            }
            tokenEnd = pos;
            break;
        }
        const int32 d = s.DelimAt(pos);
        if (d > 0) {
            tokenEnd = pos;
            // The delimiter that ends a token is consumed here. delimAfter records it, so a
            // delimiter closing the text leaves the offset at the length instead of -1.
            pos += d;
            delimAfter = true;
            break;
        }
        ++pos;
    }
    if (tokenEnd < 0) tokenEnd = pos;
    // The text is not read after this call: it may lie in the token's own block, which SetTwoParts
    // releases.
    err = SetToken(token, text + start, tokenEnd - start);
    *offset = (tokenEnd >= len && !delimAfter) ? -1 : pos;
    if (tokenIndex) *tokenIndex = index;
    return err;
}

// Takes the first entry in list order that the text begins with, not the longest: with "a" before
// "ab", the text "abc" gives index 0 and leaves "bc". An empty entry matches any text and uses no
// bytes.
MgErr MatchFirstString(int32 len, const char* text, const QxStrListView* list, int32* index, void* rest) noexcept {
    if (len < 0 || (len > 0 && !text)) return kMgErrArg;
    int32 found = -1, used = 0;
    if (list && list->base && list->count > 0) {
        const uChar* base = reinterpret_cast<const uChar*>(list->base);
        for (int32 i = 0; i < list->count; ++i) {
            // The stride is in bytes, and the product is formed in 64 bits so a large list cannot
            // overflow it.
            const LStrHandle h = LoadLStr(base + int64(i) * list->stride);
            const int32 n = LStrLenH(h);
            // The length is tested first because an empty entry may be a null handle, which must
            // not be dereferenced.
            if (n <= len && (n == 0 || std::memcmp((*h)->str, text, size_t(n)) == 0)) {
                found = i;
                used = n;
                break;
            }
        }
    }
    // Without a match the index is -1 and, with used still 0, the whole text becomes the
    // remainder.
    if (index) *index = found;
    return SetRemainingString(len - used, text ? text + used : nullptr, rest);
}

MgErr MatchTrueFalseString(int32 len, const char* text, int32 trueLen, const char* trueText, int32 falseLen,
                           const char* falseText, uInt8* result, void* rest) noexcept {
    if (len < 0 || (len > 0 && !text) || trueLen < 0 || (trueLen > 0 && !trueText) || falseLen < 0 ||
        (falseLen > 0 && !falseText))
        return kMgErrArg;
    const auto begins = [&](const char* p, int32 n) { return n <= len && (n == 0 || std::memcmp(text, p, n) == 0); };
    int32 used = 0;
    uInt8 r = 0;
    // The true text is tried first and wins when both fit. No match answers 0 just as the false
    // text does, but then the remainder is the whole text.
    if (begins(trueText, trueLen)) {
        r = 1;
        used = trueLen;
    } else if (begins(falseText, falseLen)) {
        used = falseLen;
    }
    if (result) *result = r;
    return SetRemainingString(len - used, text ? text + used : nullptr, rest);
}

int32 CharClass(uInt8 c) noexcept {
    return ClassOf(c);
}

// Orders by unsigned bytes, then by length: negative, zero or positive, so "ab" against "abc"
// gives -1. A null record sorts before any other, and a null text or a length below 1 counts as
// empty.
int32 SubstringCompare(const QXSubString* a, const QXSubString* b) noexcept {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    const int32 an = a->len > 0 && a->text ? a->len : 0;
    const int32 bn = b->len > 0 && b->text ? b->len : 0;
    const int32 n = an < bn ? an : bn;
    for (int32 i = 0; i < n; ++i) {
        const uChar x = uChar(a->text[i]), y = uChar(b->text[i]);
        if (x != y) return int32(x) - int32(y);
    }
    return an - bn;
}

// In the direct form dest is the buffer itself and must hold the text plus one byte, at most 256
// in the Pascal form. Otherwise dest is the address of a handle variable, whose handle is created
// or resized to fit.
MgErr LStrToStrHandle(LStrHandle* src, void* dest, uInt32 flags) noexcept {
    if (!dest) return kMgErrArg;
    const LStrHandle h = src ? LoadLStr(src) : nullptr;
    int32 n = LStrLenH(h);
    const char* p = LStrBytes(h);
    const bool pascal = flags & kQxStrPascal;
    // The length must fit in the single leading byte, so longer text is cut at 255.
    if (pascal && n > 255) n = 255;
    const int32 size = n + 1;
    uChar* out;
    if (flags & kQxStrDirect) {
        out = static_cast<uChar*>(dest);
    } else {
        UHandle ah = QxLoadHandle(dest);
        if (!ah) {
            ah = AZNewHandle(size);
            if (!ah) return kMgErrMemFull;
            QxStoreHandle(dest, ah);
        } else if (MgErr err = AZSetHandleSize(ah, size)) {
            return err;
        }
        // The block address is taken only after the resize, which may have moved the block.
        out = *ah;
    }
    if (pascal) {
        out[0] = uChar(n);
        std::memmove(out + 1, p, size_t(n));
    } else {
        std::memmove(out, p, size_t(n));
        out[n] = 0;
    }
    return kMgErrNone;
}

// A null source gives an empty string in either form. The source may lie inside the destination's
// own block, because SetTwoParts copies before it releases.
MgErr StrToLStrHandle(void* src, LStrHandle* dest, uInt32 flags) noexcept {
    if (!dest) return kMgErrArg;
    const bool pascal = flags & kQxStrPascal;
    const uChar* p = nullptr;
    int32 room = INT32_MAX; // bytes that may be read
    // A direct pointer brings no size, so room stays at its maximum: the Pascal count is taken as
    // it is, and a C string must have its terminator.
    if (flags & kQxStrDirect) {
        p = static_cast<const uChar*>(src);
    } else if (src) {
        UHandle h = static_cast<UHandle>(src);
        // The handle may come from either of two allocators, and each has its own size call, so
        // the owner is found first.
        if (AZCheckHandle(h) == kMgErrNone)
            room = AZGetHandleSize(h);
        else if (DSCheckHandle(h) == kMgErrNone)
            room = DSGetHandleSize(h);
        else
            return kMgErrArg;
        p = room > 0 ? *h : nullptr;
    }
    int32 n = 0;
    if (p) {
        if (pascal) {
            n = p[0];
            // The count byte may claim more than the block holds: in a 5-byte block a count of 9
            // is cut to 4.
            if (n > room - 1) n = room - 1;
            ++p;
        } else {
            if (room == INT32_MAX) {
                n = int32(std::strlen(reinterpret_cast<const char*>(p)));
            } else {
                // The search stops at the end of the block; without a terminator the whole block
                // is the text.
                const void* nul = std::memchr(p, 0, size_t(room));
                n = nul ? int32(static_cast<const uChar*>(nul) - p) : room;
            }
        }
    }
    return SetTwoParts(dest, reinterpret_cast<const char*>(p), n, nullptr, 0);
}

} // extern "C"

// Pairs each slot number with its routine. The table is static, so the returned pointer stays
// valid, and the count follows from its size when an entry is added.
const GenCodeEntry* StrRoutinesGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {516, GenCodeProcOf(&LStrToStrHandle)},     {517, GenCodeProcOf(&StrToLStrHandle)},
        {563, GenCodeProcOf(&SubstringCompare)},    {574, GenCodeProcOf(&CharClass)},
        {579, GenCodeProcOf(&ScanStringForTokens)}, {584, GenCodeProcOf(&PickLine)},
        {585, GenCodeProcOf(&MatchFirstString)},    {586, GenCodeProcOf(&MatchTrueFalseString)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
