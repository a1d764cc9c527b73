// The bridge's text and byte objects and its value conversions.
#include "commlibs/kqcom/kqtlqn/qnvalues.h"

#include <cstring>
#include <new>
#include <string>

// ---- QnWideText -----------------------------------------------------------------------

QnWideText::QnWideText(const char16_t* text) {
    // Null text and a failed allocation both leave a null buffer with length 0, so a reader of
    // GetBuffer has to allow for null.
    if (text == nullptr) return;
    int32 n = 0;
    while (text[n] != 0)
        ++n;
    // One unit more than the length holds the terminator: a text of 3 units takes 4, and mLength
    // stays 3.
    mText = new (std::nothrow) char16_t[size_t(n) + 1];
    if (mText == nullptr) return;
    std::memcpy(mText, text, size_t(n) * sizeof(char16_t));
    mText[n] = 0;
    mLength = n;
}

QnWideText::~QnWideText() {
    delete[] mText;
}

KQResult QnWideText::QueryInterface(const KQGUID&, void** out) {
    // No other interface is handed out; *out is cleared so that the caller is not left with a
    // stale pointer.
    if (out != nullptr) *out = nullptr;
    return kE_FAIL;
}

KQResult QnWideText::SetLength(int32 count, int32) {
    if (count < 0) return kE_INVALIDARG;
    // Allocated before the old buffer is freed, so a failure leaves text and length as they were.
    // The trailing () zeroes all units, which also sets the terminator. The old text is not
    // carried over; Grow does that.
    char16_t* fresh = new (std::nothrow) char16_t[size_t(count) + 1]();
    if (fresh == nullptr) return kE_OUTOFMEMORY;
    delete[] mText;
    mText = fresh;
    mLength = count;
    return kS_OK;
}

KQResult QnWideText::Grow(int32 count) {
    // Compared by subtraction because mLength + count could overflow int32: at a length of
    // 0x3FFFFFFF the room left is 0, so a count of 1 is refused.
    if (count < 0 || count > 0x3FFFFFFF - mLength) return kE_INVALIDARG;
    char16_t* fresh = new (std::nothrow) char16_t[size_t(mLength) + size_t(count) + 1]();
    if (fresh == nullptr) return kE_OUTOFMEMORY;
    // The old terminator is not copied; the zeroed buffer supplies the new one. The added units
    // count in mLength at once, before anything is written into them.
    if (mText != nullptr) std::memcpy(fresh, mText, size_t(mLength) * sizeof(char16_t));
    delete[] mText;
    mText = fresh;
    mLength += count;
    return kS_OK;
}

// ---- QnNarrowText ---------------------------------------------------------------------

QnNarrowText::QnNarrowText(const char* text) {
    if (text == nullptr) return;
    const size_t n = std::strlen(text);
    // A longer text leaves the object empty instead of cut off, and keeps the cast to int32 below
    // in range.
    if (n > 0x3FFFFFFF) return;
    mText = new (std::nothrow) char[n + 1];
    if (mText == nullptr) return;
    std::memcpy(mText, text, n + 1);
    mLength = int32(n);
}

QnNarrowText::~QnNarrowText() {
    delete[] mText;
}

KQResult QnNarrowText::QueryInterface(const KQGUID&, void** out) {
    if (out != nullptr) *out = nullptr;
    return kE_FAIL;
}

KQResult QnNarrowText::SetLength(int32 count, int32) {
    // Unlike the wide text, the old buffer goes first: a failed allocation leaves the object
    // empty, and a negative count clears it and succeeds.
    delete[] mText;
    mText = nullptr;
    mLength = 0;
    if (count <= 0) return kS_OK;
    mText = new (std::nothrow) char[size_t(count) + 1]();
    if (mText == nullptr) return kE_OUTOFMEMORY;
    mLength = count;
    return kS_OK;
}

KQResult QnNarrowText::Grow(int32 count) {
    if (count < 0 || count > 0x3FFFFFFF - mLength) return kE_INVALIDARG;
    char* fresh = new (std::nothrow) char[size_t(mLength) + size_t(count) + 1]();
    if (fresh == nullptr) return kE_OUTOFMEMORY;
    if (mText != nullptr) std::memcpy(fresh, mText, size_t(mLength));
    delete[] mText;
    mText = fresh;
    mLength += count;
    return kS_OK;
}

// ---- QnByteBlock ----------------------------------------------------------------------

QnByteBlock::QnByteBlock(const void* data, int32 length) {
    // A null pointer is accepted only with length 0. Such a block still gets its one spare byte,
    // so its buffer is not null unless the allocation fails.
    if (length < 0 || (data == nullptr && length > 0)) return;
    mData = new (std::nothrow) uChar[size_t(length) + 1]();
    if (mData == nullptr) return;
    if (length > 0) std::memcpy(mData, data, size_t(length));
    mSize = length;
}

QnByteBlock::~QnByteBlock() {
    delete[] mData;
}

KQResult QnByteBlock::QueryInterface(const KQGUID&, void** out) {
    if (out != nullptr) *out = nullptr;
    return kE_FAIL;
}

KQResult QnByteBlock::SetLength(int32 count, int32) {
    if (count < 0) return kE_INVALIDARG;
    uChar* fresh = new (std::nothrow) uChar[size_t(count) + 1]();
    if (fresh == nullptr) return kE_OUTOFMEMORY;
    delete[] mData;
    mData = fresh;
    mSize = count;
    return kS_OK;
}

// ---- Conversions ----------------------------------------------------------------------

QnFlexResult QnFlexFromVarData(const VarData& value, CZPFlex* target) {
    switch (value.Tag()) {
    case kQnTagBool: {
        bool b = false;
        value.GetBool(&b);
        target->SetBoolean(b ? 1 : 0);
        return QnFlexResult::kStored;
    }
    case kQnTagDouble: {
        double d = 0;
        value.GetDouble(&d);
        target->SetDouble(d);
        return QnFlexResult::kStored;
    }
    case kQnTagNarrow: {
        const char* text = nullptr;
        value.GetText(&text);
        // t lives only to the end of this block and its AddRef does not prolong that, so its
        // buffer is good only during the call.
        QnNarrowText t(text != nullptr ? text : "");
        target->SetString(&t);
        return QnFlexResult::kStored;
    }
    case kQnTagWide: {
        const char16_t* text = nullptr;
        value.GetText(&text);
        QnWideText t(text != nullptr ? text : u"");
        target->SetWString(&t);
        return QnFlexResult::kStored;
    }
    case kQnTagBytes: {
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        value.GetBytes(&data, &n);
        // A size beyond the limit is stored as an empty byte string and still answers kStored; the
        // cast below therefore cannot turn negative.
        if (n > 0x3FFFFFFF) n = 0;
        QnByteBlock b(data, int32(n));
        target->SetByteString(&b);
        return QnFlexResult::kStored;
    }
    case kQnTagPulse:
        return QnFlexResult::kPulse;
    case kQnTagBreak:
        return QnFlexResult::kBreak;
    default:
        return QnFlexResult::kNothing;
    }
}

VarData QnVarDataFromFlex(CZPFlex* value, uint16_t pointValueType, int32_t textTag) {
    VarData out;
    if (value == nullptr) return out;
    // Only the low 16 bits choose the case, so a type of 0x10102 is handled as 0x0102.
    switch (value->GetType() & 0xFFFF) {
    case 0x0102: {
        int32 b = 0;
        value->GetBoolean(&b);
        // Only exactly 1 is written as true; any other number becomes false.
        out.SetBool(b == 1);
        break;
    }
    case 0x0100:
    case 0x0101:
    case 0x0200:
    case 0x0201:
    case 0x0300:
    case 0x0301: {
        int32 n = 0;
        value->GetLong(&n);
        out.SetInt(n);
        break;
    }
    case 0x0302:
    case 0x0402: {
        double d = 0;
        value->GetDouble(&d);
        out.SetDouble(d);
        break;
    }
    case kQnFlexNarrow: {
        QnNarrowText t;
        // On failure the switch is left with out as constructed, so the caller gets no partial
        // text.
        if (value->GetString(&t) < 0) break;
        if (pointValueType == kQnTagBytes) {
            // Bytes are passed with their length, so a zero inside the text is kept; SetText below
            // gets only the pointer.
            out = VarData(t.GetBuffer(), t.GetLength());
        } else {
            out.SetText(t.GetBuffer());
        }
        break;
    }
    case kQnFlexWide: {
        QnWideText t;
        if (value->GetWString(&t) < 0) break;
        // The buffer is still null if the container never set a length on t.
        const char16_t* w = t.GetBuffer() != nullptr ? t.GetBuffer() : u"";
        if (textTag == kQnTagNarrow) {
            // The library's narrow text holds the characters below 256.
            std::string narrow;
            narrow.reserve(size_t(t.GetLength()));
            // A zero unit also becomes '?', or c_str() would end the text there. The units 0x41,
            // 0x20AC, 0xE9 give the bytes 0x41, '?', 0xE9.
            for (int32 i = 0; i < t.GetLength(); ++i)
                narrow.push_back(w[i] < 0x100 && w[i] != 0 ? char(w[i]) : '?');
            out.SetText(narrow.c_str());
        } else {
            out.SetText(w);
        }
        break;
    }
    default:
        break;
    }
    return out;
}
