// I/O name tags: the names of the I/O resources a VI can be wired to
// (data-acquisition channels, VISA resources and open VISA or IVI sessions,
// distributed-I/O items), kept per tag kind and per host client, and their
// stored forms, which the host's tag-list request and its reply carry.
//
// A tag kind is made on request for each (kind code, client key) pair (kind
// code 7 also per category) and refills its entries from its source when
// asked; a client that goes away takes its kinds along.
//
// Locks: the tag lock guards the registry, every kind's entries and view
// and the name table. The VISA kind reads the refnum objects under the
// refnum-object lock before it takes the tag lock (order: refnum-object
// lock, then tag lock; never the other way).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qxapi/thread.h"
#include "qxexport.h"
#include "qxtypes.h"

struct RQXTagSeams;

// Entry flags.
enum : uInt32 {
    kTagAvailable = 1,          // the name can be used
    kTagPassesAll = 4,          // passes every filter
    kTagGroupMask = 0xFFFFF000, // the source category
    kTagGroupVisaResource = 0x2000,
    kTagGroupSession = 0x10000,
};
// Categories below 0.
constexpr int32 kTagNoIndex = -1;
constexpr int32 kTagSeparatorIndex = -2;
constexpr int32 kTagNoResource = -3; // passes every default filter

// Kind codes.
enum : int32 {
    kTagKindDaq = 2,
    kTagKindExact = 3,
    kTagKindVisa = 4,
    kTagKindDistIO = 7,
    kTagKindVolatile = 8,
    kTagKindMasked = 14,
    kTagKindFirst = 2,
    kTagKindLast = 16,
};

// Access errors of a masked or default kind's unavailable entries.
constexpr int32 kTagErrAccess9 = 1082;
constexpr int32 kTagErrAccess10 = 1083;

// The name table's size limit: past it interning answers -1.
constexpr int32 kTagNameTableMax = 32768;
// Bytes of a string slot of the stored forms (a short string).
constexpr int32 kTagSlotSize = 256;
// The items one distributed-I/O server may give the kind; past it the kind
// is emptied.
constexpr int32 kTagDistIOMaxItems = 65536;

struct TagEntry {
    std::string name; // at most 255 bytes
    int32 category = kTagNoIndex;
    uInt32 flags = 0;
    int32 second = kTagNoIndex;
    int32 third = kTagNoIndex;
    int32 fifth = kTagNoIndex;
};

struct TagFilter {
    int32 kind = 0;
    int32 category = kTagNoIndex;
    uInt32 flags = 0;
    int32 second = kTagNoIndex;
    int32 third = kTagNoIndex;
};

// ---- Name table ------------------------------------------------------------------------
// Interns a name without regard to case (cut to 255 bytes); -1 for the empty
// name, when out of memory or when the table is full.
int32 TagNameIntern(const std::string& name);
// The name at an index; empty outside the table.
std::string TagNameAt(int32 index);
int32 TagNameCount();

// ---- Tag kinds ---------------------------------------------------------------------------
class TagKind {
public:
    TagKind(const TagFilter& filter, int32 clientKey) : mFilter(filter), mClientKey(clientKey) {}
    virtual ~TagKind() = default;                                                                 // 0
    virtual int32 Enumerate(const TagFilter& filter);                                             // 1
    virtual bool FilterDiffers(const TagFilter& filter, bool unavailable) const;                  // 2
    virtual int32 BuildView(const TagFilter& filter, bool unavailable);                           // 3
    virtual bool EntryPasses(const TagEntry& e, const TagFilter& filter, bool unavailable) const; // 4
    virtual int32 EntryError(const TagEntry& e, int32 access) const;                              // 5
    virtual const TagEntry* FindInView(const std::string& name) const;                            // 6
    virtual int32 Refresh(const TagFilter& filter, int32 clientKey);                              // 7
    virtual void ForgetClient(int32 clientKey);                                                   // 8
    virtual const TagEntry* FindEntry(const std::string& name) const;                             // 9
    virtual void Sort();                                                                          // 10

    const TagFilter& Filter() const { return mFilter; }
    int32 ClientKey() const { return mClientKey; }
    const std::vector<TagEntry>& Entries() const { return mEntries; }
    const std::vector<const TagEntry*>& View() const { return mView; }
    bool ViewIncludesUnavailable() const { return mViewFlags & 1; }

protected:
    virtual bool NamesMatchCase() const { return false; }
    std::vector<TagEntry> mEntries;
    std::vector<const TagEntry*> mView;
    TagFilter mFilter;
    uInt32 mViewFlags = 0;
    int32 mClientKey;
    std::vector<int32> mClients;
};

// The kind of a code (null for 5, 6 and codes outside 2..16, or when out of
// memory).
TagKind* TagKindMake(const TagFilter& filter, int32 clientKey);
// Whether an entry passes the default (or, masked, the kind-14) filter.
bool TagDefaultPasses(const TagEntry& e, const TagFilter& f, bool unavailable);
bool TagMaskedPasses(const TagEntry& e, const TagFilter& f, bool unavailable);
// The access error of slot 5 of the masked and default kinds.
int32 TagAccessError(const TagEntry& e, int32 access);
// The shared separator entry ("-").
const TagEntry* TagSeparator();

// ---- Registry --------------------------------------------------------------------------------
// The tag lock (made on first use).
ThMutex TagLock();
MgErr TagMgrInit();
MgErr TagMgrUninit();
// The kind for the request (made when absent) after its refresh; null when
// none is made. *changed gets the reply's changed flag. The kind stays valid
// until the client is forgotten or the manager stops.
TagKind* TagRegistryEnumerate(const TagFilter& filter, int32 clientKey, int32* changed);
// Drops the client from every kind and destroys the kinds made for it.
void TagRegistryForgetClient(int32 clientKey);
int32 TagRegistryCount();

// ---- Stored forms --------------------------------------------------------------------------
// Appends the stored form of a filter (indices become string positions).
void TagFilterFlatten(const TagFilter& filter, std::vector<uChar>* out);
// Reads a stored filter of size bytes: the bytes consumed (24 + 256 x n), or
// -1 for a short or malformed one (n too big for the bytes, an index not
// below n). Indices of 0 or more are interned from their slots.
int32 TagListUnflatten(const uChar* buffer, int32 size, TagFilter* filter);
// Appends the stored form of a kind's list (under the tag lock).
void TagListFlatten(const TagKind& kind, std::vector<uChar>* out);
// The reply to a host's tag-list request (its tail: a stored filter): the
// changed flag, the request's filter and the kind's list, built in one pass
// under the tag lock. 0, or -1 for a malformed request (reply empty).
int32 TagRemoteReply(const uChar* request, int32 size, int32 clientKey, std::vector<uChar>* reply);

// The same reply for the host protocol's acknowledgement: a DS handle
// (*body, freed with DSDisposeHandle by whoever sends it) of the reply's
// size. 0; 1 for a malformed request, 2 when out of memory (*body null).
MgErr TagHostReply(const uChar* request, int32 size, int32 clientKey, UHandle* body);

// The host protocol's side: the tag-list request (92) is answered with the
// reply above as the body of its acknowledgement (1214), under the host
// connection's key, and a connection that ends is forgotten. The table the
// application installs into the host protocol's tag seam.
extern const RQXTagSeams kTagHostSeams;

// The VISA kind's search preference, read at start-up ("VisaSelectionIndex",
// default 1).
int32 TagVisaSelectionIndex();

extern "C" {
QX_EXPORT QX_CALLBACK int32 InstallBVTagList() noexcept; // slot 599
}
struct GenCodeEntry;
const GenCodeEntry* TagGenCodeList(int32* count);
