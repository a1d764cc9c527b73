// Executable memory blocks for code resources and relocatable code images.
//
// The controller has one flat address space where code can be written and
// run. Here a block is an mmap'd region: writable while the loader writes and
// patches it, then sealed read+execute.
#pragma once

#include <cstddef>

namespace pl {

// A new writable block of at least size bytes (page-rounded), zero-filled;
// null when out of memory.
void* ExecAlloc(size_t size);
// Makes the block read+execute; false when the protection cannot change.
bool ExecSeal(void* block);
// Makes a sealed block writable again (for patching); false on failure.
bool ExecUnseal(void* block);
// Frees a block; null is ignored.
void ExecFree(void* block);
// The usable size of a block (0 for an unknown one).
size_t ExecSize(void* block);

} // namespace pl
