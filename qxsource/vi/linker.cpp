// The linker's records: publics and references, the 751 buckets, the link and
// name heaps, reading link-information blocks, resolution and removal. Owns
// the buckets and both heaps; calls linker names, object heaps, the VI
// objects (for owners that are VIs and data spaces) and the patching module.
// Main thread only, but for the parallel data spaces of data-space publics:
// the VI Server makes and disposes them on any thread, so their lists, and
// each public's owner while it stands for one of them, are taken and put
// back under the clone lock (viobj.h); so is a public's owner read there.
// Proxy callers add and remove their publics on the threads that reserve VIs
// for calling: the lists of publics (each bucket's, each name's), a look-up
// of a public and every change of a waiting list run under the linker lock
// (linkername.h), a leaf lock, so references are bound and patched after it.
//
// Invariants:
//  1. A reference is in its holder's refs list, and in exactly one of: its
//     target's referrers (resolved, flag 0x20 clear) or its bucket's waiting
//     list (unresolved, flag 0x20 set).
//  2. Every public and reference holds one reference on its LinkerName.
//  3. A link-information block is validated whole before anything of it is
//     recorded; the recording pass reads only what validation accepted.
//  4. Loading targets from inside AddLinkInfo nests at most kMaxLoadDepth
//     deep; deeper references wait unresolved.
#include "qxsource/vi/linker.h"

#include "qxsource/vi/linkobjloadseams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/vi/linkext.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viobj.h"

namespace {

// Both lists stay null until PAdd inserts the first pointer, and the list helpers treat a null
// list as empty. One bucket can serve several names, so code that scans the waiting list must also
// compare the reference's name.
struct Bucket {
    GnrcListHandle publics;
    GnrcListHandle waiting;
};

// The link heap holds int32 lists (the patch offsets of references, the clones of data-space
// publics); the name heap holds type descriptors. Records keep offsets into these heaps, with 0
// for none, because a heap block can move when it grows.
ObjHeapHandle gLinkHeap = nullptr;
ObjHeapHandle gNameHeap = nullptr;
// Non-null means the linker is ready. InitLinker, LinkerIsInitialized and the look-ups test this
// pointer, not the heaps.
Bucket* gBuckets = nullptr;
// Raised around each call that loads a missing target, in AddLinkInfoOf and LinkAtRunTime, and
// lowered right after it. A loaded file can bring its own link block and come back here, so the
// count measures that nesting.
int32 gLoadDepth = 0;
constexpr int32 kMaxLoadDepth = 64;

constexpr LinkObjLoadSeams kLinkObjLoadReal = {&LinkObjLoadWhileStarted};

// The element size handed to the generic lists: they store the pointers themselves, not the
// records, so deleting an entry does not free what it points at.
constexpr int32 kP = int32(sizeof(void*));

// ---- Pointer lists ----
template <class T> int32 PCount(GnrcListHandle l) {
    return l ? GenericListNElts(l, kP) : 0;
}
template <class T> T* PAt(GnrcListHandle l, int32 i) {
    T* p = nullptr;
    if (l) GenericListRetrieveElt(l, &p, kP, i);
    return p;
}
// The list is taken by reference so that a list made here on first use is stored back into its
// owner. The insert position is the current count, which appends and keeps the order of arrival.
template <class T> bool PAdd(GnrcListHandle& l, T* p) {
    if (!l && !(l = GenericListNew(4, kP))) return false;
    return GenericListInsert(l, &p, kP, 8, PCount<T>(l)) == kMgErrNone;
}
// Matches by pointer value and returns false for a null list or an absent pointer, so a caller may
// try a removal without checking first.
template <class T> bool PRemove(GnrcListHandle l, T* p) {
    if (!l) return false;
    int32 i = GenericListSearch(l, &p, kP);
    if (i < 0) return false;
    GenericListDelete(l, nullptr, kP, i);
    return true;
}

// A bucket's publics, and beside them each name's own publics in the same
// order (the name's list, so that a look-up reads only publics of its name).
void AddBucketPublic(LinkInfo* pub) {
    // When AddPublic is the caller, this hold nests inside the one it already has.
    QXLinkerLock hold;
    PAdd(gBuckets[LinkerNameBucket(pub->name->text)].publics, pub);
    // The chain ends at a null link, so a public that comes from another name's chain, as in
    // ChangePublicName, must not carry its old successor along. Appending at the tail means
    // FindLinkInfo meets the oldest public first.
    pub->nextOfName = nullptr;
    LinkInfo** p = &pub->name->publics;
    while (*p)
        p = &(*p)->nextOfName;
    *p = pub;
}
// Both lists are found through pub->name, so this must run while the public still has the name it
// was added under and before that name is released. ChangePublicName and RemoveLinkInfo keep this
// order.
void RemoveBucketPublic(LinkInfo* pub) {
    QXLinkerLock hold;
    PRemove(gBuckets[LinkerNameBucket(pub->name->text)].publics, pub);
    // Walking the address of each link rather than the records lets the head of the chain and a
    // later entry be unlinked by the same assignment.
    for (LinkInfo** p = &pub->name->publics; *p; p = &(*p)->nextOfName)
        if (*p == pub) {
            *p = pub->nextOfName;
            break;
        }
    pub->nextOfName = nullptr;
}

// A waiting list changed under the linker lock.
void AddWaiting(int32 bucket, LinkRef* ref) {
    QXLinkerLock hold;
    PAdd(gBuckets[bucket].waiting, ref);
}
void RemoveWaiting(int32 bucket, LinkRef* ref) {
    QXLinkerLock hold;
    PRemove(gBuckets[bucket].waiting, ref);
}

// A request for a proxy or a poly VI is answered by a plain VI public; for every other class the
// look-up wants exactly that class.
uInt32 LookupClass(uInt32 cls) {
    return (cls == kLinkProxy || cls == kLinkPoly) ? kLinkVI : cls;
}

// Decides whether a waiting reference may bind to a new public. The three VI-like classes are
// interchangeable here: a waiting kLinkProxy reference binds to a kLinkVI public. A control
// reference does not match a VI public, even under the same name.
bool ClassesMatch(uInt32 refCls, uInt32 pubCls) {
    if (refCls == pubCls) return true;
    auto viLike = [](uInt32 c) { return c == kLinkVI || c == kLinkPoly || c == kLinkProxy; };
    return viLike(refCls) && viLike(pubCls);
}

bool KnownClass(uInt32 c) {
    return c == kLinkVI || c == kLinkControl || c == kLinkProxy || c == kLinkPoly || c == kLinkDataSpace ||
           c == kLinkPanelHeap || c == kLinkSubroutine || c == kLinkScriptTable || c == kLinkExtFunc ||
           c == kLinkExtLib;
}

// The pointer is good only until the heap next grows. Keep the offset and call this again after
// anything that may allocate.
uChar* HeapAt(ObjHeapHandle h, int32 off) {
    return reinterpret_cast<uChar*>(*h) + off;
}

// A list is an int32 count followed by int32 elements, so the 16 bytes hold the count and room for
// three elements. Clearing makes the count 0. A result of 0 means that the allocation failed.
int32 NewList(ObjHeapHandle h) {
    int32 off = NewObject(h, 16, FourCC("LIST"));
    if (off) ClearObj(h, off);
    return off;
}

int32 ListCount(ObjHeapHandle h, int32 list) {
    if (!list) return 0;
    int32 n;
    std::memcpy(&n, HeapAt(h, list), 4);
    return n;
}
// The caller keeps i between 0 and ListCount - 1. Element i lies after the count, so element 2 is
// read at byte 12 of the list.
int32 ListAt(ObjHeapHandle h, int32 list, int32 i) {
    int32 v;
    std::memcpy(&v, HeapAt(h, list + 4 + 4 * i), 4);
    return v;
}

// A copy of a native descriptor (16-bit size first) in the name heap.
int32 CopyTD(const void* td) {
    if (!td) return 0;
    uInt16 size;
    std::memcpy(&size, td, 2);
    int32 off = NewObject(gNameHeap, size, FourCC("TDES"));
    if (!off) {
        DAbort(nullptr);
        return 0;
    }
    std::memcpy(HeapAt(gNameHeap, off), td, size);
    return off;
}

// Zeroing the caller's offset keeps a second call from disposing the same object again.
void FreeTD(int32& off) {
    if (off) DisposeObject(gNameHeap, off);
    off = 0;
}

// Frees what the reference owns: its hold on the name, its offset list, its descriptor and its
// path. It does not touch any list, so the caller must first take the reference off the holder's
// refs and off the referrers or waiting list it is in.
void DeleteRef(LinkRef* ref) {
    LinkerNameReleaseNow(ref->name);
    if (ref->offsets) DisposeObject(gLinkHeap, ref->offsets);
    FreeTD(ref->typeDesc);
    if (ref->path) FDestroyPath(&ref->path);
    delete ref;
}

// Counting the target-unresolved flag as well carries a missing target up a chain. If A uses B and
// B uses a missing C, B's reference is unresolved, so A's reference to B is marked when it binds,
// and a caller that binds to A afterwards is marked too.
bool HasUnresolvedRefs(const LinkInfo* pub) {
    for (int32 i = 0, n = PCount<LinkRef>(pub->refs); i < n; ++i)
        if (PAt<LinkRef>(pub->refs, i)->flags & (kLinkRefUnresolved | kLinkRefTargetUnresolved)) return true;
    return false;
}

// Patches a reference in the holder and, for a data space with parallel data
// spaces, in each of them (the holder's owner is the clone for the call).
void PatchEverywhere(LinkRef* ref, LinkInfo* target, int32 index) {
    LinkInfo* holder = ref->from;
    QXCloneLock hold; // the holder's clones and its owner standing for each
    ref->Patch(target, index);
    if (holder->cls == kLinkDataSpace && holder->clones) {
        // Patch works on the holder's owner, so the owner is replaced by each clone in turn and
        // restored at the end. DataSpacePublicOf looks up by owner and takes the same clone lock,
        // which keeps it from seeing a clone here.
        void* owner = holder->owner;
        for (int32 i = 0; i < ListCount(gLinkHeap, holder->clones); ++i) {
            // Clone handles are kept as int32 list elements. Going through uInt32 keeps an address
            // above 0x7FFFFFFF from being sign-extended.
            holder->owner = reinterpret_cast<void*>(uintptr_t(uInt32(ListAt(gLinkHeap, holder->clones, i))));
            ref->Patch(target, index);
        }
        holder->owner = owner;
    }
}

// Moves a reference to the resolved state of invariant 1. It must already be off its waiting list,
// since nothing here removes it. Patching the sites is a separate step for the caller.
void Bind(LinkRef* ref, LinkInfo* pub) {
    PAdd(pub->referrers, ref);
    ref->to = pub;
    // The reference keeps the target's stamps as they are at this moment; later changes to the
    // public's stamps do not reach it through this copy.
    std::memcpy(ref->stamps, pub->stamps, sizeof ref->stamps);
    if (HasUnresolvedRefs(static_cast<LinkInfo*>(pub))) {
        ref->flags |= kLinkRefTargetUnresolved;
    } else {
        ref->flags &= ~kLinkRefTargetUnresolved;
        pub->flags &= ~kLinkRefTargetUnresolved;
    }
    ref->flags &= ~kLinkRefUnresolved;
}

// ---- Reading link-information blocks ----

class BlockReader {
public:
    // The reader borrows the bytes and keeps a cursor. ValidateBlock uses it with every result
    // checked, and AddLinkInfoOf then repeats the same sequence of reads on the accepted block, so
    // a change to the record layout must be made in both.
    BlockReader(const uChar* p, int32 n) : mP(p), mN(n) {}
    // Comparing with mN - n instead of adding n to mPos keeps a huge n from overflowing; a
    // negative n is refused.
    bool Need(int32 n) const { return n >= 0 && mPos <= mN - n; }
    bool U16(uInt16* v) {
        if (!Need(2)) return false;
        *v = uInt16((mP[mPos] << 8) | mP[mPos + 1]);
        mPos += 2;
        return true;
    }
    bool U32(uInt32* v) {
        if (!Need(4)) return false;
        *v = (uInt32(mP[mPos]) << 24) | (uInt32(mP[mPos + 1]) << 16) | (uInt32(mP[mPos + 2]) << 8) | mP[mPos + 3];
        mPos += 4;
        return true;
    }
    // Unlike the numbers, which are stored high byte first, a class code is assembled with its
    // first byte lowest. The result is compared directly with the kLink constants in KnownClass.
    bool Class(uInt32* v) {
        if (!Need(4)) return false;
        *v = uInt32(mP[mPos]) | (uInt32(mP[mPos + 1]) << 8) | (uInt32(mP[mPos + 2]) << 16) |
             (uInt32(mP[mPos + 3]) << 24);
        mPos += 4;
        return true;
    }
    // A short string and its pad byte; *s points into the block.
    bool Name(const uChar** s) {
        if (!Need(1)) return false;
        int32 len = mP[mPos];
        // Length byte plus text, rounded up to an even size. A 3-character name takes (3 + 2) & ~1
        // = 4 bytes and needs no pad; a 4-character name takes 6, the last one being the pad.
        int32 total = (len + 2) & ~1;
        if (!Need(total)) return false;
        *s = mP + mPos;
        mPos += total;
        return true;
    }
    // A type descriptor stored with D in its size word; *td points at it.
    bool Type(uInt16* d, const uChar** td) {
        int32 at = mPos;
        if (!U16(d)) return false;
        *td = nullptr;
        // A zero size word stands for no descriptor: the read succeeds, td stays null and the
        // cursor has moved by two bytes.
        if (*d == 0) return true;
        // D counts 16-bit units after the size word. D = 5 gives 2 * 5 + 2 = 12 bytes in all, of
        // which 10 are still to come, hence the check for size - 2.
        int32 size = 2 * int32(*d) + 2;
        if (!Need(size - 2)) return false;
        *td = mP + at;
        mPos = at + size;
        return true;
    }
    // A flattened path, bounded by the block; one pad byte when the end is odd.
    bool PathBytes(const uChar** p, int32* n) {
        int32 at = mPos;
        if (!Need(8) || std::memcmp(mP + mPos, "PTH0", 4) != 0) return false;
        mPos += 4;
        uInt32 len = 0;
        U32(&len);
        // A length below 4 cannot hold a body's type and count. Such a path still occupies four
        // more bytes, so the smallest flattened path is 12 bytes long.
        if (len < 4) {
            if (!Need(4)) return false;
            mPos += 4;
        } else {
            // Compared as unsigned, so a length with the top bit set is refused here, before it is
            // converted to int32 below.
            if (len > uInt32(mN - mPos)) return false;
            // The body: type, count, count short strings, nothing more.
            BlockReader body(mP + mPos, int32(len));
            // These two reads cannot fail, since the body has at least four bytes at this point.
            uInt16 type = 0, count = 0;
            body.U16(&type);
            body.U16(&count);
            if (type > 3 || count > 0x7FFF) return false;
            for (int32 i = 0; i < count; ++i) {
                if (!body.Need(1) || !body.Need(1 + body.mP[body.mPos])) return false;
                body.mPos += 1 + body.mP[body.mPos];
            }
            // The strings must fill the body exactly. A length of 9 with count 2 fits the strings
            // ab and c: 4 bytes of type and count, then 3, then 2.
            if (body.mPos != body.mN) return false;
            mPos += int32(len);
        }
        *p = mP + at;
        *n = mPos - at;
        // The pad depends on the cursor's offset in the block, not on the path's length, and it is
        // not counted in the length given back.
        if (mPos & 1) {
            if (!Need(1)) return false;
            ++mPos;
        }
        return true;
    }
    bool Skip(int32 n) {
        if (!Need(n)) return false;
        mPos += n;
        return true;
    }
    int32 Pos() const { return mPos; }
    void SetPos(int32 p) { mPos = p; }
    // Rebase and SetPos let the recording pass go on after a load during which the block's handle
    // may have moved: the offset stays right while the old pointer may not.
    void Rebase(const uChar* p) { mP = p; }

private:
    const uChar* mP;
    int32 mN;
    int32 mPos = 0;
};

// Accepts the offset of a patch site for the holder's class.
bool OffsetFits(uInt32 holderCls, uInt32 refCls, void* owner, int32 off) {
    switch (holderCls) {
    case kLinkDataSpace: {
        if (off == 208 && refCls == kLinkDataSpace) return true; // the subVI slot of the header
        // A patch site is four bytes wide, so the last offset allowed is the size minus 4: for a
        // data space of 400 bytes, 328 to 396 pass and 397 fails. The owner must be a data-space
        // handle for this class.
        int32 size = AlignedDSPtrSize(static_cast<UHandle>(owner));
        return off >= 328 && off <= size - 4;
    }
    case kLinkSubroutine:
        // Refuses -3 to -1 and 1 to 55; 0, 56 and up, and -4 and below pass.
        return off == 0 || off > 55 || off < -3;
    case kLinkPanelHeap:
        return off >= 0;
    default:
        return true; // VIs and controls only count their uses
    }
}

// The type descriptor of a record, with its byte size in the size word and
// checked before anyone walks it.
bool TypeSound(const uChar* td, uInt16 d) {
    // Works on a copy so that the block itself stays as stored. The size word holds D in the
    // block, but the validator expects bytes: D = 5 becomes 12, written as 00 0C.
    int32 size = 2 * int32(d) + 2;
    std::vector<uChar> copy(td, td + size);
    copy[0] = uChar(size >> 8);
    copy[1] = uChar(size);
    TDValidateOpts opts;
    opts.flags = kTDValStandardOrder | kTDValAllowFunctions;
    return TDValidate(copy.data(), size, opts) == kMgErrNone;
}

// Validation of a whole block; true when every record is sound and, when
// classes are given (a block read for its owner), it holds one public, of
// one of them (the owner's kind).
bool ValidateBlock(void* owner, const uChar* p, int32 n, const uInt32* classes = nullptr, int32 nClasses = 0) {
    // Markers steer the walk: 1 opens a public, 2 a reference, 3 closes the public. After the
    // close another 1 starts the next public, and a different marker ends the block. Nothing is
    // recorded here, so a refused block leaves the tables of publics and references as they were.
    BlockReader r(p, n);
    uInt16 marker = 0;
    if (!r.U16(&marker) || marker != 1) return false;
    std::vector<std::pair<const uChar*, uInt32>> seen;
    while (marker == 1) {
        uInt32 cls = 0, count = 0;
        const uChar* name = nullptr;
        const uChar* td = nullptr;
        uInt16 d = 0;
        if (!r.Class(&cls) || !KnownClass(cls) || !r.Name(&name) || !r.Type(&d, &td) || !r.U32(&count)) return false;
        // Of the publics, only those of VIs and controls may carry a descriptor, and it has to
        // pass TypeSound.
        if (td && ((cls != kLinkVI && cls != kLinkControl) || !TypeSound(td, d))) return false;
        // With classes given, a second public fails because seen is no longer empty, and the first
        // must have one of the listed classes.
        if (classes && (!seen.empty() || std::find(classes, classes + nClasses, cls) == classes + nClasses))
            return false;
        // A public that is already recorded, or twice in the block.
        for (auto& s : seen)
            if (s.second == cls && PStrCaseCmp(s.first, name) == 0) return false;
        // The stored name points into the block, which holds because nothing in this pass loads a
        // file or resizes the block.
        seen.emplace_back(name, cls);
        if (FindLinkInfo(name, cls, nullptr)) return false;
        // The smallest reference record takes 26 bytes (marker, class, empty
        // name, no offsets, no type, a null path, no trailer).
        if (count > uInt32(n / 26)) return false;
        for (uInt32 i = 0; i < count; ++i) {
            uInt32 rcls = 0, nOff = 0;
            const uChar* rname = nullptr;
            // The offset count is bounded by n / 4 before it is multiplied by 4, so the product
            // cannot overflow. In a block of 400 bytes, a count above 100 is refused at once.
            if (!r.U16(&marker) || marker != 2 || !r.Class(&rcls) || !KnownClass(rcls) || !r.Name(&rname) ||
                !r.U32(&nOff) || nOff > uInt32(n / 4) || !r.Need(int32(4 * nOff)))
                return false;
            std::vector<int32> offs;
            for (uInt32 k = 0; k < nOff; ++k) {
                uInt32 o = 0;
                r.U32(&o);
                int32 off = int32(o);
                // Offsets of a poly reference are not checked, because AddLinkInfoOf reads past
                // such a record without keeping it. For the other classes an offset may appear
                // once per reference, except -1, which may repeat.
                if (rcls != kLinkPoly) {
                    if (!OffsetFits(cls, rcls, owner, off)) return false;
                    for (int32 prev : offs)
                        if (prev == off && off != -1) return false;
                }
                offs.push_back(off);
            }
            const uChar* path = nullptr;
            int32 pathLen = 0;
            if (!r.Type(&d, &td) || (td && !TypeSound(td, d)) || !r.PathBytes(&path, &pathLen)) return false;
            // A reference record ends with 12 further bytes unless its holder is a subroutine.
            // AddLinkInfoOf skips them under the same condition, and the two must agree or the
            // later records are read out of step.
            if (cls != kLinkSubroutine && !r.Skip(12)) return false;
        }
        if (!r.U16(&marker) || marker != 3) return false;
        if (!r.Need(2)) return true; // the block may end right after a public
        r.U16(&marker);
    }
    return true;
}

// Names are compared by pointer, so the caller passes the record from LinkerNameFindOrCreate. The
// class must be identical: a VI reference and a proxy reference to one name are two separate
// references.
LinkRef* FindOwnRef(LinkInfo* pub, LinkerName* name, uInt32 cls) {
    for (int32 i = 0, n = PCount<LinkRef>(pub->refs); i < n; ++i) {
        LinkRef* r = PAt<LinkRef>(pub->refs, i);
        if (r->name == name && r->cls == cls) return r;
    }
    return nullptr;
}

// A new unresolved reference with an empty offset list; not yet on any list.
LinkRef* NewRef(LinkInfo* holder, LinkerName* name, uInt32 cls) {
    // The name's count raised here is given back by DeleteRef. The caller has to enter the
    // reference in the holder's refs and in a waiting or referrers list to meet invariant 1.
    auto* ref = new LinkRef{};
    ref->from = holder;
    ref->name = name;
    LinkerNameAddRef(name);
    ref->cls = cls;
    ref->flags = kLinkRefUnresolved;
    if (!(ref->offsets = NewList(gLinkHeap))) DAbort(nullptr);
    return ref;
}

LinkInfo* NewPublic(void* owner, LinkerName* name, uInt32 cls, const void* typeDesc, Path path) {
    auto* pub = new LinkInfo{};
    pub->owner = owner;
    pub->name = name;
    LinkerNameAddRef(name);
    // The path is kept as given and is not freed with the public, unlike a reference's path, which
    // DeleteRef destroys. Whoever owns it must keep it alive or update the public, as
    // RefreshVILinkRecords does.
    pub->path = path;
    pub->cls = cls;
    pub->typeDesc = CopyTD(typeDesc);
    if (cls == kLinkDataSpace && !(pub->clones = NewList(gLinkHeap))) DAbort(nullptr);
    // Comes last because another thread can find the public as soon as it is in the lists, so its
    // fields must be filled in by then.
    AddBucketPublic(pub);
    return pub;
}

} // namespace

// Loads of missing targets go through this table, which starts out pointing at the real loader.
constinit QXSeam<LinkObjLoadSeams> gLinkObjLoadSeams{&kLinkObjLoadReal};

// ---- Tables ----

MgErr InitLinker() {
    // Makes repeated calls cheap; AddPublic, AddLinkInfoOf and LinkAtRunTime call this on entry.
    // The buckets are made last, so a non-null table implies that both heaps exist.
    if (gBuckets) return kMgErrNone;
    LinkerNamesInit();
    gLinkHeap = NewObjHeap(32766, int32(FourCC("LKHP")), 0, 0);
    gNameHeap = NewObjHeap(16382, int32(FourCC("NAME")), 3004, int32(FourCC("NAME")));
    if (!gLinkHeap || !gNameHeap) {
        DAbort("InitLinker: failed to create gLinkHeap or gNameHeap");
        return kMgErrMemFull;
    }
    // The trailing parentheses zero the array, which gives every bucket two null lists.
    gBuckets = new (std::nothrow) Bucket[kLinkerNameChains]();
    if (!gBuckets) {
        DAbort("InitLinker: failed to create gNameArray or gBuckets");
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

void LinkerUninit() {
    if (!gBuckets) return;
    for (int32 b = 0; b < kLinkerNameChains; ++b) {
        // Takes the first public again on each turn instead of stepping an index, because removing
        // one public can also remove others that it was the last to use.
        for (int32 guard = 0; guard < (1 << 24) && PCount<LinkInfo>(gBuckets[b].publics) > 0; ++guard)
            RemovePublic(PAt<LinkInfo>(gBuckets[b].publics, 0));
        // Waiting references belong to publics, so none can be left here.
        if (gBuckets[b].publics) GenericListDispose(gBuckets[b].publics);
        if (gBuckets[b].waiting) GenericListDispose(gBuckets[b].waiting);
    }
    delete[] gBuckets;
    gBuckets = nullptr;
    // The heaps go after the publics, since removing a public disposes objects in both.
    DisposeObjHeap(gNameHeap);
    DisposeObjHeap(gLinkHeap);
    gNameHeap = gLinkHeap = nullptr;
}

bool LinkerIsInitialized() {
    return gBuckets != nullptr;
}
ObjHeapHandle LinkHeap() {
    return gLinkHeap;
}
ObjHeapHandle NameHeap() {
    return gNameHeap;
}

int32 LinkRefCount(GnrcListHandle list) {
    return PCount<LinkRef>(list);
}
LinkRef* LinkRefAt(GnrcListHandle list, int32 index) {
    return PAt<LinkRef>(list, index);
}
int32 LinkRefOffsetCount(const LinkRef* ref) {
    return ListCount(gLinkHeap, ref->offsets);
}
int32 LinkRefOffsetAt(const LinkRef* ref, int32 index) {
    return ListAt(gLinkHeap, ref->offsets, index);
}
int32 LinkCloneCount(const LinkInfo* pub) {
    return pub->clones ? ListCount(gLinkHeap, pub->clones) : 0;
}
UHandle LinkCloneAt(const LinkInfo* pub, int32 index) {
    return reinterpret_cast<UHandle>(uintptr_t(uInt32(ListAt(gLinkHeap, pub->clones, index))));
}

int32 LinkWaitingCount(ConstPStr name) {
    if (!gBuckets) return 0;
    LinkerName* ln = nullptr;
    QXLinkerLock hold;
    int32 b = LinkerNameFindOrCreate(name, &ln);
    // Several names can share the bucket, so its list length would count too many; the name record
    // decides.
    int32 n = 0;
    for (int32 i = 0, c = PCount<LinkRef>(gBuckets[b].waiting); i < c; ++i)
        if (PAt<LinkRef>(gBuckets[b].waiting, i)->name == ln) ++n;
    return n;
}

// ---- Publics ----

LinkInfo* FindLinkInfo(ConstPStr name, uInt32 cls, void* owner) {
    // With a null owner the first public of the name and class is returned; otherwise the owner
    // must match too. Null also means that the linker is not started. The lock is released on
    // return, so the result stays valid only as long as nobody removes that public.
    if (!gBuckets) return nullptr;
    QXLinkerLock hold;
    LinkerName* ln = nullptr;
    LinkerNameFindOrCreate(name, &ln);
    if (!ln) return nullptr;
    cls = LookupClass(cls);
    for (LinkInfo* p = ln->publics; p; p = p->nextOfName)
        if (p->cls == cls && (!owner || p->owner == owner)) return p;
    return nullptr;
}

// Returns 0 on success and 1 for every failure: no tables, a public that already exists, or no
// name record.
int32 AddPublic(void* owner, ConstPStr name, uInt32 cls, const void* typeDesc, Path path) {
    if (InitLinker() != kMgErrNone) return 1;
    LinkInfo* pub = nullptr;
    int32 b = 0;
    {
        // The look-up and the new public are one round of the lock: a name
        // has one public of a class.
        QXLinkerLock hold;
        if (FindLinkInfo(name, cls, nullptr)) return 1;
        LinkerName* ln = nullptr;
        b = LinkerNameFindOrCreate(name, &ln);
        if (!ln) return 1;
        pub = NewPublic(owner, ln, cls, typeDesc, path);
    }
    ResolveWaitingRefs(b, pub);
    return 0;
}

void ResolveWaitingRefs(int32 bucket, LinkInfo* pub) {
    if (!gBuckets || !pub) return;
    // Each pass takes one match off the list under the linker lock and binds
    // and patches it after, so the loop ends.
    for (int32 i = 0;;) {
        LinkRef* ref = nullptr;
        {
            QXLinkerLock hold;
            GnrcListHandle w = gBuckets[bucket].waiting;
            // The index survives from pass to pass, so entries already rejected are not looked at
            // again. With the list x, m1, m2 where x does not match, m1 is taken at 1, the loop
            // steps to 2, and the correction below sets it back to 1, where m2 now stands.
            for (; i < PCount<LinkRef>(w) && !ref; ++i) {
                LinkRef* r = PAt<LinkRef>(w, i);
                if (r->to || r->name != pub->name || !ClassesMatch(r->cls, pub->cls)) continue;
                GenericListDelete(w, nullptr, kP, i);
                ref = r;
            }
            if (ref) --i; // the next one now stands where this one stood
        }
        if (!ref) return;
        // Bind comes first so that the reference already has its target, stamps and flags when its
        // sites are patched. Both run without the linker lock.
        Bind(ref, pub);
        PatchEverywhere(ref, pub, -1);
    }
}

// Restores the sites in every clone and in the main owner and leaves the reference unresolved but
// on neither a referrers nor a waiting list. The caller must queue it with AddWaiting or delete
// it.
void UnlinkRef(LinkRef* ref) {
    LinkInfo* holder = ref->from;
    QXCloneLock hold; // the holder's clones and its owner standing for each
    if (holder->cls == kLinkDataSpace && holder->clones) {
        void* owner = holder->owner;
        for (int32 i = 0; i < ListCount(gLinkHeap, holder->clones); ++i) {
            holder->owner = LinkCloneAt(holder, i);
            ref->UnPatch(-1);
        }
        holder->owner = owner;
    }
    if (ref->to) PRemove(ref->to->referrers, ref);
    ref->UnPatch(-1);
    // Cleared only after the UnPatch calls, so they still find the target in the reference.
    ref->to = nullptr;
    ref->flags |= kLinkRefUnresolved;
}

void RemoveLinkInfo(LinkInfo* pub) {
    if (!pub || !gBuckets) return;
    // The callers are not lost: they wait under their name again and bind when a matching public
    // is added. Entry 0 is taken each time because UnlinkRef removes it from the list.
    for (int32 guard = 0; guard < (1 << 24) && PCount<LinkRef>(pub->referrers) > 0; ++guard) {
        LinkRef* r = PAt<LinkRef>(pub->referrers, 0);
        UnlinkRef(r);
        AddWaiting(LinkerNameBucket(r->name->text), r);
    }
    for (int32 guard = 0; guard < (1 << 24) && PCount<LinkRef>(pub->refs) > 0; ++guard) {
        LinkRef* r = PAt<LinkRef>(pub->refs, 0);
        LinkInfo* target = nullptr;
        // A reference of the public to itself was put on the waiting list by the loop above, so it
        // arrives here without a target and is taken off that list.
        if (!r->to) {
            RemoveWaiting(LinkerNameBucket(r->name->text), r);
        } else {
            // The target is remembered before the reference is deleted, because the test below
            // needs it.
            target = r->to;
            UnlinkRef(r);
        }
        PRemove(pub->refs, r);
        DeleteRef(r);
        // Subroutines, script tables and external functions and libraries live only as long as
        // something refers to them: when the last reference goes, their public goes too. VIs,
        // controls and data spaces stay.
        if (target && target != pub && PCount<LinkRef>(target->referrers) == 0 &&
            (target->cls == kLinkSubroutine || target->cls == kLinkScriptTable || target->cls == kLinkExtLib ||
             target->cls == kLinkExtFunc))
            RemovePublic(target);
    }
    // Must come before the name is released, since the lists are found through it.
    RemoveBucketPublic(pub);
    LinkerNameReleaseNow(pub->name);
    if (pub->clones) DisposeObject(gLinkHeap, pub->clones);
    FreeTD(pub->typeDesc);
    if (pub->refs) GenericListDispose(pub->refs);
    if (pub->referrers) GenericListDispose(pub->referrers);
    delete pub;
}

void RemovePublic(LinkInfo* pub) {
    // External code, script tables, functions and libraries are released with
    // their records; every other class only loses its record.
    if (!LinkExtRemovePublic(pub)) RemoveLinkInfo(pub);
}

// ---- Offsets ----

int32 InsertOffset(LinkRef* ref, int32 offset) {
    // An offset already present is not added twice; its index is returned. A new one goes to the
    // end, so indexes handed out earlier stay right. The list is passed by address because
    // inserting may replace the object.
    int32 i = ObjListFind(gLinkHeap, ref->offsets, offset);
    if (i >= 0) return i;
    if (ObjListInsert(gLinkHeap, &ref->offsets, offset, ListCount(gLinkHeap, ref->offsets)) != kMgErrNone) {
        DAbort(nullptr);
        return -1;
    }
    return ListCount(gLinkHeap, ref->offsets) - 1;
}

int32 RemoveOffset(LinkRef* ref, int32 offset) {
    if (offset == kLinkOffsetAll) {
        // Only the count is reset; the list object stays with the reference until DeleteRef. The
        // result is the number of offsets left, which RemoveRefAtOffset uses to tell whether the
        // reference is still needed.
        if (ref->offsets) std::memset(HeapAt(gLinkHeap, ref->offsets), 0, 4);
        return 0;
    }
    int32 i = ObjListFind(gLinkHeap, ref->offsets, offset);
    if (i < 0)
        DWarnInternal("Offset not found");
    else
        ObjListRemove(gLinkHeap, ref->offsets, i);
    return ListCount(gLinkHeap, ref->offsets);
}

// ---- Link-information blocks ----

MgErr AddLinkInfo(void* owner, UHandle block, Path path, LinkLoadStatus* status) {
    // No class list means that the block may hold several publics, of every class KnownClass
    // accepts.
    return AddLinkInfoOf(owner, nullptr, 0, block, path, status);
}

MgErr AddLinkInfoOf(void* owner, const uInt32* classes, int32 nClasses, UHandle block, Path path,
                    LinkLoadStatus* status) {
    // Set before the first return so that the caller finds a defined status on failure as well.
    if (status) *status = kLinkLoadBySearch;
    if (InitLinker() != kMgErrNone) return kMgErrMemFull;
    int32 size = block && *block ? DSGetHandleSize(block) : 0;
    const uChar* p = size > 0 ? *block : nullptr;
    // The error code names the kind of block: a data space's or a VI's.
    MgErr bad = (size >= 6 && p[2] == 'V' && p[3] == 'I' && p[4] == 'D' && p[5] == 'S') ? kLinkErrBadDSLinkInfo
                                                                                        : kLinkErrBadVILinkInfo;
    // From here on the reads ignore their results, which is right only because the whole block has
    // passed this check.
    if (!p || !ValidateBlock(owner, p, size, classes, nClasses)) {
        DWarn("linker info inconsistent");
        return bad;
    }
    LinkLoadStatus result = kLinkLoadBySearch;
    // At the depth limit the block is still recorded in full and binds to targets already in
    // memory; it just starts no further loads.
    bool stopLoading = gLoadDepth >= kMaxLoadDepth;
    BlockReader r(*block, size);
    uInt16 marker = 0;
    r.U16(&marker);
    while (marker == 1) {
        uInt32 cls = 0, count = 0;
        const uChar* name = nullptr;
        const uChar* td = nullptr;
        uInt16 d = 0;
        r.Class(&cls);
        r.Name(&name);
        // Read only to move past it: the public's descriptor is taken from the owner's connector
        // pane below, not from the block.
        r.Type(&d, &td);
        r.U32(&count);
        LinkerName* ln = nullptr;
        int32 pubBucket = LinkerNameFindOrCreate(name, &ln);
        if (!ln) return kMgErrMemFull;
        // A VI's or control's public carries the VI's connector pane and its
        // three stamps from the start, so that the callers waiting for it are
        // checked against the pane as they resolve.
        const void* pane = nullptr;
        // Only for these two classes is the owner a VI record; for others, such as a data space,
        // the cast would read the wrong structure.
        VIRec* ownerVI = (cls == kLinkVI || cls == kLinkControl) ? static_cast<VIRec*>(owner) : nullptr;
        if (ownerVI && ownerVI->connPane && *ownerVI->connPane) pane = *ownerVI->connPane;
        // The public is recorded before its references are followed. If this file loads B and B
        // refers back here, the look-up finds this public instead of loading the file again.
        LinkInfo* pub = NewPublic(owner, ln, cls, pane, path);
        if (ownerVI) std::memcpy(pub->stamps, ownerVI->stamps, sizeof pub->stamps);
        bool endPublic = false;
        for (uInt32 i = 0; i < count && !endPublic; ++i) {
            uInt32 rcls = 0, nOff = 0;
            const uChar* rname = nullptr;
            LinkerName* rn = nullptr;
            LinkRef* ref = nullptr;
            LinkInfo* target = nullptr;
            {
                // The reference is recorded in one round of the linker lock.
                QXLinkerLock hold;
                r.U16(&marker);
                r.Class(&rcls);
                r.Name(&rname);
                int32 rb = 0;
                bool repeated = false;
                // A poly reference is read in full but not recorded, so ref stays null and the
                // loop goes on to the next record.
                if (rcls != kLinkPoly) {
                    rb = LinkerNameFindOrCreate(rname, &rn);
                    if (!rn) return kMgErrMemFull;
                    // A second record with the same name and class adds its offsets to the first
                    // reference; its descriptor and path are dropped.
                    ref = FindOwnRef(pub, rn, rcls);
                    repeated = ref != nullptr;
                    if (!ref) ref = NewRef(pub, rn, rcls);
                }
                if (repeated) DWarn("Purging redundant reference");
                r.U32(&nOff);
                for (uInt32 k = 0; k < nOff; ++k) {
                    uInt32 o = 0;
                    r.U32(&o);
                    if (ref) InsertOffset(ref, int32(o));
                }
                r.Type(&d, &td);
                if (ref && !repeated && td) {
                    int32 tdSize = 2 * int32(d) + 2;
                    int32 off = NewObject(gNameHeap, tdSize, FourCC("TDES"));
                    if (!off) DAbort(nullptr);
                    // The block may have moved if the heap grew: re-read through the handle.
                    uChar* dst = HeapAt(gNameHeap, off);
                    std::memcpy(dst, td, size_t(tdSize));
                    dst[0] = uChar(tdSize >> 8);
                    dst[1] = uChar(tdSize);
                    TDStandardizeMutate(reinterpret_cast<TD*>(dst), 0, 0, 0);
                    ref->typeDesc = off;
                }
                const uChar* pathBytes = nullptr;
                int32 pathLen = 0;
                r.PathBytes(&pathBytes, &pathLen);
                if (ref && !repeated) {
                    Path rp = nullptr;
                    // A result of 0 counts as no path: whatever was made is freed and the
                    // reference keeps a null path.
                    if (FUnFlattenPath(pathBytes, &rp) == 0 && rp) {
                        FDestroyPath(&rp);
                        rp = nullptr;
                    }
                    ref->path = rp;
                    // Every new reference starts out waiting, even when its target is already in
                    // memory. ResolveWaitingRefs below then binds it, so there is one route from
                    // waiting to bound.
                    PAdd(pub->refs, ref);
                    AddWaiting(rb, ref);
                }
                if (cls != kLinkSubroutine) r.Skip(12);
                if (!ref) continue;
                // Look for the target (loaded after the hold when it is missing).
                target = FindLinkInfo(rn->text, rcls, nullptr);
            }
            if (!target && !stopLoading) {
                // Loading can run this function for other blocks and move this one, so the
                // position is saved as an offset and the reader is pointed at the handle's current
                // address afterwards. The name is likewise taken from its record, not from the
                // block.
                int32 at = r.Pos();
                ++gLoadDepth;
                const void* expected = ref->typeDesc ? HeapAt(gNameHeap, ref->typeDesc) : nullptr;
                int32 lr = gLinkObjLoadSeams.Now().load(rn->text, rcls, path, ref->path, cls, expected);
                --gLoadDepth;
                r.Rebase(*block);
                r.SetPos(at);
                result = LinkLoadStatus(lr);
                if (lr == kLinkLoadBySearch || lr == kLinkLoadAtPath || lr == kLinkLoadStop)
                    target = FindLinkInfo(rn->text, rcls, nullptr);
                // Without a target the sites are put into their unpatched state, and the reference
                // stays on the waiting list.
                if (!target) ref->UnPatch(-1);
                // Stop ends loading for the rest of this block, though its references are still
                // recorded. End-load goes further: the remaining references and publics of the
                // block are not read at all.
                if (lr == kLinkLoadStop) stopLoading = true;
                if (lr == kLinkLoadEndLoad) endPublic = true;
            } else if (target && ref->path) {
                result = kLinkLoadBySearch;
            }
            // Binds the reference just queued, together with any others that wait for the same
            // target.
            if (target) ResolveWaitingRefs(LinkerNameBucket(target->name->text), target);
        }
        if (endPublic) {
            ResolveWaitingRefs(pubBucket, pub);
            break;
        }
        // Takes the closing marker 3. The next read either finds the following public's marker or
        // runs out of bytes, which is a normal end.
        r.U16(&marker);
        ResolveWaitingRefs(pubBucket, pub);
        if (!r.U16(&marker)) break;
    }
    if (status) *status = result;
    return kMgErrNone;
}

// ---- Publics of VIs and data spaces ----

MgErr VIPublic(VIRec* vi) {
    if (!vi || !vi->linkerName) return kMgErrArg;
    uInt32 cls = vi->viType == kVITypeCustomControl ? kLinkControl : kLinkVI;
    const void* pane = vi->connPane && *vi->connPane ? *vi->connPane : nullptr;
    // Every failure of AddPublic is reported as kMgErrExists. As it returns no record, the new
    // public is then looked up with the VI as owner.
    if (AddPublic(vi, vi->linkerName->text, cls, pane, vi->path) != 0) return kMgErrExists;
    LinkInfo* pub = FindLinkInfo(vi->linkerName->text, cls, vi);
    if (pub) std::memcpy(pub->stamps, vi->stamps, sizeof pub->stamps);
    return kMgErrNone;
}

// The public is filed under the VI's name but owned by the data-space handle, which is what
// DataSpacePublicOf searches for.
MgErr DataSpacePublic(UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    VIRec* vi = ds ? reinterpret_cast<VIRec*>(uintptr_t(ds->vi)) : nullptr;
    if (!vi || !vi->linkerName) return kMgErrArg;
    return AddPublic(dsh, vi->linkerName->text, kLinkDataSpace, nullptr, vi->path) ? kMgErrExists : kMgErrNone;
}

LinkInfo* VIPublicOf(VIRec* vi) {
    if (!vi || !vi->linkerName) return nullptr;
    return FindLinkInfo(vi->linkerName->text, vi->viType == kVITypeCustomControl ? kLinkControl : kLinkVI, vi);
}

LinkInfo* DataSpacePublicOf(UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    VIRec* vi = ds ? reinterpret_cast<VIRec*>(uintptr_t(ds->vi)) : nullptr;
    if (!vi || !vi->linkerName) return nullptr;
    // Not while a clone is made or disposed: the owner stands for it then.
    QXCloneLock hold;
    // The linker lock is taken inside the clone lock here. Keep that order, as the linker lock is
    // the leaf.
    return FindLinkInfo(vi->linkerName->text, kLinkDataSpace, dsh);
}

bool VIHasCallers(VIRec* vi) {
    LinkInfo* pub = VIPublicOf(vi);
    if (!pub) return false;
    for (int32 i = 0, n = PCount<LinkRef>(pub->referrers); i < n; ++i) {
        LinkInfo* h = PAt<LinkRef>(pub->referrers, i)->from;
        // A VI that calls itself does not count, nor do holders of other classes, such as its data
        // spaces.
        if ((h->cls == kLinkVI || h->cls == kLinkControl) && h->owner != vi) return true;
    }
    return false;
}

VIRec* FindVIInMemory(ConstPStr name) {
    LinkInfo* p = FindLinkInfo(name, kLinkVI, nullptr);
    if (!p) p = FindLinkInfo(name, kLinkControl, nullptr);
    return p ? static_cast<VIRec*>(p->owner) : nullptr;
}

// For a reference that UnlinkRef has just released. Queuing one that is still bound or already
// waiting would put it in two lists and break invariant 1.
void LinkerRequeueRef(LinkRef* ref) {
    if (gBuckets && ref) AddWaiting(LinkerNameBucket(ref->name->text), ref);
}

// ---- Linking after loading ----

MgErr LinkAtRunTime(LinkInfo* holder, int32 offset, ConstPStr name, uInt32 cls, const void* typeDesc, Path path,
                    int32) {
    // Ties one more patch site of a holder to a name. The result is kMgErrNone when the site was
    // patched and kMgErrGeneric when the reference is recorded but its target is missing; such a
    // reference is patched once the public appears.
    if (!holder || InitLinker() != kMgErrNone) return kMgErrArg;
    LinkerName* ln = nullptr;
    int32 b = LinkerNameFindOrCreate(name, &ln);
    if (!ln) return kMgErrMemFull;
    LinkInfo* target = FindLinkInfo(name, cls, nullptr);
    if (!target && gLoadDepth < kMaxLoadDepth) {
        ++gLoadDepth;
        int32 lr = gLinkObjLoadSeams.Now().load(name, cls, holder->path, path, holder->cls, typeDesc);
        --gLoadDepth;
        (void)lr;
        // The look-up, not the loader's result, decides whether there is a target.
        target = FindLinkInfo(name, cls, nullptr);
    }
    LinkRef* ref = nullptr;
    if (target) {
        // A holder that already refers to the target gets another offset in the same reference.
        // The search runs after the load, which may have bound a reference that was waiting until
        // then.
        for (int32 i = 0, n = PCount<LinkRef>(target->referrers); i < n && !ref; ++i) {
            LinkRef* r = PAt<LinkRef>(target->referrers, i);
            if (r->from == holder && r->cls == cls) ref = r;
        }
    } else {
        QXLinkerLock hold;
        for (int32 i = 0, n = PCount<LinkRef>(gBuckets[b].waiting); i < n && !ref; ++i) {
            // The name is compared here, unlike in the referrers above, because a bucket's waiting
            // list mixes names.
            LinkRef* r = PAt<LinkRef>(gBuckets[b].waiting, i);
            if (r->from == holder && r->cls == cls && r->name == ln) ref = r;
        }
    }
    bool fresh = ref == nullptr;
    if (fresh) {
        ref = NewRef(holder, ln, cls);
        ref->typeDesc = CopyTD(typeDesc);
        if (path && FIsAPath(path)) {
            // The reference needs a path of its own, since DeleteRef destroys it. If the copy
            // fails, linking continues without one.
            ref->path = FEmptyPath(nullptr);
            if (ref->path && FPathCpy(ref->path, path) != kMgErrNone) {
                FDestroyPath(&ref->path);
                ref->path = nullptr;
            }
        }
        PAdd(holder->refs, ref);
    }
    int32 index = InsertOffset(ref, offset);
    if (!target) {
        if (fresh) AddWaiting(b, ref);
        return kMgErrGeneric;
    }
    if (fresh) {
        Bind(ref, target);
    } else {
        // A reused reference is already among the target's referrers, so Bind would enter it
        // twice; only the flags are brought up to date.
        ref->flags &= ~kLinkRefUnresolved;
        if (HasUnresolvedRefs(target))
            ref->flags |= kLinkRefTargetUnresolved;
        else
            ref->flags &= ~kLinkRefTargetUnresolved;
    }
    // The index limits the patch to the site just added.
    ref->Patch(target, index);
    return kMgErrNone;
}

// Returns 1 when the whole reference was removed and 0 when it still has offsets or did not exist.
// With offsets 340 and 352, removing 340 leaves one and returns 0; removing 352 then deletes the
// reference and returns 1.
int32 RemoveRefAtOffset(LinkInfo* holder, int32 offset, ConstPStr name, uInt32 cls) {
    if (!holder || !gBuckets) return 0;
    LinkerName* ln = nullptr;
    int32 b = LinkerNameFindOrCreate(name, &ln);
    LinkRef* ref = ln ? FindOwnRef(holder, ln, cls) : nullptr;
    if (!ref) return 0;
    if (ref->to) {
        if (offset == kLinkOffsetAll) {
            ref->UnPatch(-1);
        } else {
            // UnPatch takes an index into the offset list, so the site is restored before
            // RemoveOffset takes the entry out.
            int32 i = ObjListFind(gLinkHeap, ref->offsets, offset);
            if (i >= 0) ref->UnPatch(i);
        }
    }
    if (RemoveOffset(ref, offset) > 0) return 0;
    LinkInfo* target = ref->to;
    if (target) {
        PRemove(target->referrers, ref);
        ref->to = nullptr;
    } else {
        RemoveWaiting(b, ref);
    }
    PRemove(holder->refs, ref);
    DeleteRef(ref);
    if (target && PCount<LinkRef>(target->referrers) == 0 &&
        (target->cls == kLinkSubroutine || target->cls == kLinkScriptTable || target->cls == kLinkExtLib ||
         target->cls == kLinkExtFunc))
        RemovePublic(target);
    return 1;
}

void ChangePublicName(LinkInfo* pub, LinkerName* newName, Path path, bool keepRefs) {
    if (!pub || !newName || !gBuckets) return;
    if (pub->name == newName) {
        pub->path = path;
        return;
    }
    // Runs backwards because UnlinkRef removes entries from the list being walked.
    for (int32 i = PCount<LinkRef>(pub->referrers) - 1; i >= 0; --i) {
        LinkRef* r = PAt<LinkRef>(pub->referrers, i);
        if (r->name != pub->name) {
            DAbort("name offsets don't match in ChangePublicName");
            return;
        }
        // With keepRefs the bound callers follow the public to its new name and stay patched.
        // Without it they are unlinked and wait under the old name for another public.
        if (keepRefs) {
            LinkerNameReleaseNow(r->name);
            r->name = newName;
            LinkerNameAddRef(newName);
        } else {
            UnlinkRef(r);
            AddWaiting(LinkerNameBucket(r->name->text), r);
        }
    }
    // The public leaves the lists while it still has its old name, and enters the new ones only
    // after the name is swapped.
    RemoveBucketPublic(pub);
    LinkerNameAddRef(newName);
    LinkerNameReleaseNow(pub->name);
    pub->name = newName;
    pub->path = path;
    int32 b = LinkerNameBucket(newName->text);
    AddBucketPublic(pub);
    // Waiting references of a holder that already has a resolved one are
    // folded into it.
    GnrcListHandle w = gBuckets[b].waiting;
    for (int32 i = 0; i < PCount<LinkRef>(w);) {
        LinkRef* r = PAt<LinkRef>(w, i);
        LinkRef* into = nullptr;
        if (r->name == newName && ClassesMatch(r->cls, pub->cls))
            for (int32 k = 0, n = PCount<LinkRef>(pub->referrers); k < n && !into; ++k) {
                LinkRef* o = PAt<LinkRef>(pub->referrers, k);
                if (o->from == r->from && o != r) into = o;
            }
        if (!into) {
            ++i;
            continue;
        }
        {
            QXLinkerLock hold;
            GenericListDelete(w, nullptr, kP, i);
        }
        PRemove(r->from->refs, r);
        // The offsets are copied out before DeleteRef disposes the list they are in.
        for (int32 k = 0, n = LinkRefOffsetCount(r); k < n; ++k) {
            int32 idx = InsertOffset(into, LinkRefOffsetAt(r, k));
            into->Patch(pub, idx);
        }
        DeleteRef(r);
    }
    // References left waiting under the new name belong to holders without a bound one, and bind
    // in the usual way.
    ResolveWaitingRefs(b, pub);
}

MgErr ReplaceFirstPublicName(UHandle block, ConstPStr name) {
    if (!block || !*block || !name) return kMgErrArg;
    int32 size = DSGetHandleSize(block);
    // Two bytes of marker and four of class come first, so the name's length byte is at offset 6
    // and the block needs at least 7 bytes.
    if (size < 7) return kMgErrArg;
    int32 oldTotal = ((*block)[6] + 2) & ~1;
    int32 newTotal = (name[0] + 2) & ~1;
    if (6 + oldTotal > size) return kMgErrArg;
    // With 40 bytes, a 3-character name (4 bytes) and a new 4-character one (6 bytes), the tail is
    // 40 - 6 - 4 = 30. The block grows to 42 and those 30 bytes move from offset 10 to 12.
    int32 tail = size - 6 - oldTotal;
    if (newTotal > oldTotal) {
        // Growing comes before the move so that there is room, and a failure leaves the block as
        // it was. When shrinking, the move comes first, or the tail would be cut off.
        if (DSSetHandleSize(block, size + newTotal - oldTotal) != kMgErrNone) return kMgErrMemFull;
        std::memmove(*block + 6 + newTotal, *block + 6 + oldTotal, size_t(tail));
    } else if (newTotal < oldTotal) {
        std::memmove(*block + 6 + newTotal, *block + 6 + oldTotal, size_t(tail));
        DSSetHandleSize(block, size + newTotal - oldTotal);
    }
    // Clears the pad byte too, which the copy of the name does not reach when the name has an even
    // length.
    std::memset(*block + 6, 0, size_t(newTotal));
    std::memcpy(*block + 6, name, size_t(name[0]) + 1);
    return kMgErrNone;
}

// Replaces the descriptor at *obj, or makes one when *obj is 0. Resizing may give the object a new
// offset, so the caller's variable is updated and must be the one the record keeps.
void SetLinkTypeDesc(UHandle typeDesc, int32* obj) {
    if (!typeDesc || !*typeDesc || !obj || !gNameHeap) {
        DAbort(nullptr);
        return;
    }
    uInt16 size;
    std::memcpy(&size, *typeDesc, 2);
    if (*obj) {
        if (SetObjSize(gNameHeap, obj, size) != 0) {
            DAbort(nullptr);
            return;
        }
    } else if (!(*obj = NewObject(gNameHeap, size, FourCC("TDES")))) {
        DAbort(nullptr);
        return;
    }
    std::memcpy(HeapAt(gNameHeap, *obj), *typeDesc, size);
}

void RefreshVILinkRecords(VIRec* vi) {
    LinkInfo* pub = LinkerIsInitialized() ? VIPublicOf(vi) : nullptr;
    if (!pub) return;
    // Publics keep the VI's path as a pointer, so this has to run after the VI's path is replaced;
    // the data-space public below needs the same.
    pub->path = vi->path;
    for (int32 i = 0, n = PCount<LinkRef>(pub->referrers); i < n; ++i) {
        LinkRef* r = PAt<LinkRef>(pub->referrers, i);
        // Callers get the VI's current connector pane as their expected type. Other holders, such
        // as data spaces, keep what they have.
        if (r->from->cls == kLinkVI || r->from->cls == kLinkControl) SetLinkTypeDesc(vi->connPane, &r->typeDesc);
    }
    if (LinkInfo* ds = vi->mainDS ? DataSpacePublicOf(vi->mainDS) : nullptr) {
        ds->path = vi->path;
        std::memcpy(ds->stamps, vi->stamps, sizeof ds->stamps);
    }
}

// ---- Broken-VI reasons ----

namespace {

void BuiltinReasonText(int32 index, PStr text) {
    static const char* const kTexts[] = {"",
                                         "The VI has errors.",
                                         "A subVI is busy or reserved.",
                                         "The VI is not executable (flags %p).",
                                         "The subVI %p is missing.",
                                         "The control %p is missing.",
                                         "",
                                         "The external function %p is missing."};
    // An index outside 1 to 7 gives an empty text, as do the empty entries of the table.
    const char* t = index > 0 && index < 8 ? kTexts[index] : "";
    text[0] = uChar(std::strlen(t));
    std::memcpy(text + 1, t, text[0]);
}

MgErr AppendReason(CPStrHandle list, int32 index, ConstPStr arg) {
    uChar text[256], line[256];
    BuiltinReasonText(index, text);
    // %p takes the argument; the rest of the text stands as it is.
    line[0] = 0;
    // For index 4 and the argument Add.vi, the text becomes: The subVI Add.vi is missing. Without
    // an argument the placeholder simply disappears.
    for (int32 i = 1; i <= text[0]; ++i) {
        if (text[i] == '%' && i < text[0] && text[i + 1] == 'p') {
            // A length byte can hold at most 255, so a long argument is cut to the room left in
            // the line.
            const int32 n = std::min<int32>(arg ? arg[0] : 0, 255 - line[0]);
            if (n > 0) std::memcpy(line + 1 + line[0], arg + 1, size_t(n));
            line[0] = uChar(line[0] + n);
            ++i;
        } else if (line[0] < 255) {
            line[++line[0]] = text[i];
        }
    }
    return CPStrInsert(list, line, (*list)->cnt);
}

MgErr CollectReasons(VIRec* vi, CPStrHandle list, int32 depth, bool* found) {
    if (QXEState(vi) != kVIStateBad || !vi->linkerName) return kMgErrNone;
    LinkInfo* pub = FindLinkInfo(vi->linkerName->text, kLinkVI, vi);
    if (!pub) pub = FindLinkInfo(vi->linkerName->text, kLinkControl, vi);
    if (!pub) {
        DWarnInternal("Loaded VI doesn't have a public?");
        return kMgErrGeneric;
    }
    MgErr err = kMgErrNone;
    for (int32 i = 0, n = PCount<LinkRef>(pub->refs); i < n; ++i) {
        LinkRef* r = PAt<LinkRef>(pub->refs, i);
        // An unresolved reference is reported by its own class. Classes that map to 0 add no line
        // and do not set found, which leaves room for the fallback in CollectBrokenReasons.
        if (r->flags & kLinkRefUnresolved) {
            const int32 index = r->cls == kLinkVI || r->cls == kLinkProxy || r->cls == kLinkPoly ? 4
                                : r->cls == kLinkControl                                         ? 5
                                : r->cls == kLinkExtFunc                                         ? 7
                                                                                                 : 0;
            if (index) {
                err = AppendReason(list, index, r->name->text);
                *found = true;
            }
        } else if (r->to && (r->to->cls == kLinkVI || r->to->cls == kLinkControl)) {
            // A bound VI or control that is itself bad is searched in turn, so the list names the
            // missing item deep in the hierarchy rather than the subVI that suffers from it.
            auto* sub = static_cast<VIRec*>(r->to->owner);
            if (!sub) {
                DWarnInternal("Resolved external should have VI in memory");
            } else if (sub != vi && depth < 64 && QXEState(sub) == kVIStateBad) {
                // A cycle of bad VIs ends at the depth bound.
                MgErr e = CollectReasons(sub, list, depth + 1, found);
                if (e) err = e;
            }
        }
    }
    if (vi->mainDS)
        if (LinkInfo* ds = FindLinkInfo(vi->linkerName->text, kLinkDataSpace, vi->mainDS))
            for (int32 i = 0, n = PCount<LinkRef>(ds->refs); i < n; ++i) {
                // From the data space only missing external functions are reported; its other
                // references add nothing to the list.
                LinkRef* r = PAt<LinkRef>(ds->refs, i);
                if ((r->flags & kLinkRefUnresolved) && r->cls == kLinkExtFunc) {
                    err = AppendReason(list, 7, r->name->text);
                    *found = true;
                }
            }
    return err;
}

} // namespace

MgErr CollectBrokenReasons(VIRec* vi, CPStrHandle list) {
    if (!vi || !list || !*list) return kMgErrArg;
    if (QXEState(vi) != kVIStateBad) return kMgErrNone;
    bool found = false;
    MgErr err = CollectReasons(vi, list, 0, &found);
    // The flag tests below are a fallback for a bad VI whose references explain nothing.
    if (err == kMgErrGeneric || found) return err;
    char number[16];
    // Eight hex digits with their prefix take ten characters, so flags of 0x10 print as 0x00000010
    // and fit the buffer.
    std::snprintf(number, sizeof number, "0x%08lx", static_cast<unsigned long>(vi->viFlags));
    uChar arg[17];
    arg[0] = uChar(std::strlen(number));
    std::memcpy(arg + 1, number, arg[0]);
    // The order decides which single reason is given: bit 0x10 wins over the bits of 0x410003, and
    // the text with the flag value is used only when neither applies and both bits of 0xC are
    // clear. Otherwise the list stays as it was.
    if (vi->viFlags & 0x10) return AppendReason(list, 2, nullptr);
    if (vi->viFlags & 0x410003) return AppendReason(list, 1, nullptr);
    if (!(vi->viFlags & 0xC)) return AppendReason(list, 3, arg);
    return err;
}
