// The networking library's base state: the library lock, the counting
// helpers and the allocator object.
//
// Start-up order (QnBaseInit): the library lock, the allocator (through
// QnGetMalloc, holding one reference), the thread registry's state
// (quillon/qnthread.cpp), then the locks of the id generator and the host
// table and the service names (uniqueid.cpp, qnglobals.cpp). QnBaseUninit undoes them in reverse order. Both run
// on the engine's start-up and shutdown thread, outside any library call, so
// the started flag needs no lock of its own; it is atomic only so that a
// stray reader on another thread sees a whole value.

#include "quillon/qnbase.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/sync.h"
#include "quillon/qnglobals.h"
#include "quillon/qnthread.h"
#include "quillon/uniqueid.h"

pl::CRITICAL_SECTION QnLibraryLock;
IMalloc* QnAllocator = nullptr;

namespace {

std::atomic<bool> gStarted{false};
bool gLibraryLockMade = false;

} // namespace

bool operator==(const QnGuid& a, const QnGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool QnBaseInit() {
    if (gStarted.load()) return true;
    // The library lock, once made, lives as long as the process: reference
    // counts are kept under it, and objects of threads that are still ending
    // may be released after the library has stopped.
    if (!gLibraryLockMade) {
        pl::InitializeCriticalSection(&QnLibraryLock);
        gLibraryLockMade = true;
    }
    IMalloc* allocator = nullptr;
    if (QnGetMalloc(0, &allocator) != kQnOk) return false;
    QnAllocator = allocator;
    if (!QnThreadModuleInit()) {
        QnAllocator->Release();
        QnAllocator = nullptr;
        return false;
    }
    QnUniqueIdModuleInit();
    QnGlobalsModuleInit();
    gStarted.store(true);
    return true;
}

void QnBaseUninit() {
    if (!gStarted.load()) return;
    gStarted.store(false);
    QnGlobalsModuleUninit();
    QnUniqueIdModuleUninit();
    QnThreadModuleUninit();
    QnAllocator->Release();
    QnAllocator = nullptr;
}

bool QnBaseStarted() {
    return gStarted.load();
}

int32_t QnLockedIncrement(int32_t* count) {
    QnGlobalLock hold(&QnLibraryLock);
    return __atomic_add_fetch(count, 1, __ATOMIC_ACQ_REL);
}

int32_t QnLockedDecrement(int32_t* count) {
    QnGlobalLock hold(&QnLibraryLock);
    return __atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL);
}

QnGlobalLock::QnGlobalLock(pl::CRITICAL_SECTION* cs) : mSection(cs) {
    pl::EnterCriticalSection(mSection);
}

QnGlobalLock::~QnGlobalLock() {
    pl::LeaveCriticalSection(mSection);
}

int32_t StubMalloc::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == kQnIidUnknownPublished || iid == kQnIidMalloc) {
        *out = static_cast<IMalloc*>(this);
        AddRef();
        return kQnOk;
    }
    *out = nullptr;
    return kQnENoInterface;
}

int32_t StubMalloc::AddRef() {
    return QnLockedIncrement(&mCount);
}

int32_t StubMalloc::Release() {
    // The count is read back from the decrement, never from the object,
    // which another holder may already have freed.
    int32_t left = QnLockedDecrement(&mCount);
    if (left == 0) delete this;
    return left;
}

void* StubMalloc::Alloc(uint32_t n) {
    return std::malloc(n);
}

void* StubMalloc::Realloc(void* p, uint32_t n) {
    return std::realloc(p, n);
}

void StubMalloc::Free(void* p) {
    std::free(p);
}

int32_t StubMalloc::GetSize(void*) {
    return -1;
}

int32_t StubMalloc::DidAlloc(void*) {
    return -1;
}

void StubMalloc::HeapMinimize() {}

int32_t QnGetMalloc(uint32_t, IMalloc** out) {
    if (out == nullptr) return kQnEPointer;
    StubMalloc* allocator = new (std::nothrow) StubMalloc;
    *out = allocator;
    if (allocator == nullptr) return kQnEOutOfMemory;
    allocator->AddRef();
    return kQnOk;
}

void StubMallocFree(void* p) {
    std::free(p);
}
