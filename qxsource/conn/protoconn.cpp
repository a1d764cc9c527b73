// Protocol connections, their write queues and the two element pools.
//
// Owns: the base connection object, the queue's coalescing and purging, and
// the process-wide pools of host-protocol and remote-panel elements. Calls
// only the thread manager (ThMutex) and the memory manager's failure report.
//
// Locking: each queue has its own unnamed ThMutex guarding its fields; each
// pool has one too. A queue operation may release an element and so take a
// pool lock while it holds the queue lock; nothing takes them the other way
// round. Invariants:
//   1. mCount is the number of elements linked from mHead; mTail is null
//      exactly when mHead is.
//   2. A pool's handed-out count plus its free slots equals its total.
//   3. Pool locks and chunks are never freed before the process ends (an
//      exit routine frees the chunks), so an element released during any
//      part of shutdown still finds its pool.
#include "qxsource/conn/protoconn.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/conn/connelems.h"

// ---- States -----------------------------------------------------------------------

int32 ConnStateStartRead(int32 s) {
    return s == kConnStateIdle ? kConnStateReading : s == kConnStateWriting ? kConnStateReadWrite : s;
}
int32 ConnStateEndRead(int32 s) {
    return s == kConnStateReading ? kConnStateIdle : s == kConnStateReadWrite ? kConnStateWriting : s;
}
int32 ConnStateStartWrite(int32 s) {
    return s == kConnStateIdle ? kConnStateWriting : s == kConnStateReading ? kConnStateReadWrite : s;
}
int32 ConnStateEndWrite(int32 s) {
    return s == kConnStateWriting ? kConnStateIdle : s == kConnStateReadWrite ? kConnStateReading : s;
}

// ---- Elements ---------------------------------------------------------------------

int32 ConnWriteQueElm::Supersedes(const ConnWriteQueElm*, int32* replace) const {
    if (replace) *replace = 0;
    return 0;
}

void ConnWriteQueElm::Release() {
    // Each kind's destructor frees what its message owns and resets the
    // payload; the pooled kinds' operator delete then links the slot back.
    delete this;
}

// ---- Queue ------------------------------------------------------------------------

ConnWriteQueue::ConnWriteQueue() {
    if (ThMutexCreate(&mLock, nullptr) != kMgErrNone) {
        // Without a lock the queue cannot be shared; report and keep going
        // single-threaded rather than end the engine.
        DWarn("ConnWriteQueue: could not create its lock");
    }
}

ConnWriteQueue::~ConnWriteQueue() {
    ConnWriteQueElm* e = mHead;
    mHead = mTail = nullptr;
    mCount = 0;
    while (e) {
        ConnWriteQueElm* next = e->mNext;
        e->Release();
        e = next;
    }
    ThMutexDestroy(mLock);
}

MgErr ConnWriteQueue::Enqueue(ConnWriteQueElm* elem, int32 coalesce, int32 atFront) {
    if (!elem) return kMgErrNone;
    ConnWriteQueElm* dropped = nullptr;
    bool queued = true;
    {
        ThMutexLock hold(mLock);
        if (coalesce && elem->CanCoalesce() == 1 && elem->MaySupersede()) {
            ConnWriteQueElm* prev = nullptr;
            for (ConnWriteQueElm* q = mHead; q; prev = q, q = q->mNext) {
                int32 replace = 0;
                if (q->Supersedes(elem, &replace) != 1) continue;
                if (replace) {
                    // elem takes q's place at the position elem is queued at.
                    if (prev)
                        prev->mNext = q->mNext;
                    else
                        mHead = q->mNext;
                    if (mTail == q) mTail = prev;
                    q->mNext = nullptr;
                    --mCount;
                    dropped = q;
                } else {
                    dropped = elem;
                    queued = false;
                }
                break;
            }
        }
        if (queued && mLimit > 0 && mCount >= mLimit) {
            queued = false;
            // A superseded element was already unlinked: it stays gone, as
            // the newer one would have replaced it.
            if (dropped != elem) {
                if (dropped) dropped->Release();
                dropped = elem;
            }
            dropped->Release();
            return kConnQueueFull;
        }
        if (queued) {
            elem->mNext = nullptr;
            if (atFront) {
                elem->mNext = mHead;
                mHead = elem;
                if (!mTail) mTail = elem;
            } else {
                if (mTail)
                    mTail->mNext = elem;
                else
                    mHead = elem;
                mTail = elem;
            }
            ++mCount;
        }
        // Releasing under the queue lock is the one allowed nesting (queue,
        // then pool).
        if (dropped) dropped->Release();
    }
    return kMgErrNone;
}

ConnWriteQueElm* ConnWriteQueue::PopFront() {
    ThMutexLock hold(mLock);
    ConnWriteQueElm* e = mHead;
    if (!e) return nullptr;
    mHead = e->mNext;
    if (!mHead) mTail = nullptr;
    e->mNext = nullptr;
    --mCount;
    return e;
}

template <typename Match> void ConnWriteQueue::PurgeIf(Match match) {
    ThMutexLock hold(mLock);
    ConnWriteQueElm* prev = nullptr;
    ConnWriteQueElm* e = mHead;
    while (e) {
        ConnWriteQueElm* next = e->mNext;
        if (match(e)) {
            if (prev)
                prev->mNext = next;
            else
                mHead = next;
            if (mTail == e) mTail = prev;
            --mCount;
            e->mNext = nullptr;
            e->Release();
        } else {
            prev = e;
        }
        e = next;
    }
}

void ConnWriteQueue::PurgeKey(int32 key) {
    PurgeIf([key](ConnWriteQueElm* e) { return e->IsForKey(key) == 1; });
}

void ConnWriteQueue::PurgeByField(int32 value, int32 byVIRef) {
    PurgeIf([value, byVIRef](ConnWriteQueElm* e) { return e->MatchesField(value, byVIRef) == 1; });
}

int32 ConnWriteQueue::Count() const {
    ThMutexLock hold(mLock);
    return mCount;
}

// ---- Connection -------------------------------------------------------------------

ProtocolConnection::ProtocolConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort)
    : mPeerAddr(peerAddress), mPeerPort(peerPort) {
    if (name) std::memcpy(mName, name, size_t(name[0]) + 1);
}

ProtocolConnection::~ProtocolConnection() {
    if (mCurElm) {
        mCurElm->Release();
        mCurElm = nullptr;
    }
    // The write queue's destructor releases what is still queued.
}

// ---- Pools --------------------------------------------------------------------------

namespace {

// One pool of fixed-size slots in chunks of N. A free slot's first word
// links the free list.
struct ElemPool {
    const char* what;
    size_t slotSize;
    int32 chunkSlots;
    bool announce; // print each chunk added after the first
    ThMutex lock = nullptr;
    void* freeList = nullptr;
    int32 handedOut = 0;
    int32 total = 0;
    struct ChunkNode {
        ChunkNode* next;
        void* chunk;
    }* chunks = nullptr;
    int32 chunkCount = 0;
    bool exitRegistered = false;
};

ElemPool gRTPool{"RTConnWriteQueElm", sizeof(RTConnWriteQueElm), kRTElemChunk, false};
ElemPool gFPPool{"FPConnWriteQueElm", sizeof(FPConnWriteQueElm), kFPElemChunk, true};
std::mutex gPoolCreateLock; // serialises the creation of either pool

// Adds one chunk; caller holds the pool's lock (or is its creator). False
// when out of memory.
bool AddChunk(ElemPool& p) {
    const size_t slot = (p.slotSize + 7) & ~size_t(7);
    auto* chunk = static_cast<uChar*>(std::malloc(slot * size_t(p.chunkSlots)));
    auto* node = static_cast<ElemPool::ChunkNode*>(std::malloc(sizeof(ElemPool::ChunkNode)));
    if (!chunk || !node) {
        std::free(chunk);
        std::free(node);
        return false;
    }
    for (int32 i = p.chunkSlots - 1; i >= 0; --i) {
        void* s = chunk + size_t(i) * slot;
        std::memcpy(s, &p.freeList, sizeof(void*));
        p.freeList = s;
    }
    node->next = p.chunks;
    node->chunk = chunk;
    p.chunks = node;
    ++p.chunkCount;
    p.total += p.chunkSlots;
    return true;
}

void FreeChunks(ElemPool& p) {
    while (p.chunks) {
        ElemPool::ChunkNode* n = p.chunks;
        p.chunks = n->next;
        std::free(n->chunk);
        std::free(n);
    }
    p.freeList = nullptr;
    p.chunkCount = 0;
}

void ExitRTPool() {
    FreeChunks(gRTPool);
}
void ExitFPPool() {
    FreeChunks(gFPPool);
}

MgErr CreatePool(ElemPool& p, void (*exitRoutine)()) {
    std::lock_guard<std::mutex> hold(gPoolCreateLock);
    if (p.lock) return kMgErrNone;
    ThMutex lock = nullptr;
    if (MgErr err = ThMutexCreate(&lock, nullptr)) return err;
    if (!AddChunk(p)) {
        ThMutexDestroy(lock);
        return kMgErrMemFull;
    }
    if (!p.exitRegistered) {
        p.exitRegistered = true;
        std::atexit(exitRoutine);
    }
    __atomic_store_n(&p.lock, lock, __ATOMIC_RELEASE);
    return kMgErrNone;
}

void* Take(ElemPool& p) {
    ThMutex lock = __atomic_load_n(&p.lock, __ATOMIC_ACQUIRE);
    if (!lock) throw std::bad_alloc();
    ThMutexLock hold(lock);
    if (!p.freeList) {
        if (!AddChunk(p)) {
            MemReportFailure(0, 0);
            throw std::bad_alloc();
        }
        if (p.announce)
            DPrintf("FPConnWriteQueElm::new: allocated a new buffer.  totSize= %ld, usedCnt= %ld", long(p.total),
                    long(p.handedOut));
    }
    void* s = p.freeList;
    std::memcpy(&p.freeList, s, sizeof(void*));
    ++p.handedOut;
    return s;
}

void Give(ElemPool& p, void* s) {
    if (!s) return;
    ThMutexLock hold(p.lock);
    std::memcpy(s, &p.freeList, sizeof(void*));
    p.freeList = s;
    --p.handedOut;
}

ConnElemPoolStats Stats(ElemPool& p) {
    ThMutex lock = __atomic_load_n(&p.lock, __ATOMIC_ACQUIRE);
    if (!lock) return {0, 0, 0, 0};
    ThMutexLock hold(lock);
    return {1, p.handedOut, p.total, p.chunkCount};
}

} // namespace

MgErr RTElemPoolCreate() {
    return CreatePool(gRTPool, ExitRTPool);
}
MgErr FPElemPoolCreate() {
    return CreatePool(gFPPool, ExitFPPool);
}
ConnElemPoolStats RTElemPoolStats() {
    return Stats(gRTPool);
}
ConnElemPoolStats FPElemPoolStats() {
    return Stats(gFPPool);
}

void* RTConnWriteQueElm::operator new(size_t) {
    return Take(gRTPool);
}
void RTConnWriteQueElm::operator delete(void* p) {
    Give(gRTPool, p);
}
void* FPConnWriteQueElm::operator new(size_t) {
    return Take(gFPPool);
}
void FPConnWriteQueElm::operator delete(void* p) {
    Give(gFPPool, p);
}
