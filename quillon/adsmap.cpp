// The ads table and the wire forms of an ad.

#include "quillon/adsmap.h"

#include <cstring>
#include <new>

#include "quillon/buffer.h"
#include "quillon/qnbase.h"
#include "quillon/qnsocket.h"
#include "quillon/qnstring.h"
#include "quillon/valuetext.h"

namespace {

// Each UTF-16 unit goes out low byte first, and two zero bytes end the text. The text must hold no
// NUL of its own, since TakeText would stop there and read the rest as the next field.
void PutText(Buffer& out, const std::u16string& text) {
    for (char16_t c : text) {
        const uint8_t b[2] = {uint8_t(c), uint8_t(c >> 8)};
        out.Append(b, 2);
    }
    const uint8_t nul[2] = {0, 0};
    out.Append(nul, 2);
}

// The text at *cursor up to and including its NUL, all of it before end.
bool TakeText(const uint8_t** cursor, const uint8_t* end, std::u16string* text) {
    std::u16string got;
    // Needs two whole bytes for each unit, so an odd last byte is never read. Running out before a
    // NUL returns false with the cursor and text unchanged.
    for (const uint8_t* p = *cursor; end - p >= 2; p += 2) {
        char16_t c = char16_t(p[0] | p[1] << 8);
        if (c == 0) {
            *cursor = p + 2;
            if (text != nullptr) text->swap(got);
            return true;
        }
        got.push_back(c);
    }
    return false;
}

} // namespace

AdEntry::AdEntry(uint16_t p, const char16_t* prod, const char16_t* ver, const uint8_t* bytes, uint32_t count)
    : port(p), product(prod == nullptr ? u"" : prod), version(ver == nullptr ? u"" : ver) {
    if (bytes != nullptr && count != 0) attributes.assign(bytes, bytes + count);
}

// Frees the name copies ListProcesses made. Clearing the list keeps a second call from freeing
// them again.
void FreeProcessEntries(std::vector<ProcessEntry>& list) {
    for (ProcessEntry& e : list)
        StubMallocFree(e.name);
    list.clear();
}

std::u16string MakeAdKey(const std::u16string& name, const std::u16string& service) {
    return name + u"/" + service;
}

int32_t FindNoCase(const std::u16string& s, const char16_t* text, size_t position, size_t length) {
    // An empty search text matches at position itself, but only inside s: a position equal to the
    // size gives -1.
    if (length == 0) return position < s.size() ? int32_t(position) : -1;
    if (text == nullptr || position >= s.size()) return -1;
    const char16_t first = QnFoldLowerW(text[0]);
    // The subtraction cannot wrap: i starts below the size and, with length at least 1, the loop
    // ends by the time i reaches it.
    for (size_t i = position; s.size() - i >= length; ++i) {
        if (QnFoldLowerW(s[i]) != first) continue;
        size_t k = 1;
        while (k < length && QnFoldLowerW(s[i + k]) == QnFoldLowerW(text[k]))
            ++k;
        if (k == length) return int32_t(i);
    }
    return -1;
}

// Cuts at the first slash, so "a/b/c" gives "a" and "b/c"; only a name without a slash comes back
// as MakeAdKey received it. With no slash the outputs stay as they were.
bool SplitAdKey(const std::u16string& key, std::u16string* name, std::u16string* service) {
    int32_t at = FindNoCase(key, u"/", 0, 1);
    if (at < 0) return false;
    if (name != nullptr) *name = key.substr(0, size_t(at));
    if (service != nullptr) *service = key.substr(size_t(at) + 1);
    return true;
}

uint16_t ServiceKind(const char16_t* service) {
    if (QnCompareNoCaseW(service, u"PROCESS") == 0) return 2;
    if (QnCompareNoCaseW(service, u"KARNHOLD") == 0) return 9;
    return 0;
}

// Keys that differ only in case are equivalent here, so a map ordered by this holds one entry for
// both. When one key is a prefix of the other the shorter sorts first: "AB" comes before "abc".
bool AdKeyLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t ca = QnFoldLowerW(a[i]), cb = QnFoldLowerW(b[i]);
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

// The field order and widths must match ReadAdEntry. Numbers go low byte first: port 2343 (0x0927)
// is written as 0x27, 0x09.
void WriteAdEntry(Buffer& out, const AdEntry& entry) {
    const uint8_t port[2] = {uint8_t(entry.port), uint8_t(entry.port >> 8)};
    out.Append(port, 2);
    PutText(out, entry.product);
    PutText(out, entry.version);
    const uint32_t n = entry.AttributeCount();
    const uint8_t count[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.Append(count, 4);
    if (n > 0) out.Append(entry.attributes.data(), n);
}

void WriteAdRecord(Buffer& out, const std::u16string& name, const std::u16string& service, const AdEntry& entry) {
    PutText(out, name);
    PutText(out, service);
    WriteAdEntry(out, entry);
}

// Parses through a copy of the cursor into a local entry, so a failure at any field leaves the
// caller's cursor and entry untouched.
bool ReadAdEntry(const uint8_t** cursor, const uint8_t* end, AdEntry* entry) {
    const uint8_t* p = *cursor;
    if (end - p < 2) return false;
    AdEntry got;
    got.port = uint16_t(p[0] | p[1] << 8);
    p += 2;
    if (!TakeText(&p, end, &got.product) || !TakeText(&p, end, &got.version)) return false;
    if (end - p < 4) return false;
    // Each byte is widened before its shift, so a high byte of 0x80 or more does not land in the
    // sign bit of an int.
    const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    // The count is compared with the bytes left, never added to the cursor
    // first: a large count must not wrap past the end.
    if (n > uint32_t(end - p)) return false;
    // A count that fits the input can still be too large to allocate; that is reported like a
    // malformed entry.
    try {
        got.attributes.assign(p, p + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    p += n;
    *cursor = p;
    if (entry != nullptr) *entry = std::move(got);
    return true;
}

bool ReadAdRecord(const uint8_t** cursor, const uint8_t* end, std::u16string* name, std::u16string* service,
                  AdEntry* entry) {
    const uint8_t* p = *cursor;
    std::u16string n, s;
    AdEntry e;
    // The reads run left to right and stop at the first failure, each starting where the one
    // before ended, in the order WriteAdRecord uses.
    if (!TakeText(&p, end, &n) || !TakeText(&p, end, &s) || !ReadAdEntry(&p, end, &e)) return false;
    *cursor = p;
    if (name != nullptr) name->swap(n);
    if (service != nullptr) service->swap(s);
    if (entry != nullptr) *entry = std::move(e);
    return true;
}

// A key has one entry: placing it again replaces the port, texts and attributes together.
void AdsMap::Place(const std::u16string& name, const std::u16string& service, const AdEntry& entry) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    std::u16string key = MakeAdKey(name, service);
    auto it = mTable.find(key);
    if (it != mTable.end()) {
        it->second = entry;
        return;
    }
    mTable.emplace(std::move(key), entry);
}

int32_t AdsMap::Find(const std::u16string& name, const std::u16string& service, AdEntry* out) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto it = mTable.find(MakeAdKey(name, service));
    if (it == mTable.end()) return kQnErrNotFound;
    if (out != nullptr) *out = it->second;
    return kQnOk;
}

int32_t AdsMap::RemoveService(const std::u16string& name, const std::u16string& service, const AdEntry& entry) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto it = mTable.find(MakeAdKey(name, service));
    // Only the port of the given entry is compared. If an ad placed for port 2343 was placed again
    // for 5000, a removal for 2343 returns kQnErrNotFound and the newer ad stays.
    if (it == mTable.end() || it->second.port != entry.port) return kQnErrNotFound;
    mTable.erase(it);
    return kQnOk;
}

// Appends the records back to back without a count, the form ReplaceAll reads. The lock is held
// throughout, so the list shows one state of the table.
void AdsMap::ListAll(Buffer& out) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    for (const auto& [key, entry] : mTable) {
        std::u16string name, service;
        SplitAdKey(key, &name, &service);
        WriteAdRecord(out, name, service, entry);
    }
}

// The old table is dropped before reading, so on false it holds just the records read before the
// bad one. An empty range empties the table and returns true.
bool AdsMap::ReplaceAll(const uint8_t* cursor, const uint8_t* end) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mTable.clear();
    while (cursor < end) {
        std::u16string name, service;
        AdEntry entry;
        if (!ReadAdRecord(&cursor, end, &name, &service, &entry)) return false;
        // Place takes mLock again on this thread, which is why the mutex must be recursive. Of
        // records with the same key the last one stays.
        Place(name, service, entry);
    }
    return true;
}

// Appends to out without clearing it. The caller owns the names and releases them with
// FreeProcessEntries.
void AdsMap::ListProcesses(std::vector<ProcessEntry>& out) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    for (const auto& [key, entry] : mTable) {
        std::u16string name, service;
        SplitAdKey(key, &name, &service);
        const uint16_t kind = ServiceKind(service.c_str());
        if (kind != 2) continue;
        ProcessEntry e;
        // Zeroes the fields that are not set below.
        std::memset(&e, 0, sizeof e);
        e.code = 143;
        e.name = QnWideDup(name.c_str());
        e.character = 92;
        e.serviceKind = kind;
        out.push_back(e);
    }
}

size_t AdsMap::Count() {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mTable.size();
}
