// The reader of the XML form: XMLDataReader and the entries that read a long
// string into a value.
//
// Reading is driven by the descriptor: it says which element comes next and
// how its contents convert. The reader is a forward scanner with one cursor
// over its own copy of the text, looking only for the next "<", an element's
// name and the first closing tag after its contents.
//
// Calls the number parser (TextToNumCore, "." whatever the locale), the path
// manager (FTextToPath, FNotAPath), array sizing, the data operations (reset
// to the default after a failure, scratch values), the measurement-data
// tables, timestamps and the writer (the old waveform conversion). No state
// beyond the reader object; no lock.
//
// Invariants:
//  1. Every search starts at or after the cursor and ends at the end of the
//     text; no byte outside the copy is read (Find, NextElement).
//  2. The cursor only moves forward through the text's contents. Only the
//     old waveform conversion edits the text: the stretch after the cursor,
//     which may then begin over consumed text (ConvertOldWaveform).
//  3. Recursion follows the descriptor and stops at kTDMaxDepth levels.
//  4. Memory stays proportional to the text: an array is sized only when the
//     text left can hold its elements (ReadArray).
//  5. Searches that do not move the cursor past what they find are cached
//     (mCloseAt) or paired with a consuming move, so reading a text costs
//     time proportional to its length times the descriptor's depth.
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/numtext.h"
#include "qxapi/abstime.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/typeddata/xmlform.h"
#include "qxsource/typeddata/xmlint.h"

namespace {

using namespace qxxml;

constexpr size_t kNone = std::string::npos;
// The fewest bytes of text any value element takes ("<I8>" alone is four).
constexpr int64 kMinElementText = 8;
// Bytes an array may hold beyond four times the text left.
constexpr int64 kArraySlack = 0x10000;

enum : int32 { kNameWDT = 23 };

template <size_t N> constexpr size_t Len(const char (&)[N]) {
    return N - 1;
}

// The value element names each integer size accepts.
bool InSizeGroup(int32 code, int32 nameIndex) {
    switch (code) {
    case kTDI8:
    case kTDU8:
    case kTDEnumU8:
        return nameIndex == 0 || nameIndex == 3 || nameIndex == 14;
    case kTDI16:
    case kTDU16:
    case kTDEnumU16:
        return nameIndex == 1 || nameIndex == 4 || nameIndex == 15;
    default:
        return nameIndex == 2 || nameIndex == 5 || nameIndex == 16;
    }
}

int32 IntSize(int32 code) {
    switch (code) {
    case kTDI8:
    case kTDU8:
    case kTDEnumU8:
        return 1;
    case kTDI16:
    case kTDU16:
    case kTDEnumU16:
        return 2;
    default:
        return 4;
    }
}

// Names of the floating and complex codes (units share them).
const char* FloatName(int32 code) {
    static const char* const kNames[] = {"SGL", "DBL", "EXT", "CSG", "CDB", "CXT"};
    return kNames[(code & 0x0F) - kTDSGL];
}

} // namespace

// ---- Scanning -------------------------------------------------------------------------------

XMLDataReader::XMLDataReader(const uChar* text, int32 length, int32 option) : mOption(option), mErr(kMgErrNone) {
    for (int32 i = 0; i < 40; ++i) {
        mCloseAt[i] = kNone;
        mCloseKnown[i] = false;
    }
    try {
        if (text && length > 0) mText.assign(reinterpret_cast<const char*>(text), size_t(length));
    } catch (const std::bad_alloc&) {
        Fail(kMgErrMemFull);
    }
}

XMLDataReader::~XMLDataReader() {
    if (mErr) DPrintf("XMLDataReader finished with %d error", int(mErr));
}

size_t XMLDataReader::Find(const char* pat, size_t patLen, size_t from) const {
    if (from >= mText.size()) return kNone;
    const void* hit = memmem(mText.data() + from, mText.size() - from, pat, patLen);
    return hit ? size_t(static_cast<const char*>(hit) - mText.data()) : kNone;
}

// The last occurrence of pat that starts in [from, to) and ends before to.
size_t XMLDataReader::FindLast(const char* pat, size_t patLen, size_t from, size_t to) const {
    if (to > mText.size() || to < from + patLen) return kNone;
    for (size_t i = to - patLen + 1; i-- > from;)
        if (std::memcmp(mText.data() + i, pat, patLen) == 0) return i;
    return kNone;
}

// The next element at or after the cursor: the first "<", its name up to the
// first blank or ">", and the ">" that ends the tag.
bool XMLDataReader::NextElement(Elem* e) const {
    const size_t n = mText.size();
    if (mCursor >= n) return false;
    const void* lt = std::memchr(mText.data() + mCursor, '<', n - mCursor);
    if (!lt) return false;
    e->lt = size_t(static_cast<const char*>(lt) - mText.data());
    e->nameStart = e->lt + 1;
    size_t i = e->nameStart;
    while (i < n && mText[i] != ' ' && mText[i] != '>')
        ++i;
    if (i >= n) return false;
    e->nameLen = i - e->nameStart;
    if (mText[i] != '>') {
        const void* gt = std::memchr(mText.data() + i, '>', n - i);
        if (!gt) return false;
        i = size_t(static_cast<const char*>(gt) - mText.data());
    }
    e->gt = i;
    return true;
}

bool XMLDataReader::NameIs(const Elem& e, const char* name, size_t len) const {
    return e.nameLen == len && std::memcmp(mText.data() + e.nameStart, name, len) == 0;
}

// A child element with simple content: missing or of another name 1105;
// content up to the first "</", which must begin the element's closing tag
// (else 1104). "<Name/>" and "<Val/>" are empty contents.
bool XMLDataReader::ReadChild(const char* name, size_t len, Span* content) {
    if (mErr) return false;
    Elem e;
    if (!NextElement(&e)) {
        Fail(kMgErrXMLMissingElement);
        return false;
    }
    mLastElem = {e.nameStart, e.nameLen};
    const bool emptyForm =
        (len == 3 && std::memcmp(name, "Val", 3) == 0) || (len == 4 && std::memcmp(name, "Name", 4) == 0);
    if (emptyForm && mText.size() - e.lt >= len + 3 && mText[e.lt + 1 + len] == '/' && mText[e.lt + 2 + len] == '>' &&
        std::memcmp(mText.data() + e.lt + 1, name, len) == 0) {
        *content = {e.lt, 0};
        mChild = *content;
        mCursor = e.lt + len + 3;
        return true;
    }
    if (!NameIs(e, name, len)) {
        Fail(kMgErrXMLMissingElement);
        return false;
    }
    const size_t start = e.gt + 1;
    const size_t close = Find("</", 2, start);
    if (close == kNone || mText.size() - close < len + 3 || std::memcmp(mText.data() + close + 2, name, len) != 0 ||
        mText[close + 2 + len] != '>') {
        Fail(kMgErrXMLNoEndTag);
        return false;
    }
    *content = {start, close - start};
    mChild = *content;
    mCursor = close + len + 3;
    return true;
}

// A Choice element: its content ends at the first "</Choice>".
bool XMLDataReader::ReadChoice(Span* content) {
    if (mErr) return false;
    Elem e;
    if (!NextElement(&e) || !NameIs(e, "Choice", 6)) {
        Fail(kMgErrXMLMissingElement);
        return false;
    }
    const size_t start = e.gt + 1;
    const size_t close = Find("</Choice>", Len("</Choice>"), start);
    if (close == kNone) {
        Fail(kMgErrXMLNoEndTag);
        return false;
    }
    *content = {start, close - start};
    mChild = *content;
    mCursor = close + Len("</Choice>");
    return true;
}

// The first "</" after the cursor must be followed by the current value
// element's name; the cursor moves past it and one more byte (the ">").
bool XMLDataReader::CloseValueElement() {
    if (mErr) return false;
    const std::string_view name = kValueNames[mValueName];
    const size_t close = Find("</", 2, mCursor);
    if (close == kNone || mText.size() - close < name.size() + 3 ||
        std::memcmp(mText.data() + close + 2, name.data(), name.size()) != 0) {
        Fail(kMgErrXMLNoEndTag);
        return false;
    }
    mCursor = close + 2 + name.size() + 1;
    return true;
}

// The first "</" after the cursor must begin tag (a whole closing tag).
bool XMLDataReader::ExpectClose(const char* tag, size_t len) {
    if (mErr) return false;
    const size_t close = Find("</", 2, mCursor);
    if (close == kNone || mText.size() - close < len || std::memcmp(mText.data() + close, tag, len) != 0) {
        Fail(kMgErrXMLNoEndTag);
        return false;
    }
    mCursor = close + len;
    return true;
}

// Whether "</name>" occurs after the cursor (see invariant 5).
bool XMLDataReader::ClosingTagFollows(int32 nameIndex) {
    if (!mCloseKnown[nameIndex] || (mCloseAt[nameIndex] != kNone && mCloseAt[nameIndex] < mCursor)) {
        const std::string_view name = kValueNames[nameIndex];
        char tag[24] = "</";
        std::memcpy(tag + 2, name.data(), name.size());
        tag[2 + name.size()] = '>';
        mCloseAt[nameIndex] = Find(tag, name.size() + 3, mCursor);
        mCloseKnown[nameIndex] = true;
    }
    return mCloseAt[nameIndex] != kNone;
}

// A count or dimension: decimal digits only, at most 0x7FFFFFFF (else 1108).
bool XMLDataReader::ReadDigits(const char* name, size_t len, int32* out) {
    Span s;
    if (!ReadChild(name, len, &s)) return false;
    int64 v = 0;
    bool ok = s.len > 0;
    for (size_t i = 0; i < s.len && ok; ++i) {
        const char c = mText[s.start + i];
        ok = c >= '0' && c <= '9';
        v = v * 10 + (c - '0');
        ok = ok && v <= std::numeric_limits<int32>::max();
    }
    if (!ok) {
        Fail(kMgErrXMLBadValue);
        return false;
    }
    *out = int32(v);
    return true;
}

// The three entities replaced, left to right; after a replacement the scan
// goes on after the entity ("&amp;lt;" gives "&lt;").
std::string XMLDataReader::Unescaped(const Span& s) const {
    std::string out;
    out.reserve(s.len);
    const char* p = mText.data() + s.start;
    for (size_t i = 0; i < s.len;) {
        const size_t left = s.len - i;
        if (p[i] == '&') {
            if (left >= 4 && std::memcmp(p + i, "&lt;", 4) == 0) {
                out += '<';
                i += 4;
                continue;
            }
            if (left >= 4 && std::memcmp(p + i, "&gt;", 4) == 0) {
                out += '>';
                i += 4;
                continue;
            }
            if (left >= 5 && std::memcmp(p + i, "&amp;", 5) == 0) {
                out += '&';
                i += 5;
                continue;
            }
        }
        const void* amp = std::memchr(p + i + 1, '&', left - 1);
        const size_t run = amp ? size_t(static_cast<const char*>(amp) - (p + i)) : left;
        out.append(p + i, run);
        i += run;
    }
    return out;
}

// ---- Values ---------------------------------------------------------------------------------

MgErr XMLDataReader::ReadData(const TD* td, void* data) {
    try {
        ReadValue(td, data, 0);
    } catch (const std::bad_alloc&) {
        Fail(kMgErrMemFull);
    }
    return mErr;
}

void XMLDataReader::ReadValue(const TD* td, void* data, int32 depth) {
    if (mErr) return;
    if (depth > kTDMaxDepth) return Fail(kMgErrCorrupt);
    // 1. The value element: one of the 40 names, its closing tag ahead.
    Elem e;
    if (!NextElement(&e)) return Fail(kMgErrXMLBadTypeTag);
    mLastElem = {e.nameStart, e.nameLen};
    const int32 nameIndex = ValueNameIndex(mText.data() + e.nameStart, e.nameLen);
    if (nameIndex < 0) return Fail(kMgErrXMLBadTypeTag);
    mValueName = nameIndex;
    mCursor = e.gt + 1;
    if (!ClosingTagFollows(nameIndex)) return Fail(kMgErrXMLNoEndTag);
    // 2. Its Name (kept, not compared with the descriptor's).
    if (!ReadChild("Name", 4, &mNameContent)) return;
    // 3. Dispatch on the type.
    const TD* t = TDSkipWrapper(td);
    const int32 code = TDCode(t);
    if (!data) return;
    switch (code) {
    case kTDI8:
    case kTDI16:
    case kTDI32:
    case kTDU8:
    case kTDU16:
    case kTDU32:
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32:
        if (!InSizeGroup(code, nameIndex)) return Fail(kMgErrXMLTypeMismatch);
        return ReadInteger(t, code, data);
    case kTDSGL:
    case kTDDBL:
    case kTDEXT:
    case kTDCSG:
    case kTDCDB:
    case kTDCXT:
    case kTDSGL + 0x10:
    case kTDDBL + 0x10:
    case kTDEXT + 0x10:
    case kTDCSG + 0x10:
    case kTDCDB + 0x10:
    case kTDCXT + 0x10:
        if (kValueNames[nameIndex] != FloatName(code)) return Fail(kMgErrXMLTypeMismatch);
        return ReadFloat(code & 0x0F, data);
    case kTDBoolean:
        if (kValueNames[nameIndex] != "Boolean") return Fail(kMgErrXMLTypeMismatch);
        return ReadInteger(t, kTDU8, data);
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        if (kValueNames[nameIndex] != "String" && kValueNames[nameIndex] != "DAQChannel")
            return Fail(kMgErrXMLTypeMismatch);
        return ReadString(code, data);
    case kTDPath:
        if (kValueNames[nameIndex] != "Path") return Fail(kMgErrXMLTypeMismatch);
        return ReadPath(data);
    case kTDCluster:
        if (kValueNames[nameIndex] != "Cluster") return Fail(kMgErrXMLTypeMismatch);
        return ReadCluster(t, data, depth);
    case kTDArray:
        if (kValueNames[nameIndex] != "Array") return Fail(kMgErrXMLTypeMismatch);
        return ReadArray(t, data, depth);
    case kTDVariant:
        if (kValueNames[nameIndex] != "QxVariant") return Fail(kMgErrXMLTypeMismatch);
        return SkipVariant();
    case kTDMeasure:
        return ReadMeasure(t, data, depth);
    case kTDRefnum:
        if (kValueNames[nameIndex] != "Refnum") return Fail(kMgErrXMLTypeMismatch);
        return ReadRefnum(t, data);
    default:
        if (code != kTDAlignedBlock) DWarnInternal("reading unexpected type (0x%x)", unsigned(code));
        return Fail(kMgErrXMLUnsupportedType);
    }
}

// Integers, enumerations and Booleans; the conversion follows the code.
void XMLDataReader::ReadInteger(const TD* t, int32 code, void* data) {
    const bool isEnum = TDCodeIsEnum(code);
    if (isEnum) {
        int32 items = TDGetI16(TDBytes(t) + 4);
        if (code == kTDEnumU8) items &= 0xFF;
        for (int32 i = 0; i < items; ++i) {
            Span s;
            if (!ReadChoice(&s)) return;
            mChoice = Unescaped(s);
            ConstPStr item = TDEnumItem(t, i);
            if (mChoice.size() != item[0] || std::memcmp(mChoice.data(), item + 1, item[0]) != 0)
                return Fail(kMgErrXMLEnumMismatch);
        }
    }
    Span s;
    if (!ReadChild("Val", 3, &s)) return;
    const uChar* text = reinterpret_cast<const uChar*>(mText.data() + s.start);
    const int32 len = int32(s.len);
    uChar value[8] = {};
    if (isEnum) {
        int32 v = 0;
        if (!TextToNumCore(text, len, kTDI32, &v, kNotationDecimal, '.')) return Fail(kMgErrXMLBadValue);
        int32 items = TDGetI16(TDBytes(t) + 4);
        if (code == kTDEnumU8) items &= 0xFF;
        if (v < 0) v = 0;
        if (v > items - 1) v = items > 0 ? items - 1 : 0;
        const uInt32 u = uInt32(v);
        const uInt8 u8 = uInt8(u);
        const uInt16 u16 = uInt16(u);
        std::memcpy(value,
                    IntSize(code) == 1 ? static_cast<const void*>(&u8)
                                       : (IntSize(code) == 2 ? static_cast<const void*>(&u16) : &u),
                    size_t(IntSize(code)));
    } else {
        const bool isSigned = code == kTDI8 || code == kTDI16 || code == kTDI32;
        if (!TextToNumCore(text, len, code, value, isSigned ? kNotationDecimal : kNotationUnsigned, '.'))
            return Fail(kMgErrXMLBadValue);
    }
    std::memcpy(data, value, size_t(IntSize(code)));
    CloseValueElement();
}

// Floating and complex values, in either of the writer's complex forms.
void XMLDataReader::ReadFloat(int32 code, void* data) {
    Span s;
    if (!ReadChild("Val", 3, &s)) return;
    std::string text(mText, s.start, s.len);
    if (code >= kTDCSG) {
        // "re +-im i": the plus written before a negative imaginary part.
        const size_t plusMinus = text.find(" +-");
        if (plusMinus != std::string::npos) text.erase(plusMinus + 1, 1);
    }
    uChar value[20] = {};
    if (!TextToNumCore(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), code, value, -5, '.'))
        return Fail(kMgErrXMLBadValue);
    const int32 size = code == kTDSGL   ? 4
                       : code == kTDDBL ? 8
                       : code == kTDEXT ? 10
                       : code == kTDCSG ? 8
                       : code == kTDCDB ? 16
                                        : 20;
    std::memcpy(data, value, size_t(size));
    CloseValueElement();
}

void XMLDataReader::ReadString(int32 code, void* data) {
    Span s;
    if (!ReadChild("Val", 3, &s)) return;
    std::string raw;
    const char* bytes;
    size_t n;
    if (code == kTDStringKind) {
        bytes = mText.data() + s.start;
        n = s.len;
    } else {
        raw = Unescaped(s);
        bytes = raw.data();
        n = raw.size();
    }
    UHandle h = DSNewHClr(int32(sizeof(int32) + n));
    if (!h) return Fail(kMgErrMemFull); // the old value stays
    TDPutI32(*h, int32(n));
    if (n) std::memcpy(*h + 4, bytes, n);
    if (UHandle old = QxLoadHandle(data)) DSDisposeHandle(old);
    QxStoreHandle(data, h);
    CloseValueElement();
}

void XMLDataReader::ReadPath(void* data) {
    Span s;
    if (!ReadChild("Val", 3, &s)) return;
    const std::string text = Unescaped(s);
    Path path = reinterpret_cast<Path>(QxLoadHandle(data));
    const MgErr err = FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &path);
    QxStoreHandle(data, reinterpret_cast<UHandle>(path));
    if (err) return Fail(kMgErrXMLBadValue);
    if (text == "<Not A Path>") {
        if (Path p = FNotAPath(path)) QxStoreHandle(data, reinterpret_cast<UHandle>(p));
    }
    CloseValueElement();
}

void XMLDataReader::ReadCluster(const TD* t, void* data, int32 depth) {
    int32 count = 0;
    if (!ReadDigits("NumElts", 7, &count)) return;
    const int32 n = TDGetI16(TDBytes(t) + 4);
    if (count != n) return Fail(kMgErrXMLBadValue);
    const TD* e = TDClusterFirstElt(t);
    uChar* p = static_cast<uChar*>(data);
    for (int32 i = 0; i < n && !mErr; ++i, e = TDNextElt(e)) {
        p = static_cast<uChar*>(TDAlignedPtr(e, p));
        ReadValue(e, p, depth + 1);
        p += DataSize(e);
    }
    ExpectClose("</Cluster>", Len("</Cluster>"));
}

void XMLDataReader::ReadArray(const TD* t, void* data, int32 depth) {
    const int32 ndims = TDArrayDims(t);
    const TD* elt = TDArrayElt(t);
    std::vector<int32> dims(size_t(ndims), 0);
    bool someNonZero = false;
    for (int32 i = 0; i < ndims; ++i) {
        if (!ReadDigits("Dimsize", 7, &dims[size_t(i)])) return;
        someNonZero = someNonZero || dims[size_t(i)] != 0;
    }
    const int32 count = ComputeNumElts(ndims, dims.data());
    if (count < 0) return Fail(kMgErrCorrupt);
    bool bounded = false;
    for (int32 i = 0; i < ndims; ++i)
        bounded = bounded || TDArrayDim(t, i) != kTDVariable;
    if (bounded && !(mOption & 0x80)) return Fail(kMgErrArg);
    // The text left must be able to hold the elements before they are
    // allocated (a short text would fail on the first missing element).
    const int64 left = int64(mText.size() - mCursor);
    const int32 eltSize = DataSize(elt);
    if (count > left / kMinElementText) return Fail(kMgErrXMLBadTypeTag);
    if (int64(count) * eltSize > 4 * left + kArraySlack) return Fail(kMgErrCorrupt);
    UHandle h = QxLoadHandle(data);
    const MgErr err = SetArraySizeFromTDPtr(elt, ndims, &h, count == 0 && someNonZero ? -1 : count);
    QxStoreHandle(data, h);
    if (err) return Fail(kMgErrCorrupt);
    if (h && *h) {
        for (int32 i = 0; i < ndims; ++i)
            TDPutI32(*h + 4 * i, dims[size_t(i)]);
    } else if (count != 0) {
        DWarn("XMLReader: NULL array pointer, ne!=0");
        return Fail(kMgErrCorrupt);
    }
    const int32 first = TDAlignedOffset(elt, 4 * ndims);
    for (int32 i = 0; i < count && !mErr; ++i)
        ReadValue(elt, *h + first + int64(i) * eltSize, depth + 1);
    if (mErr) return;
    if (ndims > 0 && dims[0] == 0) {
        // The writer's empty form holds a template element: skip to the
        // matching "</Array>", counting the arrays opened on the way.
        int32 opened = 1, closed = 0;
        size_t open = kNone, close = kNone;
        bool openKnown = false, closeKnown = false;
        while (opened != closed) {
            if (!openKnown || (open != kNone && open < mCursor)) {
                open = Find("<Array>", 7, mCursor);
                openKnown = true;
            }
            if (!closeKnown || (close != kNone && close < mCursor)) {
                close = Find("</Array>", 8, mCursor);
                closeKnown = true;
            }
            if (open != kNone && (close == kNone || open < close)) {
                ++opened;
                mCursor = open + 7;
            } else if (close != kNone) {
                ++closed;
                mCursor = close + 8;
            } else {
                return Fail(kMgErrXMLNoEndTag);
            }
        }
        return;
    }
    ExpectClose("</Array>", Len("</Array>"));
}

// Variants are not read: the text is skipped to the matching
// "</QxVariant>", each "<QxVariant" tag on the way opening one more level.
void XMLDataReader::SkipVariant() {
    int32 levels = 1, closed = 0;
    while (closed < levels) {
        const size_t close = Find("</QxVariant>", Len("</QxVariant>"), mCursor);
        if (close == kNone) return Fail(kMgErrXMLNoEndTag);
        for (size_t at = Find("<QxVariant", Len("<QxVariant"), mCursor); at != kNone && at < close;
             at = Find("<QxVariant", Len("<QxVariant"), at + 1)) {
            const size_t after = at + Len("<QxVariant");
            if (after < mText.size() && (mText[after] == '>' || mText[after] == ' ')) ++levels;
        }
        ++closed;
        mCursor = close + Len("</QxVariant>");
    }
}

void XMLDataReader::ReadMeasure(const TD* t, void* data, int32 depth) {
    const MeasureDataType* mdt = MDTForTD(t);
    if (!mdt) return Fail(kMgErrXMLTypeMismatch);
    const std::string_view tag = mdt->tagName;
    const bool converted = mValueName == kNameWDT;
    if (converted) {
        ConvertOldWaveform();
        if (mErr) return;
    } else if (kValueNames[mValueName] != tag) {
        return Fail(kMgErrXMLTypeMismatch);
    }
    ReadValue(TDAt(TDBytes(t) + 6), data, depth + 1);
    if (mErr) return;
    // The closing tag: between the first "</" and the ">" after it.
    const std::string_view want = converted ? std::string_view("WDT") : tag;
    const size_t close = Find("</", 2, mCursor);
    const size_t gt = close == kNone ? kNone : Find(">", 1, close + 2);
    if (gt == kNone || gt - close - 2 != want.size() || std::memcmp(mText.data() + close + 2, want.data(), want.size()))
        return Fail(kMgErrXMLNoEndTag);
    mCursor = gt + 1;
}

// The old waveform layout ("WDT": t0 and a high-resolution t0 as DBLs)
// becomes the current one in the text after the cursor: t0 becomes a
// timestamp element, the high-resolution cluster goes, and the cluster
// counts five members instead of six.
void XMLDataReader::ConvertOldWaveform() {
    const size_t dbl = Find("<DBL>", 5, mCursor);
    const size_t dblEnd = dbl == kNone ? kNone : Find("</DBL>", 6, dbl);
    if (dblEnd == kNone) return Fail(kMgErrXMLTypeMismatch);
    const size_t val = Find("<Val>", 5, dbl);
    const size_t valEnd = val == kNone ? kNone : Find("</Val>", 6, val + 5);
    if (valEnd == kNone || valEnd > dblEnd) return Fail(kMgErrXMLTypeMismatch);
    double t0 = 0;
    if (!TextToNum(reinterpret_cast<const uChar*>(mText.data() + val + 5), int32(valEnd - val - 5), kTDDBL, &t0, -5))
        return Fail(kMgErrXMLBadValue);
    AbsTime at;
    AbsTimeFromDouble(t0, &at);
    LStrHandle stamp = nullptr;
    const MgErr err = FlattenToXMLLStr(&stamp, BuiltinTD(kBTDTimestamp), &at, 0);
    if (err || !stamp) {
        if (stamp) DSDisposeHandle(reinterpret_cast<UHandle>(stamp));
        return Fail(kMgErrXMLTypeMismatch);
    }
    std::string stampText(reinterpret_cast<const char*>((*stamp)->str), size_t((*stamp)->cnt));
    DSDisposeHandle(reinterpret_cast<UHandle>(stamp));
    if (stampText.size() >= 2 && stampText.compare(stampText.size() - 2, 2, "\r\n") == 0)
        stampText.resize(stampText.size() - 2);
    // The high-resolution t0 follows t0: the last cluster that opens before
    // its name goes, up to the first "</Cluster>" after it.
    const size_t hiRes = Find("<Name>hi res t0</Name>", Len("<Name>hi res t0</Name>"), dblEnd + 6);
    const size_t cluster = hiRes == kNone ? kNone : FindLast("<Cluster>", 9, dblEnd + 6, hiRes);
    const size_t clusterEnd = cluster == kNone ? kNone : Find("</Cluster>", 10, cluster);
    if (clusterEnd == kNone) return Fail(kMgErrXMLTypeMismatch);
    // The edited stretch from the cursor to the removed cluster's end is
    // built apart and put back ending where it ended: the consumed text
    // before the cursor takes any growth, so a text of many old waveforms
    // is not moved once per waveform (invariant 5).
    const size_t end = clusterEnd + 10;
    std::string edited;
    edited.reserve(end - mCursor + stampText.size());
    edited.append(mText, mCursor, dbl - mCursor);
    edited += stampText;
    edited.append(mText, dblEnd + 6, cluster - (dblEnd + 6));
    if (edited.size() <= end) {
        std::memcpy(&mText[end - edited.size()], edited.data(), edited.size());
        mCursor = end - edited.size();
    } else {
        mText.replace(mCursor, end - mCursor, edited);
    }
    const size_t numElts = Find("<NumElts>6", 10, mCursor);
    if (numElts == kNone) return Fail(kMgErrXMLTypeMismatch);
    mText[numElts + 9] = '5';
    for (int32 i = 0; i < 40; ++i)
        mCloseKnown[i] = false;
}

void XMLDataReader::ReadRefnum(const TD* t, void* data) {
    // An optional RefKind element.
    Elem e;
    if (!NextElement(&e)) return Fail(kMgErrXMLMissingElement);
    const bool valNext = NameIs(e, "Val", 3) || (mText.compare(e.lt, 6, "<Val/>") == 0);
    mHadRefKind = mHadRefType = false;
    if (!valNext) {
        if (!NameIs(e, "RefKind", 7)) return Fail(kMgErrXMLMissingElement);
        Span s;
        if (!ReadChild("RefKind", 7, &s)) return;
        mRefKind.assign(mText, s.start, s.len);
        mHadRefKind = true;
        const int32 kind = TDRefnumKind(t);
        if (kind < kRefKindCount) {
            if (RefKindName(kind) != mRefKind) return Fail(kMgErrXMLTypeMismatch);
            if (RefKindHasType(kind)) {
                Elem te;
                if (!NextElement(&te) || !NameIs(te, "RefType", 7)) return Fail(kMgErrXMLTypeMismatch);
                if (!ReadChild("RefType", 7, &s)) return;
                mHadRefType = true;
                mRefType = s.len < 256 ? Unescaped(s) : std::string();
                if (s.len >= 256) return Fail(kMgErrXMLTypeMismatch);
                if (kind == kRefQXObject) {
                    if (QXObjectRefType(t) != mRefType) return Fail(kMgErrXMLTypeMismatch);
                } else {
                    ConstPStr cls = OMIdPStrClass(TDGetOMId(t));
                    if (mRefType.size() != cls[0] || std::memcmp(mRefType.data(), cls + 1, cls[0]) != 0)
                        return Fail(kMgErrXMLTypeMismatch);
                }
            }
        }
    }
    Span s;
    if (!ReadChild("Val", 3, &s)) return;
    if (s.len < 2 || mText.compare(s.start, 2, "0x") != 0) return Fail(kMgErrXMLBadValue);
    uInt32 v = 0;
    if (!TextToNumCore(reinterpret_cast<const uChar*>(mText.data() + s.start + 2), int32(s.len - 2), kTDU32, &v,
                       kNotationHex, '.'))
        return Fail(kMgErrXMLBadValue);
    std::memcpy(data, &v, 4);
    CloseValueElement();
}

// ---- Entry points ---------------------------------------------------------------------------

MgErr UnflattenFromXMLText(LStrHandle xml, const TD* td, void* data, int32 length, int32 option) {
    const uChar* text = nullptr;
    if (xml && *xml) {
        // Never past the bytes the handle holds.
        const int32 held = DSGetHandleSize(reinterpret_cast<UHandle>(xml)) - int32(sizeof(int32));
        text = (*xml)->str;
        if (length > held) length = held;
    }
    XMLDataReader reader(text, length, option);
    return reader.ReadData(td, data);
}

MgErr UnflattenFromXMLCore(LStrHandle xml, const TD* td, void* data, int32 option) {
    if (!xml) return kMgErrXMLNoText;
    if (!td) return kMgErrArg;
    int32 length = 0;
    if (*xml) {
        length = (*xml)->cnt;
        const int32 held = DSGetHandleSize(reinterpret_cast<UHandle>(xml)) - int32(sizeof(int32));
        if (length < 0 || length > held) length = 0;
    }
    if (!data) {
        // Only the text is checked: read into a scratch value and drop it.
        ScratchData scratch;
        scratch.Init(td, 0);
        if (!scratch.Ptr()) return kMgErrMemFull;
        const MgErr err = UnflattenFromXMLText(xml, td, scratch.Ptr(), length, option);
        scratch.Free();
        return err;
    }
    const MgErr err = UnflattenFromXMLText(xml, td, data, length, option);
    if (err) {
        // No half-read value: back to the type's default.
        uChar* p = static_cast<uChar*>(data);
        DeflateData(td, p, p + DataSize(td));
        InflateDefData(td, p);
    }
    return err;
}

MgErr UnflattenFromXMLLStr(LStrHandle xml, const TD* td, void* data, uInt32 flags) {
    return UnflattenFromXMLCore(xml, td, data, (flags >> 22) & 1);
}
