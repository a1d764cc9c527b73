// Resource files, as external code calls them.
//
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

#include "qxapi/cookie.h"
#include "qxapi/files.h"
#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
QX_EXPORT MgErr ROpenFile(Path path, int32 mode, MCCookie* refnum, uInt32* type, uInt32* creator);
QX_EXPORT MgErr ROpenFileFDOrMem(File fd, int32 mode, MCCookie* refnum, uInt32* type, uInt32* creator, UHandle mem,
                                 int32 memKind);
QX_EXPORT MgErr ROpenAppResFile(Path path, int32 mode, MCCookie* refnum);
QX_EXPORT MgErr RCreateFile(Path path, int32 createAlways, uInt32 creator, uInt32 type, int32 permissions);
QX_EXPORT MgErr RGetFileType(Path path, uInt32* type, uInt32* creator);
QX_EXPORT MgErr RCloseFile(MCCookie refnum);
QX_EXPORT MgErr RUpdateFile(MCCookie refnum);
QX_EXPORT MgErr RGet(MCCookie refnum, uInt32 type, int32 id, UHandle* h);
QX_EXPORT MgErr RGetNamed(MCCookie refnum, uInt32 type, ConstPStr name, UHandle* h);
QX_EXPORT MgErr RGetInd(MCCookie refnum, uInt32 type, int32 index, UHandle* h);
QX_EXPORT MgErr RGetString(MCCookie refnum, int32 id, UHandle* h);
QX_EXPORT MgErr RCopyString(MCCookie refnum, int32 id, PStr buf);
QX_EXPORT MgErr RGetIndStringEx(MCCookie refnum, ConstPStr* out, int32 id, int32 index, uInt32 type);
QX_EXPORT MgErr RGetIndString(MCCookie refnum, PStr buf, int32 id, int32 index);
QX_EXPORT MgErr RGetIndLStr(MCCookie refnum, LStrHandle* out, uInt32 type, int32 id, int32 index);
QX_EXPORT MgErr RGetPath(MCCookie refnum, uInt32 type, int32 id, Path* out);
QX_EXPORT MgErr RAdd(UHandle h, MCCookie refnum, uInt32 type, int32 id, ConstPStr name);
QX_EXPORT MgErr RRemove(UHandle h, MCCookie refnum);
QX_EXPORT MgErr RCount(MCCookie refnum, uInt32 type, int32* count);
QX_EXPORT MgErr RCountTypes(MCCookie refnum, int32* count);
QX_EXPORT MgErr RGetIndType(MCCookie refnum, uInt32* type, int32 index);
QX_EXPORT int32 RUniqueID(MCCookie refnum, uInt32 type);
QX_EXPORT MgErr RGetModDate(Path path, MCCookie refnum, uInt32* date, int32* readOnly);
QX_EXPORT MgErr RGetFileAttrs(MCCookie refnum, int32* attrs);
QX_EXPORT MgErr RSetFileAttrs(MCCookie refnum, int32 attrs);
QX_EXPORT MgErr RPreAllocFile(MCCookie refnum, int32 bytes);
QX_EXPORT int32 RLoad(...);
QX_EXPORT int32 RWrite(...);
// Calls on data handles.
QX_EXPORT MgErr RGetInfo(UHandle h, int32* id, uInt32* type, PStr name);
QX_EXPORT MgErr RGetAttrs(UHandle h, int32* attrs);
QX_EXPORT MgErr RSetAttrs(UHandle h, int32 attrs);
QX_EXPORT MgErr RSize(UHandle h, int32* size);
QX_EXPORT MgErr RChanged(UHandle h);
QX_EXPORT MgErr RDetach(UHandle h);
QX_EXPORT MgErr RRelease(UHandle h);
} // extern "C"
