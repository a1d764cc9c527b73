// The component core's strings: CKQStr (narrow) and CKQWStr (16-bit units)
// over the standard library's strings, their buffer interfaces, and the
// fixed code-page tables between them.
//
// Nothing here touches the process locale. Narrow text is in the
// controller's Western code page; the table below is its upper half's
// irregular part (0x80..0x9F), the rest of the bytes standing for the units
// of the same value. Case folding, printf and number parsing are the
// engine's own routines, so a string behaves the same on every thread
// whatever another library did to the locale.
//
// A string object is not locked: like any value it belongs to one thread at
// a time. Only its reference count is atomic.

#include <cstdarg>
#include <cstring>
#include <new>

#include "commlibs/kqcom/kqcore/kqstr.h"
#include "qxapi/ctext.h"
#include "qxapi/numtext.h"
#include "qxapi/sprintf.h"
#include "qxapi/strings.h"

namespace {

// The units of the bytes 0x80..0x9F; 0 where the code page defines none.
constexpr char16_t kHighUnits[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The numeric type code of a 32-bit signed integer for the engine's parsers.
constexpr int32 kInt32TypeCode = 0x03;

// Format's first buffer; it doubles until the text fits.
constexpr int32 kFormatFirstBuffer = 256;
// Beyond this a text is taken as a runaway format.
constexpr int32 kFormatMaxBuffer = 1 << 28;

// Length of text up to its first zero, at most n units.
template <class Unit> int32 BoundedLength(const Unit* text, int32 n) {
    int32 i = 0;
    while (i < n && text[i])
        ++i;
    return i;
}

template <class Unit> int32 ZeroLength(const Unit* text) {
    int32 i = 0;
    while (text[i])
        ++i;
    return i;
}

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

template <class StringT> KQResult ResizeZeroed(StringT& s, int32 count) {
    if (count < 0) return kE_INVALIDARG;
    try {
        s.resize(size_t(count));
    } catch (const std::exception&) {
        return kE_OUTOFMEMORY;
    }
    return kS_OK;
}

// The base-interface answer of both string classes: the object itself,
// without a reference (strings live on stacks and in members).
KQResult StringQuery(void* self, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    if (iid == kIIDUnknown || iid == kIIDKQStr) {
        *out = self;
        return kS_OK;
    }
    *out = nullptr;
    return kE_NOTIMPL;
}

// The reference count of both string classes, for the strings made on the
// heap: the last Release deletes the object.
uInt32 CountUp(std::atomic<int32>& count) {
    return uInt32(count.fetch_add(1) + 1);
}

template <class StringT> uInt32 CountDown(StringT* self, std::atomic<int32>& count) {
    const int32 n = count.fetch_sub(1) - 1;
    KQ_ASSERT(n >= 0);
    if (n == 0) delete self;
    return uInt32(n);
}

// CopyToBuffer of both string classes: target resized to the text's
// length, then the units copied in.
template <class StringT, class Target> KQResult CopyTextTo(const StringT& text, Target* target) {
    if (!target) return kE_POINTER;
    const int32 length = int32(text.size());
    const KQResult hr = target->SetLength(length, 0);
    if (KQFailed(hr)) return hr;
    if (length > 0) std::memcpy(target->GetWriteBuffer(), text.data(), text.size() * sizeof(text[0]));
    return kS_OK;
}

// Assign of both string classes: self's text becomes source's units.
template <class Self, class StringT, class Source> KQResult AssignText(Self* self, StringT& text, Source* source) {
    if (!source) return kE_POINTER;
    if (source == self) return kS_OK;
    const int32 n = source->GetLength();
    try {
        if (n > 0)
            text.assign(source->GetBuffer(), size_t(n));
        else
            text.clear();
    } catch (const std::exception&) {
        return kE_OUTOFMEMORY;
    }
    return kS_OK;
}

} // namespace

// ---- Code page ----

char16_t KQNarrowToWideUnit(uChar c) {
    if (c < 0x80 || c >= 0xA0) return char16_t(c);
    const char16_t u = kHighUnits[c - 0x80];
    return u ? u : kKQWideReplacement;
}

int32 KQWideToNarrowUnit(char16_t u) {
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return int32(u);
    for (int32 i = 0; i < 32; ++i)
        if (kHighUnits[i] == u && u != 0) return 0x80 + i;
    return -1;
}

std::string KQWideToNarrow(const char16_t* text, int32 n) {
    std::string out;
    if (!text || n <= 0) return out;
    out.reserve(size_t(n));
    for (int32 i = 0; i < n; ++i) {
        const char16_t u = text[i];
        if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
            out.push_back(kKQNarrowReplacement); // one character, one replacement
            ++i;
            continue;
        }
        const int32 c = KQWideToNarrowUnit(u);
        out.push_back(c < 0 ? kKQNarrowReplacement : char(c));
    }
    return out;
}

std::u16string KQNarrowToWide(const char* text, int32 n) {
    std::u16string out;
    if (!text || n <= 0) return out;
    out.reserve(size_t(n));
    for (int32 i = 0; i < n; ++i)
        out.push_back(KQNarrowToWideUnit(uChar(text[i])));
    return out;
}

// ---- CKQStr ----

CKQStr::CKQStr(const char* text) : mText(text ? text : "") {}

CKQStr::CKQStr(const char* text, int32 n) {
    if (text && n > 0) mText.assign(text, size_t(n));
}

CKQStr::CKQStr(IKQStr* other) {
    if (other && other->GetLength() > 0) mText.assign(other->GetBuffer(), size_t(other->GetLength()));
}

CKQStr::CKQStr(const char16_t* wide) {
    if (wide) mText = KQWideToNarrow(wide, ZeroLength(wide));
}

CKQStr::CKQStr(IKQWStr* wide) {
    if (wide) mText = KQWideToNarrow(wide->GetBuffer(), wide->GetLength());
}

CKQStr& CKQStr::operator=(const CKQStr& other) {
    if (this != &other) mText = other.mText;
    return *this;
}

CKQStr& CKQStr::operator=(const char* text) {
    mText = text ? text : "";
    return *this;
}

CKQStr& CKQStr::operator+=(const char* text) {
    if (text) mText += text;
    return *this;
}

CKQStr& CKQStr::operator+=(const CKQStr& other) {
    mText += other.mText;
    return *this;
}

KQResult CKQStr::QueryInterface(const KQGUID& iid, void** out) {
    return StringQuery(static_cast<IKQStr*>(this), iid, out);
}

uInt32 CKQStr::AddRef() {
    return CountUp(mRefCount);
}

uInt32 CKQStr::Release() {
    return CountDown(this, mRefCount);
}

KQResult CKQStr::SetLength(int32 count, int32) {
    return ResizeZeroed(mText, count);
}

int32 CKQStr::CompareNoCase(const char* text) const {
    return CompareNoCase(text, INT32_MAX);
}

int32 CKQStr::CompareNoCase(const char* text, int32 n) const {
    if (!text) text = "";
    int32 limit = Length() < n ? Length() : n;
    for (int32 i = 0; i < limit; ++i) {
        const int32 a = ToLower(uChar(mText[size_t(i)]));
        const int32 b = ToLower(uChar(text[i]));
        if (a == 0 || b == 0) break;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

int32 CKQStr::CompareNoCase(IKQStr* other) const {
    if (!other) return CompareNoCase("", 0);
    return CompareNoCase(other->GetBuffer(), other->GetLength());
}

void CKQStr::DeleteLeft(int32 count) {
    if (count <= 0) return;
    mText.erase(0, count >= Length() ? mText.size() : size_t(count));
}

void CKQStr::DeleteRight(int32 count) {
    if (count <= 0) return;
    mText.resize(count >= Length() ? 0 : mText.size() - size_t(count));
}

void CKQStr::TrimLeft() {
    const size_t first = mText.find_first_not_of(" \t");
    if (first != std::string::npos) mText.erase(0, first);
}

CKQStr CKQStr::Left(int32 count) const {
    if (count <= 0) return CKQStr();
    return CKQStr(mText.data(), count < Length() ? count : Length());
}

CKQStr CKQStr::Mid(int32 from) const {
    return Mid(from, INT32_MAX);
}

CKQStr CKQStr::Mid(int32 from, int32 count) const {
    if (from < 0) from = 0;
    if (from > Length() || count <= 0) return CKQStr();
    const int32 rest = Length() - from;
    return CKQStr(mText.data() + from, count < rest ? count : rest);
}

KQResult CKQStr::Format(const char* format, ...) {
    if (!format) return kE_INVALIDARG;
    const int32 formatLen = ZeroLength(format);
    std::string buf;
    for (int32 size = kFormatFirstBuffer; size <= kFormatMaxBuffer; size *= 2) {
        try {
            buf.resize(size_t(size));
        } catch (const std::exception&) {
            mText.clear();
            return kE_OUTOFMEMORY;
        }
        va_list args;
        va_start(args, format);
        const int32 n = SPrintfv(buf.data(), size, format, formatLen, args);
        va_end(args);
        // The formatter stops at the buffer's end: a text shorter than the
        // buffer is the whole text.
        if (n < size) {
            buf.resize(size_t(n < 0 ? 0 : n));
            mText.swap(buf);
            return kS_OK;
        }
    }
    mText.clear();
    return kE_OUTOFMEMORY;
}

void CKQStr::MakeLower() {
    if (!mText.empty()) BlockToLower(mText.data(), Length());
}

int32 CKQStr::FindOneOf(const char* set) const {
    if (!set || !*set) return -1;
    const size_t at = mText.find_first_of(set);
    return at == std::string::npos ? -1 : int32(at);
}

int32 CKQStr::ReverseFindOneOf(const char* set) const {
    if (!set || !*set) return -1;
    const size_t at = mText.find_last_of(set);
    return at == std::string::npos ? -1 : int32(at);
}

char* CKQStr::GetBufferSetLength(int32 count) {
    if (count < 0) count = 0;
    if (KQFailed(ResizeZeroed(mText, count))) return nullptr;
    return mText.data();
}

void CKQStr::ReleaseBuffer(int32 count) {
    if (count == -1) count = BoundedLength(mText.data(), Length());
    if (count < 0) count = 0;
    if (count <= Length()) mText.resize(size_t(count)); // never grows: the units beyond are not the caller's
}

KQResult CKQStr::CopyToBuffer(IKQStr* target) const {
    return CopyTextTo(mText, target);
}

KQResult CKQStr::Assign(IKQStr* source) {
    return AssignText(this, mText, source);
}

int32 CKQStr::ToLong() const {
    ConstUPtr p = reinterpret_cast<ConstUPtr>(mText.data());
    return DecStrToNum(&p, Length(), kInt32TypeCode);
}

// ---- CKQWStr ----

CKQWStr::CKQWStr(const char16_t* text) {
    if (text) mText.assign(text, size_t(ZeroLength(text)));
}

CKQWStr::CKQWStr(const char16_t* text, int32 n) {
    if (text && n > 0) mText.assign(text, size_t(n));
}

CKQWStr::CKQWStr(const char* narrow) {
    if (narrow) mText = KQNarrowToWide(narrow, ZeroLength(narrow));
}

CKQWStr::CKQWStr(IKQStr* narrow) {
    if (narrow) mText = KQNarrowToWide(narrow->GetBuffer(), narrow->GetLength());
}

CKQWStr& CKQWStr::operator=(const CKQWStr& other) {
    if (this != &other) mText = other.mText;
    return *this;
}

KQResult CKQWStr::QueryInterface(const KQGUID& iid, void** out) {
    return StringQuery(static_cast<IKQWStr*>(this), iid, out);
}

uInt32 CKQWStr::AddRef() {
    return CountUp(mRefCount);
}

uInt32 CKQWStr::Release() {
    return CountDown(this, mRefCount);
}

KQResult CKQWStr::SetLength(int32 count, int32) {
    return ResizeZeroed(mText, count);
}

KQResult CKQWStr::CopyToBuffer(IKQWStr* target) const {
    return CopyTextTo(mText, target);
}

KQResult CKQWStr::Assign(IKQWStr* source) {
    return AssignText(this, mText, source);
}
