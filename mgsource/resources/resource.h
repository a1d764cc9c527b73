// The resource manager: exported R calls on resource refnums (cookies
// standing for open resource files) and on data handles (the AZ handles of
// loaded resources).
//
//     MCCookie ref;
//     ROpenFile(path, kFMOpenRead, &ref, nullptr, nullptr);
//     UHandle h;
//     if (RGet(ref, FourCC("STR#"), 100, &h) == kMgErrNone) ...   // the file owns h
//     RCloseFile(ref);                                             // writes changes
//
// An unknown refnum answers 13 (15 for the string and path readers); a
// handle that is not a loaded resource answers 15.
#pragma once

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/cookie.h"
#include "mgsource/resources/qxresfile.h"
#include "qxapi/resource.h"
#include "qxexport.h"
#include "qxtypes.h"

// ---- Inside the engine ----
// Manager start-up and exit (idempotent): the refnum jar, the global
// resource-file lock and the "resMemMapping" switch.
MgErr RInitResourceMgr();
void RFiniResourceMgr();

// Refnum kinds: 1 opened by the manager, 0 registered by a typed reader.
constexpr int32 kResRefKindReader = 0;
constexpr int32 kResRefKindManager = 1;
// Registers an open file; 0 when the jar is full or missing.
MCCookie RRegisterFile(ResFile* file, int32 kind);
// Forgets a refnum (the caller keeps the file) and empties the caches.
void RUnregisterFile(MCCookie refnum);
// The file of a refnum; the null file when unknown (or not kind 1 when
// managerOnly).
ResFile* RLookupFile(MCCookie refnum, bool managerOnly);
// The loaded resource owning a handle, else the null entry.
ResRef RLookupHandle(UHandle h);
void RResetHandleCache();
