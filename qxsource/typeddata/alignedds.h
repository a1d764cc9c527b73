// Aligned data-space blocks and the data-space type of a proxy caller.
//
// An aligned block is zero-filled DS memory whose data address is a
// multiple of the code generator's cache alignment ("i386_CacheAlign"),
// presented as a handle: the record's first word is the data pointer, so
// dereferencing the record's address once gives the data. VI data spaces
// are such blocks.
//
// Which handles are aligned blocks is decided by a registry of the live
// records (an address set under a lock), never by reading words before an
// ordinary handle's master pointer: an ordinary DS handle handed to these
// routines is answered as "not an aligned block" without touching memory it
// does not own. The "FAKE" tag stays in the record as its layout gives it.
#pragma once

#include <cstddef>

#include "qxdata/td.h"
#include "qxtypes.h"

// The record, seven 32-bit words.
struct AlignedDSPtr {
    uChar* data;        // aligned data pointer (first word: the record stands in for a handle)
    AlignedDSPtr* self; // the record's own address
    uInt32 tag;         // "FAKE"
    uChar* raw;         // the zero-filled DS pointer actually allocated
    int32 size;         // data bytes asked for
    int32 align;        // a power of two
    int32 capacity;     // bytes of the raw block (size + align at its allocation)
};
static_assert(sizeof(AlignedDSPtr) == 28);
static_assert(offsetof(AlignedDSPtr, data) == 0 && offsetof(AlignedDSPtr, self) == 4 &&
              offsetof(AlignedDSPtr, tag) == 8 && offsetof(AlignedDSPtr, raw) == 12 &&
              offsetof(AlignedDSPtr, size) == 16 && offsetof(AlignedDSPtr, align) == 20 &&
              offsetof(AlignedDSPtr, capacity) == 24);
constexpr uInt32 kAlignedDSTag = FourCC("FAKE");
static_assert(kAlignedDSTag == 0x454B4146);

// A block of size zero bytes with the configured alignment (0 counts as 1);
// null when memory is short or the alignment is not a power of two.
UHandle AlignedDSPtrNew(int32 size);
// The same with an explicit alignment.
UHandle AlignedDSPtrNewAligned(int32 size, int32 align);
// 0; 1 when h is not an aligned block; 2 when memory is short (the old
// block, data and size are kept).
MgErr AlignedDSPtrResize(UHandle h, int32 size);
// The data size; 0 when h is not an aligned block.
int32 AlignedDSPtrSize(UHandle h);
// 0; 1 when h is not an aligned block.
MgErr AlignedDSPtrDispose(UHandle h);
// Whether h is a live aligned block (by the registry).
bool AlignedDSPtrIsBlock(UHandle h);

// The data-space TD of a proxy caller for the function descriptor whose TD
// pointer fdVar holds: a DS handle, or null.
UHandle ProxyCallerDSTDNew(const TD* const* fdVar);
// The header cluster TD for n parameters in an AZ handle, or null.
UHandle ProxyCallerHdrTDNew(int32 n);
