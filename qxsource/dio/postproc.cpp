// Posted procedures. Owns the posted-record cache: 32 slots of spare
// PostedProcRec handles with a take and a put cursor, guarded by one ThMutex
// held only around the slot scans. Taking leaves the put cursor on the slot
// it emptied and returning leaves the take cursor on the slot it filled, so
// the record returned last is the next one taken.
#include "qxsource/dio/postproc.h"

#include <cstring>

#include "qxapi/memory.h"
#include "qxapi/thread.h"

namespace {

struct Cache {
    PostedProcRecHandle slots[kPostedProcCacheSlots] = {};
    int32 take = 0;
    int32 put = 0;
    ThMutex mutex = nullptr;
};
Cache gCache;

PostedProcRecHandle NewRecord() {
    return reinterpret_cast<PostedProcRecHandle>(AZNewHClr(sizeof(PostedProcRec)));
}

} // namespace

MgErr PostedProcCacheInit() {
    if (gCache.mutex) return kMgErrNone;
    if (ThMutexCreate(&gCache.mutex, "posted records") != kMgErrNone || !gCache.mutex) {
        gCache.mutex = nullptr;
        return kMgErrMemFull;
    }
    for (auto& slot : gCache.slots) {
        slot = NewRecord();
        if (!slot) {
            PostedProcCacheUninit();
            return kMgErrMemFull;
        }
    }
    gCache.take = gCache.put = 0;
    return kMgErrNone;
}

MgErr PostedProcCacheUninit() {
    MgErr first = kMgErrNone;
    for (auto& slot : gCache.slots) {
        if (!slot) continue;
        MgErr err = AZDisposeHandle(reinterpret_cast<UHandle>(slot));
        if (err && !first) first = err;
        slot = nullptr;
    }
    if (gCache.mutex) {
        ThMutexDestroy(gCache.mutex);
        gCache.mutex = nullptr;
    }
    return first;
}

PostedProcRecHandle PostedProcRecTake() {
    PostedProcRecHandle rec = nullptr;
    if (gCache.mutex) {
        ThMutexAcquire(gCache.mutex);
        for (int32 n = 0; n < kPostedProcCacheSlots && !rec; ++n) {
            int32 i = (gCache.take + n) % kPostedProcCacheSlots;
            if (gCache.slots[i]) {
                rec = gCache.slots[i];
                gCache.slots[i] = nullptr;
                gCache.put = i;
            }
        }
        ThMutexRelease(gCache.mutex);
    }
    if (!rec) return NewRecord();
    std::memset(*rec, 0, sizeof(PostedProcRec));
    return rec;
}

void PostedProcRecReturn(PostedProcRecHandle rec) {
    if (!rec) return;
    bool kept = false;
    if (gCache.mutex) {
        ThMutexAcquire(gCache.mutex);
        for (int32 n = 0; n < kPostedProcCacheSlots && !kept; ++n) {
            int32 i = (gCache.put - n + kPostedProcCacheSlots) % kPostedProcCacheSlots;
            if (!gCache.slots[i]) {
                gCache.slots[i] = rec;
                gCache.take = i;
                kept = true;
            }
        }
        ThMutexRelease(gCache.mutex);
    }
    if (!kept) AZDisposeHandle(reinterpret_cast<UHandle>(rec));
}

int32 PostedProcCacheSpare() {
    if (!gCache.mutex) return 0;
    ThMutexAcquire(gCache.mutex);
    int32 n = 0;
    for (auto* slot : gCache.slots)
        n += slot ? 1 : 0;
    ThMutexRelease(gCache.mutex);
    return n;
}
