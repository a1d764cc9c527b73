// The networking library's tagged value and its text, wide-text and byte
// payload objects.
//
// Reference counts change under the library lock (QnLockedIncrement). A
// payload whose object cannot be made is null: the value then reads as an
// empty text or empty bytes. Operations that reach another payload through
// an interface query it first, so a value whose payload is not of the kind
// its tag says (external code can build one) is never misread.

#include "quillon/vardata.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quillon/qnstring.h"
#include "quillon/valuetext.h"
#include "quillon/vardict.h"

namespace {

// The answer of QueryInterface for an object answering iid with p.
template <typename T> int32_t Answer(T* p, void** out) {
    *out = p;
    // The pointer handed out carries its own reference, so whoever asked must Release it.
    p->AddRef();
    return kQnOk;
}

// Unsigned byte order first, then length, with a prefix sorting before the longer string: {1,2}
// against {1,2,0} gives -1, while {2} against {1,9} gives 1.
int32_t CompareBytes(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
    uint32_t n = na < nb ? na : nb;
    // An empty payload has a null byte pointer, and memcmp needs valid pointers even for a zero
    // count, so it is skipped.
    int r = n == 0 ? 0 : std::memcmp(a, b, n);
    if (r != 0) return r < 0 ? -1 : 1;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

int32_t CompareCaseText(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    int r = std::strcmp(a, b); // compares as unsigned bytes
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The Boolean and numeric readings of a text: a true or false word, else a
// number, else a date.
template <typename BoolFn, typename NumFn, typename DateFn, typename Ch>
double TextReading(const Ch* text, BoolFn toBool, NumFn toNumber, DateFn toDate, bool* isBool) {
    bool b = false;
    double d = 0;
    *isBool = false;
    if (toBool(text, &b)) {
        *isBool = true;
        return b ? 1.0 : 0.0;
    }
    // A text that reads as a number ends the search even when the number is 0; the date reading is
    // tried just for texts that are neither a word nor a number.
    if (toNumber(text, &d)) return d;
    if (toDate(text, &d)) return d;
    return 0.0;
}

// The parameter is a reference to the array, not a pointer, so sizeof text is the full 32 bytes.
void FormatG(double value, char (&text)[32]) {
    FormatVarData(value, 0, text, sizeof text);
}

} // namespace

// The conversion is all or nothing: one character without a narrow form discards the whole buffer.
// An empty text still gives a buffer, holding just the terminator.
char* QnWideToNarrowAll(const char16_t* text) {
    size_t length = QnWideLength(text);
    char* narrow = new (std::nothrow) char[2 * length + 1];
    if (narrow == nullptr) return nullptr;
    for (size_t i = 0; i < length; ++i) {
        if (!QnWideToNarrowChar(text[i], &narrow[i])) {
            delete[] narrow;
            return nullptr;
        }
    }
    narrow[length] = 0;
    return narrow;
}

// The null result has two meanings, empty text and no memory. ConvertTo copes by starting from an
// empty literal and replacing it only when a buffer comes back.
char16_t* QnNarrowToWideAll(const char* text) {
    if (text == nullptr || text[0] == 0) return nullptr;
    size_t length = std::strlen(text);
    return NarrowToWideDup(nullptr, text, int32_t(length));
}

// One day is 86,400 seconds of 1,000,000,000 nanoseconds, so a count of 129,600,000,000,000 gives
// 1.5.
double TimeToDays(uint64_t nanoseconds) {
    return double(nanoseconds) / 86400000000000.0;
}

// ---- RawGuts ----------------------------------------------------------------

RawGuts* RawGuts::Make(const void* data, uint32_t length) {
    auto* guts = new (std::nothrow) RawGuts;
    if (guts == nullptr) return nullptr;
    // Zero length keeps mBytes null and mLength 0, the form the destructor and CompareBytes both
    // accept.
    if (length != 0) {
        guts->mBytes = new (std::nothrow) uint8_t[length];
        if (guts->mBytes == nullptr) {
            // Nobody else holds the object yet, so it is deleted directly instead of through
            // Release.
            delete guts;
            return nullptr;
        }
        std::memcpy(guts->mBytes, data, length);
        guts->mLength = length;
    }
    return guts;
}

RawGuts::~RawGuts() {
    delete[] mBytes;
}

int32_t RawGuts::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == IID_QnBase || iid == IID_IVarDataGuts || iid == IID_IVarDataRaw) return Answer(this, out);
    *out = nullptr;
    return kQnENoInterface;
}

int32_t RawGuts::AddRef() {
    return QnLockedIncrement(&mCount);
}

int32_t RawGuts::Release() {
    int32_t n = QnLockedDecrement(&mCount);
    // The count was copied to n beforehand, so the return does not touch the deleted object.
    if (n == 0) delete this;
    return n;
}

bool RawGuts::ToBool() {
    return mLength != 0;
}

double RawGuts::ToDouble() {
    return 0.0;
}

int32_t RawGuts::Compare(IVarDataGuts* other) {
    IVarDataRaw* raw = nullptr;
    // A null or different kind of payload counts as smaller, so the answer is 1 whichever side
    // asks.
    if (other == nullptr || other->QueryInterface(IID_IVarDataRaw, reinterpret_cast<void**>(&raw)) != kQnOk) return 1;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    raw->GetBytes(&bytes, &length);
    int32_t r = CompareBytes(mBytes, mLength, bytes, length);
    // The byte pointer is borrowed from the other payload, so the queried reference is dropped
    // only after the comparison.
    raw->Release();
    return r;
}

bool RawGuts::GetBytes(const uint8_t** data, uint32_t* length) {
    if (data != nullptr) *data = mBytes;
    if (length != nullptr) *length = mLength;
    return true;
}

// ---- UnicodeGuts ------------------------------------------------------------

UnicodeGuts* UnicodeGuts::Make(const char16_t* text) {
    auto* guts = new (std::nothrow) UnicodeGuts;
    if (guts == nullptr) return nullptr;
    size_t length = QnWideLength(text);
    // One extra unit holds the terminator, which mLength does not count.
    guts->mText = new (std::nothrow) char16_t[length + 1];
    if (guts->mText == nullptr) {
        delete guts;
        return nullptr;
    }
    if (length != 0) std::memcpy(guts->mText, text, length * sizeof(char16_t));
    guts->mText[length] = 0;
    guts->mLength = uint32_t(length);
    return guts;
}

UnicodeGuts::~UnicodeGuts() {
    delete[] mText;
}

int32_t UnicodeGuts::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == IID_QnBase || iid == IID_IVarDataGuts || iid == IID_IVarDataUnicode) return Answer(this, out);
    *out = nullptr;
    return kQnENoInterface;
}

int32_t UnicodeGuts::AddRef() {
    return QnLockedIncrement(&mCount);
}

int32_t UnicodeGuts::Release() {
    int32_t n = QnLockedDecrement(&mCount);
    if (n == 0) delete this;
    return n;
}

// A non-empty text can still be false: one that reads as zero, or that has no reading at all,
// gives 0.0 here.
bool UnicodeGuts::ToBool() {
    bool isBool = false;
    double d = TextReading(mText, TextToBoolW, TextToDoubleW, TextToDateW, &isBool);
    return d != 0.0;
}

double UnicodeGuts::ToDouble() {
    bool isBool = false;
    return TextReading(mText, TextToBoolW, TextToDoubleW, TextToDateW, &isBool);
}

int32_t UnicodeGuts::Compare(IVarDataGuts* other) {
    IVarDataUnicode* wide = nullptr;
    if (other == nullptr || other->QueryInterface(IID_IVarDataUnicode, reinterpret_cast<void**>(&wide)) != kQnOk)
        return 1;
    // Letter case is ignored, so two texts differing just in the case of A-Z letters compare as
    // equal.
    int32_t r = QnCompareNoCaseW(mText, wide->Text());
    wide->Release();
    return r;
}

const char16_t* UnicodeGuts::Text() {
    return mText;
}

uint32_t UnicodeGuts::Length() {
    return mLength;
}

// ---- AnsiGuts ---------------------------------------------------------------

AnsiGuts* AnsiGuts::Make(const char* text, uint32_t length) {
    auto* guts = new (std::nothrow) AnsiGuts;
    if (guts == nullptr) return nullptr;
    // The length is widened before the 1 is added; in 32 bits a length of 0xFFFFFFFF would wrap to
    // a size of 0.
    guts->mText = new (std::nothrow) char[size_t(length) + 1];
    if (guts->mText == nullptr) {
        delete guts;
        return nullptr;
    }
    if (length != 0) std::memcpy(guts->mText, text, length);
    guts->mText[length] = 0;
    // The length is the caller's count and may cover zero bytes inside the text, whereas readers
    // of Text() that look for a terminator stop at the first one.
    guts->mLength = length;
    return guts;
}

AnsiGuts* AnsiGuts::Make(const char* text) {
    return Make(text, text == nullptr ? 0 : uint32_t(std::strlen(text)));
}

AnsiGuts::~AnsiGuts() {
    delete[] mText;
}

// Turns the object into its second base, the interface that the text operations return; a failed
// Make stays null.
IAnsiGuts* AnsiGuts::Result(AnsiGuts* made) {
    return made == nullptr ? nullptr : static_cast<IAnsiGuts*>(made);
}

int32_t AnsiGuts::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    // The object has two interface bases, each with its own QueryInterface, AddRef and Release
    // slots. The cast must name the base being asked for, because the caller reads the void
    // pointer back as that type. The base identifier gets the same pointer whichever interface is
    // asked, so object identity can be compared.
    if (iid == IID_QnBase || iid == IID_IVarDataGuts || iid == IID_IVarDataAnsi)
        return Answer(static_cast<IVarDataAnsi*>(this), out);
    if (iid == IID_IAnsiGuts) return Answer(static_cast<IAnsiGuts*>(this), out);
    *out = nullptr;
    return kQnENoInterface;
}

int32_t AnsiGuts::AddRef() {
    return QnLockedIncrement(&mCount);
}

int32_t AnsiGuts::Release() {
    int32_t n = QnLockedDecrement(&mCount);
    if (n == 0) delete this;
    return n;
}

bool AnsiGuts::ToBool() {
    bool isBool = false;
    return TextReading(mText, TextToBoolA, TextToDoubleA, TextToDateA, &isBool) != 0.0;
}

double AnsiGuts::ToDouble() {
    bool isBool = false;
    return TextReading(mText, TextToBoolA, TextToDoubleA, TextToDateA, &isBool);
}

int32_t AnsiGuts::Compare(IVarDataGuts* other) {
    IVarDataAnsi* narrow = nullptr;
    if (other == nullptr || other->QueryInterface(IID_IVarDataAnsi, reinterpret_cast<void**>(&narrow)) != kQnOk)
        return 1;
    int32_t r = QnCompareNoCase(mText, narrow->Text());
    narrow->Release();
    return r;
}

const char* AnsiGuts::Text() {
    return mText;
}

uint32_t AnsiGuts::Length() {
    return mLength;
}

int32_t AnsiGuts::CompareNoCase(const char* text) {
    return QnCompareNoCase(mText, text);
}

int32_t AnsiGuts::CompareNoCase(IAnsiGuts* other) {
    return QnCompareNoCase(mText, other == nullptr ? nullptr : other->Text());
}

int32_t AnsiGuts::CompareCase(const char* text) {
    return CompareCaseText(mText, text);
}

// A null other is compared as an empty text, through CompareCaseText.
int32_t AnsiGuts::CompareCase(IAnsiGuts* other) {
    return CompareCaseText(mText, other == nullptr ? nullptr : other->Text());
}

// Folds a fresh copy in place. That keeps payloads immutable for their holders, since the copy has
// not been handed out yet.
IAnsiGuts* AnsiGuts::ToLower() {
    AnsiGuts* made = Make(mText, mLength);
    if (made != nullptr)
        for (uint32_t i = 0; i < mLength; ++i)
            made->mText[i] = QnFoldLower(made->mText[i]);
    return Result(made);
}

IAnsiGuts* AnsiGuts::ToUpper() {
    AnsiGuts* made = Make(mText, mLength);
    if (made != nullptr)
        for (uint32_t i = 0; i < mLength; ++i)
            made->mText[i] = QnFoldUpper(made->mText[i]);
    return Result(made);
}

IAnsiGuts* AnsiGuts::Append(const char* text) {
    uint32_t extra = text == nullptr ? 0 : uint32_t(std::strlen(text));
    // Tested by subtraction because the sum could wrap in 32 bits: with mLength 10, up to
    // 0xFFFFFFF4 more bytes are accepted.
    if (extra > 0xFFFFFFFEu - mLength) return nullptr;
    // The result starts as an empty object whose one-byte text is swapped for the joined buffer
    // below. Until that swap the buffer belongs to this method.
    AnsiGuts* made = Make(nullptr, 0);
    if (made == nullptr) return nullptr;
    char* joined = new (std::nothrow) char[size_t(mLength) + extra + 1];
    if (joined == nullptr) {
        made->Release();
        return nullptr;
    }
    // The join is made at mLength, not at the first zero byte, so zero bytes inside the text are
    // kept.
    std::memcpy(joined, mText, mLength);
    if (extra != 0) std::memcpy(joined + mLength, text, extra);
    joined[mLength + extra] = 0;
    delete[] made->mText;
    made->mText = joined;
    made->mLength = mLength + extra;
    return Result(made);
}

// A null other appends nothing, which still yields a new object with the same text.
IAnsiGuts* AnsiGuts::Append(IAnsiGuts* other) {
    return Append(other == nullptr ? nullptr : other->Text());
}

IAnsiGuts* AnsiGuts::Left(int32_t n) {
    // The sign is tested before the cast, since -1 as unsigned would be huge and clamp to the
    // whole text. For "hello", 3 gives "hel", 9 gives "hello" and -1 gives an empty text.
    uint32_t count = n <= 0 ? 0 : (uint32_t(n) > mLength ? mLength : uint32_t(n));
    return Result(Make(mText, count));
}

IAnsiGuts* AnsiGuts::Right(int32_t n) {
    uint32_t count = n <= 0 ? 0 : (uint32_t(n) > mLength ? mLength : uint32_t(n));
    // Counts back from the end: for "hello" and 2 the copy starts at 5 - 2 = 3 and gives "lo".
    return Result(Make(mText + (mLength - count), count));
}

IAnsiGuts* AnsiGuts::Mid(int32_t start, int32_t n) {
    // The start is clamped first, then the count to what is left after it. For "hello" with start
    // 3 and n 10, from is 3, room is 2 and the result is "lo". A negative start acts as 0 and does
    // not shorten n.
    uint32_t from = start <= 0 ? 0 : (uint32_t(start) > mLength ? mLength : uint32_t(start));
    uint32_t room = mLength - from;
    uint32_t count = n <= 0 ? 0 : (uint32_t(n) > room ? room : uint32_t(n));
    // The copy stops at a terminator inside the text, as a string copy
    // does; the rest of the new text is zero bytes.
    AnsiGuts* made = Make(nullptr, 0);
    if (made == nullptr) return nullptr;
    char* copy = new (std::nothrow) char[size_t(count) + 1];
    if (copy == nullptr) {
        made->Release();
        return nullptr;
    }
    std::memset(copy, 0, size_t(count) + 1);
    for (uint32_t i = 0; i < count && mText[from + i] != 0; ++i)
        copy[i] = mText[from + i];
    delete[] made->mText;
    made->mText = copy;
    // The length is the clamped count even when the copy stopped early: the bytes 'a', 0, 'b' with
    // start 0 and n 3 give length 3, holding 'a' and two zero bytes.
    made->mLength = count;
    return Result(made);
}

// Raises the first letter of each run of letters and lowers the rest, so "hELLO wORLD" becomes
// "Hello World".
IAnsiGuts* AnsiGuts::Capitalise() {
    AnsiGuts* made = Make(mText, mLength);
    if (made == nullptr) return nullptr;
    bool inRun = false;
    for (uint32_t i = 0; i < mLength; ++i) {
        char c = made->mText[i];
        // A character counts as a letter when its two foldings differ. Digits, blanks and
        // punctuation therefore end a run, and "o'neil" becomes "O'Neil".
        bool letter = QnFoldLower(c) != QnFoldUpper(c);
        if (i == 0 || (letter && !inRun)) {
            made->mText[i] = QnFoldUpper(c);
        } else if (letter) {
            made->mText[i] = QnFoldLower(c);
        }
        inRun = letter;
    }
    return Result(made);
}

// ---- VarData ----------------------------------------------------------------

IVarDataGuts* VarData::Guts() const {
    // Without this test the bytes of a double or a time would be taken for a pointer. The pointer
    // returned is borrowed; no reference is added.
    if ((mTag & kVarDataPayloadBit) == 0) return nullptr;
    IVarDataGuts* guts = nullptr;
    // The payload bytes sit at offset 4 and may not be aligned for a pointer or a double, so they
    // are read and written with memcpy throughout.
    std::memcpy(&guts, mPayload, sizeof guts);
    return guts;
}

// Stores the pointer without touching the tag or releasing an earlier payload; callers must have
// cleared the value or be constructing it. Zeroing first leaves no stale bytes where a pointer is
// shorter than 8 bytes.
void VarData::SetGuts(IVarDataGuts* guts) {
    std::memset(mPayload, 0, sizeof mPayload);
    std::memcpy(mPayload, &guts, sizeof guts);
}

void VarData::Adopt(uint16_t tag, IVarDataGuts* guts) {
    // The reference passed in must be the caller's own: Clear may drop the last one this value
    // held on the same object.
    Clear();
    mTag = tag;
    if ((tag & kVarDataPayloadBit) != 0) {
        SetGuts(guts);
    } else if (guts != nullptr) {
        guts->Release(); // a tag without a payload keeps none
    }
}

VarData::VarData(const char* text) {
    mTag = kVarDataAnsi;
    // Null and empty texts both become a null payload, so they need no allocation and compare as
    // equal.
    SetGuts(text == nullptr || text[0] == 0 ? nullptr : static_cast<IVarDataAnsi*>(AnsiGuts::Make(text)));
}

VarData::VarData(const char16_t* text) {
    mTag = kVarDataUnicode;
    SetGuts(text == nullptr || text[0] == 0 ? nullptr : UnicodeGuts::Make(text));
}

VarData::VarData(const void* data, int32_t length) {
    mTag = kVarDataRaw;
    SetGuts(data == nullptr || length <= 0 ? nullptr : RawGuts::Make(data, uint32_t(length)));
}

VarData::VarData(const VarData& other) {
    mTag = other.mTag;
    std::memcpy(mPayload, other.mPayload, sizeof mPayload);
    // Guts() reads this value's own tag and payload, so both have to be copied before the shared
    // object gets its extra reference.
    if (IVarDataGuts* guts = Guts()) guts->AddRef();
}

VarData::~VarData() {
    if (IVarDataGuts* guts = Guts()) guts->Release();
}

VarData& VarData::operator=(const VarData& other) {
    if (this == &other) return *this;
    // The incoming payload is referenced before the old one is released. Both may be the same
    // object, or the old one may be what keeps the incoming one alive; releasing first could free
    // it.
    if (IVarDataGuts* incoming = other.Guts()) incoming->AddRef();
    IVarDataGuts* old = Guts();
    mTag = other.mTag;
    std::memcpy(mPayload, other.mPayload, sizeof mPayload);
    // Released last, when this value already holds its new state and other is no longer needed.
    if (old != nullptr) old->Release();
    return *this;
}

// The value is reset before the old payload is released, so code run by that release finds no
// dangling pointer here.
void VarData::Clear() {
    IVarDataGuts* old = Guts();
    mTag = kVarDataNone;
    std::memset(mPayload, 0, sizeof mPayload);
    if (old != nullptr) old->Release();
}

void VarData::SetBool(bool value) {
    Clear();
    mTag = kVarDataBool;
    // Stored strictly as 0 or 1, which lets Compare subtract the two bytes.
    mPayload[0] = value ? 1 : 0;
}

// Integers are kept as doubles, which hold any int32_t exactly; the value then answers to
// GetDouble.
void VarData::SetInt(int32_t value) {
    SetDouble(double(value));
}

void VarData::SetDouble(double value) {
    Clear();
    mTag = kVarDataDouble;
    std::memcpy(mPayload, &value, sizeof value);
}

void VarData::SetTime(uint64_t nanoseconds) {
    Clear();
    mTag = kVarDataTime;
    std::memcpy(mPayload, &nanoseconds, sizeof nanoseconds);
}

void VarData::SetText(const char* text) {
    // The new payload is made before Clear because text may point into this value's own payload,
    // for instance when it came from GetText.
    IVarDataGuts* made = text == nullptr || text[0] == 0 ? nullptr : static_cast<IVarDataAnsi*>(AnsiGuts::Make(text));
    Clear();
    mTag = kVarDataAnsi;
    SetGuts(made);
}

void VarData::SetText(const char16_t* text) {
    // Copied before Clear for the same reason as in the narrow form.
    IVarDataGuts* made = text == nullptr || text[0] == 0 ? nullptr : UnicodeGuts::Make(text);
    Clear();
    mTag = kVarDataUnicode;
    SetGuts(made);
}

void VarData::SetTag11() {
    Clear();
    mTag = kVarDataTag11;
}

// A null out is allowed and turns the call into a plain test of the tag; the other getters work
// likewise.
bool VarData::GetBool(bool* out) const {
    if (mTag != kVarDataBool) return false;
    if (out != nullptr) *out = mPayload[0] != 0;
    return true;
}

bool VarData::GetDouble(double* out) const {
    if (mTag != kVarDataDouble) return false;
    if (out != nullptr) std::memcpy(out, mPayload, sizeof *out);
    return true;
}

bool VarData::GetTime(uint64_t* out) const {
    if (mTag != kVarDataTime) return false;
    if (out != nullptr) std::memcpy(out, mPayload, sizeof *out);
    return true;
}

bool VarData::GetText(const char** out) const {
    if (mTag != kVarDataAnsi) return false;
    const char* text = "";
    if (IVarDataGuts* guts = Guts()) {
        IVarDataAnsi* narrow = nullptr;
        if (guts->QueryInterface(IID_IVarDataAnsi, reinterpret_cast<void**>(&narrow)) != kQnOk) return false;
        text = narrow->Text();
        // The query's reference is given back at once, so the text handed out is borrowed: it
        // lasts only while this value or another holder keeps the payload.
        narrow->Release();
    }
    if (out != nullptr) *out = text;
    return true;
}

bool VarData::GetText(const char16_t** out) const {
    if (mTag != kVarDataUnicode) return false;
    const char16_t* text = u"";
    if (IVarDataGuts* guts = Guts()) {
        IVarDataUnicode* wide = nullptr;
        if (guts->QueryInterface(IID_IVarDataUnicode, reinterpret_cast<void**>(&wide)) != kQnOk) return false;
        text = wide->Text();
        wide->Release();
    }
    if (out != nullptr) *out = text;
    return true;
}

// An empty value succeeds with a null pointer and length 0, so callers should go by the length.
bool VarData::GetBytes(const uint8_t** data, uint32_t* length) const {
    if (mTag != kVarDataRaw) return false;
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (IVarDataGuts* guts = Guts()) {
        IVarDataRaw* raw = nullptr;
        if (guts->QueryInterface(IID_IVarDataRaw, reinterpret_cast<void**>(&raw)) != kQnOk) return false;
        raw->GetBytes(&bytes, &n);
        raw->Release();
    }
    if (data != nullptr) *data = bytes;
    if (length != nullptr) *length = n;
    return true;
}

IVarDataDictionary* VarData::GetDictionary() const {
    if (mTag != kVarDataDictionary) return nullptr;
    return VarDataDictionary::Of(Guts());
}

bool VarData::ToBool() const {
    switch (mTag) {
    case kVarDataEmpty:
    case kVarDataNone:
    case kVarDataTag11:
        return false;
    case kVarDataBool:
        return mPayload[0] != 0;
    case kVarDataDouble: {
        double d = 0;
        GetDouble(&d);
        // Zero of either sign and NaN are all false.
        return !(d == 0.0) && !std::isnan(d);
    }
    case kVarDataTime: {
        uint64_t n = 0;
        GetTime(&n);
        return n != 0;
    }
    default:
        break;
    }
    // Payload tags arrive here, and so does kVarDataNone8, which lacks the payload bit, gets a
    // null pointer and reads as false.
    IVarDataGuts* guts = Guts();
    return guts != nullptr && guts->ToBool();
}

double VarData::ToDouble() const {
    switch (mTag) {
    case kVarDataEmpty:
    case kVarDataNone:
    case kVarDataTag11:
        return 0.0;
    case kVarDataBool:
        return mPayload[0] != 0 ? 1.0 : 0.0;
    case kVarDataDouble: {
        double d = 0;
        GetDouble(&d);
        return d;
    }
    case kVarDataTime: {
        uint64_t n = 0;
        GetTime(&n);
        // A time reads as days, so converting a time value to a double stores days and not
        // nanoseconds.
        return TimeToDays(n);
    }
    default:
        break;
    }
    IVarDataGuts* guts = Guts();
    return guts != nullptr ? guts->ToDouble() : 0.0;
}

// Converts in place. Targets of Boolean, double and the two text kinds carry a reading of the old
// value over; a dictionary target starts empty, and the remaining tags discard the old value.
void VarData::ConvertTo(uint16_t tag) {
    if (mTag == tag) return;
    if (tag == kVarDataDictionary) {
        *this = NewDictionaryValue();
        return;
    }
    if (tag == kVarDataBool) {
        // The argument is worked out before SetBool clears the value, so the old payload is still
        // there to be read.
        SetBool(ToBool());
        return;
    }
    if (tag == kVarDataDouble) {
        SetDouble(ToDouble());
        return;
    }
    if (tag == kVarDataAnsi) {
        char number[32];
        char* owned = nullptr;
        // Sources without a branch below, such as times and raw bytes, become an empty text. So
        // does a wide text with a character that has no narrow form.
        const char* text = "";
        if (mTag == kVarDataDouble) {
            FormatG(ToDouble(), number);
            text = number;
        } else if (mTag == kVarDataBool) {
            text = mPayload[0] != 0 ? "on" : "off";
        } else if (mTag == kVarDataUnicode || mTag == kVarDataDictionary) {
            char16_t* wideOwned = nullptr;
            const char16_t* wide = nullptr;
            if (mTag == kVarDataUnicode) {
                GetText(&wide);
            } else if (IVarDataDictionary* dict = GetDictionary()) {
                wide = wideOwned = dict->ToText();
            }
            owned = QnWideToNarrowAll(wide);
            delete[] wideOwned;
            if (owned != nullptr) text = owned;
        }
        // text may point into number or owned, so SetText has to take its copy before owned is
        // freed.
        SetText(text);
        delete[] owned;
        return;
    }
    if (tag == kVarDataUnicode) {
        char16_t* owned = nullptr;
        // The buffer can come from two allocators: ToText's is freed with delete[],
        // QnNarrowToWideAll's with StubMallocFree. This flag selects the matching one.
        bool ownedByNew = false;
        const char16_t* text = u"";
        if (mTag == kVarDataDouble) {
            // The buffer may be local to this branch because the wide form is a separate copy.
            char number[32];
            FormatG(ToDouble(), number);
            owned = QnNarrowToWideAll(number);
        } else if (mTag == kVarDataBool) {
            text = mPayload[0] != 0 ? u"on" : u"off";
        } else if (mTag == kVarDataAnsi) {
            const char* narrow = nullptr;
            if (GetText(&narrow)) owned = QnNarrowToWideAll(narrow);
        } else if (mTag == kVarDataDictionary) {
            if (IVarDataDictionary* dict = GetDictionary()) {
                owned = dict->ToText();
                ownedByNew = true;
            }
        }
        if (owned != nullptr) text = owned;
        SetText(text);
        if (ownedByNew) {
            delete[] owned;
        } else {
            StubMallocFree(owned);
        }
        return;
    }
    // Clear leaves the payload zeroed, so the new tag starts from a readable value: a time of 0,
    // or empty bytes for kVarDataRaw.
    Clear();
    mTag = tag;
}

int32_t VarData::Compare(const VarData& other) const {
    // Callers should rely on the sign alone. A double (3) against a narrow text (0x1005, or 4101)
    // gives -4098, so numbers sort before texts whatever they hold.
    if (mTag != other.mTag) return int32_t(uint16_t(mTag)) - int32_t(uint16_t(other.mTag));
    switch (mTag) {
    case kVarDataEmpty:
    case kVarDataNone:
    case kVarDataNone8:
    case kVarDataTag11:
        return 0;
    case kVarDataBool:
        return int32_t(mPayload[0]) - int32_t(other.mPayload[0]);
    case kVarDataDouble: {
        double a = 0, b = 0;
        GetDouble(&a);
        other.GetDouble(&b);
        bool na = std::isnan(a), nb = std::isnan(b);
        // NaN is settled before the subtraction. A NaN difference fails both tests below and would
        // make NaN equal to every number, which breaks sorting.
        if (na || nb) return na && nb ? 0 : (na ? -1 : 1);
        double d = a - b;
        if (d < 0) return -1;
        // Two equal infinities also end here: their difference is NaN, neither test holds, and the
        // result is 0.
        return d > 0 ? 1 : 0;
    }
    case kVarDataTime: {
        uint64_t a = 0, b = 0;
        GetTime(&a);
        other.GetTime(&b);
        // Compared, not subtracted, because the difference of two 64-bit counts need not fit the
        // 32-bit result.
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    default:
        break;
    }
    if ((mTag & kVarDataPayloadBit) == 0) return 0;
    IVarDataGuts* mine = Guts();
    IVarDataGuts* theirs = other.Guts();
    // A null payload sorts before a present one, and two null payloads are equal.
    if (mine == nullptr || theirs == nullptr) return mine == theirs ? 0 : (mine == nullptr ? -1 : 1);
    return mine->Compare(theirs);
}

VarData NewDictionaryValue() {
    VarData value;
    // Adopt takes over the new dictionary's single reference, so nothing is released here.
    value.Adopt(kVarDataDictionary, NewVarDataDictionary());
    return value;
}
