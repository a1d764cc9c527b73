// The memory manager: the DS and AZ zones of relocatable handles, plain
// pointer blocks, the failure record and the block primitives.
//
// Blocks live on the C run-time heap; a zone adds master pointers, block
// headers, validation, counters, consistency checks and the report of
// leftover handles at exit. Nothing is ever purged or compacted: a block
// moves only when it is resized.
//
// Calls the C heap, the thread manager (ThMutex) and the debug reports.
// Locking:
//   - The zone mutex guards the free lists, adding master-pointer blocks and
//     the zone check. The heap calls, the header writes and the counters run
//     outside it; each thread takes and returns master pointers through a
//     small cache of its own and goes to the free list (under the mutex) only
//     in batches.
//   - The failure mutex guards the failure record; it is taken inside the
//     zone mutex (when a master-pointer block cannot be allocated), never the
//     other way round.
//   - Callers serialise their own uses of one handle.
//
// Invariants:
//   1. A master pointer is live (its handle valid) exactly while it holds a
//      non-zero value with bit 0 clear; a free one holds the next free master
//      pointer with bit 0 set (1 at the end of the list).
//   2. The block chain only grows, at its head, and each block is complete
//      before it is published; a handle check may therefore walk it without
//      the zone mutex.
//   3. A handle is the 4-byte aligned address of a master pointer inside a
//      block of its own zone; anything else is a dead handle.
//   4. The byte counter holds the data plus header bytes of every live handle
//      of both zones: the global word plus every thread shard's share.
//   5. A thread shard is changed only by its owning thread (plain stores);
//      other threads only read it. Master pointers in a shard's cache are
//      free (bit 0 set) and belong to the zones of the shard's generation.

#include "mgsource/memory/memory.h"

#include "mgsource/memory/memalertseams.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"

namespace {

constexpr int32 kMPsPerBlock = 10000;
constexpr int32 kMPBlockBytes = 4 + 4 * kMPsPerBlock; // link word + master pointers
constexpr int32 kAZHeaderSize = 16;
constexpr int32 kDSHeaderSize = 12;
constexpr int32 kAZInitialBlocks = 3;
constexpr int32 kDSInitialBlocks = 1;
constexpr const char* kNotEnoughMemory = "Not enough memory to complete this operation.";

// One zone (12 words in this order).
struct Zone {
    uChar* blockChain; // first master-pointer block; first word links to the next
    uChar* cache[2];   // the two blocks most recently found by a handle check
    UHandle freeList;  // first free master pointer
    const char* name;  // recorded by AZSetZoneName
    int32 blockCount;
    int32 freeCount;
    int32 headerSize; // 16 AZ, 12 DS
    int32 handlesAllocated;
    int32 pointersAllocated;
    int32 resizes;
    int32 moves;
};
static_assert(sizeof(Zone) == 48);

Zone* gAZ = nullptr;
Zone* gDS = nullptr;
ThMutex gZoneMutex = nullptr;
ThMutex gFailureMutex = nullptr;
bool gStarted = false;
std::mutex gStartLock; // serialises MemInit/MemExit (constexpr-constructed)

uInt32 gHandleBytes = 0; // invariant 4 (plus the shards' shares)
bool gMemoryChecking = false;
bool gCheckHighWaterMarks = false;
int32 gAZCheckRunning = 0;
uInt32 gCacheCounter = 0;
bool gIdleCheckPending = false;
uInt32 gGeneration = 0; // bumped by every start and end: shards' cached master pointers of older zones are stale

bool gFailureRecorded = false;
int32 gFailureSize = 0;
int32 gFailureTag = 0;

template <typename T> T Load(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T> void Store(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T> void Add(T* p, T v) {
    __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

uintptr_t LoadMP(UHandle h) {
    return __atomic_load_n(reinterpret_cast<uintptr_t*>(h), __ATOMIC_ACQUIRE);
}
void StoreMP(UHandle h, uintptr_t v) {
    __atomic_store_n(reinterpret_cast<uintptr_t*>(h), v, __ATOMIC_RELEASE);
}

uChar* NextBlock(uChar* block) {
    uChar* next;
    std::memcpy(&next, block, sizeof next);
    return next;
}

// Header words of a handle's block (the block is malloc-aligned).
int32* Header(Zone* z, UHandle h) {
    return reinterpret_cast<int32*>(*h - z->headerSize);
}

// A dead handle: reported without a text, as every misuse of a handle is.
#define REPORT_DEAD_HANDLE() DAbort("%s", "")

void StartZones();

Zone* TheZone(bool az) {
    Zone* z = Load(az ? &gAZ : &gDS);
    if (!z) {
        // Allocation before MemInit starts the manager rather than failing.
        StartZones();
        z = Load(az ? &gAZ : &gDS);
    }
    return z;
}

Zone* ZoneIfStarted(bool az) {
    return Load(az ? &gAZ : &gDS);
}

// Adds a master-pointer block at the head of the chain. Caller holds the
// zone mutex (or is the only thread, at start).
MgErr AddMPBlock(Zone* z) {
    uChar* block = static_cast<uChar*>(std::malloc(kMPBlockBytes));
    Add(&z->pointersAllocated, 1);
    if (!block) {
        MemRecordFailure(kMPBlockBytes, 0);
        return kMgErrMemFull;
    }
    auto* mps = reinterpret_cast<uintptr_t*>(block + 4);
    for (int32 i = 0; i < kMPsPerBlock - 1; ++i)
        mps[i] = reinterpret_cast<uintptr_t>(&mps[i + 1]) | 1;
    mps[kMPsPerBlock - 1] = reinterpret_cast<uintptr_t>(z->freeList) | 1;
    uChar* chain = z->blockChain;
    std::memcpy(block, &chain, sizeof chain);
    Store(&z->blockChain, block); // invariant 2: complete before published
    z->freeList = reinterpret_cast<UHandle>(&mps[0]);
    z->freeCount += kMPsPerBlock;
    z->blockCount += 1;
    return kMgErrNone;
}

// ---- Per-thread shards ----
//
// Each thread that allocates owns a shard: its share of the byte counter and
// of the zones' allocation counters, and a small cache of free master
// pointers per zone. The owner changes its shard with plain (unlocked)
// stores; readers add up all shards. This keeps locked instructions and the
// zone mutex off the common allocation path (invariant 5). A shard outlives
// its thread: at thread exit its cached master pointers go back to the free
// lists and the shard is kept for the next new thread, its counts included.

constexpr int kZoneCount = 2; // 0 AZ, 1 DS
constexpr int32 kMPCacheMax = 512;
constexpr int32 kMPCacheBatch = 128;
enum CounterIndex { kCntHandles, kCntPointers, kCntResizes, kCntMoves, kCntCount };

struct alignas(64) ThreadShard {
    uInt32 bytes;
    int32 counters[kZoneCount][kCntCount];
    uInt32 generation;
    int32 mpCount[kZoneCount];
    UHandle mps[kZoneCount][kMPCacheMax];
    ThreadShard* next;     // every shard, newest first (never freed)
    ThreadShard* nextFree; // shards of ended threads
};

std::mutex gShardLock; // guards the two shard lists (constexpr-constructed)
ThreadShard* gShards = nullptr;
ThreadShard* gFreeShards = nullptr;
thread_local ThreadShard* tShard = nullptr;
thread_local bool tShardGone = false;

struct ShardOwner {
    ~ShardOwner();
};
thread_local ShardOwner tShardOwner;

int ZoneIndex(const Zone* z) {
    return z->headerSize == kAZHeaderSize ? 0 : 1;
}

template <typename T> T OwnLoad(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T> void OwnStore(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

ThreadShard* AcquireShard() {
    if (tShardGone) return nullptr; // the thread is ending
    ThreadShard* s = nullptr;
    {
        std::lock_guard hold(gShardLock);
        if (gFreeShards) {
            s = gFreeShards;
            gFreeShards = s->nextFree;
        } else {
            s = static_cast<ThreadShard*>(std::aligned_alloc(alignof(ThreadShard), sizeof(ThreadShard)));
            if (!s) return nullptr;
            std::memset(static_cast<void*>(s), 0, sizeof *s);
            s->next = gShards;
            Store(&gShards, s);
        }
    }
    s->nextFree = nullptr;
    OwnStore(&s->mpCount[0], 0);
    OwnStore(&s->mpCount[1], 0);
    (void)&tShardOwner; // registers the exit hook of this thread
    tShard = s;
    return s;
}

inline ThreadShard* MyShard() {
    return tShard ? tShard : AcquireShard();
}

void AddCounter(Zone* z, CounterIndex which, int32 n) {
    if (ThreadShard* s = MyShard()) {
        int32* c = &s->counters[ZoneIndex(z)][which];
        OwnStore(c, OwnLoad(c) + n);
        return;
    }
    int32* fields[kCntCount] = {&z->handlesAllocated, &z->pointersAllocated, &z->resizes, &z->moves};
    Add(fields[which], n);
}

void AddBytes(uInt32 n) {
    if (ThreadShard* s = MyShard()) {
        OwnStore(&s->bytes, OwnLoad(&s->bytes) + n);
        return;
    }
    Add(&gHandleBytes, n);
}

uInt32 SumBytes() {
    uInt32 sum = Load(&gHandleBytes);
    for (ThreadShard* s = Load(&gShards); s; s = s->next)
        sum += OwnLoad(&s->bytes);
    return sum;
}

int32 SumCounter(int zi, CounterIndex which) {
    int32 sum = 0;
    for (ThreadShard* s = Load(&gShards); s; s = s->next)
        sum += OwnLoad(&s->counters[zi][which]);
    return sum;
}

// Free master pointers held in the shards' caches of the current zones.
int32 SumCachedMPs(int zi) {
    int32 sum = 0;
    uInt32 gen = Load(&gGeneration);
    for (ThreadShard* s = Load(&gShards); s; s = s->next)
        if (OwnLoad(&s->generation) == gen) sum += OwnLoad(&s->mpCount[zi]);
    return sum;
}

// Drops a shard's cached master pointers when they belong to zones that
// have ended since.
void Revalidate(ThreadShard* s) {
    uInt32 gen = Load(&gGeneration);
    if (OwnLoad(&s->generation) == gen) return;
    OwnStore(&s->mpCount[0], 0);
    OwnStore(&s->mpCount[1], 0);
    OwnStore(&s->generation, gen);
}

// Pushes a free master pointer on the zone's list. Caller holds the mutex.
void PushFree(Zone* z, UHandle mp) {
    StoreMP(mp, reinterpret_cast<uintptr_t>(z->freeList) | 1);
    z->freeList = mp;
    z->freeCount += 1;
}

// Pops the zone's first free master pointer (a new block when the list is
// empty); null when no block can be had. Caller holds the mutex.
UHandle PopFree(Zone* z) {
    if (!z->freeList && AddMPBlock(z) != kMgErrNone) return nullptr;
    UHandle mp = z->freeList;
    uintptr_t next = LoadMP(mp) & ~uintptr_t(1);
    z->freeList = reinterpret_cast<UHandle>(next);
    z->freeCount -= 1;
    return mp;
}

// Gives count cached master pointers from the top of the cache back.
void FlushCached(Zone* z, ThreadShard* s, int zi, int32 count) {
    ThMutexLock lock(gZoneMutex);
    int32 n = OwnLoad(&s->mpCount[zi]);
    for (int32 i = 0; i < count && n > 0; ++i)
        PushFree(z, s->mps[zi][--n]);
    OwnStore(&s->mpCount[zi], n);
}

ShardOwner::~ShardOwner() {
    ThreadShard* s = tShard;
    tShardGone = true;
    if (!s) return;
    tShard = nullptr;
    if (OwnLoad(&s->generation) == Load(&gGeneration)) {
        for (int zi = 0; zi < kZoneCount; ++zi) {
            Zone* z = Load(zi == 0 ? &gAZ : &gDS);
            if (z) FlushCached(z, s, zi, kMPCacheMax);
        }
    }
    OwnStore(&s->mpCount[0], 0);
    OwnStore(&s->mpCount[1], 0);
    std::lock_guard hold(gShardLock);
    s->nextFree = gFreeShards;
    gFreeShards = s;
}

UHandle TakeMP(Zone* z) {
    ThreadShard* s = MyShard();
    UHandle mp = nullptr;
    if (!s) {
        ThMutexLock lock(gZoneMutex);
        mp = PopFree(z);
        if (!mp) return nullptr;
    } else {
        Revalidate(s);
        int zi = ZoneIndex(z);
        int32 n = OwnLoad(&s->mpCount[zi]);
        if (n == 0) {
            ThMutexLock lock(gZoneMutex);
            while (n < kMPCacheBatch) {
                // A new block only for the handle that finds no free master
                // pointer, not to fill the cache: the zone grows at the
                // 30001st live AZ handle, whatever the threads hold.
                if (!z->freeList && n > 0) break;
                UHandle got = PopFree(z);
                if (!got) break;
                StoreMP(got, 1);
                s->mps[zi][n++] = got;
            }
            if (n == 0) return nullptr;
        }
        mp = s->mps[zi][--n];
        OwnStore(&s->mpCount[zi], n);
    }
    StoreMP(mp, 0);
    return mp;
}

void ReturnMP(Zone* z, UHandle mp) {
    ThreadShard* s = MyShard();
    if (!s) {
        ThMutexLock lock(gZoneMutex);
        PushFree(z, mp);
        return;
    }
    Revalidate(s);
    int zi = ZoneIndex(z);
    StoreMP(mp, 1); // free (bit 0 set) while it sits in the cache
    if (OwnLoad(&s->mpCount[zi]) == kMPCacheMax) FlushCached(z, s, zi, kMPCacheBatch);
    int32 n = OwnLoad(&s->mpCount[zi]);
    s->mps[zi][n] = mp;
    OwnStore(&s->mpCount[zi], n + 1);
}

// Finds the master-pointer block that holds h (invariant 3).
bool InZone(Zone* z, UHandle h) {
    if (!z || !h) return false;
    auto hp = reinterpret_cast<uintptr_t>(h);
    if (hp & 3) return false;
    auto holds = [hp](uChar* b) {
        auto bp = reinterpret_cast<uintptr_t>(b);
        return b && bp < hp && hp <= bp + 4 * kMPsPerBlock && ((hp - bp) & 3) == 0;
    };
    if (holds(Load(&z->cache[0])) || holds(Load(&z->cache[1]))) return true;
    for (uChar* b = Load(&z->blockChain); b; b = NextBlock(b)) {
        if (holds(b)) {
            // The slot counter needs no lock: a lost increment only picks
            // the other slot.
            uInt32 slot = OwnLoad(&gCacheCounter);
            OwnStore(&gCacheCounter, slot + 1);
            Store(&z->cache[slot & 1], b);
            return true;
        }
    }
    return false;
}

bool IsLive(Zone* z, UHandle h) {
    if (!InZone(z, h)) return false;
    uintptr_t v = LoadMP(h);
    return v != 0 && (v & 1) == 0;
}

// Handle bytes of a size; false when the sum overflows 32 bits.
bool TotalSize(Zone* z, int32 size, int32* total) {
    if (size < 0 || size > INT32_MAX - z->headerSize) return false;
    *total = size + z->headerSize;
    return true;
}

UHandle NewHandle(bool az, int32 size, bool clear) {
    if (size < 0) return nullptr;
    Zone* z = TheZone(az);
    if (!z) return nullptr;
    int32 total = 0;
    if (!TotalSize(z, size, &total)) {
        MemRecordFailure(size, 0);
        return nullptr;
    }
    UHandle mp = TakeMP(z);
    if (!mp) return nullptr;
    uChar* block = static_cast<uChar*>(std::malloc(size_t(total)));
    if (!block) {
        MemRecordFailure(size, 0);
        ReturnMP(z, mp); // the master pointer is not lost
        return nullptr;
    }
    AddBytes(uInt32(total));
    auto* header = reinterpret_cast<int32*>(block);
    header[0] = size;
    header[1] = 0;
    header[2] = 0;
    if (z->headerSize == kAZHeaderSize) {
        header[2] = int32(reinterpret_cast<uintptr_t>(mp)); // back link
        header[3] = 0;
    }
    uChar* data = block + z->headerSize;
    if (clear && size > 0) std::memset(data, 0, size_t(size));
    StoreMP(mp, reinterpret_cast<uintptr_t>(data));
    AddCounter(z, kCntHandles, 1);
    return mp;
}

MgErr DisposeHandle(bool az, UHandle h) {
    if (!h) return kMgErrNone;
    Zone* z = ZoneIfStarted(az);
    if (!IsLive(z, h)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    int32* header = Header(z, h);
    AddBytes(uInt32(-(header[0] + z->headerSize)));
    std::free(header);
    ReturnMP(z, h);
    return kMgErrNone;
}

// Resizes a live handle to exactly size bytes. The handle and the counters
// stay as they are when the heap refuses.
MgErr Resize(Zone* z, UHandle h, int32 size, bool clear) {
    int32* header = Header(z, h);
    int32 old = header[0];
    if (old == size) {
        AddCounter(z, kCntResizes, 1);
        return kMgErrNone;
    }
    int32 total = 0;
    if (!TotalSize(z, size, &total)) {
        MemRecordFailure(size, 0);
        AddCounter(z, kCntResizes, 1);
        return size < 0 ? kMgErrArg : kMgErrMemFull;
    }
    void* moved = std::realloc(header, size_t(total));
    if (!moved) {
        MemRecordFailure(size, 0);
        AddCounter(z, kCntResizes, 1);
        return kMgErrMemFull;
    }
    if (moved != header) AddCounter(z, kCntMoves, 1);
    AddBytes(uInt32(size - old));
    auto* block = static_cast<uChar*>(moved);
    uChar* data = block + z->headerSize;
    if (clear && size > old) std::memset(data + old, 0, size_t(size - old));
    reinterpret_cast<int32*>(block)[0] = size;
    StoreMP(h, reinterpret_cast<uintptr_t>(data));
    AddCounter(z, kCntResizes, 1);
    return kMgErrNone;
}

int32 HandleSize(Zone* z, UHandle h) {
    return Header(z, h)[0];
}

MgErr SetHandleSize(bool az, UHandle h, int32 size, bool clear) {
    if (size < 0) return kMgErrArg;
    Zone* z = ZoneIfStarted(az);
    if (!IsLive(z, h)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    // DS handles keep their high-water size while the switch is on.
    if (!az && Load(&gCheckHighWaterMarks) && size < HandleSize(z, h)) return kMgErrNone;
    return Resize(z, h, size, clear);
}

// Makes *ph hold exactly n bytes: resized when it exists, else created.
MgErr SizeOrNew(bool az, UHandle* ph, int32 n) {
    if (*ph) {
        Zone* z = ZoneIfStarted(az);
        if (!IsLive(z, *ph)) {
            REPORT_DEAD_HANDLE();
            return kMgErrZone;
        }
        return Resize(z, *ph, n, false);
    }
    *ph = NewHandle(az, n, false);
    return *ph ? kMgErrNone : kMgErrMemFull;
}

MgErr CopyHandle(bool az, UHandle* ph, UHandle src) {
    if (!ph) return kMgErrArg;
    if (!src) {
        MgErr err = DisposeHandle(az, *ph);
        *ph = nullptr;
        return err;
    }
    if (src == *ph) {
        if (!az)
            DBPrintf("DevAssert \"%s\" line %ld: %s", __FILE__, long(__LINE__),
                     "Should call DSHandToHand. This is a no-op");
        return kMgErrNone;
    }
    Zone* z = ZoneIfStarted(az);
    if (!IsLive(z, src)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    int32 n = HandleSize(z, src);
    MgErr err = SizeOrNew(az, ph, n);
    if (err) return err;
    std::memcpy(**ph, *src, size_t(n));
    return kMgErrNone;
}

MgErr HandToHand(bool az, UHandle* ph) {
    if (!ph) return kMgErrArg;
    if (!*ph) return kMgErrNone;
    Zone* z = ZoneIfStarted(az);
    if (!IsLive(z, *ph)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    int32 n = HandleSize(z, *ph);
    UHandle copy = NewHandle(az, n, false);
    if (!copy) return kMgErrMemFull;
    std::memcpy(*copy, **ph, size_t(n));
    *ph = copy;
    return kMgErrNone;
}

// Bytes that a caller passes from inside the very handle it asks us to resize
// would be read after the resize has moved or cut the block. Such bytes are
// copied aside first; a Source records where they ended up.
class Source {
public:
    // h may be null or dead: then p cannot lie inside it.
    Source(Zone* z, UHandle h, const void* p, int32 n) : mBytes(static_cast<const uChar*>(p)) {
        if (n <= 0 || !IsLive(z, h)) return;
        const uChar* base = *h;
        if (mBytes + n <= base || mBytes >= base + HandleSize(z, h)) return;
        mAside = static_cast<uChar*>(std::malloc(size_t(n)));
        if (!mAside) {
            MemRecordFailure(n, 0);
            mFailed = true;
            return;
        }
        std::memcpy(mAside, mBytes, size_t(n));
        mBytes = mAside;
    }
    ~Source() { std::free(mAside); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    bool Failed() const { return mFailed; }
    const uChar* Bytes() const { return mBytes; }

private:
    const uChar* mBytes;
    uChar* mAside = nullptr;
    bool mFailed = false;
};

MgErr SetHandleFromPtr(bool az, UHandle* ph, const void* p, int32 n) {
    if (!ph || n < 0 || (!p && n > 0)) return kMgErrArg;
    Source src(ZoneIfStarted(az), *ph, p, n);
    if (src.Failed()) return kMgErrMemFull;
    MgErr err = SizeOrNew(az, ph, n);
    if (err) return err;
    if (n > 0) std::memcpy(**ph, src.Bytes(), size_t(n));
    return kMgErrNone;
}

MgErr SetHandleSizeOrNew(bool az, UHandle* ph, int32 n) {
    if (!ph || n < 0) return kMgErrArg;
    if (*ph) return SetHandleSize(az, *ph, n, false);
    *ph = NewHandle(az, n, false);
    return *ph ? kMgErrNone : kMgErrMemFull;
}

MgErr AppendBytes(bool az, const void* p, UHandle dst, int32 n) {
    if (n < 0 || (!p && n > 0)) return kMgErrArg;
    Zone* z = ZoneIfStarted(az);
    if (!IsLive(z, dst)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    if (n == 0) return kMgErrNone;
    int32 old = HandleSize(z, dst);
    if (n > INT32_MAX - old) {
        MemRecordFailure(n, 0);
        return kMgErrMemFull;
    }
    Source src(z, dst, p, n);
    if (src.Failed()) return kMgErrMemFull;
    MgErr err = Resize(z, dst, old + n, false);
    if (err) return err;
    std::memcpy(*dst + old, src.Bytes(), size_t(n));
    return kMgErrNone;
}

MgErr AppendHandle(bool az, UHandle src, UHandle dst) {
    Zone* z = ZoneIfStarted(az);
    if (!IsLive(z, src) || !IsLive(z, dst)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    int32 n = HandleSize(z, src);
    int32 old = HandleSize(z, dst);
    if (n == 0) return kMgErrNone;
    if (n > INT32_MAX - old) {
        MemRecordFailure(n, 0);
        return kMgErrMemFull;
    }
    MgErr err = Resize(z, dst, old + n, false);
    if (err) return err;
    // Read src after the resize: src may be dst itself.
    std::memcpy(*dst + old, *src, size_t(n));
    return kMgErrNone;
}

MgErr NewHandleFromBytes(bool az, const void* p, UHandle* ph, int32 n) {
    if (!ph) return kMgErrArg;
    *ph = nullptr;
    if (n < 0 || (!p && n > 0)) return kMgErrArg;
    UHandle h = NewHandle(az, n, false);
    if (!h) return kMgErrMemFull;
    if (n > 0) std::memcpy(*h, p, size_t(n));
    *ph = h;
    return kMgErrNone;
}

UPtr NewPtr(int32 size, bool clear) {
    if (size < 0) return nullptr;
    size_t n = size > 0 ? size_t(size) : 1;
    void* p = clear ? std::calloc(1, n) : std::malloc(n);
    if (!p) {
        MemRecordFailure(size, 0);
        return nullptr;
    }
    if (Zone* z = ZoneIfStarted(true)) AddCounter(z, kCntPointers, 1);
    if (Load(&gMemoryChecking)) {
        if (reinterpret_cast<uintptr_t>(p) & 3) DWarn("Ptr block not long-aligned");
        AZHeapCheck(0);
    }
    return static_cast<UPtr>(p);
}

// The zone check (see the module header): free list (with memoryChecking),
// block chain, statistics.
MgErr ZoneCheck(Zone* z, bool print, MemStatRec* stats) {
    if (!z) return kMgErrZone;
    MgErr err = kMgErrNone;
    {
        ThMutexLock lock(gZoneMutex);
        if (Load(&gMemoryChecking)) {
            if (z->freeCount < 0) DAbort("bad freemaster count");
            UHandle p = z->freeList;
            for (int32 i = 0; p && i < z->freeCount; ++i)
                p = reinterpret_cast<UHandle>(LoadMP(p) & ~uintptr_t(1));
            if (p) DAbort("freemaster chain isn't NULL terminated!");
        }
        int32 count = 0;
        for (uChar* b = z->blockChain; b; b = NextBlock(b)) {
            if (++count > z->blockCount) {
                DAbort("MemCheck error, m.p. block chain error 1");
                err = kMgErrCorrupt;
                break;
            }
        }
        if (!err && count != z->blockCount) {
            DAbort("MemCheck error, m.p. block chain error 2");
            err = kMgErrCorrupt;
        }
    }
    if (!err && stats) {
        std::memset(stats, 0, sizeof *stats);
        stats->totAllocSize = int32(SumBytes());
        if (print) {
            DPrintf("Free: totSize %ld, maxSize %ld, nBlocks %ld", long(stats->totFreeSize), long(stats->maxFreeSize),
                    long(stats->nFreeBlocks));
            DPrintf("Allocated: totSize %ld, maxSize %ld", long(stats->totAllocSize), long(stats->maxAllocSize));
            DPrintf("    nPointers %ld, nUnlockedHdls %ld, nLockedHdls %ld", long(stats->nPointers),
                    long(stats->nUnlockedHdls), long(stats->nLockedHdls));
        }
    }
    return err;
}

// The report names the state before the change: "turning memory checking
// off" is what switching it on prints.
void SetChecking(bool on) {
    bool was = __atomic_exchange_n(&gMemoryChecking, on, __ATOMIC_ACQ_REL);
    if (was != on) DPrintf("turning memory checking %s", was ? "on" : "off");
}

void GetCounters(bool az, MemCounters* c) {
    Zone* z = ZoneIfStarted(az);
    if (!c) return;
    if (!z) {
        *c = MemCounters{};
        return;
    }
    int zi = ZoneIndex(z);
    c->handlesAllocated = Load(&z->handlesAllocated) + SumCounter(zi, kCntHandles);
    c->pointersAllocated = Load(&z->pointersAllocated) + SumCounter(zi, kCntPointers);
    c->resizes = Load(&z->resizes) + SumCounter(zi, kCntResizes);
    c->moves = Load(&z->moves) + SumCounter(zi, kCntMoves);
}

void SetCounters(bool az, const MemCounters* c) {
    Zone* z = ZoneIfStarted(az);
    if (!c || !z) return;
    // The record holds the value less the shards' shares.
    int zi = ZoneIndex(z);
    Store(&z->handlesAllocated, c->handlesAllocated - SumCounter(zi, kCntHandles));
    Store(&z->pointersAllocated, c->pointersAllocated - SumCounter(zi, kCntPointers));
    Store(&z->resizes, c->resizes - SumCounter(zi, kCntResizes));
    Store(&z->moves, c->moves - SumCounter(zi, kCntMoves));
}

Zone* MakeZone(int32 headerSize, int32 blocks) {
    auto* z = static_cast<Zone*>(std::malloc(sizeof(Zone)));
    if (!z) return nullptr;
    std::memset(z, 0, sizeof *z);
    z->headerSize = headerSize;
    for (int32 i = 0; i < blocks; ++i) {
        if (AddMPBlock(z) != kMgErrNone) break;
    }
    return z;
}

// Disposes every live handle of a zone, reporting each, then frees the
// master-pointer blocks and the record. Returns the count and byte total.
void EndZone(Zone* z, const char* kind, int32* count, int32* bytes) {
    *count = 0;
    *bytes = 0;
    if (!z) return;
    for (uChar* b = z->blockChain; b;) {
        uChar* next = NextBlock(b);
        for (int32 i = 0; i < kMPsPerBlock; ++i) {
            auto h = reinterpret_cast<UHandle>(b + 4 + 4 * i);
            uintptr_t v = LoadMP(h);
            if (v == 0 || (v & 1)) continue;
            int32 size = HandleSize(z, h);
            DPrintf("%s handle 0x%lx, size %ld still allocated.", kind, (unsigned long)reinterpret_cast<uintptr_t>(h),
                    long(size));
            AddBytes(uInt32(-(size + z->headerSize)));
            std::free(Header(z, h));
            *count += 1;
            *bytes += size;
        }
        std::free(b);
        b = next;
    }
    std::free(z);
}

void StartZones() {
    MemInit();
}

} // namespace

namespace {
void AlertByDPrintf(const char* text, int32) {
    DPrintf("WAlert: %s", text);
}
const MemAlertSeams kMemAlertSeamsLeast = {&AlertByDPrintf};
} // namespace

constinit QXSeam<MemAlertSeams> gMemAlertSeams{&kMemAlertSeamsLeast};

// ---- Start and end ------------------------------------------------------------

MgErr MemInit() {
    std::lock_guard guard(gStartLock);
    if (gStarted) return kMgErrNone;
    MemInstallNewHandler();
    // The mutexes first, so that no allocation runs unguarded once the zones
    // are published.
    if (!gZoneMutex && ThMutexCreate(&gZoneMutex, "zone mutex") != kMgErrNone) return kMgErrMemFull;
    if (!gFailureMutex && ThMutexCreate(&gFailureMutex, "failure mutex") != kMgErrNone) return kMgErrMemFull;
    Store(&gMemoryChecking, false);
    Zone* az = MakeZone(kAZHeaderSize, kAZInitialBlocks);
    Zone* ds = MakeZone(kDSHeaderSize, kDSInitialBlocks);
    if (!az || !ds) {
        std::free(az);
        std::free(ds);
        return kMgErrMemFull;
    }
    Add(&gGeneration, 1u);
    Store(&gAZ, az);
    Store(&gDS, ds);
    gStarted = true;
    // The main loop's first pass at root level checks the AZ zone once (when
    // memory checking is on): the request starts set.
    Store(&gIdleCheckPending, true);
    RTGlobalsInit(1);
    return kMgErrNone;
}

void MemExit() {
    std::lock_guard guard(gStartLock);
    if (!gStarted) return;
    // What the start gave the application's globals goes before the zones
    // do (nothing when the manager's exit ended them already).
    RTGlobalsInit(0);
    Zone* az = Load(&gAZ);
    Zone* ds = Load(&gDS);
    Store(&gAZ, static_cast<Zone*>(nullptr));
    Store(&gDS, static_cast<Zone*>(nullptr));
    Add(&gGeneration, 1u);
    int32 azCount = 0, azBytes = 0, dsCount = 0, dsBytes = 0;
    EndZone(az, "AZ", &azCount, &azBytes);
    EndZone(ds, "DS", &dsCount, &dsBytes);
    DPrintf("Recovered %ld AZ Hdls for %ld bytes.", long(azCount), long(azBytes));
    DPrintf("Recovered %ld DS Hdls for %ld bytes.", long(dsCount), long(dsBytes));
    ThMutexDestroy(gZoneMutex);
    ThMutexDestroy(gFailureMutex);
    gZoneMutex = nullptr;
    gFailureMutex = nullptr;
    gStarted = false;
}

void MemSetChecking(bool on) {
    SetChecking(on);
}
bool MemGetChecking() {
    return Load(&gMemoryChecking);
}
void MemSetCheckHighWaterMarks(bool on) {
    Store(&gCheckHighWaterMarks, on);
}
int64 MemHandleBytes() {
    return int64(SumBytes());
}

bool MemGetZoneInfo(int32 kind, int32* blockCount, int32* freeCount) {
    Zone* z = ZoneIfStarted(kind != ZoneHandle::kDS);
    if (!z) return false;
    ThMutexLock lock(gZoneMutex);
    if (blockCount) *blockCount = z->blockCount;
    if (freeCount) *freeCount = z->freeCount + SumCachedMPs(ZoneIndex(z));
    return true;
}

void AZIdleCheck() {
    Store(&gIdleCheckPending, false);
    if (Load(&gMemoryChecking)) AZHeapCheck(1);
}

bool AZIdleCheckPending() {
    return Load(&gIdleCheckPending);
}

// ---- DS zone ------------------------------------------------------------------

UHandle DSNewHandle(int32 size) {
    return NewHandle(false, size, false);
}
UHandle DSNewHClr(int32 size) {
    return NewHandle(false, size, true);
}
MgErr DSDisposeHandle(UHandle h) {
    return DisposeHandle(false, h);
}

int32 DSGetHandleSize(UHandle h) {
    Zone* z = ZoneIfStarted(false);
    if (!IsLive(z, h)) {
        REPORT_DEAD_HANDLE();
        return kMgErrZone;
    }
    return HandleSize(z, h);
}

MgErr DSSetHandleSize(UHandle h, int32 size) {
    return SetHandleSize(false, h, size, false);
}
MgErr DSSetHSzClr(UHandle h, int32 size) {
    return SetHandleSize(false, h, size, true);
}
MgErr DSCopyHandle(UHandle* ph, UHandle src) {
    return CopyHandle(false, ph, src);
}
MgErr DSHandToHand(UHandle* ph) {
    return HandToHand(false, ph);
}
MgErr DSSetHandleFromPtr(UHandle* ph, const void* p, int32 n) {
    return SetHandleFromPtr(false, ph, p, n);
}
MgErr DSSetHandleSizeOrNew(UHandle* ph, int32 n) {
    return SetHandleSizeOrNew(false, ph, n);
}
MgErr DSAppendHandle(UHandle src, UHandle dst) {
    return AppendHandle(false, src, dst);
}
MgErr DSAppendBytes(const void* p, UHandle dst, int32 n) {
    return AppendBytes(false, p, dst, n);
}
MgErr DSNewHandleFromBytes(const void* p, UHandle* ph, int32 n) {
    return NewHandleFromBytes(false, p, ph, n);
}

UHandle DSRecoverHandle(UPtr) {
    DAbort("we no longer support this on DSHandles");
    return nullptr;
}

MgErr DSCheckHandle(UHandle h) {
    return IsLive(ZoneIfStarted(false), h) ? kMgErrNone : kMgErrZone;
}
MgErr DSCheckPtr(UPtr p) {
    return p ? kMgErrNone : kMgErrZone;
}
int32 DSMaxMem(void) {
    return 0;
}
MgErr DSMemStats(MemStatRec* stats) {
    return ZoneCheck(ZoneIfStarted(false), false, stats);
}

MgErr DSHeapCheck(Bool32 print) {
    MemStatRec stats;
    MgErr err = ZoneCheck(ZoneIfStarted(false), print != 0, &stats);
    DSDisposePtr(DSNewPtr(2));
    return err;
}

void DSGetMemCounters(MemCounters* c) {
    GetCounters(false, c);
}
void DSSetMemCounters(const MemCounters* c) {
    SetCounters(false, c);
}

// ---- AZ zone ------------------------------------------------------------------

namespace {

UHandle AZNew(int32 size, bool clear) {
    UHandle h = NewHandle(true, size, clear);
    if (h && Load(&gMemoryChecking)) {
        if (reinterpret_cast<uintptr_t>(h) & 3) DWarn("UHandle's MP not long-aligned");
        if (reinterpret_cast<uintptr_t>(*h) & 3) DWarn("UHandle's block not long-aligned");
        AZHeapCheck(0);
    }
    return h;
}

// A live AZ handle's header, or null after reporting a dead one.
int32* AZHeaderOrReport(UHandle h) {
    Zone* z = ZoneIfStarted(true);
    if (!IsLive(z, h)) {
        REPORT_DEAD_HANDLE();
        return nullptr;
    }
    return Header(z, h);
}

} // namespace

UHandle AZNewHandle(int32 size) {
    return AZNew(size, false);
}
UHandle AZNewHClr(int32 size) {
    return AZNew(size, true);
}
MgErr AZDisposeHandle(UHandle h) {
    return DisposeHandle(true, h);
}

int32 AZGetHandleSize(UHandle h) {
    int32* header = AZHeaderOrReport(h);
    return header ? header[0] : -1;
}

MgErr AZSetHandleSize(UHandle h, int32 size) {
    return SetHandleSize(true, h, size, false);
}
MgErr AZSetHSzClr(UHandle h, int32 size) {
    return SetHandleSize(true, h, size, true);
}
MgErr AZHandToHand(UHandle* ph) {
    return HandToHand(true, ph);
}
MgErr AZSetHandleFromPtr(UHandle* ph, const void* p, int32 n) {
    return SetHandleFromPtr(true, ph, p, n);
}
MgErr AZSetHandleSizeOrNew(UHandle* ph, int32 n) {
    return SetHandleSizeOrNew(true, ph, n);
}
MgErr AZHandleAssign(UHandle* ph, UHandle src) {
    return CopyHandle(true, ph, src);
}

MgErr AZHandleToDS(UHandle* ph) {
    if (!ph) return kMgErrArg;
    if (!*ph) return kMgErrArg;
    int32 n = AZGetHandleSize(*ph);
    if (n < 0) return kMgErrArg;
    UHandle ds = DSNewHandle(n);
    if (!ds) return kMgErrMemFull;
    if (n > 0) std::memcpy(*ds, **ph, size_t(n));
    AZDisposeHandle(*ph);
    *ph = ds;
    return kMgErrNone;
}

MgErr AZAppendHandle(UHandle src, UHandle dst) {
    return AppendHandle(true, src, dst);
}
MgErr AZAppendBytes(const void* p, UHandle dst, int32 n) {
    return AppendBytes(true, p, dst, n);
}
MgErr AZNewHandleFromBytes(const void* p, UHandle* ph, int32 n) {
    return NewHandleFromBytes(true, p, ph, n);
}

MgErr AZHLock(UHandle h) {
    Zone* z = ZoneIfStarted(true);
    if (!IsLive(z, h)) return kMgErrZone;
    Header(z, h)[1] |= 1;
    return kMgErrNone;
}

MgErr AZHUnlock(UHandle h) {
    Zone* z = ZoneIfStarted(true);
    if (!IsLive(z, h)) return kMgErrZone;
    Header(z, h)[1] &= ~1;
    return kMgErrNone;
}

int32 AZHGetFlags(UHandle h) {
    int32* header = AZHeaderOrReport(h);
    return header ? header[1] : 0;
}

MgErr AZHSetFlags(UHandle h, int32 flags) {
    int32* header = AZHeaderOrReport(h);
    if (!header) return kMgErrZone;
    header[1] = flags;
    return kMgErrNone;
}

MgErr AZHPurge(UHandle h) {
    return AZHeaderOrReport(h) ? kMgErrNone : kMgErrZone;
}
MgErr AZHNoPurge(UHandle h) {
    return AZHeaderOrReport(h) ? kMgErrNone : kMgErrZone;
}

UHandle AZRecoverHandle(UPtr p) {
    if (!p) {
        DWarn("null pointer passed to AZRecoverHandle");
        return nullptr;
    }
    // The back link sits in the third header word, just before the data's
    // last header word.
    int32 link = 0;
    std::memcpy(&link, p - kAZHeaderSize + 8, sizeof link);
    auto h = reinterpret_cast<UHandle>(uintptr_t(uInt32(link)));
    if (!InZone(ZoneIfStarted(true), h) || LoadMP(h) != reinterpret_cast<uintptr_t>(p)) {
        DWarn("Pointer passed to BRecoverHandle not linked to master pointer!");
        return nullptr;
    }
    return h;
}

MgErr AZCheckHandle(UHandle h) {
    return IsLive(ZoneIfStarted(true), h) ? kMgErrNone : kMgErrZone;
}
MgErr AZCheckPtr(UPtr p) {
    return p ? kMgErrNone : kMgErrZone;
}
int32 AZMaxMem(void) {
    return 0;
}
MgErr AZMemStats(MemStatRec* stats) {
    return ZoneCheck(ZoneIfStarted(true), false, stats);
}

MgErr AZHeapCheck(Bool32 print) {
    if (__atomic_exchange_n(&gAZCheckRunning, 1, __ATOMIC_ACQ_REL)) return kMgErrNone;
    MemStatRec stats;
    MgErr err = ZoneCheck(ZoneIfStarted(true), print != 0, &stats);
    Store(&gAZCheckRunning, 0);
    return err;
}

void AZSetZoneName(const char* name) {
    if (Zone* z = ZoneIfStarted(true)) Store(&z->name, name);
}

void AZScheduleIdleCheck(void) {
    Store(&gIdleCheckPending, true);
}

void AZGetMemCounters(MemCounters* c) {
    GetCounters(true, c);
}
void AZSetMemCounters(const MemCounters* c) {
    SetCounters(true, c);
}

// ---- Pointer blocks -----------------------------------------------------------

UPtr DSNewPtr(int32 size) {
    return NewPtr(size, false);
}
UPtr DSNewPClr(int32 size) {
    return NewPtr(size, true);
}
UPtr AZNewPtr(int32 size) {
    return NewPtr(size, false);
}
UPtr AZNewPClr(int32 size) {
    return NewPtr(size, true);
}

MgErr DSDisposePtr(UPtr p) {
    return AZDisposePtr(p);
}

MgErr AZDisposePtr(UPtr p) {
    if (!p) return kMgErrArg;
    std::free(p);
    return kMgErrNone;
}

MgErr MemHeapCheckAll(void) {
    bool was = MemGetChecking();
    SetChecking(!was);
    MgErr azErr = AZHeapCheck(1);
    MgErr dsErr = DSHeapCheck(1);
    SetChecking(was);
    return azErr ? azErr : dsErr;
}

// ---- Failure record -----------------------------------------------------------

int32 MemRecordFailure(int32 size, int32 /*tag: always 0*/) {
    ThMutexLock lock(gFailureMutex);
    if (gFailureRecorded) return 1;
    gFailureRecorded = true;
    gFailureSize = size;
    gFailureTag = 0;
    return 0;
}

Bool32 MemGetFailure(MemFailureInfo* info) {
    ThMutexLock lock(gFailureMutex);
    if (info) {
        *info = MemFailureInfo{};
        if (gFailureRecorded) {
            info->tag = gFailureTag;
            info->size = gFailureSize;
        }
    }
    return gFailureRecorded;
}

MgErr MemReportFailure(int32 index, int32 flags) {
    ThMutexLock lock(gFailureMutex);
    if (!gFailureRecorded) return kMgErrNone;
    if ((flags & ~7) || index < 0) {
        DAbort("bad argument to MemReportFailure");
        return kMgErrArg;
    }
    if (flags & 2) DPrintf("%s", kNotEnoughMemory);
    if (flags & 1) {
        gMemAlertSeams.Now().alert(kNotEnoughMemory, 1);
    }
    gFailureRecorded = false;
    gFailureSize = 0;
    gFailureTag = 0;
    return kMgErrNone;
}

void MemClearFailure(void) {
    ThMutexLock lock(gFailureMutex);
    gFailureRecorded = false;
    gFailureSize = 0;
    gFailureTag = 0;
}

void MemDisposeAlertTexts(void) {}

int32 MemGetFailureTag(void) {
    return 0;
}

// ---- Block primitives ---------------------------------------------------------

// memmove moves the bytes exactly as the forward/backward unit copy does:
// forwards when the destination lies below the source, backwards otherwise.
void MoveBlock(const void* src, void* dst, int32 n) {
    if (n <= 0 || !src || !dst) return;
    std::memmove(dst, src, size_t(n));
}

void SwapBlock(void* a, void* b, int32 n) {
    if (n <= 0 || !a || !b || a == b) return;
    auto* pa = static_cast<uChar*>(a);
    auto* pb = static_cast<uChar*>(b);
    uChar tmp[256];
    while (n > 0) {
        size_t chunk = size_t(n) < sizeof tmp ? size_t(n) : sizeof tmp;
        std::memcpy(tmp, pa, chunk);
        std::memmove(pa, pb, chunk);
        std::memcpy(pb, tmp, chunk);
        pa += chunk;
        pb += chunk;
        n -= int32(chunk);
    }
}

void ClearMem(void* p, int32 n) {
    if (n <= 0 || !p) return;
    std::memset(p, 0, size_t(n));
}

// ---- ZoneHandle ---------------------------------------------------------------

int32 ZoneHandle::Size() const {
    if (!mHandle) return 0;
    switch (mKind) {
    case kAZ:
    case kAZ2:
        return AZGetHandleSize(mHandle);
    case kDS:
        return DSGetHandleSize(mHandle);
    default:
        return 0;
    }
}

MgErr ZoneHandle::Dispose() {
    MgErr err;
    switch (mKind) {
    case kAZ:
    case kAZ2:
        err = AZDisposeHandle(mHandle);
        break;
    case kDS:
        err = DSDisposeHandle(mHandle);
        break;
    default:
        err = kMgErrZone;
        break;
    }
    mHandle = nullptr;
    return err;
}
