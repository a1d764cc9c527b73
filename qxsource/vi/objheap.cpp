// Object heaps: the heap header, the block layer (first-fit allocation from
// an offset-ordered free list, immediate merging of freed neighbours,
// growth), objects on top of it, and heap references.
//
// Calls the memory manager (the AZ handle that holds each heap) and the
// debug reports; the scratch levels live in objscratch.cpp, object lists in
// objlist.cpp.
//
// Locking: the set of all heaps is guarded by gHeapsLock, so heaps may be
// created and disposed from any thread. It is kept outside the heaps'
// handles: a handle moves whenever its owner grows it, so no thread other
// than the owner may write into it. Everything inside one heap, its
// reference list included, is serialised by the heap's owner.
//
// Invariants of a sound heap:
//   1. Blocks tile the heap from firstBlock to end + 1; every size is a
//      multiple of 4; a used block is at least 12 bytes and carries a
//      positive tag; a free 4-byte block (a fragment) is never listed.
//   2. The free list holds free blocks of 8 bytes or more, in increasing
//      offset order, every one inside the heap.
//   3. Outside deferred-free mode, freeing merges a block with free
//      neighbours that are adjacent or separated only by a fragment.
//   4. ohUpdatingStructure is set exactly while a public operation
//      rearranges blocks.
// A free-list entry that breaks invariant 2 is damage: a fatal report.

#include "qxsource/vi/objheap.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/vi/objheapint.h"

using namespace objheap;

namespace {

constexpr int32 kHeaderSize = int32(sizeof(ObjHeap));
// The largest object we hand out: growth arithmetic stays well inside int32.
constexpr int32 kMaxObjectSize = 0x3FFFFF00;
constexpr int32 kGrowthCap = 65536;

std::mutex gHeapsLock;                               // constexpr-constructed
std::unordered_set<ObjHeapHandle>* gHeaps = nullptr; // made on first heap, freed with the last

bool IsListedHeap(ObjHeapHandle heap) {
    std::lock_guard hold(gHeapsLock);
    return gHeaps && gHeaps->count(heap) != 0;
}

// Sets ohUpdatingStructure for the life of a public operation that
// rearranges blocks; a flag already set means two callers share the heap.
class StructureGuard {
public:
    explicit StructureGuard(ObjHeapHandle heap) : mHeap(heap) {
        if ((*heap)->flags & ohUpdatingStructure) {
            DWarn("ObjHeapP: ohUpdatingStructure already set");
            return;
        }
        (*heap)->flags |= ohUpdatingStructure;
        mSet = true;
    }
    ~StructureGuard() {
        if (mSet) (*mHeap)->flags &= ~ohUpdatingStructure;
    }
    StructureGuard(const StructureGuard&) = delete;
    StructureGuard& operator=(const StructureGuard&) = delete;

private:
    ObjHeapHandle mHeap;
    bool mSet = false;
};

// Bytes of the block that holds an object of size bytes (int64: callers'
// sizes may be near the int32 limit).
int64 BlockNeed(int64 size) {
    return ((((size + 1) & ~int64(1)) + kObjBlockHeader) + 3) & ~int64(3);
}
int32 ShortBit(int32 size) {
    return (Round2(size) & 2) ? kObjShortMask : 0;
}
int32 ObjSizeOfBlock(ObjHeapHandle h, int32 block) {
    return BlockSize(h, block) - kObjBlockHeader - ((Word(h, block) & kObjShortMask) ? 2 : 0);
}

// Invariant 2 for one free-list entry.
bool FreeEntrySound(ObjHeapHandle h, int32 e) {
    ObjHeapP p = *h;
    if (e < p->firstBlock || (e & 3) || e > p->end - 7) return false;
    int32 w = Word(h, e);
    int32 s = w & ~3;
    return (w & objFreeMask) && s >= 8 && int64(e) + s - 1 <= p->end;
}
// Free-list walks are bounded by the most entries a sound heap can hold.
int32 MaxFreeEntries(ObjHeapHandle h) {
    return ((*h)->end + 1 - (*h)->firstBlock) / 8 + 1;
}

void LinkAfter(ObjHeapHandle h, int32 prev, int32 block) {
    if (prev)
        SetWord(h, prev + 4, block);
    else
        (*h)->freeList = block;
}

// A block start inside the heap whose size word fits the heap.
bool BlockFits(ObjHeapHandle h, int32 block) {
    ObjHeapP p = *h;
    if (block < p->firstBlock || (block & 3) || block > p->end - 3) return false;
    int32 s = BlockSize(h, block);
    return s >= 4 && int64(block) + s - 1 <= p->end;
}

// ---- the block layer (callers hold the structure guard) --------------------

void InsertFreeCore(ObjHeapHandle h, int32 i) {
    int32 b = BlockSize(h, i);
    if (i < (*h)->firstBlock || b < 4 || int64(i) + b - 1 > (*h)->end) {
        DAbort("InsertFreeOHBlock heap appears to be insane");
        return;
    }
    SetWord(h, i, b | objFreeMask);
    // A fragment right behind the block joins it.
    int32 j = i + b;
    if (j <= (*h)->end - 3 && Word(h, j) == (4 | objFreeMask)) {
        b += 4;
        SetWord(h, i, b | objFreeMask);
    }
    // p: the last listed block before i; pp: the one before p; n: the first after i.
    int32 p = 0, n = (*h)->freeList;
    for (int32 steps = MaxFreeEntries(h); n && n < i; n = Word(h, n + 4)) {
        if (!FreeEntrySound(h, n) || --steps < 0) {
            DAbort("InsertFreeOHBlock heap appears to be insane");
            return;
        }
        p = n;
    }
    if (n && !FreeEntrySound(h, n)) {
        DAbort("InsertFreeOHBlock heap appears to be insane");
        return;
    }
    if (n == i) { // already listed: linking it again would make a loop
        DWarnInternal("InsertFreeOHBlock:: Internal sizes not what we expect");
        return;
    }
    int32 pEnd = p ? p + BlockSize(h, p) : 0;
    int32 iEnd = i + b;
    if (p && pEnd > i) DWarnInternal("InsertFreeOHBlock block sizes are not what we expect");
    if (n && n < iEnd) DWarnInternal("InsertFreeOHBlock::block sizes not what we expect");
    bool pAdjacent = p && i - pEnd >= 0 && i - pEnd <= 4;
    bool nAdjacent = n && n - iEnd >= 0 && n - iEnd <= 4;
    if (pAdjacent) {
        if (nAdjacent) {
            SetWord(h, p, (n + BlockSize(h, n) - p) | objFreeMask);
            SetWord(h, p + 4, Word(h, n + 4));
        } else {
            SetWord(h, p, (iEnd - p) | objFreeMask);
        }
    } else if (nAdjacent) {
        SetWord(h, i, (n + BlockSize(h, n) - i) | objFreeMask);
        SetWord(h, i + 4, Word(h, n + 4));
        LinkAfter(h, p, i);
    } else if (b > 4) {
        SetWord(h, i + 4, n);
        LinkAfter(h, p, i);
    }
}

MgErr GrowCore(ObjHeapHandle h, int64 amount) {
    int64 amt = (amount + 3) & ~int64(3);
    if (amt <= 0) return amount < 0 ? kMgErrArg : kMgErrNone;
    int64 oldSize = int64((*h)->end) + 1;
    if (oldSize + amt > INT32_MAX) return kMgErrMemFull;
    if (AZSetHandleSize(reinterpret_cast<UHandle>(h), int32(oldSize + amt)) != kMgErrNone) return kMgErrMemFull;
    int32 at = int32(oldSize);
    SetWord(h, at, int32(amt) | objFreeMask);
    (*h)->end = int32(oldSize + amt - 1);
    InsertFreeCore(h, at);
    return kMgErrNone;
}

int32 NewOHBlockCore(ObjHeapHandle h, int32 size) {
    int64 need64 = BlockNeed(size);
    if (need64 > INT32_MAX) return 0;
    int32 need = int32(need64);
    if ((*h)->flags & kOHDeferredFrees) DWarnInternal("Allocating while free list may be stale.");
    int32 prev = 0;
    int32 steps = MaxFreeEntries(h);
    for (int32 cur = (*h)->freeList; cur; prev = cur, cur = Word(h, cur + 4)) {
        if (!FreeEntrySound(h, cur) || --steps < 0) {
            DAbort("NewOHBlock heap is insane");
            return 0;
        }
        int32 bs = BlockSize(h, cur);
        if (bs < need) continue;
        int32 next = Word(h, cur + 4);
        int32 rest = bs - need;
        if (rest < 8) {
            LinkAfter(h, prev, next);
            if (rest == 4) SetWord(h, cur + need, 4 | objFreeMask);
        } else {
            SetWord(h, cur + need, rest | objFreeMask);
            SetWord(h, cur + need + 4, next);
            LinkAfter(h, prev, cur + need);
        }
        SetWord(h, cur, need | ShortBit(size));
        std::memset(At(h, cur + 4), 0, size_t(need - 4));
        return cur;
    }
    return 0;
}

void DisposeBlockCore(ObjHeapHandle h, int32 block) {
    if (!block) {
        DWarn("DisposeBlock: invalid tBlock");
        return;
    }
    int32 w = Word(h, block);
    if (w & objFreeMask) {
        DWarn("DisposeBlock: tBlock has objFreeMask");
        return;
    }
    SetWord(h, block, (w | objFreeMask) & ~kObjShortMask);
    if ((*h)->flags & kOHDeferredFrees) {
        (*h)->flags |= kOHFreeListStale;
        return;
    }
    InsertFreeCore(h, block);
}

int32 NewObjectCore(ObjHeapHandle h, int32 size, int32 tag) {
    int32 block = NewOHBlockCore(h, size);
    if (!block) {
        int64 g = std::min<int64>(int64((*h)->end) + 1, kGrowthCap);
        // The last try asks for the whole block, so that a success fits.
        const int64 tries[] = {int64(size) + g, int64(size) + g / 2, BlockNeed(size)};
        bool grown = false;
        for (size_t t = 0; t < std::size(tries) && !grown; ++t) {
            if (GrowCore(h, tries[t]) == kMgErrNone) {
                grown = true;
                if (t > 0) MemClearFailure();
            }
        }
        if (!grown) return 0;
        block = NewOHBlockCore(h, size);
        if (!block) return 0;
    }
    SetWord(h, block + 8, tag);
    int32 offset = block + kObjBlockHeader;
    if (ScratchActive(h)) ScratchNote(h, offset);
    return offset;
}

void DisposeObjectCore(ObjHeapHandle h, int32 offset) {
    int32 block = offset - kObjBlockHeader;
    SetWord(h, block + 8, 0);
    ScratchRelease(h, block);
    DisposeBlockCore(h, block);
}

// Grows an object in place, into the free space before it, or by moving it.
int32 GrowObjectCore(ObjHeapHandle h, int32* offset, int32 size, int32 need) {
    int32 b = *offset - kObjBlockHeader;
    int32 c = BlockSize(h, b);
    int32 oldObjSize = ObjSizeOfBlock(h, b);
    // f: the first listed free block after the object; p before it, pp before p.
    int32 pp = 0, p = 0, f = (*h)->freeList;
    for (int32 steps = MaxFreeEntries(h); f && f < b; f = Word(h, f + 4)) {
        if (!FreeEntrySound(h, f) || --steps < 0) {
            DAbort("SetObjSize block is outside bounds of heap");
            return 1;
        }
        pp = p;
        p = f;
    }
    if (f && !FreeEntrySound(h, f)) {
        DAbort("SetObjSize block is outside bounds of heap");
        return 1;
    }
    int32 objEnd = b + c;
    bool fAdjacent = f && (f == objEnd || f == objEnd + 4);
    int32 fEnd = fAdjacent ? f + BlockSize(h, f) : objEnd;
    int32 newBlock = 0, rest = 0;
    if (fAdjacent && fEnd - b >= need) {
        LinkAfter(h, p, Word(h, f + 4));
        newBlock = b;
        rest = fEnd - b - need;
    } else if (p && b - (p + BlockSize(h, p)) >= 0 && b - (p + BlockSize(h, p)) <= 4 && fEnd - p >= need) {
        LinkAfter(h, pp, fAdjacent ? Word(h, f + 4) : f);
        int32 scratch = Word(h, b + 4), tag = Word(h, b + 8);
        std::memmove(At(h, p + kObjBlockHeader), At(h, b + kObjBlockHeader), size_t(c - kObjBlockHeader));
        SetWord(h, p + 4, scratch);
        SetWord(h, p + 8, tag);
        newBlock = p;
        rest = fEnd - p - need;
    } else {
        int32 moved = NewObjectCore(h, Round2(size), Word(h, b + 8));
        if (!moved) return 2;
        std::memcpy(At(h, moved), At(h, *offset), size_t(oldObjSize));
        DisposeObjectCore(h, *offset);
        *offset = moved;
        return 0;
    }
    if (rest < 0) {
        DAbort("SetObjSize:: block has insane size");
        return 1;
    }
    SetWord(h, newBlock, need | ShortBit(size));
    // Everything past the old object is new to it and reads zero.
    std::memset(At(h, newBlock + kObjBlockHeader + oldObjSize), 0, size_t(need - kObjBlockHeader - oldObjSize));
    if (rest > 0) {
        SetWord(h, newBlock + need, rest);
        InsertFreeCore(h, newBlock + need);
    }
    *offset = newBlock + kObjBlockHeader;
    return 0;
}

int32 SetObjSizeCore(ObjHeapHandle h, int32* offset, int32 size) {
    int32 b = *offset - kObjBlockHeader;
    int32 c = BlockSize(h, b);
    int32 need = int32(BlockNeed(size));
    int32 oldObjSize = ObjSizeOfBlock(h, b);
    if (need > c) return GrowObjectCore(h, offset, size, need);
    SetWord(h, b, need | ShortBit(size));
    if (Round2(size) > oldObjSize) std::memset(At(h, *offset + oldObjSize), 0, size_t(Round2(size) - oldObjSize));
    if (need < c) {
        SetWord(h, b + need, c - need);
        InsertFreeCore(h, b + need);
    }
    return 0;
}

} // namespace

namespace objheap {

bool HeapLooksSound(ObjHeapHandle heap) {
    if (!heap) return false;
    auto uh = reinterpret_cast<UHandle>(heap);
    if (AZCheckHandle(uh) != kMgErrNone || !*heap) return false;
    int32 size = AZGetHandleSize(uh);
    ObjHeapP p = *heap;
    return size >= kHeaderSize + 4 && p->firstBlock == kHeaderSize && p->end == size - 1 && p->freeList >= 0 &&
           p->freeList <= p->end;
}

bool IsLiveObject(ObjHeapHandle heap, int32 offset) {
    if (offset <= kObjBlockHeader) return false;
    int32 block = offset - kObjBlockHeader;
    if (!BlockFits(heap, block)) return false;
    return !(Word(heap, block) & objFreeMask) && BlockSize(heap, block) >= kObjBlockHeader && Word(heap, block + 8) > 0;
}

} // namespace objheap

// ---- heaps -----------------------------------------------------------------

ObjHeapHandle NewObjHeap(int32 room, int32 kind, int32 extSize, int32 extTag) {
    if (room < 0 || extSize < 0 || room > kMaxObjectSize || extSize > kMaxObjectSize) {
        DWarn("NewObjHeap called with invalid parameters");
        return nullptr;
    }
    int32 freeBytes = Round4(room) + Round4(extSize) + 2 * kObjBlockHeader;
    auto heap = reinterpret_cast<ObjHeapHandle>(AZNewHClr(kHeaderSize + freeBytes));
    if (!heap) return nullptr;
    ObjHeapP p = *heap;
    p->kind = kind;
    p->firstBlock = kHeaderSize;
    p->freeList = kHeaderSize;
    p->end = kHeaderSize + freeBytes - 1;
    SetWord(heap, kHeaderSize, freeBytes | objFreeMask);
    if (extSize != 0) {
        int32 ext = NewObject(heap, Round4(extSize), extTag);
        if (!ext) {
            DWarn("NewObjHeap: couldn't allocate heap extension object");
            ScratchDisposeAll(*heap);
            AZDisposeHandle(reinterpret_cast<UHandle>(heap));
            return nullptr;
        }
        (*heap)->extension = ext;
    }
    try {
        std::lock_guard hold(gHeapsLock);
        if (!gHeaps) gHeaps = new std::unordered_set<ObjHeapHandle>;
        gHeaps->insert(heap);
    } catch (const std::bad_alloc&) {
        AZDisposeHandle(reinterpret_cast<UHandle>(heap));
        return nullptr;
    }
    return heap;
}

void DisposeObjHeap(ObjHeapHandle heap) {
    if (!heap) return;
    {
        std::lock_guard hold(gHeapsLock);
        if (!gHeaps || !gHeaps->erase(heap)) heap = nullptr;
        if (gHeaps && gHeaps->empty()) {
            delete gHeaps;
            gHeaps = nullptr;
        }
    }
    if (!heap) {
        DWarnInternal("DisposeObjHeap: unknown heap");
        return;
    }
    // Holders of references find their heap gone.
    for (ObjHeapRef* r = (*heap)->refs; r;) {
        ObjHeapRef* next = r->next;
        r->heap = nullptr;
        r->next = nullptr;
        r = next;
    }
    (*heap)->refs = nullptr;
    ScratchDisposeAll(*heap);
    AZDisposeHandle(reinterpret_cast<UHandle>(heap));
}

bool ObjHeapIsLive(ObjHeapHandle heap) {
    return heap && IsListedHeap(heap);
}

MgErr GrowObjHeap(ObjHeapHandle heap, int32 amount) {
    if (!HeapLooksSound(heap) || amount < 0) {
        DWarn("GrowObjHeap called with invalid parameters");
        return kMgErrArg;
    }
    StructureGuard guard(heap);
    return GrowCore(heap, amount);
}

// ---- the block layer -------------------------------------------------------

int32 NewOHBlock(ObjHeapHandle heap, int32 size) {
    if (!HeapLooksSound(heap) || size < 0) {
        DWarn("NewOHBlock called with invalid parameters");
        return 0;
    }
    StructureGuard guard(heap);
    return NewOHBlockCore(heap, size);
}

void DisposeBlock(ObjHeapHandle heap, int32 block) {
    if (!HeapLooksSound(heap) || (block && !BlockFits(heap, block))) {
        DWarn("DisposeBlock: invalid tBlock");
        return;
    }
    StructureGuard guard(heap);
    DisposeBlockCore(heap, block);
}

void InsertFreeOHBlock(ObjHeapHandle heap, int32 block) {
    if (!HeapLooksSound(heap) || !BlockFits(heap, block)) {
        DWarn("InsertFreeOHBlock called with invalid parameters");
        return;
    }
    StructureGuard guard(heap);
    InsertFreeCore(heap, block);
}

// ---- objects ---------------------------------------------------------------

int32 NewObject(ObjHeapHandle heap, int32 size, int32 tag) {
    if (!heap || size < 0 || tag <= 0 || !HeapLooksSound(heap)) {
        DWarn("Invalid arguments passed to NewObject");
        return 0;
    }
    if (size > kMaxObjectSize) return 0; // no handle of that size can be had
    StructureGuard guard(heap);
    return NewObjectCore(heap, size, tag);
}

void DisposeObject(ObjHeapHandle heap, int32 offset) {
    if (!heap || !offset || !HeapLooksSound(heap) || offset <= kObjBlockHeader ||
        !BlockFits(heap, offset - kObjBlockHeader)) {
        DWarn("DisposeObject called with invalid parameters");
        return;
    }
    if (Word(heap, offset - kObjBlockHeader) & objFreeMask) {
        DWarn("DisposeBlock: tBlock has objFreeMask");
        return;
    }
    if (!IsLiveObject(heap, offset)) {
        DWarn("DisposeObject called with invalid parameters");
        return;
    }
    StructureGuard guard(heap);
    DisposeObjectCore(heap, offset);
}

int32 GetObjSize(ObjHeapHandle heap, int32 offset) {
    if (!heap || !offset || !HeapLooksSound(heap) || !IsLiveObject(heap, offset)) {
        DWarn("GetObjSize called with invalid parameters");
        return 0;
    }
    return ObjSizeOfBlock(heap, offset - kObjBlockHeader);
}

int32 SetObjSize(ObjHeapHandle heap, int32* offset, int32 size) {
    if (!heap || !offset || !*offset || size < 0 || !HeapLooksSound(heap) || !IsLiveObject(heap, *offset)) {
        DWarn("SetObjSize called with invalid parameters");
        return 1;
    }
    if (size > kMaxObjectSize) return 2;
    StructureGuard guard(heap);
    int32 result = SetObjSizeCore(heap, offset, size);
    if (result == 0 && ScratchActive(heap)) ScratchNote(heap, *offset);
    return result;
}

void ClearObj(ObjHeapHandle heap, int32 offset) {
    if (!heap || !offset || !HeapLooksSound(heap) || !IsLiveObject(heap, offset)) {
        DWarn("ClearObj called with invalid parameters");
        return;
    }
    int32 n = BlockSize(heap, offset - kObjBlockHeader) - kObjBlockHeader;
    if (n < 0) {
        DAbort("ClearObj::Heaps block size is invalid");
        return;
    }
    std::memset(At(heap, offset), 0, size_t(n));
}

int32 ObjHeapObjectTag(ObjHeapHandle heap, int32 offset) {
    if (!HeapLooksSound(heap) || !IsLiveObject(heap, offset)) return 0;
    return Word(heap, offset - 4);
}

int32 ObjHeapNextObject(ObjHeapHandle heap, int32 offset) {
    if (!HeapLooksSound(heap)) return 0;
    int32 block = (*heap)->firstBlock;
    if (offset) {
        if (!IsLiveObject(heap, offset)) return 0;
        block = offset - kObjBlockHeader + BlockSize(heap, offset - kObjBlockHeader);
    }
    while (block <= (*heap)->end) {
        if (!BlockFits(heap, block)) return 0; // damaged: the walk ends
        if (!(Word(heap, block) & objFreeMask)) return block + kObjBlockHeader;
        block += BlockSize(heap, block);
    }
    return 0;
}

MgErr ObjHeapCheck(ObjHeapHandle heap) {
    if (!HeapLooksSound(heap)) return kMgErrGeneric;
    std::vector<int32> freeBlocks; // free blocks of 8 bytes or more, in address order
    int32 block = (*heap)->firstBlock;
    while (block <= (*heap)->end) {
        if (!BlockFits(heap, block)) return kMgErrGeneric;
        int32 w = Word(heap, block), s = w & ~3;
        if (w & objFreeMask) {
            if (s >= 8) freeBlocks.push_back(block);
        } else if (s < kObjBlockHeader || Word(heap, block + 8) <= 0) {
            return kMgErrGeneric;
        }
        block += s;
    }
    if (block != (*heap)->end + 1) return kMgErrGeneric;
    size_t listed = 0;
    int32 last = 0;
    for (int32 e = (*heap)->freeList; e; e = Word(heap, e + 4)) {
        if (e <= last || !FreeEntrySound(heap, e) || !std::binary_search(freeBlocks.begin(), freeBlocks.end(), e))
            return kMgErrGeneric;
        last = e;
        ++listed;
    }
    bool deferred = (*heap)->flags & (kOHDeferredFrees | kOHFreeListStale);
    return deferred || listed == freeBlocks.size() ? kMgErrNone : kMgErrGeneric;
}

// ---- heap references -------------------------------------------------------

void ObjHeapRefClear(ObjHeapRef* ref) {
    if (!ref) return;
    ObjHeapHandle heap = ref->heap;
    if (heap && IsListedHeap(heap)) {
        // The list is ours and acyclic (a reference is on at most one list).
        ObjHeapRef** link = &(*heap)->refs;
        while (*link && *link != ref)
            link = &(*link)->next;
        if (*link) *link = ref->next;
    }
    ref->heap = nullptr;
    ref->next = nullptr;
}

void ObjHeapRefSet(ObjHeapRef* ref, ObjHeapHandle heap) {
    if (!ref) return;
    ObjHeapRefClear(ref);
    if (!heap) return;
    if (!IsListedHeap(heap)) {
        DWarn("ObjHeapRefSet: unknown heap");
        return;
    }
    ref->heap = heap;
    ref->next = (*heap)->refs;
    (*heap)->refs = ref;
}

ObjHeapHandle ObjHeapRefGet(const ObjHeapRef* ref) {
    return ref ? ref->heap : nullptr;
}
