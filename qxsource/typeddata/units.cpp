// Units of measure: compiles the built-in unit table (unittable.cpp) into
// conversion records at start-up, parses unit texts into records, prints
// the unit lists of unit numerics, and answers the factor and offset of a
// display unit against a type's unit for format into string.
//
// Calls: the number scanner of the text layer (ScanFloatText,
// TextToNumCore, always with the "." decimal point), the DS zone for the
// record block, and the debug reports for the table's own faults and for
// malformed unit lists of stored descriptors (internal errors that never end
// the engine: such lists can come from files).
//
// Locking: none. The table and its records are written once by
// InitUnitTable on the main thread at start-up and freed by DisposeUnitTable
// at shutdown; in between every routine only reads them.
//
// Invariants of a record built here:
//  1. entries are sorted by code (signed), each code once, no zero exponent;
//  2. codes carry no prefix bits: prefixes are folded into the factor;
//  3. at most kUnitRecordEntries entries; a text that needs more is refused
//     (kUnitErrTooManyDims) rather than cut;
//  4. every exponent, given or summed, lies in int16; a text whose exponents
//     would leave it is refused (kUnitErrExponent) rather than wrapped.

#include "qxsource/typeddata/units.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/ByteStream.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtext.h"

namespace {

struct PrefixInfo {
    const char* name;
    int32 power;
};
constexpr PrefixInfo kPrefixes[kUnitPrefixCount] = {
    {"", 0},   {"y", -24}, {"z", -21}, {"a", -18}, {"f", -15}, {"p", -12}, {"n", -9},
    {"u", -6}, {"m", -3},  {"c", -2},  {"d", -1},  {"da", 1},  {"h", 2},   {"k", 3},
    {"M", 6},  {"G", 9},   {"T", 12},  {"P", 15},  {"E", 18},  {"Z", 21},  {"Y", 24},
};
constexpr int32 kPrefixDeca = 11;

constexpr int32 kExponentMin = -32768;
constexpr int32 kExponentMax = 32767;

// The compiled record block (null before InitUnitTable and after
// DisposeUnitTable).
UnitRecord* gRecords = nullptr;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// Characters that end a unit name.
bool EndsName(char c) {
    return c == 0 || IsBlank(c) || c == '/' || c == '^';
}
bool ExponentInRange(int32 e) {
    return e >= kExponentMin && e <= kExponentMax;
}

// 10^n, exact for |n| <= 22.
float64 PowerOfTen(int32 n) {
    if (n > 22) return std::pow(10.0, n);
    float64 v = 1;
    for (int32 i = 0; i < n; ++i)
        v *= 10;
    return v;
}
// x^n for n >= 0 (exact products for the small powers of definitions).
float64 PowerOf(float64 x, int32 n) {
    if (n > 4) return std::pow(x, n);
    float64 v = 1;
    for (int32 i = 0; i < n; ++i)
        v *= x;
    return v;
}
// Multiplies by b^n, dividing for negative n so that "/ 3600" style factors
// round once.
void ScaleBy(float64* factor, float64 b, int32 n) {
    if (n >= 0)
        *factor *= PowerOf(b, n);
    else
        *factor /= PowerOf(b, -n);
}
void ScaleByTen(float64* factor, int32 n) {
    if (n >= 0)
        *factor *= PowerOfTen(n);
    else
        *factor /= PowerOfTen(-n);
}

int32 TableCount() {
    int32 n = 0;
    while (n < kUnitTableCount && gUtable[n].symbol)
        ++n;
    return n;
}

// The table index of the unit whose symbol is exactly [name, name + len),
// or -1.
int32 FindSymbol(const char* name, size_t len) {
    if (len == 0) return -1;
    for (int32 i = 0; i < kUnitTableCount && gUtable[i].symbol; ++i) {
        const char* s = gUtable[i].symbol;
        if (std::strlen(s) == len && std::memcmp(s, name, len) == 0) return i;
    }
    return -1;
}

// Reads a number at p, leading blanks allowed: a decimal in the "." form
// (with an optional sign and exponent) or "pi". Returns the end of the
// number, or null when there is none. Only text that starts like a decimal
// is handed to the scanner, so "in" (the inch) or "pint" are never numbers.
const char* ReadNumber(const char* p, float64* value) {
    while (IsBlank(*p))
        ++p;
    if (p[0] == 'p' && p[1] == 'i') {
        char c = p[2];
        if (c == 0 || IsBlank(c) || c == '/' || c == '*' || c == '+' || c == '-') {
            *value = std::numbers::pi;
            return p + 2;
        }
        return nullptr;
    }
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    if (!IsDigit(*q) && !(*q == '.' && IsDigit(q[1]))) return nullptr;
    // The run of characters a number can hold bounds what the scanner sees,
    // so a long text costs no more than its numbers.
    const char* end = q;
    while (IsDigit(*end) || *end == '.' || *end == 'e' || *end == 'E' || *end == '+' || *end == '-')
        ++end;
    auto text = reinterpret_cast<const uChar*>(p);
    const uChar* stop = ScanFloatText(text, int32(end - p), '.');
    if (stop == text) return nullptr;
    float64 v = 0;
    if (!TextToNumCore(text, int32(stop - text), kTDDBL, &v, 0, '.')) return nullptr;
    *value = v;
    return reinterpret_cast<const char*>(stop);
}

// The parser of one unit text.
class UnitParser {
public:
    UnitParser(const char* text, UnitRecord* out, bool arithmetic) : mP(text), mOut(out), mArithmetic(arithmetic) {}

    int16 Run();
    const char* Position() const { return mP; }
    int32 PrefixPower() const { return mPrefixPower; }

private:
    int16 Fail(const char* at, int16 code) {
        mP = at;
        return code;
    }
    int16 Arithmetic(char op);
    int16 Slash();
    int16 Term();
    // Resolves the name [start, end) to a table index or placeholder code.
    int16 LookUp(const char* start, const char* end, int32* index, int32* prefix, int16* placeholder);
    int16 ReadExponent(int32* exponent);
    int16 Merge(int16 code, int32 exponent);

    const char* mP;
    UnitRecord* mOut;
    bool mArithmetic;
    bool mDivided = false; // a "/" waits for its unit
    bool mFirstTerm = true;
    int32 mPrefixPower = kUnitNoPrefixPower;
};

int16 UnitParser::Run() {
    *mOut = UnitRecord{};
    mOut->factor = 1;
    // "-" alone is the empty unit.
    const char* q = mP;
    while (IsBlank(*q))
        ++q;
    if (*q == '-') {
        const char* r = q + 1;
        while (IsBlank(*r))
            ++r;
        if (*r == 0) {
            mP = r;
            return kUnitOK;
        }
    }
    while (*mP) {
        char c = *mP;
        int16 err = kUnitOK;
        if (IsBlank(c))
            ++mP;
        else if (c == '*' || c == '+' || c == '-')
            err = Arithmetic(c);
        else if (c == '/')
            err = Slash();
        else
            err = Term();
        if (err) return err;
    }
    if (mDivided) return Fail(mP, kUnitErrTextEnded);
    return kUnitOK;
}

int16 UnitParser::Arithmetic(char op) {
    if (!mArithmetic || mDivided) return Fail(mP, kUnitErrArithmetic);
    float64 v = 0;
    const char* end = ReadNumber(mP + 1, &v);
    if (!end) return Fail(mP + 1, kUnitErrNumber);
    if (op == '*')
        mOut->factor *= v;
    else if (op == '+')
        mOut->offset += v / mOut->factor;
    else
        mOut->offset -= v / mOut->factor;
    mP = end;
    return kUnitOK;
}

int16 UnitParser::Slash() {
    float64 v = 0;
    const char* end = ReadNumber(mP + 1, &v);
    if (end) {
        // "/ n" divides whatever follows; a "/" still waiting for its unit
        // stays waiting (either reading gives the same record).
        if (!mArithmetic) return Fail(mP, kUnitErrArithmetic);
        mOut->factor /= v;
        mP = end;
        return kUnitOK;
    }
    if (mDivided) return Fail(mP, kUnitErrName);
    mDivided = true;
    ++mP;
    return kUnitOK;
}

int16 UnitParser::LookUp(const char* start, const char* end, int32* index, int32* prefix, int16* placeholder) {
    *index = -1;
    *prefix = 0;
    *placeholder = 0;
    size_t len = size_t(end - start);
    if (*start == '$') {
        // "$k": a placeholder dimension, k in 1..9.
        if (len == 2 && start[1] >= '1' && start[1] <= '9') {
            *placeholder = UnitPlaceholderCode(start[1] - '0');
            return kUnitOK;
        }
        return Fail(start, kUnitErrPlaceholder);
    }
    *index = FindSymbol(start, len);
    if (*index >= 0) return kUnitOK;
    // A prefix, then the rest as a name: "da" before the one-letter ones.
    for (int32 pass = 0; pass < 2; ++pass) {
        int32 p = -1;
        size_t plen = 0;
        if (pass == 0 && len > 2 && start[0] == 'd' && start[1] == 'a') {
            p = kPrefixDeca;
            plen = 2;
        } else if (pass == 1 && len > 1) {
            for (int32 i = 1; i < kUnitPrefixCount; ++i)
                if (i != kPrefixDeca && kPrefixes[i].name[0] == start[0]) p = i, plen = 1;
        }
        if (p < 0) continue;
        const char* rest = start + plen;
        if (*rest == '-' && rest + 1 < end) ++rest;
        int32 i = FindSymbol(rest, size_t(end - rest));
        if (i >= 0) {
            *index = i;
            *prefix = p;
            return kUnitOK;
        }
    }
    return Fail(start, kUnitErrName);
}

int16 UnitParser::ReadExponent(int32* exponent) {
    const char* caret = mP;
    const char* q = mP + 1;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (!IsDigit(*q)) return Fail(caret, kUnitErrExponent);
    int32 v = 0;
    bool tooBig = false;
    for (; IsDigit(*q); ++q) {
        if (v <= kExponentMax + 1) v = v * 10 + (*q - '0');
        if (v > kExponentMax + 1) tooBig = true;
    }
    if (negative) v = -v;
    if (tooBig || !ExponentInRange(v)) return Fail(caret, kUnitErrExponent);
    *exponent = v;
    mP = q;
    return kUnitOK;
}

int16 UnitParser::Merge(int16 code, int32 exponent) {
    if (exponent == 0) return kUnitOK;
    UnitEntry* e = mOut->entries;
    int32 n = mOut->count, i = 0;
    while (i < n && e[i].code < code)
        ++i;
    if (i < n && e[i].code == code) {
        int32 sum = e[i].exponent + exponent;
        if (!ExponentInRange(sum)) return kUnitErrExponent;
        if (sum != 0) {
            e[i].exponent = int16(sum);
            return kUnitOK;
        }
        std::memmove(e + i, e + i + 1, sizeof(UnitEntry) * size_t(n - i - 1));
        --mOut->count;
        return kUnitOK;
    }
    if (n == kUnitRecordEntries) return kUnitErrTooManyDims;
    std::memmove(e + i + 1, e + i, sizeof(UnitEntry) * size_t(n - i));
    e[i] = UnitEntry{code, int16(exponent)};
    ++mOut->count;
    return kUnitOK;
}

int16 UnitParser::Term() {
    const char* start = mP;
    const char* end = start;
    while (!EndsName(*end))
        ++end;
    if (end == start) return Fail(start, kUnitErrName); // a "^" with no unit before it
    int32 index, prefix;
    int16 placeholder;
    if (int16 err = LookUp(start, end, &index, &prefix, &placeholder)) return err;
    const UnitTableEntry* entry = index >= 0 ? &gUtable[index] : nullptr;
    bool derived = entry && entry->definition;
    if (prefix) {
        if (index == kUnitKg) return Fail(start, kUnitErrName);
        if (derived && entry->record && entry->record->count == 0) return Fail(start, kUnitErrName);
    }
    mP = end;
    int32 exponent = 1;
    if (*mP == '^') {
        if (int16 err = ReadExponent(&exponent)) return err;
    }
    if (mFirstTerm) {
        mPrefixPower = !mDivided && !mArithmetic && exponent == 1 ? kPrefixes[prefix].power : kUnitNoPrefixPower;
        mFirstTerm = false;
    }
    if (mDivided) {
        exponent = -exponent;
        if (!ExponentInRange(exponent)) return Fail(start, kUnitErrExponent);
        mDivided = false;
    }
    ScaleByTen(&mOut->factor, kPrefixes[prefix].power * exponent);
    if (!derived) {
        int16 code = entry ? UnitCode(index) : placeholder;
        if (int16 err = Merge(code, exponent)) return Fail(start, err);
        return kUnitOK;
    }
    const UnitRecord* rec = entry->record;
    if (!rec) {
        DWarnInternal("bad (fwd) reference in gUtable");
        return Fail(start, kUnitErrName);
    }
    if (rec->offset != 0 && exponent != 1) return Fail(start, kUnitErrOffsetPower);
    mOut->offset = rec->offset / mOut->factor + mOut->offset;
    ScaleBy(&mOut->factor, rec->factor, exponent);
    for (int32 i = 0; i < rec->count; ++i) {
        int32 e = int32(rec->entries[i].exponent) * exponent;
        if (!ExponentInRange(e)) return Fail(start, kUnitErrExponent);
        if (int16 err = Merge(rec->entries[i].code, e)) return Fail(start, err);
    }
    return kUnitOK;
}

// ---- Unit-list text ----------------------------------------------------------------

// Where text goes: a C buffer, nowhere (measuring), or a stream.
class UnitTextSink {
public:
    UnitTextSink(char* buf, ByteStream* stream) : mBuf(buf), mStream(stream) {}
    void Put(const char* s) { Put(s, int32(std::strlen(s))); }
    void Put(const char* s, int32 n) {
        if (mBuf) std::memcpy(mBuf + mLen, s, size_t(n));
        if (mStream && !mErr && mStream->Write(s, n) != 0) mErr = 6;
        mLen += n;
    }
    int32 Finish(int32* err) {
        if (mBuf) mBuf[mLen] = 0;
        if (err) *err = mErr;
        return mLen;
    }

private:
    char* mBuf;
    ByteStream* mStream;
    int32 mLen = 0;
    int32 mErr = 0;
};

int32 ListCount(const int16* list) {
    int32 n = TDGetI16(list);
    return n < 0 ? 0 : n;
}
UnitEntry ListEntry(const int16* list, int32 i) {
    const uChar* p = reinterpret_cast<const uChar*>(list) + 2 + 4 * i;
    return UnitEntry{TDGetI16(p), TDGetI16(p + 2)};
}

bool ListEqualsRecord(const int16* list, const UnitRecord& rec) {
    int32 n = ListCount(list);
    if (n != rec.count) return false;
    for (int32 i = 0; i < n; ++i) {
        UnitEntry e = ListEntry(list, i);
        if (e.code != rec.entries[i].code || e.exponent != rec.entries[i].exponent) return false;
    }
    return true;
}

// The symbol of the first derived unit that is exactly this list, or null.
const char* DerivedNameOf(const int16* list) {
    for (int32 i = 0; i < kUnitTableCount && gUtable[i].symbol; ++i) {
        const UnitRecord* r = gUtable[i].record;
        if (gUtable[i].definition && r && r->offset == 0 && r->factor == 1 && ListEqualsRecord(list, *r))
            return gUtable[i].symbol;
    }
    return nullptr;
}

// The prefix index whose power is n, or -1.
int32 PrefixOfPower(int32 n) {
    for (int32 i = 0; i < kUnitPrefixCount; ++i)
        if (kPrefixes[i].power == n) return i;
    return -1;
}

void PutBaseUnits(const int16* list, UnitTextSink* sink) {
    int32 n = ListCount(list);
    for (int32 i = 0; i < n; ++i) {
        UnitEntry e = ListEntry(list, i);
        if (i) sink->Put(" ");
        char num[16];
        if (e.code < 0) {
            sink->Put("$");
            sink->Put(num, Int32ToDecText(-int32(e.code), num));
        } else {
            int32 base = e.code & kUnitCodeBaseMask;
            int32 prefix = (e.code >> kUnitCodePrefixShift) & kUnitCodePrefixMask;
            if (base >= kUnitBaseCount) {
                if (base > 10) DWarnInternal("bogus unit base");
                sink->Put("??");
            } else if (prefix >= kUnitPrefixCount) {
                DWarnInternal("bogus unit prefix");
                sink->Put("?");
                sink->Put(gUtable[base].symbol ? gUtable[base].symbol : "?");
            } else if (base == kUnitKg && prefix != 0 && PrefixOfPower(kPrefixes[prefix].power + 3) >= 0) {
                // A prefixed kilogram (the parser never makes one) prints as
                // the gram with the prefix of the same power: k kg is "Mg".
                sink->Put(kPrefixes[PrefixOfPower(kPrefixes[prefix].power + 3)].name);
                sink->Put("g");
            } else {
                sink->Put(kPrefixes[prefix].name);
                sink->Put(gUtable[base].symbol ? gUtable[base].symbol : "?");
            }
        }
        if (e.exponent != 1) {
            sink->Put("^");
            sink->Put(num, Int32ToDecText(e.exponent, num));
        }
    }
}

void PutUnitList(const int16* list, UnitTextSink* sink) {
    if (const char* name = DerivedNameOf(list))
        sink->Put(name);
    else
        PutBaseUnits(list, sink);
}

// Runs a printer into a C buffer (or none, measuring) or onto a stream.
int32 PutText(void (*put)(const int16*, UnitTextSink*), const int16* list, char* buf, ByteStream* stream, int32* err) {
    UnitTextSink sink(buf, stream);
    if (list) put(list, &sink);
    return sink.Finish(err);
}

} // namespace

int32 UnitPrefixPower(int32 index) {
    return index >= 0 && index < kUnitPrefixCount ? kPrefixes[index].power : 0;
}
const char* UnitPrefixName(int32 index) {
    return index >= 0 && index < kUnitPrefixCount ? kPrefixes[index].name : "";
}

MgErr InitUnitTable() {
    if (gRecords) return kMgErrNone;
    int32 count = TableCount(), bases = 0;
    for (int32 i = 0; i < count; ++i)
        if (!gUtable[i].definition) {
            // Base units stand first, their table index being their base index.
            if (i != bases) {
                DWarnInternal("fix totalBaseUnits!");
                return kMgErrGeneric;
            }
            ++bases;
        }
    if (bases != kUnitBaseCount) {
        DWarnInternal("fix totalBaseUnits!");
        return kMgErrGeneric;
    }
    int32 derived = count - bases;
    auto block = reinterpret_cast<UnitRecord*>(DSNewPClr(int32(sizeof(UnitRecord)) * (derived ? derived : 1)));
    if (!block) {
        DWarnInternal("can't alloc unit buf");
        return kMgErrMemFull;
    }
    gRecords = block;
    UnitRecord* rec = block;
    for (int32 i = bases; i < count; ++i, ++rec) {
        const char* def = gUtable[i].definition;
        const char* text = def;
        int16 err = ParseUnitString(&text, rec, 1, nullptr);
        if (err) DWarnInternal("error %ld on unit conversion:%s at #%s", long(err), def, text);
        gUtable[i].record = rec;
    }
    return kMgErrNone;
}

void DisposeUnitTable() {
    if (!gRecords) return;
    for (int32 i = 0; i < kUnitTableCount; ++i)
        gUtable[i].record = nullptr;
    DSDisposePtr(reinterpret_cast<UPtr>(gRecords));
    gRecords = nullptr;
}

bool UnitTableReady() {
    return gRecords != nullptr;
}

int16 ParseUnitString(const char** text, UnitRecord* out, int32 allowArithmetic, int32* prefixPower) {
    if (prefixPower) *prefixPower = kUnitNoPrefixPower;
    if (!text || !*text || !out) return kUnitErrOffsetPower;
    UnitParser parser(*text, out, allowArithmetic != 0);
    int16 err = parser.Run();
    *text = parser.Position();
    if (prefixPower) *prefixPower = parser.PrefixPower();
    return err;
}

bool UnitStringToFactor(const char* text, float64* offset, float64* factor, const TD* td, int32* prefixPower) {
    if (offset) *offset = 0;
    if (factor) *factor = 0;
    if (!text || !td) return false;
    UnitRecord rec;
    const char* p = text;
    if (ParseUnitString(&p, &rec, 0, prefixPower) != kUnitOK) return false;
    td = TDSkipWrapper(td);
    static const int16 kNoUnit = 0;
    const int16* list = TDCodeHasUnit(TDCode(td)) ? reinterpret_cast<const int16*>(TDBytes(td) + 4) : &kNoUnit;
    if (!ListEqualsRecord(list, rec)) return false;
    if (offset) *offset = rec.offset;
    if (factor) *factor = rec.factor;
    return true;
}

int32 UnitVectorToText(const int16* unitList, char* out) {
    return PutText(PutUnitList, unitList, out, nullptr, nullptr);
}

int32 WriteUnitVectorText(const int16* unitList, ByteStream* out, int32* err) {
    return PutText(PutUnitList, unitList, nullptr, out, err);
}

int32 BaseUnitsToText(const int16* unitList, char* out) {
    return PutText(PutBaseUnits, unitList, out, nullptr, nullptr);
}

int32 WriteBaseUnitsText(const int16* unitList, ByteStream* out, int32* err) {
    return PutText(PutBaseUnits, unitList, nullptr, out, err);
}

extern "C" QX_CALLBACK MgErr UnitConversionFromY(...) noexcept {
    return kMgErrNotSupported;
}
