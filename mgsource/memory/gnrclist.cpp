// GnrcList: the manager layer's handle-based list of fixed-size elements,
// and FixedGenericList, the same block reached through a plain pointer.
//
// Calls the memory manager (DS handles) and the debug reports. No locks: a
// list belongs to its owner, who serialises its use.
//
// Invariants checked before any element is touched:
//  1. The element size passed equals the block's and is positive.
//  2. 0 <= nElts <= capacity.
//  3. For a handle, the block really holds 12 + capacity * eltSize bytes.
// A list that breaks one is reported (internal warning naming the function)
// and answered with the call's failure value.

#include "mgsource/memory/gnrclist.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"

namespace {

// Bytes counted ahead of the elements whenever a block is sized or checked: a capacity of 10 with
// 8-byte elements needs 12 + 80 = 92.
constexpr int32 kHeader = 12;

const char* Kind(bool fixed) {
    return fixed ? "FixedGenericList" : "GnrcList";
}

// Invariants 1 and 3 (blockSize < 0: unknown, a plain pointer).
bool ShapeOk(const GnrcListRec* p, int32 eltSize, int32 blockSize) {
    if (!p || eltSize <= 0 || p->eltSize != eltSize || p->capacity < 0) return false;
    // The product is taken in 64 bits, so a garbage capacity such as 0x40000000 with 4-byte
    // elements gives 2^32 and fails, where 32 bits would wrap to 0 and pass. A block larger than
    // needed is accepted, since growth rounds sizes up.
    return blockSize < 0 || kHeader + int64(p->capacity) * eltSize <= blockSize;
}

// A full list passes, so InsertInto has to test for room itself.
inline bool CountOk(const GnrcListRec* p) {
    return p->nElts >= 0 && p->nElts <= p->capacity;
}

// The block of a list argument: *h for a handle (with its real size), p for a
// plain pointer; null after a report when the list is bogus or its count bad.
GnrcListRec* UseList(GnrcListHandle h, GnrcListPtr p, bool fixed, int32 eltSize, const char* who,
                     const void* key = reinterpret_cast<const void*>(1)) {
    GnrcListRec* list = fixed ? p : (h ? *h : nullptr);
    int32 blockSize = -1;
    if (!fixed && list) blockSize = DSGetHandleSize(reinterpret_cast<UHandle>(h));
    // Callers without a key or element leave the default, a non-null dummy that is never read; a
    // null one is reported just like a bogus list. The shape goes first because it proves list
    // non-null before CountOk reads through it.
    if (!key || !ShapeOk(list, eltSize, blockSize)) {
        DWarnInternal("NULL or bogus %s in %s()", Kind(fixed), who);
        return nullptr;
    }
    if (!CountOk(list)) {
        DWarnInternal("Bad %s nElts in %s()", Kind(fixed), who);
        return nullptr;
    }
    return list;
}

// Does no bounds check. The shifts below also use it for the address one past the last element.
inline uChar* Elt(GnrcListRec* p, int32 index) {
    return p->elts + index * p->eltSize;
}

MgErr InsertInto(GnrcListRec* p, const void* elt, int32 index) {
    int32 n = p->nElts, size = p->eltSize;
    // Refused before anything moves, so the shift below has at least one free slot to run into.
    if (n >= p->capacity) return kMgErrMemFull;
    if (index < 0) index = 0;
    if (index > n) index = n;
    // With 3 elements of 4 bytes and index 1, two elements (8 bytes) move from slot 1 to slot 2.
    // The ranges overlap, hence memmove; at index n nothing moves.
    std::memmove(Elt(p, index + 1), Elt(p, index), size_t(n - index) * size);
    std::memmove(Elt(p, index), elt, size_t(size));
    p->nElts = n + 1;
    return kMgErrNone;
}

// Returns the number of elements removed, 0 or 1. Out-of-range indices are clamped, so -1 removes
// the first element and a huge index the last, whereas RetrieveFrom refuses both.
int32 DeleteFrom(GnrcListRec* p, void* out, int32 index) {
    int32 n = p->nElts, size = p->eltSize;
    if (n == 0) {
        if (out) std::memset(out, 0, size_t(size));
        return 0;
    }
    if (index < 0) index = 0;
    if (index > n - 1) index = n - 1;
    // Must come before the shift, which overwrites this slot.
    if (out) std::memmove(out, Elt(p, index), size_t(size));
    std::memmove(Elt(p, index), Elt(p, index + 1), size_t(n - 1 - index) * size);
    // The last slot now lies beyond the count; without this it would keep a stale copy of the old
    // last element.
    std::memset(Elt(p, n - 1), 0, size_t(size));
    p->nElts = n - 1;
    return 1;
}

int32 RetrieveFrom(GnrcListRec* p, void* out, int32 index) {
    if (index < 0 || index >= p->nElts) {
        if (out) std::memset(out, 0, size_t(p->eltSize));
        return 0;
    }
    if (out) std::memmove(out, Elt(p, index), size_t(p->eltSize));
    return 1;
}

// Searches run from the last element, so the highest matching index wins.
int32 SearchIn(GnrcListRec* p, const void* key, GnrcListCompareProc compare) {
    for (int32 i = p->nElts - 1; i >= 0; --i) {
        const uChar* e = Elt(p, i);
        // Without a compare procedure all eltSize bytes must match, padding included. With one,
        // the element is the first argument, the key is handed over unread, and 0 means a match.
        if (compare ? compare(e, key) == 0 : std::memcmp(e, key, size_t(p->eltSize)) == 0) return i;
    }
    return -1;
}

// For calls whose list failed the checks: the size can then come only from the caller, and may
// itself be the bad value, so it is tested here.
void ZeroOut(void* out, int32 eltSize) {
    if (out && eltSize > 0) std::memset(out, 0, size_t(eltSize));
}

} // namespace

GnrcListHandle GenericListNew(int32 capacity, int32 eltSize) {
    // This limit also keeps the int32 size computed on the next line from overflowing. A capacity
    // of 0 is allowed and gives a bare header that can grow on insertion.
    if (capacity < 0 || eltSize <= 0 || int64(capacity) * eltSize + kHeader > 0x7FFFFFFF) return nullptr;
    // nElts is not set below: the list starts empty because the block comes cleared.
    auto h = reinterpret_cast<GnrcListHandle>(DSNewHClr(capacity * eltSize + kHeader));
    if (!h) return nullptr;
    (*h)->capacity = capacity;
    (*h)->eltSize = eltSize;
    return h;
}

void GenericListDispose(GnrcListHandle h) {
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// The block grows only when the list is full and growBy is positive; with growBy of 0 or less a
// full list answers kMgErrMemFull from InsertInto.
MgErr GenericListInsert(GnrcListHandle h, const void* elt, int32 eltSize, int32 growBy, int32 index) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListInsert", elt);
    if (!p) return kMgErrArg;
    if (p->nElts == p->capacity && growBy > 0) {
        // Grown to the elements plus the header, rounded to 8 bytes.
        int64 size = (int64(eltSize) * (int64(p->nElts) + growBy) + 19) & ~int64(7);
        // Ten 4-byte elements grown by 6 need 12 + 64 = 76 bytes and get (64 + 19) & ~7 = 80; the
        // 4 spare bytes are not counted in the capacity.
        if (size > 0x7FFFFFFF) return kMgErrMemFull;
        // elt may lie inside the block, which the resize may move.
        uChar aside[64];
        uChar* copy = eltSize <= int32(sizeof aside) ? aside : DSNewPtr(eltSize);
        if (!copy) return kMgErrMemFull;
        std::memcpy(copy, elt, size_t(eltSize));
        MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(h), int32(size));
        // The capacity rises only after the resize succeeds, so it never promises room the block
        // lacks. From here p may be stale, so the block is reached through *h again.
        if (!err) {
            (*h)->capacity += growBy;
            err = InsertInto(*h, copy, index);
        }
        if (copy != aside) DSDisposePtr(copy);
        return err;
    }
    return InsertInto(p, elt, index);
}

// There is no handle to resize, so a full list always answers kMgErrMemFull.
MgErr FixedGenericListInsert(GnrcListPtr p, const void* elt, int32 eltSize, int32 index) {
    if (!elt || !ShapeOk(p, eltSize, -1)) {
        DWarnInternal("NULL or bogus FixedGenericList in FixedGenericListInsert()");
        return kMgErrArg;
    }
    if (!CountOk(p)) {
        DWarnInternal("Bad FixedGenericList nElt in FixedGenericListInsert()");
        return kMgErrArg;
    }
    return InsertInto(p, elt, index);
}

int32 GenericListDelete(GnrcListHandle h, void* out, int32 eltSize, int32 index) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListDelete");
    if (!p) {
        // Clears out even on failure, so a caller that ignores the result does not read leftover
        // bytes.
        ZeroOut(out, eltSize);
        return 0;
    }
    return DeleteFrom(p, out, index);
}

int32 FixedGenericListDelete(GnrcListPtr p, void* out, int32 eltSize, int32 index) {
    if (!ShapeOk(p, eltSize, -1)) {
        DWarnInternal("NULL or bogus FixedGenericList in FixedGenericListDelete()");
        ZeroOut(out, eltSize);
        return 0;
    }
    if (!CountOk(p)) {
        DWarnInternal("Bad FixedGenericList nElt FixedGenericListDelete()");
        ZeroOut(out, eltSize);
        return 0;
    }
    return DeleteFrom(p, out, index);
}

// The result 0 stands for an empty list as well as a rejected one.
int32 GenericListNElts(GnrcListHandle h, int32 eltSize) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListNElts");
    return p ? p->nElts : 0;
}

int32 GenericListRetrieveElt(GnrcListHandle h, void* out, int32 eltSize, int32 index) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListRetrieveElt");
    if (!p) {
        ZeroOut(out, eltSize);
        return 0;
    }
    return RetrieveFrom(p, out, index);
}

int32 FixedGenericListRetrieveElt(GnrcListPtr p, void* out, int32 eltSize, int32 index) {
    GnrcListRec* list = UseList(nullptr, p, true, eltSize, "FixedGenericListRetrieveElt");
    if (!list) {
        ZeroOut(out, eltSize);
        return 0;
    }
    return RetrieveFrom(list, out, index);
}

// The pointer leads into the block itself: a growing insertion may move the block, and any
// insertion or deletion may shift another element into its place.
void* GenericListEltPtr(GnrcListHandle h, int32 eltSize, int32 index) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListEltPtr");
    if (!p || index < 0 || index >= p->nElts) return nullptr;
    return Elt(p, index);
}

void* FixedGenericListEltPtr(GnrcListPtr p, int32 eltSize, int32 index) {
    GnrcListRec* list = UseList(nullptr, p, true, eltSize, "FixedGenericListEltPtr");
    if (!list || index < 0 || index >= list->nElts) return nullptr;
    return Elt(list, index);
}

// The result -1 means either no match or a rejected list; only the latter is reported.
int32 GenericListSearch(GnrcListHandle h, const void* key, int32 eltSize) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListSearch", key);
    return p ? SearchIn(p, key, nullptr) : -1;
}

int32 FixedGenericListSearch(GnrcListPtr p, const void* key, int32 eltSize) {
    GnrcListRec* list = UseList(nullptr, p, true, eltSize, "FixedGenericListSearch", key);
    return list ? SearchIn(list, key, nullptr) : -1;
}

int32 GenericListSearchEx(GnrcListHandle h, const void* key, int32 eltSize, GnrcListCompareProc compare) {
    // A missing compare procedure is passed on as a null key, so it is reported here and SearchIn
    // cannot fall back to comparing bytes.
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListSearchEx", compare ? key : nullptr);
    return p ? SearchIn(p, key, compare) : -1;
}

int32 FixedGenericListSearchEx(GnrcListPtr p, const void* key, int32 eltSize, GnrcListCompareProc compare) {
    GnrcListRec* list = UseList(nullptr, p, true, eltSize, "FixedGenericListSearchEx", compare ? key : nullptr);
    return list ? SearchIn(list, key, compare) : -1;
}

// Removes one match at most, the highest: deleting 7 from 7, 3, 7 takes index 2 and leaves 7, 3.
// Returns 1 if an element went, else 0.
int32 GenericListSearchDelete(GnrcListHandle h, const void* key, int32 eltSize) {
    GnrcListRec* p = UseList(h, nullptr, false, eltSize, "GenericListSearchDelete", key);
    if (!p) return 0;
    int32 i = SearchIn(p, key, nullptr);
    return i < 0 ? 0 : DeleteFrom(p, nullptr, i);
}

int32 FixedGenericListSearchDelete(GnrcListPtr p, const void* key, int32 eltSize) {
    GnrcListRec* list = UseList(nullptr, p, true, eltSize, "FixedGenericListSearchDelete", key);
    if (!list) return 0;
    int32 i = SearchIn(list, key, nullptr);
    // The -1 of a failed search must be caught here, since DeleteFrom would clamp it to 0 and
    // remove the first element.
    return i < 0 ? 0 : DeleteFrom(list, nullptr, i);
}
