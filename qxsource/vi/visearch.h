// Finding VI files: beside the caller, inside sibling VI library archives,
// as instance VIs inside their parent's file, and along the VI search path
// (with the cache of folders where earlier searches found VIs and the list
// of names that were not found). Also instance VIs: their names, and their
// loading through temporary files "instextr%ld.vi", which are removed again
// on every path.
//
// Main thread only (the search state belongs to the loading thread).
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/paths.h"
#include "qxtypes.h"

class VIRec;

// "VI* ": a VI or a control.
constexpr uInt32 kVIAnyFileType = FourCC("VI* ");

// Results of FindVIFile and the folder searches.
enum : int32 {
    kFindNotFound = 0,
    kFindBySearch = 1,
    kFindBeside = 2,
    kFindCancelled = 3,
    kFindNoMemory = 5,
    kFindStopped = 6,
};

// The search path (copied), the position at which the found-folders cache is
// searched instead of the entry (-1: never) and whether a cached folder is
// searched as a tree. The application start-up sets them from its settings.
MgErr VISearchSetPath(const Path* paths, int32 count, int32 cacheIndex, bool recursiveCache);
// Frees the search path and both caches (shutdown); removes instance files.
void VISearchReset();
void ClearVISearchCaches();
int32 VISearchFoundDirCount();
// The search path as set (not copies), and the position of the cache.
int32 VISearchPathCount();
Path VISearchPathAt(int32 index);
int32 VISearchCacheIndex();
const Path* VISearchFoundDirs(int32* count);
// Shared libraries known to be missing (emptied with the caches).
void VISearchNoteMissingLib(ConstPStr name);
bool VISearchLibMissing(ConstPStr name);
bool VISearchIsNotFound(ConstPStr name);

int32 FindVIFile(Path path, ConstPStr name, uInt32 fileType, int32 permission, MCCookie* rsrcOut, int32* inArchiveOut);
int32 PathIsVIFileOfType(Path path, uInt32 fileType, int32* errOut);
int32 LocateVIFileDialog(Path path, uInt32 fileType, ConstPStr name);

// The file whose load is in progress, as the instance search takes its parent
// from it (0 when none).
void VISearchSetCurrentFile(MCCookie rf);
MCCookie VISearchCurrentFile();

// Instance VIs. The name: a tab, "Instance ", the id right-aligned in 11
// digits, the base name's length right-aligned in 3, the base name, " .vi".
void InstanceVIName(ConstPStr base, int32 id, PStr out);
bool ParseInstanceName(ConstPStr name, PStr base, int32* id);
// Extracts instance `instance` of the parent into a temporary file and opens
// it; the file is removed when VIRemoveInstanceFiles runs after the load.
MgErr OpenInstanceVIFile(MCCookie parent, int32 instance, int32 permission, MCCookie* rsrcOut);
// Loads instance `instance` of file (its "VINS" resource) as dir/name: the
// link status of the load, 0 when it failed, 6 when the image is missing or
// the temporary file cannot be made.
int32 LoadInstanceVI(MCCookie file, int32 instance, ConstPStr name, Path dir, VIRec** viOut);
int32 LoadVIFromImage(const void* image, int32 size, ConstPStr name, Path dir, VIRec** viOut);
// Removes the temporary instance files whose loads have ended.
void VIRemoveInstanceFiles();
int32 VIInstanceFileCount();
