// Data spaces built from a cluster descriptor and its flattened default
// data, the flattened defaults produced back from a data space, and the
// locking of the string and array handles inside a value into plain data
// pointers for external code (slots 489-491).
//
// Flattened defaults hold, back to back in the current flattened form, the
// values of the elements (at any depth of nested clusters) flagged 0x20
// without 0x08, in descriptor order; every other element gets its type's
// default. Reading them goes through UnflattenFromBufferOrFree, so a short
// or corrupt block leaves every element a valid value.
// Calls the flattened form, the data operations (defaults, deflate), the
// aligned blocks and the memory manager. No state, no locks: a data space
// being built or a value being locked belongs to one thread.

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"

namespace {

constexpr uInt8 kStoredDefault = kTDFlagOwnDefault;

uChar* At(void* p, int64 off) {
    return static_cast<uChar*>(p) + off;
}

void SetFlag(TD* td, uInt8 flag, bool on) {
    uChar* b = TDBytes(td);
    b[3] = on ? uChar(b[3] | flag) : uChar(b[3] & ~flag);
}

bool HasStoredDefault(const TD* e) {
    return (TDFlags(e) & kStoredDefault) && !(TDFlags(e) & kTDFlagDefaultIsBuiltin);
}

// Whether a cluster's elements hold handles, leaving out the elements
// flagged 0x10 or 0x20 (nested clusters walked).
bool ClusterHoldsHandles(const TD* cluster) {
    const TD* e = TDClusterFirstElt(cluster);
    for (int32 i = 0; i < TDEltCount(cluster); ++i, e = TDNextElt(e)) {
        if (TDFlags(e) & (kTDFlagNoHandles | kTDFlagOwnDefault)) continue;
        const TD* s = TDSkipWrapper(e);
        if (TDCode(s) == kTDCluster ? ClusterHoldsHandles(s) : TDHasHandles(s) != 0) return true;
    }
    return false;
}

// The sizing and writing walks of BuildDefaultsFromDS: f (element, value)
// for each element that is stored, flags updated on the way.
template <class F> void EachStored(TD* cluster, uChar* data, int32 flags, F& f) {
    TD* e = const_cast<TD*>(TDClusterFirstElt(cluster));
    int32 off = 0;
    for (int32 i = 0; i < TDEltCount(cluster); ++i, e = TDAt(TDBytes(e) + TDSize(e))) {
        off = AlignDatum(e, off);
        uChar* p = data + off;
        if (TDFlags(e) & kStoredDefault) {
            if ((flags & kDefaultsStoreAll) || !IsDefaultDefaultValue(e, p)) {
                SetFlag(e, kTDFlagDefaultIsBuiltin, false);
                f(e, p);
            } else {
                SetFlag(e, kTDFlagDefaultIsBuiltin, true);
            }
        } else if (TDCode(TDSkipWrapper(e)) == kTDCluster) {
            EachStored(const_cast<TD*>(TDSkipWrapper(e)), p, flags, f);
        }
        off += DataSize(e);
    }
}

} // namespace

int32 BuildDefClustData(UHandle flatDefaults, int32 pos, const TD* clusterIn, UHandle ds, int32 offset, int32 remaining,
                        int32* endOffset, int32 flags) {
    const TD* cluster = TDSkipWrapper(clusterIn);
    if (!ds || !*ds) return -1;
    int32 consumed = 0;
    int32 off = offset;
    const TD* e = TDClusterFirstElt(cluster);
    for (int32 i = 0; i < TDEltCount(cluster); ++i, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        uChar* p = At(*ds, off);
        if (HasStoredDefault(e)) {
            if (InflateDefData(e, p)) return -1;
            const uInt8* base = flatDefaults ? *flatDefaults : nullptr;
            const int32 n = UnflattenFromBufferOrFree(base, pos, e, p, remaining, flags);
            const int32 used = n > remaining ? remaining + 1 : n;
            pos += used;
            consumed += used;
            remaining -= used;
            if (remaining < 0) DWarnInternal("BuildDefClustData: sz=%d?", int(remaining));
        } else if (TDCode(TDSkipWrapper(e)) == kTDCluster) {
            int32 end = 0;
            const int32 n = BuildDefClustData(flatDefaults, pos, e, ds, off, remaining, &end, flags);
            if (n < 0) return n;
            pos += n;
            consumed += n;
            remaining -= n;
        } else if (TDHasHandles(e)) {
            if (InflateDefData(e, p)) return -1;
        }
        off += DataSize(e);
    }
    if (endOffset) *endOffset = AlignDatum(cluster, off);
    return consumed;
}

namespace {

// strict: defaults that end before every stored element was read are
// refused instead of leaving the missing elements at their built-in values.
UHandle NewDataSpaceCore(TD** tdH, UHandle flatDefaults, int32 flags, bool strict) {
    if (!tdH || !*tdH) return nullptr;
    TD* cluster = const_cast<TD*>(TDSkipWrapper(*tdH));
    if (TDCode(cluster) != kTDCluster) return nullptr;
    SetFlag(cluster, kTDFlagNoHandles, !ClusterHoldsHandles(cluster));
    // The type map may be a file's: the block and the defaults' capacities
    // it asks for are weighed before anything is allocated.
    const int32 size = DataSize(cluster);
    const int64 reserve = DODefaultsReserve(cluster);
    if (size < 0 || size > kDataSpaceAllowance || reserve > DODefaultsAllowance()) {
        DWarn("data space: its type asks for more than the %ld bytes allowed",
              long(reserve > DODefaultsAllowance() ? DODefaultsAllowance() : kDataSpaceAllowance));
        return nullptr;
    }
    UHandle ds = AlignedDSPtrNew(size);
    if (!ds) return nullptr;
    int32 end = size;
    const int32 remaining = flatDefaults ? AZGetHandleSize(flatDefaults) : 0;
    const int32 avail = remaining < 0 ? 0 : remaining;
    const int32 used = BuildDefClustData(flatDefaults, 0, cluster, ds, 0, avail, &end, flags);
    if (used < 0 || (strict && used > avail)) {
        DeflateData(cluster, *ds, *ds + size);
        AlignedDSPtrDispose(ds);
        return nullptr;
    }
    if (size >= 8) QxStoreHandle(*ds + 4, reinterpret_cast<UHandle>(tdH));
    if (end < size) AlignedDSPtrResize(ds, end);
    return ds;
}

} // namespace

UHandle NewDataSpaceFromTD(TD** tdH, UHandle flatDefaults, int32 flags) {
    return NewDataSpaceCore(tdH, flatDefaults, flags, false);
}

UHandle NewDataSpaceFromTDStrict(TD** tdH, UHandle flatDefaults, int32 flags) {
    return NewDataSpaceCore(tdH, flatDefaults, flags, true);
}

MgErr BuildDefaultsFromDS(UHandle ds, TD** tdH, int32 flags, UHandle* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!ds || !*ds || !tdH || !*tdH) return kMgErrArg;
    TD* cluster = const_cast<TD*>(TDSkipWrapper(*tdH));
    if (TDCode(cluster) != kTDCluster) return kMgErrArg;
    int64 total = 0;
    int32 stored = 0;
    auto measure = [&](const TD* e, const uChar* p) {
        total += FlatSizeEx(e, p, flags);
        ++stored;
    };
    EachStored(cluster, *ds, flags, measure);
    if (stored == 0 && !(flags & kDefaultsStoreAll)) {
        SetFlag(cluster, kTDFlagDefaultIsBuiltin, true);
        return kMgErrNone;
    }
    if (total > 0x7FFFFFFF) return kMgErrMemFull;
    UHandle h = AZNewHClr(int32(total));
    if (!h) return kMgErrMemFull;
    uInt8* at = *h;
    uInt8* const end = *h + total;
    // The flags were settled by the sizing walk; the second walk sees the
    // same elements (StoreAll, or values that are not the default).
    auto write = [&](const TD* e, const uChar* p) { at = FlattenDataEx(at, e, p, flags); };
    EachStored(cluster, *ds, flags, write);
    if (at > end) DAbort("BuildDefaultsFromDS: overwrote bounds");
    SetFlag(cluster, kTDFlagDefaultIsBuiltin, false);
    *out = h;
    return kMgErrNone;
}

// ---- Handle locking -------------------------------------------------------------------------------

namespace {

// The handle list: {int32 count; UHandle handles[]} in a handle whose size
// bounds the entries.
struct HandleList {
    UHandle list;
    bool Put(UHandle h) {
        const int32 cursor = TDGetI32(*list);
        if (cursor < 0 || 4 + 4 * int64(cursor + 1) > DSGetHandleSize(list)) {
            DWarn("LockFlat: handle list full");
            return false;
        }
        QxStoreHandle(*list + 4 + 4 * cursor, h);
        TDPutI32(*list, cursor + 1);
        return true;
    }
    bool Take(UHandle* h) {
        const int32 cursor = TDGetI32(*list);
        if (cursor < 0 || 4 + 4 * int64(cursor + 1) > DSGetHandleSize(list)) {
            DWarn("UnlockUnflat: handle list exhausted");
            return false;
        }
        *h = QxLoadHandle(*list + 4 + 4 * cursor);
        TDPutI32(*list, cursor + 1);
        return true;
    }
};

void StoreBoth(uChar* data, uChar* parallel, const void* p) {
    QxStoreHandle(data, static_cast<UHandle>(const_cast<void*>(p)));
    if (parallel) QxStoreHandle(parallel, static_cast<UHandle>(const_cast<void*>(p)));
}

// The walk of LockFlat (lock) and UnlockUnflat (!lock); false stops it.
bool LockWalk(const TD* td, uChar* data, uChar* parallel, HandleList& list, bool lock) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    switch (code) {
    case kTDString:
    case kTDChannelTag: {
        if (lock) {
            UHandle h = QxLoadHandle(data);
            if (!list.Put(h)) return false;
            StoreBoth(data, parallel, h && TDGetI32(*h) > 0 ? *h + 4 : nullptr);
        } else {
            UHandle h;
            if (!list.Take(&h)) return false;
            StoreBoth(data, parallel, h);
        }
        return true;
    }
    case kTDArray: {
        const TD* elt = TDArrayElt(td);
        const int32 hdr = DOArrayHdr(td);
        const int32 esz = DataSize(elt);
        UHandle h;
        if (lock) {
            h = QxLoadHandle(data);
            if (!list.Put(h)) return false;
        } else if (!list.Take(&h)) {
            return false;
        }
        const int32 n = DOHeldCount(td, h);
        if (lock)
            StoreBoth(data, parallel, n > 0 ? *h + hdr : nullptr);
        else
            StoreBoth(data, parallel, h);
        if (n > 0 && TDHasHandles(elt))
            for (int32 i = 0; i < n; ++i)
                if (!LockWalk(elt, *h + hdr + int64(i) * esz, nullptr, list, lock)) return false;
        return true;
    }
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDVariant:
        DWarn("%s: bad type=0x%lx", lock ? "LockFlat" : "UnlockUnflat", static_cast<unsigned long>(code));
        return true;
    case kTDCluster: {
        int32 off = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            if (!LockWalk(e, data + off, parallel ? parallel + off : nullptr, list, lock)) return false;
            off += DataSize(e);
        }
        return true;
    }
    case kTDRepeat: {
        if (TDEltCount(td) == 0) return true; // no element descriptor follows the count
        const TD* e = TDAt(TDBytes(td) + 6);
        const int32 esz = DataSize(e);
        for (int32 i = 0; i < TDEltCount(td); ++i)
            if (!LockWalk(e, data + int64(i) * esz, parallel ? parallel + int64(i) * esz : nullptr, list, lock))
                return false;
        return true;
    }
    case kTDTagged: {
        const int16 tag = TDGetI16(data);
        if (tag < 0 || tag >= TDEltCount(td)) return false;
        return LockWalk(TDNthElt(td, tag), data, parallel, list, lock);
    }
    case kTDMeasure:
        return LockWalk(TDEffective(td), data, parallel, list, lock);
    default:
        if (lock && parallel) {
            const int32 n = DataSize(td);
            if (n > 0) std::memmove(parallel, data, size_t(n));
        }
        return true;
    }
}

int32 LockOrUnlock(void* data, void* parallel, UHandle types, int32 tdOffset, UHandle list, bool lock) {
    if (!data || !types || !*types || tdOffset < 0 || !list || !*list || DSGetHandleSize(list) < 4) return kMgErrArg;
    HandleList l{list};
    LockWalk(TDAt(*types + tdOffset), static_cast<uChar*>(data), static_cast<uChar*>(parallel), l, lock);
    return kMgErrNone;
}

} // namespace

int32 CountDataHandles(const TD* td, const void* data, int32* count) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    const uChar* p = static_cast<const uChar*>(data);
    switch (code) {
    case kTDString:
    case handleCode:
    case kTDPath:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDVariant:
        ++*count;
        return 0;
    case kTDArray: {
        ++*count;
        const TD* elt = TDArrayElt(td);
        if (!TDHasHandles(elt)) return 0;
        UHandle h = p ? QxLoadHandle(p) : nullptr;
        const int32 n = DOHeldCount(td, h);
        const int32 hdr = DOArrayHdr(td), esz = DataSize(elt);
        for (int32 i = 0; i < n; ++i)
            CountDataHandles(elt, *h + hdr + int64(i) * esz, count);
        return 1;
    }
    case kTDCluster: {
        int32 dep = 0, off = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            dep |= CountDataHandles(e, p ? p + off : nullptr, count);
            off += DataSize(e);
        }
        return dep;
    }
    case kTDRepeat: {
        int32 dep = 0;
        if (TDEltCount(td) == 0) return dep; // no element descriptor follows the count
        const TD* e = TDAt(TDBytes(td) + 6);
        const int32 esz = DataSize(e);
        for (int32 i = 0; i < TDEltCount(td); ++i)
            dep |= CountDataHandles(e, p ? p + int64(i) * esz : nullptr, count);
        return dep;
    }
    case kTDTagged: {
        const int16 tag = p ? TDGetI16(p) : -1;
        if (tag >= 0 && tag < TDEltCount(td)) CountDataHandles(TDNthElt(td, tag), p, count);
        return 1;
    }
    case kTDMeasure:
        return CountDataHandles(TDEffective(td), data, count);
    default:
        return 0;
    }
}

extern "C" int32 LockFlat(void* data, void* parallel, UHandle types, int32 tdOffset, UHandle list) noexcept {
    return LockOrUnlock(data, parallel, types, tdOffset, list, true);
}

extern "C" int32 UnlockUnflat(void* data, void* parallel, UHandle types, int32 tdOffset, UHandle list) noexcept {
    return LockOrUnlock(data, parallel, types, tdOffset, list, false);
}

extern "C" Bool32 LockFlatCount(UHandle types, int32 tdOffset, const void* data, int32* count) noexcept {
    if (!types || !*types || tdOffset < 0 || !count) return 0;
    *count = 0;
    return CountDataHandles(TDAt(*types + tdOffset), data, count) ? 1 : 0;
}

// ---- Callback slots ------------------------------------------------------------------------------

const GenCodeEntry* FlattenGenCodeList(int32* count) {
    static const GenCodeEntry kList[] = {
        {489, GenCodeProcOf(&LockFlat)},
        {490, GenCodeProcOf(&UnlockUnflat)},
        {491, GenCodeProcOf(&LockFlatCount)},
        {503, GenCodeProcOf(&UnflattenFromLStrCode)},
    };
    *count = int32(sizeof kList / sizeof kList[0]);
    return kList;
}
