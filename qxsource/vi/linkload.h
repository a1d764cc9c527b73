// Loading linked objects: what the linker asks for when a reference names a
// target that is not in memory (LinkObjLoad), opening a VI by name from
// memory or from disk (FindOrLoadVI), the instance VIs a VI file lists, and
// the resolution of a reference's stored path against its owner.
//
// Main thread only (loading).
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/paths.h"
#include "qxsource/vi/linker.h"
#include "qxtypes.h"

class VIRec;

// The load results shared with the linker and the VI loader are
// LinkLoadStatus (linker.h).

// Starts the loading module: the linker's loader is LinkObjLoad from now on
// (idempotent); the uninit leaves the linker without one and empties the
// caches.
void LinkLoadInit();
void LinkLoadUninit();

// The linker's loader: LinkObjLoad while the module is started, else "no
// loader" (7).
int32 LinkObjLoadWhileStarted(ConstPStr name, uInt32 cls, Path ownerPath, Path refPath, uInt32 holderCls,
                              const void* expectedTD);
int32 LinkObjLoad(ConstPStr name, uInt32 cls, Path ownerPath, Path refPath, uInt32 holderCls, const void* expectedTD);
int32 LoadLinkedVI(ConstPStr name, Path ownerPath, uInt32 cls, Path refPath, uInt32 holderCls, const void* expectedTD,
                   uInt32 flags);
// Opens the VI of that name: from memory, else from path (or the search).
// True when a VI resulted. flags 0x80: no progress questions.
bool FindOrLoadVI(ConstPStr name, Path path, VIRec** out, uInt32 flags, int32* wasInMemory);
// Loads the instance VIs listed by the file's "VINS" 0: the last failing
// result (1 or 2 when all loaded, 0 when none is listed).
int32 LoadInstanceVIs(MCCookie file, Path dir);
MgErr ResolveRefPath(Path refPath, Path ownerPath, ConstPStr name, Path* out);
// Shared libraries ("XLib") and their functions ("XFun", "library:function"):
// the load result; the publics are registered on success.
int32 LoadSharedLibrary(ConstPStr name, Path ownerPath, Path refPath, const void* expectedTD);
int32 LoadExternalFunction(ConstPStr name, Path ownerPath, Path refPath);
// External subroutine libraries ("QXSB"): found beside the owner or along
// the search path as "<name>.qsb", or inside the library being loaded.
int32 SubrLoadMethod(ConstPStr name, Path ownerPath, Path refPath, uInt32 holderCls);
// Loads the subroutine library `name` from *rsrc (resources "PLAT", "QXSB"
// and optionally "LIsb", by name); *rsrc is closed and cleared. 0, 15 for a
// library of another platform, or the loader's error; *codeOut and *sizeOut
// are 0 on failure.
// mode: 1 the holder is a data space; kSubrKeepFile leaves *rsrc open (the
// file of the VI being loaded).
struct ExtCodeHeader;
constexpr int32 kSubrKeepFile = 0x100;
MgErr LoadSubroutineLibrary(MCCookie* rsrc, Path path, ConstPStr name, ExtCodeHeader** codeOut, int32* sizeOut,
                            int32* linkStatusOut, int32 mode);
// The second half of LoadSubroutineLibrary, on bytes the caller holds (the
// host downloads a library's code and link information as blocks): prepares
// the code, registers it by its link information (links null: as a public of
// its own). The bytes are copied.
MgErr PrepSubroutineLibrary(ConstPStr name, const uChar* code, int32 codeSize, const uChar* links, int32 linksSize,
                            Path path, ExtCodeHeader** codeOut, int32* sizeOut, int32* linkStatusOut);
// Script-node tables ("SFTB"): the execution system opens the server library
// of a name and fills the 96-byte table from it; until it installs those
// entries no server can be had and the reference waits.
struct ScriptNodeServer {
    // 0, or an error (its text is logged) when the server cannot be opened;
    // *lib receives the library kept in word 1 of the table.
    MgErr (*load)(ConstPStr name, void** lib);
    void (*fill)(void* lib, uInt32 table[24]);
};
void LinkLoadSetScriptNodeServer(const ScriptNodeServer* server); // null: none
// 1 when the table was made and registered, 0 otherwise.
int32 LoadScriptNodeTable(ConstPStr name);
// folder/name when it is a file (1, folder then names it), searched as a tree
// below folder when recursive; 0 otherwise.
int32 SearchFolder(Path folder, ConstPStr name, bool recursive);

// The missing-external flag: set whenever an external subroutine, function or
// library could not be loaded; the subroutine-failure mark: set when a
// subroutine library was found but failed to load.
void LinkLoadClearMissingExternal();
void LinkLoadSetMissingExternal();
bool LinkLoadMissingExternal();
void LinkLoadClearSubrFailure();
bool LinkLoadSubrFailed();
void LinkLoadSetSubrFailure();
