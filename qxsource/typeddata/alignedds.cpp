// Aligned data-space blocks (AlignedDSPtr) and the data-space type
// descriptor of a proxy caller.
//
// The records live on the run-time heap; each live record's address is in a
// registry, and only addresses found there are ever read as records. That
// keeps a handle of any other kind (an ordinary DS handle, a stale record,
// garbage from outside) from being read past its own bytes.
//
// Locking: the registry is guarded by one mutex (a std::mutex, so that it
// exists before any module start-up: data spaces may be made from the
// first test or start-up step on). Lookup, insertion and removal happen
// under it; the block's own words are changed by the one thread that owns
// the data space, outside it.
// Calls the memory manager and the code-generator options record.

#include "qxsource/typeddata/alignedds.h"

#include <mutex>
#include <new>
#include <unordered_set>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/gencode.h"

namespace {

struct Registry {
    std::mutex lock;
    std::unordered_set<const void*> blocks;
};
Registry& TheRegistry() {
    static Registry r;
    return r;
}

void Register(const AlignedDSPtr* r) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> g(reg.lock);
    reg.blocks.insert(r);
}
// Removes the record and answers whether it was there.
bool Unregister(const void* r) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> g(reg.lock);
    return reg.blocks.erase(r) != 0;
}

// The record of h when h is a live aligned block (registered, tagged, self
// pointer set).
AlignedDSPtr* RecordOf(UHandle h) {
    if (!h) return nullptr;
    Registry& reg = TheRegistry();
    {
        std::lock_guard<std::mutex> g(reg.lock);
        if (reg.blocks.find(h) == reg.blocks.end()) return nullptr;
    }
    auto* r = reinterpret_cast<AlignedDSPtr*>(h);
    return (r->tag == kAlignedDSTag && r->self != nullptr) ? r : nullptr;
}

uChar* AlignUp(uChar* p, int32 align) {
    const uintptr_t a = uintptr_t(align);
    return reinterpret_cast<uChar*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

void ClearBlockWords(AlignedDSPtr* r) {
    r->data = nullptr;
    r->raw = nullptr;
    r->size = 0;
    r->align = 0;
    r->capacity = 0;
}

// 0, 1 for a bad alignment or a record that has a block, 2 out of memory.
MgErr SetUp(AlignedDSPtr* r, int32 size, int32 align) {
    if (align <= 0 || (align & -align) != align || r->raw || size < 0 || size > INT32_MAX - align) {
        ClearBlockWords(r);
        return kMgErrArg;
    }
    uChar* raw = DSNewPClr(size + align);
    if (!raw) {
        ClearBlockWords(r);
        return kMgErrMemFull;
    }
    r->raw = raw;
    r->data = AlignUp(raw, align);
    r->size = size;
    r->align = align;
    r->capacity = size + align;
    return kMgErrNone;
}

} // namespace

UHandle AlignedDSPtrNewAligned(int32 size, int32 align) {
    auto* r = new (std::nothrow) AlignedDSPtr{nullptr, nullptr, kAlignedDSTag, nullptr, 0, 0, 0};
    if (!r) return nullptr;
    r->self = r;
    if (SetUp(r, size, align) != kMgErrNone) {
        r->tag = 0;
        delete r;
        return nullptr;
    }
    Register(r);
    return reinterpret_cast<UHandle>(r);
}

UHandle AlignedDSPtrNew(int32 size) {
    int32 align = GenCodeOptionsRec().cacheAlign;
    return AlignedDSPtrNewAligned(size, align == 0 ? 1 : align);
}

bool AlignedDSPtrIsBlock(UHandle h) {
    return RecordOf(h) != nullptr;
}

MgErr AlignedDSPtrResize(UHandle h, int32 size) {
    AlignedDSPtr* r = RecordOf(h);
    if (!r || r->align == 0 || size < 0) return kMgErrArg;
    const int64 room = int64(r->raw + r->capacity - r->data);
    if (size >= r->size && size < room) {
        // The bytes that join the data are zero, as a new block's would be.
        std::memset(r->data + r->size, 0, size_t(size - r->size));
        r->size = size;
        return kMgErrNone;
    }
    if (size > INT32_MAX - r->align) return kMgErrMemFull;
    uChar* raw = DSNewPClr(size + r->align);
    if (!raw) return kMgErrMemFull;
    uChar* data = AlignUp(raw, r->align);
    std::memcpy(data, r->data, size_t(size < r->size ? size : r->size));
    DSDisposePtr(r->raw);
    r->raw = raw;
    r->data = data;
    r->size = size;
    r->capacity = size + r->align;
    return kMgErrNone;
}

int32 AlignedDSPtrSize(UHandle h) {
    AlignedDSPtr* r = RecordOf(h);
    return r ? r->size : 0;
}

MgErr AlignedDSPtrDispose(UHandle h) {
    if (!RecordOf(h) || !Unregister(h)) return kMgErrArg;
    auto* r = reinterpret_cast<AlignedDSPtr*>(h);
    if (r->raw) DSDisposePtr(r->raw);
    *r = AlignedDSPtr{nullptr, nullptr, 0, nullptr, 0, 0, 0};
    delete r;
    return kMgErrNone;
}

// ---- Proxy caller data-space TD ---------------------------------------------------------------

namespace {

constexpr int32 kDSHeaderBytes = 328;
constexpr uInt16 kTerminalVoidFlag = 0x400;

void PutHead(uChar* p, int32 size, uInt8 code, uInt8 flags) {
    TDPutU16(p, uInt16(size));
    p[2] = code;
    p[3] = flags;
}

int32 HdrTDSize(int32 n) {
    return 4 * (2 * n + 7) + 6;
}

} // namespace

UHandle ProxyCallerHdrTDNew(int32 n) {
    if (n < 0 || HdrTDSize(n) > 0xFFFF) return nullptr;
    const int32 size = HdrTDSize(n);
    UHandle h = AZNewHClr(size);
    if (!h) return nullptr;
    uChar* p = *h;
    PutHead(p, size, kTDCluster, 0);
    TDPutU16(p + 4, uInt16(2 * n + 7));
    static constexpr uInt8 kFixed[7] = {kTDU32, kTDU32, kTDU32, kTDU32, kTDI32, kTDU32, kTDU32};
    uChar* e = p + 6;
    for (uInt8 code : kFixed) {
        PutHead(e, 4, code, 0);
        e += 4;
    }
    for (int32 i = 0; i < n; ++i) {
        PutHead(e, 4, kTDU32, 0);
        PutHead(e + 4, 4, kTDI32, 0);
        e += 8;
    }
    return h;
}

UHandle ProxyCallerDSTDNew(const TD* const* fdVar) {
    if (!fdVar || !*fdVar) return nullptr;
    const TD* fd = TDSkipWrapper(*fdVar);
    if (TDCode(fd) != functionCode) return nullptr;
    const int32 n = TDGetU16(TDBytes(fd) + 4);
    const uChar* flagWords = TDBytes(fd) + 8;
    int32 params = 0;
    const TD* t = TDNthElt(fd, 0);
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t))
        params += (TDGetU16(flagWords + 2 * i) & kTerminalVoidFlag) ? 4 : TDSize(t);
    UHandle hdr = ProxyCallerHdrTDNew(n);
    if (!hdr) return nullptr;
    const int32 hdrSize = TDSize(TDAt(*hdr));
    const int64 total = 16 + int64(hdrSize) + 6 + params;
    UHandle h = total <= 0xFFFF && 6 + params <= 0xFFFF ? DSNewHClr(int32(total)) : nullptr;
    if (h) {
        uChar* p = *h;
        PutHead(p, int32(total), kTDCluster, 0);
        TDPutU16(p + 4, 3);
        PutHead(p + 6, 10, kTDAlignedBlock, 0);
        TDPutI32(p + 10, kDSHeaderBytes);
        TDPutU16(p + 14, 4);
        std::memcpy(p + 16, *hdr, size_t(hdrSize));
        uChar* q = p + 16 + hdrSize;
        PutHead(q, 6 + params, kTDCluster, kTDFlagNoHandles);
        TDPutU16(q + 4, uInt16(n));
        q += 6;
        t = TDNthElt(fd, 0);
        for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
            if (TDGetU16(flagWords + 2 * i) & kTerminalVoidFlag) {
                PutHead(q, 4, kTDVoid, 0);
                q += 4;
            } else {
                std::memcpy(q, TDBytes(t), size_t(TDSize(t)));
                q += TDSize(t);
            }
        }
    }
    AZDisposeHandle(hdr);
    return h;
}
