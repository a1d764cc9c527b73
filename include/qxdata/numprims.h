// Numeric primitives that compiled VI code calls through the callback table,
// and the exported float classifier.
//
// Each row below is one operation with one routine per numeric type: SGL,
// DBL and EXT for real rows, CSG, CDB and CXT for complex rows. Routines take
// every operand by pointer and write their results through output pointers
// (outputs documented as optional may be null); predicates answer 1 or 0.
// The three numbers of a row are the callback slots of its routines (-1: the
// routine exists for the other routines' use and has no slot).
//
// An extended value is 10 bytes in memory ({uint32 significand low, uint32
// significand high, uint16 sign and exponent}); it is passed as `QxExt`,
// never as `long double*`. The rows are listed once, here, as X-macro tables;
// numprims.cpp defines and registers the routines from the same tables.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// An extended value as it lies in memory (10 bytes, no alignment).
struct QxExt {
    // Bytes 0 to 3 hold the low half of the significand, 4 to 7 the high half, and 8 and 9 the
    // sign and exponent. In the x87 format, which has this layout, 1.0 on a little-endian machine
    // is 00 00 00 00 00 00 00 80 FF 3F. Arithmetic needs the ten bytes copied into a long double
    // first: reading through a long double pointer can touch 12 or 16 bytes and assumes an
    // alignment that this array does not have.
    uChar b[10];
};
// Size 10 with alignment 1 makes an array of these values advance by exactly 10 bytes, so element
// 2 starts at offset 20. Declaring the value as uint32, uint32 and uint16 fields would normally
// raise the alignment to 4 and pad the size to 12, which this check turns into a build error.
static_assert(sizeof(QxExt) == 10 && alignof(QxExt) == 1);

// re comes before im, 4 bytes apart, and the wider complex types below keep the same order.
// Compiled code reaches the parts by offset, so swapping the fields would still build and pass the
// size check below while exchanging the two parts of every value.
struct QxCSG {
    float32 re;
    float32 im;
};
// The parts lie at offsets 0 and 8. Unlike the extended type, this one takes its alignment from
// float64, so a pointer to it must be aligned for a float64 on the platform in use.
struct QxCDB {
    float64 re;
    float64 im;
};
// Because its parts are byte arrays, im starts at offset 10 directly after re, not at 12 or 16,
// and the whole value may begin at any address. Two long double fields would not give this layout.
struct QxCXT {
    QxExt re;
    QxExt im;
};
// Each size is exactly twice that of one part (2 x 4, 2 x 8 and 2 x 10), which proves that no
// padding lies between or after the parts. An added field or a changed packing therefore stops the
// build instead of shifting the elements of arrays in memory.
static_assert(sizeof(QxCSG) == 8 && sizeof(QxCDB) == 16 && sizeof(QxCXT) == 20);

// Classes of ClassifyFloatNumber.
enum QxFloatClass : int32 {
    // The numbers are written out because ClassifyFloatNumber returns them as a plain int32
    // through a C interface, where callers may compare with the bare values. Zero for finite lets
    // a caller treat any nonzero answer as infinity or NaN. A zero does not prove that a float was
    // examined, since a null value and an unlisted type code give it too.
    kQxFloatFinite = 0, // also every type that is not SGL, DBL or EXT
    kQxFloatNegInf = 1,
    kQxFloatPosInf = 2,
    kQxFloatNaN = 3,
};

extern "C" {
// The class of the value at value of the type code (9 SGL, 10 DBL, 11 EXT).
// A null value is finite. (The floating-point helpers', mgsource/fpu.cpp.)
QX_EXPORT QX_CALLBACK int32 ClassifyFloatNumber(const void* value, int32 typeCode) noexcept;
}

// ---------------------------------------------------------------------------
// Real rows: X(Op, slotSGL, slotDBL, slotEXT).

// (x, out)
#define QX_NUMPRIM_UNARY_ROWS(X)                                                                                       \
    X(Abs, 51, 52, 53)                                                                                                 \
    X(RoundNearest, 54, 55, 56)                                                                                        \
    X(Negate, 57, 58, 59)                                                                                              \
    X(Sqrt, 60, 61, 62)                                                                                                \
    X(Ln, 63, 64, 65)                                                                                                  \
    X(Log10, 66, 67, 68)                                                                                               \
    X(Log2, 69, 70, 71)                                                                                                \
    X(Ln1p, 72, 73, 74)                                                                                                \
    X(Exp, 75, 76, 77)                                                                                                 \
    X(ExpM1, 78, 79, 80)                                                                                               \
    X(Pow10, 81, 82, 83)                                                                                               \
    X(Pow2, 84, 85, 86)                                                                                                \
    X(Recip, 87, 88, 89)                                                                                               \
    X(Ceil, 90, 91, 92)                                                                                                \
    X(Floor, 93, 94, 95)                                                                                               \
    X(Incr, 96, 97, 98)                                                                                                \
    X(Decr, 99, 100, 101)                                                                                              \
    X(Sign, 102, 103, 104)                                                                                             \
    X(Sin, 105, 106, 107)                                                                                              \
    X(Cos, 108, 109, 110)                                                                                              \
    X(Tan, 111, 112, 113)                                                                                              \
    X(Sec, 114, 115, 116)                                                                                              \
    X(Csc, 117, 118, 119)                                                                                              \
    X(Cot, 120, 121, 122)                                                                                              \
    X(ASin, 123, 124, 125)                                                                                             \
    X(ACos, 126, 127, 128)                                                                                             \
    X(ATan, 129, 130, 131)                                                                                             \
    X(SinH, 132, 133, 134)                                                                                             \
    X(CosH, 135, 136, 137)                                                                                             \
    X(TanH, 138, 139, 140)                                                                                             \
    X(ASinH, 141, 142, 143)                                                                                            \
    X(ACosH, 144, 145, 146)                                                                                            \
    X(ATanH, 147, 148, 149)                                                                                            \
    X(Sinc, 150, 151, 152)

// (x, out1, out2), both outputs optional
#define QX_NUMPRIM_SPLIT_ROWS(X)                                                                                       \
    X(MantExp, 153, 154, 155)                                                                                          \
    X(SinCos, 156, 157, 158)

// (x) -> int32
#define QX_NUMPRIM_TEST_ROWS(X)                                                                                        \
    X(IsNaN, 213, 214, 215)                                                                                            \
    X(IsZero, 216, 217, 218)                                                                                           \
    X(IsNotZero, 219, 220, 221)                                                                                        \
    X(IsGEZero, 222, 223, 224)                                                                                         \
    X(IsLEZero, 225, 226, 227)                                                                                         \
    X(IsGTZero, 228, 229, 230)                                                                                         \
    X(IsNeg, 231, 232, 233)

// (x, y) -> int32
#define QX_NUMPRIM_COMPARE_ROWS(X)                                                                                     \
    X(IsEqual, 267, 268, 269)                                                                                          \
    X(IsNotEqual, 270, 271, 272)                                                                                       \
    X(IsGE, 273, 274, 275)                                                                                             \
    X(IsLE, 276, 277, 278)                                                                                             \
    X(IsGT, 279, 280, 281)                                                                                             \
    X(IsLT, 282, 283, 284)

// (x, y, out)
#define QX_NUMPRIM_BINARY_ROWS(X)                                                                                      \
    X(Add, 234, 235, 236)                                                                                              \
    X(Sub, 237, 238, 239)                                                                                              \
    X(Mul, 240, 241, 242)                                                                                              \
    X(Div, 243, 244, 245)                                                                                              \
    X(LogBase, 246, 247, 248)                                                                                          \
    X(Pow, 249, 250, 251)                                                                                              \
    X(ATan2, 252, 253, 254)                                                                                            \
    X(Rem, 159, 160, 161)                                                                                              \
    X(RemAlt, 162, 163, 164)

// (x, y, out1, out2), both outputs optional
#define QX_NUMPRIM_PAIR_ROWS(X)                                                                                        \
    X(HighLow, 285, 286, 287)                                                                                          \
    X(QuotRem, 258, 259, 260)

// Scale2 (x, int32 n, out): slots 255, 256, 257.

// ---------------------------------------------------------------------------
// Complex rows: X(Op, slotCSG, slotCDB, slotCXT).

// (z, out)
#define QX_NUMPRIM_CX_UNARY_ROWS(X)                                                                                    \
    X(CxRecip, 165, 166, 167)                                                                                          \
    X(CxSin, 168, 169, 170)                                                                                            \
    X(CxCos, 171, 172, 173)                                                                                            \
    X(CxTan, 174, 175, 176)                                                                                            \
    X(CxCot, 177, 178, 179)                                                                                            \
    X(CxASin, 180, 181, 182)                                                                                           \
    X(CxACos, 183, 184, 185)                                                                                           \
    X(CxATan, 186, 187, 188)                                                                                           \
    X(CxSinH, 189, 190, 191)                                                                                           \
    X(CxCosH, 192, 193, 194)                                                                                           \
    X(CxTanH, 195, 196, 197)                                                                                           \
    X(CxASinH, 198, 199, 200)                                                                                          \
    X(CxACosH, 201, 202, 203)                                                                                          \
    X(CxATanH, 204, 205, 206)                                                                                          \
    X(CxSinc, 207, 208, 209)                                                                                           \
    X(CxToPolar, -1, -1, -1)                                                                                           \
    X(CxFromPolar, -1, -1, -1)                                                                                         \
    X(CxSqrt, -1, -1, -1)                                                                                              \
    X(CxLn, -1, -1, -1)

// (a, b, out)
#define QX_NUMPRIM_CX_BINARY_ROWS(X)                                                                                   \
    X(CxAdd, 261, 262, 263)                                                                                            \
    X(CxMul, 264, 265, 266)                                                                                            \
    X(CxDiv, -1, -1, -1)

// CxSinCos (z, sine out, cosine out), outputs optional: slots 210, 211, 212.

// ---------------------------------------------------------------------------
// Declarations.
#define QX_NUMPRIM_DECL_UNARY(Op, s, d, e)                                                                             \
    QX_CALLBACK void Op##SGL(const float32* x, float32* out) noexcept;                                                 \
    QX_CALLBACK void Op##DBL(const float64* x, float64* out) noexcept;                                                 \
    QX_CALLBACK void Op##EXT(const QxExt* x, QxExt* out) noexcept;
// Both outputs have the operand's type, so MantExpDBL delivers two float64 values and neither is
// an integer. The slot parameters s, d and e go unused in this and the other declaration macros.
// They must still be accepted, because every row passes an operation name and three slots.
#define QX_NUMPRIM_DECL_SPLIT(Op, s, d, e)                                                                             \
    QX_CALLBACK void Op##SGL(const float32* x, float32* o1, float32* o2) noexcept;                                     \
    QX_CALLBACK void Op##DBL(const float64* x, float64* o1, float64* o2) noexcept;                                     \
    QX_CALLBACK void Op##EXT(const QxExt* x, QxExt* o1, QxExt* o2) noexcept;
// The answer is a full int32 and not a bool, so a caller outside C++ can test the whole returned
// word without knowing how the C++ compiler represents bool.
#define QX_NUMPRIM_DECL_TEST(Op, s, d, e)                                                                              \
    QX_CALLBACK int32 Op##SGL(const float32* x) noexcept;                                                              \
    QX_CALLBACK int32 Op##DBL(const float64* x) noexcept;                                                              \
    QX_CALLBACK int32 Op##EXT(const QxExt* x) noexcept;
// Both operands must already have the same type, as there is no mixed form, and the type chosen
// can change the answer. The DBL values 16777216 and 16777217 differ, but converted to SGL both
// become 16777216, so a comparison made after that conversion sees them as equal. Converting to
// the wider type avoids this.
#define QX_NUMPRIM_DECL_COMPARE(Op, s, d, e)                                                                           \
    QX_CALLBACK int32 Op##SGL(const float32* x, const float32* y) noexcept;                                            \
    QX_CALLBACK int32 Op##DBL(const float64* x, const float64* y) noexcept;                                            \
    QX_CALLBACK int32 Op##EXT(const QxExt* x, const QxExt* y) noexcept;
// The operand order matters for rows such as Sub and Div, where x is the left operand. const only
// forbids writing through x and y: it does not promise that out points elsewhere, so a definition
// that stores to out before its last read of an operand gives a wrong result when a caller passes
// the same address for both.
#define QX_NUMPRIM_DECL_BINARY(Op, s, d, e)                                                                            \
    QX_CALLBACK void Op##SGL(const float32* x, const float32* y, float32* out) noexcept;                               \
    QX_CALLBACK void Op##DBL(const float64* x, const float64* y, float64* out) noexcept;                               \
    QX_CALLBACK void Op##EXT(const QxExt* x, const QxExt* y, QxExt* out) noexcept;
// The outputs follow the order in the operation's name and keep the operand type, so QuotRemDBL
// returns its quotient as a float64 and a caller that wants an integer has to convert it. A caller
// that needs only one of the results passes null for the other.
#define QX_NUMPRIM_DECL_PAIR(Op, s, d, e)                                                                              \
    QX_CALLBACK void Op##SGL(const float32* x, const float32* y, float32* o1, float32* o2) noexcept;                   \
    QX_CALLBACK void Op##DBL(const float64* x, const float64* y, float64* o1, float64* o2) noexcept;                   \
    QX_CALLBACK void Op##EXT(const QxExt* x, const QxExt* y, QxExt* o1, QxExt* o2) noexcept;
// The slots are ignored here, so rows marked -1, such as CxSqrt and CxLn, are declared like the
// rest and can be called directly from C++. Only their place in the callback table is absent.
#define QX_NUMPRIM_DECL_CX_UNARY(Op, s, d, e)                                                                          \
    QX_CALLBACK void Op##CSG(const QxCSG* z, QxCSG* out) noexcept;                                                     \
    QX_CALLBACK void Op##CDB(const QxCDB* z, QxCDB* out) noexcept;                                                     \
    QX_CALLBACK void Op##CXT(const QxCXT* z, QxCXT* out) noexcept;
// Sharing storage between out and an operand needs care, because each part of a product uses both
// parts of a and b. For (1, 2) times (3, 4) the result is (3 - 8, 4 + 6) = (-5, 10). If out were a
// and its re were stored first, im would come out as -5 x 4 + 2 x 3 = -14, so both parts have to
// be computed before either is stored.
#define QX_NUMPRIM_DECL_CX_BINARY(Op, s, d, e)                                                                         \
    QX_CALLBACK void Op##CSG(const QxCSG* a, const QxCSG* b, QxCSG* out) noexcept;                                     \
    QX_CALLBACK void Op##CDB(const QxCDB* a, const QxCDB* b, QxCDB* out) noexcept;                                     \
    QX_CALLBACK void Op##CXT(const QxCXT* a, const QxCXT* b, QxCXT* out) noexcept;

extern "C" {
// Each table receives a declaration macro as its X, and each row then becomes three prototypes:
// the Abs row gives AbsSGL, AbsDBL and AbsEXT. The macros end in their own semicolons, so the rows
// need no separators. A table must be paired with the macro of its own shape. C linkage does not
// encode parameter types in the symbol, so a prototype that disagrees with a definition elsewhere
// could still link. It also rules out overloads, which is why the type suffix is part of each
// name.
QX_NUMPRIM_UNARY_ROWS(QX_NUMPRIM_DECL_UNARY)
QX_NUMPRIM_SPLIT_ROWS(QX_NUMPRIM_DECL_SPLIT)
QX_NUMPRIM_TEST_ROWS(QX_NUMPRIM_DECL_TEST)
QX_NUMPRIM_COMPARE_ROWS(QX_NUMPRIM_DECL_COMPARE)
QX_NUMPRIM_BINARY_ROWS(QX_NUMPRIM_DECL_BINARY)
QX_NUMPRIM_PAIR_ROWS(QX_NUMPRIM_DECL_PAIR)
QX_NUMPRIM_CX_UNARY_ROWS(QX_NUMPRIM_DECL_CX_UNARY)
QX_NUMPRIM_CX_BINARY_ROWS(QX_NUMPRIM_DECL_CX_BINARY)

QX_CALLBACK void Scale2SGL(const float32* x, int32 n, float32* out) noexcept;
// n is an int32 passed by value for all three types, unlike the pointer operands of the tables.
// The binary macro would have declared it as a pointer to float64, so these routines are declared
// by hand.
QX_CALLBACK void Scale2DBL(const float64* x, int32 n, float64* out) noexcept;
// Only x and out change to the 10-byte form here; n stays a 4-byte integer.
QX_CALLBACK void Scale2EXT(const QxExt* x, int32 n, QxExt* out) noexcept;
// Declared by hand because one complex input with two complex outputs fits none of the tables: the
// split macro has this shape but declares it for the real types. The sine pointer comes first, and
// since both outputs have the same type, the compiler cannot notice if a caller swaps them.
QX_CALLBACK void CxSinCosCSG(const QxCSG* z, QxCSG* sine, QxCSG* cosine) noexcept;
// The two outputs need separate storage, or the later store replaces the earlier one. To get just
// one result, pass null for the other instead of the same address twice.
QX_CALLBACK void CxSinCosCDB(const QxCDB* z, QxCDB* sine, QxCDB* cosine) noexcept;
// Each output that is not null must have room for 20 bytes, with no alignment needed.
QX_CALLBACK void CxSinCosCXT(const QxCXT* z, QxCXT* sine, QxCXT* cosine) noexcept;
}

// A forward declaration is enough to pass the list's address around, but code that steps through
// the entries needs the full type, because pointer arithmetic depends on its size. The 237 slots
// run from 51 to 287 without gaps: 183 belong to the real routines, Scale2 included, and 54 to the
// complex ones with CxSinCos. The five rows marked -1 add 15 more routines that have no slot. A
// new row with slots raises the total by three and must not reuse a number already taken.
struct GenCodeEntry;
// The registration list of the numeric primitives (237 slots).
const GenCodeEntry* NumPrimsGenCodeList(int32* count);
