// The compiled-code interface: the layout of a VI's code resource once loaded
// (the CodeEntry header, the CodeEnd trailer and the patch list) and its
// preparation: the resource is copied into a block of executable memory,
// checked, bound to the engine's run-time routines and sealed read+execute.
//
// A code block is handed out as a handle: dereferencing it once gives the
// block's first byte, so the VI's code handle and the data spaces' code-block
// word read it like any handle. Only the functions below create, measure and
// free it.
//
// Code resource (little-endian):
//   header, 32 bytes:  0 InitCodePtrs offset, 4 platform tag, 8 patch-list
//     offset (0: none), 12 the block's address (engine), 16 old tag position,
//     20 verifier "code", 24 the VI (engine), 28 CodeEnd offset
//   CodeEnd trailer, 20 bytes: 0 verifier "CODE", 4 the VI, 8 the address of
//     GenCodeCallbackTable, 12 the loader's companion value (all engine),
//     16 back offset (equal to the header's CodeEnd offset)
//   patch list: 8-byte records up to one whose first word is 0:
//     call site {offset of the 4 bytes to write, routine index 0..771};
//     relocation block {base, -1, uint16 group count, per group a uint16
//     count and that many uint16 offsets, the uint16 part padded to 8};
//     group g relocates the words at g * 65536 + offset; base 1 means never
//     relocated, and the engine stores the block's address there afterwards.
#pragma once

#include <cstddef>
#include <type_traits>

#include "qxtypes.h"

class VIRec;

struct QXCodeEntryHeader {
    uInt32 initCodePtrs; //  0 offset of the compiled InitCodePtrs routine
    uInt32 platformTag;  //  4 "i386" in the current layout
    uInt32 patchList;    //  8 offset of the patch list, 0 for none
    uInt32 self;         // 12 set to the block's address
    uInt32 oldTag;       // 16 the platform tag of the old layout
    uInt32 verifier;     // 20 "code"
    uInt32 vi;           // 24 set to the VI
    uInt32 codeEnd;      // 28 offset of the CodeEnd trailer
};
static_assert(offsetof(QXCodeEntryHeader, initCodePtrs) == 0 && offsetof(QXCodeEntryHeader, platformTag) == 4 &&
              offsetof(QXCodeEntryHeader, patchList) == 8 && offsetof(QXCodeEntryHeader, self) == 12 &&
              offsetof(QXCodeEntryHeader, oldTag) == 16 && offsetof(QXCodeEntryHeader, verifier) == 20 &&
              offsetof(QXCodeEntryHeader, vi) == 24 && offsetof(QXCodeEntryHeader, codeEnd) == 28);
static_assert(sizeof(QXCodeEntryHeader) == 32 && std::is_standard_layout_v<QXCodeEntryHeader>);

struct QXCodeEndTrailer {
    uInt32 verifier;      //  0 "CODE"
    uInt32 vi;            //  4 set to the VI
    uInt32 callbackTable; //  8 set to the address of GenCodeCallbackTable
    uInt32 companion;     // 12 set to the loader's companion value
    uInt32 backOffset;    // 16 equal to the header's CodeEnd offset
};
static_assert(offsetof(QXCodeEndTrailer, verifier) == 0 && offsetof(QXCodeEndTrailer, vi) == 4 &&
              offsetof(QXCodeEndTrailer, callbackTable) == 8 && offsetof(QXCodeEndTrailer, companion) == 12 &&
              offsetof(QXCodeEndTrailer, backOffset) == 16);
static_assert(sizeof(QXCodeEndTrailer) == 20 && std::is_standard_layout_v<QXCodeEndTrailer>);

constexpr uInt32 kQXCodeVerifier = FourCC("code");
constexpr uInt32 kQXCodeEndVerifier = FourCC("CODE");
constexpr uInt32 kQXCodePlatformTag = FourCC("i386");
constexpr int32 kQXCodePatchRecordSize = 8;
constexpr uInt32 kQXCodeRelocMark = 0xFFFFFFFF;  // second word of a relocation block
constexpr uInt32 kQXCodeRelocNeverBase = 1;      // base of a block never relocated
constexpr uInt32 kQXCodeRelocPageSize = 0x10000; // bytes one relocation group covers
// VI flags a code resource with a bad patch list leaves set: broken code
// (0x10000) and the patch failure (0x80000). The VI cannot run.
constexpr uInt32 kQXVIFlagsCompileBad = 0x90000;

// What the loader passes with the code: the VI that owns it and the companion
// value stored in the trailer.
struct QXCodeLoaderRecord {
    VIRec* vi;
    uInt32 companion;
};

// A new code block holding a copy of size bytes: writable, not yet runnable.
// 1 for null bytes, 74 for a size below the header's, 2 when memory is short.
MgErr NewCodeBlock(const uChar* bytes, int32 size, UHandle* codeOut);

// Checks and binds a code block and makes it runnable (read+execute).
// Everything the resource says is checked before the first byte is written:
// the CodeEnd and InitCodePtrs offsets, every patch record (call sites after
// the header and clear of the trailer and the patch list, routine indices
// 0..771, relocated words inside the block and clear of the same ranges).
// A bad record is reported ("qxrt patch out of range: ofst=0x%lx", "qxrt index
// out of range: idx=%ld", ...) as a compiler-error alert, sets the options
// record's patch-error flag and the VI's compile-bad flags, and the block is
// left exactly as it was and not runnable: 74. A wrong verifier in the header
// or trailer, or a trailer whose back offset differs, is only reported.
// A VI that is already compile-bad gets its header words written and nothing
// patched; the block stays writable and not runnable (0). The record may be
// null (no VI, companion 0). 1 for a handle that is not a code block, 42 when
// the block's protection cannot change.
MgErr PrepareCodeResource(UHandle code, const QXCodeLoaderRecord* loaderRecord);

// NewCodeBlock and PrepareCodeResource in one; on failure nothing is kept and
// *codeOut is null.
MgErr LoadCodeResource(const uChar* bytes, int32 size, const QXCodeLoaderRecord* loaderRecord, UHandle* codeOut);

// Frees a code block; 1 (and nothing freed) when code is not one.
MgErr DisposeCodeBlock(UHandle code);
// Whether code is a live code block.
bool IsCodeBlock(UHandle code);
// The resource's size in bytes (0 for anything but a code block).
int32 CodeBlockSize(UHandle code);
// Whether the block has been prepared and sealed read+execute.
bool CodeBlockRunnable(UHandle code);

// Applies a patch list to code of length bytes in writable memory (patchList
// points into it). Checks the whole list first and writes nothing when any
// record is bad; reports every bad record. True on failure.
bool PatchCodeCallbacks(const uChar* patchList, uChar* code, int32 length);

// Patch errors are shown as alerts (WAlert) unless suppressed.
void SetCodePatchAlertsSuppressed(bool suppressed);
