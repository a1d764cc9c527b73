// The lexical grammar of format and scan strings: specifiers as the
// formatter and the scanner read them, character sets. Stateless; every
// parser is bounded by the end of the format.

#include "qxsource/typeddata/fmtgrammar.h"

#include "mgsource/text/sprintf.h"

namespace qxfmt {

const char* SkipCharSet(const char* p, const char* end, const char** membersBegin, const char** membersEnd) {
    const char* q = p;
    if (q < end && *q == '^') ++q;
    if (q < end && *q == ']') ++q; // a "]" first is a member
    while (q < end && *q != ']') {
        if (*q == '\\')
            ParseEscapedChar(&q, end);
        else
            ++q;
    }
    if (q >= end) return nullptr;
    *membersBegin = p;
    *membersEnd = q;
    return q + 1;
}

namespace {

// The size letter, then a character set or the conversion character.
template <class Conv> const char* ParseConversion(const char* p, const char* end, Conv* s) {
    if (p < end && (*p == 'l' || *p == 'L' || *p == 'h')) ++p;
    if (p >= end) return nullptr;
    if (*p == '[') {
        s->charSet = true;
        s->conv = '[';
        return SkipCharSet(p + 1, end, &s->setBegin, &s->setEnd);
    }
    s->conv = *p;
    return p + 1;
}

} // namespace

const char* ParseFmtSpec(const char* p, const char* end, FmtSpec* s) {
    for (; p < end; ++p) {
        const char c = *p;
        if (c == '-')
            s->left = true;
        else if (c == '+')
            s->plus = true;
        else if (c == '^')
            s->caret = true;
        else if (c == '0')
            s->zero = true;
        else if (c == '#')
            s->hash = true;
        else
            break;
    }
    s->width = ReadCount(&p, end);
    if (p < end && (*p == '.' || *p == '_')) {
        s->sig = *p == '_';
        ++p;
        s->precision = ReadCount(&p, end);
    }
    if (p < end && *p == '{') {
        const char* close = static_cast<const char*>(std::memchr(p + 1, '}', size_t(end - (p + 1))));
        if (!close) return nullptr;
        s->hasUnit = true;
        s->unit = p + 1;
        const int32 n = int32(close - (p + 1));
        s->unitLen = n > kMaxUnitText ? kMaxUnitText : n;
        p = close + 1;
    }
    return ParseConversion(p, end, s);
}

const char* ParseScanSpec(const char* p, const char* end, ScanSpec* s) {
    if (p < end && *p == '-') ++p;
    s->width = ReadCount(&p, end);
    if (p < end && *p == '.') {
        ++p;
        ReadCount(&p, end);
    }
    return ParseConversion(p, end, s);
}

void BuildCharSet(const char* begin, const char* end, bool member[256]) {
    bool complement = false;
    const char* p = begin;
    if (p < end && *p == '^') {
        complement = true;
        ++p;
    }
    // Decode the members first: an escaped "-" is a plain member.
    uChar items[1024];
    bool dash[1024];
    int32 n = 0;
    while (p < end && n < 1024) {
        const bool escaped = *p == '\\';
        const char c = ParseEscapedChar(&p, end);
        items[n] = uChar(c);
        dash[n] = !escaped && c == '-';
        ++n;
    }
    for (int32 i = 0; i < 256; ++i)
        member[i] = false;
    for (int32 i = 0; i < n; ++i) {
        if (dash[i] && i > 0 && i + 1 < n) {
            const uChar lo = items[i - 1], hi = items[i + 1];
            for (int32 c = lo; c <= hi; ++c) // a descending range adds nothing
                member[c] = true;
            ++i;
            continue;
        }
        member[items[i]] = true;
    }
    if (complement)
        for (int32 i = 0; i < 256; ++i)
            member[i] = !member[i];
}

} // namespace qxfmt
