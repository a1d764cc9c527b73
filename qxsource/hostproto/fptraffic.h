// Traffic rings: per-second byte counts of the last 240 seconds that saw
// traffic, one ring per direction of a remote-panel connection (and of each
// remote observer), and the load histograms built from them.
//
// A ring is changed only on the main thread (the remote-panel server counts
// packets there); readers are the statistics calls on the same thread.
#pragma once

#include "qxtypes.h"

constexpr int32 kFPTrafficSlots = 240;

struct FPTrafficSlot {
    uInt32 second;
    uInt32 bytes;
};

struct FPTrafficRing {
    FPTrafficSlot* slots = nullptr; // zero-filled on the first addition
    int32 newest = -1;              // -1 when empty
    // Adds bytes in second (FPTrafficAdd); 2 when the slots cannot be had.
    MgErr Add(uInt32 second, uInt32 bytes);
    // Bytes of the slots whose second lies in [from, to].
    uInt32 Sum(uInt32 from, uInt32 to) const;
    void Free();
};

// Adds n bytes in second s; false when the slots cannot be had.
bool FPTrafficAdd(FPTrafficRing* ring, uInt32 s, uInt32 n);
void FPTrafficFree(FPTrafficRing* ring);

// A load histogram: bucket width, the first bucket's second and a DS handle
// {int32 count; int32 bytes[count]} (null when the ring has nothing newer).
struct FPLoadHistogram {
    int32 bucketSecs;
    uInt32 startSecs;
    UHandle buckets;
};
// Sums the entries newer than since into buckets of bucketSecs (at least 1)
// counted from the oldest such entry's second or since, whichever is later.
// 0, or 2 when the handle cannot be had.
MgErr FPTrafficHistogram(const FPTrafficRing* ring, uInt32 since, int32 bucketSecs, FPLoadHistogram* out);
