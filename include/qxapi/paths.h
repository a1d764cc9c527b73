// Paths, as external code calls them.
//
// The path manager: the Path handle, its construction from platform text and
// component lists, its text, joining, splitting, relative paths, comparison
// and the flattened form "PTH0".
//
// A Path is a DS handle whose block holds, in native byte order: int16 type
// (kPathAbsolute 0, kPathRelative 1, kPathNotAPath 2, kPathUNC 3), int16
// component count, then the components back to back as short strings. An
// empty component means "up one level". The handle's size is always 4 plus
// the component bytes. The empty path (absolute, no components) stands for
// the root of all volumes; not-a-path (type 2) names nothing.
//
// Whoever creates a path frees it with FDestroyPath. Operations with an
// output Path write into an existing handle; those with a Path* variable
// allocate when the variable holds null.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

struct PathRec;
using Path = PathRec**;
using ConstPath = PathRec* const*;

enum PathType : int32 {
    kPathAbsolute = 0,
    kPathRelative = 1,
    kPathNotAPath = 2,
    kPathUNC = 3,
};

// The flattened form's tag and its fixed header (tag, length, then type and
// count or four zero bytes).
constexpr uInt32 kPathFlatTag = FourCC("PTH0");

constexpr int32 kPathFlatHeader = 8;

extern "C" {

QX_EXPORT Path FEmptyPath(Path p);
QX_EXPORT Path FNotAPath(Path p);
QX_EXPORT Bool32 FIsAPath(Path p);
QX_EXPORT Bool32 FIsAPathOrNotAPath(Path p);
QX_EXPORT Bool32 FIsAPathOfType(Path p, int32 type);
QX_EXPORT Bool32 FIsEmptyPath(Path p);
QX_EXPORT MgErr FDestroyPath(Path* var);
QX_EXPORT MgErr FDisposePath(Path p);
QX_EXPORT MgErr FSetPathType(Path p, int32 type);
QX_EXPORT MgErr FGetPathType(Path p, int32* type);
QX_EXPORT int32 FDepth(Path p);
QX_EXPORT MgErr FPathToPath(Path* var);
QX_EXPORT MgErr FPathCpy(Path dst, Path src);
QX_EXPORT MgErr FAppendName(Path p, ConstPStr name);
QX_EXPORT MgErr FDirName(Path p, Path out);
QX_EXPORT MgErr FName(Path p, UHandle name);
QX_EXPORT MgErr FNamePtr(Path p, PStr buf);
QX_EXPORT MgErr FVolName(Path p, Path out);
// Joins: base a valid path and rel relative, or base the empty path and rel
// absolute or UNC; the result normalised into out. Up-levels stop at the
// volume: C:\a joined with ..\..\D\x is C:\D\x.
QX_EXPORT MgErr FAddPath(Path base, Path rel, Path out);
// out becomes the relative path that leads from "from" to "to" (both
// absolute or UNC): FAddPath(from, out) then names "to" when both lie on
// one volume. Across volumes out holds an up-level per remaining component
// of "from" and all of "to"; joining that onto "from" stays on its volume.
QX_EXPORT MgErr FRelPath(Path from, Path to, Path out);
// Builds a path of the given type from the short-string names that follow,
// ended by a null. Store the result back: an absolute path whose first name
// is empty is freed (even one passed in) and null returned.
QX_EXPORT Path FMakePath(Path p, int32 type, ...);
QX_EXPORT int32 FPathCmp(Path a, Path b);
QX_EXPORT int32 FPathCmpLexical(Path a, Path b);
// Platform text to path: "\" separates, "X:" names a volume, "\\srv\share"
// a UNC prefix, "." and ".." are applied.
QX_EXPORT MgErr FTextToPath(const uChar* text, int32 len, Path* var);
QX_EXPORT MgErr FStringToPath(LStrHandle text, Path* var);
// Path to platform text into a long-string block: a negative count only
// measures (the count receives the length); otherwise the bytes are written.
QX_EXPORT MgErr FPathToText(Path p, LStrPtr text);
QX_EXPORT MgErr FPathToDSString(Path p, LStrHandle* var);
QX_EXPORT MgErr FPathToFileSystemDSString(Path p, LStrHandle* var);
QX_EXPORT MgErr FPathToAZString(Path p, LStrHandle* var);
QX_EXPORT UHandle PathToCString(Path p);
// Writes the flattened form into buf (null: only measures); its size.
QX_EXPORT int32 FFlattenPath(Path p, uChar* buf);
// Reads a flattened path into the variable; the bytes consumed, 0 on error.
QX_EXPORT int32 FUnFlattenPath(const uChar* buf, Path* var);
QX_EXPORT void FGetFileExtension(ConstCStr name, CStr ext);
// Not supported on the target: 7.
QX_EXPORT MgErr FPathToURL(Path p, LStrHandle* url);

} // extern "C"
