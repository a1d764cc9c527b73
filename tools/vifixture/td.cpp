// Type descriptors of the fixture builder: builders, the standard form in both
// directions with validation, packed data sizes and the text form. Owns no
// state; every function works on the values it is given.

#include "tools/vifixture/td.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vifixture {

// Converts type descriptors between three shapes: the Td tree, the big-endian stored bytes and a
// readable text. EncodeInto and the pair DecodeAt and DecodeBody recurse through nested
// descriptors and must agree on the body layout of each type code; ParseOne and Print do the same
// for the text, with Scan as the cursor. The code predicates and the name table near the top are
// shared by these paths, so a new type code usually touches several of them. The encoder and the
// text parser report bad input as std::invalid_argument, while stored bytes that break the format
// raise FormatError with an offset.
std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

namespace {

// Bounds the recursion that stored data can cause. The outermost descriptor normally has depth 0,
// so 32 further levels are accepted below it.
constexpr int kMaxDepth = 32;

struct CodeName {
    uint8_t code;
    const char* name;
};
// Print takes its type words from here, but ParseOne looks up only the codes without a body in
// this table. A type with a body needs its own branch there as well as an entry here.
constexpr CodeName kNames[] = {
    {tc::kVoid, "Void"},
    {tc::kI8, "I8"},
    {tc::kI16, "I16"},
    {tc::kI32, "I32"},
    {tc::kI64, "I64"},
    {tc::kU8, "U8"},
    {tc::kU16, "U16"},
    {tc::kU32, "U32"},
    {tc::kU64, "U64"},
    {tc::kSGL, "SGL"},
    {tc::kDBL, "DBL"},
    {tc::kEXT, "EXT"},
    {tc::kCSG, "CSG"},
    {tc::kCDB, "CDB"},
    {tc::kCXT, "CXT"},
    {tc::kBool16, "Bool16"},
    {tc::kBool, "Bool"},
    {tc::kVariant, "Variant"},
    {tc::kEnum8, "Enum8"},
    {tc::kEnum16, "Enum16"},
    {tc::kEnum32, "Enum32"},
    {tc::kString, "String"},
    {tc::kHandle, "Handle"},
    {tc::kPath, "Path"},
    {tc::kStringKind, "StringKind"},
    {tc::kTag, "Tag"},
    {tc::kArray, "Array"},
    {tc::kCluster, "Cluster"},
    {tc::kMeasure, "Measure"},
    {tc::kBlock, "Block"},
    {tc::kABlock, "ABlock"},
    {tc::kRefnum, "Refnum"},
    {tc::kFunction, "Func"},
    {tc::kNamed, "Named"},
};

// Relies on the numeric codes being contiguous from kI8 to kCXT.
bool IsPlainNumeric(uint8_t c) {
    return c >= tc::kI8 && c <= tc::kCXT;
}
// A unit code is a plain floating-point or complex code with bit 0x10 set, so 0x0A becomes 0x1A.
bool IsUnitNumeric(uint8_t c) {
    return c >= 0x19 && c <= 0x1E;
}
bool IsEnum(uint8_t c) {
    return c >= tc::kEnum8 && c <= tc::kEnum32;
}
// For these codes the stored form is the four header bytes and, if present, the name. Encoder and
// decoder both ask here, so they cannot disagree on it.
bool HasNoBody(uint8_t c) {
    return IsPlainNumeric(c) || c == tc::kVoid || c == tc::kBool16 || c == tc::kBool || c == tc::kVariant;
}
// Refnum kinds whose kind data is one carried descriptor.
bool RefnumCarriesTd(uint16_t k) {
    return k == 1 || k == 17 || k == 18 || k == 25;
}
// Refnum kinds with no kind data (the only ones the builder writes besides the above).
bool RefnumPlain(uint16_t k) {
    switch (k) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
    case 9:
    case 12:
    case 13:
    case 16:
    case 19:
    case 22:
    case 31:
        return true;
    default:
        return false;
    }
}

// Bytes per number, indexed by the low four bits of the type code. A unit type therefore shares
// the entry of its plain type: 0x1A & 0x0F is 10, which gives 8.
constexpr size_t kNumSize[16] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20, 0};

// Writes size word, flags, code, body and optional name, then goes back to fill in the size.
// Nested descriptors are appended to the same buffer and patch their own sizes first. An exception
// leaves a partial descriptor in the buffer.
void EncodeInto(Out& o, const Td& td) {
    const size_t start = o.size();
    o.U16(0); // size, patched below
    const bool named = td.name.has_value();
    // The name bit follows td.name and not the stored flags, so a stale bit in td.flags can
    // neither announce a missing name nor hide a present one.
    o.U8(static_cast<uint8_t>(named ? td.flags | tdflag::kHasName : td.flags & ~tdflag::kHasName));
    o.U8(td.code);
    const uint8_t c = td.code;
    if (HasNoBody(c)) {
    } else if (IsEnum(c)) {
        o.U16(static_cast<uint16_t>(td.items.size()));
        size_t total = 0;
        for (const auto& s : td.items) {
            o.PStr(s);
            total += s.size() + 1;
        }
        // Each item takes a length byte plus its text, and only the whole list is padded. Items
        // 'On' and 'Off' take 3 + 4 = 7 bytes, so one zero byte follows.
        if (total % 2) o.U8(0);
    } else if (IsUnitNumeric(c)) {
        o.U16(static_cast<uint16_t>(td.units.size()));
        for (auto [b, e] : td.units) {
            o.U16(static_cast<uint16_t>(b));
            o.U16(static_cast<uint16_t>(e));
        }
    } else {
        switch (c) {
        case tc::kString:
        case tc::kPath:
        case tc::kStringKind:
            o.U32(static_cast<uint32_t>(td.limit));
            break;
        case tc::kHandle:
            o.U16(static_cast<uint16_t>(td.aux));
            break;
        case tc::kTag:
            o.U32(static_cast<uint32_t>(td.limit));
            o.U16(static_cast<uint16_t>(td.aux));
            break;
        case tc::kArray:
            if (td.elems.size() != 1 || td.dims.empty())
                throw std::invalid_argument("array needs one element and a dimension");
            o.U16(static_cast<uint16_t>(td.dims.size()));
            for (int32_t d : td.dims)
                o.U32(static_cast<uint32_t>(d));
            EncodeInto(o, td.elems[0]);
            break;
        case tc::kCluster:
            o.U16(static_cast<uint16_t>(td.elems.size()));
            for (const Td& e : td.elems)
                EncodeInto(o, e);
            break;
        case tc::kMeasure:
            if (td.elems.size() != 1) throw std::invalid_argument("measurement data needs one inner descriptor");
            o.U16(td.word);
            EncodeInto(o, td.elems[0]);
            break;
        case tc::kBlock:
            o.U32(td.bytes);
            break;
        case tc::kABlock:
            o.U32(td.bytes);
            o.U16(static_cast<uint16_t>(td.aux));
            break;
        case tc::kRefnum:
            o.U16(td.word);
            if (RefnumCarriesTd(td.word)) {
                if (td.elems.size() != 1) throw std::invalid_argument("refnum kind needs its carried descriptor");
                EncodeInto(o, td.elems[0]);
            } else if (!RefnumPlain(td.word)) {
                throw std::invalid_argument("refnum kind " + std::to_string(td.word) +
                                            " is not written by the builder");
            }
            break;
        case tc::kFunction:
            o.U16(static_cast<uint16_t>(td.elems.size()));
            o.U16(td.word);
            // Terminals without a flag word get 0. The count of flag words must equal the terminal
            // count, because the decoder reads exactly that many before the first terminal.
            for (size_t i = 0; i < td.elems.size(); ++i)
                o.U16(i < td.termFlags.size() ? td.termFlags[i] : 0);
            for (const Td& e : td.elems)
                EncodeInto(o, e);
            break;
        case tc::kNamed:
            if (td.elems.size() != 1) throw std::invalid_argument("named wrapper needs one inner descriptor");
            o.U32(0);
            // This name belongs to the body and comes before the inner descriptor; td.name, if
            // set, still follows the whole body.
            o.PStrEven(td.wrapperName);
            EncodeInto(o, td.elems[0]);
            break;
        default:
            throw std::invalid_argument("type code " + Hex32(c) + " is not written by the builder");
        }
    }
    if (named) o.PStrEven(*td.name);
    // The size covers the header, the nested descriptors and the name. A cluster of two unnamed
    // I32 has 4 + 2 + 4 + 4 = 14 bytes.
    const size_t size = o.size() - start;
    if (size > 0xFFFF) throw std::invalid_argument("type descriptor over 65535 bytes");
    o.PutU16At(start, static_cast<uint16_t>(size));
}

// Declared ahead because DecodeAt and DecodeBody call each other for nested descriptors.
Td DecodeBody(In& in, size_t end, uint8_t code, uint8_t flags, int depth, size_t start);

// Reads the four header bytes, works out where the descriptor must end, and lets DecodeBody read
// the rest. Positions are kept twice: start is relative to the reader's data, startAbs goes into
// error offsets.
Td DecodeAt(In& in, int depth, bool allowLarge) {
    if (depth > kMaxDepth) in.Fail("type descriptor nested too deep");
    const size_t start = in.pos();
    const size_t startAbs = in.abs();
    const uint16_t size = in.U16();
    const uint8_t flags = in.U8();
    const uint8_t code = in.U8();
    size_t end;
    // In this form the size word carries no length, so the end of the data is the only bound. It
    // is accepted just for an outermost cluster; elsewhere 0xFFFF fails the test for odd sizes.
    if (size == 0xFFFF && allowLarge && code == tc::kCluster) {
        end = in.data().size(); // the elements decide; checked against what is there
    } else {
        if (size < 4 || size % 2)
            throw FormatError(startAbs, "type descriptor size " + std::to_string(size) + " odd or below 4");
        // The header is already consumed, hence the 4 added back. With 4 bytes left after the
        // header, the largest size that fits is 8. For a nested descriptor the reader is cut at
        // the parent's end, so the parent is the limit.
        if (size > in.left() + 4)
            throw FormatError(startAbs, "type descriptor of " + std::to_string(size) + " bytes runs past its parent");
        end = start + size;
    }
    Td td = DecodeBody(in, end, code, flags, depth, start);
    // No stated size exists to compare with here. A caller that needs the data used up must check
    // that itself, as the span form of DecodeTd does.
    if (size == 0xFFFF && allowLarge && code == tc::kCluster) return td;
    // The contents must fill the stated size exactly; unread bytes are as much an error as reading
    // too far.
    if (in.pos() != end)
        throw FormatError(startAbs, "type descriptor size " + std::to_string(size) + " disagrees with its contents (" +
                                        std::to_string(in.pos() - start) + ")");
    return td;
}

// Reads what follows the header, in the order EncodeInto writes it. Here end is a position in the
// reader's data and not a length, and start serves only to place an error.
Td DecodeBody(In& in, size_t end, uint8_t code, uint8_t flags, int depth, size_t start) {
    Td td;
    td.code = code;
    // The name bit is dropped because td.name alone records whether a name exists; the raw flags
    // are still needed further down to decide whether to read one.
    td.flags = flags & ~tdflag::kHasName;
    // Decodes one nested descriptor through a reader cut off at this descriptor's end, so a child
    // cannot read into what follows its parent. The cut keeps the data's first byte, so positions
    // mean the same in both readers, and the base passed on keeps absolute error offsets right.
    auto child = [&]() {
        if (in.pos() >= end) in.Fail("element descriptor missing");
        In sub(in.data().subspan(0, end), in.abs() - in.pos());
        sub.Seek(in.pos());
        Td e = DecodeAt(sub, depth + 1, false);
        // The outer reader has not moved while the child was read; without this step the next
        // child would decode the same bytes again.
        in.Seek(sub.pos());
        return e;
    };
    if (HasNoBody(code)) {
    } else if (IsEnum(code)) {
        const uint16_t n = in.U16();
        size_t total = 0;
        for (uint16_t i = 0; i < n; ++i) {
            // This tests only where an item starts. An item that starts inside and crosses the end
            // is caught by the position check after the body.
            if (in.pos() >= end) in.Fail("enum item names run past the descriptor");
            td.items.push_back(in.PStr());
            total += td.items.back().size() + 1;
        }
        // Mirrors the encoder's single pad byte for an odd total of the whole list.
        if (total % 2) in.U8();
    } else if (IsUnitNumeric(code)) {
        const uint16_t n = in.U16();
        // A unit pair takes 4 bytes, so 12 bytes left hold at most three pairs.
        if (n > (end - in.pos()) / 4) in.Fail("unit count runs past the descriptor");
        for (uint16_t i = 0; i < n; ++i) {
            const auto b = static_cast<int16_t>(in.U16());
            td.units.emplace_back(b, static_cast<int16_t>(in.U16()));
        }
    } else {
        switch (code) {
        case tc::kString:
        case tc::kPath:
        case tc::kStringKind:
            td.limit = static_cast<int32_t>(in.U32());
            break;
        case tc::kHandle:
            td.aux = static_cast<int16_t>(in.U16());
            break;
        case tc::kTag:
            td.limit = static_cast<int32_t>(in.U32());
            td.aux = static_cast<int16_t>(in.U16());
            break;
        case tc::kArray: {
            const uint16_t n = in.U16();
            // Accepts 1 to 64 dimensions. All dimension words come before the single element
            // descriptor.
            if (n == 0 || n > 64) in.Fail("array dimension count " + std::to_string(n));
            for (uint16_t i = 0; i < n; ++i)
                td.dims.push_back(static_cast<int32_t>(in.U32()));
            td.elems.push_back(child());
            break;
        }
        case tc::kCluster: {
            const uint16_t n = in.U16();
            // The shortest element is a bare four-byte header, which gives the divisor.
            if (n > (end - in.pos()) / 4) in.Fail("cluster element count " + std::to_string(n) + " exceeds its body");
            for (uint16_t i = 0; i < n; ++i)
                td.elems.push_back(child());
            break;
        }
        case tc::kMeasure:
            td.word = in.U16();
            td.elems.push_back(child());
            break;
        case tc::kBlock:
            td.bytes = in.U32();
            break;
        case tc::kABlock:
            td.bytes = in.U32();
            td.aux = static_cast<int16_t>(in.U16());
            break;
        case tc::kRefnum:
            td.word = in.U16();
            if (RefnumCarriesTd(td.word))
                td.elems.push_back(child());
            else if (!RefnumPlain(td.word))
                in.Fail("refnum kind " + std::to_string(td.word) + " not read by the builder");
            break;
        case tc::kFunction: {
            const uint16_t n = in.U16();
            td.word = in.U16();
            // Each terminal needs a 2-byte flag word and a descriptor of at least 4 bytes, hence
            // 6. The flag words for the terminals come first as one run, then the descriptors.
            if (n > (end - in.pos()) / 6) in.Fail("terminal count " + std::to_string(n) + " exceeds its body");
            for (uint16_t i = 0; i < n; ++i)
                td.termFlags.push_back(in.U16());
            for (uint16_t i = 0; i < n; ++i)
                td.elems.push_back(child());
            break;
        }
        case tc::kNamed:
            // The encoder writes zero here. Whatever the four bytes hold is dropped, so it does
            // not come back on re-encoding.
            in.U32();
            td.wrapperName = in.PStrEven();
            td.elems.push_back(child());
            break;
        default:
            // Steps back to the descriptor's size word, so the error points at the descriptor and
            // not past its header. With start at 100 and the cursor at 104, 4 is taken off the
            // absolute position.
            throw FormatError(in.abs() - (in.pos() - start), "unknown type code " + Hex32(code));
        }
    }
    if (flags & tdflag::kHasName) {
        if (in.pos() >= end) in.Fail("name flag set but no name");
        td.name = in.PStrEven();
    }
    // Reads are limited by the reader's data, which can extend beyond this descriptor, so
    // overrunning the stated size has to be tested separately.
    if (in.pos() > end) in.Fail("type descriptor body runs past its size");
    return td;
}

} // namespace

// The other builders start from this one, directly or through each other, so fields they do not
// set keep the defaults of Td.
Td Num(uint8_t code) {
    Td t;
    t.code = code;
    return t;
}
Td BoolTd() {
    return Num(tc::kBool);
}
Td StringTd(int32_t limit) {
    Td t = Num(tc::kString);
    t.limit = limit;
    return t;
}
Td PathTd() {
    return Num(tc::kPath);
}
Td VariantTd() {
    return Num(tc::kVariant);
}
// Print compares a measurement's inner type with this cluster to decide whether to write
// 'Timestamp', so a change here also changes which descriptors get that word. The four I32 make
// its data 16 bytes.
Td TimestampTd() {
    Td t = Num(tc::kMeasure);
    t.word = kFlavorTimestamp;
    t.elems.push_back(ClusterTd({Num(tc::kI32), Num(tc::kI32), Num(tc::kI32), Num(tc::kI32)}));
    return t;
}
Td TagTd() {
    Td t = Num(tc::kTag);
    t.aux = 1;
    return t;
}
// Kinds 1, 17, 18 and 25 also need a carried descriptor in elems before encoding. It is not added
// or checked here; ParseOne appends it, and EncodeInto throws if it is absent.
Td RefnumTd(uint16_t kind) {
    Td t = Num(tc::kRefnum);
    t.word = kind;
    return t;
}
Td EnumTd(uint8_t code, std::vector<std::string> items) {
    Td t = Num(code);
    t.items = std::move(items);
    return t;
}
// Setting bit 0x10 gives a valid unit code only for plain codes 0x09 to 0x0E. The caller must keep
// to that range, as ParseOne does with its own check.
Td UnitTd(uint8_t plainCode, std::vector<std::pair<int16_t, int16_t>> units) {
    Td t = Num(static_cast<uint8_t>(plainCode | 0x10));
    t.units = std::move(units);
    return t;
}
// An empty dims is accepted here but refused by EncodeInto; ParseOne supplies a single -1 in that
// case.
Td ArrayTd(Td elem, std::vector<int32_t> dims) {
    Td t = Num(tc::kArray);
    t.dims = std::move(dims);
    t.elems.push_back(std::move(elem));
    return t;
}
Td ClusterTd(std::vector<Td> elems) {
    Td t = Num(tc::kCluster);
    t.elems = std::move(elems);
    return t;
}
Td BlockTd(uint32_t bytes) {
    Td t = Num(tc::kBlock);
    t.bytes = bytes;
    return t;
}
// The alignment is kept in aux and stored with the descriptor, but DataSize does not use it.
Td ABlockTd(uint32_t bytes, int16_t align) {
    Td t = Num(tc::kABlock);
    t.bytes = bytes;
    t.aux = align;
    return t;
}
// typeName is the wrapper's own name and separate from the optional td.name that any descriptor
// may carry.
Td NamedTd(std::string typeName, Td inner) {
    Td t = Num(tc::kNamed);
    t.wrapperName = std::move(typeName);
    t.elems.push_back(std::move(inner));
    return t;
}
// Flags are padded with 0 or cut so that there is one for each terminal, which Print relies on
// when it indexes them.
Td FunctionTd(std::vector<Td> terminals, std::vector<uint16_t> termFlags, uint16_t funcFlags) {
    Td t = Num(tc::kFunction);
    t.elems = std::move(terminals);
    t.termFlags = std::move(termFlags);
    t.termFlags.resize(t.elems.size(), 0);
    t.word = funcFlags;
    return t;
}
Td DataSpaceHeaderTd() {
    return ABlockTd(328, 4);
}

Bytes EncodeTd(const Td& td) {
    Out o;
    EncodeInto(o, td);
    return std::move(o.bytes);
}

// Encodes the whole tree just to measure it, so it costs a full encode and throws for whatever the
// encoder refuses.
size_t TdSize(const Td& td) {
    return EncodeTd(td).size();
}

// Leaves the reader just after the descriptor, so several can be read in a row. Only depth 0
// admits the cluster form with size word 0xFFFF.
Td DecodeTd(In& in, int depth) {
    return DecodeAt(in, depth, depth == 0);
}

// The span must hold exactly one descriptor. Leftover bytes are an error, which also closes the
// gap for the cluster form that has no stated size.
Td DecodeTd(std::span<const uint8_t> stored) {
    In in(stored);
    Td td = DecodeTd(in);
    if (!in.atEnd()) in.Fail(std::to_string(in.left()) + " bytes after the type descriptor");
    return td;
}

// Strips the outer Named layers only; wrappers deeper in the tree stay. The result refers into the
// argument and must not outlive it.
const Td& Unwrap(const Td& td) {
    const Td* t = &td;
    while (t->code == tc::kNamed)
        t = &t->elems.at(0);
    return *t;
}

// Adds up sizes with no alignment gaps, so a cluster of I8 and DBL takes 1 + 8 = 9 bytes. Wrappers
// are removed again at each level because the recursion comes back through here.
size_t DataSize(const Td& in) {
    const Td& td = Unwrap(in);
    const uint8_t c = td.code;
    // Covers the plain and the unit numerics in one lookup.
    if (c >= 0x01 && c <= 0x1E) return kNumSize[c & 0x0F];
    switch (c) {
    case tc::kVoid:
        return 0;
    case tc::kBool:
        return 1;
    case tc::kBool16:
        return 2;
    // These count 4 bytes whatever their contents, so an array of ten DBL is still 4 and its
    // element type is not looked at.
    case tc::kString:
    case tc::kHandle:
    case tc::kPath:
    case tc::kStringKind:
    case tc::kTag:
    case tc::kArray:
    case tc::kVariant:
    case tc::kRefnum:
        return 4;
    case tc::kCluster: {
        size_t n = 0;
        for (const Td& e : td.elems)
            n += DataSize(e);
        return n;
    }
    case tc::kMeasure:
        return DataSize(td.elems.at(0));
    case tc::kBlock:
    case tc::kABlock:
        return td.bytes;
    default:
        throw std::invalid_argument(std::string("no data size for type code ") + Hex32(c));
    }
}

// Returns nullptr for an unknown code, so callers must test before using the result. Unit codes
// are not in the table and share one word.
const char* TypeCodeName(uint8_t code) {
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    if (IsUnitNumeric(code)) return "Unit";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Text scanner

void Scan::Space() {
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos])))
        ++mPos;
}
bool Scan::AtEnd() {
    Space();
    return mPos >= mText.size();
}
// Skips blanks even when the answer is no, so the cursor may move, but never over the character
// tested.
bool Scan::Peek(char c) {
    Space();
    return mPos < mText.size() && mText[mPos] == c;
}
bool Scan::Eat(char c) {
    if (!Peek(c)) return false;
    ++mPos;
    return true;
}
void Scan::Expect(char c) {
    if (!Eat(c)) Fail(std::string("expected '") + c + "'");
}
// Matches whole words only: 'Tag' is not taken from 'Tags' or 'Tag_1', and the word is not
// consumed then.
bool Scan::EatWord(const std::string& w) {
    Space();
    if (mText.compare(mPos, w.size(), w) != 0) return false;
    const size_t after = mPos + w.size();
    if (after < mText.size() && (std::isalnum(static_cast<unsigned char>(mText[after])) || mText[after] == '_'))
        return false;
    mPos = after;
    return true;
}
std::string Scan::Ident() {
    Space();
    const size_t s = mPos;
    while (mPos < mText.size() &&
           (std::isalnum(static_cast<unsigned char>(mText[mPos])) || mText[mPos] == '_' || mText[mPos] == '.'))
        ++mPos;
    if (s == mPos) Fail("expected a name");
    return mText.substr(s, mPos - s);
}
bool Scan::PeekQuote() {
    return Peek('\'') || Peek('"');
}
// The text ends at the same kind of quote that opened it, so the other kind may appear inside
// unescaped. Escapes are resolved here and the quotes are not part of the result.
std::string Scan::Quoted() {
    Space();
    if (mPos >= mText.size() || (mText[mPos] != '\'' && mText[mPos] != '"')) Fail("expected a quoted text");
    const char q = mText[mPos++];
    std::string out;
    while (true) {
        if (mPos >= mText.size()) Fail("unterminated text");
        char ch = mText[mPos++];
        if (ch == q) break;
        if (ch == '\\') {
            if (mPos >= mText.size()) Fail("unterminated escape");
            ch = mText[mPos++];
            switch (ch) {
            case 'n':
                ch = '\n';
                break;
            case 't':
                ch = '\t';
                break;
            case 'r':
                ch = '\r';
                break;
            case '0':
                ch = '\0';
                break;
            case 'x': {
                if (mPos + 2 > mText.size()) Fail("short \\x escape");
                // Takes two characters as hexadecimal, so \x41 gives 'A'.
                ch = static_cast<char>(std::strtol(mText.substr(mPos, 2).c_str(), nullptr, 16));
                mPos += 2;
                break;
            }
            // Any other escaped character stands for itself, which is how a quote or a backslash
            // gets into the text.
            default:
                break;
            }
        }
        out.push_back(ch);
    }
    return out;
}
// Only cuts out the characters of a number; Int and Number check that the whole piece converts, so
// '12ab' is taken here and refused there.
std::string Scan::NumberText() {
    Space();
    const size_t s = mPos;
    while (mPos < mText.size() && (std::isalnum(static_cast<unsigned char>(mText[mPos])) || mText[mPos] == '.' ||
                                   mText[mPos] == '-' || mText[mPos] == '+')) {
        // a sign only at the start or after an exponent mark
        if ((mText[mPos] == '-' || mText[mPos] == '+') && mPos != s &&
            !(std::tolower(static_cast<unsigned char>(mText[mPos - 1])) == 'e' &&
              !(mText.compare(s, 2, "0x") == 0 || mText.compare(s, 3, "-0x") == 0)))
            break;
        ++mPos;
    }
    if (s == mPos) Fail("expected a number");
    return mText.substr(s, mPos - s);
}
int64_t Scan::Int() {
    const std::string t = NumberText();
    char* end = nullptr;
    const bool neg = !t.empty() && t[0] == '-';
    // Base 0 reads 0x20 as 32 and 010 as octal 8. The magnitude is parsed unsigned so that
    // full-width patterns fit: sixteen F digits after 0x give -1. Callers narrow the result
    // themselves.
    const uint64_t mag = std::strtoull(neg ? t.c_str() + 1 : t.c_str(), &end, 0);
    if (*end) Fail("bad integer '" + t + "'");
    return neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
}
double Scan::Number() {
    const std::string t = NumberText();
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (*end) Fail("bad number '" + t + "'");
    return v;
}
std::string Scan::Rest() {
    Space();
    std::string r = mText.substr(mPos);
    mPos = mText.size();
    return r;
}
// Callers rely on this not returning, for instance Quoted, which reads the next character straight
// after its end check. The column counts from 1 and is where the cursor stands, often just past
// the offending word.
void Scan::Fail(const std::string& what) {
    throw std::invalid_argument(what + " at column " + std::to_string(mPos + 1) + " of: " + mText);
}

// ---------------------------------------------------------------------------
// Text form of descriptors

namespace {

Td ParseOne(Scan& s);

// An empty pair of braces gives no items. After a comma another quoted text must follow, so a
// trailing comma is an error.
std::vector<std::string> ParseItems(Scan& s) {
    std::vector<std::string> items;
    s.Expect('{');
    if (!s.Eat('}')) {
        do
            items.push_back(s.Quoted());
        while (s.Eat(','));
        s.Expect('}');
    }
    return items;
}

// Reads a type word, its arguments, then an optional flag byte and an optional quoted name. Nested
// types come back through here and can carry their own suffixes: in Cluster{I32 'a', Bool 'b'} 'c'
// each element and the cluster get a name.
Td ParseOne(Scan& s) {
    const std::string word = s.Ident();
    Td td;
    bool found = false;
    for (const auto& n : kNames)
        if (word == n.name && (IsPlainNumeric(n.code) || n.code == tc::kVoid || n.code == tc::kBool ||
                               n.code == tc::kBool16 || n.code == tc::kVariant)) {
            td = Num(n.code);
            found = true;
        }
    if (found) {
    } else if (word == "String" || word == "StringKind") {
        // -1 is the limit when none is given, and Print leaves it out again.
        td = StringTd(-1);
        if (word == "StringKind") td.code = tc::kStringKind;
        if (s.Eat('(')) {
            td.limit = static_cast<int32_t>(s.Int());
            s.Expect(')');
        }
    } else if (word == "Path") {
        td = PathTd();
    } else if (word == "Timestamp") {
        td = TimestampTd();
    } else if (word == "Tag") {
        td = TagTd();
    } else if (word == "Handle") {
        td = Num(tc::kHandle);
    } else if (word == "Refnum") {
        s.Expect('(');
        td = RefnumTd(static_cast<uint16_t>(s.Int()));
        // The pairing of kind and carried type is not checked here; a mismatch can go unnoticed
        // until the descriptor is encoded.
        if (s.Eat(',')) td.elems.push_back(ParseOne(s));
        s.Expect(')');
    } else if (word == "Enum8" || word == "Enum16" || word == "Enum32") {
        td = EnumTd(word == "Enum8" ? tc::kEnum8 : word == "Enum16" ? tc::kEnum16 : tc::kEnum32, ParseItems(s));
    } else if (word == "Unit") {
        s.Expect('(');
        Td base = ParseOne(s);
        // Only the code of the base type is used afterwards, so flags or a name written on it are
        // lost. The test relies on kSGL to kCXT being contiguous.
        if (base.code < tc::kSGL || base.code > tc::kCXT) s.Fail("a unit goes on a floating-point or complex type");
        std::vector<std::pair<int16_t, int16_t>> units;
        while (s.Eat(',')) {
            const auto b = static_cast<int16_t>(s.Int());
            s.Expect(':');
            units.emplace_back(b, static_cast<int16_t>(s.Int()));
        }
        s.Expect(')');
        td = UnitTd(base.code, std::move(units));
    } else if (word == "Array") {
        s.Expect('(');
        Td elem = ParseOne(s);
        std::vector<int32_t> dims;
        while (s.Eat(','))
            dims.push_back(static_cast<int32_t>(s.Int()));
        // Array(I32) means one dimension of -1, the case Print shortens in the same way.
        if (dims.empty()) dims.push_back(-1);
        s.Expect(')');
        td = ArrayTd(std::move(elem), std::move(dims));
    } else if (word == "Cluster") {
        std::vector<Td> elems;
        s.Expect('{');
        if (!s.Eat('}')) {
            do
                elems.push_back(ParseOne(s));
            while (s.Eat(','));
            s.Expect('}');
        }
        td = ClusterTd(std::move(elems));
    } else if (word == "Block" || word == "ABlock") {
        s.Expect('(');
        const auto n = static_cast<uint32_t>(s.Int());
        int16_t align = 1;
        if (word == "ABlock") {
            s.Expect(',');
            align = static_cast<int16_t>(s.Int());
        }
        s.Expect(')');
        td = word == "Block" ? BlockTd(n) : ABlockTd(n, align);
    } else if (word == "Named") {
        s.Expect('(');
        std::string n = s.Quoted();
        s.Expect(',');
        Td inner = ParseOne(s);
        s.Expect(')');
        td = NamedTd(std::move(n), std::move(inner));
    } else if (word == "Func") {
        s.Expect('(');
        const auto ff = static_cast<uint16_t>(s.Int());
        std::vector<Td> terms;
        std::vector<uint16_t> flags;
        // Each terminal is a flag number followed by its type: Func(0; 1 I32; 0 DBL) gives
        // terminal flags 1 and 0. The blank is needed, because '1I32' would be read as one bad
        // number.
        while (s.Eat(';') || s.Eat(',')) {
            flags.push_back(static_cast<uint16_t>(s.Int()));
            terms.push_back(ParseOne(s));
        }
        s.Expect(')');
        td = FunctionTd(std::move(terms), std::move(flags), ff);
    } else {
        s.Fail("unknown type '" + word + "'");
    }
    // The flag byte must come before the name, the order Print uses. The name bit has no effect if
    // given here, as the encoder sets it from the name.
    if (s.Eat('/')) td.flags = static_cast<uint8_t>(s.Int()); // explicit flag byte, e.g. I32/0x20
    if (s.PeekQuote()) td.name = s.Quoted();
    return td;
}

// Appends to out so that nested types build one string. Its output follows the syntax ParseOne
// reads, including the defaults that are left out.
void Print(std::string& out, const Td& td) {
    auto items = [&](const std::vector<std::string>& v) {
        out += "{";
        for (size_t i = 0; i < v.size(); ++i)
            out += (i ? ",'" : "'") + v[i] + "'";
        out += "}";
    };
    const uint8_t c = td.code;
    if (IsUnitNumeric(c)) {
        out += "Unit(";
        // Clearing bit 0x10 gives the plain code back, so 0x1A is looked up as 0x0A.
        out += TypeCodeName(static_cast<uint8_t>(c & 0x0F)) ? TypeCodeName(static_cast<uint8_t>(c & ~0x10)) : "?";
        for (auto [b, e] : td.units)
            out += ", " + std::to_string(b) + ":" + std::to_string(e);
        out += ")";
    } else if (c == tc::kMeasure && td.word == kFlavorTimestamp && td.elems.size() == 1 &&
               td.elems[0] == TimestampTd().elems[0]) {
        // Reached only if the inner cluster matches in full; other measurement data is written
        // with its word and inner type.
        out += "Timestamp";
    } else if (c == tc::kTag && td.aux == 1 && td.limit == -1) {
        out += "Tag";
    } else {
        const char* n = TypeCodeName(c);
        // An unknown code still prints, as its number, instead of failing.
        out += n ? n : ("Code" + Hex32(c));
        switch (c) {
        case tc::kString:
        case tc::kStringKind:
            if (td.limit != -1) out += "(" + std::to_string(td.limit) + ")";
            break;
        case tc::kEnum8:
        case tc::kEnum16:
        case tc::kEnum32:
            items(td.items);
            break;
        case tc::kRefnum:
            out += "(" + std::to_string(td.word);
            for (const Td& e : td.elems) {
                out += ", ";
                Print(out, e);
            }
            out += ")";
            break;
        case tc::kArray:
            out += "(";
            Print(out, td.elems.at(0));
            // A single dimension of -1 is the default and is left out. With two or more dimensions
            // each one is written, -1 included.
            for (int32_t d : td.dims)
                if (!(td.dims.size() == 1 && d == -1)) out += ", " + std::to_string(d);
            out += ")";
            break;
        case tc::kCluster:
            out += "{";
            for (size_t i = 0; i < td.elems.size(); ++i) {
                if (i) out += ", ";
                Print(out, td.elems[i]);
            }
            out += "}";
            break;
        case tc::kMeasure:
            out += "(" + std::to_string(td.word) + ", ";
            Print(out, td.elems.at(0));
            out += ")";
            break;
        case tc::kBlock:
            out += "(" + std::to_string(td.bytes) + ")";
            break;
        case tc::kABlock:
            out += "(" + std::to_string(td.bytes) + ", " + std::to_string(td.aux) + ")";
            break;
        case tc::kNamed:
            out += "('" + td.wrapperName + "', ";
            Print(out, td.elems.at(0));
            out += ")";
            break;
        case tc::kFunction:
            out += "(" + std::to_string(td.word);
            // Needs one flag for each terminal, which both FunctionTd and DecodeBody provide.
            for (size_t i = 0; i < td.elems.size(); ++i) {
                out += "; " + std::to_string(td.termFlags[i]) + " ";
                Print(out, td.elems[i]);
            }
            out += ")";
            break;
        default:
            break;
        }
    }
    // Zero flags are not written, so a plain I32 stays 'I32'.
    if (td.flags) out += "/" + Hex32(td.flags);
    if (td.name) out += " '" + *td.name + "'";
}

} // namespace

// The text must hold exactly one type; only blanks may follow it.
Td ParseTd(const std::string& text) {
    Scan s(text);
    Td td = ParseOne(s);
    if (!s.AtEnd()) s.Fail("text after the type");
    return td;
}

std::string TdText(const Td& td) {
    std::string out;
    Print(out, td);
    return out;
}

} // namespace vifixture
