// The networking library's table of classified ads of one machine: which
// services are advertised there and how to reach them, keyed by
// "name/service" without regard to letter case, with the wire forms of an ad
// (AdRecord, AdEntry) that the classified-ads requests and replies carry.
//
// Wire forms (integers little-endian, texts UTF-16LE with one NUL):
//   AdEntry   port (2), product text, version text, attribute count n (4),
//             n attribute bytes
//   AdRecord  name text, service text, AdEntry
// Readers never look past the end they are given: a text without its NUL
// before the end, a port or count cut off, or attribute bytes beyond the end
// fail the record.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class Buffer;

// One ad: where the advertising end listens and what it says of itself.
class AdEntry {
public:
    AdEntry() = default;
    // Copies the attribute bytes only when both bytes and count are given;
    // otherwise the entry has none and a count of 0.
    AdEntry(uint16_t port, const char16_t* product, const char16_t* version, const uint8_t* bytes, uint32_t count);

    uint16_t port = 0;
    std::u16string product;
    std::u16string version;
    std::vector<uint8_t> attributes;

    uint32_t AttributeCount() const { return uint32_t(attributes.size()); }
    bool operator==(const AdEntry& other) const = default;
};

// The process ads of a machine as the client-side cache lists them.
#pragma pack(push, 1)
struct ProcessEntry {
    uint32_t code;      // 143
    char16_t* name;     // the ad's name, from QnWideDup: the entry's owner frees it
    uint16_t character; // 92, a backslash
    uint16_t zero1;
    uint16_t zero2;
    uint32_t zero3;
    uint16_t zero4;
    uint16_t serviceKind;
    uint32_t zero5;
    uint8_t zero6[32];
};
#pragma pack(pop)

// Frees the names of a list of process entries and empties it.
void FreeProcessEntries(std::vector<ProcessEntry>& list);

// "name/service".
std::u16string MakeAdKey(const std::u16string& name, const std::u16string& service);
// Splits a key at its first "/": false when there is none.
bool SplitAdKey(const std::u16string& key, std::u16string* name, std::u16string* service);
// The first place from position on where length characters of text match
// without regard to letter case; -1 when none. With length 0: position when
// it lies within the string, else -1.
int32_t FindNoCase(const std::u16string& s, const char16_t* text, size_t position, size_t length);
// 2 for "PROCESS", 9 for "KARNHOLD" (whole texts, any case), else 0.
uint16_t ServiceKind(const char16_t* service);

// Key order: letters A-Z folded to a-z, the first difference decides by the
// folded 16-bit values, a shorter key that matches first orders first.
struct AdKeyLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

void WriteAdEntry(Buffer& out, const AdEntry& entry);
void WriteAdRecord(Buffer& out, const std::u16string& name, const std::u16string& service, const AdEntry& entry);
// Read one form at *cursor, never past end: true with the cursor moved past
// it; false with the cursor and the outputs unchanged.
bool ReadAdEntry(const uint8_t** cursor, const uint8_t* end, AdEntry* entry);
bool ReadAdRecord(const uint8_t** cursor, const uint8_t* end, std::u16string* name, std::u16string* service,
                  AdEntry* entry);

class AdsMap {
public:
    // The ad of name/service becomes a copy of entry.
    void Place(const std::u16string& name, const std::u16string& service, const AdEntry& entry);
    // 0 and a copy of the ad; 0x8ABC0005 with out unchanged when absent.
    int32_t Find(const std::u16string& name, const std::u16string& service, AdEntry* out);
    // Removes the ad when its port is entry's: 0; else 0x8ABC0005 and
    // nothing changes.
    int32_t RemoveService(const std::u16string& name, const std::u16string& service, const AdEntry& entry);
    // Appends every ad as an AdRecord, in key order.
    void ListAll(Buffer& out);
    // Empties the table and places the records from cursor to end: true
    // after the last one; false at the first that cannot be read, keeping
    // the ads placed before it.
    bool ReplaceAll(const uint8_t* cursor, const uint8_t* end);
    // Appends an entry for every ad whose service is a process service, in
    // key order.
    void ListProcesses(std::vector<ProcessEntry>& out);
    size_t Count();

private:
    std::recursive_mutex mLock;
    std::map<std::u16string, AdEntry, AdKeyLess> mTable;
};
