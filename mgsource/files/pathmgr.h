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

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

// The block of a path handle; reach it only through the path routines.
struct PathRec;
using Path = PathRec**;
using ConstPath = PathRec* const*;

// ---- Inside the engine ----

// A zero-filled DS handle of size bytes for a path.
Path PathNewHandle(int32 size);
Bool32 FIsAbsPath(Path p);
// FUnFlattenPath reading at most size bytes: the bytes consumed, size + 1 on
// error. err (when given) receives the error: 74 for a wrong tag or a count
// that disagrees with the component bytes, 4 for a short input, 1 for a null
// path read into a variable that holds one, 2 out of memory.
int32 FUnFlattenPathBounded(const uChar* buf, Path* var, int32 size, MgErr* err = nullptr);
class InputBuf;
class OutputBuf;
class Endianizer;
// The flattened form through the buffers, its size, type and count in the
// converter's byte order (big-endian when null). The writer always returns
// the flattened size and writes only when out is given and its Reserve of
// that size succeeds (a failure stays recorded in out). The reader returns
// the buffer's error as it is, 74 for a wrong tag or a count that disagrees
// with the component bytes, 1 for a null path read into a variable that
// holds one, 2 out of memory; a null var only skips the path.
int32 FFlattenPathToBuf(Path p, OutputBuf* out, const Endianizer* order);
MgErr FUnFlattenPathFromBuf(InputBuf* in, Path* var, const Endianizer* order);
MgErr FNormalizePath(Path p);
MgErr FPathCommonPrefix(Path p, Path q);
MgErr FPathComponent(Path p, int32 index, PStr out);
// A 264-byte AZ pointer block in *var holding the text NUL-terminated; 2 for
// text over 260 bytes (the block stays for the caller to free).
MgErr FPathToCStrHandle(Path p, UPtr* var);
int32 FPathDataSize(Path p);
int32 FClearPath(Path p);
int32 FPathHandleSize(Path p);
MgErr PathMgrInit();
void PathMgrFini();

// Small accessors (valid paths only).
int32 FPathType(Path p);
int32 FPathCount(Path p);
bool FPathTypeIsValid(int32 type); // 0..3
// Address of the first component, null for an invalid path.
const uChar* FPathFirstComponent(Path p);
