// Patching resolved references into their holders and undoing it: data-space
// slots of subVIs (with parallel data spaces for reentrant subVIs), caller and
// subVI links between VIs with the connector-pane check, and the clone lists
// of data-space publics. Calls the linker's records and the VI objects.
// External code, script-node tables, shared libraries and panel flag words
// are patched by linkext.cpp. The profiler hears of unlinked callees
// through gLinkerSeams. Main thread, except the making and disposing of
// parallel data spaces, which the VI Server does on any thread: those run
// under the clone lock (viobj.h) from start to end, because they set the
// public's owner to the clone while they patch it, and change its clone
// list and its VI's clone chain.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/strings.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkerseams.h"
#include "qxsource/vi/linkext.h"
#include "qxsource/vi/vicodebind.h"
#include "qxsource/vi/viobj.h"

namespace {

void NoProfiler(VIRec*, VIRec*) {}
constexpr LinkerSeams kLinkerLeast = {&NoProfiler};

constexpr uInt32 kVIFlagMismatch = 0x4;
constexpr uInt32 kVIFlagControlMismatch = 0x400000;
constexpr uInt32 kVIFlagSubVIBad = 0x8;
constexpr uInt32 kVIFlagSubVIBusy = 0x10;
constexpr uInt32 kVIFlag2Matched = 0x100;

VIRec* VIOfDS(UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    return ds ? reinterpret_cast<VIRec*>(uintptr_t(ds->vi)) : nullptr;
}

void Range(LinkRef* ref, int32 index, int32* lo, int32* hi) {
    int32 n = LinkRefOffsetCount(ref);
    if (index < 0) {
        *lo = 0;
        *hi = n;
    } else {
        *lo = index;
        *hi = index < n ? index + 1 : index;
    }
}

uInt32 ReadSlot(UHandle dsh, int32 off) {
    uInt32 v;
    std::memcpy(&v, *dsh + off, 4);
    return v;
}
void WriteSlot(UHandle dsh, int32 off, uInt32 v) {
    std::memcpy(*dsh + off, &v, 4);
}

const uChar* HeapTD(int32 off) {
    return off ? reinterpret_cast<const uChar*>(*NameHeap()) + off : nullptr;
}

bool SameTD(const uChar* a, const uChar* b) {
    if (!a || !b) return a == b;
    uInt16 sa, sb;
    std::memcpy(&sa, a, 2);
    std::memcpy(&sb, b, 2);
    return sa == sb && std::memcmp(a, b, sa) == 0;
}

void PatchDataSpace(LinkRef* ref, LinkInfo* target, int32 lo, int32 hi) {
    if (ref->from->cls != kLinkDataSpace) {
        DAbort("bad ext class referencing VIDS");
        return;
    }
    auto holder = static_cast<UHandle>(ref->from->owner);
    auto tds = static_cast<UHandle>(target->owner);
    VIRec* tvi = VIOfDS(tds);
    for (int32 i = lo; i < hi; ++i) {
        int32 off = LinkRefOffsetAt(ref, i);
        if (!LinkDSOffsetValid(holder, off, true)) {
            DAbort("patching DS with subVI DS at bad offset");
            return;
        }
        UHandle value = tds;
        if (tvi && (tvi->viFlags & kVIFlagReentrant) && tvi->codeHandle) {
            UHandle clone = CloneVIDataSpace(tvi, target);
            if (clone)
                value = clone;
            else
                DWarn("*Reentrant data space could not be Cloned!!");
        }
        WriteSlot(holder, off, uInt32(uintptr_t(value)));
        if (value != tds) DSHeader(value)->callerDS = uInt32(uintptr_t(holder));
    }
}

void UnPatchDataSpace(LinkRef* ref, int32 lo, int32 hi) {
    if (ref->from->cls != kLinkDataSpace) {
        DAbort("bad ext class UnPatching DS");
        return;
    }
    auto holder = static_cast<UHandle>(ref->from->owner);
    for (int32 i = lo; i < hi; ++i) {
        int32 off = LinkRefOffsetAt(ref, i);
        if (!LinkDSOffsetValid(holder, off, true)) {
            DAbort("UnPatching DS with subVI DS at bad offset");
            return;
        }
        auto slot = reinterpret_cast<UHandle>(uintptr_t(ReadSlot(holder, off)));
        if (ref->to && slot) {
            DSHeader(slot)->callerDS = 0;
            VIRec* svi = VIOfDS(slot);
            if (svi && (svi->viFlags & kVIFlagReentrant) && slot != svi->mainDS) DisposeParallelDS(slot, nullptr);
        }
        WriteSlot(holder, off, 0);
    }
}

bool IsVIClass(uInt32 c) {
    return c == kLinkVI || c == kLinkControl || c == kLinkProxy || c == kLinkPoly;
}

} // namespace

QXSeam<LinkerSeams> gLinkerSeams{&kLinkerLeast};

bool LinkDSOffsetValid(UHandle dsh, int32 offset, bool subVISlot) {
    if (subVISlot && offset == 208) return true;
    return offset >= 328 && offset <= AlignedDSPtrSize(dsh) - 4;
}

void LinkRef::Patch(LinkInfo* target, int32 index) {
    LinkRef* ref = this;
    int32 lo, hi;
    Range(ref, index, &lo, &hi);
    if (ref->path && (ref->cls == kLinkDataSpace || IsVIClass(ref->cls))) {
        FDestroyPath(&ref->path);
        ref->path = nullptr;
    }
    if (ref->cls == kLinkDataSpace) {
        PatchDataSpace(ref, target, lo, hi);
    } else if (IsVIClass(ref->cls)) {
        uInt32 hc = ref->from->cls;
        if (hc == kLinkVI || hc == kLinkControl)
            LinkSubVI(static_cast<VIRec*>(target->owner), static_cast<VIRec*>(ref->from->owner),
                      HeapTD(target->typeDesc), HeapTD(ref->typeDesc), ref->cls == kLinkProxy);
        else if (hc == kLinkPanelHeap)
            LinkPanelPatchVI(ref, target, lo, hi);
        else
            DAbort("bad ext class referencing VI");
    } else if (ref->cls == kLinkPanelHeap) {
        // A panel is referred to only to count its uses.
    } else if (ref->cls == kLinkSubroutine || ref->cls == kLinkScriptTable || ref->cls == kLinkExtFunc ||
               ref->cls == kLinkExtLib) {
        LinkExtPatch(ref, target, lo, hi);
    } else {
        DWarnInternal("unknown class(%.4s) in LinkRef::Patch", reinterpret_cast<const char*>(&ref->cls));
    }
}

void LinkRef::UnPatch(int32 index) {
    LinkRef* ref = this;
    int32 lo, hi;
    Range(ref, index, &lo, &hi);
    if (ref->cls == kLinkDataSpace) {
        UnPatchDataSpace(ref, lo, hi);
    } else if (IsVIClass(ref->cls)) {
        uInt32 hc = ref->from->cls;
        if (hc == kLinkVI || hc == kLinkControl || hc == kLinkProxy) {
            auto* caller = static_cast<VIRec*>(ref->from->owner);
            if (!ref->to) {
                QXFlagWordSet(&caller->viFlags, ref->cls == kLinkControl ? kVIFlagControlMismatch : kVIFlagMismatch);
            } else {
                bool still = false;
                for (int32 i = 0, n = LinkRefCount(ref->from->refs); i < n && !still; ++i) {
                    LinkRef* o = LinkRefAt(ref->from->refs, i);
                    if (o != ref && o->name == ref->name &&
                        (o->cls == kLinkVI || o->cls == kLinkProxy || o->cls == kLinkPoly))
                        for (int32 k = 0; k < LinkRefOffsetCount(o); ++k)
                            if (LinkRefOffsetAt(o, k) == -1) still = true;
                }
                UnlinkSubVI(static_cast<VIRec*>(ref->to->owner), caller, ref->cls == kLinkProxy, still);
            }
        } else if (hc != kLinkPanelHeap) {
            DAbort("bad ext class UnPatching VI");
        }
    } else if (ref->cls == kLinkPanelHeap) {
        // Nothing was written.
    } else if (ref->cls == kLinkSubroutine || ref->cls == kLinkScriptTable || ref->cls == kLinkExtFunc ||
               ref->cls == kLinkExtLib) {
        LinkExtUnPatch(ref, lo, hi);
    } else {
        DWarnInternal("unknown class(%.4s) in LinkRef::UnPatch", reinterpret_cast<const char*>(&ref->cls));
    }
}

bool IsInHierarchy(VIRec* top, ConstPStr name) {
    if (!top) return false;
    // Depth first with an explicit stack: a deep hierarchy never exhausts the
    // thread's stack. The walk keeps its own set of the VIs it visited rather
    // than marks in the VIs: it costs nothing for the VIs outside the
    // hierarchy, and two walks at once on different threads never see each
    // other's marks.
    std::vector<VIRec*> stack{top};
    std::unordered_set<const VIRec*> visited;
    while (!stack.empty()) {
        VIRec* v = stack.back();
        stack.pop_back();
        if (!v || !visited.insert(v).second) continue;
        if (v->linkerName && PStrCaseCmp(v->linkerName->text, name) == 0) return true;
        for (int32 i = 0, n = VIListCount(v->subVIs); i < n; ++i)
            stack.push_back(VIListAt(v->subVIs, i));
    }
    return false;
}

void AddCallerLink(VIRec* caller, VIRec* callee, bool viaProxy) {
    // The new call and the order it asks for are seen together by walks
    // under the list's hold: the subVI is never seen listed after its new
    // caller, and neither of them off the list.
    QXVIListHold hold;
    VIAddSubVI(caller, callee);
    if (viaProxy) {
        if (!callee->proxyCallers) callee->proxyCallers = GenericListNew(4, int32(sizeof(VIRec*)));
        if (callee->proxyCallers && GenericListSearch(callee->proxyCallers, &caller, int32(sizeof(VIRec*))) < 0)
            GenericListInsert(callee->proxyCallers, &caller, int32(sizeof(VIRec*)), 4,
                              VIListCount(callee->proxyCallers));
    }
    VIListPlaceLinked(caller, callee);
}

void RemoveCallerLink(VIRec* caller, VIRec* callee, bool viaProxy) {
    auto listed = [](GnrcListHandle list, VIRec* vi) {
        for (int32 i = 0, n = VIListCount(list); i < n; ++i)
            if (VIListAt(list, i) == vi) return true;
        return false;
    };
    bool changed = listed(caller->subVIs, callee) || listed(callee->callers, caller);
    VIRemoveSubVI(caller, callee);
    if (viaProxy && callee->proxyCallers) {
        int32 i = GenericListSearch(callee->proxyCallers, &caller, int32(sizeof(VIRec*)));
        if (i >= 0) GenericListDelete(callee->proxyCallers, nullptr, int32(sizeof(VIRec*)), i);
        changed = changed || i >= 0;
    }
    if (changed) gLinkerSeams.Now().unlinked(caller, callee);
    VIListPlaceLinked(caller, callee);
}

void LinkSubVI(VIRec* callee, VIRec* caller, const void* pane, const void* expected, bool viaProxy) {
    if (!callee || !caller) return;
    bool recursive = caller->linkerName && IsInHierarchy(callee, caller->linkerName->text);
    if (!recursive) AddCallerLink(caller, callee, viaProxy);
    bool mismatch = !SameTD(static_cast<const uChar*>(pane), static_cast<const uChar*>(expected));
    if ((caller->viFlags & kVIFlagSubroutinePriority) && callee->viType == kVITypeVI &&
        !(callee->viFlags & kVIFlagSubroutinePriority) && !(QXFlagsB(callee) & kVIFlag2Excluded))
        mismatch = true;
    const uInt32 calleeState = QXEState(callee);
    bool bad = calleeState == kVIStateBad;
    bool busy = calleeState == kVIStateRunning || (callee->viFlags & 0x10) || (callee->execFlags & 0x400800);
    if (!(recursive || mismatch || bad || busy)) return;
    if (recursive || mismatch) {
        QXFlagsBClear(caller, kVIFlag2Matched);
        QXFlagWordSet(&caller->viFlags,
                      callee->viType == kVITypeCustomControl ? kVIFlagControlMismatch : kVIFlagMismatch);
    }
    if (bad || busy) QXFlagWordSet(&caller->viFlags, (bad ? kVIFlagSubVIBad : 0) | (busy ? kVIFlagSubVIBusy : 0));
    QXEStateSet(caller, kVIStateBad); // the caller is bad
}

void UnlinkSubVI(VIRec* callee, VIRec* caller, bool viaProxy, bool stillReferenced) {
    if (!callee || !caller) return;
    if (stillReferenced) {
        if (viaProxy && callee->proxyCallers) {
            int32 i = GenericListSearch(callee->proxyCallers, &caller, int32(sizeof(VIRec*)));
            if (i >= 0) GenericListDelete(callee->proxyCallers, nullptr, int32(sizeof(VIRec*)), i);
        }
        return;
    }
    RemoveCallerLink(caller, callee, viaProxy);
    if (caller->viFlags3 & kVIFlag3PublicRemoved) return;
    if (caller->viFlags & (kVIFlagSubVIBad | kVIFlagSubVIBusy))
        QXFlagWordClear(&caller->viFlags, kVIFlagSubVIBad | kVIFlagSubVIBusy);
}

namespace {

// A parallel data space of vi holding the defaults its main data space holds:
// they are flattened from the main data space by its type and read back into
// a new data space of that type, so the clone's strings and arrays are its
// own. A VI without a type map gets a cleared data space of the main one's
// size. Null when memory is short.
UHandle NewParallelDataSpace(VIRec* vi) {
    if (!vi->typeMap) return NewVIDataSpace(vi, nullptr, AlignedDSPtrSize(vi->mainDS) - 328, true);
    auto** td = reinterpret_cast<TD**>(vi->typeMap);
    UHandle defaults = nullptr;
    if (BuildDefaultsFromDS(vi->mainDS, td, 0, &defaults) != kMgErrNone) return nullptr;
    UHandle dsh = NewDataSpaceFromTD(td, defaults, 0);
    if (defaults) AZDisposeHandle(defaults);
    if (!dsh) return nullptr;
    DSHeader(dsh)->vi = uInt32(uintptr_t(vi));
    InitDataSpace(dsh); // joins the clone chain
    return dsh;
}

} // namespace

UHandle CloneVIDataSpace(VIRec* vi, LinkInfo* pub) {
    QXCloneLock hold;
    if (!vi || !vi->mainDS) return nullptr;
    if (!pub) pub = DataSpacePublicOf(vi->mainDS);
    if (!pub) return nullptr;
    UHandle dsh = NewParallelDataSpace(vi);
    if (!dsh) return nullptr;
    if (ObjListInsert(LinkHeap(), &pub->clones, int32(uintptr_t(dsh)), LinkCloneCount(pub)) != kMgErrNone) {
        hold.DisposeLater(dsh);
        return nullptr;
    }
    void* owner = pub->owner;
    pub->owner = dsh;
    for (int32 i = 0, n = LinkRefCount(pub->refs); i < n; ++i) {
        LinkRef* r = LinkRefAt(pub->refs, i);
        if (r->to) r->Patch(r->to, -1);
    }
    pub->owner = owner;
    // The clone's code pointers and execution settings, as for the main one.
    QXPrepareVICloneCode(vi, dsh);
    return dsh;
}

void DisposeParallelDS(UHandle dsh, LinkInfo* pub) {
    // Whoever finds the clone in the list disposes it: a second dispose of
    // the same clone, on this thread or another, finds it gone.
    QXCloneLock hold;
    VIRec* vi = VIOfDS(dsh);
    if (!pub) pub = vi && vi->mainDS ? DataSpacePublicOf(vi->mainDS) : nullptr;
    if (!pub) {
        DAbort("DisposeParallelDS: couldn't find public");
        return;
    }
    int32 i = pub->clones ? ObjListFind(LinkHeap(), pub->clones, int32(uintptr_t(dsh))) : -1;
    if (i < 0) return;
    ObjListRemove(LinkHeap(), pub->clones, i);
    void* owner = pub->owner;
    pub->owner = dsh;
    for (int32 k = 0, n = LinkRefCount(pub->refs); k < n; ++k) {
        LinkRef* r = LinkRefAt(pub->refs, k);
        if (r->to) r->UnPatch(-1);
    }
    pub->owner = owner;
    hold.DisposeLater(dsh);
}

void LinkerUnlinkDataSpaceReferrers(UHandle dsh) {
    LinkInfo* pub = LinkerIsInitialized() ? DataSpacePublicOf(dsh) : nullptr;
    if (!pub) return;
    for (int32 guard = 0; guard < (1 << 24) && LinkRefCount(pub->referrers) > 0; ++guard) {
        LinkRef* r = LinkRefAt(pub->referrers, 0);
        UnlinkRef(r);
        LinkerRequeueRef(r);
    }
}

void LinkerDisposeClone(UHandle dsh) {
    QXCloneLock hold;
    VIRec* vi = VIOfDS(dsh);
    // Another thread may have disposed it since the caller found it.
    if (vi && (dsh == vi->mainDS || !VIOwnsDataSpace(vi, dsh))) return;
    LinkInfo* pub = LinkerIsInitialized() && vi && vi->mainDS ? DataSpacePublicOf(vi->mainDS) : nullptr;
    if (pub && pub->clones && ObjListFind(LinkHeap(), pub->clones, int32(uintptr_t(dsh))) >= 0)
        DisposeParallelDS(dsh, pub);
    else
        hold.DisposeLater(dsh);
}

void SetVIReentrant(VIRec* vi, bool reentrant) {
    LinkInfo* pub = vi && vi->mainDS && LinkerIsInitialized() ? DataSpacePublicOf(vi->mainDS) : nullptr;
    if (!pub) {
        DAbort("no DS known to linker");
        return;
    }
    if (reentrant && VIParallelDataSpaceCount(vi) > 0) {
        DAbort("data space already cloned");
        return;
    }
    QXCloneLock hold; // the callers' clones and owners
    const uInt32 oldBit = vi->viFlags & kVIFlagReentrant;
    const uInt32 newBit = reentrant ? kVIFlagReentrant : 0;
    // Each caller slot: undone under the old setting (clones made for it are
    // disposed), done again under the new one (clones made when now reentrant).
    for (int32 i = 0, n = LinkRefCount(pub->referrers); i < n; ++i) {
        LinkRef* r = LinkRefAt(pub->referrers, i);
        LinkInfo* holder = r->from;
        for (int32 pass = 0; pass < 2; ++pass) {
            QXFlagWordChange(&vi->viFlags, kVIFlagReentrant, pass == 0 ? oldBit : newBit);
            void* owner = holder->owner;
            for (int32 c = 0; c < LinkCloneCount(holder); ++c) {
                holder->owner = LinkCloneAt(holder, c);
                if (pass == 0)
                    r->UnPatch(-1);
                else
                    r->Patch(pub, -1);
            }
            holder->owner = owner;
            if (pass == 0)
                r->UnPatch(-1);
            else
                r->Patch(pub, -1);
        }
    }
    QXFlagWordChange(&vi->viFlags, kVIFlagReentrant, newBit);
}

MgErr ChangeVIName(VIRec* vi, ConstPStr newName, Path path, bool) {
    if (!vi || !vi->linkerName) return kMgErrArg;
    LinkerName* old = vi->linkerName;
    LinkerName* fresh = nullptr;
    LinkerNameFindOrCreate(newName, &fresh);
    if (!fresh) return kMgErrMemFull;
    // The publics are found under the current name, before anything changes.
    LinkInfo* viPub = LinkerIsInitialized() ? VIPublicOf(vi) : nullptr;
    LinkInfo* dsPub = LinkerIsInitialized() && vi->mainDS ? DataSpacePublicOf(vi->mainDS) : nullptr;
    if (fresh == old) LinkerNameSetText(old, newName);
    if (path) {
        if (!vi->path) vi->path = FEmptyPath(nullptr);
        if (vi->path) FPathCpy(vi->path, path);
    } else if (vi->path) {
        FDestroyPath(&vi->path);
        vi->path = nullptr;
    }
    const bool remote = QXFlagsB(vi) & kVIFlag2RemotePanelClient;
    if (viPub && !remote) ChangePublicName(viPub, fresh, vi->path, true);
    if (vi->mainDS) {
        QXCloneLock hold;
        for (UHandle d = vi->mainDS; d; d = reinterpret_cast<UHandle>(uintptr_t(DSHeader(d)->nextClone)))
            DSHeader(d)->path = uInt32(uintptr_t(vi->path));
        if (dsPub && !remote) ChangePublicName(dsPub, fresh, vi->path, true);
    }
    if (fresh != old) {
        LinkerNameAddRef(fresh);
        vi->linkerName = fresh;
        VIListNameChanged(vi, old);
        LinkerNameReleaseNow(old);
    }
    return kMgErrNone;
}
