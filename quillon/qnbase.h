// The networking library's base: its one reference-count lock, the counting
// helpers, the scoped lock guard, the allocator object every message buffer
// comes from, and the library's start-up and shutdown of that state.
//
// The library keeps its own small base instead of the manager API, so that
// everything in quillon/ builds on the platform alone. Its state is set up by
// QnBaseInit and torn down by QnBaseUninit (both idempotent); the engine's
// start-up and shutdown call them, before any other library code runs and
// after the last has finished.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// Result codes of the library's COM-like objects.
constexpr int32_t kQnOk = 0;
constexpr int32_t kQnENotImpl = int32_t(0x80004001);
constexpr int32_t kQnENoInterface = int32_t(0x80004002);
constexpr int32_t kQnEPointer = int32_t(0x80004003);
constexpr int32_t kQnEAbort = int32_t(0x80004004);
constexpr int32_t kQnEFail = int32_t(0x80004005);
constexpr int32_t kQnEOutOfMemory = int32_t(0x8007000E);
constexpr int32_t kQnEInvalidArg = int32_t(0x80070057);

// A 128-bit interface identifier in its stored form: the first field
// little-endian 32-bit, the next two little-endian 16-bit, then eight bytes
// as written. Compared byte for byte.
struct QnGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(QnGuid) == 16);
bool operator==(const QnGuid& a, const QnGuid& b);

// The base identifier the library's own objects answer: its ninth and tenth
// stored bytes are 00 C0.
constexpr QnGuid kQnIidUnknown = {0, 0, 0, {0x00, 0xC0, 0, 0, 0, 0, 0, 0x46}};
// The widely published base identifier (ninth and tenth bytes C0 00): only
// the allocator answers it.
constexpr QnGuid kQnIidUnknownPublished = {0, 0, 0, {0xC0, 0x00, 0, 0, 0, 0, 0, 0x46}};
// The allocator's own identifier {E0828EA2-4CB0-11D2-8C6B-006008C16337}.
constexpr QnGuid kQnIidMalloc = {0xE0828EA2, 0x4CB0, 0x11D2, {0x8C, 0x6B, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37}};

// Sets up the base layer's state: the library lock, the allocator and the
// thread registry's locks, event and table. Idempotent; false when a kernel
// object could not be made (the state is then as before the call).
bool QnBaseInit();
// Undoes QnBaseInit in reverse order. Idempotent; safe after a failed or
// partial start. No library operation is valid afterwards until the next
// QnBaseInit.
void QnBaseUninit();
// True between QnBaseInit and QnBaseUninit.
bool QnBaseStarted();

// The process-wide recursive lock that guards every reference count of the
// library and the sharing count of every Buffer block, and nothing else. It
// is held for one increment or decrement and never while calling out.
extern pl::CRITICAL_SECTION QnLibraryLock;

// Under QnLibraryLock, adds (subtracts) 1 and returns the new value. The
// count is also changed atomically, so that a holder may read it without
// the lock (a Buffer checking whether its block is shared).
int32_t QnLockedIncrement(int32_t* count);
int32_t QnLockedDecrement(int32_t* count);

// The QueryInterface of an object that answers the library's base
// identifier and its own one, as I: a new use of it in *out; otherwise null
// there and kQnENoInterface.
template <typename I, typename T> int32_t QnAnswerOwn(T* self, const QnGuid& own, const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (!(iid == kQnIidUnknown) && !(iid == own)) {
        *out = nullptr;
        return kQnENoInterface;
    }
    self->AddRef();
    *out = static_cast<I*>(self);
    return kQnOk;
}

// Enters a critical section for the lifetime of the guard (also while an
// exception unwinds).
class QnGlobalLock {
public:
    explicit QnGlobalLock(pl::CRITICAL_SECTION* cs);
    ~QnGlobalLock();
    QnGlobalLock(const QnGlobalLock&) = delete;
    QnGlobalLock& operator=(const QnGlobalLock&) = delete;

private:
    pl::CRITICAL_SECTION* mSection;
};

// The allocator interface, in slot order.
class IMalloc {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void* Alloc(uint32_t n) = 0;
    virtual void* Realloc(void* p, uint32_t n) = 0;
    virtual void Free(void* p) = 0;
    virtual int32_t GetSize(void* p) = 0;
    virtual int32_t DidAlloc(void* p) = 0;
    virtual void HeapMinimize() = 0;

protected:
    ~IMalloc() = default;
};

// The library's allocator: the C heap behind the allocator interface.
class StubMalloc final : public IMalloc {
public:
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void* Alloc(uint32_t n) override;
    void* Realloc(void* p, uint32_t n) override;
    void Free(void* p) override;
    int32_t GetSize(void* p) override;  // always -1
    int32_t DidAlloc(void* p) override; // always -1
    void HeapMinimize() override;       // nothing to do

    int32_t Count() const { return mCount; }

private:
    int32_t mCount = 0;
};

// Makes a StubMalloc, stores it through out with one reference and returns
// 0; the context is ignored. E_POINTER (nothing made) for a null out, out of
// memory when no object can be made.
int32_t QnGetMalloc(uint32_t context, IMalloc** out);
// Returns p to the C heap; null is ignored.
void StubMallocFree(void* p);

// The library's one allocator, held from QnBaseInit to QnBaseUninit (null
// outside). Every Buffer block and the bytes it holds come from it.
extern IMalloc* QnAllocator;
