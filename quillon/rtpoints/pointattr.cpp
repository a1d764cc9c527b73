// Point attributes and point names (quillon/rtpoints/pointattr.h).
//
// No state and no locks: callers hold the real-time lock around records a
// point master shares. Case folding is the library's fixed A-Z rule.
#include "quillon/rtpoints/pointattr.h"

#include <cstring>

#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/qnstring.h"

namespace {

char16_t Fold(char16_t c) {
    return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
}

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
    // Folding maps one unit to one unit, so texts of different length can never match, and the
    // loop may index both with one counter.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// A comparison with a NaN counts as equal.
bool SameNumber(double a, double b) {
    return !(a < b || a > b);
}

char16_t* TextCopy(const std::u16string& text) {
    return QnWideDup(text.c_str());
}

// Needs *cursor at or before end, since a negative distance would turn into a huge size_t. A
// failed take leaves the cursor where it was. The bytes are copied rather than cast because
// message fields aren't aligned: with mask 0x1E the first double starts at offset 12.
template <typename T> bool Take(const uint8_t** cursor, const uint8_t* end, T* out) {
    if (size_t(end - *cursor) < sizeof(T)) return false;
    std::memcpy(out, *cursor, sizeof(T)); // little-endian target, little-endian wire
    *cursor += sizeof(T);
    return true;
}

} // namespace

bool PointAttributes::Compare(const PointAttributes& other) const {
    // With equal masks, testing this record's bits below covers both sides. reserved16 has no
    // presence bit and takes no part.
    if (mask != other.mask) return false;
    if ((mask & kAttrSecond16) && second16 != other.second16) return false;
    if ((mask & kAttrValueType) && valueType != other.valueType) return false;
    if ((mask & kAttrAccess) && access != other.access) return false;
    for (int i = 0; i < 3; ++i)
        if ((mask & (kAttrNumber1 << i)) && !SameNumber(numbers[i], other.numbers[i])) return false;
    if ((mask & kAttrText) && !SameNoCase(text, other.text)) return false;
    return true;
}

void PointAttributes::Assign(const PointAttributes& other) {
    // Because Compare ignores case, a text that changes only from "Pump" to "PUMP" keeps its old
    // spelling.
    if (this == &other || Compare(other)) return;
    *this = other;
}

// Bits are only added, never cleared: mask 0x06 merged with 0x84 gives 0x86, with access and text
// replaced and the value type kept.
void PointAttributes::Merge(const PointAttributes& other) {
    const uint32_t m = other.mask;
    if (m & kAttrValueType) valueType = other.valueType;
    if (m & kAttrSecond16) second16 = other.second16;
    if (m & kAttrAccess) access = other.access;
    for (int i = 0; i < 3; ++i)
        if (m & (kAttrNumber1 << i)) numbers[i] = other.numbers[i];
    if (m & kAttrText) text = other.text;
    mask |= m;
}

void PointAttributes::CopyOut(PointAttributesClient* out) const {
    // out->mask is both request and answer, so it is read before anything overwrites it. The old
    // out->text is overwritten without being freed; a caller reusing a record must free it first.
    const uint32_t requested = out->mask;
    out->reserved = 0;
    out->text = nullptr;
    // The default answer hands out its three fields even if this record's mask lacks them; they
    // then hold whatever the members hold, 0 from construction.
    if (requested == 0) {
        out->mask = kAttrValueType | kAttrAccess | kAttrSecond16;
        out->valueType = valueType;
        out->second16 = second16;
        out->access = access;
        return;
    }
    // A request of 0x92 against a record with 0x86 yields 0x82: value type and text are filled in,
    // while numbers[0] keeps what the caller had there.
    const uint32_t m = requested & mask;
    out->mask = m;
    if (m & kAttrValueType) out->valueType = valueType;
    if (m & kAttrSecond16) out->second16 = second16;
    if (m & kAttrAccess) out->access = access;
    for (int i = 0; i < 3; ++i)
        if (m & (kAttrNumber1 << i)) out->numbers[i] = numbers[i];
    if (m & kAttrText) out->text = TextCopy(text);
}

void PointAttributes::ToClientForm(PointAttributesClient* out) const {
    out->mask = mask;
    out->reserved = 0;
    out->valueType = valueType;
    out->second16 = second16;
    out->reserved16 = reserved16;
    out->access = access;
    for (int i = 0; i < 3; ++i)
        out->numbers[i] = numbers[i];
    out->text = (mask & kAttrText) ? TextCopy(text) : nullptr;
}

bool PointAttributes::Read(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    // Parsing goes into a local record through a local cursor, and both are committed only at the
    // end, so a failure halfway changes nothing. The fields follow message order, not bit order:
    // second16 (0x08) comes before the value type (0x02).
    PointAttributes rec;
    if (!Take(&p, end, &rec.mask)) return false;
    if ((rec.mask & kAttrSecond16) && !Take(&p, end, &rec.second16)) return false;
    if ((rec.mask & kAttrValueType) && !Take(&p, end, &rec.valueType)) return false;
    if ((rec.mask & kAttrAccess) && !Take(&p, end, &rec.access)) return false;
    for (int i = 0; i < 3; ++i)
        if ((rec.mask & (kAttrNumber1 << i)) && !Take(&p, end, &rec.numbers[i])) return false;
    if (rec.mask & kAttrText) {
        char16_t* wide = nullptr;
        if (!PackedString::ToWide(&p, end, &wide)) return false;
        // A successful read may still give no string; the text then stays empty while its bit
        // remains set.
        if (wide != nullptr) rec.text = wide;
        delete[] wide;
    }
    *this = std::move(rec);
    *cursor = p;
    return true;
}

void FreeClientText(PointAttributesClient* rec) {
    StubMallocFree(rec->text);
    rec->text = nullptr;
}

// ---- Point names -----------------------------------------------------------------

namespace {

constexpr char16_t kSep = u'\\';

bool InMachineStops(char16_t c) {
    return c == u'\\' || c == u'.' || c == u'\'' || c == u'\r' || c == u'\n' || c == u'/' || c == u' ' || c == u'\t';
}
bool InPointStops(char16_t c) {
    return c == u'\\' || c == u'.' || c == u'\'' || c == u'\r' || c == u'\n';
}
bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
bool IsProcessChar(char16_t c) {
    return IsLetter(c) || (c >= u'0' && c <= u'9') || c == u'_';
}

} // namespace

// One index walks the name while the parts are remembered as offsets; the outputs are assigned
// only after the last check. \\srv.a\Proc\Tank.Level gives srv.a, Proc and Tank.Level.
int32_t ParsePointName(const char16_t* name, std::u16string* machine, std::u16string* process, std::u16string* point) {
    static const char16_t kEmpty[] = u"";
    const char16_t* s = name != nullptr ? name : kEmpty;
    // Each test reads a character only once the one before it is known not to be the terminator,
    // so short names are never overrun.
    if (s[0] != kSep || s[1] != kSep) return kNameNoLeadingSeps;
    if (s[2] == kSep) return kNameThirdSep;
    if (s[2] == 0) return kNameEmpty;

    size_t p = 2;
    const size_t machineStart = p;
    // A leading dot must be the whole machine part: \\.\P\x passes, \\.a\P\x ends in
    // kNameMachineEnd.
    if (s[p] == u'.') {
        ++p;
    } else {
        if (InMachineStops(s[p])) return kNameBadMachine;
        // Dots are stops only for the first character, so dotted machine names pass.
        while (s[p] != 0 && (!InMachineStops(s[p]) || s[p] == u'.'))
            ++p;
    }
    const size_t machineEnd = p;
    if (s[p] == 0) return kNameNoProcess;
    if (s[p] != kSep) return kNameMachineEnd;
    ++p;
    if (s[p] == kSep || s[p] == u'.') return kNameDoubleSep;

    if (s[p] == 0) return kNameNoProcess;
    if (!IsLetter(s[p])) return kNameBadProcess;
    const size_t processStart = p;
    while (IsProcessChar(s[p]))
        ++p;
    const size_t processEnd = p;
    if (s[p] == 0) return kNameNoPoint;
    if (s[p] != kSep) return kNameBadProcess;
    ++p;
    if (s[p] == kSep || s[p] == u'.') return kNameDoubleSep;

    if (s[p] == 0) return kNameNoPoint;
    const size_t pointStart = p;
    // Each turn takes one token, quoted or plain, and then the separator after it.
    for (;;) {
        if (s[p] == u'\'') {
            size_t q = p + 1;
            for (;;) {
                if (s[q] == 0) return kNameOpenQuote;
                if (s[q] == u'\'') {
                    // A doubled quote is a literal quote inside the token, and separators in
                    // quotes don't split: 'a.b''c' is one token. The quotes stay in the returned
                    // point part.
                    if (s[q + 1] == u'\'') {
                        q += 2;
                        continue;
                    }
                    ++q;
                    break;
                }
                ++q;
            }
            p = q;
        } else {
            size_t q = p;
            while (s[q] != 0 && !InPointStops(s[q]))
                ++q;
            // Reached with nothing consumed when a line break starts the token, or when the name
            // ends right after a backslash.
            if (q == p) return kNameEmptyToken;
            p = q;
        }
        if (s[p] == 0) break;
        if (s[p] != kSep && s[p] != u'.') break; // the point part ends here
        // One final dot is accepted and stays in the point part, unlike a final backslash.
        if (s[p] == u'.' && s[p + 1] == 0) {
            ++p;
            break;
        }
        ++p;
        if (s[p] == kSep || s[p] == u'.') return kNameDoubleSep;
    }
    // Catches text that follows a token without a separator, such as 'a'b or a'b.
    if (s[p] != 0) return kNameTrailing;

    machine->assign(s + machineStart, machineEnd - machineStart);
    process->assign(s + processStart, processEnd - processStart);
    point->assign(s + pointStart, p - pointStart);
    return 0;
}
