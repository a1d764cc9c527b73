// The lexical grammar shared by format into string, its checker and size
// bound, and scan from string: conversion specifiers as the formatter and as
// the scanner read them, character sets, and the argument block.
//
// Every parser here takes the end of the format and never reads at or past
// it; a specifier that the format ends inside is reported as incomplete.
// Numbers in the format saturate instead of overflowing.
#pragma once

#include <cstring>

#include "qxdata/td.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxtypes.h"

namespace qxfmt {

// The target's end-of-line sequence.
inline constexpr char kEOL[] = "\r\n";
inline constexpr int32 kEOLLen = 2;

// Unit texts longer than this are cut.
inline constexpr int32 kMaxUnitText = 255;

// A conversion specifier as the formatter reads it.
struct FmtSpec {
    bool left = false;  // "-"
    bool plus = false;  // "+"
    bool caret = false; // "^"
    bool zero = false;  // "0"
    bool hash = false;  // "#"
    bool sig = false;   // "_" instead of "."
    int32 width = 0;
    int32 precision = -1;
    bool hasUnit = false;
    const char* unit = nullptr;
    int32 unitLen = 0;
    bool charSet = false;
    const char* setBegin = nullptr; // members, between "[" and "]"
    const char* setEnd = nullptr;
    char conv = 0;
};

// A conversion specifier as the scanner reads it.
struct ScanSpec {
    int32 width = 0; // 0 when absent
    bool charSet = false;
    const char* setBegin = nullptr;
    const char* setEnd = nullptr;
    char conv = 0;
};

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

inline char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Decimal digits at *p, saturating at INT32_MAX.
inline int32 ReadCount(const char** p, const char* end) {
    int64 v = 0;
    while (*p < end && IsDigit(**p)) {
        if (v < 0x7FFFFFFF) v = v * 10 + (**p - '0');
        ++*p;
    }
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : int32(v);
}

// From just after "[" to just after the closing "]" of a character set; null
// when the format ends first.
const char* SkipCharSet(const char* p, const char* end, const char** membersBegin, const char** membersEnd);

// Parses the specifier whose "%" lies just before p; answers the position
// after it, or null when the format ends inside it (no conversion character,
// an open unit text or character set).
const char* ParseFmtSpec(const char* p, const char* end, FmtSpec* s);
const char* ParseScanSpec(const char* p, const char* end, ScanSpec* s);

// The 256-entry membership table of a character set's members ("^" first
// complements; "]" first is a member; escapes decoded; ascending ranges).
void BuildCharSet(const char* begin, const char* end, bool member[256]);

// The argument block: an int32 index cell followed by the pairs.
inline ArgPair ArgAt(const int32* block, int32 i) {
    ArgPair a;
    std::memcpy(&a, reinterpret_cast<const uChar*>(block + 1) + size_t(i) * sizeof(ArgPair), sizeof a);
    return a;
}
inline void SetIndexCell(int32* block, int32 v) {
    if (block) std::memcpy(block, &v, 4);
}

// The effective type code of an argument (wrappers skipped), 0 for none.
inline int32 EffectiveCode(const TD* td) {
    if (!td) return 0;
    const int32 t = TDCode(td);
    return t == NamedTypeWrapper ? TDCode(TDSkipWrapper(td)) : t; // most are not wrapped
}

inline bool IsStringLike(int32 t) {
    return t == kTDString || t == kTDChannelTag || t == kTDSubString || t == kTDPath;
}

} // namespace qxfmt
