// Patching for the link classes of external code and front-panel heaps.
// Owns the table of external code record sizes. Calls the linker's records,
// the VI objects and the external-code loader (function look-up, unloading).
// Main thread only; no locks.
//
// Every slot written lies inside its holder: data-space slots pass the
// data-space rule, record slots must fit the record's registered size, panel
// flag words the heap's size. A slot that does not is reported and left
// alone (files reach these routines only after their link information was
// validated, so such a slot means an inconsistent call).
#include "qxsource/vi/linkext.h"

#include <cstring>
#include <map>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "qxapi/memory.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viobj.h"

namespace {

// Bits of the 32-bit flag word in a panel heap that LinkPanelPatchVI rewrites. It sets or clears
// the recursive bit itself, but only reads the broken bit.
constexpr uInt32 kPanelRecursive = 0x40000;
constexpr uInt32 kPanelBroken = 0x10000;
// Last offset that still counts as the record's header, so 56 is the first one RecordSlot accepts.
constexpr int32 kRecordHeaderEnd = 55;

// Keyed by the record's address, not its contents: an entry has to go before its record is freed,
// or a later record at the same address would inherit the old size.
std::map<const ExtCodeHeader*, int32> gRecordSizes;

// Copies bytes rather than casting, because a slot's offset need not be aligned for a 32-bit
// access.
uInt32 Load32(const uChar* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}
void Store32(uChar* p, uInt32 v) {
    std::memcpy(p, &v, 4);
}

// The data-space slot at off, or null (reported) when it is not a valid slot.
uChar* DSSlot(LinkRef* ref, int32 off, const char* what) {
    // The slot returned points into the handle's block, so it holds only as long as that block
    // stays where it is; callers write through it at once.
    auto dsh = static_cast<UHandle>(ref->from->owner);
    if (!LinkDSOffsetValid(dsh, off, false)) {
        DWarnInternal("%s at bad offset", what);
        return nullptr;
    }
    return *dsh + off;
}

// The slot of a subroutine record at off: 0 is no site, the header is no
// place to write, and the slot must fit the record.
uChar* RecordSlot(LinkRef* ref, int32 off, const char* what) {
    auto* rec = static_cast<ExtCodeHeader*>(ref->from->owner);
    // Returns null without a report, unlike the other refusals: an offset of 0 is an ordinary
    // value here.
    if (off == 0) return nullptr;
    const int32 size = LinkExtRecordSize(rec);
    // The slot is four bytes wide, so offsets from -3 would already touch the header. For a record
    // registered with 100 bytes, 56 to 96 pass and 97 fails. A record with no registered size
    // gives 0 and has every nonzero offset refused.
    if ((off >= -3 && off <= kRecordHeaderEnd) || off < 0 || size <= 0 || off > size - 4) {
        DWarnInternal("%s at bad offset", what);
        return nullptr;
    }
    return reinterpret_cast<uChar*>(rec) + off;
}

uChar* PanelSlot(LinkRef* ref, int32 off) {
    auto heap = static_cast<UHandle>(ref->from->owner);
    if (!heap || !*heap || off < 0 || off > AZGetHandleSize(heap) - 4) {
        DWarnInternal("panel flag word at bad offset");
        return nullptr;
    }
    return *heap + off;
}

// Before version 4 mEntry is itself the entry address; from 4 on it points to a table whose first
// element is that address. A missing record or table yields 0, which is then what the slot
// receives.
uInt32 SubroutineEntry(const ExtCodeHeader* rec) {
    if (!rec) return 0;
    if (rec->mVersion < 4) return uInt32(uintptr_t(rec->mEntry));
    const void* const* table = static_cast<const void* const*>(rec->mEntry);
    return table ? uInt32(uintptr_t(table[0])) : 0;
}

void SetBad(VIRec* vi) {
    if (vi) QXEStateSet(vi, kVIStateBad);
}

// An external function's address into every data-space slot of the ref.
void PatchFunction(LinkRef* ref, LinkInfo* target, int32 lo, int32 hi) {
    if (ref->from->cls != kLinkDataSpace) {
        DWarnInternal("bad ext class referencing ExtFunc");
        return;
    }
    auto fh = static_cast<UHandle>(target->owner);
    // Reads the address that LinkExtPatch stored at byte 4 of the function's block when it patched
    // the function's library reference; without a block it is 0.
    const uInt32 address = fh && *fh ? Load32(*fh + 4) : 0;
    for (int32 i = lo; i < hi; ++i)
        if (uChar* slot = DSSlot(ref, LinkRefOffsetAt(ref, i), "patching DS with XFun")) Store32(slot, address);
    // An address of 0 or 1 is still written to the slots, and the loader is then told that an
    // external is missing.
    if (!address || address == 1) LinkLoadSetMissingExternal();
}

// Brings all slots of everything that refers to the function into line after its address changed.
// The count is read once, so the list of referrers must not change during the loop.
void PatchFunctionReferrers(LinkInfo* func, bool patch) {
    for (int32 i = 0, n = LinkRefCount(func->referrers); i < n; ++i) {
        LinkRef* r = LinkRefAt(func->referrers, i);
        if (patch)
            PatchFunction(r, func, 0, LinkRefOffsetCount(r));
        else
            LinkExtUnPatch(r, 0, LinkRefOffsetCount(r));
    }
}

} // namespace

// A size of 0 or less forgets the record, which LinkExtRecordSize then reports as 0.
void LinkExtSetRecordSize(const ExtCodeHeader* record, int32 size) {
    if (size > 0)
        gRecordSizes[record] = size;
    else
        gRecordSizes.erase(record);
}

int32 LinkExtRecordSize(const ExtCodeHeader* record) {
    auto it = gRecordSizes.find(record);
    return it == gRecordSizes.end() ? 0 : it->second;
}

// Splits a length-prefixed name at its last colon into two C strings, so that a library part may
// contain colons itself: "a:b:Fn" has length 6 and its last colon at index 3, giving "a:b" and
// "Fn". On false neither buffer has been written.
bool SplitExtFuncLinkerName(const uChar* name, char* library, size_t librarySize, char* function, size_t functionSize) {
    if (!name) return false;
    const int32 n = name[0];
    int32 colon = -1;
    for (int32 i = 0; i < n; ++i)
        if (name[1 + i] == ':') colon = i;
    // Both comparisons refuse equality to keep a byte for the terminating zero.
    if (colon < 0 || size_t(colon) >= librarySize || size_t(n - colon - 1) >= functionSize) return false;
    std::memcpy(library, name + 1, size_t(colon));
    library[colon] = 0;
    std::memcpy(function, name + 2 + colon, size_t(n - colon - 1));
    function[n - colon - 1] = 0;
    return true;
}

// The reference's class tells what the target is, and the holder's class tells what form of it to
// write. The offsets patched are those with index lo up to but not including hi.
void LinkExtPatch(LinkRef* ref, LinkInfo* target, int32 lo, int32 hi) {
    const uInt32 hc = ref->from->cls;
    switch (ref->cls) {
    case kLinkSubroutine: {
        auto* rec = static_cast<ExtCodeHeader*>(target->owner);
        if (hc == kLinkDataSpace) {
            for (int32 i = lo; i < hi; ++i)
                if (uChar* slot = DSSlot(ref, LinkRefOffsetAt(ref, i), "patching DS with QXSB"))
                    Store32(slot, uInt32(uintptr_t(rec)));
            // A subroutine-priority VI would be made bad for a record that
            // must be serialised; records get their unit access from the
            // execution system, which gives none on this target yet.
        } else if (hc == kLinkSubroutine) {
            // A record receives the entry address of the other record, whereas a data space
            // receives the address of the record itself.
            for (int32 i = lo; i < hi; ++i)
                if (uChar* slot = RecordSlot(ref, LinkRefOffsetAt(ref, i), "patching QXSB with QXSB"))
                    Store32(slot, SubroutineEntry(rec));
        } else {
            DWarnInternal("bad ext class referencing QXSB");
        }
        break;
    }
    case kLinkScriptTable:
        if (hc != kLinkDataSpace) {
            DWarnInternal("bad ext class referencing ScriptNode");
            break;
        }
        for (int32 i = lo; i < hi; ++i)
            if (uChar* slot = DSSlot(ref, LinkRefOffsetAt(ref, i), "patching DS with Script Node"))
                Store32(slot, uInt32(uintptr_t(target->owner)));
        break;
    case kLinkExtFunc:
        PatchFunction(ref, target, lo, hi);
        break;
    case kLinkExtLib: {
        // The holder here is a function, not a block with slots, so lo and hi play no part: the
        // function is looked up again and its own referrers are patched in full.
        if (hc != kLinkExtFunc) {
            DWarnInternal("bad ext class referencing ExtLib");
            break;
        }
        LinkInfo* func = ref->from;
        // The function takes over its library's path, with an empty path made first if it has none
        // to copy into.
        if (target->path) {
            if (!func->path) func->path = FEmptyPath(nullptr);
            if (func->path) FPathCpy(func->path, target->path);
        }
        auto fh = static_cast<UHandle>(func->owner);
        auto lh = static_cast<UHandle>(target->owner);
        char library[256], function[256];
        void* proc = nullptr;
        if (fh && *fh && lh && *lh &&
            SplitExtFuncLinkerName(func->name->text, library, sizeof library, function, sizeof function)) {
            auto lib = reinterpret_cast<pl::HMODULE>(uintptr_t(Load32(*lh)));
            // A failed look-up is not reported here: it stores 0, and PatchFunction flags the
            // missing external if the function has referrers in a data space.
            if (LoadExternalFunc(function, lib, &proc) != kMgErrNone) proc = nullptr;
        }
        // Must precede the call below, since PatchFunction reads the address back from this block.
        if (fh && *fh) Store32(*fh + 4, uInt32(uintptr_t(proc)));
        PatchFunctionReferrers(func, true);
        break;
    }
    default:
        break;
    }
}

void LinkExtUnPatch(LinkRef* ref, int32 lo, int32 hi) {
    const uInt32 hc = ref->from->cls;
    switch (ref->cls) {
    case kLinkSubroutine:
        for (int32 i = lo; i < hi; ++i) {
            const int32 off = LinkRefOffsetAt(ref, i);
            uChar* slot = hc == kLinkDataSpace    ? DSSlot(ref, off, "UnPatching DS with QXSB")
                          : hc == kLinkSubroutine ? RecordSlot(ref, off, "UnPatching QXSB with QXSB")
                          : hc == kLinkPanelHeap  ? PanelSlot(ref, off)
                                                  : nullptr;
            if (slot) Store32(slot, 0);
        }
        // Tested outside the loop, so a wrong holder is reported once and not for each offset.
        if (hc != kLinkDataSpace && hc != kLinkSubroutine && hc != kLinkPanelHeap)
            DWarnInternal("bad ext class UnPatching QXSB");
        break;
    case kLinkScriptTable:
    case kLinkExtFunc:
        if (hc != kLinkDataSpace) {
            DWarnInternal(ref->cls == kLinkExtFunc ? "bad ext class unpatching XFun"
                                                   : "bad ext class unpatching ScriptNode Func Table");
            break;
        }
        for (int32 i = lo; i < hi; ++i)
            if (uChar* slot = DSSlot(ref, LinkRefOffsetAt(ref, i),
                                     ref->cls == kLinkExtFunc ? "UnPatching DS with XFun"
                                                              : "UnPatching DS with ScriptNode Table"))
                Store32(slot, 0);
        break;
    case kLinkExtLib: {
        if (hc != kLinkExtFunc) {
            DWarnInternal("bad ext class unpatching XFun");
            break;
        }
        auto fh = static_cast<UHandle>(ref->from->owner);
        // Clears the function's own address as well as its referrers' slots, so that a later patch
        // from this block cannot spread the old one.
        if (fh && *fh) Store32(*fh + 4, 0);
        PatchFunctionReferrers(ref->from, false);
        break;
    }
    default:
        break;
    }
}

// Marks the panel's type definition as recursive when the target's hierarchy already contains the
// panel's own name, and marks the panel's VI bad if so.
void LinkPanelPatchVI(LinkRef* ref, LinkInfo* target, int32 lo, int32 hi) {
    auto* targetVI = static_cast<VIRec*>(target->owner);
    VIRec* panelVI = FindVIInMemory(ref->from->name->text);
    const bool recursive = targetVI && IsInHierarchy(targetVI, ref->from->name->text);
    if (recursive) {
        DPrintf("The type definition of %p is used recursively", ref->from->name->text);
    } else if (targetVI && (QXFlagsB(targetVI) & kVIFlag2Excluded)) {
        DWarnInternal("Typedefs should not be marked as Polymorphic");
        return;
    }
    for (int32 i = lo; i < hi; ++i) {
        uChar* slot = PanelSlot(ref, LinkRefOffsetAt(ref, i));
        if (!slot) continue;
        uInt32 flags = Load32(slot);
        // Clearing matters as much as setting, because the word may carry the bit from an earlier
        // patch. Without recursion 0x50000 becomes 0x10000, and the broken bit that remains still
        // makes the VI bad below.
        flags = recursive ? flags | kPanelRecursive : flags & ~kPanelRecursive;
        Store32(slot, flags);
        if (recursive || (flags & kPanelBroken)) SetBad(panelVI);
    }
}

// Frees what the public owns, then the public's record. Anything needed from pub is read before
// RemoveLinkInfo. False means the class is not handled here and nothing was touched.
bool LinkExtRemovePublic(LinkInfo* pub) {
    switch (pub->cls) {
    case kLinkSubroutine: {
        auto* rec = static_cast<ExtCodeHeader*>(pub->owner);
        FDestroyPath(&pub->path);
        RemoveLinkInfo(pub);
        // Forgotten before the record is disposed of, while the address still belongs to it.
        LinkExtSetRecordSize(rec, 0);
        if (rec) DisposeExternalCode(rec);
        return true;
    }
    case kLinkScriptTable: {
        auto table = static_cast<UHandle>(pub->owner);
        if (table && *table) {
            // The library sits at byte 4 of a script table's block, but at byte 0 of an external
            // library's.
            auto lib = reinterpret_cast<pl::HMODULE>(uintptr_t(Load32(*table + 4)));
            if (lib) UnloadExternalLib(lib);
        }
        if (table) DSDisposeHandle(table);
        RemoveLinkInfo(pub);
        return true;
    }
    case kLinkExtFunc: {
        auto fh = static_cast<UHandle>(pub->owner);
        char library[256], function[256];
        if (fh && SplitExtFuncLinkerName(pub->name->text, library, sizeof library, function, sizeof function)) {
            // Turns the library part back into a length-prefixed string, the form in which the
            // function's reference to its library is looked up. The part has at most 255
            // characters, so its length fits the first byte.
            uChar lib[256];
            lib[0] = uChar(std::strlen(library));
            std::memcpy(lib + 1, library, lib[0]);
            RemoveRefAtOffset(pub, kLinkOffsetAll, lib, kLinkExtLib);
        }
        if (fh) DSDisposeHandle(fh);
        FDestroyPath(&pub->path);
        RemoveLinkInfo(pub);
        return true;
    }
    case kLinkExtLib: {
        auto lh = static_cast<UHandle>(pub->owner);
        if (lh && *lh) {
            // Read and unloaded before the handle is disposed of, as the block is where the
            // library's value is kept.
            auto lib = reinterpret_cast<pl::HMODULE>(uintptr_t(Load32(*lh)));
            if (lib) UnloadExternalLib(lib);
        }
        if (lh) DSDisposeHandle(lh);
        FDestroyPath(&pub->path);
        RemoveLinkInfo(pub);
        return true;
    }
    default:
        return false;
    }
}
