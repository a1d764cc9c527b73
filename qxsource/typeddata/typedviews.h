// Typed views of strings and arrays: small value objects that remember where
// text or data lives and how it may grow, built on the caller's stack or
// inside other records (none of them allocates itself).
//
//  - QXSubString: a string reference over any kind of text storage (read-only
//    text, a short-string buffer, a C buffer, a DS long-string handle, a short
//    string in an AZ handle, or an own 256-byte buffer that spills into a
//    handle) with editing and printf that respect the storage's limits. Its
//    first three words are a substring value (type code 0x3F).
//  - QXDataPtr: a typed pointer {TD, data} with element access, numeric and
//    timestamp access, defaults and conversion.
//  - QXArrayPtr: an array handle variable with resizing and element cursors;
//    NumArray1D a self-contained 1-D numeric array.
//  - QXStrWrapper: a long-string handle behind the component core's string
//    interface IKQStr.
// Storage limits answer 1 and leave the view unchanged; allocation failures
// answer 2. Programming errors (negative cursor steps, wrong dimension
// counts, null data to inflate) are DAbort reports.
#pragma once

#include <cstdarg>

#include "KQTime/AbsTime.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/ikqstr.h"
#include "qxtypes.h"

// ---- Long-string helpers (the variable may lie at any address) ---------------------------

// n = 0 frees the handle and clears the variable; otherwise the handle is
// resized (or made) to n + 4 bytes and its length set.
MgErr LStrSetLen(void* var, int32 n);
MgErr LStrSetBuf(void* var, const void* p, int32 n);
// Bound -1: LStrSetBuf. Otherwise the handle's room must be the bound's
// capacity (else 1); min(n, capacity) bytes are copied; a fixed-length
// string keeps its length and has the rest zeroed.
MgErr LStrSetBounded(void* var, const void* p, int32 n, int32 bound);
MgErr LStrToCBuf(const void* var, char* buf, int32 size);
void DisposeHandleVar(void* var);
void DSDisposePtrAndClear(void* var);

// ---- QXSubString ------------------------------------------------------------------------------

enum QXSubStringKind : int32 {
    kQXSubStrReadOnly = 1,
    kQXSubStrFixed2 = 2,
    kQXSubStrFixed3 = 3,
    kQXSubStrPStrBuf = 4,
    kQXSubStrCBuf = 5,
    kQXSubStrLStrHandle = 10,
    kQXSubStrAZPStr = 12,
    kQXSubStrOwnBuf = 13,
};

// The own buffer of kind 13: text up to 255 bytes, longer in the handle.
struct QXSubStringBuf {
    int32 spilled;
    LStrHandle handle;
    char buffer[256];
};

struct QXSubString {
    char* text; // null for an empty long string
    int32 len;
    int32 stride; // always 1
    int32 kind;
    intptr_t target; // by kind: see QXSubStringKind

    static QXSubString FromLStr(LStrHandle h);
    static QXSubString FromLStrRef(const void* var);
    static QXSubString FromBuf(const void* p, int32 n);
    static QXSubString OnCBuf(int32 capacity, char* buf, int32 len);
    static QXSubString OnPStrBuf(uChar* pstr);
    static QXSubString OnLStrHandle(void* var);
    static QXSubString OnAZPStr(UHandle h);
    static QXSubString InitOwnBuf(QXSubStringBuf* own);

    MgErr Resize(int32 n);
    MgErr SetBuf(const void* p, int32 n);
    MgErr SetLStr(LStrHandle h);
    MgErr SetSubStr(const QXSubString& other);
    MgErr SetCStr(const char* s);
    MgErr Replace(const void* src, int32 n, int32 at, int32 count);
    MgErr AppendBuf(const void* p, int32 n) { return Replace(p, n, len, 0); }
    MgErr AppendSubStr(const QXSubString& other) { return Replace(other.text, other.len, len, 0); }
    MgErr AppendCStr(const char* s);
    MgErr InsertBuf(const void* p, int32 n, int32 at) { return Replace(p, n, at, 0); }
    MgErr InsertCStr(const char* s, int32 at);
    int32 Cmp(const QXSubString& other) const { return CmpBuf(other.text, other.len); }
    int32 CmpBuf(const void* p, int32 n) const;
    int32 CaseCmp(const QXSubString& other) const { return CaseCmpBuf(other.text, other.len); }
    int32 CaseCmpBuf(const void* p, int32 n) const;
    MgErr ToCStr(char* buf, int32 size) const;
    MgErr Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    MgErr AppendPrintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};
static_assert(sizeof(QXSubString) == 20);

MgErr QXSubStringPrintf(QXSubString* view, const char* fmt, va_list args, bool append);

// ---- QXDataPtr ----------------------------------------------------------------------------------

struct QXArrayPtr;

// An element cursor: mode 0 walks array elements, 1 cluster elements, 2 is a
// single value.
struct QXEltCursor {
    const TD* td;
    void* data;
    int32 mode;
    void Advance(int32 n);
};

struct QXDataPtr {
    const TD* td;
    void* data;

    int32 TypeCode() const;
    int32 NumElts() const;
    QXEltCursor FirstElt() const;
    QXDataPtr Elt(int32 n) const;
    MgErr GetNum(int32 code, void* out) const;
    MgErr SetNum(int32 code, const void* in);
    float64 GetDouble() const;
    void SetDouble(float64 v);
    MgErr GetAbsTime(AbsTime* out) const;
    void SetAbsTime(const AbsTime& t);
    MgErr ConvertFrom(const TD* srcTD, const void* src, int32 flags);
    QXArrayPtr AsArray1D() const;
    QXArrayPtr AsArray2D() const;
    MgErr InflateDefault();
    MgErr NewData(const TD* type);
    void Deflate();
    void Free();
};

// ---- QXArrayPtr ------------------------------------------------------------------------------------

struct QXArrayCursor {
    const TD* td;
    uChar* ptr;
    int32 stride;
};

struct QXArrayPtr {
    const TD* td; // the array TD
    void* var;    // the array handle variable
    int32 eltSize;

    void Init(const QXDataPtr& p);
    void InitFromHandle(void* handleVar, const TD* arrayTD);
    UHandle Handle() const;
    int32 NumElts() const;
    QXArrayCursor FirstElt() const { return EltCursor(0); }
    QXArrayCursor EltCursor(int32 i) const;
    QXArrayCursor EndCursor() const { return EltCursor(NumElts()); }
    MgErr Resize(int32 n);
    MgErr Resize1D(int32 n);
    MgErr Resize2D(int32 rows, int32 cols);
    MgErr SetFromBuffer(int32 code, const void* src, int32 n);
    MgErr CopyToBuffer(int32 code, void* dst, int32 capacity, int32* count) const;
};

// A self-contained 1-D numeric array (not copyable: its view points into it).
struct NumArray1D {
    QXArrayPtr array;
    UHandle handle;
    uChar td[14];

    explicit NumArray1D(int32 numericCode);
    ~NumArray1D();
    NumArray1D(const NumArray1D&) = delete;
    NumArray1D& operator=(const NumArray1D&) = delete;
};

// ---- QXStrWrapper ---------------------------------------------------------------------------------

class QXStrWrapper : public IKQStr {
public:
    explicit QXStrWrapper(LStrHandle text = nullptr);
    // Declared here, the destructor is the slot after set-length.
    virtual ~QXStrWrapper();
    QXStrWrapper(const QXStrWrapper&) = delete;
    QXStrWrapper& operator=(const QXStrWrapper&) = delete;

    // The interface query always fails (kIKQNoInterface); the object is
    // not counted.
    KQResult QueryInterface(const KQGUID& iid, void** out) override;
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    // The text (null without a handle), its length, the same text to write,
    // and set-length through LStrSetLen.
    const char* GetBuffer() override { return GetWriteBuffer(); }
    int32 GetLength() override;
    char* GetWriteBuffer() override;
    KQResult SetLength(int32 n, int32 keep) override;

    LStrHandle Handle() const { return mHandle; }

private:
    friend MgErr StrHolderSetLStr(QXStrWrapper* w, LStrHandle text);
    friend MgErr StrHolderSetCStr(QXStrWrapper* w, const char* text);
    LStrHandle mHandle;
};

MgErr StrHolderSetLStr(QXStrWrapper* w, LStrHandle text);
MgErr StrHolderSetCStr(QXStrWrapper* w, const char* text);
