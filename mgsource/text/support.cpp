// String utilities of the manager layer: short, long, C and concatenated
// strings, their comparisons, case conversion and hash, the wildcard matcher
// and line-end conversion.
//
// Calls the memory manager for handles and pointer blocks and the debug
// reports for caller errors. Keeps no state and takes no lock: every string
// and handle belongs to its caller.
//
// Rules every routine here keeps:
//  1. Case folding is the fixed ASCII rule of kUpper/kLower; the process
//     locale never enters.
//  2. Counts read from a block (a long string's count, a list's count and
//     lengths) are never trusted beyond the block: negative counts read as 0
//     and list walks stop at the end of the handle.
//  3. When the source of a copy may lie inside the handle being resized, it
//     is copied aside first: a resize may move or cut the block.

#include "mgsource/text/support.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"

namespace {

constexpr uChar kCR = 13;
constexpr uChar kLF = 10;

struct CaseTables {
    uChar upper[256];
    uChar lower[256];
};

constexpr CaseTables MakeCaseTables() {
    CaseTables t{};
    for (int i = 0; i < 256; ++i) {
        t.upper[i] = uChar((i >= 'a' && i <= 'z') ? i - 32 : i);
        t.lower[i] = uChar((i >= 'A' && i <= 'Z') ? i + 32 : i);
    }
    return t;
}

constexpr CaseTables kCase = MakeCaseTables();

inline uChar Up(uChar c) {
    return kCase.upper[c];
}
inline uChar Low(uChar c) {
    return kCase.lower[c];
}

inline int32 PLen(ConstPStr s) {
    return s ? s[0] : 0;
}
inline const uChar* PBytes(ConstPStr s) {
    return s ? s + 1 : nullptr;
}

// Rule of every comparison here: first differing (raw or folded) byte pair,
// else the length difference. Folding happens only where the raw bytes differ.
int32 CompareRuns(const uChar* a, int32 na, const uChar* b, int32 nb, bool fold) {
    int32 n = std::min(na, nb);
    // Equal runs, the usual case, are passed over a word at a time; the
    // first word that differs is looked at byte by byte below.
    int32 i = 0;
    for (; i + 4 <= n; i += 4) {
        uInt32 x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        if (x != y) break;
    }
    for (; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (!fold) return int32(a[i]) - int32(b[i]);
        uChar la = Low(a[i]), lb = Low(b[i]);
        if (la != lb) return int32(la) - int32(lb);
    }
    return na - nb;
}

// LStrCmp rules on byte runs: the same run compares 0; a null run equals an
// empty one and is smaller than any other.
int32 CompareNullableRuns(const uChar* a, int32 na, const uChar* b, int32 nb, bool fold) {
    na = std::max(na, 0);
    nb = std::max(nb, 0);
    if (a == b && na == nb) return 0;
    if (!a) return nb == 0 ? 0 : -1;
    if (!b) return na == 0 ? 0 : 1;
    return CompareRuns(a, na, b, nb, fold);
}

inline int32 LCount(const LStr* s) {
    return s ? std::max(s->cnt, int32(0)) : 0;
}

UHandle ZoneNew(int32 zone, int32 size) {
    return zone ? AZNewHandle(size) : DSNewHandle(size);
}
MgErr ZoneSetSize(int32 zone, UHandle h, int32 size) {
    return zone ? AZSetHandleSize(h, size) : DSSetHandleSize(h, size);
}
int32 ZoneGetSize(int32 zone, UHandle h) {
    return zone ? AZGetHandleSize(h) : DSGetHandleSize(h);
}

// True when [p, p+n) lies inside the block of h (rule 3).
bool InsideBlock(UHandle h, int32 zone, const void* p, int32 n) {
    if (!h || !*h || !p) return false;
    auto* base = reinterpret_cast<const uChar*>(*h);
    auto* q = static_cast<const uChar*>(p);
    int32 size = ZoneGetSize(zone, h);
    return n > 0 && q + n > base && q < base + size;
}

// Appends n bytes to the long string in h. trim: resize the block to exactly
// the new total; otherwise grow it only when it is too small.
MgErr AppendToLStr(LStrHandle h, int32 zone, const uChar* bytes, int32 n, bool trim) {
    if (n <= 0 || !bytes) {
        if (trim) return ZoneSetSize(zone, reinterpret_cast<UHandle>(h), LCount(*h) + 4);
        return kMgErrNone;
    }
    std::vector<uChar> aside;
    if (InsideBlock(reinterpret_cast<UHandle>(h), zone, bytes, n)) {
        aside.assign(bytes, bytes + n);
        bytes = aside.data();
    }
    int32 cur = LCount(*h);
    int32 total = cur + n + 4;
    int32 size = ZoneGetSize(zone, reinterpret_cast<UHandle>(h));
    if (size < total || trim) {
        if (MgErr err = ZoneSetSize(zone, reinterpret_cast<UHandle>(h), total)) return err;
    }
    std::memcpy((*h)->str + cur, bytes, size_t(n));
    (*h)->cnt = cur + n;
    return kMgErrNone;
}

// ---- Concatenated lists ----------------------------------------------------

// Byte offset of string index in a list whose block holds blockSize bytes
// (blockSize < 0: unknown, walk by the count alone). index == count gives the
// end offset. -1 when the walk leaves the block (rule 2).
int32 CPOffset(const CPStr* list, int32 blockSize, int32 index) {
    auto* base = reinterpret_cast<const uChar*>(list);
    int32 off = 4;
    for (int32 i = 0; i < index; ++i) {
        if (blockSize >= 0 && off >= blockSize) return -1;
        off += base[off] + 1;
    }
    if (blockSize >= 0 && off > blockSize) return -1;
    return off;
}

inline int32 CPCount(const CPStr* list) {
    return std::max(list->cnt, int32(0));
}

// A null handle, null block or null string is a caller error (DAbort).
bool CPCheck(const void* h, const void* block, const void* s = reinterpret_cast<const void*>(1)) {
    if (h && block && s) return true;
    DAbort("%s", "");
    return false;
}

// Size and end of a list in its AZ handle; false (after a report) when the
// list runs past the block.
bool CPMeasure(CPStrHandle h, int32* size) {
    int32 block = AZGetHandleSize(reinterpret_cast<UHandle>(h));
    int32 end = CPOffset(*h, block, CPCount(*h));
    if (end < 0) {
        DWarn("corrupt CPStr list: count %ld runs past its %ld-byte block", long((*h)->cnt), long(block));
        return false;
    }
    *size = end;
    return true;
}

inline int32 PinIndex(int32 i, int32 lo, int32 hi) {
    return i < lo ? lo : (i > hi ? hi : i);
}

// ---- Wildcards -------------------------------------------------------------

enum class TokKind : uInt8 { kLiteral, kAny, kExact, kStar, kStarStar };

struct Token {
    TokKind kind;
    uChar byte;   // kExact
    int32 offset; // kLiteral: start in the pattern
    int32 length; // kLiteral
};

inline uChar EscapeChar(int32 escape) {
    return (escape & 0xFF) ? uChar(escape & 0xFF) : uChar('`');
}

int32 FindSpecial(const uChar* p, int32 from, int32 n, uChar esc) {
    for (int32 i = from; i < n; ++i)
        if (p[i] == '*' || p[i] == '?' || p[i] == esc) return i;
    return -1;
}

// The usual case in one pass: the default comparison over a text that holds
// neither a separator nor a NUL. There a star and a double star match alike,
// a literal character matches its own letter in either case, and the greedy
// walk (a miss goes back to the last star, which takes one more character)
// answers as the rows of MatchPattern do, in time patternLen * textLen at
// worst. -1 when the case does not apply.
int32 MatchGreedy(const uChar* pat, const uChar* text, int32 plen, int32 tlen, uChar esc, bool hasSep, uChar sep) {
    constexpr int32 kMaxItems = 256;
    if (plen > kMaxItems) return -1;
    for (int32 t = 0; t < tlen; ++t)
        if (text[t] == 0 || (hasSep && text[t] == sep)) return -1;
    enum : uInt8 { kFold, kByte, kAnyOne, kStars };
    struct Item {
        uInt8 kind;
        uChar byte; // kFold: folded to lower case; kByte: as written
    };
    Item items[kMaxItems];
    int32 n = 0;
    for (int32 p = 0; p < plen;) {
        const uChar c = pat[p];
        if (c == esc) {
            // The escape quotes the next character, or itself when it is last.
            const bool quotes = p + 1 < plen;
            items[n++] = Item{kByte, quotes ? pat[p + 1] : esc};
            p += quotes ? 2 : 1;
        } else if (c == '*') {
            if (n == 0 || items[n - 1].kind != kStars) items[n++] = Item{kStars, 0};
            ++p;
        } else {
            items[n++] = c == '?' ? Item{kAnyOne, 0} : Item{kFold, Low(c)};
            ++p;
        }
    }
    auto fits = [](const Item& it, uChar c) {
        return it.kind == kAnyOne || (it.kind == kFold ? Low(c) == it.byte : c == it.byte);
    };
    int32 i = 0, t = 0, star = -1, starT = 0;
    while (t < tlen) {
        if (i < n && items[i].kind != kStars && fits(items[i], text[t])) {
            ++i;
            ++t;
        } else if (i < n && items[i].kind == kStars) {
            star = i++;
            starT = t;
        } else if (star >= 0) {
            i = star + 1;
            t = ++starT;
        } else {
            return 0;
        }
    }
    while (i < n && items[i].kind == kStars)
        ++i;
    return i == n ? 1 : 0;
}

// The match is computed over the pattern's tokens from the last to the
// first, one row of text positions at a time: row[t] says whether the tokens
// from here on match text[t..]. This gives the same answers as trying the
// rest of the pattern at every position after each star, but in time
// patternLen * textLen and without recursion, so hostile patterns such as
// "*a*a*a*a*b" can neither take exponential time nor exhaust the stack.
bool MatchPattern(const uChar* pat, const uChar* text, int32 plen, int32 tlen, StrNCmpProc cmp, int32 escape,
                  int32 separator) {
    if (plen < 0 || tlen < 0) return false;
    if ((plen > 0 && !pat) || (tlen > 0 && !text)) return false;
    if (!cmp) cmp = &StrNCaseCmp;
    uChar esc = EscapeChar(escape);
    bool hasSep = (separator & 0xFF) != 0;
    uChar sep = uChar(separator & 0xFF);
    if (cmp == &StrNCaseCmp) {
        const int32 quick = MatchGreedy(pat, text, plen, tlen, esc, hasSep, sep);
        if (quick >= 0) return quick != 0;
    }
    auto isSep = [&](int32 t) { return hasSep && text[t] == sep; };

    // Every token takes at least one pattern character, and a row has a
    // place per text position and one past the end: short patterns and texts
    // (names of files and VIs) are matched without a heap block.
    constexpr int32 kInlineTokens = 64;
    constexpr int32 kInlineRow = 256;
    Token tokInline[kInlineTokens];
    std::vector<Token> tokHeap;
    if (plen > kInlineTokens) tokHeap.resize(size_t(plen));
    Token* toks = plen > kInlineTokens ? tokHeap.data() : tokInline;
    int32 ntoks = 0;
    int32 p = 0;
    while (p < plen) {
        int32 s = FindSpecial(pat, p, plen, esc);
        int32 litEnd = s < 0 ? plen : s;
        if (litEnd > p) toks[ntoks++] = Token{TokKind::kLiteral, 0, p, litEnd - p};
        if (s < 0) break;
        p = s;
        if (pat[p] == esc) {
            // The escape quotes the next character, or itself when it is last.
            uChar b = (p + 1 < plen) ? pat[p + 1] : esc;
            toks[ntoks++] = Token{TokKind::kExact, b, 0, 0};
            p += (p + 1 < plen) ? 2 : 1;
        } else if (pat[p] == '*') {
            bool dbl = p + 1 < plen && pat[p + 1] == '*';
            toks[ntoks++] = Token{dbl ? TokKind::kStarStar : TokKind::kStar, 0, 0, 0};
            p += dbl ? 2 : 1;
        } else {
            toks[ntoks++] = Token{TokKind::kAny, 0, 0, 0};
            p += 1;
        }
    }

    uInt8 rowInline[2][kInlineRow];
    std::vector<uInt8> rowHeap;
    if (tlen + 1 > kInlineRow) rowHeap.resize(2 * (size_t(tlen) + 1));
    uInt8* next = tlen + 1 > kInlineRow ? rowHeap.data() : rowInline[0];
    uInt8* cur = tlen + 1 > kInlineRow ? rowHeap.data() + tlen + 1 : rowInline[1];
    for (int32 t = 0; t <= tlen; ++t)
        next[t] = (t == tlen);
    for (int32 i = ntoks - 1; i >= 0; --i) {
        const Token& k = toks[i];
        switch (k.kind) {
        case TokKind::kLiteral:
            for (int32 t = 0; t <= tlen; ++t)
                cur[t] = t <= tlen - k.length && next[t + k.length] &&
                         cmp(reinterpret_cast<ConstCStr>(pat + k.offset), reinterpret_cast<ConstCStr>(text + t),
                             k.length) == 0;
            break;
        case TokKind::kAny:
            for (int32 t = 0; t <= tlen; ++t)
                cur[t] = t < tlen && !isSep(t) && next[t + 1];
            break;
        case TokKind::kExact:
            for (int32 t = 0; t <= tlen; ++t)
                cur[t] = t < tlen && text[t] == k.byte && next[t + 1];
            break;
        case TokKind::kStar:
            // Tries each position up to and including the first separator.
            cur[tlen] = next[tlen];
            for (int32 t = tlen - 1; t >= 0; --t)
                cur[t] = next[t] || (!isSep(t) && cur[t + 1]);
            break;
        case TokKind::kStarStar:
            cur[tlen] = next[tlen];
            for (int32 t = tlen - 1; t >= 0; --t)
                cur[t] = next[t] || cur[t + 1];
            break;
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

// ---- Line ends -------------------------------------------------------------

inline uInt32 ReadUnit(const uChar* p, int32 i, int32 unit) {
    if (unit == 1) return p[i];
    uInt16 v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

inline void WriteUnit(uChar* p, int32 i, int32 unit, uInt32 v) {
    if (unit == 1) {
        p[i] = uChar(v);
    } else {
        uInt16 w = uInt16(v);
        std::memcpy(p + 2 * i, &w, 2);
    }
}

inline bool IsEol(uInt32 c) {
    return c == kCR || c == kLF;
}

// Length in units of the line end at i (1 single, 2 for CR LF or LF CR).
inline int32 EolLength(const uChar* p, int32 i, int32 n, int32 unit) {
    uInt32 c = ReadUnit(p, i, unit);
    if (i + 1 < n) {
        uInt32 d = ReadUnit(p, i + 1, unit);
        if (IsEol(d) && d != c) return 2;
    }
    return 1;
}

bool CheckConvertArgs(UHandle h, const char* who) {
    if (h && *h) return true;
    DAbort("NULL handle in %s", who);
    return false;
}

} // namespace

uChar QxToUpper(uChar c) {
    return Up(c);
}
uChar QxToLower(uChar c) {
    return Low(c);
}

// ---- Short strings -----------------------------------------------------------

PStr PStrCpy(PStr dst, ConstPStr src) {
    if (!dst) return dst;
    std::memmove(dst, src ? src : reinterpret_cast<ConstPStr>(""), size_t(PLen(src)) + 1);
    return dst;
}

PStr PStrNCpy(PStr dst, ConstPStr src, int32 n) {
    // n counts the length byte. With n <= 0 nothing fits, not even the
    // length byte, so dst is left alone rather than given a length of 255.
    if (!dst || n <= 0) return dst;
    int32 count = std::min(PLen(src) + 1, n);
    if (count > 1) std::memmove(dst + 1, PBytes(src), size_t(count) - 1);
    dst[0] = uChar(count - 1);
    return dst;
}

int32 PStrCat(PStr dst, ConstPStr src) {
    if (!dst) return 0;
    int32 have = dst[0];
    int32 add = std::min(PLen(src), 255 - have);
    if (add > 0) std::memmove(dst + 1 + have, src + 1, size_t(add));
    dst[0] = uChar(have + add);
    return dst[0];
}

int32 PStrCmp(ConstPStr a, ConstPStr b) {
    if (a == b) return 0;
    return CompareRuns(PBytes(a), PLen(a), PBytes(b), PLen(b), false);
}

int32 PStrCaseCmp(ConstPStr a, ConstPStr b) {
    if (a == b) return 0;
    return CompareRuns(PBytes(a), PLen(a), PBytes(b), PLen(b), true);
}

int32 PPStrCmp(const ConstPStr* a, const ConstPStr* b) {
    return PStrCmp(*a, *b);
}
int32 PPStrCaseCmp(const ConstPStr* a, const ConstPStr* b) {
    return PStrCaseCmp(*a, *b);
}

Bool32 PStrEqual(ConstPStr a, ConstPStr b) {
    return PLen(a) == PLen(b) && PStrCmp(a, b) == 0;
}
Bool32 PStrCaseEqual(ConstPStr a, ConstPStr b) {
    return PLen(a) == PLen(b) && PStrCaseCmp(a, b) == 0;
}

int32 PStrCaseFind(ConstPStr text, int32 start, ConstPStr pattern) {
    int32 tl = PLen(text), pl = PLen(pattern);
    if (pl == 0 || start < 0 || start > tl) return -1;
    for (int32 i = start; i + pl <= tl; ++i) {
        int32 j = 0;
        while (j < pl && Up(text[1 + i + j]) == Up(pattern[1 + j]))
            ++j;
        if (j == pl) return i + pl;
    }
    return -1;
}

PStr PStrDup(ConstPStr src) {
    if (!src) return nullptr;
    int32 size = src[0] + 1;
    PStr p = DSNewPtr(size);
    if (!p) {
        DPrintf("PStrDup FAILED:%p, size %ld, %lx", static_cast<const void*>(src), long(size), 0ul);
        return nullptr;
    }
    std::memcpy(p, src, size_t(size));
    return p;
}

uInt32 PStrHash(ConstPStr src, Bool32 fold) {
    int32 n = PLen(src);
    uInt32 h = 0;
    // Each step folds the top four bits back in and clears them; written
    // without a test (when they are clear, the step changes nothing), so
    // that the loop has no branch but its own.
    auto step = [](uInt32 v, uChar c) {
        v = (v << 4) + c;
        return (v ^ ((v >> 24) & 0xF0u)) & 0x0FFFFFFFu;
    };
    // Two characters a turn: half the loop's jumps.
    int32 i = 1;
    if (fold) {
        for (; i < n; i += 2)
            h = step(step(h, Up(src[i])), Up(src[i + 1]));
        if (i == n) h = step(h, Up(src[i]));
    } else {
        for (; i < n; i += 2)
            h = step(step(h, src[i]), src[i + 1]);
        if (i == n) h = step(h, src[i]);
    }
    return h;
}

int32 PToCStr(ConstPStr src, CStr dst) {
    if (!dst) return 0;
    int32 n = PLen(src);
    if (n) std::memmove(dst, src + 1, size_t(n));
    dst[n] = 0;
    return n;
}

int32 CToPStr(ConstCStr src, PStr dst) {
    if (!dst) return 0;
    int32 n = src ? int32(strnlen(src, 255)) : 0;
    if (n) std::memmove(dst + 1, src, size_t(n));
    dst[0] = uChar(n);
    return n;
}

int32 PToLStr(ConstPStr src, LStrPtr dst) {
    if (!dst) return 0;
    int32 n = PLen(src);
    if (n) std::memmove(dst->str, src + 1, size_t(n));
    dst->cnt = n;
    return n;
}

int32 LToPStr(const LStr* src, PStr dst) {
    if (!dst) return 0;
    int32 n = std::min(LCount(src), int32(255));
    if (n) std::memmove(dst + 1, src->str, size_t(n));
    dst[0] = uChar(n);
    return n;
}

MgErr CopyPStrToDSLStr(ConstPStr src, LStrHandle* ph) {
    if (!ph) return kMgErrArg;
    uChar copy[256];
    PStrCpy(copy, src); // src may lie inside *ph (rule 3)
    int32 len = copy[0];
    MgErr err = kMgErrNone;
    if (*ph) {
        err = DSSetHandleSize(reinterpret_cast<UHandle>(*ph), len + 4);
    } else {
        *ph = reinterpret_cast<LStrHandle>(DSNewHandle(len + 4));
        if (!*ph) err = kMgErrMemFull;
    }
    if (err) {
        DPrintf("CopyPStrToDSLStr FAILED:%p, size %ld, %lx", static_cast<const void*>(src), long(len),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*ph)));
        return err;
    }
    std::memcpy((**ph)->str, copy + 1, size_t(len));
    (**ph)->cnt = len;
    return kMgErrNone;
}

// ---- Long strings ------------------------------------------------------------

int32 LStrCmp(const LStr* a, const LStr* b) {
    return CompareNullableRuns(a ? a->str : nullptr, LCount(a), b ? b->str : nullptr, LCount(b), false);
}

int32 LStrCaseCmp(const LStr* a, const LStr* b) {
    return CompareNullableRuns(a ? a->str : nullptr, LCount(a), b ? b->str : nullptr, LCount(b), true);
}

int32 LStrHCmp(LStrHandle a, LStrHandle b) {
    int32 ca = std::max(LStrLenH(a), int32(0)), cb = std::max(LStrLenH(b), int32(0));
    if (ca == 0 || cb == 0) return ca - cb;
    return LStrCmp(*a, *b);
}

int32 LStrHCaseCmp(LStrHandle a, LStrHandle b) noexcept {
    int32 ca = std::max(LStrLenH(a), int32(0)), cb = std::max(LStrLenH(b), int32(0));
    if (ca == 0 || cb == 0) return ca - cb;
    return LStrCaseCmp(*a, *b);
}

int32 LenBlockCmp(const uChar* a, int32 na, const uChar* b, int32 nb) noexcept {
    return CompareNullableRuns(a, na, b, nb, false);
}

int32 LenBlockCaseCmp(const uChar* a, int32 na, const uChar* b, int32 nb) noexcept {
    return CompareNullableRuns(a, na, b, nb, true);
}

MgErr LStrFromPtr(LStrHandle* ph, int32 len, const void* bytes) {
    if (!ph || len < 0) return kMgErrArg;
    if (!bytes || len == 0) {
        if (*ph) DSDisposeHandle(reinterpret_cast<UHandle>(*ph));
        *ph = nullptr;
        return kMgErrNone;
    }
    std::vector<uChar> aside;
    if (InsideBlock(reinterpret_cast<UHandle>(*ph), 0, bytes, len)) {
        auto* p = static_cast<const uChar*>(bytes);
        aside.assign(p, p + len);
        bytes = aside.data();
    }
    if (*ph) {
        if (MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(*ph), len + 4)) return err;
    } else {
        *ph = reinterpret_cast<LStrHandle>(DSNewHandle(len + 4));
        if (!*ph) return kMgErrMemFull;
    }
    std::memcpy((**ph)->str, bytes, size_t(len));
    (**ph)->cnt = len;
    return kMgErrNone;
}

MgErr LStrAppendBytes(LStrHandle h, const LStr* add) {
    if (!h || !*h) {
        DWarnInternal("NULL handle in LStrAppendBytes");
        return kMgErrArg;
    }
    return AppendToLStr(h, 0, add ? add->str : nullptr, LCount(add), false);
}

MgErr LStrAppendBytesTrim(LStrHandle h, const LStr* add) {
    if (!h || !*h) {
        DWarnInternal("NULL handle in LStrAppendBytesTrim");
        return kMgErrArg;
    }
    return AppendToLStr(h, 0, add ? add->str : nullptr, LCount(add), true);
}

MgErr LStrAppendCStr(LStrHandle* ph, ConstCStr text, int32 zone) {
    if (!text) return kMgErrNone;
    if (!ph) return kMgErrArg;
    int32 len = int32(std::strlen(text));
    if (!*ph) {
        *ph = reinterpret_cast<LStrHandle>(ZoneNew(zone, len + 4));
        if (!*ph) return kMgErrMemFull;
        (**ph)->cnt = 0;
    }
    return AppendToLStr(*ph, zone, reinterpret_cast<const uChar*>(text), len, true);
}

MgErr LStrAddNul(LStrHandle h, int32 zone) {
    if (!h || !*h) {
        DWarnInternal("NULL handle in LStrAddNul");
        return kMgErrArg;
    }
    int32 cnt = LCount(*h);
    int32 size = ZoneGetSize(zone, reinterpret_cast<UHandle>(h));
    // One byte more than the block had; never less than the counted bytes
    // plus the new NUL, so a block without slack cannot be overrun.
    if (MgErr err = ZoneSetSize(zone, reinterpret_cast<UHandle>(h), std::max(size + 1, cnt + 5))) return err;
    (*h)->str[cnt] = 0;
    (*h)->cnt = cnt + 1;
    return kMgErrNone;
}

MgErr LStrSetEmpty(LStrHandle h) {
    if (!h || !*h) return kMgErrArg;
    if (MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(h), 4)) return err;
    (*h)->cnt = 0;
    return kMgErrNone;
}

int32 LToCStr(const LStr* src, CStr dst) {
    if (!dst) return 0;
    int32 n = LCount(src);
    if (n) std::memmove(dst, src->str, size_t(n));
    dst[n] = 0;
    return n;
}

int32 CToLStr(ConstCStr src, LStrPtr dst) {
    if (!dst) return 0;
    int32 n = src ? int32(std::strlen(src)) : 0;
    if (n) std::memmove(dst->str, src, size_t(n));
    dst->cnt = n;
    return n;
}

void LStrToUpper(LStrHandle h) noexcept {
    if (h && *h) BlockToUpper((*h)->str, LCount(*h));
}

void LStrToLower(LStrHandle h) noexcept {
    if (h && *h) BlockToLower((*h)->str, LCount(*h));
}

void BlockToUpper(void* p, int32 n) {
    auto* b = static_cast<uChar*>(p);
    for (int32 i = 0; b && i < n; ++i)
        b[i] = Up(b[i]);
}

void BlockToLower(void* p, int32 n) {
    auto* b = static_cast<uChar*>(p);
    for (int32 i = 0; b && i < n; ++i)
        b[i] = Low(b[i]);
}

// ---- C strings and blocks ----------------------------------------------------

int32 StrNCaseCmp(ConstCStr a, ConstCStr b, int32 n) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (int32 i = 0; i < n; ++i) {
        uChar ca = uChar(a[i]), cb = uChar(b[i]);
        if (ca == 0) return -int32(cb);
        if (cb == 0) return 1;
        if (ca != cb) {
            uChar la = Low(ca), lb = Low(cb);
            if (la != lb) return int32(la) - int32(lb);
        }
    }
    return 0;
}

Bool32 StrNCaseEqual(ConstCStr a, ConstCStr b, int32 n) {
    return StrNCaseCmp(a, b, n) == 0;
}

int32 BlockCmp(const void* a, const void* b, int32 n) {
    auto* pa = static_cast<const uChar*>(a);
    auto* pb = static_cast<const uChar*>(b);
    for (int32 i = 0; i < n; ++i)
        if (pa[i] != pb[i]) return int32(pa[i]) - int32(pb[i]);
    return 0;
}

CStr StrSetEmpty(CStr s) {
    if (s) s[0] = 0;
    return s;
}

// ---- Concatenated lists --------------------------------------------------------

int32 CPStrSize(const CPStr* list) {
    if (!CPCheck(list, list)) return 0;
    return CPOffset(list, -1, CPCount(list));
}

int32 CPStrCmp(const CPStr* a, const CPStr* b) {
    if (!CPCheck(a, a) || !CPCheck(b, b)) return 0;
    int32 ca = CPCount(a), cb = CPCount(b);
    auto* pa = reinterpret_cast<const uChar*>(a) + 4;
    auto* pb = reinterpret_cast<const uChar*>(b) + 4;
    for (int32 i = 0; i < std::min(ca, cb); ++i) {
        if (int32 d = PStrCmp(pa, pb)) return d;
        pa += pa[0] + 1;
        pb += pb[0] + 1;
    }
    return ca - cb;
}

Bool32 CPStrListEqual(const CPStr* a, const CPStr* b) {
    if (!CPCheck(a, a) || !CPCheck(b, b)) return 0;
    return a->cnt == b->cnt && CPStrCmp(a, b) == 0;
}

MgErr CPStrInsert(CPStrHandle h, ConstPStr s, int32 index) {
    if (!CPCheck(h, h ? *h : nullptr, s)) return kMgErrArg;
    int32 size;
    if (!CPMeasure(h, &size)) return kMgErrCorrupt;
    uChar copy[256];
    PStrCpy(copy, s); // s may lie inside the list (rule 3)
    int32 count = CPCount(*h);
    index = PinIndex(index, 0, count);
    int32 off = CPOffset(*h, size, index);
    int32 add = copy[0] + 1;
    if (MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(h), size + add)) return err;
    auto* base = reinterpret_cast<uChar*>(*h);
    std::memmove(base + off + add, base + off, size_t(size - off));
    std::memcpy(base + off, copy, size_t(add));
    (*h)->cnt = count + 1;
    return kMgErrNone;
}

MgErr CPStrRemove(CPStrHandle h, int32 index) {
    if (!CPCheck(h, h ? *h : nullptr)) return kMgErrArg;
    int32 size;
    if (!CPMeasure(h, &size)) return kMgErrCorrupt;
    int32 count = CPCount(*h);
    if (count == 0) {
        DWarnInternal("CPStrRemove of an empty list");
        return kMgErrArg;
    }
    index = PinIndex(index, 0, count - 1);
    auto* base = reinterpret_cast<uChar*>(*h);
    int32 off = CPOffset(*h, size, index);
    int32 len = base[off] + 1;
    std::memmove(base + off, base + off + len, size_t(size - off - len));
    (*h)->cnt = count - 1;
    return AZSetHandleSize(reinterpret_cast<UHandle>(h), size - len);
}

PStr CPStrIndex(CPStrHandle h, int32 index) {
    if (!CPCheck(h, h ? *h : nullptr)) return nullptr;
    int32 size;
    if (!CPMeasure(h, &size)) return nullptr;
    int32 count = CPCount(*h);
    if (count == 0) return nullptr; // no string to point at
    index = PinIndex(index, 0, count - 1);
    return reinterpret_cast<uChar*>(*h) + CPOffset(*h, size, index);
}

MgErr CPStrReplace(CPStrHandle h, ConstPStr s, int32 index) noexcept {
    if (!CPCheck(h, h ? *h : nullptr, s)) return kMgErrArg;
    int32 size;
    if (!CPMeasure(h, &size)) return kMgErrCorrupt;
    int32 count = CPCount(*h);
    if (count == 0) {
        DWarnInternal("CPStrReplace in an empty list");
        return kMgErrArg;
    }
    uChar copy[256];
    PStrCpy(copy, s);
    index = PinIndex(index, 0, count - 1);
    int32 off = CPOffset(*h, size, index);
    int32 oldLen = reinterpret_cast<uChar*>(*h)[off] + 1;
    int32 newLen = copy[0] + 1;
    int32 tail = size - off - oldLen;
    if (newLen > oldLen) {
        if (MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(h), size + newLen - oldLen)) return err;
    }
    auto* base = reinterpret_cast<uChar*>(*h);
    std::memmove(base + off + newLen, base + off + oldLen, size_t(tail));
    std::memcpy(base + off, copy, size_t(newLen));
    if (newLen < oldLen) return AZSetHandleSize(reinterpret_cast<UHandle>(h), size + newLen - oldLen);
    return kMgErrNone;
}

int32 CPStrFind(CPStrHandle h, ConstPStr key, PStrCmpProc compare) {
    if (!CPCheck(h, h ? *h : nullptr, key)) return -1;
    int32 size;
    if (!CPMeasure(h, &size)) return -1;
    if (!compare) compare = &PStrCmp;
    auto* p = reinterpret_cast<const uChar*>(*h) + 4;
    for (int32 i = 0; i < CPCount(*h); ++i) {
        if (compare(key, p) == 0) return i;
        p += p[0] + 1;
    }
    return -1;
}

// ---- Wildcards -------------------------------------------------------------------

Bool32 StrFitsPattern(const uChar* pattern, const uChar* text, int32 patternLen, int32 textLen, StrNCmpProc compare,
                      int32 escape, int32 separator) {
    return StrMatchPattern(pattern, text, patternLen, textLen, compare, escape, separator);
}

Bool32 StrMatchPattern(const uChar* pattern, const uChar* text, int32 patternLen, int32 textLen, StrNCmpProc compare,
                       int32 escape, int32 separator) {
    try {
        return MatchPattern(pattern, text, patternLen, textLen, compare, escape, separator) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0; // no room for the two rows of text positions
    }
}

int32 FindMatchCh(const uChar* pattern, int32 patternLen, int32 escape) {
    if (!pattern || patternLen <= 0) return -1;
    return FindSpecial(pattern, 0, patternLen, EscapeChar(escape));
}

// ---- Line ends -------------------------------------------------------------------

MgErr StrHConvertToNative(UHandle h, int32 start, int32 zone, Bool32 wide) {
    if (!CheckConvertArgs(h, "StrHConvertToNative")) return kMgErrArg;
    int32 size = ZoneGetSize(zone, h);
    if (start < 0 || start > size) return kMgErrArg;
    int32 unit = wide ? 2 : 1;
    int32 n = (size - start) / unit;
    int32 rest = (size - start) - n * unit; // an odd trailing byte of wide text stays last

    const uChar* src = *h + start;
    int32 singles = 0;
    for (int32 i = 0; i < n;) {
        if (!IsEol(ReadUnit(src, i, unit))) {
            ++i;
            continue;
        }
        int32 len = EolLength(src, i, n, unit);
        singles += (len == 1);
        i += len;
    }

    // The text is rebuilt aside and copied back: pairing is decided from the
    // front (CR LF CR is a pair and a single), which a backward in-place pass
    // could not see.
    std::vector<uChar> out;
    try {
        out.resize(size_t(n + singles) * unit + rest);
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    int32 o = 0;
    for (int32 i = 0; i < n;) {
        uInt32 c = ReadUnit(src, i, unit);
        if (!IsEol(c)) {
            WriteUnit(out.data(), o++, unit, c);
            ++i;
            continue;
        }
        WriteUnit(out.data(), o++, unit, kCR);
        WriteUnit(out.data(), o++, unit, kLF);
        i += EolLength(src, i, n, unit);
    }
    if (rest) out[size_t(o) * unit] = src[n * unit];

    int32 newSize = start + int32(out.size());
    if (newSize != size) {
        if (MgErr err = ZoneSetSize(zone, h, newSize)) return err;
    }
    if (!out.empty()) std::memcpy(*h + start, out.data(), out.size());
    return kMgErrNone;
}

MgErr StrHConvertFromNative(UHandle h, int32 start, int32 zone, Bool32 wide) {
    if (!CheckConvertArgs(h, "StrHConvertFromNative")) return kMgErrArg;
    int32 size = ZoneGetSize(zone, h);
    if (start < 0 || start > size) return kMgErrArg;
    int32 unit = wide ? 2 : 1;
    int32 n = (size - start) / unit;
    int32 rest = (size - start) - n * unit;

    // The output never outruns the input, so the text is compacted in place.
    uChar* p = *h + start;
    int32 o = 0;
    for (int32 i = 0; i < n;) {
        uInt32 c = ReadUnit(p, i, unit);
        if (!IsEol(c)) {
            WriteUnit(p, o++, unit, c);
            ++i;
            continue;
        }
        int32 len = EolLength(p, i, n, unit);
        WriteUnit(p, o++, unit, kLF);
        i += len;
    }
    if (rest) p[o * unit] = p[n * unit];
    int32 newSize = start + o * unit + rest;
    if (newSize == size) return kMgErrNone;
    return ZoneSetSize(zone, h, newSize);
}
