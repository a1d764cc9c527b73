// Scratch levels of object heaps: the heap's own stack of levels and the
// record each object keeps of the level at which it was made or moved.
//
// A heap records while its flags hold 0x10 (object offsets) or 0x20
// (complemented offsets with bit 0 clear). At heap depth 0 or 1 an object's
// scratch word is its record; at depth d of 2 or more the object gets a
// stack of its own, held in its scratch word, and the record is its node at
// level d - 1. The heap's stack remembers every object stack it made, so a
// scratch word is taken for a stack only when it is one, and disposing the
// heap frees them all.
//
// Calls operator new (nothrow) and the debug reports. No lock: the heap's
// owner serialises calls.

#include <new>
#include <unordered_set>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/vi/objheap.h"
#include "qxsource/vi/objheapint.h"

using namespace objheap;

namespace {

// Levels above this are refused: each level is a node on every recording object.
constexpr int32 kMaxScratchLevel = 4096;

struct HeapScratch : ObjScratchStack {
    std::unordered_set<ObjScratchStack*> objectStacks;
};

HeapScratch* HeapStack(ObjHeapHandle heap) {
    return static_cast<HeapScratch*>((*heap)->scratch);
}

int32 Depth(const ObjScratchStack* s) {
    return s && s->top ? s->top->level + 1 : 0;
}

void FreeNodes(ObjScratchStack* s) {
    for (ObjScratchNode* n = s->top; n;) {
        ObjScratchNode* down = n->next;
        delete n;
        n = down;
    }
    s->first = s->top = nullptr;
}

// Pushes nodes until the top has the level; the top node, null after a fatal report.
ObjScratchNode* ReachLevel(ObjScratchStack* s, int32 level) {
    int32 top = s->top ? s->top->level : -1;
    if (level < top) {
        DAbort("Getting below the top of the stack");
        return nullptr;
    }
    while (top < level) {
        auto* n = new (std::nothrow) ObjScratchNode{0, top + 1, s->top, nullptr};
        if (!n) {
            DAbort("out of memory");
            return nullptr;
        }
        if (s->top)
            s->top->prev = n;
        else
            s->first = n;
        s->top = n;
        ++top;
    }
    return s->top;
}

// The object stack a scratch word holds, null when it holds a plain value.
ObjScratchStack* OwnedStack(ObjHeapHandle heap, int32 word) {
    HeapScratch* hs = HeapStack(heap);
    auto* s = reinterpret_cast<ObjScratchStack*>(uintptr_t(uInt32(word)));
    return hs && s && hs->objectStacks.count(s) ? s : nullptr;
}

void FreeObjectStack(HeapScratch* hs, ObjScratchStack* s) {
    hs->objectStacks.erase(s);
    FreeNodes(s);
    delete s;
}

} // namespace

namespace objheap {

bool ScratchActive(ObjHeapHandle heap) {
    return ((*heap)->flags & (kOHScratchOffsets | kOHScratchComplement)) != 0;
}

void ScratchNote(ObjHeapHandle heap, int32 offset) {
    int32 block = offset - kObjBlockHeader;
    int32 record = ((*heap)->flags & kOHScratchOffsets) ? offset : (~offset & ~1);
    int32 depth = Depth((*heap)->scratch);
    ObjScratchStack* own = OwnedStack(heap, Word(heap, block + 4));
    if (depth <= 1) {
        if (own) FreeObjectStack(HeapStack(heap), own);
        SetWord(heap, block + 4, record);
        return;
    }
    if (!own) {
        HeapScratch* hs = HeapStack(heap);
        own = new (std::nothrow) ObjScratchStack{nullptr, nullptr};
        if (!own) {
            DAbort("out of memory");
            return;
        }
        try {
            hs->objectStacks.insert(own);
        } catch (const std::bad_alloc&) {
            delete own;
            DAbort("out of memory");
            return;
        }
        SetWord(heap, block + 4, int32(uInt32(reinterpret_cast<uintptr_t>(own))));
    }
    if (ObjScratchNode* n = ReachLevel(own, depth - 1)) n->value = record;
}

void ScratchRelease(ObjHeapHandle heap, int32 block) {
    // Whatever the current mode and depth: a stack the word holds is freed.
    if (ObjScratchStack* own = OwnedStack(heap, Word(heap, block + 4))) FreeObjectStack(HeapStack(heap), own);
    SetWord(heap, block + 4, 0);
}

void ScratchDisposeAll(ObjHeapP heap) {
    auto* hs = static_cast<HeapScratch*>(heap->scratch);
    if (!hs) return;
    for (ObjScratchStack* s : hs->objectStacks) {
        FreeNodes(s);
        delete s;
    }
    FreeNodes(hs);
    delete hs;
    heap->scratch = nullptr;
}

} // namespace objheap

void ObjHeapScratchLevel(ObjHeapHandle heap, int32 level, int32 value) {
    if (!HeapLooksSound(heap) || level < 0 || level > kMaxScratchLevel) {
        DWarn("ObjHeapScratchLevel called with invalid parameters");
        return;
    }
    HeapScratch* hs = HeapStack(heap);
    if (hs && hs->top && level < hs->top->level) {
        DWarn("ObjHeapScratchLevel: below the top of the stack");
        return;
    }
    if (!hs) {
        hs = new (std::nothrow) HeapScratch;
        if (!hs) {
            DAbort("out of memory");
            return;
        }
        hs->first = hs->top = nullptr;
        (*heap)->scratch = hs;
    }
    if (ObjScratchNode* n = ReachLevel(hs, level)) n->value = value;
}

int32 ObjHeapScratchDepth(ObjHeapHandle heap) {
    return HeapLooksSound(heap) ? Depth((*heap)->scratch) : 0;
}

bool ObjScratchRecord(ObjHeapHandle heap, int32 offset, int32 level, int32* value) {
    if (!value || !HeapLooksSound(heap) || !IsLiveObject(heap, offset)) return false;
    int32 word = Word(heap, offset - kObjBlockHeader + 4);
    if (ObjScratchStack* own = OwnedStack(heap, word)) {
        for (ObjScratchNode* n = own->first; n; n = n->prev)
            if (n->level == level) {
                *value = n->value;
                return true;
            }
        return false;
    }
    if (level != 0) return false;
    *value = word;
    return true;
}
