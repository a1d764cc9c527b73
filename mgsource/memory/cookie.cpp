// Cookie jars. Owns the jar records, their page tables and pages.
//
// Calls the memory manager (DS blocks for the jar, its page table and
// pages; an AZ handle for cookie lists), the thread manager for the jar's
// lock and the time manager's tick for the first generation.
//
// Locking: each jar has its own "JarRights" ThMutex. Every operation that
// changes the jar, or copies a record of more than 4 bytes, holds it. The
// readers of 4-byte records, MCIsACookie and MCGetCookieInfoPtr check the
// cookie without the lock; that is sound because:
//   1. The page table is allocated with the jar and never moves; a page is
//      published in the table (release) before the page count that makes it
//      reachable is raised (release), and pages are freed only with the jar.
//   2. A slot's generation and link are written with atomic stores, and a
//      4-byte record with one atomic 32-bit store, so a lock-free reader sees
//      either the old or the new word, never a torn one.
//   3. A lock-free read of a record is confirmed by checking the cookie again
//      after the read: a slot disposed (and perhaps reused under another
//      generation) in between fails the second check.
//   4. Generations have 12 bits, so a reader held up between its two checks
//      while 4095 cookies are made could find its slot reused under the very
//      same generation. Every cookie made counts in its jar's count of
//      cookies made (kept after the jar record, written under the lock); a
//      reader that sees 4095 or more made during its read repeats it under
//      the lock.
// The free list is a stack threaded through the slot links; a new page's
// slots link in order and its last slot links to the first slot of the next,
// not yet allocated, page.

#include "mgsource/memory/cookie.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/time/timemgr.h"

namespace {

constexpr int32 kMaxSlots = kMCPageSlots * kMCMaxPages; // 2^20

// The jar's block: the record, then what only this module reads.
struct JarBlock {
    MCJarRec rec;
    uInt32 made; // cookies made so far (note 4); wraps harmlessly
};
static_assert(offsetof(JarBlock, rec) == 0);

inline uInt32* MadeOf(const MCJarRec* j) {
    return &reinterpret_cast<JarBlock*>(const_cast<MCJarRec*>(j))->made;
}

struct SlotHeader {
    int32 generation;
    int32 link;
};

inline int32 LoadAcquire(const int32* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void StoreRelease(int32* p, int32 v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

inline UPtr PageAt(const MCJarRec* j, int32 page) {
    return __atomic_load_n(&j->pageTable[page], __ATOMIC_ACQUIRE);
}

inline SlotHeader* SlotAt(UPtr page, int32 slotSize, int32 pos) {
    return reinterpret_cast<SlotHeader*>(page + pos * slotSize);
}

inline UPtr RecordOf(SlotHeader* s) {
    return reinterpret_cast<UPtr>(s) + kMCSlotHeader;
}

// The live slot the cookie names, or null. Safe without the lock (see the
// module notes, points 1 and 2).
SlotHeader* LiveSlot(const MCJarRec* j, MCCookie cookie) {
    if (cookie <= kMCIndexMask) return nullptr; // generation 0 is never live
    int32 index = int32(cookie & kMCIndexMask);
    int32 page = index / kMCPageSlots;
    if (page >= LoadAcquire(&j->pageCount)) return nullptr;
    UPtr p = PageAt(j, page);
    if (!p) return nullptr;
    SlotHeader* s = SlotAt(p, j->slotSize, index % kMCPageSlots);
    if (LoadAcquire(&s->link) != kMCLiveLink) return nullptr;
    if (LoadAcquire(&s->generation) != int32(cookie >> kMCGenerationShift)) return nullptr;
    return s;
}

// Writes a record into a slot: one atomic word for 4-byte records (readers
// may be reading it without the lock), a copy otherwise; zeros for null.
void StoreRecord(const MCJarRec* j, SlotHeader* s, const void* record) {
    UPtr dst = RecordOf(s);
    if (j->recordSize == 4) {
        int32 v = 0;
        if (record) std::memcpy(&v, record, 4);
        __atomic_store_n(reinterpret_cast<int32*>(dst), v, __ATOMIC_RELEASE);
    } else if (j->recordSize > 0) {
        if (record)
            std::memcpy(dst, record, size_t(j->recordSize));
        else
            std::memset(dst, 0, size_t(j->recordSize));
    }
}

// Links the slots of a fresh page: slot k to k + 1; the last one to the
// first slot of the next page.
void LinkPage(UPtr page, int32 slotSize, int32 pageIndex) {
    int32 first = pageIndex * kMCPageSlots;
    for (int32 k = 0; k < kMCPageSlots; ++k)
        SlotAt(page, slotSize, k)->link = first + k + 1;
}

// Allocates and links page pageIndex and publishes it; false when out of
// memory (the jar is left as it was). Caller holds the lock or owns the jar.
bool AddPage(MCJarRec* j, int32 pageIndex) {
    UPtr page = DSNewPClr(j->slotSize * kMCPageSlots);
    if (!page) return false;
    LinkPage(page, j->slotSize, pageIndex);
    __atomic_store_n(&j->pageTable[pageIndex], page, __ATOMIC_RELEASE);
    StoreRelease(&j->pageCount, pageIndex + 1);
    return true;
}

// Takes the next generation: 1..4095, skipping 0 when the counter wraps.
int32 NextGeneration(MCJarRec* j) {
    int32 gen = j->genCounter & kMCGenerationMask;
    j->genCounter++;
    if ((j->genCounter & kMCGenerationMask) == 0) j->genCounter = 1;
    if (gen == 0) { // a counter set from outside to a multiple of 4096
        gen = 1;
        j->genCounter = 2;
    }
    return gen;
}

template <typename Visit> void ForEachLive(const MCJarRec* j, Visit visit) {
    for (int32 page = 0; page < j->pageCount; ++page) {
        UPtr p = j->pageTable[page];
        if (!p) continue;
        for (int32 k = 0; k < kMCPageSlots; ++k) {
            SlotHeader* s = SlotAt(p, j->slotSize, k);
            if (s->link == kMCLiveLink)
                visit(MCCookie(uInt32(s->generation) << kMCGenerationShift | uInt32(page * kMCPageSlots + k)));
        }
    }
}

} // namespace

extern "C" {

MCCookieJar MCNewBigJar(int32 recordSize) {
    // A page is one DS block of 1024 slots; refuse sizes whose page size
    // would overflow the allocator's int32 size.
    if (recordSize < 0 || recordSize > kMCMaxRecordSize) return nullptr;
    auto jar = reinterpret_cast<MCCookieJar>(DSNewHClr(int32(sizeof(JarBlock))));
    if (!jar) return nullptr;
    MCJarRec* j = *jar;
    if (ThMutexCreate(&j->lock, "JarRights") != kMgErrNone) {
        MCDisposeJar(jar);
        return nullptr;
    }
    j->genCounter = int32(MilliSecs() & uInt32(kMCGenerationMask));
    if (j->genCounter == 0) j->genCounter = 1;
    j->recordSize = recordSize;
    j->slotSize = (recordSize + kMCSlotHeader + 3) & ~3;
    j->freeHead = 0;
    j->pageTable = reinterpret_cast<UPtr*>(DSNewPClr(int32(kMCMaxPages * sizeof(UPtr))));
    if (!j->pageTable || !AddPage(j, 0)) {
        MCDisposeJar(jar);
        return nullptr;
    }
    return jar;
}

MCCookieJar MCNewJar(void) {
    return MCNewBigJar(4);
}

void MCDisposeJar(MCCookieJar jar) {
    if (!jar) return;
    MCJarRec* j = *jar;
    ThMutexDestroy(j->lock);
    if (j->pageTable) {
        for (int32 page = 0; page < kMCMaxPages; ++page)
            if (j->pageTable[page]) DSDisposePtr(j->pageTable[page]);
        DSDisposePtr(reinterpret_cast<UPtr>(j->pageTable));
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(jar));
}

MCCookie MCNewCookie(MCCookieJar jar, const void* record) {
    if (!jar) return 0;
    ThMutexLock hold((*jar)->lock);
    return MCNewCookieHeld(jar, record);
}

MgErr MCDisposeCookie(MCCookieJar jar, MCCookie cookie, void* out) {
    if (!jar) return kMgErrArg;
    ThMutexLock hold((*jar)->lock);
    return MCDisposeCookieHeld(jar, cookie, out);
}

MgErr MCSetCookieInfo(MCCookieJar jar, MCCookie cookie, const void* record) {
    if (!jar) return kMgErrArg;
    MCJarRec* j = *jar;
    ThMutexLock hold(j->lock);
    SlotHeader* s = LiveSlot(j, cookie);
    if (!s) return kMgErrArg;
    StoreRecord(j, s, record);
    return kMgErrNone;
}

MgErr MCGetCookieInfo(MCCookieJar jar, MCCookie cookie, void* out) {
    if (!jar) return kMgErrArg;
    MCJarRec* j = *jar;
    if (j->recordSize == 4) {
        // Lock-free: read, then confirm the cookie is still live (notes 3, 4).
        const uInt32* made = MadeOf(j);
        const uInt32 madeBefore = __atomic_load_n(made, __ATOMIC_ACQUIRE);
        int32 v = 0;
        SlotHeader* s = LiveSlot(j, cookie);
        if (s) v = __atomic_load_n(reinterpret_cast<int32*>(RecordOf(s)), __ATOMIC_ACQUIRE);
        const bool live = s && LiveSlot(j, cookie) == s;
        if (__atomic_load_n(made, __ATOMIC_ACQUIRE) - madeBefore < uInt32(kMCGenerationMask)) {
            if (!live) {
                if (out) std::memset(out, 0, 4);
                return kMgErrArg;
            }
            if (out) std::memcpy(out, &v, 4);
            return kMgErrNone;
        }
    }
    ThMutexLock hold(j->lock);
    SlotHeader* s = LiveSlot(j, cookie);
    if (!s) {
        if (out && j->recordSize == 4) std::memset(out, 0, 4);
        return kMgErrArg;
    }
    if (out && j->recordSize > 0) std::memcpy(out, RecordOf(s), size_t(j->recordSize));
    return kMgErrNone;
}

MgErr MCGetCookieInfoPtr(MCCookieJar jar, MCCookie cookie, void** out) {
    SlotHeader* s = jar ? LiveSlot(*jar, cookie) : nullptr;
    if (out) *out = s ? RecordOf(s) : nullptr;
    return s ? kMgErrNone : kMgErrArg;
}

MgErr MCGetCookieList(MCCookieJar jar, UHandle* list) {
    if (!list) return kMgErrArg;
    MCJarRec* j = jar ? *jar : nullptr;
    ThMutexLock hold(j ? j->lock : nullptr);
    int32 count = 0;
    if (j) ForEachLive(j, [&](MCCookie) { ++count; });
    int32 size = int32(sizeof(int32)) * (1 + count);
    if (!*list) {
        *list = AZNewHandle(size);
        if (!*list) return kMgErrMemFull;
    } else if (AZSetHandleSize(*list, size) != kMgErrNone) {
        return kMgErrMemFull;
    }
    UPtr p = **list;
    std::memcpy(p, &count, 4);
    p += 4;
    if (j)
        ForEachLive(j, [&](MCCookie c) {
            std::memcpy(p, &c, 4);
            p += 4;
        });
    return kMgErrNone;
}

Bool32 MCIsACookie(MCCookieJar jar, MCCookie cookie) {
    return jar && LiveSlot(*jar, cookie) ? 1 : 0;
}

MgErr MCJarSize(MCCookieJar jar, int32* count) {
    if (!count) return kMgErrArg;
    if (!jar) {
        *count = 0;
        return kMgErrArg;
    }
    MCJarRec* j = *jar;
    ThMutexLock hold(j->lock);
    int32 n = 0;
    ForEachLive(j, [&](MCCookie) { ++n; });
    *count += n;
    return kMgErrNone;
}

} // extern "C"

// ---- Changes under a lock the caller holds ----

ThMutex MCJarMutex(MCCookieJar jar) {
    return jar ? (*jar)->lock : nullptr;
}

MCCookie MCNewCookieHeld(MCCookieJar jar, const void* record) {
    if (!jar) return 0;
    MCJarRec* j = *jar;
    QX_ASSERT_HELD(j->lock);
    int32 index = j->freeHead;
    if (index < 0 || index >= kMaxSlots) return 0; // full
    int32 page = index / kMCPageSlots;
    if (page >= kMCMaxPages) {
        DWarn("Error creating new cookie");
        return 0;
    }
    int32 nextFree;
    if (page >= j->pageCount) {
        // The free head always reaches a new page at its first slot.
        if (!AddPage(j, page)) return 0;
        nextFree = index + 1;
    } else {
        nextFree = SlotAt(j->pageTable[page], j->slotSize, index % kMCPageSlots)->link;
    }
    // The generation is taken only once the slot is sure, so a failed page
    // allocation leaves the counter as it was.
    int32 gen = NextGeneration(j);
    j->freeHead = nextFree;
    SlotHeader* s = SlotAt(j->pageTable[page], j->slotSize, index % kMCPageSlots);
    // Counted before the slot turns live, so a reader that sees the new
    // occupant also sees the count that may send it to the lock (note 4).
    // Only holders of the lock write it: a store, not a locked add.
    uInt32* made = MadeOf(j);
    __atomic_store_n(made, *made + 1, __ATOMIC_RELEASE);
    StoreRecord(j, s, record);
    StoreRelease(&s->generation, gen);
    StoreRelease(&s->link, kMCLiveLink);
    return MCCookie(uInt32(gen) << kMCGenerationShift | uInt32(index));
}

MgErr MCDisposeCookieHeld(MCCookieJar jar, MCCookie cookie, void* out) {
    if (!jar) return kMgErrArg;
    MCJarRec* j = *jar;
    QX_ASSERT_HELD(j->lock);
    SlotHeader* s = LiveSlot(j, cookie);
    if (!s) return kMgErrArg;
    if (out && j->recordSize > 0) std::memcpy(out, RecordOf(s), size_t(j->recordSize));
    // Unlink first: a lock-free reader that sees the free link stops there.
    StoreRelease(&s->link, j->freeHead);
    StoreRelease(&s->generation, 0);
    StoreRecord(j, s, nullptr);
    j->freeHead = int32(cookie & kMCIndexMask);
    return kMgErrNone;
}
