// Units of measure: the built-in unit table, its compiled conversion
// records, the parser of unit texts, the text of a type's unit list, and the
// factor and offset that turn a base-unit value into a display unit.
//
// Values of unit numerics (type codes 0x19..0x1E) are always held in
// coherent base units; a unit text names a display unit. A value x in a
// display unit is the base-unit value (x + offset) * factor; a base-unit
// value v shows in it as v / factor - offset.
//
// A unit list (the body of a unit numeric descriptor after its header) is an
// int16 count n and n entries {int16 code, int16 exponent}, sorted by code
// (as a signed value), each code once, no zero exponent. Codes 0..0x7FFF
// hold a base index in bits 0-9 and an SI prefix index in bits 10-14; codes
// -1..-1022 are the placeholder dimensions "$k" (k = -code). Unit lists
// inside descriptors may lie at any address and are read through memcpy.
//
//     InitUnitTable();                        // application start-up
//     UnitRecord r;
//     const char* t = "km/h";
//     if (ParseUnitString(&t, &r, 0, nullptr) == 0) ...   // r.factor == 1000.0 / 3600
//
// The table is compiled once at start-up and only read afterwards, so every
// routine here may run on any thread without a lock.
#pragma once

#include <cstddef>

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

class ByteStream;

// Base units and their fixed indices.
enum UnitBase : int16 {
    kUnitRad = 0,
    kUnitSr = 1,
    kUnitS = 2,
    kUnitM = 3,
    kUnitKg = 4,
    kUnitA = 5,
    kUnitK = 6,
    kUnitMol = 7,
    kUnitCd = 8,
};
constexpr int32 kUnitBaseCount = 9;

// Code fields.
constexpr int32 kUnitCodeBaseMask = 0x3FF;
constexpr int32 kUnitCodePrefixShift = 10;
constexpr int32 kUnitCodePrefixMask = 0x1F;
constexpr int32 kUnitPrefixCount = 21; // 0 (none) .. 20 "Y"
constexpr int16 UnitCode(int32 base, int32 prefix = 0) {
    return int16(base | prefix << kUnitCodePrefixShift);
}
constexpr int16 UnitPlaceholderCode(int32 k) {
    return int16(-k);
}

// Power of ten of prefix index i (0..20), and its name ("" for 0).
int32 UnitPrefixPower(int32 index);
const char* UnitPrefixName(int32 index);

// One entry of a unit list.
struct UnitEntry {
    int16 code;
    int16 exponent;
};
static_assert(sizeof(UnitEntry) == 4);

// The compiled form of a unit text. The empty unit is {0, 1, 0}.
constexpr int32 kUnitRecordEntries = 9;
struct UnitRecord {
    float64 offset;
    float64 factor;
    int16 count;
    UnitEntry entries[kUnitRecordEntries];
};
static_assert(offsetof(UnitRecord, offset) == 0 && offsetof(UnitRecord, factor) == 8 &&
              offsetof(UnitRecord, count) == 16 && offsetof(UnitRecord, entries) == 18);
static_assert(sizeof(UnitRecord) % 8 == 0, "records lie back to back, each aligned for its doubles");

// An entry of the unit table: the two names are empty in the built-in
// table; a null definition marks a base unit; record is filled by
// InitUnitTable. The table ends at the first entry without a symbol.
struct UnitTableEntry {
    const char* name;
    const char* altName;
    const char* symbol;
    const char* definition;
    UnitRecord* record;
};
static_assert(sizeof(void*) != 4 || sizeof(UnitTableEntry) == 20);

// The built-in table: 9 base units, 95 derived units, the end entry.
constexpr int32 kUnitTableCount = 104;
extern UnitTableEntry gUtable[kUnitTableCount + 1];

// Results of ParseUnitString.
enum UnitParseError : int16 {
    kUnitOK = 0,
    kUnitErrOffsetPower = 1, // a unit with an offset raised to a power or divided ('degC^2', 'J/degC')
    kUnitErrNumber = 2,      // a number was expected
    kUnitErrTextEnded = 3,   // the text ended where a unit name was expected ('kg/')
    kUnitErrExponent = 4,    // "^" without an exponent, or an exponent (given or summed) outside int16
    kUnitErrName = 5,        // no unit of that name, a prefix not allowed, two "/" in a row
    kUnitErrPlaceholder = 6, // a placeholder "$k" outside 1..9
    kUnitErrArithmetic = 7,  // "*", "+", "-", "/" number where arithmetic is not allowed
    kUnitErrTooManyDims = 8, // more distinct dimensions than a record holds
};

// "prefixPower" when the text is not a lone prefixed unit.
constexpr int32 kUnitNoPrefixPower = 100;

// Compiles the table (start-up): one zero-filled block of records, each
// definition parsed in table order with arithmetic allowed. Reports the
// table's own faults as internal errors. 2 when the block cannot be had.
// Idempotent.
MgErr InitUnitTable();
// Frees the records (shutdown); derived units find no record afterwards.
// Idempotent.
void DisposeUnitTable();
// Whether the table is compiled.
bool UnitTableReady();

// Parses the unit text at *text (NUL-terminated) into out and advances
// *text: to the end on success, to the point of failure otherwise. Returns
// 0 or a UnitParseError (1 also for a null argument). prefixPower (may be
// null) receives the power of ten of the prefix of a lone prefixed unit
// (0 without prefix), or kUnitNoPrefixPower.
int16 ParseUnitString(const char** text, UnitRecord* out, int32 allowArithmetic, int32* prefixPower);

// Parses text without arithmetic and compares its unit list with the unit
// list of td (a unit numeric; any other numeric has the empty list). True
// with the record's offset and factor when they are equal; false with both
// set to 0 when the text does not parse or its dimensions differ.
bool UnitStringToFactor(const char* text, float64* offset, float64* factor, const TD* td, int32* prefixPower);

// The text of a unit list: the symbol of the first derived unit whose record
// is exactly this list with factor 1 and offset 0, else BaseUnitsToText.
// Into out (NUL-terminated; null to measure: size the buffer with the
// measured length + 1) or onto a stream (*err receives 6 when the stream
// refuses a write; err may be null). The result is the text length.
int32 UnitVectorToText(const int16* unitList, char* out);
int32 WriteUnitVectorText(const int16* unitList, ByteStream* out, int32* err);
// The same as a product of prefixed base units ("m kg s^-2").
int32 BaseUnitsToText(const int16* unitList, char* out);
int32 WriteBaseUnitsText(const int16* unitList, ByteStream* out, int32* err);

extern "C" {
// Unit conversion for external code: not supported on this target (53),
// whatever the arguments.
QX_EXPORT QX_CALLBACK MgErr UnitConversionFromY(...) noexcept;
}
