// Access lists: compiling host and VI lists into tables and answering the
// servers' access questions. Calls the memory manager, the wildcard matcher,
// the path manager (VI path texts) and the name cache (accessnames.cpp) for
// host-name and domain entries.
//
// Invariants:
//  1. A table handle, once published, is changed only under gTableLock, and
//     every check reads it under the same lock: a check sees the old table or
//     the new one whole. A build parses into a handle of its own first.
//  2. A failed build leaves the published table as it was.
//  3. No check waits on the network: names come from the cache or count as
//     unresolvable; gTableLock is never held while waiting.
//  4. A domain entry trusts a peer's reverse name only when that name
//     resolves forward to the peer's address.
//
// Locking: gTableLock (a ThMutex made on first use) guards every table's
// contents; the name cache's own lock nests inside it.

#include "qxsource/conn/access.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/dbgwanted.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thlockfast.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxsource/conn/accessnames.h"

namespace {

ThMutex gTableLock = nullptr;
std::once_flag gTableLockOnce;
// gTableLock once made: every check asks for the lock, and call_once costs a
// library call each time. The release store follows the making of the lock,
// so a thread that loads it with acquire sees a made mutex.
std::atomic<ThMutex> gTableLockMade{nullptr};
int32 gDefaultLimit = 300;

ThMutex TableLock() {
    if (ThMutex m = gTableLockMade.load(std::memory_order_acquire)) return m;
    std::call_once(gTableLockOnce, [] {
        ThMutexCreate(&gTableLock, "accessTables");
        gTableLockMade.store(gTableLock, std::memory_order_release);
    });
    return gTableLock;
}

constexpr int32 kHeader = 4;

template <class E> int32 CountOf(UHandle h) {
    if (!h || !*h) return 0;
    int32 n;
    std::memcpy(&n, *h, 4);
    return n;
}
template <class E> E* EntryOf(UHandle h, int32 i) {
    return reinterpret_cast<E*>(*h + kHeader + i * int32(sizeof(E)));
}

// After the entries of a host table, one key per entry in the same order:
// the bits of the peer's address that decide whether an address entry
// matches (a prefix entry's mask, all of an exact entry's) and the entry's
// address; an entry of another kind has no deciding bits, so it always
// stops a scan of the keys. The stored entries stay as they are; the keys
// only make a long list quick to scan.
struct TcpAccessKey {
    uInt32 mask;
    uInt32 address;
};

template <class E> constexpr int32 KeySize() {
    return std::is_same_v<E, TcpAccessEntry> ? int32(sizeof(TcpAccessKey)) : 0;
}

template <class E> void WriteKeys(UHandle h, int32 count) {
    if constexpr (std::is_same_v<E, TcpAccessEntry>) {
        uChar* out = *h + kHeader + count * int32(sizeof(E));
        for (int32 i = 0; i < count; ++i) {
            const TcpAccessEntry* e = EntryOf<TcpAccessEntry>(h, i);
            const int32 kind = e->flags & kQXSAccessKindMask;
            const TcpAccessKey k{kind == kQXSAccessPrefix  ? e->mask
                                 : kind == kQXSAccessExact ? ~uInt32(0)
                                                           : 0,
                                 e->address};
            std::memcpy(out + i * int32(sizeof k), &k, sizeof k);
        }
    }
}

// The keys of a host table that has them (one made by Specify); null for
// any other handle, whose entries are then scanned themselves.
const TcpAccessKey* KeysOf(UHandle h, int32 count) {
    const int32 entriesEnd = kHeader + count * int32(sizeof(TcpAccessEntry));
    if (AZGetHandleSize(h) != entriesEnd + count * int32(sizeof(TcpAccessKey))) return nullptr;
    return reinterpret_cast<const TcpAccessKey*>(*h + entriesEnd);
}

// After the entries of a VI table (and after nothing else), its wildcard
// patterns of VI names made ready for checks: the quoting resolved and the
// letters folded once, so that a check walks the items and does not parse
// the pattern again. The area: an offset per entry (from the area's start;
// -1 for an entry of another kind), each pattern's items (a count byte,
// then two bytes an item), and last the area's own size, by which a table
// that has it is told from a handle made otherwise (its entries are then
// matched from their patterns, as always).
enum : uInt8 { kPatFold, kPatByte, kPatAnyOne, kPatStars };
constexpr uChar kPatEscape = '`';     // the matcher's default quoting character
constexpr uChar kPatSeparator = '\\'; // where "*" stops in a VI name check

uChar Lower(uChar c);

// The items of one pattern, as the wildcard matcher reads it with its
// default comparison: the quoting character quotes the next character (or
// itself when last), "*" runs collapse, "?" is any one character, any other
// character matches itself in either case.
void CompilePattern(const uChar* pat, int32 plen, std::vector<uChar>* out) {
    const size_t countAt = out->size();
    out->push_back(0);
    int32 n = 0;
    for (int32 p = 0; p < plen;) {
        const uChar c = pat[p];
        uInt8 kind;
        uChar byte = 0;
        if (c == kPatEscape) {
            const bool quotes = p + 1 < plen;
            kind = kPatByte;
            byte = quotes ? pat[p + 1] : kPatEscape;
            p += quotes ? 2 : 1;
        } else if (c == '*') {
            ++p;
            if (n > 0 && (*out)[out->size() - 2] == kPatStars) continue;
            kind = kPatStars;
        } else {
            kind = c == '?' ? kPatAnyOne : kPatFold;
            byte = c == '?' ? 0 : Lower(c);
            ++p;
        }
        out->push_back(kind);
        out->push_back(byte);
        ++n;
    }
    (*out)[countAt] = uChar(n); // at most one item a pattern character
}

template <class E> MgErr AppendPatterns(UHandle h, int32 count, int32* size) {
    if constexpr (std::is_same_v<E, ViAccessEntry>) {
        std::vector<uChar> area;
        try {
            area.resize(size_t(count) * 4);
            for (int32 i = 0; i < count; ++i) {
                const ViAccessEntry* e = reinterpret_cast<const ViAccessEntry*>(*h + kHeader + i * int32(sizeof(E)));
                int32 at = -1;
                if ((e->flags & kQXSAccessKindMask) == kQXSAccessPrefix) {
                    at = int32(area.size());
                    CompilePattern(e->pattern + 1, e->pattern[0], &area);
                }
                std::memcpy(area.data() + size_t(i) * 4, &at, 4);
            }
            const int32 areaSize = int32(area.size()) + 4;
            area.resize(area.size() + 4);
            std::memcpy(area.data() + area.size() - 4, &areaSize, 4);
        } catch (const std::bad_alloc&) {
            return kMgErrMemFull;
        }
        if (MgErr err = AZSetHandleSize(h, *size + int32(area.size()))) return err;
        std::memcpy(*h + *size, area.data(), area.size());
        *size += int32(area.size());
    }
    return kMgErrNone;
}

// The compiled patterns of a VI table that has them; null otherwise.
const uChar* PatternsOf(UHandle h, int32 count, int32* areaSize) {
    const int32 entriesEnd = kHeader + count * int32(sizeof(ViAccessEntry));
    const int32 size = AZGetHandleSize(h);
    if (size < entriesEnd + count * 4 + 4) return nullptr;
    int32 n;
    std::memcpy(&n, *h + size - 4, 4);
    if (n != size - entriesEnd) return nullptr;
    *areaSize = n - 4;
    return *h + entriesEnd;
}

// Whether items[from, to) fit the text at t, every item one character.
bool ItemsFitAt(const uChar* items, int32 from, int32 to, const uChar* text, const uChar* folded, int32 t) {
    for (int32 k = from; k < to; ++k, ++t) {
        const uChar kind = items[2 * k], byte = items[2 * k + 1];
        if (kind == kPatFold ? folded[t] != byte : kind == kPatByte && text[t] != byte) return false;
    }
    return true;
}

// A compiled pattern against a text that holds neither the separator nor a
// NUL. The pieces between stars are placed from the left, each at its first
// fit after the one before; the piece before the first star is anchored at
// the start and the one after the last at the end. This answers as the
// matcher's backtracking walk does.
bool ItemsMatch(const uChar* items, int32 n, const uChar* text, const uChar* folded, int32 tlen) {
    int32 lead = 0;
    while (lead < n && items[2 * lead] != kPatStars)
        ++lead;
    if (lead == n) return tlen == n && ItemsFitAt(items, 0, n, text, folded, 0);
    int32 trail = n;
    while (items[2 * (trail - 1)] != kPatStars)
        --trail;
    if (tlen < lead + (n - trail)) return false;
    if (!ItemsFitAt(items, 0, lead, text, folded, 0)) return false;
    const int32 end = tlen - (n - trail);
    if (!ItemsFitAt(items, trail, n, text, folded, end)) return false;
    int32 t = lead;
    for (int32 k = lead; k < trail;) {
        if (items[2 * k] == kPatStars) {
            ++k;
            continue;
        }
        const int32 from = k;
        while (items[2 * k] != kPatStars)
            ++k;
        const int32 len = k - from;
        while (t + len <= end && !ItemsFitAt(items, from, k, text, folded, t))
            ++t;
        if (t + len > end) return false;
        t += len;
    }
    return true;
}

void SetPStr(uChar* out, const uChar* s, int32 n) {
    if (n > 255) n = 255;
    if (n < 0) n = 0;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, s, size_t(n));
}

uChar Lower(uChar c) {
    return c >= 'A' && c <= 'Z' ? uChar(c - 'A' + 'a') : c;
}

bool IsDigit(uChar c) {
    return c >= '0' && c <= '9';
}

// Labels of letters, digits and "-" separated by single "."; the last label
// has a letter or "-" (so that no dotted number passes for a name).
bool ValidHostName(const uChar* s, int32 n) {
    if (n <= 0) return false;
    int32 labelLen = 0;
    bool lastHasAlpha = false;
    for (int32 i = 0; i < n; ++i) {
        const uChar c = Lower(s[i]);
        if (c == '.') {
            if (labelLen == 0) return false;
            labelLen = 0;
            lastHasAlpha = false;
        } else if ((c >= 'a' && c <= 'z') || c == '-') {
            ++labelLen;
            lastHasAlpha = true;
        } else if (IsDigit(c)) {
            ++labelLen;
        } else {
            return false;
        }
    }
    return labelLen > 0 && lastHasAlpha;
}

// Decimal digits at s[*i] as an unsigned 32-bit number; false when there are
// none or the number does not fit in 32 bits.
bool ReadNumber(const uChar* s, int32 n, int32* i, uInt32* value) {
    uInt64 v = 0;
    const int32 start = *i;
    while (*i < n && IsDigit(s[*i])) {
        v = v * 10 + uInt32(s[*i] - '0');
        if (v > 0xFFFFFFFFull) return false;
        ++*i;
    }
    *value = uInt32(v);
    return *i > start;
}

// An address body: kind 3 or 5 with address and mask; 0 when invalid.
int32 ParseAddress(const uChar* s, int32 n, uInt32* address, uInt32* mask) {
    uInt32 a = 0, m = 0;
    int32 comps = 0, i = 0;
    for (;;) {
        if (i < n && s[i] == '*') {
            // Right after the "." of component 1-3, or right after component
            // 4; and the last character.
            if (i + 1 != n || comps == 0) return 0;
            const int32 shift = 8 * (4 - comps);
            *address = shift >= 32 ? 0 : a << shift;
            *mask = shift >= 32 ? 0 : m << shift;
            return kQXSAccessPrefix;
        }
        uInt32 v = 0;
        if (!ReadNumber(s, n, &i, &v) || v > 255) return 0;
        a = a << 8 | v;
        m = m << 8 | 0xFF;
        ++comps;
        if (comps == 4) {
            if (i == n) {
                *address = a;
                *mask = 0xFFFFFFFFu;
                return kQXSAccessExact;
            }
            if (s[i] == '*' && i + 1 == n) continue; // the "*" after component 4
            return 0;
        }
        if (i >= n || s[i] != '.') return 0;
        ++i;
    }
}

void Invalid(ConstPStr entry, int32* flags, uChar* text) {
    *flags = kQXSAccessInvalid;
    SetPStr(text, entry ? entry + 1 : nullptr, entry ? entry[0] : 0);
}

// Control bytes and bytes from 0x7F up as "\xNN", so that a name a peer's
// zone chose cannot forge log lines.
void Escape(ConstPStr in, uChar* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    int32 n = 0;
    for (int32 i = 0; i < in[0]; ++i) {
        const uChar c = in[1 + i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            if (n + 1 > 255) break;
            out[1 + n++] = c;
        } else {
            if (n + 4 > 255) break;
            out[1 + n++] = '\\';
            out[1 + n++] = 'x';
            out[1 + n++] = uChar(kHex[c >> 4]);
            out[1 + n++] = uChar(kHex[c & 0xF]);
        }
    }
    out[0] = uChar(n);
}

// "%ld.%ld.%ld.%ld", most significant byte first (by hand: every check
// makes one, whether or not the report is wanted).
void Dotted(uInt32 a, uChar* out) {
    int32 n = 0;
    for (int32 shift = 24; shift >= 0; shift -= 8) {
        const uInt32 b = (a >> shift) & 0xFF;
        if (b >= 100) out[1 + n++] = uChar('0' + b / 100);
        if (b >= 10) out[1 + n++] = uChar('0' + b / 10 % 10);
        out[1 + n++] = uChar('0' + b % 10);
        if (shift) out[1 + n++] = '.';
    }
    out[0] = uChar(n);
}

const void* P(const uChar* s) {
    return static_cast<const void*>(s);
}

// The entries of a CPStr list, bounds-checked against its handle: false for
// a malformed list.
bool ListEntries(CPStrHandle list, std::vector<ConstPStr>* out) {
    if (!list || !*list) return false;
    const int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(list));
    if (size < 4) return false;
    const uChar* base = reinterpret_cast<const uChar*>(*list);
    int32 count;
    std::memcpy(&count, base, 4);
    if (count < 0 || count > size - 4) return false;
    int32 at = 4;
    for (int32 i = 0; i < count; ++i) {
        if (at >= size || at + 1 + base[at] > size) return false;
        out->push_back(base + at);
        at += 1 + base[at];
    }
    return true;
}

// Builds into a fresh handle, then puts it in place (invariants 1, 2).
template <class E, class Table, class Parse, class Log>
MgErr Specify(Table* table, CPStrHandle list, Parse parse, Log log) {
    if (!table) return kMgErrArg;
    ThMutex lock = TableLock();
    if (!list) {
        UHandle old;
        {
            ThMutexFastLock hold(lock);
            old = reinterpret_cast<UHandle>(*table);
            *table = nullptr;
        }
        if (old) AZDisposeHandle(old);
        return kMgErrNone;
    }
    std::vector<ConstPStr> entries;
    if (!ListEntries(list, &entries)) return kMgErrArg;
    const int32 count = int32(entries.size());
    int32 size = kHeader + count * int32(sizeof(E) + KeySize<E>());
    UHandle fresh = AZNewHandle(size);
    if (!fresh) return kMgErrMemFull;
    std::memcpy(*fresh, &count, 4);
    for (int32 i = 0; i < count; ++i) {
        E e{};
        parse(entries[size_t(i)], &e);
        std::memcpy(EntryOf<E>(fresh, i), &e, sizeof(E));
    }
    WriteKeys<E>(fresh, count);
    if (const MgErr err = AppendPatterns<E>(fresh, count, &size)) {
        AZDisposeHandle(fresh);
        return err;
    }
    log(list, fresh, count);
    MgErr err = kMgErrNone;
    {
        ThMutexFastLock hold(lock);
        UHandle current = reinterpret_cast<UHandle>(*table);
        if (!current) {
            *table = reinterpret_cast<Table>(fresh);
            fresh = nullptr;
        } else if ((err = AZSetHandleSize(current, size)) == kMgErrNone) {
            std::memcpy(*current, *fresh, size_t(size));
        }
    }
    if (fresh) AZDisposeHandle(fresh);
    return err;
}

// ---- Host checks -----------------------------------------------------------------

struct TcpAccessCheck {
    int32 flags = 0;
    uInt32 address = 0;
    uChar dnsName[256];   // a Pascal string; only its length is set until a name is looked up
    bool pending = false; // a name answer needed is still on its way
    QxNameNow now;        // the time the check's name answers are judged by
    TcpAccessCheck() { dnsName[0] = 0; }
};

// The peer's reverse name, confirmed forward, lower-cased; looked up at most
// once per check (invariant 4).
bool PeerName(TcpAccessCheck& ctx) {
    if (ctx.dnsName[0]) return true;
    if (ctx.flags & kQXSAccessNoName) return false;
    std::string name;
    QxNameState s = QxAccessNamesReverse(ctx.address, &name, 0, &ctx.now);
    bool ok = s == QxNameState::kFound && !name.empty() && !IsDigit(uChar(name[0])) && name.size() <= 255;
    if (ok) {
        bool has = false;
        s = QxAccessNamesForwardHas(name, ctx.address, &has, &ctx.now);
        ok = s == QxNameState::kFound && has;
    }
    if (s == QxNameState::kPending) {
        ctx.pending = true;
        return false; // asked again at the next check
    }
    if (!ok) {
        ctx.flags |= kQXSAccessNoName;
        return false;
    }
    for (char& c : name)
        c = char(Lower(uChar(c)));
    SetPStr(ctx.dnsName, reinterpret_cast<const uChar*>(name.data()), int32(name.size()));
    return true;
}

// 1 matches, 0 does not; unresolvable entries match only in a strict check
// and only when they deny.
bool Matches(const TcpAccessEntry& e, TcpAccessCheck& ctx, int32 strict) {
    const bool unresolvedMatch = strict && !(e.flags & kQXSAccessAllow);
    switch (e.flags & kQXSAccessKindMask) {
    case kQXSAccessAny:
        return true;
    case kQXSAccessExact:
        return ctx.address == e.address;
    case kQXSAccessPrefix:
        return (ctx.address & e.mask) == (e.address & e.mask);
    case kQXSAccessName: {
        bool has = false;
        const std::string_view name(reinterpret_cast<const char*>(e.name + 1), e.name[0]);
        const QxNameState s = QxAccessNamesForwardHas(name, ctx.address, &has, &ctx.now);
        if (s == QxNameState::kFound) return has;
        if (s == QxNameState::kPending) ctx.pending = true;
        return unresolvedMatch;
    }
    case kQXSAccessDomain: {
        if (!PeerName(ctx)) return unresolvedMatch;
        const int32 suffix = e.name[0] - 1; // without the leading "*"
        const int32 n = ctx.dnsName[0];
        return n > suffix && std::memcmp(ctx.dnsName + 1 + n - suffix, e.name + 2, size_t(suffix)) == 0;
    }
    default: // invalid
        return strict != 0;
    }
}

// From entry i down, the index of the first entry that is not an address
// entry the address misses: an address entry it matches, or an entry of
// another kind; -1 when there is none. Address entries, the usual kind, are
// decided here without a call. A function of its own with one test per
// entry and no branch on the kind, so that its loop stays small: under
// emulation every jump of a loop costs.
[[gnu::noinline]] int32 SkipMissedAddressEntries(const TcpAccessEntry* entries, int32 i, uInt32 address) {
    for (const TcpAccessEntry* e = entries + i + 1; e != entries;) {
        --e;
        const int32 kind = e->flags & kQXSAccessKindMask;
        // The bits that decide: a prefix entry's mask, all of an exact
        // entry's, none of another kind's, which therefore stops the scan.
        const uInt32 exact = uInt32(0) - uInt32(kind == kQXSAccessExact);
        const uInt32 mask = kind == kQXSAccessPrefix ? e->mask : exact;
        if (((address ^ e->address) & mask) == 0) return int32(e - entries);
    }
    return -1;
}

// SkipMissedAddressEntries over the keys kept after the entries: the same
// answer from 8 bytes an entry rather than from the entries themselves, so
// that a long list is scanned from the cache.
[[gnu::noinline]] int32 SkipMissedAddressKeys(const TcpAccessKey* keys, int32 i, uInt32 address) {
    for (const TcpAccessKey* k = keys + i + 1; k != keys;) {
        --k;
        if (((address ^ k->address) & k->mask) == 0) return int32(k - keys);
    }
    return -1;
}

// The deciding entry's flags; -1 when none matches. Under the table lock.
int32 FindTcpAccessEntry(TcpAccessTable table, TcpAccessCheck& ctx, int32 strict) {
    UHandle h = reinterpret_cast<UHandle>(table);
    const int32 count = CountOf<TcpAccessEntry>(h);
    if (count <= 0) return -1;
    // The entries do not move while the lock is held; the address and the
    // entries are read into locals so that the scan reloads neither.
    const TcpAccessEntry* entries = EntryOf<TcpAccessEntry>(h, 0);
    const TcpAccessKey* keys = KeysOf(h, count);
    const uInt32 address = ctx.address;
    auto skip = [&](int32 from) {
        return keys ? SkipMissedAddressKeys(keys, from, address) : SkipMissedAddressEntries(entries, from, address);
    };
    for (int32 i = count - 1; (i = skip(i)) >= 0; --i) {
        const TcpAccessEntry& e = entries[i];
        const int32 kind = e.flags & kQXSAccessKindMask;
        if (kind != kQXSAccessPrefix && kind != kQXSAccessExact && !Matches(e, ctx, strict)) continue;
        if (!DbgReportWanted(kDbgPrintf)) return e.flags;
        uChar dotted[256], dns[256], none[1] = {0};
        Dotted(ctx.address, dotted);
        Escape(ctx.dnsName, dns);
        DPrintf("Address 0x%08lx %p matched by entry '%p'", static_cast<unsigned long>(ctx.address), P(dotted),
                P(e.name));
        DPrintf("  flags 0x%04lx, dnsName '%p', ipName '%p'", static_cast<unsigned long>(ctx.flags), P(dns), P(none));
        return e.flags;
    }
    return -1;
}

int32 HostCheck(TcpAccessTable table, uInt32 address, int32 strict, bool control, bool* pending) {
    TcpAccessCheck ctx;
    ctx.address = address;
    int32 flags = -1;
    {
        ThMutexFastLock hold(TableLock());
        if (table) flags = FindTcpAccessEntry(table, ctx, strict);
    }
    *pending = ctx.pending;
    const int32 bit = control ? kQXSAccessControl : kQXSAccessAllow;
    const bool yes = flags >= 0 && (flags & bit);
    if (DbgReportWanted(kDbgPrintf)) {
        uChar dotted[256];
        Dotted(address, dotted);
        DPrintf("QXSTcpAccessAllowed: %p returns %s", P(dotted), yes ? "ALLOWED" : "DENIED");
    }
    return yes ? 1 : 0;
}

// ---- VI checks -------------------------------------------------------------------

struct ViAccessCheck {
    ConstPStr name;
    Path path;
    LStrHandle pathText = nullptr;
    bool madeText = false;
    ~ViAccessCheck() {
        if (pathText) AZDisposeHandle(reinterpret_cast<UHandle>(pathText));
    }
    // The name folded once, for compiled patterns; false when the name
    // holds the separator or a NUL, where the pattern is matched as written.
    bool namePrepared = false;
    bool namePlain = false;
    uChar folded[256];
    bool PlainName() {
        if (!namePrepared) {
            namePrepared = true;
            const int32 n = name ? name[0] : 0;
            namePlain = true;
            for (int32 i = 0; i < n; ++i) {
                const uChar c = name[1 + i];
                namePlain = namePlain && c != 0 && c != kPatSeparator;
                folded[i] = Lower(c);
            }
        }
        return namePlain;
    }
    void Text(const uChar** s, int32* n) {
        if (!madeText) {
            madeText = true;
            if (path && FPathToAZString(path, &pathText) != kMgErrNone) pathText = nullptr;
        }
        *s = pathText && *pathText ? (*pathText)->str : nullptr;
        *n = pathText && *pathText ? (*pathText)->cnt : 0;
    }
};

bool EqualNoCase(const uChar* a, int32 an, const uChar* b, int32 bn) {
    if (an != bn) return false;
    for (int32 i = 0; i < an; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// items: the entry's compiled pattern (a count byte, then the items), or null.
bool ViMatches(const ViAccessEntry& e, ViAccessCheck& ctx, const uChar* items) {
    const uChar* name = ctx.name ? ctx.name + 1 : nullptr;
    const int32 nameLen = ctx.name ? ctx.name[0] : 0;
    const uChar* pat = e.pattern + 1;
    const int32 patLen = e.pattern[0];
    const uChar* text = nullptr;
    int32 textLen = 0;
    switch (e.flags & kQXSAccessKindMask) {
    case kQXSAccessAny:
        return true;
    case kQXSAccessExact:
        return EqualNoCase(name, nameLen, pat, patLen);
    case kQXSAccessName:
        ctx.Text(&text, &textLen);
        return EqualNoCase(text, textLen, pat, patLen);
    case kQXSAccessPrefix:
        if (items && ctx.PlainName()) return ItemsMatch(items + 1, items[0], name, ctx.folded, nameLen);
        return StrFitsPattern(pat, name, patLen, nameLen, nullptr, 0, kPatSeparator) != 0;
    case kQXSAccessDomain:
        ctx.Text(&text, &textLen);
        return StrFitsPattern(pat, text, patLen, textLen, nullptr, 0, kPatSeparator) != 0;
    default: // invalid: denies
        return true;
    }
}

// The deciding entry, or null. Under the table lock.
const ViAccessEntry* FindViAccessEntry(ViAccessTable table, ViAccessCheck& ctx) {
    UHandle h = reinterpret_cast<UHandle>(table);
    const int32 count = CountOf<ViAccessEntry>(h);
    int32 areaSize = 0;
    const uChar* area = count > 0 ? PatternsOf(h, count, &areaSize) : nullptr;
    for (int32 i = count - 1; i >= 0; --i) {
        const ViAccessEntry* e = EntryOf<ViAccessEntry>(h, i);
        const uChar* items = nullptr;
        if (area) {
            int32 at;
            std::memcpy(&at, area + 4 * i, 4);
            if (at >= 4 * count && at < areaSize && at + 1 + 2 * area[at] <= areaSize) items = area + at;
        }
        if (!ViMatches(*e, ctx, items)) continue;
        if (DbgReportWanted(kDbgPrintf)) {
            static const uChar kEmpty[1] = {0};
            DPrintf("VI '%p' matched by entry '%p'", P(ctx.name ? ctx.name : kEmpty), P(e->pattern));
        }
        return e;
    }
    return nullptr;
}

} // namespace

int32 TcpAccessCount(TcpAccessTable t) {
    return CountOf<TcpAccessEntry>(reinterpret_cast<UHandle>(t));
}
const TcpAccessEntry* TcpAccessEntryAt(TcpAccessTable t, int32 i) {
    return i >= 0 && i < TcpAccessCount(t) ? EntryOf<TcpAccessEntry>(reinterpret_cast<UHandle>(t), i) : nullptr;
}
int32 ViAccessCount(ViAccessTable t) {
    return CountOf<ViAccessEntry>(reinterpret_cast<UHandle>(t));
}
const ViAccessEntry* ViAccessEntryAt(ViAccessTable t, int32 i) {
    return i >= 0 && i < ViAccessCount(t) ? EntryOf<ViAccessEntry>(reinterpret_cast<UHandle>(t), i) : nullptr;
}

void QXSSetDefaultControlTime(int32 seconds) {
    gDefaultLimit = seconds;
}

bool ParseTcpAccessEntry(ConstPStr entry, TcpAccessEntry* out) {
    *out = TcpAccessEntry{};
    const int32 n = entry ? entry[0] : 0;
    const uChar* t = entry ? entry + 1 : nullptr;
    int32 prefix = 0, flags = 0;
    if (n >= 2 && t[0] == 'c' && t[1] == '+') {
        prefix = 2;
        flags = kQXSAccessAllow | kQXSAccessControl;
    } else if (n >= 1 && (t[0] == '+' || t[0] == '-')) {
        prefix = 1;
        flags = t[0] == '+' ? kQXSAccessAllow : 0;
    } else {
        Invalid(entry, &out->flags, out->name);
        return false;
    }
    const uChar* body = t + prefix;
    const int32 len = n - prefix;
    int32 kind = 0;
    bool numeric = len > 0;
    for (int32 i = 0; i < len; ++i)
        numeric = numeric && (IsDigit(body[i]) || body[i] == '.' || body[i] == '*');
    if (len == 1 && body[0] == '*') {
        kind = kQXSAccessAny;
    } else if (len > 0 && body[0] == '*') {
        if (len > 2 && body[1] == '.' && ValidHostName(body + 2, len - 2)) kind = kQXSAccessDomain;
    } else if (numeric) {
        kind = ParseAddress(body, len, &out->address, &out->mask);
    } else if (ValidHostName(body, len)) {
        kind = kQXSAccessName;
    }
    if (!kind) {
        *out = TcpAccessEntry{};
        Invalid(entry, &out->flags, out->name);
        return false;
    }
    out->flags = kind | flags;
    SetPStr(out->name, body, len);
    return true;
}

bool ParseViAccessEntry(ConstPStr entry, ViAccessEntry* out) {
    *out = ViAccessEntry{};
    const int32 n = entry ? entry[0] : 0;
    const uChar* t = entry ? entry + 1 : nullptr;
    int32 i = 0;
    uInt32 limit = 0;
    const bool hasLimit = n > 0 && IsDigit(t[0]);
    bool ok = !hasLimit || ReadNumber(t, n, &i, &limit);
    ok = ok && i < n && (t[i] == '+' || t[i] == '-') && n - i - 1 > 0;
    if (!ok) {
        Invalid(entry, &out->flags, out->pattern);
        out->limit = gDefaultLimit;
        return false;
    }
    const bool allow = t[i] == '+';
    const uChar* pat = t + i + 1;
    const int32 len = n - i - 1;
    int32 kind;
    if (len == 1 && pat[0] == '*') {
        kind = kQXSAccessAny;
    } else {
        bool wild = false, path = false;
        for (int32 k = 0; k < len; ++k) {
            wild = wild || pat[k] == '*' || pat[k] == '?' || pat[k] == '`';
            path = path || pat[k] == '\\';
        }
        kind = wild ? (path ? kQXSAccessDomain : kQXSAccessPrefix) : (path ? kQXSAccessName : kQXSAccessExact);
    }
    out->flags = kind | (allow ? kQXSAccessAllow : 0);
    SetPStr(out->pattern, pat, len);
    out->limit = hasLimit ? int32(limit) : gDefaultLimit;
    return true;
}

int32 QXSTcpAccessDecide(TcpAccessTable table, uInt32 address, int32 strict, bool control) {
    bool pending = false;
    const int32 yes = HostCheck(table, address, strict, control, &pending);
    return pending ? kQXSUndecided : yes;
}

extern "C" {

QX_EXPORT MgErr QXSSpecifyTcpAccess(TcpAccessTable* table, CPStrHandle list) {
    return Specify<TcpAccessEntry>(table, list, ParseTcpAccessEntry, [](CPStrHandle l, UHandle h, int32 count) {
        DPrintf("QXSSpecifyTcpAccess(0x%06lx)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(l)));
        for (int32 i = 0; i < count; ++i) {
            const TcpAccessEntry* e = EntryOf<TcpAccessEntry>(h, i);
            DPrintf("    %2ld: 0x%08lx:0x%08lx 0x%06lx %p", long(i), static_cast<unsigned long>(e->address),
                    static_cast<unsigned long>(e->mask), static_cast<unsigned long>(e->flags), P(e->name));
        }
    });
}

QX_EXPORT int32 QXSTcpAccessAllowed(TcpAccessTable table, uInt32 address, int32 strict) {
    bool pending = false;
    return HostCheck(table, address, strict, false, &pending);
}

QX_EXPORT int32 QXSTcpControlAllowed(TcpAccessTable table, uInt32 address, int32 strict) {
    bool pending = false;
    return HostCheck(table, address, strict, true, &pending);
}

QX_EXPORT MgErr QXSSpecifyViAccess(ViAccessTable* table, CPStrHandle list) {
    return Specify<ViAccessEntry>(table, list, ParseViAccessEntry, [](CPStrHandle l, UHandle h, int32 count) {
        DPrintf("QXSSpecifyViAccess(0x%06lx)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(l)));
        for (int32 i = 0; i < count; ++i) {
            const ViAccessEntry* e = EntryOf<ViAccessEntry>(h, i);
            DPrintf("    %2ld: 0x%06lx %p", long(i), static_cast<unsigned long>(e->flags), P(e->pattern));
        }
    });
}

QX_EXPORT int32 QXSViAccessAllowed(ViAccessTable table, ConstPStr name, Path path) {
    ViAccessCheck ctx;
    ctx.name = name;
    ctx.path = path;
    bool yes = false;
    {
        ThMutexFastLock hold(TableLock());
        const ViAccessEntry* e = table ? FindViAccessEntry(table, ctx) : nullptr;
        yes = e && (e->flags & kQXSAccessAllow);
    }
    if (DbgReportWanted(kDbgPrintf)) {
        static const uChar kEmpty[1] = {0};
        DPrintf("QXSViAccessAllowed: %p returns %s", P(name ? name : kEmpty), yes ? "ALLOWED" : "DENIED");
    }
    return yes ? 1 : 0;
}

QX_EXPORT int32 QXSViAccessLimit(ViAccessTable table, ConstPStr name, Path path) {
    ViAccessCheck ctx;
    ctx.name = name;
    ctx.path = path;
    ThMutexFastLock hold(TableLock());
    const ViAccessEntry* e = table ? FindViAccessEntry(table, ctx) : nullptr;
    return e ? e->limit : 0;
}

} // extern "C"
