// The file and folder primitives that compiled VIs call through the run-time
// routine table: path arrays, building, stripping and copying paths, copying,
// moving, deleting and listing files and folders (VI library archives listed
// as folders), file information and the special folders. Path outputs are
// Path variables in the caller's data space (made when they hold null); a
// failing primitive leaves not-a-path in them, and long-string outputs
// disposed and null.
#pragma once

#include "KQTime/AbsTime.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/dio/filerefnum.h"
#include "qxtypes.h"

extern "C" {
// Builds a path from a data-space array of long strings (a non-empty name,
// or any name at depth 0, is appended; an empty name removes a non-empty last
// name, else goes up a level), normalised; an absolute path needs a volume.
QX_CALLBACK MgErr RTFileArrayToPath(UHandle names, uChar relative, Path* out) noexcept;
// Splits a path into a data-space array of long strings (*names made when
// null); *relative 1 for a relative path. On failure the array is emptied.
QX_CALLBACK MgErr RTFilePathToArray(Path path, uChar* relative, UHandle* names) noexcept;
// Appends a string (0x30), path (0x32) or substring (0x3F) name to the base
// (null: the empty path).
QX_CALLBACK MgErr RTFileBuildPath(Path base, const void* name, const TD* nameTD, Path* out) noexcept;
QX_CALLBACK MgErr RTFileCopy(Path source, Path target, Path* out) noexcept;
QX_CALLBACK MgErr RTFileMove(Path source, Path target, Path* out) noexcept;
// Deletes a file or an empty folder (6 for a folder with entries).
QX_CALLBACK MgErr RTFileDelete(Path path) noexcept;
// Lists a folder, or the entries of a VI library archive named by a file
// path: names fitting the pattern (null or empty: all), files of a datalog
// record type only when one is given, into two data-space arrays of long
// strings.
QX_CALLBACK MgErr RTFileListDir(Path folder, LStrHandle pattern, UHandle* typeTable, int32 typeOffset, UHandle* files,
                                UHandle* folders) noexcept;
// 0 absolute (UNC too), 1 relative, 2 not a path, written and answered.
QX_CALLBACK MgErr RTFilePathType(Path path, int16* type) noexcept;
QX_CALLBACK MgErr RTFileStripPath(Path path, Path* folder, LStrHandle* name) noexcept;
QX_CALLBACK MgErr RTFilePathCopy(Path path, Path* out) noexcept;
QX_CALLBACK MgErr RTFileRefNumToPath(FileRefNum refnum, Path* out) noexcept;
QX_CALLBACK MgErr RTFileFlush(FileRefNum refnum) noexcept;
QX_CALLBACK MgErr RTFileDefaultDir(Path* out) noexcept;
QX_CALLBACK MgErr RTFileTempDir(Path* out) noexcept;
QX_CALLBACK MgErr RTFileVILib(Path* out) noexcept;
// Sets the given owner, group or permission bits first, then reads all three.
QX_CALLBACK MgErr RTFileAccessRights(Path path, LStrHandle owner, LStrHandle group, int16* permissions,
                                     LStrHandle* ownerOut, LStrHandle* groupOut, int16* permissionsOut) noexcept;
// Folder flag, size and modification time (whole seconds); all 0 on failure.
QX_CALLBACK MgErr RTFileInfo(Path path, uChar* isFolder, int32* size, AbsTime* modified) noexcept;
// Locks or unlocks count bytes at offset from the start (0), the end (1) or
// the current position (2).
QX_CALLBACK MgErr RTFileLockRange(FileRefNum refnum, int16 mode, int32 offset, int32 count, uChar lock) noexcept;
QX_CALLBACK MgErr RTFileNewDir(Path path, LStrHandle group, int16* permissions) noexcept;
// *path becomes the volume's path; bytes of the volume (0 and not-a-path on
// failure).
QX_CALLBACK MgErr RTFileVolumeInfo(Path* path, float64* size, float64* used, float64* free) noexcept;
// A given type or creator must be 4 bytes (else 1) and cannot be set (12);
// otherwise the file's type and creator as 4-byte strings.
QX_CALLBACK MgErr RTFileTypeAndCreator(Path path, LStrHandle type, LStrHandle creator, LStrHandle* typeOut,
                                       LStrHandle* creatorOut) noexcept;
// Date text of a time (seconds since 1904) in format 0..2 (pinned), and time
// text with or without seconds.
QX_CALLBACK MgErr RTDateString(LStrHandle* out, uInt32 time, int32 format) noexcept;
QX_CALLBACK MgErr RTTimeString(LStrHandle* out, uInt32 time, int32 withSeconds) noexcept;
}

// The worker of copy (copy true) and move.
MgErr RTFileCopyOrMove(Path source, Path target, Path* out, bool copy);
// Deletes a file, or a folder with (recursive) or without its entries.
MgErr RTFileDeleteCore(Path path, bool recursive);
// Whether inner is folder itself or lies below it (names compared without
// regard to case).
bool PathWithinFolder(Path folder, Path inner);
