// Object lists: growable arrays of 32-bit values kept as objects of an object
// heap, {int32 count, count elements, spare room}; the object grows and
// shrinks in 16-byte steps.
//
// Calls the object heap (SetObjSize) and the debug reports. No lock: the
// heap's owner serialises calls on its lists.

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/vi/objheap.h"
#include "qxsource/vi/objheapint.h"

using namespace objheap;

namespace {

// A live object of a sound heap whose count fits inside it.
bool ListSound(ObjHeapHandle heap, int32 list, int32* count, int32* size) {
    if (!heap || !list || !HeapLooksSound(heap) || !IsLiveObject(heap, list)) return false;
    *size = GetObjSize(heap, list);
    *count = *size >= 4 ? Word(heap, list) : -1;
    return *count >= 0 && int64(*count) * 4 + 4 <= *size;
}

inline int32 Clamp(int32 v, int32 lo, int32 hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

MgErr ObjListInsert(ObjHeapHandle heap, int32* list, int32 value, int32 index) {
    int32 count = 0, size = 0;
    if (!list || !ListSound(heap, *list, &count, &size)) {
        DWarn("ObjListInsert: not a list");
        return kMgErrArg;
    }
    if (size < 4 * count + 8) {
        int32 err = SetObjSize(heap, list, (size + 16) & ~15);
        if (err) return err; // 1 and 2 are the error codes of the same meaning
    }
    index = Clamp(index, 0, count);
    int32 at = *list + 4 + 4 * index;
    std::memmove(At(heap, at + 4), At(heap, at), size_t(4 * (count - index)));
    SetWord(heap, at, value);
    SetWord(heap, *list, count + 1);
    return kMgErrNone;
}

int32 ObjListRemove(ObjHeapHandle heap, int32 list, int32 index) {
    int32 count = 0, size = 0;
    if (!ListSound(heap, list, &count, &size)) {
        DWarn("ObjListRemove: not a list");
        return 0;
    }
    if (count == 0) return 0;
    index = Clamp(index, 0, count - 1);
    int32 at = list + 4 + 4 * index;
    int32 value = Word(heap, at);
    std::memmove(At(heap, at), At(heap, at + 4), size_t(4 * (count - 1 - index)));
    SetWord(heap, list + 4 * count, 0);
    SetWord(heap, list, count - 1);
    if (size > 4 * count + 16) {
        // Shrinking never moves an object, so the caller's offset stays good.
        int32 shorter = (size & 15) ? size & ~15 : size - 16;
        SetObjSize(heap, &list, shorter);
    }
    return value;
}

int32 ObjListFind(ObjHeapHandle heap, int32 list, int32 value) {
    int32 count = 0, size = 0;
    if (!ListSound(heap, list, &count, &size)) {
        DWarn("ObjListFind: not a list");
        return -1;
    }
    for (int32 i = count - 1; i >= 0; --i)
        if (Word(heap, list + 4 + 4 * i) == value) return i;
    return -1;
}

bool ObjListSearch(ObjHeapHandle heap, int32 list, int32 value) {
    int32 count = 0, size = 0;
    if (!value || !ListSound(heap, list, &count, &size)) {
        DWarn("ObjListSearch: not a list or no e, h=0x%lx, l=0x%lx, e= 0x%lx",
              static_cast<unsigned long>(uintptr_t(heap)), static_cast<unsigned long>(uInt32(list)),
              static_cast<unsigned long>(uInt32(value)));
        return false;
    }
    int32 i = ObjListFind(heap, list, value);
    if (i < 0) return false;
    ObjListRemove(heap, list, i);
    return true;
}
