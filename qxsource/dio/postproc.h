// Posted procedures: a clump on any thread has a procedure (a dialog, a VI
// Server operation, a run-time menu operation) run on the user-interface
// thread and waits on an occurrence for its completion. This header holds
// the record of one posting and the 32-slot cache that recycles records.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

// A procedure run for a posting: 0 when finished, nonzero when it started an
// asynchronous operation that fires the block's occurrence later.
using PostedProc = int32 (*)(void* block);

// One posting (a cleared AZ handle of seven words, in this order).
struct PostedProcRec {
    PostedProc proc;
    void* block;
    uInt32 occurrence;
    void* vi;
    void* dataSpace;
    int32 generation;
    int32* generationAddr;
};
static_assert(sizeof(PostedProcRec) == 28 && offsetof(PostedProcRec, generationAddr) == 24);
using PostedProcRecHandle = PostedProcRec**;

constexpr int32 kPostedProcCacheSlots = 32;

// Fills all 32 slots with fresh records (2 when one cannot be made).
// Idempotent; PostedProcCacheUninit undoes a partial fill.
MgErr PostedProcCacheInit();
// Frees the cached records; answers the first error.
MgErr PostedProcCacheUninit();
// A cleared record: the spare record found first scanning up from the take
// cursor, else a fresh one (null when out of memory).
PostedProcRecHandle PostedProcRecTake();
// Keeps the record in the first empty slot scanning down from the put
// cursor, or frees it when all slots are full.
void PostedProcRecReturn(PostedProcRecHandle rec);
// Spare records in the cache now.
int32 PostedProcCacheSpare();
