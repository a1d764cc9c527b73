// Linker names: the table of 751 chains of shared names, the index that
// finds a name without walking its chain, and beside each chain its names in
// chain order in an array, where a new name's place and a leaving name's
// predecessor are found without walking the chain. Owns the names, the chain
// heads, the index and the arrays; calls the string helpers for
// case-insensitive comparison and hashing. Every entry runs under the linker
// lock (linkername.h), which is defined here.
#include "qxsource/vi/linkername.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/strings.h"

namespace {

LinkerName** gChains = nullptr;

// Each chain's names in chain order, so that a chain of thousands of names
// (a hundred thousand names over 751 chains) is searched by halves rather
// than walked. An array that could not grow is dropped and marked; its chain
// is then walked as before until the table is taken down.
struct ChainOrder {
    std::vector<LinkerName*> names;
    bool valid = true;
};
std::vector<ChainOrder> gOrder;

ChainOrder* OrderOf(int32 chain) {
    if (size_t(chain) >= gOrder.size() || !gOrder[size_t(chain)].valid) return nullptr;
    return &gOrder[size_t(chain)];
}

void DropOrder(ChainOrder* order) {
    std::vector<LinkerName*>().swap(order->names);
    order->valid = false;
}

// The index: open addressing with linear probing over a power-of-two table
// kept at most half full, keyed by a name's case-folded hash. A name's chain
// stays the table of record; the index only finds it sooner.
std::vector<LinkerName*> gIndex;
uInt32 gIndexShift = 32;
int32 gIndexed = 0;
// Set when a name could not be indexed: from then until the table is taken
// down, a name the index misses is still looked for in its chain.
bool gUnindexed = false;

uInt32 SlotOf(uInt32 hash) {
    return gIndexShift >= 32 ? 0 : (hash * 0x9E3779B1u) >> gIndexShift;
}

void IndexPut(LinkerName* name) {
    const uInt32 mask = uInt32(gIndex.size()) - 1;
    uInt32 i = SlotOf(name->hash);
    while (gIndex[i])
        i = (i + 1) & mask;
    gIndex[i] = name;
}

// Without memory to grow, the name stays out of the index: its chain still
// finds it.
void IndexInsert(LinkerName* name) {
    if (size_t(gIndexed + 1) * 2 > gIndex.size()) {
        size_t size = gIndex.empty() ? 64 : gIndex.size() * 2;
        std::vector<LinkerName*> old;
        old.swap(gIndex);
        try {
            gIndex.assign(size, nullptr);
        } catch (const std::bad_alloc&) {
            gIndex.swap(old);
            gUnindexed = true;
            return;
        }
        gIndexShift = 32;
        for (size_t s = size; s > 1; s >>= 1)
            --gIndexShift;
        for (LinkerName* n : old)
            if (n) IndexPut(n);
    }
    IndexPut(name);
    ++gIndexed;
}

// Removes the name and shifts back the entries probed past its slot.
void IndexRemove(LinkerName* name) {
    if (gIndex.empty()) return;
    const uInt32 mask = uInt32(gIndex.size()) - 1;
    uInt32 i = SlotOf(name->hash);
    for (uInt32 guard = 0; gIndex[i] != name; i = (i + 1) & mask)
        if (!gIndex[i] || ++guard > mask) return;
    --gIndexed;
    for (uInt32 j = (i + 1) & mask;; j = (j + 1) & mask) {
        LinkerName* n = gIndex[j];
        if (!n) break;
        const uInt32 home = SlotOf(n->hash);
        // n may fill the hole at i unless its home lies cyclically in (i, j].
        if (((j - home) & mask) >= ((j - i) & mask)) {
            gIndex[i] = n;
            i = j;
        }
    }
    gIndex[i] = nullptr;
}

void IndexClear() {
    std::vector<LinkerName*>().swap(gIndex);
    gIndexShift = 32;
    gIndexed = 0;
    gUnindexed = false;
}

uInt32 HashOf(ConstPStr name) {
    static const uChar kEmpty[1] = {0};
    return PStrHash(name ? name : kEmpty, 1);
}

// The index's hash: four bytes a step, each byte with bit 0x20 set. Names
// that differ only in case differ only in that bit of their letters, so they
// hash alike; the few other bytes it merges only meet in a slot, where the
// text decides.
uInt32 KeyOf(ConstPStr name) {
    const int32 n = name[0];
    uInt32 h = uInt32(n) * 0x9E3779B1u;
    int32 i = 1;
    for (; i + 3 <= n; i += 4) {
        uInt32 w;
        std::memcpy(&w, name + i, 4);
        h = (h ^ (w | 0x20202020u)) * 0x9E3779B1u;
        h ^= h >> 15;
    }
    uInt32 w = 0;
    for (int32 k = 0; i <= n; ++i, k += 8)
        w |= uInt32(name[i] | 0x20u) << k;
    h = (h ^ w) * 0x85EBCA6Bu;
    return h ^ (h >> 13);
}

int32 BucketOf(ConstPStr name) {
    return int32(HashOf(name) % uInt32(kLinkerNameChains));
}

void CopyText(uChar* dst, ConstPStr src) {
    int32 n = src ? src[0] : 0;
    dst[0] = uChar(n);
    if (n) std::memcpy(dst + 1, src + 1, size_t(n));
}

// The same bytes, case included: the usual way a name is found again, and
// cheaper to tell than a comparison that folds case.
// Compared here a word at a time rather than by a library call.
bool SameText(ConstPStr a, ConstPStr b) {
    const int32 n = a[0];
    if (b[0] != n) return false;
    int32 i = 1;
    for (; i + 3 <= n; i += 4) {
        uInt32 x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        if (x != y) return false;
    }
    for (; i <= n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void Unlink(LinkerName* name) {
    if (!gChains) return;
    IndexRemove(name);
    if (ChainOrder* order = OrderOf(name->chain)) {
        auto& names = order->names;
        auto it = std::find(names.begin(), names.end(), name);
        if (it != names.end()) {
            LinkerName** p = it == names.begin() ? &gChains[name->chain] : &(*(it - 1))->next;
            if (*p == name) {
                *p = name->next;
                names.erase(it);
                return;
            }
        }
        DropOrder(order); // out of step with its chain: walked from now on
    }
    LinkerName** p = &gChains[name->chain];
    while (*p && *p != name)
        p = &(*p)->next;
    if (*p) *p = name->next;
}

LinkerName* IndexFind(ConstPStr name, uInt32 hash) {
    if (gIndex.empty()) return nullptr;
    const uInt32 mask = uInt32(gIndex.size()) - 1;
    for (uInt32 i = SlotOf(hash);; i = (i + 1) & mask) {
        LinkerName* q = gIndex[i];
        if (!q) return nullptr;
        if (q->hash == hash && (SameText(q->text, name) || PStrCaseCmp(q->text, name) == 0)) return q;
    }
}

} // namespace

QXLeafLock QXLinkerLock::gLock;
__thread int32 QXLinkerLock::tHolds = 0;

MgErr LinkerNamesInit() {
    QXLinkerLock hold;
    if (gChains) return kMgErrNone;
    gChains = new (std::nothrow) LinkerName*[kLinkerNameChains]();
    if (!gChains) return kMgErrMemFull;
    try {
        gOrder.assign(size_t(kLinkerNameChains), ChainOrder{});
    } catch (const std::bad_alloc&) {
        gOrder.clear(); // every chain walked
    }
    return kMgErrNone;
}

void LinkerNamesUninit() {
    QXLinkerLock hold;
    if (!gChains) return;
    for (int32 i = 0; i < kLinkerNameChains; ++i) {
        for (LinkerName* n = gChains[i]; n;) {
            LinkerName* next = n->next;
            delete n;
            n = next;
        }
    }
    delete[] gChains;
    gChains = nullptr;
    std::vector<ChainOrder>().swap(gOrder);
    IndexClear();
}

int32 LinkerNameBucket(ConstPStr name) {
    return BucketOf(name);
}

LinkerName* LinkerNameFind(ConstPStr name) {
    QXLinkerLock hold;
    if (!gChains) return nullptr;
    static const uChar kEmpty[1] = {0};
    if (!name) name = kEmpty;
    if (LinkerName* q = IndexFind(name, KeyOf(name))) return q;
    if (!gUnindexed) return nullptr;
    for (LinkerName* q = gChains[BucketOf(name)]; q; q = q->next)
        if (PStrCaseCmp(q->text, name) == 0) return q;
    return nullptr;
}

int32 LinkerNameFindOrCreate(ConstPStr name, LinkerName** out) {
    *out = nullptr;
    QXLinkerLock hold;
    if (!gChains && LinkerNamesInit() != kMgErrNone) return 0;
    static const uChar kEmpty[1] = {0};
    if (!name) name = kEmpty;
    const uInt32 hash = KeyOf(name);
    // A name compares equal only to names of the same hash (the hash folds
    // case as the comparison does): the index finds it in a slot or two, and
    // only a name of the same hash is compared as text.
    if (LinkerName* q = IndexFind(name, hash)) {
        *out = q;
        return q->chain;
    }
    const int32 bucket = BucketOf(name);
    // Not indexed: a new name, found a place in its ordered chain (the search
    // still finds a name the index could not take): after the last name that
    // sorts before it. The chain's array finds that place by halves; without
    // one the chain is walked.
    LinkerName** p = &gChains[bucket];
    ChainOrder* order = OrderOf(bucket);
    size_t at = 0;
    if (order) {
        auto& names = order->names;
        auto it = std::lower_bound(names.begin(), names.end(), name,
                                   [](const LinkerName* q, ConstPStr t) { return PStrCaseCmp(q->text, t) < 0; });
        if (it != names.end() && PStrCaseCmp((*it)->text, name) == 0) {
            *out = *it;
            return bucket;
        }
        at = size_t(it - names.begin());
        if (at > 0) p = &names[at - 1]->next;
    } else {
        while (*p) {
            int32 c = PStrCaseCmp((*p)->text, name);
            if (c == 0) {
                *out = *p;
                return bucket;
            }
            if (c > 0) break;
            p = &(*p)->next;
        }
    }
    auto* n = new (std::nothrow) LinkerName;
    if (!n) {
        DWarn("Was not able to allocate new LinkerName.");
        return 0;
    }
    n->refCount = 0;
    CopyText(n->text, name);
    n->hash = hash;
    n->chain = bucket;
    n->publics = nullptr;
    n->next = *p;
    *p = n;
    if (order) {
        try {
            order->names.insert(order->names.begin() + std::ptrdiff_t(at), n);
        } catch (const std::bad_alloc&) {
            DropOrder(order);
        }
    }
    IndexInsert(n);
    *out = n;
    return bucket;
}

void LinkerNameAddRef(LinkerName* name) {
    QXLinkerLock hold;
    if (name) ++name->refCount;
}

void LinkerNameRelease(LinkerName* name) {
    QXLinkerLock hold;
    if (name && name->refCount > 0) --name->refCount;
}

void LinkerNameReleaseNow(LinkerName* name) {
    QXLinkerLock hold;
    if (!name) return;
    if (name->refCount > 0) --name->refCount;
    if (name->refCount == 0) {
        Unlink(name);
        delete name;
    }
}

MgErr LinkerNameSetText(LinkerName* name, ConstPStr text) {
    QXLinkerLock hold;
    // Only a change of case keeps the name in its chain and order, and its
    // publics in their bucket.
    static const uChar kEmpty[1] = {0};
    if (!name || PStrCaseCmp(name->text, text ? text : kEmpty) != 0) return kMgErrArg;
    IndexRemove(name);
    CopyText(name->text, text);
    name->hash = KeyOf(name->text);
    IndexInsert(name);
    return kMgErrNone;
}

int32 RunLinkerNameSweep() {
    QXLinkerLock hold;
    if (!gChains) return 0;
    int32 freed = 0;
    for (int32 i = 0; i < kLinkerNameChains; ++i) {
        LinkerName** p = &gChains[i];
        while (*p) {
            if ((*p)->refCount == 0) {
                LinkerName* dead = *p;
                IndexRemove(dead);
                *p = dead->next;
                delete dead;
                ++freed;
            } else {
                p = &(*p)->next;
            }
        }
        // The survivors in their order (within the array's room: no
        // allocation).
        if (ChainOrder* order = OrderOf(i)) {
            order->names.clear();
            for (LinkerName* q = gChains[i]; q; q = q->next)
                order->names.push_back(q);
        }
    }
    return freed;
}

int32 LinkerNameCount() {
    QXLinkerLock hold;
    if (!gChains) return 0;
    int32 n = 0;
    for (int32 i = 0; i < kLinkerNameChains; ++i)
        for (LinkerName* p = gChains[i]; p; p = p->next)
            ++n;
    return n;
}
