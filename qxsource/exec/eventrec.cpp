// Event records (see eventrec.h). No lock: records are immutable after
// dispatch except for two header words the oracle changes under its own
// locks; the counts here are atomic.
#include "qxsource/exec/eventrec.h"

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxsource/typeddata/dataops.h"

// Builds, copies and frees event records and keeps the two reference counts they depend on. A
// record owns its value block, and a clone copies that value before anything else, so a clone that
// fails leaves nothing behind. Data events share their type through a counted type holder, while
// typed events borrow theirs. A dispatched record sits in a RefCountedPtr, whose last release
// destroys the record together with its value and type reference.
QXEvent::QXEvent(void* heap, void* ddo, uInt32 time, int32 source, int32 type, int32 flags) {
    mHdr = QXEventHeader{heap, ddo, 0, flags, nullptr, 0, kEvGuard, source, type, time, 0};
}

int32 QXEventHeaderOffsetOf(QXEvent* ev) {
    return int32(reinterpret_cast<uintptr_t>(ev->Header()) - reinterpret_cast<uintptr_t>(ev));
}

void QXEvent::Dump() const {
    DPrintf("\t\t\t\tm_heap = 0x%lx", (unsigned long)uintptr_t(mHdr.m_heap));
    DPrintf("\t\t\t\tm_ddo = 0x%lx", (unsigned long)uintptr_t(mHdr.m_ddo));
    DPrintf("\t\t\t\tm_viRefC = 0x%lx", (unsigned long)uInt32(mHdr.m_viRefC));
    DPrintf("\t\t\t\tm_flags = 0x%lx", (unsigned long)uInt32(mHdr.m_flags));
    DPrintf("\t\t\t\tm_callback = 0x%lx", (unsigned long)uintptr_t(mHdr.m_callback));
    DPrintf("\t\t\t\tm_cbarg = 0x%lx", (unsigned long)uInt32(mHdr.m_cbarg));
    DPrintf("\t\t\t\tm_eSource = %d", int(mHdr.m_eSource));
    DPrintf("\t\t\t\tm_eType = 0x%lx", (unsigned long)uInt32(mHdr.m_eType));
    DPrintf("\t\t\t\tm_ref = 0x%lx", (unsigned long)uInt32(mHdr.m_ref));
}

EventTypeHolder* EventTypeHolderNew(const TD* td) {
    if (!td) return nullptr;
    // The mask clears the lowest bit: a size of 7 becomes 6, while 3 becomes 2 and is refused
    // below.
    int32 size = TDSize(td) & ~1;
    if (size < 4) return nullptr;
    auto* copy = reinterpret_cast<TD*>(DSNewPClr(size));
    if (!copy) return nullptr;
    std::memcpy(copy, td, size_t(size));
    auto* h = new (std::nothrow) EventTypeHolder;
    if (!h) {
        DSDisposePtr(reinterpret_cast<UPtr>(copy));
        return nullptr;
    }
    h->refs.store(1);
    h->type = copy;
    return h;
}

void EventTypeHolderRetain(EventTypeHolder* h) {
    if (h) h->refs.fetch_add(1, std::memory_order_relaxed);
}

void EventTypeHolderRelease(EventTypeHolder* h) {
    if (!h) return;
    // fetch_sub returns the count before the drop, so 1 means this was the last reference.
    // Acquire-release order makes other threads' earlier use of the type complete before it is
    // freed.
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    DSDisposePtr(reinterpret_cast<UPtr>(h->type));
    delete h;
}

namespace {
// Deflating frees what the value points to, so it comes before the block itself goes; without a
// type, just the block can be freed.
void FreeValue(const TD* td, void* data) {
    if (!data) return;
    if (td) DeflateValue(td, data);
    DSDisposePtr(reinterpret_cast<UPtr>(data));
}

// A value of its own for a copied record: null for none; false when it
// cannot be made (no memory, or a value without a type to copy it by).
bool CopyValue(const TD* td, const void* data, void** out) {
    *out = nullptr;
    if (!data) return true;
    if (!td) return false;
    const int32 size = DataSize(td);
    // An empty type still gets one byte, so a record that had a value keeps a non-null pointer.
    void* block = DSNewPClr(size > 0 ? size : 1);
    if (!block) return false;
    if (size > 0 && CopyData(td, data, block) != kMgErrNone) {
        FreeValue(td, block);
        return false;
    }
    *out = block;
    return true;
}
} // namespace

QXDataEvent::QXDataEvent(uInt32 time, int32 source, int32 type, int32 flags, int32 ref, EventTypeHolder* holder,
                         void* data)
    : QXEvent(nullptr, nullptr, time, source, type, flags), mData(data), mHolder(holder) {
    mHdr.m_ref = ref;
}

QXDataEvent::~QXDataEvent() {
    // The type lives in the holder, so the value must be deflated before the reference is dropped.
    FreeValue(mHolder ? mHolder->type : nullptr, mData);
    EventTypeHolderRelease(mHolder);
}

QXEvent* QXDataEvent::Clone() const {
    const TD* td = mHolder ? mHolder->type : nullptr;
    void* data = nullptr;
    if (!CopyValue(td, mData, &data)) return nullptr;
    // This reference belongs to the clone, whose destructor drops it; if the allocation fails it
    // is given back by hand.
    EventTypeHolderRetain(mHolder);
    auto* c = new (std::nothrow)
        QXDataEvent(mHdr.time, mHdr.m_eSource, mHdr.m_eType, mHdr.m_flags, mHdr.m_ref, mHolder, data);
    if (!c) {
        FreeValue(td, data);
        EventTypeHolderRelease(mHolder);
        return nullptr;
    }
    // The constructor zeroes m_viRefC, m_callback and m_cbarg, so the whole header is copied to
    // carry them over.
    c->mHdr = mHdr;
    return c;
}

// The type is borrowed and passed on to clones, so it must outlive them. The refnum goes into
// mRefnum, while the header's m_ref stays 0.
QXTypedEvent::QXTypedEvent(uInt32 time, int32 source, int32 type, void* data, int32 refnum, const TD* td)
    : QXEvent(nullptr, nullptr, time, source, type, 0), mData(data), mType(td), mRefnum(refnum) {}

QXTypedEvent::~QXTypedEvent() {
    FreeValue(mType, mData);
}

QXEvent* QXTypedEvent::Clone() const {
    void* data = nullptr;
    if (!CopyValue(mType, mData, &data)) return nullptr;
    auto* c = new (std::nothrow) QXTypedEvent(mHdr.time, mHdr.m_eSource, mHdr.m_eType, data, mRefnum, mType);
    if (!c) {
        FreeValue(mType, data);
        return nullptr;
    }
    c->mHdr = mHdr;
    return c;
}

QXFlagEvent::QXFlagEvent(uInt32 time, int32 source, int32 type, int32 flags, uInt8 flag)
    : QXEvent(nullptr, nullptr, time, source, type, flags), mFlag(flag) {}

QXEvent* QXFlagEvent::Clone() const {
    return new (std::nothrow) QXFlagEvent(*this);
}

RefCountedPtr::~RefCountedPtr() {
    delete mPointee;
}

void RefCountedRelease(RefCountedPtr* p) {
    if (!p) return;
    if (p->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

QXEvent* RefCountedPointee(RefCountedPtr* p) {
    if (!p || !p->mPointee) DAbort("RefCountedPtr-> pointee invalid");
    return p->mPointee;
}
