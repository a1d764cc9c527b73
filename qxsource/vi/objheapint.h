// Shared inside the object-heap modules (objheap, objlist, objscratch): word
// access by offset, the checks of callers' heaps and offsets, and the hooks
// of the scratch levels.
#pragma once

#include <cstring>

#include "qxsource/vi/objheap.h"

namespace objheap {

inline int32 Word(ObjHeapHandle h, int32 off) {
    int32 v;
    std::memcpy(&v, reinterpret_cast<const uChar*>(*h) + off, sizeof v);
    return v;
}
inline void SetWord(ObjHeapHandle h, int32 off, int32 v) {
    std::memcpy(reinterpret_cast<uChar*>(*h) + off, &v, sizeof v);
}
inline uChar* At(ObjHeapHandle h, int32 off) {
    return reinterpret_cast<uChar*>(*h) + off;
}
inline int32 BlockSize(ObjHeapHandle h, int32 block) {
    return Word(h, block) & ~3;
}
constexpr int32 Round2(int32 n) {
    return (n + 1) & ~1;
}
constexpr int32 Round4(int32 n) {
    return (n + 3) & ~3;
}

// True when heap is a live AZ handle whose header is consistent with its
// size (a cheap check for the per-object calls; not a list walk).
bool HeapLooksSound(ObjHeapHandle heap);
// True when offset is the data offset of a live (used) object of a sound
// heap: inside the heap, aligned, a block header that fits the heap and a
// positive tag.
bool IsLiveObject(ObjHeapHandle heap, int32 offset);

// Scratch levels (objscratch.cpp).
bool ScratchActive(ObjHeapHandle heap);
// Notes the object at the heap's current scratch level.
void ScratchNote(ObjHeapHandle heap, int32 offset);
// Releases what the object's scratch word holds and zeroes it.
void ScratchRelease(ObjHeapHandle heap, int32 block);
// Frees the heap's scratch stack and every object stack it made.
void ScratchDisposeAll(ObjHeapP heap);

} // namespace objheap
