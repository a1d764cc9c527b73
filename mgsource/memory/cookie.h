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
ThMutex MCJarMutex(MCCookieJar jar);
MCCookie MCNewCookieHeld(MCCookieJar jar, const void* record);
MgErr MCDisposeCookieHeld(MCCookieJar jar, MCCookie cookie, void* out);
