// Floating-point unit helpers: the x87 state of a thread, loading and storing
// every numeric type through 80-bit extended precision, the powers-of-ten
// table, the decimal record that number text is built on, and the elementary
// functions that compiled code reaches by slot.
//
// Two calling forms exist side by side:
//   - register-stack entries (extern "C", written in fpustack.S) take their
//     floating-point arguments on the x87 register stack and leave their
//     results there, as compiled code expects; values below the arguments
//     stay untouched;
//   - C++ forms (suffix L, or FpImpl*) take and return long double and are
//     what engine code calls.
//
// Extended values in memory are 10 bytes (kExtSize): read and write them with
// ExtLoad / ExtStore, never through a long double pointer.
#pragma once

#include <cstring>

#include "mgsource/threads/fpstate.h"
#include "qxapi/ctext.h"
#include "qxapi/memory.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kExtSize = 10;

inline long double ExtLoad(const void* p) {
    long double v = 0;
    std::memcpy(&v, p, kExtSize);
    return v;
}
inline void ExtStore(void* p, long double v) {
    std::memcpy(p, &v, kExtSize);
}

// Decimal record: the value is D * 10^(exp - digits + 1), where D is the
// integer held in bcd (the x87 packed-decimal layout: 18 digits, two per byte
// from the least significant, byte 9 the sign, 0x80 when negative), exp the
// decimal exponent of the leading digit and digits the number of digits of D.
// Zero (also a fixed form that rounds to nothing) has no digits and exponent 0.
struct DecRecord {
    uChar bcd[10];
    int16 exp;
    int16 digits;
};
static_assert(sizeof(DecRecord) == 14);
constexpr int16 kDecExpNaN = 32766;
constexpr int16 kDecExpInf = 32767;
constexpr int32 kDecMaxDigits = 17;

extern "C" {

// The unit's control word (for checks).
uInt16 FpGetControlWord(void);

// ---- Register-stack entries (fpustack.S) -----------------------------------
// ExtToDecRecord: pops the value on top of the stack and writes its record
// with n digits (see ExtToDecRecordL).
void ExtToDecRecord(int32 n, DecRecord* rec);
// DecRecordToExt: pushes the record's value.
void DecRecordToExt(const DecRecord* rec);
// LoadNum: pushes the value (complex: the imaginary part, then the real part on top).
void LoadNum(int32 type, const void* p);
// ConvertNumCore: pops the value (complex: real part on top, then the
// imaginary part) and stores it in the destination type with saturation (see
// StoreNumL); 0 when a U8 or U16 value was saturated or an I64 or U64
// conversion failed, else 1.
int32 ConvertNumCore(int32 type, void* p);

// Calls the routine whose address is the first word of the record, passing the record.
void FpCallStep(void* record);

// Elementary functions by slot (0..29) for the code-callback table. Real
// arguments and results are single stack entries; a complex value is two
// entries, the real part on top of the imaginary part. Two-argument routines
// take the first argument below the second: power has the base pushed first
// and the exponent on top; complex division has the dividend below the
// divisor (st0 = divisor real, st1 = divisor imaginary, st2 = dividend real,
// st3 = dividend imaginary). Polar values are (magnitude on top, angle below).
constexpr int32 kFpRoutineCount = 30;
extern void* const gFpRoutines[kFpRoutineCount];

} // extern "C"

// Slot numbers of gFpRoutines.
enum FpSlot : int32 {
    kFpSinh = 0,
    kFpCosh,
    kFpTanh,
    kFpASinh,
    kFpACosh,
    kFpATanh,
    kFpLn1p,
    kFpPower,
    kFpExp2,
    kFpStatus,
    kFpCASin = 10,
    kFpCACos,
    kFpCASinh,
    kFpCACosh,
    kFpCATan,
    kFpCATanh,
    kFpPolarToRect = 16,
    kFpRectToPolar,
    kFpCRecip,
    kFpCSinc,
    kFpCCot,
    kFpCTan,
    kFpCTanh,
    kFpCCos,
    kFpCCosh,
    kFpCDiv = 25,
    kFpSplit,
    kFpCSin,
    kFpCCosSin,
    kFpCSinh,
};

// ---- C++ forms ---------------------------------------------------------------

// Fills the powers-of-ten table (idempotent; the table is constant).
void InitPow10Table();
// Entry i of the table: 10^0, 10^1, 10^2, 10^4, ..., 10^4096 (14 entries).
constexpr int32 kPow10TableSize = 14;
long double Pow10Entry(int32 i);
// v * 10^k through the table, without intermediate overflow or underflow.
long double ScaleByPow10(long double v, int32 k);

// The decimal record of x. n >= 1: n significant digits (at most 17). n <= 0:
// -n digits after the decimal point, at most 17 digits in all (a value that
// needs more keeps its 17 leading digits); a value that rounds to nothing
// gives a zero record. Rounding is exact, to nearest with ties to even.
void ExtToDecRecordL(long double x, int32 n, DecRecord* rec);
long double DecRecordToExtL(const DecRecord* rec);
// floor(log10 |x|) for a finite non-zero x (0 otherwise), without the libm
// logarithm for everyday magnitudes.
int32 FpDecimalExponent(long double x);
// The record's digits as characters (most significant first), no terminator;
// returns the count.
int32 DecRecordDigits(const DecRecord* rec, char* out);
// Builds a record from up to 18 digit characters (most significant first).
void DecRecordFromDigits(DecRecord* rec, const char* digits, int32 n, int32 exp, bool negative);
inline bool DecRecordNegative(const DecRecord* rec) {
    return (rec->bcd[9] & 0x80) != 0;
}

// Loads a value of the numeric type code (real part, imaginary part; 0 for real
// types). A null pointer loads 0.
void LoadNumL(int32 type, const void* p, long double* re, long double* im);
// Stores a value in a numeric type: I8, I16, I32 saturate (NaN gives the
// minimum), U8 and U16 go through I32 and clamp, U32 clamps (NaN gives 0),
// I64 takes the processor's conversion (out of range and NaN give
// 0x8000000000000000), U64 stores 2^63..2^64 exactly and negative values as
// their I64 conversion; in range, rounding is to nearest with ties to even.
// Complex destinations take (re, im), real ones re. Returns as ConvertNumCore.
int32 StoreNumL(int32 type, void* p, long double re, long double im);

// Elementary functions (C++ forms of the slots).
long double FpSinhL(long double x);
long double FpCoshL(long double x);
long double FpTanhL(long double x);
long double FpASinhL(long double x);
long double FpACoshL(long double x);
long double FpATanhL(long double x);
long double FpLn1pL(long double x);
long double FpPowerL(long double x, long double y);
long double FpExp2L(long double x);

struct FpComplex {
    long double re;
    long double im;
};
FpComplex FpCASinL(FpComplex z);
FpComplex FpCACosL(FpComplex z);
FpComplex FpCASinhL(FpComplex z);
FpComplex FpCACoshL(FpComplex z);
FpComplex FpCATanL(FpComplex z);
FpComplex FpCATanhL(FpComplex z);
FpComplex FpPolarToRectL(long double r, long double theta);
// Magnitude in re, angle in im.
FpComplex FpRectToPolarL(FpComplex z);
FpComplex FpCRecipL(FpComplex z);
FpComplex FpCSincL(FpComplex z);
FpComplex FpCCotL(FpComplex z);
FpComplex FpCTanL(FpComplex z);
FpComplex FpCTanhL(FpComplex z);
FpComplex FpCCosL(FpComplex z);
FpComplex FpCCoshL(FpComplex z);
FpComplex FpCDivL(FpComplex a, FpComplex b);
FpComplex FpCSinL(FpComplex z);
FpComplex FpCSinhL(FpComplex z);
// Split: significand and binary exponent of one value (zero gives 0 and 0).
void FpSplitL(long double x, long double* significand, long double* exponent);
