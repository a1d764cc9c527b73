// The header of a VI data space: the first 328 bytes of every data-space block,
// shared by the engine (VI objects, loading, linking, execution) and by the
// compiled code of fixture VIs, which reaches it through the offsets generated
// from this struct for assembly (qxdata/dataspace_offsets.inc in the build tree).
//
// The offsets of procTable (0, the word the code-proc messages and the compiled
// InitCodePtrs routine go through), typeMap (4, the word the data-space builder
// sets to the type map's handle), the linker-patchable slot (208), the word that
// loading clears for VIs saved before 0x5008007 (272) and the header size (328)
// are fixed by the stored VI format and by compiled code. The other fields keep
// the order in which the VI object fills them; their offsets are ours, asserted
// below so that a change shows up as a build failure in every user at once.
//
// Pointers and handles are 32-bit (the engine is an i386 program); the struct is
// plain data: no constructor, no virtuals, memcpy-able, read in place by code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct QXDataSpaceHeader {
    uint32_t procTable;      //   0 code-proc table of the compiled code (20 slots)
    uint32_t typeMap;        //   4 handle of the data space's type map
    uint32_t dsHandle;       //   8 the data space's own handle
    uint32_t vi;             //  12 the VI (VIRec*)
    uint32_t fpHeap;         //  16 front-panel heap handle (main data space only)
    uint32_t nextClone;      //  20 next parallel data space (chain starts at the main one)
    uint8_t signature[4];    //  24 "DATA"
    uint8_t debug;           //  28 bit 1 execFlags 0x20, bit 2 execFlags 0x8000
    uint8_t state;           //  29 cleared at init
    uint8_t setAtInit;       //  30 set to 1 at init
    uint8_t wantsUpdates;    //  31
    uint8_t panelFlags;      //  32 bit 0 viFlags 0x8000, bit 1 viFlags 0x40, bit 2 viFlags2 0x1000000
    uint8_t viFlag1000;      //  33 copy of viFlags 0x1000
    uint8_t multiThreaded;   //  34
    uint8_t priority;        //  35 copy of the VI's priority
    uint32_t inherited;      //  36 inherited by parallel data spaces from the main one
    uint32_t locks;          //  40 the data-space locks
    uint32_t self;           //  44 self pointer
    uint32_t path;           //  48 the VI's path (shared, not owned)
    uint32_t runQueue;       //  52 ExecQ
    uint32_t callerDS;       //  56
    uint32_t fpUpdateQueue;  //  60 shared by all data spaces of a VI
    uint32_t codeBlock;      //  64 copy of the code handle's block pointer
    uint32_t occurrence;     //  68
    uint32_t dsPtr;          //  72 DS pointer freed at disposal
    uint32_t dsSerial;       //  76
    uint8_t viEntry[32];     //  80 the VIEntry record that callers enter (execution system)
    uint8_t execArea[96];    // 112 further execution-system fields
    uint32_t linkedDS;       // 208 the one header slot the linker may patch with another data space
    uint8_t execArea2[60];   // 212 further execution-system fields
    uint32_t oldVersionWord; // 272 cleared by loading for VIs saved before 0x5008007
    uint8_t execArea3[52];   // 276 further execution-system fields
};

inline constexpr size_t kQXDataSpaceHeaderSize = 328;
inline constexpr uint8_t kQXDataSpaceSignature[4] = {'D', 'A', 'T', 'A'};
inline constexpr int kQXCodeProcSlots = 20;
inline constexpr int kQXCodeProcRun = 0;
inline constexpr int kQXCodeProcEntry = 16;
inline constexpr int kQXCodeProcInitCodePtrs = 17;

// The format's own offsets.
static_assert(offsetof(QXDataSpaceHeader, procTable) == 0);
static_assert(offsetof(QXDataSpaceHeader, typeMap) == 4);
static_assert(offsetof(QXDataSpaceHeader, linkedDS) == 208);
static_assert(offsetof(QXDataSpaceHeader, oldVersionWord) == 272);
static_assert(sizeof(QXDataSpaceHeader) == kQXDataSpaceHeaderSize);
// Ours: kept stable for the generated assembler offsets.
static_assert(offsetof(QXDataSpaceHeader, dsHandle) == 8);
static_assert(offsetof(QXDataSpaceHeader, vi) == 12);
static_assert(offsetof(QXDataSpaceHeader, fpHeap) == 16);
static_assert(offsetof(QXDataSpaceHeader, nextClone) == 20);
static_assert(offsetof(QXDataSpaceHeader, signature) == 24);
static_assert(offsetof(QXDataSpaceHeader, debug) == 28);
static_assert(offsetof(QXDataSpaceHeader, priority) == 35);
static_assert(offsetof(QXDataSpaceHeader, inherited) == 36);
static_assert(offsetof(QXDataSpaceHeader, self) == 44);
static_assert(offsetof(QXDataSpaceHeader, path) == 48);
static_assert(offsetof(QXDataSpaceHeader, callerDS) == 56);
static_assert(offsetof(QXDataSpaceHeader, codeBlock) == 64);
static_assert(offsetof(QXDataSpaceHeader, dsSerial) == 76);
static_assert(offsetof(QXDataSpaceHeader, viEntry) == 80);
static_assert(alignof(QXDataSpaceHeader) == 4);
static_assert(std::is_standard_layout_v<QXDataSpaceHeader> && std::is_trivially_copyable_v<QXDataSpaceHeader>);
