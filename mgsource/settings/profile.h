// The Win32 profile functions over the INI library, for external code that
// VIs call and for the engine's own preference file.
//
// Every call names its file (taken as given: relative names resolve against
// the current folder) and shares the process-wide in-memory copy of it. A
// missing file reads as empty and is created by the first write. Safe from
// any thread.
#pragma once

#include "qxapi/profile.h"
#include "qxexport.h"
#include "qxtypes.h"

// The list forms: names one after another, each with its zero, and one more
// zero at the end, in the INI library's case-insensitive order. A name that
// does not fit is cut and the list closed with two zeros in the last two
// bytes. Returns the length of the list less its last two zeros (size - 2
// after a cut, 0 for an empty list). size below 2 gives an empty text (when
// size is 1) and 0.
uInt32 ProfileListKeys(ConstCStr fileName, ConstCStr section, CStr buf, uInt32 size);
uInt32 ProfileListSections(ConstCStr fileName, CStr buf, uInt32 size);

// The profile-string substitute: the default (null: "") into buffer, cut to
// fit size bytes with its terminator; nothing without a buffer or size.
// Returns 0.
int32 StubGetProfileString(const char* section, const char* key, const char* def, char* buffer, int32 size);
