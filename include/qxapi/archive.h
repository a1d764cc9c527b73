// VI library archives, as external code calls them.
//
// VI library archives (file type "QXAR", creator "QRVX", extension "qlb").
//
// An archive is a resource file that holds VIs, controls and other files as
// members: a directory resource "ADir" 0 lists them by name, each member's
// bytes are stored compressed ("CPRF") or as they are ("UCRF") under the
// member's id and named after it, with copies of a VI's or control's side
// resources beside them and two palette menus ("PLM2"/"CPST" -1 and -2).
//
//     MCCookie arc;
//     if (OpenArchive(path, &arc, kFMOpenRead, nullptr, nullptr) == kMgErrNone) {
//         uInt32 type; int32 id, version;
//         if (ArchiveLookupEntry(arc, name, &type, &id, &version) == kMgErrNone)
//             ArchiveExtractMember(arc, id, nullptr, &member, type); // a resource file of its own
//         CloseArchive(arc);
//     }
//
// On this target archives open for reading only: OpenArchive answers 53
// for any other mode. The editing calls work on resource files that their
// caller opened for writing itself.
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

extern "C" {

QX_EXPORT MgErr OpenArchive(Path path, MCCookie* rf, int32 mode, uInt32* type, uInt32* creator);
QX_EXPORT void CloseArchive(MCCookie rf);
QX_EXPORT int32 RTSetArchiveCache(Bool32 on);
QX_EXPORT MgErr FileInArchive(Path path, ConstPStr name, uInt32* type);
// The entry inside the directory resource's data (valid while the file is
// open and the directory unchanged), or null.
QX_EXPORT UPtr GetADEntryForName(MCCookie rf, ConstPStr name);
QX_EXPORT MgErr ArchiveExtractResourceHandle(MCCookie rf, ConstPStr name, UHandle* out);
QX_EXPORT MgErr ArchiveAddMemoryFile(MCCookie rf, UHandle contents, uInt32 mdate, uInt32 cdate, ConstPStr name,
                                     uInt32 type, uInt32 version, int32 unused, Bool32 keepOutOfPalette, uInt32 flags);
QX_EXPORT MgErr ArchiveRemoveFile(MCCookie rf, ConstPStr name);
QX_EXPORT MgErr CompressMem(UHandle src, UHandle* out);
QX_EXPORT MgErr ArchiveGetBitmapFromQXFile(void);

} // extern "C"
