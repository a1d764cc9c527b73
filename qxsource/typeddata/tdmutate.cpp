// Type mutation: moving a descriptor, or a whole type map, between the layout
// of a saved version and the current one.
//
// One recursive walk serves both passes: measuring (apply 0) walks the
// original bytes and adds up the growth and the largest intermediate growth
// (room); applying (apply 1) inserts and removes bytes in place, moving the
// rest of the block up to its end, which the caller has grown by room first.
// Reads the mutation and current versions; works on blocks the caller owns;
// no lock.
#include <cstring>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdreport.h"
#include "qxsource/typeddata/tdstandard.h"

namespace {

// The length byte and its characters, rounded up to an even count: a length of 5 gives 6, and 6 or
// 7 gives 8. An empty name still takes 2 bytes.
inline int32 PaddedPStrSize(const uChar* p) {
    return (int32(p[0]) + 2) & ~1;
}

// State shared by the whole recursion. The end pointer is the caller's own variable, so each
// insertion or removal at any depth is seen by the levels above. The changed flag is set in the
// measuring pass too, since it decides whether an applying pass is run.
struct MutCtx {
    uChar** end;
    bool prev;
    bool apply;
    bool cap;
    FlatVersion v;
    bool changed;
};

// Running growth of one descriptor and the largest value it reached.
struct Growth {
    // Both start at 0 and room never falls, so it is never negative. Calls must come in the order
    // of the matching Insert and Remove calls, or room would not be the real peak: +4 then -2
    // leaves now 2 and room 4.
    int32 now = 0;
    int32 room = 0;
    void Add(int32 n) {
        now += n;
        if (now > room) room = now;
    }
    // The nested peak was measured from zero, so it is set on top of the growth so far. With now
    // at -4, a nested peak of 6 needs only 2 bytes of room.
    void AddNested(int32 g, int32 r) {
        if (now + r > room) room = now + r;
        now += g;
        if (now > room) room = now;
    }
};

// Opens a gap of n bytes and moves the end up. The gap still holds old bytes, so the caller must
// fill it. The measuring pass changes nothing here; growth is counted apart, through Growth.
void Insert(MutCtx& c, uChar* at, int32 n) {
    if (!c.apply) return;
    MoveBlock(at, at + n, int32(*c.end - at));
    *c.end += n;
}

// Closes a gap by pulling down everything behind it. Anything needed from the removed bytes must
// be read beforehand.
void Remove(MutCtx& c, uChar* at, int32 n) {
    if (!c.apply) return;
    MoveBlock(at + n, at, int32(*c.end - at - n));
    *c.end -= n;
}

// Accepted values are all non-zero and fit in one byte, so the byte-swapped form of one is never
// itself accepted. Mutate relies on this to tell which order a stored word is in.
bool IsKnownTagKind(int32 k) {
    return k == 1 || k == 2 || (k >= 11 && k <= 17);
}

MgErr Mutate(uChar* b, MutCtx& c, int32* growthOut, int32* roomOut);

// Mutates the nested descriptor at p and adds its growth.
MgErr Nested(uChar* p, MutCtx& c, Growth& g) {
    int32 ng = 0, nr = 0;
    MgErr err = Mutate(p, c, &ng, &nr);
    if (err) return err;
    g.AddNested(ng, nr);
    return kMgErrNone;
}

// Nested descriptors one after the other (clusters, terminals).
MgErr NestedRun(uChar* p, int32 n, MutCtx& c, Growth& g) {
    for (int32 i = 0; i < n; ++i) {
        MgErr err = Nested(p, c, g);
        if (err) return err;
        // Read after the element is mutated. When applying, the word holds the new size and leads
        // to the shifted neighbour; when measuring, it still holds the original size and nothing
        // has moved.
        p += TDGetU16(p);
    }
    return kMgErrNone;
}

MgErr MutateRefnum(uChar* b, MutCtx& c, Growth& g) {
    int32 kind = TDGetU16(b + 4);
    if (kind > kRefGenericTagByRefFlatten) return kMgErrArg;
    FlatVersion v = c.v;
    if (kind == kRefUnusedSamplix && v < kVerDAQClassName) {
        c.changed = true;
        static constexpr uChar kOld[] = {7, 'S', 'A', 'M', 'P', 'L', 'I', 'X'};
        int32 size = TDGetU16(b);
        // 14 is the 6 bytes up to the class name plus its 8 padded bytes, so the comparison stays
        // inside the descriptor. The new name ends at 6 + 6 = 12, where the 2 spare bytes are cut.
        if (!c.prev && size >= 14 && std::memcmp(b + 6, kOld, sizeof kOld) == 0) {
            // "SAMPLIX" (8 bytes padded) becomes "KQDAQ" (6 bytes padded).
            if (c.apply) {
                static constexpr uChar kNew[] = {5, 'K', 'Q', 'D', 'A', 'Q'};
                std::memcpy(b + 6, kNew, sizeof kNew);
            }
            Remove(c, b + 12, 2);
            g.Add(-2);
        }
    }
    // Only the kind word is rewritten, so the length stays the same. The local kind keeps the
    // value read at the start, which is why the tests below name both old and new kinds.
    if ((kind == kRefOldVisa || kind == kRefVISA || kind == kRefOldIVI || kind == kRefIVI) && v < kVerNewRefnumKinds) {
        c.changed = true;
        if (c.apply) {
            bool visa = kind == kRefOldVisa || kind == kRefVISA;
            uInt16 to = c.prev ? (visa ? kRefOldVisa : kRefOldIVI) : (visa ? kRefVISA : kRefIVI);
            TDPutU16(b + 4, to);
        }
    }
    if ((kind == kRefOldIVI || kind == kRefIVI) && v < kVerIVICOMLayout) {
        c.changed = true;
        // The older layout of IVI identifiers of COM classes is the object
        // manager's; without it such a refnum keeps its bytes.
        if (c.apply && OMIdHasCOMClass(b + 4, b + TDGetU16(b)))
            DPrintf(c.prev ? "Mutating IVI COM refnum (to previous)" : "Mutating IVI Com refnum (from previous)");
    }
    switch (kind) {
    case kRefDataLog:
        return Nested(b + 6, c, g);
    case kRefQXObject: {
        int32 cls = TDGetI16(b + 6);
        if (!c.prev && cls == 45) {
            c.changed = true;
            TDPutU16(b + 6, 41);
        }
        if (c.prev && cls != 1 && cls != 2 &&
            (v < kVerNewRefnumKinds || ((cls == 66 || cls == 65 || cls == 61) && v < kVerObjClasses))) {
            // Replaced by the untyped object reference, keeping the name.
            c.changed = true;
            const TD* ref = BuiltinTD(kBTDObjectRef);
            int32 refSize = TDSize(ref);
            int32 oldSize = TDGetU16(b);
            int32 nameAt = TDNameOffset(TDAt(b));
            bool named = (b[3] & kTDFlagName) && nameAt > 0 && nameAt < oldSize;
            // Everything from the name to the descriptor's end, fill byte included. With sizes of
            // 20 old and 8 for the reference and a name at 14, nameSize is 6, newSize 14 and diff
            // -6.
            int32 nameSize = named ? oldSize - nameAt : 0;
            int32 newSize = refSize + nameSize;
            int32 diff = newSize - oldSize;
            if (c.apply) {
                // The order matters. Space is opened first so that a longer result does not run
                // over the next descriptor; the name moves before the reference's bytes can cover
                // it; surplus bytes go last.
                if (diff > 0) Insert(c, b + oldSize, diff);
                MoveBlock(b + nameAt, b + refSize, nameSize);
                MoveBlock(TDBytes(ref), b, refSize);
                TDPutU16(b, uInt16(oldSize)); // adjusted by the growth below
                // The copied reference brought its own flags byte, so the name bit has to be set
                // again for the name kept behind it.
                if (named) b[3] = uChar(b[3] | kTDFlagName);
                if (diff < 0) Remove(c, b + newSize, -diff);
            }
            g.Add(diff);
            return kMgErrNone;
        }
        // Class 2 carries a function descriptor at offset 8, whose code byte is therefore at 10. A
        // size of 12 is the least that holds its 4-byte header.
        if (cls == 2 && TDGetU16(b) >= 12 && b[10] == functionCode) return Nested(b + 8, c, g);
        return kMgErrNone;
    }
    default:
        return kMgErrNone;
    }
}

MgErr MutateWrapper(uChar* b, MutCtx& c, Growth& g, bool* sized) {
    int32 nameLen = PaddedPStrSize(b + 8);
    uChar* inner = b + 8 + nameLen;
    // The wrapper is taken off only when going back to a version that lacks it. Otherwise it
    // stays, and Mutate adds the inner growth to its size word.
    if (!(c.v < kVerNamedWrapper && c.prev)) {
        if (c.v < kVerNamedWrapper) c.changed = true;
        return Nested(inner, c, g);
    }
    c.changed = true;
    int32 wrapperSize = TDGetU16(b);
    int32 innerSize = TDGetU16(inner);
    uChar wrapperFlags = b[3];
    int32 after = int32(inner - b) + innerSize; // the wrapper's own name, if any
    // The wrapper's own name passes to the inner descriptor only if that has none. Those bytes
    // directly follow the inner descriptor, so a larger size word takes them in without a move.
    bool extend = (wrapperFlags & kTDFlagName) && !(inner[3] & kTDFlagName) && after < wrapperSize;
    // For a 30-byte wrapper with a 10-byte inner descriptor at offset 12, the wrapper's name fills
    // 30 - 22 = 8 bytes. The result is 18 bytes, and 12 are removed.
    int32 newSize = extend ? innerSize + (wrapperSize - after) : innerSize;
    if (c.apply) {
        if (extend) {
            TDPutU16(inner, uInt16(newSize));
            inner[3] = uChar(inner[3] | kTDFlagName);
        }
        // Worked out before the move, which may overwrite the inner header. The name bit and low
        // four bits come from the inner descriptor, the 0xB0 bits from the wrapper.
        uChar flags = uChar((inner[3] & (kTDFlagName | 0x0F)) | (wrapperFlags & 0xB0));
        MoveBlock(inner, b, newSize);
        b[3] = flags;
        Remove(c, b + newSize, wrapperSize - newSize);
    }
    g.Add(newSize - wrapperSize);
    *sized = true;
    // The unwrapped descriptor now stands in the wrapper's place.
    return Nested(c.apply ? b : inner, c, g);
}

MgErr Mutate(uChar* b, MutCtx& c, int32* growthOut, int32* roomOut) {
    *growthOut = 0;
    *roomOut = 0;
    // Tests only that the descriptor starts inside the block. Counts and size words within it are
    // used as they stand, so the caller must pass a well-formed descriptor in native byte order.
    if (!b || b >= *c.end) {
        DWarnInternal("Insane type descriptor in TypeMutationCore");
        return kMgErrArg;
    }
    FlatVersion v = c.v;
    Growth g;
    bool sized = false; // the size word is already the result's
    MgErr err = kMgErrNone;
    // Kept from before any edit: cases may rewrite the code byte, while later tests still need the
    // original one.
    int32 code = b[2];
    switch (code) {
    case boolU16Code:
    case kTDBoolean:
        // Both forms have the same length, so swapping the code byte is enough.
        if (v < kVerBoolean8) {
            c.changed = true;
            if (c.apply) b[2] = c.prev ? boolU16Code : kTDBoolean;
        }
        break;
    case kTDSubString:
    case kTDString:
    case kTDPath:
    case kTDStringKind:
    case kTDChannelTag: {
        // Going back, the substring code becomes the plain string code. Loading does not turn it
        // round, as a plain string does not tell that it was once a substring.
        if (code == kTDSubString && v < kVerNewRefnumKinds) {
            c.changed = true;
            if (c.apply && c.prev) b[2] = kTDString;
        }
        bool tagKind = code == kTDChannelTag && v < kVerTagKind;
        // For these versions the standard-form converter does not swap the kind word, so it may
        // arrive in either byte order. 0x0B00 is not a known kind but its swapped form 11 is, so
        // 11 is stored. A value unknown both ways is left alone.
        if (code == kTDChannelTag && !tagKind && v < kVerTagKindOrder) {
            c.changed = true;
            if (c.apply && !c.prev) {
                int32 k = TDGetI16(b + 8);
                if (!IsKnownTagKind(k)) {
                    uInt16 r = uInt16(uInt16(k) >> 8 | uInt16(k) << 8);
                    if (IsKnownTagKind(int16(r))) TDPutU16(b + 8, r);
                }
            }
        }
        bool limits = v < kVerStringLimits;
        // The two fields are taken out from the back and put in from the front, so offsets 4 and 8
        // hold at each step. A 4-byte tag of a version lacking both grows to 8, then 10; going
        // back it shrinks from 10 to 8, then 4.
        if (c.prev) {
            if (tagKind) {
                c.changed = true;
                Remove(c, b + 8, 2);
                g.Add(-2);
            }
            if (limits) {
                c.changed = true;
                Remove(c, b + 4, 4);
                g.Add(-4);
            }
        } else {
            if (limits) {
                c.changed = true;
                Insert(c, b + 4, 4);
                if (c.apply) TDPutI32(b + 4, -1);
                g.Add(4);
            }
            if (tagKind) {
                c.changed = true;
                Insert(c, b + 8, 2);
                if (c.apply) TDPutU16(b + 8, 1);
                g.Add(2);
            }
        }
        break;
    }
    case kTDArray:
    case kTDArrayHandle:
    case kTDSubArray: {
        if (code != kTDArray && v < kVerNewRefnumKinds) {
            c.changed = true;
            if (c.apply && c.prev) b[2] = kTDArray;
        }
        int32 dims = TDGetU16(b + 4);
        if (v < kVerFixedDims) {
            c.changed = true;
            if (c.apply)
                for (int32 i = 0; i < dims; ++i) {
                    int32 d = TDGetI32(b + 6 + 4 * i);
                    // On loading, a dimension of 10 becomes 0x8000000A and -1 stays -1. Going back
                    // writes -1 for each, so the stored dimension is lost.
                    TDPutI32(b + 6 + 4 * i, c.prev ? -1 : (d == -1 ? -1 : int32(uInt32(d) | 0x80000000u)));
                }
        }
        // The element descriptor follows the dimensions: at offset 14 for two of them.
        err = Nested(b + 6 + 4 * dims, c, g);
        break;
    }
    case kTDCluster:
    case kTDTagged:
        err = NestedRun(b + 6, TDGetU16(b + 4), c, g);
        break;
    case kTDRawWrapper:
    case kTDZeroWrapper:
    case kTDOpaqueWrapper:
        err = Nested(b + 4, c, g);
        break;
    case kTDRefnum:
        err = MutateRefnum(b, c, g);
        break;
    case kTDVariant:
    case kTDExtData:
        if (v < kVerVariant) {
            c.changed = true;
            // A 4-byte variant and a 6-byte ExtData of the ActiveX variant kind stand for each
            // other. ExtData of another kind keeps its code and length.
            if (code == kTDVariant && c.prev) {
                Insert(c, b + 4, 2);
                if (c.apply) {
                    b[2] = kTDExtData;
                    TDPutU16(b + 4, kExtDataActiveXVariant);
                }
                g.Add(2);
            } else if (code == kTDExtData && !c.prev && TDGetI16(b + 4) == kExtDataActiveXVariant) {
                Remove(c, b + 4, 2);
                if (c.apply) b[2] = kTDVariant;
                g.Add(-2);
            }
        }
        break;
    case functionCode: {
        int32 n = TDGetU16(b + 4);
        // Stays valid through the edits below: one removes bytes behind the terminals, the other
        // masks words in place.
        uChar* terms = b + 8 + 2 * n;
        if (!c.prev && v >= 0x6102005 && v <= 0x6102007) {
            // Those versions stored 4 more bytes after the terminals.
            c.changed = true;
            // Walks the terminals at their original sizes, before NestedRun changes them. Two
            // terminals of 4 and 8 bytes give 12 + 4 + 8 = 24 as the place to cut.
            int32 at = 8 + 2 * n;
            for (int32 i = 0; i < n; ++i)
                at += TDGetU16(b + at);
            Remove(c, b + at, 4);
            g.Add(-4);
        } else if (v < kVerTermFlags && c.prev) {
            c.changed = true;
            if (c.apply)
                for (int32 i = 0; i < n; ++i)
                    TDPutU16(b + 8 + 2 * i, uInt16(TDGetU16(b + 8 + 2 * i) & 0x9F1F));
        }
        err = NestedRun(terms, n, c, g);
        break;
    }
    case NamedTypeWrapper:
        err = MutateWrapper(b, c, g, &sized);
        break;
    default:
        break;
    }
    if (err) return err;
    // Each descriptor loaded from below this version counts as changed, so an applying pass
    // follows even where no length differs.
    if (!c.prev && v < kVerZeroPad) {
        c.changed = true;
        if (c.apply) SetPadBytesToNULL(TDAt(b));
    }
    // Done last, because the cases above read the original size. The growth includes that of
    // nested descriptors. After unwrapping, the word was already corrected by the nested call, and
    // adding the growth again would count it twice.
    if (c.apply && g.now != 0 && !sized) {
        int32 size = TDGetU16(b) + g.now;
        TDPutU16(b, uInt16(c.cap && size >= 0xFFFF ? 0xFFFF : size));
    }
    *growthOut = g.now;
    *roomOut = g.room;
    return kMgErrNone;
}

} // namespace

MgErr TypeMutationCore(TD* td, uChar** end, int32 toPrevious, int32 apply, int32 capSize, FlatVersion version,
                       int32* changed, int32* growth, int32* room) {
    int32 dummy;
    if (!changed) changed = &dummy;
    int32 g = 0, r = 0;
    *changed = 0;
    if (growth) *growth = 0;
    if (room) *room = 0;
    // Version 0 asks for the mutation version. If that is 0 as well, it lies below every layout
    // threshold and the descriptor is handled as the oldest layout.
    FlatVersion v = version ? version : GetMutationVersion();
    // Comes before the pointer checks, so a null descriptor gives no error when there is nothing
    // to mutate.
    if (v == TDCurrentVersion()) return kMgErrNone;
    if (!td || !end || !*end) {
        DWarnInternal("Insane type descriptor in TypeMutationCore");
        return kMgErrArg;
    }
    MutCtx c{end, toPrevious != 0, apply != 0, capSize != 0, v, false};
    MgErr err = Mutate(TDBytes(td), c, &g, &r);
    // The outputs keep their zeros on failure. A failure while applying can leave the block partly
    // rewritten, with the end already moved.
    if (err) return err;
    *changed = c.changed ? 1 : 0;
    if (growth) *growth = g;
    if (room) *room = r;
    return kMgErrNone;
}

// Runs the measuring pass alone. An error gives 0 with changed at 0, the same answer as for a
// descriptor that needs no mutation.
int32 TDMutationGrowth(const TD* td, int32 toPrevious, FlatVersion version, int32* changed) {
    uChar* end = const_cast<uChar*>(TDBytes(td)) + TDSize(td);
    int32 g = 0;
    if (TypeMutationCore(const_cast<TD*>(td), &end, toPrevious, 0, 0, version, changed, &g, nullptr)) return 0;
    return g;
}

int32 TDTypeMapSize(const TD* map) {
    const TD* cl = TDSkipWrapper(map);
    if (TDCode(cl) != kTDCluster) return -1;
    // A size word below 0xFFFF is the map's size, a name included: only a
    // map too large for the word is measured by its elements.
    if (TDGetU16(TDBytes(map)) != 0xFFFF) return TDSize(map);
    // Starts with the wrappers in front of the cluster plus its 6-byte header. A cluster at offset
    // 12 with elements of 4 and 8 bytes gives 12 + 6 + 12 = 30, before any name.
    int32 size = int32(TDBytes(cl) - TDBytes(map)) + 6;
    int32 n = TDEltCount(cl);
    const TD* e = TDClusterFirstElt(cl);
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e))
        size += TDSize(e);
    // The cluster's own name follows its elements.
    if (TDHasName(cl)) size += PaddedPStrSize(TDBytes(map) + size);
    return size;
}

namespace {

// The mutation of what fills the first size bytes of a handle: a measuring
// pass, the handle grown by the room the rewrite needs, the applying pass,
// and the handle set to its new size, which the top size word takes too
// (0xFFFF when it does not fit).
MgErr MutateInHandle(UHandle h, int32 size, int32 toPrevious, int32 capSize, FlatVersion v, int32* changed) {
    uChar* end = *h + size;
    int32 growth = 0, room = 0;
    MgErr err = TypeMutationCore(TDAt(*h), &end, toPrevious, 0, capSize, v, changed, &growth, &room);
    if (err || !*changed) return err;
    // Room, not growth, decides. Going back far enough, a variant followed by a string in a
    // 100-byte cluster gives +2 then -4: the handle goes to 102, and ends at 98.
    if (room > 0) {
        err = AZSetHandleSize(h, size + room);
        if (err) return err;
    }
    // The block may have moved when resized, so its address is read again. The end is that of the
    // contents, not of the enlarged handle; the extra room lies beyond it.
    end = *h + size;
    int32 changedAgain = 0;
    err = TypeMutationCore(TDAt(*h), &end, toPrevious, 1, capSize, v, &changedAgain, &growth, &room);
    if (err) return err;
    int32 newSize = size + growth;
    err = AZSetHandleSize(h, newSize);
    if (err) return err;
    // Written from the true total, since the walk's own sum starts from the stored word, which for
    // an oversized map is only the 0xFFFF marker.
    TDPutU16(*h, uInt16(newSize >= 0xFFFF ? 0xFFFF : newSize));
    return kMgErrNone;
}

} // namespace

MgErr MutateTypeMap(UHandle map, int32 toPrevious, int32 capSize, FlatVersion version, int32* changed) {
    int32 dummy;
    if (!changed) changed = &dummy;
    *changed = 0;
    if (!map || !*map) return kMgErrArg;
    FlatVersion v = version ? version : GetMutationVersion();
    if (v == TDCurrentVersion()) return kMgErrNone;
    int32 handleSize = AZGetHandleSize(map);
    if (handleSize < 4) return kMgErrArg;
    // The marker says that the size must be found by adding up elements, which only a cluster has.
    if (TDGetU16(*map) == 0xFFFF && TDCode(TDSkipWrapper(TDAt(*map))) != kTDCluster) {
        TDDevReport("TDMap Handle doesn't appear to be a cluster!");
        return kMgErrArg;
    }
    if (v < TDCurrentVersion()) {
        // Gives -1 for a map that is not a cluster; both tests below then pass it by and the
        // handle's size is used.
        int32 trueSize = TDTypeMapSize(TDAt(*map));
        // A map that claims more than the handle holds is not made up
        // from whatever bytes a larger handle would bring.
        if (trueSize > handleSize) {
            DWarn("type map: its contents reach past its handle");
            return kMgErrArg;
        }
        // Larger sizes were refused above, so this only trims surplus bytes at the end. Left in
        // place, they would be moved along with the contents and counted in the new size word.
        if (trueSize > 0 && trueSize != handleSize) {
            MgErr err = AZSetHandleSize(map, trueSize);
            if (err) return err;
            DPrintf("WARNING:  Type Map Size on Disk is inconsistent with the Type Map Information. Fixed");
            handleSize = trueSize;
        }
    }
    return MutateInHandle(map, handleSize, toPrevious, capSize, v, changed);
}

MgErr MutateTDHandle(UHandle td, int32 toPrevious, FlatVersion version, int32* changed) {
    int32 dummy;
    if (!changed) changed = &dummy;
    *changed = 0;
    if (!td || !*td) return kMgErrArg;
    const FlatVersion v = version ? version : GetMutationVersion();
    if (v == TDCurrentVersion()) return kMgErrNone;
    const int32 size = AZGetHandleSize(td);
    // No trimming here, unlike for a type map: the size word must match the handle exactly. Four
    // bytes is the bare header.
    if (size < 4 || TDSize(TDAt(*td)) != size) {
        DWarnInternal("Insane type descriptor in TypeMutationCore");
        return kMgErrArg;
    }
    return MutateInHandle(td, size, toPrevious, 0, v, changed);
}

MgErr MutateTypeMapAll(UHandle map, int32 toPrevious, int32 capSize) {
    return MutateTypeMap(map, toPrevious, capSize, 0, nullptr);
}
