// Small C-text and number routines that external code and compiled VIs
// import from the engine: ASCII character classes, C-string copy, append and
// compare, integer magnitude and bounds, and the floating-point tests and
// log(1 + x) that the typed-data layer and the compiled code use.
//
// Characters are taken as unsigned bytes; classes are ASCII only and never
// depend on the process locale. A null string pointer is read as the empty
// string and a null destination is left alone, so a bad caller gets a
// neutral answer rather than a crash.
#pragma once

#include "qxapi/ctext.h"
#include "qxexport.h"
#include "qxtypes.h"

// ---- Inside the engine (not exported) ----

// True for plus or minus infinity and for NaN.
Bool32 IsInfDbl(double x);
// True when the float classifier says NaN.
Bool32 IsNaNDbl(double x);
// log(1 + x) without losing the digits of a small x: x itself when 1 + x
// rounds to 1; ln(1 + x) when |x| > 0.75; else x * ln(1 + x) / ((1 + x) - 1),
// all in extended precision.
double Log1p(double x);
Bool32 StrNEqual(ConstCStr a, ConstCStr b, int32 n);
// Comparison with both bytes lowered: lowered(a) - lowered(b) at the first
// difference, 0 when equal; CStrNCaseCmp over at most n bytes.
int32 CStrCaseCmp(ConstCStr a, ConstCStr b);
int32 CStrNCaseCmp(ConstCStr a, ConstCStr b, int32 n);
