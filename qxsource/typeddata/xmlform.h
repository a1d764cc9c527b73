// The XML form of data: any value described by a type descriptor written as
// text, one element per value named after its type, and read back driven by
// the descriptor.
//
//     LStrHandle xml = nullptr;
//     FlattenToXMLLStr(&xml, td, &value, 0);        // sized first, written once
//     UnflattenFromXMLLStr(xml, td, &copy, 0);      // 0, or one of 1102..1109
//
// The form is private and narrow: no declaration line, no attributes, only
// the entities "&lt;", "&gt;" and "&amp;", every line ended by CR LF. Text
// taken from data (names, strings, path text, enumeration items, refnum
// class names) is always escaped, except the raw string kind (code 0x33),
// whose bytes are written as they are by design.
//
// XMLDataWriter and XMLDataReader are plain objects made on the caller's
// stack for one conversion. The first error sticks in them; later operations
// do nothing. The reader is a forward scanner over its own copy of the text:
// every search ends at the end of the text, nesting follows the descriptor,
// and what it allocates stays proportional to the text it was given.
#pragma once

#include <string>

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

struct GenCodeEntry;
struct PathRec;
using Path = PathRec**;

// Errors of reading the form.
enum : MgErr {
    kMgErrXMLNoText = 1102,          // no text handle was given
    kMgErrXMLBadTypeTag = 1103,      // no further element, or not a value element name
    kMgErrXMLNoEndTag = 1104,        // a closing tag is missing or does not match
    kMgErrXMLMissingElement = 1105,  // Name, Val, NumElts, Dimsize, Choice, RefKind, RefType missing
    kMgErrXMLTypeMismatch = 1106,    // the element does not fit the descriptor
    kMgErrXMLEnumMismatch = 1107,    // a Choice text differs from the descriptor's item
    kMgErrXMLBadValue = 1108,        // a value, count or dimension text cannot be converted
    kMgErrXMLUnsupportedType = 1109, // the descriptor's type has no reading rule
};

// Nesting limit of the writer (values inside variants inside values ...);
// deeper values fail with 74.
constexpr int32 kXMLMaxWriteDepth = 256;

// ---- The writer ---------------------------------------------------------------------------

class XMLDataWriter {
public:
    // A writer into dst of capacity bytes; a null dst only counts.
    XMLDataWriter(char* dst, int32 capacity);
    XMLDataWriter(const XMLDataWriter&) = delete;
    XMLDataWriter& operator=(const XMLDataWriter&) = delete;

    // Value lines ("<Val>text</Val>"); a null pointer writes "<Val></Val>".
    virtual void WriteI8(const int8* p);
    virtual void WriteU8(const uInt8* p);
    virtual void WriteI16(const int16* p);
    virtual void WriteU16(const uInt16* p);
    virtual void WriteI32(const int32* p);
    virtual void WriteU32(const uInt32* p);
    virtual void WriteSGL(const float* p);
    virtual void WriteDBL(const double* p);
    virtual void WriteEXT(const void* p); // 10-byte extended value
    virtual void WriteCSG(const void* p);
    virtual void WriteCDB(const void* p);
    virtual void WriteCXT(const void* p);
    virtual void WriteBoolean(const uInt8* p);
    virtual void WritePath(const Path* p);
    virtual void WriteLStr(const LStrHandle* p);
    virtual void WriteRawLStr(const LStrHandle* p);
    // One whole element; the bytes this call wrote.
    virtual int32 WriteData(const TD* td, const void* data);
    // A template (backslash escapes decoded, "\n" as CR LF, no arguments)
    // formatted into a 256-byte buffer and appended.
    virtual void WriteText(const char* tmpl);
    // The escaped name; nothing for null.
    virtual void WriteName(ConstPStr name);
    virtual void WriteBytes(const void* p, int32 n);
    virtual void WriteDimsize(int32 n);
    virtual void WriteNumElts(int32 n);
    // "<Val>0x%08x</Val>".
    virtual void WriteRefnumValue(const uInt32* p);
    // The RefKind line and, for the kinds that have one, the RefType line.
    virtual void WriteRefKind(const TD* td);
    // Choice lines and the value line of an enumeration.
    virtual void WriteEnumU8(const TD* td, const void* p);
    virtual void WriteEnumU16(const TD* td, const void* p);
    virtual void WriteEnumU32(const TD* td, const void* p);
    // n bytes escaped; the escaped length.
    virtual int32 WriteEscaped(const char* p, int32 n);
    // Reports "XMLDataWriter finished with %d error" when the error is set.
    virtual ~XMLDataWriter();

    MgErr GetError() const { return mErr; }
    int32 Written() const { return mWritten; }

private:
    void Append(const void* p, int32 n);
    template <size_t N> void Lit(const char (&s)[N]) { Append(s, int32(N - 1)); }
    void Fail(MgErr err) {
        if (!mErr) mErr = err;
    }
    void ValLine(const char* text, int32 n);
    void EmptyVal();
    void FloatLine(int32 code, const void* p);
    void ComplexLine(int32 code, const void* p);
    void EnumLines(const TD* td, const void* p, int32 size);
    void StringVal(const LStrHandle* p, bool escape);
    void WriteArray(const TD* td, const void* data);
    void WriteCluster(const TD* td, const void* data);
    void WriteValue(int32 code, const TD* t, const void* data);

    MgErr mErr;
    int32 mWritten;
    int32 mCapacity;
    char* mDst;
    int32 mDepth;
};

// The exact byte length of the text WriteData produces for the arguments;
// -1 when it would not fit in 2 GB or the value nests too deeply.
int32 XMLFlatSize(const TD* td, const void* data);
// Writes the form of one value into the long string *ph (created when null);
// options are not consulted. 0; 1 when the written text is shorter than its
// size (reported; always so without data); 2 without memory; 74 when the
// text cannot be sized.
MgErr FlattenToXMLLStr(LStrHandle* ph, const TD* td, const void* data, int32 options);

// ---- The reader ---------------------------------------------------------------------------

class XMLDataReader {
public:
    // Option bit 0x80: bounded and fixed arrays may be read as variable ones
    // (the entries below never set it). The text is copied.
    XMLDataReader(const uChar* text, int32 length, int32 option);
    XMLDataReader(const XMLDataReader&) = delete;
    XMLDataReader& operator=(const XMLDataReader&) = delete;

    virtual MgErr GetError() { return mErr; }
    // Reads one value element into data; the sticky error.
    virtual MgErr ReadData(const TD* td, void* data);
    // Reports "XMLDataReader finished with %d error" when the error is set.
    virtual ~XMLDataReader();

    // Where the cursor stands in the reader's copy of the text.
    int32 Cursor() const { return int32(mCursor); }

private:
    struct Elem {
        size_t lt;        // the "<"
        size_t nameStart; // after the "<"
        size_t nameLen;
        size_t gt; // the ">" that ends the tag
    };
    struct Span {
        size_t start;
        size_t len;
    };

    void Fail(MgErr err) {
        if (!mErr) mErr = err;
    }
    size_t Find(const char* pat, size_t patLen, size_t from) const;
    size_t FindLast(const char* pat, size_t patLen, size_t from, size_t to) const;
    bool NextElement(Elem* e) const;
    bool NameIs(const Elem& e, const char* name, size_t len) const;
    bool ReadChild(const char* name, size_t len, Span* content);
    bool ReadChoice(Span* content);
    bool CloseValueElement();
    bool ExpectClose(const char* tag, size_t len);
    bool ReadDigits(const char* name, size_t len, int32* out);
    std::string Unescaped(const Span& s) const;
    void ReadValue(const TD* td, void* data, int32 depth);
    void ReadInteger(const TD* t, int32 code, void* data);
    void ReadFloat(int32 code, void* data);
    void ReadString(int32 code, void* data);
    void ReadPath(void* data);
    void ReadCluster(const TD* t, void* data, int32 depth);
    void ReadArray(const TD* t, void* data, int32 depth);
    void SkipVariant();
    void ReadMeasure(const TD* t, void* data, int32 depth);
    void ConvertOldWaveform();
    void ReadRefnum(const TD* t, void* data);
    bool ClosingTagFollows(int32 nameIndex);

    int32 mOption;
    MgErr mErr;
    std::string mText; // the private copy; its size is the text length
    Span mNameContent{0, 0};
    int32 mValueName = -1; // index of the current value element's name
    std::string mChoice;
    Span mLastElem{0, 0};
    std::string mRefKind;
    std::string mRefType;
    size_t mCursor = 0;
    Span mChild{0, 0};
    bool mHadRefKind = false;
    bool mHadRefType = false;
    // Closing-tag search results by value element name: a position found
    // from an earlier cursor stays the first one after any later cursor
    // that has not passed it, so the searches stay linear in the text.
    size_t mCloseAt[40];
    bool mCloseKnown[40];
};

// Reads the text of xml into data (bit 22 of flags becomes the reader's
// option word 0 or 1).
MgErr UnflattenFromXMLLStr(LStrHandle xml, const TD* td, void* data, uInt32 flags);
// 1102 without text; data null: the text is only checked (read into a
// scratch value); otherwise a failed read leaves data at the type's default.
MgErr UnflattenFromXMLCore(LStrHandle xml, const TD* td, void* data, int32 option);
MgErr UnflattenFromXMLText(LStrHandle xml, const TD* td, void* data, int32 length, int32 option);

extern "C" {
// Compiled-code entries: the descriptor lies at *tdBase + tdOffset.
QX_CALLBACK MgErr GenFlattenToString(LStrHandle h, UHandle tdBase, int32 tdOffset, const void* data,
                                     int32 flags) noexcept;
QX_CALLBACK MgErr GenFlattenToStringHandle(LStrHandle* ph, UHandle tdBase, int32 tdOffset, const void* data,
                                           int32 flags) noexcept;
QX_CALLBACK MgErr GenFlattenToXML(LStrHandle* ph, UHandle tdBase, int32 tdOffset, const void* data,
                                  int32 flags) noexcept;
QX_CALLBACK MgErr GenUnflattenFromXML(LStrHandle xml, UHandle tdBase, int32 tdOffset, void* data, int32 flags) noexcept;
}

// The registration list of the entries above (slots 501, 502, 699, 700).
const GenCodeEntry* XMLGenCodeList(int32* count);
