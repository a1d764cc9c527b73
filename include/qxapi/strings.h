// String routines, as external code calls them.
//
// String utilities of the manager layer: short strings (PStr), long strings
// (LStr in an LStrHandle), C strings, concatenated short-string lists (CPStr),
// the wildcard matcher and line-end conversion.
//
// All routines are plain procedures without state and without locks: the
// strings and handles belong to the caller. Case conversion uses fixed ASCII
// tables, never the process locale.
//
// Comparison results are the difference of the first differing bytes
// (unsigned, or case-folded), else the difference of the lengths; 0 means
// equal. Long strings created here live in the DS zone unless a routine takes
// a zone flag (non-zero: AZ zone, zero: DS zone).
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// Comparison callback of the wildcard matcher: compares at most n bytes of a
// and b (StrNCaseCmp is the default).
using StrNCmpProc = int32 (*)(ConstCStr a, ConstCStr b, int32 n);

// Comparison callback of CPStrFind: (key, element) -> 0 when they match.
using PStrCmpProc = int32 (*)(ConstPStr key, ConstPStr element);

extern "C" {

// ---- Short strings --------------------------------------------------------
// A PStr holds at most 255 bytes; producing one from longer text truncates
// silently. A null PStr argument reads as the empty string.
QX_EXPORT PStr PStrCpy(PStr dst, ConstPStr src);
// Copies min(len+1, n) bytes (n counts the length byte) and sets the length
// to that count minus 1. n <= 0 leaves dst as it is.
QX_EXPORT PStr PStrNCpy(PStr dst, ConstPStr src, int32 n);
// Appends src; the sum is cut to 255. Returns the new length.
QX_EXPORT int32 PStrCat(PStr dst, ConstPStr src);
QX_EXPORT int32 PStrCmp(ConstPStr a, ConstPStr b);
QX_EXPORT int32 PStrCaseCmp(ConstPStr a, ConstPStr b);
// The same on the pointed-to strings: comparison callbacks for QSort over
// arrays of PStr pointers.
QX_EXPORT int32 PPStrCmp(const ConstPStr* a, const ConstPStr* b);
QX_EXPORT int32 PPStrCaseCmp(const ConstPStr* a, const ConstPStr* b);
QX_EXPORT Bool32 PStrEqual(ConstPStr a, ConstPStr b);
QX_EXPORT Bool32 PStrCaseEqual(ConstPStr a, ConstPStr b);
// Case-insensitive search for pattern in text from the 0-based byte index
// start; the index just past the first match, -1 when absent, when the
// pattern is empty or start lies outside the text.
QX_EXPORT int32 PStrCaseFind(ConstPStr text, int32 start, ConstPStr pattern);
// A copy in a new DS pointer block of length+1 bytes; null on failure.
QX_EXPORT PStr PStrDup(ConstPStr src);
// Hash below 2^28; with fold set, upper-case text hashes like lower case.
QX_EXPORT uInt32 PStrHash(ConstPStr src, Bool32 fold);
// Conversions into caller storage; each returns the length written.
QX_EXPORT int32 PToCStr(ConstPStr src, CStr dst);
QX_EXPORT int32 CToPStr(ConstCStr src, PStr dst);
QX_EXPORT int32 PToLStr(ConstPStr src, LStrPtr dst);
QX_EXPORT int32 LToPStr(const LStr* src, PStr dst);
// Resizes *ph to length+4 (or creates it in the DS zone) and copies src in.
QX_EXPORT MgErr CopyPStrToDSLStr(ConstPStr src, LStrHandle* ph);

// ---- Long strings ---------------------------------------------------------
// The same object, or a null string against an empty one, compare 0; a null
// string is otherwise smaller.
QX_EXPORT int32 LStrCmp(const LStr* a, const LStr* b);
QX_EXPORT int32 LStrCaseCmp(const LStr* a, const LStr* b);
// A null handle counts as count 0; either count 0 gives the count difference.
QX_EXPORT int32 LStrHCmp(LStrHandle a, LStrHandle b);
QX_EXPORT QX_CALLBACK int32 LStrHCaseCmp(LStrHandle a, LStrHandle b) noexcept;
// The LStrCmp rules on two byte runs.
QX_EXPORT QX_CALLBACK int32 LenBlockCmp(const uChar* a, int32 na, const uChar* b, int32 nb) noexcept;
QX_EXPORT QX_CALLBACK int32 LenBlockCaseCmp(const uChar* a, int32 na, const uChar* b, int32 nb) noexcept;
// 1 for a null handle pointer (or a negative length); no bytes or length 0
// disposes the handle and stores null; else resizes or creates it (DS).
QX_EXPORT MgErr LStrFromPtr(LStrHandle* ph, int32 len, const void* bytes);
// Appends the bytes of add, growing h (DS) only when its block is too small.
QX_EXPORT MgErr LStrAppendBytes(LStrHandle h, const LStr* add);
// The same, then trims the block to exactly count+4 bytes.
QX_EXPORT MgErr LStrAppendBytesTrim(LStrHandle h, const LStr* add);
// Appends a C text without its NUL; a null *ph is created for it.
QX_EXPORT MgErr LStrAppendCStr(LStrHandle* ph, ConstCStr text, int32 zone);
// Grows the block by one byte and appends a NUL to the counted bytes.
QX_EXPORT MgErr LStrAddNul(LStrHandle h, int32 zone);
// Resizes an AZ handle to 4 bytes with count 0; 1 for a null handle.
QX_EXPORT MgErr LStrSetEmpty(LStrHandle h);
QX_EXPORT int32 LToCStr(const LStr* src, CStr dst);
QX_EXPORT int32 CToLStr(ConstCStr src, LStrPtr dst);
QX_EXPORT QX_CALLBACK void LStrToUpper(LStrHandle h) noexcept;
QX_EXPORT QX_CALLBACK void LStrToLower(LStrHandle h) noexcept;
QX_EXPORT void BlockToUpper(void* p, int32 n);
QX_EXPORT void BlockToLower(void* p, int32 n);

// ---- C strings and blocks -------------------------------------------------
// Case-folded comparison of at most n bytes that stops at a NUL: a NUL in a
// gives minus b's byte there, a NUL only in b gives 1; n <= 0 gives 0.
QX_EXPORT int32 StrNCaseCmp(ConstCStr a, ConstCStr b, int32 n);
QX_EXPORT Bool32 StrNCaseEqual(ConstCStr a, ConstCStr b, int32 n);
// Byte difference of the first differing pair of n bytes, else 0.
QX_EXPORT int32 BlockCmp(const void* a, const void* b, int32 n);
QX_EXPORT CStr StrSetEmpty(CStr s);

// ---- Concatenated short-string lists (CPStr in an AZ handle) --------------
// A null handle, null block or null string is a caller error: a DAbort report.
QX_EXPORT int32 CPStrSize(const CPStr* list);
QX_EXPORT int32 CPStrCmp(const CPStr* a, const CPStr* b);
QX_EXPORT Bool32 CPStrListEqual(const CPStr* a, const CPStr* b);
QX_EXPORT MgErr CPStrInsert(CPStrHandle h, ConstPStr s, int32 index);
QX_EXPORT MgErr CPStrRemove(CPStrHandle h, int32 index);
QX_EXPORT PStr CPStrIndex(CPStrHandle h, int32 index);
QX_EXPORT QX_CALLBACK MgErr CPStrReplace(CPStrHandle h, ConstPStr s, int32 index) noexcept;
QX_EXPORT int32 CPStrFind(CPStrHandle h, ConstPStr key, PStrCmpProc compare);

// ---- Wildcards ------------------------------------------------------------
// 1 when text matches pattern: "*" (not across the separator), "**" (across
// it), "?" (one character, not the separator), the escape character (low byte
// 0 means "`") quoting the next pattern character. A null compare means
// StrNCaseCmp; a separator of 0 means none.
QX_EXPORT Bool32 StrFitsPattern(const uChar* pattern, const uChar* text, int32 patternLen, int32 textLen,
                                StrNCmpProc compare, int32 escape, int32 separator);
// The matcher itself, with the same arguments and result.
QX_EXPORT Bool32 StrMatchPattern(const uChar* pattern, const uChar* text, int32 patternLen, int32 textLen,
                                 StrNCmpProc compare, int32 escape, int32 separator);
// Index of the first "*", "?" or escape character of the pattern, -1 when none.
QX_EXPORT int32 FindMatchCh(const uChar* pattern, int32 patternLen, int32 escape);

// ---- Line ends ------------------------------------------------------------
// Rewrite the raw bytes of h from start to the end of the block: every line
// end (LF, CR, CR LF or LF CR) becomes CR LF (ToNative) or LF (FromNative).
// Only the block size changes; a long string's count is the caller's. wide
// works on 16-bit characters. zone: non-zero AZ, zero DS.
QX_EXPORT MgErr StrHConvertToNative(UHandle h, int32 start, int32 zone, Bool32 wide);
QX_EXPORT MgErr StrHConvertFromNative(UHandle h, int32 start, int32 zone, Bool32 wide);

} // extern "C"
