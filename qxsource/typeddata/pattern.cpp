// The pattern compiler and matcher behind the match-pattern node (slots 580
// and 581). Keeps no state and takes no lock; calls the escape decoder of the
// printf engine and SetRemainingString for its outputs.
//
// Compiled form: a long string of opcodes ending in a NUL that its length
// counts. "X" first: anchored at the search position; " ": end of text; "(":
// any byte; "0" n set: one byte of a set, n counting itself and the set
// bytes; "`" c: the byte c. A repeated element has its opcode raised by 1
// (zero or more), 2 (one or more) or 4 (zero or one). Set bytes (our own
// layout, never read by compiled code): a flags byte (1 complemented, 2
// control bytes below 32 excluded, 4 a 32-byte bitmap follows) and either the
// bitmap or ascending {low, high} runs of members. Every source byte becomes
// at most two compiled bytes, so the compiled form fits in 2 x length + 10.
//
// Matching keeps the greedy, backing-off answer of a backtracking matcher
// (repeated elements take as much as they can and give back one byte at a
// time until the rest matches; the leftmost start wins), but computes it
// without backtracking: the pattern becomes a small program of byte tests,
// prioritised splits and jumps, run by a thread-list simulation that keeps
// at most one thread per instruction and carries each thread's start. Every
// text position is visited once with at most two passes over the program,
// so time is bounded by (instructions x text) whatever the pattern, and
// nothing recurses.
//
// Invariants:
//  1. A compiled pattern from outside is decoded within its length; an
//     operand that runs past it, an opcode above 100 or one without meaning
//     makes a pattern that never matches.
//  2. A thread list holds each instruction at most once per text position
//     (the generation marks), and the lists are in priority order.

#include <array>
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/scanstr.h"
#include "qxsource/typeddata/strroutines.h"
#include "qxsource/typeddata/typedviews.h"

namespace {

// ---- Opcodes ---------------------------------------------------------------------------------

constexpr uChar kOpAnchor = 'X';
constexpr uChar kOpEnd = ' ';
constexpr uChar kOpAny = '(';
constexpr uChar kOpSet = '0';
constexpr uChar kOpByte = '`';
constexpr uChar kOpFirstInvalid = 101;

constexpr uChar kRepStar = 1;
constexpr uChar kRepPlus = 2;
constexpr uChar kRepOpt = 4;

constexpr uChar kSetComplement = 1;
constexpr uChar kSetNoControls = 2;
constexpr uChar kSetBitmap = 4;
// Run lists up to this many runs are shorter than the bitmap.
constexpr int32 kMaxRuns = 16;

enum class CharKind { kOther, kDigit, kUpper, kLower };

CharKind KindOf(uChar c) {
    if (c >= '0' && c <= '9') return CharKind::kDigit;
    if (c >= 'A' && c <= 'Z') return CharKind::kUpper;
    if (c >= 'a' && c <= 'z') return CharKind::kLower;
    return CharKind::kOther;
}

// One member of a set at p (before end), escapes decoded.
uChar SetMember(const char** p, const char* end) {
    return uChar(ParseEscapedChar(p, end));
}

// Parses the set whose "[" lies just before p. Answers the position after the
// closing "]", or null when the pattern ends first.
const char* ParseSet(const char* p, const char* end, bool member[256], uChar* flags) {
    *flags = 0;
    std::memset(member, 0, 256);
    if (p < end && (*p == '^' || *p == '~')) {
        *flags = *p == '^' ? uChar(kSetComplement | kSetNoControls) : kSetComplement;
        ++p;
    }
    bool first = true;
    while (p < end && (first || *p != ']')) {
        first = false;
        const uChar lo = SetMember(&p, end);
        // A range needs "-" and a high end that is not the closing "]".
        if (p + 1 < end && *p == '-' && p[1] != ']') {
            const char* q = p + 1;
            const uChar hi = SetMember(&q, end);
            if (KindOf(lo) != CharKind::kOther && KindOf(lo) == KindOf(hi) && lo <= hi) {
                for (int32 c = lo; c <= hi; ++c)
                    member[c] = true;
                p = q;
                continue;
            }
        }
        member[lo] = true;
    }
    return p < end ? p + 1 : nullptr;
}

// Writes the set opcode; answers the bytes written.
int32 EmitSet(const bool member[256], uChar flags, uChar* out) {
    int32 runs = 0;
    for (int32 c = 0; c < 256; ++c)
        if (member[c] && (c == 0 || !member[c - 1])) ++runs;
    int32 o = 0;
    out[o++] = kOpSet;
    if (runs > kMaxRuns) {
        out[o++] = 34;
        out[o++] = uChar(flags | kSetBitmap);
        std::memset(out + o, 0, 32);
        for (int32 c = 0; c < 256; ++c)
            if (member[c]) out[o + c / 8] |= uChar(1u << (c % 8));
        return o + 32;
    }
    out[o++] = uChar(2 + 2 * runs);
    out[o++] = flags;
    for (int32 c = 0; c < 256; ++c) {
        if (!member[c] || (c > 0 && member[c - 1])) continue;
        int32 e = c;
        while (e + 1 < 256 && member[e + 1])
            ++e;
        out[o++] = uChar(c);
        out[o++] = uChar(e);
    }
    return o;
}

bool IsRepeatChar(char c) {
    return c == '*' || c == '+' || c == '?';
}

uChar RepeatOf(char c) {
    return c == '*' ? kRepStar : c == '+' ? kRepPlus : kRepOpt;
}

// ---- The program ---------------------------------------------------------------------------------

enum class Op : uInt8 { kByte, kAny, kSet, kEnd, kSplit, kJump, kMatch };

struct Inst {
    Op op;
    uChar byte; // kByte
    int32 x;    // kSet: the table; kSplit, kJump: the preferred target
    int32 y;    // kSplit: the other target
};

using ByteTable = std::array<bool, 256>;

// A buffer of n elements kept inline when small, so that a search of a short
// pattern allocates nothing (matching runs once per match found, often
// thousands of times over one text).
template <class T, size_t N> class Scratch {
public:
    explicit Scratch(size_t n) {
        if (n > N) {
            mHeap.resize(n);
            mP = mHeap.data();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T& operator[](size_t i) { return mP[i]; }
    const T& operator[](size_t i) const { return mP[i]; }

private:
    T mInline[N];
    std::vector<T> mHeap;
    T* mP = mInline;
};

constexpr size_t kInlineInsts = 96;
constexpr size_t kInlineSets = 4;
// Leading literal bytes searched for as a whole before the machine runs.
constexpr int32 kMaxPrefix = 32;

struct Program {
    // An element takes at most three instructions; one more for the match.
    explicit Program(int32 codeLen) : code(size_t(3 * codeLen + 2)), sets(size_t(codeLen / 3 + 1)) {}
    Scratch<Inst, kInlineInsts> code;
    int32 count = 0;
    Scratch<ByteTable, kInlineSets> sets;
    int32 setCount = 0;
    bool anchored = false;
    bool never = false; // a malformed element: nothing matches
    // The literal bytes every match begins with (unrepeated literals first).
    uChar prefix[kMaxPrefix];
    int32 prefixLen = 0;
    bool prefixOpen = true;

    void Push(const Inst& in) { code[size_t(count++)] = in; }
};

// Decodes a set's operands (n counts itself) into a table; false when they
// are malformed.
bool DecodeSet(const uChar* ops, int32 n, ByteTable* t) {
    if (n < 2) return false;
    const uChar flags = ops[1];
    bool* member = t->data();
    if (flags & kSetBitmap) {
        if (n != 34) return false;
        for (int32 c = 0; c < 256; ++c)
            member[c] = (ops[2 + c / 8] >> (c % 8)) & 1;
    } else {
        if (n % 2) return false;
        std::memset(member, 0, 256);
        for (int32 i = 2; i < n; i += 2)
            if (ops[i] <= ops[i + 1]) std::memset(member + ops[i], 1, size_t(ops[i + 1] - ops[i] + 1));
    }
    if (flags & kSetComplement) {
        for (int32 c = 0; c < 256; ++c)
            member[c] = !member[c];
        if (flags & kSetNoControls) std::memset(member, 0, 32);
    }
    return true;
}

// Appends the instructions of one element (test = the byte-test
// instruction) with its repetition.
void EmitElement(Program* p, const Inst& test, uChar rep) {
    const int32 at = p->count;
    switch (rep) {
    case 0:
        p->Push(test);
        break;
    case kRepStar: // at: split at+1, at+3; at+1: test; at+2: jump at
        p->Push({Op::kSplit, 0, at + 1, at + 3});
        p->Push(test);
        p->Push({Op::kJump, 0, at, 0});
        break;
    case kRepPlus: // at: test; at+1: split at, at+2
        p->Push(test);
        p->Push({Op::kSplit, 0, at, at + 2});
        break;
    default: // kRepOpt: at: split at+1, at+2; at+1: test
        p->Push({Op::kSplit, 0, at + 1, at + 2});
        p->Push(test);
        break;
    }
}

void Decode(const uChar* code, int32 len, Program* p) {
    // The terminating NUL is not an opcode (set operands and literals may
    // hold a zero byte, so the length decides, not the first NUL).
    if (len > 0 && code[len - 1] == 0) --len;
    int32 i = 0;
    if (len > 0 && code[0] == kOpAnchor) {
        p->anchored = true;
        i = 1;
    }
    while (i < len && !p->never) {
        const uChar b = code[i];
        if (b == kOpEnd) {
            p->Push({Op::kEnd, 0, 0, 0});
            ++i;
            p->prefixOpen = false;
            continue;
        }
        uChar base = 0;
        if (b >= kOpAny && b <= kOpAny + 4)
            base = kOpAny;
        else if (b >= kOpSet && b <= kOpSet + 4)
            base = kOpSet;
        else if (b >= kOpByte && b < kOpFirstInvalid)
            base = kOpByte;
        const uChar rep = uChar(b - base);
        if (!base || (rep != 0 && rep != kRepStar && rep != kRepPlus && rep != kRepOpt)) {
            p->never = true;
            break;
        }
        Inst test{Op::kAny, 0, 0, 0};
        if (base == kOpByte) {
            if (i + 1 >= len) {
                p->never = true;
                break;
            }
            test = {Op::kByte, code[i + 1], 0, 0};
            i += 2;
        } else if (base == kOpSet) {
            const int32 n = i + 1 < len ? code[i + 1] : 0;
            if (n < 2 || i + n >= len || !DecodeSet(code + i + 1, n, &p->sets[size_t(p->setCount)])) {
                p->never = true;
                break;
            }
            test = {Op::kSet, 0, p->setCount++, 0};
            i += 1 + n;
        } else {
            ++i;
        }
        if (p->prefixOpen && test.op == Op::kByte && rep == 0 && p->prefixLen < kMaxPrefix)
            p->prefix[p->prefixLen++] = test.byte;
        else
            p->prefixOpen = false;
        EmitElement(p, test, rep);
    }
    p->Push({Op::kMatch, 0, 0, 0});
}

bool Accepts(const Program& p, const Inst& in, uChar c) {
    switch (in.op) {
    case Op::kByte:
        return c == in.byte;
    case Op::kAny:
        return true;
    case Op::kSet:
        return p.sets[size_t(in.x)][c];
    default:
        return false;
    }
}

// The thread-list simulation.
class Machine {
public:
    Machine(const Program& p, const uChar* text, int32 len)
        : mP(p), mText(text), mLen(len), mListA(size_t(p.count)), mListB(size_t(p.count)), mMark(size_t(p.count)),
          mStack(size_t(2 * p.count + 1)) {
        for (int32 i = 0; i < p.count; ++i)
            mMark[size_t(i)] = -1;
        if (!p.anchored) BuildFirstBytes();
    }

    void Run(int32 offset, QxPatternResult* r) {
        int32 pos = offset;
        bool matched = false;
        Thread* cur = &mListA[0];
        Thread* next = &mListB[0];
        int32 nCur = 0;
        for (;;) {
            // A fresh list starts a new generation; a list built by the last
            // step shares its generation with the seed added below.
            if (nCur == 0) ++mGen;
            const bool mayStart = !matched && (mP.anchored ? pos == offset : pos < mLen);
            if (mayStart && nCur == 0 && mFilter) {
                pos = SkipToCandidate(pos);
                if (pos >= mLen) break;
            }
            if (mayStart) AddThread(cur, &nCur, 0, pos, pos);
            if (nCur == 0) {
                if (matched || mP.anchored || pos >= mLen) break;
                ++pos;
                continue;
            }
            ++mGen;
            int32 nNext = 0;
            for (int32 k = 0; k < nCur; ++k) {
                const Thread t = cur[k];
                const Inst& in = mP.code[size_t(t.pc)];
                ++mSteps;
                if (in.op == Op::kMatch) {
                    matched = true;
                    r->start = t.start;
                    r->end = pos;
                    break; // the threads after this one have lower priority
                }
                if (pos < mLen && Accepts(mP, in, mText[pos])) AddThread(next, &nNext, t.pc + 1, t.start, pos + 1);
            }
            std::swap(cur, next);
            nCur = nNext;
            if (pos >= mLen) break;
            ++pos;
        }
        r->steps = mSteps;
    }

private:
    struct Thread {
        int32 pc;
        int32 start;
    };

    // Follows splits, jumps and the end test from pc in priority order and
    // appends the byte tests and the match reached to the list. Every
    // instruction is expanded once per generation, so the stack never holds
    // more than two entries per instruction.
    void AddThread(Thread* list, int32* n, int32 pc, int32 start, int32 pos) {
        int32 sp = 0;
        mStack[size_t(sp++)] = pc;
        while (sp > 0) {
            const int32 at = mStack[size_t(--sp)];
            ++mSteps;
            if (mMark[size_t(at)] == mGen) continue;
            mMark[size_t(at)] = mGen;
            const Inst& in = mP.code[size_t(at)];
            switch (in.op) {
            case Op::kSplit:
                mStack[size_t(sp++)] = in.y;
                mStack[size_t(sp++)] = in.x;
                break;
            case Op::kJump:
                mStack[size_t(sp++)] = in.x;
                break;
            case Op::kEnd:
                if (pos == mLen) mStack[size_t(sp++)] = at + 1;
                break;
            default:
                list[(*n)++] = {at, start};
                break;
            }
        }
    }

    // The first position from pos where a match can begin: where the
    // literal prefix occurs, or a byte a match can begin with.
    int32 SkipToCandidate(int32 pos) {
        if (mP.prefixLen > 0) {
            const uChar first = mP.prefix[0];
            const size_t rest = size_t(mP.prefixLen - 1);
            while (pos <= mLen - mP.prefixLen) {
                const void* hit = std::memchr(mText + pos, first, size_t(mLen - mP.prefixLen + 1 - pos));
                if (!hit) return mLen;
                pos = int32(static_cast<const uChar*>(hit) - mText);
                if (std::memcmp(mText + pos + 1, mP.prefix + 1, rest) == 0) return pos;
                ++pos;
            }
            return mLen;
        }
        while (pos < mLen && !mFirst[mText[pos]])
            ++pos;
        return pos;
    }

    // The bytes a match can begin with: the union of the byte tests that a
    // thread started anywhere but at the end reaches first. No filter when a
    // match may be empty or begin with any byte.
    void BuildFirstBytes() {
        if (mP.prefixLen > 0) {
            mFilter = true;
            return;
        }
        int32 n = 0;
        ++mGen;
        AddThread(&mListA[0], &n, 0, 0, mLen + 1);
        ++mGen;
        std::memset(mFirst, 0, sizeof mFirst);
        for (int32 k = 0; k < n; ++k) {
            const Inst& in = mP.code[size_t(mListA[size_t(k)].pc)];
            if (in.op == Op::kByte)
                mFirst[in.byte] = true;
            else if (in.op == Op::kSet)
                for (int32 c = 0; c < 256; ++c)
                    mFirst[c] = mFirst[c] || mP.sets[size_t(in.x)][size_t(c)];
            else
                return; // any byte, or the match itself
        }
        mFilter = true;
    }

    const Program& mP;
    const uChar* mText;
    int32 mLen;
    Scratch<Thread, kInlineInsts> mListA, mListB;
    Scratch<int32, kInlineInsts> mMark;
    Scratch<int32, 2 * kInlineInsts + 1> mStack;
    int32 mGen = 0;
    int64 mSteps = 0;
    bool mFilter = false;
    bool mFirst[256];
};

} // namespace

int32 QxCompilePatternText(const uChar* src, int32 len, uChar* out, int32 room) {
    if (len < 0 || (len > 0 && !src) || !out || room < int64(2) * len + 10) return -1;
    const char* p = reinterpret_cast<const char*>(src);
    const char* end = p + len;
    int32 o = 0;
    int32 last = -1; // the opcode a repetition may raise
    if (p < end && *p == '^') {
        out[o++] = kOpAnchor;
        ++p;
    }
    while (p < end) {
        const char c = *p;
        if (c == '$' && p + 1 == end) {
            out[o++] = kOpEnd;
            ++p;
            last = -1;
            continue;
        }
        if (IsRepeatChar(c) && last >= 0) {
            out[last] = uChar(out[last] + RepeatOf(c));
            last = -1;
            ++p;
            continue;
        }
        if (c == '.') {
            last = o;
            out[o++] = kOpAny;
            ++p;
            continue;
        }
        if (c == '[') {
            bool member[256];
            uChar flags;
            if (const char* after = ParseSet(p + 1, end, member, &flags)) {
                last = o;
                o += EmitSet(member, flags, out + o);
                p = after;
                continue;
            }
            // An unclosed "[" is an ordinary byte.
        }
        const uChar lit = c == '\\' ? uChar(ParseEscapedChar(&p, end)) : uChar(*p++);
        // A repetition byte taken as a literal is not repeated by the next
        // one either: that one follows another repetition byte.
        last = IsRepeatChar(c) ? -1 : o;
        out[o++] = kOpByte;
        out[o++] = lit;
    }
    out[o++] = 0;
    return o;
}

MgErr QxPatternSearch(const uChar* code, int32 codeLen, const uChar* text, int32 len, int32 offset,
                      QxPatternResult* result) {
    *result = QxPatternResult{};
    if (codeLen > kQxPatternMaxCompiled) return kMgErrArg;
    if (codeLen < 0 || (codeLen > 0 && !code) || len < 0 || (len > 0 && !text)) return kMgErrArg;
    if (offset < 0) offset = 0;
    Program prog(codeLen);
    Decode(code, codeLen, &prog);
    result->instructions = prog.count;
    if (prog.never || offset > len) return kMgErrNone;
    Machine m(prog, text, len);
    m.Run(offset, result);
    return kMgErrNone;
}

extern "C" {

MgErr CompilePattern(int32 len, const char* pattern, LStrHandle* out) noexcept {
    if (!out || len < 0 || (len > 0 && !pattern)) return kMgErrArg;
    if (len > kQxPatternMaxSource) {
        DPrintf("CompilePattern: pattern of %d bytes is too large", int(len));
        return kMgErrArg;
    }
    const int32 room = 2 * len + 10;
    if (MgErr err = LStrSetLen(out, room)) return err;
    LStrHandle h;
    std::memcpy(&h, out, sizeof h);
    const int32 n = QxCompilePatternText(reinterpret_cast<const uChar*>(pattern), len, (*h)->str, room);
    (*h)->cnt = n;
    return kMgErrNone;
}

MgErr MatchPattern(LStrHandle* compiled, int32 len, const char* text, int32 offset, void* before, void* match,
                   void* after, int32* offsetPast) noexcept {
    if (len < 0 || (len > 0 && !text)) return kMgErrArg;
    LStrHandle h = nullptr;
    if (compiled) std::memcpy(&h, compiled, sizeof h);
    const int32 codeLen = LStrLenH(h);
    QxPatternResult r;
    const MgErr err =
        QxPatternSearch(codeLen ? (*h)->str : nullptr, codeLen, reinterpret_cast<const uChar*>(text), len, offset, &r);
    if (err || r.start < 0) {
        if (offsetPast) *offsetPast = -1;
        MgErr e = SetRemainingString(len, text, before);
        if (MgErr e2 = SetRemainingString(0, text, match); !e) e = e2;
        if (MgErr e3 = SetRemainingString(0, text, after); !e) e = e3;
        return err ? err : e;
    }
    if (offsetPast) *offsetPast = r.end;
    MgErr e = SetRemainingString(r.start, text, before);
    if (MgErr e2 = SetRemainingString(r.end - r.start, text + r.start, match); !e) e = e2;
    if (MgErr e3 = SetRemainingString(len - r.end, text + r.end, after); !e) e = e3;
    return e;
}

} // extern "C"

const GenCodeEntry* PatternGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {580, GenCodeProcOf(&MatchPattern)},
        {581, GenCodeProcOf(&CompilePattern)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
