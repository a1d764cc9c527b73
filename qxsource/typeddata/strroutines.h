// The string routines of the diagram that compiled VI code calls through the
// callback table: picking a line, arrays to and from spreadsheet strings,
// the pattern compiler and matcher, token scanning, matching against a list
// of strings or a true/false pair, character classes, substring comparison
// and long to short or NUL-terminated string conversions.
//
// Texts are (pointer, length) pairs or long-string handles. A text handed
// back as a remainder or a match goes through SetRemainingString (scanstr.h):
// the output may be a long-string handle variable (copied) or, with the top
// bit of the output pointer set, a substring record that refers to the input.
//
//     LStrHandle code = nullptr;
//     CompilePattern(6, "^ab+c?", &code);
//     int32 past = 0;
//     MatchPattern(&code, len, text, 0, nullptr, &match, nullptr, &past);
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

struct GenCodeEntry;
struct QXSubString;

// ---- Patterns -------------------------------------------------------------------------------

// Pattern sources longer than this are refused (1): the matcher's memory and
// time grow with the pattern, and its compiled form must stay small.
constexpr int32 kQxPatternMaxSource = 0x10000;
// The longest compiled pattern the matcher accepts (the compiler's room for
// the longest source).
constexpr int32 kQxPatternMaxCompiled = 2 * kQxPatternMaxSource + 10;

// Compiles (src, len) into out (room bytes, at least 2 * len + 10); answers
// the compiled length including the terminating NUL, or -1 when the room is
// short.
int32 QxCompilePatternText(const uChar* src, int32 len, uChar* out, int32 room);

// Outcome of one search.
struct QxPatternResult {
    int32 start = -1; // -1: no match
    int32 end = -1;
    int64 steps = 0; // matcher steps taken (bounded by a constant times instructions x text)
    int32 instructions = 0;
};
// Searches text from offset with a compiled pattern: 0 (the result says
// whether it matched), or 1 when the compiled pattern is longer than
// kQxPatternMaxCompiled.
MgErr QxPatternSearch(const uChar* code, int32 codeLen, const uChar* text, int32 len, int32 offset,
                      QxPatternResult* result);

// ---- Spreadsheet strings ------------------------------------------------------------------

// Reading a spreadsheet string walks the text twice (count, then fill); these
// are the counts of the first walk.
struct QxSheetShape {
    int32 pages = 0;
    int32 rows = 0; // per page
    int32 cols = 0;
};
// The shape a text has for an array of ndims dimensions (line ends end rows
// for ndims >= 2; pages for ndims >= 3).
QxSheetShape QxSpreadsheetShape(const char* text, int32 len, const char* delim, int32 delimLen, int32 ndims);

extern "C" {
// Slot 584.
QX_CALLBACK MgErr PickLine(int32 prefixLen, const char* prefix, int32 lineIndex, int32 textLen, const char* text,
                           LStrHandle* out) noexcept;
// Slot 549: view is {pointer to the first element, per dimension {int32
// size, int32 byte stride}}.
QX_CALLBACK MgErr ArrayToSpreadsheetString(const void* view, const TD* arrayTD, int32 fmtLen, const char* fmt,
                                           LStrHandle* out, int32 delimLen, const char* delim) noexcept;
// Slot 550.
QX_CALLBACK MgErr SpreadsheetStringToArray(int32 len, const char* text, int32 fmtLen, const char* fmt,
                                           const TD* arrayTD, UHandle* out, int32 delimLen, const char* delim) noexcept;
// Slot 581.
QX_CALLBACK MgErr CompilePattern(int32 len, const char* pattern, LStrHandle* out) noexcept;
// Slot 580: before, match and after are remaining-string outputs.
QX_CALLBACK MgErr MatchPattern(LStrHandle* compiled, int32 len, const char* text, int32 offset, void* before,
                               void* match, void* after, int32* offsetPast) noexcept;
// Slot 579: delimiters and operators are array handles of long-string
// handles; cache is a QxTokenCache or null.
QX_CALLBACK MgErr ScanStringForTokens(const char* text, int32 len, UHandle delimiters, UHandle operators, int32* offset,
                                      int32 allowEmpty, LStrHandle* token, int32* tokenIndex, void* cache) noexcept;
// A strided list of string handles.
struct QxStrListView {
    LStrHandle* base;
    int32 count;
    int32 stride; // bytes
};
// Slot 585.
QX_CALLBACK MgErr MatchFirstString(int32 len, const char* text, const QxStrListView* list, int32* index,
                                   void* rest) noexcept;
// Slot 586.
QX_CALLBACK MgErr MatchTrueFalseString(int32 len, const char* text, int32 trueLen, const char* trueText, int32 falseLen,
                                       const char* falseText, uInt8* result, void* rest) noexcept;
// Slot 574.
QX_CALLBACK int32 CharClass(uInt8 c) noexcept;
// Slot 563.
QX_CALLBACK int32 SubstringCompare(const QXSubString* a, const QXSubString* b) noexcept;
// Slots 516 and 517.
QX_CALLBACK MgErr LStrToStrHandle(LStrHandle* src, void* dest, uInt32 flags) noexcept;
QX_CALLBACK MgErr StrToLStrHandle(void* src, LStrHandle* dest, uInt32 flags) noexcept;
}

// Flags of LStrToStrHandle and StrToLStrHandle.
constexpr uInt32 kQxStrPascal = 1; // a short string (else NUL-terminated)
constexpr uInt32 kQxStrDirect = 2; // a plain buffer (else a handle)

// The token scanner's cache, owned by the caller: built on the first call
// (when its three handles are null) and reused.
struct QxTokenCache {
    UHandle delimOrder; // int32 delimiter indices sorted by text
    UHandle operOrder;  // int32 operator indices sorted by text
    UHandle firstByte;  // 2 x 256 int32: per first byte, whether a delimiter / an operator can begin there
    int32 firstPercent; // index of the first operator holding a "%", or -1
};
static_assert(sizeof(void*) != 4 || sizeof(QxTokenCache) == 16);
// Frees the cache's handles.
void QxTokenCacheDispose(QxTokenCache* cache);

// The registration lists (patterns 580-581; spreadsheet strings 549-550;
// the other routines).
const GenCodeEntry* PatternGenCodeList(int32* count);
const GenCodeEntry* SpreadsheetGenCodeList(int32* count);
const GenCodeEntry* StrRoutinesGenCodeList(int32* count);
