// The flattened standard form of typed data: the big-endian, unpadded,
// self-delimiting byte image of a value described by a type descriptor,
// versioned by a FlatVersion. It is how values travel: default data and tags
// in VI files, host-protocol and VI Server messages, datalog records,
// variants.
//
//     int32 n = FlatSize(td, &value);                 // measure (counting writer)
//     std::vector<uChar> buf(n);
//     FlattenData(buf.data(), td, &value);            // write, no capacity checks
//     if (UnflattenFromBufferOrFree(buf.data(), 0, td, &copy, n, 0) > n) ...   // failed
//
// QXDataWriter and QXDataReader (qxsource/typeddata/flatstream.h) are the two
// classes behind the entry points.
//
// The reader treats every byte as outside input: every count (string bytes,
// array dimensions, descriptor sizes, variant attributes) is checked against
// what the input still holds before anything is allocated; raw handle and
// pointer images (0x31, 0x34, 0x35, 0x41 and raw blocks over types with
// handles) never become live pointers but read as null; a descriptor read
// from the input passes TDValidate before anything walks it; what the input's
// descriptors alone could make a reader take (memory beyond the input's
// bytes, elements that store nothing) is bounded by its allowances.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxtypes.h"

// Flatten-flags bits that choose an older version (the first set bit in the
// order 0x01, 0x20, 0x40, 0x04, 0x08 decides), the reader's flag that reads
// bounded and fixed arrays as variable ones, and the reader's flag that says
// the bytes come from a network peer (a TCP VI Server request or reply, the
// host's panel data): such bytes never choose code for the engine to run, so
// a generic refnum's saved session data may not define a class the engine
// does not know yet from the library and callback names it carries.
enum : int32 {
    kFlatFlag4502003 = 0x01,
    kFlatFlag6002054 = 0x04,
    kFlatFlag7004033 = 0x08,
    kFlatFlag6108003 = 0x20,
    kFlatFlag6001FFF = 0x40,
    kFlatFlagIgnoreBounds = 0x80,
    kFlatFlagFromPeer = 0x100,
};

// Layout thresholds of the flattened form ("below" lacks what the name says).
constexpr FlatVersion kFlatVerBoolean8 = 0x4502004;    // 1-byte Booleans, unpacked Boolean arrays
constexpr FlatVersion kFlatVerRefnumKinds = 0x6002000; // refnums stored by kind
constexpr FlatVersion kFlatVerVariant = 0x6002055;     // variants in their own record
constexpr FlatVersion kFlatVerSessionData = 0x7004032; // session data after a kind-26 refnum
constexpr FlatVersion kFlatVerNewWaveform = 0x7004034; // waveforms as their inner cluster

// Bytes of an array checked against the rest of the input before anything is
// allocated; the check is made for every array (see ReadArray).
constexpr int32 kFlatLargeArray = 0x20000;

constexpr MgErr kMgErrNoStringMemory = 1156;

// What one reader takes on the strength of the input's descriptors rather
// than of its bytes, per reader (one unflatten, variants inside included):
// the bytes it reserves beyond those the input holds (bounded and fixed
// capacities, element defaults, a variant's block), and the array elements it
// accepts that store no bytes at all (clusters of voids). Past the first the
// read fails as the allocation would have (1156 for a string, 74 for an
// array, 2 for a variant's block), past the second with 116. Parameters for
// tests and tuning, read when a reader is made; the defaults are below.
constexpr int32 kFlatReserveAllowance = 16 << 20;
constexpr int32 kFlatEmptyEltAllowance = 1 << 20;
void FlatSetReadAllowances(int32 reserveBytes, int32 emptyElts);
// The first allowance as it stands, for readers of other forms that build
// their values through this one (the bit-compacted form).
int32 FlatReadReserveAllowance();

FlatVersion FlatVersionForFlags(int32 flags);

class QXDataReader;
class QXDataWriter;

// ---- Entry points (big-endian; flags as for FlatVersionForFlags) -----------------

int32 FlatSizeEx(const TD* td, const void* data, int32 flags);
uInt8* FlattenDataEx(uInt8* dst, const TD* td, const void* data, int32 flags);
MgErr FlattenToLStr(LStrHandle* str, const TD* td, const void* data, int32 flags);
UHandle FlattenDataToHandle(UHandle h, const TD* td, const void* data, int32 flags);
// The bytes consumed, or size + 1 on failure (the value then partly built).
int32 UnflattenFromBuffer(const uInt8* base, int32 offset, const TD* td, void* dst, int32 size, int32 flags);
// As UnflattenFromBuffer; on failure the handles the partial value owns are
// freed and their variables cleared (the value stays valid: the empty value).
int32 UnflattenFromBufferOrFree(const uInt8* base, int32 offset, const TD* td, void* dst, int32 size, int32 flags);
// As UnflattenFromBufferOrFree, with what the read takes beyond the input's
// bytes on the strength of the descriptor (bounded and fixed capacities,
// element defaults) also bounded by *allowance, checked before anything is
// allocated; a read succeeds only within it and lowers *allowance by its
// charge (a null allowance: no bound but the reader's own). *over tells
// whether the read was refused for that bound, *readErr (optional) the
// reader's error (0 on success).
int32 UnflattenFromBufferWithin(const uInt8* base, int32 offset, const TD* td, void* dst, int32 size, int32 flags,
                                int64* allowance, bool* over, MgErr* readErr = nullptr);
// True on failure (a null or empty string fails); bytes left over are no error.
Bool32 UnflattenFromLStr(LStrHandle s, const TD* td, void* dst, int32 flags);
// Flags 0x01 when option bit 22 is set.
Bool32 UnflattenFromLStrOpts(LStrHandle s, const TD* td, void* dst, uInt32 options);

// One run of contiguous elements for FlattenArrayGather.
struct QxGatherRun {
    int32 count;
    const void* first;
};
// Writes an array header and the elements of the runs (the two halves of a
// ring); the address after the last byte.
uInt8* FlattenArrayGather(uInt8* dst, const TD* eltTD, int32 ndims, const int32* dims, int32 nruns,
                          const QxGatherRun* runs);

// Converts a descriptor in place to (toWordArray non-zero) or from the
// word-array form (the standard form read as native int16 words).
void BastardizeMutateTD(TD* td, int32 toWordArray);
void BastardizeMutate(TD* td, int32 toWordArray, int32 oldFlag);

extern "C" {
QX_EXPORT int32 FlatSize(const TD* td, const void* data) noexcept;
QX_EXPORT uInt8* FlattenData(uInt8* dst, const TD* td, const void* data) noexcept;
// Slot 503: the descriptor lies at offset in the block of types.
QX_CALLBACK Bool32 UnflattenFromLStrCode(LStrHandle s, UHandle types, int32 offset, void* dst, uInt32 options) noexcept;
}

struct GenCodeEntry;
// The registration list of the flattened form (slot 503) and of the handle
// locking routines (slots 489-491).
const GenCodeEntry* FlattenGenCodeList(int32* count);
