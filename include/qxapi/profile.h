// Profile (INI) files, as external code calls them.
//
// The Win32 profile functions over the INI library, for external code that
// VIs call and for the engine's own preference file.
//
// Every call names its file (taken as given: relative names resolve against
// the current folder) and shares the process-wide in-memory copy of it. A
// missing file reads as empty and is created by the first write. Safe from
// any thread.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {

// The value of key in section, or def when the file, section or key is
// missing, copied into buf of size bytes; returns the length copied. A value
// that does not fit is cut to size - 1 characters (the result is then
// size - 1). A null section lists the section names, a null key the keys of
// the section (see ProfileListSections). Null buf or size 0 gives 0; a null
// def reads as empty; a null file name reads as a missing file.
QX_EXPORT uInt32 QX_STDCALL GetPrivateProfileStringA(ConstCStr section, ConstCStr key, ConstCStr def, CStr buf,
                                                     uInt32 size, ConstCStr fileName);
// Sets key in section to text (surrounding blanks and one pair of matching
// quotes are not stored), creating the file when missing. A null key removes
// the section, a null text the key (both count as success when there was
// nothing to remove). Non-zero on success; 0 when section or fileName is null,
// when the entry would not read back as written (a line end anywhere, "]" in
// the section, "=" in the key: ERROR_INVALID_PARAMETER), or when the file
// cannot be written (the last error tells why).
QX_EXPORT int32 QX_STDCALL WritePrivateProfileStringA(ConstCStr section, ConstCStr key, ConstCStr text,
                                                      ConstCStr fileName);

} // extern "C"
