// Traffic rings and load histograms of the remote-panel server. Calls only
// the memory manager. No lock: rings are touched on the main thread only.
#include "qxsource/hostproto/fptraffic.h"

#include <cstdlib>
#include <cstring>

#include "mgsource/memory/memory.h"

// Counts bytes per second in a fixed ring of slots and turns them into load histograms. An
// addition for the newest slot's second grows that slot; another second takes the next slot, which
// overwrites the oldest entry once the ring has wrapped. The histogram walks back from the newest
// slot and stops at the first entry that is too old, so seconds must be added in rising order.
bool FPTrafficAdd(FPTrafficRing* ring, uInt32 s, uInt32 n) {
    if (!ring) return false;
    if (!ring->slots) {
        ring->slots = static_cast<FPTrafficSlot*>(std::calloc(kFPTrafficSlots, sizeof(FPTrafficSlot)));
        if (!ring->slots) return false;
        ring->newest = -1;
    }
    if (ring->newest >= 0 && ring->slots[ring->newest].second == s) {
        ring->slots[ring->newest].bytes += n;
        return true;
    }
    ring->newest = (ring->newest + 1) % kFPTrafficSlots;
    ring->slots[ring->newest] = {s, n};
    return true;
}

void FPTrafficFree(FPTrafficRing* ring) {
    if (!ring) return;
    // Freeing an unused or already freed ring does nothing, and a freed ring can be used again:
    // the next addition allocates new slots.
    std::free(ring->slots);
    ring->slots = nullptr;
    ring->newest = -1;
}

MgErr FPTrafficRing::Add(uInt32 second, uInt32 bytes) {
    return FPTrafficAdd(this, second, bytes) ? kMgErrNone : kMgErrMemFull;
}

uInt32 FPTrafficRing::Sum(uInt32 from, uInt32 to) const {
    if (!slots || newest < 0) return 0;
    uInt32 sum = 0;
    // Slot order does not matter here. Second 0 marks a slot not yet written, so it is left out
    // even when from is 0.
    for (int32 i = 0; i < kFPTrafficSlots; ++i)
        if (slots[i].second >= from && slots[i].second <= to && slots[i].second != 0) sum += slots[i].bytes;
    return sum;
}

void FPTrafficRing::Free() {
    FPTrafficFree(this);
}

MgErr FPTrafficHistogram(const FPTrafficRing* ring, uInt32 since, int32 bucketSecs, FPLoadHistogram* out) {
    if (!out) return kMgErrArg;
    if (bucketSecs < 1) bucketSecs = 1;
    out->bucketSecs = bucketSecs;
    out->startSecs = since;
    // On entry buckets must be null or a live DS handle, because the old histogram is disposed of
    // here.
    if (out->buckets) DSDisposeHandle(out->buckets);
    out->buckets = nullptr;
    if (!ring || !ring->slots || ring->newest < 0) return kMgErrNone;
    // Walk back from the newest slot over the entries newer than since.
    int32 used = 0;
    uInt32 oldest = 0;
    for (int32 k = 0; k < kFPTrafficSlots; k++) {
        // Adding the slot count keeps the index from going negative: newest 2 and k 5 give slot
        // 237.
        const FPTrafficSlot& sl = ring->slots[(ring->newest - k + kFPTrafficSlots) % kFPTrafficSlots];
        if (sl.second <= since || (sl.second == 0 && sl.bytes == 0)) break;
        oldest = sl.second;
        used++;
    }
    if (used == 0) return kMgErrNone;
    const uInt32 start = oldest > since ? oldest : since;
    const uInt32 newestSec = ring->slots[ring->newest].second;
    // With start 100, newest 109 and 5-second buckets this is 9 / 5 + 1 = 2 buckets; second 107
    // then falls into bucket 1.
    const int32 count = int32((newestSec - start) / uInt32(bucketSecs)) + 1;
    UHandle h = DSNewHClr(4 + 4 * count);
    if (!h) return kMgErrMemFull;
    std::memcpy(*h, &count, 4);
    for (int32 k = 0; k < used; k++) {
        const FPTrafficSlot& sl = ring->slots[(ring->newest - k + kFPTrafficSlots) % kFPTrafficSlots];
        const int32 b = int32((sl.second - start) / uInt32(bucketSecs));
        int32 v = 0;
        std::memcpy(&v, *h + 4 + 4 * b, 4);
        v += int32(sl.bytes);
        std::memcpy(*h + 4 + 4 * b, &v, 4);
    }
    out->startSecs = start;
    out->buckets = h;
    return kMgErrNone;
}
