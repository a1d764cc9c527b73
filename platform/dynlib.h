// Shared libraries for the external-code loader: a 32-bit shared object
// opened from a file the loader has opened or from an image in memory, the
// symbols its own object defines, and its closing. The loader above keeps
// the list of libraries, their names and counts, and the Win32 entries
// (LoadLibraryA, GetProcAddress, FreeLibrary); this is the part the kernel's
// loader would do.
//
// A library stays tied to the descriptor it was opened through: the caller
// keeps that descriptor open while the library is loaded (the dynamic loader
// knows objects by their path, and "/proc/self/fd/N" must not name two
// images at once) and closes it after DynClose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl {

// Opens the library in the open file fd. Linux: dlopen of
// "/proc/self/fd/N", RTLD_NOW | RTLD_LOCAL. Null on failure (DynError).
void* DynOpenFd(int fd);
// Opens an image in memory: its bytes go into a new anonymous file named
// name, whose descriptor (*fdOut) stays open while the library is loaded.
// Linux: memfd_create (close-on-exec), then DynOpenFd. Null on failure (the
// anonymous file is then closed; nothing is written to disk).
void* DynOpenImage(const char* name, const void* image, size_t size, int* fdOut);
// dlclose: 0 when the library is closed.
int DynClose(void* handle);
// Closes a descriptor the loader kept (negative: nothing). Linux: close.
void DynCloseFd(int fd);
// Why the last open failed (null when it cannot say). Linux: dlerror.
const char* DynError();

// The address of the symbol name as defined in one object, not in one it
// depends on: the object whose load base is objectBase, or (objectBase null)
// whose path is objectName. Null when it is not there. Linux: dlsym and
// dladdr.
void* DynSymbolIn(void* handle, const char* name, const char* objectName, const void* objectBase);
// The path the dynamic loader knows the library's object by; null when it
// cannot tell. Linux: dlinfo's link map.
const char* DynObjectName(void* handle);
// The load base of the program's own object (the engine), for DynSymbolIn.
const void* DynProgramBase();

// The whole file open as fd, read from its start without moving its
// position; empty when it cannot be read whole or is larger than maxBytes.
// Linux: fstat and pread.
std::vector<uint8_t> DynReadFile(int fd, size_t maxBytes);

} // namespace pl
