// Cookie jars: fixed-size records named by 32-bit cookies.
//
// A cookie stays safe to use after its record is gone: it carries the
// generation of its slot, and a stale cookie fails the generation check
// instead of reaching a reused record. Refnums, connections, occurrences,
// open resource files and sessions are cookies in jars.
//
//   MCCookie   bits 31..20 generation (1..4095), bits 19..0 slot index
//              (page * 1024 + position in the page). A valid cookie is never
//              0 and always above 0xFFFFF.
//
// A jar holds at most 1024 pages of 1024 slots (1048576 live cookies).
#pragma once

#include <cstddef>
#include <cstring>

#include "qxexport.h"
#include "qxtypes.h"

#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"

constexpr int32 kMCMaxPages = 1024;      // pages per jar
constexpr uInt32 kMCIndexMask = 0xFFFFF; // slot index bits of a cookie
constexpr int32 kMCGenerationShift = 20;
constexpr int32 kMCGenerationMask = 0xFFF;
constexpr int32 kMCLiveLink = -1; // link of a live slot

// The jar record (7 int32 fields in this order). The page table is a DS
// pointer block of 1024 page pointers; a page is a DS pointer block of 1024
// slots of mSlotSize bytes: int32 generation, int32 link (-1 while live, else
// the index of the next free slot), then the record.
struct MCJarRec {
    ThMutex lock;     // "JarRights"
    int32 genCounter; // next generation; its low 12 bits are used
    int32 pageCount;  // pages allocated so far (1..1024)
    int32 recordSize; // bytes of user data per cookie
    int32 slotSize;   // 8 header bytes plus the record, aligned to 4
    int32 freeHead;   // slot index of the first free slot (2^20: full)
    UPtr* pageTable;  // 1024 page pointers
};
static_assert(sizeof(MCJarRec) == 28);
static_assert(offsetof(MCJarRec, lock) == 0);
static_assert(offsetof(MCJarRec, genCounter) == 4);
static_assert(offsetof(MCJarRec, pageCount) == 8);
static_assert(offsetof(MCJarRec, recordSize) == 12);
static_assert(offsetof(MCJarRec, slotSize) == 16);
static_assert(offsetof(MCJarRec, freeHead) == 20);
static_assert(offsetof(MCJarRec, pageTable) == 24);

// A jar is a DS handle to its record.
using MCCookieJar = MCJarRec**;

// The jar's own lock. A module keeping records of its own beside a jar's
// cookies may take it to change both in one round, calling the ...Held forms
// of the changes meanwhile: they take no lock (the caller holds this one) and
// otherwise do what MCNewCookie and MCDisposeCookie do. Whoever holds it must
// not call the forms that take it.
inline ThMutex MCJarMutex(MCCookieJar jar) {
    return jar ? (*jar)->lock : nullptr;
}
inline MCCookie MCNewCookieHeld(MCCookieJar jar, const void* record);
inline MgErr MCDisposeCookieHeld(MCCookieJar jar, MCCookie cookie, void* out);

// The record of a live cookie inside the jar, or null: what
// MCGetCookieInfoPtr gives, in line for the hot paths of the jar's users.
inline void* MCLiveRecord(MCCookieJar jar, MCCookie cookie);

// MCDisposeCookieHeld for a cookie whose record the caller found live with
// MCLiveRecord in this same hold of the jar's lock (so it is still live): the
// slot is not looked up again.
inline void MCDisposeLiveCookieHeld(MCCookieJar jar, MCCookie cookie, void* record);

// ---- In line: the slot walk the forms above share (cookie.cpp explains the
// locking; the numbers are its notes) ----

namespace mcjar {

constexpr int32 kMaxSlots = kMCPageSlots * kMCMaxPages; // 2^20

// The jar's block: the record, then what only the jar's code reads.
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
static_assert(sizeof(SlotHeader) == kMCSlotHeader);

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

inline SlotHeader* SlotOfRecord(void* record) {
    return reinterpret_cast<SlotHeader*>(static_cast<UPtr>(record) - kMCSlotHeader);
}

// The live slot the cookie names, or null. Safe without the lock (notes 1, 2).
[[gnu::always_inline]] inline SlotHeader* LiveSlot(const MCJarRec* j, MCCookie cookie) {
    if (cookie <= kMCIndexMask) return nullptr; // generation 0 is never live
    const int32 index = int32(cookie & kMCIndexMask);
    const int32 page = index / kMCPageSlots;
    if (page >= LoadAcquire(&j->pageCount)) return nullptr;
    const UPtr p = PageAt(j, page);
    if (!p) return nullptr;
    SlotHeader* s = SlotAt(p, j->slotSize, index % kMCPageSlots);
    if (LoadAcquire(&s->link) != kMCLiveLink) return nullptr;
    if (LoadAcquire(&s->generation) != int32(cookie >> kMCGenerationShift)) return nullptr;
    return s;
}

// Writes a record into a slot: one atomic word for 4-byte records (readers
// may be reading it without the lock), a copy otherwise; zeros for null.
[[gnu::always_inline]] inline void StoreRecord(const MCJarRec* j, SlotHeader* s, const void* record) {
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

// Takes the next generation: 1..4095, skipping 0 when the counter wraps.
[[gnu::always_inline]] inline int32 NextGeneration(MCJarRec* j) {
    const int32 gen = j->genCounter & kMCGenerationMask;
    j->genCounter++;
    if ((j->genCounter & kMCGenerationMask) == 0) j->genCounter = 1;
    if (gen == 0) { // a counter set from outside to a multiple of 4096
        j->genCounter = 2;
        return 1;
    }
    return gen;
}

// Allocates and links page pageIndex and publishes it; false when out of
// memory (the jar is left as it was). Caller holds the lock or owns the jar.
bool AddPage(MCJarRec* j, int32 pageIndex);

// Frees a live slot. Lock held.
[[gnu::always_inline]] inline void FreeSlot(MCJarRec* j, SlotHeader* s, MCCookie cookie) {
    // Unlink first: a lock-free reader that sees the free link stops there.
    StoreRelease(&s->link, j->freeHead);
    StoreRelease(&s->generation, 0);
    StoreRecord(j, s, nullptr);
    j->freeHead = int32(cookie & kMCIndexMask);
}

} // namespace mcjar

[[gnu::always_inline]] inline MCCookie MCNewCookieHeld(MCCookieJar jar, const void* record) {
    using namespace mcjar;
    if (!jar) return 0;
    MCJarRec* j = *jar;
    QX_ASSERT_HELD(j->lock);
    const int32 index = j->freeHead;
    if (index < 0 || index >= kMaxSlots) return 0; // full (the page is then below kMCMaxPages)
    const int32 page = index / kMCPageSlots;
    int32 nextFree;
    SlotHeader* s;
    if (page >= j->pageCount) [[unlikely]] {
        // The free head always reaches a new page at its first slot.
        if (!AddPage(j, page)) return 0;
        s = SlotAt(j->pageTable[page], j->slotSize, 0);
        nextFree = index + 1;
    } else {
        s = SlotAt(j->pageTable[page], j->slotSize, index % kMCPageSlots);
        nextFree = s->link;
    }
    // The generation is taken only once the slot is sure, so a failed page
    // allocation leaves the counter as it was.
    const int32 gen = NextGeneration(j);
    j->freeHead = nextFree;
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

inline MgErr MCDisposeCookieHeld(MCCookieJar jar, MCCookie cookie, void* out) {
    using namespace mcjar;
    if (!jar) return kMgErrArg;
    MCJarRec* j = *jar;
    QX_ASSERT_HELD(j->lock);
    SlotHeader* s = LiveSlot(j, cookie);
    if (!s) return kMgErrArg;
    if (out && j->recordSize > 0) std::memcpy(out, RecordOf(s), size_t(j->recordSize));
    FreeSlot(j, s, cookie);
    return kMgErrNone;
}

[[gnu::always_inline]] inline void* MCLiveRecord(MCCookieJar jar, MCCookie cookie) {
    mcjar::SlotHeader* s = jar ? mcjar::LiveSlot(*jar, cookie) : nullptr;
    return s ? mcjar::RecordOf(s) : nullptr;
}

[[gnu::always_inline]] inline void MCDisposeLiveCookieHeld(MCCookieJar jar, MCCookie cookie, void* record) {
    MCJarRec* j = *jar;
    QX_ASSERT_HELD(j->lock);
    mcjar::FreeSlot(j, mcjar::SlotOfRecord(record), cookie);
}
