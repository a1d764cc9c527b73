// Flattened values of the fixture builder: writer, validating reader and text
// form. Only the current layout is written (one-byte Booleans, refnums as
// cookies, variants as their own records, waveforms of the new layout).

#include "tools/vifixture/value.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace vifixture {

namespace {

// Depth 0 is the outermost value. ReadValue adds one for each step into an array element, a
// cluster element, the inner type of a measure or the contents of a variant, and refuses depth 33.
// This bounds its recursion when the input itself supplies nested variant types.
constexpr int kMaxDepth = 32;
// More array elements than this are refused by the reader unless the input
// still holds one byte per element: a bad count cannot make it allocate much.
constexpr uint64_t kMaxElements = 1u << 24;

// Raised when a value in memory does not suit its descriptor, as std::invalid_argument; malformed
// input bytes raise FormatError instead. Because it does not return, callers can end a branch with
// it and need no fallback value.
[[noreturn]] void Bad(const Td& td, const std::string& what) {
    throw std::invalid_argument("value for " + TdText(td) + ": " + what);
}

int64_t IntOf(const Td& td, const Value& v) {
    if (v.kind == Value::Kind::Empty) return 0;
    if (v.kind == Value::Kind::Float) return static_cast<int64_t>(v.f);
    if (v.kind != Value::Kind::Int) Bad(td, "expected a number");
    return v.i;
}
double FloatOf(const Td& td, const Value& v) {
    if (v.kind == Value::Kind::Empty) return 0;
    if (v.kind == Value::Kind::Int) return static_cast<double>(v.i);
    if (v.kind != Value::Kind::Float) Bad(td, "expected a number");
    return v.f;
}

// memcpy copies the bit pattern into an integer of the same size so that the integer writers can
// put it out big-endian. A size other than 4 or 8 selects the 16-byte extended form. Narrowing to
// float rounds, so a double such as 0.1 does not come back exactly from a 4-byte part.
void PutReal(Out& out, int partSize, double d) {
    if (partSize == 4) {
        const float f = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        out.U32(bits);
    } else if (partSize == 8) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        out.U64(bits);
    } else {
        PutExtended(out, d);
    }
}
double GetReal(In& in, int partSize) {
    if (partSize == 4) {
        const uint32_t bits = in.U32();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (partSize == 8) {
        const uint64_t bits = in.U64();
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    return GetExtended(in);
}

// Stored size of one real part by the low nibble of the numeric code.
int RealPart(uint8_t code) {
    // The codes 0x19 to 0x1E share their low nibble with 0x09 to 0x0E, so one table serves both
    // ranges: 0x0A and 0x1A both give 8. For the complex codes the result is the size of one part,
    // and the stored value takes twice that. Call it only for codes in those two ranges, since any
    // other nibble falls into the 16-byte default.
    switch (code & 0x0F) {
    case 0x09:
    case 0x0C:
        return 4;
    case 0x0A:
    case 0x0D:
        return 8;
    default:
        return 16;
    }
}
bool IsReal(uint8_t code) {
    // Nibbles 0x09 to 0x0B are single reals; 0x0C to 0x0E are the complex forms, which are stored
    // as two parts. Like RealPart, this is meaningful only after the caller has checked the code
    // range.
    const int n = code & 0x0F;
    return n >= 0x09 && n <= 0x0B;
}
// A result of 0 means "not an integer code", and the callers use it directly as a condition. Enums
// are included because they are stored as plain unsigned numbers. Booleans are left out because
// they have their own case that reduces the value to 0 or 1.
int IntSize(uint8_t code) {
    switch (code) {
    case tc::kI8:
    case tc::kU8:
    case tc::kEnum8:
        return 1;
    case tc::kI16:
    case tc::kU16:
    case tc::kEnum16:
        return 2;
    case tc::kI32:
    case tc::kU32:
    case tc::kEnum32:
        return 4;
    case tc::kI64:
    case tc::kU64:
        return 8;
    default:
        return 0;
    }
}
bool IsSigned(uint8_t code) {
    return code >= tc::kI8 && code <= tc::kI64;
}

// Shape of a nested list for an array of d dimensions.
void Shape(const Td& td, const Value& v, size_t d, std::vector<int32_t>& dims, std::vector<const Value*>& flat,
           size_t level = 0) {
    // Below the last dimension the value is an element, whatever its kind, so a cluster element
    // that is itself a List is not mistaken for another row. The stored pointers refer into the
    // caller's tree, which must stay alive and unchanged while flat is used.
    if (level == d) {
        flat.push_back(&v);
        return;
    }
    if (v.kind != Value::Kind::List) Bad(td, "array rows must be lists");
    const auto n = static_cast<int32_t>(v.items.size());
    // The first row reached at a level fixes the length for that level and later rows must match
    // it. [[1, 2], [3, 4]] gives dims {2, 2} and four elements in row order; [[1, 2], [3]] is
    // refused. An empty outer list never reaches the inner levels, so dims can end up shorter than
    // d.
    if (dims.size() <= level)
        dims.push_back(n);
    else if (dims[level] != n)
        Bad(td, "array rows differ in length");
    for (const Value& e : v.items)
        Shape(td, e, d, dims, flat, level + 1);
}

} // namespace

// Writes 16 bytes in each case: a 2-byte sign and exponent word, 8 bytes of fraction and 6 zero
// bytes. Zero has no leading 1 bit to imply, so it is stored apart as an all-zero exponent and
// fraction, keeping its sign. Infinities and NaN are refused.
void PutExtended(Out& out, double v) {
    if (v == 0 || !std::isfinite(v)) {
        if (v != 0) throw std::invalid_argument("extended value must be finite");
        out.U16(std::signbit(v) ? 0x8000 : 0);
        out.Zeros(14);
        return;
    }
    int e = 0;
    const double m = std::frexp(std::fabs(v), &e);                     // v = m * 2^e, 0.5 <= m < 1
    const auto significand = static_cast<uint64_t>(std::ldexp(m, 64)); // integer bit is bit 63
    // frexp puts the mantissa in 0.5 to 1 while the stored form counts from 1 to 2, hence e - 1
    // before the bias is added. For 2.5, m is 0.625 and e is 2, so the word is 0x4000, the
    // significand is 0xA000000000000000, and after the shift the stored fraction is
    // 0x4000000000000000.
    const auto word = static_cast<uint16_t>((std::signbit(v) ? 0x8000 : 0) | ((e - 1 + 16383) & 0x7FFF));
    out.U16(word);
    out.U64(significand << 1); // the explicit integer bit is dropped
    out.Zeros(6);
}

double GetExtended(In& in) {
    const uint16_t word = in.U16();
    uint64_t sig = in.U64();
    // The six trailing bytes are consumed before the zero test, so the cursor moves 16 bytes
    // whatever the value is.
    in.Raw(6);
    if (word == 0) return 0;
    // Undoes the shift in PutExtended and puts the implied integer bit back: 0x4000000000000000
    // becomes 0xA000000000000000, and with the word 0x4000 the exponent is 1, which gives 2.5
    // again. A stored negative zero also takes this path; its tiny magnitude underflows to 0 and
    // the sign is then applied.
    sig = (sig >> 1) | (uint64_t{1} << 63);
    const int e = (word & 0x7FFF) - 16383;
    const double mag = std::ldexp(static_cast<double>(sig), e - 63);
    return (word & 0x8000) ? -mag : mag;
}

void FlattenPath(Out& out, const Value& p) {
    out.Text("PTH0");
    // A null path is the tag, a zero length and a further zero word. ReadPath consumes that second
    // word too, so both sides must keep it.
    if (p.pathType < 0) {
        out.U32(0);
        out.U32(0);
        return;
    }
    // The length counts what follows it: 2 bytes of type, 2 bytes of count, and for each component
    // one length byte plus its characters. Components "a" and "bc" give 4 + 2 + 3 = 9.
    size_t len = 4;
    for (const auto& c : p.components)
        len += 1 + c.size();
    out.U32(static_cast<uint32_t>(len));
    out.U16(static_cast<uint16_t>(p.pathType));
    out.U16(static_cast<uint16_t>(p.components.size()));
    for (const auto& c : p.components)
        out.PStr(c);
}

Value ReadPath(In& in) {
    const size_t at = in.abs();
    if (in.Text(4) != "PTH0") throw FormatError(at, "path without its PTH0 tag");
    const uint32_t len = in.U32();
    // A length under 4 cannot hold the type and count words, so it is taken as a null path, and
    // the 4 bytes that FlattenPath writes after a zero length are skipped.
    if (len < 4) {
        in.Raw(4);
        return Value::PathOf(-1, {});
    }
    In body(in.Raw(len), in.abs() - len);
    const auto type = static_cast<int16_t>(body.U16());
    const auto count = static_cast<int16_t>(body.U16());
    if (count < 0 || type < 0 || type > 3) throw FormatError(at, "path type or count invalid");
    std::vector<std::string> comps;
    for (int i = 0; i < count; ++i)
        comps.push_back(body.PStr());
    // The components must fill the declared length exactly; leftover bytes mean that the length
    // and the count contradict each other.
    if (!body.atEnd()) throw FormatError(at, "path length disagrees with its components");
    return Value::PathOf(type, std::move(comps));
}

void FlattenValue(Out& out, const Td& in, const Value& v) {
    // Named wrappers add nothing to the flattened bytes, so everything below works on the type
    // inside them. ReadValue, ParseValue and ValueText unwrap in the same way.
    const Td& td = Unwrap(in);
    const uint8_t c = td.code;
    if (IntSize(c)) {
        int64_t x = 0;
        // Item names are resolved here and not in ParseValue, which keeps a quoted enum item as
        // Text. The loop does not stop at the first match, so with repeated item names the last
        // index is used.
        if (IsEnumCode(c) && v.kind == Value::Kind::Text) {
            bool found = false;
            for (size_t k = 0; k < td.items.size(); ++k)
                if (td.items[k] == v.text) {
                    x = static_cast<int64_t>(k);
                    found = true;
                }
            if (!found) Bad(td, "no item '" + v.text + "'");
        } else {
            x = IntOf(td, v);
        }
        // The casts keep the low bits in two's complement: -3 is stored as FF FD in an I16.
        // ReadValue restores the sign from the type code.
        switch (IntSize(c)) {
        case 1:
            out.U8(static_cast<uint8_t>(x));
            break;
        case 2:
            out.U16(static_cast<uint16_t>(x));
            break;
        case 4:
            out.U32(static_cast<uint32_t>(x));
            break;
        default:
            out.U64(static_cast<uint64_t>(x));
            break;
        }
        return;
    }
    if ((c >= 0x09 && c <= 0x0E) || (c >= 0x19 && c <= 0x1E)) {
        const int part = RealPart(c);
        if (IsReal(c)) {
            PutReal(out, part, FloatOf(td, v));
        } else {
            if (v.kind == Value::Kind::Empty) {
                PutReal(out, part, 0);
                PutReal(out, part, 0);
            } else {
                if (v.kind != Value::Kind::List || v.items.size() != 2) Bad(td, "complex value is [re, im]");
                PutReal(out, part, FloatOf(td, v.items[0]));
                PutReal(out, part, FloatOf(td, v.items[1]));
            }
        }
        return;
    }
    switch (c) {
    case tc::kVoid:
        return;
    case tc::kBool:
        out.U8(IntOf(td, v) ? 1 : 0);
        return;
    case tc::kString:
    case tc::kStringKind:
    case tc::kTag:
        // An Empty value has an empty text member, so it needs no branch of its own and is written
        // as an empty string.
        if (v.kind != Value::Kind::Empty && v.kind != Value::Kind::Text) Bad(td, "expected a text");
        out.LStr(v.text);
        return;
    case tc::kPath:
        if (v.kind == Value::Kind::Empty)
            FlattenPath(out, Value::PathOf(-1, {}));
        else if (v.kind == Value::Kind::Path)
            FlattenPath(out, v);
        else
            Bad(td, "expected a path");
        return;
    case tc::kRefnum:
        out.U32(static_cast<uint32_t>(IntOf(td, v)));
        return;
    case tc::kBlock:
    case tc::kABlock: {
        if (v.kind != Value::Kind::Empty && v.kind != Value::Kind::Text) Bad(td, "a block takes its bytes as text");
        // A block has no stored length, so it must fill exactly td.bytes. Shorter text is padded
        // with zeros: "ab" in Block(4) becomes 61 62 00 00. Without the size test the subtraction
        // below would wrap around.
        if (v.text.size() > td.bytes) Bad(td, "more bytes than the block holds");
        out.Text(v.text);
        out.Zeros(td.bytes - v.text.size());
        return;
    }
    case tc::kArray: {
        // Only the number of dimensions is taken from the descriptor; the lengths written come
        // from the value's own rows.
        const size_t d = td.dims.size();
        std::vector<int32_t> dims;
        std::vector<const Value*> flat;
        if (v.kind != Value::Kind::Empty) Shape(td, v, d, dims, flat);
        // Supplies the lengths Shape could not see. An Empty value or a bare [] for a
        // two-dimensional array is written as 0, 0 with no elements, so the reader still finds one
        // length per dimension.
        dims.resize(d, 0);
        for (int32_t n : dims)
            out.U32(static_cast<uint32_t>(n));
        for (const Value* e : flat)
            FlattenValue(out, td.elems[0], *e);
        return;
    }
    case tc::kCluster: {
        // An Empty cluster is written by handing an Empty value to each element, which then writes
        // its own default. A List must name every element, because the flattened form has no
        // marker for a missing one.
        if (v.kind != Value::Kind::Empty && (v.kind != Value::Kind::List || v.items.size() != td.elems.size()))
            Bad(td, "a cluster value lists every element");
        for (size_t k = 0; k < td.elems.size(); ++k)
            FlattenValue(out, td.elems[k], v.kind == Value::Kind::Empty ? Value{} : v.items[k]);
        return;
    }
    case tc::kMeasure:
        if (td.word == kFlavorTimestamp) {
            if (v.kind == Value::Kind::Empty) {
                out.Zeros(16);
            } else {
                if (v.kind != Value::Kind::Time) Bad(td, "expected t(seconds, fraction)");
                out.U64(static_cast<uint64_t>(v.i));
                out.U64(v.u);
            }
            return;
        }
        // Other measures add no bytes of their own: the value is flattened as the inner type held
        // in the first element.
        FlattenValue(out, td.elems.at(0), v);
        return;
    case tc::kVariant: {
        if (v.kind != Value::Kind::Empty && v.kind != Value::Kind::Variant) Bad(td, "expected a variant");
        // The record is built in its own buffer because its length comes first but is known only
        // at the end. The leading word is a placeholder that PutU32At overwrites, and the length
        // includes those 4 bytes: a type of T bytes with an I32 value gives 4 + T + 4 + 4.
        Out rec;
        rec.U32(0);
        // A variant without a type and one holding Void are written alike, as a Void descriptor
        // with no data. ReadValue turns both into the empty variant.
        if (v.variantType && Unwrap(*v.variantType).code != tc::kVoid) {
            rec.Raw(EncodeTd(*v.variantType));
            FlattenValue(rec, *v.variantType, v.variantValue ? *v.variantValue : Value{});
        } else {
            rec.Raw(EncodeTd(Num(tc::kVoid)));
        }
        rec.U32(0); // no attributes
        rec.PutU32At(0, static_cast<uint32_t>(rec.size()));
        out.Raw(rec.bytes);
        return;
    }
    default:
        Bad(td, "type code " + Hex32(c) + " is not flattened by the builder");
    }
}

Bytes Flatten(const Td& td, const Value& v) {
    Out o;
    FlattenValue(o, td, v);
    return std::move(o.bytes);
}

Value ReadValue(In& in, const Td& outer, int depth) {
    if (depth > kMaxDepth) in.Fail("value nested too deep");
    const Td& td = Unwrap(outer);
    const uint8_t c = td.code;
    if (const int n = IntSize(c)) {
        uint64_t x = n == 1 ? in.U8() : n == 2 ? in.U16() : n == 4 ? in.U32() : in.U64();
        int64_t s = static_cast<int64_t>(x);
        // x is zero-extended, so signed types narrower than 8 bytes are cast through their own
        // width to recover the sign: the byte FD is -3 for I8 but 253 for U8. A U64 above the
        // int64_t range is kept as the same bits in a negative number, which ValueText casts back.
        if (IsSigned(c)) {
            if (n == 1)
                s = static_cast<int8_t>(x);
            else if (n == 2)
                s = static_cast<int16_t>(x);
            else if (n == 4)
                s = static_cast<int32_t>(x);
        }
        return Value::Int(s);
    }
    if ((c >= 0x09 && c <= 0x0E) || (c >= 0x19 && c <= 0x1E)) {
        const int part = RealPart(c);
        if (IsReal(c)) return Value::Float(GetReal(in, part));
        const double re = GetReal(in, part);
        return Value::List({Value::Float(re), Value::Float(GetReal(in, part))});
    }
    switch (c) {
    case tc::kVoid:
        return Value{};
    case tc::kBool:
        // Any non-zero byte becomes 1, so a Boolean stored as FF is written back as 01.
        return Value::Int(in.U8() ? 1 : 0);
    case tc::kString:
    case tc::kStringKind:
    case tc::kTag:
        return Value::Str(in.LStr());
    case tc::kPath:
        return ReadPath(in);
    case tc::kRefnum:
        return Value::Int(in.U32());
    case tc::kBlock:
    case tc::kABlock:
        // The zero padding is kept as part of the text, so "ab" flattened into Block(4) reads back
        // as four characters.
        return Value::Str(in.Text(td.bytes));
    case tc::kArray: {
        const size_t at = in.abs();
        std::vector<int32_t> dims;
        uint64_t n = 1;
        for (size_t k = 0; k < td.dims.size(); ++k) {
            dims.push_back(static_cast<int32_t>(in.U32()));
            // The test runs after each factor, while the product is still small, and not once at
            // the end, where a wrapped product could look harmless. Up to 16777216 elements pass
            // without a comparison with the input; above that, at least one byte per element must
            // remain.
            if (dims.back() < 0) throw FormatError(at, "negative array dimension");
            n *= static_cast<uint64_t>(dims.back());
            if (n > kMaxElements && n > in.left()) throw FormatError(at, "array dimensions larger than the input");
        }
        std::vector<Value> flat;
        for (uint64_t k = 0; k < n; ++k)
            flat.push_back(ReadValue(in, td.elems[0], depth + 1));
        // Fold the flat elements into nested rows, innermost dimension first.
        for (size_t k = dims.size(); k-- > 1;) {
            // Each pass groups flat into rows of w values. Dimensions {2, 3, 4} start with 24
            // elements, become 6 rows of 4 and then 2 rows of 3. The first dimension is not
            // folded, since it is simply the length of the list returned, and a one-dimensional
            // array skips the loop.
            std::vector<Value> rows;
            const auto w = static_cast<size_t>(dims[k]);
            for (size_t r = 0; w && r < flat.size() / w; ++r)
                rows.push_back(Value::List(std::vector<Value>(flat.begin() + r * w, flat.begin() + (r + 1) * w)));
            if (w == 0) rows.assign(n == 0 ? 0 : 0, Value{});
            flat = std::move(rows);
        }
        return Value::List(std::move(flat));
    }
    case tc::kCluster: {
        std::vector<Value> items;
        for (const Td& e : td.elems)
            items.push_back(ReadValue(in, e, depth + 1));
        return Value::List(std::move(items));
    }
    case tc::kMeasure:
        if (td.word == kFlavorTimestamp) {
            // The seconds are read in a separate statement because C++ does not fix the order in
            // which function arguments are evaluated, and the two words must be taken in stored
            // order.
            const auto secs = static_cast<int64_t>(in.U64());
            return Value::Time(secs, in.U64());
        }
        return ReadValue(in, td.elems.at(0), depth + 1);
    case tc::kVariant: {
        const size_t at = in.abs();
        const uint32_t len = in.U32();
        // len counts its own 4 bytes, so the check for less than 4 has to come first, or len - 4
        // would wrap to a huge unsigned number.
        if (len < 4 || len - 4 > in.left()) throw FormatError(at, "variant record length " + std::to_string(len));
        // The contents get a reader limited to the record, so a wrong inner type cannot run into
        // the data that follows. The start offset at + 4 keeps error positions relative to the
        // whole input.
        In rec(in.Raw(len - 4), at + 4);
        // The type comes from the data, not from the caller's descriptor, so it is decoded before
        // the value can be read. Passing depth + 1 on makes variants inside variants count toward
        // the same limit.
        Td type = DecodeTd(rec, depth + 1);
        Value out = Value::EmptyVariant();
        if (Unwrap(type).code != tc::kVoid) out = Value::VariantOf(type, ReadValue(rec, type, depth + 1));
        const uint32_t attrs = rec.U32();
        if (attrs != 0) throw FormatError(at, "variant attributes are not read by the builder");
        if (!rec.atEnd()) throw FormatError(at, "variant record length disagrees with its contents");
        return out;
    }
    default:
        in.Fail("type code " + Hex32(c) + " has no flattened form here");
    }
}

// ---------------------------------------------------------------------------
// Text form

Value ParseValue(Scan& s, const Td& outer) {
    const Td& td = Unwrap(outer);
    const uint8_t c = td.code;
    if (IntSize(c)) {
        // The name is not checked against the enum's items here; an unknown one is reported by
        // FlattenValue.
        if (IsEnumCode(c) && s.PeekQuote()) return Value::Str(s.Quoted());
        if (s.EatWord("true")) return Value::Int(1);
        if (s.EatWord("false")) return Value::Int(0);
        return Value::Int(s.Int());
    }
    if ((c >= 0x09 && c <= 0x0E) || (c >= 0x19 && c <= 0x1E)) {
        if (IsReal(c)) return Value::Float(s.Number());
        s.Expect('[');
        const double re = s.Number();
        s.Expect(',');
        const double im = s.Number();
        s.Expect(']');
        return Value::List({Value::Float(re), Value::Float(im)});
    }
    switch (c) {
    case tc::kBool:
        if (s.EatWord("true")) return Value::Int(1);
        if (s.EatWord("false")) return Value::Int(0);
        return Value::Int(s.Int() ? 1 : 0);
    case tc::kString:
    case tc::kStringKind:
    case tc::kTag:
    case tc::kBlock:
    case tc::kABlock:
        return Value::Str(s.Quoted());
    case tc::kRefnum:
        return Value::Int(s.Int());
    case tc::kPath: {
        s.Expect('@');
        if (s.EatWord("null")) return Value::PathOf(-1, {});
        const std::string t = s.Quoted();
        std::vector<std::string> comps;
        // A leading slash selects type 0 (absolute) and is skipped; otherwise the type is 1
        // (relative). "/C/dir" gives C and dir. A trailing slash adds no component, a doubled
        // slash inside gives an empty one, and an empty text is a relative path with no
        // components.
        size_t p = (!t.empty() && t[0] == '/') ? 1 : 0;
        const int16_t type = p ? 0 : 1;
        while (p < t.size()) {
            const size_t q = t.find('/', p);
            comps.push_back(t.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        return Value::PathOf(type, std::move(comps));
    }
    case tc::kArray: {
        // Nested lists; the depth is the dimension count.
        std::function<Value(size_t)> rows = [&](size_t level) -> Value {
            if (level == td.dims.size()) return ParseValue(s, td.elems[0]);
            std::vector<Value> items;
            s.Expect('[');
            if (!s.Eat(']')) {
                do
                    items.push_back(rows(level + 1));
                while (s.Eat(','));
                s.Expect(']');
            }
            return Value::List(std::move(items));
        };
        return rows(0);
    }
    case tc::kCluster: {
        std::vector<Value> items;
        s.Expect('{');
        for (size_t k = 0; k < td.elems.size(); ++k) {
            if (k) s.Expect(',');
            items.push_back(ParseValue(s, td.elems[k]));
        }
        s.Expect('}');
        return Value::List(std::move(items));
    }
    case tc::kMeasure:
        if (td.word == kFlavorTimestamp) {
            if (!s.EatWord("t")) s.Fail("expected t(seconds, fraction)");
            s.Expect('(');
            const int64_t secs = s.Int();
            s.Expect(',');
            const auto frac = static_cast<uint64_t>(s.Int());
            s.Expect(')');
            return Value::Time(secs, frac);
        }
        return ParseValue(s, td.elems.at(0));
    case tc::kVariant: {
        s.Expect('<');
        if (s.Eat('>')) return Value::EmptyVariant();
        // The type runs up to '='.
        Scan& sc = s;
        std::string typeText;
        int nest = 0;
        std::string rest = sc.Rest();
        size_t k = 0;
        for (; k < rest.size(); ++k) {
            const char ch = rest[k];
            // Brackets are counted so that only an '=' outside them ends the type. "I32 = 5>"
            // splits into the type "I32 " and the remainder " 5>".
            if (ch == '(' || ch == '{') ++nest;
            if (ch == ')' || ch == '}') --nest;
            if (ch == '=' && nest == 0) break;
        }
        if (k == rest.size()) s.Fail("variant needs <TYPE = value>");
        const Td type = ParseTd(rest.substr(0, k));
        // The value is parsed on a scanner of its own, starting after the '='. A nested variant
        // such as <Variant = <I32 = 5>> replaces that scanner in turn, leaving just the outer '>'
        // to be expected here.
        Scan inner(rest.substr(k + 1));
        Value v = ParseValue(inner, type);
        inner.Expect('>');
        const std::string after = inner.Rest();
        // Hands the unread text back through the caller's reference, so parsing goes on after the
        // '>'. The new scanner holds only that remainder, and its pos() starts again from 0.
        s = Scan(after);
        return Value::VariantOf(type, v);
    }
    default:
        s.Fail("no text form for type code " + Hex32(c));
    }
}

Value ParseValue(const std::string& text, const Td& td) {
    Scan s(text);
    Value v = ParseValue(s, td);
    if (!s.AtEnd()) s.Fail("text after the value");
    return v;
}

namespace {

std::string Quote(const std::string& t) {
    std::string out = "\"";
    // The bytes are taken as unsigned char so that those from 0x80 up compare above 0x7F and print
    // as two hex digits. With a signed char, E9 would be widened to a negative int and print as
    // FFFFFFE9.
    for (unsigned char ch : t) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch < 0x20 || ch >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string Real(double d) {
    char buf[40];
    // 17 significant digits are enough to recover any finite double exactly, at the cost of texts
    // such as 0.10000000000000001 for 0.1.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

std::string ArrayText(const Td& td, const Value& v, size_t level) {
    std::string out = "[";
    for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ", ";
        out +=
            level + 1 < td.dims.size() ? ArrayText(td, v.items[k], level + 1) : ValueText(td.elems.at(0), v.items[k]);
    }
    return out + "]";
}

} // namespace

std::string ValueText(const Td& outer, const Value& v) {
    const Td& td = Unwrap(outer);
    const uint8_t c = td.code;
    // The value's kind chooses the form and the descriptor only refines it, so an enum or Boolean
    // held as Int prints as a number, even where an item name exists.
    switch (v.kind) {
    case Value::Kind::Empty:
        return c == tc::kVoid ? "" : "default";
    case Value::Kind::Int:
        // Int holds U64 values as signed bits, so the cast is needed to print a stored -1 as
        // 18446744073709551615.
        return c == tc::kU64 ? std::to_string(static_cast<uint64_t>(v.i)) : std::to_string(v.i);
    case Value::Kind::Float:
        return Real(v.f);
    case Value::Kind::Text:
        return Quote(v.text);
    case Value::Kind::Time:
        return "t(" + std::to_string(v.i) + ", " + std::to_string(v.u) + ")";
    case Value::Kind::Path: {
        if (v.pathType < 0) return "@null";
        std::string t = v.pathType == 1 ? "" : "/";
        for (size_t k = 0; k < v.components.size(); ++k)
            t += (k ? "/" : "") + v.components[k];
        return "@" + Quote(t);
    }
    case Value::Kind::Variant:
        if (!v.variantType) return "<>";
        // A variant that has a type must also have a value, since both pointers are dereferenced;
        // VariantOf sets them together.
        return "<" + TdText(*v.variantType) + " = " + ValueText(*v.variantType, *v.variantValue) + ">";
    case Value::Kind::List: {
        if (c == tc::kArray) return ArrayText(td, v, 0);
        const bool cluster = c == tc::kCluster;
        std::string out = cluster ? "{" : "[";
        for (size_t k = 0; k < v.items.size(); ++k) {
            if (k) out += ", ";
            // Cluster elements print through their own descriptors, which matters for elements
            // such as U64 or a nested cluster, whose text depends on the type.
            out += cluster && k < td.elems.size() ? ValueText(td.elems[k], v.items[k])
                                                  : ValueText(Num(tc::kDBL), v.items[k]); // complex parts
        }
        return out + (cluster ? "}" : "]");
    }
    }
    return "?";
}

} // namespace vifixture
