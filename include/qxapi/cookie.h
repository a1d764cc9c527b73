// Cookie jars, as external code calls them.
//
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

struct MCJarRec;
using MCCookieJar = MCJarRec**;

using MCCookie = uInt32;

constexpr int32 kMCPageSlots = 1024; // slots per page

constexpr int32 kMCSlotHeader = 8; // int32 generation, int32 link

// Largest record size whose page (1024 slots) still fits an int32 size.
constexpr int32 kMCMaxRecordSize = 0x7FFFFFFF / kMCPageSlots - kMCSlotHeader - 3;

extern "C" {

// A jar for records of recordSize bytes; null when out of memory or when
// recordSize is negative or so large that a page would not fit an int32.
QX_EXPORT MCCookieJar MCNewBigJar(int32 recordSize);
// A jar for 4-byte records (a pointer or handle per cookie).
QX_EXPORT MCCookieJar MCNewJar(void);
// Destroys the lock, the pages, the page table and the jar; null is ignored.
QX_EXPORT void MCDisposeJar(MCCookieJar jar);

// Takes a slot and copies recordSize bytes from record into it (zeros when
// record is null); 0 on failure (null jar, jar full, out of memory).
QX_EXPORT MCCookie MCNewCookie(MCCookieJar jar, const void* record);
// Frees the cookie's slot, first copying its record to out when out is not
// null; 1 when the cookie is not live.
QX_EXPORT MgErr MCDisposeCookie(MCCookieJar jar, MCCookie cookie, void* out);
// Replaces the record; 1 when the cookie is not live.
QX_EXPORT MgErr MCSetCookieInfo(MCCookieJar jar, MCCookie cookie, const void* record);
// Copies the record out; 1 when the cookie is not live (a 4-byte record then
// reads as 0).
QX_EXPORT MgErr MCGetCookieInfo(MCCookieJar jar, MCCookie cookie, void* out);
// The address of the record inside the jar (null and 1 when not live). The
// caller keeps the cookie live while it uses the address.
QX_EXPORT MgErr MCGetCookieInfoPtr(MCCookieJar jar, MCCookie cookie, void** out);
// Fills an AZ handle (created when *list is null, else resized) with an int32
// count followed by every live cookie in slot order; 2 when out of memory.
// A null jar gives a list with count 0.
QX_EXPORT MgErr MCGetCookieList(MCCookieJar jar, UHandle* list);
QX_EXPORT Bool32 MCIsACookie(MCCookieJar jar, MCCookie cookie);
// Adds the number of live cookies to *count; a null jar sets *count to 0
// and returns 1.
QX_EXPORT MgErr MCJarSize(MCCookieJar jar, int32* count);

} // extern "C"
