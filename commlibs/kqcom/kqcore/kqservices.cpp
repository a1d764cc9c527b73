// The component core's shared services: the component lock and its guard,
// kernel events and threads, the engine's thread object, the queue-or-run
// operation of request lists, the trace, the code-to-text registry and the
// pointer spy.
//
// Locks:
//   CKQMutex          a platform critical section plus an owner record; the
//                     platform section is recursive, so a second Lock on the
//                     owning thread gets through to the assert that reports it.
//   gServicesLock     guards the engine's thread object (made on first use,
//                     kept until detached or KQComUninit; only its creation
//                     and detachment run under the lock, its calls run on a
//                     reference of their own) and
//                     serialises registrations of code-to-text tables.
//   gTraceLock        serialises KQTrace callers.
// The code-to-text registry is a list that only grows, pushed with one
// atomic store, so lookups need no lock.

#include <atomic>
#include <new>

#include "commlibs/kqcom/kqcore/kqcoreint.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "qxapi/ctext.h"
#include "qxapi/debug.h"
#include "qxapi/profile.h"
#include "qxapi/sprintf.h"

struct KQMutexBlock {
    pl::CRITICAL_SECTION section;
    std::atomic<int32> locked{0};
    std::atomic<pl::DWORD> owner{0};
};

namespace {

CKQMutex* gServicesLock = nullptr;
CKQMutex* gTraceLock = nullptr;
std::atomic<bool> gTraceOn{false};
std::atomic<int32> gTraceCount{0};
IKQHostThread* gThreadObject = nullptr;
std::atomic<KQErrorTextNode*> gTextHead{nullptr};

// The trace setting, read once at start-up from the engine's preference
// file: a Boolean as the preferences write it ("True", "ON", "Yes", "1").
constexpr const char kPrefFile[] = "C:\\kq-rt.ini";
constexpr const char kPrefSection[] = "qxrt";
constexpr const char kTraceKey[] = "KQComTrace";

bool PreferenceIsOn(const char* key) {
    char text[16] = {};
    const uInt32 n = GetPrivateProfileStringA(kPrefSection, key, "", text, sizeof text, kPrefFile);
    for (uInt32 i = 0; i < n; ++i)
        text[i] = char(ToLower(uChar(text[i])));
    for (const char* on : {"true", "on", "yes", "1"})
        if (__builtin_strcmp(text, on) == 0) return true;
    return false;
}
constexpr int32 kTraceBuffer = 512;

// The calling thread's id, asked of the platform once per thread: guards
// compare it on every entry.
thread_local pl::DWORD tThreadId = 0;
pl::DWORD MyThreadId() {
    if (tThreadId == 0) tThreadId = pl::GetCurrentThreadId();
    return tThreadId;
}

// The thread object with a reference for the caller, or null.
IKQHostThread* HeldThreadObject() {
    CKQMutexLock hold(gServicesLock);
    if (gThreadObject) gThreadObject->AddRef();
    return gThreadObject;
}

} // namespace

// ---- CKQMutex ----

CKQMutex::CKQMutex() : mBlock(new KQMutexBlock) {
    pl::InitializeCriticalSection(&mBlock->section);
}

CKQMutex::~CKQMutex() {
    pl::DeleteCriticalSection(&mBlock->section);
    delete mBlock;
}

void CKQMutex::Lock() {
    pl::EnterCriticalSection(&mBlock->section);
    // Taking the lock twice on one thread through Lock is a programming
    // error: nest through CKQMutexLock instead.
    KQ_ASSERT(mBlock->locked.load(std::memory_order_relaxed) == 0);
    mBlock->owner.store(MyThreadId(), std::memory_order_relaxed);
    mBlock->locked.store(1, std::memory_order_relaxed);
}

void CKQMutex::Unlock() {
    KQ_ASSERT(IsLockedByMe());
    mBlock->locked.store(0, std::memory_order_relaxed);
    mBlock->owner.store(0, std::memory_order_relaxed);
    pl::LeaveCriticalSection(&mBlock->section);
}

bool CKQMutex::IsLockedByMe() const {
    // Only the owner writes these while it holds the lock, so the calling
    // thread sees its own writes; another thread's value never equals ours.
    return mBlock->locked.load(std::memory_order_relaxed) != 0 &&
           mBlock->owner.load(std::memory_order_relaxed) == MyThreadId();
}

CKQMutexLock::CKQMutexLock(CKQMutex* mutex) : mMutex(mutex), mTook(false) {
    if (mMutex && !mMutex->IsLockedByMe()) {
        mMutex->Lock();
        mTook = true;
    }
}

CKQMutexLock::~CKQMutexLock() {
    if (mTook) mMutex->Unlock();
}

// ---- Events and threads ----

KQHandle KQEventCreate() {
    return pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
}

void KQEventSet(KQHandle event) {
    if (event) pl::SetEvent(event);
}

bool KQEventWait(KQHandle event, uInt32 ms) {
    return event && pl::WaitForSingleObject(event, ms) == pl::WAIT_OBJECT_0;
}

void KQHandleClose(KQHandle handle) {
    if (handle) pl::CloseHandle(handle);
}

void KQThreadExit() {
    pl::ExitThread(0);
}

KQResult KQCreateHostThread(KQThreadProc proc, void* arg, int32 mode, uInt32* threadId, KQThreadNotifyFn notify,
                            void* notifyArg) {
    if (threadId) *threadId = 0;
    if (!proc) return kE_INVALIDARG;
    KQResult hr = kE_FAIL;
    {
        CKQMutexLock hold(gServicesLock);
        if (!gThreadObject) {
            void* made = nullptr;
            hr = KQComCreateQXClass(kQXClassThreadObject, &made);
            if (KQSucceeded(hr)) gThreadObject = static_cast<IKQHostThread*>(made);
        }
    }
    IKQHostThread* object = HeldThreadObject();
    if (!object && mode == kKQHostThreadRequired) return KQFailed(hr) ? hr : kE_FAIL;
    if (object) {
        hr = object->Start(proc, arg, notify, notifyArg);
        object->Release();
    }
    if (KQSucceeded(hr) || mode == kKQHostThreadRequired) return hr;
    // No engine thread: a plain kernel thread, which runs the procedure but
    // not the engine's occurrence handlers.
    pl::DWORD id = 0;
    pl::HANDLE thread = pl::CreateThread(nullptr, 0, proc, arg, 0, &id);
    if (!thread) return kE_FAIL;
    pl::CloseHandle(thread);
    if (threadId) *threadId = id;
    return kS_OK;
}

void KQHostThreadService() {
    if (IKQHostThread* object = HeldThreadObject()) {
        object->Service();
        object->Release();
    }
}

void KQHostThreadEnd(void* thread) {
    if (IKQHostThread* object = HeldThreadObject()) {
        object->End(thread);
        object->Release();
    }
}

IKQHostThread* KQHostThreadDetach() {
    CKQMutexLock hold(gServicesLock);
    IKQHostThread* object = gThreadObject;
    gThreadObject = nullptr;
    return object;
}

// ---- Request lists ----

void KQRequestQueueAppend(KQTLThreadQueueRequest** head, CKQMutex* mutex, KQHandle event,
                          KQTLThreadQueueRequest* request, bool queued) {
    if (!request) return;
    if (!queued || !head) {
        request->Run();
        delete request;
        return;
    }
    request->mNext = nullptr;
    {
        CKQMutexLock hold(mutex);
        KQTLThreadQueueRequest** tail = head;
        while (*tail)
            tail = &(*tail)->mNext;
        *tail = request;
    }
    KQEventSet(event);
}

// ---- Trace ----

void KQTrace(const char* format, ...) {
    if (!format) return;
    CKQMutexLock hold(gTraceLock);
    gTraceCount.fetch_add(1, std::memory_order_relaxed);
    if (!gTraceOn.load(std::memory_order_relaxed)) return;
    char text[kTraceBuffer];
    va_list args;
    va_start(args, format);
    int32 n = SPrintfv(text, kTraceBuffer - 1, format, int32(__builtin_strlen(format)), args);
    va_end(args);
    text[n < 0 ? 0 : n] = 0;
    DBPrintf("%s", text);
}

int32 KQTraceCount() {
    return gTraceCount.load();
}

bool KQTraceIsOn() {
    return gTraceOn.load();
}

// ---- Code-to-text registry ----

void KQErrorTextRegister(KQErrorTextNode* node, const KQErrorTextRow* table, int32 reserved) {
    if (!node || !table) return;
    // Registrations are serialised (the check for a node already linked
    // must see every earlier one); lookups read without the lock.
    CKQMutexLock hold(gServicesLock);
    KQErrorTextNode* head = gTextHead.load(std::memory_order_acquire);
    for (KQErrorTextNode* n = head; n; n = n->next)
        if (n == node) return; // registering twice must not make a circle
    node->table = table;
    node->reserved = reserved;
    do {
        node->next = head;
    } while (!gTextHead.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire));
}

namespace {

CKQStr LookupText(int32 code, bool second) {
    for (KQErrorTextNode* n = gTextHead.load(std::memory_order_acquire); n; n = n->next)
        for (const KQErrorTextRow* row = n->table; row->text; ++row)
            if ((second ? row->code2 : row->code) == code) return CKQStr(row->text);
    return CKQStr();
}

} // namespace

CKQStr KQErrorTextLookup(int32 code) {
    return LookupText(code, false);
}

CKQStr KQErrorTextLookupSecond(int32 code2) {
    return LookupText(code2, true);
}

// ---- Pointer spy ----

KQTLPtrSpy::KQTLPtrSpy(KQTLPtrSpy** list) : mAlive(true), mNext(nullptr), mList(list) {
    KQ_ASSERT(list != nullptr);
    mNext = *list;
    *list = this;
}

KQTLPtrSpy::~KQTLPtrSpy() {
    if (!mAlive) return;
    KQ_ASSERT(*mList == this); // spies end last in, first out
    *mList = mNext;
}

void KQTLPtrSpyKill(KQTLPtrSpy** list) {
    if (!list) return;
    KQTLPtrSpy* spy = *list;
    *list = nullptr;
    while (spy) {
        KQTLPtrSpy* next = spy->mNext;
        KQTrace("Killing spy\n");
        spy->mAlive = false;
        spy = next;
    }
}

// ---- Module state ----

MgErr KQServicesInit() {
    try {
        if (!gServicesLock) gServicesLock = new CKQMutex;
        if (!gTraceLock) gTraceLock = new CKQMutex;
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    gTraceOn.store(PreferenceIsOn(kTraceKey));
    return kMgErrNone;
}

void KQServicesUninit() {
    IKQHostThread* object = nullptr;
    {
        CKQMutexLock hold(gServicesLock);
        object = gThreadObject;
        gThreadObject = nullptr;
    }
    if (object) object->Release();
    gTraceOn.store(false);
    delete gServicesLock;
    gServicesLock = nullptr;
    delete gTraceLock;
    gTraceLock = nullptr;
}
