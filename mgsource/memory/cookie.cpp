// Cookie jars. Owns the jar records, their page tables and pages.
//
// Calls the memory manager (DS blocks for the jar, its page table and
// pages; an AZ handle for cookie lists), the thread manager for the jar's
// lock and the platform's tick count (the time manager's MilliSecs) for the
// first generation.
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
#include "platform/clock.h"

namespace {

using namespace mcjar;

// Links the slots of a fresh page: slot k to k + 1; the last one to the
// first slot of the next page.
void LinkPage(UPtr page, int32 slotSize, int32 pageIndex) {
    int32 first = pageIndex * kMCPageSlots;
    for (int32 k = 0; k < kMCPageSlots; ++k)
        SlotAt(page, slotSize, k)->link = first + k + 1;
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

bool mcjar::AddPage(MCJarRec* j, int32 pageIndex) {
    if (pageIndex >= kMCMaxPages) {
        DWarn("Error creating new cookie");
        return false;
    }
    UPtr page = DSNewPClr(j->slotSize * kMCPageSlots);
    if (!page) return false;
    LinkPage(page, j->slotSize, pageIndex);
    __atomic_store_n(&j->pageTable[pageIndex], page, __ATOMIC_RELEASE);
    StoreRelease(&j->pageCount, pageIndex + 1);
    return true;
}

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
    j->genCounter = int32(pl::GetTickCount() & uInt32(kMCGenerationMask));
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
        bool live = false;
        if (SlotHeader* s = LiveSlot(j, cookie)) {
            v = __atomic_load_n(reinterpret_cast<int32*>(RecordOf(s)), __ATOMIC_ACQUIRE);
            // An index's slot never moves (note 1): its link and generation
            // alone confirm it.
            live = LoadAcquire(&s->link) == kMCLiveLink &&
                   LoadAcquire(&s->generation) == int32(cookie >> kMCGenerationShift);
        }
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
    void* record = MCLiveRecord(jar, cookie);
    if (out) *out = record;
    return record ? kMgErrNone : kMgErrArg;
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
