// Object heaps: small allocators that live inside one relocatable AZ handle,
// with object lists and heap references on top.
//
// Objects are addressed by their offset from the start of the handle, never
// by pointer, so the memory manager may move the handle whenever the heap
// grows. Pointers into a heap (*heap + offset) are valid only until the next
// call that may grow it (NewObject, SetObjSize, ObjListInsert, GrowObjHeap).
//
// Locking: the list of all heaps has a lock of its own, so heaps may be
// created and disposed from any thread. Everything else on one heap (its
// objects, lists, references and scratch levels) is the owner's to
// serialise; the heap takes no lock for it.
//
// Callers' bad arguments (null or dead heaps, offsets that are not live
// objects of the heap, negative sizes) get a warning and the documented
// failure result; they never touch memory outside the heap.
#pragma once

#include <cstddef>

#include "qxtypes.h"

struct ObjScratchStack;
struct ObjHeapRef;

// The heap header at the start of the handle. Pointer fields are 4 bytes on
// the target (i386).
struct ObjHeap {
    int32 flags;
    int32 kind;               // four-character tag given by the creator
    int32 extension;          // data offset of the extension object, 0 when none
    ObjHeap** nextHeap;       // stays null: the list of all heaps is kept outside the moving handles
    int32 firstBlock;         // offset of the first block, right after this header
    int32 freeList;           // offset of the first free block, 0 when none
    ObjScratchStack* scratch; // the heap's scratch stack, null when none
    int32 end;                // offset of the heap's last byte
    ObjHeapRef* refs;         // first heap reference on this heap
};
using ObjHeapP = ObjHeap*;
using ObjHeapHandle = ObjHeap**;

static_assert(sizeof(void*) == 4, "object heaps keep 4-byte pointers in their header");
static_assert(offsetof(ObjHeap, flags) == 0 && offsetof(ObjHeap, kind) == 4 && offsetof(ObjHeap, extension) == 8);
static_assert(offsetof(ObjHeap, nextHeap) == 12 && offsetof(ObjHeap, firstBlock) == 16);
static_assert(offsetof(ObjHeap, freeList) == 20 && offsetof(ObjHeap, scratch) == 24);
static_assert(offsetof(ObjHeap, end) == 28 && offsetof(ObjHeap, refs) == 32 && sizeof(ObjHeap) == 36);

// Heap flags.
constexpr int32 kOHScratchOffsets = 0x10;     // scratch records hold object offsets
constexpr int32 kOHScratchComplement = 0x20;  // scratch records hold ~offset with bit 0 clear
constexpr int32 kOHDeferredFrees = 0x100;     // freed blocks are only marked
constexpr int32 kOHFreeListStale = 0x200;     // a block was freed in deferred mode
constexpr int32 ohUpdatingStructure = 0x2000; // an operation is rearranging blocks

// Block layout: size word (bit 0 free, bit 1 object 2 bytes shorter than the
// data area), then for a used block the scratch word and the tag; the
// object's data begins kObjBlockHeader bytes past the block.
constexpr int32 objFreeMask = 0x1;
constexpr int32 kObjShortMask = 0x2;
constexpr int32 kObjBlockHeader = 12;

// A record that becomes null when its heap is disposed. Zero it before the
// first ObjHeapRefSet.
struct ObjHeapRef {
    ObjHeapHandle heap;
    ObjHeapRef* next;
};

// Scratch levels: a stack of nodes, level 0 at the bottom.
struct ObjScratchNode {
    int32 value;
    int32 level;
    ObjScratchNode* next; // one level down
    ObjScratchNode* prev; // one level up
};
struct ObjScratchStack {
    ObjScratchNode* first;
    ObjScratchNode* top;
};

// Heaps.
ObjHeapHandle NewObjHeap(int32 room, int32 kind, int32 extSize, int32 extTag);
void DisposeObjHeap(ObjHeapHandle heap);
MgErr GrowObjHeap(ObjHeapHandle heap, int32 amount);

// Objects.
int32 NewObject(ObjHeapHandle heap, int32 size, int32 tag);
void DisposeObject(ObjHeapHandle heap, int32 offset);
int32 GetObjSize(ObjHeapHandle heap, int32 offset);
int32 SetObjSize(ObjHeapHandle heap, int32* offset, int32 size); // 0 done, 1 invalid/damaged, 2 out of memory
void ClearObj(ObjHeapHandle heap, int32 offset);

// The block layer.
int32 NewOHBlock(ObjHeapHandle heap, int32 size);
void DisposeBlock(ObjHeapHandle heap, int32 block);
void InsertFreeOHBlock(ObjHeapHandle heap, int32 block);

// Object lists: {int32 count, count int32 elements, spare room}.
MgErr ObjListInsert(ObjHeapHandle heap, int32* list, int32 value, int32 index);
int32 ObjListRemove(ObjHeapHandle heap, int32 list, int32 index);
int32 ObjListFind(ObjHeapHandle heap, int32 list, int32 value);
bool ObjListSearch(ObjHeapHandle heap, int32 list, int32 value);

// Heap references.
void ObjHeapRefSet(ObjHeapRef* ref, ObjHeapHandle heap);
void ObjHeapRefClear(ObjHeapRef* ref);
ObjHeapHandle ObjHeapRefGet(const ObjHeapRef* ref);

// Our own additions for owners, checks and tests.
//  - ObjHeapIsLive: true for a heap on the list of all heaps.
//  - ObjHeapObjectTag: the tag of a live object, 0 when the offset is none.
//  - ObjHeapNextObject: the live object after offset (0 starts), 0 at the end;
//    walks the blocks in address order.
//  - ObjHeapCheck: 0 when the blocks tile the heap and the free list is
//    sound (ordered, inside the heap, only free blocks), else kMgErrGeneric.
bool ObjHeapIsLive(ObjHeapHandle heap);
int32 ObjHeapObjectTag(ObjHeapHandle heap, int32 offset);
int32 ObjHeapNextObject(ObjHeapHandle heap, int32 offset);
MgErr ObjHeapCheck(ObjHeapHandle heap);

// Scratch levels (active while the heap's flags hold 0x10 or 0x20).
//  - ObjHeapScratchLevel: raises the heap's scratch stack to level (creating
//    it on first need) and stores value in its top node; the high 16 bits of
//    that value are the heap's scratch mode.
//  - ObjHeapScratchDepth: level of the heap's top node + 1, 0 without nodes.
//  - ObjScratchRecord: the value an object holds for a level: its scratch
//    word for levels 0 and 1 (when it holds no stack), else its node at that
//    level; false when there is none.
void ObjHeapScratchLevel(ObjHeapHandle heap, int32 level, int32 value);
int32 ObjHeapScratchDepth(ObjHeapHandle heap);
bool ObjScratchRecord(ObjHeapHandle heap, int32 offset, int32 level, int32* value);
