// The application event queue. Owns the queue handle (an AZ handle: int32
// count, int32 capacity, then capacity + 1 records of 50 bytes), its lock
// "WEventQueueRights", the purge counter and the application's filter.
//
// Calls the memory manager for the handle and the main-loop module for the
// loop depth (key mode 3), the application and current windows and the
// events-pending flag.
//
// Locking: "WEventQueueRights" guards the handle, its count, the purge
// counter and the filter. It is a leaf lock for everything but the filter,
// which runs under it (so that the record it judges cannot move or vanish
// meanwhile) and therefore may not post; a post from inside the filter is
// refused instead of deadlocking. Purge matchers run without the lock.
//
// Invariants:
//   1. The handle is 8 + (capacity + 1) * 50 bytes; records 0..count-1 are
//      live, in posting order.
//   2. While the purge counter is above 0 no record is removed, so a purge
//      may walk the records by index across its unlocked matcher calls even
//      if the handle moves when a post grows it. A counter, not a flag: two
//      purges may overlap (another thread, or a matcher that purges), and
//      the first to finish must not reopen the queue under the second.
//   3. gRecords equals the handle's count whenever gRights is free: it is
//      stored, under gRights, wherever the count changes. WEventQueueCount
//      reads it without the lock (the clump loop asks after every clump) and
//      takes the lock only when there are records for the filter to judge.

#include "mgsource/main/eventq.h"

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"

namespace {

constexpr int32 kRecSize = int32(sizeof(WEventQueueRec));

ThMutex gRights = nullptr;
UHandle gQueue = nullptr;
int32 gPurging = 0; // purges in progress (under gRights)
WEventFilterProc gFilter = nullptr;
thread_local bool tInFilter = false;
std::atomic<int32> gRecords{0}; // invariant 3

int32 HandleSizeFor(int32 capacity) {
    // One record more than the capacity: room to build a record in place.
    return kWQueueHeader + (capacity + 1) * kRecSize;
}

int32& Count() {
    return *reinterpret_cast<int32*>(*gQueue);
}
// Caller holds gRights (invariant 3).
void SetCount(int32 n) {
    Count() = n;
    gRecords.store(n, std::memory_order_release);
}
int32& Capacity() {
    return *reinterpret_cast<int32*>(*gQueue + 4);
}
WEventQueueRec* Rec(int32 i) {
    return reinterpret_cast<WEventQueueRec*>(*gQueue + kWQueueHeader + i * kRecSize);
}

// Calls the filter with the lock held; see the module header.
bool Filtered(const WEventQueueRec* rec) {
    WEventFilterProc filter = gFilter;
    if (!filter) return false;
    tInFilter = true;
    bool skip = filter(rec) != 0;
    tInFilter = false;
    return skip;
}

// First record the filter accepts, or -1. Caller holds gRights.
int32 FirstAccepted() {
    const int32 n = Count();
    for (int32 i = 0; i < n; ++i)
        if (!Filtered(Rec(i))) return i;
    return -1;
}

Bool32 MatchWindow(const WEventRec* ev, void* data) {
    return ev->window == static_cast<WindowRef>(data);
}

Bool32 MatchKind(const WEventRec* ev, void* data) {
    return ev->kind == *static_cast<const int32*>(data);
}

Bool32 MatchProc(const WEventRec* ev, void* data) {
    return WEventsEqual(*ev, *static_cast<const WEventRec*>(data));
}

WEventRec ProcEvent(WPostedProc proc, int32 a, int32 b, int32 c, int32 d) {
    WEventRec ev{};
    ev.kind = kWEvProc;
    ev.window = WWindowFromValue(kWAppWindow);
    ev.data[0] = int32(reinterpret_cast<intptr_t>(proc));
    ev.data[1] = a;
    ev.data[2] = b;
    ev.data[3] = c;
    ev.data[4] = d;
    return ev;
}

} // namespace

bool WEventsEqual(const WEventRec& a, const WEventRec& b) {
    if (a.kind != b.kind || a.window != b.window) return false;
    if (a.kind == kWEvData8 || a.kind == -kWEvData8) return std::memcmp(a.data, b.data, sizeof(a.data)) == 0;
    if (a.kind == kWEvProc) return std::memcmp(a.data, b.data, 5 * sizeof(int32)) == 0;
    return true;
}

int32 WEventKeyForMode(int32 keyMode) {
    switch (keyMode) {
    case kWKeyLast:
        return 0x7FFF;
    case kWKeyFirst:
        return 1;
    case kWKeyHeld:
        return 0xFFFF;
    case kWKeyOuter: {
        int32 k = WGetLoopDepth() - 1;
        return k < 1 ? 1 : k;
    }
    default:
        return -1;
    }
}

MgErr WEventQueueInit(Bool32 create) {
    if (create) {
        if (gQueue) return kMgErrNone;
        if (!gRights && ThMutexCreate(&gRights, "WEventQueueRights") != kMgErrNone) return kMgErrMemFull;
        UHandle q = AZNewHClr(HandleSizeFor(kWQueueInitialCapacity));
        if (!q) return kMgErrMemFull;
        reinterpret_cast<int32*>(*q)[1] = kWQueueInitialCapacity;
        ThMutexLock lock(gRights);
        gQueue = q;
        gPurging = 0;
        gRecords.store(0, std::memory_order_release);
        return kMgErrNone;
    }
    UHandle q = nullptr;
    {
        ThMutexLock lock(gRights);
        q = gQueue;
        gQueue = nullptr;
        gFilter = nullptr;
        gRecords.store(0, std::memory_order_release);
    }
    if (q) AZDisposeHandle(q);
    ThMutexDestroy(gRights);
    gRights = nullptr;
    return kMgErrNone;
}

MgErr WEventQueueAdd(const WEventRec* ev, Bool32 merge, int32 keyMode) {
    if (!ev) return kMgErrArg;
    WEventRec copy = *ev;
    copy.posted = keyMode == kWKeyLast ? -1 : 0;
    return WEventQueuePost(&copy, merge, keyMode);
}

MgErr WEventQueuePost(const WEventRec* ev, Bool32 merge, int32 keyMode) {
    if (!ev) return kMgErrArg;
    if (tInFilter) {
        DWarn("WEventQueuePost called from the event filter; event dropped");
        return kMgErrArg;
    }
    WEventQueueRec rec{};
    rec.ev = *ev;
    if (WWindowValue(rec.ev.window) == kWCurWindow) {
        DAbort("Can't PostEvent to wCURWIND!!");
        return kMgErrArg;
    }
    if (!rec.ev.window) rec.ev.window = WWindowFromValue(kWAppWindow);
    rec.key = WEventKeyForMode(keyMode);
    if (rec.key < 0) {
        DAbort(" bad arg to WPostEvent");
        rec.key = 0;
    }
    {
        ThMutexLock lock(gRights);
        if (!gQueue) return kMgErrMemFull;
        const int32 n = Count();
        if (merge)
            for (int32 i = 0; i < n; ++i)
                if (WEventsEqual(Rec(i)->ev, rec.ev)) return kMgErrNone;
        if (n >= Capacity()) {
            const int32 capacity = Capacity() + kWQueueGrowBy;
            MgErr err = AZSetHandleSize(gQueue, HandleSizeFor(capacity));
            if (err != kMgErrNone) return err;
            Capacity() = capacity;
        }
        std::memcpy(Rec(n), &rec, sizeof rec);
        SetCount(n + 1);
    }
    WNoteEventPending();
    return kMgErrNone;
}

MgErr WPostProcEvent(WPostedProc proc, Bool32 merge, int32 keyMode, int32 a, int32 b, int32 c, int32 d) {
    WEventRec ev = ProcEvent(proc, a, b, c, d);
    return WEventQueueAdd(&ev, merge, keyMode);
}

int32 WPurgeProcEvents(WPostedProc proc, int32 a, int32 b, int32 c, int32 d) {
    WEventRec ev = ProcEvent(proc, a, b, c, d);
    return WEventQueuePurge(MatchProc, &ev);
}

Bool32 WEventQueueGet(WEventRec* out) {
    if (!out) return 0;
    {
        ThMutexLock lock(gRights);
        if (!gQueue || gPurging > 0) return 0;
        const int32 i = FirstAccepted();
        if (i < 0) return 0;
        *out = Rec(i)->ev;
        const int32 n = Count();
        if (i + 1 < n) std::memmove(Rec(i), Rec(i + 1), size_t(n - i - 1) * kRecSize);
        SetCount(n - 1);
    }
    if (WWindowValue(out->window) == kWAppWindow) {
        if (WindowRef app = WGetAppWindow()) out->window = app;
    }
    return 1;
}

int32 WEventQueuePurge(WEventMatchProc matcher, void* data) {
    if (!matcher) return 0;
    {
        ThMutexLock lock(gRights);
        if (!gQueue) return 0;
        if (gPurging > 0) DWarn("Error purging events in event queue");
        ++gPurging;
    }
    // Purged records become null events for the current window; they stay in
    // place so that the walk by index below stays valid.
    const WindowRef current = WGetCurrentWindow();
    int32 matched = 0;
    for (int32 i = 0;; ++i) {
        WEventRec ev;
        {
            ThMutexLock lock(gRights);
            if (!gQueue || i >= Count()) break;
            ev = Rec(i)->ev;
        }
        if (!matcher(&ev, data)) continue;
        ThMutexLock lock(gRights);
        if (!gQueue || i >= Count()) break;
        ++matched;
        WEventRec& rec = Rec(i)->ev;
        rec.kind = kWEvNull;
        rec.window = current ? current : WWindowFromValue(kWCurWindow);
    }
    ThMutexLock lock(gRights);
    --gPurging;
    return matched;
}

int32 WEventQueuePurgeWindow(WindowRef window) {
    return WEventQueuePurge(MatchWindow, window);
}

int32 WEventQueuePurgeKind(int32 kind) {
    return WEventQueuePurge(MatchKind, &kind);
}

void WEventQueueSetFilter(WEventFilterProc filter) {
    ThMutexLock lock(gRights);
    if (gFilter && filter && gFilter != filter)
        DWarnInternal("A second filter really shouldn't be installed over the first");
    gFilter = filter;
}

namespace {

// Out of line, so that the clump loop's many counts of an empty queue stay
// one load.
[[gnu::noinline]] int32 AcceptedCount() {
    ThMutexLock lock(gRights);
    if (!gQueue) return 0;
    const int32 i = FirstAccepted();
    return i < 0 ? 0 : Count() - i;
}

} // namespace

int32 WEventQueueCount(void) {
    // No records, no accepted ones. The answer is a snapshot either way: a
    // post whose store this load misses is one that had not finished when
    // the count was asked for. A thread told of a finished post (through a
    // lock or an event, which order its stores before) sees its store, as the
    // acquire pairs with the release in SetCount.
    return gRecords.load(std::memory_order_acquire) == 0 ? 0 : AcceptedCount();
}

int32 WEventQueueCapacity() {
    ThMutexLock lock(gRights);
    return gQueue ? Capacity() : 0;
}

int32 WEventQueueHandleSize() {
    ThMutexLock lock(gRights);
    return gQueue ? AZGetHandleSize(gQueue) : 0;
}
