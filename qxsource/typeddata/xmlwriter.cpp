// The writer of the XML form: XMLDataWriter, the sizing pass and
// FlattenToXMLLStr, and the tables both directions share (xmlint.h).
//
// One element per value: "<Tag>", "<Name>escaped name</Name>", the contents
// the type asks for, "</Tag>", every line ended by CR LF. The sizing pass is
// the same writer without a destination, so the size and the text can never
// disagree except where memory for a path's text runs out.
//
// Calls the number-to-text service (NumToTextCore, with "." whatever the
// locale), the path manager (FPathToText), the measurement-data tables
// (MDTForTD), variants (their descriptor and data) and the object
// manager's class answers (ObjClassHasTypePart). No state beyond the writer
// object; no lock.
//
// Invariants:
//  1. The writer never writes past its capacity: an append that does not fit
//     sets error 74 and nothing more is appended (Append).
//  2. Text from data is escaped except for the raw string kind 0x33 (StringVal).
//  3. A counting writer and a writing writer given the same value produce the
//     same count (XMLFlatSize relies on it).
#include <cstring>
#include <limits>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/numtext.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/sprintf.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/xmlform.h"
#include "qxsource/typeddata/xmlint.h"

namespace qxxml {

// Turns a value and its type descriptor into nested XML elements. WriteData writes the element
// around a value and hands the contents to WriteValue, which either writes a value line or comes
// back to WriteData for array elements, cluster fields and the value inside a variant. Text
// reaches the output through Append, which keeps the running count and stops at the first error.
// FlattenToXMLLStr runs this twice, once to count and once to write into a handle of that size, so
// the value must not change between the two passes.
int32 ValueNameIndex(const char* name, size_t len) {
    // The length is compared before the bytes, so a name that is only the beginning of a table
    // entry does not match. It also means that name needs no closing zero.
    for (int32 i = 0; i < 40; ++i)
        if (kValueNames[i].size() == len && std::memcmp(kValueNames[i].data(), name, len) == 0) return i;
    return -1;
}

namespace {
// The position in this table is the refnum kind, so the order is the mapping: entry 5 is "TCP",
// entry 14 is "VISA". The "unused" entries hold their places; taking one out would shift the names
// after it.
constexpr std::string_view kRefKindNames[kRefKindCount] = {"Untyped",
                                                           "Data Log File",
                                                           "Byte Stream File",
                                                           "Device",
                                                           "Occurrence",
                                                           "TCP",
                                                           "Old Visa",
                                                           "ActiveX",
                                                           "QX Object",
                                                           "Menu",
                                                           "Old IVI",
                                                           "Vidra",
                                                           "unused",
                                                           "Tessline",
                                                           "VISA",
                                                           "IVI",
                                                           "UDP",
                                                           "Notifier",
                                                           "Queue",
                                                           "Irda",
                                                           "Generic",
                                                           "Generic Tag",
                                                           "unused samplix",
                                                           "Event Registration",
                                                           ".NET Refnum",
                                                           "User Event Refnum",
                                                           "Generic Deep Copy",
                                                           "Event Callback Refnum",
                                                           "Generic By Ref Flatten",
                                                           "Generic Tag By Ref Flatten",
                                                           "unused nrefnumkind",
                                                           "Special QX Object"};
} // namespace

// A kind below 0 or past the table gives "Unknown" instead of reading outside the array.
std::string_view RefKindName(int32 kind) {
    return kind >= 0 && kind < kRefKindCount ? kRefKindNames[kind] : std::string_view("Unknown");
}

// Decides whether WriteRefKind adds a RefType line after the RefKind line.
bool RefKindHasType(int32 kind) {
    return kind == kRefQXObject || IsGenericClassOMIdKind(kind);
}

// The order of the tests matters. Class 1 is answered before ObjClassHasTypePart is asked, and
// class 2 gives "VI" only when that question was answered with no.
std::string_view QXObjectRefType(const TD* refnum) {
    const int16 cls = OMIdObjClass(TDGetOMId(refnum));
    if (cls == 1) return "Application";
    if (ObjClassHasTypePart(cls)) return "Control";
    if (cls == 2) return "VI";
    return "QX Object";
}

} // namespace qxxml

namespace {

using namespace qxxml;

// Size of a number-text buffer. NumText caps its result one below this, at 253.
constexpr int32 kNumTextSize = 254;
constexpr int32 kTemplateSize = 256;

// Copies byte by byte, so p may have any alignment; value data inside flattened or packed blocks
// need not be aligned for T.
template <class T> T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The element name of a type (wrappers already skipped).
std::string_view TagOf(const TD* t) {
    // The result serves as start tag, end tag and switch: WriteData writes no contents for
    // "Default". A type added here therefore needs its case in WriteValue too.
    switch (TDCode(t)) {
    case kTDI8:
        return "I8";
    case kTDU8:
        return "U8";
    case kTDI16:
        return "I16";
    case kTDU16:
        return "U16";
    case kTDI32:
        return "I32";
    case kTDU32:
        return "U32";
    case kTDEnumU8:
        return "EB";
    case kTDEnumU16:
        return "EW";
    case kTDEnumU32:
        return "EL";
    case kTDSGL:
    // The code plus 0x10 shares the tag of the plain code, and WriteValue sends both to the same
    // writer. The same holds for the other five float and complex types.
    case kTDSGL + 0x10:
        return "SGL";
    case kTDDBL:
    case kTDDBL + 0x10:
        return "DBL";
    case kTDEXT:
    case kTDEXT + 0x10:
        return "EXT";
    case kTDCSG:
    case kTDCSG + 0x10:
        return "CSG";
    case kTDCDB:
    case kTDCDB + 0x10:
        return "CDB";
    case kTDCXT:
    case kTDCXT + 0x10:
        return "CXT";
    case kTDBoolean:
        return "Boolean";
    case kTDString:
    // Both string codes get the same tag, though WriteValue escapes the text of one and not of the
    // other. The tag alone does not show which it was.
    case kTDStringKind:
        return "String";
    case kTDChannelTag:
        return "DAQChannel";
    case kTDPath:
        return "Path";
    case kTDArray:
        return "Array";
    case kTDCluster:
        return "Cluster";
    case kTDVariant:
        return "QxVariant";
    case kTDMeasure:
        // A measurement type without a table entry falls through to "Default", so its element
        // carries a name and no value.
        if (const MeasureDataType* mdt = MDTForTD(t)) return mdt->tagName;
        return "Default";
    case kTDRefnum:
        return "Refnum";
    default:
        return "Default";
    }
}

// A value counts as small (scientific text) when it is not zero and lies
// strictly between -0.1 and 0.1; the test is made on the value as a double.
bool IsSmall(int32 code, const void* p) {
    double d;
    if (code == kTDSGL)
        d = Load<float>(p);
    else if (code == kTDDBL)
        d = Load<double>(p);
    else
        ConvertNum(kTDEXT, p, kTDDBL, &d);
    // Both ends are excluded: 0.05 and -0.05 are small, while 0, 0.1 and 2.5 are not. A NaN fails
    // the range comparisons and counts as not small.
    return d != 0 && d > -0.1 && d < 0.1;
}

// Returns a length that is fit for Append: a negative result becomes 0, and one of 254 or more
// becomes 253, so the caller never reads past its buffer.
int32 NumText(const void* p, int32 code, int32 kcode, char* buf) {
    const int32 n = NumToTextCore(p, code, int16(kcode), buf, kNumTextSize, '.', nullptr);
    return n < 0 ? 0 : (n >= kNumTextSize ? kNumTextSize - 1 : n);
}

} // namespace

// ---- Appending ------------------------------------------------------------------------------

XMLDataWriter::XMLDataWriter(char* dst, int32 capacity)
    : mErr(kMgErrNone), mWritten(0), mCapacity(dst ? capacity : 0), mDst(dst), mDepth(0) {}

// Only leaves a debug line. Callers learn of a failure through GetError or through a count that
// does not match.
XMLDataWriter::~XMLDataWriter() {
    if (mErr) DPrintf("XMLDataWriter finished with %d error", int(mErr));
}

// An append goes in whole or not at all. Once mErr is set, later appends are dropped even if they
// are short enough to fit, so the text is cut at one place and has no gaps.
void XMLDataWriter::Append(const void* p, int32 n) {
    if (mErr || n <= 0) return;
    if (mDst) {
        // Compares with the room left instead of adding n to mWritten, because that sum could
        // overflow. With capacity 100 and 90 written, 10 bytes fit and 11 fail.
        if (n > mCapacity - mWritten) {
            Fail(kMgErrCorrupt);
            return;
        }
        std::memcpy(mDst + mWritten, p, size_t(n));
    } else if (n > std::numeric_limits<int32>::max() - mWritten) {
        Fail(kMgErrCorrupt); // the text would not fit in a long string
        return;
    }
    // Moves in both modes; a counting writer differs from a writing one only in the skipped copy.
    mWritten += n;
}

void XMLDataWriter::WriteBytes(const void* p, int32 n) {
    Append(p, n);
}

// Copies stretches of plain bytes in one piece and breaks only at the three special characters.
// For "a<b" it appends "a", then "&lt;", then "b", and returns 6, the number of bytes written and
// not the number read.
int32 XMLDataWriter::WriteEscaped(const char* p, int32 n) {
    const int32 before = mWritten;
    int32 run = 0;
    for (int32 i = 0; i < n && !mErr; ++i) {
        const char c = p[i];
        if (c != '<' && c != '>' && c != '&') continue;
        Append(p + run, i - run);
        if (c == '<')
            Lit("&lt;");
        else if (c == '>')
            Lit("&gt;");
        else
            Lit("&amp;");
        run = i + 1;
    }
    // The stretch after the last special character. If the text ended with one, the length is 0
    // and Append ignores it.
    Append(p + run, n - run);
    return mWritten - before;
}

void XMLDataWriter::WriteText(const char* tmpl) {
    if (!tmpl || mErr) return;
    char buf[kTemplateSize];
    const int32 n = SNPrintf(buf, kTemplateSize, tmpl);
    Append(buf, n < 0 ? 0 : (n > kTemplateSize ? kTemplateSize : n));
}

// A name is a length byte followed by its text. A null name writes nothing, which leaves an empty
// Name element in WriteData.
void XMLDataWriter::WriteName(ConstPStr name) {
    if (name) WriteEscaped(reinterpret_cast<const char*>(name + 1), name[0]);
}

// ---- Value lines ----------------------------------------------------------------------------

void XMLDataWriter::ValLine(const char* text, int32 n) {
    // The text goes in unescaped. The callers here pass number text they have just made; strings
    // and paths write their own line with escaping.
    Lit("<Val>");
    Append(text, n);
    Lit("</Val>\r\n");
}

// Stands for a missing value. The line is still written, so an element without data keeps the same
// shape as one with data.
void XMLDataWriter::EmptyVal() {
    Lit("<Val></Val>\r\n");
}

namespace {
// Widening through int32 keeps the sign, so the int8 byte 0xFF becomes "-1". UnsignedText turns
// the same byte into "255".
template <class T> int32 SignedText(const void* p, char* buf) {
    return Int32ToDecText(int32(Load<T>(p)), buf);
}
template <class T> int32 UnsignedText(const void* p, char* buf) {
    return UInt32ToDecText(uInt32(Load<T>(p)), buf);
}
} // namespace

void XMLDataWriter::WriteI8(const int8* p) {
    // 16 bytes are enough for the integer writers: the longest text is "-2147483648", 11
    // characters.
    char b[16];
    p ? ValLine(b, SignedText<int8>(p, b)) : EmptyVal();
}
void XMLDataWriter::WriteU8(const uInt8* p) {
    char b[16];
    p ? ValLine(b, UnsignedText<uInt8>(p, b)) : EmptyVal();
}
void XMLDataWriter::WriteI16(const int16* p) {
    char b[16];
    p ? ValLine(b, SignedText<int16>(p, b)) : EmptyVal();
}
void XMLDataWriter::WriteU16(const uInt16* p) {
    char b[16];
    p ? ValLine(b, UnsignedText<uInt16>(p, b)) : EmptyVal();
}
void XMLDataWriter::WriteI32(const int32* p) {
    char b[16];
    p ? ValLine(b, SignedText<int32>(p, b)) : EmptyVal();
}
void XMLDataWriter::WriteU32(const uInt32* p) {
    char b[16];
    p ? ValLine(b, UnsignedText<uInt32>(p, b)) : EmptyVal();
}
// A Boolean goes out as the number of its byte, so a byte of 5 is written as 5 and not reduced to
// 1.
void XMLDataWriter::WriteBoolean(const uInt8* p) {
    WriteU8(p);
}

void XMLDataWriter::FloatLine(int32 code, const void* p) {
    if (!p) return EmptyVal();
    char buf[kNumTextSize];
    ValLine(buf, NumText(p, code, IsSmall(code, p) ? 6 : -5, buf));
}

void XMLDataWriter::ComplexLine(int32 code, const void* p) {
    if (!p) return EmptyVal();
    const int32 part = code == kTDCSG ? kTDSGL : (code == kTDCDB ? kTDDBL : kTDEXT);
    // The imaginary part follows the real part directly, so the size of one part is its offset: 4,
    // 8 or 10 bytes.
    const int32 partSize = part == kTDSGL ? 4 : (part == kTDDBL ? 8 : 10);
    const void* im = static_cast<const uChar*>(p) + partSize;
    const bool smallRe = IsSmall(part, p), smallIm = IsSmall(part, im);
    char buf[kNumTextSize];
    // When both parts want the same format, one call with the complex code writes the pair. The
    // code below is needed only when they differ, since one call takes a single format code.
    if (smallRe == smallIm) return ValLine(buf, NumText(p, code, smallRe ? 6 : -5, buf));
    // One part small: each part alone, "re +im i" whatever the sign of im.
    char ibuf[kNumTextSize];
    // For 0.05 and -3 the real part gets code 6 and the imaginary part -5. The fixed " +" then
    // stands before the minus sign of the second number.
    const int32 nr = NumText(p, part, smallRe ? 6 : -5, buf);
    const int32 ni = NumText(im, part, smallIm ? 6 : -5, ibuf);
    Lit("<Val>");
    Append(buf, nr);
    Lit(" +");
    Append(ibuf, ni);
    Lit(" i</Val>\r\n");
}

void XMLDataWriter::WriteSGL(const float* p) {
    FloatLine(kTDSGL, p);
}
void XMLDataWriter::WriteDBL(const double* p) {
    FloatLine(kTDDBL, p);
}
void XMLDataWriter::WriteEXT(const void* p) {
    FloatLine(kTDEXT, p);
}
void XMLDataWriter::WriteCSG(const void* p) {
    ComplexLine(kTDCSG, p);
}
void XMLDataWriter::WriteCDB(const void* p) {
    ComplexLine(kTDCDB, p);
}
void XMLDataWriter::WriteCXT(const void* p) {
    ComplexLine(kTDCXT, p);
}

// A null p, a null handle and an empty master pointer all give the empty value line. A string of
// length 0 gives the same text, so the output does not tell these cases apart.
void XMLDataWriter::StringVal(const LStrHandle* p, bool escape) {
    const LStrHandle h = p ? Load<LStrHandle>(p) : nullptr;
    if (!h || !*h) return EmptyVal();
    const int32 n = (*h)->cnt;
    const char* s = reinterpret_cast<const char*>((*h)->str);
    Lit("<Val>");
    // The count is tested first so that a zero or negative one never reaches the copying code. The
    // cast to void gives both arms of the conditional the same type.
    if (n > 0) escape ? void(WriteEscaped(s, n)) : Append(s, n);
    Lit("</Val>\r\n");
}

void XMLDataWriter::WriteLStr(const LStrHandle* p) {
    StringVal(p, true);
}
// Serves kTDStringKind alone: a '<' or '&' in such a value reaches the output as it stands.
void XMLDataWriter::WriteRawLStr(const LStrHandle* p) {
    StringVal(p, false);
}

// Converts the path twice: the first call, with cnt at -1, only yields the length, and the second
// fills a block of that size.
void XMLDataWriter::WritePath(const Path* p) {
    const Path path = p ? Load<Path>(p) : nullptr;
    if (!path) return EmptyVal();
    LStr measure{-1, {0}};
    // A path that cannot be converted, or whose text is empty, is written like a missing one.
    if (FPathToText(path, &measure) != kMgErrNone || measure.cnt <= 0) return EmptyVal();
    // One temporary block of the text's own size; without it the value line
    // is left out (the sizes then disagree and the caller is told).
    UPtr block = DSNewPtr(int32(sizeof(int32)) + measure.cnt);
    if (!block) return;
    LStrPtr text = reinterpret_cast<LStrPtr>(block);
    // The header's count is set before the second call, so that FPathToText finds the room that
    // was allocated and not leftover memory.
    text->cnt = measure.cnt;
    if (FPathToText(path, text) == kMgErrNone) {
        Lit("<Val>");
        WriteEscaped(reinterpret_cast<const char*>(text->str), text->cnt);
        Lit("</Val>\r\n");
    } else {
        EmptyVal();
    }
    // Both branches above reach this. The block must live until WriteEscaped is done, because text
    // points into it.
    DSDisposePtr(block);
}

void XMLDataWriter::WriteDimsize(int32 n) {
    char b[16];
    Lit("<Dimsize>");
    Append(b, Int32ToDecText(n, b));
    Lit("</Dimsize>\r\n");
}

void XMLDataWriter::WriteNumElts(int32 n) {
    char b[16];
    Lit("<NumElts>");
    Append(b, Int32ToDecText(n, b));
    Lit("</NumElts>\r\n");
}

// The value has a fixed width of ten characters: 26 is written as 0x0000001a.
void XMLDataWriter::WriteRefnumValue(const uInt32* p) {
    if (!p) return EmptyVal();
    static const char kHex[] = "0123456789abcdef";
    const uInt32 v = Load<uInt32>(p);
    char b[10] = {'0', 'x'};
    // Takes four bits at a time from the top, with shifts 28, 24 and so on down to 0. The buffer
    // gets no closing zero, which is why ValLine is given the length 10.
    for (int i = 0; i < 8; ++i)
        b[2 + i] = kHex[(v >> (28 - 4 * i)) & 15];
    ValLine(b, 10);
}

void XMLDataWriter::WriteRefKind(const TD* td) {
    const TD* t = TDSkipWrapper(td);
    const int32 kind = TDRefnumKind(t);
    const std::string_view name = RefKindName(kind);
    Lit("<RefKind>");
    Append(name.data(), int32(name.size()));
    Lit("</RefKind>\r\n");
    // Other kinds end after the RefKind line, so a reader must not expect a RefType line for each
    // refnum.
    if (!RefKindHasType(kind)) return;
    Lit("<RefType>");
    if (kind == kRefQXObject) {
        const std::string_view type = QXObjectRefType(t);
        Append(type.data(), int32(type.size()));
    } else {
        // The class name comes from the descriptor: escaped like any name.
        WriteName(OMIdPStrClass(TDGetOMId(t)));
    }
    Lit("</RefType>\r\n");
}

// The choices belong to the type, so they are written even when p is null and only the value line
// is empty.
void XMLDataWriter::EnumLines(const TD* td, const void* p, int32 size) {
    const TD* t = TDSkipWrapper(td);
    // The item count is the 16-bit number at byte 4 of the descriptor. Arrays keep their number of
    // dimensions there, and clusters their number of fields.
    const int32 items = TDGetI16(TDBytes(t) + 4);
    for (int32 i = 0; i < items && !mErr; ++i) {
        Lit("<Choice>");
        WriteName(TDEnumItem(t, i));
        Lit("</Choice>\r\n");
    }
    if (!p) return EmptyVal();
    char b[16];
    // Read as unsigned in the width of the enum. The number itself is written, not the choice's
    // name, even when it lies past the last choice.
    const uInt32 v = size == 1 ? Load<uInt8>(p) : (size == 2 ? Load<uInt16>(p) : Load<uInt32>(p));
    ValLine(b, UInt32ToDecText(v, b));
}

void XMLDataWriter::WriteEnumU8(const TD* td, const void* p) {
    EnumLines(td, p, 1);
}
void XMLDataWriter::WriteEnumU16(const TD* td, const void* p) {
    EnumLines(td, p, 2);
}
void XMLDataWriter::WriteEnumU32(const TD* td, const void* p) {
    EnumLines(td, p, 4);
}

// ---- Elements -------------------------------------------------------------------------------

void XMLDataWriter::WriteArray(const TD* t, const void* data) {
    const int32 ndims = TDGetI16(TDBytes(t) + 4);
    const TD* elt = TDArrayElt(t);
    const UHandle h = data ? QxLoadHandle(data) : nullptr;
    // An array is empty when it has no handle or when one of its dimensions is 0. A 3 by 0 array
    // therefore goes out with two Dimsize lines of 0, and the 3 is not kept.
    bool empty = !h || !*h;
    for (int32 i = 0; i < ndims && !empty; ++i)
        empty = TDGetI32(*h + 4 * i) == 0;
    if (empty) {
        // The empty form: zero dimensions and one template element that
        // shows the element type with empty values.
        for (int32 i = 0; i < ndims; ++i)
            WriteDimsize(0);
        // The null data passes down through nested clusters and arrays, so the whole element type
        // is shown, however deep it is.
        WriteData(elt, nullptr);
        return;
    }
    const int32 n = ndims < 0 ? 0 : ndims;
    for (int32 i = 0; i < n; ++i)
        WriteDimsize(TDGetI32(*h + 4 * i));
    // The dimension sizes stand at the start of the array block, 4 bytes each. A negative count
    // stops the writer with an error instead of entering the loop.
    const int32 count = ComputeNumElts(n, reinterpret_cast<const int32*>(*h));
    if (count < 0) return Fail(kMgErrCorrupt);
    // Elements begin after the sizes, moved up to the element's alignment. With one dimension the
    // sizes end at byte 4, and an element that needs 8-byte alignment starts at 8.
    const int32 first = TDAlignedOffset(elt, 4 * n);
    const int32 size = DataSize(elt);
    // The offset is computed in 64 bits, because index times size can pass the int32 range. The
    // test of mErr ends a long array as soon as the writer has failed.
    for (int32 i = 0; i < count && !mErr; ++i)
        WriteData(elt, *h + first + int64(i) * size);
}

// Walks the type's fields and the data side by side. With null data only the type is walked, and
// each field is written empty.
void XMLDataWriter::WriteCluster(const TD* t, const void* data) {
    const int32 n = TDGetI16(TDBytes(t) + 4);
    WriteNumElts(n);
    const TD* e = TDClusterFirstElt(t);
    uChar* p = static_cast<uChar*>(const_cast<void*>(data));
    for (int32 i = 0; i < n && !mErr; ++i, e = TDNextElt(e)) {
        if (p) {
            // Aligning comes before the write and stepping by the size after it. An I8 at offset 0
            // moves p to 1, and a following field aligned to 4 is then read at 4.
            p = static_cast<uChar*>(TDAlignedPtr(e, p));
            WriteData(e, p);
            p += DataSize(e);
        } else {
            WriteData(e, nullptr);
        }
    }
}

// Expects the code and descriptor of the type below its wrappers, as WriteData passes them. Null
// data is allowed in every case.
void XMLDataWriter::WriteValue(int32 code, const TD* t, const void* data) {
    switch (code) {
    case kTDI8:
        return WriteI8(static_cast<const int8*>(data));
    case kTDU8:
        return WriteU8(static_cast<const uInt8*>(data));
    case kTDI16:
        return WriteI16(static_cast<const int16*>(data));
    case kTDU16:
        return WriteU16(static_cast<const uInt16*>(data));
    case kTDI32:
        return WriteI32(static_cast<const int32*>(data));
    case kTDU32:
        return WriteU32(static_cast<const uInt32*>(data));
    case kTDEnumU8:
        return WriteEnumU8(t, data);
    case kTDEnumU16:
        return WriteEnumU16(t, data);
    case kTDEnumU32:
        return WriteEnumU32(t, data);
    case kTDSGL:
    case kTDSGL + 0x10:
        return WriteSGL(static_cast<const float*>(data));
    case kTDDBL:
    case kTDDBL + 0x10:
        return WriteDBL(static_cast<const double*>(data));
    case kTDEXT:
    case kTDEXT + 0x10:
        return WriteEXT(data);
    case kTDCSG:
    case kTDCSG + 0x10:
        return WriteCSG(data);
    case kTDCDB:
    case kTDCDB + 0x10:
        return WriteCDB(data);
    case kTDCXT:
    case kTDCXT + 0x10:
        return WriteCXT(data);
    case kTDBoolean:
        return WriteBoolean(static_cast<const uInt8*>(data));
    case kTDString:
    case kTDChannelTag:
        return WriteLStr(static_cast<const LStrHandle*>(data));
    case kTDStringKind:
        return WriteRawLStr(static_cast<const LStrHandle*>(data));
    case kTDPath:
        return WritePath(static_cast<const Path*>(data));
    case kTDArray:
        return WriteArray(t, data);
    case kTDCluster:
        return WriteCluster(t, data);
    case kTDVariant: {
        const QxVariant* v = data ? Load<const QxVariant*>(data) : nullptr;
        // The variant holds a complete element of its own type. With no variant, or one without a
        // type, the element has a name and no contents.
        if (v && v->GetTD()) WriteData(v->GetTD(), v->GetData());
        return;
    }
    case kTDMeasure:
        // The underlying type starts at byte 6 of the descriptor and is written as a full element
        // inside this one, on the same data pointer.
        if (MDTForTD(t)) WriteData(TDAt(TDBytes(t) + 6), data);
        return;
    case kTDRefnum:
        WriteRefKind(t);
        return WriteRefnumValue(static_cast<const uInt32*>(data));
    default:
        return; // a "Default" element holds only its name
    }
}

// Writes one element and returns the bytes it added. A null type or an earlier error adds nothing
// and returns 0, so a caller must look at GetError to know whether the text is complete.
int32 XMLDataWriter::WriteData(const TD* td, const void* data) {
    const int32 before = mWritten;
    if (mErr || !td) return 0;
    // Nested types come back here once per level, so this bounds the use of the stack. Going too
    // deep fails the whole text and does not merely leave out the inner element.
    if (mDepth >= kXMLMaxWriteDepth) {
        Fail(kMgErrCorrupt);
        return 0;
    }
    ++mDepth;
    const ConstPStr name = TDName(td); // the name of the descriptor passed in
    const TD* t = TDSkipWrapper(td);
    const std::string_view tag = TagOf(t);
    Lit("<");
    Append(tag.data(), int32(tag.size()));
    Lit(">\r\n<Name>");
    WriteName(name);
    Lit("</Name>\r\n");
    // Tests the tag and not the code, which also covers a measurement type that has no table
    // entry.
    if (tag != "Default") WriteValue(TDCode(t), t, data);
    Lit("</");
    Append(tag.data(), int32(tag.size()));
    Lit(">\r\n");
    // The early returns stand before the increment, so the depth is balanced on each way out.
    --mDepth;
    return mWritten - before;
}

// ---- Entry points ---------------------------------------------------------------------------

int32 XMLFlatSize(const TD* td, const void* data) {
    // A null destination makes this a counting writer; its capacity of 0 is not consulted.
    XMLDataWriter counter(nullptr, 0);
    const int32 n = counter.WriteData(td, data);
    // After an error the count covers only part of the text, so -1 is returned in its place.
    return counter.GetError() ? -1 : n;
}

MgErr FlattenToXMLLStr(LStrHandle* ph, const TD* td, const void* data, int32 /*options*/) {
    const int32 size = XMLFlatSize(td, data);
    // Without a handle to fill there is nothing to report, and the call succeeds whatever the
    // sizing gave.
    if (!ph) return kMgErrNone;
    // The handle holds a 4-byte length before the text, so the size must leave room for it without
    // overflowing int32.
    if (size < 0 || size > std::numeric_limits<int32>::max() - 4) return kMgErrCorrupt;
    UHandle h = QxLoadHandle(ph);
    const MgErr err = DSSetHandleSizeOrNew(&h, size + 4);
    // Stored before err is examined, so the caller's variable agrees with the handle even when the
    // resize failed.
    QxStoreHandle(ph, h);
    if (err) return err;
    if (!h) return kMgErrMemFull;
    int32 count = 0;
    {
        XMLDataWriter writer(reinterpret_cast<char*>(*h + 4), size);
        // Null data gives a text of zero bytes and leaves count at 0, so a size above 0 ends in
        // kMgErrArg below.
        if (data)
            count = writer.WriteData(td, data);
        else
            std::memset(*h + 4, 0, size_t(size));
    }
    // The length is what was really written. If the writer stopped early, the string covers only
    // that part, and the call still returns an error.
    TDPutI32(*h, count);
    if (count == size) return kMgErrNone;
    // Writing less can happen, for example when WritePath gets no memory for its block. Writing
    // more would break the capacity check in Append, which is why that case gets the stronger
    // DAbort.
    if (size > count)
        DWarn("XML Sizing function doesn't match written amount");
    else
        DAbort("XML Sizing function doesn't match written amount");
    return kMgErrArg;
}
